// The parts of the cloud client that need no peer: options and their defaults, the encoders, the retry rules,
// the key file, and how the JWT client is configured from the options.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "cloud_test_support.h"

namespace {

TEST(CloudOptions, DefaultsNameGooglesRealEndpointsAndTrustTheSystemStore) {
  TTestCloudClient client;
  const auto& options = client.GoogleCloudOptions();
  EXPECT_EQ(options.Authentication, TduxGoogleCloudAuthentication::gcaOAuth2);
  EXPECT_EQ(options.Endpoints().APIRoot, "https://www.googleapis.com/calendar/v3");
  EXPECT_EQ(options.Endpoints().AuthURL, "https://accounts.google.com/o/oauth2/auth");
  EXPECT_EQ(options.Endpoints().TokenURL, "https://accounts.google.com/o/oauth2/token");
  EXPECT_EQ(options.Endpoints().ServiceAccountTokenURL, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(options.Endpoints().RootCertFile, "");
  EXPECT_EQ(options.JWT().API_Endpoint, "https://www.googleapis.com/");
  EXPECT_EQ(options.JWT().Algorithm, TduxHTTP_JWT_Algorithm::jwtRS256);
  EXPECT_EQ(options.JWT().Expiry, 3600);
  EXPECT_EQ(options.OAuth2().LocalIP, "127.0.0.1");
  EXPECT_EQ(options.OAuth2().LocalPort, 8080);
  EXPECT_FALSE(options.Retry().Enabled);
  EXPECT_FALSE(client.LogFile().Enabled);
}

TEST(CloudOptions, UseSandboxPointsEveryEndpointAtTheBase) {
  for (const std::string base : {"https://127.0.0.1:4443", "https://127.0.0.1:4443/"}) {
    TduxHTTP_Google_Cloud_Options options;
    options.UseSandbox(base, "/tmp/ca.pem");
    EXPECT_EQ(options.Endpoints().APIRoot, "https://127.0.0.1:4443/calendar/v3");
    EXPECT_EQ(options.Endpoints().AuthURL, "https://127.0.0.1:4443/o/oauth2/auth");
    EXPECT_EQ(options.Endpoints().TokenURL, "https://127.0.0.1:4443/o/oauth2/token");
    EXPECT_EQ(options.Endpoints().ServiceAccountTokenURL, "https://127.0.0.1:4443/token");
    EXPECT_EQ(options.JWT().API_Endpoint, "https://127.0.0.1:4443/");
    EXPECT_EQ(options.Endpoints().RootCertFile, "/tmp/ca.pem");
  }
}

TEST(CloudOptions, AssignCopiesEverythingButTheProjectId) {
  TduxHTTP_Google_Cloud_Options source;
  source.Authentication = TduxGoogleCloudAuthentication::gcaJWT;
  source.JWT().ClientEmail = "a@b";
  source.JWT().ProjectId = "project";
  source.JWT().Subject = "user@example.com";
  source.JWT().Expiry = 10;
  source.JWT().PrivateKey = {"k1", "k2"};
  source.OAuth2().ClientId = "id";
  source.OAuth2().Scope = {"s1", "s2"};
  source.OAuth2().LocalPort = 0;
  source.Retry().Enabled = true;
  source.Retry().MaxAttempts = 9;
  source.UseSandbox("https://h:1", "ca");

  TTestCloudClient client;
  client.SetGoogleCloudOptions(source);
  const auto& copy = client.GoogleCloudOptions();
  EXPECT_EQ(copy.Authentication, TduxGoogleCloudAuthentication::gcaJWT);
  EXPECT_EQ(copy.JWT().ClientEmail, "a@b");
  EXPECT_EQ(copy.JWT().ProjectId, "");
  EXPECT_EQ(copy.JWT().Subject, "user@example.com");
  EXPECT_EQ(copy.JWT().Expiry, 10);
  EXPECT_EQ(copy.JWT().PrivateKey, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(copy.OAuth2().ClientId, "id");
  EXPECT_EQ(copy.OAuth2().Scope, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(copy.OAuth2().LocalPort, 0);
  EXPECT_TRUE(copy.Retry().Enabled);
  EXPECT_EQ(copy.Retry().MaxAttempts, 9);
  EXPECT_EQ(copy.Endpoints().TokenURL, "https://h:1/o/oauth2/token");
  EXPECT_EQ(copy.Endpoints().RootCertFile, "ca");
}

// ---- Encoding ---------------------------------------------------------------------------------

struct TEncodeCase {
  const char* Value;
  const char* Query;
  const char* Path;
};

TEST(CloudEncoding, QueryValuesAndPathSegmentsKeepOnlyWhatCannotChangeTheirMeaning) {
  const TEncodeCase cases[] = {
      {"", "", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b+c", "a%20b%2Bc", "a%20b+c"},
      {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"},
      {"R&D", "R%26D", "R&D"},
      {"a=b", "a%3Db", "a=b"},
      {"what?", "what%3F", "what%3F"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"#x", "%23x", "%23x"},
      {"%41", "%2541", "%2541"},
      {"100%", "100%25", "100%25"},
      {"user@example.com", "user@example.com", "user@example.com"},
      {"items(id,summary)", "items(id,summary)", "items(id,summary)"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9", "%C3%A9t%C3%A9"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\t\n", "%09%0A", "%09%0A"},
  };
  for (const TEncodeCase& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(TTestCloudClient::EncodeQueryValue(c.Value), c.Query);
    EXPECT_EQ(TTestCloudClient::EncodePathSegment(c.Value), c.Path);
  }
}

TEST(CloudEncoding, AddQueryParameterJoinsTheFirstWithAQuestionMarkAndTheRestWithAmpersands) {
  std::string url = "https://h/calendar/v3/calendars/primary/events";
  url = TTestCloudClient::AddQueryParameter(url, "q", "a b+c");
  url = TTestCloudClient::AddQueryParameter(url, "maxResults", int64_t{250});
  url = TTestCloudClient::AddQueryParameter(url, "timeMin", "2024-01-01T00:00:00Z");
  EXPECT_EQ(url, "https://h/calendar/v3/calendars/primary/events?q=a%20b%2Bc&maxResults=250&timeMin=2024-01-01T00:00:00Z");
  EXPECT_EQ(TTestCloudClient::AddQueryParameter("https://h/x?", "n", int64_t{-3}), "https://h/x?&n=-3");
}

// ---- Retry rules ------------------------------------------------------------------------------

struct TRetryCase {
  const char* Method;
  int Status;
  const char* Reply;
  bool Retry;
};

TEST(CloudRetryRules, OnlyRepliesThatSayTryAgainLaterAreRepeatedAndServerErrorsOnlyForIdempotentVerbs) {
  const char* rate = R"({"error":{"code":403,"errors":[{"domain":"usageLimits","reason":"rateLimitExceeded"}]}})";
  const char* userRate = R"({"error":{"code":403,"errors":[{"reason":"userRateLimitExceeded"}]}})";
  const char* forbidden = R"({"error":{"code":403,"errors":[{"reason":"forbidden"}]}})";
  const TRetryCase cases[] = {
      {"GET", 429, "", true},      {"POST", 429, "", true},     {"PATCH", 503, "", true},
      {"POST", 503, "", true},     {"POST", 403, rate, true},   {"PATCH", 403, userRate, true},
      {"GET", 403, forbidden, false}, {"GET", 403, "not json", false},
      {"GET", 500, "", true},      {"PUT", 502, "", true},      {"DELETE", 504, "", true},
      {"POST", 500, "", false},    {"PATCH", 502, "", false},   {"POST", 504, "", false},
      {"GET", 200, "", false},     {"GET", 404, "", false},     {"GET", 501, "", false},
      {"GET", 0, "", false},
  };
  for (const TRetryCase& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + std::to_string(c.Status) + " " + c.Reply);
    EXPECT_EQ(GoogleCloudShouldRetry(c.Method, c.Status, c.Reply), c.Retry);
  }
}

TEST(CloudRetryRules, RetryAfterIsReadAsSecondsOrAnHTTPDate) {
  EXPECT_EQ(GoogleCloudRetryAfterMs(""), -1);
  EXPECT_EQ(GoogleCloudRetryAfterMs("0"), 0);
  EXPECT_EQ(GoogleCloudRetryAfterMs("2"), 2000);
  EXPECT_EQ(GoogleCloudRetryAfterMs(" 7 "), 7000);
  EXPECT_EQ(GoogleCloudRetryAfterMs("-1"), -1);
  EXPECT_EQ(GoogleCloudRetryAfterMs("soon"), -1);
  EXPECT_EQ(GoogleCloudRetryAfterMs("Sun, 06 Nov 1994 08:49:37 GMT"), 0);
  char future[64];
  const std::time_t at = std::time(nullptr) + 120;
  std::tm tm{};
  gmtime_r(&at, &tm);
  std::strftime(future, sizeof future, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  const int64_t ms = GoogleCloudRetryAfterMs(future);
  EXPECT_GE(ms, 110000);
  EXPECT_LE(ms, 120000);
}

// ---- Key file ---------------------------------------------------------------------------------

TEST(CloudJSONCheck, AcceptsOneJSONObjectOnly) {
  EXPECT_TRUE(GoogleCloudIsJSONObjectText(R"( {"a": [1, -2.5e3, true, false, null, "x\"\u00e9"], "b": {}} )"));
  EXPECT_TRUE(GoogleCloudIsJSONObjectText("{}"));
  for (const char* bad : {"", "[]", "\"x\"", "{", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":01}", "{'a':1}",
                          "{\"a\":1} x", "{\"a\":\"\x01\"}", "{\"a\":\"\\q\"}", "# c\n{}", "{\"a\":tru}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(GoogleCloudIsJSONObjectText(bad));
  }
  std::string deep(600, '[');
  EXPECT_FALSE(GoogleCloudIsJSONObjectText("{\"a\":" + deep + std::string(600, ']') + "}"));
}

class CloudKeyFile : public ::testing::Test {
protected:
  void SetUp() override {
    auto& jwt = Client.GoogleCloudOptions().JWT();
    jwt.ProjectId = "old-project";
    jwt.ClientEmail = "old@example.com";
    jwt.PrivateKeyId = "old-kid";
    jwt.PrivateKey = {"old key"};
    jwt.Subject = "subject@example.com";
    jwt.API_Endpoint = "https://api/";
  }
  void ExpectUnchanged() {
    const auto& jwt = Client.GoogleCloudOptions().JWT();
    EXPECT_EQ(jwt.ProjectId, "old-project");
    EXPECT_EQ(jwt.ClientEmail, "old@example.com");
    EXPECT_EQ(jwt.PrivateKeyId, "old-kid");
    EXPECT_EQ(jwt.PrivateKey, std::vector<std::string>{"old key"});
  }
  TTestCloudClient Client;
  TTempFolder Temp;
};

TEST_F(CloudKeyFile, ReadsTheFourKeysAndTurnsEscapedLineBreaksIntoLines) {
  const std::string path = Temp.Write("key.json", R"({"type": "service_account", "project_id": "p1",
    "private_key_id": "kid1", "private_key": "-----BEGIN PRIVATE KEY-----\nAB\/CD\n-----END PRIVATE KEY-----\n",
    "client_email": "robot@p1.iam.gserviceaccount.com", "client_id": "123"})");
  Client.LoadSettingsFromFile(path);
  const auto& jwt = Client.GoogleCloudOptions().JWT();
  EXPECT_EQ(jwt.ProjectId, "p1");
  EXPECT_EQ(jwt.PrivateKeyId, "kid1");
  EXPECT_EQ(jwt.ClientEmail, "robot@p1.iam.gserviceaccount.com");
  EXPECT_EQ(jwt.PrivateKey,
            (std::vector<std::string>{"-----BEGIN PRIVATE KEY-----", "AB/CD", "-----END PRIVATE KEY-----"}));
  EXPECT_EQ(jwt.PrivateKeyText(), "-----BEGIN PRIVATE KEY-----\r\nAB/CD\r\n-----END PRIVATE KEY-----\r\n");
  // What the file does not hold stays as it was.
  EXPECT_EQ(jwt.Subject, "subject@example.com");
  EXPECT_EQ(jwt.API_Endpoint, "https://api/");
  EXPECT_EQ(jwt.Algorithm, TduxHTTP_JWT_Algorithm::jwtRS256);
  EXPECT_EQ(Client.GoogleCloudOptions().Authentication, TduxGoogleCloudAuthentication::gcaOAuth2);
}

TEST_F(CloudKeyFile, MissingFieldsLeaveTheirOptionsAsTheyWere) {
  Client.LoadSettingsFromFile(Temp.Write("key.json", R"({"client_email": "only@example.com"})"));
  const auto& jwt = Client.GoogleCloudOptions().JWT();
  EXPECT_EQ(jwt.ClientEmail, "only@example.com");
  EXPECT_EQ(jwt.ProjectId, "old-project");
  EXPECT_EQ(jwt.PrivateKeyId, "old-kid");
  EXPECT_EQ(jwt.PrivateKey, std::vector<std::string>{"old key"});
}

TEST_F(CloudKeyFile, AnEmptyFileChangesNothing) {
  Client.LoadSettingsFromFile(Temp.Write("empty.json", ""));
  ExpectUnchanged();
  Client.LoadSettingsFromFile(Temp.Write("blank.json", "\n \r\n"));
  ExpectUnchanged();
}

TEST_F(CloudKeyFile, UnreadableFilesRaiseTheFileError) {
  const std::string missing = Temp.Path() + "/missing.json";
  try {
    Client.LoadSettingsFromFile(missing);
    FAIL() << "no exception";
  } catch (const EduxGoogleCloudException& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  try {
    Client.LoadSettingsFromFile(Temp.Path());
    FAIL() << "no exception";
  } catch (const EduxGoogleCloudException& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + Temp.Path() + "\". Is a directory");
  }
  if (geteuid() != 0) {
    const std::string locked = Temp.Write("locked.json", "{}");
    chmod(locked.c_str(), 0);
    EXPECT_THROW(Client.LoadSettingsFromFile(locked), EduxGoogleCloudException);
  }
  ExpectUnchanged();
}

TEST_F(CloudKeyFile, MalformedFilesRaiseAndChangeNothing) {
  // The JSON reader would keep what it read before the fault; none of it may reach the options.
  for (const char* text : {R"({"client_email": "half@example.com", "private_key_id": )",
                           R"(["client_email", "x"])", R"({"client_email": "x@example.com",})", "not json"}) {
    SCOPED_TRACE(text);
    const std::string path = Temp.Write("bad.json", text);
    try {
      Client.LoadSettingsFromFile(path);
      FAIL() << "no exception";
    } catch (const EduxGoogleCloudException& e) {
      EXPECT_EQ(std::string(e.what()), "The service account key file \"" + path + "\" is not a JSON object.");
    }
    ExpectUnchanged();
  }
}

// ---- JWT client configuration -----------------------------------------------------------------

TEST(CloudJWTClient, WithoutSubjectTheTokenIsSelfSignedForTheAPIRootAndLivesHalfTheExpiry) {
  TTestCloudClient client;
  auto& jwt = client.GoogleCloudOptions().JWT();
  jwt.Algorithm = TduxHTTP_JWT_Algorithm::jwtHS256;
  jwt.SetPrivateKeyText("secret");
  jwt.ClientEmail = "robot@example.com";
  jwt.PrivateKeyId = "kid9";
  jwt.Expiry = 3601;
  TduxHTTPComponentClient_JWT& source = client.GetJWTClient();
  EXPECT_EQ(source.JWTOptions().RefreshTokenAfter, 1800);
  const nlohmann::json payload = JWTPayload(source.Sign());
  EXPECT_EQ(payload["iss"], "robot@example.com");
  EXPECT_EQ(payload["sub"], "robot@example.com");
  EXPECT_EQ(payload["aud"], "https://www.googleapis.com/");
  EXPECT_FALSE(payload.contains("scope"));
  EXPECT_EQ(payload["exp"].get<int64_t>() - payload["iat"].get<int64_t>(), 1800);
  EXPECT_EQ(source.JWTOptions().Header.kid, "kid9");
  // Made once: later edits do not reach it.
  jwt.ClientEmail = "other@example.com";
  EXPECT_EQ(JWTPayload(client.GetJWTClient().Sign())["iss"], "robot@example.com");
}

TEST(CloudJWTClient, WithSubjectTheAssertionNamesTheTokenURLAndCarriesTheScopes) {
  TTestCloudClient client;
  client.Scopes = "https://www.googleapis.com/auth/calendar\r\nhttps://www.googleapis.com/auth/calendar.events\r\n";
  auto& jwt = client.GoogleCloudOptions().JWT();
  jwt.Algorithm = TduxHTTP_JWT_Algorithm::jwtHS512;
  jwt.SetPrivateKeyText("secret");
  jwt.ClientEmail = "robot@example.com";
  jwt.Subject = "user@example.com";
  const nlohmann::json payload = JWTPayload(client.GetJWTClient().Sign());
  EXPECT_EQ(payload["iss"], "robot@example.com");
  EXPECT_EQ(payload["sub"], "user@example.com");
  EXPECT_EQ(payload["aud"], "https://oauth2.googleapis.com/token");
  EXPECT_EQ(payload["scope"],
            "https://www.googleapis.com/auth/calendar https://www.googleapis.com/auth/calendar.events");
  EXPECT_EQ(payload["exp"].get<int64_t>() - payload["iat"].get<int64_t>(), 1800);
}

TEST(CloudOAuth2Client, IsConfiguredFromTheOptionsAndTheScopesWhenFirstMade) {
  TTestCloudClient client;
  client.Scopes = "https://www.googleapis.com/auth/calendar\nhttps://www.googleapis.com/auth/calendar.readonly";
  auto& options = client.GoogleCloudOptions().OAuth2();
  options.ClientId = "id1";
  options.ClientSecret = "secret1";
  options.LocalPort = 0;
  options.RedirectURL = "http://localhost:9999";
  client.UseSandbox("https://127.0.0.1:4443", "/tmp/ca.pem");
  TduxHTTPComponentClient_OAuth2& oauth2 = client.GetOAuth2Client();
  EXPECT_EQ(options.Scope, (std::vector<std::string>{"https://www.googleapis.com/auth/calendar",
                                                     "https://www.googleapis.com/auth/calendar.readonly"}));
  const auto server = oauth2.AuthorizationServerOptions();
  EXPECT_EQ(server.AuthURL, "https://127.0.0.1:4443/o/oauth2/auth");
  EXPECT_EQ(server.TokenURL, "https://127.0.0.1:4443/o/oauth2/token");
  EXPECT_EQ(server.Scope, options.Scope);
  EXPECT_EQ(oauth2.OAuth2Options().ClientId, "id1");
  EXPECT_EQ(oauth2.OAuth2Options().ClientSecret, "secret1");
  EXPECT_EQ(oauth2.LocalServerOptions().Port, 0);
  EXPECT_EQ(oauth2.LocalServerOptions().RedirectURL, "http://localhost:9999");
  EXPECT_EQ(oauth2.HTTPClientOptions().TLSOptions.RootCertFile, "/tmp/ca.pem");
  EXPECT_TRUE(oauth2.HTTPClientOptions().TLSOptions.VerifyCertificate);
  options.ClientId = "id2";
  EXPECT_EQ(client.GetOAuth2Client().OAuth2Options().ClientId, "id1");
}

}  // namespace
