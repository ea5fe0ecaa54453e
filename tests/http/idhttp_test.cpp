// The HTTP/1.1 client of the token requests against real peers on loopback: the sandbox's HTTP/1.1 side
// (echo, status, size and delay routes), small plain servers of the test, the transport tests' TLS server
// for certificate names, and tinyproxy / microsocks for the proxy routes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../transport/transport_test_support.h"
#include "duxBase_Helpers.h"
#include "duxHTTP_IdHTTP.h"
#include "duxHTTP_JWT_Client.h"
#include "duxSandbox_Server.h"

using ::testing::HasSubstr;
using ::testing::Not;
using namespace transport_test;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds on the steady clock, so the timing tests can put both a lower and an upper
// bound on a request and a wall-clock change cannot skew them.
long long MsSince(Clock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aStart).count();
}

// The value of the first echoed header of that (lower-case) name, and how many there were.
std::string EchoHeader(const nlohmann::json& aEcho, const std::string& aName, int* aCount = nullptr) {
  // Names are compared exactly, so the caller passes the lower-case form the echo reports; an
  // absent header yields an empty string.
  std::string value;
  int count = 0;
  // The echo's "headers" is an array of [name, value] pairs in the order they arrived, so repeated
  // names show up as separate entries.
  for (const auto& pair : aEcho["headers"]) {
    if (pair[0].get<std::string>() != aName) continue;
    // Post-increment makes only the first match set the value; later ones are just counted, e.g.
    // two "authorization" pairs give the first value and a count of 2.
    if (count++ == 0) value = pair[1].get<std::string>();
  }
  // The count is the only way to tell an absent header from one sent with an empty value, which is
  // why the token tests ask for it.
  if (aCount) *aCount = count;
  return value;
}

// A plain HTTP/1.1 peer: answers every connection with one canned reply (read after the request's
// header has arrived) and records the request lines it was sent.
class PlainServer {
public:
  // The reply is kept whole and sent unchanged to every connection, so a test can hand it a
  // malformed, unsized or compressed reply.
  explicit PlainServer(std::string aReply) : FReply(std::move(aReply)) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 on loopback lets the kernel choose a free port, so parallel test runs do not collide.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListen, 8);
    // The chosen port is read back here; FPort must be set before the thread starts, because URL()
    // is called right after construction.
    socklen_t n = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &n);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Loop(); });
  }
  // Shutting the listening socket makes the blocked accept fail, so Loop returns and join can
  // finish; the close comes after join so the descriptor is not reused while the thread still
  // holds it.
  ~PlainServer() {
    ::shutdown(FListen, SHUT_RDWR);
    FThread.join();
    ::close(FListen);
  }
  // Plain http only; the path defaults to the root.
  std::string URL(const std::string& aPath = "/") const {
    return "http://127.0.0.1:" + std::to_string(FPort) + aPath;
  }
  // Returns a copy under the lock, because the server thread may still be appending.
  std::vector<std::string> RequestLines() const {
    std::lock_guard<std::mutex> g(FLock);
    return FRequestLines;
  }

private:
  // Connections are served one at a time, in arrival order, until accept fails in the destructor.
  void Loop() {
    for (;;) {
      const int fd = ::accept(FListen, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buffer[4096];
      // Reading stops at the blank line that ends the header; a request body is not waited for, so
      // the reply may go out before all of it arrives.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // On close or error the reply is still sent, and whatever arrived is recorded.
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard<std::mutex> g(FLock);
        // Only the text before the first CRLF is kept; a connection that sent nothing still
        // records an empty line, so an empty list means no connection was made at all.
        FRequestLines.push_back(request.substr(0, request.find("\r\n")));
      }
      std::size_t sent = 0;
      while (sent < FReply.size()) {
        // MSG_NOSIGNAL turns a write to a peer that already closed into an error return instead of
        // a SIGPIPE that would end the test process.
        const ssize_t put = ::send(fd, FReply.data() + sent, FReply.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
      }
      ::shutdown(fd, SHUT_WR);
      // Draining until the client closes keeps unread input out of the close, which would
      // otherwise reset the connection and could discard the reply before the client reads it.
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fd);
    }
  }
  std::string FReply;
  int FListen = -1;
  uint16_t FPort = 0;
  std::thread FThread;
  // Mutable so the const RequestLines can lock it; it guards FRequestLines, which the server
  // thread writes and the test thread reads.
  mutable std::mutex FLock;
  std::vector<std::string> FRequestLines;
};

// Content-Length 2 matches the two-byte body "ok", and Connection: close fits the server's one
// reply per connection.
const std::string kOkReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// One sandbox server is shared by the whole suite, while each test gets a fresh Client because
// gtest builds a new fixture per test.
class IdHTTPTest : public ::testing::Test {
protected:
  // Started once before the first test; every test's URLs point at it.
  static void SetUpTestSuite() {
    gServer = new TduxSandboxServer();
    gServer->Start();
  }
  static void TearDownTestSuite() {
    delete gServer;
    gServer = nullptr;
  }

  static std::string URL(const std::string& aPath) { return gServer->BaseURL() + aPath; }

  // A client that trusts the sandbox's CA, with short bounds so that a fault shows as a failure, not a hang.
  static void Trust(TduxIdHTTP& aClient) {
    TduxIdHTTPTLS_Options tls;
    tls.Assign(aClient.TLSOptions());
    tls.RootCertFile = gServer->CAFile();
    aClient.SetTLSOptions(tls);
    aClient.ConnectTimeout = 10000;
    aClient.ReadTimeout = 20000;
  }

  static nlohmann::json Echo(const std::string& aText) { return nlohmann::json::parse(aText); }

  static TduxSandboxServer* gServer;
  TduxIdHTTP Client;
  // Runs before each test, so every test starts from a trusting client with the short bounds.
  void SetUp() override { Trust(Client); }
};

