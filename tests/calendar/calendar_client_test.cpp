// The collections client against the sandbox's Calendar API, signed in as a service account acting for the
// sandbox's user: loads over several pages, the keyed lists' duplicate rules, sync tokens, error replies and
// the create, update and delete calls, whose results are read back from the sandbox.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "duxHTTP_Google_Calendar_Client.h"
#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_Seed.h"
#include "duxSandbox_Server.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kUser = TduxSandboxCalendarAuth::kSandboxUserEmail;

class Client : public TduxHTTPGoogleCloud_Calendar_Client {
public:
  using TduxHTTPGoogleCloud_Calendar_Client::CheckErrorReply;

  // Called with each request's URL just before it is sent (on whichever thread sends it).
  std::function<void(const std::string& aURL)> BeforeRequest;

protected:
  std::string DoHTTPRequest(const std::string& aMethod, const std::string& aURL, const std::string& aBody) override {
    if (BeforeRequest) BeforeRequest(aURL);
    return TduxHTTPGoogleCloud_Calendar_Client::DoHTTPRequest(aMethod, aURL, aBody);
  }
};

// What OnError saw.
struct SeenErrors {
  std::vector<std::pair<int, std::string>> Errors;
  void Attach(Client& aClient) {
    aClient.OnError = [this](TduxComponent_Base*, const TduxGoogleCalendarError& aError) {
      Errors.emplace_back(aError.Code, aError.Description);
    };
  }
};

class CalendarClientTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    FServer = new TduxSandboxServer();
    FServer->Start();
    // A stand-in for whatever sits in front of the service (a proxy, a load balancer), answering as told.
    FServer->Router().Add("", "/faulty", [](const TduxSandboxRequest&, TduxSandboxResponse& r) {
      std::lock_guard<std::mutex> g(FFaultyLock);
      r.Status = FFaulty.Status;
      r.Body = FFaulty.Body;
      if (!FFaulty.ContentType.empty()) r.SetHeader("content-type", FFaulty.ContentType);
      r.Reset = FFaulty.Reset;
    });
    FKeyDir = fs::temp_directory_path() / ("vantrel-calclient-" + std::to_string(::getpid()));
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

  static void Configure(Client& aClient) {
    aClient.UseSandbox(FServer->BaseURL(), FServer->CAFile());
    aClient.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaJWT;
    aClient.LoadSettingsFromFile((FKeyDir / "delegated.json").string());
    aClient.GoogleCloudOptions().JWT().Subject = kUser;
  }

  void SetUp() override { Configure(FClient); }

  static TduxSandboxCalendarStore& Store() { return FServer->Calendar(); }

  // A calendar of the user with aCount generated events (the same content for the same count).
  static std::string Seeded(std::size_t aCount) { return SeedSandboxEvents(Store(), kUser, aCount); }

  // Calendars, then the events of aCalendarId.
  void LoadCalendarWithEvents(const std::string& aCalendarId) {
    ASSERT_TRUE(FClient.LoadCalendars("", "", true));
    ASSERT_NE(FClient.Calendars().GetCalendar(aCalendarId), nullptr);
    ASSERT_TRUE(FClient.LoadEvents(aCalendarId, TduxGoogleCalendarEventListOrdered::gceoNone));
  }

  TduxGoogleCalendarEventList& EventsOf(const std::string& aCalendarId) {
    return FClient.Calendars().GetCalendar(aCalendarId)->Events();
  }

  static std::vector<std::string> Ids(TduxGoogleCalendarEventList& aList) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < aList.Count(); ++i) ids.push_back(aList.GetEventItem(i)->ID());
    return ids;
  }

  static json Parse(const std::string& aText) { return json::parse(aText, nullptr, false); }

  // What the route in front of the service answers next.
  struct TFaultyReply {
    int Status = 200;
    std::string ContentType;
    std::string Body;
    bool Reset = false;  // no reply at all
  };
  static void AnswerWith(const TFaultyReply& aReply) {
    std::lock_guard<std::mutex> g(FFaultyLock);
    FFaulty = aReply;
  }
  // The client's requests go to that route from here on.
  void ThroughTheFaultyRoute() {
    FClient.GoogleCloudOptions().Endpoints().APIRoot = FServer->BaseURL() + "/faulty/calendar/v3";
  }

  static TduxSandboxServer* FServer;
  static fs::path FKeyDir;
  static std::mutex FFaultyLock;
  static TFaultyReply FFaulty;
  Client FClient;
};

TduxSandboxServer* CalendarClientTest::FServer = nullptr;
fs::path CalendarClientTest::FKeyDir;
std::mutex CalendarClientTest::FFaultyLock;
CalendarClientTest::TFaultyReply CalendarClientTest::FFaulty;

