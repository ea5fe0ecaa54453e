#pragma once
// The small HTTP/1.1 server that receives the OAuth2 redirect: one thread per connection, GET and HEAD
// handed to OnCommandGet with the query already decoded, bounded in everything a browser (or anything else
// that connects) controls.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "duxBase_Classes.h"
#include "duxSocket_Classes.h"

class EduxHTTPServerException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TduxHTTPServerBinding {
public:
  std::string IP;
  int32_t Port = 0;  // 0: a free port, see TduxWSHTTPServer::BoundPorts
};

class TduxHTTPServerBindings {
public:
  TduxHTTPServerBinding& Add(const std::string& aIP, int32_t aPort) {
    FItems.push_back({aIP, aPort});
    return FItems.back();
  }
  void Clear() { FItems.clear(); }
  std::size_t Count() const { return FItems.size(); }
  const TduxHTTPServerBinding& operator[](std::size_t aIndex) const { return FItems.at(aIndex); }
  const std::vector<TduxHTTPServerBinding>& Items() const { return FItems; }

private:
  std::vector<TduxHTTPServerBinding> FItems;
};

// TLS of the bindings when SSL is on: the server's certificate chain and key (PEM), and a port of its own.
class TduxHTTPServerTLS_Options {
public:
  std::string CertFile;
  std::string KeyFile;
  std::string RootCertFile;
  std::string Password;
  int32_t Port = 0;
  void Assign(const TduxHTTPServerTLS_Options& aSource) {
    CertFile = aSource.CertFile;
    KeyFile = aSource.KeyFile;
    RootCertFile = aSource.RootCertFile;
    Password = aSource.Password;
    Port = aSource.Port;
  }
};

class TduxIdContext {
public:
  std::string PeerIP;
  uint16_t PeerPort = 0;
};

class TduxIdHTTPRequestInfo {
public:
  std::string Command;      // "GET" or "HEAD"
  std::string URI;          // the request target as sent
  std::string Version;      // "HTTP/1.1"
  std::string Document;     // the path, percent-decoded, e.g. "/" or "/favicon.ico"
  std::string QueryParams;  // the query as sent, without '?'
  // The query's parameters, percent-decoded ('+' as a blank), in the order of the query.
  std::vector<std::pair<std::string, std::string>> Params;
  // Header names as sent, in arrival order.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string RemoteIP;
  // Value of the first header of that name (case-insensitive), empty when absent.
  std::string RawHeader(const std::string& aName) const;
};

class TduxIdHTTPResponseInfo {
public:
  int ResponseNo = 200;
  std::string ContentText;
  std::string ContentType;  // empty: "text/html" when ContentText is set
  std::string CharSet;      // empty: "utf-8" when ContentText is set
  std::vector<std::pair<std::string, std::string>> CustomHeaders;
};

using TduxHTTPServerCommandEvent = std::function<void(TduxIdContext& AContext, TduxIdHTTPRequestInfo& ARequestInfo,
                                                      TduxIdHTTPResponseInfo& AResponseInfo)>;

class TduxWSHTTPServer : public TduxComponent_Base {
public:
  TduxWSHTTPServer();
  // Deactivates.
  ~TduxWSHTTPServer() override;

  // The default port, used by a binding added with port -1.
  int32_t Port() const { return FPort.load(); }
  void SetPort(int32_t aValue) { FPort.store(aValue); }
  // Change only while inactive.
  TduxHTTPServerBindings& Bindings() { return FBindings; }
  bool SSL() const { return FSSL.load(); }
  void SetSSL(bool aValue) { FSSL.store(aValue); }
  TduxHTTPServerTLS_Options SSLOptions() const;
  void SetSSLOptions(const TduxHTTPServerTLS_Options& aValue);
  // Traffic log ("Recv ", "Sent ", "Stat " lines, credentials masked); applied at activation.
  TduxSocketLogFile LogFile() const;
  void SetLogFile(const TduxSocketLogFile& aValue);

  bool Active() const;
  // true: binds every binding (none: raises) and starts accepting; a bind failure raises
  // EduxHTTPServerException and leaves the server inactive. false: stops accepting and closes every
  // connection; from inside OnCommandGet it returns without waiting for the calling connection, whose answer
  // is still written.
  void SetActive(bool aValue);
  // The ports actually bound, in the order of the bindings (empty while inactive).
  std::vector<uint16_t> BoundPorts() const;

  // Limits on what a client controls. A request line or header block over its limit gets 414 / 431, a
  // request not complete within RequestTimeout ms (or a kept-alive connection silent for KeepAliveTimeout ms)
  // is closed. A connection beyond MaxConnections closes the one that has waited longest for a request, so
  // that clients which connect and send nothing cannot keep a real request out.
  std::size_t MaxRequestLine = 8192;
  std::size_t MaxHeaderBytes = 16384;
  std::size_t MaxHeaderCount = 100;
  std::size_t MaxConnections = 64;
  int32_t RequestTimeout = 10000;
  int32_t KeepAliveTimeout = 5000;

  // Runs on the connection's thread for each GET (and HEAD) request. A handler that raises gets status 500
  // with the exception's message as the body.
  TduxEventProperty<TduxHTTPServerCommandEvent> OnCommandGet;

  class TImpl;

private:
  std::atomic<int32_t> FPort{0};
  std::atomic<bool> FSSL{false};
  TduxHTTPServerBindings FBindings;
  std::unique_ptr<TImpl> FImpl;
};
