/*
 * Builds a preview of where a task's pattern matches in a file. ReadPreview opens the file through
 * its folder, refuses large or unreadable files, and hands the bytes to MakeChangePreview or
 * MakePreview. MakePreview decodes the text with DecodePreviewText, which refuses a file whose
 * encoding no longer matches the task's record. It then collects each line a match touches, up to
 * kPreviewLineLimit lines, with its marks, and CutPreviewLine cuts each line to a window of
 * characters around its first mark. A stop token is checked after the read and before each match.
 */
#include "u_match_preview.h"

#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "u_change_preview.h"
#include "u_task_log.h"
#include "u_text_pattern.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

bool IsContinuation(char c)
{
    // True for UTF-8 continuation bytes (10xxxxxx); a character begins on any other byte.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The byte offset `count` characters after `at`, or the end.
std::size_t Forward(std::string_view text, std::size_t at, std::size_t count)
{
    // Steps over one lead byte and its continuation bytes per character; e.g. in "aé" from 0, one
    // step lands on 1 and two on 3.
    for (; at < text.size() && count > 0; --count) {
        ++at;
        while (at < text.size() && IsContinuation(text[at]))
            ++at;
    }
    return at;
}

// The byte offset `count` characters before `at`, or 0.
std::size_t Back(std::string_view text, std::size_t at, std::size_t count)
{
    // Moves back to the lead byte of each earlier character.
    for (; at > 0 && count > 0; --count) {
        --at;
        while (at > 0 && IsContinuation(text[at]))
            --at;
    }
    return at;
}

// Counts lead bytes, so a multibyte character counts once.
std::size_t Characters(std::string_view text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuation(c); }));
}

// Kinds whose ASCII bytes are the same text.
bool ReadsAsciiAlike(TEncodingKind kind)
{
    return kind == ekAnsi || kind == ekUtf8NoBom;
}

} // namespace

void CutPreviewLine(std::string_view line, TPreviewLine& shown, std::size_t lineChars)
{
    std::size_t begin = 0;
    std::size_t end = line.size();
    // A line no longer in bytes than lineChars has at most that many characters, so characters are
    // counted only for longer lines; lineChars 0 means no cut.
    if (lineChars > 0 && line.size() > lineChars && Characters(line) > lineChars) {
        const auto [markBegin, markEnd] = shown.marks.empty() ? std::pair<std::size_t, std::size_t>()
                                                              : shown.marks.front();
        const std::size_t markChars = std::min(Characters(line.substr(markBegin, markEnd - markBegin)), lineChars);
        // Half the characters not taken by the first mark go before it. E.g. lineChars 10 and a
        // 4-character mark at character 20 of a 40-character ASCII line give begin 17 and end 27.
        // A mark longer than the window fills it from the mark's start.
        begin = Back(line, markBegin, (lineChars - markChars) / 2);
        end = Forward(line, begin, lineChars);
        // A window that runs into the line's end is moved back to hold lineChars characters ending
        // there.
        if (end == line.size())
            begin = Back(line, end, lineChars);
    }
    shown.cutBefore = begin > 0;
    shown.cutAfter = end < line.size();
    shown.text.assign(line.substr(begin, end - begin));
    std::vector<std::pair<std::size_t, std::size_t>> marks;
    for (const auto& [markBegin, markEnd] : shown.marks) {
        // Marks are clipped to the window and made relative to begin; one wholly outside is
        // dropped, and an empty mark is kept only if it lies within the window.
        const std::size_t from = std::clamp(markBegin, begin, end);
        const std::size_t to = std::clamp(markEnd, begin, end);
        if (to > from || (markBegin == markEnd && markBegin >= begin && markBegin <= end))
            marks.emplace_back(from - begin, to - begin);
    }
    shown.marks = std::move(marks);
}

TEncodingKind EncodingKindOfName(std::string_view name)
{
    // A converted file's names its old encoding first (RecordEncodingText).
    name = name.substr(0, name.find(kEncodingArrow));
    // Kinds from ekAnsi to ekUtf32LE are compared by name; a name matching none gives ekNone.
    for (int kind = ekAnsi; kind <= ekUtf32LE; ++kind) {
        if (TTuvikTextEncoding::GetEncodingKindName(static_cast<TEncodingKind>(kind)) == name)
            return static_cast<TEncodingKind>(kind);
    }
    return ekNone;
}

bool DecodePreviewText(std::string& bytes, const TPreviewRequest& request, TDecodedText& decoded, TPreview& preview)
{
    const TEncodingKind kind = request.kind;
    preview.kind = kind;
    // Only kinds up to ekUtf16LE can be previewed.
    if (kind < ekAnsi || kind > ekUtf16LE) {
        preview.message = "无法预览：任务没有处理这种编码的文件";
        return false;
    }
    // A task with a forced kind read every file in it, whatever it looks like.
    if (request.task.forcedKind == ekNone) {
        // rfind gives npos without a slash, and npos + 1 is 0, so the whole path is the name.
        const std::string_view name = std::string_view(request.path).substr(request.path.rfind('/') + 1);
        const TEncodingKind now = TTuvikTextEncoding::DetectEncodingKindOfBytes(bytes, name);
        // A newly detected kind that differs is refused, except when both kinds read ASCII alike
        // and the bytes are all ASCII, where they cannot be told apart.
        if (now != kind && !(ReadsAsciiAlike(now) && ReadsAsciiAlike(kind) && IsAscii(bytes))) {
            preview.message = "文件编码已改变：任务记录为" + TTuvikTextEncoding::GetEncodingKindName(kind) + "，现在为"
                + TTuvikTextEncoding::GetEncodingKindName(now);
            return false;
        }
    }
    DecodeText(bytes, *TTuvikTextEncoding::GetTextEncoding(kind), decoded);
    return true;
}

