#include "duxTCP_Client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

// Disconnect wait of a command and of a direct tcmActive.
constexpr int32_t kCommandWait = 10000;
// How long the read thread sleeps on its wake-up descriptor when it has no socket to read.
constexpr int kIdleWait = 100;

}  // namespace

// ---- Commands --------------------------------------------------------------------------------

TduxQueueCommand::TduxQueueCommand(TduxTCPCommands aCommand, TBytes aBytes)
    : Command(aCommand), Bytes(std::move(aBytes)) {
  // Each command gets a fresh GUID text as its ID.
  SetID(NewGuidText());
}

// Pops the oldest command under the queue's lock and passes ownership to the caller. On an empty
// queue it returns an empty pointer, which ends the loop in DoProcessCommands. The list holds base
// items, so the entry is cast back through TduxQueueItemBase.
std::unique_ptr<TduxQueueCommand> TduxQueueCommands::TakeFirst() {
  auto& list = LockList();
  std::unique_ptr<TduxQueueCommand> item;
  if (!list.empty()) {
    item.reset(static_cast<TduxQueueCommand*>(static_cast<TduxQueueItemBase*>(list.front())));
    list.erase(list.begin());
  }
  UnlockList();
  return item;
}

// ---- Read thread -----------------------------------------------------------------------------

TduxTCPReadThread::TduxTCPReadThread(TduxTCPCLient_Common& aOwner, std::shared_ptr<TduxIdTCPClient> aClient)
    : TduxIdThread(true, true, "TCPRead"), FOwner(aOwner), FClient(std::move(aClient)) {
  // The eventfd is the wake-up channel: Wake writes to it, while poll in Run and
  // CheckForDataOnSource watch it, so SetReading, Stop and new commands cut a sleep short.
  // Non-blocking mode lets DrainWake read until the descriptor is empty without stalling. The
  // descriptor exists before Start, so Run never sees an unset FWakeFd.
  FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FWakeFd < 0) throw EIdSocketError(errno);
  Start();
}

TduxTCPReadThread::~TduxTCPReadThread() {
  // Stop first so a sleeping Run returns at once, then wait in one-second slices until it has
  // ended. When the last reference is dropped on the read thread itself, it cannot wait for
  // itself, so the wait is skipped.
  Stop();
  // Run uses our members: it must have ended before they go.
  if (!IsCurrentThread()) {
    while (!WaitFor(1000)) {
    }
    ::close(FWakeFd);
  }
}

// The wake makes a change of FReading take effect on the next pass instead of after an idle wait
// of up to kIdleWait (100 ms).
void TduxTCPReadThread::SetReading(bool aValue) {
  FReading.store(aValue);
  Wake();
}

void TduxTCPReadThread::Wake() {
  // Adds 1 to the eventfd counter; writes interrupted by a signal are retried, and other failures
  // are not acted on.
  const uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(FWakeFd, &one, sizeof(one));
  } while (rc < 0 && errno == EINTR);
}

void TduxTCPReadThread::Stop() {
  // Terminate alone would only be seen once the current poll timed out; the wake ends that poll at
  // once.
  Terminate();
  Wake();
}

void TduxTCPReadThread::DrainWake() {
  // Reads the counter back to zero so the next poll blocks again instead of returning immediately;
  // the loop ends when read fails on the now-empty, non-blocking descriptor.
  uint64_t value;
  while (::read(FWakeFd, &value, sizeof(value)) > 0) {
  }
}

// One pass of the thread. DoReadThreadTick runs first on every pass, even when not reading or not
// connected, so queued commands are worked through while the thread idles.
void TduxTCPReadThread::Run() {
  if (Terminated()) return;
  FOwner.DoReadThreadTick(*this);
  if (Terminated()) return;

  // Sleeps up to kIdleWait ms or until Wake; the poll result is not needed because the next pass
  // checks everything again.
  auto idle = [this] {
    pollfd p{FWakeFd, POLLIN, 0};
    ::poll(&p, 1, kIdleWait);
  };
  if (!FReading.load()) {
    idle();
    return;
  }
  const bool commands = FOwner.TCPMode() == TduxTCPMode::tcpmCommands;
  const auto handler = FClient->IOHandler();
  if (!handler->Opened()) {
    // Closed from our side: nothing to report. In command mode the next connection reuses this thread.
    if (commands) {
      idle();
    } else {
      Terminate();
    }
    return;
  }
  try {
    // Only when nothing is buffered does it wait up to 10 ms for the socket, a wait that the wake
    // descriptor can end early. Buffered input goes to DoReadData, and the handler then checks
    // whether the socket has gone.
    if (handler->InputBufferIsEmpty()) handler->CheckForDataOnSource(10, FWakeFd);
    if (!handler->InputBufferIsEmpty()) FOwner.DoReadData(*this);
    handler->CheckForDisconnect(true);
  } catch (...) {
    // The thread's state changes before the error is reported: in command mode it stays alive but
    // stops reading until the next SetReading(true), and in default mode it ends after this pass.
    const auto e = std::current_exception();
    if (commands) {
      FReading.store(false);
    } else {
      Terminate();
    }
    FOwner.DoReadException(*this, e);
  }
}

// ---- Client ----------------------------------------------------------------------------------

TduxTCPCLient_Common::TduxTCPCLient_Common() = default;

TduxTCPCLient_Common::~TduxTCPCLient_Common() { Shutdown(); }

