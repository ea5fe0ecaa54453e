#include <gtest/gtest.h>

#include <string>

#include "duxBase_Helpers.h"

namespace {

std::string Stars(std::size_t n) { return std::string(n, '*'); }

std::string FromHex(const std::string& aHex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < aHex.size(); i += 2) out += static_cast<char>(std::stoi(aHex.substr(i, 2), nullptr, 16));
  return out;
}

// An HTTP/2 frame: 24-bit length, type, flags, stream id.
std::string Frame(uint8_t aType, uint8_t aFlags, uint32_t aStream, const std::string& aPayload) {
  std::string f;
  f += static_cast<char>((aPayload.size() >> 16) & 0xFF);
  f += static_cast<char>((aPayload.size() >> 8) & 0xFF);
  f += static_cast<char>(aPayload.size() & 0xFF);
  f += static_cast<char>(aType);
  f += static_cast<char>(aFlags);
  f += static_cast<char>((aStream >> 24) & 0x7F);
  f += static_cast<char>((aStream >> 16) & 0xFF);
  f += static_cast<char>((aStream >> 8) & 0xFF);
  f += static_cast<char>(aStream & 0xFF);
  return f + aPayload;
}

std::string RawString(const std::string& aText) { return std::string(1, static_cast<char>(aText.size())) + aText; }

TEST(MaskCredentials, TextTable) {
  struct Case {
    std::string in, expected;
  } cases[] = {
      // Authorization headers, whatever their case: the whole value.
      {"GET / HTTP/1.1\r\nAuthorization: Bearer ya29.abc\r\nHost: x\r\n",
       "GET / HTTP/1.1\r\nAuthorization: " + Stars(15) + "\r\nHost: x\r\n"},
      {"proxy-authorization:Basic dXNlcjpwYXNz\r\n", "proxy-authorization:" + Stars(18) + "\r\n"},
      {"AUTHORIZATION: Negotiate YII=", "AUTHORIZATION: " + Stars(14)},
      // The credentials after a scheme, wherever they stand.
      {"{\"Authorization\":\"Bearer tok.en-1/+=\"}", "{\"Authorization\":\"Bearer " + Stars(11) + "\"}"},
      {"x-upstream bearer abc123 done", "x-upstream bearer " + Stars(6) + " done"},
      // Form bodies and queries.
      {"grant_type=authorization_code&code=4/0AX-y_z&client_id=1.apps&client_secret=GOCSPX-s3",
       "grant_type=authorization_code&code=" + Stars(9) + "&client_id=1.apps&client_secret=" + Stars(9)},
      {"GET /?state=S1&code=4/abc&scope=email HTTP/1.1", "GET /?state=S1&code=" + Stars(5) + "&scope=email HTTP/1.1"},
      {"refresh_token=1//0g&grant_type=refresh_token", "refresh_token=" + Stars(5) + "&grant_type=refresh_token"},
      {"url?access_token=ya29#frag", "url?access_token=" + Stars(4) + "#frag"},
      {"assertion=eyJ.eyJ.sig&id_token=a.b.c", "assertion=" + Stars(11) + "&id_token=" + Stars(5)},
      // JSON bodies: quotes kept, blanks allowed, escapes inside the value stay masked.
      {"{\"access_token\" : \"ya29.x\",\"expires_in\":3599}", "{\"access_token\" : \"" + Stars(6) + "\",\"expires_in\":3599}"},
      {"{\"refresh_token\":\n\"1//0g\"}", "{\"refresh_token\":\n\"" + Stars(5) + "\"}"},
      {"{\"client_secret\":\"a\\\"b\",\"x\":1}", "{\"client_secret\":\"" + Stars(4) + "\",\"x\":1}"},
      {"{\"id_token\":\"eyJ.x", "{\"id_token\":\"" + Stars(5)},  // cut by the chunk's end
      {"{\"assertion\":\"jwt\",\"code\":\"c0de\"}", "{\"assertion\":\"" + Stars(3) + "\",\"code\":\"" + Stars(4) + "\"}"},
      // Binary bytes pass through; a value runs to the next blank.
      {std::string("\x00\x01" "code=\xFF\xFE rest", 14), std::string("\x00\x01" "code=** rest", 14)},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskCredentials(c.in), c.expected) << c.in;
}

