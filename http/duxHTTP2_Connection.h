#pragma once
// The HTTP/2 client connection: one object per TCP/TLS connection that checks ALPN, sends the preface and
// SETTINGS, writes each request as a new client stream, assembles the responses, keeps the flow-control
// windows, answers PING and SETTINGS, reports GOAWAY, RST_STREAM and PUSH_PROMISE, and lets one blocking caller
// wait for its stream. Beside it: the settings sent at connect, the response of the last blocking call, the
// request queue of the queued verbs and the property objects their events receive.
//
// Locks of TduxHTTP2ConnectionClient, in the order they may be taken (a lock is only ever taken while holding
// locks above it, never one below it):
//   1. FRequestLock           one request written at a time (stream identifiers go out in increasing order)
//   2. the reader's lock      FrameRead().Lock(): stream records; its events run with it held
//   3. the writer's lock      FrameWrite().Lock(): HPACK encoder, send windows, queued DATA
//   4. FWaitLock, FStateLock, FWindowLock, FRefusedLock, FDeferredLock
//                             leaves: nothing else is taken while one of them is held
//   5. FOutLock               a leaf: the outbox, filled under 2 or 3
// FSendLock is taken only with none of 1-4 held (it waits for the socket): Flush holds it to write the outbox
// in order, taking only FOutLock inside. So no socket write ever happens under a processor's lock: frames are
// collected in the outbox under the locks and written by Flush after them, in the order they were produced.
// The response wait sleeps on FWaitLock alone; events (FEvents) are called with no lock of ours held.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "duxHTTP2_Classes.h"
#include "duxHTTP2_Frame.h"
#include "duxTCP_Client.h"

// ---- Settings sent at connect -------------------------------------------------------------------------------

// Our SETTINGS. The defaults are the protocol's but for MaxHeaderListSize, so the frame sent after the preface
// carries that one parameter.
class TduxHTTP2Settings {
public:
  static constexpr int64_t kDefaultMaxHeaderListSize = 256 * 1024;
  static constexpr int64_t kDefaultMaxPushedStreams = 100;

  bool EnableConnectProtocol = false;
  bool EnablePush = true;
  uint32_t HeaderTableSize = H2_DEFAULT_HEADER_TABLE_SIZE;
  uint32_t InitialWindowSize = static_cast<uint32_t>(H2_DEFAULT_WINDOW_SIZE);
  int64_t MaxConcurrentStreams = H2_UNLIMITED;
  uint32_t MaxFrameSize = H2_DEFAULT_MAX_FRAME_SIZE;
  // The largest response header list we take (name + value + 32 per field), and the largest header block.
  // Advertised; a server that sends more ends the connection with ENHANCE_YOUR_CALM. H2_UNLIMITED: no limit.
  int64_t MaxHeaderListSize = kDefaultMaxHeaderListSize;
  // Not sent: how many pushed streams the client holds at once; further promises are refused (RST_STREAM
  // REFUSED_STREAM). H2_UNLIMITED: no limit.
  int64_t MaxPushedStreams = kDefaultMaxPushedStreams;
  // Not sent: the most a response body may inflate to (content-encoding gzip or deflate, inflated as it
  // arrives); a larger one is reset and its call gets no reply. A compression bomb costs no more than this.
  uint64_t MaxResponseBodySize = kDefaultMaxResponseBodySize;
  static constexpr uint64_t kDefaultMaxResponseBodySize = 512ull * 1024 * 1024;
  void Assign(const TduxHTTP2Settings& aSource) { *this = aSource; }
};

// ---- Text helpers shared by the client ----------------------------------------------------------------------

// "no error", "protocol error", ... for the codes 0 to 13; empty for any other.
std::string H2ErrorDescription(Th2ErrorCodes aCode);
// The "charset" parameter of a content-type value ("" when it names none).
std::string H2CharsetOf(const std::string& aContentType);
// The body decoded with the character set into UTF-8 text. No charset, or an unknown one, reads as UTF-8.
std::string H2DecodeText(const TBytes& aBytes, const std::string& aCharset);
// Inflates a body sent with content-encoding "gzip" or "deflate" (zlib or raw deflate); other encodings and
// bodies that do not inflate are returned unchanged. True when the body was inflated.
bool H2InflateBody(const std::string& aContentEncoding, TBytes& aBody);

// ---- Why a blocking call got no response --------------------------------------------------------------------

