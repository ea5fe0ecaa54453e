// The sandbox's Calendar API: store semantics (time windows, search, ordering, paging, sync), every route's
// main path and its errors, called through the router; and one run over HTTPS with libcurl.

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "SandboxCalendarFixture.h"
#include "SandboxTestClient.h"
#include "duxSandbox_CalendarRoutes.h"
#include "duxSandbox_OAuth2.h"
#include "duxSandbox_Server.h"

using nlohmann::json;

namespace {

// Scope strings for tokens issued by the OAuth 2.0 provider. The readonly scope allows reads but
// is refused on writes and deletes, as AuthorizationAndMissingThings checks.
const std::string kFullScope = "https://www.googleapis.com/auth/calendar";
const std::string kReadScope = "https://www.googleapis.com/auth/calendar.readonly";

// Fixture for every Calendar API test except the server ones. On top of SandboxCalendarFixture it
// adds only helpers that read summaries out of a listing reply.
class CalendarApi : public SandboxCalendarFixture {
protected:
  // Summaries of the listed items, in order.
  static std::vector<std::string> Summaries(const TCall& aCall) {
    std::vector<std::string> out;
    // An item without a summary, such as a deleted event listed with showDeleted, yields an empty
    // string. SyncRoundsReturnWhatChanged relies on that when it looks for "" among the summaries.
    for (auto& item : aCall.Body["items"]) out.push_back(item.value("summary", std::string()));
    return out;
  }
  // A set drops order and repeats. The tests use it where listing order is not what they check.
  static std::set<std::string> SummarySet(const TCall& aCall) {
    auto v = Summaries(aCall);
    return {v.begin(), v.end()};
  }
};

// ---- Store semantics -------------------------------------------------------------------------

TEST_F(CalendarApi, TimeWindowOverlapsAtItsEdges) {
  // Five events probe the window edges. A runs 10:00-11:00 and B 11:00-12:00, given with a +02:00
  // offset. C has zero length at 12:00. The all-day events D on the 17th and E on the 15th are
  // read as UTC days on the primary calendar.
  Insert(Timed("A", "2026-05-17T10:00:00Z", "2026-05-17T11:00:00Z"));
  Insert(Timed("B", "2026-05-17T13:00:00+02:00", "2026-05-17T12:00:00Z"));  // 11:00-12:00 UTC
  Insert(Timed("C", "2026-05-17T12:00:00Z", "2026-05-17T12:00:00Z"));       // no length
  Insert(AllDay("D", "2026-05-17", "2026-05-18"));
  Insert(AllDay("E", "2026-05-15", "2026-05-16"));
  // Every case follows one rule: an event is listed when it starts strictly before timeMax and
  // ends strictly after timeMin, and a missing bound imposes nothing. Example: with timeMax 11:00,
  // A starts at 10:00 and stays, while B starts exactly at 11:00 UTC and is left out. With timeMin
  // 11:00, A ends exactly then and drops.
  struct TCase {
    std::string Min, Max;
    std::set<std::string> Expected;
  } cases[] = {
      {"", "2026-05-17T11:00:00Z", {"A", "D", "E"}},                  // timeMax excludes a start equal to it
      {"2026-05-17T11:00:00Z", "", {"B", "C", "D"}},                  // timeMin excludes an end equal to it
      {"2026-05-17T10:59:59Z", "2026-05-17T11:00:01Z", {"A", "B", "D"}},
      {"2026-05-17T11:59:00Z", "2026-05-17T12:01:00Z", {"B", "C", "D"}},
      {"2026-05-18T00:00:00Z", "", {}},                               // the all-day event ends at midnight
      {"2026-05-17T23:59:59Z", "", {"D"}},
      {"", "2026-05-17T00:00:00Z", {"E"}},                            // ... and starts at midnight
      {"2026-05-16T00:00:00+02:00", "2026-05-16T02:00:00+02:00", {"E"}},  // 15th 22:00 to 16th 00:00 UTC
      {"", "", {"A", "B", "C", "D", "E"}},
  };
  for (const TCase& c : cases) {
    // maxResults=50 keeps all five events on one page, so a single reply is compared.
    std::string query = "?maxResults=50";
    // Encoded because the '+' of an offset would be read as a space in a query string.
    if (!c.Min.empty()) query += "&timeMin=" + FormEncode(c.Min);
    if (!c.Max.empty()) query += "&timeMax=" + FormEncode(c.Max);
    TCall list = Call("GET", "/calendars/primary/events" + query);
    ASSERT_EQ(list.Status, 200) << list.Body.dump();
    EXPECT_EQ(SummarySet(list), c.Expected) << query;
  }
  // A window that ends before it starts is empty, as the service says.
  TCall empty = Call("GET", "/calendars/primary/events?timeMin=2026-05-18T00:00:00Z&timeMax=2026-05-17T00:00:00Z");
  EXPECT_EQ(empty.Status, 400);
  EXPECT_EQ(empty.Reason(), "timeRangeEmpty");
  // Text that is not an RFC 3339 time is refused outright.
  TCall bad = Call("GET", "/calendars/primary/events?timeMin=yesterday");
  EXPECT_EQ(bad.Status, 400);
}

TEST_F(CalendarApi, TimesFollowTheZones) {
  // The Berlin cases need the system's zone data. Without that file the test is skipped instead of
  // failing.
  if (!std::ifstream("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no zone database";
  TCall made = Call("POST", "/calendars", {{"summary", "Berlin"}, {"timeZone", "Europe/Berlin"}});
  ASSERT_EQ(made.Status, 200);
  std::string cal = made.Body["id"];
  std::string events = "/calendars/" + FormEncode(cal) + "/events";
  // All-day in the calendar's zone (summer time, two hours ahead): 16th 22:00 to 17th 22:00 UTC.
  ASSERT_EQ(Call("POST", events, AllDay("day", "2026-05-17", "2026-05-18")).Status, 200);
  // Local times without an offset become instants through their timeZone. 10:00 in Berlin is 08:00
  // UTC in May (UTC+2) and 09:00 UTC in January (UTC+1).
  json summer = Timed("summer", "2026-05-17T10:00:00", "2026-05-17T11:00:00");
  summer["start"]["timeZone"] = summer["end"]["timeZone"] = "Europe/Berlin";
  json winter = Timed("winter", "2026-01-17T10:00:00", "2026-01-17T11:00:00");
  winter["start"]["timeZone"] = winter["end"]["timeZone"] = "Europe/Berlin";
  ASSERT_EQ(Call("POST", events, summer).Status, 200);
  ASSERT_EQ(Call("POST", events, winter).Status, 200);
  // From those instants, day spans 16 May 22:00 to 17 May 22:00 UTC, summer 08:00-09:00 UTC, and
  // winter 09:00-10:00 UTC on 17 January; each case touches one edge. Example: the window 09:00 to
  // 09:00:01 on 17 May misses summer, because summer's end equals timeMin.
  struct TCase {
    std::string Min, Max;
    std::set<std::string> Expected;
  } cases[] = {
      {"2026-05-17T22:00:00Z", "", {}},
      {"2026-05-17T21:59:59Z", "", {"day"}},
      {"", "2026-05-16T22:00:00Z", {"winter"}},
      {"2026-05-01T00:00:00Z", "2026-05-16T22:00:01Z", {"day"}},
      {"2026-05-17T08:59:59Z", "2026-05-17T09:00:00Z", {"day", "summer"}},
      {"2026-05-17T09:00:00Z", "2026-05-17T09:00:01Z", {"day"}},
      {"2026-01-17T09:59:59Z", "2026-01-17T10:00:00Z", {"winter"}},
      {"2026-01-17T10:00:00Z", "2026-01-17T12:00:00Z", {}},
  };
  auto check = [&](const TCase& c) {
    // x=1 is an extra parameter, so every optional part can start with '&'. The cases expect the
    // listing to accept it.
    std::string query = "?x=1";
    if (!c.Min.empty()) query += "&timeMin=" + FormEncode(c.Min);
    if (!c.Max.empty()) query += "&timeMax=" + FormEncode(c.Max);
    TCall list = Call("GET", events + query);
    ASSERT_EQ(list.Status, 200) << list.Body.dump();
    EXPECT_EQ(SummarySet(list), c.Expected) << query;
  };
  for (const TCase& c : cases) check(c);
  // In another zone the same day begins at another instant.
  ASSERT_EQ(Call("PATCH", "/calendars/" + FormEncode(cal), {{"timeZone", "UTC"}}).Status, 200);
  // With the calendar in UTC, the stored dates now cover 17 May 00:00 to 18 May 00:00 UTC. So day
  // still overlaps from 22:00 up to midnight, although the event itself was never rewritten.
  check({"2026-05-17T22:00:00Z", "", {"day"}});
  check({"2026-05-17T23:59:59Z", "2026-05-18T00:00:00Z", {"day"}});

  json nowhere = summer;
  // Only the start gets the unknown zone; one bad side is enough to refuse the event as invalid.
  nowhere["start"]["timeZone"] = "Mars/Olympus_Mons";
  TCall bad = Call("POST", events, nowhere);
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(bad.Reason(), "invalid");
  // A zone written as a relative path must be refused like any other unknown name, both when a
  // calendar is created and when one is patched.
  EXPECT_EQ(Call("POST", "/calendars", {{"summary", "x"}, {"timeZone", "../../etc/passwd"}}).Status, 400);
  EXPECT_EQ(Call("PATCH", "/calendars/" + FormEncode(cal), {{"timeZone", "Nowhere/Town"}}).Status, 400);
}

TEST_F(CalendarApi, SearchLooksThroughTextAndAttendees) {
  // The search terms below hit different members: summary, location, description, an attendee's
  // email and an attendee's display name.
  json a = Timed("Daily Standup", "2026-05-17T09:00:00Z", "2026-05-17T09:15:00Z");
  a["location"] = "Room 4, second floor";
  json b = Timed("Review", "2026-05-17T10:00:00Z", "2026-05-17T11:00:00Z");
  b["description"] = "Quarterly numbers";
  b["attendees"] = json::array({{{"email", "bob@example.test"}}, {{"email", "c@x.test"}, {"displayName", "Carol King"}}});
  Insert(a);
  Insert(b);
  std::string team = Call("POST", "/calendars", {{"summary", "Team Calendar"}}).Body["id"];
  Insert(Timed("Team review", "2026-05-17T10:00:00Z", "2026-05-17T11:00:00Z"), team);
  // Matching ignores case and takes each word on its own, anywhere in the text, but every word
  // must match the same event. Example: "room second" matches the location "Room 4, second floor"
  // even though the words are apart. "standup quarterly" matches nothing, because each word
  // belongs to a different event.
  struct TCase {
    std::string Q;
    std::set<std::string> Expected;
  } cases[] = {
      {"standup", {"Daily Standup"}},     {"STANDUP", {"Daily Standup"}},  {"room second", {"Daily Standup"}},
      {"quarterly", {"Review"}},          {"bob@example", {"Review"}},     {"carol", {"Review"}},
      {"standup quarterly", {}},          {"nothing-like-this", {}},
  };
  for (const TCase& c : cases) {
    // Only the primary calendar is searched, so the event on the team calendar never appears among
    // these results.
    TCall list = Call("GET", "/calendars/primary/events?q=" + FormEncode(c.Q));
    ASSERT_EQ(list.Status, 200);
    EXPECT_EQ(SummarySet(list), c.Expected) << c.Q;
  }
  // The organizer's name counts too (on a secondary calendar, the calendar's).
  TCall byOrganizer = Call("GET", "/calendars/" + FormEncode(team) + "/events?q=calendar");
  // None of the team event's own text contains "calendar". The hit comes from the organizer name,
  // which on that calendar is its summary "Team Calendar".
  EXPECT_EQ(SummarySet(byOrganizer), (std::set<std::string>{"Team review"}));
}

TEST_F(CalendarApi, OrderByFollowsTheServiceRules) {
  Insert(Timed("late", "2026-05-17T15:00:00Z", "2026-05-17T16:00:00Z"));
  Insert(Timed("early", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  Insert(Timed("middle", "2026-05-17T12:00:00Z", "2026-05-17T13:00:00Z"));
  // Cases with status 400 name their reason, and cases with 200 give the exact order.
  // orderBy=updated sorts by last change, oldest first, so the three come back in insertion order:
  // late, early, middle.
  struct TCase {
    std::string Query;
    int Status;
    std::vector<std::string> Order;
    std::string Reason;
  } cases[] = {
      {"orderBy=startTime", 400, {}, "invalid"},  // only with singleEvents
      {"orderBy=startTime&singleEvents=false", 400, {}, "invalid"},
      {"orderBy=startTime&singleEvents=true", 200, {"early", "middle", "late"}, ""},
      {"orderBy=updated", 200, {"late", "early", "middle"}, ""},
      {"orderBy=random", 400, {}, "invalid"},
      {"singleEvents=maybe", 400, {}, "invalid"},
  };
  for (const TCase& c : cases) {
    TCall list = Call("GET", "/calendars/primary/events?" + c.Query);
    EXPECT_EQ(list.Status, c.Status) << c.Query;
    if (c.Status == 200) {
      EXPECT_EQ(Summaries(list), c.Order) << c.Query;
    } else {
      EXPECT_EQ(list.Reason(), c.Reason) << c.Query;
    }
  }
  // The id of "late" is found by search. The patch makes it the most recently changed event, so it
  // moves to the end of the updated order.
  Call("PATCH", "/calendars/primary/events/" + Call("GET", "/calendars/primary/events?q=late").Body["items"][0]["id"].get<std::string>(),
       {{"description", "moved"}});
  EXPECT_EQ(Summaries(Call("GET", "/calendars/primary/events?orderBy=updated")),
            (std::vector<std::string>{"early", "middle", "late"}));
}

TEST_F(CalendarApi, PagesNeitherSkipNorRepeatWhenDataChangesBetweenThem) {
  // In start-time order, and in the listing's own order, which alone a sync may go on from.
  struct TOrder {
    std::string Query;
    bool SyncToken;
  } orders[] = {{"orderBy=startTime&singleEvents=true", false}, {"showDeleted=false", true}};
  // Each order gets a fresh calendar of its own, so the ten events and the writes between pages do
  // not carry over from one round to the next.
  for (const TOrder& order : orders) {
    SCOPED_TRACE(order.Query);
    std::string calendar = Call("POST", "/calendars", {{"summary", order.Query}}).Body["id"];
    const std::string events = Events(calendar);
    std::vector<std::string> ids;
    // Ten events e0 to e9 start at hours 0 to 9 of the same day, so start-time order matches
    // insertion order.
    for (int i = 0; i < 10; ++i)
      ids.push_back(Insert(Timed("e" + std::to_string(i), "2026-05-17T0" + std::to_string(i) + ":00:00Z",
                                 "2026-05-17T0" + std::to_string(i) + ":30:00Z"),
                           calendar));
    // Four per page over ten events makes three pages, and the writes below fall after the first
    // one.
    const std::string list = events + "?maxResults=4&" + order.Query;
    TCall first = Call("GET", list);
    ASSERT_EQ(first.Status, 200);
    ASSERT_EQ(first.Body["items"].size(), 4u);
    ASSERT_TRUE(first.Body.contains("nextPageToken"));
    EXPECT_FALSE(first.Body.contains("nextSyncToken"));  // only the last page may carry it
    // Between the pages: one already seen moves to the end, one not yet seen moves to the front, one is new.
    std::string moved = first.Body["items"][0]["id"];
    // moved, the first item seen, is pushed to 20:00, after every other event. ids[8], not yet
    // seen, is pulled to 00:00, ahead of everything. A new event lands at 05:10 in the middle.
    EXPECT_EQ(Call("PATCH", events + "/" + moved,
                   {{"start", {{"dateTime", "2026-05-17T20:00:00Z"}}}, {"end", {{"dateTime", "2026-05-17T21:00:00Z"}}}})
                  .Status,
              200);
    EXPECT_EQ(Call("PATCH", events + "/" + ids[8],
                   {{"start", {{"dateTime", "2026-05-17T00:00:00Z"}}}, {"end", {{"dateTime", "2026-05-17T00:10:00Z"}}}})
                  .Status,
              200);
    Insert(Timed("new", "2026-05-17T05:10:00Z", "2026-05-17T05:20:00Z"), calendar);
    // A multiset, so an event listed twice fails the comparison just as a skipped one does. The
    // expected set holds only the ten original ids, so "new" must not appear on later pages
    // either.
    std::multiset<std::string> seen;
    for (auto& item : first.Body["items"]) seen.insert(item["id"].get<std::string>());
    std::string token = first.Body["nextPageToken"];
    std::string syncToken;
    // The page bound stops the loop if the listing kept handing out tokens.
    for (int pages = 0; !token.empty() && pages < 10; ++pages) {
      TCall page = Call("GET", list + "&pageToken=" + FormEncode(token));
      ASSERT_EQ(page.Status, 200) << page.Body.dump();
      for (auto& item : page.Body["items"]) seen.insert(item["id"].get<std::string>());
      token = page.Body.value("nextPageToken", std::string());
      // Only the last page may carry nextSyncToken, so it is read once no further page is
      // announced.
      if (token.empty()) syncToken = page.Body.value("nextSyncToken", std::string());
    }
    EXPECT_EQ(seen, std::multiset<std::string>(ids.begin(), ids.end()));
    // Start-time order with singleEvents never ends with a sync token; the listing's own order
    // does.
    ASSERT_EQ(!syncToken.empty(), order.SyncToken);
    if (!order.SyncToken) continue;
    // What changed while paging comes with the next sync.
    TCall sync = Call("GET", events + "?syncToken=" + FormEncode(syncToken));
    ASSERT_EQ(sync.Status, 200);
    std::set<std::string> changed;
    for (auto& item : sync.Body["items"]) changed.insert(item["id"].get<std::string>());
    // The sync reports the two patched events and the new one, which makes three ids. It makes two
    // when moved and ids[8] happen to be the same event in the listing's own order.
    EXPECT_EQ(changed.size(), moved == ids[8] ? 2u : 3u);
    EXPECT_TRUE(changed.count(moved) && changed.count(ids[8]));
  }
  // A page token that was never issued is a bad request, not an empty page.
  TCall badToken = Call("GET", "/calendars/primary/events?pageToken=nonsense");
  EXPECT_EQ(badToken.Status, 400);
}

TEST_F(CalendarApi, SyncRoundsReturnWhatChanged) {
  std::string keep = Insert(Timed("keep", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  std::string change = Insert(Timed("change", "2026-05-17T10:00:00Z", "2026-05-17T11:00:00Z"));
  std::string drop = Insert(Timed("drop", "2026-05-17T12:00:00Z", "2026-05-17T13:00:00Z"));
  // Three events fit on one page, so this full listing ends with a sync token and no page token.
  TCall full = Call("GET", "/calendars/primary/events");
  ASSERT_EQ(full.Body["items"].size(), 3u);
  std::string token = full.Body["nextSyncToken"];
  EXPECT_FALSE(full.Body.contains("nextPageToken"));

  Insert(Timed("added", "2026-05-18T10:00:00Z", "2026-05-18T11:00:00Z"));
  ASSERT_EQ(Call("PATCH", "/calendars/primary/events/" + change, {{"summary", "changed"}}).Status, 200);
  ASSERT_EQ(Call("DELETE", "/calendars/primary/events/" + drop).Status, 204);
  // The token predates the insert, the patch and the delete, so the sync must report exactly those
  // three.
  TCall round = Call("GET", "/calendars/primary/events?syncToken=" + FormEncode(token));
  ASSERT_EQ(round.Status, 200);
  // A deleted event only says that it is gone.
  std::map<std::string, std::string> status;
  // The cancelled item is keyed by its id because it carries no summary. The id test comes first,
  // since get<std::string> would throw on the missing member.
  for (auto& item : round.Body["items"])
    status[item["id"] == drop ? "drop" : item["summary"].get<std::string>()] = item["status"];
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"added", "confirmed"}, {"changed", "confirmed"}, {"drop", "cancelled"}}));
  std::string next = round.Body["nextSyncToken"];
  TCall quiet = Call("GET", "/calendars/primary/events?syncToken=" + FormEncode(next));
  ASSERT_EQ(quiet.Status, 200);
  // A token from a round with no changes since then yields no items.
  EXPECT_TRUE(quiet.Body["items"].empty());
  // A full listing hides the deleted event unless asked.
  EXPECT_EQ(SummarySet(Call("GET", "/calendars/primary/events")), (std::set<std::string>{"keep", "changed", "added"}));
  TCall withDeleted = Call("GET", "/calendars/primary/events?showDeleted=true");
  // Summaries turns the deleted event's missing summary into "". The item count shows it is a
  // fourth item, not a repeated summary.
  EXPECT_EQ(SummarySet(withDeleted), (std::set<std::string>{"keep", "changed", "added", ""}));
  EXPECT_EQ(withDeleted.Body["items"].size(), 4u);
  (void)keep;

  // Tokens of another calendar, garbage and expired ones all ask for a full sync.
  std::string other = Call("POST", "/calendars", {{"summary", "Other"}}).Body["id"];
  std::string otherToken = Call("GET", "/calendars/" + FormEncode(other) + "/events").Body["nextSyncToken"];
  // A token from another calendar, text that is not a token, and a short made-up token all get 410
  // fullSyncRequired, telling the client to list from scratch.
  for (const std::string& bad : {otherToken, std::string("garbage!"), std::string("czE")}) {
    TCall gone = Call("GET", "/calendars/primary/events?syncToken=" + FormEncode(bad));
    EXPECT_EQ(gone.Status, 410) << bad;
    EXPECT_EQ(gone.Reason(), "fullSyncRequired");
  }
  // The token lifetime is set to 60 s and NowMs moves 61 s ahead. This makes the last valid token
  // expire without any change to the data.
  Store.SetSyncTokenLifetime(std::chrono::seconds(60));
  NowMs += 61'000;
  TCall stale = Call("GET", "/calendars/primary/events?syncToken=" + FormEncode(next));
  EXPECT_EQ(stale.Status, 410);
  EXPECT_EQ(stale.Reason(), "fullSyncRequired");
  EXPECT_EQ(stale.Body["error"]["message"], "Sync token is no longer valid, a full sync is required.");
}

TEST_F(CalendarApi, SyncTokenRefusesFilters) {
  Insert(Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  std::string token = Call("GET", "/calendars/primary/events").Body["nextSyncToken"];
  // None of these filters may be combined with a sync token. The listing refuses each with 400
  // rather than ignoring it.
  for (const char* extra :
       {"timeMin=2026-05-17T00:00:00Z", "timeMax=2026-05-17T00:00:00Z", "q=x", "orderBy=updated", "iCalUID=a@b",
        "updatedMin=2026-05-17T00:00:00Z", "privateExtendedProperty=a%3Db", "sharedExtendedProperty=a%3Db"}) {
    TCall c = Call("GET", "/calendars/primary/events?syncToken=" + FormEncode(token) + "&" + extra);
    EXPECT_EQ(c.Status, 400) << extra;
  }
  // Paging parameters and showDeleted go with it.
  EXPECT_EQ(Call("GET", "/calendars/primary/events?maxResults=5&showDeleted=true&syncToken=" + FormEncode(token)).Status, 200);
  // The calendar list's sync token refuses a filter in the same way, here minAccessRole.
  std::string listToken = Call("GET", "/users/me/calendarList").Body["nextSyncToken"];
  EXPECT_EQ(Call("GET", "/users/me/calendarList?minAccessRole=reader&syncToken=" + FormEncode(listToken)).Status, 400);
}

TEST_F(CalendarApi, FiltersByICalUIDUpdatedMinAndExtendedProperties) {
  json a = Timed("a", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z");
  // A chosen iCalUID is kept. b and c get the default form, the event id followed by
  // "@google.com", which the second case relies on.
  a["iCalUID"] = "meeting-1@example.test";
  a["extendedProperties"] = {{"private", {{"project", "vantrel"}}}, {"shared", {{"room", "4"}}}};
  std::string aId = Insert(a);
  std::string b = Insert(Timed("b", "2026-05-17T10:00:00Z", "2026-05-17T11:00:00Z"));
  // mark is the clock after a and b are written and before c. b's deletion comes later still, so
  // updatedMin=mark must select c and b but not a.
  int64_t mark = NowMs;
  std::string c = Insert(Timed("c", "2026-05-17T12:00:00Z", "2026-05-17T13:00:00Z"));
  ASSERT_EQ(Call("DELETE", "/calendars/primary/events/" + b).Status, 204);
  // Extended properties are filtered as name=value, with the '=' encoded as %3D. Private and
  // shared are separate maps, so project=vantrel under shared matches nothing, and two filters
  // must both hold.
  struct TCase {
    std::string Query;
    std::set<std::string> Expected;  // ids
  } cases[] = {
      {"iCalUID=meeting-1%40example.test", {aId}},
      {"iCalUID=" + FormEncode(c + "@google.com"), {c}},
      {"privateExtendedProperty=project%3Dvantrel", {aId}},
      {"privateExtendedProperty=project%3Dother", {}},
      {"sharedExtendedProperty=room%3D4&privateExtendedProperty=project%3Dvantrel", {aId}},
      {"sharedExtendedProperty=project%3Dvantrel", {}},
      // Deleted events since updatedMin come back whatever showDeleted says.
      {"updatedMin=" + FormEncode(TduxSandboxCalendarStore::FormatTime(mark)), {b, c}},
  };
  for (const TCase& t : cases) {
    TCall list = Call("GET", "/calendars/primary/events?" + t.Query);
    ASSERT_EQ(list.Status, 200) << t.Query << list.Body.dump();
    std::set<std::string> ids;
    for (auto& item : list.Body["items"]) ids.insert(item["id"].get<std::string>());
    EXPECT_EQ(ids, t.Expected) << t.Query;
  }
  // A property filter without '=' is malformed.
  EXPECT_EQ(Call("GET", "/calendars/primary/events?privateExtendedProperty=novalue").Status, 400);
}

TEST_F(CalendarApi, FieldsSelectPartsOfTheReply) {
  json ev = Timed("a", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z");
  ev["timeZone"] = "UTC";
  std::string id = Insert(ev);
  // fields uses partial-response syntax. Inside items only id and start.dateTime are kept, and
  // top-level members not named are dropped, leaving exactly two.
  TCall list = Call("GET", "/calendars/primary/events?fields=" + FormEncode("items(id,start/dateTime),nextSyncToken"));
  ASSERT_EQ(list.Status, 200);
  ASSERT_EQ(list.Body.size(), 2u) << list.Body.dump();
  EXPECT_TRUE(list.Body.contains("nextSyncToken"));
  EXPECT_EQ(list.Body["items"][0], json({{"id", id}, {"start", {{"dateTime", "2026-05-17T08:00:00Z"}}}}));
  TCall one = Call("GET", "/calendars/primary/events/" + id + "?fields=summary,creator");
  // creator gets self because the caller owns the calendar that holds the event.
  EXPECT_EQ(one.Body, json({{"summary", "a"}, {"creator", {{"email", kAlice}, {"self", true}}}}));
  // An unclosed parenthesis and an empty name between commas are both syntax errors.
  EXPECT_EQ(Call("GET", "/calendars/primary/events?fields=" + FormEncode("items(id")).Status, 400);
  EXPECT_EQ(Call("GET", "/calendars/primary/events?fields=" + FormEncode("a,,b")).Status, 400);
}

TEST_F(CalendarApi, MaxResultsDefaultsAndBounds) {
  for (int i = 0; i < 3; ++i) Insert(Timed("e", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  // maxResults must be a positive number; both 0 and text are refused.
  EXPECT_EQ(Call("GET", "/calendars/primary/events?maxResults=0").Status, 400);
  EXPECT_EQ(Call("GET", "/calendars/primary/events?maxResults=x").Status, 400);
  // A value far above the page size is not an error; it simply returns everything there is.
  EXPECT_EQ(Call("GET", "/calendars/primary/events?maxResults=100000").Body["items"].size(), 3u);
  TCall two = Call("GET", "/calendars/primary/events?maxResults=2");
  EXPECT_EQ(two.Body["items"].size(), 2u);
  EXPECT_TRUE(two.Body.contains("nextPageToken"));
}

// ---- Events ----------------------------------------------------------------------------------

TEST_F(CalendarApi, EventLifecycle) {
  TCall made = Call("POST", "/calendars/primary/events", Timed("Plan", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  ASSERT_EQ(made.Status, 200);
  json ev = made.Body;
  std::string id = ev["id"];
  EXPECT_EQ(ev["kind"], "calendar#event");
  EXPECT_EQ(ev["status"], "confirmed");
  // Without a chosen iCalUID, an event's iCalUID is its id followed by "@google.com".
  EXPECT_EQ(ev["iCalUID"], id + "@google.com");
  EXPECT_EQ(ev["sequence"], 0);
  EXPECT_EQ(ev["creator"]["email"], kAlice);
  EXPECT_EQ(ev["organizer"]["email"], kAlice);
  // created and updated are equal on insert; only updated moves on later writes.
  EXPECT_EQ(ev["created"], ev["updated"]);
  EXPECT_EQ(made.ETag, ev["etag"]);
  // The etag is a quoted string, as HTTP entity tags are, and the ETag header carries the same
  // value.
  std::string etag = ev["etag"];
  ASSERT_GE(etag.size(), 2u);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');

  TCall got = Call("GET", "/calendars/primary/events/" + id);
  EXPECT_EQ(got.Body, ev);

  TCall patched = Call("PATCH", "/calendars/primary/events/" + id, {{"location", "Room 1"}});
  ASSERT_EQ(patched.Status, 200);
  // Each change increments sequence: 0 on insert, 1 after this patch, and 2 after the update
  // below.
  EXPECT_EQ(patched.Body["sequence"], 1);
  EXPECT_EQ(patched.Body["summary"], "Plan");
  EXPECT_NE(patched.Body["etag"], etag);
  EXPECT_NE(patched.Body["updated"], ev["updated"]);
  EXPECT_EQ(patched.Body["created"], ev["created"]);

  // Update replaces: what the body leaves out is gone; start may turn into an all-day date.
  json full = AllDay("Plan B", "2026-05-18", "2026-05-19");
  TCall updated = Call("PUT", "/calendars/primary/events/" + id, full);
  ASSERT_EQ(updated.Status, 200) << updated.Body.dump();
  EXPECT_FALSE(updated.Body.contains("location"));
  EXPECT_EQ(updated.Body["sequence"], 2);
  EXPECT_EQ(updated.Body["id"], id);
  EXPECT_EQ(updated.Body["iCalUID"], id + "@google.com");
  // The replacement start holds only date; nothing of the former dateTime is merged in.
  EXPECT_EQ(updated.Body["start"], json({{"date", "2026-05-18"}}));

  // A patch of start replaces it whole.
  TCall timed = Call("PATCH", "/calendars/primary/events/" + id,
                     {{"start", {{"dateTime", "2026-05-18T08:00:00Z"}}}, {"end", {{"dateTime", "2026-05-18T09:00:00Z"}}}});
  ASSERT_EQ(timed.Status, 200) << timed.Body.dump();
  EXPECT_FALSE(timed.Body["start"].contains("date"));

  // Deleting leaves a cancelled event that get still returns; a second delete is refused as gone.
  EXPECT_EQ(Call("DELETE", "/calendars/primary/events/" + id).Status, 204);
  TCall cancelled = Call("GET", "/calendars/primary/events/" + id);
  // A get on a deleted event still answers 200 and shows it as cancelled. Only a second delete
  // reports it as gone.
  EXPECT_EQ(cancelled.Status, 200);
  EXPECT_EQ(cancelled.Body["status"], "cancelled");
  TCall again = Call("DELETE", "/calendars/primary/events/" + id);
  EXPECT_EQ(again.Status, 410);
  EXPECT_EQ(again.Reason(), "deleted");
  // Setting the status back restores it.
  TCall restored = Call("PATCH", "/calendars/primary/events/" + id, {{"status", "confirmed"}});
  EXPECT_EQ(restored.Body["status"], "confirmed");
  // Once restored, the event is listed again like any other.
  EXPECT_EQ(SummarySet(Call("GET", "/calendars/primary/events")), (std::set<std::string>{"Plan B"}));
}

TEST_F(CalendarApi, EventInsertValidation) {
  std::string existing = Insert(Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  // Each body below breaks exactly one rule, so a failing case points at that rule alone.
  json noStart = Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z");
  noStart.erase("start");
  json noEnd = Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z");
  noEnd.erase("end");
  json mixed = {{"start", {{"date", "2026-05-17"}}}, {"end", {{"dateTime", "2026-05-17T09:00:00Z"}}}};
  // A dateTime without an offset is only an instant once a timeZone is given. local has no zone
  // and is refused; localZoned has one and is accepted.
  json local = Timed("x", "2026-05-17T08:00:00", "2026-05-17T09:00:00");
  json localZoned = local;
  localZoned["start"]["timeZone"] = "UTC";
  localZoned["end"]["timeZone"] = "UTC";
  json withId = Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z");
  // Chosen ids must use base32hex: lowercase letters a to v and digits. Has_Upper has upper-case
  // letters and '_'.
  withId["id"] = "abcdef0123";
  json badId = withId;
  badId["id"] = "Has_Upper";
  json dup = withId;
  dup["id"] = existing;
  json badStatus = withId;
  // badStatus gets an unused id of its own, so only the status can make it fail. abcdef0123 is
  // already taken by the time it runs.
  badStatus["id"] = "abcdef0124";
  badStatus["status"] = "maybe";
  json bothReminders = Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z");
  bothReminders["reminders"] = {{"useDefault", true}, {"overrides", json::array({{{"method", "popup"}, {"minutes", 5}}})}};
  json overrides = bothReminders;
  // Overrides with useDefault set to false are the valid form of the same reminders.
  overrides["reminders"]["useDefault"] = false;
  json badMinutes = overrides;
  badMinutes["reminders"]["overrides"][0]["minutes"] = -5;
  json badColor = Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z");
  // colorId 12 lies outside the palette the sandbox accepts for events.
  badColor["colorId"] = "12";
  // Clients that write every member send an empty id on insert; it stands for no id.
  json emptyId = Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z");
  emptyId["id"] = "";
  struct TCase {
    const char* Name;
    json Body;
    int Status;
    std::string Reason;
  } cases[] = {
      {"missing start", noStart, 400, "required"},
      {"missing end", noEnd, 400, "required"},
      {"end before start", Timed("x", "2026-05-17T09:00:00Z", "2026-05-17T08:00:00Z"), 400, "timeRangeEmpty"},
      {"all-day end before start", AllDay("x", "2026-05-18", "2026-05-17"), 400, "timeRangeEmpty"},
      {"date and dateTime", mixed, 400, "invalid"},
      {"no offset, no zone", local, 400, "required"},
      {"no offset, zone given", localZoned, 200, ""},
      {"bad date", Timed("x", "2026-13-17T08:00:00Z", "2026-05-17T09:00:00Z"), 400, "invalid"},
      {"chosen id", withId, 200, ""},
      {"id outside base32hex", badId, 400, "invalid"},
      {"id taken", dup, 409, "duplicate"},
      {"unknown status", badStatus, 400, "invalid"},
      {"default reminders and overrides", bothReminders, 400, "cannotUseDefaultRemindersAndSpecifyOverride"},
      {"overrides", overrides, 200, ""},
      {"negative reminder", badMinutes, 400, "invalid"},
      {"event colour outside the palette", badColor, 400, "invalid"},
      {"empty id", emptyId, 200, ""},
  };
  // Cases run in order on one calendar. "chosen id" stores abcdef0123, which stays taken
  // afterwards, and "id taken" reuses the id inserted first.
  for (const TCase& c : cases) {
    TCall r = Call("POST", "/calendars/primary/events", c.Body);
    EXPECT_EQ(r.Status, c.Status) << c.Name << " " << r.Body.dump();
    if (!c.Reason.empty()) { EXPECT_EQ(r.Reason(), c.Reason) << c.Name; }
  }
  // A deleted event keeps its id.
  ASSERT_EQ(Call("DELETE", "/calendars/primary/events/abcdef0123").Status, 204);
  EXPECT_EQ(Call("POST", "/calendars/primary/events", withId).Status, 409);
  // A body that is not JSON.
  TduxSandboxRequest q;
  q.Method = "POST";
  q.Path = "/calendar/v3/calendars/primary/events";
  q.Headers = {{"authorization", "Bearer as:" + kAlice}};
  q.Body = "{not json";
  TduxSandboxResponse r;
  Router.Handle(q, r);
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(json::parse(r.Body)["error"]["errors"][0]["reason"], "parseError");
}

// Writing a body back (and copying it into the store) recurses once per level of nesting: a body nested tens
// of thousands deep must be refused before it is stored, while one within the bound is kept as sent.
TEST_F(CalendarApi, DeeplyNestedBodiesAreRefusedBeforeTheyAreStored) {
  // Kept is the target of the patch and update cases. A refused write must leave it exactly as
  // inserted.
  const std::string eventId = Insert(Timed("Kept", "2026-05-01T10:00:00Z", "2026-05-01T11:00:00Z"));
  const std::string calendars = "/calendars";
  // An event (or calendar) whose member "x" nests aLevels more arrays (or objects) below the body itself.
  auto nested = [](std::size_t aLevels, bool aObjects) {
    std::string open, close;
    for (std::size_t i = 0; i < aLevels; ++i) {
      open += aObjects ? R"({"n":)" : "[";
      close += aObjects ? "}" : "]";
    }
    return open + "1" + close;
  };
  auto event = [&](std::size_t aLevels, bool aObjects) {
    return R"({"summary":"Deep","start":{"dateTime":"2026-05-02T10:00:00Z"},"end":{"dateTime":"2026-05-02T11:00:00Z"},"x":)" +
           nested(aLevels, aObjects) + "}";
  };
  struct TCase {
    std::string Name;
    std::string Method;
    std::string Path;
    std::string Body;
    int Status;
  };
  const std::string one = Events("primary") + "/" + eventId;
  // The bound counts the body itself. event(99) puts 99 arrays under x, 100 levels in all, and is
  // stored, while 100 arrays or 100 objects are refused. Every write route gets the 70000-level
  // body to show that none of them stores it.
  const std::vector<TCase> cases = {
      {"insert, 100 levels in all", "POST", Events("primary"), event(99, false), 200},
      {"insert, 101 levels", "POST", Events("primary"), event(100, false), 400},
      {"insert, 101 levels of objects", "POST", Events("primary"), event(100, true), 400},
      {"insert, 70000 levels", "POST", Events("primary"), event(70000, false), 400},
      {"patch, 70000 levels", "PATCH", one, R"({"x":)" + nested(70000, true) + "}", 400},
      {"update, 70000 levels", "PUT", one, event(70000, true), 400},
      {"import, 70000 levels", "POST", Events("primary") + "/import", event(70000, false), 400},
      {"calendar, 70000 levels", "POST", calendars, R"({"summary":"c","x":)" + nested(70000, false) + "}", 400},
      {"acl, 70000 levels", "POST", "/calendars/primary/acl", R"({"role":"reader","x":)" + nested(70000, false) + "}", 400},
      // Brackets inside a string do not nest.
      {"brackets in a string", "POST", Events("primary"),
       R"({"summary":")" + std::string(5000, '[') + R"(","start":{"date":"2026-05-03"},"end":{"date":"2026-05-04"}})", 200},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The event count taken before each case shows that a refused write added nothing.
    const std::size_t before = Call("GET", Events("primary")).Body["items"].size();
    TduxSandboxRequest q;
    q.Method = c.Method;
    q.Path = "/calendar/v3" + c.Path;
    q.Headers = {{"authorization", "Bearer as:" + kAlice}};
    q.Body = c.Body;
    TduxSandboxResponse r;
    Router.Handle(q, r);
    ASSERT_EQ(r.Status, c.Status) << r.Body;
    const json reply = json::parse(r.Body);
    // A refused body gets the parse-error reply and leaves the store as it was: the same count,
    // and Kept with its summary and no x member.
    if (c.Status == 400) {
      EXPECT_EQ(reply["error"]["code"], 400);
      EXPECT_EQ(reply["error"]["message"], "Parse Error");
      EXPECT_EQ(reply["error"]["errors"][0]["domain"], "global");
      EXPECT_EQ(reply["error"]["errors"][0]["reason"], "parseError");
      EXPECT_EQ(Call("GET", Events("primary")).Body["items"].size(), before);
      TCall kept = Call("GET", one);
      EXPECT_EQ(kept.Body["summary"], "Kept");
      EXPECT_FALSE(kept.Body.contains("x"));
    } else if (c.Method == "POST" && c.Name.starts_with("insert")) {
      // Kept as sent, and written back whole by a read.
      TCall read = Call("GET", Events("primary") + "/" + reply["id"].get<std::string>());
      ASSERT_EQ(read.Status, 200);
      EXPECT_EQ(read.Body["x"], json::parse(nested(99, false)));
    }
  }
}

TEST_F(CalendarApi, AttendeesGetTheirResponseStatus) {
  json ev = Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z");
  // kAlice is given without a responseStatus and kBob with one; the sandbox fills in the missing
  // one.
  ev["attendees"] = json::array({{{"email", kAlice}}, {{"email", kBob}, {"responseStatus", "accepted"}}});
  TCall r = Call("POST", "/calendars/primary/events", ev);
  ASSERT_EQ(r.Status, 200);
  // needsAction is the default. self marks only the attendee whose email is the id of the calendar
  // the event lives on, here kAlice's primary.
  EXPECT_EQ(r.Body["attendees"][0]["responseStatus"], "needsAction");
  EXPECT_EQ(r.Body["attendees"][0]["self"], true);
  EXPECT_EQ(r.Body["attendees"][1]["responseStatus"], "accepted");
  EXPECT_FALSE(r.Body["attendees"][1].contains("self"));
}

TEST_F(CalendarApi, MaxAttendeesLeavesOnlyTheCaller) {
  json ev = Timed("big", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z");
  ev["attendees"] = json::array({{{"email", kAlice}}, {{"email", kBob}}, {{"email", "carol@example.test"}}});
  std::string id = Insert(ev);
  std::string path = "/calendars/primary/events/" + id;
  // With a limit below the attendee count, only the caller's own entry is kept, not the first two,
  // and attendeesOmitted is set. A limit equal to the count cuts nothing.
  TCall cut = Call("GET", path + "?maxAttendees=2");
  ASSERT_EQ(cut.Status, 200);
  ASSERT_EQ(cut.Body["attendees"].size(), 1u);
  EXPECT_EQ(cut.Body["attendees"][0]["email"], kAlice);
  EXPECT_EQ(cut.Body["attendeesOmitted"], true);
  TCall whole = Call("GET", path + "?maxAttendees=3");
  EXPECT_EQ(whole.Body["attendees"].size(), 3u);
  EXPECT_FALSE(whole.Body.contains("attendeesOmitted"));
  // The limit also applies to each item of a listing; without it the stored attendee list comes
  // back whole.
  TCall listed = Call("GET", "/calendars/primary/events?maxAttendees=1");
  EXPECT_EQ(listed.Body["items"][0]["attendees"].size(), 1u);
  EXPECT_EQ(Call("GET", "/calendars/primary/events").Body["items"][0]["attendees"].size(), 3u);
  // A write's reply is cut the same way.
  EXPECT_EQ(Call("PATCH", path + "?maxAttendees=1", {{"summary", "bigger"}}).Body["attendeesOmitted"], true);
  EXPECT_EQ(Call("GET", path + "?maxAttendees=0").Status, 400);
}

TEST_F(CalendarApi, ConferenceDataAndAttachmentsNeedTheClientsConsent) {
  json ev = Timed("call", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z");
  ev["conferenceData"] = {{"conferenceId", "abc-defg-hij"}};
  ev["attachments"] = json::array({{{"fileUrl", "https://drive.example.test/f"}}});
  // Without conferenceDataVersion=1 and supportsAttachments=true, both members are left out of the
  // reply.
  TCall plain = Call("POST", "/calendars/primary/events", ev);
  EXPECT_FALSE(plain.Body.contains("conferenceData"));
  EXPECT_FALSE(plain.Body.contains("attachments"));
  TCall full = Call("POST", "/calendars/primary/events?conferenceDataVersion=1&supportsAttachments=true", ev);
  ASSERT_EQ(full.Status, 200);
  EXPECT_EQ(full.Body["conferenceData"], ev["conferenceData"]);
  EXPECT_EQ(full.Body["attachments"], ev["attachments"]);
  // An update from a client that does not know them keeps them.
  TCall kept = Call("PUT", "/calendars/primary/events/" + full.Body["id"].get<std::string>(),
                    Timed("call 2", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  // The update body lacks both members and the client did not opt in, yet the stored values
  // survive the replacement.
  EXPECT_EQ(kept.Body["conferenceData"], ev["conferenceData"]);
  EXPECT_EQ(kept.Body["attachments"], ev["attachments"]);
  // conferenceDataVersion 2 is refused. sendUpdates=everyone is refused too, while externalOnly
  // passes.
  EXPECT_EQ(Call("POST", "/calendars/primary/events?conferenceDataVersion=2", ev).Status, 400);
  EXPECT_EQ(Call("POST", "/calendars/primary/events?sendUpdates=everyone", ev).Status, 400);
  EXPECT_EQ(Call("POST", "/calendars/primary/events?sendUpdates=externalOnly", ev).Status, 200);
}

TEST_F(CalendarApi, LaterPagesLeaveOutWhatWasDeletedMeanwhile) {
  std::vector<std::string> ids;
  // Six events e0 to e5, an hour apart. Pages of three split them into e0-e2 and e3-e5 in
  // start-time order.
  for (int i = 0; i < 6; ++i)
    ids.push_back(Insert(Timed("e" + std::to_string(i), "2026-05-17T0" + std::to_string(i) + ":00:00Z",
                               "2026-05-17T0" + std::to_string(i) + ":30:00Z")));
  const std::string order = "/calendars/primary/events?maxResults=3&orderBy=startTime&singleEvents=true";
  TCall hidden = Call("GET", order);
  TCall shown = Call("GET", order + "&showDeleted=true");
  // e4 is deleted after both first pages were fetched, so only the second pages can see the
  // change.
  ASSERT_EQ(Call("DELETE", "/calendars/primary/events/" + ids[4]).Status, 204);
  TCall rest = Call("GET", order + "&pageToken=" + FormEncode(hidden.Body["nextPageToken"]));
  // Without showDeleted the later page leaves e4 out; with it, e4 keeps its place as a cancelled
  // item.
  EXPECT_EQ(Summaries(rest), (std::vector<std::string>{"e3", "e5"}));
  TCall restShown = Call("GET", order + "&showDeleted=true&pageToken=" + FormEncode(shown.Body["nextPageToken"]));
  ASSERT_EQ(restShown.Body["items"].size(), 3u);
  EXPECT_EQ(restShown.Body["items"][1]["status"], "cancelled");
}

// A later page of instances shows each as it is then: changed on its own or deleted. A write that failed on
// another instance in between (and so made nothing) changes none of that.
TEST_F(CalendarApi, LaterPagesShowInstancesAsTheyAreNow) {
  // Six daily instances, 1 to 6 June at 09:00 UTC.
  json daily = Series("daily", "2026-06-01T09:00:00Z", "2026-06-01T09:30:00Z", "RRULE:FREQ=DAILY;COUNT=6");
  // Both orders and both variants of the failed write run on a fresh series each round. The
  // previous round's series is deleted at the end of that round.
  for (const std::string order : {"", "&orderBy=startTime"})
    for (bool failedWrite : {false, true}) {
      SCOPED_TRACE(order + (failedWrite ? " with a failed write" : ""));
      std::string id = Insert(daily);
      // Instance ids join the series id, '_' and the original start in UTC. The "2026060" prefix
      // works for days 1 to 9, which covers 1 to 6 June.
      auto instance = [&](int aDay) {
        return "/calendars/primary/events/" + id + "_2026060" + std::to_string(aDay) + "T090000Z";
      };
      const std::string list = "/calendars/primary/events?maxResults=2&singleEvents=true" + order;
      // Two per page, so the first page holds 1 and 2 June, fetched before any of the writes.
      TCall first = Call("GET", list);
      ASSERT_EQ(first.Status, 200);
      ASSERT_EQ(Summaries(first), (std::vector<std::string>{"daily", "daily"}));
      ASSERT_EQ(Call("PATCH", instance(4), {{"summary", "moved"}}).Status, 200);
      // colorId 99 is refused, so this write must leave 5 June as generated.
      if (failedWrite) ASSERT_EQ(Call("PATCH", instance(5), {{"colorId", "99"}}).Status, 400);
      ASSERT_EQ(Call("DELETE", instance(6)).Status, 204);
      std::vector<std::string> rest;
      std::string token = first.Body["nextPageToken"];
      for (int pages = 0; !token.empty() && pages < 5; ++pages) {
        TCall page = Call("GET", list + "&pageToken=" + FormEncode(token));
        ASSERT_EQ(page.Status, 200) << page.Body.dump();
        for (const std::string& summary : Summaries(page)) rest.push_back(summary);
        token = page.Body.value("nextPageToken", std::string());
      }
      // The later pages show 3 June unchanged, 4 June with its new summary and 5 June as
      // generated; 6 June is gone.
      EXPECT_EQ(rest, (std::vector<std::string>{"daily", "moved", "daily"}));
      // A deleted series takes its instances along, out of the next round's listing.
      ASSERT_EQ(Call("DELETE", "/calendars/primary/events/" + id).Status, 204);
    }
}

TEST_F(CalendarApi, ListingTellsTheLastChange) {
  Insert(Timed("a", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  // NowMs read here is the time stamp that b's insert carries, as the expected updated value
  // shows.
  int64_t changed = NowMs;
  std::string id = Insert(Timed("b", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  // An hour passes with no write, so updated must still name b's insert, not the time of the
  // listing.
  NowMs += 3'600'000;
  TCall list = Call("GET", "/calendars/primary/events");
  EXPECT_EQ(list.Body["updated"], TduxSandboxCalendarStore::FormatTime(changed));
  EXPECT_EQ(list.Body["kind"], "calendar#events");
  EXPECT_EQ(list.Body["accessRole"], "owner");
  // The primary calendar's zone is UTC, which the all-day cases of other tests also depend on.
  EXPECT_EQ(list.Body["timeZone"], "UTC");
  int64_t deleted = NowMs;
  Call("DELETE", "/calendars/primary/events/" + id);
  // A delete counts as a change, so updated moves to its time.
  EXPECT_EQ(Call("GET", "/calendars/primary/events").Body["updated"], TduxSandboxCalendarStore::FormatTime(deleted));
}

// "self" belongs to the calendar the copy of the event lives on, whoever writes or reads it.
TEST_F(CalendarApi, SelfMarksTheCalendarNotTheCaller) {
  // kBob needs writer on kAlice's primary calendar in order to insert into it.
  ASSERT_EQ(Call("POST", "/calendars/primary/acl", {{"role", "writer"}, {"scope", {{"type", "user"}, {"value", kBob}}}}).Status, 200);
  json ev = Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z");
  ev["attendees"] = json::array({{{"email", kAlice}}, {{"email", kBob}, {"self", true}}});
  // kBob writes with self set on his own attendee entry. The reply drops it and marks kAlice
  // instead, because self follows the calendar the event is on, not the body or the caller.
  TCall made = Call("POST", "/calendars/" + FormEncode(kAlice) + "/events", ev, kBob);
  ASSERT_EQ(made.Status, 200) << made.Body.dump();
  EXPECT_EQ(made.Body["creator"], json({{"email", kBob}}));
  EXPECT_EQ(made.Body["organizer"], json({{"email", kAlice}, {"self", true}}));
  EXPECT_EQ(made.Body["attendees"][0]["self"], true);
  EXPECT_FALSE(made.Body["attendees"][1].contains("self"));
  // Written by kAlice on her own calendar, creator carries self as well.
  TCall mine = Call("POST", "/calendars/primary/events", ev);
  EXPECT_EQ(mine.Body["creator"], json({{"email", kAlice}, {"self", true}}));
}

TEST_F(CalendarApi, RecurrenceIsKeptAsGiven) {
  json ev = Series("weekly", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z", "RRULE:FREQ=WEEKLY;COUNT=5");
  // An EXDATE line follows the RRULE; both lines come back in the same order and form.
  ev["recurrence"].push_back("EXDATE:20260524T080000Z");
  TCall r = Call("POST", "/calendars/primary/events", ev);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body["recurrence"], ev["recurrence"]);
}

// ---- Conditions, authorization, missing things -------------------------------------------------

TEST_F(CalendarApi, ETagPreconditions) {
  std::string id = Insert(Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  std::string path = "/calendars/primary/events/" + id;
  // Etags of an event, a calendar, a list entry and an ACL rule, each used with If-None-Match
  // below.
  std::string etag = Call("GET", path).ETag;
  std::string cal = Call("GET", "/calendars/primary").ETag;
  std::string entry = Call("GET", "/users/me/calendarList/primary").ETag;
  std::string rule = Call("GET", "/calendars/primary/acl/user:" + kAlice).ETag;
  // If-None-Match with the current etag or "*" gives 304, and with any other tag 200. If-Match
  // with a stale tag gives 412 on every kind of write and every kind of resource.
  struct TCase {
    std::string Method, Path, Header, Tag;
    int Status;
  } cases[] = {
      {"GET", path, "if-none-match", etag, 304},
      {"GET", path, "if-none-match", "\"other\"", 200},
      {"GET", path, "if-none-match", "*", 304},
      {"GET", "/calendars/primary", "if-none-match", cal, 304},
      {"GET", "/users/me/calendarList/primary", "if-none-match", entry, 304},
      {"GET", "/calendars/primary/acl/user:" + kAlice, "if-none-match", rule, 304},
      {"PATCH", path, "if-match", "\"stale\"", 412},
      {"PUT", path, "if-match", "\"stale\"", 412},
      {"DELETE", path, "if-match", "\"stale\"", 412},
      {"PATCH", "/calendars/primary", "if-match", "\"stale\"", 412},
      {"PATCH", "/users/me/calendarList/primary", "if-match", "\"stale\"", 412},
      {"PATCH", path, "if-match", etag, 200},
      {"PATCH", path, "if-match", etag, 412},  // the first patch changed it
  };
  for (const TCase& c : cases) {
    // GET and DELETE send no body. Writes to the event send a whole event so that a PUT passes
    // validation, while calendar and list-entry patches send only a summary.
    json body = c.Method == "GET" || c.Method == "DELETE" ? json(nullptr)
                : c.Path == path ? Timed("y", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z")
                                 : json({{"summary", "s"}});
    // The case's header goes in as an extra request header, with kAlice as the caller.
    TCall r = Call(c.Method, c.Path, body, kAlice, {{c.Header, c.Tag}});
    EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Path << " " << c.Header << " " << c.Tag;
    if (c.Status == 412) { EXPECT_EQ(r.Reason(), "conditionNotMet"); }
    // A 304 carries no body.
    if (c.Status == 304) { EXPECT_TRUE(r.Body.is_null()); }
  }
}

TEST_F(CalendarApi, AuthorizationAndMissingThings) {
  std::string id = Insert(Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  // Tokens from the provider act as the sandbox user; one is read-only and one has the full scope.
  std::string readToken = "Bearer " + Provider.IssueAccessToken(TduxSandboxOAuth2Provider::kDefaultClientId, kReadScope);
  std::string fullToken = "Bearer " + Provider.IssueAccessToken(TduxSandboxOAuth2Provider::kDefaultClientId, kFullScope);
  std::string user = TduxSandboxCalendarAuth::kSandboxUserEmail;
  // Who goes to Call unchanged: either a full bearer value, empty for none, or the email of a user
  // to act as.
  struct TCase {
    const char* Name;
    std::string Method, Path, Who;
    int Status;
    std::string Reason;
  } cases[] = {
      {"no token", "GET", "/users/me/calendarList", "", 401, "required"},
      {"unknown token", "GET", "/users/me/calendarList", "Bearer nope", 401, "authError"},
      {"read-only token reads", "GET", "/calendars/primary/events", readToken, 200, ""},
      {"read-only token writes", "POST", "/calendars", readToken, 403, "insufficientPermissions"},
      {"read-only token deletes", "DELETE", "/calendars/primary/events/abcde", readToken, 403, "insufficientPermissions"},
      {"full token reads the sandbox user's calendar", "GET", "/calendars/" + FormEncode(user), fullToken, 200, ""},
      {"unknown calendar", "GET", "/calendars/nobody%40example.test", kAlice, 404, "notFound"},
      {"unknown event", "GET", "/calendars/primary/events/abcdef99", kAlice, 404, "notFound"},
      {"unknown rule", "GET", "/calendars/primary/acl/user:zed%40example.test", kAlice, 404, "notFound"},
      {"unknown list entry", "GET", "/users/me/calendarList/nobody%40example.test", kAlice, 404, "notFound"},
      {"someone else's calendar", "GET", "/calendars/" + FormEncode(kAlice) + "/events", kBob, 404, "notFound"},
      {"someone else's event", "GET", "/calendars/" + FormEncode(kAlice) + "/events/" + id, kBob, 404, "notFound"},
      {"unknown route", "GET", "/calendars/primary/nothing", kAlice, 404, "notFound"},
      {"method without route", "DELETE", "/users/me/calendarList", kAlice, 404, "notFound"},
  };
  // The read-only token is refused on the delete with 403 although no event abcde exists. kAlice's
  // calendar and event, which kBob cannot see, answer him with 404 just like missing ones.
  for (const TCase& c : cases) {
    json body = c.Method == "POST" ? json({{"summary", "s"}}) : json(nullptr);
    TCall r = Call(c.Method, c.Path, body, c.Who);
    EXPECT_EQ(r.Status, c.Status) << c.Name << " " << r.Body.dump();
    if (!c.Reason.empty()) { EXPECT_EQ(r.Reason(), c.Reason) << c.Name; }
  }
}

// ---- Calendars, calendar list, ACL -------------------------------------------------------------

TEST_F(CalendarApi, CalendarsLifecycle) {
  TCall primary = Call("GET", "/calendars/primary");
  ASSERT_EQ(primary.Status, 200);
  // The primary calendar's id is its owner's email.
  EXPECT_EQ(primary.Body["id"], kAlice);
  EXPECT_EQ(primary.Body["kind"], "calendar#calendar");

  // A calendar needs a summary.
  EXPECT_EQ(Call("POST", "/calendars", json::object()).Reason(), "required");
  TCall made = Call("POST", "/calendars", {{"summary", "Team"}, {"timeZone", "Europe/Berlin"}});
  ASSERT_EQ(made.Status, 200);
  std::string id = made.Body["id"];
  // A secondary calendar id carries the group-calendar domain. Since it contains '@', it is
  // form-encoded in every path below.
  EXPECT_NE(id.find("@group.calendar.google.com"), std::string::npos);
  std::string path = "/calendars/" + FormEncode(id);
  // Its creator owns it and has it in the list.
  TCall acl = Call("GET", path + "/acl");
  ASSERT_EQ(acl.Status, 200);
  // The creator holds the only ACL rule, as owner, and the rule id is "user:" followed by the
  // email.
  ASSERT_EQ(acl.Body["items"].size(), 1u);
  EXPECT_EQ(acl.Body["items"][0]["id"], "user:" + kAlice);
  EXPECT_EQ(acl.Body["items"][0]["role"], "owner");
  TCall entry = Call("GET", "/users/me/calendarList/" + FormEncode(id));
  ASSERT_EQ(entry.Status, 200);
  EXPECT_EQ(entry.Body["accessRole"], "owner");
  EXPECT_EQ(entry.Body["summary"], "Team");
  // A secondary entry has no primary member at all, rather than primary set to false.
  EXPECT_FALSE(entry.Body.contains("primary"));

  TCall patched = Call("PATCH", path, {{"description", "Our team"}});
  EXPECT_EQ(patched.Body["summary"], "Team");
  EXPECT_EQ(patched.Body["description"], "Our team");
  EXPECT_NE(patched.Body["etag"], made.Body["etag"]);
  // PUT replaces summary and description, yet timeZone keeps its earlier value although the body
  // leaves it out.
  TCall updated = Call("PUT", path, {{"summary", "Team 2"}});
  EXPECT_EQ(updated.Body["summary"], "Team 2");
  EXPECT_FALSE(updated.Body.contains("description"));
  EXPECT_EQ(updated.Body["timeZone"], "Europe/Berlin");
  // The list entry shows the calendar's new summary.
  EXPECT_EQ(Call("GET", "/users/me/calendarList/" + FormEncode(id)).Body["summary"], "Team 2");

  // The list's sync token is taken before the delete, so the next sync has to report it.
  std::string listToken = Call("GET", "/users/me/calendarList").Body["nextSyncToken"];
  EXPECT_EQ(Call("DELETE", path).Status, 204);
  EXPECT_EQ(Call("GET", path).Status, 404);
  // Once deleted, the calendar and its events both answer 404.
  EXPECT_EQ(Call("GET", path + "/events").Status, 404);
  TCall sync = Call("GET", "/users/me/calendarList?syncToken=" + FormEncode(listToken));
  ASSERT_EQ(sync.Body["items"].size(), 1u);
  // The removed calendar comes back in the list sync as an entry marked deleted.
  EXPECT_EQ(sync.Body["items"][0]["deleted"], true);

  // The primary calendar cannot be deleted, only cleared; a secondary one cannot be cleared.
  EXPECT_EQ(Call("DELETE", "/calendars/primary").Status, 400);
  std::string other = Call("POST", "/calendars", {{"summary", "Other"}}).Body["id"];
  EXPECT_EQ(Call("POST", "/calendars/" + FormEncode(other) + "/clear").Status, 400);
  Insert(Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"));
  EXPECT_EQ(Call("POST", "/calendars/primary/clear").Status, 204);
  EXPECT_TRUE(Call("GET", "/calendars/primary/events").Body["items"].empty());
  // Clearing cancels the events rather than erasing them, so showDeleted still finds the one
  // inserted above.
  EXPECT_EQ(Call("GET", "/calendars/primary/events?showDeleted=true").Body["items"][0]["status"], "cancelled");
}

TEST_F(CalendarApi, CalendarListEntries) {
  TCall list = Call("GET", "/users/me/calendarList");
  ASSERT_EQ(list.Status, 200);
  EXPECT_EQ(list.Body["kind"], "calendar#calendarList");
  // A new user's list holds only the primary calendar.
  ASSERT_EQ(list.Body["items"].size(), 1u);
  EXPECT_EQ(list.Body["items"][0]["id"], kAlice);
  EXPECT_EQ(list.Body["items"][0]["primary"], true);
  EXPECT_EQ(list.Body["items"][0]["accessRole"], "owner");

  // Bob shares a calendar with alice as reader; it shows up in her list.
  std::string shared = Call("POST", "/calendars", {{"summary", "Bob's"}}, kBob).Body["id"];
  ASSERT_EQ(Call("POST", "/calendars/" + FormEncode(shared) + "/acl",
                 {{"role", "reader"}, {"scope", {{"type", "user"}, {"value", kAlice}}}}, kBob)
                .Status,
            200);
  // Access roles rank reader, writer, owner. The shared calendar, where kAlice is a reader, drops
  // out as soon as the minimum rises above reader.
  struct TCase {
    std::string Query;
    std::set<std::string> Ids;
  } cases[] = {
      {"", {kAlice, shared}},
      {"minAccessRole=reader", {kAlice, shared}},
      {"minAccessRole=writer", {kAlice}},
      {"minAccessRole=owner", {kAlice}},
  };
  for (const TCase& c : cases) {
    std::set<std::string> ids;
    TCall list = Call("GET", "/users/me/calendarList?" + c.Query);
    for (auto& item : list.Body["items"]) ids.insert(item["id"]);
    EXPECT_EQ(ids, c.Ids) << c.Query;
  }
  // An unknown role name is refused.
  EXPECT_EQ(Call("GET", "/users/me/calendarList?minAccessRole=god").Status, 400);

  std::string path = "/users/me/calendarList/" + FormEncode(shared);
  // Custom colours need colorRgbFormat; colorId picks from the palette.
  TCall rgb = Call("PATCH", path + "?colorRgbFormat=true", {{"backgroundColor", "#0088AA"}, {"foregroundColor", "#ffffff"}});
  ASSERT_EQ(rgb.Status, 200) << rgb.Body.dump();
  // Colours come back in lower case.
  EXPECT_EQ(rgb.Body["backgroundColor"], "#0088aa");
  EXPECT_EQ(rgb.Body["foregroundColor"], "#ffffff");
  // A colour that is not a hex triplet is refused.
  EXPECT_EQ(Call("PATCH", path + "?colorRgbFormat=true", {{"backgroundColor", "blue"}, {"foregroundColor", "#ffffff"}}).Status, 400);
  // A patch that names no colour keeps the custom ones; the calendar's own members are read-only copies in the
  // entry, ignored in a patch or update of it.
  const json own = {{"summary", "Renamed"}, {"description", "Described"}, {"location", "Somewhere"},
                    {"timeZone", "Asia/Tokyo"}};
  json body = own;
  body["summaryOverride"] = "Mine";
  // A patch that names no colour keeps the custom colours set above and stores summaryOverride.
  TCall kept = Call("PATCH", path, body);
  ASSERT_EQ(kept.Status, 200) << kept.Body.dump();
  EXPECT_EQ(kept.Body["summaryOverride"], "Mine");
  EXPECT_EQ(kept.Body["backgroundColor"], "#0088aa");
  EXPECT_EQ(kept.Body["foregroundColor"], "#ffffff");
  for (const char* method : {"PATCH", "PUT"}) {
    TCall ignored = Call(method, path, own);
    ASSERT_EQ(ignored.Status, 200) << method << " " << ignored.Body.dump();
    const json calendar = Call("GET", "/calendars/" + FormEncode(shared)).Body;
    for (const char* name : {"summary", "description", "location", "timeZone"}) {
      // Each of the calendar's own members must read the same in the entry as in the calendar, and
      // the calendar must not have taken the value that was sent.
      EXPECT_EQ(ignored.Body.value(name, json()), calendar.value(name, json())) << method << " " << name;
      EXPECT_NE(calendar.value(name, json()), own[name]) << method << " " << name;
    }
  }
  TCall color = Call("PATCH", path, {{"colorId", "3"}, {"summaryOverride", "Bob"}});
  // colorId selects a palette colour and replaces the custom background. summaryOverride changes,
  // while summary remains the calendar's own.
  EXPECT_EQ(color.Body["backgroundColor"], "#f83a22");
  EXPECT_EQ(color.Body["summaryOverride"], "Bob");
  EXPECT_EQ(color.Body["summary"], "Bob's");
  // 25 lies outside the calendar-list palette.
  EXPECT_EQ(Call("PATCH", path, {{"colorId", "25"}}).Status, 400);
  TCall reminders = Call("PATCH", path, {{"defaultReminders", json::array({{{"method", "popup"}, {"minutes", 15}}})}});
  EXPECT_EQ(reminders.Body["defaultReminders"][0]["minutes"], 15);
  // Reminder methods are checked, and an unknown one is refused.
  EXPECT_EQ(Call("PATCH", path, {{"defaultReminders", json::array({{{"method", "pigeon"}, {"minutes", 15}}})}}).Status, 400);
  // Update replaces the user's members.
  TCall replaced = Call("PUT", path, {{"hidden", true}});
  ASSERT_EQ(replaced.Status, 200);
  // The override set earlier is gone, because this update did not repeat it.
  EXPECT_FALSE(replaced.Body.contains("summaryOverride"));
  EXPECT_EQ(replaced.Body["hidden"], true);
  // Hidden entries leave the default listing; showHidden brings the shared one back.
  EXPECT_EQ(Call("GET", "/users/me/calendarList").Body["items"].size(), 1u);
  EXPECT_EQ(Call("GET", "/users/me/calendarList?showHidden=true").Body["items"].size(), 2u);

  // Delete removes it from the list; insert brings it back; a calendar without access cannot be inserted.
  EXPECT_EQ(Call("DELETE", path).Status, 204);
  EXPECT_EQ(Call("GET", path).Status, 404);
  // The deleted entry still shows with showDeleted. showHidden is given as well, since the entry
  // was hidden before its deletion.
  EXPECT_EQ(Call("GET", "/users/me/calendarList?showDeleted=true&showHidden=true").Body["items"].size(), 2u);
  TCall back = Call("POST", "/users/me/calendarList", {{"id", shared}});
  ASSERT_EQ(back.Status, 200) << back.Body.dump();
  // Inserted again, the entry takes its role from the ACL, which is reader.
  EXPECT_EQ(back.Body["accessRole"], "reader");
  std::string secret = Call("POST", "/calendars", {{"summary", "Private"}}, kBob).Body["id"];
  // kAlice has no rule on kBob's private calendar, so for her it is not found.
  EXPECT_EQ(Call("POST", "/users/me/calendarList", {{"id", secret}}).Status, 404);
  // An insert without an id is refused.
  EXPECT_EQ(Call("POST", "/users/me/calendarList", json::object()).Status, 400);
  // The primary entry cannot be removed from the list.
  EXPECT_EQ(Call("DELETE", "/users/me/calendarList/primary").Status, 400);
}

TEST_F(CalendarApi, CalendarListPagesAndSyncs) {
  for (int i = 0; i < 5; ++i) Call("POST", "/calendars", {{"summary", "c" + std::to_string(i)}});
  // Five new calendars plus the primary make six entries: four on the first page and two on the
  // second, which ends with the sync token.
  TCall first = Call("GET", "/users/me/calendarList?maxResults=4");
  ASSERT_EQ(first.Body["items"].size(), 4u);
  TCall second = Call("GET", "/users/me/calendarList?maxResults=4&pageToken=" + FormEncode(first.Body["nextPageToken"]));
  ASSERT_EQ(second.Body["items"].size(), 2u);
  std::string token = second.Body["nextSyncToken"];
  std::string some = second.Body["items"][0]["id"];
  // Hiding an entry is a change, so the next sync must report it.
  Call("PATCH", "/users/me/calendarList/" + FormEncode(some), {{"hidden", true}});
  TCall sync = Call("GET", "/users/me/calendarList?syncToken=" + FormEncode(token));
  ASSERT_EQ(sync.Body["items"].size(), 1u);  // hidden entries come with a sync
  EXPECT_EQ(sync.Body["items"][0]["id"], some);
}

TEST_F(CalendarApi, AclRulesGrantAccess) {
  std::string path = "/calendars/primary/acl";
  // Rule ids are the scope type and value joined by ':', or just "default" for the default scope.
  // kAlice owns the calendar, so a rule for herself is refused with cannotChangeOwnAcl.
  struct TCase {
    const char* Name;
    json Body;
    int Status;
    std::string Reason, Id;
  } cases[] = {
      {"user", {{"role", "reader"}, {"scope", {{"type", "user"}, {"value", kBob}}}}, 200, "", "user:" + kBob},
      {"domain", {{"role", "freeBusyReader"}, {"scope", {{"type", "domain"}, {"value", "example.org"}}}}, 200, "", "domain:example.org"},
      {"group", {{"role", "writer"}, {"scope", {{"type", "group"}, {"value", "team@example.org"}}}}, 200, "", "group:team@example.org"},
      {"default", {{"role", "freeBusyReader"}, {"scope", {{"type", "default"}}}}, 200, "", "default"},
      {"no scope", {{"role", "reader"}}, 400, "required", ""},
      {"no role", {{"scope", {{"type", "user"}, {"value", kBob}}}}, 400, "required", ""},
      {"bad role", {{"role", "boss"}, {"scope", {{"type", "user"}, {"value", kBob}}}}, 400, "invalid", ""},
      {"bad type", {{"role", "reader"}, {"scope", {{"type", "planet"}, {"value", "mars"}}}}, 400, "invalid", ""},
      {"no value", {{"role", "reader"}, {"scope", {{"type", "user"}}}}, 400, "required", ""},
      {"own rule", {{"role", "reader"}, {"scope", {{"type", "user"}, {"value", kAlice}}}}, 403, "cannotChangeOwnAcl", ""},
  };
  // Rules from the successful cases stay for the rest of the test: reader for kBob, plus the
  // domain, group and default rules.
  for (const TCase& c : cases) {
    TCall r = Call("POST", path, c.Body);
    EXPECT_EQ(r.Status, c.Status) << c.Name << " " << r.Body.dump();
    if (!c.Reason.empty()) { EXPECT_EQ(r.Reason(), c.Reason) << c.Name; }
    if (!c.Id.empty()) {
      EXPECT_EQ(r.Body["id"], c.Id) << c.Name;
      EXPECT_EQ(r.Body["kind"], "calendar#aclRule");
    }
  }
  std::string bobRule = path + "/" + FormEncode("user:" + kBob);
  std::string events = "/calendars/" + FormEncode(kAlice) + "/events";
  // Bob reads but does not write; the owner raises him to writer; then takes the rule away.
  EXPECT_EQ(Call("GET", events, nullptr, kBob).Status, 200);
  TCall denied = Call("POST", events, Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"), kBob);
  EXPECT_EQ(denied.Status, 403);
  EXPECT_EQ(denied.Reason(), "requiredAccessLevel");
  EXPECT_EQ(Call("GET", "/calendars/" + FormEncode(kAlice) + "/acl", nullptr, kBob).Status, 403);  // for owners only
  // The token is taken before the raise, so the next sync covers both the raise and the removal.
  std::string aclToken = Call("GET", path).Body["nextSyncToken"];
  TCall raised = Call("PATCH", bobRule, {{"role", "writer"}});
  ASSERT_EQ(raised.Status, 200);
  EXPECT_EQ(raised.Body["role"], "writer");
  EXPECT_EQ(Call("POST", events, Timed("x", "2026-05-17T08:00:00Z", "2026-05-17T09:00:00Z"), kBob).Status, 200);
  // The scope is part of the rule's id, so a PUT naming another user is refused. An empty body is
  // refused too.
  EXPECT_EQ(Call("PUT", bobRule, {{"scope", {{"type", "user"}, {"value", "eve@example.test"}}}, {"role", "reader"}}).Status, 400);
  EXPECT_EQ(Call("PUT", bobRule, json::object()).Status, 400);
  EXPECT_EQ(Call("PATCH", path + "/" + FormEncode("user:" + kAlice), {{"role", "reader"}}).Reason(), "cannotChangeOwnAcl");
  EXPECT_EQ(Call("DELETE", bobRule).Status, 204);
  EXPECT_EQ(Call("GET", bobRule).Status, 404);
  // A second delete of the removed rule finds nothing and gives 404, not the 410 that events give.
  EXPECT_EQ(Call("DELETE", bobRule).Status, 404);
  // The public free/busy rule still shows him the calendar, not its events.
  EXPECT_EQ(Call("GET", events, nullptr, kBob).Status, 403);
  // The rules' sync: the raise and the removal, the removed rule with role "none".
  TCall sync = Call("GET", path + "?syncToken=" + FormEncode(aclToken));
  ASSERT_EQ(sync.Status, 200);
  // The raise and the removal hit the same rule, so the sync holds one item in its final state.
  ASSERT_EQ(sync.Body["items"].size(), 1u);
  EXPECT_EQ(sync.Body["items"][0]["role"], "none");
  // What remains is kAlice as owner plus the domain, group and default rules; showDeleted adds
  // kBob's removed rule.
  EXPECT_EQ(Call("GET", path).Body["items"].size(), 4u);
  EXPECT_EQ(Call("GET", path + "?showDeleted=true").Body["items"].size(), 5u);
  TCall page = Call("GET", path + "?maxResults=2");
  EXPECT_EQ(page.Body["items"].size(), 2u);
  EXPECT_TRUE(page.Body.contains("nextPageToken"));
}

TEST_F(CalendarApi, WatchAndStopChannels) {
  json watch = {{"id", "chan-1"}, {"type", "web_hook"}, {"address", "https://example.test/notify"}, {"token", "t"}};
  // A watch answers with a channel that echoes id and token, adds a resourceId and points
  // resourceUri at the watched collection.
  TCall events = Call("POST", "/calendars/primary/events/watch", watch);
  ASSERT_EQ(events.Status, 200) << events.Body.dump();
  EXPECT_EQ(events.Body["kind"], "api#channel");
  EXPECT_EQ(events.Body["id"], "chan-1");
  EXPECT_EQ(events.Body["token"], "t");
  EXPECT_FALSE(events.Body["resourceId"].get<std::string>().empty());
  EXPECT_NE(events.Body["resourceUri"].get<std::string>().find("/calendar/v3/calendars/primary/events"), std::string::npos);
  EXPECT_TRUE(events.Body["expiration"].is_string());
  watch["id"] = "chan-2";
  EXPECT_EQ(Call("POST", "/users/me/calendarList/watch", watch).Status, 200);
  watch["id"] = "chan-3";
  EXPECT_EQ(Call("POST", "/calendars/primary/acl/watch", watch).Status, 200);
  // Watches on events, the calendar list and the ACL give three channels.
  EXPECT_EQ(Store.ChannelCount(), 3u);
  // A watch needs both id and type; each is left out once here.
  EXPECT_EQ(Call("POST", "/calendars/primary/events/watch", {{"type", "web_hook"}, {"address", "https://a.test/"}}).Status, 400);
  EXPECT_EQ(Call("POST", "/calendars/primary/events/watch", {{"id", "x"}, {"address", "https://a.test/"}}).Status, 400);
  EXPECT_EQ(Call("POST", "/calendars/nobody%40x.test/events/watch", watch).Status, 404);
  // Members of the wrong JSON type are refused with 400: a numeric channel id here, and a numeric
  // colour on a list-entry insert next.
  EXPECT_EQ(Call("POST", "/calendars/primary/events/watch", {{"id", 5}, {"type", "web_hook"}}).Status, 400);
  EXPECT_EQ(Call("POST", "/users/me/calendarList?colorRgbFormat=true", {{"id", kAlice}, {"backgroundColor", 7}}).Status, 400);

  json stop = {{"id", "chan-1"}, {"resourceId", events.Body["resourceId"]}};
  // Stopping needs the channel id and the resourceId from the watch reply. Only the user who
  // opened the channel may stop it, so for kBob it does not exist.
  EXPECT_EQ(Call("POST", "/channels/stop", stop, kBob).Status, 404);  // not his channel
  EXPECT_EQ(Call("POST", "/channels/stop", stop).Status, 204);
  TCall again = Call("POST", "/channels/stop", stop);
  // A stopped channel is gone, so stopping it again finds nothing.
  EXPECT_EQ(again.Status, 404);
  EXPECT_EQ(again.Reason(), "notFound");
  EXPECT_EQ(Store.ChannelCount(), 2u);
}

// ---- Recurring events --------------------------------------------------------------------------

// What libical itself makes of a rule, run in the zone with libical's own zone data: the instants (as the
// "<yyyymmddThhmmssZ>" of instance ids) or, for an all-day series, the dates.
std::vector<std::string> LibicalStamps(const std::string& aRule, const std::string& aStart, const std::string& aZone,
                                       bool aDate) {
  std::vector<std::string> out;
  // UTC has its own libical zone; any other name comes from libical's built-in data. An unknown
  // name yields null, which the EXPECT below reports.
  icaltimezone* zone = aZone == "UTC" ? icaltimezone_get_utc_timezone()
                                      : icaltimezone_get_builtin_timezone(aZone.c_str());
  EXPECT_NE(zone, nullptr) << aZone;
  icaltimetype start = icaltime_from_string(aStart.c_str());
  // Timed starts are bound to the zone, so each local result converts with the offset in force on
  // its own date. All-day starts stay floating dates.
  if (!aDate) start = icaltime_set_timezone(&start, zone);
  icalrecur_iterator* it = icalrecur_iterator_new(icalrecurrencetype_from_string(aRule.c_str()), start);
  // The loop ends at the null time that marks an exhausted rule, or at 400 stamps for a rule
  // without COUNT or UNTIL.
  for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && out.size() < 400;
       t = icalrecur_iterator_next(it)) {
    char text[32];
    if (aDate) {
      // All-day stamps are bare yyyymmdd dates, the form that all-day instance ids use.
      std::snprintf(text, sizeof text, "%04d%02d%02d", t.year, t.month, t.day);
    } else {
      time_t when = icaltime_as_timet_with_zone(t, zone);
      struct tm parts;
      gmtime_r(&when, &parts);
      std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    }
    out.push_back(text);
  }
  icalrecur_iterator_free(it);
  return out;
}

struct TRecurrenceCase {
  const char* Name;
  json Start, End;
  std::vector<std::string> Lines;  // the event's recurrence
  std::string Rule, LocalStart, Zone;  // the same series for libical
  std::vector<std::string> Removed, Added;  // stamps EXDATE takes away and RDATE adds
  std::string WallClock;  // the local time every timed instance shows ("" for all-day series)
};

const std::vector<TRecurrenceCase>& RecurrenceCases() {
  // Berlin is UTC+1 until its switch on 29 March 2026, so 09:00 local in early March is 08:00 UTC.
  // Both EXDATE forms therefore name real instances, and the RDATE adds 08:00 UTC on 10 March.
  // DaylightSavingInBerlin spans the switch, so its WallClock leaves out the offset, which changes
  // from +01:00 to +02:00.
  static const std::vector<TRecurrenceCase> cases = {
      {"DailyWithCount",
       {{"dateTime", "2026-03-02T09:00:00+01:00"}, {"timeZone", "Europe/Berlin"}},
       {{"dateTime", "2026-03-02T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}},
       {"RRULE:FREQ=DAILY;COUNT=5"}, "FREQ=DAILY;COUNT=5", "20260302T090000", "Europe/Berlin", {}, {}, "T09:00:00+01:00"},
      {"WeeklyByDayUntil",
       {{"dateTime", "2026-03-02T09:00:00+01:00"}, {"timeZone", "Europe/Berlin"}},
       {{"dateTime", "2026-03-02T09:30:00+01:00"}, {"timeZone", "Europe/Berlin"}},
       {"RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;UNTIL=20260320T235959Z"}, "FREQ=WEEKLY;BYDAY=MO,WE,FR;UNTIL=20260320T235959Z",
       "20260302T090000", "Europe/Berlin", {}, {}, "T09:00:00+01:00"},
      {"MonthlyByMonthDay",
       {{"dateTime", "2026-01-15T14:30:00Z"}, {"timeZone", "UTC"}},
       {{"dateTime", "2026-01-15T15:00:00Z"}, {"timeZone", "UTC"}},
       {"RRULE:FREQ=MONTHLY;BYMONTHDAY=15;COUNT=6"}, "FREQ=MONTHLY;BYMONTHDAY=15;COUNT=6", "20260115T143000", "UTC", {},
       {}, "T14:30:00Z"},
      {"Yearly",
       {{"dateTime", "2026-02-28T08:00:00Z"}, {"timeZone", "UTC"}},
       {{"dateTime", "2026-02-28T09:00:00Z"}, {"timeZone", "UTC"}},
       {"RRULE:FREQ=YEARLY;COUNT=4"}, "FREQ=YEARLY;COUNT=4", "20260228T080000", "UTC", {}, {}, "T08:00:00Z"},
      {"ExdateRemoves",
       {{"dateTime", "2026-03-02T09:00:00+01:00"}, {"timeZone", "Europe/Berlin"}},
       {{"dateTime", "2026-03-02T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}},
       {"RRULE:FREQ=DAILY;COUNT=5", "EXDATE;TZID=Europe/Berlin:20260304T090000", "EXDATE:20260306T080000Z"},
       "FREQ=DAILY;COUNT=5", "20260302T090000", "Europe/Berlin", {"20260304T080000Z", "20260306T080000Z"}, {},
       "T09:00:00+01:00"},
      {"RdateAdds",
       {{"dateTime", "2026-03-02T09:00:00+01:00"}, {"timeZone", "Europe/Berlin"}},
       {{"dateTime", "2026-03-02T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}},
       {"RRULE:FREQ=WEEKLY;COUNT=3", "RDATE;TZID=Europe/Berlin:20260310T090000"}, "FREQ=WEEKLY;COUNT=3",
       "20260302T090000", "Europe/Berlin", {}, {"20260310T080000Z"}, "T09:00:00+01:00"},
      {"AllDaySeries",
       {{"date", "2026-03-02"}},
       {{"date", "2026-03-03"}},
       {"RRULE:FREQ=WEEKLY;COUNT=4", "EXDATE;VALUE=DATE:20260316"}, "FREQ=WEEKLY;COUNT=4", "20260302", "UTC",
       {"20260316"}, {}, ""},
      {"DaylightSavingInBerlin",
       {{"dateTime", "2026-03-26T09:00:00+01:00"}, {"timeZone", "Europe/Berlin"}},
       {{"dateTime", "2026-03-26T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}},
       {"RRULE:FREQ=DAILY;COUNT=6"}, "FREQ=DAILY;COUNT=6", "20260326T090000", "Europe/Berlin", {}, {}, "T09:00:00"},
  };
  return cases;
}

// Runs every case of RecurrenceCases on the CalendarApi fixture.
class CalendarRecurrence : public CalendarApi, public ::testing::WithParamInterface<TRecurrenceCase> {};

TEST_P(CalendarRecurrence, InstancesMatchLibicalsOwnIteration) {
  const TRecurrenceCase& c = GetParam();
  json ev = {{"summary", c.Name}, {"start", c.Start}, {"end", c.End}, {"recurrence", c.Lines}};
  std::string id = Insert(ev);
  ASSERT_FALSE(id.empty());
  bool allDay = c.Start.contains("date");
  // libical's stamps are the reference; EXDATE and RDATE are then applied to them by hand.
  std::vector<std::string> stamps = LibicalStamps(c.Rule, c.LocalStart, c.Zone, allDay);
  std::set<std::string> expected(stamps.begin(), stamps.end());
  // Each removed stamp must be one that libical produced, so a mistyped EXDATE stamp fails here
  // instead of silently removing nothing.
  for (auto& s : c.Removed) EXPECT_EQ(expected.erase(s), 1u) << s;
  for (auto& s : c.Added) expected.insert(s);

  // 2500 per page holds every instance of these finite series in one reply.
  TCall r = Call("GET", "/calendars/primary/events/" + id + "/instances?maxResults=2500");
  ASSERT_EQ(r.Status, 200) << r.Body.dump();
  EXPECT_EQ(r.Body["kind"], "calendar#events");
  std::vector<std::string> got;
  for (const json& item : r.Body["items"]) {
    got.push_back(item["id"].get<std::string>());
    EXPECT_EQ(item["recurringEventId"], id);
    // Untouched instances start at their original start.
    EXPECT_EQ(item["originalStartTime"], item["start"]);
    EXPECT_EQ(item["summary"], c.Name);
    EXPECT_FALSE(item.contains("recurrence"));
    if (!allDay) {
      // The local time must show the series' wall clock, for example T09:00:00+01:00 in the Berlin
      // cases.
      EXPECT_NE(item["start"]["dateTime"].get<std::string>().find(c.WallClock), std::string::npos) << item.dump();
    }
  }
  std::vector<std::string> want;
  // The set is sorted, and fixed-width stamps sort in time order. So the listing must come back in
  // start order, with ids formed from the series id, '_' and the stamp.
  for (const std::string& s : expected) want.push_back(id + "_" + s);
  EXPECT_EQ(got, want);

  // Each instance can be read by its id, and an id the series does not have is not there.
  if (!want.empty()) {
    TCall one = Call("GET", "/calendars/primary/events/" + want.back());
    EXPECT_EQ(one.Status, 200);
    EXPECT_EQ(one.Body["id"], want.back());
  }
  // 2 March at 08:30 UTC, or the date 3 March for all-day series, starts no instance in any case,
  // so that id must answer 404.
  EXPECT_EQ(Call("GET", "/calendars/primary/events/" + id + (allDay ? "_20260303" : "_20260302T083000Z")).Status, 404);
}

// Test names come from each case's Name, which uses only letters so that gtest accepts it.
INSTANTIATE_TEST_SUITE_P(Rules, CalendarRecurrence, ::testing::ValuesIn(RecurrenceCases()),
                         [](const ::testing::TestParamInfo<TRecurrenceCase>& aInfo) { return aInfo.param.Name; });

TEST_F(CalendarApi, DaylightSavingKeepsTheWallClock) {
  json ev = {{"summary", "standup"},
             {"start", {{"dateTime", "2026-03-28T09:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
             {"end", {{"dateTime", "2026-03-28T09:15:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
             {"recurrence", {"RRULE:FREQ=DAILY;COUNT=3"}}};
  std::string id = Insert(ev);
  TCall r = Call("GET", "/calendars/primary/events/" + id + "/instances");
  ASSERT_EQ(r.Status, 200);
  ASSERT_EQ(r.Body["items"].size(), 3u);
  // 28 March is still UTC+1, so 09:00 local is 08:00 UTC.
  EXPECT_EQ(r.Body["items"][0]["id"], id + "_20260328T080000Z");
  // From 29 March Berlin is UTC+2; the instance keeps 09:00 local and shows the new offset.
  EXPECT_EQ(r.Body["items"][1]["start"]["dateTime"], "2026-03-29T09:00:00+02:00");
  EXPECT_EQ(r.Body["items"][1]["end"]["dateTime"], "2026-03-29T09:15:00+02:00");
  // 09:00 at UTC+2 is 07:00 UTC, so the third id differs from the first by an hour of UTC.
  EXPECT_EQ(r.Body["items"][2]["id"], id + "_20260330T070000Z");
}

TEST_F(CalendarApi, InvalidRecurrenceIsRefused) {
  // Each line must make the insert fail: an unknown FREQ, an RRULE without a value, an unknown
  // property, an EXDATE date written with dashes, and an unknown TZID.
  for (const char* line : {"RRULE:FREQ=SOMETIMES", "RRULE", "XRULE:FREQ=DAILY", "EXDATE:2026-03-04",
                           "RDATE;TZID=Nowhere/Land:20260310T090000",
                           // Finer than daily: a rule that never matches would keep the expansion busy for hours.
                           "RRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30", "RRULE:FREQ=HOURLY;COUNT=3"}) {
    json ev = Series("bad", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z", line);
    TCall r = Call("POST", "/calendars/primary/events", ev);
    EXPECT_EQ(r.Status, 400) << line;
  }
}

TEST_F(CalendarApi, InstancesPageThroughATimeWindow) {
  json ev = Series("weekly", "2026-01-05T10:00:00Z", "2026-01-05T11:00:00Z", "RRULE:FREQ=WEEKLY");  // no end
  std::string id = Insert(ev);
  std::vector<std::string> ids;
  std::string token;
  int pages = 0;
  do {
    // Every page token must go with the same query; only pageToken is added.
    std::string path = "/calendars/primary/events/" + id +
                       "/instances?timeMin=2026-02-01T00:00:00Z&timeMax=2026-04-01T00:00:00Z&maxResults=4";
    if (!token.empty()) path += "&pageToken=" + FormEncode(token);
    TCall r = Call("GET", path);
    ASSERT_EQ(r.Status, 200) << r.Body.dump();
    for (const json& item : r.Body["items"]) ids.push_back(item["id"].get<std::string>());
    token = r.Body.value("nextPageToken", std::string());
    ASSERT_LT(++pages, 10);
  } while (!token.empty());
  // The Mondays from 2 February to 30 March are nine instances, and four per page makes pages of
  // 4, 4 and 1.
  EXPECT_EQ(pages, 3);
  std::vector<std::string> want;
  for (const char* day : {"0202", "0209", "0216", "0223", "0302", "0309", "0316", "0323", "0330"})
    want.push_back(id + "_2026" + day + "T100000Z");
  EXPECT_EQ(ids, want);

  // An instance overlapping the window's start belongs to it; one starting at its end does not.
  TCall edge = Call("GET", "/calendars/primary/events/" + id +
                               "/instances?timeMin=2026-02-02T10:30:00Z&timeMax=2026-02-16T10:00:00Z");
  ASSERT_EQ(edge.Status, 200);
  // The window starts at 10:30, inside the 2 February instance, and ends at 10:00 on 16 February,
  // exactly that instance's start. So 2 and 9 February qualify.
  ASSERT_EQ(edge.Body["items"].size(), 2u);
  EXPECT_EQ(edge.Body["items"][0]["id"], id + "_20260202T100000Z");

  // originalStart picks the single instance that originally started at that time.
  TCall original = Call("GET", "/calendars/primary/events/" + id + "/instances?originalStart=2026-03-09T10:00:00Z");
  ASSERT_EQ(original.Status, 200);
  ASSERT_EQ(original.Body["items"].size(), 1u);
  EXPECT_EQ(original.Body["items"][0]["id"], id + "_20260309T100000Z");

  // Instances of an unknown event are not found; a bad timeMin is a bad request.
  EXPECT_EQ(Call("GET", "/calendars/primary/events/nothing/instances").Status, 404);
  EXPECT_EQ(Call("GET", "/calendars/primary/events/" + id + "/instances?timeMin=yesterday").Status, 400);
}

TEST_F(CalendarApi, LongRunningSeriesReachesTheWindow) {
  // More instances lie before the window than one request may yield.
  json ev = Series("since 2000", "2000-01-01T10:00:00Z", "2000-01-01T11:00:00Z", "RRULE:FREQ=DAILY");
  std::string id = Insert(ev);
  const std::string window = "timeMin=2026-06-01T10:30:00Z&timeMax=2026-06-03T00:00:00Z";
  // timeMin 10:30 on 1 June falls inside that day's 10:00-11:00 instance, so 1 and 2 June are
  // listed. 3 June starts after timeMax.
  TCall single = Call("GET", "/calendars/primary/events?singleEvents=true&" + window);
  ASSERT_EQ(single.Status, 200);
  std::vector<std::string> ids;
  for (const json& item : single.Body["items"]) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{id + "_20260601T100000Z", id + "_20260602T100000Z"}));
  TCall instances = Call("GET", "/calendars/primary/events/" + id + "/instances?" + window);
  ASSERT_EQ(instances.Status, 200);
  EXPECT_EQ(instances.Body["items"].size(), 2u);
  EXPECT_EQ(Call("GET", "/calendars/primary/events/" + id + "_20260602T100000Z").Status, 200);
  // Without singleEvents the whole series is one item.
  EXPECT_EQ(Call("GET", "/calendars/primary/events?" + window).Body["items"].size(), 1u);
  TCall busy = Call("POST", "/freeBusy", {{"timeMin", "2026-06-02T00:00:00Z"}, {"timeMax", "2026-06-03T00:00:00Z"},
                                          {"items", {{{"id", "primary"}}}}});
  // Free/busy expands the same series and finds one busy period on 2 June.
  EXPECT_EQ(busy.Body["calendars"]["primary"]["busy"].size(), 1u) << busy.Body.dump();
}

TEST_F(CalendarApi, SingleEventsExpandSeriesAndOrderByStartTime) {
  json daily = Series("daily", "2026-06-01T09:00:00Z", "2026-06-01T09:30:00Z", "RRULE:FREQ=DAILY;COUNT=3");
  Insert(daily);
  Insert(Timed("one-off", "2026-06-02T12:00:00Z", "2026-06-02T13:00:00Z"));
  json open = Series("open-ended", "2026-06-02T07:00:00Z", "2026-06-02T08:00:00Z", "RRULE:FREQ=DAILY");
  Insert(open);

  TCall single = Call("GET", "/calendars/primary/events?singleEvents=true&orderBy=startTime"
                             "&timeMin=2026-06-01T00:00:00Z&timeMax=2026-06-04T00:00:00Z");
  ASSERT_EQ(single.Status, 200) << single.Body.dump();
  // Sorted by start: 1 June 09:00 daily; 2 June 07:00 open-ended, 09:00 daily, 12:00 one-off; 3
  // June 07:00 open-ended, 09:00 daily. The open series first occurs on 2 June, so 1 June has only
  // daily.
  EXPECT_EQ(Summaries(single), (std::vector<std::string>{"daily", "open-ended", "daily", "one-off", "open-ended",
                                                         "daily"}));
  // Every item except the one-off comes from a series and names it in recurringEventId.
  for (const json& item : single.Body["items"])
    EXPECT_EQ(item.contains("recurringEventId"), item["summary"] != "one-off") << item.dump();

  // Without singleEvents each series is one item, and ordering by start time is not offered.
  TCall series = Call("GET", "/calendars/primary/events?timeMin=2026-06-01T00:00:00Z&timeMax=2026-06-04T00:00:00Z");
  ASSERT_EQ(series.Status, 200);
  EXPECT_EQ(SummarySet(series), (std::set<std::string>{"daily", "one-off", "open-ended"}));
  EXPECT_EQ(series.Body["items"].size(), 3u);
  EXPECT_EQ(Call("GET", "/calendars/primary/events?orderBy=startTime").Status, 400);
  // A window after the last instance leaves the ended series out, but not the open one.
  TCall later = Call("GET", "/calendars/primary/events?timeMin=2026-07-01T00:00:00Z&timeMax=2026-07-02T00:00:00Z");
  // daily ended on 3 June, while open-ended still has instances in July.
  EXPECT_EQ(SummarySet(later), (std::set<std::string>{"open-ended"}));

  // A series without end yields a bounded number of instances when no window closes it.
  TCall unbounded = Call("GET", "/calendars/primary/events?singleEvents=true&maxResults=2500");
  ASSERT_EQ(unbounded.Status, 200);
  // Even 2500 items do not exhaust an open series, so a further page is announced.
  EXPECT_TRUE(unbounded.Body.contains("nextPageToken"));
}

// Listings keep what they know of each event (whether it repeats) beside its text; every kind of write must
// renew it, so a listing after the write expands the event as it now is.
TEST_F(CalendarApi, ListingsFollowAnEventIntoAndOutOfASeries) {
  const json daily = Series("e", "2026-06-01T09:00:00Z", "2026-06-01T09:30:00Z", "RRULE:FREQ=DAILY;COUNT=3");
  json plain = daily;
  plain.erase("recurrence");
  std::string id = Insert(plain);
  struct TStep {
    const char* Name;
    const char* Method;
    json Body;
    std::size_t Instances;  // items of a singleEvents listing
  };
  // Steps run in order on one event: three instances while the daily rule is set, one otherwise. A
  // null recurrence and an empty array both end the series.
  const std::vector<TStep> steps = {
      {"patched into a series", "PATCH", {{"recurrence", daily["recurrence"]}}, 3},
      {"patched out of it", "PATCH", {{"recurrence", nullptr}}, 1},
      {"updated into a series", "PUT", daily, 3},
      {"updated without recurrence", "PUT", plain, 1},
      {"patched into a series again", "PATCH", {{"recurrence", daily["recurrence"]}}, 3},
      {"patched to no lines", "PATCH", {{"recurrence", json::array()}}, 1},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    // Each kind of write changes the recurrence, and a listing right after it must expand the
    // event as it now stands.
    TCall write = Call(step.Method, "/calendars/primary/events/" + id, step.Body);
    ASSERT_EQ(write.Status, 200) << write.Body.dump();
    TCall single = Call("GET", "/calendars/primary/events?singleEvents=true");
    ASSERT_EQ(single.Status, 200);
    ASSERT_EQ(single.Body["items"].size(), step.Instances) << single.Body.dump();
    for (const json& item : single.Body["items"])
      EXPECT_EQ(item.contains("recurringEventId"), step.Instances > 1) << item.dump();
    // Without singleEvents the event is one item, whatever it is.
    EXPECT_EQ(Call("GET", "/calendars/primary/events").Body["items"].size(), 1u);
  }
}

TEST_F(CalendarApi, ChangedAndCancelledInstancesReplaceTheGeneratedOnes) {
  json daily = Series("daily", "2026-06-01T09:00:00Z", "2026-06-01T09:30:00Z", "RRULE:FREQ=DAILY;COUNT=3");
  std::string id = Insert(daily);
  TCall full = Call("GET", "/calendars/primary/events");
  std::string sync = full.Body["nextSyncToken"];
  // kAlice's stored event count before the failed write, to show that the failure leaves no stored
  // exception.
  std::size_t stored = Store.EventCount(kAlice);

  // A write that fails leaves no exception behind.
  TCall bad = Call("PATCH", "/calendars/primary/events/" + id + "_20260601T090000Z", {{"colorId", "99"}});
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(Store.EventCount(kAlice), stored);

  std::string second = id + "_20260602T090000Z", third = id + "_20260603T090000Z";
  // The instances listing's etag before the changes, compared again after them.
  std::string listed = Call("GET", "/calendars/primary/events/" + id + "/instances").Body["etag"];
  TCall generated = Call("GET", "/calendars/primary/events/" + second);
  ASSERT_EQ(generated.Status, 200);
  // If-Match with the generated instance's etag is accepted, and the patch turns that instance
  // into a stored exception.
  TCall moved = Call("PATCH", "/calendars/primary/events/" + second,
                     {{"summary", "moved"},
                      {"start", {{"dateTime", "2026-06-02T15:00:00Z"}}},
                      {"end", {{"dateTime", "2026-06-02T16:00:00Z"}}}},
                     kAlice, {{"if-match", generated.ETag}});
  ASSERT_EQ(moved.Status, 200) << moved.Body.dump();
  EXPECT_EQ(moved.Body["recurringEventId"], id);
  // originalStartTime keeps the generated start, although the instance now starts at 15:00.
  EXPECT_EQ(moved.Body["originalStartTime"]["dateTime"], "2026-06-02T09:00:00Z");
  EXPECT_EQ(Call("DELETE", "/calendars/primary/events/" + third).Status, 204);
  // A second delete of the instance is refused as gone, just as for plain events.
  EXPECT_EQ(Call("DELETE", "/calendars/primary/events/" + third).Status, 410);
  EXPECT_EQ(Call("DELETE", "/calendars/primary/events/" + id + "_20260604T090000Z").Status, 404);  // past COUNT

  TCall instances = Call("GET", "/calendars/primary/events/" + id + "/instances");
  ASSERT_EQ(instances.Status, 200);
  // The cancelled third instance is left out, and the moved second one shows its new summary.
  EXPECT_EQ(Summaries(instances), (std::vector<std::string>{"daily", "moved"}));
  // Changing instances changes the listing's etag.
  EXPECT_NE(instances.Body["etag"], listed);
  EXPECT_EQ(instances.Body["items"][1]["start"]["dateTime"], "2026-06-02T15:00:00Z");
  TCall withDeleted = Call("GET", "/calendars/primary/events/" + id + "/instances?showDeleted=true");
  ASSERT_EQ(withDeleted.Body["items"].size(), 3u);
  // With showDeleted the third instance appears, cancelled.
  EXPECT_EQ(withDeleted.Body["items"][2]["status"], "cancelled");

  TCall single = Call("GET", "/calendars/primary/events?singleEvents=true&orderBy=startTime");
  EXPECT_EQ(Summaries(single), (std::vector<std::string>{"daily", "moved"}));
  // Listed as series, the changed and the cancelled instance come beside their series.
  TCall series = Call("GET", "/calendars/primary/events");
  std::set<std::string> ids;
  for (const json& item : series.Body["items"]) ids.insert(item["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{id, second, third}));

  TCall changes = Call("GET", "/calendars/primary/events?syncToken=" + FormEncode(sync));
  ASSERT_EQ(changes.Status, 200);
  std::map<std::string, std::string> status;
  for (const json& item : changes.Body["items"]) status[item["id"]] = item["status"];
  // The sync reports only the two exceptions, by instance id; the series itself is not listed as
  // changed.
  EXPECT_EQ(status, (std::map<std::string, std::string>{{second, "confirmed"}, {third, "cancelled"}}));
}

TEST_F(CalendarApi, FreeBusyMergesClipsAndReportsPerCalendar) {
  Insert(Timed("A", "2026-06-01T10:00:00Z", "2026-06-01T11:00:00Z"));
  Insert(Timed("B", "2026-06-01T10:30:00Z", "2026-06-01T12:00:00Z"));
  Insert(Timed("touching", "2026-06-01T12:00:00Z", "2026-06-01T12:30:00Z"));
  // A transparent event does not count as busy.
  json free = Timed("free", "2026-06-01T13:00:00Z", "2026-06-01T14:00:00Z");
  free["transparency"] = "transparent";
  Insert(free);
  std::string gone = Insert(Timed("gone", "2026-06-01T15:00:00Z", "2026-06-01T16:00:00Z"));
  EXPECT_EQ(Call("DELETE", "/calendars/primary/events/" + gone).Status, 204);
  json daily = Series("daily", "2026-06-01T09:00:00Z", "2026-06-01T09:30:00Z", "RRULE:FREQ=DAILY;COUNT=5");
  std::string series = Insert(daily);
  // Deleting the 2 June instance removes that day's busy period for daily.
  EXPECT_EQ(Call("DELETE", "/calendars/primary/events/" + series + "_20260602T090000Z").Status, 204);
  Insert(Timed("late", "2026-06-03T22:00:00Z", "2026-06-04T02:00:00Z"));

  // Bob lets alice see his free/busy times only; carol shares nothing.
  Insert(Timed("bob's", "2026-06-02T08:00:00Z", "2026-06-02T09:00:00Z"), "primary", kBob);
  // kBob's event sits on his own primary calendar, where this rule grants kAlice only
  // freeBusyReader.
  EXPECT_EQ(Call("POST", "/calendars/primary/acl", {{"role", "freeBusyReader"}, {"scope", {{"type", "user"}, {"value", kAlice}}}},
                 kBob).Status, 200);
  // A request as the third user touches her primary calendar, yet she grants kAlice nothing.
  Call("GET", "/calendars/primary", nullptr, "carol@example.test");

  json query = {{"timeMin", "2026-06-01T09:15:00Z"},
                {"timeMax", "2026-06-04T00:00:00Z"},
                {"items", {{{"id", "primary"}}, {{"id", kBob}}, {{"id", "carol@example.test"}}, {{"id", "nobody@x.test"}}}}};
  // The read-only "as-ro" form is enough, since free/busy only reads.
  TCall r = Call("POST", "/freeBusy", query, "Bearer as-ro:" + kAlice);
  ASSERT_EQ(r.Status, 200) << r.Body.dump();
  EXPECT_EQ(r.Body["kind"], "calendar#freeBusy");
  // The echoed bounds carry milliseconds; the busy periods below do not.
  EXPECT_EQ(r.Body["timeMin"], "2026-06-01T09:15:00.000Z");
  EXPECT_EQ(r.Body["timeMax"], "2026-06-04T00:00:00.000Z");
  // Daily's 1 June 09:00-09:30 is clipped to start at 09:15 by timeMin. A, B and the touching
  // event merge into 10:00-12:30, and free and gone are left out. 2 June's instance is deleted,
  // while 3 June 09:00-09:30 stays. late is clipped at timeMax to 00:00, and 4 and 5 June lie past
  // it.
  json busy = json::array({{{"start", "2026-06-01T09:15:00Z"}, {"end", "2026-06-01T09:30:00Z"}},
                           {{"start", "2026-06-01T10:00:00Z"}, {"end", "2026-06-01T12:30:00Z"}},
                           {{"start", "2026-06-03T09:00:00Z"}, {"end", "2026-06-03T09:30:00Z"}},
                           {{"start", "2026-06-03T22:00:00Z"}, {"end", "2026-06-04T00:00:00Z"}}});
  EXPECT_EQ(r.Body["calendars"]["primary"]["busy"], busy);
  EXPECT_FALSE(r.Body["calendars"]["primary"].contains("errors"));
  // freeBusyReader is enough to expose kBob's busy time.
  EXPECT_EQ(r.Body["calendars"][kBob]["busy"],
            json::array({{{"start", "2026-06-02T08:00:00Z"}, {"end", "2026-06-02T09:00:00Z"}}}));
  json notFound = json::array({{{"domain", "global"}, {"reason", "notFound"}}});
  // A calendar shared with no one and a calendar that does not exist both report notFound with an
  // empty busy list, instead of failing the whole request.
  for (const char* id : {"carol@example.test", "nobody@x.test"}) {
    EXPECT_EQ(r.Body["calendars"][id]["errors"], notFound) << id;
    EXPECT_EQ(r.Body["calendars"][id]["busy"], json::array()) << id;
  }

  struct TBad {
    const char* Name;
    json Body;
  };
  // Each body must be refused: a missing bound, an empty range, an unparsable time, and an item
  // without an id.
  for (const TBad& bad : std::vector<TBad>{
           {"no timeMin", {{"timeMax", "2026-06-04T00:00:00Z"}}},
           {"empty range", {{"timeMin", "2026-06-04T00:00:00Z"}, {"timeMax", "2026-06-01T00:00:00Z"}}},
           {"bad time", {{"timeMin", "June"}, {"timeMax", "2026-06-04T00:00:00Z"}}},
           {"item without id", {{"timeMin", "2026-06-01T00:00:00Z"}, {"timeMax", "2026-06-04T00:00:00Z"}, {"items", {{{"x", 1}}}}}},
       })
    EXPECT_EQ(Call("POST", "/freeBusy", bad.Body).Status, 400) << bad.Name;
}

TEST(CalendarStoreTime, ParsesAndFormatsRFC3339) {
  // The valid cases include offsets of +02:00 and -04:30, both naming 10:00 UTC on 17 May, so they
  // share one millisecond count. Text without an offset or without a time is refused, as is any
  // separator other than 'T'.
  struct TCase {
    std::string Text;
    bool Ok;
    int64_t Ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2026-05-17T10:00:00.250Z", true, 1'779'012'000'250},
      {"2026-05-17T12:00:00+02:00", true, 1'779'012'000'000},
      {"2026-05-17T05:30:00-04:30", true, 1'779'012'000'000},
      {"2026-05-17T10:00:00", false, 0},
      {"2026-05-17", false, 0},
      {"2026-02-30X10:00:00Z", false, 0},
      {"", false, 0},
  };
  for (const TCase& c : cases) {
    // ms starts at -1, so a parse that succeeds without writing it would not match.
    int64_t ms = -1;
    EXPECT_EQ(TduxSandboxCalendarStore::ParseTime(c.Text, ms), c.Ok) << c.Text;
    if (c.Ok) { EXPECT_EQ(ms, c.Ms) << c.Text; }
  }
  EXPECT_EQ(TduxSandboxCalendarStore::FormatTime(1'779'012'000'250), "2026-05-17T10:00:00.250Z");
  // -1 ms formats as the last millisecond of 1969, which shows the value is floored, not truncated
  // toward zero.
  EXPECT_EQ(TduxSandboxCalendarStore::FormatTime(-1), "1969-12-31T23:59:59.999Z");
}

// ---- Over HTTPS ----------------------------------------------------------------------------------

class CalendarOverHTTPS : public ::testing::TestWithParam<TProto> {};

TEST_P(CalendarOverHTTPS, InsertListAndDeleteWithLibcurl) {
  // A full server with its own CA and port, run once for HTTP/2 and once for HTTP/1.1.
  TduxSandboxServer server;
  server.Start();
  // The token comes from the server's own provider and acts as the sandbox user.
  std::string token = server.OAuth2().IssueAccessToken(TduxSandboxOAuth2Provider::kDefaultClientId, kFullScope);
  TCurlClient client(server.CAFile(), server.Port(), GetParam());
  std::string auth = "Authorization: Bearer " + token;

  TFetch insert;
  insert.Method = "POST";
  insert.Path = "/calendar/v3/calendars/primary/events";
  insert.Body = json({{"summary", "Over the wire"},
                      {"start", {{"dateTime", "2026-05-17T10:00:00Z"}}},
                      {"end", {{"dateTime", "2026-05-17T11:00:00Z"}}}})
                    .dump();
  insert.SendBody = true;
  insert.Headers = {auth, "Content-Type: application/json"};
  TReply made = client.Fetch(insert);
  ASSERT_EQ(made.Code, CURLE_OK) << made.Error;
  ASSERT_EQ(made.Status, 200) << made.Body;
  json event = json::parse(made.Body);
  // The ETag header matches the etag member of the body.
  EXPECT_EQ(made.Header("etag"), event["etag"]);

  TFetch list;
  // The colons of timeMin are percent-encoded by hand.
  list.Path = "/calendar/v3/calendars/primary/events?timeMin=2026-05-17T00%3A00%3A00Z";
  list.Headers = {auth};
  TReply listed = client.Fetch(list);
  ASSERT_EQ(listed.Status, 200);
  json page = json::parse(listed.Body);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["summary"], "Over the wire");
  EXPECT_TRUE(page.contains("nextSyncToken"));

  TFetch remove;
  remove.Method = "DELETE";
  // The delete names the calendar by the sandbox user's email instead of primary; both address the
  // calendar the token acts for.
  remove.Path = "/calendar/v3/calendars/" + FormEncode(TduxSandboxCalendarAuth::kSandboxUserEmail) + "/events/" +
                event["id"].get<std::string>();
  remove.Headers = {auth};
  EXPECT_EQ(client.Fetch(remove).Status, 204);

  TFetch anonymous;
  anonymous.Path = "/calendar/v3/users/me/calendarList";
  TReply refused = client.Fetch(anonymous);
  EXPECT_EQ(refused.Status, 401);
  // A 401 comes with a WWW-Authenticate header.
  EXPECT_FALSE(refused.Header("www-authenticate").empty());
  // The deleted event stays stored as cancelled, so one event is still counted.
  EXPECT_EQ(server.Calendar().EventCount(TduxSandboxCalendarAuth::kSandboxUserEmail), 1u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, CalendarOverHTTPS, ::testing::Values(TProto::H2, TProto::H1),
                         [](const ::testing::TestParamInfo<TProto>& aInfo) {
                           // The test names H2 and H1 stand for the two protocols.
                           return aInfo.param == TProto::H2 ? "H2" : "H1";
                         });

TEST(CalendarServerOption, RoutesOnlyWhenEnabled) {
  TduxSandboxServerOptions options;
  // With the Calendar API switched off, its routes answer 404 over the wire.
  options.CalendarAPI = false;
  TduxSandboxServer server(options);
  server.Start();
  TCurlClient client(server.CAFile(), server.Port(), TProto::H2);
  TReply reply = client.Get("/calendar/v3/users/me/calendarList");
  EXPECT_EQ(reply.Code, CURLE_OK) << reply.Error;
  EXPECT_EQ(reply.Status, 404);
}

}  // namespace
