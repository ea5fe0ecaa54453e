// LoadEvents of one calendar of 25,000 events (ten pages of 2,500) against Google's own client libraries doing
// the same: googleapis for Node.js and Debian's googleapiclient for Python, paging through events.list and
// keeping every page's items. All three load from one sandbox, run in a child process of its own (so that
// this process's peak memory is the client's), seeded with the generated calendar (attendees, reminders,
// descriptions of a few hundred characters, non-ASCII text, weekly series).
//
//   bench_collections [--runs N] [--peer-runs N] [--events N] [--node-modules DIR] [--no-node] [--no-python]
//
// Prints each one's best time, this client's peak memory, its best time for whole calendars of 2,500, 10,000 and
// 25,000 events (the same generated content; the smaller two are extra calendars of the same sandbox), where its
// time goes (waiting for replies; on the calling thread's CPU: reading JSON, reading items), and as the last line
//   load_ratio_node=N load_ratio_python=P linear=L
// N and P: the peer's best time divided by ours ("absent" when the peer did not run); L: (time at 25,000 /
// time at 2,500) / 10.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "duxHTTP_Google_Calendar_Client.h"
#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_Seed.h"
#include "duxSandbox_Server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point aStart) {
  return std::chrono::duration<double, std::milli>(Clock::now() - aStart).count();
}

