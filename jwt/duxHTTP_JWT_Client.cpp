/*
 * Turns the configured header and claims into a compact token and reports it through the
 * auth-token events. Start calls Sign inside a guard; Sign stamps the times when RefreshTokenAfter
 * is set and picks DoSignHS, DoSignRS or DoSignES by the header's alg. Each family method turns
 * its key into bytes and gives BuildToken a lambda that picks the hash size; BuildToken encodes
 * both segments and appends the signature. The signer objects are created on first use and kept
 * until destruction.
 */
#include "duxHTTP_JWT_Client.h"

#include <openssl/crypto.h>

#include <exception>

#include "duxHTTP_JWT_OpenSSL.h"

using namespace duxjwt_detail;

namespace {

// The PEM text as one text, each line followed by CR LF, as UTF-8 bytes; the intermediate text is
// wiped before it is freed.
TBytes PEMKeyBytes(const TduxHTTP_JWT_Client_PrivateKey_Options& aOptions) {
  std::string text = aOptions.PrivateKeyText();
  TBytes bytes = TextToUTF8(text);
  // Only the intermediate text is cleansed here; the returned bytes are held by the TWipedBytes of
  // DoSignRS and DoSignES.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  return bytes;
}

}  // namespace

// The options exist from construction on, so the accessors and sign methods dereference
// FJWTOptions without a check.
TduxHTTPComponentClient_JWT::TduxHTTPComponentClient_JWT()
    : FJWTOptions(std::make_unique<TduxHTTP_JWT_Client_Options>()) {}

TduxHTTPComponentClient_JWT::~TduxHTTPComponentClient_JWT() {
  SetDestroying();
  FreeObject(FJWTES);
  FreeObject(FJWTRSA);
  FreeObject(FJWTHMAC);
  FreeObject(FJWTOptions);
}

TduxHTTP_JWT_HMAC& TduxHTTPComponentClient_JWT::JWTHMAC() {
  // Created on first use; a client signing with one family never builds the other signers.
  if (!FJWTHMAC) FJWTHMAC = std::make_unique<TduxHTTP_JWT_HMAC>();
  return *FJWTHMAC;
}

TduxHTTP_JWT_RSA& TduxHTTPComponentClient_JWT::JWTRSA() {
  if (!FJWTRSA) FJWTRSA = std::make_unique<TduxHTTP_JWT_RSA>();
  return *FJWTRSA;
}

TduxHTTP_JWT_ES& TduxHTTPComponentClient_JWT::JWTES() {
  if (!FJWTES) FJWTES = std::make_unique<TduxHTTP_JWT_ES>();
  return *FJWTES;
}

void TduxHTTPComponentClient_JWT::ApplyOpenSSLOptions() {
  // Kept as process-wide settings for the components that share them; OpenSSL itself is linked in.
  const TduxSocketOpenSSL_Options& options = FJWTOptions->OpenSSL_Options;
  switch (options.LibPath) {
    case TduxSocketOpenSSL_LibPath::oslpDefaultFolder:
      SetOpenSSLLibraryFolder(GetApplicationFolder());
      break;
    case TduxSocketOpenSSL_LibPath::oslpCustomPath:
      SetOpenSSLLibraryFolder(options.LibPathCustom);
      break;
    case TduxSocketOpenSSL_LibPath::oslpNone:
      break;
  }
}

template <class TSign>
std::string TduxHTTPComponentClient_JWT::BuildToken(const TBytes& aKey, TSign aSign) {
  ApplyOpenSSLOptions();
  // Both JSON texts are rebuilt from the current options on every call, so the iat and exp stamps
  // of Sign go into this token.
  const std::string header = EncodeBase64URL(TextToUTF8(FJWTOptions->Header.JSONText()));
  const std::string payload = EncodeBase64URL(TextToUTF8(FJWTOptions->Payload.JSONText()));
  // The signature covers the two encoded segments as SigningInput joins them, not the raw JSON.
  const TBytes signature = aSign(SigningInput(header, payload), aKey);
  return header + "." + payload + "." + EncodeBase64URL(signature);
}

