// What the reading processor makes of incoming bytes: frames, checks, header blocks, bodies and windows.

#include <gtest/gtest.h>

#include <functional>

#include "frame_test_support.h"

namespace {

// Short names for the flag bits the test frames set.
constexpr uint8_t ES = H2_FLAG_END_STREAM;
constexpr uint8_t EH = H2_FLAG_END_HEADERS;
constexpr uint8_t PADDED = H2_FLAG_PADDED;
constexpr uint8_t PRIO = H2_FLAG_PRIORITY;

using T = Th2FrameType;

// The encoder keeps dynamic-table state, so blocks must reach the reader in the order they were
// encoded.
TBytes Headers(BlockEncoder& aEnc, uint32_t aStream, uint8_t aFlags, const TduxHTTP2_HeaderList& aList) {
  return MakeFrame(T::h2ftHEADERS, aFlags, aStream, aEnc.Block(aList));
}

// The default leaves the stream open; passing 0 leaves the header block open for CONTINUATION
// cases.
TBytes Status200(BlockEncoder& aEnc, uint32_t aStream, uint8_t aFlags = EH) {
  return Headers(aEnc, aStream, aFlags, {{":status", "200"}});
}

TBytes Setting(uint16_t aId, uint32_t aValue) {
  // One SETTINGS entry is 6 bytes: a big-endian 16-bit id then a 32-bit value, e.g. id 4 with
  // value 65535 gives 00 04 00 00 ff ff.
  return Concat({TBytes{static_cast<uint8_t>(aId >> 8), static_cast<uint8_t>(aId)}, Be32(aValue)});
}

// Feeds the bytes and returns the error the reader raised ("" when none).
struct Failure {
  // Set for any exception; Http2 is set only for TduxHTTP2Exception, and Code, Response and Stream
  // mean something only then.
  bool Raised = false;
  bool Http2 = false;
  Th2ErrorCodes Code = Th2ErrorCodes::h2erNO_ERROR;
  Th2ErrorResponse Response = Th2ErrorResponse::h2errGO_AWAY;
  uint32_t Stream = 0;
  std::string Message;
};

Failure Feed(TduxHTTP2_Frame& aReader, const TBytes& aBytes) {
  Failure f;
  try {
    aReader.ReadBytes(aBytes);
  } catch (const TduxHTTP2Exception& e) {
    f.Raised = f.Http2 = true;
    f.Code = e.ErrorCode();
    f.Response = e.ErrorResponse();
    f.Stream = e.StreamIdentifier();
    f.Message = e.what();
  } catch (const std::exception& e) {
    f.Raised = true;
    f.Message = e.what();
  }
  return f;
}

TBytes StandardResponse(BlockEncoder& aEnc) {
  // A server's first flight: SETTINGS changing two values, a PING, response headers promising 11
  // bytes, "hello " (6) and "world" (5) with a connection WINDOW_UPDATE between them, then the ACK
  // of our SETTINGS.
  return Concat({MakeFrame(T::h2ftSETTINGS, 0, 0,
                           Concat({Setting(H2_SETTINGS_MAX_CONCURRENT_STREAMS, 100),
                                   Setting(H2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20)})),
                 MakeFrame(T::h2ftPING, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}),
                 Headers(aEnc, 1, EH, {{":status", "200"}, {"content-type", "text/plain"}, {"content-length", "11"}}),
                 MakeFrame(T::h2ftDATA, 0, 1, Text("hello ")),
                 MakeFrame(T::h2ftWINDOW_UPDATE, 0, 0, Be32(1000)),
                 MakeFrame(T::h2ftDATA, ES, 1, Text("world")),
                 MakeFrame(T::h2ftSETTINGS, H2_FLAG_ACK, 0, {})});
}

}  // namespace

TEST(FrameRead, AResponseInOneRead) {
  BlockEncoder enc;
  ReadRecorder r;
  TduxHTTP2Request request;
  request.Method = Th2Methods::h2meGet;
  // Stream 1 must be known to the reader before the server answers on it.
  r.Reader.AddStreamRequest(1, &request);
  ASSERT_FALSE(Feed(r.Reader, StandardResponse(enc)).Raised);
  // SETTINGS lines show the reader's values after the frame is applied: 100 streams and 1 << 20 =
  // 1048576 come from the frame, table and frame size stay at their defaults; RESPONSE fires only
  // once the END_STREAM DATA arrives.
  const std::vector<std::string> expected = {
      "SETTINGS table 4096 streams 100 window 1048576 frame 16384",
      "PING 0102030405060708",
      "HEADERS 1 :status=200,content-type=text/plain,content-length=11",
      "WINDOW_UPDATE 0 1000",
      "DATA 1 hello world",
      "RESPONSE 1 :status=200,content-type=text/plain,content-length=11 body hello world",
      "SETTINGS ACK table 4096 streams 100 window 1048576 frame 16384",
  };
  EXPECT_EQ(r.Events, expected);
  ASSERT_EQ(r.Completed.size(), 1u);
  // The server ended its side; our side of the stream stays open.
  EXPECT_EQ(r.Completed[0]->StreamState(), Th2StreamState::h2ssHalfClosedRemote);
  // The reader is back at waiting for a frame header, so no partial frame is left over.
  EXPECT_EQ(r.Reader.ReadState(), TduxHTTP2ReadState::h2rsHeaderWait);
}

