#include "SandboxTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace {

constexpr long kTimeoutSeconds = 60;

struct TCurlGlobal {
  TCurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~TCurlGlobal() { curl_global_cleanup(); }
};

std::string Lower(std::string aText) {
  for (char& c : aText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return aText;
}

}  // namespace

std::string TReply::Header(const std::string& aLowerName) const {
  for (const auto& [name, value] : Headers)
    if (name == aLowerName) return value;
  return {};
}

TCurlClient::TCurlClient(std::string aCAFile, uint16_t aPort, TProto aProto)
    : FCAFile(std::move(aCAFile)), FPort(aPort), FProto(aProto) {
  static TCurlGlobal global;
  FHandle = curl_easy_init();
  if (!FHandle) throw std::runtime_error("curl_easy_init failed");
}

TCurlClient::~TCurlClient() {
  curl_easy_cleanup(FHandle);
  curl_slist_free_all(FHeaders);
}

size_t TCurlClient::WriteBody(char* aData, size_t aSize, size_t aCount, void* aUser) {
  static_cast<TReply*>(aUser)->Body.append(aData, aSize * aCount);
  return aSize * aCount;
}

size_t TCurlClient::WriteHeader(char* aData, size_t aSize, size_t aCount, void* aUser) {
  auto* reply = static_cast<TReply*>(aUser);
  std::string line(aData, aSize * aCount);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    reply->Headers.clear();  // a new response (after a redirect or an interim one) starts
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply->Headers.emplace_back(Lower(line.substr(0, colon)), value);
  }
  return aSize * aCount;
}

size_t TCurlClient::ReadUpload(char* aData, size_t aSize, size_t aCount, void* aUser) {
  auto* upload = static_cast<TUpload*>(aUser);
  std::size_t n = std::min(aSize * aCount, upload->Data->size() - upload->Pos);
  std::memcpy(aData, upload->Data->data() + upload->Pos, n);
  upload->Pos += n;
  return n;
}

CURL* TCurlClient::Prepare(const TFetch& aRequest, TReply& aReply) {
  CURL* h = FHandle;
  curl_easy_reset(h);
  curl_slist_free_all(FHeaders);
  FHeaders = nullptr;
  aReply = TReply{};
  std::string url = "https://" + aRequest.Host + ":" + std::to_string(FPort) + aRequest.Path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, FCAFile.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   FProto == TProto::H2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                        : static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, FError);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &aReply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &aReply);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, aRequest.Follow ? 1L : 0L);
  // A lost "100 Continue" must show as a failure, not as curl's one-second fallback.
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kTimeoutSeconds * 1000 * 2);
  if (aRequest.Decode) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, aRequest.MaxReceiveSpeed);
  if (aRequest.NoBody) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (aRequest.SendBody && aRequest.Chunked) {
    FUpload = TUpload{&aRequest.Body, 0};
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &FUpload);
  } else if (aRequest.SendBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, aRequest.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(aRequest.Body.size()));
  }
  if (aRequest.Method != "GET" || aRequest.SendBody) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, aRequest.Method.c_str());
  if (aRequest.NoBody) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  for (const std::string& header : aRequest.Headers) FHeaders = curl_slist_append(FHeaders, header.c_str());
  if (FHeaders) curl_easy_setopt(h, CURLOPT_HTTPHEADER, FHeaders);
  FError[0] = 0;
  return h;
}

void TCurlClient::Finish(TReply& aReply, CURLcode aCode) {
  aReply.Code = aCode;
  aReply.Error = FError[0] ? FError : curl_easy_strerror(aCode);
  curl_easy_getinfo(FHandle, CURLINFO_RESPONSE_CODE, &aReply.Status);
  curl_easy_getinfo(FHandle, CURLINFO_HTTP_VERSION, &aReply.Version);
  curl_easy_getinfo(FHandle, CURLINFO_NUM_CONNECTS, &aReply.NewConnections);
}

TReply TCurlClient::Fetch(const TFetch& aRequest) {
  TReply reply;
  CURL* h = Prepare(aRequest, reply);
  Finish(reply, curl_easy_perform(h));
  return reply;
}

