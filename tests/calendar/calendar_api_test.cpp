// The Calendar API operations against the sandbox. What each operation puts on the wire is read back from the
// sandbox's echo route (the API root pointed at it): verb, path, query in order, content type and body, and
// every request is checked against the service's discovery document. Then every operation runs against the
// sandbox's Calendar API in each way of signing in.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../oauth2/oauth2_test_support.h"
#include "calendar_test_support.h"
#include "duxHTTP_Google_Calendar_API.h"
#include "duxSandbox_Server.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Percent-decoding written here, independent of the code under test.
std::string Decode(const std::string& aText) {
  // Decoded bytes collect here. std::stoi with base 16 turns each two-digit escape into one byte,
  // so a UTF-8 character sent as several escapes comes back as the same bytes it started as.
  std::string out;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    // An escape is decoded only when two more characters follow and both are hex digits: "%41"
    // becomes "A", while "100%" or "%zz" are copied unchanged. The unsigned char casts keep
    // std::isxdigit defined for bytes above 127, such as those of UTF-8 text.
    if (aText[i] == '%' && i + 2 < aText.size() && std::isxdigit(static_cast<unsigned char>(aText[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(aText[i + 2]))) {
      out += static_cast<char>(std::stoi(aText.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits just consumed; the loop's own ++i then moves past them.
      i += 2;
    } else {
      // A '+' is copied as it is and never becomes a space, because this is plain
      // percent-decoding, not form decoding.
      out += aText[i];
    }
  }
  return out;
}

// Splits a raw query into decoded name/value pairs, in the order sent and keeping duplicates, so
// tests can check order, count and content together.
std::vector<std::pair<std::string, std::string>> QueryPairs(const std::string& aQuery) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // An empty query yields no pairs. Without this check the loop below would report one pair with
  // an empty name and value.
  if (aQuery.empty()) return pairs;
  std::size_t start = 0;
  // The `<=` lets a trailing empty segment through: "a=1&" gives ("a","1") and then ("",""). start
  // only passes the size after the last segment, because it is set to end + 1.
  while (start <= aQuery.size()) {
    std::size_t end = aQuery.find('&', start);
    if (end == std::string::npos) end = aQuery.size();
    std::string part = aQuery.substr(start, end - start);
    // The split uses only the first '=', so "a=b=c" gives name "a" and value "b=c", and a part
    // with no '=' gets an empty value. Decoding comes after splitting, so an escaped %26 or %3D
    // inside a value cannot split it.
    std::size_t eq = part.find('=');
    pairs.emplace_back(Decode(part.substr(0, eq)), eq == std::string::npos ? "" : Decode(part.substr(eq + 1)));
    start = end + 1;
  }
  return pairs;
}

// Scans the echo's "headers" array of [name, value] pairs and returns the value of the first
// exact, case-sensitive name match. A missing header gives an empty string, and a missing
// "headers" member makes at() throw.
std::string Header(const json& aEcho, const std::string& aName) {
  for (const json& h : aEcho.at("headers"))
    if (h.at(0).get<std::string>() == aName) return h.at(1).get<std::string>();
  return {};
}

// Only widens access to GetScopeText so tests can read the scope text. Every other behaviour is
// the client's own.
class Client : public TduxHTTP_Google_Cloud_Calendar_API_Client {
public:
  using TduxHTTP_Google_Cloud_Calendar_API_Client::GetScopeText;
};

// One sandbox for the whole suite; each test gets a fresh client.
class CalendarApiTest : public ::testing::Test {
protected:
  // Runs once for each test suite built on this fixture. It starts one sandbox with OAuth2 consent
  // approved automatically, so the OAuth2 sign-in completes without a person answering a consent
  // page.
  static void SetUpTestSuite() {
    TduxSandboxServerOptions options;
    options.OAuth2Options.AutoApprove = true;
    FServer = new TduxSandboxServer(options);
    FServer->Start();
    // The process id in the directory name keeps test processes that run side by side from sharing
    // key files.
    FKeyDir = fs::temp_directory_path() / ("vantrel-calapi-" + std::to_string(::getpid()));
    fs::create_directories(FKeyDir);
    // The ofstream is a temporary, so it is closed and flushed at the end of the statement, before
    // any client reads the file.
    auto write = [](const fs::path& aPath, const std::string& aText) { std::ofstream(aPath) << aText; };
    // Writes a plain service account key, used by the ServiceAccount mode.
    write(FKeyDir / "plain.json", FServer->OAuth2().ServiceAccounts().CreateServiceAccount(FServer->BaseURL()));
    // The key created with the third argument true is the one ActingForUser mode loads before it
    // sets a subject.
    write(FKeyDir / "delegated.json",
          FServer->OAuth2().ServiceAccounts().CreateServiceAccount(FServer->BaseURL(), {}, true));
  }
  // Deletes the sandbox and clears the pointer. remove_all is given an error_code, so a directory
  // that cannot be removed does not throw during teardown.
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
    std::error_code ec;
    fs::remove_all(FKeyDir, ec);
  }

  // The live test casts its parameters 0, 1 and 2 to these enumerators, and SignInName lists its
  // names in the same order, so the order here must not change.
  enum class TMode { OAuth2, ServiceAccount, ActingForUser };

  // Always points the client at the sandbox and its CA file first, then picks the sign-in. OAuth2
  // uses the first client registered with the sandbox. Both JWT modes load a key file written in
  // SetUpTestSuite.
  void Configure(Client& aClient, TMode aMode) {
    aClient.UseSandbox(FServer->BaseURL(), FServer->CAFile());
    if (aMode == TMode::OAuth2) {
      const TduxSandboxOAuth2Client& registered = FServer->OAuth2().Clients().front();
      aClient.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaOAuth2;
      aClient.GoogleCloudOptions().OAuth2().ClientId = registered.ClientId;
      aClient.GoogleCloudOptions().OAuth2().ClientSecret = registered.ClientSecret;
      aClient.GoogleCloudOptions().OAuth2().LocalPort = 0;
      // Authorization URLs go to the fixture's TBrowser instead of a desktop browser. The lambda
      // captures this, so the fixture must outlive every request the client makes.
      aClient.SetWebBrowserOpener([this](const std::string& aURL) { return FBrowser.Open(aURL); });
    } else {
      aClient.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaJWT;
      // ActingForUser reads the delegated key and also sets a JWT subject. ServiceAccount reads
      // the plain key and leaves the subject alone.
      aClient.LoadSettingsFromFile((FKeyDir / (aMode == TMode::ActingForUser ? "delegated.json" : "plain.json")).string());
      if (aMode == TMode::ActingForUser) aClient.GoogleCloudOptions().JWT().Subject = "user@vantrel-sandbox.test";
    }
  }

  // A client whose requests all land on the echo route.
  void SetUp() override {
    // The API root is written after Configure, so it is the last value set and every request from
    // FClient goes to the echo route, which answers with a description of the request it received.
    Configure(FClient, TMode::ServiceAccount);
    FClient.GoogleCloudOptions().Endpoints().APIRoot = FServer->BaseURL() + "/echo/calendar/v3";
  }

  // Parses without throwing. A reply that is not a JSON object is reported with its raw text, and
  // the parsed value is still returned to the caller.
  static json Echo(const std::string& aReply) {
    json echo = json::parse(aReply, nullptr, false);
    EXPECT_TRUE(echo.is_object()) << aReply;
    return echo;
  }

  // Shared by every test in the suite. The static definitions below start it as null.
  static TduxSandboxServer* FServer;
  static fs::path FKeyDir;
  // Members are built after SetUpTestSuite, so FServer is normally set here. The check gives an
  // empty CA path instead of dereferencing null if setup did not create the server.
  TBrowser FBrowser{FServer ? FServer->CAFile() : std::string()};
  Client FClient;
};

TduxSandboxServer* CalendarApiTest::FServer = nullptr;
fs::path CalendarApiTest::FKeyDir;

// ---- what goes on the wire ----

struct TWireCase {
  // Printed with every failed expectation so a failing case can be told apart from the others.
  const char* Name;
  // Returns the reply text, which for the echo route is the JSON description of the request.
  std::function<std::string(Client&)> Call;
  const char* Method;
  const char* Path;   // after the API root, as sent
  const char* Query;  // as sent ("" for none)
};

// The expected queries below show the order the client writes parameters in: mostly alphabetical,
// except that Event_List writes timeMin before timeMax.
TEST_F(CalendarApiTest, EachOperationSendsItsVerbPathAndQueryInOrder) {
  // Date plus time of day: 1 March 2026 at 09:00, and max is the same hour one day later.
  const TDateTime min = EncodeDate(2026, 3, 1) + EncodeTime(9, 0, 0, 0);
  const TDateTime max = EncodeDate(2026, 3, 2) + EncodeTime(9, 0, 0, 0);
  // With the zone set to UTC, 09:00 local is sent as 09:00:00.000Z, which is what the expected
  // queries spell out.
  ScopedTimeZone utc("UTC");
  // Parameters at their default are left out: an ACL page size of 100 or a calendar-list size of
  // 250 sends nothing, while 0 is sent as maxResults=0. A '/' in "Europe/Berlin" is escaped as
  // %2F.
  const std::vector<TWireCase> cases = {
      {"acl delete", [](Client& c) { return c.ACL_Delete("cal", "user:a@b.c"); }, "DELETE",
       "/calendars/cal/acl/user:a@b.c", ""},
      {"acl get", [](Client& c) { return c.ACL_Get("cal", "r1"); }, "GET", "/calendars/cal/acl/r1", ""},
      {"acl list default page size sends nothing", [](Client& c) { return c.ACL_List("cal", 100, "", false, ""); },
       "GET", "/calendars/cal/acl", ""},
      {"acl list zero is sent", [](Client& c) { return c.ACL_List("cal", 0, "", false, ""); }, "GET",
       "/calendars/cal/acl", "maxResults=0"},
      {"acl list all", [](Client& c) { return c.ACL_List("cal", 7, "pt", true, "st"); }, "GET", "/calendars/cal/acl",
       "maxResults=7&pageToken=pt&showDeleted=true&syncToken=st"},
      {"calendarList list default", [](Client& c) { return c.CalendarList_List(250, "", "", false, false, ""); },
       "GET", "/users/me/calendarList", ""},
      {"calendarList list all", [](Client& c) { return c.CalendarList_List(0, "writer", "p", true, true, "s"); },
       "GET", "/users/me/calendarList",
       "maxResults=0&minAccessRole=writer&pageToken=p&showDeleted=true&showHidden=true&syncToken=s"},
      {"calendarList get", [](Client& c) { return c.CalendarList_Get("cal"); }, "GET", "/users/me/calendarList/cal",
       ""},
      {"calendarList delete", [](Client& c) { return c.CalendarList_Delete("cal"); }, "DELETE",
       "/users/me/calendarList/cal", ""},
      {"calendar clear", [](Client& c) { return c.Calendar_Clear("cal"); }, "POST", "/calendars/cal/clear", ""},
      {"calendar delete", [](Client& c) { return c.Calendar_Delete("cal"); }, "DELETE", "/calendars/cal", ""},
      {"calendar get", [](Client& c) { return c.Calendar_Get("cal"); }, "GET", "/calendars/cal", ""},
      {"colors", [](Client& c) { return c.Color_Get(); }, "GET", "/colors", ""},
      {"event delete plain", [](Client& c) { return c.Event_Delete("cal", "ev", false, ""); }, "DELETE",
       "/calendars/cal/events/ev", ""},
      {"event delete all", [](Client& c) { return c.Event_Delete("cal", "ev", true, "all"); }, "DELETE",
       "/calendars/cal/events/ev", "sendNotifications=true&sendUpdates=all"},
      {"event get plain", [](Client& c) { return c.Event_Get("cal", "ev", 0, ""); }, "GET", "/calendars/cal/events/ev",
       ""},
      {"event get all", [](Client& c) { return c.Event_Get("cal", "ev", 3, "Europe/Berlin"); }, "GET",
       "/calendars/cal/events/ev", "maxAttendees=3&timeZone=Europe%2FBerlin"},
      {"event instances: timeMax before timeMin",
       [&](Client& c) { return c.Event_Instances("cal", "ev", 2, 50, "2026-03-01", "pt", true, max, min, "UTC"); },
       "GET", "/calendars/cal/events/ev/instances",
       "maxAttendees=2&maxResults=50&originalStart=2026-03-01&pageToken=pt&showDeleted=true&"
       "timeMax=2026-03-02T09:00:00.000Z&timeMin=2026-03-01T09:00:00.000Z&timeZone=UTC"},
      {"event list without dates",
       [](Client& c) {
         // Zeros, empty strings and false everywhere, dates included, must produce an empty query.
         return c.Event_List("cal", "", 0, 0, "", "", "", "", "", false, false, false, "", 0, 0, "", 0);
       },
       "GET", "/calendars/cal/events", ""},
      {"event list all: timeMin before timeMax",
       [&](Client& c) {
         // max and min sit in the same argument positions as in the Event_Instances case, yet the
         // expected query carries timeMin (from min) ahead of timeMax. The last date becomes
         // updatedMin, and the '=' in the extended properties is escaped as %3D.
         return c.Event_List("cal", "uid@x", 4, 250, "startTime", "pt", "a=1", "lunch", "b=2", true, true, true, "st",
                             max, min, "UTC", min);
       },
       "GET", "/calendars/cal/events",
       "iCalUID=uid@x&maxAttendees=4&maxResults=250&orderBy=startTime&pageToken=pt&privateExtendedProperty=a%3D1&"
       "q=lunch&sharedExtendedProperty=b%3D2&showDeleted=true&showHiddenInvitations=true&singleEvents=true&"
       "syncToken=st&timeMin=2026-03-01T09:00:00.000Z&timeMax=2026-03-02T09:00:00.000Z&timeZone=UTC&"
       "updatedMin=2026-03-01T09:00:00.000Z"},
      {"event move with empty destination", [](Client& c) { return c.Event_Move("cal", "ev", "", ""); }, "POST",
       "/calendars/cal/events/ev/move", "destination="},
      {"event move", [](Client& c) { return c.Event_Move("cal", "ev", "other", "none"); }, "POST",
       "/calendars/cal/events/ev/move", "destination=other&sendUpdates=none"},
      {"event quickAdd keeps its text whole", [](Client& c) { return c.Event_QuickAdd("cal", "Lunch = 1h & more", ""); },
       "POST", "/calendars/cal/events/quickAdd", "text=Lunch%20%3D%201h%20%26%20more"},
      {"settings get", [](Client& c) { return c.Settings_Get("timezone"); }, "GET", "/users/me/settings/timezone", ""},
      {"settings list plain", [](Client& c) { return c.Settings_List(0, "", ""); }, "GET", "/users/me/settings", ""},
      {"settings list all", [](Client& c) { return c.Settings_List(5, "p", "s"); }, "GET", "/users/me/settings",
       "maxResults=5&pageToken=p&syncToken=s"},
  };
  // Each case goes to the echo route. The raw query string is compared whole, so parameter order
  // and escaping are checked as well as content.
  for (const TWireCase& c : cases) {
    json echo = Echo(c.Call(FClient));
    EXPECT_EQ(echo.value("method", ""), c.Method) << c.Name;
    // The echo path includes the "/echo/calendar/v3" root, so the case's path is appended to it.
    EXPECT_EQ(echo.value("path", ""), std::string("/echo/calendar/v3") + c.Path) << c.Name;
    EXPECT_EQ(echo.value("query", ""), c.Query) << c.Name;
    // GET and DELETE must send no body. The default of -1 makes a missing bodyLength fail instead
    // of pass.
    if (std::string(c.Method) == "GET" || std::string(c.Method) == "DELETE") {
      EXPECT_EQ(echo.value("bodyLength", -1), 0) << c.Name;
    }
  }
}

// The expectation below shows the rule: sendNotifications is sent only when it is false and left
// out when it is true, for each of the three rule writes.
TEST_F(CalendarApiTest, NotificationSwitchOfRuleWritesIsSentOnlyWhenOff) {
  TduxGoogleCalendarResource_ACL rule;
  rule.Role = TduxGoogleCalendarRole::gcrReader;
  rule.GetScope()._type = TduxGoogleCalendarScopeType::gcstUser;
  rule.GetScope().Value = "friend@example.com";
  struct TCase {
    std::function<std::string(bool)> Call;
    const char* Method;
    const char* Path;
  };
  // Insert, patch and update of one ACL rule, each run with notify true and then false.
  const std::vector<TCase> cases = {
      {[&](bool n) { return FClient.ACL_Insert("cal", rule, n); }, "POST", "/calendars/cal/acl"},
      {[&](bool n) { return FClient.ACL_Patch("cal", "r", rule, n); }, "PATCH", "/calendars/cal/acl/r"},
      {[&](bool n) { return FClient.ACL_Update("cal", "r", rule, n); }, "PUT", "/calendars/cal/acl/r"},
  };
  for (const TCase& c : cases) {
    for (bool notify : {true, false}) {
      json echo = Echo(c.Call(notify));
      EXPECT_EQ(echo.value("method", ""), c.Method);
      EXPECT_EQ(echo.value("path", ""), std::string("/echo/calendar/v3") + c.Path);
      // true is expected to send nothing and false to send "sendNotifications=false"; every other
      // parameter stays out.
      EXPECT_EQ(echo.value("query", ""), notify ? "" : "sendNotifications=false");
      // The body must carry the rule whatever the switch is: role "reader" and the scope value
      // given above.
      json body = json::parse(echo.value("body", ""), nullptr, false);
      EXPECT_EQ(body.value("role", ""), "reader");
      EXPECT_EQ(body["scope"].value("value", ""), "friend@example.com");
    }
  }
}

// Identifiers and texts a caller passes arrive as they were, whatever they hold.
TEST_F(CalendarApiTest, AwkwardValuesArriveUnchanged) {
  // Reserved URL characters, a literal "%41" that must not be decoded twice, a space, non-ASCII
  // text and quotes. Each has to survive both as a path segment and as a query value.
  const std::vector<std::string> values = {"R&D",    "a=b",    "what?", "#1",      "a+b", "100%",
                                           "%41",    "a/b",    "a b",    "Zürich 東京", "x;y,z", "it's \"quoted\""};
  for (const std::string& v : values) {
    // The same value is passed as the calendar identifier, which goes into the path, and as the
    // search text q, which goes into the query.
    json echo = Echo(FClient.Event_List(v, "", 0, 0, "", "", "", v, "", false, false, false, "", 0, 0, "", 0));
    std::string path = echo.value("path", "");
    const std::string prefix = "/echo/calendar/v3/calendars/";
    ASSERT_EQ(path.rfind(prefix, 0), 0u) << v;
    // Takes the text between the calendars prefix and the trailing "/events". The length
    // arithmetic relies on the path ending in "/events".
    std::string segment = path.substr(prefix.size(), path.size() - prefix.size() - std::string("/events").size());
    // An unescaped '/' in the identifier would make it span two path segments.
    EXPECT_EQ(segment.find('/'), std::string::npos) << v << ": the identifier split the path";
    // A single decode must give back the original. If '%' were sent unescaped, "%41" would come
    // back as "A".
    EXPECT_EQ(Decode(segment), v);
    auto pairs = QueryPairs(echo.value("query", ""));
    // Exactly one pair is expected. A raw '&' or '=' in the value would produce extra pairs or a
    // wrong name.
    ASSERT_EQ(pairs.size(), 1u) << v << ": " << echo.value("query", "");
    EXPECT_EQ(pairs[0].first, "q");
    EXPECT_EQ(pairs[0].second, v);

    // Settings_Get also puts its argument into the path. The text after the settings prefix must
    // decode back to the value.
    echo = Echo(FClient.Settings_Get(v));
    EXPECT_EQ(Decode(echo.value("path", "").substr(std::string("/echo/calendar/v3/users/me/settings/").size())), v);
  }
}

// The case below traces the conversion: 10:00 local in a zone two hours ahead becomes 08:00 UTC.
TEST_F(CalendarApiTest, DatesAreSentInUTC) {
  // Two hours ahead of UTC all year (POSIX signs are the other way round).
  ScopedTimeZone zone("<+02>-2");
  // Only one date is given and it lands in timeMin. Every other argument is at its default, so the
  // query holds that one parameter.
  json echo = Echo(FClient.Event_List("c", "", 0, 0, "", "", "", "", "", false, false, false, "", 0,
                                      EncodeDate(2026, 7, 1) + EncodeTime(10, 0, 0, 0), "", 0));
  // 10:00 local minus the two-hour offset gives 08:00:00.000Z.
  EXPECT_EQ(echo.value("query", ""), "timeMin=2026-07-01T08:00:00.000Z");
}

// Each write must send JSON, say so in its content type, and carry only the query parameters its
// non-default arguments call for.
TEST_F(CalendarApiTest, BodiesAreJSONAndSaySo) {
  TduxGoogleCalendarResource_Event event;
  event.Summary = "Standup \"daily\"";
  event.GetStart().DateTime = EncodeDate(2026, 3, 2) + EncodeTime(9, 0, 0, 0);
  event.Get_End().DateTime = EncodeDate(2026, 3, 2) + EncodeTime(9, 15, 0, 0);
  TduxGoogleCalendarResource_Calendar calendar;
  calendar.Summary = "Team";
  TduxGoogleCalendarResource_CalendarList entry;
  entry.SetID("cal");
  TduxGoogleCalendarWatch watch;
  watch.SetID("chan-1");
  watch._type = "web_hook";
  watch.address = "https://example.com/hook";

  struct TCase {
    const char* Name;
    std::function<std::string()> Call;
    const char* Query;
  };
  // The insert runs first, before any update, so the event has not been stamped with a time when
  // the last check below looks for "updated".
  const std::vector<TCase> cases = {
      {"event insert (before any update)", [&] { return FClient.Event_Insert("cal", event, 1, 5, "all", true); },
       "conferenceDataVersion=1&maxAttendees=5&sendUpdates=all&supportsAttachments=true"},
      {"event patch", [&] { return FClient.Event_Patch("cal", "ev", event, 0, 0, "", false); }, ""},
      {"event import", [&] { return FClient.Event_Import("cal", event, 1, true); },
       "conferenceDataVersion=1&supportsAttachments=true"},
      {"calendar insert", [&] { return FClient.Calendar_Insert(calendar); }, ""},
      {"calendar patch", [&] { return FClient.Calendar_Patch("cal", calendar); }, ""},
      {"calendar update", [&] { return FClient.Calendar_Update("cal", calendar); }, ""},
      {"calendarList insert", [&] { return FClient.CalendarList_Insert(entry, true); }, "colorRgbFormat=true"},
      {"calendarList patch", [&] { return FClient.CalendarList_Patch("cal", entry, false); }, ""},
      {"calendarList update", [&] { return FClient.CalendarList_Update("cal", entry, true); }, "colorRgbFormat=true"},
      {"acl watch", [&] { return FClient.ACL_Watch("cal", watch); }, ""},
      {"calendarList watch", [&] { return FClient.CalendarList_Watch(watch); }, ""},
      {"events watch", [&] { return FClient.Event_Watch("cal", watch); }, ""},
      {"settings watch", [&] { return FClient.Settings_Watch(watch); }, ""},
      {"channel stop", [&] { return FClient.Channel_Stop("chan-1", "res", ""); }, ""},
  };
  // For every resource write the body must at least parse as a JSON object; its exact content is
  // checked in other tests.
  for (const TCase& c : cases) {
    json echo = Echo(c.Call());
    EXPECT_EQ(Header(echo, "content-type"), "application/json; charset=utf-8") << c.Name;
    EXPECT_EQ(echo.value("query", ""), c.Query) << c.Name;
    EXPECT_TRUE(json::parse(echo.value("body", ""), nullptr, false).is_object()) << c.Name << ": " << echo.value("body", "");
  }
  // A patch given as text goes out as it is: the members it names, a null one too, and no others.
  const std::string patch = R"({"summary":"Renamed","location":null})";
  // The overloads that take text instead of a resource: the body must be that text byte for byte.
  const std::vector<TCase> texts = {
      {"event patch (text)", [&] { return FClient.Event_Patch("cal", "ev", patch, 1, 0, "all", false); },
       "conferenceDataVersion=1&sendUpdates=all"},
      {"acl patch (text)", [&] { return FClient.ACL_Patch("cal", "user:a@example.com", patch, false); },
       "sendNotifications=false"},
      {"calendar patch (text)", [&] { return FClient.Calendar_Patch("cal", patch); }, ""},
      {"calendarList patch (text)", [&] { return FClient.CalendarList_Patch("cal", patch, true); },
       "colorRgbFormat=true"},
  };
  for (const TCase& c : texts) {
    json echo = Echo(c.Call());
    EXPECT_EQ(echo.value("method", ""), "PATCH") << c.Name;
    EXPECT_EQ(Header(echo, "content-type"), "application/json; charset=utf-8") << c.Name;
    EXPECT_EQ(echo.value("query", ""), c.Query) << c.Name;
    // Compared as strings, not as parsed JSON, so the null member and the order of the members are
    // both checked.
    EXPECT_EQ(echo.value("body", ""), patch) << c.Name;
  }
  // Insert must leave "updated" out. The parse here throws on bad text, and the test framework
  // then records the throw as a failure.
  json body = json::parse(Echo(FClient.Event_Insert("cal", event, 0, 0, "", false)).value("body", ""));
  EXPECT_EQ(body.value("summary", ""), "Standup \"daily\"");
  EXPECT_EQ(body.count("updated"), 0u) << "only an update stamps the time";
}

// A new resource has no id, etag or kind yet: the body carries none of them rather than empty ones (the service
// refuses "id": "" for an event).
TEST_F(CalendarApiTest, NewResourcesSendNoEmptyIdentity) {
  // Each resource is left without id, etag or kind, which is the state of a new resource.
  TduxGoogleCalendarResource_Event event;
  event.Summary = "Lunch";
  TduxGoogleCalendarResource_Calendar calendar;
  calendar.Summary = "Team";
  TduxGoogleCalendarResource_ACL rule;
  rule.GetScope()._type = TduxGoogleCalendarScopeType::gcstUser;
  rule.GetScope().Value = "bob@example.com";
  TduxGoogleCalendarResource_CalendarList entry;
  struct TCase {
    const char* Name;
    std::function<std::string()> Call;
  };
  const TCase cases[] = {
      {"event insert", [&] { return FClient.Event_Insert("cal", event, 0, 0, "", false); }},
      {"event import", [&] { return FClient.Event_Import("cal", event, 0, false); }},
      {"calendar insert", [&] { return FClient.Calendar_Insert(calendar); }},
      {"acl insert", [&] { return FClient.ACL_Insert("cal", rule, true); }},
      {"calendarList insert", [&] { return FClient.CalendarList_Insert(entry, false); }},
  };
  for (const TCase& c : cases) {
    const json body = json::parse(Echo(c.Call()).value("body", ""), nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.Name;
    // An identity member may be absent or non-empty, never "". The short-circuit means body[name]
    // is only read when the member exists, which the const operator[] requires.
    for (const char* name : {"id", "etag", "kind"})
      EXPECT_TRUE(!body.contains(name) || body[name] != "") << c.Name << ": " << name << " in " << body.dump();
  }
}

// Event_Update writes the stamp into the event passed in, so the test can read it afterwards.
TEST_F(CalendarApiTest, UpdateStampsTheEventWithNow) {
  TduxGoogleCalendarResource_Event event;
  event.Summary = "x";
  // A new event starts with Updated at zero.
  ASSERT_EQ(event.Updated, 0);
  // Taken before the call, so the stamp must fall between this moment and the Now() taken after
  // the call.
  TDateTime before = Now();
  json echo = Echo(FClient.Event_Update("cal", "ev", event, 0, 2, "", false));
  EXPECT_EQ(echo.value("method", ""), "PUT");
  // Only the 2 given for maxAttendees is sent; the zero, the empty sendUpdates and false stay out.
  EXPECT_EQ(echo.value("query", ""), "maxAttendees=2");
  EXPECT_EQ(Header(echo, "content-type"), "application/json; charset=utf-8");
  EXPECT_GE(event.Updated, before);
  EXPECT_LE(event.Updated, Now());
  json body = json::parse(echo.value("body", ""));
  EXPECT_TRUE(body.contains("updated"));
}

// The expectations trace how these two bodies are built: which members they carry, how text inside
// them is escaped, and in what order.
TEST_F(CalendarApiTest, ChannelStopAndFreeBusyBuildTheirBodies) {
  // Braces and quotes in the id must be escaped in the JSON text, and an empty token is left out
  // of the body.
  json body = json::parse(Echo(FClient.Channel_Stop("{id \"1\"", "res", "")).value("body", ""));
  EXPECT_EQ(body, json::parse(R"({"id":"{id \"1\"","resourceId":"res"})"));
  std::string text = Echo(FClient.Channel_Stop("i", "r", "tok")).value("body", "");
  EXPECT_EQ(json::parse(text), json::parse(R"({"id":"i","resourceId":"r","token":"tok"})"));
  // Parsed JSON compares without regard to member order, so the order in the text is checked
  // separately: id, then resourceId, then token.
  EXPECT_LT(text.find("\"id\""), text.find("\"resourceId\""));
  EXPECT_LT(text.find("\"resourceId\""), text.find("\"token\""));

  // In UTC, midnight dates are written as T00:00:00.000Z, matching the expected body.
  ScopedTimeZone utc("UTC");
  // A quote in a calendar id must also arrive escaped, inside its own {"id": …} item.
  json echo = Echo(FClient.Freebusy_Query({"a@x", "b\"y"}, EncodeDate(2026, 1, 1), EncodeDate(2026, 1, 2),
                                          "Europe/Paris", 3, 4));
  EXPECT_EQ(echo.value("path", ""), "/echo/calendar/v3/freeBusy");
  EXPECT_EQ(json::parse(echo.value("body", "")),
            json::parse(R"({"timeMin":"2026-01-01T00:00:00.000Z","timeMax":"2026-01-02T00:00:00.000Z",
                            "timeZone":"Europe/Paris","groupExpansionMax":3,"calendarExpansionMax":4,
                            "items":[{"id":"a@x"},{"id":"b\"y"}]})"));

  // No items, no dates: the current moment for both bounds, and no "items".
  std::time_t now = std::time(nullptr);
  // Zero for both dates means "now" for both bounds. An empty list and an empty zone leave out
  // "items" and "timeZone".
  json plain = json::parse(Echo(FClient.Freebusy_Query({}, 0, 0, "", 0, 0)).value("body", ""));
  EXPECT_FALSE(plain.contains("items"));
  EXPECT_FALSE(plain.contains("timeZone"));
  for (const char* bound : {"timeMin", "timeMax"}) {
    std::tm tm{};
    // strptime stops once the format has been read, so the trailing ".000Z" is ignored. timegm
    // then reads the fields as UTC, to match what the client sends.
    ASSERT_TRUE(strptime(plain.value(bound, "").c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) << plain.dump();
    // A margin of 120 seconds covers a slow run between taking now and building the request.
    EXPECT_LE(std::abs(static_cast<long>(timegm(&tm) - now)), 120) << plain.dump();
  }
}

// The default scope text is the two read-write scopes, calendar and calendar.events, joined by CR
// LF.
TEST_F(CalendarApiTest, ScopeTextFollowsTheSwitches) {
  EXPECT_EQ(FClient.GetScopeText(),
            "https://www.googleapis.com/auth/calendar\r\nhttps://www.googleapis.com/auth/calendar.events");
  TduxGoogleCalendarScopes only;
  // With both read-write switches off and Settings on, only the settings read-only scope remains.
  only.CalendarsReadWrite = only.EventsReadWrite = false;
  only.Settings = true;
  FClient.SetScopes(only);
  EXPECT_EQ(FClient.GetScopeText(), "https://www.googleapis.com/auth/calendar.settings.readonly");
  only.Settings = false;
  FClient.SetScopes(only);
  // With every switch off, the scope text is empty, not an error.
  EXPECT_EQ(FClient.GetScopeText(), "");
  TduxGoogleCalendarScopes all;
  // The read-write switches stay at their default true, so all six scopes appear in a fixed order,
  // each read-only scope following its read-write one.
  all.CalendarsReadOnly = all.EventsReadOnly = all.Settings = all.CalendarAddOn = true;
  FClient.SetScopes(all);
  EXPECT_EQ(FClient.GetScopeText(),
            "https://www.googleapis.com/auth/calendar\r\nhttps://www.googleapis.com/auth/calendar.readonly\r\n"
            "https://www.googleapis.com/auth/calendar.events\r\n"
            "https://www.googleapis.com/auth/calendar.events.readonly\r\n"
            "https://www.googleapis.com/auth/calendar.settings.readonly\r\n"
            "https://www.googleapis.com/auth/calendar.addons.execute");
}

// ---- every request against the discovery document ----

// The discovery method whose verb and path template fit a request, with the template's parameters.
struct TDiscovered {
  // The discovery id of the matched method, used to report which method a request hit and to catch
  // two requests landing on the same method.
  std::string Id;
  // The method's "parameters" object, keyed by parameter name.
  json Parameters;
};

class Discovery {
public:
  // Loads the discovery document from the reference directory. json::parse throws on a missing or
  // malformed file, which fails the test that built this object.
  Discovery() {
    std::ifstream in(std::string(VANTREL_REFERENCE_DIR) + "/calendar-v3-discovery.json");
    FDoc = json::parse(in);
    Collect(FDoc.at("resources"));
  }

  // "" when no method fits.
  bool Find(const std::string& aMethod, const std::string& aPath, TDiscovered& aFound) const {
    // Methods are tried in the order Collect found them, and the first one whose verb and template
    // both fit is used.
    for (const auto& m : FMethods) {
      // Compares a JSON string with std::string directly; a different verb skips the template work
      // below.
      if (m.at("httpMethod") != aMethod) continue;
      std::string tpl = m.at("path").get<std::string>();
      // A {name} stands for one path segment.
      std::regex pattern("^" + std::regex_replace(tpl, std::regex(R"(\{[^}]+\})"), "[^/]+") + "$");
      // The pattern is anchored at both ends, so a request path must match the whole template, not
      // just a prefix of it.
      if (std::regex_match(aPath, pattern)) {
        aFound.Id = m.at("id").get<std::string>();
        // A method with no parameters gets an empty object, so any query name sent to it fails the
        // lookup in the test.
        aFound.Parameters = m.value("parameters", json::object());
        return true;
      }
    }
    return false;
  }

private:
  // Walks resources depth first. A resource may have both its own methods and nested resources,
  // and both are collected.
  void Collect(const json& aResources) {
    for (const auto& [name, resource] : aResources.items()) {
      if (resource.contains("methods"))
        for (const auto& [mname, method] : resource.at("methods").items()) FMethods.push_back(method);
      if (resource.contains("resources")) Collect(resource.at("resources"));
    }
  }
  json FDoc;
  // Every method object found, in traversal order; Find scans these.
  std::vector<json> FMethods;
};

// The test runs one request per client operation and finds its discovery method by verb and path.
// Every query name must be a query parameter of that method, and every value must fit the
// parameter's type, format and enum.
TEST_F(CalendarApiTest, EveryRequestFitsTheDiscoveryDocument) {
  Discovery discovery;
  TduxGoogleCalendarResource_Event event;
  TduxGoogleCalendarResource_Calendar calendar;
  TduxGoogleCalendarResource_CalendarList entry;
  TduxGoogleCalendarResource_ACL rule;
  TduxGoogleCalendarWatch watch;
  // Midnight on 1 March 2026. t + 1 serves as the later bound in the calls below.
  const TDateTime t = EncodeDate(2026, 3, 1);
  // Optional arguments are set wherever an operation has them, so that as many query parameters as
  // possible reach the checks below.
  const std::vector<std::function<std::string()>> calls = {
      [&] { return FClient.ACL_Delete("c", "r"); },
      [&] { return FClient.ACL_Get("c", "r"); },
      [&] { return FClient.ACL_Insert("c", rule, false); },
      [&] { return FClient.ACL_List("c", 5, "p", true, "s"); },
      [&] { return FClient.ACL_Patch("c", "r", rule, false); },
      [&] { return FClient.ACL_Update("c", "r", rule, false); },
      [&] { return FClient.ACL_Watch("c", watch); },
      [&] { return FClient.CalendarList_Delete("c"); },
      [&] { return FClient.CalendarList_Get("c"); },
      [&] { return FClient.CalendarList_Insert(entry, true); },
      [&] { return FClient.CalendarList_List(5, "owner", "p", true, true, "s"); },
      [&] { return FClient.CalendarList_Patch("c", entry, true); },
      [&] { return FClient.CalendarList_Update("c", entry, true); },
      [&] { return FClient.CalendarList_Watch(watch); },
      [&] { return FClient.Calendar_Clear("c"); },
      [&] { return FClient.Calendar_Delete("c"); },
      [&] { return FClient.Calendar_Get("c"); },
      [&] { return FClient.Calendar_Insert(calendar); },
      [&] { return FClient.Calendar_Patch("c", calendar); },
      [&] { return FClient.Calendar_Update("c", calendar); },
      [&] { return FClient.Channel_Stop("i", "r", "t"); },
      [&] { return FClient.Color_Get(); },
      [&] { return FClient.Event_Delete("c", "e", true, "all"); },
      [&] { return FClient.Event_Get("c", "e", 3, "UTC"); },
      [&] { return FClient.Event_Import("c", event, 1, true); },
      [&] { return FClient.Event_Insert("c", event, 1, 3, "all", true); },
      [&] { return FClient.Event_Instances("c", "e", 3, 5, "2026-03-01T09:00:00Z", "p", true, t + 1, t, "UTC"); },
      [&] {
        return FClient.Event_List("c", "u", 3, 5, "updated", "p", "a=1", "q", "b=2", true, true, true, "s", t + 1, t,
                                  "UTC", t);
      },
      [&] { return FClient.Event_Move("c", "e", "d", "all"); },
      [&] { return FClient.Event_Patch("c", "e", event, 1, 3, "all", true); },
      [&] { return FClient.Event_QuickAdd("c", "Lunch tomorrow", "all"); },
      [&] { return FClient.Event_Update("c", "e", event, 1, 3, "all", true); },
      [&] { return FClient.Event_Watch("c", watch); },
      [&] { return FClient.Freebusy_Query({"c"}, t, t + 1, "UTC", 1, 1); },
      [&] { return FClient.Settings_Get("timezone"); },
      [&] { return FClient.Settings_List(5, "p", "s"); },
      [&] { return FClient.Settings_Watch(watch); },
  };
  // Discovery ids matched so far; a repeat means two operations went to the same method.
  std::set<std::string> seen;
  // Integers may carry a leading minus sign; nothing else is allowed.
  const std::regex integer("^-?[0-9]+$");
  // RFC 3339 style: seconds are required, a fraction is optional, and either Z or a ±hh:mm offset
  // ends it.
  const std::regex dateTime(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$)");
  for (const auto& call : calls) {
    json echo = Echo(call());
    // Discovery paths are relative to the API root, so the echo prefix and the slash after it are
    // cut off.
    std::string path = echo.value("path", "").substr(std::string("/echo/calendar/v3/").size());
    TDiscovered m;
    // ASSERT, because m is unusable below when no method fits.
    ASSERT_TRUE(discovery.Find(echo.value("method", ""), path, m)) << echo.value("method", "") << " " << path;
    EXPECT_TRUE(seen.insert(m.Id).second) << m.Id << " twice";
    for (const auto& [name, value] : QueryPairs(echo.value("query", ""))) {
      // ASSERT stops the test here, since the at() on the next line would throw for an unknown
      // name.
      ASSERT_TRUE(m.Parameters.contains(name)) << m.Id << ": unknown parameter " << name;
      const json& p = m.Parameters.at(name);
      EXPECT_EQ(p.value("location", ""), "query") << m.Id << " " << name;
      std::string type = p.value("type", "");
      if (type == "integer") {
        EXPECT_TRUE(std::regex_match(value, integer)) << m.Id << " " << name << "=" << value;
      }
      if (type == "boolean") {
        // Booleans must be spelled "true" or "false", not 1/0 or capitalised.
        EXPECT_TRUE(value == "true" || value == "false") << m.Id << " " << name;
      }
      if (p.value("format", "") == "date-time") {
        EXPECT_TRUE(std::regex_match(value, dateTime)) << m.Id << " " << name << "=" << value;
      }
      if (p.contains("enum")) {
        bool known = false;
        // The value must equal one of the enum strings exactly.
        for (const json& e : p.at("enum")) known = known || e == value;
        EXPECT_TRUE(known) << m.Id << " " << name << "=" << value;
      }
    }
  }
  // Together with the duplicate check, this makes every call land on its own discovery method.
  EXPECT_EQ(seen.size(), calls.size());
}

// ---- every operation against the sandbox's Calendar API ----

class CalendarApiLiveTest : public CalendarApiTest, public ::testing::WithParamInterface<int> {};

// Parses a live reply without throwing. It fails the current test when the reply is not an object
// or carries an "error" member, naming the step, and still returns the parsed value.
json Ok(const std::string& aReply, const char* aStep) {
  json reply = json::parse(aReply, nullptr, false);
  EXPECT_TRUE(reply.is_object()) << aStep << ": " << aReply;
  EXPECT_FALSE(reply.contains("error")) << aStep << ": " << aReply;
  return reply;
}

TEST_P(CalendarApiLiveTest, EveryOperationWorks) {
  // 0, 1 and 2 map onto OAuth2, ServiceAccount and ActingForUser.
  const TMode mode = static_cast<TMode>(GetParam());
  // A fresh client, not FClient, so the echo root set in SetUp is not used and requests reach the
  // sandbox's Calendar API.
  Client api;
  Configure(api, mode);
  ScopedTimeZone utc("UTC");

  json list = Ok(api.CalendarList_List(250, "", "", false, false, ""), "calendarList.list");
  EXPECT_EQ(list.value("kind", ""), "calendar#calendarList");

  TduxGoogleCalendarResource_Calendar calendar;
  // '&' and '/' in a summary must pass through the JSON body and come back unchanged from get.
  calendar.Summary = "Operations R&D / tests";
  calendar.TimeZone = "Europe/Berlin";
  json made = Ok(api.Calendar_Insert(calendar), "calendars.insert");
  const std::string id = made.value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Ok(api.Calendar_Get(id), "calendars.get").value("summary", ""), "Operations R&D / tests");
  calendar.Summary = "Renamed";
  // Patch and update send the same renamed resource, and both replies must show the new summary.
  EXPECT_EQ(Ok(api.Calendar_Patch(id, calendar), "calendars.patch").value("summary", ""), "Renamed");
  EXPECT_EQ(Ok(api.Calendar_Update(id, calendar), "calendars.update").value("summary", ""), "Renamed");

  TduxGoogleCalendarResource_CalendarList entry;
  // The list entry refers to the calendar just created.
  entry.SetID(id);
  entry.SummaryOverride = "Mine";
  entry.Selected = true;
  Ok(api.CalendarList_Get(id), "calendarList.get");
  EXPECT_EQ(Ok(api.CalendarList_Patch(id, entry, false), "calendarList.patch").value("summaryOverride", ""), "Mine");
  Ok(api.CalendarList_Update(id, entry, false), "calendarList.update");

  TduxGoogleCalendarResource_ACL rule;
  rule.Role = TduxGoogleCalendarRole::gcrReader;
  rule.GetScope()._type = TduxGoogleCalendarScopeType::gcstUser;
  rule.GetScope().Value = "friend@example.com";
  const std::string ruleId = Ok(api.ACL_Insert(id, rule, false), "acl.insert").value("id", "");
  ASSERT_FALSE(ruleId.empty());
  EXPECT_EQ(Ok(api.ACL_Get(id, ruleId), "acl.get").value("role", ""), "reader");
  // At least two rules are expected, and the one just inserted is among them.
  EXPECT_GE(Ok(api.ACL_List(id, 100, "", false, ""), "acl.list").value("items", json::array()).size(), 2u);
  // gcrWrite is sent as role "writer", as the patch reply shows.
  rule.Role = TduxGoogleCalendarRole::gcrWrite;
  EXPECT_EQ(Ok(api.ACL_Patch(id, ruleId, rule, true), "acl.patch").value("role", ""), "writer");
  Ok(api.ACL_Update(id, ruleId, rule, true), "acl.update");
  // A successful delete returns empty text, not JSON.
  EXPECT_EQ(api.ACL_Delete(id, ruleId), "");

  TduxGoogleCalendarResource_Event event;
  event.Summary = "Weekly";
  event.GetStart().DateTime = EncodeDate(2026, 3, 2) + EncodeTime(9, 0, 0, 0);
  event.GetStart().TimeZone = "UTC";
  event.Get_End().DateTime = EncodeDate(2026, 3, 2) + EncodeTime(9, 30, 0, 0);
  event.Get_End().TimeZone = "UTC";
  // A weekly rule with COUNT=3, so events.instances below must return exactly three occurrences.
  event.GetRecurrence().push_back("RRULE:FREQ=WEEKLY;COUNT=3");
  json inserted = Ok(api.Event_Insert(id, event, 0, 0, "none", false), "events.insert");
  const std::string eventId = inserted.value("id", "");
  ASSERT_FALSE(eventId.empty());
  Ok(api.Event_Get(id, eventId, 0, ""), "events.get");
  EXPECT_EQ(Ok(api.Event_Instances(id, eventId, 0, 0, "", "", false, 0, 0, ""), "events.instances")
                .value("items", json::array())
                .size(),
            3u);
  event.Summary = "Weekly sync";
  EXPECT_EQ(Ok(api.Event_Patch(id, eventId, event, 0, 0, "", false), "events.patch").value("summary", ""),
            "Weekly sync");
  // The recurrence is cleared before the update, so the update sends the event without its rule.
  event.GetRecurrence().clear();
  EXPECT_EQ(Ok(api.Event_Update(id, eventId, event, 0, 0, "", false), "events.update").value("summary", ""),
            "Weekly sync");
  // Search text "sync" with singleEvents set (the third switch). Exactly one matching item is
  // expected.
  json events = Ok(api.Event_List(id, "", 0, 0, "", "", "", "sync", "", false, false, true, "", 0, 0, "", 0),
                   "events.list");
  EXPECT_EQ(events.value("items", json::array()).size(), 1u);

  // Import is given an iCalUID, and the reply must carry it back.
  event.iCalUID = "imported-1@example.com";
  EXPECT_EQ(Ok(api.Event_Import(id, event, 0, false), "events.import").value("iCalUID", ""), "imported-1@example.com");
  // The '=' and '&' must reach the service whole; the created event's summary begins with the full
  // text.
  const std::string quickId = Ok(api.Event_QuickAdd(id, "Lunch = 1h & more", ""), "events.quickAdd").value("id", "");
  ASSERT_FALSE(quickId.empty());
  EXPECT_EQ(Ok(api.Event_Get(id, quickId, 0, ""), "events.get").value("summary", "").find("Lunch = 1h & more"), 0u);

  TduxGoogleCalendarResource_Calendar second;
  second.Summary = "Second";
  const std::string secondId = Ok(api.Calendar_Insert(second), "calendars.insert").value("id", "");
  // The move is confirmed by reading the event from the second calendar before deleting it there.
  Ok(api.Event_Move(id, quickId, secondId, ""), "events.move");
  Ok(api.Event_Get(secondId, quickId, 0, ""), "events.get after move");
  EXPECT_EQ(api.Event_Delete(secondId, quickId, false, "none"), "");

  TduxGoogleCalendarWatch watch;
  // The channel id includes the sign-in mode, so each instantiation uses its own ids. The ids
  // below extend it step by step: chan-N-acl, then chan-N-acl-list, and so on.
  watch.SetID("chan-" + std::to_string(GetParam()));
  watch._type = "web_hook";
  watch.address = "https://example.com/hook";
  json channel = Ok(api.Event_Watch(id, watch), "events.watch");
  // The channel is stopped using the id and resourceId taken from the watch reply.
  EXPECT_EQ(api.Channel_Stop(channel.value("id", ""), channel.value("resourceId", ""), ""), "");
  watch.SetID(watch.ID() + "-acl");
  Ok(api.ACL_Watch(id, watch), "acl.watch");
  watch.SetID(watch.ID() + "-list");
  Ok(api.CalendarList_Watch(watch), "calendarList.watch");
  watch.SetID(watch.ID() + "-settings");
  Ok(api.Settings_Watch(watch), "settings.watch");

  // One real calendar and one unknown address: the first must report busy periods in the window
  // from 1 to 10 March, the second an "errors" entry.
  json busy = Ok(api.Freebusy_Query({id, "nobody@example.com"}, EncodeDate(2026, 3, 1), EncodeDate(2026, 3, 10), "",
                                    0, 0),
                 "freebusy.query");
  EXPECT_FALSE(busy["calendars"][id].value("busy", json::array()).empty()) << busy.dump();
  EXPECT_TRUE(busy["calendars"]["nobody@example.com"].contains("errors")) << busy.dump();
  EXPECT_TRUE(Ok(api.Color_Get(), "colors.get").contains("event"));
  Ok(api.Settings_List(0, "", ""), "settings.list");
  EXPECT_EQ(Ok(api.Settings_Get("timezone"), "settings.get").value("id", ""), "timezone");

  // Deletes the recurring event before the calendar-level steps below.
  EXPECT_EQ(api.Event_Delete(id, eventId, false, ""), "");
  // Only a primary calendar can be cleared; the refusal comes back as the reply text.
  EXPECT_EQ(json::parse(api.Calendar_Clear(id))["error"].value("code", 0), 400);
  // Puts an event into the primary calendar so that clearing it has something to remove; the list
  // afterwards must be empty.
  Ok(api.Event_Insert("primary", event, 0, 0, "", false), "events.insert into primary");
  EXPECT_EQ(api.Calendar_Clear("primary"), "");
  EXPECT_TRUE(Ok(api.Event_List("primary", "", 0, 0, "", "", "", "", "", false, false, false, "", 0, 0, "", 0),
                 "events.list")
                  .value("items", json::array())
                  .empty());
  // Removing the second calendar from the list and inserting it again by id must give back the
  // same id.
  EXPECT_EQ(api.CalendarList_Delete(secondId), "");
  TduxGoogleCalendarResource_CalendarList again;
  again.SetID(secondId);
  EXPECT_EQ(Ok(api.CalendarList_Insert(again, false), "calendarList.insert").value("id", ""), secondId);
  EXPECT_EQ(api.Calendar_Delete(secondId), "");
  EXPECT_EQ(api.Calendar_Delete(id), "");

  // A service error comes back as the reply text; nothing is raised.
  json missing = json::parse(api.Calendar_Get(id));
  // Reading the deleted calendar gives a 404 inside the reply text.
  EXPECT_EQ(missing["error"].value("code", 0), 404) << missing.dump();
}

// Names the instantiations after the sign-in used, in the same order as TMode; an index outside
// 0..2 would read past the array.
std::string SignInName(const ::testing::TestParamInfo<int>& aInfo) {
  static const char* const kNames[] = {"OAuth2", "ServiceAccount", "ServiceAccountActingForUser"};
  return kNames[aInfo.param];
}

// Three runs of the live test, one for each sign-in.
INSTANTIATE_TEST_SUITE_P(EachSignIn, CalendarApiLiveTest, ::testing::Values(0, 1, 2), SignInName);

}  // namespace

namespace {

// Operations with retries on, against the sandbox's injected faults: what the service did not act on is tried
// again, a POST the service may have acted on is not.
TEST_F(CalendarApiTest, RetriesFollowTheServicesFaults) {
  // Its own client, not FClient, so requests go to the sandbox's Calendar API, where the faults
  // are injected.
  Client api;
  Configure(api, TMode::ServiceAccount);
  api.GoogleCloudOptions().Retry().Enabled = true;
  api.GoogleCloudOptions().Retry().InitialDelay = 10;
  TduxSandboxFaults& faults = FServer->Faults();
  // Starts from no queued faults. The injected count is read before the first fault, since the
  // counter is cumulative and shared by the whole suite.
  faults.Clear();
  const uint64_t before = faults.Injected();

  // One 503 before a GET: the retry must succeed, and the count must rise by exactly one fault.
  faults.FailNext(1, 503, -1);
  EXPECT_TRUE(json::parse(api.Color_Get()).contains("event")) << "a 503 is tried again";
  EXPECT_EQ(faults.Injected(), before + 1);

  // One 429 with a third argument of 1. The elapsed time check below, with a little slack under
  // one second, shows the retry waited as Retry-After asked.
  faults.FailNext(1, 429, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(json::parse(api.Settings_List(0, "", "")).contains("items")) << "a 429 is tried again";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << "Retry-After is honoured";
  EXPECT_EQ(faults.Injected(), before + 2);

  TduxGoogleCalendarResource_Calendar calendar;
  calendar.Summary = "Not twice";
  faults.FailNext(1, 500, -1);
  // The POST answered 500 is not repeated, so the error text comes back to the caller and only
  // that one fault is counted.
  json refused = json::parse(api.Calendar_Insert(calendar));
  EXPECT_EQ(refused["error"].value("code", 0), 500) << "a POST answered 500 is not repeated";
  EXPECT_EQ(faults.Injected(), before + 3);
  faults.FailNext(1, 500, -1);
  // The same 500 before a GET is retried, and the second attempt returns the calendar.
  EXPECT_TRUE(json::parse(api.Calendar_Get("primary")).contains("id")) << "a GET answered 500 is";
  EXPECT_EQ(faults.Injected(), before + 4);
  // Clears any leftover faults so later tests on the shared sandbox see none.
  faults.Clear();
}

}  // namespace
