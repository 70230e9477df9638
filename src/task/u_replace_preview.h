#pragma once

#include "u_task.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

// A preview of a replace keeps, beside each result page file, a page of what
// it read of each listed file, one line per record in the same order:
//   replacements|device|inode|size|mtime|ctime
// with the times as seconds "." nanoseconds. A file that would fail has its
// line too (0 replacements). It keeps nothing of a file's new content: the
// preview pane makes that again when it shows a file.
std::string PreviewPageFileName(std::int32_t page); // "preview_000001.txt"
std::string FormatPreviewLine(const TResultRecord& record);
// False for a line that is not one of those.
bool ParsePreviewLine(std::string_view line, std::int64_t& replacements, TFileVersion& version);

TFileVersion FileVersionOf(const struct stat& st);

// The files of a preview that the user ticked: every file that a replace
// could rewrite, but those whose record numbers are in `flipped`; with
// `all` false, only those.
struct TPreviewTicks
{
    bool all = true;
    std::set<std::int32_t> flipped;

    bool Ticked(std::int32_t number) const { return all != (flipped.count(number) != 0); }
};

// A ticked file, as the preview listed it.
struct TPreviewFile
{
    std::int32_t number = 0;
    TEncodingKind kind = ekNone;
    TFileVersion version;
    bool met = false; // the replace has reached it
};

// The ticked files of a preview, by their paths as its records name them.
class TPreviewSelection
{
public:
    // Reads the pages of the preview in `previewFolder`. Throws TFileError
    // when the folder holds no preview, or its pages cannot be read whole.
    TPreviewSelection(const std::string& previewFolder, const TPreviewTicks& ticks);

    TPreviewFile* Find(const std::string& path);
    std::size_t Size() const { return m_files.size(); }
    // The bytes of the ticked files as they were read.
    std::uint64_t Bytes() const { return m_bytes; }
    // The ticked files not met, by record number.
    std::vector<std::pair<std::string, TPreviewFile>> Unmet() const;

private:
    std::unordered_map<std::string, TPreviewFile> m_files;
    std::uint64_t m_bytes = 0;
};

// Why a ticked file is not rewritten: it is not the file the preview read.
inline constexpr const char* kChangedSincePreviewReason = "预览后文件已被修改";
