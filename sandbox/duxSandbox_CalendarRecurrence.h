#pragma once
// An event's recurrence lines (RRULE, EXRULE, RDATE, EXDATE as RFC 5545 writes them) and the expansion of
// one rule through libical. Times here are wall-clock times in milliseconds since 1970 read as if they were
// UTC ("local" times): the store maps them to instants in the event's time zone, so a 09:00 series stays at
// 09:00 across a daylight-saving change.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct TduxSandboxRecurrence {
  // One RDATE or EXDATE value.
  struct TDate {
    int64_t Ms = 0;     // the instant when Utc, else the wall clock
    bool Utc = false;   // written with a trailing Z
    bool Date = false;  // VALUE=DATE
    std::string Zone;   // its TZID (empty: the event's own zone)
  };
  std::vector<std::string> RRules, ExRules;  // rule texts without their "RRULE:" name
  std::vector<TDate> RDates, ExDates;

  // True when every RRULE ends (COUNT or UNTIL), so the series has a last instance.
  bool Bounded() const;

  // Reads an event's "recurrence" member. False with the service's message when a line is not one it
  // takes (an unknown property, a rule libical cannot read, a malformed date).
  static bool Parse(const nlohmann::json& aLines, TduxSandboxRecurrence& aOut, std::string& aError);
};

// The occurrences of aRule (an RRULE or EXRULE value) for a series starting at aStartLocalMs, as local times in
// rising order, from aFromLocalMs up to aStopLocalMs (exclusive) and at most aLimit of them. The walk from the
// series' start to aFromLocalMs is bounded too (kMaxSandboxRecurrenceWalk occurrences). aCapped tells that a
// limit cut the list. aUtcToLocal maps an instant to the series' wall clock, for an UNTIL given in UTC. aDate:
// an all-day series.
constexpr std::size_t kMaxSandboxRecurrenceWalk = 200000;
std::vector<int64_t> SandboxExpandRule(const std::string& aRule, int64_t aStartLocalMs, bool aDate, int64_t aFromLocalMs,
                                       int64_t aStopLocalMs, std::size_t aLimit,
                                       const std::function<int64_t(int64_t)>& aUtcToLocal, bool& aCapped);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t SandboxDaysFromCivil(int64_t y, unsigned m, unsigned d);
void SandboxCivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// "20260310T090000" / "20260310" (aDate) to local milliseconds; false when it is neither.
bool SandboxParseICalTime(const std::string& aText, bool aDate, int64_t& aMs);
