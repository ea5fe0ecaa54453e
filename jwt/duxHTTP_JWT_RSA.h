#pragma once
// RS256/RS384/RS512: RSASSA-PKCS1-v1_5 with SHA-2 (RFC 7518 section 3.3).

#include <string>

#include "duxHTTP_JWT_Classes.h"

class TduxHTTP_JWT_RSA : public TduxHTTP_JWT_Base {
public:
  // The signature of aValue with the PEM private key in aKey (PKCS #1 or unencrypted PKCS #8); as long
  // as the key's modulus. The same input and key always give the same bytes.
  TBytes SignRSA256(const TBytes& aValue, const TBytes& aKey) { return DoSignRSA(TduxHTTP_JWT_Algorithm::jwtRS256, aValue, aKey); }
  TBytes SignRSA384(const TBytes& aValue, const TBytes& aKey) { return DoSignRSA(TduxHTTP_JWT_Algorithm::jwtRS384, aValue, aKey); }
  TBytes SignRSA512(const TBytes& aValue, const TBytes& aKey) { return DoSignRSA(TduxHTTP_JWT_Algorithm::jwtRS512, aValue, aKey); }

  // True when aSignature (base64url) is a valid signature of header "." payload under the PEM public
  // key (SubjectPublicKeyInfo or PKCS #1). Throws "Cannot Load Public Key." for an unreadable key.
  bool ValidateRSA256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey);
  bool ValidateRSA384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey);
  bool ValidateRSA512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey);

protected:
  // OpenSSL is linked directly, so there is nothing to look up; kept as the hook of a loader.
  virtual void LoadRSAFunctions() {}
  // Fails with "Unable to load private key" (missing, unreadable, encrypted or not an RSA key),
  // "Unsupported signing algorithm!", "Unable to init context", "Unable to update context with payload"
  // or "Unable to sign RSA".
  virtual TBytes DoSignRSA(TduxHTTP_JWT_Algorithm aAlgorithm, const TBytes& aValue, const TBytes& aKey);

private:
  bool Validate(TduxHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader, const std::string& aPayload,
                const std::string& aSignature, const std::string& aPublicKey);
};
