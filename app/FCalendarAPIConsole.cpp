/*
 * Runs single Calendar API operations for a test console. Each Execute method picks one call by
 * the index in its sub-tab's list, fills the request with fixed values or with text asked from the
 * input box, and sends it through the shared client. It passes the reply text to the log callback
 * before returning it. Changes to an existing event first read the event and let its guests decide
 * the sendUpdates value; a cancelled mail question skips both the call and the log. An index with
 * no case throws std::invalid_argument.
 */
#include "FCalendarAPIConsole.h"

#include <cstdio>
#include <stdexcept>

namespace {

// What the console creates has no guests: nobody to mail.
const char* const kSendUpdatesNone = "none";

// Returns the exception rather than throwing it, so each switch ends with an explicit throw after
// its last case.
std::invalid_argument UnknownEntry(int aEntry) {
  return std::invalid_argument("No operation at entry " + std::to_string(aEntry) + ".");
}

}  // namespace

const TduxConsoleList& ConsoleACLItems() {
  // First is an index into Items: 3 picks "List". The list is built once and shared by every
  // caller.
  static const TduxConsoleList list{{"Delete", "Get", "Insert", "List", "Patch", "Update", "Watch"}, 3};
  return list;
}
// ExecuteCalendarList's cases 0 to 6 follow these same seven names in the same order.
const TduxConsoleList& ConsoleCalendarListItems() { return ConsoleACLItems(); }
const TduxConsoleList& ConsoleCalendarItems() {
  // First is 2, which picks "Get"; cases 0 to 5 of ExecuteCalendar follow this order.
  static const TduxConsoleList list{{"Clear", "Delete", "Get", "Insert", "Patch", "Update"}, 2};
  return list;
}
const TduxConsoleList& ConsoleEventItems() {
  static const TduxConsoleList list{
      {"Delete", "Get", "Import", "Insert", "Instances", "List", "Move", "Patch", "QuickAdd", "Update", "Watch"}, 5};
  return list;
}
const TduxConsoleList& ConsoleSettingsItems() {
  // First is 1, which picks "List"; the order matches ExecuteSettings's cases.
  static const TduxConsoleList list{{"Get", "List", "Watch"}, 1};
  return list;
}

void MakeConsoleWatch(TduxGoogleCalendarWatch& aWatch, TDateTime aNow) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(aNow, y, mo, d, h, mi, s, ms);
  char id[32];
  // Seven zero-padded fields, with four digits of year and three of milliseconds, make a 17-digit
  // id that fits the 32-byte buffer. Two watches made in the same millisecond get the same id.
  std::snprintf(id, sizeof id, "%04d%02d%02d%02d%02d%02d%03d", y, mo, d, h, mi, s, ms);
  aWatch.SetID(id);
  // The other fields are cleared so that a reused watch object keeps nothing from an earlier
  // request.
  aWatch.address.clear();
  aWatch.token.clear();
  aWatch.ttl.clear();
  aWatch._type.clear();
}

TduxCalendarAPIConsole::TduxCalendarAPIConsole(TduxHTTP_Google_Cloud_Calendar_API_Client& aApi,
                                               std::function<void()> aAuthenticate, TduxInputBox aInputBox,
                                               std::function<void(const std::string&)> aLog)
    : FApi(aApi), FAuthenticate(std::move(aAuthenticate)), FInputBox(std::move(aInputBox)), FLog(std::move(aLog)) {}

std::string TduxCalendarAPIConsole::Ask(const std::string& aTitle, const std::string& aPrompt) {
  // The console is a test bench: a cancelled box sends the request with an empty text all the same.
  return FInputBox ? FInputBox(aTitle, aPrompt).value_or(std::string()) : std::string();
}

// Takes the reply by value so it can hand it to the log and still return it to the caller.
std::string TduxCalendarAPIConsole::Log(std::string aReply) {
  if (FLog) FLog(aReply);
  return aReply;
}

