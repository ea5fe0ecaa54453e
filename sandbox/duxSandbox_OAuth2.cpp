/*
 * Serves a sandbox OAuth 2.0 authorization server whose routes Register installs. The
 * authorization endpoint checks the client and its loopback redirect URI, then either issues a
 * code at once or stores a pending consent and shows a form whose POST to the approve path allows
 * or denies it. The token endpoint authenticates the client and exchanges an authorization code
 * (with PKCE), a refresh token or client credentials for a random bearer token; CheckAuthorization
 * and tokeninfo look these up. Codes, consents, access and refresh tokens live in maps guarded by
 * FLock; clients and refresh tokens persist through SaveState and LoadState, and refresh tokens
 * issued or revoked are reported through the change hook.
 */
#include "duxSandbox_OAuth2.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "duxBase_Helpers.h"

namespace {

using TParams = std::map<std::string, std::string>;

// Descriptions may quote what the peer sent; bytes that are not UTF-8 are replaced rather than failing.
std::string Dump(const nlohmann::json& aValue) {
  // Compact, single-line JSON.
  return aValue.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Base64url without padding: each 3 bytes give 4 characters, a 1-byte tail 2 and a 2-byte tail 3.
// A 32-byte buffer gives 10 full groups plus a 2-byte tail, 43 characters, which is also the
// length of an S256 challenge.
std::string Base64Url(const unsigned char* aBytes, std::size_t aCount) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // An upper bound; the unpadded output is never longer than this.
  out.reserve((aCount + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= aCount; i += 3) {
    uint32_t n = (uint32_t{aBytes[i]} << 16) | (uint32_t{aBytes[i + 1]} << 8) | aBytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (aCount - i == 1) {
    uint32_t n = uint32_t{aBytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (aCount - i == 2) {
    uint32_t n = (uint32_t{aBytes[i]} << 16) | (uint32_t{aBytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Base64 with the standard alphabet (the Basic credentials); padding may be left out. False on anything else.
bool Base64Decode(std::string_view aText, std::string& aOut) {
  while (!aText.empty() && aText.back() == '=') aText.remove_suffix(1);
  // One leftover character carries only 6 bits and cannot end a whole byte, so that length is
  // impossible; other partial bits at the end are dropped without being checked.
  if (aText.size() % 4 == 1) return false;
  aOut.clear();
  uint32_t bits = 0;
  int count = 0;
  for (char c : aText) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return false;
    // Only the low bits of the accumulator are ever read, so bits shifted out the top do no harm.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      aOut += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return true;
}

// Opaque, unguessable and URL-safe, so clients may send it in a form body unencoded.
std::string RandomToken(const char* aPrefix, std::size_t aBytes = 32) {
  // Up to 64 bytes; a larger request or a failure of the random source throws rather than
  // returning a weak token.
  unsigned char buffer[64];
  if (aBytes > sizeof buffer || RAND_bytes(buffer, static_cast<int>(aBytes)) != 1)
    throw std::runtime_error("No random bytes for a token.");
  return aPrefix + Base64Url(buffer, aBytes);
}

// The S256 transform: base64url of the SHA-256 of the verifier, compared with the stored challenge
// in GrantCode.
std::string S256(const std::string& aVerifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(aVerifier.data(), aVerifier.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed.");
  return Base64Url(digest, length);
}

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// code_challenge and code_verifier share one shape: 43 to 128 unreserved characters.
bool IsPKCEValue(const std::string& aValue) {
  return aValue.size() >= 43 && aValue.size() <= 128 && std::all_of(aValue.begin(), aValue.end(), IsUnreserved);
}

// Everything except unreserved characters is escaped as %XX with uppercase hex, so a space becomes
// %20, and bytes are handled unsigned.
std::string PercentEncode(std::string_view aText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : aText) {
    if (IsUnreserved(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Splits "a=1&b=2" with form decoding. A parameter without a value counts as absent; one sent twice is an
// error (its name goes to aDuplicates) and the first value is kept.
TParams ReadParams(std::string_view aText, std::set<std::string>& aDuplicates) {
  TParams result;
  aDuplicates.clear();
  while (!aText.empty()) {
    std::size_t amp = aText.find('&');
    std::string_view part = aText.substr(0, amp);
    aText = amp == std::string_view::npos ? std::string_view{} : aText.substr(amp + 1);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // The value is checked before the name: "a=" and a bare "a" never register, so
    // "state=&state=x" gives state "x" with no duplicate.
    std::string value = SandboxPercentDecode(part.substr(eq + 1), true);
    if (value.empty()) continue;
    std::string name = SandboxPercentDecode(part.substr(0, eq), true);
    // emplace keeps the first value; the second's name goes to aDuplicates.
    if (!result.emplace(name, value).second) aDuplicates.insert(std::move(name));
  }
  return result;
}

// An absent parameter reads as empty, which every caller treats as missing.
std::string Param(const TParams& aParams, const std::string& aName) {
  auto it = aParams.find(aName);
  return it == aParams.end() ? std::string{} : it->second;
}

// The scope tokens of a request (space-separated, each of the characters scope tokens may have); empty when
// there is none or one is malformed.
std::set<std::string> ScopeTokens(const std::string& aScope) {
  std::set<std::string> tokens;
  std::size_t pos = 0;
  // Runs while pos is at most the size so the last token is read; double spaces give empty tokens,
  // which are skipped. Example: "b  a b" gives {a, b}. One control, space-like or non-ASCII byte,
  // quote or backslash empties the whole set.
  while (pos <= aScope.size()) {
    std::size_t end = aScope.find(' ', pos);
    if (end == std::string::npos) end = aScope.size();
    std::string token = aScope.substr(pos, end - pos);
    if (!token.empty()) {
      for (char c : token) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b > 0x7E || c == '"' || c == '\\') return {};
      }
      tokens.insert(std::move(token));
    }
    pos = end + 1;
  }
  return tokens;
}

// The set's order makes the result sorted and without duplicates, so the scope echoed to the
// client is normalized: "b a b" becomes "a b".
std::string JoinScope(const std::set<std::string>& aTokens) {
  std::string out;
  for (const std::string& token : aTokens) {
    if (!out.empty()) out += ' ';
    out += token;
  }
  return out;
}

// At most five digits keeps stoi from overflowing; 0 and 65536 to 99999 are refused.
bool IsDecimalPort(std::string_view aPort) {
  if (aPort.empty() || aPort.size() > 5 || !std::all_of(aPort.begin(), aPort.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return false;
  int port = std::stoi(std::string(aPort));
  return port >= 1 && port <= 65535;
}

// A native app's loopback redirect: http, a loopback host ("127.0.0.1", "[::1]" or "localhost"), any port,
// any path and query, no user info and no fragment.
bool IsLoopbackRedirect(const std::string& aUri) {
  // The scheme is compared without regard to case; a fragment anywhere refuses the URI.
  static constexpr std::string_view kScheme = "http://";
  if (aUri.size() < kScheme.size() || SandboxLowerCase(aUri.substr(0, kScheme.size())) != kScheme) return false;
  if (aUri.find('#') != std::string::npos) return false;
  std::string_view rest = std::string_view(aUri).substr(kScheme.size());
  // The authority ends at the first "/" or "?", or runs to the end of the URI when there is
  // neither.
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view host = authority, port;
  // After "]" only ":port" may follow; of bracketed hosts only "[::1]" passes the final
  // comparison.
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
      if (!IsDecimalPort(port)) return false;
    }
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!IsDecimalPort(port)) return false;
  }
  std::string lowerHost = SandboxLowerCase(host);
  return lowerHost == "127.0.0.1" || lowerHost == "[::1]" || lowerHost == "localhost";
}

std::string WithParams(const std::string& aUri, const std::vector<std::pair<std::string, std::string>>& aParams) {
  std::string out = aUri;
  char separator = aUri.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : aParams) {
    out += separator;
    out += name;
    out += '=';
    out += PercentEncode(value);
    separator = '&';
  }
  return out;
}

// no-store keeps caches from keeping a Location that carries a code or an error.
void Redirect(TduxSandboxResponse& aResponse, const std::string& aLocation) {
  aResponse.Status = 302;
  aResponse.Body.clear();
  aResponse.SetHeader("location", aLocation);
  aResponse.SetHeader("cache-control", "no-store");
}

// Only the title is escaped here; aBody goes in as it is, so callers escape whatever they put into
// it.
void HTMLPage(TduxSandboxResponse& aResponse, int aStatus, const std::string& aTitle, const std::string& aBody) {
  aResponse.Status = aStatus;
  aResponse.Body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HTMLEscape(aTitle) +
                   "</title></head>\n<body>\n<h1>" + HTMLEscape(aTitle) + "</h1>\n" + aBody + "</body></html>\n";
  aResponse.SetHeader("content-type", "text/html; charset=UTF-8");
  aResponse.SetHeader("cache-control", "no-store");
  // The consent page must not be framed by another site (clickjacking).
  aResponse.SetHeader("x-frame-options", "DENY");
}

// A request that cannot be answered by redirecting, because the client or its redirect URI is not trusted.
void ErrorPage(TduxSandboxResponse& aResponse, const std::string& aError, const std::string& aDescription) {
  HTMLPage(aResponse, 400, "Sign-in error",
           "<p>Error: <code>" + HTMLEscape(aError) + "</code></p>\n<p>" + HTMLEscape(aDescription) + "</p>\n");
}

void TokenError(TduxSandboxResponse& aResponse, const std::string& aError, const std::string& aDescription) {
  // invalid_client answers 401 with a Basic challenge; every other token error answers 400.
  int status = aError == "invalid_client" ? 401 : 400;
  aResponse.SetJSON(status, Dump({{"error", aError}, {"error_description", aDescription}}));
  if (status == 401) aResponse.SetHeader("www-authenticate", "Basic realm=\"vantrel-sandbox\"");
}

// Compares only the media type, lowercased and trimmed, so "Application/X-WWW-Form-Urlencoded;
// charset=utf-8" passes.
bool IsFormBody(const TduxSandboxRequest& aRequest) {
  std::string type = SandboxLowerCase(aRequest.Header("content-type"));
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  return type == "application/x-www-form-urlencoded";
}

// CRYPTO_memcmp takes the same time whatever bytes differ; only a difference in length returns
// early.
bool SecretMatches(const std::string& aExpected, const std::string& aGiven) {
  return aExpected.size() == aGiven.size() && CRYPTO_memcmp(aExpected.data(), aGiven.data(), aGiven.size()) == 0;
}

// The token of "Bearer <token>" (scheme in any case); empty for anything else.
std::string BearerToken(const std::string& aHeader) {
  // The scheme ends at the first space; extra spaces before the token and trailing spaces or tabs
  // are skipped. Example: "bearer  abc " gives "abc", while "Bearer a b" gives empty.
  std::size_t space = aHeader.find(' ');
  if (space == std::string::npos || SandboxLowerCase(aHeader.substr(0, space)) != "bearer") return {};
  std::size_t start = aHeader.find_first_not_of(' ', space);
  if (start == std::string::npos) return {};
  std::string token = aHeader.substr(start);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
  return token.find(' ') == std::string::npos ? token : std::string{};
}

template <class TMap>
void DropOldest(TMap& aMap, std::size_t aLimit) {
  // Each pass scans the whole map for the smallest Sequence; FSequence is shared by codes and
  // consents, so the order is the order of issue.
  while (aMap.size() > aLimit) {
    auto oldest = std::min_element(aMap.begin(), aMap.end(), [](const auto& a, const auto& b) {
      return a.second.Sequence < b.second.Sequence;
    });
    aMap.erase(oldest);
  }
}

}  // namespace

// With no clients configured, one default client with kDefaultClientId and a random secret is
// made; FDefaultClient then lets LoadState replace it with the saved clients.
TduxSandboxOAuth2Provider::TduxSandboxOAuth2Provider(TduxSandboxOAuth2Options aOptions)
    : FDefaultClient(aOptions.Clients.empty()),
      FClients(aOptions.Clients.empty()
                   ? std::vector<TduxSandboxOAuth2Client>{{kDefaultClientId, RandomToken("", 24)}}
                   : std::move(aOptions.Clients)),
      FAutoApprove(aOptions.AutoApprove),
      FAccessTokenLifetime(aOptions.AccessTokenLifetime),
      FCodeLifetime(aOptions.CodeLifetime) {}

void TduxSandboxOAuth2Provider::Register(TduxSandboxRouter& aRouter) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", kAuthPath},      {"POST", kApprovePath},   {"POST", kTokenPath},
      {"GET", kTokenInfoPath}, {"POST", kServiceTokenPath}, {"POST", kTokenInfoPath}};
  // Removing first means calling Register twice replaces the handlers rather than adding them
  // again.
  for (const auto& [method, path] : routes) aRouter.Remove(method, path);
  aRouter.Add("GET", kAuthPath, [this](const TduxSandboxRequest& q, TduxSandboxResponse& r) { HandleAuth(q, r); });
  aRouter.Add("POST", kApprovePath,
              [this](const TduxSandboxRequest& q, TduxSandboxResponse& r) { HandleApprove(q, r); });
  // As at Google, both token paths take every grant: the service-account one goes to the service accounts.
  for (const char* path : {kTokenPath, kServiceTokenPath})
    aRouter.Add("POST", path, [this](const TduxSandboxRequest& q, TduxSandboxResponse& r) { DispatchToken(q, r); });
  // Google's tokeninfo also takes a POST (token in a form body or as the bearer), which Google's Node.js auth
  // library sends.
  for (const char* method : {"GET", "POST"})
    aRouter.Add(method, kTokenInfoPath,
                [this](const TduxSandboxRequest& q, TduxSandboxResponse& r) { HandleTokenInfo(q, r); });
}

void TduxSandboxOAuth2Provider::DispatchToken(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  // A path this dispatcher was not meant for still counts as a token request.
  if (aRequest.Path != kTokenPath && aRequest.Path != kServiceTokenPath) {
    ++FTokenRequests;
    aResponse.SetError(404, "Not Found");
    return;
  }
  std::string grantType = TduxSandboxServiceAccounts::GrantType(aRequest);
  // The service-account grant type always goes to the service accounts; on the service-account
  // path so does any grant type the client handlers do not take, including a missing one. The
  // request is counted here because HandleToken counts its own.
  if (grantType == TduxSandboxServiceAccounts::kGrantType ||
      (aRequest.Path == kServiceTokenPath && grantType != "authorization_code" && grantType != "refresh_token" &&
       grantType != "client_credentials")) {
    ++FTokenRequests;
    FServiceAccounts.HandleGrant(aRequest, aResponse);
    return;
  }
  HandleToken(aRequest, aResponse);
}

// Read under FLock by HandleAuth on each request, so a change affects the next authorization
// request.
void TduxSandboxOAuth2Provider::SetAutoApprove(bool aOn) {
  std::lock_guard lock(FLock);
  FAutoApprove = aOn;
}

bool TduxSandboxOAuth2Provider::AutoApprove() const {
  std::lock_guard lock(FLock);
  return FAutoApprove;
}

// Tokens already issued keep the expiry they were given; only later ones use the new lifetime.
void TduxSandboxOAuth2Provider::SetAccessTokenLifetime(std::chrono::seconds aLifetime) {
  std::lock_guard lock(FLock);
  FAccessTokenLifetime = aLifetime;
}

void TduxSandboxOAuth2Provider::SetCodeLifetime(std::chrono::seconds aLifetime) {
  std::lock_guard lock(FLock);
  FCodeLifetime = aLifetime;
}

std::chrono::seconds TduxSandboxOAuth2Provider::AccessTokenLifetime() const {
  std::lock_guard lock(FLock);
  return FAccessTokenLifetime;
}

// An expired token is refused here even if no issue has pruned it yet; aScope is filled only on
// success and may be null.
bool TduxSandboxOAuth2Provider::CheckAuthorization(const std::string& aAuthorizationHeader,
                                                   std::string* aScope) const {
  std::string token = BearerToken(aAuthorizationHeader);
  if (token.empty()) return false;
  std::lock_guard lock(FLock);
  auto it = FAccessTokens.find(token);
  if (it == FAccessTokens.end() || TClock::now() >= it->second.Expires) return false;
  if (aScope) *aScope = it->second.Scope;
  return true;
}

// The token has no grant, so no revocation of a code ever removes it; it only expires.
std::string TduxSandboxOAuth2Provider::IssueAccessToken(const std::string& aClientId, const std::string& aScope) {
  std::lock_guard lock(FLock);
  return IssueAccessTokenLocked(aClientId, aScope, {}, TClock::now());
}

// Linear search; the pointer stays valid until LoadState replaces FClients.
const TduxSandboxOAuth2Client* TduxSandboxOAuth2Provider::FindClient(const std::string& aClientId) const {
  for (const auto& client : FClients)
    if (client.ClientId == aClientId) return &client;
  return nullptr;
}

// Precondition: FLock held. Expired tokens are dropped on each issue, which is what keeps
// FAccessTokens bounded by time. aGrant ties the token to its code for revocation.
std::string TduxSandboxOAuth2Provider::IssueAccessTokenLocked(const std::string& aClientId, const std::string& aScope,
                                                              const std::string& aGrant, TClock::time_point aNow) {
  std::erase_if(FAccessTokens, [&](const auto& entry) { return aNow >= entry.second.Expires; });
  std::string token = RandomToken("sbx-at.");
  FAccessTokens[token] = {aClientId, aScope, aGrant, aNow + FAccessTokenLifetime};
  ++FAccessTokensIssued;
  return token;
}

// The grant is the authorization code that started the chain; every access and refresh token from
// it goes, and the removed refresh tokens are reported as null, which journal replay erases.
void TduxSandboxOAuth2Provider::RevokeGrantLocked(const std::string& aGrant) {
  std::erase_if(FAccessTokens, [&](const auto& entry) { return entry.second.Grant == aGrant; });
  nlohmann::json gone = nlohmann::json::object();
  for (auto it = FRefreshTokens.begin(); it != FRefreshTokens.end();) {
    if (it->second.Grant == aGrant) {
      gone[it->first] = nullptr;
      it = FRefreshTokens.erase(it);
    } else {
      ++it;
    }
  }
  if (!gone.empty()) NotifyChanged({{"refreshTokens", std::move(gone)}});
}

// Only consents and codes are pruned here; access tokens are pruned when one is issued.
void TduxSandboxOAuth2Provider::PruneLocked(TClock::time_point aNow) {
  std::erase_if(FConsents, [&](const auto& entry) { return aNow >= entry.second.Expires; });
  std::erase_if(FCodes, [&](const auto& entry) { return aNow >= entry.second.Expires; });
}

// Precondition: FLock held. The code gets the consent's redirect URI, scope and challenge, which
// GrantCode checks; the redirect carries the code, the normalized scope and the state when one was
// sent.
std::string TduxSandboxOAuth2Provider::ApproveLocked(const TConsent& aConsent) {
  TClock::time_point now = TClock::now();
  PruneLocked(now);
  std::string code = RandomToken("sbx-code.");
  FCodes[code] = {aConsent.ClientId,  aConsent.RedirectUri,     aConsent.Scope, aConsent.Challenge,
                  aConsent.ChallengeMethod, now + FCodeLifetime, ++FSequence,   false};
  DropOldest(FCodes, kMaxCodes);
  std::vector<std::pair<std::string, std::string>> params{{"code", code}, {"scope", aConsent.Scope}};
  if (!aConsent.State.empty()) params.emplace_back("state", aConsent.State);
  return WithParams(aConsent.RedirectUri, params);
}

// ---- Authorization endpoint ------------------------------------------------------------------

void TduxSandboxOAuth2Provider::HandleAuth(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  // The router may hand over other paths; only the authorization path is served.
  if (aRequest.Path != kAuthPath) {
    aResponse.SetError(404, "Not Found");
    return;
  }
  std::set<std::string> duplicates;
  TParams params = ReadParams(aRequest.Query, duplicates);

  // Until the client and its redirect URI are known good, errors go to the browser, never to the URI.
  std::string clientId = Param(params, "client_id");
  // client_id and redirect_uri are checked first, and their failures go to an error page, because
  // only then is the URI known to be safe to redirect to.
  if (duplicates.count("client_id")) return ErrorPage(aResponse, "invalid_request", "Duplicate parameter: client_id");
  if (clientId.empty()) return ErrorPage(aResponse, "invalid_request", "Missing required parameter: client_id");
  if (!FindClient(clientId)) return ErrorPage(aResponse, "invalid_client", "The OAuth client was not found.");
  std::string redirectUri = Param(params, "redirect_uri");
  if (duplicates.count("redirect_uri"))
    return ErrorPage(aResponse, "invalid_request", "Duplicate parameter: redirect_uri");
  if (redirectUri.empty())
    return ErrorPage(aResponse, "invalid_request", "Missing required parameter: redirect_uri");
  if (!IsLoopbackRedirect(redirectUri))
    return ErrorPage(aResponse, "invalid_request",
                     "redirect_uri must be a loopback address (http://127.0.0.1, http://[::1] or "
                     "http://localhost with any port): " + redirectUri);

  TConsent consent;
  consent.ClientId = clientId;
  consent.RedirectUri = redirectUri;
  consent.State = Param(params, "state");
  // From here on errors go back to the client's redirect URI, with its state so the client can
  // match the answer.
  auto fail = [&](const std::string& aError, const std::string& aDescription) {
    std::vector<std::pair<std::string, std::string>> reply{{"error", aError}, {"error_description", aDescription}};
    if (!consent.State.empty()) reply.emplace_back("state", consent.State);
    Redirect(aResponse, WithParams(redirectUri, reply));
  };
  // The set is sorted, so the name reported is the first duplicate in alphabetical order.
  if (!duplicates.empty()) return fail("invalid_request", "Duplicate parameter: " + *duplicates.begin());
  std::string responseType = Param(params, "response_type");
  if (responseType.empty()) return fail("invalid_request", "Missing required parameter: response_type");
  if (responseType != "code") return fail("unsupported_response_type", "Only response_type=code is supported.");
  std::set<std::string> scope = ScopeTokens(Param(params, "scope"));
  if (scope.empty()) return fail("invalid_scope", "The scope is missing or malformed.");
  consent.Scope = JoinScope(scope);
  consent.Challenge = Param(params, "code_challenge");
  consent.ChallengeMethod = Param(params, "code_challenge_method");
  // A method without a challenge is refused; a challenge without a method means "plain". Both
  // kinds of challenge must have the same 43 to 128 character shape as a verifier.
  if (consent.Challenge.empty()) {
    if (!consent.ChallengeMethod.empty())
      return fail("invalid_request", "code_challenge_method was sent without code_challenge.");
  } else {
    if (consent.ChallengeMethod.empty()) consent.ChallengeMethod = "plain";
    if (consent.ChallengeMethod != "S256" && consent.ChallengeMethod != "plain")
      return fail("invalid_request", "Unsupported code_challenge_method: " + consent.ChallengeMethod);
    if (!IsPKCEValue(consent.Challenge))
      return fail("invalid_request", "code_challenge must have 43 to 128 unreserved characters.");
  }

  // The query flag lets a single request skip the consent page even when auto-approve is off.
  std::string autoFlag = Param(params, "sandbox_auto_approve");
  std::lock_guard lock(FLock);
  // FLock is held across ApproveLocked, which requires it.
  if (FAutoApprove || autoFlag == "1" || autoFlag == "true") return Redirect(aResponse, ApproveLocked(consent));

  TClock::time_point now = TClock::now();
  PruneLocked(now);
  // The consent id is random and expires after kConsentLifetime; past kMaxPendingConsents the
  // oldest pending consents are dropped.
  std::string consentId = RandomToken("sbx-consent.", 24);
  consent.Expires = now + kConsentLifetime;
  consent.Sequence = ++FSequence;
  FConsents[consentId] = consent;
  DropOldest(FConsents, kMaxPendingConsents);

  std::string scopes;
  for (const std::string& token : scope) scopes += "<li><code>" + HTMLEscape(token) + "</code></li>\n";
  // Every piece taken from the request is escaped; the consent id in the hidden field is the only
  // link between this page and HandleApprove.
  HTMLPage(aResponse, 200, "Sign in to the Vantrel sandbox",
           "<p>The application <strong>" + HTMLEscape(clientId) + "</strong> asks for access to:</p>\n<ul>\n" +
               scopes + "</ul>\n<p>You will be sent back to <code>" + HTMLEscape(redirectUri) +
               "</code>.</p>\n<form method=\"post\" action=\"" + kApprovePath +
               "\">\n<input type=\"hidden\" name=\"consent_id\" value=\"" + HTMLEscape(consentId) +
               "\">\n<button type=\"submit\" name=\"decision\" value=\"allow\">Allow</button>\n"
               "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n</form>\n");
}

void TduxSandboxOAuth2Provider::HandleApprove(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  if (aRequest.Path != kApprovePath) {
    aResponse.SetError(404, "Not Found");
    return;
  }
  // Only a form post is accepted, matching the form the consent page serves.
  if (!IsFormBody(aRequest))
    return ErrorPage(aResponse, "invalid_request", "The consent form must be sent as a form.");
  std::set<std::string> duplicates;
  TParams form = ReadParams(aRequest.Body, duplicates);
  std::string decision = Param(form, "decision");
  // Malformed forms are refused before the consents are looked at, so they never use up a pending
  // consent.
  if (!duplicates.empty() || (decision != "allow" && decision != "deny"))
    return ErrorPage(aResponse, "invalid_request", "The consent form is malformed.");

  std::lock_guard lock(FLock);
  PruneLocked(TClock::now());
  auto it = FConsents.find(Param(form, "consent_id"));
  if (it == FConsents.end())
    return ErrorPage(aResponse, "invalid_request", "This consent request is unknown, answered or expired.");
  // The consent is removed before answering, so each consent id is answered once, whether allowed
  // or denied.
  TConsent consent = std::move(it->second);
  FConsents.erase(it);
  if (decision == "allow") return Redirect(aResponse, ApproveLocked(consent));
  std::vector<std::pair<std::string, std::string>> reply{{"error", "access_denied"},
                                                         {"error_description", "The user denied access."}};
  if (!consent.State.empty()) reply.emplace_back("state", consent.State);
  Redirect(aResponse, WithParams(consent.RedirectUri, reply));
}

// ---- Token endpoint --------------------------------------------------------------------------

void TduxSandboxOAuth2Provider::HandleToken(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  // Every request reaching here is counted, including ones refused below; token replies must not
  // be cached.
  ++FTokenRequests;
  aResponse.SetHeader("cache-control", "no-store");
  aResponse.SetHeader("pragma", "no-cache");
  if (!IsFormBody(aRequest))
    return TokenError(aResponse, "invalid_request", "Content-Type must be application/x-www-form-urlencoded.");
  std::set<std::string> duplicates;
  TParams form = ReadParams(aRequest.Body, duplicates);
  if (!duplicates.empty())
    return TokenError(aResponse, "invalid_request", "Duplicate parameter: " + *duplicates.begin());

  // Client authentication: HTTP Basic with form-encoded id and secret, or both in the form, never both ways.
  std::string clientId, secret;
  std::string authorization = aRequest.Header("authorization");
  // The header is "Basic " and base64 of "id:secret"; the split is at the first colon, so a secret
  // may itself hold colons, and each half is percent-decoded.
  if (!authorization.empty()) {
    std::size_t space = authorization.find(' ');
    std::string decoded;
    if (space == std::string::npos || SandboxLowerCase(authorization.substr(0, space)) != "basic")
      return TokenError(aResponse, "invalid_client", "Unsupported client authentication scheme.");
    std::size_t start = authorization.find_first_not_of(' ', space);
    std::size_t colon;
    if (start == std::string::npos || !Base64Decode(std::string_view(authorization).substr(start), decoded) ||
        (colon = decoded.find(':')) == std::string::npos)
      return TokenError(aResponse, "invalid_client", "Malformed Basic credentials.");
    clientId = SandboxPercentDecode(decoded.substr(0, colon), true);
    secret = SandboxPercentDecode(decoded.substr(colon + 1), true);
    // A form client_secret next to Basic credentials is refused, while a form client_id is allowed
    // only when it equals the Basic id.
    if (form.count("client_secret"))
      return TokenError(aResponse, "invalid_request", "The client authenticated in more than one way.");
    if (form.count("client_id") && form["client_id"] != clientId)
      return TokenError(aResponse, "invalid_request", "client_id differs from the Basic credentials.");
  } else {
    clientId = Param(form, "client_id");
    secret = Param(form, "client_secret");
  }
  if (clientId.empty()) return TokenError(aResponse, "invalid_client", "The client did not authenticate.");
  const TduxSandboxOAuth2Client* client = FindClient(clientId);
  if (!client) return TokenError(aResponse, "invalid_client", "The OAuth client was not found.");
  // A client configured with an empty secret is accepted without any secret being compared.
  if (!client->ClientSecret.empty() && !SecretMatches(client->ClientSecret, secret))
    return TokenError(aResponse, "invalid_client", "Unauthorized");

  std::string grantType = Param(form, "grant_type");
  if (grantType.empty()) return TokenError(aResponse, "invalid_request", "Missing required parameter: grant_type");
  // The client is authenticated before the grant type is read, so an unknown grant type from an
  // unknown client answers invalid_client.
  if (grantType == "authorization_code") return GrantCode(form, *client, aResponse);
  if (grantType == "refresh_token") return GrantRefresh(form, *client, aResponse);
  if (grantType == "client_credentials") return GrantClientCredentials(form, *client, aResponse);
  TokenError(aResponse, "unsupported_grant_type", "Unsupported grant_type: " + grantType);
}

namespace {

void TokenReply(TduxSandboxResponse& aResponse, const std::string& aAccessToken, std::chrono::seconds aLifetime,
                const std::string& aScope, const std::string& aRefreshToken) {
  // expires_in is the lifetime in seconds at issue; a refresh token appears only when one is
  // given, which only the code grant does.
  nlohmann::json reply = {{"access_token", aAccessToken},
                          {"token_type", "Bearer"},
                          {"expires_in", aLifetime.count()},
                          {"scope", aScope}};
  if (!aRefreshToken.empty()) reply["refresh_token"] = aRefreshToken;
  aResponse.SetJSON(200, Dump(reply));
}

}  // namespace

void TduxSandboxOAuth2Provider::GrantCode(const TParams& aForm, const TduxSandboxOAuth2Client& aClient,
                                          TduxSandboxResponse& aResponse) {
  std::string code = Param(aForm, "code");
  if (code.empty()) return TokenError(aResponse, "invalid_request", "Missing required parameter: code");
  std::lock_guard lock(FLock);
  TClock::time_point now = TClock::now();
  // Pruned first, so an expired code reads as unknown below.
  PruneLocked(now);
  auto it = FCodes.find(code);
  if (it == FCodes.end())
    return TokenError(aResponse, "invalid_grant", "The authorization code is unknown or expired.");
  // A redeemed code is kept until it expires precisely so a second use can be seen here.
  if (it->second.Redeemed) {
    // A second use means the code leaked: whatever the first use got is withdrawn.
    RevokeGrantLocked(code);
    return TokenError(aResponse, "invalid_grant", "The authorization code was already used.");
  }
  // Another client may not use up someone else's code.
  if (it->second.ClientId != aClient.ClientId)
    return TokenError(aResponse, "invalid_grant", "The authorization code was issued to another client.");
  // From here on a failed attempt uses the code up: each code gets one exchange.
  TCode grant = it->second;
  std::string redirectUri = Param(aForm, "redirect_uri");
  std::string verifier = Param(aForm, "code_verifier");
  std::string problem;
  // HandleAuth always stores a redirect URI, so the token request must repeat it exactly. The
  // checks then run in order: a verifier without a challenge, a challenge without a verifier, then
  // the verifier's shape and value.
  if (!grant.RedirectUri.empty() && redirectUri != grant.RedirectUri)
    problem = redirectUri.empty() ? "Missing redirect_uri." : "redirect_uri does not match the authorization request.";
  else if (grant.Challenge.empty() && !verifier.empty())
    problem = "code_verifier was sent but the authorization request had no code_challenge.";
  else if (!grant.Challenge.empty() && verifier.empty())
    problem = "Missing code_verifier.";
  else if (!grant.Challenge.empty() &&
           (!IsPKCEValue(verifier) ||
            (grant.ChallengeMethod == "S256" ? S256(verifier) : verifier) != grant.Challenge))
    problem = "code_verifier does not match the code_challenge.";
  if (!problem.empty()) {
    FCodes.erase(it);
    return TokenError(aResponse, "invalid_grant", problem);
  }
  // Marked, not erased, so a replay within the code's lifetime revokes everything this exchange
  // gave out.
  it->second.Redeemed = true;
  std::string accessToken = IssueAccessTokenLocked(aClient.ClientId, grant.Scope, code, now);
  std::string refreshToken = RandomToken("sbx-rt.");
  // The grant is the code itself, which RevokeGrantLocked matches. The change carries the same
  // fields SaveState writes, so journal replay rebuilds the same map.
  FRefreshTokens[refreshToken] = {aClient.ClientId, grant.Scope, code};
  NotifyChanged({{"refreshTokens",
                  {{refreshToken, {{"clientId", aClient.ClientId}, {"scope", grant.Scope}, {"grant", code}}}}}});
  TokenReply(aResponse, accessToken, FAccessTokenLifetime, grant.Scope, refreshToken);
}

void TduxSandboxOAuth2Provider::GrantRefresh(const TParams& aForm, const TduxSandboxOAuth2Client& aClient,
                                             TduxSandboxResponse& aResponse) {
  std::string refreshToken = Param(aForm, "refresh_token");
  if (refreshToken.empty())
    return TokenError(aResponse, "invalid_request", "Missing required parameter: refresh_token");
  std::lock_guard lock(FLock);
  auto it = FRefreshTokens.find(refreshToken);
  // A token of another client is answered exactly like an unknown one.
  if (it == FRefreshTokens.end() || it->second.ClientId != aClient.ClientId)
    return TokenError(aResponse, "invalid_grant", "The refresh token is unknown or was revoked.");
  std::string scope = it->second.Scope;
  // A narrower scope may be asked for. Example: granted "a b c", asked "c a" gives "a c"; asked
  // "d" is refused. The refresh token is not replaced, and the reply carries none.
  if (aForm.count("scope")) {
    std::set<std::string> asked = ScopeTokens(aForm.at("scope"));
    std::set<std::string> granted = ScopeTokens(scope);
    if (asked.empty() || !std::includes(granted.begin(), granted.end(), asked.begin(), asked.end()))
      return TokenError(aResponse, "invalid_scope", "The scope exceeds what was granted.");
    scope = JoinScope(asked);
  }
  // The new access token keeps the refresh token's grant, so revoking that code withdraws it too.
  std::string accessToken = IssueAccessTokenLocked(aClient.ClientId, scope, it->second.Grant, TClock::now());
  TokenReply(aResponse, accessToken, FAccessTokenLifetime, scope, {});
}

void TduxSandboxOAuth2Provider::GrantClientCredentials(const TParams& aForm, const TduxSandboxOAuth2Client& aClient,
                                                       TduxSandboxResponse& aResponse) {
  // Any well-formed scope is granted; the token has no grant, so only its expiry removes it.
  std::set<std::string> scope = ScopeTokens(Param(aForm, "scope"));
  if (scope.empty()) return TokenError(aResponse, "invalid_scope", "The scope is missing or malformed.");
  std::lock_guard lock(FLock);
  std::string accessToken = IssueAccessTokenLocked(aClient.ClientId, JoinScope(scope), {}, TClock::now());
  TokenReply(aResponse, accessToken, FAccessTokenLifetime, JoinScope(scope), {});
}

// ---- Token information -----------------------------------------------------------------------

void TduxSandboxOAuth2Provider::HandleTokenInfo(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  if (aRequest.Path != kTokenInfoPath) {
    aResponse.SetError(404, "Not Found");
    return;
  }
  // The token is looked for in the query, then in a POST form body, then in a Bearer header;
  // duplicates in the form are ignored here.
  std::string token = aRequest.QueryParam("access_token");
  if (token.empty() && aRequest.Method == "POST" && IsFormBody(aRequest)) {
    std::set<std::string> duplicates;
    token = Param(ReadParams(aRequest.Body, duplicates), "access_token");
  }
  if (token.empty()) token = BearerToken(aRequest.Header("authorization"));
  std::lock_guard lock(FLock);
  TClock::time_point now = TClock::now();
  auto it = token.empty() ? FAccessTokens.end() : FAccessTokens.find(token);
  // Unknown and expired tokens get the same 400 answer.
  if (it == FAccessTokens.end() || now >= it->second.Expires) {
    aResponse.SetJSON(400, Dump({{"error", "invalid_token"}, {"error_description", "Invalid Value"}}));
    return;
  }
  // Truncated to whole seconds, so a token with 0.9 s left reports 0.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.Expires - now).count();
  aResponse.SetJSON(200, Dump({{"aud", it->second.ClientId},
                               {"azp", it->second.ClientId},
                               {"scope", it->second.Scope},
                               {"expires_in", left}}));
  aResponse.SetHeader("cache-control", "no-store");
}

// ---- state kept across runs ----

nlohmann::json TduxSandboxOAuth2Provider::SaveState() const {
  // Clients and refresh tokens are copied under FLock; the service accounts are saved by their own
  // SaveState after the lock is released.
  nlohmann::json clients = nlohmann::json::array(), refresh = nlohmann::json::object();
  {
    std::lock_guard lock(FLock);
    for (const auto& client : FClients) clients.push_back({{"id", client.ClientId}, {"secret", client.ClientSecret}});
    for (const auto& [token, grant] : FRefreshTokens)
      refresh[token] = {{"clientId", grant.ClientId}, {"scope", grant.Scope}, {"grant", grant.Grant}};
  }
  return {{"clients", std::move(clients)},
          {"refreshTokens", std::move(refresh)},
          {"serviceAccounts", FServiceAccounts.SaveState()}};
}

void TduxSandboxOAuth2Provider::LoadState(const nlohmann::json& aState) {
  std::vector<TduxSandboxOAuth2Client> clients;
  std::map<std::string, TRefreshToken> refresh;
  // Everything is parsed into locals first, so a bad state throws before the provider changes.
  try {
    for (const auto& client : aState.at("clients"))
      clients.push_back({client.at("id").get<std::string>(), client.at("secret").get<std::string>()});
    for (const auto& [token, grant] : aState.at("refreshTokens").items())
      refresh[token] = {grant.at("clientId").get<std::string>(), grant.at("scope").get<std::string>(),
                        grant.at("grant").get<std::string>()};
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("Invalid OAuth2 provider state: ") + e.what());
  }
  // A state without clients is refused, since the default client would otherwise disappear.
  if (clients.empty()) throw std::runtime_error("Invalid OAuth2 provider state: no clients");
  FServiceAccounts.LoadState(aState.at("serviceAccounts"));
  std::lock_guard lock(FLock);
  // Saved clients replace only the generated default client; clients given in the options always
  // win over the saved ones.
  if (FDefaultClient) FClients = std::move(clients);
  // Tokens of clients that are no longer configured could never be used.
  std::erase_if(refresh, [&](const auto& entry) { return !FindClient(entry.second.ClientId); });
  FRefreshTokens = std::move(refresh);
}

void TduxSandboxOAuth2Provider::SetChangeHook(std::function<void(const nlohmann::json&)> aHook) {
  std::lock_guard lock(FLock);
  // Set under FLock, but NotifyChanged reads it without the lock.
  FOnChange = std::move(aHook);
}

void TduxSandboxOAuth2Provider::NotifyChanged(const nlohmann::json& aChange) const {
  // Set before serving and never changed while requests run, so it is read without the lock (which the
  // callers may already hold).
  if (FOnChange) FOnChange(aChange);
}
