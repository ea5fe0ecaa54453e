// The request head reader on its own: what it makes of queries and paths, and which status each broken or
// oversized head gets.

#include <gtest/gtest.h>

#include "duxWS_HTTPRequest.h"

namespace {

using namespace std::string_literals;
using TParams = std::vector<std::pair<std::string, std::string>>;

// Parses the whole text as one request head, using default limits unless a test passes its own.
TduxHTTPRequestHead Parse(const std::string& aText, TduxHTTPRequestLimits aLimits = {}) {
  return ParseHTTPRequestHead(aText, aLimits);
}

TEST(RequestParser, QueryParameters) {
  struct TCase {
    std::string Target;
    std::string Document;
    TParams Params;
  };
  // Covers '+' and %20 as spaces in a query, malformed escapes kept literally, repeated names kept
  // in order, and empty pieces between '&' dropped. It also covers a name without '=' getting an
  // empty value, only the first '=' splitting, escapes decoded to raw bytes, and absolute-form
  // targets cut to their path ("/" when empty). In the path '+' stays literal while %20 and %2F
  // are decoded.
  const std::vector<TCase> cases = {
      {"/?code=a%2Fb&state=X", "/", {{"code", "a/b"}, {"state", "X"}}},
      {"/cb?b=2&a=1&b=3", "/cb", {{"b", "2"}, {"a", "1"}, {"b", "3"}}},
      {"/?q=a+b%20c%2B", "/", {{"q", "a b c+"}}},
      {"/?bad=%zz%4&end=%", "/", {{"bad", "%zz%4"}, {"end", "%"}}},
      {"/?=v&n=&flag&x=1=2", "/", {{"", "v"}, {"n", ""}, {"flag", ""}, {"x", "1=2"}}},
      {"/?a=1&&b=2&", "/", {{"a", "1"}, {"b", "2"}}},
      {"/?%C3%A9t%C3%A9=%E2%82%AC", "/", {{"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"}}},
      {"/a%20b+c/%2F?", "/a b+c//", {}},
      {"/", "/", {}},
      {"http://127.0.0.1:8080/x?y=1", "/x", {{"y", "1"}}},
      {"http://127.0.0.1:8080?y=1", "/", {{"y", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    const auto head = Parse("GET " + c.Target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(head.State, TduxHTTPParseState::hpsComplete);
    // URI keeps the target exactly as sent, scheme, host and undecoded escapes included.
    EXPECT_EQ(head.Info.URI, c.Target);
    EXPECT_EQ(head.Info.Document, c.Document);
    EXPECT_EQ(head.Info.Params, c.Params);
  }
}

TEST(RequestParser, HeadFields) {
  // The leading CRLF must be skipped before the request line. The X-Spaced value must be trimmed
  // of blanks and tabs on both sides, and a Close anywhere in a differently cased Connection list
  // turns keep-alive off.
  const std::string text = "\r\nHEAD /x HTTP/1.1\r\nHost: h\r\nX-Spaced:  \t v  \t\r\nCONNECTION: keep-alive, Close\r\n"
                           "Content-Length: 4\r\n\r\nbody";
  const auto head = Parse(text);
  ASSERT_EQ(head.State, TduxHTTPParseState::hpsComplete);
  EXPECT_EQ(head.Info.Command, "HEAD");
  EXPECT_EQ(head.Info.Version, "HTTP/1.1");
  // HeadLength runs through the empty line, so it leaves out the four body bytes after it.
  EXPECT_EQ(head.HeadLength, text.size() - 4);
  EXPECT_EQ(head.ContentLength, 4);
  EXPECT_FALSE(head.KeepAlive);
  // Lookup by lowercase name still finds the field, while Headers keeps the name's case as sent;
  // CONNECTION is at index 2 after Host and X-Spaced.
  EXPECT_EQ(head.Info.RawHeader("x-spaced"), "v");
  EXPECT_EQ(head.Info.Headers.at(2).first, "CONNECTION");

  // Bare LF line endings are accepted, and ContentLength is -1 without the header. Without a
  // Connection header, HTTP/1.1 keeps the connection alive and HTTP/1.0 does not.
  const auto bare = Parse("GET / HTTP/1.1\nHost: h\n\n");
  ASSERT_EQ(bare.State, TduxHTTPParseState::hpsComplete);
  EXPECT_TRUE(bare.KeepAlive);
  EXPECT_EQ(bare.ContentLength, -1);
  EXPECT_FALSE(Parse("GET / HTTP/1.0\r\n\r\n").KeepAlive);
}

TEST(RequestParser, IncompleteUntilTheEmptyLine) {
  const std::string text = "GET /?a=1 HTTP/1.1\r\nHost: h\r\n\r\n";
  // Every proper prefix, from the empty string up to the text missing its final LF, must be
  // incomplete rather than an error.
  for (std::size_t n = 0; n < text.size(); ++n) {
    EXPECT_EQ(Parse(text.substr(0, n)).State, TduxHTTPParseState::hpsIncomplete) << n;
  }
  EXPECT_EQ(Parse(text).State, TduxHTTPParseState::hpsComplete);
}

TEST(RequestParser, ErrorStatuses) {
  TduxHTTPRequestLimits small;
  // "GET /" plus 18 letters plus " HTTP/1.1" is 32 characters, exactly MaxRequestLine, so it
  // passes. longTarget's 41 characters make a 45-character line, which fails with 414 even before
  // the line ends.
  small.MaxRequestLine = 32;
  small.MaxHeaderBytes = 64;
  small.MaxHeaderCount = 3;
  struct TCase {
    const char* Name;
    std::string Text;
    int Status;  // 0: must not be an error
  };
  const std::string longTarget = "/" + std::string(40, 'a');
  // Blank lines before the request line count toward its limit. "X: " plus 70 bytes is 73, over
  // 64, so it gets 431 whether or not the block is finished, and four headers exceed the count of
  // 3. HTTP/2.0 gets 505, chunked Transfer-Encoding 411, and the other malformed heads 400.
  const std::vector<TCase> cases = {
      {"request line over the limit, unfinished", "GET " + longTarget, 414},
      {"request line over the limit", "GET " + longTarget + " HTTP/1.1\r\n\r\n", 414},
      {"request line at the limit", "GET /" + std::string(18, 'a') + " HTTP/1.1\r\n\r\n", 0},
      {"blank lines before it over the limit", std::string(40, '\n'), 414},
      {"header block over the limit, unfinished", "GET / HTTP/1.1\r\nX: " + std::string(70, 'v'), 431},
      {"header block over the limit", "GET / HTTP/1.1\r\nX: " + std::string(70, 'v') + "\r\n\r\n", 431},
      {"too many headers", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431},
      {"as many headers as allowed", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", 0},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", 505},
      {"not HTTP", "GET / FTP/1.0\r\n\r\n", 400},
      {"missing target", "GET HTTP/1.1\r\n\r\n", 400},
      {"two blanks", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"target without slash", "GET x HTTP/1.1\r\n\r\n", 400},
      {"control byte in target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), 400},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nA: 1\r\n b\r\n\r\n", 400},
      {"blank before colon", "GET / HTTP/1.1\r\nA : 1\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nA\r\n\r\n", 400},
      {"NUL in value", "GET / HTTP/1.1\r\nA: x\0y\r\n\r\n"s, 400},
      {"length not a number", "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"length negative", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"length overlong", "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"lengths differ", "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto head = Parse(c.Text, small);
    // Status 0 marks cases that must parse; for the rest a reason phrase must exist so the status
    // can be sent back.
    if (c.Status == 0) {
      EXPECT_EQ(head.State, TduxHTTPParseState::hpsComplete);
    } else {
      EXPECT_EQ(head.State, TduxHTTPParseState::hpsError);
      EXPECT_EQ(head.ErrorStatus, c.Status);
      EXPECT_STRNE(HTTPReasonPhrase(c.Status), "");
    }
  }
}

}  // namespace
