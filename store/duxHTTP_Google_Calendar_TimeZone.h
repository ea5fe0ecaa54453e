#pragma once
// The clock of a named time zone (an IANA name as the service gives one), with its rules from the system's
// tzdata: instants to wall-clock readings and back. Wall-clock readings are milliseconds since 1970 counted
// as if they were UTC. Safe from any thread.

#include <cstdint>
#include <optional>
#include <string>

struct _icaltimezone;

class TduxGoogleCalendarTimeZone {
public:
  // UTC.
  TduxGoogleCalendarTimeZone() = default;
  // The zone of a name, when the system knows it. A name that is not a plain zone name ("..", a leading
  // slash, other characters) is refused before any file is looked for.
  static std::optional<TduxGoogleCalendarTimeZone> Named(const std::string& aName);

  // The offset from UTC in effect at an instant.
  int64_t OffsetMs(int64_t aUtcMs) const;
  int64_t ToWall(int64_t aUtcMs) const { return aUtcMs + OffsetMs(aUtcMs); }
  // As RFC 5545 reads a local time: one that occurs twice (clocks turned back) is the first; one that never
  // occurs (clocks turned forward) is read with the offset before the change.
  int64_t ToUtc(int64_t aWallMs) const;

private:
  explicit TduxGoogleCalendarTimeZone(_icaltimezone* aZone) : FZone(aZone) {}
  _icaltimezone* FZone = nullptr;  // null: UTC
};
