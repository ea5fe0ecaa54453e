#include "duxHTTP2_Connection.h"

#include "duxHTTP_HeaderCheck.h"

#include <iconv.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>

namespace {

// While set, what the processors write is collected here instead of going to the connection's outbox (the
// preface and our first SETTINGS must be the first bytes on the wire).
thread_local TBytes* tCapture = nullptr;

struct TCapture {
  TBytes Bytes;
  TBytes* Previous;
  TCapture() : Previous(tCapture) { tCapture = &Bytes; }
  ~TCapture() { tCapture = Previous; }
};

// Receive windows granted on top of the protocol's 65535 bytes: once for the connection, and for each response
// stream whose body may be larger than the default window. The reading processor keeps topping up the default
// part as the body arrives, so the grant stays as a constant lead and a large body never waits for our
// WINDOW_UPDATE frames.
constexpr uint32_t kConnectionWindowGrant = 16 * 1024 * 1024 - 65535;
constexpr uint32_t kStreamWindowGrant = 16 * 1024 * 1024 - 65535;
// With the grant as lead, the window increments the reading processor gives back are sent once they add up to
// this much: a few frames per large body instead of two for every 32 KB.
constexpr uint64_t kWindowUpdateBatch = 4 * 1024 * 1024;

// How many redirects one request may follow before the 302 itself is delivered.
constexpr int kMaxRedirects = 10;

bool ParseStatus(const std::string& aValue, int& aStatus) {
  uint64_t value = 0;
  if (!TryParseDecimal(aValue, value, 9)) return false;
  aStatus = static_cast<int>(value);
  return true;
}

bool ParseLength(const std::string& aValue, uint64_t& aLength) { return TryParseDecimal(aValue, aLength, 18); }

// Bodies from this size on leave their buffer to the next large body.
constexpr std::size_t kMinSpareBody = 1024 * 1024;

// The largest announced body for which the buffer is reserved up front.
constexpr uint64_t kMaxBodyReserve = 256ull * 1024 * 1024;

int StatusOf(const TduxHTTP2_HeaderList& aHeaders) {
  int status = 0;
  return ParseStatus(aHeaders.Values(":status"), status) ? status : 0;
}

std::string HTTPDate(TDateTime aLocal) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t seconds = DateTimeToUnix(LocalToUTC(aLocal), true);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

// The path and query of a redirect target: a relative reference is used as it stands, an absolute URL loses
// its scheme and authority (the redirect is followed on this connection).
std::string RedirectPath(const std::string& aLocation) {
  std::string location = Trim(aLocation);
  if (location.empty()) return {};
  if (location[0] == '/') {
    if (location.size() > 1 && location[1] == '/') {
      const std::size_t slash = location.find('/', 2);
      return slash == std::string::npos ? "/" : location.substr(slash);
    }
    return location;
  }
  const std::size_t scheme = location.find("://");
  if (scheme != std::string::npos) {
    const std::size_t slash = location.find('/', scheme + 3);
    if (slash == std::string::npos) {
      const std::size_t query = location.find('?', scheme + 3);
      return query == std::string::npos ? "/" : "/" + location.substr(query);
    }
    return location.substr(slash);
  }
  return "/" + location;
}

constexpr std::size_t kMaxInflatedBody = 512ull * 1024 * 1024;

bool InflateWith(int aWindowBits, const TBytes& aInput, TBytes& aOutput) {
  z_stream z{};
  if (inflateInit2(&z, aWindowBits) != Z_OK) return false;
  TBytes out;
  out.resize(std::min(std::max<std::size_t>(aInput.size() * 4, 4096), kMaxInflatedBody));
  z.next_in = const_cast<Bytef*>(aInput.data());
  z.avail_in = static_cast<uInt>(aInput.size());
  int rc = Z_OK;
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      // A body that would inflate beyond any sensible size is left as it came (a compression bomb).
      if (out.size() >= kMaxInflatedBody) break;
      out.resize(std::min(out.size() * 2, kMaxInflatedBody));
    }
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT32_MAX));
    const uInt before = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // truncated input
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return false;
  out.resize(produced);
  aOutput.swap(out);
  return true;
}

}  // namespace

// ---- Text helpers -------------------------------------------------------------------------------------------

std::string H2ErrorDescription(Th2ErrorCodes aCode) {
  static const char* const kTexts[] = {"no error",           "protocol error",      "internal error",
                                       "flow control error", "settings timeout",    "stream closed",
                                       "frame size error",   "refused stream",      "cancel",
                                       "compression error",  "connect error",       "enhance your calm",
                                       "inadequate security", "required"};
  const auto index = static_cast<uint32_t>(aCode);
  return index < sizeof kTexts / sizeof kTexts[0] ? kTexts[index] : std::string();
}

