/*
 * Holds the OpenSSL helpers the JWT signers share: wiping of key bytes, raising errors with
 * OpenSSL's error queue cleared, memory BIOs, PEM key readers that never prompt, the digest of
 * each algorithm and the signing input. Each failure path either throws through Raise or returns
 * an empty handle after clearing the queue.
 */
#include "duxHTTP_JWT_OpenSSL.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace duxjwt_detail {

namespace {

// OpenSSL's default callback reads a password from the terminal; ours supplies none, so an encrypted
// key simply fails to load.
int NoPassword(char*, int, int, void*) { return -1; }

// Lets a unique_ptr free the decoder context on every return path of ReadPublicKey.
struct DecoderCtxDeleter {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};

}  // namespace

// OPENSSL_cleanse overwrites the bytes in a way the compiler does not drop as a dead store; the
// vector keeps its size.
void TWipedBytes::Wipe(TBytes& aBytes) {
  if (!aBytes.empty()) OPENSSL_cleanse(aBytes.data(), aBytes.size());
}

void Raise(const char* aMessage) {
  ERR_clear_error();
  throw EduxHTTP_JWT(aMessage);
}

void ClearErrors() { ERR_clear_error(); }

// BIO_new_mem_buf takes an int length, so anything above INT_MAX gives an empty handle instead of
// a wrapped length. An empty input still gets a non-null buffer pointer.
TBIO MemoryBIO(const void* aData, std::size_t aSize) {
  if (aSize > static_cast<std::size_t>(INT_MAX)) return TBIO();
  static const char kEmpty = 0;
  return TBIO(BIO_new_mem_buf(aSize ? aData : &kEmpty, static_cast<int>(aSize)));
}

TPKey ReadPrivateKey(const TBytes& aKey) {
  TBIO bio = MemoryBIO(aKey.data(), aKey.size());
  if (!bio) return TPKey();
  // PEM_read_bio_PrivateKey detects the key's format itself; with NoPassword an encrypted key
  // fails here instead of prompting.
  TPKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  if (!key) ERR_clear_error();
  return key;
}

TPKey ReadPublicKey(const std::string& aPEM) {
  TBIO bio = MemoryBIO(aPEM.data(), aPEM.size());
  if (!bio) return TPKey();
  EVP_PKEY* key = nullptr;
  // The PEM decoders take both the SubjectPublicKeyInfo and the PKCS #1 RSA form.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxDeleter> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, nullptr, EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!ctx) {
    ERR_clear_error();
    return TPKey();
  }
  OSSL_DECODER_CTX_set_pem_password_cb(ctx.get(), NoPassword, nullptr);
  // A key the decoder may have set is freed before the empty handle returns, and its queued errors
  // are dropped.
  if (OSSL_DECODER_from_bio(ctx.get(), bio.get()) != 1 || !key) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return TPKey();
  }
  return TPKey(key);
}

// The HS, RS and ES variants of one size share a digest. DoSignHMAC does not use this and fetches
// its digest by name instead.
const EVP_MD* DigestOf(TduxHTTP_JWT_Algorithm aAlgorithm) {
  switch (aAlgorithm) {
    case TduxHTTP_JWT_Algorithm::jwtHS256:
    case TduxHTTP_JWT_Algorithm::jwtRS256:
    case TduxHTTP_JWT_Algorithm::jwtES256:
      return EVP_sha256();
    case TduxHTTP_JWT_Algorithm::jwtHS384:
    case TduxHTTP_JWT_Algorithm::jwtRS384:
    case TduxHTTP_JWT_Algorithm::jwtES384:
      return EVP_sha384();
    case TduxHTTP_JWT_Algorithm::jwtHS512:
    case TduxHTTP_JWT_Algorithm::jwtRS512:
    case TduxHTTP_JWT_Algorithm::jwtES512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// For header "abc" and payload "def" the input is the UTF-8 bytes of "abc.def".
TBytes SigningInput(const std::string& aHeader, const std::string& aPayload) {
  return TextToUTF8(aHeader + "." + aPayload);
}

}  // namespace duxjwt_detail
