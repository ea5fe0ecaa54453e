/*
 * Moves one calendar event between its resource object, a plain values struct and a three-tab
 * dialog of widgets. EventDialogShow reads the event into TFRMEventValues, or gives a new event a
 * start and end, and ToControls shows those values. FromControls reads the widgets back over the
 * last values shown, and EventDialogOK writes them into the event. An event with an id gets only
 * the fields that differ from a fresh read of it, with times compared to the minute and
 * descriptions in both line-end forms; a new event takes all of them. Attendee buttons change only
 * the list widget, which FromControls reads at OK.
 */
#include "FEvent.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "duxApp_Text.h"

namespace {

// 1 January 1900: dates up to it count as "not set".
const TDateTime kNotSetLimit = EncodeDate(1900, 1, 1);

// Zero means no update time and gives an empty text. Minutes are the last field shown; seconds and
// milliseconds are dropped.
std::string UpdatedText(TDateTime aLocal) {
  if (aLocal == 0) return {};
  int y, mo, d, h, mi, s, ms;
  // The value is local; the text says UTC, so it is converted first.
  DecodeDateTime(LocalToUTC(aLocal), y, mo, d, h, mi, s, ms);
  char text[40];
  // Forty bytes leave room for the 20 characters of "yyyy-mm-dd hh:mm UTC" and the terminator.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d UTC", y, mo, d, h, mi);
  return text;
}

// A span whose DateTime lies after the limit is timed, and both date and time come from it.
// Otherwise the span is all-day: only the date part of Date is set, and aTime keeps whatever it
// held.
void ShowSpan(const TduxGoogleCalendarDateTime& aSpan, TDateTime& aDate, TDateTime& aTime) {
  if (!(aSpan.DateTime > kNotSetLimit)) {
    aDate = DateOf(aSpan.Date);
  } else {
    aDate = DateOf(aSpan.DateTime);
    aTime = TimeOf(aSpan.DateTime);
  }
}

}  // namespace

// aNow matters only for a new event that has no span of its own. A null event leaves aValues as it
// was.
void EventDialogShow(const TduxGoogleCalendarResource_Event* aEvent, TFRMEventValues& aValues, TDateTime aNow) {
  if (!aEvent) return;
  aValues.Id = aEvent->ID();
  if (aValues.Id.empty()) {
    // A new event made in an empty slot of the calendar page comes with its span; any other starts now.
    auto& fresh = const_cast<TduxGoogleCalendarResource_Event&>(*aEvent);
    // A span counts as given when both parts exist and the start has either field after 1900.
    if (fresh.HasStart() && fresh.Has_End() &&
        (fresh.GetStart().DateTime > kNotSetLimit || fresh.GetStart().Date > kNotSetLimit)) {
      // All-day when the start carries a Date; each end part is read by its own fields. Summary
      // and the other fields stay at their defaults.
      aValues.AllDay = fresh.GetStart().Date > kNotSetLimit;
      ShowSpan(fresh.GetStart(), aValues.DateStart, aValues.TimeStart);
      ShowSpan(fresh.Get_End(), aValues.DateEnd, aValues.TimeEnd);
      return;
    }
    // Adds 60 minutes out of the 24 * 60 in a day; since the value counts days, this is one hour
    // later. At 23:30, the end falls on the next day's date at 00:30.
    const TDateTime later = aNow + 60.0 / (24 * 60);
    aValues.DateStart = DateOf(aNow);
    aValues.TimeStart = TimeOf(aNow);
    aValues.DateEnd = DateOf(later);
    aValues.TimeEnd = TimeOf(later);
    return;
  }
  // The getters make the parts they return; the dialog only reads, so it works on a copy of what is there.
  auto& event = const_cast<TduxGoogleCalendarResource_Event&>(*aEvent);
  aValues.Summary = event.Summary;
  // All-day is judged by the start only.
  aValues.AllDay = event.HasStart() && event.GetStart().Date > kNotSetLimit;
  if (event.HasStart()) ShowSpan(event.GetStart(), aValues.DateStart, aValues.TimeStart);
  if (event.Has_End()) ShowSpan(event.Get_End(), aValues.DateEnd, aValues.TimeEnd);
  aValues.Location = event.Location;
  aValues.Description = event.Description;
  aValues.Status = static_cast<int>(event.Status);
  aValues.Visibility = static_cast<int>(event.Visibility);
  // The stored update time is local, and UpdatedText shows it in UTC.
  aValues.LastUpdated = UpdatedText(event.Updated);
  aValues.Attendees.clear();
  if (event.HasAttendees()) {
    TduxGoogleCalendarAttendees& attendees = event.GetAttendees();
    // Only the addresses are shown. Names, answers and flags stay in the event, and SetAttendees
    // restores them.
    for (std::size_t i = 0; i < attendees.Count(); ++i) aValues.Attendees.push_back(attendees[i]->Email);
  }
  if (event.HasReminders()) {
    TduxGoogleCalendarReminders& reminders = event.GetReminders();
    aValues.RemindersUseDefault = reminders.UseDefault;
    TduxGoogleCalendarRemindersOverrides& overrides = reminders.GetOverrides();
    // Only the first kReminderRows overrides fit the rows; any further ones are not shown.
    const std::size_t shown = std::min<std::size_t>(overrides.Count(), TFRMEventValues::kReminderRows);
    for (std::size_t i = 0; i < shown; ++i) {
      // Index 0 of the method combo is "None", so each method is stored one higher: the enum's
      // first value becomes 1.
      aValues.ReminderMethod[i] = static_cast<int>(overrides[i]->Method) + 1;
      aValues.ReminderMinutes[i] = overrides[i]->Minutes;
    }
  }
}

