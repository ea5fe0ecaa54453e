/*
 * Converts between "#RRGGBB" texts and packed colour values, and moves one calendar-list entry's
 * fields to and from a plain values struct and the dialog's widgets. On show, CalendarDialogShow
 * copies the entry into TFRMCalendarValues and matches its background against the colour table,
 * and ToControls puts those values into the widgets. On OK, FromControls reads the widgets back
 * over the stored copy, and CalendarDialogOK writes into the entry only the fields that differ
 * from a fresh CalendarDialogShow of it. FValues holds the last values shown, so fields that no
 * widget edits pass through FromControls unchanged.
 */
#include "FCalendar.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <cstdio>
#include <stdexcept>

#include "duxApp_Text.h"

namespace {

// Returns the value of one hexadecimal character in either case, or -1 for anything else, which
// HexPair turns into an exception.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the two characters at aAt as one byte: for "A0", hi is 10 and lo is 0, giving 160. The
// caller must leave two characters at aAt, which HexToColor ensures by checking the length first.
uint32_t HexPair(const std::string& aText, std::size_t aAt) {
  const int hi = HexDigit(aText[aAt]);
  const int lo = HexDigit(aText[aAt + 1]);
  if (hi < 0 || lo < 0)
    throw std::invalid_argument("'" + aText.substr(aAt, 2) + "' is not a valid hexadecimal value");
  return static_cast<uint32_t>(hi * 16 + lo);
}

// Packs red into the lowest byte, as TColor keeps it: RGB(166, 202, 240) is 0xF0CAA6.
constexpr TColor RGB(uint32_t aRed, uint32_t aGreen, uint32_t aBlue) { return aRed | aGreen << 8 | aBlue << 16; }

}  // namespace

TColor HexToColor(const std::string& aText) {
  std::string text = aText;
  if (!text.empty() && text[0] == '#') text = ReplaceText(text, "#", "");
  // The length is checked after the "#" is gone, so HexPair never reads past the end. An empty
  // text gives 0, which is black. Example: "#0088aa" gives pairs 0x00, 0x88 and 0xAA, so red is 0,
  // green 136 and blue 170.
  if (text.size() != 6) return 0;
  return RGB(HexPair(text, 0), HexPair(text, 2), HexPair(text, 4));
}

std::string ColorToHex(TColor aValue) {
  char text[8];
  // Eight bytes hold the "#", six digits and the terminating zero, and only the three low bytes
  // are printed. For example, 0x00AA8800 gives "#0088AA".
  std::snprintf(text, sizeof text, "#%02X%02X%02X", aValue & 0xFF, (aValue >> 8) & 0xFF, (aValue >> 16) & 0xFF);
  return text;
}

// Builds a fresh list on each call, so a values struct can overwrite its own "Custom" colour
// without touching any other struct. Twenty-one entries: sixteen basic colours, four extended ones
// and "Custom" last. "Custom" starts as black, but a search for black finds index 0 first.
std::vector<TduxColorEntry> CalendarColorEntries() {
  return {
      {"Black", RGB(0, 0, 0)},          {"Maroon", RGB(128, 0, 0)},       {"Green", RGB(0, 128, 0)},
      {"Olive", RGB(128, 128, 0)},      {"Navy", RGB(0, 0, 128)},         {"Purple", RGB(128, 0, 128)},
      {"Teal", RGB(0, 128, 128)},       {"Gray", RGB(128, 128, 128)},     {"Silver", RGB(192, 192, 192)},
      {"Red", RGB(255, 0, 0)},          {"Lime", RGB(0, 255, 0)},         {"Yellow", RGB(255, 255, 0)},
      {"Blue", RGB(0, 0, 255)},         {"Fuchsia", RGB(255, 0, 255)},    {"Aqua", RGB(0, 255, 255)},
      {"White", RGB(255, 255, 255)},    {"Money Green", RGB(192, 220, 192)}, {"Sky Blue", RGB(166, 202, 240)},
      {"Cream", RGB(255, 251, 240)},    {"Medium Gray", RGB(160, 160, 164)}, {"Custom", RGB(0, 0, 0)},
  };
}

