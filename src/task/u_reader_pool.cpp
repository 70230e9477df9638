#include "u_reader_pool.h"

#include "u_batch_reader.h"

#include <algorithm>

std::atomic<void (*)(int dirFd, const std::string& name)>& BeforeOpenHook()
{
    static std::atomic<void (*)(int, const std::string&)> hook{nullptr};
    return hook;
}

int TReaderPool::DefaultThreads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores == 1)
        return 1;
    return static_cast<int>(std::clamp(cores, 2u, 8u));
}

TReaderPool::TReaderPool(const TTaskRequest& request, int threads, const std::atomic<bool>& stopRequest,
                         std::shared_ptr<TDiskFull> diskFull)
    : m_mode(request.mode)
    , m_request(request)
    , m_stopRequest(stopRequest)
    , m_diskFull(std::move(diskFull))
{
    for (int i = 0; i < std::max(threads, 1); ++i)
        m_threads.emplace_back([this] { ReaderLoop(); });
}

TReaderPool::~TReaderPool()
{
    DropWaiting();
    {
        std::lock_guard lock(m_jobsMutex);
        m_ending = true;
    }
    m_jobsChanged.notify_all();
    m_results.Close();
    for (std::thread& thread : m_threads)
        thread.join();
}

void TReaderPool::Submit(TReadJob job)
{
    job.seq = m_handedOver++;
    m_group.push_back(std::move(job));
    if (m_group.size() >= kGroup)
        Flush();
}

void TReaderPool::Flush()
{
    if (m_group.empty())
        return;
    bool wake = false;
    {
        std::lock_guard lock(m_jobsMutex);
        for (TReadJob& job : m_group)
            m_jobs.push_back(std::move(job));
        wake = m_idleReaders > 0;
    }
    m_group.clear();
    if (wake)
        m_jobsChanged.notify_all();
}

std::optional<TReadResult> TReaderPool::Next(bool wait)
{
    if (InFlight() == 0)
        return std::nullopt;
    if (wait)
        Flush(); // the file due next may still be in the group
    return m_results.TakeNext(wait);
}

void TReaderPool::TakeReady(std::vector<TReadResult>& results)
{
    if (InFlight() != 0)
        m_results.TakeReady(results);
}

void TReaderPool::TakeBatch(std::vector<TReadResult>& results)
{
    if (InFlight() == 0)
        return;
    Flush();
    m_results.TakeBatch(results, std::min(kBatch, InFlight()));
}

void TReaderPool::DropWaiting()
{
    Flush();
    std::deque<TReadJob> waiting;
    {
        std::lock_guard lock(m_jobsMutex);
        waiting.swap(m_jobs);
    }
    std::vector<TReadResult> dropped;
    dropped.reserve(waiting.size());
    for (TReadJob& job : waiting) {
        TReadResult& result = dropped.emplace_back();
        result.job = std::move(job);
        result.dropped = true;
    }
    m_results.Put(dropped);
}

void TReaderPool::ReaderLoop()
{
    TFileReadStep step(m_request, m_diskFull);
    // Small files are read in batches. A file to rewrite needs what fstat
    // says of it as it was read: it is read once more the usual way.
    std::optional<TBatchReader> batch(std::in_place);
    std::vector<TReadResult> done;
    std::vector<TReadJob> jobs;
    for (;;) {
        m_results.Put(done);
        {
            std::unique_lock lock(m_jobsMutex);
            if (m_jobs.empty() && !m_ending) {
                ++m_idleReaders;
                m_jobsChanged.wait(lock, [this] { return !m_jobs.empty() || m_ending; });
                --m_idleReaders;
            }
            if (m_jobs.empty())
                return;
            // A batch, shared with the other readers, but never cut below
            // half a batch: each trip through the ring costs a system call.
            const std::size_t share = (m_jobs.size() + m_threads.size() - 1) / m_threads.size();
            const std::size_t take = batch && batch->Usable()
                ? std::min({std::max(share, TBatchReader::kBatch / 2), TBatchReader::kBatch, m_jobs.size()})
                : 1;
            for (std::size_t i = 0; i < take; ++i) {
                jobs.push_back(std::move(m_jobs.front()));
                m_jobs.pop_front();
            }
        }
        if (const auto hook = BeforeOpenHook().load(std::memory_order_relaxed)) {
            for (const TReadJob& job : jobs)
                hook(job.folder->Get(), job.name);
        }
        if (m_stopRequest.load(std::memory_order_relaxed)) {
            for (TReadJob& job : jobs) {
                TReadResult& result = done.emplace_back();
                result.job = std::move(job);
                result.dropped = true;
            }
        } else if (jobs.size() > 1) {
            ReadBatch(*batch, jobs, step, done);
        } else {
            TReadResult result;
            result.job = std::move(jobs.front());
            ReadReserved(result, step, done);
            done.push_back(std::move(result));
        }
        jobs.clear();
    }
}

