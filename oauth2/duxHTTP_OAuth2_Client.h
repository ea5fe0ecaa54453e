#pragma once
// The OAuth2 client of a desktop program: the authorization-code grant through the browser and the local
// listener (with PKCE), the client-credentials grant, the refresh of the access token on a timer, and the
// token events the HTTP clients listen to.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "duxBase_Helpers.h"
#include "duxHTTP_Client.h"
#include "duxHTTP_IdHTTP.h"
#include "duxHTTP_OAuth_Client.h"
#include "duxHTTP_OAuth2_TokenReply.h"

// Settings missing at Start, a browser that could not be opened.
class EduxOAuth2Exception : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class TduxOAuth2GrantTypes : unsigned char { auth2Code, auth2ClientCredentials };

class TduxHTTPOAuth2_Options {
public:
  std::string ClientId;
  std::string ClientSecret;
  // With Username set, token requests use basic authentication.
  std::string Password;
  std::string Username;
  TduxOAuth2GrantTypes GrantType = TduxOAuth2GrantTypes::auth2Code;
  // Proof key for the code exchange (S256): a fresh verifier per attempt.
  bool PKCE = true;

  // Copies everything but the state.
  void Assign(const TduxHTTPOAuth2_Options& aSource) {
    ClientId = aSource.ClientId;
    ClientSecret = aSource.ClientSecret;
    Password = aSource.Password;
    Username = aSource.Username;
    GrantType = aSource.GrantType;
    PKCE = aSource.PKCE;
  }
  // The current state; reading it while empty makes a new one (32 upper-case hexadecimal digits).
  const std::string& State() {
    if (FState.empty()) FState = NewGuidText();
    return FState;
  }
  void SetState(std::string aValue) { FState = std::move(aValue); }

private:
  std::string FState;
};

// What each HTTP/1.1 client of a token request gets: the traffic log (on when FileName is set) and TLS.
class TduxHTTPClient_Options {
public:
  TduxHttpLogFile LogOptions;
  TduxIdHTTPTLS_Options TLSOptions;
  void Assign(const TduxHTTPClient_Options& aSource) {
    LogOptions.Assign(aSource.LogOptions);
    TLSOptions.Assign(aSource.TLSOptions);
  }
};

using TduxOAuth2BeforeAuthorizeCodeEvent =
    std::function<void(TduxComponent_Base* Sender, std::string& URL, bool& Handled)>;
using TduxOAuth2AfterAuthorizeCodeEvent =
    std::function<void(TduxComponent_Base* Sender, const std::string& Code, const std::string& State,
                       const std::string& Scope, const std::string& RawParams, bool& Handled)>;
using TduxOAuth2ErrorAuthorizeCodeEvent =
    std::function<void(TduxComponent_Base* Sender, const std::string& Error, const std::string& Error_Description,
                       const std::string& Error_URI, const std::string& State, const std::string& RawParams)>;
using TduxOAuth2BeforeTokenEvent =
    std::function<void(TduxComponent_Base* Sender, std::string& URL, std::string& Parameters, bool& Handled)>;
using TduxOAuth2AfterTokenEvent = std::function<void(
    TduxComponent_Base* Sender, const std::string& Access_Token, const std::string& Token_Type,
    const std::string& Expires_In, const std::string& Refresh_Token, const std::string& Scope,
    const std::string& RawParams, bool& Handled)>;
using TduxOAuth2ErrorTokenEvent =
    std::function<void(TduxComponent_Base* Sender, const std::string& Error, const std::string& Error_Description,
                       const std::string& Error_URI, const std::string& RawParams)>;
using TduxOAuth2HTTPResponseEvent = std::function<void(TduxComponent_Base* Sender, int& Code, std::string& Text)>;

