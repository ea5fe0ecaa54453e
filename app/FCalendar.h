#pragma once
// The calendar dialog: edits one calendar-list entry in place. Its logic (filling the controls' values from the
// entry and writing them back) is free of widgets, so tests drive it directly.

#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

#include "duxHTTP_Google_Calendar_Resources.h"

// Red in the lowest byte, green in the next, blue in the third (0x00BBGGRR).
using TColor = uint32_t;

// "#RRGGBB" (the leading "#" and every other "#" after it removed) to a colour value; a text that is not six
// characters then gives 0 (black); a pair that is not hexadecimal throws std::invalid_argument.
TColor HexToColor(const std::string& aText);
// "#" and the red, green and blue bytes as upper-case hexadecimal pairs.
std::string ColorToHex(TColor aValue);

struct TduxColorEntry {
  std::string Name;
  TColor Color = 0;
};
// The colour box's entries: the standard colours, the extended ones and a last "Custom" entry that takes a
// colour none of the others has.
std::vector<TduxColorEntry> CalendarColorEntries();

// What the dialog's controls hold.
struct TFRMCalendarValues {
  std::string Summary, SummaryOverride, Description, Location, TimeZone;
  std::vector<TduxColorEntry> Colors = CalendarColorEntries();
  int ColorIndex = 0;
  int Role = 0;  // index of "None", "FreeBusyReader", "Reader", "Write", "Owner"
  bool Primary = false, Deleted = false, Selected = false, Hidden = false;
};

// On show: the controls from the entry (nothing without one).
void CalendarDialogShow(const TduxGoogleCalendarResource_CalendarList* aCalendar, TFRMCalendarValues& aValues);
// OK: the controls into the entry (nothing without one); the foreground colour and the flags stay.
void CalendarDialogOK(const TFRMCalendarValues& aValues, TduxGoogleCalendarResource_CalendarList* aCalendar);

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;

class TFRMCalendar : public QDialog {
public:
  explicit TFRMCalendar(QWidget* aParent = nullptr);
  // The entry being edited (not owned). Set before showing the dialog.
  TduxGoogleCalendarResource_CalendarList* Calendar = nullptr;

  // Fills the controls from Calendar (the dialog's "on show").
  void Fill();
  void accept() override;

private:
  void ToControls(const TFRMCalendarValues& aValues);
  TFRMCalendarValues FromControls() const;

  TFRMCalendarValues FValues;
  QLineEdit* txtSummary;
  QLineEdit* txtSummaryOverride;
  QPlainTextEdit* memoDescription;
  QLineEdit* txtLocation;
  QLineEdit* txtTimeZone;
  QComboBox* cboColor;
  QComboBox* cboRole;
  QCheckBox* chkPrimary;
  QCheckBox* chkDeleted;
  QCheckBox* chkSelected;
  QCheckBox* chkHidden;
};