TEST(FrameRead, BytesSplitAnywhereGiveTheSameFrames) {
  BlockEncoder enc;
  const TBytes all = StandardResponse(enc);
  ReadRecorder whole;
  ASSERT_FALSE(Feed(whole.Reader, all).Raised);
  // Cuts run from 0 to the full size, so an empty first or second read is covered too.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    ReadRecorder r;
    ASSERT_FALSE(Feed(r.Reader, TBytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut))).Raised);
    ASSERT_FALSE(Feed(r.Reader, TBytes(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end())).Raised);
    ASSERT_EQ(r.Events, whole.Events) << "cut at " << cut;
  }
  ReadRecorder bytewise;
  for (uint8_t b : all) ASSERT_FALSE(Feed(bytewise.Reader, TBytes{b}).Raised);
  EXPECT_EQ(bytewise.Events, whole.Events);
  // The bytes the reader writes back must not depend on how the input was split either.
  EXPECT_EQ(bytewise.Written, whole.Written);
}

// Every case builds its bytes with a fresh encoder and reader, applies the optional Setup to lower
// a limit, and expects a connection error answered by GO_AWAY with the exact code and message.
TEST(FrameRead, ProtocolChecks) {
  struct Case {
    const char* Name;
    std::function<TBytes(BlockEncoder&)> Bytes;
    Th2ErrorCodes Code;
    std::string Message;
    std::function<void(TduxHTTP2_Frame&)> Setup;
  };
  using E = Th2ErrorCodes;
  const E PROTOCOL = E::h2erPROTOCOL_ERROR, FRAME_SIZE = E::h2erFRAME_SIZE_ERROR;
  const std::vector<Case> cases = {
      {"frame above the maximum size",
       [](BlockEncoder& e) { return Concat({Status200(e, 1), MakeFrame(T::h2ftDATA, 0, 1, TBytes(16385))}); },
       FRAME_SIZE, "Frame size greater than MaxFrameSize: 16384", nullptr},
      {"PING of 7 bytes", [](BlockEncoder&) { return MakeFrame(T::h2ftPING, 0, 0, TBytes(7)); }, FRAME_SIZE,
       "PING FRAME: Frame size must be 8 octets.", nullptr},
      {"PING of 9 bytes", [](BlockEncoder&) { return MakeFrame(T::h2ftPING, 0, 0, TBytes(9)); }, FRAME_SIZE,
       "PING FRAME: Frame size must be 8 octets.", nullptr},
      {"SETTINGS of 7 bytes", [](BlockEncoder&) { return MakeFrame(T::h2ftSETTINGS, 0, 0, TBytes(7)); }, FRAME_SIZE,
       "SETTINGS FRAME: Payload must be multiple of 6 octets.", nullptr},
      {"SETTINGS ACK with payload",
       [](BlockEncoder&) {
         return MakeFrame(T::h2ftSETTINGS, H2_FLAG_ACK, 0, Setting(H2_SETTINGS_HEADER_TABLE_SIZE, 0));
       },
       FRAME_SIZE, "When Settings FRAME has ACK enabled, payload must be empty.", nullptr},
      {"enable push 2",
       [](BlockEncoder&) { return MakeFrame(T::h2ftSETTINGS, 0, 0, Setting(H2_SETTINGS_ENABLE_PUSH, 2)); }, PROTOCOL,
       "Invalid value Enable Push", nullptr},
      {"initial window 2^31",
       [](BlockEncoder&) {
         // 0x80000000 is 2^31, one over the largest window, 2^31 - 1.
         return MakeFrame(T::h2ftSETTINGS, 0, 0, Setting(H2_SETTINGS_INITIAL_WINDOW_SIZE, 0x80000000u));
       },
       E::h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size", nullptr},
      {"max frame size too small",
       [](BlockEncoder&) { return MakeFrame(T::h2ftSETTINGS, 0, 0, Setting(H2_SETTINGS_MAX_FRAME_SIZE, 16383)); },
       PROTOCOL, "Invalid Max Frame Size", nullptr},
      {"max frame size too large",
       [](BlockEncoder&) { return MakeFrame(T::h2ftSETTINGS, 0, 0, Setting(H2_SETTINGS_MAX_FRAME_SIZE, 16777216)); },
       PROTOCOL, "Invalid Max Frame Size", nullptr},
      {"first stream above 100", [](BlockEncoder& e) { return Status200(e, 101); }, PROTOCOL,
       "StreamIdentifier is Unexpected.", nullptr},
      {"DATA on stream 0", [](BlockEncoder&) { return MakeFrame(T::h2ftDATA, 0, 0, Text("x")); }, PROTOCOL,
       "DATA FRAME: Stream Identifier can not be zero.", nullptr},
      {"HEADERS on stream 0", [](BlockEncoder& e) { return Status200(e, 0); }, PROTOCOL,
       "HEADER FRAME: Stream Identifier can not be zero.", nullptr},
      {"PRIORITY on stream 0", [](BlockEncoder&) { return MakeFrame(T::h2ftPRIORITY, 0, 0, TBytes(5)); }, PROTOCOL,
       "PRIORITY FRAME: Stream Identifier can not be zero.", nullptr},
      {"RST_STREAM on stream 0", [](BlockEncoder&) { return MakeFrame(T::h2ftRST_STREAM, 0, 0, TBytes(4)); },
       PROTOCOL, "RST_STREAM FRAME: Stream Identifier can not be zero.", nullptr},
      {"SETTINGS on stream 1", [](BlockEncoder&) { return MakeFrame(T::h2ftSETTINGS, 0, 1, {}); }, PROTOCOL,
       "SETTINGS FRAME: Stream Identifier can not be greater than zero.", nullptr},
      {"PUSH_PROMISE on stream 0",
       [](BlockEncoder&) { return MakeFrame(T::h2ftPUSH_PROMISE, EH, 0, Be32(2)); }, PROTOCOL,
       "PUSH PROMISE FRAME: Stream Identifier can not be zero.", nullptr},
      {"PING on stream 1", [](BlockEncoder&) { return MakeFrame(T::h2ftPING, 0, 1, TBytes(8)); }, PROTOCOL,
       "PING FRAME: Stream Identifier can not be greater than zero.", nullptr},
      {"GOAWAY on stream 1", [](BlockEncoder&) { return MakeFrame(T::h2ftGOAWAY, 0, 1, TBytes(8)); }, PROTOCOL,
       "GO AWAY: Stream Identifier can not be greater than zero.", nullptr},
      {"CONTINUATION on stream 0", [](BlockEncoder&) { return MakeFrame(T::h2ftCONTINUATION, EH, 0, {}); },
       PROTOCOL, "CONTINUATION FRAME: Stream Identifier can not be zero.", nullptr},
      {"PRIORITY of 4 bytes", [](BlockEncoder&) { return MakeFrame(T::h2ftPRIORITY, 0, 1, TBytes(4)); }, FRAME_SIZE,
       "Frame Size Error.", nullptr},
      {"RST_STREAM of 5 bytes", [](BlockEncoder&) { return MakeFrame(T::h2ftRST_STREAM, 0, 1, TBytes(5)); },
       FRAME_SIZE, "Frame Size Error.", nullptr},
      {"GOAWAY of 7 bytes", [](BlockEncoder&) { return MakeFrame(T::h2ftGOAWAY, 0, 0, TBytes(7)); }, FRAME_SIZE,
       "Frame Size Error.", nullptr},
      {"WINDOW_UPDATE of 3 bytes", [](BlockEncoder&) { return MakeFrame(T::h2ftWINDOW_UPDATE, 0, 0, TBytes(3)); },
       FRAME_SIZE, "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.", nullptr},
      {"WINDOW_UPDATE of 0", [](BlockEncoder&) { return MakeFrame(T::h2ftWINDOW_UPDATE, 0, 0, Be32(0)); }, PROTOCOL,
       "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30", nullptr},
      {"WINDOW_UPDATE with the top bit",
       [](BlockEncoder&) { return MakeFrame(T::h2ftWINDOW_UPDATE, 0, 0, Be32(0x80000001u)); }, PROTOCOL,
       "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30", nullptr},
      {"DATA padding too long",
       [](BlockEncoder& e) { return Concat({Status200(e, 1), MakeFrame(T::h2ftDATA, PADDED, 1, {3, 'a', 'b'})}); },
       PROTOCOL, "Padding Length is invalid.", nullptr},
      {"HEADERS padding too long",
       [](BlockEncoder&) { return MakeFrame(T::h2ftHEADERS, EH | PADDED, 1, {1}); }, PROTOCOL,
       "Padding Length is invalid.", nullptr},
      {"CONTINUATION without an open block",
       [](BlockEncoder&) { return MakeFrame(T::h2ftCONTINUATION, EH, 1, {}); }, PROTOCOL,
       "CONTINUATION frame must be preceded by Frame with no EndHeaders.", nullptr},
      {"PING inside a header block",
       [](BlockEncoder& e) { return Concat({Status200(e, 1, 0), MakeFrame(T::h2ftPING, 0, 0, TBytes(8))}); },
       PROTOCOL, "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.", nullptr},
      {"CONTINUATION of another stream",
       [](BlockEncoder& e) { return Concat({Status200(e, 1, 0), MakeFrame(T::h2ftCONTINUATION, EH, 3, {})}); },
       PROTOCOL, "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.", nullptr},
      {"HEADERS inside a header block",
       [](BlockEncoder& e) { return Concat({Status200(e, 1, 0), Status200(e, 3)}); }, PROTOCOL,
       "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.", nullptr},
      {"unknown frame inside a header block",
       [](BlockEncoder& e) { return Concat({Status200(e, 1, 0), MakeFrame(uint8_t{0x20}, 0, 0, {})}); }, PROTOCOL,
       "UNKNOWN frame must be preceded by Frame with no EndHeaders.", nullptr},
      {"stream depending on itself",
       [](BlockEncoder& e) {
         // Dependency 1 on stream 1, weight byte 16.
         return MakeFrame(T::h2ftHEADERS, EH | PRIO, 1, Concat({Be32(1), TBytes{16}, e.Block({{":status", "200"}})}));
       },
       PROTOCOL, "Stream cannot depends on itself.", nullptr},
      {"upper-case name", [](BlockEncoder& e) { return Headers(e, 1, EH, {{":status", "200"}, {"X-Foo", "1"}}); },
       PROTOCOL, "HEADER name cannot contain UPPERCASE letters.", nullptr},
      {"connection field",
       [](BlockEncoder& e) { return Headers(e, 1, EH, {{":status", "200"}, {"connection", "close"}}); }, PROTOCOL,
       "CONNECTION HEADER fields are not allowed.", nullptr},
      {"pseudo-header after a regular field",
       [](BlockEncoder& e) { return Headers(e, 1, EH, {{"server", "x"}, {":status", "200"}}); }, PROTOCOL,
       "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.", nullptr},
      {"missing :status", [](BlockEncoder& e) { return Headers(e, 1, EH, {{"server", "x"}}); }, PROTOCOL,
       "PSEUDO-HEADER :status not found.", nullptr},
      {"repeated :status",
       [](BlockEncoder& e) { return Headers(e, 1, EH, {{":status", "200"}, {":status", "204"}}); }, PROTOCOL,
       "PSEUDO-HEADER field cannot be duplicated.", nullptr},
      {"request pseudo-header in a response",
       [](BlockEncoder& e) { return Headers(e, 1, EH, {{":status", "200"}, {":path", "/"}}); }, PROTOCOL,
       "PSEUDO-HEADER field is Unknown.", nullptr},
      {"te other than trailers",
       [](BlockEncoder& e) { return Headers(e, 1, EH, {{":status", "200"}, {"te", "gzip"}}); }, PROTOCOL,
       "TE HEADER must not contain any value other than \"trailers\".", nullptr},
      {"status not a number", [](BlockEncoder& e) { return Headers(e, 1, EH, {{":status", "abc"}}); }, PROTOCOL,
       "PSEUDO-HEADER :status value \"abc\" is invalid.", nullptr},
      {"DATA on an idle stream", [](BlockEncoder&) { return MakeFrame(T::h2ftDATA, ES, 5, Text("x")); }, PROTOCOL,
       "Idle Stream only accepts HEADERS or PUSHPROMISE frames.", nullptr},
      // The server answers on streams we opened or it promised, and promises new even streams on ours.
      {"HEADERS on an even stream never promised", [](BlockEncoder& e) { return Status200(e, 2); }, PROTOCOL,
       "HEADER FRAME: Stream 2 was not promised.", nullptr},
      {"HEADERS on a stream not opened", [](BlockEncoder& e) { return Status200(e, 5); }, PROTOCOL,
       "HEADER FRAME: Stream 5 was not opened.", nullptr},
      {"PUSH_PROMISE of an odd stream",
       [](BlockEncoder&) { return MakeFrame(T::h2ftPUSH_PROMISE, EH, 1, Concat({Be32(5), {0x82}})); }, PROTOCOL,
       "PUSH PROMISE FRAME: Promised Stream Identifier 5 is invalid.", nullptr},
      {"PUSH_PROMISE of a stream already used",
       [](BlockEncoder&) {
         return Concat({MakeFrame(T::h2ftPUSH_PROMISE, EH, 1, Concat({Be32(4), {0x82}})),
                        MakeFrame(T::h2ftPUSH_PROMISE, EH, 1, Concat({Be32(2), {0x82}}))});
       },
       PROTOCOL, "PUSH PROMISE FRAME: Promised Stream Identifier 2 is invalid.", nullptr},
      {"PUSH_PROMISE on a stream not opened",
       [](BlockEncoder&) { return MakeFrame(T::h2ftPUSH_PROMISE, EH, 5, Concat({Be32(2), {0x82}})); }, PROTOCOL,
       "PUSH PROMISE FRAME: Stream 5 is not open.", nullptr},
      // What a peer may make the reader hold: past a limit, ENHANCE_YOUR_CALM.
      {"header block above the list limit",
       [](BlockEncoder& e) { return Headers(e, 1, EH, {{":status", "200"}, {"x-long", std::string(200, '0')}}); },
       E::h2erENHANCE_YOUR_CALM, "Header block larger than 100 bytes.",
       [](TduxHTTP2_Frame& r) { r.SetMaxHeaderListSize(100); }},
      {"header list above the limit",
       [](BlockEncoder& e) { return Headers(e, 1, EH, {{":status", "200"}, {"x-long", std::string(60, 'a')}}); },
       E::h2erENHANCE_YOUR_CALM, "HPACK: header list larger than 100 bytes.",
       [](TduxHTTP2_Frame& r) { r.SetMaxHeaderListSize(100); }},
      {"more CONTINUATION frames than allowed",
       [](BlockEncoder& e) {
         // HEADERS without END_HEADERS, then four empty CONTINUATION frames: the fourth exceeds
         // the limit of 3.
         TBytes out = Status200(e, 1, 0);
         for (int i = 0; i < 4; ++i) out = Concat({out, MakeFrame(T::h2ftCONTINUATION, 0, 1, {})});
         return out;
       },
       E::h2erENHANCE_YOUR_CALM, "CONTINUATION FRAME: more than 3 frames in one header block.",
       [](TduxHTTP2_Frame& r) { r.SetMaxContinuationFrames(3); }},
      {"huffman string with bad padding",
       [](BlockEncoder&) { return MakeFrame(T::h2ftHEADERS, EH, 1, {0x88, 0x40, 0x01, 'a', 0x81, 0x18}); },
       E::h2erCOMPRESSION_ERROR, "Invalid padding", nullptr},
      {"RST_STREAM on an idle stream", [](BlockEncoder&) { return MakeFrame(T::h2ftRST_STREAM, 0, 5, Be32(8)); },
       PROTOCOL, "Idle Stream only accepts HEADERS or PUSHPROMISE frames.", nullptr},
      {"DATA after the end of the stream",
       [](BlockEncoder& e) { return Concat({Status200(e, 1, EH | ES), MakeFrame(T::h2ftDATA, 0, 1, Text("x"))}); },
       E::h2erSTREAM_CLOSED, "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.",
       nullptr},
      {"content-length not the body length",
       [](BlockEncoder& e) {
         return Concat({Headers(e, 1, EH, {{":status", "200"}, {"content-length", "3"}}),
                        MakeFrame(T::h2ftDATA, ES, 1, Text("four"))});
       },
       PROTOCOL, "CONTENT-LENGTH is not equal the DATA frame payload length", nullptr},
      {"trailers",
       [](BlockEncoder& e) {
         // A second HEADERS frame after the body, as trailers would be, is refused.
         return Concat({Status200(e, 1), MakeFrame(T::h2ftDATA, 0, 1, Text("x")),
                        Headers(e, 1, EH | ES, {{":status", "200"}, {"grpc-status", "0"}})});
       },
       PROTOCOL, "HEADER Frame cannot be received after receive EndHeaders = True.", nullptr},
      {"header block that does not decode",
       [](BlockEncoder&) { return MakeFrame(T::h2ftHEADERS, EH, 1, {0xbe}); }, E::h2erCOMPRESSION_ERROR,
       "Table Header item not found.", nullptr},
      {"more streams than allowed",
       [](BlockEncoder& e) { return Concat({Status200(e, 1), Status200(e, 3)}); }, PROTOCOL,
       "CONCURRENT STREAM limit has been exceeded.", [](TduxHTTP2_Frame& r) { r.SetMaxConcurrentStreams(1); }},
  };
  for (const auto& c : cases) {
    BlockEncoder enc;
    ReadRecorder r;
    if (c.Setup) c.Setup(r.Reader);
    const Failure f = Feed(r.Reader, c.Bytes(enc));
    ASSERT_TRUE(f.Raised) << c.Name;
    EXPECT_TRUE(f.Http2) << c.Name << ": " << f.Message;
    EXPECT_EQ(f.Code, c.Code) << c.Name;
    // Every case here must close the whole connection.
    EXPECT_EQ(f.Response, Th2ErrorResponse::h2errGO_AWAY) << c.Name;
    EXPECT_EQ(f.Message, c.Message) << c.Name;
  }
}

// Each case fails stream 1 only; the reader must then still answer stream 3 on the same
// connection.
TEST(FrameRead, StreamErrors) {
  // Errors of one stream: RST_STREAM for it, the connection goes on.
  struct Case {
    const char* Name;
    std::function<TBytes(BlockEncoder&)> Bytes;
    Th2ErrorCodes Code;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"DATA before the HEADERS", [](BlockEncoder&) { return MakeFrame(T::h2ftDATA, ES, 1, Text("body")); },
       Th2ErrorCodes::h2erPROTOCOL_ERROR, "DATA FRAME: received before the HEADERS of the stream."},
      {"PRIORITY depending on its own stream",
       [](BlockEncoder&) { return MakeFrame(T::h2ftPRIORITY, 0, 1, Concat({Be32(1), TBytes{16}})); },
       Th2ErrorCodes::h2erPROTOCOL_ERROR, "Stream cannot depends on itself."},
      {"stream window past 2^31-1 before the response",
       [](BlockEncoder&) { return MakeFrame(T::h2ftWINDOW_UPDATE, 0, 1, Be32(0x7fffffff)); },
       Th2ErrorCodes::h2erFLOW_CONTROL_ERROR, "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30."},
  };
  for (const auto& c : cases) {
    BlockEncoder enc;
    ReadRecorder r;
    const Failure f = Feed(r.Reader, c.Bytes(enc));
    ASSERT_TRUE(f.Http2) << c.Name << ": " << f.Message;
    EXPECT_EQ(f.Code, c.Code) << c.Name;
    EXPECT_EQ(f.Response, Th2ErrorResponse::h2errRST_STREAM) << c.Name;
    EXPECT_EQ(f.Stream, 1u) << c.Name;
    EXPECT_EQ(f.Message, c.Message) << c.Name;
    // The failed stream never reaches completion.
    EXPECT_TRUE(r.Completed.empty()) << c.Name;
    // The next stream is answered as usual.
    EXPECT_FALSE(Feed(r.Reader, Status200(enc, 3, EH | ES)).Raised) << c.Name;
    EXPECT_EQ(r.Completed.size(), 1u) << c.Name;
  }
}

