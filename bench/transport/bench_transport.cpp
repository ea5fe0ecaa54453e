// One small message out and its echo back, over loopback, with events on the read thread. In command mode
// the write is posted to the read thread, which must wake at once rather than finish its wait for data.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_console.h"
#include "duxTCP_Client.h"

namespace {

// Echoes everything of one client back; ends when the client goes.
class EchoPeer {
public:
  // Zero-initialising the address leaves the port at 0, so bind lets the system pick a free
  // loopback port; getsockname then reads it back into FPort before the accept thread starts.
  EchoPeer() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(FListen, 4);
    socklen_t len = sizeof(a);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    // Serves exactly one client: one accept, then each received chunk is echoed in full, until
    // recv reports close (0) or an error (negative), after which the accepted socket is closed.
    FThread = std::thread([this] {
      const int c = ::accept(FListen, nullptr, nullptr);
      if (c < 0) return;
      // Without TCP_NODELAY, small echoes could be held back by Nagle's algorithm and inflate the
      // 64-byte round trips.
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  // Shutting down the listening socket is meant to make a still-blocked accept fail, so the thread
  // returns at the c < 0 check and join can finish when no client ever connected.
  ~EchoPeer() {
    ::shutdown(FListen, SHUT_RDWR);
    FThread.join();
    ::close(FListen);
  }
  uint16_t Port() const { return FPort; }

private:
  int FListen = -1;
  uint16_t FPort = 0;
  std::thread FThread;
};

// received counts bytes across all iterations, so a wait ends once every byte sent so far is back,
// however TCP splits the echo; a 16384-byte message arriving in two reads of 8192 still ends the
// wait only after the second.
void RoundTrip(benchmark::State& state) {
  const bool commands = state.range(0) == 1;
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  EchoPeer peer;
  std::mutex lock;
  std::condition_variable cond;
  std::size_t received = 0;
  {
    TduxTCPClient client;
    client.SetNotifyEvents(TwsNotifyEvent::neNoSync);
    client.SetTCPMode(commands ? TduxTCPMode::tcpmCommands : TduxTCPMode::tcpmDefault);
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    client.OnBinary = [&](TduxTCPConnection*, TduxBytesStream& aData) {
      {
        std::lock_guard<std::mutex> g(lock);
        received += aData.Size();
      }
      cond.notify_one();
    };
    if (!client.Connect(5000)) {
      state.SkipWithError("cannot connect");
      return;
    }
    const auto connection = client.Connection();
    const TBytes message(size, 'x');
    std::size_t expected = 0;
    for (auto _ : state) {
      expected += size;
      if (commands) {
        client.AddBytes(message);
      } else {
        connection->Write(message);
      }
      std::unique_lock<std::mutex> g(lock);
      cond.wait(g, [&] { return received >= expected; });
    }
    // expected counts bytes sent one way only; the echoed bytes are not added.
    state.SetBytesProcessed(static_cast<int64_t>(expected));
  }
}

}  // namespace

BENCHMARK(RoundTrip)
    ->ArgNames({"commands", "bytes"})
    ->Args({0, 64})
    ->Args({1, 64})
    ->Args({0, 16384})
    ->Args({1, 16384})
    ->UseRealTime();

int main(int argc, char** argv) {
  if (!vantrel_bench::RunWithConsole(argc, argv)) return 1;
  return 0;
}
