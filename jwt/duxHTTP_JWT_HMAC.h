#pragma once
// HS256/HS384/HS512: HMAC with SHA-2 (RFC 2104, RFC 7518 section 3.2).

#include <string>

#include "duxHTTP_JWT_Classes.h"

class TduxHTTP_JWT_HMAC : public TduxHTTP_JWT_Base {
public:
  // The MAC of aValue under aKey: 32, 48 or 64 bytes.
  TBytes SignHMAC256(const TBytes& aValue, const TBytes& aKey) { return DoSignHMAC(TduxHTTP_JWT_Algorithm::jwtHS256, aValue, aKey); }
  TBytes SignHMAC384(const TBytes& aValue, const TBytes& aKey) { return DoSignHMAC(TduxHTTP_JWT_Algorithm::jwtHS384, aValue, aKey); }
  TBytes SignHMAC512(const TBytes& aValue, const TBytes& aKey) { return DoSignHMAC(TduxHTTP_JWT_Algorithm::jwtHS512, aValue, aKey); }

  // True when aSignature is the base64url MAC of header "." payload under the secret's UTF-8 bytes.
  bool ValidateHMAC256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret);
  bool ValidateHMAC384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret);
  bool ValidateHMAC512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret);

protected:
  // Throws "SHA256 hashing is not available!" (384, 512) when OpenSSL lacks the digest, and
  // "Unsupported signing algorithm!" for an algorithm outside HS256..HS512.
  virtual TBytes DoSignHMAC(TduxHTTP_JWT_Algorithm aAlgorithm, const TBytes& aValue, const TBytes& aKey);

private:
  bool Validate(TduxHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader, const std::string& aPayload,
                const std::string& aSignature, const std::string& aSecret);
};
