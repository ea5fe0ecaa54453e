// The built-in routes, each over HTTP/2 and HTTP/1.1, checked with libcurl.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "SandboxTestClient.h"
#include "duxSandbox_Server.h"

using nlohmann::json;

namespace {

// One server for the whole suite: the routes keep no state between requests.
class SandboxRoutes : public ::testing::TestWithParam<TProto> {
protected:
  // Starts the one shared server before either protocol instance runs. Counters such as
  // ConnectionsAccepted therefore build up across all tests, so tests compare differences rather
  // than absolute values.
  static void SetUpTestSuite() {
    Server = new TduxSandboxServer();
    Server->Start();
  }
  // Deletes the shared server after the last test of both instances and resets the pointer to its
  // initial null.
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
  }
  // Each test gets a fresh client for this instance's protocol, trusting the server's CA file and
  // aimed at its port, so nothing a client holds carries over from an earlier test.
  void SetUp() override { Client = std::make_unique<TCurlClient>(Server->CAFile(), Server->Port(), GetParam()); }

  // Any parameter other than H2 is treated as HTTP/1.1, both here and in ExpectedProtocol.
  long ExpectedVersion() const { return GetParam() == TProto::H2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1; }
  // The ALPN name that the echo route is expected to report in its "protocol" field.
  const char* ExpectedProtocol() const { return GetParam() == TProto::H2 ? "h2" : "http/1.1"; }

  // Records non-fatal failures when the transfer fails or the negotiated version differs from the
  // parameter, then returns the reply anyway. HTTP error statuses such as 404 still finish as
  // CURLE_OK, which is why the error-route tests also go through Ok.
  TReply Ok(const TFetch& aFetch) {
    TReply reply = Client->Fetch(aFetch);
    EXPECT_EQ(reply.Code, CURLE_OK) << reply.Error;
    EXPECT_EQ(reply.Version, ExpectedVersion());
    return reply;
  }
  // Shorthand for a request to aPath with every other TFetch field left at its default, which the
  // echo test shows to be a GET.
  TReply Ok(const std::string& aPath) {
    TFetch f;
    f.Path = aPath;
    return Ok(f);
  }

  // Declared inline so the static pointer needs no separate definition; every test of both
  // parameter values sees the same server.
  static inline TduxSandboxServer* Server = nullptr;
  std::unique_ptr<TCurlClient> Client;
};

// Gives generated names a readable suffix, e.g. Protocols/SandboxRoutes.EchoReturnsTheRequest/H2
// instead of /0.
std::string ProtoName(const ::testing::TestParamInfo<TProto>& aInfo) {
  return aInfo.param == TProto::H2 ? "H2" : "H1";
}

// Byte i of aBody must equal PatternByte(aOffset + i), so the pattern is tied to absolute
// position. For example, a body starting at offset 0 must begin PatternByte(0), PatternByte(1),
// and so on. An empty body always matches.
bool MatchesPattern(const std::string& aBody, uint64_t aOffset = 0) {
  for (std::size_t i = 0; i < aBody.size(); ++i)
    if (static_cast<uint8_t>(aBody[i]) != TduxSandboxServer::PatternByte(aOffset + i)) return false;
  return true;
}

// Checks that the status appears both as the HTTP status and as error.code, that the message is
// non-empty, and that there is exactly one errors entry with domain "global" and a non-empty
// reason. json::parse throws on a non-JSON body, and gtest reports that as a test failure.
void ExpectGoogleError(const TReply& aReply, int aCode) {
  EXPECT_EQ(aReply.Status, aCode);
  json body = json::parse(aReply.Body);
  // An ASSERT here returns only from this helper, so the calling test carries on with its next
  // checks.
  ASSERT_TRUE(body.contains("error")) << aReply.Body;
  EXPECT_EQ(body["error"]["code"], aCode);
  EXPECT_FALSE(body["error"]["message"].get<std::string>().empty());
  ASSERT_TRUE(body["error"]["errors"].is_array());
  ASSERT_EQ(body["error"]["errors"].size(), 1u);
  EXPECT_EQ(body["error"]["errors"][0]["domain"], "global");
  EXPECT_FALSE(body["error"]["errors"][0]["reason"].get<std::string>().empty());
}

