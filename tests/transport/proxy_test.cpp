// The TCP client through real proxies started on loopback by the test: tinyproxy (HTTP CONNECT, with and
// without basic authentication), microsocks (SOCKS 5, with and without user name and password), dante
// (SOCKS 4 and 5; it offers no SOCKS 4A, so a small stub of the test's own checks that request), each
// ahead of plain TCP or TLS, in default and in command mode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <tuple>

#include "transport_test_support.h"

using namespace transport_test;
using ::testing::HasSubstr;

namespace {

// Copies each char of the text into one byte, so a test can send a string and compare the echo
// with the same text.
TBytes Bytes(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }

// Picks which of the started servers Prepare points the proxy at. Dante serves both SOCKS 4 and
// SOCKS 5, so its cases set the protocol afterwards. Socks4AStub is the test's own stub, which
// records the SOCKS 4A request it gets.
enum class ProxyServer { HttpOpen, HttpAuth, Socks5Open, Socks5Auth, Dante, Socks4AStub };

// Every proxy of the suite, started once for the test program.
struct ProxyEnv {
  // Empty when Start succeeded. Otherwise SetUp fails each test with this text, instead of the
  // suite crashing on a proxy that is not there.
  std::string Error;  // why the proxies could not be started
  TempDir Dir;
  EchoServer Echo;
  TlsServer Tls;
  Socks4AStub Stub;
  ChildProcess HttpOpen, HttpAuth, Socks5Open, Socks5Auth, Dante;  // their ports: Port()

  // Returns an empty string on success, or the first reason for failure, and stops there, so later
  // servers are not started. The three programs are checked before anything is started. Then the
  // in-process echo, TLS and stub servers come up, and last the child proxies.
  std::string Start() {
    for (const auto& [path, package] : {std::pair{kTinyproxyPath, "tinyproxy"}, std::pair{kMicrosocksPath, "microsocks"},
                                        std::pair{kDantedPath, "dante-server"}}) {
      // A non-empty answer names the package to install, and it becomes the Error that every test
      // reports.
      if (auto missing = RequireProgram(path, package); !missing.empty()) return missing;
    }
    Echo.Start();
    TlsServerOptions o;
    // The TLS target presents the localhost identity of the test PKI, which Prepare makes the
    // client trust through CAFile. It offers h2, so a test can see that ALPN was negotiated end to
    // end through the tunnel.
    o.Identity = &TestPKI::Instance().Localhost;
    o.ALPN = {"h2"};
    Tls.Start(o);
    Stub.Start();

    // Each program listens on a port held for it, and counts as started once it listens there itself:
    // a port merely found free could be taken by another test program before the proxy binds it, and a
    // connect probe would then be answered by the wrong server.
    std::string why;
    // The last argument picks the variant that requires credentials. That variant is used by the
    // HttpAuth echo cases and by the refusal cases.
    if (!(why = StartTinyproxy(HttpOpen, Dir, "tinyproxy-open", false)).empty()) return why;
    if (!(why = StartTinyproxy(HttpAuth, Dir, "tinyproxy-auth", true)).empty()) return why;

    if (!(why = StartMicrosocks(Socks5Open, Dir, "microsocks-open", false)).empty()) return why;
    if (!(why = StartMicrosocks(Socks5Auth, Dir, "microsocks-auth", true)).empty()) {
      return why;
    }

    // The last step's result is returned as it is, so an empty string here means every server is
    // up.
    return StartDante(Dante, Dir, "danted");
  }
};

// Shared by every test of a fixture derived from ProxyTest. It is created in SetUpTestSuite and
// reset to null in TearDownTestSuite.
ProxyEnv* gEnv = nullptr;

class ProxyTest : public ::testing::Test {
protected:
  // gtest calls this before the first test of each suite built on this fixture. A start failure is
  // stored rather than thrown, so each test reports it in SetUp.
  static void SetUpTestSuite() {
    gEnv = new ProxyEnv();
    gEnv->Error = gEnv->Start();
  }
  // Deletes the environment with all of its servers, and nulls the pointer so that the next suite
  // builds a new one.
  static void TearDownTestSuite() {
    delete gEnv;
    gEnv = nullptr;
  }
  // An ASSERT in SetUp skips the body of this one test only, with the start error as its message.
  void SetUp() override { ASSERT_TRUE(gEnv->Error.empty()) << gEnv->Error; }

  // Scope is declared before Rec, so it is built first and Rec can take its dispatcher.
  DispatcherScope Scope;
  Recorder Rec{Scope.Dispatcher};

