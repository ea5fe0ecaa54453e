/*
 * The HTTP/2 client turns verb calls into requests on one HTTP/2 connection, either blocking (the
 * caller waits for the reply, with at most one retry) or queued (appended to a request list that a
 * background request thread sends one at a time). Requests taken from the queue stay in a pending
 * list until their response arrives, so a reconnect can send them again up to RequestMaxRetries.
 * Connection events reach user handlers through Notify, which fires them at once, through a
 * synchronous Ask to the main thread, or by a post to it, using one list per event kind. The
 * request lists share FRequestListsLock, the request thread is guarded by FThreadLock, and the
 * main-thread waits are registered in FAsks so that a shutdown or a stopping thread can release
 * them.
 */
#include "duxHTTP2_Client.h"

#include <algorithm>
#include <chrono>

#include "duxHTTP_JWT_Client.h"

namespace {

// The wait passed to every Connect and Disconnect of the transport made here.
constexpr int32_t kDisconnectWait = 10000;
// The whole connect (TCP, TLS) is bounded like every other wait of this client, not by the transport's longer
// negotiation default.
constexpr int32_t kConnectTimeout = 10000;
// Raised by a blocking call when, after PrepareConnection, there is still no active HTTP/2
// connection to send on.
constexpr const char* kCannotConnect = "Cannot connect to server.";
// Both the message and the exception text that DoError receives for a 401 that no handler
// resolved.
constexpr const char* kUnauthorized = "Unauthorized";

// The request thread running on this thread, if any: its token and main-thread waits end when it is stopped.
thread_local TduxHTTP2_ThreadRequests* tRequestThread = nullptr;

// Sets the thread-local for one pass of a request thread and clears it on every way out of Run,
// including an early return or an exception, so TokenWaitAborted and Ask on this thread see a
// request thread only while a pass is running.
struct TRequestThreadScope {
  explicit TRequestThreadScope(TduxHTTP2_ThreadRequests* aThread) { tRequestThread = aThread; }
  ~TRequestThreadScope() { tRequestThread = nullptr; }
};

// Builds the text of the token source's errors; for example, "401" and "Bad token" give "Error
// 401. Bad token".
std::string FormatError(const std::string& aError, const std::string& aDescription) {
  return "Error " + aError + ". " + aDescription;
}

// These four texts go out as EduxHTTP2NoReplyException messages from ApplyAuthToken and
// DoBlocking.
constexpr const char* kNoToken = "No reply: no token arrived within the wait.";
constexpr const char* kEmptyToken = "No reply: the token source gave no access token.";
constexpr const char* kStopped = "No reply: the client is shutting down.";
constexpr const char* kBadURL = "No reply: the URL is not an absolute URL.";

// Methods a client may send again after a failure without asking (RFC 9110 section 9.2.2).
bool IsIdempotent(Th2Methods aMethod) {
  // POST, CONNECT and PATCH fall to false; DoBlocking uses this to decide whether a request the
  // server may already have processed is sent a second time.
  switch (aMethod) {
    case Th2Methods::h2meGet:
    case Th2Methods::h2meHead:
    case Th2Methods::h2mePut:
    case Th2Methods::h2meDelete:
    case Th2Methods::h2meOptions:
    case Th2Methods::h2meTrace: return true;
    default: return false;
  }
}


}  // namespace

// ---- Notifications ------------------------------------------------------------------------------------------

void TduxHTTP2ObjectList::Append(std::unique_ptr<TduxHTTP2NotifyObject> aItem) {
  std::lock_guard<std::mutex> g(FLock);
  FItems.push_back(std::move(aItem));
}

// Takes items oldest first and returns null on an empty list, which is what ends the while loop in
// Drain.
std::unique_ptr<TduxHTTP2NotifyObject> TduxHTTP2ObjectList::TakeFirst() {
  std::lock_guard<std::mutex> g(FLock);
  if (FItems.empty()) return nullptr;
  auto item = std::move(FItems.front());
  FItems.pop_front();
  return item;
}

// The items are swapped out under the lock and destroyed when this function returns, after the
// lock is released, so nothing their Fire closures own is freed while the lock is held.
void TduxHTTP2ObjectList::Clear() {
  std::deque<std::unique_ptr<TduxHTTP2NotifyObject>> items;
  {
    std::lock_guard<std::mutex> g(FLock);
    items.swap(FItems);
  }
}

// Only one drain per list runs at a time; false tells a second drainer that the running drain will
// also take the item it was posted for.
bool TduxHTTP2ObjectList::BeginDrain() {
  std::lock_guard<std::mutex> g(FLock);
  if (FDraining) return false;
  FDraining = true;
  return true;
}

// True when items arrived after the last TakeFirst found the list empty, so Drain goes round again
// instead of leaving them until the next notification.
bool TduxHTTP2ObjectList::EndDrain() {
  std::lock_guard<std::mutex> g(FLock);
  FDraining = false;
  return !FItems.empty();
}

// ---- Request thread -----------------------------------------------------------------------------------------

TduxHTTP2_ThreadRequests::TduxHTTP2_ThreadRequests(TduxHTTP2CLient_Base& aClient, TduxHTTP2_Requests& aRequests,
                                                   TduxHTTP2_Requests& aRequestsPending)
    : TduxIdThread(true, true, "HTTP2Requests"),
      FClient(aClient),
      FRequests(aRequests),
      FRequestsPending(aRequestsPending) {
  // The thread starts running as soon as it is constructed, so the client and both lists must
  // already exist.
  Start();
}

// Termination and join happen here, which is why StopRequestThread never destroys a thread from
// inside that thread itself.
TduxHTTP2_ThreadRequests::~TduxHTTP2_ThreadRequests() { TerminateAndJoin(); }

// A pass sends at most one queued request; when there is none it sleeps until the list is
// signalled or the thread is terminated.
void TduxHTTP2_ThreadRequests::Run() {
  TRequestThreadScope scope(this);
  if (Terminated()) return;
  // Read before looking, so that a request added meanwhile is not slept through.
  const uint64_t seen = FRequests.SignalCount();
  // Once a request has been sent, the pass returns without sleeping. If the count read just before
  // this line was 5 and a request is added after SendNextRequest found none, the count becomes 6
  // and WaitSignal returns at once because it differs from 5.
  if (FClient.SendNextRequest()) return;
  FRequests.WaitSignal(seen, [this] { return Terminated(); });
}

// A terminating thread may be asleep in either of two places, the request-list wait or a token
// wait, so both are woken.
void TduxHTTP2_ThreadRequests::TerminatedSet() {
  FRequests.Wake();
  FClient.WakeTokenWait();
}

// ---- Main-thread waits --------------------------------------------------------------------------------------

