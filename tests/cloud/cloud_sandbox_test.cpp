// The cloud client against the sandbox: both kinds of sign-in, the service-account token cache, the dispatch
// by verb, and values that must arrive exactly as the caller gave them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../oauth2/oauth2_test_support.h"
#include "duxSandbox_CalendarAuth.h"
#include "cloud_test_support.h"

using nlohmann::json;

namespace {

// ---- OAuth2 ------------------------------------------------------------------------------------

class CloudOAuth2 : public CloudSandboxTest {
protected:
  // Points the client's OAuth2 options at the sandbox's first registered client and routes every
  // consent URL to a TBrowser that trusts the sandbox CA. Each OnAuthToken call is kept as
  // "TokenType Token", the form an Authorization header takes. The callback also checks that the
  // client itself is the sender. Tokens is touched only under Lock, so SeenTokens can copy it
  // while a sign-in is still running.
  void SetUp() override {
    CloudSandboxTest::SetUp();
    Browser = std::make_unique<TBrowser>(Server.CAFile());
    auto& oauth2 = Client->GoogleCloudOptions().OAuth2();
    oauth2.ClientId = Server.OAuth2().Clients().front().ClientId;
    oauth2.ClientSecret = Server.OAuth2().Clients().front().ClientSecret;
    oauth2.LocalPort = 0;
    Client->SetWebBrowserOpener([this](const std::string& aURL) { return Browser->Open(aURL); });
    Client->OnAuthToken = [this](TduxComponent_Base* Sender, const std::string& TokenType, const std::string& Token,
                                 const std::string&) {
      std::lock_guard<std::mutex> g(Lock);
      EXPECT_EQ(Sender, Client.get());
      Tokens.push_back(TokenType + " " + Token);
    };
  }
  // Waits for the browser's visits before the base class stops the server, so no visit is left
  // talking to a stopped sandbox.
  void TearDown() override {
    Browser->WaitAll();
    CloudSandboxTest::TearDown();
  }

  // Returns a copy taken under the lock, so tests can compare a snapshot from before a call with
  // one from after it.
  std::vector<std::string> SeenTokens() {
    std::lock_guard<std::mutex> g(Lock);
    return Tokens;
  }

  std::unique_ptr<TBrowser> Browser;
  std::mutex Lock;
  std::vector<std::string> Tokens;
};

TEST_F(CloudOAuth2, TheFirstRequestSignsInThroughTheBrowserAndLaterOnesReuseTheToken) {
  const std::string reply = Client->DoHTTPRequest("GET", Whoami(), "");
  EXPECT_EQ(LastStatus(), 200) << reply;
  EXPECT_EQ(json::parse(reply)["email"], TduxSandboxCalendarAuth::kSandboxUserEmail) << reply;
  // Exactly one visit: the consent page at the sandbox's auth endpoint, asking for the calendar
  // scope.
  ASSERT_EQ(Browser->Visits().size(), 1u);
  EXPECT_NE(Browser->Visits()[0].URL.find(Server.BaseURL() + "/o/oauth2/auth?"), std::string::npos);
  EXPECT_NE(Browser->Visits()[0].URL.find("&scope=https://www.googleapis.com/auth/calendar&"),
            std::string::npos)
      << Browser->Visits()[0].URL;
  // One token event, and the sandbox accepts its "Type Token" text as an Authorization value.
  const auto tokens = SeenTokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization(tokens[0]));

  // A second request with no second visit shows that the kept token was sent again.
  Client->DoHTTPRequest("GET", Whoami(), "");
  EXPECT_EQ(LastStatus(), 200);
  EXPECT_EQ(Browser->Visits().size(), 1u);
}

