/*
 * Keeps the client side of HTTP/2 streams in order. Method names map to and from their enum
 * values, and requests are copied field by field. Each stream has one record, keyed by its id as
 * decimal text. Every frame that arrives moves that record's state forward or raises a protocol
 * error, and WINDOW_UPDATE frames grow the stream's flow-control window. Frames being read gather
 * their payload, and a compressed body is inflated under a size bound. Data frames waiting to be
 * written keep a per-stream send window that starts at the connection's initial size.
 */
#include "duxHTTP2_Classes.h"

#include <zlib.h>

#include <mutex>
#include <string>

namespace {

// The position of a name is its Th2Methods value: MethodName indexes this array by the enum value,
// and TryMethodFromName casts the index back to the enum.
constexpr const char* kMethodNames[] = {"HEAD", "GET", "POST", "OPTIONS", "TRACE", "PUT", "DELETE", "CONNECT", "PATCH"};

[[noreturn]] void StateError(Th2ErrorCodes aCode, const char* aMessage) { throw TduxHTTP2Exception(aCode, aMessage); }

// Only DATA and HEADERS carry the END_STREAM flag; every other frame type counts as not ending the
// stream.
bool HasEndStream(const TduxHTTP2_Frame_Base& aFrame) {
  switch (aFrame.FrameType()) {
    case Th2FrameType::h2ftDATA:
      return static_cast<const TduxHTTP2_Frame_Data&>(aFrame).EndStream();
    case Th2FrameType::h2ftHEADERS:
      return static_cast<const TduxHTTP2_Frame_Headers&>(aFrame).EndStream();
    default:
      return false;
  }
}

}  // namespace

// A value past the table, such as 9, gives "" instead of reading past the array.
const char* MethodName(Th2Methods aMethod) {
  const auto i = static_cast<std::size_t>(aMethod);
  return i < std::size(kMethodNames) ? kMethodNames[i] : "";
}

// The match is exact and case-sensitive, so "get" fails; on failure aMethod is left as it was.
bool TryMethodFromName(const std::string& aName, Th2Methods& aMethod) {
  for (std::size_t i = 0; i < std::size(kMethodNames); ++i) {
    if (aName == kMethodNames[i]) {
      aMethod = static_cast<Th2Methods>(i);
      return true;
    }
  }
  return false;
}

// ---- TduxHTTP2Request -------------------------------------------------------------------------------------

void TduxHTTP2Request::Assign(const TduxHTTP2Request& aSource) {
  // Copying onto itself is skipped.
  if (&aSource == this) return;
  Accept = aSource.Accept;
  AcceptCharSet = aSource.AcceptCharSet;
  AcceptEncoding = aSource.AcceptEncoding;
  AcceptLanguage = aSource.AcceptLanguage;
  BasicAuthentication = aSource.BasicAuthentication;
  BearerAuthentication = aSource.BearerAuthentication;
  BearerToken = aSource.BearerToken;
  CacheControl = aSource.CacheControl;
  CharSet = aSource.CharSet;
  Connection = aSource.Connection;
  ContentDisposition = aSource.ContentDisposition;
  ContentType = aSource.ContentType;
  ContentVersion = aSource.ContentVersion;
  Date = aSource.Date;
  ETag = aSource.ETag;
  Expires = aSource.Expires;
  From = aSource.From;
  Host = aSource.Host;
  LastModified = aSource.LastModified;
  Referer = aSource.Referer;
  TransferEncoding = aSource.TransferEncoding;
  UserAgent = aSource.UserAgent;
  CustomHeaders = aSource.CustomHeaders;
  ID = aSource.ID;
  Method = aSource.Method;
  Password = aSource.Password;
  URL = aSource.URL;
  Username = aSource.Username;
  Cookies = aSource.Cookies;
  Redirect = aSource.Redirect;
}

// The pair is stored as given, with no encoding; adding the same name twice keeps both entries.
void TduxHTTP2Request::AddCookie(const std::string& aName, const std::string& aValue) {
  Cookies.push_back(aName + "=" + aValue);
}

void TduxHTTP2Request::ClearCookies() { Cookies.clear(); }

// Entries are joined with ";" and no blank, so {"a=1","b=2"} gives "a=1;b=2" and no cookies give
// "".
std::string TduxHTTP2Request::GetCookiesHeader() const {
  std::string out;
  for (std::size_t i = 0; i < Cookies.size(); ++i) {
    if (i > 0) out += ';';
    out += Cookies[i];
  }
  return out;
}

// ---- TduxHTTP2_StreamResponse -----------------------------------------------------------------------------

