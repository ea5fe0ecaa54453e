#pragma once
// The TCP client: one connection, optionally through an HTTP or SOCKS proxy and wrapped in TLS, a read
// thread that also runs posted commands in command mode, heartbeat and watchdog timers, and events
// delivered by the component's NotifyEvents.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "duxTCP_Classes.h"
#include "duxTLS_System.h"

class TduxTCPCLient_Common;

// The connection object of a client connection.
class TduxTCPConnectionClient : public TduxTCPConnection_Indy {
public:
  explicit TduxTCPConnectionClient(std::shared_ptr<TduxIdTCPClient> aClient,
                                   TduxTransport aTransport = TduxTransport::trpTCP)
      : TduxTCPConnection_Indy(std::move(aClient), aTransport) {}
  // True for the one caller that gets to announce the end of this connection.
  bool BeginDisconnectNotice() { return !FDisconnectNoticed.exchange(true); }

private:
  std::atomic<bool> FDisconnectNoticed{false};
};

enum class TduxTCPCommands : unsigned char { tcmNone, tcmActive, tcmNotActive, tcmWriteBytes };

// A posted command; its ID is a new GUID text.
class TduxQueueCommand : public TduxQueueItemBase {
public:
  explicit TduxQueueCommand(TduxTCPCommands aCommand, TBytes aBytes = {});
  TduxTCPCommands Command = TduxTCPCommands::tcmNone;
  TBytes Bytes;
};

// The command queue (owns its items), run in order by the read thread.
class TduxQueueCommands : public TduxQueueOf<TduxQueueCommand> {
public:
  TduxQueueCommands() { SetOwnObjects(true); }
  // Takes the first command out of the list; null when empty.
  std::unique_ptr<TduxQueueCommand> TakeFirst();
};

// The read thread of one TduxIdTCPClient. Each pass runs the thread tick (posted commands in command
// mode), then, when set to read, waits up to 10 ms for data and hands it on. A wake-up descriptor in the
// set it polls lets a posted command or a stop request end that wait at once.
class TduxTCPReadThread : public TduxIdThread {
public:
  TduxTCPReadThread(TduxTCPCLient_Common& aOwner, std::shared_ptr<TduxIdTCPClient> aClient);
  ~TduxTCPReadThread() override;

  bool Reading() const { return FReading.load(); }
  void SetReading(bool aValue);
  // Ends the current wait of the thread at once.
  void Wake();
  // Asks the loop to end and wakes it.
  void Stop();
  // Stops the loop and waits for it to end (not from the loop's own thread), whoever else still holds the object.
  void StopAndJoin() {
    Stop();
    TerminateAndJoin();
  }
  int WakeFd() const { return FWakeFd; }
  void DrainWake();
  const std::shared_ptr<TduxIdTCPClient>& Client() const { return FClient; }

protected:
  void Run() override;

private:
  TduxTCPCLient_Common& FOwner;
  std::shared_ptr<TduxIdTCPClient> FClient;
  int FWakeFd = -1;
  std::atomic<bool> FReading{false};
};

using TduxTCPOnSSLGetHandler = std::function<void(TduxTCPCLient_Common* Sender, TwsTLSIOHandler aKind,
                                                  std::shared_ptr<TduxIdSSLIOHandlerSocketBase>& aHandler)>;
using TduxTCPOnSSLAfterCreateHandler =
    std::function<void(TduxTCPCLient_Common* Sender, TwsTLSIOHandler aKind, TduxIdSSLIOHandlerSocketBase* aHandler)>;

// Raised by a client that has only OpenSSL (the HTTP/1.1 client) when it is asked for the system's TLS provider.
inline constexpr const char* RSTLSHandlerNotAvailable =
    "The TLS handler \"SChannel\" (system security provider) is not available.";

class TduxTCPCLient_Common : public TduxTCPComponent {
public:
  TduxTCPCLient_Common();
  ~TduxTCPCLient_Common() override;

