#pragma once

#include "common/tuvik_file.h"
#include "u_file_processor.h"
#include "u_journal.h"

class TBatchReader;
class TRewriteCommitter;
#include "u_task.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

// Tests: called on a reader thread with each picked file just before it is
// first opened, to change what lies at its name in that very moment.
std::atomic<void (*)(int dirFd, const std::string& name)>& BeforeOpenHook();

// A picked file, handed to the readers in walk order.
struct TReadJob
{
    std::uint64_t seq = 0;
    std::shared_ptr<const TFd> folder; // its folder, open while the file is in flight
    bool shortReadIsEnd = false;       // see ReadFileAt
    dev_t folderDev = 0;               // the folder's identity
    ino_t folderIno = 0;
    std::string name;
    std::string path;
    TLinks links = TLinks::Refuse; // Follow for a link that the walk followed
};

// Where a file to rewrite that its path reaches through a symbolic link
// lies: the link stays, and its target is rewritten.
struct TRewriteTarget
{
    std::shared_ptr<const TFd> folder;
    std::string name;
    dev_t folderDev = 0;
    ino_t folderIno = 0;
};

// What a reader made of a file.
struct TReadResult
{
    TReadJob job;
    bool read = false;    // false: it could not be read, or it was dropped
    bool dropped = false; // the task stopped before the file was begun
    struct stat st {};
    TFileOutcome outcome;
    // Replace mode, a file to rewrite: its bytes as read, the open file, and
    // its new content written to a file without a name where that could be
    // done here.
    TFileBytes bytes;
    TJournalPacking packedOld; // `bytes` packed for the journal
    TFd fd;
    std::optional<TRewriteTarget> linkTarget;
    std::optional<TNewFile> newFile;
    std::uint64_t reserved = 0; // bytes of the budget it holds
};

// Reader threads that open, read and process picked files in parallel, each
// with a buffer and a file processor of its own; their results are taken in
// the order the files were handed over. The files in flight are bounded by
// count and by bytes, but the file whose result is due next always goes
// ahead, however big.
class TReaderPool
{
public:
    static constexpr std::size_t kMaxFiles = 128;
    static constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;

    // In replace mode `committer` (may be null) says when the disk is full:
    // readers then leave the new content to it.
    TReaderPool(const TTaskRequest& request, int threads, const std::atomic<bool>& stopRequest,
                TRewriteCommitter* committer = nullptr);
    // Drops what has not started and waits for the readers.
    ~TReaderPool();
    TReaderPool(const TReaderPool&) = delete;
    TReaderPool& operator=(const TReaderPool&) = delete;

    // Files handed over and not taken yet.
    std::size_t InFlight() const { return static_cast<std::size_t>(m_handedOver - m_taken); }
    // Hands a file over; never waits (take results while InFlight() is at
    // kMaxFiles). Files go to the readers in groups: each wake-up of a reader
    // costs system calls.
    void Submit(TReadJob job);
    // Hands the files of an incomplete group to the readers.
    void Flush();
    // The result that is due next: when it is ready, or with `wait` once it
    // is. Nothing when no file is in flight.
    std::optional<TReadResult> Next(bool wait);
    // Appends, in order, the results that are due and ready.
    void TakeReady(std::vector<TReadResult>& results);
    // Waits until the result due next and a batch of others are ready, then
    // appends those that are due, in order: room for more files without a
    // wait for every single one.
    void TakeBatch(std::vector<TReadResult>& results);
    // Files not started yet are not read: their results come back unread.
    void DropWaiting();

    // The number of reader threads for this machine: one per core, at least
    // two and at most eight; one on a machine with one core.
    static int DefaultThreads();

