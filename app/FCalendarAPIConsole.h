#pragma once
// The "Calendar API" tab: each sub-tab runs one Calendar API operation with the boxes' texts and fixed values,
// and the reply text replaces the log pane's text.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "duxApp_GuestMail.h"
#include "duxHTTP_Google_Calendar_API.h"

// An input box: the answer, or nothing when cancelled. Shown on the window's thread.
using TduxInputBox = std::function<std::optional<std::string>(const std::string& aTitle, const std::string& aPrompt)>;

// The operation lists of the sub-tabs, in the order shown, with the entry shown first.
struct TduxConsoleList {
  std::vector<std::string> Items;
  int First = 0;
};
const TduxConsoleList& ConsoleACLItems();           // also the "CalendarList" list
const TduxConsoleList& ConsoleCalendarListItems();
const TduxConsoleList& ConsoleCalendarItems();
const TduxConsoleList& ConsoleEventItems();
const TduxConsoleList& ConsoleSettingsItems();

// A channel request as the console makes it: the id is the local time to the millisecond
// ("yyyymmddhhnnsszzz"), the other fields are empty.
void MakeConsoleWatch(TduxGoogleCalendarWatch& aWatch, TDateTime aNow);

class TduxCalendarAPIConsole {
public:
  // aAuthenticate runs before the "ACL" entries only; aLog receives every reply.
  TduxCalendarAPIConsole(TduxHTTP_Google_Cloud_Calendar_API_Client& aApi, std::function<void()> aAuthenticate,
                         TduxInputBox aInputBox, std::function<void(const std::string&)> aLog);

  // aEntry: the index of the sub-tab's list. Each returns the reply after handing it to the log.
  std::string ExecuteACL(int aEntry, const std::string& aCalendarId, const std::string& aRuleId);
  std::string ExecuteCalendarList(int aEntry, const std::string& aCalendarId);
  std::string ExecuteCalendar(int aEntry, const std::string& aCalendarId);
  std::string ExecuteChannel(const std::string& aId, const std::string& aResourceId);
  std::string ExecuteColor();
  std::string ExecuteEvent(int aEntry, const std::string& aCalendarId, const std::string& aEventId);
  std::string ExecuteFreebusy(TDateTime aFrom, TDateTime aTo);
  std::string ExecuteSettings(int aEntry);

  // Asked before a change of an event with guests (delete, move, patch, update): send them e-mails or not.
  // "Cancel" (or no box) sends nothing, and the log keeps its text. Changes of an event without guests, and the
  // inserts the console makes (which have none), mail nobody without asking.
  TduxGuestMailBox AskGuestMail;
  // The signed-in account's e-mail when known (optional): an attendee with it is the user, not a guest.
  std::function<std::string()> UserEmail;

private:
  // The sendUpdates of a change of an event the console sends no copy of: the event is read first, and its
  // guests decide. One that cannot be read mails nobody (the change is refused the same way).
  std::optional<std::string> SendUpdatesOf(const std::string& aCalendarId, const std::string& aEventId);
  std::string Ask(const std::string& aTitle, const std::string& aPrompt);
  std::string Log(std::string aReply);

  TduxHTTP_Google_Cloud_Calendar_API_Client& FApi;
  std::function<void()> FAuthenticate;
  TduxInputBox FInputBox;
  std::function<void(const std::string&)> FLog;
};
