/*
 * Splits incoming TCP bytes into messages and routes connection events to user handlers. The
 * connection base keeps the end-of-frame marker, the pending bytes and the last binary under one
 * mutex. DeliverBytes cuts frames while holding that mutex and hands them to Deliver only after
 * releasing it. The Indy connection reads, writes and closes through the IO handler it takes from
 * its client when constructed. The component either raises events on the calling thread, or adds
 * them to per-kind lists that are drained on the main thread, and it can hold text and binary
 * messages until queueing is switched off.
 */
#include "duxTCP_Classes.h"

#include <algorithm>

// ---- Connections -----------------------------------------------------------------------------

TBytes TduxTCPConnection_Base::TCPEndOfFrame() const {
  // Every accessor takes FLock, so readers on another thread never see a half-assigned marker.
  std::lock_guard<std::mutex> g(FLock);
  return FEndOfFrame;
}

void TduxTCPConnection_Base::SetTCPEndOfFrame(const TBytes& aValue) {
  std::lock_guard<std::mutex> g(FLock);
  FEndOfFrame = aValue;
}

TBytes TduxTCPConnection_Base::LastBinary() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLastBinary.Data();
}

void TduxTCPConnection_Base::SetLastBinary(const TduxBytesStream& aData) {
  std::lock_guard<std::mutex> g(FLock);
  // Builds a fresh stream from the bytes instead of assigning the caller's stream object.
  FLastBinary = TduxBytesStream(aData.Data());
}

void TduxTCPConnection_Base::Deliver(TBytes aMessage) {
  TduxBytesStream stream(aMessage);
  if (OnBinaryReceived) OnBinaryReceived(*this, stream);
}

void TduxTCPConnection_Base::DeliverBytes(const TBytes& aBytes) {
  // Read once per call, so all bytes of one call are framed under the same mode.
  const TtcpEOFScanBuffer mode = TCPEndOfFrameScanBuffer();
  std::vector<TBytes> messages;
  {
    std::lock_guard<std::mutex> g(FLock);
    // An empty marker is treated like eofScanNone: each call's bytes form one message.
    if (mode == TtcpEOFScanBuffer::eofScanNone || FEndOfFrame.empty()) {
      // Bytes held back under an earlier end-of-frame mode are not lost when the mode is switched off.
      if (!FPending.empty()) {
        FPending.insert(FPending.end(), aBytes.begin(), aBytes.end());
        messages.push_back(std::move(FPending));
        // A moved-from vector is valid but unspecified, so it is cleared before it is used again.
        FPending.clear();
      } else {
        messages.push_back(aBytes);
      }
    } else if (mode == TtcpEOFScanBuffer::eofScanLatestBytes) {
      // Only the end of the buffer is checked. With marker "\r\n", the chunks "ab\r\ncd" and then
      // "\r\n" are held and delivered together as one message "ab\r\ncd\r\n".
      FPending.insert(FPending.end(), aBytes.begin(), aBytes.end());
      if (FPending.size() >= FEndOfFrame.size() &&
          std::equal(FEndOfFrame.begin(), FEndOfFrame.end(), FPending.end() - static_cast<std::ptrdiff_t>(FEndOfFrame.size()))) {
        messages.push_back(std::move(FPending));
        FPending.clear();
      }
    } else {
      const std::size_t before = FPending.size();
      FPending.insert(FPending.end(), aBytes.begin(), aBytes.end());
      // Only the new bytes (and the marker's length before them) can hold a new end of frame.
      std::size_t from = before >= FEndOfFrame.size() ? before - FEndOfFrame.size() + 1 : 0;
      std::size_t start = 0;
      for (;;) {
        // After the first cut, start is past the previous frame and so is never below from.
        auto it = std::search(FPending.begin() + static_cast<std::ptrdiff_t>(std::max(from, start)), FPending.end(),
                              FEndOfFrame.begin(), FEndOfFrame.end());
        if (it == FPending.end()) break;
        const std::size_t end = static_cast<std::size_t>(it - FPending.begin()) + FEndOfFrame.size();
        // Each message keeps its marker. With marker "|" and pending "a|b|c", the messages are
        // "a|" and "b|", and "c" stays pending.
        messages.emplace_back(FPending.begin() + static_cast<std::ptrdiff_t>(start),
                              FPending.begin() + static_cast<std::ptrdiff_t>(end));
        start = end;
      }
      // Only delivered bytes are dropped; the incomplete tail waits for the next call.
      FPending.erase(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(start));
    }
  }
  // Handlers run after FLock is released, so they can call the locked accessors without
  // deadlocking on the non-recursive mutex.
  for (auto& m : messages) Deliver(std::move(m));
}

