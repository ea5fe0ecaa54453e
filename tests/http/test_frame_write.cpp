// What the writing processor puts on the wire: control frames, header blocks and DATA under flow control.

#include <gtest/gtest.h>

#include "frame_test_support.h"

namespace {

// Fixture around one client-side writing frame processor: every frame it writes reaches
// OnWriteBytes and is appended to Out. A test writes, then calls Take to read back whatever went
// out since the last Take.
class Writer : public ::testing::Test {
protected:
  Writer() {
    // The callback ignores the frame pointer. Writes counts callbacks apart from bytes, so a test
    // can check how many pieces one write produced.
    W.OnWriteBytes = [this](TduxHTTP2_Frame*, const TBytes& b) {
      ++Writes;
      Out.insert(Out.end(), b.begin(), b.end());
    };
  }
  // SplitFrames parses the accumulated bytes into frames; clearing Out afterwards means the next
  // Take sees only later writes.
  std::vector<RawFrame> Take() {
    auto frames = SplitFrames(Out);
    Out.clear();
    return frames;
  }
  // The h2frClientWrite role makes this the sending side of a client, which hands out odd stream
  // identifiers from 1.
  TduxHTTP2_Frame W{Th2FrameRole::h2frClientWrite};
  TBytes Out;
  int Writes = 0;
};

// Decodes a whole header block with the given context. Callers reuse one context across blocks so
// that its dynamic table follows the writer's encoder.
TduxHTTP2_HeaderList DecodeBlock(TduxHTTP2_HPACK& aContext, const TBytes& aBlock) {
  TduxHTTP2_HeaderList out;
  aContext.DecodeBlock(aBlock.data(), aBlock.size(), out);
  return out;
}

}  // namespace

TEST_F(Writer, DefaultSettingsAreAnEmptyFrame) {
  W.Frame_Settings()->WriteBytes();
  // Each frame starts with a 9-byte header: 3-byte payload length, type, flags, then a 4-byte
  // stream identifier. Here that is length 0, type 4, no flags, stream 0.
  EXPECT_EQ(BytesToHex(Out), "000000040000000000");
}

TEST_F(Writer, SettingsCarryOnlyNonDefaultParametersInIdentifierOrder) {
  W.Frame_Settings()->SetMaxConcurrentStreams(100);
  W.Frame_Settings()->WriteBytes();
  auto frames = Take();
  ASSERT_EQ(frames.size(), 1u);
  // Each parameter is 6 bytes, a 2-byte identifier then a 4-byte value: identifier 3 with 100
  // written as 0x64.
  EXPECT_EQ(BytesToHex(frames[0].Payload), "000300000064");

  // The settings object keeps its values between writes, so the 100 set above comes out again with
  // the new ones. The payload is sorted by identifier whatever the order of the setters.
  auto* s = W.Frame_Settings();
  s->SetEnableConnectProtocol(true);
  s->SetMaxHeaderListSize(8000);
  s->SetMaxFrameSize(32768);
  s->SetInitialWindowSize(1 << 20);
  s->SetEnablePush(false);
  s->SetHeaderTableSize(0);
  s->WriteBytes();
  frames = Take();
  EXPECT_EQ(BytesToHex(frames.at(0).Payload),
            "000100000000"
            "000200000000"
            "000300000064"
            "000400100000"
            "000500008000"
            "000600001f40"
            "000800000001");
  // With ACK set the frame carries no parameters, even though the object still holds them.
  s->SetACK(true);
  s->WriteBytes();
  EXPECT_EQ(BytesToHex(Out), "000000040100000000");
  // Clear drops the parameters back to their defaults, so once ACK is off again nothing
  // non-default remains and the frame is empty.
  s->Clear();
  s->SetACK(false);
  Out.clear();
  s->WriteBytes();
  EXPECT_EQ(BytesToHex(Out), "000000040000000000");
}