TEST_F(CloudOAuth2, RefreshTokenTradesAStoredRefreshTokenForANewAccessToken) {
  Client->DoHTTPRequest("GET", Whoami(), "");
  // The refresh token is only present after the first request has signed in.
  const std::string refresh = Client->GetOAuth2Client().RefreshToken();
  ASSERT_FALSE(refresh.empty());
  const auto before = SeenTokens();
  Client->RefreshToken(refresh);
  const auto after = SeenTokens();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_NE(after.back(), before.back());
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization(after.back()));
  // The event text is "Bearer <token>", so substr(7) drops the seven characters "Bearer " and
  // leaves what the HTTP client sends. For example, "Bearer abc" becomes "abc".
  EXPECT_EQ(Client->GetHTTPClient().AuthToken(), after.back().substr(7));
  // Refreshing a second time with the same refresh token still succeeds.
  EXPECT_TRUE(Client->RefreshToken(refresh));
}

// A kept refresh token the provider has revoked: the refresh says so (no exception: the caller only has to
// forget its copy), the refusal reaches OnAuthTokenError, and the next request signs in through the browser.
TEST_F(CloudOAuth2, ARevokedRefreshTokenIsRefusedAndTheNextRequestSignsInAgain) {
  // Filled from the error event under Lock, then read by the test thread once the refresh has
  // returned.
  std::vector<std::string> errors;
  Client->OnAuthTokenError = [&](TduxComponent_Base*, const std::string& aError, const std::string&,
                                 const std::string&) {
    std::lock_guard<std::mutex> g(Lock);
    errors.push_back(aError);
  };
  Client->DoHTTPRequest("GET", Whoami(), "");
  ASSERT_EQ(Browser->Visits().size(), 1u);
  const std::string refresh = Client->GetOAuth2Client().RefreshToken();
  ASSERT_FALSE(refresh.empty());
  // The code used a second time: the provider withdraws the grant, its refresh and access tokens. The browser
  // hears of the sign-in only after the token is kept, so its visit may still be under way when the request
  // returns.
  Browser->WaitAll();
  // The authorization code is taken from the address the consent flow ended on.
  const std::string code = QueryValue(Browser->Visits()[0].FinalURL, "code");
  ASSERT_FALSE(code.empty()) << Browser->Visits()[0].FinalURL;
  const TduxSandboxOAuth2Client& client = Server.OAuth2().Clients().front();
  const TBrowserVisit reuse = TBrowser::PostForm(
      Server.BaseURL() + "/o/oauth2/token",
      "grant_type=authorization_code&code=" + code + "&client_id=" + client.ClientId + "&client_secret=" +
          client.ClientSecret,
      Server.CAFile());
  ASSERT_EQ(reuse.Status, 400) << reuse.Body;
  // The grant is withdrawn: the last access token the client received is no longer accepted.
  ASSERT_FALSE(Server.OAuth2().CheckAuthorization(SeenTokens().back()));

  // The refusal comes back as false rather than as an exception.
  EXPECT_FALSE(Client->RefreshToken(refresh));
  {
    std::lock_guard<std::mutex> g(Lock);
    EXPECT_EQ(errors, std::vector<std::string>{"invalid_grant"});
  }
  // Both the kept refresh token and the HTTP client's bearer are forgotten, so nothing stale is
  // sent next.
  EXPECT_EQ(Client->GetOAuth2Client().RefreshToken(), "");
  EXPECT_EQ(Client->GetHTTPClient().AuthToken(), "");

  // With no token left, the request opens the consent page again and ends signed in with a new
  // refresh token.
  const std::string reply = Client->DoHTTPRequest("GET", Whoami(), "");
  EXPECT_EQ(LastStatus(), 200) << reply;
  EXPECT_EQ(Browser->Visits().size(), 2u);
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization(SeenTokens().back()));
  EXPECT_FALSE(Client->GetOAuth2Client().RefreshToken().empty());
}

