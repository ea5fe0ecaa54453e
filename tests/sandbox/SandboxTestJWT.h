#pragma once
// JWTs made in the tests with OpenSSL alone, independent of the code under test.

#include <nlohmann/json.hpp>
#include <string>

// aPadded: with the "=" padding of RFC 4648 that JWTs leave out (some older clients write it all the same).
std::string TestBase64Url(const std::string& aBytes, bool aPadded = false);
// Signs "<header>.<claims>" with the PEM private key by the header's "alg" (RS256/384/512: PKCS #1 v1.5;
// ES256/384/512: R and S of the curve's size each). Any other "alg" gives an empty signature segment.
// aPadded: every segment padded, the signature over the padded text.
std::string TestSignJWT(const nlohmann::json& aHeader, const nlohmann::json& aClaims, const std::string& aPrivateKey,
                        bool aPadded = false);
long long TestUnixNow();