namespace {

// Times compare to the minute, the pickers' precision: a time the user did not touch is unchanged even when the
// event's had seconds.
bool SameMinute(TDateTime a, TDateTime b) { return std::llround(a * 86400) / 60 == std::llround(b * 86400) / 60; }

// Returns equal when the all-day flag and both date parts match and, for timed spans, both times
// also match to the minute.
bool SameSpan(const TFRMEventValues& a, const TFRMEventValues& b) {
  if (a.AllDay != b.AllDay || DateOf(a.DateStart) != DateOf(b.DateStart) || DateOf(a.DateEnd) != DateOf(b.DateEnd))
    return false;
  // SameMinute rounds to whole seconds and then drops them: 10:30:45 is 37845 s and 10:30:00 is
  // 37800 s, and both give 630 minutes, so they match.
  return a.AllDay || (SameMinute(a.TimeStart, b.TimeStart) && SameMinute(a.TimeEnd, b.TimeEnd));
}

// The arrays compare element by element, so any difference in a row's method or minutes, or in the
// default flag, causes the reminders to be rewritten.
bool SameReminders(const TFRMEventValues& a, const TFRMEventValues& b) {
  return a.RemindersUseDefault == b.RemindersUseDefault && a.ReminderMethod == b.ReminderMethod &&
         a.ReminderMinutes == b.ReminderMinutes;
}

// Copies every field, including the id and Others, so a kept attendee is sent back exactly as it
// was read.
void CopyAttendee(const TduxGoogleCalendarAttendeeItem& aFrom, TduxGoogleCalendarAttendeeItem& aTo) {
  aTo.SetID(aFrom.ID());
  aTo.Email = aFrom.Email;
  aTo.DisplayName = aFrom.DisplayName;
  aTo.Comment = aFrom.Comment;
  aTo.ResponseStatus = aFrom.ResponseStatus;
  aTo.AdditionalGuests = aFrom.AdditionalGuests;
  aTo.Optional = aFrom.Optional;
  aTo.Organizer = aFrom.Organizer;
  aTo.Resource = aFrom.Resource;
  aTo._self = aFrom._self;
  aTo.Others = aFrom.Others;
}

// The attendees of the list, in its order: an address the event had keeps its attendee as it was (name,
// answer, comment, guests, flags); a new one comes with its address only.
void SetAttendees(TduxGoogleCalendarAttendees& aAttendees, const std::vector<std::string>& aEmails) {
  // The old attendees are copied out first because Clear empties the collection they live in.
  std::vector<TduxGoogleCalendarAttendeeItem> had(aAttendees.Count());
  std::vector<bool> taken(had.size(), false);
  for (std::size_t i = 0; i < had.size(); ++i) {
    CopyAttendee(*aAttendees[i], had[i]);
  }
  aAttendees.Clear();
  for (const std::string& email : aEmails) {
    TduxGoogleCalendarAttendeeItem& item = aAttendees.AddNew();
    std::size_t i = 0;
    while (i < had.size() && (taken[i] || had[i].Email != email)) ++i;
    if (i == had.size()) {
      item.Email = email;
      continue;
    }
    taken[i] = true;
    CopyAttendee(had[i], item);
  }
}

}  // namespace