TEST(FrameRead, NoReplyIsTakenOnAStreamAboveTheLastStreamOfAGoAway) {
  BlockEncoder enc;
  ReadRecorder r;
  // GOAWAY names 1 as the last stream the server handles, so the HEADERS on stream 3 are dropped
  // without an error and only stream 1 completes.
  ASSERT_FALSE(Feed(r.Reader, Concat({MakeFrame(T::h2ftGOAWAY, 0, 0, Concat({Be32(1), Be32(0)})),
                                      Status200(enc, 3, EH | ES), Status200(enc, 1, EH | ES)}))
                   .Raised);
  EXPECT_EQ(r.Reader.GoAwayLastStream(), 1);
  ASSERT_EQ(r.Completed.size(), 1u);
  EXPECT_EQ(r.Completed[0]->StreamIdentifier(), 1u);
}

TEST(FrameRead, FrameOfTheMaximumSizeIsAccepted) {
  BlockEncoder enc;
  ReadRecorder r;
  // Exactly the default maximum of 16384 bytes passes, unlike 16385 in the checks above.
  ASSERT_FALSE(Feed(r.Reader, Concat({Status200(enc, 1), MakeFrame(T::h2ftDATA, ES, 1, TBytes(16384, 'm'))})).Raised);
  ASSERT_EQ(r.Completed.size(), 1u);
  EXPECT_EQ(r.Completed[0]->Frame_Data()->Data().size(), 16384u);
}