// An opener that keeps the consent page unanswered, as a user still reading it does, and says when it opened.
class THeldConsent {
public:
  // Records each URL and wakes WaitFor, then reports the browser as opened. Nothing visits the
  // URL, so the sign-in stays pending.
  TduxWebBrowserOpener Opener() {
    return [this](const std::string& aURL) {
      {
        std::lock_guard<std::mutex> g(FLock);
        FURLs.push_back(aURL);
      }
      FCond.notify_all();
      return true;
    };
  }
  // The n-th consent URL (from 1) once it has been opened; empty when it is not within the limit.
  std::string WaitFor(std::size_t aCount) {
    std::unique_lock<std::mutex> g(FLock);
    // The predicate guards against spurious wakeups. If the 20 seconds pass first, the size check
    // below decides. For example, WaitFor(2) with only one URL opened returns an empty string.
    FCond.wait_for(g, std::chrono::seconds(20), [&] { return FURLs.size() >= aCount; });
    return FURLs.size() >= aCount ? FURLs[aCount - 1] : std::string();
  }

private:
  std::mutex FLock;
  std::condition_variable FCond;
  std::vector<std::string> FURLs;
};

// The sign-in lasts as long as the user needs, up to a generous limit, and ends at once when it is
// cancelled: the request raises the cancel, and the listener is gone, so a consent given afterwards signs in
// nobody.
TEST_F(CloudOAuth2, TheSignInWaitsUpToItsLimitAndACancelEndsItAtOnceAndStopsTheListener) {
  THeldConsent consent;
  Client->SetWebBrowserOpener(consent.Opener());
  // The default sign-in limit and the HTTP client's token read timeout hold the same value.
  EXPECT_EQ(Client->GoogleCloudOptions().OAuth2().SignInTimeout, 600000);
  EXPECT_EQ(Client->GetHTTPClient().Authentication().Token.ReadTimeout, 600000);
  EXPECT_FALSE(Client->CancelSignIn());  // nothing waits

  std::exception_ptr raised;
  // DoHTTPRequest blocks while consent is awaited, so it runs on its own thread and hands any
  // exception back through raised.
  std::thread request([&] {
    try {
      Client->DoHTTPRequest("GET", Whoami(), "");
    } catch (...) {
      raised = std::current_exception();
    }
  });
  // The cancel is sent only once the consent URL is open, so it meets a sign-in that is actually
  // waiting.
  const std::string url = consent.WaitFor(1);
  ASSERT_FALSE(url.empty());
  EXPECT_TRUE(Client->CancelSignIn());
  request.join();
  ASSERT_TRUE(raised);
  // The cancel type is caught ahead of std::exception, so any other exception fails the test with
  // its text.
  try {
    std::rethrow_exception(raised);
  } catch (const EduxGoogleCloudSignInCancelled& e) {
    EXPECT_STREQ(e.what(), TduxHTTPComponentClient_OAuth2::kCancelledText);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a cancel: " << e.what();
  }
  // After the cancel the local listener is inactive and there is nothing left to cancel.
  EXPECT_FALSE(Client->GetOAuth2Client().LocalServerActive());
  EXPECT_FALSE(Client->CancelSignIn());
  // Following the old consent URL now fails and yields no token event.
  const TBrowserVisit late = TBrowser::Fetch(url, Server.CAFile(), true);
  EXPECT_NE(late.Status, 200) << late.Body;
  EXPECT_TRUE(SeenTokens().empty());

  // A limit set lower is the HTTP client's wait at the next request; reached, it ends the sign-in too.
  Client->GoogleCloudOptions().OAuth2().SignInTimeout = 50;
  // The cancel type is caught first, so a timeout reported as a cancel fails here instead of
  // passing the broader catch.
  try {
    Client->DoHTTPRequest("GET", Whoami(), "");
    ADD_FAILURE() << "no token, yet no failure";
  } catch (const EduxGoogleCloudSignInCancelled& e) {
    ADD_FAILURE() << "a limit is not a cancel: " << e.what();
  } catch (const EduxGoogleCloudException& e) {
    EXPECT_NE(std::string(e.what()).find("not completed in time"), std::string::npos) << e.what();
  }
  // The lowered limit was copied into the HTTP client's token wait by this request.
  EXPECT_EQ(Client->GetHTTPClient().Authentication().Token.ReadTimeout, 50);
  EXPECT_FALSE(Client->GetOAuth2Client().LocalServerActive());
  // A second consent URL was opened, so the timeout ended a sign-in that had started, not one that
  // failed before it began.
  EXPECT_FALSE(consent.WaitFor(2).empty());

  // The next sign-in is followed through and succeeds.
  Client->GoogleCloudOptions().OAuth2().SignInTimeout = 600000;
  std::string reply;
  // The test plays the user: it fetches the third consent URL itself while the request waits on
  // its own thread.
  std::thread next([&] { reply = Client->DoHTTPRequest("GET", Whoami(), ""); });
  const TBrowserVisit visit = TBrowser::Fetch(consent.WaitFor(3), Server.CAFile(), true);
  next.join();
  // The consent page shows the success text, and the waiting request then completes with 200.
  EXPECT_EQ(visit.Status, 200) << visit.Body;
  EXPECT_NE(visit.Body.find(TduxHTTPComponentClient_OAuth2::kSuccessText), std::string::npos) << visit.Body;
  EXPECT_EQ(LastStatus(), 200) << reply;
}

