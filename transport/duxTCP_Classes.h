#pragma once
// TCP option objects, the TCP connection classes and the TCP component with its five events and their
// delivery to the main thread.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "duxSocket_Classes.h"
#include "duxWebSocket_Classes_Queues.h"

enum class TduxTCPMode : unsigned char { tcpmDefault, tcpmCommands };
enum class TduxTCPProxyType : unsigned char { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

// ---- Options ---------------------------------------------------------------------------------

class TduxTCPKeepAlive {
public:
  bool Enabled = false;
  int32_t Time = 7200000;  // ms of silence before the first probe
  int32_t Interval = 1000; // ms between probes
  void Assign(const TduxTCPKeepAlive& aSource) {
    Enabled = aSource.Enabled;
    Time = aSource.Time;
    Interval = aSource.Interval;
  }
};

class TduxTCPHeartBeat_Options {
public:
  bool Enabled = false;
  int32_t Interval = 60;  // seconds
  void Assign(const TduxTCPHeartBeat_Options& aSource) {
    Enabled = aSource.Enabled;
    Interval = aSource.Interval;
  }
};

class TduxTCPWatchDog_Options {
public:
  bool Enabled = false;
  int32_t Interval = 10;  // seconds
  int32_t Attempts = 0;   // 0: no limit
  void Assign(const TduxTCPWatchDog_Options& aSource) {
    Enabled = aSource.Enabled;
    Interval = aSource.Interval;
    Attempts = aSource.Attempts;
  }
};

class TduxTCPProxy_Options {
public:
  bool Enabled = false;
  std::string Host;
  int32_t Port = 8080;
  std::string Username;
  std::string Password;
  TduxTCPProxyType ProxyType = TduxTCPProxyType::pxyHTTP;
  void Assign(const TduxTCPProxy_Options& aSource) {
    Enabled = aSource.Enabled;
    Host = aSource.Host;
    Port = aSource.Port;
    Username = aSource.Username;
    Password = aSource.Password;
    ProxyType = aSource.ProxyType;
  }
};

// How a proxy setting is reached, read the same by the TCP client's proxy stages and the HTTP/1.1 client.
struct TduxProxyRoute {
  bool Enabled = false;
  // svNoSocks: an HTTP CONNECT tunnel.
  TduxSocksVersion Socks = TduxSocksVersion::svNoSocks;
  std::string Host;
  uint16_t Port = 0;
  // Credentials are offered exactly when a user name is set; without one both texts are empty.
  std::string Username;
  std::string Password;
  bool Authenticate() const { return !Username.empty(); }
};
// Raises EIdException "Invalid proxy port <n>." when an enabled proxy's port is outside 1..65535.
TduxProxyRoute ProxyRouteOf(const TduxTCPProxy_Options& aOptions);

class TduxTCPThrottle {
public:
  bool Enabled = false;
  int32_t BitsPerSec = 0;
  void Assign(const TduxTCPThrottle& aSource) {
    Enabled = aSource.Enabled;
    BitsPerSec = aSource.BitsPerSec;
  }
};

class TduxTCPTLS_Options : public TduxSocketTLS_Options {};

// ---- Connections -----------------------------------------------------------------------------

class TduxTCPConnection_Base;
using TduxTCPConnectionBinaryHook = std::function<void(TduxTCPConnection_Base& aConnection, TduxBytesStream& aData)>;
using TduxTCPConnectionNotifyHook = std::function<void(TduxTCPConnection_Base& aConnection)>;

// Received bytes become binary messages according to the end-of-frame settings.
class TduxTCPConnection_Base : public TduxSocketConnection {
public:
  using TduxSocketConnection::TduxSocketConnection;

  TBytes TCPEndOfFrame() const;
  void SetTCPEndOfFrame(const TBytes& aValue);
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const { return FScanBuffer.load(); }
  void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer aValue) { FScanBuffer.store(aValue); }

  // A copy of the last binary message.
  TBytes LastBinary() const;
  void SetLastBinary(const TduxBytesStream& aData);

  // Set by the owner before the connection is in use.
  TduxTCPConnectionBinaryHook OnBinaryReceived;
  TduxTCPConnectionNotifyHook OnBeforeDisconnect;

protected:
  // Turns one read into messages: eofScanNone delivers the read; eofScanLatestBytes collects reads and
  // delivers them once a read ends with TCPEndOfFrame; eofScanAllBytes delivers every piece up to and
  // including each TCPEndOfFrame and keeps the rest for the next read.
  void DeliverBytes(const TBytes& aBytes);
  void DoBeforeDisconnect();

private:
  void Deliver(TBytes aMessage);
  mutable std::mutex FLock;
  TBytes FEndOfFrame;
  std::atomic<TtcpEOFScanBuffer> FScanBuffer{TtcpEOFScanBuffer::eofScanNone};
  TduxBytesStream FLastBinary;
  TBytes FPending;  // bytes held back until an end of frame arrives
};

class TduxTCPConnection : public TduxTCPConnection_Base {
public:
  using TduxTCPConnection_Base::TduxTCPConnection_Base;
  // Reads and delivers what has arrived; waits up to 10 ms for more while it keeps coming (aWakeFd
  // ends that wait at once).
  virtual void ReadData(int aWakeFd) = 0;
};

// A connection over a TduxIdTCPClient.
class TduxTCPConnection_Indy : public TduxTCPConnection {
public:
  TduxTCPConnection_Indy(std::shared_ptr<TduxIdTCPClient> aClient, TduxTransport aTransport);