// ---- the keyed lists ----

// An item whose ID lookups are counted.
template <class TItem>
class Counting : public TItem {
public:
  Counting(const std::string& aId, int* aCalls) : FCalls(aCalls) { this->SetID(aId); }
  std::string GetID() const override {
    ++*FCalls;
    return TItem::GetID();
  }

private:
  int* FCalls;
};

// Loading N items costs about N lookups, not N * N / 2: both lists find an item of the same id without walking.
TEST(CalendarCollections, AddingDoesNotCompareWithEveryItem) {
  constexpr int kItems = 3000;
  int eventCalls = 0, calendarCalls = 0;
  TduxGoogleCalendarEventList events;
  TduxGoogleCalendarList calendars;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass replaces (events) or is refused (calendars)
    for (int i = 0; i < kItems; ++i) {
      const std::string id = "id" + std::to_string(i);
      events.AddEvent(std::make_unique<Counting<TduxGoogleCalendarEventItem>>(id, &eventCalls));
      calendars.AddCalendar(std::make_unique<Counting<TduxGoogleCalendarItem>>(id, &calendarCalls));
    }
  }
  EXPECT_EQ(events.Count(), std::size_t{kItems});
  EXPECT_EQ(calendars.Count(), std::size_t{kItems});
  EXPECT_LT(eventCalls, 10 * kItems);
  EXPECT_LT(calendarCalls, 10 * kItems);
  // Replaced events stand at the end in the order they came again; the calendars kept are the first ones.
  EXPECT_EQ(events.GetEventItem(0)->ID(), "id0");
  EXPECT_EQ(events.GetEvent("id7"), events.GetEventItem(7));
  EXPECT_EQ(calendars.GetCalendar("id7"), calendars.GetCalendarItem(7));
}

// ---- error replies ----

