#pragma once
// The "Calendar Demo" tab's logic: loads calendars and events through the window's component and hands the
// lines to show to the window. Each line keeps its item's id, never the item: a later load frees the items.
// The operations run on the action's thread; what they ask of the user (dialogs, boxes, messages) goes
// through the hooks, which the window routes to its own thread and tests replace.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FCalendarAPIConsole.h"
#include "FGoogleCalendarController.h"
#include "duxApp_GuestMail.h"
#include "duxHTTP_Google_Calendar_Store.h"

struct TduxBrowserLine {
  std::string Id;
  std::string Text;
  bool operator==(const TduxBrowserLine&) const = default;
};
using TduxBrowserLines = std::vector<TduxBrowserLine>;

// What the event list is loaded with: the order box's index and the date filter.
struct TduxEventQuery {
  int Order = 1;  // 0 none, 1 start time, 2 updated
  bool ByDate = false;
  TDateTime From = 0, To = 0;
};

// "Summary [Primary]" and "start - end summary (location)". A timed event whose zone is not the local one
// shows its times in that zone, named after the end time ("2024-05-01 09:30 - 11:00 Europe/Berlin Review"),
// or after each time when its ends are in different zones.
std::string CalendarLineText(const TduxGoogleCalendarItem& aCalendar);
// An event without a start time (a cancelled event as a Changes list brings it: its id and status only) shows
// no times but its summary, or its id when it has none, after "(cancelled) " when it is one.
std::string EventLineText(const TduxGoogleCalendarEventItem& aEvent);
// The same lines of a calendar and an event of the offline copy.
std::string StoredCalendarLineText(const TduxGoogleCalendarStoredCalendar& aCalendar);
std::string StoredEventLineText(const TduxGoogleCalendarStoredEvent& aEvent);

class TduxAppBrowser {
public:
  explicit TduxAppBrowser(TFRMGoogleCalendarController& aController);

  // Hooks, set before the first operation; each is called on the action's thread.
  std::function<void(const TduxBrowserLines& aLines, const std::string& aNextSyncToken)> ShowCalendars;
  // No token: the list only empties (the start of a load), the token box stays.
  std::function<void(const TduxBrowserLines& aLines, const std::optional<std::string>& aNextSyncToken)> ShowEvents;
  std::function<void(const std::string&)> ShowMessage;
  // A confirmation box with OK and Cancel: true on OK.
  std::function<bool(const std::string&)> Confirm;
  TduxInputBox InputBox;
  // The dialogs, modal: true when closed with OK (the dialog wrote the edits into the item).
  std::function<bool(TduxGoogleCalendarItem&)> EditCalendarDialog;
  std::function<bool(TduxGoogleCalendarEventItem&)> EditEventDialog;
  std::function<void(const std::string&)> SetStatus;
  // Whether a change of an event with guests e-mails them (none: nothing is sent to such an event).
  TduxGuestMailBox AskGuestMail;
  // Optional: a load of events has come back from the collections client, before its lines are built (where
  // bench/app starts the clock of the event list's fill).
  std::function<void()> EventsLoaded;
  // The events of the offline copy to show, in the order to show them (any thread: the window's, for a filter
  // answered from the copy, or the action's).
  std::function<void(std::vector<TduxGoogleCalendarStoredEvent> aEvents, const std::string& aNextSyncToken)>
      ShowStoredEvents;
  // A sync of the offline copy succeeded (the list, or one calendar's events), on the action's thread.
  std::function<void(const TduxGoogleCalendarSyncResult&)> StoreSynced;

  // The offline copy the lists come from and every load syncs; none: each load asks the service, as before
  // there was a copy. Set while no operation runs; the store must outlive its use here.
  void SetStore(TduxGoogleCalendarStore* aStore);
  TduxGoogleCalendarStore* Store() const { return FStore; }
  // From the offline copy, no request (any thread): the calendars the list shows (hidden ones left out, as the
  // service's listing leaves them out), the events of a calendar as the query asks for them.
  void DoShowStoredCalendars();
  void DoShowStoredEvents(const std::string& aCalendarId, const TduxEventQuery& aQuery);
  // The line of an event ShowStoredEvents gave (which carries no JSON: that is read here, for the lines shown).
  std::string StoredLineText(const TduxGoogleCalendarStoredEvent& aEvent) const;
  // Brings the whole copy up to date: the calendar list, then each calendar's events. A calendar the service
  // refuses is left as it was and the others go on; the first failure is rethrown at the end. No reply ends it
  // at once. The changes of every step together.
  TduxGoogleCalendarSyncResult DoSyncStore();

