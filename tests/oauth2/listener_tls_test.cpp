// The listener with TLS on: a verifying OpenSSL client gets its answer, the handshake is bounded by
// RequestTimeout, and unusable certificate files stop the activation.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "duxSandbox_Certificates.h"
#include "duxWS_HTTPServer.h"
#include "listener_test_support.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh server set up for TLS on a port the system chooses, but not yet active,
// so a test can change its options or timeout before calling SetActive. The certificate files are
// shared by the whole suite.
class ListenerTLSTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The folder name carries the process id, so test processes running at the same time never
    // share or delete each other's certificate files.
    FFolder = new fs::path(fs::temp_directory_path() / ("vantrel_listener_tls_" + std::to_string(::getpid())));
    FFiles = new TduxSandboxCertificateFiles(TduxSandboxCertificates::Ensure(FFolder->string()));
  }
  static void TearDownTestSuite() {
    // The folder is removed before FFolder is deleted, because remove_all dereferences it.
    fs::remove_all(*FFolder);
    delete FFiles;
    delete FFolder;
  }

  void SetUp() override {
    FServer = std::make_unique<TduxWSHTTPServer>();
    FServer->OnCommandGet = [](TduxIdContext&, TduxIdHTTPRequestInfo& aRequest, TduxIdHTTPResponseInfo& aResponse) {
      // The handler answers with "secure " followed by the requested document, so a test can tell
      // an answer that really went through the handler from anything else on the socket.
      aResponse.ContentText = "secure " + aRequest.Document;
    };
    TduxHTTPServerTLS_Options options;
    options.CertFile = FFiles->ServerCertFile;
    options.KeyFile = FFiles->ServerKeyFile;
    // Port 0 lets the system choose the port; the tests read the real port back through BoundPorts
    // once the server is active.
    options.Port = 0;
    FServer->SetSSL(true);
    FServer->SetSSLOptions(options);
    // -1: the TLS options' port.
    FServer->Bindings().Add("127.0.0.1", -1);
  }

  // One request over a verifying TLS client; the answer's text, or empty when anything failed.
  static std::string FetchTLS(uint16_t aPort, const std::string& aTarget) {
    TTestConnection connection(aPort);
    if (!connection.Connected()) return {};
    // The context and the SSL object are held by unique_ptr with their OpenSSL free functions, so
    // every early return releases them.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(context.get(), FFiles->CAFile.c_str(), nullptr);
    // With SSL_VERIFY_PEER and only the sandbox CA loaded, SSL_connect fails unless the server's
    // chain leads to that CA.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_fd(ssl.get(), connection.Fd());
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    SSL_set1_host(ssl.get(), "127.0.0.1");
    if (SSL_connect(ssl.get()) != 1) {
      // The error queue is cleared so a failed handshake leaves no stale OpenSSL errors for later
      // calls on this thread.
      ERR_clear_error();
      return {};
    }
    // "Connection: close" makes the server close after one answer, which is what ends the read
    // loop below.
    const std::string request = "GET " + aTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) return {};
    std::string answer;
    char buffer[4096];
    // Reads until SSL_read returns 0 or less (close or error). Whatever arrived before that is
    // returned, so a cut-off answer fails the caller's checks rather than this helper.
    for (int n; (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    ERR_clear_error();
    return answer;
  }

  static fs::path* FFolder;
  static TduxSandboxCertificateFiles* FFiles;
  std::unique_ptr<TduxWSHTTPServer> FServer;
};

fs::path* ListenerTLSTest::FFolder = nullptr;
TduxSandboxCertificateFiles* ListenerTLSTest::FFiles = nullptr;

TEST_F(ListenerTLSTest, VerifyingClientGetsTheAnswer) {
  FServer->SetActive(true);
  const uint16_t port = FServer->BoundPorts().at(0);
  ASSERT_NE(port, 0);
  const std::string answer = FetchTLS(port, "/?code=1");
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("\r\n\r\nsecure /"), std::string::npos) << answer;
}

// One connection never sends a ClientHello, and the other sends plain HTTP text in its place. With
// RequestTimeout at 500 ms, the server must close both, show neither the handler's text, and do it
// all within 5 seconds.
TEST_F(ListenerTLSTest, HandshakeIsBoundedAndPlainRequestsGetNothing) {
  FServer->RequestTimeout = 500;
  FServer->SetActive(true);
  const uint16_t port = FServer->BoundPorts().at(0);
  const auto start = std::chrono::steady_clock::now();
  TTestConnection silent(port);
  TTestConnection plain(port);
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string received;
  EXPECT_TRUE(plain.WaitClosed(10000, &received));
  EXPECT_EQ(received.find("secure"), std::string::npos);
  EXPECT_TRUE(silent.WaitClosed(10000));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  // Still serving TLS clients afterwards.
  EXPECT_EQ(FetchTLS(port, "/").substr(0, 15), "HTTP/1.1 200 OK");
}

// The options are changed one after the other, so the second activation has both a missing
// certificate file and the wrong key. Each failure throws and leaves the server inactive.
TEST_F(ListenerTLSTest, UnusableCertificateStopsActivation) {
  TduxHTTPServerTLS_Options options = FServer->SSLOptions();
  options.KeyFile = FFiles->CAKeyFile;  // not the certificate's key
  FServer->SetSSLOptions(options);
  EXPECT_THROW(FServer->SetActive(true), EduxHTTPServerException);
  EXPECT_FALSE(FServer->Active());
  options.CertFile = (*FFolder / "missing.pem").string();
  FServer->SetSSLOptions(options);
  EXPECT_THROW(FServer->SetActive(true), EduxHTTPServerException);
  EXPECT_FALSE(FServer->Active());
}

}  // namespace
