// The sandbox's OAuth2 provider, driven by libcurl over HTTP/2 and HTTP/1.1 as a browser and a native app
// would: consent, redirect, code exchange with PKCE, refresh, client credentials and token checks.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "SandboxTestClient.h"
#include "duxSandbox_Server.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The example of RFC 7636 appendix B: this verifier has this S256 challenge.
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
const std::string kRedirect = "http://127.0.0.1:8080/callback";
const std::string kScope = "https://www.googleapis.com/auth/calendar openid";

// The first client's secret has characters that HTTP Basic credentials must form-encode.
const TduxSandboxOAuth2Client kFirst{"first.apps.sandbox", "s3cr+t/&:x"};
const TduxSandboxOAuth2Client kSecond{"second.apps.sandbox", "second-secret"};

using TParams = std::vector<std::pair<std::string, std::string>>;

// Form-encodes each name and value and joins the pairs with '&', keeping their order and any
// repeated names, so tests can send duplicate parameters on purpose; an empty list gives an empty
// string.
std::string Join(const TParams& aParams) {
  std::string out;
  for (const auto& [name, value] : aParams) {
    if (!out.empty()) out += '&';
    out += FormEncode(name) + "=" + FormEncode(value);
  }
  return out;
}

// The query of a redirect's Location, decoded.
std::map<std::string, std::string> LocationParams(const std::string& aLocation) {
  // Only the part after the first '?' is read; a Location without a query gives an empty map.
  std::map<std::string, std::string> result;
  std::size_t q = aLocation.find('?');
  if (q == std::string::npos) return result;
  std::string query = aLocation.substr(q + 1);
  std::size_t pos = 0;
  // Using <= rather than < still handles the last part when the query ends without '&'; an empty
  // part or one with no '=' is skipped, and a name seen twice keeps its last value.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string part = query.substr(pos, amp - pos);
    std::size_t eq = part.find('=');
    if (eq != std::string::npos) result[part.substr(0, eq)] = SandboxPercentDecode(part.substr(eq + 1), false);
    pos = amp + 1;
  }
  return result;
}

