#include "duxSandbox_CalendarAuth.h"

#include <sstream>

#include "duxSandbox_OAuth2.h"

namespace {

// Scopes of the Calendar API that allow changes.
bool ScopeAllowsWrite(const std::string& aScope) {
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

}  // namespace

bool TduxSandboxCalendarAuth::Authorize(const TduxSandboxRequest& aRequest, bool aWrite, TduxSandboxCaller& aCaller,
                                        TduxSandboxResponse& aResponse) const {
  std::string scope;
  if (!FProvider.CheckAuthorization(aRequest.Header("authorization"), &scope)) {
    aResponse.SetError(401, "Request is missing required authentication credential. Expected OAuth 2 access token, "
                            "login cookie or other valid authentication credential.",
                       "authError");
    aResponse.SetHeader("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\"");
    return false;
  }
  aCaller.Email = kSandboxUserEmail;
  aCaller.Scope = scope;
  aCaller.CanWrite = ScopeAllowsWrite(scope);
  if (aWrite && !aCaller.CanWrite) {
    aResponse.SetError(403, "Request had insufficient authentication scopes.", "insufficientPermissions");
    return false;
  }
  return true;
}
