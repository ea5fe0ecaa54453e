// Suites that need a real X server start their own Xvfb on a free display (it names the display once it listens)
// and run on Qt's xcb platform, so what they see is what a desktop shows.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr int kStartLimitMs = 30000;
// Well within the test's own time-out (300 s), so that a run that hangs can be shown and tried again.
constexpr int kRunLimitS = 120;

// Starts Xvfb and returns its display (":N"); empty when it did not come up within the limit. It goes with this
// process, however that ends (an aborted sanitizer run included).
std::string StartXvfb(pid_t& aPid) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return {};
  // Still one thread here, so the child may do more than async-signal-safe calls would allow; it does little.
  aPid = fork();
  if (aPid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    dup2(ready[1], 3);
    fcntl(3, F_SETFD, 0);  // stays open across exec (dup2 keeps the flag when the pipe already was 3)
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  if (aPid < 0) {
    close(ready[0]);
    return {};
  }
  // Xvfb writes the display number and a newline once it accepts clients; it closes nothing before that, so
  // an end of file means it died.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
  while (number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd fd{ready[0], POLLIN, 0};
    char buffer[16];
    ssize_t n = 0;
    if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0 || (n = read(ready[0], buffer, sizeof buffer)) <= 0) {
      number.clear();
      break;
    }
    number.append(buffer, static_cast<std::size_t>(n));
  }
  close(ready[0]);
  if (number.empty()) return {};
  return ":" + number.substr(0, number.find('\n'));
}

void StopXvfb(pid_t aPid) {
  if (aPid <= 0) return;
  kill(aPid, SIGTERM);
  waitpid(aPid, nullptr, 0);
}

}  // namespace

// Read by LeakSanitizer when it is linked in: libdbus keeps the read buffer of the session-bus connection that
// Qt's D-Bus thread opens under xcb until exit; it is no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

// One run of the suites on the X server, in this (child) process.
int RunOnDisplay(int argc, char** argv) {
  int result = 1;
  {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  std::fflush(stdout);
  return result;
}

// Prints every thread's stack of a run that hangs (when gdb is there), so that whoever looks next has more than
// a time-out to go on.
void DumpStacks(pid_t aPid) {
  std::fprintf(stderr, "The run on Xvfb still runs after %d s; its threads:\n", kRunLimitS);
  std::fflush(stderr);
  const pid_t gdb = fork();
  if (gdb == 0) {
    dup2(2, 1);
    const std::string pid = std::to_string(aPid);
    execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-ex", "thread apply all bt", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (gdb > 0) waitpid(gdb, nullptr, 0);
}

// True when aChild ended within the limit (its status in aStatus); the wait wakes the moment it ends.
bool WaitWithin(pid_t aChild, int& aStatus) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, aChild, 0));
  if (fd >= 0) {
    pollfd ended{fd, POLLIN, 0};
    const int ready = poll(&ended, 1, kRunLimitS * 1000);
    close(fd);
    if (ready <= 0) return false;
  }
  return waitpid(aChild, &aStatus, 0) == aChild;
}

// Runs the suites in a child (its own process group) within a limit; a run that hangs is shown and tried once
// more, so that a hang in the libraries under Qt says where it waited instead of ending in a bare time-out.
int SuperviseRuns(int argc, char** argv) {
  for (int attempt = 1;; ++attempt) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      setpgid(0, 0);
      std::exit(RunOnDisplay(argc, argv));  // exit, not _exit: the leak check runs at exit
    }
    int status = 0;
    if (WaitWithin(child, status)) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    DumpStacks(child);
    kill(-child, SIGKILL);  // with whatever it started
    waitpid(child, nullptr, 0);
    if (attempt == 2) return 1;
    std::fprintf(stderr, "Running the suites on Xvfb once more.\n");
  }
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  pid_t xvfb = -1;
  const std::string display = StartXvfb(xvfb);
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb did not start (scripts/deps.sh installs it)\n");
    StopXvfb(xvfb);
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  // Under xcb, Qt's D-Bus thread looks for a session bus. With none named, libdbus "autolaunches" one: it forks
  // from that thread while others run, and under AddressSanitizer the child can deadlock on an allocator lock
  // held by another thread at the fork, leaving the suite waiting for it. A bus address that leads nowhere makes
  // the connection fail at once instead (secrets then go to the key file, as with no keyring).
  const std::string noBus = "unix:path=/nonexistent/vantrel-test-no-session-bus";
  setenv("DBUS_SESSION_BUS_ADDRESS", noBus.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  const int result = SuperviseRuns(argc, argv);
  StopXvfb(xvfb);
  return result;
}
