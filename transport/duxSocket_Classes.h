#pragma once
// The socket layer under the TCP components: a POSIX socket I/O handler with its input buffer, the
// OpenSSL 3 TLS handler, the HTTP CONNECT and SOCKS proxy stages, the throttle and traffic-log
// intercepts and the small TCP client object that ties them together; then the enumerations, TLS
// option bases, connection bases and component base shared by every socket component.
//
// Every socket is non-blocking; every wait is a poll on the socket together with an abort descriptor,
// so closing a connection from another thread wakes a connect, a handshake, a read or a write at once.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "duxBase_Classes.h"
#include "duxBase_Helpers.h"
#include "duxWebSocket_Classes_SyncObjs.h"

// ---- Enumerations ----------------------------------------------------------------------------

enum class TwsTLSVersions : unsigned char { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum class TwsTLSIOHandler : unsigned char { iohOpenSSL, iohSChannel };
// What a connection object carries.
enum class TduxTransport : unsigned char { trpTCP, trpHTTP2 };
enum class TtcpEOFScanBuffer : unsigned char { eofScanNone, eofScanLatestBytes, eofScanAllBytes };
enum class TduxIPVersion : unsigned char { Id_IPv4, Id_IPv6 };
enum class TduxIdStatus : unsigned char { hsResolving, hsConnecting, hsConnected, hsDisconnecting, hsDisconnected };
enum class TduxSocksVersion : unsigned char { svNoSocks, svSocks4, svSocks4A, svSocks5 };

// ---- Exceptions ------------------------------------------------------------------------------

inline constexpr const char* RSConnectionClosedGracefully = "Connection Closed Gracefully.";
inline constexpr const char* RSNotConnected = "Not Connected";
inline constexpr const char* RSStatusDisconnected = "Disconnected.";
inline constexpr const char* RSConnectTimeout = "Connect timed out.";
inline constexpr const char* RSTLSHandshakeTimeout =
    "Connect timed out: the server did not complete the TLS handshake.";
inline constexpr const char* RSReadTimeout = "Read timed out.";
inline constexpr const char* RSSSLConnectError = "Error connecting with SSL.";

class EIdException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
// Failures that are part of normal operation (the peer closing the connection).
class EIdSilentException : public EIdException {
public:
  using EIdException::EIdException;
};
class EIdConnClosedGracefully : public EIdSilentException {
public:
  EIdConnClosedGracefully() : EIdSilentException(RSConnectionClosedGracefully) {}
};
class EIdClosedSocket : public EIdException {
public:
  EIdClosedSocket() : EIdException(RSStatusDisconnected) {}
};
class EIdNotConnected : public EIdException {
public:
  EIdNotConnected() : EIdException(RSNotConnected) {}
};
// "Socket Error # <errno>" CR LF <system text>.
class EIdSocketError : public EIdException {
public:
  explicit EIdSocketError(int aLastError);
  EIdSocketError(int aLastError, const std::string& aMessage) : EIdException(aMessage), LastError(aLastError) {}
  int LastError;
};
class EIdConnectTimeout : public EIdException {
public:
  EIdConnectTimeout() : EIdException(RSConnectTimeout) {}
  explicit EIdConnectTimeout(const std::string& aMessage) : EIdException(aMessage) {}
};
class EIdReadTimeout : public EIdException {
public:
  EIdReadTimeout() : EIdException(RSReadTimeout) {}
};
class EIdResolveError : public EIdException {
public:
  using EIdException::EIdException;
};
class EIdOSSLError : public EIdException {
public:
  using EIdException::EIdException;
};
// The handshake failed; the message holds OpenSSL's reason and, for a refused certificate, why.
class EIdOSSLConnectError : public EIdOSSLError {
public:
  using EIdOSSLError::EIdOSSLError;
};
class EIdProxyError : public EIdException {
public:
  using EIdException::EIdException;
};
class EIdHTTPProxyError : public EIdProxyError {
public:
  EIdHTTPProxyError(int aStatus, const std::string& aMessage) : EIdProxyError(aMessage), Status(aStatus) {}
  int Status;
};
class EIdSocksError : public EIdProxyError {
public:
  using EIdProxyError::EIdProxyError;
};
class EIdSocksAuthError : public EIdSocksError {
public:
  using EIdSocksError::EIdSocksError;
};

// ---- Intercepts ------------------------------------------------------------------------------

// A stage that sees every chunk of application bytes going out and coming in (after TLS decryption).
// Chained through Intercept: each stage passes the chunk on to the next one.
class TduxIdConnectionIntercept {
public:
  virtual ~TduxIdConnectionIntercept() = default;
  std::shared_ptr<TduxIdConnectionIntercept> Intercept;  // next stage