TEST_F(CalendarClientTest, ErrorReplies) {
  struct Case {
    const char* Reply;
    bool Passes;
    const char* Message;  // without OnError
    int Code;             // with OnError
    const char* Description;
  };
  const Case cases[] = {
      {"", true, "", 0, ""},
      {"{}", true, "", 0, ""},
      {R"({"kind":"calendar#events","items":[]})", true, "", 0, ""},
      {R"({"error":{"code":404,"message":"Not Found","errors":[{"reason":"notFound"}]}})", false,
       "Error: Not Found [404]", 404, "Not Found"},
      {R"({"error":{"message":"Caf\u00e9 ferm\u00e9"}})", false, "Error: Café fermé [0]", 0, "Café fermé"},
      {R"({"error":{"code":410}})", false, "Error:  [410]", 410, ""},
  };
  for (const Case& c : cases) {
    Client plain;
    if (c.Passes) {
      EXPECT_TRUE(plain.CheckErrorReply(c.Reply)) << c.Reply;
      continue;
    }
    try {
      plain.CheckErrorReply(c.Reply);
      ADD_FAILURE() << "no exception for " << c.Reply;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
    Client handled;
    SeenErrors seen;
    seen.Attach(handled);
    EXPECT_FALSE(handled.CheckErrorReply(c.Reply));
    ASSERT_EQ(seen.Errors.size(), 1u) << c.Reply;
    EXPECT_EQ(seen.Errors[0].first, c.Code);
    EXPECT_EQ(seen.Errors[0].second, c.Description);
  }
}

// Not Found from each kind of call: an exception without OnError, the handler and a false (empty) result with it.
TEST_F(CalendarClientTest, NotFoundWithAndWithoutOnError) {
  const std::string calendar = Seeded(3);
  ASSERT_TRUE(FClient.LoadCalendars("", "", true));
  TduxGoogleCalendarEventItem event;
  event.SetID("no-such-event");
  event.Summary = "x";
  struct Call {
    const char* Name;
    std::function<bool(Client&)> Run;  // true when the call's result is the "failed" one
  };
  const Call calls[] = {
      {"LoadEvents", [](Client& c) { return !c.LoadEvents("missing@example.test", TduxGoogleCalendarEventListOrdered::gceoNone); }},
      {"NewEvent", [&](Client& c) { return c.NewEvent("missing@example.test", event).empty(); }},
      {"UpdateEvent", [&](Client& c) { return !c.UpdateEvent(calendar, event); }},
      {"DeleteEvent", [](Client& c) { return !c.DeleteEvent("missing@example.test", "x"); }},
  };
  for (const Call& call : calls) {
    FClient.OnError = nullptr;
    try {
      call.Run(FClient);
      ADD_FAILURE() << call.Name << " did not raise";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Error: Not Found [404]") << call.Name;
    }
    SeenErrors seen;
    seen.Attach(FClient);
    EXPECT_TRUE(call.Run(FClient)) << call.Name;
    ASSERT_EQ(seen.Errors.size(), 1u) << call.Name;
    EXPECT_EQ(seen.Errors[0], std::make_pair(404, std::string("Not Found"))) << call.Name;
  }
  // The list of the calendar that was loaded is untouched by all this.
  EXPECT_NE(FClient.Calendars().GetCalendar(calendar), nullptr);
}

// A reply that is neither empty nor an error: DeleteEvent is false, DeleteCalendar raises with the reply.
TEST_F(CalendarClientTest, DeletesWithANonEmptyReply) {
  FClient.GoogleCloudOptions().Endpoints().APIRoot = FServer->BaseURL() + "/echo/calendar/v3";
  EXPECT_FALSE(FClient.DeleteEvent("primary", "e1"));
  try {
    FClient.DeleteCalendar("c1");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    const json echo = Parse(e.what());
    ASSERT_TRUE(echo.is_object()) << e.what();
    EXPECT_EQ(echo.value("method", ""), "DELETE");
  }
}

// ---- replies that are no success ----

// Each call that reads or changes something, with whether its result is the failed one.
struct TCall {
  const char* Name;
  std::function<bool(Client&)> Failed;
};

std::vector<TCall> EveryCall(const std::string& aCalendar) {
  auto event = std::make_shared<TduxGoogleCalendarEventItem>();
  event->SetID("e1");
  event->Summary = "x";
  auto calendar = std::make_shared<TduxGoogleCalendarItem>();
  calendar->SetID(aCalendar);
  calendar->SummaryOverride = "x";  // an update without a change sends nothing
  return {
      {"NewCalendar", [](Client& c) { return c.NewCalendar("x").empty(); }},
      {"UpdateCalendar", [calendar](Client& c) { return !c.UpdateCalendar(*calendar); }},
      {"DeleteCalendar", [aCalendar](Client& c) { return !c.DeleteCalendar(aCalendar); }},
      {"NewEvent", [aCalendar, event](Client& c) { return c.NewEvent(aCalendar, *event).empty(); }},
      {"UpdateEvent", [aCalendar, event](Client& c) { return !c.UpdateEvent(aCalendar, *event); }},
      {"DeleteEvent", [aCalendar](Client& c) { return !c.DeleteEvent(aCalendar, "e1"); }},
      {"LoadCalendars", [](Client& c) { return !c.LoadCalendars("", "", true); }},
      {"LoadEvents",
       [aCalendar](Client& c) { return !c.LoadEvents(aCalendar, TduxGoogleCalendarEventListOrdered::gceoNone); }},
  };
}

const char* const kProxyPage =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n"
    "<hr><center>nginx</center>\r\n<p>Request ID 4f9c2e7a1 Der Server ist vor\u00fcbergehend nicht erreichbar \u2014 "
    "bitte versuchen Sie es sp\u00e4ter erneut.</p>\r\n</body>\r\n</html>\r\n";

// An error status whatever the body: a proxy's page, nothing, plain text, another kind of error object; the
// message is the status and the start of the body (cut on a character boundary), through the exception or
// OnError as a service error goes. Nothing loaded is touched.
TEST_F(CalendarClientTest, AnErrorStatusIsAnErrorWhateverItsBody) {
  struct TCase {
    const char* Name;
    TFaultyReply Reply;
    std::string Description;  // the message is "Error: <Description> [<Status>]"
  };
  const TCase cases[] = {
      {"proxy page", {502, "text/html", kProxyPage},
       "HTTP 502: <html> <head><title>502 Bad Gateway</title></head> <body> <center><h1>502 Bad Gateway</h1>"
       "</center> <hr><center>nginx</center> <p>Request ID 4f9c2e7a1 Der Server ist vor\u00fcbergehend nicht "
       "erreichbar \u2026"},
      {"empty 503", {503, "", ""}, "HTTP 503"},
      {"empty 404", {404, "", ""}, "HTTP 404"},
      {"plain text", {500, "text/plain", "upstream connect error\n"}, "HTTP 500: upstream connect error"},
      {"OAuth error", {401, "application/json", R"({"error":"invalid_token"})"}, R"(HTTP 401: {"error":"invalid_token"})"},
      {"Google error", {404, "application/json", R"({"error":{"code":404,"message":"Not Found"}})"}, "Not Found"},
  };
  const std::string calendar = Seeded(2);
  LoadCalendarWithEvents(calendar);
  const std::size_t calendars = FClient.Calendars().Count(), events = EventsOf(calendar).Count();
  ThroughTheFaultyRoute();
  for (const TCase& c : cases) {
    AnswerWith(c.Reply);
    for (const TCall& call : EveryCall(calendar)) {
      SCOPED_TRACE(std::string(c.Name) + ", " + call.Name);
      FClient.OnError = nullptr;
      try {
        call.Failed(FClient);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error: " + c.Description + " [" + std::to_string(c.Reply.Status) + "]");
      }
      SeenErrors seen;
      seen.Attach(FClient);
      EXPECT_TRUE(call.Failed(FClient));
      ASSERT_EQ(seen.Errors.size(), 1u);
      EXPECT_EQ(seen.Errors[0], std::make_pair(c.Reply.Status, c.Description));
      ASSERT_EQ(FClient.Calendars().Count(), calendars);
      EXPECT_EQ(EventsOf(calendar).Count(), events);
    }
  }
}

// No reply at all: every call raises, with or without OnError, and nothing loaded is touched.
TEST_F(CalendarClientTest, NoReplyIsNeverASuccess) {
  const std::string calendar = Seeded(2);
  LoadCalendarWithEvents(calendar);
  const std::size_t calendars = FClient.Calendars().Count(), events = EventsOf(calendar).Count();
  ThroughTheFaultyRoute();
  AnswerWith({200, "", "", true});
  SeenErrors seen;
  for (const bool handled : {false, true}) {
    if (handled) seen.Attach(FClient);
    for (const TCall& call : EveryCall(calendar)) {
      SCOPED_TRACE(std::string(call.Name) + (handled ? " with OnError" : ""));
      try {
        call.Failed(FClient);
        ADD_FAILURE() << "no exception";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()), "") << "an exception that does not say why";
      }
      ASSERT_EQ(FClient.Calendars().Count(), calendars);
      EXPECT_EQ(EventsOf(calendar).Count(), events);
    }
  }
  EXPECT_TRUE(seen.Errors.empty());
}

