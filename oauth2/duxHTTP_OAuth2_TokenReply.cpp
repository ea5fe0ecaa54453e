/*
 * Turns the JSON body of a token endpoint's reply into the fields of a success or an error reply,
 * and checks that the access token and token type hold no CR, LF or NUL. Every field is text. It
 * is empty when its member is absent, null, an object or a list, so callers test for emptiness
 * rather than presence.
 */
#include "duxHTTP_OAuth2_TokenReply.h"

#include <utility>

#include "duxJSON.h"

namespace {

// A member of a reply as text: strings with their escapes decoded, numbers and words as written.
std::string MemberText(const IduxJSON& aDoc, std::string_view aName) {
  const IduxObjectJSON node = aDoc->GetNode(aName);
  if (!node) return {};
  switch (node->JSONType()) {
    case TduxJSONtype::duxJSONObject:
    case TduxJSONtype::duxJSONList:
    case TduxJSONtype::duxJSONUndefined:
    case TduxJSONtype::duxJSONNull:
      return {};
    case TduxJSONtype::duxJSONString:
      return JSONUnescape(node->AsText());
    // Numbers and words come back as written, so an expires_in of 3600 gives the text "3600".
    default:
      return node->AsText();
  }
}

}  // namespace

TduxOAuth2TokenReply ReadOAuth2TokenReply(std::string_view aBody) {
  const IduxJSON doc = TduxJSON::Create();
  doc->Read(aBody);
  TduxOAuth2TokenReply reply;
  reply.Access_Token = MemberText(doc, "access_token");
  reply.Token_Type = MemberText(doc, "token_type");
  reply.Expires_In = MemberText(doc, "expires_in");
  reply.Refresh_Token = MemberText(doc, "refresh_token");
  reply.Scope = MemberText(doc, "scope");
  return reply;
}

std::string OAuth2TokenReplyProblem(const TduxOAuth2TokenReply& aReply) {
  // The explicit length of 3 keeps the NUL in the set, because a view built from the bare literal
  // would end at it.
  static constexpr std::string_view kBreaks("\r\n\0", 3);
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"access_token", &aReply.Access_Token},
                                    {"token_type", &aReply.Token_Type}}) {
    if (value->find_first_of(kBreaks) != std::string::npos)
      return std::string("The token reply is unusable: its ") + name + " holds a CR, LF or NUL character.";
  }
  // Empty text means both fields are usable.
  return {};
}

TduxOAuth2ErrorReply ReadOAuth2ErrorReply(std::string_view aBody) {
  const IduxJSON doc = TduxJSON::Create();
  doc->Read(aBody);
  TduxOAuth2ErrorReply reply;
  reply.Error = MemberText(doc, "error");
  reply.Error_Description = MemberText(doc, "error_description");
  reply.Error_URI = MemberText(doc, "error_uri");
  return reply;
}

