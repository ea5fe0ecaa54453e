// The HTTP/2 session's own bytes: the wire shape of its preface, requests and control frames, uploads that
// never send more DATA than the server's windows allow at the moment they go out, receive windows that keep a
// large reply flowing, and the body decoder's place in the reply.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "duxHTTP_HeaderCheck.h"
#include "h2session_test_support.h"

namespace {

// Payload sizes of the DATA frames on aStream, in order, for checking how an upload was cut.
std::vector<std::size_t> DataSizes(const std::vector<TSessionFrame>& aFrames, uint32_t aStream) {
  std::vector<std::size_t> sizes;
  for (const auto& f : aFrames)
    if (f.Type == kDATA && f.Stream == aStream) sizes.push_back(f.Payload.size());
  return sizes;
}

// ---- Wire shape ---------------------------------------------------------------------------------------------

TEST(SessionWire, PrefaceSettingsAndGrantComeFirst) {
  // A fresh harness already holds what the session sent on creation: the preface, then exactly one
  // SETTINGS frame and one connection WINDOW_UPDATE.
  TSessionHarness h;
  ASSERT_GE(h.Sent.size(), std::strlen(H2_CONNECTION_PREFACE));
  EXPECT_EQ(std::string(h.Sent.begin(), h.Sent.begin() + static_cast<std::ptrdiff_t>(std::strlen(H2_CONNECTION_PREFACE))),
            H2_CONNECTION_PREFACE);
  const auto frames = h.SentFrames();
  ASSERT_EQ(frames.size(), 2u);
  // Only what differs from the protocol's defaults: the header-list limit.
  EXPECT_EQ(frames[0].Type, kSETTINGS);
  // One setting, six bytes: the header-list id, then the value bytes 00 04 00 00, which is 262144.
  EXPECT_EQ(frames[0].Payload, (TBytes{0, H2_SETTINGS_MAX_HEADER_LIST_SIZE, 0, 4, 0, 0}));
  EXPECT_EQ(frames[1].Type, kWINDOW_UPDATE);
  EXPECT_EQ(frames[1].Stream, 0u);
  // The connection window grows by kWindowGrant beyond the protocol's 65535.
  EXPECT_EQ(Be32At(frames[1].Payload, 0), TduxH2Session::kWindowGrant);
}

TEST(SessionWire, RequestsAndControlFramesHaveTheirShape) {
  TSessionHarness h;
  h.Handshake();
  h.TakeSent();
  // The expected list below shows the value's surrounding spaces trimmed and the names
  // lower-cased.
  TRequest get = TRequest::Make("GET", "https://example.test:8443/calendars/x?maxResults=5",
                                {{"Accept", " application/json "}, {"Authorization", "Bearer secret"}});
  const uint32_t a = h.Session.Submit(get);
  const uint32_t b = h.Session.Submit(TRequest::Make("POST", "https://example.test/upload", {}, TBytes(40000, 'p')));
  h.Session.Ping();
  // Close queues a GOAWAY and reports the open streams as ended through h.Events; Produce then
  // writes everything queued into h.Sent.
  h.Session.Close(Th2ErrorCodes::h2erINTERNAL_ERROR, "bye", h.Events);
  h.Session.Produce(h.Sent);
  const auto frames = h.TakeSent();
  std::vector<const TSessionFrame*> headers;
  const TSessionFrame* ping = nullptr;
  const TSessionFrame* goAway = nullptr;
  for (const auto& f : frames) {
    if (f.Type == kHEADERS) headers.push_back(&f);
    if (f.Type == kPING) ping = &f;
    if (f.Type == kGOAWAY) goAway = &f;
  }
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0]->Stream, a);
  // GET has no body, so its HEADERS frame also ends the stream; the POST's HEADERS frame leaves
  // the stream open for DATA.
  EXPECT_EQ(headers[0]->Flags, H2_FLAG_END_STREAM | H2_FLAG_END_HEADERS);
  EXPECT_EQ(headers[1]->Stream, b);
  EXPECT_EQ(headers[1]->Flags, H2_FLAG_END_HEADERS);
  TduxHTTP2_HeaderList fields;
  h.Decoder.DecodeBlock(headers[0]->Payload.data(), headers[0]->Payload.size(), fields);
  const TduxHTTP2_HeaderList expected = {{":method", "GET"},
                                         {":scheme", "https"},
                                         {":path", "/calendars/x?maxResults=5"},
                                         {":authority", "example.test:8443"},
                                         {"accept", "application/json"},
                                         {"authorization", "Bearer secret"}};
  EXPECT_EQ(fields, expected);
  // The token is sent as never indexed: it is in no table of either side afterwards.
  for (std::size_t i = 0; i < h.Decoder.DynamicTableLength(); ++i)
    EXPECT_NE(h.Decoder.HeaderTable().DynamicTable().GetItem(i).Name(), "authorization");
  // Decoded with the same decoder, so the dynamic table state left by the first block carries
  // over.
  h.Decoder.DecodeBlock(headers[1]->Payload.data(), headers[1]->Payload.size(), fields);
  EXPECT_EQ(fields.Values("content-length"), "40000");
  // 40000 bytes in frames of at most 16384 bytes: 16384 + 16384 + 7232, all within the default
  // 65535 window.
  EXPECT_EQ(DataSizes(frames, b), (std::vector<std::size_t>{16384, 16384, 7232}));
  ASSERT_NE(ping, nullptr);
  // The session's own PING carries eight zero bytes.
  EXPECT_EQ(ping->Payload, TBytes(8, 0));
  ASSERT_NE(goAway, nullptr);
  // GOAWAY payload: the last stream id at offset 0, the error code at 4, the debug text from 8.
  EXPECT_EQ(Be32At(goAway->Payload, 4), H2CodeValue(Th2ErrorCodes::h2erINTERNAL_ERROR));
  EXPECT_EQ(std::string(goAway->Payload.begin() + 8, goAway->Payload.end()), "bye");
  // Both requests end: neither got its reply.
  ASSERT_NE(h.ReplyOf(a), nullptr);
  ASSERT_NE(h.ReplyOf(b), nullptr);
  EXPECT_EQ(h.ReplyOf(a)->Failure, Th2Failure::h2fLost);
  // After Close the session takes no new request and returns stream 0.
  EXPECT_EQ(h.Session.Submit(get), 0u);
}

