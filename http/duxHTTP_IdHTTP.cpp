/*
 * Runs HTTP/1.1 requests through one reused libcurl easy handle, one request at a time under
 * FRequestLock. DoRequest applies the bearer token, checks every header line, prepares the log and
 * TLS state, then resets the handle, fills a stack TTransfer with the limits and points each
 * libcurl callback at it; ApplyTLS and ApplyProxy add their options before curl_easy_perform. The
 * callbacks gather the status line, headers and body, inflating it when asked, track activity for
 * the silence bound and record why they stopped, which DoRequest turns into its exceptions once
 * the handle is reset. FStateLock guards the log and TLS handler shared with the setters and the
 * debug callback.
 */
#include "duxHTTP_IdHTTP.h"

#include <chrono>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include "duxHTTP2_Classes.h"
#include "duxTCP_Client.h"

namespace {

// libcurl's global setup must precede any easy handle; call_once runs it once per process even
// when clients are built on several threads.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Any version not listed, the newest included, maps to TLS 1.3.
long CurlMinVersion(TwsTLSVersions aVersion) {
  switch (aVersion) {
    case TwsTLSVersions::tls1_0: return CURL_SSLVERSION_TLSv1_0;
    case TwsTLSVersions::tls1_1: return CURL_SSLVERSION_TLSv1_1;
    case TwsTLSVersions::tls1_2: return CURL_SSLVERSION_TLSv1_2;
    default: return CURL_SSLVERSION_TLSv1_3;
  }
}

long CurlMaxVersion(TwsTLSVersions aVersion) {
  switch (aVersion) {
    case TwsTLSVersions::tls1_0: return CURL_SSLVERSION_MAX_TLSv1_0;
    case TwsTLSVersions::tls1_1: return CURL_SSLVERSION_MAX_TLSv1_1;
    case TwsTLSVersions::tls1_2: return CURL_SSLVERSION_MAX_TLSv1_2;
    default: return CURL_SSLVERSION_MAX_TLSv1_3;
  }
}

// Without a SOCKS version the proxy is taken as an HTTP proxy.
long CurlProxyType(TduxSocksVersion aSocks) {
  switch (aSocks) {
    case TduxSocksVersion::svSocks4: return CURLPROXY_SOCKS4;
    case TduxSocksVersion::svSocks4A: return CURLPROXY_SOCKS4A;
    // The proxy resolves the host name, as the TCP client's SOCKS 5 stage has it do.
    case TduxSocksVersion::svSocks5: return CURLPROXY_SOCKS5_HOSTNAME;
    default: return CURLPROXY_HTTP;
  }
}

// Strips trailing CR and LF only, e.g. "HTTP/1.1 200 OK\r\n" becomes "HTTP/1.1 200 OK"; other
// whitespace is kept.
std::string Trimmed(const char* aData, std::size_t aSize) {
  std::size_t end = aSize;
  while (end > 0 && (aData[end - 1] == '\r' || aData[end - 1] == '\n')) --end;
  return std::string(aData, end);
}

}  // namespace

// A copy of the TLS options taken when an HTTPS request first needs them; its presence marks TLS
// as set up.
struct TduxIdHTTP::TTLSHandler {
  TduxIdHTTPTLS_Options Options;
};