void TduxTCPCLient_Common::Shutdown() {
  // exchange makes the body run once, although both TduxTCPClient's destructor and this one call
  // it. Reconnects are ruled out first (watchdog disarmed, any attempt aborted by Deactivate);
  // then the timers and the read thread stop, and every retired thread is joined (aAll true).
  if (FShutdown.exchange(true)) return;
  SetDestroying();
  FWatchDogEnabled.store(false);
  Deactivate();
  DoStopWatchDog();
  DoStopHeartBeat();
  StopReadThread();
  ReapRetiredThreads(true);
  if (auto client = TCPClient()) client->Disconnect(false);
  // Timer ticks and queued deliveries that are still running finish before anything goes away.
  FLife->Kill();
  {
    std::lock_guard<std::mutex> g(FConnLock);
    // FTCPConnection is dropped only after FLife is dead, so no callback still in flight finds it
    // cleared under it.
    FTCPConnection.reset();
  }
  FCommands.Clear();
}

// ---- Properties ------------------------------------------------------------------------------

std::string TduxTCPCLient_Common::Host() const {
  // Returns a copy taken under FCS, so a concurrent SetHost cannot change the string while it is
  // read.
  std::lock_guard<TduxCriticalSection> g(FCS);
  return FHost;
}
void TduxTCPCLient_Common::SetHost(const std::string& aValue) {
  std::lock_guard<TduxCriticalSection> g(FCS);
  FHost = aValue;
}

// Each option block is copied out, or assigned in, whole under FCS, so a caller gets a snapshot
// that a concurrent setter cannot tear.
#define DUX_OPTION_ACCESSORS(Type, Name, Field)          \
  Type TduxTCPCLient_Common::Name() const {              \
    std::lock_guard<TduxCriticalSection> g(FCS);         \
    return Field;                                        \
  }                                                      \
  void TduxTCPCLient_Common::Set##Name(const Type& aValue) { \
    std::lock_guard<TduxCriticalSection> g(FCS);         \
    Field.Assign(aValue);                                \
  }

DUX_OPTION_ACCESSORS(TduxTCPKeepAlive, TCPKeepAlive, FTCPKeepAlive)
DUX_OPTION_ACCESSORS(TduxTCPLogFile, LogFile, FLogFile)
DUX_OPTION_ACCESSORS(TduxTCPThrottle, Throttle, FThrottle)
DUX_OPTION_ACCESSORS(TduxTCPProxy_Options, Proxy, FProxy)
DUX_OPTION_ACCESSORS(TduxTCPWatchDog_Options, WatchDog, FWatchDog)
DUX_OPTION_ACCESSORS(TduxTCPHeartBeat_Options, HeartBeat, FHeartBeat)
#undef DUX_OPTION_ACCESSORS

TduxTCPTLS_Options TduxTCPCLient_Common::TLSOptions() const {
  // Copied through Assign under FCS, like the other option blocks.
  std::lock_guard<TduxCriticalSection> g(FCS);
  TduxTCPTLS_Options copy;
  copy.Assign(FTLSOptions);
  return copy;
}

void TduxTCPCLient_Common::SetTLSOptions(const TduxTCPTLS_Options& aValue) {
  std::lock_guard<TduxCriticalSection> g(FCS);
  FTLSOptions.Assign(aValue);
}

// The returned shared_ptr keeps the connection alive for the caller even if FTCPConnection is
// reset meanwhile.
std::shared_ptr<TduxTCPConnectionClient> TduxTCPCLient_Common::Connection() const {
  std::lock_guard<std::mutex> g(FConnLock);
  return FTCPConnection;
}

std::shared_ptr<TduxIdTCPClient> TduxTCPCLient_Common::TCPClient() const {
  std::lock_guard<std::mutex> g(FClientLock);
  return FTCPClient;
}

std::shared_ptr<TduxTCPReadThread> TduxTCPCLient_Common::ReadThread() const {
  std::lock_guard<std::mutex> g(FClientLock);
  return FReadThread;
}

// False when there is no read thread at all.
bool TduxTCPCLient_Common::OnReadThread() const {
  const auto t = ReadThread();
  return t && t->IsCurrentThread();
}

// Reports whether a timer object exists, not whether it is enabled.
bool TduxTCPCLient_Common::WatchDogRunning() const {
  std::lock_guard<std::mutex> g(FTimerLock);
  return FWatchDogTimer != nullptr;
}

bool TduxTCPCLient_Common::HeartBeatRunning() const {
  std::lock_guard<std::mutex> g(FTimerLock);
  return FHeartBeatTimer != nullptr;
}

// ---- Active ----------------------------------------------------------------------------------

bool TduxTCPCLient_Common::Active() const {
  // While designing or loading only the stored flag counts; at run time the live socket decides,
  // so after a lost connection Active is false although FActive is still true.
  if (IsDesigning() || IsLoading()) return FActive.load();
  const auto client = TCPClient();
  return client && client->Connected();
}

// The flag is stored even while loading, so Loaded can apply it afterwards.
void TduxTCPCLient_Common::SetActive(bool aValue) {
  FActive.store(aValue);
  if (IsDesigning() || IsLoading()) return;
  if (aValue) {
    Activate();
  } else {
    Deactivate();
  }
}

void TduxTCPCLient_Common::Loaded() {
  // For example, with FActive true but no connection, Active() is false, so SetActive(true) runs
  // Activate.
  if (FActive.load() != Active()) SetActive(FActive.load());
}