TduxHTTP2_StreamResponse::TduxHTTP2_StreamResponse(uint32_t aStreamIdentifier)
    : FStreamIdentifier(aStreamIdentifier) {
  // The decimal id becomes the record's key, the one GetStream and DeleteStream look up.
  SetID(std::to_string(aStreamIdentifier));
}

TduxHTTP2Request& TduxHTTP2_StreamResponse::Request() {
  // The request is made on first use, so a record only holds one once it is asked for or assigned.
  if (!FRequest) FRequest = std::make_unique<TduxHTTP2Request>();
  return *FRequest;
}

void TduxHTTP2_StreamResponse::SetRequest(const TduxHTTP2Request& aRequest) { Request().Assign(aRequest); }

// ---- TduxHTTP2_StreamResponses ----------------------------------------------------------------------------

TduxHTTP2_StreamResponse* TduxHTTP2_StreamResponses::GetStream(uint32_t aStreamIdentifier) const {
  // The key is the decimal id; AddRequest and AddFrame call this while they hold FLock.
  return GetItem(std::to_string(aStreamIdentifier));
}

bool TduxHTTP2_StreamResponses::DeleteStream(uint32_t aStreamIdentifier) {
  return DeleteItem(std::to_string(aStreamIdentifier));
}

TduxHTTP2_StreamResponse* TduxHTTP2_StreamResponses::AddRequest(uint32_t aStreamIdentifier,
                                                                const TduxHTTP2Request* aRequest) {
  // The lock covers the lookup and the insert, so a registration and an incoming frame for the
  // same id cannot both add a record.
  std::lock_guard guard(FLock);
  if (TduxHTTP2_StreamResponse* existing = GetStream(aStreamIdentifier)) {
    // The response may have been quicker than the registration: the request still belongs to it.
    if (aRequest != nullptr && !existing->HasRequest()) existing->SetRequest(*aRequest);
    return existing;
  }
  // A stream registered for a request starts Open, because the request's HEADERS have gone out,
  // and its window is the connection's current initial size.
  auto record = std::make_unique<TduxHTTP2_StreamResponse>(aStreamIdentifier);
  record->SetStreamState(Th2StreamState::h2ssOpen);
  record->SetWindowSize(FInitialWindowSize);
  if (aRequest != nullptr) record->SetRequest(*aRequest);
  return Add(std::move(record));
}

