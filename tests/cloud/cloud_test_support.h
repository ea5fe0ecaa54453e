#pragma once
// What the cloud tests share: a client with its protected operations opened up, a sandbox it is pointed at,
// temporary key files, and a token endpoint that records what arrives before the sandbox's own grant answers.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "duxHTTP_Google_Cloud.h"
#include "duxSandbox_Server.h"

inline constexpr const char* kCalendarScope = "https://www.googleapis.com/auth/calendar";

class TTestCloudClient : public TduxHTTP_Google_Cloud_Client {
public:
  std::string Scopes = kCalendarScope;

  using TduxHTTP_Google_Cloud_Client::AddQueryParameter;
  using TduxHTTP_Google_Cloud_Client::DoHTTPRequest;
  using TduxHTTP_Google_Cloud_Client::EncodePathSegment;
  using TduxHTTP_Google_Cloud_Client::EncodeQueryValue;
  using TduxHTTP_Google_Cloud_Client::GetHTTPClient;
  using TduxHTTP_Google_Cloud_Client::GetJWTClient;
  using TduxHTTP_Google_Cloud_Client::GetOAuth2Client;
  using TduxHTTP_Google_Cloud_Client::ServiceAccountToken;
  using TduxHTTP_Google_Cloud_Client::ServiceAccountTokenExpiry;

  // When set, the clock by which the service-account token's lifetime is reckoned.
  std::function<TDateTime()> Clock;

protected:
  std::string GetScopeText() override { return Scopes; }
  TDateTime CurrentTime() override { return Clock ? Clock() : TduxHTTP_Google_Cloud_Client::CurrentTime(); }
};

// A file in a fresh temporary folder, removed with the object.
class TTempFolder {
public:
  TTempFolder();
  ~TTempFolder();
  std::string Write(const std::string& aName, const std::string& aText) const;
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

// One request as a recording route saw it.
struct TRecorded {
  std::string Method, Path, Query, ContentType, Authorization, Body;
};

// A route that records every request, then answers from a script of replies (counted from the moment the script
// is set; the last one repeats); with no script it hands the request to aFallback.
class TRecordingRoute {
public:
  using TReplyFn = std::function<void(const TduxSandboxRequest&, TduxSandboxResponse&)>;
  TRecordingRoute(TduxSandboxServer& aServer, const std::string& aMethod, const std::string& aPath,
                  TReplyFn aFallback = {});
  void Script(std::vector<TReplyFn> aReplies);
  std::vector<TRecorded> Requests();
  std::size_t Count();
  // Waits until at least aCount requests have arrived; false after aTimeoutMs.
  bool WaitCount(std::size_t aCount, int aTimeoutMs);

private:
  std::mutex FLock;
  std::condition_variable FCond;
  std::vector<TRecorded> FRequests;
  std::vector<TReplyFn> FScript;
  std::size_t FScriptStart = 0;  // requests that arrived before the script was set
  TReplyFn FFallback;
};

// A reply with this status, JSON body and optional Retry-After.
TRecordingRoute::TReplyFn ReplyWith(int aStatus, std::string aJSON, std::string aRetryAfter = {});

// The payload of a compact JWT, parsed.
nlohmann::json JWTPayload(const std::string& aToken);

// A client pointed at a started sandbox (auto-approving consent). Two routes stand in front of the sandbox's own:
// POST /token records every token request and hands it to the sandbox's grant (TokenRoute), and /whoami
// answers {"email","scope"} of the caller its bearer token stands for, as the Calendar API checks it, or the
// API's 401.
class CloudSandboxTest : public ::testing::Test {
protected:
  void SetUp() override;
  // Stops the server first: its thread may still be in a route of a derived fixture, which is destroyed before
  // the server is.
  void TearDown() override { Server.Stop(); }
  std::string Whoami() const { return Server.BaseURL() + "/whoami"; }
  // The sandbox's grant, with the reply's expires_in replaced (or removed when aExpiresIn is empty).
  std::function<void(const TduxSandboxRequest&, TduxSandboxResponse&)> GrantExpiring(std::string aExpiresIn);
  void Grant(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse);
  // Makes a service account (one that may act for users when asked) and loads its key file into the client.
  nlohmann::json LoadServiceAccount(bool aCanActForUsers);
  // Status of the last reply the client's HTTP client received.
  int LastStatus();

  TduxSandboxServer Server;
  TTempFolder Temp;
  std::unique_ptr<TRecordingRoute> TokenRoute;
  std::unique_ptr<TTestCloudClient> Client = std::make_unique<TTestCloudClient>();
};