std::shared_ptr<TduxIdTCPClient> TduxTCPCLient_Common::NewTCPClient() {
  // The callbacks capture this and a copy of FLife; the scope holds the component while a callback
  // runs, and the callback is skipped once Shutdown has killed FLife.
  auto client = std::make_shared<TduxIdTCPClient>();
  auto life = FLife;
  client->OnConnected = [this, life] {
    TduxLifeScope scope(life);
    if (scope) DoConnected();
  };
  client->OnStatus = [this, life](TduxIdStatus aStatus, const std::string& aText) {
    TduxLifeScope scope(life);
    if (!scope) return;
    try {
      DoStatus(aStatus, aText);
    } catch (...) {
      // Raised inside a close, which must finish; a failing disconnect handler is reported instead.
      ReportError(std::current_exception());
    }
  };
  return client;
}

void TduxTCPCLient_Common::ConfigureClient(TduxIdTCPClient& aClient) {
  // Reads each setting through its accessor. A port of 0 or 70000 raises "Invalid port
  // 70000."-style errors, which Activate's catch passes to ReportError.
  TduxIdConnectParams p;
  p.Host = Host();
  const int32_t port = Port();
  if (port < 1 || port > 65535) throw EIdException("Invalid port " + std::to_string(port) + ".");
  p.Port = static_cast<uint16_t>(port);
  p.IPVersion = IPVersion();
  p.ConnectTimeout = ConnectTimeout();
  p.ReadTimeout = ReadTimeout();
  p.UseNagle = UseNagle();
  p.BoundPortMin = BoundPortMin();
  p.BoundPortMax = BoundPortMax();
  p.LingerState = LingerState();
  aClient.SetParams(p);
}

void TduxTCPCLient_Common::ConfigureProxy(TduxIdIOHandlerSocket& aHandler) {
  // ProxyRouteOf rejects an out-of-range port of an enabled proxy. svNoSocks selects an HTTP
  // CONNECT stage, any other version a SOCKS stage; a disabled proxy clears the stage, which
  // matters when command mode reuses the client.
  const TduxProxyRoute route = ProxyRouteOf(Proxy());
  std::shared_ptr<TduxIdConnectThroughHttpProxy> http;
  std::shared_ptr<TduxIdSocksInfo> socks;
  if (route.Enabled) {
    std::shared_ptr<TduxIdCustomTransparentProxy> stage;
    if (route.Socks == TduxSocksVersion::svNoSocks) {
      http = std::make_shared<TduxIdConnectThroughHttpProxy>();
      stage = http;
    } else {
      socks = std::make_shared<TduxIdSocksInfo>();
      socks->Version = route.Socks;
      stage = socks;
    }
    stage->Host = route.Host;
    stage->Port = route.Port;
    stage->Username = route.Username;
    stage->Password = route.Password;
    aHandler.SetTransparentProxy(stage);
  } else {
    aHandler.SetTransparentProxy(nullptr);
  }
  // At most one of the two is non-null; the stages of the previous attempt are replaced.
  std::lock_guard<std::mutex> g(FClientLock);
  FProxyHTTP = http;
  FProxySocks = socks;
}

void TduxTCPCLient_Common::ConfigureIntercepts(TduxIdIOHandlerSocket& aHandler) {
  // The log intercept exists only when logging is enabled and a file name is set, and its file is
  // opened now, before the connect.
  const auto throttle = Throttle();
  const auto logFile = LogFile();
  std::shared_ptr<TduxIdLogFileIntercept> log;
  if (logFile.Enabled && !logFile.FileName.empty()) {
    log = std::make_shared<TduxIdLogFileIntercept>();
    log->LogFile().SetFileName(logFile.FileName);
    log->LogFile().Open();
  }
  std::shared_ptr<TduxIdInterceptThrottler> throttler;
  if (throttle.Enabled) {
    throttler = std::make_shared<TduxIdInterceptThrottler>();
    throttler->BitsPerSec.store(throttle.BitsPerSec);
  }
  // With both, the log stage sits behind the throttle.
  if (throttler) {
    // With a throttle only, log is null and the chain ends at the throttler.
    throttler->Intercept = log;
    aHandler.SetIntercept(throttler);
  } else {
    aHandler.SetIntercept(log);
  }
  std::lock_guard<std::mutex> g(FClientLock);
  FThrottler = throttler;
  FLogIntercept = log;
}

