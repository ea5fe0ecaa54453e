// Compressed replies on the HTTP/2 client: the body is inflated as its DATA frames arrive, however they are
// cut; damaged data and a compression bomb end the call with their own error, the stream reset and the
// connection kept, and the bomb costs no more memory than the bound allows. Against the sandbox: the client
// gets gzip when it asks as Google's guide says.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "duxSandbox_Server.h"
#include "peak_memory.h"
#include "raw_server_fixture.h"

namespace {

// aWindowBits: 16 + 15 gzip, 15 zlib ("deflate"), -15 raw deflate.
std::string Compress(const std::string& aText, int aWindowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, aWindowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, aText.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aText.data()));
  z.avail_in = static_cast<uInt>(aText.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// aSize zero bytes as gzip, compressed a slice at a time.
std::string BombBody(std::size_t aSize) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1024 * 1024, '\0');
  std::string out;
  char buffer[65536];
  for (std::size_t done = 0; done <= aSize;) {
    const bool last = done == aSize;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(std::min(zeros.size(), aSize - done));
    done += z.avail_in;
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    if (last) break;
  }
  deflateEnd(&z);
  return out;
}

std::string EventsJSON(std::size_t aSize) {
  std::string text = "{\"items\":[";
  for (int i = 0; text.size() < aSize; ++i)
    text += "{\"id\":\"ev" + std::to_string(i) + "\",\"summary\":\"Weekly sync " + std::to_string(i % 7) +
            "\",\"status\":\"confirmed\"},";
  text += "{}]}";
  return text;
}

struct TEncodedCase {
  const char* Name;
  std::string Encoding;
  std::string Body;         // as sent
  std::size_t Piece;        // DATA frames of this many bytes (and fewer at the end)
  bool WithLength;          // content-length of the bytes sent
  std::string Expected;     // the body the call returns, or its no-reply error
};

class GzipRawTest : public TRawServerTest {
protected:
  // The server answers the first request with the case's reply, cut into DATA frames of the case's size, then
  // serves "second" on the same connection.
  void Serve(TEncodedCase aCase, std::shared_ptr<std::atomic<bool>> aReset) {
    if (std::string(aCase.Name) == "Bomb") aCase.Body = BombBody(256 * 1024 * 1024);
    StartServer({[this, aCase, aReset](TRawH2Session& s) {
      TRawFrame request;
      TduxHTTP2_HeaderList headers;
      if (!s.Handshake() || !s.WaitRequest(request, headers)) return Server->Fail("no request");
      TRawHeaders reply = {{":status", "200"}, {"content-type", "application/json; charset=UTF-8"}};
      if (!aCase.Encoding.empty()) reply.emplace_back("content-encoding", aCase.Encoding);
      if (aCase.WithLength) reply.emplace_back("content-length", std::to_string(aCase.Body.size()));
      s.SendHeaders(request.Stream, reply, false);
      for (std::size_t pos = 0; pos < aCase.Body.size(); pos += aCase.Piece) {
        const std::string piece = aCase.Body.substr(pos, aCase.Piece);
        s.SendData(request.Stream, TBytes(piece.begin(), piece.end()), pos + aCase.Piece >= aCase.Body.size());
      }
      // Whatever the client answered (a reset for a body it refused) comes before its next request.
      TRawFrame next;
      TduxHTTP2_HeaderList nextHeaders;
      if (!s.WaitRequest(next, nextHeaders, 10000)) return Server->Fail("no second request");
      aReset->store(s.Find(kRST_STREAM) != nullptr);
      s.SendHeaders(next.Stream, {{":status", "200"}, {"content-length", "6"}}, false);
      s.SendData(next.Stream, Bytes("second"), true);
      s.ServeUntilClosed("second");
    }});
  }
};

class GzipInflation : public GzipRawTest, public ::testing::WithParamInterface<TEncodedCase> {};

TEST_P(GzipInflation, ReplyIsInflatedAsItArrivesOrRefusedWithItsReason) {
  const TEncodedCase& c = GetParam();
  auto reset = std::make_shared<std::atomic<bool>>(false);
  Serve(c, reset);
  TduxHTTP2Settings settings = Client->Settings();
  settings.MaxResponseBodySize = 1024 * 1024;
  Client->SetSettings(settings);
  TPeakMemory peak;
  std::string body;
  const std::string error = NoReplyOf([&] { body = Client->Get(URL("/events")); });
  EXPECT_EQ(error == "returned" ? body : error, c.Expected);
  const bool refused = error != "returned";
  if (!refused) {
    // The headers the server sent are kept as they came.
    ASSERT_NE(Client->Response(), nullptr);
    EXPECT_EQ(Client->Response()->Headers().Values("content-encoding"), c.Encoding);
  }
  // The connection goes on: a refused body was a stream error, answered with RST_STREAM (CANCEL).
  EXPECT_EQ(Client->Get(URL("/second")), "second");
  EXPECT_EQ(reset->load(), refused);
  // A bomb costs the bound, not what it would inflate to (256 MiB).
  if (std::string(c.Name) == "Bomb") EXPECT_LT(peak.GrowthMB(), 100.0);
}

const std::string kEvents = EventsJSON(300000);
const std::string kGzipEvents = Compress(kEvents, 16 + 15);

std::string Damaged() {
  std::string bytes = kGzipEvents;
  bytes[bytes.size() / 3] ^= 0x5A;
  bytes[bytes.size() / 3 + 1] ^= 0xA5;
  return bytes;
}

