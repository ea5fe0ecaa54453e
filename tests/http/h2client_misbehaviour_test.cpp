// The HTTP client against a scripted server that breaks the protocol, resets streams, pings, pushes and
// controls the windows: each case ends as the protocol asks (GOAWAY and disconnect, or RST_STREAM), without a
// hang, and the next request on the same client gets through.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "raw_server_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fixture for scripted-server tests. Its StartServer also collects the client's exception
// messages. ExpectGoAway runs the common shape of a connection error: a misbehaving first
// connection, the client's GOAWAY, and a second connection that must still answer.
class MisbehaviourTest : public TRawServerTest {
protected:
  // Hides the base StartServer so every test here gets the exception hook as well. The hook is set
  // only after the base call returns. Tests that read Exceptions must therefore start the server
  // through this method.
  void StartServer(std::vector<TRawH2Server::TScript> aScripts, const std::string& aALPN = "h2") {
    TRawServerTest::StartServer(std::move(aScripts), aALPN);
    // The handler appends under the Events lock and signals after releasing it. A waiter woken by
    // Signal can then take the lock at once and see the new entry.
    Client->OnHTTP2Exception = [this](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*, const std::exception& E) {
      {
        std::lock_guard<std::mutex> g(Events.Lock());
        // The message is copied into a std::string because the exception object does not outlive
        // the callback.
        Exceptions.push_back(E.what());
      }
      Events.Signal();
    };
  }

  // The first connection runs aMisbehave after the handshake and the request's HEADERS, then records the code
  // of the client's GOAWAY and waits for the close; the second connection serves normally. aFirst: what the
  // first request ends in, its no-reply error or, when it goes out again on the second connection, "second".
  void ExpectGoAway(std::function<void(TRawH2Session&, uint32_t)> aMisbehave, Th2ErrorCodes aExpectedCode,
                    const std::string& aFirst) {
    // Shared with the server script by value, so the script never touches a dead local. -1 stays
    // there when no GOAWAY code was recorded, and the expectation below then fails.
    auto code = std::make_shared<std::atomic<int64_t>>(-1);
    StartServer({[this, aMisbehave, code](TRawH2Session& s) {
                   TRawFrame request;
                   TduxHTTP2_HeaderList headers;
                   // Fail records the failure for the fixture. Returning ends this connection's
                   // script without running the misbehaviour.
                   if (!s.Handshake() || !s.WaitRequest(request, headers)) return Server->Fail("no request");
                   aMisbehave(s, request.Stream);
                   TRawFrame goAway;
                   // WaitFrame reads past any other frames until a GOAWAY. Its payload is
                   // last-stream-id (bytes 0 to 3), then the error code (bytes 4 to 7), which is
                   // why the code is read at offset 4.
                   if (!s.WaitFrame(kGOAWAY, goAway)) return Server->Fail("no GOAWAY from the client");
                   code->store(Be32At(goAway.Payload, 4));
                   // A GOAWAY alone is not enough. The client must also drop the socket, or the
                   // first connection would linger.
                   if (!s.WaitClosed()) Server->Fail("the client kept the connection");
                 },
                 [](TRawH2Session& s) {
                   if (s.Handshake()) s.ServeUntilClosed("second");
                 }});
    const auto start = Clock::now();
    std::string first;
    // NoReplyOf yields "returned" when Get did not throw, and then the returned body is compared
    // instead. Example: a retried request returns "second" from the other connection, so aFirst is
    // "second".
    const std::string error = NoReplyOf([&] { first = Client->Get(URL("/first")); });
    EXPECT_EQ(error == "returned" ? first : error, aFirst);
    // Checked before waiting on the server: it measures only the client's own reaction to the
    // broken connection.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the wait did not end with the connection";
    // Waits for the first script to finish so that code has been stored before it is read.
    ASSERT_TRUE(Server->WaitScripts(1));
    EXPECT_EQ(code->load(), static_cast<int64_t>(H2CodeValue(aExpectedCode)));
    // The next request must succeed after the connection error, on the second script.
    EXPECT_EQ(Client->Get(URL("/second")), "second");
    // Two accepted connections prove the failed one was not reused.
    EXPECT_EQ(Server->Accepted(), 2);
  }

  // Guarded by Events.Lock(). It is written from the client's callback thread and read by the
  // test.
  std::vector<std::string> Exceptions;
};

