// The HTTP/2 session against a scripted server in memory: every way a server breaks the protocol, resets,
// refuses, goes away or floods ends as the protocol asks (GOAWAY, RST_STREAM or nothing), and the request ends
// in its reply or in an error that names why, never in an empty success. A stream error leaves the session
// usable for the next request.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "h2session_test_support.h"
#include "peak_memory.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// ":status: 200" (static entry 8): a block that uses no state of the decoder.
const TBytes kStatus200 = {0x88};

struct TCase {
  const char* Name;
  // The server's bytes after the handshake, for the request on aStream.
  std::function<TBytes(TSessionHarness&, uint32_t)> Server;
  uint8_t AnswerType;  // kGOAWAY, kRST_STREAM, or 0 for no answer
  Th2ErrorCodes AnswerCode;
  // The request's end: its error's text, or the body of its reply.
  std::string Outcome;
};

class SessionViolation : public ::testing::TestWithParam<TCase> {};

// Each case runs on a fresh harness after the handshake. The session's first request gets the
// stream, the case's server bytes are fed in, and then the test checks three things: the request's
// end, the session's answer frame, and whether the connection can still serve a second request. A
// request that ends with no reply at all fails at once.
TEST_P(SessionViolation, EndsTheRequestAsTheProtocolAsks) {
  const TCase& c = GetParam();
  TSessionHarness h;
  h.Handshake();
  const uint32_t stream = h.Get("/first");
  // The first client stream is 1, and cases that build on s + 2 expect messages that name stream
  // 3, so this assertion keeps those texts in step with the stream number.
  ASSERT_EQ(stream, 1u);
  h.Feed(c.Server(h, stream));
  const TResponse* reply = h.ReplyOf(stream);
  ASSERT_NE(reply, nullptr) << "the request got no end at all";
  // One comparison covers both ends of the request. A success is compared by its body text and a
  // failure by its message, so a case that expects an error fails if the request ends as a
  // success, even one with an empty body.
  EXPECT_EQ(reply->Ok() ? std::string(reply->Body.begin(), reply->Body.end()) : reply->Message(), c.Outcome);
  // Answer() gives the frame the session sent in reply to the server's bytes. Its Type is compared
  // against AnswerType, where 0 means the session sent neither GOAWAY nor RST_STREAM.
  const TSessionFrame answer = h.Answer();
  EXPECT_EQ(answer.Type, c.AnswerType) << "GOAWAY is 7, RST_STREAM 3";
  if (answer.Type == kGOAWAY) {
    // A GOAWAY payload is a 4-byte last-stream-id followed by the 4-byte error code, so the code
    // is read at offset 4. An RST_STREAM payload is the code alone, at offset 0.
    EXPECT_EQ(Be32At(answer.Payload, 4), H2CodeValue(c.AnswerCode));
    // Once the session has sent GOAWAY it must take no new requests, whatever code it sent.
    EXPECT_FALSE(h.Session.Usable());
  } else if (answer.Type == kRST_STREAM) {
    EXPECT_EQ(answer.Stream, stream);
    EXPECT_EQ(Be32At(answer.Payload, 0), H2CodeValue(c.AnswerCode));
  }
  // Every case that did not end the connection must still let a new stream succeed. This proves
  // that an RST_STREAM, or a reset or refusal by the server, stays scoped to its own stream.
  if (answer.Type != kGOAWAY) {
    // The connection goes on: the next request gets its reply.
    const uint32_t next = h.Get("/second");
    // A stream id of 0 means the session did not take the request, which is the same signal Submit
    // gives once a GOAWAY has arrived.
    ASSERT_NE(next, 0u);
    h.Feed(h.Reply(next, "second"));
    ASSERT_NE(h.ReplyOf(next), nullptr);
    EXPECT_TRUE(h.ReplyOf(next)->Ok()) << h.ReplyOf(next)->Message();
  }
}

// Builds the failure text for a response that broke the protocol. For example,
// Broke("PROTOCOL_ERROR", "x") gives "No reply: the response broke the protocol (PROTOCOL_ERROR:
// x)."
std::string Broke(const std::string& aCode, const std::string& aDetail) {
  return "No reply: the response broke the protocol (" + aCode + ": " + aDetail + ").";
}

// A PRIORITY payload is a 4-byte dependency followed by a 1-byte weight, 5 bytes in all as the
// frame requires. The dependency here is the stream itself, so the self-reference is the only
// thing wrong with the frame.
TBytes PriorityOnItself(TSessionHarness&, uint32_t s) { return FrameBytes(kPRIORITY, 0, s, Concat({Be32(s), {16}})); }

// A table entry of about 4 KB, then the index of that entry again and again: each byte names 4 KB.
TBytes BombPrefix() {
  // The block starts with ":status: 200". Then 0x40 begins a literal field with incremental
  // indexing and a new name: a 1-byte name length, the 6-byte name, the value length as a
  // 7-bit-prefix integer with the Huffman bit clear, and 4000 value bytes. The new entry fits the
  // default 4096-byte dynamic table.
  TBytes block = kStatus200;
  block.push_back(0x40);
  const std::string name = "x-bomb";
  block.push_back(static_cast<uint8_t>(name.size()));
  block.insert(block.end(), name.begin(), name.end());
  // Since 4000 is larger than the 7-bit prefix can hold, the length takes one prefix byte plus
  // continuation bytes.
  const TBytes length = HPACKInteger(0x00, 7, 4000);
  block.insert(block.end(), length.begin(), length.end());
  block.insert(block.end(), 4000, 'v');
  return block;
}
// 0x80 marks an indexed field, and 62 is the first dynamic-table index, which is the entry
// BombPrefix has just inserted. Each such byte in a block therefore expands to the whole 4 KB
// field.
constexpr uint8_t kNewestEntry = 0x80 | 62;

