#pragma once
// Date-time texts of the Calendar service: the UTC form the service is sent, and the forms its replies
// (and older feeds) carry.

#include <string>
#include <string_view>

#include "duxBase_Helpers.h"

// The service's UTC text of a local date-time: "yyyy-mm-ddThh:nn:ss.000Z". The offset taken off is the
// one in effect at that date-time, so a January time is sent right also when converted in summer.
// 0 stands for "now". Milliseconds are never written. A local time in the hour that occurs twice when the
// clocks go back is taken as its first occurrence.
std::string DateTimeToRFC3339(TDateTime aValue);

// The local date of a date-time as "yyyy-mm-dd", without any zone conversion (all-day dates).
std::string DateToRFC3339Date(TDateTime aValue);

// Reads the date-time texts of the service's replies into a local date-time; 0 when the text is empty or
// cannot be read.
// - Texts that start with four digits: year, then optionally "-" month, "-" day, "T" hours ":" minutes,
//   ":" seconds and "." fraction. A "Z" or a numeric offset after them names the instant, which is then
//   given as the local date-time of that instant; without a zone the text is local wall-clock time (and a
//   bare date is local midnight of that day).
// - Other texts are read as mail dates (MailDateToDateTime).
TDateTime RFC3339ToDateTime(std::string_view aText);

// Reads an internet mail date into a local date-time. Accepts the RFC 5322 / RFC 1123 form
// ("Tue, 15 Jan 2024 10:00:00 +0200", day name and seconds optional), the RFC 850 form
// ("Tuesday, 15-Jan-24 10:00:00 GMT") and the asctime form ("Tue Jan 15 10:00:00 2024").
// A numeric offset or a zone name fixes the instant (unknown zone names count as UTC, as RFC 5322 says);
// without any zone the time is local wall-clock time. Returns false when the text is not such a date.
bool MailDateToDateTime(std::string_view aText, TDateTime& aResult);
