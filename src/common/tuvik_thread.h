#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

// Runs calls on the main thread on behalf of other threads. The application
// installs one (a Qt one for the windows, TCallQueue in tests and tools).
class TMainThreadDispatcher
{
public:
    virtual ~TMainThreadDispatcher() = default;
    // Hands `call` to the main thread without waiting; calls run in the order
    // in which they were posted. Returns false, and drops the call, when the
    // main thread no longer runs calls (the program is ending).
    virtual bool Post(std::function<void()> call) = 0;
};

// Installs the dispatcher and makes the calling thread the main thread.
void InstallMainThreadDispatcher(TMainThreadDispatcher* dispatcher);
bool IsMainThread();
// Hands `call` to the main thread without waiting. Returns false when it was
// dropped (no dispatcher, or the program is ending).
bool QueueOnMainThread(std::function<void()> call);

// A Synchronize call that the main thread will never run.
class EThreadCallAborted : public std::runtime_error
{
public:
    EThreadCallAborted();
};

enum class TThreadPriority { Normal, Highest };

// A thread object in the manner of a classic thread class: created suspended,
// started by Start, its body is the overridden Execute. A body checks
// Terminated() where it can stop early.
class TThread
{
public:
    TThread();
    // Waits for the body to end. Never destroy a running thread on the main
    // thread while its body may be waiting in Synchronize.
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Start();
    void Terminate() { m_terminated.store(true, std::memory_order_relaxed); }
    void WaitFor();
    bool Finished() const { return m_finished.load(std::memory_order_acquire); }
    // The thread object deletes itself when its body ends (it must have been
    // made with new). Set before Start.
    void SetFreeOnTerminate(bool value) { m_freeOnTerminate = value; }
    // Asked for when the thread starts; a priority that the system refuses is
    // not an error.
    void SetPriority(TThreadPriority priority) { m_priority = priority; }
    // What escaped Execute, if anything.
    std::exception_ptr FatalException() const { return m_fatalException; }

protected:
    virtual void Execute() = 0;
    bool Terminated() const { return m_terminated.load(std::memory_order_relaxed); }
    // Runs `call` on the main thread and waits for it; an exception thrown by
    // the call is thrown again here. On the main thread itself it just runs.
    static void Synchronize(const std::function<void()>& call);
    // Hands `call` to the main thread without waiting, in order with other
    // Queue and Synchronize calls. Returns false when it was dropped.
    static bool Queue(std::function<void()> call);

private:
    void Run();

    std::mutex m_startMutex; // held by Start until m_thread is set
    std::thread m_thread;
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_finished{false};
    bool m_freeOnTerminate = false;
    TThreadPriority m_priority = TThreadPriority::Normal;
    std::exception_ptr m_fatalException;
};

// A plain main-thread dispatcher: calls wait in a queue until the main thread
// runs them with ProcessPending or RunUntil.
class TCallQueue final : public TMainThreadDispatcher
{
public:
    bool Post(std::function<void()> call) override;
    // Runs every call queued so far; returns how many ran.
    std::size_t ProcessPending();
    // Runs the oldest queued call, if any; returns whether one ran.
    bool RunOne();
    // Runs calls as they come until `done()` is true (or Shutdown).
    void RunUntil(const std::function<bool()>& done);
    // Drops what is queued and refuses further calls; waiting Synchronize
    // calls are released with EThreadCallAborted.
    void Shutdown();

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_calls; // guarded by m_mutex
    bool m_shutDown = false;                   // guarded by m_mutex
};