// Each Name becomes the test's name through the instantiation below, so names must be unique and
// contain only identifier characters.
const TCase kCases[] = {
    // ---- Replies
    {"ReplyArrives", [](TSessionHarness& h, uint32_t s) { return h.Reply(s, "body"); }, 0,
     Th2ErrorCodes::h2erNO_ERROR, "body"},
    {"InterimReplyThenTheReply",
     [](TSessionHarness& h, uint32_t s) {
       // The 100 block comes without END_STREAM, and the outcome "final" shows that the interim
       // headers are not taken as the reply.
       return Concat({h.Headers(s, {{":status", "100"}}, false), h.Reply(s, "final")});
     },
     0, Th2ErrorCodes::h2erNO_ERROR, "final"},
    {"UnknownFrameIsSkipped",
     [](TSessionHarness& h, uint32_t s) { return Concat({FrameBytes(0x20, 0, s, {1, 2, 3}), h.Reply(s, "ok")}); }, 0,
     Th2ErrorCodes::h2erNO_ERROR, "ok"},
    {"PaddedReply",
     [](TSessionHarness& h, uint32_t s) {
       // In a padded DATA frame the first payload byte is the pad length, here 3. After it come
       // 'a' and 'b', then 3 pad bytes: 1 + 2 + 3 = 6 bytes of payload and a body of "ab".
       return Concat({h.Headers(s, {{":status", "200"}}, false),
                      FrameBytes(kDATA, H2_FLAG_END_STREAM | H2_FLAG_PADDED, s, {3, 'a', 'b', 0, 0, 0})});
     },
     0, Th2ErrorCodes::h2erNO_ERROR, "ab"},
    // ---- Stream errors: RST_STREAM, the connection stays
    {"DataWithoutHeaders", [](TSessionHarness& h, uint32_t s) { return h.Data(s, TextBytes("body"), true); },
     kRST_STREAM, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     Broke("PROTOCOL_ERROR", "DATA FRAME: received before the HEADERS of the stream")},
    {"PriorityOnItself", PriorityOnItself, kRST_STREAM, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     Broke("PROTOCOL_ERROR", "Stream cannot depends on itself")},
    {"StreamWindowOverflow", [](TSessionHarness&, uint32_t s) { return FrameBytes(kWINDOW_UPDATE, 0, s, Be32(0x7FFFFFFF)); },
     kRST_STREAM, Th2ErrorCodes::h2erFLOW_CONTROL_ERROR,
     Broke("FLOW_CONTROL_ERROR", "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30")},
    // ---- Resets and GOAWAY of the server
    {"ResetByTheServer", [](TSessionHarness&, uint32_t s) { return FrameBytes(kRST_STREAM, 0, s, Be32(8)); }, 0,
     Th2ErrorCodes::h2erNO_ERROR, "No reply: the stream was reset by the server (CANCEL)."},
    {"RefusedByTheServer", [](TSessionHarness&, uint32_t s) { return FrameBytes(kRST_STREAM, 0, s, Be32(7)); }, 0,
     Th2ErrorCodes::h2erNO_ERROR, "No reply: the stream was reset by the server (REFUSED_STREAM)."},
    // Last-stream-id 0: the request was not processed, and the reply that follows it is not taken.
    {"ReplyAfterGoAwayOfStreamZero",
     [](TSessionHarness& h, uint32_t s) {
       // The last-stream-id is 0 and the code is 0. Stream 1 is above the last stream the server
       // says it processed, so the request ends as not processed, and the reply that follows on it
       // is dropped rather than delivered as "late".
       return Concat({FrameBytes(kGOAWAY, 0, 0, Concat({Be32(0), Be32(0)})), h.Reply(s, "late")});
     },
     kGOAWAY, Th2ErrorCodes::h2erNO_ERROR,
     "No reply: the server closed the connection without processing the request (GOAWAY NO_ERROR)."},
    {"ErrorGoAwayBelowTheStream",
     [](TSessionHarness&, uint32_t) { return FrameBytes(kGOAWAY, 0, 0, Concat({Be32(0), Be32(11), TextBytes("calm")})); },
     kGOAWAY, Th2ErrorCodes::h2erNO_ERROR,
     "No reply: the server closed the connection without processing the request (GOAWAY ENHANCE_YOUR_CALM)."},
    {"ErrorGoAwayAtTheStream",
     [](TSessionHarness&, uint32_t s) { return FrameBytes(kGOAWAY, 0, 0, Concat({Be32(s), Be32(2)})); }, kGOAWAY,
     Th2ErrorCodes::h2erNO_ERROR, "No reply: the server closed the connection (GOAWAY INTERNAL_ERROR)."},
    // A graceful GOAWAY that names the stream: the server still answers it.
    {"GracefulGoAwayAtTheStream",
     [](TSessionHarness& h, uint32_t s) {
       // Here the last-stream-id equals the stream, so the server may still finish it. The reply
       // that follows is delivered, while the session answers with its own GOAWAY and stops taking
       // requests.
       return Concat({FrameBytes(kGOAWAY, 0, 0, Concat({Be32(s), Be32(0)})), h.Reply(s, "late")});
     },
     kGOAWAY, Th2ErrorCodes::h2erNO_ERROR, "late"},
    // ---- Connection errors: GOAWAY with the code
    {"HeadersOnStreamTwo",
     [](TSessionHarness&, uint32_t) { return FrameBytes(kHEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, 2, kStatus200); },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR, Broke("PROTOCOL_ERROR", "HEADER FRAME: Stream 2 was not promised")},
    {"HeadersOnUnopenedStream",
     [](TSessionHarness&, uint32_t s) {
       // s + 2 is 3, an odd id the client never opened. Odd ids belong to the client, so a server
       // HEADERS frame on it is a connection error.
       return FrameBytes(kHEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, s + 2, kStatus200);
     },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR, Broke("PROTOCOL_ERROR", "HEADER FRAME: Stream 3 was not opened")},
    {"DataOnAStreamNeverOpened", [](TSessionHarness& h, uint32_t s) { return h.Data(s + 2, TextBytes("stray"), true); },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     Broke("PROTOCOL_ERROR", "Idle Stream only accepts HEADERS or PUSHPROMISE frames")},
    {"PushPromiseOfAnOddStream",
     [](TSessionHarness&, uint32_t s) {
       // The promised id s + 2 is odd, while a promised stream must carry an even, server-side id.
       // The block holds three static-table indexed fields, so it needs no decoder state.
       return FrameBytes(kPUSH_PROMISE, H2_FLAG_END_HEADERS, s, Concat({Be32(s + 2), {0x82, 0x87, 0x84}}));
     },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     Broke("PROTOCOL_ERROR", "PUSH PROMISE FRAME: Promised Stream Identifier 3 is invalid")},
    {"OversizedFrame",
     [](TSessionHarness& h, uint32_t s) {
       // 16385 bytes is one byte over the default maximum frame size of 16384, so the frame is
       // refused for its size before its contents matter.
       return Concat({h.Headers(s, {{":status", "200"}}, false), h.Data(s, TBytes(16385, 'x'), true)});
     },
     kGOAWAY, Th2ErrorCodes::h2erFRAME_SIZE_ERROR,
     Broke("FRAME_SIZE_ERROR", "Frame size greater than MaxFrameSize: 16384")},
    {"ReplyWithoutStatus",
     [](TSessionHarness& h, uint32_t s) { return h.Headers(s, {{"content-type", "text/plain"}}, true); }, kGOAWAY,
     Th2ErrorCodes::h2erPROTOCOL_ERROR, Broke("PROTOCOL_ERROR", "PSEUDO-HEADER :status not found")},
    {"Trailers",
     [](TSessionHarness& h, uint32_t s) {
       // A second HEADERS block after the body, closing the stream, is expected to be checked like
       // a reply. Since it lacks :status, it ends the connection with PROTOCOL_ERROR.
       return Concat({h.Headers(s, {{":status", "200"}}, false), h.Data(s, TextBytes("body"), false),
                      h.Headers(s, {{"x-checksum", "1"}}, true)});
     },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR, Broke("PROTOCOL_ERROR", "PSEUDO-HEADER :status not found")},
    {"UppercaseFieldName",
     [](TSessionHarness& h, uint32_t s) { return h.Headers(s, {{":status", "200"}, {"X-Big", "1"}}, true); }, kGOAWAY,
     Th2ErrorCodes::h2erPROTOCOL_ERROR, Broke("PROTOCOL_ERROR", "HEADER name cannot contain UPPERCASE letters")},
    {"ConnectionField",
     [](TSessionHarness& h, uint32_t s) { return h.Headers(s, {{":status", "200"}, {"connection", "close"}}, true); },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR, Broke("PROTOCOL_ERROR", "CONNECTION HEADER fields are not allowed")},
    {"ContentLengthMismatch",
     [](TSessionHarness& h, uint32_t s) {
       // The header announces 10 bytes, but the stream ends after 3. The mismatch can only be seen
       // when END_STREAM arrives.
       return Concat({h.Headers(s, {{":status", "200"}, {"content-length", "10"}}, false),
                      h.Data(s, TextBytes("abc"), true)});
     },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     Broke("PROTOCOL_ERROR", "CONTENT-LENGTH is not equal the DATA frame payload length")},
    // More than announced is refused as it arrives, before the stream ends.
    {"ContentLengthExceededBeforeTheEnd",
     [](TSessionHarness& h, uint32_t s) {
       // The header announces 2 bytes, and 3 arrive without END_STREAM. The excess is refused on
       // arrival, without waiting for the stream to end.
       return Concat({h.Headers(s, {{":status", "200"}, {"content-length", "2"}}, false),
                      h.Data(s, TextBytes("abc"), false)});
     },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     Broke("PROTOCOL_ERROR", "CONTENT-LENGTH is not equal the DATA frame payload length")},
    {"InvalidPadding",
     [](TSessionHarness& h, uint32_t s) {
       // The pad length is 5, but the frame's payload is only 2 bytes: the pad-length byte and
       // 'a'. The padding cannot fit inside the frame.
       return Concat({h.Headers(s, {{":status", "200"}}, false), FrameBytes(kDATA, H2_FLAG_PADDED, s, {5, 'a'})});
     },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR, Broke("PROTOCOL_ERROR", "Padding Length is invalid")},
    {"ContinuationWithoutHeaders",
     [](TSessionHarness&, uint32_t s) { return FrameBytes(kCONTINUATION, H2_FLAG_END_HEADERS, s, kStatus200); },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     Broke("PROTOCOL_ERROR", "CONTINUATION frame must be preceded by Frame with no EndHeaders")},
    {"OtherFrameInsideAHeaderBlock",
     [](TSessionHarness&, uint32_t s) {
       // A HEADERS frame without END_HEADERS leaves a header block open, and only CONTINUATION
       // frames on the same stream may follow until it closes. The PING breaks that rule.
       return Concat({FrameBytes(kHEADERS, 0, s, kStatus200), FrameBytes(kPING, 0, 0, TBytes(8, 0))});
     },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     Broke("PROTOCOL_ERROR", "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION")},
    {"UnknownFrameInsideAHeaderBlock",
     [](TSessionHarness&, uint32_t s) {
       // Unlike the UnknownFrameIsSkipped case, an unknown frame type is not skipped while a
       // header block is open. It is a connection error just like any other frame there.
       return Concat({FrameBytes(kHEADERS, 0, s, kStatus200), FrameBytes(0x20, 0, s, {})});
     },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     Broke("PROTOCOL_ERROR", "UNKNOWN frame must be preceded by Frame with no EndHeaders")},
    {"PingOfSevenBytes", [](TSessionHarness&, uint32_t) { return FrameBytes(kPING, 0, 0, TBytes(7, 0)); }, kGOAWAY,
     Th2ErrorCodes::h2erFRAME_SIZE_ERROR, Broke("FRAME_SIZE_ERROR", "PING FRAME: Frame size must be 8 octets")},
    {"PingOnAStream", [](TSessionHarness&, uint32_t s) { return FrameBytes(kPING, 0, s, TBytes(8, 0)); }, kGOAWAY,
     Th2ErrorCodes::h2erPROTOCOL_ERROR,
     Broke("PROTOCOL_ERROR", "PING FRAME: Stream Identifier can not be greater than zero")},
    {"SettingsOfFiveBytes", [](TSessionHarness&, uint32_t) { return FrameBytes(kSETTINGS, 0, 0, TBytes(5, 0)); },
     kGOAWAY, Th2ErrorCodes::h2erFRAME_SIZE_ERROR,
     Broke("FRAME_SIZE_ERROR", "SETTINGS FRAME: Payload must be multiple of 6 octets")},
    {"SettingsEnablePushTwo",
     [](TSessionHarness&, uint32_t) { return FrameBytes(kSETTINGS, 0, 0, {0, 2, 0, 0, 0, 2}); }, kGOAWAY,
     Th2ErrorCodes::h2erPROTOCOL_ERROR, Broke("PROTOCOL_ERROR", "Invalid value Enable Push")},
    {"SettingsWindowAboveTheMaximum",
     [](TSessionHarness&, uint32_t) { return FrameBytes(kSETTINGS, 0, 0, {0, 4, 0x80, 0, 0, 0}); }, kGOAWAY,
     Th2ErrorCodes::h2erFLOW_CONTROL_ERROR, Broke("FLOW_CONTROL_ERROR", "Invalid Initial Window Size")},
    {"WindowUpdateOfZero", [](TSessionHarness&, uint32_t) { return FrameBytes(kWINDOW_UPDATE, 0, 0, Be32(0)); },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     Broke("PROTOCOL_ERROR", "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30")},
    {"ConnectionWindowOverflow",
     [](TSessionHarness&, uint32_t) { return FrameBytes(kWINDOW_UPDATE, 0, 0, Be32(0x7FFFFFFF)); }, kGOAWAY,
     Th2ErrorCodes::h2erFLOW_CONTROL_ERROR,
     Broke("FLOW_CONTROL_ERROR", "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30")},
    {"ShortGoAway", [](TSessionHarness&, uint32_t) { return FrameBytes(kGOAWAY, 0, 0, Be32(0)); }, kGOAWAY,
     Th2ErrorCodes::h2erFRAME_SIZE_ERROR, Broke("FRAME_SIZE_ERROR", "Frame Size Error")},
    // ---- Header compression: the tables are out of step, COMPRESSION_ERROR for the connection
    {"HuffmanPaddedWithZeros",
     [](TSessionHarness&, uint32_t s) {
       // 0x40 with a 1-byte name "a" adds a literal with indexing. The value byte 0x81 sets the
       // Huffman bit with length 1, and the expected COMPRESSION_ERROR shows that the padding in
       // the single coded byte is refused.
       return FrameBytes(kHEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, s,
                         Concat({kStatus200, {0x40, 0x01, 'a', 0x81, 0x18}}));
     },
     kGOAWAY, Th2ErrorCodes::h2erCOMPRESSION_ERROR, Broke("COMPRESSION_ERROR", "Invalid padding")},
    {"TableSizeUpdateAboveTheLimit",
     [](TSessionHarness&, uint32_t s) {
       // The 001 pattern with a 5-bit prefix is a dynamic table size update, and 4097 is one above
       // the 4096 the client allows. The update is placed first because a size update is only
       // allowed at the start of a block.
       return FrameBytes(kHEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, s,
                         Concat({HPACKInteger(0x20, 5, 4097), kStatus200}));
     },
     kGOAWAY, Th2ErrorCodes::h2erCOMPRESSION_ERROR, Broke("COMPRESSION_ERROR", "Table size limit exceeded")},
    {"StringOverOneMiB",
     [](TSessionHarness&, uint32_t s) {
       // The 0x00 byte starts a literal with a new name, whose length is declared as 1048577, one
       // byte over 1 MiB, yet only one byte follows. The limit is enforced from the declared
       // length, before the bytes are read.
       return FrameBytes(kHEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, s,
                         Concat({kStatus200, {0x00}, HPACKInteger(0x00, 7, 1048577), {'x'}}));
     },
     kGOAWAY, Th2ErrorCodes::h2erCOMPRESSION_ERROR, Broke("COMPRESSION_ERROR", "Maximum string length exceeded")},
    // 12,000 references to a 4 KB entry in one frame: 48 MB of header list, refused at 256 KiB.
    {"HeaderListBombInOneFrame",
     [](TSessionHarness&, uint32_t s) {
       // BombPrefix is 4012 bytes: 1 for the status, 1 for the pattern, 1 for the name length, 6
       // for the name, 3 for the length and 4000 for the value. Padding to 16384 adds 12372
       // references. At about 4 KB each, the 262144-byte list limit is passed after some 65 of
       // them.
       TBytes block = BombPrefix();
       // Filling exactly up to the default maximum frame size keeps the frame itself legal, so
       // only the size of the decoded list can trip.
       block.resize(H2_DEFAULT_MAX_FRAME_SIZE, kNewestEntry);
       return FrameBytes(kHEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, s, block);
     },
     kGOAWAY, Th2ErrorCodes::h2erENHANCE_YOUR_CALM,
     Broke("ENHANCE_YOUR_CALM", "HPACK: header list larger than 262144 bytes")},
};

