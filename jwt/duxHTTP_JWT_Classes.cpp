/*
 * Maps algorithms to and from their header texts, and turns the JWT header, the claims and the
 * custom "name=value" lines into JSON. GetJSONText drives each build: DoBuildJSON clears the
 * lazily created document and writes the class's own members, then AddCustomMembers appends every
 * custom line, typed by its value. Own members go through AddStringMember with text escaped
 * beforehand, because the document escapes nothing. The options classes copy their parts through
 * Assign and keep a PEM key as lines.
 */
#include "duxHTTP_JWT_Classes.h"

#include <array>

namespace {

// Indexed by the enum's value, so the order must follow TduxHTTP_JWT_Algorithm: jwtNone is 0 with
// the empty text, jwtES512 is 9.
constexpr std::array<const char*, 10> kAlgorithmTexts = {"",      "HS256", "HS384", "HS512", "RS256",
                                                        "RS384", "RS512", "ES256", "ES384", "ES512"};

// Value of one hexadecimal digit in either case; -1 marks any other character so the caller
// rejects the text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole number as the usual 64-bit conversion takes it: an optional sign, then decimal digits, or
// hexadecimal digits after "$" or "0x". Hexadecimal values fill all 64 bits ("$FFFFFFFFFFFFFFFF" is -1).
bool TryTextToInt64(const std::string& aText, int64_t& aValue) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < aText.size() && (aText[pos] == '+' || aText[pos] == '-')) {
    negative = aText[pos] == '-';
    ++pos;
  }
  bool hex = false;
  if (pos < aText.size() && aText[pos] == '$') {
    hex = true;
    ++pos;
  } else if (pos + 1 < aText.size() && aText[pos] == '0' && (aText[pos + 1] == 'x' || aText[pos + 1] == 'X')) {
    hex = true;
    pos += 2;
  }
  // Rejects empty text and a sign or prefix with no digits after it, such as "-", "$" or "0x".
  if (pos >= aText.size()) return false;
  uint64_t magnitude = 0;
  if (hex) {
    for (; pos < aText.size(); ++pos) {
      const int digit = HexDigit(aText[pos]);
      // Stops before a shift would drop set bits: at most 16 digits fit, so "$1" followed by
      // sixteen zeros fails.
      if (digit < 0 || magnitude > (UINT64_MAX >> 4)) return false;
      magnitude = (magnitude << 4) | static_cast<uint64_t>(digit);
    }
    // Hex text is a bit pattern: the sign negates it modulo 2^64, so "-$1" and "$FFFFFFFFFFFFFFFF"
    // both give -1.
    aValue = static_cast<int64_t>(negative ? (0 - magnitude) : magnitude);
    return true;
  }
  // Decimal allows one more on the negative side, so "-9223372036854775808" is accepted while the
  // same digits without the sign fail.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; pos < aText.size(); ++pos) {
    const char c = aText[pos];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks magnitude * 10 + digit <= limit without ever forming a product that could overflow.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  aValue = static_cast<int64_t>(negative ? (0 - magnitude) : magnitude);
  return true;
}

}  // namespace

std::string JWTAlgorithmToText(TduxHTTP_JWT_Algorithm aAlgorithm) {
  const auto index = static_cast<std::size_t>(aAlgorithm);
  return index < kAlgorithmTexts.size() ? kAlgorithmTexts[index] : "";
}

TduxHTTP_JWT_Algorithm TextToJWTAlgorithm(const std::string& aText) {
  // Starts at 1, skipping jwtNone's own entry; text that matches nothing falls back to jwtNone
  // anyway.
  for (std::size_t i = 1; i < kAlgorithmTexts.size(); ++i)
    if (aText == kAlgorithmTexts[i]) return static_cast<TduxHTTP_JWT_Algorithm>(i);
  return TduxHTTP_JWT_Algorithm::jwtNone;
}

// ---- TduxHTTP_JWTBase_JSON -------------------------------------------------------------------

void TduxHTTP_JWTBase_JSON::Assign(const TduxHTTP_JWTBase_JSON&) {}

void TduxHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, const std::string& aValue) {
  // Kept as one line; the JSON type is chosen only at build time, so "42" given as text becomes a
  // number.
  FKeyValue.push_back(aKey + "=" + aValue);
}

void TduxHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, bool aValue) {
  FKeyValue.push_back(aKey + (aValue ? "=true" : "=false"));
}

TduxJSON& TduxHTTP_JWTBase_JSON::JSON() {
  // Created on first use; escaping stays off, so every string added must already be escaped.
  if (!FJSON) {
    FJSON = TduxJSON::Create();
    FJSON->SetEscapeStrings(false);
  }
  return *FJSON;
}

void TduxHTTP_JWTBase_JSON::DoBuildJSON() { JSON().Clear(); }