void TduxTCPCLient_Common::Activate() {
  // No attempt starts while the component is being destroyed or shut down.
  if (IsDestroying() || FShutdown.load()) return;
  {
    std::lock_guard<std::mutex> g(FConnLock);
    // One attempt at a time: a second caller leaves it to the attempt in progress.
    if (FConnecting.load()) return;
    // FAbortRequested is reset under the same lock under which Deactivate reads FConnecting, so
    // any abort requested from here on is seen by this attempt.
    FAbortRequested.store(false);
    FConnecting.store(true);
  }
  // Its destructor clears FConnecting on every way out (early return, success or exception) and
  // wakes Connect's waiter, so a failed attempt ends that wait.
  struct TAttemptEnd {
    TduxTCPCLient_Common& Owner;
    ~TAttemptEnd() {
      {
        std::lock_guard<std::mutex> g(Owner.FConnLock);
        Owner.FConnecting.store(false);
      }
      Owner.FConnCond.notify_all();
    }
  } attemptEnd{*this};

  try {
    // Already connected: nothing to do, and attemptEnd still clears the flag.
    if (const auto current = TCPClient(); current && current->Connected()) return;
    const bool commands = TCPMode() == TduxTCPMode::tcpmCommands;

    // 1. A fresh TLS handler each time and, in default mode, a fresh client with its own read thread.
    if (!commands) StopReadThread();
    // Joins only the retired threads that have finished; the others wait for a later call.
    ReapRetiredThreads(false);
    std::shared_ptr<TduxIdTCPClient> client;
    {
      std::lock_guard<std::mutex> g(FClientLock);
      FHandlerSSL.reset();
      // In command mode the existing client is kept, because the read thread that outlives
      // reconnects holds it and reads from it.
      if (!commands || !FTCPClient) FTCPClient = NewTCPClient();
      client = FTCPClient;
    }
    // 2. TLS.
    std::shared_ptr<TduxIdSSLIOHandlerSocketBase> ssl;
    if (TLS()) {
      ssl = DoCreateSSLHandler();
      std::lock_guard<std::mutex> g(FClientLock);
      FHandlerSSL = ssl;
    }
    // With TLS off ssl is null; the handler used below is read back from the client rather than
    // taken from ssl.
    client->SetIOHandler(ssl);
    // 3.-5. Settings, proxy stage, intercepts.
    ConfigureClient(*client);
    const auto handler = client->IOHandler();
    ConfigureProxy(*handler);
    ConfigureIntercepts(*handler);
    // 6.
    FWatchDogEnabled.store(WatchDog().Enabled && !FAbortRequested.load());
    // 7. An Active := false from here on fails the attempt at once.
    client->ResetAbort();
    // Checked on both sides of Connect: an Abort that Deactivate issued before ResetAbort is wiped
    // by it, so only this flag still shows it.
    if (FAbortRequested.load()) return;
    client->Connect();
    if (FAbortRequested.load()) {
      // Active := false arrived while we were connecting: it wins.
      client->Disconnect(false);
      return;
    }
    // Default mode: one new thread per connection. If it cannot be made (for example eventfd
    // fails), the socket just opened is closed before the error goes on to the outer catch.
    if (!commands) {
      try {
        auto thread = std::make_shared<TduxTCPReadThread>(*this, client);
        thread->SetReading(true);
        std::lock_guard<std::mutex> g(FClientLock);
        FReadThread = thread;
      } catch (...) {
        client->Disconnect(false);
        throw;
      }
    } else {
      // Command mode: the thread is reused, its reading having been switched off by DoStopReading
      // or a read error; SetReading(true) resumes it.
      auto thread = ReadThread();
      if (!thread) {
        thread = std::make_shared<TduxTCPReadThread>(*this, client);
        std::lock_guard<std::mutex> g(FClientLock);
        FReadThread = thread;
      }
      thread->SetReading(true);
    }
  } catch (...) {
    // 8. Nothing reaches the caller.
    ReportError(std::current_exception());
    // A failed attempt arms the watchdog so the connect is retried after WatchDog.Interval
    // seconds, unless Active := false has aborted it.
    if (FWatchDogEnabled.load() && !FAbortRequested.load()) DoStartWatchDog();
  }
}

void TduxTCPCLient_Common::Deactivate() {
  // Disarmed first, so the disconnect caused here does not re-arm the watchdog in DoDisconnected.
  FWatchDogEnabled.store(false);
  bool connecting;
  {
    std::lock_guard<std::mutex> g(FConnLock);
    connecting = FConnecting.load();
    if (connecting) FAbortRequested.store(true);
  }
  if (connecting) {
    // Abort cuts a Connect in progress short; Activate then sees FAbortRequested.
    if (auto client = TCPClient()) client->Abort();
  }
  // A running watchdog would undo the disconnect on its next tick.
  DoStopWatchDog();
  const auto connection = Connection();
  // FDisconnecting is true while DoDisconnected notifies, so a Deactivate from inside the
  // disconnect handler returns here.
  if (!connection || FDisconnecting.load()) return;
  // Only in neNoSync mode is reading stopped before the close.
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) DoStopReading();
  const auto& handler = connection->Handler();
  // The buffers are emptied so no pending write goes out and no stale input is delivered; Close
  // then leads to the disconnect status and DoDisconnected.
  handler->WriteBufferClear();
  handler->InputBufferClear();
  handler->Close();
}

// Returns false at once when no timeout is given. Connect(5000) waits up to 5 s and returns true
// only if a connection object was bound; a failed attempt clears FConnecting, which ends the wait
// early with false.
bool TduxTCPCLient_Common::Connect(int32_t aTimeout) {
  SetActive(true);
  if (aTimeout <= 0) return false;
  std::unique_lock<std::mutex> g(FConnLock);
  FConnCond.wait_for(g, std::chrono::milliseconds(aTimeout),
                     [this] { return FTCPConnection != nullptr || !FConnecting.load(); });
  return FTCPConnection != nullptr;
}

// Without a timeout it only reports whether the connection object is already gone; with one it
// waits until DoDisconnected or TakeConnection clears it.
bool TduxTCPCLient_Common::Disconnect(int32_t aTimeout) {
  SetActive(false);
  std::unique_lock<std::mutex> g(FConnLock);
  if (aTimeout > 0) {
    FConnCond.wait_for(g, std::chrono::milliseconds(aTimeout), [this] { return FTCPConnection == nullptr; });
  }
  return FTCPConnection == nullptr;
}

// ---- Connected and disconnected --------------------------------------------------------------

