/*
 * Checks the bearer token of each Calendar API request, works out which caller it stands for and
 * whether that caller may write. Authorize takes the token out of the Authorization header and
 * first asks the OAuth2 provider about it. Failing that, it tries the token as a service account's
 * self-signed JWT. It then turns the granted scopes into CanWrite. Each refusal is written into
 * the response as the service's error body, and a 401 also carries a WWW-Authenticate challenge.
 */
#include "duxSandbox_CalendarAuth.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "duxSandbox_OAuth2.h"

namespace {

// Scopes of the Calendar API that allow changes.
bool ScopeAllowsWrite(const std::string& aScope) {
  // Scopes are separated by blanks, and one write scope among read-only ones is enough. An empty
  // scope string yields false.
  std::istringstream words(aScope);
  std::string word;
  while (words >> word) {
    if (word == "https://www.googleapis.com/auth/calendar" ||
        word == "https://www.googleapis.com/auth/calendar.events" ||
        word == "https://www.googleapis.com/auth/calendar.app.created" ||
        word == "https://www.googleapis.com/auth/calendar.calendarlist" ||
        word == "https://www.googleapis.com/auth/calendar.calendars" ||
        word == "https://www.googleapis.com/auth/calendar.acls" ||
        word == "https://www.googleapis.com/auth/calendar.events.owned")
      return true;
  }
  return false;
}

// "Bearer <token>", the scheme in any case; empty for anything else.
std::string BearerToken(const std::string& aHeader) {
  std::size_t space = aHeader.find(' ');
  if (space == std::string::npos || SandboxLowerCase(aHeader.substr(0, space)) != "bearer") return {};
  // Extra blanks between the scheme and the token are skipped and trailing ones cut, so "Bearer
  // abc " gives "abc". A bare "Bearer " or "Bearer" gives an empty token, which Authorize treats
  // as missing.
  std::size_t start = aHeader.find_first_not_of(' ', space);
  if (start == std::string::npos) return {};
  std::size_t end = aHeader.find_last_not_of(' ');
  return aHeader.substr(start, end + 1 - start);
}

// The Calendar API's 401: the error names the header that failed, as the service's does. The service words
// the reply as a whole (aMessage) apart from its one error (aDetail).
void AuthError(TduxSandboxResponse& aResponse, const std::string& aMessage, const std::string& aReason,
               const std::string& aDetail, const std::string& aChallenge) {
  nlohmann::json error = {{"error",
                           {{"errors", nlohmann::json::array({{{"domain", "global"},
                                                               {"reason", aReason},
                                                               {"message", aDetail},
                                                               {"locationType", "header"},
                                                               {"location", "Authorization"}}})},
                            {"code", 401},
                            {"message", aMessage}}}};
  // The body follows the service's error layout: one entry in errors, located at the Authorization
  // header, beside the overall message.
  aResponse.SetJSON(401, error.dump());
  aResponse.SetHeader("WWW-Authenticate", aChallenge);
}

}  // namespace

bool TduxSandboxCalendarAuth::Authorize(const TduxSandboxRequest& aRequest, bool aWrite, TduxSandboxCaller& aCaller,
                                        TduxSandboxResponse& aResponse) const {
  // The header is looked up by its lower-case name. The whole header, not only the token, goes to
  // the provider below.
  std::string header = aRequest.Header("authorization");
  std::string token = BearerToken(header);
  if (token.empty()) {
    AuthError(aResponse,
              "Request is missing required authentication credential. Expected OAuth 2 access token, login cookie "
              "or other valid authentication credential.",
              "required", "Login Required.", "Bearer realm=\"https://accounts.google.com/\"");
    return false;
  }
  std::string scope;
  TduxSandboxServiceAccountIdentity identity;
  // Provider tokens are tried first, and the call is handed scope to fill.
  if (FProvider.CheckAuthorization(header, &scope)) {
    // The provider's tokens of the JWT-bearer grant stand for a service account (or the user it acts for).
    aCaller.Email = FProvider.ServiceAccounts().TokenIdentity(token, identity) ? identity.Email : kSandboxUserEmail;
  } else if (std::string why; std::count(token.begin(), token.end(), '.') == 2 &&
                              FProvider.ServiceAccounts().CheckSelfSignedJWT(token, aRequest.Authority, identity, why)) {
    aCaller.Email = identity.Email;
    scope = identity.Scope;
  } else {
    AuthError(aResponse, "Invalid Credentials", "authError", "Invalid Credentials",
              "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
    return false;
  }
  // The caller is filled before the scope check, so on a 403 aCaller still holds the identity and
  // scopes.
  aCaller.Scope = scope;
  aCaller.CanWrite = ScopeAllowsWrite(scope);
  // Any accepted token may read. Only a write needs one of the write scopes, so a token holding
  // none of them gets 403 on a write but passes on a GET.
  if (aWrite && !aCaller.CanWrite) {
    aResponse.SetError(403, "Request had insufficient authentication scopes.", "insufficientPermissions");
    return false;
  }
  return true;
}
