// A blocking call that gets no response is an error that names why, never an empty success: against a scripted
// server that resets, refuses, goes away, closes or stays silent. A request the server provably did not process
// goes out once more (on a new connection when the old one is closing); one it may have processed only when its
// method is idempotent. Failures of the token source reach the caller, and the token events have run by the
// time the call that waited for the token returns. The authority sent names a port that is not https's default.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "raw_server_fixture.h"

namespace {

// Serves requests on the session until the client closes: each one is counted and answered with aBody, or
// with the authorization line it carried when aBody is empty.
void ServeCounting(TRawH2Session& s, const std::string& aBody, std::atomic<int>& aSeen) {
  for (;;) {
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.WaitRequest(request, headers, 10000)) return;
    if (!(request.Flags & H2_FLAG_END_STREAM)) {
      TRawFrame data;
      do {
        if (!s.WaitFrame(kDATA, data, 10000)) return;
      } while (!(data.Flags & H2_FLAG_END_STREAM));
    }
    ++aSeen;
    const std::string body = aBody.empty() ? "auth=" + headers.Values("authorization") : aBody;
    s.SendHeaders(request.Stream, {{":status", "200"}, {"content-length", std::to_string(body.size())}}, false);
    s.SendData(request.Stream, Bytes(body), true);
  }
}

// ---- No reply -----------------------------------------------------------------------------------------------

struct TNoReplyCase {
  const char* Name;
  Th2Methods Method;
  // Run on the first connection once the request (with its body) has been read; true when the connection
  // serves on afterwards ("again"), false when the script ends there (the server closes).
  std::function<bool(TRawH2Session&, uint32_t, std::atomic<int>&)> Misbehave;
  // What the call ends in: the text of its no-reply error, or the body of the reply it gets in the end.
  std::string Expected;
  // How often the server saw the request, over all connections.
  int Seen;
  // The response wait's idle limit (0: the default).
  uint32_t IdleMs = 0;
};

class NoReplyTest : public TRawServerTest, public ::testing::WithParamInterface<TNoReplyCase> {};

TEST_P(NoReplyTest, EndsInTheReplyOrAnErrorThatNamesWhy) {
  const TNoReplyCase& c = GetParam();
  auto seen = std::make_shared<std::atomic<int>>(0);
  StartServer({[this, c, seen](TRawH2Session& s) {
                 TRawFrame request;
                 TduxHTTP2_HeaderList headers;
                 if (!s.Handshake() || !s.WaitRequest(request, headers)) return Server->Fail("no request");
                 if (!(request.Flags & H2_FLAG_END_STREAM)) {
                   TRawFrame data;
                   do {
                     if (!s.WaitFrame(kDATA, data)) return Server->Fail("no body");
                   } while (!(data.Flags & H2_FLAG_END_STREAM));
                 }
                 ++*seen;
                 if (c.Misbehave(s, request.Stream, *seen)) ServeCounting(s, "again", *seen);
               },
               [seen](TRawH2Session& s) {
                 if (s.Handshake()) ServeCounting(s, "second", *seen);
               }});
  if (c.IdleMs != 0) Client->SetResponseIdleTimeout(c.IdleMs);
  const TduxBytesStream body(Bytes("payload"));
  std::string reply;
  const std::string error = NoReplyOf([&] {
    switch (c.Method) {
      case Th2Methods::h2meGet: reply = Client->Get(URL("/call")); break;
      case Th2Methods::h2mePut: reply = Client->Put(URL("/call"), &body); break;
      case Th2Methods::h2meDelete: reply = Client->Delete(URL("/call")); break;
      default: reply = Client->Post(URL("/call"), &body); break;
    }
  });
  EXPECT_EQ(error == "returned" ? reply : error, c.Expected);
  Client.reset();
  Server->Stop();
  EXPECT_EQ(seen->load(), c.Seen);
}

bool Reset(TRawH2Session& s, uint32_t aStream, Th2ErrorCodes aCode) {
  s.SendRSTStream(aStream, H2CodeValue(aCode));
  return true;
}

bool GoAway(TRawH2Session& s, uint32_t aLastStream, Th2ErrorCodes aCode) {
  s.SendGoAway(aLastStream, H2CodeValue(aCode));
  s.WaitClosed();
  return false;
}

