/*
 * Tests the date-time helpers, where a TDateTime is a day count from the epoch, with the time of
 * day as its fraction. Make and Text turn a Stamp into a value and back through EncodeDateTime and
 * DecodeDateTime, so expectations compare as exact text instead of as floating values. ZoneTest
 * saves TZ in SetUp and restores or removes it in TearDown, so each zone test only has to call
 * UseZone first. CheckBothWays runs one local/UTC pair through both conversions, both offset
 * queries and the Unix seconds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include "duxBase_Helpers.h"

namespace {

// The fields go to EncodeDateTime and into the printed text in declaration order, so a brace list
// reads as year down to milliseconds.
struct Stamp {
  int y, m, d, h, n, s, ms;
};

TDateTime Make(const Stamp& t) { return EncodeDateTime(t.y, t.m, t.d, t.h, t.n, t.s, t.ms); }

// Milliseconds print as three digits, so a value off by one millisecond shows up as different
// text.
std::string Text(TDateTime v) {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(v, y, m, d, h, n, s, ms);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, m, d, h, n, s, ms);
  return buf;
}

// Runs a test under a given TZ and restores the previous one afterwards.
class ZoneTest : public ::testing::Test {
protected:
  // tzset is needed after changing TZ, or the C library keeps converting with the zone it read
  // before.
  void UseZone(const char* aZone) {
    setenv("TZ", aZone, 1);
    tzset();
  }
  void SetUp() override {
    // The optional tells an unset TZ apart from an empty one, so TearDown can put back exactly
    // what was there.
    if (const char* tz = std::getenv("TZ")) FSaved = tz;
  }
  void TearDown() override {
    if (FSaved)
      setenv("TZ", FSaved->c_str(), 1);
    else
      unsetenv("TZ");
    // Without this tzset, later tests would keep the zone of this one even though the variable was
    // restored.
    tzset();
  }

private:
  std::optional<std::string> FSaved;
};

// Worked numbers: the first day of 1900 is two days after the epoch, 0.25 of a day is 6 hours, and
// 36526.75 is day 36526 plus 18/24.
TEST(DateTime, EncodesDaysSince18991230) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
  EXPECT_EQ(EncodeDate(1970, 1, 1), 25569.0);
  EXPECT_EQ(EncodeDate(2000, 3, 1), 36586.0);
  EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
  EXPECT_EQ(EncodeDateTime(2000, 1, 1, 18, 0, 0, 0), 36526.75);
  // Before the epoch the fraction still reads as the time of day.
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
  // The integer part -1 picks the day before the epoch, and the fraction's size, 0.25, gives 06:00
  // whatever its sign.
  EXPECT_EQ(Text(-1.25), "1899-12-29 06:00:00.000");
  // Truncating -0.25 gives day 0, so this is the epoch's own day at 06:00, not the day before.
  EXPECT_EQ(Text(-0.25), "1899-12-30 06:00:00.000");
}

TEST(DateTime, RoundTripsAcrossTheCalendar) {
  // The stamps cover a non-leap century year, a leap century year, the last millisecond of a day,
  // the second past the signed 32-bit Unix limit and the last supported year.
  const Stamp stamps[] = {
      {1900, 1, 1, 0, 0, 0, 0},      {1900, 2, 28, 23, 59, 59, 999}, {1900, 3, 1, 12, 0, 0, 1},
      {2000, 2, 29, 13, 14, 15, 16}, {2024, 12, 31, 23, 59, 59, 999}, {2038, 1, 19, 3, 14, 8, 0},
      {9999, 12, 31, 23, 59, 59, 999},
  };
  for (const auto& t : stamps) {
    const TDateTime v = Make(t);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.y, t.m, t.d, t.h, t.n, t.s, t.ms);
    EXPECT_EQ(Text(v), expected);
    EXPECT_EQ(DateOf(v), EncodeDate(t.y, t.m, t.d));
    // TimeOf subtracts the whole days from a large value, which costs precision, so it is compared
    // within 1e-9 of a day.
    EXPECT_NEAR(TimeOf(v), EncodeTime(t.h, t.n, t.s, t.ms), 1e-9);
  }
}

TEST(DateTime, AValueAHairBeforeMidnightIsTheNextDay) {
  // 1e-10 of a day is under 9 microseconds, far below a millisecond, so decoding rounds up to
  // midnight instead of showing 23:59:59.999.
  const TDateTime v = EncodeDate(2024, 1, 1) - 1e-10;
  EXPECT_EQ(Text(v), "2024-01-01 00:00:00.000");
}

TEST(DateTime, RejectsImpossibleDatesAndTimes) {
  EXPECT_THROW(EncodeDate(2023, 2, 29), std::invalid_argument);
  EXPECT_THROW(EncodeDate(2024, 13, 1), std::invalid_argument);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime(2024, 1, 1, 0, 60, 0, 0), std::invalid_argument);
  // The 7 is a sentinel: a failed TryEncodeDateTime must leave the output untouched, and 1900 is
  // not a leap year.
  TDateTime v = 7;
  EXPECT_FALSE(TryEncodeDateTime(1900, 2, 29, 0, 0, 0, 0, v));
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(TryEncodeDateTime(2000, 2, 29, 0, 0, 0, 0, v));
  try {
    EncodeDate(2023, 2, 29);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid argument to date encode");
  }
}

// Half a second after the epoch gives "0" but half a second before gives "-1", so seconds are
// floored toward minus infinity, not truncated toward zero.
TEST(DateTime, UnixSecondsCutTheFractionOff) {
  struct Case {
    Stamp utc;
    const char* expected;
  } cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, "0"},
      {{1970, 1, 1, 0, 0, 0, 500}, "0"},
      {{1970, 1, 1, 0, 0, 1, 999}, "1"},
      {{1969, 12, 31, 23, 59, 59, 500}, "-1"},
      {{2024, 1, 1, 0, 0, 0, 0}, "1704067200"},
      {{2038, 1, 19, 3, 14, 8, 0}, "2147483648"},
  };
  // The true flag says the value is UTC; CheckBothWays pairs false with the local stamp.
  for (const auto& c : cases) EXPECT_EQ(DateTimeToUnixText(Make(c.utc), true), c.expected) << c.expected;
  EXPECT_EQ(Text(UnixToDateTime(1704067200, true)), "2024-01-01 00:00:00.000");
  EXPECT_EQ(Text(UnixToDateTime(-1, true)), "1969-12-31 23:59:59.000");
}

// 999 ms still prints as second 03: the log text drops milliseconds instead of rounding.
TEST(DateTime, LogText) { EXPECT_EQ(DateTimeToLogText(Make({2024, 3, 9, 7, 5, 3, 999})), "2024-03-09 07:05:03"); }

TEST_F(ZoneTest, NowAgreesWithNowUTC) {
  UseZone("Europe/Berlin");
  const TDateTime utc = NowUTC();
  const TDateTime local = Now();
  // The two clocks are read at slightly different moments, so they need only agree within 60 s.
  EXPECT_NEAR((local - UTCToLocal(utc)) * 86400.0, 0.0, 60.0);
  EXPECT_GT(utc, EncodeDate(2020, 1, 1));
}

struct ZoneCase {
  Stamp local;
  Stamp utc;
  // Local time minus UTC, in minutes: 60 means one hour ahead of UTC.
  int offsetMinutes;
};

void CheckBothWays(const ZoneCase& c) {
  // Labels any failure with the local stamp, since every case runs through this one function.
  SCOPED_TRACE(Text(Make(c.local)));
  EXPECT_EQ(Text(LocalToUTC(Make(c.local))), Text(Make(c.utc)));
  EXPECT_EQ(Text(UTCToLocal(Make(c.utc))), Text(Make(c.local)));
  EXPECT_EQ(LocalOffsetMinutesAtUTC(Make(c.utc)), c.offsetMinutes);
  EXPECT_EQ(LocalOffsetMinutesAtLocal(Make(c.local)), c.offsetMinutes);
  EXPECT_EQ(DateTimeToUnix(Make(c.local), false), DateTimeToUnix(Make(c.utc), true));
}

TEST_F(ZoneTest, BerlinUsesTheOffsetOfTheConvertedInstant) {
  UseZone("Europe/Berlin");
  const ZoneCase cases[] = {
      {{2024, 1, 15, 12, 0, 0, 0}, {2024, 1, 15, 11, 0, 0, 0}, 60},
      {{2024, 7, 15, 12, 0, 0, 0}, {2024, 7, 15, 10, 0, 0, 0}, 120},
      // Either side of the spring change (01:00 UTC on 2024-03-31).
      {{2024, 3, 31, 1, 59, 59, 0}, {2024, 3, 31, 0, 59, 59, 0}, 60},
      {{2024, 3, 31, 3, 0, 0, 0}, {2024, 3, 31, 1, 0, 0, 0}, 120},
      // A midnight whose UTC date is the day before.
      {{2024, 7, 1, 0, 30, 0, 250}, {2024, 6, 30, 22, 30, 0, 250}, 120},
  };
  for (const auto& c : cases) CheckBothWays(c);
  // In Berlin winter, 01:00 local is 00:00 UTC, which is Unix second 0.
  EXPECT_EQ(DateTimeToUnixText(Make({1970, 1, 1, 1, 0, 0, 0}), false), "0");
}

TEST_F(ZoneTest, BerlinGapAndOverlapFollowTheDocumentedRule) {
  UseZone("Europe/Berlin");
  // 02:30 on 2024-03-31 never shows on a Berlin clock: it is read with the offset before the change.
  EXPECT_EQ(Text(LocalToUTC(Make({2024, 3, 31, 2, 30, 0, 0}))), "2024-03-31 01:30:00.000");
  // 02:30 on 2024-10-27 shows twice: the earlier instant (summer time) is taken.
  EXPECT_EQ(Text(LocalToUTC(Make({2024, 10, 27, 2, 30, 0, 0}))), "2024-10-27 00:30:00.000");
  // Both UTC instants inside the overlap show the same local time, and only the later one has the
  // winter offset of 60.
  EXPECT_EQ(Text(UTCToLocal(Make({2024, 10, 27, 0, 30, 0, 0}))), "2024-10-27 02:30:00.000");
  EXPECT_EQ(Text(UTCToLocal(Make({2024, 10, 27, 1, 30, 0, 0}))), "2024-10-27 02:30:00.000");
  EXPECT_EQ(LocalOffsetMinutesAtUTC(Make({2024, 10, 27, 1, 30, 0, 0})), 60);
}

TEST_F(ZoneTest, LordHoweHalfHourChange) {
  // This zone moves its clock by 30 minutes, so its offsets are 660 and 630 instead of whole
  // hours.
  UseZone("Australia/Lord_Howe");
  const ZoneCase cases[] = {
      {{2024, 1, 1, 12, 0, 0, 0}, {2024, 1, 1, 1, 0, 0, 0}, 660},
      {{2024, 7, 1, 12, 0, 0, 0}, {2024, 7, 1, 1, 30, 0, 0}, 630},
      {{2024, 4, 7, 1, 29, 0, 0}, {2024, 4, 6, 14, 29, 0, 0}, 660},  // before the overlap
      {{2024, 4, 7, 2, 0, 0, 0}, {2024, 4, 6, 15, 30, 0, 0}, 630},   // after it
      {{2024, 10, 6, 2, 30, 0, 0}, {2024, 10, 5, 15, 30, 0, 0}, 660},
  };
  for (const auto& c : cases) CheckBothWays(c);
  // 01:45 on 2024-04-07 shows twice (at +11:00 and at +10:30): the earlier instant.
  EXPECT_EQ(Text(LocalToUTC(Make({2024, 4, 7, 1, 45, 0, 0}))), "2024-04-06 14:45:00.000");
  EXPECT_EQ(Text(UTCToLocal(Make({2024, 4, 6, 15, 15, 0, 0}))), "2024-04-07 01:45:00.000");
  // 02:15 on 2024-10-06 never shows: read with +10:30, it is the instant the clock shows as 02:45.
  EXPECT_EQ(Text(LocalToUTC(Make({2024, 10, 6, 2, 15, 0, 0}))), "2024-10-05 15:45:00.000");
  // The skipped 02:15 lands on the instant the clock shows as 02:45, 30 minutes later.
  EXPECT_EQ(Text(UTCToLocal(Make({2024, 10, 5, 15, 45, 0, 0}))), "2024-10-06 02:45:00.000");
}

}  // namespace
