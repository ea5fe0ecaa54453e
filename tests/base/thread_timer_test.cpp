#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "duxBase_Classes.h"
#include "test_dispatcher.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLongWait = 20s;  // generous: only reached when something is broken

// A count that a test can wait on.
class Counter {
public:
  int Increment() {
    std::lock_guard lock(FLock);
    ++FCount;
    FTimes.push_back(Clock::now());
    FCond.notify_all();
    return FCount;
  }
  int Count() const {
    std::lock_guard lock(FLock);
    return FCount;
  }
  bool WaitAtLeast(int aCount, std::chrono::milliseconds aLimit = kLongWait) {
    std::unique_lock lock(FLock);
    return FCond.wait_for(lock, aLimit, [&] { return FCount >= aCount; });
  }
  std::vector<Clock::time_point> Times() const {
    std::lock_guard lock(FLock);
    return FTimes;
  }

private:
  mutable std::mutex FLock;
  std::condition_variable FCond;
  int FCount = 0;
  std::vector<Clock::time_point> FTimes;
};

// A one-shot gate a handler can block on.
class Gate {
public:
  void Open() {
    {
      std::lock_guard lock(FLock);
      FOpen = true;
    }
    FCond.notify_all();
  }
  bool Wait(std::chrono::milliseconds aLimit = kLongWait) {
    std::unique_lock lock(FLock);
    return FCond.wait_for(lock, aLimit, [&] { return FOpen; });
  }

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FOpen = false;
};

template <class T>
bool Ready(std::future<T>& aFuture, std::chrono::milliseconds aLimit = kLongWait) {
  return aFuture.wait_for(aLimit) == std::future_status::ready;
}

// ---- TduxIdThread ----------------------------------------------------------------------------

class CountingThread : public TduxIdThread {
public:
  CountingThread(bool aLoop, std::promise<void>* aDestroyed = nullptr)
      : TduxIdThread(true, aLoop, "counting"), FDestroyed(aDestroyed) {}
  ~CountingThread() override {
    TerminateAndJoin();
    if (FDestroyed) FDestroyed->set_value();
  }
  Counter Passes;
  std::atomic<bool> SawItself{false};
  std::atomic<bool> SleepResult{true};
  std::atomic<bool> SleepInRun{false};
  std::atomic<bool> ThrowInRun{false};
  Gate Sleeping;

protected:
  void Run() override {
    SawItself = IsCurrentThread();
    if (ThrowInRun) throw std::runtime_error("run failed");
    if (SleepInRun) {
      Sleeping.Open();
      SleepResult = Sleep(600000);
    }
    Passes.Increment();
  }

private:
  std::promise<void>* FDestroyed;
};

TEST(IdThread, LoopsUntilTerminated) {
  CountingThread thread(true);
  EXPECT_FALSE(thread.Running());
  EXPECT_TRUE(thread.WaitFor(0));  // never started: nothing to wait for
  thread.Start();
  ASSERT_TRUE(thread.Passes.WaitAtLeast(3));
  EXPECT_TRUE(thread.SawItself.load());
  EXPECT_FALSE(thread.IsCurrentThread());
  EXPECT_NE(thread.ThreadId(), 0u);
  EXPECT_EQ(thread.DebugName(), "counting");
  thread.Terminate();
  ASSERT_TRUE(thread.WaitFor(20000));
  EXPECT_TRUE(thread.Finished());
  EXPECT_FALSE(thread.Running());
}

TEST(IdThread, RunsOnceWithoutLoopAndCanBeStartedAgain) {
  CountingThread thread(false);
  thread.Start();
  ASSERT_TRUE(thread.WaitFor(20000));
  EXPECT_EQ(thread.Passes.Count(), 1);
  thread.Start();
  ASSERT_TRUE(thread.Passes.WaitAtLeast(2));
  ASSERT_TRUE(thread.WaitFor(20000));
  EXPECT_EQ(thread.Passes.Count(), 2);
}

TEST(IdThread, TerminateWakesSleepAtOnce) {
  CountingThread thread(true);
  thread.SleepInRun = true;
  thread.Start();
  ASSERT_TRUE(thread.Sleeping.Wait());
  // Ten minutes of sleep: ending within the wait below proves the wake-up.
  thread.Terminate();
  ASSERT_TRUE(thread.WaitFor(20000));
  EXPECT_FALSE(thread.SleepResult.load());
}

