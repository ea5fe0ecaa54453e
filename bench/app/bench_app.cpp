// The desktop program's two moments a user waits for, timed:
//
//   fill:  the main window on a sandbox calendar of 25,000 events (bench/collections' generated content): from
//          the collections client's return from LoadEvents until the event list shows every line, that is the
//          lines built, the model filled and the list laid out and painted once after the fill;
//   start: the `vantrel` program started as a user starts it (offscreen, a settings file with sealed secrets in
//          a home of its own) until its main window, with the settings loaded, is shown and painted.
//
//   bench_app [--events N] [--runs N] [--starts N] [--vantrel PATH]
//
// Prints every run and, as the last line, the best of each:
//   app_fill_ms=F app_start_ms=S

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QListView>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FGoogleCalendar.h"
#include "duxApp_Dispatcher.h"
#include "duxApp_Sandbox.h"
#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_Server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

double MsBetween(int64_t aFromNs, int64_t aToNs) { return static_cast<double>(aToNs - aFromNs) / 1e6; }

// Runs the loop until aDone holds; false when aLimitMs passed first. What the conditions wait for comes with
// an event of its own (a paint, the action's end posted by the runner); a single timer bounds the wait.
bool PumpUntil(const std::function<bool()>& aDone, int aLimitMs = 600000) {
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

// A temporary home (config and data) for this process and the programs it starts; removed at the end.
class THome {
public:
  THome() {
    char pattern[] = "/tmp/vantrel-bench-app-XXXXXX";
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

// The settings a returning user has: both credential tabs filled, the secrets sealed.
void WriteSettings() {
  TduxAppSettings settings(TduxAppSettingsPaths::Default());
  TduxAppCredentials c;
  c.ClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
  c.ClientSecret = "GOCSPX-abcdefghijklmnopqrstuvwxyz01";
  c.JWTClientEmail = "calendar@vantrel-bench.iam.gserviceaccount.com";
  c.JWTPrivateKeyId = "0123456789abcdef0123456789abcdef01234567";
  c.JWTSubject = "user@example.com";
  c.PrivateKey = "-----BEGIN PRIVATE KEY-----\n" + std::string(1600, 'A') + "\n-----END PRIVATE KEY-----\n";
  settings.Save(c);
  settings.WriteRefreshToken("1//0g" + std::string(98, 'x'));
}

// One start of the program: from the spawn until it reports its window shown. Negative when it did not.
double StartOnce(const std::string& aProgram) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env.emplace_back(*e);
  env.emplace_back("QT_QPA_PLATFORM=offscreen");
  env.emplace_back("VANTREL_REPORT_SHOWN=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Qt's notes about the offscreen platform are not the program's.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = aProgram;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int64_t start = MonotonicNs();
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + aProgram + ": " + std::strerror(spawned));
  }
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::size_t at = text.find("shown_ns=");
  if (at == std::string::npos) return -1;
  return MsBetween(start, std::stoll(text.substr(at + 9)));
}

// Sees the event list painted with aLines lines once aArmed holds (the list still shows the last run's lines
// until the load empties it).
class TPaintWatch : public QObject {
public:
  TPaintWatch(QListView& aList, int aLines, std::function<bool()> aArmed)
      : FList(aList), FLines(aLines), FArmed(std::move(aArmed)) {
    FList.viewport()->installEventFilter(this);
  }
  ~TPaintWatch() override { FList.viewport()->removeEventFilter(this); }
  bool Painted() const { return FPainted; }

protected:
  bool eventFilter(QObject*, QEvent* aEvent) override {
    if (aEvent->type() == QEvent::Paint && FList.model()->rowCount() == FLines && FArmed()) FPainted = true;
    return false;
  }

private:
  QListView& FList;
  int FLines;
  std::function<bool()> FArmed;
  bool FPainted = false;
};

struct TOptions {
  std::size_t Events = 25000;
  int Runs = 5, Starts = 5;
  std::string Program = VANTREL_BENCH_APP_PROGRAM;
};

// The best fill of aOptions.Runs loads of the seeded calendar into a shown window.
double BestFill(const TOptions& aOptions, const THome& aHome) {
  TduxSandboxServerOptions options;
  options.SeedEvents = aOptions.Events;
  TduxSandboxServer server(options);
  server.Start();
  const std::string keyFile = aHome.Path() + "/service-account.json";
  std::ofstream(keyFile) << server.OAuth2().ServiceAccounts().CreateServiceAccount(server.BaseURL(), {}, true);

  TduxAppSettings settings(TduxAppSettingsPaths::Default("fill"));
  double best = -1;
  {
    TFRMGoogleCalendar window(settings);
    window.ShowMessage = [](const std::string& aText) { std::fprintf(stderr, "bench_app: %s\n", aText.c_str()); };
    window.FormCreate();
    UseAppSandbox(window.Controller(), server);
    window.LoadJSONSettings(keyFile);
    TduxAppCredentials boxes = window.Boxes();
    boxes.JWTSubject = TduxSandboxCalendarAuth::kSandboxUserEmail;
    window.SetBoxes(boxes);
    window.findChild<QTabWidget*>("PageControl2")->setCurrentIndex(1);
    window.show();

    const TduxCredentialsTab tab = window.CredentialsTab();
    window.RunAction("Loading calendars", [&window, tab] {
      window.Controller().DoAuthenticate(tab);
      window.Browser().DoLoadCalendars();
    });
    if (!PumpUntil([&] { return !window.Runner().Busy(); }))
      throw std::runtime_error("the calendars did not load");

    auto* list = window.findChild<QListView*>("listEvents");
    const std::string calendar = server.SeedCalendarId();
    std::atomic<int64_t> loaded{0};
    window.Browser().EventsLoaded = [&loaded] { loaded = MonotonicNs(); };
    for (int run = 0; run < aOptions.Runs; ++run) {
      loaded = 0;
      TPaintWatch watch(*list, static_cast<int>(aOptions.Events), [&loaded] { return loaded != 0; });
      TduxEventQuery query;
      query.Order = 0;
      window.RunAction("Loading events", [&window, calendar, query] { window.Browser().DoLoadEvents(calendar, query); });
      if (!PumpUntil([&] { return watch.Painted() || (!window.Runner().Busy() && loaded == 0); }) || !watch.Painted())
        throw std::runtime_error("the event list did not show " + std::to_string(aOptions.Events) + " lines");
      const double ms = MsBetween(loaded, MonotonicNs());
      std::printf("fill run %d: %.1f ms\n", run + 1, ms);
      std::fflush(stdout);
      if (best < 0 || ms < best) best = ms;
      PumpUntil([&] { return !window.Runner().Busy(); });
    }
    window.Browser().EventsLoaded = nullptr;
  }
  server.Stop();
  return best;
}

double BestStart(const TOptions& aOptions) {
  WriteSettings();
  double best = -1;
  for (int run = 0; run < aOptions.Starts; ++run) {
    const double ms = StartOnce(aOptions.Program);
    if (ms < 0) throw std::runtime_error(aOptions.Program + " did not report its window shown");
    std::printf("start run %d: %.1f ms\n", run + 1, ms);
    std::fflush(stdout);
    if (best < 0 || ms < best) best = ms;
  }
  return best;
}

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
    } else if (arg == "--starts" && hasValue) {
      options.Starts = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--vantrel" && hasValue) {
      options.Program = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_app [--events N] [--runs N] [--starts N] [--vantrel PATH]\n");
      return 2;
    }
  }
  try {
    THome home;
    // The starts come first, before this process has a sandbox and a window of its own running.
    const double start = BestStart(options);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    TduxQtDispatcherScope dispatcher(&app);
    const double fill = BestFill(options, home);
    std::printf("app_fill_ms=%.1f app_start_ms=%.1f\n", fill, start);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_app: %s\n", e.what());
    return 1;
  }
  return 0;
}