TduxSandboxServer* IdHTTPTest::gServer = nullptr;

// ---- Requests and replies ---------------------------------------------------------------------------------

struct VerbCase {
  const char* Name;
  std::function<std::string(TduxIdHTTP&, const std::string&, const std::string&)> Call;
  bool HasBody;
};

TEST_F(IdHTTPTest, EveryVerbReachesTheServerWithItsBodyAndHeadersOverHTTP1) {
  const std::vector<VerbCase> cases = {
      {"GET", [](TduxIdHTTP& c, const std::string& u, const std::string&) { return c.Get(u); }, false},
      {"POST", [](TduxIdHTTP& c, const std::string& u, const std::string& b) { return c.Post(u, b); }, true},
      {"PUT", [](TduxIdHTTP& c, const std::string& u, const std::string& b) { return c.Put(u, b); }, true},
      {"PATCH", [](TduxIdHTTP& c, const std::string& u, const std::string& b) { return c.Patch(u, b); }, true},
      {"DELETE", [](TduxIdHTTP& c, const std::string& u, const std::string&) { return c.Delete(u); }, false},
  };
  Client.Request().Accept = "application/json";
  Client.Request().ContentType = "application/x-www-form-urlencoded";
  Client.Request().CustomHeaders = {"X-Custom: one", "X-Other: two"};
  // A form body with percent-escapes, which must reach the server byte for byte.
  const std::string body = "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The echo splits the URL into path and query, so "/echo/path?q=1" gives "/echo/path" and
    // "q=1".
    const auto echo = Echo(c.Call(Client, URL("/echo/path?q=1"), body));
    EXPECT_EQ(echo["method"], c.Name);
    EXPECT_EQ(echo["protocol"], "http/1.1");
    EXPECT_EQ(echo["path"], "/echo/path");
    EXPECT_EQ(echo["query"], "q=1");
    // Verbs without a body must send none, so the echo's body is empty for them.
    EXPECT_EQ(echo["body"], c.HasBody ? body : "");
    EXPECT_EQ(EchoHeader(echo, "accept"), "application/json");
    // Asked for as Google's guide says: both headers.
    EXPECT_EQ(EchoHeader(echo, "user-agent"), "Mozilla/5.0 (Vantrel 2022.9.0) (gzip)");
    // Sent by default: this test never sets an accepted encoding.
    EXPECT_EQ(EchoHeader(echo, "accept-encoding"), "gzip");
    EXPECT_EQ(EchoHeader(echo, "x-custom"), "one");
    EXPECT_EQ(EchoHeader(echo, "x-other"), "two");
    // With no authentication configured no Authorization header is sent; EchoHeader returns "" for
    // an absent header.
    EXPECT_EQ(EchoHeader(echo, "authorization"), "");
    // Content-Type is checked only where a body went out.
    if (c.HasBody) {
      EXPECT_EQ(EchoHeader(echo, "content-type"), "application/x-www-form-urlencoded");
    }
    EXPECT_EQ(Client.ResponseCode(), 200);
    EXPECT_THAT(Client.ResponseText(), HasSubstr("HTTP/1.1 200"));
    EXPECT_THAT(Client.ResponseHeaders(), ::testing::Contains(HasSubstr("application/json")));
  }
  EXPECT_EQ(Client.Version(), "2022.9.0");
}

TEST_F(IdHTTPTest, BasicAuthenticationSendsTheUserAndPassword) {
  Client.Request().BasicAuthentication = true;
  Client.Request().Username = "client-id";
  Client.Request().Password = "client secret";
  const auto echo = Echo(Client.Get(URL("/echo")));
  // Basic credentials are the base64 of "user:password"; the space in the password is kept as it
  // is.
  EXPECT_EQ(EchoHeader(echo, "authorization"), "Basic " + EncodeBase64Text("client-id:client secret", true));
}

TEST_F(IdHTTPTest, NonSuccessStatusRaisesTheProtocolExceptionWithCodeAndBody) {
  // The status route answers with the given code and a JSON error body carrying the message, so
  // each code is checked for both.
  for (int code : {400, 401, 404, 500, 503}) {
    SCOPED_TRACE(code);
    try {
      Client.Post(URL("/status/" + std::to_string(code) + "?message=invalid_grant"), "code=x");
      // Reached only when no exception came; the loop goes on to the next code.
      ADD_FAILURE() << "no exception";
    } catch (const EduxIdHTTPProtocolException& e) {
      EXPECT_EQ(e.ErrorCode(), code);
      const auto body = nlohmann::json::parse(e.ErrorMessage());
      EXPECT_EQ(body["error"]["code"], code) << e.ErrorMessage();
      EXPECT_THAT(e.ErrorMessage(), HasSubstr("invalid_grant"));
      // The exception text starts with the numeric status, e.g. "404...".
      EXPECT_THAT(std::string(e.what()), ::testing::StartsWith(std::to_string(code)));
      EXPECT_EQ(Client.ResponseCode(), code);
    }
  }
}

TEST_F(IdHTTPTest, RedirectIsNotFollowed) {
  // The server's request counter is read before and after: a difference of one shows the 302 was
  // returned as an error and its target was never asked for.
  const uint64_t before = gServer->RequestsHandled();
  try {
    Client.Post(URL("/redirect?a=1"), "client_secret=s");
    ADD_FAILURE() << "no exception";
  } catch (const EduxIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode(), 302);
  }
  EXPECT_EQ(gServer->RequestsHandled() - before, 1u);
}

// ---- TLS ----------------------------------------------------------------------------------------------------