// Each bad request must throw EduxHTTPInvalidHeader naming the field. It must also leave nothing
// queued, no stream open and no stream number spent.
TEST(SessionWire, FieldWithALineBreakIsRefusedBeforeAnythingChanges) {
  TSessionHarness h;
  h.Handshake();
  h.TakeSent();
  struct TBad {
    TRequest Request;
    std::string Message;
  };
  std::vector<TBad> cases;
  cases.push_back({TRequest::Make("GET", "https://example.test/", {{"x-ok", "1"}, {"x-bad", "a\r\nx-evil: 1"}}),
                   "Invalid header value: x-bad"});
  // The message names the field with its line break dropped.
  cases.push_back({TRequest::Make("GET", "https://example.test/", {{"x-na\nme", "1"}}), "Invalid header value: x-name"});
  TRequest path = TRequest::Make("GET", "https://example.test/");
  // A path with an embedded NUL, built with an explicit length so that the string keeps all 4
  // bytes.
  path.Path = std::string("/a\0b", 4);
  cases.push_back({path, "Invalid header value: :path"});
  for (auto& c : cases) {
    try {
      h.Session.Submit(c.Request);
      ADD_FAILURE() << "accepted: " << c.Message;
    } catch (const EduxHTTPInvalidHeader& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }
  EXPECT_FALSE(h.Session.WantsWrite());
  EXPECT_EQ(h.Session.OpenStreams(), 0u);
  // 1 is the first client stream number, so none of the refused requests used one.
  EXPECT_EQ(h.Get("/fine"), 1u) << "a refused request takes no stream number";
}

TEST(SessionWire, ServerPingIsAnsweredWithTheSamePayload) {
  TSessionHarness h;
  h.Handshake();
  h.TakeSent();
  // The session answers by itself with exactly one frame, a PING with ACK carrying the same 8
  // bytes, and it reports the ping as an event.
  h.Feed(FrameBytes(kPING, 0, 0, TextBytes("pingpong")));
  const auto frames = h.TakeSent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Type, kPING);
  EXPECT_EQ(frames[0].Flags, H2_FLAG_ACK);
  EXPECT_EQ(frames[0].Payload, TextBytes("pingpong"));
  EXPECT_EQ(h.Count(Th2EventKind::h2evPing), 1u);
}