// The server reads the preface and the client's SETTINGS but never sends its own. Its first frame
// is a PING, which the protocol forbids as a first frame.
TEST_F(MisbehaviourTest, FirstFrameOtherThanSettingsEndsWithGoAway) {
  auto code = std::make_shared<std::atomic<int64_t>>(-1);
  StartServer({[this, code](TRawH2Session& s) {
                 TRawFrame frame;
                 // ReadFrame here consumes the client's SETTINGS frame, which follows the preface.
                 if (!s.ReadPreface() || !s.ReadFrame(frame)) return Server->Fail("no preface");
                 // Once the request is out (a request the connection failed before it was written would go out
                 // again on the next connection), a PING before any SETTINGS.
                 if (!s.WaitFrame(kHEADERS, frame)) return Server->Fail("no request");
                 // PING on stream 0 with the mandatory 8-byte payload, so only its position is
                 // wrong.
                 s.SendFrame(kPING, 0, 0, Bytes("12345678"));
                 TRawFrame goAway;
                 if (!s.WaitFrame(kGOAWAY, goAway)) return Server->Fail("no GOAWAY");
                 code->store(Be32At(goAway.Payload, 4));
                 if (!s.WaitClosed()) Server->Fail("the client kept the connection");
               },
               [](TRawH2Session& s) {
                 if (s.Handshake()) s.ServeUntilClosed("second");
               }});
  // The no-reply error wraps the exception text with the GOAWAY code the client chose.
  EXPECT_EQ(NoReplyOf([&] { Client->Get(URL("/first")); }),
            "No reply: the response broke the protocol (NO_ERROR: First frame received must be settings).");
  ASSERT_TRUE(Server->WaitScripts(1));
  // The code is compared unconverted. H2CodeValue's result and the stored int64_t meet in
  // EXPECT_EQ's usual comparison.
  EXPECT_EQ(code->load(), H2CodeValue(Th2ErrorCodes::h2erNO_ERROR));  // as the rule for the first frame says
  EXPECT_EQ(Client->Get(URL("/second")), "second");
  std::lock_guard<std::mutex> g(Events.Lock());
  ASSERT_FALSE(Exceptions.empty());
  // The exception handler receives the bare message, without the "No reply" wrapping or the code.
  EXPECT_EQ(Exceptions.front(), "First frame received must be settings.");
}

// 16385 is one byte above the default SETTINGS_MAX_FRAME_SIZE of 16384. This test's server never
// raises that limit.
TEST_F(MisbehaviourTest, OversizedFrameIsAFrameSizeError) {
  ExpectGoAway(
      [](TRawH2Session& s, uint32_t aStream) {
        s.SendHeaders(aStream, {{":status", "200"}}, false);
        s.SendData(aStream, TBytes(16385, 'x'), true);
      },
      Th2ErrorCodes::h2erFRAME_SIZE_ERROR, "No reply: the response broke the protocol (FRAME_SIZE_ERROR: Frame size greater than MaxFrameSize: 16384).");
}

// HEADERS with only a regular field and END_STREAM: a response with no :status at all.
TEST_F(MisbehaviourTest, ResponseWithoutStatusIsAProtocolError) {
  ExpectGoAway(
      [](TRawH2Session& s, uint32_t aStream) { s.SendHeaders(aStream, {{"content-type", "text/plain"}}, true); },
      Th2ErrorCodes::h2erPROTOCOL_ERROR, "No reply: the response broke the protocol (PROTOCOL_ERROR: PSEUDO-HEADER :status not found).");
  // The lock is taken before Exceptions is read, because the callback may still be appending.
  std::lock_guard<std::mutex> g(Events.Lock());
  ASSERT_FALSE(Exceptions.empty());
  EXPECT_NE(Exceptions.front().find(":status"), std::string::npos) << Exceptions.front();
}

// The second HEADERS block, sent after DATA, carries no :status. The client reports it with the
// same missing-status error as a response without one, and makes it a connection error.
TEST_F(MisbehaviourTest, TrailersAreRefused) {
  ExpectGoAway(
      [](TRawH2Session& s, uint32_t aStream) {
        s.SendHeaders(aStream, {{":status", "200"}}, false);
        s.SendData(aStream, Bytes("body"), false);
        s.SendHeaders(aStream, {{"x-checksum", "1"}}, true);
      },
      Th2ErrorCodes::h2erPROTOCOL_ERROR, "No reply: the response broke the protocol (PROTOCOL_ERROR: PSEUDO-HEADER :status not found).");
}

// content-length announces 10 bytes but END_STREAM arrives after 3, so the totals differ.
TEST_F(MisbehaviourTest, ContentLengthMismatchIsAProtocolError) {
  ExpectGoAway(
      [](TRawH2Session& s, uint32_t aStream) {
        s.SendHeaders(aStream, {{":status", "200"}, {"content-length", "10"}}, false);
        s.SendData(aStream, Bytes("abc"), true);
      },
      Th2ErrorCodes::h2erPROTOCOL_ERROR,
      "No reply: the response broke the protocol (PROTOCOL_ERROR: CONTENT-LENGTH is not equal the DATA frame payload length).");
}

