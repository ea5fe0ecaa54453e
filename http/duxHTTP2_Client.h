#pragma once
// The HTTP/2 client base: every verb in a blocking form (stream or text) and a queued form, one TLS
// connection to the host of the last URL (ALPN "h2", no HTTP/1.1 fallback), the request queue and its
// thread, the bearer token from a token source, and the events with their delivery modes.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "duxHTTP2_Connection.h"
#include "duxHTTP_AuthToken.h"
#include "duxHTTP_Authentication.h"
#include "duxTCP_Client.h"

class TduxHTTP2CLient_Base;

// Failures the client raises to the caller: "Cannot connect to server.", "Error %s. %s".
class EduxHTTP2ClientException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A blocking call that got no response: its message names why ("No reply: the response timed out.", "No
// reply: the connection was lost.", ...). The request may or may not have been processed by the server.
class EduxHTTP2NoReplyException : public EduxHTTP2ClientException {
public:
  using EduxHTTP2ClientException::EduxHTTP2ClientException;
};

// ---- Events -------------------------------------------------------------------------------------------------

using TduxHTTP2ClientConnectEvent =
    std::function<void(TduxHTTP2CLient_Base* Sender, TduxHTTP2ConnectionClient* Connection)>;
using TduxHTTP2ClientDisconnectEvent =
    std::function<void(TduxHTTP2CLient_Base* Sender, TduxHTTP2ConnectionClient* Connection)>;
using TduxHTTP2ClientExceptionEvent =
    std::function<void(TduxHTTP2CLient_Base* Sender, TduxHTTP2ConnectionClient* Connection, const std::exception& E)>;
using TduxHTTP2ClientResponseEvent =
    std::function<void(TduxHTTP2CLient_Base* Sender, TduxHTTP2ConnectionClient* Connection,
                       TduxHTTP2RequestProperty& Request, TduxHTTP2ResponseProperty& Response)>;
using TduxHTTP2ClientResponseFragmentEvent =
    std::function<void(TduxHTTP2CLient_Base* Sender, TduxHTTP2ConnectionClient* Connection,
                       TduxHTTP2RequestProperty& Request, TduxHTTP2ResponseFragmentProperty& Fragment)>;
using TduxHTTP2ClientGoAwayEvent = std::function<void(TduxHTTP2CLient_Base* Sender,
                                                      TduxHTTP2ConnectionClient* Connection,
                                                      const TduxHTTP2GoAwayProperty& GoAway)>;
using TduxHTTP2ClientRSTStreamEvent = std::function<void(TduxHTTP2CLient_Base* Sender,
                                                         TduxHTTP2ConnectionClient* Connection,
                                                         const TduxHTTP2RSTStreamProperty& RSTStream)>;
using TduxHTTP2ClientPushPromiseEvent =
    std::function<void(TduxHTTP2CLient_Base* Sender, TduxHTTP2ConnectionClient* Connection,
                       TduxHTTP2_Frame_PushPromise& PushPromise, bool& Cancel)>;
using TduxHTTP2ClientPendingRequestsEvent = std::function<void(
    TduxHTTP2CLient_Base* Sender, TduxHTTP2ConnectionClient* Connection, bool& aReconnect, bool& aClear)>;
using TduxHTTP2ClientAuthorizationEvent = std::function<void(
    TduxHTTP2CLient_Base* Sender, TduxHTTP2ConnectionClient* Connection, const std::string& AuthType,
    const std::string& AuthData, std::string& UserName, std::string& Password, std::string& Token, bool& Handled)>;
using TduxHTTPClientBeforeRequestEvent = std::function<void(
    TduxHTTP2CLient_Base* Sender, TduxHTTP2ConnectionClient* Connection, std::vector<std::string>& Headers)>;

// ---- Notifications ------------------------------------------------------------------------------------------

// One undelivered event. It owns (or shares) everything its handler needs, so it may wait in its list for the
// main thread as long as it takes.
class TduxHTTP2NotifyObject {
public:
  std::shared_ptr<TduxHTTP2ConnectionClient> Connection;
  std::function<void()> Fire;
};

// A locked list of undelivered notifications of one kind; it owns them.
class TduxHTTP2ObjectList {
public:
  void Append(std::unique_ptr<TduxHTTP2NotifyObject> aItem);
  std::unique_ptr<TduxHTTP2NotifyObject> TakeFirst();
  void Clear();
  // One drain at a time: true for the caller that may start one (then it must call EndDrain).
  bool BeginDrain();
  // Ends the drain; true when items arrived meanwhile that nobody drains yet (the caller goes on).
  bool EndDrain();

private:
  std::mutex FLock;
  std::deque<std::unique_ptr<TduxHTTP2NotifyObject>> FItems;
  bool FDraining = false;
};

// ---- Request thread -----------------------------------------------------------------------------------------

// Sends the queued requests one after the other; sleeps on the queue's signal while there is nothing to send.
class TduxHTTP2_ThreadRequests : public TduxIdThread {
public:
  TduxHTTP2_ThreadRequests(TduxHTTP2CLient_Base& aClient, TduxHTTP2_Requests& aRequests,
                           TduxHTTP2_Requests& aRequestsPending);
  ~TduxHTTP2_ThreadRequests() override;

protected:
  void Run() override;
  void TerminatedSet() override;

private:
  TduxHTTP2CLient_Base& FClient;
  TduxHTTP2_Requests& FRequests;
  TduxHTTP2_Requests& FRequestsPending;
};

// ---- The client base ----------------------------------------------------------------------------------------

class TduxHTTP2CLient_Base : public TduxTCPCLient_Common,
                             public TduxHTTPAuthTokenHolder,
                             protected TduxHTTP2ConnectionEvents {
public:
  TduxHTTP2CLient_Base();
  ~TduxHTTP2CLient_Base() override;

  // Blocking verbs: the stream form writes the response body into aResponseContent (a null stream queues the
  // request instead), the text form returns it decoded by the response's charset (UTF-8 when it names none).
  // The status code plays no part: a 4xx or 5xx body is returned like any other. A connection that cannot be
  // made within ConnectTimeout (10000 ms for this client: TCP, TLS and all) raises "Cannot connect to
  // server."; a call that gets no response raises EduxHTTP2NoReplyException naming why (a response idle for
  // ResponseIdleTimeout or not complete within ResponseTotalTimeout, a reset stream, a lost connection, no
  // token). A failure of the token source reaches the caller as the error it is. A request the server
  // provably did not process (REFUSED_STREAM, above a GOAWAY's last stream, or never written because the
  // connection was closing) is sent once more on a new connection; one it may have processed only when the
  // method is idempotent (GET, HEAD, PUT, DELETE, OPTIONS, TRACE).
  void Get(const std::string& aURL, TduxBytesStream* aResponseContent);
  std::string Get(const std::string& aURL);
  void Post(const std::string& aURL, const TduxBytesStream* aSource, TduxBytesStream* aResponseContent);
  std::string Post(const std::string& aURL, const TduxBytesStream* aSource);
  void Put(const std::string& aURL, const TduxBytesStream* aSource, TduxBytesStream* aResponseContent);
  std::string Put(const std::string& aURL, const TduxBytesStream* aSource);
  void Patch(const std::string& aURL, const TduxBytesStream* aSource, TduxBytesStream* aResponseContent);
  std::string Patch(const std::string& aURL, const TduxBytesStream* aSource);
  void Delete(const std::string& aURL, TduxBytesStream* aResponseContent);
  std::string Delete(const std::string& aURL);
  void Options(const std::string& aURL, TduxBytesStream* aResponseContent);
  std::string Options(const std::string& aURL);
  void Trace(const std::string& aURL, TduxBytesStream* aResponseContent);
  std::string Trace(const std::string& aURL);
  void Connect(const std::string& aURL, TduxBytesStream* aResponseContent);
  std::string Connect(const std::string& aURL);
  using TduxTCPCLient_Common::Connect;

  // Queued verbs: they return at once; the response arrives through OnHTTP2Response (or OnHTTP2Authorization).
  void GetAsync(const std::string& aURL);
  void PostAsync(const std::string& aURL, const TduxBytesStream* aSource);
  void PutAsync(const std::string& aURL, const TduxBytesStream* aSource);
  void PatchAsync(const std::string& aURL, const TduxBytesStream* aSource);
  void DeleteAsync(const std::string& aURL);
  void OptionsAsync(const std::string& aURL);
  void TraceAsync(const std::string& aURL);
  void ConnectAsync(const std::string& aURL);
  void Head(const std::string& aURL);

  // PING on the open connection, if any.
  void Ping();
  // GOAWAY with the code and debug text, then the connection is dropped.
  void Close(Th2ErrorCodes aCode, const std::string& aDescription);
  // Drops the HTTP/2 connection.
  void Disconnect();
  using TduxTCPCLient_Common::Disconnect;

  std::shared_ptr<TduxHTTP2ConnectionClient> HTTP2Connection() const;
  // The connection's response of the last blocking call, or none.
  TduxHTTP2Response* Response() const;

  // Applied to every request; use it from the thread that makes the calls.
  TduxHTTP2Request& Request() { return FRequest; }
  void SetRequest(const TduxHTTP2Request& aValue) { FRequest.Assign(aValue); }
  TduxHTTP2Settings Settings() const;
  void SetSettings(const TduxHTTP2Settings& aValue);
  int RequestMaxRetries() const { return FRequestMaxRetries.load(); }
  void SetRequestMaxRetries(int aValue) { FRequestMaxRetries.store(aValue); }
  // The wait of a blocking call for its response, in ms: it ends once no byte of the response has arrived for
  // ResponseIdleTimeout (default 10000), and after ResponseTotalTimeout (default 600000) in any case. Read by
  // each new connection.
  uint32_t ResponseIdleTimeout() const { return FResponseIdleTimeout.load(); }
  void SetResponseIdleTimeout(uint32_t aValue) { FResponseIdleTimeout.store(aValue); }
  uint32_t ResponseTotalTimeout() const { return FResponseTotalTimeout.load(); }
  void SetResponseTotalTimeout(uint32_t aValue) { FResponseTotalTimeout.store(aValue); }

  // Queued requests not yet sent, and sent requests not yet answered.
  std::size_t QueuedRequestCount() const;
  std::size_t PendingRequestCount() const;

  TduxEventProperty<TduxHTTP2ClientConnectEvent> OnHTTP2Connect;
  TduxEventProperty<TduxHTTP2ClientDisconnectEvent> OnHTTP2Disconnect;
  TduxEventProperty<TduxHTTP2ClientExceptionEvent> OnHTTP2Exception;
  TduxEventProperty<TduxHTTP2ClientResponseEvent> OnHTTP2Response;
  TduxEventProperty<TduxHTTP2ClientResponseFragmentEvent> OnHTTP2ResponseFragment;
  TduxEventProperty<TduxHTTP2ClientGoAwayEvent> OnHTTP2GoAway;
  TduxEventProperty<TduxHTTP2ClientRSTStreamEvent> OnHTTP2RSTStream;
  TduxEventProperty<TduxHTTP2ClientPushPromiseEvent> OnHTTP2PushPromise;
  TduxEventProperty<TduxHTTP2ClientPendingRequestsEvent> OnHTTP2PendingRequests;
  TduxEventProperty<TduxHTTP2ClientAuthorizationEvent> OnHTTP2Authorization;
  TduxEventProperty<TduxHTTPClientBeforeRequestEvent> OnHTTP2BeforeRequest;

protected:
  friend class TduxHTTP2_ThreadRequests;

  // Stops the request thread, the transport's threads and timers and drops the connection; nothing is
  // delivered afterwards. Idempotent. The destructor of every derived class calls it first, while its
  // overrides still exist (the threads it stops call into the client).
  void ShutdownHTTP2();

  // Every verb ends here. With a response stream the call is blocking, without one it is queued.
  virtual void DoHTTP2Request(Th2Methods aMethod, const std::string& aURL, const TduxBytesStream* aSource,
                              TduxBytesStream* aResponseContent);
  // Writes one request on the current connection (blocking calls, and the request thread with aRequest set to
  // the queued entry's own properties). A failure to write is caught: the connection is dropped and the call
  // returns false. A failure of the token source is raised to a blocking caller (caught for a queued
  // request). True when a blocking call received its response; otherwise NoReply() says why.
  virtual bool SendHTTP2Request(Th2Methods aMethod, const std::string& aURL, const TduxBytesStream* aSource,
                                TduxBytesStream* aResponseContent, const std::string& aRequestID,
                                TduxHTTP2Request* aRequest = nullptr);
  // Makes sure a token is held (asking the token source and waiting for it) and puts the authorization line
  // into the request's custom headers. What the source raises, or reports through OnAuthTokenError, is raised
  // here; no report within the wait, or an empty token reported, raises EduxHTTP2NoReplyException.
  virtual void ApplyAuthToken(TduxHTTP2Request& aRequest);
  // Why the last blocking request written by SendHTTP2Request got no response.
  TduxHTTP2NoReply NoReply() const { return FWaitNoReply; }
  // Raises EduxHTTP2ClientException "Error %s. %s".
  void HandleAuthTokenError(TduxComponent_Base* Sender, const std::string& Error,
                            const std::string& ErrorDescription, const std::string& Data) override;
  // The client is shutting down, or the request thread that waits is being stopped.
  bool TokenWaitAborted() const override;
  // Connects to the URL's host and port when needed; false when the URL could not be split.
  bool PrepareConnection(const std::string& aURL, bool aQueued);
  void ReleaseWaitStream();
  // Splits an absolute URL into host, port (443 unless given) and path with query ("/" when empty).
  static bool SplitURL(const std::string& aURL, std::string& aHost, int32_t& aPort, std::string& aPath);
  // The ":authority" sent for a host and port (as SplitURL gives them): the port only when it is not the
  // default of https, the scheme every request names (RFC 9113 section 8.3.1); an IPv6 literal in brackets.
  static std::string AuthorityOf(const std::string& aHost, int32_t aPort);

  // Transport hooks.
  void DoHeartBeat() override;
  void DoCommandDone(TduxTCPCommands aCommand) override;
  void DoCreateConnection() override;
  // Stops the request queue and thread, ends a blocking wait at once, asks what becomes of the requests not
  // yet answered and reports the disconnect (the base then forgets the connection and re-arms the watchdog).
  void DoConnectionLost(const std::shared_ptr<TduxTCPConnectionClient>& aConnection) override;
  void DoError(const std::shared_ptr<TduxTCPConnection>& aConnection, const std::string& aMessage,
               std::exception_ptr aException) override;

  // What the connection reports.
  void ConnectionGoAway(TduxHTTP2ConnectionClient& aConnection, const TduxHTTP2GoAwayProperty& aGoAway) override;
  void ConnectionRSTStream(TduxHTTP2ConnectionClient& aConnection,
                           const TduxHTTP2RSTStreamProperty& aRSTStream) override;
  void ConnectionStreamResponse(TduxHTTP2ConnectionClient& aConnection,
                                std::shared_ptr<TduxHTTP2StreamResult> aResult) override;
  void ConnectionStreamResponseFragment(TduxHTTP2ConnectionClient& aConnection, const TduxHTTP2Request* aRequest,
                                        uint32_t aStream, const TBytes& aBytes) override;
  void ConnectionPushPromise(TduxHTTP2ConnectionClient& aConnection, TduxHTTP2_Frame_PushPromise& aPushPromise,
                             bool& aCancel) override;
  void ConnectionException(TduxHTTP2ConnectionClient& aConnection, const std::string& aMessage,
                           std::exception_ptr aException) override;
  void ConnectionBeforeRequest(TduxHTTP2ConnectionClient& aConnection, std::vector<std::string>& aHeaders) override;

private:
  enum class TNotifyKind : unsigned char {
    nkConnect,
    nkDisconnect,
    nkException,
    nkResponse,
    nkResponseFragment,
    nkGoAway,
    nkCount
  };
  struct TSyncState;

  bool DoBlocking(Th2Methods aMethod, const std::string& aURL, const TduxBytesStream* aSource,
                  TduxBytesStream* aResponseContent, std::string* aCharset);
  std::string BlockingText(Th2Methods aMethod, const std::string& aURL, const TduxBytesStream* aSource);
  void BlockingStream(Th2Methods aMethod, const std::string& aURL, const TduxBytesStream* aSource,
                      TduxBytesStream* aResponseContent);
  bool SendNextRequest();
  void RequeuePending();
  void ClearRequestLists(bool aClearPending);
  void RemovePending(const std::string& aID);
  void StartRequestThread();
  void StopRequestThread();
  // Under FThreadLock: the retired threads that are not the calling one and have ended (or, with aRunning,
  // whether or not they have), for the caller to join once the lock is released.
  std::vector<std::unique_ptr<TduxHTTP2_ThreadRequests>> TakeRetiredThreads(bool aRunning);
  void JoinRetiredThreads();
  void DeliverResponse(const std::shared_ptr<TduxHTTP2ConnectionClient>& aConnection,
                       std::shared_ptr<TduxHTTP2StreamResult> aResult);
  void DeliverAuthorization(const std::shared_ptr<TduxHTTP2ConnectionClient>& aConnection,
                            std::shared_ptr<TduxHTTP2StreamResult> aResult);
  void NotifyHTTP2Exception(const std::shared_ptr<TduxHTTP2ConnectionClient>& aConnection,
                            const std::string& aMessage, std::exception_ptr aException);
  void DropConnection(const std::shared_ptr<TduxTCPConnection>& aConnection);
  std::shared_ptr<TduxHTTP2ConnectionClient> SharedOf(TduxHTTP2ConnectionClient& aConnection) const;

  // Hands an event to its handler by NotifyEvents: at once (neNoSync), or through its list to the main thread,
  // waiting there only in neSynchronous mode.
  void Notify(TNotifyKind aKind, const std::shared_ptr<TduxHTTP2ConnectionClient>& aConnection,
              std::function<void()> aFire);
  void Drain(TNotifyKind aKind);
  // Runs a handler whose answer the caller needs: at once (neNoSync) or on the main thread while the caller
  // waits. False when it was not run (the component is going, or the waiting thread is being stopped).
  bool Ask(const std::function<void()>& aCall);
  void CancelAsks(bool aAll);

  std::atomic<int> FRequestMaxRetries{3};
  std::atomic<uint32_t> FResponseIdleTimeout{TduxHTTP2ConnectionClient::kResponseTimeout};
  std::atomic<uint32_t> FResponseTotalTimeout{TduxHTTP2ConnectionClient::kResponseTotalTimeout};
  std::atomic<bool> FPendingRequestsReconnect{false};
  std::atomic<bool> FPendingRequestsClear{true};
  // Guards the composite operations on the two request lists (an entry moves between them).
  mutable std::mutex FRequestListsLock;
  std::unique_ptr<TduxHTTP2_Requests> FRequests;
  std::unique_ptr<TduxHTTP2_Requests> FRequestsPending;
  std::mutex FThreadLock;
  std::unique_ptr<TduxHTTP2_ThreadRequests> FThreadRequests;
  // Request threads stopped from their own pass: still running client code until that pass returns, so they
  // are joined by another thread (the next start, or the client's end) rather than left to free themselves.
  std::vector<std::unique_ptr<TduxHTTP2_ThreadRequests>> FRetiredThreads;

  mutable std::mutex FOptionsLock;
  TduxHTTP2Settings FSettings;
  TduxHTTP2Request FRequest;

  // One blocking call at a time: the connection has a single wait slot.
  std::recursive_mutex FBlockingLock;
  std::shared_ptr<TduxHTTP2ConnectionClient> FWaitConnection;
  bool FWaitArrived = false;
  TduxHTTP2NoReply FWaitNoReply;

  TduxHTTP2ObjectList FNotify[static_cast<int>(TNotifyKind::nkCount)];
  std::mutex FAskLock;
  std::vector<std::shared_ptr<TSyncState>> FAsks;
  std::atomic<bool> FClientShutdown{false};
};
