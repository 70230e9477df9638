/*
 * Reads and writes settings kept as lines of text: plain list files such as histories, and an INI
 * file held whole in memory. ReadLines reads in growing pieces up to an entry count and
 * kSettingsReadLimit bytes, strips a UTF-8 BOM and records in `unread` what it left out.
 * WriteLines rewrites the whole file through WriteFileReplacing. TIniFile loads its lines in the
 * constructor, and ReadString and WriteString look up sections and keys without regard to ASCII
 * case and edit only the memory copy. UpdateFile must be called for the changes to reach the file.
 */
#include "u_settings.h"

#include "common/tuvik_file.h"
#include "common/tuvik_utf8.h"
#include "encoding/tuvik_text_encoding.h"

#include <algorithm>
#include <cerrno>
#include <optional>

namespace {

// Only spaces and tabs are trimmed; a line of nothing but blanks gives an empty view.
std::string_view Trim(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Only A–Z are folded, so names with other bytes, such as UTF-8 text, must match exactly.
bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// The name inside the brackets is trimmed too, so "[ Main ]" gives "Main"; "[]" counts as a header
// with an empty name.
bool IsSectionHeader(std::string_view line, std::string_view* name = nullptr)
{
    const std::string_view trimmed = Trim(line);
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']')
        return false;
    if (name)
        *name = Trim(trimmed.substr(1, trimmed.size() - 2));
    return true;
}

std::string Megabytes(std::size_t bytes)
{
    // Rounds down: 1.5 MiB shows as "1 MB".
    return std::to_string(bytes >> 20) + " MB";
}

// Reads a file of lines, at most `maxEntries` of them and kSettingsReadLimit
// bytes; false when it does not exist. `unread` says what was left unread.
bool ReadLines(const std::string& path, std::vector<std::string>& lines, bool& hasBom, std::size_t maxEntries,
               std::string& unread)
{
    lines.clear();
    hasBom = false;
    unread.clear();
    std::optional<TFileReader> reader;
    try {
        reader.emplace(path);
    } catch (const TFileError& error) {
        if (error.ErrorCode() == ENOENT)
            return false;
        throw;
    }
    // Growing pieces until the entries asked for are in (and the start of one
    // more, which tells that there are more), the file ends, or the limit is
    // passed by a byte.
    std::string bytes;
    std::size_t lineEnds = 0;
    std::size_t scanned = 0;
    bool ended = false;
    while (!ended && lineEnds <= maxEntries && bytes.size() <= kSettingsReadLimit) {
        const std::size_t old = bytes.size();
        // Each piece doubles the buffer, starting at 65536 bytes, but never past the limit plus
        // one byte; that extra byte is how a file longer than the limit is noticed.
        bytes.resize(std::min(std::max<std::size_t>(old * 2, 65536), kSettingsReadLimit + 1));
        const std::size_t got = reader->Read(bytes.data() + old, bytes.size() - old);
        bytes.resize(old + got);
        ended = got == 0;
        for (; scanned < bytes.size(); ++scanned) {
            if (bytes[scanned] == '\n') {
                ++lineEnds;
            } else if (bytes[scanned] == '\r') {
                // `scanned` is left on this CR so that the next pass counts it together with the
                // byte that follows.
                if (scanned + 1 == bytes.size() && !ended)
                    break; // an LF may follow in the next piece
                // CRLF is counted once, at its LF; a lone CR counts as a line end of its own.
                if (scanned + 1 == bytes.size() || bytes[scanned + 1] != '\n')
                    ++lineEnds;
            }
        }
    }
    std::string_view text(bytes);
    // Only the byte limit can end the loop in this state, since the entry count was not reached
    // and the file did not end.
    if (!ended && lineEnds <= maxEntries) {
        // Past the limit: up to the last whole line within it.
        text = text.substr(0, kSettingsReadLimit);
        const std::size_t end = text.find_last_of("\r\n");
        // A partial last line is dropped; with no line end within the limit nothing at all is
        // kept.
        text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
        unread = "文件“" + path + "”超过 " + Megabytes(kSettingsReadLimit) + "，只读取了前 "
            + Megabytes(kSettingsReadLimit);
    }
    if (text.starts_with(kUtf8Bom)) {
        hasBom = true;
        text.remove_prefix(kUtf8Bom.size());
    }
    SplitLines(text, lines);
    // When both limits apply, this message replaces the one about size.
    if (lines.size() > maxEntries) {
        lines.resize(maxEntries);
        unread = "文件“" + path + "”的条目太多，只读取了前 " + std::to_string(maxEntries) + " 条";
    }
    return true;
}

void WriteLines(const std::string& path, const std::vector<std::string>& lines, bool withBom)
{
    // Every line is ended with a lone LF, so CRLF files come back with LF, and the BOM is kept
    // only when it was read.
    std::string bytes = withBom ? std::string(kUtf8Bom) : std::string();
    for (const std::string& line : lines) {
        bytes += line;
        bytes += '\n';
    }
    WriteFileReplacing(path, bytes);
}

} // namespace

