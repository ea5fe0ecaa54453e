/*
 * The client end of a TCP connection over POSIX sockets: a non-blocking connect, an optional HTTP
 * CONNECT or SOCKS 4/4A/5 stage, and optional TLS through OpenSSL over a socket BIO of its own.
 * TduxIdIOHandlerSocket owns the descriptor and an eventfd that aborts every wait. Open runs
 * ConnectSocket, ApplyOptions, the proxy's Negotiate (which talks through RawWriteAll and
 * RawReadExact under one negotiation deadline) and StartSession, which the OpenSSL handler
 * overrides to do the handshake. Reads go CheckForDataOnSource, ReadFromSource, RecvSome into a
 * locked input buffer, and writes go Write, SendSome; Close aborts first, then takes the open,
 * read and write locks before tearing down. TduxIdTCPClient drives a handler and reports status,
 * beside option helpers, a lifetime guard and connection base classes.
 */
#include "duxSocket_Classes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Size of the one receive buffer each handler keeps; ReadFromSource reuses it on every call.
constexpr std::size_t kReadChunk = 65536;
// One read step hands on at most this much, so a fast sender cannot starve the command queue.
constexpr std::size_t kReadStepLimit = 1048576;
// A read below one TLS record's worth of data.
constexpr std::size_t kShortRead = 16384;
// Proxy and TLS negotiation without a connect or read timeout of its own.
constexpr int32_t kDefaultNegotiationLimit = 30000;

// Turns an errno value into readable text for EIdSocketError messages.
std::string SystemErrorText(int aError) {
  char buf[256];
  // Starts empty, so a buffer that strerror_r leaves unfilled reads as an empty text.
  buf[0] = 0;
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(aError, buf, sizeof(buf));
  return text ? std::string(text) : std::string(buf);
}

// Empties this thread's OpenSSL error queue, oldest entry first, joining entries with CRLF. An
// empty queue gives an empty text, which callers test to decide whether they have any detail; a
// second call right after also gives an empty text.
std::string OpenSSLErrors() {
  std::string result;
  unsigned long err;
  while ((err = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof(buf));
    if (!result.empty()) result += "\r\n";
    result += buf;
  }
  return result;
}

// Reads until read stops returning data. On the non-blocking eventfd the first read resets the
// counter to zero and the next one fails, so the abort signal is cleared.
void DrainEventFd(int aFd) {
  uint64_t value;
  while (::read(aFd, &value, sizeof(value)) > 0) {
  }
}

// Adds one to the eventfd's counter. The descriptor stays readable until DrainEventFd, so this
// wakes every WaitSocket in progress and every later one, each of which returns -1.
void SignalEventFd(int aFd) {
  uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(aFd, &one, sizeof(one));
  } while (rc < 0 && errno == EINTR);
}

void AddressOf(const sockaddr_storage& aAddr, std::string& aIP, uint16_t& aPort) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (aAddr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&aAddr);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    aPort = ntohs(a->sin_port);
  } else if (aAddr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&aAddr);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    aPort = ntohs(a->sin6_port);
  }
  aIP = buf;
}

// A socket BIO whose writes never raise SIGPIPE (OpenSSL's own socket BIO writes with write(2)).
int BioWrite(BIO* aBio, const char* aData, int aLen) {
  // The descriptor is kept in the BIO's data pointer as an integer, set by StartSession; it is not
  // a pointer to memory.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(aBio)));
  // OpenSSL reads the retry flags after a failed call to tell "try again" from a hard error, so
  // they are cleared before each call and only this call's outcome counts.
  BIO_clear_retry_flags(aBio);
  ssize_t n;
  do {
    n = ::send(fd, aData, static_cast<std::size_t>(aLen), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A would-block send becomes a retry request, which SSL_get_error reports as
  // SSL_ERROR_WANT_WRITE; callers then poll for POLLOUT. Other failures leave errno set for the
  // SSL_ERROR_SYSCALL branches.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(aBio);
  return static_cast<int>(n);
}

// The receive side of the socket BIO. A return of 0 (the peer closed) sets no retry flag, so
// OpenSSL treats it as end of stream.
int BioRead(BIO* aBio, char* aBuffer, int aLen) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(aBio)));
  BIO_clear_retry_flags(aBio);
  ssize_t n;
  do {
    n = ::recv(fd, aBuffer, static_cast<std::size_t>(aLen), 0);
  } while (n < 0 && errno == EINTR);
  // A would-block receive becomes SSL_ERROR_WANT_READ for the caller, which then polls for POLLIN.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(aBio);
  return static_cast<int>(n);
}

// Answers only a flush, with success, since every write goes straight to the socket and nothing
// waits in the BIO; every other control request gets 0.
long BioCtrl(BIO*, int aCmd, long, void*) { return aCmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Marks the BIO ready at once; the descriptor is attached afterwards with BIO_set_data.
int BioCreate(BIO* aBio) {
  BIO_set_init(aBio, 1);
  return 1;
}

// The method table is built once, on first use, through a function-local static, and is kept for
// the life of the process; every TLS session shares it. It is a source/sink type, the end of its
// BIO chain, with an index from BIO_get_new_index.
BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vantrel socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// OpenSSL calls this while loading an encrypted key; aUserData is the handler that CreateContext
// registers. Without an OnGetPassword handler it returns 0, no password, so loading fails instead
// of prompting. A longer password is cut to aSize bytes: 40 bytes into a 32-byte buffer gives the
// first 32.
int PasswordCallback(char* aBuffer, int aSize, int, void* aUserData) {
  auto* handler = static_cast<TduxIdSSLIOHandlerSocketOpenSSL*>(aUserData);
  if (!handler || !handler->OnGetPassword || aSize <= 0) return 0;
  const std::string password = handler->OnGetPassword();
  const int n = static_cast<int>(std::min<std::size_t>(password.size(), static_cast<std::size_t>(aSize)));
  std::memcpy(aBuffer, password.data(), static_cast<std::size_t>(n));
  return n;
}

// Maps the option's version to OpenSSL's protocol constant; any value not listed, tlsUndefined
// included, maps to TLS 1.3.
int ProtocolVersionOf(TwsTLSVersions aVersion) {
  switch (aVersion) {
    case TwsTLSVersions::tls1_0: return TLS1_VERSION;
    case TwsTLSVersions::tls1_1: return TLS1_1_VERSION;
    case TwsTLSVersions::tls1_2: return TLS1_2_VERSION;
    case TwsTLSVersions::tls1_3: return TLS1_3_VERSION;
    default: return TLS1_3_VERSION;
  }
}

}  // namespace

// ---- Exceptions ------------------------------------------------------------------------------

EIdSocketError::EIdSocketError(int aLastError)
    : EIdException("Socket Error # " + std::to_string(aLastError) + "\r\n" + SystemErrorText(aLastError)),
      LastError(aLastError) {}

// ---- Intercepts ------------------------------------------------------------------------------

void TduxIdConnectionIntercept::NotifyConnect() {
  // Intercepts form a singly linked chain through Intercept. Each Notify method calls its event on
  // this intercept and then on every later one in order, so the intercept set on the handler hears
  // first.
  for (auto* i = this; i; i = i->Intercept.get()) i->Connect();
}
void TduxIdConnectionIntercept::NotifyDisconnect() {
  for (auto* i = this; i; i = i->Intercept.get()) i->Disconnect();
}
void TduxIdConnectionIntercept::NotifyReceive(std::string_view aChunk) {
  for (auto* i = this; i; i = i->Intercept.get()) i->Receive(aChunk);
}
void TduxIdConnectionIntercept::NotifySend(std::string_view aChunk) {
  for (auto* i = this; i; i = i->Intercept.get()) i->Send(aChunk);
}
void TduxIdConnectionIntercept::NotifyCancel() {
  for (auto* i = this; i; i = i->Intercept.get()) i->Cancel();
}
void TduxIdConnectionIntercept::NotifyReset() {
  for (auto* i = this; i; i = i->Intercept.get()) i->Reset();
}

