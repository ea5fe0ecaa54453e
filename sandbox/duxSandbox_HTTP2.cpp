// HTTP/2 on one connection, on top of libnghttp2's server session: it parses frames, keeps the flow-control
// windows (sending WINDOW_UPDATE as received data is consumed) and pulls response bodies through a data
// provider only as far as the peer's windows allow.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "duxSandbox_Compression.h"
#include "duxSandbox_Server.h"
#include "duxSandbox_Session.h"

namespace {

class THTTP2Session : public TduxSandboxSession {
public:
  THTTP2Session(IduxSandboxHost& aHost, uint64_t aConnectionId);
  ~THTTP2Session() override;

  bool Receive(const uint8_t* aData, std::size_t aSize) override;
  void Produce(std::string& aOut, std::size_t aTarget) override;
  void Timer(uint64_t aToken) override;
  bool Finished() const override;
  void Shutdown() override;

private:
  struct TStream {
    int32_t Id = 0;
    TduxSandboxRequest Request;
    TduxSandboxResponse Response;
    // Set when the reply goes out compressed: it is compressed as the peer's windows let it go.
    std::unique_ptr<TduxSandboxGzipStream> Gzip;
    uint64_t Sent = 0;
    bool TooLarge = false;
    bool Dispatched = false;
    bool Waiting = false;
  };

  TStream* FindStream(int32_t aId);
  // Reply bytes kept in memory for streams whose peer has not taken them yet.
  uint64_t UnsentReplyBytes() const;
  void Dispatch(TStream& aStream);
  void Respond(TStream& aStream);

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* aFrame, void* aUser);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* aFrame, const uint8_t* aName, size_t aNameLen,
                      const uint8_t* aValue, size_t aValueLen, uint8_t aFlags, void* aUser);
  static int OnDataChunk(nghttp2_session*, uint8_t aFlags, int32_t aStreamId, const uint8_t* aData, size_t aLen,
                         void* aUser);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* aFrame, void* aUser);
  static int OnStreamClose(nghttp2_session*, int32_t aStreamId, uint32_t aErrorCode, void* aUser);
  static ssize_t ReadBody(nghttp2_session*, int32_t aStreamId, uint8_t* aBuf, size_t aLength, uint32_t* aFlags,
                          nghttp2_data_source* aSource, void* aUser);

  IduxSandboxHost& FHost;
  uint64_t FConnectionId;
  uint64_t FMaxBody;
  uint64_t FMaxUnsent;
  nghttp2_session* FSession = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<TStream>> FStreams;
  bool FFailed = false;
};

THTTP2Session::THTTP2Session(IduxSandboxHost& aHost, uint64_t aConnectionId)
    : FHost(aHost),
      FConnectionId(aConnectionId),
      FMaxBody(aHost.ServerOptions().MaxRequestBody),
      FMaxUnsent(aHost.ServerOptions().MaxUnsentReplyBytes) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
  int rv = nghttp2_session_server_new(&FSession, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) throw std::bad_alloc();

  const TduxSandboxServerOptions& options = aHost.ServerOptions();
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options.MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(options.InitialWindowSize)},
  };
  nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, settings, sizeof settings / sizeof settings[0]);
  if (options.ConnectionWindowSize > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
    nghttp2_session_set_local_window_size(FSession, NGHTTP2_FLAG_NONE, 0, options.ConnectionWindowSize);
}

THTTP2Session::~THTTP2Session() { nghttp2_session_del(FSession); }

bool THTTP2Session::Receive(const uint8_t* aData, std::size_t aSize) {
  // Protocol errors the library can answer (GOAWAY, RST_STREAM) are queued for Produce; only fatal ones
  // (a wrong preface, flooding, out of memory) come back negative.
  ssize_t rv = nghttp2_session_mem_recv(FSession, aData, aSize);
  if (rv < 0) {
    FFailed = true;
    return false;
  }
  return true;
}