TEST_F(CloudOAuth2, ClientIdEditedAfterTheFirstSignInDoesNotReachTheOAuth2Client) {
  Client->DoHTTPRequest("GET", Whoami(), "");
  Client->GoogleCloudOptions().OAuth2().ClientId = "changed";
  // The OAuth2 client keeps the client id it signed in with; the edited option is not copied into
  // it.
  EXPECT_EQ(Client->GetOAuth2Client().OAuth2Options().ClientId, Server.OAuth2().Clients().front().ClientId);
}

TEST_F(CloudOAuth2, SwitchingFromServiceAccountToOAuth2DropsTheServiceAccountsToken) {
  LoadServiceAccount(true);
  Client->GoogleCloudOptions().JWT().Subject = "user@example.com";
  // A service account acting for a subject needs no browser visit, and the sandbox sees the
  // subject as the caller.
  EXPECT_EQ(json::parse(Client->DoHTTPRequest("GET", Whoami(), ""))["email"], "user@example.com");
  EXPECT_TRUE(Browser->Visits().empty());

  Client->GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaOAuth2;
  // After the switch, the cached service-account token is not reused: the request goes through the
  // consent flow and the caller becomes the sandbox user.
  const std::string reply = Client->DoHTTPRequest("GET", Whoami(), "");
  EXPECT_EQ(LastStatus(), 200);
  // The user signs in: the service account's token does not stand in for them.
  EXPECT_EQ(Browser->Visits().size(), 1u);
  EXPECT_EQ(json::parse(reply)["email"], TduxSandboxCalendarAuth::kSandboxUserEmail) << reply;
}

// ---- Service accounts ---------------------------------------------------------------------------

class CloudServiceAccount : public CloudSandboxTest {
protected:
  // TDateTime counts days, so a difference times 86400 gives seconds. For example, 0.5 day is
  // 43200 seconds.
  double SecondsLeft() { return (Client->ServiceAccountTokenExpiry() - Now()) * 86400.0; }

  // The client's clock stands still from here on, ahead of the real one: the HTTP client, which reckons by
  // the real clock, keeps every token that the client still takes for current.
  void StopTheClock() {
    // Frozen starts 1/24 day, one hour, ahead of the real clock.
    Frozen = Now() + 1.0 / 24;
    Client->Clock = [this] { return Frozen; };
  }
  // Converts seconds to days. For example, Advance(1.5) adds 1.5/86400 to Frozen.
  void Advance(double aSeconds) { Frozen += aSeconds / 86400.0; }
  // Seconds from the client's time to the expiry of the cached token.
  double FrozenSecondsLeft() { return (Client->ServiceAccountTokenExpiry() - Frozen) * 86400.0; }

  TDateTime Frozen = 0;
};