// Sleeps for as long as aBytes take at BitsPerSec: 12,500 bytes at 100,000 bits/s wait
// 12500*8*1000/100000 = 1000 ms. Integer division means 100 bytes at 1,000,000 bits/s wait 0 ms.
// No rate, or zero bytes, means no wait, and Cancel ends a wait early.
void TduxIdInterceptThrottler::Throttle(std::size_t aBytes) {
  const int32_t bps = BitsPerSec.load();
  if (bps <= 0 || aBytes == 0) return;
  const auto wait = std::chrono::milliseconds(static_cast<int64_t>(aBytes) * 8 * 1000 / bps);
  std::unique_lock<std::mutex> g(FLock);
  FCond.wait_for(g, wait, [this] { return FCancelled; });
}

// The flag is set under the lock and every waiter is then woken. It stays set, so later Throttle
// calls return at once until Reset; the handler's Abort reaches this through NotifyCancel.
void TduxIdInterceptThrottler::Cancel() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FCancelled = true;
  }
  FCond.notify_all();
}

// Reached through NotifyReset, which Open sends before each new connection, so a cancel from an
// earlier connection does not carry over.
void TduxIdInterceptThrottler::Reset() {
  std::lock_guard<std::mutex> g(FLock);
  FCancelled = false;
}

void TduxIdLogFileIntercept::Connect() { FLogFile.LogStatus("Connected."); }
void TduxIdLogFileIntercept::Disconnect() { FLogFile.LogStatus("Disconnected."); }

// ---- I/O handler -----------------------------------------------------------------------------

bool IsIPAddress(const std::string& aHost) {
  // True for a literal IPv4 or IPv6 address; StartSession uses it to choose between SNI with a
  // host-name check and an IP-address check.
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, aHost.c_str(), &a4) == 1 || inet_pton(AF_INET6, aHost.c_str(), &a6) == 1;
}

// The abort eventfd is non-blocking and close-on-exec and starts at zero; the constructor throws
// when it cannot be made, so every handler that exists has one.
TduxIdIOHandlerSocket::TduxIdIOHandlerSocket() {
  FAbortFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FAbortFd < 0) throw EIdSocketError(errno);
}

// Closes the socket under FFdLock and then the eventfd. Unlike Close, it sends no disconnect
// notification and calls no OnClosed.
TduxIdIOHandlerSocket::~TduxIdIOHandlerSocket() {
  {
    std::lock_guard<std::mutex> g(FFdLock);
    CloseSocketLocked();
  }
  if (FAbortFd >= 0) ::close(FAbortFd);
}

// The caller must hold FFdLock. FFd goes back to -1, so a later call does nothing.
void TduxIdIOHandlerSocket::CloseSocketLocked() {
  if (FFd >= 0) {
    ::close(FFd);
    FFd = -1;
  }
}

// The flag is set before the signal. Any wait then returns -1 until ResetAbort, and Open, Write
// and CheckForDataOnSource refuse while it is set; throttling intercepts are woken through
// NotifyCancel.
void TduxIdIOHandlerSocket::Abort() {
  FAborted.store(true);
  SignalEventFd(FAbortFd);
  if (auto i = Intercept()) i->NotifyCancel();
}

// Needed before the handler can be opened again after Abort or Close, because Close calls Abort
// and Open throws ECANCELED while the flag is set.
void TduxIdIOHandlerSocket::ResetAbort() {
  DrainEventFd(FAbortFd);
  FAborted.store(false);
}

// Serialised with Close by FOpenLock. It throws when already open or aborted, then clears the
// input buffer and resets the intercepts so nothing of an earlier connection remains.
void TduxIdIOHandlerSocket::Open(const TduxIdConnectParams& aParams) {
  std::lock_guard<std::mutex> open(FOpenLock);
  if (FOpened.load()) throw EIdException("Already connected.");
  if (FAborted.load()) throw EIdSocketError(ECANCELED);
  FClosedGracefully.store(false);
  InputBufferClear();
  if (auto i = Intercept()) i->NotifyReset();

  // With a proxy the TCP connection goes to the proxy's host and port, and the real target goes to
  // Negotiate afterwards.
  const auto proxy = TransparentProxy();
  // A connect timeout bounds the whole connect: the TCP connect, the proxy stage and the TLS handshake.
  const uint32_t connectStart = GetTicks();
  try {
    if (proxy) {
      ConnectSocket(aParams, proxy->Host, proxy->Port);
    } else {
      ConnectSocket(aParams, aParams.Host, aParams.Port);
    }
    ApplyOptions(aParams);
    // The negotiation budget: with ConnectTimeout 5000 and a TCP connect that took 1200 ms, proxy
    // and TLS share the 3800 ms left. Without a connect timeout, the read timeout, or else 30000
    // ms, counts from this point.
    FNegotiationStart = aParams.ConnectTimeout > 0 ? connectStart : GetTicks();
    FNegotiationLimit = aParams.ConnectTimeout > 0 ? aParams.ConnectTimeout
                        : aParams.ReadTimeout > 0  ? aParams.ReadTimeout
                                                   : kDefaultNegotiationLimit;
    // The proxy stage runs before TLS, so the handshake travels inside the tunnel and still names
    // aParams.Host for SNI and verification.
    if (proxy) proxy->Negotiate(*this, aParams.Host, aParams.Port, aParams.IPVersion);
    StartSession(aParams.Host);
  } catch (...) {
    EndSession();
    std::lock_guard<std::mutex> g(FFdLock);
    CloseSocketLocked();
    throw;
  }
  // FOpened is set only after every stage has succeeded, and intercepts hear of the connection
  // only after that.
  FOpened.store(true);
  if (auto i = Intercept()) i->NotifyConnect();
}