// ---- Raw TLS -----------------------------------------------------------------------------------

TRawTLSClient::TRawTLSClient(const std::string& aCAFile, uint16_t aPort) {
  FContext = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(FContext, aCAFile.c_str(), nullptr) != 1)
    throw std::runtime_error("cannot load " + aCAFile);
  static const unsigned char kALPN[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(FContext, kALPN, sizeof kALPN - 1);
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{kTimeoutSeconds / 2, 0};
  ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(aPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
  FSsl = SSL_new(FContext);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSsl), "127.0.0.1");
  SSL_set_fd(FSsl, FFd);
  if (SSL_connect(FSsl) != 1) throw std::runtime_error("TLS handshake failed");
}

TRawTLSClient::~TRawTLSClient() {
  if (FSsl) SSL_free(FSsl);
  if (FFd >= 0) ::close(FFd);
  if (FContext) SSL_CTX_free(FContext);
  ERR_clear_error();
}

void TRawTLSClient::Send(const std::string& aBytes) {
  if (aBytes.empty()) return;
  if (SSL_write(FSsl, aBytes.data(), static_cast<int>(aBytes.size())) != static_cast<int>(aBytes.size()))
    throw std::runtime_error("write failed");
}

bool TRawTLSClient::Fill() {
  char buffer[16384];
  int n = SSL_read(FSsl, buffer, sizeof buffer);
  if (n <= 0) {
    ERR_clear_error();
    return false;
  }
  FBuffer.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string TRawTLSClient::ReadResponse() {
  std::size_t end;
  while ((end = FBuffer.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) return {};
  std::string head = FBuffer.substr(0, end + 4);
  std::size_t length = 0;
  std::string value = HeaderOf(head, "content-length");
  if (!value.empty() && StatusOf(head) >= 200) length = std::stoul(value);
  while (FBuffer.size() < end + 4 + length)
    if (!Fill()) return {};
  std::string response = FBuffer.substr(0, end + 4 + length);
  FBuffer.erase(0, end + 4 + length);
  return response;
}

bool TRawTLSClient::WaitClosed(std::string* aRest) {
  for (;;) {
    char buffer[16384];
    int n = SSL_read(FSsl, buffer, sizeof buffer);
    if (n > 0) {
      FBuffer.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    int err = SSL_get_error(FSsl, n);
    ERR_clear_error();
    if (aRest) *aRest = FBuffer;
    // A timeout shows as a syscall error with EAGAIN; anything else means the peer is gone.
    return !(err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

// ---- Helpers -------------------------------------------------------------------------------------

int StatusOf(const std::string& aResponse) {
  if (!aResponse.starts_with("HTTP/1.")) return 0;
  return std::atoi(aResponse.c_str() + 9);
}

std::string BodyOf(const std::string& aResponse) {
  std::size_t end = aResponse.find("\r\n\r\n");
  return end == std::string::npos ? std::string{} : aResponse.substr(end + 4);
}

std::string HeaderOf(const std::string& aResponse, const std::string& aLowerName) {
  std::size_t end = aResponse.find("\r\n\r\n");
  std::size_t pos = aResponse.find("\r\n");
  while (pos != std::string::npos && pos < end) {
    std::size_t next = aResponse.find("\r\n", pos + 2);
    std::string line = aResponse.substr(pos + 2, next - pos - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == aLowerName) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    pos = next;
  }
  return {};
}

std::string Sha256Hex(const std::string& aBytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(aBytes.data(), aBytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string NoiseBytes(std::size_t aSize, uint32_t aSeed) {
  std::string out(aSize, '\0');
  uint32_t x = aSeed | 1;
  for (std::size_t i = 0; i < aSize; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

std::string Inflate(const std::string& aBody, bool aGzip) {
  z_stream zs{};
  if (inflateInit2(&zs, aGzip ? 16 + 15 : 15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aBody.data()));
  zs.avail_in = static_cast<uInt>(aBody.size());
  std::string out;
  char buffer[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("corrupt compressed body");
    }
    out.append(buffer, sizeof buffer - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

std::string FormEncode(const std::string& aText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : aText) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
