#pragma once
// The sandbox's OAuth2 provider: a local stand-in for Google's consent page and token endpoint, so the
// desktop client signs in without a Google account. It follows RFC 6749 (authorization-code, refresh and
// client-credentials grants), RFC 7636 (PKCE) and RFC 8252 (loopback redirects of native apps).
//
//   GET  /o/oauth2/auth      checks the request; answers a consent page with Allow and Deny, or at once a
//                            302 with the code when auto-approval is on (option, SetAutoApprove, or the query
//                            flag "sandbox_auto_approve=1")
//   POST /o/oauth2/approve   the consent page's form ("consent_id", "decision" = "allow" or "deny")
//   POST /o/oauth2/token     the token endpoint (form bodies only; client secret in the form or HTTP Basic)
//   POST /token              the same, as Google's oauth2.googleapis.com/token; on both the JWT-bearer grant of
//                            service accounts goes to TduxSandboxServiceAccounts (form or JSON body)
//   GET  /tokeninfo          "?access_token=..." or an Authorization bearer: 200 {"aud","azp","scope",
//                            "expires_in"} for a live token, else 400 {"error":"invalid_token"}
//   POST /tokeninfo          the same, the token also in a form body
//
// Every token, code and consent id is an opaque random string of URL-safe characters, so a client may put it
// into a form body without encoding it. SaveState and LoadState carry the clients, the refresh tokens and the
// service accounts over a restart (the server's data folder); codes, consents and access tokens stay with the
// run, so a client that signed in before a restart refreshes once after it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "duxSandbox_Router.h"
#include "duxSandbox_ServiceAccounts.h"

struct TduxSandboxOAuth2Client {
  std::string ClientId, ClientSecret;  // an empty secret makes a public client (authenticated by its id alone)
};

struct TduxSandboxOAuth2Options {
  // Empty: one test client with the id TduxSandboxOAuth2Provider::kDefaultClientId and a random secret made
  // when the provider is created.
  std::vector<TduxSandboxOAuth2Client> Clients;
  // Skip the consent page: the authorization request is answered with the redirect carrying the code.
  bool AutoApprove = false;
  std::chrono::seconds AccessTokenLifetime{3600};
  std::chrono::seconds CodeLifetime{60};
};

class TduxSandboxOAuth2Provider {
public:
  static constexpr const char* kDefaultClientId = "vantrel-sandbox.apps.sandbox";
  static constexpr const char* kAuthPath = "/o/oauth2/auth";
  static constexpr const char* kApprovePath = "/o/oauth2/approve";
  static constexpr const char* kTokenPath = "/o/oauth2/token";
  static constexpr const char* kTokenInfoPath = "/tokeninfo";
  // Google's oauth2.googleapis.com/token: the same grants as kTokenPath, and the service accounts' JWTs.
  static constexpr const char* kServiceTokenPath = TduxSandboxServiceAccounts::kTokenPath;
  // Unanswered consent pages and unredeemed codes kept at most; beyond that the oldest is dropped.
  static constexpr std::size_t kMaxPendingConsents = 256;
  static constexpr std::size_t kMaxCodes = 256;
  // How long a consent page stays answerable.
  static constexpr std::chrono::seconds kConsentLifetime{600};

  explicit TduxSandboxOAuth2Provider(TduxSandboxOAuth2Options aOptions = {});
  TduxSandboxOAuth2Provider(const TduxSandboxOAuth2Provider&) = delete;
  TduxSandboxOAuth2Provider& operator=(const TduxSandboxOAuth2Provider&) = delete;

  // Adds the routes above. The provider must outlive the router's use of them.
  void Register(TduxSandboxRouter& aRouter);

  // Fixed at construction (or by LoadState before the routes are served); safe to read from any thread.
  const std::vector<TduxSandboxOAuth2Client>& Clients() const { return FClients; }

  // Settings that apply from the next request on.
  void SetAutoApprove(bool aOn);
  bool AutoApprove() const;
  void SetAccessTokenLifetime(std::chrono::seconds aLifetime);  // for access tokens issued from now on
  void SetCodeLifetime(std::chrono::seconds aLifetime);         // for codes issued from now on
  std::chrono::seconds AccessTokenLifetime() const;

  // The service accounts whose JWTs /token trades for this provider's access tokens.
  TduxSandboxServiceAccounts& ServiceAccounts() { return FServiceAccounts; }
  const TduxSandboxServiceAccounts& ServiceAccounts() const { return FServiceAccounts; }