TEST_F(IdHTTPTest, CertificateIsVerifiedAgainstTheGivenRootOrTheSystemStore) {
  // The client from SetUp trusts the sandbox CA through RootCertFile.
  EXPECT_NO_THROW(Client.Get(URL("/echo")));
  // "localhost" is in the certificate as well.
  EXPECT_NO_THROW(Client.Get("https://localhost:" + std::to_string(gServer->Port()) + "/echo"));

  TduxIdHTTP systemStore;  // no root file: the system's store, which does not know the sandbox's CA
  EXPECT_THROW(systemStore.Get(URL("/echo")), EduxIdHTTPException);

  // Switched off by the caller: the sandbox is accepted without its CA.
  TduxIdHTTP unchecked;
  // Default options apart from verification, so no root file is given either.
  TduxIdHTTPTLS_Options tls;
  tls.VerifyCertificate = false;
  unchecked.SetTLSOptions(tls);
  EXPECT_NO_THROW(unchecked.Get(URL("/echo")));
}

TEST_F(IdHTTPTest, CertificateForAnotherNameIsRefused) {
  // This server presents a certificate from the test CA whose name does not match the address, so
  // only the name check can fail.
  TlsServer server;
  TlsServerOptions o;
  o.Identity = &TestPKI::Instance().WrongName;
  server.Start(o);
  TduxIdHTTP client;
  TduxIdHTTPTLS_Options tls;
  // The CA is trusted, which rules out a chain error as the cause of the refusal.
  tls.RootCertFile = TestPKI::Instance().CAFile;
  client.SetTLSOptions(tls);
  client.ConnectTimeout = 10000;
  client.ReadTimeout = 5000;
  try {
    client.Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/");
    ADD_FAILURE() << "no exception";
  } catch (const EduxIdHTTPException& e) {
    // The message must name the cause, hence the "name" check.
    EXPECT_THAT(std::string(e.what()), HasSubstr("name")) << e.what();
  }
}

// Client is the version the client is set to, ServerMax the sandbox's highest version, Works
// whether a handshake must succeed.
struct VersionCase {
  const char* Name;
  TwsTLSVersions Client;
  TduxSandboxTLSVersion ServerMax;
  bool Works;
};

TEST_F(IdHTTPTest, VersionSettingAllowsExactlyThatVersion) {
  const std::vector<VersionCase> cases = {
      {"any vs 1.3", TwsTLSVersions::tlsUndefined, TduxSandboxTLSVersion::stlsDefault, true},
      {"any vs 1.2", TwsTLSVersions::tlsUndefined, TduxSandboxTLSVersion::stls1_2, true},
      {"1.2 vs 1.3", TwsTLSVersions::tls1_2, TduxSandboxTLSVersion::stlsDefault, true},
      {"1.3 vs 1.3", TwsTLSVersions::tls1_3, TduxSandboxTLSVersion::stlsDefault, true},
      {"1.3 vs 1.2", TwsTLSVersions::tls1_3, TduxSandboxTLSVersion::stls1_2, false},
      {"1.1 vs 1.2", TwsTLSVersions::tls1_1, TduxSandboxTLSVersion::stls1_2, false},
  };
  // A client set to a version the server's cap excludes must fail, e.g. 1.3 against a server
  // capped at 1.2; an unset version works against either cap.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TduxSandboxServerOptions options;
    options.MaxTLSVersion = c.ServerMax;
    // A separate sandbox per case, destroyed at the end of each iteration, so one case's cap
    // cannot affect the next.
    TduxSandboxServer server(options);
    server.Start();
    TduxIdHTTP client;
    TduxIdHTTPTLS_Options tls;
    tls.RootCertFile = server.CAFile();
    tls.Version = c.Client;
    client.SetTLSOptions(tls);
    client.ConnectTimeout = 10000;
    if (c.Works) {
      EXPECT_NO_THROW(client.Get(server.BaseURL() + "/echo"));
    } else {
      EXPECT_THROW(client.Get(server.BaseURL() + "/echo"), EduxIdHTTPException);
    }
  }
}

TEST_F(IdHTTPTest, SystemTLSProviderIsReportedAsNotAvailable) {
  TduxIdHTTPTLS_Options tls;
  // This handler kind is refused at request time with a message saying it is not available.
  tls.IOHandler = TwsTLSIOHandler::iohSChannel;
  Client.SetTLSOptions(tls);
  try {
    Client.Get(URL("/echo"));
    ADD_FAILURE() << "no exception";
  } catch (const EduxIdHTTPException& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("not available"));
  }
}

TEST_F(IdHTTPTest, HttpsURLGetsATLSHandlerAndAPlainURLFreesIt) {
  PlainServer plain(kOkReply);
  // A new client has no TLS handler until an https request needs one.
  EXPECT_FALSE(Client.HasTLSHandler());
  // The scheme is recognised in any letter case.
  Client.Get("HTTPS://127.0.0.1:" + std::to_string(gServer->Port()) + "/echo");
  EXPECT_TRUE(Client.HasTLSHandler());
  // A plain request drops the handler; the next https request makes one again.
  EXPECT_EQ(Client.Get(plain.URL()), "ok");
  EXPECT_FALSE(Client.HasTLSHandler());
  Client.Get(URL("/echo"));
  EXPECT_TRUE(Client.HasTLSHandler());
}

// ---- Bounds -------------------------------------------------------------------------------------------------

TEST_F(IdHTTPTest, SilentServerEndsTheRequestAfterReadTimeout) {
  // 300 ms against a route that waits 8000 ms: at least 300 ms shows the timeout did not fire
  // early, under 6000 ms shows the client did not wait for the reply.
  Client.ReadTimeout = 300;
  const auto start = Clock::now();
  try {
    Client.Get(URL("/slow/8000"));
    ADD_FAILURE() << "no exception";
  } catch (const EduxIdHTTPException& e) {
    EXPECT_STREQ(e.what(), "Read timed out.");
  }
  EXPECT_GE(MsSince(start), 300);
  EXPECT_LT(MsSince(start), 6000);
  // A reply inside the bound arrives.
  Client.ReadTimeout = 5000;
  // A 100 ms delay fits inside 5000 ms, and the route's reply names its delay.
  EXPECT_THAT(Client.Get(URL("/slow/100")), HasSubstr("delayMs"));
}