// With a null event, nothing happens.
void EventDialogOK(const TFRMEventValues& aValues, TduxGoogleCalendarResource_Event* aEvent) {
  if (!aEvent) return;
  // An event read from the service gets only what the user changed: the update replaces the whole event, and a
  // field written back in the dialog's form (a description with line ends added, a time cut to the minute,
  // reminders the event never had) would change it. A new event takes everything.
  const bool isNew = aEvent->ID().empty();
  TFRMEventValues shown;
  // The baseline is the event as it is now. For a new event, shown stays at its defaults and is
  // not consulted.
  if (!isNew) EventDialogShow(aEvent, shown, Now());
  // The id comes from the read-only box, so it is the id that was shown.
  aEvent->SetID(aValues.Id);
  if (isNew || aValues.Summary != shown.Summary) aEvent->Summary = aValues.Summary;
  if (isNew || !SameSpan(aValues, shown)) {
    TduxGoogleCalendarStart& start = aEvent->GetStart();
    TduxGoogleCalendarEnd& end = aEvent->Get_End();
    if (aValues.AllDay) {
      // An all-day span puts the bare date in both Date and DateTime. A timed span sets Date to 0,
      // so ShowSpan later reads it back as timed.
      start.Date = start.DateTime = DateOf(aValues.DateStart);
      end.Date = end.DateTime = DateOf(aValues.DateEnd);
    } else {
      start.Date = 0;
      // Combines the date part of one picker with the time part of the other: day D and 09:15 give
      // D at 09:15.
      start.DateTime = DateOf(aValues.DateStart) + TimeOf(aValues.TimeStart);
      end.Date = 0;
      end.DateTime = DateOf(aValues.DateEnd) + TimeOf(aValues.TimeEnd);
    }
  }
  // A description counts as changed only if it differs both from the stored text and from that
  // text after the dialog's round trip through MemoDisplayText and MemoLinesText.
  if (isNew || (aValues.Description != shown.Description &&
                aValues.Description != MemoLinesText(MemoDisplayText(shown.Description))))
    aEvent->Description = aValues.Description;
  if (isNew || aValues.Location != shown.Location) aEvent->Location = aValues.Location;
  // Status and visibility are combo indexes cast straight to the enums, so each combo's item order
  // must match its enum.
  if (isNew || aValues.Status != shown.Status)
    aEvent->Status = static_cast<TduxGoogleCalendarEventStatus>(aValues.Status);
  if (isNew || aValues.Visibility != shown.Visibility)
    aEvent->Visibility = static_cast<TduxGoogleCalendarEventVisibility>(aValues.Visibility);
  // Attendees are rewritten only when the address list differs in content or in order.
  if (isNew || aValues.Attendees != shown.Attendees) SetAttendees(aEvent->GetAttendees(), aValues.Attendees);
  if (isNew || !SameReminders(aValues, shown)) {
    TduxGoogleCalendarReminders& reminders = aEvent->GetReminders();
    reminders.UseDefault = aValues.RemindersUseDefault;
    TduxGoogleCalendarRemindersOverrides& overrides = reminders.GetOverrides();
    // Rebuilt from the rows alone, so overrides beyond kReminderRows are not kept once the
    // reminders count as changed.
    overrides.Clear();
    for (int row = 0; row < TFRMEventValues::kReminderRows; ++row) {
      const int method = aValues.ReminderMethod[static_cast<std::size_t>(row)];
      // A row left at "None" (index 0) adds no override.
      if (method <= 0) continue;
      auto& item = overrides.AddNew();
      item.Method = static_cast<TduxGoogleCalendarReminderMethod>(method - 1);
      item.Minutes = aValues.ReminderMinutes[static_cast<std::size_t>(row)];
    }
  }
}

