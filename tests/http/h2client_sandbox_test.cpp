// The HTTP client against the local sandbox server over TLS and h2: every verb blocking and queued, bodies
// from empty to several MB both ways, compressed bodies, error replies, redirects, the bearer token from a
// token source, and the event delivery modes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "duxHTTP_Client.h"
#include "duxHTTP_JWT_Client.h"
#include "duxSandbox_Server.h"
#include "h2client_test_support.h"

namespace {

// Returns the raw text after the first "name": in the JSON. A string value runs up to the next
// quote, with no escape handling, and any other value runs up to the next comma or closing brace.
// For example, {"bodyLength":5,"body":"hello"} gives "5" for bodyLength and "hello" for body;
// "body" does not match bodyLength because the key includes the closing quote and colon. A missing
// member gives an empty string.
std::string Field(const std::string& aJSON, const std::string& aName) {
  // The sandbox writes compact JSON; enough for the members the tests read (strings and numbers).
  const std::string key = "\"" + aName + "\":";
  const std::size_t at = aJSON.find(key);
  if (at == std::string::npos) return {};
  std::size_t pos = at + key.size();
  // A quote right after the colon marks a string member, so the text between that quote and the
  // next one is returned.
  if (aJSON[pos] == '"') {
    const std::size_t end = aJSON.find('"', pos + 1);
    return aJSON.substr(pos + 1, end - pos - 1);
  }
  // If neither a comma nor a brace follows, end is npos and substr takes the rest of the text.
  const std::size_t end = aJSON.find_first_of(",}", pos);
  return aJSON.substr(pos, end - pos);
}

// Builds aSize bytes with the sandbox server's own FillPattern (first argument 0), which the
// download and upload tests compare /bytes/N bodies and SHA-256 digests against.
TBytes Pattern(std::size_t aSize) {
  TBytes bytes(aSize);
  TduxSandboxServer::FillPattern(0, bytes.data(), bytes.size());
  return bytes;
}

// Counts the header lines of one name (any case) in the echo's header list.
int CountHeader(const std::string& aEcho, const std::string& aName) {
  // Searches for the exact text ["name" and moves one character past each hit, so the name must be
  // spelled as the echo spells it; the tests pass lowercase names.
  int count = 0;
  for (std::size_t pos = aEcho.find("[\"" + aName + "\""); pos != std::string::npos;
       pos = aEcho.find("[\"" + aName + "\"", pos + 1)) {
    ++count;
  }
  return count;
}

// Collects one entry per response event under the signal's lock and wakes waiters. Because the
// event may run on another thread, readers take the same lock after waiting and before reading
// Entries.
struct TResponseLog {
  TSignal Signal;
  // One response as the event saw it; Thread records where the handler ran, which the
  // delivery-mode test compares with the dispatcher's thread.
  struct TEntry {
    Th2Methods Method;
    std::string URL;
    int Status;
    std::string Body;
    std::string ID;
    std::thread::id Thread;
  };
  std::vector<TEntry> Entries;

  void Attach(TduxHTTP2CLient_Base& aClient) {
    // The handler captures this, so the log must outlive the client; the fixture declares Log
    // before Client so that Client is destroyed first.
    aClient.OnHTTP2Response = [this](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*, TduxHTTP2RequestProperty& Q,
                                     TduxHTTP2ResponseProperty& R) {
      {
        // The entry is appended under the lock and the waiters are woken only after it is
        // released, so a woken waiter finds the entry already in place.
        std::lock_guard<std::mutex> g(Signal.Lock());
        Entries.push_back({Q.Method, Q.URL, R.Status(), R.DataString(), Q.Request.ID, std::this_thread::get_id()});
      }
      Signal.Signal();
    };
  }
  bool WaitCount(std::size_t aCount) {
    // The tests ASSERT on this result, so a response that never comes ends the test instead of
    // letting it index a short Entries.
    return Signal.WaitFor([&] { return Entries.size() >= aCount; });
  }
};

// Holds just the status of the last response, where 0 means none has arrived yet; used where only
// HEAD's status matters.
struct TResponseLogLite {
  TSignal Signal;
  int Status = 0;
};

// One sandbox server is shared by every test in the suite and started once. Each test gets its own
// Client, set up to trust the server's CA; tests that need other settings build local clients
// through Configure.
class SandboxClientTest : public ::testing::Test {
protected:
  // The extra routes are added before Start so they are in place for the first request.
  static void SetUpTestSuite() {
    Server = new TduxSandboxServer();
    RegisterRoutes(Server->Router());
    Server->Start();
  }
  // Runs after the last test of the suite; no client of the suite is alive any more by then.
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
  }

  // Routes the tests need beyond what the sandbox serves by itself. The handlers are captureless
  // lambdas, so shared state such as Counted is static.
  static void RegisterRoutes(TduxSandboxRouter& aRouter) {
    // Every request that reaches the server bumps Counted; the header-injection test uses it to
    // prove that a refused request never arrived.
    aRouter.Add("GET", "/counted", [](const TduxSandboxRequest&, TduxSandboxResponse& R) {
      ++Counted;
      R.SetJSON(200, "{}");
    });
    // The body is set directly with a content type that names no charset, so the client must fall
    // back to UTF-8.
    aRouter.Add("GET", "/text/plain-utf8", [](const TduxSandboxRequest&, TduxSandboxResponse& R) {
      R.Body = "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC";  // "Grüße €", no charset named
      R.SetHeader("content-type", "text/plain");
    });
    // The charset is named here, so the client must convert the body to UTF-8; the test expects
    // the UTF-8 form of the same text.
    aRouter.Add("GET", "/text/latin1", [](const TduxSandboxRequest&, TduxSandboxResponse& R) {
      R.Body = "Gr\xFC\xDF\x65";  // "Grüße" in ISO-8859-1
      R.SetHeader("content-type", "text/plain; charset=ISO-8859-1");
    });
    // Redirects to itself forever, so only the client's redirect limit ends the chain.
    aRouter.Add("GET", "/loop", [](const TduxSandboxRequest&, TduxSandboxResponse& R) {
      R.SetJSON(302, "{\"again\":true}");
      R.SetHeader("location", "/loop");
    });
    // Answers 200 only when the authorization header is exactly "Bearer granted"; otherwise it
    // answers 401 with a Bearer challenge, whose type and realm the authorization tests check.
    aRouter.Add("", "/unauthorized", [](const TduxSandboxRequest& Q, TduxSandboxResponse& R) {
      if (Q.Header("authorization") == "Bearer granted") {
        R.SetJSON(200, "{\"access\":\"granted\"}");
      } else {
        R.SetError(401, "no token");
        R.SetHeader("www-authenticate", "Bearer realm=\"sandbox\"");
      }
    });
  }

