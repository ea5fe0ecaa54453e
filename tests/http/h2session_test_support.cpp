/*
 * Builds raw HTTP/2 frames as bytes and drives a TduxH2Session through a harness that plays the
 * server. Feed passes bytes to Receive and then calls Produce, so everything the session answers
 * piles up in Sent; Get, Post and Advance also call Produce after their step. The session reads
 * the clock through a callback that returns the harness's Now, and Advance moves Now from deadline
 * to deadline. Sent is cut back into frames on demand, past the client preface: TakeSent remembers
 * how far it has read, and Handshake records where its answers end so that Answer looks only
 * beyond them.
 */
#include "h2session_test_support.h"

#include <cstring>

// The 9-byte frame header is a 24-bit big-endian payload length, the type, the flags, then the
// 32-bit stream id with its most significant byte first. For example, a 5-byte payload on stream 3
// starts 00 00 05 and ends its header 00 00 00 03. Only the low 24 bits of the size are written.
TBytes FrameBytes(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TBytes& aPayload) {
  TBytes out{static_cast<uint8_t>(aPayload.size() >> 16), static_cast<uint8_t>(aPayload.size() >> 8),
             static_cast<uint8_t>(aPayload.size()), aType, aFlags, static_cast<uint8_t>(aStream >> 24),
             static_cast<uint8_t>(aStream >> 16), static_cast<uint8_t>(aStream >> 8), static_cast<uint8_t>(aStream)};
  out.insert(out.end(), aPayload.begin(), aPayload.end());
  return out;
}

TBytes Be32(uint32_t aValue) {
  return {static_cast<uint8_t>(aValue >> 24), static_cast<uint8_t>(aValue >> 16), static_cast<uint8_t>(aValue >> 8),
          static_cast<uint8_t>(aValue)};
}

// Reads aBytes[aOffset..aOffset+3] as a big-endian value. The caller must keep aOffset + 3 inside
// aBytes, because nothing here checks it.
uint32_t Be32At(const TBytes& aBytes, std::size_t aOffset) {
  return (static_cast<uint32_t>(aBytes[aOffset]) << 24) | (static_cast<uint32_t>(aBytes[aOffset + 1]) << 16) |
         (static_cast<uint32_t>(aBytes[aOffset + 2]) << 8) | aBytes[aOffset + 3];
}

