// The OAuth2 client against real parts: its own listener, the sandbox's consent page and token endpoint over
// HTTP/1.1 and TLS, and a libcurl browser following the consent URL.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "duxBase_Helpers.h"
#include "duxHTTP_OAuth2_Client.h"
#include "duxSandbox_OAuth2.h"
#include "listener_test_support.h"
#include "oauth2_test_support.h"

namespace {

using namespace std::chrono_literals;

// The single configured scope; it is also the value the tests expect in the consent URL and in the
// client-credentials form.
const char* const kScope = "https://www.googleapis.com/auth/calendar";

// Each test starts its own sandbox with auto-approve on, so a browser that follows the consent URL
// is sent straight back to the client's listener. Tests that set Browser->Follow to false deliver
// that redirect by hand through Redirect.
class OAuth2ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    Server.Start();
    Server.OAuth2().SetAutoApprove(true);
    Browser = std::make_unique<TBrowser>(Server.CAFile());
    Client = std::make_unique<TduxHTTPComponentClient_OAuth2>();
    Configure("/o/oauth2/token");
    // Events is attached after Configure, so it hears every token and error event the client
    // raises during the test.
    Events.Attach(*Client);
  }
  void TearDown() override {
    // The browser's outstanding visits are waited for before the client is destroyed, so none of
    // them is still running when the listener goes away.
    Browser->WaitAll();
    Client.reset();
  }

  // Rewrites all four option sets and the browser opener. A test calls it again to point the token
  // URL at a scripted endpoint or to turn PKCE off. The client id and secret come from the
  // sandbox's first registered client.
  void Configure(const std::string& aTokenPath, bool aPKCE = true) {
    TduxHTTPOAuth_AuthorizationServer server;
    server.AuthURL = Server.BaseURL() + "/o/oauth2/auth";
    server.TokenURL = Server.BaseURL() + aTokenPath;
    server.Scope = {kScope};
    Client->SetAuthorizationServerOptions(server);
    TduxHTTPOAuth_LocalServerOptions local;
    local.Port = 0;
    Client->SetLocalServerOptions(local);
    TduxHTTPOAuth2_Options options;
    options.ClientId = Server.OAuth2().Clients().front().ClientId;
    options.ClientSecret = Server.OAuth2().Clients().front().ClientSecret;
    options.PKCE = aPKCE;
    Client->SetOAuth2Options(options);
    TduxHTTPClient_Options http;
    // The sandbox's CA is the client's TLS root, so the token request to the HTTPS sandbox
    // verifies.
    http.TLSOptions.RootCertFile = Server.CAFile();
    Client->SetHTTPClientOptions(http);
    // The opener's result is the browser's; when Browser->Accept is false, Start raises (see
    // RefusedBrowserRaisesAndStopsTheListener).
    Client->SetWebBrowserOpener([this](const std::string& aURL) { return Browser->Open(aURL); });
  }

  // Sends the browser's redirect to the listener by hand.
  TBrowserVisit Redirect(const std::string& aPathAndQuery) {
    // The target is appended to RedirectURI, and false keeps the fetch from following any
    // redirect, so the listener's own answer is what comes back.
    return TBrowser::Fetch(Client->RedirectURI() + aPathAndQuery, Server.CAFile(), false);
  }

  TduxSandboxServer Server;
  std::unique_ptr<TBrowser> Browser;
  std::unique_ptr<TduxHTTPComponentClient_OAuth2> Client;
  TTokenEvents Events;
};

TEST_F(OAuth2ClientTest, SignInThroughTheConsentPageEndsInAToken) {
  Client->Start();
  ASSERT_TRUE(Events.WaitTokens(1));
  Browser->WaitAll();
  const auto tokens = Events.Tokens();
  EXPECT_EQ(tokens[0].Type, "Bearer");
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization("Bearer " + tokens[0].Token));
  EXPECT_FALSE(Client->RefreshToken().empty());
  // The default lifetime (an hour) arms the refresh at half of it.
  EXPECT_TRUE(Client->RefreshScheduled());
  // A lifetime of 3600 s arms the refresh at 3600 / 2 * 1000 = 1,800,000 ms.
  EXPECT_EQ(Client->RefreshInterval(), 3600 / 2 * 1000);
  // The browser ends on the listener's success page, which carries neither the code nor the token.
  const auto visits = Browser->Visits();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].Status, 200) << visits[0].Error;
  EXPECT_NE(visits[0].Body.find(TduxHTTPComponentClient_OAuth2::kSuccessText), std::string::npos);
  EXPECT_EQ(visits[0].Body.find(tokens[0].Token), std::string::npos);
  // The code is read from the final URL the browser landed on, so the page must not echo it back.
  EXPECT_EQ(visits[0].Body.find(QueryValue(visits[0].FinalURL, "code")), std::string::npos);
  EXPECT_TRUE(Client->LocalServerActive());
}

