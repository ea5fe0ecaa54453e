/*
 * Backs the router's request and response types and its dispatch. Handle holds the shared lock
 * only long enough to pick the longest matching prefix and copy its handler, then runs the copy
 * unlocked, so Add and Remove never wait on a running handler. Header names on both sides are
 * compared without regard to ASCII case, and SetError builds its JSON body through SetJSON. The
 * free helpers serve routes and wire code, among them a JSON parse that refuses deep nesting
 * before it parses anything.
 */
#include "duxSandbox_Router.h"

#include "duxBase_Helpers.h"

#include <openssl/evp.h>

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

namespace {

// Only ASCII letters are folded; other bytes, UTF-8 included, must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The reason keys Google's APIs put into "errors[].reason" for the common codes.
const char* DefaultErrorReason(int aStatus) {
  // SetError falls back to this when no reason is given; any code not listed, including other 4xx
  // and 5xx codes, gets the generic reason.
  switch (aStatus) {
    case 400: return "badRequest";
    case 401: return "authError";
    case 403: return "forbidden";
    case 404: return "notFound";
    case 405: return "httpMethodNotAllowed";
    case 409: return "conflict";
    case 410: return "deleted";
    case 412: return "conditionNotMet";
    case 413: return "uploadTooLarge";
    case 429: return "rateLimitExceeded";
    case 501: return "notImplemented";
    case 500:
    case 502:
    case 503:
    case 504: return "backendError";
    default: return "error";
  }
}

// A path shorter than the prefix fails the compare. The byte after the prefix must be '/' unless
// the prefix already ends in one: "/api/" matches "/api/v1" but not "/api", and an empty prefix
// matches every path.
bool PrefixMatches(const std::string& aPrefix, const std::string& aPath) {
  if (aPath.compare(0, aPrefix.size(), aPrefix) != 0) return false;
  if (aPath.size() == aPrefix.size()) return true;
  return aPrefix.empty() || aPrefix.back() == '/' || aPath[aPrefix.size()] == '/';
}

}  // namespace

// ---- Request ---------------------------------------------------------------------------------

std::string TduxSandboxRequest::Header(std::string_view aName) const {
  // Returns the first match in arrival order; an empty result cannot tell an absent header from an
  // empty one, hence HasHeader.
  for (const auto& [name, value] : Headers)
    if (EqualsIgnoreCase(name, aName)) return value;
  return {};
}

bool TduxSandboxRequest::HasHeader(std::string_view aName) const {
  for (const auto& header : Headers)
    if (EqualsIgnoreCase(header.first, aName)) return true;
  return false;
}

// Splits before decoding, so an encoded "%26" or "%3D" stays inside its value. Empty pieces are
// skipped and a piece without '=' gets an empty value: "a=1&&b&c=x%20y+z" gives (a,1), (b,"") and
// (c,"x y z").
std::vector<std::pair<std::string, std::string>> TduxSandboxRequest::QueryParams() const {
  std::vector<std::pair<std::string, std::string>> result;
  std::string_view rest = Query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos)
      result.emplace_back(SandboxPercentDecode(part, true), std::string{});
    else
      result.emplace_back(SandboxPercentDecode(part.substr(0, eq), true),
                          SandboxPercentDecode(part.substr(eq + 1), true));
  }
  return result;
}

std::string TduxSandboxRequest::QueryParam(std::string_view aName, const std::string& aDefault) const {
  for (auto& [name, value] : QueryParams())
    if (name == aName) return value;
  return aDefault;
}

// ---- Response --------------------------------------------------------------------------------

void TduxSandboxResponse::SetHeader(const std::string& aName, const std::string& aValue) {
  // Drops every header of that name in any case, so the new one is the only one and sits at the
  // end.
  std::erase_if(Headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, aName); });
  Headers.emplace_back(aName, aValue);
}

std::string TduxSandboxResponse::Header(std::string_view aName) const {
  for (const auto& [name, value] : Headers)
    if (EqualsIgnoreCase(name, aName)) return value;
  return {};
}

void TduxSandboxResponse::SetJSON(int aStatus, std::string aJSON) {
  Status = aStatus;
  Body = std::move(aJSON);
  // A body source, when set, is sent instead of Body, so it must go or an earlier streamed body
  // would replace this JSON.
  BodySource.reset();
  SetHeader("content-type", "application/json; charset=UTF-8");
}

