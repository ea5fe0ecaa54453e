// The server as a whole: concurrency, extra routes, certificates, options, stopping, and the program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "SandboxTestClient.h"
#include "SandboxTestJWT.h"
#include "duxSandbox_Server.h"

using nlohmann::json;

// Passed to posix_spawn so the child program inherits the test's environment.
extern char** environ;

namespace {

// Upper bound for every wait in this file; a wait that reaches it fails the test instead of
// hanging.
constexpr auto kWaitLimit = std::chrono::seconds(60);

// Returns the whole file as raw bytes; if the file cannot be opened, nothing is extracted and the
// result is empty.
std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder removed at the end of the test.
struct TTempDir {
  std::string Path;
  TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sandbox-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the writable buffer and creates the folder, readable only by
    // its owner.
    Path = ::mkdtemp(pattern.data());
  }
  ~TTempDir() {
    std::error_code ec;
    // The error_code overload keeps removal failures from throwing out of a destructor.
    std::filesystem::remove_all(Path, ec);
  }
};

// Runs a curl multi handle until aDone holds or the limit passes; false on the limit.
template <class TDone>
bool RunMulti(CURLM* aMulti, TDone aDone) {
  // If aDone already holds, the loop never runs and true is returned at once.
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!aDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    int running = 0;
    // Drives every transfer on the multi handle without blocking.
    curl_multi_perform(aMulti, &running);
    // Checking again before polling saves up to 100 ms when the last perform satisfied the
    // condition.
    if (aDone()) break;
    // Waits up to 100 ms for socket activity, so the deadline is checked at least that often.
    curl_multi_poll(aMulti, nullptr, 0, 100, nullptr);
  }
  return true;
}

// Collects finished transfers of a multi handle.
void Reap(CURLM* aMulti, std::vector<std::pair<CURL*, CURLcode>>& aDone) {
  // curl_multi_info_read hands each message out once, so aDone is the only record of finished
  // transfers and must be kept across calls.
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(aMulti, &left))
    if (msg->msg == CURLMSG_DONE) aDone.emplace_back(msg->easy_handle, msg->data.result);
}

// Linear search over the reaped transfers for aHandle.
bool Finished(const std::vector<std::pair<CURL*, CURLcode>>& aDone, CURL* aHandle) {
  for (const auto& entry : aDone)
    if (entry.first == aHandle) return true;
  return false;
}

// Returns CURLE_RECV_ERROR when aHandle has no entry, so an unfinished transfer reads as failed.
CURLcode ResultOf(const std::vector<std::pair<CURL*, CURLcode>>& aDone, CURL* aHandle) {
  for (const auto& entry : aDone)
    if (entry.first == aHandle) return entry.second;
  return CURLE_RECV_ERROR;
}

class SandboxServer : public ::testing::Test {
protected:
  // Each test in this fixture gets its own server, built from Options() and started before the
  // test body.
  void SetUp() override { Server.Start(); }
  // These tests add routes of their own under /calendar/v3 to exercise the router; the built-in Calendar API
  // would answer every method there.
  static TduxSandboxServerOptions Options() {
    TduxSandboxServerOptions options;
    options.CalendarAPI = false;
    return options;
  }
  TduxSandboxServer Server{Options()};
};

