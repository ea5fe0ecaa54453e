/*
 * Keeps the bearer token an HTTP client puts on its requests, shared between the thread that makes
 * a request and whatever thread the token source reports on, under one lock and one condition
 * variable. ApplyAuthToken reads the options and, when no token is held, attaches the source,
 * starts it and waits in WaitForToken. The source's events run through the lambdas
 * AttachTokenSource installs, which store the token or the error and count each report through
 * TReportScope. The count taken before Start lets the wait tell a new report from an old one. A
 * shared life guard lets DetachTokenSources cut off reports that come after the client is gone.
 */
#include "duxHTTP_Authentication.h"

#include <chrono>

#include "duxHTTP_JWT_Client.h"
#include "duxSocket_Classes.h"

// The guard is made with the holder and copied into every event lambda, so a lambda that outlives
// the holder can still check whether it may touch it.
TduxHTTPAuthTokenHolder::TduxHTTPAuthTokenHolder() : FTokenLife(std::make_shared<TduxLifeGuard>()) {}

// Each client detaches in its own destructor already; this only covers a client that forgot to.
TduxHTTPAuthTokenHolder::~TduxHTTPAuthTokenHolder() { DetachTokenSources(); }

// Returns a copy taken under the lock, so the caller reads the source pointers and ReadTimeout
// without holding it while another thread calls SetAuthentication.
TduxHTTPAuthentication_Options TduxHTTPAuthTokenHolder::Authentication() const {
  std::lock_guard<std::mutex> g(FAuthenticationLock);
  TduxHTTPAuthentication_Options copy;
  copy.Assign(FAuthentication);
  return copy;
}

void TduxHTTPAuthTokenHolder::SetAuthentication(const TduxHTTPAuthentication_Options& aValue) {
  std::lock_guard<std::mutex> g(FAuthenticationLock);
  FAuthentication.Assign(aValue);
}

// The lock is released before notify_all; a waiter then sees a non-empty token and, with no report
// running, its wait ends.
void TduxHTTPAuthTokenHolder::SetBearerToken(const std::string& aToken, const std::string& aTokenType,
                                             TDateTime aExpiry) {
  {
    std::lock_guard<std::mutex> g(FTokenLock);
    FAuthToken = aToken;
    FAuthTokenType = aTokenType;
    FAuthTokenExpiry = aExpiry;
  }
  FTokenCond.notify_all();
}

std::string TduxHTTPAuthTokenHolder::AuthToken() const {
  std::lock_guard<std::mutex> g(FTokenLock);
  return FAuthToken;
}

std::string TduxHTTPAuthTokenHolder::AuthTokenType() const {
  std::lock_guard<std::mutex> g(FTokenLock);
  return FAuthTokenType;
}

TDateTime TduxHTTPAuthTokenHolder::AuthTokenExpiry() const {
  std::lock_guard<std::mutex> g(FTokenLock);
  return FAuthTokenExpiry;
}

void TduxHTTPAuthTokenHolder::WakeTokenWait() {
  {
    // Taking the lock orders the wake after a waiter's check of its condition.
    std::lock_guard<std::mutex> g(FTokenLock);
  }
  FTokenCond.notify_all();
}

// After Kill, a lambda that builds its TduxLifeScope finds it false and returns without touching
// the holder.
void TduxHTTPAuthTokenHolder::DetachTokenSources() { FTokenLife->Kill(); }

namespace {

// Marks a report of the token source as running for its whole length, whatever its handlers do: the waiting
// request goes on only once the report has been handled in full.
struct TReportScope {
  // These refer to the holder's own lock, condition variable and counters, so the scope is only
  // built inside a lambda whose life scope check has passed.
  std::mutex& Lock;
  std::condition_variable& Cond;
  int& Running;
  uint64_t& Reports;
  // Raising Running under the lock keeps a waiter whose check needs Running == 0 waiting while the
  // handlers run.
  TReportScope(std::mutex& aLock, std::condition_variable& aCond, int& aRunning, uint64_t& aReports)
      : Lock(aLock), Cond(aCond), Running(aRunning), Reports(aReports) {
    std::lock_guard<std::mutex> g(Lock);
    ++Running;
  }
  // Runs during unwinding too, so a handler that throws still ends the report. Example: Reports is
  // 4 when the request starts the source; when this destructor brings it to 5 with Running back at
  // 0, the wait ends even if the token is empty.
  ~TReportScope() {
    {
      std::lock_guard<std::mutex> g(Lock);
      --Running;
      ++Reports;
    }
    Cond.notify_all();
  }
};

}  // namespace

// Each call replaces the source's two handlers; the lambdas hold a copy of the guard's shared
// pointer but only a raw this.
void TduxHTTPAuthTokenHolder::AttachTokenSource(TduxHTTPComponentClientAuthToken_Base& aSource) {
  auto life = FTokenLife;
  aSource.SetOnAuthToken([this, life](TduxComponent_Base* Sender, const std::string& TokenType,
                                      const std::string& Token, const std::string& Data) {
    TduxLifeScope scope(life);
    // A report that arrives after DetachTokenSources is dropped here.
    if (!scope) return;
    // Counted once stored and announced, so that even an empty token ends the wait, and the waiting request
    // does not overtake the client's own OnAuthToken.
    TReportScope report(FTokenLock, FTokenCond, FTokenReportsRunning, FTokenReports);
    HandleAuthToken(Sender, TokenType, Token, Data);
  });
  aSource.SetOnAuthTokenError([this, life](TduxComponent_Base* Sender, const std::string& Error,
                                           const std::string& ErrorDescription, const std::string& Data) {
    TduxLifeScope scope(life);
    if (!scope) return;
    TReportScope report(FTokenLock, FTokenCond, FTokenReportsRunning, FTokenReports);
    // HandleAuthTokenError raises on this thread, as it always has; the waiting request raises the same error.
    std::exception_ptr error;
    // HandleAuthTokenError is meant to throw; if it returns, an exception with the same text is
    // made so an error is always stored.
    try {
      HandleAuthTokenError(Sender, Error, ErrorDescription, Data);
      error = std::make_exception_ptr(std::runtime_error("Error " + Error + ". " + ErrorDescription));
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> g(FTokenLock);
      // FTokenErrorAt is taken before this report is counted, since the scope's destructor runs
      // later. Example: the request snapshots 4; this error is stored at 4 and passes the
      // request's check 4 >= 4, while one stored at 3 by an earlier round is ignored.
      FTokenError = error;
      FTokenErrorAt = FTokenReports;
    }
    // The reporting thread sees the failure too; TReportScope's destructor counts the report as
    // the exception leaves.
    std::rethrow_exception(error);
  });
}