  // Every test's Client trusts the sandbox CA before the test body runs.
  void SetUp() override { Configure(Client); }

  // Reads, changes and writes back the whole option set, so the client's other TLS defaults, such
  // as version and ALPN, stay as they are.
  static void Configure(TduxHTTP2CLient_Base& aClient) {
    auto tls = aClient.TLSOptions();
    tls.RootCertFile = Server->CAFile();
    aClient.SetTLSOptions(tls);
  }

  // Joins the server's base URL, with scheme, host and port, to a path that may carry a query.
  static std::string URL(const std::string& aPath) { return Server->BaseURL() + aPath; }

  static TduxSandboxServer* Server;
  // Atomic because the route handler runs on the server's threads while the test thread reads the
  // value.
  static inline std::atomic<int> Counted{0};
  // What the client's handlers write to lives longer than the client.
  TResponseLog Log;
  // Head, Events and Error are declared before Client for the same reason as Log: handlers write
  // to them and must not outlive them.
  TResponseLogLite Head;
  TSignal Events;
  std::string Error;
  // Declared last, so it is destroyed first, before any member its handlers point at.
  TduxHTTPClient Client;
};

// Set by SetUpTestSuite and cleared by TearDownTestSuite.
TduxSandboxServer* SandboxClientTest::Server = nullptr;

// ---- Blocking verbs -----------------------------------------------------------------------------------------

TEST_F(SandboxClientTest, EveryBlockingVerbReachesTheServer) {
  // Body says whether the verb is called with the body; for verbs without one, the lambda ignores
  // the stream pointer and the echo must report length 0.
  struct TCase {
    const char* Method;
    std::function<std::string(TduxHTTPClient&, const std::string&, const TduxBytesStream*)> Call;
    bool Body;
  };
  const std::vector<TCase> cases = {
      {"GET", [](TduxHTTPClient& c, const std::string& u, const TduxBytesStream*) { return c.Get(u); }, false},
      {"POST", [](TduxHTTPClient& c, const std::string& u, const TduxBytesStream* b) { return c.Post(u, b); }, true},
      {"PUT", [](TduxHTTPClient& c, const std::string& u, const TduxBytesStream* b) { return c.Put(u, b); }, true},
      {"PATCH", [](TduxHTTPClient& c, const std::string& u, const TduxBytesStream* b) { return c.Patch(u, b); }, true},
      {"DELETE", [](TduxHTTPClient& c, const std::string& u, const TduxBytesStream*) { return c.Delete(u); }, false},
      {"OPTIONS", [](TduxHTTPClient& c, const std::string& u, const TduxBytesStream*) { return c.Options(u); }, false},
      {"TRACE", [](TduxHTTPClient& c, const std::string& u, const TduxBytesStream*) { return c.Trace(u); }, false},
  };
  // Five bytes, so a verb that sends a body must echo length 5 and the text hello.
  const TduxBytesStream body(TBytes{'h', 'e', 'l', 'l', 'o'});
  // Seven calls on one connection use the odd client stream ids 1, 3, …, 13, which the check after
  // the loop reads.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method);
    // Every verb goes to the same path and query, so only the method and the body differ between
    // cases.
    const std::string echo = c.Call(Client, URL("/echo/verb?q=1"), &body);
    EXPECT_EQ(Field(echo, "method"), c.Method) << echo;
    EXPECT_EQ(Field(echo, "path"), "/echo/verb");
    EXPECT_EQ(Field(echo, "query"), "q=1");
    EXPECT_EQ(Field(echo, "protocol"), "h2");
    // Field returns the number as raw text, so the expected value is the string "5" or "0".
    EXPECT_EQ(Field(echo, "bodyLength"), c.Body ? "5" : "0");
    if (c.Body) {
      EXPECT_EQ(Field(echo, "body"), "hello");
    }
  }
  // All on one connection.
  EXPECT_EQ(Client.HTTP2Connection()->FrameWrite().StreamIdentifierCounter().LastStreamIdentifier(), 13u);
}

// With a stream the body goes into the caller's stream, which ends up rewound to 0, and Response
// keeps its own content with equal bytes.
TEST_F(SandboxClientTest, StreamFormWritesTheBodyAndKeepsTheResponse) {
  TduxBytesStream content;
  Client.Get(URL("/json/300"), &content);
  EXPECT_EQ(content.Size(), 300u);
  EXPECT_EQ(content.Position(), 0u);
  ASSERT_NE(Client.Response(), nullptr);
  EXPECT_EQ(Client.Response()->Status(), 200);
  EXPECT_EQ(Client.Response()->Content().Data(), content.Data());
  // The JSON reply is reported with charset UTF-8.
  EXPECT_EQ(Client.Response()->Charset(), "UTF-8");
  // The :status pseudo-header stays in the response's header list next to the ordinary headers.
  EXPECT_EQ(Client.Response()->Headers().Values(":status"), "200");
}

