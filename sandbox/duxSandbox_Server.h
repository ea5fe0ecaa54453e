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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_CalendarStore.h"
#include "duxSandbox_Certificates.h"
#include "duxSandbox_Journal.h"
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
  // /reset) and those that show what the Calendar API did behind its replies (/sandbox/mail). On for the
  // tests that embed the server; the vantrel-sandbox program and the application leave them off, since they
  // let any local caller make the server hold or send without limit.
  bool TestRoutes = true;

  // Connections. Peers are not trusted to finish, to speak or to read:
  // a TLS handshake not done within HandshakeTimeout of the accept closes the connection;
  std::chrono::milliseconds HandshakeTimeout{10000};
  // so does IdleTimeout without a byte received or sent, unless a reply of the server's own is waiting (a
  // delay or a slow route); an HTTP/2 peer is told so with GOAWAY first.
  std::chrono::milliseconds IdleTimeout{240000};
  // At most this many connections in all, and from one peer address. A new connection beyond either bound
  // takes the place of the one (of that peer, or of any) that has been quiet longest; when every one of them
  // waits for a reply of the server's own the new one is closed at once.
  std::size_t MaxConnections = 1000;
  std::size_t MaxConnectionsPerPeer = 256;
  // A connection holding this much output the peer has not taken is not read until it has taken it, so a
  // peer that sends requests but never reads the replies cannot make the server buffer without limit.
  std::size_t MaxPendingOutput = 256 * 1024;
  // HTTP/2: once the replies a connection holds unsent (bodies kept in memory, waiting for the peer's
  // flow-control windows) reach this many bytes, new streams are refused (RST_STREAM REFUSED_STREAM, which
  // tells the peer that nothing was done and it may ask again) until the held replies drain.
  std::size_t MaxUnsentReplyBytes = 16 * 1024 * 1024;
  // The sandbox's log: one line for each thing it did that no reply shows (the mail the Calendar API would
  // have sent). Called on the server's thread; must not block. Empty: no log.
  std::function<void(const std::string& aLine)> Log;
  // Serves the OAuth2 provider's routes (consent page, token endpoints, token information) from Start on,
  // and with them the Calendar API's colours, settings and discovery document.
  bool OAuth2 = true;
  TduxSandboxOAuth2Options OAuth2Options;
  // Serves the Calendar API v3 under "/calendar/v3" from Start on, authorized by the OAuth2 provider's tokens.
  bool CalendarAPI = true;
  TduxSandboxCalendarStoreOptions CalendarOptions;

  // Folder the state is kept in (the calendar store, the OAuth2 clients and refresh tokens, the service
  // accounts: a snapshot "state.json" and a journal of the changes since, see TduxSandboxJournal), loaded by
  // Start, so a restart goes on where the last run stopped. A reply to a request that changed the state goes
  // out once the change is on disk. One sandbox at a time may use the folder. The certificates go to
  // "<DataDir>/certs" unless CertDir names a folder. Empty: the state lives in memory only.
  std::string DataDir;
  // The journal is folded into a new snapshot once it holds this much and more than the last snapshot.
  uint64_t SnapshotBytes = TduxSandboxJournal::kDefaultSnapshotBytes;
  // Seeding, done by Start when the state is new (no DataDir, or one without a state file): Seed adds the
  // sample calendars and events of SeedSandboxCalendars; SeedEvents > 0 adds a calendar of that many events
  // (SeedSandboxEvents), also to a loaded state that lacks it.
  bool Seed = false;
  std::size_t SeedEvents = 0;
  // Faults of the Calendar API (paths under "/calendar/v3"; the OAuth2 and token routes never fail): this
  // share of requests (0..1) is answered 429 rateLimitExceeded or 503 backendError with "Retry-After: 1",
  // picked by a random sequence that FaultSeed fixes. A fault is answered before the token is looked at.
  // See also TduxSandboxFaults.
  double FaultRate = 0;
  uint64_t FaultSeed = 1;
  // Every Calendar API reply goes out this much later (other connections are served meanwhile).
  std::chrono::milliseconds APIDelay{0};
  // An emulated user's link on every connection (0: none). Bandwidth: what the server writes passes a token
  // bucket of this many bits a second. Round trip: what a peer sends is taken in this much later, so that a
  // request is answered, and a window update lets more of a reply go, one round trip after the peer sent it
  // (the half of the way out is counted on the way in, which a peer cannot tell apart).
  uint64_t LinkBitsPerSecond = 0;
  std::chrono::microseconds LinkRoundTrip{0};
};