TEST(FrameRead, UnknownFramesBetweenFramesAreSkipped) {
  ReadRecorder r;
  // An unknown type with every flag set, a stream id and 300 bytes is skipped by its length; the
  // PING after it parsing right shows the length was honoured.
  ASSERT_FALSE(Feed(r.Reader, Concat({MakeFrame(T::h2ftPING, 0, 0, TBytes(8, 1)), MakeFrame(uint8_t{0xfa}, 0xff, 7,
                                                                                              TBytes(300, 9)),
                                      MakeFrame(T::h2ftPING, H2_FLAG_ACK, 0, TBytes(8, 2))}))
                   .Raised);
  EXPECT_EQ(r.Events, (std::vector<std::string>{"PING 0101010101010101", "PING ACK 0202020202020202"}));
}

TEST(FrameRead, ContinuationFramesMakeOneHeaderList) {
  BlockEncoder enc;
  const TduxHTTP2_HeaderList list{{":status", "200"}, {"x-long", std::string(500, 'l')}, {"server", "test"}};
  const TBytes block = enc.Block(list);
  const std::size_t a = block.size() / 3, b = 2 * block.size() / 3;
  // Padding and priority on the HEADERS frame must not end up inside the block.
  const TBytes first = Concat({TBytes{4}, Be32(0x80000003u), TBytes{200},
                               TBytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(a)), TBytes(4, 0)});
  ReadRecorder r;
  ASSERT_FALSE(
      Feed(r.Reader,
           Concat({MakeFrame(T::h2ftHEADERS, ES | PADDED | PRIO, 1, first),
                   MakeFrame(T::h2ftCONTINUATION, 0, 1,
                             TBytes(block.begin() + static_cast<std::ptrdiff_t>(a),
                                    block.begin() + static_cast<std::ptrdiff_t>(b))),
                   MakeFrame(T::h2ftCONTINUATION, EH, 1, TBytes(block.begin() + static_cast<std::ptrdiff_t>(b), block.end()))}))
          .Raised);
  ASSERT_EQ(r.Completed.size(), 1u);
  const auto* headers = r.Completed[0]->Frame_Headers();
  EXPECT_EQ(headers->Headers(), list);
  EXPECT_EQ(headers->StreamDependency(), 3u);  // the exclusive bit is masked
  EXPECT_EQ(headers->Weight(), 200);
  EXPECT_EQ(r.Events.back().substr(0, 10), "RESPONSE 1");
  EXPECT_EQ(r.Reader.ReadStreamFrames().GetItem(std::string("1_9")), nullptr);
}