// A delete is done when the service says so with an empty success; it says nothing more.
TEST_F(CalendarClientTest, AnEmptySuccessIsADoneDelete) {
  ThroughTheFaultyRoute();
  for (const int status : {204, 200}) {
    SCOPED_TRACE(status);
    AnswerWith({status, "", ""});
    EXPECT_TRUE(FClient.DeleteEvent("primary", "e1"));
    EXPECT_TRUE(FClient.DeleteCalendar("c1"));
  }
}

// ---- loading ----

TEST_F(CalendarClientTest, CalendarListOfTwoPages) {
  for (int i = 0; i < 120; ++i)
    ASSERT_TRUE(Store().CalendarInsert(kUser, {{"summary", "Page test " + std::to_string(i)}}).Ok());
  ASSERT_TRUE(FClient.LoadCalendars("", "", true));
  TduxGoogleCalendarList& calendars = FClient.Calendars();
  std::set<std::string> paged;
  for (std::size_t i = 0; i < calendars.Count(); ++i)
    if (calendars.GetCalendarItem(i)->Summary.rfind("Page test ", 0) == 0) paged.insert(calendars.GetCalendarItem(i)->ID());
  EXPECT_EQ(paged.size(), 120u);  // more than the 100 of one page
  EXPECT_EQ(calendars.GetCalendarItem(calendars.Count()), nullptr);
  const std::string token = calendars.NextSyncToken;
  EXPECT_FALSE(token.empty());

  // Nothing changed since: the incremental load empties the list and keeps the new token.
  ASSERT_TRUE(FClient.LoadCalendarsChanged(token));
  EXPECT_EQ(calendars.Count(), 0u);
  EXPECT_FALSE(calendars.NextSyncToken.empty());
}