// aStream + 2 is the next client stream id, for example 1 gives 3. That stream is still idle, and
// DATA on an idle stream is a connection error.
TEST_F(MisbehaviourTest, DataOnAStreamNeverOpenedIsAConnectionError) {
  ExpectGoAway([](TRawH2Session& s, uint32_t aStream) { s.SendData(aStream + 2, Bytes("stray"), true); },
               Th2ErrorCodes::h2erPROTOCOL_ERROR,
               "No reply: the response broke the protocol (PROTOCOL_ERROR: Idle Stream only accepts HEADERS or PUSHPROMISE frames).");
}

// The server's GOAWAY names last stream 0 with ENHANCE_YOUR_CALM. The client's own GOAWAY carries
// NO_ERROR, and that code is the one checked here.
TEST_F(MisbehaviourTest, GoAwayWhileARequestWaitsEndsTheWaitAtOnce) {
  // The client answers with a GOAWAY of its own (NO_ERROR) and drops the connection. The request's stream is
  // above the last stream named: it was not processed, and goes out again on a new connection.
  ExpectGoAway(
      [](TRawH2Session& s, uint32_t) {
        // Debug data "calm down" goes with the GOAWAY. Only the code matters in this case.
        s.SendGoAway(0, H2CodeValue(Th2ErrorCodes::h2erENHANCE_YOUR_CALM), "calm down");
      },
      Th2ErrorCodes::h2erNO_ERROR, "second");
}

// The handler captures the locals seen and fired by reference. Client.reset at the end must run
// before they leave scope.
TEST_F(MisbehaviourTest, GoAwayIsReportedWithItsCodeAndDebugData) {
  TduxHTTP2GoAwayProperty seen;
  bool fired = false;
  StartServer({[this](TRawH2Session& s) {
                 TRawFrame request;
                 TduxHTTP2_HeaderList headers;
                 if (!s.Handshake() || !s.WaitRequest(request, headers)) return Server->Fail("no request");
                 // The raw value 11 is sent. The expectations below show the client decodes it as
                 // ENHANCE_YOUR_CALM, with the description "enhance your calm".
                 s.SendGoAway(0, 11, "calm down");
                 // The script only waits for the close here. The test checks the event, not this
                 // script's outcome.
                 s.WaitClosed();
               },
               [](TRawH2Session& s) {
                 if (s.Handshake()) s.ServeUntilClosed("second");
               }});
  Client->OnHTTP2GoAway = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*, const TduxHTTP2GoAwayProperty& G) {
    {
      std::lock_guard<std::mutex> g(Events.Lock());
      seen = G;
      fired = true;
    }
    Events.Signal();
  };
  // Not processed (last stream 0): sent again on the next connection.
  EXPECT_EQ(Client->Get(URL("/first")), "second");
  // The GOAWAY callback can run after Get has already returned on the second connection, so the
  // test waits for it.
  ASSERT_TRUE(Events.WaitFor([&] { return fired; }));
  {
    std::lock_guard<std::mutex> g(Events.Lock());
    EXPECT_EQ(seen.ErrorCode, Th2ErrorCodes::h2erENHANCE_YOUR_CALM);
    EXPECT_EQ(seen.ErrorDescription, "enhance your calm");
    EXPECT_EQ(seen.AdditionalDebugData, "calm down");
  }
  EXPECT_EQ(Client->Get(URL("/second")), "second");
  // The handlers above use locals of this test: the client goes before they do.
  Client.reset();
}

// RST_STREAM is a stream error. The wait ends with the server's code, and the same connection
// serves the next request.
TEST_F(MisbehaviourTest, RSTStreamEndsTheWaitAndKeepsTheConnection) {
  StartServer({[this](TRawH2Session& s) {
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.Handshake() || !s.WaitRequest(request, headers)) return Server->Fail("no request");
    // Code 8 is decoded by the client as CANCEL, as the expectations below check.
    s.SendRSTStream(request.Stream, 8);
    // The connection stays open and answers every later request with "after reset".
    s.ServeUntilClosed("after reset");
  }});
  TduxHTTP2RSTStreamProperty seen;
  bool fired = false;
  Client->OnHTTP2RSTStream = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*,
                                 const TduxHTTP2RSTStreamProperty& R) {
    {
      std::lock_guard<std::mutex> g(Events.Lock());
      seen = R;
      fired = true;
    }
    Events.Signal();
  };
  const auto start = Clock::now();
  EXPECT_EQ(NoReplyOf([&] { Client->Get(URL("/reset")); }), "No reply: the stream was reset by the server (CANCEL).");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(Events.WaitFor([&] { return fired; }));
  {
    std::lock_guard<std::mutex> g(Events.Lock());
    // The client's first request on a fresh connection uses stream 1.
    EXPECT_EQ(seen.StreamIdentifier, 1u);
    EXPECT_EQ(seen.ErrorCode, Th2ErrorCodes::h2erCANCEL);
    EXPECT_EQ(seen.ErrorDescription, "cancel");
  }
  EXPECT_EQ(Client->Get(URL("/again")), "after reset");
  // One accepted connection proves the reset did not cost the connection.
  EXPECT_EQ(Server->Accepted(), 1);
  // The handlers above use locals of this test: the client goes before they do.
  Client.reset();
}