void TduxTCPConnection_Base::DoBeforeDisconnect() {
  if (OnBeforeDisconnect) OnBeforeDisconnect(*this);
}

TduxTCPConnection_Indy::TduxTCPConnection_Indy(std::shared_ptr<TduxIdTCPClient> aClient, TduxTransport aTransport)
    : TduxTCPConnection(aTransport), FClient(std::move(aClient)), FHandler(FClient->IOHandler()) {}

std::string TduxTCPConnection_Indy::GetALPNProtocol() const { return FHandler->GetALPNProtocol(); }

void TduxTCPConnection_Indy::Write(const TBytes& aBytes) { Write(aBytes.data(), aBytes.size()); }

void TduxTCPConnection_Indy::Write(const uint8_t* aData, std::size_t aCount) {
  FHandler->Write(aData, aCount);
  // Counted only after the handler's Write returns; a throwing write adds nothing.
  AddBytesSent(aCount);
}

void TduxTCPConnection_Indy::DisconnectPeer() {
  DoBeforeDisconnect();
  // The handler this connection was made with: after a reconnect the client may hold a newer one.
  FHandler->Close();
}

// Drains what is already buffered, stops once the connection is closed or must close, then waits
// briefly for more data and passes aWakeFd to that wait. It returns when the wait leaves the
// buffer empty.
void TduxTCPConnection_Indy::ReadData(int aWakeFd) {
  for (;;) {
    TBytes bytes = FHandler->InputBufferExtract();
    if (!bytes.empty()) {
      AddBytesReceived(bytes.size());
      DeliverBytes(bytes);
    }
    if (Disconnected() || MustDisconnect()) break;
    FHandler->CheckForDataOnSource(10, aWakeFd);
    if (FHandler->InputBufferIsEmpty()) break;
  }
}

TduxSocketConnection::TAddressInfo TduxTCPConnection_Indy::ReadAddressInfo() const {
  TAddressInfo info;
  info.PeerIP = FHandler->PeerIP();
  info.PeerPort = FHandler->PeerPort();
  info.LocalIP = FHandler->LocalIP();
  info.LocalPort = FHandler->LocalPort();
  info.IPVersion = FHandler->IPVersion();
  return info;
}

// ---- Notifications ---------------------------------------------------------------------------

std::unique_ptr<TduxTCPNotifyObject> TduxTCPObjectList::TakeFirst() {
  // Ownership of the front pointer moves into the unique_ptr. The result is null on an empty list,
  // which ends the replay loops in SetQueueMessages.
  auto& list = LockList();
  std::unique_ptr<TduxTCPNotifyObject> item;
  if (!list.empty()) {
    item.reset(static_cast<TduxTCPNotifyObject*>(list.front()));
    list.erase(list.begin());
  }
  UnlockList();
  return item;
}

void TduxTCPObjectList::Clear() {
  std::vector<void*> items;
  {
    auto& list = LockList();
    // The items are swapped out under the lock and deleted after unlocking, so destructors never
    // run while producers are blocked.
    items.swap(list);
    UnlockList();
  }
  for (void* p : items) delete static_cast<TduxTCPNotifyObject*>(p);
}

// ---- Component -------------------------------------------------------------------------------

