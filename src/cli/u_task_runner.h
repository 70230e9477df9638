#pragma once

#include "task/u_task.h"

#include <optional>
#include <string>

// zerafin-task, the developers' runner: runs one whole find or replace task without a window, through
// the same task run as the result window, with a plain main-thread loop in
// its place; or undoes a replace task; or puts back files whose rewrite was
// cut off. A tool for benchmarks, acceptance checks and scripts.
//
//   zerafin-task --mode find|replace --folder DIR --encoding N --find TEXT
//                [--replace TEXT] --masks MASKS [--subfolders 0|1]
//                [--match-case 0|1] [--regex 0|1] [--whole-word 0|1]
//                [--read-only-files 0|1] [--logs DIR] [--readers N] [--recover]
//   zerafin-task --apply PREVIEW_TASK_LOG_FOLDER [--logs DIR] [--readers N]
//   zerafin-task --undo TASK_LOG_FOLDER
//   zerafin-task --recover [--logs DIR]
//   zerafin-task --version
//
// A task prints its summary (each CR as a line break) and, as its last line,
// the task log folder; an undo prints its summary and its result file. The
// logs folder is --logs, else the program's own (beside the executable, or
// ~/.local/state/zerafin/logs when that folder is read-only); one that
// belongs to another user or that others may write is refused. At its start
// it looks for rewrites cut off in the logs folder: with --recover it puts
// those files back, without it lists them; journals that cannot be read and
// files that cannot be handled are named on stderr. Where the logs folder
// may not have room for the journal, it says so on stderr and goes on.
// Exit status 0 when all went well, 1 when the task ran but something failed
// (a result page file, the walk, the undo, a journal that could not be read
// whole, a file that could not be put back), 2 for bad arguments (a regular
// expression that the main window would refuse among them, a --folder that
// is empty, missing or no folder, a logs folder that is refused).
//
// It shares its console, its stop and its output with zerafin-cli.
int RunTaskRunner(int argc, char** argv);

// The replace that `zerafin-task --apply` and `zerafin-cli apply` run: the
// request of the preview (a dry run) in `previewFolder`, for every file that
// it offered, each rewritten only while it is the file the preview read.
// None when the folder holds no whole preview that has ended.
std::optional<TTaskRequest> ApplyRequestOf(std::string previewFolder);
