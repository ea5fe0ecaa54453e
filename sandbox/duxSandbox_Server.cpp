// The server's loop: one thread polls the listeners and every connection, drives TLS without blocking and
// hands plaintext to the connection's session (HTTP/2 or HTTP/1.1, chosen by ALPN). Delayed replies are
// timers of the same loop, so a slow reply costs no thread.

#include "duxSandbox_Server.h"
#include "duxSandbox_CalendarStatic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "duxSandbox_CalendarRoutes.h"
#include "duxSandbox_Compression.h"
#include "duxSandbox_Seed.h"
#include "duxSandbox_Session.h"

namespace {

// Produce fills the output up to this much before it goes to TLS; enough for many records per write.
constexpr std::size_t kOutputTarget = 256 * 1024;
// Reads per connection and turn, so one busy uploader cannot starve the others.
constexpr std::size_t kReadBudget = 1024 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;
// After the last reply the peer may still be sending (a body we refused, say). Closing with unread input
// would reset the connection and could destroy the reply in flight, so input is drained this long first.
constexpr auto kLingerTime = std::chrono::seconds(2);

using TClock = std::chrono::steady_clock;

std::string SystemError(const std::string& aWhat) { return aWhat + ": " + std::strerror(errno); }

int TLSVersion(TduxSandboxTLSVersion aVersion, int aDefault) {
  switch (aVersion) {
    case TduxSandboxTLSVersion::stls1_2: return TLS1_2_VERSION;
    case TduxSandboxTLSVersion::stls1_3: return TLS1_3_VERSION;
    default: return aDefault;
  }
}

struct TConnection {
  uint64_t Id = 0;
  int Fd = -1;
  std::string Peer;  // the peer's address (family and bytes, no port)
  TClock::time_point Accepted;
  TClock::time_point LastActivity;  // the last byte received or sent, or reply of ours released
  std::size_t Timers = 0;  // replies of ours this connection waits for (delays, slow routes)
  SSL* Ssl = nullptr;
  bool Handshaking = true;
  std::unique_ptr<TduxSandboxSession> Session;
  std::string Out;
  std::size_t OutPos = 0;
  std::string Cipher;  // TLS output not yet taken by the socket
  std::size_t CipherPos = 0;
  bool WantWrite = false;  // TLS output waits for the socket to become writable
  bool ReadPending = false;  // TLS holds decrypted bytes the read budget left behind
  bool Dead = false;
  bool Lingering = false;  // everything is sent; waiting for the peer's end before closing
  std::chrono::steady_clock::time_point LingerUntil;
  // The emulated link (none unless the server emulates one): output waits for its bucket until ThrottledUntil,
  // input for its round trip.
  std::unique_ptr<TduxSandboxLink> Link;
  bool Throttled = false;
  TClock::time_point ThrottledUntil;

  // Output produced but not yet taken by the socket.
  std::size_t Held() const { return (Out.size() - OutPos) + (Cipher.size() - CipherPos); }

  ~TConnection() {
    if (Ssl) SSL_free(Ssl);
    if (Fd >= 0) ::close(Fd);
  }
};

// TLS writes its records into the connection's cipher buffer, and the loop hands them to the socket in large
// pieces: a write call per 16 KB record would make the server, not the client it serves, the bottleneck of a
// bulk transfer.
int CipherWrite(BIO* aBio, const char* aData, int aLength) {
  static_cast<std::string*>(BIO_get_data(aBio))->append(aData, static_cast<std::size_t>(aLength));
  return aLength;
}

long CipherCtrl(BIO*, int aCommand, long, void*) { return aCommand == BIO_CTRL_FLUSH ? 1 : 0; }

int CipherCreate(BIO* aBio) {
  BIO_set_init(aBio, 1);
  return 1;
}

const BIO_METHOD* CipherMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sandbox cipher output");
    BIO_meth_set_write(m, CipherWrite);
    BIO_meth_set_ctrl(m, CipherCtrl);
    BIO_meth_set_create(m, CipherCreate);
    return m;
  }();
  return method;
}

}  // namespace

class TduxSandboxServer::TImpl : public IduxSandboxHost {
public:
  explicit TImpl(TduxSandboxServer& aOwner) : FOwner(aOwner) {}
  ~TImpl() override;

  void Open();  // certificates, TLS context, listeners, wake-up descriptor
  void Run();   // the loop, until asked to stop
  void Wake();
  std::atomic<bool> FStop{false};

