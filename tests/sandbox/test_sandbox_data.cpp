// State kept in a data folder: restarts go on where the last run stopped (events, sync tokens, deleted
// events, OAuth2 refresh tokens, service accounts), the file is replaced atomically and a damaged one stops
// the start; the sample data and the seeded event calendars.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "SandboxTestClient.h"
#include "SandboxTestJWT.h"
#include "SandboxTestProgram.h"
#include "duxSandbox_Seed.h"
#include "duxSandbox_Server.h"

using nlohmann::json;

namespace {

const std::string kUser = TduxSandboxCalendarAuth::kSandboxUserEmail;
const std::string kScope = "https://www.googleapis.com/auth/calendar";

// Builds server options that differ from the defaults only in the data folder, so each server in
// these tests saves to aFolder and, when started again on it, reads back what was saved there.
TduxSandboxServerOptions DataOptions(const std::string& aFolder) {
  TduxSandboxServerOptions options;
  options.DataDir = aFolder;
  return options;
}

// Issues an access token directly through the server's OAuth2 part for its first registered
// client, with no HTTP sign-in; front() requires that the server has at least one client.
std::string Token(TduxSandboxServer& aServer) {
  return aServer.OAuth2().IssueAccessToken(aServer.OAuth2().Clients().front().ClientId, kScope);
}

// The body carries dateTime values without a timeZone; for example TimedEvent("Gone",
// "2026-06-02T09:00:00Z", "2026-06-02T10:00:00Z") gives a summary plus start and end objects
// holding only those instants.
json TimedEvent(const std::string& aSummary, const std::string& aStart, const std::string& aEnd) {
  return {{"summary", aSummary}, {"start", {{"dateTime", aStart}}}, {"end", {{"dateTime", aEnd}}}};
}

// Collects only the names of the folder's direct entries, not their full paths, so a subfolder
// such as "certs" counts as one name; directory_iterator throws if the folder does not exist.
std::set<std::string> Names(const std::string& aFolder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(aFolder)) names.insert(entry.path().filename());
  return names;
}

// ---- the store's own state ----

