/*
 * Names, creates and locates task log folders, and writes and reads the line-based result page and
 * undo result files kept in them. The Format functions join fields with "|" and escape only a path
 * that could not stay on one line. The Parse functions split such lines back, taking the reason
 * after the last "|", so a path may itself hold "|". ResultFileBytes frames lines with the UTF-8
 * mark and LF endings; WritePageFile hands those bytes to CreateFileExclusive, and ReadPageFile
 * strips the mark and splits the lines again. Outcome texts convert both ways through
 * ResultOutcomeText and ResultOutcomeOfText.
 */
#include "u_task_log.h"

#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "common/tuvik_utf8.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A field that begins with this byte is read as escaped, so a raw path that begins with it must be
// escaped as well.
constexpr char kEscapeMark = '\x01';

// A "|" alone never forces escaping; the parsers cope with it by splitting the reason off at the
// last "|".
bool NeedsEscape(std::string_view path)
{
    return path.find_first_of("\r\n") != std::string_view::npos || (!path.empty() && path[0] == kEscapeMark);
}

// "%" is escaped too, so that a literal "%0A" in a path cannot be read back as LF: "a%0A" followed
// by LF is written as the mark and "a%250A%0A".
std::string EscapePath(std::string_view path)
{
    std::string escaped(1, kEscapeMark);
    for (const char c : path) {
        switch (c) {
        case '%': escaped += "%25"; break;
        case '\r': escaped += "%0D"; break;
        case '\n': escaped += "%0A"; break;
        case kEscapeMark: escaped += "%01"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// Returns -1 for a non-hex character, so one call both checks a digit and gives its value.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Starts at index 1 to skip the mark. A "%" not followed by two hex digits is kept as it is, so a
// field the writer did not produce still reads.
std::string UnescapePath(std::string_view field)
{
    std::string path;
    for (std::size_t i = 1; i < field.size(); ++i) {
        if (field[i] == '%' && i + 2 < field.size() && HexValue(field[i + 1]) >= 0 && HexValue(field[i + 2]) >= 0) {
            path += static_cast<char>(HexValue(field[i + 1]) * 16 + HexValue(field[i + 2]));
            i += 2;
        } else {
            path += field[i];
        }
    }
    return path;
}

} // namespace

// Uses local time, so folder names follow the machine's time zone; strftime fills at most 31 bytes
// here.
std::string TaskLogFolderPath(const std::string& logsFolder, std::time_t start)
{
    std::tm local{};
    localtime_r(&start, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return logsFolder + "/" + stamp;
}

std::string CreateTaskLogFolder(const std::string& logsFolder, std::time_t start)
{
    // Not writable by others whatever the umask: their journals are used
    // only then.
    ForceDirectories(logsFolder, 0755);
    // An hour of seconds: far more tasks than can start in one second.
    for (std::time_t second = start; second < start + 3600; ++second) {
        // mkdir either creates the folder or fails, so two tasks starting in the same second
        // cannot both take one name.
        const std::string path = TaskLogFolderPath(logsFolder, second);
        if (::mkdir(path.c_str(), 0755) == 0)
            return path;
        // Any other error, such as no rights, would repeat for every later name, so the search
        // stops.
        if (errno != EEXIST)
            break;
    }
    return TaskLogFolderPath(logsFolder, start);
}

// "/var/x/" gives "/var" and "x", "/x" gives "/" and "x", and a bare "x" gives "." and "x". A lone
// "/" is kept whole and gives "/" and an empty name.
TTaskLogPlace PlaceOfTaskLogFolder(const std::string& taskLogFolder)
{
    std::string folder = taskLogFolder;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::size_t slash = folder.rfind('/');
    return TTaskLogPlace{slash == std::string::npos ? "."
                             : slash == 0           ? "/"
                                                    : folder.substr(0, slash),
                         folder.substr(slash + 1)};
}

std::string ResultFieldText(std::string text)
{
    for (char& c : text) {
        if (c == '|' || c == '\r' || c == '\n')
            c = ' ';
    }
    return text;
}

// "%.6d" pads to at least six digits; page 1234567 still gets all seven.
std::string ResultPageFileName(std::int32_t page)
{
    char name[32];
    std::snprintf(name, sizeof name, "%.6d.txt", page);
    return name;
}

// None, and any value outside the cases, falls through to the empty text.
const char* ResultOutcomeText(TResultOutcome outcome)
{
    switch (outcome) {
    case TResultOutcome::None: break;
    case TResultOutcome::Success: return "成功";
    case TResultOutcome::Failure: return "失败";
    case TResultOutcome::Restored: return "已恢复";
    case TResultOutcome::Changed: return "已被修改";
    case TResultOutcome::Unchanged: return "无需恢复";
    case TResultOutcome::NotDone: return "未处理";
    case TResultOutcome::InTarget: return "无需转换";
    }
    return "";
}

// None is not in the list, so an empty or unknown text maps to None by falling out of the loop.
TResultOutcome ResultOutcomeOfText(std::string_view text)
{
    for (const TResultOutcome outcome :
         {TResultOutcome::Success, TResultOutcome::Failure, TResultOutcome::Restored, TResultOutcome::Changed,
          TResultOutcome::Unchanged, TResultOutcome::NotDone, TResultOutcome::InTarget}) {
        if (text == ResultOutcomeText(outcome))
            return outcome;
    }
    return TResultOutcome::None;
}

// The reason comes last in replace mode, so ParseResultLine can split it off at the last "|" even
// when the path holds "|".
std::string FormatResultLine(TProcessMode mode, const TResultRecord& record)
{
    std::string line = std::to_string(record.number);
    line += '|';
    line += ResultOutcomeText(record.outcome);
    line += '|';
    line += RecordEncodingText(record.kind, record.newKind);
    line += '|';
    line += NeedsEscape(record.path) ? EscapePath(record.path) : record.path;
    if (mode == pmReplace) {
        line += '|';
        line += record.reason;
    }
    return line;
}

std::string RecordEncodingText(TEncodingKind kind, TEncodingKind newKind)
{
    std::string text = TTuvikTextEncoding::GetEncodingKindName(kind);
    if (newKind != ekNone)
        text.append(kEncodingArrow).append(TTuvikTextEncoding::GetEncodingKindName(newKind));
    return text;
}

// Unlike a result line, the reason field is always written, whatever the mode.
std::string FormatUndoLine(const TResultRecord& record)
{
    std::string line = std::to_string(record.number);
    line += '|';
    line += ResultOutcomeText(record.outcome);
    line += '|';
    line += NeedsEscape(record.path) ? EscapePath(record.path) : record.path;
    line += '|';
    line += record.reason;
    return line;
}

// "3|成功|a|b|why" gives number "3", outcome "成功", path "a|b" and reason "why"; "3|x|p" has no bar
// after the path, so its path is "p" and its reason is empty.
TUndoLineFields ParseUndoLine(std::string_view line)
{
    TUndoLineFields fields;
    std::size_t bar = line.find('|');
    fields.number = line.substr(0, bar);
    if (bar == std::string_view::npos)
        return fields;
    line.remove_prefix(bar + 1);
    bar = line.find('|');
    fields.outcome = line.substr(0, bar);
    if (bar == std::string_view::npos)
        return fields;
    line.remove_prefix(bar + 1);
    const std::size_t last = line.rfind('|');
    if (last != std::string_view::npos) {
        fields.reason = line.substr(last + 1);
        line = line.substr(0, last);
    }
    fields.path = !line.empty() && line[0] == kEscapeMark ? UnescapePath(line) : std::string(line);
    return fields;
}

// number, result and encoding are taken up to a "|" each. When a bar is missing, that field takes
// the rest and start becomes npos, so no path is read: "7|成功" gives number "7", Success and an
// empty encoding.
TResultLineFields ParseResultLine(std::string_view line, TProcessMode mode)
{
    TResultLineFields fields;
    std::string result;
    std::string* heads[] = {&fields.number, &result, &fields.encoding};
    std::size_t start = 0;
    for (std::string* head : heads) {
        const std::size_t bar = line.find('|', start);
        if (bar == std::string_view::npos) {
            *head = line.substr(start);
            start = bar;
            break;
        }
        *head = line.substr(start, bar - start);
        start = bar + 1;
    }
    fields.outcome = ResultOutcomeOfText(result);
    // The old encoding keeps the text before the arrow, and the new one the text after it.
    if (const std::size_t arrow = fields.encoding.find(kEncodingArrow); arrow != std::string::npos) {
        fields.newEncoding = fields.encoding.substr(arrow + kEncodingArrow.size());
        fields.encoding.resize(arrow);
    }
    if (start == std::string_view::npos)
        return fields;
    std::string_view rest = line.substr(start);
    // In find mode the path is the last field and takes the whole rest, "|"s included.
    if (mode == pmReplace) {
        const std::size_t last = rest.rfind('|');
        if (last != std::string_view::npos) {
            fields.reason = rest.substr(last + 1);
            rest = rest.substr(0, last);
        }
    }
    fields.path = !rest.empty() && rest[0] == kEscapeMark ? UnescapePath(rest) : std::string(rest);
    return fields;
}

// The exact size is known in advance, so the string is reserved once; no lines give only the mark.
std::string ResultFileBytes(const std::vector<std::string>& lines)
{
    std::size_t size = kUtf8Bom.size();
    for (const std::string& line : lines)
        size += line.size() + 1;
    std::string bytes;
    bytes.reserve(size);
    bytes += kUtf8Bom;
    for (const std::string& line : lines) {
        bytes += line;
        bytes += '\n';
    }
    return bytes;
}

void WriteResultPage(const std::string& taskLogFolder, std::int32_t page, const std::vector<std::string>& lines)
{
    WritePageFile(AddTrailingSlash(taskLogFolder) + ResultPageFileName(page), lines);
}

void WritePageFile(const std::string& path, const std::vector<std::string>& lines)
{
    CreateFileExclusive(path, ResultFileBytes(lines));
}

std::vector<std::string> ReadResultPage(const std::string& taskLogFolder, std::int32_t page)
{
    return ReadPageFile(AddTrailingSlash(taskLogFolder) + ResultPageFileName(page));
}

std::vector<std::string> ReadPageFile(const std::string& path)
{
    std::string bytes = ReadFileBytes(path);
    std::string_view text(bytes);
    // Only one leading mark is dropped; any later bytes are kept as text.
    if (text.starts_with(kUtf8Bom))
        text.remove_prefix(kUtf8Bom.size());
    std::vector<std::string> lines;
    SplitLines(text, lines);
    return lines;
}
