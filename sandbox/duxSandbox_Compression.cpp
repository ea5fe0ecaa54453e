// Compressed replies (gzip, compressed as they are sent) and the emulated link of --bandwidth and --rtt-ms.

#include "duxSandbox_Compression.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace {

// Plain bytes handed to the compressor at a time.
constexpr std::size_t kPlainSlice = 64 * 1024;
// The fastest level: a busy server compresses every reply, and JSON shrinks nearly as well as at the default
// level.
constexpr int kLevel = Z_BEST_SPEED;
// The bucket holds at least this much, and at least 10 ms worth of the link, so that writes stay large.
constexpr std::size_t kMinBurst = 16 * 1024;

std::string_view Trimmed(std::string_view aText) {
  while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t')) aText.remove_prefix(1);
  while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t')) aText.remove_suffix(1);
  return aText;
}

// The weight of a list item's "q" parameter; 1 without one, 0 for a value that is not a number.
double QualityOf(std::string_view aParameters) {
  while (!aParameters.empty()) {
    std::size_t semi = aParameters.find(';');
    std::string_view parameter = Trimmed(aParameters.substr(0, semi));
    aParameters = semi == std::string_view::npos ? std::string_view{} : aParameters.substr(semi + 1);
    std::size_t eq = parameter.find('=');
    if (eq == std::string_view::npos || SandboxLowerCase(Trimmed(parameter.substr(0, eq))) != "q") continue;
    std::string value(Trimmed(parameter.substr(eq + 1)));
    char* end = nullptr;
    double q = std::strtod(value.c_str(), &end);
    return value.empty() || *end != 0 || !(q >= 0) ? 0 : q;
  }
  return 1;
}

}  // namespace

bool SandboxAcceptsGzip(const TduxSandboxRequest& aRequest) {
  if (aRequest.Header("user-agent").find("gzip") == std::string::npos) return false;
  std::string list = SandboxLowerCase(aRequest.Header("accept-encoding"));
  // An explicit item for gzip decides; "*" stands for every coding not named.
  double gzip = -1, any = -1;
  std::string_view rest = list;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view coding = Trimmed(item.substr(0, semi));
    double q = QualityOf(semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1));
    if (coding == "gzip" || coding == "x-gzip")
      gzip = std::max(gzip, q);
    else if (coding == "*")
      any = std::max(any, q);
  }
  return gzip >= 0 ? gzip > 0 : any > 0;
}

bool SandboxShouldGzip(const TduxSandboxRequest& aRequest, const TduxSandboxResponse& aResponse) {
  if (aResponse.Reset || aResponse.Status == 204 || aResponse.Status == 304) return false;
  if (aResponse.BodySize() == 0 || !aResponse.Header("content-encoding").empty()) return false;
  return SandboxAcceptsGzip(aRequest);
}

// ---- TduxSandboxGzipStream ----------------------------------------------------------------------------------

struct TduxSandboxGzipStream::TZStream {
  z_stream Z{};
  bool Ready = false;
  ~TZStream() {
    if (Ready) deflateEnd(&Z);
  }
};

TduxSandboxGzipStream::TduxSandboxGzipStream(const TduxSandboxResponse& aResponse)
    : FZ(std::make_unique<TZStream>()), FResponse(aResponse), FPlainSize(aResponse.BodySize()) {
  // windowBits 16 + 15: the gzip wrapper around a deflate stream.
  if (deflateInit2(&FZ->Z, kLevel, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("Cannot start the compressor.");
  FZ->Ready = true;
}

TduxSandboxGzipStream::~TduxSandboxGzipStream() = default;

bool TduxSandboxGzipStream::Refill() {
  if (FPlainRead >= FPlainSize) return false;
  std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(FPlainSize - FPlainRead, kPlainSlice));
  z_stream& z = FZ->Z;
  if (FResponse.BodySource) {
    FSlice.resize(n);
    std::size_t got = FResponse.BodySource->Read(FPlainRead, reinterpret_cast<uint8_t*>(FSlice.data()), n);
    if (got == 0) {
      FFailed = true;
      return false;
    }
    FSlice.resize(got);
    z.next_in = reinterpret_cast<Bytef*>(FSlice.data());
    n = got;
  } else {
    // The body itself is the compressor's input: no copy of it is made.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(FResponse.Body.data() + FPlainRead));
  }
  z.avail_in = static_cast<uInt>(n);
  FPlainRead += n;
  return true;
}

std::size_t TduxSandboxGzipStream::Read(uint8_t* aBuffer, std::size_t aCount) {
  if (FDone || FFailed || aCount == 0) return 0;
  z_stream& z = FZ->Z;
  z.next_out = aBuffer;
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(aCount, UINT32_MAX));
  while (z.avail_out > 0) {
    if (z.avail_in == 0 && !Refill() && FFailed) return 0;
    const bool last = z.avail_in == 0 && FPlainRead >= FPlainSize;
    int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      FDone = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      FFailed = true;
      return 0;
    }
  }
  return aCount - z.avail_out;
}

