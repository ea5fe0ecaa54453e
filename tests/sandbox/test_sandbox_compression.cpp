// Compressed replies (gzip for the clients that ask as Google's guide says) and the emulated link of
// --bandwidth and --rtt-ms. The link's arithmetic is checked with a clock the test moves; nothing here times
// the server.

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "SandboxTestClient.h"
#include "SandboxTestProgram.h"
#include "duxSandbox_Compression.h"
#include "duxSandbox_Server.h"

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kAskGzip[] = {"Accept-Encoding: gzip", "User-Agent: test-client/1.0 (gzip)"};

// One gzip member, inflated; fails the test when it is not exactly that.
std::string Gunzip(const std::string& aBytes) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out;
  char buffer[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aBytes.data()));
  z.avail_in = static_cast<uInt>(aBytes.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&z);
  return out;
}

TEST(SandboxGzip, AsksForGzipOnlyWithBothSigns) {
  struct TCase {
    const char* AcceptEncoding;  // null: no header
    const char* UserAgent;
    bool Gzip;
  } cases[] = {
      {"gzip", "google-api-nodejs-client/7.0 (gzip)", true},
      {"gzip, deflate", "Python-httplib2/0.20 (gzip)", true},
      {"deflate, GZIP;q=0.5", "x (gzip)", true},
      {"x-gzip", "x (gzip)", true},
      {"*", "x (gzip)", true},
      {"gzip", "Mozilla/5.0 (Vantrel 2022.9.0)", false},  // the user agent does not say gzip
      {nullptr, "x (gzip)", false},
      {"identity", "x (gzip)", false},
      {"gzip;q=0", "x (gzip)", false},
      {"*, gzip;q=0", "x (gzip)", false},  // gzip refused by name, whatever "*" says
      {"gzip;q=zero", "x (gzip)", false},
      {"gzipped", "x (gzip)", false},
  };
  for (const TCase& c : cases) {
    TduxSandboxRequest request;
    if (c.AcceptEncoding) request.Headers.emplace_back("accept-encoding", c.AcceptEncoding);
    request.Headers.emplace_back("user-agent", c.UserAgent);
    EXPECT_EQ(SandboxAcceptsGzip(request), c.Gzip) << (c.AcceptEncoding ? c.AcceptEncoding : "-") << " / "
                                                   << c.UserAgent;
  }
}

// The pattern body of /bytes, produced as it is read; it may be told to run dry early.
class TPatternSource : public TduxSandboxBodySource {
public:
  TPatternSource(uint64_t aSize, uint64_t aDryAt) : FSize(aSize), FDryAt(aDryAt) {}
  uint64_t Size() const override { return FSize; }
  std::size_t Read(uint64_t aOffset, uint8_t* aBuffer, std::size_t aCount) override {
    if (aOffset >= FDryAt) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(aCount, FDryAt - aOffset));
    TduxSandboxServer::FillPattern(aOffset, aBuffer, n);
    return n;
  }

private:
  uint64_t FSize, FDryAt;
};

// Whatever pieces the wire asks for, the compressed stream is one gzip member of exactly the plain body.
TEST(SandboxGzip, StreamCompressesInPiecesOfAnySize) {
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "{\"id\":\"event" + std::to_string(i) + "\",\"status\":\"confirmed\"},";
  std::string pattern(200000, '\0');
  TduxSandboxServer::FillPattern(0, reinterpret_cast<uint8_t*>(pattern.data()), pattern.size());
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{16384}}) {
    for (bool fromSource : {false, true}) {
      SCOPED_TRACE(std::to_string(piece) + (fromSource ? " source" : " body"));
      TduxSandboxResponse response;
      const std::string& plain = fromSource ? pattern : text;
      if (fromSource)
        response.BodySource = std::make_shared<TPatternSource>(pattern.size(), pattern.size());
      else
        response.Body = text;
      TduxSandboxGzipStream gzip(response);
      EXPECT_EQ(gzip.PlainLeft(), plain.size());
      std::string compressed;
      std::vector<uint8_t> buffer(piece);
      while (!gzip.Done()) {
        std::size_t n = gzip.Read(buffer.data(), buffer.size());
        ASSERT_FALSE(gzip.Failed());
        ASSERT_TRUE(n > 0 || gzip.Done());
        compressed.append(reinterpret_cast<const char*>(buffer.data()), n);
      }
      EXPECT_EQ(gzip.Read(buffer.data(), buffer.size()), 0u);
      EXPECT_EQ(gzip.PlainLeft(), 0u);
      EXPECT_EQ(Gunzip(compressed), plain);
      if (!fromSource) EXPECT_LT(compressed.size() * 5, plain.size());
    }
  }
}