  void NotifyConnect();
  void NotifyDisconnect();
  void NotifyReceive(std::string_view aChunk);
  void NotifySend(std::string_view aChunk);
  // Ends any wait of the chain at once (the connection is going away) / re-arms it for a new connection.
  void NotifyCancel();
  void NotifyReset();

protected:
  virtual void Connect() {}
  virtual void Disconnect() {}
  virtual void Receive(std::string_view) {}
  virtual void Send(std::string_view) {}
  virtual void Cancel() {}
  virtual void Reset() {}
};

// Holds each chunk back long enough to keep the traffic at BitsPerSec.
class TduxIdInterceptThrottler : public TduxIdConnectionIntercept {
public:
  std::atomic<int32_t> BitsPerSec{0};

protected:
  void Receive(std::string_view aChunk) override { Throttle(aChunk.size()); }
  void Send(std::string_view aChunk) override { Throttle(aChunk.size()); }
  void Cancel() override;
  void Reset() override;

private:
  void Throttle(std::size_t aBytes);
  std::mutex FLock;
  std::condition_variable FCond;
  bool FCancelled = false;
};

// Writes the raw traffic to a file: "Recv ", "Sent " and "Stat " lines with credentials masked.
class TduxIdLogFileIntercept : public TduxIdConnectionIntercept {
public:
  TduxIdLogFileClient& LogFile() { return FLogFile; }

protected:
  void Connect() override;
  void Disconnect() override;
  void Receive(std::string_view aChunk) override { FLogFile.LogReceivedData(aChunk); }
  void Send(std::string_view aChunk) override { FLogFile.LogSentData(aChunk); }

private:
  TduxIdLogFileClient FLogFile;
};

// ---- I/O handler -----------------------------------------------------------------------------

class TduxIdIOHandlerSocket;

// A proxy stage: negotiates the tunnel to the target over the freshly opened socket, ahead of TLS.
class TduxIdCustomTransparentProxy {
public:
  virtual ~TduxIdCustomTransparentProxy() = default;
  std::string Host;
  uint16_t Port = 0;
  std::string Username;
  std::string Password;
  virtual void Negotiate(TduxIdIOHandlerSocket& aHandler, const std::string& aHost, uint16_t aPort,
                         TduxIPVersion aIPVersion) = 0;
};

// HTTP CONNECT, with basic authentication when a user name is set.
class TduxIdConnectThroughHttpProxy : public TduxIdCustomTransparentProxy {
public:
  void Negotiate(TduxIdIOHandlerSocket& aHandler, const std::string& aHost, uint16_t aPort,
                 TduxIPVersion aIPVersion) override;
};

// SOCKS 4, 4A or 5; with a user name, SOCKS 4/4A send it as the user id and SOCKS 5 authenticates with
// user name and password.
class TduxIdSocksInfo : public TduxIdCustomTransparentProxy {
public:
  TduxSocksVersion Version = TduxSocksVersion::svSocks5;
  void Negotiate(TduxIdIOHandlerSocket& aHandler, const std::string& aHost, uint16_t aPort,
                 TduxIPVersion aIPVersion) override;

private:
  void NegotiateSocks4(TduxIdIOHandlerSocket& aHandler, const std::string& aHost, uint16_t aPort);
  void NegotiateSocks5(TduxIdIOHandlerSocket& aHandler, const std::string& aHost, uint16_t aPort);
};

// Whether aHost is an IPv4 or IPv6 address rather than a name (a TLS handler sends no server name for it and
// checks the certificate's IP addresses instead).
bool IsIPAddress(const std::string& aHost);

// What the TCP client hands to the handler for one connection attempt.
struct TduxIdConnectParams {
  std::string Host;
  uint16_t Port = 0;
  TduxIPVersion IPVersion = TduxIPVersion::Id_IPv4;
  int32_t ConnectTimeout = 0;  // ms; 0 or below: the system's own limit
  int32_t ReadTimeout = -1;    // ms; used for proxy and TLS negotiation when above 0
  bool UseNagle = false;
  uint16_t BoundPortMin = 0;
  uint16_t BoundPortMax = 0;
  int32_t LingerState = -1;  // seconds; below 0 leaves the system default
};

// A plain TCP socket with an input buffer. Reads are made by one thread at a time under ReadLock (the
// read thread); writes are serialised by their own lock, so a writer never waits for the read thread's
// polls.
class TduxIdIOHandlerSocket {
public:
  TduxIdIOHandlerSocket();
  virtual ~TduxIdIOHandlerSocket();
  TduxIdIOHandlerSocket(const TduxIdIOHandlerSocket&) = delete;
  TduxIdIOHandlerSocket& operator=(const TduxIdIOHandlerSocket&) = delete;

