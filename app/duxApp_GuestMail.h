#pragma once
// Whether a change of an event e-mails its guests. The service mails whom the write's sendUpdates names; a typo
// fixed in an event with guests must not mail all of them unasked, so the user is asked when there is anyone to
// mail, and nobody is mailed when there is not.

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "duxHTTP_Google_Calendar_Event.h"

inline constexpr const char* kSendUpdateEmailsQuestion = "Send update emails to guests?";

enum class TduxGuestMailAnswer : unsigned char { gmaSend, gmaDontSend, gmaCancel };
// The question in a box with the buttons "Send", "Don't send" and "Cancel".
using TduxGuestMailBox = std::function<TduxGuestMailAnswer(const std::string& aQuestion)>;

// The e-mails (lower case) of the event's attendees other than the user: not the one marked self, nor the
// organizer or creator marked self, nor aUserEmail (the signed-in account, when known), nor a resource (a room
// reads no mail).
std::set<std::string> OtherGuests(const TduxGoogleCalendarResource_Event& aEvent, const std::string& aUserEmail);

class QWidget;
// The question as the window asks it: a message box over aParent with "Send", "Don't send" and "Cancel"
// (closing the box is Cancel).
TduxGuestMailAnswer AskGuestMailInBox(QWidget* aParent, const std::string& aTitle, const std::string& aQuestion);

// The sendUpdates of a change that concerns aGuests: "none" without asking when there are none; otherwise the
// box's answer, "all" or "none", or nothing when it was cancelled (or there is no box): then nothing is sent.
std::optional<std::string> SendUpdatesFor(const std::set<std::string>& aGuests, const TduxGuestMailBox& aAsk);