// The lambda uses each case's Name as the test's suffix.
INSTANTIATE_TEST_SUITE_P(Cases, SessionViolation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TCase>& aInfo) { return aInfo.param.Name; });

// ---- Before the server's SETTINGS ---------------------------------------------------------------------------

TEST(SessionStart, FirstFrameOtherThanSettingsEndsWithGoAway) {
  // No handshake is done, so the server's SETTINGS has not yet arrived when the request is made.
  TSessionHarness h;
  const uint32_t stream = h.Get("/");
  // A PING as the server's first frame breaks the rule that the first frame must be SETTINGS.
  h.Feed(FrameBytes(kPING, 0, 0, TextBytes("12345678")));
  ASSERT_NE(h.ReplyOf(stream), nullptr);
  // The request's message carries NO_ERROR, the same code the GOAWAY below carries. The
  // connection-error event gets its own text, which ends in a period.
  EXPECT_EQ(h.ReplyOf(stream)->Message(), Broke("NO_ERROR", "First frame received must be settings"));
  ASSERT_EQ(h.Answer().Type, kGOAWAY);
  EXPECT_EQ(Be32At(h.Answer().Payload, 4), H2CodeValue(Th2ErrorCodes::h2erNO_ERROR));
  ASSERT_NE(h.First(Th2EventKind::h2evConnectionError), nullptr);
  EXPECT_EQ(h.First(Th2EventKind::h2evConnectionError)->Text, "First frame received must be settings.");
  EXPECT_TRUE(h.Session.Closed());
}