bool ReadListFile(const std::string& path, TListFile& list, std::size_t maxEntries)
{
    return ReadLines(path, list.entries, list.hasBom, maxEntries, list.unread);
}

void WriteListFile(const std::string& path, const std::vector<std::string>& entries, bool withBom)
{
    WriteLines(path, entries, withBom);
}

std::vector<std::string> RecordHistoryEntry(std::vector<std::string> entries, const std::string& text)
{
    // An entry must fit on one line, so text with a line break leaves the history unchanged.
    if (text.find_first_of("\r\n") != std::string::npos)
        return entries;
    // A repeat moves to the front: recording "b" in ["a","b","c"] gives ["b","a","c"], then the
    // list is cut to kHistorySize.
    std::erase(entries, text);
    entries.insert(entries.begin(), text);
    if (entries.size() > kHistorySize)
        entries.resize(kHistorySize);
    return entries;
}

// Splits on "|", CR or LF outside quotes and keeps the quotes in each piece, so `*.txt|'a|b'`
// gives "*.txt" and "'a|b'"; empty pieces are dropped, and an unclosed quote takes in the rest of
// the value.
std::vector<std::string> SplitSelectedExtension(std::string_view value)
{
    std::vector<std::string> pieces;
    std::string piece;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote != 0) {
            piece += c;
            if (c == quote) {
                if (i + 1 < value.size() && value[i + 1] == quote)
                    piece += value[++i]; // a doubled quote stays inside
                else
                    quote = 0;
            }
        } else if (c == '|' || c == '\r' || c == '\n') {
            if (!piece.empty())
                pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            if (c == '\'' || c == '"')
                quote = c;
            piece += c;
        }
    }
    if (!piece.empty())
        pieces.push_back(std::move(piece));
    return pieces;
}

TIniFile::TIniFile(std::string path)
    : m_path(std::move(path))
{
    // There is no entry cap, but the byte limit still applies; a missing file leaves no lines, and
    // any other read error leaves the constructor as an exception.
    ReadLines(m_path, m_lines, m_hasBom, SIZE_MAX, m_unread);
}

// Only the first matching section is used; the result is the half-open range of its body lines, or
// a pair of npos when it is absent.
std::pair<std::size_t, std::size_t> TIniFile::FindSection(std::string_view section) const
{
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        std::string_view name;
        if (!IsSectionHeader(m_lines[i], &name) || !SameName(name, section))
            continue;
        std::size_t end = i + 1;
        while (end < m_lines.size() && !IsSectionHeader(m_lines[end]))
            ++end;
        return {i + 1, end};
    }
    return {std::string::npos, std::string::npos};
}

std::size_t TIniFile::FindEntry(std::size_t begin, std::size_t end, std::string_view name) const
{
    // Lines without "=" are skipped, and the first matching key wins.
    for (std::size_t i = begin; i < end; ++i) {
        const std::string_view line = m_lines[i];
        const std::size_t equals = line.find('=');
        if (equals != std::string_view::npos && SameName(Trim(line.substr(0, equals)), name))
            return i;
    }
    return std::string::npos;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view name, std::string_view defaultValue) const
{
    const auto [begin, end] = FindSection(section);
    if (begin == std::string::npos)
        return std::string(defaultValue);
    const std::size_t at = FindEntry(begin, end, name);
    if (at == std::string::npos)
        return std::string(defaultValue);
    const std::string_view line = m_lines[at];
    // The value starts after the first "=", so "a = b=c" gives "b=c".
    return std::string(Trim(line.substr(line.find('=') + 1)));
}

void TIniFile::WriteString(std::string_view section, std::string_view name, std::string_view value)
{
    auto [begin, end] = FindSection(section);
    // A missing section is appended at the end of the file, after a blank line if the last line is
    // not empty.
    if (begin == std::string::npos) {
        if (!m_lines.empty() && !Trim(m_lines.back()).empty())
            m_lines.emplace_back(); // an empty line between sections
        m_lines.push_back("[" + std::string(section) + "]");
        begin = end = m_lines.size();
    }
    const std::size_t at = FindEntry(begin, end, name);
    if (at != std::string::npos) {
        const std::string_view line = m_lines[at];
        // The key keeps its spelling from the file, and the new value is stored as given.
        m_lines[at] = std::string(Trim(line.substr(0, line.find('=')))) + "=" + std::string(value);
        return;
    }
    // After the section's last line that is not empty.
    std::size_t insert = end;
    // Trailing blank lines are stepped over, so a new key sits right after the section's last
    // entry.
    while (insert > begin && Trim(m_lines[insert - 1]).empty())
        --insert;
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insert), std::string(name) + "=" + std::string(value));
}

void TIniFile::UpdateFile() const
{
    // A partial read would lose the unread part if the file were rewritten, so the write is
    // refused.
    if (!m_unread.empty())
        throw TFileError("无法写入文件", m_path, "文件没有读完，改写会丢掉没有读到的内容");
    WriteLines(m_path, m_lines, m_hasBom);
}