TBytes Concat(std::initializer_list<TBytes> aParts) {
  TBytes out;
  for (const auto& part : aParts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TBytes TextBytes(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }

// Returns the bytes that the session's own HPACK integer routine writes for aValue under an
// aPrefixBits-bit prefix, with aFirstByteBits passed through for the first byte.
TBytes HPACKInteger(uint8_t aFirstByteBits, int aPrefixBits, uint64_t aValue) {
  TBytes out;
  TduxHTTP2_HPACK::EncodeInteger(out, aFirstByteBits, aPrefixBits, aValue);
  return out;
}

TSessionHarness::TSessionHarness(const TduxH2Settings& aSettings)
    : Now(TduxH2Time() + std::chrono::hours(1)), Session(aSettings, [this] { return Now; }) {
  // Collects what the session writes before anything has arrived, which includes the connection
  // preface that the frame cutters skip.
  Session.Produce(Sent);
}

void TSessionHarness::Handshake(const std::vector<std::pair<uint16_t, uint32_t>>& aSettings) {
  TBytes payload;
  // Each setting takes 6 bytes: a 16-bit id and a 32-bit value, both big-endian. For example, {4,
  // 16384} becomes 00 04 00 00 40 00.
  for (const auto& [id, value] : aSettings) {
    payload.push_back(static_cast<uint8_t>(id >> 8));
    payload.push_back(static_cast<uint8_t>(id));
    const TBytes v = Be32(value);
    payload.insert(payload.end(), v.begin(), v.end());
  }
  // Both frames arrive in one Feed, so whatever the session answers to the handshake lies before
  // HandshakeEnd and Answer skips it.
  Feed(Concat({FrameBytes(kSETTINGS, 0, 0, payload), FrameBytes(kSETTINGS, H2_FLAG_ACK, 0, {})}));
  HandshakeEnd = Sent.size();
}

void TSessionHarness::Feed(const TBytes& aBytes) {
  Session.Receive(aBytes, Events);
  Session.Produce(Sent);
}

void TSessionHarness::Advance(std::chrono::milliseconds aStep) {
  const TduxH2Time end = Now + aStep;
  // Every deadline on the way is met at its own time, as a driver's poll would.
  for (auto next = Session.NextDeadline(); next && *next <= end; next = Session.NextDeadline()) {
    Now = std::max(Now, *next);
    Session.OnTimer(Now, Events);
    Session.Produce(Sent);
  }
  Now = end;
}

uint32_t TSessionHarness::Get(const std::string& aPath) {
  const uint32_t id = Session.Submit(TRequest::Make("GET", "https://example.test" + aPath));
  Session.Produce(Sent);
  return id;
}

uint32_t TSessionHarness::Post(const std::string& aPath, TBytes aBody) {
  const uint32_t id = Session.Submit(TRequest::Make("POST", "https://example.test" + aPath, {}, std::move(aBody)));
  Session.Produce(Sent);
  return id;
}

// Encoder keeps its dynamic table across calls, just as the session's decoder keeps its own.
// Blocks must therefore reach the session in the order they were built. The block is cut to used,
// the length Encode reports.
TBytes TSessionHarness::Block(const std::vector<std::pair<std::string, std::string>>& aFields) {
  TduxHTTP2_HeaderList list;
  for (const auto& [name, value] : aFields) list.Add(name, value);
  TBytes block;
  std::size_t used = 0, count = 0;
  Encoder.Encode(block, 0, list, used, count);
  block.resize(used);
  return block;
}

TBytes TSessionHarness::Headers(uint32_t aStream, const std::vector<std::pair<std::string, std::string>>& aFields,
                                bool aEndStream) {
  return FrameBytes(kHEADERS, H2_FLAG_END_HEADERS | (aEndStream ? H2_FLAG_END_STREAM : 0), aStream, Block(aFields));
}

TBytes TSessionHarness::Data(uint32_t aStream, const TBytes& aBytes, bool aEndStream) {
  return FrameBytes(kDATA, aEndStream ? H2_FLAG_END_STREAM : 0, aStream, aBytes);
}

TBytes TSessionHarness::Reply(uint32_t aStream, const std::string& aBody) {
  // The HEADERS frame carries only :status 200 and leaves the stream open. The single DATA frame
  // then carries the body and ends the stream.
  return Concat({Headers(aStream, {{":status", "200"}}, false), Data(aStream, TextBytes(aBody), true)});
}

namespace {

std::vector<TSessionFrame> Cut(const TBytes& aBytes, std::size_t aFrom) {
  std::vector<TSessionFrame> frames;
  std::size_t pos = aFrom;
  // Stops at the first frame whose header or payload is not yet complete, so a partial trailing
  // frame is left out instead of being misread.
  while (pos + 9 <= aBytes.size()) {
    const std::size_t length = (static_cast<std::size_t>(aBytes[pos]) << 16) |
                               (static_cast<std::size_t>(aBytes[pos + 1]) << 8) | aBytes[pos + 2];
    if (pos + 9 + length > aBytes.size()) break;
    TSessionFrame f;
    f.Type = aBytes[pos + 3];
    f.Flags = aBytes[pos + 4];
    // Masks off the reserved top bit of the stream id.
    f.Stream = Be32At(aBytes, pos + 5) & 0x7FFFFFFFu;
    f.Payload.assign(aBytes.begin() + static_cast<std::ptrdiff_t>(pos + 9),
                     aBytes.begin() + static_cast<std::ptrdiff_t>(pos + 9 + length));
    frames.push_back(std::move(f));
    pos += 9 + length;
  }
  return frames;
}

}  // namespace

std::vector<TSessionFrame> TSessionHarness::SentFrames() const { return Cut(Sent, std::strlen(H2_CONNECTION_PREFACE)); }

std::vector<TSessionFrame> TSessionHarness::TakeSent() {
  // TakenUpTo is 0 before the first call, so the preface length sets the start then.
  const std::size_t from = std::max(TakenUpTo, std::strlen(H2_CONNECTION_PREFACE));
  TakenUpTo = Sent.size();
  return Cut(Sent, from);
}

TSessionFrame TSessionHarness::Answer() const {
  // If Handshake never ran, HandshakeEnd is 0 and the search starts right after the preface.
  for (const auto& f : Cut(Sent, std::max(HandshakeEnd, std::strlen(H2_CONNECTION_PREFACE))))
    if (f.Type == kGOAWAY || f.Type == kRST_STREAM) return f;
  return {};
}

// The pointer goes into Events and holds only until Events is changed or cleared.
const TResponse* TSessionHarness::ReplyOf(uint32_t aStream) const {
  for (const auto& e : Events)
    if (e.Kind == Th2EventKind::h2evReply && e.Stream == aStream) return &e.Reply;
  return nullptr;
}

std::size_t TSessionHarness::Count(Th2EventKind aKind) const {
  std::size_t n = 0;
  for (const auto& e : Events)
    if (e.Kind == aKind) ++n;
  return n;
}

const TduxH2Event* TSessionHarness::First(Th2EventKind aKind) const {
  for (const auto& e : Events)
    if (e.Kind == aKind) return &e;
  return nullptr;
}

// Pass the result of TakeSent to measure one round of sending, or SentFrames for the whole
// exchange.
std::size_t TSessionHarness::DataSent(uint32_t aStream, const std::vector<TSessionFrame>& aFrames) const {
  std::size_t n = 0;
  for (const auto& f : aFrames)
    if (f.Type == kDATA && f.Stream == aStream) n += f.Payload.size();
  return n;
}