enum class Th2NoReply : unsigned char {
  h2nrNone,             // a response arrived
  h2nrTimeout,          // the response wait ran out
  h2nrReset,            // the server reset the stream
  h2nrRefused,          // the server reset the stream with REFUSED_STREAM: it did not process it
  h2nrNotProcessed,     // GOAWAY named a last stream below ours: the server did not process it
  h2nrGoAway,           // GOAWAY with an error ended the connection; the server may have processed the request
  h2nrNotSent,          // the connection was closing before the request was written
  h2nrLost,             // the connection went before the response; the server may have processed the request
  h2nrProtocolError,    // the response broke the protocol (the stream or the connection was ended for it)
  h2nrSettingsMissing,  // the server never sent its SETTINGS
  h2nrBadBody,          // the body did not decode or would inflate past the bound (the stream was reset)
};

// "NO_ERROR", "PROTOCOL_ERROR", ... for the codes 0 to 13; "0x" and the hexadecimal value for any other.
std::string H2ErrorName(Th2ErrorCodes aCode);

class TduxHTTP2NoReply {
public:
  Th2NoReply Reason = Th2NoReply::h2nrNone;
  // The code of the RST_STREAM or GOAWAY that ended the wait.
  Th2ErrorCodes Code = Th2ErrorCodes::h2erNO_ERROR;
  // The protocol error found in the response.
  std::string Detail;

  // The server provably did not process the request: it may be sent again, whatever its method.
  bool NotProcessed() const;
  // The server may or may not have processed it: only an idempotent request may be sent again.
  bool MayHaveBeenProcessed() const;
  // The fixed text that names why, e.g. "No reply: the response timed out.".
  std::string Message() const;
};

// ---- The response of a blocking call ------------------------------------------------------------------------

class TduxHTTP2Response {
public:
  // The body, created on first use.
  TduxBytesStream& Content();
  bool HasContent() const { return FContent != nullptr || FBody != nullptr; }
  // Takes the body over; the stream Content is made from it (sharing its bytes) when somebody asks for it.
  void SetBody(std::shared_ptr<TBytes> aBody);
  // Hands the body over (null when there is none); a Content stream already made keeps its bytes.
  std::shared_ptr<TBytes> TakeBody();
  // The Content stream if it has been made, else none.
  TduxBytesStream* ContentIfMade() const { return FContent.get(); }
  // The header fields as name=value entries, pseudo-headers included, created on first use.
  TduxHTTP2_HeaderList& Headers();
  // ":status" as an integer; 0 when absent or not a number.
  int Status() const;
  // The "charset" parameter of the "content-type" header.
  std::string Charset() const;
  void Clear();

private:
  std::unique_ptr<TduxBytesStream> FContent;
  std::shared_ptr<TBytes> FBody;
  std::unique_ptr<TduxHTTP2_HeaderList> FHeaders;
};

// A completed stream, taken out of the reading processor's records when it completes, so that whoever
// receives it (the waiting caller, or an event delivered later on another thread) owns everything it holds.
class TduxHTTP2StreamResult {
public:
  uint32_t StreamIdentifier = 0;
  bool HasRequest = false;
  TduxHTTP2Request Request;
  TduxHTTP2_HeaderList Headers;
  bool HasData = false;
  TBytes Data;
  // Set for a pushed response: the header fields of the push promise.
  bool Pushed = false;
  TduxHTTP2_HeaderList PushPromise;
  int Status() const;
};

// ---- Event property objects ---------------------------------------------------------------------------------

class TduxHTTP2RequestProperty {
public:
  Th2Methods Method = Th2Methods::h2meGet;
  TduxHTTP2Request Request;
  std::string URL;
};

class TduxHTTP2ResponseProperty {
public:
  // Response header fields as name=value entries.
  TduxHTTP2_HeaderList Headers;
  // The body; a "gzip" or "deflate" content-encoding has been undone.
  TBytes Data;
  // The push promise's header fields when the response was pushed.
  TduxHTTP2_HeaderList PushPromise;

  // Body as text in the default text encoding (UTF-8 here), and decoded as UTF-8.
  std::string DataString() const;
  std::string DataUTF8() const;
  std::string Charset() const;
  int Status() const;
};

class TduxHTTP2ResponseFragmentProperty {
public:
  TBytes Bytes;
  std::string DataString() const;
};

class TduxHTTP2GoAwayProperty {
public:
  uint32_t LastStreamId = 0;
  Th2ErrorCodes ErrorCode = Th2ErrorCodes::h2erNO_ERROR;
  std::string ErrorDescription;
  std::string AdditionalDebugData;
};

