// The TCP client over plain sockets: connecting and echoing in both modes, the error path, events and
// their delivery, the end-of-frame modes, the traffic log, the throttle, the watchdog and heartbeat, and
// a clean shutdown.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "transport_test_support.h"

using namespace transport_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Copies each char of the text into one byte, so a test can send a string and compare the echo
// with the same text.
TBytes Bytes(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }

// Scope is declared before Rec, so it is built first and Rec can take its dispatcher. The
// fixture's DispatcherScope acts as the main loop for event delivery.
class TcpClientTest : public ::testing::Test {
protected:
  DispatcherScope Scope;
  Recorder Rec{Scope.Dispatcher};

  // The numeric loopback address means no name lookup runs in these tests.
  void Prepare(TduxTCPClient& aClient, uint16_t aPort) {
    Rec.Attach(aClient);
    aClient.SetHost("127.0.0.1");
    aClient.SetPort(aPort);
  }
};

// ---- Defaults --------------------------------------------------------------------------------

TEST_F(TcpClientTest, NewClientHasItsDefaults) {
  // Pins the defaults of a fresh client. Any change to them shows up here first.
  TduxTCPClient c;
  EXPECT_EQ(c.Version(), "2022.9.0");
  EXPECT_EQ(c.Port(), 80);
  EXPECT_FALSE(c.TLS());
  EXPECT_EQ(c.ReadTimeout(), -1);
  EXPECT_EQ(c.ConnectTimeout(), 0);
  EXPECT_EQ(c.WriteTimeout(), 0);
  EXPECT_EQ(c.LingerState(), -1);
  EXPECT_EQ(c.TCPMode(), TduxTCPMode::tcpmDefault);
  // Asynchronous here because the fixture's DispatcherScope exists. The plain TEST below has no
  // scope and sees neNoSync.
  EXPECT_EQ(c.NotifyEvents(), TwsNotifyEvent::neAsynchronous);
  EXPECT_FALSE(c.HeartBeat().Enabled);
  EXPECT_EQ(c.HeartBeat().Interval, 60);
  EXPECT_FALSE(c.WatchDog().Enabled);
  EXPECT_EQ(c.WatchDog().Interval, 10);
  EXPECT_EQ(c.WatchDog().Attempts, 0);
  EXPECT_FALSE(c.TCPKeepAlive().Enabled);
  EXPECT_EQ(c.TCPKeepAlive().Time, 7200000);
  EXPECT_EQ(c.TCPKeepAlive().Interval, 1000);
  EXPECT_FALSE(c.Proxy().Enabled);
  EXPECT_EQ(c.Proxy().Port, 8080);
  EXPECT_EQ(c.Proxy().ProxyType, TduxTCPProxyType::pxyHTTP);
  const auto tls = c.TLSOptions();
  EXPECT_TRUE(tls.VerifyCertificate);
  EXPECT_EQ(tls.Version, TwsTLSVersions::tlsUndefined);
  EXPECT_EQ(tls.IOHandler, TwsTLSIOHandler::iohOpenSSL);
  EXPECT_TRUE(tls.ALPNProtocols.empty());
  EXPECT_EQ(tls.OpenSSL_Options.APIVersion, TduxSocketOpenSSL_APIVersion::oslAPI_1_0);
  EXPECT_EQ(tls.OpenSSL_Options.LibPath, TduxSocketOpenSSL_LibPath::oslpNone);
  EXPECT_FALSE(c.Active());
  // No connection object exists before the first connect.
  EXPECT_EQ(c.Connection(), nullptr);
}

// No fixture and so no DispatcherScope: with no main loop to post to, events default to neNoSync.
TEST(TcpClientNoMainLoop, EventsRunOnTheWorkerThreadWithoutAMainLoop) {
  TduxTCPClient c;
  EXPECT_EQ(c.NotifyEvents(), TwsNotifyEvent::neNoSync);
}