  // Aims the client at the echo server, or at the TLS server when aTLS is set. The host defaults
  // to the name "localhost", so the proxy must resolve the target itself. The proxy is reached at
  // numeric loopback on the chosen server's port. Credentials are passed through even when empty.
  void Prepare(TduxTCPClient& aClient, ProxyServer aServer, bool aTLS, const std::string& aUser,
               const std::string& aPassword, const std::string& aHost = "localhost") {
    Rec.Attach(aClient);
    aClient.SetHost(aHost);
    // This is the target's port, which the proxy is asked to reach; the client's own socket goes
    // to the proxy port.
    aClient.SetPort(aTLS ? gEnv->Tls.Port() : gEnv->Echo.Port());
    if (aTLS) {
      aClient.SetTLS(true);
      // auto drops the reference, so this is a copy. It is edited and then handed back through
      // SetTLSOptions.
      auto tls = aClient.TLSOptions();
      tls.RootCertFile = TestPKI::Instance().CAFile;
      tls.ALPNProtocols = {"h2"};
      aClient.SetTLSOptions(tls);
    }
    TduxTCPProxy_Options proxy;
    proxy.Enabled = true;
    proxy.Host = "127.0.0.1";
    proxy.Username = aUser;
    proxy.Password = aPassword;
    switch (aServer) {
      case ProxyServer::HttpOpen:
        proxy.ProxyType = TduxTCPProxyType::pxyHTTP;
        proxy.Port = gEnv->HttpOpen.Port();
        break;
      case ProxyServer::HttpAuth:
        proxy.ProxyType = TduxTCPProxyType::pxyHTTP;
        proxy.Port = gEnv->HttpAuth.Port();
        break;
      case ProxyServer::Socks5Open:
        proxy.ProxyType = TduxTCPProxyType::pxySocks5;
        proxy.Port = gEnv->Socks5Open.Port();
        break;
      case ProxyServer::Socks5Auth:
        proxy.ProxyType = TduxTCPProxyType::pxySocks5;
        proxy.Port = gEnv->Socks5Auth.Port();
        break;
      case ProxyServer::Dante:
        proxy.ProxyType = TduxTCPProxyType::pxySocks4;
        proxy.Port = gEnv->Dante.Port();
        break;
      case ProxyServer::Socks4AStub:
        proxy.ProxyType = TduxTCPProxyType::pxySocks4A;
        proxy.Port = gEnv->Stub.Port();
        break;
    }
    // The echo and refusal tests read this back through Proxy(), change ProxyType and set it
    // again. This matters for the Dante cases, where the protocol differs from the pxySocks4 set
    // here.
    aClient.SetProxy(proxy);
  }
};

// ---- Echo through each proxy -----------------------------------------------------------------

struct EchoCase {
  const char* Name;
  ProxyServer Server;
  TduxTCPProxyType Type;  // for dante, which speaks 4 and 5
  bool TLS;
  TduxTCPMode Mode;
  const char* User;
  const char* Password;
  // Defaults to the OpenSSL handler; the cases on the system TLS provider override it with
  // iohSChannel.
  TwsTLSIOHandler Handler = TwsTLSIOHandler::iohOpenSSL;
};

// Lets gtest print a case by its name instead of a byte dump of the struct.
void PrintTo(const EchoCase& aCase, std::ostream* aOut) { *aOut << aCase.Name; }

class ProxyEchoTest : public ProxyTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(ProxyEchoTest, EchoesThroughTheProxy) {
  const auto& p = GetParam();
  TduxTCPClient c;
  c.SetTCPMode(p.Mode);
  Prepare(c, p.Server, p.TLS, p.User, p.Password);
  // For every server but Dante, this writes back the same type Prepare already chose.
  auto proxy = c.Proxy();
  proxy.ProxyType = p.Type;
  c.SetProxy(proxy);
  auto tls = c.TLSOptions();
  tls.IOHandler = p.Handler;
  c.SetTLSOptions(tls);

