// LoadEvents of one calendar of 25,000 events (ten pages of 2,500) against Google's own client libraries doing
// the same: googleapis for Node.js and Debian's googleapiclient for Python, paging through events.list and
// keeping every page's items. All three load from one sandbox, run in a child process of its own (so that
// this process's peak memory is the client's), seeded with the generated calendar (attendees, reminders,
// descriptions of a few hundred characters, non-ASCII text, weekly series).
//
//   bench_collections [--runs N] [--peer-runs N] [--events N] [--node-modules DIR] [--no-node] [--no-python]
//                     [--link-mbit M] [--link-rtt-ms T] [--no-link]
//
// Prints each one's best time, this client's peak memory, its best time for whole calendars of 2,500, 10,000 and
// 25,000 events (the same generated content; the smaller two are extra calendars of the same sandbox), where its
// time goes (waiting for replies; on the calling thread's CPU: reading JSON, reading items), and as the last line
//   load_ratio_node=N load_ratio_python=P linear=L
// N and P: the peer's best time divided by ours ("absent" when the peer did not run); L: (time at 25,000 /
// time at 2,500) / 10. Each client asks for what it asks for by default: all three ask for gzip, as Google's
// guide says, and get it.
//
// Then the same load on an emulated user's link (a second sandbox with --bandwidth 20 and --rtt-ms 30 unless
// told otherwise), where bytes cost time: it prints the link's limit for the load (the compressed bytes of the
// pages over the bandwidth, plus one round trip per page) and extends the last line with
//   link_ratio_node=N2 link_ratio_python=P2 link_to_limit=L2
// N2 and P2 as above, on the link; L2: the limit divided by our time (1: as fast as the link allows).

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
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "duxHTTP_Google_Calendar_Client.h"
#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_Compression.h"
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
// The emulated link of a sandbox; none when the bandwidth is 0.
struct TLink {
  double Mbit = 0;
  int RttMs = 0;
};

