#pragma once
// OpenSSL plumbing shared by the three signers (internal to jwt/): owning handles, PEM reading that
// never asks for a password, and the digest of each algorithm.

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <utility>

#include "duxHTTP_JWT_Classes.h"

namespace duxjwt_detail {

struct BIODeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MDCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MDDeleter {
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
struct ECDSASigDeleter {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct BNDeleter {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

using TBIO = std::unique_ptr<BIO, BIODeleter>;
using TPKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
using TMDCtx = std::unique_ptr<EVP_MD_CTX, MDCtxDeleter>;
using TMD = std::unique_ptr<EVP_MD, MDDeleter>;
using TECDSASig = std::unique_ptr<ECDSA_SIG, ECDSASigDeleter>;
using TBN = std::unique_ptr<BIGNUM, BNDeleter>;

// Key bytes that are wiped when they go, so that no copy of a key or secret lingers in freed memory.
struct TWipedBytes {
  TBytes Bytes;
  TWipedBytes() = default;
  explicit TWipedBytes(TBytes aBytes) : Bytes(std::move(aBytes)) {}
  TWipedBytes(const TWipedBytes&) = delete;
  TWipedBytes& operator=(const TWipedBytes&) = delete;
  ~TWipedBytes() { Wipe(Bytes); }
  static void Wipe(TBytes& aBytes);
};

// Throws EduxHTTP_JWT with the message after dropping OpenSSL's queued errors, so that they do not
// surface later in an unrelated TLS call on this thread.
[[noreturn]] void Raise(const char* aMessage);
// Drops OpenSSL's queued errors (after a failure that is reported as a result, not an exception).
void ClearErrors();

// A read-only memory BIO over the bytes (which must outlive it).
TBIO MemoryBIO(const void* aData, std::size_t aSize);
// Reads a PEM private key (PKCS #1, SEC 1 or PKCS #8). Encrypted keys fail at once: the password
// callback supplies none, so OpenSSL never prompts on the terminal. Empty handle on failure.
TPKey ReadPrivateKey(const TBytes& aKey);
// Reads a PEM public key: SubjectPublicKeyInfo ("PUBLIC KEY") or, for RSA, PKCS #1 ("RSA PUBLIC
// KEY"). Empty handle on failure.
TPKey ReadPublicKey(const std::string& aPEM);

// SHA-256/384/512 for the algorithm's size, or nullptr for jwtNone.
const EVP_MD* DigestOf(TduxHTTP_JWT_Algorithm aAlgorithm);

// The UTF-8 bytes of header "." payload.
TBytes SigningInput(const std::string& aHeader, const std::string& aPayload);

}  // namespace duxjwt_detail
