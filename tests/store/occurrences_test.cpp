// The instances of recurring events made from the store, against the sandbox's own singleEvents listing of
// the same range: rules by week and by month, EXDATE, RDATE and EXRULE, instances moved into and out of the
// range, edited and cancelled ones, all-day series, and daylight-saving changes in two zones. The sandbox
// expands with code of its own, so the two agreeing is a check of both.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "duxHTTP_Google_Calendar_Occurrences.h"
#include "duxHTTP_Google_Calendar_Store.h"
#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_Server.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr double kUnixEpochDays = 25569.0;

// Switches the process's local zone for one test and restores it afterwards.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const std::string& aZone) {
    if (const char* old = std::getenv("TZ")) {
      FHad = true;
      FOld = old;
    }
    setenv("TZ", aZone.c_str(), 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (FHad)
      setenv("TZ", FOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  std::string FOld;
  bool FHad = false;
};

int64_t InstantOf(TDateTime aLocal) {
  return static_cast<int64_t>((LocalToUTC(aLocal) - kUnixEpochDays) * 86400000.0 + 0.5);
}

std::string Rfc3339(int64_t aMs) {
  const TDateTime t = kUnixEpochDays + static_cast<double>(aMs) / 86400000.0;
  int y, m, d, h, n, s, ms;
  DecodeDateTime(t, y, m, d, h, n, s, ms);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, m, d, h, n, s);
  return text;
}

// One occurrence as both sides give it: its id, its start and end (instants; all-day dates as midnights
// counted as UTC) and the summary it shows.
std::string Line(const std::string& aId, bool aAllDay, int64_t aStart, int64_t aEnd, const std::string& aJSON) {
  const json event = json::parse(aJSON);
  std::ostringstream out;
  out << aId << (aAllDay ? " date " : " ") << Rfc3339(aStart) << " .. " << Rfc3339(aEnd) << " "
      << event.value("summary", std::string());
  return out.str();
}

std::vector<std::string> Lines(const std::vector<TduxGoogleCalendarOccurrence>& aOccurrences) {
  std::vector<std::string> lines;
  for (const auto& o : aOccurrences) lines.push_back(Line(o.Id, o.AllDay, o.StartMs, o.EndMs, o.JSON));
  return lines;
}

class OccurrencesTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    FServer = new TduxSandboxServer();
    FServer->Start();
    FKeyDir = fs::temp_directory_path() / ("vantrel-occurrences-keys-" + std::to_string(::getpid()));
    fs::create_directories(FKeyDir);
    std::ofstream(FKeyDir / "delegated.json")
        << FServer->OAuth2().ServiceAccounts().CreateServiceAccount(FServer->BaseURL(), {}, true);
  }
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
    std::error_code ec;
    fs::remove_all(FKeyDir, ec);
  }

  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                                      : '-';
    FDir = fs::temp_directory_path() / ("vantrel-occurrences-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    FUser = name + "@vantrel-sandbox.test";
    FClient.UseSandbox(FServer->BaseURL(), FServer->CAFile());
    FClient.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaJWT;
    FClient.LoadSettingsFromFile((FKeyDir / "delegated.json").string());
    FClient.GoogleCloudOptions().JWT().Subject = FUser;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(FDir, ec);
  }

  static TduxSandboxCalendarStore& Sandbox() { return FServer->Calendar(); }

  std::unique_ptr<TduxGoogleCalendarStore> OpenStore(TduxGoogleCalendarStoreOptions aOptions = {}) {
    aOptions.Directory = FDir.string();
    return std::make_unique<TduxGoogleCalendarStore>(
        TduxGoogleCalendarStore::AccountKey(FClient.GoogleCloudOptions()), aOptions);
  }
  void SyncAll(TduxGoogleCalendarStore& aStore) {
    aStore.SyncCalendarList(FClient);
    for (const auto& c : aStore.Calendars()) aStore.SyncEvents(FClient, c.Id);
  }

  std::string NewCalendar(const std::string& aSummary, const std::string& aTimeZone) {
    const auto r = Sandbox().CalendarInsert(FUser, json{{"summary", aSummary}, {"timeZone", aTimeZone}});
    EXPECT_TRUE(r.Ok()) << r.Message;
    return r.Ok() ? json::parse(r.Body)["id"].get<std::string>() : std::string();
  }
  std::string AddEvent(const std::string& aCalendarId, const json& aBody) {
    const auto r = Sandbox().EventInsert(FUser, aCalendarId, aBody);
    EXPECT_TRUE(r.Ok()) << r.Message;
    return r.Ok() ? json::parse(r.Body)["id"].get<std::string>() : std::string();
  }

  // The sandbox's singleEvents listing of the local range, in start order.
  std::vector<std::string> ServiceListing(const std::string& aCalendarId, TDateTime aFrom, TDateTime aTo) {
    const auto r = Sandbox().EventList(FUser, aCalendarId,
                                       {{"singleEvents", "true"},
                                        {"orderBy", "startTime"},
                                        {"maxResults", "2500"},
                                        {"timeMin", Rfc3339(InstantOf(aFrom))},
                                        {"timeMax", Rfc3339(InstantOf(aTo))}});
    EXPECT_TRUE(r.Ok()) << r.Message;
    std::vector<std::string> lines;
    if (!r.Ok()) return lines;
    const json reply = json::parse(r.Body);
    EXPECT_FALSE(reply.contains("nextPageToken"));
    for (const json& item : reply["items"]) {
      const auto e = TduxGoogleCalendarStore::StoredEvent(aCalendarId, item.dump());
      lines.push_back(Line(e.Id, e.AllDay, e.StartMs, e.EndMs, e.JSON));
    }
    return lines;
  }

  static TduxSandboxServer* FServer;
  static fs::path FKeyDir;
  std::string FUser;
  fs::path FDir;
  TduxHTTPGoogleCloud_Calendar_Client FClient;
};

