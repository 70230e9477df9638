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

// A stretch of a file that a replace changes: its old lines, and the new
// lines that take their place.
struct TChangeHunk
{
    std::int64_t oldStart = 0; // line number of its first old line
    std::int64_t newStart = 0; // what that line's number becomes
    std::int64_t oldCount = 0; // its lines, also those not shown
    std::int64_t newCount = 0;
    std::vector<TPreviewLine> removed; // marked: the text that goes
    std::vector<TPreviewLine> added;   // marked: the text that comes
};

struct TPreview
{
    std::vector<TPreviewLine> lines;
    bool moreLines = false; // further lines hold matches (or change) too
    std::string message;    // one line instead of (or after) the lines
    bool cancelled = false;
    // What a replace would change (TPreviewRequest::changes), in place of
    // the lines; the encoding it was read in and the replacements.
    bool changes = false;
    std::vector<TChangeHunk> hunks;
    TEncodingKind kind = ekNone;
    std::int64_t replacements = 0;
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
    // Replace mode, not rewritten yet: what a replace would change shows.
    bool changes = false;
};

// The lines of a file's bytes that hold a match, decoded in the recorded
// kind. A file whose encoding is no longer the recorded one gives a message.
// Ends early, marked cancelled, once `stop` is requested.
TPreview MakePreview(std::string bytes, const TPreviewRequest& request, std::stop_token stop = {});
// What a preview of changes shows at most: lines, old and new together,
// and the characters of a line kept around its first mark; 0 for no limit.
struct TChangeLimits
{
    std::size_t lines = kPreviewLineLimit;
    std::size_t lineChars = kPreviewLineChars;
};

// The same for the file on disk, or what a replace would change in it
// (MakeChangePreview); a file that is gone, or bigger than
// kPreviewFileLimit, gives a message.
TPreview ReadPreview(const TPreviewRequest& request, std::stop_token stop = {}, const TChangeLimits& limits = {});
// The file at `path`, open for reading: opened folder by folder, following
// links as the walk follows them, so that paths longer than PATH_MAX open
// like any other. Throws TFileError.
TFileReader OpenListedFile(const std::string& path);

// The text of a listed file's bytes in its recorded kind. False, with a
// message in `preview`, when the task took no such kind or the file's
// encoding is no longer the recorded one.
bool DecodePreviewText(std::string& bytes, const TPreviewRequest& request, TDecodedText& decoded, TPreview& preview);
// `line` into `shown`: a line longer than `lineChars` characters is cut to
// that many around its first mark (its start without one); the marks of
// `shown`, ranges of `line`, become ranges of the text kept. 0 keeps it whole.
void CutPreviewLine(std::string_view line, TPreviewLine& shown, std::size_t lineChars = kPreviewLineChars);

// The kind whose display name is `name` (the result list's column); ekNone
// when there is none.
TEncodingKind EncodingKindOfName(std::string_view name);
