#pragma once
// The base of every Google service client: the choice between interactive OAuth2 and a service account, the
// service-account token exchange and its cache, the service account's JSON key file, and one call that sends
// a request by verb, URL and body and returns the reply text whatever its status.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "duxBase_Classes.h"
#include "duxHTTP_Client.h"
#include "duxHTTP_JWT_Client.h"
#include "duxHTTP_OAuth2_Client.h"
#include "duxHTTP_WebBrowser.h"

// A key file that cannot be read or is not a JSON object, a token endpoint that refuses the assertion.
class EduxGoogleCloudException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The user ended the sign-in in the browser from the program (CancelSignIn): nothing to tell them.
class EduxGoogleCloudSignInCancelled : public EduxGoogleCloudException {
public:
  using EduxGoogleCloudException::EduxGoogleCloudException;
};

enum class TduxGoogleCloudAuthentication : unsigned char { gcaOAuth2, gcaJWT };

class TduxHTTP_Google_Cloud_OAuth2_Options {
public:
  std::string ClientId;
  std::string ClientSecret;
  std::string LocalIP = "127.0.0.1";
  // 0: a free port, chosen when the listener starts.
  int32_t LocalPort = 8080;
  std::string RedirectURL;
  // One scope per line; replaced by the client's own scopes when the OAuth2 client is made.
  std::vector<std::string> Scope;
  // Milliseconds a request waits for the sign-in in the browser at most: the user reads the consent page,
  // perhaps signs in to the account first, and the sign-in ends sooner when it succeeds, fails or is
  // cancelled (CancelSignIn). Read at every request.
  int32_t SignInTimeout = 600000;

  void Assign(const TduxHTTP_Google_Cloud_OAuth2_Options& aSource);
};

class TduxHTTP_Google_Cloud_JWT_Options {
public:
  static constexpr const char* kDefaultAPIEndpoint = "https://www.googleapis.com/";

  TduxHTTP_JWT_Algorithm Algorithm = TduxHTTP_JWT_Algorithm::jwtRS256;
  // Audience of a self-signed token: the service's root URL.
  std::string API_Endpoint = kDefaultAPIEndpoint;
  std::string ClientEmail;
  // Seconds; half of it is the lifetime of every signed token.
  int32_t Expiry = 3600;
  // PEM private key lines, or the HMAC secret for the HS algorithms.
  std::vector<std::string> PrivateKey;
  std::string PrivateKeyId;
  // Read from the key file; used by nothing else and not copied by Assign.
  std::string ProjectId;
  // The user to act for; when set, every token comes from the token exchange.
  std::string Subject;

  // Copies everything but ProjectId.
  void Assign(const TduxHTTP_Google_Cloud_JWT_Options& aSource);
  // Splits a text into PrivateKey lines (CR LF, LF or CR ends a line), and back (each line followed by CR LF).
  void SetPrivateKeyText(const std::string& aText);
  std::string PrivateKeyText() const;
};

// Where the service and its sign-in live, and whom to trust for them.
class TduxHTTP_Google_Cloud_Endpoint_Options {
public:
  static constexpr const char* kDefaultAPIRoot = "https://www.googleapis.com/calendar/v3";
  static constexpr const char* kDefaultAuthURL = "https://accounts.google.com/o/oauth2/auth";
  static constexpr const char* kDefaultTokenURL = "https://accounts.google.com/o/oauth2/token";
  static constexpr const char* kDefaultServiceAccountTokenURL = "https://oauth2.googleapis.com/token";

  std::string APIRoot = kDefaultAPIRoot;
  std::string AuthURL = kDefaultAuthURL;
  std::string TokenURL = kDefaultTokenURL;
  std::string ServiceAccountTokenURL = kDefaultServiceAccountTokenURL;
  // CA certificates (PEM file) trusted for every connection; empty: the system's trusted roots. Certificates
  // are always verified.
  std::string RootCertFile;

  void Assign(const TduxHTTP_Google_Cloud_Endpoint_Options& aSource);
};