// Resolves only the family that IPVersion picks: IPv6 for Id_IPv6, IPv4 for every other value. It
// tries each address in the order getaddrinfo gave, and the first one that connects wins.
void TduxIdIOHandlerSocket::ConnectSocket(const TduxIdConnectParams& aParams, const std::string& aHost,
                                          uint16_t aPort) {
  addrinfo hints{};
  hints.ai_family = aParams.IPVersion == TduxIPVersion::Id_IPv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(aPort);
  const int rc = ::getaddrinfo(aHost.c_str(), service.c_str(), &hints, &list);
  if (rc != 0 || !list) {
    throw EIdResolveError("Could not resolve host \"" + aHost + "\": " + gai_strerror(rc));
  }
  // The guard frees the address list on every exit, throws included.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);

  // The connect timeout covers all addresses together, counted from here, not each address on its
  // own.
  const uint32_t start = GetTicks();
  int lastError = ECONNREFUSED;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    {
      std::lock_guard<std::mutex> g(FFdLock);
      FFd = fd;
    }
    auto dropSocket = [this] {
      std::lock_guard<std::mutex> g(FFdLock);
      CloseSocketLocked();
    };
    // A local port from the bound range, when one is set.
    if (aParams.BoundPortMin > 0 || aParams.BoundPortMax > 0) {
      const uint16_t lo = aParams.BoundPortMin > 0 ? aParams.BoundPortMin : aParams.BoundPortMax;
      const uint16_t hi = std::max(lo, aParams.BoundPortMax);
      bool bound = false;
      // p is 32 bits wide, so the loop still ends when hi is 65535 instead of wrapping round.
      for (uint32_t p = lo; p <= hi && !bound; ++p) {
        sockaddr_storage local{};
        socklen_t len;
        if (ai->ai_family == AF_INET6) {
          auto* a = reinterpret_cast<sockaddr_in6*>(&local);
          a->sin6_family = AF_INET6;
          a->sin6_addr = in6addr_any;
          a->sin6_port = htons(static_cast<uint16_t>(p));
          len = sizeof(sockaddr_in6);
        } else {
          auto* a = reinterpret_cast<sockaddr_in*>(&local);
          a->sin_family = AF_INET;
          a->sin_addr.s_addr = htonl(INADDR_ANY);
          a->sin_port = htons(static_cast<uint16_t>(p));
          len = sizeof(sockaddr_in);
        }
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), len) == 0;
        if (!bound) lastError = errno;
      }
      if (!bound) {
        dropSocket();
        throw EIdSocketError(lastError);
      }
    }
    // A non-blocking connect: EINPROGRESS means it is under way; any other error moves on to the
    // next address.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastError = errno;
        dropSocket();
        continue;
      }
      // With no connect timeout it waits without limit until the socket is writable or aborted. A
      // poll that times out returns 0, and the next pass then throws EIdConnectTimeout at the top.
      for (;;) {
        int timeout = -1;
        if (aParams.ConnectTimeout > 0) {
          const uint32_t spent = GetTickDiff(start, GetTicks());
          if (spent >= static_cast<uint32_t>(aParams.ConnectTimeout)) {
            dropSocket();
            throw EIdConnectTimeout();
          }
          timeout = aParams.ConnectTimeout - static_cast<int>(spent);
        }
        const int w = WaitSocket(POLLOUT, timeout);
        if (w < 0) {
          dropSocket();
          throw EIdSocketError(ECANCELED);
        }
        if (w == 1) break;
      }
      // Writability only says the attempt has ended; SO_ERROR tells whether it succeeded, and a
      // refusal such as ECONNREFUSED moves on to the next address.
      int err = 0;
      socklen_t errLen = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
      if (err != 0) {
        lastError = err;
        dropSocket();
        continue;
      }
    }
    // Connected: keep the addresses as they are now.
    sockaddr_storage peer{}, local{};
    socklen_t peerLen = sizeof(peer), localLen = sizeof(local);
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
    // The addresses are written under FFdLock, the same lock their getters take; FIPVersion
    // follows the family actually used.
    std::lock_guard<std::mutex> g(FFdLock);
    AddressOf(peer, FPeerIP, FPeerPort);
    AddressOf(local, FLocalIP, FLocalPort);
    FIPVersion = ai->ai_family == AF_INET6 ? TduxIPVersion::Id_IPv6 : TduxIPVersion::Id_IPv4;
    return;
  }
  // Every address failed: the error reported is that of the last failed address.
  throw EIdSocketError(lastError);
}

// TCP_NODELAY is set whenever Nagle is not wanted. A LingerState of 0 or more turns lingering on
// for that many seconds (0 makes close reset the connection), and a negative value keeps the
// system default.
void TduxIdIOHandlerSocket::ApplyOptions(const TduxIdConnectParams& aParams) {
  const int noDelay = aParams.UseNagle ? 0 : 1;
  ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
  if (aParams.LingerState >= 0) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = aParams.LingerState;
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
}

// Whether to say goodbye is read before Abort sets the flag: only a connection that is open and
// not already aborted gets BeforeClose. The result tells whether the handler was open.
bool TduxIdIOHandlerSocket::Close() {
  const bool goodbye = FOpened.load() && !FAborted.load();
  // The reading side stops first: the peer's answer to a goodbye is not news to report.
  Abort();
  if (goodbye) BeforeClose();
  {
    std::lock_guard<std::mutex> g(FFdLock);
    // Wakes a poll of the reading or writing side on this socket before we wait for their locks.
    if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
  }
  bool wasOpen;
  std::function<void()> onClosed;
  {
    // Taking all three locks waits until any Open, read or write in progress has finished, so the
    // session and descriptor are not freed under them.
    std::lock_guard<std::mutex> open(FOpenLock);
    std::lock_guard<std::recursive_mutex> r(FReadLock);
    std::lock_guard<std::mutex> w(FWriteLock);
    // exchange makes a second Close, or a Close on a handler that was never opened, return false
    // and notify nobody.
    wasOpen = FOpened.exchange(false);
    EndSession();
    std::lock_guard<std::mutex> g(FFdLock);
    CloseSocketLocked();
    // OnClosed is copied under the lock and called only after every lock has been released.
    onClosed = FOnClosed;
  }
  if (wasOpen) {
    if (auto i = Intercept()) i->NotifyDisconnect();
    if (onClosed) onClosed();
  }
  return wasOpen;
}