TEST_P(SandboxRoutes, EchoReturnsTheRequest) {
  TFetch f;
  // The query keeps its percent-encoding: the echo splits path from query but must not decode
  // "%20".
  f.Path = "/echo/below?a=1&b=two%20words";
  // Two headers with the same name check that duplicates are kept separate rather than merged.
  f.Headers = {"X-Probe: 42", "X-Probe: again"};
  TReply reply = Ok(f);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Header("content-type"), "application/json; charset=UTF-8");
  json echo = json::parse(reply.Body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["path"], "/echo/below");
  EXPECT_EQ(echo["query"], "a=1&b=two%20words");
  EXPECT_EQ(echo["protocol"], ExpectedProtocol());
  EXPECT_EQ(echo["authority"], "127.0.0.1:" + std::to_string(Server->Port()));
  EXPECT_EQ(echo["body"], "");
  EXPECT_EQ(echo["bodyLength"], 0);
  // Repeated fields stay apart and in order; names arrive in lower case on both protocols.
  std::vector<std::string> probes;
  // Headers come back as an array of [name, value] pairs, which is what lets repeated names keep
  // their order.
  for (const auto& pair : echo["headers"])
    if (pair[0] == "x-probe") probes.push_back(pair[1]);
  EXPECT_EQ(probes, (std::vector<std::string>{"42", "again"}));
}

TEST_P(SandboxRoutes, EchoReturnsBodiesOfEveryMethod) {
  struct TCase {
    const char* Method;
    std::string Body;
  };
  // The 300 KiB PATCH body exceeds HTTP/2's default initial window of 65535 bytes, so over H2 that
  // upload only finishes if the server reopens the window. The empty DELETE body checks that zero
  // length echoes as "" and 0.
  const TCase cases[] = {
      {"POST", R"({"summary":"Meeting"})"},
      {"PUT", "Z\xc3\xbcrich \xe2\x9c\x93 \xf0\x9f\x93\x85"},  // multi-byte UTF-8 survives
      {"PATCH", std::string(300 * 1024, 'p')},                  // beyond one HTTP/2 window
      {"DELETE", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Method);
    TFetch f;
    f.Method = c.Method;
    f.Path = "/echo";
    f.Body = c.Body;
    f.SendBody = true;
    TReply reply = Ok(f);
    json echo = json::parse(reply.Body);
    EXPECT_EQ(echo["method"], c.Method);
    EXPECT_EQ(echo["body"], c.Body);
    // bodyLength counts bytes, not characters, so the multi-byte text has a larger length than its
    // character count.
    EXPECT_EQ(echo["bodyLength"], c.Body.size());
    // Comparing digests checks the exact bytes the server received, independent of how the body
    // was split in transit.
    EXPECT_EQ(echo["bodySha256"], Sha256Hex(c.Body));
  }
}

TEST_P(SandboxRoutes, LargeUploadsAreEchoedByLengthAndDigest) {
  // Several MB: the server's receive windows have to be reopened many times over HTTP/2.
  const std::string body = NoiseBytes(6 * 1024 * 1024 + 3, 7);
  // Runs once with a declared length and once without; over HTTP/1.1 the second run must arrive as
  // chunked transfer encoding.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "without length" : "with length");
    TFetch f;
    f.Method = "POST";
    f.Path = "/echo";
    f.Body = body;
    f.SendBody = true;
    f.Chunked = chunked;
    TReply reply = Ok(f);
    json echo = json::parse(reply.Body);
    EXPECT_EQ(echo["bodyLength"], body.size());
    EXPECT_EQ(echo["bodySha256"], Sha256Hex(body));
    EXPECT_FALSE(echo.contains("body"));  // too large to repeat
    // Only HTTP/1.1 carries a transfer-encoding header, so the chunked check is skipped for H2.
    if (chunked && GetParam() == TProto::H1) {
      bool sawChunked = false;
      for (const auto& pair : echo["headers"]) sawChunked |= pair[0] == "transfer-encoding" && pair[1] == "chunked";
      EXPECT_TRUE(sawChunked);
    }
  }
}

