// The rules of Google's Calendar API v3 that the sandbox keeps as strictly as the service, each run over
// HTTP/2 and HTTP/1.1 against a running server: orderings, sync tokens, empty time ranges, zones of series,
// the timeZone parameter, the domains and locations of errors, instance updates, the mail a change would
// send, and the shape of every reply against the discovery document's schemas.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SandboxTestClient.h"
#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_OAuth2.h"
#include "duxSandbox_Server.h"

using nlohmann::json;

namespace {

// Runs every test twice, once per protocol, against a fresh sandbox server whose log lines are
// collected, and compares its Calendar API replies with the service's behaviour. Call is the
// single way to reach the server: it prefixes paths, adds the fixture's bearer token unless told
// otherwise, and splits an error reply into the fields the tests compare. Insert, Events, Timed
// and BerlinSeries build on Call. Most tests walk a table of cases and trace each one by name, so
// a failing case names itself. The last test validates each reply against the discovery document's
// schemas with TSchemaCheck, then checks that every documented method with a reply body was
// exercised.
const std::string kUser = TduxSandboxCalendarAuth::kSandboxUserEmail;
const std::string kFullScope = "https://www.googleapis.com/auth/calendar";

// Tests that depend on time zones skip unless the system zone database has the Berlin file.
bool HaveZones() { return std::ifstream("/usr/share/zoneinfo/Europe/Berlin").good(); }

// One API reply, with the parts of an error reply the rules are about.
struct TAnswer {
  long Status = 0;
  json Body;
  // Message is the error's top-level message; the rest come from the first entry of error.errors.
  // All of them stay empty when the reply has no error object.
  std::string Message, Reason, Domain, Detail, Location, LocationType;
};

class SandboxGoogleRules : public ::testing::TestWithParam<TProto> {
protected:
  void SetUp() override {
    TduxSandboxServerOptions options;
    // Appends and Log's copy share FLogLock, so the list can be read while the server is still
    // writing to it.
    options.Log = [this](const std::string& aLine) {
      std::lock_guard lock(FLogLock);
      FLog.push_back(aLine);
    };
    Server = std::make_unique<TduxSandboxServer>(options);
    Server->Start();
    // The token belongs to the default OAuth2 client and carries the full calendar scope, so every
    // route the tests call is authorized.
    Token = Server->OAuth2().IssueAccessToken(TduxSandboxOAuth2Provider::kDefaultClientId, kFullScope);
    Client = std::make_unique<TCurlClient>(Server->CAFile(), Server->Port(), GetParam());
  }

  // aPath below "/calendar/v3" (or a whole path starting "/sandbox/"); aAuthorization empty: the test
  // user's token, "-": none.
  TAnswer Call(const std::string& aMethod, const std::string& aPath, const json& aBody = nullptr,
               const std::string& aAuthorization = {}) {
    TFetch f;
    f.Method = aMethod;
    // rfind at position 0 is a starts-with test: sandbox-only routes keep their path, and
    // everything else goes under the API root.
    f.Path = aPath.rfind("/sandbox/", 0) == 0 ? aPath : "/calendar/v3" + aPath;
    // An empty aAuthorization uses the fixture's token, "-" sends no header, and any other value
    // is sent as it stands, as the credential cases need.
    if (aAuthorization != "-")
      f.Headers.push_back("Authorization: " + (aAuthorization.empty() ? "Bearer " + Token : aAuthorization));
    // A null body sends neither a body nor a Content-Type, which GET, DELETE, quickAdd and move
    // calls rely on.
    if (!aBody.is_null()) {
      f.Body = aBody.dump();
      f.SendBody = true;
      f.Headers.push_back("Content-Type: application/json");
    }
    TReply reply = Client->Fetch(f);
    EXPECT_EQ(reply.Code, CURLE_OK) << reply.Error;
    TAnswer answer;
    answer.Status = reply.Status;
    // Parsing without exceptions turns a non-JSON body into a discarded value, which is not an
    // object. The error fields then stay empty instead of the test aborting.
    if (!reply.Body.empty()) answer.Body = json::parse(reply.Body, nullptr, false);
    if (answer.Body.is_object() && answer.Body.contains("error")) {
      const json& error = answer.Body["error"];
      answer.Message = error.value("message", "");
      const json& first = error["errors"][0];
      answer.Reason = first.value("reason", "");
      answer.Domain = first.value("domain", "");
      answer.Detail = first.value("message", "");
      answer.Location = first.value("location", "");
      answer.LocationType = first.value("locationType", "");
    }
    return answer;
  }

