// The two halves of a large event load without the network between them: the sandbox answering events.list
// for a calendar of 25,000 events page by page, and this client reading those pages into a kept event list.
// Each is timed on this thread's CPU (best of a few); the client half also counts its heap allocations.
//
//   bench_items [--events N] [--runs N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "duxHTTP_Google_Calendar_Client.h"
#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_Seed.h"

namespace {
std::atomic<std::size_t> gAllocations{0};
}

void* operator new(std::size_t aSize) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(aSize ? aSize : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* aPointer) noexcept { std::free(aPointer); }
void operator delete(void* aPointer, std::size_t) noexcept { std::free(aPointer); }

namespace {

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

std::string MemberText(const TduxJSON& aDoc, std::string_view aName) {
  const IduxObjectJSON node = aDoc.GetNode(aName);
  return node ? JSONUnescape(node->AsText()) : std::string();
}

// Every page of the calendar as the service sends it, and the CPU time the sandbox took for them. Only the
// store's calls are timed: reading the next page token out of each page is the client's work.
std::vector<std::string> ListPages(TduxSandboxCalendarStore& aStore, const std::string& aUser,
                                   const std::string& aCalendar, double& aMs) {
  std::vector<std::string> pages;
  std::string token;
  aMs = 0;
  do {
    TduxSandboxCalendarParams params = {{"maxResults", "2500"}};
    if (!token.empty()) params.emplace_back("pageToken", token);
    const double start = CpuMs();
    TduxSandboxCalendarResult r = aStore.EventList(aUser, aCalendar, params);
    aMs += CpuMs() - start;
    if (!r.Ok()) throw std::runtime_error("events.list failed: " + r.Message);
    pages.push_back(std::move(r.Body));
    IduxJSON doc = TduxJSON::Create();
    doc->Read(pages.back());
    token = MemberText(*doc, "nextPageToken");
  } while (!token.empty());
  return pages;
}

struct TRead {
  double ParseMs = 0, ItemsMs = 0;
  std::size_t Allocations = 0, Events = 0;
};

// The pages read as a load reads them: each parsed, each item read from its element and kept in the list.
TRead ReadPages(const std::vector<std::string>& aPages, TduxGoogleCalendarEventList& aList) {
  TRead r;
  const std::size_t allocations = gAllocations.load();
  for (const std::string& text : aPages) {
    double t = CpuMs();
    IduxJSON page = TduxJSON::Create();
    page->Read(text);
    r.ParseMs += CpuMs() - t;
    t = CpuMs();
    const IduxObjectJSON items = page->GetNode("items");
    for (const IduxObjectJSON& element : items->ChildDocument()->Nodes()) {
      auto item = std::make_unique<TduxGoogleCalendarEventItem>();
      item->ReadJSON(*element->ChildDocument());
      aList.AddEvent(std::move(item));
    }
    r.ItemsMs += CpuMs() - t;
  }
  r.Allocations = gAllocations.load() - allocations;
  r.Events = aList.Count();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t events = 25000;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--events" && i + 1 < argc) {
      events = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_items [--events N] [--runs N]\n");
      return 2;
    }
  }
  try {
    TduxSandboxCalendarStore store;
    const std::string user = TduxSandboxCalendarAuth::kSandboxUserEmail;
    const std::string calendar = SeedSandboxEvents(store, user, events);
    std::vector<std::string> pages;
    double listMs = 0;
    for (int run = 0; run < runs; ++run) {
      double ms = 0;
      pages = ListPages(store, user, calendar, ms);
      if (run == 0 || ms < listMs) listMs = ms;
    }
    std::size_t bytes = 0;
    for (const std::string& p : pages) bytes += p.size();
    TRead best;
    for (int run = 0; run < runs; ++run) {
      TduxGoogleCalendarEventList list;
      const TRead r = ReadPages(pages, list);
      if (run == 0 || r.ParseMs + r.ItemsMs < best.ParseMs + best.ItemsMs) best = r;
    }
    std::printf("sandbox: %zu pages, %.1f MiB, built in %.1f ms of CPU\n", pages.size(), bytes / 1048576.0, listMs);
    std::printf("client: %zu events, JSON %.1f ms + items %.1f ms of CPU (%.2f us per event), %.1f allocations per event\n",
                best.Events, best.ParseMs, best.ItemsMs, best.ItemsMs * 1000 / static_cast<double>(best.Events),
                static_cast<double>(best.Allocations) / static_cast<double>(best.Events));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_items: %s\n", e.what());
    return 1;
  }
  return 0;
}