  // An empty calendar id means no calendar line is selected, an empty event id no event line.
  void DoLoadCalendars();
  void DoLoadCalendarsChanged(const std::string& aSyncToken, const std::string& aNextSyncToken);
  void DoNewCalendar();
  void DoEditCalendar(const std::string& aCalendarId);
  void DoDeleteCalendar(const std::string& aCalendarId);
  void DoLoadEvents(const std::string& aCalendarId, const TduxEventQuery& aQuery);
  void DoLoadEventsChanged(const std::string& aCalendarId, const std::string& aSyncToken,
                           const std::string& aNextSyncToken, const TduxEventQuery& aQuery);
  void DoNewEvent(const std::string& aCalendarId, const TduxEventQuery& aQuery);
  void DoEditEvent(const std::string& aCalendarId, const std::string& aEventId, const TduxEventQuery& aQuery);
  void DoDeleteEvent(const std::string& aCalendarId, const std::string& aEventId, const TduxEventQuery& aQuery);

  // The calendar page's: the event as the service has it now (the copy kept on disk may be behind) in the
  // dialog, sent back when changed; and a new event over the local span [aStart, aEnd) (dates when aAllDay)
  // in the dialog, created on OK. Neither reloads the browser's lists. The new event's id, empty when none.
  void DoEditEventOf(const std::string& aCalendarId, const std::string& aEventId);
  std::string DoNewEventAt(const std::string& aCalendarId, TDateTime aStart, TDateTime aEnd, bool aAllDay);

private:
  TduxHTTPGoogleCloud_Calendar_Client& Client();
  void DoShowCalendars();
  void DoShowEvents(const std::string& aCalendarId);
  // The syncs of the copy, each saying what it does in the status (and which page it reads).
  TduxGoogleCalendarSyncResult SyncCalendarList();
  TduxGoogleCalendarSyncResult SyncEvents(const std::string& aCalendarId);
  // The item of that id in the loaded calendars, or none. While the list shows the offline copy, the item is
  // the copy's (read into the loaded calendars), so that an edit starts from what the user sees.
  TduxGoogleCalendarItem* GetSelectedCalendar(const std::string& aCalendarId);
  // The item of that id in the loaded calendars, as it is.
  TduxGoogleCalendarItem* LoadedCalendar(const std::string& aCalendarId);
  // The event of that id in that calendar's loaded events, or none (also when no calendar is selected).
  TduxGoogleCalendarEventItem* GetSelectedEvent(const std::string& aCalendarId, const std::string& aEventId);
  // Runs a "Changes" load; a sync token the service calls expired (410) asks whether to load everything
  // instead and does so on yes. The load's result.
  bool LoadChanged(const std::function<bool()>& aLoad, const std::function<void()>& aReloadAll);
  // "Changes" without a sync token: fetches one from a listing that gives one and keeps, as the calendar's
  // events, those of that listing changed after the newest change of the list shown. False when the service
  // refused (the error went its usual way) or gave no token; the list then stays as it was.
  bool LoadChangedSinceShown(const std::string& aCalendarId, const TduxEventQuery& aQuery);
  void Show(const std::string& aText);
  // The signed-in account's e-mail as far as the loaded calendars tell it (the primary calendar's id); empty
  // when they do not.
  std::string UserEmail();
  // The event dialog over aEvent until the user closes it or settles whom the change mails: the sendUpdates to
  // send with, or nothing when the dialog was cancelled. "Cancel" at the question opens the dialog again with
  // the edits made. aBefore: the guests the event had (who would hear of their removal).
  std::optional<std::string> EditWithGuestMail(TduxGoogleCalendarEventItem& aEvent,
                                               const std::set<std::string>& aBefore);

  TFRMGoogleCalendarController& FController;
  TduxGoogleCalendarStore* FStore = nullptr;
  // Whether each list shows the offline copy (else what the last load of the service brought, as "Changes"
  // shows it): an edit starts from the item the line shows.
  std::atomic<bool> FCalendarsFromStore{false};
  std::atomic<bool> FEventsFromStore{false};
  // The status of the sync under way and the page it reads; the store reports pages on the action's thread.
  std::string FSyncStatus;
  int FSyncPage = 0;
};
