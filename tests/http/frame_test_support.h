#pragma once
// Helpers for the frame tests: building raw frames, cutting written bytes back into frames, and a reading
// processor whose events are written down in order.

#include <cstdint>
#include <string>
#include <vector>

#include "duxHTTP2_Classes.h"
#include "duxHTTP2_Frame.h"

struct RawFrame {
  uint8_t Type = 0;
  uint8_t Flags = 0;
  uint32_t StreamIdentifier = 0;
  TBytes Payload;
};

inline TBytes MakeFrame(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TBytes& aPayload) {
  TBytes out{static_cast<uint8_t>(aPayload.size() >> 16), static_cast<uint8_t>(aPayload.size() >> 8),
             static_cast<uint8_t>(aPayload.size()), aType, aFlags,
             static_cast<uint8_t>(aStream >> 24), static_cast<uint8_t>(aStream >> 16),
             static_cast<uint8_t>(aStream >> 8), static_cast<uint8_t>(aStream)};
  out.insert(out.end(), aPayload.begin(), aPayload.end());
  return out;
}

inline TBytes MakeFrame(Th2FrameType aType, uint8_t aFlags, uint32_t aStream, const TBytes& aPayload) {
  return MakeFrame(static_cast<uint8_t>(aType), aFlags, aStream, aPayload);
}

inline TBytes Be32(uint32_t aValue) {
  return {static_cast<uint8_t>(aValue >> 24), static_cast<uint8_t>(aValue >> 16), static_cast<uint8_t>(aValue >> 8),
          static_cast<uint8_t>(aValue)};
}

inline TBytes Concat(std::initializer_list<TBytes> aParts) {
  TBytes out;
  for (const auto& p : aParts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline TBytes Text(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }

// Cuts a byte stream into frames; fails the test on trailing garbage.
std::vector<RawFrame> SplitFrames(const TBytes& aBytes);

// A server-side encoder whose blocks the client's reader decodes in order.
class BlockEncoder {
public:
  TBytes Block(const TduxHTTP2_HeaderList& aHeaders);
  TduxHTTP2_HPACK& Context() { return FContext; }

private:
  TduxHTTP2_HPACK FContext;
};

// A client reading processor with every event written down as one line. Streams 1 and 3 are open, as after
// two requests: a client takes responses only on the streams it opened.
class ReadRecorder {
public:
  ReadRecorder();
  TduxHTTP2_Frame Reader{Th2FrameRole::h2frClientRead};
  std::vector<std::string> Events;
  TBytes Written;  // WINDOW_UPDATE frames the reader sent
  std::vector<TduxHTTP2_StreamResponse*> Completed;
};
