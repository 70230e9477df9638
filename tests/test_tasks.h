#pragma once

// Real tasks and undos for the tests, run to their end on a plain main-thread
// loop, and tasks killed in a child process in the middle of their work.

#include "common/tuvik_file.h"
#include "common/tuvik_thread.h"
#include "task/u_task_run.h"
#include "task/u_undo.h"
#include "test_process.h"

#include <csignal>
#include <functional>
#include <memory>
#include <string>

inline TTaskRequest TaskRequest(TProcessMode mode, const std::string& folder, const std::string& find,
                                const std::string& replace = {}, const std::string& masks = "*.TXT|")
{
    TTaskRequest request;
    request.mode = mode;
    request.folder = folder;
    request.findText = find;
    request.replaceText = replace;
    request.maskString = masks;
    request.matchCase = true;
    return request;
}

// Runs a task to its end; returns its task log folder. `started` runs once
// the task has started, on the main thread (a stop, say).
inline std::string RunTask(const TTaskRequest& request, const std::string& logs, TTaskCounts* counts = nullptr,
                           const std::function<void(TTaskRun&)>& started = {})
{
    TCallQueue queue;
    InstallMainThreadDispatcher(&queue);
    std::string folder;
    {
        TTaskRun run(request, logs);
        bool done = false;
        run.SetCheckCompletedCallBack([&] {
            done = true;
            if (counts)
                *counts = run.Counts();
        });
        run.Start();
        if (started)
            started(run);
        folder = run.TaskLogFolder();
        queue.RunUntil([&] { return done; });
    }
    queue.ProcessPending();
    InstallMainThreadDispatcher(nullptr);
    return folder;
}

// Undoes a task to its end.
inline TUndoCounts RunUndo(const std::string& taskLogFolder, std::string* error = nullptr)
{
    TCallQueue queue;
    InstallMainThreadDispatcher(&queue);
    TUndoCounts counts;
    {
        TThreadUndo undo(taskLogFolder);
        bool done = false;
        undo.SetCheckCompletedCallBack([&] { done = true; });
        undo.Start();
        queue.RunUntil([&] { return done; });
        counts = undo.Counts();
        if (error)
            *error = undo.Error();
    }
    queue.ProcessPending();
    InstallMainThreadDispatcher(nullptr);
    return counts;
}

// In a child process: runs a task that kills the process at its first file
// operation `at` on a file below `under` (a rename in the task's folder,
// say: the journal is open then); returns the task log folder, or empty
// when the child was not killed.
inline std::string KilledTask(const TTaskRequest& request, const std::string& logs, TFileOperation at,
                              const std::string& under)
{
    const TChildResult child = RunInChild([&](int out) {
        FileLayerFaults().hook = [at, under](TFileOperation operation, const std::string& path) {
            if (operation == at && path.starts_with(under))
                ::raise(SIGKILL);
            return 0;
        };
        TCallQueue queue;
        InstallMainThreadDispatcher(&queue);
        TTaskRun run(request, logs);
        bool done = false;
        run.SetCheckCompletedCallBack([&] { done = true; });
        run.Start();
        WriteAll(out, run.TaskLogFolder());
        queue.RunUntil([&] { return done; });
        return 0;
    });
    return child.status == -1 ? child.output : std::string();
}