// A cancelled box, or a blank or whitespace-only answer, adds nothing. Otherwise the answer is
// added untrimmed.
void EventDialogNewAttendee(TFRMEventValues& aValues, const std::optional<std::string>& aAnswer) {
  if (aAnswer && !Trim(*aAnswer).empty()) aValues.Attendees.push_back(*aAnswer);
}

// ---- The dialog ----------------------------------------------------------------------------------------------

TFRMEvent::TFRMEvent(QWidget* aParent) : QDialog(aParent) {
  setObjectName("FRMEvent");
  setWindowTitle("Vantrel Event Form");
  resize(477, 399);
  auto* pages = new QTabWidget(this);
  pages->setObjectName("PageControl1");

  // "Event"
  auto* eventTab = new QWidget(pages);
  eventTab->setObjectName("tabEvent");
  auto* group = new QGroupBox("Event", eventTab);
  auto* form = new QFormLayout(group);
  txtId = new QLineEdit(group);
  txtId->setObjectName("txtId");
  txtId->setReadOnly(true);
  txtSummary = new QLineEdit(group);
  txtSummary->setObjectName("txtSummary");
  // Creates a date picker and a time picker into the given members. Times show hours and minutes
  // only, which matches the minute-level comparison in SameSpan.
  auto picker = [&](const char* aDate, const char* aTime, QDateEdit*& aDateEdit, QTimeEdit*& aTimeEdit) {
    aDateEdit = new QDateEdit(group);
    aDateEdit->setObjectName(aDate);
    aDateEdit->setCalendarPopup(true);
    aTimeEdit = new QTimeEdit(group);
    aTimeEdit->setObjectName(aTime);
    aTimeEdit->setDisplayFormat("H:mm");
  };
  picker("dateStart", "timeStart", dateStart, timeStart);
  picker("dateEnd", "timeEnd", dateEnd, timeEnd);
  auto* span = new QHBoxLayout();
  span->addWidget(dateStart);
  span->addWidget(timeStart);
  span->addWidget(new QLabel("to", group));
  span->addWidget(dateEnd);
  span->addWidget(timeEnd);
  chkAllDay = new QCheckBox("All Day Event", group);
  chkAllDay->setObjectName("chkAllDay");
  txtLocation = new QLineEdit(group);
  txtLocation->setObjectName("txtLocation");
  memoDescription = new QPlainTextEdit(group);
  memoDescription->setObjectName("memoDescription");
  cboStatus = new QComboBox(group);
  cboStatus->setObjectName("cboStatus");
  cboStatus->addItems({"Confirmed", "Tentative", "Cancelled"});
  cboVisibility = new QComboBox(group);
  cboVisibility->setObjectName("cboVisibility");
  cboVisibility->addItems({"Default", "Public", "Private", "Confidential"});
  txtLastUpdated = new QLineEdit(group);
  txtLastUpdated->setObjectName("txtLastUpdated");
  txtLastUpdated->setReadOnly(true);
  for (QLineEdit* shown : {txtId, txtLastUpdated}) shown->setFrame(false);
  form->addRow("ID:", txtId);
  form->addRow("Summary:", txtSummary);
  form->addRow("Date:", span);
  form->addRow(chkAllDay);
  form->addRow("Location:", txtLocation);
  form->addRow("Description:", memoDescription);
  form->addRow("Status:", cboStatus);
  form->addRow("Visibility:", cboVisibility);
  form->addRow("Last Update:", txtLastUpdated);
  (new QVBoxLayout(eventTab))->addWidget(group);
  pages->addTab(eventTab, "Event");

  // "Attendees"
  auto* attendeesTab = new QWidget(pages);
  attendeesTab->setObjectName("tabAttendees");
  listAttendees = new QListWidget(attendeesTab);
  listAttendees->setObjectName("listAttendees");
  auto* btnAttendeeNew = new QPushButton("New", attendeesTab);
  btnAttendeeNew->setObjectName("btnAttendeeNew");
  auto* btnAttendeeDelete = new QPushButton("Delete", attendeesTab);
  btnAttendeeDelete->setObjectName("btnAttendeeDelete");
  // The buttons change only the list widget; the event sees the change when FromControls reads the
  // widget at OK.
  connect(btnAttendeeNew, &QPushButton::clicked, this, [this] { AttendeeNew(); });
  connect(btnAttendeeDelete, &QPushButton::clicked, this, [this] { AttendeeDelete(); });
  auto* attendeeButtons = new QVBoxLayout();
  attendeeButtons->addWidget(btnAttendeeNew);
  attendeeButtons->addWidget(btnAttendeeDelete);
  attendeeButtons->addStretch();
  auto* attendeesLayout = new QHBoxLayout(attendeesTab);
  attendeesLayout->addWidget(listAttendees);
  attendeesLayout->addLayout(attendeeButtons);
  pages->addTab(attendeesTab, "Attendees");

  // "Reminders"
  auto* remindersTab = new QWidget(pages);
  remindersTab->setObjectName("tabReminders");
  auto* reminders = new QFormLayout(remindersTab);
  chkRemindersUseDefault = new QCheckBox("Use Default", remindersTab);
  chkRemindersUseDefault->setObjectName("chkRemindersUseDefault");
  reminders->addRow(chkRemindersUseDefault);
  for (int row = 0; row < TFRMEventValues::kReminderRows; ++row) {
    const std::size_t i = static_cast<std::size_t>(row);
    const QString n = QString::number(row + 1);
    cboReminderMethod[i] = new QComboBox(remindersTab);
    cboReminderMethod[i]->setObjectName("cboReminderMethod" + n);
    cboReminderMethod[i]->addItems({"None", "Email", "Popup"});
    txtRemindersMinutes[i] = new QSpinBox(remindersTab);
    txtRemindersMinutes[i]->setObjectName("txtRemindersMinutes" + n);
    // Minutes are capped at kMaxReminderMinutes, so a larger value read from an event is shown
    // clamped to the range.
    txtRemindersMinutes[i]->setRange(0, TFRMEventValues::kMaxReminderMinutes);
    txtRemindersMinutes[i]->setSuffix(" min");
    auto* line = new QHBoxLayout();
    line->addWidget(cboReminderMethod[i]);
    line->addWidget(txtRemindersMinutes[i]);
    reminders->addRow("Reminder " + n + ":", line);
  }
  pages->addTab(remindersTab, "Reminders");

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &TFRMEvent::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &TFRMEvent::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pages);
  layout->addWidget(buttons);

  // AttendeeNew asks only through InputBox; if InputBox is empty, the answer counts as cancelled.
  InputBox = [this](const std::string& aTitle, const std::string& aPrompt) {
    return AskInInputBox(this, aTitle, aPrompt);
  };
  // Shows default values until Fill reads the event.
  ToControls(FValues);
}

