#pragma once
// The foundation's main-thread hand-over on Qt's event loop: a posted call becomes a queued event of the GUI
// thread, so the loop wakes when work arrives and never polls.

#include <QObject>

#include "duxBase_Helpers.h"

class QThread;

class TduxQtMainThreadDispatcher : public IMainThreadDispatcher {
public:
  // The calls run on the thread that owns aContext (the application object's thread). The dispatcher must be
  // removed (TduxQtDispatcherScope) before aContext goes.
  explicit TduxQtMainThreadDispatcher(QObject* aContext);
  void Post(std::function<void()> aCall) override;
  bool IsMainThread() const override;

private:
  QObject* FContext;
  QThread* FThread;
};

// Installs the dispatcher for the lifetime of the scope and removes it again before the loop's owner goes.
class TduxQtDispatcherScope {
public:
  explicit TduxQtDispatcherScope(QObject* aContext);
  ~TduxQtDispatcherScope();
  TduxQtDispatcherScope(const TduxQtDispatcherScope&) = delete;
  TduxQtDispatcherScope& operator=(const TduxQtDispatcherScope&) = delete;
};