    // Opens, reads and processes the file of `result.job` on the calling
    // thread, with `buffer` as its memory, reused from file to file (and
    // given back after a big one); `reserve` is called with the file's size
    // before it is read (in a find only for a file bigger than the first
    // read), and a file to rewrite keeps its bytes and its descriptor.
    static void ReadFile(TProcessMode mode, TReadResult& result, TFileProcessor& processor, TByteBuffer& buffer,
                         const std::function<void(std::uint64_t)>& reserve = {},
                         TRewriteCommitter* committer = nullptr);

private:
    void ReaderLoop();
    void ReadBatch(TBatchReader& batch, std::vector<TReadJob>& jobs, TFileProcessor& processor, TByteBuffer& buffer,
                   std::vector<TReadResult>& done);
    // ReadFile with the budget, after the results in `done` are handed in.
    void ReadFileReserved(TReadResult& result, TFileProcessor& processor, TByteBuffer& buffer,
                          std::vector<TReadResult>& done);
    // Hands the results in; they are taken in order.
    void Publish(std::vector<TReadResult>& done);
    // What ReadFile and ReadFileAt call with a file's size: the results in
    // `done` are handed in, then the size is counted in the budget.
    std::function<void(std::uint64_t)> ReserveFor(TReadResult& result, std::vector<TReadResult>& done);
    // Gives a find's file back to the budget once it is tested.
    void Release(TReadResult& result);
    static void Process(TReadResult& result, TFileProcessor& processor, std::string_view bytes);
    // A file that could not be read or tested for want of memory is recorded
    // as a failure, in either mode.
    static void OutOfMemory(TReadResult& result);
    // Where a file to rewrite is written: a path that ends in a symbolic
    // link is rewritten at the link's target (when the link's owner may
    // have the target rewritten). A file that is no longer the one read gets
    // a refusal.
    static void FindRewriteTarget(TReadResult& result);
    // Writes the new content of a file to rewrite to a new file without a
    // name, so that readers do this work side by side; where that fails the
    // committer writes it, with its answers to a full disk. A file with
    // other hard links is written in place, by the committer.
    static void WriteNewContent(TReadResult& result, TRewriteCommitter* committer);
    // Counts the file's bytes in the budget, and waits while that is over it,
    // unless the file is due next.
    void Reserve(TReadResult& result, std::uint64_t bytes);
    // Whether the result due next is in; m_mutex held.
    bool DueReady() const { return m_results[m_next.load() % kMaxFiles].has_value(); }
    // Puts a result in; m_mutex held.
    void PutLocked(TReadResult&& result);
    // Takes the result due next out; m_mutex held.
    TReadResult TakeLocked();
    // Takes the results that are due and ready; m_mutex held. Returns whether
    // readers wait for the budget.
    bool TakeReadyLocked(std::vector<TReadResult>& results);
    // Whether the waiting taker has what it waits for; m_mutex held.
    bool TakerServed() const;

    static constexpr std::size_t kGroup = 48;
    static constexpr std::size_t kBatch = 16;

    const TProcessMode m_mode;
    const TTaskRequest m_request;
    const std::atomic<bool>& m_stopRequest;
    TRewriteCommitter* const m_committer;

    // The handing side's own.
    std::vector<TReadJob> m_group;
    std::uint64_t m_handedOver = 0; // files given to Submit
    std::uint64_t m_taken = 0;      // results taken

    mutable std::mutex m_mutex;
    std::condition_variable m_jobsChanged;    // jobs waiting, or the end
    std::condition_variable m_resultReady;    // the result due next is in
    std::condition_variable m_budgetChanged;  // bytes given back, or the due file changed
    std::deque<TReadJob> m_jobs;              // guarded by m_mutex
    // Results by file, at seq % kMaxFiles: no more are ever in flight.
    std::vector<std::optional<TReadResult>> m_results; // guarded by m_mutex
    std::size_t m_readyCount = 0;                      // guarded by m_mutex
    std::atomic<std::uint64_t> m_bytesInFlight{0};
    std::atomic<std::uint64_t> m_next{0}; // the file due next; written under m_mutex
    int m_idleReaders = 0;                    // guarded by m_mutex
    int m_budgetWaiters = 0;                  // guarded by m_mutex
    bool m_takerWaits = false;                // guarded by m_mutex
    std::size_t m_takerWants = 1;             // results it waits for; guarded by m_mutex
    bool m_ending = false;                    // guarded by m_mutex
    std::vector<std::thread> m_threads;
};
