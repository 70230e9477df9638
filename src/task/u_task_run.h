#pragma once

#include "u_replace_preview.h"
#include "u_task.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class TThreadProcess;
class TThreadSearch;

// One task from its request to its summary: the task log folder, the
// counting and the processing thread, the stop, the time, the counts and the
// summary. The result window, the headless runner, the benchmarks and the
// tests all run tasks through it. It is used on the main thread only; the
// threads reach it through the main-thread dispatcher.
class TTaskRun
{
public:
    // Task log folders go into `logsFolder` (without a trailing "/").
    TTaskRun(TTaskRequest request, std::string logsFolder);
    // Stops both threads and waits for them. Not while the processing thread
    // may wait in its completion call (the dispatcher must have run or
    // dropped it).
    virtual ~TTaskRun();
    TTaskRun(const TTaskRun&) = delete;
    TTaskRun& operator=(const TTaskRun&) = delete;

    // Set before Start: where progress and the first page's rows show, the
    // pager values, and the call when the task has ended.
    void SetView(ITaskView* view) { m_view = view; }
    void SetUpdatePagerInfoCallBack(TUpdatePagerInfoCallBack callBack) { m_pagerCallBack = std::move(callBack); }
    void SetCheckCompletedCallBack(TCheckCompletedCallBack callBack) { m_checkCompleted = std::move(callBack); }
    // Set before Start: every record of the task, in order, on the
    // processing thread (the view gets only the first page's).
    void SetRecordCallBack(TRecordCallBack callBack) { m_recordCallBack = std::move(callBack); }
    // The program named in the task's record ("zerafin" unless set).
    void SetProgramName(std::string name) { m_programName = std::move(name); }
    // How many reader threads; 0 (the default) takes one per core.
    void SetReaderThreads(int count) { m_readerThreads = count; }
    // Asked on the main thread before a replace writes its journal, when
    // the logs folder may not have room for it; false stops the task before
    // its first rewrite. Without it the task asks nothing.
    void SetRoomQuestionCallBack(TRoomQuestionCallBack callBack) { m_roomQuestion = std::move(callBack); }
    // Set before Start, for a replace of a preview's files (the request's
    // previewFolder): the ticked ones; every file it could replace without.
    void SetPreviewTicks(TPreviewTicks ticks) { m_ticks = std::move(ticks); }

    // Creates the task log folder and starts both threads; returns at once.
    void Start();
    void RequestStop();
    // The view and the callbacks are going away: nothing queued reaches them.
    void DetachView();
    // Hands over the threads' updates that are due now. The threads do that
    // at their next update; a thread busy with one big file would hold back
    // the position of that very file until it is done.
    void FlushView();

    const TTaskRequest& Request() const { return m_request; }
    const std::string& TaskLogFolder() const { return m_taskLogFolder; }
    bool IsFinished() const;
    bool StopRequested() const;
    TTaskCounts Counts() const;

    // Once the task has ended:
    std::int32_t ElapsedMilliseconds() const { return m_elapsed; }
    // A result page file that could not be written, and an error that ended
    // the task early, as messages for the user; empty when there was none.
    std::string PageWriteError() const;
    std::string Error() const;
    std::string SummaryText() const;
    // A replace task that rewrote files can be undone from its journal.
    bool CanUndo() const;
    // A path as the journal names it (below the task's folder made absolute,
    // links resolved) as the records name it (below the folder as given),
    // once the task has ended.
    std::string DisplayPath(const std::string& journalPath) const;

protected:
    // The processing thread; tests put in one that fails.
    virtual std::unique_ptr<TThreadProcess> MakeProcessThread();

private:
    void Completed(); // main thread, at the very end of the processing thread

    const TTaskRequest m_request;
    const std::string m_logsFolder;
    std::string m_taskLogFolder;
    ITaskView* m_view = nullptr;
    TUpdatePagerInfoCallBack m_pagerCallBack;
    TCheckCompletedCallBack m_checkCompleted;
    TRoomQuestionCallBack m_roomQuestion;
    TRecordCallBack m_recordCallBack;
    std::optional<TPreviewTicks> m_ticks;
    std::string m_programName = "zerafin";
    std::unique_ptr<TThreadSearch> m_search;
    std::unique_ptr<TThreadProcess> m_process;
    std::uint32_t m_startTime = 0;
    std::int32_t m_elapsed = 0;
    int m_readerThreads = 0;
    bool m_ended = false;
};
