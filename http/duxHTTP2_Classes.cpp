#include "duxHTTP2_Classes.h"

#include <mutex>
#include <string>

namespace {

constexpr const char* kMethodNames[] = {"HEAD", "GET", "POST", "OPTIONS", "TRACE", "PUT", "DELETE", "CONNECT", "PATCH"};

[[noreturn]] void StateError(Th2ErrorCodes aCode, const char* aMessage) { throw TduxHTTP2Exception(aCode, aMessage); }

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

const char* MethodName(Th2Methods aMethod) {
  const auto i = static_cast<std::size_t>(aMethod);
  return i < std::size(kMethodNames) ? kMethodNames[i] : "";
}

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

void TduxHTTP2Request::AddCookie(const std::string& aName, const std::string& aValue) {
  Cookies.push_back(aName + "=" + aValue);
}

void TduxHTTP2Request::ClearCookies() { Cookies.clear(); }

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
  SetID(std::to_string(aStreamIdentifier));
}

TduxHTTP2Request& TduxHTTP2_StreamResponse::Request() {
  if (!FRequest) FRequest = std::make_unique<TduxHTTP2Request>();
  return *FRequest;
}

void TduxHTTP2_StreamResponse::SetRequest(const TduxHTTP2Request& aRequest) { Request().Assign(aRequest); }

// ---- TduxHTTP2_StreamResponses ----------------------------------------------------------------------------

TduxHTTP2_StreamResponse* TduxHTTP2_StreamResponses::GetStream(uint32_t aStreamIdentifier) const {
  return GetItem(std::to_string(aStreamIdentifier));
}

bool TduxHTTP2_StreamResponses::DeleteStream(uint32_t aStreamIdentifier) {
  return DeleteItem(std::to_string(aStreamIdentifier));
}

TduxHTTP2_StreamResponse* TduxHTTP2_StreamResponses::AddRequest(uint32_t aStreamIdentifier,
                                                                const TduxHTTP2Request* aRequest) {
  std::lock_guard guard(FLock);
  if (TduxHTTP2_StreamResponse* existing = GetStream(aStreamIdentifier)) {
    // The response may have been quicker than the registration: the request still belongs to it.
    if (aRequest != nullptr && !existing->HasRequest()) existing->SetRequest(*aRequest);
    return existing;
  }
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
  if (record == nullptr) {
    record = Add(std::make_unique<TduxHTTP2_StreamResponse>(id));
    record->SetWindowSize(FInitialWindowSize);
  }

  const Th2FrameType type = aFrame->FrameType();
  const bool endStream = HasEndStream(*aFrame);
  using S = Th2StreamState;
  using T = Th2FrameType;
  switch (record->StreamState()) {
    case S::h2ssIdle:
      if (type == T::h2ftHEADERS)
        record->SetStreamState(endStream ? S::h2ssHalfClosedRemote : S::h2ssOpen);
      else if (type == T::h2ftPUSH_PROMISE)
        record->SetStreamState(S::h2ssReservedRemote);
      else if (type != T::h2ftPRIORITY)
        StateError(Th2ErrorCodes::h2erPROTOCOL_ERROR, "Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
      break;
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
    case S::h2ssHalfClosedLocal:
      if (type == T::h2ftRST_STREAM || ((type == T::h2ftDATA || type == T::h2ftHEADERS) && endStream))
        record->SetStreamState(S::h2ssClosed);
      break;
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

  switch (type) {
    case T::h2ftDATA:
      record->SetFrame_Data(std::static_pointer_cast<TduxHTTP2_Frame_Data>(aFrame));
      break;
    case T::h2ftHEADERS: {
      TduxHTTP2_Frame_Headers* current = record->Frame_Headers();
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

void TduxHTTP2_Read_Stream_Frame::Append(const uint8_t* aData, std::size_t aLength) {
  FPayLoad.insert(FPayLoad.end(), aData, aData + aLength);
  FFrameLength += aLength;
}

void TduxHTTP2_Read_Stream_Frame::ResetPayLoad() {
  FPayLoad.clear();
  FFrameLength = 0;
  FOffset = 0;
}

std::string TduxHTTP2_Read_Stream_Frame::MakeKey(uint32_t aStreamIdentifier, Th2FrameType aType) {
  return std::to_string(aStreamIdentifier) + "_" + std::to_string(static_cast<int>(aType));
}

// ---- TduxHTTP2_Write_Data_Frame ---------------------------------------------------------------------------

TduxHTTP2_Write_Data_Frame::TduxHTTP2_Write_Data_Frame(std::unique_ptr<TduxHTTP2_Frame_Data> aFrame)
    : FFrame_Data(std::move(aFrame)) {
  SetID(std::to_string(FFrame_Data->StreamIdentifier()));
}

int64_t& TduxHTTP2_Write_Data_Frames::StreamWindow(uint32_t aStreamIdentifier) {
  return FStreamWindows.try_emplace(aStreamIdentifier, FInitialWindowSize).first->second;
}

int64_t* TduxHTTP2_Write_Data_Frames::FindStreamWindow(uint32_t aStreamIdentifier) {
  auto it = FStreamWindows.find(aStreamIdentifier);
  return it == FStreamWindows.end() ? nullptr : &it->second;
}
