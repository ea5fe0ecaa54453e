// Service accounts of the sandbox: the JWT-bearer grant at /token and self-signed JWTs as bearer tokens of the
// Calendar API, with assertions signed here by OpenSSL alone.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <memory>
#include <functional>
#include <nlohmann/json.hpp>

#include "SandboxTestClient.h"
#include "SandboxTestJWT.h"
#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_Server.h"

using nlohmann::json;

namespace {

const std::string kScope = "https://www.googleapis.com/auth/calendar";
const std::string kGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr const char* kCalendarScopeForTests = "https://www.googleapis.com/auth/calendar";

enum class TBody { Form, JSON, JSONWithoutType };

class ServiceAccounts : public ::testing::Test {
protected:
  void SetUp() override {
    TduxSandboxServerOptions options;
    options.TestRoutes = false;
    Server = std::make_unique<TduxSandboxServer>(options);
    Server->Start();
  }

  TduxSandboxServiceAccounts& Registry() { return Server->OAuth2().ServiceAccounts(); }
  std::string TokenURL() const { return Server->BaseURL() + "/token"; }

  json MakeAccount(const std::string& aEmail, TduxSandboxKeyType aType = TduxSandboxKeyType::sktRSA2048,
                   bool aCanActForUsers = false) {
    return json::parse(Registry().CreateServiceAccount(Server->BaseURL(), aEmail, aCanActForUsers, aType));
  }
  static json Header(const json& aKey, const std::string& aAlg = "RS256") {
    return {{"alg", aAlg}, {"typ", "JWT"}, {"kid", aKey["private_key_id"]}};
  }
  json Claims(const json& aKey) const {
    long long now = TestUnixNow();
    return {{"iss", aKey["client_email"]}, {"scope", kScope}, {"aud", TokenURL()}, {"iat", now}, {"exp", now + 3600}};
  }

  TReply PostToken(const std::string& aAssertion, TBody aBody = TBody::Form, const std::string& aGrantType = kGrant,
                   const std::string& aPath = "/token") {
    TFetch f;
    f.Method = "POST";
    f.Path = aPath;
    f.SendBody = true;
    if (aBody == TBody::Form) {
      f.Body = "grant_type=" + FormEncode(aGrantType) + "&assertion=" + FormEncode(aAssertion);
      f.Headers.push_back("Content-Type: application/x-www-form-urlencoded");
    } else {
      // The desktop client's own body: fixed text, no content type.
      f.Body = "{\"assertion\": \"" + aAssertion + "\", \"grant_type\": \"" + aGrantType + "\"}";
      f.Headers.push_back(aBody == TBody::JSON ? "Content-Type: application/json" : "Content-Type:");
    }
    TCurlClient client(Server->CAFile(), Server->Port(), TProto::H2);
    return client.Fetch(f);
  }

  // Authorize as a Calendar API route calls it, for a request to this server with that bearer token.
  bool Authorize(const std::string& aToken, TduxSandboxCaller& aCaller, TduxSandboxResponse& aResponse) {
    TduxSandboxCalendarAuth auth(Server->OAuth2());
    TduxSandboxRequest request;
    request.Method = "GET";
    request.Path = "/calendar/v3/colors";
    request.Authority = "127.0.0.1:" + std::to_string(Server->Port());
    request.Headers.emplace_back("authorization", "Bearer " + aToken);
    return auth.Authorize(request, false, aCaller, aResponse);
  }

