#include "duxHTTP_Google_Calendar_Client.h"

#include <future>
#include <stdexcept>
#include <vector>

namespace {

// A string member's characters; empty when absent.
std::string MemberText(const TduxJSON& aDoc, std::string_view aName) {
  const IduxObjectJSON node = aDoc.GetNode(aName);
  if (!node) return {};
  return node->JSONType() == TduxJSONtype::duxJSONString ? JSONUnescape(node->AsText()) : node->AsText();
}

// The elements of the page's "items"; none when it is absent or not a container.
const std::vector<IduxObjectJSON>& PageItems(const TduxJSON& aPage) {
  static const std::vector<IduxObjectJSON> kNone;
  const IduxObjectJSON items = aPage.GetNode("items");
  if (!items || (items->JSONType() != TduxJSONtype::duxJSONList && items->JSONType() != TduxJSONtype::duxJSONObject) ||
      !items->ChildDocument())
    return kNone;
  return items->ChildDocument()->Nodes();
}

// Reads an element straight from the page: an object is copied node by node; anything else (not what the
// service sends) goes the long way, through its text, so the item ends the same either way.
void ReadItem(TduxGoogleCalendarJSON& aItem, const IduxObjectJSON& aElement) {
  if (aElement->JSONType() == TduxJSONtype::duxJSONObject && aElement->ChildDocument()) {
    aItem.ReadJSON(*aElement->ChildDocument());
  } else {
    aItem.ReadJSON(std::string_view(aElement->AsText()));
  }
}

// Each element of the page's "items" read into a new item, which aAsk may refuse (Accept starts true) and
// aKeep takes when it is accepted; a refused item goes as soon as aAsk returns.
template <class TItem, class TAsk, class TKeep>
void ReadPageItems(const TduxJSON& aPage, const TAsk& aAsk, const TKeep& aKeep) {
  for (const IduxObjectJSON& element : PageItems(aPage)) {
    auto item = std::make_unique<TItem>();
    ReadItem(*item, element);
    bool accept = true;
    aAsk(*item, accept);
    if (accept) aKeep(std::move(item));
  }
}

IduxJSON ParsePage(const std::string& aReply) {
  IduxJSON page = TduxJSON::Create();
  page->Read(aReply);
  return page;
}

bool IsSuccess(int aStatus) { return aStatus >= 200 && aStatus <= 299; }

// A reply body as Google's APIs send an error: an object whose "error" is an object.
bool IsGoogleErrorObject(const std::string& aReply) {
  const std::size_t first = aReply.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || aReply[first] != '{') return false;
  const IduxObjectJSON error = ParsePage(aReply)->GetNode("error");
  return error && error->JSONType() == TduxJSONtype::duxJSONObject;
}

// The start of a body for a one-line message: runs of blanks and control characters become one blank, and
// the text is cut on a character boundary.
std::string BodyExcerpt(std::string_view aBody) {
  constexpr std::size_t kMax = 200;
  std::string flat;
  bool blank = false;
  for (const char c : aBody) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) {
      blank = !flat.empty();
      continue;
    }
    if (blank) flat += ' ';
    blank = false;
    flat += c;
    if (flat.size() > kMax) break;
  }
  if (flat.size() <= kMax) return flat;
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(flat[cut]) & 0xC0) == 0x80) --cut;
  return flat.substr(0, cut) + "\u2026";
}

// One page of a listing as it came back.
struct TPageReply {
  std::string Text;
  int Status = 0;
};

// Every page from aPageToken on, in order: aRequest sends the request for a page token and returns its reply
// with its status; aApply applies one parsed page (a 2xx reply) and returns false for an error reply, which
// ends the load; aRefused reports a reply of another status (it raises or returns false), which ends the load
// too. The result is the first page's. As soon as a page is parsed and names the next one, the next one is
// asked for on a worker thread while this one is applied, so that waiting for a page overlaps reading the one
// before; only one request is in flight at a time, and the pages are applied in order on the calling thread,
// so the lists end as they would page after page. An exception of a page's request comes out where that
// request would have been sent: after the page before it was applied. A reply is parsed where it arrived, not
// copied: a page of events is megabytes.
template <class TRequest, class TApply, class TRefused>
bool LoadPages(const std::string& aPageToken, bool aClear, const TRequest& aRequest, const TApply& aApply,
               const TRefused& aRefused) {
  TPageReply reply = aRequest(aPageToken);
  bool clear = aClear;
  bool result = true;
  for (bool first = true;; first = false) {
    if (!IsSuccess(reply.Status)) {
      // Not a page (a proxy's error page would read as an empty one): nothing is applied.
      const bool refused = aRefused(reply);
      if (first) result = refused;
      return result;
    }
    std::future<TPageReply> next;
    const IduxJSON page = TduxJSON::Create();
    page->Read(std::move(reply.Text));
    std::string pageToken = MemberText(*page, "nextPageToken");
    if (!pageToken.empty() && !page->GetNode("error"))
      next = std::async(std::launch::async, [&aRequest, pageToken] { return aRequest(pageToken); });
    // A throwing handler leaves through next's destructor, which waits for the request on its way.
    const bool applied = aApply(page, clear);
    if (first) result = applied;
    if (!applied || !next.valid()) return result;
    clear = false;
    reply = next.get();
  }
}