  // Connect waits up to 10000 ms. On false, the recorder's error text says why.
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  ASSERT_TRUE(Rec.WaitForConnects(1));
  const auto conn = c.Connection();
  EXPECT_EQ(conn->PeerPort(), c.Proxy().Port);  // the socket's peer is the proxy
  // h2 can only come back if the TLS handshake ran through the tunnel to the TLS server; a plain
  // connection has no ALPN result.
  EXPECT_EQ(conn->GetALPNProtocol(), p.TLS ? "h2" : "");
  const std::string message = std::string("through ") + p.Name;
  // In command mode the bytes go through the client's queue. In default mode they are written on
  // the connection directly.
  if (p.Mode == TduxTCPMode::tcpmCommands) {
    c.AddBytes(Bytes(message));
  } else {
    conn->Write(Bytes(message));
  }
  // The message must come back through the proxy from the echo server to pass.
  ASSERT_TRUE(Rec.WaitForData(message)) << Rec.ErrorText();
  ASSERT_TRUE(c.Disconnect(5000));
  ASSERT_TRUE(Rec.WaitForDisconnects(1));
  EXPECT_TRUE(Rec.Errors().empty()) << Rec.ErrorText();
}

// The lambda names each instance after Name, so a failure shows which proxy, TLS setting and mode
// broke.
INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyEchoTest,
    ::testing::Values(
        EchoCase{"HttpPlainDefault", ProxyServer::HttpOpen, TduxTCPProxyType::pxyHTTP, false, TduxTCPMode::tcpmDefault, "", ""},
        EchoCase{"HttpTlsCommands", ProxyServer::HttpOpen, TduxTCPProxyType::pxyHTTP, true, TduxTCPMode::tcpmCommands, "", ""},
        EchoCase{"HttpAuthPlainCommands", ProxyServer::HttpAuth, TduxTCPProxyType::pxyHTTP, false, TduxTCPMode::tcpmCommands,
                 "alice", "s3cret"},
        EchoCase{"HttpAuthTlsDefault", ProxyServer::HttpAuth, TduxTCPProxyType::pxyHTTP, true, TduxTCPMode::tcpmDefault,
                 "alice", "s3cret"},
        EchoCase{"Socks5PlainDefault", ProxyServer::Socks5Open, TduxTCPProxyType::pxySocks5, false, TduxTCPMode::tcpmDefault,
                 "", ""},
        EchoCase{"Socks5TlsCommands", ProxyServer::Socks5Open, TduxTCPProxyType::pxySocks5, true, TduxTCPMode::tcpmCommands,
                 "", ""},
        EchoCase{"Socks5AuthPlainCommands", ProxyServer::Socks5Auth, TduxTCPProxyType::pxySocks5, false,
                 TduxTCPMode::tcpmCommands, "bob", "hunter2"},
        EchoCase{"Socks5AuthTlsDefault", ProxyServer::Socks5Auth, TduxTCPProxyType::pxySocks5, true, TduxTCPMode::tcpmDefault,
                 "bob", "hunter2"},
        EchoCase{"Socks4PlainDefault", ProxyServer::Dante, TduxTCPProxyType::pxySocks4, false, TduxTCPMode::tcpmDefault,
                 "vantrel", ""},
        EchoCase{"Socks4TlsCommands", ProxyServer::Dante, TduxTCPProxyType::pxySocks4, true, TduxTCPMode::tcpmCommands, "", ""},
        EchoCase{"DanteSocks5TlsDefault", ProxyServer::Dante, TduxTCPProxyType::pxySocks5, true, TduxTCPMode::tcpmDefault,
                 "", ""},
        // The same tunnels under the handler over the system's TLS provider.
        EchoCase{"HttpSystemTlsCommands", ProxyServer::HttpOpen, TduxTCPProxyType::pxyHTTP, true, TduxTCPMode::tcpmCommands,
                 "", "", TwsTLSIOHandler::iohSChannel},
        EchoCase{"HttpAuthSystemTlsDefault", ProxyServer::HttpAuth, TduxTCPProxyType::pxyHTTP, true,
                 TduxTCPMode::tcpmDefault, "alice", "s3cret", TwsTLSIOHandler::iohSChannel},
        EchoCase{"Socks5AuthSystemTlsCommands", ProxyServer::Socks5Auth, TduxTCPProxyType::pxySocks5, true,
                 TduxTCPMode::tcpmCommands, "bob", "hunter2", TwsTLSIOHandler::iohSChannel},
        EchoCase{"Socks4SystemTlsDefault", ProxyServer::Dante, TduxTCPProxyType::pxySocks4, true, TduxTCPMode::tcpmDefault,
                 "", "", TwsTLSIOHandler::iohSChannel},
        EchoCase{"DanteSocks5SystemTlsCommands", ProxyServer::Dante, TduxTCPProxyType::pxySocks5, true,
                 TduxTCPMode::tcpmCommands, "", "", TwsTLSIOHandler::iohSChannel}),
    [](const auto& info) { return std::string(info.param.Name); });

// The stub answers the SOCKS 4A request and records what it got. With the default host
// "localhost", the name itself must reach the proxy, together with the target's port and the user
// id.
TEST_F(ProxyTest, Socks4ASendsTheHostNameForTheProxyToResolve) {
  TduxTCPClient c;
  Prepare(c, ProxyServer::Socks4AStub, false, "vantrel", "");
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  c.Connection()->Write(Bytes("four-a"));
  ASSERT_TRUE(Rec.WaitForData("four-a"));
  // Getting the name rather than an address shows that the client left resolution to the proxy.
  EXPECT_EQ(gEnv->Stub.LastHost(), "localhost");
  EXPECT_EQ(gEnv->Stub.LastPort(), gEnv->Echo.Port());
  EXPECT_EQ(gEnv->Stub.LastUser(), "vantrel");
}

