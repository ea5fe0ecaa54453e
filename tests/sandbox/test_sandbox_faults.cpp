// Fault injection and delays of the Calendar API (the OAuth2 routes never fail), and the program's options
// for data folders, seeding, faults and its client list.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "SandboxTestClient.h"
#include "SandboxTestProgram.h"
#include "duxSandbox_Server.h"

using nlohmann::json;

namespace {

// Checks the sandbox server's fault injection and reply delay by driving its Calendar API through
// a curl client, then runs the built program as a child process to check its options. A fault rate
// makes each API reply a 429 or a 503, a seed makes those picks repeatable, and planned faults
// fail exactly the next requests ahead of the rate. Begin must run before List or any check that
// uses Server, Client or Token, since it creates all three. Calling Begin again replaces all
// three. The program tests read the lines the program prints on start and check data folders,
// seeding, the client listing and the refusal of bad option values.
const std::string kScope = "https://www.googleapis.com/auth/calendar";
const std::string kList = "/calendar/v3/users/me/calendarList";

class SandboxFaults : public ::testing::Test {
protected:
  // Starts the server before the client because the client needs the server's CA file and port.
  // The token is issued for the first configured client with the full calendar scope, so API calls
  // pass authorization. Each call builds a new server, which the seed test relies on to restart
  // the fault sequence.
  void Begin(TduxSandboxServerOptions aOptions = {}) {
    Server = std::make_unique<TduxSandboxServer>(aOptions);
    Server->Start();
    Client = std::make_unique<TCurlClient>(Server->CAFile(), Server->Port(), TProto::H2);
    Token = Server->OAuth2().IssueAccessToken(Server->OAuth2().Clients().front().ClientId, kScope);
  }
  TApiReply List() { return TestApiCall(*Client, Token, "GET", kList); }
  // The error reply's reason, checked to be the service's error JSON.
  static std::string Reason(const TApiReply& aReply) {
    // A body without an error object yields a placeholder that no expected reason equals, so the
    // caller's comparison fails instead of a JSON access throwing.
    if (!aReply.Body.is_object() || !aReply.Body.contains("error")) return "(no error JSON)";
    // The error JSON repeats the HTTP status as its code; a mismatch is reported, but the reason
    // is still returned.
    EXPECT_EQ(aReply.Body["error"]["code"], aReply.Status);
    return aReply.Body["error"]["errors"][0]["reason"];
  }

