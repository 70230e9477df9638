#pragma once

#include "common/tuvik_thread.h"
#include "u_match_preview.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

// Reads the files of the result window's preview, one at a time, away from
// the main thread. A new request drops the one being read; only the preview
// of the latest request is shown. The thread never waits for the main
// thread, so the window may destroy it at any time.
class TThreadPreview : public TThread
{
public:
    // Runs on the main thread with the preview of the latest request.
    using TShowCallBack = std::function<void(const TPreview& preview)>;

    explicit TThreadPreview(TShowCallBack show);
    // Drops what is being read and waits for the thread.
    ~TThreadPreview() override;

    // Main thread. Starts the thread at the first request.
    void Request(TPreviewRequest request);
    // Main thread: what is asked for or being read is dropped.
    void Cancel();
    // Main thread: nothing shows any more, also of what is queued.
    void Detach() { m_shown->show = nullptr; }

protected:
    void Execute() override;

private:
    // Main thread only; queued hand-overs hold it, not the thread.
    struct TShown
    {
        TShowCallBack show;
        std::uint64_t latest = 0; // the number of the latest request
    };
    std::shared_ptr<TShown> m_shown;
    bool m_started = false;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<TPreviewRequest> m_pending; // guarded by m_mutex
    std::uint64_t m_pendingNumber = 0;        // guarded by m_mutex
    std::stop_source m_reading;               // guarded by m_mutex
    bool m_ending = false;                    // guarded by m_mutex
};