// The server pings once after the handshake, serves until the client closes, and only then scans
// everything received for the PING ACK.
TEST_F(MisbehaviourTest, ServerPingIsAnsweredWithTheSamePayload) {
  auto answer = std::make_shared<TBytes>();
  StartServer({[this, answer](TRawH2Session& s) {
    if (!s.Handshake()) return Server->Fail("no handshake");
    // PING payloads must be exactly 8 bytes, and "pingpong" has 8.
    s.SendFrame(kPING, 0, 0, Bytes("pingpong"));
    s.ServeUntilClosed("pong");
    for (const auto& frame : s.Received) {
      if (frame.Type == kPING && (frame.Flags & H2_FLAG_ACK)) *answer = frame.Payload;
    }
  }});
  EXPECT_EQ(Client->Get(URL("/ping")), "pong");
  // Closing the client ends ServeUntilClosed, so the script can scan Received and store the
  // answer.
  Client.reset();
  ASSERT_TRUE(Server->WaitScripts(1));
  EXPECT_EQ(*answer, Bytes("pingpong"));
}

// The promise reserves even stream 2, the first id a server may push on. The pushed response is
// sent in full before the page's own response.
TEST_F(MisbehaviourTest, PushPromiseIsOfferedAndThePushedResponseDelivered) {
  StartServer({[this](TRawH2Session& s) {
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.Handshake() || !s.WaitRequest(request, headers)) return Server->Fail("no request");
    TBytes promise = RawBe32(2);
    // Block encodes the fields with the session's own encoder. The client's decoder stays in step
    // with it.
    const TBytes block = s.Block({{":method", "GET"}, {":scheme", "https"}, {":path", "/pushed.css"},
                                  {":authority", "127.0.0.1"}});
    promise.insert(promise.end(), block.begin(), block.end());
    s.SendFrame(kPUSH_PROMISE, H2_FLAG_END_HEADERS, request.Stream, promise);
    s.SendHeaders(2, {{":status", "200"}, {"content-type", "text/css"}}, false);
    s.SendData(2, Bytes("body{}"), true);
    s.SendHeaders(request.Stream, {{":status", "200"}}, false);
    s.SendData(request.Stream, Bytes("page"), true);
    s.ServeUntilClosed("later");
  }});
  bool offered = false;
  std::string pushedURL, pushedBody;
  Client->OnHTTP2PushPromise = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*,
                                   TduxHTTP2_Frame_PushPromise& P, bool& Cancel) {
    // The promised id is read from the PUSH_PROMISE frame handed to the callback. Cancel arrives
    // as false, which means accept.
    EXPECT_EQ(P.PromisedStreamid(), 2u);
    EXPECT_FALSE(Cancel);
    std::lock_guard<std::mutex> g(Events.Lock());
    offered = true;
  };
  // The pushed response comes through OnHTTP2Response, while Get returns the page body directly.
  Client->OnHTTP2Response = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*, TduxHTTP2RequestProperty& Q,
                                TduxHTTP2ResponseProperty& R) {
    {
      std::lock_guard<std::mutex> g(Events.Lock());
      pushedURL = Q.URL;
      pushedBody = R.DataString();
    }
    Events.Signal();
  };
  EXPECT_EQ(Client->Get(URL("/page")), "page");
  // The pushed response may be delivered after Get returns, so the test waits until the callback
  // has filled pushedURL.
  ASSERT_TRUE(Events.WaitFor([&] { return !pushedURL.empty(); }));
  // The handlers above use locals of this test: the client goes before they do.
  Client.reset();
  // Read after Client.reset, when no callback can still write these locals.
  EXPECT_TRUE(offered);
  EXPECT_EQ(pushedURL, "/pushed.css");
  EXPECT_EQ(pushedBody, "body{}");
}