std::string H2ErrorName(Th2ErrorCodes aCode) {
  static const char* const kNames[] = {"NO_ERROR",          "PROTOCOL_ERROR",     "INTERNAL_ERROR",
                                       "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",   "STREAM_CLOSED",
                                       "FRAME_SIZE_ERROR",  "REFUSED_STREAM",     "CANCEL",
                                       "COMPRESSION_ERROR", "CONNECT_ERROR",      "ENHANCE_YOUR_CALM",
                                       "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  const auto index = static_cast<uint32_t>(aCode);
  if (index < sizeof kNames / sizeof kNames[0]) return kNames[index];
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%X", index);
  return buffer;
}

// ---- TduxHTTP2NoReply ---------------------------------------------------------------------------------------

bool TduxHTTP2NoReply::NotProcessed() const {
  return Reason == Th2NoReply::h2nrRefused || Reason == Th2NoReply::h2nrNotProcessed ||
         Reason == Th2NoReply::h2nrNotSent;
}

bool TduxHTTP2NoReply::MayHaveBeenProcessed() const {
  return Reason == Th2NoReply::h2nrGoAway || Reason == Th2NoReply::h2nrLost;
}

std::string TduxHTTP2NoReply::Message() const {
  switch (Reason) {
    case Th2NoReply::h2nrNone: return {};
    case Th2NoReply::h2nrTimeout: return "No reply: the response timed out.";
    case Th2NoReply::h2nrReset:
    case Th2NoReply::h2nrRefused: return "No reply: the stream was reset by the server (" + H2ErrorName(Code) + ").";
    case Th2NoReply::h2nrNotProcessed:
      return "No reply: the server closed the connection without processing the request (GOAWAY " +
             H2ErrorName(Code) + ").";
    case Th2NoReply::h2nrGoAway: return "No reply: the server closed the connection (GOAWAY " + H2ErrorName(Code) + ").";
    case Th2NoReply::h2nrNotSent: return "No reply: the connection closed before the request was sent.";
    case Th2NoReply::h2nrLost: return "No reply: the connection was lost.";
    case Th2NoReply::h2nrProtocolError: {
      std::string detail = Detail;
      if (!detail.empty() && detail.back() == '.') detail.pop_back();
      return "No reply: the response broke the protocol (" + H2ErrorName(Code) + ": " + detail + ").";
    }
    case Th2NoReply::h2nrSettingsMissing: return "No reply: the server never sent its SETTINGS.";
    case Th2NoReply::h2nrBadBody: {
      std::string detail = Detail;
      if (!detail.empty() && detail[0] >= 'A' && detail[0] <= 'Z') detail[0] = static_cast<char>(detail[0] - 'A' + 'a');
      return "No reply: " + detail;
    }
  }
  return "No reply.";
}

std::string H2CharsetOf(const std::string& aContentType) {
  std::size_t pos = aContentType.find(';');
  while (pos != std::string::npos) {
    const std::size_t next = aContentType.find(';', pos + 1);
    const std::string parameter =
        Trim(aContentType.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
    const std::size_t eq = parameter.find('=');
    if (eq != std::string::npos && LowerCase(Trim(parameter.substr(0, eq))) == "charset") {
      std::string value = Trim(parameter.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
    pos = next;
  }
  return {};
}

std::string H2DecodeText(const TBytes& aBytes, const std::string& aCharset) {
  const std::string charset = LowerCase(Trim(aCharset));
  // One block copy: a reply may be megabytes, and a copy element by element costs several times as much.
  std::string raw(reinterpret_cast<const char*>(aBytes.data()), aBytes.size());
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return raw;
  if (charset == "us-ascii" || charset == "ascii") {
    for (char& c : raw) {
      if (static_cast<unsigned char>(c) > 0x7F) c = '?';
    }
    return raw;
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso8859-1") {
    std::string out;
    out.reserve(raw.size());
    for (unsigned char c : raw) AppendUTF8(out, c);
    return out;
  }
  iconv_t cd = iconv_open("UTF-8", aCharset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return raw;  // an unknown character set reads as UTF-8
  std::string out;
  out.resize(raw.size() * 4 + 16);
  char* in = raw.data();
  std::size_t inLeft = raw.size();
  char* o = out.data();
  std::size_t outLeft = out.size();
  bool ok = true;
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        const std::size_t used = static_cast<std::size_t>(o - out.data());
        out.resize(out.size() * 2);
        o = out.data() + used;
        outLeft = out.size() - used;
        continue;
      }
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return std::string(aBytes.begin(), aBytes.end());
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

bool H2InflateBody(const std::string& aContentEncoding, TBytes& aBody) {
  const std::string encoding = LowerCase(Trim(aContentEncoding));
  if (aBody.empty()) return false;
  if (encoding == "gzip" || encoding == "x-gzip") return InflateWith(15 + 16, aBody, aBody);
  if (encoding == "deflate") {
    // "deflate" is the zlib format; some servers send raw deflate data instead.
    if (InflateWith(15, aBody, aBody)) return true;
    return InflateWith(-15, aBody, aBody);
  }
  return false;
}

// ---- TduxHTTP2Response --------------------------------------------------------------------------------------

TduxBytesStream& TduxHTTP2Response::Content() {
  if (!FContent) {
    FContent = std::make_unique<TduxBytesStream>();
    if (FBody) FContent->Share(FBody);
  }
  return *FContent;
}

std::shared_ptr<TBytes> TduxHTTP2Response::TakeBody() { return std::move(FBody); }

void TduxHTTP2Response::SetBody(std::shared_ptr<TBytes> aBody) {
  FContent.reset();
  FBody = std::move(aBody);
}

TduxHTTP2_HeaderList& TduxHTTP2Response::Headers() {
  if (!FHeaders) FHeaders = std::make_unique<TduxHTTP2_HeaderList>();
  return *FHeaders;
}

int TduxHTTP2Response::Status() const { return FHeaders ? StatusOf(*FHeaders) : 0; }

std::string TduxHTTP2Response::Charset() const {
  return FHeaders ? H2CharsetOf(FHeaders->Values("content-type")) : std::string();
}

void TduxHTTP2Response::Clear() {
  if (FContent) FContent = std::make_unique<TduxBytesStream>();
  FBody.reset();
  if (FHeaders) FHeaders->Clear();
}

int TduxHTTP2StreamResult::Status() const { return StatusOf(Headers); }

// ---- Event property objects ---------------------------------------------------------------------------------

std::string TduxHTTP2ResponseProperty::DataString() const { return std::string(Data.begin(), Data.end()); }
std::string TduxHTTP2ResponseProperty::DataUTF8() const { return std::string(Data.begin(), Data.end()); }
std::string TduxHTTP2ResponseProperty::Charset() const { return H2CharsetOf(Headers.Values("content-type")); }
int TduxHTTP2ResponseProperty::Status() const { return StatusOf(Headers); }
std::string TduxHTTP2ResponseFragmentProperty::DataString() const { return std::string(Bytes.begin(), Bytes.end()); }

// ---- Request queue ------------------------------------------------------------------------------------------

TduxHTTP2_Request::TduxHTTP2_Request(Th2Methods aMethod, const std::string& aURL, const TduxHTTP2Request* aRequest,
                                     const TduxBytesStream* aSource)
    : FMethod(aMethod), FURL(aURL) {
  SetID(NewGuidText());
  if (aRequest) FRequest.Assign(*aRequest);
  if (aSource) FSource = std::make_shared<const TduxBytesStream>(aSource->Data());
}

bool TduxHTTP2_Requests::Enabled() const {
  std::lock_guard<std::mutex> g(FLock);
  return FEnabled;
}

void TduxHTTP2_Requests::SetEnabled(bool aValue) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FEnabled = aValue;
  }
  Signal();
}

TduxHTTP2_Requests::TItem TduxHTTP2_Requests::AddRequest(Th2Methods aMethod, const std::string& aURL,
                                                         const TduxHTTP2Request* aRequest,
                                                         const TduxBytesStream* aSource) {
  auto item = std::make_shared<TduxHTTP2_Request>(aMethod, aURL, aRequest, aSource);
  Append(item);
  return item;
}

void TduxHTTP2_Requests::Append(TItem aRequest) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FItems.push_back(std::move(aRequest));
  }
  Signal();
}

TduxHTTP2_Requests::TItem TduxHTTP2_Requests::GetRequest() const {
  std::lock_guard<std::mutex> g(FLock);
  return FEnabled && !FItems.empty() ? FItems.front() : nullptr;
}

TduxHTTP2_Requests::TItem TduxHTTP2_Requests::Find(const std::string& aID) const {
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& item : FItems) {
    if (item->ID() == aID) return item;
  }
  return nullptr;
}

void TduxHTTP2_Requests::Remove(const std::string& aID) {
  std::lock_guard<std::mutex> g(FLock);
  FItems.erase(std::remove_if(FItems.begin(), FItems.end(), [&](const TItem& i) { return i->ID() == aID; }),
               FItems.end());
}

std::size_t TduxHTTP2_Requests::Count() const {
  std::lock_guard<std::mutex> g(FLock);
  return FItems.size();
}

std::vector<TduxHTTP2_Requests::TItem> TduxHTTP2_Requests::Items() const {
  std::lock_guard<std::mutex> g(FLock);
  return FItems;
}

void TduxHTTP2_Requests::Clear() {
  std::vector<TItem> items;
  {
    std::lock_guard<std::mutex> g(FLock);
    items.swap(FItems);
  }
}

uint64_t TduxHTTP2_Requests::SignalCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return FSignalCount;
}

void TduxHTTP2_Requests::WaitSignal(uint64_t aSeen, const std::function<bool()>& aStop) {
  std::unique_lock<std::mutex> g(FLock);
  FSignalCond.wait(g, [&] { return FSignalCount != aSeen || (aStop && aStop()); });
}

void TduxHTTP2_Requests::Wake() { Signal(); }

void TduxHTTP2_Requests::Signal() {
  {
    std::lock_guard<std::mutex> g(FLock);
    ++FSignalCount;
  }
  FSignalCond.notify_all();
}

// ---- TduxHTTP2ConnectionClient ------------------------------------------------------------------------------

TduxHTTP2ConnectionClient::TduxHTTP2ConnectionClient(std::shared_ptr<TduxIdTCPClient> aClient)
    : TduxTCPConnectionClient(std::move(aClient), TduxTransport::trpHTTP2),
      FFrameRead(std::make_unique<TduxHTTP2_Frame>(Th2FrameRole::h2frClientRead)),
      FFrameWrite(std::make_unique<TduxHTTP2_Frame>(Th2FrameRole::h2frClientWrite)) {
  WireReader(*FFrameRead);
  WireWriter(*FFrameWrite);
}

TduxHTTP2ConnectionClient::~TduxHTTP2ConnectionClient() = default;

TduxHTTP2_Frame& TduxHTTP2ConnectionClient::FrameRead() { return *FFrameRead; }

TduxHTTP2_Frame& TduxHTTP2ConnectionClient::FrameWrite() { return *FFrameWrite; }

