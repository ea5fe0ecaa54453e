/*
 * Tests the calendar and event dialogs in two ways. The first goes through their widgets: set the
 * resource, call Fill, then accept. The second uses the value functions: a Show function copies a
 * resource into a values struct, and the matching OK function writes it back. The cases cover how
 * a colour picks its entry, how reminder rows are kept or dropped, all-day and timed dates, a new
 * event's default times, attendee input, and that OK without a change leaves an event's JSON
 * exactly as read.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QSpinBox>
#include <QTimeEdit>

#include "FCalendar.h"
#include "FEvent.h"

// ---- Calendar dialog -----------------------------------------------------------------------------------------

// Untouched, the colour stays as the service wrote it; another one chosen is written in upper case.
TEST(AppCalendarDialog, AColourNotInTheBoxGoesOnTheLastEntryAndStaysAsItWasUntilChanged) {
  TduxGoogleCalendarResource_CalendarList calendar;
  calendar.BackgroundColor = "#0a1b2c";
  calendar.ForegroundColor = "#ffffff";
  calendar.AccessRole = TduxGoogleCalendarRole::gcrReader;
  calendar.Primary = true;
  TFRMCalendarValues values;
  CalendarDialogShow(&calendar, values);
  // A colour not among the named entries is placed on the last entry, "Custom".
  EXPECT_EQ(values.ColorIndex, static_cast<int>(values.Colors.size()) - 1);
  EXPECT_EQ(values.Colors.back().Name, "Custom");
  // A reader access role shows as role index 2.
  EXPECT_EQ(values.Role, 2);
  EXPECT_TRUE(values.Primary);
  // OK without a change keeps the colour text in the service's lower case.
  CalendarDialogOK(values, &calendar);
  EXPECT_EQ(calendar.BackgroundColor, "#0a1b2c");
  EXPECT_EQ(calendar.ForegroundColor, "#ffffff");  // not the dialog's
  EXPECT_EQ(calendar.AccessRole, TduxGoogleCalendarRole::gcrReader);
  // Changing the custom colour by one step makes it a real change, written back in upper case.
  values.Colors.back().Color = HexToColor("#0a1b2d");
  CalendarDialogOK(values, &calendar);
  EXPECT_EQ(calendar.BackgroundColor, "#0A1B2D");
}

TEST(AppCalendarDialog, AKnownColourSelectsItsEntryThroughTheWidgets) {
  TduxGoogleCalendarResource_CalendarList calendar;
  calendar.Summary = "Work";
  // The description's CRLF line ends and trailing line end must survive the round trip unchanged.
  calendar.Description = "line 1\r\nline 2\r\n";
  calendar.BackgroundColor = "#FF0000";
  TFRMCalendar dialog;
  dialog.Calendar = &calendar;
  dialog.Fill();
  auto* colour = dialog.findChild<QComboBox*>("cboColor");
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(colour->currentText(), "Red");
  dialog.accept();
  EXPECT_EQ(calendar.BackgroundColor, "#FF0000");
  EXPECT_EQ(calendar.Summary, "Work");
  EXPECT_EQ(calendar.Description, "line 1\r\nline 2\r\n");
}

// ---- Event dialog --------------------------------------------------------------------------------------------

namespace {

// Gives a timed event on one day, 9:30 to 10:45, with id "ev1".
void MakeTimed(TduxGoogleCalendarResource_Event& event) {
  event.SetID("ev1");
  event.Summary = "Meeting";
  event.GetStart().DateTime = EncodeDateTime(2024, 5, 1, 9, 30, 0, 0);
  event.Get_End().DateTime = EncodeDateTime(2024, 5, 1, 10, 45, 0, 0);
}

void AddReminder(TduxGoogleCalendarResource_Event& aEvent, TduxGoogleCalendarReminderMethod aMethod, int aMinutes) {
  // AddNew appends an override and returns it for filling in.
  auto& item = aEvent.GetReminders().GetOverrides().AddNew();
  item.Method = aMethod;
  item.Minutes = aMinutes;
}

}  // namespace

TEST(AppEventDialog, ReminderMinutesAreShownAndKeptExactlyUpToFourWeeks) {
  // 1,440 minutes and more do not fit a time-of-day picker; the minutes field keeps them.
  for (int minutes : {0, 30, 90, 1439, 1440, 2880, 10080, 40320}) {
    TduxGoogleCalendarResource_Event event;
    MakeTimed(event);
    AddReminder(event, TduxGoogleCalendarReminderMethod::gcrmPopup, minutes);
    TFRMEvent dialog;
    dialog.Event = &event;
    dialog.Fill();
    auto* field = dialog.findChild<QSpinBox*>("txtRemindersMinutes1");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->value(), minutes);
    EXPECT_EQ(dialog.findChild<QComboBox*>("cboReminderMethod1")->currentText(), "Popup");
    dialog.accept();
    auto& overrides = event.GetReminders().GetOverrides();
    // Exactly one override after accept: the row was written back, not added a second time.
    ASSERT_EQ(overrides.Count(), 1u) << minutes;
    EXPECT_EQ(overrides[0]->Minutes, minutes);
    EXPECT_EQ(overrides[0]->Method, TduxGoogleCalendarReminderMethod::gcrmPopup);
  }
}

TEST(AppEventDialog, SevenRemindersOpenAsFiveAndOKKeepsTheRowsThatAreNotNone) {
  TduxGoogleCalendarResource_Event event;
  MakeTimed(event);
  // Odd rows are email and even rows popup, with minutes 10, 20 … 70.
  for (int i = 1; i <= 7; ++i)
    AddReminder(event, i % 2 ? TduxGoogleCalendarReminderMethod::gcrmEmail : TduxGoogleCalendarReminderMethod::gcrmPopup,
                i * 10);
  TFRMEventValues values;
  EventDialogShow(&event, values, Now());
  // Only the first five reminders get rows; email shows as 1 and popup as 2, while rows 6 and 7
  // are dropped.
  EXPECT_EQ(values.ReminderMethod, (std::array<int, 5>{1, 2, 1, 2, 1}));
  EXPECT_EQ(values.ReminderMinutes, (std::array<int, 5>{10, 20, 30, 40, 50}));
  values.ReminderMethod[1] = 0;  // row 2 set to "None"
  EventDialogOK(values, &event);
  auto& overrides = event.GetReminders().GetOverrides();
  // The row set to None is removed, leaving minutes 10, 30, 40 and 50 in order.
  ASSERT_EQ(overrides.Count(), 4u);
  const int kept[] = {10, 30, 40, 50};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(overrides[i]->Minutes, kept[i]);
}

// An all-day event holds Date values, and DateTime stays 0.
TEST(AppEventDialog, AnAllDayEventRoundTripsAndUntickingWritesDateAndTime) {
  TduxGoogleCalendarResource_Event event;
  event.SetID("ev2");
  event.GetStart().Date = EncodeDate(2024, 5, 1);
  event.Get_End().Date = EncodeDate(2024, 5, 2);
  TFRMEvent dialog;
  dialog.Event = &event;
  dialog.Fill();
  TFRMEventValues values;
  EventDialogShow(&event, values, Now());
  EXPECT_TRUE(values.AllDay);
  EXPECT_EQ(values.DateStart, EncodeDate(2024, 5, 1));
  EXPECT_EQ(values.DateEnd, EncodeDate(2024, 5, 2));
  dialog.accept();  // through the widgets, nothing changed: the times stay as they were
  EXPECT_EQ(event.GetStart().Date, EncodeDate(2024, 5, 1));
  EXPECT_EQ(event.GetStart().DateTime, 0);
  EXPECT_EQ(event.Get_End().Date, EncodeDate(2024, 5, 2));
  EXPECT_EQ(event.Get_End().DateTime, 0);

  TFRMEventValues longer = values;
  longer.DateEnd = EncodeDate(2024, 5, 3);  // one more day: both ends are written, date and date-time
  // Once the dates change, both ends are written as date-only values into Date and DateTime alike.
  EventDialogOK(longer, &event);
  EXPECT_EQ(event.GetStart().Date, EncodeDate(2024, 5, 1));
  EXPECT_EQ(event.GetStart().DateTime, EncodeDate(2024, 5, 1));
  EXPECT_EQ(event.Get_End().Date, EncodeDate(2024, 5, 3));
  EXPECT_EQ(event.Get_End().DateTime, EncodeDate(2024, 5, 3));

  // values still ends on 2 May, so unticking gives a timed event from 1 May 08:15 to 2 May 09:00
  // and clears both Date fields.
  values.AllDay = false;
  values.TimeStart = EncodeTime(8, 15, 0, 0);
  values.TimeEnd = EncodeTime(9, 0, 0, 0);
  EventDialogOK(values, &event);
  EXPECT_EQ(event.GetStart().Date, 0);
  EXPECT_EQ(event.Get_End().Date, 0);
  EXPECT_DOUBLE_EQ(event.GetStart().DateTime, EncodeDateTime(2024, 5, 1, 8, 15, 0, 0));
  EXPECT_DOUBLE_EQ(event.Get_End().DateTime, EncodeDateTime(2024, 5, 2, 9, 0, 0, 0));
}

TEST(AppEventDialog, ATimedEventRoundTripsThroughTheWidgets) {
  TduxGoogleCalendarResource_Event event;
  MakeTimed(event);
  event.Location = "Room 1";
  event.Status = TduxGoogleCalendarEventStatus::gcesTentative;
  event.Visibility = TduxGoogleCalendarEventVisibility::gcevPrivate;
  event.GetAttendees().AddNew().Email = "bob@example.test";
  TFRMEvent dialog;
  dialog.Event = &event;
  dialog.Fill();
  EXPECT_EQ(dialog.findChild<QTimeEdit*>("timeStart")->time(), QTime(9, 30));
  dialog.accept();
  EXPECT_DOUBLE_EQ(event.GetStart().DateTime, EncodeDateTime(2024, 5, 1, 9, 30, 0, 0));
  EXPECT_DOUBLE_EQ(event.Get_End().DateTime, EncodeDateTime(2024, 5, 1, 10, 45, 0, 0));
  EXPECT_EQ(event.Location, "Room 1");
  EXPECT_EQ(event.Status, TduxGoogleCalendarEventStatus::gcesTentative);
  EXPECT_EQ(event.Visibility, TduxGoogleCalendarEventVisibility::gcevPrivate);
  ASSERT_EQ(event.GetAttendees().Count(), 1u);
  EXPECT_EQ(event.GetAttendees()[0]->Email, "bob@example.test");
}

TEST(AppEventDialog, ANewEventOpensWithAnHourFromNow) {
  TduxGoogleCalendarResource_Event event;
  const TDateTime now = EncodeDateTime(2024, 5, 1, 23, 30, 0, 0);
  TFRMEventValues values;
  // A new event starts at the given now and ends one hour later.
  EventDialogShow(&event, values, now);
  EXPECT_EQ(values.DateStart, EncodeDate(2024, 5, 1));
  EXPECT_NEAR(values.TimeStart, EncodeTime(23, 30, 0, 0), 1e-9);
  // The hour crosses midnight: the end is on the next day.
  EXPECT_EQ(values.DateEnd, EncodeDate(2024, 5, 2));
  // The end is compared with a looser tolerance than the start, since it is not the given time
  // itself.
  EXPECT_NEAR(values.TimeEnd, EncodeTime(0, 30, 0, 0), 1e-6);
}

TEST(AppEventDialog, AnAttendeeInputCancelledOrEmptyAddsNoLine) {
  struct TCase {
    std::optional<std::string> Answer;
    std::size_t Lines;
  };
  // A cancelled input, an empty answer and a whitespace-only answer add nothing; only non-blank
  // text adds a line.
  const TCase cases[] = {{std::nullopt, 0}, {std::string(), 0}, {std::string("  "), 0}, {std::string("a@b.test"), 1}};
  for (const TCase& c : cases) {
    TFRMEventValues values;
    EventDialogNewAttendee(values, c.Answer);
    EXPECT_EQ(values.Attendees.size(), c.Lines);
  }
}

// OK without a change leaves an event read from the service exactly as it was read: the update that follows
// replaces the whole event. Then each change touches its own field only; attendees that stay keep what the
// service said of them.
TEST(AppEventDialog, OKChangesOnlyWhatTheUserChanged) {
  // The reply has seconds in the start time, no line end after the description, time zones and
  // detailed attendees, all of which OK must keep.
  const char* const reply = R"({"kind":"calendar#event","etag":"\"7\"","id":"ev9","summary":"Review",
    "description":"No line end","start":{"dateTime":"2024-05-01T09:30:15+02:00","timeZone":"Europe/Berlin"},
    "end":{"dateTime":"2024-05-01T10:00:00+02:00","timeZone":"Europe/Berlin"},"endTimeUnspecified":false,
    "attendees":[{"email":"bob@example.com","displayName":"Bob","organizer":false,"self":false,"resource":false,
                  "optional":true,"responseStatus":"accepted","comment":"ok","additionalGuests":1},
                 {"email":"carol@example.com","organizer":false,"self":false,"resource":false,"optional":false,
                  "responseStatus":"declined"}],
    "attendeesOmitted":false,"guestsCanSeeOtherGuests":false,"guestsCanInviteOthers":false,"eventType":"default"})";
  TduxGoogleCalendarResource_Event event;
  event.ReadJSON(reply);
  // The JSON as read is the baseline for the unchanged round trip.
  const std::string unchanged = event.WriteJSON();
  {
    TFRMEvent dialog;
    dialog.Event = &event;
    dialog.Fill();
    dialog.accept();
  }
  EXPECT_EQ(event.WriteJSON(), unchanged) << "no reminders made up, no line end added, no second lost";

  TFRMEventValues values;
  EventDialogShow(&event, values, Now());
  values.Attendees = {"carol@example.com", "dan@example.com"};  // Bob removed, Dan added
  EventDialogOK(values, &event);
  TduxGoogleCalendarAttendees& attendees = event.GetAttendees();
  ASSERT_EQ(attendees.Count(), 2u);
  EXPECT_EQ(attendees[0]->Email, "carol@example.com");
  // Carol stayed, so she keeps the response status the service gave her; Dan is new and has none.
  EXPECT_EQ(attendees[0]->ResponseStatus, "declined");
  EXPECT_EQ(attendees[1]->Email, "dan@example.com");
  EXPECT_EQ(attendees[1]->ResponseStatus, "");
  EXPECT_EQ(event.Summary, "Review");
  // OK adds no reminders to an event that had none.
  EXPECT_FALSE(event.HasReminders());
  EXPECT_FALSE(static_cast<bool>(event.GuestsCanSeeOtherGuests));
  // The false flag is still marked as set, so it is written out as false instead of being dropped.
  EXPECT_TRUE(event.GuestsCanSeeOtherGuests.IsSet());
}
