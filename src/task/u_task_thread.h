#pragma once

#include "common/tuvik_thread.h"
#include "u_task.h"
#include "u_view_channel.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// A worker thread that runs a task's work to its summary (the processing
// thread, the undo): it shows progress through a view channel, stops when
// asked, keeps the first error for the summary, and always ends with the
// completion call on the main thread, whatever happened before.
class TTaskThread : public TThread
{
public:
    // Set on the main thread before Start.
    void SetView(ITaskView* view) { m_channel->SetView(view); }
    void SetCheckCompletedCallBack(TCheckCompletedCallBack callBack) { m_checkCompleted = std::move(callBack); }
    // Main thread: the view is going away.
    void DetachView() { m_channel->Detach(); }

    void RequestStop() { m_stopRequest.store(true, std::memory_order_relaxed); }
    bool StopRequested() const { return m_stopRequest.load(std::memory_order_relaxed); }
    // Set just before the completion callback is called.
    bool IsFinished() const { return m_finished.load(std::memory_order_acquire); }
    // Read once finished: the first error, as a message for the user; empty
    // when there was none.
    const std::string& Error() const { return m_error; }

protected:
    // The body: Work, then WindUp, whatever Work threw, then the view's last
    // updates and the completion call.
    void Execute() final;
    // An error that it throws ends it and becomes Error(), in place of one
    // noted before.
    virtual void Work() = 0;
    // Closes what Work left open; an error that it throws becomes Error()
    // unless there is one already.
    virtual void WindUp() {}

    // Runs `step`; an error that it throws becomes Error() unless there is
    // one already.
    void CatchError(const std::function<void()>& step);
    // `message` becomes Error() unless there is one already.
    void NoteError(std::string message);

    // For the destructors of derived classes: the body uses their members,
    // which are gone before this class's destructor could wait for it.
    // Never on the main thread while the body may wait in Synchronize (the
    // dispatcher must have run or dropped that call).
    void StopAndWait();

    const std::shared_ptr<TViewChannel>& Channel() const { return m_channel; }
    const std::atomic<bool>& StopRequest() const { return m_stopRequest; }

private:
    const std::shared_ptr<TViewChannel> m_channel = std::make_shared<TViewChannel>();
    TCheckCompletedCallBack m_checkCompleted;
    std::atomic<bool> m_stopRequest{false};
    std::atomic<bool> m_finished{false};
    std::string m_error;
};
