#pragma once
// The JWT client: signs the configured header and claims into a compact token and hands it to whoever
// listens for one.

#include <memory>
#include <string>

#include "duxHTTP_AuthToken.h"
#include "duxHTTP_JWT_Classes.h"
#include "duxHTTP_JWT_ES.h"
#include "duxHTTP_JWT_HMAC.h"
#include "duxHTTP_JWT_RSA.h"

class TduxHTTPComponentClient_JWT : public TduxHTTPComponentClientAuthToken_Base {
public:
  TduxHTTPComponentClient_JWT();
  ~TduxHTTPComponentClient_JWT() override;

  TduxHTTP_JWT_Client_Options& JWTOptions() { return *FJWTOptions; }
  const TduxHTTP_JWT_Client_Options& JWTOptions() const { return *FJWTOptions; }
  // Copies the given options (Assign); they are never shared.
  void SetJWTOptions(const TduxHTTP_JWT_Client_Options& aValue) { FJWTOptions->Assign(aValue); }

  // The compact token header.payload.signature, or empty text when alg is jwtNone. With
  // RefreshTokenAfter above 0 it first stamps iat with the current time and exp with iat plus
  // RefreshTokenAfter. Throws EduxHTTP_JWT when signing fails.
  std::string Sign();

  // Signs and reports through the events, exactly one of them: OnAuthToken ("Bearer", token, empty data)
  // or OnAuthTokenError ("JWT Error", the failure's message or "JWT Token cannot be empty.", empty data).
  // A signing failure never escapes; an exception thrown by a handler itself passes on to the caller.
  void Start() override;

protected:
  // Each returns the complete token for its family; an algorithm outside the family gets an empty
  // signature segment.
  virtual std::string DoSignHS();
  virtual std::string DoSignRS();
  virtual std::string DoSignES();

private:
  TduxHTTP_JWT_HMAC& JWTHMAC();
  TduxHTTP_JWT_RSA& JWTRSA();
  TduxHTTP_JWT_ES& JWTES();
  void ApplyOpenSSLOptions();
  template <class TSign>
  std::string BuildToken(const TBytes& aKey, TSign aSign);

  std::unique_ptr<TduxHTTP_JWT_HMAC> FJWTHMAC;
  std::unique_ptr<TduxHTTP_JWT_RSA> FJWTRSA;
  std::unique_ptr<TduxHTTP_JWT_ES> FJWTES;
  std::unique_ptr<TduxHTTP_JWT_Client_Options> FJWTOptions;
};
