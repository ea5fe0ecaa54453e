/*
 * Keeps the service accounts the sandbox knows, each holding an e-mail, key id, public key, client
 * id and a flag for acting for users. It makes new ones with fresh key pairs and hands back the
 * key file, and checks signed JWT assertions. Verify is shared by two callers: HandleGrant trades
 * a checked assertion at the token endpoint for an access token issued by the OAuth2 provider and
 * remembers whose it is, and CheckSelfSignedJWT accepts an assertion sent directly as a bearer
 * token. The accounts, the creation counter, the token identities and the issue count are shared
 * state guarded by FLock. SaveState and LoadState carry the accounts and counter across runs.
 */
#include "duxSandbox_ServiceAccounts.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "duxSandbox_OAuth2.h"

namespace {

using TClock = std::chrono::steady_clock;

// Google's wording for the refusals clients and their users search for.
constexpr const char* kBadSignature = "Invalid JWT Signature.";
constexpr const char* kBadTimes =
    "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. Check your iat "
    "and exp values in the JWT claim.";
constexpr const char* kUnknownAccount = "Invalid grant: account not found";
constexpr const char* kNoScope = "Invalid OAuth scope or ID token audience provided.";
constexpr const char* kNotDelegated =
    "Client is unauthorized to retrieve access tokens using this method, or client not authorized for any of the "
    "scopes requested.";

// Google's token endpoints, which Google accepts as the audience of an assertion besides its own address.
constexpr const char* kGoogleTokenURLs[] = {"https://oauth2.googleapis.com/token",
                                            "https://www.googleapis.com/oauth2/v4/token",
                                            "https://accounts.google.com/o/oauth2/token"};
constexpr const char* kGoogleCalendarRoot = "https://www.googleapis.com/calendar/v3";

// Compact output. Invalid UTF-8 in a claim is replaced instead of making dump throw.
std::string Dump(const nlohmann::json& aValue) {
  return aValue.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// base64url as JWT segments are written, without padding; false on any other character. Older releases of
// Google's Python auth library pad their assertions' segments with "=", and Google's token endpoint takes
// them, so padding that completes the last group is taken too (the signature covers the text as sent).
bool Base64UrlDecode(std::string_view aText, std::string& aOut) {
  // Padding is taken only when the padded text is a whole number of 4-character groups. One or two
  // '=' are stripped, and a third one is left to fail in the loop.
  if (aText.ends_with('=')) {
    if (aText.size() % 4 != 0) return false;
    aText.remove_suffix(aText.ends_with("==") ? 2 : 1);
  }
  // One character left over carries only 6 bits, which is less than a byte, so no valid encoding
  // ends that way. Two or three left over give one or two bytes.
  if (aText.size() % 4 == 1) return false;
  aOut.clear();
  uint32_t bits = 0;
  int count = 0;
  for (char c : aText) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return false;
    // Unsigned, so old bits shifted out wrap harmlessly. Each extracted byte only uses bits
    // count..count+7, and count never exceeds 7 after a byte is taken.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    // Example: two characters give 12 bits, which makes one byte out and leaves 4 bits that are
    // dropped.
    if (count >= 8) {
      count -= 8;
      aOut += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return true;
}

// Throws instead of returning weak bytes, because the result becomes key ids and client ids.
std::string RandomBytes(std::size_t aCount) {
  std::string bytes(aCount, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(aCount)) != 1)
    throw std::runtime_error("No random bytes for a service account.");
  return bytes;
}

// Two lowercase digits per byte, so the 20 random bytes of a key id become 40 characters.
std::string Hex(std::string_view aBytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : aBytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Deleters so that OpenSSL objects are freed on every early return and throw.
struct TPKeyFree {
  void operator()(EVP_PKEY* aKey) const { EVP_PKEY_free(aKey); }
};
using TPKey = std::unique_ptr<EVP_PKEY, TPKeyFree>;
struct TBioFree {
  void operator()(BIO* aBio) const { BIO_free(aBio); }
};
using TBio = std::unique_ptr<BIO, TBioFree>;
struct TMDCtxFree {
  void operator()(EVP_MD_CTX* aCtx) const { EVP_MD_CTX_free(aCtx); }
};

// Null for text that is not a PEM public key. RegisterServiceAccount and LoadState use this as
// their validity check.
TPKey ReadPublicKey(const std::string& aPEM) {
  TBio bio(BIO_new_mem_buf(aPEM.data(), static_cast<int>(aPEM.size())));
  if (!bio) return nullptr;
  return TPKey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// Copies the whole content of a memory BIO, or gives an empty string when it holds nothing.
std::string BioText(BIO* aBio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(aBio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string{};
}

// The digest of a JWT algorithm, and for ES the key size in bits its curve must have (0: an RSA algorithm).
const EVP_MD* AlgorithmDigest(const std::string& aAlg, int& aCurveBits) {
  // Returns null for "none", the HMAC algorithms and anything unknown. Verify treats that as a bad
  // signature.
  aCurveBits = 0;
  if (aAlg == "RS256") return EVP_sha256();
  if (aAlg == "RS384") return EVP_sha384();
  if (aAlg == "RS512") return EVP_sha512();
  if (aAlg == "ES256") return aCurveBits = 256, EVP_sha256();
  if (aAlg == "ES384") return aCurveBits = 384, EVP_sha384();
  // P-521 keys report 521 bits, so the halves of an ES512 signature are (521+7)/8 = 66 bytes each.
  if (aAlg == "ES512") return aCurveBits = 521, EVP_sha512();
  return nullptr;
}

// RSASSA-PKCS1-v1_5, or ECDSA with the signature as R and S of the curve's size each (RFC 7518 section 3.4).
bool VerifySignature(const std::string& aPublicKeyPEM, const std::string& aAlg, std::string_view aInput,
                     const std::string& aSignature) {
  int curveBits = 0;
  const EVP_MD* md = AlgorithmDigest(aAlg, curveBits);
  if (!md) return false;
  TPKey key = ReadPublicKey(aPublicKeyPEM);
  if (!key) return false;
  std::string signature = aSignature;
  if (curveBits == 0) {
    // RS algorithms accept an RSA key of any size. Only the key type is checked.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
  } else {
    // An ES algorithm needs an EC key whose size matches. For example, ES256 with a P-384 key
    // fails here before any verification.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC || EVP_PKEY_get_bits(key.get()) != curveBits) return false;
    // Example: ES256 gives half = 32, so the JWS signature must be exactly 64 bytes, R then S.
    std::size_t half = (static_cast<std::size_t>(curveBits) + 7) / 8;
    if (aSignature.size() != 2 * half) return false;
    auto* data = reinterpret_cast<const unsigned char*>(aSignature.data());
    // JWS carries R and S raw, but OpenSSL's ECDSA verification takes the DER form, so the pair is
    // re-encoded.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(data, static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(data + half, static_cast<int>(half), nullptr);
    // On success ECDSA_SIG_set0 takes ownership of r and s. On failure nothing has been handed
    // over, so all three are freed here.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ECDSA_SIG_free(sig);
      return false;
    }
    unsigned char* der = nullptr;
    int length = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (length <= 0) return false;
    signature.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
  }
  // One-shot verify over the text as sent. Only a return of 1 counts, and errors count as a
  // mismatch.
  std::unique_ptr<EVP_MD_CTX, TMDCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(aInput.data()), aInput.size()) == 1;
}

// A NumericDate claim (RFC 7519 section 2): a JSON number of seconds; false when absent or not a number.
bool NumericDate(const nlohmann::json& aClaims, const char* aName, double& aValue) {
  auto it = aClaims.find(aName);
  if (it == aClaims.end() || !it->is_number()) return false;
  // Fractional seconds are kept. Only a finite value passes.
  aValue = it->get<double>();
  return std::isfinite(aValue);
}

// An absent claim and a non-string claim both come back empty, so callers can't tell them apart.
// Verify checks "kid" with contains for that reason.
std::string StringClaim(const nlohmann::json& aClaims, const char* aName) {
  auto it = aClaims.find(aName);
  return it != aClaims.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// "aud" may be one string or a list of them (RFC 7519 section 4.1.3).
// "https://host:port/path" without ":port".
std::string WithoutPort(const std::string& aURL) {
  std::size_t start = aURL.find("://");
  if (start == std::string::npos) return aURL;
  start += 3;
  std::size_t end = aURL.find_first_of("/?#", start);
  if (end == std::string::npos) end = aURL.size();
  std::size_t colon = aURL.rfind(':', end);
  // The URL stays unchanged when the last colon before the path is not inside the authority, or
  // when a ']' follows it there. That covers an IPv6 literal without a port, such as "[::1]".
  if (colon == std::string::npos || colon < start || aURL.find(']', colon) < end) return aURL;
  return aURL.substr(0, colon) + aURL.substr(end);
}

// An accepted URL built from a request's authority has no port when the client left it out (a client may
// send the host alone), while the client's own URL, the audience, names the port it connected to.
bool AudienceIsOneOf(const nlohmann::json& aClaims, const std::vector<std::string>& aAccepted) {
  // An aud that is absent or not a string fails. In a list, one matching element is enough.
  auto it = aClaims.find("aud");
  if (it == aClaims.end()) return false;
  auto accepted = [&](const nlohmann::json& aValue) {
    if (!aValue.is_string()) return false;
    const std::string& aud = aValue.get_ref<const std::string&>();
    std::string bare = WithoutPort(aud);
    return std::any_of(aAccepted.begin(), aAccepted.end(),
                       [&](const std::string& a) { return a == aud || (WithoutPort(a) == a && a == bare); });
  };
  if (it->is_array()) return std::any_of(it->begin(), it->end(), accepted);
  return accepted(*it);
}

// Scope text of a "scope" claim: non-empty words separated by blanks.
std::string NormalScope(const std::string& aScope) {
  std::string out, word;
  // Runs of spaces collapse and the ends are trimmed, so "  a   b " becomes "a b". Only ' '
  // separates words, and the extra pass at i == size flushes the last word.
  for (std::size_t i = 0; i <= aScope.size(); ++i) {
    if (i == aScope.size() || aScope[i] == ' ') {
      if (!word.empty()) out += (out.empty() ? "" : " ") + word;
      word.clear();
    } else {
      word += aScope[i];
    }
  }
  return out;
}

// Splits "a=1&b=2" with form decoding; a name sent twice goes to aDuplicate.
std::map<std::string, std::string> ReadForm(std::string_view aText, std::string& aDuplicate) {
  // Parts without '=' (including empty ones from "&&") are skipped. Names are compared after
  // decoding, so "a" and "%61" count as duplicates. The first value is kept, and only the first
  // repeated name is reported.
  std::map<std::string, std::string> result;
  while (!aText.empty()) {
    std::size_t amp = aText.find('&');
    std::string_view part = aText.substr(0, amp);
    aText = amp == std::string_view::npos ? std::string_view{} : aText.substr(amp + 1);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = SandboxPercentDecode(part.substr(0, eq), true);
    if (!result.emplace(name, SandboxPercentDecode(part.substr(eq + 1), true)).second && aDuplicate.empty())
      aDuplicate = name;
  }
  return result;
}

// The OAuth2 error body: an error code plus a readable description.
void TokenError(TduxSandboxResponse& aResponse, int aStatus, const std::string& aError,
                const std::string& aDescription) {
  aResponse.SetJSON(aStatus, Dump({{"error", aError}, {"error_description", aDescription}}));
}

}  // namespace

// Holds a copy of the account, so the result stays valid after FLock is released.
struct TduxSandboxServiceAccounts::TVerified {
  nlohmann::json Claims;
  TduxSandboxServiceAccount Account;
};

// Both checks come before the lock, so a rejected account changes nothing. The key's size is not
// checked here; the algorithm's curve is checked at verification.
void TduxSandboxServiceAccounts::RegisterServiceAccount(const TduxSandboxServiceAccount& aAccount) {
  if (aAccount.Email.empty() || aAccount.KeyId.empty())
    throw std::invalid_argument("A service account needs an e-mail and a key id.");
  TPKey key = ReadPublicKey(aAccount.PublicKeyPEM);
  if (!key || (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC))
    throw std::invalid_argument("The public key of a service account must be an RSA or EC key in PEM.");
  std::lock_guard lock(FLock);
  // The same e-mail and key id replace the old entry. A different key id for the same e-mail is
  // added beside it, and Verify tries every key of the issuer.
  std::erase_if(FAccounts, [&](const TduxSandboxServiceAccount& aKnown) {
    return aKnown.Email == aAccount.Email && aKnown.KeyId == aAccount.KeyId;
  });
  FAccounts.push_back(aAccount);
  // Told under the lock, so that the provider hears of two registrations in the order they happened.
  FProvider.NotifyChanged({{"serviceAccounts", SaveStateLocked()}});
}

std::string TduxSandboxServiceAccounts::CreateServiceAccount(const std::string& aBaseURL, const std::string& aEmail,
                                                             bool aCanActForUsers, TduxSandboxKeyType aKeyType) {
  EVP_PKEY* raw = nullptr;
  switch (aKeyType) {
    // Only these four types get a key. Any other value leaves raw null, which throws below.
    case TduxSandboxKeyType::sktRSA2048: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); break;
    case TduxSandboxKeyType::sktECP256: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case TduxSandboxKeyType::sktECP384: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case TduxSandboxKeyType::sktECP521: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"); break;
  }
  TPKey key(raw);
  if (!key) throw std::runtime_error("Cannot make a key pair for a service account.");
  TBio privateBio(BIO_new(BIO_s_mem())), publicBio(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes the PKCS #8 form ("BEGIN PRIVATE KEY"), as Google's key files have it.
  if (!privateBio || !publicBio ||
      PEM_write_bio_PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1)
    throw std::runtime_error("Cannot write the keys of a service account.");

  TduxSandboxServiceAccount account;
  {
    std::lock_guard lock(FLock);
    // Counted under the lock, so concurrent creators get distinct default addresses. The counter
    // is saved with the state, so names continue after a restart.
    ++FCreated;
    account.Email = aEmail.empty() ? "sandbox-" + std::to_string(FCreated) + "@" + kProjectId +
                                         ".iam.gserviceaccount.com"
                                   : aEmail;
  }
  account.KeyId = Hex(RandomBytes(20));
  // Google's client ids are 21 decimal digits.
  std::string digits = RandomBytes(20);
  // A leading "1" plus 20 random digits makes the 21 digits.
  account.ClientId = "1";
  for (unsigned char c : digits) account.ClientId += static_cast<char>('0' + c % 10);
  account.PublicKeyPEM = BioText(publicBio.get());
  account.CanActForUsers = aCanActForUsers;
  // Registration throws on a bad key, and the key file below is only built once the account is
  // known.
  RegisterServiceAccount(account);

  std::string encodedEmail = account.Email;
  // Only the first '@' is escaped, which is the form the x509 URL path uses.
  if (std::size_t at = encodedEmail.find('@'); at != std::string::npos) encodedEmail.replace(at, 1, "%40");
  nlohmann::ordered_json file = {
      {"type", "service_account"},
      {"project_id", kProjectId},
      {"private_key_id", account.KeyId},
      {"private_key", BioText(privateBio.get())},
      {"client_email", account.Email},
      {"client_id", account.ClientId},
      {"auth_uri", aBaseURL + TduxSandboxOAuth2Provider::kAuthPath},
      {"token_uri", aBaseURL + kTokenPath},
      {"auth_provider_x509_cert_url", aBaseURL + "/oauth2/v1/certs"},
      {"client_x509_cert_url", aBaseURL + "/robot/v1/metadata/x509/" + encodedEmail},
      {"universe_domain", "googleapis.com"}};
  // The private key exists only in this text. The sandbox keeps just the public key.
  return file.dump(2) + "\n";
}

bool TduxSandboxServiceAccounts::TokenIdentity(const std::string& aAccessToken,
                                               TduxSandboxServiceAccountIdentity& aIdentity) const {
  std::lock_guard lock(FLock);
  auto it = FIdentities.find(aAccessToken);
  // An expired entry answers false even while it is still stored. Expired entries are purged only
  // when HandleGrant issues a token.
  if (it == FIdentities.end() || TClock::now() >= it->second.Expires) return false;
  aIdentity = it->second.Identity;
  return true;
}

uint64_t TduxSandboxServiceAccounts::TokensIssued() const {
  std::lock_guard lock(FLock);
  return FTokensIssued;
}

bool TduxSandboxServiceAccounts::Verify(const std::string& aJWT, TVerified& aResult, std::string& aError,
                                        std::string& aDescription) const {
  // Every refusal from Verify is invalid_grant, and only the description varies.
  aError = "invalid_grant";
  std::size_t dot1 = aJWT.find('.');
  std::size_t dot2 = dot1 == std::string::npos ? dot1 : aJWT.find('.', dot1 + 1);
  std::string headerText, claimsText, signature;
  // Exactly three segments are allowed: a third dot, or any segment that is not base64url, is
  // refused before any JSON is read.
  if (dot2 == std::string::npos || aJWT.find('.', dot2 + 1) != std::string::npos ||
      !Base64UrlDecode(std::string_view(aJWT).substr(0, dot1), headerText) ||
      !Base64UrlDecode(std::string_view(aJWT).substr(dot1 + 1, dot2 - dot1 - 1), claimsText) ||
      !Base64UrlDecode(std::string_view(aJWT).substr(dot2 + 1), signature)) {
    aDescription = "Invalid JWT: the assertion is not a signed JWT in compact form.";
    return false;
  }
  nlohmann::json header = SandboxParseJSON(headerText);
  nlohmann::json claims = SandboxParseJSON(claimsText);
  if (!header.is_object() || !claims.is_object()) {
    aDescription = "Invalid JWT: the header or the claims are not a JSON object.";
    return false;
  }
  std::string alg = StringClaim(header, "alg");
  int curveBits = 0;
  // "none" and the HMAC algorithms prove nothing about a key pair.
  if (!AlgorithmDigest(alg, curveBits) || signature.empty()) {
    aDescription = kBadSignature;
    return false;
  }
  std::string issuer = StringClaim(claims, "iss");
  std::vector<TduxSandboxServiceAccount> keys;
  {
    std::lock_guard lock(FLock);
    for (const auto& account : FAccounts)
      if (account.Email == issuer) keys.push_back(account);
  }
  if (issuer.empty() || keys.empty()) {
    aDescription = kUnknownAccount;
    return false;
  }
  // With a kid, only that key is tried; a non-string kid reads as "" and matches none, since key
  // ids are never empty. Without a kid, every key of the issuer is tried.
  bool hasKid = header.contains("kid");
  std::string kid = StringClaim(header, "kid");
  // The signed input is the header and claims text as received, padding included.
  std::string_view input = std::string_view(aJWT).substr(0, dot2);
  const TduxSandboxServiceAccount* signer = nullptr;
  for (const auto& key : keys) {
    if (hasKid && key.KeyId != kid) continue;
    if (VerifySignature(key.PublicKeyPEM, alg, input, signature)) {
      // Points into the local copy, which is copied into the result before it goes out of scope.
      signer = &key;
      break;
    }
  }
  if (!signer) {
    aDescription = kBadSignature;
    return false;
  }
  double iat = 0, exp = 0;
  double now = static_cast<double>(std::time(nullptr));
  double skew = static_cast<double>(kClockSkew.count());
  // The signature is checked before the times, so a forged token always gets the signature
  // message. Example: iat equal to exp is refused. iat may lie up to skew seconds ahead, and exp
  // up to skew seconds behind.
  if (!NumericDate(claims, "iat", iat) || !NumericDate(claims, "exp", exp) || exp <= iat ||
      exp - iat > static_cast<double>(kMaxAssertionLifetime.count()) || iat > now + skew || exp < now - skew) {
    aDescription = kBadTimes;
    return false;
  }
  aResult.Claims = std::move(claims);
  aResult.Account = *signer;
  return true;
}

namespace {

// Google's endpoint reads forms and JSON objects alike; a body without a content type is taken by its look.
// False with aProblem set for a body that is neither.
bool ReadGrant(const TduxSandboxRequest& aRequest, std::string& aGrantType, std::string& aAssertion,
               std::string& aProblem) {
  std::string type = SandboxLowerCase(aRequest.Header("content-type"));
  std::size_t first = aRequest.Body.find_first_not_of(" \t\r\n");
  // An explicit form content type always means a form. Otherwise JSON is chosen by its content
  // type, or, failing that, by a body whose first non-blank character is '{'.
  bool json = type.starts_with("application/json") ||
              (!type.starts_with("application/x-www-form-urlencoded") && first != std::string::npos &&
               aRequest.Body[first] == '{');
  if (json) {
    nlohmann::json body = SandboxParseJSON(aRequest.Body);
    if (!body.is_object()) return aProblem = "Invalid JSON payload received.", false;
    aGrantType = StringClaim(body, "grant_type");
    aAssertion = StringClaim(body, "assertion");
    return true;
  }
  std::string duplicate;
  auto form = ReadForm(aRequest.Body, duplicate);
  if (!duplicate.empty()) return aProblem = "Duplicate parameter: " + duplicate, false;
  // A missing field reads as empty, so it is reported as missing by HandleGrant.
  aGrantType = form["grant_type"];
  aAssertion = form["assertion"];
  return true;
}

}  // namespace

// Empty when the body can't be read, so a caller can choose a handler by grant type without
// producing an error reply.
std::string TduxSandboxServiceAccounts::GrantType(const TduxSandboxRequest& aRequest) {
  std::string grantType, assertion, problem;
  return ReadGrant(aRequest, grantType, assertion, problem) ? grantType : std::string{};
}

void TduxSandboxServiceAccounts::HandleGrant(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  // Token replies must not be cached. Both headers are set before any branch, so errors carry them
  // too.
  aResponse.SetHeader("cache-control", "no-store");
  aResponse.SetHeader("pragma", "no-cache");
  std::string grantType, assertion, problem;
  if (!ReadGrant(aRequest, grantType, assertion, problem))
    return TokenError(aResponse, 400, "invalid_request", problem);
  if (grantType.empty())
    return TokenError(aResponse, 400, "invalid_request", "Missing required parameter: grant_type");
  if (grantType != kGrantType)
    return TokenError(aResponse, 400, "unsupported_grant_type", "Invalid grant_type: " + grantType);
  if (assertion.empty()) return TokenError(aResponse, 400, "invalid_request", "Missing required parameter: assertion");

  TVerified verified;
  std::string error, description;
  // Verify runs before the audience, scope and subject checks, so an unknown or forged signer is
  // refused without revealing which claims would have passed.
  if (!Verify(assertion, verified, error, description)) return TokenError(aResponse, 400, error, description);
  // The sandbox's two token URLs stand for Google's, which are accepted as well.
  std::vector<std::string> audiences{"https://" + aRequest.Authority + kTokenPath,
                                     "https://" + aRequest.Authority + "/o/oauth2/token"};
  audiences.insert(audiences.end(), std::begin(kGoogleTokenURLs), std::end(kGoogleTokenURLs));
  if (!AudienceIsOneOf(verified.Claims, audiences))
    return TokenError(aResponse, 400, "invalid_grant",
                      "Invalid JWT: Failed audience check. The right audience is " + audiences.front());
  std::string scope = NormalScope(StringClaim(verified.Claims, "scope"));
  // This exchange needs a scope. CheckSelfSignedJWT instead falls back to the Calendar scope.
  if (scope.empty()) return TokenError(aResponse, 400, "invalid_scope", kNoScope);
  std::string subject = StringClaim(verified.Claims, "sub");
  // A sub equal to the account's own e-mail needs no delegation. Any other sub needs
  // CanActForUsers and is refused with 401.
  if (!subject.empty() && subject != verified.Account.Email && !verified.Account.CanActForUsers)
    return TokenError(aResponse, 401, "unauthorized_client", kNotDelegated);

  std::string token = FProvider.IssueAccessToken(verified.Account.ClientId, scope);
  std::chrono::seconds lifetime = FProvider.AccessTokenLifetime();
  {
    std::lock_guard lock(FLock);
    TClock::time_point now = TClock::now();
    // Each grant purges the expired identities, so the map only holds tokens that are still live.
    std::erase_if(FIdentities, [&](const auto& aEntry) { return now >= aEntry.second.Expires; });
    // Kept as long as the provider keeps the token itself: forgetting one early would make it the user's.
    FIdentities[token] = {{subject.empty() ? verified.Account.Email : subject, scope}, now + lifetime};
    ++FTokensIssued;
  }
  // Google answers with the lifetime less the second it took, and without the scope.
  aResponse.SetJSON(200, Dump({{"access_token", token},
                               {"expires_in", std::max<int64_t>(lifetime.count() - 1, 1)},
                               {"token_type", "Bearer"}}));
}

bool TduxSandboxServiceAccounts::CheckSelfSignedJWT(const std::string& aJWT, const std::string& aAuthority,
                                                    TduxSandboxServiceAccountIdentity& aIdentity,
                                                    std::string& aError) const {
  TVerified verified;
  std::string error;
  // Verify's error code is dropped, and only its description goes back to the caller.
  if (!Verify(aJWT, verified, error, aError)) return false;
  // A self-signed token speaks for the account alone; acting for a user takes the exchange at /token.
  std::string subject = StringClaim(verified.Claims, "sub");
  if (!subject.empty() && subject != verified.Account.Email) {
    aError = "The subject of a self-signed JWT must be its issuer.";
    return false;
  }
  std::string scope = NormalScope(StringClaim(verified.Claims, "scope"));
  // With a scope, the scope alone decides and the audience is not looked at. Without one, the
  // audience must name the Calendar API and the token gets kCalendarScope.
  if (scope.empty()) {
    // The API's root, or the host's root as Google's libraries name the service of a www.googleapis.com API.
    std::string host = "https://" + aAuthority + "/";
    std::string root = host + "calendar/v3";
    if (!AudienceIsOneOf(verified.Claims, {root, root + "/", host, kGoogleCalendarRoot,
                                           std::string(kGoogleCalendarRoot) + "/", "https://www.googleapis.com/",
                                           "https://calendar-json.googleapis.com/"})) {
      aError = "The audience of a self-signed JWT must be the Calendar API's root URL, or it must have a scope.";
      return false;
    }
    scope = kCalendarScope;
  }
  aIdentity.Email = verified.Account.Email;
  aIdentity.Scope = scope;
  return true;
}

// ---- state kept across runs ----

nlohmann::json TduxSandboxServiceAccounts::SaveState() const {
  // Callers that already hold FLock, like RegisterServiceAccount, use SaveStateLocked instead.
  std::lock_guard lock(FLock);
  return SaveStateLocked();
}

nlohmann::json TduxSandboxServiceAccounts::SaveStateLocked() const {
  nlohmann::json accounts = nlohmann::json::array();
  for (const auto& account : FAccounts)
    accounts.push_back({{"email", account.Email},
                        {"keyId", account.KeyId},
                        {"publicKey", account.PublicKeyPEM},
                        {"clientId", account.ClientId},
                        {"canActForUsers", account.CanActForUsers}});
  // Only the accounts and the counter are saved. Issued token identities and the issue count stay
  // in memory.
  return {{"accounts", std::move(accounts)}, {"created", FCreated}};
}

void TduxSandboxServiceAccounts::LoadState(const nlohmann::json& aState) {
  // Everything is parsed into locals first, so a damaged state throws and leaves the current
  // accounts untouched.
  std::vector<TduxSandboxServiceAccount> accounts;
  uint64_t created = 0;
  try {
    for (const auto& in : aState.at("accounts")) {
      TduxSandboxServiceAccount account;
      account.Email = in.at("email").get<std::string>();
      account.KeyId = in.at("keyId").get<std::string>();
      account.PublicKeyPEM = in.at("publicKey").get<std::string>();
      account.ClientId = in.at("clientId").get<std::string>();
      account.CanActForUsers = in.at("canActForUsers").get<bool>();
      // Applies the same rules RegisterServiceAccount enforces, except that the key type is not
      // checked again.
      if (account.Email.empty() || account.KeyId.empty() || !ReadPublicKey(account.PublicKeyPEM))
        throw std::runtime_error("a service account without e-mail, key id or readable key");
      accounts.push_back(std::move(account));
    }
    const nlohmann::json& count = aState.at("created");
    // It names the next account: a fraction or a negative count is damage, not a number to round.
    if (!count.is_number_integer() || (!count.is_number_unsigned() && count.get<int64_t>() < 0))
      throw std::runtime_error("created is not a count");
    created = count.get<uint64_t>();
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("Invalid service account state: ") + e.what());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("Invalid service account state: ") + e.what());
  }
  // Replaced in one step under the lock. Token identities already issued are kept.
  std::lock_guard lock(FLock);
  FAccounts = std::move(accounts);
  FCreated = created;
}