TEST_F(IdHTTPTest, ReplyBodyIsBoundedByMaxResponseSize) {
  // The bound is inclusive: exactly 1000 bytes pass, 1001 fail.
  Client.MaxResponseSize = 1000;
  const std::string body = Client.Get(URL("/bytes/1000"));
  ASSERT_EQ(body.size(), 1000u);
  for (std::size_t i = 0; i < body.size(); ++i) {
    // PatternByte gives the expected byte at each offset, so a shifted or corrupted body is
    // caught; ASSERT stops at the first mismatch.
    ASSERT_EQ(static_cast<uint8_t>(body[i]), TduxSandboxServer::PatternByte(i)) << i;
  }
  EXPECT_THROW(Client.Get(URL("/bytes/1001")), EduxIdHTTPException);
  // A body far above the bound is refused the same way as one just over it.
  EXPECT_THROW(Client.Get(URL("/bytes/10000000")), EduxIdHTTPException);

  // Without a length the body is counted as it arrives.
  PlainServer unsized("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'x'));
  try {
    Client.Get(unsized.URL());
    ADD_FAILURE() << "no exception";
  } catch (const EduxIdHTTPException& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("1000"));
  }
}

// Compresses in one call; helper failures are recorded through EXPECT but do not stop the test.
std::string GzipOf(const std::string& aText) {
  z_stream z{};
  // Window bits of 16 + MAX_WBITS select the gzip wrapper, with its header and CRC-32/length
  // trailer, rather than a zlib wrapper.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives an upper bound for the output, so one deflate call with Z_FINISH can finish
  // the stream.
  std::string out(deflateBound(&z, aText.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aText.data()));
  z.avail_in = static_cast<uInt>(aText.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Trimmed to the bytes actually written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A compressed reply is inflated as it arrives; the size bound holds for the inflated body (a small bomb does
// not get past it), the announced length is that of the bytes sent, and damaged data is an error of its own.
TEST_F(IdHTTPTest, CompressedReplyIsInflatedWithinTheSizeBound) {
  // A short token-shaped JSON reply.
  const std::string text = R"({"access_token":"ya29.token","expires_in":3599,"token_type":"Bearer"})";
  const std::string small = GzipOf(text);
  const std::string bomb = GzipOf(std::string(20 * 1024 * 1024, '\0'));  // some 20 KB
  std::string damaged = GzipOf(std::string(4000, 'x'));
  // Flips bits of one byte in the middle of the compressed data, so the stream fails while being
  // inflated or at its CRC check.
  damaged[damaged.size() / 2] ^= 0x55;
  // Content-Length, when given, is the compressed size; Connection: close lets unsized bodies end
  // with the connection.
  auto reply = [](const std::string& aBody, bool aLength) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n") +
           (aLength ? "Content-Length: " + std::to_string(aBody.size()) + "\r\n" : "") + "Connection: close\r\n\r\n" +
           aBody;
  };
  // Body is checked only when Error is empty; Error is a part of the expected message.
  struct TCase {
    const char* Name;
    std::string Reply;
    uint64_t MaxResponseSize;
    std::string Body;   // expected, when no error
    std::string Error;  // part of the message
  } cases[] = {
      {"with length", reply(small, true), 1000, text, ""},
      {"without length", reply(small, false), 1000, text, ""},
      // Inflated it is more than the bound, though the bytes sent are far fewer.
      {"bomb", reply(bomb, true), 1024 * 1024, "", "The reply is larger than 1048576 bytes."},
      {"bomb without length", reply(bomb, false), 1024 * 1024, "", "The reply is larger than 1048576 bytes."},
      {"damaged", reply(damaged, true), 1000000, "", "The reply's gzip data is damaged ("},
      // Cut inside the data, and cut in its trailer (whose length and CRC-32 are checked too).
      {"cut short", reply(small.substr(0, small.size() / 2), false), 1000, "",
       "The reply's gzip data is damaged (the data ends early)."},
      {"trailer cut", reply(small.substr(0, small.size() - 3), false), 1000, "",
       "The reply's gzip data is damaged (the data ends early)."},
  };
  // Each case gets its own server with its own canned reply.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    PlainServer server(c.Reply);
    Client.MaxResponseSize = c.MaxResponseSize;
    try {
      // When no exception comes the case must not have expected one.
      EXPECT_EQ(Client.Get(server.URL()), c.Body);
      EXPECT_TRUE(c.Error.empty()) << "no exception";
    } catch (const EduxIdHTTPException& e) {
      // HasSubstr("") matches anything, so the next line is what fails an unexpected exception.
      EXPECT_THAT(std::string(e.what()), HasSubstr(c.Error));
      EXPECT_FALSE(c.Error.empty()) << e.what();
    }
  }
  // The sandbox compresses for a client that asks as this one does by default.
  Client.MaxResponseSize = 400000;
  const std::string plain = Client.Get(URL("/json/300000"));
  EXPECT_EQ(plain.size(), 300000u);
  // The sandbox's header lines are lower-case, e.g. "content-encoding: gzip".
  EXPECT_THAT(Client.ResponseHeaders(), ::testing::Contains(HasSubstr("content-encoding: gzip")));
  // Asking for nothing gets the plain body.
  Client.Request().AcceptEncoding.clear();
  EXPECT_EQ(Client.Get(URL("/json/300000")), plain);
  EXPECT_THAT(Client.ResponseHeaders(), Not(::testing::Contains(HasSubstr("content-encoding"))));
}

TEST_F(IdHTTPTest, ReplyHeaderIsBounded) {
  std::string reply = "HTTP/1.1 200 OK\r\n";
  // 2000 lines of about 75 bytes each make a header near 150 KB, beyond what the client accepts,
  // while the body stays a valid "ok".
  for (int i = 0; i < 2000; ++i) reply += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
  reply += "Content-Length: 2\r\nConnection: close\r\n\r\nok";
  PlainServer server(reply);
  try {
    Client.Get(server.URL());
    ADD_FAILURE() << "no exception";
  } catch (const EduxIdHTTPException& e) {
    // The message must point at the header.
    EXPECT_THAT(std::string(e.what()), HasSubstr("header"));
  }
}

TEST_F(IdHTTPTest, ConnectTimeoutBoundsATLSHandshakeThatNeverEnds) {
  // The silent server accepts the TCP connection but never answers the handshake.
  TlsServer silent;
  TlsServerOptions o;
  o.Identity = &TestPKI::Instance().Localhost;
  o.Silent = true;
  silent.Start(o);
  // 500 ms to connect against a 60 s read bound: ending within 10 s shows the handshake is held to
  // the connect timeout, not the read timeout.
  Client.ConnectTimeout = 500;
  Client.ReadTimeout = 60000;
  const auto start = Clock::now();
  EXPECT_THROW(Client.Get("https://127.0.0.1:" + std::to_string(silent.Port()) + "/"), EduxIdHTTPException);
  EXPECT_GE(MsSince(start), 500);
  EXPECT_LT(MsSince(start), 10000);
}

TEST_F(IdHTTPTest, UnreachablePeerFailsWithTheTransportError) {
  // ReservedPort holds a bound socket that does not listen, so a connection to it is refused.
  ReservedPort closed;  // bound but not listening: refused
  EXPECT_THROW(Client.Get("http://127.0.0.1:" + std::to_string(closed.Port()) + "/"), EduxIdHTTPException);
  // An ftp URL to the same port ends in the same exception type.
  EXPECT_THROW(Client.Get("ftp://127.0.0.1:" + std::to_string(closed.Port()) + "/"), EduxIdHTTPException);
}

// ---- Tokens -------------------------------------------------------------------------------------------------

class JWTSource : public TduxHTTPComponentClient_JWT {
public:
  // HS256 with a shared secret, so tokens can be made without keys; RefreshTokenAfter of 3600 s is
  // the expiry checked in the token test.
  JWTSource() {
    JWTOptions().Header.alg = TduxHTTP_JWT_Algorithm::jwtHS256;
    JWTOptions().Algorithms.HS.Secret = "sandbox secret";
    JWTOptions().Payload.iss = "tests";
    JWTOptions().RefreshTokenAfter = 3600;
  }
};

// A source that reports later, from its own thread, as the OAuth2 client does; or reports nothing.
class LateSource : public TduxHTTPComponentClientAuthToken_Base {
public:
  // Token and Error report from a thread after the delay, ErrorAtOnce reports inside Start on the
  // caller's thread, and Nothing never reports.
  enum class TMode { Token, Error, ErrorAtOnce, Nothing };
  explicit LateSource(TMode aMode, int aDelayMs = 50) : FMode(aMode), FDelayMs(aDelayMs) {}
  // Joining here keeps the reporting thread from outliving the object it calls into.
  ~LateSource() override {
    if (FThread.joinable()) FThread.join();
  }
  void Start() override {
    // Counts how often the client asked, which the token test reads.
    ++Starts;
    if (FMode == TMode::ErrorAtOnce) {
      DoAuthTokenError("invalid_client", "The client is unknown.", "");
      return;
    }
    if (FMode == TMode::Nothing) return;
    FThread = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(FDelayMs));  // the user consenting in a browser
      // An exception escaping a std::thread would end the process, so whatever the report throws
      // on this thread is caught and stored for the test.
      try {
        if (FMode == TMode::Token) {
          DoAuthToken("Bearer", "late-token", "{}");
        } else {
          DoAuthTokenError("access_denied", "The user said no.", "");
        }
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(Lock);
        Raised = e.what();
      }
    });
  }
  // The test must join before reading Raised, so the thread has finished writing it.
  void Join() {
    if (FThread.joinable()) FThread.join();
  }
  // Raised is written on the source's thread and read on the test's, under Lock.
  std::atomic<int> Starts{0};
  std::mutex Lock;
  std::string Raised;

