/*
 * Signs and verifies ES256, ES384 and ES512 tokens with OpenSSL. Both paths load the PEM key,
 * require an EC key on the curve the algorithm names, and take the sizes from ShapeOf. Signing
 * turns OpenSSL's DER signature into fixed-width r || s; verification rebuilds DER from r || s
 * before OpenSSL checks it.
 */
#include "duxHTTP_JWT_ES.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <stdexcept>

#include "duxHTTP_JWT_OpenSSL.h"

using namespace duxjwt_detail;

namespace {

// Bytes of r (and of s) in the JWS form, and the curve the algorithm requires.
struct TESShape {
  int HalfSize = 0;
  int CurveNID = NID_undef;
};

TESShape ShapeOf(TduxHTTP_JWT_Algorithm aAlgorithm) {
  switch (aAlgorithm) {
    case TduxHTTP_JWT_Algorithm::jwtES256:
      return {32, NID_X9_62_prime256v1};
    case TduxHTTP_JWT_Algorithm::jwtES384:
      return {48, NID_secp384r1};
    case TduxHTTP_JWT_Algorithm::jwtES512:
      // P-521 numbers have 521 bits, rounded up to 66 bytes, so ES512 halves are 66 bytes, not 64.
      return {66, NID_secp521r1};
    default:
      return {};
  }
}

int CurveOf(EVP_PKEY* aKey) {
  char name[80] = {0};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(aKey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1)
    return NID_undef;
  int nid = OBJ_sn2nid(name);
  // The group name may be a short name or a NIST name such as "P-256"; a name neither maps stays
  // NID_undef and matches no shape.
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid;
}

}  // namespace

TBytes TduxHTTP_JWT_ES::DoSignES(TduxHTTP_JWT_Algorithm aAlgorithm, const TBytes& aValue, const TBytes& aKey) {
  LoadESFunctions();
  TPKey key = ReadPrivateKey(aKey);
  if (!key) Raise("Unable to load private key");
  if (!EVP_PKEY_is_a(key.get(), "EC")) Raise("Unable to get EC Key");
  const TESShape shape = ShapeOf(aAlgorithm);
  if (shape.HalfSize == 0) Raise("Unsupported signing algorithm!");
  // A key on another curve would give r and s of another size: too long for the fixed form, or a
  // token that no verifier accepts.
  if (CurveOf(key.get()) != shape.CurveNID) Raise("EC key curve does not match the signing algorithm");

  TMDCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, DigestOf(aAlgorithm), nullptr, key.get()) != 1)
    Raise("Unable to sign ECDSA");
  std::size_t length = 0;
  // The first call only asks for the maximum size; the second writes the DER and sets length to
  // its real size, which can be smaller.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, aValue.data(), aValue.size()) != 1)
    Raise("Unable to sign ECDSA");
  TBytes der(length);
  if (EVP_DigestSign(ctx.get(), der.data(), &length, aValue.data(), aValue.size()) != 1)
    Raise("Unable to sign ECDSA");

  // OpenSSL gives the DER form; JWS wants r and s as fixed-length big-endian numbers.
  const unsigned char* cursor = der.data();
  TECDSASig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
  if (!sig) Raise("Unable to sign ECDSA");
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  TBytes result(static_cast<std::size_t>(shape.HalfSize) * 2, 0);
  // Shorter numbers get leading zeros, so a 31-byte r fills bytes 1 to 31 of the first 32; a
  // number too long for its half fails.
  if (BN_bn2binpad(r, result.data(), shape.HalfSize) != shape.HalfSize ||
      BN_bn2binpad(s, result.data() + shape.HalfSize, shape.HalfSize) != shape.HalfSize)
    Raise("Unable to sign ECDSA");
  return result;
}

bool TduxHTTP_JWT_ES::DoValidateES(TduxHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader,
                                   const std::string& aPayload, const std::string& aSignature,
                                   const std::string& aPublicKey) {
  LoadESFunctions();
  TPKey key = ReadPublicKey(aPublicKey);
  if (!key) Raise("Cannot Load Public Key.");
  if (!EVP_PKEY_is_a(key.get(), "EC")) Raise("Cannot get EC_KEY.");
  const TESShape shape = ShapeOf(aAlgorithm);
  if (shape.HalfSize == 0) Raise("Unsupported signing algorithm!");
  // Unlike signing, a key on the wrong curve is a plain mismatch, not an error.
  if (CurveOf(key.get()) != shape.CurveNID) return false;

  TBytes signature;
  try {
    signature = DecodeBase64URL(aSignature);
  } catch (const std::exception&) {
    return false;
  }
  // Exactly 2 * HalfSize bytes: 64 for ES256, 96 for ES384, 132 for ES512.
  if (signature.size() != static_cast<std::size_t>(shape.HalfSize) * 2) return false;

  TBN r(BN_bin2bn(signature.data(), shape.HalfSize, nullptr));
  TBN s(BN_bin2bn(signature.data() + shape.HalfSize, shape.HalfSize, nullptr));
  TECDSASig sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
    Raise("Error setting ECDSA_SIG values.");
  // ECDSA_SIG_set0 took ownership on success, so the holders must not free r and s; when it fails,
  // Raise runs first and they still do.
  r.release();  // owned by sig now
  s.release();

  unsigned char* der = nullptr;
  // EVP_DigestVerify expects the DER form, so r and s are encoded back; der is freed with
  // OPENSSL_free below.
  const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLength <= 0) {
    ClearErrors();
    return false;
  }
  const TBytes input = SigningInput(aHeader, aPayload);
  TMDCtx ctx(EVP_MD_CTX_new());
  bool valid = false;
  if (ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, DigestOf(aAlgorithm), nullptr, key.get()) == 1)
    valid = EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLength), input.data(), input.size()) == 1;
  OPENSSL_free(der);
  ClearErrors();
  return valid;
}
