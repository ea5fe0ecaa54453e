// The built-in test routes: each exercises one thing a client has to get right (bodies both ways, error
// replies, large and slow replies, compressed bodies, redirects and resets).

#include <zlib.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "duxSandbox_Server.h"

namespace {

// Echo replies carry the body itself up to this size; every reply carries its length and SHA-256.
constexpr std::size_t kEchoBodyLimit = 1024 * 1024;
// Caps on the path numbers: /bytes may stream up to 4 GiB because it is never held in memory,
// /json is built as one string and stops at 64 MiB, and /slow waits at most ten minutes. Anything
// larger is a 400.
constexpr uint64_t kMaxBytes = 4ull * 1024 * 1024 * 1024;
constexpr uint64_t kMaxJSON = 64ull * 1024 * 1024;
constexpr uint64_t kMaxDelayMs = 10 * 60 * 1000;

// Bytes 0..250 repeated, long enough that one memcpy serves any read of up to kPatternSpan bytes.
constexpr std::size_t kPatternSpan = 64 * 1024;
// Built once on first use. Byte j holds j mod 251, so a copy that starts at index offset mod 251
// continues the sequence for up to kPatternSpan bytes.
const std::array<uint8_t, 251 + kPatternSpan>& PatternTable() {
  static const auto table = [] {
    std::array<uint8_t, 251 + kPatternSpan> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i % 251);
    return t;
  }();
  return table;
}

class TPatternSource : public TduxSandboxBodySource {
public:
  explicit TPatternSource(uint64_t aSize) : FSize(aSize) {}
  uint64_t Size() const override { return FSize; }
  std::size_t Read(uint64_t aOffset, uint8_t* aBuffer, std::size_t aCount) override {
    if (aOffset >= FSize) return 0;
    // Clamps to the bytes left; the difference is then below aCount, so it fits in size_t.
    if (aCount > FSize - aOffset) aCount = static_cast<std::size_t>(FSize - aOffset);
    TduxSandboxServer::FillPattern(aOffset, aBuffer, aCount);
    return aCount;
  }

private:
  uint64_t FSize;
};

std::string Dump(const nlohmann::json& aValue) {
  // Bodies may hold any bytes; invalid UTF-8 is replaced rather than failing the reply.
  return aValue.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The number after "<prefix>/" in the path; false when it is missing or not a plain decimal number.
bool PathNumber(const TduxSandboxRequest& aRequest, std::string_view aPrefix, uint64_t aMax, uint64_t& aValue) {
  std::string_view path = aRequest.Path;
  // The byte after the prefix must be '/' and at least one byte must follow: "/status/404" gives
  // 404, while "/status" and "/status/" fail.
  if (path.size() <= aPrefix.size() + 1 || path[aPrefix.size()] != '/') return false;
  std::string_view digits = path.substr(aPrefix.size() + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), aValue);
  // from_chars accepts no sign and reports overflow, and the end test rejects trailing text such
  // as "404/x".
  return ec == std::errc{} && end == digits.data() + digits.size() && aValue <= aMax;
}

void Echo(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  nlohmann::json headers = nlohmann::json::array();
  // An array of [name, value] pairs keeps order and repeated names, which an object would merge.
  for (const auto& [name, value] : aRequest.Headers) headers.push_back({name, value});
  nlohmann::json reply = {{"method", aRequest.Method},
                          {"path", aRequest.Path},
                          {"query", aRequest.Query},
                          {"authority", aRequest.Authority},
                          {"protocol", aRequest.Protocol},
                          {"headers", std::move(headers)},
                          {"bodyLength", aRequest.Body.size()},
                          {"bodySha256", SandboxSHA256Hex(aRequest.Body)}};
  // Larger bodies are reported only by length and hash. bodySha256 is also the field to compare
  // for binary bodies, since Dump replaces invalid UTF-8 in body.
  if (aRequest.Body.size() <= kEchoBodyLimit) reply["body"] = aRequest.Body;
  aResponse.SetJSON(200, Dump(reply));
}

void Status(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  uint64_t code = 0;
  // Only codes 200 to 599 are accepted; anything else, including 1xx, is a 400 about the request
  // itself.
  if (!PathNumber(aRequest, "/status", 599, code) || code < 200) {
    aResponse.SetError(400, "Invalid status code.");
    return;
  }
  int status = static_cast<int>(code);
  // These replies carry no body, so only the status is set.
  if (status == 204 || status == 304) {
    aResponse.Status = status;
    return;
  }
  if (status >= 400) {
    // A message query parameter replaces the reason phrase, so a client can check that the error
    // text reaches it.
    aResponse.SetError(status, aRequest.QueryParam("message", SandboxReasonPhrase(status)));
    return;
  }
  aResponse.SetJSON(status, Dump({{"code", status}, {"message", SandboxReasonPhrase(status)}}));
}

void Bytes(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  uint64_t size = 0;
  if (!PathNumber(aRequest, "/bytes", kMaxBytes, size)) {
    aResponse.SetError(400, "Invalid size.");
    return;
  }
  aResponse.Status = 200;
  aResponse.SetHeader("content-type", "application/octet-stream");
  // Nothing is built here; the server reads the pattern through the source as it sends.
  aResponse.BodySource = std::make_shared<TPatternSource>(size);
}