  // The calendar id is encoded so that ids with reserved characters stay one path segment.
  static std::string Events(const std::string& aCalendar = "primary") {
    return "/calendars/" + FormEncode(aCalendar) + "/events";
  }
  std::string Insert(const json& aEvent, const std::string& aQuery = {}, const std::string& aCalendar = "primary") {
    TAnswer made = Call("POST", Events(aCalendar) + (aQuery.empty() ? "" : "?" + aQuery), aEvent);
    EXPECT_EQ(made.Status, 200) << made.Body.dump();
    // An insert without an id yields an empty string, so later calls fail on an unknown id instead
    // of throwing here.
    return made.Body.value("id", std::string());
  }
  // Start and end carry only dateTime and no timeZone, which single events accept.
  static json Timed(const std::string& aSummary, const std::string& aStart, const std::string& aEnd) {
    return {{"summary", aSummary}, {"start", {{"dateTime", aStart}}}, {"end", {{"dateTime", aEnd}}}};
  }
  // A weekly series at 10:00 on Berlin's clock from Sunday 1 March 2026.
  static json BerlinSeries() {
    // Instance ids used below end in the UTC start: 09:00 while Berlin is at +01:00 and 08:00
    // after its summer time begins.
    return {{"summary", "Weekly"},
            {"start", {{"dateTime", "2026-03-01T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
            {"end", {{"dateTime", "2026-03-01T11:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
            {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=6"}}};
  }

  // Returns a copy taken under the lock, so the caller can read it while the server keeps logging.
  std::vector<std::string> Log() {
    std::lock_guard lock(FLogLock);
    return FLog;
  }

  std::unique_ptr<TduxSandboxServer> Server;
  std::unique_ptr<TCurlClient> Client;
  std::string Token;

private:
  // Guards FLog, which the server's log callback appends to and Log copies.
  std::mutex FLogLock;
  std::vector<std::string> FLog;
};

// ---- orderBy --------------------------------------------------------------------------------------

TEST_P(SandboxGoogleRules, OrderingByStartTimeNeedsSingleEvents) {
  Insert(Timed("late", "2026-05-17T15:00:00Z", "2026-05-17T16:00:00Z"));
  Insert(Timed("early", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  // startTime ordering is accepted only with singleEvents=true; showDeleted does not stand in for
  // it. Ordering by updated needs neither.
  struct TCase {
    std::string Query;
    long Status;
  } cases[] = {
      {"orderBy=startTime", 400},
      {"orderBy=startTime&singleEvents=false", 400},
      {"orderBy=startTime&showDeleted=true", 400},
      {"orderBy=startTime&singleEvents=true", 200},
      {"orderBy=updated", 200},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    TAnswer a = Call("GET", Events() + "?" + c.Query);
    ASSERT_EQ(a.Status, c.Status) << a.Body.dump();
    if (c.Status != 400) continue;
    EXPECT_EQ(a.Message, "The requested ordering is not available for the particular query.");
    EXPECT_EQ(a.Detail, a.Message);
    EXPECT_EQ(a.Reason, "invalid");
    EXPECT_EQ(a.Domain, "global");
    EXPECT_EQ(a.Location, "orderBy");
    EXPECT_EQ(a.LocationType, "parameter");
  }
}

// ---- sync tokens ----------------------------------------------------------------------------------

TEST_P(SandboxGoogleRules, OnlyAListingASyncCanContinueGivesASyncToken) {
  // A single event and a six-instance series, so expanding instances changes what a listing holds.
  Insert(Timed("one", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  Insert(BerlinSeries());
  struct TCase {
    std::string Query;
    bool Token;
  } cases[] = {
      {"", true},
      {"showDeleted=true", true},
      {"timeMin=2026-01-01T00:00:00Z&timeMax=2027-01-01T00:00:00Z", true},
      {"q=one", true},
      {"singleEvents=true", false},
      {"singleEvents=true&orderBy=startTime", false},
      {"orderBy=updated", false},
      {"singleEvents=true&orderBy=updated", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    // Paged one item at a time: the token would come with the last page.
    std::string page, last;
    // At one item per page this needs at most seven pages (one event plus six expanded instances),
    // so the loop ends on the last page, not on the bound.
    for (int pages = 0; pages < 20; ++pages) {
      // The case's query goes after maxResults=1, and from the second page on the encoded page
      // token is added.
      TAnswer a = Call("GET", Events() + "?maxResults=1&" + c.Query + (page.empty() ? "" : "&pageToken=" + FormEncode(page)));
      ASSERT_EQ(a.Status, 200) << a.Body.dump();
      page = a.Body.value("nextPageToken", "");
      // A page that has more pages after it never carries a sync token.
      if (!page.empty()) EXPECT_FALSE(a.Body.contains("nextSyncToken"));
      if (page.empty()) {
        last = a.Body.value("nextSyncToken", "");
        break;
      }
    }
    // Listings that expand instances or order their results give no token; showDeleted, a time
    // range and q do not prevent one.
    EXPECT_EQ(!last.empty(), c.Token);
  }
  // A sync goes on giving tokens.
  std::string token = Call("GET", Events()).Body["nextSyncToken"];
  TAnswer round = Call("GET", Events() + "?syncToken=" + FormEncode(token));
  ASSERT_EQ(round.Status, 200);
  EXPECT_TRUE(round.Body.contains("nextSyncToken"));
}

TEST_P(SandboxGoogleRules, ASyncRefusesTheFiltersOfAFullListing) {
  Insert(Timed("one", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  std::string token = Call("GET", Events()).Body["nextSyncToken"];
  // A sync accepts paging, showDeleted and singleEvents, but refuses ordering, text and iCalUID
  // searches, time bounds, updatedMin and extended-property filters with a 400.
  struct TCase {
    std::string Extra;
    long Status;
  } cases[] = {
      {"orderBy=updated", 400},
      {"q=one", 400},
      {"iCalUID=x%40example.test", 400},
      {"timeMin=2026-05-17T00%3A00%3A00Z", 400},
      {"timeMax=2026-05-18T00%3A00%3A00Z", 400},
      {"updatedMin=2026-05-17T00%3A00%3A00Z", 400},
      {"privateExtendedProperty=a%3Db", 400},
      {"sharedExtendedProperty=a%3Db", 400},
      {"showDeleted=true&maxResults=5", 200},
      {"singleEvents=true", 200},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Extra);
    // The extra parameters are already percent-encoded and are appended after the token.
    TAnswer a = Call("GET", Events() + "?syncToken=" + FormEncode(token) + "&" + c.Extra);
    EXPECT_EQ(a.Status, c.Status) << a.Body.dump();
    if (c.Status == 400) {
      EXPECT_EQ(a.Reason, "invalid");
      EXPECT_EQ(a.Domain, "global");
    }
  }
}

// ---- empty time ranges ----------------------------------------------------------------------------

TEST_P(SandboxGoogleRules, AnEmptyTimeRangeIsRefused) {
  // The series id feeds the instances case.
  std::string series = Insert(BerlinSeries());
  // The three instants are midnight UTC, one day apart: max equal to min is empty, one day earlier
  // is reversed, and one day later is a valid range.
  const std::string at = "2026-03-10T00:00:00Z", before = "2026-03-09T00:00:00Z", after = "2026-03-11T00:00:00Z";
  auto list = [&](const std::string& aMin, const std::string& aMax) {
    return Call("GET", Events() + "?timeMin=" + FormEncode(aMin) + "&timeMax=" + FormEncode(aMax));
  };
  auto instances = [&](const std::string& aMin, const std::string& aMax) {
    return Call("GET", Events() + "/" + series + "/instances?timeMin=" + FormEncode(aMin) + "&timeMax=" + FormEncode(aMax));
  };
  auto freeBusy = [&](const std::string& aMin, const std::string& aMax) {
    return Call("POST", "/freeBusy", {{"timeMin", aMin}, {"timeMax", aMax}, {"items", {{{"id", "primary"}}}}});
  };
  auto event = [&](const std::string& aStart, const std::string& aEnd) {
    return Call("POST", Events(), Timed("e", aStart, aEnd));
  };
  // Listings, instance listings and free/busy queries refuse a max at or before the min. An event
  // refuses only an end before its start, so an end equal to the start is a valid zero-length
  // event.
  struct TCase {
    const char* Name;
    std::function<TAnswer()> Run;
    long Status;
  } cases[] = {
      {"list, max at min", [&] { return list(at, at); }, 400},
      {"list, max before min", [&] { return list(at, before); }, 400},
      {"list, max after min", [&] { return list(at, after); }, 200},
      {"instances, max at min", [&] { return instances(at, at); }, 400},
      {"instances, max before min", [&] { return instances(at, before); }, 400},
      {"instances, max after min", [&] { return instances(at, after); }, 200},
      {"freeBusy, max at min", [&] { return freeBusy(at, at); }, 400},
      {"freeBusy, max before min", [&] { return freeBusy(at, before); }, 400},
      {"freeBusy, max after min", [&] { return freeBusy(at, after); }, 200},
      {"event ending before it starts", [&] { return event(at, before); }, 400},
      {"event ending as it starts", [&] { return event(at, at); }, 200},
      {"event ending after it starts", [&] { return event(at, after); }, 200},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TAnswer a = c.Run();
    EXPECT_EQ(a.Status, c.Status) << a.Body.dump();
    if (c.Status != 400) continue;
    // Every refusal carries the same message and the calendar domain, not the global one.
    EXPECT_EQ(a.Message, "The specified time range is empty.");
    EXPECT_EQ(a.Reason, "timeRangeEmpty");
    EXPECT_EQ(a.Domain, "calendar");
  }
}

// ---- zones of a series ----------------------------------------------------------------------------

TEST_P(SandboxGoogleRules, ARecurringEventNamesTheZoneOfItsTimes) {
  if (!HaveZones()) GTEST_SKIP() << "no zone database";
  const json zoned = {{"dateTime", "2026-03-01T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}};
  const json zonedEnd = {{"dateTime", "2026-03-01T11:00:00+01:00"}, {"timeZone", "Europe/Berlin"}};
  const json bare = {{"dateTime", "2026-03-01T10:00:00+01:00"}};
  const json bareEnd = {{"dateTime", "2026-03-01T11:00:00+01:00"}};
  const json weekly = {"RRULE:FREQ=WEEKLY;COUNT=3"};
  // A recurring timed event needs a timeZone on both start and end. The start is checked first, so
  // a series missing both names the start. All-day series and single timed events need no zone.
  struct TCase {
    const char* Name;
    json Start, End, Recurrence;
    long Status;
    std::string Message;
  } cases[] = {
      {"series without zones", bare, bareEnd, weekly, 400, "Missing time zone definition for start time."},
      {"series without a start zone", bare, zonedEnd, weekly, 400, "Missing time zone definition for start time."},
      {"series without an end zone", zoned, bareEnd, weekly, 400, "Missing time zone definition for end time."},
      {"series with zones", zoned, zonedEnd, weekly, 200, ""},
      {"all-day series", {{"date", "2026-03-01"}}, {{"date", "2026-03-02"}}, weekly, 200, ""},
      {"single event without zones", bare, bareEnd, nullptr, 200, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    json body = {{"summary", c.Name}, {"start", c.Start}, {"end", c.End}};
    if (!c.Recurrence.is_null()) body["recurrence"] = c.Recurrence;
    TAnswer a = Call("POST", Events(), body);
    EXPECT_EQ(a.Status, c.Status) << a.Body.dump();
    if (c.Status != 400) continue;
    EXPECT_EQ(a.Message, c.Message);
    EXPECT_EQ(a.Reason, "required");
  }
  // An event made a series later is held to the same rule, and so is an import.
  std::string single = Insert({{"summary", "later"}, {"start", bare}, {"end", bareEnd}});
  // Adding a recurrence to a single event that has no zones fails the same check.
  TAnswer patched = Call("PATCH", Events() + "/" + single, {{"recurrence", weekly}});
  EXPECT_EQ(patched.Status, 400) << patched.Body.dump();
  EXPECT_EQ(patched.Reason, "required");
  TAnswer imported = Call("POST", Events() + "/import",
                          {{"iCalUID", "series@example.test"}, {"start", bare}, {"end", bareEnd}, {"recurrence", weekly}});
  EXPECT_EQ(imported.Status, 400) << imported.Body.dump();
  EXPECT_EQ(imported.Message, "Missing time zone definition for start time.");
}

// ---- the timeZone parameter -----------------------------------------------------------------------

TEST_P(SandboxGoogleRules, TheTimeZoneParameterWritesEveryTimeOnThatZonesClock) {
  if (!HaveZones()) GTEST_SKIP() << "no zone database";
  std::string single = Insert({{"summary", "single"},
                               {"start", {{"dateTime", "2026-03-01T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
                               {"end", {{"dateTime", "2026-03-01T11:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}}});
  std::string series = Insert(BerlinSeries());
  // 29 March: Berlin has gone over to summer time (+02:00), New York already did on 8 March (-04:00).
  const std::string lateInstance = series + "_20260329T080000Z";
  // Worked numbers: 10:00 at +01:00 is 09:00 UTC, which New York at -05:00 shows as 04:00. The
  // later instance is 10:00 at +02:00, or 08:00 UTC, hence its id suffix; New York at -04:00 shows
  // it as 04:00 and Tokyo at +09:00 as 17:00.
  struct TCase {
    const char* Name;
    std::string Path;  // the item is the reply itself or, for a listing, its item of id Id
    std::string Id, Zone;
    std::string Start, End, Original;
  } cases[] = {
      {"get", Events() + "/" + single, single, "America/New_York", "2026-03-01T04:00:00-05:00",
       "2026-03-01T05:00:00-05:00", ""},
      {"get in UTC", Events() + "/" + single, single, "UTC", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z", ""},
      {"get of an instance", Events() + "/" + lateInstance, lateInstance, "America/New_York",
       "2026-03-29T04:00:00-04:00", "2026-03-29T05:00:00-04:00", "2026-03-29T04:00:00-04:00"},
      {"list", Events(), single, "America/New_York", "2026-03-01T04:00:00-05:00", "2026-03-01T05:00:00-05:00", ""},
      {"list of instances", Events() + "?singleEvents=true", lateInstance, "Asia/Tokyo", "2026-03-29T17:00:00+09:00",
       "2026-03-29T18:00:00+09:00", "2026-03-29T17:00:00+09:00"},
      {"instances", Events() + "/" + series + "/instances", lateInstance, "America/New_York",
       "2026-03-29T04:00:00-04:00", "2026-03-29T05:00:00-04:00", "2026-03-29T04:00:00-04:00"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Adds timeZone with '&' when the path already has a query, and with '?' otherwise.
    std::string path = c.Path + (c.Path.find('?') == std::string::npos ? "?" : "&") + "timeZone=" + FormEncode(c.Zone);
    TAnswer a = Call("GET", path);
    ASSERT_EQ(a.Status, 200) << a.Body.dump();
    json item = a.Body;
    // A listing names the requested zone at its top, and the case's item is found by id; a get
    // reply is the item itself.
    if (a.Body.contains("items")) {
      EXPECT_EQ(a.Body["timeZone"], c.Zone);
      item = nullptr;
      for (const json& i : a.Body["items"])
        if (i["id"] == c.Id) item = i;
      ASSERT_TRUE(item.is_object()) << a.Body.dump();
    }
    EXPECT_EQ(item["start"]["dateTime"], c.Start);
    EXPECT_EQ(item["end"]["dateTime"], c.End);
    // The zone the event was planned in stays named.
    EXPECT_EQ(item["start"]["timeZone"], "Europe/Berlin");
    // Instances also carry originalStartTime, which is written on the same zone's clock.
    if (!c.Original.empty()) EXPECT_EQ(item["originalStartTime"]["dateTime"], c.Original);
  }
  // Without the parameter the times stay as written; a zone that does not exist is refused.
  EXPECT_EQ(Call("GET", Events() + "/" + single).Body["start"]["dateTime"], "2026-03-01T10:00:00+01:00");
  // An unknown zone is refused with reason invalid on the list, get and instances routes alike.
  for (const std::string& path : {Events(), Events() + "/" + single, Events() + "/" + series + "/instances"}) {
    TAnswer bad = Call("GET", path + "?timeZone=Mars%2FOlympus");
    EXPECT_EQ(bad.Status, 400) << path;
    EXPECT_EQ(bad.Reason, "invalid") << path;
  }
}

// ---- domains and locations of errors --------------------------------------------------------------

TEST_P(SandboxGoogleRules, ErrorsCarryTheServicesDomainsReasonsAndLocations) {
  // Each case gives status, reason, domain and the first error's message; only the credential
  // failures give a location, the Authorization header.
  struct TCase {
    const char* Name;
    std::function<TAnswer()> Run;
    long Status;
    std::string Reason, Domain, Detail, Location, LocationType;
  } cases[] = {
      {"stale sync token", [&] { return Call("GET", Events() + "?syncToken=stale"); }, 410, "fullSyncRequired",
       "calendar", "Sync token is no longer valid, a full sync is required.", "", ""},
      {"empty time range",
       [&] { return Call("GET", Events() + "?timeMin=2026-01-02T00%3A00%3A00Z&timeMax=2026-01-01T00%3A00%3A00Z"); },
       400, "timeRangeEmpty", "calendar", "The specified time range is empty.", "", ""},
      {"unknown event", [&] { return Call("GET", Events() + "/nosuchevent"); }, 404, "notFound", "global",
       "Not Found", "", ""},
      {"no credentials", [&] { return Call("GET", "/users/me/calendarList", nullptr, "-"); }, 401, "required",
       "global", "Login Required.", "Authorization", "header"},
      {"unknown token", [&] { return Call("GET", "/users/me/calendarList", nullptr, "Bearer nonsense"); }, 401,
       "authError", "global", "Invalid Credentials", "Authorization", "header"},
      {"project rate limit",
       [&] {
         // Each fault case plans one fault right before its call, so that call uses it up and
         // nothing carries over into the next case.
         Server->Faults().FailNext(1, 429);
         return Call("GET", "/users/me/calendarList");
       },
       429, "rateLimitExceeded", "usageLimits", "Rate Limit Exceeded", "", ""},
      {"user rate limit",
       [&] {
         // A planned 403 becomes the per-user rate limit, reported in the usageLimits domain like
         // the project limit.
         Server->Faults().FailNext(1, 403);
         return Call("GET", "/users/me/calendarList");
       },
       403, "userRateLimitExceeded", "usageLimits", "User Rate Limit Exceeded", "", ""},
      {"backend error",
       [&] {
         Server->Faults().FailNext(1, 503);
         return Call("GET", "/users/me/calendarList");
       },
       503, "backendError", "global", "The service is currently unavailable.", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TAnswer a = c.Run();
    EXPECT_EQ(a.Status, c.Status) << a.Body.dump();
    // The error body repeats the status as its code.
    EXPECT_EQ(a.Body["error"]["code"], c.Status);
    EXPECT_EQ(a.Reason, c.Reason);
    EXPECT_EQ(a.Domain, c.Domain);
    EXPECT_EQ(a.Detail, c.Detail);
    EXPECT_EQ(a.Location, c.Location);
    EXPECT_EQ(a.LocationType, c.LocationType);
  }
}

// ---- instance updates -----------------------------------------------------------------------------

TEST_P(SandboxGoogleRules, AnInstanceUpdateKeepsItsOriginalStartAndRefusesAnother) {
  if (!HaveZones()) GTEST_SKIP() << "no zone database";
  std::string series = Insert(BerlinSeries());
  // The third instance, 15 March 10:00 in Berlin (09:00 UTC).
  const json original = {{"dateTime", "2026-03-15T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}};
  // The same instant as the original, written in UTC without a zone. It is accepted because the
  // instants are compared, not the text.
  const json sameInstantOtherwise = {{"dateTime", "2026-03-15T09:00:00Z"}};
  const json otherInstance = {{"dateTime", "2026-03-22T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}};
  const json moved = {{"dateTime", "2026-03-15T12:00:00+01:00"}, {"timeZone", "Europe/Berlin"}};
  const json movedEnd = {{"dateTime", "2026-03-15T13:00:00+01:00"}, {"timeZone", "Europe/Berlin"}};
  // An originalStartTime in the body must name the instance's own start; another instant or a date
  // form is refused, and leaving it out is accepted.
  struct TCase {
    const char* Name;
    std::string Method;
    json Original;  // null: the body has none
    long Status;
  } cases[] = {
      {"patch without it", "PATCH", nullptr, 200},
      {"patch with it", "PATCH", original, 200},
      {"patch with the same instant written otherwise", "PATCH", sameInstantOtherwise, 200},
      {"patch with another", "PATCH", otherInstance, 400},
      {"patch with a date", "PATCH", {{"date", "2026-03-15"}}, 400},
      {"put without it", "PUT", nullptr, 200},
      {"put with it", "PUT", original, 200},
      {"put with another", "PUT", otherInstance, 400},
  };
  // The id suffix is the instance's original start in UTC: 09:00 for 10:00 at +01:00.
  const std::string instance = Events() + "/" + series + "_20260315T090000Z";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    json body = {{"summary", c.Name}};
    // PUT replaces the whole event, so it needs a start and end; the instance moves two hours
    // later while its original start must stay.
    if (c.Method == "PUT") {
      body["start"] = moved;
      body["end"] = movedEnd;
    }
    if (!c.Original.is_null()) body["originalStartTime"] = c.Original;
    TAnswer a = Call(c.Method, instance, body);
    ASSERT_EQ(a.Status, c.Status) << a.Body.dump();
    TAnswer now = Call("GET", instance);
    ASSERT_EQ(now.Status, 200);
    // Whatever the case, the stored originalStartTime stays the Berlin value.
    EXPECT_EQ(now.Body["originalStartTime"], original);
    if (c.Status == 400) {
      EXPECT_EQ(a.Reason, "invalid");
      // Case names are unique, so a refused update leaves the previous case's summary, never its
      // own.
      EXPECT_NE(now.Body["summary"], c.Name);
    } else {
      EXPECT_EQ(now.Body["summary"], c.Name);
    }
  }
}

// ---- mail -----------------------------------------------------------------------------------------

TEST_P(SandboxGoogleRules, ChangesRecordWhomTheServiceWouldHaveMailed) {
  // The organizer is the sandbox user, who is never among the expected recipients; the other three
  // attendees are.
  const json attendees = {{{"email", kUser}, {"organizer", true}},
                          {{"email", "colleague@vantrel-sandbox.test"}},
                          {{"email", "guest@example.com"}},
                          {{"email", "friend@example.org"}, {"optional", true}}};
  json meeting = Timed("Meeting", "2026-05-17T10:00:00Z", "2026-05-17T11:00:00Z");
  meeting["attendees"] = attendees;
  const std::vector<std::string> everyone = {"colleague@vantrel-sandbox.test", "guest@example.com",
                                             "friend@example.org"};
  const std::vector<std::string> external = {"guest@example.com", "friend@example.org"};
  // A second calendar, used as the destination of the move step.
  std::string other = Call("POST", "/calendars", {{"summary", "Other"}}).Body["id"];

  // Each step makes one change; Mailed: the recipients recorded for it, absent when nothing was recorded.
  struct TStep {
    const char* Name;
    std::function<std::string()> Change;  // returns the event id
    const char* Method;
    std::optional<std::vector<std::string>> Mailed;
  };
  std::string id;
  // Each insert step stores its new id in id by reference, so the patch, update and delete steps
  // act on the event the last insert step made.
  auto insert = [&](const std::string& aQuery) {
    return [&, aQuery] { return id = Insert(meeting, aQuery); };
  };
  auto write = [&](const std::string& aMethod, const std::string& aQuery, const json& aBody) {
    return [&, aMethod, aQuery, aBody] {
      // DELETE answers 204 without a body; the other writes answer 200.
      EXPECT_EQ(Call(aMethod, Events() + "/" + id + "?" + aQuery, aBody).Status, aMethod == "DELETE" ? 204 : 200);
      return id;
    };
  };
  json fewer = attendees;
  // Erasing array index 2 removes the third attendee. The patch step still expects everyone, so
  // the departing attendee is mailed too.
  fewer.erase(2);  // guest@example.com leaves
  json put = meeting;
  put["summary"] = "Meeting, later";
  // sendNotifications=true acts like sendUpdates=all and false like none, but an explicit
  // sendUpdates overrides it; without either, nothing is recorded. quickAdd records an empty
  // recipient list, and import records nothing.
  const TStep steps[] = {
      {"insert asking for nothing", insert(""), "insert", std::nullopt},
      {"insert, sendUpdates=none", insert("sendUpdates=none"), "insert", std::nullopt},
      {"insert, sendUpdates=all", insert("sendUpdates=all"), "insert", everyone},
      {"insert, sendUpdates=externalOnly", insert("sendUpdates=externalOnly"), "insert", external},
      {"insert, sendNotifications=true", insert("sendNotifications=true"), "insert", everyone},
      {"insert, sendNotifications=false", insert("sendNotifications=false"), "insert", std::nullopt},
      {"insert, sendUpdates wins", insert("sendNotifications=true&sendUpdates=none"), "insert", std::nullopt},
      {"patch, sendUpdates=all", write("PATCH", "sendUpdates=all", {{"attendees", fewer}}), "patch", everyone},
      {"update, sendUpdates=externalOnly", write("PUT", "sendUpdates=externalOnly", put), "update", external},
      {"delete, sendUpdates=all", write("DELETE", "sendUpdates=all", nullptr), "delete", everyone},
      {"quickAdd, sendUpdates=all",
       [&] { return Call("POST", Events() + "/quickAdd?text=Lunch&sendUpdates=all").Body["id"].get<std::string>(); },
       "quickAdd", std::vector<std::string>{}},
      {"move, sendUpdates=all",
       [&] {
         std::string moving = Insert(meeting);
         EXPECT_EQ(Call("POST", Events() + "/" + moving + "/move?destination=" + FormEncode(other) + "&sendUpdates=all").Status, 200);
         return moving;
       },
       "move", everyone},
      {"import",
       [&] {
         json copy = meeting;
         copy["iCalUID"] = "imported@example.test";
         return Call("POST", Events() + "/import", copy).Body["id"].get<std::string>();
       },
       "import", std::nullopt},
  };
  // The number of entries the mail list should hold so far; each step adds one entry or none.
  std::size_t recorded = 0;
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    std::string eventId = step.Change();
    // The mail route is under /sandbox/ and is called without credentials.
    TAnswer mail = Call("GET", "/sandbox/mail", nullptr, "-");
    ASSERT_EQ(mail.Status, 200);
    const json& items = mail.Body["items"];
    if (!step.Mailed) {
      EXPECT_EQ(items.size(), recorded) << items.dump();
      continue;
    }
    ASSERT_EQ(items.size(), recorded + 1) << items.dump();
    recorded = items.size();
    const json& record = items.back();
    EXPECT_EQ(record["eventId"], eventId);
    EXPECT_EQ(record["method"], step.Method);
    // A moved event is recorded under its destination calendar; every other change is recorded
    // under kUser.
    EXPECT_EQ(record["calendarId"], std::string(step.Method) == "move" ? other : kUser);
    std::vector<std::string> to = record["recipients"];
    // Both lists are sorted, so the order of recipients in the record does not matter.
    std::sort(to.begin(), to.end());
    std::vector<std::string> expected = *step.Mailed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(to, expected);
    // The sandbox's log says the same.
    ASSERT_FALSE(Log().empty());
    // The last log line must name the event and each expected recipient.
    std::string line = Log().back();
    EXPECT_NE(line.find(eventId), std::string::npos) << line;
    for (const std::string& r : expected) EXPECT_NE(line.find(r), std::string::npos) << line;
  }
  // An unknown sendUpdates value is refused.
  EXPECT_EQ(Call("POST", Events() + "?sendUpdates=everyone", meeting).Status, 400);
}

// ---- replies against the discovery document -------------------------------------------------------

// Checks a value against a schema of the discovery document: every member must be one the schema names (or
// allows through additionalProperties), with the type and format it documents.
class TSchemaCheck {
public:
  explicit TSchemaCheck(json aDocument) : FDocument(std::move(aDocument)) {}
  const json& Document() const { return FDocument; }

  // Wraps the schema name in a $ref so that the lookup, and its unknown-name fault, go the same
  // way as nested references. The result holds one path-prefixed text per fault and is empty when
  // the value fits.
  std::vector<std::string> Check(const json& aValue, const std::string& aSchema) const {
    std::vector<std::string> faults;
    Walk(aValue, {{"$ref", aSchema}}, aSchema, faults);
    return faults;
  }

private:
  void Walk(const json& aValue, const json& aSchema, const std::string& aPath, std::vector<std::string>& aFaults) const {
    // A reference is replaced by the named schema while keeping the path, so faults read like
    // Event.start.dateTime.
    if (aSchema.contains("$ref")) {
      std::string name = aSchema["$ref"];
      if (!FDocument["schemas"].contains(name)) return aFaults.push_back(aPath + ": unknown schema " + name);
      return Walk(aValue, FDocument["schemas"][name], aPath, aFaults);
    }
    // A schema without a type accepts any value.
    std::string type = aSchema.value("type", "any");
    std::string format = aSchema.value("format", "");
    auto fault = [&](const std::string& aWhy) { aFaults.push_back(aPath + ": " + aWhy + " (" + aValue.dump() + ")"); };
    if (type == "object") {
      // A value of the wrong kind gives one fault and ends the check of that branch.
      if (!aValue.is_object()) return fault("not an object");
      // Only members present in the value are checked; members the schema names but the value
      // lacks are not reported.
      for (auto it = aValue.begin(); it != aValue.end(); ++it) {
        std::string path = aPath + "." + it.key();
        if (aSchema.contains("properties") && aSchema["properties"].contains(it.key()))
          Walk(it.value(), aSchema["properties"][it.key()], path, aFaults);
        else if (aSchema.contains("additionalProperties"))
          Walk(it.value(), aSchema["additionalProperties"], path, aFaults);
        else
          aFaults.push_back(path + ": no such member in the schema");
      }
    } else if (type == "array") {
      if (!aValue.is_array()) return fault("not an array");
      // Each element is checked against the items schema, with its index added to the path.
      for (std::size_t i = 0; i < aValue.size(); ++i)
        Walk(aValue[i], aSchema["items"], aPath + "[" + std::to_string(i) + "]", aFaults);
    } else if (type == "string") {
      if (!aValue.is_string()) return fault("not a string");
      std::string text = aValue;
      // Receives the parsed time, which is discarded; only whether parsing succeeds matters.
      int64_t ms;
      // 64-bit numbers travel as strings in Google's APIs.
      if ((format == "int64" || format == "uint64") &&
          (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos))
        fault("not a " + format + " number");
      if (format == "date-time" && !TduxSandboxCalendarStore::ParseTime(text, ms)) fault("not a date-time");
      // A date must be exactly ten characters, as in YYYY-MM-DD, and must parse in date-only mode.
      if (format == "date" && (text.size() != 10 || !TduxSandboxCalendarStore::ParseTime(text, ms, true)))
        fault("not a date");
    } else if (type == "integer") {
      if (!aValue.is_number_integer()) return fault("not an integer");
      // int32 values outside the 32-bit signed range are reported; other integer formats get no
      // range check.
      if (format == "int32" && (aValue.get<int64_t>() < INT32_MIN || aValue.get<int64_t>() > INT32_MAX))
        fault("beyond int32");
    } else if (type == "number") {
      if (!aValue.is_number()) fault("not a number");
    } else if (type == "boolean") {
      if (!aValue.is_boolean()) fault("not a boolean");
    } else if (type != "any") {
      fault("unknown schema type " + type);
    }
  }

  json FDocument;
};

TEST_P(SandboxGoogleRules, EveryReplyKeepsToTheDiscoveryDocument) {
  // The discovery document is read from the folder the build defines as a macro; the test stops at
  // once without it.
  std::ifstream in(std::string(VANTREL_REFERENCE_DIR) + "/calendar-v3-discovery.json", std::ios::binary);
  ASSERT_TRUE(in) << "no discovery document";
  std::stringstream text;
  text << in.rdbuf();
  TSchemaCheck schema(json::parse(text.str()));

  std::vector<std::string> faults;
  std::set<std::string> checked;
  // Expects a 200, collects schema faults prefixed with the method name, records the name for the
  // coverage check at the end, and returns the body for chaining.
  auto check = [&](const std::string& aMethod, const TAnswer& aAnswer, const std::string& aSchema) {
    EXPECT_EQ(aAnswer.Status, 200) << aMethod << ": " << aAnswer.Body.dump();
    for (const std::string& f : schema.Check(aAnswer.Body, aSchema)) faults.push_back(aMethod + ": " + f);
    checked.insert(aMethod);
    return aAnswer.Body;
  };

  // An event with every member a client may write, attendees with every field and guest flags off.
  const json rich = {
      {"summary", "Rich"},
      {"description", "Every member"},
      {"location", "Room 4"},
      {"colorId", "5"},
      {"start", {{"dateTime", "2026-05-17T10:00:00+02:00"}, {"timeZone", "Europe/Berlin"}}},
      {"end", {{"dateTime", "2026-05-17T11:00:00+02:00"}, {"timeZone", "Europe/Berlin"}}},
      {"endTimeUnspecified", false},
      {"transparency", "transparent"},
      {"visibility", "private"},
      {"status", "tentative"},
      {"sequence", 2},
      {"guestsCanInviteOthers", false},
      {"guestsCanSeeOtherGuests", false},
      {"guestsCanModify", false},
      {"anyoneCanAddSelf", false},
      {"attendees",
       {{{"email", "guest@example.com"},
         {"displayName", "Guest"},
         {"optional", true},
         {"responseStatus", "tentative"},
         {"comment", "maybe"},
         {"additionalGuests", 2}},
        {{"email", "room@resource.example.com"}, {"resource", true}, {"responseStatus", "accepted"}}}},
      {"extendedProperties", {{"private", {{"project", "vantrel"}}}, {"shared", {{"room", "4"}}}}},
      {"reminders", {{"useDefault", false}, {"overrides", {{{"method", "popup"}, {"minutes", 10}}}}}},
      {"source", {{"title", "Tracker"}, {"url", "https://tracker.example.com/1"}}},
      {"attachments",
       {{{"fileUrl", "https://drive.example.com/file/1"}, {"title", "Agenda"}, {"mimeType", "text/plain"}}}},
      {"conferenceData",
       {{"conferenceId", "abc-defg-hij"},
        {"conferenceSolution", {{"key", {{"type", "hangoutsMeet"}}}, {"name", "Google Meet"}}},
        {"entryPoints", {{{"entryPointType", "video"}, {"uri", "https://meet.google.com/abc-defg-hij"}}}}}},
  };
  // The API keeps conference data and attachments on a write only when these parameters are set,
  // so the rich event is sent with them.
  const std::string rw = "?conferenceDataVersion=1&supportsAttachments=true";
  json made = check("events.insert", Call("POST", Events() + rw, rich), "Event");
  std::string id = made.value("id", "");
  json series = BerlinSeries();
  series["attendees"] = rich["attendees"];
  std::string seriesId = check("events.insert (series)", Call("POST", Events(), series), "Event").value("id", "");
  // Taken after the two inserts, so the later sync reports the patches, the cancelled instance,
  // the deleted event and the moved one as changes.
  std::string start = Call("GET", Events()).Body["nextSyncToken"];

  check("events.get", Call("GET", Events() + "/" + id), "Event");
  check("events.get (maxAttendees)", Call("GET", Events() + "/" + id + "?maxAttendees=1"), "Event");
  check("events.patch", Call("PATCH", Events() + "/" + id + rw, {{"description", "patched"}}), "Event");
  json full = rich;
  full["summary"] = "Rich, replaced";
  check("events.update", Call("PUT", Events() + "/" + id + rw, full), "Event");
  // The series' third instance; its id suffix is its UTC start.
  const std::string instance = seriesId + "_20260315T090000Z";
  check("events.get (instance)", Call("GET", Events() + "/" + instance), "Event");
  check("events.patch (instance)", Call("PATCH", Events() + "/" + instance, {{"summary", "changed"}}), "Event");
  // Deleting another instance leaves a cancelled instance for the instances and sync listings.
  ASSERT_EQ(Call("DELETE", Events() + "/" + seriesId + "_20260322T090000Z").Status, 204);
  check("events.instances", Call("GET", Events() + "/" + seriesId + "/instances?showDeleted=true"), "Events");
  check("events.quickAdd", Call("POST", Events() + "/quickAdd?text=Lunch+tomorrow+1pm"), "Event");
  json copy = rich;
  copy["iCalUID"] = "rich@example.test";
  copy["organizer"] = {{"email", "someone@example.com"}, {"displayName", "Someone"}};
  check("events.import", Call("POST", Events() + "/import" + rw, copy), "Event");
  // The new calendar's id feeds the move, calendar, calendarList and acl calls below.
  std::string other = check("calendars.insert", Call("POST", "/calendars", {{"summary", "Other"}}), "Calendar")["id"];
  std::string moving = Insert(Timed("moving", "2026-05-18T10:00:00Z", "2026-05-18T11:00:00Z"));
  check("events.move", Call("POST", Events() + "/" + moving + "/move?destination=" + FormEncode(other)), "Event");
  std::string gone = Insert(Timed("gone", "2026-05-19T10:00:00Z", "2026-05-19T11:00:00Z"));
  ASSERT_EQ(Call("DELETE", Events() + "/" + gone).Status, 204);
  check("events.list", Call("GET", Events()), "Events");
  check("events.list (singleEvents)", Call("GET", Events() + "?singleEvents=true&orderBy=startTime"), "Events");
  check("events.list (showDeleted)", Call("GET", Events() + "?showDeleted=true"), "Events");
  json changes = check("events.list (sync)", Call("GET", Events() + "?syncToken=" + FormEncode(start)), "Events");
  // What a sync reports as deleted says no more than the service does.
  bool sawDeleted = false, sawCancelledInstance = false;
  for (const json& item : changes["items"]) {
    // Only cancelled items are checked here; all items were schema-checked already.
    if (item["status"] != "cancelled") continue;
    std::set<std::string> members;
    for (auto it = item.begin(); it != item.end(); ++it) members.insert(it.key());
    // Besides the four members of a deleted event, a cancelled instance carries only its series id
    // and original start.
    if (item.contains("recurringEventId")) {
      sawCancelledInstance = true;
      EXPECT_EQ(members, (std::set<std::string>{"kind", "etag", "id", "status", "recurringEventId",
                                                "originalStartTime"}));
    } else {
      sawDeleted = true;
      EXPECT_EQ(members, (std::set<std::string>{"kind", "etag", "id", "status"})) << item.dump();
    }
  }
  EXPECT_TRUE(sawDeleted && sawCancelledInstance) << changes.dump();
  // Reading a deleted event itself still shows it whole.
  EXPECT_EQ(Call("GET", Events() + "/" + gone).Body.value("summary", ""), "gone");

  check("calendars.get", Call("GET", "/calendars/" + FormEncode(other)), "Calendar");
  check("calendars.patch", Call("PATCH", "/calendars/" + FormEncode(other), {{"description", "d"}}), "Calendar");
  check("calendars.update", Call("PUT", "/calendars/" + FormEncode(other), {{"summary", "Other 2"}, {"timeZone", "UTC"}}),
        "Calendar");
  check("calendarList.list", Call("GET", "/users/me/calendarList"), "CalendarList");
  check("calendarList.list (showDeleted)", Call("GET", "/users/me/calendarList?showDeleted=true&showHidden=true"),
        "CalendarList");
  check("calendarList.get", Call("GET", "/users/me/calendarList/primary"), "CalendarListEntry");
  check("calendarList.patch", Call("PATCH", "/users/me/calendarList/" + FormEncode(other), {{"hidden", true}}),
        "CalendarListEntry");
  check("calendarList.update",
        Call("PUT", "/users/me/calendarList/" + FormEncode(other) + "?colorRgbFormat=true",
             {{"backgroundColor", "#123456"}, {"foregroundColor", "#ffffff"}, {"summaryOverride", "Mine"}}),
        "CalendarListEntry");
  // The entry is removed and added back, so calendarList.insert gets a calendar that exists but is
  // not in the list.
  ASSERT_EQ(Call("DELETE", "/users/me/calendarList/" + FormEncode(other)).Status, 204);
  check("calendarList.insert", Call("POST", "/users/me/calendarList", {{"id", other}}), "CalendarListEntry");
  const std::string acl = "/calendars/" + FormEncode(other) + "/acl";
  check("acl.insert", Call("POST", acl, {{"role", "reader"}, {"scope", {{"type", "user"}, {"value", "friend@example.org"}}}}),
        "AclRule");
  check("acl.list", Call("GET", acl), "Acl");
  // The rule id is the scope type and value joined by a colon.
  check("acl.get", Call("GET", acl + "/user:friend@example.org"), "AclRule");
  check("acl.patch", Call("PATCH", acl + "/user:friend@example.org", {{"role", "writer"}}), "AclRule");
  check("acl.update",
        Call("PUT", acl + "/user:friend@example.org", {{"role", "reader"}, {"scope", {{"type", "user"}, {"value", "friend@example.org"}}}}),
        "AclRule");
  check("colors.get", Call("GET", "/colors"), "Colors");
  check("settings.list", Call("GET", "/users/me/settings"), "Settings");
  check("settings.get", Call("GET", "/users/me/settings/timezone"), "Setting");
  check("freebusy.query",
        Call("POST", "/freeBusy",
             {{"timeMin", "2026-05-17T00:00:00Z"},
              {"timeMax", "2026-05-18T00:00:00Z"},
              {"items", {{{"id", "primary"}}, {{"id", "nobody@example.com"}}}}}),
        "FreeBusyResponse");
  const json channel = {{"id", "channel-1"}, {"type", "web_hook"}, {"address", "https://hooks.example.com/"},
                        {"token", "t"}};
  // The events.watch reply supplies the resourceId that channels.stop needs.
  json watched = check("events.watch", Call("POST", Events() + "/watch", channel), "Channel");
  check("acl.watch", Call("POST", acl + "/watch", channel), "Channel");
  check("calendarList.watch", Call("POST", "/users/me/calendarList/watch", channel), "Channel");
  check("settings.watch", Call("POST", "/users/me/settings/watch", channel), "Channel");
  // channels.stop, calendars.clear and the deletes answer 204 without a body.
  EXPECT_EQ(Call("POST", "/channels/stop", {{"id", "channel-1"}, {"resourceId", watched["resourceId"]}}).Status, 204);

  // Schema faults are reported only after all calls, so one bad reply does not stop the remaining
  // checks.
  for (const std::string& f : faults) ADD_FAILURE() << f;
  // Every method with a reply body had its reply checked.
  std::set<std::string> methods;
  // Only methods of top-level resources that have a response schema are collected, with the
  // "calendar." prefix removed to match the names given to check.
  for (const json& resource : schema.Document()["resources"])
    for (const json& method : resource["methods"])
      if (method.contains("response")) methods.insert(method["id"].get<std::string>().substr(std::string("calendar.").size()));
  // A checked name counts up to its first space, so variants such as "events.get (instance)" count
  // as events.get.
  for (const std::string& name : checked) methods.erase(name.substr(0, name.find(' ')));
  // Any method left has a reply body that no call above checked; the leftovers are printed as a
  // JSON array.
  EXPECT_TRUE(methods.empty()) << json(methods).dump();
}

// Test names end in H2 or H1, so the two protocol runs can be told apart.
INSTANTIATE_TEST_SUITE_P(Protocols, SandboxGoogleRules, ::testing::Values(TProto::H2, TProto::H1),
                         [](const ::testing::TestParamInfo<TProto>& aInfo) {
                           return aInfo.param == TProto::H2 ? "H2" : "H1";
                         });

}  // namespace
