#pragma once

#include "u_task.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Carries a worker thread's updates to the view on the main thread without
// making the worker wait: progress values as their latest value, result rows
// and pager values in order and in batches. At most one hand-over is queued
// at a time; a new one is queued when the last has run and FlushInterval has
// passed, or at once on Flush. Queued hand-overs hold the channel, not the
// thread, so they stay valid after the thread object is gone.
class TViewChannel : public std::enable_shared_from_this<TViewChannel>
{
public:
    static constexpr std::chrono::milliseconds FlushInterval{30};

    // Set on the main thread before the worker starts.
    void SetView(ITaskView* view) { m_view = view; }
    void SetPagerCallBack(TUpdatePagerInfoCallBack callBack) { m_pagerCallBack = std::move(callBack); }
    // Main thread: hand-overs still queued show nothing any more.
    void Detach()
    {
        m_view = nullptr;
        m_pagerCallBack = nullptr;
    }

    // Worker side; more than one thread may feed the channel.
    void SetProgressMax(std::int32_t value);
    void SetProgressPosition(std::int32_t value);
    void AddRow(TResultRecord record);
    void SetPagerInfo(std::int32_t recordCount, std::int32_t pageSize, std::int32_t pageCount);
    // Queues a hand-over if one is due.
    void FlushIfDue();
    // Queues a hand-over of everything pending now (unless one is queued and
    // has not run: it will take everything).
    void Flush();

private:
    struct TPager
    {
        std::int32_t recordCount, pageSize, pageCount;
    };
    void Post(bool onlyIfDue);
    void Deliver(); // main thread

    std::mutex m_mutex;
    std::optional<std::int32_t> m_max;                  // guarded by m_mutex
    std::optional<std::int32_t> m_position;             // guarded by m_mutex
    std::vector<TResultRecord> m_rows;                  // guarded by m_mutex
    std::optional<TPager> m_pager;                      // guarded by m_mutex
    bool m_posted = false;                              // guarded by m_mutex
    std::chrono::steady_clock::time_point m_lastPost{}; // guarded by m_mutex

    ITaskView* m_view = nullptr; // main thread only
    TUpdatePagerInfoCallBack m_pagerCallBack;
};