TEST_P(SandboxRoutes, StatusRepliesCarryGoogleErrors) {
  // Each error status must come back as the error envelope carrying that same code.
  for (int code : {400, 401, 403, 404, 409, 412, 429, 500, 503}) {
    SCOPED_TRACE(code);
    ExpectGoogleError(Ok("/status/" + std::to_string(code)), code);
  }
  // The message query parameter replaces the default text, with its %20 escapes decoded.
  TReply custom = Ok("/status/403?message=Calendar%20usage%20limits%20exceeded.");
  EXPECT_EQ(json::parse(custom.Body)["error"]["message"], "Calendar usage limits exceeded.");

  // Success codes carry no error envelope; 201 returns a small JSON body naming its code.
  TReply created = Ok("/status/201");
  EXPECT_EQ(created.Status, 201);
  EXPECT_EQ(json::parse(created.Body)["code"], 201);

  // 204 No Content must arrive with no body at all.
  TReply empty = Ok("/status/204");
  EXPECT_EQ(empty.Status, 204);
  EXPECT_TRUE(empty.Body.empty());

  // Rejected cases: not a number, just outside 100..599 (99, 600), empty, and four digits. Each
  // must give 400 instead of being sent as a status line.
  for (const char* bad : {"/status/abc", "/status/99", "/status/600", "/status/", "/status/2000"}) {
    SCOPED_TRACE(bad);
    ExpectGoogleError(Ok(bad), 400);
  }
}

// The path shares only the string prefix "/status" with the status route, and it must not match
// it.
TEST_P(SandboxRoutes, UnknownPathsAreNotFound) { ExpectGoogleError(Ok("/statuses/200"), 404); }

TEST_P(SandboxRoutes, BytesHaveTheSizeAndThePattern) {
  // Sizes around the HTTP/2 frame and window sizes, where off-by-one faults hide.
  for (uint64_t size : {0ull, 1ull, 16384ull, 16385ull, 65535ull, 65536ull, 1048583ull}) {
    SCOPED_TRACE(size);
    TReply reply = Ok("/bytes/" + std::to_string(size));
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Header("content-type"), "application/octet-stream");
    // The length header is sent even when the size is 0.
    EXPECT_EQ(reply.Header("content-length"), std::to_string(size));
    // A wrong size ends the test before MatchesPattern, which would otherwise report only a vaguer
    // mismatch.
    ASSERT_EQ(reply.Body.size(), size);
    EXPECT_TRUE(MatchesPattern(reply.Body));
  }
  // A negative size is expected to be rejected with 400.
  ExpectGoogleError(Ok("/bytes/-1"), 400);
}

TEST_P(SandboxRoutes, LargeDownloadArrivesWhole) {
  // 24 MiB plus 11 bytes, large enough that many frames and window updates are needed, with a
  // partial final one.
  const uint64_t size = 24ull * 1024 * 1024 + 11;
  TReply reply = Ok("/bytes/" + std::to_string(size));
  ASSERT_EQ(reply.Body.size(), size);
  EXPECT_TRUE(MatchesPattern(reply.Body));
}

TEST_P(SandboxRoutes, SlowReaderGetsEverythingWhileOthersAreServed) {
  // The reader falls behind, so the server's socket fills up and its output has to wait for room; meanwhile
  // another connection is served as usual, and the slow body still arrives whole and in order.
  const uint64_t size = 6ull * 1024 * 1024 + 5;
  TFetch slow;
  slow.Path = "/bytes/" + std::to_string(size);
  // Caps how fast this client reads, so the 6 MiB body arrives over a stretch of time during which
  // the other client's requests run.
  slow.MaxReceiveSpeed = 12 * 1024 * 1024;
  TReply slowReply;
  // The slow fetch runs on its own thread with the fixture's client; slowReply is written there
  // and read only after join.
  std::thread reader([&] { slowReply = Client->Fetch(slow); });
  // A separate client, so the quick requests do not queue behind the slow transfer in the
  // fixture's client.
  TCurlClient other(Server->CAFile(), Server->Port(), GetParam());
  for (int i = 0; i < 5; ++i) {
    TReply reply = other.Get("/json/100");
    EXPECT_EQ(reply.Code, CURLE_OK) << reply.Error;
    EXPECT_EQ(reply.Body.size(), 100u);
  }
  // Joining first makes the thread's write to slowReply complete before it is checked.
  reader.join();
  EXPECT_EQ(slowReply.Code, CURLE_OK) << slowReply.Error;
  ASSERT_EQ(slowReply.Body.size(), size);
  EXPECT_TRUE(MatchesPattern(slowReply.Body));
}

TEST_P(SandboxRoutes, HeadStatesTheLengthWithoutABody) {
  TFetch f;
  f.Path = "/bytes/1000";
  // NoBody makes this the HEAD form of the request: the length header is stated but no body bytes
  // follow.
  f.NoBody = true;
  TReply reply = Ok(f);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Header("content-length"), "1000");
  EXPECT_TRUE(reply.Body.empty());
  // The connection is still in step afterwards.
  EXPECT_EQ(Ok("/bytes/10").Body.size(), 10u);
}

