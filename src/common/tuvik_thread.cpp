#include "tuvik_thread.h"

#include <chrono>
#include <memory>
#include <pthread.h>
#include <sched.h>

namespace {

std::atomic<TMainThreadDispatcher*> g_dispatcher{nullptr};
std::atomic<std::thread::id> g_mainThread{};

// Releases a waiting Synchronize whether its call runs or is dropped unrun.
struct TSyncState
{
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false; // guarded by mutex
    bool ran = false;  // guarded by mutex
    std::exception_ptr error;
};

class TSyncRelease
{
public:
    explicit TSyncRelease(std::shared_ptr<TSyncState> state)
        : m_state(std::move(state))
    {
    }
    TSyncRelease(TSyncRelease&& other) noexcept = default;
    ~TSyncRelease()
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->done = true;
        }
        m_state->doneChanged.notify_one();
    }
    TSyncState& State() { return *m_state; }

private:
    std::shared_ptr<TSyncState> m_state;
};

} // namespace

void InstallMainThreadDispatcher(TMainThreadDispatcher* dispatcher)
{
    g_mainThread.store(std::this_thread::get_id());
    g_dispatcher.store(dispatcher);
}

bool IsMainThread()
{
    return std::this_thread::get_id() == g_mainThread.load();
}

EThreadCallAborted::EThreadCallAborted()
    : std::runtime_error("主线程已不再处理调用")
{
}

TThread::TThread() = default;

TThread::~TThread()
{
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach(); // a thread that frees itself
    else
        m_thread.join();
}

void TThread::Start()
{
    std::lock_guard lock(m_startMutex);
    m_thread = std::thread([this] { Run(); });
}

void TThread::WaitFor()
{
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void TThread::Run()
{
    {
        // A body that frees itself must not end before Start has set m_thread.
        std::lock_guard lock(m_startMutex);
    }
    if (m_priority == TThreadPriority::Highest) {
        // The highest priority of the thread's own policy. Under the default
        // time-sharing policy that is the only one there is, which keeps a
        // busy worker from starving the user interface.
        int policy = 0;
        sched_param param{};
        if (pthread_getschedparam(pthread_self(), &policy, &param) == 0) {
            param.sched_priority = sched_get_priority_max(policy);
            pthread_setschedparam(pthread_self(), policy, &param); // refusal is fine
        }
    }
    try {
        Execute();
    } catch (...) {
        m_fatalException = std::current_exception();
    }
    const bool freeSelf = m_freeOnTerminate;
    m_finished.store(true, std::memory_order_release);
    if (freeSelf)
        delete this;
}

void TThread::Synchronize(const std::function<void()>& call)
{
    TMainThreadDispatcher* dispatcher = g_dispatcher.load();
    if (IsMainThread() || !dispatcher) {
        if (!dispatcher && !IsMainThread())
            throw EThreadCallAborted();
        call();
        return;
    }
    auto state = std::make_shared<TSyncState>();
    auto release = std::make_shared<TSyncRelease>(state);
    const bool posted = dispatcher->Post([release, &call]() mutable {
        TSyncState& s = release->State();
        try {
            call();
        } catch (...) {
            s.error = std::current_exception();
        }
        {
            std::lock_guard lock(s.mutex);
            s.ran = true;
        }
        release.reset(); // wakes the waiting thread
    });
    release.reset(); // only the posted call holds it now
    if (!posted)
        throw EThreadCallAborted();
    std::unique_lock lock(state->mutex);
    state->doneChanged.wait(lock, [&] { return state->done; });
    if (!state->ran)
        throw EThreadCallAborted();
    if (state->error)
        std::rethrow_exception(state->error);
}

bool QueueOnMainThread(std::function<void()> call)
{
    TMainThreadDispatcher* dispatcher = g_dispatcher.load();
    if (!dispatcher)
        return false;
    return dispatcher->Post(std::move(call));
}

bool TThread::Queue(std::function<void()> call)
{
    return QueueOnMainThread(std::move(call));
}

bool TCallQueue::Post(std::function<void()> call)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_shutDown)
            return false;
        m_calls.push_back(std::move(call));
    }
    m_posted.notify_one();
    return true;
}

std::size_t TCallQueue::ProcessPending()
{
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard lock(m_mutex);
        calls.swap(m_calls);
    }
    for (auto& call : calls)
        call();
    return calls.size();
}

bool TCallQueue::RunOne()
{
    std::function<void()> call;
    {
        std::lock_guard lock(m_mutex);
        if (m_calls.empty())
            return false;
        call = std::move(m_calls.front());
        m_calls.pop_front();
    }
    call();
    return true;
}

void TCallQueue::RunUntil(const std::function<bool()>& done)
{
    while (!done()) {
        std::function<void()> call;
        {
            std::unique_lock lock(m_mutex);
            // `done` may also turn true on another thread, without a call:
            // look at it again now and then.
            if (!m_posted.wait_for(lock, std::chrono::milliseconds(10),
                                   [this] { return !m_calls.empty() || m_shutDown; }))
                continue;
            if (m_calls.empty())
                return;
            call = std::move(m_calls.front());
            m_calls.pop_front();
        }
        call();
    }
}

void TCallQueue::Shutdown()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_shutDown = true;
        dropped.swap(m_calls);
    }
    m_posted.notify_all();
    // `dropped` is destroyed here, outside the lock: unrun Synchronize calls
    // release their waiting threads.
}
