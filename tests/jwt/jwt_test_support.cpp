#include "jwt_test_support.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

std::string ReadTestFile(const std::string& aName) {
  const std::string path = std::string(VANTREL_TESTDATA_DIR) + "/jwt/" + aName;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("missing test file " + path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TBytes TestKey(const std::string& aName) { return Bytes(ReadTestFile(aName)); }

TBytes Bytes(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }

TBytes HexToBytes(const std::string& aHex) {
  TBytes out;
  for (std::size_t i = 0; i + 1 < aHex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(aHex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string SegmentText(const std::string& aSegment) {
  const TBytes bytes = DecodeBase64URL(aSegment);
  return std::string(bytes.begin(), bytes.end());
}

namespace {

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> PublicKey(const std::string& aFile) {
  const std::string pem = ReadTestFile(aFile);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return {PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free};
}

bool Verify(EVP_PKEY* aKey, const char* aDigest, const TBytes& aMessage, const unsigned char* aSig, std::size_t aLen) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, aDigest, nullptr, nullptr, aKey, nullptr) != 1) return false;
  return EVP_DigestVerify(ctx.get(), aSig, aLen, aMessage.data(), aMessage.size()) == 1;
}

}  // namespace

bool OpenSSLVerifyES(const std::string& aPublicKeyFile, const char* aDigest, const TBytes& aMessage,
                     const TBytes& aRawSignature) {
  auto key = PublicKey(aPublicKeyFile);
  if (!key || aRawSignature.empty() || aRawSignature.size() % 2) return false;
  const int half = static_cast<int>(aRawSignature.size() / 2);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(aRawSignature.data(), half, nullptr), BN_bin2bn(aRawSignature.data() + half, half, nullptr));
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  const bool ok = len > 0 && Verify(key.get(), aDigest, aMessage, der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return ok;
}

bool OpenSSLVerifyRS(const std::string& aPublicKeyFile, const char* aDigest, const TBytes& aMessage,
                     const TBytes& aSignature) {
  auto key = PublicKey(aPublicKeyFile);
  return key && Verify(key.get(), aDigest, aMessage, aSignature.data(), aSignature.size());
}
