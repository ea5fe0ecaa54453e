// What a data folder promises across crashes: every change whose reply arrived is there after a SIGKILL at
// any point of the save path; one sandbox per folder; a journal cut short at its end is a write that was
// never acknowledged, damage anywhere else stops the start.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SandboxTestClient.h"
#include "SandboxTestProgram.h"
#include "duxSandbox_Server.h"

using nlohmann::json;

namespace {

const std::string kUser = TduxSandboxCalendarAuth::kSandboxUserEmail;
const std::string kScope = "https://www.googleapis.com/auth/calendar";
const std::string kEvents = "/calendar/v3/calendars/primary/events";

json Event(int aNumber) {
  return {{"summary", "Write " + std::to_string(aNumber)},
          {"start", {{"dateTime", "2026-07-01T09:00:00Z"}}},
          {"end", {{"dateTime", "2026-07-01T10:00:00Z"}}}};
}

// A running program's address and a token for its sandbox user.
struct TRunning {
  std::string CA;
  uint16_t Port = 0;
  std::string Token;
};

// Reads the start lines and signs in; false when the program ended before it served.
bool SignIn(TTestProgram& aProgram, TRunning& aRun) {
  std::string url, id, secret;
  if (!aProgram.ReadLine(url) || !aProgram.ReadLine(aRun.CA) || !aProgram.ReadLine(id) || !aProgram.ReadLine(secret))
    return false;
  aRun.Port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  id = id.substr(10);
  secret = secret.substr(14);
  TCurlClient client(aRun.CA, aRun.Port, TProto::H2);
  TFetch auth;
  auth.Path = "/o/oauth2/auth?response_type=code&client_id=" + id + "&redirect_uri=http://127.0.0.1:8080&scope=" +
              FormEncode(kScope) + "&state=s&sandbox_auto_approve=1";
  TReply approved = client.Fetch(auth);
  std::string location = approved.Header("location");
  std::size_t at = location.find("code=");
  if (approved.Status != 302 || at == std::string::npos) return false;
  TFetch exchange;
  exchange.Method = "POST";
  exchange.Path = "/o/oauth2/token";
  exchange.SendBody = true;
  exchange.Body = "grant_type=authorization_code&code=" + location.substr(at + 5, location.find('&', at) - at - 5) +
                  "&redirect_uri=http://127.0.0.1:8080&client_id=" + id + "&client_secret=" + secret;
  exchange.Headers = {"Content-Type: application/x-www-form-urlencoded"};
  TReply tokens = client.Fetch(exchange);
  if (tokens.Status != 200) return false;
  aRun.Token = json::parse(tokens.Body)["access_token"];
  return true;
}

std::set<std::string> EventIds(const TRunning& aRun) {
  TCurlClient client(aRun.CA, aRun.Port, TProto::H2);
  std::set<std::string> ids;
  std::string page;
  do {
    TApiReply list = TestApiCall(client, aRun.Token, "GET",
                                 kEvents + "?maxResults=2500" + (page.empty() ? "" : "&pageToken=" + page));
    if (list.Status != 200) {
      ADD_FAILURE() << list.Text;
      break;
    }
    for (const json& item : list.Body["items"]) ids.insert(item["id"].get<std::string>());
    page = list.Body.value("nextPageToken", std::string());
  } while (!page.empty());
  return ids;
}

// One round: a kill point of the save path and the how-many-th time it kills, or (no point) a SIGKILL from
// the test once that many writes were acknowledged.
struct TKillRound {
  const char* Point;
  int Count;
};

// The snapshot points are passed once at every start (count 1: while starting, before it serves); the
// journal is folded into a snapshot every few kilobytes here, so later counts fall between writes.
const TKillRound kRounds[] = {
    {"journal-write", 3},    {"journal-sync", 5},     {"journal-synced", 4}, {"snapshot-write", 2},
    {"snapshot-renamed", 2}, {"snapshot-renamed", 1}, {"snapshot-write", 1}, {nullptr, 0},
};

TEST(SandboxDurability, EveryAcknowledgedWriteSurvivesAKill) {
  TTestFolder folder;
  std::string data = folder.Path + "/data";
  std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::set<std::string> acknowledged;
  int written = 0;
  for (const TKillRound& round : kRounds) {
    std::string what = round.Point ? std::string(round.Point) + ":" + std::to_string(round.Count) : "random";
    SCOPED_TRACE(what);
    std::vector<std::string> environment = {"VANTREL_SANDBOX_SNAPSHOT_BYTES=4096"};
    if (round.Point) environment.push_back("VANTREL_SANDBOX_KILL_AT=" + what);
    TTestProgram program({"--data", data}, environment);
    TRunning run;
    if (!SignIn(program, run)) {
      // Killed while starting (or during the sign-in's own writes): the next round checks what it left.
      EXPECT_EQ(program.Wait(), -1) << "the program ended by itself";
      continue;
    }
    // What every earlier round was told is kept.
    std::set<std::string> present = EventIds(run);
    for (const std::string& id : acknowledged) EXPECT_TRUE(present.count(id)) << "lost " << id;

    // Three writers until the program dies; a random round kills it after a random number of replies.
    std::size_t killAfter = round.Point ? SIZE_MAX : std::uniform_int_distribution<std::size_t>(1, 40)(random);
    std::mutex lock;
    std::size_t replies = 0;
    std::atomic<bool> killed{false}, died{false};
    std::atomic<int> next{written};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
      writers.emplace_back([&, w] {
        TCurlClient client(run.CA, run.Port, w == 1 ? TProto::H1 : TProto::H2);
        // Bounded, so a point that is never reached ends the round instead of hanging it.
        for (int i = 0; i < 60 && !killed; ++i) {
          TApiReply made = TestApiCall(client, run.Token, "POST", kEvents, Event(next++));
          if (made.Status != 200) {
            died = true;
            return;
          }
          std::lock_guard guard(lock);
          acknowledged.insert(made.Body["id"].get<std::string>());
          if (++replies == killAfter && !killed.exchange(true)) ::kill(program.Pid, SIGKILL);
        }
      });
    for (std::thread& t : writers) t.join();
    written = next;
    // A kill of ours may stop every writer before one of them sees the program gone.
    if (!died && !killed) ADD_FAILURE() << "the kill never came";
    ::kill(program.Pid, SIGKILL);
    program.Wait();
  }
  TTestProgram program({"--data", data});
  TRunning run;
  ASSERT_TRUE(SignIn(program, run));
  std::set<std::string> present = EventIds(run);
  for (const std::string& id : acknowledged) EXPECT_TRUE(present.count(id)) << "lost " << id;
  EXPECT_GT(acknowledged.size(), 0u);
  EXPECT_EQ(program.Terminate(), 0);
}

// ---- one sandbox per folder ----

TEST(SandboxDataLock, ASecondSandboxOnTheFolderIsRefusedUntilTheFirstGoes) {
  TTestFolder folder;
  std::string data = folder.Path + "/data";
  const std::string inUse = data + " is in use by process ";
  {
    // The other one is a program that is then killed: the kernel frees its lock.
    TTestProgram program({"--data", data});
    std::string line;
    ASSERT_TRUE(program.ReadLine(line));
    TduxSandboxServerOptions options;
    options.DataDir = data;
    TduxSandboxServer second(options);
    try {
      second.Start();
      ADD_FAILURE() << "started beside the program";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), inUse + std::to_string(program.Pid));
    }
    EXPECT_FALSE(second.Active());
    ::kill(program.Pid, SIGKILL);
    program.Wait();
    second.Start();
    EXPECT_TRUE(second.Active());
    // And the other way round, within one process.
    TduxSandboxServer third(options);
    try {
      third.Start();
      ADD_FAILURE() << "started beside the first";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), inUse + std::to_string(::getpid()));
    }
  }
  // The program, refused, says why and ends with an error; the state it found stays as it was.
  TduxSandboxServerOptions options;
  options.DataDir = data;
  TduxSandboxServer first(options);
  first.Start();
  std::string state = TestReadFile(data + "/state.json");
  TTestProgram refused({"--data", data});
  std::string line;
  EXPECT_FALSE(refused.ReadLine(line));
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_EQ(TestReadFile(data + "/state.json"), state);
}