TPreview MakePreview(std::string bytes, const TPreviewRequest& request, std::stop_token stop)
{
    TPreview preview;
    TDecodedText decoded;
    if (!DecodePreviewText(bytes, request, decoded, preview))
        return preview;
    const std::string_view text = decoded.text;

    // For a replaced file the replacement text is looked for instead of the search text.
    const TPatternOptions options = request.replaced ? ReplacementPatternOf(request.task)
                                                     : PatternOptionsOf(request.task);
    if (options.text.empty()) {
        preview.message = IsConversion(request.task) ? "转换编码任务没有查找文字，无可标出"
                                                     : "文件已替换，替换后的文字无法标出";
        return preview;
    }
    TTextPattern pattern(options);

    // Matches come in order; each marks the lines from the one it starts in
    // to the one that holds its last character (a line's break counts to it).
    struct TFoundLine
    {
        std::int64_t number;
        std::size_t begin, end;
        std::vector<std::pair<std::size_t, std::size_t>> marks; // in text
    };
    std::vector<TFoundLine> found;
    std::int64_t lineNumber = 1;
    std::size_t lineBegin = 0;
    // The end of the line starting at begin: its '\n', or the text's end for the last line.
    auto lineEndOf = [&](std::size_t begin) { return std::min(text.find('\n', begin), text.size()); };
    std::size_t lineEnd = lineEndOf(0);
    std::size_t from = 0;
    bool full = false;
    // from may equal text.size(), so an empty match at the very end is still found.
    while (!full && from <= text.size()) {
        if (stop.stop_requested()) {
            preview.cancelled = true;
            return preview;
        }
        std::size_t begin = 0, end = 0;
        const TMatchResult result = pattern.Find(text, from, begin, end);
        if (result == TMatchResult::Failed)
            preview.message = pattern.FailureReason();
        if (result != TMatchResult::Found)
            break;
        // The match's final byte, or begin for an empty match, decides which lines the match
        // reaches.
        const std::size_t last = end > begin ? end - 1 : begin;
        for (std::size_t at = begin;;) {
            // Lines only move forward, as matches come in order; lineEnd is the '\n', so a match
            // ending on the break stays on that line.
            while (lineEnd < at) {
                lineBegin = lineEnd + 1;
                lineEnd = lineEndOf(lineBegin);
                ++lineNumber;
            }
            if (found.empty() || found.back().number != lineNumber) {
                // A new line past kPreviewLineLimit stops the search and sets moreLines.
                if (found.size() == kPreviewLineLimit) {
                    preview.moreLines = full = true;
                    break;
                }
                found.push_back(TFoundLine{lineNumber, lineBegin, lineEnd, {}});
            }
            // Each line's part of the match ends at that line's break at most, so a match over
            // several lines gives one mark per line.
            found.back().marks.emplace_back(at, std::min(end, lineEnd));
            if (last <= lineEnd)
                break;
            at = lineEnd + 1;
        }
        // An empty match moves on one character so the same spot is not found again; an empty
        // match at the end stops.
        if (end > begin)
            from = end;
        else if (end < text.size())
            from = Forward(text, end, 1);
        else
            break;
        // A line with more matches than it can show: on to the next line.
        if (!found.empty() && found.back().marks.size() >= kPreviewLineChars)
            from = std::max(from, found.back().end);
    }
    // Marks become relative to their line, and CutPreviewLine then uses its default character
    // limit.
    preview.lines.reserve(found.size());
    for (TFoundLine& line : found) {
        TPreviewLine& shown = preview.lines.emplace_back();
        shown.number = line.number;
        for (auto& [markBegin, markEnd] : line.marks)
            shown.marks.emplace_back(markBegin - line.begin, markEnd - line.begin);
        CutPreviewLine(text.substr(line.begin, line.end - line.begin), shown);
    }
    return preview;
}

TPreview ReadPreview(const TPreviewRequest& request, std::stop_token stop, const TChangeLimits& limits)
{
    TPreview preview;
    std::string bytes;
    try {
        TFileReader reader = OpenListedFile(request.path);
        const auto size = static_cast<std::uint64_t>(reader.Stat().st_size);
        // The size shown is in whole MiB, rounded down: 5.9 MiB shows as 5.
        if (size > kPreviewFileLimit) {
            preview.message = "文件太大（" + std::to_string(size >> 20) + " MB），不预览";
            return preview;
        }
        reader.ReadAll(bytes);
    } catch (const TFileError& error) {
        // A vanished file gets its own message; other read errors show their reason.
        preview.message = error.ErrorCode() == ENOENT ? "文件已不存在" : "无法读取文件：" + error.Reason();
        return preview;
    }
    if (stop.stop_requested()) {
        preview.cancelled = true;
        return preview;
    }
    if (request.changes)
        return MakeChangePreview(std::move(bytes), request, limits, stop);
    return MakePreview(std::move(bytes), request, stop);
}

TFileReader OpenListedFile(const std::string& path)
{
    // The path is opened from / or the working directory, through its folders, following links,
    // and the last part is the file name. E.g. "/a/b" gives folder "/a" and name "b", and "b"
    // gives an empty folder under ".".
    const std::size_t slash = path.rfind('/');
    const TFd start(::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!start)
        throw TFileError("无法读取文件", path, errno);
    const std::string_view folder = slash == std::string::npos ? std::string_view()
                                                               : std::string_view(path).substr(0, slash);
    const TFd dir = OpenFolderBeneath(start.Get(), folder, TLinks::Follow, path);
    return TFileReader(dir.Get(), path.substr(slash + 1), path, TLinks::Follow);
}
