// The redirect listener over loopback: what reaches the handler, what the client gets back, and how the
// server behaves against clients that hold on, trickle or overflow, and when it is stopped from inside its
// own handler.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "duxWS_HTTPServer.h"
#include "listener_test_support.h"

namespace {

using namespace std::chrono_literals;
using TParams = std::vector<std::pair<std::string, std::string>>;

// Uses the monotonic clock, so changes to the wall clock cannot upset the timing checks.
double SecondsSince(std::chrono::steady_clock::time_point aStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

// Each test gets a fresh server. Handlers, limits and timeouts are set before Start, which binds
// and activates it.
class ListenerTest : public ::testing::Test {
protected:
  void SetUp() override { FServer = std::make_unique<TduxWSHTTPServer>(); }

  // Port 0 lets the system pick a free port, and BoundPorts reports the port actually bound. at(0)
  // throws if nothing was bound.
  uint16_t Start() {
    FServer->Bindings().Add("127.0.0.1", 0);
    FServer->SetActive(true);
    return FServer->BoundPorts().at(0);
  }

  // What the handler saw, guarded because the handler runs on the connection's thread.
  struct TSeen {
    std::mutex Lock;
    int Calls = 0;
    TduxIdHTTPRequestInfo Request;
    std::vector<uint16_t> PeerPorts;
  };

  // The handler copies what it saw under FSeen.Lock. Tests read FSeen only after the reply has
  // arrived and under the same lock.
  void RecordAndAnswer(const std::string& aText) {
    FServer->OnCommandGet = [this, aText](TduxIdContext& aContext, TduxIdHTTPRequestInfo& aRequest,
                                          TduxIdHTTPResponseInfo& aResponse) {
      std::lock_guard lock(FSeen.Lock);
      ++FSeen.Calls;
      FSeen.Request = aRequest;
      FSeen.PeerPorts.push_back(aContext.PeerPort);
      aResponse.ContentText = aText;
    };
  }

  // A handler that holds each request until Release, then answers aText.
  struct THeld {
    // Inside is set by the handler and Released by the test. Both waits use predicates, so a
    // notification sent before the other side starts waiting is not lost.
    std::mutex Lock;
    std::condition_variable Changed;
    bool Inside = false, Released = false;
    // Whether a request reached the handler within 10 s.
    bool WaitInside() {
      std::unique_lock g(Lock);
      // Bounded to 10 s, so a server that never calls the handler fails the test instead of
      // hanging it.
      return Changed.wait_for(g, std::chrono::seconds(10), [&] { return Inside; });
    }
    void Release() {
      {
        std::lock_guard g(Lock);
        Released = true;
      }
      Changed.notify_all();
    }
  };
  // The handler announces itself, then blocks on its connection's thread until Release. This lets
  // tests act while a request is known to be inside the handler.
  void HoldAndAnswer(const std::string& aText) {
    FServer->OnCommandGet = [this, aText](TduxIdContext&, TduxIdHTTPRequestInfo&, TduxIdHTTPResponseInfo& aResponse) {
      std::unique_lock g(FHeld.Lock);
      FHeld.Inside = true;
      FHeld.Changed.notify_all();
      FHeld.Changed.wait(g, [&] { return FHeld.Released; });
      aResponse.ContentText = aText;
    };
  }

  TSeen FSeen;
  THeld FHeld;
  // Declared last, so it is destroyed first: the server and its handler threads go before FSeen
  // and FHeld, which the handlers use.
  std::unique_ptr<TduxWSHTTPServer> FServer;
};

// The handler gets the raw query in QueryParams ("a%2Fb") and the decoded pairs in Params ("a/b").
// The lowercase name "host" finds the Host header that Fetch sends.
TEST_F(ListenerTest, RedirectQueryReachesHandlerDecoded) {
  RecordAndAnswer("ok");
  const uint16_t port = Start();
  const TTestReply reply = Fetch(port, "/?code=a%2Fb&state=X");
  ASSERT_TRUE(reply.Received);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "ok");
  EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
  std::lock_guard lock(FSeen.Lock);
  EXPECT_EQ(FSeen.Request.Command, "GET");
  EXPECT_EQ(FSeen.Request.Document, "/");
  EXPECT_EQ(FSeen.Request.QueryParams, "code=a%2Fb&state=X");
  EXPECT_EQ(FSeen.Request.Params, (TParams{{"code", "a/b"}, {"state", "X"}}));
  EXPECT_EQ(FSeen.Request.RemoteIP, "127.0.0.1");
  EXPECT_EQ(FSeen.Request.RawHeader("host"), "127.0.0.1");
}

// Setting only the status still produces the standard reason phrase and an explicit Content-Length
// of 0. The 22 characters compared are exactly "HTTP/1.1 404 Not Found".
TEST_F(ListenerTest, HandlerStatusWithoutTextSendsEmptyBody) {
  FServer->OnCommandGet = [](TduxIdContext&, TduxIdHTTPRequestInfo&, TduxIdHTTPResponseInfo& aResponse) {
    aResponse.ResponseNo = 404;
  };
  const TTestReply reply = Fetch(Start(), "/favicon.ico");
  ASSERT_TRUE(reply.Received);
  EXPECT_EQ(reply.Status, 404);
  EXPECT_EQ(reply.Head.substr(0, 22), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(reply.Header("Content-Length"), "0");
  EXPECT_TRUE(reply.Body.empty());
}

// An exception from std::exception sends its what() text as the body, and any other exception
// sends a generic text. Whatever the handler had already put in the response, body and custom
// headers alike, is dropped.
TEST_F(ListenerTest, HandlerExceptionsBecome500) {
  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    std::string Body;
  };
  const std::vector<TCase> cases = {
      {"std exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"other exception", [] { throw 42; }, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh server per case, so each Start begins from one binding on an inactive server. c is
    // captured by reference, which holds because Fetch waits for the reply before the loop moves
    // on.
    FServer = std::make_unique<TduxWSHTTPServer>();
    FServer->OnCommandGet = [&c](TduxIdContext&, TduxIdHTTPRequestInfo&, TduxIdHTTPResponseInfo& aResponse) {
      aResponse.ContentText = "partial";
      aResponse.CustomHeaders.emplace_back("X-Partial", "1");
      c.Raise();
    };
    const TTestReply reply = Fetch(Start(), "/");
    ASSERT_TRUE(reply.Received);
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, c.Body);
    EXPECT_NE(reply.Header("Content-Type").find("charset=utf-8"), std::string::npos);
    EXPECT_FALSE(reply.HasHeader("X-Partial"));
  }
}

TEST_F(ListenerTest, NoHandlerAnswers404) {
  const TTestReply reply = Fetch(Start(), "/");
  ASSERT_TRUE(reply.Received);
  EXPECT_EQ(reply.Status, 404);
}

// A custom header whose value holds CR LF is dropped whole, so neither it nor the line it would
// inject appears. The 21 compared characters include "\r" to pin the reason phrase to exactly
// "Created".
TEST_F(ListenerTest, ResponseCarriesTypeCharsetAndCustomHeaders) {
  FServer->OnCommandGet = [](TduxIdContext&, TduxIdHTTPRequestInfo&, TduxIdHTTPResponseInfo& aResponse) {
    aResponse.ResponseNo = 201;
    aResponse.ContentText = "{}";
    aResponse.ContentType = "application/json";
    aResponse.CharSet = "iso-8859-1";
    aResponse.CustomHeaders.emplace_back("X-One", "1");
    aResponse.CustomHeaders.emplace_back("X-Split", "a\r\nInjected: yes");
  };
  const TTestReply reply = Fetch(Start(), "/");
  ASSERT_TRUE(reply.Received);
  EXPECT_EQ(reply.Head.substr(0, 21), "HTTP/1.1 201 Created\r");
  EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=iso-8859-1");
  EXPECT_EQ(reply.Header("X-One"), "1");
  EXPECT_FALSE(reply.HasHeader("X-Split"));
  EXPECT_FALSE(reply.HasHeader("Injected"));
  EXPECT_EQ(reply.Body, "{}");
}

// A HEAD reply advertises the GET body length (12 for "twelve bytes") but sends no body.
// Read(true) therefore ignores Content-Length, and the handler runs for both requests.
TEST_F(ListenerTest, HeadGetsHeadersWithoutBody) {
  RecordAndAnswer("twelve bytes");
  const uint16_t port = Start();
  TTestConnection connection(port);
  ASSERT_TRUE(connection.Send("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n"));
  const TTestReply head = connection.Read(true);
  ASSERT_TRUE(head.Received);
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "12");
  // Had a body followed the head, it would stand where this second answer's status line is read.
  ASSERT_TRUE(connection.Send("GET /page HTTP/1.1\r\nHost: x\r\n\r\n"));
  const TTestReply get = connection.Read();
  ASSERT_TRUE(get.Received);
  EXPECT_EQ(get.Status, 200);
  EXPECT_EQ(get.Body, "twelve bytes");
  std::lock_guard lock(FSeen.Lock);
  EXPECT_EQ(FSeen.Calls, 2);
}

