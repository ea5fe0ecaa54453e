// The vantrel-fetch tool against the sandbox: body on standard output, -i with the status line and headers,
// request bodies from a file, and a TLS failure as exit status 1. Against a scripted server that breaks the
// protocol: the reason of the failure on standard error, and no sanitizer report from the tool's shutdown.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include "duxSandbox_Server.h"
#include "h2client_test_support.h"

namespace {

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

TRun RunFetch(const std::string& aArguments) {
  char errName[] = "/tmp/vantrel-fetch-err-XXXXXX";
  const int fd = ::mkstemp(errName);
  ::close(fd);
  const std::string command = std::string(VANTREL_FETCH_TOOL) + " " + aArguments + " 2>" + errName;
  TRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.Out.append(buffer, n);
  const int status = ::pclose(pipe);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(errName);
  run.Err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  std::remove(errName);
  return run;
}

class FetchToolTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Server = new TduxSandboxServer();
    Server->Start();
  }
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
  }
  static std::string CA() { return " --cacert " + Server->CAFile() + " "; }
  static TduxSandboxServer* Server;
};

TduxSandboxServer* FetchToolTest::Server = nullptr;

TEST_F(FetchToolTest, WritesTheBody) {
  const TRun run = RunFetch(CA() + Server->BaseURL() + "/json/64");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out.size(), 64u);
}

// --tls picks the handler; each one reaches the sandbox over h2 and refuses it while its CA is not trusted.
class FetchToolTlsTest : public FetchToolTest, public ::testing::WithParamInterface<const char*> {
protected:
  std::string Tls() const { return std::string(" --tls ") + GetParam() + " "; }
};

TEST_P(FetchToolTlsTest, WritesTheBodyWithTheChosenHandler) {
  const TRun run = RunFetch(Tls() + CA() + Server->BaseURL() + "/json/64");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out.size(), 64u);
}

TEST_P(FetchToolTlsTest, UntrustedServerFailsWithStatusOne) {
  const TRun run = RunFetch(Tls() + Server->BaseURL() + "/echo");
  EXPECT_EQ(run.Status, 1);
  EXPECT_TRUE(run.Out.empty());
  EXPECT_NE(run.Err.find("Cannot connect to server."), std::string::npos) << run.Err;
}

INSTANTIATE_TEST_SUITE_P(Handlers, FetchToolTlsTest, ::testing::Values("openssl", "system"),
                         [](const ::testing::TestParamInfo<const char*>& aInfo) { return std::string(aInfo.param); });

TEST_F(FetchToolTest, IncludeShowsStatusAndHeadersFirst) {
  const TRun run = RunFetch("-i" + CA() + "-H 'X-Probe: 1' '" + Server->BaseURL() + "/status/404'");
  EXPECT_EQ(run.Status, 0) << run.Err;  // any HTTP status is a reply
  EXPECT_EQ(run.Out.rfind("HTTP/2 404\r\n", 0), 0u) << run.Out;
  EXPECT_NE(run.Out.find("content-type: application/json"), std::string::npos);
  EXPECT_NE(run.Out.find("\r\n\r\n{"), std::string::npos);
}

TEST_F(FetchToolTest, SendsMethodHeadersBodyAndBearer) {
  char name[] = "/tmp/vantrel-fetch-body-XXXXXX";
  const int fd = ::mkstemp(name);
  ::close(fd);
  std::ofstream(name) << "file body";
  const TRun run = RunFetch("-X PUT -d @" + std::string(name) + CA() + "-H 'X-Probe: 1' --bearer t0k " +
                       Server->BaseURL() + "/echo");
  std::remove(name);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("\"method\":\"PUT\""), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("\"body\":\"file body\""), std::string::npos);
  EXPECT_NE(run.Out.find("[\"x-probe\",\"1\"]"), std::string::npos);
  EXPECT_NE(run.Out.find("[\"authorization\",\"Bearer t0k\"]"), std::string::npos);
}

TEST_F(FetchToolTest, HeadHasNoBody) {
  const TRun run = RunFetch("-X HEAD -i" + CA() + Server->BaseURL() + "/json/64");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out.rfind("HTTP/2 200\r\n", 0), 0u) << run.Out;
  EXPECT_EQ(run.Out.substr(run.Out.size() - 4), "\r\n\r\n");
}

TEST_F(FetchToolTest, UntrustedServerFailsWithStatusOne) {
  const TRun run = RunFetch(Server->BaseURL() + "/echo");  // the sandbox CA is not trusted
  EXPECT_EQ(run.Status, 1);
  EXPECT_TRUE(run.Out.empty());
  EXPECT_NE(run.Err.find("Cannot connect to server."), std::string::npos) << run.Err;
}

// The reason is reported by the client's threads while the connection closes; the tool must keep it until
// the client is gone and must not let those threads write into anything already destroyed (a sanitizer in the
// tool's build reports that on standard error and changes the exit status).
struct TBrokenServerCase {
  const char* Name;
  TRawH2Server::TScript Script;
  const char* Reason;
};

void PrintTo(const TBrokenServerCase& aCase, std::ostream* aOut) { *aOut << aCase.Name; }

class FetchToolBrokenServerTest : public ::testing::TestWithParam<TBrokenServerCase> {};

TEST_P(FetchToolBrokenServerTest, ReportsTheReasonAndExitsCleanly) {
  TRawH2Server server;
  server.Start({GetParam().Script});
  const TRun run = RunFetch("--cacert " + server.CAFile() + " " + server.URL("/broken"));
  server.Stop();
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_TRUE(run.Out.empty());
  EXPECT_NE(run.Err.find(GetParam().Reason), std::string::npos) << run.Err;
  EXPECT_EQ(run.Err.find("Sanitizer"), std::string::npos) << run.Err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchToolBrokenServerTest,
    ::testing::Values(
        TBrokenServerCase{"FirstFrameNotSettings",
                          [](TRawH2Session& s) {
                            TRawFrame frame;
                            if (!s.ReadPreface() || !s.ReadFrame(frame)) return;
                            s.SendFrame(6, 0, 0, TBytes(8, 'p'));  // PING before any SETTINGS
                            s.WaitClosed();
                          },
                          "First frame received must be settings."},
        TBrokenServerCase{"ResponseWithoutStatus",
                          [](TRawH2Session& s) {
                            TRawFrame request;
                            TduxHTTP2_HeaderList headers;
                            if (!s.Handshake() || !s.WaitRequest(request, headers)) return;
                            s.SendHeaders(request.Stream, {{"content-type", "text/plain"}}, true);
                            s.WaitClosed();
                          },
                          ":status"}),
    [](const ::testing::TestParamInfo<TBrokenServerCase>& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(FetchToolTest, BadUsageIsRefused) {
  EXPECT_EQ(RunFetch("").Status, 2);
  EXPECT_EQ(RunFetch("-X FETCH https://127.0.0.1/").Status, 2);
  EXPECT_EQ(RunFetch("--tls schannel https://127.0.0.1/").Status, 2);
  EXPECT_EQ(RunFetch("https://127.0.0.1/ --tls").Status, 2);
}

}  // namespace
