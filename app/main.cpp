// vantrel: the desktop client. `vantrel --sandbox` runs it against the embedded sandbox (its data kept in the
// user's data folder); `--sandbox-auto-approve` also skips the sandbox's consent click.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "FGoogleCalendar.h"
#include "duxApp_Dispatcher.h"
#include "duxApp_Font.h"
#include "duxApp_Sandbox.h"
#include "duxApp_Text.h"

namespace {

// SIGINT and SIGTERM close the window as the user would (the settings are written); the handler only wakes
// the loop through a pipe.
int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char wake = 1;
  [[maybe_unused]] ssize_t n = write(gSignalPipe[1], &wake, 1);
}

// With VANTREL_REPORT_SHOWN set in the environment (bench/app times the program's start with it), the first
// expose of the window, once painted, prints "shown_ns=<CLOCK_MONOTONIC in ns>" and ends the run; the settings
// are not written.
class TReportShown : public QObject {
public:
  using QObject::QObject;

protected:
  bool eventFilter(QObject* aWatched, QEvent* aEvent) override {
    auto* window = qobject_cast<QWindow*>(aWatched);
    if (!FDone && aEvent->type() == QEvent::Expose && window && window->isExposed()) {
      FDone = true;
      // Queued, so the paint that this expose asks for comes first.
      QTimer::singleShot(0, [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("shown_ns=%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
        QCoreApplication::exit(0);
      });
    }
    return false;
  }

private:
  bool FDone = false;
};

}  // namespace

int main(int argc, char* argv[]) {
  bool sandbox = false;
  bool autoApprove = false;
  for (int i = 1; i < argc; ++i) {
    // Answered before Qt starts: no display is needed for them.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "Usage: vantrel [--sandbox | --sandbox-auto-approve] [Qt options]\n"
          "The desktop client for the Google Calendar API: sign in with an OAuth2 client or a service account's\n"
          "key, browse and edit calendars and events, and run any Calendar API operation from the console.\n"
          "\n"
          "  --sandbox               run against the embedded sandbox (its data kept in the user's data folder)\n"
          "  --sandbox-auto-approve  the same, and the sandbox's consent page grants at once\n"
          "  --help, --version       print this help or the version and exit\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("vantrel %s\n", VANTREL_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--sandbox") == 0) {
      sandbox = true;
    } else if (std::strcmp(argv[i], "--sandbox-auto-approve") == 0) {
      sandbox = true;
      autoApprove = true;
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("vantrel");
  // The desktop matches the window to vantrel.desktop and shows its icon; the theme's copy serves where an SVG
  // reader is at hand.
  QGuiApplication::setDesktopFileName("vantrel");
  QApplication::setWindowIcon(QIcon::fromTheme("vantrel"));
  QApplication::setFont(WithColourEmojiFallback(QApplication::font()));
  TduxQtDispatcherScope dispatcher(&app);

  std::unique_ptr<TduxSandboxServer> server;
  if (sandbox) {
    try {
      server = StartAppSandbox(AppSandboxDataFolder(), autoApprove);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vantrel: the sandbox did not start: %s\n", e.what());
      return 1;
    }
  }
  // The sandbox's credentials are kept apart from the ones typed in for Google.
  TduxAppSettings settings(TduxAppSettingsPaths::Default(sandbox ? "sandbox" : ""));
  int result = 0;
  {
    TFRMGoogleCalendar window(settings);
    try {
      window.FormCreate();
    } catch (const std::exception& e) {
      QMessageBox::warning(&window, window.windowTitle(), ToQ(e.what()));
    }
    if (server) {
      UseAppSandbox(window.Controller(), *server);
      window.SetBoxes(SandboxCredentials(*server, window.Boxes()));
      window.setWindowTitle(window.windowTitle() + " (sandbox " + ToQ(server->BaseURL()) + ")");
    }
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
      signalNotifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
      QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &window, [&window] {
        char drained[16];
        while (read(gSignalPipe[0], drained, sizeof drained) > 0) {
        }
        window.close();
      });
      struct sigaction action {};
      action.sa_handler = OnSignal;
      sigemptyset(&action.sa_mask);
      sigaction(SIGINT, &action, nullptr);
      sigaction(SIGTERM, &action, nullptr);
    }
    std::unique_ptr<TReportShown> reportShown;
    if (std::getenv("VANTREL_REPORT_SHOWN")) {
      window.createWinId();
      reportShown = std::make_unique<TReportShown>();
      window.windowHandle()->installEventFilter(reportShown.get());
    }
    window.show();
    result = QApplication::exec();
  }
  if (server) server->Stop();
  return result;
}
