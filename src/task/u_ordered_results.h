#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Results of work handed out in order (sequence numbers 0, 1, 2, ...) and
// done in any order, taken out in that order again. A ring holds a slot for
// each result in flight; the one who hands the work out sees to it that no
// more than `slots` results are in flight (handed out and not taken). The
// bytes that the results in flight hold are bounded by a budget: a putter
// that would go over it waits until bytes are given back, unless its result
// is the one due next, which everything after it waits for anyway.
//
// One thread takes; any number of threads put. T tells its sequence number
// by Seq().
template <class T>
class TOrderedResults
{
public:
    TOrderedResults(std::size_t slots, std::uint64_t maxBytes)
        : m_maxBytes(maxBytes)
        , m_results(slots)
        , m_reserved(slots)
    {
    }

    // The sequence number of the result due next: how many were taken.
    std::uint64_t Due() const { return m_due.load(); }

    // Puts the results in and wakes the taker when it has what it waits
    // for; `results` is left empty.
    void Put(std::vector<T>& results)
    {
        if (results.empty())
            return;
        bool wake = false;
        {
            std::lock_guard lock(m_mutex);
            for (T& result : results) {
                m_results[result.Seq() % m_results.size()].emplace(std::move(result));
                ++m_readyCount;
            }
            wake = m_takerWaits && TakerServed();
        }
        results.clear();
        if (wake)
            m_resultReady.notify_one();
    }

    // Counts `bytes` in the budget for the result `seq`, until that result is
    // taken or released, and waits while the budget is exceeded, unless
    // `seq` is due next (or becomes so), or the buffer is closed. A putter
    // must put what it holds before it reserves: the result due next may be
    // among them.
    void Reserve(std::uint64_t seq, std::uint64_t bytes)
    {
        m_reserved[seq % m_results.size()] += bytes;
        if (m_bytesInFlight.fetch_add(bytes) + bytes <= m_maxBytes || seq == m_due.load())
            return;
        std::unique_lock lock(m_mutex);
        ++m_budgetWaiters;
        // A taker that waits for more results takes what there is now.
        if (m_takerWaits && TakerServed())
            m_resultReady.notify_one();
        m_budgetChanged.wait(lock,
                             [&] { return seq == m_due.load() || m_bytesInFlight.load() <= m_maxBytes || m_closed; });
        --m_budgetWaiters;
    }

    // Gives the bytes reserved for `seq` back before its result is taken.
    void Release(std::uint64_t seq)
    {
        const std::uint64_t bytes = std::exchange(m_reserved[seq % m_results.size()], 0);
        if (bytes == 0)
            return;
        m_bytesInFlight.fetch_sub(bytes);
        bool wake = false;
        {
            std::lock_guard lock(m_mutex);
            wake = m_budgetWaiters > 0;
        }
        if (wake)
            m_budgetChanged.notify_all();
    }

    // Putters waiting for the budget go on, and none waits any more.
    void Close()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_budgetChanged.notify_all();
    }

    // The result due next when it is in; with `wait`, once it is in (the
    // caller knows that it will come).
    std::optional<T> TakeNext(bool wait)
    {
        std::unique_lock lock(m_mutex);
        if (!DueReady()) {
            if (!wait)
                return std::nullopt;
            WaitForTaker(lock, 1);
        }
        std::optional<T> result(TakeLocked());
        const bool wake = m_budgetWaiters > 0;
        lock.unlock();
        // A putter may wait for the budget, or hold the result due now.
        if (wake)
            m_budgetChanged.notify_all();
        return result;
    }

    // Appends, in order, the results that are due and in.
    void TakeReady(std::vector<T>& results)
    {
        std::unique_lock lock(m_mutex);
        const bool wake = TakeReadyLocked(results);
        lock.unlock();
        if (wake)
            m_budgetChanged.notify_all();
    }

    // Waits until the result due next is in, and `wanted` results in all
    // (or some putter waits for the budget: it waits for the taker), then
    // appends those that are due, in order: room for more work without a
    // wake-up for every single result.
    void TakeBatch(std::vector<T>& results, std::size_t wanted)
    {
        std::unique_lock lock(m_mutex);
        WaitForTaker(lock, wanted);
        const bool wake = TakeReadyLocked(results);
        lock.unlock();
        if (wake)
            m_budgetChanged.notify_all();
    }

private:
    // m_mutex held, as in the functions below.
    bool DueReady() const { return m_results[m_due.load() % m_results.size()].has_value(); }

    bool TakerServed() const
    {
        // Putters held up by the budget wait for the taker: it takes what
        // there is.
        return DueReady() && (m_readyCount >= m_takerWants || m_budgetWaiters > 0);
    }

    void WaitForTaker(std::unique_lock<std::mutex>& lock, std::size_t wanted)
    {
        m_takerWants = wanted;
        m_takerWaits = true;
        m_resultReady.wait(lock, [this] { return TakerServed(); });
        m_takerWaits = false;
    }

    T TakeLocked()
    {
        const std::size_t slot = m_due.load() % m_results.size();
        T result(std::move(*m_results[slot]));
        m_results[slot].reset();
        --m_readyCount;
        m_bytesInFlight.fetch_sub(std::exchange(m_reserved[slot], 0));
        m_due.store(m_due.load() + 1);
        return result;
    }

    // Returns whether putters wait for the budget.
    bool TakeReadyLocked(std::vector<T>& results)
    {
        bool took = false;
        for (; DueReady(); took = true)
            results.push_back(TakeLocked());
        return took && m_budgetWaiters > 0;
    }

    const std::uint64_t m_maxBytes;
    std::mutex m_mutex;
    std::condition_variable m_resultReady;   // the taker has what it waits for
    std::condition_variable m_budgetChanged; // bytes given back, the due result changed, or closed
    std::vector<std::optional<T>> m_results; // at Seq() % slots; guarded by m_mutex
    // Bytes reserved for each slot's result: written by its putter before it
    // puts the result, then by the taker.
    std::vector<std::uint64_t> m_reserved;
    std::atomic<std::uint64_t> m_bytesInFlight{0};
    std::atomic<std::uint64_t> m_due{0}; // written under m_mutex
    std::size_t m_readyCount = 0;        // guarded by m_mutex
    std::size_t m_takerWants = 1;        // guarded by m_mutex
    int m_budgetWaiters = 0;             // guarded by m_mutex
    bool m_takerWaits = false;           // guarded by m_mutex
    bool m_closed = false;               // guarded by m_mutex
};