TEST_F(SandboxClientTest, ReusedStreamGetsTheBodyAsIfWrittenAtItsPosition) {
  // The body is written at the stream's position and the stream rewound, whatever the stream held before;
  // the response's own copy stays apart from the caller's stream.
  struct TCase {
    // Before is the stream's size at the start, filled with 0xEE; Position is where the body is
    // written; Size is the download length.
    std::size_t Before, Position, Size;
  } cases[] = {{0, 0, 2000000}, {3000000, 0, 2000000}, {1000, 0, 2000000}, {2000000, 0, 2000000},
               {100, 40, 2000000}, {100, 40, 10}};
  // Each case builds its own stream and checks it against a model of writing at Position.
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Before) + "/" + std::to_string(c.Position) + "/" + std::to_string(c.Size));
    TBytes before(c.Before, 0xEE);
    TduxBytesStream content(before);
    content.SetPosition(c.Position);
    Client.Get(URL("/bytes/" + std::to_string(c.Size)), &content);
    // The model starts from the old bytes, grows to Position+Size only if shorter, then overwrites
    // from Position. For 100/40/10 it stays 100 bytes, with bytes 40–49 replaced and 50–99 still
    // 0xEE. For 100/40/2000000 it grows to 2000040. For 3000000/0/2000000 the last million old
    // bytes stay.
    TBytes expected = before;
    const TBytes body = Pattern(c.Size);
    if (expected.size() < c.Position + c.Size) expected.resize(c.Position + c.Size);
    std::copy(body.begin(), body.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.Position));
    EXPECT_EQ(content.Position(), 0u);
    ASSERT_EQ(content.Size(), expected.size());
    EXPECT_TRUE(content.Data() == expected);
    // Changing the caller's stream leaves the response alone, and the other way round.
    const uint8_t mark = 0x55;
    // After the rewind the caller's position is 0, so this overwrites byte 0 of the caller's
    // stream; the response's copy must still equal the plain body.
    content.Write(&mark, 1);
    ASSERT_EQ(Client.Response()->Content().Size(), c.Size);
    EXPECT_TRUE(Client.Response()->Content().Data() == body);
    // A write into the response's copy at offset 1 must not show in the caller's stream at
    // Position+1, a byte the caller's own write at 0 never touched.
    Client.Response()->Content().SetPosition(1);
    Client.Response()->Content().Write(&mark, 1);
    EXPECT_EQ(content.Data()[c.Position + 1], expected[c.Position + 1]);
  }
}

TEST_F(SandboxClientTest, ErrorRepliesComeBackAsText) {
  // A blocking Get returns the error body as text and leaves the status in Response, instead of
  // throwing.
  for (int status : {400, 401, 404, 500, 503}) {
    SCOPED_TRACE(status);
    const std::string body = Client.Get(URL("/status/" + std::to_string(status) + "?message=broken"));
    EXPECT_EQ(Client.Response()->Status(), status);
    EXPECT_NE(body.find("\"error\""), std::string::npos) << body;
    EXPECT_NE(body.find("broken"), std::string::npos) << body;
  }
}

TEST_F(SandboxClientTest, BodylessRepliesPassTheLengthCheck) {
  // A first request opens the connection, so the count taken next already includes it.
  Client.Get(URL("/echo"));
  const uint64_t before = Server->ConnectionsAccepted();
  // 204 and 304 carry no body, so the blocking calls return empty text.
  EXPECT_EQ(Client.Get(URL("/status/204")), "");
  EXPECT_EQ(Client.Response()->Status(), 204);
  EXPECT_EQ(Client.Get(URL("/status/304")), "");
  EXPECT_EQ(Client.Response()->Status(), 304);
  // A reply to HEAD announces a length it does not carry.
  TResponseLogLite& head = Head;
  // The handler captures a fixture member by reference, so it stays valid for as long as Client
  // exists.
  Client.OnHTTP2Response = [&head](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*, TduxHTTP2RequestProperty&,
                                   TduxHTTP2ResponseProperty& R) {
    {
      std::lock_guard<std::mutex> g(head.Signal.Lock());
      head.Status = R.Status();
    }
    head.Signal.Signal();
  };
  // HEAD is answered through the response event, not a return value, so the test waits for the
  // handler to set a non-zero status.
  Client.Head(URL("/json/100"));
  ASSERT_TRUE(head.Signal.WaitFor([&] { return head.Status != 0; }));
  EXPECT_EQ(head.Status, 200);
  // Still the same connection: nothing was taken for a protocol error.
  EXPECT_EQ(Field(Client.Get(URL("/echo")), "method"), "GET");
  // An unchanged count shows that the bodiless replies did not cost the connection.
  EXPECT_EQ(Server->ConnectionsAccepted(), before);
}

TEST_F(SandboxClientTest, DownloadsArriveWhole) {
  // The sizes cover an empty body, one byte, exactly one 16384-byte default frame, the 65535-byte
  // initial flow-control window and one byte past it, and a size of several MB that is not a
  // multiple of the frame size.
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(16384), std::size_t(65535),
                           std::size_t(65536), std::size_t(200000), std::size_t(3 * 1024 * 1024 + 7)}) {
    SCOPED_TRACE(size);
    TduxBytesStream content;
    Client.Get(URL("/bytes/" + std::to_string(size)), &content);
    // ASSERT on the size first, so the byte comparison runs only on equal lengths.
    ASSERT_EQ(content.Size(), size);
    EXPECT_TRUE(content.Data() == Pattern(size));
  }
}

TEST_F(SandboxClientTest, UploadsArriveWhole) {
  // 40000 fits in the initial window, 70000 exceeds it, and the size of about 2 MB needs many
  // window updates from the server before the upload can finish.
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(40000), std::size_t(70000),
                           std::size_t(2 * 1024 * 1024 + 3)}) {
    SCOPED_TRACE(size);
    const TBytes bytes = Pattern(size);
    const TduxBytesStream body(bytes);
    const std::string echo = Client.Put(URL("/echo"), &body);
    EXPECT_EQ(Field(echo, "bodyLength"), std::to_string(size));
    // The server reports a SHA-256 of what it received, compared here with the hex digest of the
    // bytes that were sent.
    EXPECT_EQ(Field(echo, "bodySha256"), BytesToHex(SHA256Digest(bytes)));
  }
}

TEST_F(SandboxClientTest, CompressedBodiesAreInflated) {
  // A body that starts with '{' and names its encoding is inflated JSON; raw gzip or deflate
  // output would start otherwise.
  for (const char* path : {"/gzip", "/deflate"}) {
    SCOPED_TRACE(path);
    const std::string body = Client.Get(URL(path));
    EXPECT_EQ(body.front(), '{') << body;
    EXPECT_NE(body.find("\"encoding\""), std::string::npos) << body;
  }
}

TEST_F(SandboxClientTest, TextIsDecodedByItsCharsetAndOtherwiseAsUTF8) {
  // Without a charset the UTF-8 bytes come back unchanged.
  EXPECT_EQ(Client.Get(URL("/text/plain-utf8")), "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC");
  // The ISO-8859-1 body must come back as the same text in UTF-8, the same bytes the first route
  // sends.
  EXPECT_EQ(Client.Get(URL("/text/latin1")), "Gr\xC3\xBC\xC3\x9F\x65");
}

