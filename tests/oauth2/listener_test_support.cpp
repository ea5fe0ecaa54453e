/*
 * Client side of the listener tests. TTestConnection opens a TCP connection to a loopback port and
 * Send writes every byte. Read parses one HTTP response and keeps any bytes past it in FPending
 * for the next Read on the same connection, and WaitClosed drains until the peer closes. Fetch
 * makes a one-request connection with Connection: close. Time limits are deadlines turned into
 * poll timeouts by MsLeft.
 */
#include "listener_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

namespace {

std::string Lower(std::string_view aText) {
  std::string out(aText);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Clamped to 0 because poll treats a negative timeout as waiting forever, whereas 0 returns at
// once when the deadline has passed.
int MsLeft(std::chrono::steady_clock::time_point aDeadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Searches a lowercased copy for CR LF, name and colon. The leading CR LF skips the status line
// and keeps a short name from matching the tail of a longer one ("Length:" inside
// "Content-Length:"). tolower keeps the length, so positions carry over to Head and the value
// keeps its case: "\r\nContent-Length: 12\r\n" yields "12".
std::string TTestReply::Header(std::string_view aName) const {
  const std::string head = Lower(Head);
  const std::string key = "\r\n" + Lower(aName) + ":";
  const std::size_t at = head.find(key);
  if (at == std::string::npos) return {};
  std::size_t start = at + key.size();
  const std::size_t end = Head.find("\r\n", start);
  while (start < end && Head[start] == ' ') ++start;
  return Head.substr(start, end - start);
}

bool TTestReply::HasHeader(std::string_view aName) const {
  return Lower(Head).find("\r\n" + Lower(aName) + ":") != std::string::npos;
}

// The address is tried as IPv4, then as IPv6. An unparsable address returns without opening a
// socket, and a failed connect closes the socket, so FFd ends at -1.
TTestConnection::TTestConnection(uint16_t aPort, const char* aAddress) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, aAddress, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(aPort);
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, aAddress, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(aPort);
    length = sizeof(sockaddr_in6);
  } else {
    return;
  }
  FFd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd >= 0 && ::connect(FFd, reinterpret_cast<sockaddr*>(&address), length) != 0) Close();
}

TTestConnection::~TTestConnection() { Close(); }

void TTestConnection::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool TTestConnection::Send(std::string_view aData) {
  while (!aData.empty()) {
    // Loops because send may write only part of the data, and retries on EINTR. MSG_NOSIGNAL makes
    // writing to a socket the server has closed return an error instead of raising SIGPIPE in the
    // test process.
    const ssize_t n = ::send(FFd, aData.data(), aData.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    aData.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One deadline covers the whole reply. Received becomes true only once the full head and the full
// Content-Length body have arrived. On timeout or close the partial reply is returned, and the
// bytes read stay in FPending.
TTestReply TTestConnection::Read(bool aHeadRequest, int aTimeoutMs) {
  TTestReply reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  auto more = [&]() {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    FPending.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = FPending.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return reply;
  }
  // The head keeps its last CR LF (end + 2) so Header can find the final line, and the blank line
  // is dropped with end + 4. The status is read from characters 9 to 11: "HTTP/1.1 404 Not Found"
  // gives 404.
  reply.Head = FPending.substr(0, end + 2);
  FPending.erase(0, end + 4);
  reply.Status = std::atoi(reply.Head.substr(9, 3).c_str());
  std::size_t length = 0;
  // HEAD replies and replies without Content-Length are read with an empty body.
  if (!aHeadRequest && reply.HasHeader("Content-Length")) {
    length = static_cast<std::size_t>(std::stoul(reply.Header("Content-Length")));
  }
  while (FPending.size() < length) {
    if (!more()) return reply;
  }
  reply.Body = FPending.substr(0, length);
  FPending.erase(0, length);
  reply.Received = true;
  return reply;
}

// Returns true only when recv reports the close or an error before the deadline. Bytes already
// buffered by Read and any data that arrives meanwhile go to aReceived.
bool TTestConnection::WaitClosed(int aTimeoutMs, std::string* aReceived) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  if (aReceived != nullptr) *aReceived = FPending;
  for (;;) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    if (aReceived != nullptr) aReceived->append(buffer, static_cast<std::size_t>(n));
  }
}

// Returns a default reply when the connection fails. Connection: close tells the server to close
// after this one reply.
TTestReply Fetch(uint16_t aPort, const std::string& aTarget, const std::string& aMethod) {
  TTestConnection connection(aPort);
  if (!connection.Connected()) return {};
  connection.Send(aMethod + " " + aTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return connection.Read(aMethod == "HEAD");
}