TEST(FrameRead, PaddingIsTakenOffEveryDataFrame) {
  BlockEncoder enc;
  ReadRecorder r;
  // Pad length 2 drops the two zeros; pad length 0 keeps the lone 'e'.
  ASSERT_FALSE(Feed(r.Reader, Concat({Status200(enc, 1), MakeFrame(T::h2ftDATA, PADDED, 1, {2, 'a', 'b', 0, 0}),
                                      MakeFrame(T::h2ftDATA, 0, 1, Text("cd")),
                                      MakeFrame(T::h2ftDATA, PADDED | ES, 1, {0, 'e'})}))
                   .Raised);
  ASSERT_EQ(r.Completed.size(), 1u);
  const TBytes& body = r.Completed[0]->Frame_Data()->Data();
  EXPECT_EQ(std::string(body.begin(), body.end()), "abcde");
}

TEST(FrameRead, ContentLengthOfReplyToHeadAndOf304IsNotABodyLength) {
  // Neither a reply to HEAD nor a 304 carries a body, so their content-length of 1234 is not
  // compared with the missing DATA.
  for (const bool head : {true, false}) {
    BlockEncoder enc;
    ReadRecorder r;
    TduxHTTP2Request request;
    request.Method = head ? Th2Methods::h2meHead : Th2Methods::h2meGet;
    r.Reader.AddStreamRequest(1, &request);
    const Failure f =
        Feed(r.Reader, Headers(enc, 1, EH | ES, {{":status", head ? "200" : "304"}, {"content-length", "1234"}}));
    EXPECT_FALSE(f.Raised) << f.Message;
    EXPECT_EQ(r.Completed.size(), 1u);
  }
}