struct TduxHTTP2CLient_Base::TSyncState {
  // Shared between the asking thread and the posted call. Running means the call has begun and
  // must be waited for; Done means it has finished. Error carries its exception back, and Thread
  // records the request thread that asked, or null, for CancelAsks.
  std::mutex Lock;
  std::condition_variable Cond;
  bool Running = false;
  bool Done = false;
  bool Cancelled = false;
  std::exception_ptr Error;
  TduxHTTP2_ThreadRequests* Thread = nullptr;
};

// Returns false when the client is shutting down or when the call was cancelled before it began;
// true means aCall ran. It runs inline without a dispatcher, in neNoSync mode, or on the main
// thread itself, where posting and waiting would never end.
bool TduxHTTP2CLient_Base::Ask(const std::function<void()>& aCall) {
  if (IsDestroying() || FClientShutdown.load()) return false;
  const auto dispatcher = GetMainThreadDispatcher();
  if (NotifyEvents() == TwsNotifyEvent::neNoSync || !dispatcher || dispatcher->IsMainThread()) {
    aCall();
    return true;
  }
  // Held by shared_ptr because the posted closure can outlive this frame when the wait is
  // cancelled.
  auto state = std::make_shared<TSyncState>();
  state->Thread = tRequestThread;
  {
    std::lock_guard<std::mutex> g(FAskLock);
    // Registered so that CancelAsks can find this wait and release it.
    FAsks.push_back(state);
  }
  // The call may outlive this frame only as a no-op: once cancelled it never runs.
  const std::function<void()>* call = &aCall;
  // Only a pointer to aCall is captured. It is dereferenced only after Running is set under the
  // lock, and the wait below does not return on cancel once Running is set, so aCall is still
  // alive whenever it runs.
  dispatcher->Post([state, call] {
    {
      std::lock_guard<std::mutex> g(state->Lock);
      if (state->Cancelled) return;
      state->Running = true;
    }
    try {
      (*call)();
    } catch (...) {
      // A handler's exception is caught on the main thread and rethrown on the asking thread
      // below.
      state->Error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> g(state->Lock);
      state->Done = true;
    }
    state->Cond.notify_all();
  });
  bool done;
  {
    std::unique_lock<std::mutex> g(state->Lock);
    // A cancel ends the wait only while the call has not begun; a call already running is waited
    // for to the end, because it uses aCall from this frame.
    state->Cond.wait(g, [&] { return state->Done || (state->Cancelled && !state->Running); });
    done = state->Done;
  }
  {
    std::lock_guard<std::mutex> g(FAskLock);
    // The state is removed from FAsks on both outcomes, so a later CancelAsks never touches it
    // again.
    FAsks.erase(std::remove(FAsks.begin(), FAsks.end(), state), FAsks.end());
  }
  if (state->Error) std::rethrow_exception(state->Error);
  return done;
}

// With aAll false, only the waits made from a request thread are cancelled, which is what
// StopRequestThread needs; shutdown cancels them all. FAsks is copied so that each state's own
// lock is taken without holding FAskLock.
void TduxHTTP2CLient_Base::CancelAsks(bool aAll) {
  std::vector<std::shared_ptr<TSyncState>> asks;
  {
    std::lock_guard<std::mutex> g(FAskLock);
    asks = FAsks;
  }
  for (auto& state : asks) {
    if (!aAll && state->Thread == nullptr) continue;
    {
      std::lock_guard<std::mutex> g(state->Lock);
      state->Cancelled = true;
    }
    state->Cond.notify_all();
  }
}

// Events are dropped during shutdown or without a connection. In neNoSync mode the handler fires
// on the reporting thread. Otherwise the item joins the list of its kind, and a drain is either
// run through Ask (neSynchronous) or posted to the main thread. Each event schedules one drain,
// but one drain may take several items, so later drains can find the list empty and simply return.
void TduxHTTP2CLient_Base::Notify(TNotifyKind aKind, const std::shared_ptr<TduxHTTP2ConnectionClient>& aConnection,
                                  std::function<void()> aFire) {
  if (IsDestroying() || FClientShutdown.load() || !aConnection) return;
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == TwsNotifyEvent::neNoSync) {
    aFire();
    return;
  }
  auto item = std::make_unique<TduxHTTP2NotifyObject>();
  item->Connection = aConnection;
  item->Fire = std::move(aFire);
  FNotify[static_cast<int>(aKind)].Append(std::move(item));
  auto life = FLife;
  // The drain captures FLife and runs Drain only when the scope taken on it tests true.
  auto drain = [this, life, aKind] {
    TduxLifeScope scope(life);
    if (scope) Drain(aKind);
  };
  if (mode == TwsNotifyEvent::neSynchronous) {
    Ask(drain);
  } else {
    QueueToMainThread(drain);
  }
}

// Empties the list of one event kind on the calling thread. A drain that finds another drain
// already running for the same list leaves the items to it.
void TduxHTTP2CLient_Base::Drain(TNotifyKind aKind) {
  TduxHTTP2ObjectList& list = FNotify[static_cast<int>(aKind)];
  for (;;) {
    if (!list.BeginDrain()) return;
    // Guarantees EndDrain on an early return or a handler's exception; otherwise the list would
    // stay marked as draining and no later drain could start.
    struct TEnd {
      TduxHTTP2ObjectList& List;
      bool Armed = true;
      ~TEnd() {
        if (Armed) List.EndDrain();
      }
    } end{list};
    // The list's lock is not held while a handler runs: a handler may make blocking calls whose answers
    // need the producers of this very list.
    while (auto item = list.TakeFirst()) {
      // Items still queued when shutdown begins are never fired; ShutdownHTTP2 clears them.
      if (IsDestroying() || FClientShutdown.load()) return;
      item->Fire();
    }
    // Disarmed so that EndDrain is called just once, here, and its answer decides whether items
    // that arrived meanwhile need another round.
    end.Armed = false;
    if (!list.EndDrain()) return;
  }
}

// ---- Construction -------------------------------------------------------------------------------------------

TduxHTTP2CLient_Base::TduxHTTP2CLient_Base()
    : FRequests(std::make_unique<TduxHTTP2_Requests>()), FRequestsPending(std::make_unique<TduxHTTP2_Requests>()) {
  // Configures the transport in command mode, bounds the connect time, turns TLS on, adds "h2" to
  // the ALPN list only when it is missing, and sets the options' Version to tls1_2.
  SetNotifyEvents(DefaultNotifyEvents());
  SetTCPMode(TduxTCPMode::tcpmCommands);
  SetConnectTimeout(kConnectTimeout);
  SetTLS(true);
  TduxTCPTLS_Options tls = TLSOptions();
  if (std::find(tls.ALPNProtocols.begin(), tls.ALPNProtocols.end(), "h2") == tls.ALPNProtocols.end())
    tls.ALPNProtocols.push_back("h2");
  tls.Version = TwsTLSVersions::tls1_2;
  SetTLSOptions(tls);
}

