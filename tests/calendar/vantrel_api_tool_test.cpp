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
  EXPECT_NE(run.Out.find("events.list --calendarId TEXT [--iCalUID TEXT]"), std::string::npos);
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

}  // namespace
