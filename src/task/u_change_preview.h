#pragma once

#include "u_match_preview.h"

#include <stop_token>
#include <string>

// What a replace of the request's task would change in a listed file's
// bytes, decoded in its recorded kind: the changed lines before and after,
// in stretches (hunks), with the old and the new text marked, made exactly
// as the replace makes the new text. Lines are counted in the file's text
// before and after the replace; at most `limits.lines` lines show (old and
// new together), each cut to `limits.lineChars` characters around its first
// mark. Ends early, marked cancelled, once `stop` is requested.
TPreview MakeChangePreview(std::string bytes, const TPreviewRequest& request, const TChangeLimits& limits,
                           std::stop_token stop = {});

// The changes as a unified diff of the decoded text, in UTF-8 but for the
// path's own bytes: "--- path" and "+++ path", then each hunk as
// "@@ -a,b +c,d @@" with its old lines ("-") and new lines ("+"), no lines
// of context. Empty when nothing changes.
std::string FormatUnifiedDiff(const std::string& path, const TPreview& changes);

// The unified diff of what a replace of `task` would change in the listed
// file at `path`, decoded in `kind`, without limits on lines. Empty, with
// the reason in `problem`, when there is none to show. The diff names the
// file `shownPath` where that is given.
std::string ReadUnifiedDiff(const std::string& path, TEncodingKind kind, const TTaskRequest& task, std::string& problem,
                            const std::string& shownPath = {});