// Shutdown runs from the destructor too; it does nothing the second time.
TduxHTTP2CLient_Base::~TduxHTTP2CLient_Base() { ShutdownHTTP2(); }

// The exchange makes this run once. Waits are cancelled and the token wait woken before the thread
// is stopped, so a request thread blocked in either can return and be joined. StopRequestThread
// runs again after the transport's Shutdown for any thread present by then. Finally both request
// lists and every notify list are cleared, so no queued handler fires afterwards.
void TduxHTTP2CLient_Base::ShutdownHTTP2() {
  if (FClientShutdown.exchange(true)) return;
  SetDestroying();
  DetachTokenSources();
  CancelAsks(true);
  WakeTokenWait();
  StopRequestThread();
  Shutdown();
  StopRequestThread();
  JoinRetiredThreads();
  ClearRequestLists(true);
  for (auto& list : FNotify) list.Clear();
}

// ---- Options and state --------------------------------------------------------------------------------------

TduxHTTP2Settings TduxHTTP2CLient_Base::Settings() const {
  // Returns a copy taken under the lock, because DoCreateConnection reads the settings on the
  // connection's side while the caller may be setting them.
  std::lock_guard<std::mutex> g(FOptionsLock);
  return FSettings;
}

void TduxHTTP2CLient_Base::SetSettings(const TduxHTTP2Settings& aValue) {
  std::lock_guard<std::mutex> g(FOptionsLock);
  FSettings.Assign(aValue);
}

std::shared_ptr<TduxHTTP2ConnectionClient> TduxHTTP2CLient_Base::HTTP2Connection() const {
  // Null when there is no connection or when it is not an HTTP/2 connection.
  return std::dynamic_pointer_cast<TduxHTTP2ConnectionClient>(Connection());
}

TduxHTTP2Response* TduxHTTP2CLient_Base::Response() const {
  const auto connection = HTTP2Connection();
  return connection ? &connection->Response() : nullptr;
}

std::size_t TduxHTTP2CLient_Base::QueuedRequestCount() const {
  std::lock_guard<std::mutex> g(FRequestListsLock);
  return FRequests->Count();
}

std::size_t TduxHTTP2CLient_Base::PendingRequestCount() const {
  std::lock_guard<std::mutex> g(FRequestListsLock);
  return FRequestsPending->Count();
}

std::shared_ptr<TduxHTTP2ConnectionClient> TduxHTTP2CLient_Base::SharedOf(
    TduxHTTP2ConnectionClient& aConnection) const {
  // Needs a connection owned by a shared_ptr, as every one created in DoCreateConnection is; the
  // static cast holds because only HTTP/2 connections report to these methods.
  return std::static_pointer_cast<TduxHTTP2ConnectionClient>(aConnection.shared_from_this());
}

// ---- URLs and connecting ------------------------------------------------------------------------------------

bool TduxHTTP2CLient_Base::SplitURL(const std::string& aURL, std::string& aHost, int32_t& aPort,
                                    std::string& aPath) {
  // Items between "/": 0 the scheme, 1 the empty text of "//", 2 the authority, the rest the path.
  const std::size_t first = aURL.find('/');
  if (first == std::string::npos) return false;
  const std::size_t second = aURL.find('/', first + 1);
  if (second == std::string::npos) return false;
  const std::size_t authorityStart = second + 1;
  // The authority ends at the next "/", or at a query or fragment that follows it directly.
  std::size_t authorityEnd = aURL.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = aURL.size();
  const std::string_view authority(aURL.data() + authorityStart, authorityEnd - authorityStart);
  if (authority.empty()) return false;
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 literal: "[::1]:8443" gives the host "::1" and the port "8443"; anything
  // after "]" other than ":" rejects the URL.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port = authority.substr(close + 2);
    }
  } else {
    // Without brackets the first ":" splits the authority, so a bare "::1" leaves an empty host
    // and is rejected.
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (host.empty()) return false;
  // 443 is the port when none is written; a written port is accepted only from 1 to 65535.
  int32_t value = 443;
  if (!port.empty()) {
    uint64_t number = 0;
    if (!TryParseDecimal(port, number, 5) || number < 1 || number > 65535) return false;
    value = static_cast<int32_t>(number);
  }
  std::string path;
  if (authorityEnd < aURL.size()) {
    path = aURL.substr(authorityEnd);
    if (path[0] != '/') path.insert(path.begin(), '/');
  }
  // The fragment is the client's own business and never goes out.
  const std::size_t hash = path.find('#');
  if (hash != std::string::npos) path.erase(hash);
  if (path.empty()) path = "/";
  aHost.assign(host);
  aPort = value;
  aPath = std::move(path);
  return true;
}

// A host containing ":" is an IPv6 literal and gets its brackets back; ("::1", 8443) gives
// "[::1]:8443" and ("h", 443) gives "h".
std::string TduxHTTP2CLient_Base::AuthorityOf(const std::string& aHost, int32_t aPort) {
  // The scheme sent is always https, whose default port is 443.
  std::string authority = aHost.find(':') != std::string::npos ? "[" + aHost + "]" : aHost;
  if (aPort != 443) authority += ":" + std::to_string(aPort);
  return authority;
}

// Returns whether the URL parsed; an unparsable URL changes nothing but FRequest.Host. The
// connection is kept when host and port match and it is active and usable; otherwise it is made,
// or dropped and made again. aQueued chooses a tcmActive command instead of a blocking Connect.
bool TduxHTTP2CLient_Base::PrepareConnection(const std::string& aURL, bool aQueued) {
  std::string host, path;
  int32_t port = 0;
  const bool split = SplitURL(aURL, host, port, path);
  if (split) {
    const bool changed = host != Host() || port != Port();
    if (changed) {
      // Requests sent to the old host are not carried over to the new one.
      std::lock_guard<std::mutex> g(FRequestListsLock);
      // Only requests already sent (pending) are dropped, from both lists; queued requests not yet
      // sent stay and go to the new host.
      for (const auto& entry : FRequestsPending->Items()) FRequests->Remove(entry->ID());
      FRequestsPending->Clear();
    }
    auto connect = [&] {
      SetHost(host);
      SetPort(port);
      if (aQueued) {
        AddCommand(TduxTCPCommands::tcmActive);
      } else {
        TduxTCPCLient_Common::Connect(kDisconnectWait);
      }
    };
    const auto connection = HTTP2Connection();
    if (!connection) {
      connect();
    } else if (changed) {
      if (Active()) {
        StopRequestThread();
        TduxTCPCLient_Common::Disconnect(kDisconnectWait);
      }
      connect();
    } else if (!Active() || !connection->Usable()) {
      // Closed by the server (a GOAWAY, or an idle connection it let go), failed, or on its way out: the old
      // connection is forgotten first, so that its end cannot meet the new one, then a new one is made.
      StopRequestThread();
      TduxTCPCLient_Common::Disconnect(kDisconnectWait);
      connect();
    }
  }
  // Set whether or not the URL parsed, from whatever host the client holds now.
  FRequest.Host = Host();
  return split;
}