// With PKCE off, the consent URL carries no code_challenge pairs, so it can be compared whole. The
// second scope's surrounding spaces are expected to be trimmed before the two scopes are joined.
TEST_F(OAuth2ClientTest, ConsentURLHoldsThePairsInOrder) {
  Configure("/o/oauth2/token", false);
  Browser->Follow = false;
  TduxHTTPOAuth_LocalServerOptions local;
  local.Port = 0;
  Client->SetLocalServerOptions(local);
  TduxHTTPOAuth2_Options options = Client->OAuth2Options();
  options.ClientId = "abc";
  Client->SetOAuth2Options(options);
  TduxHTTPOAuth_AuthorizationServer server = Client->AuthorizationServerOptions();
  server.Scope = {kScope, std::string("  ") + kScope + "  "};
  Client->SetAuthorizationServerOptions(server);
  Client->Start();
  const auto visits = Browser->Visits();
  ASSERT_EQ(visits.size(), 1u);
  const std::string state = Client->State();
  ASSERT_EQ(state.size(), 32u);
  // The state is 32 characters with no lower-case letters.
  EXPECT_EQ(state, UpperCase(state));
  EXPECT_EQ(visits[0].URL, Server.BaseURL() + "/o/oauth2/auth?response_type=code&client_id=abc&redirect_uri=" +
                               Client->RedirectURI() + "&scope=" + kScope + "%20" + kScope + "&state=" + state)
      << "two scopes are joined by %20";
}

// A client id, secret and code containing &, = and + would otherwise split into extra pairs. Each
// must be percent-encoded on the way out and decode back to the same text at the other end.
TEST_F(OAuth2ClientTest, ValuesThatWouldSplitAQueryOrAFormArriveWhole) {
  TScriptedTokenEndpoint endpoint(Server, "/scripted/token");
  Configure("/scripted/token");
  Browser->Follow = false;
  TduxHTTPOAuth2_Options options = Client->OAuth2Options();
  options.ClientId = "id&x=1";
  options.ClientSecret = "s+e=c&r%41t";
  Client->SetOAuth2Options(options);
  endpoint.Reply(200, R"({"access_token":"t","token_type":"Bearer"})");
  Client->Start();
  ASSERT_EQ(Browser->Visits().size(), 1u);
  EXPECT_EQ(QueryValue(Browser->Visits()[0].URL, "client_id"), "id&x=1");
  // "a%2Bb%26c%3Dd" decodes to "a+b&c=d"; the listener must decode it and then encode it again in
  // the token form.
  const TBrowserVisit visit = Redirect("/?code=a%2Bb%26c%3Dd&state=" + Client->State());
  EXPECT_EQ(visit.Status, 200);
  ASSERT_EQ(endpoint.Bodies().size(), 1u);
  const std::string body = endpoint.Bodies()[0];
  EXPECT_EQ(FormValue(body, "code"), "a+b&c=d");
  EXPECT_EQ(FormValue(body, "client_secret"), "s+e=c&r%41t");
  EXPECT_EQ(FormValue(body, "client_id"), "id&x=1");
}

// The token form must hold exactly six pairs in this order, with the PKCE verifier last. Half of
// the 3599 s lifetime, in integer seconds, is 1799, so the refresh is armed at 1,799,000 ms.
TEST_F(OAuth2ClientTest, CodeExchangeSendsTheFormInOrderWithTheVerifier) {
  TScriptedTokenEndpoint endpoint(Server, "/scripted/token");
  Configure("/scripted/token");
  Browser->Follow = false;
  endpoint.Reply(200, R"({"access_token":"at","token_type":"Bearer","expires_in":3599,"refresh_token":"rt"})");
  Client->Start();
  const std::string consent = Browser->Visits().at(0).URL;
  const TBrowserVisit visit = Redirect("/?code=xyz&state=" + Client->State() + "&scope=s");
  EXPECT_EQ(visit.Status, 200);
  EXPECT_NE(visit.Body.find(TduxHTTPComponentClient_OAuth2::kSuccessText), std::string::npos);
  ASSERT_EQ(endpoint.Bodies().size(), 1u);
  const auto pairs = FormPairs(endpoint.Bodies()[0]);
  ASSERT_EQ(pairs.size(), 6u) << endpoint.Bodies()[0];
  EXPECT_EQ(pairs[0], std::make_pair(std::string("grant_type"), std::string("authorization_code")));
  EXPECT_EQ(pairs[1], std::make_pair(std::string("code"), std::string("xyz")));
  EXPECT_EQ(pairs[2], std::make_pair(std::string("redirect_uri"), Client->RedirectURI()));
  EXPECT_EQ(pairs[3].first, "client_id");
  EXPECT_EQ(pairs[4].first, "client_secret");
  EXPECT_EQ(pairs[5].first, "code_verifier");
  // The challenge in the consent URL is the S256 of the verifier sent with the code.
  EXPECT_EQ(QueryValue(consent, "code_challenge_method"), "S256");
  // S256 means the challenge is the base64url encoding of the SHA-256 digest of the verifier that
  // was later sent with the code.
  EXPECT_EQ(QueryValue(consent, "code_challenge"), EncodeBase64URL(SHA256Digest(StringToBytes(pairs[5].second))));
  ASSERT_TRUE(Events.WaitTokens(1));
  EXPECT_EQ(Events.Tokens()[0].Token, "at");
  EXPECT_EQ(Events.Tokens()[0].Data, R"({"access_token":"at","token_type":"Bearer","expires_in":3599,"refresh_token":"rt"})");
  EXPECT_EQ(Client->RefreshInterval(), 1799 * 1000);
  EXPECT_TRUE(Client->RefreshScheduled());
}