private:
  TMode FMode;
  int FDelayMs;
  std::thread FThread;
};

// A source that reports the token it is given at once, inside Start.
class AtOnceSource : public TduxHTTPComponentClientAuthToken_Base {
public:
  // Reports on the caller's thread during Start; Type and Token are public so a case can set bad
  // values before the request.
  void Start() override { DoAuthToken(Type, Token, "{}"); }
  std::string Type = "Bearer", Token = "t";
};

// CR, LF or NUL in a header value would end the line early and let the rest pose as headers of its own: the
// request is refused before anything is sent, naming the header.
TEST_F(IdHTTPTest, AHeaderValueWithALineBreakOrNulIsRefusedBeforeAnythingIsSent) {
  // Set puts the bad value on the client or on the source; Header is the name the refusal must
  // give.
  struct TCase {
    const char* Name;
    std::function<void(TduxIdHTTP&, AtOnceSource&)> Set;
    const char* Header;
  };
  const TCase cases[] = {
      {"CR LF in a custom header",
       [](TduxIdHTTP& c, AtOnceSource&) { c.Request().CustomHeaders = {"X-Note: a\r\nX-Injected: 1"}; }, "X-Note"},
      {"LF in a custom header", [](TduxIdHTTP& c, AtOnceSource&) { c.Request().CustomHeaders = {"X-Note: a\nb"}; },
       "X-Note"},
      {"NUL in a custom header",
       [](TduxIdHTTP& c, AtOnceSource&) { c.Request().CustomHeaders = {std::string("X-Note: a\0b", 11)}; }, "X-Note"},
      {"accept", [](TduxIdHTTP& c, AtOnceSource&) { c.Request().Accept = "application/json\r\nX-Injected: 1"; },
       "Accept"},
      {"content type", [](TduxIdHTTP& c, AtOnceSource&) { c.Request().ContentType = "text/plain\r"; },
       "Content-Type"},
      {"user agent", [](TduxIdHTTP& c, AtOnceSource&) { c.Request().UserAgent = "agent\nX-Injected: 1"; },
       "User-Agent"},
      {"token of the source", [](TduxIdHTTP&, AtOnceSource& s) { s.Token = "t\r\nX-Injected: 1"; }, "Authorization"},
      {"NUL in the token", [](TduxIdHTTP&, AtOnceSource& s) { s.Token = std::string("t\0", 2); }, "Authorization"},
      {"token type", [](TduxIdHTTP&, AtOnceSource& s) { s.Type = "Bearer\n"; }, "Authorization"},
  };
  // One server for all cases, so its request list shows whether any case got through.
  PlainServer server(kOkReply);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh source and client per case, so a bad value from one case cannot linger into the
    // next.
    AtOnceSource source;
    TduxIdHTTP client;
    TduxIdHTTPAuthentication_Options auth;
    auth.Token.OAuth = &source;
    client.SetAuthentication(auth);
    // Applied after SetAuthentication, so the source's value is in place when the request asks it
    // for a token.
    c.Set(client, source);
    try {
      client.Post(server.URL("/token"), "a=b");
      ADD_FAILURE() << "no exception";
    } catch (const EduxIdHTTPException& e) {
      // The message is exact: a fixed prefix followed by the header's name.
      EXPECT_EQ(std::string(e.what()), std::string("Invalid header value: ") + c.Header);
    }
    // Empty means not even a connection reached the server, because Loop records a line for every
    // accepted connection.
    EXPECT_TRUE(server.RequestLines().empty()) << server.RequestLines()[0];
  }
  // The same client with clean values goes out.
  AtOnceSource source;
  TduxIdHTTP client;
  TduxIdHTTPAuthentication_Options auth;
  auth.Token.OAuth = &source;
  client.SetAuthentication(auth);
  // Only this request is recorded, which shows the client and source accept clean values.
  EXPECT_EQ(client.Post(server.URL("/token"), "a=b"), "ok");
  EXPECT_EQ(server.RequestLines().size(), 1u);
}