void TduxSandboxResponse::SetError(int aStatus, const std::string& aMessage, const std::string& aReason,
                                   const std::string& aDomain, const std::string& aLocationType,
                                   const std::string& aLocation) {
  // An empty domain or reason falls back to "global" or the status's default reason, and the
  // location pair is added only when a location is given, with its type as passed. SetError(404,
  // "Not Found") yields code 404, message "Not Found" and one errors entry with domain global,
  // reason notFound and the same message.
  nlohmann::json detail = {{"domain", aDomain.empty() ? std::string("global") : aDomain},
                           {"reason", aReason.empty() ? DefaultErrorReason(aStatus) : aReason},
                           {"message", aMessage}};
  if (!aLocation.empty()) {
    detail["locationType"] = aLocationType;
    detail["location"] = aLocation;
  }
  nlohmann::json error = {
      {"error", {{"code", aStatus}, {"message", aMessage}, {"errors", nlohmann::json::array({std::move(detail)})}}}};
  // Invalid UTF-8 in the message, which may come from an exception or from query text, is replaced
  // instead of making dump throw.
  SetJSON(aStatus, error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

uint64_t TduxSandboxResponse::BodySize() const { return BodySource ? BodySource->Size() : Body.size(); }

// ---- Router ----------------------------------------------------------------------------------

void TduxSandboxRouter::Add(const std::string& aMethod, const std::string& aPathPrefix,
                            TduxSandboxHandler aHandler) {
  std::unique_lock lock(FLock);
  // "*" is stored as "", so both spellings match any method and Remove finds the route under
  // either. Duplicates are kept, and Handle prefers the last one.
  FRoutes.push_back({aMethod == "*" ? std::string{} : aMethod, aPathPrefix, std::move(aHandler)});
}

bool TduxSandboxRouter::Remove(const std::string& aMethod, const std::string& aPathPrefix) {
  std::string method = aMethod == "*" ? std::string{} : aMethod;
  std::unique_lock lock(FLock);
  return std::erase_if(FRoutes, [&](const TRoute& r) { return r.Method == method && r.Prefix == aPathPrefix; }) > 0;
}

void TduxSandboxRouter::Handle(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) const {
  TduxSandboxHandler handler;
  bool pathKnown = false;
  {
    std::shared_lock lock(FLock);
    const TRoute* best = nullptr;
    for (const TRoute& route : FRoutes) {
      if (!PrefixMatches(route.Prefix, aRequest.Path)) continue;
      // Set before the method test, so a path matched only under other methods gives 405 rather
      // than 404.
      pathKnown = true;
      if (!route.Method.empty() && route.Method != aRequest.Method) continue;
      // Later registrations win among equal prefixes, so a test can override a built-in route.
      if (!best || route.Prefix.size() >= best->Prefix.size()) best = &route;
    }
    // The handler is copied so it can run after the lock is released and stays alive even if its
    // route is removed meanwhile.
    if (best) handler = best->Handler;
  }
  if (!handler) {
    if (pathKnown)
      aResponse.SetError(405, "Method Not Allowed");
    else
      aResponse.SetError(404, "Not Found");
    return;
  }
  try {
    handler(aRequest, aResponse);
  } catch (const std::exception& e) {
    // Starts from a fresh response so that headers, body, delay or reset the handler set before
    // throwing are not sent with the 500.
    aResponse = TduxSandboxResponse{};
    aResponse.SetError(500, e.what());
  } catch (...) {
    aResponse = TduxSandboxResponse{};
    aResponse.SetError(500, "Internal Server Error");
  }
}

// ---- Helpers ---------------------------------------------------------------------------------

const char* SandboxReasonPhrase(int aStatus) {
  const char* phrase = HTTPReasonPhrase(aStatus);
  return *phrase ? phrase : "Unknown";
}

std::string SandboxSHA256Hex(std::string_view aBytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // One-shot digest; on failure the result is an empty string rather than a partial hash. SHA-256
  // gives 32 bytes, so 64 hex digits, high nibble first.
  if (EVP_Digest(aBytes.data(), aBytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string SandboxLowerCase(std::string_view aText) {
  std::string result(aText);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return result;
}

std::string SandboxPercentDecode(std::string_view aText, bool aPlusIsSpace) {
  return PercentDecode(aText, aPlusIsSpace);
}

nlohmann::json SandboxParseJSON(std::string_view aText) {
  // Brackets inside strings do not nest; a closing one too many is the parser's to refuse.
  std::size_t depth = 0;
  // Only string state is needed: a backslash escapes the next byte, so an escaped quote does not
  // end a string, and brackets inside strings are not counted.
  bool inString = false, escaped = false;
  for (char c : aText) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Returning here before parse means input with 101 nested '[' never reaches the recursive
      // parser; the 100th level is still allowed.
      if (++depth > kSandboxMaxJSONDepth) return nlohmann::json(nlohmann::json::value_t::discarded);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  // With exceptions off, malformed text also comes back as a discarded value, so callers test
  // is_discarded either way.
  return nlohmann::json::parse(aText, nullptr, false);
}