  // Resolves, connects (to the proxy when one is set), runs the proxy stage, then StartSession (TLS).
  // Raises the socket, proxy or TLS error; the handler is closed again on any failure.
  void Open(const TduxIdConnectParams& aParams);
  // Closes without notifying the peer. True when this call closed an open socket.
  bool Close();
  bool Opened() const { return FOpened.load(); }
  // Wakes every wait of this handler at once and makes them fail (the connection is going away),
  // also an Open that starts later, until ResetAbort.
  void Abort();
  void ResetAbort();

  // Waits up to aTimeoutMs for bytes (or until aWakeFd becomes readable) and moves whatever arrived into
  // the input buffer. True when bytes were added. Raises socket and TLS errors; a closed handler returns
  // false. End of stream sets ClosedGracefully.
  bool CheckForDataOnSource(int aTimeoutMs, int aWakeFd = -1);
  // Raises EIdConnClosedGracefully once the peer has closed and the input buffer has been read.
  void CheckForDisconnect(bool aRaiseExceptionIfDisconnected = true, bool aIgnoreBuffer = false);
  bool ClosedGracefully() const { return FClosedGracefully.load(); }
  bool InputBufferIsEmpty() const;
  void InputBufferClear();
  TBytes InputBufferExtract();
  void WriteBufferClear() {}

  // Writes every byte or raises (EIdNotConnected, EIdSocketError, a TLS error).
  void Write(const uint8_t* aData, std::size_t aCount);
  void Write(const TBytes& aBytes) { Write(aBytes.data(), aBytes.size()); }

  std::recursive_mutex& ReadLock() { return FReadLock; }

  // Socket options of the open connection.
  void SetKeepAlive(bool aEnabled, int32_t aTimeMs, int32_t aIntervalMs);
  void SetSendTimeout(int32_t aMs);
  void SetReceiveTimeout(int32_t aMs);
  int32_t WriteTimeout() const { return FWriteTimeout.load(); }
  void SetWriteTimeout(int32_t aMs) { FWriteTimeout.store(aMs); }

  // Peer and local address of the open connection (as connected; behind a proxy the proxy's).
  std::string PeerIP() const;
  uint16_t PeerPort() const;
  std::string LocalIP() const;
  uint16_t LocalPort() const;
  TduxIPVersion IPVersion() const;

  virtual bool IsTLS() const { return false; }
  // The application protocol agreed in the TLS handshake; empty without TLS or without agreement.
  virtual std::string GetALPNProtocol() const { return {}; }

  // Set while the handler is closed; they take effect at the next Open.
  void SetIntercept(std::shared_ptr<TduxIdConnectionIntercept> aIntercept);
  std::shared_ptr<TduxIdConnectionIntercept> Intercept() const;
  void SetTransparentProxy(std::shared_ptr<TduxIdCustomTransparentProxy> aProxy);
  std::shared_ptr<TduxIdCustomTransparentProxy> TransparentProxy() const;
  // Called (outside every lock of the handler) after Close has closed an open socket.
  void SetOnClosed(std::function<void()> aHandler);

