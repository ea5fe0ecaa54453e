// The TCP client over TLS against an OpenSSL server of the test's own with a test PKI: echo, ALPN,
// protocol versions, certificate checks, client certificates and the ways a handshake fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <functional>

#include "transport_test_support.h"

using namespace transport_test;
using ::testing::HasSubstr;

namespace {

TBytes Bytes(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }

class TlsTest : public ::testing::Test {
protected:
  DispatcherScope Scope;
  Recorder Rec{Scope.Dispatcher};
  TestPKI& Pki = TestPKI::Instance();
  TlsServer Server;

  TlsServerOptions ServerWith(const TestIdentity& aIdentity) {
    TlsServerOptions o;
    o.Identity = &aIdentity;
    return o;
  }

  // TLS to the server, trusting the test CA.
  void Prepare(TduxTCPClient& aClient, const std::string& aHost = "localhost",
               const std::function<void(TduxTCPTLS_Options&)>& aChange = nullptr) {
    Rec.Attach(aClient);
    aClient.SetHost(aHost);
    aClient.SetPort(Server.Port());
    aClient.SetTLS(true);
    auto tls = aClient.TLSOptions();
    tls.RootCertFile = Pki.CAFile;
    if (aChange) aChange(tls);
    aClient.SetTLSOptions(tls);
  }
};

// ---- Echo and ALPN ---------------------------------------------------------------------------

class TlsEchoTest : public TlsTest, public ::testing::WithParamInterface<TduxTCPMode> {};

TEST_P(TlsEchoTest, EchoesAndReadsBackTheAgreedProtocol) {
  auto o = ServerWith(Pki.Localhost);
  o.ALPN = {"h2", "http/1.1"};
  Server.Start(o);
  TduxTCPClient c;
  c.SetTCPMode(GetParam());
  Prepare(c, "localhost", [](TduxTCPTLS_Options& t) { t.ALPNProtocols = {"h2", "http/1.1"}; });
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  ASSERT_TRUE(Rec.WaitForConnects(1));
  EXPECT_EQ(c.Connection()->GetALPNProtocol(), "h2");
  // The server finishes its side of a TLS 1.3 handshake after the client.
  EXPECT_TRUE(Rec.Wait([&] { return Server.LastALPN() == "h2"; })) << Server.LastALPN();

  // Far more than one TLS record, to see partial writes and buffered records come through whole.
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 23);
  const std::string message = "tls|" + big + "|end";
  if (GetParam() == TduxTCPMode::tcpmCommands) {
    c.AddBytes(Bytes(message));
  } else {
    c.Connection()->Write(Bytes(message));
  }
  ASSERT_TRUE(Rec.WaitForData("|end"));
  EXPECT_EQ(Rec.Data(), message);
  ASSERT_TRUE(c.Disconnect(5000));
  ASSERT_TRUE(Rec.WaitForDisconnects(1));
  EXPECT_TRUE(Rec.Errors().empty()) << Rec.ErrorText();
}

INSTANTIATE_TEST_SUITE_P(Modes, TlsEchoTest, ::testing::Values(TduxTCPMode::tcpmDefault, TduxTCPMode::tcpmCommands),
                         [](const auto& info) { return ModeName(info.param); });

TEST_F(TlsTest, NoProtocolIsReadBackWithoutAgreement) {
  auto o = ServerWith(Pki.Localhost);
  o.ALPN = {"http/1.1"};
  Server.Start(o);
  {
    TduxTCPClient c;
    Prepare(c, "localhost", [](TduxTCPTLS_Options& t) { t.ALPNProtocols = {"h2"}; });
    ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
    EXPECT_EQ(c.Connection()->GetALPNProtocol(), "");
  }
  {
    TduxTCPClient c;
    Prepare(c);  // offers nothing
    ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
    EXPECT_EQ(c.Connection()->GetALPNProtocol(), "");
  }
}

// ---- Versions --------------------------------------------------------------------------------

struct VersionCase {
  const char* Name;
  TwsTLSVersions Version;
  const char* Agreed;
};