void TduxTCPCLient_Common::DoConnected() {
  // Runs from the client's OnConnected. A negative write timeout is passed on as 0; with SChannel
  // and a negative read timeout a 10 ms receive timeout is set. Errors are reported, not raised
  // into the client's connect.
  try {
    const auto client = TCPClient();
    if (!client) return;
    const auto handler = client->IOHandler();
    const int32_t writeTimeout = WriteTimeout();
    handler->SetWriteTimeout(writeTimeout > 0 ? writeTimeout : 0);
    if (writeTimeout > 0) handler->SetSendTimeout(writeTimeout);
    if (TLSOptions().IOHandler == TwsTLSIOHandler::iohSChannel && ReadTimeout() < 0) handler->SetReceiveTimeout(10);
    const auto keepAlive = TCPKeepAlive();
    if (keepAlive.Enabled) handler->SetKeepAlive(true, keepAlive.Time, keepAlive.Interval);
    DoCreateConnection();
  } catch (...) {
    ReportError(std::current_exception());
  }
}

void TduxTCPCLient_Common::DoCreateConnection() {
  // The connection wraps the current client, whose I/O handler it keeps.
  auto connection = std::make_shared<TduxTCPConnectionClient>(TCPClient());
  BindConnection(connection);
  NotifyConnect(connection);
}

// The hooks are set before FTCPConnection is published, so whatever finds the connection there
// finds it wired.
void TduxTCPCLient_Common::BindConnection(const std::shared_ptr<TduxTCPConnectionClient>& aConnection) {
  auto life = FLife;
  aConnection->OnBinaryReceived = [this, life](TduxTCPConnection_Base& aConn, TduxBytesStream& aData) {
    TduxLifeScope scope(life);
    if (scope) DoBinaryReceived(aConn, aData);
  };
  aConnection->OnBeforeDisconnect = [this, life](TduxTCPConnection_Base& aConn) {
    TduxLifeScope scope(life);
    if (scope) DoBeforeDisconnect(aConn);
  };
  {
    std::lock_guard<std::mutex> g(FConnLock);
    FTCPConnection = aConnection;
  }
  FConnCond.notify_all();
  // Closed again before it was bound: its disconnect notice found no connection object to announce.
  if (!aConnection->Handler()->Opened()) DoDisconnected();
}

// Clears FTCPConnection under the lock and wakes waiters; the caller receives the connection that
// was bound, or null.
std::shared_ptr<TduxTCPConnectionClient> TduxTCPCLient_Common::TakeConnection() {
  std::shared_ptr<TduxTCPConnectionClient> connection;
  {
    std::lock_guard<std::mutex> g(FConnLock);
    connection.swap(FTCPConnection);
  }
  FConnCond.notify_all();
  return connection;
}

void TduxTCPCLient_Common::DoStatus(TduxIdStatus aStatus, const std::string&) {
  // Other statuses are ignored.
  if (aStatus == TduxIdStatus::hsDisconnected) DoDisconnected();
}

void TduxTCPCLient_Common::DoDisconnected() {
  const auto connection = Connection();
  // Only the connection whose socket has closed, and only once.
  if (!connection || connection->Handler()->Opened() || !connection->BeginDisconnectNotice()) return;
  // Heartbeats end with the connection.
  DoStopHeartBeat();
  {
    // Its destructor runs even when DoConnectionLost or the disconnect handler raises:
    // FDisconnecting is cleared, and FTCPConnection is dropped only if it still is this
    // connection, so one bound meanwhile by a reconnect stays.
    struct TForget {
      TduxTCPCLient_Common& Owner;
      const std::shared_ptr<TduxTCPConnectionClient>& Connection;
      ~TForget() {
        Owner.FDisconnecting.store(false);
        {
          std::lock_guard<std::mutex> g(Owner.FConnLock);
          if (Owner.FTCPConnection == Connection) Owner.FTCPConnection.reset();
        }
        Owner.FConnCond.notify_all();
      }
    } forget{*this, connection};
    DoConnectionLost(connection);
    // Set only around NotifyDisconnect, for the early return in Deactivate.
    FDisconnecting.store(true);
    NotifyDisconnect(connection);
  }
  // A lost connection (not one we dropped: that disarms the watchdog) re-arms the watchdog while attempts
  // remain.
  if (WatchDogEnabled() && !IsDestroying()) {
    const auto options = WatchDog();
    // With Attempts 0 the watchdog is always re-armed; with Attempts 3 and three attempts counted
    // it is not.
    if (options.Attempts == 0 || WatchDogAttempts() < options.Attempts) DoStartWatchDog();
  }
}

// A hook for derived components; it does nothing here.
void TduxTCPCLient_Common::DoConnectionLost(const std::shared_ptr<TduxTCPConnectionClient>&) {}

// Reached through the connection's before-disconnect notice, for example from DisconnectPeer.
void TduxTCPCLient_Common::DoBeforeDisconnect(TduxTCPConnection_Base&) { DoStopReadingIfDirect(); }

void TduxTCPCLient_Common::DoStopReadingIfDirect() {
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) DoStopReading();
}

void TduxTCPCLient_Common::DoBinaryReceived(TduxTCPConnection_Base& aConnection, TduxBytesStream& aData) {
  // LastBinary is set before the event, so the handler can read it; shared_from_this requires the
  // connection to be owned by a shared_ptr, as DoCreateConnection makes it.
  aConnection.SetLastBinary(aData);
  NotifyBinary(std::dynamic_pointer_cast<TduxTCPConnection>(aConnection.shared_from_this()), aData);
}

void TduxTCPCLient_Common::ReportError(std::exception_ptr aException) {
  // The error goes to the current connection, which may be null.
  DoError(Connection(), ExceptionMessage(aException), aException);
}

// ---- Reading ---------------------------------------------------------------------------------

