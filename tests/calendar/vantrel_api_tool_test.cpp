// vantrel-api run as a child against the sandbox: its exit statuses, the raw reply on standard output, a
// body from standard input, and the browser sign-in whose refresh token is kept sealed for the next run.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../oauth2/oauth2_test_support.h"
#include "duxHTTP_Google_Calendar_Store.h"
#include "duxSandbox_Server.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class ApiTool : public ::testing::Test {
protected:
  void SetUp() override {
    TduxSandboxServerOptions options;
    options.OAuth2Options.AutoApprove = true;
    FServer = std::make_unique<TduxSandboxServer>(options);
    FServer->Start();
    FDir = fs::temp_directory_path() / ("vantrel-api-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(FDir / "bin");
    FKeyFile = (FDir / "key.json").string();
    std::ofstream(FKeyFile) << FServer->OAuth2().ServiceAccounts().CreateServiceAccount(FServer->BaseURL());
  }
  void TearDown() override {
    FServer.reset();
    std::error_code ec;
    fs::remove_all(FDir, ec);
  }

  struct TRun {
    int Status;
    std::string Out, Err;
  };

  TRun Run(std::vector<std::string> aArgs, const std::string& aInput = {},
           std::map<std::string, std::string> aEnvironment = {}) {
    // The sealed tokens and their key stay inside the test's folder, and no keyring is asked.
    aEnvironment.emplace("XDG_CONFIG_HOME", (FDir / "config").string());
    aEnvironment.emplace("XDG_DATA_HOME", (FDir / "data").string());
    aEnvironment.emplace("DBUS_SESSION_BUS_ADDRESS", "");
    TChild child(VANTREL_API_TOOL, aArgs, aEnvironment, aInput);
    int status = child.Finish(TChild::Clock::now() + std::chrono::seconds(60));
    return {status, child.Out, child.Err};
  }

  std::vector<std::string> Sandbox(std::vector<std::string> aArgs) {
    aArgs.insert(aArgs.end(), {"--sandbox", FServer->BaseURL(), "--cacert", FServer->CAFile()});
    return aArgs;
  }
  std::vector<std::string> AsServiceAccount(std::vector<std::string> aArgs) {
    aArgs.insert(aArgs.end(), {"--service-account", FKeyFile});
    return Sandbox(aArgs);
  }

  // An xdg-open on PATH that plays the browser: it follows the consent page (approved at once) back to the
  // listener, or refuses to open anything.
  std::map<std::string, std::string> Browser(bool aWorks) {
    fs::path script = FDir / "bin" / "xdg-open";
    std::ofstream(script) << (aWorks ? "#!/bin/sh\ncurl -s -o /dev/null --cacert \"$VANTREL_TEST_CA\" -L \"$1\" &\n"
                                     : "#!/bin/sh\necho opened >> \"$VANTREL_TEST_OPENED\"\nexit 1\n");
    fs::permissions(script, fs::perms::owner_all);
    return {{"PATH", (FDir / "bin").string() + ":" + std::getenv("PATH")},
            {"VANTREL_TEST_CA", FServer->CAFile()},
            {"VANTREL_TEST_OPENED", (FDir / "opened").string()}};
  }

  std::unique_ptr<TduxSandboxServer> FServer;
  fs::path FDir;
  std::string FKeyFile;
};

TEST_F(ApiTool, HelpListsEveryMethodWithItsParameters) {
  TRun run = Run({"--help"});
  EXPECT_EQ(run.Status, 0);
  for (const char* m : {"acl.watch", "calendarList.list", "calendars.clear", "channels.stop", "colors.get",
                        "events.quickAdd", "events.instances", "freebusy.query", "settings.watch"})
    EXPECT_TRUE(run.Out.find(std::string("\n  ") + m + " ") != std::string::npos ||
                run.Out.find(std::string("\n  ") + m + "\n") != std::string::npos)
        << m;
  // Required parameters carry the legend's mark, the others are bracketed.
  for (const char* line : {"\n  events.list --calendarId* TEXT [--iCalUID TEXT] ",
                           "\n  events.move --calendarId* TEXT --eventId* TEXT --destination* TEXT "
                           "[--sendUpdates TEXT]\n",
                           "\n  freebusy.query [--items ID,ID,...] --timeMin* DATE-TIME --timeMax* DATE-TIME ",
                           "\n  colors.get\n", "Methods (* required):\n"})
    EXPECT_NE(run.Out.find(line), std::string::npos) << line;
}

TEST_F(ApiTool, UsageErrorsEndWithStatusOneAndAMessage) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {{"events.frobnicate"}, "unknown method events.frobnicate"},
      {AsServiceAccount({"events.get", "--calendarId", "primary"}), "missing --eventId"},
      {AsServiceAccount({"events.list", "--calendarId", "primary", "--colour", "red"}),
       "events.list has no parameter --colour"},
      {AsServiceAccount({"events.list", "--calendarId", "primary", "--maxResults", "ten"}),
       "--maxResults needs a whole number"},
      {AsServiceAccount({"events.list", "--calendarId", "primary", "--timeMin", "yesterday"}),
       "--timeMin needs a date-time"},
      {AsServiceAccount({"events.list", "--calendarId", "primary", "--showDeleted", "yes"}),
       "--showDeleted needs true or false"},
      {AsServiceAccount({"calendars.insert"}), "needs --body"},
      {Sandbox({"colors.get"}), "sign in with either --client-id or --service-account"},
      {{"colors.get", "--service-account", "k.json", "--sandbox", "https://127.0.0.1:1"}, "--sandbox needs --cacert"},
      {AsServiceAccount({"calendars.insert", "--body", FDir.string()}),
       "Cannot read the body file " + FDir.string() + ": Is a directory"},
      {AsServiceAccount({"calendars.insert", "--body", (FDir / "none.json").string()}),
       "Cannot read the body file " + (FDir / "none.json").string() + ": No such file or directory"},
      {AsServiceAccount({"--pretty"}), "missing RESOURCE.METHOD (--help lists them)"},
      {AsServiceAccount({"events.list", "--calendarId", "primary", "primary"}), "unexpected primary"},
      {{"--", "--calendarId"}, "unknown method --calendarId"},
      {{"colors.get", "--", "events.list"}, "unexpected events.list"},
      {AsServiceAccount({"colors.get", "-x"}), "unknown option -x"},
      {AsServiceAccount({"colors.get", "--pretty=yes"}), "--pretty takes no value"},
      {{"events.list", "--calendarId"}, "missing value for --calendarId"},
      // A body the method has no place for is refused, not dropped unsent (nor read).
      {AsServiceAccount({"events.get", "--calendarId", "primary", "--eventId", "e", "--body", FKeyFile}),
       "events.get takes no --body"},
      {AsServiceAccount({"colors.get", "--body", "-"}), "colors.get takes no --body"},
      {AsServiceAccount({"events.list", "--calendarId", "primary", "--body", (FDir / "none.json").string()}),
       "events.list takes no --body"},
  };
  for (const TCase& c : cases) {
    TRun run = Run(c.Args);
    EXPECT_EQ(run.Status, 1) << c.Message;
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out, "") << c.Message;
  }
}