TEST(SandboxGzip, SourceThatRunsDryFailsTheStream) {
  TduxSandboxResponse response;
  response.BodySource = std::make_shared<TPatternSource>(500000, 100000);
  TduxSandboxGzipStream gzip(response);
  std::vector<uint8_t> buffer(16384);
  uint64_t total = 0;
  for (int i = 0; i < 1000 && !gzip.Failed() && !gzip.Done(); ++i) total += gzip.Read(buffer.data(), buffer.size());
  EXPECT_TRUE(gzip.Failed());
  EXPECT_FALSE(gzip.Done());
  EXPECT_EQ(gzip.Read(buffer.data(), buffer.size()), 0u);
  EXPECT_LT(total, 100000u);
}

class SandboxGzipServer : public ::testing::TestWithParam<TProto> {
protected:
  static void SetUpTestSuite() {
    FServer = new TduxSandboxServer();
    FServer->Start();
  }
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
  }
  TReply Fetch(const std::string& aPath, std::vector<std::string> aHeaders, const std::string& aMethod = "GET") {
    TCurlClient client(FServer->CAFile(), FServer->Port(), GetParam());
    TFetch f;
    f.Path = aPath;
    f.Method = aMethod;
    f.NoBody = aMethod == "HEAD";
    f.Headers = std::move(aHeaders);
    TReply reply = client.Fetch(f);
    EXPECT_EQ(reply.Code, CURLE_OK) << reply.Error;
    return reply;
  }
  static TduxSandboxServer* FServer;
};
TduxSandboxServer* SandboxGzipServer::FServer = nullptr;

// A client that asks both ways gets the body compressed, without a length (HTTP/1.1: in chunks); the bytes
// inflate to exactly what a client that does not ask gets.
TEST_P(SandboxGzipServer, CompressesForClientsThatAsk) {
  for (const char* path : {"/json/300000", "/bytes/1000000", "/echo?x=1", "/status/404"}) {
    SCOPED_TRACE(path);
    TReply plain = Fetch(path, {});
    EXPECT_EQ(plain.Header("content-encoding"), "");
    EXPECT_EQ(plain.Header("content-length"), std::to_string(plain.Body.size()));
    TReply gzip = Fetch(path, {kAskGzip[0], kAskGzip[1]});
    EXPECT_EQ(gzip.Status, plain.Status);
    EXPECT_EQ(gzip.Header("content-encoding"), "gzip");
    EXPECT_EQ(gzip.Header("content-length"), "");
    EXPECT_EQ(gzip.Header("transfer-encoding"), GetParam() == TProto::H1 ? "chunked" : "");
    EXPECT_EQ(gzip.Header("content-type"), plain.Header("content-type"));
    std::string inflated = Gunzip(gzip.Body);
    if (std::string(path).starts_with("/echo")) {
      // The echo names the request's own headers, which differ.
      EXPECT_EQ(nlohmann::json::parse(inflated)["path"], "/echo");
    } else {
      EXPECT_EQ(inflated, plain.Body);
    }
  }
  // Repetitive JSON shrinks a lot.
  EXPECT_LT(Fetch("/json/300000", {kAskGzip[0], kAskGzip[1]}).Body.size(), 300000u / 5);
}

