#pragma once
// ES256/ES384/ES512: ECDSA on P-256, P-384 and P-521 with SHA-2 (RFC 7518 section 3.4).

#include <string>

#include "duxHTTP_JWT_Classes.h"

class TduxHTTP_JWT_ES : public TduxHTTP_JWT_Base {
public:
  // The signature of aValue with the PEM private key in aKey, in the JWS form r || s: 64, 96 or 132
  // bytes, each half a big-endian number left-padded with zeros.
  TBytes SignES256(const TBytes& aValue, const TBytes& aKey) { return DoSignES(TduxHTTP_JWT_Algorithm::jwtES256, aValue, aKey); }
  TBytes SignES384(const TBytes& aValue, const TBytes& aKey) { return DoSignES(TduxHTTP_JWT_Algorithm::jwtES384, aValue, aKey); }
  TBytes SignES512(const TBytes& aValue, const TBytes& aKey) { return DoSignES(TduxHTTP_JWT_Algorithm::jwtES512, aValue, aKey); }

  // True when aSignature (base64url of r || s) is a valid signature of header "." payload under the PEM
  // public key (SubjectPublicKeyInfo).
  bool ValidateES256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidateES(TduxHTTP_JWT_Algorithm::jwtES256, aHeader, aPayload, aSignature, aPublicKey);
  }
  bool ValidateES384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidateES(TduxHTTP_JWT_Algorithm::jwtES384, aHeader, aPayload, aSignature, aPublicKey);
  }
  bool ValidateES512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidateES(TduxHTTP_JWT_Algorithm::jwtES512, aHeader, aPayload, aSignature, aPublicKey);
  }

protected:
  // OpenSSL is linked directly, so there is nothing to look up; kept as the hook of a loader.
  virtual void LoadESFunctions() {}
  // Fails with "Unable to load private key" (missing, unreadable or encrypted), "Unable to get EC Key"
  // (not an EC key), "EC key curve does not match the signing algorithm" (ES256 needs P-256, ES384
  // P-384, ES512 P-521), "Unsupported signing algorithm!" or "Unable to sign ECDSA".
  virtual TBytes DoSignES(TduxHTTP_JWT_Algorithm aAlgorithm, const TBytes& aValue, const TBytes& aKey);
  // Fails with "Cannot Load Public Key." or "Cannot get EC_KEY."; a signature that does not decode, has
  // the wrong length or does not verify gives false.
  virtual bool DoValidateES(TduxHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader,
                            const std::string& aPayload, const std::string& aSignature,
                            const std::string& aPublicKey);
};
