// The HTTP/1.1 side byte by byte, over a raw TLS connection: framing, pipelining, 100-continue and the
// requests it must refuse.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SandboxTestClient.h"
#include "duxSandbox_Server.h"

using nlohmann::json;

namespace {

// One server is shared by every test in the suite, and each test opens its own connections to it,
// so no test may rely on connection state left by another.
class SandboxHTTP1 : public ::testing::Test {
protected:
  // Runs once before the first test; Start must come before any Connect, because Connect takes the
  // server's port and CA file.
  static void SetUpTestSuite() {
    Server = new TduxSandboxServer();
    Server->Start();
  }
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
  }
  // Each call opens a fresh connection owned by the caller and released when the pointer goes out
  // of scope.
  std::unique_ptr<TRawTLSClient> Connect() { return std::make_unique<TRawTLSClient>(Server->CAFile(), Server->Port()); }
  static inline TduxSandboxServer* Server = nullptr;
};

// Checks for status 200, printing the whole response on failure, and then parses the body as JSON
// even when the check failed.
json EchoOf(const std::string& aResponse) {
  EXPECT_EQ(StatusOf(aResponse), 200) << aResponse;
  return json::parse(BodyOf(aResponse));
}

TEST_F(SandboxHTTP1, PipelinedRequestsAreAnsweredInOrder) {
  auto c = Connect();
  // Four requests go in one write. The second carries a 3-byte body, the third is delayed 50 ms
  // and the fourth asks to close; the replies must still come back in this order.
  c->Send("GET /echo?n=1 HTTP/1.1\r\nHost: a\r\n\r\n"
          "POST /echo?n=2 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
          "GET /slow/50?n=3 HTTP/1.1\r\nHost: a\r\n\r\n"
          "GET /echo?n=4 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(EchoOf(c->ReadResponse())["query"], "n=1");
  json second = EchoOf(c->ReadResponse());
  EXPECT_EQ(second["query"], "n=2");
  EXPECT_EQ(second["body"], "abc");
  // The slow route's body is checked for delayMs directly, without EchoOf's status check.
  EXPECT_EQ(json::parse(BodyOf(c->ReadResponse()))["delayMs"], 50);
  std::string last = c->ReadResponse();
  EXPECT_EQ(EchoOf(last)["query"], "n=4");
  EXPECT_EQ(HeaderOf(last, "connection"), "close");
  // After the reply marked close, the connection has to end.
  EXPECT_TRUE(c->WaitClosed());
}

TEST_F(SandboxHTTP1, RequestArrivingByteByByteIsParsed) {
  auto c = Connect();
  // Chunk sizes 5 and 6 give "hello" and " world". The chunk extension ";name=value" and the
  // trailer field must be accepted and kept out of the body.
  const std::string request =
      "PUT /echo/x?y=1 HTTP/1.1\r\nHost: sandbox\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
  // One Send per byte, so parsing must cope with input that stops at any point in the request.
  for (char ch : request) c->Send(std::string(1, ch));
  json echo = EchoOf(c->ReadResponse());
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["path"], "/echo/x");
  EXPECT_EQ(echo["authority"], "sandbox");
  EXPECT_EQ(echo["body"], "hello world");
}

TEST_F(SandboxHTTP1, ExpectContinueGetsAnInterimReply) {
  auto c = Connect();
  c->Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The body is only sent after the interim reply, as a careful client does.
  EXPECT_EQ(StatusOf(c->ReadResponse()), 100);
  // Exactly the 5 bytes that Content-Length announced.
  c->Send("12345");
  EXPECT_EQ(EchoOf(c->ReadResponse())["body"], "12345");
}

TEST_F(SandboxHTTP1, KeepAliveFollowsTheVersion) {
  {
    auto c = Connect();
    // An HTTP/1.0 request without keep-alive gets one reply, and then the server closes.
    c->Send("GET /echo HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusOf(c->ReadResponse()), 200);
    EXPECT_TRUE(c->WaitClosed());
  }
  {
    auto c = Connect();
    // With keep-alive asked for, the same connection carries a second request, here in HTTP/1.1.
    c->Send("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(StatusOf(c->ReadResponse()), 200);
    c->Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(StatusOf(c->ReadResponse()), 200);
  }
}

TEST_F(SandboxHTTP1, MalformedRequestsAreRefusedAndTheConnectionCloses) {
  struct TCase {
    const char* Name;
    std::string Request;
    int Status;
  };
  // Each case expects its status, a JSON error whose code equals that status, and a close. The
  // oversized head carries a 70 KiB field value.
  const TCase cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", 505},
      {"bad length", "POST /echo HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", 400},
      {"conflicting lengths", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"unknown coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"folded field", "GET /echo HTTP/1.1\r\nX-A: 1\r\n  continued\r\n\r\n", 400},
      {"blank in field name", "GET /echo HTTP/1.1\r\nX A: 1\r\n\r\n", 400},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk without its line end", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 400},
      {"oversized head", "GET /echo HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", 431},
  };
  // A new connection for every case, since each one is expected to end closed.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto client = Connect();
    client->Send(c.Request);
    std::string response = client->ReadResponse();
    EXPECT_EQ(StatusOf(response), c.Status) << response;
    EXPECT_EQ(json::parse(BodyOf(response))["error"]["code"], c.Status);
    EXPECT_EQ(HeaderOf(response, "connection"), "close");
    EXPECT_TRUE(client->WaitClosed());
  }
}

TEST_F(SandboxHTTP1, BothFramingsAnswerThenClose) {
  // Content-Length beside chunked is how requests get smuggled past proxies: the chunks count, and the
  // connection is not reused afterwards.
  auto c = Connect();
  // The chunks give "abc" and then a zero chunk. The GET after them would be a second request, but
  // no reply may follow, so rest must stay empty.
  c->Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3\r\nabc\r\n0\r\n\r\nGET /echo?smuggled HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string response = c->ReadResponse();
  EXPECT_EQ(EchoOf(response)["body"], "abc");
  EXPECT_EQ(HeaderOf(response, "connection"), "close");
  std::string rest;
  EXPECT_TRUE(c->WaitClosed(&rest));
  EXPECT_EQ(rest, "");
}

TEST_F(SandboxHTTP1, AbsoluteTargetsAndEmptyBodiesWork) {
  auto c = Connect();
  // An absolute-form target: authority, path and query come from the target rather than the Host
  // header, and Content-Length 0 gives an empty body.
  c->Send("DELETE https://calendar.example/echo/item?q=1 HTTP/1.1\r\nHost: ignored\r\nContent-Length: 0\r\n\r\n");
  json echo = EchoOf(c->ReadResponse());
  EXPECT_EQ(echo["method"], "DELETE");
  EXPECT_EQ(echo["authority"], "calendar.example");
  EXPECT_EQ(echo["path"], "/echo/item");
  EXPECT_EQ(echo["query"], "q=1");
  EXPECT_EQ(echo["body"], "");
}

}  // namespace
