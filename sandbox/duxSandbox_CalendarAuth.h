#pragma once
// Who calls the sandbox's Calendar API: every API request carries a bearer token, checked here before any
// route touches the store. Three kinds are accepted: the OAuth2 provider's access tokens, those it issued to a
// service account through the JWT-bearer grant at /token, and a service account's self-signed JWT.

#include <string>

#include "duxSandbox_Router.h"

class TduxSandboxOAuth2Provider;

// The caller a valid token stands for.
struct TduxSandboxCaller {
  // The user the request acts for: the sandbox user's e-mail for OAuth2 tokens, the service account's own
  // e-mail (or its "sub" when it may act for users) for service-account tokens.
  std::string Email;
  // Granted scopes, separated by blanks.
  std::string Scope;
  // True when a scope allows writes (calendar, calendar.events, ...); false for read-only scopes.
  bool CanWrite = false;
};

class TduxSandboxCalendarAuth {
public:
  // The e-mail the sandbox user (the one who signs in through the OAuth2 provider) has.
  static constexpr const char* kSandboxUserEmail = "user@vantrel-sandbox.test";

  explicit TduxSandboxCalendarAuth(const TduxSandboxOAuth2Provider& aProvider) : FProvider(aProvider) {}
  virtual ~TduxSandboxCalendarAuth() = default;

  // True with aCaller filled for a request with a valid token whose scopes allow the call (aWrite: the call
  // changes something). Otherwise fills aResponse with the service's error (401 with
  // WWW-Authenticate: reason required for a request without a bearer token, authError for an unknown or
  // expired token or a self-signed JWT that does not verify; 403 insufficientPermissions for a read-only
  // token on a write) and returns false. A self-signed JWT without a
  // "scope" claim gets the whole Calendar scope its audience stands for.
  virtual bool Authorize(const TduxSandboxRequest& aRequest, bool aWrite, TduxSandboxCaller& aCaller,
                         TduxSandboxResponse& aResponse) const;

protected:
  const TduxSandboxOAuth2Provider& FProvider;
};
