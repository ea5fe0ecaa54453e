#pragma once
// The HTTP/2 client side of one connection, and nothing else: it turns the bytes that arrive into events and
// replies (Receive), requests into bytes (Submit, Produce), and the passing of time into time-outs (NextDeadline,
// OnTimer). No socket, no thread, no lock and no clock of its own: whoever owns the socket drives it, in the
// manner of nghttp2's mem_recv/mem_send. Every stream submitted ends in exactly one reply event, a reply or the
// reason none came, unless the caller cancels it.
//
// The frames are read and written by the frame classes of duxHTTP2_Frame.h and the header blocks by the HPACK
// contexts of duxHTTP2_HPACK.h; the checks and their messages are those of the connection client.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "duxHTTP2_Frame.h"
#include "duxHTTP2_HPACK.h"
#include "h2/duxH2_Message.h"

using TduxH2Clock = std::chrono::steady_clock;
using TduxH2Time = TduxH2Clock::time_point;

class TduxH2Settings {
public:
  // ---- Sent in our SETTINGS (only what differs from the protocol's defaults goes on the wire)
  bool EnablePush = true;
  uint32_t HeaderTableSize = H2_DEFAULT_HEADER_TABLE_SIZE;
  int64_t MaxConcurrentStreams = H2_UNLIMITED;
  uint32_t MaxFrameSize = H2_DEFAULT_MAX_FRAME_SIZE;
  // The largest reply header list taken (name + value + 32 per field), also the largest header block; past it:
  // ENHANCE_YOUR_CALM. H2_UNLIMITED: no limit.
  int64_t MaxHeaderListSize = 256 * 1024;

  // ---- Kept to ourselves
  // Pushed streams held at once; further promises are refused with RST_STREAM REFUSED_STREAM.
  int64_t MaxPushedStreams = 100;
  // CONTINUATION frames one header block may have (0: 16 and one per 4 KiB of MaxHeaderListSize).
  uint32_t MaxContinuationFrames = 0;
  // The server's SETTINGS must come within this time of the start.
  std::chrono::milliseconds SettingsTimeout{10000};
  // A reply is waited for while bytes of its stream keep coming: the wait ends once none came for ResponseIdle,
  // and after ResponseTotal in any case. Both are counted from the moment the request's HEADERS went out.
  std::chrono::milliseconds ResponseIdle{10000};
  std::chrono::milliseconds ResponseTotal{600000};
};

enum class Th2EventKind : unsigned char {
  h2evSettings,         // the server's SETTINGS (acknowledged)
  h2evSettingsAck,      // the server acknowledged ours
  h2evPing,             // a PING of the server (answered with the same payload)
  h2evPingAck,          // the answer to one of our PINGs
  h2evHeaders,          // the reply's header fields arrived (Status, Headers)
  h2evData,             // Length bytes of the reply's body arrived
  h2evPushPromise,      // the server promised stream Stream (Headers: the promised request) on Associated
  h2evReset,            // the server reset the stream (Code)
  h2evGoAway,           // the server is going away (LastStream, Code, Text: its debug data)
  h2evReply,            // the stream is over: Reply holds the reply or why none came
  h2evConnectionError,  // the connection ended for a protocol error (Code, Text); our GOAWAY is in the output
};

class TduxH2Event {
public:
  Th2EventKind Kind = Th2EventKind::h2evReply;
  uint32_t Stream = 0;
  uint32_t Associated = 0;
  uint32_t LastStream = 0;
  Th2ErrorCodes Code = Th2ErrorCodes::h2erNO_ERROR;
  int Status = 0;
  std::size_t Length = 0;
  std::string Text;
  TduxH2HeaderPairs Headers;
  std::array<uint8_t, 8> Ping{};
  TResponse Reply;
};

using TduxH2Events = std::vector<TduxH2Event>;

class TduxH2Session {
public:
  // Receive windows granted on top of the protocol's 65535 bytes, once for the connection and for each reply
  // whose body may be larger than the default window, and the sum of given-back bytes worth a WINDOW_UPDATE.
  static constexpr uint32_t kWindowGrant = 16 * 1024 * 1024 - 65535;
  static constexpr uint64_t kWindowUpdateBatch = 4 * 1024 * 1024;
  // The largest announced body for which the buffer is reserved up front.
  static constexpr uint64_t kMaxBodyReserve = 256ull * 1024 * 1024;
  static constexpr const char* kSettingsMissing = "The server never sent its SETTINGS.";

  // The preface, our SETTINGS and the connection's window grant are the first bytes Produce hands out.
  explicit TduxH2Session(const TduxH2Settings& aSettings = TduxH2Settings(),
                         std::function<TduxH2Time()> aClock = [] { return TduxH2Clock::now(); });
  ~TduxH2Session();
  TduxH2Session(const TduxH2Session&) = delete;
  TduxH2Session& operator=(const TduxH2Session&) = delete;