// What one request gathers on libcurl's callbacks.
struct TduxIdHTTP::TTransfer {
  // Lets the static debug callback reach the client's log and lock.
  TduxIdHTTP* Owner = nullptr;
  CURL* Curl = nullptr;
  std::string Body;
  // 0 means no bound on the body.
  uint64_t MaxBody = 0;
  bool BodyTooLarge = false;
  // A body sent with a content-encoding we asked for is inflated here, as it arrives, so that its inflated
  // size is bounded and data cut short is found (libcurl's own decoding takes a cut gzip body as complete).
  bool Decode = false;
  // The content-encoding is looked up once, on the first body bytes, when the headers are all in.
  bool EncodingChecked = false;
  std::unique_ptr<TduxHTTP2_BodyInflater> Inflater;
  // The inflater's message when the body could not be decoded.
  std::string BodyDamage;
  // Summed over every header block, interim ones included: a new status line does not reset it.
  std::size_t HeaderBytes = 0;
  bool HeaderTooLarge = false;
  std::string StatusLine;
  std::vector<std::string> Headers;
  // The silence bound starts once the connection stands (connecting has its own bound).
  int32_t ReadTimeout = 0;
  bool Connected = false;
  bool Silent = false;
  std::chrono::steady_clock::time_point LastActivity;
  curl_off_t Uploaded = 0;
  curl_off_t Downloaded = 0;
  // Copied here so the SSL context callback can read it without the client's lock.
  int32_t VerifyDepth = 0;
  // Zero-filled, so an empty first byte means libcurl wrote no detail.
  char ErrorBuffer[CURL_ERROR_SIZE] = {};

  void Touch() { LastActivity = std::chrono::steady_clock::now(); }
};

TduxIdHTTP::TduxIdHTTP() {
  GlobalInit();
  // May stay null; DoRequest checks it before each request.
  FCurl = curl_easy_init();
}

TduxIdHTTP::~TduxIdHTTP() {
  // First, so no token report reaches a client being torn down.
  DetachTokenSources();
  if (FCurl) curl_easy_cleanup(static_cast<CURL*>(FCurl));
}

std::string TduxIdHTTP::Get(const std::string& aURL) { return DoRequest("GET", aURL, nullptr); }
// The body is passed by pointer and lives as the caller's reference for the whole request.
std::string TduxIdHTTP::Post(const std::string& aURL, const std::string& aBody) {
  return DoRequest("POST", aURL, &aBody);
}
std::string TduxIdHTTP::Put(const std::string& aURL, const std::string& aBody) {
  return DoRequest("PUT", aURL, &aBody);
}
std::string TduxIdHTTP::Patch(const std::string& aURL, const std::string& aBody) {
  return DoRequest("PATCH", aURL, &aBody);
}
std::string TduxIdHTTP::Delete(const std::string& aURL) { return DoRequest("DELETE", aURL, nullptr); }

void TduxIdHTTP::SetLog(bool aValue) {
  std::lock_guard<std::mutex> g(FStateLock);
  FLog = aValue;
  // Turning the log off drops the intercept at once; turning it on leaves it to PrepareLog.
  if (!aValue) FLogIntercept.reset();
}

bool TduxIdHTTP::HasTLSHandler() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return static_cast<bool>(FTLSHandler);
}

bool TduxIdHTTP::HasLogIntercept() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return static_cast<bool>(FLogIntercept);
}

void TduxIdHTTP::HandleAuthTokenError(TduxComponent_Base*, const std::string& Error,
                                      const std::string& ErrorDescription, const std::string&) {
  throw EduxIdHTTPException("Error " + Error + ". " + ErrorDescription);
}

// Keeps the intercept while the file name is unchanged and makes a new one otherwise; with an
// empty name it is made but not opened. An open failure is raised as EduxIdHTTPException.
void TduxIdHTTP::PrepareLog() {
  std::lock_guard<std::mutex> g(FStateLock);
  if (!FLog) {
    FLogIntercept.reset();
    return;
  }
  const std::string fileName = FLogOptions.FileName;
  if (FLogIntercept && FLogIntercept->FileName() != fileName) FLogIntercept.reset();
  if (!FLogIntercept) {
    auto log = std::make_unique<TduxIdLogFileClient>();
    log->SetFileName(fileName);
    if (!fileName.empty()) {
      try {
        log->Open();
      } catch (const std::exception& e) {
        throw EduxIdHTTPException(e.what());
      }
    }
    FLogIntercept = std::move(log);
  }
}