TEST_F(SandboxClientTest, RedirectOfABlockingCallHandsOverTheFinalResponse) {
  // The returned text and Response both belong to the final 200 response, not the 302.
  const std::string echo = Client.Get(URL("/redirect?to=echo"));
  EXPECT_EQ(Field(echo, "path"), "/echo") << echo;
  EXPECT_EQ(Field(echo, "query"), "to=echo");
  EXPECT_EQ(Client.Response()->Status(), 200);
}

TEST_F(SandboxClientTest, EndlessRedirectsStopAndTheLast302IsTheAnswer) {
  const std::string body = Client.Get(URL("/loop"));
  // Eleven requests on one connection use the odd stream ids 1 to 21; the text returned is the
  // last 302's body.
  EXPECT_EQ(Client.Response()->Status(), 302);
  EXPECT_EQ(body, "{\"again\":true}");
  // The first request and ten redirects, all on one connection.
  EXPECT_EQ(Client.HTTP2Connection()->FrameWrite().StreamIdentifierCounter().LastStreamIdentifier(), 21u);
}

TEST_F(SandboxClientTest, ConnectMethodEndsWithoutAHang) {
  // HTTP/2 wants CONNECT without a path: the server resets the stream, the call ends at once with the reason.
  const auto start = std::chrono::steady_clock::now();
  // The call must throw the no-reply exception; returning normally is a failure.
  try {
    Client.Connect(URL("/echo"));
    ADD_FAILURE() << "no exception";
  } catch (const EduxHTTP2NoReplyException& e) {
    EXPECT_STREQ(e.what(), "No reply: the stream was reset by the server (PROTOCOL_ERROR).");
  }
  // A bound of 5 seconds tells an immediate end apart from waiting on a stream that will never
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The client still serves an ordinary GET after the reset stream.
  EXPECT_EQ(Field(Client.Get(URL("/echo")), "method"), "GET");
}

TEST_F(SandboxClientTest, RequestPropertiesBecomeHeaders) {
  // Content type and charset are joined into one header, the cookies are joined with ';', and the
  // custom header's name arrives lowercase.
  Client.Request().AcceptLanguage = "de";
  Client.Request().ContentType = "application/json";
  Client.Request().CharSet = "utf-8";
  Client.Request().AddCookie("a", "1");
  Client.Request().AddCookie("b", "2");
  Client.Request().CustomHeaders.push_back("X-Custom: yes");
  const std::string echo = Client.Get(URL("/echo"));
  EXPECT_NE(echo.find("[\"accept-language\",\"de\"]"), std::string::npos) << echo;
  EXPECT_NE(echo.find("[\"content-type\",\"application/json; charset=utf-8\"]"), std::string::npos);
  EXPECT_NE(echo.find("[\"cookie\",\"a=1;b=2\"]"), std::string::npos);
  EXPECT_NE(echo.find("[\"x-custom\",\"yes\"]"), std::string::npos);
  // Without a UserAgent set, the client sends its default user agent.
  EXPECT_NE(echo.find("[\"user-agent\",\"Mozilla/5.0 (Vantrel 2022.9.0)\"]"), std::string::npos);
}

TEST_F(SandboxClientTest, BeforeRequestMayChangeTheHeaders) {
  // The handler gets the outgoing lines as "name: value" text and may append to them; the added
  // line reaches the server with the same name and value.
  Client.OnHTTP2BeforeRequest = [](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*, std::vector<std::string>& H) {
    H.push_back("x-before: added");
  };
  EXPECT_NE(Client.Get(URL("/echo")).find("[\"x-before\",\"added\"]"), std::string::npos);
}

// A source whose token is already there: it is never asked.
class HeldSource : public TduxHTTPComponentClientAuthToken_Base {
public:
  void Start() override {}
};

// CR, LF or NUL in any header value (RFC 9113 forbids them in a field; on HTTP/1.1 they would smuggle in
// headers of their own): the request is refused before anything of it is written, with the header's name,
// and the connection serves the next request.
TEST_F(SandboxClientTest, AHeaderValueWithALineBreakOrNulIsRefusedBeforeAnythingIsSent) {
  using TSet = std::function<void(TduxHTTPClient&, const std::string&)>;
  // The source is local to the test; each client that points at it is destroyed at the end of its
  // loop pass, before the source.
  HeldSource source;
  // Replaces the whole list each time, so setting "clean" also removes the bad line.
  auto customHeader = [](TduxHTTPClient& c, const std::string& v) { c.Request().CustomHeaders = {"X-Note: " + v}; };
  // Installs the source as the OAuth token source, then sets its token directly with expiry 0, so
  // no token needs to be fetched.
  auto sourceToken = [&source](TduxHTTPClient& c, const std::string& v) {
    TduxHTTP2_Authentication_Options auth;
    auth.Token.OAuth = &source;
    c.SetAuthentication(auth);
    c.SetBearerToken(v, "Bearer", 0);
  };
  struct TCase {
    const char* Name;
    TSet Set;
    std::string Bad;
    const char* Header;
  };
  // Header is the name the exception message must carry, spelled as the client reports it:
  // lowercase for request properties and custom lines as given, and "Authorization" for tokens
  // from a source.
  const TCase cases[] = {
      {"CR LF in a custom header", customHeader, "a\r\nx-injected: 1", "X-Note"},
      {"LF in a custom header", customHeader, "a\nb", "X-Note"},
      {"CR in a custom header", customHeader, "a\rb", "X-Note"},
      {"NUL in a custom header", customHeader, std::string("a\0b", 3), "X-Note"},
      {"user agent", [](TduxHTTPClient& c, const std::string& v) { c.Request().UserAgent = v; }, "agent\r\nx: 1",
       "user-agent"},
      {"accept", [](TduxHTTPClient& c, const std::string& v) { c.Request().Accept = v; }, "text/html\n", "accept"},
      {"bearer property",
       [](TduxHTTPClient& c, const std::string& v) {
         c.Request().BearerAuthentication = true;
         c.Request().BearerToken = v;
       },
       "t\r\nx: 1", "authorization"},
      {"token of the source", sourceToken, "t\r\nx-injected: 1", "Authorization"},
      {"NUL in the token of the source", sourceToken, std::string("t\0", 2), "Authorization"},
      {"token type",
       [&source](TduxHTTPClient& c, const std::string& v) {
         TduxHTTP2_Authentication_Options auth;
         auth.Token.OAuth = &source;
         c.SetAuthentication(auth);
         // Only "clean" is mapped to a valid type, so the bad case tests a broken token type with
         // a clean token.
         c.SetBearerToken("t", v == "clean" ? "Bearer" : v, 0);
       },
       "Bearer\n", "Authorization"},
      {"line added before the request",
       [](TduxHTTPClient& c, const std::string& v) {
         // v is captured by value, so the handler keeps its own copy after Set returns.
         c.OnHTTP2BeforeRequest = [v](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*,
                                      std::vector<std::string>& H) { H.push_back("x-before: " + v); };
       },
       "a\rb", "x-before"},
  };
  // Each case uses a fresh client: it first connects with a clean value, then sends the bad value,
  // which must be refused, and finally a clean value again on the same connection.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TduxHTTPClient client;
    Configure(client);
    c.Set(client, "clean");
    // The first clean request opens the connection and proves the setter works with a harmless
    // value.
    client.Get(URL("/counted"));
    const int counted = Counted.load();
    ASSERT_GT(counted, 0);
    // The count is taken after the connection exists, so any reconnect caused by the refusal would
    // raise it.
    const uint64_t accepted = Server->ConnectionsAccepted();
    c.Set(client, c.Bad);
    try {
      client.Get(URL("/counted"));
      ADD_FAILURE() << "no exception";
    } catch (const EduxHTTP2ClientException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid header value: ") + c.Header);
    }
    // An unchanged counter shows that the refused request never reached the route.
    EXPECT_EQ(Counted.load(), counted);
    c.Set(client, "clean");
    client.Get(URL("/counted"));
    // Exactly one more hit shows that the connection still carries requests after the refusal.
    EXPECT_EQ(Counted.load(), counted + 1);
    EXPECT_EQ(Server->ConnectionsAccepted(), accepted) << "the connection was dropped";
  }
}

