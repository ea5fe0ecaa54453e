#include "duxHTTP_Authentication.h"

#include <chrono>

#include "duxHTTP_JWT_Client.h"
#include "duxSocket_Classes.h"

TduxHTTPAuthTokenHolder::TduxHTTPAuthTokenHolder() : FTokenLife(std::make_shared<TduxLifeGuard>()) {}

// Each client detaches in its own destructor already; this only covers a client that forgot to.
TduxHTTPAuthTokenHolder::~TduxHTTPAuthTokenHolder() { DetachTokenSources(); }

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

void TduxHTTPAuthTokenHolder::DetachTokenSources() { FTokenLife->Kill(); }

void TduxHTTPAuthTokenHolder::AttachTokenSource(TduxHTTPComponentClientAuthToken_Base& aSource) {
  auto life = FTokenLife;
  aSource.SetOnAuthToken([this, life](TduxComponent_Base* Sender, const std::string& TokenType,
                                      const std::string& Token, const std::string& Data) {
    TduxLifeScope scope(life);
    if (!scope) return;
    HandleAuthToken(Sender, TokenType, Token, Data);
    // Counted once stored, so that even an empty token ends the wait.
    {
      std::lock_guard<std::mutex> g(FTokenLock);
      ++FTokenReports;
    }
    FTokenCond.notify_all();
  });
  aSource.SetOnAuthTokenError([this, life](TduxComponent_Base* Sender, const std::string& Error,
                                           const std::string& ErrorDescription, const std::string& Data) {
    TduxLifeScope scope(life);
    if (!scope) return;
    // The waiting request learns at once that no token is coming (HandleAuthTokenError raises on this thread).
    {
      std::lock_guard<std::mutex> g(FTokenLock);
      ++FTokenReports;
    }
    FTokenCond.notify_all();
    HandleAuthTokenError(Sender, Error, ErrorDescription, Data);
  });
}

bool TduxHTTPAuthTokenHolder::WaitForToken(int32_t aTimeout, uint64_t aReportsBefore) {
  std::unique_lock<std::mutex> g(FTokenLock);
  if (aTimeout > 0) {
    FTokenCond.wait_for(g, std::chrono::milliseconds(aTimeout), [this, aReportsBefore] {
      return !FAuthToken.empty() || FTokenReports != aReportsBefore || TokenWaitAborted();
    });
  }
  return !FAuthToken.empty();
}

void TduxHTTPAuthTokenHolder::ApplyAuthToken(std::vector<std::string>& aHeaderLines) {
  const TduxHTTPAuthentication_Options auth = Authentication();
  if (!auth.Token.OAuth && !auth.Token.JWT) return;
  bool empty;
  uint64_t reports;
  {
    std::lock_guard<std::mutex> g(FTokenLock);
    if (auth.Token.JWT && Now() > FAuthTokenExpiry) FAuthToken.clear();
    empty = FAuthToken.empty();
    reports = FTokenReports;
  }
  if (empty) {
    TduxHTTPComponentClientAuthToken_Base* source =
        auth.Token.OAuth ? auth.Token.OAuth : static_cast<TduxHTTPComponentClientAuthToken_Base*>(auth.Token.JWT);
    AttachTokenSource(*source);
    source->Start();
    WaitForToken(auth.Token.ReadTimeout, reports);
  }
  std::string token, type;
  {
    std::lock_guard<std::mutex> g(FTokenLock);
    token = FAuthToken;
    type = FAuthTokenType;
  }
  if (token.empty()) return;
  for (std::size_t i = aHeaderLines.size(); i-- > 0;) {
    if (LowerCase(aHeaderLines[i].substr(0, 13)) == "authorization")
      aHeaderLines.erase(aHeaderLines.begin() + static_cast<std::ptrdiff_t>(i));
  }
  aHeaderLines.push_back("Authorization: " + type + " " + token);
}

void TduxHTTPAuthTokenHolder::HandleAuthToken(TduxComponent_Base*, const std::string& TokenType,
                                              const std::string& Token, const std::string&) {
  const auto auth = Authentication();
  TDateTime expiry = 0;
  bool setExpiry = false;
  if (!Token.empty() && auth.Token.JWT) {
    expiry = Now() + static_cast<double>(auth.Token.JWT->JWTOptions().RefreshTokenAfter) / 86400.0;
    setExpiry = true;
  }
  {
    std::lock_guard<std::mutex> g(FTokenLock);
    FAuthTokenType = TokenType;
    FAuthToken = Token;
    if (setExpiry) FAuthTokenExpiry = expiry;
  }
  FTokenCond.notify_all();
}
