/*
 * Adds to the HTTP/2 client base the OnAuthToken and OnAuthTokenError events and an OAuth refresh;
 * both handlers chain to the base, so the token is stored before OnAuthToken fires and
 * OnAuthTokenError runs before the base raises.
 */
#include "duxHTTP_Client.h"

TduxHTTPClient::~TduxHTTPClient() { ShutdownHTTP2(); }

bool TduxHTTPClient::RefreshToken(const std::string& aToken) {
  TduxHTTPComponentClientAuthToken_Base* source = Authentication().Token.OAuth;
  if (!source) return false;
  // Only a source that also implements the refresh interface can refresh.
  auto* refresh = dynamic_cast<IduxHTTPAuthTokenRefresh*>(source);
  if (!refresh) return false;
  // Attaching first makes the refresh's later report reach this client.
  AttachTokenSource(*source);
  refresh->Refresh(aToken);
  return false;
}

void TduxHTTPClient::HandleAuthToken(TduxComponent_Base* Sender, const std::string& TokenType,
                                     const std::string& Token, const std::string& Data) {
  TduxHTTP2CLient_Base::HandleAuthToken(Sender, TokenType, Token, Data);
  // Fired after the base stored the token, so the handler reads the new one.
  if (auto h = OnAuthToken.Get()) h(this, TokenType, Token, Data);
}

void TduxHTTPClient::HandleAuthTokenError(TduxComponent_Base* Sender, const std::string& Error,
                                          const std::string& ErrorDescription, const std::string& Data) {
  // Fired first, since the base raises and nothing after it would run.
  if (auto h = OnAuthTokenError.Get()) h(this, Error, ErrorDescription, Data);
  TduxHTTP2CLient_Base::HandleAuthTokenError(Sender, Error, ErrorDescription, Data);
}