// A slow reply on one stream must not hold up another stream of the same connection.
TEST_F(SandboxServer, SlowStreamDoesNotBlockOthersOnOneHTTP2Connection) {
  TCurlClient slowClient(Server.CAFile(), Server.Port(), TProto::H2);
  TCurlClient fastClient(Server.CAFile(), Server.Port(), TProto::H2);
  TFetch slow, fast;
  // The delay is in milliseconds (600000 is ten minutes), far beyond kWaitLimit, so this reply is
  // still pending when the test ends.
  slow.Path = "/slow/600000";
  fast.Path = "/echo?fast";
  TReply slowReply, fastReply;
  CURL* s = slowClient.Prepare(slow, slowReply);
  CURL* f = fastClient.Prepare(fast, fastReply);
  // Both streams go over the one connection the first one opens.
  curl_easy_setopt(s, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(f, CURLOPT_PIPEWAIT, 1L);
  CURLM* multi = curl_multi_init();
  // Multiplexing on the multi handle lets the fast stream reuse the slow stream's connection, even
  // though the two easy handles come from different clients.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_add_handle(multi, s);
  // Waiting until the server has taken the slow request ensures its connection exists before the
  // fast handle is added.
  ASSERT_TRUE(RunMulti(multi, [&] { return Server.RequestsHandled() >= 1; }));
  curl_multi_add_handle(multi, f);
  std::vector<std::pair<CURL*, CURLcode>> done;
  ASSERT_TRUE(RunMulti(multi, [&] {
    Reap(multi, done);
    return Finished(done, f);
  }));
  // The fast transfer did not go through Fetch, so Finish is given the result reaped from the
  // multi handle.
  fastClient.Finish(fastReply, ResultOf(done, f));
  EXPECT_EQ(fastReply.Code, CURLE_OK) << fastReply.Error;
  EXPECT_EQ(fastReply.Version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(json::parse(fastReply.Body)["query"], "fast");
  // The slow stream is still open when the fast one completes, which is the point of the test.
  EXPECT_FALSE(Finished(done, s));
  // A single accepted connection shows that both streams shared it.
  EXPECT_EQ(Server.ConnectionsAccepted(), 1u);
  // Handles are removed before curl_multi_cleanup; removing the unfinished slow handle abandons
  // its transfer.
  curl_multi_remove_handle(multi, s);
  curl_multi_remove_handle(multi, f);
  curl_multi_cleanup(multi);
}

TEST_F(SandboxServer, SlowReplyDoesNotBlockOtherHTTP1Connections) {
  TCurlClient slowClient(Server.CAFile(), Server.Port(), TProto::H1);
  TFetch slow;
  slow.Path = "/slow/600000";
  TReply slowReply;
  CURL* s = slowClient.Prepare(slow, slowReply);
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, s);
  // The slow request must already be at the server, so the fast one below is served while it is
  // pending.
  ASSERT_TRUE(RunMulti(multi, [&] { return Server.RequestsHandled() >= 1; }));

  // HTTP/1.1 cannot multiplex, so this second client needs its own connection, and it is answered
  // only if the server serves connections independently.
  TCurlClient fastClient(Server.CAFile(), Server.Port(), TProto::H1);
  TReply fast = fastClient.Get("/echo");
  EXPECT_EQ(fast.Code, CURLE_OK) << fast.Error;
  EXPECT_EQ(fast.Status, 200);
  std::vector<std::pair<CURL*, CURLcode>> done;
  Reap(multi, done);
  // Nothing has finished on the multi handle, so the slow reply is still pending after the fast
  // one completed.
  EXPECT_TRUE(done.empty());
  curl_multi_remove_handle(multi, s);
  curl_multi_cleanup(multi);
}

TEST_F(SandboxServer, ExtraRoutesServeBothProtocols) {
  // Produces 'a'..'z' repeating, computed from the absolute offset, so the bytes are the same
  // however the server splits its reads. For example, offset 27 gives 'b'.
  class TCountingSource : public TduxSandboxBodySource {
  public:
    uint64_t Size() const override { return 100000; }
    std::size_t Read(uint64_t aOffset, uint8_t* aBuffer, std::size_t aCount) override {
      for (std::size_t i = 0; i < aCount; ++i) aBuffer[i] = static_cast<uint8_t>('a' + (aOffset + i) % 26);
      // Always fills the whole request, so the size is reached only through Size().
      return aCount;
    }
  };
  Server.Router().Add("POST", "/calendar/v3/calendars", [](const TduxSandboxRequest& q, TduxSandboxResponse& r) {
    r.SetJSON(201, json{{"id", q.QueryParam("id")}, {"summary", json::parse(q.Body)["summary"]}}.dump());
    r.SetHeader("ETag", "\"1\"");
  });
  Server.Router().Add("GET", "/stream", [](const TduxSandboxRequest&, TduxSandboxResponse& r) {
    // The reply body is drawn from BodySource rather than set in Body.
    r.BodySource = std::make_shared<TCountingSource>();
    r.Delay = std::chrono::milliseconds(20);
  });
  // "*" registers the route for every method; the thrown message is expected back in a 500 error
  // envelope.
  Server.Router().Add("*", "/fails", [](const TduxSandboxRequest&, TduxSandboxResponse&) {
    throw std::runtime_error("handler broke");
  });
  // A body in memory much larger than what one round of output holds: it goes out over many rounds.
  const std::string large = NoiseBytes(3 * 1024 * 1024 + 7, 5);
  Server.Router().Add("GET", "/large", [&large](const TduxSandboxRequest&, TduxSandboxResponse& r) { r.Body = large; });

  // The same routes are checked over both protocols, each time with a fresh client.
  for (TProto proto : {TProto::H2, TProto::H1}) {
    SCOPED_TRACE(proto == TProto::H2 ? "h2" : "http/1.1");
    TCurlClient client(Server.CAFile(), Server.Port(), proto);
    TFetch create;
    create.Method = "POST";
    create.Path = "/calendar/v3/calendars?id=a%2Bb%40example.com";
    create.Body = R"({"summary":"Team"})";
    create.SendBody = true;
    TReply created = client.Fetch(create);
    EXPECT_EQ(created.Status, 201);
    EXPECT_EQ(created.Header("etag"), "\"1\"");
    EXPECT_EQ(json::parse(created.Body), (json{{"id", "a+b@example.com"}, {"summary", "Team"}}));

    TReply streamed = client.Get("/stream");
    ASSERT_EQ(streamed.Body.size(), 100000u);
    EXPECT_EQ(streamed.Body.substr(0, 3), "abc");
    // 99999 % 26 is 3, so the last byte must be 'd', which holds only if offsets advanced
    // correctly across every read.
    EXPECT_EQ(streamed.Body[99999], 'a' + 99999 % 26);

    TReply whole = client.Get("/large");
    EXPECT_EQ(whole.Status, 200);
    ASSERT_EQ(whole.Body.size(), large.size());
    // Compared with == rather than EXPECT_EQ, so a failure does not print megabytes of body.
    EXPECT_TRUE(whole.Body == large);

    // /fails/now reaches the /fails route, so a route also serves the paths below it.
    TReply failed = client.Get("/fails/now");
    EXPECT_EQ(failed.Status, 500);
    EXPECT_EQ(json::parse(failed.Body)["error"]["message"], "handler broke");

    // Only POST is routed there.
    EXPECT_EQ(client.Get("/calendar/v3/calendars").Status, 405);
  }
  // Remove reports that the route existed; once removed, /fails gives 404 rather than 405 because
  // no method remains routed there.
  EXPECT_TRUE(Server.Router().Remove("*", "/fails"));
  TCurlClient client(Server.CAFile(), Server.Port(), TProto::H2);
  EXPECT_EQ(client.Get("/fails").Status, 404);
}

TEST_F(SandboxServer, OversizedBodiesAreRefused) {
  // This test needs a server with its own body limit, so the fixture's server is stopped first.
  Server.Stop();
  TduxSandboxServerOptions options;
  // The limit is inclusive: 1001 bytes must give 413 and exactly 1000 must give 200.
  options.MaxRequestBody = 1000;
  TduxSandboxServer small(options);
  small.Start();
  for (TProto proto : {TProto::H2, TProto::H1}) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(proto == TProto::H2 ? "h2" : "http/1.1") + (chunked ? " chunked" : ""));
      TCurlClient client(small.CAFile(), small.Port(), proto);
      TFetch f;
      f.Method = "PUT";
      f.Path = "/echo";
      f.Body = std::string(1001, 'x');
      f.SendBody = true;
      f.Chunked = chunked;
      TReply reply = client.Fetch(f);
      EXPECT_EQ(reply.Status, 413) << reply.Error;
      f.Body.resize(1000);
      // The same client sends again after the 413, and the request must go through normally.
      EXPECT_EQ(client.Fetch(f).Status, 200);
    }
  }
}

