#pragma once

#include "u_file_read_step.h"
#include "u_folder_walk.h"
#include "u_reader_pool.h"
#include "u_replace_preview.h"
#include "u_result_sink.h"
#include "u_rewrite_committer.h"
#include "u_task.h"
#include "u_task_record.h"
#include "u_task_thread.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The processing thread: walks the task's folder, picks the files whose
// extension is in the mask string and hands them to reader threads, which
// read each once and hand it to a file processor. Every file that holds the
// text becomes a result record, in walk order whatever order the readers
// finish in: in find mode at once, in replace mode once its rewrite is
// committed. At its very end it calls the completion callback on the main
// thread and waits for it.
class TThreadProcess : public TTaskThread
{
public:
    TThreadProcess(const TTaskRequest& request, std::string taskLogFolder);
    // Stops the walk and waits for the body (see StopAndWait).
    ~TThreadProcess() override;

    // Set on the main thread before Start, beside the view.
    void SetUpdatePagerInfoCallBack(TUpdatePagerInfoCallBack callBack)
    {
        Channel()->SetPagerCallBack(std::move(callBack));
    }
    // Set before Start: how many reader threads (TReaderPool::DefaultThreads
    // unless set).
    void SetReaderThreads(int count) { m_readerThreads = count; }
    // Set before Start: listings that the counting walk hands on; a folder
    // found there is not listed again.
    void SetFolderListings(std::shared_ptr<TFolderListings> listings) { m_listings = std::move(listings); }
    // Set before Start, for a replace: the bytes of the files the masks
    // pick, which the counting walk sums, and the question asked on the main
    // thread when the logs folder may not have room for that much journal
    // (false stops the task before its first rewrite). Without them the task
    // asks nothing.
    void SetPickedBytes(std::shared_ptr<TPickedBytes> bytes) { m_pickedBytes = std::move(bytes); }
    void SetRoomQuestionCallBack(TRoomQuestionCallBack callBack) { m_roomQuestion = std::move(callBack); }
    // Set before Start: every record, in order, on this thread.
    void SetRecordCallBack(TRecordCallBack callBack) { m_sink.SetRecordCallBack(std::move(callBack)); }
    // Set before Start, for a task that replaces the files of a preview
    // (TTaskRequest::previewFolder): which of them; all without it.
    void SetPreviewTicks(TPreviewTicks ticks) { m_ticks = std::move(ticks); }
    // Set before Start: the task's record, kept in its task log folder from
    // the start of the walk to its end; the time runs from `startTime` (a
    // MonotonicMilliseconds reading).
    void SetTaskRecord(std::unique_ptr<TTaskRecordKeeper> record, std::uint32_t startTime)
    {
        m_record = std::move(record);
        m_startTime = startTime;
    }
    // Main thread, now and then: hands over what the thread has set for the
    // view when its last hand-over is FlushInterval old.
    void FlushView() { Channel()->FlushIfDue(); }

    TTaskCounts Counts() const;
    std::int32_t PageCount() const { return m_sink.PageCount(); }
    // Read once finished: the first result page file that could not be
    // written, as a message for the user; empty when all were.
    const std::string& PageWriteError() const { return m_sink.PageWriteError(); }
    // The task's folder as the walk and the journal took it (absolute, links
    // resolved); read it once finished.
    const std::string& Root() const { return m_root; }
    // The journal of a replace task; whether it was made (at the first file
    // rewritten or tried).
    std::string JournalPath() const;
    bool HasJournal() const { return m_hasJournal.load(std::memory_order_acquire); }
    // A MonotonicMilliseconds reading when the work was done; read it once
    // finished.
    std::uint32_t EndTime() const { return m_endTime; }

protected:
    void Work() override;
    void WindUp() override;
    virtual void SearchFolder(const std::string& folderPath);
    // Reads and processes one picked file on this thread (the readers do the
    // same on theirs).
    void ProcessFile(TReadResult& result);
    // Turns a record into a row, a page line and pager values.
    void AddResultRecord(TResultRecord record);

private:
    void FileStep(const TWalkFile& file);
    // The path of a file as the records name it: below the folder as the
    // request gives it.
    std::string PathOf(const TWalkFile& file) const;
    // Before the first rewrite: asks when the logs folder may not have room
    // for the journal; a No stops the task.
    void CheckRoom();
    // Whether the file system of the file at hand ends reads short only at
    // the end of a file; asked once per file system.
    bool ShortReadIsEndOn(const TWalkFile& file);
    // Takes the results that are ready, in order; with `all`, waits for every
    // file in flight.
    void TakeResults(bool all);
    void Record(TReadResult& result);
    // A preview's record of a file that a replace would rewrite, or not.
    void RecordPreview(TReadResult& result, TResultRecord record);
    // The record of a file that is not rewritten: failed with its reason,
    // or a conversion's file already in the target.
    static void SetRefusal(const TFileOutcome& outcome, TResultRecord& record);
    // Whether a ticked file of a preview is still the one it read; one
    // that is not is recorded as changed.
    bool StillPreviewed(TReadResult& result);
    void RecordChangedSincePreview(TResultRecord record);

    const TTaskRequest m_request;
    const TProcessMode m_mode;
    const std::string m_taskLogFolder;
    const std::string m_maskString;
    // The task's folder, absolute and with its links resolved, which the
    // walk and the journal take; records name files below the folder as the
    // request gives it.
    std::string m_root;
    // Replace: files whose in-place write was cut off and that wait for
    // their recovery; they are not rewritten.
    std::set<std::pair<dev_t, ino_t>> m_cutOff;
    uid_t m_euid = 0; // for the read-only check, read once per task
    std::shared_ptr<TPickedBytes> m_pickedBytes;
    TRoomQuestionCallBack m_roomQuestion;
    bool m_roomChecked = false;
    int m_readerThreads = TReaderPool::DefaultThreads();
    std::shared_ptr<TFolderListings> m_listings;
    std::shared_ptr<const TExcludedNames> m_excluded; // null when nothing is left out
    // A preview: the files that a replace would rewrite, so that one with
    // several names is listed once, as a replace rewrites it once.
    std::set<std::pair<dev_t, ino_t>> m_previewed;
    // A replace of a preview's ticked files: which, and those files.
    std::optional<TPreviewTicks> m_ticks;
    std::unique_ptr<TPreviewSelection> m_selection;

    TResultSink m_sink;
    std::unique_ptr<TRewriteCommitter> m_committer; // replace mode, while the body runs
    std::unique_ptr<TReaderPool> m_pool;            // while the body runs
    std::optional<TFileReadStep> m_reread;          // files read again on this thread, while the body runs
    std::atomic<bool> m_hasJournal{false};
    std::unique_ptr<TTaskRecordKeeper> m_record;
    std::uint32_t m_startTime = 0;
    std::uint32_t m_endTime = 0;

    std::atomic<std::int32_t> m_searchedCount{0};
    std::atomic<std::int32_t> m_foundCount{0};
    std::atomic<std::int32_t> m_replacedCount{0};
    std::atomic<std::int32_t> m_failedCount{0};
    std::atomic<std::int32_t> m_inTargetCount{0};

    std::map<dev_t, bool> m_shortReadIsEnd;
    std::vector<TReadResult> m_ready;
};