// A list reply of exactly aSize bytes (or the smallest list when aSize is below that).
std::string MakeJSONOfSize(uint64_t aSize) {
  static constexpr std::string_view kHead = R"({"kind":"sandbox#list","items":[)";
  static constexpr std::string_view kTail = "]}";
  static constexpr std::string_view kItemHead = R"({"id":"000000","text":")";
  static constexpr std::string_view kItemTail = "\"}";
  static constexpr std::size_t kItemSize = 100;  // one item with its text, without the separating comma
  static constexpr std::size_t kBareItem = kItemHead.size() + kItemTail.size();
  std::string out;
  out.reserve(static_cast<std::size_t>(aSize) + kItemSize);
  out += kHead;
  uint64_t count = 0;
  // Worked case: kHead is 32 bytes and kTail 2, so aSize 100 leaves room 66, below two items, and
  // one item takes all 66 (41 filler letters) for exactly 100 bytes. Any aSize below 59 cannot
  // hold the 25-byte bare item and yields the 34-byte empty list.
  while (out.size() + kTail.size() < aSize) {
    std::size_t separator = count > 0 ? 1 : 0;
    std::size_t room = static_cast<std::size_t>(aSize - out.size() - kTail.size());
    if (room < separator + kBareItem) break;
    // Fill with whole items while two more fit; the last one takes up exactly the rest.
    std::size_t itemSize = room - separator >= 2 * kItemSize ? kItemSize : room - separator;
    if (separator) out += ',';
    char id[8];
    // Six digits, the width of the placeholder in kItemHead that kBareItem counts; the modulo
    // keeps larger counts at six digits.
    std::snprintf(id, sizeof id, "%06llu", static_cast<unsigned long long>(count % 1000000));
    out += R"({"id":")";
    out += id;
    out += R"(","text":")";
    out.append(itemSize - kBareItem, static_cast<char>('a' + count % 26));
    out += kItemTail;
    ++count;
  }
  out += kTail;
  return out;
}

void JSONOfSize(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  uint64_t size = 0;
  if (!PathNumber(aRequest, "/json", kMaxJSON, size)) {
    aResponse.SetError(400, "Invalid size.");
    return;
  }
  aResponse.SetJSON(200, MakeJSONOfSize(size));
}

void Slow(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  uint64_t ms = 0;
  if (!PathNumber(aRequest, "/slow", kMaxDelayMs, ms)) {
    aResponse.SetError(400, "Invalid delay.");
    return;
  }
  aResponse.SetJSON(200, Dump({{"delayMs", ms}}));
  // Delay lets the server answer other requests meanwhile; the body already reports the wait.
  aResponse.Delay = std::chrono::milliseconds(ms);
}

// The text the compressed routes encode: repetitive, so the encoding visibly shrinks it.
std::string CompressibleJSON(const TduxSandboxRequest& aRequest, const char* aEncoding) {
  std::string text;
  // 64 copies of the same sentence, so the encoded body is much shorter than the text.
  for (int i = 0; i < 64; ++i) text += "The quick brown fox jumps over the lazy dog. ";
  return Dump({{"encoding", aEncoding}, {"method", aRequest.Method}, {"path", aRequest.Path}, {"text", text}});
}

// windowBits 31 gives the gzip wrapper, 15 the zlib wrapper that HTTP calls "deflate".
std::string Compress(const std::string& aText, int aWindowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, aWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("Cannot start the compressor.");
  // deflateBound gives the most deflate can write for this input, so one Z_FINISH call must end
  // the stream.
  std::string out(deflateBound(&zs, aText.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aText.data()));
  zs.avail_in = static_cast<uInt>(aText.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd frees the stream state.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // A throw here reaches the router, which turns it into a 500.
  if (rc != Z_STREAM_END) throw std::runtime_error("Cannot compress the body.");
  return out;
}

void Encoded(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse, const char* aEncoding,
             int aWindowBits) {
  aResponse.SetJSON(200, Compress(CompressibleJSON(aRequest, aEncoding), aWindowBits));
  // SetJSON already set the JSON content type; the encoding header tells the client to decompress
  // first.
  aResponse.SetHeader("content-encoding", aEncoding);
}

void Redirect(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  std::string location = "/echo";
  // The query is passed on still percent-encoded, so /echo sees it exactly as it was sent.
  if (!aRequest.Query.empty()) location += "?" + aRequest.Query;
  aResponse.SetJSON(302, Dump({{"location", location}}));
  aResponse.SetHeader("location", location);
}

// Leaves status and body alone; with Reset set, the server sends no reply at all.
void Reset(const TduxSandboxRequest&, TduxSandboxResponse& aResponse) { aResponse.Reset = true; }

}  // namespace

// Each chunk starts at table index offset mod 251 and advances the offset, so the next chunk picks
// up the sequence: offset 300 starts at index 49, whose byte is 49.
void TduxSandboxServer::FillPattern(uint64_t aOffset, uint8_t* aBuffer, std::size_t aCount) {
  const auto& table = PatternTable();
  while (aCount > 0) {
    std::size_t n = aCount < kPatternSpan ? aCount : kPatternSpan;
    std::memcpy(aBuffer, table.data() + aOffset % 251, n);
    aBuffer += n;
    aOffset += n;
    aCount -= n;
  }
}

// Method "" matches every method. A later Add with the same prefix overrides a route here, since
// Handle prefers the last of equal prefixes.
void RegisterSandboxTestRoutes(TduxSandboxRouter& aRouter) {
  aRouter.Add("", "/echo", Echo);
  aRouter.Add("", "/status", Status);
  aRouter.Add("", "/bytes", Bytes);
  aRouter.Add("", "/json", JSONOfSize);
  aRouter.Add("", "/slow", Slow);
  aRouter.Add("", "/gzip", [](const TduxSandboxRequest& q, TduxSandboxResponse& r) { Encoded(q, r, "gzip", 31); });
  aRouter.Add("", "/deflate",
              [](const TduxSandboxRequest& q, TduxSandboxResponse& r) { Encoded(q, r, "deflate", 15); });
  aRouter.Add("", "/redirect", Redirect);
  aRouter.Add("", "/reset", Reset);
}