TEST(FrameRead, ReservedBitsAreMasked) {
  BlockEncoder enc;
  ReadRecorder r;
  // The top bit is cleared in each field: 0x80000001 becomes stream 1, 0x80000003 dependency 3,
  // 0x80000005 last stream 5.
  ASSERT_FALSE(Feed(r.Reader, Concat({Status200(enc, 0x80000001u),
                                      MakeFrame(T::h2ftPRIORITY, 0, 1, Concat({Be32(0x80000003u), TBytes{7}})),
                                      MakeFrame(T::h2ftGOAWAY, 0, 0, Concat({Be32(0x80000005u), Be32(0)}))}))
                   .Raised);
  EXPECT_EQ(r.Events, (std::vector<std::string>{"HEADERS 1 :status=200", "PRIORITY 1 dep 3 weight 7",
                                                "GOAWAY last 5 code 0 "}));
}

TEST(FrameRead, WindowUpdatesGiveBackWhatTheBodyUsed) {
  BlockEncoder enc;
  ReadRecorder r;
  // The padded frame's payload is one pad-length byte plus 16383 bytes, of which 9 are padding;
  // both frames are 16384 bytes, 32768 in all.
  ASSERT_FALSE(Feed(r.Reader, Concat({Status200(enc, 1), MakeFrame(T::h2ftDATA, 0, 1, TBytes(16384)),
                                      MakeFrame(T::h2ftDATA, PADDED, 1, Concat({TBytes{9}, TBytes(16383)}))}))
                   .Raised);
  // 32768 bytes (padding counts) reach half of both windows.
  auto frames = SplitFrames(r.Written);
  ASSERT_EQ(frames.size(), 2u);
  // Type 8 is WINDOW_UPDATE; 0x8000 is 32768, giving back all that was used and bringing the
  // windows back to 65535.
  EXPECT_EQ(frames[0].Type, 8);
  EXPECT_EQ(frames[0].StreamIdentifier, 0u);
  EXPECT_EQ(BytesToHex(frames[0].Payload), "00008000");
  EXPECT_EQ(frames[1].StreamIdentifier, 1u);
  EXPECT_EQ(BytesToHex(frames[1].Payload), "00008000");
  EXPECT_EQ(r.Reader.ReadWindowSize(), 65535);
  r.Written.clear();
  // The last frame of the stream: the connection gets credit once half is used, the stream no more.
  ASSERT_FALSE(Feed(r.Reader, MakeFrame(T::h2ftDATA, ES, 1, TBytes(16000))).Raised);
  EXPECT_TRUE(r.Written.empty());
  // Stream 3 uses 16784 bytes and ends, so it gets no stream update; the connection reaches 32784
  // and is credited.
  ASSERT_FALSE(Feed(r.Reader, Concat({Status200(enc, 3), MakeFrame(T::h2ftDATA, 0, 3, TBytes(16384)),
                                      MakeFrame(T::h2ftDATA, ES, 3, TBytes(400))}))
                   .Raised);
  frames = SplitFrames(r.Written);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].StreamIdentifier, 0u);
  EXPECT_EQ(BytesToHex(frames[0].Payload), "00008010");  // 16000 + 16384 + 400
}