TEST_F(ApiTool, PrintsTheRawReplyAndTellsServiceErrorsApart) {
  TRun list = Run(AsServiceAccount({"calendarList.list"}));
  ASSERT_EQ(list.Status, 0) << list.Err;
  EXPECT_EQ(json::parse(list.Out).value("kind", ""), "calendar#calendarList");

  TRun missing = Run(AsServiceAccount({"calendars.get", "--calendarId", "no-such-calendar"}));
  EXPECT_EQ(missing.Status, 2) << missing.Err;
  EXPECT_EQ(json::parse(missing.Out)["error"].value("code", 0), 404) << missing.Out;

  TRun made = Run(AsServiceAccount({"events.insert", "--calendarId", "primary", "--body", "-"}),
                  R"({"summary":"From stdin","start":{"dateTime":"2026-05-01T10:00:00Z"},
                      "end":{"dateTime":"2026-05-01T11:00:00Z"}})");
  ASSERT_EQ(made.Status, 0) << made.Err << made.Out;
  json event = json::parse(made.Out);
  EXPECT_EQ(event.value("summary", ""), "From stdin");

  TRun found = Run(AsServiceAccount({"events.list", "--calendarId", "primary", "--q", "From stdin", "--timeMin",
                                     "2026-04-30T00:00:00Z"}));
  ASSERT_EQ(found.Status, 0) << found.Err;
  ASSERT_EQ(json::parse(found.Out).value("items", json::array()).size(), 1u) << found.Out;

  TRun gone = Run(AsServiceAccount({"events.delete", "--calendarId", "primary", "--eventId", event.value("id", "")}));
  EXPECT_EQ(gone.Status, 0) << gone.Err;
}

// A body is checked before anything is sent: the lenient reader under the resources would take a slip and
// drop what follows it, so the service would be sent less than the user wrote.
TEST_F(ApiTool, ABodyThatIsNotStrictJSONIsRefusedWithItsPlaceAndNothingIsSent) {
  struct TCase {
    std::string Body;
    std::string Where;  // line:column: message
  };
  const std::vector<TCase> cases = {
      {R"({"summary": "Trip", "start": })", "1:30: expected a value"},
      {"{\n  \"summary\": \"Trip\",\n  \"start\": {\"date\": \"2026-05-01\"},\n}\n", "4:1: expected a member name"},
      {"{\"summary\": \"Trip\", # the trip\n \"location\": \"Oslo\"}", "1:21: expected a member name"},
      {"{'summary': 'Trip'}", "1:2: expected a member name"},
      {"{\"summary\": \"Trip\"} trailing", "1:21: expected the end of the text"},
      {"{\"summary\": \"Tr\xC3\xADp\" \"location\": \"Oslo\"}", "1:20: expected ',' or '}'"},
      {"{\"attendees\": [{\"email\": \"a@example.com\"},]}", "1:43: expected a value"},
      {"[{\"summary\": \"Trip\"}]", "1:1: expected an object"},
      {"", "1:1: expected a value"},
  };
  const std::string file = (FDir / "event.json").string();
  for (const TCase& c : cases) {
    std::ofstream(file, std::ios::trunc | std::ios::binary) << c.Body;
    TRun fromFile = Run(AsServiceAccount({"events.insert", "--calendarId", "primary", "--body", file}));
    EXPECT_EQ(fromFile.Status, 1) << c.Body;
    EXPECT_EQ(fromFile.Err, "vantrel-api: " + file + ":" + c.Where + "\n") << c.Body;
    EXPECT_EQ(fromFile.Out, "") << c.Body;
    TRun fromInput = Run(AsServiceAccount({"events.insert", "--calendarId", "primary", "--body", "-"}), c.Body);
    EXPECT_EQ(fromInput.Status, 1) << c.Body;
    EXPECT_EQ(fromInput.Err, "vantrel-api: <stdin>:" + c.Where + "\n") << c.Body;
  }
  // The path as the user gave it, relative too.
  std::vector<std::string> inFolder = {"-c", "cd \"$0\" && exec \"$@\"", FDir.string(), VANTREL_API_TOOL};
  for (const std::string& arg : AsServiceAccount({"events.insert", "--calendarId", "primary", "--body", "event.json"}))
    inFolder.push_back(arg);
  TChild relative("/bin/sh", inFolder, {{"XDG_CONFIG_HOME", (FDir / "config").string()}});
  EXPECT_EQ(relative.Finish(TChild::Clock::now() + std::chrono::seconds(60)), 1);
  EXPECT_EQ(relative.Err, "vantrel-api: event.json:1:1: expected a value\n");
  EXPECT_EQ(FServer->ConnectionsAccepted(), 0u) << "a refused body was sent";

  // A byte order mark some editors write is no fault; the body after it is sent.
  std::ofstream(file, std::ios::trunc | std::ios::binary)
      << "\xEF\xBB\xBF{\"summary\": \"Marked\", \"start\": {\"date\": \"2026-05-01\"}, \"end\": {\"date\": \"2026-05-02\"}}";
  TRun marked = Run(AsServiceAccount({"events.insert", "--calendarId", "primary", "--body", file}));
  ASSERT_EQ(marked.Status, 0) << marked.Err << marked.Out;
  EXPECT_EQ(json::parse(marked.Out).value("summary", ""), "Marked");
}