TEST(SessionStart, ServerWithoutSettingsIsNamedWhenItsTimeIsUp) {
  // Without a handshake, the only deadline is the wait for the server's SETTINGS, 10 s from the
  // request.
  TSessionHarness h;
  const uint32_t stream = h.Get("/");
  ASSERT_TRUE(h.Session.NextDeadline().has_value());
  EXPECT_EQ(*h.Session.NextDeadline(), h.Now + std::chrono::seconds(10));
  // Advance moves the harness clock. At 9999 ms nothing has ended, and the single millisecond that
  // follows reaches the deadline and ends the request.
  h.Advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(h.ReplyOf(stream), nullptr);
  h.Advance(std::chrono::milliseconds(1));
  ASSERT_NE(h.ReplyOf(stream), nullptr);
  EXPECT_EQ(h.ReplyOf(stream)->Message(), "No reply: the server never sent its SETTINGS.");
  ASSERT_NE(h.First(Th2EventKind::h2evConnectionError), nullptr);
  EXPECT_EQ(h.First(Th2EventKind::h2evConnectionError)->Text, TduxH2Session::kSettingsMissing);
  ASSERT_EQ(h.Answer().Type, kGOAWAY);
  EXPECT_EQ(Be32At(h.Answer().Payload, 4), H2CodeValue(Th2ErrorCodes::h2erSETTINGS_TIMEOUT));
  // After the GOAWAY, nothing is left to wait for, so the session reports no deadline.
  EXPECT_FALSE(h.Session.NextDeadline().has_value());
}

