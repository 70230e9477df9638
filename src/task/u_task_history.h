#pragma once

#include "u_task_record.h"

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Where a task stands, as the history shows it.
enum class TTaskState {
    Running,      // 进行中: its run holds the folder (or the journal)
    Completed,    // 完成
    Stopped,      // 已停止
    Failed,       // 失败: an error ended it early
    Interrupted,  // 被中断: cut off (killed, a crash) before it ended
    Undoing,      // 撤销中
    Undone,       // 已撤销: an undo put back every file
    PartlyUndone, // 部分撤销: an undo put back some files, or was cut off
    Ended,        // 已结束: a folder without a record whose journal ended
    Unknown,      // 未知: a folder without a record or a journal
};
const char* TaskStateName(TTaskState state);

// One task log folder as the history lists it.
struct TTaskHistoryEntry
{
    std::string name;   // "yyyyMMdd_HHmmss"
    std::string folder; // the task log folder
    // From the record file; where it is missing or damaged, what the pages
    // and the journal show.
    TTaskRecord record;
    TRecordStatus recordStatus = TRecordStatus::Whole;
    TTaskState state = TTaskState::Unknown;
    bool hasJournal = false;      // replace.journal: the task can be undone
    bool journalOpen = false;     // a journal of it did not end cleanly: its run or an undo was cut off
    bool folderGuessed = false;   // the folder is the common folder of the paths listed
    std::int32_t pageCount = 0;   // result page files
    std::int32_t recordCount = 0; // result records (the found count)
    // What the list marks, for the user: a missing or damaged record, an
    // undo cut off; empty when there is nothing to mark.
    std::string note;
};

// Whether `name` is that of a task log folder: "yyyyMMdd_HHmmss".
bool IsTaskLogFolderName(std::string_view name);

// The task log folders of `logsFolder`, newest first. Reads each folder's
// record and looks at its journals; a folder without a record or with a
// damaged one is listed from its pages and journal. Stops early, with what
// it has, when `stop` is requested. A logs folder that is missing lists
// nothing.
std::vector<TTaskHistoryEntry> ListTaskHistory(const std::string& logsFolder, std::stop_token stop = {});
// One task log folder.
TTaskHistoryEntry ReadTaskHistoryEntry(const std::string& taskLogFolder);

// What each undo of the task did with each file, in the order the undos
// ran, as their result files say; paths as the task's records name them.
std::vector<TUndoFileOutcome> ReadUndoOutcomes(const TTaskHistoryEntry& entry);

// Whether the entry's folder, texts or name hold `filter` (ASCII letters
// match either case). An empty filter matches every entry.
bool HistoryEntryMatches(const TTaskHistoryEntry& entry, std::string_view filter);

// Whether the history offers to undo the task: a replace task with a
// journal, neither running nor being undone.
bool CanUndoTask(const TTaskHistoryEntry& entry);

// The task log folder that `task` names on the command line: a name in
// `logsFolder`, a path (it holds "/"), or "last", the newest replace task (a
// preview is none), or with `preview` the newest preview.
// Empty, with `error` set, when there is none.
std::string FindTaskLogFolder(const std::string& logsFolder, const std::string& task, std::string& error,
                              bool preview = false);

// Why the task log folder may not be deleted now, for the user: its task or
// an undo of it runs, or a journal of it did not end cleanly (it may hold
// the only copy of a file's original bytes). Empty when it may.
std::string TaskDeleteRefusal(const std::string& taskLogFolder);
// The same as the history read it, without looking at the folder again.
std::string TaskDeleteRefusal(const TTaskHistoryEntry& entry);
// Deletes the task log folder: every entry directly inside it that is not a
// folder (links are removed, never followed), then the folder. Throws
// TFileError, with the refusal as its reason, when it may not be deleted,
// or when it cannot be (a sub-folder in it, no rights).
void DeleteTaskLogFolder(const std::string& taskLogFolder);
// The same for the folder `name` of the open logs folder `logsFd`.
void DeleteTaskLogFolderAt(int logsFd, const std::string& logsFolder, const std::string& name);
