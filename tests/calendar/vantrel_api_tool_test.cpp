// vantrel-api run as a child against the sandbox: its exit statuses, the raw reply on standard output, a
// body from standard input, and the browser sign-in whose refresh token is kept sealed for the next run.

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    const char* Message;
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

}  // namespace