// Without Event, the dialog keeps its defaults.
void TFRMEvent::Fill() {
  if (!Event) return;
  TFRMEventValues values;
  EventDialogShow(Event, values, Now());
  ToControls(values);
}

// Writes into Event, if it is set, before closing.
void TFRMEvent::accept() {
  EventDialogOK(FromControls(), Event);
  QDialog::accept();
}

void TFRMEvent::AttendeeNew() {
  // Reads the widgets to get the current values; only the list widget is changed afterwards.
  TFRMEventValues values = FromControls();
  const std::size_t before = values.Attendees.size();
  EventDialogNewAttendee(values, InputBox ? InputBox("Attendee", "Set the Email of Attendee") : std::nullopt);
  // The widget grows only when EventDialogNewAttendee accepted the answer.
  if (values.Attendees.size() > before) listAttendees->addItem(ToQ(values.Attendees.back()));
}

void TFRMEvent::AttendeeDelete() {
  const int row = listAttendees->currentRow();
  // takeItem hands ownership of the item over, so it is deleted here; with no row selected,
  // nothing happens.
  if (row >= 0) delete listAttendees->takeItem(row);
}

void TFRMEvent::ToControls(const TFRMEventValues& aValues) {
  // Kept so that FromControls keeps LastUpdated and any other field no widget reads back.
  FValues = aValues;
  txtId->setText(ToQ(aValues.Id));
  txtSummary->setText(ToQ(aValues.Summary));
  // A zero date leaves the picker's own date in place, while the time is always set.
  if (aValues.DateStart != 0) dateStart->setDate(ToQDate(aValues.DateStart));
  timeStart->setTime(ToQTime(aValues.TimeStart));
  if (aValues.DateEnd != 0) dateEnd->setDate(ToQDate(aValues.DateEnd));
  timeEnd->setTime(ToQTime(aValues.TimeEnd));
  chkAllDay->setChecked(aValues.AllDay);
  txtLocation->setText(ToQ(aValues.Location));
  memoDescription->setPlainText(ToQ(MemoDisplayText(aValues.Description)));
  cboStatus->setCurrentIndex(aValues.Status);
  cboVisibility->setCurrentIndex(aValues.Visibility);
  txtLastUpdated->setText(ToQ(aValues.LastUpdated));
  listAttendees->clear();
  for (const std::string& email : aValues.Attendees) listAttendees->addItem(ToQ(email));
  chkRemindersUseDefault->setChecked(aValues.RemindersUseDefault);
  // One row per reminder; the combo index is the stored method, with 0 meaning none.
  for (std::size_t i = 0; i < cboReminderMethod.size(); ++i) {
    cboReminderMethod[i]->setCurrentIndex(aValues.ReminderMethod[i]);
    txtRemindersMinutes[i]->setValue(aValues.ReminderMinutes[i]);
  }
}