  // Raw blocking helpers over the plain socket for the proxy stages; each waits at most until the
  // negotiation deadline.
  void RawWriteAll(std::string_view aData);
  void RawReadExact(uint8_t* aBuffer, std::size_t aCount);
  uint8_t RawReadByte();

protected:
  // TLS hooks: run the handshake over the open socket / free the session.
  virtual void StartSession(const std::string& aHost) { (void)aHost; }
  virtual void EndSession() {}
  // Runs in Close while the socket is still open (its waits already woken), from any thread: a TLS handler
  // may say goodbye here, without waiting for the socket.
  virtual void BeforeClose() {}
  // Reads what is there without waiting: bytes read, 0 at end of stream, -1 when nothing is ready.
  virtual long RecvSome(uint8_t* aBuffer, std::size_t aCount);
  // Sends without waiting: bytes sent, or -1 when it must wait (aWaitForRead: for input, else output).
  virtual long SendSome(const uint8_t* aBuffer, std::size_t aCount, bool& aWaitForRead);
  // Decrypted bytes already waiting inside the TLS layer.
  virtual bool HasPendingInput();
  // Waits for the socket (POLLIN/POLLOUT) or aWakeFd until aTimeoutMs (below 0: no limit).
  // 1 = socket ready, 0 = timed out or woken, -1 = aborted.
  int WaitSocket(short aEvents, int aTimeoutMs, int aWakeFd = -1);
  // Milliseconds left for the connect negotiation (proxy, TLS); raises EIdReadTimeout once it is over.
  int NegotiationTimeLeft() const;
  bool Aborted() const { return FAborted.load(); }
  int Handle() const { return FFd; }

private:
  void CloseSocketLocked();
  void ConnectSocket(const TduxIdConnectParams& aParams, const std::string& aHost, uint16_t aPort);
  void ApplyOptions(const TduxIdConnectParams& aParams);
  bool ReadFromSource();

  int FFd = -1;
  int FAbortFd = -1;
  std::atomic<bool> FOpened{false};
  std::atomic<bool> FAborted{false};
  std::atomic<bool> FClosedGracefully{false};
  std::atomic<int32_t> FWriteTimeout{0};
  uint32_t FNegotiationStart = 0;
  int32_t FNegotiationLimit = 0;
  TduxIPVersion FIPVersion = TduxIPVersion::Id_IPv4;

  mutable std::mutex FFdLock;          // the descriptor's value and the addresses
  std::mutex FOpenLock;                // one Open or Close at a time
  std::recursive_mutex FReadLock;      // the reading side
  std::mutex FWriteLock;               // the writing side
  mutable std::mutex FBufferLock;      // the input buffer
  TBytes FInputBuffer;
  std::unique_ptr<uint8_t[]> FReadChunk;  // used by the reading side only
  std::string FPeerIP, FLocalIP;
  uint16_t FPeerPort = 0, FLocalPort = 0;

  std::shared_ptr<TduxIdConnectionIntercept> FIntercept;
  std::shared_ptr<TduxIdCustomTransparentProxy> FTransparentProxy;
  std::function<void()> FOnClosed;
};

// Base of the TLS handlers. A new handler is in pass-through (plain) until the owner switches it off.
class TduxIdSSLIOHandlerSocketBase : public TduxIdIOHandlerSocket {
public:
  bool PassThrough() const { return FPassThrough.load(); }
  void SetPassThrough(bool aValue) { FPassThrough.store(aValue); }
  bool IsTLS() const override { return !PassThrough(); }

private:
  std::atomic<bool> FPassThrough{true};
};

struct ssl_ctx_st;
struct ssl_st;

// OpenSSL's objects owned by a handle that frees them (SSL_CTX_free, SSL_free).
struct TduxSSLCtxFree {
  void operator()(ssl_ctx_st* aCtx) const;
};
struct TduxSSLFree {
  void operator()(ssl_st* aSSL) const;
};
using TduxSSLCtxPtr = std::unique_ptr<ssl_ctx_st, TduxSSLCtxFree>;
using TduxSSLPtr = std::unique_ptr<ssl_st, TduxSSLFree>;

// TLS client over OpenSSL 3. Settings are read at the handshake.
class TduxIdSSLIOHandlerSocketOpenSSL : public TduxIdSSLIOHandlerSocketBase {
public:
  TduxIdSSLIOHandlerSocketOpenSSL() = default;
  ~TduxIdSSLIOHandlerSocketOpenSSL() override;

