// vantrel: the desktop client. `vantrel --sandbox` runs it against the embedded sandbox (its data kept in the
// user's data folder); `--sandbox-auto-approve` also skips the sandbox's consent click.

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstring>
#include <memory>

#include "FGoogleCalendar.h"
#include "duxApp_Dispatcher.h"
#include "duxApp_Sandbox.h"
#include "duxApp_Text.h"

int main(int argc, char* argv[]) {
  bool sandbox = false;
  bool autoApprove = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sandbox") == 0) {
      sandbox = true;
    } else if (std::strcmp(argv[i], "--sandbox-auto-approve") == 0) {
      sandbox = true;
      autoApprove = true;
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("vantrel");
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
    window.show();
    result = QApplication::exec();
  }
  if (server) server->Stop();
  return result;
}
