#pragma once
// Reading what a token endpoint answers. The reply comes from the network: reading never throws, and what
// is not there (or not a scalar) reads as empty.

#include <string>
#include <string_view>

// The members of a token reply, as texts; missing ones are empty.
struct TduxOAuth2TokenReply {
  std::string Access_Token;
  std::string Token_Type;
  std::string Expires_In;
  std::string Refresh_Token;
  std::string Scope;
};
TduxOAuth2TokenReply ReadOAuth2TokenReply(std::string_view aBody);
// Why a token reply cannot be used, empty when it can: an access token or token type holding CR, LF or NUL
// would break the authorization header it is sent in ("The token reply is unusable: ...").
std::string OAuth2TokenReplyProblem(const TduxOAuth2TokenReply& aReply);

// The members of an error reply; missing ones are empty.
struct TduxOAuth2ErrorReply {
  std::string Error;
  std::string Error_Description;
  std::string Error_URI;
};
TduxOAuth2ErrorReply ReadOAuth2ErrorReply(std::string_view aBody);