  // tlsUndefined allows TLS 1.0 to 1.3 (OpenSSL's security level may still refuse the oldest).
  TwsTLSVersions SSLVersion = TwsTLSVersions::tlsUndefined;
  std::vector<std::string> ALPNProtocols;
  std::string RootCertFile;  // empty: the system's trusted roots
  std::string CertFile;
  std::string KeyFile;
  // The chain and the host name are checked.
  bool VerifyPeer = true;
  int32_t VerifyDepth = 0;  // 0: OpenSSL's default depth
  // Supplies the key file's password; the terminal is never asked.
  std::function<std::string()> OnGetPassword;

  std::string GetALPNProtocol() const override;
  // The protocol version agreed ("TLSv1.3" ...), empty without a session.
  std::string GetProtocolVersion() const;

protected:
  void StartSession(const std::string& aHost) override;
  void EndSession() override;
  long RecvSome(uint8_t* aBuffer, std::size_t aCount) override;
  long SendSome(const uint8_t* aBuffer, std::size_t aCount, bool& aWaitForRead) override;
  bool HasPendingInput() override;

private:
  TduxSSLCtxPtr CreateContext();
  std::mutex FSSLLock;  // one OpenSSL call on the session at a time
  TduxSSLCtxPtr FCtx;
  TduxSSLPtr FSSL;
  mutable std::mutex FInfoLock;
  std::string FALPN;
  std::string FProtocolVersion;
};

// ---- TCP client ------------------------------------------------------------------------------

// One outgoing TCP connection through the I/O handler in use (the own plain one or a TLS handler).
class TduxIdTCPClient {
public:
  TduxIdTCPClient();
  ~TduxIdTCPClient();
  TduxIdTCPClient(const TduxIdTCPClient&) = delete;
  TduxIdTCPClient& operator=(const TduxIdTCPClient&) = delete;

  // Settings of the next Connect.
  void SetParams(const TduxIdConnectParams& aParams);
  TduxIdConnectParams Params() const;

  std::shared_ptr<TduxIdIOHandlerSocket> IOHandler() const;
  // nullptr: back to the own plain handler.
  void SetIOHandler(std::shared_ptr<TduxIdIOHandlerSocket> aHandler);

  // Opens the connection, then calls OnConnected on this thread. Raises on failure.
  void Connect();
  // Closes without notifying the peer; OnStatus(hsDisconnected) follows when a connection was open.
  void Disconnect(bool aNotifyPeer);
  bool Connected() const;
  // Wakes and fails a Connect in progress on another thread (or one that starts before ResetAbort).
  void Abort();
  void ResetAbort();

