// What the server grants a peer that is not trusted to finish, to speak or to read: time for the TLS
// handshake and for silence, room among the connections, output held for a peer that does not read its
// replies, and replies held for an HTTP/2 peer whose windows stay shut.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "SandboxTestClient.h"
#include "duxSandbox_Server.h"

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWaitLimit = std::chrono::seconds(30);

int MsLeft(TClock::time_point aDeadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(aDeadline - TClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Plain TCP connections, closed at the end.
struct TSockets {
  std::vector<int> Fds;
  ~TSockets() {
    for (int fd : Fds) ::close(fd);
  }
  // A connection from aFrom (any address of the loopback net, so tests can be several peers) to the server.
  // aBuffer > 0 makes the socket's own buffers that small, so a peer that stops reading shows at once.
  int Connect(uint16_t aPort, const char* aFrom = "127.0.0.1", int aBuffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    Fds.push_back(fd);
    if (aBuffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &aBuffer, sizeof aBuffer);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &aBuffer, sizeof aBuffer);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, aFrom, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(aPort);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
      throw std::runtime_error(std::string("cannot connect from ") + aFrom);
    return fd;
  }
};

// True when the server closes the connection within the limit (what it sent before is dropped).
bool ClosedWithin(int aFd, std::chrono::milliseconds aLimit) {
  auto deadline = TClock::now() + aLimit;
  for (;;) {
    pollfd p{aFd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::recv(aFd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
}

// True when nothing at all has come on the connection (no byte, no end).
bool Untouched(int aFd) {
  pollfd p{aFd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

SSL_CTX* ClientContext(const std::string& aCAFile, const char* aALPN, unsigned aALPNLength) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(context, aCAFile.c_str(), nullptr) != 1)
    throw std::runtime_error("cannot load " + aCAFile);
  SSL_CTX_set_alpn_protos(context, reinterpret_cast<const unsigned char*>(aALPN), aALPNLength);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

// TLS over a connected socket, handshake done blocking, then the socket made non-blocking.
SSL* ClientTLS(SSL_CTX* aContext, int aFd) {
  SSL* ssl = SSL_new(aContext);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  SSL_set_fd(ssl, aFd);
  if (SSL_connect(ssl) != 1) throw std::runtime_error("TLS handshake failed");
  ::fcntl(aFd, F_SETFL, ::fcntl(aFd, F_GETFL) | O_NONBLOCK);
  return ssl;
}

// An HTTP/2 client on nghttp2 that opens with stream windows of the size the test names (0: the server may
// send headers but no body), so the test decides when replies can leave the server.
class TH2Client {
public:
  struct TStream {
    int Status = 0;
    std::size_t Bytes = 0;
    bool Closed = false;
    uint32_t Error = 0;  // of RST_STREAM, when closed by one
  };
  std::map<int32_t, TStream> Streams;
  bool GoAway = false;
  uint32_t GoAwayError = 0;
  bool Ended = false;  // the server closed the connection

  TH2Client(const std::string& aCAFile, uint16_t aPort, uint32_t aWindow) {
    FContext = ClientContext(aCAFile, "\x02h2", 3);
    int fd = FSockets.Connect(aPort);
    FSsl = ClientTLS(FContext, fd);
    FFd = fd;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
    nghttp2_session_client_new(&FSession, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, aWindow}};
    nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~TH2Client() {
    nghttp2_session_del(FSession);
    SSL_free(FSsl);
    SSL_CTX_free(FContext);
    ERR_clear_error();
  }

  int32_t Get(const std::string& aPath) {
    // nghttp2 copies the fields on submit; they only have to live until then.
    const std::string method = "GET", scheme = "https", authority = "127.0.0.1";
    nghttp2_nv headers[] = {Field(":method", method), Field(":scheme", scheme), Field(":path", aPath),
                            Field(":authority", authority)};
    int32_t id = nghttp2_submit_request(FSession, nullptr, headers, 4, nullptr, nullptr);
    Streams[id];
    return id;
  }
  // Lets the server send: larger stream windows, for the open streams too, and a large connection window.
  void OpenWindows() {
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20}};
    nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_session_set_local_window_size(FSession, NGHTTP2_FLAG_NONE, 0, 64 << 20);
  }
  // Sends what is queued and reads until aDone holds; false when the limit passes or the connection ends
  // first.
  bool Run(const std::function<bool()>& aDone) {
    auto deadline = TClock::now() + kWaitLimit;
    for (;;) {
      const uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(FSession, &data)) > 0;)
        FOut.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      while (!FOut.empty()) {
        int n = SSL_write(FSsl, FOut.data(), static_cast<int>(FOut.size()));
        if (n <= 0) break;
        FOut.erase(0, static_cast<std::size_t>(n));
      }
      if (aDone()) return true;
      char buffer[16384];
      int n = SSL_read(FSsl, buffer, sizeof buffer);
      if (n > 0) {
        if (nghttp2_session_mem_recv(FSession, reinterpret_cast<uint8_t*>(buffer), static_cast<std::size_t>(n)) < 0)
          return false;
        continue;
      }
      int error = SSL_get_error(FSsl, n);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        Ended = true;
        return aDone();
      }
      pollfd p{FFd, static_cast<short>(POLLIN | (FOut.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    }
  }

private:
  static nghttp2_nv Field(const char* aName, const std::string& aValue) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(aName)),
            reinterpret_cast<uint8_t*>(const_cast<char*>(aValue.data())), std::strlen(aName), aValue.size(),
            NGHTTP2_NV_FLAG_NONE};
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* aFrame, const uint8_t* aName, size_t aNameLength,
                      const uint8_t* aValue, size_t aValueLength, uint8_t, void* aUser) {
    std::string_view name(reinterpret_cast<const char*>(aName), aNameLength);
    if (name == ":status")
      static_cast<TH2Client*>(aUser)->Streams[aFrame->hd.stream_id].Status =
          std::stoi(std::string(reinterpret_cast<const char*>(aValue), aValueLength));
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t aStream, const uint8_t*, size_t aLength, void* aUser) {
    static_cast<TH2Client*>(aUser)->Streams[aStream].Bytes += aLength;
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t aStream, uint32_t aError, void* aUser) {
    TStream& stream = static_cast<TH2Client*>(aUser)->Streams[aStream];
    stream.Closed = true;
    stream.Error = aError;
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* aFrame, void* aUser) {
    if (aFrame->hd.type == NGHTTP2_GOAWAY) {
      auto* self = static_cast<TH2Client*>(aUser);
      self->GoAway = true;
      self->GoAwayError = aFrame->goaway.error_code;
    }
    return 0;
  }

  TSockets FSockets;
  int FFd = -1;
  SSL_CTX* FContext = nullptr;
  SSL* FSsl = nullptr;
  nghttp2_session* FSession = nullptr;
  std::string FOut;
};