class TduxHTTP2RSTStreamProperty {
public:
  uint32_t StreamIdentifier = 0;
  Th2ErrorCodes ErrorCode = Th2ErrorCodes::h2erNO_ERROR;
  std::string ErrorDescription;
};

// ---- Request queue ------------------------------------------------------------------------------------------

// One queued request. Its key is a new GUID of 32 hexadecimal digits and stays the same across retries.
class TduxHTTP2_Request : public TduxQueueItemBase {
public:
  TduxHTTP2_Request(Th2Methods aMethod, const std::string& aURL, const TduxHTTP2Request* aRequest,
                    const TduxBytesStream* aSource);

  Th2Methods Method() const { return FMethod; }
  // How often the request has been sent.
  int NumReq() const { return FNumReq; }
  void SetNumReq(int aValue) { FNumReq = aValue; }
  const TduxHTTP2Request& Request() const { return FRequest; }
  // The body (a copy of the whole source), or none. Shared, so that a send in progress keeps it alive even
  // when the entry goes meanwhile.
  const std::shared_ptr<const TduxBytesStream>& Source() const { return FSource; }
  const std::string& URL() const { return FURL; }

private:
  Th2Methods FMethod;
  int FNumReq = 0;
  TduxHTTP2Request FRequest;
  std::shared_ptr<const TduxBytesStream> FSource;
  std::string FURL;
};

// The queue of requests for the request thread, and the list of those sent and not yet answered: an entry may be
// in both at once (a retry waiting to go out again), so they share it. A thread that finds the queue empty
// sleeps on its signal, which every addition, every change of Enabled and Wake raise.
class TduxHTTP2_Requests {
public:
  using TItem = std::shared_ptr<TduxHTTP2_Request>;

  bool Enabled() const;
  void SetEnabled(bool aValue);
  TItem AddRequest(Th2Methods aMethod, const std::string& aURL, const TduxHTTP2Request* aRequest,
                   const TduxBytesStream* aSource);
  // Appends an existing entry (a retry keeps its identity).
  void Append(TItem aRequest);
  // The first entry when enabled and not empty, else none.
  TItem GetRequest() const;
  TItem Find(const std::string& aID) const;
  void Remove(const std::string& aID);
  std::size_t Count() const;
  // A copy of the entries, in order.
  std::vector<TItem> Items() const;
  void Clear();
  // The signal count; pass it to WaitSignal to sleep until something changes after it was read.
  uint64_t SignalCount() const;
  void WaitSignal(uint64_t aSeen, const std::function<bool()>& aStop);
  void Wake();

private:
  void Signal();
  mutable std::mutex FLock;  // the entries, FEnabled and the signal
  std::condition_variable FSignalCond;
  std::vector<TItem> FItems;
  bool FEnabled = false;
  uint64_t FSignalCount = 0;
};

// ---- The connection -----------------------------------------------------------------------------------------

class TduxHTTP2ConnectionClient;

using TduxHTTP2ClientCommandEvent =
    std::function<void(TduxHTTP2ConnectionClient* Connection, TduxTCPCommands Command, const TBytes& Bytes)>;

// What the connection tells its owner. Each is called on the transport's I/O thread after the incoming bytes
// have been processed (no lock of the connection is held), except OnBeforeRequest, which runs on the thread
// that writes the request.
class TduxHTTP2ConnectionEvents {
public:
  virtual ~TduxHTTP2ConnectionEvents() = default;
  virtual void ConnectionConnect(TduxHTTP2ConnectionClient&) {}
  virtual void ConnectionGoAway(TduxHTTP2ConnectionClient&, const TduxHTTP2GoAwayProperty&) {}
  virtual void ConnectionRSTStream(TduxHTTP2ConnectionClient&, const TduxHTTP2RSTStreamProperty&) {}
  virtual void ConnectionStreamResponse(TduxHTTP2ConnectionClient&, std::shared_ptr<TduxHTTP2StreamResult>) {}
  virtual void ConnectionStreamResponseFragment(TduxHTTP2ConnectionClient&, const TduxHTTP2Request*,
                                                uint32_t /*aStream*/, const TBytes&) {}
  virtual void ConnectionPushPromise(TduxHTTP2ConnectionClient&, TduxHTTP2_Frame_PushPromise&, bool& /*Cancel*/) {}
  virtual void ConnectionException(TduxHTTP2ConnectionClient&, const std::string& /*aMessage*/,
                                   std::exception_ptr) {}
  virtual void ConnectionBeforeRequest(TduxHTTP2ConnectionClient&, std::vector<std::string>& /*Headers*/) {}
};