  // Takes the bytes that arrived and appends what they mean to aEvents. A protocol error of the server ends
  // the stream (RST_STREAM) or the connection (GOAWAY, h2evConnectionError and every stream's reply); nothing
  // is raised for it. Once the session is closed, bytes are ignored.
  void Receive(const uint8_t* aData, std::size_t aLength, TduxH2Events& aEvents);
  void Receive(const TBytes& aBytes, TduxH2Events& aEvents) { Receive(aBytes.data(), aBytes.size(), aEvents); }
  // Opens a stream for the request and returns its identifier; its HEADERS (and what the windows allow of the
  // body) are in the next Produce, or wait for a stream slot when the server's MAX_CONCURRENT_STREAMS is
  // reached. 0 when the session takes no new stream (GOAWAY, an error, Close): the request was not sent.
  // Raises EduxHTTPInvalidHeader ("Invalid header value: <name>") for a field with CR, LF or NUL, before
  // anything changes.
  uint32_t Submit(TRequest aRequest);
  // Appends every byte there is to send to aOut; true when there were any.
  bool Produce(TBytes& aOut);
  bool WantsWrite() const { return !FOut.empty(); }
  // The earliest time OnTimer has something to do, or none.
  std::optional<TduxH2Time> NextDeadline() const;
  // Ends the waits that have run out by aNow (the SETTINGS wait, the replies' idle and total limits).
  void OnTimer(TduxH2Time aNow, TduxH2Events& aEvents);

  // The stream is given up: RST_STREAM CANCEL, and no reply event for it.
  void Cancel(uint32_t aStream);
  void Ping(const std::array<uint8_t, 8>& aPayload = {});
  // GOAWAY with the code and the description as debug data; every open stream ends as h2fLost (h2fNotSent
  // when it never went out). The driver closes the socket once the output is written.
  void Close(Th2ErrorCodes aCode, const std::string& aDescription, TduxH2Events& aEvents);
  // The socket is gone: every open stream ends as h2fLost (h2fNotProcessed above a GOAWAY's last stream,
  // h2fNotSent when it never went out).
  void ConnectionLost(TduxH2Events& aEvents);

  // False once the session takes no new stream.
  bool Usable() const { return !FClosed && !FGoAway; }
  // Closed: nothing more is read; the output still holds what must be written before the socket closes.
  bool Closed() const { return FClosed; }
  // Nothing is open any more on a session that takes no new stream: the driver may close the socket.
  bool Finished() const { return !Usable() && FStreams.empty(); }
  bool SettingsReceived() const { return FSettingsReceived; }
  // The server's SETTINGS as received (the protocol's defaults until then).
  const TduxHTTP2_Frame_Settings& ServerSettings() const { return FPeerSettings; }
  int64_t GoAwayLastStream() const { return FGoAwayLast; }
  std::size_t OpenStreams() const { return FStreams.size(); }
  // Send windows (for tests and the driver's statistics).
  int64_t ConnectionSendWindow() const { return FSendWindow; }

  // Decoders for replies with a content-encoding; none by default (bodies stay as they came).
  void SetBodyDecoderFactory(TduxH2BodyDecoderFactory aFactory) { FDecoderFactory = std::move(aFactory); }

private:
  enum class TState : unsigned char { Queued, Open, Reserved };
  struct TStream {
    uint32_t Id = 0;
    TState State = TState::Queued;
    bool Pushed = false;
    bool Head = false;
    bool HeadersReceived = false;
    bool UploadDone = true;
    // The request until its HEADERS go out.
    std::unique_ptr<TRequest> Request;
    // The body still to send, with its offset (the frame writer of DATA).
    std::unique_ptr<TduxHTTP2_Frame_Data> Upload;
    int64_t SendWindow = 0;
    // Receive side: bytes taken and not yet given back, and whether the stream holds our grant.
    uint64_t Unacked = 0;
    bool Granted = false;
    int64_t ContentLength = -1;
    uint64_t WireBody = 0;
    std::unique_ptr<TduxH2BodyDecoder> Decoder;
    TResponse Reply;
    TduxH2Time Started{};
    TduxH2Time LastBytes{};
    bool Timed = false;
  };
  struct TFrameHeader {
    uint32_t Length = 0;
    Th2FrameType Type = Th2FrameType::h2ftUNKNOWN;
    uint8_t RawType = 0;
    uint8_t Flags = 0;
    uint32_t Stream = 0;
  };

  void Emit(const TBytes& aBytes);
  void WriteRST(uint32_t aStream, Th2ErrorCodes aCode);
  void WriteGoAway(Th2ErrorCodes aCode, const std::string& aDebug);
  void WriteWindowUpdate(uint32_t aStream, uint64_t aIncrement);
  void SendHeaders(TStream& aStream);
  void StartQueued();
  void SendData();
  std::size_t SentRequests() const;