void TduxHTTP2ConnectionClient::WireReader(TduxHTTP2_Frame& aReader) {
  // Encoded bodies are inflated as they arrive, so a compressed reply is never held twice.
  aReader.SetInflateBodies(true);
  // The reader writes nothing but WINDOW_UPDATE frames: answers that may go out at once.
  aReader.OnWriteBytes = [this](TduxHTTP2_Frame*, const TBytes& aBytes) { EmitBytes(aBytes); };
  aReader.OnWindowConsumed = [this](TduxHTTP2_Frame*, uint32_t aStream, uint32_t aIncrement) {
    WindowConsumed(aStream, aIncrement);
  };
  aReader.OnReadFrameSettings = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_Settings* f) { OnSettings(f); };
  aReader.OnReadFramePing = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_Ping* f) { OnPing(f); };
  aReader.OnReadFrameWindowUpdate = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_WindowUpdate* f) { OnWindowUpdate(f); };
  aReader.OnReadFrameRSTStream = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_RSTStream* f) { OnRSTStream(f); };
  aReader.OnReadFrameGoAway = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_GoAway* f) { OnGoAway(f); };
  aReader.OnReadFramePushPromise = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_PushPromise* f) { OnPushPromise(f); };
  aReader.OnReadFrameHeaders = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_Headers* f) { OnHeaders(f); };
  aReader.OnReadFrameData = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_Data*) { CheckSettingsReceived(); };
  // Refused promises: nothing was kept for them, only the RST_STREAM goes out.
  aReader.OnRefuseStream = [this](TduxHTTP2_Frame*, uint32_t aStream, Th2ErrorCodes aCode) {
    QueueRSTStream(aStream, aCode);
  };
  aReader.OnReadFramePriority = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_Priority*) { CheckSettingsReceived(); };
  aReader.OnReadStreamResponse = [this](TduxHTTP2_Frame*, TduxHTTP2_StreamResponse* s) { OnStreamComplete(s); };
  aReader.OnReadStreamResponseFragment = [this](TduxHTTP2_Frame*, TduxHTTP2_StreamResponse* s, const TBytes& b) {
    OnStreamFragment(s, b);
  };
}

void TduxHTTP2ConnectionClient::WireWriter(TduxHTTP2_Frame& aWriter) {
  aWriter.OnWriteBytes = [this](TduxHTTP2_Frame*, const TBytes& aBytes) { EmitBytes(aBytes); };
}

bool TduxHTTP2ConnectionClient::OnIOThread() const { return FIOThread.load() == std::this_thread::get_id(); }

void TduxHTTP2ConnectionClient::EmitBytes(const TBytes& aBytes) {
  if (aBytes.empty()) return;
  if (tCapture) {
    tCapture->insert(tCapture->end(), aBytes.begin(), aBytes.end());
    return;
  }
  // Called with a processor's lock held: the bytes join the outbox in the order the processor produced them
  // (the order its windows were counted in) and go out with the next Flush, after the lock.
  std::lock_guard<std::mutex> g(FOutLock);
  if (FOutbox.empty()) {
    FOutbox = aBytes;
  } else {
    FOutbox.insert(FOutbox.end(), aBytes.begin(), aBytes.end());
  }
}

void TduxHTTP2ConnectionClient::Flush(bool aWait) {
  for (;;) {
    {
      std::unique_lock<std::mutex> send(FSendLock, std::defer_lock);
      if (aWait) {
        send.lock();
      } else if (!send.try_lock()) {
        // The thread that holds it writes our bytes too: it looks at the outbox again after letting go.
        return;
      }
      for (;;) {
        TBytes bytes;
        {
          std::lock_guard<std::mutex> g(FOutLock);
          bytes.swap(FOutbox);
        }
        if (bytes.empty()) break;
        Write(bytes);
      }
    }
    std::lock_guard<std::mutex> g(FOutLock);
    if (FOutbox.empty()) return;
  }
}

void TduxHTTP2ConnectionClient::SendWindowUpdate(uint32_t aStreamIdentifier, uint32_t aIncrement) {
  const TBytes frame = {0, 0, 4, static_cast<uint8_t>(Th2FrameType::h2ftWINDOW_UPDATE), 0,
                        static_cast<uint8_t>((aStreamIdentifier >> 24) & 0x7F),
                        static_cast<uint8_t>(aStreamIdentifier >> 16), static_cast<uint8_t>(aStreamIdentifier >> 8),
                        static_cast<uint8_t>(aStreamIdentifier), static_cast<uint8_t>((aIncrement >> 24) & 0x7F),
                        static_cast<uint8_t>(aIncrement >> 16), static_cast<uint8_t>(aIncrement >> 8),
                        static_cast<uint8_t>(aIncrement)};
  EmitBytes(frame);
}

void TduxHTTP2ConnectionClient::WindowConsumed(uint32_t aStreamIdentifier, uint32_t aIncrement) {
  uint32_t increment = aIncrement;
  {
    std::lock_guard<std::mutex> g(FWindowLock);
    auto held = FHeldIncrements.find(aStreamIdentifier);
    if (aStreamIdentifier == 0 || held != FHeldIncrements.end()) {
      uint64_t& sum = FHeldIncrements[aStreamIdentifier];
      sum += aIncrement;
      if (sum < kWindowUpdateBatch) return;
      increment = static_cast<uint32_t>(std::min<uint64_t>(sum, H2_MAX_WINDOW_SIZE));
      sum = 0;
    }
  }
  SendWindowUpdate(aStreamIdentifier, increment);
}

std::string TduxHTTP2ConnectionClient::Host() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return FHost;
}

void TduxHTTP2ConnectionClient::SetHost(const std::string& aValue) {
  std::lock_guard<std::mutex> g(FStateLock);
  FHost = aValue;
}

uint32_t TduxHTTP2ConnectionClient::WaitStreamIdentifier() const {
  std::lock_guard<std::mutex> g(FWaitLock);
  return FWaitStreamIdentifier;
}

TduxHTTP2Settings TduxHTTP2ConnectionClient::ServerSettings() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return FServerSettings;
}

TduxHTTP2Response& TduxHTTP2ConnectionClient::Response() {
  if (!FResponse) FResponse = std::make_unique<TduxHTTP2Response>();
  return *FResponse;
}

void TduxHTTP2ConnectionClient::SignalWaiter() { FWaitCond.notify_all(); }

void TduxHTTP2ConnectionClient::SetWaitDisconnect() {
  {
    std::lock_guard<std::mutex> g(FWaitLock);
    FWaitDisconnect = true;
  }
  SignalWaiter();
}

TduxHTTP2NoReply TduxHTTP2ConnectionClient::LastNoReply() const {
  std::lock_guard<std::mutex> g(FWaitLock);
  return FLastNoReply;
}

bool TduxHTTP2ConnectionClient::Usable() const {
  if (Disconnected() || FFailed.load()) return false;
  std::lock_guard<std::mutex> g(FWaitLock);
  return !FWaitDisconnect && FGoAwayLastStream < 0 && FConnectionError.Reason == Th2NoReply::h2nrNone;
}

bool TduxHTTP2ConnectionClient::GoAwayReceived() const { return GoAwayLastStream() >= 0; }

int64_t TduxHTTP2ConnectionClient::GoAwayLastStream() const {
  std::lock_guard<std::mutex> g(FWaitLock);
  return FGoAwayLastStream;
}

// ---- Start --------------------------------------------------------------------------------------------------

void TduxHTTP2ConnectionClient::StartHTTP2(const TduxHTTP2Settings& aSettings) {
  TduxHTTP2_Frame& writer = FrameWrite();
  TduxHTTP2_Frame& reader = FrameRead();
  {
    std::lock_guard<std::recursive_mutex> g(writer.Lock());
    TduxHTTP2_Frame_Settings* s = writer.Frame_Settings();
    s->Clear();
    s->ClearFlags();
    s->SetEnableConnectProtocol(aSettings.EnableConnectProtocol);
    s->SetEnablePush(aSettings.EnablePush);
    s->SetHeaderTableSize(aSettings.HeaderTableSize);
    s->SetInitialWindowSize(aSettings.InitialWindowSize);
    s->SetMaxConcurrentStreams(aSettings.MaxConcurrentStreams);
    s->SetMaxFrameSize(aSettings.MaxFrameSize);
    s->SetMaxHeaderListSize(aSettings.MaxHeaderListSize);
  }
  // No DATA before the server's SETTINGS: a server that lowers INITIAL_WINDOW_SIZE there counts what arrives
  // after our ACK against its new windows, also the bytes we sent under the default window before we knew
  // them (nghttpd resets the stream for that). HEADERS are not held.
  writer.HoldWriteData(true);
  reader.SetMaxConcurrentStreams(aSettings.MaxConcurrentStreams);
  reader.SetMaxHeaderListSize(aSettings.MaxHeaderListSize);
  reader.SetMaxPushedStreams(aSettings.MaxPushedStreams);
  reader.SetMaxInflatedBodySize(aSettings.MaxResponseBodySize);
  if (aSettings.MaxFrameSize >= H2_DEFAULT_MAX_FRAME_SIZE) reader.SetMaxFrameSize(aSettings.MaxFrameSize);
  if (TLS() && GetALPNProtocol() != "h2")
    throw TduxHTTP2Exception(Th2ErrorCodes::h2erNO_ERROR, "ALPN h2 is not supported.");
  const std::string preface = H2_CONNECTION_PREFACE;
  TBytes bytes(preface.begin(), preface.end());
  {
    // The preface, our SETTINGS and the connection's window grant go out as one write.
    TCapture capture;
    std::lock_guard<std::recursive_mutex> g(writer.Lock());
    writer.Frame_Settings()->WriteBytes();
    TduxHTTP2_Frame_WindowUpdate* grant = writer.Frame_WindowUpdate();
    grant->SetStreamIdentifier(0);
    grant->SetWindowSizeIncrement(kConnectionWindowGrant);
    grant->WriteBytes();
    bytes.insert(bytes.end(), capture.Bytes.begin(), capture.Bytes.end());
  }
  // Written at once on the connecting thread: nothing may reach the server before the preface.
  {
    std::lock_guard<std::mutex> send(FSendLock);
    Write(bytes);
  }
  FStartedAt.store(NowMs());
}

