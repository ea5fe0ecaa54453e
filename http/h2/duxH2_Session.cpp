#include "h2/duxH2_Session.h"

#include <algorithm>
#include <cstring>

#include "duxHTTP_HeaderCheck.h"

namespace {

// DATA and header-block frames are written at the protocol's default size, which every peer takes.
constexpr std::size_t kWritePayload = H2_DEFAULT_MAX_FRAME_SIZE;
// A stream without our grant gets back what it took once half of the default window is used.
constexpr uint64_t kStreamTopUp = H2_DEFAULT_WINDOW_SIZE - H2_DEFAULT_WINDOW_SIZE / 2;

[[noreturn]] void ProtocolError(const std::string& aMessage) {
  throw TduxHTTP2Exception(Th2ErrorCodes::h2erPROTOCOL_ERROR, aMessage);
}

[[noreturn]] void FrameSizeError(const std::string& aMessage) {
  throw TduxHTTP2Exception(Th2ErrorCodes::h2erFRAME_SIZE_ERROR, aMessage);
}

const char* const kIdleStream = "Idle Stream only accepts HEADERS or PUSHPROMISE frames.";
const char* const kWindowExceeded = "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";
const char* const kContentLength = "CONTENT-LENGTH is not equal the DATA frame payload length";

void PutFrameHeader(TBytes& aOut, std::size_t aLength, Th2FrameType aType, uint8_t aFlags, uint32_t aStream) {
  const uint8_t header[9] = {static_cast<uint8_t>(aLength >> 16), static_cast<uint8_t>(aLength >> 8),
                             static_cast<uint8_t>(aLength),       static_cast<uint8_t>(aType),
                             aFlags,                              static_cast<uint8_t>((aStream >> 24) & 0x7F),
                             static_cast<uint8_t>(aStream >> 16), static_cast<uint8_t>(aStream >> 8),
                             static_cast<uint8_t>(aStream)};
  aOut.insert(aOut.end(), header, header + sizeof header);
}

// The header block writer of the frame classes (HEADERS, then CONTINUATION frames as needed).
class THeaderBlockWriter : public TduxHTTP2_Frame_Headers {
public:
  THeaderBlockWriter() : TduxHTTP2_Frame_Headers(Th2FrameRole::h2frClientWrite) {}
  using TduxHTTP2_Frame_Base::DoWriteHeaderBlock;
};

bool HasBreak(const std::string& aText) { return aText.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; }

// The name goes into the message: what made the field bad stays out of it.
[[noreturn]] void InvalidHeader(std::string aName) {
  std::erase_if(aName, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  throw EduxHTTPInvalidHeader("Invalid header value: " + aName);
}

bool IsSensitive(const std::string& aName) {
  return aName == "authorization" || aName == "proxy-authorization" || aName == "cookie";
}

}  // namespace

TduxH2Session::TduxH2Session(const TduxH2Settings& aSettings, std::function<TduxH2Time()> aClock)
    : FSettings(aSettings), FClock(std::move(aClock)), FStartedAt(FClock()) {
  FDecoder.SetDynamicTableSizeLimit(FSettings.HeaderTableSize);
  FDecoder.SetMaxHeaderListSize(FSettings.MaxHeaderListSize);
  FReadHeaders.SetHPACK(&FDecoder);
  FReadPromise.SetHPACK(&FDecoder);
  const std::string preface = H2_CONNECTION_PREFACE;
  FOut.assign(preface.begin(), preface.end());
  TduxHTTP2_Frame_Settings ours(Th2FrameRole::h2frClientWrite);
  ours.SetEnablePush(FSettings.EnablePush);
  ours.SetHeaderTableSize(FSettings.HeaderTableSize);
  ours.SetMaxConcurrentStreams(FSettings.MaxConcurrentStreams);
  ours.SetMaxFrameSize(FSettings.MaxFrameSize);
  ours.SetMaxHeaderListSize(FSettings.MaxHeaderListSize);
  ours.SetOnWriteBytes([this](TduxHTTP2_Frame_Base*, const TBytes& aBytes) { Emit(aBytes); });
  ours.WriteBytes();
  WriteWindowUpdate(0, kWindowGrant);
}

TduxH2Session::~TduxH2Session() = default;

// ---- Writing ------------------------------------------------------------------------------------------------

void TduxH2Session::Emit(const TBytes& aBytes) { FOut.insert(FOut.end(), aBytes.begin(), aBytes.end()); }

bool TduxH2Session::Produce(TBytes& aOut) {
  if (FOut.empty()) return false;
  if (aOut.empty())
    aOut.swap(FOut);
  else
    aOut.insert(aOut.end(), FOut.begin(), FOut.end());
  FOut.clear();
  return true;
}

void TduxH2Session::WriteRST(uint32_t aStream, Th2ErrorCodes aCode) {
  TduxHTTP2_Frame_RSTStream frame(Th2FrameRole::h2frClientWrite);
  frame.SetStreamIdentifier(aStream);
  frame.SetErrorCode(aCode);
  frame.SetOnWriteBytes([this](TduxHTTP2_Frame_Base*, const TBytes& aBytes) { Emit(aBytes); });
  frame.WriteBytes();
}

void TduxH2Session::WriteGoAway(Th2ErrorCodes aCode, const std::string& aDebug) {
  TduxHTTP2_Frame_GoAway frame(Th2FrameRole::h2frClientWrite);
  frame.SetLastStreamid(0);
  frame.SetErrorCode(aCode);
  frame.SetAdditionalDebugData(aDebug);
  frame.SetOnWriteBytes([this](TduxHTTP2_Frame_Base*, const TBytes& aBytes) { Emit(aBytes); });
  frame.WriteBytes();
  FGoAwaySent = true;
}

void TduxH2Session::WriteWindowUpdate(uint32_t aStream, uint64_t aIncrement) {
  TduxHTTP2_Frame_WindowUpdate frame(Th2FrameRole::h2frClientWrite);
  frame.SetStreamIdentifier(aStream);
  frame.SetWindowSizeIncrement(static_cast<uint32_t>(std::min<uint64_t>(aIncrement, H2_MAX_WINDOW_SIZE)));
  frame.SetOnWriteBytes([this](TduxHTTP2_Frame_Base*, const TBytes& aBytes) { Emit(aBytes); });
  frame.WriteBytes();
}

void TduxH2Session::Ping(const std::array<uint8_t, 8>& aPayload) {
  if (FClosed) return;
  TduxHTTP2_Frame_Ping frame(Th2FrameRole::h2frClientWrite);
  frame.SetPayLoad(aPayload);
  frame.SetOnWriteBytes([this](TduxHTTP2_Frame_Base*, const TBytes& aBytes) { Emit(aBytes); });
  frame.WriteBytes();
}

// ---- Requests -----------------------------------------------------------------------------------------------

uint32_t TduxH2Session::Submit(TRequest aRequest) {
  // Checked before anything changes: a refused request leaves the session as it was.
  if (HasBreak(aRequest.Method)) InvalidHeader(":method");
  if (HasBreak(aRequest.Scheme)) InvalidHeader(":scheme");
  if (HasBreak(aRequest.Path)) InvalidHeader(":path");
  if (HasBreak(aRequest.Authority)) InvalidHeader(":authority");
  for (const auto& [name, value] : aRequest.Headers)
    if (HasBreak(name) || HasBreak(value)) InvalidHeader(name);
  if (!Usable() || FNextStream > static_cast<uint32_t>(H2_MAX_WINDOW_SIZE)) return 0;
  const uint32_t id = FNextStream;
  FNextStream += 2;
  TStream& stream = FStreams[id];
  stream.Id = id;
  stream.Head = aRequest.Method == "HEAD";
  stream.Request = std::make_unique<TRequest>(std::move(aRequest));
  FQueued.push_back(id);
  StartQueued();
  return id;
}

std::size_t TduxH2Session::SentRequests() const {
  std::size_t n = 0;
  for (const auto& [id, stream] : FStreams)
    if (!stream.Pushed && stream.State == TState::Open) ++n;
  return n;
}

void TduxH2Session::StartQueued() {
  if (FClosed || FGoAway) return;
  const int64_t limit = FPeerSettings.MaxConcurrentStreams();
  std::size_t open = limit >= 0 ? SentRequests() : 0;
  while (!FQueued.empty() && (limit < 0 || static_cast<int64_t>(open) < limit)) {
    const uint32_t id = FQueued.front();
    FQueued.pop_front();
    if (TStream* stream = Find(id)) {
      SendHeaders(*stream);
      ++open;
    }
  }
  SendData();
}

void TduxH2Session::SendHeaders(TStream& aStream) {
  TRequest& request = *aStream.Request;
  const bool body = !request.Body.empty();
  TduxHTTP2_TableEntries fields;
  fields.reserve(request.Headers.size() + 5);
  fields.emplace_back(":method", request.Method);
  fields.emplace_back(":scheme", request.Scheme);
  fields.emplace_back(":path", request.Path.empty() ? std::string("/") : request.Path);
  fields.emplace_back(":authority", request.Authority);
  // A body's length is announced; so is the empty body of a verb that usually has one.
  const bool lengthGiven = std::any_of(request.Headers.begin(), request.Headers.end(),
                                       [](const auto& f) { return LowerCase(f.first) == "content-length"; });
  if (!lengthGiven && (body || request.Method == "POST" || request.Method == "PUT" || request.Method == "PATCH"))
    fields.emplace_back("content-length", std::to_string(request.Body.size()));
  for (auto& [name, value] : request.Headers) {
    std::string lower = LowerCase(name);
    // Credentials are never put into the header tables, where a later field could be compressed against them.
    const bool sensitive = IsSensitive(lower);
    fields.emplace_back(std::move(lower), Trim(value), sensitive);
  }
  FEncoder.ApplyTableSizePolicy();
  TBytes block;
  std::size_t used = 0, count = 0;
  FEncoder.Encode(block, 0, fields, used, count);
  block.resize(used);
  THeaderBlockWriter writer;
  writer.SetOnWriteBytes([this](TduxHTTP2_Frame_Base*, const TBytes& aBytes) { Emit(aBytes); });
  writer.DoWriteHeaderBlock(Th2FrameType::h2ftHEADERS, body ? 0 : H2_FLAG_END_STREAM, TBytes(), block, aStream.Id);

  aStream.State = TState::Open;
  aStream.Started = aStream.LastBytes = FClock();
  aStream.Timed = true;
  aStream.SendWindow = FPeerSettings.InitialWindowSize();
  if (body) {
    aStream.Upload = std::make_unique<TduxHTTP2_Frame_Data>(Th2FrameRole::h2frClientWrite);
    aStream.Upload->SetStreamIdentifier(aStream.Id);
    aStream.Upload->SetData(std::move(request.Body));
    aStream.Upload->SetEndStream(true);
    aStream.UploadDone = false;
    FUploads.push_back(aStream.Id);
  }
  aStream.Request.reset();
}

void TduxH2Session::SendData() {
  // No DATA before the server's SETTINGS: a server that lowers INITIAL_WINDOW_SIZE there counts what arrives
  // after our ACK against its new windows, also bytes sent under the default window before we knew them.
  if (!FSettingsReceived || FClosed) return;
  for (std::size_t i = 0; i < FUploads.size() && FSendWindow > 0;) {
    TStream* stream = Find(FUploads[i]);
    if (stream == nullptr || !stream->Upload) {
      FUploads.erase(FUploads.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // A stream whose own window is shut does not hold up the others.
    const int64_t limit = std::min(FSendWindow, stream->SendWindow);
    if (limit <= 0) {
      ++i;
      continue;
    }
    TduxHTTP2_Frame_Data& upload = *stream->Upload;
    const TBytes& data = upload.Data();
    std::size_t left = std::min<std::size_t>(upload.Remaining(), static_cast<std::size_t>(limit));
    const std::size_t sent = left;
    while (left > 0) {
      const std::size_t n = std::min(left, kWritePayload);
      const std::size_t offset = upload.Offset();
      const bool last = offset + n == data.size();
      PutFrameHeader(FOut, n, Th2FrameType::h2ftDATA, last ? H2_FLAG_END_STREAM : 0, stream->Id);
      FOut.insert(FOut.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                  data.begin() + static_cast<std::ptrdiff_t>(offset + n));
      upload.SetOffset(offset + n);
      left -= n;
    }
    FSendWindow -= static_cast<int64_t>(sent);
    stream->SendWindow -= static_cast<int64_t>(sent);
    if (upload.Remaining() == 0) {
      stream->Upload.reset();
      stream->UploadDone = true;
      FUploads.erase(FUploads.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void TduxH2Session::Cancel(uint32_t aStream) {
  TStream* stream = Find(aStream);
  if (stream == nullptr) return;
  if (stream->State != TState::Queued && !FClosed) WriteRST(aStream, Th2ErrorCodes::h2erCANCEL);
  FQueued.erase(std::remove(FQueued.begin(), FQueued.end(), aStream), FQueued.end());
  FStreams.erase(aStream);
  StartQueued();
}

// ---- Streams ------------------------------------------------------------------------------------------------

TduxH2Session::TStream* TduxH2Session::Find(uint32_t aStream) {
  auto it = FStreams.find(aStream);
  return it == FStreams.end() ? nullptr : &it->second;
}

bool TduxH2Session::IsClosedStream(uint32_t aStream) const {
  if (aStream == 0 || FStreams.count(aStream) != 0) return false;
  return (aStream & 1) != 0 ? aStream < FNextStream : aStream <= FHighestPromised;
}

bool TduxH2Session::IsIdle(uint32_t aStream) const {
  auto it = FStreams.find(aStream);
  // A stream whose HEADERS have not gone out is idle as far as the server knows.
  if (it != FStreams.end()) return it->second.State == TState::Queued;
  return !IsClosedStream(aStream);
}

uint32_t TduxH2Session::MaxContinuationFrames() const {
  if (FSettings.MaxContinuationFrames > 0) return FSettings.MaxContinuationFrames;
  // Room for a block of the largest allowed size even when its frames are small; without a size limit the
  // count alone bounds a block.
  const int64_t list = FSettings.MaxHeaderListSize >= 0 ? FSettings.MaxHeaderListSize : 1024 * 1024;
  return static_cast<uint32_t>(16 + std::min<int64_t>(list, 64 * 1024 * 1024) / 4096);
}

void TduxH2Session::DeliverReply(TStream& aStream) {
  const uint32_t id = aStream.Id;
  if (!aStream.Pushed || aStream.Reply.Ok()) {
    TduxH2Event& event = FEvents->emplace_back();
    event.Kind = Th2EventKind::h2evReply;
    event.Stream = id;
    event.Reply = std::move(aStream.Reply);
    event.Reply.Stream = id;
  }
  FQueued.erase(std::remove(FQueued.begin(), FQueued.end(), id), FQueued.end());
  FStreams.erase(id);
}

void TduxH2Session::EndStream(uint32_t aStream, Th2Failure aFailure, Th2ErrorCodes aCode, const std::string& aDetail) {
  TStream* stream = Find(aStream);
  if (stream == nullptr) return;
  // Nothing of a reply that did not complete is handed out.
  TResponse& reply = stream->Reply;
  const bool pushed = reply.Pushed;
  reply = TResponse();
  reply.Pushed = pushed;
  reply.Failure = aFailure;
  reply.Code = aCode;
  reply.Detail = aDetail;
  DeliverReply(*stream);
}

void TduxH2Session::EndAll(Th2Failure aSent, Th2ErrorCodes aCode, const std::string& aDetail) {
  std::vector<uint32_t> ids;
  ids.reserve(FStreams.size());
  for (const auto& entry : FStreams) ids.push_back(entry.first);
  for (uint32_t id : ids) {
    TStream* stream = Find(id);
    if (stream == nullptr) continue;
    if (stream->State == TState::Queued) {
      EndStream(id, Th2Failure::h2fNotSent, Th2ErrorCodes::h2erNO_ERROR, std::string());
    } else if (aSent == Th2Failure::h2fLost && FGoAwayLast >= 0 && (id & 1) != 0 && id > FGoAwayLast) {
      EndStream(id, Th2Failure::h2fNotProcessed, aCode, aDetail);
    } else {
      EndStream(id, aSent, aCode, aDetail);
    }
  }
}

void TduxH2Session::StreamError(uint32_t aStream, Th2ErrorCodes aCode, const std::string& aMessage) {
  WriteRST(aStream, aCode);
  TStream* stream = Find(aStream);
  if (stream != nullptr && stream->State != TState::Queued)
    EndStream(aStream, Th2Failure::h2fProtocolError, aCode, aMessage);
  StartQueued();
}

void TduxH2Session::ConnectionError(Th2ErrorCodes aCode, const std::string& aMessage) {
  if (FClosed) return;
  WriteGoAway(aCode, std::string());
  FClosed = true;
  TduxH2Event& event = FEvents->emplace_back();
  event.Kind = Th2EventKind::h2evConnectionError;
  event.Code = aCode;
  event.Text = aMessage;
  EndAll(Th2Failure::h2fProtocolError, aCode, aMessage);
}

void TduxH2Session::Close(Th2ErrorCodes aCode, const std::string& aDescription, TduxH2Events& aEvents) {
  if (FClosed) return;
  FEvents = &aEvents;
  WriteGoAway(aCode, aDescription);
  FClosed = true;
  EndAll(Th2Failure::h2fLost, Th2ErrorCodes::h2erNO_ERROR, std::string());
}

void TduxH2Session::ConnectionLost(TduxH2Events& aEvents) {
  FEvents = &aEvents;
  FClosed = true;
  EndAll(Th2Failure::h2fLost, FGoAway ? static_cast<Th2ErrorCodes>(FReadGoAway.ErrorCode()) : Th2ErrorCodes::h2erNO_ERROR,
         std::string());
}

// ---- Time ---------------------------------------------------------------------------------------------------

std::optional<TduxH2Time> TduxH2Session::NextDeadline() const {
  if (FClosed) return std::nullopt;
  std::optional<TduxH2Time> next;
  if (!FSettingsReceived) next = FStartedAt + FSettings.SettingsTimeout;
  for (const auto& [id, stream] : FStreams) {
    if (!stream.Timed) continue;
    const TduxH2Time end = std::min(stream.LastBytes + FSettings.ResponseIdle, stream.Started + FSettings.ResponseTotal);
    if (!next || end < *next) next = end;
  }
  return next;
}

void TduxH2Session::OnTimer(TduxH2Time aNow, TduxH2Events& aEvents) {
  if (FClosed) return;
  FEvents = &aEvents;
  if (!FSettingsReceived && aNow >= FStartedAt + FSettings.SettingsTimeout) {
    // Nothing can be answered on a connection whose server has not started HTTP/2.
    WriteGoAway(Th2ErrorCodes::h2erSETTINGS_TIMEOUT, std::string());
    FClosed = true;
    TduxH2Event& event = aEvents.emplace_back();
    event.Kind = Th2EventKind::h2evConnectionError;
    event.Code = Th2ErrorCodes::h2erSETTINGS_TIMEOUT;
    event.Text = kSettingsMissing;
    EndAll(Th2Failure::h2fSettingsMissing, Th2ErrorCodes::h2erSETTINGS_TIMEOUT, std::string());
    return;
  }
  std::vector<uint32_t> expired;
  for (const auto& [id, stream] : FStreams) {
    if (stream.Timed &&
        (aNow >= stream.LastBytes + FSettings.ResponseIdle || aNow >= stream.Started + FSettings.ResponseTotal))
      expired.push_back(id);
  }
  for (uint32_t id : expired) {
    // The server need not go on with a reply nobody waits for.
    WriteRST(id, Th2ErrorCodes::h2erCANCEL);
    EndStream(id, Th2Failure::h2fTimeout, Th2ErrorCodes::h2erNO_ERROR, std::string());
  }
  if (!expired.empty()) StartQueued();
}

// ---- Reading ------------------------------------------------------------------------------------------------

template <class F>
bool TduxH2Session::Guard(F&& aAction) {
  try {
    aAction();
    return true;
  } catch (const TduxHTTP2Exception& e) {
    if (e.ErrorResponse() == Th2ErrorResponse::h2errRST_STREAM)
      StreamError(e.StreamIdentifier(), e.ErrorCode(), e.what());
    else
      ConnectionError(e.ErrorCode(), e.what());
    return false;
  }
}

void TduxH2Session::Receive(const uint8_t* aData, std::size_t aLength, TduxH2Events& aEvents) {
  if (FClosed) return;
  FEvents = &aEvents;
  std::size_t pos = 0;
  // Frames are read straight from the caller's bytes; only a header or payload cut off by the end of a read is
  // copied, and only up to its own end.
  auto take = [&](std::size_t aNeed) -> const uint8_t* {
    if (FInput.empty() && aLength - pos >= aNeed) {
      const uint8_t* start = aData + pos;
      pos += aNeed;
      return start;
    }
    const std::size_t n = std::min(aNeed - FInput.size(), aLength - pos);
    FInput.insert(FInput.end(), aData + pos, aData + pos + n);
    pos += n;
    return FInput.size() == aNeed ? FInput.data() : nullptr;
  };
  while (!FClosed) {
    if (!FHaveHeader) {
      const uint8_t* h = take(H2_FRAME_HEADER_SIZE);
      if (h == nullptr) break;
      FCurrent.Length = (static_cast<uint32_t>(h[0]) << 16) | (static_cast<uint32_t>(h[1]) << 8) | h[2];
      FCurrent.RawType = h[3];
      FCurrent.Type = h[3] > 9 ? Th2FrameType::h2ftUNKNOWN : static_cast<Th2FrameType>(h[3]);
      FCurrent.Flags = h[4];
      FCurrent.Stream = ((static_cast<uint32_t>(h[5]) << 24) | (static_cast<uint32_t>(h[6]) << 16) |
                         (static_cast<uint32_t>(h[7]) << 8) | h[8]) &
                        0x7FFFFFFFu;
      FInput.clear();
      FHaveHeader = true;
      // Checked before the payload is waited for: a frame is refused before its bytes are kept. A refused frame
      // is still consumed whole.
      bool process = false;
      FProcessPayload = Guard([&] { process = CheckFrameHeader(FCurrent); }) && process;
      if (FClosed) break;
    }
    const uint8_t* payload = take(FCurrent.Length);
    if (payload == nullptr) break;
    FHaveHeader = false;
    if (FProcessPayload) Guard([&] { ProcessFrame(FCurrent, payload); });
    FInput.clear();
  }
  FEvents = nullptr;
}

bool TduxH2Session::CheckFrameHeader(const TFrameHeader& aHeader) {
  const Th2FrameType type = aHeader.Type;
  const uint32_t id = aHeader.Stream;
  if (FFirstFrame) {
    // The server's preface is its SETTINGS: anything else first is refused before it is parsed.
    FFirstFrame = false;
    if (type != Th2FrameType::h2ftSETTINGS || (aHeader.Flags & H2_FLAG_ACK) != 0)
      throw TduxHTTP2Exception(Th2ErrorCodes::h2erNO_ERROR, "First frame received must be settings.");
  }
  if (type == Th2FrameType::h2ftUNKNOWN && FInBlock)
    ProtocolError("UNKNOWN frame must be preceded by Frame with no EndHeaders.");
  if (aHeader.Length > FSettings.MaxFrameSize)
    FrameSizeError("Frame size greater than MaxFrameSize: " + std::to_string(FSettings.MaxFrameSize));
  if (type == Th2FrameType::h2ftUNKNOWN) return false;
  if (type == Th2FrameType::h2ftPING && aHeader.Length != 8) FrameSizeError("PING FRAME: Frame size must be 8 octets.");

  // Only CONTINUATION frames of the same stream may follow until a header block ends: anything else would mix
  // two header blocks in one decoding context.
  if (FInBlock) {
    if (type != Th2FrameType::h2ftCONTINUATION || id != FBlockStream)
      ProtocolError("CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.");
  } else if (type == Th2FrameType::h2ftCONTINUATION) {
    ProtocolError("CONTINUATION frame must be preceded by Frame with no EndHeaders.");
  }

  switch (type) {
    case Th2FrameType::h2ftDATA: {
      if (id == 0) ProtocolError("DATA FRAME: Stream Identifier can not be zero.");
      // A stream error (RFC 9113 section 5.4.2): the stream is reset, the connection goes on. The payload still
      // counts against the connection's window, so the peer gets its share back.
      auto streamError = [this, id, &aHeader](Th2ErrorCodes aCode, const char* aMessage) {
        ConsumeConnectionWindow(aHeader.Length);
        throw TduxHTTP2Exception(aCode, aMessage, Th2ErrorResponse::h2errRST_STREAM, id);
      };
      if (IsClosedStream(id))
        streamError(Th2ErrorCodes::h2erSTREAM_CLOSED, "DATA FRAME: Stream Identifier already closed.");
      if (IsIdle(id)) ProtocolError(kIdleStream);
      const TStream* stream = Find(id);
      if (stream->State == TState::Reserved)
        ProtocolError("Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
      // A reply is its HEADERS first (RFC 9113 section 8.1): DATA before them is a malformed reply.
      if (!stream->HeadersReceived)
        streamError(Th2ErrorCodes::h2erPROTOCOL_ERROR, "DATA FRAME: received before the HEADERS of the stream.");
      break;
    }
    case Th2FrameType::h2ftHEADERS:
      if (id == 0) ProtocolError("HEADER FRAME: Stream Identifier can not be zero.");
      // The server answers streams we opened and streams it promised; it opens none by HEADERS (RFC 9113
      // section 5.1.1). A closed stream's block is still decoded (the tables must stay in step) and then refused.
      if (IsIdle(id)) {
        if ((id & 1) == 0) ProtocolError("HEADER FRAME: Stream " + std::to_string(id) + " was not promised.");
        ProtocolError("HEADER FRAME: Stream " + std::to_string(id) + " was not opened.");
      }
      break;
    case Th2FrameType::h2ftPRIORITY:
      if (id == 0) ProtocolError("PRIORITY FRAME: Stream Identifier can not be zero.");
      break;
    case Th2FrameType::h2ftRST_STREAM:
      if (id == 0) ProtocolError("RST_STREAM FRAME: Stream Identifier can not be zero.");
      break;
    case Th2FrameType::h2ftSETTINGS:
      if (id != 0) ProtocolError("SETTINGS FRAME: Stream Identifier can not be greater than zero.");
      break;
    case Th2FrameType::h2ftPUSH_PROMISE:
      if (id == 0) ProtocolError("PUSH PROMISE FRAME: Stream Identifier can not be zero.");
      break;
    case Th2FrameType::h2ftPING:
      if (id != 0) ProtocolError("PING FRAME: Stream Identifier can not be greater than zero.");
      break;
    case Th2FrameType::h2ftGOAWAY:
      if (id != 0) ProtocolError("GO AWAY: Stream Identifier can not be greater than zero.");
      break;
    case Th2FrameType::h2ftCONTINUATION:
      if (id == 0) ProtocolError("CONTINUATION FRAME: Stream Identifier can not be zero.");
      break;
    default:
      break;
  }

  // Counted from the frame headers, so a block that grows past a bound is refused before its bytes are kept.
  if (type == Th2FrameType::h2ftHEADERS || type == Th2FrameType::h2ftPUSH_PROMISE) {
    FBlockBytes = aHeader.Length;
    FBlockContinuations = 0;
  } else if (type == Th2FrameType::h2ftCONTINUATION) {
    FBlockBytes += aHeader.Length;
    ++FBlockContinuations;
    if (FBlockContinuations > MaxContinuationFrames())
      throw TduxHTTP2Exception(Th2ErrorCodes::h2erENHANCE_YOUR_CALM,
                               "CONTINUATION FRAME: more than " + std::to_string(MaxContinuationFrames()) +
                                   " frames in one header block.");
  } else {
    return true;
  }
  // A header block is never larger than the header list it decodes to (each field costs 32 bytes more than
  // its literal form), so the list's limit bounds the block too.
  if (FSettings.MaxHeaderListSize >= 0 && FBlockBytes > static_cast<uint64_t>(FSettings.MaxHeaderListSize))
    throw TduxHTTP2Exception(Th2ErrorCodes::h2erENHANCE_YOUR_CALM,
                             "Header block larger than " + std::to_string(FSettings.MaxHeaderListSize) + " bytes.");
  return true;
}

void TduxH2Session::ProcessFrame(const TFrameHeader& aHeader, const uint8_t* aPayload) {
  if (TStream* stream = Find(aHeader.Stream); stream != nullptr && stream->Timed) {
    // Every frame of the stream restarts its idle limit.
    stream->LastBytes = FClock();
  }
  switch (aHeader.Type) {
    case Th2FrameType::h2ftDATA: OnData(aHeader, aPayload); break;
    case Th2FrameType::h2ftHEADERS:
    case Th2FrameType::h2ftPUSH_PROMISE: OnHeaderBlockStart(aHeader, aPayload); break;
    case Th2FrameType::h2ftCONTINUATION: OnContinuation(aHeader, aPayload); break;
    case Th2FrameType::h2ftPRIORITY:
      // Priorities are not followed; the frame is only checked.
      FReadPriority.SetStreamIdentifier(aHeader.Stream);
      FReadPriority.ReadPayload(aPayload, aHeader.Length);
      break;
    case Th2FrameType::h2ftRST_STREAM: OnRSTStream(aHeader, aPayload); break;
    case Th2FrameType::h2ftSETTINGS: OnSettings(aHeader, aPayload); break;
    case Th2FrameType::h2ftPING: OnPing(aHeader, aPayload); break;
    case Th2FrameType::h2ftGOAWAY: OnGoAway(aHeader, aPayload); break;
    case Th2FrameType::h2ftWINDOW_UPDATE: OnWindowUpdate(aHeader, aPayload); break;
    case Th2FrameType::h2ftUNKNOWN: break;
  }
}

// ---- Receive windows ----------------------------------------------------------------------------------------

void TduxH2Session::ConsumeConnectionWindow(uint32_t aLength) {
  // The connection holds our grant as a constant lead: what it took goes back in a few large increments.
  FConnectionUnacked += aLength;
  if (FConnectionUnacked >= kWindowUpdateBatch) {
    WriteWindowUpdate(0, FConnectionUnacked);
    FConnectionUnacked = 0;
  }
}

void TduxH2Session::ConsumeWindow(uint32_t aStream, uint32_t aLength, bool aEndStream) {
  if (aLength == 0) return;
  ConsumeConnectionWindow(aLength);
  TStream* stream = Find(aStream);
  // A stream that has ended needs no more credit.
  if (stream == nullptr || aEndStream) return;
  stream->Unacked += aLength;
  if (stream->Unacked >= (stream->Granted ? kWindowUpdateBatch : kStreamTopUp)) {
    WriteWindowUpdate(aStream, stream->Unacked);
    stream->Unacked = 0;
  }
}

// ---- Frames received ----------------------------------------------------------------------------------------

void TduxH2Session::CheckContentLength(const TStream& aStream, bool aComplete) const {
  if (!aStream.Reply.HasHeader("content-length")) return;
  // A reply to HEAD, a 204 and a 304 carry no body, whatever length they announce.
  if (aStream.Head || aStream.Reply.Status == 204 || aStream.Reply.Status == 304) return;
  if (aStream.ContentLength < 0) {
    if (aComplete) ProtocolError(kContentLength);
    return;
  }
  const auto length = static_cast<uint64_t>(aStream.ContentLength);
  // More than announced is refused as it arrives, not once it has all been kept.
  if (aStream.WireBody > length || (aComplete && aStream.WireBody != length)) ProtocolError(kContentLength);
}

void TduxH2Session::OnData(const TFrameHeader& aHeader, const uint8_t* aPayload) {
  const uint32_t id = aHeader.Stream;
  const std::size_t length = aHeader.Length;
  const bool padded = (aHeader.Flags & H2_FLAG_PADDED) != 0;
  if (padded && (length == 0 || aPayload[0] >= length)) ProtocolError("Padding Length is invalid.");
  // Padding is taken off frame by frame, so only data reaches the body.
  const uint8_t* data = aPayload + (padded ? 1 : 0);
  const std::size_t dataLength = length - (padded ? 1u + aPayload[0] : 0u);
  const bool endStream = (aHeader.Flags & H2_FLAG_END_STREAM) != 0;
  ConsumeWindow(id, aHeader.Length, endStream);
  TStream& stream = *Find(id);
  stream.WireBody += dataLength;
  CheckContentLength(stream, false);
  if (stream.Decoder) {
    try {
      stream.Decoder->Write(data, dataLength, stream.Reply.Body);
    } catch (const std::exception& e) {
      WriteRST(id, Th2ErrorCodes::h2erCANCEL);
      EndStream(id, Th2Failure::h2fDecoding, Th2ErrorCodes::h2erNO_ERROR, e.what());
      return;
    }
  } else {
    stream.Reply.Body.insert(stream.Reply.Body.end(), data, data + dataLength);
  }
  TduxH2Event& event = FEvents->emplace_back();
  event.Kind = Th2EventKind::h2evData;
  event.Stream = id;
  event.Length = dataLength;
  if (endStream) CompleteStream(stream);
}

void TduxH2Session::CompleteStream(TStream& aStream) {
  const uint32_t id = aStream.Id;
  CheckContentLength(aStream, true);
  if (aStream.Decoder) {
    try {
      aStream.Decoder->Finish(aStream.Reply.Body);
    } catch (const std::exception& e) {
      EndStream(id, Th2Failure::h2fDecoding, Th2ErrorCodes::h2erNO_ERROR, e.what());
      return;
    }
  }
  // The server has answered in full: body bytes still held back for it are no longer wanted.
  if (!aStream.UploadDone) WriteRST(id, Th2ErrorCodes::h2erCANCEL);
  DeliverReply(aStream);
  StartQueued();
}

void TduxH2Session::OnHeaderBlockStart(const TFrameHeader& aHeader, const uint8_t* aPayload) {
  const uint32_t id = aHeader.Stream;
  std::size_t offset = 0, length = 0;
  // Padding, priority and the promised stream are taken off; only the block's fragment is kept.
  if (aHeader.Type == Th2FrameType::h2ftHEADERS) {
    FReadHeaders.SetStreamIdentifier(id);
    FReadHeaders.ClearFlags();
    FReadHeaders.ReadFlags(aHeader.Flags);
    FReadHeaders.ReadPayloadPrefix(aPayload, aHeader.Length, offset, length);
    FBlockEndStream = FReadHeaders.EndStream();
    FBlockPromised = 0;
  } else {
    FReadPromise.SetStreamIdentifier(id);
    FReadPromise.ClearFlags();
    FReadPromise.ReadFlags(aHeader.Flags);
    FReadPromise.ReadPayloadPrefix(aPayload, aHeader.Length, offset, length);
    const uint32_t promised = FReadPromise.PromisedStreamid();
    // A client that said ENABLE_PUSH 0 takes no promise (RFC 9113 section 8.4).
    if (!FSettings.EnablePush) ProtocolError("PUSH PROMISE FRAME: push is not enabled.");
    if (promised == 0) ProtocolError("PUSH PROMISE FRAME: Stream Identifier can not be zero.");
    // The server promises streams of its own numbering, each new, and only on a stream we opened that it has
    // not finished (RFC 9113 sections 5.1.1 and 6.6).
    if ((promised & 1) != 0 || promised <= FHighestPromised)
      ProtocolError("PUSH PROMISE FRAME: Promised Stream Identifier " + std::to_string(promised) + " is invalid.");
    const TStream* associated = Find(id);
    if ((id & 1) == 0 || associated == nullptr || associated->State != TState::Open)
      ProtocolError("PUSH PROMISE FRAME: Stream " + std::to_string(id) + " is not open.");
    FBlockPromised = promised;
    FBlockEndStream = false;
  }
  FBlockType = aHeader.Type;
  FBlockStream = id;
  if ((aHeader.Flags & H2_FLAG_END_HEADERS) != 0) {
    // The whole block is in this frame: decoded where it lies.
    if (FBlockType == Th2FrameType::h2ftHEADERS)
      FinishHeaders(id, FBlockEndStream, aPayload + offset, length);
    else
      FinishPushPromise(id, FBlockPromised, aPayload + offset, length);
    return;
  }
  FInBlock = true;
  FBlock.assign(aPayload + offset, aPayload + offset + length);
}

void TduxH2Session::OnContinuation(const TFrameHeader& aHeader, const uint8_t* aPayload) {
  FReadContinuation.ReadFlags(aHeader.Flags);
  FBlock.insert(FBlock.end(), aPayload, aPayload + aHeader.Length);
  if ((aHeader.Flags & H2_FLAG_END_HEADERS) == 0) return;
  FInBlock = false;
  TBytes block;
  block.swap(FBlock);
  if (FBlockType == Th2FrameType::h2ftHEADERS)
    FinishHeaders(FBlockStream, FBlockEndStream, block.data(), block.size());
  else
    FinishPushPromise(FBlockStream, FBlockPromised, block.data(), block.size());
}

void TduxH2Session::FinishHeaders(uint32_t aStream, bool aEndStream, const uint8_t* aBlock, std::size_t aLength) {
  // Decoded whatever becomes of it: the decoder's table must stay in step with the server's.
  FReadHeaders.Headers().Clear();
  FReadHeaders.ReadHeaderBlock(aBlock, aLength);
  if (IsClosedStream(aStream))
    throw TduxHTTP2Exception(Th2ErrorCodes::h2erSTREAM_CLOSED, "HEADER FRAME: Stream Identifier already closed.",
                             Th2ErrorResponse::h2errRST_STREAM, aStream);
  TStream& stream = *Find(aStream);
  const TduxHTTP2_HeaderList& fields = FReadHeaders.Headers();
  uint64_t status = 0;
  TryParseDecimal(fields.Values(":status"), status, 9);
  // An interim reply (1xx but 101) is followed by the real one; it ends nothing.
  if (status >= 100 && status < 200 && status != 101) {
    if (aEndStream) ProtocolError("HEADER FRAME: an interim response cannot end the stream.");
    return;
  }
  if (stream.HeadersReceived) ProtocolError("HEADER Frame cannot be received after receive EndHeaders = True.");
  stream.HeadersReceived = true;
  if (stream.State == TState::Reserved) stream.State = TState::Open;
  TResponse& reply = stream.Reply;
  reply.Status = static_cast<int>(status);
  reply.Headers.reserve(fields.Count());
  for (const auto& field : fields)
    if (field.Name.empty() || field.Name[0] != ':') reply.Headers.emplace_back(field.Name, field.Value);
  uint64_t length = 0;
  const bool known = reply.HasHeader("content-length") && TryParseDecimal(reply.Header("content-length"), length, 18);
  if (known) stream.ContentLength = static_cast<int64_t>(length);
  const std::string encoding = reply.Header("content-encoding");
  if (!encoding.empty() && FDecoderFactory) stream.Decoder = FDecoderFactory(encoding);
  // Sized once from the announced length, the body is neither copied nor moved while it grows.
  if (known && length > 0 && length <= kMaxBodyReserve && !stream.Decoder) reply.Body.reserve(length);

  TduxH2Event& event = FEvents->emplace_back();
  event.Kind = Th2EventKind::h2evHeaders;
  event.Stream = aStream;
  event.Status = reply.Status;
  event.Headers = reply.Headers;
  if (aEndStream) {
    CompleteStream(stream);
    return;
  }
  // A body that may outgrow the default window gets the stream's grant before its DATA arrives.
  if (!known || length > static_cast<uint64_t>(H2_DEFAULT_WINDOW_SIZE)) {
    stream.Granted = true;
    WriteWindowUpdate(aStream, kWindowGrant);
  }
}

void TduxH2Session::FinishPushPromise(uint32_t aStream, uint32_t aPromised, const uint8_t* aBlock,
                                      std::size_t aLength) {
  FReadPromise.Headers().Clear();
  FReadPromise.ReadHeaderBlock(aBlock, aLength);
  // The promised stream counts as used from now on, refused or not: what still comes for a refused one is
  // refused as for any closed stream.
  FHighestPromised = aPromised;
  std::size_t pushed = 0;
  for (const auto& [id, stream] : FStreams)
    if (stream.Pushed) ++pushed;
  if (FSettings.MaxPushedStreams >= 0 && static_cast<int64_t>(pushed) >= FSettings.MaxPushedStreams) {
    WriteRST(aPromised, Th2ErrorCodes::h2erREFUSED_STREAM);
    return;
  }
  TStream& stream = FStreams[aPromised];
  stream.Id = aPromised;
  stream.Pushed = true;
  stream.State = TState::Reserved;
  stream.Reply.Pushed = true;
  for (const auto& field : FReadPromise.Headers()) stream.Reply.Promise.emplace_back(field.Name, field.Value);
  stream.Head = FReadPromise.Headers().Values(":method") == "HEAD";
  TduxH2Event& event = FEvents->emplace_back();
  event.Kind = Th2EventKind::h2evPushPromise;
  event.Stream = aPromised;
  event.Associated = aStream;
  event.Headers = stream.Reply.Promise;
}

void TduxH2Session::OnRSTStream(const TFrameHeader& aHeader, const uint8_t* aPayload) {
  const uint32_t id = aHeader.Stream;
  FReadRST.SetStreamIdentifier(id);
  FReadRST.ReadPayload(aPayload, aHeader.Length);
  if (IsIdle(id)) ProtocolError(kIdleStream);
  const Th2ErrorCodes code = FReadRST.ErrorCode();
  TduxH2Event& event = FEvents->emplace_back();
  event.Kind = Th2EventKind::h2evReset;
  event.Stream = id;
  event.Code = code;
  // REFUSED_STREAM: the server has not processed the stream (RFC 9113 section 8.7).
  EndStream(id, code == Th2ErrorCodes::h2erREFUSED_STREAM ? Th2Failure::h2fRefused : Th2Failure::h2fReset, code,
            std::string());
  StartQueued();
}

void TduxH2Session::OnSettings(const TFrameHeader& aHeader, const uint8_t* aPayload) {
  FPeerSettings.ReadFlags(aHeader.Flags);
  if (FPeerSettings.ACK()) {
    FPeerSettings.ReadPayload(aPayload, aHeader.Length);
    FPeerSettings.SetACK(false);
    FEvents->emplace_back().Kind = Th2EventKind::h2evSettingsAck;
    return;
  }
  // The frame object keeps the server's values as they accumulate over its SETTINGS frames.
  const int64_t before = FPeerSettings.InitialWindowSize();
  FPeerSettings.ReadPayload(aPayload, aHeader.Length);
  FSettingsReceived = true;
  // The ACK and the new windows take effect together: DATA after the ACK is counted against the new ones.
  TduxHTTP2_Frame_Settings ack(Th2FrameRole::h2frClientWrite);
  ack.SetACK(true);
  ack.SetOnWriteBytes([this](TduxHTTP2_Frame_Base*, const TBytes& aBytes) { Emit(aBytes); });
  ack.WriteBytes();
  FEncoder.SetDynamicTableSizeLimit(FPeerSettings.HeaderTableSize());
  // Every send window moves by the difference and may go negative (RFC 9113 section 6.9.2); one pushed
  // beyond the largest window is a connection error.
  const int64_t delta = static_cast<int64_t>(FPeerSettings.InitialWindowSize()) - before;
  for (const auto& [id, stream] : FStreams)
    if (stream.State == TState::Open && !stream.Pushed && stream.SendWindow + delta > H2_MAX_WINDOW_SIZE)
      throw TduxHTTP2Exception(Th2ErrorCodes::h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
  for (auto& [id, stream] : FStreams)
    if (stream.State == TState::Open && !stream.Pushed) stream.SendWindow += delta;
  FEvents->emplace_back().Kind = Th2EventKind::h2evSettings;
  StartQueued();
}

void TduxH2Session::OnPing(const TFrameHeader& aHeader, const uint8_t* aPayload) {
  FReadPing.ReadFlags(aHeader.Flags);
  FReadPing.ReadPayload(aPayload, aHeader.Length);
  TduxH2Event& event = FEvents->emplace_back();
  event.Kind = FReadPing.ACK() ? Th2EventKind::h2evPingAck : Th2EventKind::h2evPing;
  event.Ping = FReadPing.PayLoad();
  if (FReadPing.ACK()) return;
  TduxHTTP2_Frame_Ping pong(Th2FrameRole::h2frClientWrite);
  pong.SetPayLoad(FReadPing.PayLoad());
  pong.SetACK(true);
  pong.SetOnWriteBytes([this](TduxHTTP2_Frame_Base*, const TBytes& aBytes) { Emit(aBytes); });
  pong.WriteBytes();
}

void TduxH2Session::OnGoAway(const TFrameHeader& aHeader, const uint8_t* aPayload) {
  FReadGoAway.ReadPayload(aPayload, aHeader.Length);
  const uint32_t last = FReadGoAway.LastStreamid();
  const Th2ErrorCodes code = FReadGoAway.ErrorCode();
  FGoAway = true;
  FGoAwayLast = last;
  // Answered with a GOAWAY of our own: no new stream goes out on this connection.
  if (!FGoAwaySent) WriteGoAway(Th2ErrorCodes::h2erNO_ERROR, std::string());
  TduxH2Event& event = FEvents->emplace_back();
  event.Kind = Th2EventKind::h2evGoAway;
  event.LastStream = last;
  event.Code = code;
  event.Text = FReadGoAway.AdditionalDebugData();
  // A request above the last stream was not processed (RFC 9113 section 6.8). One at or below it may have
  // been: after a graceful GOAWAY the server still answers it, after an error GOAWAY the connection is over.
  std::vector<uint32_t> ids;
  for (const auto& entry : FStreams) ids.push_back(entry.first);
  for (uint32_t id : ids) {
    const TStream* stream = Find(id);
    if (stream->State == TState::Queued)
      EndStream(id, Th2Failure::h2fNotSent, Th2ErrorCodes::h2erNO_ERROR, std::string());
    else if (!stream->Pushed && id > last)
      EndStream(id, Th2Failure::h2fNotProcessed, code, std::string());
    else if (code != Th2ErrorCodes::h2erNO_ERROR)
      EndStream(id, Th2Failure::h2fGoAway, code, std::string());
  }
  if (code != Th2ErrorCodes::h2erNO_ERROR) FClosed = true;
}

void TduxH2Session::OnWindowUpdate(const TFrameHeader& aHeader, const uint8_t* aPayload) {
  const uint32_t id = aHeader.Stream;
  FReadWindowUpdate.SetStreamIdentifier(id);
  FReadWindowUpdate.ReadPayload(aPayload, aHeader.Length);
  const int64_t increment = FReadWindowUpdate.WindowSizeIncrement();
  if (id == 0) {
    if (FSendWindow + increment > H2_MAX_WINDOW_SIZE)
      throw TduxHTTP2Exception(Th2ErrorCodes::h2erFLOW_CONTROL_ERROR, kWindowExceeded);
    FSendWindow += increment;
  } else {
    if (IsIdle(id)) ProtocolError(kIdleStream);
    // Updates for a stream already released are late but harmless.
    TStream* stream = Find(id);
    if (stream == nullptr) return;
    // Counted from the moment the stream exists: a request still waiting for its reply is just as much reset by
    // a window that overflows (RFC 9113 section 6.9.1).
    if (stream->SendWindow + increment > H2_MAX_WINDOW_SIZE)
      throw TduxHTTP2Exception(Th2ErrorCodes::h2erFLOW_CONTROL_ERROR, kWindowExceeded,
                               Th2ErrorResponse::h2errRST_STREAM, id);
    stream->SendWindow += increment;
  }
  SendData();
}