// A patch sends the body as the user wrote it: the members it names change (a null one is cleared) and every
// other member stays as it was. Read into a resource and written back, a partial event lacked its start.
TEST_F(ApiTool, APatchChangesOnlyTheMembersItsBodyNames) {
  auto call = [&](std::vector<std::string> aArgs, const std::string& aBody = {}) {
    if (!aBody.empty()) aArgs.insert(aArgs.end(), {"--body", "-"});
    TRun run = Run(AsServiceAccount(aArgs), aBody);
    EXPECT_EQ(run.Status, 0) << testing::PrintToString(aArgs) << run.Err << run.Out;
    return json::parse(run.Out, nullptr, false);
  };
  const std::string calendar =
      call({"calendars.insert"}, R"({"summary":"Trips","description":"Away","location":"Oslo"})").value("id", "");
  ASSERT_FALSE(calendar.empty());
  const json event = call({"events.insert", "--calendarId", calendar},
                          R"({"summary":"Review","location":"Room 4","start":{"dateTime":"2026-05-01T10:00:00Z"},
                              "end":{"dateTime":"2026-05-01T11:00:00Z"},
                              "attendees":[{"email":"ann@example.com"},{"email":"bob@example.org"}]})");
  const std::string eventId = event.value("id", "");
  ASSERT_FALSE(eventId.empty());
  call({"acl.insert", "--calendarId", calendar},
       R"({"role":"writer","scope":{"type":"user","value":"c@example.com"}})");

  struct TCase {
    const char* Name;
    std::vector<std::string> Patch, Get;
    std::string Body;
    std::vector<const char*> Changed, Cleared, Kept;  // members of the resource read back
  };
  const std::vector<TCase> cases = {
      {"event summary", {"events.patch", "--calendarId", calendar, "--eventId", eventId},
       {"events.get", "--calendarId", calendar, "--eventId", eventId}, R"({"summary":"Review 2"})", {"summary"}, {},
       {"start", "end", "attendees", "location", "reminders"}},
      {"event location cleared", {"events.patch", "--calendarId", calendar, "--eventId", eventId},
       {"events.get", "--calendarId", calendar, "--eventId", eventId}, R"({"location":null})", {}, {"location"},
       {"summary", "start", "end", "attendees"}},
      {"calendar description", {"calendars.patch", "--calendarId", calendar},
       {"calendars.get", "--calendarId", calendar}, R"({"description":"Home"})", {"description"}, {},
       {"summary", "location", "timeZone"}},
      {"calendar location cleared", {"calendars.patch", "--calendarId", calendar},
       {"calendars.get", "--calendarId", calendar}, R"({"location":null})", {}, {"location"},
       {"summary", "description", "timeZone"}},
      {"list entry override", {"calendarList.patch", "--calendarId", calendar},
       {"calendarList.get", "--calendarId", calendar}, R"({"summaryOverride":"Mine"})", {"summaryOverride"}, {},
       {"summary", "colorId", "backgroundColor", "defaultReminders"}},
      {"list entry override cleared", {"calendarList.patch", "--calendarId", calendar},
       {"calendarList.get", "--calendarId", calendar}, R"({"summaryOverride":null})", {}, {"summaryOverride"},
       {"summary", "colorId", "backgroundColor"}},
      {"access rule role", {"acl.patch", "--calendarId", calendar, "--ruleId", "user:c@example.com"},
       {"acl.get", "--calendarId", calendar, "--ruleId", "user:c@example.com"}, R"({"role":"reader"})", {"role"}, {},
       {"scope"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const json before = call(c.Get);
    const json reply = call(c.Patch, c.Body);
    const json after = call(c.Get);
    EXPECT_EQ(reply, after);
    const json body = json::parse(c.Body);
    for (const char* name : c.Changed) EXPECT_EQ(after.value(name, json()), body[name]) << name;
    for (const char* name : c.Cleared) {
      EXPECT_TRUE(before.contains(name)) << name;
      EXPECT_FALSE(after.contains(name)) << name << ": " << after.dump();
    }
    for (const char* name : c.Kept) {
      EXPECT_TRUE(before.contains(name)) << name;
      EXPECT_EQ(after.value(name, json()), before.value(name, json())) << name;
    }
  }
}

TEST_F(ApiTool, OptionsStandBeforeOrAfterTheMethodAndPrettyIndentsTheReply) {
  TRun raw = Run(AsServiceAccount({"calendarList.get", "--calendarId", "primary"}));
  ASSERT_EQ(raw.Status, 0) << raw.Err;
  const std::vector<std::vector<std::string>> orders = {
      AsServiceAccount({"--pretty", "calendarList.get", "--calendarId", "primary"}),
      AsServiceAccount({"calendarList.get", "--calendarId=primary", "--pretty"}),
      {"--calendarId", "primary", "--service-account", FKeyFile, "--sandbox", FServer->BaseURL(), "--cacert",
       FServer->CAFile(), "--pretty", "--", "calendarList.get"},
  };
  for (const std::vector<std::string>& args : orders) {
    TRun pretty = Run(args);
    ASSERT_EQ(pretty.Status, 0) << pretty.Err << testing::PrintToString(args);
    EXPECT_EQ(json::parse(pretty.Out), json::parse(raw.Out)) << pretty.Out;
    EXPECT_EQ(pretty.Out.rfind("{\n  \"", 0), 0u) << pretty.Out;
    EXPECT_NE(pretty.Out.find("\n  \"kind\": \"calendar#calendarListEntry\",\n"), std::string::npos) << pretty.Out;
  }
  // The service's error reply too, and the status stays the service's.
  TRun missing = Run(AsServiceAccount({"calendars.get", "--pretty", "--calendarId", "no-such-calendar"}));
  EXPECT_EQ(missing.Status, 2) << missing.Err;
  EXPECT_NE(missing.Out.find("\n    \"code\": 404,\n"), std::string::npos) << missing.Out;
}

// Without --sendUpdates the tool sends none and the service's default (nobody is mailed) applies; with it,
// what was asked for.
TEST_F(ApiTool, GuestsAreMailedOnlyWhenSendUpdatesIsGiven) {
  const std::string body = R"({"summary": "Review", "start": {"dateTime": "2026-05-01T10:00:00Z"},
      "end": {"dateTime": "2026-05-01T11:00:00Z"},
      "attendees": [{"email": "ann@example.com"}, {"email": "bob@example.org"}]})";
  auto lifecycle = [&](const std::vector<std::string>& aSend) {
    auto with = [&](std::vector<std::string> aArgs) {
      aArgs.insert(aArgs.end(), aSend.begin(), aSend.end());
      return AsServiceAccount(aArgs);
    };
    TRun made = Run(with({"events.insert", "--calendarId", "primary", "--body", "-"}), body);
    EXPECT_EQ(made.Status, 0) << made.Err << made.Out;
    const std::string id = json::parse(made.Out).value("id", "");
    TRun updated = Run(with({"events.update", "--calendarId", "primary", "--eventId", id, "--body", "-"}),
                       json::parse(made.Out).dump());
    EXPECT_EQ(updated.Status, 0) << updated.Err << updated.Out;
    TRun deleted = Run(with({"events.delete", "--calendarId", "primary", "--eventId", id}));
    EXPECT_EQ(deleted.Status, 0) << deleted.Err << deleted.Out;
  };
  lifecycle({});
  EXPECT_EQ(FServer->Calendar().MailRecords(), json::array());

  lifecycle({"--sendUpdates", "all"});
  const json mail = FServer->Calendar().MailRecords();
  std::vector<std::string> methods;
  for (const json& record : mail) {
    methods.push_back(record.value("method", ""));
    EXPECT_EQ(record["recipients"], json::array({"ann@example.com", "bob@example.org"})) << record.dump();
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"insert", "update", "delete"})) << mail.dump();
}

