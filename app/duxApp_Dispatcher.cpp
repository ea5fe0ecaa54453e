#include "duxApp_Dispatcher.h"

#include <QMetaObject>
#include <QThread>
#include <mutex>

namespace {

// Qt hands the queued call to the GUI thread through locks inside libQt6Core, which ThreadSanitizer cannot see, so
// the functor written by the posting thread and read by the GUI thread looked unordered. Posting under this lock,
// and taking it once before the call runs, orders the two where ThreadSanitizer sees it; the GUI thread also runs
// the call only after the poster has let go of it. Never destroyed: queued calls may outlive every dispatcher.
std::mutex& HandOverLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace

TduxQtMainThreadDispatcher::TduxQtMainThreadDispatcher(QObject* aContext)
    : FContext(aContext), FThread(aContext->thread()) {}

void TduxQtMainThreadDispatcher::Post(std::function<void()> aCall) {
  std::lock_guard<std::mutex> posting(HandOverLock());
  QMetaObject::invokeMethod(
      FContext,
      [call = std::move(aCall)]() {
        { std::lock_guard<std::mutex> posted(HandOverLock()); }
        call();
      },
      Qt::QueuedConnection);
}

bool TduxQtMainThreadDispatcher::IsMainThread() const { return QThread::currentThread() == FThread; }

TduxQtDispatcherScope::TduxQtDispatcherScope(QObject* aContext) {
  SetMainThreadDispatcher(std::make_shared<TduxQtMainThreadDispatcher>(aContext));
}

TduxQtDispatcherScope::~TduxQtDispatcherScope() { SetMainThreadDispatcher(nullptr); }