TEST_F(Writer, ControlFrames) {
  // SetFrameType chooses which sub-frame W.WriteBytes sends; the WINDOW_UPDATE further down is
  // written through its own WriteBytes instead.
  auto* ping = W.Frame_Ping();
  ping->SetPayLoad({1, 2, 3, 4, 5, 6, 7, 8});
  ping->SetACK(true);
  W.SetFrameType(Th2FrameType::h2ftPING);
  W.WriteBytes();
  EXPECT_EQ(BytesToHex(Out), "000008060100000000" "0102030405060708");
  Out.clear();

  auto* goaway = W.Frame_GoAway();
  goaway->SetLastStreamid(0x80000007u);  // the reserved bit never goes out
  goaway->SetErrorCode(Th2ErrorCodes::h2erPROTOCOL_ERROR);
  goaway->SetAdditionalDebugData("bye");
  W.SetFrameType(Th2FrameType::h2ftGOAWAY);
  W.WriteBytes();
  // The 11-byte GOAWAY payload is the last stream 7 with its top bit cleared, error code 1 for
  // PROTOCOL_ERROR, then the debug text as raw bytes.
  EXPECT_EQ(BytesToHex(Out), "00000b070000000000" "00000007" "00000001" "627965");
  Out.clear();

  auto* rst = W.Frame_RSTStream();
  rst->SetStreamIdentifier(5);
  rst->SetErrorCode(Th2ErrorCodes::h2erREFUSED_STREAM);
  W.SetFrameType(Th2FrameType::h2ftRST_STREAM);
  W.WriteBytes();
  // RST_STREAM goes on stream 5, and its 4-byte payload is the error code, 7 for REFUSED_STREAM.
  EXPECT_EQ(BytesToHex(Out), "000004030000000005" "00000007");
  Out.clear();

  auto* wu = W.Frame_WindowUpdate();
  wu->SetStreamIdentifier(3);
  wu->SetWindowSizeIncrement(65535);
  wu->WriteBytes();
  EXPECT_EQ(BytesToHex(Out), "000004080000000003" "0000ffff");
}

// A counter's starting identifier and its parity depend on its role: the write role gives 1, 3, 5
// and the read role gives 2, 4. LastStreamIdentifier reports the last one handed out.
TEST_F(Writer, StreamIdentifierCounterNumbersPerRole) {
  TduxHTTP2_StreamIdentifierCounter writer(Th2FrameRole::h2frClientWrite), reader(Th2FrameRole::h2frClientRead);
  EXPECT_EQ(writer.GetNewIdentifier(), 1u);
  EXPECT_EQ(writer.GetNewIdentifier(), 3u);
  EXPECT_EQ(writer.GetNewIdentifier(), 5u);
  EXPECT_EQ(writer.LastStreamIdentifier(), 5u);
  EXPECT_EQ(reader.GetNewIdentifier(), 2u);
  EXPECT_EQ(reader.GetNewIdentifier(), 4u);
}

// Stream identifier 0 asks the writer to take a new stream. Names are lower-cased and values
// trimmed. A line splits at its first colon after the name's first character, so values keep their
// colons, and the line starting with a blank is dropped.
TEST_F(Writer, HeadersTakeNewStreamsAndLowerCaseNamesWithTrimmedValues) {
  auto* h = W.Frame_Headers();
  h->HeaderLines() = {":method: GET", ":scheme: https", ":path: /calendar/v3/x?a=b:c", ":authority: example.com",
                      "Accept:  text/html  ", "X-Custom: a: b", " broken line", "user-agent: Vantrel"};
  h->SetEndStream(true);
  h->SetStreamIdentifier(0);
  W.SetFrameType(Th2FrameType::h2ftHEADERS);
  W.WriteBytes();
  // The new identifier is written back into the HEADERS object, which is how a caller learns which
  // stream it opened.
  EXPECT_EQ(h->StreamIdentifier(), 1u);
  auto frames = Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Type, 1);
  EXPECT_EQ(frames[0].Flags, H2_FLAG_END_STREAM | H2_FLAG_END_HEADERS);
  EXPECT_EQ(frames[0].StreamIdentifier, 1u);
  TduxHTTP2_HPACK peer;
  EXPECT_EQ(DecodeBlock(peer, frames[0].Payload),
            (TduxHTTP2_HeaderList{{":method", "GET"},
                                  {":scheme", "https"},
                                  {":path", "/calendar/v3/x?a=b:c"},
                                  {":authority", "example.com"},
                                  {"accept", "text/html"},
                                  {"x-custom", "a: b"},
                                  {"user-agent", "Vantrel"}}));

  // Resetting to 0 takes the next client stream, 3; without the reset the block would go out again
  // on stream 1.
  h->SetStreamIdentifier(0);
  h->SetEndStream(false);
  W.WriteBytes();
  frames = Take();
  EXPECT_EQ(frames.at(0).StreamIdentifier, 3u);
  EXPECT_EQ(frames[0].Flags, H2_FLAG_END_HEADERS);
  // The same lines again come out as indexed fields of the peer's now filled table.
  EXPECT_LE(frames[0].Payload.size(), 8u);
  // The same peer context is needed here, because the second block only decodes against the table
  // the first block built.
  EXPECT_EQ(DecodeBlock(peer, frames[0].Payload).Count(), 7u);
}