TEST_P(SandboxGzipServer, LeavesOtherRepliesAsTheyAre) {
  struct TCase {
    const char* Method;
    const char* Path;
    std::vector<std::string> Headers;
    const char* Encoding;  // expected content-encoding
  } cases[] = {
      {"GET", "/json/3000", {kAskGzip[0]}, ""},  // the user agent does not say gzip
      {"GET", "/json/3000", {kAskGzip[1]}, ""},  // no Accept-Encoding
      {"GET", "/status/204", {kAskGzip[0], kAskGzip[1]}, ""},
      {"HEAD", "/json/3000", {kAskGzip[0], kAskGzip[1]}, ""},
      {"GET", "/json/0", {kAskGzip[0], kAskGzip[1]}, "gzip"},  // "[]": a body, however short
      // Encoded by the route already: sent once, as it is.
      {"GET", "/deflate", {kAskGzip[0], kAskGzip[1]}, "deflate"},
      {"GET", "/gzip", {kAskGzip[0], kAskGzip[1]}, "gzip"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path + " " + std::to_string(c.Headers.size()));
    TReply reply = Fetch(c.Path, c.Headers, c.Method);
    EXPECT_EQ(reply.Header("content-encoding"), c.Encoding);
    if (std::string(c.Path) == "/gzip") {
      EXPECT_EQ(nlohmann::json::parse(Gunzip(reply.Body))["encoding"], "gzip");  // compressed once only
      EXPECT_EQ(reply.Header("content-length"), std::to_string(reply.Body.size()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, SandboxGzipServer, ::testing::Values(TProto::H2, TProto::H1));

// ---- The emulated link ------------------------------------------------------------------------------------

TEST(SandboxLink, BucketLetsTheBandwidthThrough) {
  const TClock::time_point t0{};
  // 8 Mbit/s: a byte a microsecond; the bucket holds 16 KiB (more than 10 ms of this link).
  TduxSandboxLink link(8'000'000, 0us, t0);
  ASSERT_TRUE(link.Limited());
  EXPECT_FALSE(link.Delayed());
  EXPECT_EQ(link.Burst(), 16384u);
  EXPECT_EQ(link.Take(t0, 100000), 16384u);
  EXPECT_EQ(link.Take(t0, 100000), 0u);
  // The next write waits until half a burst has come back, not for every single byte.
  EXPECT_EQ(link.ReadyAt(t0, 100000), t0 + 8192us);
  EXPECT_EQ(link.ReadyAt(t0, 1000), t0 + 1000us);
  EXPECT_EQ(link.Take(t0 + 5000us, 100000), 5000u);
  // What the socket did not take goes back into the bucket.
  link.GiveBack(2000);
  EXPECT_EQ(link.Take(t0 + 5000us, 100000), 2000u);
  // A quiet link saves no more than one burst.
  EXPECT_EQ(link.Take(t0 + 10s, 1'000'000), 16384u);
  // Over a long transfer the rate is the bandwidth, also when the writer wakes later than it asked (a loop
  // whose timeout is in whole milliseconds, on a busy machine): up to half a burst late costs nothing.
  for (auto late : {0us, 999us, 3000us, 8000us}) {
    SCOPED_TRACE(late.count());
    TduxSandboxLink busy(8'000'000, 0us, t0);
    std::size_t sent = 0;
    TClock::time_point now = t0;
    busy.Take(now, 1'000'000);
    for (int i = 0; i < 1000; ++i) {
      now = busy.ReadyAt(now, 100000) + late;
      sent += busy.Take(now, 100000);
    }
    double seconds = std::chrono::duration<double>(now - t0).count();
    EXPECT_NEAR(static_cast<double>(sent) / seconds, 1e6, 1e6 * 0.002);
  }

  // 100 Mbit/s: the bucket holds 10 ms of it.
  EXPECT_EQ(TduxSandboxLink(100'000'000, 0us, t0).Burst(), 125000u);
  // No bandwidth given: nothing is held back.
  TduxSandboxLink open(0, 30ms, t0);
  EXPECT_FALSE(open.Limited());
  EXPECT_EQ(open.Take(t0, 10'000'000), 10'000'000u);
  EXPECT_EQ(open.ReadyAt(t0, 10'000'000), t0);
}

TEST(SandboxLink, InputIsTakenInOneRoundTripLaterInOrder) {
  const TClock::time_point t0{};
  TduxSandboxLink link(0, 30ms, t0);
  ASSERT_TRUE(link.Delayed());
  TClock::time_point when;
  EXPECT_FALSE(link.NextDue(when));
  const uint8_t a[] = {'a', 'b'}, b[] = {'c'}, c[] = {'d', 'e'};
  link.Arrive(t0, a, 2);
  link.Arrive(t0, b, 1);
  link.Arrive(t0 + 5ms, c, 2);
  EXPECT_EQ(link.HeldInput(), 5u);
  std::string in;
  ASSERT_TRUE(link.NextDue(when));
  EXPECT_EQ(when, t0 + 30ms);
  EXPECT_FALSE(link.Due(t0 + 29ms, in));
  EXPECT_TRUE(link.Due(t0 + 30ms, in));
  EXPECT_EQ(in, "abc");
  ASSERT_TRUE(link.NextDue(when));
  EXPECT_EQ(when, t0 + 35ms);
  EXPECT_TRUE(link.Due(t0 + 60ms, in));
  EXPECT_EQ(in, "abcde");
  EXPECT_EQ(link.HeldInput(), 0u);
  EXPECT_FALSE(link.NextDue(when));
}

// Through an emulated link the replies are the same, compressed or not, on either protocol (a slow link with
// a round trip; nothing is timed).
TEST(SandboxLink, ServerAnswersThroughTheLink) {
  TduxSandboxServerOptions options;
  options.LinkBitsPerSecond = 200'000'000;
  options.LinkRoundTrip = 2ms;
  TduxSandboxServer server(options);
  server.Start();
  for (TProto proto : {TProto::H2, TProto::H1}) {
    SCOPED_TRACE(proto == TProto::H2 ? "h2" : "http/1.1");
    TCurlClient client(server.CAFile(), server.Port(), proto);
    TReply plain = client.Get("/bytes/1000000");
    EXPECT_EQ(plain.Status, 200);
    ASSERT_EQ(plain.Body.size(), 1000000u);
    for (std::size_t i = 0; i < plain.Body.size(); i += 99991)
      ASSERT_EQ(static_cast<uint8_t>(plain.Body[i]), TduxSandboxServer::PatternByte(i));
    TFetch f;
    f.Path = "/json/500000";
    f.Headers = {kAskGzip[0], kAskGzip[1]};
    TReply gzip = client.Fetch(f);
    EXPECT_EQ(gzip.Header("content-encoding"), "gzip");
    EXPECT_EQ(Gunzip(gzip.Body), client.Get("/json/500000").Body);
  }
}

TEST(SandboxLink, ProgramTakesTheLinkOptions) {
  struct TCase {
    std::vector<std::string> Args;
    int Exit;  // 2: refused before starting
  } cases[] = {
      {{"--bandwidth", "0"}, 2},     {{"--bandwidth", "-1"}, 2}, {{"--bandwidth", "fast"}, 2},
      {{"--bandwidth", "20x"}, 2},   {{"--bandwidth"}, 2},      {{"--rtt-ms", "-5"}, 2},
      {{"--rtt-ms", "60001"}, 2},    {{"--rtt-ms", "1.5"}, 2},
      {{"--bandwidth", "20", "--rtt-ms", "30"}, 0},           {{"--bandwidth", "0.5"}, 0},
  };
  for (const TCase& c : cases) {
    std::string args;
    for (const std::string& a : c.Args) args += a + " ";
    SCOPED_TRACE(args);
    TTestFolder dir;
    std::vector<std::string> argv = {"--port", "0", "--cert-dir", dir.Path, "--test-routes"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    TTestProgram program(argv);
    std::string url, ca;
    if (c.Exit != 0) {
      EXPECT_FALSE(program.ReadLine(url));
      EXPECT_EQ(program.Wait(), c.Exit);
      continue;
    }
    ASSERT_TRUE(program.ReadLine(url));
    ASSERT_TRUE(program.ReadLine(ca));
    TCurlClient client(ca, static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))), TProto::H2);
    EXPECT_EQ(client.Get("/json/1000").Body.size(), 1000u);
    EXPECT_EQ(program.Terminate(), 0);
  }
}

}  // namespace