class TduxHTTPComponentClient_OAuth2 : public TduxHTTPComponentClient_OAuth, public IduxHTTPAuthTokenRefresh {
public:
  static constexpr const char* kSuccessText = "The operation was successful, you can close your browser now.";
  // The page of a redirect whose state is not the one of the sign-in in progress.
  static constexpr const char* kStateMismatchText =
      "This answer does not belong to the sign-in in progress. Start the sign-in again from the program.";
  // The page of a sign-in that did not end with a stored token: this, then why.
  static constexpr const char* kFailureText = "Sign-in failed: ";
  // The error CancelSignIn reports.
  static constexpr const char* kCancelledError = "sign_in_cancelled";
  static constexpr const char* kCancelledText = "Sign-in was cancelled.";

  TduxHTTPComponentClient_OAuth2();
  // Stops the timer and the listener, waiting for a redirect being answered.
  ~TduxHTTPComponentClient_OAuth2() override;

  // Begins the configured grant: the code grant starts the listener and opens the consent page; the
  // client-credentials grant starts the listener and requests the token at once.
  void Start() override;
  // Stops the listener and the refresh timer.
  void Stop() override;
  // Trades the refresh token for a new access token now, on the calling thread. A token the endpoint refuses
  // as "invalid_grant" is forgotten (RefreshToken() turns empty, no refresh stays scheduled) before the
  // refusal is reported.
  void Refresh(const std::string& aRefreshToken) override;
  // Ends the code grant that waits for the browser's redirect, from any thread and without waiting: the
  // attempt's state is dropped (its redirect no longer matches) and OnAuthTokenError reports kCancelledError
  // with kCancelledText at once, so the one waiting for the token goes on; what that report raises stays
  // here. The listener keeps running until Stop. False (and nothing reported) when no redirect is awaited.
  bool CancelSignIn();
  // Whether a code grant waits for the browser's redirect.
  bool SignInPending() const;

  TduxHTTPOAuth2_Options OAuth2Options() const;
  void SetOAuth2Options(const TduxHTTPOAuth2_Options& aValue);
  TduxHTTPClient_Options HTTPClientOptions() const;
  void SetHTTPClientOptions(const TduxHTTPClient_Options& aValue);

  // The state of the current attempt (made when empty), as the redirect must carry it.
  std::string State();
  std::string RefreshToken() const;
  int64_t ExpiresIn() const;
  // Whether a refresh is scheduled, and its interval in ms.
  bool RefreshScheduled() const;
  int32_t RefreshInterval() const;