// ---- the journal after a crash ----

class SandboxJournal : public ::testing::Test {
protected:
  void SetUp() override {
    Data = Folder.Path + "/data";
    TduxSandboxServer server(Options());
    server.Start();
    std::string token = server.OAuth2().IssueAccessToken(server.OAuth2().Clients().front().ClientId, kScope);
    TCurlClient client(server.CAFile(), server.Port(), TProto::H2);
    for (int i = 0; i < 3; ++i) {
      // Each reply comes once its record is in the journal.
      TApiReply made = TestApiCall(client, token, "POST", kEvents, Event(i));
      ASSERT_EQ(made.Status, 200) << made.Text;
      Ids.push_back(made.Body["id"]);
    }
    // A crash now: the changes are in the journal only, which a stop would have folded away.
    std::filesystem::copy_file(Data + "/journal", Folder.Path + "/journal.copy");
    std::filesystem::copy_file(Data + "/state.json", Folder.Path + "/state.copy");
    Journal = TestReadFile(Folder.Path + "/journal.copy");
    Snapshot = TestReadFile(Folder.Path + "/state.copy");
  }
  TduxSandboxServerOptions Options() const {
    TduxSandboxServerOptions options;
    options.DataDir = Data;
    return options;
  }
  void Put(const std::string& aJournal, const std::string& aSnapshot) {
    std::ofstream(Data + "/journal", std::ios::binary | std::ios::trunc) << aJournal;
    std::ofstream(Data + "/state.json", std::ios::binary | std::ios::trunc) << aSnapshot;
  }
  TTestFolder Folder;
  std::string Data, Journal, Snapshot;
  std::vector<std::string> Ids;
};

