// The calendar kept on disk against the sandbox's Calendar API, signed in as service accounts: a full load
// and the syncs after it, a sync token the service no longer honours, accounts kept apart, syncs that fail
// or are killed half-way, damaged and newer files, and the date-range and order queries of a view.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "duxHTTP_Google_Calendar_Store.h"
#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_Seed.h"
#include "duxSandbox_Server.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

using Ordered = TduxGoogleCalendarEventListOrdered;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, because
// the stream fails and the iterator range is empty.
std::string ReadFile(const fs::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Wall-clock milliseconds since the epoch. The tests start their fake sandbox clocks from it, and
// TearDown hands it back to the sandbox as its clock.
int64_t RealNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Switches the process's local zone for one test and restores it afterwards.
class ScopedTimeZone {
public:
  // Notes whether TZ was set and to what, before overwriting it. tzset makes the C library's
  // local-time functions pick up the new zone at once.
  explicit ScopedTimeZone(const char* aZone) {
    if (const char* old = std::getenv("TZ")) FOld = old;
    FHad = std::getenv("TZ") != nullptr;
    setenv("TZ", aZone, 1);
    tzset();
  }
  // A test that began without TZ ends without it rather than with an empty value, which the C
  // library would read differently. tzset is called again so that later local-time conversions see
  // the restored zone.
  ~ScopedTimeZone() {
    if (FHad) {
      setenv("TZ", FOld.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  // Meaningful only when FHad is true.
  std::string FOld;
  bool FHad = false;
};

// Everything a store holds but the times of its syncs, as one text: two stores that hold the same give the
// same text.
std::string Dump(const TduxGoogleCalendarStore& aStore) {
  // Primary and Hidden are written with no space between them. Every field still lands in the
  // text, so two stores differ in the dump whenever they differ in any of them.
  std::ostringstream out;
  out << "list token " << aStore.CalendarListSyncToken() << "\n";
  for (const auto& c : aStore.Calendars()) {
    out << "calendar " << c.Id << " " << c.Position << " " << c.Summary << " " << c.AccessRole << " " << c.Primary
        << c.Hidden << " token " << c.SyncToken << "\n  " << c.JSON << "\n";
    // From and to of zero mean no bound, and true includes cancelled rows. The dump therefore also
    // holds the cancelled instances of a series.
    auto events = aStore.Events(c.Id, 0, 0, Ordered::gceoNone, true);
    // In the order of their ids: where a sync appends, a full load keeps the service's order.
    std::sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.Id < y.Id; });
    for (const auto& e : events)
      out << "  event " << e.Id << " " << e.Status << " " << e.AllDay << e.Recurring << " " << e.StartMs << " "
          << e.EndMs << " " << e.UpdatedMs << " " << e.RecurringEventId << "\n    " << e.JSON << "\n";
  }
  return out.str();
}

// One value of a statement of our own on the file, outside the store.
std::string SqlValue(const fs::path& aFile, const std::string& aSQL) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(aFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, aSQL.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW &&
        sqlite3_column_text(s, 0))
      value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    // sqlite3_finalize and sqlite3_close accept a null handle, so this cleanup also runs on the
    // failure paths.
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return value;
}

// Keeps the store's order, which the ordered-query checks compare exactly.
std::vector<std::string> Ids(const std::vector<TduxGoogleCalendarStoredEvent>& aEvents) {
  std::vector<std::string> ids;
  for (const auto& e : aEvents) ids.push_back(e.Id);
  return ids;
}

// For results whose order is not part of what is checked. Duplicate ids collapse into one.
std::set<std::string> Sorted(const std::vector<std::string>& aIds) { return {aIds.begin(), aIds.end()}; }

class CalendarStoreTest : public ::testing::Test {
protected:
  // One sandbox server serves the whole suite. The delegated key file lives in a folder named
  // after the process id, so that two runs on one machine do not share it.
  static void SetUpTestSuite() {
    FServer = new TduxSandboxServer();
    FServer->Start();
    FKeyDir = fs::temp_directory_path() / ("vantrel-store-keys-" + std::to_string(::getpid()));
    fs::create_directories(FKeyDir);
    std::ofstream(FKeyDir / "delegated.json")
        << FServer->OAuth2().ServiceAccounts().CreateServiceAccount(FServer->BaseURL(), {}, true);
  }
  // remove_all with an error code does not throw if the folder is already gone.
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
    std::error_code ec;
    fs::remove_all(FKeyDir, ec);
  }

  // Each test gets a folder named after the process and the test. Leftovers of an earlier run with
  // the same pid are cleared first, so a store never opens a stale file.
  void SetUp() override {
    FDir = fs::temp_directory_path() /
           ("vantrel-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    // Each test acts for a user of its own, so that the calendars of one test do not weigh on another.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Test names are mixed case. The user's address is lower-cased before use.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUser = name + "@vantrel-sandbox.test";
    Configure(FClient, {}, FUser);
  }
  // Tests install clocks whose lambdas capture their own locals by reference. Putting the real
  // clock back here keeps the sandbox from calling into a finished test's stack.
  void TearDown() override {
    Sandbox().SetClock(RealNowMs);
    std::error_code ec;
    fs::remove_all(FDir, ec);
  }

  // Signed in as the delegated service account acting for the sandbox user, or with the key file given.
  static void Configure(TduxHTTPGoogleCloud_Calendar_Client& aClient, const fs::path& aKeyFile,
                        const std::string& aSubject) {
    // The subject is set only after the key file has been loaded. An empty subject, as
    // TwoAccountsAreKeptApart passes, leaves each service account acting as itself.
    aClient.UseSandbox(FServer->BaseURL(), FServer->CAFile());
    aClient.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaJWT;
    aClient.LoadSettingsFromFile((aKeyFile.empty() ? FKeyDir / "delegated.json" : aKeyFile).string());
    aClient.GoogleCloudOptions().JWT().Subject = aSubject;
  }

  static TduxSandboxCalendarStore& Sandbox() { return FServer->Calendar(); }

  // The options are taken by value, so changing Directory here does not reach the caller's copy.
  std::unique_ptr<TduxGoogleCalendarStore> OpenStore(const fs::path& aDir = {},
                                                     TduxGoogleCalendarStoreOptions aOptions = {}) {
    aOptions.Directory = (aDir.empty() ? FDir : aDir).string();
    return std::make_unique<TduxGoogleCalendarStore>(Key(), aOptions);
  }
  // The account key is derived from the client's sign-in options. The store's identity and its
  // file name both come from this key.
  std::string Key() { return TduxGoogleCalendarStore::AccountKey(FClient.GoogleCloudOptions()); }
  fs::path DbPath(const fs::path& aDir = {}) {
    return (aDir.empty() ? FDir : aDir) / TduxGoogleCalendarStore::FileNameFor(Key());
  }

  // A new calendar of the user, with the events given (bodies).
  std::string NewCalendar(const std::string& aSummary, const std::vector<json>& aEvents = {}) {
    // Changes go straight to the sandbox, not through FClient, so the store sees them only through
    // its own syncs.
    const auto r = Sandbox().CalendarInsert(FUser, json{{"summary", aSummary}});
    EXPECT_TRUE(r.Ok()) << r.Message;
    const std::string id = json::parse(r.Body)["id"];
    for (const json& e : aEvents) AddEvent(id, e);
    return id;
  }
  std::string AddEvent(const std::string& aCalendarId, const json& aBody) {
    const auto r = Sandbox().EventInsert(FUser, aCalendarId, aBody);
    EXPECT_TRUE(r.Ok()) << r.Message;
    // On failure the error is recorded, the test carries on and an empty id is returned.
    return r.Ok() ? json::parse(r.Body)["id"].get<std::string>() : std::string();
  }
  // A timed event uses dateTime for both ends.
  static json Timed(const std::string& aSummary, const std::string& aStart, const std::string& aEnd) {
    return {{"summary", aSummary}, {"start", {{"dateTime", aStart}}}, {"end", {{"dateTime", aEnd}}}};
  }
  // An all-day event uses date for both ends, and the end date is exclusive in the tests below.
  static json AllDay(const std::string& aSummary, const std::string& aStart, const std::string& aEnd) {
    return {{"summary", aSummary}, {"start", {{"date", aStart}}}, {"end", {{"date", aEnd}}}};
  }

  // The list, then the events of every calendar in it.
  void SyncAll(TduxGoogleCalendarStore& aStore) {
    // The list comes first, since Calendars() holds only what a list sync has brought.
    aStore.SyncCalendarList(FClient);
    for (const auto& c : aStore.Calendars()) aStore.SyncEvents(FClient, c.Id);
  }

  // What a fresh full load of the same account holds now.
  std::string FreshDump() {
    // The folder is cleared on every call, so the store here always starts empty and loads
    // everything.
    const fs::path dir = FDir / "fresh";
    fs::remove_all(dir);
    auto fresh = OpenStore(dir);
    SyncAll(*fresh);
    return Dump(*fresh);
  }

  // Shared by every test of the suite; created in SetUpTestSuite.
  static TduxSandboxServer* FServer;
  static fs::path FKeyDir;
  std::string FUser;
  fs::path FDir;
  // A fresh client per test, configured in SetUp for that test's user.
  TduxHTTPGoogleCloud_Calendar_Client FClient;
};

TduxSandboxServer* CalendarStoreTest::FServer = nullptr;
fs::path CalendarStoreTest::FKeyDir;

// Dumps differ in their sync tokens only when the tokens differ; with them cut out, two stores that hold the
// same items compare equal.
std::string WithoutTokens(const std::string& aDump) {
  // Cuts each line from " token " to its end. "list token X" becomes "list", and a calendar line
  // loses only its trailing sync token.
  std::istringstream in(aDump);
  std::string line, out;
  while (std::getline(in, line)) {
    const auto at = line.find(" token ");
    out += (at == std::string::npos ? line : line.substr(0, at)) + "\n";
  }
  return out;
}

// ---- loading and syncing ----

TEST_F(CalendarStoreTest, FullLoadThenEachSyncBringsOnlyWhatChanged) {
  // Home ends with three events, Dentist, Holiday and Kept, while Work starts empty.
  const std::string home = NewCalendar("Home", {Timed("Dentist", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z"),
                                                AllDay("Holiday", "2026-03-05", "2026-03-07")});
  const std::string work = NewCalendar("Work");
  const std::string kept = AddEvent(home, Timed("Kept", "2026-03-03T09:00:00Z", "2026-03-03T09:30:00Z"));
  auto store = OpenStore();

  // The first list sync has no token, so it is a full load that fits in one request.
  auto list = store->SyncCalendarList(FClient);
  EXPECT_TRUE(list.FullLoad);
  EXPECT_EQ(list.Requests, 1);
  ASSERT_TRUE(store->Calendar(home));
  EXPECT_EQ(store->Calendar(home)->Summary, "Home");
  auto load = store->SyncEvents(FClient, home);
  EXPECT_TRUE(load.FullLoad);
  EXPECT_EQ(load.Requests, 1);
  EXPECT_EQ(store->EventCount(home), 3u);
  EXPECT_FALSE(store->Calendar(home)->SyncToken.empty());
  // Work is loaded too, so that it holds a token for the no-change check below.
  store->SyncEvents(FClient, work);

  // Each item is kept as the service sent it.
  for (const auto& e : store->Events(home, 0, 0, Ordered::gceoNone)) {
    // Both sides are compared as parsed JSON, so key order and spacing do not matter.
    const auto r = Sandbox().EventGet(FUser, home, e.Id, {});
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(json::parse(e.JSON), json::parse(r.Body)) << e.Id;
  }

  // Nothing changed: one request, nothing applied.
  for (const std::string& calendar : {home, work}) {
    auto none = store->SyncEvents(FClient, calendar);
    EXPECT_FALSE(none.FullLoad);
    EXPECT_EQ(none.Requests, 1);
    EXPECT_TRUE(none.Changed.empty());
    EXPECT_TRUE(none.Removed.empty());
  }
  auto noneList = store->SyncCalendarList(FClient);
  EXPECT_EQ(noneList.Requests, 1);
  EXPECT_TRUE(noneList.Changed.empty());

  // Insert, change, delete and a move out to another calendar, each seen by the sync of its calendar.
  const std::string added = AddEvent(home, Timed("Added", "2026-03-04T09:00:00Z", "2026-03-04T10:00:00Z"));
  // By start, the stored events run Dentist (2 March), Kept (3 March), Holiday (5 March, all day).
  // Added is not yet in the store, so index 0 is Dentist and index 2 is Holiday.
  const auto dentist = store->Events(home, 0, 0, Ordered::gceoStartTime).at(0);
  ASSERT_EQ(json::parse(dentist.JSON)["summary"], "Dentist");
  ASSERT_TRUE(Sandbox().EventUpdate(FUser, home, dentist.Id, json{{"summary", "Dentist (moved)"}}, true, {}).Ok());
  const auto holiday = store->Events(home, 0, 0, Ordered::gceoStartTime).at(2);
  ASSERT_EQ(json::parse(holiday.JSON)["summary"], "Holiday");
  ASSERT_TRUE(Sandbox().EventDelete(FUser, home, holiday.Id, {}).Ok());
  // Kept leaves Home for Work on the service.
  ASSERT_TRUE(Sandbox().EventMove(FUser, home, kept, work).Ok());

  // One incremental request reports the insert and the change as Changed, and the delete and the
  // move out as Removed.
  auto sync = store->SyncEvents(FClient, home);
  EXPECT_FALSE(sync.FullLoad);
  EXPECT_EQ(sync.Requests, 1);
  EXPECT_EQ(Sorted(sync.Changed), (std::set<std::string>{added, dentist.Id}));
  EXPECT_EQ(Sorted(sync.Removed), (std::set<std::string>{holiday.Id, kept}));
  EXPECT_EQ(json::parse(store->Event(home, dentist.Id)->JSON)["summary"], "Dentist (moved)");
  EXPECT_FALSE(store->Event(home, holiday.Id));
  EXPECT_FALSE(store->Event(home, kept));
  // The same moved event comes back as a change in the calendar it moved to.
  auto toWork = store->SyncEvents(FClient, work);
  EXPECT_EQ(toWork.Changed, std::vector<std::string>{kept});
  EXPECT_EQ(json::parse(store->Event(work, kept)->JSON)["summary"], "Kept");

  // What the syncs made equals what a full load makes now.
  EXPECT_EQ(WithoutTokens(Dump(*store)), WithoutTokens(FreshDump()));
}

TEST_F(CalendarStoreTest, ListingsOfSeveralPagesAreLoadedWhole) {
  // Two requests show that the store follows the next-page token until the listing ends.
  const std::string seeded = SeedSandboxEvents(Sandbox(), FUser, 2600);  // more than the service's largest page
  auto store = OpenStore();
  store->SyncCalendarList(FClient);
  auto load = store->SyncEvents(FClient, seeded);
  EXPECT_EQ(load.Requests, 2);
  EXPECT_EQ(store->EventCount(seeded), Sandbox().EventCount(seeded));
  // A full load reports every stored event as changed.
  EXPECT_EQ(load.Changed.size(), store->EventCount(seeded));
}

// A window reads while a background thread syncs: a reader sees a calendar before or after a sync, never half.
TEST_F(CalendarStoreTest, AReaderSeesASyncWholeOrNotAtAll) {
  // Sixty events at ten a page make six pages. A reader that saw pages while they arrived would
  // record a count strictly between 0 and all.
  const std::string seeded = SeedSandboxEvents(Sandbox(), FUser, 60);
  TduxGoogleCalendarStoreOptions options;
  options.EventPageSize = 10;
  auto store = OpenStore({}, options);
  store->SyncCalendarList(FClient);
  const std::size_t all = Sandbox().EventCount(seeded);
  std::mutex lock;
  std::condition_variable cond;
  bool reading = false, done = false;
  std::set<std::size_t> seen;
  // The lock guards only the shared flags and set, not the store call, so reads really run while
  // the sync writes.
  std::thread reader([&] {
    for (;;) {
      const std::size_t n = store->Events(seeded, 0, 0, Ordered::gceoStartTime).size();
      std::lock_guard<std::mutex> g(lock);
      seen.insert(n);
      reading = true;
      cond.notify_all();
      if (done) return;
    }
  });
  {
    // The sync starts once the reader is under way.
    std::unique_lock<std::mutex> g(lock);
    cond.wait(g, [&] { return reading; });
  }
  // The reader leaves after its next read once done is set, and join waits for that.
  auto stop = [&] {
    {
      std::lock_guard<std::mutex> g(lock);
      done = true;
    }
    reader.join();
  };
  // If the sync throws, the reader is still stopped and joined. Destroying a joinable std::thread
  // would call std::terminate.
  try {
    store->SyncEvents(FClient, seeded);
  } catch (...) {
    stop();
    throw;
  }
  stop();
  // Zero before the sync commits, all of them after it.
  for (const std::size_t n : seen) EXPECT_TRUE(n == 0 || n == all) << n;
}

TEST_F(CalendarStoreTest, ACalendarThatLeavesTheListTakesItsEventsAlong) {
  const std::string stays = NewCalendar("Stays", {Timed("A", "2026-04-01T09:00:00Z", "2026-04-01T10:00:00Z")});
  const std::string goes = NewCalendar("Goes", {Timed("B", "2026-04-01T09:00:00Z", "2026-04-01T10:00:00Z")});
  auto store = OpenStore();
  SyncAll(*store);
  ASSERT_EQ(store->EventCount(goes), 1u);

  // Goes disappears and Added appears on the service between two list syncs.
  ASSERT_TRUE(Sandbox().CalendarDelete(FUser, goes, {}).Ok());
  const std::string added = NewCalendar("Added");
  auto sync = store->SyncCalendarList(FClient);
  EXPECT_FALSE(sync.FullLoad);
  EXPECT_EQ(sync.Requests, 1);
  EXPECT_EQ(sync.Removed, std::vector<std::string>{goes});
  EXPECT_EQ(sync.Changed, std::vector<std::string>{added});
  EXPECT_FALSE(store->Calendar(goes));
  EXPECT_EQ(store->EventCount(goes), 0u);
  EXPECT_EQ(store->EventCount(stays), 1u);
  // A calendar new to the list is placed after those already known.
  EXPECT_EQ(store->Calendars().back().Id, added);
  // Events can be synced only for a calendar that the stored list still holds.
  EXPECT_THROW(store->SyncEvents(FClient, goes), EduxGoogleCalendarStore);
}

// ---- a sync token the service no longer honours ----

TEST_F(CalendarStoreTest, AnExpiredSyncTokenLoadsTheCalendarAgain) {
  // The sandbox reads this local through the reference captured below, so moving now moves the
  // service's clock. TearDown restores the real one.
  int64_t now = RealNowMs();
  Sandbox().SetClock([&now] { return now; });
  const std::string cal = NewCalendar("Expiring", {Timed("Old", "2026-05-01T09:00:00Z", "2026-05-01T10:00:00Z")});
  const std::string other = NewCalendar("Other", {Timed("O", "2026-05-01T09:00:00Z", "2026-05-01T10:00:00Z")});
  auto store = OpenStore();
  SyncAll(*store);
  const std::string old = store->Events(cal, 0, 0, Ordered::gceoNone).at(0).Id;
  const std::string oldToken = store->Calendar(cal)->SyncToken;

  // A week later the service refuses the tokens it gave out (410 fullSyncRequired).
  now += 8LL * 24 * 3600 * 1000;
  // Made after the jump, so only a full load can show the store these changes.
  ASSERT_TRUE(Sandbox().EventDelete(FUser, cal, old, {}).Ok());
  const std::string fresh = AddEvent(cal, Timed("New", "2026-05-02T09:00:00Z", "2026-05-02T10:00:00Z"));
  int status = 0;
  {
    // Asks the service directly with the stored token, proving it is refused before the store is
    // tried. The status is read at once, before any other call on the client.
    const std::string reply =
        FClient.Event_List(cal, "", 0, 0, "", "", "", "", "", false, false, false, oldToken, 0, 0, "", 0);
    status = FClient.LastReplyStatus();
    EXPECT_EQ(json::parse(reply)["error"]["errors"][0]["reason"], "fullSyncRequired");
  }
  ASSERT_EQ(status, 410);

  // The store meets the 410, drops the token and reloads within the same call. That gives two
  // requests, and it reports the difference against what it held.
  auto sync = store->SyncEvents(FClient, cal);
  EXPECT_TRUE(sync.FullLoad);
  EXPECT_EQ(sync.Requests, 2);  // the refused one and the full load
  EXPECT_EQ(sync.Removed, std::vector<std::string>{old});
  EXPECT_EQ(sync.Changed, std::vector<std::string>{fresh});
  EXPECT_EQ(Ids(store->Events(cal, 0, 0, Ordered::gceoNone)), std::vector<std::string>{fresh});
  EXPECT_NE(store->Calendar(cal)->SyncToken, oldToken);
  // The next sync goes by the new token.
  EXPECT_EQ(store->SyncEvents(FClient, cal).Requests, 1);
  // The other calendar is untouched until its own sync, which recovers the same way.
  EXPECT_EQ(store->EventCount(other), 1u);
  // The list's token is refused as well and is reloaded the same way. Since every calendar still
  // exists nothing is removed, and the events of Other stay as they were.
  auto list = store->SyncCalendarList(FClient);
  EXPECT_TRUE(list.FullLoad);
  EXPECT_EQ(list.Requests, 2);
  EXPECT_TRUE(list.Removed.empty());
  EXPECT_EQ(store->EventCount(other), 1u);
  EXPECT_TRUE(store->SyncEvents(FClient, other).FullLoad);
  EXPECT_EQ(WithoutTokens(Dump(*store)), WithoutTokens(FreshDump()));
}

// ---- failures change nothing ----

TEST_F(CalendarStoreTest, AFailedSyncChangesNothingAndSaysWhy) {
  const std::string cal = NewCalendar("Failing", {Timed("A", "2026-06-01T09:00:00Z", "2026-06-01T10:00:00Z")});
  auto store = OpenStore();
  SyncAll(*store);
  // B exists only on the service, so any sync that got through would change the dump.
  AddEvent(cal, Timed("B", "2026-06-02T09:00:00Z", "2026-06-02T10:00:00Z"));
  const std::string before = Dump(*store);
  // Taken after a successful sync, so it must be positive.
  const TDateTime syncedAt = store->LastSyncedAt();
  EXPECT_GT(syncedAt, 0);
  EXPECT_FALSE(store->Offline());

  // No reply at all: a closed port.
  TduxHTTPGoogleCloud_Calendar_Client unreachable;
  Configure(unreachable, {}, FUser);
  {
    // Binding port 0 with a zeroed address makes the kernel pick a free loopback port, and
    // getsockname reads which one. Closing the socket leaves a port that refuses connections.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);  // nobody listens there now
    unreachable.GoogleCloudOptions().Endpoints().APIRoot =
        "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/calendar/v3";
  }
  // Both kinds of sync throw without touching the file, mark the store offline and leave the time
  // of the last sync alone.
  EXPECT_ANY_THROW(store->SyncEvents(unreachable, cal));
  EXPECT_ANY_THROW(store->SyncCalendarList(unreachable));
  EXPECT_TRUE(store->Offline());
  EXPECT_EQ(Dump(*store), before);
  EXPECT_EQ(store->LastSyncedAt(), syncedAt);

  // An error reply: the calendar is gone on the service, still in the stored list.
  ASSERT_TRUE(Sandbox().CalendarDelete(FUser, cal, {}).Ok());
  try {
    store->SyncEvents(FClient, cal);
    ADD_FAILURE() << "no error";
  } catch (const EduxGoogleCalendarStore& e) {
    // The service's error comes through as the exception text.
    EXPECT_STREQ(e.what(), "Error: Not Found [404]");
  }
  EXPECT_EQ(Dump(*store), before);
  EXPECT_TRUE(store->Offline());  // the service answered, but nothing has been brought up to date yet

  // The next sync that succeeds ends the offline state.
  store->SyncCalendarList(FClient);
  EXPECT_FALSE(store->Offline());
  EXPECT_FALSE(store->Calendar(cal));
}

// ---- accounts ----

TEST_F(CalendarStoreTest, TwoAccountsAreKeptApart) {
  const fs::path keyA = FDir / "a.json", keyB = FDir / "b.json";
  // Two new service accounts made without delegation: each acts as itself, and its primary
  // calendar's id is its own address.
  std::ofstream(keyA) << FServer->OAuth2().ServiceAccounts().CreateServiceAccount(FServer->BaseURL());
  std::ofstream(keyB) << FServer->OAuth2().ServiceAccounts().CreateServiceAccount(FServer->BaseURL());
  TduxHTTPGoogleCloud_Calendar_Client a, b;
  Configure(a, keyA, "");
  Configure(b, keyB, "");
  const std::string emailA = a.GoogleCloudOptions().JWT().ClientEmail, emailB = b.GoogleCloudOptions().JWT().ClientEmail;
  ASSERT_NE(emailA, emailB);
  // The accounts must exist as sandbox users before events can be inserted for them.
  Sandbox().EnsureUser(emailA);
  Sandbox().EnsureUser(emailB);
  ASSERT_TRUE(Sandbox().EventInsert(emailA, emailA, Timed("Only A", "2026-07-01T09:00:00Z", "2026-07-01T10:00:00Z")).Ok());
  ASSERT_TRUE(Sandbox().EventInsert(emailB, emailB, Timed("Only B", "2026-07-01T09:00:00Z", "2026-07-01T10:00:00Z")).Ok());

  TduxGoogleCalendarStoreOptions options;
  options.Directory = FDir.string();
  const std::string keyOfA = TduxGoogleCalendarStore::AccountKey(a.GoogleCloudOptions());
  const std::string keyOfB = TduxGoogleCalendarStore::AccountKey(b.GoogleCloudOptions());
  {
    // Both stores sit in the same folder, so only their file names keep them apart.
    TduxGoogleCalendarStore storeA(keyOfA, options), storeB(keyOfB, options);
    EXPECT_NE(storeA.Path(), storeB.Path());
    storeA.SyncCalendarList(a);
    storeB.SyncCalendarList(b);
    storeA.SyncEvents(a, emailA);
    storeB.SyncEvents(b, emailB);
    EXPECT_EQ(storeA.Calendars().size(), 1u);
    EXPECT_FALSE(storeA.Calendar(emailB));
    EXPECT_FALSE(storeB.Calendar(emailA));
    EXPECT_EQ(json::parse(storeA.Events(emailA, 0, 0, Ordered::gceoNone).at(0).JSON)["summary"], "Only A");
    EXPECT_EQ(json::parse(storeB.Events(emailB, 0, 0, Ordered::gceoNone).at(0).JSON)["summary"], "Only B");
  }
  // The file's name tells nothing of the account; a file under another account's name is refused.
  const std::string name = TduxGoogleCalendarStore::FileNameFor(keyOfA);
  // The name must not contain the address, and may use only lower-case letters, digits, dashes and
  // dots.
  EXPECT_EQ(name.find(emailA), std::string::npos);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-."), std::string::npos);
  fs::remove(FDir / TduxGoogleCalendarStore::FileNameFor(keyOfB));
  // B's name now points at A's file. Opening it as B must fail, so the file itself records the
  // account it belongs to.
  fs::copy_file(FDir / name, FDir / TduxGoogleCalendarStore::FileNameFor(keyOfB));
  try {
    TduxGoogleCalendarStore wrong(keyOfB, options);
    ADD_FAILURE() << "opened";
  } catch (const EduxGoogleCalendarStore& e) {
    EXPECT_EQ(std::string(e.what()), "The offline copy " + (FDir / TduxGoogleCalendarStore::FileNameFor(keyOfB)).string() +
                                         " belongs to another account.");
  }
  // Keys of the two ways of signing in.
  TduxHTTP_Google_Cloud_Options oauth;
  oauth.OAuth2().ClientId = "client-1";
  EXPECT_EQ(TduxGoogleCalendarStore::AccountKey(oauth),
            "oauth2\n" + std::string(TduxHTTP_Google_Cloud_Endpoint_Options::kDefaultTokenURL) + "\nclient-1");
  oauth.OAuth2().ClientId.clear();
  // Without a client id there is no key, and a store refuses an empty key.
  EXPECT_EQ(TduxGoogleCalendarStore::AccountKey(oauth), "");
  EXPECT_THROW(TduxGoogleCalendarStore("", options), EduxGoogleCalendarStore);
}

TEST_F(CalendarStoreTest, TheFolderAndFileAreTheUsersAlone) {
  const fs::path data = FDir / "xdg";
  // With no Directory option the store takes its folder from XDG_DATA_HOME.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  // With the mask at zero, nothing narrows the modes the files are made with. Any 0700 or 0600
  // seen below must therefore come from the store itself.
  const mode_t old = ::umask(0);
  {
    TduxGoogleCalendarStore store(Key());
    ::umask(old);
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(store.Path(), (data / "vantrel" / TduxGoogleCalendarStore::FileNameFor(Key())).string());
    store.SyncCalendarList(FClient);
    struct stat st {};
    // The folder must be private to the user.
    ASSERT_EQ(::stat((data / "vantrel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The database and its WAL and shared-memory companions must all be private to the user.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ASSERT_EQ(::stat((store.Path() + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
  }
  // Read after the store has closed: WAL mode is recorded in the file itself.
  EXPECT_EQ(SqlValue(data / "vantrel" / TduxGoogleCalendarStore::FileNameFor(Key()), "PRAGMA journal_mode"), "wal");
  ::umask(old);
  // A relative XDG_DATA_HOME is not one.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // The XDG base directory rules ignore a relative XDG_DATA_HOME, so the folder falls back to
  // HOME/.local/share.
  setenv("XDG_DATA_HOME", "relative/path", 1);
  setenv("HOME", FDir.c_str(), 1);
  EXPECT_EQ(TduxGoogleCalendarStore::DefaultDirectory(), (FDir / ".local/share/vantrel").string());
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
}

// ---- files: damaged, newer, older ----

TEST_F(CalendarStoreTest, ADamagedFileIsMovedAsideAndAFreshOneMade) {
  struct Case {
    const char* Name;
    std::function<void(const fs::path&)> Damage;
  };
  const Case cases[] = {
      {"not a database",
       [](const fs::path& aFile) {
         // The whole file is replaced by text, so nothing of the database's header is left.
         std::ofstream out(aFile, std::ios::binary | std::ios::trunc);
         for (int i = 0; i < 200; ++i) out << "These are not the pages of a database.\n";
       }},
      {"damaged pages",
       [](const fs::path& aFile) {
         // The header stays, so the file opens; the pages after it are overwritten.
         const auto size = fs::file_size(aFile);
         // A file of more than four 4096-byte pages ensures the overwrite, starting at 4096 and
         // half the file long, stays inside the file and hits real pages.
         ASSERT_GT(size, 4 * 4096u);
         std::fstream io(aFile, std::ios::binary | std::ios::in | std::ios::out);
         io.seekp(4096);
         const std::string junk(size / 2, '\x55');
         io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
  };
  const std::string cal = NewCalendar("Damaged", {Timed("A", "2026-08-01T09:00:00Z", "2026-08-01T10:00:00Z")});
  // Each case gets its own folder and its own good file to damage.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path dir = FDir / c.Name;
    {
      // The scope closes the store before the file is damaged.
      auto store = OpenStore(dir);
      SyncAll(*store);
    }
    c.Damage(DbPath(dir));
    // The damaged bytes are kept for comparison with the copy moved aside.
    const std::string damaged = ReadFile(DbPath(dir));
    // Opening does not throw: the damage is reported as a single notice.
    auto store = OpenStore(dir);
    const auto notices = store->Notices();
    ASSERT_EQ(notices.size(), 1u);
    std::vector<fs::path> aside;
    // Counts the moved-aside database but not a moved-aside write-ahead log ending in .db-wal.
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().find(".db.damaged-") != std::string::npos &&
          entry.path().extension() != ".db-wal")
        aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), damaged);  // kept as it was, never deleted
    EXPECT_EQ(notices[0].rfind("The offline copy was damaged (", 0), 0u) << notices[0];
    EXPECT_NE(notices[0].find("has been moved aside to " + aside[0].string() + "; a new one is made."),
              std::string::npos)
        << notices[0];
    // The new file starts empty, and a sync fills it again.
    EXPECT_TRUE(store->Calendars().empty());
    SyncAll(*store);
    EXPECT_EQ(store->EventCount(cal), 1u);
  }
}

TEST_F(CalendarStoreTest, AFileOfANewerProgramIsRefusedAndLeftAsItIs) {
  {
    auto store = OpenStore();
    store->SyncCalendarList(FClient);
  }
  const int newer = TduxGoogleCalendarStore::kSchemaVersion + 1;
  // Writes the layout number straight into the file's header through SqlValue.
  SqlValue(DbPath(), "PRAGMA user_version=" + std::to_string(newer));
  const std::string bytes = ReadFile(DbPath());
  try {
    // The constructor refuses the file, and the message names both layout numbers.
    OpenStore();
    ADD_FAILURE() << "opened";
  } catch (const EduxGoogleCalendarStore& e) {
    EXPECT_EQ(std::string(e.what()), "The offline copy " + DbPath().string() +
                                         " was written by a newer version of Vantrel (layout " + std::to_string(newer) +
                                         "; this one knows up to " +
                                         std::to_string(TduxGoogleCalendarStore::kSchemaVersion) +
                                         "). It is left as it is.");
  }
  // The file is unchanged byte for byte.
  EXPECT_EQ(ReadFile(DbPath()), bytes);
  std::size_t files = 0;
  // One regular file means nothing was moved aside and no new file was made beside it.
  for (const auto& entry : fs::directory_iterator(FDir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(CalendarStoreTest, AFileOfAnOlderProgramIsUpgradedWithItsData) {
  NewCalendar("Upgraded", {Timed("A", "2026-08-01T09:00:00Z", "2026-08-01T10:00:00Z")});
  std::string before;
  {
    TduxGoogleCalendarStoreOptions older;
    // Makes the store write a layout-1 file, as an older program would.
    older.SchemaVersion = 1;
    auto store = OpenStore({}, older);
    SyncAll(*store);
    before = Dump(*store);
  }
  // Layout 1 has no events_start entry in sqlite_master.
  EXPECT_EQ(SqlValue(DbPath(), "PRAGMA user_version"), "1");
  EXPECT_EQ(SqlValue(DbPath(), "SELECT count(*) FROM sqlite_master WHERE name = 'events_start'"), "0");
  // Reading only cannot upgrade it.
  TduxGoogleCalendarStoreOptions readOnly;
  readOnly.ReadOnly = true;
  // Upgrading would have to write, so a read-only open of an old file throws.
  EXPECT_THROW(OpenStore({}, readOnly), EduxGoogleCalendarStore);

  // A normal open upgrades in place: the current version, the events_start entry and the same
  // dump.
  auto store = OpenStore();
  EXPECT_EQ(SqlValue(DbPath(), "PRAGMA user_version"), std::to_string(TduxGoogleCalendarStore::kSchemaVersion));
  EXPECT_EQ(SqlValue(DbPath(), "SELECT count(*) FROM sqlite_master WHERE name = 'events_start'"), "1");
  EXPECT_EQ(Dump(*store), before);
  // The sync tokens survive the upgrade, so each calendar's next sync is a single incremental
  // request.
  for (const auto& c : store->Calendars()) EXPECT_EQ(store->SyncEvents(FClient, c.Id).Requests, 1);
}

TEST_F(CalendarStoreTest, AStoreOpenForReadingOnlyNeitherMakesNorWrites) {
  TduxGoogleCalendarStoreOptions readOnly;
  readOnly.ReadOnly = true;
  try {
    // With no file yet, a read-only open throws and must not create one.
    OpenStore({}, readOnly);
    ADD_FAILURE() << "opened";
  } catch (const EduxGoogleCalendarStore& e) {
    EXPECT_STREQ(e.what(), "There is no offline copy for this account yet.");
  }
  EXPECT_FALSE(fs::exists(DbPath()));
  { SyncAll(*OpenStore()); }
  auto store = OpenStore({}, readOnly);
  EXPECT_FALSE(store->Calendars().empty());
  EXPECT_GT(store->LastSyncedAt(), 0);
  try {
    // Syncing writes, so a read-only store refuses it.
    store->SyncCalendarList(FClient);
    ADD_FAILURE() << "synced";
  } catch (const EduxGoogleCalendarStore& e) {
    EXPECT_STREQ(e.what(), "The offline copy is open for reading only.");
  }
}

// ---- the queries of a view ----

TEST_F(CalendarStoreTest, DateRangesAndOrdersAreAnsweredFromTheStore) {
  ScopedTimeZone berlin("Europe/Berlin");  // UTC+1 in March before the change
  std::atomic<int64_t> clock{RealNowMs()};
  // Each read of the clock moves it on by a second. Every insert and update therefore gets its own
  // updated time, in the order made.
  Sandbox().SetClock([&clock] { return clock += 1000; });  // each change a second after the one before
  const std::string cal = NewCalendar("Queries");
  // Ten weekly instances from 2 March at 07:00 UTC. The store keeps the series as one row, which
  // matches any range its instances span.
  const std::string series = AddEvent(cal, {{"summary", "Weekly"},
                                            {"start", {{"dateTime", "2026-03-02T07:00:00Z"}, {"timeZone", "UTC"}}},
                                            {"end", {{"dateTime", "2026-03-02T08:00:00Z"}, {"timeZone", "UTC"}}},
                                            {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=10"}}});
  const std::string a2 = AddEvent(cal, AllDay("Two days", "2026-03-09", "2026-03-11"));
  const std::string t1 = AddEvent(cal, Timed("Morning", "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z"));
  // 23:30 UTC on the tenth is 00:30 on the eleventh in Berlin. The end, 01:30 at +01:00, is 00:30
  // UTC, one hour later.
  const std::string t2 = AddEvent(cal, Timed("After midnight", "2026-03-10T23:30:00+00:00", "2026-03-11T01:30:00+01:00"));
  const std::string a1 = AddEvent(cal, AllDay("The eleventh", "2026-03-11", "2026-03-12"));
  // Instance ids are the series id, an underscore and the instance's start in UTC. Deleting one
  // leaves a cancelled row that refers to the series.
  ASSERT_TRUE(Sandbox().EventDelete(FUser, cal, series + "_20260309T070000Z", {}).Ok());  // one date left out
  // Makes t1 the last change, so that in the updated order it moves from second of the timed
  // events to the end.
  ASSERT_TRUE(Sandbox().EventUpdate(FUser, cal, t1, json{{"description", "changed last"}}, true, {}).Ok());
  auto store = OpenStore();
  SyncAll(*store);

  // Local midnights in Berlin: the eleventh is 23:00 UTC on 10 March.
  const TDateTime eleventh = EncodeDate(2026, 3, 11), twelfth = EncodeDate(2026, 3, 12);
  struct Case {
    const char* Name;
    TDateTime From, To;
    Ordered Order;
    bool WithCancelled;
    std::vector<std::string> Ids;
  };
  const std::string cancelled = series + "_20260309T070000Z";
  // The tenth runs from 9 March 23:00 UTC to 10 March 23:00 UTC. It holds a2 and t1, but not t2
  // (23:30 UTC) or a1 (starting exactly at the bound), so To is exclusive. On the eleventh a2 is
  // left out because it ends exactly at From.
  const Case cases[] = {
      // All-day dates at local midnight: the eleventh (23:00 UTC on the tenth) comes before the event at
      // 00:30 local time, and after the one at 09:00 on the tenth.
      {"all by start", 0, 0, Ordered::gceoStartTime, false, {series, a2, t1, a1, t2}},
      {"the eleventh, local", eleventh, twelfth, Ordered::gceoStartTime, false, {series, a1, t2}},
      {"the tenth, local", EncodeDate(2026, 3, 10), eleventh, Ordered::gceoStartTime, false, {series, a2, t1}},
      {"before the series", EncodeDate(2026, 2, 1), EncodeDate(2026, 3, 2), Ordered::gceoStartTime, false, {}},
      {"from the twelfth on", twelfth, 0, Ordered::gceoStartTime, false, {series}},
      {"by last change", 0, 0, Ordered::gceoUpdated, false, {series, a2, t2, a1, t1}},
      {"with the date left out", 0, twelfth, Ordered::gceoNone, true, {series, a2, t1, t2, a1, cancelled}},
  };
  // Unordered queries are compared as sets, ordered ones element by element.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto ids = Ids(store->Events(cal, c.From, c.To, c.Order, c.WithCancelled));
    if (c.Order == Ordered::gceoNone) {
      EXPECT_EQ(Sorted(ids), Sorted(c.Ids));
    } else {
      EXPECT_EQ(ids, c.Ids);
    }
  }
  const auto weekly = *store->Event(cal, series);
  EXPECT_TRUE(weekly.Recurring);
  const auto day = *store->Event(cal, a1);
  EXPECT_TRUE(day.AllDay);
  // An all-day event of one date spans 86 400 000 ms, a full day in milliseconds.
  EXPECT_EQ(day.EndMs - day.StartMs, 86400000);
  EXPECT_EQ(store->Event(cal, cancelled)->RecurringEventId, series);
}

// ---- a sync killed on the way ----

class CalendarStoreKillTest : public CalendarStoreTest {
protected:
  // Small pages: a listing of a few dozen events takes several.
  static constexpr int32_t kPageSize = 10;
  // Pages the store like the helper process, which gets the same size through its environment.
  std::unique_ptr<TduxGoogleCalendarStore> OpenSmallPaged(const fs::path& aDir) {
    TduxGoogleCalendarStoreOptions options;
    options.EventPageSize = kPageSize;
    return OpenStore(aDir, options);
  }

  struct Run {
    std::string Output;
    bool Killed = false;
  };

  // The helper's sync on the store in aDir; killed (SIGKILL) as soon as it says it reached aStopAt.
  Run RunHelper(const fs::path& aDir, const std::vector<std::string>& aSync, const std::string& aStopAt) {
    // The helper is given the store folder, the server, its CA file, the delegated key and the
    // user, followed by the sync to run: "list", or "events" and a calendar id.
    std::vector<std::string> args = {STORE_SYNC_HELPER,
                                     aDir.string(),
                                     FServer->BaseURL(),
                                     FServer->CAFile(),
                                     (FKeyDir / "delegated.json").string(),
                                     FUser};
    args.insert(args.end(), aSync.begin(), aSync.end());
    std::vector<std::string> env;
    // Any inherited stop variable is dropped, so only the one given here applies to the child.
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("VANTREL_STORE_STOP_AT=", 0) != 0) env.push_back(*e);
    if (!aStopAt.empty()) env.push_back("VANTREL_STORE_STOP_AT=" + aStopAt);
    env.push_back("VANTREL_STORE_PAGE_SIZE=" + std::to_string(kPageSize));
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // O_CLOEXEC keeps the parent's ends of the pipes from leaking into the child past exec. The
    // copies made by dup2 do not carry the flag, so stdin and stdout survive.
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    // In the child, only async-signal-safe calls run between fork and exec. A failed exec exits
    // with 127 without running the parent's cleanup.
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    Run run;
    char c;
    // Reads a single line, one byte at a time, so nothing past the helper's first report is
    // consumed.
    while (::read(out[0], &c, 1) == 1) {
      run.Output += c;
      if (c == '\n') break;
    }
    // SIGKILL gives the helper no chance to clean up, as if the process had died at that point.
    if (run.Output.rfind("stopped ", 0) == 0) {
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Killed only counts SIGKILL. Any other ending must be a normal exit with status 0.
    run.Killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!run.Killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::close(in[1]);
    ::close(out[0]);
    return run;
  }

  // A normal open that must raise no notice: the file must not look damaged.
  std::string DumpOf(const fs::path& aDir) {
    auto store = OpenStore(aDir);
    EXPECT_TRUE(store->Notices().empty());
    return Dump(*store);
  }

  struct Row {
    std::string Point;
    bool After;  // the sync had committed
  };

  // The sync aSync from a copy of the store in aBase: once through (the state after it), then killed at
  // each row's point; each killed copy must hold the state before or after, never a mix, and the next sync
  // brings it to the state after.
  void KillTable(const fs::path& aBase, const std::vector<std::string>& aSync, const std::vector<Row>& aRows) {
    // The base folder is copied for every run and never changed, so each row starts from the same
    // state.
    const std::string before = DumpOf(aBase);
    const fs::path through = FDir / "through";
    fs::copy(aBase, through, fs::copy_options::recursive);
    // The run with no stop point gives the state after, as the reference.
    ASSERT_EQ(RunHelper(through, aSync, "").Output, "done\n");
    const std::string after = DumpOf(through);
    // If the sync changed nothing, before and after would match and every row would pass
    // trivially.
    ASSERT_NE(WithoutTokens(before), WithoutTokens(after));
    for (const Row& row : aRows) {
      SCOPED_TRACE(row.Point);
      const fs::path dir = FDir / ("killed-" + row.Point);
      fs::copy(aBase, dir, fs::copy_options::recursive);
      const Run run = RunHelper(dir, aSync, row.Point);
      ASSERT_EQ(run.Output, "stopped " + row.Point + "\n");
      EXPECT_TRUE(run.Killed);
      // A killed copy must open without a notice and equal before or after exactly, tokens
      // included. The frozen clock makes that comparison possible.
      auto store = OpenSmallPaged(dir);
      EXPECT_TRUE(store->Notices().empty());
      EXPECT_EQ(Dump(*store), row.After ? after : before);
      // Repeats the same sync in this process; it must reach the same state as the run straight
      // through.
      if (aSync[0] == "list") {
        store->SyncCalendarList(FClient);
      } else {
        store->SyncEvents(FClient, aSync[1]);
      }
      EXPECT_EQ(Dump(*store), after);
      fs::remove_all(dir);
    }
    fs::remove_all(through);
  }

  // The sandbox's clock stands still, so that the same sync gives the same tokens in every run.
  void FreezeClock() { Sandbox().SetClock([this] { return FFrozen.load(); }); }
  // Read by the frozen clock's lambda on each call; a test moves it forward to let tokens expire.
  std::atomic<int64_t> FFrozen{RealNowMs()};
};

TEST_F(CalendarStoreKillTest, KilledDuringAFullLoad) {
  FreezeClock();
  // Twenty-five events at ten a page. Only the list is synced in base, so the events sync is a
  // full load.
  const std::string cal = SeedSandboxEvents(Sandbox(), FUser, 25);  // three pages
  const fs::path base = FDir / "base";
  OpenSmallPaged(base)->SyncCalendarList(FClient);
  KillTable(base, {"events", cal},
            {{"page", false}, {"fetched", false}, {"applying", false}, {"before-commit", false}, {"committed", true}});
}

TEST_F(CalendarStoreKillTest, KilledDuringASyncAndDuringTheReloadAfter410) {
  FreezeClock();
  const std::string cal = SeedSandboxEvents(Sandbox(), FUser, 25);
  const std::string other = NewCalendar("Elsewhere");
  const fs::path base = FDir / "base";
  {
    // Base holds tokens for both calendars from before four kinds of change on the service: an
    // update, a delete, a move out and an insert.
    auto store = OpenSmallPaged(base);
    store->SyncCalendarList(FClient);
    store->SyncEvents(FClient, cal);
    store->SyncEvents(FClient, other);
    const auto events = store->Events(cal, 0, 0, Ordered::gceoNone);
    ASSERT_TRUE(Sandbox().EventUpdate(FUser, cal, events.at(1).Id, json{{"summary", "Changed"}}, true, {}).Ok());
    ASSERT_TRUE(Sandbox().EventDelete(FUser, cal, events.at(2).Id, {}).Ok());
    ASSERT_TRUE(Sandbox().EventMove(FUser, cal, events.at(3).Id, other).Ok());
    AddEvent(cal, Timed("Inserted", "2026-09-01T09:00:00Z", "2026-09-01T10:00:00Z"));
  }
  KillTable(base, {"events", cal},
            {{"fetched", false}, {"applying", false}, {"before-commit", false}, {"committed", true}});
  // A week on, the kept token is refused: the reload is killed the same ways.
  FFrozen += 8LL * 24 * 3600 * 1000;
  // Base still holds its old token, which the service now refuses, so the same sync turns into a
  // reload through pages, and the page point can be hit again.
  KillTable(base, {"events", cal},
            {{"page", false}, {"fetched", false}, {"applying", false}, {"before-commit", false}, {"committed", true}});
}

TEST_F(CalendarStoreKillTest, KilledDuringACalendarListSync) {
  FreezeClock();
  // Leaves has an event, so the list sync also has to drop that calendar's events.
  const std::string goes = NewCalendar("Leaves", {Timed("A", "2026-09-01T09:00:00Z", "2026-09-01T10:00:00Z")});
  const fs::path base = FDir / "base";
  {
    auto store = OpenStore(base);
    SyncAll(*store);
  }
  ASSERT_TRUE(Sandbox().CalendarDelete(FUser, goes, {}).Ok());
  NewCalendar("Arrives");
  KillTable(base, {"list"}, {{"fetched", false}, {"applying", false}, {"before-commit", false}, {"committed", true}});
}

}  // namespace