class TduxHTTP2ConnectionClient : public TduxTCPConnectionClient {
public:
  // The response wait: an idle limit that every byte of the response restarts, and a cap on the whole wait.
  static constexpr uint32_t kResponseTimeout = 10000;
  static constexpr uint32_t kResponseTotalTimeout = 600000;
  // How long after the preface the server's SETTINGS may take before a waiting request gives up.
  static constexpr uint32_t kSettingsTimeout = 10000;
  static constexpr const char* kSettingsMissing = "The server never sent its SETTINGS.";

  explicit TduxHTTP2ConnectionClient(std::shared_ptr<TduxIdTCPClient> aClient);
  ~TduxHTTP2ConnectionClient() override;

  // Requests. A response stream makes the call blocking: it writes the request and waits for the response
  // while bytes of it keep arriving (see SetResponseTimeouts); true when one arrived (its body is then in
  // aResponseContent and in Response()). Without one the request is only written and its response is reported
  // through the events.
  bool Get(const std::string& aPath, TduxBytesStream* aResponseContent, TduxHTTP2Request* aRequest);
  bool Delete(const std::string& aPath, TduxBytesStream* aResponseContent, TduxHTTP2Request* aRequest);
  bool Options(const std::string& aPath, TduxBytesStream* aResponseContent, TduxHTTP2Request* aRequest);
  bool Trace(const std::string& aPath, TduxBytesStream* aResponseContent, TduxHTTP2Request* aRequest);
  bool Connect(const std::string& aPath, TduxBytesStream* aResponseContent, TduxHTTP2Request* aRequest);
  bool Post(const std::string& aPath, const TduxBytesStream* aSource, TduxBytesStream* aResponseContent,
            TduxHTTP2Request* aRequest);
  bool Put(const std::string& aPath, const TduxBytesStream* aSource, TduxBytesStream* aResponseContent,
           TduxHTTP2Request* aRequest);
  bool Patch(const std::string& aPath, const TduxBytesStream* aSource, TduxBytesStream* aResponseContent,
             TduxHTTP2Request* aRequest);
  void Head(const std::string& aPath, TduxHTTP2Request* aRequest);
  // Writes the request of that method; see the verbs above.
  bool Request(Th2Methods aMethod, const std::string& aPath, const TduxBytesStream* aSource,
               TduxBytesStream* aResponseContent, TduxHTTP2Request* aRequest);

  // The response wait of blocking calls: it ends once no byte of the response has arrived for aIdle ms, and
  // after aTotal ms in any case (defaults kResponseTimeout and kResponseTotalTimeout).
  void SetResponseTimeouts(uint32_t aIdle, uint32_t aTotal);

  // PING with the writer's current payload (zeros until a server PING has been answered).
  void Ping();
  void CancelStream(uint32_t aStreamIdentifier, Th2ErrorCodes aError);
  // GOAWAY with the code and the description as debug data, then Disconnect.
  void Close(Th2ErrorCodes aCode, const std::string& aDescription);
  // Through OnCommand (tcmNotActive) when it is set, else the peer is dropped at once.
  void Disconnect();

  // The response of the last blocking call. Used by the thread that makes blocking calls.
  TduxHTTP2Response& Response();

  std::string Host() const;
  void SetHost(const std::string& aValue);
  bool TLS() const { return FTLS.load(); }
  void SetTLS(bool aValue) { FTLS.store(aValue); }
  bool SettingsReceived() const { return FSettingsReceived.load(); }
  bool SettingsSent() const { return FSettingsSent.load(); }
  // The stream a blocking caller waits for (0: nobody), and the stream the last blocking call waited for.
  uint32_t WaitStreamIdentifier() const;
  uint32_t LastWaitStreamIdentifier() const { return FLastWaitStream.load(); }
  // The server's SETTINGS as received (defaults until then).
  TduxHTTP2Settings ServerSettings() const;

  // Set once, by the owner, before the connection is started.
  void SetEvents(TduxHTTP2ConnectionEvents* aEvents) { FEvents = aEvents; }
  TduxHTTP2ClientCommandEvent OnCommand;

  // The two processors.
  TduxHTTP2_Frame& FrameRead();
  TduxHTTP2_Frame& FrameWrite();

