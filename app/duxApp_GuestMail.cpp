/*
 * Works out whether a change to an event should e-mail its guests. OtherGuests collects the
 * lower-cased attendee addresses that are not the user's own, a room's or blank. SendUpdatesFor
 * turns that set into the sendUpdates value, and asks through a callback only when the set has
 * someone in it. AskGuestMailInBox is the Qt callback, showing a box with three buttons.
 */
#include "duxApp_GuestMail.h"

#include <QMessageBox>
#include <QPushButton>

#include "duxApp_Text.h"
#include "duxBase_Helpers.h"

std::set<std::string> OtherGuests(const TduxGoogleCalendarResource_Event& aEvent, const std::string& aUserEmail) {
  auto& event = const_cast<TduxGoogleCalendarResource_Event&>(aEvent);
  std::set<std::string> user;
  if (!aUserEmail.empty()) user.insert(LowerCase(aUserEmail));
  if (event.HasOrganizer() && event.GetOrganizer()._self) user.insert(LowerCase(event.GetOrganizer().Email));
  if (event.HasCreator() && event.GetCreator()._self) user.insert(LowerCase(event.GetCreator().Email));
  std::set<std::string> guests;
  if (!event.HasAttendees()) return guests;
  TduxGoogleCalendarAttendees& attendees = event.GetAttendees();
  for (std::size_t i = 0; i < attendees.Count(); ++i) {
    const TduxGoogleCalendarAttendeeItem& a = *attendees.GetItem(i);
    const std::string email = LowerCase(a.Email);
    // Drops the self attendee, resources, blank addresses and any of the user's own addresses.
    if (a._self || a.Resource || email.empty() || user.count(email)) continue;
    guests.insert(email);
  }
  return guests;
}

std::optional<std::string> SendUpdatesFor(const std::set<std::string>& aGuests, const TduxGuestMailBox& aAsk) {
  // With nobody to mail, the answer is "none" and no box is shown.
  if (aGuests.empty()) return std::string("none");
  // With no callback the result is nothing, and the caller sends no update.
  if (!aAsk) return std::nullopt;
  switch (aAsk(kSendUpdateEmailsQuestion)) {
    case TduxGuestMailAnswer::gmaSend: return std::string("all");
    case TduxGuestMailAnswer::gmaDontSend: return std::string("none");
    default: return std::nullopt;
  }
}

TduxGuestMailAnswer AskGuestMailInBox(QWidget* aParent, const std::string& aTitle, const std::string& aQuestion) {
  QMessageBox box(QMessageBox::Question, ToQ(aTitle), ToQ(aQuestion), QMessageBox::NoButton, aParent);
  box.setObjectName("boxGuestMail");
  QPushButton* send = box.addButton("Send", QMessageBox::AcceptRole);
  QPushButton* dontSend = box.addButton("Don't send", QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(QMessageBox::Cancel);
  send->setObjectName("btnSend");
  dontSend->setObjectName("btnDontSend");
  cancel->setObjectName("btnCancel");
  // Cancel is both the default and the escape button, so pressing Enter or Esc never mails anyone.
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  box.exec();
  if (box.clickedButton() == send) return TduxGuestMailAnswer::gmaSend;
  if (box.clickedButton() == dontSend) return TduxGuestMailAnswer::gmaDontSend;
  // Any other outcome, closing the window included, counts as Cancel.
  return TduxGuestMailAnswer::gmaCancel;
}
