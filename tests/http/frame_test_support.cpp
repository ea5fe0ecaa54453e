/*
 * Helpers for the frame tests. SplitFrames parses HTTP/2 frame headers out of written bytes.
 * BlockEncoder turns header lists into HPACK blocks on one lasting context. ReadRecorder wires a
 * client reading processor so that each callback appends one line of text to Events, which tests
 * compare with the expected lines. Finished responses also keep their stream in Completed.
 */
#include "frame_test_support.h"

#include <gtest/gtest.h>

// Each frame has a 9-byte header: a 24-bit length, the type, the flags and a 32-bit stream id, all
// big-endian. For example, 00 00 04 08 00 00 00 00 01 gives length 4, type 8 and stream 1; the top
// bit of the id is kept as read.
std::vector<RawFrame> SplitFrames(const TBytes& aBytes) {
  std::vector<RawFrame> frames;
  std::size_t pos = 0;
  while (pos + 9 <= aBytes.size()) {
    const std::size_t len = (static_cast<std::size_t>(aBytes[pos]) << 16) | (aBytes[pos + 1] << 8) | aBytes[pos + 2];
    RawFrame f;
    f.Type = aBytes[pos + 3];
    f.Flags = aBytes[pos + 4];
    f.StreamIdentifier = (static_cast<uint32_t>(aBytes[pos + 5]) << 24) | (aBytes[pos + 6] << 16) |
                         (aBytes[pos + 7] << 8) | aBytes[pos + 8];
    // A frame cut short stops the loop before its payload, leaving pos at its header so the check
    // below reports the leftover bytes; so does a header shorter than 9 bytes.
    if (pos + 9 + len > aBytes.size()) break;
    f.Payload.assign(aBytes.begin() + static_cast<std::ptrdiff_t>(pos + 9),
                     aBytes.begin() + static_cast<std::ptrdiff_t>(pos + 9 + len));
    frames.push_back(std::move(f));
    pos += 9 + len;
  }
  // pos reaches the end only if the bytes split into whole frames exactly; empty input gives no
  // frames and passes.
  EXPECT_EQ(pos, aBytes.size()) << "bytes left after the last whole frame";
  return frames;
}

TBytes BlockEncoder::Block(const TduxHTTP2_HeaderList& aHeaders) {
  TBytes block;
  std::size_t used = 0, count = 0;
  // Encodes into a fresh block from offset 0, ignoring the used and count outputs. FContext
  // persists, so dynamic-table entries from earlier blocks carry over, just as the single reader
  // decodes them in order.
  FContext.Encode(block, 0, aHeaders, used, count);
  return block;
}

namespace {

// Joins each header's Strings with commas between them and no trailing comma.
std::string HeadersText(const TduxHTTP2_HeaderList& aHeaders) {
  std::string s;
  for (std::size_t i = 0; i < aHeaders.Count(); ++i) s += (i ? "," : "") + aHeaders.Strings(i);
  return s;
}

}  // namespace

ReadRecorder::ReadRecorder() {
  auto& r = Reader;
  // Streams 1 and 3 are registered without a request object.
  r.AddStreamRequest(1, nullptr);
  r.AddStreamRequest(3, nullptr);
  // Whatever the reader writes is appended to Written, ready for SplitFrames.
  r.OnWriteBytes = [this](TduxHTTP2_Frame*, const TBytes& b) { Written.insert(Written.end(), b.begin(), b.end()); };
  r.OnReadFrameData = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_Data* f) {
    Events.push_back("DATA " + std::to_string(f->StreamIdentifier()) + " " +
                     std::string(f->Data().begin(), f->Data().end()));
  };
  r.OnReadFrameHeaders = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_Headers* f) {
    Events.push_back("HEADERS " + std::to_string(f->StreamIdentifier()) + " " + HeadersText(f->Headers()) +
                     (f->EndStream() ? " END_STREAM" : ""));
  };
  r.OnReadFramePriority = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_Priority* f) {
    Events.push_back("PRIORITY " + std::to_string(f->StreamIdentifier()) + " dep " +
                     std::to_string(f->StreamDependency()) + " weight " + std::to_string(f->Weight()));
  };
  r.OnReadFrameSettings = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_Settings* f) {
    Events.push_back(std::string("SETTINGS") + (f->ACK() ? " ACK" : "") + " table " +
                     std::to_string(f->HeaderTableSize()) + " streams " + std::to_string(f->MaxConcurrentStreams()) +
                     " window " + std::to_string(f->InitialWindowSize()) + " frame " +
                     std::to_string(f->MaxFrameSize()));
  };
  r.OnReadFramePushPromise = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_PushPromise* f) {
    Events.push_back("PUSH_PROMISE " + std::to_string(f->StreamIdentifier()) + " " + HeadersText(f->Headers()));
  };
  r.OnReadFramePing = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_Ping* f) {
    Events.push_back(std::string("PING") + (f->ACK() ? " ACK " : " ") +
                     BytesToHex(TBytes(f->PayLoad().begin(), f->PayLoad().end())));
  };
  r.OnReadFrameGoAway = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_GoAway* f) {
    Events.push_back("GOAWAY last " + std::to_string(f->LastStreamid()) + " code " +
                     std::to_string(static_cast<uint32_t>(f->ErrorCode())) + " " + f->AdditionalDebugData());
  };
  r.OnReadFrameWindowUpdate = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_WindowUpdate* f) {
    Events.push_back("WINDOW_UPDATE " + std::to_string(f->StreamIdentifier()) + " " +
                     std::to_string(f->WindowSizeIncrement()));
  };
  r.OnReadFrameRSTStream = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_RSTStream* f) {
    Events.push_back("RST_STREAM " + std::to_string(f->StreamIdentifier()) + " " +
                     std::to_string(static_cast<uint32_t>(f->ErrorCode())));
  };
  r.OnReadFrameContinuation = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_Continuation* f) {
    Events.push_back("CONTINUATION " + std::to_string(f->StreamIdentifier()) + (f->EndHeaders() ? " END" : ""));
  };
  // The body is empty when there is no DATA and the headers show "-" when there are none;
  // Completed keeps only the pointer.
  r.OnReadStreamResponse = [this](TduxHTTP2_Frame*, TduxHTTP2_StreamResponse* s) {
    std::string body;
    if (s->Frame_Data() != nullptr) body.assign(s->Frame_Data()->Data().begin(), s->Frame_Data()->Data().end());
    Events.push_back("RESPONSE " + std::to_string(s->StreamIdentifier()) + " " +
                     (s->Frame_Headers() ? HeadersText(s->Frame_Headers()->Headers()) : std::string("-")) + " body " +
                     body);
    Completed.push_back(s);
  };
}
