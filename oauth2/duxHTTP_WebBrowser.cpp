#include "duxHTTP_WebBrowser.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

// How long xdg-open gets to report a failure; after that the URL counts as handed over.
constexpr auto kOpenerWait = std::chrono::seconds(3);

bool IsWebURL(const std::string& aURL) {
  auto startsWith = [&aURL](const char* aPrefix) {
    const std::string prefix(aPrefix);
    return aURL.size() > prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), aURL.begin(),
                      [](char p, char c) { return p == std::tolower(static_cast<unsigned char>(c)); });
  };
  if (!startsWith("http://") && !startsWith("https://")) return false;
  // Blanks and control characters have no place in a URL; handing one over would let xdg-open guess.
  return std::none_of(aURL.begin(), aURL.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Shared between the caller and the thread that reaps the child, so whichever finishes last frees it.
struct TChildState {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Exited = false;
  int Status = 0;
};

std::mutex gOpenerLock;
TduxWebBrowserOpener gOpener;

}  // namespace

bool OpenWebBrowserDefault(const std::string& aURL) {
  if (!IsWebURL(aURL)) return false;
  std::string program = "xdg-open";
  std::string url = aURL;
  char* argv[] = {program.data(), url.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;

  auto state = std::make_shared<TChildState>();
  try {
    // The reaper holds the state, never the caller's frame; it ends when the child does, leaving no zombie.
    std::thread([state, pid] {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      std::lock_guard lock(state->Lock);
      state->Exited = true;
      state->Status = r == pid ? status : -1;
      state->Changed.notify_all();
    }).detach();
  } catch (...) {
    // Without a reaper thread the child is waited for here.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::unique_lock lock(state->Lock);
  if (!state->Changed.wait_for(lock, kOpenerWait, [&state] { return state->Exited; })) return true;
  return state->Status != -1 && WIFEXITED(state->Status) && WEXITSTATUS(state->Status) == 0;
}

void SetWebBrowserOpener(TduxWebBrowserOpener aOpener) {
  std::lock_guard lock(gOpenerLock);
  gOpener = std::move(aOpener);
}

TduxWebBrowserOpener GetWebBrowserOpener() {
  std::lock_guard lock(gOpenerLock);
  if (gOpener) return gOpener;
  return OpenWebBrowserDefault;
}