const TNoReplyCase kNoReplyCases[] = {
    {"ResetByTheServer", Th2Methods::h2meGet,
     [](TRawH2Session& s, uint32_t aStream, std::atomic<int>&) { return Reset(s, aStream, Th2ErrorCodes::h2erCANCEL); },
     "No reply: the stream was reset by the server (CANCEL).", 1},
    // REFUSED_STREAM: not processed, so even a POST goes out again (on the same connection, which stands).
    {"RefusedStreamGoesOutAgain", Th2Methods::h2mePost,
     [](TRawH2Session& s, uint32_t aStream, std::atomic<int>&) { return Reset(s, aStream, Th2ErrorCodes::h2erREFUSED_STREAM); }, "again",
     2},
    {"RefusedTwiceIsAnError", Th2Methods::h2mePost,
     [](TRawH2Session& s, uint32_t aStream, std::atomic<int>& aSeen) {
       Reset(s, aStream, Th2ErrorCodes::h2erREFUSED_STREAM);
       TRawFrame request;
       TduxHTTP2_HeaderList headers;
       TRawFrame data;
       if (!s.WaitRequest(request, headers) || !s.WaitFrame(kDATA, data)) return false;
       ++aSeen;
       Reset(s, request.Stream, Th2ErrorCodes::h2erREFUSED_STREAM);
       return true;
     },
     "No reply: the stream was reset by the server (REFUSED_STREAM).", 2},
    // A last stream below the request's: not processed; sent again on a new connection.
    {"GoAwayBelowTheStreamGoesOutAgain", Th2Methods::h2mePost,
     [](TRawH2Session& s, uint32_t aStream, std::atomic<int>&) { return GoAway(s, aStream - 1, Th2ErrorCodes::h2erNO_ERROR); }, "second",
     2},
    // An error GOAWAY that names the request's stream: it may have been processed.
    {"ErrorGoAwayAtTheStreamEndsAPost", Th2Methods::h2mePost,
     [](TRawH2Session& s, uint32_t aStream, std::atomic<int>&) { return GoAway(s, aStream, Th2ErrorCodes::h2erINTERNAL_ERROR); },
     "No reply: the server closed the connection (GOAWAY INTERNAL_ERROR).", 1},
    {"ErrorGoAwayAtTheStreamSendsAGetAgain", Th2Methods::h2meGet,
     [](TRawH2Session& s, uint32_t aStream, std::atomic<int>&) { return GoAway(s, aStream, Th2ErrorCodes::h2erINTERNAL_ERROR); },
     "second", 2},
    // A graceful GOAWAY that names the request's stream: the server still answers it.
    {"GracefulGoAwayStillAnswers", Th2Methods::h2mePost,
     [](TRawH2Session& s, uint32_t aStream, std::atomic<int>&) {
       s.SendGoAway(aStream, H2CodeValue(Th2ErrorCodes::h2erNO_ERROR));
       s.SendHeaders(aStream, {{":status", "200"}}, false);
       s.SendData(aStream, Bytes("late"), true);
       s.WaitClosed();
       return false;
     },
     "late", 1},
    // The server closes the connection with the request unanswered: it may have processed it.
    {"ConnectionLostEndsAPost", Th2Methods::h2mePost, [](TRawH2Session&, uint32_t, std::atomic<int>&) { return false; },
     "No reply: the connection was lost.", 1},
    {"ConnectionLostSendsAPutAgain", Th2Methods::h2mePut, [](TRawH2Session&, uint32_t, std::atomic<int>&) { return false; }, "second",
     2},
    {"ConnectionLostSendsADeleteAgain", Th2Methods::h2meDelete, [](TRawH2Session&, uint32_t, std::atomic<int>&) { return false; },
     "second", 2},
    {"SilenceTimesOut", Th2Methods::h2meGet,
     [](TRawH2Session& s, uint32_t, std::atomic<int>&) {
       s.WaitClosed(20000);
       return false;
     },
     "No reply: the response timed out.", 1, 300},
    {"BrokenResponseIsAnError", Th2Methods::h2meGet,
     [](TRawH2Session& s, uint32_t aStream, std::atomic<int>&) {
       s.SendHeaders(aStream, {{":status", "200"}, {"content-length", "10"}}, false);
       s.SendData(aStream, Bytes("abc"), true);
       s.WaitClosed();
       return false;
     },
     "No reply: the response broke the protocol (PROTOCOL_ERROR: CONTENT-LENGTH is not equal the DATA frame payload "
     "length).",
     1},
};

