#include "duxHTTP_Google_Calendar_Occurrences.h"

#include "duxHTTP_Google_Calendar_TimeZone.h"

#include <libical/ical.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::json;

constexpr int64_t kDayMs = 86400000;
constexpr double kUnixEpochDays = 25569.0;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Days since 1970-01-01 of a civil date, and back (after H. Hinnant).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// A wall-clock reading in milliseconds (counted as if it were UTC) as libical's floating time, and back.
icaltimetype ToICal(int64_t aWallMs, bool aDate) {
  const int64_t days = FloorDiv(aWallMs, kDayMs), rest = aWallMs - days * kDayMs;
  int64_t y;
  int m, d;
  CivilFromDays(days, y, m, d);
  icaltimetype t = icaltime_null_time();
  t.year = static_cast<int>(y);
  t.month = m;
  t.day = d;
  t.is_date = aDate ? 1 : 0;
  if (!aDate) {
    t.hour = static_cast<int>(rest / 3600000);
    t.minute = static_cast<int>(rest / 60000 % 60);
    t.second = static_cast<int>(rest / 1000 % 60);
  }
  return t;
}

int64_t FromICal(const icaltimetype& t) {
  int64_t ms = DaysFromCivil(t.year, t.month, t.day) * kDayMs;
  if (!t.is_date) ms += (int64_t{t.hour} * 3600 + t.minute * 60 + t.second) * 1000;
  return ms;
}

using TZoneClock = TduxGoogleCalendarTimeZone;

// ---- Recurrence lines ----

// One RDATE or EXDATE value.
struct TDateValue {
  int64_t Ms = 0;     // an instant when Utc, else a wall-clock reading
  bool Utc = false;   // written with a trailing Z
  bool Date = false;  // VALUE=DATE
  std::string Zone;   // TZID; empty: the series' own
};

struct TRecurrence {
  std::vector<icalrecurrencetype> RRules, ExRules;
  std::vector<TDateValue> RDates, ExDates;
};

std::string Upper(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return aText;
}

bool Digits(const std::string& aText, std::size_t aAt, std::size_t aCount, int& aValue) {
  if (aAt + aCount > aText.size()) return false;
  aValue = 0;
  for (std::size_t i = aAt; i < aAt + aCount; ++i) {
    if (aText[i] < '0' || aText[i] > '9') return false;
    aValue = aValue * 10 + (aText[i] - '0');
  }
  return true;
}