TEST_F(ApiTool, ConnectionFailureEndsWithStatusOne) {
  std::string base = FServer->BaseURL();
  std::string ca = FServer->CAFile();
  std::string copy = (FDir / "ca.pem").string();
  fs::copy_file(ca, copy);
  FServer.reset();  // nobody listens there any more
  TRun run = Run({"colors.get", "--service-account", FKeyFile, "--sandbox", base, "--cacert", copy, "--no-retry"});
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Err.find("vantrel-api: "), std::string::npos);
  EXPECT_EQ(run.Out, "");
}

TEST_F(ApiTool, BrowserSignInOnceThenTheSealedRefreshTokenIsUsed) {
  const TduxSandboxOAuth2Client& client = FServer->OAuth2().Clients().front();
  std::vector<std::string> args = Sandbox({"colors.get", "--client-id", client.ClientId, "--client-secret",
                                           client.ClientSecret});
  TRun first = Run(args, {}, Browser(true));
  ASSERT_EQ(first.Status, 0) << first.Err;
  EXPECT_TRUE(json::parse(first.Out).contains("event"));

  fs::path tokens = FDir / "config" / "vantrel" / "vantrel-api.tokens";
  ASSERT_TRUE(fs::exists(tokens));
  EXPECT_EQ(fs::status(tokens).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  std::ifstream in(tokens);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // One line: token URL, client id, and the refresh token sealed.
  std::istringstream line(text);
  std::string url, id, sealed;
  line >> url >> id >> sealed;
  EXPECT_EQ(url, FServer->BaseURL() + "/o/oauth2/token");
  EXPECT_EQ(id, client.ClientId);
  EXPECT_EQ(sealed.rfind("vantrel-sealed:1:", 0), 0u) << "the refresh token is kept in the clear: " << text;

  // No browser this time: the kept sign-in must do.
  TRun second = Run(args, {}, Browser(false));
  EXPECT_EQ(second.Status, 0) << second.Err;
  EXPECT_FALSE(fs::exists(FDir / "opened")) << "the browser was asked again";

  // --forget, before the method as after it, drops the kept sign-in: the browser is asked again (and here
  // refuses, so nothing is called).
  for (const char* where : {"before", "after"}) {
    std::vector<std::string> forget = args;
    forget.insert(std::string_view(where) == "before" ? forget.begin() : forget.end(), "--forget");
    TRun anew = Run(forget, {}, Browser(false));
    EXPECT_EQ(anew.Status, 1) << where << anew.Err;
    EXPECT_TRUE(fs::exists(FDir / "opened")) << where << ": the kept sign-in was used";
    fs::remove(FDir / "opened");
    ASSERT_EQ(Run(args, {}, Browser(true)).Status, 0) << where;
  }
}

// What the call came to decides the exit status: no reply or no token is a call not made (1, with the reason
// on standard error), any status outside 2xx is the service's error (2, whatever the body), and an empty
// success is a success.
TEST_F(ApiTool, AnEmptyReplyIsASuccessOnlyWhenTheServiceSaidSo) {
  auto answer = [this](const std::string& aCalendar, int aStatus, std::string aType, std::string aBody, bool aReset) {
    FServer->Router().Add("", "/calendar/v3/calendars/" + aCalendar,
                          [=](const TduxSandboxRequest&, TduxSandboxResponse& r) {
                            r.Status = aStatus;
                            r.Body = aBody;
                            if (!aType.empty()) r.SetHeader("content-type", aType);
                            r.Reset = aReset;
                          });
  };
  answer("no-reply", 200, "", "", true);
  answer("proxy", 502, "text/html", "<html><head><title>502 Bad Gateway</title></head></html>", false);
  answer("unavailable", 503, "", "", false);
  answer("deleted", 204, "", "", false);
  const TduxSandboxOAuth2Client& client = FServer->OAuth2().Clients().front();
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::map<std::string, std::string> Environment;
    int Status;
    const char* Out;  // a part of standard output; nullptr: none at all
    const char* Err;  // a part of standard error; nullptr: none at all
  };
  const std::vector<TCase> cases = {
      {"no reply", AsServiceAccount({"calendars.get", "--calendarId", "no-reply", "--no-retry"}), {}, 1, nullptr,
       "vantrel-api: "},
      {"proxy page", AsServiceAccount({"calendars.get", "--calendarId", "proxy", "--no-retry"}), {}, 2,
       "502 Bad Gateway", nullptr},
      {"empty 503", AsServiceAccount({"calendars.get", "--calendarId", "unavailable", "--no-retry"}), {}, 2, nullptr,
       "HTTP 503"},
      {"empty 204", AsServiceAccount({"calendars.delete", "--calendarId", "deleted"}), {}, 0, nullptr, nullptr},
      {"no token", Sandbox({"colors.get", "--client-id", client.ClientId, "--client-secret", client.ClientSecret}),
       Browser(false), 1, nullptr, "WebBrowser cannot be opened."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRun run = Run(c.Args, {}, c.Environment);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    if (c.Out) {
      EXPECT_NE(run.Out.find(c.Out), std::string::npos) << run.Out;
    } else {
      EXPECT_EQ(run.Out, "");
    }
    if (c.Err) {
      EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err;
      EXPECT_GT(run.Err.size(), std::string("vantrel-api: \n").size()) << "no reason given";
    } else {
      EXPECT_EQ(run.Err, "");
    }
  }
}

// A kept sign-in that the token endpoint refuses (revoked, expired) is forgotten, and the user is asked to
// sign in again.
TEST_F(ApiTool, AKeptSignInThatIsRefusedIsForgottenAndTheUserAskedAgain) {
  const TduxSandboxOAuth2Client& client = FServer->OAuth2().Clients().front();
  std::vector<std::string> args = Sandbox({"colors.get", "--client-id", client.ClientId, "--client-secret",
                                           client.ClientSecret});
  TRun first = Run(args, {}, Browser(true));
  ASSERT_EQ(first.Status, 0) << first.Err;
  fs::path tokens = FDir / "config" / "vantrel" / "vantrel-api.tokens";
  ASSERT_TRUE(fs::exists(tokens));

  TScriptedTokenEndpoint refusing(*FServer, "/o/oauth2/token");
  refusing.Reply(400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})");
  TRun second = Run(args, {}, Browser(false));
  EXPECT_EQ(second.Status, 1);
  EXPECT_NE(second.Err.find("the kept sign-in was refused"), std::string::npos) << second.Err;
  EXPECT_NE(second.Err.find("WebBrowser cannot be opened."), std::string::npos) << second.Err;
  EXPECT_TRUE(fs::exists(FDir / "opened")) << "the user was not asked to sign in again";
  std::ifstream in(tokens);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "") << "the refused sign-in is still kept";
  ASSERT_EQ(refusing.Bodies().size(), 1u);
  EXPECT_EQ(FormValue(refusing.Bodies()[0], "grant_type"), "refresh_token");
}