void TduxHTTP2ConnectionClient::OnHeaders(TduxHTTP2_Frame_Headers* aFrame) {
  CheckSettingsReceived();
  if (aFrame->EndStream()) return;
  const std::string length = aFrame->Headers().Values("content-length");
  uint64_t size = 0;
  const bool known = ParseLength(length, size);
  TduxHTTP2_Frame& reader = FrameRead();
  std::lock_guard<std::recursive_mutex> g(reader.Lock());
  const uint32_t id = aFrame->StreamIdentifier();
  if (known && size > 0 && size <= kMaxBodyReserve) {
    // The body is collected in one buffer: sized once from the announced length, it is neither copied nor
    // moved to fresh memory while it grows.
    const std::string key = TduxHTTP2_Read_Stream_Frame::MakeKey(id, Th2FrameType::h2ftDATA);
    TduxHTTP2_Read_Stream_Frames& records = reader.ReadStreamFrames();
    if (!records.GetItem(key)) {
      auto frame = std::make_shared<TduxHTTP2_Frame_Data>(Th2FrameRole::h2frClientRead);
      frame->SetStreamIdentifier(id);
      auto* record = records.Add(std::make_unique<TduxHTTP2_Read_Stream_Frame>(key, frame));
      TBytes buffer;
      {
        std::lock_guard<std::mutex> spare(FStateLock);
        if (FSpareBody.capacity() >= size) buffer.swap(FSpareBody);
      }
      buffer.clear();
      buffer.reserve(static_cast<std::size_t>(size));
      record->PayLoad().swap(buffer);
    }
  }
  // A body that may outgrow the default window gets the stream's grant before its DATA arrives.
  if (known && size <= 65535) return;
  {
    std::lock_guard<std::mutex> w(FWindowLock);
    FHeldIncrements[id] = 0;
  }
  TduxHTTP2_Frame_WindowUpdate* grant = reader.Frame_WindowUpdate();
  grant->SetStreamIdentifier(id);
  grant->SetWindowSizeIncrement(kStreamWindowGrant);
  grant->WriteBytes();
}

// ---- Requests -----------------------------------------------------------------------------------------------

bool TduxHTTP2ConnectionClient::Get(const std::string& aPath, TduxBytesStream* aResponseContent,
                                    TduxHTTP2Request* aRequest) {
  return WriteRequest(Th2Methods::h2meGet, aPath, nullptr, aResponseContent, aRequest);
}
bool TduxHTTP2ConnectionClient::Delete(const std::string& aPath, TduxBytesStream* aResponseContent,
                                       TduxHTTP2Request* aRequest) {
  return WriteRequest(Th2Methods::h2meDelete, aPath, nullptr, aResponseContent, aRequest);
}
bool TduxHTTP2ConnectionClient::Options(const std::string& aPath, TduxBytesStream* aResponseContent,
                                        TduxHTTP2Request* aRequest) {
  return WriteRequest(Th2Methods::h2meOptions, aPath, nullptr, aResponseContent, aRequest);
}
bool TduxHTTP2ConnectionClient::Trace(const std::string& aPath, TduxBytesStream* aResponseContent,
                                      TduxHTTP2Request* aRequest) {
  return WriteRequest(Th2Methods::h2meTrace, aPath, nullptr, aResponseContent, aRequest);
}
bool TduxHTTP2ConnectionClient::Connect(const std::string& aPath, TduxBytesStream* aResponseContent,
                                        TduxHTTP2Request* aRequest) {
  return WriteRequest(Th2Methods::h2meConnect, aPath, nullptr, aResponseContent, aRequest);
}
bool TduxHTTP2ConnectionClient::Post(const std::string& aPath, const TduxBytesStream* aSource,
                                     TduxBytesStream* aResponseContent, TduxHTTP2Request* aRequest) {
  return WriteRequest(Th2Methods::h2mePost, aPath, aSource, aResponseContent, aRequest);
}
bool TduxHTTP2ConnectionClient::Put(const std::string& aPath, const TduxBytesStream* aSource,
                                    TduxBytesStream* aResponseContent, TduxHTTP2Request* aRequest) {
  return WriteRequest(Th2Methods::h2mePut, aPath, aSource, aResponseContent, aRequest);
}
bool TduxHTTP2ConnectionClient::Patch(const std::string& aPath, const TduxBytesStream* aSource,
                                      TduxBytesStream* aResponseContent, TduxHTTP2Request* aRequest) {
  return WriteRequest(Th2Methods::h2mePatch, aPath, aSource, aResponseContent, aRequest);
}
void TduxHTTP2ConnectionClient::Head(const std::string& aPath, TduxHTTP2Request* aRequest) {
  WriteRequest(Th2Methods::h2meHead, aPath, nullptr, nullptr, aRequest);
}
bool TduxHTTP2ConnectionClient::Request(Th2Methods aMethod, const std::string& aPath, const TduxBytesStream* aSource,
                                        TduxBytesStream* aResponseContent, TduxHTTP2Request* aRequest) {
  return WriteRequest(aMethod, aPath, aSource, aResponseContent, aRequest);
}

void TduxHTTP2ConnectionClient::BuildRequestLines(Th2Methods aMethod, const std::string& aPath,
                                                  const TduxBytesStream* aSource, const TduxHTTP2Request* aRequest,
                                                  std::vector<std::string>& aLines) const {
  aLines.clear();
  aLines.reserve(24);
  aLines.push_back(std::string(":method: ") + MethodName(aMethod));
  aLines.emplace_back(":scheme: https");
  aLines.push_back(":path: " + aPath);
  aLines.push_back(":authority: " + Host());
  if (aSource) aLines.push_back("content-length: " + std::to_string(aSource->Size()));
  if (!aRequest) {
    aLines.emplace_back("accept: text/html");
    return;
  }
  const TduxHTTP2Request& r = *aRequest;
  auto add = [&aLines](const char* aName, const std::string& aValue) {
    if (!aValue.empty()) aLines.push_back(std::string(aName) + ": " + aValue);
  };
  add("accept", r.Accept);
  add("accept-charset", r.AcceptCharSet);
  add("accept-encoding", r.AcceptEncoding);
  add("accept-language", r.AcceptLanguage);
  add("cache-control", r.CacheControl);
  if (!r.ContentType.empty())
    aLines.push_back("content-type: " + r.ContentType + (r.CharSet.empty() ? std::string() : "; charset=" + r.CharSet));
  add("connection", r.Connection);
  add("content-disposition", r.ContentDisposition);
  add("content-version", r.ContentVersion);
  if (r.Date > 0) aLines.push_back("date: " + HTTPDate(r.Date));
  add("etag", r.ETag);
  if (r.Expires > 0) aLines.push_back("expires: " + HTTPDate(r.Expires));
  add("from", r.From);
  if (r.LastModified > 0) aLines.push_back("If-Modified-Since: " + HTTPDate(r.LastModified));
  add("referer", r.Referer);
  add("transfer-encoding", r.TransferEncoding);
  add("user-agent", r.UserAgent);
  if (r.BasicAuthentication)
    aLines.push_back("authorization: Basic " + EncodeBase64Text(r.Username + ":" + r.Password, true));
  if (r.BearerAuthentication) aLines.push_back("authorization: Bearer " + r.BearerToken);
  if (!r.Cookies.empty()) aLines.push_back("cookie: " + r.GetCookiesHeader());
  for (const std::string& line : r.CustomHeaders) aLines.push_back(line);
}

