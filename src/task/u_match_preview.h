#pragma once

#include "common/tuvik_file.h"
#include "u_task.h"

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Lines a preview shows at most, and the characters of one line shown
// around its first match.
constexpr std::size_t kPreviewLineLimit = 1000;
constexpr std::size_t kPreviewLineChars = 500;
// A bigger file is not read for a preview: it and its text would be held
// in memory whole.
constexpr std::uint64_t kPreviewFileLimit = std::uint64_t{256} << 20;

// One line of a file that holds a match.
struct TPreviewLine
{
    std::int64_t number = 0; // 1 for the file's first line
    std::string text;        // UTF-8, without its line break
    bool cutBefore = false;  // text is the part of a longer line
    bool cutAfter = false;
    std::vector<std::pair<std::size_t, std::size_t>> marks; // byte ranges of text, in order
};

struct TPreview
{
    std::vector<TPreviewLine> lines;
    bool moreLines = false; // further lines hold matches too
    std::string message;    // one line instead of (or after) the lines
    bool cancelled = false;
};

// A listed file and what its preview looks for.
struct TPreviewRequest
{
    std::string path;
    TEncodingKind kind = ekNone; // as the task recorded it
    TTaskRequest task;           // the matching options
    // Replace mode, rewritten: the file now holds the replacement, which is
    // what shows.
    bool replaced = false;
};

// The lines of a file's bytes that hold a match, decoded in the recorded
// kind. A file whose encoding is no longer the recorded one gives a message.
// Ends early, marked cancelled, once `stop` is requested.
TPreview MakePreview(std::string bytes, const TPreviewRequest& request, std::stop_token stop = {});
// The same for the file on disk; a file that is gone, or bigger than
// kPreviewFileLimit, gives a message.
TPreview ReadPreview(const TPreviewRequest& request, std::stop_token stop = {});
// The file at `path`, open for reading: opened folder by folder, following
// links as the walk follows them, so that paths longer than PATH_MAX open
// like any other. Throws TFileError.
TFileReader OpenListedFile(const std::string& path);

// The kind whose display name is `name` (the result list's column); ekNone
// when there is none.
TEncodingKind EncodingKindOfName(std::string_view name);