// ---- Uploads under the server's windows ---------------------------------------------------------------------

TEST(SessionUpload, StopsAtTheWindowAndGoesOnAfterWindowUpdate) {
  TSessionHarness h;
  h.Handshake();
  h.TakeSent();
  // 70000 bytes against the default 65535 window: 3 × 16384 + 16383 = 65535 bytes go out and 4465
  // wait.
  const uint32_t stream = h.Post("/upload", TBytes(70000, 'b'));
  auto frames = h.TakeSent();
  EXPECT_EQ(DataSizes(frames, stream), (std::vector<std::size_t>{16384, 16384, 16384, 16383}));
  // Both the connection window and the stream window must open, since DATA counts against both.
  // The remaining 4465 bytes then go in one frame that ends the stream.
  h.Feed(Concat({FrameBytes(kWINDOW_UPDATE, 0, 0, Be32(100000)), FrameBytes(kWINDOW_UPDATE, 0, stream, Be32(100000))}));
  frames = h.TakeSent();
  EXPECT_EQ(DataSizes(frames, stream), std::vector<std::size_t>{4465});
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().Flags, H2_FLAG_END_STREAM);
}

TEST(SessionUpload, NoDataBeforeTheServersSettingsThenExactlyWhatTheyAllow) {
  TSessionHarness h;
  // Without a handshake the server's SETTINGS are still unknown, so the upload holds back all its
  // DATA.
  const uint32_t stream = h.Post("/upload", TBytes(200000, 's'));
  auto frames = h.TakeSent();
  EXPECT_EQ(h.DataSent(stream, frames), 0u);
  // A zero window first: after our ACK not a byte may follow until the server opens it.
  h.Feed(FrameBytes(kSETTINGS, 0, 0, {0, 4, 0, 0, 0, 0}));
  frames = h.TakeSent();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].Type, kSETTINGS);
  EXPECT_EQ(frames[0].Flags, H2_FLAG_ACK);
  EXPECT_EQ(h.DataSent(stream, frames), 0u);
  // Raising SETTINGS_INITIAL_WINDOW_SIZE from 0 to 1000 lifts the stream window by 1000, so
  // exactly 1000 bytes follow.
  h.Feed(FrameBytes(kSETTINGS, 0, 0, {0, 4, 0, 0, 0x03, 0xE8}));  // 1000
  EXPECT_EQ(h.DataSent(stream, h.TakeSent()), 1000u);
  // The stream window grows by 500; the connection window, now 65535 - 1000, still has room.
  h.Feed(FrameBytes(kWINDOW_UPDATE, 0, stream, Be32(500)));
  EXPECT_EQ(h.DataSent(stream, h.TakeSent()), 500u);
  h.Feed(Concat({FrameBytes(kWINDOW_UPDATE, 0, 0, Be32(1 << 20)), FrameBytes(kWINDOW_UPDATE, 0, stream, Be32(1 << 20))}));
  // With both windows opened by 1 MiB, the rest goes out: 200000 - 1000 - 500 = 198500 bytes.
  EXPECT_EQ(h.DataSent(stream, h.TakeSent()), 200000u - 1500u);
}