void TduxHTTP_JWTBase_JSON::AddStringMember(const std::string& aName, const std::string& aEscapedValue) {
  IduxObjectJSON node = JSON().AddPair(aName, aEscapedValue);
  if (node) node->SetQuoted(true);
}

void TduxHTTP_JWTBase_JSON::AddCustomMembers() {
  TduxJSON& json = JSON();
  for (const std::string& line : FKeyValue) {
    // The first '=' splits name from value; the value may itself contain '=' signs.
    const std::size_t eq = line.find('=');
    const std::string name = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    int64_t number = 0;
    if (value == "true") {
      json.AddPair(name, true);
    } else if (value == "false") {
      json.AddPair(name, false);
    } else if (TryTextToInt64(value, number)) {
      json.AddPair(name, number);
    } else if (!value.empty() && (value[0] == '{' || value[0] == '[')) {
      // Embedded JSON goes in as it stands: escaping it would turn the quotes of its own strings into
      // \" and leave text that no JSON reader accepts.
      json.AddPair(name, value);
    } else {
      json.AddPair(name, EscapeJSONText(value));
    }
  }
}

std::string TduxHTTP_JWTBase_JSON::GetJSONText() {
  DoBuildJSON();
  AddCustomMembers();
  return JSON().Text();
}

// ---- TduxHTTP_JWTHeader ----------------------------------------------------------------------

void TduxHTTP_JWTHeader::Assign(const TduxHTTP_JWTBase_JSON& aSource) {
  // Only a header source is copied; any other source goes to the base Assign, which copies
  // nothing.
  if (const auto* source = dynamic_cast<const TduxHTTP_JWTHeader*>(&aSource)) {
    alg = source->alg;
    typ = source->typ;
    kid = source->kid;
  } else {
    TduxHTTP_JWTBase_JSON::Assign(aSource);
  }
}

void TduxHTTP_JWTHeader::DoBuildJSON() {
  TduxHTTP_JWTBase_JSON::DoBuildJSON();
  AddStringMember("alg", JWTAlgorithmToText(alg));
  AddStringMember("typ", EscapeJSONText(typ));
  if (!kid.empty()) AddStringMember("kid", EscapeJSONText(kid));
}

// ---- TduxHTTP_JWTPayload ---------------------------------------------------------------------

void TduxHTTP_JWTPayload::Assign(const TduxHTTP_JWTBase_JSON& aSource) {
  if (const auto* source = dynamic_cast<const TduxHTTP_JWTPayload*>(&aSource)) {
    aud = source->aud;
    exp = source->exp;
    iat = source->iat;
    nbf = source->nbf;
    iss = source->iss;
    sub = source->sub;
    jti = source->jti;
  } else {
    TduxHTTP_JWTBase_JSON::Assign(aSource);
  }
}

void TduxHTTP_JWTPayload::DoBuildJSON() {
  TduxHTTP_JWTBase_JSON::DoBuildJSON();
  if (!iss.empty()) AddStringMember("iss", EscapeJSONText(iss));
  if (!sub.empty()) AddStringMember("sub", EscapeJSONText(sub));
  if (!aud.empty()) AddStringMember("aud", EscapeJSONText(aud));
  if (!jti.empty()) AddStringMember("jti", EscapeJSONText(jti));
  TduxJSON& json = JSON();
  // Written as numbers; 0 or a negative value leaves the claim out.
  if (iat > 0) json.AddPair("iat", iat);
  if (exp > 0) json.AddPair("exp", exp);
  if (nbf > 0) json.AddPair("nbf", nbf);
}

// ---- Options ---------------------------------------------------------------------------------

void TduxHTTP_JWT_Client_PrivateKey_Options::SetPrivateKeyText(const std::string& aText) {
  PrivateKey.clear();
  std::string line;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    if (c == '\r' || c == '\n') {
      PrivateKey.push_back(line);
      line.clear();
      // A CR directly followed by LF ends one line, not two; two breaks in a row keep an empty
      // line, so "A\n\nB" gives "A", "", "B".
      if (c == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // Text ending in a break adds no empty last line: "A\r\nB\n" gives "A" and "B".
  if (!line.empty()) PrivateKey.push_back(line);
}

std::string TduxHTTP_JWT_Client_PrivateKey_Options::PrivateKeyText() const {
  std::string text;
  for (const std::string& line : PrivateKey) {
    text += line;
    // Every line ends in CR LF, the last one too, whatever breaks the original text used.
    text += "\r\n";
  }
  return text;
}

void TduxHTTP_JWT_Client_Options::Assign(const TduxHTTP_JWT_Client_Options& aSource) {
  if (&aSource == this) return;
  Header.Assign(aSource.Header);
  Payload.Assign(aSource.Payload);
  Algorithms.Assign(aSource.Algorithms);
  RefreshTokenAfter = aSource.RefreshTokenAfter;
  OpenSSL_Options.Assign(aSource.OpenSSL_Options);
}
