// The sandbox's event methods beside the plain writes: import (a private copy known by its iCalUID), move
// (to another calendar, seen by the syncs of both) and quickAdd (an event from a line of text), called
// through the router.

#include <gtest/gtest.h>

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

using nlohmann::json;

namespace {

// Tests that drive the sandbox calendar router through the fixture's Call helper, checking status
// codes, error reasons, response bodies and what later sync rounds report. Each test builds its
// own state: it creates calendars, grants access and inserts events, then calls import, move or
// quickAdd. The fixture's Store and its clock NowMs are shared by every call in a test. A sync
// token must be taken with SyncToken before the change it is meant to observe, and Changes is
// called afterwards to read what that change produced.
const std::string kCarol = "carol@example.test";

// Adds small helpers on top of the fixture, each of which sends one router call and checks its
// status.
class CalendarEventOps : public SandboxCalendarFixture {
protected:
  // The quickAdd cases set the clock themselves.
  CalendarEventOps() { AdvanceClock = false; }

  // Creates a calendar owned by aUser and returns its id, or an empty string if the answer has
  // none. It uses EXPECT rather than ASSERT because gtest's fatal assertions only work in
  // functions that return void.
  std::string NewCalendar(const std::string& aSummary, const std::string& aUser = kAlice,
                          const std::string& aZone = "UTC") {
    TCall c = Call("POST", "/calendars", {{"summary", aSummary}, {"timeZone", aZone}}, aUser);
    EXPECT_EQ(c.Status, 200) << c.Body.dump();
    return c.Body.value("id", std::string());
  }

  // Gives aUser the role aRole on aCalendar, acting as its owner. A failed ASSERT here ends only
  // this helper, not the test that called it.
  void Grant(const std::string& aOwner, const std::string& aCalendar, const std::string& aUser,
             const std::string& aRole) {
    // The calendar id is form-encoded because ids such as email addresses contain '@'.
    TCall c = Call("POST", "/calendars/" + FormEncode(aCalendar) + "/acl",
                   {{"role", aRole}, {"scope", {{"type", "user"}, {"value", aUser}}}}, aOwner);
    ASSERT_EQ(c.Status, 200) << c.Body.dump();
  }