TEST_F(SandboxJournal, ACutShortLastRecordIsDroppedAndTheRestReplayed) {
  ASSERT_EQ(std::count(Journal.begin(), Journal.end(), '\n'), 3);
  struct TCase {
    const char* What;
    std::string Tail;
    std::size_t Kept;
  };
  std::string last = Journal.substr(Journal.rfind('\n', Journal.size() - 2) + 1);
  std::string before = Journal.substr(0, Journal.size() - last.size());
  const TCase cases[] = {
      {"whole", last, 3},
      {"without its end of line", last.substr(0, last.size() - 1), 2},
      {"half", last.substr(0, last.size() / 2), 2},
      {"zeros after it", last + std::string(4096, '\0'), 3},
      {"zeros instead", std::string(last.size(), '\0'), 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Put(before + c.Tail, Snapshot);
    TduxSandboxServer server(Options());
    server.Start();
    for (std::size_t i = 0; i < Ids.size(); ++i)
      EXPECT_EQ(server.Calendar().EventGet(kUser, "primary", Ids[i], {}).Ok(), i < c.Kept) << i;
  }
}

TEST_F(SandboxJournal, DamageBeforeTheLastRecordStopsTheStartAndChangesNothing) {
  std::string flipped = Journal;
  flipped[flipped.find("Write 0")] = 'w';  // the checksum no longer matches
  std::string unordered = Journal;
  std::size_t second = unordered.find('\n') + 1;
  unordered = unordered.substr(second) + unordered.substr(0, second);
  const std::vector<std::pair<const char*, std::pair<std::string, std::string>>> cases = {
      {"a bad checksum", {flipped, Snapshot}},
      {"records out of order", {unordered, Snapshot}},
      {"no snapshot beside it", {Journal, ""}},
  };
  for (const auto& [what, files] : cases) {
    SCOPED_TRACE(what);
    Put(files.first, files.second);
    if (files.second.empty()) std::filesystem::remove(Data + "/state.json");
    TduxSandboxServer server(Options());
    try {
      server.Start();
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(Data + "/journal"), std::string::npos) << e.what();
    }
    EXPECT_EQ(TestReadFile(Data + "/journal"), files.first);
    EXPECT_EQ(std::filesystem::exists(Data + "/state.json"), !files.second.empty());
  }
}

TEST_F(SandboxJournal, TemporaryFilesOfAKilledSnapshotAreRemovedAtStart) {
  Put(Journal, Snapshot);
  const std::string left = Data + "/.state.json.Ab12Cd";
  std::ofstream(left) << "{\"half\": ";
  const std::string other = Data + "/notes.txt";  // not the sandbox's: stays
  std::ofstream(other) << "mine";
  TduxSandboxServer server(Options());
  server.Start();
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(server.Calendar().EventGet(kUser, "primary", Ids.back(), {}).Ok());
}

}  // namespace