  // Writing true connects (on the calling thread); failures go to OnException, never to the caller.
  // Writing false drops the connection. Reading: whether the connection stands.
  bool Active() const;
  void SetActive(bool aValue);
  // Connects and waits up to aTimeout ms for the connection object; false when there is none (at once
  // when the attempt has failed, or for a non-positive aTimeout).
  bool Connect(int32_t aTimeout);
  // Disconnects and waits up to aTimeout ms for the connection object to go; true when it has gone.
  bool Disconnect(int32_t aTimeout);

  // Command mode: queue tcmActive, tcmNotActive or tcmWriteBytes for the read thread, which runs them in
  // order. A tcmActive before the read thread exists connects at once (Connect with 10000 ms).
  void AddCommand(TduxTCPCommands aCommand);
  void AddCommand(TduxTCPCommands aCommand, const TBytes& aBytes);
  // Queues a tcmWriteBytes with a copy of the bytes.
  void AddBytes(const TBytes& aBytes);

  std::string Host() const;
  void SetHost(const std::string& aValue);
  int32_t Port() const { return FPort.load(); }
  void SetPort(int32_t aValue) { FPort.store(aValue); }
  bool TLS() const { return FTLS.load(); }
  void SetTLS(bool aValue) { FTLS.store(aValue); }
  bool UseNagle() const { return FUseNagle.load(); }
  void SetUseNagle(bool aValue) { FUseNagle.store(aValue); }
  TduxIPVersion IPVersion() const { return FIPVersion.load(); }
  void SetIPVersion(TduxIPVersion aValue) { FIPVersion.store(aValue); }
  int32_t ConnectTimeout() const { return FConnectTimeout.load(); }
  void SetConnectTimeout(int32_t aValue) { FConnectTimeout.store(aValue); }
  int32_t ReadTimeout() const { return FReadTimeout.load(); }
  void SetReadTimeout(int32_t aValue) { FReadTimeout.store(aValue); }
  int32_t WriteTimeout() const { return FWriteTimeout.load(); }
  void SetWriteTimeout(int32_t aValue) { FWriteTimeout.store(aValue); }
  TduxTCPMode TCPMode() const { return FTCPMode.load(); }
  void SetTCPMode(TduxTCPMode aValue) { FTCPMode.store(aValue); }
  uint16_t BoundPortMin() const { return FBoundPortMin.load(); }
  void SetBoundPortMin(uint16_t aValue) { FBoundPortMin.store(aValue); }
  uint16_t BoundPortMax() const { return FBoundPortMax.load(); }
  void SetBoundPortMax(uint16_t aValue) { FBoundPortMax.store(aValue); }
  int32_t LingerState() const { return FLingerState.load(); }
  void SetLingerState(int32_t aValue) { FLingerState.store(aValue); }

  // Option objects: the getters hand out copies, the setters copy the given object (Assign).
  TduxTCPTLS_Options TLSOptions() const;
  void SetTLSOptions(const TduxTCPTLS_Options& aValue);
  TduxTCPKeepAlive TCPKeepAlive() const;
  void SetTCPKeepAlive(const TduxTCPKeepAlive& aValue);
  TduxTCPLogFile LogFile() const;
  void SetLogFile(const TduxTCPLogFile& aValue);
  TduxTCPThrottle Throttle() const;
  void SetThrottle(const TduxTCPThrottle& aValue);
  TduxTCPProxy_Options Proxy() const;
  void SetProxy(const TduxTCPProxy_Options& aValue);
  TduxTCPWatchDog_Options WatchDog() const;
  void SetWatchDog(const TduxTCPWatchDog_Options& aValue);
  TduxTCPHeartBeat_Options HeartBeat() const;
  void SetHeartBeat(const TduxTCPHeartBeat_Options& aValue);

  // The connection object while connected, else null.
  std::shared_ptr<TduxTCPConnectionClient> Connection() const;
  // Watchdog ticks over the component's life, and whether the timers run.
  int32_t WatchDogAttempts() const { return FWatchDogAttempts.load(); }
  bool WatchDogRunning() const;
  bool HeartBeatRunning() const;
  // Applies a stored Active after loading (nothing is loaded here; kept for the component protocol).
  void Loaded();

