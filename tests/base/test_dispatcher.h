#pragma once
// A main-thread dispatcher that the test pumps itself, standing in for the app's event loop.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "duxBase_Helpers.h"

class TestDispatcher : public IMainThreadDispatcher {
public:
  TestDispatcher() : FMain(std::this_thread::get_id()) {}

  void Post(std::function<void()> aCall) override {
    {
      std::lock_guard lock(FLock);
      FQueue.push_back(std::move(aCall));
    }
    FCond.notify_all();
  }
  bool IsMainThread() const override { return std::this_thread::get_id() == FMain; }

  std::size_t Pending() const {
    std::lock_guard lock(FLock);
    return FQueue.size();
  }

  // Waits until at least aCount calls are queued, without running any.
  bool WaitForPending(std::size_t aCount, std::chrono::milliseconds aLimit = std::chrono::seconds(20)) {
    std::unique_lock lock(FLock);
    return FCond.wait_for(lock, aLimit, [&] { return FQueue.size() >= aCount; });
  }

  // Runs queued calls on this thread until aDone holds or the limit passes; true when aDone held.
  bool PumpUntil(const std::function<bool()>& aDone, std::chrono::milliseconds aLimit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + aLimit;
    for (;;) {
      if (aDone()) return true;
      std::function<void()> call;
      {
        std::unique_lock lock(FLock);
        // Wakes on every post; the short cap only re-checks aDone for conditions no post announces.
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        FCond.wait_until(lock, until, [&] { return !FQueue.empty(); });
        if (FQueue.empty()) {
          if (std::chrono::steady_clock::now() >= deadline) return aDone();
          continue;
        }
        call = std::move(FQueue.front());
        FQueue.pop_front();
      }
      call();
    }
  }

  // Runs the calls queued right now (not those they queue in turn); returns how many ran.
  std::size_t PumpAll() {
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard lock(FLock);
      calls.swap(FQueue);
    }
    for (auto& call : calls) call();
    return calls.size();
  }

  // Forgets the queued calls without running them.
  void DropAll() {
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard lock(FLock);
      calls.swap(FQueue);
    }
  }

private:
  std::thread::id FMain;
  mutable std::mutex FLock;
  std::condition_variable FCond;
  std::deque<std::function<void()>> FQueue;
};

// Installs a TestDispatcher for the lifetime of the scope.
class DispatcherScope {
public:
  DispatcherScope() : Dispatcher(std::make_shared<TestDispatcher>()) { SetMainThreadDispatcher(Dispatcher); }
  ~DispatcherScope() {
    SetMainThreadDispatcher(nullptr);
    Dispatcher->DropAll();
  }
  std::shared_ptr<TestDispatcher> Dispatcher;
};