TEST(SessionUpload, LoweredInitialWindowMakesTheStreamWindowNegative) {
  TSessionHarness h;
  h.Handshake();
  h.TakeSent();
  const uint32_t stream = h.Post("/upload", TBytes(200000, 'n'));
  // The default window lets 65535 bytes out, which leaves both windows at 0.
  EXPECT_EQ(h.DataSent(stream, h.TakeSent()), 65535u);
  h.Feed(Concat({FrameBytes(kSETTINGS, 0, 0, {0, 4, 0, 0, 0x03, 0xE8}),  // stream window: 1000 - 65535
                 FrameBytes(kWINDOW_UPDATE, 0, 0, Be32(1 << 20)),
                 FrameBytes(kWINDOW_UPDATE, 0, stream, Be32(65535 - 1000 + 500))}));  // lifts it to 500
  // The new setting moves the stream window by 1000 - 65535, to -64535. The update of 65035 brings
  // it to 500, so 500 bytes go.
  EXPECT_EQ(h.DataSent(stream, h.TakeSent()), 500u);
}

TEST(SessionUpload, NewInitialWindowSizeMovesTheOpenStreamsByTheDifference) {
  TSessionHarness h;
  h.Handshake({{H2_SETTINGS_INITIAL_WINDOW_SIZE, 1000}});
  h.TakeSent();
  const uint32_t stream = h.Post("/upload", TBytes(5000, 'w'));
  // The handshake's settings give a window of 1000, so 1000 of the 5000 bytes go.
  EXPECT_EQ(h.DataSent(stream, h.TakeSent()), 1000u);
  h.Feed(FrameBytes(kSETTINGS, 0, 0, {0, 4, 0, 0, 0x0B, 0xB8}));  // 3000: the window grows by 2000
  EXPECT_EQ(h.DataSent(stream, h.TakeSent()), 2000u);
  // The last 2000 bytes go and the final DATA frame ends the stream: 1000 + 2000 + 2000 = 5000.
  h.Feed(FrameBytes(kWINDOW_UPDATE, 0, stream, Be32(2000)));
  const auto frames = h.TakeSent();
  EXPECT_EQ(h.DataSent(stream, frames), 2000u);
  EXPECT_EQ(frames.back().Flags, H2_FLAG_END_STREAM);
}

TEST(SessionUpload, AStreamWithAShutWindowDoesNotHoldUpTheOthers) {
  TSessionHarness h;
  h.Handshake({{H2_SETTINGS_INITIAL_WINDOW_SIZE, 100}});
  h.TakeSent();
  const uint32_t a = h.Post("/a", TBytes(1000, 'a'));
  const uint32_t b = h.Post("/b", TBytes(1000, 'b'));
  auto frames = h.TakeSent();
  // Each stream has its own window of 100, and the connection window of 65535 has room for both.
  EXPECT_EQ(h.DataSent(a, frames), 100u);
  EXPECT_EQ(h.DataSent(b, frames), 100u);
  // Only b's window opens. a stays at 0, yet it does not block b's 900 remaining bytes.
  h.Feed(FrameBytes(kWINDOW_UPDATE, 0, b, Be32(900)));
  frames = h.TakeSent();
  EXPECT_EQ(h.DataSent(a, frames), 0u);
  EXPECT_EQ(h.DataSent(b, frames), 900u);
}

