// libFuzzer target: a whole server byte stream (our SETTINGS-first rule met, then arbitrary frames) fed to a
// client connection as the transport would: the reading processor with everything the connection does with
// what it reads (SETTINGS and PING answers, stream errors and GOAWAY, pushes, window updates, completed
// responses). Nothing goes to a socket: every write and disconnect the connection makes is posted as a command,
// as in the client's command mode, and dropped here.
//
// Input: one options byte, then the server's bytes. The harness sends a valid SETTINGS frame first (its
// parameters taken from the input when the options say so) and two requests are open on streams 1 and 3.

#include <cstdint>
#include <memory>
#include <random>

#include "duxHTTP2_Connection.h"

namespace {

TBytes Frame(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TBytes& aPayload) {
  TBytes out{static_cast<uint8_t>(aPayload.size() >> 16), static_cast<uint8_t>(aPayload.size() >> 8),
             static_cast<uint8_t>(aPayload.size()), aType, aFlags, static_cast<uint8_t>(aStream >> 24),
             static_cast<uint8_t>(aStream >> 16), static_cast<uint8_t>(aStream >> 8), static_cast<uint8_t>(aStream)};
  out.insert(out.end(), aPayload.begin(), aPayload.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, std::size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t options = aData[0];
  std::size_t pos = 1;

  auto client = std::make_shared<TduxIdTCPClient>();
  TduxHTTP2ConnectionClient connection(client);
  bool closed = false;
  std::size_t written = 0;
  connection.OnCommand = [&](TduxHTTP2ConnectionClient*, TduxTCPCommands aCommand, const TBytes& aBytes) {
    if (aCommand == TduxTCPCommands::tcmNotActive) closed = true;
    written += aBytes.size();
  };

  // What StartHTTP2 gives the reader, without the preface it writes to the socket.
  TduxHTTP2Settings settings;
  if (options & 1) settings.MaxHeaderListSize = 4096;
  if (options & 2) settings.MaxPushedStreams = 2;
  if (options & 4) settings.MaxConcurrentStreams = 3;
  TduxHTTP2_Frame& reader = connection.FrameRead();
  reader.SetMaxConcurrentStreams(settings.MaxConcurrentStreams);
  reader.SetMaxHeaderListSize(settings.MaxHeaderListSize);
  reader.SetMaxPushedStreams(settings.MaxPushedStreams);
  TduxHTTP2Request request;
  request.Method = (options & 8) ? Th2Methods::h2meHead : Th2Methods::h2meGet;
  reader.AddStreamRequest(1, &request);
  reader.AddStreamRequest(3, &request);

  // The server's SETTINGS: empty, or up to five parameters from the input.
  TBytes settingsPayload;
  if (options & 16) {
    const std::size_t n = std::min<std::size_t>((aSize - pos) / 6, 5) * 6;
    settingsPayload.assign(aData + pos, aData + pos + n);
    pos += n;
  }
  TBytes stream = Frame(H2TypeByte(Th2FrameType::h2ftSETTINGS), 0, 0, settingsPayload);
  stream.insert(stream.end(), aData + pos, aData + aSize);

  // Fed in pieces of varying size, as reads from the socket would come.
  std::minstd_rand rng(options);
  std::size_t offset = 0;
  while (offset < stream.size() && !closed) {
    const std::size_t n = std::min<std::size_t>(stream.size() - offset, 1 + rng() % 257);
    try {
      connection.ProcessBytes(stream.data() + offset, n);
    } catch (const std::exception&) {
      // Not an HTTP/2 error: the transport would report it and drop the connection.
      break;
    }
    offset += n;
  }
  (void)written;
  return 0;
}
