#include "u_reader_pool.h"

#include <algorithm>
#include <new>

namespace {

// A reader's buffer is given back after a file that made it bigger than this.
constexpr std::size_t kKeptBufferBytes = std::size_t{16} << 20;

} // namespace

int TReaderPool::DefaultThreads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores == 1)
        return 1;
    return static_cast<int>(std::clamp(cores, 2u, 8u));
}

TReaderPool::TReaderPool(const TTaskRequest& request, int threads, const std::atomic<bool>& stopRequest)
    : m_mode(request.mode)
    , m_request(request)
    , m_stopRequest(stopRequest)
{
    for (int i = 0; i < std::max(threads, 1); ++i)
        m_threads.emplace_back([this] { ReaderLoop(); });
}

TReaderPool::~TReaderPool()
{
    DropWaiting();
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_jobsChanged.notify_all();
    m_resultsChanged.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
}

std::size_t TReaderPool::InFlight() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(m_submitted - m_next);
}

void TReaderPool::Submit(TReadJob job)
{
    {
        std::lock_guard lock(m_mutex);
        job.seq = m_submitted++;
        m_jobs.push_back(std::move(job));
    }
    m_jobsChanged.notify_one();
}

std::optional<TReadResult> TReaderPool::Next(bool wait)
{
    std::unique_lock lock(m_mutex);
    if (m_next == m_submitted)
        return std::nullopt;
    auto ready = m_results.find(m_next);
    if (ready == m_results.end()) {
        if (!wait)
            return std::nullopt;
        m_resultsChanged.wait(lock, [this] { return m_results.count(m_next) != 0; });
        ready = m_results.find(m_next);
    }
    std::optional<TReadResult> result(std::move(ready->second));
    m_results.erase(ready);
    if (const auto reserved = m_reserved.find(m_next); reserved != m_reserved.end()) {
        m_bytesInFlight -= reserved->second;
        m_reserved.erase(reserved);
    }
    ++m_next;
    lock.unlock();
    // Readers may wait for the budget, or be the one due next now.
    m_resultsChanged.notify_all();
    return result;
}

void TReaderPool::DropWaiting()
{
    std::deque<TReadJob> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_jobs);
        for (TReadJob& job : dropped) {
            TReadResult result;
            const std::uint64_t seq = job.seq;
            result.job = std::move(job);
            result.dropped = true;
            m_results.emplace(seq, std::move(result));
        }
    }
    m_resultsChanged.notify_all();
}

void TReaderPool::Reserve(std::uint64_t seq, std::uint64_t bytes)
{
    std::unique_lock lock(m_mutex);
    // The file due next never waits: everything after it waits for it.
    m_resultsChanged.wait(lock, [&] { return seq == m_next || m_bytesInFlight + bytes <= kMaxBytes || m_ending; });
    m_bytesInFlight += bytes;
    m_reserved[seq] = bytes;
}

void TReaderPool::ReaderLoop()
{
    TFileProcessor processor(m_request);
    std::string buffer;
    for (;;) {
        TReadResult result;
        {
            std::unique_lock lock(m_mutex);
            m_jobsChanged.wait(lock, [this] { return !m_jobs.empty() || m_ending; });
            if (m_jobs.empty())
                return;
            result.job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        if (m_stopRequest.load(std::memory_order_relaxed)) {
            result.dropped = true;
        } else {
            const std::uint64_t seq = result.job.seq;
            ReadFile(m_mode, result, processor, buffer, [this, seq](std::uint64_t bytes) { Reserve(seq, bytes); });
        }
        if (buffer.capacity() > kKeptBufferBytes)
            std::string().swap(buffer);
        {
            std::lock_guard lock(m_mutex);
            const std::uint64_t seq = result.job.seq;
            m_results.emplace(seq, std::move(result));
        }
        m_resultsChanged.notify_all();
    }
}

void TReaderPool::ReadFile(TProcessMode mode, TReadResult& result, TFileProcessor& processor, std::string& buffer,
                           const std::function<void(std::uint64_t)>& reserve)
{
    const TReadJob& job = result.job;
    std::optional<TFileReader> reader;
    try {
        reader.emplace(job.folder->Get(), job.name, job.path);
        if (reserve)
            reserve(static_cast<std::uint64_t>(reader->Stat().st_size));
        reader->ReadAll(buffer);
    } catch (const std::exception&) {
        return; // a file that cannot be read is passed over
    }
    result.read = true;
    result.st = reader->Stat();
    try {
        processor.Process(buffer, job.name, result.outcome);
    } catch (const std::bad_alloc&) {
        if (mode != pmReplace || !result.outcome.found) {
            result.outcome.found = false;
            return;
        }
        result.outcome.refusal = "内存不足";
    }
    if (mode == pmReplace && result.outcome.found && result.outcome.refusal.empty()) {
        // The bytes go on to the journal; the reader takes a new buffer.
        result.bytes = std::move(buffer);
        buffer = std::string();
        result.fd = reader->TakeFd();
    }
}