void TReaderPool::ReadBatch(TBatchReader& batch, std::vector<TReadJob>& jobs, TFileReadStep& step,
                            std::vector<TReadResult>& done)
{
    // A link to follow is opened only once fstat has seen its target, which
    // the ring cannot do: it is read the usual way.
    std::vector<TBatchReader::TFile> files;
    std::vector<std::size_t> slots; // by job: its place in the batch, or npos
    files.reserve(jobs.size());
    slots.reserve(jobs.size());
    for (const TReadJob& job : jobs) {
        slots.push_back(job.links == TLinks::Refuse ? files.size() : std::string::npos);
        if (job.links == TLinks::Refuse)
            files.push_back(TBatchReader::TFile{job.folder->Get(), &job.name});
    }
    std::vector<TBatchReader::TRead> reads;
    const bool batched = !files.empty() && batch.Read(files, reads);
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        TReadResult result;
        result.job = std::move(jobs[k]);
        // A stop is answered within a file: the rest of the batch is dropped.
        if (m_stopRequest.load(std::memory_order_relaxed)) {
            result.dropped = true;
            done.push_back(std::move(result));
            continue;
        }
        // A find reads the rest of a file that fills its slot after what the
        // slot holds, and so does a preview, which keeps no bytes; a replace
        // reads such a file once more the usual way, as it reads a file to
        // rewrite.
        const std::size_t slot = slots[k];
        const long length = batched && slot != std::string::npos ? reads[slot].length : -1;
        const bool slotFull = length == static_cast<long>(TBatchReader::kSlotBytes);
        if (length >= 0 && result.job.shortReadIsEnd && (!slotFull || m_mode == pmFind || m_request.preview)) {
            step.ReadFromSlot(result, batch.Slot(slot, length), slotFull, batch.Begun(), ReserveFor(result, done));
            Release(result);
            if (m_mode == pmReplace && result.read && result.outcome.found
                && !step.TakeSlotVersion(result, static_cast<std::size_t>(length), slotFull, batch.Begun())) {
                TReadResult again;
                again.job = std::move(result.job);
                ReadReserved(again, step, done);
                result = std::move(again);
            }
        } else {
            // On a file system that may end reads short anywhere, not opened
            // or read through the ring (which says nothing that the usual way
            // would not), the ring failed, or a replace: the usual way.
            ReadReserved(result, step, done);
        }
        done.push_back(std::move(result));
    }
}

void TReaderPool::ReadReserved(TReadResult& result, TFileReadStep& step, std::vector<TReadResult>& done)
{
    if (m_mode == pmReplace) {
        // Reserve may wait for the file due next: that must not be one of
        // the results this reader holds.
        m_results.Put(done);
    }
    step.Read(result, ReserveFor(result, done));
    Release(result);
}

TReserveCallBack TReaderPool::ReserveFor(TReadResult& result, std::vector<TReadResult>& done)
{
    return [this, &result, &done](std::uint64_t bytes) {
        m_results.Put(done); // as above; a find reserves only big files
        m_results.Reserve(result.Seq(), bytes);
    };
}

void TReaderPool::Release(const TReadResult& result)
{
    // A find holds a file only while its reader reads and tests it, and so
    // does a preview, which keeps no bytes.
    if (m_mode == pmFind || m_request.preview)
        m_results.Release(result.Seq());
}