std::string TduxCalendarAPIConsole::ExecuteACL(int aEntry, const std::string& aCalendarId, const std::string& aRuleId) {
  // Runs before every ACL entry, including an unknown one, which then throws after authenticating.
  if (FAuthenticate) FAuthenticate();
  // Builds a rule with the given role and the default scope type. The unique_ptr lives until the
  // end of the full expression that sends it, so the dereference stays valid during the call.
  auto rule = [](TduxGoogleCalendarRole aRole) {
    auto r = std::make_unique<TduxGoogleCalendarResource_ACL>();
    r->Role = aRole;
    r->GetScope()._type = TduxGoogleCalendarScopeType::gcstDefault;
    return r;
  };
  switch (aEntry) {
    case 0: return Log(FApi.ACL_Delete(aCalendarId, aRuleId));
    case 1: return Log(FApi.ACL_Get(aCalendarId, aRuleId));
    // Insert sends an owner rule, while patch and update send a reader rule. Insert and list
    // ignore the rule id.
    case 2: return Log(FApi.ACL_Insert(aCalendarId, *rule(TduxGoogleCalendarRole::gcrOwner), true));
    // Fixed paging: at most 100 rules and no page token.
    case 3: return Log(FApi.ACL_List(aCalendarId, 100, "", false, ""));
    case 4: return Log(FApi.ACL_Patch(aCalendarId, aRuleId, *rule(TduxGoogleCalendarRole::gcrReader), true));
    case 5: return Log(FApi.ACL_Update(aCalendarId, aRuleId, *rule(TduxGoogleCalendarRole::gcrReader), true));
    case 6: {
      TduxGoogleCalendarWatch watch;
      MakeConsoleWatch(watch, Now());
      return Log(FApi.ACL_Watch(aCalendarId, watch));
    }
  }
  throw UnknownEntry(aEntry);
}

std::string TduxCalendarAPIConsole::ExecuteCalendarList(int aEntry, const std::string& aCalendarId) {
  // With aColours, the entry gets a fixed background and foreground; insert sends only the id.
  auto entry = [&](bool aColours) {
    auto e = std::make_unique<TduxGoogleCalendarResource_CalendarList>();
    e->SetID(aCalendarId);
    if (aColours) {
      e->BackgroundColor = "#0088aa";
      e->ForegroundColor = "#ffffff";
    }
    return e;
  };
  switch (aEntry) {
    case 0: return Log(FApi.CalendarList_Delete(aCalendarId));
    case 1: return Log(FApi.CalendarList_Get(aCalendarId));
    case 2: return Log(FApi.CalendarList_Insert(*entry(false), false));
    // Fixed page size of 250, with every filter empty or off.
    case 3: return Log(FApi.CalendarList_List(250, "", "", false, false, ""));
    case 4: return Log(FApi.CalendarList_Patch(aCalendarId, *entry(true), true));
    case 5: return Log(FApi.CalendarList_Update(aCalendarId, *entry(true), true));
    case 6: {
      TduxGoogleCalendarWatch watch;
      MakeConsoleWatch(watch, Now());
      // Watches the whole calendar list, so the calendar id is not used.
      return Log(FApi.CalendarList_Watch(watch));
    }
  }
  throw UnknownEntry(aEntry);
}

std::string TduxCalendarAPIConsole::ExecuteCalendar(int aEntry, const std::string& aCalendarId) {
  // Only Summary is set, from the text asked for; every other field stays at its default.
  auto calendar = [](const std::string& aSummary) {
    auto c = std::make_unique<TduxGoogleCalendarResource_Calendar>();
    c->Summary = aSummary;
    return c;
  };
  switch (aEntry) {
    // Clear, delete and get use only the calendar id and ask nothing.
    case 0: return Log(FApi.Calendar_Clear(aCalendarId));
    case 1: return Log(FApi.Calendar_Delete(aCalendarId));
    case 2: return Log(FApi.Calendar_Get(aCalendarId));
    case 3: return Log(FApi.Calendar_Insert(*calendar(Ask("Summary", "Set the description of New Calendar"))));
    case 4:
      return Log(FApi.Calendar_Patch(aCalendarId, *calendar(Ask("Summary", "Patch the description of the Calendar"))));
    case 5:
      return Log(
          FApi.Calendar_Update(aCalendarId, *calendar(Ask("Summary", "Update the description of the Calendar"))));
  }
  throw UnknownEntry(aEntry);
}

std::string TduxCalendarAPIConsole::ExecuteChannel(const std::string& aId, const std::string& aResourceId) {
  // Stops one channel by its id and resource id; the third argument stays empty.
  return Log(FApi.Channel_Stop(aId, aResourceId, ""));
}

std::string TduxCalendarAPIConsole::ExecuteColor() { return Log(FApi.Color_Get()); }

std::optional<std::string> TduxCalendarAPIConsole::SendUpdatesOf(const std::string& aCalendarId,
                                                                 const std::string& aEventId) {
  // Reads the event before any change to learn who its guests are.
  const std::string reply = FApi.Event_Get(aCalendarId, aEventId, 0, "");
  const int status = FApi.LastReplyStatus();
  // A read without a 2xx status gives "none", so the change that follows is still sent but mails
  // nobody.
  if (status < 200 || status > 299) return std::string(kSendUpdatesNone);
  TduxGoogleCalendarResource_Event event;
  event.ReadJSON(reply);
  // Guests are the attendees other than the signed-in user; with UserEmail unset, an empty address
  // is passed. An empty optional from SendUpdatesFor, as after Cancel, makes the caller skip the
  // change.
  return SendUpdatesFor(OtherGuests(event, UserEmail ? UserEmail() : std::string()), AskGuestMail);
}