// Polls the socket for aEvents, the abort eventfd and, when given, a wake descriptor. It returns
// -1 on abort, checked first so an abort wins even when data arrived too; 1 when the socket has
// any event; 0 on timeout or when only the wake descriptor fired. A timeout of -1 waits without
// limit.
int TduxIdIOHandlerSocket::WaitSocket(short aEvents, int aTimeoutMs, int aWakeFd) {
  pollfd fds[3];
  nfds_t n = 0;
  fds[n++] = pollfd{FFd, aEvents, 0};
  fds[n++] = pollfd{FAbortFd, POLLIN, 0};
  if (aWakeFd >= 0) fds[n++] = pollfd{aWakeFd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(fds, n, aTimeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw EIdSocketError(errno);
  if (fds[1].revents & POLLIN) return -1;
  // Errors and hang-ups count as ready: the next read or write reports them.
  if (fds[0].revents) return 1;
  return 0;
}

// Milliseconds left of the budget Open set, or EIdConnectTimeout once it is spent: a limit of
// 30000 with 29000 ms spent leaves 1000.
int TduxIdIOHandlerSocket::NegotiationTimeLeft() const {
  const uint32_t spent = GetTickDiff(FNegotiationStart, GetTicks());
  if (spent >= static_cast<uint32_t>(FNegotiationLimit)) throw EIdConnectTimeout();
  return FNegotiationLimit - static_cast<int>(spent);
}

// Writes straight to the socket, past TLS and intercepts, for the proxy stage. It returns once
// everything is sent and throws on abort, on a socket error or when the negotiation deadline
// passes.
void TduxIdIOHandlerSocket::RawWriteAll(std::string_view aData) {
  std::size_t off = 0;
  while (off < aData.size()) {
    const ssize_t n = ::send(FFd, aData.data() + off, aData.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw EIdSocketError(errno);
    if (WaitSocket(POLLOUT, NegotiationTimeLeft()) < 0) throw EIdSocketError(ECANCELED);
  }
}

// Reads exactly aCount raw bytes; end of stream before that throws EIdConnClosedGracefully, and
// every wait is bounded by the negotiation deadline.
void TduxIdIOHandlerSocket::RawReadExact(uint8_t* aBuffer, std::size_t aCount) {
  std::size_t off = 0;
  while (off < aCount) {
    const ssize_t n = ::recv(FFd, aBuffer + off, aCount - off, 0);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) throw EIdConnClosedGracefully();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw EIdSocketError(errno);
    if (WaitSocket(POLLIN, NegotiationTimeLeft()) < 0) throw EIdSocketError(ECANCELED);
  }
}

// A single byte at a time lets the HTTP proxy stage stop right at the end of the reply head.
uint8_t TduxIdIOHandlerSocket::RawReadByte() {
  uint8_t b = 0;
  RawReadExact(&b, 1);
  return b;
}

// Plain receive with the contract the TLS override also keeps: a byte count, 0 when the peer
// closed, or -1 when nothing is there yet.
long TduxIdIOHandlerSocket::RecvSome(uint8_t* aBuffer, std::size_t aCount) {
  for (;;) {
    const ssize_t n = ::recv(FFd, aBuffer, aCount, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    throw EIdSocketError(errno);
  }
}

// A plain socket never needs to read in order to write; aWaitForRead exists for the TLS override.
long TduxIdIOHandlerSocket::SendSome(const uint8_t* aBuffer, std::size_t aCount, bool& aWaitForRead) {
  aWaitForRead = false;
  for (;;) {
    const ssize_t n = ::send(FFd, aBuffer, aCount, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    throw EIdSocketError(errno);
  }
}

// A plain socket holds nothing in user space; the TLS handler overrides this to report bytes
// OpenSSL already holds.
bool TduxIdIOHandlerSocket::HasPendingInput() { return false; }

// True when new data reached the input buffer. FReadLock keeps one reader at a time and makes
// Close wait for it. When nothing is pending it waits once, up to aTimeoutMs, and reads; when TLS
// already holds data it reads first, because poll cannot see bytes inside OpenSSL.
bool TduxIdIOHandlerSocket::CheckForDataOnSource(int aTimeoutMs, int aWakeFd) {
  std::lock_guard<std::recursive_mutex> r(FReadLock);
  if (!FOpened.load() || FAborted.load() || FClosedGracefully.load()) return false;
  if (!HasPendingInput()) {
    if (WaitSocket(POLLIN, aTimeoutMs, aWakeFd) != 1) return false;
    return ReadFromSource();
  }
  if (ReadFromSource()) return true;
  // What the TLS layer holds is not yet a whole record: the rest has to come from the socket.
  if (FClosedGracefully.load() || WaitSocket(POLLIN, aTimeoutMs, aWakeFd) != 1) return false;
  return ReadFromSource();
}

// Reads chunk after chunk until the socket is empty, the stream ends or the step limit is reached:
// 3 MiB waiting in 64 KiB chunks stops after 16 chunks (1048576 bytes) and the rest waits for the
// next call. Intercepts see each chunk before it is buffered, and it returns true when any byte
// came, even if end of stream was also seen.
bool TduxIdIOHandlerSocket::ReadFromSource() {
  // One chunk for the life of the handler, and room for a whole read step in the input buffer: a large
  // transfer is not slowed down by clearing fresh chunks and regrowing the buffer on every step.
  if (!FReadChunk) FReadChunk = std::make_unique<uint8_t[]>(kReadChunk);
  uint8_t* const chunk = FReadChunk.get();
  {
    std::lock_guard<std::mutex> g(FBufferLock);
    // The limit is checked before each receive, so one step can reach the limit minus one plus a
    // whole chunk; the reserve covers that.
    if (FInputBuffer.capacity() < FInputBuffer.size() + kReadStepLimit + kReadChunk)
      FInputBuffer.reserve(FInputBuffer.size() + kReadStepLimit + kReadChunk);
  }
  std::size_t total = 0;
  while (total < kReadStepLimit) {
    const long n = RecvSome(chunk, kReadChunk);
    if (n < 0) break;
    if (n == 0) {
      // CheckForDisconnect reports this end of stream once the caller wants it and the buffer
      // allows.
      FClosedGracefully.store(true);
      break;
    }
    const auto count = static_cast<std::size_t>(n);
    if (auto i = Intercept()) {
      i->NotifyReceive(std::string_view(reinterpret_cast<const char*>(chunk), count));
    }
    {
      std::lock_guard<std::mutex> g(FBufferLock);
      FInputBuffer.insert(FInputBuffer.end(), chunk, chunk + count);
    }
    total += count;
    // A short read with nothing left in the TLS layer has emptied the socket as far as can be told: the next
    // wait notices anything newer, so no further receive call is spent just to hear "nothing yet".
    if (count < kShortRead && !HasPendingInput()) break;
  }
  return total > 0;
}

// Does nothing unless the peer closed an open connection. It throws only when asked to and, unless
// aIgnoreBuffer, only once the buffer is empty, so the last bytes before the close are still
// delivered.
void TduxIdIOHandlerSocket::CheckForDisconnect(bool aRaiseExceptionIfDisconnected, bool aIgnoreBuffer) {
  if (!FClosedGracefully.load() || !FOpened.load()) return;
  if (aRaiseExceptionIfDisconnected && (aIgnoreBuffer || InputBufferIsEmpty())) throw EIdConnClosedGracefully();
}

bool TduxIdIOHandlerSocket::InputBufferIsEmpty() const {
  std::lock_guard<std::mutex> g(FBufferLock);
  return FInputBuffer.empty();
}

void TduxIdIOHandlerSocket::InputBufferClear() {
  std::lock_guard<std::mutex> g(FBufferLock);
  FInputBuffer.clear();
}

// The swap hands the whole buffer over at once and leaves an empty one; the reserved room goes
// with the result, so the next ReadFromSource reserves again.
TBytes TduxIdIOHandlerSocket::InputBufferExtract() {
  std::lock_guard<std::mutex> g(FBufferLock);
  TBytes result;
  result.swap(FInputBuffer);
  return result;
}

// Writes are serialised by FWriteLock. Intercepts see the whole data once, before any of it is
// sent; a zero count returns after the connection check without telling them.
void TduxIdIOHandlerSocket::Write(const uint8_t* aData, std::size_t aCount) {
  std::lock_guard<std::mutex> w(FWriteLock);
  if (!FOpened.load() || FAborted.load()) throw EIdNotConnected();
  if (aCount == 0) return;
  if (auto i = Intercept()) i->NotifySend(std::string_view(reinterpret_cast<const char*>(aData), aCount));
  // The write timeout bounds the whole call, not each wait: with 2000 ms and 1500 already spent
  // the next wait gets 500, and after that comes ETIMEDOUT. Zero or less waits without limit.
  const int32_t limit = FWriteTimeout.load();
  const uint32_t start = GetTicks();
  std::size_t off = 0;
  while (off < aCount) {
    bool waitForRead = false;
    const long n = SendSome(aData + off, aCount - off, waitForRead);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    int timeout = -1;
    if (limit > 0) {
      const uint32_t spent = GetTickDiff(start, GetTicks());
      if (spent >= static_cast<uint32_t>(limit)) throw EIdSocketError(ETIMEDOUT);
      timeout = limit - static_cast<int>(spent);
    }
    // TLS may need to read before it can go on writing, hence POLLIN when asked; an abort during
    // the wait ends the write as not connected.
    if (WaitSocket(waitForRead ? POLLIN : POLLOUT, timeout) < 0) throw EIdNotConnected();
  }
}

// Times are milliseconds rounded down to whole seconds, at least 1: 2500 gives 2 and 300 gives 1.
// Turning it off only clears SO_KEEPALIVE, and without a socket nothing happens, so the call only
// counts for a connected socket.
void TduxIdIOHandlerSocket::SetKeepAlive(bool aEnabled, int32_t aTimeMs, int32_t aIntervalMs) {
  std::lock_guard<std::mutex> g(FFdLock);
  if (FFd < 0) return;
  const int on = aEnabled ? 1 : 0;
  ::setsockopt(FFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  if (!aEnabled) return;
  const int idle = std::max(1, aTimeMs / 1000);
  const int interval = std::max(1, aIntervalMs / 1000);
  ::setsockopt(FFd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(FFd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
}

namespace {
// Converts milliseconds to a timeval: 2500 gives 2 seconds and 500000 microseconds.
void SetSocketTimeout(int aFd, int aOption, int32_t aMs) {
  timeval tv{};
  tv.tv_sec = aMs / 1000;
  tv.tv_usec = (aMs % 1000) * 1000;
  ::setsockopt(aFd, SOL_SOCKET, aOption, &tv, sizeof(tv));
}
}  // namespace

// The value is kept for Write even without a socket, so it also bounds writes on later
// connections; SO_SNDTIMEO only reaches a socket that exists now.
void TduxIdIOHandlerSocket::SetSendTimeout(int32_t aMs) {
  FWriteTimeout.store(aMs);
  std::lock_guard<std::mutex> g(FFdLock);
  if (FFd >= 0) SetSocketTimeout(FFd, SO_SNDTIMEO, aMs);
}

// Nothing is stored here: only a socket that exists at the call gets the receive timeout.
void TduxIdIOHandlerSocket::SetReceiveTimeout(int32_t aMs) {
  std::lock_guard<std::mutex> g(FFdLock);
  if (FFd >= 0) SetSocketTimeout(FFd, SO_RCVTIMEO, aMs);
}

// The address getters copy under FFdLock the values of the last successful ConnectSocket; Close
// does not clear them.
std::string TduxIdIOHandlerSocket::PeerIP() const {
  std::lock_guard<std::mutex> g(FFdLock);
  return FPeerIP;
}
uint16_t TduxIdIOHandlerSocket::PeerPort() const {
  std::lock_guard<std::mutex> g(FFdLock);
  return FPeerPort;
}
std::string TduxIdIOHandlerSocket::LocalIP() const {
  std::lock_guard<std::mutex> g(FFdLock);
  return FLocalIP;
}
uint16_t TduxIdIOHandlerSocket::LocalPort() const {
  std::lock_guard<std::mutex> g(FFdLock);
  return FLocalPort;
}
TduxIPVersion TduxIdIOHandlerSocket::IPVersion() const {
  std::lock_guard<std::mutex> g(FFdLock);
  return FIPVersion;
}

// Close copies this handler under the same lock and calls it after its locks are released.
void TduxIdIOHandlerSocket::SetOnClosed(std::function<void()> aHandler) {
  std::lock_guard<std::mutex> g(FFdLock);
  FOnClosed = std::move(aHandler);
}

void TduxIdIOHandlerSocket::SetIntercept(std::shared_ptr<TduxIdConnectionIntercept> aIntercept) {
  std::lock_guard<std::mutex> g(FFdLock);
  FIntercept = std::move(aIntercept);
}

// A shared copy keeps the intercept chain alive through a notification even if another thread
// replaces it meanwhile.
std::shared_ptr<TduxIdConnectionIntercept> TduxIdIOHandlerSocket::Intercept() const {
  std::lock_guard<std::mutex> g(FFdLock);
  return FIntercept;
}

void TduxIdIOHandlerSocket::SetTransparentProxy(std::shared_ptr<TduxIdCustomTransparentProxy> aProxy) {
  std::lock_guard<std::mutex> g(FFdLock);
  FTransparentProxy = std::move(aProxy);
}

// Open takes one copy up front and uses it for both the connect target and the negotiation.
std::shared_ptr<TduxIdCustomTransparentProxy> TduxIdIOHandlerSocket::TransparentProxy() const {
  std::lock_guard<std::mutex> g(FFdLock);
  return FTransparentProxy;
}

// ---- Proxy stages ----------------------------------------------------------------------------

namespace {
// Brackets only an IPv6 literal: "::1" with 443 gives "[::1]:443", while "example.org" gives
// "example.org:443".
std::string HostPortText(const std::string& aHost, uint16_t aPort) {
  in6_addr a6;
  if (inet_pton(AF_INET6, aHost.c_str(), &a6) == 1) return "[" + aHost + "]:" + std::to_string(aPort);
  return aHost + ":" + std::to_string(aPort);
}
}  // namespace

// Sends CONNECT with an HTTP/1.0 request line and a Host header, plus basic proxy authentication
// whenever a user name is set.
void TduxIdConnectThroughHttpProxy::Negotiate(TduxIdIOHandlerSocket& aHandler, const std::string& aHost,
                                              uint16_t aPort, TduxIPVersion) {
  const std::string target = HostPortText(aHost, aPort);
  std::string request = "CONNECT " + target + " HTTP/1.0\r\nHost: " + target + "\r\n";
  if (!Username.empty()) {
    request += "Proxy-Authorization: Basic " + EncodeBase64Text(Username + ":" + Password, true) + "\r\n";
  }
  request += "\r\n";
  aHandler.RawWriteAll(request);

  // The reply head, byte by byte so that nothing of the tunnelled stream is taken.
  std::string head;
  // The head is capped at 64 KiB; a longer one stops reading there and is judged by its status
  // line.
  constexpr std::size_t kMaxHead = 65536;
  while (head.size() < kMaxHead) {
    head.push_back(static_cast<char>(aHandler.RawReadByte()));
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  // The status is the number after the first space of the first line: "HTTP/1.1 407 Proxy
  // Authentication Required" gives 407 and an EIdHTTPProxyError. Only 2xx passes, and a line
  // without a number gives 0, which fails.
  const std::string statusLine = head.substr(0, head.find("\r\n"));
  int status = 0;
  const auto sp = statusLine.find(' ');
  if (sp != std::string::npos) status = std::atoi(statusLine.c_str() + sp + 1);
  if (status < 200 || status > 299) {
    throw EIdHTTPProxyError(status, statusLine.empty() ? std::string("The HTTP proxy sent no reply.") : statusLine);
  }
}

// SOCKS 4 and 4A share one routine; for any other version nothing is sent and the connection goes
// on as if there were no proxy.
void TduxIdSocksInfo::Negotiate(TduxIdIOHandlerSocket& aHandler, const std::string& aHost, uint16_t aPort,
                                TduxIPVersion) {
  switch (Version) {
    case TduxSocksVersion::svSocks4:
    case TduxSocksVersion::svSocks4A: NegotiateSocks4(aHandler, aHost, aPort); break;
    case TduxSocksVersion::svSocks5: NegotiateSocks5(aHandler, aHost, aPort); break;
    default: break;
  }
}

// Request: version 4, command, port in network order (443 gives 0x01 0xBB), four address bytes,
// the user id ending in a zero byte and, for 4A, the host name ending in a zero byte.
void TduxIdSocksInfo::NegotiateSocks4(TduxIdIOHandlerSocket& aHandler, const std::string& aHost, uint16_t aPort) {
  std::string req;
  req.push_back(4);
  req.push_back(1);  // CONNECT
  req.push_back(static_cast<char>(aPort >> 8));
  req.push_back(static_cast<char>(aPort & 0xFF));
  in_addr addr{};
  bool remoteName = false;
  // For a name rather than an IPv4 literal, 4A leaves resolving to the proxy, while plain SOCKS 4
  // resolves it here, IPv4 only.
  if (inet_pton(AF_INET, aHost.c_str(), &addr) != 1) {
    if (Version == TduxSocksVersion::svSocks4A) {
      remoteName = true;
      addr.s_addr = htonl(1);  // 0.0.0.1: the name follows the user id
    } else {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(aHost.c_str(), nullptr, &hints, &list);
      if (rc != 0 || !list) throw EIdResolveError("Could not resolve host \"" + aHost + "\": " + gai_strerror(rc));
      addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
      ::freeaddrinfo(list);
    }
  }
  // s_addr is already in network order and goes in as it is.
  req.append(reinterpret_cast<const char*>(&addr.s_addr), 4);
  req += Username;
  req.push_back(0);
  if (remoteName) {
    req += aHost;
    req.push_back(0);
  }
  aHandler.RawWriteAll(req);
  // The reply is 8 bytes and only its second byte is checked: 90 is the one status taken as
  // granted.
  uint8_t reply[8];
  aHandler.RawReadExact(reply, sizeof(reply));
  switch (reply[1]) {
    case 90: return;
    case 91: throw EIdSocksError("Request rejected or failed.");
    case 92: throw EIdSocksError("Request rejected because SOCKS server cannot connect to identd on the client.");
    case 93: throw EIdSocksError("Request rejected because the client program and identd report different user-ids.");
    default: throw EIdSocksError("Unknown SOCKS reply.");
  }
}

// Method choice, then an optional user name and password exchange, then the CONNECT request. The
// reply's bound address is read and dropped so that everything after it belongs to the tunnel.
void TduxIdSocksInfo::NegotiateSocks5(TduxIdIOHandlerSocket& aHandler, const std::string& aHost, uint16_t aPort) {
  const bool auth = !Username.empty();
  // Offers method 0 (none) and, when a user name is set, method 2 too, which is the user name and
  // password method handled below.
  std::string greeting = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  aHandler.RawWriteAll(greeting);
  uint8_t choice[2];
  aHandler.RawReadExact(choice, 2);
  if (choice[0] != 5) throw EIdSocksError("The server is not a SOCKS 5 server.");
  if (choice[1] == 0xFF) throw EIdSocksAuthError("The SOCKS server accepted none of the authentication methods.");
  if (choice[1] == 2) {
    if (!auth) throw EIdSocksAuthError("The SOCKS server asks for a user name and password.");
    // Each length travels in one byte, so 255 is the most each can be.
    if (Username.size() > 255 || Password.size() > 255) {
      throw EIdSocksAuthError("The SOCKS user name and password are limited to 255 bytes each.");
    }
    // Version 1, the user name and the password, each after its length byte; only the status byte
    // of the answer is checked.
    std::string req;
    req.push_back(1);
    req.push_back(static_cast<char>(Username.size()));
    req += Username;
    req.push_back(static_cast<char>(Password.size()));
    req += Password;
    aHandler.RawWriteAll(req);
    uint8_t status[2];
    aHandler.RawReadExact(status, 2);
    if (status[1] != 0) throw EIdSocksAuthError("Authentication error to socks server.");
  } else if (choice[1] != 0) {
    throw EIdSocksAuthError("The SOCKS server chose an authentication method that is not supported.");
  }

  // Version 5, CONNECT, a reserved zero, then an address type: 1 with four IPv4 bytes, 4 with
  // sixteen IPv6 bytes, or 3 with a length byte and the name.
  std::string req("\x05\x01\x00", 3);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, aHost.c_str(), &a4) == 1) {
    req.push_back(1);
    req.append(reinterpret_cast<const char*>(&a4.s_addr), 4);
  } else if (inet_pton(AF_INET6, aHost.c_str(), &a6) == 1) {
    req.push_back(4);
    req.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    if (aHost.size() > 255) throw EIdSocksError("The host name is too long for SOCKS 5.");
    req.push_back(3);
    req.push_back(static_cast<char>(aHost.size()));
    req += aHost;
  }
  req.push_back(static_cast<char>(aPort >> 8));
  req.push_back(static_cast<char>(aPort & 0xFF));
  aHandler.RawWriteAll(req);

  uint8_t head[4];
  aHandler.RawReadExact(head, 4);
  static const char* const kReplies[] = {"",
                                         "General SOCKS server failure.",
                                         "Connection not allowed by ruleset.",
                                         "Network unreachable.",
                                         "Host unreachable.",
                                         "Connection refused.",
                                         "TTL expired.",
                                         "Command not supported.",
                                         "Address type not supported."};
  // Codes 1 to 8 pick a text from kReplies; any higher code reads "Unknown SOCKS reply."
  if (head[1] != 0) {
    throw EIdSocksError(head[1] < 9 ? kReplies[head[1]] : "Unknown SOCKS reply.");
  }
  // The bound address, which we do not need.
  std::size_t rest = 0;
  // The rest is the address bytes plus two port bytes; for a name its length byte is read first,
  // so an 11-byte name leaves 13 bytes to skip.
  switch (head[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: rest = static_cast<std::size_t>(aHandler.RawReadByte()) + 2; break;
    default: throw EIdSocksError("Address type not supported.");
  }
  std::vector<uint8_t> skip(rest);
  aHandler.RawReadExact(skip.data(), rest);
}

// ---- OpenSSL handler -------------------------------------------------------------------------

void TduxSSLCtxFree::operator()(ssl_ctx_st* aCtx) const { SSL_CTX_free(aCtx); }

void TduxSSLFree::operator()(ssl_st* aSSL) const { SSL_free(aSSL); }

// The session is freed before its context, under FSSLLock.
TduxIdSSLIOHandlerSocketOpenSSL::~TduxIdSSLIOHandlerSocketOpenSSL() {
  std::lock_guard<std::mutex> g(FSSLLock);
  FSSL.reset();
  FCtx.reset();
}

// A fresh client context is built for each session from the handler's current options. Each
// failure throws EIdOSSLError with the queued OpenSSL errors, and the guard frees the context; the
// queue is cleared first so those are this call's errors only.
TduxSSLCtxPtr TduxIdSSLIOHandlerSocketOpenSSL::CreateContext() {
  ERR_clear_error();
  TduxSSLCtxPtr guard(SSL_CTX_new(TLS_client_method()));
  if (!guard) throw EIdOSSLError("Could not create the TLS context.\r\n" + OpenSSLErrors());
  SSL_CTX* ctx = guard.get();

  const TduxTLSVersionRange versions = TLSVersionRange(SSLVersion);
  // A set version pins both ends of the range, so tls1_2 allows TLS 1.2 only.
  SSL_CTX_set_min_proto_version(ctx, ProtocolVersionOf(versions.Min));
  SSL_CTX_set_max_proto_version(ctx, ProtocolVersionOf(versions.Max));
  // A peer that just closes the socket ends the stream like one that says goodbye first.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes make SSL_write return a count once one record is out, which fits the loop over
  // partial counts in Write.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read ahead into a buffer that holds several records: one receive call per batch of records instead of two
  // per record (header, then body). Data waiting in that buffer is seen by HasPendingInput (SSL_has_pending),
  // which also counts a record that is not complete yet; CheckForDataOnSource then waits for the socket.
  SSL_CTX_set_read_ahead(ctx, 1);
  // 4 × 16384 = 65536 bytes, the same as one read chunk.
  SSL_CTX_set_default_read_buffer_len(ctx, 4 * 16384);

  // ALPN wire form, each name after its length byte: {"h2", "http/1.1"} gives
  // "\x02h2\x08http/1.1". Empty names and names over 255 bytes are skipped.
  std::string alpn;
  for (const auto& p : ALPNProtocols) {
    if (p.empty() || p.size() > 255) continue;
    alpn.push_back(static_cast<char>(p.size()));
    alpn += p;
  }
  // SSL_CTX_set_alpn_protos returns 0 on success, hence the test for non-zero.
  if (!alpn.empty() &&
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned int>(alpn.size())) != 0) {
    throw EIdOSSLError("Could not set the ALPN protocols.\r\n" + OpenSSLErrors());
  }

  // The key password comes from the options only; OpenSSL must never ask the terminal.
  SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
  // The handler itself is the callback's user data; the context lives inside the handler.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, this);

  // With RootCertFile only that file is trusted; otherwise the system's default locations are
  // used.
  if (!RootCertFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, RootCertFile.c_str(), nullptr) != 1) {
      throw EIdOSSLError("Could not load root certificate.\r\n" + OpenSSLErrors());
    }
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  // The key is checked against the certificate only when both files are given.
  if (!CertFile.empty() && SSL_CTX_use_certificate_chain_file(ctx, CertFile.c_str()) != 1) {
    throw EIdOSSLError("Could not load certificate.\r\n" + OpenSSLErrors());
  }
  if (!KeyFile.empty()) {
    if (SSL_CTX_use_PrivateKey_file(ctx, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw EIdOSSLError("Could not load key, check password.\r\n" + OpenSSLErrors());
    }
    if (!CertFile.empty() && SSL_CTX_check_private_key(ctx) != 1) {
      throw EIdOSSLError("The key does not match the certificate.\r\n" + OpenSSLErrors());
    }
  }
  // VerifyPeer decides both the chain check here and the name or IP check StartSession sets up;
  // VerifyDepth counts only when positive.
  SSL_CTX_set_verify(ctx, VerifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (VerifyDepth > 0) SSL_CTX_set_verify_depth(ctx, VerifyDepth);
  // OpenSSL's built-in level is 1 (RSA 1024 passes); Debian's configuration raises it to 2, and that is the
  // floor whatever the configuration found says, the same as the system handler's.
  if (SSL_CTX_get_security_level(ctx) < 2) SSL_CTX_set_security_level(ctx, 2);
  // The server's certificate must be fit for a TLS server, so one made for TLS clients only fails
  // verification.
  SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  return guard;
}

// The negotiated details are cleared first, so a pass-through or failed session reports an empty
// ALPN and version; with PassThrough the connection stays plain TCP.
void TduxIdSSLIOHandlerSocketOpenSSL::StartSession(const std::string& aHost) {
  {
    std::lock_guard<std::mutex> g(FInfoLock);
    FALPN.clear();
    FProtocolVersion.clear();
  }
  if (PassThrough()) return;

  TduxSSLCtxPtr ctx = CreateContext();
  TduxSSLPtr session(SSL_new(ctx.get()));
  if (!session) throw EIdOSSLError("Could not create the TLS session.\r\n" + OpenSSLErrors());
  SSL* ssl = session.get();
  {
    // Context and session are stored before the handshake, so EndSession can free them if it fails
    // or the connection is closed.
    std::lock_guard<std::mutex> g(FSSLLock);
    FCtx = std::move(ctx);
    FSSL = std::move(session);
  }
  // The BIO carries the raw descriptor; passing it as both read and write BIO hands it to the
  // session, which frees it.
  BIO* bio = BIO_new(SocketBioMethod());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(Handle())));
  SSL_set_bio(ssl, bio, bio);
  // SNI goes out only for a name, never for an IP literal or an empty host. An IP literal is
  // checked against the certificate's IP entries and a name through SSL_set1_host, with partial
  // wildcards such as f*.example.com refused.
  const bool ipHost = IsIPAddress(aHost);
  if (!ipHost && !aHost.empty()) SSL_set_tlsext_host_name(ssl, aHost.c_str());
  if (VerifyPeer) {
    if (ipHost) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), aHost.c_str());
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, aHost.c_str());
    }
  }

  // Each handshake step runs under FSSLLock. On WANT_READ or WANT_WRITE the socket is awaited
  // outside the lock with the negotiation time left, so Close can take the lock in between.
  for (;;) {
    int rc, err;
    std::string detail;
    {
      std::lock_guard<std::mutex> g(FSSLLock);
      ERR_clear_error();
      rc = SSL_connect(ssl);
      if (rc == 1) break;
      err = SSL_get_error(ssl, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // errno is kept right away, before later calls can change it.
        const int sysErr = errno;
        detail = OpenSSLErrors();
        // The verification result is added only when verifying, for example "certificate has
        // expired".
        const long verify = SSL_get_verify_result(ssl);
        if (VerifyPeer && verify != X509_V_OK) {
          if (!detail.empty()) detail += "\r\n";
          detail += "Certificate verification failed: ";
          detail += X509_verify_cert_error_string(verify);
        }
        // Without OpenSSL detail, a system call error with errno gives the socket error's text;
        // otherwise the peer is taken to have closed during the handshake.
        if (detail.empty()) {
          detail = (err == SSL_ERROR_SYSCALL && sysErr != 0)
                       ? EIdSocketError(sysErr).what()
                       : std::string("The server closed the connection during the handshake.");
        }
      }
    }
    if (!detail.empty()) throw EIdOSSLConnectError(std::string(RSSSLConnectError) + "\r\n" + detail);
    int left;
    try {
      // A spent budget turns into EIdConnectTimeout with the handshake message.
      left = NegotiationTimeLeft();
    } catch (const EIdConnectTimeout&) {
      throw EIdConnectTimeout(RSTLSHandshakeTimeout);
    }
    const int w = WaitSocket(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left);
    if (w < 0) throw EIdSocketError(ECANCELED);
  }

  // After the handshake the agreed ALPN protocol (empty when none) and the version text, for
  // example "TLSv1.3", are kept for the getters.
  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(ssl, &proto, &protoLen);
  std::lock_guard<std::mutex> g(FInfoLock);
  FALPN = proto ? std::string(reinterpret_cast<const char*>(proto), protoLen) : std::string();
  FProtocolVersion = SSL_get_version(ssl);
}

// Frees session and context; with none it does nothing. Open calls it after a failure and Close
// calls it on every close.
void TduxIdSSLIOHandlerSocketOpenSSL::EndSession() {
  std::lock_guard<std::mutex> g(FSSLLock);
  FSSL.reset();
  FCtx.reset();
}

// Takes FSSLLock, so it must not be called while that lock is held.
bool TduxIdSSLIOHandlerSocketOpenSSL::HasPendingInput() {
  std::lock_guard<std::mutex> g(FSSLLock);
  return FSSL && SSL_has_pending(FSSL.get()) == 1;
}

// Maps SSL_read onto the base contract: bytes read, 0 at end of stream, -1 to try later. The count
// is capped at 2^30 to fit an int, and a close_notify (ZERO_RETURN) gives 0.
long TduxIdSSLIOHandlerSocketOpenSSL::RecvSome(uint8_t* aBuffer, std::size_t aCount) {
  if (PassThrough()) return TduxIdIOHandlerSocket::RecvSome(aBuffer, aCount);
  std::lock_guard<std::mutex> g(FSSLLock);
  if (!FSSL) throw EIdNotConnected();
  ERR_clear_error();
  // errno is zeroed so that a value left over from an earlier call is not taken for this one's
  // error.
  errno = 0;
  const int n = SSL_read(FSSL.get(), aBuffer, static_cast<int>(std::min<std::size_t>(aCount, 1 << 30)));
  if (n > 0) return n;
  const int err = SSL_get_error(FSSL.get(), n);
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    // A system call error with errno is a socket error; with neither errno nor queued errors the
    // stream simply ended and 0 is returned.
    case SSL_ERROR_SYSCALL: {
      const int sysErr = errno;
      const std::string detail = OpenSSLErrors();
      if (sysErr != 0) throw EIdSocketError(sysErr);
      if (detail.empty()) return 0;
      throw EIdOSSLError("Error reading data with SSL.\r\n" + detail);
    }
    default: throw EIdOSSLError("Error reading data with SSL.\r\n" + OpenSSLErrors());
  }
}