const TEncodedCase kEncodedCases[] = {
    // One frame, and frames of 1 to a few bytes: every cut through the gzip header, the blocks and the trailer.
    {"GzipInOneFrame", "gzip", Compress(EventsJSON(50000), 16 + 15), 16384, true, EventsJSON(50000)},
    {"GzipInFramesOfOneByte", "gzip", Compress(EventsJSON(20000), 16 + 15), 1, true, EventsJSON(20000)},
    {"GzipInFramesOfSevenBytes", "gzip", kGzipEvents, 7, false, kEvents},
    {"GzipInLargeFrames", "gzip", kGzipEvents, 16384, true, kEvents},
    {"DeflateZlib", "deflate", Compress(kEvents, 15), 1000, true, kEvents},
    {"DeflateRawInOneByteFrames", "deflate", Compress(EventsJSON(5000), -15), 1, false, EventsJSON(5000)},
    {"UpperCaseEncoding", "GZIP", kGzipEvents, 4096, true, kEvents},
    // Two gzip members one after the other are one body.
    {"TwoMembers", "gzip", Compress("[1,2,", 16 + 15) + Compress("3]", 16 + 15), 3, false, "[1,2,3]"},
    // An encoding the client does not know is left as it came.
    {"UnknownEncoding", "br", "\x0b\x02\x80{}\x03", 16384, true, std::string("\x0b\x02\x80{}\x03")},
    {"Damaged", "gzip", Damaged(), 4096, true,
     "No reply: the response's gzip data is damaged (incorrect data check)."},
    {"NotGzipAtAll", "gzip", kEvents.substr(0, 2000), 512, true,
     "No reply: the response's gzip data is damaged (incorrect header check)."},
    {"CutShort", "gzip", kGzipEvents.substr(0, kGzipEvents.size() / 2), 4096, false,
     "No reply: the response's gzip data is damaged (the data ends early)."},
    {"TrailerCut", "gzip", kGzipEvents.substr(0, kGzipEvents.size() - 2), 4096, false,
     "No reply: the response's gzip data is damaged (the data ends early)."},
    {"WrongChecksum", "gzip",
     [] {
       std::string bytes = kGzipEvents;
       bytes[bytes.size() - 6] ^= 1;  // the CRC-32 of the trailer
       return bytes;
     }(),
     4096, false, "No reply: the response's gzip data is damaged (incorrect data check)."},
    // 256 MiB of zeros in some 256 KB of gzip: stopped at the bound of 1 MiB, after a few frames.
    // (Its body is made when the case runs: BombBody.)
    {"Bomb", "gzip", "", 16384, true,
     "No reply: the response inflates to more than 1048576 bytes."},
};

INSTANTIATE_TEST_SUITE_P(Cases, GzipInflation, ::testing::ValuesIn(kEncodedCases),
                         [](const ::testing::TestParamInfo<TEncodedCase>& aInfo) { return aInfo.param.Name; });

// The length a reply states is that of the bytes sent, not of the inflated body.
TEST_F(GzipRawTest, ContentLengthCountsTheBytesSent) {
  auto reset = std::make_shared<std::atomic<bool>>(false);
  TEncodedCase c{"InflatedLength", "gzip", kGzipEvents, 4096, false, ""};
  StartServer({[this, c](TRawH2Session& s) {
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.Handshake() || !s.WaitRequest(request, headers)) return Server->Fail("no request");
    s.SendHeaders(request.Stream,
                  {{":status", "200"}, {"content-encoding", "gzip"}, {"content-length", std::to_string(kEvents.size())}},
                  false);
    for (std::size_t pos = 0; pos < c.Body.size(); pos += 16384) {
      const std::string piece = c.Body.substr(pos, 16384);
      s.SendData(request.Stream, TBytes(piece.begin(), piece.end()), pos + 16384 >= c.Body.size());
    }
    TRawFrame frame;
    while (s.ReadFrame(frame, 5000)) {
    }
  }});
  EXPECT_EQ(NoReplyOf([&] { Client->Get(URL("/events")); }),
            "No reply: the response broke the protocol (PROTOCOL_ERROR: CONTENT-LENGTH is not equal the DATA frame "
            "payload length).");
}

// Against the sandbox: asked for as Google's guide says, a large reply comes compressed and is inflated; asked
// for without "gzip" in the user agent, it comes as it is.
TEST(GzipSandbox, ClientGetsAndInflatesGzipWhenItAsks) {
  TduxSandboxServer server;
  server.Start();
  std::string bodies[2];
  for (bool ask : {true, false}) {
    SCOPED_TRACE(ask ? "asks" : "does not ask");
    TduxHTTPClient client;
    auto tls = client.TLSOptions();
    tls.RootCertFile = server.CAFile();
    client.SetTLSOptions(tls);
    client.Request().AcceptEncoding = "gzip";
    if (ask) client.Request().UserAgent = std::string(TduxHTTP2Request::kDefaultUserAgent) + " (gzip)";
    const std::string body = client.Get(server.BaseURL() + "/json/3000000");
    EXPECT_EQ(body.size(), 3000000u);
    ASSERT_NE(client.Response(), nullptr);
    EXPECT_EQ(client.Response()->Headers().Values("content-encoding"), ask ? "gzip" : "");
    bodies[ask] = body;
  }
  EXPECT_EQ(bodies[0], bodies[1]);
}

}  // namespace