// For a code exchange, each of these leaves no refresh armed: a lifetime of 60 s, a reply with no
// refresh_token, and an expires_in that is not a number. Each loop restarts the client, which
// gives it a new state.
TEST_F(OAuth2ClientTest, ShortLifetimeOrNoRefreshTokenArmsNothing) {
  struct TCase {
    const char* Reply;
  } cases[] = {{R"({"access_token":"a","token_type":"Bearer","expires_in":60,"refresh_token":"r"})"},
               {R"({"access_token":"a","token_type":"Bearer","expires_in":3599})"},
               {R"({"access_token":"a","token_type":"Bearer","expires_in":"soon","refresh_token":"r"})"}};
  TScriptedTokenEndpoint endpoint(Server, "/scripted/token");
  Configure("/scripted/token");
  Browser->Follow = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reply);
    endpoint.Reply(200, c.Reply);
    Client->Start();
    EXPECT_EQ(Redirect("/?code=c&state=" + Client->State()).Status, 200);
    EXPECT_FALSE(Client->RefreshScheduled());
  }
}

// A request the browser may make on its own is answered 404, and the state, the listener and the
// error list stay as they were.
TEST_F(OAuth2ClientTest, FaviconIsNotFoundAndChangesNothing) {
  Browser->Follow = false;
  Client->Start();
  const std::string state = Client->State();
  EXPECT_EQ(Redirect("/favicon.ico").Status, 404);
  EXPECT_TRUE(Client->LocalServerActive());
  EXPECT_EQ(Client->State(), state);
  EXPECT_TRUE(Events.Errors().empty());
}

// Anything that reaches the port but the provider's redirect for this sign-in ends nothing: a stray request
// is not found, a redirect with another state gets an error page; the listener waits on, and the real
// redirect still signs in.
TEST_F(OAuth2ClientTest, OnlyTheRedirectWithTheStateEndsTheSignIn) {
  Browser->Follow = false;
  std::vector<std::string> mismatches;
  // Collects every description the mismatch event reports, so each case can check how many times
  // it fired and what it said.
  Client->OnErrorAuthorizeCode = [&](TduxComponent_Base*, const std::string&, const std::string& aDescription,
                                     const std::string&, const std::string&, const std::string&) {
    mismatches.push_back(aDescription);
  };
  Client->Start();
  const std::string state = Client->State();
  const std::string uri = Client->RedirectURI();
  // The port is the text after the last colon of the redirect URI.
  const std::string port = uri.substr(uri.rfind(':') + 1);
  const std::string host = "127.0.0.1:" + port;
  const std::string redirect = "/?code=c&state=" + state;
  struct TCase {
    const char* Name;
    std::string Method, Target, Host;
    int Status;
    const char* Mismatch;  // the state OnErrorAuthorizeCode names; nullptr: not fired
  };
  // A request only counts as the redirect when it is a GET for "/" with the listener's exact host
  // and port. Anything else is 404 and fires nothing. A real redirect whose state is wrong or
  // absent gets 400 and reports the state it carried, empty when there was none.
  const TCase cases[] = {
      {"root", "GET", "/", host, 404, nullptr},
      {"robots.txt", "GET", "/robots.txt", host, 404, nullptr},
      {"favicon", "GET", "/favicon.ico", host, 404, nullptr},
      {"state alone", "GET", "/?state=" + state, host, 404, nullptr},
      {"another path", "GET", "/callback" + redirect.substr(1), host, 404, nullptr},
      {"HEAD of the redirect", "HEAD", redirect, host, 404, nullptr},
      {"another host", "GET", redirect, "attacker.example:" + port, 404, nullptr},
      {"another port", "GET", redirect, "127.0.0.1:1", 404, nullptr},
      {"localhost for 127.0.0.1", "GET", redirect, "localhost:" + port, 404, nullptr},
      {"no host", "GET", redirect, "", 404, nullptr},
      {"another state", "GET", "/?code=c&state=OLD", host, 400, "OLD"},
      {"no state", "GET", "/?code=c", host, 400, ""},
      {"an error with another state", "GET", "/?error=access_denied&state=OLD", host, 400, "OLD"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    mismatches.clear();
    // A raw connection is used so the Host header can be wrong or left out, which a normal HTTP
    // client would not allow.
    TTestConnection connection(static_cast<uint16_t>(std::stoi(port)));
    ASSERT_TRUE(connection.Send(c.Method + " " + c.Target + " HTTP/1.1\r\n" +
                                (c.Host.empty() ? std::string() : "Host: " + c.Host + "\r\n") +
                                "Connection: close\r\n\r\n"));
    // A HEAD answer has no body, so Read is told not to wait for one.
    const TTestReply reply = connection.Read(c.Method == "HEAD");
    ASSERT_TRUE(reply.Received);
    EXPECT_EQ(reply.Status, c.Status);
    EXPECT_EQ(reply.Body.find(state), std::string::npos) << "the awaited state was shown";
    if (c.Mismatch) {
      ASSERT_EQ(mismatches.size(), 1u);
      EXPECT_EQ(mismatches[0], std::string("State Value ") + c.Mismatch + " is different from request " + state);
    } else {
      EXPECT_TRUE(mismatches.empty());
    }
    // After every case the sign-in is still waiting: the listener is up, the state is unchanged,
    // and no token or error event has fired.
    EXPECT_TRUE(Client->LocalServerActive());
    EXPECT_EQ(Client->State(), state);
    EXPECT_TRUE(Events.Errors().empty());
    EXPECT_TRUE(Events.Tokens().empty());
  }
  // The real redirect, as the browser follows the consent page.
  ASSERT_EQ(Browser->Visits().size(), 1u);
  // Following redirects here lets the sandbox's auto-approve send the browser on to the listener,
  // as a real sign-in would.
  const TBrowserVisit visit = TBrowser::Fetch(Browser->Visits()[0].URL, Server.CAFile(), true);
  EXPECT_EQ(visit.Status, 200) << visit.Error;
  ASSERT_TRUE(Events.WaitTokens(1));
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization("Bearer " + Events.Tokens()[0].Token));
}