// A null aResponseContent makes the request queued: it is appended to FRequests and sent later by
// the request thread. A blocking request is sent here on the calling thread.
void TduxHTTP2CLient_Base::DoHTTP2Request(Th2Methods aMethod, const std::string& aURL,
                                          const TduxBytesStream* aSource, TduxBytesStream* aResponseContent) {
  const bool queued = aResponseContent == nullptr;
  PrepareConnection(aURL, queued);
  if (!queued) {
    if (!Active() || !HTTP2Connection()) throw EduxHTTP2ClientException(kCannotConnect);
    SendHTTP2Request(aMethod, aURL, aSource, aResponseContent, std::string());
    return;
  }
  std::lock_guard<std::mutex> g(FRequestListsLock);
  FRequests->AddRequest(aMethod, aURL, &FRequest, aSource);
}

// For a blocking call the outcome is also left in FWaitArrived, FWaitConnection and FWaitNoReply
// for DoBlocking, and FWaitNoReply is reset first so that no earlier call's reason remains. An
// unparsable URL returns false with no reason set.
bool TduxHTTP2CLient_Base::SendHTTP2Request(Th2Methods aMethod, const std::string& aURL,
                                            const TduxBytesStream* aSource, TduxBytesStream* aResponseContent,
                                            const std::string& aRequestID, TduxHTTP2Request* aRequest) {
  const bool blocking = aResponseContent != nullptr;
  if (blocking) FWaitNoReply = TduxHTTP2NoReply();
  std::string host, path;
  int32_t port = 0;
  if (!SplitURL(aURL, host, port, path)) return false;
  const auto connection = HTTP2Connection();
  if (!connection) {
    if (blocking) FWaitNoReply.Reason = Th2NoReply::h2nrNotSent;
    return false;
  }
  // A queued request brings its own copy from the queue entry; a blocking one uses the client's
  // FRequest.
  TduxHTTP2Request& request = aRequest ? *aRequest : FRequest;
  try {
    ApplyAuthToken(request);
  } catch (...) {
    // Nothing has been written: the connection stays. The caller of a blocking verb gets the token source's
    // error as it is; a queued request is lost with it.
    if (blocking) throw;
    return false;
  }
  try {
    // Empty for blocking calls and the queue entry's ID for queued ones; ConnectionStreamResponse
    // uses it to remove the request from the pending list.
    request.ID = aRequestID;
    // Only a queued HEAD goes through the connection's Head; a blocking HEAD goes through Request
    // like the other verbs.
    if (aMethod == Th2Methods::h2meHead && !blocking) {
      connection->Head(path, &request);
      return false;
    }
    const bool arrived = connection->Request(aMethod, path, aSource, aResponseContent, &request);
    if (blocking) {
      // Kept so that DoBlocking can read the charset from this connection's response.
      FWaitConnection = connection;
      FWaitArrived = arrived;
      if (!arrived) FWaitNoReply = connection->LastNoReply();
    }
    return arrived;
  } catch (const EduxHTTPInvalidHeader& e) {
    // Refused before anything was written: the connection stays, the caller learns why.
    if (blocking) {
      FWaitNoReply.Reason = Th2NoReply::h2nrNotSent;
      throw EduxHTTP2ClientException(e.what());
    }
    return false;
  } catch (...) {
    // The request is lost with the connection (how much of it went out is not known); the next call connects
    // afresh. This connection is dropped itself (a posted tcmNotActive could meet a newer one by the time it
    // is run).
    if (blocking) FWaitNoReply.Reason = Th2NoReply::h2nrLost;
    DropConnection(connection);
    return false;
  }
}

void TduxHTTP2CLient_Base::ReleaseWaitStream() {
  // The connection releases every stream's records as soon as its response is complete (and a stream whose
  // wait has timed out when its late response arrives), so only the reference to the connection goes here.
  FWaitConnection.reset();
}

// ---- Verbs --------------------------------------------------------------------------------------------------

bool TduxHTTP2CLient_Base::DoBlocking(Th2Methods aMethod, const std::string& aURL, const TduxBytesStream* aSource,
                                      TduxBytesStream* aResponseContent, std::string* aCharset) {
  // Blocking calls are serialised by this lock; it is recursive, so a blocking call made again on
  // the same thread while one is under way does not deadlock on it.
  std::lock_guard<std::recursive_mutex> g(FBlockingLock);
  // Drops FWaitConnection on every way out of the loop, including the exceptions thrown below.
  struct TRelease {
    TduxHTTP2CLient_Base& Client;
    ~TRelease() { Client.ReleaseWaitStream(); }
  } release{*this};
  // A request the server has not processed goes out once more, as does an idempotent one it may have
  // processed; the second attempt finds the old connection unusable and makes a new one.
  for (bool again = false;; again = true) {
    FWaitConnection.reset();
    FWaitArrived = false;
    FWaitNoReply = TduxHTTP2NoReply();
    DoHTTP2Request(aMethod, aURL, aSource, aResponseContent);
    if (FWaitArrived) {
      if (aCharset && FWaitConnection) *aCharset = FWaitConnection->Response().Charset();
      return true;
    }
    const TduxHTTP2NoReply why = FWaitNoReply;
    // No arrival and no reason: an unparsable URL, a shutdown, or otherwise reported as a lost
    // request.
    if (why.Reason == Th2NoReply::h2nrNone) {
      std::string host, path;
      int32_t port = 0;
      if (!SplitURL(aURL, host, port, path)) throw EduxHTTP2NoReplyException(kBadURL);
      if (FClientShutdown.load()) throw EduxHTTP2NoReplyException(kStopped);
      TduxHTTP2NoReply lost;
      lost.Reason = Th2NoReply::h2nrLost;
      throw EduxHTTP2NoReplyException(lost.Message());
    }
    // For example, a first attempt the server did not process goes out again whatever the method;
    // one it may have processed goes out again for GET but not for POST; any failure of the second
    // attempt throws.
    if (!again && (why.NotProcessed() || (why.MayHaveBeenProcessed() && IsIdempotent(aMethod)))) continue;
    throw EduxHTTP2NoReplyException(why.Message());
  }
}

// Decodes the collected body with the charset of the response.
std::string TduxHTTP2CLient_Base::BlockingText(Th2Methods aMethod, const std::string& aURL,
                                               const TduxBytesStream* aSource) {
  TduxBytesStream content;
  std::string charset;
  DoBlocking(aMethod, aURL, aSource, &content, &charset);
  return H2DecodeText(content.Data(), charset);
}

