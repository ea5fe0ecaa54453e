#pragma once
// Runs the window's actions on one worker thread, one at a time, so the window keeps painting while an action
// waits (for the sign-in in the browser, for a reply). What the window must see (start, progress text, end,
// an error) is handed to the main thread through the foundation's hand-over.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TduxActionRunner {
public:
  // Called on the main thread: an action began (aBusy, with its first status text), its text changed, or it
  // ended (not aBusy, empty text).
  using TStateEvent = std::function<void(bool aBusy, const std::string& aStatus)>;
  // Called on the main thread with the message of an exception that left an action.
  using TErrorEvent = std::function<void(const std::string& aMessage)>;

  TduxActionRunner();
  // Waits for the running action to end, then stops the thread.
  ~TduxActionRunner();
  TduxActionRunner(const TduxActionRunner&) = delete;
  TduxActionRunner& operator=(const TduxActionRunner&) = delete;

  // Set before the first Run.
  TStateEvent OnState;
  TErrorEvent OnError;

  // Starts the action on the worker; false (and nothing runs) while another action runs or after Close.
  bool Run(const std::string& aStatus, std::function<void()> aAction);
  bool Busy() const;
  // From the running action: a new status text for the window.
  void SetStatus(const std::string& aStatus);
  // No action starts from now on; the running one goes on to its end.
  void Close();
  bool Closed() const;
  // Waits up to aTimeoutMs for the running action to end (from any thread but the main one when the action
  // asks the main thread for something); true when none runs.
  bool WaitIdle(int aTimeoutMs);

private:
  void Loop();
  void Notify(bool aBusy, const std::string& aStatus);

  mutable std::mutex FLock;
  std::condition_variable FCond;
  std::function<void()> FPending;
  std::string FPendingStatus;
  bool FBusy = false;
  bool FClosed = false;
  bool FQuit = false;
  // Cleared by the destructor on the main thread: calls queued to the main thread before it do nothing then.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
  std::thread FThread;
};