// "20260310" or "20260310T090000[Z]".
bool ReadDateValue(std::string aText, bool aDate, TDateValue& aOut) {
  aOut.Date = aDate;
  if (!aDate && !aText.empty() && (aText.back() == 'Z' || aText.back() == 'z')) {
    aOut.Utc = true;
    aText.pop_back();
  }
  int y, m, d, h = 0, mi = 0, s = 0;
  if (aText.size() != (aDate ? 8u : 15u) || !Digits(aText, 0, 4, y) || !Digits(aText, 4, 2, m) ||
      !Digits(aText, 6, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
    return false;
  if (!aDate && (aText[8] != 'T' || !Digits(aText, 9, 2, h) || !Digits(aText, 11, 2, mi) ||
                 !Digits(aText, 13, 2, s) || h > 23 || mi > 59 || s > 60))
    return false;
  aOut.Ms = DaysFromCivil(y, m, d) * kDayMs + (int64_t{h} * 3600 + mi * 60 + s) * 1000;
  return true;
}

// "RDATE;TZID=Europe/Berlin:20260310T090000,20260311T090000"; a value that cannot be read is left out.
void ReadDates(const std::string& aParams, const std::string& aValues, std::vector<TDateValue>& aOut) {
  bool date = false;
  std::string zone;
  std::size_t pos = 0;
  while (pos < aParams.size()) {
    const std::size_t semi = aParams.find(';', pos);
    const std::string param = aParams.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    pos = semi == std::string::npos ? aParams.size() : semi + 1;
    const std::size_t eq = param.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = Upper(param.substr(0, eq));
    std::string value = param.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (name == "VALUE") {
      if (Upper(value) == "DATE") date = true;
      else if (Upper(value) != "DATE-TIME") return;  // PERIOD: not a form the service writes
    } else if (name == "TZID") {
      zone = value;
    }
  }
  pos = 0;
  for (;;) {
    const std::size_t comma = aValues.find(',', pos);
    TDateValue value;
    value.Zone = zone;
    if (ReadDateValue(aValues.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos), date, value))
      aOut.push_back(value);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
}

bool ReadRule(const std::string& aText, icalrecurrencetype& aOut) {
  icalerror_clear_errno();
  aOut = icalrecurrencetype_from_string(aText.c_str());
  bool ok = aOut.freq != ICAL_NO_RECURRENCE && icalerrno == ICAL_NO_ERROR;
  icalerror_clear_errno();
  // Other calendars than the Gregorian (RSCALE) are not the service's; the name is the caller's to free.
  if (aOut.rscale) {
    icalmemory_free_buffer(aOut.rscale);
    aOut.rscale = nullptr;
    ok = false;
  }
  return ok;
}

// An event's "recurrence" lines. A line that cannot be read is left out, as a calendar program does with
// what it does not understand: the rest of the series still shows.
TRecurrence ReadRecurrence(const json& aLines) {
  TRecurrence out;
  if (!aLines.is_array()) return out;
  for (const json& line : aLines) {
    if (!line.is_string()) continue;
    const std::string& text = line.get_ref<const std::string&>();
    // The value begins at the first colon outside a quoted parameter.
    std::size_t colon = std::string::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '"') quoted = !quoted;
      if (text[i] == ':' && !quoted) {
        colon = i;
        break;
      }
    }
    if (colon == std::string::npos) continue;
    const std::string head = text.substr(0, colon), value = text.substr(colon + 1);
    const std::size_t semi = head.find(';');
    const std::string name = Upper(head.substr(0, semi));
    const std::string params = semi == std::string::npos ? std::string() : head.substr(semi + 1);
    if (name == "RRULE" || name == "EXRULE") {
      icalrecurrencetype rule;
      if (ReadRule(value, rule)) (name == "RRULE" ? out.RRules : out.ExRules).push_back(rule);
    } else if (name == "RDATE" || name == "EXDATE") {
      ReadDates(params, value, name == "RDATE" ? out.RDates : out.ExDates);
    }
  }
  return out;
}

bool HasAny(const short* aList) { return aList[0] != ICAL_RECURRENCE_ARRAY_MAX; }

// A rule repeating more often than daily whose BY parts filter by day, month or position: libical tries
// each second (minute, hour) in turn until one matches, for hours of work when none ever does. The service
// makes no such rules; one from elsewhere is not expanded.
bool TooCostly(const icalrecurrencetype& aRule) {
  if (aRule.freq != ICAL_SECONDLY_RECURRENCE && aRule.freq != ICAL_MINUTELY_RECURRENCE &&
      aRule.freq != ICAL_HOURLY_RECURRENCE)
    return false;
  return HasAny(aRule.by_second) || HasAny(aRule.by_minute) || HasAny(aRule.by_hour) || HasAny(aRule.by_day) ||
         HasAny(aRule.by_month_day) || HasAny(aRule.by_year_day) || HasAny(aRule.by_week_no) ||
         HasAny(aRule.by_month) || HasAny(aRule.by_set_pos);
}