TEST_F(SandboxClientTest, ConnectionIsReusedAndReplacedForAnotherHost) {
  // A warm-up request opens the connection before the baseline count is taken.
  Client.Get(URL("/echo"));
  const uint64_t before = Server->ConnectionsAccepted();
  Client.Get(URL("/echo"));
  Client.Get(URL("/echo"));
  // Two more requests to the same host add no connection.
  EXPECT_EQ(Server->ConnectionsAccepted(), before);
  const auto first = Client.HTTP2Connection();
  // Same server under another name: the old connection goes, a new one comes.
  const std::string echo = Client.Get("https://localhost:" + std::to_string(Server->Port()) + "/echo");
  // The port is not https's default: it is part of the authority.
  EXPECT_EQ(Field(echo, "authority"), "localhost:" + std::to_string(Server->Port()));
  // Switching from the numeric address to localhost opens exactly one new connection.
  EXPECT_EQ(Server->ConnectionsAccepted(), before + 1);
  EXPECT_NE(Client.HTTP2Connection(), first);
  EXPECT_TRUE(first->Disconnected());
  // A new connection numbers its streams from 1 again.
  EXPECT_EQ(Client.HTTP2Connection()->FrameWrite().StreamIdentifierCounter().LastStreamIdentifier(), 1u);
}

TEST_F(SandboxClientTest, UnreachableServerRaisesCannotConnect) {
  TduxHTTPClient client;
  Configure(client);
  std::string transportError;
  // A transport failure is also reported through OnException, which the test checks afterwards.
  client.OnException = [&](TduxTCPConnection*, const std::exception& E) { transportError = E.what(); };
  // A port nobody listens on: the listener of a server that has just gone.
  uint16_t port;
  {
    // The server starts and is destroyed at the end of this block, so its port has no listener
    // when the client dials it.
    TduxSandboxServer gone;
    gone.Start();
    port = gone.Port();
  }
  try {
    client.Get("https://127.0.0.1:" + std::to_string(port) + "/echo");
    // FAIL returns from the test, so the check on transportError runs only if the exception was
    // thrown.
    FAIL() << "no exception";
  } catch (const EduxHTTP2ClientException& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to server.");
  }
  EXPECT_FALSE(transportError.empty());
}

TEST_F(SandboxClientTest, UntrustedServerIsRefused) {
  // This client skips Configure.
  TduxHTTPClient client;  // no RootCertFile: the sandbox's CA is not trusted
  std::string transportError;
  client.OnException = [&](TduxTCPConnection*, const std::exception& E) { transportError = E.what(); };
  // The TLS failure surfaces both as an exception from the call and through OnException.
  EXPECT_THROW(client.Get(URL("/echo")), EduxHTTP2ClientException);
  EXPECT_FALSE(transportError.empty());
}

// ---- URLs ---------------------------------------------------------------------------------------------------

class URLSplitter : public TduxHTTP2CLient_Base {
public:
  using TduxHTTP2CLient_Base::SplitURL;
};