TEST_F(CloudServiceAccount, WithSubjectTheAssertionIsTradedAsJSONAndTheTokenReused) {
  const json key = LoadServiceAccount(true);
  Client->GoogleCloudOptions().JWT().Subject = "user@example.com";
  const std::string reply = Client->DoHTTPRequest("GET", Whoami(), "");
  EXPECT_EQ(LastStatus(), 200);
  EXPECT_EQ(json::parse(reply)["email"], "user@example.com") << reply;
  EXPECT_EQ(json::parse(reply)["scope"], kCalendarScope) << reply;
  // Exactly one token request, sent as a JSON body carrying the jwt-bearer grant.
  ASSERT_EQ(TokenRoute->Count(), 1u);
  const TRecorded posted = TokenRoute->Requests()[0];
  EXPECT_EQ(posted.ContentType, "application/json");
  const json body = json::parse(posted.Body);
  EXPECT_EQ(body["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  // The assertion's claims name the key's email as issuer, the subject, the token URL as audience
  // and the calendar scope.
  const json claims = JWTPayload(body["assertion"]);
  EXPECT_EQ(claims["iss"], key["client_email"]);
  EXPECT_EQ(claims["sub"], "user@example.com");
  EXPECT_EQ(claims["aud"], Server.BaseURL() + "/token");
  EXPECT_EQ(claims["scope"], kCalendarScope);
  EXPECT_TRUE(Server.OAuth2().CheckAuthorization("Bearer " + Client->ServiceAccountToken()));
  // More than 3000 seconds remain, so the expiry comes from the reply and not from the one-second
  // fallback.
  EXPECT_GT(SecondsLeft(), 3000);

  // Within expires_in the cached token goes out again; no second exchange.
  for (int i = 0; i < 3; ++i) Client->DoHTTPRequest("GET", Whoami(), "");
  EXPECT_EQ(LastStatus(), 200);
  EXPECT_EQ(TokenRoute->Count(), 1u);
  EXPECT_EQ(Server.OAuth2().ServiceAccounts().TokensIssued(), 1u);
  // The token request's content type does not stay on the client's later requests.
  EXPECT_EQ(Client->GetHTTPClient().Request().ContentType, "");
}

TEST_F(CloudServiceAccount, ATokenPastItsExpiryIsExchangedAgain) {
  LoadServiceAccount(true);
  Client->GoogleCloudOptions().JWT().Subject = "user@example.com";
  StopTheClock();
  // GrantExpiring("1") makes the sandbox's grant report a lifetime of one second, so the cached
  // expiry sits one second past Frozen.
  TokenRoute->Script({GrantExpiring("1")});
  Client->DoHTTPRequest("GET", Whoami(), "");
  ASSERT_EQ(TokenRoute->Count(), 1u);
  const std::string first = Client->ServiceAccountToken();
  EXPECT_NEAR(FrozenSecondsLeft(), 1.0, 1e-6);
  // Up to its expiry the token is used as it is.
  Advance(0.999);
  Client->DoHTTPRequest("GET", Whoami(), "");
  EXPECT_EQ(TokenRoute->Count(), 1u);
  Advance(0.002);
  Client->DoHTTPRequest("GET", Whoami(), "");
  EXPECT_EQ(LastStatus(), 200);
  EXPECT_EQ(TokenRoute->Count(), 2u);
  EXPECT_NE(Client->ServiceAccountToken(), first);
}

TEST_F(CloudServiceAccount, ATokenReplyWithoutExpiresInMakesTheTokenLiveOneSecond) {
  LoadServiceAccount(true);
  Client->GoogleCloudOptions().JWT().Subject = "user@example.com";
  StopTheClock();
  // An empty string removes expires_in, and "\"soon\"" makes it a JSON string instead of a number.
  // Both cases cache the token for one second.
  for (const char* expires : {"", "\"soon\""}) {
    SCOPED_TRACE(expires);
    TokenRoute->Script({GrantExpiring(expires)});
    Client->DoHTTPRequest("GET", Whoami(), "");
    EXPECT_EQ(LastStatus(), 200);
    EXPECT_NEAR(FrozenSecondsLeft(), 1.0, 1e-6);
    // Moving 1.5 seconds past each one-second token forces the next iteration to exchange again,
    // which gives two exchanges in all.
    Advance(1.5);
  }
  EXPECT_EQ(TokenRoute->Count(), 2u);
}

struct TTokenFailureCase {
  const char* Name;
  TRecordingRoute::TReplyFn Reply;  // what the token endpoint answers
  // When set, the reply function is never reached; the case's script falls back to an ordinary
  // one-second grant.
  bool Unreachable;                 // the token URL names a port nobody listens on
  std::string Message;              // empty: the sandbox's token URL goes into the message
};

TEST_F(CloudServiceAccount, AFailedTokenRequestClearsTheCacheAndRaises) {
  LoadServiceAccount(true);
  Client->GoogleCloudOptions().JWT().Subject = "user@example.com";
  const std::string tokenURL = Server.BaseURL() + "/token";
  const TTokenFailureCase cases[] = {
      {"refused", ReplyWith(400, R"({"error":"invalid_grant","error_description":"Invalid JWT \"signature\"."})"),
       false, "Error invalid_grant. Invalid JWT \"signature\"."},
      {"server error", ReplyWith(500, "{}"), false, "Error HTTP 500. "},
      {"reset", [](const TduxSandboxRequest&, TduxSandboxResponse& r) { r.Reset = true; }, false,
       "No reply: the stream was reset by the server (INTERNAL_ERROR)."},
      {"unreachable", nullptr, true, "Cannot connect to server."},
      {"line break in the token",
       ReplyWith(200, R"({"access_token":"t\r\nX-Injected: 1","expires_in":3600,"token_type":"Bearer"})"), false,
       "Error invalid_request. The token reply is unusable: its access_token holds a CR, LF or NUL character."},
      {"NUL in the token type", ReplyWith(200, R"({"access_token":"t","expires_in":3600,"token_type":"Bearer\u0000"})"),
       false, "Error invalid_request. The token reply is unusable: its token_type holds a CR, LF or NUL character."},
  };
  StopTheClock();
  for (const TTokenFailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The first scripted reply grants a one-second token so that a cache exists. The second is the
    // failure under test, and Script restarts the reply count for each case.
    TokenRoute->Script({GrantExpiring("1"), c.Reply ? c.Reply : GrantExpiring("1")});
    Client->DoHTTPRequest("GET", Whoami(), "");
    ASSERT_FALSE(Client->ServiceAccountToken().empty());
    // Moves past the cached token's expiry, so the next request has to exchange again and meets
    // the failure.
    Advance(1.5);
    if (c.Unreachable) Client->GoogleCloudOptions().Endpoints().ServiceAccountTokenURL = "https://127.0.0.1:1/token";
    try {
      Client->DoHTTPRequest("GET", Whoami(), "");
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      // The exception text is compared in full, including the token endpoint's error and
      // error_description.
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
    // Each failure leaves no token and a zero expiry in the cache.
    EXPECT_EQ(Client->ServiceAccountToken(), "");
    EXPECT_EQ(Client->ServiceAccountTokenExpiry(), 0);
    // Restores the sandbox's token URL before the next case runs.
    Client->GoogleCloudOptions().Endpoints().ServiceAccountTokenURL = tokenURL;
  }
}

TEST_F(CloudServiceAccount, ATokenReplyTextIsUnescaped) {
  LoadServiceAccount(true);
  Client->GoogleCloudOptions().JWT().Subject = "user@example.com";
  TokenRoute->Script({ReplyWith(200, R"({"access_token":"ab\/c\u0064","expires_in":3600,"token_type":"Bearer"})")});
  Client->DoHTTPRequest("GET", Server.BaseURL() + "/echo", "");
  EXPECT_EQ(Client->ServiceAccountToken(), "ab/cd");
}

TEST_F(CloudServiceAccount, WithoutSubjectNoTokenIsRequestedAndTheSignedJWTIsTheBearer) {
  const json key = LoadServiceAccount(false);
  const std::string reply = Client->DoHTTPRequest("GET", Whoami(), "");
  EXPECT_EQ(LastStatus(), 200) << reply;
  EXPECT_EQ(json::parse(reply)["email"], key["client_email"]) << reply;
  EXPECT_EQ(TokenRoute->Count(), 0u);
  // With no subject, the bearer is the client's own signed JWT: issuer and subject are both the
  // key's email, the audience is the base URL with a trailing slash, and it lives 1800 seconds.
  const std::string bearer = Client->GetHTTPClient().AuthToken();
  const json claims = JWTPayload(bearer);
  EXPECT_EQ(claims["iss"], key["client_email"]);
  EXPECT_EQ(claims["sub"], key["client_email"]);
  EXPECT_EQ(claims["aud"], Server.BaseURL() + "/");
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 1800);
}

// ---- Dispatch -----------------------------------------------------------------------------------

class CloudDispatch : public CloudSandboxTest {
protected:
  void SetUp() override {
    CloudSandboxTest::SetUp();
    // A service account without a subject signs its own bearer, so dispatch tests need no token
    // exchange.
    LoadServiceAccount(false);
  }
};

struct TVerbCase {
  const char* Method;
  bool SendsBody;
};

TEST_F(CloudDispatch, EachVerbGoesOutAsItselfAndOnlyPostPutAndPatchCarryTheBody) {
  const TVerbCase cases[] = {{"GET", false}, {"POST", true}, {"PUT", true}, {"PATCH", true}, {"DELETE", false}};
  // The body contains non-ASCII bytes. bodyLength is compared with body.size(), so it is checked
  // byte for byte.
  const std::string body = "{\"summary\":\"Caf\xC3\xA9\"}";
  for (const TVerbCase& c : cases) {
    SCOPED_TRACE(c.Method);
    const json echo = json::parse(Client->DoHTTPRequest(c.Method, Server.BaseURL() + "/echo", body));
    EXPECT_EQ(echo["method"], c.Method);
    EXPECT_EQ(echo["bodyLength"].get<int>(), c.SendsBody ? static_cast<int>(body.size()) : 0);
    if (c.SendsBody) {
      EXPECT_EQ(echo["body"], body);
    }
  }
}

TEST_F(CloudDispatch, AnUnknownOrLowerCaseVerbSendsNothing) {
  // One request first, so that the handled count below is taken after the client is already in
  // use.
  Client->DoHTTPRequest("GET", Server.BaseURL() + "/echo", "");
  const uint64_t handled = Server.RequestsHandled();
  // Lower-case "get" is refused just like HEAD, OPTIONS and the empty verb, so verbs match
  // case-sensitively. Each refused verb returns an empty string, and the unchanged server count
  // shows that nothing was sent.
  for (const char* method : {"get", "HEAD", "OPTIONS", ""}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Client->DoHTTPRequest(method, Server.BaseURL() + "/echo", "x"), "");
  }
  EXPECT_EQ(Server.RequestsHandled(), handled);
}