TEST(IdThread, AWithdrawnTerminationStillEndsTheSleepingPass) {
  CountingThread thread(true);
  thread.SleepInRun = true;
  thread.Start();
  ASSERT_TRUE(thread.Sleeping.Wait());
  // Start right after Terminate keeps the loop, but the pass asleep in its ten minutes must end, so
  // that the next pass picks up new settings (a timer's interval) at once.
  thread.Terminate();
  thread.Start();
  ASSERT_TRUE(thread.Passes.WaitAtLeast(1));
  EXPECT_FALSE(thread.SleepResult.load());
  EXPECT_TRUE(thread.Running());
  EXPECT_FALSE(thread.Terminated());
}

TEST(IdThread, AnExceptionFromRunEndsTheThread) {
  CountingThread thread(true);
  thread.ThrowInRun = true;
  thread.Start();
  ASSERT_TRUE(thread.WaitFor(20000));
  EXPECT_TRUE(thread.Terminated());
}

TEST(IdThread, FreeWhenFinishedDeletesARunningThreadOnItsEnd) {
  std::promise<void> destroyed;
  auto* thread = new CountingThread(true, &destroyed);
  thread->SleepInRun = true;
  thread->Start();
  thread->FreeWhenFinished();
  auto done = destroyed.get_future();
  EXPECT_TRUE(Ready(done));
}

TEST(IdThread, FreeWhenFinishedDeletesAnUnstartedThreadAtOnce) {
  std::promise<void> destroyed;
  auto done = destroyed.get_future();
  (new CountingThread(true, &destroyed))->FreeWhenFinished();
  EXPECT_TRUE(Ready(done, 0ms));
}

// ---- TduxTimer -------------------------------------------------------------------------------

// A timer that reports its destruction, and can block inside DoTimer without counting as "executing".
class ProbeTimer : public TduxTimer {
public:
  explicit ProbeTimer(std::promise<void>* aDestroyed) : TduxTimer("ProbeTimer", true), FDestroyed(aDestroyed) {
    Start();
  }
  ~ProbeTimer() override {
    TerminateAndJoin();
    FDestroyed->set_value();
  }
  Gate* BlockInDoTimer = nullptr;
  Gate EnteredDoTimer;

protected:
  void DoTimer() override {
    if (BlockInDoTimer) {
      EnteredDoTimer.Open();
      BlockInDoTimer->Wait();
      return;
    }
    TduxTimer::DoTimer();
  }

private:
  std::promise<void>* FDestroyed;
};

// A timer is created running its first countdown of 60000 ms; the tests restart it with their settings.
void Arm(TduxTimer& aTimer, int32_t aInterval, TduxNotifyEvent aOnTimer,
         TwsNotifyEvent aMode = TwsNotifyEvent::neNoSync) {
  aTimer.SetEnabled(false);
  aTimer.SetInterval(aInterval);
  aTimer.SetNotifyEvents(aMode);
  aTimer.OnTimer = std::move(aOnTimer);
  aTimer.SetEnabled(true);
}

TEST(Timer, StartsRunningWithTheDefaults) {
  TduxTimer timer;
  EXPECT_TRUE(timer.Running());
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 60000);
  EXPECT_EQ(timer.NotifyEvents(), TwsNotifyEvent::neNoSync);
}

TEST(Timer, TicksNoFasterThanTheIntervalRoundedUpTo100ms) {
  Counter ticks;
  TduxTimer timer;
  Arm(timer, 250, [&](void*) { ticks.Increment(); });
  ASSERT_TRUE(ticks.WaitAtLeast(3));
  timer.SetEnabled(false);
  const auto times = ticks.Times();
  // 250 ms waits as 300 ms: two gaps take at least 600 ms however busy the machine is.
  EXPECT_GE(times[2] - times[0], 600ms - 5ms);
}

TEST(Timer, IntervalZeroTicksOnEveryPass) {
  Counter ticks;
  TduxTimer timer;
  Arm(timer, 0, [&](void*) { ticks.Increment(); });
  EXPECT_TRUE(ticks.WaitAtLeast(50));
}