// Copies the entry's text fields and flags as they are; the background colour becomes an index
// into aValues.Colors.
void CalendarDialogShow(const TduxGoogleCalendarResource_CalendarList* aCalendar, TFRMCalendarValues& aValues) {
  if (!aCalendar) return;
  aValues.Summary = aCalendar->Summary;
  aValues.SummaryOverride = aCalendar->SummaryOverride;
  aValues.Description = aCalendar->Description;
  aValues.Location = aCalendar->Location;
  aValues.TimeZone = aCalendar->TimeZone;
  // A malformed colour throws std::invalid_argument, which reaches the caller. An empty colour
  // text gives 0 and so selects Black.
  const TColor colour = HexToColor(aCalendar->BackgroundColor);
  int found = -1;
  // The first match wins, so a colour that appears twice picks the lower index.
  for (std::size_t i = 0; i < aValues.Colors.size() && found < 0; ++i)
    if (aValues.Colors[i].Color == colour) found = static_cast<int>(i);
  // A colour that matches no entry is stored in the last entry, "Custom", and selected. For
  // example, "#0088aa" is not in the table, so ColorIndex becomes 20 and that entry's colour
  // becomes 0xAA8800.
  if (found < 0) {
    found = static_cast<int>(aValues.Colors.size()) - 1;
    aValues.Colors.back().Color = colour;
  }
  aValues.ColorIndex = found;
  // The enum value is stored as cboRole's index, so the enum's order and the combo's items must
  // stay in step.
  aValues.Role = static_cast<int>(aCalendar->AccessRole);
  aValues.Primary = aCalendar->Primary;
  aValues.Deleted = aCalendar->Deleted;
  aValues.Selected = aCalendar->Selected;
  aValues.Hidden = aCalendar->Hidden;
}

namespace {

// A multi-line box gives its text back with every line ended by CR LF: a text the user did not touch may come
// back in that form.
bool SameMemoText(const std::string& aShown, const std::string& aNow) {
  // The stored text is put through the same display-and-back conversion that the dialog's text
  // went through; matching either form counts as untouched.
  return aNow == aShown || aNow == MemoLinesText(MemoDisplayText(aShown));
}

}  // namespace

// Flags and the foreground colour are never written. Each field is compared with what the entry
// would show now, not with what the dialog first showed.
void CalendarDialogOK(const TFRMCalendarValues& aValues, TduxGoogleCalendarResource_CalendarList* aCalendar) {
  if (!aCalendar) return;
  // Only what the user changed goes into the entry: the update sends the whole entry, and a field written back
  // in the dialog's form (an upper-case colour, a description with line ends added) would change it.
  TFRMCalendarValues shown;
  // A fresh Show of the current entry serves as the baseline for every comparison below.
  CalendarDialogShow(aCalendar, shown);
  if (aValues.Summary != shown.Summary) aCalendar->Summary = aValues.Summary;
  if (aValues.SummaryOverride != shown.SummaryOverride) aCalendar->SummaryOverride = aValues.SummaryOverride;
  if (!SameMemoText(shown.Description, aValues.Description)) aCalendar->Description = aValues.Description;
  if (aValues.Location != shown.Location) aCalendar->Location = aValues.Location;
  if (aValues.TimeZone != shown.TimeZone) aCalendar->TimeZone = aValues.TimeZone;
  // An index outside the list, such as the -1 a Qt combo gives with nothing selected, writes no
  // colour.
  if (aValues.ColorIndex >= 0 && aValues.ColorIndex < static_cast<int>(aValues.Colors.size())) {
    const TColor chosen = aValues.Colors[static_cast<std::size_t>(aValues.ColorIndex)].Color;
    // Compared as values, not texts, so "#0088aa" left selected is not rewritten as "#0088AA".
    // Only a different colour is stored, and it is stored in upper case.
    if (chosen != HexToColor(aCalendar->BackgroundColor)) aCalendar->BackgroundColor = ColorToHex(chosen);
  }
  // cboRole is disabled, so its index normally comes back as shown and nothing is written here.
  if (aValues.Role != shown.Role) aCalendar->AccessRole = static_cast<TduxGoogleCalendarRole>(aValues.Role);
}

// ---- The dialog ----------------------------------------------------------------------------------------------

