#pragma once
// The bearer token both HTTP clients (HTTP/2 and HTTP/1.1) hold: the token source they ask, the wait for its
// report, and the authorization line every request then carries.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "duxBase_Helpers.h"
#include "duxHTTP_AuthToken.h"
#include "duxHTTP_HeaderCheck.h"

class TduxHTTPComponentClient_JWT;
class TduxLifeGuard;


// The token sources are not owned. OAuth is consulted first; at most one of the two is expected to be set.
class TduxHTTPAuthentication_Token {
public:
  TduxHTTPComponentClient_JWT* JWT = nullptr;
  TduxHTTPComponentClientAuthToken_Base* OAuth = nullptr;
  // Milliseconds a request waits for a token from a source that reports it later.
  int32_t ReadTimeout = 60000;
  void Assign(const TduxHTTPAuthentication_Token& aSource) {
    JWT = aSource.JWT;
    OAuth = aSource.OAuth;
    ReadTimeout = aSource.ReadTimeout;
  }
};

class TduxHTTPAuthentication_Options {
public:
  TduxHTTPAuthentication_Token Token;
  void Assign(const TduxHTTPAuthentication_Options& aSource) { Token.Assign(aSource.Token); }
};

// The names each client's options go by.
using TduxHTTP2_Authentication_Token = TduxHTTPAuthentication_Token;
using TduxHTTP2_Authentication_Options = TduxHTTPAuthentication_Options;
using TduxIdHTTPAuthentication_Options = TduxHTTPAuthentication_Options;

// How ApplyAuthToken ended.
enum class TduxAuthTokenResult : unsigned char {
  atrNoSource,  // no token source is attached: the request goes out as it is
  atrApplied,   // the authorization line is in the request
  atrEmpty,     // the source reported an empty token: the request goes out without an authorization line
  atrTimedOut,  // the source reported nothing within ReadTimeout
  atrAborted,   // the wait was ended by the client (TokenWaitAborted)
};

// Held by each HTTP client. The token is written by whatever thread the source reports on and read by the
// thread that makes the request, so every access goes through one lock.
class TduxHTTPAuthTokenHolder {
public:
  TduxHTTPAuthTokenHolder();
  virtual ~TduxHTTPAuthTokenHolder();

  TduxHTTPAuthentication_Options Authentication() const;
  void SetAuthentication(const TduxHTTPAuthentication_Options& aValue);

  // Stores the token, its type and the local time after which it is dropped (0: never) and nothing else.
  virtual void SetBearerToken(const std::string& aToken, const std::string& aTokenType, TDateTime aExpiry);
  std::string AuthToken() const;
  std::string AuthTokenType() const;
  TDateTime AuthTokenExpiry() const;

protected:
  // With a token source attached: drops a JWT token past its expiry; without a token, points the source's
  // events at HandleAuthToken / HandleAuthTokenError, calls its Start and waits up to ReadTimeout ms for the
  // token (waking at once when it arrives or TokenWaitAborted turns true). With a token, replaces every
  // "authorization" line of aHeaderLines by "Authorization: <type> <token>".
  // The wait ends only once the source's report has been handled in full, so every OnAuthToken and
  // OnAuthTokenError it fires has run by then. What Start raises passes on; an error the source reports
  // while the request waits is raised as HandleAuthTokenError raised it.
  TduxAuthTokenResult ApplyAuthToken(std::vector<std::string>& aHeaderLines);
  // Stores the reported token (and, with a JWT source, its expiry) and wakes the wait.
  virtual void HandleAuthToken(TduxComponent_Base* Sender, const std::string& TokenType, const std::string& Token,
                               const std::string& Data);
  // Raises the client's own exception with "Error %s. %s".
  virtual void HandleAuthTokenError(TduxComponent_Base* Sender, const std::string& Error,
                                    const std::string& ErrorDescription, const std::string& Data) = 0;
  // A client that is shutting down ends the wait early.
  virtual bool TokenWaitAborted() const { return false; }
  // Wakes the token wait so that it checks TokenWaitAborted again.
  void WakeTokenWait();
  // Called first by the destructor of each client: after it no token report reaches the client.
  void DetachTokenSources();
  // Points the source's events at HandleAuthToken / HandleAuthTokenError; reports that arrive after
  // DetachTokenSources are dropped.
  void AttachTokenSource(TduxHTTPComponentClientAuthToken_Base& aSource);

private:
  // Waits until a report newer than aReportsBefore arrives (a token, an empty one, or an error).
  bool WaitForToken(int32_t aTimeout, uint64_t aReportsBefore);

  mutable std::mutex FTokenLock;
  std::condition_variable FTokenCond;
  std::string FAuthToken;
  std::string FAuthTokenType;
  TDateTime FAuthTokenExpiry = 0;
  // Reports of the token source so far; a failed or empty report ends the wait as a token does. A report
  // is counted once its handlers have run; while one runs, the wait goes on.
  uint64_t FTokenReports = 0;
  int FTokenReportsRunning = 0;
  // The last error a source reported, as HandleAuthTokenError raised it, and the report count when it came.
  std::exception_ptr FTokenError;
  uint64_t FTokenErrorAt = 0;
  mutable std::mutex FAuthenticationLock;
  TduxHTTPAuthentication_Options FAuthentication;
  std::shared_ptr<TduxLifeGuard> FTokenLife;
};
