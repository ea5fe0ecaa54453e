/*
 * Serves the Calendar API resources that need no calendar store: a fixed colour palette, twelve
 * fixed user settings with paging, sync tokens and single reads, settings watch channels, and the
 * discovery document. Register binds each route to a handler method of this object, so the object
 * must stay alive while the router uses them. Every handler except the discovery one checks the
 * bearer token through the shared authorization object before it answers. The colour text is
 * parsed and re-serialized once in the constructor. The much larger discovery document is parsed
 * on its first request and then copied for each reply, so that its URLs can name the host the
 * request used.
 */
#include "duxSandbox_CalendarStatic.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

// Settings do not change in the sandbox, so one sync token covers every user for the whole run.
constexpr const char* kSyncToken = "CPDAlvWDx3ASABgBIOCSsqAD";
// The moment the settings were "last changed", in microseconds as the service's setting etags count.
constexpr long long kSettingsChanged = 1700000000000000LL;
// Page tokens are this prefix followed by the index of the first setting of the next page, e.g.
// "sbx-settings-page.5" after a first page of five.
constexpr const char* kPagePrefix = "sbx-settings-page.";

// Compact output (indent -1); invalid UTF-8 in a value is replaced instead of making dump throw.
std::string Dump(const nlohmann::json& aValue) {
  return aValue.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each setting gets its own quoted etag: the base moment plus its position in Settings(), so the
// first setting has the base value and the twelfth base + 11. These never change while the list is
// fixed.
std::string SettingEtag(std::size_t aIndex) {
  return "\"" + std::to_string(kSettingsChanged + static_cast<long long>(aIndex)) + "\"";
}

// A positive decimal number; false for anything else.
bool ReadCount(const std::string& aText, long long& aValue) {
  // from_chars must consume the whole text, so "12abc" or an empty text fails; the range checks
  // (at least 1, not negative) are left to the callers.
  auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return ec == std::errc{} && end == aText.data() + aText.size();
}

// Wall-clock milliseconds since 1970, the unit channel expirations are given in.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Defined only here, so the header can declare the JSON-holding members without including the JSON
// library; Colors holds the palette text ready to send.
struct TduxSandboxCalendarStatic::TData {
  // Parsed on first use, so that a server which never serves it does not pay for the large document.
  std::once_flag DiscoveryParsed;
  nlohmann::json Discovery;
  std::string Colors;
};

TduxSandboxCalendarStatic::TduxSandboxCalendarStatic(const TduxSandboxCalendarAuth& aAuth)
    : FAuth(aAuth), FData(std::make_unique<TData>()) {
  // ordered_json keeps the members in the order of the built-in text, and the compact dump is made
  // once and sent unchanged by every colors request. A malformed built-in text makes parse throw
  // here, at construction.
  FData->Colors = nlohmann::ordered_json::parse(SandboxCalendarColorsText()).dump();
}

TduxSandboxCalendarStatic::~TduxSandboxCalendarStatic() = default;

// A function-local static is built once on first call (thread-safe since C++11) and returned by
// reference for the life of the program. HandleSettings relies on the positions in this list for
// its etags and page tokens.
const std::vector<std::pair<std::string, std::string>>& TduxSandboxCalendarStatic::Settings() {
  // The values a new account has, in the service's order (by id).
  static const std::vector<std::pair<std::string, std::string>> kSettings = {
      {"autoAddHangouts", "false"},
      {"dateFieldOrder", "MDY"},
      {"defaultEventLength", "60"},
      {"format24HourTime", "false"},
      {"hideInvitations", "false"},
      {"hideWeekends", "false"},
      {"locale", "en"},
      {"remindOnRespondedEventsOnly", "false"},
      {"showDeclinedEvents", "true"},
      {"timezone", "UTC"},
      {"useKeyboardShortcuts", "true"},
      {"weekStart", "0"}};
  return kSettings;
}

void TduxSandboxCalendarStatic::Register(TduxSandboxRouter& aRouter) {
  // Each lambda captures this, which is why the object must outlive the router. The settings route
  // also serves paths below it, from which HandleSettings reads a setting id.
  aRouter.Add("GET", kColorsPath, [this](const TduxSandboxRequest& q, TduxSandboxResponse& r) { HandleColors(q, r); });
  aRouter.Add("GET", kSettingsPath,
              [this](const TduxSandboxRequest& q, TduxSandboxResponse& r) { HandleSettings(q, r); });
  aRouter.Add("POST", std::string(kSettingsPath) + "/watch",
              [this](const TduxSandboxRequest& q, TduxSandboxResponse& r) { HandleWatch(q, r); });
  // Both discovery addresses share one handler, which tells them apart by path.
  aRouter.Add("GET", kDiscoveryPath,
              [this](const TduxSandboxRequest& q, TduxSandboxResponse& r) { HandleDiscovery(q, r); });
  aRouter.Add("GET", kDiscoveryV2Path,
              [this](const TduxSandboxRequest& q, TduxSandboxResponse& r) { HandleDiscovery(q, r); });
}

void TduxSandboxCalendarStatic::HandleColors(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) const {
  // Anything but the exact colors path is 404, decided before any authorization.
  if (aRequest.Path != kColorsPath) return aResponse.SetError(404, "Not Found", "notFound");
  TduxSandboxCaller caller;
  // On false the handler returns without writing anything, leaving the response as Authorize left
  // it.
  if (!FAuth.Authorize(aRequest, false, caller, aResponse)) return;
  aResponse.SetJSON(200, FData->Colors);
}

void TduxSandboxCalendarStatic::HandleSettings(const TduxSandboxRequest& aRequest,
                                               TduxSandboxResponse& aResponse) const {
  std::string path = aRequest.Path;
  std::string id;
  // A path longer than the settings path names one setting, the text after the following slash,
  // percent-decoded: ".../settings/timezone" gives "timezone". The id is checked before
  // authorization, so a malformed one is 404 even without a token.
  if (path.size() > std::string_view(kSettingsPath).size()) {
    id = SandboxPercentDecode(path.substr(std::string_view(kSettingsPath).size() + 1), false);
    if (id.empty() || id.find('/') != std::string::npos) return aResponse.SetError(404, "Not Found", "notFound");
  }
  TduxSandboxCaller caller;
  if (!FAuth.Authorize(aRequest, false, caller, aResponse)) return;
  const auto& settings = Settings();

  if (!id.empty()) {
    auto it = std::find_if(settings.begin(), settings.end(), [&](const auto& s) { return s.first == id; });
    if (it == settings.end()) return aResponse.SetError(404, "Not Found", "notFound");
    // The setting's position doubles as its etag offset, so the single read and the list report
    // the same etag for it; the etag also goes out as a response header.
    std::size_t index = static_cast<std::size_t>(it - settings.begin());
    aResponse.SetJSON(200, Dump({{"kind", "calendar#setting"},
                                 {"etag", SettingEtag(index)},
                                 {"id", it->first},
                                 {"value", it->second}}));
    aResponse.SetHeader("etag", SettingEtag(index));
    return;
  }

  // maxResults must be at least 1, and larger values are cut to kMaxPageSize, so "1000" gives
  // pages of 250.
  long long pageSize = kDefaultPageSize;
  std::string maxResults = aRequest.QueryParam("maxResults");
  if (!maxResults.empty()) {
    if (!ReadCount(maxResults, pageSize) || pageSize < 1)
      return aResponse.SetError(400, "Invalid value for: " + maxResults + " is not a valid value", "invalid");
    pageSize = std::min<long long>(pageSize, kMaxPageSize);
  }
  std::string syncToken = aRequest.QueryParam("syncToken");
  // Only the one fixed token is accepted; any other non-empty token gets 410 fullSyncRequired in
  // the calendar domain.
  if (!syncToken.empty() && syncToken != kSyncToken)
    return aResponse.SetError(410, "Sync token is no longer valid, a full sync is required.", "fullSyncRequired",
                              "calendar");
  // Since any sync token of this run nothing has changed: an incremental list is empty.
  std::size_t count = syncToken.empty() ? settings.size() : 0;
  long long offset = 0;
  std::string pageToken = aRequest.QueryParam("pageToken");
  // A page token must be the prefix plus an offset that lies inside the current list. With a sync
  // token count is 0, so any page token is refused. Example: twelve settings and maxResults 5: the
  // first page gives items 0-4 and the token ending ".5", the second gives 5-9 and ".10", and the
  // third gives 10-11 and the sync token instead of a page token.
  if (!pageToken.empty()) {
    if (!pageToken.starts_with(kPagePrefix) ||
        !ReadCount(pageToken.substr(std::string_view(kPagePrefix).size()), offset) || offset < 0 ||
        static_cast<unsigned long long>(offset) >= count)
      return aResponse.SetError(400, "Invalid page token value", "invalid");
  }
  nlohmann::json items = nlohmann::json::array();
  // offset is below count (at most twelve) and pageSize at most 250, so the sum stays small.
  std::size_t end = std::min(count, static_cast<std::size_t>(offset + pageSize));
  for (std::size_t i = static_cast<std::size_t>(offset); i < end; ++i)
    items.push_back({{"kind", "calendar#setting"},
                     {"etag", SettingEtag(i)},
                     {"id", settings[i].first},
                     {"value", settings[i].second}});
  // The collection etag is the base moment plus 1000, a value no single setting's etag reaches
  // while there are fewer than 1000 settings.
  nlohmann::json reply = {{"kind", "calendar#settings"},
                          {"etag", "\"" + std::to_string(kSettingsChanged + 1000) + "\""}};
  // Exactly one token is set: a next page token while items remain, else the sync token a client
  // keeps for its next incremental request.
  if (end < count)
    reply["nextPageToken"] = kPagePrefix + std::to_string(end);
  else
    reply["nextSyncToken"] = kSyncToken;
  reply["items"] = std::move(items);
  aResponse.SetJSON(200, Dump(reply));
}

void TduxSandboxCalendarStatic::HandleWatch(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) const {
  // Only the exact watch path is answered; anything below it is 404.
  if (aRequest.Path != std::string(kSettingsPath) + "/watch") return aResponse.SetError(404, "Not Found", "notFound");
  TduxSandboxCaller caller;
  if (!FAuth.Authorize(aRequest, false, caller, aResponse)) return;
  // The parsed body is only used if it is a JSON object; anything else is a 400 parse error.
  nlohmann::json body = SandboxParseJSON(aRequest.Body);
  if (!body.is_object()) return aResponse.SetError(400, "Parse Error", "parseError");
  // text reads a string member and gives an empty text for a missing or non-string one, so a
  // numeric id counts as missing.
  auto text = [&](const char* aName) {
    auto it = body.find(aName);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string{};
  };
  std::string id = text("id"), type = text("type"), address = text("address");
  if (id.empty()) return aResponse.SetError(400, "Required", "required");
  if (type != "web_hook" && type != "webhook")
    return aResponse.SetError(400, "Invalid value for type: " + type, "invalid");
  if (address.empty()) return aResponse.SetError(400, "Required", "required");
  if (!SandboxLowerCase(address).starts_with("https://"))
    return aResponse.SetError(400, "WebHook callback must be HTTPS: " + address, "push.webhookUrlNotHttps");

  // Example: the default is now + 7 days. A requested expiration of now + 1 hour gives that. One
  // of now + 30 days is cut to the default, and one in the past is ignored for the default. A
  // value that is neither an integer nor a decimal text is 400.
  long long now = NowMs();
  long long expiration = now + kChannelLifetimeMs;
  if (auto it = body.find("expiration"); it != body.end() && !it->is_null()) {
    long long asked = 0;
    bool ok = it->is_number_integer() ? (asked = it->get<long long>(), true)
                                      : it->is_string() && ReadCount(it->get<std::string>(), asked);
    if (!ok) return aResponse.SetError(400, "Invalid value for expiration", "invalid");
    if (asked > now) expiration = std::min(asked, expiration);
  }
  // The resource id names the watched collection, the same for every channel on it.
  std::string resourceId = SandboxSHA256Hex("settings:" + caller.Email).substr(0, 27);
  nlohmann::json reply = {{"kind", "api#channel"},
                          {"id", id},
                          {"resourceId", resourceId},
                          {"resourceUri", "https://" + aRequest.Authority + kSettingsPath + "?alt=json"},
                          {"expiration", std::to_string(expiration)}};
  // The token is echoed only when the body gave a non-empty string.
  if (std::string token = text("token"); !token.empty()) reply["token"] = token;
  aResponse.SetJSON(200, Dump(reply));
}

void TduxSandboxCalendarStatic::HandleDiscovery(const TduxSandboxRequest& aRequest,
                                                TduxSandboxResponse& aResponse) const {
  // The older discovery path is answered as it is; the service's own address only with version=v3
  // in the query.
  bool v1 = aRequest.Path == kDiscoveryPath;
  bool v2 = aRequest.Path == kDiscoveryV2Path && aRequest.QueryParam("version") == "v3";
  if (!v1 && !v2) return aResponse.SetError(404, "Not Found", "notFound");
  // call_once parses the built-in text the first time either address is asked for. Concurrent
  // first requests wait for that one parse, and later requests only read the parsed document.
  std::call_once(FData->DiscoveryParsed,
                 [this] { FData->Discovery = nlohmann::json::parse(SandboxCalendarDiscoveryText()); });
  // A copy for each request, because rootUrl and baseUrl are rewritten for the host the request
  // named; the parsed original stays untouched.
  nlohmann::json document = FData->Discovery;
  // Generated and discovery-driven clients put every request under these two.
  std::string root = "https://" + aRequest.Authority + "/";
  document["rootUrl"] = root;
  document["baseUrl"] = root + document.value("servicePath", std::string("calendar/v3/"));
  // mtlsRootUrl is rewritten only when the document has one, so no member is added.
  if (document.contains("mtlsRootUrl")) document["mtlsRootUrl"] = root;
  aResponse.SetJSON(200, Dump(document));
}
