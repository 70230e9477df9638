#pragma once

#include "common/tuvik_file.h"
#include "u_disk_full.h"
#include "u_journal.h"
#include "u_task.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A file to be rewritten: where it is, what it was when read, and its new
// content.
struct TRewriteJob
{
    // Its folder, open, and its name there: for a path that ends in a
    // symbolic link, the folder and name of the link's target.
    std::shared_ptr<const TFd> folder;
    std::string name;
    dev_t folderDev = 0; // the folder's identity
    ino_t folderIno = 0;
    // The path for the journal: the task's folder (absolute, its first
    // `rootLength` bytes) and the path below it; empty when it is the
    // record's path, which then must be absolute.
    std::string journalPath;
    std::uint32_t rootLength = 0;
    bool throughLink = false; // the path ends in a link to the file
    // Written in place: the file has other hard links, which must keep
    // seeing it.
    bool inPlace = false;
    // Whether the journal keeps the original bytes of a file that is
    // renamed over (a task: its undo needs them); a file written in place
    // always has them kept, since an interrupted write is put back from them.
    bool keepOriginal = true;
    TFd oldFd; // the file as it was read, where it has attributes to copy
    struct stat old
    {
    };                         // fstat of oldFd when it was read
    TFileBytes oldBytes;       // what was read
    TJournalPacking packedOld; // oldBytes packed for the journal, when a reader did it
    std::string_view head;     // the new content is head + body; head is static
    std::string body;
    // The new content written already, to a file without a name (a reader
    // did it, in parallel with the others); otherwise the committer writes it.
    std::optional<TNewFile> newFile;
    // What the new file takes: the old one's owner and permission bits, or
    // those that a journal kept (a set-ID bit only where the owner is kept).
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

// One result of a run for the committer, in the order of the run. Without
// a job it only passes through, so that records keep that order.
struct TCommitItem
{
    TResultRecord record; // its result is set here when there is no job
    std::optional<TRewriteJob> job;
};

enum class TCommitStatus { Passed, Rewritten, Failed };

// Rewrites files in the order in which they are handed over, in batches, on
// a thread of its own while the producer goes on:
//  1. each file's journal entry (with its original bytes) is appended and its
//     new content written to a new file in its folder (with owner, bits and
//     extended attributes of the old one);
//  2. the journal, then the new files are made durable: one flush per file
//     system for the whole batch;
//  3. each new file is renamed over its old file if that is still the version
//     that was read (device, inode, size, modification and change time).
// A file with other hard links, or in a folder that allows no new file, or
// no rename over the file (sticky), is written in place, with its new bytes
// in the journal first, so that an interrupted write can be put back. A full
// disk commits what is pending and tries the file once more. A file whose
// journal entry cannot be written is not rewritten. Every item is handed to
// the sink in order, with its outcome: Success, or Failure and the reason. An
// error that is not a file's own (the sink's, or memory in the middle of a
// batch) stops the committing: Add and Finish throw it.
class TRewriteCommitter
{
public:
    using TSink = std::function<void(TResultRecord&& record, TCommitStatus status)>;

    // The journal is created at `journalPath` with the first rewrite.
    TRewriteCommitter(std::string journalPath, TSink sink);
    // The journal is `journal`, open already.
    TRewriteCommitter(std::unique_ptr<TJournalWriter> journal, TSink sink);
    // Finishes if that has not been done.
    ~TRewriteCommitter();
    TRewriteCommitter(const TRewriteCommitter&) = delete;
    TRewriteCommitter& operator=(const TRewriteCommitter&) = delete;

    // Producer side, one thread. Add may wait while too much is in flight.
    void Add(TCommitItem item);
    // Hands over a batch that has waited long enough, so that its records
    // show while the walk goes on.
    void HandOverIfDue();
    // Hands over everything and waits until it is committed.
    void CommitAll();
    // Commits everything, makes it durable and closes the journal. Throws
    // what stopped the committing, if anything did; the journal is then left
    // without its end, for the next start to read through.
    void Finish();

    // Leaves the journal without its end mark when the run ends: an entry
    // in it (an earlier run's write, cut off and not put back) still waits
    // for its recovery.
    void KeepJournalOpen() { m_leftMixed = true; }
    // Whether this run put a file with this device and inode in place.
    bool WasWritten(dev_t dev, ino_t ino) const;
    // Whether a file with this device and inode waits for its rewrite, or
    // was replaced by a new file in this run.
    bool Touched(dev_t dev, ino_t ino) const;
    // Whether the journal was created.
    bool HasJournal() const;
    // Whether new content written ahead (TRewriteJob::newFile) would take
    // room that the files before it need: set at the first full disk, here
    // or by a writer ahead, who shares it.
    const std::shared_ptr<TDiskFull>& DiskFull() const { return m_diskFull; }

private:
    struct TInFlight;
    using TBatch = std::vector<TCommitItem>;

    void HandOver();
    void Loop();
    void CommitBatch(TBatch& items);
    void WriteNewFile(TInFlight& file);
    void CommitPrepared(std::vector<TInFlight>& batch, std::vector<std::size_t>& prepared);
    void WriteInPlace(TInFlight& file);
    void Fail(TInFlight& file, const std::string& reason);
    void EnsureJournal();
    // On a full disk: the new content written ahead for the files after
    // `from` in `batch`, and for the batches handed over, goes, so that its
    // room serves the files in order; the committer writes them itself.
    void DropWrittenAhead(std::vector<TInFlight>& batch, std::size_t from);

    const std::string m_journalPath;
    const TSink m_sink;

    static constexpr std::chrono::milliseconds kBatchAge{500};

    // Producer side.
    TBatch m_batch;
    std::size_t m_batchBytes = 0;
    std::chrono::steady_clock::time_point m_batchStart;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::pair<TBatch, std::size_t>> m_queue; // batches and their bytes; guarded by m_mutex
    std::size_t m_inFlightBytes = 0;                    // guarded by m_mutex
    bool m_committing = false;                          // guarded by m_mutex
    bool m_ending = false;                              // guarded by m_mutex
    std::set<std::pair<dev_t, ino_t>> m_pendingOld;     // guarded by m_mutex
    std::set<std::pair<dev_t, ino_t>> m_written;        // guarded by m_mutex
    std::set<std::pair<dev_t, ino_t>> m_replacedOld;    // guarded by m_mutex
    bool m_hasJournal = false;                          // guarded by m_mutex
    std::exception_ptr m_failure;                       // guarded by m_mutex
    const std::shared_ptr<TDiskFull> m_diskFull = std::make_shared<TDiskFull>();

    // Committer thread only.
    std::unique_ptr<TJournalWriter> m_journal;
    // By the file system of the folders where new files were renamed or
    // files written: one folder there, for the flush at the end.
    std::map<dev_t, TFd> m_devices;
    bool m_finished = false;
    // A write in place whose old bytes could not be written back either, or
    // an earlier run's entry that waits (KeepJournalOpen): the journal is
    // left without its end, so that the next start offers to put the file
    // back. Set on either thread.
    std::atomic<bool> m_leftMixed{false};
    std::thread m_thread;
};