// Repeating a request the service answered with "try again later". Off unless Enabled.
class TduxHTTP_Google_Cloud_Retry_Options {
public:
  bool Enabled = false;
  // Attempts in all, the first one included.
  int32_t MaxAttempts = 5;
  // Milliseconds before the second attempt; doubled for each further one up to MaxDelay, of which a random
  // part (up to half) is left out so that clients that failed together do not return together.
  int32_t InitialDelay = 1000;
  int32_t MaxDelay = 32000;
  // Milliseconds from the first attempt after which no further attempt starts; a wait (a Retry-After of the
  // service included) that would end later is not begun.
  int32_t MaxTotalTime = 120000;

  void Assign(const TduxHTTP_Google_Cloud_Retry_Options& aSource);
};

class TduxHTTP_Google_Cloud_Options {
public:
  TduxGoogleCloudAuthentication Authentication = TduxGoogleCloudAuthentication::gcaOAuth2;
  TduxHTTP_Google_Cloud_JWT_Options& JWT() { return FJWT; }
  const TduxHTTP_Google_Cloud_JWT_Options& JWT() const { return FJWT; }
  void SetJWT(const TduxHTTP_Google_Cloud_JWT_Options& aValue) { FJWT.Assign(aValue); }
  TduxHTTP_Google_Cloud_OAuth2_Options& OAuth2() { return FOAuth2; }
  const TduxHTTP_Google_Cloud_OAuth2_Options& OAuth2() const { return FOAuth2; }
  void SetOAuth2(const TduxHTTP_Google_Cloud_OAuth2_Options& aValue) { FOAuth2.Assign(aValue); }
  TduxHTTP_Google_Cloud_Endpoint_Options& Endpoints() { return FEndpoints; }
  const TduxHTTP_Google_Cloud_Endpoint_Options& Endpoints() const { return FEndpoints; }
  void SetEndpoints(const TduxHTTP_Google_Cloud_Endpoint_Options& aValue) { FEndpoints.Assign(aValue); }
  TduxHTTP_Google_Cloud_Retry_Options& Retry() { return FRetry; }
  const TduxHTTP_Google_Cloud_Retry_Options& Retry() const { return FRetry; }
  void SetRetry(const TduxHTTP_Google_Cloud_Retry_Options& aValue) { FRetry.Assign(aValue); }

  void Assign(const TduxHTTP_Google_Cloud_Options& aSource);
  // Points every endpoint at a local stand-in of the service whose root is aBaseURL ("https://host:port",
  // a trailing "/" allowed) and trusts the CA of aCAFile for it.
  void UseSandbox(const std::string& aBaseURL, const std::string& aCAFile);

private:
  TduxHTTP_Google_Cloud_JWT_Options FJWT;
  TduxHTTP_Google_Cloud_OAuth2_Options FOAuth2;
  TduxHTTP_Google_Cloud_Endpoint_Options FEndpoints;
  TduxHTTP_Google_Cloud_Retry_Options FRetry;
};

class TduxGoogleCloudLogFile : public TduxTCPLogFile {};

class TduxHTTP_Google_Cloud_Base : public TduxComponent_Base {};

class TduxHTTP_Google_Cloud_Client : public TduxHTTP_Google_Cloud_Base {
public:
  TduxHTTP_Google_Cloud_Client();
  // Ends a retry wait, then frees the HTTP client, the OAuth2 client and the JWT client.
  ~TduxHTTP_Google_Cloud_Client() override;

  // Reads a service account's JSON key file into GoogleCloudOptions().JWT(): "project_id", "client_email",
  // "private_key_id" and "private_key", each only when present. An empty file changes nothing; a file that
  // cannot be read or is not a JSON object raises EduxGoogleCloudException and changes nothing.
  void LoadSettingsFromFile(const std::string& aFileName);
  // Trades a stored refresh token for an access token through the OAuth2 client (OAuth2 mode only). False
  // when the token endpoint refused the refresh token itself ("invalid_grant": revoked or expired): the
  // caller forgets its copy; the refusal has gone to OnAuthTokenError, the access token is dropped and the
  // next request signs in through the browser. Any other failure raises.
  bool RefreshToken(const std::string& aRefreshToken);