TEST(SandboxCertificates, FolderIsReusedAndVerificationHolds) {
  TTempDir dir;
  std::string caText;
  {
    TduxSandboxServerOptions options;
    options.CertDir = dir.Path;
    TduxSandboxServer first(options);
    first.Start();
    // An empty folder gets a new CA, written as ca.pem inside it.
    EXPECT_TRUE(first.Certificates().CreatedCA);
    EXPECT_EQ(first.CAFile(), dir.Path + "/ca.pem");
    caText = ReadFile(first.CAFile());
    ASSERT_NE(caText.find("BEGIN CERTIFICATE"), std::string::npos);
    // The CA key file must grant no permissions to its group.
    EXPECT_EQ(std::filesystem::status(dir.Path + "/ca-key.pem").permissions() & std::filesystem::perms::group_all,
              std::filesystem::perms::none);
  }
  // A damaged server certificate is issued anew by the same CA, so clients keep trusting it.
  { std::ofstream(dir.Path + "/server.pem") << "not a certificate"; }
  TduxSandboxServerOptions options;
  options.CertDir = dir.Path;
  TduxSandboxServer second(options);
  second.Start();
  // On reuse the CA is kept as it was and only the damaged server certificate is issued again.
  EXPECT_FALSE(second.Certificates().CreatedCA);
  EXPECT_TRUE(second.Certificates().CreatedServer);
  EXPECT_EQ(ReadFile(second.CAFile()), caText);

  // The server certificate must verify under both the IP address and the name localhost.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TCurlClient client(second.CAFile(), second.Port(), TProto::H2);
    TFetch f;
    f.Path = "/echo";
    f.Host = host;
    TReply reply = client.Fetch(f);
    EXPECT_EQ(reply.Code, CURLE_OK) << reply.Error;
    EXPECT_EQ(reply.Status, 200);
  }

  // Another sandbox's CA does not vouch for this one.
  auto stranger = std::make_unique<TduxSandboxServer>();
  stranger->Start();
  // This client trusts the stranger's CA but connects to the second server, whose certificate that
  // CA did not sign.
  TCurlClient client(stranger->CAFile(), second.Port(), TProto::H2);
  EXPECT_EQ(client.Get("/echo").Code, CURLE_PEER_FAILED_VERIFICATION);
  // When no folder is named, a fresh one is made and removed with the server.
  std::string ownFolder = stranger->CertDir();
  EXPECT_TRUE(std::filesystem::exists(stranger->CAFile()));
  stranger.reset();
  EXPECT_FALSE(std::filesystem::exists(ownFolder));
}

