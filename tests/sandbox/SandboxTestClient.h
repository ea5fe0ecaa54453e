#pragma once
// Clients the sandbox tests talk through: libcurl (an independent HTTP/2 and HTTP/1.1 client) and a raw TLS
// socket for byte-exact HTTP/1.1. Both verify the server against the sandbox's CA; verification is never off.

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

enum class TProto { H2, H1 };
inline void PrintTo(TProto aProto, std::ostream* aOut) { *aOut << (aProto == TProto::H2 ? "h2" : "http/1.1"); }

struct TFetch {
  std::string Method = "GET";
  std::string Path = "/";  // appended to the base URL
  std::string Body;
  bool SendBody = false;
  bool Chunked = false;  // send the body without a length (HTTP/1.1: chunked)
  std::vector<std::string> Headers;
  bool Follow = false;
  bool Decode = false;  // let curl undo content-encoding
  bool NoBody = false;  // HEAD
  curl_off_t MaxReceiveSpeed = 0;  // bytes per second; 0: as fast as possible
  std::string Host = "127.0.0.1";
};

struct TReply {
  CURLcode Code = CURLE_OK;
  std::string Error;
  long Status = 0;
  long Version = 0;  // CURL_HTTP_VERSION_2_0 or CURL_HTTP_VERSION_1_1
  long NewConnections = 0;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // names in lower case
  std::string Header(const std::string& aLowerName) const;
};

// One curl handle; consecutive Fetch calls reuse its connection, as a real client would.
class TCurlClient {
public:
  TCurlClient(std::string aCAFile, uint16_t aPort, TProto aProto);
  ~TCurlClient();
  TCurlClient(const TCurlClient&) = delete;
  TCurlClient& operator=(const TCurlClient&) = delete;

  TReply Fetch(const TFetch& aRequest);
  TReply Get(const std::string& aPath) {
    TFetch f;
    f.Path = aPath;
    return Fetch(f);
  }
  // Prepares the handle without running it (for curl's multi interface); the reply fills in as it runs.
  CURL* Prepare(const TFetch& aRequest, TReply& aReply);
  void Finish(TReply& aReply, CURLcode aCode);

private:
  struct TUpload {
    const std::string* Data = nullptr;
    std::size_t Pos = 0;
  };
  static size_t WriteBody(char* aData, size_t aSize, size_t aCount, void* aUser);
  static size_t WriteHeader(char* aData, size_t aSize, size_t aCount, void* aUser);
  static size_t ReadUpload(char* aData, size_t aSize, size_t aCount, void* aUser);

  CURL* FHandle;
  std::string FCAFile;
  uint16_t FPort;
  TProto FProto;
  curl_slist* FHeaders = nullptr;
  TUpload FUpload;
  char FError[CURL_ERROR_SIZE] = {};
};

// A blocking TLS connection that offers only "http/1.1" and exchanges raw bytes.
class TRawTLSClient {
public:
  TRawTLSClient(const std::string& aCAFile, uint16_t aPort);
  ~TRawTLSClient();
  void Send(const std::string& aBytes);
  // Reads one response (status line, fields and a Content-Length body). Empty when the connection closed
  // or nothing came within the limit.
  std::string ReadResponse();
  // True when the server closes the connection (EOF) within the limit; unread bytes go to aRest.
  bool WaitClosed(std::string* aRest = nullptr);

private:
  bool Fill();  // reads more into FBuffer; false on EOF, error or timeout
  int FFd = -1;
  SSL_CTX* FContext = nullptr;
  SSL* FSsl = nullptr;
  std::string FBuffer;
};

// Status of a response text ("HTTP/1.1 200 OK\r\n..."), or 0.
int StatusOf(const std::string& aResponse);
// The body after the blank line.
std::string BodyOf(const std::string& aResponse);
std::string HeaderOf(const std::string& aResponse, const std::string& aLowerName);

std::string Sha256Hex(const std::string& aBytes);
// Deterministic bytes that are not periodic, for upload bodies.
std::string NoiseBytes(std::size_t aSize, uint32_t aSeed);
// Inflates a gzip or zlib body; throws on a corrupt stream.
std::string Inflate(const std::string& aBody, bool aGzip);
// A value of a query or form body: everything but letters, digits and "-._~" as %XX.
std::string FormEncode(const std::string& aText);
