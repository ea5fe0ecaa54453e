// The HTTP client against servers that are careless or hostile about time and windows: uploads never send more
// DATA than the server's windows allow at the moment they go out (also when its SETTINGS come late), a response
// that keeps arriving slowly is waited for while a silent one is not, and a server that never completes the
// TLS handshake or never sends its SETTINGS ends the call within the client's connect limit, saying so.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_server_fixture.h"
#include "peak_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

class HostileFlowTest : public TRawServerTest {
protected:
  void StartServer(std::vector<TRawH2Server::TScript> aScripts) {
    TRawServerTest::StartServer(std::move(aScripts));
    WatchErrors();
  }

  void WatchErrors() {
    Client->SetNotifyEvents(TwsNotifyEvent::neNoSync);
    Client->OnHTTP2Exception = [this](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*, const std::exception& E) {
      Note(E.what());
    };
    Client->OnException = [this](TduxTCPConnection*, const std::exception& E) { Note(E.what()); };
  }

  void Note(const std::string& aMessage) {
    {
      std::lock_guard<std::mutex> g(Events.Lock());
      Errors.push_back(aMessage);
    }
    Events.Signal();
  }

  std::vector<std::string> ErrorsSoFar() {
    std::lock_guard<std::mutex> g(Events.Lock());
    return Errors;
  }

  void TearDown() override {
    TRawServerTest::TearDown();
    EXPECT_LT(Peak.GrowthMB(), 100.0);
  }

  TPeakMemory Peak;
  std::vector<std::string> Errors;
};

// Reads DATA of the stream until aWanted bytes have come; false when they do not come in time.
bool TakeData(TRawH2Session& aSession, std::size_t aWanted, std::size_t& aTotal, bool& aEnded) {
  TRawFrame frame;
  std::size_t got = 0;
  while (got < aWanted) {
    if (!aSession.WaitFrame(kDATA, frame)) return false;
    got += frame.Payload.size();
    aEnded = (frame.Flags & H2_FLAG_END_STREAM) != 0;
  }
  aTotal += got;
  return true;
}

// DATA bytes that arrive before the client has been quiet for aQuietMs (it is expected to hold back): counted,
// not waited for.
std::size_t DataWithin(TRawH2Session& aSession, int aQuietMs, bool* aSawAck = nullptr) {
  std::size_t bytes = 0;
  TRawFrame frame;
  while (aSession.ReadFrame(frame, aQuietMs)) {
    if (frame.Type == kDATA) bytes += frame.Payload.size();
    if (aSawAck && frame.Type == kSETTINGS && (frame.Flags & H2_FLAG_ACK)) *aSawAck = true;
  }
  return bytes;
}

void Reply(TRawH2Session& aSession, uint32_t aStream, std::size_t aTotal) {
  aSession.SendHeaders(aStream, {{":status", "200"}}, false);
  aSession.SendData(aStream, Bytes(std::to_string(aTotal)), true);
}

// ---- Flow control on the sending side -----------------------------------------------------------------------