  // Assign before the first Connect.
  std::function<void()> OnConnected;
  std::function<void(TduxIdStatus aStatus, const std::string& aText)> OnStatus;

private:
  void HookHandler(const std::shared_ptr<TduxIdIOHandlerSocket>& aHandler);
  mutable std::mutex FLock;
  TduxIdConnectParams FParams;
  std::shared_ptr<TduxIdIOHandlerSocket> FOwnHandler;
  std::shared_ptr<TduxIdIOHandlerSocket> FIOHandler;
};

// ---- Options shared by socket components -----------------------------------------------------

class TduxSocketTLS_Options_Base {
public:
  virtual ~TduxSocketTLS_Options_Base() = default;
  std::string CertFile;
  std::string KeyFile;
  std::string Password;
  std::string RootCertFile;
  bool VerifyCertificate = true;
  int32_t VerifyDepth = 0;
  TwsTLSVersions Version = TwsTLSVersions::tlsUndefined;
  std::vector<std::string> ALPNProtocols;
  TwsTLSIOHandler IOHandler = TwsTLSIOHandler::iohOpenSSL;
  void Assign(const TduxSocketTLS_Options_Base& aSource);
};

class TduxOpenSSLClient_Options : public TduxSocketOpenSSL_Options {};

enum class TduxSChannelCertStorePath : unsigned char { scspStoreCurrentUser, scspStoreLocalMachine };
enum class TduxSChannelCertStoreName : unsigned char { scsnMY, scsnRoot, scsnTrust, scsnCA };

class TduxSChannelClient_Options {
public:
  std::string CertHash;
  TduxSChannelCertStorePath CertStorePath = TduxSChannelCertStorePath::scspStoreCurrentUser;
  TduxSChannelCertStoreName CertStoreName = TduxSChannelCertStoreName::scsnMY;
  std::string CipherList;
  void Assign(const TduxSChannelClient_Options& aSource) {
    CertHash = aSource.CertHash;
    CertStorePath = aSource.CertStorePath;
    CertStoreName = aSource.CertStoreName;
    CipherList = aSource.CipherList;
  }
};

class TduxSocketTLS_Options : public TduxSocketTLS_Options_Base {
public:
  TduxOpenSSLClient_Options OpenSSL_Options;
  TduxSChannelClient_Options SChannel_Options;
  void Assign(const TduxSocketTLS_Options& aSource);
};

// ---- Reading the TLS options ----------------------------------------------------------------

// Every TLS back end (the OpenSSL handler here, the HTTP/1.1 client's) reads the options through these, so
// one setting means the same on each.

// The protocol versions a Version setting allows: exactly the version named, TLS 1.0 to 1.3 when undefined.
struct TduxTLSVersionRange {
  TwsTLSVersions Min = TwsTLSVersions::tls1_0;
  TwsTLSVersions Max = TwsTLSVersions::tls1_3;
};
TduxTLSVersionRange TLSVersionRange(TwsTLSVersions aVersion);

// What is checked of the server's certificate: its chain against the trusted roots and its name against the
// host connected to. VerifyCertificate switches both; there is no setting that checks only one.
struct TduxTLSVerification {
  bool Chain = true;
  bool HostName = true;
};
TduxTLSVerification TLSVerificationOf(const TduxSocketTLS_Options_Base& aOptions);

// Whether a client built on OpenSSL alone (the HTTP/1.1 client) has the TLS back end. The TCP client has both
// back ends: the system's TLS provider is its own handler (duxTLS_System).
bool TLSHandlerAvailable(TwsTLSIOHandler aKind);

// ---- Lifetime guard --------------------------------------------------------------------------

// Keeps calls that were handed to other threads (queued event deliveries, timer ticks) from reaching a
// component that is gone: such a call enters the guard first and does nothing once the guard is dead.
class TduxLifeGuard {
public:
  // False once Kill has been called.
  bool Enter();
  void Leave();
  // Marks the guard dead and waits until no other thread is inside.
  void Kill();
  bool Alive() const;

private:
  mutable std::mutex FLock;
  std::condition_variable FCond;
  bool FAlive = true;
  std::vector<std::thread::id> FInside;
};

class TduxLifeScope {
public:
  explicit TduxLifeScope(const std::shared_ptr<TduxLifeGuard>& aGuard) : FGuard(aGuard), FEntered(aGuard && aGuard->Enter()) {}
  ~TduxLifeScope() {
    if (FEntered) FGuard->Leave();
  }
  TduxLifeScope(const TduxLifeScope&) = delete;
  TduxLifeScope& operator=(const TduxLifeScope&) = delete;
  explicit operator bool() const { return FEntered; }

private:
  std::shared_ptr<TduxLifeGuard> FGuard;
  bool FEntered;
};

// An event property: assigned from any thread, read as a copy by the thread that raises it.
template <class F>
class TduxEventProperty {
public:
  void Set(F aHandler) {
    std::lock_guard<std::mutex> g(FLock);
    FHandler = std::move(aHandler);
  }
  F Get() const {
    std::lock_guard<std::mutex> g(FLock);
    return FHandler;
  }
  bool Assigned() const {
    std::lock_guard<std::mutex> g(FLock);
    return static_cast<bool>(FHandler);
  }
  TduxEventProperty& operator=(F aHandler) {
    Set(std::move(aHandler));
    return *this;
  }

private:
  mutable std::mutex FLock;
  F FHandler;
};

// ---- Component base --------------------------------------------------------------------------

class TduxSocketComponent_Base : public TduxComponent_Base {
public:
  TduxSocketComponent_Base();
  ~TduxSocketComponent_Base() override;

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents.store(aValue); }

protected:
  // Six locks for derived classes, by index 0..5.
  TduxCriticalSection& CSArray(std::size_t aIndex) { return *FCSArray.at(aIndex); }
  std::array<std::unique_ptr<TduxCriticalSection>, 6> FCSArray;
  mutable TduxCriticalSection FCS;
  std::atomic<TwsNotifyEvent> FNotifyEvents;
  std::shared_ptr<TduxLifeGuard> FLife;
};