INSTANTIATE_TEST_SUITE_P(Cases, NoReplyTest, ::testing::ValuesIn(kNoReplyCases),
                         [](const ::testing::TestParamInfo<TNoReplyCase>& aInfo) { return aInfo.param.Name; });

// After a graceful GOAWAY the connection takes no new request: the next one goes out on a new connection, and
// nothing goes out twice.
TEST_F(TRawServerTest, RequestAfterAGracefulGoAwayTakesANewConnection) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  StartServer({[this, seen](TRawH2Session& s) {
                 if (!s.Handshake() || !s.ServeOne("one")) return Server->Fail("no first request");
                 ++*seen;
                 s.SendGoAway(1, H2CodeValue(Th2ErrorCodes::h2erNO_ERROR));
                 if (!s.WaitClosed()) Server->Fail("the client kept the connection");
               },
               [seen](TRawH2Session& s) {
                 if (s.Handshake()) ServeCounting(s, "two", *seen);
               }});
  bool goAway = false;
  Client->OnHTTP2GoAway = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*, const TduxHTTP2GoAwayProperty&) {
    {
      std::lock_guard<std::mutex> g(Events.Lock());
      goAway = true;
    }
    Events.Signal();
  };
  EXPECT_EQ(Client->Get(URL("/one")), "one");
  ASSERT_TRUE(Events.WaitFor([&] { return goAway; }));
  const TduxBytesStream body(Bytes("payload"));
  EXPECT_EQ(Client->Post(URL("/two"), &body), "two");
  Client.reset();
  Server->Stop();
  EXPECT_EQ(seen->load(), 2);
  EXPECT_EQ(Server->Accepted(), 2);
}

// ---- Tokens -------------------------------------------------------------------------------------------------

class TStartFailure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A token source that reports later from its own thread (as the OAuth2 client does from its listener), fails
// in Start, or never reports.
class TScriptedSource : public TduxHTTPComponentClientAuthToken_Base {
public:
  enum class TMode { Token, Error, Raise, Silent };
  explicit TScriptedSource(TMode aMode) : FMode(aMode) {}
  ~TScriptedSource() override {
    if (FThread.joinable()) FThread.join();
  }
  void Start() override {
    if (FMode == TMode::Raise) throw TStartFailure("Client ID must not be empty.");
    if (FMode == TMode::Silent) return;
    if (FThread.joinable()) FThread.join();
    FThread = std::thread([this] {
      try {
        if (FMode == TMode::Token) {
          DoAuthToken("Bearer", "late-token", "{\"refresh_token\": \"kept\"}");
        } else {
          DoAuthTokenError("access_denied", "The user said no.", "");
        }
      } catch (...) {
        // The HTTP client raises the error on the reporting thread as well; the listener would answer the
        // browser with it.
      }
    });
  }

private:
  TMode FMode;
  std::thread FThread;
};

struct TTokenCase {
  const char* Name;
  TScriptedSource::TMode Mode;
  // The error the call raises, or (for a token) the authorization the request carried.
  std::string Expected;
};

class TokenSourceTest : public TRawServerTest, public ::testing::WithParamInterface<TTokenCase> {};

