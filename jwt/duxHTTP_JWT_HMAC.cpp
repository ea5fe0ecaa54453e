/*
 * Computes HS256, HS384 and HS512 MACs through OpenSSL's one-shot HMAC call and checks JWT
 * signatures with them. Validate builds the header "." payload input and signs it with the
 * secret's UTF-8 bytes, then compares the base64url text with the given signature. The public Sign
 * and Validate wrappers only fix the algorithm.
 */
#include "duxHTTP_JWT_HMAC.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "duxHTTP_JWT_OpenSSL.h"

using namespace duxjwt_detail;

// Each HS variant names its SHA-2 digest and the message thrown when that digest is missing. Any
// other algorithm throws before OpenSSL is touched, so digest is never null past the switch.
TBytes TduxHTTP_JWT_HMAC::DoSignHMAC(TduxHTTP_JWT_Algorithm aAlgorithm, const TBytes& aValue, const TBytes& aKey) {
  const char* digest = nullptr;
  const char* missing = nullptr;
  switch (aAlgorithm) {
    case TduxHTTP_JWT_Algorithm::jwtHS256:
      digest = "SHA256";
      missing = "SHA256 hashing is not available!";
      break;
    case TduxHTTP_JWT_Algorithm::jwtHS384:
      digest = "SHA384";
      missing = "SHA384 hashing is not available!";
      break;
    case TduxHTTP_JWT_Algorithm::jwtHS512:
      digest = "SHA512";
      missing = "SHA512 hashing is not available!";
      break;
    default:
      Raise("Unsupported signing algorithm!");
  }
  {
    // Fetching the digest first tells apart a provider that lacks it, so its absence gets its own
    // message. The fetched handle is freed when this block ends.
    TMD md(EVP_MD_fetch(nullptr, digest, nullptr));
    if (!md) Raise(missing);
  }
  // An empty key or message must still be given as a pointer: OpenSSL takes a null key as "no key".
  static const unsigned char kNothing = 0;
  const unsigned char* key = aKey.empty() ? &kNothing : aKey.data();
  const unsigned char* value = aValue.empty() ? &kNothing : aValue.data();
  // Sized for the largest digest, then cut to what OpenSSL wrote: 32 bytes for HS256, 48 for
  // HS384, 64 for HS512.
  TBytes mac(EVP_MAX_MD_SIZE);
  std::size_t length = 0;
  // Any failure of the one-shot MAC also throws the digest's missing message.
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key, aKey.size(), value, aValue.size(), mac.data(),
                 mac.size(), &length))
    Raise(missing);
  mac.resize(length);
  return mac;
}

bool TduxHTTP_JWT_HMAC::Validate(TduxHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader,
                                 const std::string& aPayload, const std::string& aSignature,
                                 const std::string& aSecret) {
  // The secret's UTF-8 copy is wiped when Validate returns or throws.
  const TWipedBytes secret(TextToUTF8(aSecret));
  // Compared as base64url text, so a signature counts only in the exact encoding this side
  // produces.
  const std::string expected =
      EncodeBase64URL(DoSignHMAC(aAlgorithm, SigningInput(aHeader, aPayload), secret.Bytes));
  // Compared in constant time, so that the time taken tells nothing about how much of a forged
  // signature was right.
  return expected.size() == aSignature.size() &&
         CRYPTO_memcmp(expected.data(), aSignature.data(), expected.size()) == 0;
}

bool TduxHTTP_JWT_HMAC::ValidateHMAC256(const std::string& aHeader, const std::string& aPayload,
                                        const std::string& aSignature, const std::string& aSecret) {
  return Validate(TduxHTTP_JWT_Algorithm::jwtHS256, aHeader, aPayload, aSignature, aSecret);
}

bool TduxHTTP_JWT_HMAC::ValidateHMAC384(const std::string& aHeader, const std::string& aPayload,
                                        const std::string& aSignature, const std::string& aSecret) {
  return Validate(TduxHTTP_JWT_Algorithm::jwtHS384, aHeader, aPayload, aSignature, aSecret);
}

bool TduxHTTP_JWT_HMAC::ValidateHMAC512(const std::string& aHeader, const std::string& aPayload,
                                        const std::string& aSignature, const std::string& aSecret) {
  return Validate(TduxHTTP_JWT_Algorithm::jwtHS512, aHeader, aPayload, aSignature, aSecret);
}