TEST(SandboxOptions, ALPNFollowsTheEnabledProtocols) {
  TduxSandboxServerOptions options;
  options.EnableHTTP2 = false;
  TduxSandboxServer server(options);
  server.Start();
  TCurlClient client(server.CAFile(), server.Port(), TProto::H2);  // offers h2 and http/1.1
  TReply reply = client.Get("/echo");
  EXPECT_EQ(reply.Code, CURLE_OK) << reply.Error;
  // With HTTP/2 disabled the server offers only http/1.1 during ALPN, so a client that prefers h2
  // falls back.
  EXPECT_EQ(reply.Version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(json::parse(reply.Body)["protocol"], "http/1.1");
}

TEST(SandboxOptions, LargeWindowsStillCarryLargeBodies) {
  TduxSandboxServerOptions options;
  // A 1 MiB stream window and a 16 MiB connection window, both far above the 65535-byte default.
  options.InitialWindowSize = 1 << 20;
  options.ConnectionWindowSize = 16 << 20;
  TduxSandboxServer server(options);
  server.Start();
  TCurlClient client(server.CAFile(), server.Port(), TProto::H2);
  TFetch f;
  f.Method = "POST";
  f.Path = "/echo";
  // 5 MiB still exceeds the 1 MiB stream window, so window updates are needed even with these
  // sizes.
  f.Body = NoiseBytes(5 * 1024 * 1024, 3);
  f.SendBody = true;
  TReply reply = client.Fetch(f);
  ASSERT_EQ(reply.Code, CURLE_OK) << reply.Error;
  EXPECT_EQ(json::parse(reply.Body)["bodySha256"], Sha256Hex(f.Body));
}

TEST(SandboxLifecycle, StopEndsOpenConnectionsAndPendingReplies) {
  TduxSandboxServer server;
  server.Start();
  ASSERT_TRUE(server.Active());
  TCurlClient client(server.CAFile(), server.Port(), TProto::H2);
  TFetch slow;
  slow.Path = "/slow/600000";
  TReply reply;
  CURL* h = client.Prepare(slow, reply);
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, h);
  // Stop is called only after the server holds the pending slow request.
  ASSERT_TRUE(RunMulti(multi, [&] { return server.RequestsHandled() >= 1; }));

  server.Stop();
  EXPECT_FALSE(server.Active());
  std::vector<std::pair<CURL*, CURLcode>> done;
  ASSERT_TRUE(RunMulti(multi, [&] {
    Reap(multi, done);
    return !done.empty();
  }));
  // The pending transfer ends with an error, because Stop closed its connection before any reply
  // was sent.
  EXPECT_NE(done.front().second, CURLE_OK);
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);

  // The same object starts again, with the same certificates.
  std::string ca = server.CAFile();
  // Start works again on the stopped object, reusing the same CA file, and the new client is built
  // from the port it now reports.
  server.Start();
  EXPECT_EQ(server.CAFile(), ca);
  TCurlClient again(server.CAFile(), server.Port(), TProto::H1);
  EXPECT_EQ(again.Get("/echo").Status, 200);
}