  std::unique_ptr<TduxSandboxServer> Server;
  std::unique_ptr<TCurlClient> Client;
  std::string Token;
};

TEST_F(SandboxFaults, RateOneFailsEveryAPIRequestButNoOtherRoute) {
  TduxSandboxServerOptions options;
  options.FaultRate = 1;
  Begin(options);
  std::set<long> statuses;
  // With a rate of one, 24 calls give the random choice between the two statuses enough draws for
  // both to appear, which the check after the loop requires.
  for (int i = 0; i < 24; ++i) {
    TApiReply r = List();
    statuses.insert(r.Status);
    ASSERT_TRUE(r.Status == 429 || r.Status == 503) << r.Status;
    EXPECT_EQ(Reason(r), r.Status == 429 ? "rateLimitExceeded" : "backendError");
    EXPECT_EQ(r.RetryAfter, "1");
  }
  EXPECT_EQ(statuses, (std::set<long>{429, 503}));
  // Every one of the 24 calls counted as an injected fault.
  EXPECT_EQ(Server->Faults().Injected(), 24u);

  // Token information, the token endpoint and the test routes answer as always.
  EXPECT_EQ(Client->Get("/tokeninfo?access_token=" + Token).Status, 200);
  EXPECT_EQ(Client->Get("/echo").Status, 200);
  TFetch token;
  token.Method = "POST";
  token.Path = "/o/oauth2/token";
  token.SendBody = true;
  token.Body = "grant_type=refresh_token&refresh_token=unknown&client_id=" + Server->OAuth2().Clients().front().ClientId +
               "&client_secret=" + Server->OAuth2().Clients().front().ClientSecret;
  token.Headers = {"Content-Type: application/x-www-form-urlencoded"};
  EXPECT_EQ(Client->Fetch(token).Status, 400);  // the grant's own answer, not a fault
  // The counter is unchanged after the three non-API requests, so none of them went through the
  // fault path.
  EXPECT_EQ(Server->Faults().Injected(), 24u);
}

TEST_F(SandboxFaults, TheSameSeedPicksTheSameFaults) {
  // Each run calls Begin, which builds a new server, so the fault choices start afresh from the
  // given seed. Two runs with seed 7 must give the same 30 statuses, and seed 8 a different
  // sequence.
  auto run = [&](uint64_t aSeed) {
    TduxSandboxServerOptions options;
    options.FaultRate = 0.5;
    options.FaultSeed = aSeed;
    Begin(options);
    std::vector<long> statuses;
    for (int i = 0; i < 30; ++i) statuses.push_back(List().Status);
    return statuses;
  };
  std::vector<long> first = run(7), again = run(7), other = run(8);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  std::set<long> seen(first.begin(), first.end());
  EXPECT_TRUE(seen.count(200)) << "a rate of one half lets some through";
  EXPECT_TRUE(seen.count(429) || seen.count(503));
}

TEST_F(SandboxFaults, APlanFailsExactlyTheNextRequests) {
  Begin();
  EXPECT_EQ(List().Status, 200);
  // FailNext(count, status) queues that many faults for the next API requests; without a third
  // argument the reply carries Retry-After 1.
  Server->Faults().FailNext(1, 503);
  TApiReply failed = List();
  EXPECT_EQ(failed.Status, 503);
  EXPECT_EQ(Reason(failed), "backendError");
  EXPECT_EQ(failed.RetryAfter, "1");
  EXPECT_EQ(List().Status, 200);

  // Plans are used in the order they were queued: two 429 replies with Retry-After 3, then one
  // 500. A retry-after of -1 sends no Retry-After header, which reads back as an empty string.
  Server->Faults().FailNext(2, 429, 3);
  Server->Faults().FailNext(1, 500, -1);
  for (int i = 0; i < 2; ++i) {
    TApiReply r = List();
    EXPECT_EQ(r.Status, 429);
    EXPECT_EQ(Reason(r), "rateLimitExceeded");
    EXPECT_EQ(r.RetryAfter, "3");
  }
  TApiReply plain = List();
  EXPECT_EQ(plain.Status, 500);
  EXPECT_EQ(plain.RetryAfter, "");
  EXPECT_EQ(List().Status, 200);
  // One planned 503 earlier, plus two 429s and one 500, make four injected faults; the successful
  // calls add none.
  EXPECT_EQ(Server->Faults().Injected(), 4u);

  // A planned fault goes before the rate, and Clear drops both.
  Server->Faults().SetRate(1, 3);
  Server->Faults().FailNext(1, 503);
  EXPECT_EQ(List().Status, 503);
  Server->Faults().FailNext(3, 503);
  // After Clear, neither the three queued 503s nor the rate of one applies, so the next call
  // succeeds.
  Server->Faults().Clear();
  EXPECT_EQ(List().Status, 200);
}

TEST_F(SandboxFaults, ADelayedReplyHoldsUpNoOtherRequest) {
  TduxSandboxServerOptions options;
  options.APIDelay = std::chrono::milliseconds(5000);
  Begin(options);
  auto started = std::chrono::steady_clock::now();
  // The delayed call runs on its own thread with its own client and connection, so the echo
  // request below is not queued behind it on the shared client.
  std::future<TApiReply> slow = std::async(std::launch::async, [&] {
    TCurlClient own(Server->CAFile(), Server->Port(), TProto::H2);
    return TestApiCall(own, Token, "GET", kList);
  });
  // Another connection is served meanwhile; the delayed reply is still outstanding after that.
  EXPECT_EQ(Client->Get("/echo").Status, 200);
  // A zero wait only checks readiness: timeout means the delayed reply had not arrived when the
  // echo reply already had.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Allows up to 60 seconds so a slow machine does not fail the test, while the elapsed-time check
  // below proves that the 5000 ms delay was applied.
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(slow.get().Status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
}

// ---- the program ----

struct TProgramLines {
  // Filled in print order: URL, CA file path, client id line, client secret line and, for seeding
  // runs, one extra line.
  std::string Url, CA, ClientId, ClientSecret, Extra;
};

// Returns false as soon as a line cannot be read, as when the program exits before printing.
// aExtra asks for a fifth line as well.
bool ReadStart(TTestProgram& aProgram, TProgramLines& aLines, bool aExtra) {
  if (!aProgram.ReadLine(aLines.Url) || !aProgram.ReadLine(aLines.CA) || !aProgram.ReadLine(aLines.ClientId) ||
      !aProgram.ReadLine(aLines.ClientSecret))
    return false;
  return !aExtra || aProgram.ReadLine(aLines.Extra);
}

TEST(SandboxProgramData, RestartsWithTheSameDataFolder) {
  TTestFolder folder;
  std::string data = folder.Path + "/data";
  TProgramLines first, second;
  {
    TTestProgram program({"--data", data, "--seed-events", "300"});
    ASSERT_TRUE(ReadStart(program, first, true));
    // The remainder after the 14-character prefix "seed_calendar " is the seeded calendar's id,
    // used further down.
    ASSERT_TRUE(first.Extra.starts_with("seed_calendar ")) << first.Extra;
    // The CA file lives inside the data folder, which lets a restart reuse it.
    EXPECT_EQ(first.CA, data + "/certs/ca.pem");
    EXPECT_EQ(program.Terminate(), 0);
  }
  struct stat info {};
  ASSERT_EQ(::stat((data + "/state.json").c_str(), &info), 0);
  // Masking with 0777 keeps only the permission bits, which must grant read and write to the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The listing of clients shows the secret the folder keeps, and ends by itself.
  {
    TTestProgram program({"--data", data, "--clients"});
    std::string line;
    ASSERT_TRUE(program.ReadLine(line));
    // The listing must show the same values as the start lines, with their first 10 and 14
    // characters dropped.
    EXPECT_EQ(line, "client " + first.ClientId.substr(10) + " " + first.ClientSecret.substr(14) + " confidential loopback");
    EXPECT_EQ(program.Wait(), 0);
  }

  // This third run stays up until the test ends; Terminate must still give exit status 0.
  TTestProgram program({"--data", data, "--seed-events", "300"});
  ASSERT_TRUE(ReadStart(program, second, true));
  // The restart reuses the folder's CA and client secret instead of making new ones.
  EXPECT_EQ(second.CA, first.CA);
  EXPECT_EQ(second.ClientSecret, first.ClientSecret);
  EXPECT_EQ(second.Extra, first.Extra);  // the same calendar, not a second one

  // The seeded calendar and the sample data are served.
  int port = std::stoi(second.Url.substr(second.Url.rfind(':') + 1));
  TCurlClient client(second.CA, static_cast<uint16_t>(port), TProto::H2);
  TFetch auth;
  // sandbox_auto_approve=1 lets the authorization request answer at once with a 302 redirect that
  // carries the code.
  auth.Path = "/o/oauth2/auth?response_type=code&client_id=" + second.ClientId.substr(10) +
              "&redirect_uri=http://127.0.0.1:8080&scope=" + FormEncode(kScope) + "&state=s&sandbox_auto_approve=1";
  TReply approved = client.Fetch(auth);
  ASSERT_EQ(approved.Status, 302) << approved.Body;
  std::string location = approved.Header("location");
  std::size_t at = location.find("code=");
  ASSERT_NE(at, std::string::npos);
  TFetch exchange;
  exchange.Method = "POST";
  exchange.Path = "/o/oauth2/token";
  exchange.SendBody = true;
  // The code is the text after "code=" (5 characters), up to the next '&'. If there is no '&',
  // find returns npos and substr takes the rest of the location.
  exchange.Body = "grant_type=authorization_code&code=" + location.substr(at + 5, location.find('&', at) - at - 5) +
                  "&redirect_uri=http://127.0.0.1:8080&client_id=" + second.ClientId.substr(10) +
                  "&client_secret=" + second.ClientSecret.substr(14);
  exchange.Headers = {"Content-Type: application/x-www-form-urlencoded"};
  TReply tokens = client.Fetch(exchange);
  ASSERT_EQ(tokens.Status, 200) << tokens.Body;
  std::string token = json::parse(tokens.Body)["access_token"];
  TApiReply list = TestApiCall(client, token, "GET", kList);
  ASSERT_EQ(list.Status, 200);
  // The two sample calendars plus the single seeded one show that the restart did not seed again.
  EXPECT_EQ(list.Body["items"].size(), 3u);  // primary, the sample's second calendar, the seeded one
  std::string seedId = second.Extra.substr(14);
  // With 300 seeded events, a page of 100 is full and more remain, so nextPageToken must be
  // present.
  TApiReply page = TestApiCall(client, token, "GET", "/calendar/v3/calendars/" + FormEncode(seedId) + "/events?maxResults=100");
  ASSERT_EQ(page.Status, 200) << page.Text;
  EXPECT_EQ(page.Body["items"].size(), 100u);
  EXPECT_TRUE(page.Body.contains("nextPageToken"));
  EXPECT_EQ(program.Terminate(), 0);
}

TEST(SandboxProgramData, ADamagedStateEndsTheStartWithAnError) {
  TTestFolder folder;
  // The text stops right after a member name, so it cannot be parsed as JSON.
  const std::string damaged = "{\"format\": \"vantrel-sandbox-state\", \"version\": 1, \"calendar\": ";
  {
    std::ofstream out(folder.Path + "/state.json");
    out << damaged;
  }
  TTestProgram program({"--data", folder.Path});
  std::string line;
  // The program prints no start line and exits with status 1, and it leaves the damaged file as it
  // was instead of rewriting it.
  EXPECT_FALSE(program.ReadLine(line));
  EXPECT_EQ(program.Wait(), 1);
  EXPECT_EQ(TestReadFile(folder.Path + "/state.json"), damaged);
}

TEST(SandboxProgramData, FaultOptionsReachTheAPIAndBadValuesAreRefused) {
  TTestProgram program({"--fault-rate", "1", "--fault-seed", "5", "--delay-ms", "1"});
  TProgramLines lines;
  ASSERT_TRUE(ReadStart(program, lines, false));
  int port = std::stoi(lines.Url.substr(lines.Url.rfind(':') + 1));
  TCurlClient client(lines.CA, static_cast<uint16_t>(port), TProto::H1);
  // The token "anything" still gets a fault reply rather than a 401, so with a rate of one the
  // fault is applied before the token is checked.
  TApiReply r = TestApiCall(client, "anything", "GET", kList);
  EXPECT_TRUE(r.Status == 429 || r.Status == 503) << r.Status;
  EXPECT_EQ(r.RetryAfter, "1");
  EXPECT_EQ(program.Terminate(), 0);

  // Each argument list must make the program exit with status 2: rates above one, below zero or
  // not numeric, a missing value, a non-numeric delay, a seed count of zero or above one million,
  // a missing or empty data path, and a negative seed.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--fault-rate", "1.5"}, {"--fault-rate", "x"}, {"--fault-rate", "-0.1"},
        {"--fault-rate"}, {"--delay-ms", "soon"}, {"--seed-events", "0"}, {"--seed-events", "1000001"},
        {"--data"}, {"--data", ""}, {"--fault-seed", "-1"}}) {
    TTestProgram bad(args);
    EXPECT_EQ(bad.Wait(), 2) << args[0];
  }
}

}  // namespace