// Methods other than GET and HEAD are refused with 405 and an Allow header before the handler is
// reached, so Calls stays 0.
TEST_F(ListenerTest, OtherMethodsGet405WithoutTheHandler) {
  RecordAndAnswer("ok");
  const uint16_t port = Start();
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    TTestConnection connection(port);
    ASSERT_TRUE(connection.Send(std::string(method) + " / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
    const TTestReply reply = connection.Read();
    ASSERT_TRUE(reply.Received);
    EXPECT_EQ(reply.Status, 405);
    EXPECT_EQ(reply.Header("Allow"), "GET, HEAD");
  }
  std::lock_guard lock(FSeen.Lock);
  EXPECT_EQ(FSeen.Calls, 0);
}

// Equal peer ports in both handler calls prove that both requests travelled on one TCP connection.
// No Connection header is sent while the connection is kept alive, and "close" is echoed when the
// client asks for it, after which the server closes.
TEST_F(ListenerTest, KeepAliveServesTwoRequestsOnOneConnection) {
  RecordAndAnswer("ok");
  const uint16_t port = Start();
  TTestConnection connection(port);
  // The first carries a small body, which is read and dropped, not taken for the next request.
  ASSERT_TRUE(connection.Send("GET /one HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  const TTestReply first = connection.Read();
  ASSERT_TRUE(first.Received);
  EXPECT_FALSE(first.HasHeader("Connection"));
  ASSERT_TRUE(connection.Send("GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const TTestReply second = connection.Read();
  ASSERT_TRUE(second.Received);
  EXPECT_EQ(second.Header("Connection"), "close");
  EXPECT_TRUE(connection.WaitClosed(5000));
  std::lock_guard lock(FSeen.Lock);
  EXPECT_EQ(FSeen.Calls, 2);
  EXPECT_EQ(FSeen.Request.Document, "/two");
  ASSERT_EQ(FSeen.PeerPorts.size(), 2u);
  EXPECT_EQ(FSeen.PeerPorts[0], FSeen.PeerPorts[1]);
}

// Only the head is sent: the declared length of 10,000,000 is refused from the head alone, and the
// server closes afterwards.
TEST_F(ListenerTest, OversizedBodyGets413) {
  RecordAndAnswer("ok");
  TTestConnection connection(Start());
  ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n"));
  const TTestReply reply = connection.Read();
  ASSERT_TRUE(reply.Received);
  EXPECT_EQ(reply.Status, 413);
  EXPECT_TRUE(connection.WaitClosed(5000));
}

// If binding the IPv6 loopback throws, the test is skipped rather than failed. BoundPorts lists
// one port per binding in the order added, so ports[1] belongs to ::1.
TEST_F(ListenerTest, PortZeroBindsFreePortsPerBinding) {
  RecordAndAnswer("ok");
  EXPECT_TRUE(FServer->BoundPorts().empty());
  FServer->Bindings().Add("127.0.0.1", 0);
  FServer->Bindings().Add("::1", 0);
  try {
    FServer->SetActive(true);
  } catch (const EduxHTTPServerException& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  const std::vector<uint16_t> ports = FServer->BoundPorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], 0);
  EXPECT_NE(ports[1], 0);
  EXPECT_TRUE(Fetch(ports[0], "/").Received);
  TTestConnection v6(ports[1], "::1");
  ASSERT_TRUE(v6.Connected());
  ASSERT_TRUE(v6.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(v6.Read().Body, "ok");
  std::lock_guard lock(FSeen.Lock);
  EXPECT_EQ(FSeen.Request.RemoteIP, "::1");
}

// A probe server finds a free port and releases it. A binding port of -1 then means the server's
// default port set by SetPort.
TEST_F(ListenerTest, DefaultPortForBindingMinusOne) {
  TduxWSHTTPServer probe;
  probe.Bindings().Add("127.0.0.1", 0);
  probe.SetActive(true);
  const uint16_t port = probe.BoundPorts().at(0);
  probe.SetActive(false);
  FServer->SetPort(port);
  FServer->Bindings().Add("127.0.0.1", -1);
  FServer->SetActive(true);
  EXPECT_EQ(FServer->BoundPorts(), std::vector<uint16_t>{port});
}

// Clear is needed before adding the same address again, because the old binding list survives
// deactivation.
TEST_F(ListenerTest, ReactivationRebindsThePortItJustLeft) {
  RecordAndAnswer("ok");
  const uint16_t port = Start();
  // The server closes these connections first, which leaves them waiting out TIME_WAIT on its port.
  for (int i = 0; i < 3; ++i) {
    TTestConnection connection(port);
    ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(connection.Read().Received);
    ASSERT_TRUE(connection.WaitClosed(5000));
  }
  FServer->SetActive(false);
  FServer->Bindings().Clear();
  FServer->Bindings().Add("127.0.0.1", port);
  FServer->SetActive(true);
  EXPECT_EQ(FServer->BoundPorts(), std::vector<uint16_t>{port});
  EXPECT_EQ(Fetch(port, "/").Body, "ok");
}

// The failing server throws with a message naming address and port, stays inactive with no ports,
// and leaves the first server running.
TEST_F(ListenerTest, PortInUseRaisesAndStaysInactive) {
  const uint16_t port = Start();
  TduxWSHTTPServer second;
  second.Bindings().Add("127.0.0.1", port);
  try {
    second.SetActive(true);
    FAIL() << "no exception";
  } catch (const EduxHTTPServerException& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos) << e.what();
  }
  EXPECT_FALSE(second.Active());
  EXPECT_TRUE(second.BoundPorts().empty());
  EXPECT_TRUE(FServer->Active());
}

TEST_F(ListenerTest, NoBindingsRaises) {
  EXPECT_THROW(FServer->SetActive(true), EduxHTTPServerException);
  EXPECT_FALSE(FServer->Active());
}

// The request line is 1 MiB. The server answers 414 and closes after reading only up to its limit,
// so a Send on this thread could stall. It runs on its own thread and its result is ignored. Calls
// is 1 because only the later Fetch reaches the handler.
TEST_F(ListenerTest, HugeRequestLineGets414AndServerServesOthers) {
  RecordAndAnswer("ok");
  const uint16_t port = Start();
  TTestConnection connection(port);
  std::string line = "GET /" + std::string(1024 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // The server answers and closes after reading only its limit, so the rest may not be taken any more.
  std::thread sender([&connection, &line] { connection.Send(line); });
  const TTestReply reply = connection.Read();
  sender.join();
  ASSERT_TRUE(reply.Received);
  EXPECT_EQ(reply.Status, 414);
  EXPECT_EQ(Fetch(port, "/").Body, "ok");
  std::lock_guard lock(FSeen.Lock);
  EXPECT_EQ(FSeen.Calls, 1);
}

// Six headers exceed MaxHeaderCount 5, and a 2000-byte value exceeds MaxHeaderBytes 1024. Each
// gets 431 and a closed connection.
TEST_F(ListenerTest, HeaderLimitsGet431) {
  RecordAndAnswer("ok");
  FServer->MaxHeaderCount = 5;
  FServer->MaxHeaderBytes = 1024;
  const uint16_t port = Start();
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 6; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  const std::vector<std::string> requests = {
      many + "\r\n",
      "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n",
  };
  for (const auto& request : requests) {
    TTestConnection connection(port);
    ASSERT_TRUE(connection.Send(request));
    const TTestReply reply = connection.Read();
    ASSERT_TRUE(reply.Received);
    EXPECT_EQ(reply.Status, 431);
    EXPECT_TRUE(connection.WaitClosed(5000));
  }
}

// RequestTimeout is in milliseconds. With 500, a silent connection and one with an unfinished head
// are both closed after at least about 0.4 s, the trickling one with no bytes sent back.
TEST_F(ListenerTest, IncompleteRequestIsClosedWithinRequestTimeout) {
  RecordAndAnswer("ok");
  FServer->RequestTimeout = 500;
  const uint16_t port = Start();
  const auto start = std::chrono::steady_clock::now();
  TTestConnection silent(port);
  TTestConnection trickling(port);
  ASSERT_TRUE(trickling.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  std::string received;
  EXPECT_TRUE(trickling.WaitClosed(10000, &received));
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(silent.WaitClosed(10000));
  const double elapsed = SecondsSince(start);
  EXPECT_GE(elapsed, 0.4);
  EXPECT_LT(elapsed, 5.0);
}

// After a reply, an idle kept-alive connection is closed once KeepAliveTimeout (300 ms) has
// passed.
TEST_F(ListenerTest, KeptAliveConnectionClosedAfterKeepAliveTimeout) {
  RecordAndAnswer("ok");
  FServer->KeepAliveTimeout = 300;
  TTestConnection connection(Start());
  ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(connection.Read().Received);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.WaitClosed(10000));
  EXPECT_LT(SecondsSince(start), 5.0);
}

// Connections that never send a byte must not keep the browser's redirect out (nor hold the listener
// beyond MaxConnections): each newcomer closes the one that has waited longest.
TEST_F(ListenerTest, IdleConnectionsMakeRoomForNewOnesAndDeactivationIsPrompt) {
  // With 200 idle connections and MaxConnections 64, the server keeps the newest 64 and closes 200
  // - 64 = 136, which are indexes 0 to 135.
  RecordAndAnswer("ok");
  FServer->MaxConnections = 64;
  FServer->RequestTimeout = 600000;  // far beyond the test: only making room can close them
  const uint16_t port = Start();
  std::vector<std::unique_ptr<TTestConnection>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<TTestConnection>(port));
    ASSERT_TRUE(idle.back()->Connected());
  }
  // The server keeps MaxConnections of them, the newest: the 136 oldest are closed, each without a word.
  std::vector<bool> closed(idle.size(), false);
  int closedCount = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (closedCount < 136 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polls;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (!closed[i]) {
        polls.push_back({idle[i]->Fd(), POLLIN, 0});
        which.push_back(i);
      }
    }
    // A one-second poll timeout re-checks the 30 s deadline. Each readable socket must then reach
    // end of file, because WaitClosed fails if only data arrives.
    if (::poll(polls.data(), polls.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      EXPECT_TRUE(idle[which[k]]->WaitClosed(1000)) << "sent something instead of closing";
      closed[which[k]] = true;
      ++closedCount;
    }
  }
  ASSERT_EQ(closedCount, 136);
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_EQ(closed[i], i < 136) << "connection " << i;

  // A real request is served at once while they hold on (the oldest of them makes room) ...
  const TTestReply reply = Fetch(port, "/?code=c&state=s");
  EXPECT_TRUE(reply.Received);
  EXPECT_EQ(reply.Body, "ok");
  // The real request pushes out the oldest idle connection left, index 136.
  EXPECT_TRUE(idle[136]->WaitClosed(10000));

  const auto stop = std::chrono::steady_clock::now();
  FServer->SetActive(false);
  EXPECT_LT(SecondsSince(stop), 5.0);
  // Deactivation must return within 5 s and close every remaining idle connection, 137 to 199.
  for (std::size_t i = 137; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->WaitClosed(5000));
}

// With room for two connections, the third arrival closes the half-sent one. The fourth arrival
// then finds only the request held in the handler and the idle third connection, and the third is
// the one closed.
TEST_F(ListenerTest, MakingRoomCutsAHalfSentRequestButNeverOneInTheHandler) {
  HoldAndAnswer("answered");
  FServer->MaxConnections = 2;
  FServer->RequestTimeout = 600000;
  const uint16_t port = Start();
  TTestConnection trickling(port);
  ASSERT_TRUE(trickling.Send("GET / HTTP/1.1\r\n"));
  TTestConnection browser(port);
  ASSERT_TRUE(browser.Send("GET /?code=c HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(FHeld.WaitInside());
  TTestConnection third(port);
  EXPECT_TRUE(trickling.WaitClosed(10000));
  TTestConnection fourth(port);
  EXPECT_TRUE(third.WaitClosed(10000)) << "the request in the handler was the one to make room";
  FHeld.Release();
  const TTestReply reply = browser.Read();
  ASSERT_TRUE(reply.Received);
  EXPECT_EQ(reply.Body, "answered");
}

// The handler stops its own server and must still send its answer, marked Connection: close.
// Kept-alive and silent connections are cut within 5 s, the listening socket is gone so a new
// connect fails, and new bindings plus Start serve again.
TEST_F(ListenerTest, DeactivationFromInsideHandler) {
  FServer->OnCommandGet = [this](TduxIdContext&, TduxIdHTTPRequestInfo& aRequest, TduxIdHTTPResponseInfo& aResponse) {
    if (aRequest.Document == "/stop") {
      FServer->SetActive(false);
      aResponse.ResponseNo = 500;
      aResponse.ContentText = "stopped";
    } else {
      aResponse.ContentText = "ok";
    }
  };
  FServer->RequestTimeout = 60000;
  FServer->KeepAliveTimeout = 60000;
  const uint16_t port = Start();
  TTestConnection keptAlive(port);
  ASSERT_TRUE(keptAlive.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(keptAlive.Read().Body, "ok");
  TTestConnection silent(port);
  ASSERT_TRUE(silent.Connected());

  const auto start = std::chrono::steady_clock::now();
  TTestConnection stopper(port);
  ASSERT_TRUE(stopper.Send("GET /stop HTTP/1.1\r\nHost: x\r\n\r\n"));
  const TTestReply reply = stopper.Read();
  ASSERT_TRUE(reply.Received);
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body, "stopped");
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_TRUE(stopper.WaitClosed(5000));
  EXPECT_TRUE(keptAlive.WaitClosed(5000));
  EXPECT_TRUE(silent.WaitClosed(5000));
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_FALSE(FServer->Active());
  EXPECT_TRUE(FServer->BoundPorts().empty());
  TTestConnection late(port);
  EXPECT_FALSE(late.Connected());

  // Fresh bindings, as the OAuth2 client makes them, and the server serves again.
  FServer->Bindings().Clear();
  const uint16_t again = Start();
  EXPECT_EQ(Fetch(again, "/").Body, "ok");
}

// The silent connection must close before Release, so deactivation cuts idle connections without
// waiting for the held handler. The stopper thread is joined only after the reply.
TEST_F(ListenerTest, DeactivationFromAnotherThreadLetsARunningHandlerAnswer) {
  // The sign-in ends the listener from the thread that waited for the token while the browser's request is
  // still in the handler: the browser must still get its page; idle connections are cut.
  HoldAndAnswer("signed in");
  FServer->RequestTimeout = 60000;
  FServer->KeepAliveTimeout = 60000;
  const uint16_t port = Start();
  TTestConnection silent(port);
  ASSERT_TRUE(silent.Connected());
  TTestConnection browser(port);
  ASSERT_TRUE(browser.Send("GET /?code=c HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(FHeld.WaitInside());
  std::thread stopper([&] { FServer->SetActive(false); });
  EXPECT_TRUE(silent.WaitClosed(5000));
  FHeld.Release();
  const TTestReply reply = browser.Read();
  stopper.join();
  ASSERT_TRUE(reply.Received);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "signed in");
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_FALSE(FServer->Active());
}

// The handler deactivates, signals the test and then keeps working while the test destroys the
// server. The reply "late" must still arrive, so the connection's thread has to outlive the server
// object.
TEST_F(ListenerTest, DestroyedRightAfterDeactivationFromInsideHandler) {
  std::mutex lock;
  std::condition_variable changed;
  bool stopped = false;
  FServer->OnCommandGet = [&](TduxIdContext&, TduxIdHTTPRequestInfo&, TduxIdHTTPResponseInfo& aResponse) {
    FServer->SetActive(false);
    {
      std::lock_guard g(lock);
      stopped = true;
    }
    changed.notify_all();
    // The owner may destroy the server now, while this thread still has its answer to write.
    std::this_thread::sleep_for(50ms);
    aResponse.ContentText = "late";
  };
  TTestConnection connection(Start());
  ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock g(lock);
    ASSERT_TRUE(changed.wait_for(g, 10s, [&] { return stopped; }));
  }
  FServer.reset();
  EXPECT_EQ(connection.Read().Body, "late");
}

// Each handler waits up to 10 s for the other to be inside. "both" comes back only if the two
// requests were handled at the same time, and a server that handled them one after the other would
// answer "alone".
TEST_F(ListenerTest, HandlersRunAtTheSameTime) {
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  FServer->OnCommandGet = [&](TduxIdContext&, TduxIdHTTPRequestInfo&, TduxIdHTTPResponseInfo& aResponse) {
    std::unique_lock g(lock);
    ++inside;
    changed.notify_all();
    const bool both = changed.wait_for(g, 10s, [&] { return inside >= 2; });
    aResponse.ContentText = both ? "both" : "alone";
  };
  const uint16_t port = Start();
  TTestReply first, second;
  std::thread a([&] { first = Fetch(port, "/a"); });
  std::thread b([&] { second = Fetch(port, "/b"); });
  a.join();
  b.join();
  EXPECT_EQ(first.Body, "both");
  EXPECT_EQ(second.Body, "both");
}

TEST_F(ListenerTest, TrafficLogWritesRecvSentAndStatLines) {
  RecordAndAnswer("logged page");
  // The process id in the file name keeps parallel test runs from sharing the file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vantrel_listener_log_" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(file);
  TduxSocketLogFile log;
  log.Enabled = true;
  log.FileName = file.string();
  FServer->SetLogFile(log);
  const uint16_t port = Start();
  ASSERT_TRUE(Fetch(port, "/log-me?code=secret-code-123").Received);
  // The log is read only after deactivation.
  FServer->SetActive(false);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(file);
  const std::string content = text.str();
  bool recv = false, sent = false, stat = false;
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    // Each line starts with Recv, Sent or Stat. The Recv line must show the target up to the code
    // value without the value itself.
    if (line.rfind("Recv ", 0) == 0 && line.find("GET /log-me?code=") != std::string::npos) recv = true;
    if (line.rfind("Sent ", 0) == 0 && line.find("HTTP/1.1 200 OK") != std::string::npos) sent = true;
    if (line.rfind("Stat ", 0) == 0) stat = true;
  }
  EXPECT_TRUE(recv) << content;
  EXPECT_TRUE(sent) << content;
  EXPECT_TRUE(stat) << content;
  // The authorization code is a credential and stays out of the log.
  EXPECT_EQ(content.find("secret-code-123"), std::string::npos) << content;
}

}  // namespace