TEST(Timer, DisablingEndsTheCountdownAtOnceAndEnablingRestartsIt) {
  Counter ticks;
  TduxTimer timer;  // counting down 60000 ms
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Enabled());
  ASSERT_TRUE(timer.WaitFor(20000));
  EXPECT_EQ(ticks.Count(), 0);
  Arm(timer, 100, [&](void*) { ticks.Increment(); });
  EXPECT_TRUE(timer.Running());
  EXPECT_TRUE(ticks.WaitAtLeast(2));
}

TEST(Timer, HandlerExceptionsGoToOnException) {
  Counter failures;
  std::string message;
  TduxTimer timer;
  timer.OnException = [&](TduxTimer* aSender, const std::exception_ptr& E) {
    EXPECT_EQ(aSender, &timer);
    EXPECT_TRUE(aSender->IsExecuting());
    try {
      std::rethrow_exception(E);
    } catch (const std::exception& e) {
      if (failures.Count() == 0) message = e.what();
    }
    failures.Increment();
  };
  Arm(timer, 0, [&](void* aSender) {
    EXPECT_EQ(aSender, &timer);
    throw std::runtime_error("tick failed");
  });
  ASSERT_TRUE(failures.WaitAtLeast(3));  // the timer keeps going
  timer.SetEnabled(false);
  ASSERT_TRUE(timer.WaitFor(20000));
  EXPECT_EQ(message, "tick failed");
  EXPECT_FALSE(timer.IsExecuting());
}

TEST(FreeTimer, FromItsOwnHandlerReturnsAtOnceAndTheThreadFreesItself) {
  std::promise<void> destroyed;
  auto done = destroyed.get_future();
  std::unique_ptr<TduxTimer> holder = std::make_unique<ProbeTimer>(&destroyed);
  std::atomic<bool> returned{false};
  std::atomic<bool> cleared{false};
  TduxTimer* timer = holder.get();
  Arm(*timer, 0, [&](void*) {
    FreeTimer(holder);
    cleared = holder == nullptr;
    returned = true;
  });
  ASSERT_TRUE(Ready(done));
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(cleared.load());
}

TEST(FreeTimer, FromAnotherThreadStopsAndFreesAnIdleTimer) {
  std::promise<void> destroyed;
  auto done = destroyed.get_future();
  std::unique_ptr<TduxTimer> holder = std::make_unique<ProbeTimer>(&destroyed);
  FreeTimer(holder);
  EXPECT_EQ(holder, nullptr);
  EXPECT_TRUE(Ready(done, 0ms));  // freed before FreeTimer returned
  FreeTimer(holder);              // an empty reference is fine
}

TEST(FreeTimer, WhileItsHandlerRunsTheTimerFreesItselfLater) {
  std::promise<void> destroyed;
  auto done = destroyed.get_future();
  std::unique_ptr<TduxTimer> holder = std::make_unique<ProbeTimer>(&destroyed);
  Gate entered, release;
  Arm(*holder, 0, [&](void*) {
    entered.Open();
    release.Wait();
  });
  ASSERT_TRUE(entered.Wait());
  FreeTimer(holder);  // does not wait for the handler
  EXPECT_EQ(holder, nullptr);
  EXPECT_FALSE(Ready(done, 0ms));
  release.Open();
  EXPECT_TRUE(Ready(done));
}

TEST(FreeTimer, AThreadThatDoesNotEndInTimeIsNotDeletedUnderIt) {
  std::promise<void> destroyed;
  auto done = destroyed.get_future();
  auto probe = std::make_unique<ProbeTimer>(&destroyed);
  Gate release;
  probe->BlockInDoTimer = &release;  // busy, but not inside a handler: FreeTimer waits ~1 s
  ProbeTimer* raw = probe.get();
  std::unique_ptr<TduxTimer> holder = std::move(probe);
  Arm(*holder, 0, nullptr);
  ASSERT_TRUE(raw->EnteredDoTimer.Wait());
  FreeTimer(holder);
  EXPECT_EQ(holder, nullptr);
  EXPECT_FALSE(Ready(done, 0ms));  // still running: left to free itself
  release.Open();
  EXPECT_TRUE(Ready(done));
}

