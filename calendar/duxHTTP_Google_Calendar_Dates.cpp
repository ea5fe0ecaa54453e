/*
 * Converts between TDateTime values and the date texts the Calendar service exchanges. Outgoing
 * values are written as UTC RFC 3339 text, or as a plain local date. Incoming texts are read as
 * RFC 3339-style dates and, when they do not start with a four-digit year, as mail dates. Both
 * readers step through the text with TTextCursor, whose readers put the position back when they
 * fail, and both end in ComposeLocal, which turns the fields and an optional offset into local
 * time.
 */
#include "duxHTTP_Google_Calendar_Dates.h"

#include <cstdio>
#include <cstring>

namespace {

// These tests cover ASCII only and do not depend on the locale, so "é" is neither a letter nor
// lower-cased.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over the text; every reader leaves the position unchanged when it fails.
class TTextCursor {
public:
  explicit TTextCursor(std::string_view aText) : FText(aText) {}

  bool AtEnd() const { return FPos >= FText.size(); }
  // At the end this gives '\0', so callers can compare with a character such as Take(':') without
  // checking the bounds first.
  char Current() const { return AtEnd() ? '\0' : FText[FPos]; }
  void Step() { ++FPos; }

  void SkipBlanks() {
    while (!AtEnd() && IsBlank(FText[FPos])) ++FPos;
  }

  bool Take(char c) {
    if (Current() != c) return false;
    ++FPos;
    return true;
  }

  // Between aMin and aMax digits; stops at the first non-digit or after aMax digits.
  bool Number(int aMin, int aMax, int& aValue, int* aDigits = nullptr) {
    // Example: Number(1, 2) on "123" reads 12 and leaves "3" unread. aDigits lets a caller tell
    // "24" from "2024". On failure neither the position nor aValue changes.
    std::size_t p = FPos;
    int v = 0;
    int n = 0;
    while (p < FText.size() && IsDigit(FText[p]) && n < aMax) {
      v = v * 10 + (FText[p] - '0');
      ++p;
      ++n;
    }
    if (n < aMin) return false;
    FPos = p;
    aValue = v;
    if (aDigits) *aDigits = n;
    return true;
  }

  // A run of ASCII letters, lower-cased.
  std::string Word() {
    // This is empty when the cursor is not on a letter, and the position then stays where it was.
    std::string w;
    while (!AtEnd() && IsAlpha(FText[FPos])) w += Lower(FText[FPos++]);
    return w;
  }

