#include "u_task_thread.h"

#include <new>

namespace {

// Runs `step`; the message of an error that it throws, or empty.
std::string Attempt(const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::bad_alloc&) {
        return "内存不足";
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

} // namespace

void TTaskThread::Execute()
{
    // The error that ended the work early is the one that the summary
    // names, before any noted on the way.
    if (std::string error = Attempt([this] { Work(); }); !error.empty())
        m_error = std::move(error);
    CatchError([this] { WindUp(); });
    // Everything for the view goes ahead of the completion call.
    m_channel->Flush();
    m_finished.store(true, std::memory_order_release);
    if (m_checkCompleted) {
        try {
            Synchronize(m_checkCompleted);
        } catch (const EThreadCallAborted&) {
            // the program is ending
        }
    }
}

void TTaskThread::CatchError(const std::function<void()>& step)
{
    NoteError(Attempt(step));
}

void TTaskThread::NoteError(std::string message)
{
    if (m_error.empty())
        m_error = std::move(message);
}

void TTaskThread::StopAndWait()
{
    RequestStop();
    WaitFor();
}