const char* OrderByText(TduxGoogleCalendarEventListOrdered aOrderBy) {
  switch (aOrderBy) {
    case TduxGoogleCalendarEventListOrdered::gceoStartTime:
      return "startTime";
    case TduxGoogleCalendarEventListOrdered::gceoUpdated:
      return "updated";
    default:
      return "";
  }
}

}  // namespace

// ---- Lists ---------------------------------------------------------------------------------------

TduxGoogleCalendarEventList::TduxGoogleCalendarEventList() {
  SetOwnObjects(true);
  // A calendar of many thousand events is read one event at a time, each looked up by id.
  SetIndexed(true);
}

void TduxGoogleCalendarEventList::AddEvent(std::unique_ptr<TduxGoogleCalendarEventItem> aEvent) {
  ReplaceItem(aEvent.release());
}

TduxGoogleCalendarEventItem* TduxGoogleCalendarEventList::GetEvent(const std::string& aId) const {
  return GetItem(aId);
}

TduxGoogleCalendarEventItem* TduxGoogleCalendarEventList::GetEventItem(std::size_t aIndex) const {
  return GetItem(aIndex);
}

TduxGoogleCalendarEventList& TduxGoogleCalendarItem::Events() {
  if (!FEvents) FEvents = std::make_unique<TduxGoogleCalendarEventList>();
  return *FEvents;
}

std::unique_ptr<TduxGoogleCalendarEventItem> TduxGoogleCalendarEventItem::AsRead() const {
  auto read = std::make_unique<TduxGoogleCalendarEventItem>();
  if (ReadDocument()) read->ReadJSON(*ReadDocument());
  return read;
}

std::unique_ptr<TduxGoogleCalendarResource_CalendarList> TduxGoogleCalendarItem::AsRead() const {
  auto read = std::make_unique<TduxGoogleCalendarResource_CalendarList>();
  if (ReadDocument()) read->ReadJSON(*ReadDocument());
  return read;
}

TduxGoogleCalendarList::TduxGoogleCalendarList() {
  SetOwnObjects(true);
  SetIndexed(true);
}

void TduxGoogleCalendarList::AddCalendar(std::unique_ptr<TduxGoogleCalendarItem> aCalendar) {
  if (GetItem(aCalendar->ID())) return;  // the list keeps the one it had; the new one goes here
  Add(std::move(aCalendar));
}

TduxGoogleCalendarItem* TduxGoogleCalendarList::GetCalendar(const std::string& aId) const { return GetItem(aId); }

TduxGoogleCalendarItem* TduxGoogleCalendarList::GetCalendarItem(std::size_t aIndex) const { return GetItem(aIndex); }

// ---- Client --------------------------------------------------------------------------------------

TduxHTTP_Google_Cloud_Calendar_Client::TduxHTTP_Google_Cloud_Calendar_Client() = default;

TduxHTTP_Google_Cloud_Calendar_Client::~TduxHTTP_Google_Cloud_Calendar_Client() = default;

TduxGoogleCalendarList& TduxHTTP_Google_Cloud_Calendar_Client::GetCalendars() {
  if (!FCalendars) FCalendars = std::make_unique<TduxGoogleCalendarList>();
  return *FCalendars;
}

bool TduxHTTP_Google_Cloud_Calendar_Client::CheckErrorReply(const std::string& aReply) {
  const IduxJSON doc = ParsePage(aReply);
  const IduxObjectJSON error = doc->GetNode("error");
  if (!error) return true;
  TduxGoogleCalendarError e;
  e.ReadJSON(aReply);
  return ReportError(e);
}