TEST_F(CloudDispatch, AnErrorReplyComesBackAsText) {
  for (const int status : {400, 403, 404, 409, 412, 418}) {
    SCOPED_TRACE(status);
    // An error status comes back as the reply body, with no exception, and LastStatus still
    // reports the status.
    const std::string reply =
        Client->DoHTTPRequest("GET", Server.BaseURL() + "/status/" + std::to_string(status) + "?message=teapot", "");
    EXPECT_EQ(LastStatus(), status);
    const json error = json::parse(reply);
    EXPECT_EQ(error["error"]["code"], status);
    EXPECT_EQ(error["error"]["message"], "teapot");
  }
}

// Every awkward value arrives as given: as a query value next to another parameter, and as a path segment.
TEST_F(CloudDispatch, AwkwardValuesArriveExactlyAsGiven) {
  const char* values[] = {"&", "=", "?", "#", "+", "%", "/", " ", "%41", "a b+c", "R&D = 1h & more?",
                          "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "2024-01-01T00:00:00Z", "x/../y"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // The value is used twice: as an encoded path segment between /echo and /tail, and as query
    // parameter q followed by after=1.
    std::string url = Server.BaseURL() + "/echo/" + TTestCloudClient::EncodePathSegment(value) + "/tail";
    url = TTestCloudClient::AddQueryParameter(url, "q", value);
    url = TTestCloudClient::AddQueryParameter(url, "after", "1");
    const json echo = json::parse(Client->DoHTTPRequest("GET", url, ""));
    EXPECT_EQ(PercentDecode(echo["path"].get<std::string>(), false), std::string("/echo/") + value + "/tail");
    const std::string path = echo["path"];
    // Exactly three slashes in the raw path means any "/" inside the value was encoded. "x/../y"
    // would otherwise add two more.
    EXPECT_EQ(std::count(path.begin(), path.end(), '/'), 3) << path;
    const std::string query = echo["query"];
    EXPECT_EQ(query.substr(0, 2), "q=");
    // The first '&' has to be the separator before after=1, so an '&' inside the value must have
    // been encoded.
    const std::size_t amp = query.find('&');
    ASSERT_NE(amp, std::string::npos);
    EXPECT_EQ(PercentDecode(query.substr(2, amp - 2), false), value);
    EXPECT_EQ(query.substr(amp), "&after=1");
  }
}

}  // namespace