// ---- Refusals --------------------------------------------------------------------------------

struct RefusalCase {
  const char* Name;
  ProxyServer Server;
  TduxTCPProxyType Type;
  const char* User;
  const char* Password;
  bool ClosedTarget;  // aim at a port where nothing listens
  // A substring the first error text must contain.
  const char* Expected;
};

void PrintTo(const RefusalCase& aCase, std::ostream* aOut) { *aOut << aCase.Name; }

class ProxyRefusalTest : public ProxyTest, public ::testing::WithParamInterface<RefusalCase> {};

// For each case, a failed proxy handshake must go to OnException. Connect must return false
// without throwing, no connect event may fire, and the client must end inactive.
TEST_P(ProxyRefusalTest, ReachesOnExceptionAndConnectAnswersFalse) {
  const auto& p = GetParam();
  TduxTCPClient c;
  Prepare(c, p.Server, false, p.User, p.Password);
  auto proxy = c.Proxy();
  proxy.ProxyType = p.Type;
  c.SetProxy(proxy);
  // Held for the whole test, so nothing listens on this port while the proxy tries to reach it.
  ReservedPort closed;
  if (p.ClosedTarget) c.SetPort(closed.Port());
  bool connected = true;
  // connected starts as true, so an exception that skipped the assignment still fails the next
  // check.
  EXPECT_NO_THROW(connected = c.Connect(10000));
  EXPECT_FALSE(connected);
  ASSERT_TRUE(Rec.WaitForErrors(1));
  EXPECT_THAT(Rec.Errors()[0], HasSubstr(p.Expected));
  EXPECT_EQ(Rec.Connects(), 0);
  EXPECT_FALSE(c.Active());
}

// The expected texts are substrings of what each proxy and the client report.
INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyRefusalTest,
    ::testing::Values(
        // tinyproxy answers a wrong password with 401 and missing credentials with 407.
        RefusalCase{"HttpWrongPassword", ProxyServer::HttpAuth, TduxTCPProxyType::pxyHTTP, "alice", "wrong", false,
                    "HTTP/1.0 401 Unauthorized"},
        RefusalCase{"HttpNoCredentials", ProxyServer::HttpAuth, TduxTCPProxyType::pxyHTTP, "", "", false,
                    "HTTP/1.0 407 Proxy Authentication Required"},
        RefusalCase{"Socks5WrongPassword", ProxyServer::Socks5Auth, TduxTCPProxyType::pxySocks5, "bob", "wrong", false,
                    "Authentication error to socks server."},
        RefusalCase{"Socks5NoCredentials", ProxyServer::Socks5Auth, TduxTCPProxyType::pxySocks5, "", "", false,
                    "accepted none of the authentication methods"},
        RefusalCase{"Socks5TargetRefused", ProxyServer::Socks5Open, TduxTCPProxyType::pxySocks5, "", "", true,
                    "Connection refused."},
        RefusalCase{"DanteOffersNoSocks4A", ProxyServer::Dante, TduxTCPProxyType::pxySocks4A, "", "", false,
                    "Request rejected or failed."}),
    [](const auto& info) { return std::string(info.param.Name); });

// Here the proxy port itself has no listener, so the refusal comes from the TCP connect to the
// proxy, before any proxy protocol starts.
TEST_F(ProxyTest, ProxyThatIsNotThereReachesOnException) {
  TduxTCPClient c;
  Prepare(c, ProxyServer::HttpOpen, false, "", "");
  ReservedPort nobody;
  auto proxy = c.Proxy();
  proxy.Port = nobody.Port();
  c.SetProxy(proxy);
  EXPECT_FALSE(c.Connect(10000));
  ASSERT_TRUE(Rec.WaitForErrors(1));
  EXPECT_THAT(Rec.Errors()[0], HasSubstr("Connection refused"));
}

// The HTTP proxy gets Basic credentials, the Base64 of user:password. The log must show the
// traffic but not that encoded value.
TEST_F(ProxyTest, ProxyCredentialsNeverReachTheLog) {
  TempDir dir;
  TduxTCPClient c;
  Prepare(c, ProxyServer::HttpAuth, false, "alice", "s3cret");
  TduxTCPLogFile log;
  log.Enabled = true;
  log.FileName = dir.File("proxy.log");
  c.SetLogFile(log);
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  c.Connection()->Write(Bytes("logged"));
  ASSERT_TRUE(Rec.WaitForData("logged"));
  // The payload is there, which shows that logging ran while the credentials were sent.
  const std::string text = ReadFile(log.FileName);
  EXPECT_THAT(text, HasSubstr("logged"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(EncodeBase64Text("alice:s3cret", true))));
}

}  // namespace