// Whatever the source does, every event it fires has run by the time the call returns, and a failure reaches
// the caller as the error it is, before anything is sent.
TEST_P(TokenSourceTest, FailuresReachTheCallerAndEventsRunBeforeItReturns) {
  const TTokenCase& c = GetParam();
  auto seen = std::make_shared<std::atomic<int>>(0);
  StartServer({[seen](TRawH2Session& s) {
    if (s.Handshake()) ServeCounting(s, "", *seen);
  }});
  TScriptedSource source(c.Mode);
  TduxHTTP2_Authentication_Options auth;
  auth.Token.OAuth = &source;
  auth.Token.ReadTimeout = c.Mode == TScriptedSource::TMode::Silent ? 200 : 10000;
  Client->SetAuthentication(auth);
  // Each handler holds its report until the call has returned, or for 2 s: a call that returns meanwhile has
  // overtaken the event.
  bool returned = false;
  int events = 0;
  int eventsAfterReturn = 0;
  auto hold = [&] {
    Events.WaitFor([&] { return returned; }, 2000);
    std::lock_guard<std::mutex> g(Events.Lock());
    ++events;
    if (returned) ++eventsAfterReturn;
  };
  Client->OnAuthToken = [&](TduxComponent_Base*, const std::string&, const std::string&, const std::string&) {
    hold();
  };
  Client->OnAuthTokenError = [&](TduxComponent_Base*, const std::string&, const std::string&, const std::string&) {
    hold();
  };
  std::string outcome;
  try {
    outcome = Client->Get(URL("/calendars"));
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  {
    std::lock_guard<std::mutex> g(Events.Lock());
    returned = true;
  }
  Events.Signal();
  EXPECT_EQ(outcome, c.Expected);
  const bool reports = c.Mode == TScriptedSource::TMode::Token || c.Mode == TScriptedSource::TMode::Error;
  {
    std::lock_guard<std::mutex> g(Events.Lock());
    EXPECT_EQ(events, reports ? 1 : 0);
    EXPECT_EQ(eventsAfterReturn, 0) << "the call returned before the token event had run";
  }
  Client.reset();
  Server->Stop();
  EXPECT_EQ(seen->load(), c.Mode == TScriptedSource::TMode::Token ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenSourceTest,
    ::testing::Values(TTokenCase{"TokenReportedLater", TScriptedSource::TMode::Token, "auth=Bearer late-token"},
                      TTokenCase{"ErrorReportedLater", TScriptedSource::TMode::Error,
                                 "Error access_denied. The user said no."},
                      TTokenCase{"StartRaises", TScriptedSource::TMode::Raise, "Client ID must not be empty."},
                      TTokenCase{"NothingReported", TScriptedSource::TMode::Silent,
                                 "No reply: no token arrived within the wait."}),
    [](const ::testing::TestParamInfo<TTokenCase>& aInfo) { return std::string(aInfo.param.Name); });

// What Start raises reaches the caller with its own type, not as some other error.
TEST_F(TRawServerTest, TheErrorStartRaisesKeepsItsType) {
  StartServer({[](TRawH2Session& s) {
    if (s.Handshake()) s.WaitClosed();
  }});
  TScriptedSource source(TScriptedSource::TMode::Raise);
  TduxHTTP2_Authentication_Options auth;
  auth.Token.OAuth = &source;
  Client->SetAuthentication(auth);
  EXPECT_THROW(Client->Get(URL("/")), TStartFailure);
}

// ---- Authority ----------------------------------------------------------------------------------------------

class TAuthorityProbe : public TduxHTTPClient {
public:
  using TduxHTTP2CLient_Base::AuthorityOf;
};

TEST(Authority, NamesThePortUnlessItIsTheDefaultOfHttps) {
  struct TRow {
    const char* Host;
    int32_t Port;
    const char* Authority;
  };
  const TRow rows[] = {
      {"www.googleapis.com", 443, "www.googleapis.com"},
      {"127.0.0.1", 8443, "127.0.0.1:8443"},
      {"example.com", 80, "example.com:80"},
      {"::1", 443, "[::1]"},
      {"::1", 8443, "[::1]:8443"},
      {"2001:db8::7", 9000, "[2001:db8::7]:9000"},
  };
  for (const TRow& row : rows) {
    EXPECT_EQ(TAuthorityProbe::AuthorityOf(row.Host, row.Port), row.Authority) << row.Host << " " << row.Port;
  }
}

TEST_F(TRawServerTest, TheAuthoritySentNamesTheServersPort) {
  auto authority = std::make_shared<std::string>();
  StartServer({[this, authority](TRawH2Session& s) {
    TRawFrame request;
    TduxHTTP2_HeaderList headers;
    if (!s.Handshake() || !s.WaitRequest(request, headers)) return Server->Fail("no request");
    *authority = headers.Values(":authority");
    s.SendHeaders(request.Stream, {{":status", "204"}}, true);
    s.WaitClosed();
  }});
  Client->Get(URL("/"));
  Client.reset();
  Server->Stop();
  EXPECT_EQ(*authority, "127.0.0.1:" + std::to_string(Server->Port()));
}

}  // namespace