TduxSandboxServer* OccurrencesTest::FServer = nullptr;
fs::path OccurrencesTest::FKeyDir;

json Timed(const std::string& aStart, const std::string& aEnd, const std::string& aZone) {
  return {{"start", {{"dateTime", aStart}, {"timeZone", aZone}}}, {"end", {{"dateTime", aEnd}, {"timeZone", aZone}}}};
}

json Dated(const std::string& aStart, const std::string& aEnd) {
  return {{"start", {{"date", aStart}}}, {"end", {{"date", aEnd}}}};
}

json With(json aBody, const json& aMore) {
  aBody.update(aMore);
  return aBody;
}

// A change of one instance: moved or edited (a patch), or cancelled.
struct InstanceChange {
  std::string Instance;  // the part of its id after the series' and "_"
  json Patch;            // null: cancelled
};

struct SeriesRow {
  const char* Name;
  const char* LocalZone;     // the zone of the user's machine
  const char* CalendarZone;  // the calendar's
  json Series;
  std::vector<InstanceChange> Changes;
  int From[3], To[3];  // the local range a view asks for (dates)
  std::size_t AtLeast;  // occurrences the range must hold, so that a row cannot pass by holding none
  // Instances (ids after the series' and "_") the range must hold whatever the service says: the hours a
  // daylight-saving change skips or repeats, as RFC 5545 reads them.
  std::vector<std::string> Holds = {};
};

