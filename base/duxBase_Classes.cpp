#include "duxBase_Classes.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// The TduxIdThread whose loop runs on the calling thread, if any.
thread_local TduxIdThread* tCurrentThread = nullptr;

uint32_t OSThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace

// Shared between a timer and the ticks it hands to the main thread, which may run after the timer is gone.
struct TduxTimerState {
  // Held while a handed-over tick runs; the destructor takes it to clear Alive, so a tick either runs
  // on a whole timer or not at all. Alive is also read without the lock by code that has just called
  // a handler and must not touch a timer that the handler destroyed.
  std::recursive_mutex RunLock;
  std::atomic<bool> Alive{true};
  // The thread running a handed-over tick right now (none otherwise), and how deeply ticks nest on it
  // (a handler may pump the main thread's queue). Written only by the holder of RunLock.
  std::atomic<std::thread::id> TickThread{};
  int TickDepth = 0;
  // FreeTimer was called inside a handed-over tick: the tick frees the timer once DoTimer has returned.
  // Guarded by RunLock.
  bool FreeAfterTick = false;
  // A synchronous tick's completion, and the wake-up of its waiting timer thread on Terminate.
  std::mutex WaitLock;
  std::condition_variable WaitCond;
};

// ---- TduxIdThread ----------------------------------------------------------------------------

TduxIdThread::TduxIdThread(bool ACreateSuspended, bool ALoop, const std::string& AName)
    : FDebugName(AName), FLoop(ALoop) {
  if (!ACreateSuspended) Start();
}

TduxIdThread::~TduxIdThread() { TerminateAndJoin(); }

void TduxIdThread::Start() {
  std::unique_lock lock(FWaitLock);
  if (FStarted.load() && !FFinished.load()) {
    FTerminated.store(false);
    return;
  }
  if (FThread.joinable()) {
    // The loop has ended and touches nothing of ours any more: joining under the lock is safe.
    if (FThread.get_id() == std::this_thread::get_id())
      FThread.detach();
    else
      FThread.join();
  }
  FTerminated.store(false);
  FFinished.store(false);
  FRunning.store(true);
  FStarted.store(true);
  FThread = std::thread([this] { Execute(); });
}

void TduxIdThread::Terminate() {
  {
    std::lock_guard lock(FWaitLock);
    FTerminated.store(true);
    ++FTerminateRequests;
  }
  FWaitCond.notify_all();
  TerminatedSet();
}

void TduxIdThread::TerminateAndJoin() {
  Terminate();
  std::thread thread;
  {
    std::lock_guard lock(FWaitLock);
    if (FThread.joinable()) {
      if (FThread.get_id() == std::this_thread::get_id())
        FThread.detach();  // an object deleted on its own thread: the loop must not come back to it
      else
        thread = std::move(FThread);
    }
  }
  if (thread.joinable()) thread.join();
}

bool TduxIdThread::WaitFor(uint32_t aTimeoutMs) {
  if (IsCurrentThread()) return false;
  std::unique_lock lock(FWaitLock);
  return FWaitCond.wait_for(lock, std::chrono::milliseconds(aTimeoutMs),
                            [this] { return FFinished.load() || !FStarted.load(); });
}

void TduxIdThread::FreeWhenFinished() {
  Terminate();
  bool deleteNow;
  {
    std::lock_guard lock(FWaitLock);
    FFreeOnTerminate.store(true);
    deleteNow = !FStarted.load() || FFinished.load();
  }
  // Past this point a running loop may delete the object at any moment.
  if (deleteNow) delete this;
}

bool TduxIdThread::IsCurrentThread() const { return tCurrentThread == this; }

bool TduxIdThread::Sleep(uint32_t aMs) {
  std::unique_lock lock(FWaitLock);
  // A request made during this pass still ends the sleep when Start has withdrawn it meanwhile: the
  // pass ends and the next one starts with the current settings instead of an outdated countdown.
  return !FWaitCond.wait_for(lock, std::chrono::milliseconds(aMs),
                             [this] { return FTerminated.load() || FTerminateRequests != FPassRequests; });
}

void TduxIdThread::Execute() {
  tCurrentThread = this;
  FThreadId.store(OSThreadId());
  {
    std::lock_guard lock(FWaitLock);
    FThreadIdNative = std::this_thread::get_id();
  }
  bool freeSelf = false;
  for (;;) {
    {
      std::lock_guard lock(FWaitLock);
      FPassRequests = FTerminateRequests;
    }
    if (!FTerminated.load()) {
      try {
        Run();
      } catch (...) {
        // As the platform's thread class: an exception that escapes Run ends the thread.
        Terminate();
      }
    }
    // The decision to end and the end itself happen under the lock, so Start either withdraws a
    // termination the loop has not acted on yet or finds the loop ended.
    std::lock_guard lock(FWaitLock);
    if (FTerminated.load() || !FLoop) {
      FRunning.store(false);
      FFinished.store(true);
      freeSelf = FFreeOnTerminate.load();
      if (freeSelf && FThread.joinable()) FThread.detach();
      FWaitCond.notify_all();
      break;
    }
  }
  tCurrentThread = nullptr;
  if (freeSelf) {
    DoBeforeFreeOnTerminate();
    delete this;
  }
}

