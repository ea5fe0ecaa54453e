/*
 * Builds JSON Web Tokens for the tests with OpenSSL alone. TestSignJWT base64url-encodes the
 * serialized header and claims through TestBase64Url, signs the dot-joined text with the digest
 * and PEM key that the header's "alg" selects, and appends the encoded signature. ECDSA signatures
 * are first reshaped from DER into fixed-width R and S. TestUnixNow reads the C clock in whole
 * seconds.
 */
#include "SandboxTestJWT.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <memory>
#include <stdexcept>

// Each byte goes into a bit buffer, and every complete 6 bits become one character. Example: "Ma"
// is 16 bits, so "T" and "W" take 12; the 4 left over, shifted up and zero-filled, become "E",
// giving "TWE", or "TWE=" when padded.
std::string TestBase64Url(const std::string& aBytes, bool aPadded) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Only the low count bits are still pending, at most 13 of them. Bits that shift out of the
  // 32-bit word were already emitted, so losing them changes nothing.
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : aBytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  while (aPadded && out.size() % 4 != 0) out += '=';
  return out;
}

long long TestUnixNow() { return static_cast<long long>(std::time(nullptr)); }

std::string TestSignJWT(const nlohmann::json& aHeader, const nlohmann::json& aClaims, const std::string& aPrivateKey,
                        bool aPadded) {
  std::string input = TestBase64Url(aHeader.dump(), aPadded) + "." + TestBase64Url(aClaims.dump(), aPadded);
  std::string alg = aHeader.value("alg", std::string{});
  const EVP_MD* md = nullptr;
  // Byte width of each of R and S. It is 66 for ES512 because that curve's order has 521 bits.
  int half = 0;
  if (alg == "RS256") md = EVP_sha256();
  else if (alg == "RS384") md = EVP_sha384();
  else if (alg == "RS512") md = EVP_sha512();
  else if (alg == "ES256") md = EVP_sha256(), half = 32;
  else if (alg == "ES384") md = EVP_sha384(), half = 48;
  else if (alg == "ES512") md = EVP_sha512(), half = 66;
  else return input + ".";

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(aPrivateKey.data(), static_cast<int>(aPrivateKey.size())),
                                                 &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  if (!key) throw std::runtime_error("test: unreadable private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = 0;
  // The first call passes a null buffer and only reports the maximum length. The second call
  // writes the signature and sets length to its real size.
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    throw std::runtime_error("test: cannot sign");
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error("test: cannot sign");
  signature.resize(length);
  // OpenSSL returns ECDSA signatures as DER, whose integers vary in length. JWS needs R then S,
  // each left-padded with zeros to half bytes, so ES256 gives 64 bytes.
  if (half > 0) {
    const unsigned char* der = reinterpret_cast<const unsigned char*>(signature.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
    if (!sig) throw std::runtime_error("test: bad ECDSA signature");
    std::string raw(2 * static_cast<std::size_t>(half), '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), half);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + half, half);
    ECDSA_SIG_free(sig);
    signature = raw;
  }
  return input + "." + TestBase64Url(signature, aPadded);
}