TEST(SessionStart, PromiseIsRefusedWhenPushIsDisabled) {
  TduxH2Settings settings;
  // With push disabled, even a well-formed promise of an even stream is refused as a connection
  // error.
  settings.EnablePush = false;
  TSessionHarness h(settings);
  h.Handshake();
  const uint32_t stream = h.Get("/");
  // The promised id 2 is even and valid, so only the disabled setting can cause the refusal.
  h.Feed(FrameBytes(kPUSH_PROMISE, H2_FLAG_END_HEADERS, stream, Concat({Be32(2), {0x82, 0x87, 0x84}})));
  ASSERT_NE(h.ReplyOf(stream), nullptr);
  EXPECT_EQ(h.ReplyOf(stream)->Message(), Broke("PROTOCOL_ERROR", "PUSH PROMISE FRAME: push is not enabled"));
  // ENABLE_PUSH 0 is in our SETTINGS.
  const auto frames = h.SentFrames();
  ASSERT_FALSE(frames.empty());
  // Each SETTINGS entry is a 2-byte id followed by a 4-byte value. The first entry is id 2 with
  // value 0, and the second is id 6 with 0x40000, which is 262144, the limit named in the
  // ENHANCE_YOUR_CALM messages.
  EXPECT_EQ(frames[0].Payload, (TBytes{0, 2, 0, 0, 0, 0, 0, 6, 0, 4, 0, 0}));
}

// ---- Streams that are over ----------------------------------------------------------------------------------

TEST(SessionStreams, DataOnAReleasedStreamIsAStreamError) {
  TSessionHarness h;
  h.Handshake();
  const uint32_t first = h.Get("/1");
  // The complete reply ends stream 1 and releases it before the second request opens stream 3.
  h.Feed(h.Reply(first, "first"));
  const uint32_t second = h.Get("/2");
  // DATA on a released stream is a stream error with STREAM_CLOSED, not a connection error, so
  // stream 3 keeps working.
  h.Feed(h.Data(first, TextBytes("late"), false));
  const TSessionFrame answer = h.Answer();
  EXPECT_EQ(answer.Type, kRST_STREAM);
  EXPECT_EQ(answer.Stream, first);
  EXPECT_EQ(Be32At(answer.Payload, 0), H2CodeValue(Th2ErrorCodes::h2erSTREAM_CLOSED));
  h.Feed(h.Reply(second, "second"));
  ASSERT_NE(h.ReplyOf(second), nullptr);
  EXPECT_EQ(std::string(h.ReplyOf(second)->Body.begin(), h.ReplyOf(second)->Body.end()), "second");
}

