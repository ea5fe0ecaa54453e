/*
 * Signs and verifies RS256, RS384 and RS512 tokens with RSASSA-PKCS1-v1_5 through OpenSSL's EVP
 * digest-sign and digest-verify calls. Both paths call the LoadRSAFunctions hook, load a PEM key
 * with the shared readers and accept only plain RSA keys. They then map the algorithm to its SHA-2
 * digest and force PKCS #1 padding. Signing throws on every failure. Verification throws only for
 * an unreadable key or a non-RS algorithm, and otherwise answers false.
 */
#include "duxHTTP_JWT_RSA.h"

#include <openssl/rsa.h>

#include <stdexcept>

#include "duxHTTP_JWT_OpenSSL.h"

using namespace duxjwt_detail;

namespace {

// Narrows DigestOf to the RS family, so an HS or ES algorithm passed here gets nullptr and is
// reported as unsupported.
const EVP_MD* RSADigest(TduxHTTP_JWT_Algorithm aAlgorithm) {
  switch (aAlgorithm) {
    case TduxHTTP_JWT_Algorithm::jwtRS256:
    case TduxHTTP_JWT_Algorithm::jwtRS384:
    case TduxHTTP_JWT_Algorithm::jwtRS512:
      return DigestOf(aAlgorithm);
    default:
      return nullptr;
  }
}

}  // namespace

TBytes TduxHTTP_JWT_RSA::DoSignRSA(TduxHTTP_JWT_Algorithm aAlgorithm, const TBytes& aValue, const TBytes& aKey) {
  LoadRSAFunctions();
  TPKey key = ReadPrivateKey(aKey);
  // Only a plain RSA key signs: an RSA-PSS key would switch the padding away from PKCS #1 v1.5.
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) Raise("Unable to load private key");
  const EVP_MD* md = RSADigest(aAlgorithm);
  if (!md) Raise("Unsupported signing algorithm!");
  TMDCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The padding is set on the key context that EVP_DigestSignInit hands back through pctx. That
  // context belongs to ctx and is not freed separately.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
    Raise("Unable to init context");
  if (EVP_DigestSignUpdate(ctx.get(), aValue.data(), aValue.size()) != 1)
    Raise("Unable to update context with payload");
  std::size_t length = 0;
  // The first call only reports the largest signature size. The second writes the signature and
  // may lower length, hence the resize.
  if (EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1) Raise("Unable to sign RSA");
  TBytes signature(length);
  if (EVP_DigestSignFinal(ctx.get(), signature.data(), &length) != 1) Raise("Unable to sign RSA");
  signature.resize(length);
  return signature;
}

bool TduxHTTP_JWT_RSA::Validate(TduxHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader,
                                const std::string& aPayload, const std::string& aSignature,
                                const std::string& aPublicKey) {
  LoadRSAFunctions();
  TPKey key = ReadPublicKey(aPublicKey);
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) Raise("Cannot Load Public Key.");
  const EVP_MD* md = RSADigest(aAlgorithm);
  if (!md) Raise("[RSA] Unsupported signing algorithm!");
  // A signature that is not valid base64url counts as a failed check rather than an error.
  TBytes signature;
  try {
    signature = DecodeBase64URL(aSignature);
  } catch (const std::exception&) {
    return false;
  }
  const TBytes input = SigningInput(aHeader, aPayload);
  TMDCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // Context or padding failures also answer false, with OpenSSL's queued errors dropped.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    ClearErrors();
    return false;
  }
  const bool valid =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), input.data(), input.size()) == 1;
  // A rejected signature leaves errors queued in OpenSSL, so they are cleared whatever the
  // outcome.
  ClearErrors();
  return valid;
}

bool TduxHTTP_JWT_RSA::ValidateRSA256(const std::string& aHeader, const std::string& aPayload,
                                      const std::string& aSignature, const std::string& aPublicKey) {
  return Validate(TduxHTTP_JWT_Algorithm::jwtRS256, aHeader, aPayload, aSignature, aPublicKey);
}

bool TduxHTTP_JWT_RSA::ValidateRSA384(const std::string& aHeader, const std::string& aPayload,
                                      const std::string& aSignature, const std::string& aPublicKey) {
  return Validate(TduxHTTP_JWT_Algorithm::jwtRS384, aHeader, aPayload, aSignature, aPublicKey);
}

bool TduxHTTP_JWT_RSA::ValidateRSA512(const std::string& aHeader, const std::string& aPayload,
                                      const std::string& aSignature, const std::string& aPublicKey) {
  return Validate(TduxHTTP_JWT_Algorithm::jwtRS512, aHeader, aPayload, aSignature, aPublicKey);
}