TEST(SandboxStoreState, ALoadedStoreAnswersAsTheSavedOne) {
  // Both stores read this one variable through their clocks, so timestamps rendered by the first
  // and the second store match and whole listings can be compared.
  int64_t now = 1780000000000;
  TduxSandboxCalendarStore first;
  first.SetClock([&] { return now; });
  const std::string alice = "alice@example.test", bob = "bob@example.test";
  // The non-ASCII summary checks that a save followed by a load keeps UTF-8 text byte for byte.
  json cal = json::parse(first.CalendarInsert(alice, {{"summary", "Ünïcode 日本"}, {"timeZone", "UTC"}}).Body);
  std::string calId = cal["id"];
  // Bob gets reader access and the calendar on his own list with a colour, so his calendar list is
  // one of the listings compared after the load.
  ASSERT_TRUE(first.AclInsert(alice, calId, {{"role", "reader"}, {"scope", {{"type", "user"}, {"value", bob}}}}).Ok());
  ASSERT_TRUE(first.CalendarListInsert(bob, {{"id", calId}, {"colorId", "7"}}, {}).Ok());
  json series = json::parse(first.EventInsert(alice, calId,
                                              {{"summary", "Series"},
                                               {"start", {{"dateTime", "2026-06-01T09:00:00Z"}, {"timeZone", "UTC"}}},
                                               {"end", {{"dateTime", "2026-06-01T10:00:00Z"}, {"timeZone", "UTC"}}},
                                               {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=4"}}})
                                .Body);
  std::string seriesId = series["id"];
  // The suffix names the second weekly occurrence (June 1 at 09:00Z plus 7 days); updating only
  // that instance stores an exception that must survive the load.
  ASSERT_TRUE(first.EventUpdate(alice, calId, seriesId + "_20260608T090000Z", {{"summary", "Moved"}}, true, {}).Ok());
  json gone = json::parse(first.EventInsert(alice, calId, TimedEvent("Gone", "2026-06-02T09:00:00Z", "2026-06-02T10:00:00Z")).Body);
  // The deleted event stays as a tombstone, which the showDeleted listings and later syncs must
  // still see after the load.
  ASSERT_EQ(first.EventDelete(alice, calId, gone["id"], {}).Status, 204);
  json other = json::parse(first.CalendarInsert(alice, {{"summary", "Dropped"}}).Body);
  ASSERT_EQ(first.CalendarDelete(alice, other["id"], {}).Status, 204);
  // One open watch channel; ChannelCount on the loaded store must report it too.
  ASSERT_TRUE(first.Watch(alice, calId, "uri", {{"id", "ch1"}, {"type", "web_hook"}, {"address", "https://x.test/"}}).Ok());
  json listing = json::parse(first.EventList(alice, calId, {}).Body);
  // The token is taken after every change so far, so a sync with it on the second store may return
  // only what changed later.
  std::string syncToken = listing["nextSyncToken"];

  json saved = first.SaveState();
  TduxSandboxCalendarStore second;
  second.SetClock([&] { return now; });
  second.LoadState(saved);
  // Saving the loaded state again yields the same JSON, so the load neither drops nor adds data.
  EXPECT_EQ(second.SaveState(), saved);
  EXPECT_EQ(second.ChannelCount(), 1u);

  // Every listing reads the same, rendered anew from the loaded data.
  const std::vector<std::pair<std::string, TduxSandboxCalendarParams>> listings = {
      {"events", {{"showDeleted", "true"}}}, {"instances", {{"showDeleted", "true"}}}, {"list", {{"showDeleted", "true"}}},
      {"acl", {}}, {"bob", {}}};
  for (const auto& [what, params] : listings) {
    auto run = [&](TduxSandboxCalendarStore& aStore) {
      if (what == "events") return aStore.EventList(alice, calId, params).Body;
      if (what == "instances") return aStore.EventInstances(alice, calId, seriesId, params).Body;
      if (what == "list") return aStore.CalendarListList(alice, params).Body;
      if (what == "acl") return aStore.AclList(alice, calId, params).Body;
      return aStore.CalendarListList(bob, params).Body;
    };
    // The nextSyncToken is removed from both sides, so only the rendered items and other fields
    // must match.
    json a = json::parse(run(first)), b = json::parse(run(second));
    a.erase("nextSyncToken");
    b.erase("nextSyncToken");
    EXPECT_EQ(a, b) << what;
  }
  // The sync token of the first store goes on in the second: later changes, and the one deleted before.
  ASSERT_TRUE(second.EventInsert(alice, calId, TimedEvent("After", "2026-06-03T09:00:00Z", "2026-06-03T10:00:00Z")).Ok());
  // "Gone" was deleted before the token was issued, so the sync returns just the one event
  // inserted on the second store: one item.
  TduxSandboxCalendarResult sync = second.EventList(alice, calId, {{"syncToken", syncToken}});
  ASSERT_EQ(sync.Status, 200) << sync.Message;
  json items = json::parse(sync.Body)["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["summary"], "After");
  // New changes take values after the saved ones: etags never repeat.
  EXPECT_NE(items[0]["etag"], series["etag"]);
}

TEST(SandboxStoreState, RefusesAStateItCannotReadAndKeepsItsData) {
  TduxSandboxCalendarStore store;
  ASSERT_TRUE(store.EventInsert(kUser, "primary", TimedEvent("Kept", "2026-06-02T09:00:00Z", "2026-06-02T10:00:00Z")).Ok());
  json good = store.SaveState();
  // Shapes that are not a saved state at all: an array, an empty object and an object with an
  // unknown format.
  std::vector<json> bad = {json::array(), json::object(), {{"format", "other"}}};
  // Each required top-level member is removed in turn, adding five more broken states.
  for (const char* member : {"version", "calendars", "users", "change", "storeId"}) {
    json broken = good;
    broken.erase(member);
    bad.push_back(broken);
  }
  json wrongType = good;
  // An event entry whose data is a number instead of an object.
  wrongType["calendars"][0]["events"] = {{"x", {{"data", 5}, {"change", 1}}}};
  bad.push_back(wrongType);
  json wrongRole = good;
  // An ACL entry with a role the store does not know.
  wrongRole["calendars"][0]["acl"].begin().value()["role"] = "emperor";
  bad.push_back(wrongRole);
  for (const json& state : bad) {
    // Each load must throw, and the event count of 1 must hold afterwards, so a rejected state
    // leaves the data already in the store untouched.
    EXPECT_THROW(store.LoadState(state), std::runtime_error) << state.dump().substr(0, 200);
    EXPECT_EQ(store.EventCount(kUser), 1u);
  }
}

// ---- the server's data folder ----

TEST(SandboxDataFolder, ARestartKeepsEventsSyncTokensAndDeletions) {
  TTestFolder folder;
  // The data subfolder does not exist yet; the server creates it, which is why its mode is checked
  // below.
  std::string data = folder.Path + "/data";
  std::string kept, deleted, syncToken, keptText, calendarId, instanceId;
  {
    TduxSandboxServer server(DataOptions(data));
    server.Start();
    // A fresh folder holds nothing to load.
    EXPECT_FALSE(server.StateLoaded());
    TCurlClient client(server.CAFile(), server.Port(), TProto::H2);
    std::string token = Token(server);
    TApiReply cal = TestApiCall(client, token, "POST", "/calendar/v3/calendars", {{"summary", "Zweiter Kalender"}});
    ASSERT_EQ(cal.Status, 200) << cal.Text;
    calendarId = cal.Body["id"];
    const std::string events = "/calendar/v3/calendars/primary/events";
    TApiReply a = TestApiCall(client, token, "POST", events, TimedEvent("Bleibt ✓", "2026-06-02T09:00:00Z", "2026-06-02T10:00:00Z"));
    TApiReply b = TestApiCall(client, token, "POST", events, TimedEvent("Goes", "2026-06-03T09:00:00Z", "2026-06-03T10:00:00Z"));
    json seriesBody = TimedEvent("Weekly", "2026-06-01T08:00:00Z", "2026-06-01T09:00:00Z");
    seriesBody["recurrence"] = {"RRULE:FREQ=WEEKLY;COUNT=3"};
    seriesBody["start"]["timeZone"] = seriesBody["end"]["timeZone"] = "UTC";
    TApiReply series = TestApiCall(client, token, "POST", events, seriesBody);
    ASSERT_EQ(series.Status, 200) << series.Text;
    // The weekly series starts June 1 at 08:00Z, so this suffix picks its second occurrence,
    // patched below into an exception.
    instanceId = series.Body["id"].get<std::string>() + "_20260608T080000Z";
    ASSERT_EQ(TestApiCall(client, token, "PATCH", events + "/" + instanceId, {{"summary", "Exception"}}).Status, 200);
    kept = a.Body["id"];
    deleted = b.Body["id"];
    TApiReply list = TestApiCall(client, token, "GET", events);
    ASSERT_EQ(list.Status, 200);
    // The token is taken before the delete, so after the restart a sync with it must return
    // exactly that deletion.
    syncToken = list.Body["nextSyncToken"];
    ASSERT_EQ(TestApiCall(client, token, "DELETE", events + "/" + deleted).Status, 204);
    // The kept event's full reply text, compared byte for byte with the reply after the restart.
    keptText = TestApiCall(client, token, "GET", events + "/" + kept).Text;
    server.Stop();
  }
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  // The data folder is private to its owner (0700) and the state file readable and writable only
  // by the owner (0600).
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data + "/state.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file left, and the journal is folded into the snapshot.
  EXPECT_EQ(Names(data), (std::set<std::string>{"certs", "lock", "state.json"}));

  // A new server on the same folder; StateLoaded must now report that it read the saved state.
  TduxSandboxServer server(DataOptions(data));
  server.Start();
  EXPECT_TRUE(server.StateLoaded());
  TCurlClient client(server.CAFile(), server.Port(), TProto::H2);
  std::string token = Token(server);
  const std::string events = "/calendar/v3/calendars/primary/events";
  EXPECT_EQ(TestApiCall(client, token, "GET", events + "/" + kept).Text, keptText);
  EXPECT_EQ(TestApiCall(client, token, "GET", "/calendar/v3/calendars/" + calendarId).Body["summary"], "Zweiter Kalender");
  EXPECT_EQ(TestApiCall(client, token, "GET", events + "/" + instanceId).Body["summary"], "Exception");
  // Of the changes after the token, only the delete remains, so the single item is the deleted
  // event with status cancelled.
  TApiReply sync = TestApiCall(client, token, "GET", events + "?syncToken=" + syncToken);
  ASSERT_EQ(sync.Status, 200) << sync.Text;
  ASSERT_EQ(sync.Body["items"].size(), 1u) << sync.Text;
  EXPECT_EQ(sync.Body["items"][0]["id"], deleted);
  EXPECT_EQ(sync.Body["items"][0]["status"], "cancelled");
}

TEST(SandboxDataFolder, TheCertificatesStayTheSame) {
  TTestFolder folder;
  std::string data = folder.Path + "/data";
  std::string ca;
  {
    TduxSandboxServer server(DataOptions(data));
    server.Start();
    // The CA lives inside the data folder, so a second start can find it and reuse it.
    EXPECT_EQ(server.CAFile(), data + "/certs/ca.pem");
    ca = TestReadFile(server.CAFile());
  }
  TduxSandboxServer server(DataOptions(data));
  server.Start();
  EXPECT_EQ(TestReadFile(server.CAFile()), ca);
  // CreatedCA false shows the second start read the existing CA instead of making a new one.
  EXPECT_FALSE(server.Certificates().CreatedCA);
}

TEST(SandboxDataFolder, ASignedInClientStillRefreshesAfterARestart) {
  TTestFolder folder;
  std::string data = folder.Path + "/data";
  TduxSandboxServerOptions options = DataOptions(data);
  // With AutoApprove the auth endpoint answers with a 302 carrying a code, so no consent step is
  // needed.
  options.OAuth2Options.AutoApprove = true;
  std::string refreshToken, clientId, secret, keyFile;
  {
    TduxSandboxServer server(options);
    server.Start();
    clientId = server.OAuth2().Clients().front().ClientId;
    secret = server.OAuth2().Clients().front().ClientSecret;
    // The returned key file is JSON text; its key id, client email and private key are used after
    // the restart to sign an assertion.
    keyFile = server.OAuth2().ServiceAccounts().CreateServiceAccount(server.BaseURL());
    TCurlClient client(server.CAFile(), server.Port(), TProto::H1);
    TReply auth = client.Get("/o/oauth2/auth?response_type=code&client_id=" + clientId +
                             "&redirect_uri=http://127.0.0.1:8080&scope=" + FormEncode(kScope) + "&state=s");
    ASSERT_EQ(auth.Status, 302) << auth.Body;
    std::string location = auth.Header("location");
    std::size_t at = location.find("code=");
    ASSERT_NE(at, std::string::npos);
    // Takes the text between "code=" and the next '&'; for "…?code=abc&state=s" that is "abc". If
    // no '&' follows, find returns npos and the length wraps, so the rest of the string is taken.
    std::string code = location.substr(at + 5, location.find('&', at) - at - 5);
    TFetch exchange;
    exchange.Method = "POST";
    exchange.Path = "/o/oauth2/token";
    exchange.SendBody = true;
    exchange.Body = "grant_type=authorization_code&code=" + code + "&redirect_uri=http://127.0.0.1:8080&client_id=" +
                    clientId + "&client_secret=" + secret;
    exchange.Headers = {"Content-Type: application/x-www-form-urlencoded"};
    TReply tokens = client.Fetch(exchange);
    ASSERT_EQ(tokens.Status, 200) << tokens.Body;
    refreshToken = json::parse(tokens.Body)["refresh_token"];
  }
  TduxSandboxServer server(options);
  server.Start();
  // The client secret is the same after the restart, so a client configured before it keeps
  // working.
  EXPECT_EQ(server.OAuth2().Clients().front().ClientSecret, secret);
  TCurlClient client(server.CAFile(), server.Port(), TProto::H2);
  TFetch refresh;
  refresh.Method = "POST";
  refresh.Path = "/o/oauth2/token";
  refresh.SendBody = true;
  refresh.Body = "grant_type=refresh_token&refresh_token=" + refreshToken + "&client_id=" + clientId +
                 "&client_secret=" + secret;
  refresh.Headers = {"Content-Type: application/x-www-form-urlencoded"};
  TReply refreshed = client.Fetch(refresh);
  ASSERT_EQ(refreshed.Status, 200) << refreshed.Body;
  std::string accessToken = json::parse(refreshed.Body)["access_token"];
  EXPECT_EQ(TestApiCall(client, accessToken, "GET", "/calendar/v3/users/me/calendarList").Status, 200);

  // The service account registered before the restart still trades its assertions for tokens.
  json key = json::parse(keyFile);
  // The assertion is valid for ten minutes from now and is addressed to the server's /token
  // endpoint, the path it is posted to below.
  long long now = TestUnixNow();
  std::string assertion = TestSignJWT({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key["private_key_id"]}},
                                      {{"iss", key["client_email"]}, {"scope", kScope}, {"aud", server.BaseURL() + "/token"},
                                       {"iat", now}, {"exp", now + 600}},
                                      key["private_key"]);
  TFetch grant;
  grant.Method = "POST";
  grant.Path = "/token";
  grant.SendBody = true;
  grant.Body = "grant_type=" + FormEncode("urn:ietf:params:oauth:grant-type:jwt-bearer") + "&assertion=" + assertion;
  grant.Headers = {"Content-Type: application/x-www-form-urlencoded"};
  TReply granted = client.Fetch(grant);
  EXPECT_EQ(granted.Status, 200) << granted.Body;
}

// Waits for a write to a file of the folder, up to the limit.
bool WaitForWrite(int aInotify, int aLimitMs) {
  // Polls the one inotify descriptor; a timeout (0) or an error (negative) gives false. The read
  // drains the pending events so the next call waits for a new write; their contents are not
  // examined.
  pollfd p{aInotify, POLLIN, 0};
  if (::poll(&p, 1, aLimitMs) <= 0) return false;
  char buffer[4096];
  return ::read(aInotify, buffer, sizeof buffer) > 0;
}

TEST(SandboxDataFolder, ChangesAreSavedWhileRunning) {
  TTestFolder folder;
  std::string data = folder.Path + "/data";
  TduxSandboxServer server(DataOptions(data));
  server.Start();
  // Non-blocking inotify on the folder itself: IN_MODIFY fires for a write to any file directly
  // inside it.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, data.c_str(), IN_MODIFY), 0);
  // The change goes straight into the store, not through a request, so nothing waits for it to be
  // saved; only the server's own writer can put it on disk.
  json made = json::parse(server.Calendar().CalendarInsert(kUser, {{"summary", "Saved while running"}}).Body);
  // Without a stop, and without a request to wait for it: the writer saves on its own, soon.
  bool saved = false;
  // Up to ten writes are awaited, each for at most 10 seconds; the loop ends once the journal
  // holds the new calendar's id, or on the first timeout with saved still false.
  for (int i = 0; i < 10 && !saved; ++i) {
    if (!WaitForWrite(watch, 10000)) break;
    saved = TestReadFile(data + "/journal").find(made["id"].get<std::string>()) != std::string::npos;
  }
  ::close(watch);
  EXPECT_TRUE(saved);
  // While running, a journal sits beside the snapshot and no temporary file is left over.
  EXPECT_EQ(Names(data), (std::set<std::string>{"certs", "journal", "lock", "state.json"}));
}

// The reply to a change is the promise that it is kept: by the time it arrives the change is in the
// journal, whichever protocol carried it, and the snapshot was not rewritten for it.
TEST(SandboxDataFolder, AReplyComesOnceItsChangeIsInTheJournal) {
  TTestFolder folder;
  std::string data = folder.Path + "/data";
  TduxSandboxServer server(DataOptions(data));
  server.Start();
  // The snapshot as it was at start, compared at the end to show that changes went only to the
  // journal.
  std::string snapshot = TestReadFile(data + "/state.json");
  std::string token = Token(server);
  // The same check over HTTP/2 and HTTP/1.1, each with its own client.
  for (TProto proto : {TProto::H2, TProto::H1}) {
    TCurlClient client(server.CAFile(), server.Port(), proto);
    TApiReply made = TestApiCall(client, token, "POST", "/calendar/v3/calendars/primary/events",
                                 TimedEvent("Kept", "2026-06-02T09:00:00Z", "2026-06-02T10:00:00Z"));
    ASSERT_EQ(made.Status, 200) << made.Text;
    // The journal is read right after the reply, with no waiting, so the record must already be
    // there.
    EXPECT_NE(TestReadFile(data + "/journal").find(made.Body["id"].get<std::string>()), std::string::npos);
    TApiReply gone = TestApiCall(client, token, "DELETE", "/calendar/v3/calendars/primary/events/" + made.Body["id"].get<std::string>());
    ASSERT_EQ(gone.Status, 204);
    std::string journal = TestReadFile(data + "/journal");
    // Searching back from size-2 skips the final record's own newline, so last lands on the
    // newline before that record; with a single line it is npos and the search starts at 0.
    std::size_t last = journal.rfind('\n', journal.size() - 2);
    // The last record, written for the delete, must carry the cancelled status.
    EXPECT_NE(journal.find("\"cancelled\"", last == std::string::npos ? 0 : last), std::string::npos);
  }
  EXPECT_EQ(TestReadFile(data + "/state.json"), snapshot);
}

TEST(SandboxDataFolder, ADamagedStateStopsTheStartAndStaysAsItWas) {
  TTestFolder folder;
  std::string data = folder.Path + "/data";
  {
    TduxSandboxServer server(DataOptions(data));
    server.Start();
    // The test below needs state.json to hold this event, since it reads the first event key of
    // calendars[0] from it.
    ASSERT_TRUE(server.Calendar().EventInsert(kUser, "primary", TimedEvent("x", "2026-06-02T09:00:00Z", "2026-06-02T10:00:00Z")).Ok());
  }
  std::string good = TestReadFile(data + "/state.json");
  ASSERT_FALSE(good.empty());
  json parsed = json::parse(good);
  json noCalendar = parsed;
  // A state without its calendar part.
  noCalendar.erase("calendar");
  json badStore = parsed;
  // Calendars given as a number instead of a list.
  badStore["calendar"]["calendars"] = 5;
  json badKey = parsed;
  // A service account whose public key is not a key.
  badKey["oauth2"]["serviceAccounts"]["accounts"] = {{{"email", "a@b"}, {"keyId", "k"}, {"publicKey", "nope"}, {"clientId", "1"}, {"canActForUsers", false}}};
  // Numbers that would wrap, round or overflow the etags and tokens made from them.
  auto with = [&](const json::json_pointer& aWhere, const json& aValue) {
    json changed = parsed;
    changed[aWhere] = aValue;
    return changed.dump();
  };
  // A pointer to the first event of the first calendar; the object key is the event id.
  std::string firstEvent = "/calendar/calendars/0/events/" + parsed["calendar"]["calendars"][0]["events"].begin().key();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"not JSON", "\x01\x02garbage"},
      {"no calendar", noCalendar.dump()},
      {"bad calendars", badStore.dump()},
      {"bad key", badKey.dump()},
      {"huge epoch", with("/calendar/epoch"_json_pointer, 1e308)},
      {"negative snapshotSerial", with("/calendar/snapshotSerial"_json_pointer, -1)},
      {"fractional change", with("/calendar/change"_json_pointer, 2.5)},
      {"change beyond 2^53", with("/calendar/change"_json_pointer, (1ull << 53) + 1)},
      {"negative event change", with(json::json_pointer(firstEvent + "/change"), -3)},
      {"huge updatedMs", with("/calendar/calendars/0/updatedMs"_json_pointer, 1e300)},
      {"negative journalSeq", with("/journalSeq"_json_pointer, -1)},
      {"fractional service account count", with("/oauth2/serviceAccounts/created"_json_pointer, 0.5)},
  };
  // Each case overwrites state.json and tries a fresh start on the folder.
  for (const auto& [what, text] : cases) {
    {
      std::ofstream out(data + "/state.json", std::ios::binary | std::ios::trunc);
      out << text;
    }
    TduxSandboxServer server(DataOptions(data));
    try {
      server.Start();
      ADD_FAILURE() << what << ": started";
    } catch (const std::runtime_error& e) {
      // The start must fail with a runtime_error whose message mentions the state.
      EXPECT_NE(std::string(e.what()).find("state"), std::string::npos) << what << ": " << e.what();
    }
    EXPECT_FALSE(server.Active()) << what;
    server.Stop();
    // After the refused start and a Stop, the file still holds exactly the damaged text, so
    // nothing rewrote or repaired it.
    EXPECT_EQ(TestReadFile(data + "/state.json"), text) << what << ": the file was changed";
  }
}

// ---- seeding ----

TEST(SandboxSeed, TheSampleDataHasCalendarsSeriesAndAllDayEvents) {
  // Without a data folder the seed goes into memory only.
  TduxSandboxServerOptions options;
  options.Seed = true;
  TduxSandboxServer server(options);
  server.Start();
  TduxSandboxCalendarStore& store = server.Calendar();
  json calendars = json::parse(store.CalendarListList(kUser, {}).Body)["items"];
  // Seeding makes two calendars for the user: the primary one and one more.
  ASSERT_EQ(calendars.size(), 2u);
  std::string second;
  for (const json& c : calendars)
    if (!c.value("primary", false)) second = c["id"];
  ASSERT_FALSE(second.empty());
  EXPECT_GE(store.EventCount(second), 1u);
  json items = json::parse(store.EventList(kUser, "primary", {}).Body)["items"];
  ASSERT_GE(items.size(), 4u);
  bool weekly = false, exdate = false, allDay = false, timed = false, nonAscii = false;
  for (const json& e : items) {
    for (const json& line : e.value("recurrence", json::array())) {
      std::string text = line;
      weekly = weekly || (text.starts_with("RRULE:") && text.find("FREQ=WEEKLY") != std::string::npos);
      exdate = exdate || text.starts_with("EXDATE");
    }
    allDay = allDay || e["start"].contains("date");
    timed = timed || e["start"].contains("dateTime");
    // In UTF-8 every byte of a non-ASCII character is 0x80 or above, so a single such byte
    // suffices.
    for (unsigned char c : e["summary"].get<std::string>()) nonAscii = nonAscii || c >= 0x80;
  }
  EXPECT_TRUE(weekly);
  EXPECT_TRUE(exdate);
  EXPECT_TRUE(allDay);
  EXPECT_TRUE(timed);
  EXPECT_TRUE(nonAscii);
}

TEST(SandboxSeed, ANewDataFolderIsSeededOnce) {
  TTestFolder folder;
  TduxSandboxServerOptions options = DataOptions(folder.Path + "/data");
  options.Seed = true;
  std::size_t count = 0;
  {
    TduxSandboxServer server(options);
    server.Start();
    count = server.Calendar().EventCount(kUser);
    EXPECT_GT(count, 0u);
  }
  TduxSandboxServer server(options);
  server.Start();
  // The second start with Seed still set keeps the same count and two calendars, so seeding is
  // applied only to a folder that had no state.
  EXPECT_EQ(server.Calendar().EventCount(kUser), count);
  EXPECT_EQ(json::parse(server.Calendar().CalendarListList(kUser, {}).Body)["items"].size(), 2u);
}

TEST(SandboxSeed, SeedEventsMakesThatManyEventsPagedWithoutGapsAndAlike) {
  // With 250 per page, 1200 events take five pages: four of 250 and one of 200.
  const std::size_t kCount = 1200;
  TduxSandboxCalendarStore first, second;
  // Returns the id of the calendar it filled; two separate stores are seeded so their contents can
  // be compared at the end.
  std::string id = SeedSandboxEvents(first, kUser, kCount);
  std::string other = SeedSandboxEvents(second, kUser, kCount);
  EXPECT_EQ(first.EventCount(id), kCount);
  // A second call finds the calendar it made.
  EXPECT_EQ(SeedSandboxEvents(first, kUser, kCount), id);
  EXPECT_EQ(first.EventCount(id), kCount);

  std::vector<json> pages;
  std::set<std::string> ids, summaries;
  std::string pageToken;
  bool attendees = false, reminders = false, recurring = false, allDay = false;
  do {
    TduxSandboxCalendarParams params = {{"maxResults", "250"}};
    if (!pageToken.empty()) params.emplace_back("pageToken", pageToken);
    TduxSandboxCalendarResult r = first.EventList(kUser, id, params);
    ASSERT_EQ(r.Status, 200) << r.Message;
    json page = json::parse(r.Body);
    for (const json& e : page["items"]) {
      ids.insert(e["id"].get<std::string>());
      summaries.insert(e["summary"].get<std::string>());
      EXPECT_GE(e["description"].get<std::string>().size(), 200u);
      attendees = attendees || e["attendees"].size() > 1;
      reminders = reminders || !e["reminders"]["useDefault"].get<bool>();
      recurring = recurring || e.contains("recurrence");
      allDay = allDay || e["start"].contains("date");
    }
    pageToken = page.value("nextPageToken", std::string());
    pages.push_back(std::move(page));
  } while (!pageToken.empty() && pages.size() < 20);
  EXPECT_EQ(pages.size(), 5u);
  EXPECT_EQ(ids.size(), kCount);
  EXPECT_EQ(summaries.size(), kCount);
  // Summaries are numbered with five zero-padded digits from 00001 to 01200, so both ends present
  // means none are missing at the edges.
  EXPECT_TRUE(summaries.count("Seed event 00001"));
  EXPECT_TRUE(summaries.count("Seed event 01200"));
  EXPECT_TRUE(attendees && reminders && recurring && allDay);

  // The same count gives the same content (ids and stamps aside).
  auto content = [&](TduxSandboxCalendarStore& aStore, const std::string& aId) {
    std::set<std::string> out;
    json items = json::parse(aStore.EventList(kUser, aId, {{"maxResults", "2500"}}).Body)["items"];
    for (json& e : items) {
      for (const char* name : {"id", "etag", "htmlLink", "iCalUID", "created", "updated", "organizer"}) e.erase(name);
      out.insert(e.dump());
    }
    return out;
  };
  // Two stores seeded separately with the same count give the same set of event contents.
  EXPECT_TRUE(content(first, id) == content(second, other));
}

}  // namespace