  TduxEventProperty<TduxTCPOnSSLGetHandler> OnSSLGetHandler;
  TduxEventProperty<TduxTCPOnSSLAfterCreateHandler> OnSSLAfterCreateHandler;

protected:
  friend class TduxTCPReadThread;

  virtual void DoStopReading();
  virtual void DoReadData(TduxTCPReadThread& aThread);
  virtual void DoReadException(TduxTCPReadThread& aThread, std::exception_ptr aException);
  virtual void DoReadThreadTick(TduxTCPReadThread& aThread);
  virtual void DoHeartBeat() = 0;
  // Reports the failure of a heartbeat or watchdog tick through the error path.
  virtual void DoHeartBeatException(const std::exception_ptr& aException);
  virtual void DoStartHeartBeat();
  virtual void DoStopHeartBeat();
  // A posted command has been run; a tcmActive that has connected stops the watchdog.
  virtual void DoCommandDone(TduxTCPCommands aCommand);
  virtual void DoProcessCommands();
  // Creates the connection object, binds it (BindConnection) and raises the connect event.
  virtual void DoCreateConnection();
  virtual void DoBeforeDisconnect(TduxTCPConnection_Base& aConnection);
  virtual void DoConnected();
  // For the connection whose socket has closed, once: stops the heartbeat, runs DoConnectionLost, raises the
  // disconnect event, forgets the connection object, then re-arms the watchdog for a lost connection while
  // attempts remain.
  virtual void DoDisconnected();
  // What a derived client does when its connection is lost, before the disconnect event.
  virtual void DoConnectionLost(const std::shared_ptr<TduxTCPConnectionClient>& aConnection);
  virtual void DoStatus(TduxIdStatus aStatus, const std::string& aText);
  virtual void DoBinaryReceived(TduxTCPConnection_Base& aConnection, TduxBytesStream& aData);
  virtual void DoStopReadingIfDirect();
  virtual std::shared_ptr<TduxIdSSLIOHandlerSocketBase> DoCreateSSLHandler();
  virtual void DoPrepareSSL(TduxIdSSLIOHandlerSocketOpenSSL& aHandler);
  virtual std::string DoGetSSLPassword();
  // Copies the TLS options into the handler over the system's TLS provider.
  virtual void DoPrepareSystemTLS(TduxIdSSLIOHandlerSocketSystem& aHandler);
  virtual void DoStartWatchDog();
  virtual void DoStopWatchDog();
  // A tick: reconnects (DoWatchDogReconnect) when there is no connection, counts the tick, and stops the
  // watchdog once Attempts ticks have passed or the connection stands. A disarmed watchdog only stops.
  virtual void DoWatchDog();
  // Posts tcmActive in command mode, else connects at once.
  virtual void DoWatchDogReconnect();
  virtual void DoWatchDogException(const std::exception_ptr& aException);

  // Routes the connection's data and before-disconnect notice here and makes it the connection object.
  void BindConnection(const std::shared_ptr<TduxTCPConnectionClient>& aConnection);
  // Forgets the connection object and hands it over.
  std::shared_ptr<TduxTCPConnectionClient> TakeConnection();
  std::shared_ptr<TduxIdTCPClient> TCPClient() const;
  // Whether the watchdog is armed for the current activation.
  bool WatchDogEnabled() const { return FWatchDogEnabled.load(); }
  bool Disconnecting() const { return FDisconnecting.load(); }
  bool Connecting() const { return FConnecting.load(); }
  bool ReadingThread() const { return FReadingThread.load(); }
  // Stops every thread and drops the connection; idempotent. Derived destructors call it first, while
  // their overrides still exist.
  void Shutdown();

private:
  void Activate();
  void Deactivate();
  void ReportError(std::exception_ptr aException);
  void ConfigureClient(TduxIdTCPClient& aClient);
  void ConfigureIntercepts(TduxIdIOHandlerSocket& aHandler);
  void ConfigureProxy(TduxIdIOHandlerSocket& aHandler);
  std::shared_ptr<TduxIdTCPClient> NewTCPClient();
  std::shared_ptr<TduxTCPReadThread> ReadThread() const;
  // Tells the read thread to end and retires it.
  void StopReadThread();
  // Joins retired read threads: those that have ended, or every one (but the calling thread) with aAll.
  void ReapRetiredThreads(bool aAll);
  void ConnectionChanged();
  std::unique_ptr<TduxTimer> NewTimer(const char* aName, bool aWatchDog);
  // Frees a timer, also from inside its own tick.
  void DisposeTimer(std::unique_ptr<TduxTimer> aTimer);
  void ProcessCommand(TduxQueueCommand& aCommand);
  bool OnReadThread() const;

