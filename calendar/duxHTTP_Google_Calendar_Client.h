#pragma once
// The calendars of the signed-in user, each with its events, kept in keyed lists and filled page by page
// through the API operations; sync tokens for loading only what changed; one-call create, update and
// delete. Service error replies become an exception or an OnError call.

#include <functional>
#include <memory>
#include <string>

#include "duxHTTP_Google_Calendar_API.h"

enum class TduxGoogleCalendarEventListOrdered : unsigned char { gceoNone, gceoStartTime, gceoUpdated };

class TduxGoogleCalendarEventItem : public TduxGoogleCalendarResource_Event {
public:
  // The event as it was last read (the service's copy before any edit since), or an empty one before any read.
  std::unique_ptr<TduxGoogleCalendarEventItem> AsRead() const;
};

// The events of one calendar; owns them, one per id.
class TduxGoogleCalendarEventList : public TduxQueueOf<TduxGoogleCalendarEventItem> {
public:
  TduxGoogleCalendarEventList();

  // An event with the same id is deleted first, so a reloaded event moves to the end of the list.
  void AddEvent(std::unique_ptr<TduxGoogleCalendarEventItem> aEvent);
  // The event of that id (exact comparison), or none.
  TduxGoogleCalendarEventItem* GetEvent(const std::string& aId) const;
  // The event at that position, or none past the end.
  TduxGoogleCalendarEventItem* GetEventItem(std::size_t aIndex) const;

  std::string NextSyncToken;
};

class TduxGoogleCalendarItem : public TduxGoogleCalendarResource_CalendarList {
public:
  // Made on first access; owned.
  TduxGoogleCalendarEventList& Events();
  bool HasEvents() const { return FEvents != nullptr; }
  // The entry as it was last read (the service's copy before any edit since), or an empty one before any read.
  std::unique_ptr<TduxGoogleCalendarResource_CalendarList> AsRead() const;

private:
  std::unique_ptr<TduxGoogleCalendarEventList> FEvents;
};

// The loaded calendars; owns them, one per id.
class TduxGoogleCalendarList : public TduxQueueOf<TduxGoogleCalendarItem> {
public:
  TduxGoogleCalendarList();

  // Keeps the item unless the list already holds one of that id; then the new one is released and the
  // list keeps the one it had.
  void AddCalendar(std::unique_ptr<TduxGoogleCalendarItem> aCalendar);
  TduxGoogleCalendarItem* GetCalendar(const std::string& aId) const;
  TduxGoogleCalendarItem* GetCalendarItem(std::size_t aIndex) const;

  std::string NextSyncToken;
};

using TduxGoogleCalendarEvent =
    std::function<void(TduxComponent_Base* Sender, TduxGoogleCalendarItem& aCalendar, bool& Accept)>;
using TduxGoogleCalendarGetEventEvent =
    std::function<void(TduxComponent_Base* Sender, TduxGoogleCalendarItem& aCalendar,
                       TduxGoogleCalendarEventItem& aEvent, bool& Accept)>;
using TduxGoogleCalendarErrorEvent =
    std::function<void(TduxComponent_Base* Sender, const TduxGoogleCalendarError& aError)>;

class TduxHTTP_Google_Cloud_Calendar_Client : public TduxHTTP_Google_Cloud_Calendar_API_Client {
public:
  // Events load this many per page.
  static constexpr int32_t kEventPageSize = 2500;

  TduxHTTP_Google_Cloud_Calendar_Client();
  ~TduxHTTP_Google_Cloud_Calendar_Client() override;

  // Every page from aPageToken on; aClear empties Calendars first. The result is the first page's: false
  // when its reply was an error that OnError took. A later page's error ends the load there (what came
  // before stays) without changing the result.
  bool LoadCalendars(const std::string& aPageToken, const std::string& aSyncToken, bool aClear);
  bool LoadCalendarsChanged(const std::string& aSyncToken);
  bool LoadEvents(const std::string& aCalendarId, TduxGoogleCalendarEventListOrdered aOrderBy);
  // Into the Events of the calendar of that id in Calendars; nothing is kept when Calendars has no such
  // calendar. Dates of 0 are not sent. Result and errors as for LoadCalendars.
  bool LoadEvents(const std::string& aCalendarId, TDateTime aDateFrom, TDateTime aDateTo,
                  TduxGoogleCalendarEventListOrdered aOrderBy, const std::string& aPageToken,
                  const std::string& aSyncToken, bool aClear);
  bool LoadEventsChanged(const std::string& aCalendarId, const std::string& aSyncToken);