TEST_F(CalendarClientTest, CalendarsLoadedTwiceKeepTheFirstObjects) {
  Seeded(3);
  ASSERT_TRUE(FClient.LoadCalendars("", "", true));
  TduxGoogleCalendarList& calendars = FClient.Calendars();
  std::vector<TduxGoogleCalendarItem*> first;
  for (std::size_t i = 0; i < calendars.Count(); ++i) first.push_back(calendars.GetCalendarItem(i));
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(FClient.LoadCalendars("", "", false));
  ASSERT_EQ(calendars.Count(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(calendars.GetCalendarItem(i), first[i]);
    EXPECT_EQ(calendars.GetCalendar(first[i]->ID()), first[i]);
  }
}

TEST_F(CalendarClientTest, ReloadedEventsAreNewAndMoveToTheEnd) {
  const std::string calendar = Seeded(12);
  LoadCalendarWithEvents(calendar);
  TduxGoogleCalendarEventList& events = EventsOf(calendar);
  ASSERT_EQ(events.Count(), 12u);
  const std::vector<std::string> order = Ids(events);
  std::vector<TduxGoogleCalendarEventItem*> objects;
  for (std::size_t i = 0; i < events.Count(); ++i) objects.push_back(events.GetEventItem(i));

  // The second load keeps only the first event, without clearing: it replaces the old one at the end.
  const std::string moved = order.front();
  FClient.OnGetCalendarEvent = [&](TduxComponent_Base*, TduxGoogleCalendarItem& aCalendar,
                                   TduxGoogleCalendarEventItem& aEvent, bool& Accept) {
    EXPECT_EQ(aCalendar.ID(), calendar);
    Accept = aEvent.ID() == moved;
  };
  ASSERT_TRUE(FClient.LoadEvents(calendar, 0, 0, TduxGoogleCalendarEventListOrdered::gceoNone, "", "", false));
  std::vector<std::string> expected(order.begin() + 1, order.end());
  expected.push_back(moved);
  EXPECT_EQ(Ids(events), expected);
  EXPECT_NE(events.GetEvent(moved), objects.front());
  for (std::size_t i = 1; i < objects.size(); ++i) EXPECT_EQ(events.GetEventItem(i - 1), objects[i]);
}

TEST_F(CalendarClientTest, RefusedCalendarsAreNotKept) {
  Seeded(3);
  int asked = 0;
  FClient.OnGetCalendar = [&](TduxComponent_Base* Sender, TduxGoogleCalendarItem& aCalendar, bool& Accept) {
    EXPECT_EQ(Sender, &FClient);
    EXPECT_FALSE(aCalendar.ID().empty());
    ++asked;
    Accept = false;
  };
  EXPECT_TRUE(FClient.LoadCalendars("", "", true));
  EXPECT_GT(asked, 0);
  EXPECT_EQ(FClient.Calendars().Count(), 0u);
}

TEST_F(CalendarClientTest, EventsOfACalendarNotInTheList) {
  const std::string calendar = Seeded(3);
  EXPECT_TRUE(FClient.LoadEvents(calendar, TduxGoogleCalendarEventListOrdered::gceoStartTime));
  EXPECT_EQ(FClient.Calendars().Count(), 0u);
}

TEST_F(CalendarClientTest, ExpiredSyncTokenLeavesTheListAsItWas) {
  const std::string calendar = Seeded(5);
  LoadCalendarWithEvents(calendar);
  TduxGoogleCalendarEventList& events = EventsOf(calendar);
  const std::string token = events.NextSyncToken;
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> before = Ids(events);
  TduxGoogleCalendarEventItem* first = events.GetEventItem(0);

  Store().SetSyncTokenLifetime(std::chrono::seconds(0));
  try {
    FClient.LoadEventsChanged(calendar, token);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Error: Sync token is no longer valid, a full sync is required. [410]");
  }
  SeenErrors seen;
  seen.Attach(FClient);
  EXPECT_FALSE(FClient.LoadEventsChanged(calendar, token));
  Store().SetSyncTokenLifetime(std::chrono::hours(24 * 7));
  ASSERT_EQ(seen.Errors.size(), 1u);
  EXPECT_EQ(seen.Errors[0].first, 410);
  EXPECT_EQ(Ids(events), before);
  EXPECT_EQ(events.GetEventItem(0), first);
  EXPECT_EQ(events.NextSyncToken, token);
}

// Insert, change and delete on the sandbox; the changes since the token are exactly those three.
TEST_F(CalendarClientTest, SyncRound) {
  const std::string calendar = Seeded(6);
  LoadCalendarWithEvents(calendar);
  TduxGoogleCalendarEventList& events = EventsOf(calendar);
  const std::string token = events.NextSyncToken;
  const std::string changedId = events.GetEventItem(1)->ID();
  const std::string deletedId = events.GetEventItem(2)->ID();

  TduxGoogleCalendarEventItem fresh;
  fresh.Summary = "Neu: Übergabe";
  fresh.GetStart().DateTime = EncodeDateTime(2026, 7, 1, 9, 0, 0, 0);
  fresh.Get_End().DateTime = EncodeDateTime(2026, 7, 1, 10, 0, 0, 0);
  const std::string insertedId = FClient.NewEvent(calendar, fresh);
  ASSERT_FALSE(insertedId.empty());
  TduxGoogleCalendarEventItem& changed = *events.GetEvent(changedId);
  changed.Summary = "Geändert";
  ASSERT_TRUE(FClient.UpdateEvent(calendar, changed));
  ASSERT_TRUE(FClient.DeleteEvent(calendar, deletedId));

  ASSERT_TRUE(FClient.LoadEventsChanged(calendar, token));
  std::map<std::string, TduxGoogleCalendarEventItem*> byId;
  for (std::size_t i = 0; i < events.Count(); ++i) byId[events.GetEventItem(i)->ID()] = events.GetEventItem(i);
  ASSERT_EQ(byId.size(), 3u);
  ASSERT_EQ(events.Count(), 3u);
  ASSERT_TRUE(byId.count(insertedId) && byId.count(changedId) && byId.count(deletedId));
  EXPECT_EQ(byId[insertedId]->Summary, "Neu: Übergabe");
  EXPECT_EQ(byId[changedId]->Summary, "Geändert");
  EXPECT_EQ(byId[deletedId]->Status, TduxGoogleCalendarEventStatus::gcesCancelled);
  EXPECT_NE(byId[insertedId]->Status, TduxGoogleCalendarEventStatus::gcesCancelled);
  EXPECT_FALSE(events.NextSyncToken.empty());
  EXPECT_NE(events.NextSyncToken, token);
}

// An item read from the page's parsed document holds what reading its element's text gives, and is not tied
// to the page.
TEST_F(CalendarClientTest, ItemsReadFromThePageEqualItemsReadFromText) {
  const std::string calendar = Seeded(120);
  TduxGoogleCalendarEventItem rich;
  rich.Summary = "[Team] \"Rückblick\" 振り返り \\ /";
  rich.Description = std::string(300, 'x') + " — ünïcödé";
  rich.GetStart().DateTime = EncodeDateTime(2026, 3, 2, 8, 30, 0, 0);
  rich.Get_End().DateTime = EncodeDateTime(2026, 3, 2, 9, 0, 0, 0);
  // The service refuses a series whose times name no zone.
  rich.GetStart().TimeZone = "UTC";
  rich.Get_End().TimeZone = "UTC";
  rich.GetRecurrence().push_back("RRULE:FREQ=DAILY;COUNT=3");
  rich.GetExtendedProperties().Get_Private().push_back("k=v");
  ASSERT_FALSE(FClient.NewEvent(calendar, rich).empty());

  struct Page {
    const char* Name;
    std::string Reply;
    bool Events;
  };
  const Page pages[] = {
      {"events", FClient.Event_List(calendar, "", 0, 2500, "", "", "", "", "", false, false, false, "", 0, 0, "", 0),
       true},
      {"calendar list", FClient.CalendarList_List(250, "", "", false, false, ""), false},
  };
  for (const Page& page : pages) {
    IduxJSON doc = TduxJSON::Create();
    doc->Read(page.Reply);
    const IduxObjectJSON items = doc->GetNode("items");
    ASSERT_TRUE(items) << page.Name;
    ASSERT_GT(items->Count(), 1) << page.Name;
    const std::string pageText = doc->Text();
    for (const IduxObjectJSON& element : items->ChildDocument()->Nodes()) {
      std::unique_ptr<TduxGoogleCalendarResource> fromText, fromPage;
      if (page.Events) {
        fromText = std::make_unique<TduxGoogleCalendarEventItem>();
        fromPage = std::make_unique<TduxGoogleCalendarEventItem>();
      } else {
        fromText = std::make_unique<TduxGoogleCalendarItem>();
        fromPage = std::make_unique<TduxGoogleCalendarItem>();
      }
      fromText->ReadJSON(std::string_view(element->AsText()));
      fromPage->ReadJSON(*element->ChildDocument());
      EXPECT_EQ(fromPage->ID(), fromText->ID());
      EXPECT_EQ(fromPage->GetJSONDocument()->Text(), fromText->GetJSONDocument()->Text()) << page.Name;
      EXPECT_EQ(fromPage->GetJSONDocument()->EscapeStrings(), fromText->GetJSONDocument()->EscapeStrings());
      // Writing rebuilds the item's own document from its fields.
      EXPECT_EQ(fromPage->WriteJSON(), fromText->WriteJSON()) << page.Name << " " << fromText->ID();
    }
    EXPECT_EQ(doc->Text(), pageText) << page.Name;
  }
}

// Ten full pages. The events are small ones, so that the sandbox's own work stays small under the sanitizers;
// realistic content is read in ItemsReadFromThePageEqualItemsReadFromText.
TEST_F(CalendarClientTest, TwentyFiveThousandEventsInTenPages) {
  constexpr int kEvents = 25000;
  const TduxSandboxCalendarResult created = Store().CalendarInsert(kUser, {{"summary", "Ten pages"}});
  ASSERT_TRUE(created.Ok());
  const std::string calendar = Parse(created.Body).value("id", "");
  std::vector<json> bodies;
  bodies.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    char summary[16], start[32], end[32];
    std::snprintf(summary, sizeof summary, "E%05d", i);
    std::snprintf(start, sizeof start, "2026-%02d-%02dT%02d:00:00Z", 1 + i % 12, 1 + i % 28, i % 23);
    std::snprintf(end, sizeof end, "2026-%02d-%02dT%02d:30:00Z", 1 + i % 12, 1 + i % 28, i % 23);
    bodies.push_back({{"summary", summary}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}});
  }
  ASSERT_TRUE(Store().EventInsertBatch(kUser, calendar, bodies).Ok());
  bodies.clear();

  ASSERT_TRUE(FClient.LoadCalendars("", "", true));
  const uint64_t before = FServer->RequestsHandled();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(FClient.LoadEvents(calendar, TduxGoogleCalendarEventListOrdered::gceoNone));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2));  // no hang
  EXPECT_EQ(FServer->RequestsHandled() - before, 10u);

  TduxGoogleCalendarEventList& events = EventsOf(calendar);
  ASSERT_EQ(events.Count(), std::size_t{kEvents});
  std::set<std::string> summaries;
  for (std::size_t i = 0; i < events.Count(); ++i) {
    EXPECT_EQ(events.GetEvent(events.GetEventItem(i)->ID()), events.GetEventItem(i));
    summaries.insert(events.GetEventItem(i)->Summary);
  }
  EXPECT_EQ(summaries.size(), std::size_t{kEvents});
  EXPECT_TRUE(summaries.count("E00000") && summaries.count("E24999"));
  EXPECT_FALSE(events.NextSyncToken.empty());
}