// ---- TduxTimer -------------------------------------------------------------------------------

TduxTimer::TduxTimer() : TduxTimer(std::string("TduxTimer")) {}

TduxTimer::TduxTimer(const std::string& AName) : TduxTimer(AName, false) {}

TduxTimer::TduxTimer(const std::string& AName, bool ACreateSuspended)
    : TduxIdThread(true, true, AName), FState(std::make_shared<TduxTimerState>()) {
  FEnabled.store(true);
  // Started only now that the object is complete: Run is ours.
  if (!ACreateSuspended) Start();
}

TduxTimer::~TduxTimer() {
  {
    std::lock_guard lock(FState->RunLock);
    FState->Alive = false;
  }
  TerminateAndJoin();
}

void TduxTimer::SetEnabled(bool aValue) {
  FEnabled.store(aValue);
  if (aValue)
    Start();
  else
    Terminate();
}

void TduxTimer::TerminatedSet() {
  // Wakes a synchronous tick waiting for the main thread, so termination never waits on it.
  { std::lock_guard lock(FState->WaitLock); }
  FState->WaitCond.notify_all();
}

void TduxTimer::DoBeforeFreeOnTerminate() { WaitForHandedOverTick(); }

void TduxTimer::WaitForHandedOverTick() {
  // A tick that starts after this sees the timer terminated and does nothing.
  std::lock_guard lock(FState->RunLock);
}

void TduxTimer::Run() {
  try {
    const int32_t interval = FInterval.load();
    if (interval > 0) {
      const uint32_t rounded = (static_cast<uint32_t>(interval) + 99) / 100 * 100;
      if (!Sleep(rounded)) return;
    }
    if (Terminated()) return;
    FireTick();
  } catch (...) {
    DoTimerException(std::current_exception());
  }
}

void TduxTimer::FireTick() {
  switch (FNotifyEvents.load()) {
    case TwsNotifyEvent::neNoSync:
      DoTimer();
      return;

    case TwsNotifyEvent::neAsynchronous: {
      std::shared_ptr<TduxTimerState> state = FState;
      QueueToMainThread([state, this] {
        // Nobody waits for a queued tick: its failure ends here.
        std::exception_ptr ignored;
        RunHandedOverTick(this, *state, ignored);
      });
      return;
    }

    case TwsNotifyEvent::neSynchronous: {
      // As SynchronizeWithMainThread, but the wait also ends when the timer is terminated, so that
      // stopping or destroying the timer on the main thread can never wait for itself.
      struct Completion {
        std::shared_ptr<TduxTimerState> State;
        bool Done = false;  // guarded by State->WaitLock
        std::exception_ptr Error;
      };
      // Signals the completion when the call has run, or when a dispatcher drops the call unrun.
      struct Signal {
        std::shared_ptr<Completion> C;
        void Fire() {
          {
            std::lock_guard lock(C->State->WaitLock);
            C->Done = true;
          }
          C->State->WaitCond.notify_all();
        }
        ~Signal() { Fire(); }
      };
      auto completion = std::make_shared<Completion>();
      completion->State = FState;
      auto signal = std::make_shared<Signal>();
      signal->C = completion;
      QueueToMainThread([signal, this] {
        RunHandedOverTick(this, *signal->C->State, signal->C->Error);
        signal->Fire();
      });
      signal.reset();
      std::exception_ptr error;
      {
        std::unique_lock lock(FState->WaitLock);
        FState->WaitCond.wait(lock, [&] { return completion->Done || Terminated(); });
        if (completion->Done) error = completion->Error;
      }
      if (error) std::rethrow_exception(error);
      return;
    }
  }
}

void TduxTimer::RunHandedOverTick(TduxTimer* aTimer, TduxTimerState& aState, std::exception_ptr& aError) {
  std::lock_guard lock(aState.RunLock);
  // Alive first: a handler that destroyed the timer may pump the queue and reach a later tick of it.
  if (!aState.Alive.load() || aTimer->Terminated()) return;
  if (aState.TickDepth++ == 0) aState.TickThread.store(std::this_thread::get_id());
  try {
    aTimer->DoTimer();
  } catch (...) {
    aError = std::current_exception();
  }
  if (--aState.TickDepth != 0) return;  // the outermost tick of this timer finishes the job
  aState.TickThread.store(std::thread::id());
  if (!aState.FreeAfterTick || !aState.Alive.load()) return;
  aState.FreeAfterTick = false;
  // DoTimer has returned: the object is handed to its thread, which frees it once it has ended and
  // this tick has let go of RunLock, or it is freed here when the thread has ended already.
  aTimer->FreeWhenFinished();
}

