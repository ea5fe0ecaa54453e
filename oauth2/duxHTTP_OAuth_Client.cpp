/*
 * Percent-encodes URL paths, scopes and form values, and holds the state that every OAuth grant
 * shares. Options sit behind FOptionsLock and are handed out as copies. The redirect listener sits
 * behind FServerLock: StartLocalServer creates it on first use and sends each GET to
 * DoRedirectRequest, StopLocalServer deactivates it but keeps the object, and ShutdownLocalServer,
 * called from the destructor, takes it out and frees it. RedirectURI reads the listener's bound
 * port when the options ask for any free port.
 */
#include "duxHTTP_OAuth_Client.h"

#include <cstdio>
#include <utility>

#include "duxBase_Helpers.h"

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void AppendEscape(std::string& aOut, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  aOut += '%';
  aOut += kHex[c >> 4];
  aOut += kHex[c & 15];
}

}  // namespace

std::string EncodeURLPathValue(std::string_view aValue) {
  std::string out;
  out.reserve(aValue.size());
  for (std::size_t i = 0; i < aValue.size(); ++i) {
    const auto c = static_cast<unsigned char>(aValue[i]);
    // An existing "%XX" escape is copied unchanged, so an already encoded value is not encoded
    // twice. A "%" without two hex digits after it falls through and becomes "%25", so "50%" gives
    // "50%25".
    if (c == '%' && i + 2 < aValue.size() && IsHex(aValue[i + 1]) && IsHex(aValue[i + 2])) {
      out.append(aValue.substr(i, 3));
      i += 2;
      continue;
    }
    switch (c) {
      case '*': case '<': case '>': case '#': case '%': case '"': case '{': case '}': case '|': case '\\':
      case '^': case '[': case ']': case '`': case '+':
        AppendEscape(out, c);
        continue;
      default:
        break;
    }
    // Blanks, control bytes and every byte from 0x7F up are escaped one byte at a time, so a blank
    // gives "%20" and the UTF-8 bytes 0xC3 0xA9 give "%C3%A9".
    if (c <= 0x20 || c >= 0x7F) {
      AppendEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string EncodeScopeValue(std::string_view aValue) {
  std::string out;
  for (char c : EncodeURLPathValue(aValue)) {
    if (c == '/') {
      out += "%2F";
    } else if (c == ':') {
      out += "%3A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeFormValue(std::string_view aValue) {
  std::string out;
  out.reserve(aValue.size());
  for (char ch : aValue) {
    const auto c = static_cast<unsigned char>(ch);
    // Only the unreserved set passes through; "+" and blank are escaped too, so "a b+c" gives
    // "a%20b%2Bc".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      AppendEscape(out, c);
    }
  }
  return out;
}

// ---- Options ------------------------------------------------------------------------------------------------

std::string TduxHTTPOAuth_AuthorizationServer::GetScopeUnEncoded() const {
  std::string out;
  for (std::size_t i = 0; i < Scope.size(); ++i) {
    if (i > 0) out += ' ';
    // An empty Scope gives an empty string. An empty line still adds its separating blank.
    out += Trim(Scope[i]);
  }
  return out;
}

std::string TduxHTTPOAuth_AuthorizationServer::GetScope() const { return EncodeScopeValue(GetScopeUnEncoded()); }

std::string TduxHTTPOAuth_LocalServerOptions::GetURL() const {
  if (!RedirectURL.empty()) return RedirectURL;
  return (SSL ? "https://" : "http://") + IP + ":" + std::to_string(Port);
}

// ---- Client -------------------------------------------------------------------------------------------------

TduxHTTPComponentClient_OAuth::~TduxHTTPComponentClient_OAuth() { ShutdownLocalServer(); }

void TduxHTTPComponentClient_OAuth::Stop() { StopLocalServer(); }

TduxHTTPOAuth_AuthorizationServer TduxHTTPComponentClient_OAuth::AuthorizationServerOptions() const {
  std::lock_guard<std::mutex> g(FOptionsLock);
  TduxHTTPOAuth_AuthorizationServer copy;
  // The copy is taken under the lock, so the caller holds a snapshot that a concurrent setter
  // cannot change halfway through.
  copy.Assign(FAuthorizationServerOptions);
  return copy;
}

void TduxHTTPComponentClient_OAuth::SetAuthorizationServerOptions(const TduxHTTPOAuth_AuthorizationServer& aValue) {
  std::lock_guard<std::mutex> g(FOptionsLock);
  FAuthorizationServerOptions.Assign(aValue);
}

TduxHTTPOAuth_LocalServerOptions TduxHTTPComponentClient_OAuth::LocalServerOptions() const {
  std::lock_guard<std::mutex> g(FOptionsLock);
  TduxHTTPOAuth_LocalServerOptions copy;
  copy.Assign(FLocalServerOptions);
  return copy;
}

void TduxHTTPComponentClient_OAuth::SetLocalServerOptions(const TduxHTTPOAuth_LocalServerOptions& aValue) {
  std::lock_guard<std::mutex> g(FOptionsLock);
  FLocalServerOptions.Assign(aValue);
}

std::string TduxHTTPComponentClient_OAuth::RedirectURI() const {
  TduxHTTPOAuth_LocalServerOptions options = LocalServerOptions();
  // The port in effect is SSLOptions.Port under SSL and Port otherwise. When it is 0, the first
  // port the listener actually bound is put into Port, because GetURL reads only Port. If there is
  // no listener or it has no ports, the URL keeps ":0".
  if (options.RedirectURL.empty() && (options.SSL ? options.SSLOptions.Port : options.Port) == 0) {
    // LocalServerOptions has already released FOptionsLock, so this method never holds both locks
    // at once.
    std::lock_guard<std::mutex> g(FServerLock);
    if (FHTTPServer) {
      const std::vector<uint16_t> ports = FHTTPServer->BoundPorts();
      if (!ports.empty()) options.Port = ports.front();
    }
  } else if (options.SSL && options.RedirectURL.empty()) {
    // GetURL reads only Port, so under SSL the fixed TLS port is copied into it.
    options.Port = options.SSLOptions.Port;
  }
  return options.GetURL();
}

bool TduxHTTPComponentClient_OAuth::LocalServerActive() const {
  std::lock_guard<std::mutex> g(FServerLock);
  return FHTTPServer && FHTTPServer->Active();
}

std::size_t TduxHTTPComponentClient_OAuth::LocalServerBindingCount() const {
  std::lock_guard<std::mutex> g(FServerLock);
  return FHTTPServer ? FHTTPServer->Bindings().Count() : 0;
}

void TduxHTTPComponentClient_OAuth::SetWebBrowserOpener(TduxWebBrowserOpener aOpener) {
  std::lock_guard<std::mutex> g(FOptionsLock);
  FOpener = std::move(aOpener);
}

void TduxHTTPComponentClient_OAuth::StartLocalServer() {
  const TduxHTTPOAuth_LocalServerOptions options = LocalServerOptions();
  std::lock_guard<std::mutex> g(FServerLock);
  // The listener is made once and reused by later starts. Its handler calls the derived class's
  // DoRedirectRequest on connection threads.
  if (!FHTTPServer) {
    FHTTPServer = std::make_unique<TduxWSHTTPServer>();
    FHTTPServer->OnCommandGet = [this](TduxIdContext& aContext, TduxIdHTTPRequestInfo& aRequest,
                                       TduxIdHTTPResponseInfo& aResponse) {
      DoRedirectRequest(aContext, aRequest, aResponse);
    };
  }
  TduxSocketLogFile log;
  log.Enabled = options.LogOptions.Enabled;
  log.FileName = options.LogOptions.FileName;
  // The server reads its log settings when it activates, so on a listener that is already active a
  // change here takes effect only from the next start.
  FHTTPServer->SetLogFile(log);
  // A repeated start leaves the bindings and port of a running listener as they are.
  if (FHTTPServer->Active()) return;
  FHTTPServer->SetPort(options.Port);
  FHTTPServer->SetSSL(options.SSL);
  FHTTPServer->SetSSLOptions(options.SSLOptions);
  FHTTPServer->Bindings().Clear();
  // An empty address would listen on every interface; the redirect only ever comes from this machine.
  const std::string ip = options.IP.empty() ? std::string("127.0.0.1") : options.IP;
  // There is exactly one binding, and its port is chosen the same way RedirectURI chooses it.
  FHTTPServer->Bindings().Add(ip, options.SSL ? options.SSLOptions.Port : options.Port);
  try {
    FHTTPServer->SetActive(true);
  } catch (...) {
    FHTTPServer->Bindings().Clear();
    throw;
  }
}

void TduxHTTPComponentClient_OAuth::StopLocalServer() {
  // The pointer is read under the lock, but the lock is dropped before deactivating. Deactivation
  // joins connection threads, and those may be waiting for FServerLock.
  TduxWSHTTPServer* server;
  {
    std::lock_guard<std::mutex> g(FServerLock);
    server = FHTTPServer.get();
  }
  // The listener lives until this object goes (only the destructor frees it), so the pointer stays valid.
  if (!server || !server->Active()) return;
  server->SetActive(false);
  std::lock_guard<std::mutex> g(FServerLock);
  // Another thread may have restarted the listener in the meantime, so bindings are cleared only
  // if it is still inactive.
  if (!server->Active()) server->Bindings().Clear();
}

void TduxHTTPComponentClient_OAuth::ShutdownLocalServer() {
  std::unique_ptr<TduxWSHTTPServer> server;
  {
    std::lock_guard<std::mutex> g(FServerLock);
    // Moving the listener out under the lock makes every later call see no listener. Stopping and
    // freeing it then happen without the lock.
    server = std::move(FHTTPServer);
  }
  if (server) {
    server->SetActive(false);
    server.reset();
  }
}

bool TduxHTTPComponentClient_OAuth::OpenWebBrowser(const std::string& aURL) {
  TduxWebBrowserOpener opener;
  {
    std::lock_guard<std::mutex> g(FOptionsLock);
    opener = FOpener;
  }
  // An opener set on this client wins. Otherwise the process-wide one is used, which is
  // OpenWebBrowserDefault unless it has been replaced.
  if (!opener) opener = GetWebBrowserOpener();
  // The result is false when there is no opener or the opener refuses. The opener runs without
  // FOptionsLock held.
  return opener && opener(aURL);
}
