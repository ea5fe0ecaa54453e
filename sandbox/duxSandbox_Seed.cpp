/*
 * Fills a user's calendar store with sample data for tests. SeedSandboxCalendars places a fixed
 * set of events in the week of the current time, on the primary calendar and one shared calendar.
 * SeedSandboxEvents generates a chosen number of events into a calendar of their own and reuses
 * that calendar when one with the same summary already exists. Every store call goes through
 * Checked, which turns a failed result into an exception and returns the parsed body. At, OnDay
 * and ICal render instants as timed, all-day and recurrence-line values from FormatTime's text.
 */
#include "duxSandbox_Seed.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

using json = nlohmann::json;

namespace {

constexpr int64_t kDayMs = 86400000;
constexpr int64_t kHourMs = 3600000;

// An empty body becomes a null value; a non-empty one must be valid JSON or parse throws.
json Checked(TduxSandboxCalendarResult aResult, const char* aWhat) {
  if (!aResult.Ok())
    throw std::runtime_error(std::string("Cannot seed ") + aWhat + ": " + aResult.Message + " (" + aResult.Reason + ")");
  return aResult.Body.empty() ? json() : json::parse(aResult.Body);
}

json At(int64_t aMs) { return {{"dateTime", TduxSandboxCalendarStore::FormatTime(aMs)}, {"timeZone", "UTC"}}; }
// The first ten characters of FormatTime's text are the date.
json OnDay(int64_t aMs) { return {{"date", TduxSandboxCalendarStore::FormatTime(aMs).substr(0, 10)}}; }
// "20260105T090000Z" of an instant, as recurrence lines write it.
std::string ICal(int64_t aMs) {
  std::string t = TduxSandboxCalendarStore::FormatTime(aMs);  // 2026-01-05T09:00:00.000Z
  // Picks year, month, day, hour, minute and second by fixed position, dropping separators and
  // milliseconds.
  return t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "T" + t.substr(11, 2) + t.substr(14, 2) +
         t.substr(17, 2) + "Z";
}

std::string NewCalendar(TduxSandboxCalendarStore& aStore, const std::string& aUser, const json& aBody) {
  return Checked(aStore.CalendarInsert(aUser, aBody), "a calendar")["id"].get<std::string>();
}

}  // namespace

void SeedSandboxCalendars(TduxSandboxCalendarStore& aStore, const std::string& aUser) {
  aStore.EnsureUser(aUser);
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Monday of the current week, midnight UTC (1 January 1970 was a Thursday).
  int64_t day = now / kDayMs;
  // Counted in days: day 0 was a Thursday, so (0 + 3) % 7 = 3 steps back to the Monday before,
  // while a Monday such as day 4 gives 0 and stays.
  int64_t monday = (day - (day + 3) % 7) * kDayMs;
  // The events cover weekly recurrence with one week skipped through EXDATE, non-ASCII text,
  // custom reminders, a recurrence limited by COUNT, an every-other-week recurrence, all-day days,
  // and a transparent and a tentative event.
  std::vector<json> primary = {
      {{"summary", "Weekly team meeting"},
       {"description", "Status, blockers and the plan for the week."},
       {"location", "Room 4.12"},
       {"start", At(monday + 9 * kHourMs)},
       {"end", At(monday + 10 * kHourMs)},
       {"recurrence", {"RRULE:FREQ=WEEKLY;BYDAY=MO", "EXDATE:" + ICal(monday + 7 * kDayMs + 9 * kHourMs)}},
       {"attendees", {{{"email", aUser}, {"responseStatus", "accepted"}}, {{"email", "zoe@example.test"}, {"displayName", "Zoë Müller"}}}}},
      {{"summary", "Café with Zoë ☕"},
       {"description", "Über die Pläne für 2027 sprechen — und Kuchen."},
       {"location", "Café Süßholz, Straße 5, München"},
       {"start", At(monday + 2 * kDayMs + 15 * kHourMs)},
       {"end", At(monday + 2 * kDayMs + 16 * kHourMs)},
       {"reminders", {{"useDefault", false}, {"overrides", {{{"method", "popup"}, {"minutes", 15}}}}}}},
      {{"summary", "Gym"},
       {"start", At(monday + kDayMs + 18 * kHourMs)},
       {"end", At(monday + kDayMs + 19 * kHourMs)},
       {"recurrence", {"RRULE:FREQ=WEEKLY;BYDAY=TU,TH;COUNT=8"}},
       {"transparency", "transparent"}},
      {{"summary", "Sprint review"},
       {"start", OnDay(monday + 4 * kDayMs)},
       {"end", OnDay(monday + 5 * kDayMs)},
       {"recurrence", {"RRULE:FREQ=WEEKLY;INTERVAL=2"}}},
      {{"summary", "Company holiday 🎉"},
       {"start", OnDay(monday + 11 * kDayMs)},
       {"end", OnDay(monday + 12 * kDayMs)}},
      {{"summary", "Dentist"},
       {"start", At(monday + 3 * kDayMs + 8 * kHourMs + 30 * 60000)},
       {"end", At(monday + 3 * kDayMs + 9 * kHourMs)},
       {"status", "tentative"}}};
  // Calendar id and user are the same string here, unlike the team calendar below.
  for (const json& body : primary) Checked(aStore.EventInsert(aUser, aUser, body), "an event");

  std::string team = NewCalendar(aStore, aUser,
                                 {{"summary", "Équipe Vantrel"},
                                  {"description", "Shared plans of the team — チームの予定"},
                                  {"timeZone", "UTC"}});
  std::vector<json> shared = {
      {{"summary", "Release planning 📅"},
       {"description", "Scope and dates of the next release."},
       {"start", At(monday + 3 * kDayMs + 13 * kHourMs)},
       {"end", At(monday + 3 * kDayMs + 14 * kHourMs + 30 * 60000)},
       {"attendees",
        {{{"email", aUser}}, {{"email", "jurgen@example.test"}, {"displayName", "Jürgen Ñúñez"}}, {{"email", "akiko@example.test"}, {"displayName", "山田 明子"}}}}},
      {{"summary", "Team offsite"},
       {"location", "Sils-Maria, Graubünden"},
       {"start", OnDay(monday + 15 * kDayMs)},
       {"end", OnDay(monday + 17 * kDayMs)}}};
  for (const json& body : shared) Checked(aStore.EventInsert(aUser, team, body), "an event");
}

