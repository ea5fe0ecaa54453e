/*
 * Run hands each action to the worker loop through FPending under FLock, and FBusy refuses a
 * second action until the loop clears it. FCond wakes the loop for new work or for quitting, and
 * wakes WaitIdle at each end. Start, status and end notices, and an action's exception message, go
 * to the main thread through QueueToMainThread, each checked against the shared FAlive flag.
 */
#include "duxApp_ActionRunner.h"

#include <chrono>
#include <exception>

#include "duxBase_Helpers.h"

TduxActionRunner::TduxActionRunner() : FThread([this] { Loop(); }) {}

TduxActionRunner::~TduxActionRunner() {
  *FAlive = false;
  {
    std::lock_guard lock(FLock);
    FClosed = true;
    // The loop quits only when nothing is pending: an action still pending runs before the join
    // returns.
    FQuit = true;
  }
  FCond.notify_all();
  FThread.join();
}

bool TduxActionRunner::Run(const std::string& aStatus, std::function<void()> aAction) {
  {
    std::lock_guard lock(FLock);
    if (FBusy || FClosed) return false;
    FBusy = true;
    FPending = std::move(aAction);
    FPendingStatus = aStatus;
  }
  FCond.notify_all();
  return true;
}

bool TduxActionRunner::Busy() const {
  std::lock_guard lock(FLock);
  return FBusy;
}

void TduxActionRunner::Close() {
  std::lock_guard lock(FLock);
  FClosed = true;
}

bool TduxActionRunner::Closed() const {
  std::lock_guard lock(FLock);
  return FClosed;
}

bool TduxActionRunner::WaitIdle(int aTimeoutMs) {
  std::unique_lock lock(FLock);
  return FCond.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [this] { return !FBusy; });
}

void TduxActionRunner::SetStatus(const std::string& aStatus) { Notify(true, aStatus); }

void TduxActionRunner::Notify(bool aBusy, const std::string& aStatus) {
  if (!OnState) return;
  // The handler and flag are captured by copy, so a queued notice outlives both the runner and
  // later changes to OnState.
  QueueToMainThread([alive = FAlive, event = OnState, aBusy, aStatus] {
    if (*alive) event(aBusy, aStatus);
  });
}

void TduxActionRunner::Loop() {
  for (;;) {
    std::function<void()> action;
    std::string status;
    {
      std::unique_lock lock(FLock);
      FCond.wait(lock, [this] { return FQuit || FPending; });
      // Woken with nothing pending means FQuit was set.
      if (!FPending) return;
      action = std::move(FPending);
      FPending = nullptr;
      status = FPendingStatus;
    }
    Notify(true, status);
    std::string error;
    bool failed = false;
    try {
      action();
    } catch (...) {
      failed = true;
      error = ExceptionMessage(std::current_exception());
    }
    action = nullptr;  // what the action holds goes before the window hears of its end
    if (failed && OnError)
      QueueToMainThread([alive = FAlive, event = OnError, error] {
        if (*alive) event(error);
      });
    // Idle before the window hears of it, so that a window waiting for the end sees it when woken.
    {
      std::lock_guard lock(FLock);
      FBusy = false;
    }
    FCond.notify_all();
    Notify(false, {});
  }
}