// Standard padded Base64, for building Basic credentials. For example "a" (0x61) becomes n =
// 0x610000; the 6-bit groups at shifts 18 and 12 are 24 and 16, giving "YQ", then "==" pads it to
// "YQ==".
std::string Base64(const std::string& aText) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= aText.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(aText[i])) << 16) | (uint32_t(uint8_t(aText[i + 1])) << 8) | uint8_t(aText[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // One leftover byte yields two characters and "==", two leftover bytes yield three characters
  // and one "=".
  std::size_t rest = aText.size() - i;
  if (rest) {
    uint32_t n = uint32_t(uint8_t(aText[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(aText[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The id and secret are form-encoded before Base64. kFirst's secret contains '+', '/', '&' and
// ':', so the "unencoded Basic secret" case in TokenRequestErrors, which skips this step, is
// expected to fail with invalid_client.
std::string BasicHeader(const std::string& aId, const std::string& aSecret) {
  return "Authorization: Basic " + Base64(FormEncode(aId) + ":" + FormEncode(aSecret));
}

// Each test runs against one server shared by the whole suite and by both protocol instances, with
// a fresh libcurl client per test.
class SandboxOAuth2 : public ::testing::TestWithParam<TProto> {
protected:
  // Two clients are registered so that codes and refresh tokens of one can be tried by the other.
  static void SetUpTestSuite() {
    TduxSandboxServerOptions options;
    options.TestRoutes = false;
    options.OAuth2Options.Clients = {kFirst, kSecond};
    Server = new TduxSandboxServer(options);
    Server->Start();
  }
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
  }
  void SetUp() override { Client = std::make_unique<TCurlClient>(Server->CAFile(), Server->Port(), GetParam()); }
  // The server outlives each test, so provider settings a test changes are reset here. The first
  // test's expires_in of 3600 depends on this reset, and so does the consent page that later tests
  // expect when they send no auto-approve flag.
  void TearDown() override {
    Provider().SetAutoApprove(false);
    Provider().SetAccessTokenLifetime(3600s);
    Provider().SetCodeLifetime(60s);
  }
  static TduxSandboxOAuth2Provider& Provider() { return Server->OAuth2(); }

  // A transport failure is recorded as a test failure, but the reply is still returned so that the
  // caller's own checks report as well.
  TReply Fetch(const TFetch& aFetch) {
    TReply reply = Client->Fetch(aFetch);
    EXPECT_EQ(reply.Code, CURLE_OK) << reply.Error;
    return reply;
  }
  TReply Get(const std::string& aPath) {
    TFetch f;
    f.Path = aPath;
    return Fetch(f);
  }
  TReply Post(const std::string& aPath, const std::string& aBody, std::vector<std::string> aHeaders = {}) {
    TFetch f;
    f.Method = "POST";
    f.Path = aPath;
    f.Body = aBody;
    f.SendBody = true;
    f.Headers = std::move(aHeaders);
    // The form Content-Type is added only when the caller gave none. This lets the "JSON body"
    // case send application/json, and lets the tokeninfo POST send its own form type with a
    // charset.
    if (std::none_of(f.Headers.begin(), f.Headers.end(), [](const std::string& h) {
          return h.starts_with("Content-Type:");
        }))
      f.Headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return Fetch(f);
  }

  // The usual authorization request of the first client with PKCE (S256) and auto-approval.
  static TParams AuthParams() {
    // Tests change these entries by position: [3] is scope, [4] state, [5] code_challenge and [6]
    // code_challenge_method. The auto-approve flag is last, so pop_back() turns this into a
    // request that shows the consent page.
    return {{"response_type", "code"},  {"client_id", kFirst.ClientId},  {"redirect_uri", kRedirect},
            {"scope", kScope},          {"state", "st-1"},               {"code_challenge", kChallenge},
            {"code_challenge_method", "S256"}, {"sandbox_auto_approve", "1"}};
  }
  TReply Authorize(const TParams& aParams) { return Get("/o/oauth2/auth?" + Join(aParams)); }

  // A fresh code from an auto-approved request.
  std::string Code(const TParams& aParams = AuthParams()) {
    // With no code in the Location this returns an empty string, because the map's operator[]
    // inserts an empty value; the caller's later exchange then fails.
    TReply reply = Authorize(aParams);
    EXPECT_EQ(reply.Status, 302) << reply.Body;
    return LocationParams(reply.Header("location"))["code"];
  }

  static TParams ExchangeParams(const std::string& aCode) {
    // Also indexed by position: [3] client_id, [4] client_secret, [5] code_verifier, which is last
    // so pop_back() drops it.
    return {{"grant_type", "authorization_code"}, {"code", aCode},           {"redirect_uri", kRedirect},
            {"client_id", kFirst.ClientId},       {"client_secret", kFirst.ClientSecret}, {"code_verifier", kVerifier}};
  }
  TReply Token(const TParams& aForm, std::vector<std::string> aHeaders = {}) {
    return Post("/o/oauth2/token", Join(aForm), std::move(aHeaders));
  }
  // A successful exchange's reply.
  json Exchange(const std::string& aCode) {
    TReply reply = Token(ExchangeParams(aCode));
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    // A failed exchange gives an empty object instead of parsing an error body, so callers that
    // check contains("access_token") fail cleanly.
    return reply.Status == 200 ? json::parse(reply.Body) : json::object();
  }

  TReply TokenInfo(const std::string& aToken) { return Get("/tokeninfo?access_token=" + FormEncode(aToken)); }

  static void ExpectTokenError(const TReply& aReply, int aStatus, const std::string& aError) {
    EXPECT_EQ(aReply.Status, aStatus) << aReply.Body;
    // Parsing without exceptions turns a non-JSON body into a discarded value. The ASSERT then
    // fails and returns from this helper only, so the calling test goes on running.
    json body = json::parse(aReply.Body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << aReply.Body;
    EXPECT_EQ(body.value("error", ""), aError) << aReply.Body;
    EXPECT_TRUE(body.contains("error_description"));
    // Every token error reply is expected to forbid caching, not only successful ones.
    EXPECT_EQ(aReply.Header("cache-control"), "no-store");
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite; tests only reach it through those
  // two and Provider().
  static inline TduxSandboxServer* Server = nullptr;
  std::unique_ptr<TCurlClient> Client;
};

// Gives the two instantiations the readable suffixes H2 and H1 instead of numeric indices.
std::string ProtoName(const ::testing::TestParamInfo<TProto>& aInfo) {
  return aInfo.param == TProto::H2 ? "H2" : "H1";
}

TEST_P(SandboxOAuth2, AutoApprovedCodeFlowEndsInATokenTheSandboxAccepts) {
  TParams params = AuthParams();
  // The state holds a space, '+', '&', '=', '/', '%' and non-ASCII bytes, so both the encoding
  // into the redirect and LocationParams' decoding must keep each one intact.
  const std::string state = "a b+c&d=e/\xC3\xA9%";  // must come back byte for byte
  // Index 4 of AuthParams() is the state entry.
  params[4].second = state;
  TReply auth = Authorize(params);
  ASSERT_EQ(auth.Status, 302) << auth.Body;
  std::string location = auth.Header("location");
  // The code is appended to the registered redirect exactly, starting the query with '?'.
  ASSERT_TRUE(location.starts_with(kRedirect + "?")) << location;
  auto redirect = LocationParams(location);
  EXPECT_EQ(redirect["state"], state);
  ASSERT_FALSE(redirect["code"].empty());
  EXPECT_FALSE(redirect.count("error"));

  TReply token = Token(ExchangeParams(redirect["code"]));
  ASSERT_EQ(token.Status, 200) << token.Body;
  EXPECT_EQ(token.Header("cache-control"), "no-store");
  EXPECT_TRUE(token.Header("content-type").starts_with("application/json"));
  json body = json::parse(token.Body);
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_EQ(body["expires_in"], 3600);
  EXPECT_EQ(body["scope"], "https://www.googleapis.com/auth/calendar openid");
  ASSERT_TRUE(body["access_token"].is_string());
  ASSERT_TRUE(body["refresh_token"].is_string());
  std::string access = body["access_token"].get<std::string>();
  // Both tokens come from one exchange, and they must differ so that neither can stand in for the
  // other.
  EXPECT_NE(access, body["refresh_token"].get<std::string>());

  TReply info = TokenInfo(access);
  ASSERT_EQ(info.Status, 200) << info.Body;
  json infoBody = json::parse(info.Body);
  EXPECT_EQ(infoBody["aud"], kFirst.ClientId);
  EXPECT_EQ(infoBody["scope"], body["scope"]);
  // The token was issued with a 3600 s lifetime moments ago, so 3500 leaves room for the time the
  // test itself takes.
  EXPECT_GT(infoBody["expires_in"].get<int>(), 3500);

  TFetch bearer;
  bearer.Path = "/tokeninfo";
  bearer.Headers = {"Authorization: Bearer " + access};
  EXPECT_EQ(Fetch(bearer).Status, 200);
  // Google's tokeninfo takes a POST too: the token in the form, or as the bearer of an empty form (what
  // Google's Node.js auth library sends).
  TReply posted = Post("/tokeninfo", "access_token=" + FormEncode(access));
  EXPECT_EQ(posted.Status, 200) << posted.Body;
  EXPECT_EQ(json::parse(posted.Body, nullptr, false).value("aud", ""), kFirst.ClientId);
  // An empty form whose only token is the bearer header, sent with a charset suffix on the form
  // Content-Type.
  posted = Post("/tokeninfo", "", {"Content-Type: application/x-www-form-urlencoded;charset=UTF-8",
                                   "Authorization: Bearer " + access});
  EXPECT_EQ(posted.Status, 200) << posted.Body;
  EXPECT_EQ(json::parse(posted.Body, nullptr, false).value("scope", ""), body["scope"]);

  std::string scope;
  // The provider's own check must agree with the HTTP endpoint and report the same scope string.
  EXPECT_TRUE(Provider().CheckAuthorization("Bearer " + access, &scope));
  EXPECT_EQ(scope, body["scope"]);
}

TEST_P(SandboxOAuth2, AutoApprovalByTheProviderSetting) {
  TParams params = AuthParams();
  // Removes sandbox_auto_approve, so only the provider setting can skip the consent page.
  params.pop_back();  // no query flag
  EXPECT_EQ(Authorize(params).Status, 200);  // the consent page
  Provider().SetAutoApprove(true);
  TReply reply = Authorize(params);
  EXPECT_EQ(reply.Status, 302);
  EXPECT_FALSE(LocationParams(reply.Header("location"))["code"].empty());
}

// The consent id of a consent page.
std::string ConsentId(const std::string& aPage) {
  // The regex expects name before value in the hidden input. A page without that input gives an
  // empty id, which the callers treat as a failure.
  std::smatch match;
  if (!std::regex_search(aPage, match, std::regex("name=\"consent_id\" value=\"([^\"]+)\""))) return {};
  return match[1];
}

TEST_P(SandboxOAuth2, ConsentPageAllowRedirectsWithACodeOnce) {
  TParams params = AuthParams();
  params.pop_back();
  TReply page = Authorize(params);
  ASSERT_EQ(page.Status, 200);
  EXPECT_TRUE(page.Header("content-type").starts_with("text/html"));
  EXPECT_NE(page.Body.find(">Allow<"), std::string::npos);
  EXPECT_NE(page.Body.find(">Deny<"), std::string::npos);
  EXPECT_NE(page.Body.find("action=\"/o/oauth2/approve\""), std::string::npos);
  std::string consent = ConsentId(page.Body);
  ASSERT_FALSE(consent.empty()) << page.Body;

  // The consent id is the only link between the page and the original request; the state "st-1" in
  // the redirect must come from the stored request.
  TReply allow = Post("/o/oauth2/approve", Join({{"consent_id", consent}, {"decision", "allow"}}));
  ASSERT_EQ(allow.Status, 302) << allow.Body;
  auto redirect = LocationParams(allow.Header("location"));
  EXPECT_EQ(redirect["state"], "st-1");
  ASSERT_FALSE(redirect["code"].empty());
  EXPECT_TRUE(Exchange(redirect["code"]).contains("access_token"));

  // A consent is answered once.
  TReply again = Post("/o/oauth2/approve", Join({{"consent_id", consent}, {"decision", "allow"}}));
  EXPECT_EQ(again.Status, 400);
  EXPECT_TRUE(again.Header("location").empty());
}

TEST_P(SandboxOAuth2, ConsentPageDenyRedirectsWithAccessDenied) {
  TParams params = AuthParams();
  params.pop_back();
  // The consent id is taken without checking the status first; if the page is missing, the ASSERT
  // on the empty id stops the test.
  std::string consent = ConsentId(Authorize(params).Body);
  ASSERT_FALSE(consent.empty());
  TReply deny = Post("/o/oauth2/approve", Join({{"consent_id", consent}, {"decision", "deny"}}));
  ASSERT_EQ(deny.Status, 302);
  auto redirect = LocationParams(deny.Header("location"));
  EXPECT_EQ(redirect["error"], "access_denied");
  EXPECT_EQ(redirect["state"], "st-1");
  // A denial must carry no code, only the error and the original state.
  EXPECT_FALSE(redirect.count("code"));
}

TEST_P(SandboxOAuth2, ConsentPageEscapesWhatTheRequestCarries) {
  TParams params = AuthParams();
  params.pop_back();
  // Index 3 is the scope, which the consent page shows; the raw tag must not appear and its
  // escaped form must.
  params[3].second = "<script>alert(1)</script>";
  TReply page = Authorize(params);
  ASSERT_EQ(page.Status, 200);
  EXPECT_EQ(page.Body.find("<script>"), std::string::npos);
  EXPECT_NE(page.Body.find("&lt;script&gt;"), std::string::npos);
}

TEST_P(SandboxOAuth2, ApproveRejectsUnknownConsentsAndBadForms) {
  EXPECT_EQ(Post("/o/oauth2/approve", Join({{"consent_id", "nope"}, {"decision", "allow"}})).Status, 400);
  TParams params = AuthParams();
  params.pop_back();
  std::string consent = ConsentId(Authorize(params).Body);
  // A decision other than allow or deny is refused without using up the consent, as the next
  // request shows.
  EXPECT_EQ(Post("/o/oauth2/approve", Join({{"consent_id", consent}, {"decision", "maybe"}})).Status, 400);
  // Still answerable after the malformed attempt.
  EXPECT_EQ(Post("/o/oauth2/approve", Join({{"consent_id", consent}, {"decision", "deny"}})).Status, 302);
}

TEST_P(SandboxOAuth2, AuthorizationRequestErrors) {
  // Each case starts from AuthParams() and changes one thing. A redirect_uri the server cannot
  // trust must end in an error page, while other errors go back to the client through the
  // redirect.
  struct TCase {
    const char* Name;
    std::function<void(TParams&)> Change;
    // Empty: an error page without a redirect; "code": a redirect with a code; else the redirect's error.
    std::string Error;
  };
  // Replaces the value of every entry with that name, so a parameter sent twice would be changed
  // in both places.
  auto set = [](const char* aName, std::string aValue) {
    return [=](TParams& p) {
      for (auto& [name, value] : p)
        if (name == aName) value = aValue;
    };
  };
  // Removes every entry with that name.
  auto drop = [](const char* aName) {
    return [=](TParams& p) { std::erase_if(p, [&](const auto& e) { return e.first == aName; }); };
  };
  const TCase cases[] = {
      {"unknown client", set("client_id", "nobody.apps.sandbox"), ""},
      {"missing client", drop("client_id"), ""},
      {"missing redirect", drop("redirect_uri"), ""},
      {"remote redirect", set("redirect_uri", "http://example.com:8080/cb"), ""},
      {"https redirect", set("redirect_uri", "https://127.0.0.1:8080/cb"), ""},
      {"loopback-looking host", set("redirect_uri", "http://127.0.0.1.example.com:8080/cb"), ""},
      {"user info", set("redirect_uri", "http://127.0.0.1@example.com/cb"), ""},
      {"port with user info", set("redirect_uri", "http://127.0.0.1:80@example.com/cb"), ""},
      {"bad port", set("redirect_uri", "http://127.0.0.1:99999/cb"), ""},
      {"fragment", set("redirect_uri", "http://127.0.0.1:8080/cb#x"), ""},
      {"duplicate redirect", [](TParams& p) { p.emplace_back("redirect_uri", "http://127.0.0.1:1/"); }, ""},
      {"duplicate redirect after another duplicate",
       [](TParams& p) {
         // Putting a second scope first means that a duplicate appears before the duplicate
         // redirect_uri; the reply must still be the no-redirect error page.
         p.insert(p.begin(), {"scope", "x"});
         p.emplace_back("redirect_uri", "http://127.0.0.1:1/");
       },
       ""},
      {"ipv6 loopback", set("redirect_uri", "http://[::1]:8080/cb"), "code"},
      {"localhost", set("redirect_uri", "http://localhost:51234"), "code"},
      {"no path", set("redirect_uri", "http://127.0.0.1:8080"), "code"},
      {"redirect with a query", set("redirect_uri", "http://127.0.0.1:8080/cb?x=1"), "code"},
      {"token response", set("response_type", "token"), "unsupported_response_type"},
      {"missing response type", drop("response_type"), "invalid_request"},
      {"missing scope", drop("scope"), "invalid_scope"},
      {"blank scope", set("scope", "  "), "invalid_scope"},
      {"unknown challenge method", set("code_challenge_method", "S512"), "invalid_request"},
      {"method without challenge", drop("code_challenge"), "invalid_request"},
      {"short challenge", set("code_challenge", "abc"), "invalid_request"},
      {"duplicate state", [](TParams& p) { p.emplace_back("state", "other"); }, "invalid_request"},
  };
  // A SCOPED_TRACE with the case name tags every failure, since all the cases share one test.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TParams params = AuthParams();
    c.Change(params);
    TReply reply = Authorize(params);
    // A redirect_uri error must give an HTML page with no Location, so that nothing is sent to an
    // address that was not checked.
    if (c.Error.empty()) {
      EXPECT_EQ(reply.Status, 400);
      EXPECT_TRUE(reply.Header("location").empty()) << reply.Header("location");
      EXPECT_TRUE(reply.Header("content-type").starts_with("text/html"));
      continue;
    }
    // ASSERT stops the whole loop here, because reading the redirect of a non-redirect reply would
    // give misleading follow-on failures.
    ASSERT_EQ(reply.Status, 302) << reply.Body;
    std::string location = reply.Header("location");
    auto redirect = LocationParams(location);
    if (c.Error == "code") {
      EXPECT_FALSE(redirect["code"].empty()) << location;
      // Only the "redirect with a query" case contains "?x=1". There the code must be joined with
      // '&' to the query that is already there, not with a second '?'.
      if (location.find("?x=1") != std::string::npos) {
        EXPECT_TRUE(location.starts_with("http://127.0.0.1:8080/cb?x=1&code=")) << location;
      }
    } else {
      EXPECT_EQ(redirect["error"], c.Error) << location;
      EXPECT_FALSE(redirect.count("code"));
    }
    // Both code and error redirects must return the request's state. In the "duplicate state" case
    // this is expected to be the first value, "st-1", even though LocationParams keeps the last
    // value when a name repeats.
    EXPECT_EQ(redirect["state"], "st-1");
  }
}

TEST_P(SandboxOAuth2, TokenRequestErrors) {
  struct TCase {
    const char* Name;
    // A case may change the form, the extra headers, or both.
    std::function<void(TParams&, std::vector<std::string>&)> Change;
    int Status;
    std::string Error;  // empty: success
  };
  auto set = [](const char* aName, std::string aValue) {
    return [=](TParams& p, std::vector<std::string>&) {
      for (auto& [name, value] : p)
        if (name == aName) value = aValue;
    };
  };
  auto drop = [](const char* aName) {
    return [=](TParams& p, std::vector<std::string>&) {
      std::erase_if(p, [&](const auto& e) { return e.first == aName; });
    };
  };
  // Moves the credentials into a Basic header. With aKeepFormSecret they stay in the form as well,
  // so the client authenticates two ways at once.
  auto basic = [](bool aKeepFormSecret, std::string aSecret) {
    return [=](TParams& p, std::vector<std::string>& h) {
      if (!aKeepFormSecret)
        std::erase_if(p, [](const auto& e) { return e.first == "client_id" || e.first == "client_secret"; });
      h.push_back(BasicHeader(kFirst.ClientId, aSecret));
    };
  };
  const TCase cases[] = {
      {"as sent", [](TParams&, std::vector<std::string>&) {}, 200, ""},
      {"Basic authentication", basic(false, kFirst.ClientSecret), 200, ""},
      {"Basic with a wrong secret", basic(false, "wrong"), 401, "invalid_client"},
      {"Basic and form secret", basic(true, kFirst.ClientSecret), 400, "invalid_request"},
      {"unencoded Basic secret",
       [](TParams& p, std::vector<std::string>& h) {
         // Drops the form credentials and sends id:secret in Basic without form-encoding; since
         // this secret has reserved characters, the server decodes different credentials.
         std::erase_if(p, [](const auto& e) { return e.first == "client_id" || e.first == "client_secret"; });
         h.push_back("Authorization: Basic " + Base64(kFirst.ClientId + ":" + kFirst.ClientSecret));
       },
       401, "invalid_client"},
      {"unsupported authentication scheme",
       [](TParams& p, std::vector<std::string>& h) {
         // client_id stays in the form while the header uses a scheme other than Basic, so the
         // client cannot be authenticated.
         std::erase_if(p, [](const auto& e) { return e.first == "client_secret"; });
         h.push_back("Authorization: Digest x");
       },
       401, "invalid_client"},
      {"wrong secret", set("client_secret", "wrong"), 401, "invalid_client"},
      {"missing secret", drop("client_secret"), 401, "invalid_client"},
      {"unknown client", set("client_id", "nobody.apps.sandbox"), 401, "invalid_client"},
      {"no client", drop("client_id"), 401, "invalid_client"},
      {"other client's code",
       [](TParams& p, std::vector<std::string>&) {
         // Indices 3 and 4 are client_id and client_secret: a valid second client presents the
         // first client's code.
         p[3].second = kSecond.ClientId;
         p[4].second = kSecond.ClientSecret;
       },
       400, "invalid_grant"},
      {"unknown code", set("code", "made-up"), 400, "invalid_grant"},
      {"missing code", drop("code"), 400, "invalid_request"},
      {"wrong verifier", set("code_verifier", std::string(43, 'a')), 400, "invalid_grant"},
      {"challenge as verifier", set("code_verifier", kChallenge), 400, "invalid_grant"},
      {"missing verifier", drop("code_verifier"), 400, "invalid_grant"},
      {"wrong redirect", set("redirect_uri", "http://127.0.0.1:8081/callback"), 400, "invalid_grant"},
      {"missing redirect", drop("redirect_uri"), 400, "invalid_grant"},
      {"unsupported grant", set("grant_type", "password"), 400, "unsupported_grant_type"},
      {"missing grant", drop("grant_type"), 400, "invalid_request"},
      {"duplicate parameter", [](TParams& p, std::vector<std::string>&) { p.emplace_back("code", "x"); }, 400,
       "invalid_request"},
      {"JSON body", [](TParams&, std::vector<std::string>& h) { h.push_back("Content-Type: application/json"); },
       400, "invalid_request"},
  };
  // Each case gets its own code, because a failed exchange can use a code up (see the next test)
  // and would break the cases after it.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string code = Code();
    TParams form = ExchangeParams(code);
    std::vector<std::string> headers;
    c.Change(form, headers);
    TReply reply = Token(form, headers);
    if (c.Error.empty()) {
      EXPECT_EQ(reply.Status, 200) << reply.Body;
      continue;
    }
    ExpectTokenError(reply, c.Status, c.Error);
    // Client authentication failures must also carry a WWW-Authenticate header.
    if (c.Status == 401) {
      EXPECT_FALSE(reply.Header("www-authenticate").empty());
    }
  }
}

TEST_P(SandboxOAuth2, FailedExchangeUsesTheCodeUpButAnotherClientCannot) {
  std::string code = Code();
  TParams other = ExchangeParams(code);
  // An exchange attempt by another client, even one with valid credentials, must not consume the
  // code.
  other[3].second = kSecond.ClientId;
  other[4].second = kSecond.ClientSecret;
  ExpectTokenError(Token(other), 400, "invalid_grant");
  EXPECT_TRUE(Exchange(code).contains("access_token"));  // the owner still can

  std::string second = Code();
  TParams wrong = ExchangeParams(second);
  // Index 5 is code_verifier; a wrong one of the same 43-character length as kVerifier is a real
  // attempt by the owner and uses the code up.
  wrong[5].second = std::string(43, 'b');
  ExpectTokenError(Token(wrong), 400, "invalid_grant");
  ExpectTokenError(Token(ExchangeParams(second)), 400, "invalid_grant");  // one attempt per code
}

TEST_P(SandboxOAuth2, PlainChallengeWhenNoMethodIsSent) {
  TParams params = AuthParams();
  // With no method sent, the challenge is compared with the verifier as it is, so sending the
  // verifier itself as the challenge succeeds.
  params[5].second = kVerifier;
  // Index 6 is code_challenge_method.
  params.erase(params.begin() + 6);  // code_challenge_method
  EXPECT_TRUE(Exchange(Code(params)).contains("access_token"));
}

TEST_P(SandboxOAuth2, VerifierWithoutChallengeIsRejected) {
  TParams params = AuthParams();
  // Removes code_challenge and code_challenge_method (indices 5 and 6), leaving the auto-approve
  // flag, which then moves to index 5.
  params.erase(params.begin() + 5, params.begin() + 7);
  std::string code = Code(params);
  ExpectTokenError(Token(ExchangeParams(code)), 400, "invalid_grant");
  TParams plain = AuthParams();
  plain.erase(plain.begin() + 5, plain.begin() + 7);
  TParams form = ExchangeParams(Code(plain));
  // Without a challenge, the exchange succeeds only when no code_verifier is sent either;
  // pop_back() removes it.
  form.pop_back();
  EXPECT_EQ(Token(form).Status, 200);
}

TEST_P(SandboxOAuth2, ReusedCodeFailsAndRevokesWhatItGave) {
  std::string code = Code();
  json first = Exchange(code);
  std::string access = first.value("access_token", "");
  std::string refresh = first.value("refresh_token", "");
  ASSERT_EQ(TokenInfo(access).Status, 200);

  // A second exchange of a used code must fail and revoke what the first exchange issued: the
  // access token and the refresh token.
  ExpectTokenError(Token(ExchangeParams(code)), 400, "invalid_grant");
  TReply info = TokenInfo(access);
  EXPECT_EQ(info.Status, 400);
  EXPECT_EQ(json::parse(info.Body)["error"], "invalid_token");
  EXPECT_FALSE(Provider().CheckAuthorization("Bearer " + access));
  ExpectTokenError(Token({{"grant_type", "refresh_token"},
                          {"refresh_token", refresh},
                          {"client_id", kFirst.ClientId},
                          {"client_secret", kFirst.ClientSecret}}),
                   400, "invalid_grant");
}

TEST_P(SandboxOAuth2, ExpiredCodeIsRejected) {
  Provider().SetCodeLifetime(1s);
  std::string code = Code();
  // 100 ms past the 1 s lifetime, so the code has run out before the exchange.
  std::this_thread::sleep_for(1100ms);
  ExpectTokenError(Token(ExchangeParams(code)), 400, "invalid_grant");
}

// Each pending store keeps at most its limit. Creating one entry and then limit-many more pushes
// the first out, while the newest stays usable.
TEST_P(SandboxOAuth2, PendingConsentsAndCodesAreBoundedOldestFirst) {
  TParams consentParams = AuthParams();
  consentParams.pop_back();
  std::string oldestConsent = ConsentId(Authorize(consentParams).Body);
  std::string oldestCode = Code();
  std::string newestConsent, newestCode;
  for (std::size_t i = 0; i < TduxSandboxOAuth2Provider::kMaxPendingConsents; ++i)
    newestConsent = ConsentId(Authorize(consentParams).Body);
  for (std::size_t i = 0; i < TduxSandboxOAuth2Provider::kMaxCodes; ++i) newestCode = Code();

  EXPECT_EQ(Post("/o/oauth2/approve", Join({{"consent_id", oldestConsent}, {"decision", "allow"}})).Status, 400);
  EXPECT_EQ(Post("/o/oauth2/approve", Join({{"consent_id", newestConsent}, {"decision", "allow"}})).Status, 302);
  ExpectTokenError(Token(ExchangeParams(oldestCode)), 400, "invalid_grant");
  EXPECT_TRUE(Exchange(newestCode).contains("access_token"));
}

TEST_P(SandboxOAuth2, RefreshGivesNewAccessTokensForTheSameGrant) {
  json first = Exchange(Code());
  std::string refresh = first.value("refresh_token", "");
  ASSERT_FALSE(refresh.empty());
  // Tests change this form by position: [1] is refresh_token, [2] client_id and [3] client_secret.
  TParams form = {{"grant_type", "refresh_token"},
                  {"refresh_token", refresh},
                  {"client_id", kFirst.ClientId},
                  {"client_secret", kFirst.ClientSecret}};

  TReply reply = Token(form);
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  json body = json::parse(reply.Body);
  EXPECT_NE(body["access_token"], first["access_token"]);
  // The refresh token is not replaced, and the final request shows it still works after every
  // rejected attempt below.
  EXPECT_FALSE(body.contains("refresh_token"));
  EXPECT_EQ(body["scope"], first["scope"]);
  EXPECT_EQ(TokenInfo(body["access_token"].get<std::string>()).Status, 200);
  // A refresh does not revoke access tokens issued before it.
  EXPECT_EQ(TokenInfo(first["access_token"].get<std::string>()).Status, 200);  // the older token stays valid

  TParams narrower = form;
  // A scope that is a subset of the grant is allowed and is echoed back.
  narrower.emplace_back("scope", "openid");
  reply = Token(narrower);
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_EQ(json::parse(reply.Body)["scope"], "openid");

  TParams wider = form;
  // "email" was never granted, so asking for it is refused even though "openid" was.
  wider.emplace_back("scope", "openid email");
  ExpectTokenError(Token(wider), 400, "invalid_scope");

  TParams otherClient = form;
  otherClient[2].second = kSecond.ClientId;
  otherClient[3].second = kSecond.ClientSecret;
  ExpectTokenError(Token(otherClient), 400, "invalid_grant");

  TParams unknown = form;
  unknown[1].second = "made-up";
  ExpectTokenError(Token(unknown), 400, "invalid_grant");

  // The refresh token is still good after all that.
  EXPECT_EQ(Token(form).Status, 200);
}

TEST_P(SandboxOAuth2, ClientCredentialsGrant) {
  // This grant has no user and no code; the token's audience is the requesting client itself.
  TReply reply = Token({{"grant_type", "client_credentials"},
                        {"scope", "calendar openid"},
                        {"client_id", kSecond.ClientId},
                        {"client_secret", kSecond.ClientSecret}});
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  json body = json::parse(reply.Body);
  EXPECT_FALSE(body.contains("refresh_token"));
  EXPECT_EQ(body["scope"], "calendar openid");
  TReply info = TokenInfo(body["access_token"].get<std::string>());
  ASSERT_EQ(info.Status, 200);
  EXPECT_EQ(json::parse(info.Body)["aud"], kSecond.ClientId);

  // Without a scope the request is refused, not given a default.
  ExpectTokenError(Token({{"grant_type", "client_credentials"},
                          {"client_id", kSecond.ClientId},
                          {"client_secret", kSecond.ClientSecret}}),
                   400, "invalid_scope");
}

TEST_P(SandboxOAuth2, AccessTokensExpire) {
  Provider().SetAccessTokenLifetime(1s);
  TReply reply = Token({{"grant_type", "client_credentials"},
                        {"scope", "calendar"},
                        {"client_id", kFirst.ClientId},
                        {"client_secret", kFirst.ClientSecret}});
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  json body = json::parse(reply.Body);
  // The reply reports the provider's current lifetime, here 1 s.
  EXPECT_EQ(body["expires_in"], 1);
  std::string token = body["access_token"].get<std::string>();
  EXPECT_EQ(TokenInfo(token).Status, 200);
  EXPECT_TRUE(Provider().CheckAuthorization("Bearer " + token));

  // The token has run out after this, and the HTTP endpoint and the direct check must both refuse
  // it.
  std::this_thread::sleep_for(1100ms);
  TReply info = TokenInfo(token);
  EXPECT_EQ(info.Status, 400);
  EXPECT_EQ(json::parse(info.Body)["error"], "invalid_token");
  EXPECT_FALSE(Provider().CheckAuthorization("Bearer " + token));
}

TEST_P(SandboxOAuth2, TokenInfoRejectsMissingAndUnknownTokens) {
  for (const char* path : {"/tokeninfo", "/tokeninfo?access_token=made-up"}) {
    TReply reply = Get(path);
    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(json::parse(reply.Body)["error"], "invalid_token");
  }
  // The empty form tests a POST that carries no token at all, neither in the form nor in a header.
  for (const char* form : {"", "access_token=made-up"}) {
    TReply reply = Post("/tokeninfo", form);
    EXPECT_EQ(reply.Status, 400) << form;
    EXPECT_EQ(json::parse(reply.Body, nullptr, false).value("error", ""), "invalid_token") << reply.Body;
  }
}

// Every TEST_P above runs twice, once over HTTP/2 and once over HTTP/1.1.
INSTANTIATE_TEST_SUITE_P(Protocols, SandboxOAuth2, ::testing::Values(TProto::H2, TProto::H1), ProtoName);

TEST(SandboxOAuth2Provider, DefaultClientHasAFixedIdAndARandomSecret) {
  // A provider built without options gets one default client; two providers must generate
  // different secrets.
  TduxSandboxOAuth2Provider a, b;
  ASSERT_EQ(a.Clients().size(), 1u);
  EXPECT_EQ(a.Clients()[0].ClientId, TduxSandboxOAuth2Provider::kDefaultClientId);
  EXPECT_GE(a.Clients()[0].ClientSecret.size(), 20u);
  EXPECT_NE(a.Clients()[0].ClientSecret, b.Clients()[0].ClientSecret);
  // Clients send it in form bodies without encoding it.
  for (char c : a.Clients()[0].ClientSecret)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

TEST(SandboxOAuth2Provider, CheckAuthorizationAcceptsOnlyLiveBearerTokens) {
  TduxSandboxOAuth2Provider provider;
  std::string token = provider.IssueAccessToken("someone", "calendar");
  struct TCase {
    std::string Header;
    bool Accepted;
  };
  // The scheme name is matched without regard to case and extra spaces before the token are
  // tolerated, but the token must match exactly and a missing token is refused.
  const TCase cases[] = {{"Bearer " + token, true},          {"bearer " + token, true},
                         {"BEARER " + token, true},          {"Bearer  " + token, true},
                         {"Basic " + token, false},          {"Bearer", false},
                         {"Bearer ", false},                 {token, false},
                         {"Bearer made-up", false},          {"Bearer " + token + "x", false},
                         {"", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Header);
    std::string scope;
    EXPECT_EQ(provider.CheckAuthorization(c.Header, &scope), c.Accepted);
    // On refusal the scope output is expected to stay empty.
    EXPECT_EQ(scope, c.Accepted ? "calendar" : "");
  }

  // A token whose lifetime is already over is refused.
  provider.SetAccessTokenLifetime(0s);
  // A zero lifetime makes a token expired as soon as it is issued.
  EXPECT_FALSE(provider.CheckAuthorization("Bearer " + provider.IssueAccessToken("someone", "calendar")));
  provider.SetAccessTokenLifetime(3600s);
  EXPECT_TRUE(provider.CheckAuthorization("Bearer " + provider.IssueAccessToken("someone", "calendar")));
  // Changing the lifetime does not affect a token issued earlier, which is still accepted.
  EXPECT_TRUE(provider.CheckAuthorization("Bearer " + token));
}

TEST(SandboxOAuth2Provider, ServerWithoutOAuth2HasNoRoutes) {
  TduxSandboxServerOptions options;
  // With OAuth2 turned off, neither the token-info route nor the authorization route exists and
  // both answer 404; the server is destroyed when the test ends.
  options.OAuth2 = false;
  TduxSandboxServer server(options);
  server.Start();
  TCurlClient client(server.CAFile(), server.Port(), TProto::H2);
  EXPECT_EQ(client.Get("/tokeninfo").Status, 404);
  EXPECT_EQ(client.Get("/o/oauth2/auth").Status, 404);
}

}  // namespace