TEST(FrameRead, AStreamErrorLeavesTheFollowingFramesToTheNextCall) {
  BlockEncoder enc;
  ReadRecorder r;
  // The first WINDOW_UPDATE overflows stream 1's window and raises; the update and PING after it
  // remain buffered.
  const Failure f = Feed(r.Reader, Concat({Status200(enc, 1), MakeFrame(T::h2ftWINDOW_UPDATE, 0, 1, Be32(0x7fffffff)),
                                           MakeFrame(T::h2ftWINDOW_UPDATE, 0, 1, Be32(1)),
                                           MakeFrame(T::h2ftPING, 0, 0, TBytes(8, 3))}));
  ASSERT_TRUE(f.Http2);
  EXPECT_EQ(f.Code, Th2ErrorCodes::h2erFLOW_CONTROL_ERROR);
  EXPECT_EQ(f.Response, Th2ErrorResponse::h2errRST_STREAM);
  EXPECT_EQ(f.Stream, 1u);
  EXPECT_NE(r.Events.back().substr(0, 4), "PING");
  // An empty read resumes the buffered frames, and the PING is then handled.
  ASSERT_FALSE(Feed(r.Reader, {}).Raised);
  EXPECT_EQ(r.Events.back(), "PING 0303030303030303");
}

TEST(FrameRead, LateFramesOfAReleasedStream) {
  BlockEncoder enc;
  ReadRecorder r;
  ASSERT_FALSE(Feed(r.Reader, Status200(enc, 1, EH | ES)).Raised);
  r.Reader.DeleteStreamRequest(1);
  // Stream 3 was never opened, so it does not count as closed.
  EXPECT_TRUE(r.Reader.IsClosedStream(1));
  EXPECT_FALSE(r.Reader.IsClosedStream(3));
  // Flow-control and reset frames may still be on their way: they are not errors.
  ASSERT_FALSE(Feed(r.Reader, Concat({MakeFrame(T::h2ftWINDOW_UPDATE, 0, 1, Be32(10)),
                                      MakeFrame(T::h2ftRST_STREAM, 0, 1, Be32(0)),
                                      MakeFrame(T::h2ftPRIORITY, 0, 1, Concat({Be32(0), TBytes{1}}))}))
                   .Raised);
  // DATA or HEADERS of a released stream reset that stream only (RFC 7540 section 6.1).
  const Failure data = Feed(r.Reader, MakeFrame(T::h2ftDATA, 0, 1, Text("x")));
  EXPECT_EQ(data.Message, "DATA FRAME: Stream Identifier already closed.");
  EXPECT_EQ(data.Code, Th2ErrorCodes::h2erSTREAM_CLOSED);
  EXPECT_EQ(data.Response, Th2ErrorResponse::h2errRST_STREAM);
  ReadRecorder r2;
  BlockEncoder enc2;
  ASSERT_FALSE(Feed(r2.Reader, Status200(enc2, 1, EH | ES)).Raised);
  r2.Reader.DeleteStreamRequest(1);
  // The stream is marked closed by hand after its release.
  r2.Reader.AddClosedStream(1);
  const Failure headers = Feed(r2.Reader, Status200(enc2, 1));
  EXPECT_EQ(headers.Message, "HEADER FRAME: Stream Identifier already closed.");
  EXPECT_EQ(headers.Code, Th2ErrorCodes::h2erSTREAM_CLOSED);
  EXPECT_EQ(headers.Response, Th2ErrorResponse::h2errRST_STREAM);
  // The refused block still went through the decoder: the next block, which refers to its table entries,
  // decodes as the peer meant it.
  ASSERT_FALSE(Feed(r2.Reader, Status200(enc2, 3, EH | ES)).Raised);
  EXPECT_EQ(r2.Reader.GetStreamResponse(3)->Frame_Headers()->Headers().Values(":status"), "200");
}

TEST(FrameRead, PushPromiseReservesThePromisedStream) {
  BlockEncoder enc;
  ReadRecorder r;
  TduxHTTP2Request request;
  r.Reader.AddStreamRequest(1, &request);
  const TBytes promise = Concat({Be32(2), enc.Block({{":method", "GET"}, {":scheme", "https"}, {":path", "/style.css"},
                                                     {":authority", "example.com"}})});
  // The first 6 bytes hold the 4-byte promised id and 2 bytes of the block; the rest of the block
  // goes in a CONTINUATION.
  const TBytes half = TBytes(promise.begin(), promise.begin() + 6);
  const TBytes rest = TBytes(promise.begin() + 6, promise.end());
  ASSERT_FALSE(Feed(r.Reader, Concat({MakeFrame(T::h2ftPUSH_PROMISE, 0, 1, half), MakeFrame(T::h2ftCONTINUATION, EH, 1, rest),
                                      Status200(enc, 1, EH | ES), Status200(enc, 2),
                                      MakeFrame(T::h2ftDATA, ES, 2, Text("body{}"))}))
                   .Raised);
  ASSERT_EQ(r.Completed.size(), 2u);
  // The pushed stream completes after the stream that carried its promise.
  EXPECT_EQ(r.Completed[1]->StreamIdentifier(), 2u);
  ASSERT_NE(r.Completed[1]->Frame_PushPromise(), nullptr);
  EXPECT_EQ(r.Completed[1]->Frame_PushPromise()->Headers().Values(":path"), "/style.css");
  // Once decoded, the promise lives in the promised stream's record only: nothing is kept per promise beside it.
  EXPECT_EQ(r.Reader.ReadStreamFrames().GetItem(std::string("1_5")), nullptr);
  // The CONTINUATION is reported first: the promise is reported only once its block is whole.
  EXPECT_EQ(r.Events[0], "CONTINUATION 1 END");
  EXPECT_EQ(r.Events[1].substr(0, 16), "PUSH_PROMISE 2 :");
  r.Reader.DeleteStreamRequest(2);
  // Releasing the pushed stream drops its response.
  EXPECT_EQ(r.Reader.GetStreamResponse(2), nullptr);
}