// Connections that are opened and never used (64 of them, the listener's whole allowance) do not keep the
// browser's redirect out.
TEST_F(OAuth2ClientTest, IdleConnectionsDoNotHoldUpTheRedirect) {
  Browser->Follow = false;
  Client->Start();
  const std::string uri = Client->RedirectURI();
  const auto port = static_cast<uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
  std::vector<std::unique_ptr<TTestConnection>> idle;
  // 64 idle connections, each opened and left silent. The redirect fetched afterwards must still
  // be served.
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<TTestConnection>(port));
    ASSERT_TRUE(idle.back()->Connected());
  }
  ASSERT_EQ(Browser->Visits().size(), 1u);
  const TBrowserVisit visit = TBrowser::Fetch(Browser->Visits()[0].URL, Server.CAFile(), true);
  EXPECT_EQ(visit.Status, 200) << visit.Error;
  ASSERT_TRUE(Events.WaitTokens(1));
}

// An error redirect with the right state gets a 200 page. It is reported with its description
// decoded, along with the raw pairs in Data, and the listener stops.
TEST_F(OAuth2ClientTest, ErrorRedirectIsReportedAndStopsTheListener) {
  Browser->Follow = false;
  Client->Start();
  const TBrowserVisit visit =
      Redirect("/?error=access_denied&error_description=no%20thanks&state=" + Client->State());
  EXPECT_EQ(visit.Status, 200);
  ASSERT_EQ(Events.Errors().size(), 1u);
  EXPECT_EQ(Events.Errors()[0].Error, "access_denied");
  EXPECT_EQ(Events.Errors()[0].Description, "no thanks");
  EXPECT_NE(Events.Errors()[0].Data.find("error=access_denied\r\n"), std::string::npos);
  EXPECT_FALSE(Client->LocalServerActive());
}

// The browser's page says that the sign-in succeeded only once the token has been handed on and kept (the
// request is held until then); every other end says that it failed, and why.
TEST_F(OAuth2ClientTest, TheBrowserIsToldOfSuccessOnlyOnceTheTokenIsKeptAndOfEveryFailureAsSuch) {
  struct TCase {
    const char* Name;
    int EndpointStatus;
    const char* EndpointBody;
    const char* Redirect;  // after "/?" and before the state
    bool KeepFails;
    int Status;
    const char* Page;
  } cases[] = {
      {"kept", 200, R"({"access_token":"t","token_type":"Bearer"})", "code=c", false, 200,
       TduxHTTPComponentClient_OAuth2::kSuccessText},
      {"keeping fails", 200, R"({"access_token":"t","token_type":"Bearer"})", "code=c", true, 500,
       "Sign-in failed: The token could not be kept."},
      {"code refused", 400, R"({"error":"invalid_grant","error_description":"Bad code"})", "code=c", false, 400,
       "Sign-in failed: Bad code"},
      {"endpoint fails", 503, "down", "code=c", false, 503, "Sign-in failed: down"},
      {"consent refused", 200, "{}", "error=access_denied&error_description=no%20thanks", false, 200,
       "Sign-in failed: no thanks"},
  };
  // One scripted endpoint serves every case; Reply sets its next answer before each sign-in.
  TScriptedTokenEndpoint endpoint(Server, "/scripted/token");
  Configure("/scripted/token");
  Browser->Follow = false;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    endpoint.Reply(c.EndpointStatus, c.EndpointBody);
    std::atomic<bool> kept{false};
    // A throwing handler stands for a token that could not be stored. The page must then be a 500
    // carrying the exception's text.
    Client->SetOnAuthToken([&](TduxComponent_Base*, const std::string&, const std::string&, const std::string&) {
      if (c.KeepFails) throw std::runtime_error("The token could not be kept.");
      kept = true;
    });
    Client->Start();
    const TBrowserVisit visit = Redirect(std::string("/?") + c.Redirect + "&state=" + Client->State());
    EXPECT_EQ(visit.Status, c.Status);
    EXPECT_NE(visit.Body.find(c.Page), std::string::npos) << visit.Body;
    // The page mentions failure exactly when the handler did not record the token as kept.
    EXPECT_EQ(visit.Body.find("Sign-in failed") == std::string::npos, kept.load()) << visit.Body;
  }
}