// Same mapping for SSL_write; WANT_READ sets aWaitForRead so that Write polls for input.
long TduxIdSSLIOHandlerSocketOpenSSL::SendSome(const uint8_t* aBuffer, std::size_t aCount, bool& aWaitForRead) {
  if (PassThrough()) return TduxIdIOHandlerSocket::SendSome(aBuffer, aCount, aWaitForRead);
  aWaitForRead = false;
  std::lock_guard<std::mutex> g(FSSLLock);
  if (!FSSL) throw EIdNotConnected();
  ERR_clear_error();
  errno = 0;
  const int n = SSL_write(FSSL.get(), aBuffer, static_cast<int>(std::min<std::size_t>(aCount, 1 << 30)));
  if (n > 0) return n;
  const int err = SSL_get_error(FSSL.get(), n);
  switch (err) {
    case SSL_ERROR_WANT_WRITE: return -1;
    case SSL_ERROR_WANT_READ: aWaitForRead = true; return -1;
    case SSL_ERROR_SYSCALL: {
      const int sysErr = errno;
      if (sysErr != 0) throw EIdSocketError(sysErr);
      throw EIdOSSLError("Error writing data with SSL.\r\n" + OpenSSLErrors());
    }
    default: throw EIdOSSLError("Error writing data with SSL.\r\n" + OpenSSLErrors());
  }
}

