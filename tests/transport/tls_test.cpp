// The TCP client over TLS, with each of its two TLS handlers (OpenSSL, and the system's TLS provider over
// GnuTLS), against an OpenSSL server of the test's own with a test PKI, openssl s_server and nghttpd: echo,
// ALPN, protocol versions, certificate checks, client certificates and the ways a handshake fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>

#include "transport_test_support.h"

using namespace transport_test;
using ::testing::HasSubstr;

// Prints a handler parameter by its name.
void PrintTo(TwsTLSIOHandler aHandler, std::ostream* aOut) {
  *aOut << (aHandler == TwsTLSIOHandler::iohOpenSSL ? "OpenSSL" : "System");
}

namespace {

// Copies each char of aText into one byte, with no terminator added, so "bye" becomes three bytes
// and an empty string an empty vector.
TBytes Bytes(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }

// Both handlers as a generator; each suite combined with it, or instantiated from it, runs every
// test once per handler.
const auto kHandlers = ::testing::Values(TwsTLSIOHandler::iohOpenSSL, TwsTLSIOHandler::iohSChannel);

// Gives the same names as PrintTo, so parameterised test names read like "OpenSSL_Default" or
// "System_Default"; any value other than iohOpenSSL counts as the system one.
std::string HandlerName(TwsTLSIOHandler aHandler) {
  return aHandler == TwsTLSIOHandler::iohOpenSSL ? "OpenSSL" : "System";
}

// Members are built in declaration order, so Scope exists before Rec reads its Dispatcher, and
// they are destroyed in reverse, with Server going first.
class TlsTest : public ::testing::Test {
protected:
  // Must stay above Rec: Rec's initializer reads Scope.Dispatcher, and a member declared later
  // would still be unbuilt at that point.
  DispatcherScope Scope;
  Recorder Rec{Scope.Dispatcher};
  // A reference to one shared instance, so every test reads the same certificate and key files.
  TestPKI& Pki = TestPKI::Instance();
  // Not listening until a test calls Start; Prepare reads its port, so Start has to come before
  // Prepare whenever aPort is 0.
  TlsServer Server;

  // The handler under test.
  virtual TwsTLSIOHandler Handler() const = 0;
  // True only for iohSChannel; it picks the PKCS#12 form of the client certificate and the second
  // list of expected error texts.
  bool System() const { return Handler() == TwsTLSIOHandler::iohSChannel; }

  // Stores the address of aIdentity, so the identity must outlive the options; every caller passes
  // a member of the shared PKI.
  TlsServerOptions ServerWith(const TestIdentity& aIdentity) {
    TlsServerOptions o;
    o.Identity = &aIdentity;
    return o;
  }

  // TLS to aPort (the test server's when 0), trusting the test CA.
  void Prepare(TduxTCPClient& aClient, const std::string& aHost = "localhost",
               const std::function<void(TduxTCPTLS_Options&)>& aChange = nullptr, uint16_t aPort = 0) {
    // Attached before any Connect, so events raised by the first attempt are already recorded.
    Rec.Attach(aClient);
    aClient.SetHost(aHost);
    aClient.SetPort(aPort ? aPort : Server.Port());
    aClient.SetTLS(true);
    // The options are copied out, edited and written back whole; aChange runs last, so a case can
    // undo the defaults, as UntrustedBySystemRoots does by clearing RootCertFile.
    auto tls = aClient.TLSOptions();
    tls.IOHandler = Handler();
    tls.RootCertFile = Pki.CAFile;
    if (aChange) aChange(tls);
    aClient.SetTLSOptions(tls);
  }