// A cancel ends the sign-in that waits for the browser at once, through the error event; its redirect, if it
// comes after all, belongs to no attempt.
TEST_F(OAuth2ClientTest, ACancelReportsAtOnceAndTheAttemptsRedirectNoLongerMatches) {
  Browser->Follow = false;
  // With no sign-in waiting, there is nothing to cancel and CancelSignIn returns false.
  EXPECT_FALSE(Client->CancelSignIn());
  Client->Start();
  EXPECT_TRUE(Client->SignInPending());
  const std::string state = Client->State();
  EXPECT_TRUE(Client->CancelSignIn());
  EXPECT_FALSE(Client->SignInPending());
  ASSERT_EQ(Events.Errors().size(), 1u);
  EXPECT_EQ(Events.Errors()[0].Error, TduxHTTPComponentClient_OAuth2::kCancelledError);
  EXPECT_EQ(Events.Errors()[0].Description, TduxHTTPComponentClient_OAuth2::kCancelledText);
  EXPECT_FALSE(Client->CancelSignIn());  // reported once
  // The cancelled attempt's state no longer matches: its late redirect gets 400 and yields no
  // token.
  EXPECT_EQ(Redirect("/?code=c&state=" + state).Status, 400);
  EXPECT_TRUE(Events.Tokens().empty());
  Client->Stop();
  EXPECT_FALSE(Client->LocalServerActive());
}

// With auto-approve off, the consent page has to be fetched and its form posted by hand, once with
// allow and once with deny.
TEST_F(OAuth2ClientTest, ConsentPageAllowAndDenyReachTheClient) {
  Server.OAuth2().SetAutoApprove(false);
  Browser->Follow = false;
  // The user reads the consent page and presses a button: the form goes to the sandbox, whose redirect the
  // browser then follows to the listener.
  auto press = [&](const std::string& aDecision) {
    const TBrowserVisit page = TBrowser::Fetch(Browser->Visits().back().URL, Server.CAFile(), false);
    EXPECT_EQ(page.Status, 200);
    const std::string marker = "name=\"consent_id\" value=\"";
    const std::size_t at = page.Body.find(marker);
    EXPECT_NE(at, std::string::npos) << page.Body;
    // The consent id is the text between the marker and the next double quote in the page's hidden
    // input.
    const std::string id = page.Body.substr(at + marker.size(), page.Body.find('"', at + marker.size()) - at - marker.size());
    const TBrowserVisit form = TBrowser::PostForm(Server.BaseURL() + "/o/oauth2/approve",
                                                  "consent_id=" + id + "&decision=" + aDecision, Server.CAFile());
    EXPECT_EQ(form.Status, 302) << form.Body;
    // The approve form answers 302, and its Location leads to the listener, which is fetched
    // without following further.
    return TBrowser::Fetch(form.Location, Server.CAFile(), false);
  };
  Client->Start();
  EXPECT_EQ(press("allow").Status, 200);
  ASSERT_EQ(Events.Tokens().size(), 1u);
  // A second Start opens a new attempt for the deny case; press reads the last visit, which is the
  // new consent URL.
  Client->Start();
  press("deny");
  ASSERT_EQ(Events.Errors().size(), 1u);
  EXPECT_EQ(Events.Errors()[0].Error, "access_denied");
  EXPECT_FALSE(Client->LocalServerActive());
}

// The browser sees the endpoint's status. A standard error reply passes its error and description
// through. Any other body is reported as invalid_request with that raw body as the description,
// including a 401 that names an error but has no description.
TEST_F(OAuth2ClientTest, TokenEndpointFailuresAreReported) {
  struct TCase {
    int Status;
    const char* Body;
    const char* Error;
    const char* Description;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Bad code"})", "invalid_grant", "Bad code"},
      {500, R"({"oops":1})", "invalid_request", R"({"oops":1})"},
      {401, R"({"error":"invalid_client"})", "invalid_request", R"({"error":"invalid_client"})"},
  };
  TScriptedTokenEndpoint endpoint(Server, "/scripted/token");
  Configure("/scripted/token");
  Browser->Follow = false;
  // Errors build up across the cases, so n tracks the count expected after each one.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Status);
    endpoint.Reply(c.Status, c.Body);
    Client->Start();
    const TBrowserVisit visit = Redirect("/?code=c&state=" + Client->State());
    EXPECT_EQ(visit.Status, c.Status);
    ASSERT_EQ(Events.Errors().size(), ++n);
    EXPECT_EQ(Events.Errors().back().Error, c.Error);
    EXPECT_EQ(Events.Errors().back().Description, c.Description);
    EXPECT_TRUE(Events.Tokens().empty());
  }
}

