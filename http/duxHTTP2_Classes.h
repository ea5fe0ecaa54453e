#pragma once
// Request properties and the per-stream records of an HTTP/2 connection: the response record of each stream
// with its state, the frames accumulated per stream while they are read, and the DATA waiting for send windows.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "duxBase_Helpers.h"
#include "duxHTTP2_Frame.h"
#include "duxWebSocket_Classes_Queues.h"

// ---- Keyed lists with an index ----------------------------------------------------------------------------

// A keyed list whose lookups by key go through a hash index, so they take the same time however many items a
// peer makes us keep. Keys are unique (an item whose key is taken is refused), and an item's key must not change
// while it is in the list. Order and locking are those of the list underneath.
template <class T>
class TduxHTTP2_IndexedQueue : public TduxQueueOf<T> {
  using Base = TduxQueueOf<T>;

public:
  void AddItem(TduxQueueItemBase* aItem) override {
    std::lock_guard guard(this->FLock);
    if (!FIndex.emplace(aItem->ID(), static_cast<T*>(aItem)).second) {
      if (this->FOwnObjects) delete aItem;
      throw std::logic_error("Duplicate key in an indexed list");
    }
    Base::AddItem(aItem);
  }
  T* GetItem(const std::string& aID) const {
    std::lock_guard guard(this->FLock);
    auto it = FIndex.find(aID);
    return it == FIndex.end() ? nullptr : it->second;
  }
  T* GetItem(std::size_t Index) const { return Base::GetItem(Index); }
  bool DeleteItem(const std::string& aID) {
    std::lock_guard guard(this->FLock);
    auto it = FIndex.find(aID);
    if (it == FIndex.end()) return false;
    T* item = it->second;
    FIndex.erase(it);
    void* const entry = static_cast<TduxQueueItemBase*>(item);
    auto pos = std::find(this->FList.begin(), this->FList.end(), entry);
    if (pos != this->FList.end()) this->FList.erase(pos);
    if (this->FOwnObjects) delete item;
    return true;
  }
  bool DeleteItem(std::size_t Index) {
    std::lock_guard guard(this->FLock);
    T* item = Base::GetItem(Index);
    if (item == nullptr) return false;
    return DeleteItem(item->ID());
  }
  void Clear() override {
    std::lock_guard guard(this->FLock);
    FIndex.clear();
    Base::Clear();
  }

private:
  std::unordered_map<std::string, T*> FIndex;
};

// ---- Methods and request properties -----------------------------------------------------------------------

enum class Th2Methods : unsigned char {
  h2meHead,
  h2meGet,
  h2mePost,
  h2meOptions,
  h2meTrace,
  h2mePut,
  h2meDelete,
  h2meConnect,
  h2mePatch
};

// "HEAD", "GET", "POST", "OPTIONS", "TRACE", "PUT", "DELETE", "CONNECT", "PATCH".
const char* MethodName(Th2Methods aMethod);
// Exact (case-sensitive) match of one of the nine names.
bool TryMethodFromName(const std::string& aName, Th2Methods& aMethod);

// The properties of one request: held by the HTTP client and copied into every stream it opens.
class TduxHTTP2Request {
public:
  static constexpr const char* kDefaultAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  static constexpr const char* kDefaultUserAgent = "Mozilla/5.0 (Vantrel 2022.9.0)";

  TduxHTTP2Request() = default;
  TduxHTTP2Request(const TduxHTTP2Request& aSource) { Assign(aSource); }
  TduxHTTP2Request& operator=(const TduxHTTP2Request& aSource) {
    Assign(aSource);
    return *this;
  }

  // Copies every property, the custom headers and the cookies.
  void Assign(const TduxHTTP2Request& aSource);
  // Appends aName "=" aValue as one cookie entry.
  void AddCookie(const std::string& aName, const std::string& aValue);
  void ClearCookies();
  // The cookies as name=value pairs joined by ";".
  std::string GetCookiesHeader() const;