  std::unique_ptr<TduxSandboxServer> Server;
};

struct TGrantCase {
  const char* Name;
  TduxSandboxKeyType Key;
  const char* Alg;
  TBody Body;
  bool Padded = false;  // segments with "=" padding, as older releases of Google's Python auth library send them
};

class ServiceAccountGrant : public ServiceAccounts, public ::testing::WithParamInterface<TGrantCase> {};

TEST_P(ServiceAccountGrant, TradesTheAssertionForAnAccessTokenTheAPIAccepts) {
  const TGrantCase& c = GetParam();
  json key = MakeAccount("robot@vantrel-sandbox.iam.gserviceaccount.com", c.Key);
  std::string assertion = TestSignJWT(Header(key, c.Alg), Claims(key), key["private_key"], c.Padded);
  if (c.Padded) ASSERT_NE(assertion.find('='), std::string::npos);
  TReply reply = PostToken(assertion, c.Body);
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  json body = json::parse(reply.Body);
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_GT(body["expires_in"].get<int>(), 3500);
  std::string token = body["access_token"];
  ASSERT_FALSE(token.empty());

  std::string scope;
  EXPECT_TRUE(Server->OAuth2().CheckAuthorization("Bearer " + token, &scope));
  EXPECT_EQ(scope, kScope);
  TduxSandboxCaller caller;
  TduxSandboxResponse response;
  ASSERT_TRUE(Authorize(token, caller, response)) << response.Body;
  EXPECT_EQ(caller.Email, "robot@vantrel-sandbox.iam.gserviceaccount.com");
  EXPECT_EQ(caller.Scope, kScope);
  EXPECT_TRUE(caller.CanWrite);

  // And over the wire, on a route behind the check.
  TCurlClient client(Server->CAFile(), Server->Port(), TProto::H1);
  TFetch f;
  f.Path = "/calendar/v3/colors";
  f.Headers.push_back("Authorization: Bearer " + token);
  EXPECT_EQ(client.Fetch(f).Status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ServiceAccountGrant,
    ::testing::Values(TGrantCase{"RS256Form", TduxSandboxKeyType::sktRSA2048, "RS256", TBody::Form},
                      TGrantCase{"RS256JSON", TduxSandboxKeyType::sktRSA2048, "RS256", TBody::JSON},
                      TGrantCase{"RS256Untyped", TduxSandboxKeyType::sktRSA2048, "RS256", TBody::JSONWithoutType},
                      TGrantCase{"RS384", TduxSandboxKeyType::sktRSA2048, "RS384", TBody::Form},
                      TGrantCase{"RS512", TduxSandboxKeyType::sktRSA2048, "RS512", TBody::JSON},
                      TGrantCase{"ES256Form", TduxSandboxKeyType::sktECP256, "ES256", TBody::Form},
                      TGrantCase{"ES256JSON", TduxSandboxKeyType::sktECP256, "ES256", TBody::JSON},
                      TGrantCase{"ES384", TduxSandboxKeyType::sktECP384, "ES384", TBody::Form},
                      TGrantCase{"ES512", TduxSandboxKeyType::sktECP521, "ES512", TBody::JSONWithoutType},
                      TGrantCase{"RS256Padded", TduxSandboxKeyType::sktRSA2048, "RS256", TBody::Form, true},
                      TGrantCase{"ES384Padded", TduxSandboxKeyType::sktECP384, "ES384", TBody::JSON, true}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(ServiceAccounts, KeyFileHasGoogleFormatAndPointsAtTheSandbox) {
  json key = MakeAccount({});
  EXPECT_EQ(key["type"], "service_account");
  EXPECT_EQ(key["project_id"], "vantrel-sandbox");
  EXPECT_EQ(key["private_key_id"].get<std::string>().size(), 40u);
  EXPECT_TRUE(key["private_key"].get<std::string>().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(key["client_email"].get<std::string>().ends_with("@vantrel-sandbox.iam.gserviceaccount.com"));
  EXPECT_EQ(key["client_id"].get<std::string>().size(), 21u);
  EXPECT_EQ(key["token_uri"], TokenURL());
  EXPECT_EQ(key["auth_uri"], Server->BaseURL() + "/o/oauth2/auth");
  // Two accounts made without a name get different ones.
  EXPECT_NE(MakeAccount({})["client_email"], key["client_email"]);
}

struct TRefusal {
  const char* Name;
  // Changes the header, the claims or the key that signs (the fixture's second account's key stands in for a
  // stranger's).
  std::function<void(json& aHeader, json& aClaims, std::string& aSigningKey, const std::string& aOtherKey)> Change;
  long Status;
  const char* Error;
  const char* Description;  // a part of error_description
};

class ServiceAccountRefusal : public ServiceAccounts, public ::testing::WithParamInterface<TRefusal> {};

TEST_P(ServiceAccountRefusal, AnswersAsGooglesTokenEndpoint) {
  const TRefusal& c = GetParam();
  json key = MakeAccount("robot@vantrel-sandbox.iam.gserviceaccount.com");
  json other = MakeAccount("other@vantrel-sandbox.iam.gserviceaccount.com");
  json header = Header(key), claims = Claims(key);
  std::string signingKey = key["private_key"];
  c.Change(header, claims, signingKey, other["private_key"]);
  TReply reply = PostToken(TestSignJWT(header, claims, signingKey));
  EXPECT_EQ(reply.Status, c.Status) << reply.Body;
  json body = json::parse(reply.Body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << reply.Body;
  EXPECT_EQ(body.value("error", ""), c.Error);
  EXPECT_NE(body.value("error_description", "").find(c.Description), std::string::npos) << reply.Body;
  EXPECT_EQ(Registry().TokensIssued(), 0u);
}

const char* kShortLived = "Token must be a short-lived token (60 minutes)";

INSTANTIATE_TEST_SUITE_P(
    Assertions, ServiceAccountRefusal,
    ::testing::Values(
        TRefusal{"SignedByAnotherKey", [](json&, json&, std::string& k, const std::string& o) { k = o; }, 400,
                 "invalid_grant", "Invalid JWT Signature."},
        TRefusal{"UnknownIssuer",
                 [](json&, json& c, std::string&, const std::string&) { c["iss"] = "nobody@example.com"; }, 400,
                 "invalid_grant", "account not found"},
        TRefusal{"WrongAudience",
                 [](json&, json& c, std::string&, const std::string&) {
                   c["aud"] = "https://www.googleapis.com/calendar/v3/";
                 },
                 400, "invalid_grant", "Failed audience check"},
        TRefusal{"NoAudience", [](json&, json& c, std::string&, const std::string&) { c.erase("aud"); }, 400,
                 "invalid_grant", "Failed audience check"},
        TRefusal{"LivesTooLong",
                 [](json&, json& c, std::string&, const std::string&) { c["exp"] = c["iat"].get<long long>() + 3601; },
                 400, "invalid_grant", kShortLived},
        TRefusal{"Expired",
                 [](json&, json& c, std::string&, const std::string&) {
                   c["iat"] = TestUnixNow() - 3600;
                   c["exp"] = TestUnixNow() - 120;
                 },
                 400, "invalid_grant", kShortLived},
        TRefusal{"IssuedInTheFuture",
                 [](json&, json& c, std::string&, const std::string&) {
                   c["iat"] = TestUnixNow() + 600;
                   c["exp"] = TestUnixNow() + 1200;
                 },
                 400, "invalid_grant", kShortLived},
        TRefusal{"NoExpiry", [](json&, json& c, std::string&, const std::string&) { c.erase("exp"); }, 400,
                 "invalid_grant", kShortLived},
        TRefusal{"NoScope", [](json&, json& c, std::string&, const std::string&) { c.erase("scope"); }, 400,
                 "invalid_scope", "Invalid OAuth scope"},
        TRefusal{"BlankScope", [](json&, json& c, std::string&, const std::string&) { c["scope"] = "  "; }, 400,
                 "invalid_scope", "Invalid OAuth scope"},
        TRefusal{"SubjectWithoutDelegation",
                 [](json&, json& c, std::string&, const std::string&) { c["sub"] = "alice@example.com"; }, 401,
                 "unauthorized_client", "Client is unauthorized"},
        TRefusal{"WrongKeyId", [](json& h, json&, std::string&, const std::string&) { h["kid"] = "0123abcd"; }, 400,
                 "invalid_grant", "Invalid JWT Signature."},
        TRefusal{"AlgNone", [](json& h, json&, std::string&, const std::string&) { h["alg"] = "none"; }, 400,
                 "invalid_grant", "Invalid JWT Signature."},
        TRefusal{"HMACAlgorithm", [](json& h, json&, std::string&, const std::string&) { h["alg"] = "HS256"; }, 400,
                 "invalid_grant", "Invalid JWT Signature."}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// A client may name the host alone in its authority (the port left out); the audience it signed, its own URL,
// still names the port. A different host or a different port it did name is still refused.
TEST_F(ServiceAccounts, AuthorityWithoutItsPortMatchesTheAudience) {
  json key = MakeAccount("robot@vantrel-sandbox.iam.gserviceaccount.com");
  const std::string port = std::to_string(Server->Port());
  struct TCase {
    const char* Authority;
    std::string Audience;
    bool Accepted;
  };
  const std::vector<TCase> cases = {
      {"127.0.0.1", "https://127.0.0.1:" + port + "/", true},
      {"127.0.0.1", "https://127.0.0.1:" + port + "/calendar/v3", true},
      {"127.0.0.1", "https://localhost:" + port + "/", false},
      {"127.0.0.1:1", "https://127.0.0.1:" + port + "/", false},
  };
  for (const TCase& c : cases) {
    long long now = TestUnixNow();
    json claims = {{"iss", key["client_email"]}, {"aud", c.Audience}, {"iat", now}, {"exp", now + 600}};
    TduxSandboxServiceAccountIdentity identity;
    std::string why;
    EXPECT_EQ(Server->OAuth2().ServiceAccounts().CheckSelfSignedJWT(
                  TestSignJWT(Header(key), claims, key["private_key"]), c.Authority, identity, why),
              c.Accepted)
        << c.Authority << " " << c.Audience << ": " << why;
  }
}

TEST_F(ServiceAccounts, RequestsThatAreNoJWTBearerGrantAreRefused) {
  json key = MakeAccount("robot@vantrel-sandbox.iam.gserviceaccount.com");
  std::string good = TestSignJWT(Header(key), Claims(key), key["private_key"]);
  // RSA-2048's 256-byte signature always ends in "==".
  std::string padded = TestSignJWT(Header(key), Claims(key), key["private_key"], true);
  struct TCase {
    std::string Assertion, GrantType;
    TBody Body;
    const char* Error;
  } cases[] = {
      {good, "password", TBody::Form, "unsupported_grant_type"},
      {good, "", TBody::Form, "invalid_request"},
      {"", kGrant, TBody::JSON, "invalid_request"},
      {"not-a-jwt", kGrant, TBody::Form, "invalid_grant"},
      {good.substr(0, good.rfind('.')), kGrant, TBody::Form, "invalid_grant"},
      // A flipped signature byte.
      {good.substr(0, good.size() - 2) + (good[good.size() - 2] == 'A' ? "B" : "A") + good.back(), kGrant,
       TBody::Form, "invalid_grant"},
      // Padding beyond the last group, or inside a segment.
      {padded + "=", kGrant, TBody::Form, "invalid_grant"},
      {padded.substr(0, 1) + "=" + padded.substr(1), kGrant, TBody::Form, "invalid_grant"},
  };
  for (const TCase& c : cases) {
    TReply reply = PostToken(c.Assertion, c.Body, c.GrantType);
    EXPECT_EQ(reply.Status, 400) << c.Assertion << " " << c.GrantType;
    EXPECT_EQ(json::parse(reply.Body).value("error", ""), c.Error) << reply.Body;
  }
  TFetch f;
  f.Method = "POST";
  f.Path = "/token";
  f.SendBody = true;
  f.Body = "{\"assertion\": ";
  f.Headers.push_back("Content-Type: application/json");
  TCurlClient client(Server->CAFile(), Server->Port(), TProto::H2);
  TReply reply = client.Fetch(f);
  EXPECT_EQ(reply.Status, 400);
  EXPECT_EQ(json::parse(reply.Body).value("error", ""), "invalid_request");
  EXPECT_EQ(Registry().TokensIssued(), 0u);
}

TEST_F(ServiceAccounts, BothTokenPathsTakeEveryGrant) {
  // The service-account grant at the provider's older token path, as accounts.google.com takes it.
  json key = MakeAccount("robot@vantrel-sandbox.iam.gserviceaccount.com");
  TReply reply =
      PostToken(TestSignJWT(Header(key), Claims(key), key["private_key"]), TBody::JSON, kGrant, "/o/oauth2/token");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  json claims = Claims(key);
  claims["aud"] = Server->BaseURL() + "/o/oauth2/token";
  reply = PostToken(TestSignJWT(Header(key), claims, key["private_key"]));
  EXPECT_EQ(reply.Status, 200) << reply.Body;

  // The provider's own grants at /token, as oauth2.googleapis.com takes them.
  const TduxSandboxOAuth2Client& client = Server->OAuth2().Clients().front();
  TFetch f;
  f.Method = "POST";
  f.Path = "/token";
  f.SendBody = true;
  f.Body = "grant_type=client_credentials&scope=" + FormEncode(kScope) + "&client_id=" + FormEncode(client.ClientId) +
           "&client_secret=" + FormEncode(client.ClientSecret);
  f.Headers.push_back("Content-Type: application/x-www-form-urlencoded");
  TCurlClient curl(Server->CAFile(), Server->Port(), TProto::H2);
  reply = curl.Fetch(f);
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_TRUE(Server->OAuth2().CheckAuthorization("Bearer " + json::parse(reply.Body)["access_token"].get<std::string>()));
  EXPECT_EQ(Registry().TokensIssued(), 2u);
}

TEST_F(ServiceAccounts, DelegatedAccountActsForTheUserInSub) {
  json key = MakeAccount("delegate@vantrel-sandbox.iam.gserviceaccount.com", TduxSandboxKeyType::sktECP256, true);
  json claims = Claims(key);
  claims["sub"] = "alice@example.com";
  claims["scope"] = "https://www.googleapis.com/auth/calendar.readonly";
  // Google's own token URL is an audience Google accepts.
  claims["aud"] = "https://oauth2.googleapis.com/token";
  TReply reply = PostToken(TestSignJWT(Header(key, "ES256"), claims, key["private_key"]));
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  TduxSandboxCaller caller;
  TduxSandboxResponse response;
  ASSERT_TRUE(Authorize(json::parse(reply.Body)["access_token"], caller, response));
  EXPECT_EQ(caller.Email, "alice@example.com");
  EXPECT_FALSE(caller.CanWrite);
}

TEST_F(ServiceAccounts, KeyIdPicksAmongAnAccountsKeysAndMayBeLeftOut) {
  json first = MakeAccount("robot@vantrel-sandbox.iam.gserviceaccount.com");
  json second = MakeAccount("robot@vantrel-sandbox.iam.gserviceaccount.com");
  ASSERT_NE(first["private_key_id"], second["private_key_id"]);
  // Signed with the second key: its own kid or none verifies, the first key's kid does not.
  json header = Header(second);
  EXPECT_EQ(PostToken(TestSignJWT(header, Claims(second), second["private_key"])).Status, 200);
  header.erase("kid");
  EXPECT_EQ(PostToken(TestSignJWT(header, Claims(second), second["private_key"])).Status, 200);
  header["kid"] = first["private_key_id"];
  EXPECT_EQ(PostToken(TestSignJWT(header, Claims(second), second["private_key"])).Status, 400);
}

TEST_F(ServiceAccounts, RegisteredPublicKeyVerifies) {
  // An account known only by its public key, as a key uploaded to Google would be.
  json made = MakeAccount("maker@vantrel-sandbox.iam.gserviceaccount.com");
  std::string privateKey = made["private_key"];
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(privateKey.data(), -1), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
                                                           &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PUBKEY(out.get(), pkey.get()), 1);
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  Registry().RegisterServiceAccount({"uploaded@example.iam.gserviceaccount.com", "k1", std::string(data, size),
                                     "100000000000000000001", false});
  json claims = Claims(made);
  claims["iss"] = "uploaded@example.iam.gserviceaccount.com";
  EXPECT_EQ(PostToken(TestSignJWT({{"alg", "RS256"}, {"kid", "k1"}}, claims, privateKey)).Status, 200);
  EXPECT_THROW(Registry().RegisterServiceAccount({"bad@example.com", "k2", "not a key", "1", false}),
               std::invalid_argument);
}

struct TSelfSigned {
  const char* Name;
  std::function<void(json& aClaims, const std::string& aBase)> Change;
  bool Accepted;
  const char* Scope;  // when accepted
};

class SelfSignedJWT : public ServiceAccounts, public ::testing::WithParamInterface<TSelfSigned> {};

TEST_P(SelfSignedJWT, IsABearerTokenOfTheCalendarAPI) {
  const TSelfSigned& c = GetParam();
  json key = MakeAccount("robot@vantrel-sandbox.iam.gserviceaccount.com");
  long long now = TestUnixNow();
  // As the desktop client makes it: sub = iss, the API root as audience, no scope, half an hour.
  json claims = {{"iss", key["client_email"]},
                 {"sub", key["client_email"]},
                 {"aud", Server->BaseURL() + "/calendar/v3/"},
                 {"iat", now},
                 {"exp", now + 1800}};
  c.Change(claims, Server->BaseURL());
  std::string jwt = TestSignJWT(Header(key), claims, key["private_key"]);
  TduxSandboxCaller caller;
  TduxSandboxResponse response;
  ASSERT_EQ(Authorize(jwt, caller, response), c.Accepted) << response.Body;
  if (c.Accepted) {
    EXPECT_EQ(caller.Email, "robot@vantrel-sandbox.iam.gserviceaccount.com");
    EXPECT_EQ(caller.Scope, c.Scope);
  } else {
    EXPECT_EQ(response.Status, 401);
    EXPECT_NE(response.Header("WWW-Authenticate").find("error=\"invalid_token\""), std::string::npos);
    EXPECT_EQ(json::parse(response.Body)["error"]["errors"][0]["reason"], "authError");
  }

  // The same over the wire.
  TCurlClient client(Server->CAFile(), Server->Port(), TProto::H2);
  TFetch f;
  f.Path = "/calendar/v3/users/me/settings";
  f.Headers.push_back("Authorization: Bearer " + jwt);
  EXPECT_EQ(client.Fetch(f).Status, c.Accepted ? 200 : 401);
}

INSTANTIATE_TEST_SUITE_P(
    Claims, SelfSignedJWT,
    ::testing::Values(
        TSelfSigned{"SandboxRoot", [](json&, const std::string&) {}, true, kCalendarScopeForTests},
        TSelfSigned{"SandboxRootWithoutSlash", [](json& c, const std::string& b) { c["aud"] = b + "/calendar/v3"; },
                    true, kCalendarScopeForTests},
        TSelfSigned{"GoogleRoot",
                    [](json& c, const std::string&) { c["aud"] = "https://www.googleapis.com/calendar/v3/"; }, true,
                    kCalendarScopeForTests},
        TSelfSigned{"SandboxHost", [](json& c, const std::string& b) { c["aud"] = b + "/"; }, true,
                    kCalendarScopeForTests},
        TSelfSigned{"GoogleHost", [](json& c, const std::string&) { c["aud"] = "https://www.googleapis.com/"; }, true,
                    kCalendarScopeForTests},
        TSelfSigned{"ScopeWithoutAudience",
                    [](json& c, const std::string&) {
                      c.erase("aud");
                      c["scope"] = "https://www.googleapis.com/auth/calendar.readonly";
                    },
                    true, "https://www.googleapis.com/auth/calendar.readonly"},
        TSelfSigned{"NoSubject", [](json& c, const std::string&) { c.erase("sub"); }, true, kCalendarScopeForTests},
        TSelfSigned{"TokenEndpointAudience", [](json& c, const std::string& b) { c["aud"] = b + "/token"; }, false, ""},
        TSelfSigned{"OtherAPI",
                    [](json& c, const std::string&) { c["aud"] = "https://www.googleapis.com/drive/v3/"; }, false, ""},
        TSelfSigned{"ActsForAUser", [](json& c, const std::string&) { c["sub"] = "alice@example.com"; }, false, ""},
        TSelfSigned{"Expired",
                    [](json& c, const std::string&) {
                      c["iat"] = TestUnixNow() - 2000;
                      c["exp"] = TestUnixNow() - 200;
                    },
                    false, ""},
        TSelfSigned{"UnknownIssuer",
                    [](json& c, const std::string&) { c["iss"] = c["sub"] = "nobody@example.com"; }, false, ""}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(ServiceAccounts, UnknownTokenGets401AndMissingOneTheMissingCredentialText) {
  TduxSandboxCaller caller;
  TduxSandboxResponse response;
  EXPECT_FALSE(Authorize("sbx-at.unknown", caller, response));
  EXPECT_EQ(response.Status, 401);
  EXPECT_EQ(json::parse(response.Body)["error"]["message"], "Invalid Credentials");

  TCurlClient client(Server->CAFile(), Server->Port(), TProto::H2);
  TReply reply = client.Get("/calendar/v3/colors");
  EXPECT_EQ(reply.Status, 401);
  EXPECT_EQ(reply.Header("www-authenticate"), "Bearer realm=\"https://accounts.google.com/\"");
  EXPECT_NE(json::parse(reply.Body)["error"]["message"].get<std::string>().find("missing required authentication"),
            std::string::npos);
}

}  // namespace