// A token or token type holding CR, LF or NUL would go into the authorization header of the next request:
// such a reply is an error, from the code exchange and from a refresh alike, and no token is announced.
TEST_F(OAuth2ClientTest, ATokenReplyWithALineBreakOrNulIsRefused) {
  struct TCase {
    const char* Name;
    const char* Body;
    const char* Member;
  };
  // Each reply is tried twice, once as the code exchange and once as a refresh, and must give the
  // same error each time.
  const TCase cases[] = {
      {"CR LF in the token", R"({"access_token":"t\r\nX-Injected: 1","token_type":"Bearer"})", "access_token"},
      {"LF in the token", R"({"access_token":"t\nx","token_type":"Bearer"})", "access_token"},
      {"CR in the token", R"({"access_token":"t\rx","token_type":"Bearer"})", "access_token"},
      {"NUL in the token", R"({"access_token":"t\u0000x","token_type":"Bearer"})", "access_token"},
      {"CR LF in the type", R"({"access_token":"t","token_type":"Bearer\r\nX-Injected: 1"})", "token_type"},
      {"NUL in the type", R"({"access_token":"t","token_type":"Bearer\u0000"})", "token_type"},
  };
  TScriptedTokenEndpoint endpoint(Server, "/scripted/token");
  Configure("/scripted/token");
  Browser->Follow = false;
  std::size_t n = 0;
  for (const TCase& c : cases) {
    for (const bool refresh : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (refresh ? ", refresh" : ", code exchange"));
      endpoint.Reply(200, c.Body);
      const std::string description =
          std::string("The token reply is unusable: its ") + c.Member + " holds a CR, LF or NUL character.";
      if (refresh) {
        // The refresh token's value does not matter here; the scripted endpoint answers with the
        // case's body whatever is sent.
        Client->Refresh("kept");
      } else {
        Client->Start();
        const TBrowserVisit visit = Redirect("/?code=c&state=" + Client->State());
        // In a code exchange, the browser's page is a 500 that carries the same description as the
        // error event.
        EXPECT_EQ(visit.Status, 500);
        EXPECT_NE(visit.Body.find(description), std::string::npos) << visit.Body;
      }
      ASSERT_EQ(Events.Errors().size(), ++n);
      EXPECT_EQ(Events.Errors().back().Error, "invalid_request");
      EXPECT_EQ(Events.Errors().back().Description, description);
      EXPECT_TRUE(Events.Tokens().empty());
    }
  }
}

// The sandbox is the provider here, so its own rules decide: the second use of one code is refused
// with invalid_grant.
TEST_F(OAuth2ClientTest, RealProviderRefusesAReusedCode) {
  Browser->Follow = false;
  Client->Start();
  // The consent is approved by hand and its redirect delivered to the listener twice.
  const TBrowserVisit approve = TBrowser::Fetch(Browser->Visits().at(0).URL, Server.CAFile(), false);
  ASSERT_EQ(approve.Status, 302) << approve.Body;
  // rfind with position 0 returns 0 only when Location starts with the redirect URI.
  ASSERT_EQ(approve.Location.rfind(Client->RedirectURI(), 0), 0u) << approve.Location;
  EXPECT_EQ(TBrowser::Fetch(approve.Location, Server.CAFile(), false).Status, 200);
  ASSERT_EQ(Events.Tokens().size(), 1u);
  EXPECT_EQ(TBrowser::Fetch(approve.Location, Server.CAFile(), false).Status, 400);
  ASSERT_EQ(Events.Errors().size(), 1u);
  EXPECT_EQ(Events.Errors()[0].Error, "invalid_grant");
}

TEST_F(OAuth2ClientTest, RealProviderRefusesAWrongVerifier) {
  Browser->Follow = false;
  // The challenge the provider sees belongs to another verifier.
  Client->OnBeforeAuthorizeCode = [](TduxComponent_Base*, std::string& aURL, bool&) {
    // "code_challenge=" is 15 characters long, and a SHA-256 digest in unpadded base64url is 43,
    // so exactly the old challenge is replaced.
    const std::size_t at = aURL.find("code_challenge=") + 15;
    aURL.replace(at, 43, EncodeBase64URL(SHA256Digest(StringToBytes("another verifier"))));
  };
  Client->Start();
  const TBrowserVisit approve = TBrowser::Fetch(Browser->Visits().at(0).URL, Server.CAFile(), false);
  ASSERT_EQ(approve.Status, 302) << approve.Body;
  EXPECT_EQ(TBrowser::Fetch(approve.Location, Server.CAFile(), false).Status, 400);
  ASSERT_EQ(Events.Errors().size(), 1u);
  EXPECT_EQ(Events.Errors()[0].Error, "invalid_grant");
  EXPECT_TRUE(Events.Tokens().empty());
}

// The token URL points at the scripted endpoint over plain http. The exchange must fail before any
// request is sent, with an error that names https.
TEST_F(OAuth2ClientTest, PlainHTTPTokenURLIsNeverRequestedAndFailsAtOnce) {
  TScriptedTokenEndpoint endpoint(Server, "/scripted/token");
  Browser->Follow = false;
  TduxHTTPOAuth_AuthorizationServer server = Client->AuthorizationServerOptions();
  server.TokenURL = "http://127.0.0.1:" + std::to_string(Server.Port()) + "/scripted/token";
  Client->SetAuthorizationServerOptions(server);
  Client->Start();
  const TBrowserVisit visit = Redirect("/?code=c&state=" + Client->State());
  EXPECT_EQ(visit.Status, 500);
  ASSERT_EQ(Events.Errors().size(), 1u);
  EXPECT_EQ(Events.Errors()[0].Error, "invalid_request");
  EXPECT_NE(Events.Errors()[0].Description.find("https"), std::string::npos);
  EXPECT_TRUE(endpoint.Bodies().empty());

  // The refresh path says so too, without a request.
  Client->Refresh("r");
  ASSERT_EQ(Events.Errors().size(), 2u);
  EXPECT_TRUE(endpoint.Bodies().empty());
}