TEST_F(OccurrencesTest, SeriesExpandAsTheServiceListsTheirInstances) {
  const std::string berlin = "Europe/Berlin", newYork = "America/New_York";
  const std::vector<SeriesRow> rows = {
      {"weekly with EXDATE across the spring change", "Europe/Berlin", "Europe/Berlin",
       With(Timed("2026-03-03T09:00:00", "2026-03-03T10:00:00", berlin),
            {{"summary", "Standup"},
             {"recurrence", {"RRULE:FREQ=WEEKLY;BYDAY=TU,TH", "EXDATE;TZID=Europe/Berlin:20260317T090000"}}}),
       {},
       {2026, 3, 1},
       {2026, 4, 15},
       11},
      {"monthly by day, second Tuesday, across both changes", "America/New_York", "America/New_York",
       With(Timed("2026-01-13T18:30:00", "2026-01-13T20:00:00", newYork),
            {{"summary", "Board"}, {"recurrence", {"RRULE:FREQ=MONTHLY;BYDAY=2TU"}}}),
       {},
       {2026, 1, 1},
       {2027, 1, 1},
       12},
      {"instances moved out of and into the range, one edited", "Europe/Berlin", "Europe/Berlin",
       With(Timed("2026-03-02T10:00:00", "2026-03-02T11:00:00", berlin),
            {{"summary", "Review"}, {"recurrence", {"RRULE:FREQ=WEEKLY;BYDAY=MO"}}}),
       {{"20260316T090000Z", Timed("2026-04-20T10:00:00", "2026-04-20T11:00:00", berlin)},
        {"20260406T080000Z",
         With(Timed("2026-03-18T15:00:00", "2026-03-18T16:30:00", berlin), {{"summary", "Review (moved in)"}})},
        {"20260323T090000Z", {{"summary", "Review (edited)"}}}},
       {2026, 3, 9},
       {2026, 3, 30},
       3},
      {"cancelled instances of a counted daily series", "America/New_York", "America/New_York",
       With(Timed("2026-03-01T07:00:00", "2026-03-01T07:45:00", newYork),
            {{"summary", "Run"}, {"recurrence", {"RRULE:FREQ=DAILY;COUNT=20"}}}),
       {{"20260305T120000Z", nullptr}, {"20260310T110000Z", nullptr}},
       {2026, 3, 1},
       {2026, 3, 31},
       18},
      {"all-day, two days long, every other Friday, with EXDATE, a cancelled and a moved date", "Europe/Berlin",
       "Europe/Berlin",
       With(Dated("2026-03-06", "2026-03-08"),
            {{"summary", "Trip"},
             {"recurrence", {"RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=FR;UNTIL=20260605", "EXDATE;VALUE=DATE:20260403"}}}),
       {{"20260417", nullptr}, {"20260501", Dated("2026-05-02", "2026-05-04")}},
       {2026, 3, 7},
       {2026, 6, 30},
       5},
      {"02:30 on Sundays in Berlin: the hour the spring change skips and the autumn change repeats",
       "Europe/Berlin", "Europe/Berlin",
       With(Timed("2026-03-15T02:30:00", "2026-03-15T03:30:00", berlin),
            {{"summary", "Night shift"}, {"recurrence", {"RRULE:FREQ=WEEKLY;BYDAY=SU"}}}),
       {},
       {2026, 3, 1},
       {2026, 11, 15},
       35,
       // 02:30 skipped: 03:30 CEST; 02:30 twice: the first, in CEST; otherwise 02:30 CET and CEST.
       {"20260322T013000Z", "20260329T013000Z", "20260405T003000Z", "20261025T003000Z", "20261101T013000Z"}},
      {"01:30 on Sundays in New York: the hour the autumn change repeats", "America/New_York", "America/New_York",
       With(Timed("2026-10-18T01:30:00", "2026-10-18T02:00:00", newYork),
            {{"summary", "Night watch"}, {"recurrence", {"RRULE:FREQ=WEEKLY;BYDAY=SU"}}}),
       {},
       {2026, 10, 11},
       {2026, 11, 15},
       4,
       {"20261025T053000Z", "20261101T053000Z", "20261108T063000Z"}},  // the first 01:30 of Nov 1 is EDT
      {"02:30 daily in New York across the spring change", "America/New_York", "America/New_York",
       With(Timed("2026-03-06T02:30:00", "2026-03-06T03:00:00", newYork),
            {{"summary", "Backup"}, {"recurrence", {"RRULE:FREQ=DAILY;COUNT=5"}}}),
       {},
       {2026, 3, 1},
       {2026, 3, 31},
       5,
       {"20260307T073000Z", "20260308T073000Z", "20260309T063000Z"}},  // 02:30 skipped on Mar 8: 03:30 EDT
      {"09:00 in Berlin seen from New York while only one of them has changed", "America/New_York", "Europe/Berlin",
       With(Timed("2026-03-03T09:00:00", "2026-03-03T09:30:00", berlin),
            {{"summary", "Call"}, {"recurrence", {"RRULE:FREQ=WEEKLY;BYDAY=TU"}}}),
       {},
       {2026, 3, 1},
       {2026, 4, 15},
       6},
      {"RDATE in the series' zone and in UTC, and an EXRULE", "Europe/Berlin", "Europe/Berlin",
       With(Timed("2026-03-04T12:00:00", "2026-03-04T13:00:00", berlin),
            {{"summary", "Lunch"},
             {"recurrence",
              {"RRULE:FREQ=WEEKLY;COUNT=4", "RDATE;TZID=Europe/Berlin:20260307T120000,20260401T170000",
               "RDATE:20260410T100000Z", "EXRULE:FREQ=MONTHLY;BYMONTHDAY=18"}}}),
       {},
       {2026, 3, 1},
       {2026, 4, 30},
       6},
      {"a series begun years before the range", "Europe/Berlin", "Europe/Berlin",
       With(Timed("2023-01-02T08:15:00", "2023-01-02T09:00:00", berlin),
            {{"summary", "Old"}, {"recurrence", {"RRULE:FREQ=WEEKLY;INTERVAL=3;BYDAY=MO,WE"}}}),
       {},
       {2026, 3, 1},
       {2026, 5, 1},
       5},
      {"UNTIL in UTC at the last instance's own instant", "Europe/Berlin", "Europe/Berlin",
       With(Timed("2026-03-26T09:00:00", "2026-03-26T09:15:00", berlin),
            {{"summary", "Sprint"}, {"recurrence", {"RRULE:FREQ=DAILY;UNTIL=20260331T070000Z"}}}),
       {},
       {2026, 3, 20},
       {2026, 4, 10},
       6},
  };
  for (const SeriesRow& row : rows) {
    SCOPED_TRACE(row.Name);
    ScopedTimeZone local(row.LocalZone);
    const std::string cal = NewCalendar(row.Name, row.CalendarZone);
    const std::string series = AddEvent(cal, row.Series);
    ASSERT_FALSE(series.empty());
    for (const InstanceChange& change : row.Changes) {
      const std::string id = series + "_" + change.Instance;
      const auto r = change.Patch.is_null() ? Sandbox().EventDelete(FUser, cal, id, {})
                                            : Sandbox().EventUpdate(FUser, cal, id, change.Patch, true, {});
      ASSERT_TRUE(r.Ok()) << id << ": " << r.Message;
    }
    auto store = OpenStore();
    SyncAll(*store);
    const TDateTime from = EncodeDate(row.From[0], row.From[1], row.From[2]);
    const TDateTime to = EncodeDate(row.To[0], row.To[1], row.To[2]);
    const auto expected = ServiceListing(cal, from, to);
    const auto made = ExpandOccurrences(*store, cal, from, to);
    EXPECT_EQ(Lines(made), expected);
    EXPECT_GE(made.size(), row.AtLeast);
    std::set<std::string> ids;
    for (const auto& o : made) {
      EXPECT_EQ(o.CalendarId, cal);
      ids.insert(o.Id);
    }
    for (const std::string& instance : row.Holds) EXPECT_TRUE(ids.count(series + "_" + instance)) << instance;
  }
}

}  // namespace