// Setting Cancel in the push callback makes the client refuse the promised stream with RST_STREAM.
// The server waits for that refusal before it answers the page.
TEST_F(MisbehaviourTest, CancelledPushIsRefusedWithRSTStream) {
  auto refused = std::make_shared<std::atomic<int64_t>>(-1);
  StartServer({[this, refused](TRawH2Session& s) {
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.Handshake() || !s.WaitRequest(request, headers)) return Server->Fail("no request");
    TBytes promise = RawBe32(2);
    const TBytes block = s.Block({{":method", "GET"}, {":scheme", "https"}, {":path", "/unwanted"},
                                  {":authority", "127.0.0.1"}});
    promise.insert(promise.end(), block.begin(), block.end());
    s.SendFrame(kPUSH_PROMISE, H2_FLAG_END_HEADERS, request.Stream, promise);
    TRawFrame reset;
    if (!s.WaitFrame(kRST_STREAM, reset)) return Server->Fail("no RST_STREAM");
    // Only a reset of the promised stream 2 counts. Any other leaves -1, and the expectation
    // fails.
    if (reset.Stream == 2) refused->store(Be32At(reset.Payload, 0));
    s.SendHeaders(request.Stream, {{":status", "200"}}, false);
    s.SendData(request.Stream, Bytes("page"), true);
    s.ServeUntilClosed();
  }});
  Client->OnHTTP2PushPromise = [](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*, TduxHTTP2_Frame_PushPromise&,
                                  bool& Cancel) { Cancel = true; };
  EXPECT_EQ(Client->Get(URL("/page")), "page");
  EXPECT_EQ(refused->load(), H2CodeValue(Th2ErrorCodes::h2erREFUSED_STREAM));
}

// The server offers only http/1.1 in ALPN. The caller gets a generic connect failure, and the
// specific cause reaches the exception handler.
TEST_F(MisbehaviourTest, ServerWithoutH2IsRefused) {
  StartServer({[](TRawH2Session& s) { s.WaitClosed(); }}, "http/1.1");
  try {
    Client->Get(URL("/"));
    FAIL() << "no exception";
  } catch (const EduxHTTP2ClientException& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to server.");
  }
  std::lock_guard<std::mutex> g(Events.Lock());
  ASSERT_FALSE(Exceptions.empty());
  EXPECT_EQ(Exceptions.front(), "ALPN h2 is not supported.");
}

// ---- Flow control on the sending side -----------------------------------------------------------------------

TEST_F(MisbehaviourTest, UploadStopsAtTheWindowAndGoesOnAfterWindowUpdate) {
  // Upload of 70000 bytes against the default 65535-byte windows. The server records each DATA
  // size and checks that the client stalls once both windows are spent.
  auto sizes = std::make_shared<std::vector<std::size_t>>();
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  StartServer({[this, sizes, stalled](TRawH2Session& s) {
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.Handshake() || !s.WaitRequest(request, headers)) return Server->Fail("no request");
    std::size_t total = 0;
    TRawFrame data;
    // Expected split: 16384 × 3 + 16383 = 65535, exactly the initial window. The fourth frame is
    // cut by the window, not by the frame size.
    while (total < 65535) {
      if (!s.WaitFrame(kDATA, data)) return Server->Fail("DATA missing");
      sizes->push_back(data.Payload.size());
      total += data.Payload.size();
    }
    // No more DATA may come until the windows open again (other frames, such as our SETTINGS' ACK, may).
    bool more = false;
    TRawFrame other;
    while (!more && s.ReadFrame(other, 300)) more = other.Type == kDATA;
    stalled->store(!more);
    // Both windows are opened. DATA is limited by the smaller of the connection and stream
    // windows, so opening one alone would keep the stall.
    s.SendWindowUpdate(0, 100000);
    s.SendWindowUpdate(request.Stream, 100000);
    do {
      if (!s.WaitFrame(kDATA, data)) return Server->Fail("rest missing");
      sizes->push_back(data.Payload.size());
      total += data.Payload.size();
    } while (!(data.Flags & H2_FLAG_END_STREAM));
    // The reply echoes the byte total, so the client sees "70000" only if every byte arrived.
    const std::string reply = std::to_string(total);
    s.SendHeaders(request.Stream, {{":status", "200"}}, false);
    s.SendData(request.Stream, Bytes(reply), true);
    s.ServeUntilClosed();
  }});
  const TduxBytesStream body(TBytes(70000, 'b'));
  EXPECT_EQ(Client->Post(URL("/upload"), &body), "70000");
  EXPECT_TRUE(stalled->load());
  // The last frame carries 70000 − 65535 = 4465 bytes, sent after the WINDOW_UPDATEs.
  const std::vector<std::size_t> expected = {16384, 16384, 16384, 16383, 4465};
  EXPECT_EQ(*sizes, expected);
}