TduxHTTP2_StreamResponse* TduxHTTP2_StreamResponses::AddFrame(const std::shared_ptr<TduxHTTP2_Frame_Base>& aFrame) {
  std::lock_guard guard(FLock);
  const uint32_t id = aFrame->StreamIdentifier();
  TduxHTTP2_StreamResponse* record = GetStream(id);
  // A frame for an unknown stream adds a record with the initial window but no state set, so the
  // switch below starts from the record's default state.
  if (record == nullptr) {
    record = Add(std::make_unique<TduxHTTP2_StreamResponse>(id));
    record->SetWindowSize(FInitialWindowSize);
  }

  const Th2FrameType type = aFrame->FrameType();
  const bool endStream = HasEndStream(*aFrame);
  using S = Th2StreamState;
  using T = Th2FrameType;
  // The frame is checked against the stream's state before it is stored. For example, in Idle a
  // HEADERS frame with END_STREAM moves the stream to HalfClosedRemote, and a DATA frame that
  // follows then raises STREAM_CLOSED.
  switch (record->StreamState()) {
    case S::h2ssIdle:
      if (type == T::h2ftHEADERS)
        record->SetStreamState(endStream ? S::h2ssHalfClosedRemote : S::h2ssOpen);
      else if (type == T::h2ftPUSH_PROMISE)
        record->SetStreamState(S::h2ssReservedRemote);
      else if (type != T::h2ftPRIORITY)
        StateError(Th2ErrorCodes::h2erPROTOCOL_ERROR, "Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
      break;
    // In Open, frames other than RST_STREAM and an END_STREAM DATA or HEADERS frame leave the
    // state unchanged.
    case S::h2ssOpen:
      if (type == T::h2ftRST_STREAM)
        record->SetStreamState(S::h2ssClosed);
      else if ((type == T::h2ftDATA || type == T::h2ftHEADERS) && endStream)
        record->SetStreamState(S::h2ssHalfClosedRemote);
      break;
    case S::h2ssReservedRemote:
      if (type == T::h2ftHEADERS)
        record->SetStreamState(endStream ? S::h2ssClosed : S::h2ssHalfClosedLocal);
      else if (type == T::h2ftRST_STREAM)
        record->SetStreamState(S::h2ssClosed);
      else if (type != T::h2ftPRIORITY && type != T::h2ftWINDOW_UPDATE)
        StateError(Th2ErrorCodes::h2erPROTOCOL_ERROR,
                   "Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
      break;
    case S::h2ssReservedLocal:
      if (type == T::h2ftRST_STREAM)
        record->SetStreamState(S::h2ssClosed);
      else if (type != T::h2ftPRIORITY && type != T::h2ftWINDOW_UPDATE)
        StateError(Th2ErrorCodes::h2erPROTOCOL_ERROR,
                   "Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
      break;
    // The peer's END_STREAM or a reset closes a stream that was already half closed on this side.
    case S::h2ssHalfClosedLocal:
      if (type == T::h2ftRST_STREAM || ((type == T::h2ftDATA || type == T::h2ftHEADERS) && endStream))
        record->SetStreamState(S::h2ssClosed);
      break;
    // CONTINUATION is let through here, so a header block that ended the stream can still be
    // completed.
    case S::h2ssHalfClosedRemote:
      if (type == T::h2ftRST_STREAM)
        record->SetStreamState(S::h2ssClosed);
      else if (type != T::h2ftPRIORITY && type != T::h2ftWINDOW_UPDATE && type != T::h2ftCONTINUATION)
        StateError(Th2ErrorCodes::h2erSTREAM_CLOSED,
                   "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
      break;
    case S::h2ssClosed:
      // The peer may still send WINDOW_UPDATE or RST_STREAM for a little while after the stream ended.
      if (type != T::h2ftPRIORITY && type != T::h2ftWINDOW_UPDATE && type != T::h2ftRST_STREAM)
        StateError(Th2ErrorCodes::h2erSTREAM_CLOSED, "Closed Stream only accepts PRIORITY Frames.");
      break;
  }

  // Only frames that passed the state check reach this point and are kept on the record.
  switch (type) {
    case T::h2ftDATA:
      record->SetFrame_Data(std::static_pointer_cast<TduxHTTP2_Frame_Data>(aFrame));
      break;
    case T::h2ftHEADERS: {
      TduxHTTP2_Frame_Headers* current = record->Frame_Headers();
      // A HEADERS frame is refused once the record holds another frame with headers; the same
      // frame object given again is accepted.
      if (current != nullptr && current != aFrame.get() && !current->Headers().Empty())
        StateError(Th2ErrorCodes::h2erPROTOCOL_ERROR,
                   "HEADER Frame cannot be received after receive EndHeaders = True.");
      record->SetFrame_Headers(std::static_pointer_cast<TduxHTTP2_Frame_Headers>(aFrame));
      break;
    }
    case T::h2ftPUSH_PROMISE:
      record->SetFrame_PushPromise(std::static_pointer_cast<TduxHTTP2_Frame_PushPromise>(aFrame));
      break;
    case T::h2ftWINDOW_UPDATE: {
      // Counted from the moment the stream exists, not from its response: a request still waiting for its
      // answer is just as much reset by a window that overflows (RFC 9113 section 6.9.1).
      const int64_t sum =
          record->WindowSize() + static_cast<const TduxHTTP2_Frame_WindowUpdate&>(*aFrame).WindowSizeIncrement();
      if (sum > H2_MAX_WINDOW_SIZE)
        throw TduxHTTP2Exception(Th2ErrorCodes::h2erFLOW_CONTROL_ERROR,
                                 "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.",
                                 Th2ErrorResponse::h2errRST_STREAM, id);
      record->SetWindowSize(sum);
      break;
    }
    default:
      break;
  }
  return record;
}

// Only Open and the two half-closed states count; idle, reserved and closed records do not.
int TduxHTTP2_StreamResponses::ConcurrentStreams() const {
  std::lock_guard guard(FLock);
  int n = 0;
  for (void* p : FList) {
    const auto state = static_cast<TduxHTTP2_StreamResponse*>(static_cast<TduxQueueItemBase*>(p))->StreamState();
    if (state == Th2StreamState::h2ssOpen || state == Th2StreamState::h2ssHalfClosedLocal ||
        state == Th2StreamState::h2ssHalfClosedRemote)
      ++n;
  }
  return n;
}

// The id's parity alone decides, whatever the stream's state: even ids count as pushed streams.
int TduxHTTP2_StreamResponses::PushedStreams() const {
  std::lock_guard guard(FLock);
  int n = 0;
  for (void* p : FList)
    if ((static_cast<TduxHTTP2_StreamResponse*>(static_cast<TduxQueueItemBase*>(p))->StreamIdentifier() & 1) == 0) ++n;
  return n;
}

// ---- TduxHTTP2_Read_Stream_Frame --------------------------------------------------------------------------

TduxHTTP2_Read_Stream_Frame::TduxHTTP2_Read_Stream_Frame(const std::string& aKey,
                                                         std::shared_ptr<TduxHTTP2_Frame_Base> aFrame)
    : FFrame(std::move(aFrame)), FFrameType(FFrame ? FFrame->FrameType() : Th2FrameType::h2ftUNKNOWN) {
  SetID(aKey);
}

// The payload and FFrameLength grow together, so the length always matches the bytes appended
// since the last reset.
void TduxHTTP2_Read_Stream_Frame::Append(const uint8_t* aData, std::size_t aLength) {
  FPayLoad.insert(FPayLoad.end(), aData, aData + aLength);
  FFrameLength += aLength;
}

// Swapping with an empty buffer releases the payload's memory, which clear would keep. The
// inflater is dropped, so nothing more is decoded for this body.
void TduxHTTP2_Read_Stream_Frame::SetBodyFailed() {
  FBodyFailed = true;
  FInflater.reset();
  TBytes().swap(FPayLoad);
  FFrameLength = 0;
}

// The buffer keeps its capacity for the next frame, and the read offset returns to the start.
void TduxHTTP2_Read_Stream_Frame::ResetPayLoad() {
  FPayLoad.clear();
  FFrameLength = 0;
  FOffset = 0;
}

// ---- TduxHTTP2_BodyInflater ---------------------------------------------------------------------------------

struct TduxHTTP2_BodyInflater::TZ {
  z_stream Z{};
  // Set only after inflateInit2 succeeded, so inflateEnd only ever runs on an initialised stream.
  bool Ready = false;
  ~TZ() {
    if (Ready) inflateEnd(&Z);
  }
};

bool TduxHTTP2_BodyInflater::Handles(const std::string& aContentEncoding) {
  // Blanks and case are ignored, so " GZip " is handled and "br" is not.
  const std::string encoding = LowerCase(Trim(aContentEncoding));
  return encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate";
}

TduxHTTP2_BodyInflater::TduxHTTP2_BodyInflater(const std::string& aContentEncoding, uint64_t aMaxSize,
                                               uint32_t aStreamIdentifier, const std::string& aSubject)
    : FZ(std::make_unique<TZ>()), FSubject(aSubject), FMaxSize(aMaxSize), FStreamIdentifier(aStreamIdentifier) {
  // gzip starts at once; deflate waits until the first two bytes show which wrapper the data uses.
  const std::string encoding = LowerCase(Trim(aContentEncoding));
  FDeflate = encoding == "deflate";
  FName = FDeflate ? "deflate" : "gzip";
  // windowBits 16 + MAX_WBITS: the gzip wrapper, whose trailer's CRC-32 and length are checked too.
  if (!FDeflate) Start(16 + MAX_WBITS);
}

TduxHTTP2_BodyInflater::~TduxHTTP2_BodyInflater() = default;

void TduxHTTP2_BodyInflater::Start(int aWindowBits) {
  // A failed inflateInit2 is reported as bad_alloc.
  if (inflateInit2(&FZ->Z, aWindowBits) != Z_OK) throw std::bad_alloc();
  FZ->Ready = true;
  FStarted = true;
}

void TduxHTTP2_BodyInflater::Fail(const std::string& aWhat) const {
  // The exception carries the stream id, so the failure belongs to this stream only.
  throw TduxHTTP2BodyException("The " + FSubject + "'s " + FName + " data is damaged (" + aWhat + ").",
                                FStreamIdentifier);
}

void TduxHTTP2_BodyInflater::TooLarge() const {
  throw TduxHTTP2BodyException("The " + FSubject + " inflates to more than " + std::to_string(FMaxSize) + " bytes.",
                               FStreamIdentifier);
}

void TduxHTTP2_BodyInflater::Inflate(const uint8_t* aData, std::size_t aLength, TBytes& aBody) {
  InflateInto(aData, aLength, aBody);
}

void TduxHTTP2_BodyInflater::Inflate(const uint8_t* aData, std::size_t aLength, std::string& aBody) {
  InflateInto(aData, aLength, aBody);
}

template <class TBuffer>
void TduxHTTP2_BodyInflater::InflateInto(const uint8_t* aData, std::size_t aLength, TBuffer& aBody) {
  // FEncodedLength counts the compressed bytes received; Finish uses it to tell an empty body
  // apart.
  FEncodedLength += aLength;
  if (!FStarted) {
    // "deflate" is the zlib format, but some servers send raw deflate data: the first two bytes tell.
    FHead.insert(FHead.end(), aData, aData + aLength);
    if (FHead.size() < 2) return;
    // A zlib header has compression method 8 in the low nibble of its first byte, and both bytes
    // read as one number are a multiple of 31. For example, 0x78 0x9C is 30876 = 31 × 996, so the
    // data is zlib; anything else is read as raw deflate.
    const bool zlibHeader = (FHead[0] & 0x0f) == Z_DEFLATED && ((FHead[0] << 8) | FHead[1]) % 31 == 0;
    Start(zlibHeader ? MAX_WBITS : -MAX_WBITS);
    TBytes head;
    head.swap(FHead);
    // The recursive call counts these bytes again, so they are taken off first; without this the
    // head would be counted twice.
    FEncodedLength -= head.size();
    InflateInto(head.data(), head.size(), aBody);
    return;
  }
  z_stream& z = FZ->Z;
  z.next_in = const_cast<Bytef*>(aData);
  z.avail_in = static_cast<uInt>(aLength);
  while (z.avail_in > 0) {
    if (FEnded) {
      // A gzip body may hold several members one after the other; anything else after the end is damage.
      if (FDeflate) Fail("data after the end of the stream");
      if (inflateReset(&z) != Z_OK) Fail("cannot start the next member");
      FEnded = false;
    }
    // Once the body has reached the bound and input is still left, the body is too large.
    if (aBody.size() >= FMaxSize) TooLarge();
    // Room for what this piece may give (JSON rarely inflates more than twentyfold), never past the bound.
    const std::size_t used = aBody.size();
    // For example, with 1000 input bytes, nothing written yet and a 10 MB bound, the room is 65536
    // bytes. The cap at UINT32_MAX keeps the room within avail_out's type.
    const uint64_t want = std::max<uint64_t>(64 * 1024, static_cast<uint64_t>(z.avail_in) * 8);
    const std::size_t room = static_cast<std::size_t>(std::min<uint64_t>({want, FMaxSize - used, UINT32_MAX}));
    aBody.resize(used + room);
    z.next_out = reinterpret_cast<Bytef*>(aBody.data()) + used;
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    // The body is cut back to the bytes inflate actually wrote.
    aBody.resize(used + (room - z.avail_out));
    if (rc == Z_STREAM_END) {
      FEnded = true;
      continue;
    }
    if (rc == Z_BUF_ERROR) continue;  // no room was left: the bound is checked above
    if (rc != Z_OK) Fail(z.msg ? z.msg : "error " + std::to_string(rc));
  }
}

// Called once the whole body has arrived. A body that never got a byte is fine, and so is a stream
// that reached its end marker.
void TduxHTTP2_BodyInflater::Finish(uint64_t aBodySize) {
  if (!FStarted && FHead.empty() && FEncodedLength == 0) return;  // an empty body
  if (FEnded) return;
  // Output the bound held back is still in the inflater.
  if (FStarted && aBodySize >= FMaxSize) TooLarge();
  Fail("the data ends early");
}

std::string TduxHTTP2_Read_Stream_Frame::MakeKey(uint32_t aStreamIdentifier, Th2FrameType aType) {
  // For stream 5 and a type whose value is 1, the key is "5_1".
  return std::to_string(aStreamIdentifier) + "_" + std::to_string(static_cast<int>(aType));
}

// ---- TduxHTTP2_Write_Data_Frame ---------------------------------------------------------------------------

TduxHTTP2_Write_Data_Frame::TduxHTTP2_Write_Data_Frame(std::unique_ptr<TduxHTTP2_Frame_Data> aFrame)
    : FFrame_Data(std::move(aFrame)) {
  // The key is the stream id alone, so every data frame of one stream shares it.
  SetID(std::to_string(FFrame_Data->StreamIdentifier()));
}

int64_t& TduxHTTP2_Write_Data_Frames::StreamWindow(uint32_t aStreamIdentifier) {
  // try_emplace only inserts the initial window the first time a stream is asked for. Later calls
  // return the existing counter by reference, so callers can change it in place.
  return FStreamWindows.try_emplace(aStreamIdentifier, FInitialWindowSize).first->second;
}

int64_t* TduxHTTP2_Write_Data_Frames::FindStreamWindow(uint32_t aStreamIdentifier) {
  // Unlike StreamWindow this creates nothing: an unknown stream gives nullptr.
  auto it = FStreamWindows.find(aStreamIdentifier);
  return it == FStreamWindows.end() ? nullptr : &it->second;
}