// With aTimeout <= 0 it does not wait and checks once. An abort ends the wait early, but the
// result is still done(), so an aborted wait returns false unless a report has come.
bool TduxHTTPAuthTokenHolder::WaitForToken(int32_t aTimeout, uint64_t aReportsBefore) {
  std::unique_lock<std::mutex> g(FTokenLock);
  auto done = [this, aReportsBefore] {
    return FTokenReportsRunning == 0 && (!FAuthToken.empty() || FTokenReports != aReportsBefore);
  };
  if (aTimeout > 0) {
    FTokenCond.wait_for(g, std::chrono::milliseconds(aTimeout), [&] { return done() || TokenWaitAborted(); });
  }
  return done();
}

TduxAuthTokenResult TduxHTTPAuthTokenHolder::ApplyAuthToken(std::vector<std::string>& aHeaderLines) {
  const TduxHTTPAuthentication_Options auth = Authentication();
  // Without a source the header lines are left untouched.
  if (!auth.Token.OAuth && !auth.Token.JWT) return TduxAuthTokenResult::atrNoSource;
  bool empty;
  uint64_t reports;
  {
    std::lock_guard<std::mutex> g(FTokenLock);
    // With a JWT source a token past its expiry is cleared, which sends the request down the Start
    // path below.
    if (auth.Token.JWT && Now() > FAuthTokenExpiry) FAuthToken.clear();
    empty = FAuthToken.empty();
    // The count is read in the same locked step as the empty check and before Start, so any report
    // Start causes, even one fired inside Start itself, moves the count past this value.
    reports = FTokenReports;
  }
  if (empty) {
    // OAuth is taken when both are set.
    TduxHTTPComponentClientAuthToken_Base* source =
        auth.Token.OAuth ? auth.Token.OAuth : static_cast<TduxHTTPComponentClientAuthToken_Base*>(auth.Token.JWT);
    AttachTokenSource(*source);
    // What Start raises (no client id, a port in use, no browser, an unreadable key) is the caller's error.
    source->Start();
    const bool reported = WaitForToken(auth.Token.ReadTimeout, reports);
    std::exception_ptr error;
    bool haveToken;
    {
      std::lock_guard<std::mutex> g(FTokenLock);
      haveToken = !FAuthToken.empty();
      // Only an error from this round counts: one stored at or after the snapshot.
      if (FTokenError && FTokenErrorAt >= reports) error = FTokenError;
    }
    // A token, once present, wins over a recorded error.
    if (!haveToken) {
      if (error) std::rethrow_exception(error);
      // No token, no error, no report: the wait ended by abort or by ReadTimeout. A report with an
      // empty token falls through to atrEmpty below.
      if (!reported) return TokenWaitAborted() ? TduxAuthTokenResult::atrAborted : TduxAuthTokenResult::atrTimedOut;
    }
  }
  // Read again under the lock, since a report may have replaced the token after the check above.
  std::string token, type;
  {
    std::lock_guard<std::mutex> g(FTokenLock);
    token = FAuthToken;
    type = FAuthTokenType;
  }
  if (token.empty()) return TduxAuthTokenResult::atrEmpty;
  // Walks backwards so erasing does not skip the next line. Any line whose first 13 characters are
  // "authorization" in any case is removed, e.g. "AUTHORIZATION: Basic x".
  for (std::size_t i = aHeaderLines.size(); i-- > 0;) {
    if (LowerCase(aHeaderLines[i].substr(0, 13)) == "authorization")
      aHeaderLines.erase(aHeaderLines.begin() + static_cast<std::ptrdiff_t>(i));
  }
  aHeaderLines.push_back("Authorization: " + type + " " + token);
  return TduxAuthTokenResult::atrApplied;
}

void TduxHTTPAuthTokenHolder::HandleAuthToken(TduxComponent_Base*, const std::string& TokenType,
                                              const std::string& Token, const std::string&) {
  const auto auth = Authentication();
  TDateTime expiry = 0;
  bool setExpiry = false;
  if (!Token.empty() && auth.Token.JWT) {
    // RefreshTokenAfter is divided by 86400 into a fraction of a TDateTime day, e.g. 3600 gives
    // 1/24, an hour on a TDateTime counting days.
    expiry = Now() + static_cast<double>(auth.Token.JWT->JWTOptions().RefreshTokenAfter) / 86400.0;
    setExpiry = true;
  }
  {
    std::lock_guard<std::mutex> g(FTokenLock);
    FAuthTokenType = TokenType;
    FAuthToken = Token;
    // Otherwise the previous expiry stays as it was.
    if (setExpiry) FAuthTokenExpiry = expiry;
  }
  FTokenCond.notify_all();
}