  std::string Accept = kDefaultAccept;
  std::string AcceptCharSet;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  bool BasicAuthentication = false;
  bool BearerAuthentication = false;
  std::string BearerToken;
  std::string CacheControl;
  std::string CharSet;
  std::string Connection;
  std::string ContentDisposition;
  std::string ContentType;
  std::string ContentVersion;
  TDateTime Date = 0;
  std::string ETag;
  TDateTime Expires = 0;
  std::string From;
  std::string Host;
  TDateTime LastModified = 0;
  std::string Referer;
  std::string TransferEncoding;
  std::string UserAgent = kDefaultUserAgent;
  std::vector<std::string> CustomHeaders;
  std::string ID;
  Th2Methods Method = Th2Methods::h2meGet;
  std::string Password;
  std::string URL;
  std::string Username;
  std::vector<std::string> Cookies;
  bool Redirect = false;
};

// ---- Stream response records --------------------------------------------------------------------------------

enum class Th2StreamState : unsigned char {
  h2ssIdle,
  h2ssReservedLocal,
  h2ssReservedRemote,
  h2ssOpen,
  h2ssHalfClosedLocal,
  h2ssHalfClosedRemote,
  h2ssClosed
};

// Everything known about one stream: the request that opened it and the response frames as they complete.
// Its key is the stream identifier in decimal.
class TduxHTTP2_StreamResponse : public TduxQueueItemBase {
public:
  explicit TduxHTTP2_StreamResponse(uint32_t aStreamIdentifier);

  // The copy of the request that opened the stream, created on first use.
  TduxHTTP2Request& Request();
  bool HasRequest() const { return FRequest != nullptr; }
  void SetRequest(const TduxHTTP2Request& aRequest);

  // The assembled DATA frame (its Data is the whole body), or none.
  TduxHTTP2_Frame_Data* Frame_Data() const { return FFrame_Data.get(); }
  // The response HEADERS frame (its Headers are the decoded fields), or none.
  TduxHTTP2_Frame_Headers* Frame_Headers() const { return FFrame_Headers.get(); }
  TduxHTTP2_Frame_PushPromise* Frame_PushPromise() const { return FFrame_PushPromise.get(); }
  void SetFrame_Data(std::shared_ptr<TduxHTTP2_Frame_Data> aValue) { FFrame_Data = std::move(aValue); }
  void SetFrame_Headers(std::shared_ptr<TduxHTTP2_Frame_Headers> aValue) { FFrame_Headers = std::move(aValue); }
  void SetFrame_PushPromise(std::shared_ptr<TduxHTTP2_Frame_PushPromise> aValue) {
    FFrame_PushPromise = std::move(aValue);
  }

  uint32_t StreamIdentifier() const { return FStreamIdentifier; }
  Th2StreamState StreamState() const { return FStreamState; }
  void SetStreamState(Th2StreamState aValue) { FStreamState = aValue; }
  // The stream's send window as far as the reader can tell: the initial window plus every increment received.
  // A sum past 2^31-1 is the peer's flow-control error whatever was sent meanwhile.
  int64_t WindowSize() const { return FWindowSize; }
  void SetWindowSize(int64_t aValue) { FWindowSize = aValue; }
  // Server side only; never set by the client.
  TduxBytesStream* Post_Stream() const { return FPost_Stream; }
  void SetPost_Stream(TduxBytesStream* aValue) { FPost_Stream = aValue; }
  // Set when the body was inflated as it arrived: the Data holds the inflated body, and EncodedLength is the
  // length that was sent (the one "content-length" states).
  bool Inflated() const { return FInflated; }
  uint64_t EncodedLength() const { return FEncodedLength; }
  void SetInflated(uint64_t aEncodedLength) {
    FInflated = true;
    FEncodedLength = aEncodedLength;
  }

private:
  std::unique_ptr<TduxHTTP2Request> FRequest;
  std::shared_ptr<TduxHTTP2_Frame_Data> FFrame_Data;
  std::shared_ptr<TduxHTTP2_Frame_Headers> FFrame_Headers;
  std::shared_ptr<TduxHTTP2_Frame_PushPromise> FFrame_PushPromise;
  uint32_t FStreamIdentifier;
  Th2StreamState FStreamState = Th2StreamState::h2ssIdle;
  int64_t FWindowSize = 0;
  TduxBytesStream* FPost_Stream = nullptr;
  bool FInflated = false;
  uint64_t FEncodedLength = 0;
};

class TduxHTTP2_StreamResponses : public TduxHTTP2_IndexedQueue<TduxHTTP2_StreamResponse> {
public:
  TduxHTTP2_StreamResponses() { SetOwnObjects(true); }

