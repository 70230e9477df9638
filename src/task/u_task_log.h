#pragma once

#include "u_task.h"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// The journals that a replace task and its undo keep in the task log folder.
inline constexpr const char* kReplaceJournalName = "replace.journal";
inline constexpr const char* kUndoJournalName = "undo.journal";

// The task log folder of a task started at `start`: `logsFolder` (without a
// trailing "/"), "/" and the local time as "yyyyMMdd_HHmmss".
std::string TaskLogFolderPath(const std::string& logsFolder, std::time_t start);

// Creates the task log folder of a task started at `start`, with a missing
// logs folder, and returns its path. A folder is never shared: when the one
// of that second exists, the next free second is taken. When no folder can
// be made, the path of the first is returned; writing a page then fails.
std::string CreateTaskLogFolder(const std::string& logsFolder, std::time_t start);

// Where a task log folder is: the logs folder that holds it ("." for a bare
// name) and its own name; "/"s at its end are passed over.
struct TTaskLogPlace
{
    std::string logsFolder;
    std::string name;
};
TTaskLogPlace PlaceOfTaskLogFolder(const std::string& taskLogFolder);

// "000001.txt" for page 1.
std::string ResultPageFileName(std::int32_t page);

// `text` with "|", CR and LF made spaces, so that it fits in one field of a
// result line.
std::string ResultFieldText(std::string text);

// The text of an outcome in result page and undo result files, and in the
// result list: "成功", "失败", "已恢复", "已被修改", "无需恢复", "未处理",
// "无需转换"; empty for None.
const char* ResultOutcomeText(TResultOutcome outcome);
// The outcome of such a text; None for any other.
TResultOutcome ResultOutcomeOfText(std::string_view text);

// One line of a result page file, without its LF:
//   find:    number|result|encoding|path
//   replace: number|result|encoding|path|reason
// The encoding of a conversion's file converted (or, previewed, to convert)
// is the old and the new one, "ANSI→UTF8无Bom" (RecordEncodingText).
// A path holding CR or LF (or beginning with byte 0x01) could not stand on
// one line; it is written as 0x01 followed by the path with "%" as "%25",
// CR as "%0D", LF as "%0A" and 0x01 as "%01". Every other path is written
// unchanged.
std::string FormatResultLine(TProcessMode mode, const TResultRecord& record);

// Between the old and the new encoding of a converted file.
inline constexpr std::string_view kEncodingArrow = "→";
// The encoding of a record as lines and lists show it: the kind's name, and
// with a new kind the arrow and its name.
std::string RecordEncodingText(TEncodingKind kind, TEncodingKind newKind);

// One line of an undo result file, without its LF:
//   number|outcome|path|reason
// with the path written as in a result line.
std::string FormatUndoLine(const TResultRecord& record);

// The fields of an undo result line: number, outcome, path and reason (the
// last after the last "|", so that paths with "|" read back whole).
struct TUndoLineFields
{
    std::string number;
    std::string outcome;
    std::string path;
    std::string reason;
};
TUndoLineFields ParseUndoLine(std::string_view line);

// The fields of a result line, for the pager. The path is everything
// between the third "|" and, in replace mode, the last one, so paths that hold
// "|" read back whole. A short line gives the fields it has.
struct TResultLineFields
{
    std::string number;
    TResultOutcome outcome = TResultOutcome::None;
    std::string encoding;
    std::string newEncoding; // a converted file's, after the arrow
    std::string path;
    std::string reason;
};
TResultLineFields ParseResultLine(std::string_view line, TProcessMode mode);

// The bytes of a result page or undo result file: UTF-8 mark, then every
// line followed by LF.
std::string ResultFileBytes(const std::vector<std::string>& lines);

// Writes a page file whole, of ResultFileBytes. It
// gets its name only when complete, so a reader never meets half a page, and
// it never replaces a file of that name. Throws TFileError.
void WriteResultPage(const std::string& taskLogFolder, std::int32_t page, const std::vector<std::string>& lines);
// The same at `path`.
void WritePageFile(const std::string& path, const std::vector<std::string>& lines);

// The lines of a page file (mark skipped; CR, LF and CR LF end lines).
// Throws TFileError.
std::vector<std::string> ReadResultPage(const std::string& taskLogFolder, std::int32_t page);
// The same at `path`.
std::vector<std::string> ReadPageFile(const std::string& path);
