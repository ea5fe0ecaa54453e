/*
 * Reads an event's recurrence lines and expands one rule into occurrences with libical, working on
 * wall-clock milliseconds that are treated as UTC. Parse splits each line into name, parameters
 * and value, checking rules through ReadRule and dates through ReadDates and SandboxParseICalTime.
 * SandboxExpandRule turns a stored rule text back into libical's form and walks its iterator.
 * ToICal and FromICal convert between those milliseconds and libical's broken-down times through
 * the day-count functions at the end, so every conversion stays on one zoneless clock.
 */
#include "duxSandbox_CalendarRecurrence.h"

#include <libical/ical.h>

#include <cctype>

namespace {

// Rounds toward minus infinity, so times before 1970 land on the right day: FloorDiv(-1, 86400000)
// is -1, and ToICal then gives 1969-12-31 23:59:59.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The result carries no zone. With aDate the time of day is dropped, so 09:30 on a day becomes
// just that date.
icaltimetype ToICal(int64_t aMs, bool aDate) {
  int64_t days = FloorDiv(aMs, 86400000);
  int64_t rest = aMs - days * 86400000;
  int64_t y;
  unsigned m, d;
  SandboxCivilFromDays(days, y, m, d);
  icaltimetype t = icaltime_null_time();
  t.year = static_cast<int>(y);
  t.month = static_cast<int>(m);
  t.day = static_cast<int>(d);
  if (aDate) {
    t.is_date = 1;
  } else {
    t.hour = static_cast<int>(rest / 3600000);
    t.minute = static_cast<int>(rest / 60000 % 60);
    t.second = static_cast<int>(rest / 1000 % 60);
  }
  return t;
}

int64_t FromICal(const icaltimetype& t) {
  int64_t ms = SandboxDaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400000;
  // A date value counts as midnight of its day.
  if (!t.is_date) ms += (int64_t{t.hour} * 3600 + t.minute * 60 + t.second) * 1000;
  return ms;
}

std::string Upper(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return aText;
}

bool ReadRule(const std::string& aRule, icalrecurrencetype& aOut) {
  // The error number is cleared first, so an error left by an earlier libical call cannot reject a
  // good rule.
  icalerror_clear_errno();
  aOut = icalrecurrencetype_from_string(aRule.c_str());
  return aOut.freq != ICAL_NO_RECURRENCE && icalerrno == ICAL_NO_ERROR;
}

// The values of an RDATE or EXDATE line: "RDATE;TZID=Europe/Berlin:20260310T090000,20260311T090000".
bool ReadDates(const std::string& aParams, const std::string& aValues, std::vector<TduxSandboxRecurrence::TDate>& aOut) {
  bool date = false;
  std::string zone;
  std::size_t pos = 0;
  while (pos < aParams.size()) {
    std::size_t semi = aParams.find(';', pos);
    std::string param = aParams.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    pos = semi == std::string::npos ? aParams.size() : semi + 1;
    if (param.empty()) continue;
    std::size_t eq = param.find('=');
    // A parameter without '=' rejects the whole line, while parameters other than VALUE and TZID
    // are ignored.
    if (eq == std::string::npos) return false;
    std::string name = Upper(param.substr(0, eq)), value = param.substr(eq + 1);
    if (name == "VALUE") {
      if (Upper(value) == "DATE") date = true;
      else if (Upper(value) != "DATE-TIME") return false;
    } else if (name == "TZID") {
      zone = value;
    }
  }
  pos = 0;
  // The loop also runs when pos equals the size. A trailing comma or an empty value list therefore
  // yields an empty text, which fails to parse and rejects the line.
  while (pos <= aValues.size()) {
    std::size_t comma = aValues.find(',', pos);
    std::string text = aValues.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    TduxSandboxRecurrence::TDate value;
    value.Date = date;
    value.Zone = zone;
    // A trailing Z marks UTC only for date-times. On a date value the Z stays and makes the length
    // check fail.
    if (!date && !text.empty() && text.back() == 'Z') {
      value.Utc = true;
      text.pop_back();
    }
    if (!SandboxParseICalTime(text, date, value.Ms)) return false;
    aOut.push_back(value);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

}  // namespace

bool SandboxParseICalTime(const std::string& aText, bool aDate, int64_t& aMs) {
  // The length decides the form: 8 digits for a date, or 15 characters with a T at index 8 for a
  // date-time. For example, "20260310T090000" gives the days of 2026-03-10 times 86400000, plus
  // 32400000 for 09:00.
  if (aText.size() != (aDate ? 8u : 15u)) return false;
  for (std::size_t i = 0; i < aText.size(); ++i)
    if (i == 8 ? aText[i] != 'T' : !std::isdigit(static_cast<unsigned char>(aText[i]))) return false;
  auto num = [&](std::size_t p, std::size_t n) { return std::stoi(aText.substr(p, n)); };
  int y = num(0, 4), m = num(4, 2), d = num(6, 2);
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  aMs = SandboxDaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400000;
  if (!aDate) {
    int h = num(9, 2), mi = num(11, 2), s = num(13, 2);
    // A second of 60 is let through.
    if (h > 23 || mi > 59 || s > 60) return false;
    aMs += (int64_t{h} * 3600 + mi * 60 + s) * 1000;
  }
  return true;
}

bool TduxSandboxRecurrence::Bounded() const {
  for (const std::string& rule : RRules) {
    icalrecurrencetype r;
    if (!ReadRule(rule, r)) return false;
    // An unreadable rule also counts as unbounded. Only RRULEs are checked, so a series with only
    // RDATEs, or with no lines at all, is bounded.
    if (r.count == 0 && icaltime_is_null_time(r.until)) return false;
  }
  return true;
}

bool TduxSandboxRecurrence::Parse(const nlohmann::json& aLines, TduxSandboxRecurrence& aOut, std::string& aError) {
  // aOut is reset and the message set up front, so every false return below carries the same
  // message.
  aOut = TduxSandboxRecurrence{};
  aError = "Invalid recurrence rule.";
  if (!aLines.is_array()) return false;
  for (const nlohmann::json& line : aLines) {
    if (!line.is_string()) return false;
    const std::string text = line.get<std::string>();
    // The line is split at its first colon and its head at the first semicolon. Names are compared
    // upper-cased, so "rrule:FREQ=DAILY" is taken.
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string head = text.substr(0, colon), value = text.substr(colon + 1);
    std::size_t semi = head.find(';');
    std::string name = Upper(head.substr(0, semi));
    std::string params = semi == std::string::npos ? std::string() : head.substr(semi + 1);
    icalrecurrencetype rule;
    if (name == "RRULE" || name == "EXRULE") {
      if (!ReadRule(value, rule)) return false;
      // Rules repeat daily at the finest: an hourly or finer rule whose BY parts never match keeps libical
      // stepping for minutes to hours before it gives up, under the store's lock.
      if (rule.freq == ICAL_SECONDLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
          rule.freq == ICAL_HOURLY_RECURRENCE)
        return false;
      (name == "RRULE" ? aOut.RRules : aOut.ExRules).push_back(value);
    } else if (name == "RDATE" || name == "EXDATE") {
      // Dates are appended, so several RDATE or EXDATE lines accumulate in one list.
      if (!ReadDates(params, value, name == "RDATE" ? aOut.RDates : aOut.ExDates)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::vector<int64_t> SandboxExpandRule(const std::string& aRule, int64_t aStartLocalMs, bool aDate, int64_t aFromLocalMs,
                                       int64_t aStopLocalMs, std::size_t aLimit,
                                       const std::function<int64_t(int64_t)>& aUtcToLocal, bool& aCapped) {
  std::vector<int64_t> out;
  aCapped = false;
  icalrecurrencetype rule;
  // An unreadable rule yields no occurrences, with aCapped false.
  if (!ReadRule(aRule, rule)) return out;
  // The series runs on its own wall clock, so an UNTIL in UTC is moved onto that clock first.
  if (!icaltime_is_null_time(rule.until) && !rule.until.is_date && icaltime_is_utc(rule.until)) {
    icaltimetype until = rule.until;
    until.zone = nullptr;
    rule.until = ToICal(aUtcToLocal(FromICal(until)), aDate);
  } else if (!icaltime_is_null_time(rule.until) && aDate != static_cast<bool>(rule.until.is_date)) {
    // A date bound on a timed series includes that whole day.
    int64_t until = FromICal(rule.until);
    // For an all-day series, a timed UNTIL loses its time. For a timed series, a date UNTIL
    // becomes 23:59:59 of that day, so UNTIL=20260310 keeps a 09:00 occurrence on March 10.
    rule.until = ToICal(aDate ? until : until + 86399000, aDate);
  }
  // The start is passed in the series' own form, date or date-time, and UNTIL was brought to the
  // same form above.
  icalrecur_iterator* it = icalrecur_iterator_new(rule, ToICal(aStartLocalMs, aDate));
  if (!it) return out;
  std::size_t walked = 0;
  for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
    int64_t ms = FromICal(t);
    // Occurrences come in rising order, so the first one at or past the stop ends the walk.
    if (ms >= aStopLocalMs) break;
    if (ms < aFromLocalMs) {
      // Only occurrences skipped before the window count toward the walk cap.
      if (++walked >= kMaxSandboxRecurrenceWalk) {
        aCapped = true;
        break;
      }
      continue;
    }
    // The limit is checked before adding, so aCapped is set only when one more occurrence lies in
    // the window. With aLimit 2 and three occurrences, two are returned and aCapped is true; with
    // exactly two, it stays false.
    if (out.size() >= aLimit) {
      aCapped = true;
      break;
    }
    out.push_back(ms);
  }
  // Every break leads here, so the iterator is freed on each path once it exists.
  icalrecur_iterator_free(it);
  return out;
}

int64_t SandboxDaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at the end of its year, and 146097 is the
  // number of days in 400 Gregorian years. Traced: 1970-01-01 becomes year 1969, era 4, day of era
  // 135080, and the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void SandboxCivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // This is the inverse of SandboxDaysFromCivil: 0 gives 1970-01-01 and -1 gives 1969-12-31.
  // January and February move forward to the next year at the end.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}