// ---- Connection bases ------------------------------------------------------------------------

class TduxSocketConnection_Base : public std::enable_shared_from_this<TduxSocketConnection_Base> {
public:
  explicit TduxSocketConnection_Base(TduxTransport aTransport) : FTransport(aTransport) {}
  virtual ~TduxSocketConnection_Base() = default;
  TduxSocketConnection_Base(const TduxSocketConnection_Base&) = delete;
  TduxSocketConnection_Base& operator=(const TduxSocketConnection_Base&) = delete;

  // A new GUID text on first request, the same afterwards.
  std::string GUID() const;
  TduxTransport Transport() const { return FTransport; }

  bool Disconnected() const { return FDisconnected.load(); }
  void SetDisconnected(bool aValue) { FDisconnected.store(aValue); }
  bool MustDisconnect() const { return FMustDisconnect.load(); }
  void SetMustDisconnect(bool aValue) { FMustDisconnect.store(aValue); }

  uint64_t BytesReceived() const { return FBytesReceived.load(); }
  uint64_t BytesSent() const { return FBytesSent.load(); }

  std::string LastError() const;
  std::exception_ptr LastException() const;
  void SetLastError(const std::string& aText, std::exception_ptr aException);

protected:
  void AddBytesReceived(uint64_t aCount) { FBytesReceived.fetch_add(aCount); }
  void AddBytesSent(uint64_t aCount) { FBytesSent.fetch_add(aCount); }

private:
  TduxTransport FTransport;
  mutable std::mutex FLock;
  mutable std::string FGUID;
  std::string FLastError;
  std::exception_ptr FLastException;
  std::atomic<bool> FDisconnected{false};
  std::atomic<bool> FMustDisconnect{false};
  std::atomic<uint64_t> FBytesReceived{0};
  std::atomic<uint64_t> FBytesSent{0};
};

class TduxSocketConnection : public TduxSocketConnection_Base {
public:
  using TduxSocketConnection_Base::TduxSocketConnection_Base;

  // Read once from the socket and kept.
  std::string PeerIP() const;
  uint16_t PeerPort() const;
  std::string LocalIP() const;
  uint16_t LocalPort() const;
  TduxIPVersion IPVersion() const;

  virtual std::string GetALPNProtocol() const { return {}; }
  // Writes every byte or raises.
  virtual void Write(const TBytes& aBytes) = 0;
  // Drops the connection without notifying the peer.
  virtual void DisconnectPeer() = 0;

protected:
  struct TAddressInfo {
    std::string PeerIP, LocalIP;
    uint16_t PeerPort = 0, LocalPort = 0;
    TduxIPVersion IPVersion = TduxIPVersion::Id_IPv4;
  };
  virtual TAddressInfo ReadAddressInfo() const = 0;

private:
  const TAddressInfo& AddressInfo() const;
  mutable std::once_flag FAddressOnce;
  mutable TAddressInfo FAddress;
};