TEST_P(SandboxRoutes, JSONRepliesHaveTheAskedSize) {
  // 1024 and 1025 straddle a power of two; in every case the body length must equal the asked size
  // exactly.
  for (std::size_t size : {200u, 1024u, 1025u, 100000u}) {
    SCOPED_TRACE(size);
    TReply reply = Ok("/json/" + std::to_string(size));
    EXPECT_EQ(reply.Body.size(), size);
    json list = json::parse(reply.Body);
    EXPECT_EQ(list["kind"], "sandbox#list");
    EXPECT_FALSE(list["items"].empty());
  }
  // Below the smallest list the smallest list comes back.
  EXPECT_EQ(json::parse(Ok("/json/5").Body)["items"].size(), 0u);
}

TEST_P(SandboxRoutes, SlowRepliesComeAfterTheDelay) {
  auto start = std::chrono::steady_clock::now();
  TReply reply = Ok("/slow/250");
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Only a lower bound is checked, because scheduling and transfer time can make the wait longer
  // but never shorter.
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  // delayMs reports the number taken from the path, in milliseconds.
  EXPECT_EQ(json::parse(reply.Body)["delayMs"], 250);
}

TEST_P(SandboxRoutes, CompressedBodiesCarryTheirEncoding) {
  for (const char* encoding : {"gzip", "deflate"}) {
    SCOPED_TRACE(encoding);
    TFetch f;
    // Builds the route /gzip or /deflate from the encoding name.
    f.Path = std::string("/") + encoding;
    // Decode is left off here, so the compressed bytes arrive as sent and are inflated by the
    // test's own Inflate.
    TReply raw = Ok(f);
    EXPECT_EQ(raw.Header("content-encoding"), encoding);
    // Passes true only for gzip, so the two formats are told apart.
    std::string plain = Inflate(raw.Body, std::string(encoding) == "gzip");
    // The compressed body must be shorter than the plain JSON, showing that compression was
    // applied rather than just labelled.
    EXPECT_LT(raw.Body.size(), plain.size());
    json body = json::parse(plain);
    EXPECT_EQ(body["encoding"], encoding);
    EXPECT_EQ(body["path"], f.Path);

    f.Decode = true;  // curl's own decoder agrees with ours
    EXPECT_EQ(Ok(f).Body, plain);
  }
}

TEST_P(SandboxRoutes, RedirectLeadsToEcho) {
  // Without Follow, the 302 itself is returned, with the query string carried over into location.
  TReply redirect = Ok("/redirect?x=1");
  EXPECT_EQ(redirect.Status, 302);
  EXPECT_EQ(redirect.Header("location"), "/echo?x=1");

  TFetch f;
  f.Path = "/redirect?x=1";
  // With Follow, curl requests the location as well, and the reply is the echo of that second
  // request.
  f.Follow = true;
  TReply followed = Ok(f);
  EXPECT_EQ(followed.Status, 200);
  json echo = json::parse(followed.Body);
  EXPECT_EQ(echo["path"], "/echo");
  EXPECT_EQ(echo["query"], "x=1");
}

TEST_P(SandboxRoutes, ResetEndsTheRequestAndTheNextOneWorks) {
  // Uses Client->Get rather than Ok because this request must fail: over H2 the stream is reset,
  // and over HTTP/1.1 the connection ends with no reply.
  TReply reset = Client->Get("/reset");
  EXPECT_EQ(reset.Code, GetParam() == TProto::H2 ? CURLE_HTTP2_STREAM : CURLE_GOT_NOTHING) << reset.Error;
  // The next request through the same client must still succeed.
  EXPECT_EQ(Ok("/echo").Status, 200);
}

TEST_P(SandboxRoutes, SequentialRequestsShareOneConnection) {
  // The count is taken as a difference because the shared server has already accepted connections
  // in earlier tests.
  uint64_t before = Server->ConnectionsAccepted();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Ok("/json/1024").Status, 200);
  // Exactly one new connection: the first request opens it and the other 19 must reuse it.
  EXPECT_EQ(Server->ConnectionsAccepted() - before, 1u);
}

// Both instances share the one server; ProtoName adds H2 or H1 to each test name.
INSTANTIATE_TEST_SUITE_P(Protocols, SandboxRoutes, ::testing::Values(TProto::H2, TProto::H1), ProtoName);

}  // namespace
