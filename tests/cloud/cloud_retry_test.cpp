// Repeating requests the service answered with "try again later", against scripted routes of the sandbox.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cloud_test_support.h"

using nlohmann::json;

namespace {

const std::string kOK = R"({"ok":true})";
const std::string kRateLimited =
    R"({"error":{"code":403,"message":"Rate Limit Exceeded","errors":[{"domain":"usageLimits","reason":"rateLimitExceeded"}]}})";
const std::string kForbidden = R"({"error":{"code":403,"message":"Forbidden","errors":[{"reason":"forbidden"}]}})";

class CloudRetry : public CloudSandboxTest {
protected:
  void SetUp() override {
    CloudSandboxTest::SetUp();
    LoadServiceAccount(false);
    auto& retry = Client->GoogleCloudOptions().Retry();
    retry.Enabled = true;
    retry.MaxAttempts = 4;
    retry.InitialDelay = 20;
    retry.MaxDelay = 100;
    retry.MaxTotalTime = 20000;
    Route = std::make_unique<TRecordingRoute>(Server, "", "/flaky");
  }
  std::string URL() const { return Server.BaseURL() + "/flaky"; }

  std::unique_ptr<TRecordingRoute> Route;
};

struct TRetryCase {
  const char* Name;
  const char* Method;
  std::vector<TRecordingRoute::TReplyFn> Script;
  bool Enabled;
  std::size_t Attempts;
  int Status;
};

TEST_F(CloudRetry, RepliesThatSayTryAgainAreRepeatedAsTheRulesAllow) {
  const TRetryCase cases[] = {
      {"503 then 200", "GET", {ReplyWith(503, "{}"), ReplyWith(200, kOK)}, true, 2, 200},
      {"503 on POST", "POST", {ReplyWith(503, "{}"), ReplyWith(200, kOK)}, true, 2, 200},
      {"429 on PATCH", "PATCH", {ReplyWith(429, "{}"), ReplyWith(200, kOK)}, true, 2, 200},
      {"403 rate limit on POST", "POST", {ReplyWith(403, kRateLimited), ReplyWith(200, kOK)}, true, 2, 200},
      {"403 forbidden", "GET", {ReplyWith(403, kForbidden), ReplyWith(200, kOK)}, true, 1, 403},
      {"500 on GET", "GET", {ReplyWith(500, "{}"), ReplyWith(200, kOK)}, true, 2, 200},
      {"502 on PUT", "PUT", {ReplyWith(502, "{}"), ReplyWith(200, kOK)}, true, 2, 200},
      {"504 on DELETE", "DELETE", {ReplyWith(504, "{}"), ReplyWith(200, kOK)}, true, 2, 200},
      {"500 on POST", "POST", {ReplyWith(500, "{}"), ReplyWith(200, kOK)}, true, 1, 500},
      {"502 on PATCH", "PATCH", {ReplyWith(502, "{}"), ReplyWith(200, kOK)}, true, 1, 502},
      {"404", "GET", {ReplyWith(404, "{}"), ReplyWith(200, kOK)}, true, 1, 404},
      {"retries off", "GET", {ReplyWith(503, "{}"), ReplyWith(200, kOK)}, false, 1, 503},
      {"attempts capped", "GET", {ReplyWith(503, "{}")}, true, 4, 503},
  };
  for (const TRetryCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Client->GoogleCloudOptions().Retry().Enabled = c.Enabled;
    const std::size_t before = Route->Count();
    Route->Script(c.Script);
    const std::string reply = Client->DoHTTPRequest(c.Method, URL(), "{\"n\":1}");
    EXPECT_EQ(Route->Count() - before, c.Attempts);
    EXPECT_EQ(LastStatus(), c.Status);
    if (c.Status == 200) {
      EXPECT_EQ(reply, kOK);
    }
    // Every attempt carries the body again.
    for (std::size_t i = before; i < Route->Count(); ++i) {
      EXPECT_EQ(Route->Requests()[i].Method, c.Method);
      const bool withBody = std::string(c.Method) != "GET" && std::string(c.Method) != "DELETE";
      EXPECT_EQ(Route->Requests()[i].Body, withBody ? "{\"n\":1}" : "");
    }
  }
}

TEST_F(CloudRetry, RetryAfterIsHonoured) {
  Route->Script({ReplyWith(429, "{}", "1"), ReplyWith(200, kOK)});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Client->DoHTTPRequest("GET", URL(), ""), kOK);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950));
  EXPECT_EQ(Route->Count(), 2u);
}

TEST_F(CloudRetry, AWaitBeyondTheTotalTimeIsNotBegun) {
  Client->GoogleCloudOptions().Retry().MaxTotalTime = 2000;
  Route->Script({ReplyWith(503, "{}", "30"), ReplyWith(200, kOK)});
  const auto started = std::chrono::steady_clock::now();
  Client->DoHTTPRequest("GET", URL(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(LastStatus(), 503);
  EXPECT_EQ(Route->Count(), 1u);
}

TEST_F(CloudRetry, StopEndsAWaitAtOnceAndLaterRequestsAreRetriedAgain) {
  Client->GoogleCloudOptions().Retry().MaxTotalTime = 120000;
  Route->Script({ReplyWith(503, "{\"late\":1}", "60"), ReplyWith(200, kOK)});
  std::string reply;
  const auto started = std::chrono::steady_clock::now();
  std::thread request([&] { reply = Client->DoHTTPRequest("GET", URL(), ""); });
  ASSERT_TRUE(Route->WaitCount(1, 20000));
  Client->Stop();
  request.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(reply, "{\"late\":1}");
  EXPECT_EQ(Route->Count(), 1u);

  Route->Script({ReplyWith(503, "{}"), ReplyWith(200, kOK)});
  EXPECT_EQ(Client->DoHTTPRequest("GET", URL(), ""), kOK);
  EXPECT_EQ(Route->Count(), 3u);
}

TEST_F(CloudRetry, TheServiceAccountTokenRequestIsRepeatedToo) {
  LoadServiceAccount(true);
  Client->GoogleCloudOptions().JWT().Subject = "user@example.com";
  TokenRoute->Script({ReplyWith(503, "{}"), [this](const TduxSandboxRequest& q, TduxSandboxResponse& r) { Grant(q, r); }});
  Route->Script({ReplyWith(200, kOK)});
  EXPECT_EQ(Client->DoHTTPRequest("GET", URL(), ""), kOK);
  EXPECT_EQ(TokenRoute->Count(), 2u);
  EXPECT_FALSE(Client->ServiceAccountToken().empty());
}

}  // namespace
