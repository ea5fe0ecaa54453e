// vantrel-oauth2 run as a child against the sandbox: the sign-in with --print-url (the test plays the browser),
// a refresh, and the failures that must end in a message and exit status 1.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "duxSandbox_OAuth2.h"
#include "duxSandbox_Server.h"
#include "oauth2_test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A child with its standard output and error on pipes, read without blocking past a deadline.
class TChild {
public:
  explicit TChild(const std::vector<std::string>& aArgs) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VANTREL_OAUTH2_TOOL));
    for (const auto& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&FPid, VANTREL_OAUTH2_TOOL, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    FOut = out[0];
    FErr = err[0];
  }
  ~TChild() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    close(FOut);
    close(FErr);
  }

  // Reads standard error until it holds aNeedle or the deadline passes.
  bool WaitInError(const std::string& aNeedle, Clock::time_point aDeadline) {
    return WaitInErrorFrom(0, aNeedle, aDeadline);
  }
  bool WaitInErrorFrom(std::size_t aFrom, const std::string& aNeedle, Clock::time_point aDeadline) {
    while (Err.find(aNeedle, aFrom) == std::string::npos) {
      if (!Pump(aDeadline)) return false;
    }
    return true;
  }
  // Reads both pipes to their end and reaps the child; its exit status, or -1 past the deadline.
  int Finish(Clock::time_point aDeadline) {
    while (FOutOpen || FErrOpen) {
      if (!Pump(aDeadline)) return -1;
    }
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Out, Err;

private:
  bool Pump(Clock::time_point aDeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - Clock::now()).count();
    if (left <= 0 || (!FOutOpen && !FErrOpen)) return false;
    pollfd fds[2] = {{FOutOpen ? FOut : -1, POLLIN, 0}, {FErrOpen ? FErr : -1, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    if (fds[0].revents) {
      const ssize_t n = read(FOut, buffer, sizeof buffer);
      if (n > 0) Out.append(buffer, static_cast<std::size_t>(n));
      else FOutOpen = false;
    }
    if (fds[1].revents) {
      const ssize_t n = read(FErr, buffer, sizeof buffer);
      if (n > 0) Err.append(buffer, static_cast<std::size_t>(n));
      else FErrOpen = false;
    }
    return true;
  }

  pid_t FPid = -1;
  int FOut = -1, FErr = -1;
  bool FOutOpen = true, FErrOpen = true;
};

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
  TduxSandboxServer Server;
};

TEST_F(OAuth2Tool, SignsInWithThePrintedURLAndRefreshes) {
  auto args = Common();
  for (const char* a : {"--auth-url", "", "--port", "0", "--print-url"}) args.emplace_back(a);
  args[args.size() - 4] = Server.BaseURL() + "/o/oauth2/auth";
  TChild child(args);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  const std::string prefix = Server.BaseURL() + "/o/oauth2/auth?";
  ASSERT_TRUE(child.WaitInError(prefix, deadline)) << child.Err;
  const std::size_t start = child.Err.find(prefix);
  ASSERT_TRUE(child.WaitInErrorFrom(start, "\n", deadline)) << child.Err;
  const std::string url = child.Err.substr(start, child.Err.find('\n', start) - start);
  const TBrowserVisit visit = TBrowser::Fetch(url, Server.CAFile(), true);
  EXPECT_EQ(visit.Status, 200) << visit.Error;
  ASSERT_EQ(child.Finish(deadline), 0) << child.Err;
  const auto reply = nlohmann::json::parse(child.Out);
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization("Bearer " + reply.at("access_token").get<std::string>()));
  const std::string refresh = reply.at("refresh_token").get<std::string>();

  auto refreshArgs = Common();
  refreshArgs.push_back("--refresh");
  refreshArgs.push_back(refresh);
  TChild second(refreshArgs);
  ASSERT_EQ(second.Finish(Clock::now() + std::chrono::seconds(60)), 0) << second.Err;
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization(
      "Bearer " + nlohmann::json::parse(second.Out).at("access_token").get<std::string>()));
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
    TChild child(c.Args);
    EXPECT_EQ(child.Finish(Clock::now() + std::chrono::seconds(60)), 1);
    EXPECT_NE(child.Err.find(c.Message), std::string::npos) << child.Err;
    EXPECT_TRUE(child.Out.empty()) << child.Out;
  }
}

}  // namespace
