#pragma once

#include "common/tuvik_thread.h"

#include <QObject>

#include <functional>

// The main-thread dispatcher of the windows: calls of worker threads run in
// the Qt event loop, in the order in which they were posted. The calls wait
// in a call queue of their own, so that Shutdown can drop them (and release
// the threads waiting for them) when the event loop will not run again.
class TQtDispatcher final : public QObject, public TMainThreadDispatcher
{
public:
    ~TQtDispatcher() override;

    bool Post(std::function<void()> call) override;
    // Refuses further calls and drops the queued ones; call it when the
    // event loop has ended, before the windows and their threads go.
    void Shutdown() { m_calls.Shutdown(); }

private:
    TCallQueue m_calls;
};
