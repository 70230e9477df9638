#pragma once

#include "common/tuvik_file.h"
#include "u_file_processor.h"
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

// A picked file, handed to the readers in walk order.
struct TReadJob
{
    std::uint64_t seq = 0;
    std::shared_ptr<const TFd> folder; // its folder, open while the file is in flight
    dev_t folderDev = 0;
    ino_t folderIno = 0;
    std::string name;
    std::string path;
};

// What a reader made of a file.
struct TReadResult
{
    TReadJob job;
    bool read = false;    // false: it could not be read, or it was dropped
    bool dropped = false; // the task stopped before the file was begun
    struct stat st {};
    TFileOutcome outcome;
    // Replace mode, a file to rewrite: its bytes as read and the open file.
    std::string bytes;
    TFd fd;
};

// Reader threads that open, read and process picked files in parallel, each
// with a buffer and a file processor of its own; their results are taken in
// the order the files were handed over. The files in flight are bounded by
// count and by bytes, but the file whose result is due next always goes
// ahead, however big.
class TReaderPool
{
public:
    static constexpr std::size_t kMaxFiles = 64;
    static constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;

    TReaderPool(const TTaskRequest& request, int threads, const std::atomic<bool>& stopRequest);
    // Drops what has not started and waits for the readers.
    ~TReaderPool();
    TReaderPool(const TReaderPool&) = delete;
    TReaderPool& operator=(const TReaderPool&) = delete;

    // Files handed over and not taken yet.
    std::size_t InFlight() const;
    // Hands a file over; never waits (take results while InFlight() is at
    // kMaxFiles).
    void Submit(TReadJob job);
    // The result that is due next: when it is ready, or with `wait` once it
    // is. Nothing when no file is in flight.
    std::optional<TReadResult> Next(bool wait);
    // Files not started yet are not read: their results come back unread.
    void DropWaiting();

    // The number of reader threads for this machine: one per core, at least
    // two and at most eight; one on a machine with one core.
    static int DefaultThreads();

    // Opens, reads and processes the file of `result.job` on the calling
    // thread, with `buffer` as its memory; `reserve` is called with the
    // file's size before it is read.
    static void ReadFile(TProcessMode mode, TReadResult& result, TFileProcessor& processor, std::string& buffer,
                         const std::function<void(std::uint64_t)>& reserve = {});

private:
    void ReaderLoop();
    // Waits until `bytes` more fit in the budget, or the file is due next.
    void Reserve(std::uint64_t seq, std::uint64_t bytes);

    const TProcessMode m_mode;
    const TTaskRequest m_request;
    const std::atomic<bool>& m_stopRequest;

    mutable std::mutex m_mutex;
    std::condition_variable m_jobsChanged;    // jobs waiting, or the end
    std::condition_variable m_resultsChanged; // a result, or bytes given back
    std::deque<TReadJob> m_jobs;              // guarded by m_mutex
    std::map<std::uint64_t, TReadResult> m_results; // guarded by m_mutex
    std::map<std::uint64_t, std::uint64_t> m_reserved; // bytes by file; guarded by m_mutex
    std::uint64_t m_bytesInFlight = 0;        // guarded by m_mutex
    std::uint64_t m_submitted = 0;            // guarded by m_mutex
    std::uint64_t m_next = 0;                 // guarded by m_mutex
    bool m_ending = false;                    // guarded by m_mutex
    std::vector<std::thread> m_threads;
};