// Values of the last handshake, read under FInfoLock.
std::string TduxIdSSLIOHandlerSocketOpenSSL::GetALPNProtocol() const {
  std::lock_guard<std::mutex> g(FInfoLock);
  return FALPN;
}

std::string TduxIdSSLIOHandlerSocketOpenSSL::GetProtocolVersion() const {
  std::lock_guard<std::mutex> g(FInfoLock);
  return FProtocolVersion;
}

// ---- TCP client ------------------------------------------------------------------------------

TduxIdTCPClient::TduxIdTCPClient() : FOwnHandler(std::make_shared<TduxIdIOHandlerSocket>()) {
  // The client keeps its own handler for life, as the fallback when SetIOHandler gets nullptr.
  FIOHandler = FOwnHandler;
  HookHandler(FIOHandler);
}

TduxIdTCPClient::~TduxIdTCPClient() {
  std::shared_ptr<TduxIdIOHandlerSocket> handler;
  {
    std::lock_guard<std::mutex> g(FLock);
    handler = FIOHandler;
  }
  // The handler may outlive us (a TLS handler is shared with the owner): no more calls back here.
  if (handler) handler->SetOnClosed(nullptr);
  // Its own handler also carries a hook from before a switch, and is cleared too when it is not
  // the current one.
  if (handler != FOwnHandler) FOwnHandler->SetOnClosed(nullptr);
}