// The second page fails: the first stays applied, and the result is the first page's. The second page is on
// its way while the first is read, so its failure is planned as its request goes out.
TEST_F(CalendarClientTest, ErrorOnALaterPageKeepsTheEarlierPages) {
  constexpr int kEvents = 2600;  // two pages
  const TduxSandboxCalendarResult created = Store().CalendarInsert(kUser, {{"summary", "Two pages"}});
  ASSERT_TRUE(created.Ok());
  const std::string calendar = Parse(created.Body).value("id", "");
  std::vector<json> bodies;
  for (int i = 0; i < kEvents; ++i)
    bodies.push_back({{"summary", "P" + std::to_string(i)},
                      {"start", {{"date", "2026-02-0" + std::to_string(1 + i % 5)}}},
                      {"end", {{"date", "2026-02-0" + std::to_string(2 + i % 5)}}}});
  ASSERT_TRUE(Store().EventInsertBatch(kUser, calendar, bodies).Ok());
  LoadCalendarWithEvents(calendar);
  ASSERT_EQ(EventsOf(calendar).Count(), std::size_t{kEvents});
  std::vector<std::string> firstPage = Ids(EventsOf(calendar));
  firstPage.resize(2500);

  // The request for the second page is refused (a status the client does not repeat). Read on the test's
  // thread only after the load, which waits for every request it sent.
  std::atomic<int> pages{0};
  FClient.BeforeRequest = [&](const std::string& aURL) {
    if (aURL.find("/events") != std::string::npos && ++pages == 2) FServer->Faults().FailNext(1, 400, -1);
  };
  SeenErrors seen;
  seen.Attach(FClient);
  EXPECT_TRUE(FClient.LoadEvents(calendar, TduxGoogleCalendarEventListOrdered::gceoNone));
  ASSERT_EQ(seen.Errors.size(), 1u);
  EXPECT_EQ(seen.Errors[0].first, 400);
  EXPECT_EQ(Ids(EventsOf(calendar)), firstPage);

  // Without OnError the same ends in the exception, again after the first page was kept.
  FClient.OnError = nullptr;
  pages = 0;
  EXPECT_THROW(FClient.LoadEvents(calendar, TduxGoogleCalendarEventListOrdered::gceoNone), std::runtime_error);
  EXPECT_EQ(Ids(EventsOf(calendar)), firstPage);
  EXPECT_EQ(pages.load(), 2);
}