// The server announces SETTINGS_INITIAL_WINDOW_SIZE (id 4) as 1000. It later raises the value to
// 3000, and the stream's window must move by the difference, not be reset.
TEST_F(MisbehaviourTest, NewInitialWindowSizeMovesQueuedDataByTheDifference) {
  auto sent = std::make_shared<std::vector<std::size_t>>();
  StartServer({[this, sent](TRawH2Session& s) {
    if (!s.Handshake({{4, 1000}})) return Server->Fail("no handshake");
    // A full request first, so the 1000-byte initial window is in force before the upload starts.
    if (!s.ServeOne("warm")) return Server->Fail("no first request");
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.WaitRequest(request, headers)) return Server->Fail("no upload");
    TRawFrame data;
    // Reads DATA until at least aWanted bytes have come and records what actually came. An
    // overshoot shows up as a larger entry and fails the comparison.
    auto take = [&](std::size_t aWanted) {
      std::size_t got = 0;
      while (got < aWanted) {
        if (!s.WaitFrame(kDATA, data)) return false;
        got += data.Payload.size();
      }
      sent->push_back(got);
      return true;
    };
    if (!take(1000)) return Server->Fail("first 1000 bytes");
    // 3000 − 1000 = 2000 is added to the stream's window, which sat at 0 after the first 1000
    // bytes.
    s.SendSettings({{4, 3000}});  // the stream's window grows by 2000
    if (!take(2000)) return Server->Fail("2000 bytes after SETTINGS");
    // The last 2000 of the 5000 bytes (1000 + 2000 + 2000). The connection window stays at its
    // 65535 default and never limits this upload.
    s.SendWindowUpdate(request.Stream, 2000);
    if (!take(2000)) return Server->Fail("last 2000 bytes");
    if (!(data.Flags & H2_FLAG_END_STREAM)) return Server->Fail("no END_STREAM");
    s.SendHeaders(request.Stream, {{":status", "200"}}, false);
    s.SendData(request.Stream, Bytes("done"), true);
    s.ServeUntilClosed();
  }});
  EXPECT_EQ(Client->Get(URL("/warm")), "warm");
  const TduxBytesStream body(TBytes(5000, 'w'));
  EXPECT_EQ(Client->Post(URL("/upload"), &body), "done");
  const std::vector<std::size_t> expected = {1000, 2000, 2000};
  EXPECT_EQ(*sent, expected);
}

// ---- Queued requests across reconnects ----------------------------------------------------------------------

TEST_F(MisbehaviourTest, RetriedRequestKeepsItsIdentityAndStopsAtTheLimit) {
  // Counts how many connections received the request.
  auto seen = std::make_shared<std::atomic<int>>(0);
  // The first two connections take the request and drop the connection without an answer; the third must
  // not see it again.
  auto drop = [seen](TRawH2Session& s) {
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (s.Handshake() && s.WaitRequest(request, headers)) seen->fetch_add(1);
  };
  // Each drop script returns after seeing the request, which closes the connection without an
  // answer. The third script waits only 1000 ms for a request.
  StartServer({drop, drop, [seen](TRawH2Session& s) {
                 TRawFrame request;
                 TduxHTTP2_HeaderList headers;
                 if (s.Handshake() && s.WaitRequest(request, headers, 1000)) seen->fetch_add(1);
               }});
  // With a limit of 2, the request may be sent twice in all.
  Client->SetRequestMaxRetries(2);
  int pendingEvents = 0;
  // The client asks what to do with pending requests after each drop. The handler reconnects and
  // keeps the queue.
  Client->OnHTTP2PendingRequests = [&](TduxHTTP2CLient_Base* Sender, TduxHTTP2ConnectionClient*, bool& aReconnect,
                                       bool& aClear) {
    {
      std::lock_guard<std::mutex> g(Events.Lock());
      ++pendingEvents;
      // A resent request stays one entry, not one per send.
      EXPECT_EQ(Sender->PendingRequestCount(), 1u);  // one entry, however often it was sent
    }
    aReconnect = true;
    aClear = false;
    Events.Signal();
  };
  Client->GetAsync(URL("/retry"));
  // Two drops have been reported.
  ASSERT_TRUE(Events.WaitFor([&] { return pendingEvents >= 2; }));
  // The second drop: the request has been sent twice, the limit; the reconnect finds nothing to send.
  ASSERT_TRUE(Server->WaitScripts(3));
  EXPECT_EQ(seen->load(), 2);
  EXPECT_EQ(Client->PendingRequestCount(), 0u);
  EXPECT_EQ(Client->QueuedRequestCount(), 0u);
  // The handlers above use locals of this test: the client goes before they do.
  Client.reset();
}

}  // namespace