namespace {

TEST_F(CloudServiceAccount, TokenErrorsOfTheSourceReachTheClientsEventWithItselfAsSender) {
  LoadServiceAccount(false);
  // No algorithm: the JWT client cannot make a token.
  Client->GoogleCloudOptions().JWT().Algorithm = TduxHTTP_JWT_Algorithm::jwtNone;
  std::vector<std::string> errors;
  Client->OnAuthTokenError = [&](TduxComponent_Base* Sender, const std::string& Error, const std::string&,
                                 const std::string&) {
    EXPECT_EQ(Sender, Client.get());
    errors.push_back(Error);
  };
  try {
    Client->DoHTTPRequest("GET", Whoami(), "");
  } catch (const std::exception&) {
    // Whether the HTTP client lets its own token error out is its business; the event is ours.
  }
  // The event carries the client as sender, not its inner JWT client, and the single error text
  // "JWT Error".
  EXPECT_EQ(errors, std::vector<std::string>{"JWT Error"});
}

TEST_F(CloudDispatch, TheLogSettingsReachTheHTTPClientWithTheNextRequest) {
  const std::string log = Temp.Path() + "/traffic.log";
  // The first request runs with logging off. The settings changed afterwards must reach the HTTP
  // client at the next request.
  Client->DoHTTPRequest("GET", Server.BaseURL() + "/echo", "");
  Client->LogFile().Enabled = true;
  Client->LogFile().FileName = log;
  // The client is disconnected first, so the logged request starts on a new connection.
  Client->GetHTTPClient().Disconnect();
  Client->DoHTTPRequest("GET", Server.BaseURL() + "/echo?logged=1", "");
  const std::string token = Client->GetHTTPClient().AuthToken();
  ASSERT_FALSE(token.empty());
  // The whole log is read in binary mode. "Sent " shows that traffic was logged, and the token
  // must not appear in it.
  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Sent "), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos) << "the bearer token is written unmasked";
}

}  // namespace

namespace {

TEST(CloudTrust, WithoutTheSandboxesCAItsCertificateIsRefused) {
  TduxSandboxServer server;
  server.Start();
  TTestCloudClient client;
  // The system's roots only: the sandbox's own CA is not among them.
  client.UseSandbox(server.BaseURL(), "");
  client.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaJWT;
  // HS256 with a literal key lets the client build a bearer without a service account, so the
  // request fails only on trust.
  client.GoogleCloudOptions().JWT().Algorithm = TduxHTTP_JWT_Algorithm::jwtHS256;
  client.GoogleCloudOptions().JWT().SetPrivateKeyText("secret");
  const uint64_t before = server.RequestsHandled();
  try {
    client.DoHTTPRequest("GET", server.BaseURL() + "/echo", "");
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot connect to server.");
  }
  // An unchanged count shows that the refused connection never reached a route.
  EXPECT_EQ(server.RequestsHandled(), before);
}

}  // namespace