// A handler that raises ends the load where it raised, also while the next page is on its way; the client
// then loads as before.
TEST_F(CalendarClientTest, HandlerErrorEndsTheLoadWhileTheNextPageIsOnItsWay) {
  const std::string calendar = Seeded(5100);  // three pages
  ASSERT_TRUE(FClient.LoadCalendars("", "", true));
  std::atomic<int> pages{0};
  FClient.BeforeRequest = [&](const std::string& aURL) {
    if (aURL.find("/events") != std::string::npos) ++pages;
  };
  int seen = 0;
  FClient.OnGetCalendarEvent = [&](TduxComponent_Base*, TduxGoogleCalendarItem&, TduxGoogleCalendarEventItem&,
                                   bool&) {
    if (++seen == 10) throw std::runtime_error("stop here");
  };
  EXPECT_THROW(FClient.LoadEvents(calendar, TduxGoogleCalendarEventListOrdered::gceoNone), std::runtime_error);
  EXPECT_EQ(EventsOf(calendar).Count(), 9u);
  EXPECT_LE(pages.load(), 2);  // the first page, and at most the next one asked for meanwhile

  FClient.OnGetCalendarEvent = nullptr;
  pages = 0;
  ASSERT_TRUE(FClient.LoadEvents(calendar, TduxGoogleCalendarEventListOrdered::gceoNone));
  EXPECT_EQ(EventsOf(calendar).Count(), 5100u);
  EXPECT_EQ(pages.load(), 3);
}