TEST_F(IdHTTPTest, JWTSourceTokenBecomesTheAuthorizationLine) {
  JWTSource jwt;
  TduxIdHTTPAuthentication_Options auth;
  auth.Token.JWT = &jwt;
  Client.SetAuthentication(auth);
  // Stale lines in any letter case give way to exactly one.
  Client.Request().CustomHeaders = {"AUTHORIZATION: old", "x-kept: yes"};
  const auto echo = Echo(Client.Get(URL("/echo")));
  int count = 0;
  // A count of one shows the stale lines of either case were dropped and the token's line alone
  // went out.
  EXPECT_EQ(EchoHeader(echo, "authorization", &count), "Bearer " + Client.AuthToken());
  EXPECT_EQ(count, 1);
  // Other custom headers stay as they are.
  EXPECT_EQ(EchoHeader(echo, "x-kept"), "yes");
  EXPECT_EQ(Client.AuthTokenType(), "Bearer");
  // Expiry and Now differ in days, so multiplying by 86400 gives seconds: about 3600 from
  // RefreshTokenAfter, within 5 s.
  EXPECT_NEAR((Client.AuthTokenExpiry() - Now()) * 86400.0, 3600.0, 5.0);
}

TEST_F(IdHTTPTest, TokenReportedLaterFromAnotherThreadEndsTheWaitAtOnce) {
  // The source reports after its default 50 ms from its own thread, while the token wait allows 60
  // s.
  LateSource source(LateSource::TMode::Token);
  TduxIdHTTPAuthentication_Options auth;
  auth.Token.OAuth = &source;
  auth.Token.ReadTimeout = 60000;
  Client.SetAuthentication(auth);
  const auto start = Clock::now();
  const auto echo = Echo(Client.Get(URL("/echo")));
  EXPECT_LT(MsSince(start), 20000);  // far below the token wait's 60 s
  EXPECT_EQ(EchoHeader(echo, "authorization"), "Bearer late-token");
  // An OAuth token has no expiry: the next request asks no more.
  Client.Get(URL("/echo"));
  EXPECT_EQ(source.Starts.load(), 1);
}

TEST_F(IdHTTPTest, SourceThatNeverReportsLetsTheRequestGoWithoutAuthorization) {
  // Never reports, so the request waits the full 300 ms token wait and then goes out anyway.
  LateSource source(LateSource::TMode::Nothing);
  TduxIdHTTPAuthentication_Options auth;
  auth.Token.OAuth = &source;
  auth.Token.ReadTimeout = 300;
  Client.SetAuthentication(auth);
  const auto start = Clock::now();
  const auto echo = Echo(Client.Get(URL("/echo")));
  EXPECT_GE(MsSince(start), 300);
  int count = 0;
  EchoHeader(echo, "authorization", &count);
  // Zero, not just an empty value: no Authorization header was sent.
  EXPECT_EQ(count, 0);
}