std::string SeedSandboxEvents(TduxSandboxCalendarStore& aStore, const std::string& aUser, std::size_t aCount) {
  // Zero, or more than kSandboxMaxSeedEvents, is refused before anything is written.
  if (aCount == 0 || aCount > kSandboxMaxSeedEvents) throw std::runtime_error("Cannot seed that many events.");
  // The count in the summary makes the calendar findable again, so a second call with the same
  // count returns the existing calendar instead of adding the events twice.
  const std::string summary = "Seed events " + std::to_string(aCount);
  aStore.EnsureUser(aUser);
  std::string pageToken;
  do {
    // Pages through the whole calendar list, hidden entries included, so an existing seed calendar
    // is found even when it is hidden.
    TduxSandboxCalendarParams params = {{"maxResults", "250"}, {"showHidden", "true"}};
    if (!pageToken.empty()) params.emplace_back("pageToken", pageToken);
    json page = Checked(aStore.CalendarListList(aUser, params), "the calendar list");
    for (const json& item : page.value("items", json::array()))
      if (item.value("summary", std::string()) == summary) return item["id"].get<std::string>();
    pageToken = page.value("nextPageToken", std::string());
  } while (!pageToken.empty());

  std::string id = NewCalendar(aStore, aUser,
                               {{"summary", summary},
                                {"description", "Generated events for large tests."},
                                {"timeZone", "UTC"}});
  static const char* const kNames[] = {"Zoë Müller", "Jürgen Ñúñez", "山田 明子", "Ana Lima", "Søren Ødegård",
                                       "Chloé Dubois", "Ivan Petrov", "Oğuz Yılmaz"};
  static const char* const kPlaces[] = {"Room 4.12", "Café Süßholz, München", "会議室 3", "Online", ""};
  static const char* const kTopics[] = {"planning", "review", "design", "retrospective", "1:1", "training"};
  const std::string filler =
      " The agenda covers the open points from the last meeting, the state of the current work and what "
      "comes next. Please read the notes beforehand and bring your questions — Fragen, questions, 質問. "
      "Decisions are written down in the shared folder afterwards so that those who could not come can "
      "catch up.";
  const int64_t base = 1767225600000;  // 2026-01-01T00:00:00Z
  std::vector<json> bodies;
  bodies.reserve(aCount);
  // Event i falls on day i mod 730 after base, at hour 8 plus (i / 730) mod 10 and minute 15 times
  // (i mod 4), lasting 30, 60 or 90 minutes. For i = 731 that gives day 1, 09:45, for 90 minutes.
  for (std::size_t i = 0; i < aCount; ++i) {
    char number[24];
    // i + 1 padded to five digits, so the first summary ends in 00001.
    std::snprintf(number, sizeof number, "%05zu", i + 1);
    int64_t day = static_cast<int64_t>(i % 730);
    int64_t startMs = base + day * kDayMs + static_cast<int64_t>(8 + (i / 730) % 10) * kHourMs +
                      static_cast<int64_t>(i % 4) * 15 * 60000;
    std::string topic = kTopics[i % 6];
    json ev = {{"summary", std::string("Seed event ") + number},
               {"description", "Seed event " + std::string(number) + " about " + topic + "." + filler}};
    // Every fifth event uses the empty place and gets no location.
    if (const char* place = kPlaces[i % 5]; *place) ev["location"] = place;
    // Every twentieth event is all-day, running from its day to the next.
    if (i % 20 == 19) {
      ev["start"] = OnDay(base + day * kDayMs);
      ev["end"] = OnDay(base + (day + 1) * kDayMs);
    } else {
      ev["start"] = At(startMs);
      ev["end"] = At(startMs + static_cast<int64_t>(1 + i % 3) * 30 * 60000);
    }
    // Every fiftieth event also recurs weekly, ten times.
    if (i % 50 == 49) ev["recurrence"] = {"RRULE:FREQ=WEEKLY;COUNT=10"};
    json attendees = json::array({{{"email", aUser}, {"responseStatus", "accepted"}}});
    // Zero to three guests besides the user, picked from the eight names by (i + 3k) mod 8.
    for (std::size_t k = 0; k < i % 4; ++k) {
      std::size_t who = (i + k * 3) % 8;
      attendees.push_back({{"email", "person" + std::to_string(who) + "@example.test"}, {"displayName", kNames[who]}});
    }
    ev["attendees"] = std::move(attendees);
    // Every third event overrides its reminders; the rest use the defaults.
    if (i % 3 == 0)
      ev["reminders"] = {{"useDefault", false},
                         {"overrides", {{{"method", "popup"}, {"minutes", 10}}, {{"method", "email"}, {"minutes", 60}}}}};
    else
      ev["reminders"] = {{"useDefault", true}};
    bodies.push_back(std::move(ev));
  }
  // All events go in one batch call after being built in memory.
  Checked(aStore.EventInsertBatch(aUser, id, bodies), "the events");
  return id;
}