  // Lists the whole calendar only to get its nextSyncToken, so that a later Changes call sees just
  // what happened afterwards.
  std::string SyncToken(const std::string& aCalendar) {
    TCall c = Call("GET", Events(aCalendar));
    EXPECT_EQ(c.Status, 200) << c.Body.dump();
    return c.Body.value("nextSyncToken", std::string());
  }
  // Status of each item a sync round returns, by id.
  std::map<std::string, std::string> Changes(const std::string& aCalendar, const std::string& aToken) {
    TCall c = Call("GET", Events(aCalendar) + "?syncToken=" + FormEncode(aToken));
    EXPECT_EQ(c.Status, 200) << c.Body.dump();
    std::map<std::string, std::string> out;
    // An item with no status maps to an empty string, and an id returned twice keeps only its last
    // status.
    for (const json& item : c.Body["items"]) out[item["id"]] = item.value("status", std::string());
    return out;
  }
};

// ---- import ----------------------------------------------------------------------------------

TEST_F(CalendarEventOps, ImportKeepsTheCopyAsGivenAndReplacesItOnTheSameICalUID) {
  // The iCalUID belongs to another system, so it must be kept exactly as given rather than built
  // from the event id.
  const std::string uid = "4f1c2a@elsewhere.test";
  json copy = Timed("planning", "2026-06-01T09:00:00Z", "2026-06-01T10:00:00Z");
  copy["iCalUID"] = uid;
  copy["organizer"] = {{"email", kCarol}, {"displayName", "Carol"}};
  copy["attendees"] = json::array({{{"email", kCarol}, {"responseStatus", "accepted"}}, {{"email", kAlice}}});
  copy["sequence"] = 3;
  TCall first = Call("POST", Events("primary") + "/import", copy);
  ASSERT_EQ(first.Status, 200) << first.Body.dump();
  std::string id = first.Body["id"];
  EXPECT_EQ(first.Body["iCalUID"], uid);
  // Checks that the kept iCalUID is not the form the sandbox builds from the event id.
  EXPECT_NE(id + "@google.com", uid);
  EXPECT_EQ(first.Body["organizer"], (json{{"email", kCarol}, {"displayName", "Carol"}}));
  EXPECT_EQ(first.Body["sequence"], 3);
  EXPECT_EQ(first.Body["attendees"][0]["responseStatus"], "accepted");
  // The second attendee is alice, whose calendar receives the copy, so her entry is marked self.
  EXPECT_EQ(first.Body["attendees"][1]["self"], true);
  EXPECT_EQ(first.ETag, first.Body["etag"]);
  // The token is taken after the first import, so the next sync round shows only the update.
  std::string token = SyncToken("primary");

  // The same iCalUID again: the copy is brought up to date, not doubled.
  copy["summary"] = "planning (moved)";
  copy["start"]["dateTime"] = "2026-06-01T11:00:00Z";
  copy["end"]["dateTime"] = "2026-06-01T12:00:00Z";
  copy["sequence"] = 4;
  // A second import with the same iCalUID updates the stored copy instead of creating another
  // event.
  TCall second = Call("POST", Events("primary") + "/import", copy);
  ASSERT_EQ(second.Status, 200) << second.Body.dump();
  EXPECT_EQ(second.Body["id"], id);
  EXPECT_EQ(second.Body["summary"], "planning (moved)");
  EXPECT_EQ(second.Body["sequence"], 4);
  // The creation time stays the same across the update, while the etag changes with the new
  // content.
  EXPECT_EQ(second.Body["created"], first.Body["created"]);
  EXPECT_NE(second.Body["etag"], first.Body["etag"]);
  // A lookup by iCalUID must find exactly one event, which now has the new start time.
  TCall listed = Call("GET", Events("primary") + "?iCalUID=" + FormEncode(uid));
  ASSERT_EQ(listed.Body["items"].size(), 1u);
  EXPECT_EQ(listed.Body["items"][0]["start"]["dateTime"], "2026-06-01T11:00:00Z");
  // The update shows up in sync as one confirmed item with the same id.
  EXPECT_EQ(Changes("primary", token), (std::map<std::string, std::string>{{id, "confirmed"}}));

  // A deleted copy comes back under its id.
  ASSERT_EQ(Call("DELETE", Events("primary") + "/" + id).Status, 204);
  // Importing again after the delete brings the copy back under its old id, with status confirmed.
  TCall again = Call("POST", Events("primary") + "/import", copy);
  ASSERT_EQ(again.Status, 200) << again.Body.dump();
  EXPECT_EQ(again.Body["id"], id);
  EXPECT_EQ(again.Body["status"], "confirmed");
  // Alice still has exactly one event after insert, update, delete and re-import.
  EXPECT_EQ(Store.EventCount(kAlice), 1u);
}

// An import drops properties that belong to special event types and stores the event as a default
// one.
TEST_F(CalendarEventOps, ImportMakesEveryEventADefaultOne) {
  json focus = Timed("focus", "2026-06-02T09:00:00Z", "2026-06-02T10:00:00Z");
  focus["iCalUID"] = "focus@elsewhere.test";
  focus["eventType"] = "focusTime";
  focus["focusTimeProperties"] = {{"autoDeclineMode", "declineNone"}};
  focus["conferenceData"] = {{"conferenceId", "abc"}};
  TCall made = Call("POST", Events("primary") + "/import", focus);
  ASSERT_EQ(made.Status, 200) << made.Body.dump();
  EXPECT_EQ(made.Body["eventType"], "default");
  EXPECT_FALSE(made.Body.contains("focusTimeProperties"));
  // Conference data is dropped when the request has no conferenceDataVersion parameter.
  EXPECT_FALSE(made.Body.contains("conferenceData"));  // the client did not say it handles conference data
  EXPECT_EQ(made.Body["organizer"]["email"], kAlice);  // none given: the calendar's own

  // A new iCalUID makes the second import a separate event rather than an update of the first.
  focus["iCalUID"] = "conference@elsewhere.test";
  TCall withConference = Call("POST", Events("primary") + "/import?conferenceDataVersion=1", focus);
  ASSERT_EQ(withConference.Status, 200) << withConference.Body.dump();
  EXPECT_EQ(withConference.Body["conferenceData"]["conferenceId"], "abc");
}

// Each refused import returns a status and an error reason, and stores nothing.
TEST_F(CalendarEventOps, ImportRefusals) {
  std::string bobs = NewCalendar("Bob's", kBob);
  Grant(kBob, bobs, kAlice, "reader");
  json good = Timed("x", "2026-06-01T09:00:00Z", "2026-06-01T10:00:00Z");
  good["iCalUID"] = "x@elsewhere.test";
  // Each copy of the valid body is given exactly one fault, so each case tests one refusal.
  json noUid = good, emptyUid = good, noStart = good, badId = good;
  noUid.erase("iCalUID");
  emptyUid["iCalUID"] = "";
  noStart.erase("start");
  badId["id"] = "Not-Base32";
  struct TCase {
    const char* Name;
    std::string Calendar;
    json Body;
    int Status;
    std::string Reason;
  } cases[] = {
      {"without iCalUID", "primary", noUid, 400, "required"},
      {"empty iCalUID", "primary", emptyUid, 400, "required"},
      {"without start", "primary", noStart, 400, "required"},
      {"invalid id", "primary", badId, 400, "invalid"},
      {"reader only", bobs, good, 403, "requiredAccessLevel"},
      {"unknown calendar", "nobody@example.test", good, 404, "notFound"},
  };
  // Each case is checked for both the HTTP status and the error reason.
  for (const TCase& c : cases) {
    TCall r = Call("POST", Events(c.Calendar) + "/import", c.Body);
    EXPECT_EQ(r.Status, c.Status) << c.Name << ": " << r.Body.dump();
    EXPECT_EQ(r.Reason(), c.Reason) << c.Name;
  }
  // No refused case may have stored an event, either for alice or on bob's calendar.
  EXPECT_EQ(Store.EventCount(kAlice), 0u);
  EXPECT_EQ(Store.EventCount(bobs), 0u);
}

// ---- move ------------------------------------------------------------------------------------

TEST_F(CalendarEventOps, MoveLeavesTheSourceAndBothSyncsSeeIt) {
  std::string team = NewCalendar("Team");
  json plain = Timed("review", "2026-06-01T09:00:00Z", "2026-06-01T10:00:00Z");
  // The team calendar is listed as an attendee so that, after the move, its entry becomes the self
  // one.
  plain["attendees"] = json::array({{{"email", kAlice}}, {{"email", team}}});
  TCall inserted = Call("POST", Events("primary"), plain);
  ASSERT_EQ(inserted.Status, 200);
  std::string id = inserted.Body["id"];
  // The stays event shows that only the moved event leaves the source.
  std::string stays = Insert(Timed("stays", "2026-06-01T11:00:00Z", "2026-06-01T12:00:00Z"));
  // Both tokens are taken before the move, so each sync round shows only the move.
  std::string fromToken = SyncToken("primary"), toToken = SyncToken(team);

  TCall moved = Call("POST", Events("primary") + "/" + id + "/move?destination=" + FormEncode(team));
  ASSERT_EQ(moved.Status, 200) << moved.Body.dump();
  EXPECT_EQ(moved.Body["id"], id);
  EXPECT_EQ(moved.Body["iCalUID"], inserted.Body["iCalUID"]);
  // The organizer becomes the destination calendar, with that calendar's summary as its display
  // name.
  EXPECT_EQ(moved.Body["organizer"], (json{{"email", team}, {"self", true}, {"displayName", "Team"}}));
  EXPECT_EQ(moved.Body["creator"], inserted.Body["creator"]);
  EXPECT_EQ(moved.Body["status"], "confirmed");
  // "self" marks the entry of the calendar the event now lives on.
  EXPECT_FALSE(moved.Body["attendees"][0].contains("self"));
  EXPECT_EQ(moved.Body["attendees"][1]["self"], true);
  EXPECT_EQ(moved.ETag, moved.Body["etag"]);

  // After the move the event can be read on the destination, while the source keeps a cancelled
  // copy that can still be fetched by id.
  EXPECT_EQ(Call("GET", Events(team) + "/" + id).Body["summary"], "review");
  EXPECT_EQ(Call("GET", Events("primary") + "/" + id).Body["status"], "cancelled");
  // A plain listing of the source leaves out the cancelled copy, so only stays remains.
  TCall left = Call("GET", Events("primary"));
  ASSERT_EQ(left.Body["items"].size(), 1u);
  EXPECT_EQ(left.Body["items"][0]["id"], stays);
  // The source's sync reports the event as cancelled and the destination's sync reports it as
  // confirmed.
  EXPECT_EQ(Changes("primary", fromToken), (std::map<std::string, std::string>{{id, "cancelled"}}));
  EXPECT_EQ(Changes(team, toToken), (std::map<std::string, std::string>{{id, "confirmed"}}));

  // And back: the source's deleted copy gives way.
  TCall back = Call("POST", Events(team) + "/" + id + "/move?destination=primary");
  ASSERT_EQ(back.Status, 200) << back.Body.dump();
  // Alice's primary calendar gives the organizer no display name.
  EXPECT_EQ(back.Body["organizer"], (json{{"email", kAlice}, {"self", true}}));
  EXPECT_EQ(Call("GET", Events("primary") + "/" + id).Body["status"], "confirmed");
  EXPECT_EQ(Call("GET", Events(team) + "/" + id).Body["status"], "cancelled");
}

TEST_F(CalendarEventOps, MoveTakesASeriesWithItsExceptions) {
  std::string team = NewCalendar("Team");
  // A daily series of three: June 1, 2 and 3, each at 09:00 UTC.
  json daily = Series("daily", "2026-06-01T09:00:00Z", "2026-06-01T09:30:00Z", "RRULE:FREQ=DAILY;COUNT=3");
  std::string id = Insert(daily);
  // An instance id is the series id, an underscore, then the instance's UTC start in basic format,
  // for example _20260602T090000Z.
  std::string second = id + "_20260602T090000Z", third = id + "_20260603T090000Z";
  ASSERT_EQ(Call("PATCH", Events("primary") + "/" + second, {{"summary", "changed"}}).Status, 200);
  ASSERT_EQ(Call("DELETE", Events("primary") + "/" + third).Status, 204);
  std::string fromToken = SyncToken("primary");

  // An instance cannot move on its own, whether generated or changed.
  for (const std::string& instance : {id + "_20260601T090000Z", second}) {
    TCall refused = Call("POST", Events("primary") + "/" + instance + "/move?destination=" + FormEncode(team));
    EXPECT_EQ(refused.Status, 400) << instance;
    EXPECT_EQ(refused.Reason(), "cannotChangeOrganizerOfInstance") << instance;
  }

  // Moving the series moves its exceptions with it.
  ASSERT_EQ(Call("POST", Events("primary") + "/" + id + "/move?destination=" + FormEncode(team)).Status, 200);
  TCall instances = Call("GET", Events(team) + "/" + id + "/instances");
  ASSERT_EQ(instances.Status, 200) << instances.Body.dump();
  std::vector<std::string> summaries;
  for (const json& item : instances.Body["items"]) {
    summaries.push_back(item["summary"]);
    EXPECT_EQ(item["organizer"]["email"], team);
  }
  // Only two instances are left on the destination, because the third was deleted before the move.
  EXPECT_EQ(summaries, (std::vector<std::string>{"daily", "changed"}));
  // Even with singleEvents=true the source lists nothing, so no instance was left behind.
  EXPECT_EQ(Call("GET", Events("primary") + "?singleEvents=true").Body["items"].size(), 0u);
  std::map<std::string, std::string> changes = Changes("primary", fromToken);
  // The source's sync reports the series, the changed instance and the deleted instance as
  // cancelled.
  EXPECT_EQ(changes, (std::map<std::string, std::string>{{id, "cancelled"}, {second, "cancelled"},
                                                           {third, "cancelled"}}));
}

TEST_F(CalendarEventOps, MoveRefusals) {
  // Bob may write alice's primary calendar; alice only reads bob's, and carol's she cannot see.
  Grant(kAlice, kAlice, kBob, "writer");
  // Bob's and carol's calendars must exist before the grants, and carol's shows that a calendar
  // alice cannot see answers 404, not 403.
  Store.EnsureUser(kBob);
  Store.EnsureUser(kCarol);
  Grant(kBob, kBob, kAlice, "reader");
  std::string team = NewCalendar("Team");
  std::string id = Insert(Timed("review", "2026-06-01T09:00:00Z", "2026-06-01T10:00:00Z"));
  std::string bobs = Insert(Timed("bob's", "2026-06-01T09:00:00Z", "2026-06-01T10:00:00Z"), "primary", kBob);
  json focus = Timed("focus", "2026-06-02T09:00:00Z", "2026-06-02T10:00:00Z");
  focus["eventType"] = "focusTime";
  std::string focusId = Insert(focus);
  json taken = Timed("taken", "2026-06-03T09:00:00Z", "2026-06-03T10:00:00Z");
  // A fixed id stored both on primary and on team, so the move would collide at the destination.
  taken["id"] = "takenid01";
  Insert(taken);
  Insert(taken, team);
  // The deleted event keeps a cancelled copy, and move treats that copy as not found.
  std::string gone = Insert(Timed("gone", "2026-06-04T09:00:00Z", "2026-06-04T10:00:00Z"));
  ASSERT_EQ(Call("DELETE", Events("primary") + "/" + gone).Status, 204);

  // Builds a move path; aQuery holds the destination parameter, or is empty for the missing case.
  auto move = [&](const std::string& aCalendar, const std::string& aId, const std::string& aQuery) {
    return Events(aCalendar) + "/" + aId + "/move" + aQuery;
  };
  struct TCase {
    const char* Name;
    std::string Path, User;
    int Status;
    std::string Reason;
  } cases[] = {
      {"without destination", move("primary", id, ""), kAlice, 400, "required"},
      {"empty destination", move("primary", id, "?destination="), kAlice, 400, "required"},
      {"unknown destination", move("primary", id, "?destination=nobody%40example.test"), kAlice, 404, "notFound"},
      {"destination not shared", move("primary", id, "?destination=" + FormEncode(kCarol)), kAlice, 404, "notFound"},
      {"reader on the destination", move("primary", id, "?destination=" + FormEncode(kBob)), kAlice, 403,
       "requiredAccessLevel"},
      {"reader on the source", move(kBob, bobs, "?destination=primary"), kAlice, 403, "requiredAccessLevel"},
      {"unknown event", move("primary", "nosuchevent", "?destination=" + FormEncode(team)), kAlice, 404, "notFound"},
      {"deleted event", move("primary", gone, "?destination=" + FormEncode(team)), kAlice, 404, "notFound"},
      {"unknown source", move("nobody@example.test", id, "?destination=primary"), kAlice, 404, "notFound"},
      {"focus time", move("primary", focusId, "?destination=" + FormEncode(team)), kAlice, 400,
       "eventTypeRestriction"},
      {"id taken at the destination", move("primary", "takenid01", "?destination=" + FormEncode(team)), kAlice, 409,
       "duplicate"},
  };
  // Move requests have no body, so nullptr is sent.
  for (const TCase& c : cases) {
    TCall r = Call("POST", c.Path, nullptr, c.User);
    EXPECT_EQ(r.Status, c.Status) << c.Name << ": " << r.Body.dump();
    EXPECT_EQ(r.Reason(), c.Reason) << c.Name;
  }
  // Nothing moved on a refusal.
  EXPECT_EQ(Call("GET", Events("primary") + "/" + id).Body["status"], "confirmed");
  EXPECT_EQ(Call("GET", Events("primary") + "/takenid01").Body["summary"], "taken");
  // Writer on both sides is enough: bob takes alice's event to his own calendar.
  TCall byBob = Call("POST", move(kAlice, id, "?destination=primary"), nullptr, kBob);
  ASSERT_EQ(byBob.Status, 200) << byBob.Body.dump();
  EXPECT_EQ(byBob.Body["organizer"]["email"], kBob);
}

// ---- quickAdd --------------------------------------------------------------------------------

TEST_F(CalendarEventOps, QuickAddReadsDayAndTimeInTheCalendarsZone) {
  // Parsing in Europe/Berlin needs the system zone database, so the test is skipped when it is
  // missing.
  if (!std::ifstream("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no zone database";
  std::string berlin = NewCalendar("Berlin", kAlice, "Europe/Berlin");
  // 23:30:45 UTC on the 16th is already 00:30:45 on the 17th in Berlin: "today" is the 17th there.
  const int64_t now = 1'797'463'845'000;  // 2026-12-16T23:30:45Z
  // Each case gives the text, the expected summary, and the expected start and end. Start and end
  // are a date when AllDay is set, otherwise a dateTime.
  struct TCase {
    std::string Text, Summary, Start, End;
    bool AllDay;
  } cases[] = {
      {"Lunch tomorrow 1pm", "Lunch", "2026-12-18T13:00:00+01:00", "2026-12-18T14:00:00+01:00", false},
      {"Call today 3pm", "Call", "2026-12-17T15:00:00+01:00", "2026-12-17T16:00:00+01:00", false},
      {"Review 2026-12-20 15:30", "Review", "2026-12-20T15:30:00+01:00", "2026-12-20T16:30:00+01:00", false},
      {"Party Dec 20 3pm", "Party", "2026-12-20T15:00:00+01:00", "2026-12-20T16:00:00+01:00", false},
      {"Dentist at 10:30am", "Dentist", "2026-12-17T10:30:00+01:00", "2026-12-17T11:30:00+01:00", false},
      {"Standup 9 am tomorrow", "Standup", "2026-12-18T09:00:00+01:00", "2026-12-18T10:00:00+01:00", false},
      {"Meet at noon on 20 December", "Meet", "2026-12-20T12:00:00+01:00", "2026-12-20T13:00:00+01:00", false},
      {"Late snack 12am tomorrow", "Late snack", "2026-12-18T00:00:00+01:00", "2026-12-18T01:00:00+01:00", false},
      {"Picnic May 3 2027 9am", "Picnic", "2027-05-03T09:00:00+02:00", "2027-05-03T10:00:00+02:00", false},
      {"tomorrow 8pm", "", "2026-12-18T20:00:00+01:00", "2026-12-18T21:00:00+01:00", false},
      {"Holiday Dec 24", "Holiday", "2026-12-24", "2026-12-25", true},
      {"Trip on Jan 5th", "Trip", "2027-01-05", "2027-01-06", true},  // past this year: next year's
      {"Exam Dec 16", "Exam", "2027-12-16", "2027-12-17", true},      // yesterday in Berlin
      {"Buy 10 apples", "Buy 10 apples", "2026-12-17T00:30:00+01:00", "2026-12-17T01:30:00+01:00", false},
      {"Report due Feb 30", "Report due Feb 30", "2026-12-17T00:30:00+01:00", "2026-12-17T01:30:00+01:00", false},
      {"Game 25:00 at home", "Game 25:00 at home", "2026-12-17T00:30:00+01:00", "2026-12-17T01:30:00+01:00",
       false},
  };
  // The clock is set again for every case, so every text is read from the same instant.
  for (const TCase& c : cases) {
    NowMs = now;
    // sendUpdates=none is a valid value; an unknown one is refused in QuickAddRefusalsAndSync.
    TCall r = Call("POST", Events(berlin) + "/quickAdd?text=" + FormEncode(c.Text) + "&sendUpdates=none");
    ASSERT_EQ(r.Status, 200) << c.Text << ": " << r.Body.dump();
    EXPECT_EQ(r.Body.value("summary", std::string()), c.Summary) << c.Text;
    // All-day results keep start and end in the date member; timed ones use dateTime.
    const char* member = c.AllDay ? "date" : "dateTime";
    EXPECT_EQ(r.Body["start"].value(member, std::string()), c.Start) << c.Text << ": " << r.Body.dump();
    EXPECT_EQ(r.Body["end"].value(member, std::string()), c.End) << c.Text;
    // The organizer of a quickAdd event is the calendar it was added to.
    EXPECT_EQ(r.Body["organizer"]["email"], berlin) << c.Text;
    // The event is stored as answered.
    EXPECT_EQ(Call("GET", Events(berlin) + "/" + r.Body["id"].get<std::string>()).Body, r.Body) << c.Text;
  }
}

// Checks a successful quickAdd together with sync, then the refused requests.
TEST_F(CalendarEventOps, QuickAddRefusalsAndSync) {
  std::string token = SyncToken("primary");
  TCall made = Call("POST", Events("primary") + "/quickAdd?text=" + FormEncode("Coffee today 4pm"));
  ASSERT_EQ(made.Status, 200) << made.Body.dump();
  EXPECT_EQ(made.Body["summary"], "Coffee");
  // The primary calendar is in UTC, so 4pm becomes 16:00Z on the day of the fixture's clock.
  EXPECT_EQ(made.Body["start"]["dateTime"], "2026-05-17T16:00:00Z");  // the fixture's clock, in UTC
  // The new event reaches the sync round as one confirmed item.
  EXPECT_EQ(Changes("primary", token), (std::map<std::string, std::string>{{made.Body["id"], "confirmed"}}));

  // Bob's calendar must exist before alice can be given the reader role on it.
  Store.EnsureUser(kBob);
  Grant(kBob, kBob, kAlice, "reader");
  struct TCase {
    const char* Name;
    std::string Path;
    int Status;
    std::string Reason;
  } cases[] = {
      {"without text", Events("primary") + "/quickAdd", 400, "required"},
      {"empty text", Events("primary") + "/quickAdd?text=", 400, "required"},
      {"reader only", Events(kBob) + "/quickAdd?text=x", 403, "requiredAccessLevel"},
      {"unknown calendar", Events("nobody@example.test") + "/quickAdd?text=x", 404, "notFound"},
      {"unknown sendUpdates", Events("primary") + "/quickAdd?text=x&sendUpdates=some", 400, "invalid"},
  };
  // The refused requests are sent as alice, with no body.
  for (const TCase& c : cases) {
    TCall r = Call("POST", c.Path);
    EXPECT_EQ(r.Status, c.Status) << c.Name << ": " << r.Body.dump();
    EXPECT_EQ(r.Reason(), c.Reason) << c.Name;
  }
  // Only the Coffee event was stored, and nothing was added to bob's calendar.
  EXPECT_EQ(Store.EventCount(kAlice), 1u);
  EXPECT_EQ(Store.EventCount(kBob), 0u);
}

}  // namespace