bool TduxTimer::InHandedOverTickOnThisThread() const {
  return FState->TickThread.load() == std::this_thread::get_id();
}

void TduxTimer::DoTimer() {
  if (!OnTimer) return;
  // The handler may destroy the timer on the main thread; nothing of it is touched after that.
  const std::shared_ptr<TduxTimerState> state = FState;
  SetIsExecuting(true);
  try {
    OnTimer(this);
  } catch (...) {
    if (!state->Alive.load()) return;
    SetIsExecuting(false);
    if (!OnException) throw;
    DoTimerException(std::current_exception());
    return;
  }
  if (!state->Alive.load()) return;
  SetIsExecuting(false);
}

void TduxTimer::DoTimerException(const std::exception_ptr& E) {
  const std::shared_ptr<TduxTimerState> state = FState;
  if (!OnException || !state->Alive.load()) return;
  SetIsExecuting(true);
  try {
    OnException(this, E);
  } catch (...) {
    if (!state->Alive.load()) return;
    SetIsExecuting(false);
    throw;
  }
  if (!state->Alive.load()) return;
  SetIsExecuting(false);
}

void FreeTimer(std::unique_ptr<TduxTimer>& aTimer) {
  if (!aTimer) return;
  TduxTimer* timer = aTimer.release();
  if (timer->InHandedOverTickOnThisThread()) {
    // Inside the timer's own tick on the main thread: its thread may end (or have ended) at any
    // moment, yet DoTimer is still on this stack, so the tick itself frees the timer when it is done.
    // This thread holds RunLock, which guards the flag.
    timer->FState->FreeAfterTick = true;
    timer->SetEnabled(false);
    return;
  }
  if (!timer->IsCurrentThread() && !timer->IsExecuting()) {
    timer->SetEnabled(false);
    if (timer->WaitFor(1001)) {
      timer->WaitForHandedOverTick();
      delete timer;
      return;
    }
    // Still running (a handler that began meanwhile and has not returned): deleting it now would pull
    // the object from under its thread, so the thread frees it when it ends.
  }
  timer->SetEnabled(false);
  timer->FreeWhenFinished();
}

// ---- TduxIdLogFileBase -----------------------------------------------------------------------

TduxIdLogFileBase::~TduxIdLogFileBase() { Close(); }

std::string TduxIdLogFileBase::FileName() const {
  std::lock_guard lock(FLock);
  return FFileName;
}

void TduxIdLogFileBase::SetFileName(const std::string& aFileName) {
  std::lock_guard lock(FLock);
  if (FStream.is_open()) throw std::runtime_error("Unable to set Filename while log file is open.");
  FFileName = aFileName;
}

bool TduxIdLogFileBase::Active() const {
  std::lock_guard lock(FLock);
  return FStream.is_open();
}

void TduxIdLogFileBase::Open() {
  std::lock_guard lock(FLock);
  if (FStream.is_open()) return;
  if (FFileName.empty()) throw std::runtime_error("Log file name is empty.");
  errno = 0;
  FStream.open(FFileName, std::ios::out | std::ios::app | std::ios::binary);
  if (!FStream.is_open()) {
    const int error = errno;
    FStream.clear();
    throw std::runtime_error("Cannot open log file \"" + FFileName + "\"" +
                             (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) + ".");
  }
}

void TduxIdLogFileBase::Close() {
  std::lock_guard lock(FLock);
  if (FStream.is_open()) FStream.close();
  FStream.clear();
}

void TduxIdLogFileBase::LogReceivedData(std::string_view aData) {
  // Masked on its own, so the masking sees the chunk exactly as it went over the wire (binary frames too).
  WriteLine("Recv ", DateTimeToLogText(Now()) + ": " + MaskCredentials(aData), false);
}

void TduxIdLogFileBase::LogSentData(std::string_view aData) {
  WriteLine("Sent ", DateTimeToLogText(Now()) + ": " + MaskCredentials(aData), false);
}

void TduxIdLogFileBase::LogStatus(std::string_view aText) { WriteLine("Stat ", aText, true); }

void TduxIdLogFileBase::WriteLine(const char* aPrefix, std::string_view aData, bool aMask) {
  std::string line(aPrefix);
  if (aMask)
    line += MaskCredentials(aData);
  else
    line.append(aData);
  line += "\r\n";
  std::lock_guard lock(FLock);
  if (!FStream.is_open()) return;
  FStream.write(line.data(), static_cast<std::streamsize>(line.size()));
  FStream.flush();
}
