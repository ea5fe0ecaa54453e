#pragma once
// Token events and the base of every token source (the OAuth2 client and the JWT client).
// The HTTP clients point a source's events at their own handlers, call Start and wait for the token.

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "duxBase_Classes.h"

// A token is ready. Data is the raw token reply when there is one.
using TduxOnAuthToken = std::function<void(TduxComponent_Base* Sender, const std::string& TokenType,
                                           const std::string& Token, const std::string& Data)>;
// Obtaining a token failed. Data is the raw reply or parameters when there are any.
using TduxOnAuthTokenError = std::function<void(TduxComponent_Base* Sender, const std::string& Error,
                                                const std::string& ErrorDescription, const std::string& Data)>;

class TduxHTTPComponentClientAuthToken_Base : public TduxComponent_Base {
public:
  TduxHTTPComponentClientAuthToken_Base() = default;
  ~TduxHTTPComponentClientAuthToken_Base() override = default;

  // Begins obtaining a token; the outcome arrives through OnAuthToken or OnAuthTokenError, either inside
  // this call (the JWT client) or later on another thread (the OAuth2 client).
  virtual void Start() = 0;

  // The handlers may be replaced from one thread while a source reports on another, so each is read and
  // written under a lock and called on a copy, outside the lock.
  TduxOnAuthToken OnAuthToken() const {
    std::lock_guard<std::mutex> lock(FEventLock);
    return FOnAuthToken;
  }
  void SetOnAuthToken(TduxOnAuthToken aValue) {
    std::lock_guard<std::mutex> lock(FEventLock);
    FOnAuthToken = std::move(aValue);
  }
  TduxOnAuthTokenError OnAuthTokenError() const {
    std::lock_guard<std::mutex> lock(FEventLock);
    return FOnAuthTokenError;
  }
  void SetOnAuthTokenError(TduxOnAuthTokenError aValue) {
    std::lock_guard<std::mutex> lock(FEventLock);
    FOnAuthTokenError = std::move(aValue);
  }

protected:
  // Fire the events with this source as Sender, when a handler is assigned. An exception thrown by a
  // handler passes on to whoever raised the event (the HTTP clients rely on that for their error path).
  virtual void DoAuthToken(const std::string& TokenType, const std::string& Token, const std::string& Data) {
    TduxOnAuthToken handler = OnAuthToken();
    if (handler) handler(this, TokenType, Token, Data);
  }
  virtual void DoAuthTokenError(const std::string& Error, const std::string& ErrorDescription,
                                const std::string& Data) {
    TduxOnAuthTokenError handler = OnAuthTokenError();
    if (handler) handler(this, Error, ErrorDescription, Data);
  }

private:
  mutable std::mutex FEventLock;
  TduxOnAuthTokenError FOnAuthTokenError;
  TduxOnAuthToken FOnAuthToken;
};