TFRMCalendar::TFRMCalendar(QWidget* aParent) : QDialog(aParent) {
  setObjectName("FRMCalendar");
  setWindowTitle("Vantrel Calendar Form");
  resize(540, 399);
  auto* group = new QGroupBox("Calendar", this);
  auto* form = new QFormLayout(group);
  // Each line edit is parented to the group box and given an object name equal to its member's
  // name.
  auto edit = [&](const char* aName) {
    auto* e = new QLineEdit(group);
    e->setObjectName(aName);
    return e;
  };
  txtSummary = edit("txtSummary");
  txtSummaryOverride = edit("txtSummaryOverride");
  memoDescription = new QPlainTextEdit(group);
  memoDescription->setObjectName("memoDescription");
  txtLocation = edit("txtLocation");
  txtTimeZone = edit("txtTimeZone");
  // Nothing in this dialog lets the time zone change; it is shown only.
  txtTimeZone->setReadOnly(true);
  cboColor = new QComboBox(group);
  cboColor->setObjectName("cboColor");
  cboRole = new QComboBox(group);
  cboRole->setObjectName("cboRole");
  cboRole->addItems({"None", "FreeBusyReader", "Reader", "Write", "Owner"});
  // The user's role on the calendar is the owner's to give (an access rule), not a member of the list entry:
  // shown only.
  cboRole->setEnabled(false);
  form->addRow("Summary:", txtSummary);
  form->addRow("Override:", txtSummaryOverride);
  form->addRow("Description:", memoDescription);
  form->addRow("Location:", txtLocation);
  form->addRow("TimeZone:", txtTimeZone);
  form->addRow("Background:", cboColor);
  form->addRow("Access Role:", cboRole);
  auto* flags = new QHBoxLayout();
  auto check = [&](const char* aName, const char* aCaption) {
    auto* c = new QCheckBox(aCaption, group);
    c->setObjectName(aName);
    c->setEnabled(false);  // shown only; the service sets them
    flags->addWidget(c);
    return c;
  };
  chkPrimary = check("chkPrimary", "Primary");
  chkDeleted = check("chkDeleted", "Deleted");
  chkSelected = check("chkSelected", "Selected");
  chkHidden = check("chkHidden", "Hidden");
  form->addRow(flags);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &TFRMCalendar::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &TFRMCalendar::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addWidget(buttons);
  // Fills the widgets from default values, which also builds the colour box; Fill replaces them
  // once Calendar is set.
  ToControls(FValues);
}

// Without Calendar it does nothing, and the defaults from the constructor stay.
void TFRMCalendar::Fill() {
  if (!Calendar) return;
  TFRMCalendarValues values;
  CalendarDialogShow(Calendar, values);
  ToControls(values);
}

// Writes into Calendar before closing. With Calendar null, CalendarDialogOK does nothing and the
// dialog still closes.
void TFRMCalendar::accept() {
  CalendarDialogOK(FromControls(), Calendar);
  QDialog::accept();
}

void TFRMCalendar::ToControls(const TFRMCalendarValues& aValues) {
  // Keeps the values shown, so FromControls can start from them and keep the colour table and the
  // four flags, which it does not read back.
  FValues = aValues;
  // Name, description and location are the calendar's own, which only its owner changes; the user's own name
  // for it (Override) is always theirs.
  const bool owner = aValues.Role == static_cast<int>(TduxGoogleCalendarRole::gcrOwner);
  // Role is cboRole's index, and only "Owner" unlocks the summary, location and description.
  for (QLineEdit* box : {txtSummary, txtLocation}) box->setReadOnly(!owner);
  memoDescription->setReadOnly(!owner);
  txtSummary->setText(ToQ(aValues.Summary));
  txtSummaryOverride->setText(ToQ(aValues.SummaryOverride));
  memoDescription->setPlainText(ToQ(MemoDisplayText(aValues.Description)));
  txtLocation->setText(ToQ(aValues.Location));
  txtTimeZone->setText(ToQ(aValues.TimeZone));
  // The box is rebuilt on every call because the "Custom" entry's colour can differ from one entry
  // to the next.
  cboColor->clear();
  for (const TduxColorEntry& entry : aValues.Colors) {
    QPixmap swatch(16, 16);
    // Unpacks TColor's low byte as red: 0xAA8800 gives red 0, green 136 and blue 170.
    swatch.fill(QColor(entry.Color & 0xFF, (entry.Color >> 8) & 0xFF, (entry.Color >> 16) & 0xFF));
    cboColor->addItem(QIcon(swatch), ToQ(entry.Name));
  }
  // This must follow the rebuild, since clearing the box dropped the selection.
  cboColor->setCurrentIndex(aValues.ColorIndex);
  cboRole->setCurrentIndex(aValues.Role);
  chkPrimary->setChecked(aValues.Primary);
  chkDeleted->setChecked(aValues.Deleted);
  chkSelected->setChecked(aValues.Selected);
  chkHidden->setChecked(aValues.Hidden);
}

// Starts from FValues, so fields that no widget edits come back as they were shown.
TFRMCalendarValues TFRMCalendar::FromControls() const {
  TFRMCalendarValues v = FValues;
  v.Summary = FromQ(txtSummary->text());
  v.SummaryOverride = FromQ(txtSummaryOverride->text());
  // Converted with MemoLinesText, which gives the same form SameMemoText builds from the stored
  // text.
  v.Description = MemoLinesText(FromQ(memoDescription->toPlainText()));
  v.Location = FromQ(txtLocation->text());
  v.TimeZone = FromQ(txtTimeZone->text());
  v.ColorIndex = cboColor->currentIndex();
  v.Role = cboRole->currentIndex();
  return v;
}
