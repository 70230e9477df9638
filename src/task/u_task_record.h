#pragma once

#include "common/tuvik_file.h"
#include "u_task.h"
#include "u_undo.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The record of a task in its task log folder: what was asked, how it ended,
// and what each undo of it did. It is written whole (a new file renamed into
// place) at the task's start, at its end and after each undo.
inline constexpr const char* kTaskRecordName = "task.ini";

// How a task or an undo ended.
enum class TRunEnd { Completed, Stopped, Failed };
// "完成", "已停止", "失败".
const char* RunEndName(TRunEnd end);

struct TUndoRecord
{
    std::time_t started = 0;
    std::time_t ended = 0;
    std::int32_t elapsedMilliseconds = 0;
    TUndoCounts counts;
    TRunEnd end = TRunEnd::Completed;
    std::string error;
    std::string resultFile; // its name in the task log folder: undo.txt, undo_2.txt, ...
};

struct TTaskRecord
{
    TTaskRequest request;
    // The task's folder as the walk and the journal took it: absolute, links
    // resolved, ending in "/". Empty where it is not known.
    std::string root;
    std::time_t started = 0;
    std::string program; // "zerafin-cli 1.0"

    // The end, once the task has ended.
    bool ended = false;
    std::time_t endedAt = 0;
    TTaskCounts counts;
    std::int32_t elapsedMilliseconds = 0;
    TRunEnd end = TRunEnd::Completed;
    std::string error;

    std::vector<TUndoRecord> undos; // in the order they ran
};

// A text as one value of the record file: every byte that is not printable
// UTF-8 (control characters, bytes of no valid sequence), "\" and the blanks
// at either end are written as escapes ("\\", "\n", "\r", "\t", "\xHH"), so
// that the value is one line and reads back exactly.
std::string EscapeRecordText(std::string_view text);
// The text of an escaped value; nothing when it holds an escape that
// EscapeRecordText does not write.
std::optional<std::string> UnescapeRecordText(std::string_view value);

// The encoding choice as the command line and the record name it: "auto",
// "ansi", "utf8-bom", "utf8", "utf16be", "utf16le", for the forced kind of a
// request (ekNone: detect each file).
const char* EncodingOptionName(TEncodingKind forcedKind);
// The names of a conversion's target encodings, as the runner's and the
// command line's --to and the task's record take them: "utf8", "utf8-bom",
// "gbk", "utf16le", "utf16be"; empty for any other kind.
const char* ConvertTargetName(TEncodingKind kind);
bool ConvertTargetOfName(std::string_view name, TEncodingKind& kind);
// A conversion's source kinds (TTaskRequest::convertFrom) as those names
// separated by ","; empty for 0 (every kind), which the reading refuses as
// it refuses an unknown name.
std::string ConvertSourcesText(std::uint32_t kinds);
bool ConvertSourcesOfText(std::string_view text, std::uint32_t& kinds);
// The forced kind of such a name; false for another name.
bool EncodingKindOfOption(std::string_view name, TEncodingKind& forcedKind);

// Writes the record file of `taskLogFolder` whole. Throws TFileError.
void WriteTaskRecord(const std::string& taskLogFolder, const TTaskRecord& record);

enum class TRecordStatus {
    Whole,   // read, every value as written
    Missing, // no record file (a folder made before there was one)
    Damaged, // a record file that could not be read, or not every value of it
};

// Reads the record file of `taskLogFolder` into `record`. A damaged file
// gives what could be read of it; nothing is thrown.
TRecordStatus ReadTaskRecord(const std::string& taskLogFolder, TTaskRecord& record);

// Adds an undo to the record file of `taskLogFolder`, keeping what it holds.
// A folder without one gets a record that holds only the undo. Throws
// TFileError.
void AddUndoToTaskRecord(const std::string& taskLogFolder, const TUndoRecord& undo);

// The local time as "yyyy-MM-dd HH:mm:ss".
std::string FormatLocalTime(std::time_t time);

// Keeps the record of a task while it runs, on the task's thread: written
// when it begins and when it ends. For the run the task log folder is
// locked (flock), so that a reader tells a task that runs from one that was
// cut off. A record that cannot be written is passed over: the pages and
// the journal still tell the task.
class TTaskRecordKeeper
{
public:
    TTaskRecordKeeper(std::string taskLogFolder, TTaskRecord record);

    // `root`: the task's folder as the walk takes it.
    void Begin(const std::string& root);
    void End(const TTaskCounts& counts, bool stopped, const std::string& error, const std::string& pageWriteError,
             std::int32_t elapsedMilliseconds);

private:
    void Write();

    const std::string m_taskLogFolder;
    TTaskRecord m_record;
    TFd m_lock;
};

// Whether a run holds the lock of the task log folder: its task is running.
bool TaskLogFolderInUse(const std::string& taskLogFolder);