  // Ends every wait at once and lets no new one begin (the owner's disconnect handling).
  void SetWaitDisconnect();
  // Why the last blocking wait on this connection ended without a response (h2nrNone after a response).
  TduxHTTP2NoReply LastNoReply() const;
  // False once the connection is closing or gone (GOAWAY received, a connection error, a disconnect): a new
  // request must not be written on it.
  bool Usable() const;
  // GOAWAY has been received (and the last stream id it named, -1 before).
  bool GoAwayReceived() const;
  int64_t GoAwayLastStream() const;

  // Reads what has arrived and hands it to the reading processor; waits up to 10 ms for more while it keeps
  // coming. Runs on the transport's I/O thread.
  void ReadData(int aWakeFd) override;
  // Hands incoming bytes to the reading processor (what ReadData does with each read). A protocol error is
  // answered with GOAWAY or RST_STREAM; any other failure is raised for the transport's error path.
  void ProcessBytes(const uint8_t* aData, std::size_t aLength);

  // Copies the settings into our SETTINGS frame, checks ALPN when TLS is on ("ALPN h2 is not supported."),
  // then writes the preface and our SETTINGS.
  void StartHTTP2(const TduxHTTP2Settings& aSettings);
  // Writes the request as a new stream; with a response stream it waits for the response (see Get).
  bool WriteRequest(Th2Methods aMethod, const std::string& aPath, const TduxBytesStream* aSource,
                    TduxBytesStream* aResponseContent, TduxHTTP2Request* aRequest);
  // Waits for the stream's response; true when it arrived. See Get. Without a server SETTINGS within
  // kSettingsTimeout of the preface the wait ends, kSettingsMissing is reported and the connection closed.
  bool WaitStreamResponse(uint32_t aStreamIdentifier, TduxBytesStream* aResponseContent, uint32_t aTimeout);
  bool WaitStreamResponse(uint32_t aStreamIdentifier, TduxBytesStream* aResponseContent, uint32_t aIdleTimeout,
                          uint32_t aTotalTimeout);
  // Forgets everything kept for the stream; frames that arrive for it later are refused.
  void FreeStream(uint32_t aStreamIdentifier);
  void HandleProtocolError(const TduxHTTP2Exception& E);

private:
  uint32_t WriteStream(Th2Methods aMethod, const std::string& aPath, const TduxBytesStream* aSource,
                       TduxHTTP2Request* aRequest, uint32_t aWaitFrom, bool aWait);
  void BuildRequestLines(Th2Methods aMethod, const std::string& aPath, const TduxBytesStream* aSource,
                         const TduxHTTP2Request* aRequest, std::vector<std::string>& aLines) const;
  // Appends to the outbox (called under a processor's lock).
  void EmitBytes(const TBytes& aBytes);
  // Writes the outbox, in order. With aWait false a thread that finds another one writing leaves its bytes to
  // that thread. Never called with a processor's lock held.
  void Flush(bool aWait);
  void FlushQuietly();
  void QueueRSTStream(uint32_t aStreamIdentifier, Th2ErrorCodes aError);
  void SetWaitStreamLocked(uint32_t aStreamIdentifier);
  void NoteResponseBytes(const uint8_t* aData, std::size_t aLength);
  static int64_t NowMs();
  void SignalWaiter();
  // The receive window the reading processor gives back: for the connection and for streams holding our grant
  // it is summed up and sent once the sum is worth a frame; for others it goes out at once.
  void WindowConsumed(uint32_t aStreamIdentifier, uint32_t aIncrement);
  void SendWindowUpdate(uint32_t aStreamIdentifier, uint32_t aIncrement);
  void Defer(std::function<void()> aAction);
  void RunDeferred();
  void CheckSettingsReceived() const;
  void CheckFirstFrame(const uint8_t* aData, std::size_t aLength);
  void WireReader(TduxHTTP2_Frame& aReader);
  void WireWriter(TduxHTTP2_Frame& aWriter);
  void OnSettings(TduxHTTP2_Frame_Settings* aFrame);
  void OnHeaders(TduxHTTP2_Frame_Headers* aFrame);
  void OnPing(TduxHTTP2_Frame_Ping* aFrame);
  void OnWindowUpdate(TduxHTTP2_Frame_WindowUpdate* aFrame);
  void OnRSTStream(TduxHTTP2_Frame_RSTStream* aFrame);
  void OnGoAway(TduxHTTP2_Frame_GoAway* aFrame);
  void OnPushPromise(TduxHTTP2_Frame_PushPromise* aFrame);
  void OnStreamComplete(TduxHTTP2_StreamResponse* aStream);
  void OnStreamFragment(TduxHTTP2_StreamResponse* aStream, const TBytes& aBytes);
  void Redirect(std::shared_ptr<TduxHTTP2StreamResult> aResult, bool aWaited);
  // Hands the result to the blocking caller when it waits for that stream; false when nobody claims it.
  bool ClaimWait(std::shared_ptr<TduxHTTP2StreamResult>& aResult);
  void DropQueuedData(uint32_t aStreamIdentifier, bool aCancel);
  // Keeps a large buffer (the larger one) for the next large body.
  void KeepSpare(const std::shared_ptr<TBytes>& aBuffer);
  bool OnIOThread() const;