  TduxHTTP_Google_Cloud_Options& GoogleCloudOptions() { return FGoogleCloudOptions; }
  void SetGoogleCloudOptions(const TduxHTTP_Google_Cloud_Options& aValue) { FGoogleCloudOptions.Assign(aValue); }
  TduxGoogleCloudLogFile& LogFile() { return FLogFile; }
  void SetLogFile(const TduxGoogleCloudLogFile& aValue) { FLogFile.Assign(aValue); }
  // GoogleCloudOptions().UseSandbox.
  void UseSandbox(const std::string& aBaseURL, const std::string& aCAFile);
  // The browser the OAuth2 client opens the consent page in, given to it when it is made; empty: the
  // process-wide one.
  void SetWebBrowserOpener(TduxWebBrowserOpener aOpener);

  // Ends the sign-in in the browser that a request waits for (from any thread, without waiting): the request
  // raises EduxGoogleCloudSignInCancelled at once and stops the redirect listener. False when no sign-in
  // waits for the browser.
  bool CancelSignIn();

  // Ends a retry wait of a running request at once (from any thread); that request returns the reply it has.
  // Later requests are retried as before.
  void Stop();

  // The HTTP status of the reply the last DoHTTPRequest returned: 0 before the first one, for a verb that
  // sends nothing, and while a request is under way. Callers that must tell an error reply that is not a
  // Google error object from a success read it right after the request, on the thread that made it.
  int LastReplyStatus() const { return FLastReplyStatus.load(); }

  // Run on the thread the token source reports on (the redirect listener's in the OAuth2 flow).
  TduxEventProperty<TduxOnAuthToken> OnAuthToken;
  TduxEventProperty<TduxOnAuthTokenError> OnAuthTokenError;

protected:
  // The scope URIs to ask for, one per line.
  virtual std::string GetScopeText() = 0;
  // Sends one request: "GET", "POST", "PUT", "PATCH" or "DELETE" (case-sensitive; anything else sends
  // nothing and gives an empty text). The body goes out as UTF-8 with POST, PUT and PATCH only. The reply
  // text comes back whatever its status (LastReplyStatus tells it); exceptions of the HTTP client pass on.
  // A request that got no reply raises EduxGoogleCloudException naming why (the connection's error, else
  // "No reply from the server."); one whose token could not be obtained raises that failure, unless a
  // success came back all the same. The token events of the request have run when it returns.
  virtual std::string DoHTTPRequest(const std::string& aMethod, const std::string& aURL, const std::string& aBody);
  virtual void DoAuthTokenEvent(TduxComponent_Base* Sender, const std::string& TokenType, const std::string& Token,
                                const std::string& Data);
  virtual void DoAuthTokenErrorEvent(TduxComponent_Base* Sender, const std::string& Error,
                                     const std::string& ErrorDescription, const std::string& Data);

  // The URL, "&" when it holds a "?" already (else "?"), the name as given, "=" and the encoded value.
  static std::string AddQueryParameter(const std::string& aURL, const std::string& aName, const std::string& aValue);
  static std::string AddQueryParameter(const std::string& aURL, const std::string& aName, int64_t aValue);
  // A query value as one query component: letters, digits, "-._~" and ":@!$'()*,;" stay, every other byte
  // of its UTF-8 form becomes "%XX" ("&", "=", "+", "?", "/", "#", "%" and blanks among them).
  static std::string EncodeQueryValue(std::string_view aValue);
  // A path argument as one path segment: letters, digits, "-._~", ":@" and "!$&'()*+,;=" stay, every other
  // byte becomes "%XX" ("/", "?", "#", "%" and blanks among them).
  static std::string EncodePathSegment(std::string_view aValue);

  // The HTTP client, made on first use, with the token source of the current mode attached (and, for a
  // service account acting for a user, a current token from the exchange).
  TduxHTTPClient& GetHTTPClient();
  TduxHTTPComponentClient_OAuth2& GetOAuth2Client();
  TduxHTTPComponentClient_JWT& GetJWTClient();
  // Trades a freshly signed assertion for an access token at the service-account token URL and hands it to
  // the HTTP client. A failure (the assertion cannot be signed, no reply, a refusal) clears the cached token
  // and raises.
  void RequestServiceAccountToken(TduxHTTPClient& aHTTPClient);

  // The local time by which the service-account token's lifetime is reckoned.
  virtual TDateTime CurrentTime() { return Now(); }