// A daily or weekly rule with no BY part but plain weekdays: the rules a calendar's "repeat" choices make
// most. Their instances are counted out here directly; libical's iterator takes some microseconds a step
// (it works through ICU's calendar), which a year of 200 series would feel.
bool Plain(const icalrecurrencetype& aRule) {
  if (aRule.freq != ICAL_DAILY_RECURRENCE && aRule.freq != ICAL_WEEKLY_RECURRENCE) return false;
  if (aRule.interval < 1 || HasAny(aRule.by_second) || HasAny(aRule.by_minute) || HasAny(aRule.by_hour) ||
      HasAny(aRule.by_month_day) || HasAny(aRule.by_year_day) || HasAny(aRule.by_week_no) ||
      HasAny(aRule.by_month) || HasAny(aRule.by_set_pos))
    return false;
  if (aRule.freq == ICAL_DAILY_RECURRENCE) return !HasAny(aRule.by_day);
  for (int i = 0; i < ICAL_BY_DAY_SIZE && aRule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
    if (icalrecurrencetype_day_position(aRule.by_day[i]) != 0) return false;
  return true;
}

// The weekday of a day since 1970 as libical numbers them (Sunday 1 .. Saturday 7); 1970-01-01 was a Thursday.
int WeekdayOf(int64_t aDay) { return static_cast<int>(((aDay + 4) % 7 + 7) % 7) + 1; }

// Calls aEach with the wall-clock start of each instance of a Plain rule, in order, while it returns true;
// the walk begins near aFromWall unless COUNT has to count from the series' start.
template <typename TEach>
void WalkPlain(const icalrecurrencetype& aRule, int64_t aStartWall, int64_t aFromWall, TEach&& aEach) {
  const int64_t startDay = FloorDiv(aStartWall, kDayMs), timeOfDay = aStartWall - startDay * kDayMs;
  int64_t firstDay = startDay, period = aRule.interval;  // days
  std::vector<int> offsets{0};                           // days after a period's first
  if (aRule.freq == ICAL_WEEKLY_RECURRENCE) {
    const int weekStart = aRule.week_start == ICAL_NO_WEEKDAY ? ICAL_MONDAY_WEEKDAY : aRule.week_start;
    auto offsetOf = [&](int aWeekday) { return (aWeekday - weekStart + 7) % 7; };
    firstDay = startDay - offsetOf(WeekdayOf(startDay));
    period = 7 * int64_t{aRule.interval};
    offsets.clear();
    for (int i = 0; i < ICAL_BY_DAY_SIZE && aRule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      offsets.push_back(offsetOf(icalrecurrencetype_day_day_of_week(aRule.by_day[i])));
    if (offsets.empty()) offsets.push_back(offsetOf(WeekdayOf(startDay)));
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  }
  int64_t index = 0;  // of the period
  if (aRule.count == 0 && aFromWall > aStartWall)
    index = std::max<int64_t>(0, FloorDiv(FloorDiv(aFromWall, kDayMs) - firstDay, period) - 1);
  int made = 0;
  for (;; ++index)
    for (int offset : offsets) {
      const int64_t day = firstDay + index * period + offset;
      if (day < startDay) continue;  // before the series' first instance, in its first week
      if (aRule.count > 0 && made++ >= aRule.count) return;
      if (!aEach(day * kDayMs + timeOfDay)) return;
    }
}

// Instances of one series a call makes at most, and steps of libical's walk through one rule (from the
// series' first instance to the range and through it): a rule without end or a pathological one stops
// there.
constexpr std::size_t kMaxInstances = 5000;
constexpr std::size_t kMaxSteps = 100000;

// One series as the expansion sees it.
struct TSeries {
  const TduxGoogleCalendarStoredEvent* Event = nullptr;
  bool AllDay = false;
  TZoneClock Clock;  // timed: the zone the series repeats in; all-day: the calendar's (for UTC bounds)
  int64_t Start = 0;  // its first instance's start: an instant, all-day a date's midnight counted as UTC
  int64_t Length = 0;
};

// The instances of aRule (RRULE or EXRULE) whose wall-clock start lies in [aFromWall, aToWall), as what
// identifies them: the instant of a timed one, the date of an all-day one.
void WalkRule(icalrecurrencetype aRule, const TSeries& aSeries, int64_t aStartWall, int64_t aFromWall,
              int64_t aToWall, std::set<int64_t>& aOut) {
  if (TooCostly(aRule)) return;
  // UNTIL is compared here, as the instant (or date) it means on the series' clock; libical would compare a
  // UTC bound with floating times.
  std::optional<int64_t> untilWall, untilUtc;
  if (!icaltime_is_null_time(aRule.until)) {
    const icaltimetype until = aRule.until;
    if (until.is_date) {
      // A date includes that whole day.
      untilWall = FromICal(until) + (aSeries.AllDay ? 0 : kDayMs - 1);
    } else if (icaltime_is_utc(until)) {
      icaltimetype plain = until;
      plain.zone = nullptr;
      untilUtc = FromICal(plain);
    } else {
      untilWall = FromICal(until);
    }
    aRule.until = icaltime_null_time();
  }
  std::size_t made = 0, steps = 0;
  // Takes one instance; false once the walk is over.
  auto take = [&](int64_t aWall) {
    if (++steps > kMaxSteps || made >= kMaxInstances || aWall >= aToWall) return false;
    if (untilWall && aWall > *untilWall) return false;
    const int64_t key = aSeries.AllDay ? aWall : aSeries.Clock.ToUtc(aWall);
    if (untilUtc && (aSeries.AllDay ? aSeries.Clock.ToUtc(aWall) : key) > *untilUtc) return false;
    if (aWall < aFromWall) return true;
    aOut.insert(key);
    ++made;
    return true;
  };
  if (Plain(aRule)) {
    WalkPlain(aRule, aStartWall, aFromWall, take);
    return;
  }
  icalrecur_iterator* it = icalrecur_iterator_new(aRule, ToICal(aStartWall, aSeries.AllDay));
  if (!it) {
    icalerror_clear_errno();
    return;
  }
  // A rule without COUNT may begin its walk near the range instead of at the series' first instance.
  if (aRule.count == 0 && aFromWall > aStartWall) icalrecur_iterator_set_start(it, ToICal(aFromWall, aSeries.AllDay));
  for (;;) {
    const icaltimetype t = icalrecur_iterator_next(it);
    if (icaltime_is_null_time(t) || !take(FromICal(t))) break;
  }
  icalrecur_iterator_free(it);
  icalerror_clear_errno();
}

// An RDATE or EXDATE value as what identifies an instance of the series.
int64_t DateKey(const TDateValue& aValue, const TSeries& aSeries) {
  if (aSeries.AllDay) {
    const int64_t wall = aValue.Utc ? aSeries.Clock.ToWall(aValue.Ms) : aValue.Ms;
    return FloorDiv(wall, kDayMs) * kDayMs;
  }
  if (aValue.Utc) return aValue.Ms;
  std::optional<TZoneClock> own;
  if (!aValue.Zone.empty()) own = TZoneClock::Named(aValue.Zone);
  return (own ? *own : aSeries.Clock).ToUtc(aValue.Ms);
}

// "<series>_20260310T080000Z", all-day "<series>_20260310".
std::string InstanceId(const std::string& aSeriesId, bool aAllDay, int64_t aKey) {
  const int64_t days = FloorDiv(aKey, kDayMs), rest = aKey - days * kDayMs;
  int64_t y;
  int m, d;
  CivilFromDays(days, y, m, d);
  char text[40];
  if (aAllDay)
    std::snprintf(text, sizeof text, "%04lld%02d%02d", static_cast<long long>(y), m, d);
  else
    std::snprintf(text, sizeof text, "%04lld%02d%02dT%02d%02d%02dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
                  static_cast<int>(rest / 1000 % 60));
  return aSeriesId + "_" + text;
}

std::string ZoneOf(const json& aEvent) {
  const auto start = aEvent.find("start");
  if (start == aEvent.end() || !start->is_object()) return {};
  const auto zone = start->find("timeZone");
  return zone != start->end() && zone->is_string() ? zone->get<std::string>() : std::string();
}

// The range a view asks for: instants for timed events, the wall-clock reading for all-day dates.
struct TRange {
  int64_t FromInstant = INT64_MIN, ToInstant = INT64_MAX, FromWall = INT64_MIN, ToWall = INT64_MAX;
  bool Overlaps(bool aAllDay, int64_t aStart, int64_t aEnd) const {
    return aAllDay ? aStart < ToWall && aEnd > FromWall : aStart < ToInstant && aEnd > FromInstant;
  }
};

int64_t WallMsOf(TDateTime aLocal) { return static_cast<int64_t>((aLocal - kUnixEpochDays) * 86400000.0 + 0.5); }

// Saturating sums: a range open on one side runs to the ends of int64.
int64_t Plus(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r;
}

void ExpandSeries(const TSeries& aSeries, const TRange& aRange, const std::set<int64_t>& aReplaced,
                  const std::set<std::string>& aReplacedIds, std::vector<TduxGoogleCalendarOccurrence>& aOut) {
  const TduxGoogleCalendarStoredEvent& e = *aSeries.Event;
  const json event = json::parse(e.JSON, nullptr, false);
  if (!event.is_object()) return;
  const TRecurrence rec = ReadRecurrence(event.contains("recurrence") ? event["recurrence"] : json());

  // The slots an instance overlapping the range may start in, and the same on the series' clock with a day
  // to spare for the offsets.
  int64_t from, to, fromWall, toWall;
  if (aSeries.AllDay) {
    from = Plus(aRange.FromWall, -aSeries.Length);
    to = aRange.ToWall;
    fromWall = Plus(from, -kDayMs);
    toWall = Plus(to, kDayMs);
  } else {
    from = Plus(aRange.FromInstant, -aSeries.Length);
    to = aRange.ToInstant;
    fromWall = from == INT64_MIN ? INT64_MIN : Plus(aSeries.Clock.ToWall(from), -kDayMs);
    toWall = to == INT64_MAX ? INT64_MAX : Plus(aSeries.Clock.ToWall(to), kDayMs);
  }
  const int64_t startWall = aSeries.AllDay ? aSeries.Start : aSeries.Clock.ToWall(aSeries.Start);

  // The series' first instance is one whether or not its rules name it (RFC 5545 3.8.5.3).
  std::set<int64_t> slots{aSeries.Start}, dropped;
  for (const auto& rule : rec.RRules) WalkRule(rule, aSeries, startWall, fromWall, toWall, slots);
  for (const auto& rule : rec.ExRules) WalkRule(rule, aSeries, startWall, fromWall, toWall, dropped);
  for (const auto& value : rec.RDates) slots.insert(DateKey(value, aSeries));
  for (const auto& value : rec.ExDates) dropped.insert(DateKey(value, aSeries));

  std::size_t made = 0;
  for (auto it = slots.lower_bound(Plus(from, 1)); it != slots.end() && *it < to && made < kMaxInstances; ++it) {
    const int64_t start = *it;
    if (!aRange.Overlaps(aSeries.AllDay, start, start + aSeries.Length) || dropped.count(start) ||
        aReplaced.count(start))
      continue;
    TduxGoogleCalendarOccurrence o;
    o.Id = InstanceId(e.Id, aSeries.AllDay, start);
    if (aReplacedIds.count(o.Id)) continue;
    o.CalendarId = e.CalendarId;
    o.RecurringEventId = e.Id;
    o.AllDay = aSeries.AllDay;
    o.StartMs = start;
    o.EndMs = start + aSeries.Length;
    o.JSON = e.JSON;
    aOut.push_back(std::move(o));
    ++made;
  }
}

}  // namespace

std::vector<TduxGoogleCalendarOccurrence> ExpandOccurrences(const std::vector<TduxGoogleCalendarStoredEvent>& aEvents,
                                                            TDateTime aFrom, TDateTime aTo,
                                                            const std::string& aCalendarTimeZone) {
  TRange range;
  if (aFrom > 0) {
    range.FromWall = WallMsOf(aFrom);
    range.FromInstant = WallMsOf(LocalToUTC(aFrom));
  }
  if (aTo > 0) {
    range.ToWall = WallMsOf(aTo);
    range.ToInstant = WallMsOf(LocalToUTC(aTo));
  }
  const std::optional<TZoneClock> calendarClock = TZoneClock::Named(aCalendarTimeZone);

  // The changed instances of each series: by their original start and by id.
  std::map<std::string, std::pair<std::set<int64_t>, std::set<std::string>>> replaced;
  for (const auto& e : aEvents)
    if (!e.RecurringEventId.empty()) {
      auto& entry = replaced[e.RecurringEventId];
      if (e.OriginalStartMs != 0) entry.first.insert(e.OriginalStartMs);
      entry.second.insert(e.Id);
    }
  static const std::pair<std::set<int64_t>, std::set<std::string>> kNone;

  std::vector<TduxGoogleCalendarOccurrence> result;
  for (const auto& e : aEvents) {
    if (e.Status == "cancelled") continue;
    if (e.Recurring && e.RecurringEventId.empty()) {
      TSeries series;
      series.Event = &e;
      series.AllDay = e.AllDay;
      series.Start = e.StartMs;
      series.Length = std::max<int64_t>(0, e.EndMs - e.StartMs);
      // A timed series repeats in its start's zone, else in the calendar's, else in UTC.
      std::optional<TZoneClock> clock;
      if (!e.AllDay) {
        const json event = json::parse(e.JSON, nullptr, false);
        if (event.is_object()) clock = TZoneClock::Named(ZoneOf(event));
      }
      if (!clock) clock = calendarClock;
      if (clock) series.Clock = *clock;
      const auto found = replaced.find(e.Id);
      const auto& changed = found != replaced.end() ? found->second : kNone;
      ExpandSeries(series, range, changed.first, changed.second, result);
      continue;
    }
    // A single event, or an instance that changed on its own: where it is now.
    if (!range.Overlaps(e.AllDay, e.StartMs, e.EndMs)) continue;
    TduxGoogleCalendarOccurrence o;
    o.CalendarId = e.CalendarId;
    o.Id = e.Id;
    o.RecurringEventId = e.RecurringEventId;
    o.AllDay = e.AllDay;
    o.StartMs = e.StartMs;
    o.EndMs = e.EndMs;
    o.JSON = e.JSON;
    result.push_back(std::move(o));
  }

  // By start as the user sees it: an all-day date at its local midnight.
  auto key = [](const TduxGoogleCalendarOccurrence& o) {
    return o.AllDay ? WallMsOf(LocalToUTC(kUnixEpochDays + static_cast<double>(o.StartMs) / 86400000.0)) : o.StartMs;
  };
  std::vector<std::pair<int64_t, std::size_t>> order;
  order.reserve(result.size());
  for (std::size_t i = 0; i < result.size(); ++i) order.push_back({key(result[i]), i});
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return std::tie(a.first, result[a.second].Id) < std::tie(b.first, result[b.second].Id);
  });
  std::vector<TduxGoogleCalendarOccurrence> sorted;
  sorted.reserve(result.size());
  for (const auto& [k, i] : order) sorted.push_back(std::move(result[i]));
  return sorted;
}

std::vector<TduxGoogleCalendarOccurrence> ExpandOccurrences(const std::vector<TduxGoogleCalendarStoredEvent>& aEvents,
                                                            TDateTime aFrom, TDateTime aTo) {
  return ExpandOccurrences(aEvents, aFrom, aTo, std::string());
}

std::vector<TduxGoogleCalendarOccurrence> ExpandOccurrences(const TduxGoogleCalendarStore& aStore,
                                                            const std::string& aCalendarId, TDateTime aFrom,
                                                            TDateTime aTo) {
  std::string zone;
  const auto events = aStore.OccurrenceSources(aCalendarId, aFrom, aTo, zone);
  return ExpandOccurrences(events, aFrom, aTo, zone);
}