TEST(SessionStreams, HeadersOnAReleasedStreamAreDecodedThenRefused) {
  TSessionHarness h;
  h.Handshake();
  const uint32_t first = h.Get("/1");
  h.Feed(h.Reply(first, "first"));
  const uint32_t second = h.Get("/2");
  // The late block adds to the server's table; the next reply uses that entry, so it must have been decoded.
  h.Feed(h.Headers(first, {{":status", "200"}, {"x-late", "yes"}}, true));
  // The late block is decoded first and then refused with STREAM_CLOSED on stream 1. The
  // connection stays open.
  EXPECT_EQ(h.Answer().Type, kRST_STREAM);
  EXPECT_EQ(Be32At(h.Answer().Payload, 0), H2CodeValue(Th2ErrorCodes::h2erSTREAM_CLOSED));
  h.Feed(Concat({h.Headers(second, {{":status", "200"}, {"x-late", "yes"}}, false),
                 h.Data(second, TextBytes("ok"), true)}));
  ASSERT_NE(h.ReplyOf(second), nullptr);
  ASSERT_TRUE(h.ReplyOf(second)->Ok()) << h.ReplyOf(second)->Message();
  // The header can only be found if the second block's reference into the server's table resolved,
  // which needs the late block's entry.
  EXPECT_EQ(h.ReplyOf(second)->Header("x-late"), "yes");
}

TEST(SessionStreams, ConnectionLostEndsEveryStreamWithItsReason) {
  TSessionHarness h;
  // With the server allowing 2 concurrent streams, a and b are sent and c stays queued inside the
  // session.
  h.Handshake({{H2_SETTINGS_MAX_CONCURRENT_STREAMS, 2}});
  const uint32_t a = h.Get("/a");
  const uint32_t b = h.Get("/b");
  const uint32_t c = h.Get("/c");  // waits for a slot: never sent
  // A graceful GOAWAY that names a: b was not processed, a may still be answered.
  h.Feed(FrameBytes(kGOAWAY, 0, 0, Concat({Be32(a), Be32(0)})));
  // After any GOAWAY, Submit refuses new work by returning 0.
  EXPECT_EQ(h.Session.Submit(TRequest::Make("GET", "https://example.test/d")), 0u);
  h.Session.ConnectionLost(h.Events);
  ASSERT_NE(h.ReplyOf(a), nullptr);
  ASSERT_NE(h.ReplyOf(b), nullptr);
  ASSERT_NE(h.ReplyOf(c), nullptr);
  EXPECT_EQ(h.ReplyOf(a)->Message(), "No reply: the connection was lost.");
  // Stream a is at or below the last-stream-id, so the server may have processed it. Stream b is
  // above it, so it was not.
  EXPECT_TRUE(h.ReplyOf(a)->MayHaveBeenProcessed());
  EXPECT_TRUE(h.ReplyOf(b)->NotProcessed());
  EXPECT_EQ(h.ReplyOf(c)->Message(), "No reply: the connection closed before the request was sent.");
  EXPECT_TRUE(h.ReplyOf(c)->NotProcessed());
  // Every stream, sent or queued, has ended, so the session is finished.
  EXPECT_TRUE(h.Session.Finished());
}