  mutable std::mutex FClientLock;  // FTCPClient, FReadThread, FHandlerSSL, FRetired
  std::shared_ptr<TduxIdTCPClient> FTCPClient;
  std::shared_ptr<TduxTCPReadThread> FReadThread;
  std::vector<std::shared_ptr<TduxTCPReadThread>> FRetired;
  std::shared_ptr<TduxIdSSLIOHandlerSocketBase> FHandlerSSL;
  std::shared_ptr<TduxIdInterceptThrottler> FThrottler;
  std::shared_ptr<TduxIdLogFileIntercept> FLogIntercept;
  std::shared_ptr<TduxIdConnectThroughHttpProxy> FProxyHTTP;
  std::shared_ptr<TduxIdSocksInfo> FProxySocks;

  mutable std::mutex FConnLock;  // FTCPConnection
  std::condition_variable FConnCond;
  std::shared_ptr<TduxTCPConnectionClient> FTCPConnection;

  TduxTCPKeepAlive FTCPKeepAlive;
  std::atomic<bool> FReadingThread{false};
  mutable std::mutex FTimerLock;  // the two timers
  std::unique_ptr<TduxTimer> FHeartBeatTimer;
  TduxTCPHeartBeat_Options FHeartBeat;
  TduxQueueCommands FCommands;
  std::atomic<bool> FDisconnecting{false};
  TduxTCPLogFile FLogFile;
  TduxTCPThrottle FThrottle;
  TduxTCPProxy_Options FProxy;
  TduxTCPWatchDog_Options FWatchDog;
  std::atomic<int32_t> FWatchDogAttempts{0};
  std::unique_ptr<TduxTimer> FWatchDogTimer;
  std::atomic<bool> FWatchDogEnabled{false};
  std::string FHost;
  std::atomic<int32_t> FPort{80};
  std::atomic<bool> FTLS{false};
  TduxTCPTLS_Options FTLSOptions;
  std::atomic<bool> FUseNagle{false};
  std::atomic<TduxIPVersion> FIPVersion{TduxIPVersion::Id_IPv4};
  std::atomic<int32_t> FConnectTimeout{0};
  std::atomic<int32_t> FReadTimeout{-1};
  std::atomic<TduxTCPMode> FTCPMode{TduxTCPMode::tcpmDefault};
  std::atomic<int32_t> FWriteTimeout{0};
  std::atomic<uint16_t> FBoundPortMax{0};
  std::atomic<uint16_t> FBoundPortMin{0};
  std::atomic<int32_t> FLingerState{-1};
  std::atomic<bool> FActive{false};
  std::atomic<bool> FConnecting{false};
  std::atomic<bool> FAbortRequested{false};
  std::atomic<bool> FShutdown{false};
  std::mutex FAttemptLock;  // wakes Connect when an attempt ends
  std::condition_variable FAttemptCond;
};

// A ready-to-use TCP client: starts the heartbeat once connected and raises OnHeartBeat on its ticks (the
// watchdog's reconnects come from the base).
class TduxTCPClient : public TduxTCPCLient_Common {
public:
  TduxTCPClient() = default;
  ~TduxTCPClient() override;

  // On heartbeat ticks while a connection stands (on the timer thread or the main thread by NotifyEvents).
  TduxEventProperty<std::function<void(TduxTCPConnectionClient* Connection)>> OnHeartBeat;

protected:
  void DoHeartBeat() override;
  void DoConnected() override;
};
