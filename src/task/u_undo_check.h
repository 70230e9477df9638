#pragma once

#include "u_task_history.h"

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

// A file that an undo will leave alone, and why.
struct TUndoCheckFile
{
    std::string path; // as the journal names it
    std::string reason;
    // The later tasks of the history that rewrote the file since (their task
    // log folder names, oldest first); empty when none of them did.
    std::vector<std::string> changedBy;
};

// What an undo of a task would do now, found before it is asked for: every
// file of the task's journal is read and compared as the undo compares it.
// Nothing is written.
struct TUndoCheck
{
    std::string taskLogFolder;
    // Why the undo cannot run (no journal, one that cannot be read or is in
    // use, the task runs); empty when it can.
    std::string error;
    std::int32_t files = 0;              // files the journal names
    std::int32_t putBack = 0;            // hold what the task wrote: get their original back
    std::int32_t alreadyBack = 0;        // hold their original content, or were never rewritten
    std::vector<TUndoCheckFile> changed; // changed since the task: left alone
    std::vector<TUndoCheckFile> failing; // cannot be read, or are another file now: left alone as failed
    std::string journalDamage;           // stretches of the journal that cannot be read
    bool stopped = false;                // the check was stopped before its end
};

// Checks the undo of the task `task`; `history` (newest first, as
// ListTaskHistory gives it) names the later tasks that may have changed its
// files since. `undoneFirst` (newest first) are later tasks undone in the
// same step before it: a file that one of them will put back to what this
// task wrote counts as this task's.
TUndoCheck CheckUndo(const TTaskHistoryEntry& task, const std::vector<TTaskHistoryEntry>& history,
                     std::stop_token stop = {}, const std::vector<TTaskHistoryEntry>& undoneFirst = {});
// Checks the undos of `tasks` (newest first) in one step, each after the
// undos of the ones before it that can run.
std::vector<TUndoCheck> CheckUndos(const std::vector<TTaskHistoryEntry>& tasks,
                                   const std::vector<TTaskHistoryEntry>& history, std::stop_token stop = {});

// The check for the user, as lines broken by CR: how many files can be put
// back, and each file that is left alone with its reason and the later
// tasks that changed it (at most `listed` of them, then how many more).
std::string BuildUndoCheckText(const TUndoCheck& check, std::size_t listed = 20);