// Every way a call can fail before a reply comes (no browser, a key that is no key, a reply later than the
// idle limit, a sign-in or assertion the token endpoint refuses, a token reply without a usable token) ends
// with status 1 and its reason on standard error, and nothing on standard output.
TEST_F(ApiTool, EveryCallThatGotNoReplyEndsWithStatusOneAndItsReason) {
  const TduxSandboxOAuth2Client& client = FServer->OAuth2().Clients().front();
  const std::vector<std::string> signIn = {"--client-id", client.ClientId, "--client-secret", client.ClientSecret};
  auto withSignIn = [&](std::vector<std::string> aArgs) {
    aArgs.insert(aArgs.end(), signIn.begin(), signIn.end());
    return Sandbox(aArgs);
  };
  json key = json::parse(std::ifstream(FKeyFile));
  key["private_key"] = "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
  const std::string badKey = (FDir / "bad-key.json").string();
  std::ofstream(badKey) << key.dump();
  fs::create_directories(FDir / "empty");
  std::map<std::string, std::string> noBrowser = {{"PATH", (FDir / "empty").string()}};

  // Takes the insert and answers long after the client's idle limit (10 s); the sandbox is stopped before.
  auto slowCalls = std::make_shared<std::atomic<int>>(0);
  FServer->Router().Add("POST", "/calendar/v3/calendars/slow/events",
                        [slowCalls](const TduxSandboxRequest&, TduxSandboxResponse& r) {
                          ++*slowCalls;
                          r.SetJSON(200, R"({"kind":"calendar#event","id":"late"})");
                          r.Delay = std::chrono::minutes(5);
                        });
  const std::string event = (FDir / "event.json").string();
  std::ofstream(event) << R"({"summary":"Late","start":{"dateTime":"2026-05-01T10:00:00Z"},
                              "end":{"dateTime":"2026-05-01T11:00:00Z"}})";
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::map<std::string, std::string> Environment;
    const char* TokenPath;  // a token endpoint answering TokenStatus and TokenBody instead, or nullptr
    int TokenStatus;
    const char* TokenBody;
    const char* Err;  // a part of standard error
  };
  const std::vector<TCase> cases = {
      {"no browser", withSignIn({"colors.get"}), noBrowser, nullptr, 0, nullptr, "WebBrowser cannot be opened."},
      {"no key", Sandbox({"colors.get", "--service-account", badKey}), {}, nullptr, 0, nullptr,
       "Unable to load private key"},
      {"no key, acting for a user", Sandbox({"colors.get", "--service-account", badKey, "--subject", "a@b.test"}), {},
       nullptr, 0, nullptr, "Unable to load private key"},
      {"slow reply", AsServiceAccount({"events.insert", "--calendarId", "slow", "--body", event}), {}, nullptr, 0,
       nullptr, "No reply: the response timed out."},
      {"code refused", withSignIn({"colors.get"}), Browser(true), "/o/oauth2/token", 400,
       R"({"error":"invalid_grant","error_description":"Bad Request"})", "invalid_grant"},
      {"assertion refused", AsServiceAccount({"colors.get", "--subject", "a@b.test"}), {}, "/token", 400,
       R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})", "invalid_grant"},
      {"sign-in reply without a token", withSignIn({"colors.get"}), Browser(true), "/o/oauth2/token", 200,
       R"({"token_type":"Bearer","expires_in":3599})", "no access token"},
      {"sign-in reply that is no JSON", withSignIn({"colors.get"}), Browser(true), "/o/oauth2/token", 200,
       "<html>sign in</html>", "no access token"},
      {"assertion reply without a token", AsServiceAccount({"colors.get", "--subject", "a@b.test"}), {}, "/token",
       200, R"({"token_type":"Bearer","expires_in":3599})", "no access token"},
      {"assertion reply that is no JSON", AsServiceAccount({"colors.get", "--subject", "a@b.test"}), {}, "/token",
       200, "<html>sign in</html>", "no access token"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TScriptedTokenEndpoint> scripted;
    if (c.TokenPath) {
      scripted = std::make_unique<TScriptedTokenEndpoint>(*FServer, c.TokenPath);
      scripted->Reply(c.TokenStatus, c.TokenBody);
    }
    TRun run = Run(c.Args, {}, c.Environment);
    // The provider's own token routes again; the scripted one goes with them.
    FServer->OAuth2().Register(FServer->Router());
    if (scripted) EXPECT_FALSE(scripted->Bodies().empty()) << "the token endpoint was not asked";
    EXPECT_EQ(run.Status, 1) << run.Err << run.Out;
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err;
    EXPECT_GT(run.Err.size(), std::string("vantrel-api: \n").size()) << "no reason given";
  }
  EXPECT_EQ(slowCalls->load(), 1) << "the slow insert was not sent once";
}

