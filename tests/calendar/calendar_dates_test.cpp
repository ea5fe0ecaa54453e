// The service's date-time texts: what is sent (UTC) and how replies are read into local time.

#include <cmath>

#include "calendar_test_support.h"

namespace {

struct ToTextCase {
  const char* Zone;
  int Y, Mo, D, H, Mi, S, Ms;
  const char* Expected;
};

// The offset taken off is the one at the converted date-time, whatever today's offset is.
const ToTextCase kToTextCases[] = {
    {"Europe/Berlin", 2024, 5, 1, 10, 0, 0, 0, "2024-05-01T08:00:00.000Z"},
    {"Europe/Berlin", 2024, 1, 15, 10, 0, 0, 0, "2024-01-15T09:00:00.000Z"},
    {"Europe/Berlin", 2024, 3, 31, 1, 59, 59, 0, "2024-03-31T00:59:59.000Z"},  // last second of winter time
    {"Europe/Berlin", 2024, 3, 31, 3, 0, 0, 0, "2024-03-31T01:00:00.000Z"},    // first of summer time
    {"America/New_York", 2024, 7, 4, 12, 0, 0, 0, "2024-07-04T16:00:00.000Z"},
    {"America/New_York", 2024, 12, 31, 22, 30, 0, 0, "2025-01-01T03:30:00.000Z"},   // crosses the year
    {"Australia/Lord_Howe", 2024, 1, 15, 10, 0, 0, 0, "2024-01-14T23:00:00.000Z"},  // +11:00 in summer
    {"Australia/Lord_Howe", 2024, 7, 15, 10, 0, 0, 0, "2024-07-14T23:30:00.000Z"},  // +10:30 in winter
    {"Asia/Kolkata", 2024, 6, 1, 0, 0, 0, 0, "2024-05-31T18:30:00.000Z"},
    {"UTC", 2024, 2, 29, 23, 59, 59, 999, "2024-02-29T23:59:59.000Z"},  // milliseconds are never written
};

TEST(CalendarDates, DateTimeToRFC3339UsesTheOffsetAtTheConvertedDate) {
  for (const ToTextCase& c : kToTextCases) {
    ScopedTimeZone zone(c.Zone);
    const TDateTime local = EncodeDateTime(c.Y, c.Mo, c.D, c.H, c.Mi, c.S, c.Ms);
    EXPECT_EQ(DateTimeToRFC3339(local), c.Expected) << c.Zone;
  }
}

TEST(CalendarDates, DateTimeToRFC3339OfZeroIsNowInUTC) {
  ScopedTimeZone zone("America/New_York");
  const long long before = static_cast<long long>(std::time(nullptr));
  const std::string text = DateTimeToRFC3339(0);
  const long long after = static_cast<long long>(std::time(nullptr));
  ASSERT_EQ(text.size(), 24u) << text;
  EXPECT_EQ(text.substr(19), ".000Z");
  const auto instant = InstantOfRFC3339(text);
  ASSERT_TRUE(instant.has_value()) << text;
  EXPECT_GE(*instant, before);
  EXPECT_LE(*instant, after);
}

TEST(CalendarDates, AllDayDatesAreWrittenWithoutConversion) {
  ScopedTimeZone zone("Pacific/Kiritimati");  // +14:00: any conversion would change the date
  EXPECT_EQ(DateToRFC3339Date(EncodeDate(2024, 3, 9)), "2024-03-09");
  EXPECT_EQ(DateToRFC3339Date(EncodeDateTime(2024, 3, 9, 23, 59, 0, 0)), "2024-03-09");
}

struct ReadCase {
  const char* Text;
  bool Readable;
  int Y, Mo, D, H, Mi, S, Ms;  // the expected local date-time in America/New_York
};

const ReadCase kReadCases[] = {
    // An offset or "Z" names an instant, given back as local time.
    {"2024-01-15T10:00:00+02:00", true, 2024, 1, 15, 3, 0, 0, 0},
    {"2024-07-15T10:00:00Z", true, 2024, 7, 15, 6, 0, 0, 0},
    {"2024-07-15T10:00:00.000Z", true, 2024, 7, 15, 6, 0, 0, 0},
    {"2024-01-15T10:00:00.5-05:00", true, 2024, 1, 15, 10, 0, 0, 500},
    {"2024-01-15T10:00:00.123456Z", true, 2024, 1, 15, 5, 0, 0, 123},
    {"2024-01-15T10:00:00+0530", true, 2024, 1, 14, 23, 30, 0, 0},
    {"2024-01-01T01:00:00+02:00", true, 2023, 12, 31, 18, 0, 0, 0},
    // Both sides of the March change in New York.
    {"2024-03-10T06:59:59Z", true, 2024, 3, 10, 1, 59, 59, 0},
    {"2024-03-10T07:00:00Z", true, 2024, 3, 10, 3, 0, 0, 0},
    // No zone: local wall-clock time; a bare date: local midnight.
    {"2024-01-15T10:00:00", true, 2024, 1, 15, 10, 0, 0, 0},
    {"2024-01-15T10:00", true, 2024, 1, 15, 10, 0, 0, 0},
    {"2024-01-15", true, 2024, 1, 15, 0, 0, 0, 0},
    {"2024", true, 2024, 1, 1, 0, 0, 0, 0},
    // Mail dates.
    {"Mon, 15 Jan 2024 10:00:00 +0200", true, 2024, 1, 15, 3, 0, 0, 0},
    {"15 Jan 2024 10:00:00 GMT", true, 2024, 1, 15, 5, 0, 0, 0},
    {"Monday, 15-Jan-24 10:00:00 GMT", true, 2024, 1, 15, 5, 0, 0, 0},
    {"Mon Jan 15 10:00:00 2024", true, 2024, 1, 15, 10, 0, 0, 0},
    {"Mon, 15 Jan 2024 10:00 EST", true, 2024, 1, 15, 10, 0, 0, 0},
    {"mon, 15 jan 2024 10:00:00 pdt", true, 2024, 1, 15, 12, 0, 0, 0},
    {"Mon, 15 Jan 2024 10:00:00 XYZ (unknown zone)", true, 2024, 1, 15, 5, 0, 0, 0},
    // Unreadable texts give 0.
    {"", false, 0, 0, 0, 0, 0, 0, 0},
    {"soon", false, 0, 0, 0, 0, 0, 0, 0},
    {"2024-13-01T00:00:00Z", false, 0, 0, 0, 0, 0, 0, 0},
    {"2024-02-30", false, 0, 0, 0, 0, 0, 0, 0},
    {"2024-01-15T25:00:00Z", false, 0, 0, 0, 0, 0, 0, 0},
    {"Mon, 32 Jan 2024 10:00:00 GMT", false, 0, 0, 0, 0, 0, 0, 0},
    {"15 Foo 2024 10:00:00 GMT", false, 0, 0, 0, 0, 0, 0, 0},
    {"15 Jan 2024", false, 0, 0, 0, 0, 0, 0, 0},
};

TEST(CalendarDates, ReadingGivesTheLocalTimeOfTheInstant) {
  ScopedTimeZone zone("America/New_York");
  for (const ReadCase& c : kReadCases) {
    const TDateTime value = RFC3339ToDateTime(c.Text);
    if (!c.Readable) {
      EXPECT_EQ(value, 0) << c.Text;
      continue;
    }
    const TDateTime expected = EncodeDateTime(c.Y, c.Mo, c.D, c.H, c.Mi, c.S, c.Ms);
    EXPECT_NEAR(value, expected, 0.1 / 86400000.0) << c.Text;
  }
}

// A UTC text read and written again names the same instant in every zone, also next to a change of
// summer time (the texts avoid the hour that a change back to winter time makes occur twice).
TEST(CalendarDates, UTCTextsSurviveAReadAndAWrite) {
  const char* const zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata"};
  const char* const texts[] = {"2024-03-31T00:59:59.000Z", "2024-03-31T01:00:00.000Z", "2024-03-10T06:59:00.000Z",
                               "2024-03-10T07:00:00.000Z", "2024-04-06T14:29:00.000Z", "2024-04-06T15:30:00.000Z",
                               "2024-10-05T15:29:00.000Z", "2024-10-05T15:30:00.000Z", "2024-07-01T12:00:00.000Z",
                               "1999-12-31T23:59:59.000Z", "2038-01-19T03:14:08.000Z"};
  for (const char* z : zones) {
    ScopedTimeZone zone(z);
    for (const char* t : texts) EXPECT_EQ(DateTimeToRFC3339(RFC3339ToDateTime(t)), t) << z;
  }
}

}  // namespace