void TduxHTTP2CLient_Base::BlockingStream(Th2Methods aMethod, const std::string& aURL,
                                          const TduxBytesStream* aSource, TduxBytesStream* aResponseContent) {
  // A null response stream turns the stream overload of a verb into a queued request.
  if (aResponseContent == nullptr) {
    DoHTTP2Request(aMethod, aURL, aSource, nullptr);
    return;
  }
  DoBlocking(aMethod, aURL, aSource, aResponseContent, nullptr);
}

// Each verb has two overloads: the stream one blocks only when given a response stream, and the
// text one always blocks and returns the decoded body.
void TduxHTTP2CLient_Base::Get(const std::string& aURL, TduxBytesStream* aResponseContent) {
  BlockingStream(Th2Methods::h2meGet, aURL, nullptr, aResponseContent);
}
std::string TduxHTTP2CLient_Base::Get(const std::string& aURL) {
  return BlockingText(Th2Methods::h2meGet, aURL, nullptr);
}
void TduxHTTP2CLient_Base::Post(const std::string& aURL, const TduxBytesStream* aSource,
                                TduxBytesStream* aResponseContent) {
  BlockingStream(Th2Methods::h2mePost, aURL, aSource, aResponseContent);
}
std::string TduxHTTP2CLient_Base::Post(const std::string& aURL, const TduxBytesStream* aSource) {
  return BlockingText(Th2Methods::h2mePost, aURL, aSource);
}
void TduxHTTP2CLient_Base::Put(const std::string& aURL, const TduxBytesStream* aSource,
                               TduxBytesStream* aResponseContent) {
  BlockingStream(Th2Methods::h2mePut, aURL, aSource, aResponseContent);
}
std::string TduxHTTP2CLient_Base::Put(const std::string& aURL, const TduxBytesStream* aSource) {
  return BlockingText(Th2Methods::h2mePut, aURL, aSource);
}
void TduxHTTP2CLient_Base::Patch(const std::string& aURL, const TduxBytesStream* aSource,
                                 TduxBytesStream* aResponseContent) {
  BlockingStream(Th2Methods::h2mePatch, aURL, aSource, aResponseContent);
}
std::string TduxHTTP2CLient_Base::Patch(const std::string& aURL, const TduxBytesStream* aSource) {
  return BlockingText(Th2Methods::h2mePatch, aURL, aSource);
}
void TduxHTTP2CLient_Base::Delete(const std::string& aURL, TduxBytesStream* aResponseContent) {
  BlockingStream(Th2Methods::h2meDelete, aURL, nullptr, aResponseContent);
}
std::string TduxHTTP2CLient_Base::Delete(const std::string& aURL) {
  return BlockingText(Th2Methods::h2meDelete, aURL, nullptr);
}
void TduxHTTP2CLient_Base::Options(const std::string& aURL, TduxBytesStream* aResponseContent) {
  BlockingStream(Th2Methods::h2meOptions, aURL, nullptr, aResponseContent);
}
std::string TduxHTTP2CLient_Base::Options(const std::string& aURL) {
  return BlockingText(Th2Methods::h2meOptions, aURL, nullptr);
}
void TduxHTTP2CLient_Base::Trace(const std::string& aURL, TduxBytesStream* aResponseContent) {
  BlockingStream(Th2Methods::h2meTrace, aURL, nullptr, aResponseContent);
}
std::string TduxHTTP2CLient_Base::Trace(const std::string& aURL) {
  return BlockingText(Th2Methods::h2meTrace, aURL, nullptr);
}
void TduxHTTP2CLient_Base::Connect(const std::string& aURL, TduxBytesStream* aResponseContent) {
  BlockingStream(Th2Methods::h2meConnect, aURL, nullptr, aResponseContent);
}
std::string TduxHTTP2CLient_Base::Connect(const std::string& aURL) {
  return BlockingText(Th2Methods::h2meConnect, aURL, nullptr);
}

// The Async verbs queue the request; the response reaches OnHTTP2Response through Notify.
void TduxHTTP2CLient_Base::GetAsync(const std::string& aURL) {
  DoHTTP2Request(Th2Methods::h2meGet, aURL, nullptr, nullptr);
}
void TduxHTTP2CLient_Base::PostAsync(const std::string& aURL, const TduxBytesStream* aSource) {
  DoHTTP2Request(Th2Methods::h2mePost, aURL, aSource, nullptr);
}
void TduxHTTP2CLient_Base::PutAsync(const std::string& aURL, const TduxBytesStream* aSource) {
  DoHTTP2Request(Th2Methods::h2mePut, aURL, aSource, nullptr);
}
void TduxHTTP2CLient_Base::PatchAsync(const std::string& aURL, const TduxBytesStream* aSource) {
  DoHTTP2Request(Th2Methods::h2mePatch, aURL, aSource, nullptr);
}
void TduxHTTP2CLient_Base::DeleteAsync(const std::string& aURL) {
  DoHTTP2Request(Th2Methods::h2meDelete, aURL, nullptr, nullptr);
}
void TduxHTTP2CLient_Base::OptionsAsync(const std::string& aURL) {
  DoHTTP2Request(Th2Methods::h2meOptions, aURL, nullptr, nullptr);
}
void TduxHTTP2CLient_Base::TraceAsync(const std::string& aURL) {
  DoHTTP2Request(Th2Methods::h2meTrace, aURL, nullptr, nullptr);
}
void TduxHTTP2CLient_Base::ConnectAsync(const std::string& aURL) {
  DoHTTP2Request(Th2Methods::h2meConnect, aURL, nullptr, nullptr);
}
// HEAD is always queued, so it goes out through the connection's Head.
void TduxHTTP2CLient_Base::Head(const std::string& aURL) {
  DoHTTP2Request(Th2Methods::h2meHead, aURL, nullptr, nullptr);
}

// Does nothing without a connection or once the connection is marked disconnected.
void TduxHTTP2CLient_Base::Ping() {
  const auto connection = HTTP2Connection();
  if (connection && !connection->Disconnected()) connection->Ping();
}

void TduxHTTP2CLient_Base::Close(Th2ErrorCodes aCode, const std::string& aDescription) {
  if (const auto connection = HTTP2Connection()) connection->Close(aCode, aDescription);
}

void TduxHTTP2CLient_Base::Disconnect() { TduxTCPCLient_Common::Disconnect(kDisconnectWait); }

// ---- Tokens -------------------------------------------------------------------------------------------------

bool TduxHTTP2CLient_Base::TokenWaitAborted() const {
  // True during shutdown, or when the calling thread is a request thread that is being terminated;
  // the thread-local makes the answer specific to the caller.
  return FClientShutdown.load() || (tRequestThread && tRequestThread->Terminated());
}

