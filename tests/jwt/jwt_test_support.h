#pragma once
// Shared by the jwt tests: test keys, hex, and an OpenSSL check of a JWS signature that does not go
// through the code under test.

#include <string>

#include "duxBase_Helpers.h"

std::string ReadTestFile(const std::string& aName);  // from tests/data/jwt
TBytes TestKey(const std::string& aName);            // the file's bytes
TBytes HexToBytes(const std::string& aHex);
TBytes Bytes(const std::string& aText);
// Verifies an r || s signature (converted to DER here) or an RSA PKCS #1 v1.5 signature with the public
// key in aPublicKeyFile, directly through OpenSSL.
bool OpenSSLVerifyES(const std::string& aPublicKeyFile, const char* aDigest, const TBytes& aMessage,
                     const TBytes& aRawSignature);
bool OpenSSLVerifyRS(const std::string& aPublicKeyFile, const char* aDigest, const TBytes& aMessage,
                     const TBytes& aSignature);
// The JSON text of a base64url segment.
std::string SegmentText(const std::string& aSegment);