// Once the service has answered, the call stands: a sign-in that cannot be kept afterwards (here the master
// key file is readable by others, so it is not used) is a warning, and the reply and the status are those of
// the call, so a script does not make it again.
TEST_F(ApiTool, ASignInThatCannotBeKeptLeavesTheAnsweredCallAsItWas) {
  const fs::path keyFile = FDir / "data" / "vantrel" / "master.key";
  fs::create_directories(keyFile.parent_path());
  std::ofstream(keyFile) << "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n";
  fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  const TduxSandboxOAuth2Client& client = FServer->OAuth2().Clients().front();
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    const char* Out;
  };
  const std::vector<TCase> cases = {
      {{"colors.get"}, 0, "\"kind\": \"calendar#colors\""},
      {{"calendars.get", "--calendarId", "no-such-calendar"}, 2, "\"code\": 404"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"--client-id", client.ClientId, "--client-secret", client.ClientSecret});
    TRun run = Run(Sandbox(args), {}, Browser(true));
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    EXPECT_NE(json::parse(run.Out).dump(1).find(c.Out), std::string::npos) << run.Out;
    EXPECT_NE(run.Err.find("vantrel-api: warning: the sign-in was not kept"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("The key file " + keyFile.string() + " must be a file that only its owner can read"),
              std::string::npos)
        << run.Err;
  }
  EXPECT_FALSE(fs::exists(FDir / "config" / "vantrel" / "vantrel-api.tokens"));
}

// ---- --offline ----

// The account's offline copy as the window keeps it, filled by syncs against the sandbox, and listings of the
// tool asked of the service and of the copy.
class ApiToolOffline : public ApiTool {
protected:
  void SetUp() override {
    ApiTool::SetUp();
    FCaller = json::parse(std::ifstream(FKeyFile)).value("client_email", "");
    ConfigureServiceAccount(FClient);
  }

  // Signed in as the tool signs in with --service-account: the same options give the same account key.
  void ConfigureServiceAccount(TduxHTTP_Google_Cloud_Calendar_API_Client& aClient) {
    aClient.UseSandbox(FServer->BaseURL(), FServer->CAFile());
    aClient.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaJWT;
    aClient.LoadSettingsFromFile(FKeyFile);
  }
  std::unique_ptr<TduxGoogleCalendarStore> OpenStore(const std::string& aKey) {
    TduxGoogleCalendarStoreOptions options;
    options.Directory = (FDir / "data" / "vantrel").string();
    return std::make_unique<TduxGoogleCalendarStore>(aKey, options);
  }
  std::string ServiceAccountKey() { return TduxGoogleCalendarStore::AccountKey(FClient.GoogleCloudOptions()); }
  void SyncAll(TduxGoogleCalendarStore& aStore) {
    aStore.SyncCalendarList(FClient);
    for (const auto& c : aStore.Calendars()) aStore.SyncEvents(FClient, c.Id);
  }

  std::string AddEvent(const std::string& aCalendarId, const json& aBody) {
    const auto r = FServer->Calendar().EventInsert(FCaller, aCalendarId, aBody);
    EXPECT_TRUE(r.Ok()) << r.Message;
    return r.Ok() ? json::parse(r.Body).value("id", "") : std::string();
  }
  static json Timed(const std::string& aSummary, const std::string& aStart, const std::string& aEnd) {
    return {{"summary", aSummary}, {"start", {{"dateTime", aStart}}}, {"end", {{"dateTime", aEnd}}}};
  }

  // Every page of a listing, following its next page tokens: the pages' heads (without the token) and all
  // items in order.
  struct TListing {
    std::vector<json> Heads;
    json Items = json::array();
  };
  TListing ListAll(const std::vector<std::string>& aArgs, const std::map<std::string, std::string>& aEnvironment) {
    TListing listing;
    std::string token;
    for (int page = 0; page < 50; ++page) {
      std::vector<std::string> args = aArgs;
      if (!token.empty()) args.insert(args.end(), {"--pageToken", token});
      TRun run = Run(args, {}, aEnvironment);
      EXPECT_EQ(run.Status, 0) << testing::PrintToString(args) << run.Err << run.Out;
      EXPECT_EQ(run.Err, "");
      json reply = json::parse(run.Out, nullptr, false);
      if (run.Status != 0 || !reply.is_object()) break;
      for (const json& item : reply.value("items", json::array())) listing.Items.push_back(item);
      token = reply.value("nextPageToken", "");
      reply.erase("items");
      reply.erase("nextPageToken");
      listing.Heads.push_back(reply);
      if (token.empty()) break;
    }
    return listing;
  }

  std::string FCaller;
  TduxHTTP_Google_Cloud_Calendar_API_Client FClient;
};