TEST_F(IdHTTPTest, TokenErrorRaisesErrorTextWhereTheSourceReportsIt) {
  {
    // The error is reported inside Start on this thread, and the message combines code and
    // description as "Error <code>. <description>".
    LateSource source(LateSource::TMode::ErrorAtOnce);
    TduxIdHTTPAuthentication_Options auth;
    auth.Token.OAuth = &source;
    Client.SetAuthentication(auth);
    try {
      Client.Get(URL("/echo"));
      ADD_FAILURE() << "no exception";
    } catch (const EduxIdHTTPException& e) {
      EXPECT_STREQ(e.what(), "Error invalid_client. The client is unknown.");
    }
  }
  {
    // Reported on the source's thread: the exception surfaces there, and the waiting request raises it too
    // (at once, not after the wait).
    LateSource source(LateSource::TMode::Error);
    TduxIdHTTPAuthentication_Options auth;
    auth.Token.OAuth = &source;
    auth.Token.ReadTimeout = 60000;
    Client.SetAuthentication(auth);
    const auto start = std::chrono::steady_clock::now();
    try {
      Client.Get(URL("/echo"));
      ADD_FAILURE() << "no exception";
    } catch (const EduxIdHTTPException& e) {
      EXPECT_STREQ(e.what(), "Error access_denied. The user said no.");
    }
    // Well under the 60 s wait, so the report ended the wait rather than the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Joined before reading Raised, so the thread's write is complete.
    source.Join();
    std::lock_guard<std::mutex> g(source.Lock);
    EXPECT_EQ(source.Raised, "Error access_denied. The user said no.");
  }
}

TEST_F(IdHTTPTest, ReportAfterTheClientIsGoneIsDropped) {
  // Reports after 300 ms, far past the 10 ms token wait below, so the request has gone and the
  // client is destroyed first.
  LateSource source(LateSource::TMode::Token, 300);
  {
    TduxIdHTTP client;
    Trust(client);
    TduxIdHTTPAuthentication_Options auth;
    auth.Token.OAuth = &source;
    auth.Token.ReadTimeout = 10;
    client.SetAuthentication(auth);
    client.Get(URL("/echo"));
  }
  source.Join();  // reports into the client's handlers after it was destroyed: nothing happens
  std::lock_guard<std::mutex> g(source.Lock);
  // An empty Raised shows the late report threw nothing on the source's thread.
  EXPECT_EQ(source.Raised, "");
}

// ---- Log ----------------------------------------------------------------------------------------------------

TEST_F(IdHTTPTest, LogHasSentAndReceivedLinesWithCredentialsMaskedAndLogOffFreesTheWriter) {
  TempDir dir;
  const std::string file = dir.File("idhttp.log");
  JWTSource jwt;
  TduxIdHTTPAuthentication_Options auth;
  auth.Token.JWT = &jwt;
  Client.SetAuthentication(auth);
  TduxHttpLogFile log;
  log.FileName = file;
  // Log options are set first; SetLog only switches logging on.
  Client.SetLogOptions(log);
  Client.SetLog(true);
  EXPECT_FALSE(Client.HasLogIntercept());  // made by the next request
  Client.Request().ContentType = "application/x-www-form-urlencoded";
  // The body carries form fields whose values must not appear in the log.
  Client.Post(URL("/echo"), "client_secret=very-secret&code=the-code");
  EXPECT_TRUE(Client.HasLogIntercept());
  // The token is taken after the request made it, to check it never reached the file.
  const std::string token = Client.AuthToken();
  ASSERT_FALSE(token.empty());

  // A Basic header goes masked too (a second request appends to the same file).
  Client.SetAuthentication(TduxIdHTTPAuthentication_Options());
  Client.Request().CustomHeaders.clear();
  Client.Request().BasicAuthentication = true;
  Client.Request().Username = "client-id";
  Client.Request().Password = "basic-pass";
  Client.Get(URL("/echo"));

  const std::string text = ReadFile(file);
  EXPECT_THAT(text, HasSubstr("Sent "));
  EXPECT_THAT(text, HasSubstr("Recv "));
  EXPECT_THAT(text, HasSubstr("POST /echo HTTP/1.1"));
  EXPECT_THAT(text, HasSubstr("HTTP/1.1 200"));
  // Both authorization lines went out, with their values masked.
  std::size_t masked = 0;
  for (std::size_t at = text.find("\r\nAuthorization: ***"); at != std::string::npos;
       at = text.find("\r\nAuthorization: ***", at + 1)) {
    ++masked;
  }
  // Two: the JWT line of the POST and the Basic line of the GET.
  EXPECT_EQ(masked, 2u) << text;
  EXPECT_THAT(text, Not(HasSubstr(token)));
  EXPECT_THAT(text, Not(HasSubstr(EncodeBase64Text("client-id:basic-pass", true))));
  EXPECT_THAT(text, Not(HasSubstr("very-secret")));
  EXPECT_THAT(text, Not(HasSubstr("the-code")));

  // Switching the log off removes the intercept at once.
  Client.SetLog(false);
  EXPECT_FALSE(Client.HasLogIntercept());
  const auto size = std::filesystem::file_size(file);
  Client.Get(URL("/echo"));
  // An unchanged file size shows the later request wrote nothing to the log.
  EXPECT_EQ(std::filesystem::file_size(file), size);
}

// ---- Proxies ------------------------------------------------------------------------------------------------

struct ProxyEnv {
  // Empty when every proxy started; otherwise the first reason one could not.
  std::string Error;
  TempDir Dir;
  ChildProcess HttpOpen, HttpAuth, Socks5Open, Socks5Auth;
  // A missing program or a failed start ends the startup and its text is returned, so later
  // proxies are not tried.
  std::string Start() {
    for (const auto& [path, package] :
         {std::pair{kTinyproxyPath, "tinyproxy"}, std::pair{kMicrosocksPath, "microsocks"}}) {
      if (auto missing = RequireProgram(path, package); !missing.empty()) return missing;
    }
    std::string why;
    if (!(why = StartTinyproxy(HttpOpen, Dir, "tinyproxy-open", false)).empty()) return why;
    if (!(why = StartTinyproxy(HttpAuth, Dir, "tinyproxy-auth", true)).empty()) return why;
    if (!(why = StartMicrosocks(Socks5Open, Dir, "microsocks-open", false)).empty()) return why;
    // The last start's result is returned as is: empty on success.
    return StartMicrosocks(Socks5Auth, Dir, "microsocks-auth", true);
  }
};