void TduxIdHTTP::PrepareTLS(const std::string& aURL) {
  std::lock_guard<std::mutex> g(FStateLock);
  if (UpperCase(aURL.substr(0, 5)) != "HTTPS") {
    FTLSHandler.reset();
    return;
  }
  // An existing handler is kept as it is here.
  if (FTLSHandler) return;
  if (!TLSHandlerAvailable(FTLSOptions.IOHandler)) throw EduxIdHTTPException(RSTLSHandlerNotAvailable);
  auto handler = std::make_unique<TTLSHandler>();
  handler->Options.Assign(FTLSOptions);
  FTLSHandler = std::move(handler);
}

void TduxIdHTTP::ApplyTLS(TTransfer& aTransfer) {
  CURL* curl = aTransfer.Curl;
  TduxIdHTTPTLS_Options options;
  {
    // The options are copied under the lock and applied to the handle without it.
    std::lock_guard<std::mutex> g(FStateLock);
    if (!FTLSHandler) return;
    options.Assign(FTLSHandler->Options);
  }
  const TduxTLSVersionRange versions = TLSVersionRange(options.Version);
  // Minimum and maximum go in one value, e.g. a range of 1.2 to 1.3 gives CURL_SSLVERSION_TLSv1_2
  // | CURL_SSLVERSION_MAX_TLSv1_3.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CurlMinVersion(versions.Min) | CurlMaxVersion(versions.Max));
  const TduxTLSVerification verification = TLSVerificationOf(options);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verification.Chain ? 1L : 0L);
  // 2 makes libcurl check the host name against the certificate; 0 turns that check off.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verification.HostName ? 2L : 0L);
  // Without a root certificate file libcurl's default is the system's store.
  if (!options.RootCertFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.RootCertFile.c_str());
  if (!options.CertFile.empty()) curl_easy_setopt(curl, CURLOPT_SSLCERT, options.CertFile.c_str());
  if (!options.KeyFile.empty()) curl_easy_setopt(curl, CURLOPT_SSLKEY, options.KeyFile.c_str());
  if (!options.Password.empty()) curl_easy_setopt(curl, CURLOPT_KEYPASSWD, options.Password.c_str());
  // ALPN stays on: libcurl offers "http/1.1" and nothing else, since this client speaks only that.
  curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 1L);
  aTransfer.VerifyDepth = options.VerifyDepth;
  // The depth is set only when positive; the callback's pointer is to the stack transfer, valid
  // while curl_easy_perform runs.
  if (options.VerifyDepth > 0) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &aTransfer);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION,
                     +[](CURL*, void* aContext, void* aUser) -> CURLcode {
                       auto* transfer = static_cast<TTransfer*>(aUser);
                       SSL_CTX_set_verify_depth(static_cast<SSL_CTX*>(aContext), transfer->VerifyDepth);
                       return CURLE_OK;
                     });
  }
}

void TduxIdHTTP::ApplyProxy(TTransfer& aTransfer) {
  CURL* curl = aTransfer.Curl;
  TduxProxyRoute route;
  try {
    // A bad proxy setting is raised as EduxIdHTTPException.
    route = ProxyRouteOf(FProxy);
  } catch (const std::exception& e) {
    throw EduxIdHTTPException(e.what());
  }
  if (!route.Enabled) {
    // An empty proxy also keeps libcurl from taking one from the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    return;
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, route.Host.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(route.Port));
  curl_easy_setopt(curl, CURLOPT_PROXYTYPE, CurlProxyType(route.Socks));
  // Through an HTTP proxy every request, plain or TLS, goes through a CONNECT tunnel, as the TCP client's
  // proxy stage does: the proxy never sees the request itself.
  if (route.Socks == TduxSocksVersion::svNoSocks) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (route.Authenticate()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, route.Username.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, route.Password.c_str());
    // A SOCKS proxy gets the username and password without a PROXYAUTH method.
    if (route.Socks == TduxSocksVersion::svNoSocks) curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  }
}