namespace {

// A file an older program left holds the changed instances without their original starts: the upgrade reads
// them from the events, so that a cancelled instance still leaves its slot and a moved one leaves its old one.
TEST_F(OccurrencesTest, AnUpgradedFileKnowsWhereItsChangedInstancesCameFrom) {
  ScopedTimeZone local("Europe/Berlin");
  const std::string cal = NewCalendar("Upgraded", "Europe/Berlin");
  const std::string series =
      AddEvent(cal, With(Timed("2026-03-02T10:00:00", "2026-03-02T11:00:00", "Europe/Berlin"),
                         {{"summary", "Review"}, {"recurrence", {"RRULE:FREQ=WEEKLY;BYDAY=MO"}}}));
  ASSERT_TRUE(Sandbox().EventDelete(FUser, cal, series + "_20260309T090000Z", {}).Ok());
  ASSERT_TRUE(Sandbox()
                  .EventUpdate(FUser, cal, series + "_20260316T090000Z",
                               Timed("2026-05-04T10:00:00", "2026-05-04T11:00:00", "Europe/Berlin"), true, {})
                  .Ok());
  const TDateTime from = EncodeDate(2026, 3, 1), to = EncodeDate(2026, 4, 1);
  const auto expected = ServiceListing(cal, from, to);
  ASSERT_EQ(expected.size(), 3u);  // Mar 2, 23 and 30
  {
    TduxGoogleCalendarStoreOptions older;
    older.SchemaVersion = 2;
    auto store = OpenStore(older);
    SyncAll(*store);
    EXPECT_EQ(Lines(ExpandOccurrences(*store, cal, from, to)), expected);
  }
  auto store = OpenStore();
  EXPECT_EQ(Lines(ExpandOccurrences(*store, cal, from, to)), expected);
  EXPECT_EQ(store->Exceptions(cal, INT64_MIN, INT64_MAX).size(), 2u);
}

// Rules a service would not make, or that run on without end, stop at a bound instead of running on.
TEST(OccurrencesBounds, ARuleWithoutEndOrOfPathologicalFrequencyIsCut) {
  ScopedTimeZone local("UTC");
  struct Row {
    const char* Name;
    const char* Rule;
    TDateTime From, To;
    std::size_t Count;
  };
  const TDateTime day = EncodeDate(2026, 3, 2);
  const std::vector<Row> rows = {
      {"every second of a day", "RRULE:FREQ=SECONDLY", day, day + 1, 5000},
      {"every week, no end to the range either", "RRULE:FREQ=WEEKLY", 0, 0, 5000},
      // A day that never comes: libical would try every minute until its last year.
      {"every minute of February 30th", "RRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30", day, day + 3650, 1},
      {"every day of ten years", "RRULE:FREQ=DAILY", day, day + 3650, 3650},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    const json series = With(Timed("2026-03-02T09:00:00Z", "2026-03-02T09:00:01Z", "UTC"),
                             {{"id", "series0001"}, {"summary", "Often"}, {"recurrence", {row.Rule}}});
    const auto made = ExpandOccurrences({TduxGoogleCalendarStore::StoredEvent("cal", series.dump())}, row.From, row.To);
    ASSERT_EQ(made.size(), row.Count);
    EXPECT_EQ(made.front().Id, "series0001_20260302T090000Z");
    EXPECT_TRUE(std::is_sorted(made.begin(), made.end(),
                               [](const auto& a, const auto& b) { return a.StartMs < b.StartMs; }));
  }
}

// A zone name is looked up only when it is a plain name; anything else counts as unknown, and the series
// repeats in the calendar's zone.
TEST(OccurrencesBounds, AZoneNameThatIsAPathIsNotLookedUp) {
  ScopedTimeZone local("UTC");
  for (const char* zone : {"../../../etc/passwd", "/usr/share/zoneinfo/Europe/Berlin", "Nowhere/Special", ""}) {
    SCOPED_TRACE(zone);
    const json series = {{"id", "series0002"},
                         {"start", {{"dateTime", "2026-03-02T09:00:00+01:00"}, {"timeZone", zone}}},
                         {"end", {{"dateTime", "2026-03-02T10:00:00+01:00"}, {"timeZone", zone}}},
                         {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=6"}}};
    const auto made = ExpandOccurrences({TduxGoogleCalendarStore::StoredEvent("cal", series.dump())},
                                        EncodeDate(2026, 3, 1), EncodeDate(2026, 5, 1), "Europe/Berlin");
    ASSERT_EQ(made.size(), 6u);
    EXPECT_EQ(made[3].Id, "series0002_20260323T080000Z");  // 09:00 CET
    EXPECT_EQ(made[4].Id, "series0002_20260330T070000Z");  // 09:00 CEST
  }
}

}  // namespace

namespace {

// Daily and weekly rules are counted out without libical's iterator: each rule, from starts on several
// weekdays, against the sandbox (whose expansion walks libical's) near the series' start and a year on.
TEST_F(OccurrencesTest, DailyAndWeeklyRulesCountOutAsTheServiceDoes) {
  ScopedTimeZone local("Europe/Berlin");
  const std::string cal = NewCalendar("Plain rules", "Europe/Berlin");
  const std::vector<std::string> rules = {
      "FREQ=DAILY", "FREQ=DAILY;INTERVAL=3", "FREQ=DAILY;COUNT=10", "FREQ=WEEKLY", "FREQ=WEEKLY;INTERVAL=2",
      "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,TU;WKST=SU",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,TU;WKST=MO", "FREQ=WEEKLY;INTERVAL=3;BYDAY=SA,MO;COUNT=7",
      "FREQ=WEEKLY;BYDAY=TH;UNTIL=20260601T000000Z", "FREQ=WEEKLY;INTERVAL=4;BYDAY=WE,TH,FR,SA,SU;COUNT=30"};
  // A Sunday, a Wednesday and a Saturday; the last as all-day dates.
  for (const std::string& rule : rules) {
    for (const char* day : {"2026-03-01", "2026-03-04"})
      AddEvent(cal, With(Timed(std::string(day) + "T07:45:00", std::string(day) + "T08:15:00", "Europe/Berlin"),
                         {{"summary", rule}, {"recurrence", {"RRULE:" + rule}}}));
    AddEvent(cal, With(Dated("2026-03-07", "2026-03-08"), {{"summary", rule}, {"recurrence", {"RRULE:" + rule}}}));
  }
  auto store = OpenStore();
  SyncAll(*store);
  for (const auto& [from, to] : {std::pair{EncodeDate(2026, 3, 1), EncodeDate(2026, 5, 1)},
                                 std::pair{EncodeDate(2027, 2, 1), EncodeDate(2027, 3, 15)}}) {
    const auto expected = ServiceListing(cal, from, to);
    EXPECT_GT(expected.size(), 100u);
    EXPECT_EQ(Lines(ExpandOccurrences(*store, cal, from, to)), expected);
  }
}

}  // namespace