std::string TduxHTTPComponentClient_JWT::DoSignHS() {
  const TWipedBytes key(TextToUTF8(FJWTOptions->Algorithms.HS.Secret));
  // An algorithm of another family makes the lambda return no bytes, so the token ends with a dot
  // and an empty segment.
  const TduxHTTP_JWT_Algorithm alg = FJWTOptions->Header.alg;
  return BuildToken(key.Bytes, [this, alg](const TBytes& aValue, const TBytes& aKey) {
    switch (alg) {
      case TduxHTTP_JWT_Algorithm::jwtHS256:
        return JWTHMAC().SignHMAC256(aValue, aKey);
      case TduxHTTP_JWT_Algorithm::jwtHS384:
        return JWTHMAC().SignHMAC384(aValue, aKey);
      case TduxHTTP_JWT_Algorithm::jwtHS512:
        return JWTHMAC().SignHMAC512(aValue, aKey);
      default:
        return TBytes();
    }
  });
}

std::string TduxHTTPComponentClient_JWT::DoSignRS() {
  const TWipedBytes key(PEMKeyBytes(FJWTOptions->Algorithms.RS));
  const TduxHTTP_JWT_Algorithm alg = FJWTOptions->Header.alg;
  return BuildToken(key.Bytes, [this, alg](const TBytes& aValue, const TBytes& aKey) {
    switch (alg) {
      case TduxHTTP_JWT_Algorithm::jwtRS256:
        return JWTRSA().SignRSA256(aValue, aKey);
      case TduxHTTP_JWT_Algorithm::jwtRS384:
        return JWTRSA().SignRSA384(aValue, aKey);
      case TduxHTTP_JWT_Algorithm::jwtRS512:
        return JWTRSA().SignRSA512(aValue, aKey);
      default:
        return TBytes();
    }
  });
}

std::string TduxHTTPComponentClient_JWT::DoSignES() {
  const TWipedBytes key(PEMKeyBytes(FJWTOptions->Algorithms.ES));
  const TduxHTTP_JWT_Algorithm alg = FJWTOptions->Header.alg;
  return BuildToken(key.Bytes, [this, alg](const TBytes& aValue, const TBytes& aKey) {
    switch (alg) {
      case TduxHTTP_JWT_Algorithm::jwtES256:
        return JWTES().SignES256(aValue, aKey);
      case TduxHTTP_JWT_Algorithm::jwtES384:
        return JWTES().SignES384(aValue, aKey);
      case TduxHTTP_JWT_Algorithm::jwtES512:
        return JWTES().SignES512(aValue, aKey);
      default:
        return TBytes();
    }
  });
}

std::string TduxHTTPComponentClient_JWT::Sign() {
  TduxHTTP_JWT_Client_Options& options = *FJWTOptions;
  if (options.RefreshTokenAfter > 0) {
    // One reading of the clock, taken in UTC: exp - iat is exactly the lifetime, also across a change
    // of daylight-saving time, and the ambiguous local hour in autumn cannot shift the stamps.
    const int64_t now = DateTimeToUnix(NowUTC(), true);
    // The stamps stay in Payload, also when signing then fails. Example: now 1000 and
    // RefreshTokenAfter 3600 give iat 1000 and exp 4600.
    options.Payload.iat = now;
    options.Payload.exp = now + options.RefreshTokenAfter;
  }
  switch (options.Header.alg) {
    case TduxHTTP_JWT_Algorithm::jwtHS256:
    case TduxHTTP_JWT_Algorithm::jwtHS384:
    case TduxHTTP_JWT_Algorithm::jwtHS512:
      return DoSignHS();
    case TduxHTTP_JWT_Algorithm::jwtRS256:
    case TduxHTTP_JWT_Algorithm::jwtRS384:
    case TduxHTTP_JWT_Algorithm::jwtRS512:
      return DoSignRS();
    case TduxHTTP_JWT_Algorithm::jwtES256:
    case TduxHTTP_JWT_Algorithm::jwtES384:
    case TduxHTTP_JWT_Algorithm::jwtES512:
      return DoSignES();
    case TduxHTTP_JWT_Algorithm::jwtNone:
      break;
  }
  // jwtNone signs nothing; Start reports this empty text as an error.
  return std::string();
}

void TduxHTTPComponentClient_JWT::Start() {
  std::string token;
  std::string failure;
  bool failed = false;
  try {
    token = Sign();
  } catch (const std::exception& e) {
    failed = true;
    // Any std::exception, EduxHTTP_JWT included, is reported with its own message; anything else
    // gets the fixed text below.
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "Unable to sign the JWT";
  }
  // The events are raised outside the guard: a handler that throws must not be reported a second
  // time as a signing failure.
  if (failed)
    DoAuthTokenError("JWT Error", failure, "");
  else if (token.empty())
    DoAuthTokenError("JWT Error", "JWT Token cannot be empty.", "");
  else
    DoAuthToken("Bearer", token, "");
}