int TduxIdHTTP::DebugCallback(void*, int aType, char* aData, std::size_t aSize, void* aUser) {
  auto* transfer = static_cast<TTransfer*>(aUser);
  TduxIdHTTP& self = *transfer->Owner;
  // Holding FStateLock keeps SetLog or PrepareLog from freeing the intercept while it writes.
  std::lock_guard<std::mutex> g(self.FStateLock);
  TduxIdLogFileClient* log = self.FLogIntercept.get();
  if (!log) return 0;
  const std::string_view data(aData, aSize);
  switch (static_cast<curl_infotype>(aType)) {
    case CURLINFO_TEXT: log->LogStatus(Trimmed(aData, aSize)); break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN: log->LogReceivedData(data); break;
    case CURLINFO_HEADER_OUT:
    case CURLINFO_DATA_OUT: log->LogSentData(data); break;
    default: break;  // TLS records: their content is logged decrypted above
  }
  // Always 0, which is what libcurl expects back from a debug callback.
  return 0;
}

std::string TduxIdHTTP::DoRequest(const char* aMethod, const std::string& aURL, const std::string* aBody) {
  // The handle, FRequest and the response fields are shared, so requests on one client run one
  // after another.
  std::lock_guard<std::mutex> requestLock(FRequestLock);
  CURL* curl = static_cast<CURL*>(FCurl);
  if (!curl) throw EduxIdHTTPException("The HTTP client could not be set up.");
  // Cleared first, so a failed request leaves none of the previous reply behind.
  FResponseCode = 0;
  FResponseText.clear();
  FResponseHeaders.clear();

  // The authorization line goes into FRequest.CustomHeaders itself, so it is checked below with
  // the rest and replaced on the next call; this may wait up to ReadTimeout and may raise.
  ApplyAuthToken(FRequest.CustomHeaders);
  {
    // Every line this request sends of its own, checked before anything is set up or sent.
    std::vector<std::string> lines = FRequest.CustomHeaders;
    // Lines are checked even with empty values, as each is sent or set below.
    lines.push_back("Accept: " + FRequest.Accept);
    lines.push_back("Content-Type: " + FRequest.ContentType);
    lines.push_back("User-Agent: " + FRequest.UserAgent);
    lines.push_back("Accept-Encoding: " + FRequest.AcceptEncoding);
    try {
      CheckHeaderLines(lines);
    } catch (const EduxHTTPInvalidHeader& e) {
      throw EduxIdHTTPException(e.what());
    }
  }
  // Both may raise before the handle is touched.
  PrepareLog();
  PrepareTLS(aURL);

  // Keeps live connections and caches, drops every option of the previous request.
  curl_easy_reset(curl);
  // Every callback's data pointer refers to this stack object, so the handle is reset before it
  // goes out of scope on each path.
  TTransfer transfer;
  transfer.Owner = this;
  transfer.Curl = curl;
  transfer.MaxBody = MaxResponseSize;
  transfer.ReadTimeout = ReadTimeout;

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.ErrorBuffer);
  // Keeps libcurl from using signals, which a multithreaded program needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, aURL.c_str());
  // Only http and https URLs are fetched.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Token endpoints do not redirect, and following one would send the form (with its secrets) elsewhere.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // 0 leaves libcurl's own connect timeout.
  if (ConnectTimeout > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout));
  if (MaxResponseSize > 0) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxResponseSize));
  }

  if (std::string(aMethod) == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // With a body, CURLOPT_POST is set below, but this verb still names the request, e.g. PUT goes
    // out as "PUT" with the body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, aMethod);
  }
  if (aBody) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The explicit size sends a body with NUL bytes whole; libcurl reads POSTFIELDS from aBody
    // during the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(aBody->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, aBody->data());
  }

  curl_slist* headers = nullptr;
  auto addHeader = [&headers](const std::string& aLine) {
    // A failed append leaves that line out and keeps the list built so far.
    if (curl_slist* next = curl_slist_append(headers, aLine.c_str())) headers = next;
  };
  if (!FRequest.Accept.empty()) addHeader("Accept: " + FRequest.Accept);
  // An empty value removes the header libcurl would otherwise add on its own.
  addHeader("Content-Type: " + FRequest.ContentType);
  // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting before
  // the body.
  addHeader("Expect:");
  // Custom lines go last, the authorization line among them.
  for (const auto& line : FRequest.CustomHeaders) addHeader(line);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!FRequest.UserAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, FRequest.UserAgent.c_str());
  // libcurl asks for these codings and inflates as the body arrives: the write callback below sees the
  // inflated bytes, so MaxBody bounds the body as inflated, while CURLOPT_MAXFILESIZE checks the length the
  // server announces, which is that of the bytes sent.
  if (!FRequest.AcceptEncoding.empty()) {
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, FRequest.AcceptEncoding.c_str());
    // libcurl's own decoding is off: the write callback gets the encoded bytes and inflates them
    // through TTransfer's inflater.
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    transfer.Decode = true;
  }
  if (FRequest.BasicAuthentication) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, FRequest.Username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, FRequest.Password.c_str());
  }

  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Returning anything but aCount makes libcurl abort the transfer with a write error; the flags
  // set before it tell DoRequest why.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* aData, size_t, size_t aCount, void* aUser) -> size_t {
    auto* t = static_cast<TTransfer*>(aUser);
    t->Touch();
    if (t->Decode && !t->EncodingChecked) {
      t->EncodingChecked = true;
      std::string encoding;
      for (const std::string& line : t->Headers)
        if (LowerCase(line.substr(0, line.find(':'))) == "content-encoding") encoding = Trim(line.substr(line.find(':') + 1));
      if (TduxHTTP2_BodyInflater::Handles(encoding))
        t->Inflater = std::make_unique<TduxHTTP2_BodyInflater>(encoding, t->MaxBody > 0 ? t->MaxBody : UINT64_MAX, 0,
                                                               "reply");
    }
    if (t->Inflater) {
      try {
        t->Inflater->Inflate(reinterpret_cast<const uint8_t*>(aData), aCount, t->Body);
      } catch (const TduxHTTP2BodyException& e) {
        // A failure with the body at or over MaxBody counts as too large, any other as damage.
        if (t->MaxBody > 0 && t->Body.size() >= t->MaxBody)
          t->BodyTooLarge = true;
        else
          t->BodyDamage = e.what();
        return 0;
      }
      return aCount;
    }
    // Checked before appending, e.g. MaxBody 1000, Body 900 and a 200-byte chunk: 1100 > 1000
    // aborts, so Body never passes MaxBody.
    if (t->MaxBody > 0 && t->Body.size() + aCount > t->MaxBody) {
      t->BodyTooLarge = true;
      return 0;
    }
    t->Body.append(aData, aCount);
    return aCount;
  });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* aData, size_t, size_t aCount, void* aUser) -> size_t {
    auto* t = static_cast<TTransfer*>(aUser);
    t->Touch();
    t->HeaderBytes += aCount;
    // Aborts once all header lines so far exceed the bound.
    if (t->HeaderBytes > kMaxResponseHeaderSize) {
      t->HeaderTooLarge = true;
      return 0;
    }
    std::string line = Trimmed(aData, aCount);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (after an interim 1xx reply, or a proxy's reply to CONNECT) starts a new header.
      t->StatusLine = line;
      t->Headers.clear();
    } else if (!line.empty()) {
      // The blank line ending a header block trims to empty and is not kept.
      t->Headers.push_back(std::move(line));
    }
    return aCount;
  });
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  // libcurl calls this once the connection stands, before the request goes out, which starts the
  // silence bound.
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, +[](void* aUser, char*, char*, int, int) -> int {
    auto* t = static_cast<TTransfer*>(aUser);
    t->Connected = true;
    t->Touch();
    return CURL_PREREQFUNC_OK;
  });
  // The progress callback only runs with NOPROGRESS off, and the silence bound lives in it.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION,
                   +[](void* aUser, curl_off_t, curl_off_t aDownloaded, curl_off_t, curl_off_t aUploaded) -> int {
                     auto* t = static_cast<TTransfer*>(aUser);
                     // Any change in the byte counts counts as activity.
                     if (aDownloaded != t->Downloaded || aUploaded != t->Uploaded) {
                       t->Downloaded = aDownloaded;
                       t->Uploaded = aUploaded;
                       t->Touch();
                     }
                     if (!t->Connected || t->ReadTimeout <= 0) return 0;
                     const auto silence = std::chrono::steady_clock::now() - t->LastActivity;
                     // Example: ReadTimeout 30000 and nothing since the last touch 30 s ago: it
                     // returns 1, libcurl aborts the transfer and Silent records that it was the
                     // timeout.
                     if (silence >= std::chrono::milliseconds(t->ReadTimeout)) {
                       t->Silent = true;
                       return 1;
                     }
                     return 0;
                   });
  {
    std::lock_guard<std::mutex> g(FStateLock);
    // Verbose output and the debug callback are set only when an intercept exists at this point.
    if (FLogIntercept) {
      curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
      curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &transfer);
      curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &TduxIdHTTP::DebugCallback);
    }
  }

  CURLcode rc = CURLE_OK;
  // ApplyTLS and ApplyProxy may raise; the handler resets the handle and frees the list so nothing
  // points at them, then raises again.
  try {
    ApplyTLS(transfer);
    ApplyProxy(transfer);
    rc = curl_easy_perform(curl);
  } catch (...) {
    curl_easy_reset(curl);
    curl_slist_free_all(headers);
    throw;
  }
  long code = 0;
  // The response code is read only after a complete transfer.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  // No callback may see the transfer once this call returns.
  curl_easy_reset(curl);
  curl_slist_free_all(headers);

  // The order below decides which message wins when several causes are recorded.
  if (rc != CURLE_OK) {
    if (transfer.BodyTooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      throw EduxIdHTTPException("The reply is larger than " + std::to_string(MaxResponseSize) + " bytes.");
    }
    if (transfer.HeaderTooLarge) {
      throw EduxIdHTTPException("The reply's header is larger than " + std::to_string(kMaxResponseHeaderSize) +
                                " bytes.");
    }
    if (transfer.Silent) throw EduxIdHTTPException("Read timed out.");
    if (!transfer.BodyDamage.empty()) throw EduxIdHTTPException(transfer.BodyDamage);
    // libcurl's own detail is preferred over its generic text for the code.
    const std::string detail = transfer.ErrorBuffer[0] ? std::string(transfer.ErrorBuffer) : curl_easy_strerror(rc);
    throw EduxIdHTTPException(detail);
  }

  if (transfer.Inflater) {
    try {
      // Given the inflated length; what it raises is passed on as EduxIdHTTPException.
      transfer.Inflater->Finish(transfer.Body.size());
    } catch (const TduxHTTP2BodyException& e) {
      throw EduxIdHTTPException(e.what());
    }
  }
  // The response fields are set only once the transfer is complete and decoded.
  FResponseCode = static_cast<int>(code);
  FResponseText = transfer.StatusLine;
  FResponseHeaders = std::move(transfer.Headers);
  if (FResponseCode < 200 || FResponseCode > 299) {
    // "HTTP/1.1 400 Bad Request" -> "400 Bad Request"
    const std::size_t blank = FResponseText.find(' ');
    // With no space the whole status line is used as the text.
    const std::string text = blank == std::string::npos ? FResponseText : FResponseText.substr(blank + 1);
    throw EduxIdHTTPProtocolException(FResponseCode, std::move(transfer.Body), text);
  }
  return std::move(transfer.Body);
}
