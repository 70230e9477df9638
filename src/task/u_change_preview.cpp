#include "u_change_preview.h"

#include "common/tuvik_function.h"
#include "u_text_pattern.h"
#include "u_text_search.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

using TRange = std::pair<std::size_t, std::size_t>;

// The end of the line that holds `at`, after its LF (the text's end when
// there is none).
std::size_t LineEndAfter(std::string_view text, std::size_t at)
{
    const std::size_t lf = text.find('\n', at);
    return lf == std::string_view::npos ? text.size() : lf + 1;
}

// The lines of text[begin, end), broken at CR LF, CR and LF as the rewrite
// breaks them, with the parts in `marks` (ranges of `text`, in order)
// marked; a mark that holds only a line break shows empty at that line's
// end. Appends them to `lines` while `room` lasts, numbered from `number`,
// each cut to `lineChars`. Returns how many lines there are, shown or not.
std::int64_t AddLines(std::string_view text, std::size_t begin, std::size_t end, const std::vector<TRange>& marks,
                      std::int64_t number, std::size_t& room, std::size_t lineChars, std::vector<TPreviewLine>& lines)
{
    std::int64_t count = 0;
    std::size_t first = 0; // the first mark that may reach the line at hand
    auto addLine = [&](std::size_t lineBegin, std::size_t lineEnd) {
        ++count;
        if (room == 0)
            return;
        --room;
        TPreviewLine& line = lines.emplace_back();
        line.number = number + count - 1;
        while (first < marks.size() && marks[first].second < lineBegin)
            ++first;
        for (std::size_t m = first; m < marks.size() && marks[m].first <= lineEnd; ++m) {
            const auto [markBegin, markEnd] = marks[m];
            const bool reaches = markBegin == markEnd ? markBegin >= lineBegin : markEnd > lineBegin;
            if (reaches)
                line.marks.emplace_back(std::clamp(markBegin, lineBegin, lineEnd) - lineBegin,
                                        std::clamp(markEnd, lineBegin, lineEnd) - lineBegin);
        }
        CutPreviewLine(text.substr(lineBegin, lineEnd - lineBegin), line, lineChars);
    };
    std::size_t lineBegin = begin;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        addLine(lineBegin, i);
        if (c == '\r' && i + 1 < end && text[i + 1] == '\n')
            ++i;
        lineBegin = i + 1;
    }
    if (lineBegin < end)
        addLine(lineBegin, end);
    return count;
}

// Whether `line` shows no text as gone or come: an empty mark only says
// where a line break or a deleted text was.
bool Unmarked(const TPreviewLine& line)
{
    return std::all_of(line.marks.begin(), line.marks.end(),
                       [](const auto& mark) { return mark.first == mark.second; });
}

bool SameUnmarked(const TPreviewLine& a, const TPreviewLine& b)
{
    return Unmarked(a) && Unmarked(b) && a.text == b.text;
}

// A replacement that takes a line break along makes its hunk reach into
// the next line, which may come out as it was: such lines at either end
// are no change.
void TrimUnchangedLines(TChangeHunk& hunk)
{
    while (!hunk.removed.empty() && !hunk.added.empty() && SameUnmarked(hunk.removed.back(), hunk.added.back())) {
        hunk.removed.pop_back();
        hunk.added.pop_back();
        --hunk.oldCount;
        --hunk.newCount;
    }
    std::size_t same = 0;
    while (same < hunk.removed.size() && same < hunk.added.size() && SameUnmarked(hunk.removed[same], hunk.added[same]))
        ++same;
    if (same == 0)
        return;
    hunk.removed.erase(hunk.removed.begin(), hunk.removed.begin() + static_cast<std::ptrdiff_t>(same));
    hunk.added.erase(hunk.added.begin(), hunk.added.begin() + static_cast<std::ptrdiff_t>(same));
    const auto count = static_cast<std::int64_t>(same);
    hunk.oldStart += count;
    hunk.newStart += count;
    hunk.oldCount -= count;
    hunk.newCount -= count;
}

} // namespace

