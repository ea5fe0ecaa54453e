#pragma once
// Service accounts of the sandbox: a local stand-in for Google's service-account sign-in. An account signs a
// JWT with its private key and either trades it for an access token at the token endpoint (the JWT-bearer
// grant of RFC 7523, as oauth2.googleapis.com/token does) or sends it directly as its bearer token (Google's
// self-signed "JWT access token").
//
//   POST /token   grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer and assertion=<JWT>, as a form or as
//                 a JSON object (a body without a content type is read as JSON when it starts with "{"):
//                 200 {"access_token","expires_in","token_type":"Bearer"}; errors as Google's token endpoint
//                 answers them: 400 {"error":"invalid_grant","error_description":...}, invalid_scope,
//                 invalid_request, unsupported_grant_type, and 401 unauthorized_client for a "sub" of an
//                 account that may not act for users.
//
// The access tokens are the OAuth2 provider's own (its CheckAuthorization accepts them); this class only
// remembers whom each one stands for.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "duxSandbox_Router.h"

class TduxSandboxOAuth2Provider;

enum class TduxSandboxKeyType : unsigned char { sktRSA2048, sktECP256, sktECP384, sktECP521 };

struct TduxSandboxServiceAccount {
  std::string Email;         // "client_email" of the key file; the JWT's "iss"
  std::string KeyId;         // "private_key_id"; the JWT header's "kid"
  std::string PublicKeyPEM;  // SubjectPublicKeyInfo PEM ("BEGIN PUBLIC KEY"), RSA or EC
  std::string ClientId;      // "client_id": the numeric id Google gives every account
  // Domain-wide delegation: a "sub" naming a user other than the account itself is allowed.
  bool CanActForUsers = false;
};

// Whom a service-account token or self-signed JWT stands for.
struct TduxSandboxServiceAccountIdentity {
  std::string Email;  // the account's e-mail, or the user in "sub" it acts for
  std::string Scope;  // blank-separated
};

class TduxSandboxServiceAccounts {
public:
  static constexpr const char* kTokenPath = "/token";
  static constexpr const char* kGrantType = "urn:ietf:params:oauth:grant-type:jwt-bearer";
  static constexpr const char* kProjectId = "vantrel-sandbox";
  // The scope a self-signed JWT without a "scope" claim gets: the whole API its audience names.
  static constexpr const char* kCalendarScope = "https://www.googleapis.com/auth/calendar";
  // Longest accepted span from "iat" to "exp", and the clock difference tolerated on either side.
  static constexpr std::chrono::seconds kMaxAssertionLifetime{3600};
  static constexpr std::chrono::seconds kClockSkew{60};

  explicit TduxSandboxServiceAccounts(TduxSandboxOAuth2Provider& aProvider) : FProvider(aProvider) {}
  TduxSandboxServiceAccounts(const TduxSandboxServiceAccounts&) = delete;
  TduxSandboxServiceAccounts& operator=(const TduxSandboxServiceAccounts&) = delete;

  // Adds a key of an account (an account may have several keys, told apart by their key ids). A key with an
  // e-mail and key id already known replaces the earlier one. Throws std::invalid_argument for an empty
  // e-mail or key id, or a public key OpenSSL cannot read.
  void RegisterServiceAccount(const TduxSandboxServiceAccount& aAccount);
  // Makes a key pair, registers the account and returns its key file in Google's format ("type":
  // "service_account", "project_id", "private_key_id", "private_key" as PKCS #8 PEM, "client_email",
  // "client_id", "auth_uri", "token_uri", ...), with the URIs under aBaseURL ("https://127.0.0.1:<port>").
  // An empty aEmail picks a fresh "sandbox-<n>@vantrel-sandbox.iam.gserviceaccount.com".
  std::string CreateServiceAccount(const std::string& aBaseURL, const std::string& aEmail = {},
                                   bool aCanActForUsers = false,
                                   TduxSandboxKeyType aKeyType = TduxSandboxKeyType::sktRSA2048);

  // The JWT-bearer grant of a token request (the OAuth2 provider routes it here from both its token paths).
  void HandleGrant(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse);
  // "grant_type" of a token request's form or JSON body; empty when there is none or the body is malformed.
  static std::string GrantType(const TduxSandboxRequest& aRequest);

  // The identity behind an access token issued by /token; false for any other token.
  bool TokenIdentity(const std::string& aAccessToken, TduxSandboxServiceAccountIdentity& aIdentity) const;
  // Checks a self-signed JWT sent as the bearer token of an API request to the host aAuthority: signed by a
  // registered key, "iss" (and "sub", when present) the account's e-mail, short-lived and current, and either
  // a "scope" claim or an "aud" naming the Calendar API's root (the sandbox's or Google's, with or without
  // the trailing "/") or its host's root ("https://<host>/"). On failure aError says why.
  bool CheckSelfSignedJWT(const std::string& aJWT, const std::string& aAuthority,
                          TduxSandboxServiceAccountIdentity& aIdentity, std::string& aError) const;

  uint64_t TokensIssued() const;

  // ---- state kept across runs ----
  // The registered accounts (public keys only) and the count that names new ones; the provider's SaveState
  // carries it. LoadState replaces both; it throws std::runtime_error for a state it cannot read (or a key
  // OpenSSL cannot), changing nothing then.
  nlohmann::json SaveState() const;
  void LoadState(const nlohmann::json& aState);

private:
  nlohmann::json SaveStateLocked() const;
  struct TIdentity {
    TduxSandboxServiceAccountIdentity Identity;
    std::chrono::steady_clock::time_point Expires;
  };
  struct TVerified;
  // Signature, issuer, key id and times of a JWT; the error texts are those of Google's token endpoint.
  bool Verify(const std::string& aJWT, TVerified& aResult, std::string& aError, std::string& aDescription) const;

  TduxSandboxOAuth2Provider& FProvider;
  mutable std::mutex FLock;
  std::vector<TduxSandboxServiceAccount> FAccounts;
  std::map<std::string, TIdentity> FIdentities;
  uint64_t FCreated = 0;
  uint64_t FTokensIssued = 0;
};
