/*
 * Runs the built token tool as a child process through the shell and checks it only from the
 * outside. For good input it checks the exact header and payload JSON and checks the signature
 * with the library's own RSA and HMAC validators. For bad input it checks the exit status, the
 * streams and the message. Each test gets a fresh temporary directory in SetUp. Run sends the
 * tool's stdout and stderr to files there and reads them back, and TearDown removes those fixed
 * file names and the directory.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "duxHTTP_JWT_HMAC.h"
#include "duxHTTP_JWT_RSA.h"
#include "jwt_test_support.h"

namespace {

// The result of one tool run: status is the exit code, or -1 when the shell did not report a
// normal exit, and out and err hold the full captured streams.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Wraps an argument in single quotes for the POSIX shell. Each embedded quote becomes '\'' (close
// the quote, add an escaped quote, reopen it), so it's becomes 'it'\''s' and no argument can split
// the command or run anything.
std::string Quote(const std::string& aArg) {
  std::string quoted = "'";
  for (char c : aArg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Reads a whole file as raw bytes. A file that cannot be opened yields an empty string.
std::string Slurp(const std::string& aPath) {
  std::ifstream file(aPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class JWTTool : public ::testing::Test {
protected:
  std::string dir;

  // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl holds the real directory name
  // afterwards. The ASSERT stops the test before Run could write to an unset dir.
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-jwt-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Only the names Run and the HS256 test create are removed. rmdir fails if anything else is
    // left in the directory.
    for (const char* f : {"/out", "/err", "/secret"}) std::remove((dir + f).c_str());
    rmdir(dir.c_str());
  }

  ToolRun Run(const std::vector<std::string>& aArgs) {
    std::string command = Quote(VANTREL_JWT_TOOL);
    for (const std::string& a : aArgs) command += " " + Quote(a);
    // Both streams go to files, so each can be read whole after the child ends without draining
    // two pipes at once. stdin comes from /dev/null, so a tool that reads input sees end of file
    // instead of blocking the test.
    command += " >" + Quote(dir + "/out") + " 2>" + Quote(dir + "/err") + " </dev/null";
    ToolRun run;
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code, so it is decoded with the wait macros.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = Slurp(dir + "/out");
    run.err = Slurp(dir + "/err");
    return run;
  }

  std::string Data(const std::string& aName) { return std::string(VANTREL_TESTDATA_DIR) + "/jwt/" + aName; }
};

// The claims must appear in the order given. Slashes are escaped as \/ and n=5 comes out as the
// number 5, not the string "5". The signature is checked with the matching public key.
TEST_F(JWTTool, SignsRS256WithClaims) {
  const ToolRun run = Run({"--alg", "RS256", "--key", Data("rsa2048_rfc7515_a2.pem"), "--kid", "k1", "--iss", "svc@x",
                           "--sub", "me@x", "--aud", "https://oauth2.googleapis.com/token", "--claim",
                           "scope=https://www.googleapis.com/auth/calendar", "--claim", "n=5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.out.empty());
  // The token is one line with exactly one trailing newline and no whitespace inside it.
  ASSERT_EQ(run.out.back(), '\n');
  const std::string token = run.out.substr(0, run.out.size() - 1);
  EXPECT_EQ(token.find_first_of("\r\n \t"), std::string::npos);
  // d1 and d2 are the two dots that split header, payload and signature.
  const std::size_t d1 = token.find('.'), d2 = token.find('.', d1 + 1);
  ASSERT_NE(d2, std::string::npos);
  const std::string header = token.substr(0, d1), payload = token.substr(d1 + 1, d2 - d1 - 1);
  EXPECT_EQ(SegmentText(header), R"({"alg":"RS256","typ":"JWT","kid":"k1"})");
  EXPECT_EQ(SegmentText(payload), R"({"iss":"svc@x","sub":"me@x","aud":"https:\/\/oauth2.googleapis.com\/token",)"
                                  R"("scope":"https:\/\/www.googleapis.com\/auth\/calendar","n":5})");
  TduxHTTP_JWT_RSA rsa;
  EXPECT_TRUE(rsa.ValidateRSA256(header, payload, token.substr(d2 + 1), ReadTestFile("rsa2048_rfc7515_a2_pub.pem")));
}

// The secret file's bytes are the key exactly, trailing newline included, which is why validation
// is given "top secret\n".
TEST_F(JWTTool, SignsHS256WithTheFileAsSecretAndStampsTheLifetime) {
  {
    std::ofstream secret(dir + "/secret", std::ios::binary);
    secret << "top secret\n";
  }
  const ToolRun run = Run({"--alg", "HS256", "--key", dir + "/secret", "--lifetime", "600"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string token = run.out.substr(0, run.out.size() - 1);
  const std::size_t d1 = token.find('.'), d2 = token.find('.', d1 + 1);
  const std::string payload = SegmentText(token.substr(d1 + 1, d2 - d1 - 1));
  long long iat = 0, exp = 0;
  // sscanf returns 2 only if the payload holds iat then exp and nothing before them, so any other
  // claim or order fails here.
  ASSERT_EQ(std::sscanf(payload.c_str(), "{\"iat\":%lld,\"exp\":%lld}", &iat, &exp), 2) << payload;
  EXPECT_EQ(exp - iat, 600);
  TduxHTTP_JWT_HMAC hmac;
  EXPECT_TRUE(hmac.ValidateHMAC256(token.substr(0, d1), token.substr(d1 + 1, d2 - d1 - 1), token.substr(d2 + 1),
                                   "top secret\n"));
}

// Every bad input must exit with status 1, write nothing to stdout, and put the expected message
// on stderr. No message may echo key material, which the "PRIVATE KEY" check catches. Algorithm
// names are case sensitive, and an RSA key given for ES256 fails at key loading.
TEST_F(JWTTool, BadInputFailsWithAMessageAndNoOutput) {
  const std::string rsa = Data("rsa2048_rfc7515_a2.pem");
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "--alg is required"},
      {{"--alg", "RS256"}, "--key is required"},
      {{"--alg", "rs256", "--key", rsa}, "unknown algorithm \"rs256\""},
      {{"--alg", "RS256", "--key"}, "--key needs a value"},
      {{"--alg", "RS256", "--key", rsa, "--lifetime", "-5"}, "--lifetime needs a whole number"},
      {{"--alg", "RS256", "--key", rsa, "--lifetime", "99999999999"}, "--lifetime is too large"},
      {{"--alg", "RS256", "--key", rsa, "--claim", "novalue"}, "--claim needs NAME=VALUE"},
      {{"--alg", "RS256", "--key", rsa, "--bogus"}, "unknown argument \"--bogus\""},
      {{"--alg", "RS256", "--key", Data("missing.pem")}, "cannot read the key file"},
      {{"--alg", "ES256", "--key", rsa}, "Unable to get EC Key"},
      {{"--alg", "RS256", "--key", Data("rsa2048_encrypted_pkcs8.pem")}, "Unable to load private key"},
  };
  for (const auto& c : cases) {
    const ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("PRIVATE KEY"), std::string::npos) << run.err;
  }
}

}  // namespace
