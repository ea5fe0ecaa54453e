#pragma once
// A scripted server for the HTTP/2 session, in memory: frames are built as bytes and handed to the session, and
// what the session sends back is cut into frames again. No socket, no thread, and a clock the test moves.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "duxHTTP2_HPACK.h"
#include "h2/duxH2_Session.h"

struct TSessionFrame {
  uint8_t Type = 0;
  uint8_t Flags = 0;
  uint32_t Stream = 0;
  TBytes Payload;
};

constexpr uint8_t kDATA = 0, kHEADERS = 1, kPRIORITY = 2, kRST_STREAM = 3, kSETTINGS = 4, kPUSH_PROMISE = 5,
                  kPING = 6, kGOAWAY = 7, kWINDOW_UPDATE = 8, kCONTINUATION = 9;

TBytes FrameBytes(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TBytes& aPayload);
TBytes Be32(uint32_t aValue);
uint32_t Be32At(const TBytes& aBytes, std::size_t aOffset);
TBytes Concat(std::initializer_list<TBytes> aParts);
TBytes TextBytes(const std::string& aText);
TBytes HPACKInteger(uint8_t aFirstByteBits, int aPrefixBits, uint64_t aValue);

class TSessionHarness {
public:
  explicit TSessionHarness(const TduxH2Settings& aSettings = TduxH2Settings());

  // The server's SETTINGS (with the values) and its ACK of ours.
  void Handshake(const std::vector<std::pair<uint16_t, uint32_t>>& aSettings = {});
  // Hands the bytes to the session and collects what it answers.
  void Feed(const TBytes& aBytes);
  // Moves the clock and runs the session's timer when its deadline has come.
  void Advance(std::chrono::milliseconds aStep);
  uint32_t Get(const std::string& aPath);
  uint32_t Post(const std::string& aPath, TBytes aBody);

  // The server's side of a reply.
  TBytes Block(const std::vector<std::pair<std::string, std::string>>& aFields);
  TBytes Headers(uint32_t aStream, const std::vector<std::pair<std::string, std::string>>& aFields, bool aEndStream);
  static TBytes Data(uint32_t aStream, const TBytes& aBytes, bool aEndStream);
  TBytes Reply(uint32_t aStream, const std::string& aBody);

  // The frames the session sent, from the start (the preface taken off).
  std::vector<TSessionFrame> SentFrames() const;
  // Those sent since the last call of TakeSent.
  std::vector<TSessionFrame> TakeSent();
  // The first GOAWAY or RST_STREAM the session sent since the handshake; Type 0 when none.
  TSessionFrame Answer() const;
  // The reply event of the stream, or none.
  const TResponse* ReplyOf(uint32_t aStream) const;
  std::size_t Count(Th2EventKind aKind) const;
  const TduxH2Event* First(Th2EventKind aKind) const;
  // The DATA bytes the session sent on the stream.
  std::size_t DataSent(uint32_t aStream, const std::vector<TSessionFrame>& aFrames) const;

  TduxH2Time Now;
  TduxH2Session Session;
  TduxH2Events Events;
  TBytes Sent;
  std::size_t HandshakeEnd = 0;
  std::size_t TakenUpTo = 0;
  TduxHTTP2_HPACK Encoder;
  TduxHTTP2_HPACK Decoder;
};