  std::atomic<bool> FSettingsReceived{false};
  std::atomic<bool> FSettingsSent{false};
  std::unique_ptr<TduxHTTP2_Frame> FFrameRead;
  std::unique_ptr<TduxHTTP2_Frame> FFrameWrite;

  // Frames waiting to be written, in the order the processors produced them.
  std::mutex FOutLock;
  TBytes FOutbox;
  std::mutex FSendLock;

  // The single wait slot.
  mutable std::mutex FWaitLock;
  std::condition_variable FWaitCond;
  std::shared_ptr<TduxHTTP2StreamResult> FWaitStream;
  uint32_t FWaitStreamIdentifier = 0;
  bool FWaitDisconnect = false;
  // Why the running wait ends without a response (set by whatever ended it), and why the last one did.
  TduxHTTP2NoReply FWaitEnd;
  TduxHTTP2NoReply FLastNoReply;
  // The connection's end as far as it is known: GOAWAY (its last stream and code) or a connection error found
  // in what the server sent. Guarded by FWaitLock.
  int64_t FGoAwayLastStream = -1;
  Th2ErrorCodes FGoAwayCode = Th2ErrorCodes::h2erNO_ERROR;
  TduxHTTP2NoReply FConnectionError;
  // A graceful GOAWAY left the awaited stream to be answered: the connection is dropped when the wait ends.
  bool FCloseAfterWait = false;
  std::atomic<uint32_t> FLastWaitStream{0};
  // The response wait's limits, the stream whose bytes restart its idle limit (a copy of FWaitStreamIdentifier
  // for the I/O thread), when they last came, and when the preface went out.
  std::atomic<uint32_t> FResponseIdleTimeout{kResponseTimeout};
  std::atomic<uint32_t> FResponseTotalTimeout{kResponseTotalTimeout};
  std::atomic<uint32_t> FWatchedStream{0};
  std::atomic<int64_t> FLastResponseBytes{0};
  std::atomic<int64_t> FStartedAt{0};
  // The I/O thread's view of the frame boundaries in what arrives (NoteResponseBytes).
  uint8_t FTrackHeader[9] = {};
  std::size_t FTrackHeaderFill = 0;
  std::size_t FTrackPayloadLeft = 0;
  uint32_t FTrackStream = 0;

  std::unique_ptr<TduxHTTP2Response> FResponse;
  std::atomic<bool> FTLS{false};
  // Guards FHost, FServerSettings and FSpareBody.
  mutable std::mutex FStateLock;
  std::string FHost;
  TduxHTTP2ConnectionEvents* FEvents = nullptr;

  // One request is written at a time, so that stream identifiers go out in increasing order and every stream
  // is registered with the reading processor before its HEADERS can be answered.
  std::mutex FRequestLock;
  // Set while the I/O thread reads: a disconnect it asks for is done at once, not queued.
  std::atomic<std::thread::id> FIOThread{};
  // Events found while processing incoming bytes, run once the reading processor's lock is released.
  std::mutex FDeferredLock;
  std::vector<std::function<void()>> FDeferred;
  // A connection error has been answered: later bytes are not processed.
  std::atomic<bool> FFailed{false};
  bool FFirstFrameChecked = false;
  std::vector<uint8_t> FFirstBytes;
  TduxHTTP2Settings FServerSettings;
  // Promised streams we refused: whatever still arrives for them is dropped.
  std::mutex FRefusedLock;
  std::vector<uint32_t> FRefused;
  // How many redirects led to a stream (only streams that were opened by a redirect). I/O thread only.
  std::map<uint32_t, int> FRedirectDepth;
  // The buffer of the previous large body, kept for the next one: a body collected in memory that is already
  // in use costs no fresh pages.
  TBytes FSpareBody;
  // Streams that hold our window grant, and the WINDOW_UPDATE increments held back (stream 0: the
  // connection).
  std::mutex FWindowLock;
  std::map<uint32_t, uint64_t> FHeldIncrements;
};