  // Runs the action; a protocol error it raises ends the stream or the connection. False after an error.
  template <class F>
  bool Guard(F&& aAction);
  // True when the payload is to be processed (false for a frame that is skipped).
  bool CheckFrameHeader(const TFrameHeader& aHeader);
  void ProcessFrame(const TFrameHeader& aHeader, const uint8_t* aPayload);
  void OnData(const TFrameHeader& aHeader, const uint8_t* aPayload);
  void OnHeaderBlockStart(const TFrameHeader& aHeader, const uint8_t* aPayload);
  void OnContinuation(const TFrameHeader& aHeader, const uint8_t* aPayload);
  void FinishHeaders(uint32_t aStream, bool aEndStream, const uint8_t* aBlock, std::size_t aLength);
  void FinishPushPromise(uint32_t aStream, uint32_t aPromised, const uint8_t* aBlock, std::size_t aLength);
  void OnRSTStream(const TFrameHeader& aHeader, const uint8_t* aPayload);
  void OnSettings(const TFrameHeader& aHeader, const uint8_t* aPayload);
  void OnPing(const TFrameHeader& aHeader, const uint8_t* aPayload);
  void OnGoAway(const TFrameHeader& aHeader, const uint8_t* aPayload);
  void OnWindowUpdate(const TFrameHeader& aHeader, const uint8_t* aPayload);
  void ConsumeWindow(uint32_t aStream, uint32_t aLength, bool aEndStream);
  void ConsumeConnectionWindow(uint32_t aLength);
  void CompleteStream(TStream& aStream);
  void CheckContentLength(const TStream& aStream, bool aComplete) const;

  TStream* Find(uint32_t aStream);
  bool IsIdle(uint32_t aStream) const;
  bool IsClosedStream(uint32_t aStream) const;
  uint32_t MaxContinuationFrames() const;
  // Ends the stream with a reply event that says why; the stream is forgotten.
  void EndStream(uint32_t aStream, Th2Failure aFailure, Th2ErrorCodes aCode, const std::string& aDetail);
  void DeliverReply(TStream& aStream);
  void StreamError(uint32_t aStream, Th2ErrorCodes aCode, const std::string& aMessage);
  void ConnectionError(Th2ErrorCodes aCode, const std::string& aMessage);
  void EndAll(Th2Failure aSent, Th2ErrorCodes aCode, const std::string& aDetail);

  TduxH2Settings FSettings;
  std::function<TduxH2Time()> FClock;
  TduxH2Time FStartedAt;
  TduxH2Events* FEvents = nullptr;
  TBytes FOut;

  TduxHTTP2_HPACK FEncoder;
  TduxHTTP2_HPACK FDecoder;
  // The frame objects that read payloads (and keep the server's SETTINGS as they accumulate) and write frames.
  TduxHTTP2_Frame_Settings FPeerSettings{Th2FrameRole::h2frClientRead};
  TduxHTTP2_Frame_Headers FReadHeaders{Th2FrameRole::h2frClientRead};
  TduxHTTP2_Frame_PushPromise FReadPromise{Th2FrameRole::h2frClientRead};
  TduxHTTP2_Frame_Priority FReadPriority{Th2FrameRole::h2frClientRead};
  TduxHTTP2_Frame_RSTStream FReadRST{Th2FrameRole::h2frClientRead};
  TduxHTTP2_Frame_Ping FReadPing{Th2FrameRole::h2frClientRead};
  TduxHTTP2_Frame_GoAway FReadGoAway{Th2FrameRole::h2frClientRead};
  TduxHTTP2_Frame_WindowUpdate FReadWindowUpdate{Th2FrameRole::h2frClientRead};
  TduxHTTP2_Frame_Continuation FReadContinuation{Th2FrameRole::h2frClientRead};

  std::map<uint32_t, TStream> FStreams;
  std::deque<uint32_t> FQueued;   // streams whose HEADERS wait for a slot, in the order submitted
  std::vector<uint32_t> FUploads;  // streams with body bytes still to send, in the order submitted
  uint32_t FNextStream = 1;
  uint32_t FHighestPromised = 0;

  // Reading: an incomplete frame left over from earlier calls, and the state of the connection.
  TBytes FInput;
  bool FHaveHeader = false;
  bool FProcessPayload = false;
  TFrameHeader FCurrent;
  bool FFirstFrame = true;
  bool FSettingsReceived = false;
  bool FClosed = false;
  bool FGoAway = false;
  bool FGoAwaySent = false;
  int64_t FGoAwayLast = -1;
  // The header block being read: the frame that opened it, its stream, its bytes and CONTINUATION frames.
  bool FInBlock = false;
  Th2FrameType FBlockType = Th2FrameType::h2ftUNKNOWN;
  uint32_t FBlockStream = 0;
  uint32_t FBlockPromised = 0;
  bool FBlockEndStream = false;
  TBytes FBlock;
  std::size_t FBlockBytes = 0;
  uint32_t FBlockContinuations = 0;

  // Flow control: what we may send, and what the connection took that was not given back yet.
  int64_t FSendWindow = H2_DEFAULT_WINDOW_SIZE;
  uint64_t FConnectionUnacked = 0;

  TduxH2BodyDecoderFactory FDecoderFactory;
};
