// vantrel-oauth2 run as a child against the sandbox: the sign-in with --print-url (the test plays the browser),
// a refresh, and the failures that must end in a message and exit status 1.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "duxSandbox_OAuth2.h"
#include "duxSandbox_Server.h"
#include "listener_test_support.h"
#include "oauth2_test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class OAuth2Tool : public ::testing::Test {
protected:
  void SetUp() override {
    Server.Start();
    Server.OAuth2().SetAutoApprove(true);
  }
  std::vector<std::string> Common() {
    return {"--token-url", Server.BaseURL() + "/o/oauth2/token",
            "--client-id", Server.OAuth2().Clients().front().ClientId,
            "--client-secret", Server.OAuth2().Clients().front().ClientSecret,
            "--scope", "https://www.googleapis.com/auth/calendar",
            "--cacert", Server.CAFile()};
  }
  // The arguments of a sign-in through the browser on a port of the tool's choosing, the URL printed.
  std::vector<std::string> WaitingForTheBrowser() {
    auto args = Common();
    for (const std::string& a : {std::string("--auth-url"), Server.BaseURL() + "/o/oauth2/auth",
                                 std::string("--port"), std::string("0"), std::string("--print-url")})
      args.push_back(a);
    return args;
  }
  // The consent URL aChild printed; empty when none came by aDeadline.
  std::string PrintedURL(TChild& aChild, Clock::time_point aDeadline) {
    const std::string prefix = Server.BaseURL() + "/o/oauth2/auth?";
    if (!aChild.WaitInError(prefix, aDeadline)) return {};
    const std::size_t start = aChild.Err.find(prefix);
    if (!aChild.WaitInErrorFrom(start, "\n", aDeadline)) return {};
    return aChild.Err.substr(start, aChild.Err.find('\n', start) - start);
  }

  TduxSandboxServer Server;
};

TEST_F(OAuth2Tool, SignsInWithThePrintedURLAndRefreshes) {
  TChild child(VANTREL_OAUTH2_TOOL, WaitingForTheBrowser());
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  const std::string url = PrintedURL(child, deadline);
  ASSERT_FALSE(url.empty()) << child.Err;
  const TBrowserVisit visit = TBrowser::Fetch(url, Server.CAFile(), true);
  EXPECT_EQ(visit.Status, 200) << visit.Error;
  ASSERT_EQ(child.Finish(deadline), 0) << child.Err;
  const auto reply = nlohmann::json::parse(child.Out);
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization("Bearer " + reply.at("access_token").get<std::string>()));
  const std::string refresh = reply.at("refresh_token").get<std::string>();

  auto refreshArgs = Common();
  refreshArgs.push_back("--refresh");
  refreshArgs.push_back(refresh);
  TChild second(VANTREL_OAUTH2_TOOL, refreshArgs);
  ASSERT_EQ(second.Finish(Clock::now() + std::chrono::seconds(60)), 0) << second.Err;
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization(
      "Bearer " + nlohmann::json::parse(second.Out).at("access_token").get<std::string>()));
}

// While the tool waits for the browser, whatever else reaches its port (a local program or a web page that
// knows it, connections left idle) neither ends the sign-in nor holds up the redirect.
TEST_F(OAuth2Tool, StrayRequestsAndIdleConnectionsDoNotEndTheWait) {
  TChild child(VANTREL_OAUTH2_TOOL, WaitingForTheBrowser());
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  const std::string url = PrintedURL(child, deadline);
  ASSERT_FALSE(url.empty()) << child.Err;
  const std::string redirect = QueryValue(url, "redirect_uri");
  const std::string host = redirect.substr(redirect.find("://") + 3);
  const auto port = static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));

  struct TCase {
    std::string Request;
    int Status;
  };
  const TCase cases[] = {
      {"GET / HTTP/1.1\r\nHost: " + host, 404},
      {"GET /robots.txt HTTP/1.1\r\nHost: " + host, 404},
      {"HEAD /?code=c&state=" + QueryValue(url, "state") + " HTTP/1.1\r\nHost: " + host, 404},
      {"GET /?code=c&state=" + QueryValue(url, "state") + " HTTP/1.1\r\nHost: rebound.example", 404},
      {"GET /?code=c&state=forged HTTP/1.1\r\nHost: " + host, 400},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Request);
    TTestConnection connection(port);
    ASSERT_TRUE(connection.Send(c.Request + "\r\nConnection: close\r\n\r\n"));
    const TTestReply reply = connection.Read(c.Request.rfind("HEAD", 0) == 0);
    ASSERT_TRUE(reply.Received);
    EXPECT_EQ(reply.Status, c.Status);
  }
  std::vector<std::unique_ptr<TTestConnection>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<TTestConnection>(port));
    ASSERT_TRUE(idle.back()->Connected());
  }

  const TBrowserVisit visit = TBrowser::Fetch(url, Server.CAFile(), true);
  EXPECT_EQ(visit.Status, 200) << visit.Error;
  ASSERT_EQ(child.Finish(deadline), 0) << child.Err;
  const auto reply = nlohmann::json::parse(child.Out);
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization("Bearer " + reply.at("access_token").get<std::string>()));
}

TEST_F(OAuth2Tool, FailuresEndWithAMessageAndStatusOne) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    const char* Message;
  };
  auto badRefresh = Common();
  badRefresh.push_back("--refresh");
  badRefresh.push_back("unknown");
  auto plainHTTP = Common();
  plainHTTP[1] = "http://127.0.0.1:1/o/oauth2/token";
  plainHTTP.push_back("--refresh");
  plainHTTP.push_back("r");
  const TCase cases[] = {
      {"no token url", {"--client-id", "x", "--auth-url", "https://a"}, "--token-url is required"},
      {"unknown argument", {"--bogus"}, "unknown argument --bogus"},
      {"bad port", {"--port", "70000"}, "invalid port"},
      {"refused refresh token", badRefresh, "invalid_grant"},
      {"token url over http", plainHTTP, "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TChild child(VANTREL_OAUTH2_TOOL, c.Args);
    EXPECT_EQ(child.Finish(Clock::now() + std::chrono::seconds(60)), 1);
    EXPECT_NE(child.Err.find(c.Message), std::string::npos) << child.Err;
    EXPECT_TRUE(child.Out.empty()) << child.Out;
  }
}

}  // namespace