  TduxEventProperty<TduxOAuth2AfterAuthorizeCodeEvent> OnAfterAuthorizeCode;
  TduxEventProperty<TduxOAuth2BeforeAuthorizeCodeEvent> OnBeforeAuthorizeCode;
  TduxEventProperty<TduxOAuth2ErrorAuthorizeCodeEvent> OnErrorAuthorizeCode;
  TduxEventProperty<TduxOAuth2BeforeTokenEvent> OnBeforeAccessToken;
  TduxEventProperty<TduxOAuth2AfterTokenEvent> OnAfterAccessToken;
  TduxEventProperty<TduxOAuth2ErrorTokenEvent> OnErrorAccessToken;
  TduxEventProperty<TduxOAuth2BeforeTokenEvent> OnBeforeRefreshToken;
  TduxEventProperty<TduxOAuth2AfterTokenEvent> OnAfterRefreshToken;
  TduxEventProperty<TduxOAuth2ErrorTokenEvent> OnErrorRefreshToken;
  TduxEventProperty<TduxOAuth2HTTPResponseEvent> OnHTTPResponse;

protected:
  virtual void DoRefreshTimer();
  virtual void DoRefreshTimerException(const std::exception_ptr& aException);
  // RequestAccessToken; true when the status is 200-299.
  virtual bool DoRequestAccessToken(const std::string& aCode, std::string& aReply, std::string& aPageText);
  virtual std::string DoBuildAuthURL();
  virtual void DoAuthorize();
  virtual void DoStart();
  virtual bool DoBeforeAuthorizeCode(std::string& aURL);
  virtual bool DoAfterAuthorizeCode(const std::string& aCode, const std::string& aState, const std::string& aScope,
                                    const std::string& aRawParams);
  virtual bool DoBeforeAccessToken(std::string& aURL, std::string& aParameters);
  virtual bool DoAfterAccessToken(const std::string& aAccess_Token, const std::string& aToken_Type,
                                  const std::string& aExpires_In, const std::string& aRefresh_Token,
                                  const std::string& aScope, const std::string& aRawParams);
  virtual void DoErrorAccessToken(const std::string& aError, const std::string& aError_Description,
                                  const std::string& aError_URI, const std::string& aRawParams);
  virtual bool DoBeforeRefreshToken(std::string& aURL, std::string& aParameters);
  virtual bool DoAfterRefreshToken(const std::string& aAccess_Token, const std::string& aToken_Type,
                                   const std::string& aExpires_In, const std::string& aRefresh_Token,
                                   const std::string& aScope, const std::string& aRawParams);
  virtual void DoErrorRefreshToken(const std::string& aError, const std::string& aError_Description,
                                   const std::string& aError_URI, const std::string& aRawParams);
  virtual void DoHTTPResponse(int& aCode, std::string& aText);
  // Only a GET of the redirect URI's path, naming its host and port, that carries "code" or "error" is the
  // provider's redirect: anything else gets 404 and ends nothing. A redirect whose state is not the current
  // one gets an error page (OnErrorAuthorizeCode tells of it) and the sign-in goes on waiting.
  void DoRedirectRequest(TduxIdContext& aContext, TduxIdHTTPRequestInfo& aRequest,
                         TduxIdHTTPResponseInfo& aResponse) override;
  bool IsRedirect(const TduxIdHTTPRequestInfo& aRequest) const;
  // The page of a sign-in that ended without a token: kFailureText and the reason (through OnHTTPResponse).
  void AnswerFailure(TduxIdHTTPResponseInfo& aResponse, int aStatus, const std::string& aReason);
  // The HTTP/1.1 client of one token request.
  virtual std::unique_ptr<TduxIdHTTP> CreateHTTPClient();

  void DoErrorAuthorizeCode(const std::string& aError, const std::string& aError_Description,
                            const std::string& aError_URI, const std::string& aState, const std::string& aRawParams);
  // Code exchange (or client credentials with an empty code). aStatus is 0 when nothing was requested.
  void RequestAccessToken(const std::string& aCode, int& aStatus, std::string& aPageText, std::string& aReply);
  void RequestRefreshToken(const std::string& aRefreshToken);
  // Drops a refresh token the endpoint refused, unless another has taken its place, and stops the timer.
  void ForgetRefreshToken(const std::string& aRefreshToken);
  // Arms the timer for one refresh after aSeconds; beyond what an int32 of ms holds it stays off.
  void ScheduleRefresh(int64_t aSeconds);
  // Ends the refresh timer and the listener, waiting for what runs on their threads; no report comes from
  // this object afterwards. The destructor calls it; a class that overrides what those threads call
  // (the token events among them) calls it first in its own destructor, while its overrides still exist.
  void ShutdownThreads();

private:
  struct TPost {
    bool Requested = false;  // false: the URL was not https, nothing was sent
    bool Answered = false;   // a reply with a status arrived
    bool ProtocolError = false;  // the status was not 2xx
    int Status = 0;
    std::string Body;
    std::string Failure;     // message of a failure without a reply
    std::exception_ptr FailureException;
  };
  TPost PostTokenRequest(const std::string& aURL, const std::string& aParameters);
  void DisableTimer();
  void StopTimer();

  mutable std::mutex FStateLock;  // refresh token, expiry, options, verifier
  TduxHTTPOAuth2_Options FOAuth2Options;
  TduxHTTPClient_Options FHTTPClientOptions;
  std::string FRefreshToken;
  int64_t FExpiresIn = 0;
  std::string FCodeVerifier;
  // Set when the consent page opens, cleared when its redirect arrives, by CancelSignIn and by Stop.
  bool FSignInPending = false;

  mutable std::mutex FTimerLock;
  std::unique_ptr<TduxTimer> FTimer;
  std::shared_ptr<TduxLifeGuard> FLife;
};