  const std::shared_ptr<TduxIdTCPClient>& Client() const { return FClient; }
  // The I/O handler the connection was made with.
  const std::shared_ptr<TduxIdIOHandlerSocket>& Handler() const { return FHandler; }
  std::string GetALPNProtocol() const override;
  void Write(const TBytes& aBytes) override;
  void Write(const uint8_t* aData, std::size_t aCount);
  // Tells the owner (before-disconnect notice), then drops the connection without notifying the peer.
  void DisconnectPeer() override;
  void ReadData(int aWakeFd) override;

protected:
  TAddressInfo ReadAddressInfo() const override;

private:
  std::shared_ptr<TduxIdTCPClient> FClient;
  std::shared_ptr<TduxIdIOHandlerSocket> FHandler;  // the handler the connection was made with
};

// ---- Notifications ---------------------------------------------------------------------------

// One pending event: what its handler needs, kept alive until it has been delivered.
class TduxTCPNotifyObject {
public:
  std::shared_ptr<TduxTCPConnection> Connection;
  std::string Text;
  std::string Text2;
  int64_t Integer = 0;
  std::unique_ptr<TduxBytesStream> Stream;
  std::exception_ptr Exception;
};

// A locked list of pending notifications; it owns them.
class TduxTCPObjectList : public TduxThreadList {
public:
  ~TduxTCPObjectList() override { Clear(); }
  void Append(std::unique_ptr<TduxTCPNotifyObject> aItem) { Add(aItem.release()); }
  // Takes the first record out (the caller holds the list's lock or does not need it).
  std::unique_ptr<TduxTCPNotifyObject> TakeFirst();
  void Clear() override;
};

using TduxTCPConnectEvent = std::function<void(TduxTCPConnection* Connection)>;
using TduxTCPDisconnectEvent = std::function<void(TduxTCPConnection* Connection)>;
using TduxTCPMessageEvent = std::function<void(TduxTCPConnection* Connection, const std::string& Text)>;
using TduxTCPBinaryEvent = std::function<void(TduxTCPConnection* Connection, TduxBytesStream& Data)>;
using TduxTCPExceptionEvent = std::function<void(TduxTCPConnection* Connection, const std::exception& E)>;

// Raised on a connection with a text only (no exception object of its own).
class EduxTCPException : public EIdException {
public:
  using EIdException::EIdException;
};

// ---- Components ------------------------------------------------------------------------------

class TduxTCPComponent_Base : public TduxSocketComponent_Base {};

class TduxTCPComponent : public TduxTCPComponent_Base {
public:
  TduxTCPComponent();
  ~TduxTCPComponent() override;

  TduxEventProperty<TduxTCPConnectEvent> OnConnect;
  TduxEventProperty<TduxTCPDisconnectEvent> OnDisconnect;
  TduxEventProperty<TduxTCPMessageEvent> OnMessage;
  TduxEventProperty<TduxTCPBinaryEvent> OnBinary;
  TduxEventProperty<TduxTCPExceptionEvent> OnException;

  // While set, text and binary messages are held; switching it off delivers every held text message,
  // then every held binary message, on the calling thread.
  bool QueueMessages() const { return FQueueMessages.load(); }
  void SetQueueMessages(bool aValue);
  // Drops the held messages.
  void QueueClear();

protected:
  enum class TNotifyKind : unsigned char { nkConnect, nkDisconnect, nkMessage, nkBinary, nkException };

  // Hand an event to its handler by NotifyEvents (at once, queued to the main thread, or run there
  // while the caller waits). Nothing is delivered while the component is being destroyed.
  void NotifyConnect(const std::shared_ptr<TduxTCPConnection>& aConnection);
  void NotifyDisconnect(const std::shared_ptr<TduxTCPConnection>& aConnection);
  void NotifyMessage(const std::shared_ptr<TduxTCPConnection>& aConnection, const std::string& aText);
  void NotifyBinary(const std::shared_ptr<TduxTCPConnection>& aConnection, TduxBytesStream& aData);
  void NotifyException(const std::shared_ptr<TduxTCPConnection>& aConnection, const std::string& aMessage,
                       std::exception_ptr aException);

  // The error path: the connection (if any) keeps the error, and OnException hears of it. Never raises.
  virtual void DoError(const std::shared_ptr<TduxTCPConnection>& aConnection, const std::string& aMessage,
                       std::exception_ptr aException);
  // For derived classes that turn received bytes into text messages.
  virtual void DoMessageReceived(const std::shared_ptr<TduxTCPConnection>& aConnection, const std::string& aText);

  // Ends delivery for good: called first thing by the destructors of derived components.
  void StopNotifications();

private:
  struct TNotifyList {
    TduxTCPObjectList List;
    bool Async = false;  // a delivery loop for the list is running (guarded by the list's lock)
  };
  void Post(TNotifyKind aKind, std::unique_ptr<TduxTCPNotifyObject> aItem);
  void Drain(TNotifyKind aKind);
  void Raise(TNotifyKind aKind, TduxTCPNotifyObject& aItem);
  void RaiseMessage(TduxTCPNotifyObject& aItem);
  void RaiseBinary(TduxTCPNotifyObject& aItem);
  void RaiseException(TduxTCPNotifyObject& aItem);
  TNotifyList& ListOf(TNotifyKind aKind);

  std::atomic<bool> FQueueMessages{false};
  std::atomic<bool> FQueueProcessing{false};
  TduxTCPObjectList FQueueMessage;
  TduxTCPObjectList FQueueBinary;
  TNotifyList FNotifyConnect, FNotifyDisconnect, FNotifyMessage, FNotifyBinary, FNotifyException;
};