// The copy answers as the service would have: the same items, each whole and in the same order, page by page,
// and the listing's own members the copy knows. Compared with the service's answers before it is stopped, so
// the copy is all there is to answer from.
TEST_F(ApiToolOffline, ListingsFromTheOfflineCopyAreThoseOfTheService) {
  // Each reading of the service's clock a second after the one before, so that no two changes share a time
  // however fast they come, and the order of changes is the order they were made in.
  auto clock = std::make_shared<std::atomic<int64_t>>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  FServer->Calendar().SetClock([clock] { return clock->fetch_add(1000); });
  const auto trips = FServer->Calendar().CalendarInsert(FCaller, json{{"summary", "Trips"}, {"timeZone", "UTC"}});
  ASSERT_TRUE(trips.Ok()) << trips.Message;
  const std::string cal = json::parse(trips.Body).value("id", "");
  const std::string first = AddEvent(cal, Timed("Flight", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z"));
  AddEvent(cal, {{"summary", "Holiday"}, {"start", {{"date", "2026-03-05"}}}, {"end", {{"date", "2026-03-07"}}}});
  json series = Timed("Standup", "2026-03-03T10:00:00Z", "2026-03-03T10:15:00Z");
  series["recurrence"] = {"RRULE:FREQ=WEEKLY"};
  series["start"]["timeZone"] = series["end"]["timeZone"] = "UTC";
  const std::string seriesId = AddEvent(cal, series);
  ASSERT_TRUE(FServer->Calendar().EventDelete(FCaller, cal, seriesId + "_20260310T100000Z", {}).Ok());
  json tagged = Timed("Ferry", "2026-03-12T08:00:00Z", "2026-03-12T09:00:00Z");
  tagged["extendedProperties"] = {{"private", {{"trip", "oslo"}}}};
  AddEvent(cal, tagged);
  AddEvent(cal, Timed("Train", "2026-03-20T07:00:00Z", "2026-03-20T11:00:00Z"));
  // Changed last, so that the order of changes is not the order of making.
  ASSERT_TRUE(FServer->Calendar().EventUpdate(FCaller, cal, first, {{"location", "Gate 4"}}, true, {}).Ok());
  AddEvent("primary", Timed("Dentist", "2026-03-04T09:00:00Z", "2026-03-04T09:30:00Z"));
  const auto hidden = FServer->Calendar().CalendarInsert(FCaller, json{{"summary", "Hidden"}});
  ASSERT_TRUE(hidden.Ok());
  ASSERT_TRUE(FServer->Calendar()
                  .CalendarListUpdate(FCaller, json::parse(hidden.Body).value("id", ""), {{"hidden", true}}, true, {},
                                      {})
                  .Ok());
  const std::string iCalUID =
      json::parse(FServer->Calendar().EventGet(FCaller, cal, first, {}).Body).value("iCalUID", "");
  {
    auto store = OpenStore(ServiceAccountKey());
    SyncAll(*store);
  }

  const std::vector<std::vector<std::string>> queries = {
      {"events.list", "--calendarId", cal},
      {"events.list", "--calendarId", "primary"},
      {"events.list", "--calendarId", cal, "--timeMin", "2026-03-04T00:00:00Z"},
      {"events.list", "--calendarId", cal, "--timeMax", "2026-03-05T12:00:00Z"},
      {"events.list", "--calendarId", cal, "--timeMin", "2026-03-06T00:00:00Z", "--timeMax", "2026-03-15T00:00:00Z"},
      {"events.list", "--calendarId", cal, "--orderBy", "updated"},
      {"events.list", "--calendarId", cal, "--maxResults", "2"},
      {"events.list", "--calendarId", cal, "--maxResults", "1", "--orderBy", "updated", "--timeMin",
       "2026-03-03T00:00:00Z"},
      {"events.list", "--calendarId", cal, "--iCalUID", iCalUID},
      {"events.list", "--calendarId", cal, "--privateExtendedProperty", "trip=oslo"},
      {"events.list", "--calendarId", cal, "--singleEvents", "false", "--showDeleted", "false",
       "--showHiddenInvitations", "false"},
      {"calendarList.list"},
      {"calendarList.list", "--showHidden", "true"},
      {"calendarList.list", "--minAccessRole", "owner", "--maxResults", "1"},
  };
  // Dates are read in the local zone, as the window reads them: the same one for both.
  const std::map<std::string, std::string> zone = {{"TZ", "UTC"}};
  std::vector<TListing> online;
  for (const auto& q : queries) online.push_back(ListAll(AsServiceAccount(q), zone));

  const std::string base = FServer->BaseURL();
  const std::string ca = (FDir / "ca.pem").string();
  fs::copy_file(FServer->CAFile(), ca);
  FServer.reset();
  for (std::size_t i = 0; i < queries.size(); ++i) {
    std::vector<std::string> args = queries[i];
    SCOPED_TRACE(testing::PrintToString(args));
    args.insert(args.end(), {"--offline", "--service-account", FKeyFile, "--sandbox", base, "--cacert", ca});
    const TListing offline = ListAll(args, zone);
    EXPECT_FALSE(online[i].Items.empty());
    EXPECT_EQ(offline.Items, online[i].Items);
    // As many pages as the service gave: the page size was kept.
    ASSERT_EQ(offline.Heads.size(), online[i].Heads.size());
    for (const json& head : offline.Heads) {
      const json& service = online[i].Heads.front();
      EXPECT_EQ(head.value("kind", ""), service.value("kind", ""));
      for (const char* name : {"summary", "timeZone", "accessRole", "defaultReminders", "description"})
        EXPECT_EQ(head.value(name, json()), service.value(name, json())) << name;
      // What the copy cannot know it does not make up.
      for (const char* name : {"etag", "nextSyncToken", "updated"}) EXPECT_FALSE(head.contains(name)) << name;
    }
  }
}

// Whatever the copy cannot answer is refused with its reason and status 1 (nothing on standard output, nothing
// sent), never answered as if it had not been asked.
TEST_F(ApiToolOffline, WhatTheOfflineCopyCannotAnswerIsRefused) {
  const auto made = FServer->Calendar().CalendarInsert(FCaller, json{{"summary", "Trips"}});
  ASSERT_TRUE(made.Ok());
  const std::string cal = json::parse(made.Body).value("id", "");
  AddEvent(cal, Timed("Flight", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z"));
  AddEvent(cal, Timed("Ferry", "2026-03-03T09:00:00Z", "2026-03-03T10:00:00Z"));
  auto store = OpenStore(ServiceAccountKey());
  SyncAll(*store);
  // Listed, but its events never loaded.
  const auto later = FServer->Calendar().CalendarInsert(FCaller, json{{"summary", "Later"}});
  ASSERT_TRUE(later.Ok());
  const std::string laterId = json::parse(later.Body).value("id", "");
  store->SyncCalendarList(FClient);
  // A page token of the copy, given before the next sync changes what it lists.
  TRun paged = Run(AsServiceAccount({"events.list", "--calendarId", cal, "--maxResults", "1", "--offline"}));
  ASSERT_EQ(paged.Status, 0) << paged.Err;
  const std::string oldToken = json::parse(paged.Out).value("nextPageToken", "");
  ASSERT_FALSE(oldToken.empty()) << paged.Out;
  TRun second = Run(AsServiceAccount({"events.list", "--calendarId", cal, "--maxResults", "1", "--offline",
                                      "--pageToken", oldToken}));
  ASSERT_EQ(second.Status, 0) << second.Err;
  EXPECT_EQ(json::parse(second.Out).value("items", json::array()).size(), 1u) << second.Out;
  AddEvent(cal, Timed("Bus", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z"));
  store->SyncEvents(FClient, cal);
  // An account whose copy was made but never filled.
  const TduxSandboxOAuth2Client& client = FServer->OAuth2().Clients().front();
  {
    TduxHTTP_Google_Cloud_Options options;
    options.UseSandbox(FServer->BaseURL(), FServer->CAFile());
    options.Authentication = TduxGoogleCloudAuthentication::gcaOAuth2;
    options.OAuth2().ClientId = client.ClientId;
    OpenStore(TduxGoogleCalendarStore::AccountKey(options));
  }

  auto events = [&](std::vector<std::string> aArgs) {
    aArgs.insert(aArgs.begin(), {"events.list", "--calendarId", cal, "--offline"});
    return AsServiceAccount(aArgs);
  };
  struct TCase {
    std::vector<std::string> Args;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {events({"--syncToken", "abc"}), "--offline cannot answer --syncToken: "},
      {events({"--q", "Flight"}), "--offline cannot answer --q: "},
      {events({"--updatedMin", "2026-03-01T00:00:00Z"}), "--offline cannot answer --updatedMin: "},
      {events({"--maxAttendees", "1"}), "--offline cannot answer --maxAttendees: "},
      {events({"--timeZone", "Europe/Oslo"}), "--offline cannot answer --timeZone: "},
      {events({"--singleEvents", "true"}), "--offline cannot answer --singleEvents true: "},
      {events({"--showDeleted", "true"}), "--offline cannot answer --showDeleted true: "},
      {events({"--showHiddenInvitations", "true"}), "--offline cannot answer --showHiddenInvitations true: "},
      {events({"--orderBy", "startTime"}), "--orderBy startTime needs --singleEvents true, which --offline cannot"},
      {events({"--orderBy", "start"}), "--orderBy needs startTime or updated, not \"start\""},
      {events({"--pageToken", "CiAKGjBpNDd2Nmp2Zml2cXRwYjBpOXA"}), "the service's page tokens mean nothing"},
      {events({"--pageToken", "offline-1-0123456789abcdef0123456789abcdef"}), "is not a page of this listing"},
      {events({"--maxResults", "1", "--pageToken", oldToken}), "the offline copy has changed since"},
      {events({"--maxResults", "2", "--pageToken", oldToken}), "is not a page of this listing"},
      {events({"--timeMin", "2026-03-05T00:00:00Z", "--timeMax", "2026-03-05T00:00:00Z"}),
       "--timeMax must be after --timeMin"},
      {events({"--maxResults", "0"}), "--maxResults needs a number from 1 on"},
      {events({"--privateExtendedProperty", "trip"}), "--privateExtendedProperty needs NAME=VALUE"},
      {AsServiceAccount({"events.list", "--offline", "--calendarId", "nobody@example.com"}),
       "the calendar nobody@example.com is not in the offline copy's calendar list"},
      {AsServiceAccount({"events.list", "--offline", "--calendarId", laterId}),
       "the offline copy holds no events of the calendar " + laterId + " yet"},
      {AsServiceAccount({"calendarList.list", "--offline", "--syncToken", "abc"}),
       "--offline cannot answer --syncToken: "},
      {AsServiceAccount({"calendarList.list", "--offline", "--showDeleted", "true"}),
       "--offline cannot answer --showDeleted true: "},
      {AsServiceAccount({"calendarList.list", "--offline", "--minAccessRole", "boss"}),
       "--minAccessRole needs freeBusyReader, reader, writer or owner, not \"boss\""},
      {AsServiceAccount({"colors.get", "--offline"}),
       "--offline answers events.list and calendarList.list only; colors.get needs the service"},
      {AsServiceAccount({"--offline", "events.insert", "--calendarId", cal, "--body", FKeyFile}),
       "--offline answers events.list and calendarList.list only; events.insert needs the service"},
      {AsServiceAccount({"calendarList.list", "--offline", "--forget"}), "--forget cannot be used with --offline"},
      {AsServiceAccount({"calendarList.list", "--offline=yes"}), "--offline takes no value"},
      // Accounts are kept apart: another one has a copy of its own, or none.
      {Sandbox({"calendarList.list", "--offline", "--client-id", client.ClientId}),
       "the offline copy holds no calendar list yet"},
      {Sandbox({"calendarList.list", "--offline", "--client-id", "someone-else"}),
       "There is no offline copy for this account yet."},
  };
  const uint64_t requests = FServer->RequestsHandled();
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    TRun run = Run(c.Args);
    EXPECT_EQ(run.Status, 1) << run.Out;
    EXPECT_EQ(run.Err.rfind("vantrel-api: ", 0), 0u) << run.Err;
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out, "");
  }
  EXPECT_EQ(FServer->RequestsHandled(), requests) << "an offline call reached the service";
}

// The account is found from the same options as the call's: a browser sign-in's copy is keyed by its token
// endpoint and client id, and answers without any sign-in.
TEST_F(ApiToolOffline, ABrowserSignInsCopyIsFoundWithoutSigningIn) {
  const TduxSandboxOAuth2Client& client = FServer->OAuth2().Clients().front();
  TduxHTTP_Google_Cloud_Options options;
  options.UseSandbox(FServer->BaseURL(), FServer->CAFile());
  options.Authentication = TduxGoogleCloudAuthentication::gcaOAuth2;
  options.OAuth2().ClientId = client.ClientId;
  {
    // Filled by the service account's client: what matters here is whose copy it is.
    auto store = OpenStore(TduxGoogleCalendarStore::AccountKey(options));
    store->SyncCalendarList(FClient);
  }
  TRun run = Run(Sandbox({"calendarList.list", "--offline", "--client-id", client.ClientId, "--pretty"}), {},
                 Browser(false));
  ASSERT_EQ(run.Status, 0) << run.Err;
  const json listing = json::parse(run.Out);
  EXPECT_EQ(listing.value("kind", ""), "calendar#calendarList");
  ASSERT_FALSE(listing["items"].empty());
  EXPECT_EQ(listing["items"][0].value("kind", ""), "calendar#calendarListEntry");
  EXPECT_FALSE(fs::exists(FDir / "opened")) << "the browser was asked";
  // The same client against another token endpoint is another account.
  TRun other = Run({"calendarList.list", "--offline", "--client-id", client.ClientId}, {}, Browser(false));
  EXPECT_EQ(other.Status, 1);
  EXPECT_NE(other.Err.find("There is no offline copy for this account yet."), std::string::npos) << other.Err;
}

}  // namespace