// A leading colon belongs to the name and the name is lower-cased. Blanks after the separator are
// dropped, and a line without a colon is a name with an empty value. A leading blank, a bare colon
// or an empty line fail.
TEST_F(Writer, SplittingHeaderLines) {
  struct Case {
    const char* Line;
    bool Ok;
    const char* Name;
    const char* Value;
  } cases[] = {
      {":method: GET", true, ":method", "GET"},
      {":Path:/a:b", true, ":path", "/a:b"},
      {"Content-Type: text/plain; charset=utf-8", true, "content-type", "text/plain; charset=utf-8"},
      {"x-empty:", true, "x-empty", ""},
      {"novalue", true, "novalue", ""},
      {" leading-blank: x", false, "", ""},
      {":", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string name, value;
    // Name and value are checked only for lines that split; the outputs of failed splits are not
    // looked at.
    EXPECT_EQ(TduxHTTP2_Frame_HPACK_Base::SplitHeaderLine(c.Line, name, value), c.Ok) << c.Line;
    if (c.Ok) {
      EXPECT_EQ(name, c.Name) << c.Line;
      EXPECT_EQ(value, c.Value) << c.Line;
    }
  }
}

// With Huffman off the block is a little over 35000 bytes. That is more than two 16384-byte frames
// hold, so it takes a HEADERS frame and two CONTINUATION frames.
TEST_F(Writer, HeaderBlockLargerThanOneFrameContinuesInContinuationFrames) {
  W.HPACK().SetHuffmanStrategy(TduxHPackHuffmanStrategy::h2huNever);
  auto* h = W.Frame_Headers();
  h->HeaderLines() = {":method: POST", "x-a: " + std::string(10000, 'a'), "x-b: " + std::string(10000, 'b'),
                      "x-c: " + std::string(15000, 'c')};
  h->SetEndStream(true);
  h->SetStreamIdentifier(0);
  h->WriteBytes();
  EXPECT_EQ(Writes, 1);  // one piece of bytes, so nothing can come between the frames
  const auto frames = Take();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Type, 1);
  // END_STREAM stays on the HEADERS frame alone. END_HEADERS is on the last CONTINUATION (type 9),
  // and the middle frame carries no flags.
  EXPECT_EQ(frames[0].Flags, H2_FLAG_END_STREAM);
  EXPECT_EQ(frames[1].Type, 9);
  EXPECT_EQ(frames[1].Flags, 0);
  EXPECT_EQ(frames[2].Type, 9);
  EXPECT_EQ(frames[2].Flags, H2_FLAG_END_HEADERS);
  TBytes block;
  for (const auto& f : frames) {
    EXPECT_LE(f.Payload.size(), 16384u);
    EXPECT_EQ(f.StreamIdentifier, 1u);
    block.insert(block.end(), f.Payload.begin(), f.Payload.end());
  }
  TduxHTTP2_HPACK peer;
  const auto list = DecodeBlock(peer, block);
  ASSERT_EQ(list.Count(), 4u);
  EXPECT_EQ(list.Values("x-c"), std::string(15000, 'c'));
}

