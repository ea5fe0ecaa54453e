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

// The occurrences overlapping the local range [aFrom, aTo) among aEvents (series, their exceptions and single
// events of one calendar, cancelled ones included so that cancelled instances are left out), ordered by start.
std::vector<TduxGoogleCalendarOccurrence> ExpandOccurrences(const std::vector<TduxGoogleCalendarStoredEvent>& aEvents,
                                                            TDateTime aFrom, TDateTime aTo);

// The same for one stored calendar.
std::vector<TduxGoogleCalendarOccurrence> ExpandOccurrences(const TduxGoogleCalendarStore& aStore,
                                                            const std::string& aCalendarId, TDateTime aFrom,
                                                            TDateTime aTo);