// Like nghttpd, the server sends its SETTINGS (a stream window of 0) the moment the connection stands, so they
// meet a request on its way out: after our ACK not a byte of DATA may follow until the server opens the window.
TEST_F(HostileFlowTest, NoDataAfterTheAckOfAZeroInitialWindow) {
  constexpr std::size_t kBody = 100000;
  constexpr int kRounds = 5;
  auto afterAck = std::make_shared<std::vector<std::size_t>>();
  StartServer({[this, afterAck](TRawH2Session& s) {
    s.SendSettings({{H2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    s.SendSettingsAck();
    if (!s.ReadPreface()) return Server->Fail("no preface");
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.WaitRequest(request, headers)) return Server->Fail("no request");
    // Everything the client sends until it goes quiet, split at its ACK.
    std::size_t before = 0, after = 0;
    bool acked = false;
    for (const auto& f : s.Received) {
      if (f.Type == kSETTINGS && (f.Flags & H2_FLAG_ACK)) acked = true;
      if (f.Type == kDATA && f.Stream == request.Stream) (acked ? after : before) += f.Payload.size();
    }
    TRawFrame frame;
    while (s.ReadFrame(frame, 300)) {
      if (frame.Type == kSETTINGS && (frame.Flags & H2_FLAG_ACK)) acked = true;
      if (frame.Type == kDATA) (acked ? after : before) += frame.Payload.size();
    }
    if (!acked) return Server->Fail("no SETTINGS ACK");
    afterAck->push_back(after);
    std::size_t total = before + after;
    s.SendWindowUpdate(0, 1 << 20);
    s.SendWindowUpdate(request.Stream, 1 << 20);
    bool ended = total == kBody;
    if (!ended && !TakeData(s, kBody - total, total, ended)) return Server->Fail("rest of the body missing");
    if (!ended) return Server->Fail("no END_STREAM");
    Reply(s, request.Stream, total);
    s.WaitClosed();
  }});
  const TduxBytesStream body(TBytes(kBody, 'z'));
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(Client->Post(URL("/upload"), &body), std::to_string(kBody)) << "round " << round;
    Client->Disconnect();
  }
  ASSERT_EQ(afterAck->size(), static_cast<std::size_t>(kRounds));
  for (std::size_t bytes : *afterAck) EXPECT_EQ(bytes, 0u);
}

// The server's SETTINGS come only after the request has started: no DATA goes out before them (the server would
// count it against the windows it announces), then exactly what they allow.
TEST_F(HostileFlowTest, SettingsAfterTheRequestStartedBoundTheFirstData) {
  constexpr std::size_t kBody = 200000;
  auto counts = std::make_shared<std::vector<std::size_t>>();
  StartServer({[this, counts](TRawH2Session& s) {
    if (!s.ReadPreface()) return Server->Fail("no preface");
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.WaitRequest(request, headers)) return Server->Fail("no request");
    std::size_t total = 0;
    bool ended = false;
    counts->push_back(DataWithin(s, 300));
    s.SendSettings({{H2_SETTINGS_INITIAL_WINDOW_SIZE, 1000}});
    s.SendSettingsAck();
    // What each window allows must come; nothing more may follow it.
    if (!TakeData(s, 1000, total, ended)) return Server->Fail("the first window's DATA missing");
    counts->push_back(total + DataWithin(s, 300));
    s.SendWindowUpdate(request.Stream, 500);
    if (!TakeData(s, 500, total, ended)) return Server->Fail("the update's DATA missing");
    counts->push_back(total - 1000 + DataWithin(s, 300));
    total = (*counts)[0] + (*counts)[1] + (*counts)[2];
    s.SendWindowUpdate(0, 1 << 20);
    s.SendWindowUpdate(request.Stream, 1 << 20);
    if (!TakeData(s, kBody - total, total, ended) || !ended) return Server->Fail("rest of the body missing");
    Reply(s, request.Stream, total);
    s.WaitClosed();
  }});
  const TduxBytesStream body(TBytes(kBody, 's'));
  EXPECT_EQ(Client->Post(URL("/upload"), &body), std::to_string(kBody));
  const std::vector<std::size_t> expected = {0, 1000, 500};
  EXPECT_EQ(*counts, expected);
}

// A lower INITIAL_WINDOW_SIZE in the middle of an upload that has used the whole window: the stream's window
// goes negative by the difference, and only what the server's WINDOW_UPDATE lifts above zero may follow.
TEST_F(HostileFlowTest, LoweredInitialWindowMakesTheStreamWindowNegative) {
  constexpr std::size_t kBody = 200000;
  auto counts = std::make_shared<std::vector<std::size_t>>();
  StartServer({[this, counts](TRawH2Session& s) {
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.Handshake() || !s.WaitRequest(request, headers)) return Server->Fail("no request");
    std::size_t total = 0;
    bool ended = false;
    if (!TakeData(s, 65535, total, ended)) return Server->Fail("default window not used");
    counts->push_back(total + DataWithin(s, 300));
    s.SendSettings({{H2_SETTINGS_INITIAL_WINDOW_SIZE, 1000}});  // stream window: 1000 - 65535
    s.SendWindowUpdate(0, 1 << 20);
    s.SendWindowUpdate(request.Stream, 65535 - 1000 + 500);  // lifts it to 500
    std::size_t lifted = 0;
    if (!TakeData(s, 500, lifted, ended)) return Server->Fail("the update's DATA missing");
    lifted += DataWithin(s, 300);
    counts->push_back(lifted);
    total += lifted;
    s.SendWindowUpdate(request.Stream, 1 << 20);
    if (!TakeData(s, kBody - total, total, ended) || !ended) return Server->Fail("rest of the body missing");
    Reply(s, request.Stream, total);
    s.WaitClosed();
  }});
  const TduxBytesStream body(TBytes(kBody, 'n'));
  EXPECT_EQ(Client->Post(URL("/upload"), &body), std::to_string(kBody));
  const std::vector<std::size_t> expected = {65535, 500};
  EXPECT_EQ(*counts, expected);
}

// ---- The response wait --------------------------------------------------------------------------------------

struct TTrickleCase {
  const char* Name;
  uint32_t IdleMs;
  uint32_t TotalMs;
  int GapMs;        // between DATA frames
  int Frames;       // DATA frames before END_STREAM
  int SilenceAtMs;  // the server stops sending after this long (0: never)
  bool Arrives;
  int MinMs, MaxMs;  // bounds of the call's duration
};

