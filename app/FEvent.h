#pragma once
// The event dialog: edits one event in place (its summary, span, place, text, status, visibility, attendees and
// reminders). Its logic is free of widgets, so tests drive it directly.

#include <QDialog>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "FCalendarAPIConsole.h"
#include "duxHTTP_Google_Calendar_Event.h"

// What the dialog's controls hold.
struct TFRMEventValues {
  static constexpr int kReminderRows = 5;
  // A reminder's lead time is kept in minutes, up to four weeks (what the service takes at most).
  static constexpr int kMaxReminderMinutes = 40320;

  std::string Id, Summary;
  TDateTime DateStart = 0, TimeStart = 0, DateEnd = 0, TimeEnd = 0;
  bool AllDay = false;
  std::string Location, Description;
  int Status = 0;      // "Confirmed", "Tentative", "Cancelled"
  int Visibility = 0;  // "Default", "Public", "Private", "Confidential"
  std::string LastUpdated;
  std::vector<std::string> Attendees;
  bool RemindersUseDefault = false;
  std::array<int, kReminderRows> ReminderMethod{};   // "None", "Email", "Popup"
  std::array<int, kReminderRows> ReminderMinutes{};
};

// On show: the controls from the event (nothing without one); a new event (empty id) gets its span when it has
// one, else the hour from aNow.
void EventDialogShow(const TduxGoogleCalendarResource_Event* aEvent, TFRMEventValues& aValues, TDateTime aNow);
// OK: the controls into the event (nothing without one).
void EventDialogOK(const TFRMEventValues& aValues, TduxGoogleCalendarResource_Event* aEvent);
// "New" on the attendees tab with the input box's answer: a cancelled box or an empty answer adds nothing.
void EventDialogNewAttendee(TFRMEventValues& aValues, const std::optional<std::string>& aAnswer);

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QSpinBox;
class QTimeEdit;

class TFRMEvent : public QDialog {
public:
  explicit TFRMEvent(QWidget* aParent = nullptr);
  // The event being edited (not owned). Set before showing the dialog.
  TduxGoogleCalendarResource_Event* Event = nullptr;
  // Asked for a new attendee's address; the default asks in an input box.
  TduxInputBox InputBox;

  // Fills the controls from Event (the dialog's "on show").
  void Fill();
  void accept() override;

private:
  void ToControls(const TFRMEventValues& aValues);
  TFRMEventValues FromControls() const;
  void AttendeeNew();
  void AttendeeDelete();

  TFRMEventValues FValues;
  QLineEdit* txtId;
  QLineEdit* txtSummary;
  QDateEdit* dateStart;
  QTimeEdit* timeStart;
  QDateEdit* dateEnd;
  QTimeEdit* timeEnd;
  QCheckBox* chkAllDay;
  QLineEdit* txtLocation;
  QPlainTextEdit* memoDescription;
  QComboBox* cboStatus;
  QComboBox* cboVisibility;
  QLineEdit* txtLastUpdated;
  QListWidget* listAttendees;
  QCheckBox* chkRemindersUseDefault;
  std::array<QComboBox*, TFRMEventValues::kReminderRows> cboReminderMethod{};
  std::array<QSpinBox*, TFRMEventValues::kReminderRows> txtRemindersMinutes{};
};
