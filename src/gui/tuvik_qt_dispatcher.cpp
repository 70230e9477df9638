#include "tuvik_qt_dispatcher.h"

#include <QMetaObject>

TQtDispatcher::~TQtDispatcher()
{
    Shutdown();
}

bool TQtDispatcher::Post(std::function<void()> call)
{
    if (!m_calls.Post(std::move(call)))
        return false;
    // One wake-up per call, each running the oldest call: a call that opens
    // a modal box runs a nested event loop, and the calls after it still come
    // in order. Wake-ups left after Shutdown find nothing to run.
    QMetaObject::invokeMethod(
        this, [this] { m_calls.RunOne(); }, Qt::QueuedConnection);
    return true;
}
