// The whole sign-in: the HTTP/2 client needs a token, asks the OAuth2 client, which opens the consent page in
// a (libcurl) browser; the sandbox approves and redirects to the listener, the code goes back over HTTP/1.1
// and TLS, and the HTTP/2 request then carries the bearer token to a route that checks it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "duxHTTP_Client.h"
#include "duxHTTP_OAuth2_Client.h"
#include "duxSandbox_OAuth2.h"
#include "oauth2_test_support.h"

namespace {

class SignInEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    Server.Start();
    Server.OAuth2().SetAutoApprove(true);
    Browser = std::make_unique<TBrowser>(Server.CAFile());
    TduxHTTPOAuth_AuthorizationServer server;
    server.AuthURL = Server.BaseURL() + "/o/oauth2/auth";
    server.TokenURL = Server.BaseURL() + "/o/oauth2/token";
    server.Scope = {"https://www.googleapis.com/auth/calendar"};
    OAuth.SetAuthorizationServerOptions(server);
    TduxHTTPOAuth_LocalServerOptions local;
    local.Port = 0;
    OAuth.SetLocalServerOptions(local);
    TduxHTTPOAuth2_Options options;
    options.ClientId = Server.OAuth2().Clients().front().ClientId;
    options.ClientSecret = Server.OAuth2().Clients().front().ClientSecret;
    OAuth.SetOAuth2Options(options);
    TduxHTTPClient_Options http;
    http.TLSOptions.RootCertFile = Server.CAFile();
    OAuth.SetHTTPClientOptions(http);
    OAuth.SetWebBrowserOpener([this](const std::string& aURL) { return Browser->Open(aURL); });

    auto tls = Client.TLSOptions();
    tls.RootCertFile = Server.CAFile();
    Client.SetTLSOptions(tls);
    TduxHTTP2_Authentication_Options auth;
    auth.Token.OAuth = &OAuth;
    auth.Token.ReadTimeout = 30000;
    Client.SetAuthentication(auth);
  }
  void TearDown() override { Browser->WaitAll(); }

  TduxSandboxServer Server;
  std::unique_ptr<TBrowser> Browser;
  TduxHTTPComponentClient_OAuth2 OAuth;
  TduxHTTPClient Client;
};

TEST_F(SignInEndToEnd, RequestCarriesTheTokenOfTheBrowserSignIn) {
  const std::string body = Client.Get(Server.BaseURL() + "/tokeninfo");
  ASSERT_NE(Client.Response(), nullptr);
  EXPECT_EQ(Client.Response()->Status(), 200) << body;
  EXPECT_NE(body.find("https://www.googleapis.com/auth/calendar"), std::string::npos) << body;
  EXPECT_EQ(Client.AuthTokenType(), "Bearer");
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization("Bearer " + Client.AuthToken()));
  EXPECT_EQ(Browser->Visits().size(), 1u);

  // A second request reuses the token: no second sign-in.
  Client.Get(Server.BaseURL() + "/tokeninfo");
  EXPECT_EQ(Client.Response()->Status(), 200);
  EXPECT_EQ(Browser->Visits().size(), 1u);
}

TEST_F(SignInEndToEnd, RefreshTokenThroughTheHTTPClientGivesANewToken) {
  Client.Get(Server.BaseURL() + "/tokeninfo");
  const std::string first = Client.AuthToken();
  ASSERT_FALSE(first.empty());
  Client.RefreshToken(OAuth.RefreshToken());
  EXPECT_NE(Client.AuthToken(), first);
  EXPECT_EQ(Client.Get(Server.BaseURL() + "/tokeninfo").find("invalid_token"), std::string::npos);
  EXPECT_EQ(Client.Response()->Status(), 200);
}

TEST_F(SignInEndToEnd, FailedSignInDoesNotKeepTheRequestWaiting) {
  // A token URL over plain HTTP is never requested; the waiting request learns that at once instead of
  // after the whole token wait, and ends with that error instead of going out without a token.
  TduxHTTPOAuth_AuthorizationServer server = OAuth.AuthorizationServerOptions();
  server.TokenURL = "http://127.0.0.1:1/o/oauth2/token";
  OAuth.SetAuthorizationServerOptions(server);
  const auto started = std::chrono::steady_clock::now();
  try {
    Client.Get(Server.BaseURL() + "/tokeninfo");
    ADD_FAILURE() << "the request went out without a token";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Error invalid_request. The token URL must begin with https: http://127.0.0.1:1/o/oauth2/token");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(Client.AuthToken().empty());
}

}  // namespace