TEST(TimerDelivery, AsynchronousTicksRunOnTheMainThreadAndNeverAfterFreeTimer) {
  DispatcherScope scope;
  auto& dispatcher = *scope.Dispatcher;
  Counter ticks;
  std::atomic<bool> offMain{false};
  auto timer = std::make_unique<TduxTimer>();
  Arm(*timer, 0, [&](void*) {
    if (!dispatcher.IsMainThread()) offMain = true;
    ticks.Increment();
  }, TwsNotifyEvent::neAsynchronous);
  ASSERT_TRUE(dispatcher.PumpUntil([&] { return ticks.Count() >= 3; }));
  FreeTimer(timer);
  ASSERT_EQ(timer, nullptr);
  const int atFree = ticks.Count();
  dispatcher.PumpAll();  // ticks queued before the timer went are dropped, not run on a freed timer
  EXPECT_EQ(ticks.Count(), atFree);
  EXPECT_FALSE(offMain.load());
}

TEST(TimerDelivery, SynchronousTicksRunOnTheMainThreadOneAtATime) {
  DispatcherScope scope;
  auto& dispatcher = *scope.Dispatcher;
  Counter ticks;
  std::atomic<bool> offMain{false}, overlapped{false};
  std::string failure;
  auto timer = std::make_unique<TduxTimer>();
  timer->OnException = [&](TduxTimer*, const std::exception_ptr& E) {
    try {
      std::rethrow_exception(E);
    } catch (const std::exception& e) {
      if (dispatcher.IsMainThread()) failure = e.what();
    }
  };
  Arm(*timer, 0, [&](void*) {
    if (!dispatcher.IsMainThread()) offMain = true;
    // The timer thread waits for this tick, so nothing else has been posted meanwhile.
    if (dispatcher.Pending() != 0) overlapped = true;
    if (ticks.Increment() == 2) throw std::runtime_error("second tick");
  }, TwsNotifyEvent::neSynchronous);
  ASSERT_TRUE(dispatcher.PumpUntil([&] { return ticks.Count() >= 4; }));
  FreeTimer(timer);
  EXPECT_FALSE(offMain.load());
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(failure, "second tick");
}

TEST(TimerDelivery, DestroyingASynchronousTimerOnTheMainThreadDoesNotWaitForItself) {
  DispatcherScope scope;
  auto& dispatcher = *scope.Dispatcher;
  Counter ticks;
  auto timer = std::make_unique<TduxTimer>();
  Arm(*timer, 0, [&](void*) { ticks.Increment(); }, TwsNotifyEvent::neSynchronous);
  ASSERT_TRUE(dispatcher.WaitForPending(1));  // the timer thread now waits for the main thread
  timer.reset();                              // ... which is here, destroying the timer
  dispatcher.PumpAll();
  EXPECT_EQ(ticks.Count(), 0);
}

TEST(TimerDelivery, FreeTimerFromAnAsynchronousHandler) {
  DispatcherScope scope;
  auto& dispatcher = *scope.Dispatcher;
  std::promise<void> destroyed;
  auto done = destroyed.get_future();
  std::unique_ptr<TduxTimer> holder = std::make_unique<ProbeTimer>(&destroyed);
  Counter ticks;
  Arm(*holder, 0, [&](void*) {
    ticks.Increment();
    FreeTimer(holder);  // runs on the main thread while the tick executes
  }, TwsNotifyEvent::neAsynchronous);
  ASSERT_TRUE(dispatcher.PumpUntil([&] { return ticks.Count() >= 1; }));
  EXPECT_EQ(holder, nullptr);
  ASSERT_TRUE(Ready(done));
  dispatcher.PumpAll();
  EXPECT_EQ(ticks.Count(), 1);
}


// ---- Freeing a timer from its own tick on the main thread --------------------------------------

// Counts its destructions, and leaves DoTimer through code of its own after the handler: the object
// must still be whole when that runs.
class TrailingTimer : public TduxTimer {
public:
  TrailingTimer(Counter& aDestroyed, Counter& aDoTimerReturns)
      : TduxTimer("TrailingTimer", true), FDestroyed(aDestroyed), FDoTimerReturns(aDoTimerReturns) {
    Start();
  }
  ~TrailingTimer() override {
    TerminateAndJoin();
    FDestroyed.Increment();
  }

protected:
  void DoTimer() override {
    TduxTimer::DoTimer();
    FDoTimerReturns.Increment();
  }

private:
  Counter& FDestroyed;
  Counter& FDoTimerReturns;
};