TEST(SessionUpload, ReplyBeforeTheUploadEndsCancelsTheRest) {
  TSessionHarness h;
  h.Handshake();
  // The upload fills the 65535 window and then waits for more.
  const uint32_t stream = h.Post("/upload", TBytes(100000, 'u'));
  h.TakeSent();
  // A complete reply arriving while the upload is unfinished ends the stream as successful, and
  // RST_STREAM with CANCEL stops the rest of the body.
  h.Feed(h.Reply(stream, "too large"));
  ASSERT_NE(h.ReplyOf(stream), nullptr);
  EXPECT_TRUE(h.ReplyOf(stream)->Ok());
  const auto frames = h.TakeSent();
  EXPECT_EQ(h.DataSent(stream, frames), 0u);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().Type, kRST_STREAM);
  EXPECT_EQ(Be32At(frames.back().Payload, 0), H2CodeValue(Th2ErrorCodes::h2erCANCEL));
  // Windows opened afterwards must not revive the cancelled upload.
  h.Feed(Concat({FrameBytes(kWINDOW_UPDATE, 0, 0, Be32(1 << 20)), FrameBytes(kWINDOW_UPDATE, 0, stream, Be32(1 << 20))}));
  EXPECT_EQ(h.DataSent(stream, h.TakeSent()), 0u);
}

// ---- Receive windows ----------------------------------------------------------------------------------------

TEST(SessionReceive, LargeReplyKeepsItsWindowsOpenAndArrivesWhole) {
  // 20 MiB is far beyond any single window, so the test passes only if WINDOW_UPDATE frames keep
  // coming.
  constexpr std::size_t kBody = 20u * 1024 * 1024;
  TSessionHarness h;
  h.Handshake();
  const uint32_t stream = h.Get("/big");
  h.TakeSent();
  h.Feed(h.Headers(stream, {{":status", "200"}, {"content-length", std::to_string(kBody)}}, false));
  // The body may outgrow the default window: the stream gets the grant before its DATA.
  auto frames = h.TakeSent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Type, kWINDOW_UPDATE);
  EXPECT_EQ(frames[0].Stream, stream);
  // What the server may send, as it counts: each window it has, less what it sent, plus what came back.
  int64_t connection = 65535 + TduxH2Session::kWindowGrant;
  int64_t window = 65535 + TduxH2Session::kWindowGrant;
  std::size_t sent = 0;
  TBytes chunk(16384);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
  while (sent < kBody) {
    const std::size_t n = std::min(chunk.size(), kBody - sent);
    // Before each chunk of up to 16384 bytes the server needs room in both windows; otherwise it
    // would wait forever.
    ASSERT_GE(std::min(connection, window), static_cast<int64_t>(n)) << "the server would stall at " << sent;
    h.Feed(h.Data(stream, TBytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n)), sent + n == kBody));
    sent += n;
    connection -= static_cast<int64_t>(n);
    window -= static_cast<int64_t>(n);
    // Each WINDOW_UPDATE the session sends is credited to the connection (stream 0) or to the
    // stream, as the server would count it.
    for (const auto& f : h.TakeSent()) {
      if (f.Type != kWINDOW_UPDATE) continue;
      (f.Stream == 0 ? connection : window) += Be32At(f.Payload, 0);
    }
  }
  const TResponse* reply = h.ReplyOf(stream);
  ASSERT_NE(reply, nullptr);
  ASSERT_TRUE(reply->Ok()) << reply->Message();
  ASSERT_EQ(reply->Body.size(), kBody);
  // Byte 5 of the fourth chunk matches the pattern, which shows the chunks landed in order.
  EXPECT_EQ(reply->Body[16384 * 3 + 5], chunk[5]);
  // Sized once from the announced length.
  EXPECT_EQ(reply->Body.capacity(), kBody);
}

