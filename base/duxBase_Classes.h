#pragma once
// Component base, thread base with its timer, the raw-traffic log file and the OpenSSL library options.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "duxBase_Helpers.h"
#include "duxWebSocket_Classes_SyncObjs.h"

// ---- Component base --------------------------------------------------------------------------

class TduxComponent_Base {
public:
  TduxComponent_Base() = default;
  virtual ~TduxComponent_Base() = default;
  TduxComponent_Base(const TduxComponent_Base&) = delete;
  TduxComponent_Base& operator=(const TduxComponent_Base&) = delete;

  static constexpr const char* kVersion = "2022.9.0";
  std::string Version() const { return kVersion; }
  virtual bool IsDesigning() const { return false; }
  // True once the owner has begun tearing the component down (set by derived destructors).
  virtual bool IsDestroying() const { return FDestroying.load(); }
  virtual bool IsLoading() const { return false; }

protected:
  void SetDestroying() { FDestroying.store(true); }

private:
  std::atomic<bool> FDestroying{false};
};

// ---- Thread base -----------------------------------------------------------------------------

// A thread that calls Run again and again (or once when not looping) until it is terminated.
class TduxIdThread {
public:
  // With aCreateSuspended false the thread starts at once. Derived classes whose Run relies on their own
  // members must create suspended and call Start at the end of their constructor, and call
  // TerminateAndJoin first thing in their destructor (Run must not outlive the derived part).
  TduxIdThread(bool ACreateSuspended, bool ALoop, const std::string& AName);
  // Terminates and joins the thread (unless it is the calling thread).
  virtual ~TduxIdThread();
  TduxIdThread(const TduxIdThread&) = delete;
  TduxIdThread& operator=(const TduxIdThread&) = delete;

  // Starts the thread. On a thread whose loop is still running (even if asked to terminate) it
  // withdraws the termination request instead; an ended thread is joined and started afresh.
  void Start();
  // Asks the loop to end and wakes any Sleep of the thread at once.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  bool Running() const { return FRunning.load(); }  // started and not yet ended
  bool Finished() const { return FFinished.load(); }
  // Waits until the thread has ended or the limit (ms) has passed; true when it ended.
  bool WaitFor(uint32_t aTimeoutMs);
  // When set, the thread deletes its own object after its loop ends (the object must come from new).
  void SetFreeOnTerminate(bool aValue) { FFreeOnTerminate.store(aValue); }
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  // Hands the object (from new) to its own thread: terminates it and lets the thread delete the object
  // when its loop ends, or deletes it here when it has ended already or never started. The caller must
  // not touch the object afterwards. Unlike SetFreeOnTerminate it cannot race with the loop's end.
  void FreeWhenFinished();

  bool IsCurrentThread() const;
  bool IsExecuting() const { return FIsExecuting.load(); }
  const std::string& DebugName() const { return FDebugName; }
  uint32_t ThreadId() const { return FThreadId.load(); }

protected:
  virtual void Run() = 0;
  // Called by Terminate after the flag is set, on the terminating thread; lets a derived class wake
  // waits of its own.
  virtual void TerminatedSet() {}
  // Called on the thread after its loop has ended, just before it deletes its own object.
  virtual void DoBeforeFreeOnTerminate() {}
  // Terminates the thread and waits for its end (not when called on the thread itself).
  void TerminateAndJoin();
  // Sleeps up to aMs, returning early (false) when the thread is terminated, or was asked to terminate
  // since the current pass of the loop began even if Start withdrew the request.
  bool Sleep(uint32_t aMs);
  void SetIsExecuting(bool aValue) { FIsExecuting.store(aValue); }
  std::atomic<uint32_t> FThreadId{0};

private:
  void Execute();

  std::string FDebugName;
  bool FLoop;
  std::thread FThread;
  std::thread::id FThreadIdNative;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<bool> FIsExecuting{false};
  // Termination requests so far, and their number when the current pass began; guarded by FWaitLock.
  uint64_t FTerminateRequests = 0;
  uint64_t FPassRequests = 0;
  std::mutex FWaitLock;
  std::condition_variable FWaitCond;
};

// ---- Timer -----------------------------------------------------------------------------------

class TduxTimer;
struct TduxTimerState;
using TduxTimerOnException = std::function<void(TduxTimer* Sender, const std::exception_ptr& E)>;
using TduxNotifyEvent = std::function<void(void* Sender)>;

// A timer thread: fires OnTimer every Interval ms, rounded up to a multiple of 100 ms. Created running.
// A tick handed to the main thread (neAsynchronous, neSynchronous) runs only while the timer exists
// and is not terminated, so no handler fires after FreeTimer, SetEnabled(false) or destruction. A handler
// running on the main thread may destroy its timer: DoTimer then returns without touching the object
// (an exception the handler throws after that is dropped).
class TduxTimer : public TduxIdThread {
public:
  TduxTimer();
  explicit TduxTimer(const std::string& AName);
  ~TduxTimer() override;