class ResponseWaitTest : public HostileFlowTest, public ::testing::WithParamInterface<TTrickleCase> {};

TEST_P(ResponseWaitTest, IdleLimitRestartsWithEveryByte) {
  const TTrickleCase c = GetParam();
  StartServer({[c](TRawH2Session& s) {
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.Handshake() || !s.WaitRequest(request, headers)) return;
    s.SendHeaders(request.Stream, {{":status", "200"}}, false);
    const auto start = Clock::now();
    for (int i = 0; i < c.Frames; ++i) {
      if (c.SilenceAtMs > 0 && Clock::now() - start >= std::chrono::milliseconds(c.SilenceAtMs)) break;
      // The gap is the server's pace, not a wait for the client.
      std::this_thread::sleep_for(std::chrono::milliseconds(c.GapMs));
      s.SendData(request.Stream, TBytes(10, 'x'), i + 1 == c.Frames);
    }
    s.WaitClosed(20000);
  }});
  Client->SetResponseIdleTimeout(c.IdleMs);
  Client->SetResponseTotalTimeout(c.TotalMs);
  const auto start = Clock::now();
  std::string body;
  const std::string error = NoReplyOf([&] { body = Client->Get(URL("/slow")); });
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (c.Arrives) {
    EXPECT_EQ(error, "returned");
    EXPECT_EQ(body, std::string(10 * static_cast<std::size_t>(c.Frames), 'x'));
  } else {
    EXPECT_EQ(error, "No reply: the response timed out.");
  }
  EXPECT_GE(elapsed, c.MinMs);
  EXPECT_LE(elapsed, c.MaxMs);
  Client->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Trickle, ResponseWaitTest,
    ::testing::Values(
        // 12 frames 300 ms apart: 3.6 s, far beyond the 1 s idle limit, but never idle for 1 s.
        TTrickleCase{"SlowBodyArrives", 1000, 60000, 300, 12, 0, true, 3000, 8000},
        // Silence after about 1 s: the wait ends one idle limit later, long before the body would be done.
        TTrickleCase{"SilenceEndsTheWait", 1000, 60000, 300, 40, 900, false, 1500, 5000},
        // Bytes keep coming, but the cap on the whole wait still ends it.
        TTrickleCase{"CapEndsAnEndlessTrickle", 1000, 2000, 200, 20, 0, false, 1900, 3900}),
    [](const ::testing::TestParamInfo<TTrickleCase>& aInfo) { return std::string(aInfo.param.Name); });

// ---- Connecting ---------------------------------------------------------------------------------------------

// A loopback port whose connections the kernel accepts (the listen backlog) and nobody ever reads: the TLS
// handshake is never answered.
class SilentListener {
public:
  SilentListener() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(FFd, 8);
    socklen_t length = sizeof address;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length);
    Port = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(FFd); }
  uint16_t Port = 0;

private:
  int FFd = -1;
};

bool Contains(const std::vector<std::string>& aList, const std::string& aText) {
  for (const auto& s : aList) {
    if (s.find(aText) != std::string::npos) return true;
  }
  return false;
}

TEST_F(HostileFlowTest, UnansweredTLSHandshakeEndsWithinTheConnectLimit) {
  SilentListener listener;
  Client = std::make_unique<TduxHTTPClient>();
  WatchErrors();
  const auto start = Clock::now();
  try {
    Client->Get("https://127.0.0.1:" + std::to_string(listener.Port) + "/");
    ADD_FAILURE() << "no exception";
  } catch (const EduxHTTP2ClientException& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to server.");
  }
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(9000));
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  EXPECT_TRUE(Contains(ErrorsSoFar(), RSTLSHandshakeTimeout)) << ::testing::PrintToString(ErrorsSoFar());
}

TEST_F(HostileFlowTest, ServerWithoutSettingsIsNamedAndBoundedByTheConnectLimit) {
  StartServer({[this](TRawH2Session& s) {
    if (!s.ReadPreface()) return Server->Fail("no preface");
    // Reads what comes and answers nothing.
    if (!s.WaitClosed(20000)) Server->Fail("the client kept the connection");
  }});
  // The idle limit alone would keep the call much longer.
  Client->SetResponseIdleTimeout(60000);
  const auto start = Clock::now();
  EXPECT_EQ(NoReplyOf([&] { Client->Get(URL("/")); }), "No reply: the server never sent its SETTINGS.");
  const auto elapsed = Clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  EXPECT_TRUE(Events.WaitFor([this] { return Contains(Errors, TduxHTTP2ConnectionClient::kSettingsMissing); }))
      << ::testing::PrintToString(ErrorsSoFar());
  ASSERT_TRUE(Server->WaitScripts(1, 20000));
}

}  // namespace
