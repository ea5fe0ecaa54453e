#include "duxApp_Dispatcher.h"

#include <QMetaObject>
#include <QThread>

TduxQtMainThreadDispatcher::TduxQtMainThreadDispatcher(QObject* aContext)
    : FContext(aContext), FThread(aContext->thread()) {}

void TduxQtMainThreadDispatcher::Post(std::function<void()> aCall) {
  QMetaObject::invokeMethod(FContext, [call = std::move(aCall)]() { call(); }, Qt::QueuedConnection);
}

bool TduxQtMainThreadDispatcher::IsMainThread() const { return QThread::currentThread() == FThread; }

TduxQtDispatcherScope::TduxQtDispatcherScope(QObject* aContext) {
  SetMainThreadDispatcher(std::make_shared<TduxQtMainThreadDispatcher>(aContext));
}

TduxQtDispatcherScope::~TduxQtDispatcherScope() { SetMainThreadDispatcher(nullptr); }
