#include "u_reader_pool.h"

#include "u_batch_reader.h"
#include "u_rewrite_committer.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <new>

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
                         TRewriteCommitter* committer)
    : m_mode(request.mode)
    , m_request(request)
    , m_stopRequest(stopRequest)
    , m_committer(committer)
    , m_results(kMaxFiles)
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
    m_budgetChanged.notify_all();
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
        std::lock_guard lock(m_mutex);
        for (TReadJob& job : m_group)
            m_jobs.push_back(std::move(job));
        wake = m_idleReaders > 0;
    }
    m_group.clear();
    if (wake)
        m_jobsChanged.notify_all();
}

void TReaderPool::PutLocked(TReadResult&& result)
{
    m_results[result.job.seq % kMaxFiles].emplace(std::move(result));
    ++m_readyCount;
}

TReadResult TReaderPool::TakeLocked()
{
    std::optional<TReadResult>& slot = m_results[m_next.load() % kMaxFiles];
    TReadResult result(std::move(*slot));
    slot.reset();
    --m_readyCount;
    m_bytesInFlight.fetch_sub(result.reserved);
    m_next.store(m_next.load() + 1);
    ++m_taken;
    return result;
}

bool TReaderPool::TakerServed() const
{
    // Readers held up by the budget wait for the taker: it takes what there is.
    return DueReady() && (m_readyCount >= m_takerWants || m_budgetWaiters > 0);
}

std::optional<TReadResult> TReaderPool::Next(bool wait)
{
    if (m_taken == m_handedOver)
        return std::nullopt;
    if (wait)
        Flush(); // the file due next may still be in the group
    std::unique_lock lock(m_mutex);
    if (!DueReady()) {
        if (!wait)
            return std::nullopt;
        m_takerWants = 1;
        m_takerWaits = true;
        m_resultReady.wait(lock, [this] { return TakerServed(); });
        m_takerWaits = false;
    }
    std::optional<TReadResult> result(TakeLocked());
    const bool wake = m_budgetWaiters > 0;
    lock.unlock();
    // A reader may wait for the budget, or be the one due next now.
    if (wake)
        m_budgetChanged.notify_all();
    return result;
}

bool TReaderPool::TakeReadyLocked(std::vector<TReadResult>& results)
{
    bool took = false;
    for (; m_taken != m_handedOver && DueReady(); took = true)
        results.push_back(TakeLocked());
    return took && m_budgetWaiters > 0;
}

void TReaderPool::TakeReady(std::vector<TReadResult>& results)
{
    if (m_taken == m_handedOver)
        return;
    std::unique_lock lock(m_mutex);
    const bool wake = TakeReadyLocked(results);
    lock.unlock();
    if (wake)
        m_budgetChanged.notify_all();
}

void TReaderPool::TakeBatch(std::vector<TReadResult>& results)
{
    if (m_taken == m_handedOver)
        return;
    Flush();
    std::unique_lock lock(m_mutex);
    m_takerWants = std::min<std::size_t>(kBatch, static_cast<std::size_t>(m_handedOver - m_taken));
    m_takerWaits = true;
    m_resultReady.wait(lock, [this] { return TakerServed(); });
    m_takerWaits = false;
    const bool wake = TakeReadyLocked(results);
    lock.unlock();
    if (wake)
        m_budgetChanged.notify_all();
}

void TReaderPool::DropWaiting()
{
    Flush();
    std::deque<TReadJob> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_jobs);
        for (TReadJob& job : dropped) {
            TReadResult result;
            result.job = std::move(job);
            result.dropped = true;
            PutLocked(std::move(result));
        }
    }
    m_resultReady.notify_all();
}

void TReaderPool::Reserve(TReadResult& result, std::uint64_t bytes)
{
    result.reserved = bytes;
    const std::uint64_t seq = result.job.seq;
    if (m_bytesInFlight.fetch_add(bytes) + bytes <= kMaxBytes || seq == m_next.load())
        return;
    // Over the budget: wait until enough is given back, or until this file is
    // due next (everything after it waits for it).
    std::unique_lock lock(m_mutex);
    ++m_budgetWaiters;
    if (m_takerWaits && TakerServed())
        m_resultReady.notify_one();
    m_budgetChanged.wait(lock, [&] { return seq == m_next.load() || m_bytesInFlight.load() <= kMaxBytes || m_ending; });
    --m_budgetWaiters;
}