class IdHTTPProxyTest : public IdHTTPTest {
protected:
  // The proxies start once per suite, after the sandbox, and are stopped before it in teardown.
  static void SetUpTestSuite() {
    IdHTTPTest::SetUpTestSuite();
    gProxies = new ProxyEnv();
    gProxies->Error = gProxies->Start();
  }
  static void TearDownTestSuite() {
    delete gProxies;
    gProxies = nullptr;
    IdHTTPTest::TearDownTestSuite();
  }
  void SetUp() override {
    IdHTTPTest::SetUp();
    // A proxy startup failure fails every test of this suite with its reason, instead of each case
    // failing in a less clear way.
    ASSERT_TRUE(gProxies->Error.empty()) << gProxies->Error;
  }
  static ProxyEnv* gProxies;
};

ProxyEnv* IdHTTPProxyTest::gProxies = nullptr;

struct ProxyCase {
  const char* Name;
  // A pointer to the member of the shared ProxyEnv that holds this case's proxy process.
  ChildProcess ProxyEnv::*Server;
  TduxTCPProxyType Type;
  std::string User, Password;
  bool Works;
};

TEST_F(IdHTTPProxyTest, HttpsRequestsGoThroughEachProxyKind) {
  const std::vector<ProxyCase> cases = {
      {"http open", &ProxyEnv::HttpOpen, TduxTCPProxyType::pxyHTTP, "", "", true},
      {"http auth", &ProxyEnv::HttpAuth, TduxTCPProxyType::pxyHTTP, kProxyHttpUser, kProxyHttpPassword, true},
      {"http no auth", &ProxyEnv::HttpAuth, TduxTCPProxyType::pxyHTTP, "", "", false},
      {"http wrong password", &ProxyEnv::HttpAuth, TduxTCPProxyType::pxyHTTP, kProxyHttpUser, "wrong", false},
      {"socks5 open", &ProxyEnv::Socks5Open, TduxTCPProxyType::pxySocks5, "", "", true},
      {"socks5 auth", &ProxyEnv::Socks5Auth, TduxTCPProxyType::pxySocks5, kProxySocksUser, kProxySocksPassword,
       true},
      {"socks5 no auth", &ProxyEnv::Socks5Auth, TduxTCPProxyType::pxySocks5, "", "", false},
      {"socks5 wrong password", &ProxyEnv::Socks5Auth, TduxTCPProxyType::pxySocks5, kProxySocksUser, "wrong",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TduxIdHTTP client;
    Trust(client);
    TduxHTTPProxy_Options proxy;
    proxy.Enabled = true;
    proxy.Host = "127.0.0.1";
    // The pointer-to-member picks the case's proxy, e.g. &ProxyEnv::HttpAuth gives the HTTP proxy
    // that needs a password.
    proxy.Port = (gProxies->*c.Server).Port();
    proxy.ProxyType = c.Type;
    proxy.Username = c.User;
    proxy.Password = c.Password;
    client.SetProxy(proxy);
    // "localhost" is resolved by the SOCKS 5 proxy itself.
    const std::string url = "https://localhost:" + std::to_string(gServer->Port()) + "/echo";
    if (c.Works) {
      const auto echo = Echo(client.Get(url));
      EXPECT_EQ(echo["protocol"], "http/1.1");
    } else {
      // Refusals may surface as different exception types, so any exception is accepted.
      EXPECT_ANY_THROW(client.Get(url));
    }
  }
}

TEST_F(IdHTTPProxyTest, Socks4ARouteHandsTheHostNameAndUserToTheProxy) {
  // The stub grants the route and then echoes, so the request itself fails; what it was asked is the point.
  Socks4AStub stub;
  stub.Start();
  TduxHTTPProxy_Options proxy;
  proxy.Enabled = true;
  proxy.Host = "127.0.0.1";
  proxy.Port = stub.Port();
  proxy.ProxyType = TduxTCPProxyType::pxySocks4A;
  // The user goes in the SOCKS 4A request, which the stub records.
  proxy.Username = "carol";
  Client.SetProxy(proxy);
  // Short, because the stub echoes instead of answering as an HTTP server would.
  Client.ReadTimeout = 2000;
  // A name that is never resolved locally: with SOCKS 4A it is handed to the proxy as is, with the
  // port 8123.
  EXPECT_ANY_THROW(Client.Get("http://token.example:8123/token"));
  EXPECT_EQ(stub.LastHost(), "token.example");
  EXPECT_EQ(stub.LastPort(), 8123);
  EXPECT_EQ(stub.LastUser(), "carol");
}

TEST_F(IdHTTPProxyTest, PlainRequestThroughAnHttpProxyUsesATunnel) {
  PlainServer plain(kOkReply);
  TduxHTTPProxy_Options proxy;
  proxy.Enabled = true;
  proxy.Host = "127.0.0.1";
  // Only host and port are set; the URL is plain http, so the proxy must carry the request through
  // a tunnel.
  proxy.Port = gProxies->HttpOpen.Port();
  Client.SetProxy(proxy);
  EXPECT_EQ(Client.Get(plain.URL("/token")), "ok");
  // Through a tunnel the server sees the path alone; a forwarding proxy would have passed the whole URL.
  ASSERT_EQ(plain.RequestLines().size(), 1u);
  EXPECT_EQ(plain.RequestLines()[0], "GET /token HTTP/1.1");
}

TEST_F(IdHTTPProxyTest, InvalidProxyPortIsRefused) {
  TduxHTTPProxy_Options proxy;
  proxy.Enabled = true;
  proxy.Host = "127.0.0.1";
  // 70000 lies above the highest TCP port, 65535, and is refused with an exact message before any
  // connection is attempted.
  proxy.Port = 70000;
  Client.SetProxy(proxy);
  try {
    Client.Get(URL("/echo"));
    ADD_FAILURE() << "no exception";
  } catch (const EduxIdHTTPException& e) {
    EXPECT_STREQ(e.what(), "Invalid proxy port 70000.");
  }
}

}  // namespace