// The settings are checked in a fixed order (auth URL, token URL, client id), so a case with all
// three empty reports the auth URL.
TEST_F(OAuth2ClientTest, MissingSettingsRaiseAndLeaveNoListener) {
  struct TCase {
    const char* AuthURL;
    const char* TokenURL;
    const char* ClientId;
    const char* Message;
  } cases[] = {{"", "https://t", "id", "Authentication URL must not be empty."},
               {"https://a", "", "id", "Token URL must not be empty."},
               {"https://a", "https://t", "", "Client ID must not be empty."},
               {"", "", "", "Authentication URL must not be empty."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    TduxHTTPOAuth_AuthorizationServer server;
    server.AuthURL = c.AuthURL;
    server.TokenURL = c.TokenURL;
    Client->SetAuthorizationServerOptions(server);
    TduxHTTPOAuth2_Options options;
    options.ClientId = c.ClientId;
    Client->SetOAuth2Options(options);
    try {
      Client->Start();
      ADD_FAILURE() << "no exception";
    } catch (const EduxOAuth2Exception& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
    EXPECT_FALSE(Client->LocalServerActive());
  }
}

TEST_F(OAuth2ClientTest, RefusedBrowserRaisesAndStopsTheListener) {
  Browser->Accept = false;
  try {
    Client->Start();
    ADD_FAILURE() << "no exception";
  } catch (const EduxOAuth2Exception& e) {
    EXPECT_STREQ(e.what(), "WebBrowser cannot be opened.");
  }
  EXPECT_FALSE(Client->LocalServerActive());
}

// A second Start reuses the running listener and its redirect URI, and opens the browser again
// with a new state. The first state then gets 400, yet no error event fires and the listener keeps
// waiting.
TEST_F(OAuth2ClientTest, SecondStartKeepsOneListenerAndMakesANewState) {
  Browser->Follow = false;
  Client->Start();
  const std::string first = Client->State();
  const std::string uri = Client->RedirectURI();
  Client->Start();
  EXPECT_NE(Client->State(), first);
  EXPECT_EQ(Client->RedirectURI(), uri);
  EXPECT_EQ(Client->LocalServerBindingCount(), 1u);
  EXPECT_EQ(Browser->Visits().size(), 2u);
  // The first attempt's redirect no longer matches, and ends nothing.
  EXPECT_EQ(Redirect("/?code=c&state=" + first).Status, 400);
  EXPECT_TRUE(Client->LocalServerActive());
  EXPECT_TRUE(Events.Errors().empty());
}

// Another server takes a port first. Start on that same port must raise the server's exception
// before the browser is opened.
TEST_F(OAuth2ClientTest, PortInUseRaisesOutOfStart) {
  TduxWSHTTPServer other;
  other.Bindings().Add("127.0.0.1", 0);
  other.SetActive(true);
  TduxHTTPOAuth_LocalServerOptions local;
  local.Port = other.BoundPorts().at(0);
  Client->SetLocalServerOptions(local);
  EXPECT_THROW(Client->Start(), EduxHTTPServerException);
  EXPECT_FALSE(Client->LocalServerActive());
  EXPECT_TRUE(Browser->Visits().empty());
}

// Stop disarms the timer, but Refresh still works on its own. After a refresh, the timer is armed
// for the full lifetime (3600 * 1000 ms), not half of it, and the refresh token stays the same. An
// unknown token gives invalid_grant.
TEST_F(OAuth2ClientTest, RefreshRenewsTheTokenAndArmsTheFullLifetime) {
  Client->Start();
  ASSERT_TRUE(Events.WaitTokens(1));
  const std::string refresh = Client->RefreshToken();
  Client->Stop();
  EXPECT_FALSE(Client->RefreshScheduled());
  Client->Refresh(refresh);
  ASSERT_EQ(Events.Tokens().size(), 2u);
  EXPECT_NE(Events.Tokens()[1].Token, Events.Tokens()[0].Token);
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization("Bearer " + Events.Tokens()[1].Token));
  EXPECT_EQ(Client->RefreshToken(), refresh);
  EXPECT_EQ(Client->RefreshInterval(), 3600 * 1000);

  Client->Refresh("not-a-refresh-token");
  ASSERT_EQ(Events.Errors().size(), 1u);
  EXPECT_EQ(Events.Errors()[0].Error, "invalid_grant");
}

// A refresh token the provider has revoked is forgotten and no refresh stays scheduled, also when whoever
// hears of the refusal raises (as the HTTP client does); a refusal of another kind leaves the token.
TEST_F(OAuth2ClientTest, ARevokedRefreshTokenIsForgottenEvenWhenTheReportRaises) {
  Browser->Follow = false;
  // Each pass runs a whole sign-in, then revokes it by reusing the code. The refresh after that
  // must clear the refresh token and the schedule, whether the error handler returns or throws.
  for (const bool raises : {false, true}) {
    SCOPED_TRACE(raises ? "the report raises" : "the report returns");
    Client->Start();
    // The consent's redirect delivered twice: the second use of the code revokes the grant and its tokens.
    const TBrowserVisit approve = TBrowser::Fetch(Browser->Visits().back().URL, Server.CAFile(), false);
    ASSERT_EQ(approve.Status, 302) << approve.Body;
    const std::size_t tokens = Events.Tokens().size();
    EXPECT_EQ(TBrowser::Fetch(approve.Location, Server.CAFile(), false).Status, 200);
    ASSERT_EQ(Events.Tokens().size(), tokens + 1);
    const std::string refresh = Client->RefreshToken();
    ASSERT_FALSE(refresh.empty());
    EXPECT_TRUE(Client->RefreshScheduled());
    // The second delivery of the same code is refused, and per the comment above, this revokes the
    // grant together with its refresh token.
    EXPECT_EQ(TBrowser::Fetch(approve.Location, Server.CAFile(), false).Status, 400);

    const std::size_t errors = Events.Errors().size();
    if (raises) {
      Client->SetOnAuthTokenError([](TduxComponent_Base*, const std::string& aError, const std::string&,
                                     const std::string&) { throw std::runtime_error("Error " + aError + "."); });
      // The handler's exception comes out of Refresh, and the token must still be forgotten by
      // then.
      EXPECT_THROW(Client->Refresh(refresh), std::runtime_error);
    } else {
      Client->Refresh(refresh);
      ASSERT_EQ(Events.Errors().size(), errors + 1);
      EXPECT_EQ(Events.Errors().back().Error, "invalid_grant");
    }
    EXPECT_EQ(Client->RefreshToken(), "");
    EXPECT_FALSE(Client->RefreshScheduled());
  }
}

// Neither a 400 with any error but invalid_grant nor invalid_grant in a 503 counts as the token
// being refused, so the kept token survives each case.
TEST_F(OAuth2ClientTest, ARefreshRefusedForAnotherReasonKeepsTheToken) {
  TScriptedTokenEndpoint endpoint(Server, "/scripted/token");
  Configure("/scripted/token");
  struct TCase {
    int Status;
    const char* Body;
  };
  const TCase cases[] = {
      {400, R"({"error":"invalid_client","error_description":"The OAuth client was not found."})"},
      {400, R"({"error":"invalid_scope"})"},
      {503, R"({"error":"invalid_grant"})"},  // not the endpoint's answer about the token: a proxy's page
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body);
    endpoint.Reply(c.Status, c.Body);
    Client->Refresh("kept-token");
    EXPECT_EQ(Client->RefreshToken(), "kept-token");
  }
}