  // Create, update and delete leave Calendars and every Events list as they are; callers reload. Each
  // reports failure: a request that got no reply raises (from the dispatch); an error reply, a Google error
  // object or any other body with a status outside 2xx, raises "Error: %s [%d]" or goes to OnError and
  // gives false (an empty id).
  // The new calendar's id; empty when the service refused (and OnError took the error).
  std::string NewCalendar(const std::string& aSummary);
  // Sends what was changed in the item since it was read, each member to where the service keeps it: summary,
  // description, location and time zone belong to the calendar (calendars.patch), the user's own name for it,
  // colours, hidden, selected, default reminders and notifications to the user's list entry
  // (calendarList.patch, colours in RGB form). A patch names only the changed members; an emptied text is
  // cleared. The access role and the flags the service sets are never sent. Nothing changed: nothing is sent
  // (true). After a success the item counts as read as it is now, so a later edit is compared with that.
  bool UpdateCalendar(TduxGoogleCalendarItem& aResource);
  // True for a success with an empty body (204); a success that carries a body raises with the whole text.
  bool DeleteCalendar(const std::string& aId);
  // aSendUpdates: whom the service e-mails about the change ("all", "externalOnly" or "none"; empty leaves
  // the parameter out, and the service mails nobody).
  static constexpr const char* kSendUpdatesAll = "all";
  std::string NewEvent(const std::string& aCalendarId, TduxGoogleCalendarEventItem& aResource,
                       const std::string& aSendUpdates = kSendUpdatesAll);
  bool UpdateEvent(const std::string& aCalendarId, TduxGoogleCalendarEventItem& aResource,
                   const std::string& aSendUpdates = kSendUpdatesAll);
  // True only for a success with an empty body (204).
  bool DeleteEvent(const std::string& aCalendarId, const std::string& aEventId,
                   const std::string& aSendUpdates = kSendUpdatesAll);

  TduxGoogleCalendarList& Calendars() { return GetCalendars(); }
  TduxGoogleCalendarList& GetCalendars();

  // Asked before a loaded calendar (event) is kept; Accept starts true. A refused item is released as
  // soon as the handler returns, so a handler must not keep it. Handlers run on the calling thread while
  // the next page is being asked for on another one, so they must not send requests through this client.
  TduxEventProperty<TduxGoogleCalendarEvent> OnGetCalendar;
  TduxEventProperty<TduxGoogleCalendarGetEventEvent> OnGetCalendarEvent;
  // Takes service errors instead of an exception.
  TduxEventProperty<TduxGoogleCalendarErrorEvent> OnError;

protected:
  // True when the reply carries no "error" member. Otherwise raises "Error: %s [%d]" (message, code), or,
  // with OnError assigned, hands the error to it and returns false.
  virtual bool CheckErrorReply(const std::string& aReply);
  // A reply with the HTTP status it came with. A 2xx goes to CheckErrorReply. Any other status is an error
  // whatever the body: a Google error object goes to CheckErrorReply; another body (a proxy's HTML page, an
  // empty 503, plain text) is reported as CheckErrorReply reports, with the status as its code and
  // "HTTP <status>: <the start of the body>" as its message. Status 0 (no reply) raises.
  bool CheckReply(const std::string& aReply, int aStatus);

private:
  // Applies one parsed page (a 2xx reply); false when it was an error reply.
  bool ProcessCalendarsReply(const IduxJSON& aPage, bool aClear);
  bool ProcessEventsReply(const std::string& aCalendarId, const IduxJSON& aPage, bool aClear);
  // The reply's "id" when it is a success; empty otherwise.
  std::string GetReplyId(const std::string& aReply, int aStatus);
  // Raises "Error: %s [%d]" (description, code), or hands the error to OnError and returns false.
  bool ReportError(const TduxGoogleCalendarError& aError);

  std::unique_ptr<TduxGoogleCalendarList> FCalendars;
};

// The component of the main window; no behaviour of its own.
class TduxHTTPGoogleCloud_Calendar_Client : public TduxHTTP_Google_Cloud_Calendar_Client {};