  void Dispatch(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) override {
    FOwner.FRequestsHandled.fetch_add(1);
    // Whatever the request changed is queued in the journal by now; its reply waits for the flush.
    TduxSandboxJournal* journal = FOwner.FJournal.get();
    uint64_t queued = journal ? journal->Queued() : 0;
    Route(aRequest, aResponse);
    if (journal && journal->Queued() != queued) aResponse.Commit = journal->Queued();
  }
  void Route(const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
    std::string_view path = aRequest.Path, root = kSandboxCalendarRoot;
    if (!(path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/'))) {
      FOwner.FRouter.Handle(aRequest, aResponse);
      return;
    }
    TduxSandboxFaults::TFault fault = FOwner.FFaults.Next();
    if (fault.Status == 0) {
      FOwner.FRouter.Handle(aRequest, aResponse);
    } else {
      // The quota errors are the service's "usageLimits" ones: 429 for the project, 403 for the user.
      if (fault.Status == 429)
        aResponse.SetError(429, "Rate Limit Exceeded", "rateLimitExceeded", "usageLimits");
      else if (fault.Status == 403)
        aResponse.SetError(403, "User Rate Limit Exceeded", "userRateLimitExceeded", "usageLimits");
      else if (fault.Status == 503)
        aResponse.SetError(503, "The service is currently unavailable.", "backendError");
      else
        aResponse.SetError(fault.Status, SandboxReasonPhrase(fault.Status));
      if (fault.RetryAfter >= 0) aResponse.SetHeader("Retry-After", std::to_string(fault.RetryAfter));
    }
    aResponse.Delay += FOwner.FFaults.Delay();
  }
  void ScheduleTimer(uint64_t aConnectionId, uint64_t aToken, std::chrono::milliseconds aDelay,
                     uint64_t aCommit) override {
    TClock::time_point due = TClock::now() + aDelay;
    // A reply held for its commit is one of ours the connection waits for, as a delayed one is.
    auto it = FConnections.find(aConnectionId);
    if (it != FConnections.end()) ++it->second->Timers;
    if (aCommit != 0 && FOwner.FJournal && FOwner.FJournal->Committed() < aCommit)
      FCommitWaits.emplace(aCommit, TCommitWait{due, aConnectionId, aToken});
    else
      FTimers.emplace(due, std::make_pair(aConnectionId, aToken));
  }
  const TduxSandboxServerOptions& ServerOptions() const override { return FOwner.FOptions; }

private:
  static int SelectALPN(SSL*, const unsigned char** aOut, unsigned char* aOutLen, const unsigned char* aIn,
                        unsigned int aInLen, void* aArg);
  int Listen(int aFamily, uint16_t aPort);
  void Accept(int aListener);
  bool MakeRoom(const std::string& aPeer);
  void Service(TConnection& aConn);
  bool Reading(const TConnection& aConn) const;
  std::optional<TClock::time_point> Deadline(const TConnection& aConn) const;
  void Goodbye(TConnection& aConn);
  void Handshake(TConnection& aConn);
  void Read(TConnection& aConn);
  void Write(TConnection& aConn);
  bool Flush(TConnection& aConn);
  void CheckDone(TConnection& aConn);
  void Drain(TConnection& aConn);
  void ProduceAhead(TConnection& aConn);
  void FireTimers();
  void ReleaseCommitted();
  void ServeLink(TConnection& aConn);
  void CloseAll();

  TduxSandboxServer& FOwner;
  SSL_CTX* FContext = nullptr;
  std::vector<int> FListeners;
  int FWakeFd = -1;
  uint64_t FNextId = 1;
  std::unordered_map<uint64_t, std::unique_ptr<TConnection>> FConnections;
  std::multimap<TClock::time_point, std::pair<uint64_t, uint64_t>> FTimers;
  // Replies held until the journal has their change on disk, by the sequence number they wait for.
  struct TCommitWait {
    TClock::time_point Due;
    uint64_t Connection, Token;
  };
  std::multimap<uint64_t, TCommitWait> FCommitWaits;
  std::vector<uint8_t> FReadBuffer = std::vector<uint8_t>(kReadBuffer);
};

TduxSandboxServer::TImpl::~TImpl() {
  FConnections.clear();
  for (int fd : FListeners) ::close(fd);
  if (FWakeFd >= 0) ::close(FWakeFd);
  if (FContext) SSL_CTX_free(FContext);
}

int TduxSandboxServer::TImpl::SelectALPN(SSL*, const unsigned char** aOut, unsigned char* aOutLen,
                                         const unsigned char* aIn, unsigned int aInLen, void* aArg) {
  const TduxSandboxServerOptions& options = static_cast<TImpl*>(aArg)->FOwner.FOptions;
  const unsigned char* found[2] = {nullptr, nullptr};  // h2, http/1.1
  for (unsigned int i = 0; i < aInLen;) {
    unsigned int len = aIn[i];
    if (i + 1 + len > aInLen) break;
    std::string_view name(reinterpret_cast<const char*>(aIn + i + 1), len);
    if (name == "h2" && !found[0]) found[0] = aIn + i;
    if (name == "http/1.1" && !found[1]) found[1] = aIn + i;
    i += 1 + len;
  }
  const unsigned char* pick = nullptr;
  if (options.EnableHTTP2 && found[0])
    pick = found[0];
  else if (options.EnableHTTP1 && found[1])
    pick = found[1];
  if (!pick) {
    // With HTTP/1.1 switched off there is nothing to fall back to: refuse the handshake.
    return options.EnableHTTP1 ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *aOut = pick + 1;
  *aOutLen = pick[0];
  return SSL_TLSEXT_ERR_OK;
}

int TduxSandboxServer::TImpl::Listen(int aFamily, uint16_t aPort) {
  int fd = ::socket(aFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (aFamily == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(aPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(aPort);
    addr.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void TduxSandboxServer::TImpl::Open() {
  const TduxSandboxServerOptions& options = FOwner.FOptions;
  FContext = SSL_CTX_new(TLS_server_method());
  if (!FContext) throw std::runtime_error("Cannot create the TLS context.");
  SSL_CTX_set_min_proto_version(FContext, TLSVersion(options.MinTLSVersion, TLS1_2_VERSION));
  SSL_CTX_set_max_proto_version(FContext, TLSVersion(options.MaxTLSVersion, 0));
  SSL_CTX_set_options(FContext, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const TduxSandboxCertificateFiles& files = FOwner.FCertificates;
  if (SSL_CTX_use_certificate_chain_file(FContext, files.ServerCertFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(FContext, files.ServerKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(FContext) != 1) {
    ERR_clear_error();
    throw std::runtime_error("Cannot load the server certificate from " + files.Folder + ".");
  }
  SSL_CTX_set_alpn_select_cb(FContext, SelectALPN, this);

  int v4 = Listen(AF_INET, options.Port);
  if (v4 < 0) throw std::runtime_error(SystemError("Cannot listen on 127.0.0.1:" + std::to_string(options.Port)));
  FListeners.push_back(v4);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(v4, reinterpret_cast<sockaddr*>(&bound), &len);
  uint16_t port = ntohs(bound.sin_port);
  // "localhost" may resolve to ::1 first; serve it there too when that port is free.
  int v6 = Listen(AF_INET6, port);
  if (v6 >= 0) FListeners.push_back(v6);
  FOwner.FPort.store(port);

  FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FWakeFd < 0) throw std::runtime_error(SystemError("Cannot create the wake-up descriptor"));
}

void TduxSandboxServer::TImpl::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(FWakeFd, &one, sizeof one);
}

void TduxSandboxServer::TImpl::Run() {
  // A peer that goes away mid-write must give EPIPE here, not kill the process that hosts the server.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::vector<pollfd> fds;
  std::vector<TConnection*> polled;
  while (!FStop.load()) {
    fds.clear();
    polled.clear();
    fds.push_back({FWakeFd, POLLIN, 0});
    // Always accepting: at the limits a new connection takes the place of a quiet one (MakeRoom).
    for (int fd : FListeners) fds.push_back({fd, POLLIN, 0});
    std::size_t first = fds.size();
    bool pending = false;
    std::optional<TClock::time_point> wakeAt;
    if (!FTimers.empty()) wakeAt = FTimers.begin()->first;
    for (auto& [id, conn] : FConnections) {
      bool reading = conn->Lingering || Reading(*conn);
      short events = reading ? POLLIN : 0;
      if (!conn->Lingering && conn->WantWrite) events |= POLLOUT;
      fds.push_back({conn->Fd, events, 0});
      polled.push_back(conn.get());
      pending = pending || (conn->ReadPending && reading);
      std::optional<TClock::time_point> due = Deadline(*conn);
      if (due && (!wakeAt || *due < *wakeAt)) wakeAt = due;
      if (conn->Link && !conn->Dead) {
        TClock::time_point when;
        if (conn->Throttled && (!wakeAt || conn->ThrottledUntil < *wakeAt)) wakeAt = conn->ThrottledUntil;
        if (conn->Link->NextDue(when) && (!wakeAt || when < *wakeAt)) wakeAt = when;
      }
    }
    int timeout = -1;
    if (pending) {
      timeout = 0;
    } else if (wakeAt) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - TClock::now()).count();
      timeout = wait < 0 ? 0 : static_cast<int>(wait < 60000 ? wait : 60000);
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    if (FStop.load()) break;
    if (n > 0) {
      if (fds[0].revents) {
        uint64_t value;
        [[maybe_unused]] ssize_t r = ::read(FWakeFd, &value, sizeof value);
      }
      for (std::size_t i = 1; i < first; ++i)
        if (fds[i].revents & POLLIN) Accept(fds[i].fd);
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      TConnection& conn = *polled[i];
      short revents = n > 0 ? fds[first + i].revents : 0;
      if (revents & POLLNVAL) {
        conn.Dead = true;
        continue;
      }
      if (revents & POLLIN) conn.LastActivity = TClock::now();
      if (revents || (conn.ReadPending && Reading(conn))) Service(conn);
      if (conn.Link) ServeLink(conn);
      if (conn.Dead) continue;
      std::optional<TClock::time_point> due = Deadline(conn);
      if (!due || TClock::now() < *due) continue;
      if (conn.Lingering || conn.Handshaking)
        conn.Dead = true;
      else
        Goodbye(conn);
    }
    ReleaseCommitted();
    FireTimers();
    std::erase_if(FConnections, [](const auto& entry) { return entry.second->Dead; });
  }
  CloseAll();
}

void TduxSandboxServer::TImpl::Accept(int aListener) {
  for (;;) {
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    int fd = ::accept4(aListener, reinterpret_cast<sockaddr*>(&address), &addressLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or an error that the next poll reports again
    std::string peer(1, static_cast<char>(address.ss_family));
    if (address.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
      peer.append(reinterpret_cast<const char*>(&v4), sizeof v4);
    } else if (address.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
      peer.append(reinterpret_cast<const char*>(&v6), sizeof v6);
    }
    if (!MakeRoom(peer)) {
      ::close(fd);
      continue;
    }
    int one = 1;
    // Replies are written whole; waiting for more data to coalesce only adds latency.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<TConnection>();
    conn->Id = FNextId++;
    conn->Fd = fd;
    conn->Peer = std::move(peer);
    conn->Accepted = conn->LastActivity = TClock::now();
    const TduxSandboxServerOptions& options = FOwner.FOptions;
    if (options.LinkBitsPerSecond > 0 || options.LinkRoundTrip.count() > 0)
      conn->Link = std::make_unique<TduxSandboxLink>(options.LinkBitsPerSecond, options.LinkRoundTrip, conn->Accepted);
    conn->Ssl = SSL_new(FContext);
    BIO* input = conn->Ssl ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
    BIO* output = input ? BIO_new(CipherMethod()) : nullptr;
    if (!output) {
      if (input) BIO_free(input);
      ERR_clear_error();
      continue;
    }
    BIO_set_data(output, &conn->Cipher);
    SSL_set_bio(conn->Ssl, input, output);
    SSL_set_accept_state(conn->Ssl);
    FOwner.FConnectionsAccepted.fetch_add(1);
    TConnection& ref = *conn;
    FConnections.emplace(conn->Id, std::move(conn));
    Service(ref);
  }
}

namespace {

// The longer quiet of two connections; of two as quiet, the older.
bool Quieter(const TConnection& aConn, const TConnection* aThan) {
  if (!aThan) return true;
  if (aConn.LastActivity != aThan->LastActivity) return aConn.LastActivity < aThan->LastActivity;
  return aConn.Id < aThan->Id;
}

}  // namespace

bool TduxSandboxServer::TImpl::MakeRoom(const std::string& aPeer) {
  const TduxSandboxServerOptions& options = FOwner.FOptions;
  const std::size_t maxTotal = std::max<std::size_t>(options.MaxConnections, 1);
  const std::size_t maxPeer = std::max<std::size_t>(options.MaxConnectionsPerPeer, 1);
  for (;;) {
    std::size_t total = 0, fromPeer = 0;
    TConnection* quietest = nullptr;
    TConnection* quietestOfPeer = nullptr;
    for (auto& [id, conn] : FConnections) {
      if (conn->Dead) continue;
      ++total;
      bool same = conn->Peer == aPeer;
      if (same) ++fromPeer;
      // A connection waiting for a reply of ours is doing nothing wrong: it is never the one to go.
      if (conn->Timers > 0) continue;
      if (Quieter(*conn, quietest)) quietest = conn.get();
      if (same && Quieter(*conn, quietestOfPeer)) quietestOfPeer = conn.get();
    }
    TConnection* victim = nullptr;
    if (fromPeer >= maxPeer)
      victim = quietestOfPeer;
    else if (total >= maxTotal)
      victim = quietest;
    else
      return true;
    if (!victim) return false;
    if (victim->Handshaking || victim->Lingering)
      victim->Dead = true;
    else
      Goodbye(*victim);
  }
}

bool TduxSandboxServer::TImpl::Reading(const TConnection& aConn) const {
  // What crosses the emulated link is held too: a peer that keeps sending is read no faster than it is taken.
  if (aConn.Link && aConn.Link->HeldInput() >= kReadBudget) return false;
  std::size_t held = aConn.Held();
  return held == 0 || held < FOwner.FOptions.MaxPendingOutput;
}

std::optional<TClock::time_point> TduxSandboxServer::TImpl::Deadline(const TConnection& aConn) const {
  if (aConn.Dead) return std::nullopt;
  if (aConn.Lingering) return aConn.LingerUntil;
  const TduxSandboxServerOptions& options = FOwner.FOptions;
  std::optional<TClock::time_point> due;
  if (aConn.Timers == 0) due = aConn.LastActivity + options.IdleTimeout;
  if (aConn.Handshaking) {
    TClock::time_point handshake = aConn.Accepted + options.HandshakeTimeout;
    if (!due || handshake < *due) due = handshake;
  }
  return due;
}

void TduxSandboxServer::TImpl::Goodbye(TConnection& aConn) {
  if (!aConn.Dead && !aConn.Lingering && aConn.Session) {
    aConn.Session->Shutdown();
    Write(aConn);  // one try at sending the goodbye; the peer sees the close either way
    ERR_clear_error();
    SSL_shutdown(aConn.Ssl);
    ERR_clear_error();
    Flush(aConn);
  }
  aConn.Dead = true;
}

void TduxSandboxServer::TImpl::Service(TConnection& aConn) {
  if (aConn.Dead) return;
  if (aConn.Lingering) {
    Drain(aConn);
    return;
  }
  if (aConn.Handshaking) {
    Handshake(aConn);
    if (aConn.Handshaking || aConn.Dead) return;
  }
  // A peer that does not take what it asked for is not read until it does.
  if (Reading(aConn)) Read(aConn);
  if (!aConn.Dead) Write(aConn);
  CheckDone(aConn);
}

void TduxSandboxServer::TImpl::Handshake(TConnection& aConn) {
  ERR_clear_error();
  aConn.WantWrite = false;
  int rc = SSL_do_handshake(aConn.Ssl);
  Flush(aConn);
  if (rc == 1) {
    aConn.Handshaking = false;
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    SSL_get0_alpn_selected(aConn.Ssl, &alpn, &alpnLen);
    bool h2 = alpnLen == 2 && std::memcmp(alpn, "h2", 2) == 0;
    // No ALPN at all: HTTP/1.1, unless that is switched off (then the client must know it speaks h2).
    if (alpnLen == 0 && !FOwner.FOptions.EnableHTTP1) h2 = true;
    try {
      aConn.Session = h2 ? NewSandboxHTTP2Session(*this, aConn.Id) : NewSandboxHTTP1Session(*this, aConn.Id);
    } catch (...) {
      aConn.Dead = true;
    }
    return;
  }
  int err = SSL_get_error(aConn.Ssl, rc);
  // TLS output never waits (it goes to the cipher buffer), so only input can be missing.
  if (err == SSL_ERROR_WANT_READ) return;
  // A client that does not trust us, or speaks something else, simply goes away.
  ERR_clear_error();
  aConn.Dead = true;
}

void TduxSandboxServer::TImpl::Read(TConnection& aConn) {
  std::size_t budget = kReadBudget;
  aConn.ReadPending = false;
  while (budget > 0) {
    ERR_clear_error();
    int n = SSL_read(aConn.Ssl, FReadBuffer.data(), static_cast<int>(FReadBuffer.size()));
    if (n > 0) {
      aConn.LastActivity = TClock::now();
      if (aConn.Link && aConn.Link->Delayed()) {
        aConn.Link->Arrive(aConn.LastActivity, FReadBuffer.data(), static_cast<std::size_t>(n));
      } else if (!aConn.Session->Receive(FReadBuffer.data(), static_cast<std::size_t>(n))) {
        aConn.Dead = true;
        return;
      }
      budget = static_cast<std::size_t>(n) < budget ? budget - static_cast<std::size_t>(n) : 0;
      continue;
    }
    int err = SSL_get_error(aConn.Ssl, n);
    if (err == SSL_ERROR_WANT_READ) return;
    // The peer closed (close_notify or plain EOF) or the connection broke.
    ERR_clear_error();
    aConn.Dead = true;
    return;
  }
  aConn.ReadPending = SSL_has_pending(aConn.Ssl) == 1;
  // Bytes may also wait in the socket itself; poll reports those.
}

bool TduxSandboxServer::TImpl::Flush(TConnection& aConn) {
  while (aConn.CipherPos < aConn.Cipher.size()) {
    std::size_t length = aConn.Cipher.size() - aConn.CipherPos;
    std::size_t allowed = length;
    if (aConn.Link && aConn.Link->Limited()) {
      // The link takes the rest when its bucket has refilled: a timer of the loop, not a blocked thread.
      TClock::time_point now = TClock::now();
      allowed = aConn.Link->Take(now, length);
      if (allowed == 0) {
        aConn.Throttled = true;
        aConn.ThrottledUntil = aConn.Link->ReadyAt(now, length);
        return false;
      }
    }
    ssize_t n = ::send(aConn.Fd, aConn.Cipher.data() + aConn.CipherPos, allowed, MSG_NOSIGNAL);
    if (aConn.Link && allowed > 0) aConn.Link->GiveBack(allowed - static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0) {
      aConn.CipherPos += static_cast<std::size_t>(n);
      aConn.LastActivity = TClock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      aConn.WantWrite = true;
      return false;
    }
    aConn.Dead = true;
    return false;
  }
  aConn.Cipher.clear();
  aConn.CipherPos = 0;
  return true;
}

void TduxSandboxServer::TImpl::Write(TConnection& aConn) {
  aConn.WantWrite = false;
  for (;;) {
    if (!Flush(aConn)) {
      ProduceAhead(aConn);
      return;
    }
    if (aConn.OutPos == aConn.Out.size()) {
      aConn.Out.clear();
      aConn.OutPos = 0;
    } else if (aConn.OutPos >= kOutputTarget) {
      aConn.Out.erase(0, aConn.OutPos);
      aConn.OutPos = 0;
    }
    if (aConn.Out.size() - aConn.OutPos < kOutputTarget) aConn.Session->Produce(aConn.Out, kOutputTarget);
    if (aConn.Session->Aborted()) return;
    if (aConn.OutPos == aConn.Out.size()) return;
    ERR_clear_error();
    // One piece at a time, so the cipher buffer stays bounded while the socket is slow.
    std::size_t len = std::min(aConn.Out.size() - aConn.OutPos, kOutputTarget);
    int n = SSL_write(aConn.Ssl, aConn.Out.data() + aConn.OutPos, static_cast<int>(len));
    if (n > 0) {
      aConn.OutPos += static_cast<std::size_t>(n);
      continue;
    }
    if (SSL_get_error(aConn.Ssl, n) == SSL_ERROR_WANT_READ) return;
    ERR_clear_error();
    aConn.Dead = true;
    return;
  }
}

// While the socket takes nothing more, output is produced ahead up to MaxPendingOutput: what the connection
// holds then tells whether the peer is behind, and reading stops until it catches up (Reading). The
// requests that wait behind the produced replies stay in the socket, not in the server.
void TduxSandboxServer::TImpl::ProduceAhead(TConnection& aConn) {
  if (aConn.Dead || !aConn.Session) return;
  std::size_t held = aConn.Held();
  std::size_t bound = FOwner.FOptions.MaxPendingOutput;
  if (held >= bound) return;
  if (aConn.OutPos > 0) {
    aConn.Out.erase(0, aConn.OutPos);
    aConn.OutPos = 0;
  }
  aConn.Session->Produce(aConn.Out, aConn.Out.size() + (bound - held));
}

void TduxSandboxServer::TImpl::CheckDone(TConnection& aConn) {
  if (aConn.Dead || !aConn.Session) return;
  if (aConn.Session->Aborted()) {
    aConn.Dead = true;
    return;
  }
  if (aConn.OutPos == aConn.Out.size() && aConn.Cipher.empty() && aConn.Session->Finished()) {
    ERR_clear_error();
    SSL_shutdown(aConn.Ssl);
    ERR_clear_error();
    Flush(aConn);  // close_notify, if the socket takes it now
    if (aConn.Dead) return;
    ::shutdown(aConn.Fd, SHUT_WR);
    aConn.Lingering = true;
    aConn.ReadPending = false;
    aConn.LingerUntil = TClock::now() + kLingerTime;
    Drain(aConn);
  }
}

void TduxSandboxServer::TImpl::Drain(TConnection& aConn) {
  for (;;) {
    ssize_t n = ::recv(aConn.Fd, FReadBuffer.data(), FReadBuffer.size(), 0);
    if (n > 0) continue;
    // EOF or a broken connection ends the wait; an empty socket keeps it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    aConn.Dead = true;
    return;
  }
}

// The emulated link's due input goes to the session, and output its bucket held back goes out.
void TduxSandboxServer::TImpl::ServeLink(TConnection& aConn) {
  if (aConn.Dead || aConn.Lingering || aConn.Handshaking || !aConn.Session) return;
  TClock::time_point now = TClock::now();
  bool write = false;
  std::string input;
  if (aConn.Link->Due(now, input)) {
    if (!aConn.Session->Receive(reinterpret_cast<const uint8_t*>(input.data()), input.size())) {
      aConn.Dead = true;
      return;
    }
    write = true;
  }
  if (aConn.Throttled && now >= aConn.ThrottledUntil) {
    aConn.Throttled = false;
    write = true;
  }
  if (!write) return;
  Write(aConn);
  CheckDone(aConn);
}

void TduxSandboxServer::TImpl::FireTimers() {
  auto now = TClock::now();
  while (!FTimers.empty() && FTimers.begin()->first <= now) {
    auto [connectionId, token] = FTimers.begin()->second;
    FTimers.erase(FTimers.begin());
    auto it = FConnections.find(connectionId);
    if (it == FConnections.end()) continue;
    TConnection& conn = *it->second;
    if (conn.Timers > 0) --conn.Timers;
    // The idle time counts from the reply, not from the request that asked for it.
    conn.LastActivity = now;
    if (conn.Dead || conn.Lingering || !conn.Session) continue;
    conn.Session->Timer(token);
    Write(conn);
    CheckDone(conn);
  }
}

void TduxSandboxServer::TImpl::ReleaseCommitted() {
  if (FCommitWaits.empty()) return;
  // The writer wakes the loop after every flush.
  uint64_t committed = FOwner.FJournal->Committed();
  auto end = FCommitWaits.upper_bound(committed);
  for (auto it = FCommitWaits.begin(); it != end; ++it)
    FTimers.emplace(it->second.Due, std::make_pair(it->second.Connection, it->second.Token));
  FCommitWaits.erase(FCommitWaits.begin(), end);
  if (FCommitWaits.empty() || !FOwner.FJournal->Failed()) return;
  // These changes will not reach the disk: no reply may say they were made.
  for (const auto& [seq, wait] : FCommitWaits)
    if (auto it = FConnections.find(wait.Connection); it != FConnections.end()) it->second->Dead = true;
  FCommitWaits.clear();
}

void TduxSandboxServer::TImpl::CloseAll() {
  for (auto& [id, conn] : FConnections) Goodbye(*conn);
  FConnections.clear();
  FTimers.clear();
  FCommitWaits.clear();
}

// ---- TduxSandboxServer -----------------------------------------------------------------------

TduxSandboxServer::TduxSandboxServer(TduxSandboxServerOptions aOptions)
    : FOptions(std::move(aOptions)),
      FOAuth2(FOptions.OAuth2Options),
      FCalendar(FOptions.CalendarOptions),
      FCalendarAuth(FOAuth2) {
  if (FOptions.TestRoutes) {
    RegisterSandboxTestRoutes(FRouter);
    RegisterSandboxCalendarTestRoutes(FRouter, FCalendar);
  }
  if (FOptions.Log) FCalendar.SetMailHook(FOptions.Log);
  FFaults.SetRate(FOptions.FaultRate, FOptions.FaultSeed);
  FFaults.SetDelay(FOptions.APIDelay);
}

TduxSandboxServer::~TduxSandboxServer() {
  Stop();
  if (!FOwnedTempDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(FOwnedTempDir, ec);
  }
}

void TduxSandboxServer::Start() {
  std::lock_guard lock(FStartStopLock);
  if (FActive.load()) return;
  if (!FStateReady) {
    LoadOrSeedState();
    FStateReady = true;
  }
  std::string folder = FOptions.CertDir;
  if (folder.empty() && !FOptions.DataDir.empty()) folder = FOptions.DataDir + "/certs";
  if (folder.empty()) {
    if (FOwnedTempDir.empty()) {
      std::error_code ec;
      std::string base = std::filesystem::temp_directory_path(ec).string();
      if (ec || base.empty()) base = "/tmp";
      std::string pattern = base + "/vantrel-sandbox-XXXXXX";
      if (!::mkdtemp(pattern.data())) throw std::runtime_error(SystemError("Cannot create a certificate folder"));
      FOwnedTempDir = pattern;
    }
    folder = FOwnedTempDir;
  }
  FCertificates = TduxSandboxCertificates::Ensure(folder);
  if (FOptions.OAuth2 && !FOAuth2Registered) {
    FOAuth2.Register(FRouter);
    FCalendarStatic = std::make_unique<TduxSandboxCalendarStatic>(FCalendarAuth);
    FCalendarStatic->Register(FRouter);
    FOAuth2Registered = true;
  }
  if (FOptions.CalendarAPI && !FCalendarRegistered) {
    RegisterSandboxCalendarRoutes(FRouter, FCalendar, FCalendarAuth);
    FCalendarRegistered = true;
  }
  auto impl = std::make_unique<TImpl>(*this);
  impl->Open();
  FImpl = std::move(impl);
  FActive.store(true);
  try {
    if (FJournal) FJournal->StartWriter([this] { return CaptureState(); }, [this] { FImpl->Wake(); });
    FThread = std::thread([this] { FImpl->Run(); });
  } catch (...) {
    if (FJournal) FJournal->StopWriter();
    FActive.store(false);
    FImpl.reset();
    throw;
  }
}

void TduxSandboxServer::Stop() {
  std::lock_guard lock(FStartStopLock);
  if (!FImpl) return;
  if (FThread.get_id() == std::this_thread::get_id())
    throw std::logic_error("The sandbox server cannot be stopped from its own thread.");
  FImpl->FStop.store(true);
  FImpl->Wake();
  if (FThread.joinable()) FThread.join();
  // The writer wakes the loop after each flush, so it goes before the loop's object.
  if (FJournal) FJournal->StopWriter();
  FImpl.reset();
  FActive.store(false);
  if (!FJournal) return;
  try {
    FJournal->Snapshot([this] { return CaptureState(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel-sandbox: %s\n", e.what());
  }
}

std::string TduxSandboxServer::BaseURL() const { return "https://127.0.0.1:" + std::to_string(Port()); }

std::string TduxSandboxServer::CAFile() const { return FCertificates.CAFile; }

std::string TduxSandboxServer::CertDir() const { return FCertificates.Folder; }

// ---- faults ----

void TduxSandboxFaults::FailNext(std::size_t aCount, int aStatus, int aRetryAfter) {
  std::lock_guard lock(FLock);
  FPlan.insert(FPlan.end(), aCount, TFault{aStatus, aRetryAfter});
}

void TduxSandboxFaults::SetRate(double aRate, uint64_t aSeed) {
  std::lock_guard lock(FLock);
  FRate = std::clamp(aRate, 0.0, 1.0);
  FRandom.seed(aSeed);
}

void TduxSandboxFaults::SetDelay(std::chrono::milliseconds aDelay) {
  std::lock_guard lock(FLock);
  FDelay = std::max(aDelay, std::chrono::milliseconds(0));
}

std::chrono::milliseconds TduxSandboxFaults::Delay() const {
  std::lock_guard lock(FLock);
  return FDelay;
}

void TduxSandboxFaults::Clear() {
  std::lock_guard lock(FLock);
  FPlan.clear();
  FPlanPos = 0;
  FRate = 0;
  FDelay = std::chrono::milliseconds(0);
}

TduxSandboxFaults::TFault TduxSandboxFaults::Next() {
  std::lock_guard lock(FLock);
  TFault fault;
  if (FPlanPos < FPlan.size()) {
    fault = FPlan[FPlanPos++];
    if (FPlanPos == FPlan.size()) {
      FPlan.clear();
      FPlanPos = 0;
    }
  } else if (FRate > 0) {
    double draw = static_cast<double>(FRandom() >> 11) * 0x1.0p-53;  // uniform in [0, 1)
    if (draw < FRate) fault.Status = (FRandom() & 1) ? 503 : 429;
  }
  if (fault.Status != 0) ++FInjected;
  return fault;
}

uint64_t TduxSandboxFaults::Injected() const {
  std::lock_guard lock(FLock);
  return FInjected;
}

// ---- state kept in the data folder ----

std::string TduxSandboxServer::StateFile() const {
  return FOptions.DataDir.empty() ? std::string() : FOptions.DataDir + "/state.json";
}

nlohmann::json TduxSandboxServer::CaptureState() {
  return {{"calendar", FCalendar.SaveState()}, {"oauth2", FOAuth2.SaveState()}};
}

void TduxSandboxServer::LoadOrSeedState() {
  if (!FOptions.DataDir.empty()) {
    auto journal = std::make_unique<TduxSandboxJournal>(FOptions.DataDir, FOptions.SnapshotBytes);
    journal->Open();
    nlohmann::json state;
    if (journal->Load(state)) {
      try {
        FCalendar.LoadState(state["calendar"]);
        FOAuth2.LoadState(state["oauth2"]);
      } catch (const std::exception& e) {
        throw std::runtime_error("The sandbox state " + StateFile() + " is damaged (" + e.what() +
                                 "); remove it to begin anew.");
      }
      FStateLoaded = true;
    }
    FJournal = std::move(journal);
  }
  if (!FStateLoaded && FOptions.Seed) SeedSandboxCalendars(FCalendar, TduxSandboxCalendarAuth::kSandboxUserEmail);
  if (FOptions.SeedEvents > 0)
    FSeedCalendarId = SeedSandboxEvents(FCalendar, TduxSandboxCalendarAuth::kSandboxUserEmail, FOptions.SeedEvents);
  if (!FJournal) return;
  // A new state (its client secret, the seed) is on disk before anyone can use it, and the journal of the
  // last run (with any record a crash cut short) is folded in.
  FJournal->Snapshot([this] { return CaptureState(); });
  FCalendar.SetChangeHook([this](const nlohmann::json& aChange) { FJournal->Append("calendar", aChange); });
  FOAuth2.SetChangeHook([this](const nlohmann::json& aChange) { FJournal->Append("oauth2", aChange); });
}

void TduxSandboxServer::SaveState() {
  if (FJournal) FJournal->WriteSnapshot([this] { return CaptureState(); });
}