  bool Enabled() const { return FEnabled.load(); }
  // true starts the thread when it is not running; false asks it to terminate.
  void SetEnabled(bool aValue);
  int32_t Interval() const { return FInterval.load(); }
  void SetInterval(int32_t aValue) { FInterval.store(aValue); }
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents.store(aValue); }
  // Set handlers before enabling the timer; they are read by the timer thread.
  TduxTimerOnException OnException;
  TduxNotifyEvent OnTimer;

protected:
  // For a derived class that overrides DoTimer or DoTimerException: with aCreateSuspended it calls Start at the
  // end of its own constructor, so the thread never calls into a half-built object.
  TduxTimer(const std::string& AName, bool ACreateSuspended);
  void Run() override;
  virtual void DoTimer();
  virtual void DoTimerException(const std::exception_ptr& E);
  void TerminatedSet() override;
  void DoBeforeFreeOnTerminate() override;

private:
  friend void FreeTimer(std::unique_ptr<TduxTimer>& aTimer);
  void FireTick();
  // Runs a tick handed to the main thread, unless the timer is gone or terminated; when FreeTimer was
  // called inside it, frees the timer after DoTimer has returned. A failure of DoTimer goes to aError.
  static void RunHandedOverTick(TduxTimer* aTimer, TduxTimerState& aState, std::exception_ptr& aError);
  // The calling thread is running a tick of this timer handed to the main thread.
  bool InHandedOverTickOnThisThread() const;
  // Waits until no tick handed to the main thread is running (the derived part must outlive it).
  void WaitForHandedOverTick();
  std::shared_ptr<TduxTimerState> FState;
  std::atomic<bool> FEnabled{false};
  std::atomic<int32_t> FInterval{60000};
  std::atomic<TwsNotifyEvent> FNotifyEvents{TwsNotifyEvent::neNoSync};
};

// Stops and frees a timer; the reference is cleared first. From another thread (with no handler running)
// it waits up to about one second for the thread to end and frees it; when the thread has not ended by
// then, or when called from the timer's own thread or while its handler runs, the timer frees itself
// when its thread ends. Called inside a tick the timer handed to the main thread, it returns at once and
// the timer is freed once that tick's DoTimer has returned.
void FreeTimer(std::unique_ptr<TduxTimer>& aTimer);

// ---- Log file options ------------------------------------------------------------------------

class TduxSocketLogFile {
public:
  virtual ~TduxSocketLogFile() = default;
  bool Enabled = false;
  std::string FileName;
  virtual void Assign(const TduxSocketLogFile& aSource) {
    Enabled = aSource.Enabled;
    FileName = aSource.FileName;
  }
};

class TduxTCPLogFile : public TduxSocketLogFile {};

// ---- Log file writer -------------------------------------------------------------------------

// Appends raw traffic as "Recv ", "Sent " and "Stat " lines, credentials masked (MaskCredentials, on each
// chunk and on status texts), one lock around each write. Lines written while the file is closed are dropped.
class TduxIdLogFileBase {
public:
  TduxIdLogFileBase() = default;
  virtual ~TduxIdLogFileBase();

  std::string FileName() const;
  // Throws "Unable to set Filename while log file is open." while open.
  void SetFileName(const std::string& aFileName);
  bool Active() const;
  // Opens the file for appending, creating it when missing. Throws std::runtime_error when it cannot.
  void Open();
  void Close();

  void LogReceivedData(std::string_view aData);
  void LogSentData(std::string_view aData);
  void LogStatus(std::string_view aText);

private:
  void WriteLine(const char* aPrefix, std::string_view aData, bool aMask);
  mutable std::mutex FLock;
  std::string FFileName;
  std::ofstream FStream;
};

class TduxIdLogFileClient : public TduxIdLogFileBase {};

// ---- OpenSSL library options -----------------------------------------------------------------

enum class TduxSocketOpenSSL_APIVersion : unsigned char { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
enum class TduxSocketOpenSSL_LibPath : unsigned char { oslpNone, oslpDefaultFolder, oslpCustomPath };

// Kept and copied as settings; OpenSSL 3 is linked directly, so they change nothing that is loaded.
class TduxSocketOpenSSL_Options {
public:
  TduxSocketOpenSSL_APIVersion APIVersion = TduxSocketOpenSSL_APIVersion::oslAPI_1_0;
  TduxSocketOpenSSL_LibPath LibPath = TduxSocketOpenSSL_LibPath::oslpNone;
  std::string LibPathCustom;
  void Assign(const TduxSocketOpenSSL_Options& aSource) {
    APIVersion = aSource.APIVersion;
    LibPath = aSource.LibPath;
    LibPathCustom = aSource.LibPathCustom;
  }
};
