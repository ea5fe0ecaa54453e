#pragma once
// A scripted HTTP/2 server for the client tests: TLS with ALPN on loopback, raw frames in and out, one script
// per accepted connection. It lets a test send exactly the frames a misbehaving server would send and check
// what the client answers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "duxHTTP2_HPACK.h"
#include "duxHTTP2_Protocol.h"

struct ssl_ctx_st;
struct ssl_st;

struct TRawFrame {
  uint8_t Type = 0;
  uint8_t Flags = 0;
  uint32_t Stream = 0;
  TBytes Payload;
};

using TRawHeaders = std::vector<std::pair<std::string, std::string>>;

TBytes RawFrameBytes(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TBytes& aPayload);
TBytes RawBe32(uint32_t aValue);

// One accepted connection, seen from the server.
class TRawH2Session {
public:
  TRawH2Session(ssl_st* aSSL, int aFd);

  // The client's 24-byte preface.
  bool ReadPreface(int aTimeoutMs = 5000);
  // The next frame; false on timeout or when the client has closed.
  bool ReadFrame(TRawFrame& aFrame, int aTimeoutMs = 5000);
  // Reads until a frame of the type arrives; frames read on the way are kept in Received.
  bool WaitFrame(uint8_t aType, TRawFrame& aFrame, int aTimeoutMs = 5000);
  // Reads until the client's next HEADERS frame and decodes its block.
  bool WaitRequest(TRawFrame& aFrame, TduxHTTP2_HeaderList& aHeaders, int aTimeoutMs = 5000);
  // True when the client closes the connection within the time (every frame read on the way is kept).
  bool WaitClosed(int aTimeoutMs = 5000);

  // False when the client has gone (the bytes could not all be written).
  bool Send(const TBytes& aBytes);
  void SendFrame(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TBytes& aPayload);
  void SendSettings(const std::vector<std::pair<uint16_t, uint32_t>>& aValues = {});
  void SendSettingsAck();
  TBytes Block(const TRawHeaders& aHeaders);
  void SendHeaders(uint32_t aStream, const TRawHeaders& aHeaders, bool aEndStream);
  void SendData(uint32_t aStream, const TBytes& aData, bool aEndStream);
  void SendGoAway(uint32_t aLastStream, uint32_t aCode, const std::string& aDebug = {});
  void SendRSTStream(uint32_t aStream, uint32_t aCode);
  void SendWindowUpdate(uint32_t aStream, uint32_t aIncrement);

  // Preface, the client's SETTINGS, our SETTINGS (with the values) and our ACK.
  bool Handshake(const std::vector<std::pair<uint16_t, uint32_t>>& aSettings = {});
  // Waits for one request and answers it: 200, text/plain, the body.
  bool ServeOne(const std::string& aBody = "ok", int aTimeoutMs = 5000);
  // Serves requests until the client closes.
  void ServeUntilClosed(const std::string& aBody = "ok");

  // Reads the frames that have already arrived, without waiting; false once the client has closed.
  bool ReadArrived();
  bool Closed() const { return FClosed; }

  // The first frame of the type among those read so far, or none.
  const TRawFrame* Find(uint8_t aType) const;
  std::vector<TRawFrame> Received;

private:
  bool Fill(std::size_t aCount, int aTimeoutMs);
  ssl_st* FSSL;
  int FFd;
  TBytes FBuffer;
  bool FClosed = false;
  TduxHTTP2_HPACK FEncoder;
  TduxHTTP2_HPACK FDecoder;
};

// The server: one thread, connections served one after the other, each by the script of its index (the last
// script serves every later connection).
class TRawH2Server {
public:
  using TScript = std::function<void(TRawH2Session&)>;

  // aALPN: the protocol selected when the client offers it ("h2"), or another one to refuse h2.
  explicit TRawH2Server(std::string aALPN = "h2");
  ~TRawH2Server();
  TRawH2Server(const TRawH2Server&) = delete;
  TRawH2Server& operator=(const TRawH2Server&) = delete;

  void Start(std::vector<TScript> aScripts);
  void Stop();
  uint16_t Port() const { return FPort; }
  std::string URL(const std::string& aPath) const;
  const std::string& CAFile() const { return FCAFile; }
  int Accepted() const { return FAccepted.load(); }
  // Waits until that many scripts have ended.
  bool WaitScripts(int aCount, int aTimeoutMs = 10000);
  // A failure noted by a script (empty when none).
  std::string Failure() const;
  void Fail(const std::string& aWhat);

private:
  void Run();
  std::string FALPN;
  std::string FFolder;
  std::string FCAFile;
  ssl_ctx_st* FCtx = nullptr;
  int FListen = -1;
  int FStopPipe[2] = {-1, -1};
  uint16_t FPort = 0;
  std::vector<TScript> FScripts;
  std::thread FThread;
  std::atomic<int> FAccepted{0};
  mutable std::mutex FLock;
  std::condition_variable FCond;
  int FFinished = 0;
  std::string FFailure;
};

// Waits for a condition that another thread makes true; checks it whenever Signal is called.
class TSignal {
public:
  // Notifies under the lock: a waiter that returns and destroys the signal cannot overtake the notification.
  void Signal() {
    std::lock_guard<std::mutex> g(FLock);
    ++FCount;
    FCond.notify_all();
  }
  template <class P>
  bool WaitFor(P aPredicate, int aTimeoutMs = 10000) {
    std::unique_lock<std::mutex> g(FLock);
    return FCond.wait_for(g, std::chrono::milliseconds(aTimeoutMs), aPredicate);
  }
  std::mutex& Lock() { return FLock; }

private:
  std::mutex FLock;
  std::condition_variable FCond;
  int FCount = 0;
};