// The default windows of 65535 bytes let the 40000-byte body out at once. The maximum frame size
// cuts it into 16384 + 16384 + 7232.
TEST_F(Writer, BodyIsCutIntoFramesOfAtMost16384Bytes) {
  auto* d = W.Frame_Data();
  d->SetStreamIdentifier(1);
  d->SetStream(TduxBytesStream(TBytes(40000, 'x')));
  // WriteBytes returns the number of body bytes still waiting for window; 0 means all went out.
  EXPECT_EQ(d->WriteBytes(), 0);
  const auto frames = Take();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Payload.size(), 16384u);
  EXPECT_EQ(frames[1].Payload.size(), 16384u);
  EXPECT_EQ(frames[2].Payload.size(), 7232u);
  EXPECT_EQ(frames[0].Flags, 0);
  EXPECT_EQ(frames[1].Flags, 0);
  EXPECT_EQ(frames[2].Flags, H2_FLAG_END_STREAM);
  // Sending debits the connection window: 65535 - 40000 = 25535 left.
  EXPECT_EQ(W.ConnectionWindowSize(), 65535 - 40000);
}

// Against both 65535-byte windows, 65535 of the 70000 bytes go now and 4465 wait. No sent frame
// may carry END_STREAM while data remains.
TEST_F(Writer, BodyWaitsForBothWindows) {
  auto* d = W.Frame_Data();
  d->SetStreamIdentifier(1);
  d->SetStream(TduxBytesStream(TBytes(70000, 'y')));
  EXPECT_EQ(d->WriteBytes(), 70000 - 65535);
  auto frames = Take();
  std::size_t sent = 0;
  for (const auto& f : frames) {
    sent += f.Payload.size();
    EXPECT_EQ(f.Flags, 0);
  }
  EXPECT_EQ(sent, 65535u);
  // More room on the stream alone is not enough: the connection window is used up too.
  W.SetWriteDataFramesWindowSize(1, 100000);
  EXPECT_TRUE(Out.empty());
  // Identifier 0 updates the connection window; 1000 bytes of room release exactly 1000 bytes,
  // leaving 3465 queued.
  W.SetWriteDataFramesWindowSize(0, 1000);
  frames = Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Payload.size(), 1000u);
  // The remaining 3465 bytes fit, so their frame ends the stream and the write queue is empty
  // afterwards.
  W.SetWriteDataFramesWindowSize(0, 65535);
  frames = Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Payload.size(), 70000u - 65535u - 1000u);
  EXPECT_EQ(frames[0].Flags, H2_FLAG_END_STREAM);
  EXPECT_EQ(W.WriteDataFrames().Count(), 0u);
}

// Each stream's initial window is 10. Stream 1 sends 10 of its 30 bytes, and stream 3 waits behind
// it even though stream 3 has 10 bytes of its own window.
TEST_F(Writer, StreamsAreServedInOrder) {
  W.SetWriteDataFramesInitialWindowSize(10);
  auto* d = W.Frame_Data();
  d->SetStreamIdentifier(1);
  d->SetStream(TduxBytesStream(TBytes(30, 'a')));
  d->WriteBytes();
  d->SetStreamIdentifier(3);
  d->SetStream(TduxBytesStream(TBytes(5, 'b')));
  d->WriteBytes();
  auto frames = Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].StreamIdentifier, 1u);
  EXPECT_EQ(frames[0].Payload.size(), 10u);
  // A larger initial window moves the queued streams by the difference.
  W.SetWriteDataFramesInitialWindowSize(40);
  frames = Take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].StreamIdentifier, 1u);
  EXPECT_EQ(frames[0].Payload.size(), 20u);
  EXPECT_EQ(frames[0].Flags, H2_FLAG_END_STREAM);
  EXPECT_EQ(frames[1].StreamIdentifier, 3u);
  EXPECT_EQ(frames[1].Flags, H2_FLAG_END_STREAM);
}

// A zero-length DATA frame uses no window, so the END_STREAM frame goes out even with stream
// windows of 0.
TEST_F(Writer, EmptyFinalDataGoesOutWhateverTheWindows) {
  W.SetWriteDataFramesInitialWindowSize(0);
  auto* d = W.Frame_Data();
  d->SetStreamIdentifier(7);
  d->SetStream(TduxBytesStream());
  d->WriteBytes();
  const auto frames = Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].Payload.empty());
  EXPECT_EQ(frames[0].Flags, H2_FLAG_END_STREAM);
}

// Payload bytes of the DATA frames in aFrames.
std::size_t DataBytes(const std::vector<RawFrame>& aFrames) {
  // Sums payload sizes over the given frames, whatever their type.
  std::size_t n = 0;
  for (const auto& f : aFrames) n += f.Payload.size();
  return n;
}