// ---- create, update, delete ----

TEST_F(CalendarClientTest, CalendarRoundTrip) {
  const std::string id = FClient.NewCalendar("Rundreise — 旅行");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Parse(Store().CalendarGet(kUser, id, {}).Body).value("summary", ""), "Rundreise — 旅行");
  EXPECT_EQ(FClient.Calendars().Count(), 0u);  // callers reload

  ASSERT_TRUE(FClient.LoadCalendars("", "", true));
  TduxGoogleCalendarItem* item = FClient.Calendars().GetCalendar(id);
  ASSERT_NE(item, nullptr);
  item->SummaryOverride = "Überblick";
  item->BackgroundColor = "#123456";
  ASSERT_TRUE(FClient.UpdateCalendar(*item));  // sent with colorRgbFormat, so the colour is taken as it is
  const json entry = Parse(Store().CalendarListGet(kUser, id, {}).Body);
  EXPECT_EQ(entry.value("summaryOverride", ""), "Überblick");
  EXPECT_EQ(entry.value("backgroundColor", ""), "#123456");

  EXPECT_TRUE(FClient.DeleteCalendar(id));
  EXPECT_EQ(Store().CalendarGet(kUser, id, {}).Status, 404);
  // The service's refusal is reported as every other error reply is.
  try {
    FClient.DeleteCalendar(id);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Error: ", 0), 0u) << message;
    EXPECT_EQ(message.substr(message.size() - 6), " [404]") << message;
  }
  SeenErrors seen;
  seen.Attach(FClient);
  EXPECT_FALSE(FClient.DeleteCalendar(id));
  ASSERT_EQ(seen.Errors.size(), 1u);
  EXPECT_EQ(seen.Errors[0].first, 404);
}

TEST_F(CalendarClientTest, EventRoundTrip) {
  const std::string calendar = Seeded(4);
  TduxGoogleCalendarEventItem event;
  event.Summary = "Planung ✓";
  event.Description = "Mit Ärger über Öl — 油";
  event.Location = "Café Süßholz";
  event.GetStart().DateTime = EncodeDateTime(2026, 5, 4, 14, 0, 0, 0);
  event.Get_End().DateTime = EncodeDateTime(2026, 5, 4, 15, 0, 0, 0);
  const std::string id = FClient.NewEvent(calendar, event);
  ASSERT_FALSE(id.empty());
  json stored = Parse(Store().EventGet(kUser, calendar, id, {}).Body);
  EXPECT_EQ(stored.value("summary", ""), "Planung ✓");
  EXPECT_EQ(stored.value("description", ""), "Mit Ärger über Öl — 油");
  EXPECT_EQ(stored.value("location", ""), "Café Süßholz");

  event.SetID(id);
  event.Summary = "Planung (verschoben)";
  ASSERT_TRUE(FClient.UpdateEvent(calendar, event));
  stored = Parse(Store().EventGet(kUser, calendar, id, {}).Body);
  EXPECT_EQ(stored.value("summary", ""), "Planung (verschoben)");

  ASSERT_TRUE(FClient.DeleteEvent(calendar, id));
  const TduxSandboxCalendarResult gone = Store().EventGet(kUser, calendar, id, {});
  EXPECT_TRUE(gone.Status == 404 || gone.Status == 410 || Parse(gone.Body).value("status", "") == "cancelled")
      << gone.Status << " " << gone.Body;
}

}  // namespace