// The hook captures this, so it has to be removed before the client goes; it reports
// hsDisconnected through OnStatus.
void TduxIdTCPClient::HookHandler(const std::shared_ptr<TduxIdIOHandlerSocket>& aHandler) {
  aHandler->SetOnClosed([this] {
    if (OnStatus) OnStatus(TduxIdStatus::hsDisconnected, RSStatusDisconnected);
  });
}

void TduxIdTCPClient::SetParams(const TduxIdConnectParams& aParams) {
  std::lock_guard<std::mutex> g(FLock);
  FParams = aParams;
}

// Connect works on a copy, so a change made during a connect counts from the next one.
TduxIdConnectParams TduxIdTCPClient::Params() const {
  std::lock_guard<std::mutex> g(FLock);
  return FParams;
}

std::shared_ptr<TduxIdIOHandlerSocket> TduxIdTCPClient::IOHandler() const {
  std::lock_guard<std::mutex> g(FLock);
  return FIOHandler;
}

// nullptr returns to the client's own handler, and the same handler again does nothing. The old
// hook is removed only from a foreign handler.
void TduxIdTCPClient::SetIOHandler(std::shared_ptr<TduxIdIOHandlerSocket> aHandler) {
  if (!aHandler) aHandler = FOwnHandler;
  std::shared_ptr<TduxIdIOHandlerSocket> old;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FIOHandler == aHandler) return;
    old = FIOHandler;
    FIOHandler = aHandler;
  }
  if (old && old != FOwnHandler) old->SetOnClosed(nullptr);
  HookHandler(aHandler);
}