void TduxTCPCLient_Common::DoStopReading() {
  // Marks the connection to be dropped. Command mode only pauses reading; default mode stops the
  // thread and waits up to kCommandWait (10 s), except on the read thread itself, which cannot
  // wait for itself, or with SChannel.
  if (const auto connection = Connection()) connection->SetMustDisconnect(true);
  const auto thread = ReadThread();
  if (!thread) return;
  if (TCPMode() == TduxTCPMode::tcpmCommands) {
    thread->SetReading(false);
    return;
  }
  thread->Stop();
  if (!thread->IsCurrentThread() && TLSOptions().IOHandler != TwsTLSIOHandler::iohSChannel) {
    thread->WaitFor(kCommandWait);
  }
}

void TduxTCPCLient_Common::StopReadThread() {
  // Swapped out under the lock, so from here ReadThread() returns null to everyone else.
  std::shared_ptr<TduxTCPReadThread> thread;
  {
    std::lock_guard<std::mutex> g(FClientLock);
    thread.swap(FReadThread);
  }
  if (!thread) return;
  thread->Stop();
  // Not joined here: it may be the calling thread, or busy handing an event to the thread that calls us.
  // It keeps its own client alive and ends after its current pass; ReapRetiredThreads joins it.
  std::lock_guard<std::mutex> g(FClientLock);
  FRetired.push_back(std::move(thread));
}