// The port defaults to 443 even for http; a query with no path gets a leading '/'; the fragment is
// dropped; IPv6 brackets are removed from the host; a non-numeric port, a port above 65535, a
// missing scheme and an empty URL are all rejected.
TEST(HTTP2ClientURL, SplitsHostPortAndPath) {
  struct TCase {
    const char* URL;
    bool OK;
    const char* Host;
    int32_t Port;
    const char* Path;
  };
  const std::vector<TCase> cases = {
      {"https://example.com", true, "example.com", 443, "/"},
      {"https://example.com/", true, "example.com", 443, "/"},
      {"https://example.com:8443/a/b?x=1&y=/z", true, "example.com", 8443, "/a/b?x=1&y=/z"},
      {"http://example.com/plain", true, "example.com", 443, "/plain"},
      {"https://example.com/a//b/", true, "example.com", 443, "/a//b/"},
      {"https://example.com?q=1", true, "example.com", 443, "/?q=1"},
      {"https://example.com/page#part", true, "example.com", 443, "/page"},
      {"https://[::1]:9000/v6", true, "::1", 9000, "/v6"},
      {"https://example.com:http/", false, "", 0, ""},
      {"https://example.com:70000/", false, "", 0, ""},
      {"example.com/path", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    std::string host, path;
    int32_t port = 0;
    // For rejected URLs only the verdict is checked, not what was left in the out-parameters.
    ASSERT_EQ(URLSplitter::SplitURL(c.URL, host, port, path), c.OK);
    if (!c.OK) continue;
    EXPECT_EQ(host, c.Host);
    EXPECT_EQ(port, c.Port);
    EXPECT_EQ(path, c.Path);
  }
}

// ---- Queued verbs and their events --------------------------------------------------------------------------

TEST_F(SandboxClientTest, EveryQueuedVerbIsAnsweredThroughTheEvent) {
  // Refers to the fixture's Log, which outlives Client, so late events still write to a valid
  // object.
  TResponseLog& log = Log;
  log.Attach(Client);
  const TduxBytesStream body(TBytes{'q'});
  // The queued calls return at once, and their responses may come back in any order, so the
  // entries are matched by URL afterwards.
  Client.GetAsync(URL("/echo/get"));
  Client.PostAsync(URL("/echo/post"), &body);
  Client.PutAsync(URL("/echo/put"), &body);
  Client.PatchAsync(URL("/echo/patch"), &body);
  Client.DeleteAsync(URL("/echo/delete"));
  Client.OptionsAsync(URL("/echo/options"));
  Client.TraceAsync(URL("/echo/trace"));
  // Head and the stream form without a stream are answered through the event as well, for nine
  // requests in all.
  Client.Head(URL("/echo/head"));
  Client.Get(URL("/echo/stream-form"), nullptr);  // no stream: queued as well
  ASSERT_TRUE(log.WaitCount(9));
  // The lock is held for the rest of the test, so the handler cannot change Entries while they are
  // read.
  std::lock_guard<std::mutex> g(log.Signal.Lock());
  std::map<std::string, TResponseLog::TEntry> byURL;
  // Entries hold the request's path and query, not the full URL, so the keys are plain paths.
  for (const auto& e : log.Entries) byURL[e.URL] = e;
  for (const auto& [url, method] : std::vector<std::pair<std::string, std::string>>{
           {"/echo/get", "GET"}, {"/echo/post", "POST"}, {"/echo/put", "PUT"}, {"/echo/patch", "PATCH"},
           {"/echo/delete", "DELETE"}, {"/echo/options", "OPTIONS"}, {"/echo/trace", "TRACE"},
           {"/echo/stream-form", "GET"}}) {
    SCOPED_TRACE(url);
    ASSERT_EQ(byURL.count(url), 1u);
    EXPECT_EQ(byURL[url].Status, 200);
    EXPECT_EQ(Field(byURL[url].Body, "method"), method);
    // Each queued request carries an ID of 32 characters.
    EXPECT_EQ(byURL[url].ID.size(), 32u);
  }
  ASSERT_EQ(byURL.count("/echo/head"), 1u);
  EXPECT_EQ(byURL["/echo/head"].Method, Th2Methods::h2meHead);
  EXPECT_EQ(byURL["/echo/head"].Body, "");
  // No request is left pending once all nine were answered.
  EXPECT_EQ(Client.PendingRequestCount(), 0u);
}

TEST_F(SandboxClientTest, QueuedRedirectIsFollowedAndReported) {
  // Refers to the fixture's Log, as in the test of the queued verbs, so it outlives Client.
  TResponseLog& log = Log;
  log.Attach(Client);
  Client.GetAsync(URL("/redirect?from=queue"));
  ASSERT_TRUE(log.WaitCount(1));
  std::lock_guard<std::mutex> g(log.Signal.Lock());
  // The event reports the final 200 response, with the redirected path and the original query.
  EXPECT_EQ(log.Entries[0].Status, 200);
  EXPECT_EQ(log.Entries[0].URL, "/echo?from=queue");
  EXPECT_EQ(Field(log.Entries[0].Body, "path"), "/echo");
}

TEST_F(SandboxClientTest, QueuedCompressedBodyIsInflatedForTheEvent) {
  TResponseLog& log = Log;
  log.Attach(Client);
  // A body inflated on the queued path as well begins with '{' in the event.
  Client.GetAsync(URL("/gzip"));
  ASSERT_TRUE(log.WaitCount(1));
  std::lock_guard<std::mutex> g(log.Signal.Lock());
  EXPECT_EQ(log.Entries[0].Body.front(), '{') << log.Entries[0].Body;
}

TEST_F(SandboxClientTest, UnauthorizedWithoutHandlerIsAnErrorOnTheConnection) {
  // The handler writes into fixture members, which outlive Client.
  std::string& error = Error;
  TSignal& signal = Events;
  Client.OnHTTP2Exception = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*, const std::exception& E) {
    {
      std::lock_guard<std::mutex> g(signal.Lock());
      error = E.what();
    }
    signal.Signal();
  };
  // Without an OnHTTP2Authorization handler, the queued 401 reaches OnHTTP2Exception with the text
  // Unauthorized.
  Client.GetAsync(URL("/unauthorized"));
  ASSERT_TRUE(signal.WaitFor([&] { return !error.empty(); }));
  std::lock_guard<std::mutex> g(signal.Lock());
  EXPECT_EQ(error, "Unauthorized");
}

TEST_F(SandboxClientTest, UnauthorizedBearerIsRetriedWithTheHandlersToken) {
  TResponseLog& log = Log;
  log.Attach(Client);
  std::string authType, authData;
  // The handler receives the challenge split into its type and its data; it fills only Token, and
  // the client repeats the request with it, which the route answers with 200.
  Client.OnHTTP2Authorization = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*, const std::string& AuthType,
                                    const std::string& AuthData, std::string&, std::string&, std::string& Token,
                                    bool&) {
    authType = AuthType;
    authData = AuthData;
    Token = "granted";
  };
  Client.GetAsync(URL("/unauthorized"));
  ASSERT_TRUE(log.WaitCount(1));
  std::lock_guard<std::mutex> g(log.Signal.Lock());
  EXPECT_EQ(log.Entries[0].Status, 200);
  EXPECT_NE(log.Entries[0].Body.find("granted"), std::string::npos);
  EXPECT_EQ(authType, "Bearer");
  EXPECT_EQ(authData, "realm=\"sandbox\"");
}

// ---- Tokens -------------------------------------------------------------------------------------------------