double CpuMs(clockid_t aClock) {
  timespec t{};
  clock_gettime(aClock, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// What the sandbox child tells the parent, one per line.
struct TSandbox {
  pid_t Pid = -1;
  int Hold = -1;  // closing it stops the child
  std::string BaseURL, CAFile, KeyFile, Token, CalendarId;
  // Calendars of fewer events, for the growth of the cost: event count -> id.
  std::vector<std::pair<std::size_t, std::string>> Smaller;
};

// The event counts of the smaller calendars, for a calendar of aEvents.
std::vector<std::size_t> SmallerCounts(std::size_t aEvents) {
  std::vector<std::size_t> counts;
  for (std::size_t n : {aEvents / 10, aEvents * 2 / 5})
    if (n > 0) counts.push_back(n);
  return counts;
}

// Runs the sandbox in a child process until the parent closes its end of the pipe. Forked before this process
// starts any thread.
TSandbox StartSandbox(std::size_t aEvents, const fs::path& aWork) {
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) throw std::runtime_error("pipe failed");
  TSandbox s;
  s.Pid = fork();
  if (s.Pid < 0) throw std::runtime_error("fork failed");
  if (s.Pid == 0) {
    close(up[0]);
    close(down[1]);
    int status = 0;
    try {
      TduxSandboxServerOptions options;
      options.SeedEvents = aEvents;
      TduxSandboxServer server(options);
      server.Start();
      const fs::path key = aWork / "delegated.json";
      std::ofstream(key) << server.OAuth2().ServiceAccounts().CreateServiceAccount(server.BaseURL(), {}, true);
      const std::string token = server.OAuth2().IssueAccessToken(TduxSandboxOAuth2Provider::kDefaultClientId,
                                                                 "https://www.googleapis.com/auth/calendar");
      std::string lines = server.BaseURL() + "\n" + server.CAFile() + "\n" + key.string() + "\n" + token + "\n" +
                          server.SeedCalendarId() + "\n";
      for (std::size_t n : SmallerCounts(aEvents))
        lines += SeedSandboxEvents(server.Calendar(), TduxSandboxCalendarAuth::kSandboxUserEmail, n) + "\n";
      if (write(up[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) status = 1;
      close(up[1]);
      char c;
      while (read(down[0], &c, 1) > 0) {
      }
      server.Stop();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sandbox: %s\n", e.what());
      status = 1;
    }
    std::fflush(nullptr);
    _exit(status);
  }
  close(up[1]);
  close(down[0]);
  s.Hold = down[1];
  std::string text;
  char buf[4096];
  const std::vector<std::size_t> smaller = SmallerCounts(aEvents);
  const auto expected = static_cast<std::ptrdiff_t>(5 + smaller.size());
  for (ssize_t n; std::count(text.begin(), text.end(), '\n') < expected && (n = read(up[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(up[0]);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (lines.size() < static_cast<std::size_t>(expected)) throw std::runtime_error("the sandbox did not start");
  for (std::size_t i = 0; i < smaller.size(); ++i) s.Smaller.emplace_back(smaller[i], lines[5 + i]);
  s.BaseURL = lines[0];
  s.CAFile = lines[1];
  s.KeyFile = lines[2];
  s.Token = lines[3];
  s.CalendarId = lines[4];
  return s;
}

void StopSandbox(TSandbox& aSandbox) {
  if (aSandbox.Hold >= 0) close(aSandbox.Hold);
  if (aSandbox.Pid > 0) waitpid(aSandbox.Pid, nullptr, 0);
}

// Times the requests and keeps the replies of the run that asks for them.
class BenchClient : public TduxHTTPGoogleCloud_Calendar_Client {
public:
  double RequestMs = 0;
  bool Capture = false;
  std::vector<std::string> Replies;

protected:
  std::string DoHTTPRequest(const std::string& aMethod, const std::string& aURL, const std::string& aBody) override {
    const auto start = Clock::now();
    std::string reply = TduxHTTPGoogleCloud_Calendar_Client::DoHTTPRequest(aMethod, aURL, aBody);
    RequestMs += MsSince(start);
    if (Capture) Replies.push_back(reply);
    return reply;
  }
};

struct TOurs {
  double BestMs = 0;
  double RequestMs = 0, ThreadCpuMs = 0, ProcessCpuMs = 0, ParseCpuMs = 0, ReplyMB = 0;
  std::size_t Events = 0;
  long PeakKB = 0;
  std::vector<std::pair<std::size_t, double>> Growth;  // events -> best ms
};

BenchClient& Connect(BenchClient& aClient, const TSandbox& aSandbox) {
  aClient.UseSandbox(aSandbox.BaseURL, aSandbox.CAFile);
  aClient.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaJWT;
  aClient.LoadSettingsFromFile(aSandbox.KeyFile);
  aClient.GoogleCloudOptions().JWT().Subject = TduxSandboxCalendarAuth::kSandboxUserEmail;
  if (!aClient.LoadCalendars("", "", true) || !aClient.Calendars().GetCalendar(aSandbox.CalendarId))
    throw std::runtime_error("the seeded calendar is not in the calendar list");
  return aClient;
}

// One timed LoadEvents of a whole calendar; the previous load's events go before the clock starts.
double LoadOnce(BenchClient& aClient, const std::string& aCalendarId) {
  aClient.Calendars().GetCalendar(aCalendarId)->Events().Clear();
  const auto start = Clock::now();
  if (!aClient.LoadEvents(aCalendarId, TduxGoogleCalendarEventListOrdered::gceoNone))
    throw std::runtime_error("LoadEvents failed");
  return MsSince(start);
}

TOurs RunOurs(const TSandbox& aSandbox, int aRuns) {
  BenchClient client;
  Connect(client, aSandbox);
  TOurs best;
  for (int run = 0; run < aRuns; ++run) {
    client.RequestMs = 0;
    client.Capture = run == 0;
    client.Calendars().GetCalendar(aSandbox.CalendarId)->Events().Clear();
    const double thread = CpuMs(CLOCK_THREAD_CPUTIME_ID), process = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
    const double ms = LoadOnce(client, aSandbox.CalendarId);
    if (run == 0 || ms < best.BestMs) {
      best.BestMs = ms;
      best.RequestMs = client.RequestMs;
      best.ThreadCpuMs = CpuMs(CLOCK_THREAD_CPUTIME_ID) - thread;
      best.ProcessCpuMs = CpuMs(CLOCK_PROCESS_CPUTIME_ID) - process;
    }
    client.Capture = false;
  }
  best.Events = client.Calendars().GetCalendar(aSandbox.CalendarId)->Events().Count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  best.PeakKB = usage.ru_maxrss;

  // What reading the same replies as JSON costs on its own (best of a few), on this thread's CPU.
  for (const std::string& reply : client.Replies) best.ReplyMB += static_cast<double>(reply.size()) / (1 << 20);
  for (int run = 0; run < 3; ++run) {
    const double start = CpuMs(CLOCK_THREAD_CPUTIME_ID);
    for (const std::string& reply : client.Replies) {
      IduxJSON doc = TduxJSON::Create();
      doc->Read(reply);
    }
    const double ms = CpuMs(CLOCK_THREAD_CPUTIME_ID) - start;
    if (run == 0 || ms < best.ParseCpuMs) best.ParseCpuMs = ms;
  }
  client.Replies.clear();

  // The same load for smaller calendars of the same content; the whole calendar's best closes the list.
  for (const auto& [count, id] : aSandbox.Smaller) {
    double fastest = 0;
    for (int run = 0; run < aRuns; ++run) {
      const double ms = LoadOnce(client, id);
      if (run == 0 || ms < fastest) fastest = ms;
    }
    best.Growth.emplace_back(count, fastest);
  }
  best.Growth.emplace_back(best.Events, best.BestMs);
  return best;
}

// Runs a peer's command; its last line "best_ms=M events=N" gives the time. Negative when it failed.
double RunPeer(const std::string& aName, const std::string& aCommand, std::size_t aEvents) {
  std::fprintf(stdout, "%s: %s\n", aName.c_str(), aCommand.c_str());
  std::fflush(stdout);
  FILE* pipe = popen(aCommand.c_str(), "r");
  if (!pipe) return -1;
  std::string output, last;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    output += line;
    if (std::strncmp(line, "best_ms=", 8) == 0) last = line;
  }
  const int status = pclose(pipe);
  double ms = -1;
  std::size_t events = 0;
  if (status != 0 || std::sscanf(last.c_str(), "best_ms=%lf events=%zu", &ms, &events) != 2 || events != aEvents) {
    std::fprintf(stdout, "%s failed (status %d): %s\n", aName.c_str(), status, output.c_str());
    return -1;
  }
  std::fprintf(stdout, "%s: best %.1f ms (%zu events)\n", aName.c_str(), ms, events);
  return ms;
}

std::string Quote(const std::string& aText) {
  std::string out = "'";
  for (char c : aText) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Ratio(double aPeerMs, double aOursMs) {
  if (aPeerMs < 0) return "absent";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", aPeerMs / aOursMs);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, peerRuns = 3;
  std::size_t events = 25000;
  std::string nodeModules;
  bool node = true, python = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--runs" && hasValue) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--peer-runs" && hasValue) {
      peerRuns = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--events" && hasValue) {
      events = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--node-modules" && hasValue) {
      nodeModules = argv[++i];
    } else if (arg == "--no-node") {
      node = false;
    } else if (arg == "--no-python") {
      python = false;
    } else {
      std::fprintf(stderr,
                   "usage: bench_collections [--runs N] [--peer-runs N] [--events N] [--node-modules DIR] "
                   "[--no-node] [--no-python]\n");
      return 2;
    }
  }
  if (nodeModules.empty()) node = false;

  const fs::path work = fs::temp_directory_path() / ("vantrel-bench-collections-" + std::to_string(getpid()));
  fs::create_directories(work);
  TSandbox sandbox;
  int status = 0;
  try {
    sandbox = StartSandbox(events, work);
    std::printf("sandbox: %s, calendar of %zu events\n", sandbox.BaseURL.c_str(), events);
    const TOurs ours = RunOurs(sandbox, runs);
    const double perEventUs = 1000.0 / static_cast<double>(ours.Events);
    std::printf("ours: best %.1f ms of %d runs (%zu events), peak memory %.1f MiB\n", ours.BestMs, runs, ours.Events,
                ours.PeakKB / 1024.0);
    for (const auto& [count, ms] : ours.Growth)
      std::printf("ours: whole calendar of %zu events: best %.1f ms (%.2f us per event)\n", count, ms,
                  ms * 1000 / static_cast<double>(count));
    const double itemCpuMs = ours.ThreadCpuMs - ours.ParseCpuMs;
    // Requests run while the calling thread reads the page before, so the time they take is not all waited for.
    std::printf("ours: %.1f MiB of replies; requests %.1f ms, of which the calling thread waited %.1f ms; calling "
                "thread's CPU %.1f ms = reading JSON %.1f ms + reading and keeping items %.1f ms\n",
                ours.ReplyMB, ours.RequestMs, std::max(0.0, ours.BestMs - ours.ThreadCpuMs), ours.ThreadCpuMs,
                ours.ParseCpuMs, itemCpuMs);
    std::printf("ours: per event: CPU %.2f us (whole process, TLS and HTTP/2 included), JSON reading %.2f us, items "
                "%.2f us\n",
                ours.ProcessCpuMs * perEventUs, ours.ParseCpuMs * perEventUs, itemCpuMs * perEventUs);

    const std::string dir = VANTREL_BENCH_COLLECTIONS_DIR;
    double nodeMs = -1, pythonMs = -1;
    if (node)
      nodeMs = RunPeer("node googleapis",
                       "NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 NODE_PATH=" + Quote(nodeModules) +
                           " NODE_EXTRA_CA_CERTS=" + Quote(sandbox.CAFile) + " node " + Quote(dir + "/list.js") + " " +
                           Quote(sandbox.BaseURL) + " " + Quote(sandbox.Token) + " " + Quote(sandbox.CalendarId) +
                           " " + std::to_string(peerRuns) + " 2>&1",
                       ours.Events);
    if (python)
      pythonMs = RunPeer("python googleapiclient",
                         "NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 env -u PYTHONPATH -u PYTHONHOME /usr/bin/python3 " +
                             Quote(dir + "/list.py") + " " + Quote(sandbox.BaseURL) + " " + Quote(sandbox.CAFile) +
                             " " + Quote(sandbox.Token) + " " + Quote(sandbox.CalendarId) + " " +
                             std::to_string(peerRuns) + " 2>&1",
                         ours.Events);
    // (time of the whole calendar / time of the smallest) scaled by their event counts: 1 is linear.
    const auto& [smallCount, smallMs] = ours.Growth.front();
    const double linear = smallMs > 0 ? (ours.BestMs / smallMs) / (static_cast<double>(ours.Events) / smallCount) : 0;
    std::printf("load_ratio_node=%s load_ratio_python=%s linear=%.2f\n", Ratio(nodeMs, ours.BestMs).c_str(),
                Ratio(pythonMs, ours.BestMs).c_str(), linear);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_collections: %s\n", e.what());
    status = 1;
  }
  StopSandbox(sandbox);
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