namespace {
// Unlocks a list when a delivery loop ends, also when a handler raises.
struct TListUnlocker {
  TduxThreadList& List;
  ~TListUnlocker() { List.UnlockList(); }
};
// Clears the re-entry flag when Drain leaves, also on an exception.
struct TFlagReset {
  bool& Flag;
  ~TFlagReset() { Flag = false; }
};
// Clears FQueueProcessing when the replay ends, also if a handler throws.
struct TAtomicReset {
  std::atomic<bool>& Flag;
  ~TAtomicReset() { Flag.store(false); }
};
}  // namespace

TduxTCPComponent::TduxTCPComponent() = default;

TduxTCPComponent::~TduxTCPComponent() { StopNotifications(); }

void TduxTCPComponent::StopNotifications() {
  // The destroying flag stops drain loops between items, and killing FLife makes drains that are
  // already queued skip this object.
  SetDestroying();
  FLife->Kill();
}

TduxTCPComponent::TNotifyList& TduxTCPComponent::ListOf(TNotifyKind aKind) {
  switch (aKind) {
    case TNotifyKind::nkConnect: return FNotifyConnect;
    case TNotifyKind::nkDisconnect: return FNotifyDisconnect;
    case TNotifyKind::nkMessage: return FNotifyMessage;
    case TNotifyKind::nkBinary: return FNotifyBinary;
    // nkException and any other value share the exception list.
    default: return FNotifyException;
  }
}

void TduxTCPComponent::Post(TNotifyKind aKind, std::unique_ptr<TduxTCPNotifyObject> aItem) {
  // The item is appended before the drain is scheduled, so an earlier drain may raise it and this
  // drain may find the list empty.
  ListOf(aKind).List.Append(std::move(aItem));
  auto life = FLife;
  // The lambda holds its own copy of FLife and touches this only while the scope reports it alive.
  auto drain = [this, life, aKind] {
    TduxLifeScope scope(life);
    if (scope) Drain(aKind);
  };
  if (NotifyEvents() == TwsNotifyEvent::neSynchronous) {
    SynchronizeWithMainThread(drain);
  } else {
    QueueToMainThread(drain);
  }
}

void TduxTCPComponent::Drain(TNotifyKind aKind) {
  if (IsDestroying()) return;
  TNotifyList& n = ListOf(aKind);
  // The list stays locked for the whole run: producers wait while the handlers run.
  auto& list = n.List.LockList();
  TListUnlocker unlock{n.List};
  // A handler that leads to Drain again on this thread returns here; the outer loop picks up the
  // new item.
  if (n.Async) return;  // a loop for this event is already running further up this thread
  n.Async = true;
  TFlagReset reset{n.Async};
  // Checked per item, so StopNotifications called from a handler ends the loop and leaves the rest
  // unraised.
  while (!list.empty() && !IsDestroying()) {
    // Taken into a unique_ptr before the erase, so the item is freed even when its handler throws.
    std::unique_ptr<TduxTCPNotifyObject> item(static_cast<TduxTCPNotifyObject*>(list.front()));
    list.erase(list.begin());
    Raise(aKind, *item);
  }
}

void TduxTCPComponent::Raise(TNotifyKind aKind, TduxTCPNotifyObject& aItem) {
  switch (aKind) {
    case TNotifyKind::nkConnect:
      if (auto h = OnConnect.Get()) h(aItem.Connection.get());
      break;
    case TNotifyKind::nkDisconnect:
      if (auto h = OnDisconnect.Get()) h(aItem.Connection.get());
      break;
    case TNotifyKind::nkMessage: RaiseMessage(aItem); break;
    case TNotifyKind::nkBinary: RaiseBinary(aItem); break;
    case TNotifyKind::nkException: RaiseException(aItem); break;
  }
}

void TduxTCPComponent::RaiseMessage(TduxTCPNotifyObject& aItem) {
  // While queueing is on and no replay runs, a copy is held instead of calling the handler. During
  // a replay, new messages go straight to the handler.
  if (FQueueMessages.load() && !FQueueProcessing.load()) {
    auto held = std::make_unique<TduxTCPNotifyObject>();
    held->Connection = aItem.Connection;
    held->Text = aItem.Text;
    FQueueMessage.Append(std::move(held));
    return;
  }
  if (auto h = OnMessage.Get()) h(aItem.Connection.get(), aItem.Text);
}