class JWTSource : public TduxHTTPComponentClient_JWT {
public:
  // Signs HS256 tokens with a fixed secret and issuer; RefreshTokenAfter sets the token's
  // lifetime, 3600 seconds here.
  JWTSource() {
    JWTOptions().Header.alg = TduxHTTP_JWT_Algorithm::jwtHS256;
    JWTOptions().Algorithms.HS.Secret = "sandbox secret";
    JWTOptions().Payload.iss = "tests";
    JWTOptions().RefreshTokenAfter = 3600;
  }
};

TEST_F(SandboxClientTest, BearerLineComesFromTheJWTSourceAndIsRenewedAfterExpiry) {
  JWTSource jwt;
  TduxHTTP2_Authentication_Options auth;
  auth.Token.JWT = &jwt;
  Client.SetAuthentication(auth);
  std::vector<std::string> reported;
  // Each newly made token is reported once, with the client as sender and Bearer as the type.
  Client.OnAuthToken = [&](TduxComponent_Base* Sender, const std::string& Type, const std::string& Token,
                           const std::string&) {
    EXPECT_EQ(Sender, &Client);
    EXPECT_EQ(Type, "Bearer");
    reported.push_back(Token);
  };
  // Stale lines in any letter case give way to exactly one.
  Client.Request().CustomHeaders = {"AUTHORIZATION: old", "Authorization: older", "x-other: kept"};
  // The three custom lines go out with this request; only x-other is left alongside the one bearer
  // line.
  const std::string echo = Client.Get(URL("/echo"));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(CountHeader(echo, "authorization"), 1) << echo;
  EXPECT_NE(echo.find("[\"authorization\",\"Bearer " + reported[0] + "\"]"), std::string::npos) << echo;
  EXPECT_NE(echo.find("[\"x-other\",\"kept\"]"), std::string::npos);
  // The token lives RefreshTokenAfter seconds.
  EXPECT_NEAR((Client.AuthTokenExpiry() - Now()) * 86400.0, 3600.0, 5.0);
  // AuthTokenExpiry and Now count in days, hence the factor 86400 in the check above; a second
  // request before expiry reuses the token.
  Client.Get(URL("/echo"));
  EXPECT_EQ(reported.size(), 1u);  // still valid: no new token
  // Once the expiry has passed, the next request signs a new one.
  Client.SetBearerToken(Client.AuthToken(), "Bearer", Now() - 1.0 / 86400.0);
  const std::string renewed = Client.Get(URL("/echo"));
  EXPECT_EQ(reported.size(), 2u);
  EXPECT_EQ(CountHeader(renewed, "authorization"), 1);
}

TEST_F(SandboxClientTest, TokenErrorFiresTheEventAndReachesTheCaller) {
  // The component keeps its defaults, so the request fails before anything is sent.
  TduxHTTPComponentClient_JWT jwt;  // alg none: no token can be made
  TduxHTTP2_Authentication_Options auth;
  auth.Token.JWT = &jwt;
  Client.SetAuthentication(auth);
  std::string error;
  Client.OnAuthTokenError = [&](TduxComponent_Base* Sender, const std::string& Error, const std::string&,
                                const std::string&) {
    EXPECT_EQ(Sender, &Client);
    // The event gets the short error text, which the exception message also contains.
    error = Error;
  };
  try {
    Client.Get(URL("/echo"));
    ADD_FAILURE() << "no exception";
  } catch (const EduxHTTP2ClientException& e) {
    EXPECT_STREQ(e.what(), "Error JWT Error. JWT Token cannot be empty.");
  }
  EXPECT_EQ(error, "JWT Error");
}

// A source that reports its token later, from its own thread, as the OAuth2 client does.
class LateSource : public TduxHTTPComponentClientAuthToken_Base, public IduxHTTPAuthTokenRefresh {
public:
  // With aReport false the source never reports a token, so requests that need one wait until they
  // time out.
  explicit LateSource(bool aReport) : FReport(aReport) {}
  // Joins the reporting thread, which still uses this object, before the object is destroyed.
  ~LateSource() override {
    if (FThread.joinable()) FThread.join();
  }
  // The client calls Start when it needs a token and Refresh from RefreshToken; both go through
  // Launch.
  void Start() override { Launch("first"); }
  void Refresh(const std::string& aToken) override { Launch("refreshed-" + aToken); }
  // Counts every launch, including those of a source that never reports.
  std::atomic<int> Starts{0};

private:
  void Launch(const std::string& aToken) {
    ++Starts;
    // FThread holds only one thread, so an earlier report must finish before a new one starts.
    if (FThread.joinable()) FThread.join();
    if (!FReport) return;
    // The thread captures this; the destructor's join keeps the object alive until the report is
    // done.
    FThread = std::thread([this, aToken] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the user consenting in a browser
      DoAuthToken("Bearer", aToken, "{}");
    });
  }
  bool FReport;
  std::thread FThread;
};

TEST_F(SandboxClientTest, RequestWaitsForATokenReportedLater) {
  LateSource source(true);
  TduxHTTP2_Authentication_Options auth;
  auth.Token.OAuth = &source;
  Client.SetAuthentication(auth);
  // Get blocks until the source reports, about 50 ms later, and then sends that token.
  const std::string echo = Client.Get(URL("/echo"));
  EXPECT_NE(echo.find("[\"authorization\",\"Bearer first\"]"), std::string::npos) << echo;
  // An OAuth token has no expiry: it stays until replaced.
  Client.Get(URL("/echo"));
  // A single Start shows that the second Get reused the first token.
  EXPECT_EQ(source.Starts.load(), 1);
  // RefreshToken hands over to the source and answers false; the new token arrives later.
  std::vector<std::string> reported;
  TSignal signal;
  Client.OnAuthToken = [&](TduxComponent_Base*, const std::string&, const std::string& Token, const std::string&) {
    {
      std::lock_guard<std::mutex> g(signal.Lock());
      reported.push_back(Token);
    }
    signal.Signal();
  };
  EXPECT_FALSE(Client.RefreshToken("r1"));
  // Waits until refreshed-r1 has been reported exactly once, and only then reads the stored token.
  ASSERT_TRUE(signal.WaitFor([&] { return std::count(reported.begin(), reported.end(), "refreshed-r1") == 1; }));
  EXPECT_EQ(Client.AuthToken(), "refreshed-r1");
  // The handler above uses locals of this test: it goes before they do.
  Client.OnAuthToken = nullptr;
}

