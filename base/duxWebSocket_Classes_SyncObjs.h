#pragma once
// Re-entrant lock and the event delivery modes shared by every network component.

#include <mutex>

// How a worker thread hands an event to its handlers.
enum class TwsNotifyEvent : unsigned char {
  neNoSync,        // handlers run on the worker thread
  neAsynchronous,  // queued to the main thread (handlers that return values are still waited for)
  neSynchronous    // run on the main thread while the worker waits
};

// A re-entrant lock: the owning thread may take it again and must release it as often.
// Also satisfies Lockable, so std::lock_guard / std::unique_lock work with it.
class TduxCriticalSection {
public:
  TduxCriticalSection() = default;
  virtual ~TduxCriticalSection() = default;
  TduxCriticalSection(const TduxCriticalSection&) = delete;
  TduxCriticalSection& operator=(const TduxCriticalSection&) = delete;

  virtual void Acquire() noexcept { FSection.lock(); }
  virtual void Release() noexcept { FSection.unlock(); }
  bool TryAcquire() noexcept { return FSection.try_lock(); }

  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() { return TryAcquire(); }

private:
  std::recursive_mutex FSection;
};