bool TduxHTTP_Google_Cloud_Calendar_Client::CheckReply(const std::string& aReply, int aStatus) {
  // The dispatch raises for a request without a reply already; a status of 0 here must not read as success.
  if (aStatus == 0) throw EduxGoogleCloudException("No reply from the server.");
  if (IsSuccess(aStatus) || IsGoogleErrorObject(aReply)) return CheckErrorReply(aReply);
  TduxGoogleCalendarError e;
  e.Code = aStatus;
  const std::string excerpt = BodyExcerpt(aReply);
  e.Description = "HTTP " + std::to_string(aStatus) + (excerpt.empty() ? "" : ": " + excerpt);
  return ReportError(e);
}

bool TduxHTTP_Google_Cloud_Calendar_Client::ReportError(const TduxGoogleCalendarError& aError) {
  const TduxGoogleCalendarErrorEvent handler = OnError.Get();
  if (!handler) throw std::runtime_error("Error: " + aError.Description + " [" + std::to_string(aError.Code) + "]");
  handler(this, aError);
  return false;
}

bool TduxHTTP_Google_Cloud_Calendar_Client::ProcessCalendarsReply(const IduxJSON& aPage, bool aClear) {
  // The page is parsed already; it is written out again for CheckErrorReply only when it is an error.
  if (aPage->GetNode("error") && !CheckErrorReply(aPage->Text())) return false;
  TduxGoogleCalendarList& calendars = GetCalendars();
  if (aClear) calendars.Clear();
  calendars.NextSyncToken = MemberText(*aPage, "nextSyncToken");
  const TduxGoogleCalendarEvent ask = OnGetCalendar.Get();
  ReadPageItems<TduxGoogleCalendarItem>(
      *aPage,
      [&](TduxGoogleCalendarItem& aItem, bool& aAccept) {
        if (ask) ask(this, aItem, aAccept);
      },
      [&](std::unique_ptr<TduxGoogleCalendarItem> aItem) { calendars.AddCalendar(std::move(aItem)); });
  return true;
}

bool TduxHTTP_Google_Cloud_Calendar_Client::ProcessEventsReply(const std::string& aCalendarId, const IduxJSON& aPage,
                                                               bool aClear) {
  if (aPage->GetNode("error") && !CheckErrorReply(aPage->Text())) return false;
  TduxGoogleCalendarItem* calendar = GetCalendars().GetCalendar(aCalendarId);
  if (!calendar) return true;
  TduxGoogleCalendarEventList& events = calendar->Events();
  if (aClear) events.Clear();
  events.NextSyncToken = MemberText(*aPage, "nextSyncToken");
  const TduxGoogleCalendarGetEventEvent ask = OnGetCalendarEvent.Get();
  ReadPageItems<TduxGoogleCalendarEventItem>(
      *aPage,
      [&](TduxGoogleCalendarEventItem& aItem, bool& aAccept) {
        if (ask) ask(this, *calendar, aItem, aAccept);
      },
      [&](std::unique_ptr<TduxGoogleCalendarEventItem> aItem) { events.AddEvent(std::move(aItem)); });
  return true;
}

bool TduxHTTP_Google_Cloud_Calendar_Client::LoadCalendars(const std::string& aPageToken, const std::string& aSyncToken,
                                                          bool aClear) {
  // One page after the other in a loop: a calendar list of any length costs no stack.
  return LoadPages(
      aPageToken, aClear,
      [&](const std::string& aToken) {
        TPageReply reply;
        reply.Text = CalendarList_List(250, "", aToken, false, false, aSyncToken);
        reply.Status = LastReplyStatus();
        return reply;
      },
      [&](const IduxJSON& aPage, bool aClearNow) { return ProcessCalendarsReply(aPage, aClearNow); },
      [&](const TPageReply& aReply) { return CheckReply(aReply.Text, aReply.Status); });
}

bool TduxHTTP_Google_Cloud_Calendar_Client::LoadCalendarsChanged(const std::string& aSyncToken) {
  return LoadCalendars("", aSyncToken, true);
}

bool TduxHTTP_Google_Cloud_Calendar_Client::LoadEvents(const std::string& aCalendarId,
                                                       TduxGoogleCalendarEventListOrdered aOrderBy) {
  return LoadEvents(aCalendarId, 0, 0, aOrderBy, "", "", true);
}

