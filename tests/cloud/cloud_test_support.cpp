/*
 * Provides the shared helpers the cloud tests build on: a temporary folder for key files, a
 * recording route, a reply helper, a JWT payload reader and the CloudSandboxTest fixture. SetUp
 * starts the sandbox, points the client at it, places the recording route in front of the
 * provider's /token, and adds /whoami. The recording route logs each request under its lock, picks
 * a reply from the current script or the fallback, and runs that reply outside the lock. The
 * fallback is the sandbox's own grant, which GrantExpiring wraps to rewrite expires_in.
 */
#include "cloud_test_support.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "duxBase_Helpers.h"
#include "duxSandbox_CalendarAuth.h"

// mkdtemp replaces the trailing XXXXXX of the pattern in place, which is why the pattern is a
// mutable string that is read back as the folder's path; a failure throws, so a constructed folder
// always exists.
TTempFolder::TTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-cloud-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
}

TTempFolder::~TTempFolder() {
  // Removal errors are discarded, so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

std::string TTempFolder::Write(const std::string& aName, const std::string& aText) const {
  const std::string path = FPath + "/" + aName;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << aText;
  return path;
}

TRecordingRoute::TRecordingRoute(TduxSandboxServer& aServer, const std::string& aMethod, const std::string& aPath,
                                 TReplyFn aFallback)
    : FFallback(std::move(aFallback)) {
  // The request is recorded and its reply chosen under the lock. The reply itself runs after the
  // lock is released, so a slow reply does not block Requests, Count or WaitCount.
  aServer.Router().Add(aMethod, aPath, [this](const TduxSandboxRequest& q, TduxSandboxResponse& r) {
    TReplyFn reply;
    {
      std::lock_guard<std::mutex> g(FLock);
      FRequests.push_back({q.Method, q.Path, q.Query, q.Header("content-type"), q.Header("authorization"), q.Body});
      if (!FScript.empty()) {
        // Worked example: a script of two replies is set when three requests are already recorded,
        // so FScriptStart is 3. The 4th request gets index min(1,2)-1 = 0, the 5th gets index 1,
        // and the 6th gets min(3,2)-1 = 1 again, so the last reply repeats.
        const std::size_t i = std::min(FRequests.size() - FScriptStart, FScript.size()) - 1;
        reply = FScript[i];
      } else {
        reply = FFallback;
      }
    }
    // Notifies after the lock is released, so WaitCount wakes as each request arrives.
    FCond.notify_all();
    if (reply) reply(q, r);
  });
}

void TRecordingRoute::Script(std::vector<TReplyFn> aReplies) {
  std::lock_guard<std::mutex> g(FLock);
  FScript = std::move(aReplies);
  // Later replies are counted from here, so earlier requests do not use up the new script.
  FScriptStart = FRequests.size();
}

std::vector<TRecorded> TRecordingRoute::Requests() {
  std::lock_guard<std::mutex> g(FLock);
  return FRequests;
}

std::size_t TRecordingRoute::Count() {
  std::lock_guard<std::mutex> g(FLock);
  return FRequests.size();
}

bool TRecordingRoute::WaitCount(std::size_t aCount, int aTimeoutMs) {
  std::unique_lock<std::mutex> g(FLock);
  return FCond.wait_for(g, std::chrono::milliseconds(aTimeoutMs), [&] { return FRequests.size() >= aCount; });
}

TRecordingRoute::TReplyFn ReplyWith(int aStatus, std::string aJSON, std::string aRetryAfter) {
  return [aStatus, aJSON, aRetryAfter](const TduxSandboxRequest&, TduxSandboxResponse& r) {
    r.SetJSON(aStatus, aJSON);
    // The Retry-After header is added only when a value was given.
    if (!aRetryAfter.empty()) r.SetHeader("retry-after", aRetryAfter);
  };
}

nlohmann::json JWTPayload(const std::string& aToken) {
  const std::size_t first = aToken.find('.');
  const std::size_t second = aToken.find('.', first + 1);
  // A token with fewer than two dots yields an empty JSON value instead of a parse of garbage.
  if (first == std::string::npos || second == std::string::npos) return {};
  return nlohmann::json::parse(BytesToString(DecodeBase64URL(aToken.substr(first + 1, second - first - 1))));
}

void CloudSandboxTest::SetUp() {
  Server.Start();
  // With auto-approve on, a browser visit to the consent page completes without any user action.
  Server.OAuth2().SetAutoApprove(true);
  Client->UseSandbox(Server.BaseURL(), Server.CAFile());
  // Later registrations win among equal prefixes: this one stands in front of the provider's /token.
  TokenRoute = std::make_unique<TRecordingRoute>(
      Server, "POST", "/token", [this](const TduxSandboxRequest& q, TduxSandboxResponse& r) { Grant(q, r); });
  Server.Router().Add("", "/whoami", [this](const TduxSandboxRequest& q, TduxSandboxResponse& r) {
    TduxSandboxCalendarAuth auth(Server.OAuth2());
    TduxSandboxCaller caller;
    // When Authorize refuses, the response it has already written is sent unchanged.
    if (auth.Authorize(q, false, caller, r))
      r.SetJSON(200, nlohmann::json{{"email", caller.Email}, {"scope", caller.Scope}}.dump());
  });
}

void CloudSandboxTest::Grant(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  Server.OAuth2().ServiceAccounts().HandleGrant(aRequest, aResponse);
}

std::function<void(const TduxSandboxRequest&, TduxSandboxResponse&)> CloudSandboxTest::GrantExpiring(
    std::string aExpiresIn) {
  return [this, aExpiresIn](const TduxSandboxRequest& q, TduxSandboxResponse& r) {
    Grant(q, r);
    // The sandbox's reply is parsed, and expires_in is removed or replaced by aExpiresIn read as
    // JSON. So "1" becomes a number and "\"soon\"" a string. The rewritten body keeps the original
    // status.
    nlohmann::json body = nlohmann::json::parse(r.Body);
    if (aExpiresIn.empty())
      body.erase("expires_in");
    else
      body["expires_in"] = nlohmann::json::parse(aExpiresIn);
    r.SetJSON(r.Status, body.dump());
  };
}

nlohmann::json CloudSandboxTest::LoadServiceAccount(bool aCanActForUsers) {
  const std::string key = Server.OAuth2().ServiceAccounts().CreateServiceAccount(Server.BaseURL(), {}, aCanActForUsers);
  // The key is written to key.json in the temp folder and loaded from there, and authentication is
  // then switched to JWT.
  Client->LoadSettingsFromFile(Temp.Write("key.json", key));
  Client->GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaJWT;
  return nlohmann::json::parse(key);
}

int CloudSandboxTest::LastStatus() {
  TduxHTTP2Response* response = Client->GetHTTPClient().Response();
  // Returns 0 when no reply has been received yet.
  return response ? response->Status() : 0;
}
