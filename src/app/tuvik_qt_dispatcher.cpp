#include "tuvik_qt_dispatcher.h"

#include <QMetaObject>

TQtDispatcher::TQtDispatcher() = default;

TQtDispatcher::~TQtDispatcher()
{
    Shutdown();
}

bool TQtDispatcher::Post(std::function<void()> call)
{
    std::lock_guard lock(m_mutex);
    if (m_shutDown)
        return false;
    m_calls.push_back(std::move(call));
    if (!m_scheduled) {
        // One wake-up in the event queue at a time, however many calls come.
        m_scheduled = true;
        QMetaObject::invokeMethod(this, [this] { RunPending(); }, Qt::QueuedConnection);
    }
    return true;
}

void TQtDispatcher::RunPending()
{
    // One call per wake-up: a call that opens a modal box runs a nested
    // event loop, and the calls after it must still come in order.
    std::function<void()> call;
    {
        std::lock_guard lock(m_mutex);
        m_scheduled = false;
        if (m_calls.empty())
            return;
        call = std::move(m_calls.front());
        m_calls.pop_front();
        if (!m_calls.empty()) {
            m_scheduled = true;
            QMetaObject::invokeMethod(this, [this] { RunPending(); }, Qt::QueuedConnection);
        }
    }
    call();
}

void TQtDispatcher::Shutdown()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_shutDown = true;
        dropped.swap(m_calls);
    }
    // Destroyed here, outside the lock: Synchronize calls that never ran
    // release their threads.
}
