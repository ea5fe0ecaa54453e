// The HTTP client against servers that try to exhaust its memory or time: each case ends in the protocol's own
// error, within bounded time, with the client's peak resident memory bounded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "raw_server_fixture.h"
#include "peak_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(PeakMemory, SeesAllocationsMadeAfterTheStart) {
  TPeakMemory peak;
  std::string big(64u << 20, 'x');
  EXPECT_GT(peak.GrowthMB(), 60.0);
  EXPECT_EQ(big[12345], 'x');
}

TBytes Concat(std::initializer_list<TBytes> aParts) {
  TBytes out;
  for (const auto& part : aParts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TBytes HPACKInteger(uint8_t aFirstByteBits, int aPrefixBits, uint64_t aValue) {
  TBytes out;
  TduxHTTP2_HPACK::EncodeInteger(out, aFirstByteBits, aPrefixBits, aValue);
  return out;
}

// A header block the client's decoder takes without any state of ours: ":status: 200" (static entry 8).
const TBytes kStatus200 = {0x88};

// What the client answered with: the first GOAWAY or RST_STREAM it sent.
struct TAnswer {
  uint8_t Type = 0;
  uint32_t Stream = 0;
  int64_t Code = -1;
};

bool FindAnswer(const TRawH2Session& aSession, TAnswer& aAnswer) {
  for (const auto& frame : aSession.Received) {
    if ((frame.Type == kGOAWAY && frame.Payload.size() >= 8) ||
        (frame.Type == kRST_STREAM && frame.Payload.size() == 4)) {
      aAnswer.Type = frame.Type;
      aAnswer.Stream = frame.Stream;
      aAnswer.Code = Be32At(frame.Payload, frame.Type == kGOAWAY ? 4 : 0);
      return true;
    }
  }
  return false;
}

// Sends chunk after chunk until the client answers with GOAWAY or RST_STREAM, closes, or aLimit bytes are out:
// a flooding server that stops once it is told to. Returns the bytes sent.
uint64_t FloodUntilAnswered(TRawH2Session& aSession, const std::function<TBytes()>& aNextChunk, uint64_t aLimit) {
  uint64_t sent = 0;
  TAnswer answer;
  while (sent < aLimit) {
    if (!aSession.ReadArrived() || FindAnswer(aSession, answer)) break;
    const TBytes chunk = aNextChunk();
    if (!aSession.Send(chunk)) break;
    sent += chunk.size();
  }
  aSession.ReadArrived();
  return sent;
}

class HostileTest : public TRawServerTest {
protected:
  // One request against a server that runs aMisbehave after the request's HEADERS and then collects what the
  // client answers: the request must fail, at once, with the answer the protocol names, and bounded memory.
  // A second request on a fresh or the same connection still gets through.
  // aFirst: what the first request ends in, the text of its no-reply error, or "second" when the server has
  // provably not processed it and it goes out again on a new connection.
  void ExpectAnswer(const std::function<void(TRawH2Session&, uint32_t)>& aMisbehave, uint8_t aType,
                    Th2ErrorCodes aCode, const std::string& aFirst, bool aOnRequestStream = true) {
    auto answer = std::make_shared<TAnswer>();
    auto requestStream = std::make_shared<std::atomic<uint32_t>>(0);
    StartServer({[this, aMisbehave, answer, requestStream](TRawH2Session& s) {
                   TRawFrame request;
                   TduxHTTP2_HeaderList headers;
                   if (!s.Handshake() || !s.WaitRequest(request, headers)) return Server->Fail("no request");
                   requestStream->store(request.Stream);
                   aMisbehave(s, request.Stream);
                   // Wait for the answer, then serve whatever comes next on this connection.
                   TRawFrame frame;
                   while (!FindAnswer(s, *answer) && s.ReadFrame(frame, 5000)) {
                   }
                   if (!FindAnswer(s, *answer)) return Server->Fail("no GOAWAY or RST_STREAM from the client");
                   if (answer->Type == kRST_STREAM) s.ServeUntilClosed("second");
                 },
                 [](TRawH2Session& s) {
                   if (s.Handshake()) s.ServeUntilClosed("second");
                 }});
    auto disconnected = std::make_shared<std::atomic<bool>>(false);
    Client->OnHTTP2Disconnect = [this, disconnected](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*) {
      disconnected->store(true);
      Events.Signal();
    };
    TPeakMemory peak;
    const auto start = Clock::now();
    std::string first;
    const std::string error = NoReplyOf([&] { first = Client->Get(URL("/first")); });
    EXPECT_EQ(error == "returned" ? first : error, aFirst);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the request waited for its timeout";
    // After a GOAWAY the connection goes; the next request takes a new one.
    if (aType == kGOAWAY) {
      EXPECT_TRUE(Events.WaitFor([&] { return disconnected->load(); }, 5000));
    }
    EXPECT_EQ(Client->Get(URL("/second")), "second");
    EXPECT_LT(peak.GrowthMB(), 100.0);
    // A stream error keeps the connection, which serves until the client closes it.
    Client.reset();
    ASSERT_TRUE(Server->WaitScripts(1));
    EXPECT_EQ(answer->Type, aType) << "GOAWAY is 7, RST_STREAM 3";
    EXPECT_EQ(answer->Code, static_cast<int64_t>(H2CodeValue(aCode)));
    if (aType == kRST_STREAM && aOnRequestStream) {
      EXPECT_EQ(answer->Stream, requestStream->load());
    }
  }
};

// ---- Violations the protocol names an error for ----------------------------------------------------------------

struct TViolation {
  const char* Name;
  std::function<void(TRawH2Session&, uint32_t)> Misbehave;
  uint8_t Type;
  Th2ErrorCodes Code;
  std::string First;
};

class HostileViolation : public HostileTest, public ::testing::WithParamInterface<TViolation> {};

TEST_P(HostileViolation, EndsTheRequestWithTheProtocolsError) {
  ExpectAnswer(GetParam().Misbehave, GetParam().Type, GetParam().Code, GetParam().First);
}

const TViolation kViolations[] = {
    // A response is HEADERS first: DATA alone is no response (RFC 9113 section 8.1).
    {"DataWithoutHeaders",
     [](TRawH2Session& s, uint32_t aStream) { s.SendData(aStream, TBytes{'b', 'o', 'd', 'y'}, true); }, kRST_STREAM,
     Th2ErrorCodes::h2erPROTOCOL_ERROR,
     "No reply: the response broke the protocol (PROTOCOL_ERROR: DATA FRAME: received before the HEADERS of the stream)."},
    // The server opens no stream by HEADERS: an even one was never promised, an odd one never opened by us.
    {"HeadersOnStreamTwo",
     [](TRawH2Session& s, uint32_t) {
       s.SendFrame(kHEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, 2, kStatus200);
     },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     "No reply: the response broke the protocol (PROTOCOL_ERROR: HEADER FRAME: Stream 2 was not promised)."},
    {"HeadersOnUnopenedStream",
     [](TRawH2Session& s, uint32_t aStream) {
       s.SendFrame(kHEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, aStream + 2, kStatus200);
     },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     "No reply: the response broke the protocol (PROTOCOL_ERROR: HEADER FRAME: Stream 3 was not opened)."},
    {"PriorityOnItself",
     [](TRawH2Session& s, uint32_t aStream) {
       s.SendFrame(kPRIORITY, 0, aStream, Concat({RawBe32(aStream), {16}}));
     },
     kRST_STREAM, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     "No reply: the response broke the protocol (PROTOCOL_ERROR: Stream cannot depends on itself)."},
    {"PushPromiseOfAnOddStream",
     [](TRawH2Session& s, uint32_t aStream) {
       s.SendFrame(kPUSH_PROMISE, H2_FLAG_END_HEADERS, aStream, Concat({RawBe32(aStream + 2), {0x82, 0x87, 0x84}}));
     },
     kGOAWAY, Th2ErrorCodes::h2erPROTOCOL_ERROR,
     "No reply: the response broke the protocol (PROTOCOL_ERROR: PUSH PROMISE FRAME: Promised Stream Identifier 3 is invalid)."},
    {"StreamWindowOverflow",
     [](TRawH2Session& s, uint32_t aStream) { s.SendWindowUpdate(aStream, 0x7FFFFFFF); }, kRST_STREAM,
     Th2ErrorCodes::h2erFLOW_CONTROL_ERROR,
     "No reply: the response broke the protocol (FLOW_CONTROL_ERROR: WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30)."},
    // Last-stream-id 0: the request was not processed, and the reply that follows it is not taken; the request
    // goes out again on a new connection.
    {"ReplyAfterGoAwayOfStreamZero",
     [](TRawH2Session& s, uint32_t aStream) {
       s.SendGoAway(0, H2CodeValue(Th2ErrorCodes::h2erNO_ERROR));
       s.SendFrame(kHEADERS, H2_FLAG_END_HEADERS, aStream, kStatus200);
       s.SendData(aStream, TBytes{'l', 'a', 't', 'e'}, true);
     },
     kGOAWAY, Th2ErrorCodes::h2erNO_ERROR,
     "second"},
    // Decoding failures leave the header tables out of step: COMPRESSION_ERROR for the connection.
    {"HuffmanPaddedWithZeros",
     [](TRawH2Session& s, uint32_t aStream) {
       s.SendFrame(kHEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, aStream,
                   Concat({kStatus200, {0x40, 0x01, 'a', 0x81, 0x18}}));
     },
     kGOAWAY, Th2ErrorCodes::h2erCOMPRESSION_ERROR,
     "No reply: the response broke the protocol (COMPRESSION_ERROR: Invalid padding)."},
    {"TableSizeUpdateAboveTheLimit",
     [](TRawH2Session& s, uint32_t aStream) {
       s.SendFrame(kHEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, aStream,
                   Concat({HPACKInteger(0x20, 5, 4097), kStatus200}));
     },
     kGOAWAY, Th2ErrorCodes::h2erCOMPRESSION_ERROR,
     "No reply: the response broke the protocol (COMPRESSION_ERROR: Table size limit exceeded)."},
    {"StringOverOneMiB",
     [](TRawH2Session& s, uint32_t aStream) {
       s.SendFrame(kHEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, aStream,
                   Concat({kStatus200, {0x00}, HPACKInteger(0x00, 7, 1048577), {'x'}}));
     },
     kGOAWAY, Th2ErrorCodes::h2erCOMPRESSION_ERROR,
     "No reply: the response broke the protocol (COMPRESSION_ERROR: Maximum string length exceeded)."},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostileViolation, ::testing::ValuesIn(kViolations),
                         [](const ::testing::TestParamInfo<TViolation>& aInfo) { return aInfo.param.Name; });

// ---- Floods ------------------------------------------------------------------------------------------------------

// A table entry of about 4 KB, then the index of that entry again and again: each byte of the block names 4 KB.
TBytes BombPrefix() {
  TBytes block = kStatus200;
  block.push_back(0x40);  // literal with incremental indexing, new name
  const std::string name = "x-bomb";
  block.push_back(static_cast<uint8_t>(name.size()));
  block.insert(block.end(), name.begin(), name.end());
  const TBytes length = HPACKInteger(0x00, 7, 4000);
  block.insert(block.end(), length.begin(), length.end());
  block.insert(block.end(), 4000, 'v');
  return block;
}

constexpr uint8_t kNewestEntry = 0x80 | 62;

TEST_F(HostileTest, HeaderListBombInOneFrameIsStoppedAtTheLimit) {
  // 12,000 references to a 4 KB entry in one 16 KB frame: 48 MB of header list, refused at 256 KiB.
  ExpectAnswer(
      [](TRawH2Session& s, uint32_t aStream) {
        TBytes block = BombPrefix();
        block.resize(H2_DEFAULT_MAX_FRAME_SIZE, kNewestEntry);
        s.SendFrame(kHEADERS, H2_FLAG_END_HEADERS | H2_FLAG_END_STREAM, aStream, block);
      },
      kGOAWAY, Th2ErrorCodes::h2erENHANCE_YOUR_CALM, "No reply: the response broke the protocol (ENHANCE_YOUR_CALM: HPACK: header list larger than 262144 bytes).");
}

TEST_F(HostileTest, HeaderListBombOfOneMegabyteIsCutEarly) {
  // A 1 MB block (HEADERS and CONTINUATION) of references to a 4 KB entry: gigabytes of header list.
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  ExpectAnswer(
      [sent](TRawH2Session& s, uint32_t aStream) {
        TBytes first = BombPrefix();
        first.resize(H2_DEFAULT_MAX_FRAME_SIZE, kNewestEntry);
        s.SendFrame(kHEADERS, H2_FLAG_END_STREAM, aStream, first);
        const TBytes references(H2_DEFAULT_MAX_FRAME_SIZE, kNewestEntry);
        const uint64_t total = 1024 * 1024;
        uint64_t left = total - first.size();
        sent->store(FloodUntilAnswered(
            s,
            [&left, aStream, &references] {
              const std::size_t n = std::min<uint64_t>(left, references.size());
              left -= n;
              return RawFrameBytes(kCONTINUATION, left == 0 ? H2_FLAG_END_HEADERS : 0, aStream,
                                   TBytes(references.begin(), references.begin() + static_cast<std::ptrdiff_t>(n)));
            },
            total - first.size()));
      },
      kGOAWAY, Th2ErrorCodes::h2erENHANCE_YOUR_CALM, "No reply: the response broke the protocol (ENHANCE_YOUR_CALM: Header block larger than 262144 bytes).");
}

struct TContinuationFlood {
  const char* Name;
  std::size_t FrameSize;  // bytes of header block per CONTINUATION frame
  const char* Error;      // the limit that cuts it, as the call's no-reply error names it
};

class HostileContinuationFlood : public HostileTest, public ::testing::WithParamInterface<TContinuationFlood> {};

TEST_P(HostileContinuationFlood, IsCutWithEnhanceYourCalm) {
  // A header block that never ends: 100 MB offered, cut by the client long before.
  const std::size_t frameSize = GetParam().FrameSize;
  const uint64_t offered = 100ull * 1024 * 1024;
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  ExpectAnswer(
      [sent, frameSize, offered](TRawH2Session& s, uint32_t aStream) {
        s.SendFrame(kHEADERS, H2_FLAG_END_STREAM, aStream, kStatus200);
        // One literal field without indexing split across the frames would be cut anywhere: the fragment is
        // made of single-byte indexed fields (":status: 200" again), valid wherever a frame ends.
        TBytes chunk;
        const TBytes frame = RawFrameBytes(kCONTINUATION, 0, aStream, TBytes(frameSize, kStatus200[0]));
        while (chunk.size() < 256 * 1024) chunk.insert(chunk.end(), frame.begin(), frame.end());
        sent->store(FloodUntilAnswered(s, [&chunk] { return chunk; }, offered));
      },
      kGOAWAY, Th2ErrorCodes::h2erENHANCE_YOUR_CALM, GetParam().Error);
  EXPECT_LT(sent->load(), offered / 4) << "the client did not cut the flood early";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileContinuationFlood,
                         ::testing::Values(TContinuationFlood{"FullFrames", H2_DEFAULT_MAX_FRAME_SIZE,
                                                              "No reply: the response broke the protocol (ENHANCE_YOUR_CALM: Header block larger than 262144 bytes)."},
                                           TContinuationFlood{"EmptyFrames", 0,
                                                              "No reply: the response broke the protocol (ENHANCE_YOUR_CALM: CONTINUATION FRAME: more than 80 frames in one "
                                                              "header block)."}),
                         [](const ::testing::TestParamInfo<TContinuationFlood>& aInfo) { return aInfo.param.Name; });

TEST_F(HostileTest, PushPromiseFloodIsRefusedAndTheReplyArrives) {
  constexpr uint32_t kPromises = 40000;
  auto refused = std::make_shared<std::atomic<uint32_t>>(0);
  auto otherAnswers = std::make_shared<std::atomic<uint32_t>>(0);
  StartServer({[this, refused, otherAnswers](TRawH2Session& s) {
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.Handshake() || !s.WaitRequest(request, headers)) return Server->Fail("no request");
    // A promise whose block holds no state of the decoder, so the same bytes serve every promise:
    // ":method: GET", ":scheme: https", ":path: /", ":authority: h" (literal without indexing).
    const TBytes block = {0x82, 0x87, 0x84, 0x01, 0x01, 'h'};
    // Sent in chunks, reading what the client answers in between: its refusals are not cut off by a full pipe.
    uint32_t promised = 2;
    uint32_t left = kPromises;
    while (left > 0) {
      TBytes chunk;
      for (int i = 0; i < 1000 && left > 0; ++i, --left, promised += 2) {
        const TBytes frame =
            RawFrameBytes(kPUSH_PROMISE, H2_FLAG_END_HEADERS, request.Stream, Concat({RawBe32(promised), block}));
        chunk.insert(chunk.end(), frame.begin(), frame.end());
      }
      if (!s.Send(chunk) || !s.ReadArrived()) break;
    }
    if (left > 0) return Server->Fail("the client went away during the flood");
    s.SendHeaders(request.Stream, {{":status", "200"}}, false);
    s.SendData(request.Stream, TBytes{'r', 'e', 'p', 'l', 'y'}, true);
    // Every refusal the client owes arrives; then the server closes.
    const uint32_t expected = kPromises - static_cast<uint32_t>(TduxHTTP2Settings::kDefaultMaxPushedStreams);
    std::size_t counted = 0;
    TRawFrame frame;
    do {
      for (; counted < s.Received.size(); ++counted) {
        const TRawFrame& f = s.Received[counted];
        if (f.Type == kRST_STREAM && Be32At(f.Payload, 0) == H2CodeValue(Th2ErrorCodes::h2erREFUSED_STREAM))
          refused->fetch_add(1);
        else if (f.Type == kRST_STREAM || f.Type == kGOAWAY)
          otherAnswers->fetch_add(1);
      }
    } while (refused->load() < expected && s.ReadFrame(frame, 10000));
  }});
  TPeakMemory peak;
  const auto start = Clock::now();
  EXPECT_EQ(Client->Get(URL("/")), "reply");
  // Generous for a loaded machine under the sanitizers; the unbounded client took 25 s and missed the reply.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_LT(peak.GrowthMB(), 100.0);
  ASSERT_TRUE(Server->WaitScripts(1));
  // The client holds 100 pushed streams at once; every promise past them is refused.
  EXPECT_EQ(refused->load(), kPromises - static_cast<uint32_t>(TduxHTTP2Settings::kDefaultMaxPushedStreams));
  EXPECT_EQ(otherAnswers->load(), 0u);
}

}  // namespace