TPreview MakeChangePreview(std::string bytes, const TPreviewRequest& request, const TChangeLimits& limits,
                           std::stop_token stop)
{
    TPreview preview;
    preview.changes = true;
    TDecodedText decoded;
    if (!DecodePreviewText(bytes, request, decoded, preview))
        return preview;
    std::string().swap(bytes);
    const std::string_view text = decoded.text;

    // The new text made as the replace makes it, with where each
    // replacement stands in the old text and in the new.
    std::string replaced;
    std::vector<TReplacedSpan> spans;
    const TTaskRequest& task = request.task;
    if (UsesPattern(task)) {
        TTextPattern pattern(PatternOptionsOf(task));
        if (pattern.ReplaceAll(text, replaced, spans) == TMatchResult::Failed) {
            preview.message = pattern.FailureReason();
            return preview;
        }
    } else {
        ReplaceAllOccurrences(text, task.findText, task.replaceText, task.matchCase, replaced, spans);
    }
    preview.replacements = static_cast<std::int64_t>(spans.size());
    if (spans.empty()) {
        preview.message = "文件中已没有要替换的文字";
        return preview;
    }

    std::size_t room = limits.lines > 0 ? limits.lines : SIZE_MAX;
    std::int64_t oldLine = 1; // the line number at `counted`
    std::size_t counted = 0;
    std::int64_t lineShift = 0; // new lines less old lines, in the hunks so far
    std::int64_t byteShift = 0; // new bytes less old bytes, likewise
    std::vector<TRange> oldMarks, newMarks;
    for (std::size_t k = 0; k < spans.size();) {
        if (stop.stop_requested()) {
            preview.cancelled = true;
            return preview;
        }
        if (room == 0) {
            preview.moreLines = true;
            break;
        }
        // A hunk: the whole lines that the replacements from k on touch,
        // as long as they touch one another.
        const std::size_t lf = spans[k].oldBegin == 0 ? std::string_view::npos
                                                      : text.rfind('\n', spans[k].oldBegin - 1);
        const std::size_t begin = lf == std::string_view::npos ? 0 : lf + 1;
        std::size_t end = LineEndAfter(text, spans[k].oldEnd);
        std::size_t j = k;
        oldMarks.clear();
        newMarks.clear();
        const std::int64_t shiftBefore = byteShift;
        for (; j < spans.size() && (j == k || spans[j].oldBegin < end); ++j) {
            end = std::max(end, LineEndAfter(text, spans[j].oldEnd));
            oldMarks.emplace_back(spans[j].oldBegin, spans[j].oldEnd);
            newMarks.emplace_back(spans[j].newBegin, spans[j].newEnd);
            byteShift += static_cast<std::int64_t>(spans[j].newEnd - spans[j].newBegin)
                - static_cast<std::int64_t>(spans[j].oldEnd - spans[j].oldBegin);
        }
        oldLine += std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                              text.begin() + static_cast<std::ptrdiff_t>(begin), '\n');
        counted = begin;

        TChangeHunk& hunk = preview.hunks.emplace_back();
        hunk.oldStart = oldLine;
        hunk.newStart = oldLine + lineShift;
        const std::size_t lineChars = limits.lineChars;
        hunk.oldCount = AddLines(text, begin, end, oldMarks, hunk.oldStart, room, lineChars, hunk.removed);
        hunk.newCount = AddLines(replaced, static_cast<std::size_t>(static_cast<std::int64_t>(begin) + shiftBefore),
                                 static_cast<std::size_t>(static_cast<std::int64_t>(end) + byteShift), newMarks,
                                 hunk.newStart, room, lineChars, hunk.added);
        lineShift += hunk.newCount - hunk.oldCount;
        if (hunk.removed.size() < static_cast<std::size_t>(hunk.oldCount)
            || hunk.added.size() < static_cast<std::size_t>(hunk.newCount))
            preview.moreLines = true;
        else
            TrimUnchangedLines(hunk);
        k = j;
    }
    return preview;
}

std::string FormatUnifiedDiff(const std::string& path, const TPreview& changes)
{
    if (changes.hunks.empty())
        return {};
    std::string diff = "--- " + path + "\n+++ " + path + "\n";
    // Without context, a side without lines names the line before the place.
    auto range = [](std::int64_t start, std::int64_t count) {
        return std::to_string(count == 0 ? start - 1 : start) + "," + std::to_string(count);
    };
    for (const TChangeHunk& hunk : changes.hunks) {
        diff += "@@ -" + range(hunk.oldStart, hunk.oldCount) + " +" + range(hunk.newStart, hunk.newCount) + " @@\n";
        for (const TPreviewLine& line : hunk.removed)
            diff += "-" + line.text + "\n";
        for (const TPreviewLine& line : hunk.added)
            diff += "+" + line.text + "\n";
    }
    return diff;
}

std::string ReadUnifiedDiff(const std::string& path, TEncodingKind kind, const TTaskRequest& task, std::string& problem,
                            const std::string& shownPath)
{
    TPreviewRequest request;
    request.path = path;
    request.kind = kind;
    request.task = task;
    request.changes = true;
    const TPreview changes = ReadPreview(request, {}, TChangeLimits{0, 0});
    problem = changes.message;
    return FormatUnifiedDiff(shownPath.empty() ? path : shownPath, changes);
}
