// The HTTP client against nghttpd, an HTTP/2 server of its own making: a large static file arrives byte for
// byte, also with padded DATA frames.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "duxHTTP_Client.h"
#include "duxSandbox_Certificates.h"

namespace {

constexpr const char* kNghttpd = "/usr/sbin/nghttpd";

// Binds a loopback port without listening and keeps it: nobody else is handed this port as a free one, connects
// to it are refused until nghttpd (which binds with SO_REUSEADDR) listens on it.
int ReservePort(uint16_t& aPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  aPort = ntohs(address.sin_port);
  return fd;
}

bool Accepts(uint16_t aPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(aPort);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// nghttpd on a free loopback port with the sandbox's test certificate, serving a folder of files.
class Nghttpd {
public:
  explicit Nghttpd(const std::vector<std::string>& aExtra = {}) {
    char folder[] = "/tmp/vantrel-nghttpd-XXXXXX";
    if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp");
    Folder = folder;
    Files = TduxSandboxCertificates::Ensure(Folder + "/certs");
    Root = Folder + "/htdocs";
    std::filesystem::create_directories(Root);
    Reserved = ReservePort(Port);
    std::vector<std::string> args = {kNghttpd, "-a", "127.0.0.1", "-d", Root};
    args.insert(args.end(), aExtra.begin(), aExtra.end());
    args.push_back(std::to_string(Port));
    args.push_back(Files.ServerKeyFile);
    args.push_back(Files.ServerCertFile);
    Pid = ::fork();
    if (Pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kNghttpd, argv.data());
      ::_exit(127);
    }
    // An outside process: ready once it accepts connections.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Accepts(Port)) {
      int status;
      if (::waitpid(Pid, &status, WNOHANG) == Pid) throw std::runtime_error("nghttpd ended");
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nghttpd does not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Nghttpd() {
    if (Pid > 0) {
      ::kill(Pid, SIGTERM);
      ::waitpid(Pid, nullptr, 0);
    }
    if (Reserved >= 0) ::close(Reserved);
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }
  void AddFile(const std::string& aName, const TBytes& aBytes) {
    std::ofstream out(Root + "/" + aName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
  }
  std::string URL(const std::string& aPath) const { return "https://127.0.0.1:" + std::to_string(Port) + aPath; }

  std::string Folder, Root;
  TduxSandboxCertificateFiles Files;
  uint16_t Port = 0;
  int Reserved = -1;
  pid_t Pid = -1;
};

TBytes RandomBytes(std::size_t aSize) {
  std::mt19937 random(7);
  TBytes bytes(aSize);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

void Trust(TduxHTTP2CLient_Base& aClient, const std::string& aCAFile,
           TwsTLSIOHandler aHandler = TwsTLSIOHandler::iohOpenSSL) {
  auto tls = aClient.TLSOptions();
  tls.RootCertFile = aCAFile;
  tls.IOHandler = aHandler;
  aClient.SetTLSOptions(tls);
}

class NghttpdTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access(kNghttpd, X_OK) != 0) FAIL() << "nghttpd is missing: install the Debian package nghttp2-server";
  }
};

// With each TLS handler: OpenSSL, and the system's TLS provider (GnuTLS).
class NghttpdHandlerTest : public NghttpdTest, public ::testing::WithParamInterface<TwsTLSIOHandler> {};

TEST_P(NghttpdHandlerTest, LargeFileArrivesByteForByte) {
  Nghttpd server;
  const TBytes file = RandomBytes(10 * 1024 * 1024);
  server.AddFile("big.bin", file);
  server.AddFile("small.txt", TBytes{'h', 'i'});
  TduxHTTPClient client;
  Trust(client, server.Files.CAFile, GetParam());
  TduxBytesStream content;
  client.Get(server.URL("/big.bin"), &content);
  ASSERT_EQ(content.Size(), file.size());
  EXPECT_TRUE(content.Data() == file);
  EXPECT_EQ(client.Response()->Status(), 200);
  // The same connection carries on.
  EXPECT_EQ(client.Get(server.URL("/small.txt")), "hi");
  EXPECT_EQ(client.Get(server.URL("/missing")).empty(), false);  // nghttpd's 404 page
  EXPECT_EQ(client.Response()->Status(), 404);
}

INSTANTIATE_TEST_SUITE_P(Handlers, NghttpdHandlerTest,
                         ::testing::Values(TwsTLSIOHandler::iohOpenSSL, TwsTLSIOHandler::iohSChannel),
                         [](const ::testing::TestParamInfo<TwsTLSIOHandler>& aInfo) {
                           return std::string(aInfo.param == TwsTLSIOHandler::iohOpenSSL ? "OpenSSL" : "System");
                         });

TEST_F(NghttpdTest, PaddedFramesLoseTheirPadding) {
  Nghttpd server({"-b", "255"});
  const TBytes file = RandomBytes(300000);
  server.AddFile("padded.bin", file);
  TduxHTTPClient client;
  Trust(client, server.Files.CAFile);
  TduxBytesStream content;
  client.Get(server.URL("/padded.bin"), &content);
  EXPECT_TRUE(content.Data() == file);
}

// ---- Uploads under the server's windows ----------------------------------------------------------------------

// nghttpd's stream window (-w N: 2^N-1 bytes) against uploads far larger than it: every POST must get through
// without the server resetting the stream for a FLOW_CONTROL_ERROR. nghttpd reads the body and answers with the
// file of the path.
struct TUploadCase {
  const char* Name;
  std::vector<std::string> Options;
  std::size_t Size;
};

class NghttpdUploadTest : public NghttpdTest, public ::testing::WithParamInterface<TUploadCase> {};

TEST_P(NghttpdUploadTest, UploadStaysWithinTheWindows) {
  const TUploadCase c = GetParam();
  Nghttpd server(c.Options);
  server.AddFile("upload.txt", TBytes{'t', 'a', 'k', 'e', 'n'});
  TduxHTTPClient client;
  Trust(client, server.Files.CAFile);
  client.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  std::mutex lock;
  std::vector<std::string> problems;
  client.OnHTTP2RSTStream = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*,
                                const TduxHTTP2RSTStreamProperty& R) {
    std::lock_guard<std::mutex> g(lock);
    problems.push_back("RST_STREAM " + R.ErrorDescription);
  };
  client.OnHTTP2GoAway = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*, const TduxHTTP2GoAwayProperty& G) {
    std::lock_guard<std::mutex> g(lock);
    problems.push_back("GOAWAY " + G.ErrorDescription);
  };
  const TduxBytesStream body(RandomBytes(c.Size));
  // The first upload meets the server's SETTINGS on its way out, a second one (for the smaller bodies, to keep
  // the slow window steps short) the settled windows.
  const int rounds = c.Size >= (10u << 20) ? 1 : 2;
  for (int round = 0; round < rounds; ++round) {
    EXPECT_EQ(client.Post(server.URL("/upload.txt"), &body), "taken") << "round " << round;
    ASSERT_NE(client.Response(), nullptr);
    EXPECT_EQ(client.Response()->Status(), 200);
  }
  std::lock_guard<std::mutex> g(lock);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, NghttpdUploadTest,
    ::testing::Values(TUploadCase{"Default1MB", {}, 1u << 20}, TUploadCase{"Default10MB", {}, 10u << 20},
                      TUploadCase{"W10_1MB", {"-w", "10"}, 1u << 20}, TUploadCase{"W10_10MB", {"-w", "10"}, 10u << 20},
                      TUploadCase{"W14_1MB", {"-w", "14"}, 1u << 20}, TUploadCase{"W14_10MB", {"-w", "14"}, 10u << 20},
                      TUploadCase{"W15_1MB", {"-w", "15"}, 1u << 20}, TUploadCase{"W15_10MB", {"-w", "15"}, 10u << 20},
                      TUploadCase{"W14Conn16_1MB", {"-w", "14", "-W", "16"}, 1u << 20}),
    [](const ::testing::TestParamInfo<TUploadCase>& aInfo) { return std::string(aInfo.param.Name); });

}  // namespace
