// The token-reply reader on any bytes a token endpoint might send: no crash, no sanitizer report, no
// exception, and a member that reads as a plain string is never longer than the reply.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "duxHTTP_OAuth2_TokenReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string_view text(reinterpret_cast<const char*>(aData), aSize);
  const TduxOAuth2TokenReply reply = ReadOAuth2TokenReply(text);
  const TduxOAuth2ErrorReply error = ReadOAuth2ErrorReply(text);
  // Decoding escapes only ever shortens a value (an escape of six characters becomes at most four bytes).
  for (const std::string* member : {&reply.Access_Token, &reply.Token_Type, &reply.Expires_In,
                                    &reply.Refresh_Token, &reply.Scope, &error.Error, &error.Error_Description,
                                    &error.Error_URI}) {
    if (member->size() > aSize) std::abort();
  }
  return 0;
}