// ---- Room among the connections ------------------------------------------------------------------

// Peers that connect and then say nothing must not keep anyone else out (a thousand of them once held every
// client off for most of a minute): at the limits a new connection takes the place of the quietest one, of
// its own peer when that peer is at its share, else of any.
TEST(SandboxConnections, QuietConnectionsMakeRoomForNewOnes) {
  struct TWave {
    const char* From;
    int Count;
    int Closed;  // how many of the first of this wave are gone once a new client has been served
  };
  struct TCase {
    const char* Name;
    std::size_t MaxConnections, MaxPerPeer;
    std::vector<TWave> Waves;
  } cases[] = {
      {"one peer beyond its share", 100, 8, {{"127.0.0.2", 6, 0}, {"127.0.0.1", 20, 13}}},
      {"all peers beyond the total", 12, 8, {{"127.0.0.2", 8, 5}, {"127.0.0.3", 8, 0}}},
      {"hundreds of silent connections", 100, 64, {{"127.0.0.1", 300, 237}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TduxSandboxServerOptions options;
    options.MaxConnections = c.MaxConnections;
    options.MaxConnectionsPerPeer = c.MaxPerPeer;
    // Only the limits make room here, however slow the machine.
    options.HandshakeTimeout = options.IdleTimeout = 10min;
    TduxSandboxServer server(options);
    server.Start();
    TSockets sockets;
    std::vector<std::vector<int>> waves;
    for (const TWave& wave : c.Waves) {
      waves.emplace_back();
      for (int i = 0; i < wave.Count; ++i) waves.back().push_back(sockets.Connect(server.Port(), wave.From));
    }
    TCurlClient client(server.CAFile(), server.Port(), TProto::H2);
    TReply reply = client.Get("/echo");
    ASSERT_EQ(reply.Code, CURLE_OK) << reply.Error;
    EXPECT_EQ(reply.Status, 200);
    // Every silent connection was accepted before the client, so whatever made room for it is closed by now.
    for (std::size_t w = 0; w < waves.size(); ++w)
      for (int i = 0; i < c.Waves[w].Count; ++i) {
        if (i < c.Waves[w].Closed)
          EXPECT_TRUE(ClosedWithin(waves[w][i], kWaitLimit)) << c.Waves[w].From << " #" << i;
        else
          EXPECT_TRUE(Untouched(waves[w][i])) << c.Waves[w].From << " #" << i;
      }
  }
}

// A connection that waits for a reply of the server's own is never the one to make room: the new one is
// turned away instead.
TEST(SandboxConnections, WaitingForAReplyKeepsTheConnection) {
  TduxSandboxServerOptions options;
  options.MaxConnectionsPerPeer = 1;
  options.HandshakeTimeout = options.IdleTimeout = 10min;
  TduxSandboxServer server(options);
  server.Start();
  TRawTLSClient waiting(server.CAFile(), server.Port());
  // Pipelined: the server takes up the slow request as it sends the first reply, so once that reply is here
  // the connection waits for the slow one.
  waiting.Send("GET /echo HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\nGET /slow/1500 HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(StatusOf(waiting.ReadResponse()), 200);
  TSockets sockets;
  EXPECT_TRUE(ClosedWithin(sockets.Connect(server.Port()), kWaitLimit));
  std::string slow = waiting.ReadResponse();
  EXPECT_EQ(StatusOf(slow), 200) << slow;
}

// ---- Time for the handshake and for silence -------------------------------------------------------

TEST(SandboxConnections, SilentConnectionsAreClosedInTime) {
  constexpr auto kTimeout = 300ms;
  TduxSandboxServerOptions options;
  options.HandshakeTimeout = kTimeout;
  options.IdleTimeout = kTimeout;
  TduxSandboxServer server(options);
  server.Start();

  struct TCase {
    const char* Name;
    std::function<bool()> ClosedByServer;
  };
  TSockets sockets;
  std::vector<TCase> cases = {
      {"no byte at all", [&] { return ClosedWithin(sockets.Connect(server.Port()), kWaitLimit); }},
      {"half a handshake",
       [&] {
         int fd = sockets.Connect(server.Port());
         // The header of a handshake record whose body never comes.
         EXPECT_EQ(::send(fd, "\x16\x03\x01\x02\x00", 5, MSG_NOSIGNAL), 5);
         return ClosedWithin(fd, kWaitLimit);
       }},
      {"quiet after the handshake",
       [&] {
         TRawTLSClient client(server.CAFile(), server.Port());
         return client.WaitClosed();
       }},
      {"quiet after a reply",
       [&] {
         TRawTLSClient client(server.CAFile(), server.Port());
         client.Send("GET /echo HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
         EXPECT_EQ(StatusOf(client.ReadResponse()), 200);
         return client.WaitClosed();
       }},
      {"a reply of the server's own is no silence",
       [&] {
         TRawTLSClient client(server.CAFile(), server.Port());
         client.Send("GET /slow/1000 HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
         EXPECT_EQ(StatusOf(client.ReadResponse()), 200);
         return client.WaitClosed();
       }},
      {"HTTP/2, told with GOAWAY",
       [&] {
         TH2Client client(server.CAFile(), server.Port(), 65535);
         int32_t id = client.Get("/echo");
         EXPECT_TRUE(client.Run([&] { return client.Streams[id].Closed; }));
         EXPECT_EQ(client.Streams[id].Status, 200);
         client.Run([&] { return client.Ended; });
         EXPECT_TRUE(client.GoAway);
         EXPECT_EQ(client.GoAwayError, NGHTTP2_NO_ERROR);
         return client.Ended;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto start = TClock::now();
    EXPECT_TRUE(c.ClosedByServer());
    EXPECT_GE(TClock::now() - start, kTimeout);
  }
}

// ---- A peer that does not read ------------------------------------------------------------------

// Pipelined requests whose replies are never read: the server stops reading once it holds its bound of
// output, so the requests wait in the socket, not in the server; reading the replies lets it go on, and
// every request is answered.
TEST(SandboxBackpressure, PipelinedRequestsNobodyReadsWaitInTheSocket) {
  TduxSandboxServerOptions options;
  options.MaxPendingOutput = 64 * 1024;
  TduxSandboxServer server(options);
  server.Start();
  TSockets sockets;
  int fd = sockets.Connect(server.Port(), "127.0.0.1", 64 * 1024);
  SSL_CTX* context = ClientContext(server.CAFile(), "\x08http/1.1", 9);
  SSL* ssl = ClientTLS(context, fd);
  // Large requests for modest replies: the server reads a peer that keeps writing far faster than it
  // answers, so a server that does not stop reading is plain to see.
  constexpr std::size_t kReply = 20000;
  const std::string request = "GET /json/" + std::to_string(kReply) + " HTTP/1.1\r\nhost: 127.0.0.1\r\nx-pad: " +
                              std::string(8000, 'p') + "\r\n\r\n";
  // One request per write, so a write the socket refused is retried with the same bytes in either phase.
  uint64_t written = 0;
  bool retry = false;
  auto write = [&] {
    std::size_t at = written % request.size();
    int n = SSL_write(ssl, request.data() + at, static_cast<int>(request.size() - at));
    retry = n <= 0;
    if (n > 0) written += static_cast<uint64_t>(n);
    if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_WRITE) throw std::runtime_error("write failed");
    ERR_clear_error();
  };
  constexpr uint64_t kCap = 64ull << 20;
  // Until the server takes nothing more for a second.
  while (written < kCap) {
    write();
    if (!retry) continue;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 0) break;
  }
  // What the socket buffers on both sides hold, and what the server read before its output filled.
  ASSERT_LT(written, 24ull << 20) << "the server kept reading requests it could not answer";

  std::string in;
  uint64_t answered = 0;
  auto deadline = TClock::now() + kWaitLimit;
  while (retry || written % request.size() != 0 || answered < written / request.size()) {
    bool writing = retry || written % request.size() != 0;
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    ASSERT_GT(::poll(&p, 1, MsLeft(deadline)), 0) << answered << " of " << written / request.size() << " answered";
    if (writing && (p.revents & POLLOUT)) write();
    char buffer[65536];
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) {
      int error = SSL_get_error(ssl, n);
      ERR_clear_error();
      ASSERT_TRUE(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) << "connection ended";
      continue;
    }
    in.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
      std::string head = in.substr(0, end + 4);
      std::size_t length = std::stoul(HeaderOf(head, "content-length"));
      if (in.size() < end + 4 + length) break;
      ASSERT_EQ(StatusOf(head), 200) << head;
      ASSERT_EQ(length, kReply);
      in.erase(0, end + 4 + length);
      ++answered;
    }
  }
  EXPECT_EQ(answered, written / request.size());
  EXPECT_TRUE(in.empty());
  SSL_free(ssl);
  SSL_CTX_free(context);
}

// Requests on HTTP/2 with the windows shut: the replies stay in the server until the peer opens them. Past
// the bound new streams are refused unprocessed (REFUSED_STREAM: the peer may ask again); once the held
// replies have gone, streams are served again.
TEST(SandboxBackpressure, RepliesHeldForAnHTTP2PeerAreBoundedPerConnection) {
  constexpr std::size_t kBound = 1 << 20;
  constexpr std::size_t kReply = 300000;
  constexpr int kRequests = 20;
  TduxSandboxServerOptions options;
  options.MaxUnsentReplyBytes = kBound;
  TduxSandboxServer server(options);
  server.Start();
  TH2Client client(server.CAFile(), server.Port(), 0);
  const std::string path = "/json/" + std::to_string(kReply);
  std::vector<int32_t> ids;
  for (int i = 0; i < kRequests; ++i) ids.push_back(client.Get(path));
  ASSERT_TRUE(client.Run([&] {
    for (int32_t id : ids)
      if (client.Streams[id].Status == 0 && !client.Streams[id].Closed) return false;
    return true;
  }));
  std::vector<int32_t> served;
  int refused = 0;
  for (int32_t id : ids) {
    const TH2Client::TStream& s = client.Streams[id];
    if (s.Status == 200) {
      served.push_back(id);
      EXPECT_EQ(s.Bytes, 0u);
    } else {
      EXPECT_TRUE(s.Closed);
      EXPECT_EQ(s.Error, NGHTTP2_REFUSED_STREAM) << id;
      ++refused;
    }
  }
  EXPECT_GE(refused, 1);
  EXPECT_LE(served.size() * kReply, kBound + kReply);
  // A refused request was not handled at all.
  EXPECT_EQ(server.RequestsHandled(), served.size());

  client.OpenWindows();
  ASSERT_TRUE(client.Run([&] {
    for (int32_t id : served)
      if (!client.Streams[id].Closed) return false;
    return true;
  }));
  for (int32_t id : served) {
    EXPECT_EQ(client.Streams[id].Bytes, kReply) << id;
    EXPECT_EQ(client.Streams[id].Error, NGHTTP2_NO_ERROR) << id;
  }
  int32_t again = client.Get(path);
  ASSERT_TRUE(client.Run([&] { return client.Streams[again].Closed; }));
  EXPECT_EQ(client.Streams[again].Status, 200);
  EXPECT_EQ(client.Streams[again].Bytes, kReply);
}

}  // namespace
