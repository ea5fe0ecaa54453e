/*
 * Copies stored events into occurrences for a view. Every event whose status is not "cancelled"
 * becomes one occurrence with the same calendar, ids, all-day flag, times and JSON, and the list
 * is ordered by StartMs. The store overload reads one calendar's rows that overlap the range and
 * hands them to the first overload.
 */
#include "duxHTTP_Google_Calendar_Occurrences.h"

#include <algorithm>

// For now a series shows only its first instance; its instances are made by the recurrence expansion.
std::vector<TduxGoogleCalendarOccurrence> ExpandOccurrences(const std::vector<TduxGoogleCalendarStoredEvent>& aEvents,
                                                            TDateTime aFrom, TDateTime aTo) {
  (void)aFrom;
  (void)aTo;
  std::vector<TduxGoogleCalendarOccurrence> result;
  for (const auto& e : aEvents) {
    if (e.Status == "cancelled") continue;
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
  // Stable, so occurrences with equal starts keep the order they came in.
  std::stable_sort(result.begin(), result.end(),
                   [](const auto& a, const auto& b) { return a.StartMs < b.StartMs; });
  return result;
}

std::vector<TduxGoogleCalendarOccurrence> ExpandOccurrences(const TduxGoogleCalendarStore& aStore,
                                                            const std::string& aCalendarId, TDateTime aFrom,
                                                            TDateTime aTo) {
  // false leaves cancelled rows out in the query, before the status test here.
  return ExpandOccurrences(
      aStore.Events(aCalendarId, aFrom, aTo, TduxGoogleCalendarEventListOrdered::gceoStartTime, false), aFrom, aTo);
}