  // A client certificate in the options of the handler under test: PEM with its key for OpenSSL, the PKCS#12
  // file for the system's provider.
  void UseClientCertificate(TduxTCPTLS_Options& t) {
    // The system's provider takes one PKCS#12 file that holds both certificate and key, while
    // OpenSSL gets the PEM certificate and key separately; both unlock with the same password.
    if (System()) {
      t.CertFile = Pki.ClientP12File;
    } else {
      t.CertFile = Pki.ClientCertFile;
      t.KeyFile = Pki.ClientKeyFile;
    }
    t.Password = Pki.ClientKeyPassword;
  }
};

// A case of a table, run with each handler.
template <class P>
class TlsCaseTest : public TlsTest, public ::testing::WithParamInterface<std::tuple<TwsTLSIOHandler, P>> {
protected:
  // The handler is the first element of the tuple parameter; the table row is the second.
  TwsTLSIOHandler Handler() const override { return std::get<0>(this->GetParam()); }
  // A reference into the test's parameter, which lives as long as the test.
  const P& Case() const { return std::get<1>(this->GetParam()); }
};

// Joins the handler name and the row's Name, e.g. "System_NoAgreement"; each Name must be unique
// within its table and use only letters, digits and underscores, since gtest rejects other test
// names.
template <class P>
std::string CaseName(const ::testing::TestParamInfo<std::tuple<TwsTLSIOHandler, P>>& aInfo) {
  return HandlerName(std::get<0>(aInfo.param)) + "_" + std::string(std::get<1>(aInfo.param).Name);
}

// For tests that need no table, only the handler.
class TlsHandlerTest : public TlsTest, public ::testing::WithParamInterface<TwsTLSIOHandler> {
protected:
  TwsTLSIOHandler Handler() const override { return GetParam(); }
};

// Names each instance "OpenSSL" or "System".
std::string HandlerParamName(const ::testing::TestParamInfo<TwsTLSIOHandler>& aInfo) { return HandlerName(aInfo.param); }

// ---- Echo and ALPN ---------------------------------------------------------------------------

struct ModeCase {
  // Used only for the test's name.
  const char* Name;
  // Also chooses how the test sends: queued with AddBytes in command mode, written straight to the
  // connection otherwise.
  TduxTCPMode Mode;
};

class TlsEchoTest : public TlsCaseTest<ModeCase> {};

// Both sides list h2 first, so h2 is expected; the client's view is read right after Connect, and
// the server's is polled.
TEST_P(TlsEchoTest, EchoesAndReadsBackTheAgreedProtocol) {
  auto o = ServerWith(Pki.Localhost);
  o.ALPN = {"h2", "http/1.1"};
  Server.Start(o);
  TduxTCPClient c;
  c.SetTCPMode(Case().Mode);
  Prepare(c, "localhost", [](TduxTCPTLS_Options& t) { t.ALPNProtocols = {"h2", "http/1.1"}; });
  // On failure Connect answers false and the reason reaches the recorder, so ErrorText is printed
  // with the failure.
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  ASSERT_TRUE(Rec.WaitForConnects(1));
  EXPECT_EQ(c.Connection()->GetALPNProtocol(), "h2");
  // The server finishes its side of a TLS 1.3 handshake after the client.
  EXPECT_TRUE(Rec.Wait([&] { return Server.LastALPN() == "h2"; })) << Server.LastALPN();

  // Far more than one TLS record, to see partial writes and buffered records come through whole.
  std::string big(200000, '\0');
  // Cycles through 23 letters, 'A' to 'W': index 25 gives 'A' + 2 = 'C'. Since 200000 is not a
  // multiple of 23, a chunk that is lost, repeated or moved shows up as wrong letters.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 23);
  // The data is awaited up to the trailing "|end", then compared whole, so both ends and
  // everything between must survive.
  const std::string message = "tls|" + big + "|end";
  if (Case().Mode == TduxTCPMode::tcpmCommands) {
    c.AddBytes(Bytes(message));
  } else {
    c.Connection()->Write(Bytes(message));
  }
  ASSERT_TRUE(Rec.WaitForData("|end"));
  EXPECT_EQ(Rec.Data(), message);
  // A clean close must raise one disconnect and no error; the recorder's order of events is
  // printed to help find a stray one.
  ASSERT_TRUE(c.Disconnect(5000));
  ASSERT_TRUE(Rec.WaitForDisconnects(1));
  EXPECT_TRUE(Rec.Errors().empty()) << Rec.ErrorText() << " order: " << ::testing::PrintToString(Rec.Order());
}

// Two handlers by two modes, four tests.
INSTANTIATE_TEST_SUITE_P(Modes, TlsEchoTest,
                         ::testing::Combine(kHandlers, ::testing::Values(ModeCase{"Default", TduxTCPMode::tcpmDefault},
                                                                         ModeCase{"Commands", TduxTCPMode::tcpmCommands})),
                         CaseName<ModeCase>);

// Agreed is "" where no protocol should be agreed; Connect must still succeed in those rows.
struct AlpnCase {
  const char* Name;
  std::vector<std::string> Server;  // the server's preference
  std::vector<std::string> Client;  // what the client offers
  const char* Agreed;
};

class TlsAlpnTest : public TlsCaseTest<AlpnCase> {};

// Only the client's reading after Connect is checked; no data is sent.
TEST_P(TlsAlpnTest, TheAgreedProtocolIsReadBack) {
  auto o = ServerWith(Pki.Localhost);
  o.ALPN = Case().Server;
  Server.Start(o);
  TduxTCPClient c;
  Prepare(c, "localhost", [&](TduxTCPTLS_Options& t) { t.ALPNProtocols = Case().Client; });
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  EXPECT_EQ(c.Connection()->GetALPNProtocol(), Case().Agreed);
}

// Http11 shows that the server's list wins over the client's first choice; NoAgreement and
// NothingOffered give ""; in EmptyEntryLeftOut the client's empty entry is skipped, the handshake
// still succeeds and h2 is agreed.
INSTANTIATE_TEST_SUITE_P(
    Protocols, TlsAlpnTest,
    ::testing::Combine(kHandlers,
                       ::testing::Values(AlpnCase{"H2", {"h2", "http/1.1"}, {"h2", "http/1.1"}, "h2"},
                                         AlpnCase{"Http11", {"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
                                         AlpnCase{"NoAgreement", {"http/1.1"}, {"h2"}, ""},
                                         AlpnCase{"NothingOffered", {"http/1.1"}, {}, ""},
                                         AlpnCase{"EmptyEntryLeftOut", {"h2"}, {"", "h2"}, "h2"})),
    CaseName<AlpnCase>);

// ---- Transfers -------------------------------------------------------------------------------

TEST_P(TlsHandlerTest, LargeTransfersComeThroughWholeBothWays) {
  // The test's own server, as in the echo test, sends back what it receives.
  Server.Start(ServerWith(Pki.Localhost));
  TduxTCPClient c;
  c.SetTCPMode(TduxTCPMode::tcpmCommands);
  Prepare(c);
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  // Several megabytes out in many records; the echo brings them back as a stream of full records.
  std::string big(4 * 1024 * 1024, '\0');
  // Steps seven letters at a time modulo 26: index 4 gives (28 % 26) = 2, so 'c'; 4 MiB is 4194304
  // bytes of it before the marker.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  const std::string message = big + "|large-end";
  c.AddBytes(Bytes(message));
  // Sixty seconds instead of the default wait, for several megabytes through both handshakes'
  // worth of records.
  ASSERT_TRUE(Rec.WaitForData("|large-end", std::chrono::seconds(60))) << Rec.ErrorText();
  // The size is compared first so that a short or long stream fails with readable numbers; the
  // content is compared with == inside EXPECT_TRUE, which prints no values, so a failure does not
  // dump megabytes.
  EXPECT_EQ(Rec.Data().size(), message.size());
  EXPECT_TRUE(Rec.Data() == message);
  EXPECT_TRUE(Rec.Errors().empty()) << Rec.ErrorText();
}

// After "CUT", the test expects exactly "before-cut|" as data followed by one disconnect, with the
// client left inactive.
TEST_P(TlsHandlerTest, PeerClosingMidRecordEndsTheConnection) {
  Server.Start(ServerWith(Pki.Localhost));
  TduxTCPClient c;
  Prepare(c);
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  c.Connection()->Write(Bytes("CUT"));
  // The whole record arrives; the half one never shows as data, and the connection ends instead of waiting.
  ASSERT_TRUE(Rec.WaitForData("before-cut|"));
  ASSERT_TRUE(Rec.WaitForDisconnects(1)) << Rec.ErrorText();
  EXPECT_EQ(Rec.Data(), "before-cut|");
  EXPECT_FALSE(c.Active());
}

// What only the handler over the system's TLS provider does: the OpenSSL handler drops the connection without
// a goodbye and reports no connection information.
class TlsSystemHandlerTest : public TlsTest {
protected:
  // Fixed to the system's handler, so these TEST_F tests run once.
  TwsTLSIOHandler Handler() const override { return TwsTLSIOHandler::iohSChannel; }
};

// Waits until the server has counted exactly one goodbye after Disconnect returned; none of the
// calls may raise an error.
TEST_F(TlsSystemHandlerTest, SaysGoodbyeOnDisconnect) {
  Server.Start(ServerWith(Pki.Localhost));
  TduxTCPClient c;
  Prepare(c);
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  c.Connection()->Write(Bytes("bye"));
  ASSERT_TRUE(Rec.WaitForData("bye"));
  ASSERT_TRUE(c.Disconnect(5000));
  EXPECT_TRUE(Rec.Wait([&] { return Server.Goodbyes() == 1; })) << Server.Goodbyes();
  EXPECT_TRUE(Rec.Errors().empty()) << Rec.ErrorText();
}

// The handler is caught from the after-create event; dynamic_cast gives null unless it is the
// system handler, which the assert on the next lines turns into a failure.
TEST_F(TlsSystemHandlerTest, ConnectionInformationIsReported) {
  Server.Start(ServerWith(Pki.Localhost));
  TduxTCPClient c;
  // The client keeps its handler until the next connection.
  TduxIdSSLIOHandlerSocketSystem* handler = nullptr;
  c.OnSSLAfterCreateHandler = [&](TduxTCPCLient_Common*, TwsTLSIOHandler, TduxIdSSLIOHandlerSocketBase* aHandler) {
    handler = dynamic_cast<TduxIdSSLIOHandlerSocketSystem*>(aHandler);
  };
  Prepare(c, "localhost", [](TduxTCPTLS_Options& t) {
    t.Version = TwsTLSVersions::tls1_2;
    // TLS 1.2 is pinned and the list names AES 256, SHA 384 and ephemeral ECDH among one unknown
    // name; the unknown one does not stop the connect, and the info must report AES-256-GCM at 256
    // bits and SHA384 at 384.
    t.SChannel_Options.CipherList = "CALG_AES_256:CALG_NOT_THERE:CALG_SHA_384:CALG_ECDH_EPHEM";
  });
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  ASSERT_TRUE(handler);
  const auto info = handler->GetInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Protocol, TwsTLSVersions::tls1_2);
  EXPECT_EQ(info->Cipher, "AES-256-GCM");
  EXPECT_EQ(info->CipherStrength, 256u);
  EXPECT_EQ(info->Hash, "SHA384");
  EXPECT_EQ(info->HashStrength, 384u);
  // Only checked as present with a positive strength, not as a particular value.
  EXPECT_FALSE(info->Exchange.empty());
  EXPECT_GT(info->ExchangeStrength, 0u);
}

// Every TEST_P of TlsHandlerTest is registered with this instantiation, including those defined
// further down the file.
INSTANTIATE_TEST_SUITE_P(Handlers, TlsHandlerTest, kHandlers, HandlerParamName);

// ---- Versions --------------------------------------------------------------------------------

struct VersionCase {
  const char* Name;
  TwsTLSVersions Version;
  // Compared with the protocol version string the server reports, e.g. "TLSv1.2".
  const char* Agreed;
};

class TlsVersionTest : public TlsCaseTest<VersionCase> {};

// Polled, because the server may record the version only after the client's Connect has returned.
TEST_P(TlsVersionTest, TheChosenVersionIsTheOneSpoken) {
  Server.Start(ServerWith(Pki.Localhost));
  TduxTCPClient c;
  Prepare(c, "localhost", [&](TduxTCPTLS_Options& t) { t.Version = Case().Version; });
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  EXPECT_TRUE(Rec.Wait([&] { return Server.LastVersion() == Case().Agreed; })) << Server.LastVersion();
}

// tlsUndefined leaves the choice to the handshake, which is expected to end at TLSv1.3.
INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         ::testing::Combine(kHandlers, ::testing::Values(VersionCase{"Exactly12", TwsTLSVersions::tls1_2, "TLSv1.2"},
                                                                         VersionCase{"Exactly13", TwsTLSVersions::tls1_3, "TLSv1.3"},
                                                                         VersionCase{"UndefinedTakesTheNewest",
                                                                                     TwsTLSVersions::tlsUndefined, "TLSv1.3"})),
                         CaseName<VersionCase>);

// ---- Failures --------------------------------------------------------------------------------

struct FailureCase {
  const char* Name;
  // Builds the server's options from the shared PKI each time the case runs.
  std::function<TlsServerOptions(TestPKI&)> Server;
  const char* Host;
  // May be null; it then leaves Prepare's defaults alone.
  std::function<void(TduxTCPTLS_Options&, TestPKI&)> Client;
  // Every part listed must appear in the first error; an empty list checks only that an error
  // came.
  std::vector<std::string> Expected;        // parts of the error text with OpenSSL
  std::vector<std::string> ExpectedSystem;  // ... with the system's provider
  // Unset runs the case with both handlers; set, it runs only with that one.
  std::optional<TwsTLSIOHandler> Only;      // a case of one handler
};

class TlsFailureTest : public TlsCaseTest<FailureCase> {};

// Connect must neither throw nor succeed, the first error must carry every expected part, and a
// second try through SetActive must fail the same way with no connect event at any point.
TEST_P(TlsFailureTest, ReachesOnExceptionAndConnectAnswersFalse) {
  const auto& p = Case();
  Server.Start(p.Server(Pki));
  TduxTCPClient c;
  Prepare(c, p.Host, [&](TduxTCPTLS_Options& t) {
    if (p.Client) p.Client(t, Pki);
  });
  bool connected = true;
  EXPECT_NO_THROW(connected = c.Connect(10000));
  EXPECT_FALSE(connected);
  ASSERT_TRUE(Rec.WaitForErrors(1));
  for (const auto& part : System() ? p.ExpectedSystem : p.Expected) EXPECT_THAT(Rec.Errors()[0], HasSubstr(part));
  // The second attempt goes through the Active property to show that path reports the failure as
  // an error too, and does not throw.
  EXPECT_NO_THROW(c.SetActive(true));
  ASSERT_TRUE(Rec.WaitForErrors(2));
  EXPECT_EQ(Rec.Connects(), 0);
  EXPECT_FALSE(c.Active());
}

// The same as ServerWith, but free, so the case table's lambdas can use it without a fixture.
TlsServerOptions Plain(const TestIdentity& aIdentity) {
  TlsServerOptions o;
  o.Identity = &aIdentity;
  return o;
}

TlsServerOptions AskingForClientCertificate(TestPKI& k) {
  auto o = Plain(k.Localhost);
  // The server asks for a client certificate and names ClientCA as the issuer it accepts.
  o.RequireClientCertFrom = &k.ClientCA;
  return o;
}

// A fingerprint looked up among the system's roots (a store that is always there).
void InSystemRoots(TduxTCPTLS_Options& t, const std::string& aHash) {
  t.SChannel_Options.CertHash = aHash;
  t.SChannel_Options.CertStorePath = TduxSChannelCertStorePath::scspStoreLocalMachine;
  t.SChannel_Options.CertStoreName = TduxSChannelCertStoreName::scsnRoot;
}

const char* const kNotTrusted = "The certificate is NOT trusted.";

// The fingerprint rows depend on ClientCertHash being accepted as it is elsewhere: dropping or
// adding one character trips the "must be 40" length check; 39 'A's and a 'G' keep length 40 and
// fail only as not hex; 40 zeros pass both checks and fail only in the lookup, whose message names
// the store and the hash.
std::vector<FailureCase> FailureCases() {
  return {
      FailureCase{"WrongHostName", [](TestPKI& k) { return Plain(k.WrongName); }, "localhost", nullptr,
                  {RSSSLConnectError, "certificate verify failed", "hostname mismatch"},
                  {RSTLSSystemInitError, kNotTrusted, "The name in the certificate does not match the expected."}},
      FailureCase{"WrongIPAddress", [](TestPKI& k) { return Plain(k.WrongName); }, "127.0.0.1", nullptr,
                  {RSSSLConnectError, "IP address mismatch"},
                  {RSTLSSystemInitError, "The name in the certificate does not match the expected."}},
      FailureCase{"UntrustedCertificate", [](TestPKI& k) { return Plain(k.Untrusted); }, "localhost", nullptr,
                  {RSSSLConnectError, "certificate verify failed", "unable to get local issuer certificate"},
                  {RSTLSSystemInitError, kNotTrusted, "The certificate issuer is unknown."}},
      FailureCase{"ExpiredCertificate", [](TestPKI& k) { return Plain(k.Expired); }, "localhost", nullptr,
                  {RSSSLConnectError, "certificate verify failed", "certificate has expired"},
                  {RSTLSSystemInitError, kNotTrusted, "expired"}},
      FailureCase{"SelfSignedCertificate", [](TestPKI& k) { return Plain(k.SelfSigned); }, "localhost", nullptr,
                  {RSSSLConnectError, "certificate verify failed", "self-signed certificate"},
                  {RSTLSSystemInitError, kNotTrusted, "The certificate issuer is unknown."}},
      FailureCase{"CertificateForClientsOnly", [](TestPKI& k) { return Plain(k.ClientAuthOnly); }, "localhost",
                  nullptr, {RSSSLConnectError, "certificate verify failed", "unsuitable certificate purpose"},
                  {RSTLSSystemInitError, kNotTrusted, "does not match the intended purpose"}},
      // The server's own library must be told to use such a key at all.
      FailureCase{"RSAKeyOf1024Bits",
                  [](TestPKI& k) {
                    auto o = Plain(k.WeakKey);
                    // Lets the server's library load the 1024-bit key; the client still refuses
                    // it, and both handlers say "too weak".
                    o.SecurityLevel = 0;
                    return o;
                  },
                  "localhost", nullptr, {RSSSLConnectError, "too weak"},
                  {RSTLSSystemInitError, kNotTrusted, "too weak (RSA, 1024 bits)"}},
      FailureCase{"UntrustedBySystemRoots", [](TestPKI& k) { return Plain(k.Localhost); }, "localhost",
                  [](TduxTCPTLS_Options& t, TestPKI&) { t.RootCertFile.clear(); },
                  {RSSSLConnectError, "certificate verify failed"},
                  {RSTLSSystemInitError, kNotTrusted}},
      FailureCase{"ClientCertificateDemanded", AskingForClientCertificate, "localhost",
                  [](TduxTCPTLS_Options& t, TestPKI&) { t.Version = TwsTLSVersions::tls1_2; },
                  {RSSSLConnectError, "alert handshake failure"},
                  {RSTLSSystemInitError, "Handshake failed"}},
      FailureCase{"ServerClosesMidHandshake",
                  [](TestPKI& k) {
                    auto o = Plain(k.Localhost);
                    // With OpenSSL only the generic connect error is required, since no further
                    // text is listed for it.
                    o.CloseMidHandshake = true;
                    return o;
                  },
                  "localhost", nullptr, {RSSSLConnectError},
                  {RSTLSSystemInitError, "The server closed the connection during the handshake."}},
      FailureCase{"WrongKeyPassword", [](TestPKI& k) { return Plain(k.Localhost); }, "localhost",
                  [](TduxTCPTLS_Options& t, TestPKI& k) {
                    t.CertFile = k.ClientCertFile;
                    t.KeyFile = k.ClientKeyFile;
                    // OpenSSL only: the key cannot be loaded, and the error is the key message
                    // alone, without the connect error text.
                    t.Password = "not-the-password";
                  },
                  {"Could not load key, check password."}, {}, TwsTLSIOHandler::iohOpenSSL},
      // OpenSSL's own security level refuses TLS 1.0 even when the server offers it; it is not lowered.
      FailureCase{"TLS10RefusedBySecurityLevel",
                  [](TestPKI& k) {
                    auto o = Plain(k.Localhost);
                    // TLS1_VERSION comes from the OpenSSL header; the server lets 1.0 through with
                    // its security level at 0 and the client asks for exactly 1.0, yet the connect
                    // must still fail.
                    o.MinVersion = TLS1_VERSION;
                    o.SecurityLevel = 0;
                    return o;
                  },
                  "localhost", [](TduxTCPTLS_Options& t, TestPKI&) { t.Version = TwsTLSVersions::tls1_0; },
                  {RSSSLConnectError}, {}, TwsTLSIOHandler::iohOpenSSL},
      FailureCase{"WrongPKCS12Password", AskingForClientCertificate, "localhost",
                  [](TduxTCPTLS_Options& t, TestPKI& k) {
                    t.CertFile = k.ClientP12File;
                    // System only: importing the PKCS#12 file fails on the wrong password,
                    // reported as RSCannotImportCertificate.
                    t.Password = "not-the-password";
                  },
                  {}, {RSTLSSystemInitError, RSCannotImportCertificate}, TwsTLSIOHandler::iohSChannel},
      FailureCase{"CertificateHashTooShort", AskingForClientCertificate, "localhost",
                  [](TduxTCPTLS_Options& t, TestPKI& k) { InSystemRoots(t, k.ClientCertHash.substr(1)); },
                  {}, {RSTLSSystemInitError, "Invalid Certificate Hash Length, must be 40."}, TwsTLSIOHandler::iohSChannel},
      FailureCase{"CertificateHashTooLong", AskingForClientCertificate, "localhost",
                  [](TduxTCPTLS_Options& t, TestPKI& k) { InSystemRoots(t, k.ClientCertHash + "0"); },
                  {}, {RSTLSSystemInitError, "Invalid Certificate Hash Length, must be 40."}, TwsTLSIOHandler::iohSChannel},
      FailureCase{"CertificateHashNotHex", AskingForClientCertificate, "localhost",
                  [](TduxTCPTLS_Options& t, TestPKI&) { InSystemRoots(t, std::string(39, 'A') + "G"); },
                  {}, {RSTLSSystemInitError, RSInvalidCertHash}, TwsTLSIOHandler::iohSChannel},
      FailureCase{"CertificateStoreMissing", AskingForClientCertificate, "localhost",
                  [](TduxTCPTLS_Options& t, TestPKI& k) {
                    t.SChannel_Options.CertHash = k.ClientCertHash;
                    t.SChannel_Options.CertStorePath = TduxSChannelCertStorePath::scspStoreLocalMachine;
                    // The machine's trust store maps to a folder that is never created here, so
                    // opening it fails before any hash lookup.
                    t.SChannel_Options.CertStoreName = TduxSChannelCertStoreName::scsnTrust;
                  },
                  {}, {RSTLSSystemInitError, RSCannotOpenCertStore}, TwsTLSIOHandler::iohSChannel},
      FailureCase{"CertificateNotInStore", AskingForClientCertificate, "localhost",
                  [](TduxTCPTLS_Options& t, TestPKI&) { InSystemRoots(t, std::string(40, '0')); },
                  {}, {RSTLSSystemInitError, "Certificate not found in Store Root with Hash " + std::string(40, '0')},
                  TwsTLSIOHandler::iohSChannel},
  };
}

// Combine cannot leave rows out, so the pairs are listed explicitly: ten rows run with both
// handlers, two with OpenSSL only and six with the system's only, 28 tests in all. FailureCases is
// rebuilt on each pass of the outer loop.
std::vector<std::tuple<TwsTLSIOHandler, FailureCase>> FailureCasesByHandler() {
  std::vector<std::tuple<TwsTLSIOHandler, FailureCase>> all;
  for (const auto handler : {TwsTLSIOHandler::iohOpenSSL, TwsTLSIOHandler::iohSChannel}) {
    for (const auto& c : FailureCases()) {
      if (!c.Only || *c.Only == handler) all.emplace_back(handler, c);
    }
  }
  return all;
}

// Named like "OpenSSL_WrongHostName" through CaseName.
INSTANTIATE_TEST_SUITE_P(Handshakes, TlsFailureTest, ::testing::ValuesIn(FailureCasesByHandler()), CaseName<FailureCase>);

// ---- Accepted variations ---------------------------------------------------------------------

TEST_P(TlsHandlerTest, ClientCertificateWithEncryptedKeyIsAccepted) {
  // The client key is encrypted; the server's reading of the client's common name is polled,
  // because it may come after Connect returns.
  Server.Start(AskingForClientCertificate(Pki));
  TduxTCPClient c;
  Prepare(c, "localhost", [&](TduxTCPTLS_Options& t) { UseClientCertificate(t); });
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  c.Connection()->Write(Bytes("with-cert"));
  ASSERT_TRUE(Rec.WaitForData("with-cert"));
  EXPECT_TRUE(Rec.Wait([&] { return Server.LastClientCN() == "vantrel-client"; })) << Server.LastClientCN();
}

TEST_P(TlsHandlerTest, IPAddressInTheCertificateIsAccepted) {
  Server.Start(ServerWith(Pki.Localhost));
  TduxTCPClient c;
  Prepare(c, "127.0.0.1");
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
}

// Both checks are dropped here, verification and the CA file, and the untrusted identity then
// connects.
TEST_P(TlsHandlerTest, WithoutVerificationAnUntrustedServerIsAccepted) {
  Server.Start(ServerWith(Pki.Untrusted));
  TduxTCPClient c;
  Prepare(c, "localhost", [](TduxTCPTLS_Options& t) {
    t.VerifyCertificate = false;
    t.RootCertFile.clear();
  });
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
}

// The after-create event fires only for a handler the client makes itself: one for the refused
// first attempt, and none when OnSSLGetHandler hands one over.
TEST_P(TlsHandlerTest, HandlerEventsSeeAndMayReplaceTheHandler) {
  Server.Start(ServerWith(Pki.Untrusted));
  TduxTCPClient c;
  Prepare(c);
  int created = 0;
  c.OnSSLAfterCreateHandler = [&](TduxTCPCLient_Common*, TwsTLSIOHandler aKind, TduxIdSSLIOHandlerSocketBase* aHandler) {
    ++created;
    EXPECT_EQ(aKind, Handler());
    // By the time the event sees it, the handler is already set to encrypt.
    EXPECT_FALSE(aHandler->PassThrough());
  };
  // The default handler refuses the untrusted server.
  EXPECT_FALSE(c.Connect(10000));
  EXPECT_EQ(created, 1);

  // A handler handed over by the event is used as it is.
  c.OnSSLGetHandler = [](TduxTCPCLient_Common*, TwsTLSIOHandler, std::shared_ptr<TduxIdSSLIOHandlerSocketBase>& aHandler) {
    // An OpenSSL handler even under the System parameter; the event's choice is used regardless of
    // the configured kind.
    auto own = std::make_shared<TduxIdSSLIOHandlerSocketOpenSSL>();
    own->SetPassThrough(false);
    // Without peer verification the untrusted server is accepted, which is how the second Connect
    // shows this handler was used.
    own->VerifyPeer = false;
    aHandler = own;
  };
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  EXPECT_EQ(created, 1);
}

// ---- Client certificates of the system's provider --------------------------------------------

// The user's certificate store lives under a data folder of the test's own.
class TlsCertStoreTest : public TlsSystemHandlerTest {
protected:
  // An optional keeps "unset" apart from "set to empty", so TearDown can restore exactly what was
  // there; the server always asks for a client certificate from ClientCA.
  void SetUp() override {
    if (const char* old = std::getenv("XDG_DATA_HOME")) FOldDataHome = old;
    ::setenv("XDG_DATA_HOME", FData.Path().c_str(), 1);
    Server.Start(AskingForClientCertificate(Pki));
  }
  void TearDown() override {
    if (FOldDataHome) {
      ::setenv("XDG_DATA_HOME", FOldDataHome->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  // The user's store folder under the temporary data folder; StoreFoldersOfUserAndMachine checks
  // that TLSCertStoreFolder resolves the current user's MY store to this same path.
  std::string UserStore(const char* aName) const { return FData.File(std::string("vantrel/certs/") + aName); }

  TempDir FData;
  std::optional<std::string> FOldDataHome;
};

// The user's folder follows XDG_DATA_HOME as SetUp set it; the machine's folders are fixed
// absolute paths, and its root store is the system's certificate folder.
TEST_F(TlsCertStoreTest, StoreFoldersOfUserAndMachine) {
  EXPECT_EQ(TLSCertStoreFolder(TduxSChannelCertStoreName::scsnMY, TduxSChannelCertStorePath::scspStoreCurrentUser),
            UserStore("my"));
  EXPECT_EQ(TLSCertStoreFolder(TduxSChannelCertStoreName::scsnTrust, TduxSChannelCertStorePath::scspStoreLocalMachine),
            "/etc/vantrel/certs/trust");
  EXPECT_EQ(TLSCertStoreFolder(TduxSChannelCertStoreName::scsnRoot, TduxSChannelCertStorePath::scspStoreLocalMachine),
            "/etc/ssl/certs");
}

struct StoreCase {
  const char* Name;
  const char* Store;  // folder under the user's store root
  TduxSChannelCertStoreName StoreName;
  // Passed as the third argument of WriteStoreEntry for the client's entry.
  bool KeyBeside;
  // The fingerprint is lowercased before use, e.g. "AB12" becomes "ab12", and it must still be
  // found.
  bool LowerCaseHash;
};

class TlsCertHashTest : public TlsCertStoreTest, public ::testing::WithParamInterface<StoreCase> {};

// A decoy entry is written first, so the fingerprint, not the position in the folder, must pick
// the client's certificate; only the user's folder holds entries here.
TEST_P(TlsCertHashTest, TheCertificateWithTheFingerprintSignsIn) {
  const auto& p = GetParam();
  Pki.WriteStoreEntry(UserStore(p.Store), Pki.Localhost, false);  // a certificate of the store that is not asked for
  Pki.WriteStoreEntry(UserStore(p.Store), Pki.Client, p.KeyBeside);
  TduxTCPClient c;
  Prepare(c, "localhost", [&](TduxTCPTLS_Options& t) {
    std::string hash = Pki.ClientCertHash;
    if (p.LowerCaseHash) std::transform(hash.begin(), hash.end(), hash.begin(), ::tolower);
    t.SChannel_Options.CertHash = hash;
    t.SChannel_Options.CertStoreName = p.StoreName;
  });
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  c.Connection()->Write(Bytes("by-hash"));
  ASSERT_TRUE(Rec.WaitForData("by-hash"));
  EXPECT_TRUE(Rec.Wait([&] { return Server.LastClientCN() == "vantrel-client"; })) << Server.LastClientCN();
}

// Test names are the rows' Names as they stand.
INSTANTIATE_TEST_SUITE_P(Stores, TlsCertHashTest,
                         ::testing::Values(StoreCase{"MyKeyInFile", "my", TduxSChannelCertStoreName::scsnMY, false, false},
                                           StoreCase{"MyKeyBeside", "my", TduxSChannelCertStoreName::scsnMY, true, false},
                                           StoreCase{"TrustLowerCase", "trust", TduxSChannelCertStoreName::scsnTrust, false, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// No password is given, and the file must still import and sign in as the client.
TEST_F(TlsCertStoreTest, PKCS12WithoutPasswordIsImported) {
  TduxTCPClient c;
  Prepare(c, "localhost", [&](TduxTCPTLS_Options& t) { t.CertFile = Pki.ClientP12NoPasswordFile; });
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  EXPECT_TRUE(Rec.Wait([&] { return Server.LastClientCN() == "vantrel-client"; })) << Server.LastClientCN();
}

// OnCredentials is installed from the after-create event, so it is already on the handler before
// the handler looks for credentials; the options carry no hash, and the event supplies it.
TEST_F(TlsCertStoreTest, CredentialsEventRunsBeforeTheStoreIsSearched) {
  Pki.WriteStoreEntry(UserStore("my"), Pki.Client, false);
  TduxTCPClient c;
  int raised = 0;
  c.OnSSLAfterCreateHandler = [&](TduxTCPCLient_Common*, TwsTLSIOHandler, TduxIdSSLIOHandlerSocketBase* aHandler) {
    auto* system = dynamic_cast<TduxIdSSLIOHandlerSocketSystem*>(aHandler);
    ASSERT_NE(system, nullptr);
    // Captures raised by reference and Pki through the fixture, both of which outlive the Connect
    // call.
    system->OnCredentials = [&](TduxIdSSLIOHandlerSocketSystem* aSender) {
      ++raised;
      aSender->Certificate.CertHash = Pki.ClientCertHash;  // the hash is only known now
    };
  };
  Prepare(c);
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(Rec.Wait([&] { return Server.LastClientCN() == "vantrel-client"; })) << Server.LastClientCN();
}

// Two entries, and no hash or file set: the one whose issuer the server does not name is passed
// over, and the client's certificate from ClientCA is sent.
TEST_F(TlsCertStoreTest, WithoutSettingsAStoreCertificateFromAnAcceptedIssuerIsOffered) {
  Pki.WriteStoreEntry(UserStore("my"), Pki.Localhost, false);  // issued by a CA the server does not name
  Pki.WriteStoreEntry(UserStore("my"), Pki.Client, true);
  TduxTCPClient c;
  Prepare(c);
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  EXPECT_TRUE(Rec.Wait([&] { return Server.LastClientCN() == "vantrel-client"; })) << Server.LastClientCN();
}

TEST(TlsPriorityTest, VersionAndCipherListBecomeAPriorityString) {
  // With no version and no names, only the base "NORMAL" is left.
  EXPECT_EQ(TLSPriorityString(TwsTLSVersions::tlsUndefined, ""), "NORMAL");
  // An exact version first removes every version, then adds back the one asked for.
  EXPECT_EQ(TLSPriorityString(TwsTLSVersions::tls1_2, ""), "NORMAL:-VERS-ALL:+VERS-TLS1.2");
  // Unknown names are passed over; each named group is narrowed to what was named.
  EXPECT_EQ(TLSPriorityString(TwsTLSVersions::tls1_3, "CALG_AES_256:CALG_UNKNOWN:CALG_SHA_256"),
            "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-256-CBC:-MAC-ALL:+SHA256:+AEAD");
  // Each group is cleared once, however many of its names appear: two AES names give one
  // -CIPHER-ALL and four cipher entries, and the ephemeral ECDH name gives the two ECDHE
  // exchanges.
  EXPECT_EQ(TLSPriorityString(TwsTLSVersions::tlsUndefined, "CALG_AES:CALG_AES_128:CALG_ECDH_EPHEM"),
            "NORMAL:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+AES-128-CBC:+AES-256-CBC:-KX-ALL:+ECDHE-RSA:+ECDHE-ECDSA");
  EXPECT_EQ(TLSPriorityString(TwsTLSVersions::tlsUndefined, "calg_aes_256"), "NORMAL");  // names are case-sensitive
}

// ---- Real servers ----------------------------------------------------------------------------

// openssl s_server that insists on a client certificate from the client CA (-Verify), and nghttpd over h2.
class TlsRealServerTest : public TlsHandlerTest {
protected:
  // Holds the peers' logs, which are printed when a connect or a read fails.
  TempDir Dir;
  ChildProcess Peer;

  // Returns "" once the peer listens, otherwise the reason. -Verify 1 makes the server demand a
  // client certificate, -verify_return_error makes a failed check end the handshake, and -rev
  // sends each line back reversed.
  std::string StartSServer() {
    // Unlike nghttpd, a missing openssl fails these tests through the caller's assert instead of
    // skipping them.
    if (auto missing = RequireProgram("/usr/bin/openssl", "openssl"); !missing.empty()) return missing;
    return Peer.StartListening(
        [&](uint16_t aPort) {
          return std::vector<std::string>{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(aPort),
                                          "-cert", Pki.LocalhostCertFile, "-key", Pki.LocalhostKeyFile, "-CAfile",
                                          Pki.ClientCAFile, "-Verify", "1", "-verify_return_error", "-rev", "-quiet"};
        },
        Dir.File("s_server.log"));
  }
};

// Connects with the handler's form of the client certificate; "olleh" reversed must come back as
// "hello".
TEST_P(TlsRealServerTest, SServerDemandingAClientCertificateTakesOurs) {
  const auto why = StartSServer();
  ASSERT_TRUE(why.empty()) << why;
  TduxTCPClient c;
  Prepare(c, "localhost", [&](TduxTCPTLS_Options& t) { UseClientCertificate(t); }, Peer.Port());
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText() << ReadFile(Dir.File("s_server.log"));
  // -rev answers each line reversed.
  c.Connection()->Write(Bytes("olleh\n"));
  ASSERT_TRUE(Rec.WaitForData("hello")) << ReadFile(Dir.File("s_server.log"));
}

TEST_P(TlsRealServerTest, SServerRefusesAClientWithoutCertificate) {
  const auto why = StartSServer();
  ASSERT_TRUE(why.empty()) << why;
  TduxTCPClient c;
  // Pinned to 1.2 because under TLS 1.3 the client finishes its side before the server judges the
  // missing certificate, so the refusal could arrive after Connect had already answered true.
  Prepare(c, "localhost", [](TduxTCPTLS_Options& t) { t.Version = TwsTLSVersions::tls1_2; }, Peer.Port());
  EXPECT_FALSE(c.Connect(10000));
  ASSERT_TRUE(Rec.WaitForErrors(1));
  // Only each handler's generic error text is required from a real server.
  EXPECT_THAT(Rec.Errors()[0], HasSubstr(System() ? RSTLSSystemInitError : RSSSLConnectError));
}

TEST_P(TlsRealServerTest, NghttpdAgreesOnH2AndAnswersThePreface) {
  // Skipped, not failed, when nghttpd is not installed.
  if (auto missing = RequireProgram("/usr/sbin/nghttpd", "nghttp2-server"); !missing.empty()) GTEST_SKIP() << missing;
  const auto why = Peer.StartListening(
      [&](uint16_t aPort) {
        return std::vector<std::string>{"/usr/sbin/nghttpd", "-a", "127.0.0.1", "-d", Dir.Path(), std::to_string(aPort),
                                        Pki.LocalhostKeyFile, Pki.LocalhostCertFile};
      },
      Dir.File("nghttpd.log"));
  ASSERT_TRUE(why.empty()) << why;
  TduxTCPClient c;
  Prepare(c, "localhost", [](TduxTCPTLS_Options& t) { t.ALPNProtocols = {"h2"}; }, Peer.Port());
  ASSERT_TRUE(c.Connect(10000)) << Rec.ErrorText();
  EXPECT_EQ(c.Connection()->GetALPNProtocol(), "h2");
  // The client preface and an empty SETTINGS frame; the server's first frame is its SETTINGS (type 4).
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The length 9 must be given, because the literal holds NUL bytes and a string built from the
  // pointer alone would stop at the first one and stay empty.
  preface += std::string("\0\0\0\x04\0\0\0\0\0", 9);
  c.Connection()->Write(Bytes(preface));
  // Nine bytes is one whole frame header.
  ASSERT_TRUE(Rec.Wait([&] { return Rec.Data().size() >= 9; })) << Rec.ErrorText();
  // The type byte follows the three-byte length at the start of a frame, so index 3 holds the
  // server's first frame type.
  EXPECT_EQ(Rec.Data()[3], '\x04');
}

// The real-server tests run once per handler, named "OpenSSL" and "System".
INSTANTIATE_TEST_SUITE_P(Handlers, TlsRealServerTest, kHandlers, HandlerParamName);

}  // namespace