// hsConnecting is reported before Open; if Open throws, no connected status or OnConnected follows
// and the exception goes on.
void TduxIdTCPClient::Connect() {
  auto handler = IOHandler();
  const auto params = Params();
  if (OnStatus) OnStatus(TduxIdStatus::hsConnecting, "Connecting to " + params.Host + ".");
  handler->Open(params);
  if (OnStatus) OnStatus(TduxIdStatus::hsConnected, "Connected.");
  if (OnConnected) OnConnected();
}

// The flag is ignored; the handler's Close does all the work.
void TduxIdTCPClient::Disconnect(bool) { IOHandler()->Close(); }

bool TduxIdTCPClient::Connected() const { return IOHandler()->Opened(); }

void TduxIdTCPClient::Abort() { IOHandler()->Abort(); }

void TduxIdTCPClient::ResetAbort() { IOHandler()->ResetAbort(); }

// ---- Options ---------------------------------------------------------------------------------

TduxTLSVersionRange TLSVersionRange(TwsTLSVersions aVersion) {
  TduxTLSVersionRange range;
  if (aVersion != TwsTLSVersions::tlsUndefined) range.Min = range.Max = aVersion;
  return range;
}

// One option drives both the chain check and the host-name check.
TduxTLSVerification TLSVerificationOf(const TduxSocketTLS_Options_Base& aOptions) {
  TduxTLSVerification verification;
  verification.Chain = verification.HostName = aOptions.VerifyCertificate;
  return verification;
}

// Only the OpenSSL handler is available here.
bool TLSHandlerAvailable(TwsTLSIOHandler aKind) { return aKind == TwsTLSIOHandler::iohOpenSSL; }

// Copies every option of the base set, the handler kind included.
void TduxSocketTLS_Options_Base::Assign(const TduxSocketTLS_Options_Base& aSource) {
  CertFile = aSource.CertFile;
  KeyFile = aSource.KeyFile;
  Password = aSource.Password;
  RootCertFile = aSource.RootCertFile;
  VerifyCertificate = aSource.VerifyCertificate;
  VerifyDepth = aSource.VerifyDepth;
  Version = aSource.Version;
  ALPNProtocols = aSource.ALPNProtocols;
  IOHandler = aSource.IOHandler;
}

// Also copies both nested option sets.
void TduxSocketTLS_Options::Assign(const TduxSocketTLS_Options& aSource) {
  TduxSocketTLS_Options_Base::Assign(aSource);
  OpenSSL_Options.Assign(aSource.OpenSSL_Options);
  SChannel_Options.Assign(aSource.SChannel_Options);
}

// ---- Lifetime guard --------------------------------------------------------------------------

bool TduxLifeGuard::Enter() {
  // Registers the calling thread unless Kill has run, one entry per call, so nested entries on one
  // thread count separately; each successful Enter needs its own Leave.
  std::lock_guard<std::mutex> g(FLock);
  if (!FAlive) return false;
  FInside.push_back(std::this_thread::get_id());
  return true;
}

// Removes one entry of this thread and wakes Kill to check again.
void TduxLifeGuard::Leave() {
  {
    std::lock_guard<std::mutex> g(FLock);
    auto it = std::find(FInside.begin(), FInside.end(), std::this_thread::get_id());
    if (it != FInside.end()) FInside.erase(it);
  }
  FCond.notify_all();
}

// New entries fail from now on, and it waits until every thread still inside is the calling one,
// so a thread can kill the guard from within its own callback without waiting for itself.
void TduxLifeGuard::Kill() {
  std::unique_lock<std::mutex> g(FLock);
  FAlive = false;
  const auto self = std::this_thread::get_id();
  FCond.wait(g, [&] {
    return std::all_of(FInside.begin(), FInside.end(), [&](const std::thread::id& id) { return id == self; });
  });
}

bool TduxLifeGuard::Alive() const {
  std::lock_guard<std::mutex> g(FLock);
  return FAlive;
}

// ---- Component base --------------------------------------------------------------------------

TduxSocketComponent_Base::TduxSocketComponent_Base()
    : FNotifyEvents(DefaultNotifyEvents()), FLife(std::make_shared<TduxLifeGuard>()) {
  // One critical section per FCSArray slot, all made up front.
  for (auto& cs : FCSArray) cs = std::make_unique<TduxCriticalSection>();
}

// Kill waits for callbacks running in other threads before the members go.
TduxSocketComponent_Base::~TduxSocketComponent_Base() { FLife->Kill(); }

// ---- Connection bases ------------------------------------------------------------------------

std::string TduxSocketConnection_Base::GUID() const {
  // Made on the first call, then the same text every time after.
  std::lock_guard<std::mutex> g(FLock);
  if (FGUID.empty()) FGUID = NewGuidText();
  return FGUID;
}

std::string TduxSocketConnection_Base::LastError() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLastError;
}

std::exception_ptr TduxSocketConnection_Base::LastException() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLastException;
}

// Text and exception are set together in one locked step.
void TduxSocketConnection_Base::SetLastError(const std::string& aText, std::exception_ptr aException) {
  std::lock_guard<std::mutex> g(FLock);
  FLastError = aText;
  FLastException = std::move(aException);
}

const TduxSocketConnection::TAddressInfo& TduxSocketConnection::AddressInfo() const {
  // Read once, on the first call, and kept from then on; concurrent first calls wait for that one
  // read.
  std::call_once(FAddressOnce, [this] { FAddress = ReadAddressInfo(); });
  return FAddress;
}

// All five address getters share the single cached read.
std::string TduxSocketConnection::PeerIP() const { return AddressInfo().PeerIP; }
uint16_t TduxSocketConnection::PeerPort() const { return AddressInfo().PeerPort; }
std::string TduxSocketConnection::LocalIP() const { return AddressInfo().LocalIP; }
uint16_t TduxSocketConnection::LocalPort() const { return AddressInfo().LocalPort; }
TduxIPVersion TduxSocketConnection::IPVersion() const { return AddressInfo().IPVersion; }
