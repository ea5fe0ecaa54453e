// The sandbox's Calendar API serving events.list pages of 2,500 events, called through its router with a
// bearer token as a request off the wire would be (no network, so the figure is the server's own work).
// The calendar holds 2,500 events with the members real ones carry: attendees, descriptions with non-ASCII
// text, reminders, extended properties. The last line of output is
//   sandbox_page_ms=M
// M: the median milliseconds to produce one full page of 2,500 events (plain listing, default order).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_console.h"
#include "duxSandbox_CalendarRoutes.h"
#include "duxSandbox_OAuth2.h"

namespace {

// Both the seeded count and every query's maxResults, so a single page must hold every event and
// carry no nextPageToken.
constexpr int kEvents = 2500;

// Auth is built from Provider in its initializer, so Provider has to stay declared above it.
struct TSetup {
  TduxSandboxOAuth2Provider Provider;
  TduxSandboxCalendarAuth Auth{Provider};
  TduxSandboxCalendarStore Store;
  TduxSandboxRouter Router;
  std::string Token;

  TSetup() {
    // Routes are registered before the inserts below, which go through the same router.
    RegisterSandboxCalendarRoutes(Router, Store, Auth);
    Token = "Bearer " + Provider.IssueAccessToken(TduxSandboxOAuth2Provider::kDefaultClientId,
                                                  "https://www.googleapis.com/auth/calendar");
    for (int i = 0; i < kEvents; ++i) {
      // Example: i=30 gives day 3, hour 6, month 1+30/28%12 = 2, so start is 2026-02-03T06:00:00Z;
      // days stay within 1..28, valid in every month.
      int day = 1 + i % 28, hour = i % 24;
      char start[32], end[32];
      std::snprintf(start, sizeof start, "2026-%02d-%02dT%02d:00:00Z", 1 + i / 28 % 12, day, hour);
      std::snprintf(end, sizeof end, "2026-%02d-%02dT%02d:45:00Z", 1 + i / 28 % 12, day, hour);
      nlohmann::json ev = {
          {"summary", "Planning session " + std::to_string(i) + " — Überblick & Ziele"},
          {"description", "Agenda:\n1. Review of last week's \"numbers\"\n2. Roadmap for Q" + std::to_string(i % 4 + 1) +
                              "\n3. Questions — 質問 — preguntas"},
          {"location", "Room " + std::to_string(i % 40) + ", Building B, 1 Example Street"},
          {"start", {{"dateTime", start}, {"timeZone", "Europe/Berlin"}}},
          {"end", {{"dateTime", end}, {"timeZone", "Europe/Berlin"}}},
          {"attendees",
           nlohmann::json::array({{{"email", "bob@example.test"}, {"displayName", "Bob Builder"}},
                                  {{"email", "carol@example.test"}, {"optional", true}},
                                  {{"email", "room-b" + std::to_string(i % 40) + "@resource.example.test"},
                                   {"resource", true}}})},
          {"reminders", {{"useDefault", false}, {"overrides", nlohmann::json::array({{{"method", "popup"}, {"minutes", 10}}})}}},
          {"extendedProperties", {{"private", {{"project", "vantrel"}, {"index", std::to_string(i)}}}}},
      };
      TduxSandboxRequest q = Request("POST", "/calendar/v3/calendars/primary/events", "");
      q.Body = ev.dump();
      TduxSandboxResponse r;
      // Inserts go through the router with the bearer token, as the listings do.
      Router.Handle(q, r);
      // Setup throws on any failed insert, so no benchmark runs over a partial calendar.
      if (r.Status != 200) throw std::runtime_error("setup insert failed: " + r.Body);
    }
  }

  TduxSandboxRequest Request(const std::string& aMethod, const std::string& aPath, const std::string& aQuery) const {
    TduxSandboxRequest q;
    q.Method = aMethod;
    q.Path = aPath;
    q.Query = aQuery;
    q.Authority = "127.0.0.1";
    q.Protocol = "h2";
    // Every request built here carries the bearer token, so the router's authorization check
    // applies to it.
    q.Headers = {{"authorization", Token}};
    return q;
  }
};

// Set by main before the benchmarks run and cleared after; the benchmark functions dereference it
// unchecked.
TSetup* gSetup = nullptr;
// Only BM_EventsPage fills this; main takes its median.
std::vector<double> gPageMs;

void ServePages(benchmark::State& state, const std::string& aQuery, std::vector<double>* aTimes) {
  // The request is built once, outside the timed loop.
  TduxSandboxRequest q = gSetup->Request("GET", "/calendar/v3/calendars/primary/events", aQuery);
  std::size_t bytes = 0;
  for (auto _ : state) {
    TduxSandboxResponse r;
    auto start = std::chrono::steady_clock::now();
    gSetup->Router.Handle(q, r);
    // This time covers only Handle and feeds the median, apart from the framework's own timing.
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A nextPageToken means the page was split, so the run stops with an error rather than timing
    // a partial page.
    if (r.Status != 200 || r.Body.find("nextPageToken") != std::string::npos) {
      state.SkipWithError("not one full page");
      return;
    }
    if (aTimes) aTimes->push_back(ms);
    // Keeps the size of the last page served for the counters below.
    bytes = r.Body.size();
    benchmark::DoNotOptimize(r.Body.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  // Throughput is the last page's size times the iteration count.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

void BM_EventsPage(benchmark::State& state) { ServePages(state, "maxResults=2500", &gPageMs); }
void BM_EventsPageOrderedWindow(benchmark::State& state) {
  // Colons are percent-encoded; every seeded event lies in 2026, after this timeMin, so the window
  // keeps all of them.
  ServePages(state, "maxResults=2500&singleEvents=true&orderBy=startTime&timeMin=2025-12-01T00%3A00%3A00Z", nullptr);
}
// Every seeded summary begins with "Planning session".
void BM_EventsPageSearch(benchmark::State& state) { ServePages(state, "maxResults=2500&q=planning", nullptr); }

}  // namespace

BENCHMARK(BM_EventsPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventsPageOrderedWindow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventsPageSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // The 2,500 inserts happen here, before any benchmark is timed.
  TSetup setup;
  gSetup = &setup;
  const bool ran = vantrel_bench::RunWithConsole(argc, argv);
  gSetup = nullptr;
  // When the run fails, no summary line is printed.
  if (!ran) return 1;
  double median = 0;
  // With no samples, for instance when BM_EventsPage is filtered out, the line reports 0.000.
  if (!gPageMs.empty()) {
    std::sort(gPageMs.begin(), gPageMs.end());
    // For an even count this takes the upper middle: with 4 samples, index 2, the third smallest.
    median = gPageMs[gPageMs.size() / 2];
  }
  std::printf("sandbox_page_ms=%.3f\n", median);
  return 0;
}
