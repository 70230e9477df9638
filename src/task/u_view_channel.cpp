/*
 * Lets worker threads leave progress values, result rows and pager values under a mutex, and hands
 * them to the view in batches on the main thread. Post queues at most one Deliver at a time.
 * Deliver swaps everything pending out under the lock and then calls the view without holding it,
 * so workers never wait on the view.
 */
#include "u_view_channel.h"

#include "common/tuvik_thread.h"

void TViewChannel::SetProgressMax(std::int32_t value)
{
    std::lock_guard lock(m_mutex);
    // Overwrites any value not yet delivered, so only the latest shows.
    m_max = value;
}

void TViewChannel::SetProgressPosition(std::int32_t value)
{
    std::lock_guard lock(m_mutex);
    m_position = value;
}

void TViewChannel::AddRow(TResultRecord record)
{
    std::lock_guard lock(m_mutex);
    m_rows.push_back(std::move(record));
}

void TViewChannel::SetPagerInfo(std::int32_t recordCount, std::int32_t pageSize, std::int32_t pageCount)
{
    std::lock_guard lock(m_mutex);
    m_pager = TPager{recordCount, pageSize, pageCount};
}

void TViewChannel::FlushIfDue()
{
    Post(true);
}

void TViewChannel::Flush()
{
    Post(false);
}

void TViewChannel::Post(bool onlyIfDue)
{
    {
        std::lock_guard lock(m_mutex);
        // Nothing is queued while a hand-over is pending, since it will take whatever arrives
        // before it runs, nor when nothing is pending.
        if (m_posted || (!m_max && !m_position && m_rows.empty() && !m_pager))
            return;
        const auto now = std::chrono::steady_clock::now();
        if (onlyIfDue && now - m_lastPost < FlushInterval)
            return;
        m_lastPost = now;
        m_posted = true;
    }
    // The queued call holds a shared_ptr, so the channel must be owned by one and stays alive
    // until Deliver runs.
    std::shared_ptr<TViewChannel> self = shared_from_this();
    if (!QueueOnMainThread([self] { self->Deliver(); })) {
        std::lock_guard lock(m_mutex);
        m_posted = false; // the program is ending; nothing will show it
    }
}

void TViewChannel::Deliver()
{
    std::optional<std::int32_t> max, position;
    std::vector<TResultRecord> rows;
    std::optional<TPager> pager;
    {
        std::lock_guard lock(m_mutex);
        max.swap(m_max);
        position.swap(m_position);
        rows.swap(m_rows);
        pager.swap(m_pager);
        // Cleared under the same lock as the swap, so anything added afterwards is taken by the
        // next Post.
        m_posted = false;
    }
    // After Detach, pending values are still taken and then dropped.
    if (m_view) {
        if (max)
            m_view->SetProgressMax(*max);
        if (position)
            m_view->SetProgressPosition(*position);
        if (!rows.empty())
            m_view->AddResultRows(rows);
    }
    if (pager && m_pagerCallBack)
        m_pagerCallBack(pager->recordCount, pager->pageSize, pager->pageCount);
}
