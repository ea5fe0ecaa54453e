#pragma once
// The "Calendar Demo" tab's logic: loads calendars and events through the window's component and hands the
// lines to show to the window. Each line keeps its item's id, never the item: a later load frees the items.
// The operations run on the action's thread; what they ask of the user (dialogs, boxes, messages) goes
// through the hooks, which the window routes to its own thread and tests replace.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FCalendarAPIConsole.h"
#include "FGoogleCalendarController.h"
#include "duxApp_GuestMail.h"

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

private:
  TduxHTTPGoogleCloud_Calendar_Client& Client();
  void DoShowCalendars();
  void DoShowEvents(const std::string& aCalendarId);
  // The item of that id in the loaded calendars, or none.
  TduxGoogleCalendarItem* GetSelectedCalendar(const std::string& aCalendarId);
  // The event of that id in that calendar's loaded events, or none (also when no calendar is selected).
  TduxGoogleCalendarEventItem* GetSelectedEvent(const std::string& aCalendarId, const std::string& aEventId);
  // Runs a "Changes" load; a sync token the service calls expired (410) asks whether to load everything
  // instead and does so on yes. The load's result.
  bool LoadChanged(const std::function<bool()>& aLoad, const std::function<void()>& aReloadAll);
  // "Changes" without a sync token: fetches one from a listing that gives one and keeps, as the calendar's
  // events, those of that listing changed after the newest change of the list shown. False when the service
  // refused (the error went its usual way) or gave no token; the list then stays as it was.
  bool LoadChangedSinceShown(const std::string& aCalendarId);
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
};
