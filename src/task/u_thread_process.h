#pragma once

#include "common/tuvik_thread.h"
#include "u_folder_walk.h"
#include "u_task.h"
#include "u_text_search.h"
#include "u_view_channel.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// The processing thread: walks the task's folder, picks the files whose
// extension is in the mask string, reads each picked file once, tests it for
// the find text and, in replace mode, rewrites it in the encoding it was read
// in. Every file that holds the text becomes a result record: a row of the
// view for the first page, a line of the result page files, and new pager
// values. At its very end it calls the completion callback on the main
// thread and waits for it.
class TThreadProcess : public TThread
{
public:
    TThreadProcess(TProcessMode mode, std::string taskLogFolder, std::string folder, TEncodingKind forcedKind,
                   const std::string& findText, std::string replaceText, const std::string& maskString,
                   bool includeSubFolders, bool matchCase);
    // Stops the walk and waits for the body, which uses this object's
    // members. Never on the main thread while the body may wait in
    // Synchronize (the dispatcher must have run or dropped that call).
    ~TThreadProcess() override;

    // Set on the main thread before Start.
    void SetView(ITaskView* view) { m_channel->SetView(view); }
    void SetUpdatePagerInfoCallBack(TUpdatePagerInfoCallBack callBack) { m_channel->SetPagerCallBack(std::move(callBack)); }
    void SetCheckCompletedCallBack(TCheckCompletedCallBack callBack) { m_checkCompleted = std::move(callBack); }
    // Main thread: the view and the pager callback are going away.
    void DetachView() { m_channel->Detach(); }
    // Main thread, now and then: hands over what the thread has set for the
    // view when its last hand-over is FlushInterval old.
    void FlushView() { m_channel->FlushIfDue(); }

    void RequestStop() { m_stopRequest.store(true, std::memory_order_relaxed); }
    bool StopRequested() const { return m_stopRequest.load(std::memory_order_relaxed); }
    // Set just before the completion callback is called.
    bool IsFinished() const { return m_finished.load(std::memory_order_acquire); }

    TTaskCounts Counts() const;
    std::int32_t PageCount() const { return m_pageCount.load(std::memory_order_relaxed); }
    // The first result page file that could not be written, as a message for
    // the user; empty when all were written. Read it once finished.
    const std::string& PageWriteError() const { return m_pageWriteError; }

protected:
    void Execute() override;
    void SearchFolder(const std::string& folderPath);
    void ProcessFile(TProcessMode mode, const std::string& filePath, const TWalkFile& file, TEncodingKind forcedKind,
                     bool matchCase);
    // Turns a record into a row, a page line and pager values. In replace
    // mode the committer thread calls it, so that records keep walk order.
    void AddResultRecord(TResultRecord record);

private:
    // A result of replace mode whose rewrite may still wait for its commit.
    struct TPendingRecord
    {
        TResultRecord record;
        std::optional<TPendingRewrite> rewrite;
        std::pair<dev_t, ino_t> old{}; // the file it replaces
    };

    void FileStep(const TWalkFile& file);
    // Hands the batch of pending rewrites to the committer thread.
    void HandOverPending();
    // Hands over the batch and waits until every rewrite is committed.
    void CommitPending();
    // The committer thread: flushes and renames batch after batch, in order,
    // and records the results, while the walk goes on.
    void CommitterLoop();
    void CommitBatch(std::vector<TPendingRecord>& batch);
    const TTextFinder* PrefilterFor(TEncodingKind kind) const;
    // Writes the file's new content with every occurrence replaced, to be
    // committed later; throws TReplaceRefused or TFileError.
    TPendingRewrite ReplaceInFile(const TWalkFile& file, const std::string& filePath, int fd,
                                  const struct stat& st, TEncodingKind kind, bool textReady);
    void WritePage(std::int32_t page);

    const TProcessMode m_mode;
    const std::string m_taskLogFolder;
    const std::string m_folder;
    const TEncodingKind m_forcedKind;
    const std::string m_findText; // ASCII upper-cased unless case is matched
    const std::string m_replaceText;
    const std::string m_maskString;
    const bool m_includeSubFolders;
    const bool m_matchCase;
    const bool m_findHasLineBreak;
    const TTextFinder m_finder;
    // The find text in the bytes of GBK and UTF-16, where it can be had
    // exactly: a file whose bytes do not hold it cannot hold it in its text
    // either, and is not decoded at all.
    std::optional<TTextFinder> m_gbkPrefilter, m_utf16lePrefilter, m_utf16bePrefilter;

    std::shared_ptr<TViewChannel> m_channel = std::make_shared<TViewChannel>();
    TCheckCompletedCallBack m_checkCompleted;
    std::atomic<bool> m_stopRequest{false};
    std::atomic<bool> m_finished{false};

    std::atomic<std::int32_t> m_searchedCount{0};
    std::atomic<std::int32_t> m_foundCount{0};
    std::atomic<std::int32_t> m_replacedCount{0};
    std::atomic<std::int32_t> m_failedCount{0};
    std::atomic<std::int32_t> m_pageCount{0};
    std::int32_t m_recordNumber = 0;
    std::vector<std::string> m_pageBuffer;
    TResultRecord m_current;
    std::string m_pageWriteError;

    // Rewrites waiting to be flushed and renamed together, in walk order;
    // records wait with them to keep the order.
    std::vector<TPendingRecord> m_pending;
    std::size_t m_pendingBytes = 0;

    std::mutex m_commitMutex;
    std::condition_variable m_commitChanged;
    std::deque<std::vector<TPendingRecord>> m_commitQueue; // guarded by m_commitMutex
    bool m_committing = false;                            // guarded by m_commitMutex
    bool m_commitEnd = false;                             // guarded by m_commitMutex
    // Files this task wrote, by device and inode: a file reached again
    // through a link is not rewritten a second time.
    std::set<std::pair<dev_t, ino_t>> m_rewritten; // guarded by m_commitMutex
    // Files whose rewrite is not committed yet.
    std::set<std::pair<dev_t, ino_t>> m_pendingOld; // guarded by m_commitMutex
    std::thread m_committer;

    // Reused from file to file, so that big files do not cost fresh pages
    // every time.
    std::string m_bytes;
    TDecodedText m_decoded;
    std::string m_newText;
    std::string m_encoded;
};