TEST(SandboxLifecycle, BusyPortIsReported) {
  TduxSandboxServer first;
  first.Start();
  TduxSandboxServerOptions options;
  // Asks for the port the first server already holds, so binding must fail.
  options.Port = first.Port();
  TduxSandboxServer second(options);
  // The bind failure surfaces as std::runtime_error from Start, and the object stays inactive.
  EXPECT_THROW(second.Start(), std::runtime_error);
  EXPECT_FALSE(second.Active());
}

// ---- The program ---------------------------------------------------------------------------

struct TChild {
  // -1 means there is no child left to kill or reap.
  pid_t Pid = -1;
  int Out = -1;
  // Kills and reaps a child still running when the test ends early, so no process outlives the
  // test.
  ~TChild() {
    if (Pid > 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
    if (Out >= 0) ::close(Out);
  }
  // Reads one line of standard output, waiting up to the limit.
  bool ReadLine(std::string& aLine) {
    aLine.clear();
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
      pollfd p{Out, POLLIN, 0};
      // Milliseconds left before the shared deadline, recomputed on each pass so the whole line
      // shares one limit.
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      // False on timeout or poll error; a zero or negative remainder counts as timed out.
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      char c;
      // Reads one byte at a time so nothing past the newline is consumed; end of file before a
      // newline returns false.
      if (::read(Out, &c, 1) != 1) return false;
      if (c == '\n') return true;
      aLine += c;
    }
  }
  // Returns the exit status, or -1 if the child ended by a signal; Pid is cleared so the
  // destructor does not signal a reaped process.
  int Wait() {
    int status = 0;
    ::waitpid(Pid, &status, 0);
    Pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TChild Spawn(std::vector<std::string> aArgs) {
  int pipeFds[2];
  // The child writes to pipeFds[1], which becomes its standard output; the test reads pipeFds[0].
  EXPECT_EQ(::pipe(pipeFds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  // Usage texts are expected here; keep them out of the test log.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // argv[0] is the program's own path; the pointers from arg.data() stay valid because aArgs
  // outlives posix_spawn.
  aArgs.insert(aArgs.begin(), VANTREL_SANDBOX_EXE);
  for (std::string& arg : aArgs) argv.push_back(arg.data());
  argv.push_back(nullptr);
  TChild child;
  // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(posix_spawn(&child.Pid, VANTREL_SANDBOX_EXE, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  child.Out = pipeFds[0];
  return child;
}

// The test routes answer whatever sizes and delays a caller names: the program serves them only when asked.
TEST(SandboxProgram, PrintsURLAndCAAndStopsOnSIGTERM) {
  struct TCase {
    bool TestRoutes;
    long Status;  // of each test route
  } cases[] = {{false, 404}, {true, 200}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.TestRoutes ? "--test-routes" : "default");
    TTempDir dir;
    // Port 0 lets the system choose a free port; the printed URL is the only way to learn which
    // one.
    std::vector<std::string> args = {"--port", "0", "--cert-dir", dir.Path};
    if (c.TestRoutes) args.push_back("--test-routes");
    TChild child = Spawn(args);
    std::string url, ca;
    // The first line printed is the base URL and the second is the CA file path.
    ASSERT_TRUE(child.ReadLine(url));
    ASSERT_TRUE(child.ReadLine(ca));
    ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
    EXPECT_EQ(ca, dir.Path + "/ca.pem");
    // The port is the number after the last ':' of the URL.
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    ASSERT_GT(port, 0);

    TCurlClient client(ca, static_cast<uint16_t>(port), TProto::H2);
    for (const char* path : {"/echo", "/json/100", "/bytes/100", "/status/200", "/slow/1", "/gzip", "/sandbox/mail"}) {
      TReply reply = client.Get(path);
      EXPECT_EQ(reply.Code, CURLE_OK) << path << " " << reply.Error;
      EXPECT_EQ(reply.Status, c.Status) << path;
    }
    // The service itself is there either way.
    EXPECT_EQ(client.Get("/calendar/v3/colors").Status, 401);

    ASSERT_EQ(::kill(child.Pid, SIGTERM), 0);
    // SIGTERM must end the program with exit status 0.
    EXPECT_EQ(child.Wait(), 0);
  }
}

TEST(SandboxProgram, PrintsTheOAuth2ClientAndHonoursItsOptions) {
  TChild child = Spawn({"--auto-approve", "--token-lifetime", "5"});
  std::string url, ca, id, secret;
  ASSERT_TRUE(child.ReadLine(url));
  ASSERT_TRUE(child.ReadLine(ca));
  ASSERT_TRUE(child.ReadLine(id));
  ASSERT_TRUE(child.ReadLine(secret));
  // The prefixes are 10 and 14 characters long, which the substr calls below strip off.
  ASSERT_TRUE(id.starts_with("client_id ")) << id;
  ASSERT_TRUE(secret.starts_with("client_secret ")) << secret;
  id = id.substr(10);
  secret = secret.substr(14);
  EXPECT_EQ(id, TduxSandboxOAuth2Provider::kDefaultClientId);
  EXPECT_FALSE(secret.empty());
  int port = std::stoi(url.substr(url.rfind(':') + 1));

  // Auto-approved: the authorization request redirects with a code at once.
  TCurlClient client(ca, static_cast<uint16_t>(port), TProto::H1);
  // With auto-approve the authorization request is answered at once with a 302 carrying the code.
  TReply auth = client.Get("/o/oauth2/auth?response_type=code&client_id=" + id +
                           "&redirect_uri=http://127.0.0.1:8080&scope=calendar&state=s");
  ASSERT_EQ(auth.Status, 302) << auth.Body;
  std::string location = auth.Header("location");
  std::size_t code = location.find("code=");
  ASSERT_NE(code, std::string::npos) << location;
  // Takes the code up to the next '&'; if none follows, find gives npos, the length becomes huge
  // and substr takes the rest of the string.
  std::string value = location.substr(code + 5, location.find('&', code) - code - 5);

  // The client sends its values unencoded, which the printed secret and the code must survive.
  TFetch token;
  token.Method = "POST";
  token.Path = "/o/oauth2/token";
  token.SendBody = true;
  token.Body = "grant_type=authorization_code&code=" + value + "&redirect_uri=http://127.0.0.1:8080&client_id=" + id +
               "&client_secret=" + secret;
  token.Headers = {"Content-Type: application/x-www-form-urlencoded"};
  TReply reply = client.Fetch(token);
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  // expires_in must match the --token-lifetime value of 5.
  EXPECT_EQ(nlohmann::json::parse(reply.Body)["expires_in"], 5);

  ASSERT_EQ(::kill(child.Pid, SIGTERM), 0);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(SandboxProgram, WritesAServiceAccountKeyFileThatGetsTokens) {
  TTempDir dir;
  std::string file = dir.Path + "/key.json";
  {
    // A file that was there, readable by others, loses that.
    std::ofstream old(file);
    old << "old";
  }
  ::chmod(file.c_str(), 0644);
  TChild child = Spawn({"--write-service-account", file});
  std::string url, ca, id, secret, account;
  ASSERT_TRUE(child.ReadLine(url));
  ASSERT_TRUE(child.ReadLine(ca));
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
  ASSERT_TRUE(child.ReadLine(id));
  ASSERT_TRUE(child.ReadLine(secret));
  // A service-account line follows the URL, CA, client id and secret lines.
  ASSERT_TRUE(child.ReadLine(account));

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json key = nlohmann::json::parse(text.str());
  EXPECT_EQ(key["type"], "service_account");
  EXPECT_EQ(account, "service_account " + key["client_email"].get<std::string>());
  // token_uri points at this running server's /token route.
  EXPECT_EQ(key["token_uri"], url + "/token");

  // The key signs an assertion the running program trades for a token its Calendar API accepts.
  long long now = TestUnixNow();
  // The assertion is signed with the key file's private key, and its header names the key's id; it
  // expires an hour after it is issued.
  std::string assertion = TestSignJWT({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key["private_key_id"]}},
                                      {{"iss", key["client_email"]},
                                       {"scope", "https://www.googleapis.com/auth/calendar"},
                                       {"aud", key["token_uri"]},
                                       {"iat", now},
                                       {"exp", now + 3600}},
                                      key["private_key"]);
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  TCurlClient client(ca, static_cast<uint16_t>(port), TProto::H2);
  TFetch token;
  token.Method = "POST";
  token.Path = "/token";
  token.SendBody = true;
  // This token request sends JSON, unlike the form-encoded OAuth2 request.
  token.Body = "{\"assertion\": \"" + assertion + "\", \"grant_type\": \"urn:ietf:params:oauth:grant-type:jwt-bearer\"}";
  token.Headers = {"Content-Type: application/json"};
  TReply reply = client.Fetch(token);
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  TFetch colors;
  colors.Path = "/calendar/v3/colors";
  colors.Headers = {"Authorization: Bearer " + nlohmann::json::parse(reply.Body)["access_token"].get<std::string>()};
  // The access token turns the unauthenticated 401 seen elsewhere into a 200.
  EXPECT_EQ(client.Fetch(colors).Status, 200);

  ASSERT_EQ(::kill(child.Pid, SIGTERM), 0);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(SandboxProgram, RejectsBadArguments) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--port", "70000"}, {"--port"}, {"--what"}, {"--token-lifetime"},
        {"--token-lifetime", "0"}, {"--token-lifetime", "ten"}, {"--write-service-account"}}) {
    TChild child = Spawn(args);
    // Each bad argument set must end the program with exit status 2.
    EXPECT_EQ(child.Wait(), 2);
  }
}

}  // namespace