void TduxHTTP2CLient_Base::ApplyAuthToken(TduxHTTP2Request& aRequest) {
  // The holder adds the authorization header to the request's custom headers. A timeout, an abort
  // or an empty token becomes a no-reply exception before anything is written; every other result
  // lets the request go out.
  switch (TduxHTTPAuthTokenHolder::ApplyAuthToken(aRequest.CustomHeaders)) {
    case TduxAuthTokenResult::atrTimedOut: throw EduxHTTP2NoReplyException(kNoToken);
    case TduxAuthTokenResult::atrAborted: throw EduxHTTP2NoReplyException(kStopped);
    // A token reply without a token: sent unsigned, the request would only be refused, and the reason lost.
    case TduxAuthTokenResult::atrEmpty: throw EduxHTTP2NoReplyException(kEmptyToken);
    default: break;
  }
}

void TduxHTTP2CLient_Base::HandleAuthTokenError(TduxComponent_Base*, const std::string& Error,
                                                const std::string& ErrorDescription, const std::string&) {
  // For example, Error "invalid_grant" with description "expired" raises "Error invalid_grant.
  // expired".
  throw EduxHTTP2ClientException(FormatError(Error, ErrorDescription));
}

// ---- Request queue and thread -------------------------------------------------------------------------------

bool TduxHTTP2CLient_Base::SendNextRequest() {
  // The entry is marked pending (only once, even when it comes back from a requeue), its try count
  // is increased, and everything the send needs is copied under the lock. The send then runs
  // outside the lock because it may wait on the connection or on a token. Returns true whenever an
  // entry was taken, whether or not the send succeeded.
  Th2Methods method;
  std::string id, url;
  TduxHTTP2Request request;
  std::shared_ptr<const TduxBytesStream> source;
  {
    std::lock_guard<std::mutex> g(FRequestListsLock);
    const auto entry = FRequests->GetRequest();
    if (!entry) return false;
    if (!FRequestsPending->Find(entry->ID())) FRequestsPending->Append(entry);
    entry->SetNumReq(entry->NumReq() + 1);
    method = entry->Method();
    id = entry->ID();
    url = entry->URL();
    request.Assign(entry->Request());
    source = entry->Source();
    FRequests->Remove(id);
  }
  SendHTTP2Request(method, url, source.get(), nullptr, id, &request);
  return true;
}

// Runs on each new connection. With a limit of 3, an entry already sent 3 times is removed from
// both lists, while one sent once goes back into the queue unless it is already there.
void TduxHTTP2CLient_Base::RequeuePending() {
  std::lock_guard<std::mutex> g(FRequestListsLock);
  const int limit = RequestMaxRetries();
  for (const auto& entry : FRequestsPending->Items()) {
    const bool queued = FRequests->Find(entry->ID()) != nullptr;
    if (entry->NumReq() >= limit) {
      if (queued) FRequests->Remove(entry->ID());
      FRequestsPending->Remove(entry->ID());
    } else if (!queued) {
      FRequests->Append(entry);
    }
  }
}

void TduxHTTP2CLient_Base::ClearRequestLists(bool aClearPending) {
  std::lock_guard<std::mutex> g(FRequestListsLock);
  FRequests->Clear();
  if (aClearPending) FRequestsPending->Clear();
}

// Does nothing for an ID that is not pending, such as the empty ID of a blocking request.
void TduxHTTP2CLient_Base::RemovePending(const std::string& aID) {
  std::lock_guard<std::mutex> g(FRequestListsLock);
  if (!FRequestsPending->Find(aID)) return;
  FRequests->Remove(aID);
  FRequestsPending->Remove(aID);
}

// At most one unfinished request thread exists at a time. Retired threads that have finished are
// taken out under the lock and joined when ended is destroyed, after the lock has been released.
void TduxHTTP2CLient_Base::StartRequestThread() {
  if (IsDestroying() || FClientShutdown.load()) return;
  std::vector<std::unique_ptr<TduxHTTP2_ThreadRequests>> ended;
  {
    std::lock_guard<std::mutex> g(FThreadLock);
    ended = TakeRetiredThreads(false);
    if (FThreadRequests && !FThreadRequests->Finished()) return;
    FThreadRequests = std::make_unique<TduxHTTP2_ThreadRequests>(*this, *FRequests, *FRequestsPending);
  }
}

