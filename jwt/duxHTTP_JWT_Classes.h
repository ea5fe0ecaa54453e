#pragma once
// JWT header and claims with their exact JSON, the client options, and the base of the three signers.
// Segments are base64url without padding (EncodeBase64URL / DecodeBase64URL of the base helpers).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "duxBase_Classes.h"
#include "duxBase_Helpers.h"
#include "duxJSON.h"

// What signing and verification raise; the message is one of the fixed texts of the signers and never
// carries key material.
class EduxHTTP_JWT : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class TduxHTTP_JWT_Algorithm : uint8_t {
  jwtNone,
  jwtHS256,
  jwtHS384,
  jwtHS512,
  jwtRS256,
  jwtRS384,
  jwtRS512,
  jwtES256,
  jwtES384,
  jwtES512
};

// "HS256" ... "ES512"; empty text for jwtNone.
std::string JWTAlgorithmToText(TduxHTTP_JWT_Algorithm aAlgorithm);
// The algorithm whose text equals aText exactly (case-sensitive); jwtNone for anything else.
TduxHTTP_JWT_Algorithm TextToJWTAlgorithm(const std::string& aText);

// Base of the signers; they hold no data, keys come with every call.
class TduxHTTP_JWT_Base {
public:
  TduxHTTP_JWT_Base() = default;
  virtual ~TduxHTTP_JWT_Base() = default;
  TduxHTTP_JWT_Base(const TduxHTTP_JWT_Base&) = delete;
  TduxHTTP_JWT_Base& operator=(const TduxHTTP_JWT_Base&) = delete;
};

// ---- Header and payload ----------------------------------------------------------------------

// Base of header and payload: builds the JSON from the class's own members followed by the custom
// lines ("name=value", in insertion order).
class TduxHTTP_JWTBase_JSON {
public:
  TduxHTTP_JWTBase_JSON() = default;
  virtual ~TduxHTTP_JWTBase_JSON() = default;
  TduxHTTP_JWTBase_JSON(const TduxHTTP_JWTBase_JSON&) = delete;
  TduxHTTP_JWTBase_JSON& operator=(const TduxHTTP_JWTBase_JSON&) = delete;

  // Copies the own members of a source of the same class; custom lines are never copied.
  virtual void Assign(const TduxHTTP_JWTBase_JSON& aSource);

  // Appends the line aKey=aValue. Its member is typed by the value when the JSON is built: "true" and
  // "false" are booleans, whole numbers (optional sign; decimal, or hexadecimal after "$" or "0x") are
  // numbers written in decimal, a value beginning with '{' or '[' is embedded as JSON, anything else
  // is an escaped string.
  void AddKeyValue(const std::string& aKey, const std::string& aValue);
  void AddKeyValue(const std::string& aKey, const char* aValue) { AddKeyValue(aKey, std::string(aValue)); }
  // Appends aKey=true or aKey=false.
  void AddKeyValue(const std::string& aKey, bool aValue);
  void ClearKeyValues() { FKeyValue.clear(); }
  const std::vector<std::string>& KeyValues() const { return FKeyValue; }

  // Builds the compact JSON afresh from the current members on every call.
  std::string JSONText() { return GetJSONText(); }

protected:
  virtual std::string GetJSONText();
  // Writes the class's own members into FJSON; the base only clears it.
  virtual void DoBuildJSON();
  // The document, created on first use with EscapeStrings off.
  TduxJSON& JSON();
  // Adds a member that is always written as a quoted string, also when its text begins with '{' or '['
  // (claims such as "iss" or "kid" are strings, never embedded JSON).
  void AddStringMember(const std::string& aName, const std::string& aEscapedValue);

private:
  void AddCustomMembers();

  IduxJSON FJSON;
  std::vector<std::string> FKeyValue;
};

class TduxHTTP_JWTHeader : public TduxHTTP_JWTBase_JSON {
public:
  TduxHTTP_JWT_Algorithm alg = TduxHTTP_JWT_Algorithm::jwtNone;
  std::string kid;  // key identifier; written only when not empty
  std::string typ = "JWT";  // always written, also when empty

  // From another header copies alg, typ and kid.
  void Assign(const TduxHTTP_JWTBase_JSON& aSource) override;

protected:
  void DoBuildJSON() override;
};

class TduxHTTP_JWTPayload : public TduxHTTP_JWTBase_JSON {
public:
  // Texts are written when not empty; the times (seconds since the Unix epoch) when above 0.
  std::string aud;
  int64_t exp = 0;
  int64_t iat = 0;
  int64_t nbf = 0;
  std::string iss;
  std::string sub;
  std::string jti;

  // From another payload copies the seven claims.
  void Assign(const TduxHTTP_JWTBase_JSON& aSource) override;

protected:
  void DoBuildJSON() override;
};

// ---- Client options --------------------------------------------------------------------------

// A PEM private key kept as its lines.
class TduxHTTP_JWT_Client_PrivateKey_Options {
public:
  std::vector<std::string> PrivateKey;

  // Splits a text into lines (CR LF, LF or CR ends a line).
  void SetPrivateKeyText(const std::string& aText);
  // Every line followed by CR LF, the form in which the key is handed to the signer.
  std::string PrivateKeyText() const;
  void Assign(const TduxHTTP_JWT_Client_PrivateKey_Options& aSource) { PrivateKey = aSource.PrivateKey; }
};

class TduxHTTP_JWT_Client_ES_Options : public TduxHTTP_JWT_Client_PrivateKey_Options {};
class TduxHTTP_JWT_Client_RS_Options : public TduxHTTP_JWT_Client_PrivateKey_Options {};

class TduxHTTP_JWT_Client_HS_Options {
public:
  std::string Secret;
  void Assign(const TduxHTTP_JWT_Client_HS_Options& aSource) { Secret = aSource.Secret; }
};

class TduxHTTP_JWT_Client_Algorithms_Options {
public:
  TduxHTTP_JWT_Client_ES_Options ES;
  TduxHTTP_JWT_Client_HS_Options HS;
  TduxHTTP_JWT_Client_RS_Options RS;
  void Assign(const TduxHTTP_JWT_Client_Algorithms_Options& aSource) {
    ES.Assign(aSource.ES);
    HS.Assign(aSource.HS);
    RS.Assign(aSource.RS);
  }
};

class TduxHTTP_JWT_Client_Options {
public:
  TduxHTTP_JWT_Client_Options() = default;
  TduxHTTP_JWT_Client_Options(const TduxHTTP_JWT_Client_Options&) = delete;
  TduxHTTP_JWT_Client_Options& operator=(const TduxHTTP_JWT_Client_Options&) = delete;

  TduxHTTP_JWT_Client_Algorithms_Options Algorithms;
  TduxHTTP_JWTHeader Header;
  TduxSocketOpenSSL_Options OpenSSL_Options;
  TduxHTTP_JWTPayload Payload;
  // Seconds; above 0, every Sign stamps iat with now and exp with now plus this many seconds.
  int32_t RefreshTokenAfter = 0;

  // Copies Header and Payload (by their Assign, so without custom lines), the key material of each
  // family, RefreshTokenAfter and the OpenSSL options.
  void Assign(const TduxHTTP_JWT_Client_Options& aSource);
};
