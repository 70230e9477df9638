#pragma once

#include "common/tuvik_latest_thread.h"
#include "u_match_preview.h"

#include <functional>

// Reads the files of the result window's preview, one at a time, away from
// the main thread. A new request drops the one being read; only the preview
// of the latest request is shown. The window may destroy it at any time.
class TThreadPreview : public TLatestRequestThread<TPreviewRequest, TPreview>
{
public:
    // Runs on the main thread with the preview of the latest request.
    using TShowCallBack = std::function<void(const TPreview& preview)>;

    explicit TThreadPreview(TShowCallBack show);
};