// Faults and delays of the Calendar API's replies, changeable while the server runs (from any thread).
// A planned fault goes first: FailNext(1, 503) makes exactly the next Calendar API request fail, whatever the
// rate says.
class TduxSandboxFaults {
public:
  struct TFault {
    int Status = 0;  // 0: no fault
    int RetryAfter = 1;  // seconds
  };
  // The next aCount requests are answered with aStatus (429 rateLimitExceeded, 403 userRateLimitExceeded and
  // 503 backendError carry the service's reasons, others the generic error) and Retry-After aRetryAfter seconds (none when negative). Adds to what is planned.
  void FailNext(std::size_t aCount, int aStatus, int aRetryAfter = 1);
  void SetRate(double aRate, uint64_t aSeed);
  void SetDelay(std::chrono::milliseconds aDelay);
  std::chrono::milliseconds Delay() const;
  // Drops what is planned and sets the rate and delay to none.
  void Clear();
  // The fault for the request now being answered (called once per Calendar API request).
  TFault Next();
  // Calendar API requests answered with a fault so far.
  uint64_t Injected() const;

private:
  mutable std::mutex FLock;
  std::vector<TFault> FPlan;  // in order
  std::size_t FPlanPos = 0;
  double FRate = 0;
  std::mt19937_64 FRandom{1};
  std::chrono::milliseconds FDelay{0};
  uint64_t FInjected = 0;
};

class TduxSandboxServer {
public:
  explicit TduxSandboxServer(TduxSandboxServerOptions aOptions = {});
  // Stops the server.
  ~TduxSandboxServer();
  TduxSandboxServer(const TduxSandboxServer&) = delete;
  TduxSandboxServer& operator=(const TduxSandboxServer&) = delete;

  // On the first call takes DataDir (throws "DIR is in use by process N" when another sandbox has it) and
  // loads the state from it (a damaged state throws and stays as it is) or seeds a new one, then writes a
  // fresh snapshot. Makes or loads the certificates, listens on 127.0.0.1 (and, when the port is free there, on
  // ::1) and starts the server thread. Throws std::runtime_error on failure; does nothing when already active.
  void Start();
  // Closes every connection and the listener and joins the server thread. Pending replies are dropped. With
  // a DataDir the journal is folded into a last snapshot (a failure goes to standard error); the folder
  // stays taken until the server object goes.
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
  TduxSandboxFaults& Faults() { return FFaults; }

  // With a DataDir: the state file, and whether Start found one (false: the state began new).
  std::string StateFile() const;
  bool StateLoaded() const { return FStateLoaded; }
  // Writes a snapshot of the state now (also while running); throws std::runtime_error when it cannot.
  // Without DataDir it does nothing.
  void SaveState();
  // The calendar SeedEvents filled (valid once started); empty without one.
  std::string SeedCalendarId() const { return FSeedCalendarId; }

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
  TduxSandboxFaults FFaults;
  // State kept in DataDir: loaded once by the first Start; the journal's writer commits the changes.
  bool FStateLoaded = false;
  bool FStateReady = false;  // the first Start has loaded (or seeded) the state
  std::string FSeedCalendarId;
  std::unique_ptr<TduxSandboxJournal> FJournal;
  nlohmann::json CaptureState();
  void LoadOrSeedState();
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