void THTTP2Session::Produce(std::string& aOut, std::size_t aTarget) {
  while (aOut.size() < aTarget) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(FSession, &data);
    if (n < 0) {
      FFailed = true;
      return;
    }
    if (n == 0) return;
    aOut.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

void THTTP2Session::Timer(uint64_t aToken) {
  TStream* stream = FindStream(static_cast<int32_t>(aToken));
  // The peer may have reset the stream while its reply was waiting.
  if (!stream || !stream->Waiting) return;
  stream->Waiting = false;
  Respond(*stream);
}

bool THTTP2Session::Finished() const {
  return FFailed || (!nghttp2_session_want_read(FSession) && !nghttp2_session_want_write(FSession));
}

void THTTP2Session::Shutdown() { nghttp2_session_terminate_session(FSession, NGHTTP2_NO_ERROR); }

THTTP2Session::TStream* THTTP2Session::FindStream(int32_t aId) {
  auto it = FStreams.find(aId);
  return it == FStreams.end() ? nullptr : it->second.get();
}

uint64_t THTTP2Session::UnsentReplyBytes() const {
  uint64_t total = 0;
  for (const auto& [id, stream] : FStreams) {
    // Bodies produced piece by piece as they are sent cost nothing while they wait.
    const TduxSandboxResponse& response = stream->Response;
    if (!stream->Dispatched || response.BodySource) continue;
    if (stream->Gzip) {
      total += stream->Gzip->PlainLeft();
      continue;
    }
    total += response.Body.size() - std::min<uint64_t>(stream->Sent, response.Body.size());
  }
  return total;
}

void THTTP2Session::Dispatch(TStream& aStream) {
  if (aStream.Dispatched) return;
  // A peer that keeps its windows shut while asking for more would have the server hold every reply: past
  // the bound the request is refused unprocessed, which the peer may simply ask again once it has read.
  if (UnsentReplyBytes() >= FMaxUnsent) {
    aStream.Dispatched = true;
    nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, aStream.Id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  aStream.Dispatched = true;
  if (aStream.TooLarge)
    aStream.Response.SetError(413, "Request body too large.");
  else
    FHost.Dispatch(aStream.Request, aStream.Response);
  if (aStream.Response.Delay.count() > 0 || aStream.Response.Commit != 0) {
    aStream.Waiting = true;
    FHost.ScheduleTimer(FConnectionId, static_cast<uint64_t>(aStream.Id), aStream.Response.Delay,
                        aStream.Response.Commit);
    return;
  }
  Respond(aStream);
}

void THTTP2Session::Respond(TStream& aStream) {
  TduxSandboxResponse& response = aStream.Response;
  if (response.Reset) {
    nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, aStream.Id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  int status = response.Status;
  if (status < 200 || status > 999) {
    response = TduxSandboxResponse{};
    response.SetError(500, "Invalid status code.");
    status = 500;
  }
  bool noBody = status == 204 || status == 304;
  bool head = aStream.Request.Method == "HEAD";
  uint64_t size = noBody ? 0 : response.BodySize();
  // A compressed body's length is not known before it has been sent: HTTP/2 needs none.
  bool gzip = !noBody && !head && SandboxShouldGzip(aStream.Request, response);
  if (gzip) {
    try {
      aStream.Gzip = std::make_unique<TduxSandboxGzipStream>(response);
    } catch (const std::exception&) {
      gzip = false;
    }
  }

  // nghttp2 copies names and values on submit, so these only have to outlive the call.
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(response.Headers.size() + 2);
  fields.emplace_back(":status", std::to_string(status));
  for (const auto& [name, value] : response.Headers) {
    std::string lower = SandboxLowerCase(name);
    // Connection-specific fields are forbidden in HTTP/2; the length is ours to state.
    if (lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
        lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length" || lower.empty() ||
        lower[0] == ':')
      continue;
    fields.emplace_back(std::move(lower), value);
  }
  if (gzip)
    fields.emplace_back("content-encoding", "gzip");
  else if (!noBody)
    fields.emplace_back("content-length", std::to_string(size));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});

  nghttp2_data_provider provider{};
  provider.source.ptr = &aStream;
  provider.read_callback = ReadBody;
  bool withBody = !head && size > 0;
  if (nghttp2_submit_response(FSession, aStream.Id, nva.data(), nva.size(), withBody ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, aStream.Id, NGHTTP2_INTERNAL_ERROR);
}

int THTTP2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* aFrame, void* aUser) {
  if (aFrame->hd.type != NGHTTP2_HEADERS || aFrame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = static_cast<THTTP2Session*>(aUser);
  auto stream = std::make_unique<TStream>();
  stream->Id = aFrame->hd.stream_id;
  stream->Request.Protocol = "h2";
  self->FStreams[stream->Id] = std::move(stream);
  return 0;
}

int THTTP2Session::OnHeader(nghttp2_session*, const nghttp2_frame* aFrame, const uint8_t* aName, size_t aNameLen,
                            const uint8_t* aValue, size_t aValueLen, uint8_t, void* aUser) {
  // Trailers are accepted and dropped; routes look at the request's own header block only.
  if (aFrame->hd.type != NGHTTP2_HEADERS || aFrame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = static_cast<THTTP2Session*>(aUser);
  TStream* stream = self->FindStream(aFrame->hd.stream_id);
  if (!stream) return 0;
  std::string_view name(reinterpret_cast<const char*>(aName), aNameLen);
  std::string_view value(reinterpret_cast<const char*>(aValue), aValueLen);
  TduxSandboxRequest& request = stream->Request;
  if (name == ":method") {
    request.Method = value;
  } else if (name == ":path") {
    std::size_t q = value.find('?');
    request.Path = value.substr(0, q);
    request.Query = q == std::string_view::npos ? std::string{} : std::string(value.substr(q + 1));
  } else if (name == ":authority") {
    request.Authority = value;
  } else if (!name.empty() && name[0] != ':') {
    // nghttp2 has already refused upper-case names, as HTTP/2 requires.
    request.Headers.emplace_back(name, value);
  }
  return 0;
}

int THTTP2Session::OnDataChunk(nghttp2_session*, uint8_t, int32_t aStreamId, const uint8_t* aData, size_t aLen,
                               void* aUser) {
  auto* self = static_cast<THTTP2Session*>(aUser);
  TStream* stream = self->FindStream(aStreamId);
  if (!stream || stream->TooLarge) return 0;
  std::string& body = stream->Request.Body;
  if (body.size() + aLen > self->FMaxBody) {
    // Keep reading (the windows still have to be opened) but stop storing; the reply will be 413.
    stream->TooLarge = true;
    std::string().swap(body);
    return 0;
  }
  if (body.empty()) {
    std::string length = stream->Request.Header("content-length");
    char* end = nullptr;
    unsigned long long expected = length.empty() ? 0 : std::strtoull(length.c_str(), &end, 10);
    if (expected > 0 && expected <= self->FMaxBody) body.reserve(static_cast<std::size_t>(expected));
  }
  body.append(reinterpret_cast<const char*>(aData), aLen);
  return 0;
}

int THTTP2Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* aFrame, void* aUser) {
  if ((aFrame->hd.type == NGHTTP2_HEADERS || aFrame->hd.type == NGHTTP2_DATA) &&
      (aFrame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto* self = static_cast<THTTP2Session*>(aUser);
    if (TStream* stream = self->FindStream(aFrame->hd.stream_id)) self->Dispatch(*stream);
  }
  return 0;
}

int THTTP2Session::OnStreamClose(nghttp2_session*, int32_t aStreamId, uint32_t, void* aUser) {
  static_cast<THTTP2Session*>(aUser)->FStreams.erase(aStreamId);
  return 0;
}

ssize_t THTTP2Session::ReadBody(nghttp2_session*, int32_t, uint8_t* aBuf, size_t aLength, uint32_t* aFlags,
                                nghttp2_data_source* aSource, void*) {
  auto* stream = static_cast<TStream*>(aSource->ptr);
  if (stream->Gzip) {
    std::size_t n = stream->Gzip->Read(aBuf, aLength);
    if (stream->Gzip->Failed()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    stream->Sent += n;
    if (stream->Gzip->Done()) *aFlags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  TduxSandboxResponse& response = stream->Response;
  uint64_t total = response.BodySize();
  uint64_t left = total - stream->Sent;
  std::size_t n = left < aLength ? static_cast<std::size_t>(left) : aLength;
  if (response.BodySource) {
    std::size_t got = response.BodySource->Read(stream->Sent, aBuf, n);
    // A source that runs dry before its stated size leaves the stream unfinishable: reset it.
    if (got == 0 && n > 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    n = got;
  } else {
    std::memcpy(aBuf, response.Body.data() + stream->Sent, n);
  }
  stream->Sent += n;
  if (stream->Sent >= total) *aFlags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

std::unique_ptr<TduxSandboxSession> NewSandboxHTTP2Session(IduxSandboxHost& aHost, uint64_t aConnectionId) {
  return std::make_unique<THTTP2Session>(aHost, aConnectionId);
}