  // The stream's record, or a new one in state open holding a copy of the request.
  TduxHTTP2_StreamResponse* AddRequest(uint32_t aStreamIdentifier, const TduxHTTP2Request* aRequest);
  // Finds (or creates, idle) the record of the frame's stream, moves its state for the frame and applies the
  // frame: DATA, HEADERS and PUSH_PROMISE become the record's frames, WINDOW_UPDATE adds to its window.
  TduxHTTP2_StreamResponse* AddFrame(const std::shared_ptr<TduxHTTP2_Frame_Base>& aFrame);
  TduxHTTP2_StreamResponse* GetStream(uint32_t aStreamIdentifier) const;
  bool DeleteStream(uint32_t aStreamIdentifier);
  // Records that are open or half-closed.
  int ConcurrentStreams() const;
  // Records of streams the server opened (even identifiers): promised streams not yet released.
  int PushedStreams() const;
  // The send window a new stream starts with (the server's INITIAL_WINDOW_SIZE); WINDOW_UPDATE adds to it.
  int64_t InitialWindowSize() const { return FInitialWindowSize; }
  void SetInitialWindowSize(int64_t aValue) { FInitialWindowSize = aValue; }

private:
  int64_t FInitialWindowSize = H2_DEFAULT_WINDOW_SIZE;
};

// ---- Frames accumulated while reading -----------------------------------------------------------------------

// One frame type of one stream while it is read. Key: stream and type in decimal joined by "_" ("_ACK" added
// for a SETTINGS or PING ACK, "_" and the promised stream added for a completed PUSH_PROMISE).
// Inflates a body sent with content-encoding "gzip" (or "deflate": the zlib format, or raw deflate data as some
// servers send) piece by piece as its DATA arrives, straight onto the end of the body buffer. Raises
// TduxHTTP2BodyException when the data does not inflate or the body would outgrow aMaxSize.
class TduxHTTP2_BodyInflater {
public:
  // True for the encodings it inflates.
  static bool Handles(const std::string& aContentEncoding);
  // aSubject names the body in the messages ("response", "reply").
  TduxHTTP2_BodyInflater(const std::string& aContentEncoding, uint64_t aMaxSize, uint32_t aStreamIdentifier,
                         const std::string& aSubject = "response");
  ~TduxHTTP2_BodyInflater();
  TduxHTTP2_BodyInflater(const TduxHTTP2_BodyInflater&) = delete;
  TduxHTTP2_BodyInflater& operator=(const TduxHTTP2_BodyInflater&) = delete;

  void Inflate(const uint8_t* aData, std::size_t aLength, TBytes& aBody);
  void Inflate(const uint8_t* aData, std::size_t aLength, std::string& aBody);
  // The body (of aBodySize bytes so far) has ended: its data must have ended too.
  void Finish(uint64_t aBodySize);
  // Compressed bytes taken so far.
  uint64_t EncodedLength() const { return FEncodedLength; }

private:
  void Start(int aWindowBits);
  [[noreturn]] void Fail(const std::string& aWhat) const;
  [[noreturn]] void TooLarge() const;
  template <class TBuffer>
  void InflateInto(const uint8_t* aData, std::size_t aLength, TBuffer& aBody);

  struct TZ;
  std::unique_ptr<TZ> FZ;
  std::string FName;
  std::string FSubject;
  uint64_t FMaxSize;
  uint32_t FStreamIdentifier;
  uint64_t FEncodedLength = 0;
  bool FDeflate = false;
  bool FStarted = false;
  bool FEnded = false;
  TBytes FHead;  // the first bytes of a "deflate" body, until its format can be told
};

class TduxHTTP2_Read_Stream_Frame : public TduxQueueItemBase {
public:
  TduxHTTP2_Read_Stream_Frame(const std::string& aKey, std::shared_ptr<TduxHTTP2_Frame_Base> aFrame);