void TReaderPool::ReaderLoop()
{
    TFileProcessor processor(m_request);
    TByteBuffer buffer;
    // Small files are read in batches. A file to rewrite needs what fstat
    // says of it as it was read: it is read once more the usual way.
    std::optional<TBatchReader> batch(std::in_place);
    std::vector<TReadResult> done;
    std::vector<TReadJob> jobs;
    for (;;) {
        bool wake = false;
        {
            // One lock a batch: the last results go in, the next jobs come out.
            std::unique_lock lock(m_mutex);
            for (TReadResult& result : done)
                PutLocked(std::move(result));
            done.clear();
            wake = m_takerWaits && TakerServed();
            if (m_jobs.empty() && !m_ending) {
                if (wake) {
                    m_resultReady.notify_one();
                    wake = false;
                }
                ++m_idleReaders;
                m_jobsChanged.wait(lock, [this] { return !m_jobs.empty() || m_ending; });
                --m_idleReaders;
            }
            if (m_jobs.empty()) {
                lock.unlock();
                if (wake)
                    m_resultReady.notify_one();
                return;
            }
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
        if (wake)
            m_resultReady.notify_one();
        if (const auto hook = BeforeOpenHook().load(std::memory_order_relaxed)) {
            for (const TReadJob& job : jobs)
                hook(job.folder->Get(), job.name);
        }
        if (m_stopRequest.load(std::memory_order_relaxed)) {
            for (TReadJob& job : jobs) {
                TReadResult result;
                result.job = std::move(job);
                result.dropped = true;
                done.push_back(std::move(result));
            }
        } else if (jobs.size() > 1) {
            ReadBatch(*batch, jobs, processor, buffer, done);
        } else {
            TReadResult result;
            result.job = std::move(jobs.front());
            ReadFileReserved(result, processor, buffer, done);
            done.push_back(std::move(result));
        }
        jobs.clear();
    }
}

void TReaderPool::ReadBatch(TBatchReader& batch, std::vector<TReadJob>& jobs, TFileProcessor& processor,
                            TByteBuffer& buffer, std::vector<TReadResult>& done)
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
        // slot holds; a replace reads such a file once more the usual way,
        // as it reads a file to rewrite.
        const std::size_t slot = slots[k];
        const long length = batched && slot != std::string::npos ? reads[slot].length : -1;
        const bool slotFull = length == static_cast<long>(TBatchReader::kSlotBytes);
        if (length >= 0 && result.job.shortReadIsEnd && (!slotFull || m_mode == pmFind)) {
            std::string_view bytes = batch.Slot(slot, length);
            if (slotFull) {
                const TReadJob& job = result.job;
                try {
                    bytes = std::string_view(buffer.Data(),
                                             ReadFileAfterHead(job.folder->Get(), job.name, job.path, bytes,
                                                               batch.Begun(), buffer, ReserveFor(result, done)));
                } catch (const TFileError& error) {
                    Release(result);
                    ReleaseIfBig(buffer);
                    if (error.ErrorCode() == ENOMEM)
                        OutOfMemory(result);
                    done.push_back(std::move(result)); // a file that cannot be read is passed over
                    continue;
                } catch (const std::exception&) {
                    Release(result);
                    ReleaseIfBig(buffer);
                    done.push_back(std::move(result));
                    continue;
                }
            }
            result.read = true;
            Process(result, processor, bytes);
            Release(result);
            ReleaseIfBig(buffer);
            if (m_mode == pmReplace && result.outcome.found) {
                TReadResult again;
                again.job = std::move(result.job);
                ReadFileReserved(again, processor, buffer, done);
                result = std::move(again);
            }
        } else {
            // On a file system that may end reads short anywhere, not opened
            // or read through the ring (which says nothing that the usual way
            // would not), the ring failed, or a replace: the usual way.
            ReadFileReserved(result, processor, buffer, done);
        }
        done.push_back(std::move(result));
    }
}

void TReaderPool::ReadFileReserved(TReadResult& result, TFileProcessor& processor, TByteBuffer& buffer,
                                   std::vector<TReadResult>& done)
{
    if (m_mode == pmReplace) {
        // Reserve may wait for the file due next: that must not be one of
        // the results this reader holds.
        Publish(done);
    }
    ReadFile(m_mode, result, processor, buffer, ReserveFor(result, done), m_committer);
    Release(result);
}

std::function<void(std::uint64_t)> TReaderPool::ReserveFor(TReadResult& result, std::vector<TReadResult>& done)
{
    return [this, &result, &done](std::uint64_t bytes) {
        Publish(done); // as above; a find reserves only big files
        Reserve(result, bytes);
    };
}

void TReaderPool::Release(TReadResult& result)
{
    // A find holds a file only while its reader reads and tests it.
    if (m_mode != pmFind || result.reserved == 0)
        return;
    m_bytesInFlight.fetch_sub(std::exchange(result.reserved, 0));
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        wake = m_budgetWaiters > 0;
    }
    if (wake)
        m_budgetChanged.notify_all();
}

void TReaderPool::Publish(std::vector<TReadResult>& done)
{
    if (done.empty())
        return;
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        for (TReadResult& result : done)
            PutLocked(std::move(result));
        wake = m_takerWaits && TakerServed();
    }
    done.clear();
    if (wake)
        m_resultReady.notify_one();
}