TEST(MaskCredentials, LeavesLookAlikesAlone) {
  const std::string untouched[] = {
      "country_code=DE&codec=h264&grant_type=refresh_token&xcode=1&code_challenge=abc",
      "{\"country_code\":\"DE\",\"codec\":\"vp9\",\"code\":401,\"grant_type\":\"authorization_code\"}",
      "{\"token_type\":\"Bearer\",\"expires_in\":3599,\"scope\":\"calendar\"}",
      "{\"kind\":\"calendar#event\",\"summary\":\"Team meeting\",\"conferenceData\":{\"accessCode\":\"x\"}}",
      "WWW-Authenticate: realm=\"x\"",
      "",
  };
  for (const auto& text : untouched) EXPECT_EQ(MaskCredentials(text), text) << text;
}

// Header blocks of HTTP/2 frames, Huffman-coded or not. The blocks were produced by nghttp2's encoder
// where noted, so they show what a real HPACK encoder emits.
TEST(MaskCredentials, HTTP2HeaderBlocks) {
  // nghttp2: "authorization: Bearer ya29.a0AfH6SMBx-secret-token_value", never indexed, name index 23,
  // value Huffman-coded (30 octets).
  const std::string neverIndexed =
      FromHex("1f089eba51d85b14f4313eb8c10cb8dcdda2ef9590525854ac93f52d51771d1697");
  // nghttp2: "x-custom: plain" with a literal Huffman-coded name.
  const std::string custom = FromHex("4086f2b12d424f4f84ae819aaf");
  {
    const std::string frame = Frame(1, 0x04, 1, custom + neverIndexed);
    const std::string masked = MaskCredentials(frame);
    ASSERT_EQ(masked.size(), frame.size());
    EXPECT_EQ(masked.substr(0, 9 + custom.size() + 3), frame.substr(0, 9 + custom.size() + 3));
    EXPECT_EQ(masked.substr(9 + custom.size() + 3), Stars(30));
  }
  {
    // Literal name "authorization" spelled out in Huffman code (RFC 7541 Appendix B), raw value.
    const std::string huffName = FromHex("891da99cf61bd8d263d5");
    const std::string block = "\x40" + huffName + RawString("Bearer abc") + custom;
    // Padded and with priority: 1 pad-length octet, 5 priority octets, then 3 padding octets.
    const std::string payload = std::string("\x03") + std::string(5, '\x00') + block + std::string(3, '\x00');
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const std::string settings = Frame(4, 0, 0, "");
    const std::string chunk = preface + settings + Frame(1, 0x04 | 0x08 | 0x20, 3, payload);
    const std::string expected = preface + settings +
                                 Frame(1, 0x2C, 3,
                                       std::string("\x03") + std::string(5, '\x00') + "\x40" + huffName +
                                           RawString(Stars(10)) + custom + std::string(3, '\x00'));
    EXPECT_EQ(MaskCredentials(chunk), expected);
  }
  {
    // Name index 49 (proxy-authorization) with incremental indexing, and a literal raw name.
    const std::string block = "\x71" + RawString("Basic dXNlcg==") + std::string("\x00", 1) +
                              RawString("Authorization") + RawString("secret-1");
    const std::string expected = "\x71" + RawString(Stars(14)) + std::string("\x00", 1) + RawString("Authorization") +
                                 RawString(Stars(8));
    // Split over HEADERS and CONTINUATION frames in one chunk.
    const std::string chunk = Frame(1, 0, 5, block.substr(0, 8)) + Frame(9, 0x04, 5, block.substr(8));
    EXPECT_EQ(MaskCredentials(chunk), Frame(1, 0, 5, expected.substr(0, 8)) + Frame(9, 0x04, 5, expected.substr(8)));
  }
  {
    // A DATA frame is left to the text rules; a header block of other fields is left alone.
    const std::string data = Frame(0, 0x01, 7, "{\"access_token\":\"ya29\",\"n\":1}");
    EXPECT_EQ(MaskCredentials(data), Frame(0, 0x01, 7, "{\"access_token\":\"****\",\"n\":1}"));
    const std::string plain = Frame(1, 0x04, 7, FromHex("828684") + custom);
    EXPECT_EQ(MaskCredentials(plain), plain);
  }
  {
    // A frame cut off by the chunk's end is masked as far as it goes.
    const std::string frame = Frame(1, 0x04, 1, neverIndexed);
    const std::string cut = frame.substr(0, frame.size() - 10);
    EXPECT_EQ(MaskCredentials(cut).substr(9 + 3), Stars(20));
  }
}

}  // namespace