  // The cached service-account token and the local time after which it is not used.
  std::string ServiceAccountToken() const { return FJWTToken; }
  TDateTime ServiceAccountTokenExpiry() const { return FJWTExpires; }

private:
  struct TReply {
    std::string Text;
    int Status = 0;  // 0: no reply
    std::string RetryAfter;
    std::string Failure;  // why there is no reply
  };
  using TClientGetter = std::function<TduxHTTPClient&()>;
  TReply SendOnce(const std::string& aMethod, const std::string& aURL, const std::string& aBody,
                  const TClientGetter& aClient);
  // SendOnce, repeated as the retry options say.
  TReply Send(const std::string& aMethod, const std::string& aURL, const std::string& aBody,
              const TClientGetter& aClient);
  // After a request that raised: a sign-in it gave up on (cancelled since aFailuresBefore, or still waiting for
  // the browser at the limit) stops the listener and raises why.
  void EndSignIn(uint64_t aFailuresBefore);
  // Milliseconds to wait before attempt aAttempt + 1 (aAttempt from 1); -1 when the reply says nothing.
  int64_t BackoffDelay(int32_t aAttempt, const TduxHTTP_Google_Cloud_Retry_Options& aOptions);
  // Waits up to aMs; false when Stop or the destructor ended the wait.
  bool WaitBeforeRetry(int64_t aMs, uint64_t aStopsBefore);

  // Token reports of the OAuth2 client come on the listener's thread, and the HTTP client's wait for the token
  // may end while the report is still on its way to OnAuthToken: a request does not return before the reports
  // under way have been delivered (on the reporting thread itself, nothing is waited for).
  void TokenReportBegins();
  void TokenReportEnds();
  void WaitForTokenReports();
  // What made the token source fail, recorded for the request that waits for it.
  void NoteTokenFailure(std::exception_ptr aFailure);
  uint64_t TokenFailures();
  // The failure noted after aSince failures, or none.
  std::exception_ptr TokenFailureSince(uint64_t aSince);

  std::unique_ptr<TduxHTTPClient> FHTTPClient;
  std::unique_ptr<TduxHTTPComponentClient_OAuth2> FOAuth2;
  // FOAuth2 for CancelSignIn, which comes from other threads while a request may be making it.
  std::mutex FSignInLock;
  TduxHTTPComponentClient_OAuth2* FSignIn = nullptr;
  std::string FJWTToken;
  TDateTime FJWTExpires = 0;
  std::unique_ptr<TduxHTTPComponentClient_JWT> FJWT;
  TduxGoogleCloudLogFile FLogFile;
  TduxHTTP_Google_Cloud_Options FGoogleCloudOptions;
  TduxWebBrowserOpener FOpener;
  // The mode of the previous request: a token of the other mode must not follow a switch.
  bool FHasMode = false;
  TduxGoogleCloudAuthentication FLastMode = TduxGoogleCloudAuthentication::gcaOAuth2;

  // Stop may come from another thread while a request waits to be repeated.
  std::mutex FRetryLock;
  std::condition_variable FRetryCond;
  uint64_t FStops = 0;
  bool FClosing = false;
  std::mt19937 FRandom;

  std::mutex FReportLock;
  std::condition_variable FReportCond;
  int FReportsRunning = 0;
  uint64_t FTokenFailures = 0;
  std::exception_ptr FTokenFailure;
  std::atomic<int> FLastReplyStatus{0};
};

// Whether a request answered with this status (and reply text) is worth repeating: 429, 503 and a 403 whose
// reason is rateLimitExceeded or userRateLimitExceeded for every verb (the service did not act); 500, 502 and
// 504 for GET, PUT and DELETE only (repeating them cannot do a thing twice).
bool GoogleCloudShouldRetry(const std::string& aMethod, int aStatus, std::string_view aReply);
// Milliseconds a Retry-After value asks for (delay seconds, or an HTTP date relative to now, 0 when past);
// -1 when it is empty or neither form.
int64_t GoogleCloudRetryAfterMs(const std::string& aValue);
// Whether the text is one JSON object per RFC 8259 (blanks around it allowed).
bool GoogleCloudIsJSONObjectText(std::string_view aText);
