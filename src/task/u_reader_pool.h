#pragma once

#include "u_disk_full.h"
#include "u_file_read_step.h"
#include "u_ordered_results.h"
#include "u_task.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TBatchReader;

// Tests: called on a reader thread with each picked file just before it is
// first opened, to change what lies at its name in that very moment.
std::atomic<void (*)(int dirFd, const std::string& name)>& BeforeOpenHook();

// Reader threads that open, read and process picked files in parallel, each
// with a read step of its own; their results are taken in the order the
// files were handed over. The files in flight are bounded by count and by
// bytes, but the file whose result is due next always goes ahead, however
// big.
class TReaderPool
{
public:
    static constexpr std::size_t kMaxFiles = 512;
    static constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;

    // In replace mode `diskFull` (may be null), shared with the committer,
    // says when the disk is full: readers then leave the new content to it.
    TReaderPool(const TTaskRequest& request, int threads, const std::atomic<bool>& stopRequest,
                std::shared_ptr<TDiskFull> diskFull = nullptr);
    // Drops what has not started and waits for the readers.
    ~TReaderPool();
    TReaderPool(const TReaderPool&) = delete;
    TReaderPool& operator=(const TReaderPool&) = delete;

    // Files handed over and not taken yet.
    std::size_t InFlight() const { return static_cast<std::size_t>(m_handedOver - m_results.Due()); }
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

private:
    void ReaderLoop();
    void ReadBatch(TBatchReader& batch, std::vector<TReadJob>& jobs, TFileReadStep& step,
                   std::vector<TReadResult>& done);
    // TFileReadStep::Read with the budget, after the results in `done` are
    // handed in.
    void ReadReserved(TReadResult& result, TFileReadStep& step, std::vector<TReadResult>& done);
    // What a read step calls with a file's size: the results in `done` are
    // handed in (the file due next may be among them), then the size is
    // counted in the budget.
    TReserveCallBack ReserveFor(TReadResult& result, std::vector<TReadResult>& done);
    // Gives a find's (or a preview's) file back to the budget once it is
    // tested.
    void Release(const TReadResult& result);

    static constexpr std::size_t kGroup = 48;
    static constexpr std::size_t kBatch = 64;

    const TProcessMode m_mode;
    const TTaskRequest m_request;
    const std::atomic<bool>& m_stopRequest;
    const std::shared_ptr<TDiskFull> m_diskFull;

    // The handing side's own.
    std::vector<TReadJob> m_group;
    std::uint64_t m_handedOver = 0; // files given to Submit

    TOrderedResults<TReadResult> m_results{kMaxFiles, kMaxBytes};

    std::mutex m_jobsMutex;
    std::condition_variable m_jobsChanged; // jobs waiting, or the end
    std::deque<TReadJob> m_jobs;           // guarded by m_jobsMutex
    int m_idleReaders = 0;                 // guarded by m_jobsMutex
    bool m_ending = false;                 // guarded by m_jobsMutex
    std::vector<std::thread> m_threads;
};