void TReaderPool::FindRewriteTarget(TReadResult& result)
{
    const TReadJob& job = result.job;
    try {
        struct stat entry {};
        if (::fstatat(job.folder->Get(), job.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            throw FileChangedError(job.path);
        if (!S_ISLNK(entry.st_mode)) {
            if (entry.st_dev != result.st.st_dev || entry.st_ino != result.st.st_ino)
                throw FileChangedError(job.path);
            return;
        }
        TFd folder(::fcntl(job.folder->Get(), F_DUPFD_CLOEXEC, 0));
        if (!folder)
            throw TFileError("无法读取文件", job.path, errno);
        std::string name = job.name;
        FollowLinksAt(folder, name, job.path);
        struct stat target {}, folderStat {};
        if (::fstatat(folder.Get(), name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0
            || target.st_dev != result.st.st_dev || target.st_ino != result.st.st_ino)
            throw FileChangedError(job.path);
        if (::fstat(folder.Get(), &folderStat) != 0)
            throw TFileError("无法读取文件", job.path, errno);
        result.linkTarget = TRewriteTarget{std::make_shared<const TFd>(std::move(folder)), std::move(name),
                                           folderStat.st_dev, folderStat.st_ino};
    } catch (const TFileError& error) {
        result.outcome.refusal = error.Reason();
    }
}

void TReaderPool::WriteNewContent(TReadResult& result, TRewriteCommitter* committer)
{
    // On a full disk the room goes to the files in order, through the
    // committer.
    if (!committer || committer->DiskFull() || result.st.st_nlink > 1)
        return;
    const TReadJob& job = result.job;
    const int folder = result.linkTarget ? result.linkTarget->folder->Get() : job.folder->Get();
    try {
        // A file that needs a name of its own (no O_TMPFILE here) must be
        // in the journal before it is made: that is the committer's to do.
        TNewFile file = TNewFile::Create(folder, TemporaryName(OwnTemporaryPrefix()),
                                         result.st.st_mode & 0777, job.path, true);
        const std::string_view pieces[] = {result.outcome.head, result.outcome.body};
        WritePieces(file.Fd(), pieces, job.path);
        file.TakeOwnerAndMode(result.st.st_uid, result.st.st_gid, result.st.st_mode);
        if (HasAttributesToCopy(result.fd.Get())) {
            file.CopyExtendedAttributes(result.fd.Get());
            file.CopyInodeFlags(result.fd.Get());
        }
        result.newFile.emplace(std::move(file));
    } catch (const TFileError& error) {
        if (error.ErrorCode() == ENOSPC || error.ErrorCode() == EDQUOT)
            committer->SetDiskFull();
        // The committer writes it.
    } catch (const std::exception&) {
        // The committer writes it.
    }
}

void TReaderPool::Process(TReadResult& result, TFileProcessor& processor, std::string_view bytes)
{
    try {
        processor.Process(bytes, result.job.name, result.outcome);
    } catch (const std::bad_alloc&) {
        // Not known to hold the text or not: a failure, in either mode.
        result.outcome.found = true;
        result.outcome.refusal = "内存不足";
    }
}

void TReaderPool::OutOfMemory(TReadResult& result)
{
    result.read = true;
    result.outcome.found = true;
    result.outcome.kind = ekNone;
    result.outcome.refusal = "内存不足";
}

void TReaderPool::ReadFile(TProcessMode mode, TReadResult& result, TFileProcessor& processor,
                           TByteBuffer& buffer, const std::function<void(std::uint64_t)>& reserve,
                           TRewriteCommitter* committer)
{
    const TReadJob& job = result.job;
    std::string_view bytes;
    std::optional<TFileReader> reader;
    try {
        if (mode == pmFind) {
            // A find keeps nothing of the file: one buffer serves every file.
            const std::size_t length =
                ReadFileAt(job.folder->Get(), job.name, job.path, job.links, buffer, job.shortReadIsEnd, reserve);
            bytes = std::string_view(buffer.Data(), length);
        } else {
            // A rewrite needs what fstat says of the file as it was read.
            reader.emplace(job.folder->Get(), job.name, job.path, job.links);
            if (reserve)
                reserve(static_cast<std::uint64_t>(reader->Stat().st_size));
            bytes = std::string_view(buffer.Data(), reader->ReadAll(buffer));
            result.st = reader->Stat();
        }
    } catch (const TFileError& error) {
        ReleaseIfBig(buffer);
        if (error.ErrorCode() == ENOMEM)
            OutOfMemory(result);
        return; // a file that cannot be read is passed over
    } catch (const std::exception&) {
        ReleaseIfBig(buffer);
        return; // a file that cannot be read is passed over
    }
    result.read = true;
    Process(result, processor, bytes);
    if (mode == pmReplace && result.outcome.found && result.outcome.refusal.empty())
        FindRewriteTarget(result);
    if (mode == pmReplace && result.outcome.found && result.outcome.refusal.empty()) {
        // The bytes of a file to rewrite go on to the journal. A small file's
        // are copied, so that the buffer stays with the reader for the files
        // that need no rewrite; a big file takes the buffer along.
        if (bytes.size() > kKeptBufferBytes) {
            result.bytes.buffer = std::move(buffer);
            result.bytes.size = bytes.size();
        } else {
            result.bytes.Assign(bytes);
        }
        result.fd = reader->TakeFd();
        try {
            const std::string_view pieces[] = {result.bytes.View()};
            result.packedOld.Pack(pieces);
        } catch (const std::bad_alloc&) {
            // The committer packs them.
        }
        WriteNewContent(result, committer);
    }
    ReleaseIfBig(buffer);
}