void TduxTCPComponent::RaiseBinary(TduxTCPNotifyObject& aItem) {
  // Guarantees the handler a stream, empty when none was given.
  if (!aItem.Stream) aItem.Stream = std::make_unique<TduxBytesStream>();
  if (FQueueMessages.load() && !FQueueProcessing.load()) {
    auto held = std::make_unique<TduxTCPNotifyObject>();
    held->Connection = aItem.Connection;
    // A separate stream is built, because aItem is freed when the drain loop moves on.
    held->Stream = std::make_unique<TduxBytesStream>(aItem.Stream->Data());
    FQueueBinary.Append(std::move(held));
    return;
  }
  if (auto h = OnBinary.Get()) h(aItem.Connection.get(), *aItem.Stream);
}

void TduxTCPComponent::RaiseException(TduxTCPNotifyObject& aItem) {
  // The stored exception is passed on only if it is a std::exception whose what() equals the text.
  // With text "Timeout" and an exception reading "read failed", the handler receives a temporary
  // with "Timeout".
  auto h = OnException.Get();
  if (!h) return;
  if (aItem.Exception) {
    try {
      std::rethrow_exception(aItem.Exception);
    } catch (const std::exception& e) {
      if (aItem.Text == e.what()) {
        h(aItem.Connection.get(), e);
        return;
      }
    } catch (...) {
    }
  }
  // No exception object of its own (or one with another text): a temporary one with the error text.
  EduxTCPException temporary(aItem.Text);
  h(aItem.Connection.get(), temporary);
}

void TduxTCPComponent::NotifyConnect(const std::shared_ptr<TduxTCPConnection>& aConnection) {
  // Connect and disconnect without a connection are dropped; messages, binaries and exceptions
  // accept a null connection.
  if (IsDestroying() || !aConnection) return;
  auto item = std::make_unique<TduxTCPNotifyObject>();
  item->Connection = aConnection;
  // In neNoSync the handler runs on the reporting thread and the item is freed on return.
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) {
    Raise(TNotifyKind::nkConnect, *item);
  } else {
    Post(TNotifyKind::nkConnect, std::move(item));
  }
}

void TduxTCPComponent::NotifyDisconnect(const std::shared_ptr<TduxTCPConnection>& aConnection) {
  if (IsDestroying() || !aConnection) return;
  auto item = std::make_unique<TduxTCPNotifyObject>();
  item->Connection = aConnection;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) {
    Raise(TNotifyKind::nkDisconnect, *item);
  } else {
    Post(TNotifyKind::nkDisconnect, std::move(item));
  }
}

void TduxTCPComponent::NotifyMessage(const std::shared_ptr<TduxTCPConnection>& aConnection, const std::string& aText) {
  if (IsDestroying()) return;
  auto item = std::make_unique<TduxTCPNotifyObject>();
  item->Connection = aConnection;
  item->Text = aText;
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) {
    Raise(TNotifyKind::nkMessage, *item);
  } else {
    Post(TNotifyKind::nkMessage, std::move(item));
  }
}

void TduxTCPComponent::NotifyBinary(const std::shared_ptr<TduxTCPConnection>& aConnection, TduxBytesStream& aData) {
  if (IsDestroying()) return;
  // The direct path hands over the caller's stream. Otherwise a new stream is built from its data,
  // because the event outlives this call.
  if (NotifyEvents() == TwsNotifyEvent::neNoSync && !(FQueueMessages.load() && !FQueueProcessing.load())) {
    // Directly: the handler reads the stream itself.
    if (auto h = OnBinary.Get()) h(aConnection.get(), aData);
    return;
  }
  auto item = std::make_unique<TduxTCPNotifyObject>();
  item->Connection = aConnection;
  item->Stream = std::make_unique<TduxBytesStream>(aData.Data());
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) {
    // Reached only while queueing, so RaiseBinary stores the copy in FQueueBinary.
    Raise(TNotifyKind::nkBinary, *item);
  } else {
    Post(TNotifyKind::nkBinary, std::move(item));
  }
}