TEST_F(OAuth2ClientTest, TimerRefreshesWithAShortLifetime) {
  Client->Start();
  ASSERT_TRUE(Events.WaitTokens(1));
  // A 1 s lifetime makes the next refresh arm a 1000 ms timer, so the timer's own refreshes can be
  // watched.
  Server.OAuth2().SetAccessTokenLifetime(std::chrono::seconds(1));
  Client->Refresh(Client->RefreshToken());
  ASSERT_EQ(Events.Tokens().size(), 2u);
  EXPECT_EQ(Client->RefreshInterval(), 1000);
  // Each refresh re-arms the timer for the new token's second.
  ASSERT_TRUE(Events.WaitTokens(4, 20s));
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization("Bearer " + Events.Tokens().back().Token));
  Client->Stop();
}

// With the client-credentials grant, Start requests the token at once and opens no browser. The
// username and password travel in a Basic header, base64 of "user:pass".
TEST_F(OAuth2ClientTest, ClientCredentialsGrantRequestsAtOnce) {
  TScriptedTokenEndpoint endpoint(Server, "/scripted/token");
  Configure("/scripted/token");
  TduxHTTPOAuth2_Options options = Client->OAuth2Options();
  options.GrantType = TduxOAuth2GrantTypes::auth2ClientCredentials;
  options.Username = "user";
  options.Password = "pass";
  Client->SetOAuth2Options(options);
  endpoint.Reply(200, R"({"access_token":"cc","token_type":"Bearer"})");
  Client->Start();
  ASSERT_EQ(Events.Tokens().size(), 1u);
  EXPECT_EQ(Events.Tokens()[0].Token, "cc");
  ASSERT_EQ(endpoint.Bodies().size(), 1u);
  EXPECT_EQ(FormValue(endpoint.Bodies()[0], "grant_type"), "client_credentials");
  EXPECT_EQ(FormValue(endpoint.Bodies()[0], "scope"), kScope);
  EXPECT_EQ(endpoint.Authorizations()[0], "Basic " + EncodeBase64(std::string_view("user:pass")));
  EXPECT_TRUE(Browser->Visits().empty());
}

TEST_F(OAuth2ClientTest, StopFromAnotherThreadWhileTheBrowserIsOutEndsCleanly) {
  Browser->Follow = false;
  Client->Start();
  // Stop runs on another thread while the sign-in waits for the browser. After that, the listener
  // must be down and the client can be destroyed.
  std::thread stopper([&] { Client->Stop(); });
  stopper.join();
  EXPECT_FALSE(Client->LocalServerActive());
  Client.reset();
}

}  // namespace