bool TduxHTTP_Google_Cloud_Calendar_Client::LoadEvents(const std::string& aCalendarId, TDateTime aDateFrom,
                                                       TDateTime aDateTo, TduxGoogleCalendarEventListOrdered aOrderBy,
                                                       const std::string& aPageToken, const std::string& aSyncToken,
                                                       bool aClear) {
  const bool singleEvents = aOrderBy != TduxGoogleCalendarEventListOrdered::gceoNone;
  return LoadPages(
      aPageToken, aClear,
      [&](const std::string& aToken) {
        TPageReply reply;
        reply.Text = Event_List(aCalendarId, "", 0, kEventPageSize, OrderByText(aOrderBy), aToken, "", "", "", false,
                                false, singleEvents, aSyncToken, aDateTo, aDateFrom, "", 0);
        reply.Status = LastReplyStatus();
        return reply;
      },
      [&](const IduxJSON& aPage, bool aClearNow) { return ProcessEventsReply(aCalendarId, aPage, aClearNow); },
      [&](const TPageReply& aReply) { return CheckReply(aReply.Text, aReply.Status); });
}

bool TduxHTTP_Google_Cloud_Calendar_Client::LoadEventsChanged(const std::string& aCalendarId,
                                                              const std::string& aSyncToken) {
  return LoadEvents(aCalendarId, 0, 0, TduxGoogleCalendarEventListOrdered::gceoNone, "", aSyncToken, true);
}

std::string TduxHTTP_Google_Cloud_Calendar_Client::GetReplyId(const std::string& aReply, int aStatus) {
  if (!CheckReply(aReply, aStatus)) return {};
  return MemberText(*ParsePage(aReply), "id");
}

std::string TduxHTTP_Google_Cloud_Calendar_Client::NewCalendar(const std::string& aSummary) {
  TduxGoogleCalendarResource_Calendar calendar;
  calendar.Summary = aSummary;
  const std::string reply = Calendar_Insert(calendar);
  return GetReplyId(reply, LastReplyStatus());
}

namespace {

// A patch body: the members named so far.
struct TPatch {
  IduxJSON Doc = [] {
    IduxJSON doc = TduxJSON::Create();
    doc->SetEscapeStrings(true);
    return doc;
  }();
  bool Any = false;

  // A text that changed; an emptied one is cleared (null), as a patch clears a member.
  void Text(const char* aName, const std::string& aNow, const std::string& aWas) {
    if (aNow == aWas) return;
    if (aNow.empty())
      Doc->AddPair(aName);
    else
      CalendarJSONAddText(Doc, aName, aNow);
    Any = true;
  }
  void Flag(const char* aName, bool aNow, bool aWas) {
    if (aNow == aWas) return;
    Doc->AddPair(aName, aNow);
    Any = true;
  }
};

bool SameReminders(TduxGoogleCalendarResource_CalendarList& aNow, TduxGoogleCalendarResource_CalendarList& aWas) {
  TduxGoogleCalendarDefaultReminders& now = aNow.GetDefaultReminders();
  TduxGoogleCalendarDefaultReminders& was = aWas.GetDefaultReminders();
  if (now.Count() != was.Count()) return false;
  for (std::size_t i = 0; i < now.Count(); ++i)
    if (now.GetItem(i)->Method != was.GetItem(i)->Method || now.GetItem(i)->Minutes != was.GetItem(i)->Minutes)
      return false;
  return true;
}

bool SameNotifications(TduxGoogleCalendarResource_CalendarList& aNow, TduxGoogleCalendarResource_CalendarList& aWas) {
  TduxGoogleCalendarNotificationSettings& now = aNow.GetNotificationSettings();
  TduxGoogleCalendarNotificationSettings& was = aWas.GetNotificationSettings();
  if (now.Count() != was.Count()) return false;
  for (std::size_t i = 0; i < now.Count(); ++i)
    if (now.GetItem(i)->Method != was.GetItem(i)->Method || now.GetItem(i)->_type != was.GetItem(i)->_type)
      return false;
  return true;
}

}  // namespace

