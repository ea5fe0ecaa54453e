// Requests that end without a reply, and tokens that cannot be obtained: each reaches the caller as the error
// it is, never as an empty reply; and the token events of a request have run when it returns.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../oauth2/oauth2_test_support.h"
#include "cloud_test_support.h"

using nlohmann::json;

namespace {

// The message of what aCall raises; empty when it raises nothing.
std::string RaisedBy(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// ---- No reply -----------------------------------------------------------------------------------

class CloudNoReply : public CloudSandboxTest {
protected:
  void SetUp() override {
    CloudSandboxTest::SetUp();
    LoadServiceAccount(false);
    Route = std::make_unique<TRecordingRoute>(Server, "", "/silent");
    // Read by the connection when it is made: a reply later than this is no reply.
    Client->GetHTTPClient().SetResponseIdleTimeout(300);
  }
  std::string URL() const { return Server.BaseURL() + "/silent"; }

  std::unique_ptr<TRecordingRoute> Route;
};

struct TNoReplyCase {
  const char* Name;
  const char* Method;
  bool Retry;
  TRecordingRoute::TReplyFn Reply;
};

void ResetStream(const TduxSandboxRequest&, TduxSandboxResponse& r) { r.Reset = true; }
void AnswerTooLate(const TduxSandboxRequest&, TduxSandboxResponse& r) {
  r.SetJSON(200, R"({"late":true})");
  r.Delay = std::chrono::milliseconds(3000);
}

TEST_F(CloudNoReply, ARequestWithoutAReplyRaisesAndIsSentOnce) {
  const TNoReplyCase cases[] = {
      {"reset GET", "GET", false, ResetStream},
      {"reset DELETE", "DELETE", false, ResetStream},
      {"reset POST, retries on", "POST", true, ResetStream},
      {"reset PATCH, retries on", "PATCH", true, ResetStream},
      {"late GET", "GET", false, AnswerTooLate},
      {"late POST, retries on", "POST", true, AnswerTooLate},
  };
  Client->GoogleCloudOptions().Retry().InitialDelay = 10;
  for (const TNoReplyCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Client->GoogleCloudOptions().Retry().Enabled = c.Retry;
    // A reply of the call before must not stand in for this one.
    Route->Script({ReplyWith(200, R"({"ok":true})")});
    EXPECT_EQ(Client->DoHTTPRequest("GET", URL(), ""), R"({"ok":true})");
    EXPECT_EQ(Client->LastReplyStatus(), 200);
    const std::size_t before = Route->Count();
    Route->Script({c.Reply, ReplyWith(200, R"({"again":true})")});
    const std::string message = RaisedBy([&] { Client->DoHTTPRequest(c.Method, URL(), "{}"); });
    EXPECT_FALSE(message.empty()) << "an empty reply passed for a success";
    EXPECT_EQ(Client->LastReplyStatus(), 0);
    // Whether the service carried it out is unknown: it is not sent again.
    EXPECT_EQ(Route->Count() - before, 1u);
  }
}

// The reason the caller sees is the HTTP client's own: why no reply came.
TEST_F(CloudNoReply, TheMessageNamesWhy) {
  Route->Script({AnswerTooLate});
  EXPECT_EQ(RaisedBy([&] { Client->DoHTTPRequest("GET", URL(), ""); }), "No reply: the response timed out.");
}

// ---- Service-account tokens ---------------------------------------------------------------------

class CloudClock : public CloudSandboxTest {
protected:
  void SetUp() override {
    CloudSandboxTest::SetUp();
    LoadServiceAccount(true);
    Client->GoogleCloudOptions().JWT().Subject = "user@example.com";
    // Ahead of the real clock, so that the HTTP client (which reckons by the real one) keeps every token the
    // cloud client still takes for current.
    Frozen = Now() + 1.0 / 24;
    Client->Clock = [this] { return Frozen; };
  }
  void Advance(double aSeconds) { Frozen += aSeconds / 86400.0; }
  // Seconds from the frozen time to the expiry of the cached token.
  double SecondsLeft() { return (Client->ServiceAccountTokenExpiry() - Frozen) * 86400.0; }

  TDateTime Frozen = 0;
};

struct TKeyFailureCase {
  const char* Name;
  std::function<void(TduxHTTP_JWT_Client_Options&)> Spoil;
  std::string Message;  // empty: the signer's own message, whatever it is
};

TEST_F(CloudClock, AnAssertionThatCannotBeSignedRaisesAndClearsTheCache) {
  const TKeyFailureCase cases[] = {
      {"no algorithm", [](TduxHTTP_JWT_Client_Options& o) { o.Header.alg = TduxHTTP_JWT_Algorithm::jwtNone; },
       "Error JWT Error. JWT Token cannot be empty."},
      {"not a key",
       [](TduxHTTP_JWT_Client_Options& o) {
         o.Algorithms.RS.PrivateKey = {"-----BEGIN PRIVATE KEY-----", "bm90IGEga2V5", "-----END PRIVATE KEY-----"};
       },
       ""},
  };
  for (const TKeyFailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Client = std::make_unique<TTestCloudClient>();
    Client->UseSandbox(Server.BaseURL(), Server.CAFile());
    LoadServiceAccount(true);
    Client->GoogleCloudOptions().JWT().Subject = "user@example.com";
    Client->Clock = [this] { return Frozen; };
    Client->DoHTTPRequest("GET", Whoami(), "");
    ASSERT_FALSE(Client->ServiceAccountToken().empty());
    // The key goes bad once the token is cached; the token runs out.
    c.Spoil(Client->GetJWTClient().JWTOptions());
    Advance(3601);
    const std::size_t before = TokenRoute->Count();
    const std::string message = RaisedBy([&] { Client->DoHTTPRequest("GET", Whoami(), ""); });
    EXPECT_FALSE(message.empty());
    if (!c.Message.empty()) {
      EXPECT_EQ(message, c.Message);
    }
    EXPECT_EQ(TokenRoute->Count(), before) << "an assertion that could not be signed was sent";
    EXPECT_EQ(Client->ServiceAccountToken(), "");
    EXPECT_EQ(Client->ServiceAccountTokenExpiry(), 0);
  }
}

// ---- OAuth2 tokens ------------------------------------------------------------------------------

// What the token events brought, shared with the handlers: one that came too late still finds it.
struct TSeenEvents {
  std::mutex Lock;
  std::vector<std::string> Tokens;
  std::size_t Errors = 0;
};

class CloudOAuth2Failure : public CloudSandboxTest {
protected:
  void SetUp() override {
    CloudSandboxTest::SetUp();
    Browser = std::make_unique<TBrowser>(Server.CAFile());
    Configure();
  }
  void TearDown() override {
    Browser->WaitAll();
    CloudSandboxTest::TearDown();
  }

  void Configure() {
    Client->UseSandbox(Server.BaseURL(), Server.CAFile());
    auto& oauth2 = Client->GoogleCloudOptions().OAuth2();
    oauth2.ClientId = Server.OAuth2().Clients().front().ClientId;
    oauth2.ClientSecret = Server.OAuth2().Clients().front().ClientSecret;
    oauth2.LocalPort = 0;
    Client->SetWebBrowserOpener([this](const std::string& aURL) { return Browser->Open(aURL); });
  }

  std::unique_ptr<TBrowser> Browser;
};

// A listening socket on a loopback port, so that the redirect listener cannot have it.
class TTakenPort {
public:
  TTakenPort() {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FSocket, 1) != 0 || ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot take a port");
    FPort = ntohs(address.sin_port);
  }
  ~TTakenPort() { ::close(FSocket); }
  int Port() const { return FPort; }

private:
  int FSocket = -1;
  int FPort = 0;
};

struct TSignInFailureCase {
  const char* Name;
  std::function<void()> Arrange;
  std::string Message;        // the start of what the request raises
  std::size_t ErrorEvents;    // OnAuthTokenError calls seen by the time it raises
};

TEST_F(CloudOAuth2Failure, ASignInThatFailsRaisesItsOwnErrorInsteadOfAnEmptyReply) {
  std::unique_ptr<TTakenPort> taken;
  std::unique_ptr<TScriptedTokenEndpoint> endpoint;
  const TSignInFailureCase cases[] = {
      {"no client id", [this] { Client->GoogleCloudOptions().OAuth2().ClientId.clear(); },
       "Client ID must not be empty.", 0},
      {"no browser", [this] { Browser->Accept = false; }, "WebBrowser cannot be opened.", 0},
      {"port in use",
       [&] {
         taken = std::make_unique<TTakenPort>();
         Client->GoogleCloudOptions().OAuth2().LocalPort = taken->Port();
       },
       "Could not bind socket. Address and port are already in use: ", 0},
      {"code refused",
       [&] {
         endpoint = std::make_unique<TScriptedTokenEndpoint>(Server, "/o/oauth2/token");
         endpoint->Reply(400, R"({"error":"invalid_grant","error_description":"Bad Request"})");
       },
       "Error invalid_grant. Bad Request", 1},
  };
  for (const TSignInFailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case with a client of its own: the OAuth2 client is configured when it is made.
    Browser->WaitAll();
    Browser->Accept = true;
    Client = std::make_unique<TTestCloudClient>();
    Configure();
    const auto seen = std::make_shared<TSeenEvents>();
    Client->OnAuthTokenError = [seen](TduxComponent_Base*, const std::string&, const std::string&,
                                      const std::string&) {
      // A handler that takes its time: the request must not return before it is done.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard<std::mutex> g(seen->Lock);
      ++seen->Errors;
    };
    c.Arrange();
    const std::string message = RaisedBy([&] { Client->DoHTTPRequest("GET", Whoami(), ""); });
    EXPECT_EQ(message.substr(0, c.Message.size()), c.Message) << message;
    {
      std::lock_guard<std::mutex> g(seen->Lock);
      EXPECT_EQ(seen->Errors, c.ErrorEvents);
    }
    EXPECT_EQ(Client->LastReplyStatus(), 0);
    Browser->WaitAll();
    Client.reset();
    // The scripted token endpoint stays registered with the sandbox: it is the last case.
    taken.reset();
  }
}

// The token of a sign-in reaches OnAuthToken before the request that waited for it returns, however long the
// handler takes: a caller that keeps the refresh token there finds it kept when the call is over.
TEST_F(CloudOAuth2Failure, TheTokenEventHasRunWhenTheRequestReturns) {
  const auto seen = std::make_shared<TSeenEvents>();
  Client->OnAuthToken = [seen](TduxComponent_Base*, const std::string&, const std::string& aToken,
                               const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> g(seen->Lock);
    seen->Tokens.push_back(aToken);
  };
  const std::string reply = Client->DoHTTPRequest("GET", Whoami(), "");
  EXPECT_EQ(Client->LastReplyStatus(), 200) << reply;
  std::lock_guard<std::mutex> g(seen->Lock);
  ASSERT_EQ(seen->Tokens.size(), 1u);
  EXPECT_EQ(seen->Tokens[0], Client->GetHTTPClient().AuthToken());
}

}  // namespace
