/*
 * Writes and reads the preview page files that accompany a replace preview's result pages, and
 * loads the user's ticked files from them. FormatPreviewLine turns a record's replacement count
 * and file version into a pipe-separated line with hand-placed digits, and ParsePreviewLine reads
 * it back through Number and ParseTime. TPreviewSelection walks the result pages and their preview
 * pages in step. It keeps each successful, ticked file by path with its version and sums their
 * sizes.
 */
#include "u_replace_preview.h"

#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "u_match_preview.h"
#include "u_task_log.h"
#include "u_task_record.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace {

// A preview writes a line for every file it lists: its numbers are put in
// place, not formatted through the C library and strings of their own.
template <typename T>
void AppendNumber(std::string& line, T value)
{
    // 24 chars hold any 64-bit integer with its sign; the ptr from to_chars marks the end of the
    // digits.
    char digits[24];
    line.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// "seconds.nanoseconds", the nanoseconds in nine digits.
void AppendTime(std::string& line, std::int64_t seconds, std::int64_t nanoseconds)
{
    AppendNumber(line, seconds);
    line += '.';
    char digits[24];
    char* const end = std::to_chars(digits, digits + sizeof digits, nanoseconds).ptr;
    // Pads the nanoseconds to nine digits. 5000 has four digits, so five zeros are added, and 12 s
    // with 5000 ns becomes "12.000005000".
    line.append(static_cast<std::size_t>(std::max<std::ptrdiff_t>(9 - (end - digits), 0)), '0');
    line.append(digits, end);
}

template <typename T>
bool Number(std::string_view text, T& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Accepts only text that is a number throughout, so "12x" or an empty field fails.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseTime(std::string_view text, std::int64_t& seconds, std::int64_t& nanoseconds)
{
    // Splits at the first dot. Leading zeros parse as usual, so "12.000005000" reads back as 12
    // and 5000.
    const std::size_t dot = text.find('.');
    return dot != std::string_view::npos && Number(text.substr(0, dot), seconds)
        && Number(text.substr(dot + 1), nanoseconds);
}

TFileError PreviewError(const std::string& folder, const std::string& reason)
{
    return TFileError("无法读取预览结果", folder, reason);
}

} // namespace

std::string PreviewPageFileName(std::int32_t page)
{
    return "preview_" + ResultPageFileName(page);
}

std::string FormatPreviewLine(const TResultRecord& record)
{
    const TFileVersion& v = record.version;
    std::string line;
    // Reserved up front to spare reallocations while appending.
    line.reserve(96);
    AppendNumber(line, record.replacements);
    line += '|';
    AppendNumber(line, v.dev);
    line += '|';
    AppendNumber(line, v.ino);
    line += '|';
    AppendNumber(line, v.size);
    line += '|';
    AppendTime(line, v.mtimeSec, v.mtimeNsec);
    line += '|';
    AppendTime(line, v.ctimeSec, v.ctimeNsec);
    return line;
}

bool ParsePreviewLine(std::string_view line, std::int64_t& replacements, TFileVersion& version)
{
    std::vector<std::string> fields;
    SplitAtSeparator(line, "|", fields);
    // Needs exactly six fields, each parsed whole, in the order FormatPreviewLine writes them.
    return fields.size() == 6 && Number(fields[0], replacements) && Number(fields[1], version.dev)
        && Number(fields[2], version.ino) && Number(fields[3], version.size)
        && ParseTime(fields[4], version.mtimeSec, version.mtimeNsec)
        && ParseTime(fields[5], version.ctimeSec, version.ctimeNsec);
}

TFileVersion FileVersionOf(const struct stat& st)
{
    TFileVersion version;
    version.dev = static_cast<std::uint64_t>(st.st_dev);
    version.ino = static_cast<std::uint64_t>(st.st_ino);
    version.size = static_cast<std::int64_t>(st.st_size);
    // st_mtim and st_ctim also carry the nanosecond parts.
    version.mtimeSec = st.st_mtim.tv_sec;
    version.mtimeNsec = st.st_mtim.tv_nsec;
    version.ctimeSec = st.st_ctim.tv_sec;
    version.ctimeNsec = st.st_ctim.tv_nsec;
    return version;
}

TPreviewSelection::TPreviewSelection(const std::string& previewFolder, const TPreviewTicks& ticks)
{
    TTaskRecord record;
    // Only a complete task record flagged as a preview is accepted.
    if (ReadTaskRecord(previewFolder, record) != TRecordStatus::Whole || !record.request.preview)
        throw PreviewError(previewFolder, "这不是一个完整的预览任务");
    // Pages are numbered from 1 and read until one is missing (ENOENT); any other read error
    // propagates.
    for (std::int32_t page = 1;; ++page) {
        std::vector<std::string> lines;
        try {
            lines = ReadResultPage(previewFolder, page);
        } catch (const TFileError& error) {
            if (error.ErrorCode() == ENOENT)
                break;
            throw;
        }
        const std::vector<std::string> files = ReadPageFile(AddTrailingSlash(previewFolder)
                                                            + PreviewPageFileName(page));
        // The result page and the preview page must match line for line.
        if (files.size() != lines.size())
            throw PreviewError(previewFolder, "第" + std::to_string(page) + "页的记录不完整");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const TResultLineFields fields = ParseResultLine(lines[i], pmReplace);
            TPreviewFile file;
            std::int64_t replacements = 0;
            if (!Number(fields.number, file.number) || !ParsePreviewLine(files[i], replacements, file.version))
                throw PreviewError(previewFolder, "第" + std::to_string(page) + "页的记录已损坏");
            // Failed records and unticked files are left out. Both lines are parsed first, so a
            // damaged line throws even when its file is skipped.
            if (fields.outcome != TResultOutcome::Success || !ticks.Ticked(file.number))
                continue;
            file.kind = EncodingKindOfName(fields.encoding);
            // A negative size adds nothing.
            m_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(file.version.size, 0));
            // A path listed twice keeps its later record, yet both sizes count in m_bytes.
            m_files.insert_or_assign(fields.path, file);
        }
    }
}

TPreviewFile* TPreviewSelection::Find(const std::string& path)
{
    const auto found = m_files.find(path);
    // The pointer stays valid for the selection's life, since the map is filled only in the
    // constructor.
    return found == m_files.end() ? nullptr : &found->second;
}

std::vector<std::pair<std::string, TPreviewFile>> TPreviewSelection::Unmet() const
{
    std::vector<std::pair<std::string, TPreviewFile>> unmet;
    for (const auto& [path, file] : m_files)
        if (!file.met)
            unmet.emplace_back(path, file);
    // m_files is unordered, so the unmet files are sorted by record number.
    std::sort(unmet.begin(), unmet.end(),
              [](const auto& a, const auto& b) { return a.second.number < b.second.number; });
    return unmet;
}
