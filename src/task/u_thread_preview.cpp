/*
 * Builds the preview thread from two steps: one reads the preview for a request, and the other
 * passes that preview to the show callback.
 */
#include "u_thread_preview.h"

TThreadPreview::TThreadPreview(TShowCallBack show)
    : TLatestRequestThread(
        [](TPreviewRequest& request, std::stop_token stop) -> std::optional<TPreview> {
            TPreview preview;
            try {
                preview = ReadPreview(request, stop);
            } catch (const std::exception& error) {
                // A read that throws still yields a preview, with the error text as its message.
                preview.message = error.what();
            }
            if (preview.cancelled)
                return std::nullopt;
            return preview;
        },
        [show = std::move(show)](TPreview& preview) { show(preview); })
{
}
