#include "duxHTTP_OAuth2_TokenReply.h"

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

TduxOAuth2ErrorReply ReadOAuth2ErrorReply(std::string_view aBody) {
  const IduxJSON doc = TduxJSON::Create();
  doc->Read(aBody);
  TduxOAuth2ErrorReply reply;
  reply.Error = MemberText(doc, "error");
  reply.Error_Description = MemberText(doc, "error_description");
  reply.Error_URI = MemberText(doc, "error_uri");
  return reply;
}