bool TduxHTTP_Google_Cloud_Calendar_Client::UpdateCalendar(TduxGoogleCalendarItem& aResource) {
  const std::unique_ptr<TduxGoogleCalendarResource_CalendarList> was = aResource.AsRead();
  // The list entry carries copies of the calendar's own members, which the service ignores in a write of the
  // entry: they are changed on the calendar.
  TPatch calendar;
  calendar.Text("summary", aResource.Summary, was->Summary);
  calendar.Text("description", aResource.Description, was->Description);
  calendar.Text("location", aResource.Location, was->Location);
  calendar.Text("timeZone", aResource.TimeZone, was->TimeZone);

  TPatch entry;
  entry.Text("summaryOverride", aResource.SummaryOverride, was->SummaryOverride);
  entry.Text("colorId", aResource.ColorId, was->ColorId);
  // A colour in RGB form is taken only as a pair: the other one goes along as it is.
  const bool recoloured =
      aResource.BackgroundColor != was->BackgroundColor || aResource.ForegroundColor != was->ForegroundColor;
  if (recoloured) {
    for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"backgroundColor", &aResource.BackgroundColor},
                                      {"foregroundColor", &aResource.ForegroundColor}})
      if (!value->empty()) CalendarJSONAddText(entry.Doc, name, *value);
    entry.Any = true;
  }
  entry.Flag("hidden", aResource.Hidden, was->Hidden);
  entry.Flag("selected", aResource.Selected, was->Selected);
  if (!SameReminders(aResource, *was)) {
    const IduxJSON list = CalendarJSONAddArray(entry.Doc, "defaultReminders");
    TduxGoogleCalendarDefaultReminders& reminders = aResource.GetDefaultReminders();
    for (std::size_t i = 0; i < reminders.Count(); ++i) {
      const IduxJSON obj = CalendarJSONAppendObject(list);
      CalendarJSONAddText(obj, "method", CalendarReminderMethodToText(reminders.GetItem(i)->Method));
      obj->AddPair("minutes", static_cast<int32_t>(reminders.GetItem(i)->Minutes));
    }
    entry.Any = true;
  }
  if (!SameNotifications(aResource, *was)) {
    const IduxJSON list = CalendarJSONAddArray(CalendarJSONAddObject(entry.Doc, "notificationSettings"), "notifications");
    TduxGoogleCalendarNotificationSettings& notifications = aResource.GetNotificationSettings();
    for (std::size_t i = 0; i < notifications.Count(); ++i) {
      const IduxJSON obj = CalendarJSONAppendObject(list);
      CalendarJSONAddText(obj, "method", notifications.GetItem(i)->Method);
      CalendarJSONAddText(obj, "type", CalendarNotificationTypeToText(notifications.GetItem(i)->_type));
    }
    entry.Any = true;
  }

  if (calendar.Any) {
    const std::string reply = Calendar_Patch(aResource.ID(), calendar.Doc->Text());
    if (!CheckReply(reply, LastReplyStatus())) return false;
  }
  if (entry.Any) {
    const std::string reply = CalendarList_Patch(aResource.ID(), entry.Doc->Text(), recoloured);
    if (!CheckReply(reply, LastReplyStatus())) return false;
  }
  // What was sent is what the service holds now: the next edit is compared with it, so that an edit taking a
  // member back to its first value is sent too.
  if (calendar.Any || entry.Any) aResource.ReadJSON(aResource.WriteJSON());
  return true;
}

bool TduxHTTP_Google_Cloud_Calendar_Client::DeleteCalendar(const std::string& aId) {
  const std::string reply = Calendar_Delete(aId);
  if (!CheckReply(reply, LastReplyStatus())) return false;
  // The service answers a delete with an empty 204; anything else is not what was asked for.
  if (!reply.empty()) throw std::runtime_error(reply);
  return true;
}

std::string TduxHTTP_Google_Cloud_Calendar_Client::NewEvent(const std::string& aCalendarId,
                                                            TduxGoogleCalendarEventItem& aResource,
                                                            const std::string& aSendUpdates) {
  const std::string reply = Event_Insert(aCalendarId, aResource, 0, 0, aSendUpdates, false);
  return GetReplyId(reply, LastReplyStatus());
}

bool TduxHTTP_Google_Cloud_Calendar_Client::UpdateEvent(const std::string& aCalendarId,
                                                        TduxGoogleCalendarEventItem& aResource,
                                                        const std::string& aSendUpdates) {
  const std::string reply = Event_Update(aCalendarId, aResource.ID(), aResource, 0, 0, aSendUpdates, false);
  return CheckReply(reply, LastReplyStatus());
}

bool TduxHTTP_Google_Cloud_Calendar_Client::DeleteEvent(const std::string& aCalendarId, const std::string& aEventId,
                                                        const std::string& aSendUpdates) {
  const std::string reply = Event_Delete(aCalendarId, aEventId, false, aSendUpdates);
  return CheckReply(reply, LastReplyStatus()) && reply.empty();
}
