#include "duxHTTP_Google_Calendar_TimeZone.h"

#include <libical/ical.h>

#include <algorithm>
#include <cctype>

namespace {

constexpr int64_t kDayMs = 86400000;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The library makes a file path of the name.
bool PlainZoneName(const std::string& aName) {
  if (aName.empty() || aName.size() > 64 || aName.front() == '/' || aName.find("..") != std::string::npos)
    return false;
  for (char c : aName)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+')) return false;
  return true;
}

}  // namespace

std::optional<TduxGoogleCalendarTimeZone> TduxGoogleCalendarTimeZone::Named(const std::string& aName) {
  if (aName == "UTC" || aName == "Etc/UTC" || aName == "GMT" || aName == "Etc/GMT") return TduxGoogleCalendarTimeZone();
  if (!PlainZoneName(aName)) return std::nullopt;
  // libical keeps each zone it has read for the life of the process, behind its own lock.
  icaltimezone* zone = icaltimezone_get_builtin_timezone(aName.c_str());
  icalerror_clear_errno();
  if (!zone) return std::nullopt;
  return TduxGoogleCalendarTimeZone(zone);
}

int64_t TduxGoogleCalendarTimeZone::OffsetMs(int64_t aUtcMs) const {
  if (!FZone) return 0;
  icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(FloorDiv(aUtcMs, 1000)), 0,
                                                 icaltimezone_get_utc_timezone());
  int daylight = 0;
  return int64_t{icaltimezone_get_utc_offset_of_utc_time(FZone, &t, &daylight)} * 1000;
}

int64_t TduxGoogleCalendarTimeZone::ToUtc(int64_t aWallMs) const {
  if (!FZone) return aWallMs;
  // The offsets a day before and after: a zone changes its offset at most once within two days.
  const int64_t before = OffsetMs(aWallMs - kDayMs), after = OffsetMs(aWallMs + kDayMs);
  const int64_t early = aWallMs - before, late = aWallMs - after;
  if (before == after) return early;
  const bool earlyHolds = OffsetMs(early) == before, lateHolds = OffsetMs(late) == after;
  if (earlyHolds && lateHolds) return std::min(early, late);  // turned back: the first
  if (lateHolds) return late;
  return early;  // turned forward (or neither holds): the offset before the change
}