bool TduxHTTP2ConnectionClient::WriteRequest(Th2Methods aMethod, const std::string& aPath,
                                             const TduxBytesStream* aSource, TduxBytesStream* aResponseContent,
                                             TduxHTTP2Request* aRequest) {
  const bool wait = aResponseContent != nullptr;
  if (wait && FResponse) {
    // The body of the previous blocking call is about to be replaced: its buffer may take the next large body.
    KeepSpare(FResponse->TakeBody());
  }
  const uint32_t id = WriteStream(aMethod, aPath, aSource, aRequest, 0, wait);
  if (!wait || id == 0) return false;
  return WaitStreamResponse(id, aResponseContent, FResponseIdleTimeout.load(), FResponseTotalTimeout.load());
}

uint32_t TduxHTTP2ConnectionClient::WriteStream(Th2Methods aMethod, const std::string& aPath,
                                                const TduxBytesStream* aSource, TduxHTTP2Request* aRequest,
                                                uint32_t aWaitFrom, bool aWait) {
  if (aRequest) {
    aRequest->Method = aMethod;
    aRequest->URL = aPath;
  }
  std::vector<std::string> lines;
  BuildRequestLines(aMethod, aPath, aSource, aRequest, lines);
  // The handler may wait for the main thread: no lock of ours is held while it runs.
  if (FEvents) FEvents->ConnectionBeforeRequest(*this, lines);
  // Before the stream exists: a refused request leaves the connection as it was.
  CheckHeaderLines(lines);

  TduxHTTP2_Frame& writer = FrameWrite();
  TduxHTTP2_Frame& reader = FrameRead();
  std::lock_guard<std::mutex> requestGuard(FRequestLock);
  uint32_t id;
  {
    std::lock_guard<std::recursive_mutex> g(writer.Lock());
    id = writer.StreamIdentifierCounter().GetNewIdentifier();
  }
  // Registered (and claimed by the waiter) before the HEADERS can reach the server, so that an answer that
  // comes back at once finds both.
  reader.AddStreamRequest(id, aRequest);
  if (aWait || aWaitFrom != 0) {
    bool closing = false;
    {
      std::lock_guard<std::mutex> g(FWaitLock);
      if (aWait) {
        FWaitStream.reset();
        FWaitEnd = TduxHTTP2NoReply();
        // Checked together with the registration of the waiter: a GOAWAY or an error that comes after this
        // finds the waiter and ends its wait with the reason; one that came before keeps the request off the
        // wire, so the server has provably not seen it.
        closing = FWaitDisconnect || FGoAwayLastStream >= 0 || FConnectionError.Reason != Th2NoReply::h2nrNone ||
                  FFailed.load() || Disconnected();
        if (closing) {
          FLastNoReply = TduxHTTP2NoReply();
          FLastNoReply.Reason = Th2NoReply::h2nrNotSent;
        } else {
          SetWaitStreamLocked(id);
        }
      } else if (FWaitStreamIdentifier == aWaitFrom) {
        SetWaitStreamLocked(id);
      }
    }
    if (closing) {
      FreeStream(id);
      return 0;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> g(writer.Lock());
    TduxHTTP2_Frame_Headers* headers = writer.Frame_Headers();
    headers->Clear();
    headers->ClearFlags();
    headers->SetEndHeaders(true);
    headers->SetEndStream(aSource == nullptr);
    headers->HeaderLines() = std::move(lines);
    headers->SetStreamIdentifier(id);
    // The stream's send window is there before the server can see the stream, so that none of its
    // WINDOW_UPDATE frames is lost.
    if (aSource) writer.OpenWriteStream(id);
    headers->WriteBytes();
  }
  if (aSource) {
    std::lock_guard<std::recursive_mutex> g(writer.Lock());
    TduxHTTP2_Frame_Data* data = writer.Frame_Data();
    data->Clear();
    data->ClearFlags();
    data->SetStreamIdentifier(id);
    data->SetStream(*aSource);
    data->WriteBytes();
    data->Clear();
  }
  // The HEADERS and what the windows let through of the body go out from this thread, after the writer's lock.
  Flush(false);
  return id;
}

void TduxHTTP2ConnectionClient::SetWaitStreamLocked(uint32_t aStreamIdentifier) {
  FWaitStreamIdentifier = aStreamIdentifier;
  FWatchedStream.store(aStreamIdentifier);
  FLastResponseBytes.store(NowMs());
}

void TduxHTTP2ConnectionClient::SetResponseTimeouts(uint32_t aIdle, uint32_t aTotal) {
  FResponseIdleTimeout.store(aIdle);
  FResponseTotalTimeout.store(aTotal);
}

int64_t TduxHTTP2ConnectionClient::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TduxHTTP2ConnectionClient::NoteResponseBytes(const uint8_t* aData, std::size_t aLength) {
  // Follows the frame boundaries of what arrives (only the 9-byte headers are looked at) and notes when bytes
  // of the awaited stream come in: the response wait is an idle limit that they restart. Only the I/O thread
  // reads, so the tracker's state is its own.
  const uint32_t watched = FWatchedStream.load();
  bool seen = false;
  std::size_t pos = 0;
  while (pos < aLength) {
    if (FTrackPayloadLeft > 0) {
      const std::size_t n = std::min<std::size_t>(FTrackPayloadLeft, aLength - pos);
      if (FTrackStream == watched && watched != 0) seen = true;
      FTrackPayloadLeft -= n;
      pos += n;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(H2_FRAME_HEADER_SIZE - FTrackHeaderFill, aLength - pos);
    std::memcpy(FTrackHeader + FTrackHeaderFill, aData + pos, n);
    FTrackHeaderFill += n;
    pos += n;
    if (FTrackHeaderFill < H2_FRAME_HEADER_SIZE) break;
    FTrackHeaderFill = 0;
    FTrackPayloadLeft = (static_cast<std::size_t>(FTrackHeader[0]) << 16) |
                        (static_cast<std::size_t>(FTrackHeader[1]) << 8) | FTrackHeader[2];
    FTrackStream = ((static_cast<uint32_t>(FTrackHeader[5]) << 24) | (static_cast<uint32_t>(FTrackHeader[6]) << 16) |
                    (static_cast<uint32_t>(FTrackHeader[7]) << 8) | FTrackHeader[8]) &
                   0x7FFFFFFFu;
    if (FTrackStream == watched && watched != 0) seen = true;
  }
  if (seen) FLastResponseBytes.store(NowMs());
}

bool TduxHTTP2ConnectionClient::WaitStreamResponse(uint32_t aStreamIdentifier, TduxBytesStream* aResponseContent,
                                                   uint32_t aTimeout) {
  return WaitStreamResponse(aStreamIdentifier, aResponseContent, aTimeout, aTimeout);
}

bool TduxHTTP2ConnectionClient::WaitStreamResponse(uint32_t aStreamIdentifier, TduxBytesStream* aResponseContent,
                                                   uint32_t aIdleTimeout, uint32_t aTotalTimeout) {
  if (aResponseContent == nullptr) return false;
  if (FResponse && aResponseContent == FResponse->ContentIfMade()) {
    // A redirect continues a running wait.
    std::lock_guard<std::mutex> g(FWaitLock);
    SetWaitStreamLocked(aStreamIdentifier);
    return false;
  }
  std::shared_ptr<TduxHTTP2StreamResult> result;
  auto arrived = [this] {
    return (FWaitStream && FWaitStream->StreamIdentifier == FWaitStreamIdentifier) || FWaitDisconnect ||
           FWaitEnd.Reason != Th2NoReply::h2nrNone;
  };
  bool settingsMissing = false;
  bool closeNow = false;
  {
    std::unique_lock<std::mutex> g(FWaitLock);
    if (FWaitStreamIdentifier == 0) SetWaitStreamLocked(aStreamIdentifier);
    const int64_t start = NowMs();
    // The wait ends when the response has been idle for aIdleTimeout (every byte of it restarts that), after
    // aTotalTimeout in any case, and once the server has let the time for its SETTINGS pass without them.
    while (aIdleTimeout > 0 && aTotalTimeout > 0 && !arrived()) {
      const int64_t now = NowMs();
      const int64_t idleEnd = std::max(FLastResponseBytes.load(), start) + aIdleTimeout;
      const int64_t totalEnd = start + aTotalTimeout;
      const bool settings = FSettingsReceived.load();
      const int64_t started = FStartedAt.load();
      const int64_t settingsEnd = (started != 0 ? started : start) + kSettingsTimeout;
      if (now >= idleEnd || now >= totalEnd) break;
      if (!settings && now >= settingsEnd) {
        settingsMissing = true;
        break;
      }
      int64_t end = std::min(idleEnd, totalEnd);
      if (!settings) end = std::min(end, settingsEnd);
      FWaitCond.wait_for(g, std::chrono::milliseconds(end - now));
    }
    if (FWaitStream && FWaitStream->StreamIdentifier == FWaitStreamIdentifier) result = std::move(FWaitStream);
    FWaitStream.reset();
    if (result) {
      FLastNoReply = TduxHTTP2NoReply();
    } else if (FWaitEnd.Reason != Th2NoReply::h2nrNone) {
      FLastNoReply = FWaitEnd;
    } else if (FWaitDisconnect) {
      if (FConnectionError.Reason != Th2NoReply::h2nrNone) {
        FLastNoReply = FConnectionError;
      } else {
        FLastNoReply = TduxHTTP2NoReply();
        FLastNoReply.Reason = Th2NoReply::h2nrLost;
      }
    } else {
      FLastNoReply = TduxHTTP2NoReply();
      FLastNoReply.Reason = settingsMissing ? Th2NoReply::h2nrSettingsMissing : Th2NoReply::h2nrTimeout;
    }
    FWaitEnd = TduxHTTP2NoReply();
    closeNow = FCloseAfterWait;
    FCloseAfterWait = false;
    SetWaitStreamLocked(0);
  }
  // The server said GOAWAY and let this stream finish: now that it has, nothing more goes on the connection.
  // Its own socket is closed (a posted disconnect could meet the next connection).
  if (closeNow) DisconnectPeer();
  if (settingsMissing && !result) {
    // Nothing can be answered on a connection whose server has not started HTTP/2.
    const std::string message = kSettingsMissing;
    if (FEvents)
      FEvents->ConnectionException(*this, message,
                                   std::make_exception_ptr(TduxHTTP2Exception(Th2ErrorCodes::h2erSETTINGS_TIMEOUT,
                                                                              message)));
    Close(Th2ErrorCodes::h2erSETTINGS_TIMEOUT, std::string());
  }
  if (!result) {
    FLastWaitStream.store(0);
    return false;
  }
  FLastWaitStream.store(result->StreamIdentifier);
  TduxHTTP2Response& response = Response();
  KeepSpare(response.TakeBody());
  response.Clear();
  response.Headers() = std::move(result->Headers);
  if (result->HasData) {
    // An encoded body was inflated by the reader as it arrived.
    auto body = std::make_shared<TBytes>(std::move(result->Data));
    if (aResponseContent->Position() == 0 && aResponseContent->Size() <= body->size()) {
      // Writing the body at 0 would replace every byte the stream holds, so the stream shares the body
      // instead of copying it, and the memory it gives up may take the next large body.
      KeepSpare(aResponseContent->Share(body));
    } else {
      aResponseContent->Write(body->data(), body->size());
      aResponseContent->SetPosition(0);
    }
    // The response keeps the body too; its Content stream is made from it only when it is read.
    response.SetBody(std::move(body));
  }
  return true;
}

void TduxHTTP2ConnectionClient::KeepSpare(const std::shared_ptr<TBytes>& aBuffer) {
  // Only memory nobody else reads any more may be reused.
  if (!aBuffer || aBuffer.use_count() != 1 || aBuffer->capacity() < kMinSpareBody) return;
  std::lock_guard<std::mutex> spare(FStateLock);
  if (aBuffer->capacity() > FSpareBody.capacity()) FSpareBody.swap(*aBuffer);
}

void TduxHTTP2ConnectionClient::FreeStream(uint32_t aStreamIdentifier) {
  if (aStreamIdentifier == 0) return;
  TduxHTTP2_Frame& reader = FrameRead();
  std::lock_guard<std::recursive_mutex> g(reader.Lock());
  reader.DeleteStreamRequest(aStreamIdentifier);
  reader.AddClosedStream(aStreamIdentifier);
}

// ---- Control operations -------------------------------------------------------------------------------------

void TduxHTTP2ConnectionClient::Ping() {
  {
    TduxHTTP2_Frame& writer = FrameWrite();
    std::lock_guard<std::recursive_mutex> g(writer.Lock());
    TduxHTTP2_Frame_Ping* ping = writer.Frame_Ping();
    ping->SetACK(false);
    ping->WriteBytes();
  }
  Flush(false);
}

void TduxHTTP2ConnectionClient::CancelStream(uint32_t aStreamIdentifier, Th2ErrorCodes aError) {
  QueueRSTStream(aStreamIdentifier, aError);
  Flush(false);
}

void TduxHTTP2ConnectionClient::QueueRSTStream(uint32_t aStreamIdentifier, Th2ErrorCodes aError) {
  TduxHTTP2_Frame& writer = FrameWrite();
  std::lock_guard<std::recursive_mutex> g(writer.Lock());
  TduxHTTP2_Frame_RSTStream* rst = writer.Frame_RSTStream();
  rst->SetStreamIdentifier(aStreamIdentifier);
  rst->SetErrorCode(aError);
  rst->WriteBytes();
}

void TduxHTTP2ConnectionClient::Close(Th2ErrorCodes aCode, const std::string& aDescription) {
  {
    TduxHTTP2_Frame& writer = FrameWrite();
    std::lock_guard<std::recursive_mutex> g(writer.Lock());
    TduxHTTP2_Frame_GoAway* goAway = writer.Frame_GoAway();
    goAway->SetErrorCode(aCode);
    goAway->SetLastStreamid(0);
    goAway->SetAdditionalDebugData(aDescription);
    goAway->WriteBytes();
  }
  // The GOAWAY is on the wire before the connection is dropped.
  Flush(true);
  std::this_thread::yield();
  Disconnect();
}

void TduxHTTP2ConnectionClient::Disconnect() {
  // On the I/O thread the peer is dropped at once: a posted tcmNotActive would be run later and could meet a
  // newer connection that a caller has made meanwhile.
  if (OnCommand && !OnIOThread()) {
    OnCommand(this, TduxTCPCommands::tcmNotActive, TBytes());
  } else {
    DisconnectPeer();
  }
}

// ---- Reading ------------------------------------------------------------------------------------------------

void TduxHTTP2ConnectionClient::ReadData(int aWakeFd) {
  FIOThread.store(std::this_thread::get_id());
  const auto& handler = Handler();
  for (;;) {
    TBytes bytes = handler->InputBufferExtract();
    if (!bytes.empty()) {
      AddBytesReceived(bytes.size());
      ProcessBytes(bytes.data(), bytes.size());
    }
    if (Disconnected() || MustDisconnect() || FFailed.load()) break;
    handler->CheckForDataOnSource(10, aWakeFd);
    if (handler->InputBufferIsEmpty()) break;
  }
}

void TduxHTTP2ConnectionClient::CheckFirstFrame(const uint8_t* aData, std::size_t aLength) {
  // The server's preface is a SETTINGS frame: anything else first is refused before it is parsed.
  const std::size_t need = 4 - FFirstBytes.size();
  FFirstBytes.insert(FFirstBytes.end(), aData, aData + std::min(need, aLength));
  if (FFirstBytes.size() < 4) return;
  FFirstFrameChecked = true;
  if (FFirstBytes[3] != static_cast<uint8_t>(Th2FrameType::h2ftSETTINGS))
    throw TduxHTTP2Exception(Th2ErrorCodes::h2erNO_ERROR, "First frame received must be settings.");
}

void TduxHTTP2ConnectionClient::CheckSettingsReceived() const {
  if (!FSettingsReceived.load())
    throw TduxHTTP2Exception(Th2ErrorCodes::h2erNO_ERROR, "First frame received must be settings.");
}

void TduxHTTP2ConnectionClient::ProcessBytes(const uint8_t* aData, std::size_t aLength) {
  if (FFailed.load()) return;
  TduxHTTP2_Frame& reader = FrameRead();
  NoteResponseBytes(aData, aLength);
  const uint8_t* data = aData;
  std::size_t length = aLength;
  try {
    for (;;) {
      try {
        if (!FFirstFrameChecked && length > 0) CheckFirstFrame(data, length);
        reader.ReadBytes(data, length);
        break;
      } catch (const TduxHTTP2Exception& e) {
        HandleProtocolError(e);
        if (e.ErrorResponse() != Th2ErrorResponse::h2errRST_STREAM) break;
        // A stream error: the frame has been consumed, the rest of what was read goes on.
        data = nullptr;
        length = 0;
      }
    }
    // The answers the frames asked for (ACKs, WINDOW_UPDATE, DATA the windows let through, GOAWAY) were
    // collected under the processors' locks; they go out now, before the events run.
    Flush(false);
  } catch (...) {
    FFailed.store(true);
    FlushQuietly();
    RunDeferred();
    throw;
  }
  RunDeferred();
  Flush(false);
}

void TduxHTTP2ConnectionClient::FlushQuietly() {
  try {
    Flush(true);
  } catch (...) {
    // The connection is failing anyway; its own error is the one reported.
  }
}

void TduxHTTP2ConnectionClient::HandleProtocolError(const TduxHTTP2Exception& E) {
  if (E.ErrorResponse() == Th2ErrorResponse::h2errRST_STREAM) {
    const uint32_t id = E.StreamIdentifier();
    QueueRSTStream(id, E.ErrorCode());
    DropQueuedData(id, false);
    bool waited = false;
    {
      std::lock_guard<std::mutex> g(FWaitLock);
      waited = FWaitStreamIdentifier == id && id != 0;
      if (waited && FWaitEnd.Reason == Th2NoReply::h2nrNone) {
        // A body that would not inflate is no breach of the protocol: its own reason says what was wrong.
        FWaitEnd.Reason = dynamic_cast<const TduxHTTP2BodyException*>(&E) != nullptr ? Th2NoReply::h2nrBadBody
                                                                                      : Th2NoReply::h2nrProtocolError;
        FWaitEnd.Code = E.ErrorCode();
        FWaitEnd.Detail = E.what();
      }
    }
    // Only the waiter of that stream is woken: a peer earning thousands of stream errors must not wake it each
    // time. The reset is in the outbox already, so the next request it makes follows the reset on the wire.
    if (waited) SignalWaiter();
    Defer([this, id] { FreeStream(id); });
    return;
  }
  FFailed.store(true);
  {
    TduxHTTP2_Frame& writer = FrameWrite();
    std::lock_guard<std::recursive_mutex> g(writer.Lock());
    TduxHTTP2_Frame_GoAway* goAway = writer.Frame_GoAway();
    goAway->SetErrorCode(E.ErrorCode());
    goAway->SetAdditionalDebugData(std::string());
    goAway->WriteBytes();
  }
  // Written at once, outside the writer's lock: the connection is dropped right after it.
  FlushQuietly();
  {
    // The waiter learns at once, and with the reason, that its response will not come (after our GOAWAY is
    // out: it may go on to drop the connection itself).
    std::lock_guard<std::mutex> g(FWaitLock);
    if (FConnectionError.Reason == Th2NoReply::h2nrNone) {
      FConnectionError.Reason = Th2NoReply::h2nrProtocolError;
      FConnectionError.Code = E.ErrorCode();
      FConnectionError.Detail = E.what();
    }
    if (FWaitStreamIdentifier != 0 && FWaitEnd.Reason == Th2NoReply::h2nrNone) FWaitEnd = FConnectionError;
  }
  SignalWaiter();
  const std::string message = E.what();
  const auto exception = std::make_exception_ptr(E);
  Defer([this, message, exception] {
    if (FEvents) FEvents->ConnectionException(*this, message, exception);
  });
  std::this_thread::yield();
  Disconnect();
}

void TduxHTTP2ConnectionClient::Defer(std::function<void()> aAction) {
  std::lock_guard<std::mutex> g(FDeferredLock);
  FDeferred.push_back(std::move(aAction));
}

void TduxHTTP2ConnectionClient::RunDeferred() {
  for (;;) {
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard<std::mutex> g(FDeferredLock);
      actions.swap(FDeferred);
    }
    if (actions.empty()) return;
    // Every action runs, even after one has failed; the first failure is passed on afterwards.
    std::exception_ptr failure;
    for (auto& action : actions) {
      try {
        action();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }
}

// ---- Frames received ----------------------------------------------------------------------------------------

void TduxHTTP2ConnectionClient::OnSettings(TduxHTTP2_Frame_Settings* aFrame) {
  if (aFrame->ACK()) {
    FSettingsSent.store(true);
    return;
  }
  FSettingsReceived.store(true);
  TduxHTTP2Settings server;
  server.EnableConnectProtocol = aFrame->EnableConnectProtocol();
  server.EnablePush = aFrame->EnablePush();
  server.HeaderTableSize = aFrame->HeaderTableSize();
  server.InitialWindowSize = aFrame->InitialWindowSize();
  server.MaxConcurrentStreams = aFrame->MaxConcurrentStreams();
  server.MaxFrameSize = aFrame->MaxFrameSize();
  server.MaxHeaderListSize = aFrame->MaxHeaderListSize();
  {
    std::lock_guard<std::mutex> g(FStateLock);
    FServerSettings = server;
  }
  TduxHTTP2_Frame& writer = FrameWrite();
  {
    // The ACK and the new initial window take effect together: DATA counted against the old windows is ahead
    // of the ACK in the outbox, DATA counted against the new ones behind it, which is how the server counts.
    // The bytes go out with the Flush after the reading processor's lock.
    std::lock_guard<std::recursive_mutex> g(writer.Lock());
    TduxHTTP2_Frame_Settings* ack = writer.Frame_Settings();
    ack->SetACK(true);
    ack->WriteBytes();
    ack->SetACK(false);
    writer.HPACK().SetDynamicTableSizeLimit(server.HeaderTableSize);
    // Every send window moves by the difference to the previous value.
    writer.SetWriteDataFramesInitialWindowSize(server.InitialWindowSize);
    writer.HoldWriteData(false);
  }
  Defer([this] {
    if (FEvents) FEvents->ConnectionConnect(*this);
  });
}

void TduxHTTP2ConnectionClient::OnPing(TduxHTTP2_Frame_Ping* aFrame) {
  CheckSettingsReceived();
  if (aFrame->ACK()) return;
  // Collected under the writer's lock, written by the Flush after the reading processor's lock.
  TduxHTTP2_Frame& writer = FrameWrite();
  std::lock_guard<std::recursive_mutex> g(writer.Lock());
  TduxHTTP2_Frame_Ping* pong = writer.Frame_Ping();
  pong->SetPayLoad(aFrame->PayLoad());
  pong->SetACK(true);
  pong->WriteBytes();
  pong->SetACK(false);
}

void TduxHTTP2ConnectionClient::OnWindowUpdate(TduxHTTP2_Frame_WindowUpdate* aFrame) {
  CheckSettingsReceived();
  FrameWrite().SetWriteDataFramesWindowSize(aFrame->StreamIdentifier(), aFrame->WindowSizeIncrement());
}

void TduxHTTP2ConnectionClient::DropQueuedData(uint32_t aStreamIdentifier, bool aCancel) {
  const bool dropped = FrameWrite().DropWriteStream(aStreamIdentifier);
  if (dropped && aCancel) QueueRSTStream(aStreamIdentifier, Th2ErrorCodes::h2erCANCEL);
}

void TduxHTTP2ConnectionClient::OnRSTStream(TduxHTTP2_Frame_RSTStream* aFrame) {
  TduxHTTP2RSTStreamProperty property;
  property.StreamIdentifier = aFrame->StreamIdentifier();
  property.ErrorCode = aFrame->ErrorCode();
  property.ErrorDescription = H2ErrorDescription(aFrame->ErrorCode());
  const uint32_t id = property.StreamIdentifier;
  // The stream is over: its waiter returns at once, and DATA still queued for it would only block others.
  {
    std::lock_guard<std::mutex> g(FWaitLock);
    if (FWaitStreamIdentifier == id && id != 0 && FWaitEnd.Reason == Th2NoReply::h2nrNone) {
      // REFUSED_STREAM: the server has not processed the stream (RFC 9113 section 8.7).
      FWaitEnd.Reason = property.ErrorCode == Th2ErrorCodes::h2erREFUSED_STREAM ? Th2NoReply::h2nrRefused
                                                                                 : Th2NoReply::h2nrReset;
      FWaitEnd.Code = property.ErrorCode;
    }
  }
  SignalWaiter();
  DropQueuedData(id, false);
  {
    std::lock_guard<std::mutex> w(FWindowLock);
    FHeldIncrements.erase(id);
  }
  Defer([this, property] {
    FreeStream(property.StreamIdentifier);
    if (FEvents) FEvents->ConnectionRSTStream(*this, property);
  });
}

void TduxHTTP2ConnectionClient::OnGoAway(TduxHTTP2_Frame_GoAway* aFrame) {
  CheckSettingsReceived();
  TduxHTTP2GoAwayProperty property;
  property.LastStreamId = aFrame->LastStreamid();
  property.ErrorCode = aFrame->ErrorCode();
  property.ErrorDescription = H2ErrorDescription(aFrame->ErrorCode());
  property.AdditionalDebugData = aFrame->AdditionalDebugData();
  // A request on a stream above the last-stream-id was not processed: the reading processor takes no reply on
  // it, and its waiter returns at once knowing so. A stream at or below it may have been: after a graceful
  // GOAWAY (NO_ERROR) the server still answers it, so the connection stays until its waiter has the response;
  // after an error GOAWAY the connection goes at once.
  // No new request goes out on the connection from now on.
  {
    std::lock_guard<std::mutex> g(FWaitLock);
    FGoAwayLastStream = property.LastStreamId;
    FGoAwayCode = property.ErrorCode;
  }
  {
    TduxHTTP2_Frame& writer = FrameWrite();
    std::lock_guard<std::recursive_mutex> g(writer.Lock());
    writer.Frame_GoAway()->WriteBytes();
  }
  // The waiter learns after our GOAWAY has been written: a caller that goes on at once (to a new connection)
  // must not drop this one before the answer is out.
  Defer([this, property] {
    bool closeNow = true;
    {
      std::lock_guard<std::mutex> g(FWaitLock);
      const uint32_t waited = FWaitStreamIdentifier;
      if (waited != 0 && FWaitEnd.Reason == Th2NoReply::h2nrNone && !FWaitDisconnect) {
        if (waited > property.LastStreamId) {
          FWaitEnd.Reason = Th2NoReply::h2nrNotProcessed;
          FWaitEnd.Code = property.ErrorCode;
        } else if (property.ErrorCode == Th2ErrorCodes::h2erNO_ERROR) {
          FCloseAfterWait = true;
          closeNow = false;
        } else {
          FWaitEnd.Reason = Th2NoReply::h2nrGoAway;
          FWaitEnd.Code = property.ErrorCode;
        }
      }
    }
    SignalWaiter();
    if (FEvents) FEvents->ConnectionGoAway(*this, property);
    if (closeNow) Disconnect();
  });
}

void TduxHTTP2ConnectionClient::OnPushPromise(TduxHTTP2_Frame_PushPromise* aFrame) {
  CheckSettingsReceived();
  auto copy = std::make_shared<TduxHTTP2_Frame_PushPromise>(aFrame->FrameRole());
  copy->Assign(*aFrame);
  copy->SetHPACK(nullptr);
  Defer([this, copy] {
    bool cancel = false;
    if (FEvents) FEvents->ConnectionPushPromise(*this, *copy, cancel);
    if (!cancel) return;
    const uint32_t promised = copy->PromisedStreamid();
    {
      std::lock_guard<std::mutex> g(FRefusedLock);
      FRefused.push_back(promised);
    }
    CancelStream(promised, Th2ErrorCodes::h2erREFUSED_STREAM);
  });
}

void TduxHTTP2ConnectionClient::OnStreamFragment(TduxHTTP2_StreamResponse* aStream, const TBytes& aBytes) {
  std::shared_ptr<TduxHTTP2Request> request;
  if (aStream && aStream->HasRequest()) request = std::make_shared<TduxHTTP2Request>(aStream->Request());
  const uint32_t id = aStream ? aStream->StreamIdentifier() : 0;
  Defer([this, request, id, aBytes] {
    if (FEvents) FEvents->ConnectionStreamResponseFragment(*this, request.get(), id, aBytes);
  });
}

void TduxHTTP2ConnectionClient::OnStreamComplete(TduxHTTP2_StreamResponse* aStream) {
  CheckSettingsReceived();
  auto result = std::make_shared<TduxHTTP2StreamResult>();
  const uint32_t id = aStream->StreamIdentifier();
  result->StreamIdentifier = id;
  if (aStream->HasRequest()) {
    result->HasRequest = true;
    result->Request = aStream->Request();
  }
  if (TduxHTTP2_Frame_Headers* headers = aStream->Frame_Headers()) result->Headers = headers->Headers();
  if (TduxHTTP2_Frame_Data* data = aStream->Frame_Data()) {
    result->HasData = true;
    result->Data = std::move(data->Data());
  }
  if (TduxHTTP2_Frame_PushPromise* push = aStream->Frame_PushPromise()) {
    result->Pushed = true;
    result->PushPromise = push->Headers();
  }
  // The server has answered in full: body bytes we still hold back for it are no longer wanted, and neither
  // are window increments for it.
  DropQueuedData(id, true);
  {
    std::lock_guard<std::mutex> w(FWindowLock);
    FHeldIncrements.erase(id);
  }
  // Everything is in the result now: the records go at once (the reading processor is done with them when it
  // reports a response), so a blocking caller has nothing left to release.
  FreeStream(id);

  {
    std::lock_guard<std::mutex> g(FRefusedLock);
    auto it = std::find(FRefused.begin(), FRefused.end(), id);
    if (it != FRefused.end()) {
      FRefused.erase(it);
      return;
    }
  }

  bool waited;
  {
    std::lock_guard<std::mutex> g(FWaitLock);
    waited = FWaitStreamIdentifier == id && !FWaitDisconnect;
  }
  if (result->Status() == 302 && result->HasRequest && !result->Headers.Values("location").empty()) {
    // The deferred action owns the result: it goes with the action whether or not that ever runs.
    Defer([this, result, waited] { Redirect(result, waited); });
    return;
  }
  if (waited && ClaimWait(result)) return;
  Defer([this, result] {
    if (FEvents) FEvents->ConnectionStreamResponse(*this, result);
  });
}

bool TduxHTTP2ConnectionClient::ClaimWait(std::shared_ptr<TduxHTTP2StreamResult>& aResult) {
  {
    std::lock_guard<std::mutex> g(FWaitLock);
    if (FWaitStreamIdentifier != aResult->StreamIdentifier) return false;
    FWaitStream = std::move(aResult);
  }
  SignalWaiter();
  return true;
}

void TduxHTTP2ConnectionClient::Redirect(std::shared_ptr<TduxHTTP2StreamResult> aResult, bool aWaited) {
  // Runs on the I/O thread (a deferred action), the only one that uses FRedirectDepth.
  int depth = 0;
  auto it = FRedirectDepth.find(aResult->StreamIdentifier);
  if (it != FRedirectDepth.end()) {
    depth = it->second;
    FRedirectDepth.erase(it);
  }
  const std::string path = RedirectPath(aResult->Headers.Values("location"));
  if (path.empty() || depth >= kMaxRedirects || FFailed.load() || Disconnected()) {
    // Not followed: the 302 itself is the answer.
    if (aWaited && ClaimWait(aResult)) return;
    if (FEvents) FEvents->ConnectionStreamResponse(*this, std::move(aResult));
    return;
  }
  TduxHTTP2Request request(aResult->Request);
  request.Redirect = true;
  try {
    const uint32_t id =
        WriteStream(Th2Methods::h2meGet, path, nullptr, &request, aWaited ? aResult->StreamIdentifier : 0, false);
    FRedirectDepth[id] = depth + 1;
  } catch (...) {
    const auto e = std::current_exception();
    std::string message;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
      message = "Redirect failed.";
    }
    if (FEvents) FEvents->ConnectionException(*this, message, e);
  }
}
