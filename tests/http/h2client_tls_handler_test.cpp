// The HTTP client end to end against the sandbox with each TLS handler (OpenSSL, and the system's TLS provider
// over GnuTLS): directly and through each proxy kind (HTTP CONNECT with and without authentication, SOCKS 5
// with and without authentication, SOCKS 4), small replies and a download of several megabytes over h2.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "../transport/transport_test_support.h"
#include "duxHTTP_Client.h"
#include "duxSandbox_Server.h"

using namespace transport_test;

namespace {

// How the client reaches the sandbox: directly or through one of the five proxies.
enum class TRoute { Direct, Http, HttpAuth, Socks5, Socks5Auth, Socks4 };

struct TRouteCase {
  const char* Name;
  TRoute Route;
};

// The sandbox and every proxy, started once for the suite.
struct TEnvironment {
  std::string Error;
  TempDir Dir;
  TduxSandboxServer Sandbox;
  ChildProcess Http, HttpAuth, Socks5, Socks5Auth, Dante;

  // Returns an empty string when everything started; otherwise it returns the first reason, either
  // a missing program or the first proxy that failed to start. The sandbox starts before the
  // proxies, and Dante serves the SOCKS 4 route.
  std::string Start() {
    for (const auto& [path, package] : {std::pair{kTinyproxyPath, "tinyproxy"}, std::pair{kMicrosocksPath, "microsocks"},
                                        std::pair{kDantedPath, "dante-server"}}) {
      if (auto missing = RequireProgram(path, package); !missing.empty()) return missing;
    }
    Sandbox.Start();
    std::string why;
    if (!(why = StartTinyproxy(Http, Dir, "tinyproxy-open", false)).empty()) return why;
    if (!(why = StartTinyproxy(HttpAuth, Dir, "tinyproxy-auth", true)).empty()) return why;
    if (!(why = StartMicrosocks(Socks5, Dir, "microsocks-open", false)).empty()) return why;
    if (!(why = StartMicrosocks(Socks5Auth, Dir, "microsocks-auth", true)).empty()) return why;
    return StartDante(Dante, Dir, "danted");
  }

  // Direct leaves Enabled false and sets no port. Both HTTP routes leave ProxyType at its default
  // and differ only in port and credentials.
  TduxTCPProxy_Options ProxyFor(TRoute aRoute) const {
    TduxTCPProxy_Options proxy;
    proxy.Enabled = aRoute != TRoute::Direct;
    proxy.Host = "127.0.0.1";
    switch (aRoute) {
      case TRoute::Direct: break;
      case TRoute::Http: proxy.Port = Http.Port(); break;
      case TRoute::HttpAuth:
        proxy.Port = HttpAuth.Port();
        proxy.Username = kProxyHttpUser;
        proxy.Password = kProxyHttpPassword;
        break;
      case TRoute::Socks5:
        proxy.ProxyType = TduxTCPProxyType::pxySocks5;
        proxy.Port = Socks5.Port();
        break;
      case TRoute::Socks5Auth:
        proxy.ProxyType = TduxTCPProxyType::pxySocks5;
        proxy.Port = Socks5Auth.Port();
        proxy.Username = kProxySocksUser;
        proxy.Password = kProxySocksPassword;
        break;
      case TRoute::Socks4:
        proxy.ProxyType = TduxTCPProxyType::pxySocks4;
        proxy.Port = Dante.Port();
        break;
    }
    return proxy;
  }
};

// Created once per suite in SetUpTestSuite and shared by every parameter combination.
TEnvironment* gEnv = nullptr;

class TlsHandlerClientTest : public ::testing::TestWithParam<std::tuple<TwsTLSIOHandler, TRouteCase>> {
protected:
  // A start failure is stored rather than thrown, so each test fails in SetUp and reports the
  // reason.
  static void SetUpTestSuite() {
    gEnv = new TEnvironment();
    gEnv->Error = gEnv->Start();
  }
  static void TearDownTestSuite() {
    delete gEnv;
    gEnv = nullptr;
  }
  // Each test gets its own client, set up with the sandbox's CA file as root certificate file, the
  // handler under test and the proxy for its route.
  void SetUp() override {
    ASSERT_TRUE(gEnv->Error.empty()) << gEnv->Error;
    auto tls = Client.TLSOptions();
    tls.RootCertFile = gEnv->Sandbox.CAFile();
    tls.IOHandler = std::get<0>(GetParam());
    Client.SetTLSOptions(tls);
    Client.SetProxy(gEnv->ProxyFor(std::get<1>(GetParam()).Route));
    // Exceptions from the client's connections are collected as [message] pieces, so an assertion
    // can print them and the test can require that there were none.
    Client.OnException = [this](TduxTCPConnection*, const std::exception& E) {
      std::lock_guard<std::mutex> g(FErrorLock);
      FErrors += std::string("[") + E.what() + "] ";
    };
  }
  std::string Errors() {
    std::lock_guard<std::mutex> g(FErrorLock);
    return FErrors;
  }
  std::string URL(const std::string& aPath) const { return gEnv->Sandbox.BaseURL() + aPath; }

  std::mutex FErrorLock;
  std::string FErrors;  // written by the client's threads, so it outlives the client
  TduxHTTPClient Client;
};

// The echo reply must report h2 as the protocol. Then come a 1024-byte JSON body and an 8 MiB
// (8388608-byte) download streamed into body, which is compared byte by byte with the sandbox
// pattern starting at offset 0.
TEST_P(TlsHandlerClientTest, RequestsAndADownloadGoOverH2) {
  const std::string echo = Client.Get(URL("/echo/route"));
  ASSERT_NE(echo.find("\"protocol\":\"h2\""), std::string::npos) << echo << " " << Errors();
  EXPECT_EQ(Client.Get(URL("/json/1024")).size(), 1024u);

  TduxBytesStream body;
  Client.Get(URL("/bytes/" + std::to_string(8 * 1024 * 1024)), &body);
  ASSERT_EQ(body.Size(), 8u * 1024 * 1024) << Errors();
  TBytes expected(body.Size());
  TduxSandboxServer::FillPattern(0, expected.data(), expected.size());
  EXPECT_TRUE(body.Data() == expected);
  EXPECT_EQ(Errors(), "");
}

// Two handlers times six routes make twelve cases, named like OpenSSL_Direct or System_Socks4.
INSTANTIATE_TEST_SUITE_P(
    Routes, TlsHandlerClientTest,
    ::testing::Combine(::testing::Values(TwsTLSIOHandler::iohOpenSSL, TwsTLSIOHandler::iohSChannel),
                       ::testing::Values(TRouteCase{"Direct", TRoute::Direct}, TRouteCase{"HttpConnect", TRoute::Http},
                                         TRouteCase{"HttpConnectAuth", TRoute::HttpAuth}, TRouteCase{"Socks5", TRoute::Socks5},
                                         TRouteCase{"Socks5Auth", TRoute::Socks5Auth}, TRouteCase{"Socks4", TRoute::Socks4})),
    [](const ::testing::TestParamInfo<std::tuple<TwsTLSIOHandler, TRouteCase>>& aInfo) {
      return std::string(std::get<0>(aInfo.param) == TwsTLSIOHandler::iohOpenSSL ? "OpenSSL_" : "System_") +
             std::get<1>(aInfo.param).Name;
    });

}  // namespace