// Counts its destructions only: a timer destroyed outright inside its handler cannot run code of a
// derived DoTimer after it.
class CountedTimer : public TduxTimer {
public:
  explicit CountedTimer(Counter& aDestroyed) : TduxTimer("CountedTimer", true), FDestroyed(aDestroyed) { Start(); }
  ~CountedTimer() override {
    TerminateAndJoin();
    FDestroyed.Increment();
  }

private:
  Counter& FDestroyed;
};

struct MainThreadFreeCase {
  const char* Name;
  TwsNotifyEvent Mode;
  // Stop the timer and wait for its thread to end before FreeTimer, so the thread is surely gone
  // by then and cannot be the one to free the timer.
  bool ThreadEndedFirst;
};

class FreeTimerOnMainThread : public ::testing::TestWithParam<MainThreadFreeCase> {};

TEST_P(FreeTimerOnMainThread, FromItsOwnTickTheTimerOutlivesTheTickAndIsFreedOnce) {
  const auto& param = GetParam();
  DispatcherScope scope;
  auto& dispatcher = *scope.Dispatcher;
  Counter destroyed, doTimerReturns, ticks;
  std::atomic<bool> cleared{false}, executing{false}, threadEnded{true};
  std::unique_ptr<TduxTimer> holder = std::make_unique<TrailingTimer>(destroyed, doTimerReturns);
  Arm(*holder, 0, [&](void* aSender) {
    auto* timer = static_cast<TduxTimer*>(aSender);
    if (ticks.Increment() != 1) return;
    executing = timer->IsExecuting();
    if (param.ThreadEndedFirst) {
      timer->SetEnabled(false);
      threadEnded = timer->WaitFor(20000);
    }
    FreeTimer(holder);  // returns at once: the handler is still running
    cleared = holder == nullptr;
  }, param.Mode);
  ASSERT_TRUE(dispatcher.PumpUntil([&] { return destroyed.Count() >= 1; }));
  EXPECT_TRUE(executing.load());
  EXPECT_TRUE(threadEnded.load());
  EXPECT_TRUE(cleared.load());
  EXPECT_EQ(doTimerReturns.Count(), 1);  // DoTimer ran to its end before the object went
  dispatcher.PumpAll();                  // ticks queued before the free never reach the freed timer
  EXPECT_EQ(ticks.Count(), 1);
  EXPECT_EQ(destroyed.Count(), 1);
}

TEST_P(FreeTimerOnMainThread, DestroyingTheTimerOutrightInItsOwnTickIsSafe) {
  const auto& param = GetParam();
  DispatcherScope scope;
  auto& dispatcher = *scope.Dispatcher;
  Counter destroyed, ticks, failures;
  std::unique_ptr<TduxTimer> holder = std::make_unique<CountedTimer>(destroyed);
  holder->OnException = [&](TduxTimer*, const std::exception_ptr&) { failures.Increment(); };
  Arm(*holder, 0, [&](void* aSender) {
    auto* timer = static_cast<TduxTimer*>(aSender);
    if (ticks.Increment() != 1) return;
    if (param.ThreadEndedFirst) {
      timer->SetEnabled(false);
      timer->WaitFor(20000);
    }
    holder.reset();
    // What follows the handler must not reach the object, not even to report this.
    throw std::runtime_error("after destruction");
  }, param.Mode);
  ASSERT_TRUE(dispatcher.PumpUntil([&] { return destroyed.Count() >= 1; }));
  dispatcher.PumpAll();
  EXPECT_EQ(ticks.Count(), 1);
  EXPECT_EQ(destroyed.Count(), 1);
  EXPECT_EQ(failures.Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FreeTimerOnMainThread,
    ::testing::Values(MainThreadFreeCase{"Asynchronous", TwsNotifyEvent::neAsynchronous, false},
                      MainThreadFreeCase{"AsynchronousThreadEnded", TwsNotifyEvent::neAsynchronous, true},
                      MainThreadFreeCase{"Synchronous", TwsNotifyEvent::neSynchronous, false},
                      MainThreadFreeCase{"SynchronousThreadEnded", TwsNotifyEvent::neSynchronous, true}),
    [](const ::testing::TestParamInfo<MainThreadFreeCase>& aInfo) { return std::string(aInfo.param.Name); });

}  // namespace
