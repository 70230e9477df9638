#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The program's list files (histories and the mask file): UTF-8, one entry
// per line. Read: LF, CR LF and CR end lines, a leading mark is skipped, a
// final line end adds no entry. Written: every line ends in LF, with the mark
// first only when asked for (a list read from a marked file).
struct TListFile
{
    std::vector<std::string> entries;
    bool hasBom = false;
    // A message that says what was left unread; empty when the file was read
    // whole.
    std::string unread;
};

// The settings, history and mask files are read up to this size: a file
// made huge by accident or on purpose must not hold up the start. The
// rest of a bigger one is left unread, and a message says so.
constexpr std::size_t kSettingsReadLimit = std::size_t{4} << 20;

// Returns false, with an empty list, when the file does not exist. Throws
// TFileError when it exists but cannot be read. Reads at most `maxEntries`
// entries (and kSettingsReadLimit bytes; the last line cut by the limit is
// left out), and no more of the file than they need.
bool ReadListFile(const std::string& path, TListFile& list, std::size_t maxEntries = SIZE_MAX);
// Writes the file whole or not at all. Throws TFileError.
void WriteListFile(const std::string& path, const std::vector<std::string>& entries, bool withBom);

// The masks listed while there is no mask file.
inline constexpr const char* kBuiltInMasks[] = {"*.asp", "*.aspx", "*.cs", "*.css",  "*.csv", "*.htm", "*.html",
                                                "*.ini", "*.java", "*.js", "*.json", "*.jsp", "*.php", "*.sql",
                                                "*.tpl", "*.txt",  "*.vb", "*.vbs",  "*.xml", "*.pas"};

// Entries a history keeps.
constexpr std::size_t kHistorySize = 10;
// Entries of a history that are read and shown: one written by hand may hold
// more than kHistorySize, but not without end.
constexpr std::size_t kHistoryReadLimit = 100;
// The history after recording `text`: every earlier copy (exact comparison)
// removed, `text` first, at most kHistorySize entries. A text with a line
// break (CR or LF) cannot be one line of a list file and would come back as
// two entries: the history stays as it is.
std::vector<std::string> RecordHistoryEntry(std::vector<std::string> entries, const std::string& text);

// The masks named by a SelectedExtension value: a piece ends at "|", CR or
// LF; empty pieces are dropped; a single or double quote opens a stretch,
// closed by the next lone occurrence of the same quote, in which "|" does not
// split (a doubled quote does not close it); quotes stay in the piece.
std::vector<std::string> SplitSelectedExtension(std::string_view value);

// The settings file: an INI file. Section and entry names match without
// regard to ASCII case; blanks around names and values are ignored when
// reading. Writing keeps every line it does not change, in its place; a new
// entry goes to the end of its section, a new section to the end of the file.
class TIniFile
{
public:
    // A missing file reads as empty. Throws TFileError when it exists but
    // cannot be read.
    explicit TIniFile(std::string path);

    // A message that says what was left unread (see kSettingsReadLimit);
    // empty when the file was read whole. Such a file is never written.
    const std::string& Unread() const { return m_unread; }

    std::string ReadString(std::string_view section, std::string_view name, std::string_view defaultValue) const;
    void WriteString(std::string_view section, std::string_view name, std::string_view value);
    // Writes the file whole or not at all: UTF-8, LF line ends, the mark only
    // when the file read had one. Throws TFileError, also for a file that was
    // not read whole, whose rest would be lost.
    void UpdateFile() const;

private:
    // [begin, end) of a section's lines after its header; begin == npos when
    // the section is missing.
    std::pair<std::size_t, std::size_t> FindSection(std::string_view section) const;
    std::size_t FindEntry(std::size_t begin, std::size_t end, std::string_view name) const;

    std::string m_path;
    std::vector<std::string> m_lines;
    bool m_hasBom = false;
    std::string m_unread;
};

// The settings file's section and entries.
inline constexpr const char* kSettingsSection = "QuorinReplace";
inline constexpr const char* kContainSubFolderEntry = "ContainSubFloder";
inline constexpr const char* kMatchCaseEntry = "MatchCase";
inline constexpr const char* kDeleteLogsFileEntry = "DeleteLogsFile";
inline constexpr const char* kSelectedExtensionEntry = "SelectedExtension";
// Added later: a file without them reads as unticked.
inline constexpr const char* kRegularExpressionEntry = "RegularExpression";
inline constexpr const char* kWholeWordEntry = "WholeWord";
inline constexpr const char* kReplaceReadOnlyEntry = "ReplaceReadOnlyFiles";
// The text of "排除"; a file without it reads as empty.
inline constexpr const char* kExcludeNamesEntry = "ExcludeNames";
