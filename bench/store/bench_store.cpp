// The main window over the offline copy of a sandbox calendar of 25,000 events (bench/collections' generated
// content), as a returning user meets it:
//
//   start:  from making the main window (settings loaded, the copy opened and shown, the calendar chosen as a
//           click chooses it) to the first paint of the event list with every stored event;
//   sync:   one sync of that calendar that brings 10 events changed on the service into the copy (it must take
//           one request);
//   filter: a change of the date filter's first day over the stored events, until the list is painted again
//           (the copy answers it; the two ranges taken in turn hold about 25,000 and 19,000 events).
//
//   bench_store [--events N] [--runs N]
//
// Prints every run and, as the last line, the best of each:
//   store_start_ms=S store_sync_ms=Y store_filter_ms=F

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QEvent>
#include <QItemSelectionModel>
#include <QListView>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "FGoogleCalendar.h"
#include "duxApp_Dispatcher.h"
#include "duxApp_Sandbox.h"
#include "duxApp_Text.h"
#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_Server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point aStart) {
  return std::chrono::duration<double, std::milli>(Clock::now() - aStart).count();
}

// Runs the loop until aDone holds; false when aLimitMs passed first. What the conditions wait for comes with an
// event of its own (a paint, the action's end posted by the runner); a single timer bounds the wait.
bool PumpUntil(const std::function<bool()>& aDone, int aLimitMs = 1800000) {
  bool late = false;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, [&late] { late = true; });
  limit.start(aLimitMs);
  while (!aDone()) {
    if (late) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// A temporary home (config and data) for this process; removed at the end.
class THome {
public:
  THome() {
    char pattern[] = "/tmp/vantrel-bench-store-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
    setenv("XDG_CONFIG_HOME", (FPath + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (FPath + "/data").c_str(), 1);
    // The secrets are sealed with a key file of this home, never in the user's keyring.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~THome() {
    std::error_code ignored;
    fs::remove_all(FPath, ignored);
  }
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

// Sees the event list painted with aLines lines.
class TPaintWatch : public QObject {
public:
  TPaintWatch(QListView& aList, int aLines) : FList(aList), FLines(aLines) { FList.viewport()->installEventFilter(this); }
  ~TPaintWatch() override { FList.viewport()->removeEventFilter(this); }
  bool Painted() const { return FPainted; }

protected:
  bool eventFilter(QObject*, QEvent* aEvent) override {
    if (aEvent->type() == QEvent::Paint && FList.model()->rowCount() == FLines) FPainted = true;
    return false;
  }

private:
  QListView& FList;
  int FLines;
  bool FPainted = false;
};

struct TOptions {
  std::size_t Events = 25000;
  int Runs = 5;
};

struct TResult {
  double Start = -1, Sync = -1, Filter = -1;
};

void KeepBest(double& aBest, double aMs) {
  if (aBest < 0 || aMs < aBest) aBest = aMs;
}

class TBench {
public:
  explicit TBench(const TOptions& aOptions) : FOptions(aOptions) {
    TduxSandboxServerOptions options;
    options.SeedEvents = aOptions.Events;
    FServer = std::make_unique<TduxSandboxServer>(options);
    FServer->Start();
    FCalendar = FServer->SeedCalendarId();
  }
  ~TBench() { FServer->Stop(); }

  TResult Run(const THome& aHome) {
    FirstRun(aHome);
    TResult result;
    std::unique_ptr<TFRMGoogleCalendar> window;
    for (int run = 0; run < FOptions.Runs; ++run) {
      window.reset();
      const Clock::time_point start = Clock::now();
      window = OpenWindow();
      auto* list = window->findChild<QListView*>("listEvents");
      TPaintWatch watch(*list, static_cast<int>(FStored));
      window->show();
      if (!PumpUntil([&] { return watch.Painted(); })) throw std::runtime_error("the stored events were not shown");
      const double ms = MsSince(start);
      std::printf("start run %d: %.1f ms\n", run + 1, ms);
      std::fflush(stdout);
      KeepBest(result.Start, ms);
      // The sync the start began ends before the next window.
      if (!PumpUntil([&] { return !window->Runner().Busy(); })) throw std::runtime_error("the start's sync did not end");
    }
    result.Sync = BestSync(*window);
    result.Filter = BestFilter(*window);
    window.reset();
    return result;
  }

private:
  // Settings of a service account acting for the sandbox's user; its first start loads the copy whole.
  void FirstRun(const THome& aHome) {
    const std::string keyFile = aHome.Path() + "/service-account.json";
    std::ofstream(keyFile) << FServer->OAuth2().ServiceAccounts().CreateServiceAccount(FServer->BaseURL(), {}, true);
    FSettings = std::make_unique<TduxAppSettings>(TduxAppSettingsPaths::Default("store"));
    TFRMGoogleCalendar window(*FSettings);
    window.ShowMessage = [](const std::string& aText) { std::fprintf(stderr, "bench_store: %s\n", aText.c_str()); };
    window.FormCreate();
    UseAppSandbox(window.Controller(), *FServer);
    window.LoadJSONSettings(keyFile);
    TduxAppCredentials boxes = window.Boxes();
    boxes.JWTSubject = TduxSandboxCalendarAuth::kSandboxUserEmail;
    window.SetBoxes(boxes);
    window.findChild<QTabWidget*>("PageControl2")->setCurrentIndex(1);
    window.Start();
    if (!PumpUntil([&] { return !window.Runner().Busy(); }) || !window.Store())
      throw std::runtime_error("the first sync did not end");
    FStored = window.Store()->Events(FCalendar, 0, 0, TduxGoogleCalendarEventListOrdered::gceoNone).size();
    if (FStored < FOptions.Events) throw std::runtime_error("the copy holds " + std::to_string(FStored) + " events");
    window.close();
  }

  // A window of a returning user on the service account's tab, started, the seeded calendar chosen.
  std::unique_ptr<TFRMGoogleCalendar> OpenWindow() {
    auto window = std::make_unique<TFRMGoogleCalendar>(*FSettings);
    window->ShowMessage = [](const std::string& aText) { std::fprintf(stderr, "bench_store: %s\n", aText.c_str()); };
    window->FormCreate();
    UseAppSandbox(window->Controller(), *FServer);
    window->findChild<QTabWidget*>("PageControl2")->setCurrentIndex(1);
    window->Start();
    auto* calendars = window->findChild<QListView*>("listCalendars");
    for (int row = 0; row < calendars->model()->rowCount(); ++row) {
      const QModelIndex index = calendars->model()->index(row, 0);
      if (FromQ(index.data(Qt::UserRole).toString()) != FCalendar) continue;
      calendars->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
      emit calendars->clicked(index);
      return window;
    }
    throw std::runtime_error("the copy does not list the seeded calendar");
  }

  double BestSync(TFRMGoogleCalendar& aWindow) {
    TduxGoogleCalendarStore& store = *aWindow.Store();
    const std::vector<TduxGoogleCalendarStoredEvent> stored =
        store.Events(FCalendar, 0, 0, TduxGoogleCalendarEventListOrdered::gceoNone);
    double best = -1;
    for (int run = 0; run < FOptions.Runs; ++run) {
      for (std::size_t i = 0; i < 10; ++i) {
        const std::string& id = stored[(i * stored.size() / 10 + static_cast<std::size_t>(run)) % stored.size()].Id;
        const TduxSandboxCalendarResult changed = FServer->Calendar().EventUpdate(
            TduxSandboxCalendarAuth::kSandboxUserEmail, FCalendar, id,
            {{"summary", "Changed in run " + std::to_string(run + 1)}}, true, {});
        if (!changed.Ok()) throw std::runtime_error("the sandbox refused a change: " + changed.Message);
      }
      double ms = -1;
      TduxGoogleCalendarSyncResult result;
      const TduxCredentialsTab tab = aWindow.CredentialsTab();
      aWindow.RunAction("Syncing", [&] {
        aWindow.Controller().DoAuthenticate(tab);
        const Clock::time_point start = Clock::now();
        result = store.SyncEvents(aWindow.Controller().GoogleCalendar(), FCalendar);
        ms = MsSince(start);
      });
      if (!PumpUntil([&] { return !aWindow.Runner().Busy(); }) || ms < 0) throw std::runtime_error("the sync failed");
      if (result.Requests != 1 || result.Changed.size() != 10)
        throw std::runtime_error("the sync took " + std::to_string(result.Requests) + " requests for " +
                                 std::to_string(result.Changed.size()) + " changes");
      std::printf("sync run %d: %.1f ms\n", run + 1, ms);
      std::fflush(stdout);
      KeepBest(best, ms);
    }
    return best;
  }

  double BestFilter(TFRMGoogleCalendar& aWindow) {
    auto* list = aWindow.findChild<QListView*>("listEvents");
    auto* from = aWindow.findChild<QDateEdit*>("dateFromEvents");
    aWindow.findChild<QDateEdit*>("dateToEvents")->setDate(QDate(2027, 12, 31));
    from->setDate(QDate(2026, 1, 1));
    if (!aWindow.findChild<QCheckBox*>("chkEventByDate")->isChecked())
      aWindow.findChild<QCheckBox*>("chkEventByDate")->click();
    double best = -1;
    for (int run = 0; run < FOptions.Runs * 2; ++run) {
      const Clock::time_point start = Clock::now();
      from->setDate(run % 2 == 0 ? QDate(2026, 7, 1) : QDate(2026, 1, 1));
      list->viewport()->repaint();
      const double ms = MsSince(start);
      std::printf("filter run %d: %.1f ms (%d lines)\n", run + 1, ms, list->model()->rowCount());
      std::fflush(stdout);
      KeepBest(best, ms);
    }
    return best;
  }

  TOptions FOptions;
  std::unique_ptr<TduxSandboxServer> FServer;
  std::unique_ptr<TduxAppSettings> FSettings;
  std::string FCalendar;
  std::size_t FStored = 0;
};

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--events" && hasValue) {
      options.Events = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--runs" && hasValue) {
      options.Runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_store [--events N] [--runs N]\n");
      return 2;
    }
  }
  try {
    THome home;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    TduxQtDispatcherScope dispatcher(&app);
    TBench bench(options);
    const TResult r = bench.Run(home);
    std::printf("store_start_ms=%.1f store_sync_ms=%.1f store_filter_ms=%.1f\n", r.Start, r.Sync, r.Filter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_store: %s\n", e.what());
    return 1;
  }
  return 0;
}