TSandbox StartSandbox(std::size_t aEvents, const fs::path& aWork, const TLink& aLink = {}, bool aSmaller = true) {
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
      options.LinkBitsPerSecond = static_cast<uint64_t>(aLink.Mbit * 1e6);
      options.LinkRoundTrip = std::chrono::milliseconds(aLink.RttMs);
      TduxSandboxServer server(options);
      server.Start();
      const fs::path key = aWork / (aLink.Mbit > 0 ? "delegated-link.json" : "delegated.json");
      std::ofstream(key) << server.OAuth2().ServiceAccounts().CreateServiceAccount(server.BaseURL(), {}, true);
      const std::string token = server.OAuth2().IssueAccessToken(TduxSandboxOAuth2Provider::kDefaultClientId,
                                                                 "https://www.googleapis.com/auth/calendar");
      std::string lines = server.BaseURL() + "\n" + server.CAFile() + "\n" + key.string() + "\n" + token + "\n" +
                          server.SeedCalendarId() + "\n";
      for (std::size_t n : aSmaller ? SmallerCounts(aEvents) : std::vector<std::size_t>{})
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
  const std::vector<std::size_t> smaller = aSmaller ? SmallerCounts(aEvents) : std::vector<std::size_t>{};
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
  // When each request of the load went out and when its reply was whole, from LoadStart (guarded: the next
  // page is asked for on a worker thread).
  struct TPageTime {
    double SentMs, DoneMs;
  };
  Clock::time_point LoadStart;
  std::vector<TPageTime> PageTimes() const {
    std::lock_guard<std::mutex> g(FTimesLock);
    return FTimes;
  }
  void ClearPageTimes() {
    std::lock_guard<std::mutex> g(FTimesLock);
    FTimes.clear();
  }

protected:
  std::string DoHTTPRequest(const std::string& aMethod, const std::string& aURL, const std::string& aBody) override {
    const auto start = Clock::now();
    std::string reply = TduxHTTPGoogleCloud_Calendar_Client::DoHTTPRequest(aMethod, aURL, aBody);
    const auto end = Clock::now();
    RequestMs += std::chrono::duration<double, std::milli>(end - start).count();
    {
      std::lock_guard<std::mutex> g(FTimesLock);
      FTimes.push_back({std::chrono::duration<double, std::milli>(start - LoadStart).count(),
                        std::chrono::duration<double, std::milli>(end - LoadStart).count()});
    }
    if (Capture) Replies.push_back(reply);
    return reply;
  }

private:
  mutable std::mutex FTimesLock;
  std::vector<TPageTime> FTimes;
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
  aClient.ClearPageTimes();
  const auto start = Clock::now();
  aClient.LoadStart = start;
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

// What the pages of a load weigh on the wire, compressed as the sandbox compresses them (the bodies only; the
// headers and TLS records add a little).
double CompressedBytes(const std::vector<std::string>& aReplies) {
  double total = 0;
  std::vector<uint8_t> buffer(64 * 1024);
  for (const std::string& reply : aReplies) {
    TduxSandboxResponse response;
    response.Body = reply;
    TduxSandboxGzipStream gzip(response);
    while (!gzip.Done() && !gzip.Failed()) total += static_cast<double>(gzip.Read(buffer.data(), buffer.size()));
  }
  return total;
}

struct TOnLink {
  std::vector<BenchClient::TPageTime> PageTimes;  // of the best run
  double BestMs = 0;
  std::size_t Events = 0, Pages = 0;
  double PlainMB = 0, CompressedMB = 0, LimitMs = 0;
};

// Our load of the whole calendar on the link, and the link's limit for it.
TOnLink RunOursOnLink(const TSandbox& aSandbox, const TLink& aLink, int aRuns) {
  BenchClient client;
  Connect(client, aSandbox);
  TOnLink result;
  std::vector<std::string> replies;
  for (int run = 0; run < aRuns; ++run) {
    client.Capture = run == 0;
    const double ms = LoadOnce(client, aSandbox.CalendarId);
    if (run == 0) replies = std::move(client.Replies);
    client.Capture = false;
    if (run == 0 || ms < result.BestMs) {
      result.BestMs = ms;
      result.PageTimes = client.PageTimes();
    }
  }
  result.Events = client.Calendars().GetCalendar(aSandbox.CalendarId)->Events().Count();
  result.Pages = replies.size();
  for (const std::string& reply : replies) result.PlainMB += static_cast<double>(reply.size()) / (1 << 20);
  const double compressed = CompressedBytes(replies);
  result.CompressedMB = compressed / (1 << 20);
  result.LimitMs = compressed * 8 / (aLink.Mbit * 1e6) * 1000 + static_cast<double>(result.Pages * aLink.RttMs);
  return result;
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
  TLink link{20, 30};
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
    } else if (arg == "--link-mbit" && hasValue) {
      link.Mbit = std::atof(argv[++i]);
    } else if (arg == "--link-rtt-ms" && hasValue) {
      link.RttMs = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--no-link") {
      link.Mbit = 0;
    } else {
      std::fprintf(stderr,
                   "usage: bench_collections [--runs N] [--peer-runs N] [--events N] [--node-modules DIR] "
                   "[--no-node] [--no-python] [--link-mbit M] [--link-rtt-ms T] [--no-link]\n");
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
    auto runNode = [&](const TSandbox& aSandbox, const std::string& aName) {
      return RunPeer(aName,
                     "NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 NODE_PATH=" + Quote(nodeModules) +
                         " NODE_EXTRA_CA_CERTS=" + Quote(aSandbox.CAFile) + " node " + Quote(dir + "/list.js") + " " +
                         Quote(aSandbox.BaseURL) + " " + Quote(aSandbox.Token) + " " + Quote(aSandbox.CalendarId) +
                         " " + std::to_string(peerRuns) + " 2>&1",
                     ours.Events);
    };
    auto runPython = [&](const TSandbox& aSandbox, const std::string& aName) {
      return RunPeer(aName,
                     "NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 env -u PYTHONPATH -u PYTHONHOME /usr/bin/python3 " +
                         Quote(dir + "/list.py") + " " + Quote(aSandbox.BaseURL) + " " + Quote(aSandbox.CAFile) + " " +
                         Quote(aSandbox.Token) + " " + Quote(aSandbox.CalendarId) + " " + std::to_string(peerRuns) +
                         " 2>&1",
                     ours.Events);
    };
    double nodeMs = -1, pythonMs = -1;
    if (node) nodeMs = runNode(sandbox, "node googleapis");
    if (python) pythonMs = runPython(sandbox, "python googleapiclient");
    // (time of the whole calendar / time of the smallest) scaled by their event counts: 1 is linear.
    const auto& [smallCount, smallMs] = ours.Growth.front();
    const double linear = smallMs > 0 ? (ours.BestMs / smallMs) / (static_cast<double>(ours.Events) / smallCount) : 0;
    std::string last = "load_ratio_node=" + Ratio(nodeMs, ours.BestMs) +
                       " load_ratio_python=" + Ratio(pythonMs, ours.BestMs) + " linear=";
    char number[32];
    std::snprintf(number, sizeof number, "%.2f", linear);
    last += number;

    if (link.Mbit > 0) {
      // The loopback sandbox goes first: the two would share the machine's cores.
      StopSandbox(sandbox);
      sandbox = TSandbox{};
      // The child would print what is still buffered here a second time.
      std::fflush(stdout);
      TSandbox slow = StartSandbox(events, work, link, false);
      try {
        std::printf("link: %.1f Mbit/s, %d ms round trip: %s\n", link.Mbit, link.RttMs, slow.BaseURL.c_str());
        const TOnLink onLink = RunOursOnLink(slow, link, std::max(1, runs / 2));
        std::printf("link: %zu pages, %.1f MiB of JSON, %.2f MiB compressed: the link's limit %.1f ms (%.1f ms of "
                    "bytes + %zu round trips)\n",
                    onLink.Pages, onLink.PlainMB, onLink.CompressedMB, onLink.LimitMs,
                    onLink.LimitMs - static_cast<double>(onLink.Pages * link.RttMs), onLink.Pages);
        std::printf("link ours: best %.1f ms (%zu events)\n", onLink.BestMs, onLink.Events);
        // Where the best run's time went: a page's request is out from "sent" to "whole"; between one page's
        // "whole" and the next one's "sent" the link is idle.
        double previousDone = 0;
        for (std::size_t i = 0; i < onLink.PageTimes.size(); ++i) {
          const auto& page = onLink.PageTimes[i];
          std::printf("link ours: request %zu sent %.1f ms, whole %.1f ms (%.1f ms out, link idle %.1f ms before)\n",
                      i + 1, page.SentMs, page.DoneMs, page.DoneMs - page.SentMs,
                      std::max(0.0, page.SentMs - previousDone));
          previousDone = page.DoneMs;
        }
        double linkNodeMs = -1, linkPythonMs = -1;
        if (node) linkNodeMs = runNode(slow, "link node googleapis");
        if (python) linkPythonMs = runPython(slow, "link python googleapiclient");
        std::snprintf(number, sizeof number, "%.2f", onLink.LimitMs / onLink.BestMs);
        last += " link_ratio_node=" + Ratio(linkNodeMs, onLink.BestMs) +
                " link_ratio_python=" + Ratio(linkPythonMs, onLink.BestMs) + " link_to_limit=" + number;
      } catch (...) {
        StopSandbox(slow);
        throw;
      }
      StopSandbox(slow);
    }
    std::printf("%s\n", last.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_collections: %s\n", e.what());
    status = 1;
  }
  StopSandbox(sandbox);
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