std::string TduxCalendarAPIConsole::ExecuteEvent(int aEntry, const std::string& aCalendarId,
                                                 const std::string& aEventId) {
  auto summary = [](const std::string& aSummary) {
    auto e = std::make_unique<TduxGoogleCalendarResource_Event>();
    e->Summary = aSummary;
    return e;
  };
  switch (aEntry) {
    case 0: {
      // On Cancel, the delete is not sent, the log is left alone and an empty string is returned.
      const std::optional<std::string> send = SendUpdatesOf(aCalendarId, aEventId);
      return send ? Log(FApi.Event_Delete(aCalendarId, aEventId, false, *send)) : std::string();
    }
    case 1: return Log(FApi.Event_Get(aCalendarId, aEventId, 0, ""));
    case 2: {
      TduxGoogleCalendarResource_Event event;
      // Asked before the event is built; a cancelled box imports with an empty iCalUID.
      const std::string uid = Ask("originalUID", "Set iCalUID");
      event.GetStart().DateTime = Now();
      // The end takes only the date part of now, while the start takes the full current moment.
      event.Get_End().DateTime = DateOf(Now());
      event.iCalUID = uid;
      return Log(FApi.Event_Import(aCalendarId, event, 0, false));
    }
    case 3: {
      TduxGoogleCalendarResource_Event event;
      event.GetStart().DateTime = Now();
      // A fixed iCalUID and no guests, so kSendUpdatesNone is passed without asking.
      event.iCalUID = "originalUID";
      return Log(FApi.Event_Insert(aCalendarId, event, 0, 0, kSendUpdatesNone, false));
    }
    case 4: return Log(FApi.Event_Instances(aCalendarId, aEventId, 0, 250, "", "", false, 0, 0, ""));
    case 5:
      // Every filter is empty or zero, with a page size of 250.
      return Log(FApi.Event_List(aCalendarId, "", 0, 250, "", "", "", "", "", false, false, false, "", 0, 0, "", 0));
    case 6: {
      // The destination is asked before the event is read, so it is asked even when the mail
      // question is then cancelled.
      const std::string destination = Ask("Destination", "Set Destination");
      const std::optional<std::string> send = SendUpdatesOf(aCalendarId, aEventId);
      return send ? Log(FApi.Event_Move(aCalendarId, aEventId, destination, *send)) : std::string();
    }
    case 7: {
      // The summary is likewise asked before the mail question, and is discarded if that question
      // is cancelled.
      const auto event = summary(Ask("Summary", "Set Summary Event"));
      const std::optional<std::string> send = SendUpdatesOf(aCalendarId, aEventId);
      return send ? Log(FApi.Event_Patch(aCalendarId, aEventId, *event, 0, 0, *send, false)) : std::string();
    }
    case 8: {
      // A line of text makes an event without guests.
      const std::string text = Ask("Text", "Set New Event Text");
      return Log(FApi.Event_QuickAdd(aCalendarId, text, kSendUpdatesNone));
    }
    case 9: {
      // The update replaces the event by one without guests: those it had hear of it as their removal.
      const auto event = summary(Ask("Summary", "Set Summary Event"));
      const std::optional<std::string> send = SendUpdatesOf(aCalendarId, aEventId);
      return send ? Log(FApi.Event_Update(aCalendarId, aEventId, *event, 0, 0, *send, false)) : std::string();
    }
    case 10: {
      TduxGoogleCalendarWatch watch;
      MakeConsoleWatch(watch, Now());
      return Log(FApi.Event_Watch(aCalendarId, watch));
    }
  }
  throw UnknownEntry(aEntry);
}

std::string TduxCalendarAPIConsole::ExecuteFreebusy(TDateTime aFrom, TDateTime aTo) {
  const std::string item = Ask("Item", "Set Item");
  // Queries one calendar, named in the box, between the two given moments.
  return Log(FApi.Freebusy_Query({item}, aFrom, aTo, "", 0, 0));
}

std::string TduxCalendarAPIConsole::ExecuteSettings(int aEntry) {
  switch (aEntry) {
    // Reads the fixed "locale" setting, whatever is in the boxes.
    case 0: return Log(FApi.Settings_Get("locale"));
    case 1: return Log(FApi.Settings_List(0, "", ""));
    case 2: {
      TduxGoogleCalendarWatch watch;
      MakeConsoleWatch(watch, Now());
      return Log(FApi.Settings_Watch(watch));
    }
  }
  throw UnknownEntry(aEntry);
}
