#pragma once
// The HTTP/1.1 client of the token requests: one blocking request at a time on the caller's thread, over
// libcurl (HTTP/1.1 forced), with TLS from the transport's TLS options, HTTP CONNECT and SOCKS proxies, a
// raw-traffic log with credentials masked, and the bearer token of an attached token source.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "duxBase_Classes.h"
#include "duxHTTP_Authentication.h"
#include "duxTCP_Classes.h"

// A reply whose status is not 2xx. ErrorMessage is the reply body; what() is the status line's code and phrase.
class EduxIdHTTPProtocolException : public std::runtime_error {
public:
  EduxIdHTTPProtocolException(int aErrorCode, std::string aErrorMessage, const std::string& aText)
      : std::runtime_error(aText), FErrorCode(aErrorCode), FErrorMessage(std::move(aErrorMessage)) {}
  int ErrorCode() const { return FErrorCode; }
  const std::string& ErrorMessage() const { return FErrorMessage; }

private:
  int FErrorCode;
  std::string FErrorMessage;
};

// Connection, proxy and TLS failures, time-outs and replies over the size limit.
class EduxIdHTTPException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TduxHttpLogFile : public TduxSocketLogFile {};
class TduxIdHTTPTLS_Options : public TduxTCPTLS_Options {};
class TduxHTTPProxy_Options : public TduxTCPProxy_Options {};

// What the next request sends besides its body.
class TduxIdHTTPRequest {
public:
  std::string Accept;
  std::string ContentType;
  // Replies come compressed when the server will: Google compresses only for a client whose Accept-Encoding
  // takes gzip and whose User-Agent contains "gzip". The body is inflated as it arrives and MaxResponseSize
  // bounds it inflated. Empty: nothing is asked for and nothing inflated.
  std::string AcceptEncoding = "gzip";
  std::string UserAgent = "Mozilla/5.0 (Vantrel 2022.9.0) (gzip)";
  // Whole header lines, "Name: value".
  std::vector<std::string> CustomHeaders;
  // Basic authentication with Username and Password when set.
  bool BasicAuthentication = false;
  std::string Username;
  std::string Password;
};

class TduxIdHTTP : public TduxComponent_Base, protected TduxHTTPAuthTokenHolder {
public:
  TduxIdHTTP();
  ~TduxIdHTTP() override;

  // Blocking verbs: the reply body of a 2xx status. Any other status raises EduxIdHTTPProtocolException;
  // failures of the connection raise EduxIdHTTPException.
  std::string Get(const std::string& aURL);
  std::string Post(const std::string& aURL, const std::string& aBody);
  std::string Put(const std::string& aURL, const std::string& aBody);
  std::string Patch(const std::string& aURL, const std::string& aBody);
  std::string Delete(const std::string& aURL);

  TduxIdHTTPRequest& Request() { return FRequest; }
  // Of the last request: status code (0 before any reply), status line, header lines.
  int ResponseCode() const { return FResponseCode; }
  const std::string& ResponseText() const { return FResponseText; }
  const std::vector<std::string>& ResponseHeaders() const { return FResponseHeaders; }

  // Bounds, in milliseconds and bytes: connecting (TCP, proxy and TLS), silence while the reply is awaited
  // or arrives, and the size of the reply body. 0 switches a bound off. Silence is looked at whenever
  // libcurl reports progress, at the latest about once a second, so a ReadTimeout ends up to that much late.
  int32_t ConnectTimeout = 10000;
  int32_t ReadTimeout = 60000;
  uint64_t MaxResponseSize = 16 * 1024 * 1024;

  bool Log() const { return FLog; }
  void SetLog(bool aValue);
  const TduxHttpLogFile& LogOptions() const { return FLogOptions; }
  void SetLogOptions(const TduxHttpLogFile& aValue) { FLogOptions.Assign(aValue); }
  const TduxIdHTTPTLS_Options& TLSOptions() const { return FTLSOptions; }
  void SetTLSOptions(const TduxIdHTTPTLS_Options& aValue) { FTLSOptions.Assign(aValue); }
  const TduxHTTPProxy_Options& Proxy() const { return FProxy; }
  void SetProxy(const TduxHTTPProxy_Options& aValue) { FProxy.Assign(aValue); }
  using TduxHTTPAuthTokenHolder::Authentication;
  using TduxHTTPAuthTokenHolder::SetAuthentication;
  using TduxHTTPAuthTokenHolder::AuthToken;
  using TduxHTTPAuthTokenHolder::AuthTokenType;
  using TduxHTTPAuthTokenHolder::AuthTokenExpiry;

  // Whether the last request made a TLS handler (an https URL) and whether a log writer is attached.
  bool HasTLSHandler() const;
  bool HasLogIntercept() const;

  // The most a reply's status line and header fields may take together, in bytes.
  static constexpr std::size_t kMaxResponseHeaderSize = 64 * 1024;

protected:
  // Raises EduxIdHTTPException "Error %s. %s".
  void HandleAuthTokenError(TduxComponent_Base* Sender, const std::string& Error,
                            const std::string& ErrorDescription, const std::string& Data) override;

  // Implementation-defined members follow (the libcurl handle, the TLS state, the log writer).
  TduxIdHTTPRequest FRequest;
  int FResponseCode = 0;
  std::string FResponseText;
  std::vector<std::string> FResponseHeaders;
  bool FLog = false;
  TduxHttpLogFile FLogOptions;
  TduxIdHTTPTLS_Options FTLSOptions;
  TduxHTTPProxy_Options FProxy;

private:
  struct TTransfer;
  struct TTLSHandler;
  std::string DoRequest(const char* aMethod, const std::string& aURL, const std::string* aBody);
  void PrepareLog();
  void PrepareTLS(const std::string& aURL);
  void ApplyTLS(TTransfer& aTransfer);
  void ApplyProxy(TTransfer& aTransfer);
  static int DebugCallback(void* aCurl, int aType, char* aData, std::size_t aSize, void* aUser);

  // One request at a time; a second caller waits.
  std::mutex FRequestLock;
  // The libcurl easy handle, kept across requests so that a connection can be reused.
  void* FCurl = nullptr;
  // Guards the TLS handler and the log writer, which the state queries and SetLog reach from any thread.
  mutable std::mutex FStateLock;
  // The TLS settings in force, taken from TLSOptions when the first https request made the handler.
  std::unique_ptr<TTLSHandler> FTLSHandler;
  std::unique_ptr<TduxIdLogFileClient> FLogIntercept;
};