  // True for "Bearer <token>" (scheme in any case) naming a live access token; its scope goes to aScope.
  bool CheckAuthorization(const std::string& aAuthorizationHeader, std::string* aScope = nullptr) const;
  // A live access token for the client and scope, without any grant behind it (for tests of other routes).
  std::string IssueAccessToken(const std::string& aClientId, const std::string& aScope);

  // ---- state kept across runs ----
  // {"clients":[{"id","secret"}...],"refreshTokens":{token:{"clientId","scope","grant"}},"serviceAccounts":...}
  nlohmann::json SaveState() const;
  // Takes the saved refresh tokens and service accounts; the saved clients replace the default client made
  // at construction (so its secret stays the same across runs), while clients given in the options stay.
  // Call before Register. Throws std::runtime_error for a state it cannot read, changing nothing then.
  void LoadState(const nlohmann::json& aState);
  // Called (from any thread, with the lock of what changed held: it must not call the provider) when what
  // SaveState returns has changed, in the order of the changes. aChange holds the changed pieces whole:
  // {"refreshTokens":{token: grant or null}} or {"serviceAccounts": the whole "serviceAccounts"}. Set
  // before the routes are served.
  void SetChangeHook(std::function<void(const nlohmann::json& aChange)> aHook);
  void NotifyChanged(const nlohmann::json& aChange) const;

  // Counters for tests.
  uint64_t TokenRequests() const { return FTokenRequests.load(); }    // token endpoint requests answered
  uint64_t AccessTokensIssued() const { return FAccessTokensIssued.load(); }

private:
  using TClock = std::chrono::steady_clock;
  struct TConsent {
    std::string ClientId, RedirectUri, Scope, State, Challenge, ChallengeMethod;
    TClock::time_point Expires;
    uint64_t Sequence = 0;
  };
  struct TCode {
    std::string ClientId, RedirectUri, Scope, Challenge, ChallengeMethod;
    TClock::time_point Expires;
    uint64_t Sequence = 0;
    bool Redeemed = false;  // kept until it expires, so that a second use can revoke what the first got
  };
  struct TAccessToken {
    std::string ClientId, Scope, Grant;  // Grant: the code the tokens came from (empty for none)
    TClock::time_point Expires;
  };
  struct TRefreshToken {
    std::string ClientId, Scope, Grant;
  };

  void HandleAuth(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse);
  void HandleApprove(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse);
  void DispatchToken(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse);
  void HandleToken(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse);
  void HandleTokenInfo(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse);

  const TduxSandboxOAuth2Client* FindClient(const std::string& aClientId) const;
  // The code redirect of an approved request (the lock is held).
  std::string ApproveLocked(const TConsent& aConsent);
  std::string IssueAccessTokenLocked(const std::string& aClientId, const std::string& aScope,
                                     const std::string& aGrant, TClock::time_point aNow);
  void RevokeGrantLocked(const std::string& aGrant);
  void PruneLocked(TClock::time_point aNow);
  void GrantCode(const std::map<std::string, std::string>& aForm, const TduxSandboxOAuth2Client& aClient,
                 TduxSandboxResponse& aResponse);
  void GrantRefresh(const std::map<std::string, std::string>& aForm, const TduxSandboxOAuth2Client& aClient,
                    TduxSandboxResponse& aResponse);
  void GrantClientCredentials(const std::map<std::string, std::string>& aForm,
                              const TduxSandboxOAuth2Client& aClient, TduxSandboxResponse& aResponse);

  bool FDefaultClient;  // FClients is the default client made at construction
  std::vector<TduxSandboxOAuth2Client> FClients;
  std::function<void(const nlohmann::json&)> FOnChange;
  mutable std::mutex FLock;
  bool FAutoApprove;
  std::chrono::seconds FAccessTokenLifetime;
  std::chrono::seconds FCodeLifetime;
  uint64_t FSequence = 0;
  std::map<std::string, TConsent> FConsents;
  std::map<std::string, TCode> FCodes;
  std::map<std::string, TAccessToken> FAccessTokens;
  std::map<std::string, TRefreshToken> FRefreshTokens;
  std::atomic<uint64_t> FTokenRequests{0};
  std::atomic<uint64_t> FAccessTokensIssued{0};
  TduxSandboxServiceAccounts FServiceAccounts{*this};
};