// Never takes the calling thread's own entry, which cannot join itself. aRunning also takes
// threads still running, whose destruction terminates and joins them.
std::vector<std::unique_ptr<TduxHTTP2_ThreadRequests>> TduxHTTP2CLient_Base::TakeRetiredThreads(bool aRunning) {
  std::vector<std::unique_ptr<TduxHTTP2_ThreadRequests>> taken;
  for (auto it = FRetiredThreads.begin(); it != FRetiredThreads.end();) {
    if (!(*it)->IsCurrentThread() && (aRunning || (*it)->Finished())) {
      taken.push_back(std::move(*it));
      it = FRetiredThreads.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// After the others are taken, only the calling thread's own entry can remain; it is released so
// that it frees itself when its pass is over.
void TduxHTTP2CLient_Base::JoinRetiredThreads() {
  std::vector<std::unique_ptr<TduxHTTP2_ThreadRequests>> threads;
  {
    std::lock_guard<std::mutex> g(FThreadLock);
    threads = TakeRetiredThreads(true);
    // The client ends on one of its own request threads: that one can only free itself once its pass is over.
    for (auto& own : FRetiredThreads) own.release()->FreeWhenFinished();
    FRetiredThreads.clear();
  }
  threads.clear();
}

// The thread is detached from the client under the lock, terminated, and waits from request
// threads are cancelled so a thread blocked on the main thread can finish its pass. Called on the
// request thread itself, it is retired instead of joined.
void TduxHTTP2CLient_Base::StopRequestThread() {
  std::unique_ptr<TduxHTTP2_ThreadRequests> thread;
  {
    std::lock_guard<std::mutex> g(FThreadLock);
    thread.swap(FThreadRequests);
  }
  if (!thread) return;
  thread->Terminate();
  CancelAsks(false);
  if (thread->IsCurrentThread()) {
    std::lock_guard<std::mutex> g(FThreadLock);
    FRetiredThreads.push_back(std::move(thread));
    return;
  }
  thread.reset();
}

// ---- Transport hooks ----------------------------------------------------------------------------------------

void TduxHTTP2CLient_Base::DoCreateConnection() {
  // Connections go through this order: StartHTTP2 first, then pending requests are requeued so
  // they go out on the new connection, then the connect event, the request thread, the heartbeat,
  // and finally the queue is enabled. A failure at any step goes to DoError, which drops the
  // connection.
  const auto client = TCPClient();
  if (!client) return;
  auto connection = std::make_shared<TduxHTTP2ConnectionClient>(client);
  connection->SetEvents(this);
  auto life = FLife;
  // Commands from the connection reach the client's command queue only while the scope taken on
  // FLife tests true.
  connection->OnCommand = [this, life](TduxHTTP2ConnectionClient*, TduxTCPCommands aCommand, const TBytes& aBytes) {
    TduxLifeScope scope(life);
    if (scope) AddCommand(aCommand, aBytes);
  };
  connection->SetTLS(TLS());
  connection->SetHost(AuthorityOf(Host(), Port()));
  connection->SetResponseTimeouts(ResponseIdleTimeout(), ResponseTotalTimeout());
  BindConnection(connection);
  try {
    connection->StartHTTP2(Settings());
    RequeuePending();
    Notify(TNotifyKind::nkConnect, connection, [this, connection] {
      if (auto h = OnHTTP2Connect.Get()) h(this, connection.get());
    });
    StartRequestThread();
    DoStartHeartBeat();
    FRequests->SetEnabled(true);
  } catch (...) {
    const auto e = std::current_exception();
    DoError(connection, ExceptionMessage(e), e);
  }
}

// Ignores connections that are not HTTP/2.
void TduxHTTP2CLient_Base::DoConnectionLost(const std::shared_ptr<TduxTCPConnectionClient>& aConnection) {
  const auto connection = std::dynamic_pointer_cast<TduxHTTP2ConnectionClient>(aConnection);
  if (!connection) return;
  // Disabled first, so that nothing more is taken from the queue for a connection that is gone.
  FRequests->SetEnabled(false);
  // The threads of this connection stop before its waiter is woken: a caller that connects again at once
  // starts its own.
  StopRequestThread();
  // A caller blocked in a call returns before anything here may wait for the main thread.
  connection->SetDisconnected(true);
  connection->SetWaitDisconnect();
  // With requests left, the handler decides synchronously; without a handler, or when the Ask does
  // not run, the lists are cleared and no reconnect is started.
  if (!IsDestroying() && !FClientShutdown.load() && (QueuedRequestCount() > 0 || PendingRequestCount() > 0)) {
    bool reconnect = false;
    bool clear = true;
    if (auto h = OnHTTP2PendingRequests.Get()) {
      Ask([&] { h(this, connection.get(), reconnect, clear); });
    }
    // The choices are stored for other threads to read.
    FPendingRequestsReconnect.store(reconnect);
    FPendingRequestsClear.store(clear);
    if (clear) ClearRequestLists(true);
    if (reconnect) AddCommand(TduxTCPCommands::tcmActive);
  }
  Notify(TNotifyKind::nkDisconnect, connection, [this, connection] {
    if (auto h = OnHTTP2Disconnect.Get()) h(this, connection.get());
  });
}

// Only an Indy-based connection is closed here: its input buffer is cleared and its handler closed
// when open; other connection types are left as they are.
void TduxHTTP2CLient_Base::DropConnection(const std::shared_ptr<TduxTCPConnection>& aConnection) {
  const auto indy = std::dynamic_pointer_cast<TduxTCPConnection_Indy>(aConnection);
  if (!indy) return;
  const auto& handler = indy->Handler();
  if (handler && handler->Opened()) {
    handler->InputBufferClear();
    handler->Close();
  }
}

// Neither step lets an exception out, so the caller's error path always ends normally.
void TduxHTTP2CLient_Base::DoError(const std::shared_ptr<TduxTCPConnection>& aConnection,
                                   const std::string& aMessage, std::exception_ptr aException) {
  const auto connection = std::dynamic_pointer_cast<TduxHTTP2ConnectionClient>(aConnection);
  if (!connection) {
    // No HTTP/2 connection (a failed connect): the transport's own error path reports it.
    TduxTCPCLient_Common::DoError(aConnection, aMessage, aException);
    return;
  }
  try {
    connection->SetLastError(aMessage, aException);
    NotifyHTTP2Exception(connection, aMessage, aException);
  } catch (...) {
    // The error path never raises.
  }
  try {
    DropConnection(aConnection);
  } catch (...) {
  }
}

// A graceful close is not reported as an exception. The handler gets the original exception when
// it derives from std::exception, otherwise a temporary EduxHTTP2ClientException carrying the
// message. It is looked up again when the event fires, because it may have been unassigned by
// then.
void TduxHTTP2CLient_Base::NotifyHTTP2Exception(const std::shared_ptr<TduxHTTP2ConnectionClient>& aConnection,
                                                const std::string& aMessage, std::exception_ptr aException) {
  if (aMessage == RSConnectionClosedGracefully || !OnHTTP2Exception.Assigned()) return;
  Notify(TNotifyKind::nkException, aConnection, [this, aConnection, aMessage, aException] {
    auto h = OnHTTP2Exception.Get();
    if (!h) return;
    if (aException) {
      try {
        std::rethrow_exception(aException);
      } catch (const std::exception& e) {
        h(this, aConnection.get(), e);
        return;
      } catch (...) {
      }
    }
    const EduxHTTP2ClientException temporary(aMessage);
    h(this, aConnection.get(), temporary);
  });
}

// The heartbeat pings only a connection that is not marked disconnected.
void TduxHTTP2CLient_Base::DoHeartBeat() {
  const auto connection = HTTP2Connection();
  if (connection && !connection->Disconnected()) connection->Ping();
}

// The queue follows the command state: enabled once an activation has left a connection, disabled
// after a deactivation; the transport's own handling then runs.
void TduxHTTP2CLient_Base::DoCommandDone(TduxTCPCommands aCommand) {
  if (aCommand == TduxTCPCommands::tcmActive && Connection()) {
    FRequests->SetEnabled(true);
  } else if (aCommand == TduxTCPCommands::tcmNotActive) {
    FRequests->SetEnabled(false);
  }
  TduxTCPCLient_Common::DoCommandDone(aCommand);
}

// ---- What the connection reports ----------------------------------------------------------------------------

void TduxHTTP2CLient_Base::ConnectionGoAway(TduxHTTP2ConnectionClient& aConnection,
                                            const TduxHTTP2GoAwayProperty& aGoAway) {
  if (!OnHTTP2GoAway.Assigned()) return;
  const auto connection = SharedOf(aConnection);
  // The GOAWAY properties are copied into the closure, since the event may fire after this call
  // returns.
  Notify(TNotifyKind::nkGoAway, connection, [this, connection, aGoAway] {
    if (auto h = OnHTTP2GoAway.Get()) h(this, connection.get(), aGoAway);
  });
}

void TduxHTTP2CLient_Base::ConnectionRSTStream(TduxHTTP2ConnectionClient& aConnection,
                                               const TduxHTTP2RSTStreamProperty& aRSTStream) {
  // Synchronous, so references to the connection and the properties stay valid while the handler
  // runs.
  auto h = OnHTTP2RSTStream.Get();
  if (!h) return;
  Ask([&] { h(this, &aConnection, aRSTStream); });
}

void TduxHTTP2CLient_Base::ConnectionStreamResponse(TduxHTTP2ConnectionClient& aConnection,
                                                    std::shared_ptr<TduxHTTP2StreamResult> aResult) {
  // Removes a queued request from the pending list as soon as its response arrives, so a reconnect
  // does not send it again.
  if (aResult->HasRequest && !aResult->Request.ID.empty()) RemovePending(aResult->Request.ID);
  const auto connection = SharedOf(aConnection);
  // A 401 goes to the authorization path instead of the response handler.
  if (aResult->Status() == 401) {
    DeliverAuthorization(connection, std::move(aResult));
  } else {
    DeliverResponse(connection, std::move(aResult));
  }
}

void TduxHTTP2CLient_Base::DeliverResponse(const std::shared_ptr<TduxHTTP2ConnectionClient>& aConnection,
                                           std::shared_ptr<TduxHTTP2StreamResult> aResult) {
  // For a pushed stream, the URL and method come from the PUSH_PROMISE ":path" and ":method"
  // fields; a method name that is not recognised leaves the original request's method. The body is
  // moved out of the shared result, so it is delivered once.
  if (!OnHTTP2Response.Assigned()) return;
  std::shared_ptr<TduxHTTP2StreamResult> result = std::move(aResult);
  Notify(TNotifyKind::nkResponse, aConnection, [this, aConnection, result] {
    auto h = OnHTTP2Response.Get();
    if (!h) return;
    TduxHTTP2RequestProperty request;
    request.Request = result->Request;
    request.URL = result->Request.URL;
    request.Method = result->Request.Method;
    if (result->Pushed) {
      request.URL = result->PushPromise.Values(":path");
      Th2Methods method;
      if (TryMethodFromName(result->PushPromise.Values(":method"), method)) request.Method = method;
    }
    TduxHTTP2ResponseProperty response;
    response.Headers = result->Headers;
    response.Data = std::move(result->Data);
    response.PushPromise = result->PushPromise;
    h(this, aConnection.get(), request, response);
  });
}

void TduxHTTP2CLient_Base::DeliverAuthorization(const std::shared_ptr<TduxHTTP2ConnectionClient>& aConnection,
                                                std::shared_ptr<TduxHTTP2StreamResult> aResult) {
  // Reports the refusal as an error, and DoError also drops the connection.
  auto unauthorized = [this, &aConnection] {
    const auto e = std::make_exception_ptr(EduxHTTP2ClientException(kUnauthorized));
    DoError(aConnection, kUnauthorized, e);
  };
  auto h = OnHTTP2Authorization.Get();
  if (!h) {
    unauthorized();
    return;
  }
  // "Bearer realm=x" gives the type "Bearer" and the data "realm=x"; a challenge without a blank
  // is all type and no data.
  const std::string challenge = Trim(aResult->Headers.Values("www-authenticate"));
  const std::size_t blank = challenge.find(' ');
  const std::string authType = blank == std::string::npos ? challenge : challenge.substr(0, blank);
  const std::string authData = blank == std::string::npos ? std::string() : Trim(challenge.substr(blank + 1));
  std::string userName, password, token;
  bool handled = false;
  // When the Ask does not run (shutdown or cancel), nothing further happens.
  if (!Ask([&] { h(this, aConnection.get(), authType, authData, userName, password, token, handled); })) return;
  if (handled) return;
  TduxHTTP2Request retry(aResult->Request);
  const std::string type = LowerCase(authType);
  // The scheme is compared in lower case, and each scheme is tried once: a request that already
  // carried Basic or Bearer credentials and is refused again ends as unauthorized.
  if (type == "basic" && !retry.BasicAuthentication) {
    retry.BasicAuthentication = true;
    retry.Username = userName;
    retry.Password = password;
  } else if (type == "bearer" && !retry.BearerAuthentication) {
    retry.BearerAuthentication = true;
    retry.BearerToken = token;
  } else {
    // An unknown scheme, or credentials that have just been refused once.
    unauthorized();
    return;
  }
  // The retry goes out as a GET without a body, to the request's URL or "/" when it has none.
  const std::string path = retry.URL.empty() ? std::string("/") : retry.URL;
  try {
    aConnection->Request(Th2Methods::h2meGet, path, nullptr, nullptr, &retry);
  } catch (...) {
    const auto e = std::current_exception();
    DoError(aConnection, ExceptionMessage(e), e);
  }
}

// The request and the bytes are copied into shared objects so that the queued event owns them
// after this call returns.
void TduxHTTP2CLient_Base::ConnectionStreamResponseFragment(TduxHTTP2ConnectionClient& aConnection,
                                                            const TduxHTTP2Request* aRequest, uint32_t,
                                                            const TBytes& aBytes) {
  if (!OnHTTP2ResponseFragment.Assigned()) return;
  const auto connection = SharedOf(aConnection);
  auto request = std::make_shared<TduxHTTP2RequestProperty>();
  if (aRequest) {
    request->Request = *aRequest;
    request->URL = aRequest->URL;
    request->Method = aRequest->Method;
  }
  auto fragment = std::make_shared<TduxHTTP2ResponseFragmentProperty>();
  fragment->Bytes = aBytes;
  Notify(TNotifyKind::nkResponseFragment, connection, [this, connection, request, fragment] {
    if (auto h = OnHTTP2ResponseFragment.Get()) h(this, connection.get(), *request, *fragment);
  });
}

// cancel stays false when there is no handler or when the Ask does not run.
void TduxHTTP2CLient_Base::ConnectionPushPromise(TduxHTTP2ConnectionClient& aConnection,
                                                 TduxHTTP2_Frame_PushPromise& aPushPromise, bool& aCancel) {
  bool cancel = false;
  if (auto h = OnHTTP2PushPromise.Get()) Ask([&] { h(this, &aConnection, aPushPromise, cancel); });
  aCancel = cancel;
}

void TduxHTTP2CLient_Base::ConnectionException(TduxHTTP2ConnectionClient& aConnection, const std::string& aMessage,
                                               std::exception_ptr aException) {
  // The connection has answered the error itself (GOAWAY and disconnect): it is only reported here.
  const auto connection = SharedOf(aConnection);
  connection->SetLastError(aMessage, aException);
  NotifyHTTP2Exception(connection, aMessage, aException);
}

// The handler edits the header list in place, synchronously, before the request is written.
void TduxHTTP2CLient_Base::ConnectionBeforeRequest(TduxHTTP2ConnectionClient& aConnection,
                                                   std::vector<std::string>& aHeaders) {
  auto h = OnHTTP2BeforeRequest.Get();
  if (!h) return;
  Ask([&] { h(this, &aConnection, aHeaders); });
}