// aAll true takes every retired thread, false only those that have finished; the calling thread is
// skipped either way because it cannot join itself.
void TduxTCPCLient_Common::ReapRetiredThreads(bool aAll) {
  std::vector<std::shared_ptr<TduxTCPReadThread>> reap;
  {
    std::lock_guard<std::mutex> g(FClientLock);
    for (auto it = FRetired.begin(); it != FRetired.end();) {
      if (!(*it)->IsCurrentThread() && (aAll || (*it)->Finished())) {
        reap.push_back(std::move(*it));
        it = FRetired.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined here, not left to the destructors: a copy held for a moment elsewhere (the thread itself may hold
  // one) would let the last reference, and with it the join, go to a thread that no longer waits for it.
  for (const auto& thread : reap) thread->StopAndJoin();
  reap.clear();
}

void TduxTCPCLient_Common::DoReadThreadTick(TduxTCPReadThread& aThread) {
  // Drained before the commands: a Wake that arrives while they run leaves the counter set, so the
  // next poll returns at once and the new command is handled on the next pass.
  aThread.DrainWake();
  if (TCPMode() == TduxTCPMode::tcpmCommands && !IsDestroying()) DoProcessCommands();
}

void TduxTCPCLient_Common::DoReadData(TduxTCPReadThread& aThread) {
  if (IsDestroying()) return;
  const auto connection = Connection();
  // The handler comparison catches bytes read by a retired thread's client after a newer
  // connection has been bound.
  if (!connection || connection->Disconnected() || connection->Handler() != aThread.Client()->IOHandler()) {
    // Nobody to hand the bytes to; dropping them keeps the read loop from spinning on a full buffer.
    aThread.Client()->IOHandler()->InputBufferClear();
    return;
  }
  // Marks that a read is delivering data for as long as ReadData runs.
  FReadingThread.store(true);
  try {
    // Errors from reading or from the hooks are reported on the connection; the thread carries on.
    connection->ReadData(aThread.WakeFd());
  } catch (...) {
    const auto e = std::current_exception();
    DoError(connection, ExceptionMessage(e), e);
  }
  FReadingThread.store(false);
}

void TduxTCPCLient_Common::DoReadException(TduxTCPReadThread& aThread, std::exception_ptr aException) {
  // The handler belongs to this thread's client, which may differ from the current connection's.
  const auto handler = aThread.Client()->IOHandler();
  auto connection = Connection();
  // A retired read thread must not pin its failure on a newer connection.
  if (connection && connection->Handler() != handler) connection.reset();
  DoError(connection, ExceptionMessage(aException), aException);
  // The socket is of no further use: close it, which announces the disconnect.
  if (handler->Opened()) {
    handler->InputBufferClear();
    handler->Close();
  } else if (connection) {
    DoDisconnected();
  }
}

// ---- Commands --------------------------------------------------------------------------------

void TduxTCPCLient_Common::AddCommand(TduxTCPCommands aCommand) { AddCommand(aCommand, TBytes()); }

void TduxTCPCLient_Common::AddCommand(TduxTCPCommands aCommand, const TBytes& aBytes) {
  // tcmNone is ignored in every mode.
  if (aCommand == TduxTCPCommands::tcmNone) return;
  if (TCPMode() != TduxTCPMode::tcpmCommands) {
    // Without a command queue the command is done at once on the calling thread.
    try {
      ProcessCommand(*std::make_unique<TduxQueueCommand>(aCommand, aBytes));
    } catch (...) {
      ReportError(std::current_exception());
    }
    return;
  }
  auto thread = ReadThread();
  // With no read thread, nothing would work through the queue, so tcmActive connects directly and
  // waits up to 10 s; other commands are queued until a thread exists.
  if (aCommand == TduxTCPCommands::tcmActive && !thread) {
    Connect(kCommandWait);
    return;
  }
  FCommands.AddItem(new TduxQueueCommand(aCommand, aBytes));
  // Read again: another caller may have created the thread meanwhile.
  if (!thread) thread = ReadThread();
  if (thread) thread->Wake();
}

void TduxTCPCLient_Common::AddBytes(const TBytes& aBytes) { AddCommand(TduxTCPCommands::tcmWriteBytes, aBytes); }

void TduxTCPCLient_Common::DoProcessCommands() {
  // Ends on an empty queue or once destroying; what is left stays for Shutdown's FCommands.Clear.
  while (auto command = FCommands.TakeFirst()) {
    if (IsDestroying()) return;
    try {
      ProcessCommand(*command);
    } catch (...) {
      ReportError(std::current_exception());
    }
  }
}

// tcmWriteBytes goes through the connection when one is bound, otherwise straight to the client's
// handler; with no client nothing is written and DoCommandDone is not called.
void TduxTCPCLient_Common::ProcessCommand(TduxQueueCommand& aCommand) {
  switch (aCommand.Command) {
    case TduxTCPCommands::tcmActive:
      if (!Connection()) Connect(kCommandWait);
      DoCommandDone(TduxTCPCommands::tcmActive);
      break;
    case TduxTCPCommands::tcmNotActive:
      if (Active()) Disconnect(kCommandWait);
      DoCommandDone(TduxTCPCommands::tcmNotActive);
      break;
    case TduxTCPCommands::tcmWriteBytes:
      if (const auto client = TCPClient()) {
        if (const auto connection = Connection()) {
          connection->Write(aCommand.Bytes);
        } else {
          client->IOHandler()->Write(aCommand.Bytes);
        }
        DoCommandDone(TduxTCPCommands::tcmWriteBytes);
      }
      break;
    default: break;
  }
}

// ---- TLS -------------------------------------------------------------------------------------

std::shared_ptr<TduxIdSSLIOHandlerSocketBase> TduxTCPCLient_Common::DoCreateSSLHandler() {
  // OnSSLGetHandler may supply the handler; if it leaves it null, a built-in system TLS
  // (iohSChannel) or OpenSSL handler is built and OnSSLAfterCreateHandler may adjust it. A
  // supplied handler skips both preparation and that hook.
  const auto options = TLSOptions();
  std::shared_ptr<TduxIdSSLIOHandlerSocketBase> handler;
  if (auto h = OnSSLGetHandler.Get()) {
    h(this, options.IOHandler, handler);
    if (handler) return handler;
  }
  if (options.IOHandler == TwsTLSIOHandler::iohSChannel) {
    auto system = std::make_shared<TduxIdSSLIOHandlerSocketSystem>();
    system->SetPassThrough(false);
    DoPrepareSystemTLS(*system);
    if (auto h = OnSSLAfterCreateHandler.Get()) h(this, options.IOHandler, system.get());
    return system;
  }
  auto ssl = std::make_shared<TduxIdSSLIOHandlerSocketOpenSSL>();
  ssl->SetPassThrough(false);
  DoPrepareSSL(*ssl);
  if (auto h = OnSSLAfterCreateHandler.Get()) h(this, options.IOHandler, ssl.get());
  return ssl;
}

void TduxTCPCLient_Common::DoPrepareSSL(TduxIdSSLIOHandlerSocketOpenSSL& aHandler) {
  const auto options = TLSOptions();
  // OpenSSL is linked in; the library options are kept as the process-wide setting they describe.
  switch (options.OpenSSL_Options.LibPath) {
    case TduxSocketOpenSSL_LibPath::oslpDefaultFolder: SetOpenSSLLibraryFolder(GetApplicationFolder()); break;
    case TduxSocketOpenSSL_LibPath::oslpCustomPath:
      SetOpenSSLLibraryFolder(options.OpenSSL_Options.LibPathCustom);
      break;
    default: break;
  }
  aHandler.SSLVersion = options.Version;
  aHandler.ALPNProtocols = options.ALPNProtocols;
  aHandler.RootCertFile = options.RootCertFile;
  aHandler.CertFile = options.CertFile;
  aHandler.KeyFile = options.KeyFile;
  // Only the chain part of the verification setting reaches VerifyPeer.
  aHandler.VerifyPeer = TLSVerificationOf(options).Chain;
  aHandler.VerifyDepth = options.VerifyDepth;
  auto life = FLife;
  // After shutdown the callback returns an empty password instead of calling into the component.
  aHandler.OnGetPassword = [this, life]() -> std::string {
    TduxLifeScope scope(life);
    return scope ? DoGetSSLPassword() : std::string();
  };
}

// Derived components may override this to supply the key password another way.
std::string TduxTCPCLient_Common::DoGetSSLPassword() { return TLSOptions().Password; }

void TduxTCPCLient_Common::DoPrepareSystemTLS(TduxIdSSLIOHandlerSocketSystem& aHandler) {
  const auto options = TLSOptions();
  aHandler.TLSVersion = options.Version;
  aHandler.ALPNProtocols = options.ALPNProtocols;
  aHandler.CipherList = options.SChannel_Options.CipherList;
  aHandler.RootCertFile = options.RootCertFile;
  aHandler.Certificate.VerifyCertificate = TLSVerificationOf(options).Chain;
  aHandler.Certificate.CertHash = options.SChannel_Options.CertHash;
  aHandler.Certificate.CertStorePath = options.SChannel_Options.CertStorePath;
  aHandler.Certificate.CertStoreName = options.SChannel_Options.CertStoreName;
  aHandler.Certificate.CertFile = options.CertFile;
  aHandler.Certificate.CertFilePassword = options.Password;
}

// ---- Heartbeat and watchdog ------------------------------------------------------------------

std::unique_ptr<TduxTimer> TduxTCPCLient_Common::NewTimer(const char* aName, bool aWatchDog) {
  auto timer = std::make_unique<TduxTimer>(aName);
  // A new timer runs at once and counts down its creation interval (60 s) before it reads ours: stop
  // that first pass, so the first tick comes after our interval and the handlers are set while the
  // thread is at rest. The caller's SetEnabled(true) starts it afresh.
  timer->SetEnabled(false);
  timer->WaitFor(1001);
  timer->SetNotifyEvents(NotifyEvents());
  auto life = FLife;
  // One handler serves both timers; aWatchDog picks the routine, and nothing runs once FLife is
  // dead or the component is being destroyed.
  timer->OnTimer = [this, life, aWatchDog](void*) {
    TduxLifeScope scope(life);
    if (!scope || IsDestroying()) return;
    if (aWatchDog) {
      DoWatchDog();
    } else {
      DoHeartBeat();
    }
  };
  timer->OnException = [this, life, aWatchDog](TduxTimer*, const std::exception_ptr& aException) {
    TduxLifeScope scope(life);
    if (!scope || IsDestroying()) return;
    if (aWatchDog) {
      DoWatchDogException(aException);
    } else {
      DoHeartBeatException(aException);
    }
  };
  return timer;
}

void TduxTCPCLient_Common::DisposeTimer(std::unique_ptr<TduxTimer> aTimer) {
  // FreeTimer copes with being called from inside the timer's own tick, on either thread.
  if (aTimer) FreeTimer(aTimer);
}

// Interval is in seconds, so 60 becomes 60000 ms. With an Interval of 0 or less the timer is
// created but never enabled. An existing timer is reused.
void TduxTCPCLient_Common::DoStartHeartBeat() {
  const auto options = HeartBeat();
  if (!options.Enabled || IsDestroying()) return;
  std::lock_guard<std::mutex> g(FTimerLock);
  if (!FHeartBeatTimer) FHeartBeatTimer = NewTimer("HeartBeat", false);
  FHeartBeatTimer->SetInterval(options.Interval * 1000);
  if (options.Interval > 0) FHeartBeatTimer->SetEnabled(true);
}

// The timer is taken out under FTimerLock and freed after the lock is released.
void TduxTCPCLient_Common::DoStopHeartBeat() {
  std::unique_ptr<TduxTimer> timer;
  {
    std::lock_guard<std::mutex> g(FTimerLock);
    timer.swap(FHeartBeatTimer);
  }
  DisposeTimer(std::move(timer));
}

// Same as the heartbeat: the interval is in seconds, and an Interval of 0 or less leaves the timer
// disabled.
void TduxTCPCLient_Common::DoStartWatchDog() {
  const auto options = WatchDog();
  if (!options.Enabled || IsDestroying()) return;
  std::lock_guard<std::mutex> g(FTimerLock);
  if (!FWatchDogTimer) FWatchDogTimer = NewTimer("WatchDog", true);
  FWatchDogTimer->SetInterval(options.Interval * 1000);
  if (options.Interval > 0) FWatchDogTimer->SetEnabled(true);
}

void TduxTCPCLient_Common::DoStopWatchDog() {
  std::unique_ptr<TduxTimer> timer;
  {
    std::lock_guard<std::mutex> g(FTimerLock);
    timer.swap(FWatchDogTimer);
  }
  DisposeTimer(std::move(timer));
}

// For example, with Attempts 3 and no connection, the first two ticks reconnect and the third
// reconnects once more and then stops the timer. Any tick that finds a connection stops the
// watchdog too.
void TduxTCPCLient_Common::DoWatchDog() {
  if (!WatchDogEnabled()) {
    // Disarmed by a disconnect from our side.
    DoStopWatchDog();
    return;
  }
  if (!Connection()) DoWatchDogReconnect();
  const auto options = WatchDog();
  // An Attempts value of 0 or less puts no limit on the ticks.
  if (options.Attempts >= 1) {
    const int32_t count = FWatchDogAttempts.fetch_add(1) + 1;
    if (count >= options.Attempts) DoStopWatchDog();
  }
  if (Connection()) DoStopWatchDog();
}

void TduxTCPCLient_Common::DoWatchDogReconnect() {
  // Command mode goes through the queue, where tcmActive without a read thread connects directly.
  if (TCPMode() == TduxTCPMode::tcpmCommands) {
    AddCommand(TduxTCPCommands::tcmActive);
  } else {
    SetActive(true);
  }
}

void TduxTCPCLient_Common::DoWatchDogException(const std::exception_ptr& aException) {
  DoError(Connection(), ExceptionMessage(aException), aException);
}

void TduxTCPCLient_Common::DoHeartBeatException(const std::exception_ptr& aException) {
  DoError(Connection(), ExceptionMessage(aException), aException);
}

void TduxTCPCLient_Common::DoCommandDone(TduxTCPCommands aCommand) {
  // A reconnect posted by the watchdog has worked: the watchdog has done its job.
  if (aCommand == TduxTCPCommands::tcmActive && Connection()) DoStopWatchDog();
}

// ---- Ready-to-use client ---------------------------------------------------------------------

TduxTCPClient::~TduxTCPClient() { Shutdown(); }

// Skipped when no live connection exists; the handler receives the raw pointer, held by the local
// shared_ptr for the call.
void TduxTCPClient::DoHeartBeat() {
  const auto connection = Connection();
  if (!connection || connection->Disconnected()) return;
  if (auto h = OnHeartBeat.Get()) h(connection.get());
}

void TduxTCPClient::DoConnected() {
  // The heartbeat starts only if the base class actually bound a connection.
  TduxTCPCLient_Common::DoConnected();
  if (Connection()) DoStartHeartBeat();
}