TEST_F(SandboxClientTest, NoTokenInTimeIsANoReplyError) {
  LateSource silent(false);
  TduxHTTP2_Authentication_Options auth;
  auth.Token.OAuth = &silent;
  // With ReadTimeout 200 and a source that never reports, the blocking Get gives up with a
  // no-reply exception.
  auth.Token.ReadTimeout = 200;
  Client.SetAuthentication(auth);
  try {
    Client.Get(URL("/echo"));
    ADD_FAILURE() << "no exception";
  } catch (const EduxHTTP2NoReplyException& e) {
    EXPECT_STREQ(e.what(), "No reply: no token arrived within the wait.");
  }
  // RefreshToken still hands over to the source and answers false; the silent source never
  // reports.
  EXPECT_FALSE(Client.RefreshToken("x") );
  TduxHTTPClient bare;
  EXPECT_FALSE(bare.RefreshToken("x"));  // no OAuth source: nothing happens
}

// ---- Delivery modes -----------------------------------------------------------------------------------------

// A main thread of our own: runs posted calls in order.
class TestDispatcher : public IMainThreadDispatcher {
public:
  // FThread is the last member, so the lock, condition variable, queue and FStop all exist before
  // Loop starts on the new thread.
  TestDispatcher() : FThread([this] { Loop(); }) {}
  // The stop flag is set under the lock and the loop is woken; because the loop returns only when
  // the queue is empty, calls posted before destruction still run before the join.
  ~TestDispatcher() override {
    {
      std::lock_guard<std::mutex> g(FLock);
      FStop = true;
    }
    FCond.notify_all();
    FThread.join();
  }
  // Calls run in the order they were posted, one at a time, on the dispatcher thread.
  void Post(std::function<void()> aCall) override {
    {
      std::lock_guard<std::mutex> g(FLock);
      FCalls.push_back(std::move(aCall));
    }
    FCond.notify_all();
  }
  // Only code running on the dispatcher's own thread counts as the main thread.
  bool IsMainThread() const override { return std::this_thread::get_id() == FThread.get_id(); }
  std::thread::id Id() const { return FThread.get_id(); }

private:
  void Loop() {
    for (;;) {
      std::function<void()> call;
      {
        std::unique_lock<std::mutex> g(FLock);
        // Wakes on a new call or on stop; a spurious wakeup just checks the condition again.
        FCond.wait(g, [&] { return FStop || !FCalls.empty(); });
        // Returns only once the queue is empty, which here means FStop is set.
        if (FCalls.empty()) return;
        call = std::move(FCalls.front());
        FCalls.pop_front();
      }
      // Runs outside the lock, so a call may itself Post without deadlocking.
      call();
    }
  }
  std::mutex FLock;
  std::condition_variable FCond;
  std::deque<std::function<void()>> FCalls;
  bool FStop = false;
  std::thread FThread;
};

// Runs the same test once per notify mode.
class DeliveryModeTest : public SandboxClientTest, public ::testing::WithParamInterface<TwsNotifyEvent> {};

TEST_P(DeliveryModeTest, EventsRunOnTheMainThreadUnlessNoSync) {
  auto dispatcher = std::make_shared<TestDispatcher>();
  // The dispatcher is installed before the client is created and removed only after the client's
  // block has ended.
  SetMainThreadDispatcher(dispatcher);
  {
    TduxHTTPClient client;
    Configure(client);
    client.SetNotifyEvents(GetParam());
    TResponseLog log;
    log.Attach(client);
    std::thread::id pushThread, connectThread;
    std::atomic<bool> connected{false};
    client.OnHTTP2Connect = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*) {
      connectThread = std::this_thread::get_id();
      connected = true;
    };
    // The before-request handler's thread is checked too, not just the response event's thread.
    client.OnHTTP2BeforeRequest = [&](TduxHTTP2CLient_Base*, TduxHTTP2ConnectionClient*,
                                      std::vector<std::string>& H) {
      pushThread = std::this_thread::get_id();
      H.push_back("x-mode: on");
    };
    // The x-mode line the handler adds must reach the server whatever the mode.
    client.GetAsync(URL("/echo"));
    ASSERT_TRUE(log.WaitCount(1));
    std::lock_guard<std::mutex> g(log.Signal.Lock());
    EXPECT_NE(log.Entries[0].Body.find("[\"x-mode\",\"on\"]"), std::string::npos);
    // Under NoSync, the handlers run away from the dispatcher thread; under both Synchronous and
    // Asynchronous, they run on it.
    if (GetParam() == TwsNotifyEvent::neNoSync) {
      EXPECT_NE(log.Entries[0].Thread, dispatcher->Id());
      EXPECT_NE(pushThread, dispatcher->Id());
    } else {
      EXPECT_EQ(log.Entries[0].Thread, dispatcher->Id());
      EXPECT_EQ(pushThread, dispatcher->Id());
    }
  }
  // Later tests start again with no dispatcher installed.
  SetMainThreadDispatcher(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeliveryModeTest,
                         ::testing::Values(TwsNotifyEvent::neNoSync, TwsNotifyEvent::neAsynchronous,
                                           TwsNotifyEvent::neSynchronous));

TEST_F(SandboxClientTest, DefaultDeliveryFollowsTheDispatcher) {
  {
    TduxHTTPClient client;
    // With no dispatcher installed, a new client starts with NoSync delivery, command-mode TCP,
    // TLS 1.2 with ALPN offering only h2, and 3 request retries.
    EXPECT_EQ(client.NotifyEvents(), TwsNotifyEvent::neNoSync);
    EXPECT_EQ(client.TCPMode(), TduxTCPMode::tcpmCommands);
    EXPECT_TRUE(client.TLS());
    EXPECT_EQ(client.TLSOptions().Version, TwsTLSVersions::tls1_2);
    EXPECT_EQ(client.TLSOptions().ALPNProtocols, std::vector<std::string>{"h2"});
    EXPECT_EQ(client.RequestMaxRetries(), 3);
  }
  // A client created while a dispatcher is installed starts with Asynchronous delivery instead.
  SetMainThreadDispatcher(std::make_shared<TestDispatcher>());
  {
    TduxHTTPClient client;
    EXPECT_EQ(client.NotifyEvents(), TwsNotifyEvent::neAsynchronous);
  }
  // Removing the dispatcher again keeps the defaults of later tests unchanged.
  SetMainThreadDispatcher(nullptr);
}

}  // namespace
