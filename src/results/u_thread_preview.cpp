/*
 * Hands preview requests from the main thread to one worker that reads them one at a time. Request
 * and Cancel raise the shared latest number and stop the read in progress under the mutex; Execute
 * waits for a pending request, reads it, and queues the result, which shows only if its number is
 * still the latest.
 */
#include "u_thread_preview.h"

TThreadPreview::TThreadPreview(TShowCallBack show)
    : m_shown(std::make_shared<TShown>())
{
    m_shown->show = std::move(show);
}

TThreadPreview::~TThreadPreview()
{
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
        m_reading.request_stop();
    }
    m_wake.notify_one();
    WaitFor();
}

void TThreadPreview::Request(TPreviewRequest request)
{
    // Raised before the lock, so a result already queued for an older request no longer matches
    // and is not shown.
    const std::uint64_t number = ++m_shown->latest;
    {
        std::lock_guard lock(m_mutex);
        m_reading.request_stop();
        m_pending = std::move(request);
        m_pendingNumber = number;
    }
    m_wake.notify_one();
    if (!m_started) {
        m_started = true;
        Start();
    }
}

void TThreadPreview::Cancel()
{
    ++m_shown->latest;
    std::lock_guard lock(m_mutex);
    m_reading.request_stop();
    m_pending.reset();
}

void TThreadPreview::Execute()
{
    for (;;) {
        TPreviewRequest request;
        std::uint64_t number = 0;
        std::stop_token stop;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_ending || m_pending; });
            if (m_ending)
                return;
            request = std::move(*m_pending);
            m_pending.reset();
            number = m_pendingNumber;
            // A stopped stop_source stays stopped, so each read gets a fresh one; stopping it
            // later reaches only this read.
            m_reading = std::stop_source();
            stop = m_reading.get_token();
        }
        auto preview = std::make_shared<TPreview>();
        try {
            *preview = ReadPreview(request, stop);
        } catch (const std::exception& error) {
            preview->message = error.what();
        }
        if (preview->cancelled || stop.stop_requested())
            continue;
        // The closure holds the shared TShown, not this, so it stays valid after the thread object
        // is destroyed.
        Queue([shown = m_shown, number, preview] {
            if (shown->show && shown->latest == number)
                shown->show(*preview);
        });
    }
}
