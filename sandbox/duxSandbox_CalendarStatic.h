#pragma once
// The Calendar API's resources that no calendar store holds: the colour palette, the user's settings (with
// paging, sync tokens and watch channels) and the API's discovery document. Everything but the discovery
// document, which Google serves to anyone, is behind TduxSandboxCalendarAuth.
//
//   GET  /calendar/v3/colors                         "calendar#colors": the service's real palette
//   GET  /calendar/v3/users/me/settings              "calendar#settings", "?maxResults", "?pageToken",
//                                                    "?syncToken" (410 fullSyncRequired for one not issued here)
//   GET  /calendar/v3/users/me/settings/<id>         "calendar#setting", 404 notFound for an unknown id
//   POST /calendar/v3/users/me/settings/watch        an "api#channel" for the channel in the body
//   GET  /discovery/v1/apis/calendar/v3/rest         the discovery document, its rootUrl and baseUrl on the
//   GET  /$discovery/rest?version=v3                 host the request named

#include <memory>
#include <string>
#include <string_view>

#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_Router.h"

// The bytes of the reference files built into the library.
std::string_view SandboxCalendarDiscoveryText();
std::string_view SandboxCalendarColorsText();

class TduxSandboxCalendarStatic {
public:
  static constexpr const char* kColorsPath = "/calendar/v3/colors";
  static constexpr const char* kSettingsPath = "/calendar/v3/users/me/settings";
  static constexpr const char* kDiscoveryPath = "/discovery/v1/apis/calendar/v3/rest";
  // The service's own discovery address ("https://calendar-json.googleapis.com/$discovery/rest?version=v3").
  static constexpr const char* kDiscoveryV2Path = "/$discovery/rest";
  static constexpr int kDefaultPageSize = 100;
  static constexpr int kMaxPageSize = 250;
  // Lifetime of a watch channel when the body asks for none, and the longest one granted.
  static constexpr long long kChannelLifetimeMs = 7LL * 24 * 3600 * 1000;

  // aAuth must outlive the routes.
  explicit TduxSandboxCalendarStatic(const TduxSandboxCalendarAuth& aAuth);
  ~TduxSandboxCalendarStatic();

  // Adds the routes above. The object must outlive the router's use of them.
  void Register(TduxSandboxRouter& aRouter);

  // The settings every sandbox user has: id and value, in the order the list returns them.
  static const std::vector<std::pair<std::string, std::string>>& Settings();

private:
  struct TData;
  void HandleColors(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) const;
  void HandleSettings(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) const;
  void HandleWatch(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) const;
  void HandleDiscovery(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) const;

  const TduxSandboxCalendarAuth& FAuth;
  std::unique_ptr<TData> FData;
};