// Changes made to the local objects after each setter call must not reach the client, which shows
// the setter took its own copy.
TEST_F(TcpClientTest, OptionSettersCopyTheGivenObject) {
  TduxTCPClient c;
  auto tls = c.TLSOptions();
  tls.ALPNProtocols = {"h2"};
  tls.Password = "p";
  c.SetTLSOptions(tls);
  tls.ALPNProtocols.push_back("http/1.1");
  tls.Password = "changed";
  EXPECT_EQ(c.TLSOptions().ALPNProtocols, std::vector<std::string>{"h2"});
  EXPECT_EQ(c.TLSOptions().Password, "p");

  TduxTCPProxy_Options proxy;
  proxy.Enabled = true;
  proxy.Host = "proxy.example";
  c.SetProxy(proxy);
  proxy.Host = "other";
  EXPECT_EQ(c.Proxy().Host, "proxy.example");
}

// ---- Echo ------------------------------------------------------------------------------------

struct EchoCase {
  const char* Name;
  TduxTCPMode Mode;
  TwsNotifyEvent Notify;
};

void PrintTo(const EchoCase& aCase, std::ostream* aOut) { *aOut << aCase.Name; }

class PlainEchoTest : public TcpClientTest, public ::testing::WithParamInterface<EchoCase> {};

// For each mode and event setting: connect, echo a large payload, check the connection's details
// and counters, disconnect, then connect again and see that a new connection object serves the
// second echo.
TEST_P(PlainEchoTest, EchoesAndReconnects) {
  const EchoCase& p = GetParam();
  EchoServer server;
  server.Start();
  TduxTCPClient c;
  c.SetNotifyEvents(p.Notify);
  c.SetTCPMode(p.Mode);
  Prepare(c, server.Port());
  const bool commands = p.Mode == TduxTCPMode::tcpmCommands;

  if (commands) {
    // No read thread yet: the command connects at once, on this thread.
    c.AddCommand(TduxTCPCommands::tcmActive);
    // Non-null right after the call, which proves the command ran on this thread.
    ASSERT_NE(c.Connection(), nullptr) << Rec.ErrorText();
  } else {
    ASSERT_TRUE(c.Connect(5000)) << Rec.ErrorText();
  }
  ASSERT_TRUE(Rec.WaitForConnects(1));
  const auto conn = c.Connection();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->Transport(), TduxTransport::trpTCP);
  // The GUID is 32 characters and stays the same from call to call.
  EXPECT_EQ(conn->GUID().size(), 32u);
  EXPECT_EQ(conn->GUID(), conn->GUID());
  EXPECT_EQ(conn->PeerIP(), "127.0.0.1");
  EXPECT_EQ(conn->PeerPort(), server.Port());
  EXPECT_NE(conn->LocalPort(), 0);
  EXPECT_EQ(conn->GetALPNProtocol(), "");

  // A payload far larger than one read step, to see it arrive whole and in order.
  std::string big(300000, '\0');
  // Repeats a to z, for example i=27 gives 'b'. Bytes lost or swapped between chunks would break
  // the comparison below.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string message = "hello|" + big + "|end";
  if (commands) {
    c.AddBytes(Bytes(message));
  } else {
    conn->Write(Bytes(message));
  }
  // Data arrives in many pieces, so the test waits for the tail before comparing the whole.
  ASSERT_TRUE(Rec.WaitForData("|end"));
  EXPECT_EQ(Rec.Data(), message);
  EXPECT_EQ(conn->BytesSent(), message.size());
  // Polled because the receive counter need not be updated by the time the data event has been
  // delivered.
  EXPECT_TRUE(Rec.Wait([&] { return conn->BytesReceived() == message.size(); }));

  // Activating while connected changes nothing.
  c.SetActive(true);
  EXPECT_EQ(c.Connection(), conn);

  if (commands) {
    // In command mode the disconnect goes through the queue too.
    c.AddCommand(TduxTCPCommands::tcmNotActive);
  } else {
    EXPECT_TRUE(c.Disconnect(5000));
  }
  ASSERT_TRUE(Rec.WaitForDisconnects(1));
  EXPECT_FALSE(c.Active());
  // The connection is cleared asynchronously after the disconnect event, hence the wait.
  EXPECT_TRUE(Rec.Wait([&] { return c.Connection() == nullptr; }));

  // Again: in command mode through the queue of the read thread that is still there; the write posted
  // right behind the connect runs after it.
  if (commands) {
    c.AddCommand(TduxTCPCommands::tcmActive);
    c.AddBytes(Bytes("again"));
  } else {
    ASSERT_TRUE(c.Connect(5000));
    c.Connection()->Write(Bytes("again"));
  }
  ASSERT_TRUE(Rec.WaitForConnects(2));
  ASSERT_TRUE(Rec.WaitForData("again"));
  // A fresh connection object, not the old one reused.
  EXPECT_NE(c.Connection(), conn);
  EXPECT_TRUE(Rec.Errors().empty()) << Rec.ErrorText();
}