void PrintTo(const VersionCase& aCase, std::ostream* aOut) { *aOut << aCase.Name; }

class TlsVersionTest : public TlsTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TlsVersionTest, TheChosenVersionIsTheOneSpoken) {
  Server.Start(ServerWith(Pki.Localhost));
  TduxTCPClient c;
  Prepare(c, "localhost", [](TduxTCPTLS_Options& t) { t.Version = GetParam().Version; });
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  EXPECT_TRUE(Rec.Wait([&] { return Server.LastVersion() == GetParam().Agreed; })) << Server.LastVersion();
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         ::testing::Values(VersionCase{"Exactly12", TwsTLSVersions::tls1_2, "TLSv1.2"},
                                           VersionCase{"Exactly13", TwsTLSVersions::tls1_3, "TLSv1.3"},
                                           VersionCase{"UndefinedTakesTheNewest", TwsTLSVersions::tlsUndefined, "TLSv1.3"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Failures --------------------------------------------------------------------------------

struct FailureCase {
  const char* Name;
  std::function<TlsServerOptions(TestPKI&)> Server;
  const char* Host;
  std::function<void(TduxTCPTLS_Options&, TestPKI&)> Client;
  std::vector<std::string> Expected;  // parts of the error text
};

void PrintTo(const FailureCase& aCase, std::ostream* aOut) { *aOut << aCase.Name; }

class TlsFailureTest : public TlsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TlsFailureTest, ReachesOnExceptionAndConnectAnswersFalse) {
  const auto& p = GetParam();
  Server.Start(p.Server(Pki));
  TduxTCPClient c;
  Prepare(c, p.Host, [&](TduxTCPTLS_Options& t) {
    if (p.Client) p.Client(t, Pki);
  });
  bool connected = true;
  EXPECT_NO_THROW(connected = c.Connect(10000));
  EXPECT_FALSE(connected);
  ASSERT_TRUE(Rec.WaitForErrors(1));
  for (const auto& part : p.Expected) EXPECT_THAT(Rec.Errors()[0], HasSubstr(part));
  EXPECT_NO_THROW(c.SetActive(true));
  ASSERT_TRUE(Rec.WaitForErrors(2));
  EXPECT_EQ(Rec.Connects(), 0);
  EXPECT_FALSE(c.Active());
}

TlsServerOptions Plain(const TestIdentity& aIdentity) {
  TlsServerOptions o;
  o.Identity = &aIdentity;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, TlsFailureTest,
    ::testing::Values(
        FailureCase{"WrongHostName", [](TestPKI& k) { return Plain(k.WrongName); }, "localhost", nullptr,
                    {RSSSLConnectError, "certificate verify failed", "hostname mismatch"}},
        FailureCase{"WrongIPAddress", [](TestPKI& k) { return Plain(k.WrongName); }, "127.0.0.1", nullptr,
                    {RSSSLConnectError, "IP address mismatch"}},
        FailureCase{"UntrustedCertificate", [](TestPKI& k) { return Plain(k.Untrusted); }, "localhost", nullptr,
                    {RSSSLConnectError, "certificate verify failed", "unable to get local issuer certificate"}},
        FailureCase{"UntrustedBySystemRoots", [](TestPKI& k) { return Plain(k.Localhost); }, "localhost",
                    [](TduxTCPTLS_Options& t, TestPKI&) { t.RootCertFile.clear(); },
                    {RSSSLConnectError, "certificate verify failed"}},
        FailureCase{"ClientCertificateDemanded",
                    [](TestPKI& k) {
                      auto o = Plain(k.Localhost);
                      o.RequireClientCertFrom = &k.ClientCA;
                      return o;
                    },
                    "localhost", [](TduxTCPTLS_Options& t, TestPKI&) { t.Version = TwsTLSVersions::tls1_2; },
                    {RSSSLConnectError, "alert handshake failure"}},
        FailureCase{"ServerClosesMidHandshake",
                    [](TestPKI& k) {
                      auto o = Plain(k.Localhost);
                      o.CloseMidHandshake = true;
                      return o;
                    },
                    "localhost", nullptr, {RSSSLConnectError}},
        FailureCase{"WrongKeyPassword", [](TestPKI& k) { return Plain(k.Localhost); }, "localhost",
                    [](TduxTCPTLS_Options& t, TestPKI& k) {
                      t.CertFile = k.ClientCertFile;
                      t.KeyFile = k.ClientKeyFile;
                      t.Password = "not-the-password";
                    },
                    {"Could not load key, check password."}},
        // OpenSSL's own security level refuses TLS 1.0 even when the server offers it; it is not lowered.
        FailureCase{"TLS10RefusedBySecurityLevel",
                    [](TestPKI& k) {
                      auto o = Plain(k.Localhost);
                      o.MinVersion = TLS1_VERSION;
                      o.SecurityLevel = 0;
                      return o;
                    },
                    "localhost", [](TduxTCPTLS_Options& t, TestPKI&) { t.Version = TwsTLSVersions::tls1_0; },
                    {RSSSLConnectError}},
        FailureCase{"SChannelNotAvailable", [](TestPKI& k) { return Plain(k.Localhost); }, "localhost",
                    [](TduxTCPTLS_Options& t, TestPKI&) { t.IOHandler = TwsTLSIOHandler::iohSChannel; },
                    {RSTLSHandlerNotAvailable}}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- Accepted variations ---------------------------------------------------------------------

TEST_F(TlsTest, ClientCertificateWithEncryptedKeyIsAccepted) {
  auto o = ServerWith(Pki.Localhost);
  o.RequireClientCertFrom = &Pki.ClientCA;
  Server.Start(o);
  TduxTCPClient c;
  Prepare(c, "localhost", [&](TduxTCPTLS_Options& t) {
    t.CertFile = Pki.ClientCertFile;
    t.KeyFile = Pki.ClientKeyFile;
    t.Password = Pki.ClientKeyPassword;
  });
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  c.Connection()->Write(Bytes("with-cert"));
  ASSERT_TRUE(Rec.WaitForData("with-cert"));
  EXPECT_TRUE(Rec.Wait([&] { return Server.LastClientCN() == "vantrel-client"; })) << Server.LastClientCN();
}

TEST_F(TlsTest, IPAddressInTheCertificateIsAccepted) {
  Server.Start(ServerWith(Pki.Localhost));
  TduxTCPClient c;
  Prepare(c, "127.0.0.1");
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
}

TEST_F(TlsTest, WithoutVerificationAnUntrustedServerIsAccepted) {
  Server.Start(ServerWith(Pki.Untrusted));
  TduxTCPClient c;
  Prepare(c, "localhost", [](TduxTCPTLS_Options& t) {
    t.VerifyCertificate = false;
    t.RootCertFile.clear();
  });
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
}

TEST_F(TlsTest, HandlerEventsSeeAndMayReplaceTheHandler) {
  Server.Start(ServerWith(Pki.Untrusted));
  TduxTCPClient c;
  Prepare(c);
  int created = 0;
  c.OnSSLAfterCreateHandler = [&](TduxTCPCLient_Common*, TwsTLSIOHandler aKind, TduxIdSSLIOHandlerSocketBase* aHandler) {
    ++created;
    EXPECT_EQ(aKind, TwsTLSIOHandler::iohOpenSSL);
    EXPECT_FALSE(aHandler->PassThrough());
  };
  // The default handler refuses the untrusted server.
  EXPECT_FALSE(c.Connect(10000));
  EXPECT_EQ(created, 1);

  // A handler handed over by the event is used as it is.
  c.OnSSLGetHandler = [](TduxTCPCLient_Common*, TwsTLSIOHandler,
                         std::shared_ptr<TduxIdSSLIOHandlerSocketBase>& aHandler) {
    auto own = std::make_shared<TduxIdSSLIOHandlerSocketOpenSSL>();
    own->SetPassThrough(false);
    own->VerifyPeer = false;
    aHandler = own;
  };
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  EXPECT_EQ(created, 1);
}

}  // namespace
