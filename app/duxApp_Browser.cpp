#include "duxApp_Browser.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "duxApp_Text.h"

namespace {

constexpr int kSyncTokenExpired = 410;
const char* const kLoadingCalendars = "Loading calendars\u2026";
const char* const kLoadingEvents = "Loading events\u2026";
const char* const kCancelledNotEdited = "The event was cancelled and cannot be edited.";
const char* const kReloadAll = "The sync token has expired. Do you want to reload everything?";
const char* const kFetchingSyncToken = "No sync token for this order; fetching one\u2026";
const char* const kNoSyncTokenGiven = "The service gave no sync token for this calendar.";

std::string DateText(TDateTime aValue) {
  int y, m, d;
  DecodeDate(aValue, y, m, d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
  return text;
}

std::string TimeText(TDateTime aValue) {
  int h, n, s, ms;
  DecodeTime(aValue, h, n, s, ms);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", h, n);
  return text;
}

// A timed start or end as the list shows it: in the event's own zone, named, when that is not the local one
// and the system knows it; otherwise in local time, unnamed.
struct TShownTime {
  TDateTime Value = 0;
  std::string Zone;
};

TShownTime ShownTime(TDateTime aLocal, const std::string& aZone) {
  if (!IsLocalZone(aZone))
    if (const std::optional<TDateTime> there = LocalToZone(aLocal, aZone)) return {*there, aZone};
  return {aLocal, {}};
}

// Dates up to this one read as not set.
const TDateTime kNotSet = EncodeDate(1900, 1, 1);

// The event's start and end as they are, or none: the getters would make an empty one for an event without.
const TduxGoogleCalendarDateTime* StartOf(const TduxGoogleCalendarEventItem& aEvent) {
  return aEvent.HasStart() ? &const_cast<TduxGoogleCalendarEventItem&>(aEvent).GetStart() : nullptr;
}
const TduxGoogleCalendarDateTime* EndOf(const TduxGoogleCalendarEventItem& aEvent) {
  return aEvent.Has_End() ? &const_cast<TduxGoogleCalendarEventItem&>(aEvent).Get_End() : nullptr;
}

bool IsCancelled(const TduxGoogleCalendarEventItem& aEvent) {
  return aEvent.Status == TduxGoogleCalendarEventStatus::gcesCancelled;
}

// A cancelled event that came without its times: what the service sends of a deleted event in a Changes list.
bool IsCancelledWithoutTimes(const TduxGoogleCalendarEventItem& aEvent) {
  const TduxGoogleCalendarDateTime* start = StartOf(aEvent);
  return IsCancelled(aEvent) && (!start || (start->Date <= kNotSet && start->DateTime <= kNotSet));
}

TduxGoogleCalendarEventListOrdered Ordered(int aIndex) {
  switch (aIndex) {
    case 1: return TduxGoogleCalendarEventListOrdered::gceoStartTime;
    case 2: return TduxGoogleCalendarEventListOrdered::gceoUpdated;
    default: return TduxGoogleCalendarEventListOrdered::gceoNone;
  }
}

}  // namespace

std::string CalendarLineText(const TduxGoogleCalendarItem& aCalendar) {
  return aCalendar.Primary ? aCalendar.Summary + " [Primary]" : aCalendar.Summary;
}

std::string EventLineText(const TduxGoogleCalendarEventItem& aEvent) {
  const TduxGoogleCalendarDateTime* start = StartOf(aEvent);
  const TduxGoogleCalendarDateTime* end = EndOf(aEvent);
  std::string line;
  if (start && start->Date > kNotSet) {
    line = DateText(start->Date) + " - " + (end ? DateText(end->Date) : std::string()) + " " + aEvent.Summary;
  } else if (start && start->DateTime > kNotSet) {
    // A side without a zone of its own is in the other side's.
    const std::string& startZone = start->TimeZone.empty() && end ? end->TimeZone : start->TimeZone;
    const std::string& endZone = end && !end->TimeZone.empty() ? end->TimeZone : startZone;
    const TShownTime from = ShownTime(start->DateTime, startZone);
    const TShownTime to = end && end->DateTime > kNotSet ? ShownTime(end->DateTime, endZone)
                                                         : TShownTime{end ? end->DateTime : 0, {}};
    line = DateText(from.Value) + " " + TimeText(from.Value);
    // One zone for both ends is named once, after the end; two different ones each after its own time.
    if (from.Zone != to.Zone && !from.Zone.empty()) line += " " + from.Zone;
    line += " - " + (end ? TimeText(to.Value) : std::string());
    if (!to.Zone.empty()) line += " " + to.Zone;
    line += " " + aEvent.Summary;
  } else {
    line = IsCancelled(aEvent) ? "(cancelled) " : "";
    line += aEvent.Summary.empty() ? aEvent.ID() : aEvent.Summary;
  }
  if (!aEvent.Location.empty()) line += " (" + aEvent.Location + ")";
  return line;
}

TduxAppBrowser::TduxAppBrowser(TFRMGoogleCalendarController& aController) : FController(aController) {}

TduxHTTPGoogleCloud_Calendar_Client& TduxAppBrowser::Client() { return FController.GoogleCalendar(); }

void TduxAppBrowser::Show(const std::string& aText) {
  if (ShowMessage) ShowMessage(aText);
}

TduxGoogleCalendarItem* TduxAppBrowser::GetSelectedCalendar(const std::string& aCalendarId) {
  if (aCalendarId.empty()) return nullptr;
  return Client().Calendars().GetCalendar(aCalendarId);
}

TduxGoogleCalendarEventItem* TduxAppBrowser::GetSelectedEvent(const std::string& aCalendarId,
                                                              const std::string& aEventId) {
  TduxGoogleCalendarItem* calendar = GetSelectedCalendar(aCalendarId);
  if (!calendar || aEventId.empty()) return nullptr;
  return calendar->Events().GetEvent(aEventId);
}

void TduxAppBrowser::DoShowCalendars() {
  TduxGoogleCalendarList& calendars = Client().Calendars();
  TduxBrowserLines lines;
  lines.reserve(calendars.Count());
  for (std::size_t i = 0; TduxGoogleCalendarItem* c = calendars.GetCalendarItem(i); ++i)
    lines.push_back({c->ID(), CalendarLineText(*c)});
  if (ShowCalendars) ShowCalendars(lines, calendars.NextSyncToken);
}

void TduxAppBrowser::DoShowEvents(const std::string& aCalendarId) {
  TduxBrowserLines lines;
  std::optional<std::string> next;
  if (TduxGoogleCalendarItem* calendar = GetSelectedCalendar(aCalendarId)) {
    TduxGoogleCalendarEventList& events = calendar->Events();
    lines.reserve(events.Count());
    for (std::size_t i = 0; TduxGoogleCalendarEventItem* e = events.GetEventItem(i); ++i)
      lines.push_back({e->ID(), EventLineText(*e)});
    next = events.NextSyncToken;
  }
  if (ShowEvents) ShowEvents(lines, next);
}

bool TduxAppBrowser::LoadChanged(const std::function<bool()>& aLoad, const std::function<void()>& aReloadAll) {
  FController.ClearLastError();
  bool loaded = false;
  {
    // An expired token is answered here, not by the error box: the user is asked what to do about it.
    TduxExpectedError expected(FController, kSyncTokenExpired);
    loaded = aLoad();
  }
  if (!loaded && FController.LastErrorCode() == kSyncTokenExpired && Confirm && Confirm(kReloadAll)) aReloadAll();
  return loaded;
}

void TduxAppBrowser::DoLoadCalendars() {
  if (SetStatus) SetStatus(kLoadingCalendars);
  Client().LoadCalendars("", "", true);
  DoShowCalendars();
}

void TduxAppBrowser::DoLoadCalendarsChanged(const std::string& aSyncToken, const std::string& aNextSyncToken) {
  const std::string token = aSyncToken.empty() ? aNextSyncToken : aSyncToken;
  if (SetStatus) SetStatus(kLoadingCalendars);
  const bool loaded = LoadChanged([&] { return Client().LoadCalendarsChanged(token); }, [&] { DoLoadCalendars(); });
  // After an expired token the list is reloaded already, or left as it was.
  if (!loaded && FController.LastErrorCode() == kSyncTokenExpired) return;
  DoShowCalendars();
}

void TduxAppBrowser::DoNewCalendar() {
  const std::optional<std::string> name = InputBox ? InputBox("New Calendar", "Set Calendar Name") : std::nullopt;
  // A cancelled box creates nothing.
  if (!name) return;
  const std::string id = Client().NewCalendar(*name);
  if (id.empty()) return;
  Show("New Calendar created with id: " + id);
  DoLoadCalendars();
}

void TduxAppBrowser::DoEditCalendar(const std::string& aCalendarId) {
  TduxGoogleCalendarItem* calendar = GetSelectedCalendar(aCalendarId);
  if (!calendar) return;
  if (EditCalendarDialog && EditCalendarDialog(*calendar)) Client().UpdateCalendar(*calendar);
}

void TduxAppBrowser::DoDeleteCalendar(const std::string& aCalendarId) {
  TduxGoogleCalendarItem* calendar = GetSelectedCalendar(aCalendarId);
  if (!calendar) return;
  if (!Confirm || !Confirm("Do you want delete Calendar: " + calendar->Summary + "?")) return;
  if (!Client().DeleteCalendar(calendar->ID())) return;
  Show("Calendar Deleted");
  DoLoadCalendars();
}

void TduxAppBrowser::DoLoadEvents(const std::string& aCalendarId, const TduxEventQuery& aQuery) {
  if (ShowEvents) ShowEvents({}, std::nullopt);  // cleared first: a failed load leaves it empty
  TduxGoogleCalendarItem* calendar = GetSelectedCalendar(aCalendarId);
  if (!calendar) return;
  if (SetStatus) SetStatus(kLoadingEvents);
  {
    // Events come a full page at a time: each full page read means the next one is on its way.
    TduxHTTPGoogleCloud_Calendar_Client& client = Client();
    std::size_t read = 0;
    client.OnGetCalendarEvent = [this, &read](TduxComponent_Base*, TduxGoogleCalendarItem&,
                                              TduxGoogleCalendarEventItem&, bool&) {
      constexpr std::size_t page = TduxHTTP_Google_Cloud_Calendar_Client::kEventPageSize;
      if (++read % page == 0 && SetStatus)
        SetStatus(kLoadingEvents + std::string(" page ") + std::to_string(read / page + 1));
    };
    struct TForget {
      TduxHTTPGoogleCloud_Calendar_Client& Client;
      ~TForget() { Client.OnGetCalendarEvent = nullptr; }
    } forget{client};
    // "to" is a day of the list: its bound is the start of the next local day (timeMax is exclusive).
    if (aQuery.ByDate)
      client.LoadEvents(aCalendarId, aQuery.From, aQuery.To + 1, Ordered(aQuery.Order), "", "", true);
    else
      client.LoadEvents(aCalendarId, Ordered(aQuery.Order));
  }
  if (EventsLoaded) EventsLoaded();
  DoShowEvents(aCalendarId);
}

bool TduxAppBrowser::LoadChangedSinceShown(const std::string& aCalendarId) {
  TduxGoogleCalendarItem* calendar = GetSelectedCalendar(aCalendarId);
  if (!calendar) return false;
  if (SetStatus) SetStatus(kFetchingSyncToken);
  TduxGoogleCalendarEventList& events = calendar->Events();
  // Every change after the list was loaded is later than the newest change it shows (the service's clock
  // gives both). With nothing shown there is nothing to compare with: every event counts.
  TDateTime shownUpTo = 0;
  for (std::size_t i = 0; TduxGoogleCalendarEventItem* e = events.GetEventItem(i); ++i)
    shownUpTo = std::max(shownUpTo, e->Updated);

  // Only a listing a sync can continue gives a token: no order, no single events, no time bounds. Deleted
  // events are asked for too, so that a deletion since the load is among the changes.
  TduxHTTPGoogleCloud_Calendar_Client& client = Client();
  std::vector<std::unique_ptr<TduxGoogleCalendarEventItem>> changed;
  std::string pageToken, syncToken;
  for (;;) {
    const std::string reply =
        client.Event_List(aCalendarId, "", 0, TduxHTTP_Google_Cloud_Calendar_Client::kEventPageSize, "", pageToken,
                          "", "", "", true, false, false, "", 0, 0, "", 0);
    const IduxJSON page = TduxJSON::Create();
    page->Read(reply);
    if (page->GetNode("error")) {
      TduxGoogleCalendarError error;
      error.ReadJSON(reply);
      const TduxGoogleCalendarErrorEvent handler = client.OnError.Get();
      if (!handler) throw std::runtime_error("Error: " + error.Description + " [" + std::to_string(error.Code) + "]");
      handler(&client, error);
      return false;
    }
    if (const IduxObjectJSON items = page->GetNode("items"); items && items->ChildDocument()) {
      for (const IduxObjectJSON& element : items->ChildDocument()->Nodes()) {
        if (element->JSONType() != TduxJSONtype::duxJSONObject || !element->ChildDocument()) continue;
        auto event = std::make_unique<TduxGoogleCalendarEventItem>();
        event->ReadJSON(*element->ChildDocument());
        // The service sends a deleted event with its id and status only, without a time of change: one
        // that was shown was deleted since, one that was not is no change of this list.
        const bool deletedShown = event->Updated == 0 &&
                                  event->Status == TduxGoogleCalendarEventStatus::gcesCancelled &&
                                  events.GetEvent(event->ID()) != nullptr;
        if (event->Updated > shownUpTo || deletedShown) changed.push_back(std::move(event));
      }
    }
    const IduxObjectJSON next = page->GetNode("nextPageToken");
    pageToken = next ? JSONUnescape(next->AsText()) : std::string();
    if (pageToken.empty()) {
      const IduxObjectJSON sync = page->GetNode("nextSyncToken");
      syncToken = sync ? JSONUnescape(sync->AsText()) : std::string();
      break;
    }
  }
  if (syncToken.empty()) {
    Show(kNoSyncTokenGiven);
    return false;
  }
  events.Clear();
  for (auto& event : changed) events.AddEvent(std::move(event));
  events.NextSyncToken = syncToken;
  return true;
}

void TduxAppBrowser::DoLoadEventsChanged(const std::string& aCalendarId, const std::string& aSyncToken,
                                         const std::string& aNextSyncToken, const TduxEventQuery& aQuery) {
  if (!GetSelectedCalendar(aCalendarId)) return;
  const std::string token = aSyncToken.empty() ? aNextSyncToken : aSyncToken;
  // The list shown came without a token (a listing in start-time or update order gives none): one is fetched,
  // and the changes since the list was loaded are shown with it.
  if (token.empty()) {
    FController.ClearLastError();
    LoadChangedSinceShown(aCalendarId);
    DoShowEvents(aCalendarId);
    return;
  }
  if (SetStatus) SetStatus(kLoadingEvents);
  const bool loaded = LoadChanged([&] { return Client().LoadEventsChanged(aCalendarId, token); },
                                  [&] { DoLoadEvents(aCalendarId, aQuery); });
  if (!loaded && FController.LastErrorCode() == kSyncTokenExpired) return;
  DoShowEvents(aCalendarId);
}

std::string TduxAppBrowser::UserEmail() {
  TduxGoogleCalendarList& calendars = Client().Calendars();
  for (std::size_t i = 0; TduxGoogleCalendarItem* c = calendars.GetCalendarItem(i); ++i)
    if (c->Primary) return c->ID();
  return {};
}

std::optional<std::string> TduxAppBrowser::EditWithGuestMail(TduxGoogleCalendarEventItem& aEvent,
                                                             const std::set<std::string>& aBefore) {
  const std::string user = UserEmail();
  while (EditEventDialog && EditEventDialog(aEvent)) {
    // Those the change reaches: the guests it keeps or adds, and those it removes.
    std::set<std::string> guests = OtherGuests(aEvent, user);
    guests.insert(aBefore.begin(), aBefore.end());
    if (std::optional<std::string> send = SendUpdatesFor(guests, AskGuestMail)) return send;
  }
  return std::nullopt;
}

void TduxAppBrowser::DoNewEvent(const std::string& aCalendarId, const TduxEventQuery& aQuery) {
  if (!GetSelectedCalendar(aCalendarId)) return;
  TduxGoogleCalendarEventItem event;
  const std::optional<std::string> send = EditWithGuestMail(event, {});
  if (!send) return;
  const std::string id = Client().NewEvent(aCalendarId, event, *send);
  if (id.empty()) return;
  Show("New Event created with id: " + id);
  DoLoadEvents(aCalendarId, aQuery);
}

void TduxAppBrowser::DoEditEvent(const std::string& aCalendarId, const std::string& aEventId,
                                 const TduxEventQuery& aQuery) {
  TduxGoogleCalendarEventItem* event = GetSelectedEvent(aCalendarId, aEventId);
  if (!event) return;
  // The dialog would make up the times the service did not send, and OK would send them; the event is gone
  // anyway.
  if (IsCancelledWithoutTimes(*event)) {
    Show(kCancelledNotEdited);
    return;
  }
  const std::optional<std::string> send = EditWithGuestMail(*event, OtherGuests(*event->AsRead(), UserEmail()));
  if (!send) return;
  Client().UpdateEvent(aCalendarId, *event, *send);
  DoLoadEvents(aCalendarId, aQuery);
}

void TduxAppBrowser::DoDeleteEvent(const std::string& aCalendarId, const std::string& aEventId,
                                   const TduxEventQuery& aQuery) {
  TduxGoogleCalendarEventItem* event = GetSelectedEvent(aCalendarId, aEventId);
  if (!event) return;
  if (!Confirm || !Confirm("Do you want delete Event: " + event->Summary + "?")) return;
  // Whom the deletion reaches: the guests of the event as the service has it.
  const std::optional<std::string> send =
      SendUpdatesFor(OtherGuests(*event->AsRead(), UserEmail()), AskGuestMail);
  if (!send) return;
  if (!Client().DeleteEvent(aCalendarId, aEventId, *send)) return;
  Show("Event Deleted");
  DoLoadEvents(aCalendarId, aQuery);
}
