/*
 * Tests the JWT client: algorithm names, the header and payload JSON built from members and custom
 * key=value lines, Assign and option copying, Sign, and Start with its event handlers. Tokens are
 * split at their dots and each segment is checked, the signature by recomputing the HMAC or by
 * verifying with OpenSSL through the support helpers. The JWTClient fixture holds a client and a
 * reference to its options, so each change made through options reaches the next Sign or Start.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "duxHTTP_JWT_Client.h"
#include "jwt_test_support.h"

namespace {

using Alg = TduxHTTP_JWT_Algorithm;

// Splits at every dot and keeps empty pieces; when find gives npos, substr takes the rest. So
// a.b.c gives three parts, a..b gives a, an empty part and b, and a text with no dot gives one
// part.
std::vector<std::string> SplitToken(const std::string& aToken) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = aToken.find('.', start);
    parts.push_back(aToken.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// ---- Algorithm texts --------------------------------------------------------------------------

TEST(JWT_Algorithm, TextsRoundTripAndAreCaseSensitive) {
  // Entry i is the text of enum value i, so the loop depends on that order; entry 0 is the empty
  // text that jwtNone writes as.
  const char* texts[] = {"", "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(JWTAlgorithmToText(static_cast<Alg>(i)), texts[i]);
    EXPECT_EQ(TextToJWTAlgorithm(texts[i]), static_cast<Alg>(i));
  }
  // Matching is exact: another case, trailing blanks or names outside the table all fall back to
  // jwtNone.
  for (const char* other : {"rs256", "RS256 ", "none", "PS256"}) EXPECT_EQ(TextToJWTAlgorithm(other), Alg::jwtNone) << other;
}

// ---- Header and payload JSON ------------------------------------------------------------------

struct HeaderCase {
  Alg alg;
  const char* kid;
  const char* typ;
  const char* json;
};

TEST(JWT_Header, JSONText) {
  const HeaderCase cases[] = {
      {Alg::jwtRS256, "abc", "JWT", R"({"alg":"RS256","typ":"JWT","kid":"abc"})"},
      {Alg::jwtHS256, "", "JWT", R"({"alg":"HS256","typ":"JWT"})"},
      {Alg::jwtHS256, "", "", R"({"alg":"HS256","typ":""})"},
      {Alg::jwtNone, "", "JWT", R"({"alg":"","typ":"JWT"})"},
      {Alg::jwtES512, "a/b\"c\xC3\xA9", "JWT", R"({"alg":"ES512","typ":"JWT","kid":"a\/b\"c\u00E9"})"},
      // A key id that looks like JSON is still a string.
      {Alg::jwtRS256, "[1]", "{x}", R"({"alg":"RS256","typ":"{x}","kid":"[1]"})"},
  };
  for (const HeaderCase& c : cases) {
    TduxHTTP_JWTHeader header;
    header.alg = c.alg;
    header.kid = c.kid;
    header.typ = c.typ;
    EXPECT_EQ(header.JSONText(), c.json);
  }
  TduxHTTP_JWTHeader fresh;
  EXPECT_EQ(fresh.JSONText(), R"({"alg":"","typ":"JWT"})");
}

TEST(JWT_Payload, EmptyPayloadIsAnEmptyObject) {
  TduxHTTP_JWTPayload payload;
  EXPECT_EQ(payload.JSONText(), "{}");
  EXPECT_EQ(EncodeBase64URL(TextToUTF8(payload.JSONText())), "e30");
}

// Claims come out as iss, sub, aud, jti, iat, exp, nbf whatever order they were set in, followed
// by the custom lines.
TEST(JWT_Payload, ClaimsInFixedOrderThenCustomLines) {
  TduxHTTP_JWTPayload payload;
  payload.nbf = 5;
  payload.exp = 1300819380;
  payload.iat = 1300815780;
  payload.jti = "id-1";
  payload.aud = "https://oauth2.googleapis.com/token";
  payload.sub = "user@example.com";
  payload.iss = "svc@project.iam.gserviceaccount.com";
  payload.AddKeyValue("scope", "https://www.googleapis.com/auth/calendar");
  EXPECT_EQ(payload.JSONText(),
            R"({"iss":"svc@project.iam.gserviceaccount.com","sub":"user@example.com",)"
            R"("aud":"https:\/\/oauth2.googleapis.com\/token","jti":"id-1","iat":1300815780,"exp":1300819380,"nbf":5,)"
            R"("scope":"https:\/\/www.googleapis.com\/auth\/calendar"})");
  // Every read builds the text afresh from the current members.
  payload.sub.clear();
  // A time of 0 or -1 is left out just as an empty text is, and ClearKeyValues drops the scope
  // line.
  payload.nbf = 0;
  payload.exp = -1;
  payload.ClearKeyValues();
  EXPECT_EQ(payload.JSONText(),
            R"({"iss":"svc@project.iam.gserviceaccount.com","aud":"https:\/\/oauth2.googleapis.com\/token",)"
            R"("jti":"id-1","iat":1300815780})");
}

struct CustomCase {
  const char* line;
  const char* member;
};

// Only lower-case true and false become booleans. A decimal integer with optional sign and leading
// zeros, or hex after $ or 0x, becomes a signed 64-bit number: $FFFFFFFFFFFFFFFF wraps to -1, and
// one past the maximum stays text. Text starting with [ or { goes in as JSON unchanged; anything
// else is a string with '/' escaped.
TEST(JWT_Payload, CustomLinesAreTypedByTheirValue) {
  const CustomCase cases[] = {
      {"a=true", R"("a":true)"},
      {"a=false", R"("a":false)"},
      {"a=True", R"("a":"True")"},
      {"a=42", R"("a":42)"},
      {"a=-7", R"("a":-7)"},
      {"a=+5", R"("a":5)"},
      {"a=007", R"("a":7)"},
      {"a=$1F", R"("a":31)"},
      {"a=0x10", R"("a":16)"},
      {"a=-$10", R"("a":-16)"},
      {"a=$FFFFFFFFFFFFFFFF", R"("a":-1)"},
      {"a=9223372036854775807", R"("a":9223372036854775807)"},
      {"a=-9223372036854775808", R"("a":-9223372036854775808)"},
      {"a=9223372036854775808", R"("a":"9223372036854775808")"},
      {"a=$", R"("a":"$")"},
      {"a=0x", R"("a":"0x")"},
      {"a=1.5", R"("a":"1.5")"},
      {"a= 1", R"("a":" 1")"},
      {"a=12a", R"("a":"12a")"},
      {"a=", R"("a":"")"},
      {"a=x/y", R"("a":"x\/y")"},
      {"a=tab\there", R"("a":"tab\there")"},
      {"a=b=c", R"("a":"b=c")"},
      {"a=[1,2]", R"("a":[1,2])"},
      {R"(a={"k":"v/w","n":[true]})", R"("a":{"k":"v/w","n":[true]})"},
      {R"(a=["x","y"])", R"("a":["x","y"])"},
  };
  for (const CustomCase& c : cases) {
    TduxHTTP_JWTPayload payload;
    const std::string line = c.line;
    // The name ends at the first '=', so a=b=c keeps b=c as the value and a= gives an empty text.
    const std::size_t eq = line.find('=');
    payload.AddKeyValue(line.substr(0, eq), line.substr(eq + 1));
    EXPECT_EQ(payload.JSONText(), std::string("{") + c.member + "}") << c.line;
  }
}

// KeyValues keeps all five lines as added, but in the JSON a repeated name updates its first
// member in place, so b keeps its slot with value 2. A line named iss replaces the iss member at
// the front, and the boolean is kept as the line a=true.
TEST(JWT_Payload, CustomLinesKeepOrderAndARepeatedNameUpdatesTheFirst) {
  TduxHTTP_JWTPayload payload;
  payload.iss = "me";
  payload.AddKeyValue("b", "1");
  payload.AddKeyValue("a", true);
  payload.AddKeyValue("b", "2");
  payload.AddKeyValue("c", false);
  payload.AddKeyValue("iss", "you");
  EXPECT_EQ(payload.JSONText(), R"({"iss":"you","b":2,"a":true,"c":false})");
  ASSERT_EQ(payload.KeyValues().size(), 5u);
  EXPECT_EQ(payload.KeyValues()[1], "a=true");
  // Lines stay between reads.
  EXPECT_EQ(payload.JSONText(), R"({"iss":"you","b":2,"a":true,"c":false})");
}

TEST(JWT_Header, CustomLinesFollowTheOwnMembers) {
  TduxHTTP_JWTHeader header;
  header.alg = Alg::jwtRS256;
  header.AddKeyValue("cty", "JWT");
  header.AddKeyValue("crit", "[\"exp\"]");
  EXPECT_EQ(header.JSONText(), R"({"alg":"RS256","typ":"JWT","cty":"JWT","crit":["exp"]})");
}

// Assign copies the members but leaves each side's custom lines as they were: h2 keeps y and does
// not get x, and p2 gets no scope.
TEST(JWT_Assign, CopiesMembersButNeverCustomLines) {
  TduxHTTP_JWTHeader h1, h2;
  h1.alg = Alg::jwtES384;
  h1.kid = "k";
  h1.typ = "at+jwt";
  h1.AddKeyValue("x", "1");
  h2.AddKeyValue("y", "2");
  h2.Assign(h1);
  EXPECT_EQ(h2.JSONText(), R"({"alg":"ES384","typ":"at+jwt","kid":"k","y":2})");

  TduxHTTP_JWTPayload p1, p2;
  p1.iss = "i";
  p1.sub = "s";
  p1.aud = "a";
  p1.jti = "j";
  p1.iat = 1;
  p1.exp = 2;
  p1.nbf = 3;
  p1.AddKeyValue("scope", "x");
  p2.Assign(p1);
  EXPECT_EQ(p2.JSONText(), R"({"iss":"i","sub":"s","aud":"a","jti":"j","iat":1,"exp":2,"nbf":3})");
  // A header given to a payload copies nothing.
  p2.Assign(h1);
  EXPECT_EQ(p2.iss, "i");
}

// SetJWTOptions stores a copy: later changes to source do not reach the client, and payload custom
// lines are not carried over. Key texts come back with CRLF after every line, so mixed CRLF and LF
// text, or a list of lines, reads as CRLF-joined lines ending in CRLF.
TEST(JWT_Assign, OptionsAreCopiedNotShared) {
  TduxHTTP_JWT_Client_Options source;
  source.Header.alg = Alg::jwtRS256;
  source.Header.kid = "kid1";
  source.Payload.iss = "iss1";
  source.Payload.AddKeyValue("scope", "s");
  source.Algorithms.HS.Secret = "secret";
  source.Algorithms.RS.SetPrivateKeyText("line1\r\nline2\nline3");
  source.Algorithms.ES.PrivateKey = {"e1", "e2"};
  source.RefreshTokenAfter = 3600;
  source.OpenSSL_Options.APIVersion = TduxSocketOpenSSL_APIVersion::oslAPI_3_0;
  source.OpenSSL_Options.LibPath = TduxSocketOpenSSL_LibPath::oslpCustomPath;
  source.OpenSSL_Options.LibPathCustom = "/opt/ssl";

  TduxHTTPComponentClient_JWT client;
  client.SetJWTOptions(source);
  source.Header.kid = "changed";
  source.Algorithms.RS.PrivateKey.clear();

  const TduxHTTP_JWT_Client_Options& copy = client.JWTOptions();
  EXPECT_EQ(copy.Header.alg, Alg::jwtRS256);
  EXPECT_EQ(copy.Header.kid, "kid1");
  EXPECT_EQ(copy.Payload.iss, "iss1");
  EXPECT_TRUE(copy.Payload.KeyValues().empty());
  EXPECT_EQ(copy.Algorithms.HS.Secret, "secret");
  EXPECT_EQ(copy.Algorithms.RS.PrivateKeyText(), "line1\r\nline2\r\nline3\r\n");
  EXPECT_EQ(copy.Algorithms.ES.PrivateKeyText(), "e1\r\ne2\r\n");
  EXPECT_EQ(copy.RefreshTokenAfter, 3600);
  EXPECT_EQ(copy.OpenSSL_Options.APIVersion, TduxSocketOpenSSL_APIVersion::oslAPI_3_0);
  EXPECT_EQ(copy.OpenSSL_Options.LibPath, TduxSocketOpenSSL_LibPath::oslpCustomPath);
  EXPECT_EQ(copy.OpenSSL_Options.LibPathCustom, "/opt/ssl");
}

// ---- Sign -------------------------------------------------------------------------------------

class JWTClient : public ::testing::Test {
protected:
  TduxHTTPComponentClient_JWT client;
  // Bound to the client declared just above, which is built first because members are built in
  // declaration order; changes through options go straight into the client.
  TduxHTTP_JWT_Client_Options& options = client.JWTOptions();

  // All three keys are set every time, so the header's algorithm alone decides which key Sign
  // uses.
  void UseKey(Alg aAlg) {
    options.Header.alg = aAlg;
    options.Algorithms.HS.Secret = "a shared secret";
    options.Algorithms.RS.SetPrivateKeyText(ReadTestFile("rsa2048_rfc7515_a2.pem"));
    options.Algorithms.ES.SetPrivateKeyText(ReadTestFile("ec_p256.pem"));
  }
};

// The signature must be HMAC-SHA256 over the two Base64URL segments joined by a dot, keyed with
// the secret; it is checked both by recomputing it and through ValidateHMAC256. The custom name
// keeps its slashes unescaped, while values have them escaped.
TEST_F(JWTClient, HS256TokenIsHeaderPayloadAndMac) {
  UseKey(Alg::jwtHS256);
  options.Header.kid = "k1";
  options.Payload.iss = "joe";
  options.Payload.AddKeyValue("http://example.com/is_root", true);
  const std::string token = client.Sign();
  const auto parts = SplitToken(token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(SegmentText(parts[0]), R"({"alg":"HS256","typ":"JWT","kid":"k1"})");
  EXPECT_EQ(SegmentText(parts[1]), R"({"iss":"joe","http://example.com/is_root":true})");
  TduxHTTP_JWT_HMAC hmac;
  EXPECT_EQ(parts[2], EncodeBase64URL(hmac.SignHMAC256(Bytes(parts[0] + "." + parts[1]), Bytes("a shared secret"))));
  EXPECT_TRUE(hmac.ValidateHMAC256(parts[0], parts[1], parts[2], "a shared secret"));
  EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
}

TEST_F(JWTClient, EveryAlgorithmGivesAVerifiableToken) {
  struct Case {
    Alg alg;
    const char* pub;
    const char* digest;
    std::size_t sigSize;
  };
  // HMAC signatures have the digest length of 32, 48 or 64 bytes. The 2048-bit RSA key gives 256
  // bytes for every digest, and ES256 gives 64 bytes, with the 32-byte r and s side by side as JWS
  // requires rather than DER.
  const Case cases[] = {
      {Alg::jwtHS256, nullptr, nullptr, 32},  {Alg::jwtHS384, nullptr, nullptr, 48},
      {Alg::jwtHS512, nullptr, nullptr, 64},  {Alg::jwtRS256, "rsa2048_rfc7515_a2_pub.pem", "SHA256", 256},
      {Alg::jwtRS384, "rsa2048_rfc7515_a2_pub.pem", "SHA384", 256},
      {Alg::jwtRS512, "rsa2048_rfc7515_a2_pub.pem", "SHA512", 256},
      {Alg::jwtES256, "ec_p256_pub.pem", "SHA256", 64},
  };
  options.Payload.iss = "a/b+c?";  // standard Base64 of this payload holds '/' and padding
  options.Payload.sub = "\xC3\xBF\xC3\xBE";
  for (const Case& c : cases) {
    SCOPED_TRACE(JWTAlgorithmToText(c.alg));
    UseKey(c.alg);
    const std::string token = client.Sign();
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
    const auto parts = SplitToken(token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(SegmentText(parts[0]), "{\"alg\":\"" + JWTAlgorithmToText(c.alg) + "\",\"typ\":\"JWT\"}");
    EXPECT_EQ(SegmentText(parts[1]), R"({"iss":"a\/b+c?","sub":"\u00FF\u00FE"})");
    const TBytes sig = DecodeBase64URL(parts[2]);
    EXPECT_EQ(sig.size(), c.sigSize);
    const TBytes input = Bytes(parts[0] + "." + parts[1]);
    // Relies on the enum listing the ES algorithms after the RS ones, and those after HS.
    if (c.alg >= Alg::jwtES256) {
      EXPECT_TRUE(OpenSSLVerifyES(c.pub, c.digest, input, sig));
    } else if (c.alg >= Alg::jwtRS256) {
      EXPECT_TRUE(OpenSSLVerifyRS(c.pub, c.digest, input, sig));
      EXPECT_EQ(client.Sign(), token);  // PKCS #1 v1.5 is deterministic
    }
  }
}

TEST_F(JWTClient, NoneGivesNoToken) {
  UseKey(Alg::jwtNone);
  EXPECT_EQ(client.Sign(), "");
}

TEST_F(JWTClient, SigningFailuresPassOut) {
  // No RS key is set on this fixture's client, so loading the key fails with that message.
  options.Header.alg = Alg::jwtRS256;
  try {
    client.Sign();
    FAIL() << "no exception";
  } catch (const EduxHTTP_JWT& e) {
    EXPECT_STREQ(e.what(), "Unable to load private key");
  }
  options.Header.alg = Alg::jwtES256;
  options.Algorithms.ES.SetPrivateKeyText(ReadTestFile("rsa2048_rfc7515_a2.pem"));
  EXPECT_THROW(client.Sign(), EduxHTTP_JWT);
}

// With RefreshTokenAfter set, Sign writes the current time into iat and iat plus 3600 into exp in
// the options themselves, replacing 1 and 2. Reading the clock before and after allows for a
// second passing during Sign.
TEST_F(JWTClient, RefreshTokenAfterStampsIatAndExp) {
  UseKey(Alg::jwtHS256);
  options.RefreshTokenAfter = 3600;
  options.Payload.iat = 1;
  options.Payload.exp = 2;
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const std::string token = client.Sign();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(options.Payload.iat, before);
  EXPECT_LE(options.Payload.iat, after);
  EXPECT_EQ(options.Payload.exp - options.Payload.iat, 3600);
  EXPECT_EQ(SegmentText(SplitToken(token)[1]), "{\"iat\":" + std::to_string(options.Payload.iat) +
                                                   ",\"exp\":" + std::to_string(options.Payload.exp) + "}");
}

// Without it Sign leaves iat as given, and exp stays 0 and is left out. A second Sign gives the
// same token, since nothing in it changes and HMAC is deterministic.
TEST_F(JWTClient, WithoutRefreshTokenAfterTheCallersTimesStay) {
  UseKey(Alg::jwtHS256);
  options.Payload.iat = 1000;
  const std::string first = client.Sign();
  EXPECT_EQ(options.Payload.iat, 1000);
  EXPECT_EQ(options.Payload.exp, 0);
  EXPECT_EQ(SegmentText(SplitToken(first)[1]), R"({"iat":1000})");
  EXPECT_EQ(client.Sign(), first);
}

// The folder is process-wide. With oslpCustomPath Sign sets it; for oslpNone it is reset by hand
// and must stay empty after Sign, which also keeps it from carrying into other tests.
TEST_F(JWTClient, OpenSSLFolderSettingIsApplied) {
  UseKey(Alg::jwtHS256);
  options.OpenSSL_Options.LibPath = TduxSocketOpenSSL_LibPath::oslpCustomPath;
  options.OpenSSL_Options.LibPathCustom = "/some/folder/";
  client.Sign();
  EXPECT_EQ(GetOpenSSLLibraryFolder(), "/some/folder/");
  options.OpenSSL_Options.LibPath = TduxSocketOpenSSL_LibPath::oslpNone;
  SetOpenSSLLibraryFolder("");
  client.Sign();
  EXPECT_EQ(GetOpenSSLLibraryFolder(), "");
}

// ---- Start ------------------------------------------------------------------------------------

struct Reports {
  int tokens = 0, errors = 0;
  TduxComponent_Base* sender = nullptr;
  // data starts as unset, so each test proves a handler passed an empty Data; a and b take the
  // first two texts of whichever event came.
  std::string a, b, data = "unset";
};

// Both handlers capture aReports by reference, so it must outlive every Start that could call
// them.
void Listen(TduxHTTPComponentClient_JWT& aClient, Reports& aReports) {
  aClient.SetOnAuthToken([&aReports](TduxComponent_Base* Sender, const std::string& TokenType,
                                     const std::string& Token, const std::string& Data) {
    ++aReports.tokens;
    aReports.sender = Sender;
    aReports.a = TokenType;
    aReports.b = Token;
    aReports.data = Data;
  });
  aClient.SetOnAuthTokenError([&aReports](TduxComponent_Base* Sender, const std::string& Error,
                                          const std::string& Description, const std::string& Data) {
    ++aReports.errors;
    aReports.sender = Sender;
    aReports.a = Error;
    aReports.b = Description;
    aReports.data = Data;
  });
}

TEST_F(JWTClient, StartReportsExactlyOneEventAndNeverThrows) {
  struct Case {
    const char* name;
    Alg alg;
    bool goodKey;
    int tokens, errors;
    const char* a;
    const char* b;  // nullptr: the signed token
  };
  // Each case gets a fresh client. A good RS256 key gives one token event of type Bearer, and
  // every failure, the jwtNone case included, becomes one error event with JWT Error and the
  // signing message instead of an exception.
  const Case cases[] = {
      {"signed", Alg::jwtRS256, true, 1, 0, "Bearer", nullptr},
      {"none", Alg::jwtNone, true, 0, 1, "JWT Error", "JWT Token cannot be empty."},
      {"bad key", Alg::jwtRS256, false, 0, 1, "JWT Error", "Unable to load private key"},
      {"wrong key type", Alg::jwtES256, false, 0, 1, "JWT Error", "Unable to get EC Key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TduxHTTPComponentClient_JWT jwt;
    auto& o = jwt.JWTOptions();
    o.Header.alg = c.alg;
    // The bad-key case gives a public key as the private key. The ES key is always an RSA key, so
    // ES256 fails.
    o.Algorithms.RS.SetPrivateKeyText(ReadTestFile(c.goodKey ? "rsa2048_rfc7515_a2.pem" : "ec_p256_pub.pem"));
    o.Algorithms.ES.SetPrivateKeyText(ReadTestFile("rsa2048_rfc7515_a2.pem"));
    Reports reports;
    Listen(jwt, reports);
    EXPECT_NO_THROW(jwt.Start());
    EXPECT_EQ(reports.tokens, c.tokens);
    EXPECT_EQ(reports.errors, c.errors);
    EXPECT_EQ(reports.sender, &jwt);
    EXPECT_EQ(reports.a, c.a);
    if (c.b) {
      EXPECT_EQ(reports.b, c.b);
    } else {
      // Compared with a fresh Sign, which holds only for the signed case, since RS256 signing is
      // deterministic.
      EXPECT_EQ(reports.b, jwt.Sign());
    }
    EXPECT_EQ(reports.data, "");
  }
}

TEST_F(JWTClient, StartWithoutHandlersIsQuiet) {
  UseKey(Alg::jwtNone);
  EXPECT_NO_THROW(client.Start());
  UseKey(Alg::jwtHS256);
  EXPECT_NO_THROW(client.Start());
}

// The HTTP clients raise from their error handler and expect that to reach their own call of Start;
// a throwing token handler must not be turned into a second, error report either.
TEST_F(JWTClient, HandlerExceptionsReachTheCallerOfStart) {
  Reports reports;
  Listen(client, reports);
  // Replaces the token handler that Listen installed while keeping its error handler, so errors
  // staying 0 shows the thrown exception was not also reported as an error.
  client.SetOnAuthToken([](TduxComponent_Base*, const std::string&, const std::string&, const std::string&) {
    throw std::runtime_error("from handler");
  });
  UseKey(Alg::jwtHS256);
  EXPECT_THROW(client.Start(), std::runtime_error);
  EXPECT_EQ(reports.errors, 0);

  client.SetOnAuthTokenError([](TduxComponent_Base*, const std::string& Error, const std::string& Description,
                                const std::string&) { throw std::runtime_error("Error " + Error + ". " + Description); });
  UseKey(Alg::jwtNone);
  try {
    client.Start();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error JWT Error. JWT Token cannot be empty.");
  }
}

}  // namespace