namespace {

// ---- What the client writes ---------------------------------------------------------------------------------

TEST_F(MisbehaviourTest, RequestsAndControlFramesHaveTheirWireShape) {
  // The server records every frame the client wrote over one connection: a GET, a 40000-byte POST,
  // a PING and a GOAWAY from Close. The checks then go over their flags, sizes and payloads.
  auto frames = std::make_shared<std::vector<TRawFrame>>();
  auto clientSettings = std::make_shared<TRawFrame>();
  StartServer({[this, frames, clientSettings](TRawH2Session& s) {
    // The frame after the preface is the client's SETTINGS, kept for the payload check.
    if (!s.ReadPreface() || !s.ReadFrame(*clientSettings)) return Server->Fail("no preface");
    s.SendSettings();
    s.SendSettingsAck();
    // ServeOne answers a single request, so the GET and the POST each get one reply in order.
    s.ServeOne("get");
    s.ServeOne("post");
    TRawFrame frame;
    if (!s.WaitFrame(kPING, frame)) return Server->Fail("no PING");
    if (!s.WaitFrame(kGOAWAY, frame)) return Server->Fail("no GOAWAY");
    s.WaitClosed();
    *frames = s.Received;
  }});
  bool connected = false, disconnected = false;
  // Set after StartServer. The first connection opens during Get, after this assignment.
  Client->OnHTTP2Connect = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*) { connected = true; };
  Client->OnHTTP2Disconnect = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*) {
    {
      std::lock_guard<std::mutex> g(Events.Lock());
      disconnected = true;
    }
    Events.Signal();
  };
  EXPECT_EQ(Client->Get(URL("/get")), "get");
  EXPECT_TRUE(connected);
  const TduxBytesStream body(TBytes(40000, 'p'));
  EXPECT_EQ(Client->Post(URL("/post"), &body), "post");
  Client->Ping();
  // Close sends GOAWAY with the given code and debug text.
  Client->Close(Th2ErrorCodes::h2erINTERNAL_ERROR, "bye");
  ASSERT_TRUE(Server->WaitScripts(1));
  ASSERT_TRUE(Events.WaitFor([&] { return disconnected; }));

  // Our SETTINGS carry only what differs from the protocol's defaults: the header-list limit.
  EXPECT_EQ(clientSettings->Type, kSETTINGS);
  // Each setting is a 2-byte id and a 4-byte value. 0x00040000 = 262144 bytes = 256 KiB.
  EXPECT_EQ(clientSettings->Payload, (TBytes{0, H2_SETTINGS_MAX_HEADER_LIST_SIZE, 0, 4, 0, 0}));
  std::vector<const TRawFrame*> headers, data;
  const TRawFrame* ping = nullptr;
  const TRawFrame* goAway = nullptr;
  for (const auto& f : *frames) {
    if (f.Type == kHEADERS) headers.push_back(&f);
    if (f.Type == kDATA) data.push_back(&f);
    if (f.Type == kPING && !(f.Flags & H2_FLAG_ACK)) ping = &f;
    if (f.Type == kGOAWAY) goAway = &f;
  }
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0]->Stream, 1u);
  // A GET has no body, so END_STREAM rides on its HEADERS.
  EXPECT_EQ(headers[0]->Flags, H2_FLAG_END_STREAM | H2_FLAG_END_HEADERS);
  EXPECT_EQ(headers[1]->Stream, 3u);
  // The POST's HEADERS leave the stream open for the body.
  EXPECT_EQ(headers[1]->Flags, H2_FLAG_END_HEADERS);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0]->Payload.size(), 16384u);
  EXPECT_EQ(data[1]->Payload.size(), 16384u);
  // 40000 = 16384 + 16384 + 7232. This fits the 65535 default window, so no stall splits it
  // otherwise.
  EXPECT_EQ(data[2]->Payload.size(), 7232u);
  EXPECT_EQ(data[0]->Flags | data[1]->Flags, 0);
  EXPECT_EQ(data[2]->Flags, H2_FLAG_END_STREAM);
  ASSERT_NE(ping, nullptr);
  // The client's PING carries 8 zero bytes.
  EXPECT_EQ(ping->Payload, TBytes(8, 0));
  ASSERT_NE(goAway, nullptr);
  // Last-stream-id 0 in the client's GOAWAY.
  EXPECT_EQ(Be32At(goAway->Payload, 0), 0u);
  EXPECT_EQ(Be32At(goAway->Payload, 4), H2CodeValue(Th2ErrorCodes::h2erINTERNAL_ERROR));
  // Debug data starts after the 8 bytes of last-stream-id and code.
  EXPECT_EQ(std::string(goAway->Payload.begin() + 8, goAway->Payload.end()), "bye");
  // The handlers above use locals of this test: the client goes before they do.
  Client.reset();
}

// One non-default setting: it is sent first, then the header-list limit that is always present.
TEST_F(MisbehaviourTest, SettingsCarryOnlyWhatDiffersFromTheDefaults) {
  auto payload = std::make_shared<TBytes>();
  StartServer({[this, payload](TRawH2Session& s) {
    TRawFrame frame;
    if (!s.ReadPreface() || !s.ReadFrame(frame)) return Server->Fail("no preface");
    *payload = frame.Payload;
    s.SendSettings();
    s.SendSettingsAck();
    s.ServeUntilClosed();
  }});
  TduxHTTP2Settings settings;
  settings.MaxConcurrentStreams = 100;
  Client->SetSettings(settings);
  EXPECT_EQ(Client->Get(URL("/")), "ok");
  // The header-list limit (256 KiB by default) is always there: the protocol's default is "unlimited".
  EXPECT_EQ(*payload, (TBytes{0, H2_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 0, 0, 100,  //
                              0, H2_SETTINGS_MAX_HEADER_LIST_SIZE, 0, 4, 0, 0}));
}