void TduxTCPComponent::NotifyException(const std::shared_ptr<TduxTCPConnection>& aConnection,
                                       const std::string& aMessage, std::exception_ptr aException) {
  if (IsDestroying()) return;
  auto item = std::make_unique<TduxTCPNotifyObject>();
  item->Connection = aConnection;
  item->Text = aMessage;
  item->Exception = std::move(aException);
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) {
    Raise(TNotifyKind::nkException, *item);
  } else {
    Post(TNotifyKind::nkException, std::move(item));
  }
}

void TduxTCPComponent::DoError(const std::shared_ptr<TduxTCPConnection>& aConnection, const std::string& aMessage,
                               std::exception_ptr aException) {
  try {
    // The last error is recorded even when no handler is assigned.
    if (aConnection) aConnection->SetLastError(aMessage, aException);
    if (!OnException.Assigned()) return;
    NotifyException(aConnection, aMessage, aException);
  } catch (...) {
    // The error path never raises: a failing handler must not take the reporting thread down.
  }
}

void TduxTCPComponent::DoMessageReceived(const std::shared_ptr<TduxTCPConnection>& aConnection,
                                         const std::string& aText) {
  NotifyMessage(aConnection, aText);
}

void TduxTCPComponent::SetQueueMessages(bool aValue) {
  // The replay runs only on a change from true to false. Setting false again, or setting true,
  // returns at once.
  const bool was = FQueueMessages.exchange(aValue);
  if (!was || aValue) return;
  // Makes messages raised during the replay go to the handlers instead of back into the queue. All
  // held text is replayed before any binary, so the order between the two kinds is not kept.
  FQueueProcessing.store(true);
  TAtomicReset reset{FQueueProcessing};
  while (auto item = FQueueMessage.TakeFirst()) {
    if (auto h = OnMessage.Get()) h(item->Connection.get(), item->Text);
  }
  while (auto item = FQueueBinary.TakeFirst()) {
    if (!item->Stream) item->Stream = std::make_unique<TduxBytesStream>();
    if (auto h = OnBinary.Get()) h(item->Connection.get(), *item->Stream);
  }
}

void TduxTCPComponent::QueueClear() {
  // Held items are deleted without raising any handler.
  FQueueMessage.Clear();
  FQueueBinary.Clear();
}

// ---- Proxy route ---------------------------------------------------------------------------

TduxProxyRoute ProxyRouteOf(const TduxTCPProxy_Options& aOptions) {
  // A disabled proxy yields a default route; the port is checked only when the proxy is enabled.
  TduxProxyRoute route;
  if (!aOptions.Enabled) return route;
  if (aOptions.Port < 1 || aOptions.Port > 65535) {
    throw EIdException("Invalid proxy port " + std::to_string(aOptions.Port) + ".");
  }
  route.Enabled = true;
  switch (aOptions.ProxyType) {
    // An HTTP proxy is marked as using no SOCKS version.
    case TduxTCPProxyType::pxyHTTP: route.Socks = TduxSocksVersion::svNoSocks; break;
    case TduxTCPProxyType::pxySocks4: route.Socks = TduxSocksVersion::svSocks4; break;
    case TduxTCPProxyType::pxySocks4A: route.Socks = TduxSocksVersion::svSocks4A; break;
    case TduxTCPProxyType::pxySocks5: route.Socks = TduxSocksVersion::svSocks5; break;
  }
  route.Host = aOptions.Host;
  route.Port = static_cast<uint16_t>(aOptions.Port);
  // The password is taken only together with a non-empty username.
  if (!aOptions.Username.empty()) {
    route.Username = aOptions.Username;
    route.Password = aOptions.Password;
  }
  return route;
}
