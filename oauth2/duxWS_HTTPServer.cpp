#include "duxWS_HTTPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "duxWS_HTTPRequest.h"

namespace {

using TClock = std::chrono::steady_clock;

// Bodies are not used by anything this server answers; they are read and dropped up to this size.
constexpr int64_t kMaxDiscardedBody = 64 * 1024;
// After an error answer the rest of what the client is still sending is read and dropped for a short while,
// so that closing does not reset the connection before the client has read the answer.
constexpr std::size_t kMaxLingerBytes = 4 * 1024 * 1024;
constexpr int kMaxLingerMs = 2000;

int RemainingMs(TClock::time_point aDeadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - TClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

TClock::time_point After(int32_t aMs) { return TClock::now() + std::chrono::milliseconds(std::max(aMs, 0)); }

struct TSettings {
  TduxHTTPRequestLimits Limits;
  std::size_t MaxConnections = 64;
  int32_t RequestTimeout = 10000;
  int32_t KeepAliveTimeout = 5000;
};

struct TListener {
  int Fd = -1;
  std::string IP;
  uint16_t Port = 0;
};

// The socket of one connection, plain or TLS, with reads and writes bounded by a deadline.
class TStream {
public:
  TStream(int aFd, SSL* aSsl) : FFd(aFd), FSsl(aSsl) {}

  // > 0: bytes read; 0: the peer closed or the connection failed; -1: the deadline passed.
  ssize_t Read(char* aBuffer, std::size_t aSize, TClock::time_point aDeadline) {
    for (;;) {
      short events = POLLIN;
      if (FSsl != nullptr) {
        ERR_clear_error();
        const int n = SSL_read(FSsl, aBuffer, static_cast<int>(std::min<std::size_t>(aSize, 1 << 20)));
        if (n > 0) return n;
        const int error = SSL_get_error(FSsl, n);
        if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        else if (error != SSL_ERROR_WANT_READ) return 0;
      } else {
        const ssize_t n = ::recv(FFd, aBuffer, aSize, 0);
        if (n > 0) return n;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
      }
      const int wait = Wait(events, aDeadline);
      if (wait <= 0) return wait;
    }
  }

  bool WriteAll(std::string_view aData, TClock::time_point aDeadline) {
    while (!aData.empty()) {
      short events = POLLOUT;
      if (FSsl != nullptr) {
        ERR_clear_error();
        const int n = SSL_write(FSsl, aData.data(), static_cast<int>(std::min<std::size_t>(aData.size(), 1 << 20)));
        if (n > 0) {
          aData.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        const int error = SSL_get_error(FSsl, n);
        if (error == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (error != SSL_ERROR_WANT_WRITE) return false;
      } else {
        const ssize_t n = ::send(FFd, aData.data(), aData.size(), MSG_NOSIGNAL);
        if (n > 0) {
          aData.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      }
      if (Wait(events, aDeadline) <= 0) return false;
    }
    return true;
  }

  // No more data from this side (after a TLS close_notify); the peer reads the end of the stream.
  void ShutdownWrite() {
    if (FSsl != nullptr) {
      SSL_shutdown(FSsl);
      ERR_clear_error();
    }
    ::shutdown(FFd, SHUT_WR);
  }

  bool Handshake(TClock::time_point aDeadline) {
    for (;;) {
      ERR_clear_error();
      const int n = SSL_accept(FSsl);
      if (n == 1) return true;
      const int error = SSL_get_error(FSsl, n);
      short events;
      if (error == SSL_ERROR_WANT_READ) events = POLLIN;
      else if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      else return false;
      if (Wait(events, aDeadline) <= 0) return false;
    }
  }

private:
  // 1: ready; 0: hung up or failed; -1: the deadline passed.
  int Wait(short aEvents, TClock::time_point aDeadline) {
    for (;;) {
      pollfd p{FFd, aEvents, 0};
      const int n = ::poll(&p, 1, RemainingMs(aDeadline));
      if (n > 0) return (p.revents & (aEvents | POLLHUP | POLLERR)) != 0 ? 1 : 0;
      if (n == 0) return -1;
      if (errno != EINTR) return 0;
    }
  }

  int FFd;
  SSL* FSsl;
};

std::string PeerAddress(const sockaddr_storage& aAddress, uint16_t& aPort) {
  char text[INET6_ADDRSTRLEN] = {};
  if (aAddress.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&aAddress);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    aPort = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&aAddress);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    aPort = ntohs(a->sin_port);
  }
  return text;
}

// A header name or value that would end its line early (and so let the rest pose as further headers).
bool HasLineBreak(const std::string& aText) {
  return aText.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

// ---- Server state ----------------------------------------------------------------------------

struct TduxHTTPServerConnection {
  int Fd = -1;            // guarded by TImpl::FLock; the connection's thread closes it
  bool Done = false;      // guarded by TImpl::FLock; set last by the connection's thread
  // Guarded by TImpl::FLock: a request has reached the handler and its answer is not yet written.
  bool Answering = false;
  // Guarded by TImpl::FLock: since when it waits for a request (the accept, or the end of its last answer).
  TClock::time_point WaitingSince;
  // Guarded by TImpl::FLock: cut to make room for a newer connection; its thread is on its way out.
  bool Evicted = false;
  uint64_t Generation = 0;
  std::string PeerIP;
  uint16_t PeerPort = 0;
  std::thread Thread;     // guarded by TImpl::FLock
};

class TduxWSHTTPServer::TImpl {
public:
  explicit TImpl(TduxWSHTTPServer& aOwner) : FOwner(aOwner) {}

  void Activate();
  void Deactivate();
  // Joins every connection thread that is left over, except the calling thread's.
  void JoinLeftovers(bool aOnlyDone);

  TduxWSHTTPServer& FOwner;
  // Serialises binding and unbinding; never held while a connection thread is joined, so that a handler may
  // deactivate (or activate) the server.
  std::mutex FActivation;
  mutable std::mutex FLock;
  bool FActive = false;
  uint64_t FGeneration = 0;
  std::vector<TListener> FListeners;
  int FWake[2] = {-1, -1};
  std::thread FAcceptThread;
  std::list<std::shared_ptr<TduxHTTPServerConnection>> FConnections;
  // Connections taken out of the active set whose threads nobody has joined yet (the caller of a deactivation
  // from inside a handler).
  std::vector<std::shared_ptr<TduxHTTPServerConnection>> FLeftovers;
  TduxHTTPServerTLS_Options FSSLOptions;
  TduxSocketLogFile FLogFile;

private:
  void AcceptLoop(std::vector<TListener> aListeners, int aWake, TSettings aSettings,
                  std::shared_ptr<TduxIdLogFileClient> aLog, std::shared_ptr<SSL_CTX> aTLS, uint64_t aGeneration);
  void Serve(std::shared_ptr<TduxHTTPServerConnection> aConnection, int aFd, TSettings aSettings,
             std::shared_ptr<TduxIdLogFileClient> aLog, std::shared_ptr<SSL_CTX> aTLS);
  void ServeRequests(TduxHTTPServerConnection& aConnection, TStream& aStream, const TSettings& aSettings,
                     TduxIdLogFileClient* aLog, TClock::time_point aAccepted);
  bool StillCurrent(const TduxHTTPServerConnection& aConnection) const {
    std::lock_guard lock(FLock);
    return FActive && FGeneration == aConnection.Generation;
  }
};

namespace {

std::shared_ptr<SSL_CTX> MakeServerTLS(const TduxHTTPServerTLS_Options& aOptions) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) throw EduxHTTPServerException("Could not create the TLS context of the redirect listener.");
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  std::string password = aOptions.Password;
  SSL_CTX_set_default_passwd_cb_userdata(context.get(), &password);
  SSL_CTX_set_default_passwd_cb(context.get(), [](char* aBuffer, int aSize, int, void* aUser) -> int {
    const auto* text = static_cast<const std::string*>(aUser);
    const int n = static_cast<int>(std::min<std::size_t>(text->size(), static_cast<std::size_t>(aSize)));
    std::memcpy(aBuffer, text->data(), static_cast<std::size_t>(n));
    return n;
  });
  const bool loaded = SSL_CTX_use_certificate_chain_file(context.get(), aOptions.CertFile.c_str()) == 1 &&
                      SSL_CTX_use_PrivateKey_file(context.get(), aOptions.KeyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
                      SSL_CTX_check_private_key(context.get()) == 1;
  SSL_CTX_set_default_passwd_cb(context.get(), nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(context.get(), nullptr);
  ERR_clear_error();
  if (!loaded) {
    throw EduxHTTPServerException("Could not load the certificate \"" + aOptions.CertFile + "\" and key \"" +
                                  aOptions.KeyFile + "\" of the redirect listener.");
  }
  return context;
}

void CloseListeners(std::vector<TListener>& aListeners) {
  for (auto& l : aListeners) {
    if (l.Fd >= 0) ::close(l.Fd);
  }
  aListeners.clear();
}

TListener Bind(const std::string& aIP, int32_t aPort) {
  std::string ip = aIP;
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  if (ip.empty()) ip = "0.0.0.0";
  const std::string where = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(aPort);
  if (aPort < 0 || aPort > 65535) throw EduxHTTPServerException("Invalid port for binding " + where + ".");
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(aPort));
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(aPort));
    length = sizeof(sockaddr_in6);
  } else {
    throw EduxHTTPServerException("Invalid address for binding " + where + ".");
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw EduxHTTPServerException("Could not create a socket for " + where + ": " + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (address.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) {
      throw EduxHTTPServerException("Could not bind socket. Address and port are already in use: " + where + ".");
    }
    throw EduxHTTPServerException("Could not bind socket to " + where + ": " + std::strerror(error));
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  TListener listener;
  listener.Fd = fd;
  listener.IP = ip;
  PeerAddress(bound, listener.Port);
  return listener;
}

}  // namespace

void TduxWSHTTPServer::TImpl::Activate() {
  std::lock_guard activation(FActivation);
  {
    std::lock_guard lock(FLock);
    if (FActive) return;
  }
  JoinLeftovers(true);

  TSettings settings;
  settings.Limits.MaxRequestLine = FOwner.MaxRequestLine;
  settings.Limits.MaxHeaderBytes = FOwner.MaxHeaderBytes;
  settings.Limits.MaxHeaderCount = FOwner.MaxHeaderCount;
  settings.MaxConnections = FOwner.MaxConnections;
  settings.RequestTimeout = FOwner.RequestTimeout;
  settings.KeepAliveTimeout = FOwner.KeepAliveTimeout;
  const bool tls = FOwner.SSL();
  const TduxHTTPServerTLS_Options tlsOptions = FOwner.SSLOptions();
  const TduxSocketLogFile logOptions = FOwner.LogFile();
  // Under TLS the default port is the TLS options' own.
  const int32_t defaultPort = tls ? tlsOptions.Port : FOwner.Port();

  if (FOwner.Bindings().Count() == 0) throw EduxHTTPServerException("The redirect listener has no bindings.");
  std::shared_ptr<SSL_CTX> context;
  if (tls) context = MakeServerTLS(tlsOptions);

  std::vector<TListener> listeners;
  int wake[2] = {-1, -1};
  try {
    for (const auto& binding : FOwner.Bindings().Items()) {
      listeners.push_back(Bind(binding.IP, binding.Port == -1 ? defaultPort : binding.Port));
    }
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw EduxHTTPServerException(std::string("Could not create the listener's wake pipe: ") + std::strerror(errno));
    }
  } catch (...) {
    CloseListeners(listeners);
    throw;
  }

  std::shared_ptr<TduxIdLogFileClient> log;
  if (logOptions.Enabled && !logOptions.FileName.empty()) {
    try {
      log = std::make_shared<TduxIdLogFileClient>();
      log->SetFileName(logOptions.FileName);
      log->Open();
    } catch (const std::exception& e) {
      CloseListeners(listeners);
      ::close(wake[0]);
      ::close(wake[1]);
      throw EduxHTTPServerException(e.what());
    }
  }

  std::lock_guard lock(FLock);
  FActive = true;
  const uint64_t generation = ++FGeneration;
  FListeners = listeners;
  FWake[0] = wake[0];
  FWake[1] = wake[1];
  try {
    FAcceptThread = std::thread(&TImpl::AcceptLoop, this, listeners, wake[0], settings, log, context, generation);
  } catch (...) {
    FActive = false;
    CloseListeners(FListeners);
    ::close(wake[0]);
    ::close(wake[1]);
    FWake[0] = FWake[1] = -1;
    throw EduxHTTPServerException("Could not start the listener's thread.");
  }
}

void TduxWSHTTPServer::TImpl::Deactivate() {
  const auto self = std::this_thread::get_id();
  {
    std::unique_lock activation(FActivation);
    std::thread acceptThread;
    std::vector<TListener> listeners;
    int wake[2] = {-1, -1};
    {
      std::lock_guard lock(FLock);
      if (FActive) {
        FActive = false;
        ++FGeneration;
        acceptThread = std::move(FAcceptThread);
        listeners = std::move(FListeners);
        FListeners.clear();
        wake[0] = FWake[0];
        wake[1] = FWake[1];
        FWake[0] = FWake[1] = -1;
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake[1], &byte, 1);
      }
    }
    // The accept thread never waits for anything but its sockets, so joining it here cannot wait on a handler.
    if (acceptThread.joinable()) acceptThread.join();
    CloseListeners(listeners);
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::vector<std::shared_ptr<TduxHTTPServerConnection>> toJoin;
  {
    std::lock_guard lock(FLock);
    for (auto& connection : FConnections) {
      if (connection->Thread.get_id() == self) {
        FLeftovers.push_back(connection);
        continue;
      }
      // A request already in the handler gets its answer (the browser shows the outcome of a sign-in that
      // ended the listener); every other connection is cut at once.
      if (!connection->Done && connection->Fd >= 0 && !connection->Answering) ::shutdown(connection->Fd, SHUT_RDWR);
      toJoin.push_back(connection);
    }
    FConnections.clear();
  }
  for (auto& connection : toJoin) {
    std::thread thread;
    {
      std::lock_guard lock(FLock);
      thread = std::move(connection->Thread);
    }
    if (thread.joinable()) thread.join();
  }
  JoinLeftovers(false);
}

void TduxWSHTTPServer::TImpl::JoinLeftovers(bool aOnlyDone) {
  const auto self = std::this_thread::get_id();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(FLock);
    auto keep = FLeftovers.begin();
    for (auto& connection : FLeftovers) {
      if (connection->Thread.get_id() == self || (aOnlyDone && !connection->Done)) {
        *keep++ = connection;
      } else {
        threads.push_back(std::move(connection->Thread));
      }
    }
    FLeftovers.erase(keep, FLeftovers.end());
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

void TduxWSHTTPServer::TImpl::AcceptLoop(std::vector<TListener> aListeners, int aWake, TSettings aSettings,
                                         std::shared_ptr<TduxIdLogFileClient> aLog, std::shared_ptr<SSL_CTX> aTLS,
                                         uint64_t aGeneration) {
  std::vector<pollfd> polls;
  polls.push_back({aWake, POLLIN, 0});
  for (const auto& l : aListeners) polls.push_back({l.Fd, POLLIN, 0});
  int backoff = -1;
  for (;;) {
    for (auto& p : polls) p.revents = 0;
    const int n = ::poll(polls.data(), backoff < 0 ? polls.size() : 1, backoff);
    backoff = -1;
    if (n < 0 && errno != EINTR) return;
    if (polls[0].revents != 0) return;
    for (std::size_t i = 1; i < polls.size(); ++i) {
      if ((polls[i].revents & POLLIN) == 0) continue;
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      const int fd = ::accept4(polls[i].fd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Out of descriptors: the pending connection stays queued, so give the others a moment to close
        // rather than spinning on it (the wake pipe still ends the wait at once).
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) backoff = 100;
        continue;
      }
      auto connection = std::make_shared<TduxHTTPServerConnection>();
      connection->PeerIP = PeerAddress(peer, connection->PeerPort);
      connection->Generation = aGeneration;
      std::vector<std::shared_ptr<TduxHTTPServerConnection>> finished;
      std::lock_guard lock(FLock);
      std::size_t open = 0, leaving = 0;
      for (auto it = FConnections.begin(); it != FConnections.end();) {
        if ((*it)->Done) {
          finished.push_back(*it);
          it = FConnections.erase(it);
        } else {
          ++((*it)->Evicted ? leaving : open);
          ++it;
        }
      }
      // Finished threads have nothing left to do but return, so joining them under the lock is brief.
      for (auto& f : finished) {
        if (f->Thread.joinable()) f->Thread.join();
      }
      if (open >= aSettings.MaxConnections) {
        // Connections that send nothing must not keep the browser's redirect out: the one that has waited
        // longest for a request makes room (a request in the handler is never cut). Cut connections end at
        // once; the bound on those not yet ended only keeps a flood from outrunning them.
        TduxHTTPServerConnection* oldest = nullptr;
        for (auto& c : FConnections) {
          if (c->Evicted || c->Answering || c->Fd < 0) continue;
          if (!oldest || c->WaitingSince < oldest->WaitingSince) oldest = c.get();
        }
        if (!oldest || leaving >= 4 * aSettings.MaxConnections) {
          ::close(fd);
          if (aLog) aLog->LogStatus("Refused " + connection->PeerIP + ": too many connections.");
          continue;
        }
        oldest->Evicted = true;
        ::shutdown(oldest->Fd, SHUT_RDWR);
        if (aLog) {
          aLog->LogStatus("Closed " + oldest->PeerIP + ":" + std::to_string(oldest->PeerPort) +
                          " to make room: too many connections.");
        }
      }
      connection->Fd = fd;
      connection->WaitingSince = TClock::now();
      try {
        connection->Thread = std::thread(&TImpl::Serve, this, connection, fd, aSettings, aLog, aTLS);
        FConnections.push_back(connection);
      } catch (...) {
        connection->Fd = -1;
        ::close(fd);
      }
    }
  }
}

void TduxWSHTTPServer::TImpl::Serve(std::shared_ptr<TduxHTTPServerConnection> aConnection, int aFd,
                                    TSettings aSettings, std::shared_ptr<TduxIdLogFileClient> aLog,
                                    std::shared_ptr<SSL_CTX> aTLS) {
  const auto accepted = TClock::now();
  if (aLog) aLog->LogStatus("Connected " + aConnection->PeerIP + ":" + std::to_string(aConnection->PeerPort));
  ::SSL* ssl = nullptr;
  bool ready = true;
  if (aTLS) {
    ssl = SSL_new(aTLS.get());
    ready = ssl != nullptr && SSL_set_fd(ssl, aFd) == 1;
  }
  TStream stream(aFd, ssl);
  if (ready && ssl != nullptr) ready = stream.Handshake(accepted + std::chrono::milliseconds(aSettings.RequestTimeout));
  if (ready) ServeRequests(*aConnection, stream, aSettings, aLog.get(), accepted);
  if (ssl != nullptr) {
    if (ready) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  if (aLog) aLog->LogStatus("Disconnected " + aConnection->PeerIP + ":" + std::to_string(aConnection->PeerPort));
  std::lock_guard lock(FLock);
  ::close(aFd);
  aConnection->Fd = -1;
  aConnection->Done = true;
}

void TduxWSHTTPServer::TImpl::ServeRequests(TduxHTTPServerConnection& aConnection, TStream& aStream,
                                            const TSettings& aSettings, TduxIdLogFileClient* aLog,
                                            TClock::time_point aAccepted) {
  std::string buffer;
  char chunk[4096];
  bool first = true;
  auto receive = [&](TClock::time_point aDeadline) {
    const ssize_t n = aStream.Read(chunk, sizeof chunk, aDeadline);
    if (n > 0) {
      if (aLog) aLog->LogReceivedData(std::string_view(chunk, static_cast<std::size_t>(n)));
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return n > 0;
  };
  auto send = [&](const std::string& aData, TClock::time_point aDeadline) {
    if (aLog) aLog->LogSentData(aData);
    return aStream.WriteAll(aData, aDeadline);
  };
  auto answerAndClose = [&](int aStatus, const std::string& aBody, const std::string& aExtraHeaders) {
    std::string text = "HTTP/1.1 " + std::to_string(aStatus) + " " + HTTPReasonPhrase(aStatus) + "\r\n" +
                       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(aBody.size()) +
                       "\r\n" + aExtraHeaders + "Connection: close\r\n\r\n" + aBody;
    if (!send(text, After(aSettings.RequestTimeout))) return;
    // The end of the answer is signalled at once; then what the client still sends is read for a bounded
    // while, so that it can read the answer before the close (which would otherwise reset the connection).
    aStream.ShutdownWrite();
    const auto lingerEnd = After(std::min(aSettings.RequestTimeout, kMaxLingerMs));
    std::size_t dropped = 0;
    while (dropped < kMaxLingerBytes) {
      const ssize_t n = aStream.Read(chunk, sizeof chunk, lingerEnd);
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
  };

  for (;;) {
    // The first request must be complete within RequestTimeout of the accept; a later one within
    // RequestTimeout of its first byte, after at most KeepAliveTimeout of silence.
    TClock::time_point deadline = aAccepted + std::chrono::milliseconds(aSettings.RequestTimeout);
    if (!first) {
      if (buffer.empty() && !receive(After(aSettings.KeepAliveTimeout))) return;
      deadline = After(aSettings.RequestTimeout);
    }
    TduxHTTPRequestHead head = ParseHTTPRequestHead(buffer, aSettings.Limits);
    while (head.State == TduxHTTPParseState::hpsIncomplete) {
      if (!receive(deadline)) return;
      head = ParseHTTPRequestHead(buffer, aSettings.Limits);
    }
    if (head.State == TduxHTTPParseState::hpsError) {
      answerAndClose(head.ErrorStatus, std::string(HTTPReasonPhrase(head.ErrorStatus)) + "\n", "");
      return;
    }
    buffer.erase(0, head.HeadLength);
    if (head.ContentLength > kMaxDiscardedBody) {
      answerAndClose(413, "Content Too Large\n", "");
      return;
    }
    if (head.ContentLength > 0) {
      auto bodyLeft = static_cast<std::size_t>(head.ContentLength);
      for (;;) {
        const std::size_t take = std::min(bodyLeft, buffer.size());
        buffer.erase(0, take);
        bodyLeft -= take;
        if (bodyLeft == 0) break;
        if (!receive(deadline)) return;
      }
    }
    first = false;

    TduxIdHTTPRequestInfo& request = head.Info;
    request.RemoteIP = aConnection.PeerIP;
    const bool isHead = request.Command == "HEAD";
    if (!isHead && request.Command != "GET") {
      answerAndClose(405, "Method Not Allowed\n", "Allow: GET, HEAD\r\n");
      return;
    }

    TduxIdContext context;
    context.PeerIP = aConnection.PeerIP;
    context.PeerPort = aConnection.PeerPort;
    TduxIdHTTPResponseInfo response;
    {
      std::lock_guard lock(FLock);
      aConnection.Answering = true;
    }
    struct TAnswered {
      TImpl& Impl;
      TduxHTTPServerConnection& Connection;
      ~TAnswered() {
        std::lock_guard lock(Impl.FLock);
        Connection.Answering = false;
      }
    } answered{*this, aConnection};
    const TduxHTTPServerCommandEvent handler = FOwner.OnCommandGet.Get();
    if (!handler) {
      response.ResponseNo = 404;
    } else {
      try {
        handler(context, request, response);
      } catch (const std::exception& e) {
        response = TduxIdHTTPResponseInfo();
        response.ResponseNo = 500;
        response.ContentText = e.what();
        response.ContentType = "text/plain";
        response.CharSet = "utf-8";
      } catch (...) {
        response = TduxIdHTTPResponseInfo();
        response.ResponseNo = 500;
        response.ContentText = "Internal Server Error";
        response.ContentType = "text/plain";
        response.CharSet = "utf-8";
      }
    }

    // A deactivation (even the handler's own) ends the connection once this answer is out.
    const bool keepAlive = head.KeepAlive && StillCurrent(aConnection);
    int status = response.ResponseNo;
    // 1xx are not final answers; anything outside the status range is a handler mistake.
    if (status < 200 || status > 599) status = 500;
    const bool bodyAllowed = status != 204 && status != 304;
    const std::string& body = bodyAllowed ? response.ContentText : std::string();
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + HTTPReasonPhrase(status) + "\r\n";
    if (!body.empty() || !response.ContentType.empty()) {
      std::string type = response.ContentType.empty() ? "text/html" : response.ContentType;
      if (type.find("charset") == std::string::npos) {
        type += "; charset=" + (response.CharSet.empty() ? std::string("utf-8") : response.CharSet);
      }
      if (!HasLineBreak(type)) text += "Content-Type: " + type + "\r\n";
    }
    if (bodyAllowed) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keepAlive) text += "Connection: close\r\n";
    for (const auto& [name, value] : response.CustomHeaders) {
      // A header that would break the head apart is dropped rather than sent.
      if (name.empty() || HasLineBreak(name) || HasLineBreak(value) || name.find(':') != std::string::npos) continue;
      text += name + ": " + value + "\r\n";
    }
    text += "\r\n";
    if (!isHead) text += body;
    if (!send(text, After(aSettings.RequestTimeout)) || !keepAlive) return;
    std::lock_guard lock(FLock);
    aConnection.WaitingSince = TClock::now();
  }
}

// ---- The component ---------------------------------------------------------------------------

TduxWSHTTPServer::TduxWSHTTPServer() : FImpl(std::make_unique<TImpl>(*this)) {}

TduxWSHTTPServer::~TduxWSHTTPServer() {
  SetDestroying();
  // Destroying the server from inside its own handler is not supported: that thread cannot join itself.
  FImpl->Deactivate();
}

TduxHTTPServerTLS_Options TduxWSHTTPServer::SSLOptions() const {
  std::lock_guard lock(FImpl->FLock);
  return FImpl->FSSLOptions;
}

void TduxWSHTTPServer::SetSSLOptions(const TduxHTTPServerTLS_Options& aValue) {
  std::lock_guard lock(FImpl->FLock);
  FImpl->FSSLOptions.Assign(aValue);
}

TduxSocketLogFile TduxWSHTTPServer::LogFile() const {
  std::lock_guard lock(FImpl->FLock);
  return FImpl->FLogFile;
}

void TduxWSHTTPServer::SetLogFile(const TduxSocketLogFile& aValue) {
  std::lock_guard lock(FImpl->FLock);
  FImpl->FLogFile.Assign(aValue);
}

bool TduxWSHTTPServer::Active() const {
  std::lock_guard lock(FImpl->FLock);
  return FImpl->FActive;
}

void TduxWSHTTPServer::SetActive(bool aValue) {
  if (aValue) FImpl->Activate();
  else FImpl->Deactivate();
}

std::vector<uint16_t> TduxWSHTTPServer::BoundPorts() const {
  std::lock_guard lock(FImpl->FLock);
  std::vector<uint16_t> ports;
  for (const auto& l : FImpl->FListeners) ports.push_back(l.Port);
  return ports;
}
