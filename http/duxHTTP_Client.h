#pragma once
// The HTTP client of the program: the HTTP/2 client base plus the token events and the OAuth refresh.

#include <string>

#include "duxHTTP2_Client.h"

// What an OAuth token source offers beyond Start: renewing the token from a refresh token. The result
// arrives later through the source's OnAuthToken or OnAuthTokenError.
class IduxHTTPAuthTokenRefresh {
public:
  virtual ~IduxHTTPAuthTokenRefresh() = default;
  virtual void Refresh(const std::string& aToken) = 0;
};

class TduxHTTPClient : public TduxHTTP2CLient_Base {
public:
  TduxHTTPClient() = default;
  ~TduxHTTPClient() override;

  // With an OAuth source attached (one that can refresh): points its token events at this client and asks it
  // to refresh. Returns false in every case; the new token arrives later.
  bool RefreshToken(const std::string& aToken);

  // A token has been stored (Sender is this client), or a token source has failed. Both run on the thread
  // the token source reports on.
  TduxEventProperty<TduxOnAuthToken> OnAuthToken;
  TduxEventProperty<TduxOnAuthTokenError> OnAuthTokenError;

protected:
  void HandleAuthToken(TduxComponent_Base* Sender, const std::string& TokenType, const std::string& Token,
                       const std::string& Data) override;
  // Fires OnAuthTokenError, then raises "Error %s. %s".
  void HandleAuthTokenError(TduxComponent_Base* Sender, const std::string& Error,
                            const std::string& ErrorDescription, const std::string& Data) override;
};