TEST_F(Writer, StreamWindowOpensWithItsHeadersSoEarlyUpdatesCount) {
  W.SetWriteDataFramesInitialWindowSize(0);
  // The server answers the HEADERS with a WINDOW_UPDATE before the body has been queued.
  W.OpenWriteStream(1);
  W.SetWriteDataFramesWindowSize(1, 100);
  auto* d = W.Frame_Data();
  d->SetStreamIdentifier(1);
  d->SetStream(TduxBytesStream(TBytes(300, 'e')));
  d->WriteBytes();
  EXPECT_EQ(DataBytes(Take()), 100u);
}

// The default windows let 65535 of the 70000 bytes out, leaving stream 1's window at 0. The
// connection then gets room, so only the stream window limits what follows.
TEST_F(Writer, LowerInitialWindowMakesTheStreamWindowNegative) {
  auto* d = W.Frame_Data();
  d->SetStreamIdentifier(1);
  d->SetStream(TduxBytesStream(TBytes(70000, 'n')));
  d->WriteBytes();
  EXPECT_EQ(DataBytes(Take()), 65535u);
  W.SetWriteDataFramesWindowSize(0, 100000);
  // 65535 sent against a window now 1000: 64535 below zero.
  W.SetWriteDataFramesInitialWindowSize(1000);
  // An update of 64535 only brings the window back to 0, so nothing goes out; the next 10 bytes of
  // window release 10 bytes.
  W.SetWriteDataFramesWindowSize(1, 64535);
  EXPECT_TRUE(Take().empty());
  W.SetWriteDataFramesWindowSize(1, 10);
  EXPECT_EQ(DataBytes(Take()), 10u);
}

// While the hold is on, queued DATA is not written even when a window update arrives.
TEST_F(Writer, HeldDataWaitsWhateverTheWindows) {
  W.HoldWriteData(true);
  auto* d = W.Frame_Data();
  d->SetStreamIdentifier(1);
  d->SetStream(TduxBytesStream(TBytes(2000, 'h')));
  d->WriteBytes();
  W.SetWriteDataFramesWindowSize(0, 1000);
  EXPECT_TRUE(Take().empty());
  // Released with a smaller window than the default: only that goes out.
  W.SetWriteDataFramesInitialWindowSize(500);
  W.HoldWriteData(false);
  EXPECT_EQ(DataBytes(Take()), 500u);
}

// A connection window of 65535 plus 2147483647 passes 2^31 - 1. The writer throws a flow-control
// error that is answered with GOAWAY.
TEST_F(Writer, WindowOverflowsAreFlowControlErrors) {
  try {
    W.SetWriteDataFramesWindowSize(0, 2147483647);
    ADD_FAILURE() << "accepted";
  } catch (const TduxHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode(), Th2ErrorCodes::h2erFLOW_CONTROL_ERROR);
    EXPECT_EQ(e.ErrorResponse(), Th2ErrorResponse::h2errGO_AWAY);
    EXPECT_STREQ(e.what(), "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.");
  }
  auto* d = W.Frame_Data();
  d->SetStreamIdentifier(9);
  d->SetStream(TduxBytesStream(TBytes(65535 + 10, 'z')));
  // Sending 65535 bytes exhausts both windows, so 10 bytes stay queued.
  EXPECT_EQ(d->WriteBytes(), 10);  // both windows used up
  try {
    // Stream 9's window goes from 0 to 2147483647, which is allowed, and the single extra byte
    // then overflows it. This error belongs to the stream, so it is answered with RST_STREAM and
    // carries identifier 9.
    W.SetWriteDataFramesWindowSize(9, 2147483647);
    W.SetWriteDataFramesWindowSize(9, 1);
    ADD_FAILURE() << "accepted";
  } catch (const TduxHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode(), Th2ErrorCodes::h2erFLOW_CONTROL_ERROR);
    EXPECT_EQ(e.ErrorResponse(), Th2ErrorResponse::h2errRST_STREAM);
    EXPECT_EQ(e.StreamIdentifier(), 9u);
  }
  // After the stream error, stream 9's 10 queued bytes are gone from the write queue.
  EXPECT_EQ(W.WriteDataFrames().Count(), 0u);
}
