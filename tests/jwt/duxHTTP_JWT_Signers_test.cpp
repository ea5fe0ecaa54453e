#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "duxHTTP_JWT_ES.h"
#include "duxHTTP_JWT_HMAC.h"
#include "duxHTTP_JWT_RSA.h"
#include "jwt_test_support.h"

namespace {

// The message of what a call throws, or "" when it does not throw.
std::string Failure(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const EduxHTTP_JWT& e) {
    return e.what();
  }
  return "";
}

// ---- HMAC: RFC 4231 ----------------------------------------------------------------------------

struct HMACVector {
  const char* name;
  TBytes key;
  TBytes data;
  const char* sha256;
  const char* sha384;
  const char* sha512;
};

std::vector<HMACVector> RFC4231() {
  const std::string larger = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::string largerData =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  TBytes key4;
  for (uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
  return {
      {"case1", TBytes(20, 0x0b), Bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f17"
       "02e696c203a126854"},
      {"case2", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4"
       "b636e070a38bce737"},
      {"case3", TBytes(20, 0xaa), TBytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee894267"
       "4278859e13292fb"},
      {"case4", key4, TBytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2d"
       "e2adebeb10a298dd"},
      {"case6", TBytes(131, 0xaa), Bytes(larger), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec"
       "8b915a985d786598"},
      {"case7", TBytes(131, 0xaa), Bytes(largerData),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de04460"
       "65c97440fa8c6a58"},
  };
}

TEST(JWT_HMAC, MatchesRFC4231) {
  TduxHTTP_JWT_HMAC hmac;
  for (const HMACVector& v : RFC4231()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(BytesToHex(hmac.SignHMAC256(v.data, v.key)), v.sha256);
    EXPECT_EQ(BytesToHex(hmac.SignHMAC384(v.data, v.key)), v.sha384);
    EXPECT_EQ(BytesToHex(hmac.SignHMAC512(v.data, v.key)), v.sha512);
  }
}

TEST(JWT_HMAC, EmptyKeyAndMessageStillGiveAMac) {
  TduxHTTP_JWT_HMAC hmac;
  EXPECT_EQ(BytesToHex(hmac.SignHMAC256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(JWT_HMAC, ValidateAcceptsOnlyTheExactSignature) {
  TduxHTTP_JWT_HMAC hmac;
  const std::string header = "eyJhbGciOiJIUzI1NiJ9", payload = "eyJpc3MiOiJqb2UifQ";
  const std::string sig = EncodeBase64URL(hmac.SignHMAC256(Bytes(header + "." + payload), Bytes("s3cret")));
  EXPECT_TRUE(hmac.ValidateHMAC256(header, payload, sig, "s3cret"));
  EXPECT_FALSE(hmac.ValidateHMAC256(header, payload, sig, "s3cret!"));
  EXPECT_FALSE(hmac.ValidateHMAC256(header, payload + "x", sig, "s3cret"));
  EXPECT_FALSE(hmac.ValidateHMAC256(header, payload, sig.substr(0, sig.size() - 1), "s3cret"));
  EXPECT_FALSE(hmac.ValidateHMAC384(header, payload, sig, "s3cret"));
  const std::string sig512 = EncodeBase64URL(hmac.SignHMAC512(Bytes(header + "." + payload), Bytes("s3cret")));
  EXPECT_TRUE(hmac.ValidateHMAC512(header, payload, sig512, "s3cret"));
}

// ---- RSA ---------------------------------------------------------------------------------------

// RFC 7515 appendix A.2: the signing input and the signature that the appendix's key gives.
const char* const kA2Input =
    "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
const char* const kA2Signature =
    "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7"
    "t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12"
    "jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlU"
    "PQGe77Rw";

TEST(JWT_RSA, RS256ReproducesRFC7515AppendixA2) {
  TduxHTTP_JWT_RSA rsa;
  for (const char* file : {"rsa2048_rfc7515_a2.pem", "rsa2048_rfc7515_a2_pkcs8.pem"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(EncodeBase64URL(rsa.SignRSA256(Bytes(kA2Input), TestKey(file))), kA2Signature);
  }
}

TEST(JWT_RSA, SignatureIsAsLongAsTheModulusAndVerifies) {
  TduxHTTP_JWT_RSA rsa;
  const TBytes input = Bytes("header.payload");
  const TBytes key2048 = TestKey("rsa2048_rfc7515_a2.pem");
  const TBytes key3072 = TestKey("rsa3072.pem");
  const TBytes rs384 = rsa.SignRSA384(input, key2048);
  const TBytes rs512 = rsa.SignRSA512(input, key2048);
  EXPECT_EQ(rs384.size(), 256u);
  EXPECT_EQ(rs512.size(), 256u);
  EXPECT_NE(rs384, rs512);
  EXPECT_TRUE(OpenSSLVerifyRS("rsa2048_rfc7515_a2_pub.pem", "SHA384", input, rs384));
  EXPECT_TRUE(OpenSSLVerifyRS("rsa2048_rfc7515_a2_pub.pem", "SHA512", input, rs512));
  EXPECT_EQ(rsa.SignRSA256(input, key3072).size(), 384u);
  EXPECT_EQ(rsa.SignRSA512(input, key3072).size(), 384u);
}

TEST(JWT_RSA, ValidateTakesBothPublicKeyForms) {
  TduxHTTP_JWT_RSA rsa;
  const std::string input = kA2Input;
  const std::string header = input.substr(0, input.find('.')), payload = input.substr(input.find('.') + 1);
  for (const char* file : {"rsa2048_rfc7515_a2_pub.pem", "rsa2048_rfc7515_a2_pub_pkcs1.pem"}) {
    SCOPED_TRACE(file);
    const std::string pub = ReadTestFile(file);
    EXPECT_TRUE(rsa.ValidateRSA256(header, payload, kA2Signature, pub));
    EXPECT_FALSE(rsa.ValidateRSA256(header, payload + "A", kA2Signature, pub));
    EXPECT_FALSE(rsa.ValidateRSA384(header, payload, kA2Signature, pub));
    EXPECT_FALSE(rsa.ValidateRSA256(header, payload, "not*base64", pub));
  }
  EXPECT_EQ(Failure([&] { rsa.ValidateRSA256(header, payload, kA2Signature, "junk"); }), "Cannot Load Public Key.");
  EXPECT_EQ(Failure([&] { rsa.ValidateRSA256(header, payload, kA2Signature, ReadTestFile("ec_p256_pub.pem")); }),
            "Cannot Load Public Key.");
}

// ---- ECDSA -------------------------------------------------------------------------------------

struct ESCase {
  TduxHTTP_JWT_Algorithm alg;
  const char* key;
  const char* pub;
  const char* digest;
  std::size_t size;
};

const ESCase kESCases[] = {
    {TduxHTTP_JWT_Algorithm::jwtES256, "ec_p256.pem", "ec_p256_pub.pem", "SHA256", 64},
    {TduxHTTP_JWT_Algorithm::jwtES384, "ec_p384.pem", "ec_p384_pub.pem", "SHA384", 96},
    {TduxHTTP_JWT_Algorithm::jwtES512, "ec_p521.pem", "ec_p521_pub.pem", "SHA512", 132},
};

TBytes SignES(TduxHTTP_JWT_ES& aES, TduxHTTP_JWT_Algorithm aAlg, const TBytes& aValue, const TBytes& aKey) {
  switch (aAlg) {
    case TduxHTTP_JWT_Algorithm::jwtES256: return aES.SignES256(aValue, aKey);
    case TduxHTTP_JWT_Algorithm::jwtES384: return aES.SignES384(aValue, aKey);
    default: return aES.SignES512(aValue, aKey);
  }
}

bool ValidateES(TduxHTTP_JWT_ES& aES, TduxHTTP_JWT_Algorithm aAlg, const std::string& aHeader,
                const std::string& aPayload, const std::string& aSig, const std::string& aPub) {
  switch (aAlg) {
    case TduxHTTP_JWT_Algorithm::jwtES256: return aES.ValidateES256(aHeader, aPayload, aSig, aPub);
    case TduxHTTP_JWT_Algorithm::jwtES384: return aES.ValidateES384(aHeader, aPayload, aSig, aPub);
    default: return aES.ValidateES512(aHeader, aPayload, aSig, aPub);
  }
}

// ECDSA signatures are random; signing many inputs soon gives an r or s with a leading zero byte, which
// must stay as zero padding at its fixed place. Every signature is checked for its length; the first
// few and every short one are verified here and by OpenSSL on the DER form.
TEST(JWT_ES, FixedLengthSignaturesVerifyHereAndInOpenSSL) {
  TduxHTTP_JWT_ES es;
  for (const ESCase& c : kESCases) {
    SCOPED_TRACE(c.key);
    const TBytes key = TestKey(c.key);
    const std::string pub = ReadTestFile(c.pub);
    const std::size_t half = c.size / 2;
    bool sawShort = false;
    for (int i = 0; i < 5000 && !(sawShort && i >= 3); ++i) {
      const std::string header = "h" + std::to_string(i), payload = "p";
      const TBytes input = Bytes(header + "." + payload);
      const TBytes sig = SignES(es, c.alg, input, key);
      ASSERT_EQ(sig.size(), c.size);
      const bool isShort = sig[0] == 0 || sig[half] == 0;
      if (isShort || i < 3) {
        ASSERT_TRUE(ValidateES(es, c.alg, header, payload, EncodeBase64URL(sig), pub)) << i;
        ASSERT_TRUE(OpenSSLVerifyES(c.pub, c.digest, input, sig)) << i;
        EXPECT_FALSE(ValidateES(es, c.alg, header, payload + "x", EncodeBase64URL(sig), pub)) << i;
      }
      sawShort = sawShort || isShort;
    }
    EXPECT_TRUE(sawShort) << "no signature with a short r or s came up";
  }
}

TEST(JWT_ES, PKCS8KeySignsToo) {
  TduxHTTP_JWT_ES es;
  const TBytes sig = es.SignES256(Bytes("a.b"), TestKey("ec_p256_pkcs8.pem"));
  EXPECT_TRUE(es.ValidateES256("a", "b", EncodeBase64URL(sig), ReadTestFile("ec_p256_pub.pem")));
}

TEST(JWT_ES, ValidateRejectsMalformedSignaturesAndKeys) {
  TduxHTTP_JWT_ES es;
  const std::string pub = ReadTestFile("ec_p256_pub.pem");
  const TBytes sig = es.SignES256(Bytes("a.b"), TestKey("ec_p256.pem"));
  TBytes longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(es.ValidateES256("a", "b", EncodeBase64URL(longer), pub));
  EXPECT_FALSE(es.ValidateES256("a", "b", EncodeBase64URL(TBytes(sig.begin(), sig.begin() + 62)), pub));
  EXPECT_FALSE(es.ValidateES256("a", "b", "", pub));
  EXPECT_FALSE(es.ValidateES256("a", "b", "###", pub));
  EXPECT_FALSE(es.ValidateES384("a", "b", EncodeBase64URL(sig), ReadTestFile("ec_p384_pub.pem")));
  EXPECT_EQ(Failure([&] { es.ValidateES256("a", "b", EncodeBase64URL(sig), "junk"); }), "Cannot Load Public Key.");
  EXPECT_EQ(Failure([&] { es.ValidateES256("a", "b", EncodeBase64URL(sig), ReadTestFile("rsa2048_rfc7515_a2_pub.pem")); }),
            "Cannot get EC_KEY.");
}

// ---- Failures of the private key --------------------------------------------------------------

struct KeyFailure {
  const char* name;
  std::function<void()> call;
  const char* message;
};

TEST(JWT_Signers, KeyFailuresGiveTheirMessages) {
  TduxHTTP_JWT_RSA rsa;
  TduxHTTP_JWT_ES es;
  const TBytes in = Bytes("a.b");
  const KeyFailure cases[] = {
      {"RS empty key", [&] { rsa.SignRSA256(in, {}); }, "Unable to load private key"},
      {"ES empty key", [&] { es.SignES256(in, {}); }, "Unable to load private key"},
      {"RS garbage", [&] { rsa.SignRSA256(in, Bytes("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")); },
       "Unable to load private key"},
      {"RS public key only", [&] { rsa.SignRSA256(in, TestKey("rsa2048_rfc7515_a2_pub.pem")); }, "Unable to load private key"},
      {"RS encrypted PKCS8", [&] { rsa.SignRSA256(in, TestKey("rsa2048_encrypted_pkcs8.pem")); }, "Unable to load private key"},
      {"RS encrypted legacy", [&] { rsa.SignRSA256(in, TestKey("rsa2048_encrypted_legacy.pem")); }, "Unable to load private key"},
      {"ES encrypted", [&] { es.SignES256(in, TestKey("rsa2048_encrypted_pkcs8.pem")); }, "Unable to load private key"},
      {"RS with EC key", [&] { rsa.SignRSA256(in, TestKey("ec_p256.pem")); }, "Unable to load private key"},
      {"RS with Ed25519 key", [&] { rsa.SignRSA512(in, TestKey("ed25519.pem")); }, "Unable to load private key"},
      {"ES with RSA key", [&] { es.SignES256(in, TestKey("rsa2048_rfc7515_a2.pem")); }, "Unable to get EC Key"},
      {"ES with Ed25519 key", [&] { es.SignES256(in, TestKey("ed25519.pem")); }, "Unable to get EC Key"},
      {"ES256 with P-521 key", [&] { es.SignES256(in, TestKey("ec_p521.pem")); },
       "EC key curve does not match the signing algorithm"},
      {"ES512 with P-256 key", [&] { es.SignES512(in, TestKey("ec_p256.pem")); },
       "EC key curve does not match the signing algorithm"},
  };
  for (const KeyFailure& c : cases) EXPECT_EQ(Failure(c.call), c.message) << c.name;
}

}  // namespace
