#pragma once
// The occurrences of stored events in a range, as a view draws them: single events as they are, and each
// recurring series as its instances (RRULE, RDATE, EXDATE, with moved and cancelled instances taken from
// the exceptions the service sent), made locally so that moving through weeks asks the service nothing.
#include <cstdint>
#include <string>
#include <vector>
#include "duxHTTP_Google_Calendar_Store.h"

struct TduxGoogleCalendarOccurrence {
  std::string CalendarId;
  // The id the service gives the instance: "<series>_<yyyymmdd>T<hhmmss>Z", all-day "<series>_<yyyymmdd>";
  // a single event's own id.
  std::string Id;
  std::string RecurringEventId;  // the series; empty for a single event
  bool AllDay = false;
  // As TduxGoogleCalendarStoredEvent: a timed occurrence's instants (UTC), an all-day one's dates as
  // wall-clock midnights counted as if they were UTC.
  int64_t StartMs = 0, EndMs = 0;
  // The event the occurrence shows: a moved or changed instance's own JSON, else its series'.
  std::string JSON;
};

// The occurrences overlapping the local range [aFrom, aTo) (0: open on that side) among aEvents (series,
// their exceptions and single events of one calendar, cancelled ones included so that cancelled instances
// are left out), ordered by start (an all-day date at its local midnight), then id.
//
// A series repeats on the clock of its start's time zone, else of aCalendarTimeZone, else of UTC, so that a
// 09:00 meeting stays at 09:00 there across a daylight-saving change. An instance that changed on its own
// (recurringEventId and originalStartTime) takes its original slot's place: shown where it is now, or not at
// all when cancelled. A series makes at most 5000 instances per call, however its rules run on.
std::vector<TduxGoogleCalendarOccurrence> ExpandOccurrences(const std::vector<TduxGoogleCalendarStoredEvent>& aEvents,
                                                            TDateTime aFrom, TDateTime aTo,
                                                            const std::string& aCalendarTimeZone);
// The same with series that name no zone repeating in UTC.
std::vector<TduxGoogleCalendarOccurrence> ExpandOccurrences(const std::vector<TduxGoogleCalendarStoredEvent>& aEvents,
                                                            TDateTime aFrom, TDateTime aTo);

// The same for one stored calendar, read at one moment: its series begun before the range's end, the
// instances that changed on their own in or out of the range, and the calendar's time zone.
std::vector<TduxGoogleCalendarOccurrence> ExpandOccurrences(const TduxGoogleCalendarStore& aStore,
                                                            const std::string& aCalendarId, TDateTime aFrom,
                                                            TDateTime aTo);