  std::size_t Position() const { return FPos; }
  void SetPosition(std::size_t aPos) { FPos = aPos; }

private:
  std::string_view FText;
  std::size_t FPos = 0;
};

const char* const kMonthNames[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kMonthFullNames[12] = {"january", "february", "march",     "april",   "may",      "june",
                                         "july",    "august",   "september", "october", "november", "december"};
const char* const kDayNames[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
const char* const kDayFullNames[7] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

// 1..12, or 0 when the word is not a month name (short or full form).
int MonthOfWord(const std::string& aWord) {
  for (int i = 0; i < 12; ++i)
    if (aWord == kMonthNames[i] || aWord == kMonthFullNames[i]) return i + 1;
  return 0;
}

bool IsDayName(const std::string& aWord) {
  for (int i = 0; i < 7; ++i)
    if (aWord == kDayNames[i] || aWord == kDayFullNames[i]) return true;
  return false;
}

// Offset from UTC in minutes of a zone name of RFC 5322 (and "UTC", "Z").
int OffsetOfZoneName(const std::string& aName) {
  struct TZoneName {
    const char* Name;
    int Minutes;
  };
  // Word lower-cases its text, so "GMT", "Gmt" and "gmt" all match. Zones west of UTC are
  // negative, for example EST gives -300.
  static const TZoneName kZones[] = {{"ut", 0},        {"utc", 0},       {"gmt", 0},       {"z", 0},
                                     {"est", -5 * 60}, {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60},
                                     {"mst", -7 * 60}, {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60}};
  for (const auto& z : kZones)
    if (aName == z.Name) return z.Minutes;
  // Unknown names (military letters included) carry no reliable meaning: RFC 5322 has them read as UTC.
  return 0;
}

// hh:mm with optional :ss.
bool ReadClock(TTextCursor& c, int& aHour, int& aMinute, int& aSecond) {
  // The hour takes one or two digits and the minutes exactly two. The seconds are optional:
  // "10:00:" is read as 10:00 with the trailing colon left unread, and "9:05" gives 9, 5, 0.
  const std::size_t start = c.Position();
  aSecond = 0;
  if (c.Number(1, 2, aHour) && c.Take(':') && c.Number(2, 2, aMinute)) {
    const std::size_t beforeSeconds = c.Position();
    if (!(c.Take(':') && c.Number(2, 2, aSecond))) c.SetPosition(beforeSeconds);
    return true;
  }
  c.SetPosition(start);
  return false;
}

// "+hhmm", "-hh:mm", "+hh" (numeric), or a zone name. aHasZone stays false when nothing follows.
bool ReadZone(TTextCursor& c, bool aAllowNames, bool& aHasZone, int& aOffsetMinutes) {
  // It returns false only for a malformed numeric offset. When no zone follows, or a name follows,
  // the read succeeds, and aHasZone tells the two apart.
  aHasZone = false;
  aOffsetMinutes = 0;
  const char sign = c.Current();
  if (sign == '+' || sign == '-') {
    const std::size_t start = c.Position();
    c.Step();
    int hours = 0;
    int minutes = 0;
    int digits = 0;
    if (!c.Number(2, 4, hours, &digits)) {
      c.SetPosition(start);
      return false;
    }
    // "+0530" reads as 530, which splits into 5 h 30 min. Two digits take the form "+05" or
    // "+05:30", and three digits such as "+053" are refused.
    if (digits == 4) {
      minutes = hours % 100;
      hours /= 100;
    } else if (digits == 2) {
      if (c.Take(':') && !c.Number(2, 2, minutes)) {
        c.SetPosition(start);
        return false;
      }
    } else {
      c.SetPosition(start);
      return false;
    }
    if (hours > 23 || minutes > 59) {
      c.SetPosition(start);
      return false;
    }
    // Example: "-0130" gives -(1 * 60 + 30) = -90 minutes.
    aOffsetMinutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
    aHasZone = true;
    return true;
  }
  if (sign == 'Z' || sign == 'z') {
    c.Step();
    aHasZone = true;
    return true;
  }
  // Names are read only for mail dates. An unknown word still counts as a zone, at offset 0.
  if (aAllowNames && IsAlpha(sign)) {
    aOffsetMinutes = OffsetOfZoneName(c.Word());
    aHasZone = true;
  }
  return true;
}

// The fields as written; with a zone they name an instant, which is returned as local time.
bool ComposeLocal(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond, int aMilliSecond, bool aHasZone,
                  int aOffsetMinutes, TDateTime& aResult) {
  TDateTime value = 0;
  if (!TryEncodeDateTime(aYear, aMonth, aDay, aHour, aMinute, aSecond, aMilliSecond, value)) return false;
  // Subtracting the offset gives UTC: "10:00 +0200" becomes 08:00 UTC, which is then shifted to
  // local time.
  if (aHasZone) value = UTCToLocal(value - aOffsetMinutes / 1440.0);
  aResult = value;
  return true;
}

// Examples: "24" becomes 2024, "75" becomes 1975 and "124" becomes 2024. Four-digit years pass
// through unchanged.
int ExpandYear(int aYear, int aDigits) {
  // Two- and three-digit years of old mail headers (RFC 5322, obsolete syntax).
  if (aDigits == 2) return aYear < 50 ? 2000 + aYear : 1900 + aYear;
  if (aDigits == 3) return 1900 + aYear;
  return aYear;
}

}  // namespace

std::string DateTimeToRFC3339(TDateTime aValue) {
  // 0 stands for the current moment and is taken straight as UTC.
  const TDateTime utc = aValue == 0 ? NowUTC() : LocalToUTC(aValue);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  DecodeDateTime(utc, y, mo, d, h, mi, s, ms);
  char buf[40];
  // The milliseconds are decoded but the text always ends ".000Z".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", y, mo, d, h, mi, s);
  return buf;
}

std::string DateToRFC3339Date(TDateTime aValue) {
  int y = 0, mo = 0, d = 0;
  // The date is taken as it is, with no zone conversion, so an all-day date never moves to another
  // day.
  DecodeDate(aValue, y, mo, d);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
  return buf;
}

TDateTime RFC3339ToDateTime(std::string_view aText) {
  if (aText.empty()) return 0;
  // Anything that does not begin with four digits is handed to the mail-date reader, and a failure
  // there gives 0.
  if (aText.size() < 4 || !IsDigit(aText[0]) || !IsDigit(aText[1]) || !IsDigit(aText[2]) || !IsDigit(aText[3])) {
    TDateTime result = 0;
    return MailDateToDateTime(aText, result) ? result : 0;
  }
  TTextCursor c(aText);
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, msec = 0;
  // The four digits were checked above, so this read cannot fail.
  c.Number(4, 4, year);
  bool hasTime = false;
  // A date may stop early: "2024-05" gives 1 May, because the chain stops at the missing "-" while
  // day keeps its default of 1.
  if (c.Take('-') && c.Number(1, 2, month) && c.Take('-') && c.Number(1, 2, day)) {
    const std::size_t beforeTime = c.Position();
    // The date and the time may be separated by "T", "t" or a space.
    if ((c.Take('T') || c.Take('t') || c.Take(' ')) && c.Number(1, 2, hour) && c.Take(':') && c.Number(1, 2, minute)) {
      hasTime = true;
      const std::size_t beforeSeconds = c.Position();
      if (c.Take(':') && c.Number(1, 2, second)) {
        if (c.Take('.')) {
          // The fraction of a second, to the millisecond; further digits are cut off.
          int digits = 0;
          int fraction = 0;
          if (c.Number(1, 3, fraction, &digits)) {
            // The fraction is padded to milliseconds: ".5" becomes 500 and ".05" becomes 50.
            for (; digits < 3; ++digits) fraction *= 10;
            msec = fraction;
            int rest = 0;
            // Digits after the third, in runs of up to nine, are consumed and dropped, so
            // ".123456Z" still reaches its "Z".
            while (c.Number(1, 9, rest)) {
            }
          }
        }
      } else {
        c.SetPosition(beforeSeconds);
      }
    } else {
      c.SetPosition(beforeTime);
      // The hour may already hold a value when the minutes failed to read, so it is reset together
      // with the minutes.
      hour = minute = 0;
    }
  }
  bool hasZone = false;
  int offset = 0;
  // A zone is read only after a time, so a bare date is always local midnight. A malformed offset
  // only means that no zone is applied.
  if (hasTime && !ReadZone(c, false, hasZone, offset)) hasZone = false;
  TDateTime result = 0;
  return ComposeLocal(year, month, day, hour, minute, second, msec, hasZone, offset, result) ? result : 0;
}

bool MailDateToDateTime(std::string_view aText, TDateTime& aResult) {
  TTextCursor c(aText);
  c.SkipBlanks();
  // Optional day name, with or without its comma.
  std::size_t start = c.Position();
  // When the first word is not a day name the cursor goes back, so the asctime form can read that
  // word as the month.
  std::string word = c.Word();
  if (!word.empty()) {
    if (IsDayName(word)) {
      c.SkipBlanks();
      c.Take(',');
      c.SkipBlanks();
    } else {
      c.SetPosition(start);
    }
  }

  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, yearDigits = 0;
  if (IsDigit(c.Current())) {
    // "15 Jan 2024 10:00:00 +0200" or "15-Jan-24 10:00:00 GMT".
    if (!c.Number(1, 2, day)) return false;
    // A "-" right after the day selects the dashed form, "15-Jan-24", which needs a second "-"
    // after the month.
    const bool dashed = c.Take('-');
    if (!dashed) c.SkipBlanks();
    month = MonthOfWord(c.Word());
    if (month == 0) return false;
    if (dashed) {
      if (!c.Take('-')) return false;
    } else {
      c.SkipBlanks();
    }
    // Two to four digits are accepted here, and ExpandYear widens the short forms.
    if (!c.Number(2, 4, year, &yearDigits)) return false;
    c.SkipBlanks();
    if (!ReadClock(c, hour, minute, second)) return false;
  } else {
    // asctime: "Jan 15 10:00:00 2024".
    month = MonthOfWord(c.Word());
    if (month == 0) return false;
    c.SkipBlanks();
    if (!c.Number(1, 2, day)) return false;
    c.SkipBlanks();
    if (!ReadClock(c, hour, minute, second)) return false;
    c.SkipBlanks();
    // The asctime form always needs a four-digit year.
    if (!c.Number(4, 4, year, &yearDigits)) return false;
  }
  c.SkipBlanks();
  bool hasZone = false;
  int offset = 0;
  // Zone names are allowed here. A text with no zone leaves the time as local wall-clock time.
  if (!ReadZone(c, true, hasZone, offset)) return false;
  return ComposeLocal(ExpandYear(year, yearDigits), month, day, hour, minute, second, 0, hasZone, offset, aResult);
}