// Feeds the same reply whole and one byte at a time, and checks that both give the same body,
// headers and PING event.
TEST(SessionReceive, FramesCutAtEveryByteReadTheSame) {
  TSessionHarness whole;
  whole.Handshake();
  const uint32_t stream = whole.Get("/");
  TSessionHarness pieces;
  pieces.Handshake();
  // Both harnesses number their first request alike, so the frames built with whole also fit
  // pieces.
  ASSERT_EQ(pieces.Get("/"), stream);
  const TBytes reply = Concat({whole.Headers(stream, {{":status", "200"}, {"x-a", "b"}}, false),
                               FrameBytes(kDATA, H2_FLAG_PADDED, stream, {2, 'o', 'n', 'e', 0, 0}),
                               FrameBytes(kPING, 0, 0, TextBytes("12345678")), whole.Data(stream, TextBytes("two"), true)});
  whole.Feed(reply);
  for (uint8_t b : reply) pieces.Feed(TBytes{b});
  ASSERT_NE(whole.ReplyOf(stream), nullptr);
  ASSERT_NE(pieces.ReplyOf(stream), nullptr);
  EXPECT_EQ(pieces.ReplyOf(stream)->Body, TextBytes("onetwo"));
  EXPECT_EQ(pieces.ReplyOf(stream)->Body, whole.ReplyOf(stream)->Body);
  EXPECT_EQ(pieces.ReplyOf(stream)->Headers, whole.ReplyOf(stream)->Headers);
  EXPECT_EQ(pieces.Count(Th2EventKind::h2evPing), 1u);
}

// ---- Body decoders ------------------------------------------------------------------------------------------

// Upper-cases what it is given and ends the body with "!"; "x-broken" refuses at the first byte.
class TUpperDecoder : public TduxH2BodyDecoder {
public:
  // aBroken makes every Write throw, as for a body that is not in its declared encoding.
  explicit TUpperDecoder(bool aBroken) : FBroken(aBroken) {}
  void Write(const uint8_t* aData, std::size_t aLength, TBytes& aBody) override {
    if (FBroken) throw std::runtime_error("Not in the promised encoding.");
    for (std::size_t i = 0; i < aLength; ++i) aBody.push_back(static_cast<uint8_t>(std::toupper(aData[i])));
  }
  // Appends '!' so the test can see that Finish ran after the last Write.
  void Finish(TBytes& aBody) override { aBody.push_back('!'); }

private:
  bool FBroken;
};

TEST(SessionDecoder, DecodesTheBodyOfTheEncodingsItKnows) {
  TSessionHarness h;
  h.Handshake();
  // The factory returns a decoder for the two test encodings and nullptr for any other.
  h.Session.SetBodyDecoderFactory([](const std::string& aEncoding) -> std::unique_ptr<TduxH2BodyDecoder> {
    if (aEncoding == "x-upper" || aEncoding == "x-broken") return std::make_unique<TUpperDecoder>(aEncoding == "x-broken");
    return nullptr;
  });
  struct TRow {
    std::string Encoding;
    std::string Outcome;
  };
  // br gets no decoder from this factory and comes through as sent. No content-encoding header
  // means no decoding. x-broken fails only its own reply, with the decoder's message inside.
  const TRow rows[] = {{"x-upper", "ABC!"},
                       {"br", "abc"},
                       {"", "abc"},
                       {"x-broken", "No reply: the response body could not be decoded (Not in the promised encoding)."}};
  for (const auto& row : rows) {
    // Every row opens a new stream on the same connection, so one failing body can be checked
    // against the others.
    const uint32_t stream = h.Get("/");
    std::vector<std::pair<std::string, std::string>> fields = {{":status", "200"}, {"content-length", "3"}};
    if (!row.Encoding.empty()) fields.emplace_back("content-encoding", row.Encoding);
    h.Feed(Concat({h.Headers(stream, fields, false), h.Data(stream, TextBytes("abc"), true)}));
    const TResponse* reply = h.ReplyOf(stream);
    ASSERT_NE(reply, nullptr) << row.Encoding;
    EXPECT_EQ(reply->Ok() ? std::string(reply->Body.begin(), reply->Body.end()) : reply->Message(), row.Outcome)
        << row.Encoding;
  }
  // The refused body's stream is cancelled; the connection goes on.
  EXPECT_TRUE(h.Session.Usable());
  // The frame the session answered with is RST_STREAM carrying CANCEL, for the stream whose body
  // failed.
  EXPECT_EQ(h.Answer().Type, kRST_STREAM);
  EXPECT_EQ(Be32At(h.Answer().Payload, 0), H2CodeValue(Th2ErrorCodes::h2erCANCEL));
}

}  // namespace
