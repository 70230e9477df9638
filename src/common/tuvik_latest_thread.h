#pragma once

#include "tuvik_thread.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

// A thread that works on the latest of the requests handed to it, one at a
// time, for the main thread: a new request drops the one under way (its stop
// token is requested), and only the result of the latest request is handed
// to the main thread. The thread never waits for the main thread, so its
// owner may destroy it at any time.
template <typename TRequest, typename TResult>
class TLatestRequestThread : public TThread
{
public:
    // Runs on the thread: the result of a request, or nothing when there is
    // none to hand over (it was stopped).
    using TWork = std::function<std::optional<TResult>(TRequest& request, std::stop_token stop)>;
    // Runs on the main thread with the result of the latest request.
    using TDone = std::function<void(TResult& result)>;

    TLatestRequestThread(TWork work, TDone done)
        : m_work(std::move(work))
        , m_handOver(std::make_shared<THandOver>())
    {
        m_handOver->done = std::move(done);
    }
    // Drops what is being worked on and waits for the thread.
    ~TLatestRequestThread() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_ending = true;
            m_working.request_stop();
        }
        m_wake.notify_one();
        WaitFor();
    }

    // Main thread. Starts the thread at the first request.
    void Request(TRequest request)
    {
        const std::uint64_t number = ++m_handOver->latest;
        {
            std::lock_guard lock(m_mutex);
            m_working.request_stop();
            m_pending = std::move(request);
            m_pendingNumber = number;
        }
        m_wake.notify_one();
        if (!m_started) {
            m_started = true;
            Start();
        }
    }
    // Main thread: what is asked for or being worked on is dropped.
    void Cancel()
    {
        ++m_handOver->latest;
        std::lock_guard lock(m_mutex);
        m_working.request_stop();
        m_pending.reset();
    }
    // Main thread: nothing is handed over any more, also of what is queued.
    void Detach() { m_handOver->done = nullptr; }

protected:
    void Execute() override
    {
        for (;;) {
            std::optional<TRequest> request;
            std::uint64_t number = 0;
            std::stop_token stop;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_ending || m_pending; });
                if (m_ending)
                    return;
                request.swap(m_pending);
                number = m_pendingNumber;
                m_working = std::stop_source();
                stop = m_working.get_token();
            }
            // A result that a newer request has made stale is dropped on the
            // main thread: it may hold objects that belong there.
            std::optional<TResult> result = m_work(*request, stop);
            if (!result)
                continue;
            Queue([handOver = m_handOver, number, result = std::make_shared<TResult>(std::move(*result))] {
                if (handOver->done && handOver->latest == number)
                    handOver->done(*result);
            });
        }
    }

private:
    // Main thread only; queued hand-overs hold it, not the thread.
    struct THandOver
    {
        TDone done;
        std::uint64_t latest = 0; // the number of the latest request
    };

    const TWork m_work;
    std::shared_ptr<THandOver> m_handOver;
    bool m_started = false;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<TRequest> m_pending; // guarded by m_mutex
    std::uint64_t m_pendingNumber = 0; // guarded by m_mutex
    std::stop_source m_working;        // guarded by m_mutex
    bool m_ending = false;             // guarded by m_mutex
};