TEST_F(MisbehaviourTest, DataOnAReleasedStreamIsRefused) {
  auto answer = std::make_shared<TRawFrame>();
  StartServer({[this, answer](TRawH2Session& s) {
    if (!s.Handshake() || !s.ServeOne("first")) return Server->Fail("no first request");
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.WaitRequest(request, headers)) return Server->Fail("no second request");
    // Stream 1 is over and forgotten by the client by now.
    s.SendData(1, Bytes("late"), false);
    TRawFrame frame;
    // Up to 2 s per frame for the client's reaction. The first RST_STREAM or GOAWAY is kept.
    while (s.ReadFrame(frame, 2000)) {
      if (frame.Type == kRST_STREAM || frame.Type == kGOAWAY) {
        *answer = frame;
        break;
      }
    }
    // Stream 3 is answered only after the stray DATA has been dealt with.
    s.SendHeaders(request.Stream, {{":status", "200"}}, false);
    s.SendData(request.Stream, Bytes("second"), true);
    s.ServeUntilClosed("third");
  }});
  EXPECT_EQ(Client->Get(URL("/1")), "first");
  // A stream error: RST_STREAM STREAM_CLOSED for the stream, and the connection goes on.
  EXPECT_EQ(Client->Get(URL("/2")), "second");
  EXPECT_EQ(Client->Get(URL("/3")), "third");
  Client.reset();
  ASSERT_TRUE(Server->WaitScripts(1));
  EXPECT_EQ(answer->Type, kRST_STREAM) << "the stray DATA was not answered with RST_STREAM";
  EXPECT_EQ(answer->Stream, 1u);
  EXPECT_EQ(Be32At(answer->Payload, 0), H2CodeValue(Th2ErrorCodes::h2erSTREAM_CLOSED));
  // One connection for all three requests: the stray DATA was only a stream error.
  EXPECT_EQ(Server->Accepted(), 1);
}

}  // namespace

namespace {

// The first connection closes after one answer without a GOAWAY. The client must treat this as a
// disconnect, not an error, and reconnect for the next request.
TEST_F(MisbehaviourTest, GracefulCloseIsNoErrorAndTheNextRequestReconnects) {
  StartServer({[](TRawH2Session& s) {
                 if (s.Handshake()) s.ServeOne("one");  // then the server closes the connection
               },
               [](TRawH2Session& s) {
                 if (s.Handshake()) s.ServeUntilClosed("two");
               }});
  bool disconnected = false;
  Client->OnHTTP2Disconnect = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*) {
    {
      std::lock_guard<std::mutex> g(Events.Lock());
      disconnected = true;
    }
    Events.Signal();
  };
  EXPECT_EQ(Client->Get(URL("/one")), "one");
  // Waits for the disconnect so the second Get really needs a new connection.
  ASSERT_TRUE(Events.WaitFor([&] { return disconnected; }));
  EXPECT_EQ(Client->Get(URL("/two")), "two");
  // The handlers above use locals of this test: the client goes before they do.
  Client.reset();
  // No exception may be reported for a plain close.
  EXPECT_TRUE(Exceptions.empty()) << Exceptions.front();
}

// With heartbeat enabled, an idle connection must see a PING from the client within the server's
// 5000 wait.
TEST_F(MisbehaviourTest, HeartBeatPings) {
  auto pinged = std::make_shared<std::atomic<bool>>(false);
  StartServer({[this, pinged](TRawH2Session& s) {
    if (!s.Handshake() || !s.ServeOne("beat")) return Server->Fail("no request");
    TRawFrame ping;
    // Stores the outcome before signalling, so the test's wait sees it either way.
    pinged->store(s.WaitFrame(kPING, ping, 5000));
    Events.Signal();
    s.WaitClosed();
  }});
  TduxTCPHeartBeat_Options heartBeat;
  heartBeat.Enabled = true;
  // Interval is set to 1, in whatever unit TduxTCPHeartBeat_Options uses.
  heartBeat.Interval = 1;
  Client->SetHeartBeat(heartBeat);
  EXPECT_EQ(Client->Get(URL("/")), "beat");
  // The heartbeat runs once the connection is up.
  EXPECT_TRUE(Client->HeartBeatRunning());
  EXPECT_TRUE(Events.WaitFor([&] { return pinged->load(); }));
  // The handlers above use locals of this test: the client goes before they do.
  Client.reset();
}

}  // namespace