TEST(FrameRead, PushPromisesPastTheLimitAreRefusedOneByOne) {
  BlockEncoder enc;
  ReadRecorder r;
  r.Reader.SetMaxPushedStreams(2);
  auto promise = [&](uint32_t aPromised) {
    return MakeFrame(T::h2ftPUSH_PROMISE, EH, 1,
                     Concat({Be32(aPromised), enc.Block({{":method", "GET"}, {":scheme", "https"},
                                                         {":path", "/" + std::to_string(aPromised)},
                                                         {":authority", "example.com"}})}));
  };
  // Promises for streams 2 and 4 fill the limit of 2.
  ASSERT_FALSE(Feed(r.Reader, Concat({promise(2), promise(4)})).Raised);
  // Each refused promise raises its own error, one per read.
  for (uint32_t promised : {6u, 8u}) {
    const Failure f = Feed(r.Reader, promise(promised));
    EXPECT_EQ(f.Code, Th2ErrorCodes::h2erREFUSED_STREAM) << promised;
    EXPECT_EQ(f.Response, Th2ErrorResponse::h2errRST_STREAM) << promised;
    EXPECT_EQ(f.Stream, promised);
  }
  // The refused promises were decoded all the same: a block that refers to their table entries decodes.
  EXPECT_EQ(r.Reader.GetStreamResponse(6), nullptr);
  EXPECT_TRUE(r.Reader.IsClosedStream(6));
  ASSERT_FALSE(Feed(r.Reader, Status200(enc, 4)).Raised);
  const Failure late = Feed(r.Reader, Status200(enc, 6));
  EXPECT_EQ(late.Code, Th2ErrorCodes::h2erSTREAM_CLOSED);
  EXPECT_EQ(late.Response, Th2ErrorResponse::h2errRST_STREAM);
  // Releasing a pushed stream makes room for the next promise.
  r.Reader.DeleteStreamRequest(2);
  // With stream 2 released, only stream 4 remains pushed, so stream 10 fits.
  EXPECT_FALSE(Feed(r.Reader, promise(10)).Raised);
  // With an owner that takes refusals, they are reported instead of raised: a flood costs no exception each.
  std::vector<uint32_t> refused;
  r.Reader.OnRefuseStream = [&](TduxHTTP2_Frame*, uint32_t aStream, Th2ErrorCodes aCode) {
    EXPECT_EQ(aCode, Th2ErrorCodes::h2erREFUSED_STREAM);
    refused.push_back(aStream);
  };
  // Streams 4 and 10 fill the limit again, so 12 and 14 are both refused within a single read.
  EXPECT_FALSE(Feed(r.Reader, Concat({promise(12), promise(14)})).Raised);
  EXPECT_EQ(refused, (std::vector<uint32_t>{12, 14}));
}

TEST(FrameRead, BytesFedFromAnEventAreProcessedAfterTheCurrentFrame) {
  ReadRecorder r;
  bool fed = false;
  r.Reader.OnReadFramePing = [&](TduxHTTP2_Frame* aSender, TduxHTTP2_Frame_Ping* aPing) {
    r.Events.push_back(std::string("PING ") + std::to_string(aPing->PayLoad()[0]));
    if (!fed) {
      fed = true;
      // Bytes fed from inside a handler are queued behind the current buffer; the flag stops the
      // fed PING from feeding again.
      aSender->ReadBytes(MakeFrame(T::h2ftPING, 0, 0, TBytes(8, 9)));
      r.Events.push_back("fed");
    }
  };
  ASSERT_FALSE(Feed(r.Reader, Concat({MakeFrame(T::h2ftPING, 0, 0, TBytes(8, 1)), MakeFrame(T::h2ftPING, 0, 0, TBytes(8, 2))}))
                   .Raised);
  // The fed PING is handled after PING 2, the rest of the bytes already being read.
  EXPECT_EQ(r.Events, (std::vector<std::string>{"PING 1", "fed", "PING 2", "PING 9"}));
}

TEST(FrameRead, FragmentModes) {
  for (const auto mode : {Th2FragmentedData::h2fdAll, Th2FragmentedData::h2fdOnlyFragmented}) {
    BlockEncoder enc;
    ReadRecorder r;
    // The mode is set before any bytes are read.
    r.Reader.SetFragmentedData(mode);
    std::vector<std::string> fragments;
    r.Reader.OnReadStreamResponseFragment = [&](TduxHTTP2_Frame*, TduxHTTP2_StreamResponse*, const TBytes& b) {
      fragments.emplace_back(b.begin(), b.end());
    };
    ASSERT_FALSE(Feed(r.Reader, Concat({Status200(enc, 1), MakeFrame(T::h2ftDATA, 0, 1, Text("ab")),
                                        MakeFrame(T::h2ftDATA, ES, 1, Text("cd"))}))
                     .Raised);
    EXPECT_EQ(fragments, (std::vector<std::string>{"ab", "cd"}));
    // Both modes deliver the body in fragments; only h2fdAll also reports the completed response.
    EXPECT_EQ(r.Completed.size(), mode == Th2FragmentedData::h2fdAll ? 1u : 0u);
  }
}