// ---- TduxSandboxLink ----------------------------------------------------------------------------------------

TduxSandboxLink::TduxSandboxLink(uint64_t aBitsPerSecond, std::chrono::microseconds aRoundTrip,
                                 TClock::time_point aNow)
    : FBytesPerSecond(static_cast<double>(aBitsPerSecond) / 8), FRoundTrip(aRoundTrip), FFilled(aNow) {
  FBurst = std::max<std::size_t>(kMinBurst, static_cast<std::size_t>(FBytesPerSecond / 100));
  FTokens = static_cast<double>(FBurst);
}

void TduxSandboxLink::Fill(TClock::time_point aNow) {
  if (aNow <= FFilled) return;
  double seconds = std::chrono::duration<double>(aNow - FFilled).count();
  FTokens = std::min(static_cast<double>(FBurst), FTokens + seconds * FBytesPerSecond);
  FFilled = aNow;
}

std::size_t TduxSandboxLink::Take(TClock::time_point aNow, std::size_t aWanted) {
  if (!Limited()) return aWanted;
  Fill(aNow);
  std::size_t n = std::min(aWanted, static_cast<std::size_t>(FTokens));
  FTokens -= static_cast<double>(n);
  return n;
}

TduxSandboxLink::TClock::time_point TduxSandboxLink::ReadyAt(TClock::time_point aNow, std::size_t aWanted) const {
  if (!Limited()) return aNow;
  double tokens = FTokens;
  if (aNow > FFilled)
    tokens = std::min(static_cast<double>(FBurst),
                      tokens + std::chrono::duration<double>(aNow - FFilled).count() * FBytesPerSecond);
  // Half a burst, not a full one: the loop wakes a little late (its timeout is in whole milliseconds, the
  // machine may be busy), and a full bucket would drop what came meanwhile; the other half takes it.
  double need = static_cast<double>(std::min(std::max<std::size_t>(aWanted, 1), FBurst / 2)) - tokens;
  if (need <= 0) return aNow;
  auto wait = std::chrono::duration<double>(need / FBytesPerSecond);
  return aNow + std::chrono::ceil<TClock::duration>(wait);
}

void TduxSandboxLink::Arrive(TClock::time_point aNow, const uint8_t* aData, std::size_t aSize) {
  if (aSize == 0) return;
  TClock::time_point due = aNow + FRoundTrip;
  // Pieces read in the same instant travel together.
  if (!FHeld.empty() && FHeld.back().Due == due)
    FHeld.back().Bytes.append(reinterpret_cast<const char*>(aData), aSize);
  else
    FHeld.push_back({due, std::string(reinterpret_cast<const char*>(aData), aSize)});
  FHeldBytes += aSize;
}

bool TduxSandboxLink::Due(TClock::time_point aNow, std::string& aOut) {
  bool any = false;
  while (!FHeld.empty() && FHeld.front().Due <= aNow) {
    aOut += FHeld.front().Bytes;
    FHeldBytes -= FHeld.front().Bytes.size();
    FHeld.pop_front();
    any = true;
  }
  return any;
}

bool TduxSandboxLink::NextDue(TClock::time_point& aWhen) const {
  if (FHeld.empty()) return false;
  aWhen = FHeld.front().Due;
  return true;
}