TEST(SessionStreams, ServerConcurrencyLimitQueuesRequestsInOrder) {
  TSessionHarness h;
  h.Handshake({{H2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
  // Clears the handshake frames, so the later TakeSent calls see only the HEADERS frames of
  // requests.
  h.TakeSent();
  const uint32_t a = h.Get("/a");
  const uint32_t b = h.Get("/b");
  const uint32_t c = h.Get("/c");
  auto headersOn = [](const std::vector<TSessionFrame>& aFrames) {
    std::vector<uint32_t> ids;
    for (const auto& f : aFrames)
      if (f.Type == kHEADERS) ids.push_back(f.Stream);
    return ids;
  };
  // With a limit of 1, only a is sent. b and c wait in submission order.
  EXPECT_EQ(headersOn(h.TakeSent()), std::vector<uint32_t>{a});
  h.Feed(h.Reply(a, "a"));
  EXPECT_EQ(headersOn(h.TakeSent()), std::vector<uint32_t>{b});
  // A reset frees the slot just as a reply does, so c is sent next. The reset code 8 ends b with
  // the reset failure.
  h.Feed(FrameBytes(kRST_STREAM, 0, b, Be32(8)));
  EXPECT_EQ(headersOn(h.TakeSent()), std::vector<uint32_t>{c});
  h.Feed(h.Reply(c, "c"));
  EXPECT_TRUE(h.ReplyOf(a)->Ok());
  EXPECT_EQ(h.ReplyOf(b)->Failure, Th2Failure::h2fReset);
  EXPECT_TRUE(h.ReplyOf(c)->Ok());
}

// ---- Floods -------------------------------------------------------------------------------------------------

struct TFlood {
  const char* Name;
  // A size of 0 gives CONTINUATION frames with no payload, which are checked by their count rather
  // than by their bytes.
  std::size_t FrameSize;  // bytes of header block per CONTINUATION frame
  std::string Error;
};

class SessionContinuationFlood : public ::testing::TestWithParam<TFlood> {};

// The HEADERS frame carries END_STREAM but not END_HEADERS, and the CONTINUATION frames never set
// END_HEADERS, so the header block stays open for as long as the server keeps sending.
TEST_P(SessionContinuationFlood, IsCutWithEnhanceYourCalmLongBeforeItsEnd) {
  TSessionHarness h;
  h.Handshake();
  const uint32_t stream = h.Get("/");
  TPeakMemory peak;
  h.Feed(FrameBytes(kHEADERS, H2_FLAG_END_STREAM, stream, kStatus200));
  // A fragment of single-byte indexed fields: valid wherever a frame ends.
  const TBytes frame = FrameBytes(kCONTINUATION, 0, stream, TBytes(GetParam().FrameSize, kStatus200[0]));
  TBytes chunk;
  while (chunk.size() < 64 * 1024) chunk.insert(chunk.end(), frame.begin(), frame.end());
  const uint64_t offered = 100ull * 1024 * 1024;
  uint64_t sent = 0;
  // For full frames, 1 + 16 × 16384 bytes passes 262144, so the flood is cut in the fourth chunk.
  // For empty frames, the 80-frame limit is passed in the first chunk.
  while (sent < offered && !h.Session.Closed()) {
    h.Feed(chunk);
    sent += chunk.size();
  }
  // The flood must be cut before a quarter of the 100 MiB on offer, which is 25 MiB.
  EXPECT_LT(sent, offered / 4) << "the flood was not cut early";
  ASSERT_NE(h.ReplyOf(stream), nullptr);
  EXPECT_EQ(h.ReplyOf(stream)->Message(), GetParam().Error);
  EXPECT_EQ(Be32At(h.Answer().Payload, 4), H2CodeValue(Th2ErrorCodes::h2erENHANCE_YOUR_CALM));
  // A peak growth under 20 MB shows the open block was not buffered without limit.
  EXPECT_LT(peak.GrowthMB(), 20.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionContinuationFlood,
    ::testing::Values(TFlood{"FullFrames", H2_DEFAULT_MAX_FRAME_SIZE,
                             Broke("ENHANCE_YOUR_CALM", "Header block larger than 262144 bytes")},
                      TFlood{"EmptyFrames", 0,
                             Broke("ENHANCE_YOUR_CALM", "CONTINUATION FRAME: more than 80 frames in one header block")}),
    [](const ::testing::TestParamInfo<TFlood>& aInfo) { return aInfo.param.Name; });

TEST(SessionFlood, HeaderListBombOverContinuationFramesIsCutEarly) {
  TSessionHarness h;
  h.Handshake();
  const uint32_t stream = h.Get("/");
  TBytes first = BombPrefix();
  // The HEADERS frame holds the 4 KB entry and then references to it, and it leaves the block open
  // for the CONTINUATION frames.
  first.resize(H2_DEFAULT_MAX_FRAME_SIZE, kNewestEntry);
  h.Feed(FrameBytes(kHEADERS, H2_FLAG_END_STREAM, stream, first));
  const TBytes references(H2_DEFAULT_MAX_FRAME_SIZE, kNewestEntry);
  int frames = 0;
  // Each CONTINUATION frame adds 16384 more references. Together with the first frame, the block
  // is 16384 × 17 = 278528 bytes after the 16th CONTINUATION, which passes 262144, so the cut
  // comes well within 64 frames.
  while (!h.Session.Closed() && frames < 64) {
    h.Feed(FrameBytes(kCONTINUATION, 0, stream, references));
    ++frames;
  }
  EXPECT_LT(frames, 64);
  ASSERT_NE(h.ReplyOf(stream), nullptr);
  // The block's byte limit, not the decoded list's limit, is what ends this stream.
  EXPECT_EQ(h.ReplyOf(stream)->Message(), Broke("ENHANCE_YOUR_CALM", "Header block larger than 262144 bytes"));
}

TEST(SessionFlood, PushPromisesPastTheLimitAreRefusedAndTheReplyArrives) {
  constexpr uint32_t kPromises = 40000;
  TSessionHarness h;
  h.Handshake();
  const uint32_t stream = h.Get("/");
  h.TakeSent();
  TPeakMemory peak;
  // A promise whose block holds no state of the decoder, so the same bytes serve every promise.
  const TBytes block = {0x82, 0x87, 0x84, 0x01, 0x01, 'h'};
  // Promised ids must be even and rising, so they run 2, 4, 6 and on, one per frame.
  uint32_t promised = 2;
  std::size_t refused = 0, others = 0;
  for (uint32_t left = kPromises; left > 0;) {
    TBytes chunk;
    // Promises are fed 1000 to a chunk, and the session's answers are counted after each chunk.
    for (int i = 0; i < 1000 && left > 0; ++i, --left, promised += 2) {
      const TBytes frame = FrameBytes(kPUSH_PROMISE, H2_FLAG_END_HEADERS, stream, Concat({Be32(promised), block}));
      chunk.insert(chunk.end(), frame.begin(), frame.end());
    }
    h.Feed(chunk);
    for (const auto& f : h.TakeSent()) {
      // A REFUSED_STREAM reset is the expected answer to a promise over the limit. Any other reset
      // or a GOAWAY counts as a wrong answer.
      if (f.Type == kRST_STREAM && Be32At(f.Payload, 0) == H2CodeValue(Th2ErrorCodes::h2erREFUSED_STREAM))
        ++refused;
      else if (f.Type == kRST_STREAM || f.Type == kGOAWAY)
        ++others;
    }
    // Clearing the events keeps them from piling up over 40 chunks, so the memory check measures
    // the session itself.
    h.Events.clear();
  }
  h.Feed(h.Reply(stream, "reply"));
  ASSERT_NE(h.ReplyOf(stream), nullptr);
  EXPECT_TRUE(h.ReplyOf(stream)->Ok()) << h.ReplyOf(stream)->Message();
  // The session keeps the first 100 promises and refuses the other 39900, one reset each.
  EXPECT_EQ(refused, kPromises - 100);
  EXPECT_EQ(others, 0u);
  // The request stream has ended, so the 100 streams still open are the accepted promises.
  EXPECT_EQ(h.Session.OpenStreams(), 100u);
  EXPECT_LT(peak.GrowthMB(), 50.0);
}

// ---- The reply wait -----------------------------------------------------------------------------------------

struct TTrickle {
  const char* Name;
  int IdleMs, TotalMs;
  int GapMs;        // between DATA frames
  int Frames;       // DATA frames before END_STREAM
  int SilenceAtMs;  // the server stops sending after this long (0: never)
  bool Arrives;
};

class SessionReplyWait : public ::testing::TestWithParam<TTrickle> {};

TEST_P(SessionReplyWait, IdleLimitRestartsWithEveryFrameOfTheStream) {
  const TTrickle c = GetParam();
  TduxH2Settings settings;
  // The idle limit restarts with each frame of the stream, while the total limit counts from the
  // request and never restarts.
  settings.ResponseIdle = std::chrono::milliseconds(c.IdleMs);
  settings.ResponseTotal = std::chrono::milliseconds(c.TotalMs);
  TSessionHarness h(settings);
  h.Handshake();
  const TduxH2Time start = h.Now;
  const uint32_t stream = h.Get("/slow");
  h.Feed(h.Headers(stream, {{":status", "200"}}, false));
  // Each pass first waits one gap and then sends 10 bytes of DATA, and the last pass sets
  // END_STREAM. The loop stops early if the session has ended the request or the silence point has
  // been reached.
  for (int i = 0; i < c.Frames && h.ReplyOf(stream) == nullptr; ++i) {
    h.Advance(std::chrono::milliseconds(c.GapMs));
    if (h.ReplyOf(stream) != nullptr) break;
    if (c.SilenceAtMs > 0 && h.Now - start >= std::chrono::milliseconds(c.SilenceAtMs)) break;
    h.Feed(h.Data(stream, TBytes(10, 'x'), i + 1 == c.Frames));
  }
  // If the request has not ended yet, advancing a whole total limit is sure to pass any deadline
  // left.
  if (h.ReplyOf(stream) == nullptr) h.Advance(std::chrono::milliseconds(c.TotalMs));
  const TResponse* reply = h.ReplyOf(stream);
  ASSERT_NE(reply, nullptr);
  if (c.Arrives) {
    EXPECT_TRUE(reply->Ok()) << reply->Message();
    // The body is 10 bytes for each frame sent. For example, 12 frames give 120 bytes of 'x'.
    EXPECT_EQ(reply->Body, TBytes(10u * static_cast<std::size_t>(c.Frames), 'x'));
  } else {
    EXPECT_EQ(reply->Message(), "No reply: the response timed out.");
    // The stream is cancelled: the server need not go on.
    EXPECT_EQ(h.Answer().Type, kRST_STREAM);
    EXPECT_EQ(Be32At(h.Answer().Payload, 0), H2CodeValue(Th2ErrorCodes::h2erCANCEL));
    // The cancelled stream is released, so nothing stays open.
    EXPECT_EQ(h.Session.OpenStreams(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trickle, SessionReplyWait,
    ::testing::Values(
        // 12 frames 300 ms apart: 3.6 s, far beyond the 1 s idle limit, but never idle for 1 s.
        TTrickle{"SlowBodyArrives", 1000, 60000, 300, 12, 0, true},
        // Silence after about 1 s: the wait ends one idle limit later.
        TTrickle{"SilenceEndsTheWait", 1000, 60000, 300, 40, 900, false},
        // Bytes keep coming, but the cap on the whole wait still ends it.
        TTrickle{"CapEndsAnEndlessTrickle", 1000, 2000, 200, 20, 0, false}),
    [](const ::testing::TestParamInfo<TTrickle>& aInfo) { return std::string(aInfo.param.Name); });

TEST(SessionReplyWait, DeadlineIsTheEarlierOfIdleAndTotal) {
  TduxH2Settings settings;
  settings.ResponseIdle = std::chrono::milliseconds(1000);
  settings.ResponseTotal = std::chrono::milliseconds(1500);
  TSessionHarness h(settings);
  h.Handshake();
  // With no request outstanding, there is no deadline.
  EXPECT_FALSE(h.Session.NextDeadline().has_value()) << "nothing to wait for";
  const TduxH2Time start = h.Now;
  const uint32_t stream = h.Get("/");
  // Right after the request, the idle limit at 1000 ms comes before the total at 1500 ms.
  EXPECT_EQ(*h.Session.NextDeadline(), start + std::chrono::milliseconds(1000));
  // Sets the clock directly, so the Feed that follows arrives 800 ms after the request.
  h.Now += std::chrono::milliseconds(800);
  h.Feed(h.Headers(stream, {{":status", "200"}}, false));
  // The headers restart the idle limit at 1800 ms, so the total at 1500 ms is now the earlier
  // deadline.
  EXPECT_EQ(*h.Session.NextDeadline(), start + std::chrono::milliseconds(1500));
  h.Advance(std::chrono::milliseconds(699));
  EXPECT_EQ(h.ReplyOf(stream), nullptr);
  // At 800 + 699 ms the request is still waiting, and the last millisecond reaches 1500 ms and
  // ends it with a timeout.
  h.Advance(std::chrono::milliseconds(1));
  ASSERT_NE(h.ReplyOf(stream), nullptr);
  EXPECT_EQ(h.ReplyOf(stream)->Failure, Th2Failure::h2fTimeout);
}

}  // namespace
