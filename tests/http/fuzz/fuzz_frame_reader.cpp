// libFuzzer target: the client's reading frame processor on arbitrary bytes, fed in pieces of varying size.

#include <cstdint>
#include <random>

#include "duxHTTP2_Classes.h"
#include "duxHTTP2_Frame.h"

// The options byte picks the fragmented-data mode (options % 3), a stream limit of 2, a 256-byte
// HPACK table, HEAD instead of GET, and whether finished streams are released.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, std::size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t options = aData[0];
  TduxHTTP2_Frame reader(Th2FrameRole::h2frClientRead);
  reader.SetFragmentedData(static_cast<Th2FragmentedData>(options % 3));
  if (options & 4) reader.SetMaxConcurrentStreams(2);
  reader.HPACK().SetDynamicTableSizeLimit((options & 8) ? 256 : 4096);
  TduxHTTP2Request request;
  request.Method = (options & 16) ? Th2Methods::h2meHead : Th2Methods::h2meGet;
  reader.AddStreamRequest(1, &request);
  reader.AddStreamRequest(3, &request);
  const bool release = (options & 32) != 0;

  std::size_t written = 0;
  reader.OnWriteBytes = [&written](TduxHTTP2_Frame*, const TBytes& aBytes) { written += aBytes.size(); };
  reader.OnReadStreamResponse = [release](TduxHTTP2_Frame* aSender, TduxHTTP2_StreamResponse* aStream) {
    // Sums the header count and the body size only so that each part of the response is read.
    std::size_t n = 0;
    if (aStream->Frame_Headers() != nullptr) n += aStream->Frame_Headers()->Headers().Count();
    if (aStream->Frame_Data() != nullptr) n += aStream->Frame_Data()->Data().size();
    (void)n;
    if (release) {
      // What the connection does after handing a response on: forget the stream.
      const uint32_t id = aStream->StreamIdentifier();
      aSender->DeleteStreamRequest(id);
      aSender->AddClosedStream(id);
    }
  };
  reader.OnReadFramePing = [](TduxHTTP2_Frame*, TduxHTTP2_Frame_Ping*) {};

  // Seeded with the options byte, so the same input is always cut into the same pieces.
  std::minstd_rand rng(options);
  std::size_t pos = 1;
  int streamErrors = 0;
  while (pos < aSize) {
    const std::size_t n = std::min<std::size_t>(aSize - pos, 1 + rng() % 97);
    try {
      reader.ReadBytes(aData + pos, n);
      pos += n;
    } catch (const TduxHTTP2Exception& e) {
      // pos moves on after a failure too, so the failing piece is not fed again.
      pos += n;
      // Any error other than a stream error ends this input, and so does a ninth stream error.
      if (e.ErrorResponse() != Th2ErrorResponse::h2errRST_STREAM || ++streamErrors > 8) return 0;
      // A stream error keeps the connection: go on with what is buffered.
      try {
        // An empty read makes the reader process the bytes it already holds.
        reader.ReadBytes(nullptr, 0);
      } catch (const std::exception&) {
        return 0;
      }
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}
