/*
 * Runs a TLS server on the loopback interface that hands each accepted connection to a test
 * script, which reads and writes raw HTTP/2 frames through a TRawH2Session. The TRawH2Server
 * constructor prepares certificates, the TLS context with ALPN selection, the listening socket and
 * a stop pipe. Start then launches one thread whose Run loop accepts a connection, completes the
 * TLS handshake, runs the script chosen by connection index and closes gracefully. A session
 * buffers decrypted bytes in FBuffer, cuts them into frames on demand and appends each frame it
 * reads to Received; its two HPACK contexts encode outgoing header blocks and decode the client's.
 * The server thread and the test thread share the finished count and the first failure, both under
 * FLock, plus the atomic accept count.
 */
#include "h2client_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "duxSandbox_Certificates.h"

namespace {

constexpr const char* kPreface = H2_CONNECTION_PREFACE;

// Milliseconds left until aDeadline, clamped at 0 so that a passed deadline turns the next poll
// into an immediate check rather than a negative, endless wait.
int Remaining(std::chrono::steady_clock::time_point aDeadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// ALPN selection callback. aIn is the client's offer as length-prefixed names, e.g.
// 2,'h','2',8,'h','t','t','p','/','1','.','1'. The callback walks entry by entry and selects the
// first one equal to the string aArg points to. An entry whose length runs past aInLength stops
// the walk.
int SelectALPN(SSL*, const unsigned char** aOut, unsigned char* aOutLength, const unsigned char* aIn,
               unsigned int aInLength, void* aArg) {
  const std::string& wanted = *static_cast<const std::string*>(aArg);
  for (unsigned int i = 0; i < aInLength;) {
    const unsigned int length = aIn[i];
    if (i + 1 + length > aInLength) break;
    if (std::string(reinterpret_cast<const char*>(aIn + i + 1), length) == wanted) {
      *aOut = aIn + i + 1;
      *aOutLength = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + length;
  }
  // The wanted protocol is not on offer: no protocol is agreed.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// Big-endian four bytes, as HTTP/2 writes its 32-bit fields: 1000 gives 00 00 03 E8.
TBytes RawBe32(uint32_t aValue) {
  return {static_cast<uint8_t>(aValue >> 24), static_cast<uint8_t>(aValue >> 16), static_cast<uint8_t>(aValue >> 8),
          static_cast<uint8_t>(aValue)};
}

// Writes the 9-byte frame header (24-bit payload length, type, flags, 32-bit stream id) and then
// the payload. A 4-byte payload on stream 3 gives 00 00 04, type, flags, 00 00 00 03, then the
// four bytes.
TBytes RawFrameBytes(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TBytes& aPayload) {
  TBytes out{static_cast<uint8_t>(aPayload.size() >> 16), static_cast<uint8_t>(aPayload.size() >> 8),
             static_cast<uint8_t>(aPayload.size()), aType, aFlags};
  const TBytes stream = RawBe32(aStream);
  out.insert(out.end(), stream.begin(), stream.end());
  out.insert(out.end(), aPayload.begin(), aPayload.end());
  return out;
}

// ---- Session ------------------------------------------------------------------------------------------------

TRawH2Session::TRawH2Session(ssl_st* aSSL, int aFd) : FSSL(aSSL), FFd(aFd) {
  // Huffman coding is turned off, so every string in the blocks this side sends goes out as a
  // plain literal.
  FEncoder.SetHuffmanStrategy(TduxHPackHuffmanStrategy::h2huNever);
}

// Reads until FBuffer holds at least aCount bytes or the deadline passes. It polls the socket only
// when OpenSSL holds no decrypted bytes already, because those would not make the socket readable.
// A timeout returns false but leaves the session open. Any read error other than
// want-read/want-write marks the session closed for good, so later calls return false at once.
bool TRawH2Session::Fill(std::size_t aCount, int aTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (FBuffer.size() < aCount) {
    if (FClosed) return false;
    if (SSL_pending(FSSL) == 0) {
      pollfd p{FFd, POLLIN, 0};
      const int rc = ::poll(&p, 1, Remaining(deadline));
      if (rc <= 0) return false;
    }
    uint8_t chunk[16384];
    const int n = SSL_read(FSSL, chunk, sizeof chunk);
    if (n <= 0) {
      const int error = SSL_get_error(FSSL, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
      FClosed = true;
      return false;
    }
    FBuffer.insert(FBuffer.end(), chunk, chunk + n);
  }
  return true;
}

// The preface bytes are erased whether or not they match, so on a mismatch the buffer still starts
// after them.
bool TRawH2Session::ReadPreface(int aTimeoutMs) {
  const std::size_t length = std::strlen(kPreface);
  if (!Fill(length, aTimeoutMs)) return false;
  const bool ok = std::memcmp(FBuffer.data(), kPreface, length) == 0;
  FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(length));
  return ok;
}

// Waits first for the 9-byte header to learn the payload length, then for the whole frame. Both
// waits share one deadline, so a frame that arrives in two parts cannot take twice aTimeoutMs.
// Example: a header starting 00 00 08 means an 8-byte payload, so 17 bytes must be buffered.
bool TRawH2Session::ReadFrame(TRawFrame& aFrame, int aTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  if (!Fill(9, aTimeoutMs)) return false;
  const std::size_t length =
      (static_cast<std::size_t>(FBuffer[0]) << 16) | (static_cast<std::size_t>(FBuffer[1]) << 8) | FBuffer[2];
  if (!Fill(9 + length, Remaining(deadline))) return false;
  aFrame.Type = FBuffer[3];
  aFrame.Flags = FBuffer[4];
  // The top bit of the stream id is reserved and is masked off.
  aFrame.Stream = ((static_cast<uint32_t>(FBuffer[5]) << 24) | (static_cast<uint32_t>(FBuffer[6]) << 16) |
                   (static_cast<uint32_t>(FBuffer[7]) << 8) | FBuffer[8]) &
                  0x7FFFFFFFu;
  aFrame.Payload.assign(FBuffer.begin() + 9, FBuffer.begin() + 9 + static_cast<std::ptrdiff_t>(length));
  FBuffer.erase(FBuffer.begin(), FBuffer.begin() + 9 + static_cast<std::ptrdiff_t>(length));
  // Every frame read is kept, so a test can look afterwards at what the client sent by using Find.
  Received.push_back(aFrame);
  return true;
}

// Frames of other types are consumed and stay only in Received; on return aFrame holds the last
// frame read.
bool TRawH2Session::WaitFrame(uint8_t aType, TRawFrame& aFrame, int aTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  for (;;) {
    if (!ReadFrame(aFrame, Remaining(deadline))) return false;
    if (aFrame.Type == aType) return true;
  }
}

// The decoder's dynamic table carries over between calls, so client header blocks must be decoded
// in the order the client sent them.
bool TRawH2Session::WaitRequest(TRawFrame& aFrame, TduxHTTP2_HeaderList& aHeaders, int aTimeoutMs) {
  if (!WaitFrame(H2TypeByte(Th2FrameType::h2ftHEADERS), aFrame, aTimeoutMs)) return false;
  aHeaders.Clear();
  FDecoder.DecodeBlock(aFrame.Payload.data(), aFrame.Payload.size(), aHeaders);
  return true;
}

// Keeps reading frames until Fill sees the connection end. ReadFrame's own result is ignored
// because a timeout on one frame is simply retried while time remains.
bool TRawH2Session::WaitClosed(int aTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  TRawFrame frame;
  while (!FClosed) {
    if (Remaining(deadline) == 0) return false;
    ReadFrame(frame, Remaining(deadline));
  }
  return true;
}

// SSL_write may take only part of the buffer, so it loops on the offset until every byte is
// written.
bool TRawH2Session::Send(const TBytes& aBytes) {
  std::size_t offset = 0;
  while (offset < aBytes.size()) {
    const int n = SSL_write(FSSL, aBytes.data() + offset, static_cast<int>(aBytes.size() - offset));
    if (n <= 0) return false;  // the client has gone; the script notices when it reads
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

// With a zero timeout each Fill makes a non-blocking poll, so the loop takes the complete frames
// already available and stops at the first that is not.
bool TRawH2Session::ReadArrived() {
  TRawFrame frame;
  while (ReadFrame(frame, 0)) {
  }
  return !FClosed;
}

void TRawH2Session::SendFrame(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TBytes& aPayload) {
  Send(RawFrameBytes(aType, aFlags, aStream, aPayload));
}

// Each setting is six bytes, a 16-bit id then a 32-bit value: {4, 1000} becomes 00 04 00 00 03 E8.
void TRawH2Session::SendSettings(const std::vector<std::pair<uint16_t, uint32_t>>& aValues) {
  TBytes payload;
  for (const auto& [id, value] : aValues) {
    payload.push_back(static_cast<uint8_t>(id >> 8));
    payload.push_back(static_cast<uint8_t>(id));
    const TBytes v = RawBe32(value);
    payload.insert(payload.end(), v.begin(), v.end());
  }
  SendFrame(H2TypeByte(Th2FrameType::h2ftSETTINGS), 0, 0, payload);
}

void TRawH2Session::SendSettingsAck() { SendFrame(H2TypeByte(Th2FrameType::h2ftSETTINGS), H2_FLAG_ACK, 0, {}); }

// The encoder's dynamic table changes as blocks are built, so blocks have to reach the client in
// the order they were built for its decoder to stay in step. Encode writes from offset 0 and
// reports in used how many bytes it wrote; the resize trims the rest.
TBytes TRawH2Session::Block(const TRawHeaders& aHeaders) {
  TduxHTTP2_HeaderList list;
  for (const auto& [name, value] : aHeaders) list.Add(name, value);
  TBytes block;
  std::size_t used = 0, count = 0;
  FEncoder.Encode(block, 0, list, used, count);
  block.resize(used);
  return block;
}

// END_HEADERS is always set, so the whole block goes in this one frame, with no CONTINUATION.
void TRawH2Session::SendHeaders(uint32_t aStream, const TRawHeaders& aHeaders, bool aEndStream) {
  const auto flags = static_cast<uint8_t>(H2_FLAG_END_HEADERS | (aEndStream ? H2_FLAG_END_STREAM : 0));
  SendFrame(H2TypeByte(Th2FrameType::h2ftHEADERS), flags, aStream, Block(aHeaders));
}

void TRawH2Session::SendData(uint32_t aStream, const TBytes& aData, bool aEndStream) {
  SendFrame(H2TypeByte(Th2FrameType::h2ftDATA), aEndStream ? H2_FLAG_END_STREAM : 0, aStream, aData);
}

// GOAWAY payload: the last stream id, then the error code, then the debug text as raw bytes.
void TRawH2Session::SendGoAway(uint32_t aLastStream, uint32_t aCode, const std::string& aDebug) {
  TBytes payload = RawBe32(aLastStream);
  const TBytes code = RawBe32(aCode);
  payload.insert(payload.end(), code.begin(), code.end());
  payload.insert(payload.end(), aDebug.begin(), aDebug.end());
  SendFrame(H2TypeByte(Th2FrameType::h2ftGOAWAY), 0, 0, payload);
}

void TRawH2Session::SendRSTStream(uint32_t aStream, uint32_t aCode) {
  SendFrame(H2TypeByte(Th2FrameType::h2ftRST_STREAM), 0, aStream, RawBe32(aCode));
}

void TRawH2Session::SendWindowUpdate(uint32_t aStream, uint32_t aIncrement) {
  SendFrame(H2TypeByte(Th2FrameType::h2ftWINDOW_UPDATE), 0, aStream, RawBe32(aIncrement));
}

// Requires the client's SETTINGS to be the first frame after the preface. It does not wait for the
// client's ACK of our settings.
bool TRawH2Session::Handshake(const std::vector<std::pair<uint16_t, uint32_t>>& aSettings) {
  if (!ReadPreface()) return false;
  TRawFrame frame;
  if (!ReadFrame(frame) || frame.Type != H2TypeByte(Th2FrameType::h2ftSETTINGS)) return false;
  SendSettings(aSettings);
  SendSettingsAck();
  return true;
}

// Answers on the request's own stream. If the HEADERS frame lacks END_STREAM, the request has a
// body, and DATA frames are read until one carries END_STREAM; each of those waits gets a fresh
// aTimeoutMs.
bool TRawH2Session::ServeOne(const std::string& aBody, int aTimeoutMs) {
  TRawFrame frame;
  TduxHTTP2_HeaderList headers;
  if (!WaitRequest(frame, headers, aTimeoutMs)) return false;
  // A request with a body: take the DATA up to END_STREAM.
  if (!(frame.Flags & H2_FLAG_END_STREAM)) {
    TRawFrame data;
    do {
      if (!WaitFrame(H2TypeByte(Th2FrameType::h2ftDATA), data, aTimeoutMs)) return false;
    } while (!(data.Flags & H2_FLAG_END_STREAM));
  }
  SendHeaders(frame.Stream,
              {{":status", "200"}, {"content-type", "text/plain"}, {"content-length", std::to_string(aBody.size())}},
              false);
  SendData(frame.Stream, TBytes(aBody.begin(), aBody.end()), true);
  return true;
}

// Each request may take up to 10 seconds to arrive; a timeout or the client's close ends the loop.
void TRawH2Session::ServeUntilClosed(const std::string& aBody) {
  while (ServeOne(aBody, 10000)) {
  }
}

const TRawFrame* TRawH2Session::Find(uint8_t aType) const {
  for (const auto& frame : Received) {
    if (frame.Type == aType) return &frame;
  }
  return nullptr;
}

// ---- Server -------------------------------------------------------------------------------------------------

TRawH2Server::TRawH2Server(std::string aALPN) : FALPN(std::move(aALPN)) {
  // A script writing to a client that has gone must see an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // mkdtemp replaces the XXXXXX in place. The folder holds the generated certificates and is
  // removed in the destructor.
  char folder[] = "/tmp/vantrel-rawh2-XXXXXX";
  if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
  FFolder = folder;
  const auto files = TduxSandboxCertificates::Ensure(FFolder);
  FCAFile = files.CAFile;
  // Requires TLS 1.2 or later, loads the server's chain and key, and selects ALPN against FALPN,
  // which lives as long as the context.
  FCtx = SSL_CTX_new(TLS_server_method());
  if (!FCtx) throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(FCtx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(FCtx, files.ServerCertFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(FCtx, files.ServerKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot load the test server certificate");
  SSL_CTX_set_alpn_select_cb(FCtx, SelectALPN, &FALPN);

  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 in the zeroed address lets the kernel choose a free port; getsockname then reads which
  // one was chosen, for Port and URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FListen, 8) != 0)
    throw std::runtime_error("cannot listen");
  socklen_t length = sizeof address;
  ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
  FPort = ntohs(address.sin_port);
  // A byte written to this pipe wakes both Run's poll and the drain loop's poll; see Stop.
  if (::pipe2(FStopPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// Stop comes first, so the thread no longer polls the descriptors that are being closed.
TRawH2Server::~TRawH2Server() {
  Stop();
  if (FListen >= 0) ::close(FListen);
  for (int fd : FStopPipe) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(FCtx);
  std::error_code ignored;
  std::filesystem::remove_all(FFolder, ignored);
}

// FScripts is set before the thread starts, and Run only reads it.
void TRawH2Server::Start(std::vector<TScript> aScripts) {
  FScripts = std::move(aScripts);
  FThread = std::thread([this] { Run(); });
}

// A second call, or a call made before Start, finds no joinable thread and returns.
void TRawH2Server::Stop() {
  if (!FThread.joinable()) return;
  const char stop = 1;
  [[maybe_unused]] const auto written = ::write(FStopPipe[1], &stop, 1);
  FThread.join();
}

std::string TRawH2Server::URL(const std::string& aPath) const {
  return "https://127.0.0.1:" + std::to_string(FPort) + aPath;
}

// FFinished counts every accepted connection, including those whose TLS handshake failed, so
// aCount is a count of connections.
bool TRawH2Server::WaitScripts(int aCount, int aTimeoutMs) {
  std::unique_lock<std::mutex> g(FLock);
  return FCond.wait_for(g, std::chrono::milliseconds(aTimeoutMs), [&] { return FFinished >= aCount; });
}

std::string TRawH2Server::Failure() const {
  std::lock_guard<std::mutex> g(FLock);
  return FFailure;
}

// Only the first failure is kept; later ones are dropped.
void TRawH2Server::Fail(const std::string& aWhat) {
  std::lock_guard<std::mutex> g(FLock);
  if (FFailure.empty()) FFailure = aWhat;
}

// Connections are served one at a time: the next accept waits until the previous script and its
// close are done.
void TRawH2Server::Run() {
  for (;;) {
    pollfd p[2] = {{FListen, POLLIN, 0}, {FStopPipe[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Any event on the stop pipe ends the thread, even with a connection waiting.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Index 0 is the first accepted connection. With scripts {A, B}, the first connection runs A,
    // and the second and every later one run B.
    const int index = FAccepted.fetch_add(1);
    SSL* ssl = SSL_new(FCtx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      TRawH2Session session(ssl, fd);
      const TScript script =
          FScripts.empty() ? TScript() : FScripts[std::min<std::size_t>(index, FScripts.size() - 1)];
      try {
        // An exception from the script is recorded, and the connection is still closed and
        // counted.
        if (script) script(session);
      } catch (const std::exception& e) {
        Fail(e.what());
      }
      SSL_shutdown(ssl);
      // A socket closed with bytes of the client still unread goes out as a reset, which may overtake what the
      // script sent last. So the close is graceful: our side ends, the client's last frames are read and
      // dropped until it closes too (bounded, and cut short by Stop).
      ::shutdown(fd, SHUT_WR);
      // Draining lasts at most 5000 ms. It ends early when the client closes, on a read error, or
      // when Stop writes to the pipe.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd d[2] = {{fd, POLLIN, 0}, {FStopPipe[0], POLLIN, 0}};
        if (::poll(d, 2, static_cast<int>(left)) <= 0 || d[1].revents) break;
        char sink[4096];
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) break;
      }
    }
    // This is also reached after a failed handshake: the SSL object and the socket are released
    // and the connection counts as finished.
    SSL_free(ssl);
    ::close(fd);
    {
      std::lock_guard<std::mutex> g(FLock);
      ++FFinished;
    }
    // Notified after the lock is released; WaitScripts rechecks FFinished under the lock.
    FCond.notify_all();
  }
}