// Five combinations of mode and event delivery; each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Modes, PlainEchoTest,
                         ::testing::Values(EchoCase{"DefaultAsync", TduxTCPMode::tcpmDefault, TwsNotifyEvent::neAsynchronous},
                                           EchoCase{"DefaultNoSync", TduxTCPMode::tcpmDefault, TwsNotifyEvent::neNoSync},
                                           EchoCase{"DefaultSync", TduxTCPMode::tcpmDefault, TwsNotifyEvent::neSynchronous},
                                           EchoCase{"CommandsAsync", TduxTCPMode::tcpmCommands, TwsNotifyEvent::neAsynchronous},
                                           EchoCase{"CommandsNoSync", TduxTCPMode::tcpmCommands, TwsNotifyEvent::neNoSync}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Errors ----------------------------------------------------------------------------------

TEST_F(TcpClientTest, RefusedConnectionReachesOnExceptionAndConnectAnswersFalse) {
  // Held so that nothing listens on it, which makes the connect refused.
  ReservedPort closed;
  TduxTCPClient c;
  Prepare(c, closed.Port());
  bool connected = true;
  EXPECT_NO_THROW(connected = c.Connect(5000));
  EXPECT_FALSE(connected);
  ASSERT_TRUE(Rec.WaitForErrors(1));
  // 111 is ECONNREFUSED on Linux, which appears in the text together with its message.
  EXPECT_THAT(Rec.Errors()[0], HasSubstr("Socket Error # 111"));
  EXPECT_THAT(Rec.Errors()[0], HasSubstr("Connection refused"));
  // The connect failed before any connection existed, so the error carries none.
  EXPECT_FALSE(Rec.ErrorHadConnection(0));
  // Activating fails the same way without throwing, and adds a second error.
  EXPECT_NO_THROW(c.SetActive(true));
  ASSERT_TRUE(Rec.WaitForErrors(2));
  EXPECT_EQ(Rec.Connects(), 0);
  EXPECT_FALSE(c.Active());
}

// The reserved .invalid domain never resolves. The error must name the host.
TEST_F(TcpClientTest, UnresolvableHostReachesOnException) {
  TduxTCPClient c;
  Prepare(c, 80);
  c.SetHost("no-such-host.invalid");
  EXPECT_FALSE(c.Connect(5000));
  ASSERT_TRUE(Rec.WaitForErrors(1));
  EXPECT_THAT(Rec.Errors()[0], HasSubstr("no-such-host.invalid"));
}

// With 0 the call does not wait and answers false, but the connect still goes on and completes in
// the background.
TEST_F(TcpClientTest, ConnectWithoutTimeoutAnswersFalseAndConnectsAnyway) {
  EchoServer server;
  server.Start();
  TduxTCPClient c;
  Prepare(c, server.Port());
  EXPECT_FALSE(c.Connect(0));
  ASSERT_TRUE(Rec.WaitForConnects(1));
  EXPECT_TRUE(c.Active());
}

// After CLOSE the peer must have closed the connection. That shows as exactly one error with the
// graceful-close text, carrying the connection, then the disconnect, in that order.
TEST_F(TcpClientTest, PeerCloseShowsAsReadExceptionThenDisconnect) {
  EchoServer server;
  server.Start();
  TduxTCPClient c;
  Prepare(c, server.Port());
  ASSERT_TRUE(c.Connect(5000));
  c.Connection()->Write(Bytes("CLOSE"));
  ASSERT_TRUE(Rec.WaitForDisconnects(1));
  ASSERT_EQ(Rec.Errors().size(), 1u);
  EXPECT_EQ(Rec.Errors()[0], RSConnectionClosedGracefully);
  EXPECT_TRUE(Rec.ErrorHadConnection(0));
  EXPECT_THAT(Rec.Order(), ::testing::ElementsAre("connect", "error", "disconnect"));
  EXPECT_TRUE(Rec.Wait([&] { return c.Connection() == nullptr; }));
  EXPECT_FALSE(c.Active());
}

// The connection object outlives the disconnect. Writing on it directly throws EIdNotConnected,
// while bytes queued in command mode are reported through OnException instead.
TEST_F(TcpClientTest, WriteAfterDisconnectFailsWithNotConnected) {
  EchoServer server;
  server.Start();
  TduxTCPClient c;
  c.SetTCPMode(TduxTCPMode::tcpmCommands);
  Prepare(c, server.Port());
  ASSERT_TRUE(c.Connect(5000));
  const auto conn = c.Connection();
  ASSERT_TRUE(c.Disconnect(5000));
  EXPECT_THROW(conn->Write(Bytes("x")), EIdNotConnected);
  // Posted while nothing is connected: the error path, not the caller.
  EXPECT_NO_THROW(c.AddBytes(Bytes("late")));
  ASSERT_TRUE(Rec.WaitForErrors(1));
  EXPECT_EQ(Rec.Errors()[0], RSNotConnected);
}

// The silent TLS server accepts the socket and never answers, so the handshake stalls. The connect
// runs on its own thread with a 20 s limit. The test waits until the socket is accepted but no
// connection is published, then deactivates from this thread. Connect must return false well
// before its limit.
TEST_F(TcpClientTest, DisconnectWhileConnectingEndsTheAttemptAtOnce) {
  // A peer that accepts and never answers keeps the TLS handshake waiting.
  TlsServer silent;
  TlsServerOptions o;
  o.Identity = &TestPKI::Instance().Localhost;
  o.Silent = true;
  silent.Start(o);
  TduxTCPClient c;
  Prepare(c, silent.Port());
  c.SetTLS(true);
  bool result = true;
  const auto start = std::chrono::steady_clock::now();
  std::thread connecting([&] { result = c.Connect(20000); });
  ASSERT_TRUE(Rec.Wait([&] { return silent.Accepted() >= 1 && c.Connection() == nullptr; }));
  c.SetActive(false);
  connecting.join();
  EXPECT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_FALSE(c.Active());
}

// 300 ms bounds the TLS handshake on its own. It runs out long before Connect's 10000 ms, and the
// error names the handshake.
TEST_F(TcpClientTest, ConnectTimeoutBoundsTheNegotiation) {
  TlsServer silent;
  TlsServerOptions o;
  o.Identity = &TestPKI::Instance().Localhost;
  o.Silent = true;
  silent.Start(o);
  TduxTCPClient c;
  Prepare(c, silent.Port());
  c.SetTLS(true);
  c.SetConnectTimeout(300);
  EXPECT_FALSE(c.Connect(10000));
  ASSERT_TRUE(Rec.WaitForErrors(1));
  // The message says which step ran out of time.
  EXPECT_EQ(Rec.Errors()[0], RSTLSHandshakeTimeout);
}

// ---- Event delivery --------------------------------------------------------------------------

class MessageClient : public TduxTCPClient {
public:
  using TduxTCPComponent::DoMessageReceived;
  using TduxTCPComponent::NotifyBinary;
};

// While queueing is on, nothing is delivered, not even when the dispatcher is pumped, so the
// messages are held by the client. Turning queueing off delivers all text messages first and then
// the binary ones, whatever the arrival order: M1, M2, then B1. QueueClear drops what is held, so
// M3 is never seen.
TEST_F(TcpClientTest, HeldMessagesComeTextFirstThenBinaryWhenQueueingStops) {
  MessageClient c;
  std::vector<std::string> seen;
  c.OnMessage = [&](TduxTCPConnection*, const std::string& aText) { seen.push_back("M:" + aText); };
  c.OnBinary = [&](TduxTCPConnection*, TduxBytesStream& aData) {
    seen.push_back("B:" + std::string(aData.Data().begin(), aData.Data().end()));
  };
  c.SetQueueMessages(true);
  c.DoMessageReceived(nullptr, "M1");
  TduxBytesStream b1(Bytes("B1"));
  c.NotifyBinary(nullptr, b1);
  c.DoMessageReceived(nullptr, "M2");
  // Pumping first shows the events are held by the client rather than waiting in the dispatcher.
  Scope.Dispatcher->PumpAll();
  EXPECT_TRUE(seen.empty());
  c.SetQueueMessages(false);
  EXPECT_THAT(seen, ::testing::ElementsAre("M:M1", "M:M2", "B:B1"));

  seen.clear();
  c.SetQueueMessages(true);
  c.DoMessageReceived(nullptr, "M3");
  Scope.Dispatcher->PumpAll();
  c.QueueClear();
  c.SetQueueMessages(false);
  EXPECT_TRUE(seen.empty());
}

// Events still pending in the dispatcher when their client is destroyed must be dropped when the
// dispatcher is pumped.
TEST_F(TcpClientTest, QueuedEventsOfADestroyedClientAreNotDelivered) {
  EchoServer server;
  server.Start();
  {
    TduxTCPClient c;
    Prepare(c, server.Port());
    ASSERT_TRUE(c.Connect(5000));
    c.Connection()->Write(Bytes("ping"));
    ASSERT_TRUE(Scope.Dispatcher->WaitForPending(2));  // the connect and the echo, not yet delivered
  }
  // Pumping after the client is gone delivers none of the two pending events.
  Scope.Dispatcher->PumpAll();
  EXPECT_EQ(Rec.Connects(), 0);
  EXPECT_EQ(Rec.Data(), "");
}

// In both modes a connected client with a 1 s heartbeat adds threads. Once the client leaves scope
// at the end of each loop pass, the count must be back at its starting value.
TEST_F(TcpClientTest, NoThreadIsLeftAfterDestruction) {
  EchoServer server;
  server.Start();
  const int before = ThreadCount();
  for (auto mode : {TduxTCPMode::tcpmDefault, TduxTCPMode::tcpmCommands}) {
    TduxTCPClient c;
    c.SetTCPMode(mode);
    c.SetNotifyEvents(TwsNotifyEvent::neNoSync);
    TduxTCPHeartBeat_Options hb;
    hb.Enabled = true;
    hb.Interval = 1;
    c.SetHeartBeat(hb);
    Prepare(c, server.Port());
    ASSERT_TRUE(c.Connect(5000));
    EXPECT_TRUE(c.HeartBeatRunning());
    EXPECT_GT(ThreadCount(), before);
  }
  EXPECT_EQ(ThreadCount(), before);
}

// ---- End of frame ----------------------------------------------------------------------------

class FrameConnection : public TduxTCPConnection_Base {
public:
  // A connection without a socket. DeliverBytes feeds bytes as if read, Write and DisconnectPeer
  // do nothing, and each binary message is kept for comparison.
  FrameConnection() : TduxTCPConnection_Base(TduxTransport::trpTCP) {
    OnBinaryReceived = [this](TduxTCPConnection_Base&, TduxBytesStream& aData) {
      Messages.emplace_back(aData.Data().begin(), aData.Data().end());
    };
  }
  using TduxTCPConnection_Base::DeliverBytes;
  void Write(const TBytes&) override {}
  void DisconnectPeer() override {}
  std::vector<std::string> Messages;

protected:
  // No address information exists without a socket.
  TAddressInfo ReadAddressInfo() const override { return {}; }
};

struct FrameCase {
  const char* Name;
  TtcpEOFScanBuffer Mode;
  std::string Marker;
  std::vector<std::string> Reads;
  std::vector<std::string> Expected;
};

void PrintTo(const FrameCase& aCase, std::ostream* aOut) { *aOut << aCase.Name; }

class EndOfFrameTest : public ::testing::TestWithParam<FrameCase> {};

// Feeds each read in order and compares the messages that came out; bytes still held at the end
// are not in Messages.
TEST_P(EndOfFrameTest, SplitsReadsIntoMessages) {
  const auto& p = GetParam();
  auto conn = std::make_shared<FrameConnection>();
  conn->SetTCPEndOfFrameScanBuffer(p.Mode);
  conn->SetTCPEndOfFrame(Bytes(p.Marker));
  for (const auto& r : p.Reads) conn->DeliverBytes(Bytes(r));
  EXPECT_EQ(conn->Messages, p.Expected);
}

// LatestBytes holds "ab\r\ncd" because the read does not end with the marker, then delivers
// "ab\r\ncdef\r\n" when "ef\r\n" does, and keeps "gh". AllBytes cuts "ab\r\n" and keeps "cd". The
// next read gives "cdef\r\n" and "\r\n" and keeps "g". "h\r" has no full marker, and the final
// "\n" completes "gh\r\n". With an empty marker each read passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Modes, EndOfFrameTest,
    ::testing::Values(
        FrameCase{"NoneDeliversEachRead", TtcpEOFScanBuffer::eofScanNone, "\r\n", {"ab\r\ncd", "ef"}, {"ab\r\ncd", "ef"}},
        FrameCase{"LatestBytesWaitsForAReadEndingWithTheMarker",
                  TtcpEOFScanBuffer::eofScanLatestBytes,
                  "\r\n",
                  {"ab\r\ncd", "ef\r\n", "gh"},
                  {"ab\r\ncdef\r\n"}},
        FrameCase{"AllBytesCutsAtEveryMarkerEvenAcrossReads",
                  TtcpEOFScanBuffer::eofScanAllBytes,
                  "\r\n",
                  {"ab\r\ncd", "ef\r\n\r\ng", "h\r", "\n"},
                  {"ab\r\n", "cdef\r\n", "\r\n", "gh\r\n"}},
        FrameCase{"AllBytesWithOneByteMarkerKeepsTheRest", TtcpEOFScanBuffer::eofScanAllBytes, "\n", {"a\nb\nc"}, {"a\n", "b\n"}},
        FrameCase{"NoMarkerDeliversEachRead", TtcpEOFScanBuffer::eofScanAllBytes, "", {"a", "b"}, {"a", "b"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- Traffic log and throttle ----------------------------------------------------------------

TEST_F(TcpClientTest, LogFileHoldsTheRawTrafficWithCredentialsMasked) {
  // The raw request carries a bearer token and a client secret. The log must keep the traffic,
  // line breaks and field names, but mask both secret values.
  EchoServer server;
  server.Start();
  TempDir dir;
  const std::string logName = dir.File("traffic.log");
  TduxTCPClient c;
  Prepare(c, server.Port());
  TduxTCPLogFile log;
  log.Enabled = true;
  log.FileName = logName;
  c.SetLogFile(log);
  ASSERT_TRUE(c.Connect(5000));
  const std::string request =
      "POST /token HTTP/1.1\r\nAuthorization: Bearer s3cr3t-token-value\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
      "grant_type=refresh_token&client_secret=hush-hush-secret";
  c.Connection()->Write(Bytes(request));
  ASSERT_TRUE(Rec.WaitForData("hush-hush-secret"));
  ASSERT_TRUE(c.Disconnect(5000));
  ASSERT_TRUE(Rec.WaitForDisconnects(1));

  const std::string text = ReadFile(logName);
  // The log records the state changes and each send and receive along with the data.
  EXPECT_THAT(text, HasSubstr("Stat Connected.\r\n"));
  EXPECT_THAT(text, HasSubstr("Sent "));
  EXPECT_THAT(text, HasSubstr("Recv "));
  EXPECT_THAT(text, HasSubstr("Stat Disconnected.\r\n"));
  // Line breaks inside the data are written as they are.
  EXPECT_THAT(text, HasSubstr("POST /token HTTP/1.1\r\nAuthorization: "));
  EXPECT_THAT(text, HasSubstr("grant_type=refresh_token"));
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t-token-value")));
  EXPECT_THAT(text, Not(HasSubstr("hush-hush-secret")));
}

// 64000 bits per second is 8000 bytes per second. The 4001 bytes take about half a second each
// way, so the echo cannot complete in under 450 ms; only this lower bound is checked.
TEST_F(TcpClientTest, ThrottleHoldsTheTrafficToItsRate) {
  EchoServer server;
  server.Start();
  TduxTCPClient c;
  Prepare(c, server.Port());
  TduxTCPThrottle throttle;
  throttle.Enabled = true;
  throttle.BitsPerSec = 64000;  // 8000 bytes a second, each way
  c.SetThrottle(throttle);
  ASSERT_TRUE(c.Connect(5000));
  const std::string payload(4000, 'x');
  const auto start = std::chrono::steady_clock::now();
  c.Connection()->Write(Bytes(payload + "!"));
  ASSERT_TRUE(Rec.WaitForData("!"));
  // Half a second out and about as long back in.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_EQ(Rec.Data(), payload + "!");
}

// ---- Watchdog and heartbeat ------------------------------------------------------------------

TEST_F(TcpClientTest, WatchDogAttemptsFollowTheLimitAndCountOverTheClientsLife) {
  // The target is closed and the watchdog ticks every second with a limit of 2 attempts.
  // Activation fails (error 1), tick 1 fails (2) and tick 2 fails (3), and then the watchdog stops
  // with the count at 2. The 1300 ms wait covers more than one interval with no further error. The
  // next activation fails (4), one tick fails (5), and the count of 3 is past the limit.
  ReservedPort closed;
  TduxTCPClient c;
  Prepare(c, closed.Port());
  TduxTCPWatchDog_Options wd;
  wd.Enabled = true;
  wd.Interval = 1;
  wd.Attempts = 2;
  c.SetWatchDog(wd);
  c.SetActive(true);
  ASSERT_TRUE(Rec.WaitForErrors(1));
  EXPECT_TRUE(c.WatchDogRunning());
  // One failed activation and one failed reconnect per tick, then the watchdog stops.
  ASSERT_TRUE(Rec.Wait([&] { return !c.WatchDogRunning() && Rec.Errors().size() >= 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(c.WatchDogAttempts(), 2);
  EXPECT_EQ(Rec.Errors().size(), 3u);
  EXPECT_FALSE(Rec.Wait([&] { return Rec.Errors().size() > 3; }, std::chrono::milliseconds(1300)));

  // The count is kept: a later failed activation arms it again, and it stops after its next tick.
  c.SetActive(true);
  EXPECT_TRUE(c.WatchDogRunning());
  ASSERT_TRUE(Rec.Wait([&] { return !c.WatchDogRunning() && Rec.Errors().size() >= 5; }, std::chrono::seconds(20)));
  EXPECT_EQ(c.WatchDogAttempts(), 3);
  EXPECT_EQ(Rec.Errors().size(), 5u);

  // Deactivating without a connection only stops the watchdog.
  c.SetActive(true);
  EXPECT_TRUE(c.WatchDogRunning());
  c.SetActive(false);
  EXPECT_FALSE(c.WatchDogRunning());
}

// Run once per TCP mode.
class WatchDogReconnectTest : public TcpClientTest, public ::testing::WithParamInterface<TduxTCPMode> {};

// The first activation fails and arms the watchdog. Once the server listens on the same port, a
// tick connects. After the server stops, the disconnect arms the watchdog again. A Disconnect of
// the client's own leaves it stopped.
TEST_P(WatchDogReconnectTest, ReconnectsOnItsOwnWhenTheServerComesBack) {
  // Held while the server is down, so that nothing else can take it in between.
  ReservedPort reserved;
  const uint16_t port = reserved.Port();
  TduxTCPClient c;
  c.SetTCPMode(GetParam());
  Prepare(c, port);
  TduxTCPWatchDog_Options wd;
  wd.Enabled = true;
  wd.Interval = 1;
  c.SetWatchDog(wd);
  c.SetActive(true);
  ASSERT_TRUE(Rec.WaitForErrors(1));
  EchoServer server;
  server.Start(port);
  ASSERT_TRUE(Rec.WaitForConnects(1)) << Rec.ErrorText();
  // A successful reconnect stops the watchdog.
  EXPECT_TRUE(Rec.Wait([&] { return !c.WatchDogRunning(); }));
  c.Connection()->Write(Bytes("one"));
  ASSERT_TRUE(Rec.WaitForData("one"));

  // The server goes away: a read exception, the disconnect, and the watchdog is armed again.
  server.Stop();
  ASSERT_TRUE(Rec.WaitForDisconnects(1));
  EXPECT_TRUE(Rec.Wait([&] { return c.WatchDogRunning(); }));
  server.Start(port);
  ASSERT_TRUE(Rec.WaitForConnects(2)) << Rec.ErrorText();
  c.Connection()->Write(Bytes("two"));
  ASSERT_TRUE(Rec.WaitForData("two"));

  // A disconnect of our own is not undone.
  ASSERT_TRUE(c.Disconnect(5000));
  ASSERT_TRUE(Rec.WaitForDisconnects(2));
  // Exactly two connects: the watchdog did not bring the connection back after the client's own
  // disconnect.
  EXPECT_FALSE(c.WatchDogRunning());
  EXPECT_EQ(Rec.Connects(), 2);
}

// Tests are named after the mode through ModeName.
INSTANTIATE_TEST_SUITE_P(Modes, WatchDogReconnectTest,
                         ::testing::Values(TduxTCPMode::tcpmDefault, TduxTCPMode::tcpmCommands),
                         [](const auto& info) { return ModeName(info.param); });

// With a 1 s interval, each tick calls OnHeartBeat, which writes "beat;". Two echoed beats in a
// row prove it repeats. The heartbeat runs only between connect and disconnect.
TEST_F(TcpClientTest, HeartBeatTicksWhileConnected) {
  EchoServer server;
  server.Start();
  TduxTCPClient c;
  Prepare(c, server.Port());
  TduxTCPHeartBeat_Options hb;
  hb.Enabled = true;
  hb.Interval = 1;
  c.SetHeartBeat(hb);
  c.OnHeartBeat = [](TduxTCPConnectionClient* aConnection) { aConnection->Write(Bytes("beat;")); };
  EXPECT_FALSE(c.HeartBeatRunning());
  ASSERT_TRUE(c.Connect(5000));
  EXPECT_TRUE(c.HeartBeatRunning());
  ASSERT_TRUE(Rec.WaitForData("beat;beat;"));
  ASSERT_TRUE(c.Disconnect(5000));
  EXPECT_FALSE(c.HeartBeatRunning());
}

TEST_F(TcpClientTest, SocketOptionsAreApplied) {
  EchoServer server;
  server.Start();
  TduxTCPClient c;
  Prepare(c, server.Port());
  // With the same value as both minimum and maximum, the client can only bind this local port.
  const uint16_t local = FreePort();
  c.SetBoundPortMin(local);
  c.SetBoundPortMax(local);
  TduxTCPKeepAlive ka;
  ka.Enabled = true;
  ka.Time = 2000;
  c.SetTCPKeepAlive(ka);
  c.SetWriteTimeout(2000);
  c.SetLingerState(0);
  ASSERT_TRUE(c.Connect(5000)) << Rec.ErrorText();
  // Only the bound port is checked directly; the keepalive, write timeout and linger settings must
  // simply not stop the connect and the echo.
  EXPECT_EQ(c.Connection()->LocalPort(), local);
  c.Connection()->Write(Bytes("alive"));
  EXPECT_TRUE(Rec.WaitForData("alive"));
}

}  // namespace
