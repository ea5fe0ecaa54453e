#pragma once
// A local HTTPS test server: TLS with its own test CA, HTTP/2 ("h2") and HTTP/1.1 chosen by ALPN, loopback
// only. One thread serves every connection without blocking, so slow replies and multi-megabyte bodies on
// one stream never hold up the others.
//
//   TduxSandboxServer server;                  // port 0, certificates in a fresh temporary folder
//   server.Start();                            // throws std::runtime_error when it cannot listen
//   server.Router().Add("GET", "/mine", [](const TduxSandboxRequest& q, TduxSandboxResponse& r) {...});
//   ... https://127.0.0.1:<server.Port()>/echo, trusting server.CAFile() ...
//   server.Stop();                             // or let the destructor do it

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_CalendarStore.h"
#include "duxSandbox_Certificates.h"
#include "duxSandbox_OAuth2.h"
#include "duxSandbox_Router.h"

class TduxSandboxCalendarAuth;
class TduxSandboxCalendarStatic;

enum class TduxSandboxTLSVersion : unsigned char { stlsDefault, stls1_2, stls1_3 };

struct TduxSandboxServerOptions {
  // 0 picks a free port; Port() tells which.
  uint16_t Port = 0;
  // Folder for the CA and server certificate (created or reused). Empty: a fresh temporary folder that is
  // removed again when the server object goes.
  std::string CertDir;
  // Protocols offered through ALPN. A client that offers neither (or no ALPN at all) gets HTTP/1.1.
  bool EnableHTTP2 = true;
  bool EnableHTTP1 = true;
  // Defaults: TLS 1.2 up to the newest the library has.
  TduxSandboxTLSVersion MinTLSVersion = TduxSandboxTLSVersion::stlsDefault;
  TduxSandboxTLSVersion MaxTLSVersion = TduxSandboxTLSVersion::stlsDefault;
  // HTTP/2 receive windows the server announces (stream: SETTINGS_INITIAL_WINDOW_SIZE; connection: raised by
  // WINDOW_UPDATE when above the protocol's 65535). The defaults keep the protocol's values, so a client
  // sending a large body has to honour flow control.
  int32_t InitialWindowSize = 65535;
  int32_t ConnectionWindowSize = 65535;
  uint32_t MaxConcurrentStreams = 100;
  // Request bodies above this are answered with 413.
  uint64_t MaxRequestBody = 256ull * 1024 * 1024;
  // Registers the built-in test routes (/echo, /status, /bytes, /json, /slow, /gzip, /deflate, /redirect,
  // /reset).
  bool TestRoutes = true;
  // Serves the OAuth2 provider's routes (consent page, token endpoints, token information) from Start on,
  // and with them the Calendar API's colours, settings and discovery document.
  bool OAuth2 = true;
  TduxSandboxOAuth2Options OAuth2Options;
  // Serves the Calendar API v3 under "/calendar/v3" from Start on, authorized by the OAuth2 provider's tokens.
  bool CalendarAPI = true;
  TduxSandboxCalendarStoreOptions CalendarOptions;
};

class TduxSandboxServer {
public:
  explicit TduxSandboxServer(TduxSandboxServerOptions aOptions = {});
  // Stops the server.
  ~TduxSandboxServer();
  TduxSandboxServer(const TduxSandboxServer&) = delete;
  TduxSandboxServer& operator=(const TduxSandboxServer&) = delete;

  // Makes or loads the certificates, listens on 127.0.0.1 (and, when the port is free there, on ::1) and
  // starts the server thread. Throws std::runtime_error on failure; does nothing when already active.
  void Start();
  // Closes every connection and the listener and joins the server thread. Pending replies are dropped.
  // Not to be called from a route handler (it runs on the thread Stop joins).
  void Stop();
  bool Active() const { return FActive.load(); }

  uint16_t Port() const { return FPort.load(); }
  // "https://127.0.0.1:<port>"
  std::string BaseURL() const;
  // The CA certificate clients trust, and the folder holding it (valid once started).
  std::string CAFile() const;
  std::string CertDir() const;
  const TduxSandboxCertificateFiles& Certificates() const { return FCertificates; }

  TduxSandboxRouter& Router() { return FRouter; }
  // Exists whether or not its routes are served (Options().OAuth2).
  TduxSandboxOAuth2Provider& OAuth2() { return FOAuth2; }
  const TduxSandboxServerOptions& Options() const { return FOptions; }
  // The Calendar API's data and the check of its callers; both exist whether or not the routes are served
  // (Options().CalendarAPI).
  TduxSandboxCalendarStore& Calendar() { return FCalendar; }
  const TduxSandboxCalendarAuth& CalendarAuth() const { return FCalendarAuth; }

  // Counters for tests that check connection reuse.
  uint64_t ConnectionsAccepted() const { return FConnectionsAccepted.load(); }
  uint64_t RequestsHandled() const { return FRequestsHandled.load(); }

  // The content of /bytes/<n>: byte i is i mod 251 (a prime period, so a body shifted by any power-of-two
  // frame or buffer size does not match itself).
  static uint8_t PatternByte(uint64_t aOffset) { return static_cast<uint8_t>(aOffset % 251); }
  static void FillPattern(uint64_t aOffset, uint8_t* aBuffer, std::size_t aCount);

  class TImpl;

private:
  TduxSandboxServerOptions FOptions;
  TduxSandboxRouter FRouter;
  TduxSandboxOAuth2Provider FOAuth2;
  bool FOAuth2Registered = false;
  TduxSandboxCalendarStore FCalendar;
  TduxSandboxCalendarAuth FCalendarAuth;
  bool FCalendarRegistered = false;
  std::unique_ptr<TduxSandboxCalendarStatic> FCalendarStatic;
  TduxSandboxCertificateFiles FCertificates;
  std::string FOwnedTempDir;
  std::unique_ptr<TImpl> FImpl;
  std::thread FThread;
  std::mutex FStartStopLock;
  std::atomic<bool> FActive{false};
  std::atomic<uint16_t> FPort{0};
  std::atomic<uint64_t> FConnectionsAccepted{0};
  std::atomic<uint64_t> FRequestsHandled{0};
  friend class TImpl;
};

// Registers the built-in test routes on a router (every method is accepted):
//   /echo...       200 JSON {"method","path","query","authority","protocol","headers":[[name,value],...],
//                  "bodyLength","bodySha256", and "body" (as text) when the body is at most 1 MiB}
//   /status/<c>    status c (200..599) with a JSON body; from 400 on the error reply of Google's APIs, whose
//                  message "?message=..." can set; 204 and 304 without a body
//   /bytes/<n>     n bytes of FillPattern, application/octet-stream, produced as they are sent
//   /json/<n>      a JSON list of exactly n bytes (the empty list when n is smaller than that)
//   /slow/<ms>     {"delayMs":ms} after ms milliseconds
//   /gzip, /deflate  a JSON body compressed with that content-encoding (deflate = the zlib format)
//   /redirect      302 to "/echo" with the same query
//   /reset         RST_STREAM (INTERNAL_ERROR) on HTTP/2, the connection closed on HTTP/1.1
// Bad numbers give 400, unknown paths 404, both with the error reply.
void RegisterSandboxTestRoutes(TduxSandboxRouter& aRouter);