  TduxHTTP2_Frame_Base* Frame() const { return FFrame.get(); }
  const std::shared_ptr<TduxHTTP2_Frame_Base>& FrameRef() const { return FFrame; }
  void SetFrame(std::shared_ptr<TduxHTTP2_Frame_Base> aValue) { FFrame = std::move(aValue); }
  Th2FrameType FrameType() const { return FFrameType; }
  // Payload bytes accumulated so far.
  std::size_t FrameLength() const { return FFrameLength; }
  std::size_t Offset() const { return FOffset; }
  TBytes& PayLoad() { return FPayLoad; }
  void Append(const uint8_t* aData, std::size_t aLength);
  void ResetPayLoad();
  // Receive-side window of the stream (DATA records).
  int64_t WindowSize() const { return FWindowSize; }
  void SetWindowSize(int64_t aValue) { FWindowSize = aValue; }
  // DATA records of an encoded body: the inflater its bytes go through (none for a plain body), whether the
  // encoding has been looked at, and whether the body has failed (what still comes for it is dropped).
  std::unique_ptr<TduxHTTP2_BodyInflater>& Inflater() { return FInflater; }
  bool EncodingChecked() const { return FEncodingChecked; }
  void SetEncodingChecked() { FEncodingChecked = true; }
  bool BodyFailed() const { return FBodyFailed; }
  void SetBodyFailed();

  static std::string MakeKey(uint32_t aStreamIdentifier, Th2FrameType aType);

private:
  std::shared_ptr<TduxHTTP2_Frame_Base> FFrame;
  Th2FrameType FFrameType;
  std::size_t FFrameLength = 0;
  std::size_t FOffset = 0;
  TBytes FPayLoad;
  int64_t FWindowSize = H2_DEFAULT_WINDOW_SIZE;
  std::unique_ptr<TduxHTTP2_BodyInflater> FInflater;
  bool FEncodingChecked = false;
  bool FBodyFailed = false;
};

class TduxHTTP2_Read_Stream_Frames : public TduxHTTP2_IndexedQueue<TduxHTTP2_Read_Stream_Frame> {
public:
  TduxHTTP2_Read_Stream_Frames() { SetOwnObjects(true); }
};

// ---- DATA waiting for send windows --------------------------------------------------------------------------

class TduxHTTP2_Write_Data_Frame : public TduxQueueItemBase {
public:
  explicit TduxHTTP2_Write_Data_Frame(std::unique_ptr<TduxHTTP2_Frame_Data> aFrame);
  // Its own copy of the DATA frame; its Offset is the number of bytes already sent.
  TduxHTTP2_Frame_Data* Frame_Data() const { return FFrame_Data.get(); }

private:
  std::unique_ptr<TduxHTTP2_Frame_Data> FFrame_Data;
};

// The queued DATA and the peer's send windows: one for the connection and one per stream that still has a body
// to send. A stream's window exists from the moment its HEADERS are written, so that the peer's WINDOW_UPDATE
// frames and a new INITIAL_WINDOW_SIZE reach it before its first DATA is queued. Windows may go negative when
// the peer lowers INITIAL_WINDOW_SIZE.
class TduxHTTP2_Write_Data_Frames : public TduxQueueOf<TduxHTTP2_Write_Data_Frame> {
public:
  TduxHTTP2_Write_Data_Frames() { SetOwnObjects(true); }
  int64_t InitialWindowSize() const { return FInitialWindowSize; }
  void SetInitialWindowSize(int64_t aValue) { FInitialWindowSize = aValue; }
  int64_t ConnectionWindowSize() const { return FConnectionWindowSize; }
  void SetConnectionWindowSize(int64_t aValue) { FConnectionWindowSize = aValue; }
  // The stream's window, opened with the current initial window size when it has none yet.
  int64_t& StreamWindow(uint32_t aStreamIdentifier);
  // The stream's window, or none.
  int64_t* FindStreamWindow(uint32_t aStreamIdentifier);
  void CloseStreamWindow(uint32_t aStreamIdentifier) { FStreamWindows.erase(aStreamIdentifier); }
  // While held, no DATA goes out whatever the windows (see TduxHTTP2_Frame::HoldWriteData).
  bool Held() const { return FHeld; }
  void SetHeld(bool aValue) { FHeld = aValue; }
  std::unordered_map<uint32_t, int64_t>& StreamWindows() { return FStreamWindows; }

private:
  int64_t FInitialWindowSize = H2_DEFAULT_WINDOW_SIZE;
  int64_t FConnectionWindowSize = H2_DEFAULT_WINDOW_SIZE;
  std::unordered_map<uint32_t, int64_t> FStreamWindows;
  bool FHeld = false;
};