TFRMEventValues TFRMEvent::FromControls() const {
  // Starts from FValues, so LastUpdated is not read back from its read-only box.
  TFRMEventValues v = FValues;
  v.Id = FromQ(txtId->text());
  v.Summary = FromQ(txtSummary->text());
  v.DateStart = FromQDate(dateStart->date());
  v.TimeStart = FromQTime(timeStart->time());
  v.DateEnd = FromQDate(dateEnd->date());
  v.TimeEnd = FromQTime(timeEnd->time());
  v.AllDay = chkAllDay->isChecked();
  v.Location = FromQ(txtLocation->text());
  // Converted with MemoLinesText, so EventDialogOK compares it against the stored text in the same
  // form.
  v.Description = MemoLinesText(FromQ(memoDescription->toPlainText()));
  v.Status = cboStatus->currentIndex();
  v.Visibility = cboVisibility->currentIndex();
  v.Attendees.clear();
  for (int row = 0; row < listAttendees->count(); ++row) v.Attendees.push_back(FromQ(listAttendees->item(row)->text()));
  v.RemindersUseDefault = chkRemindersUseDefault->isChecked();
  for (std::size_t i = 0; i < cboReminderMethod.size(); ++i) {
    v.ReminderMethod[i] = cboReminderMethod[i]->currentIndex();
    v.ReminderMinutes[i] = txtRemindersMinutes[i]->value();
  }
  return v;
}
