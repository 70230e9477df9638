#include "u_rewrite_committer.h"

#include "common/tuvik_error_text.h"
#include "u_task_log.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

// A batch ends at this many files or bytes (old and new content), and one
// flush of each file system then serves all of its files.
constexpr std::size_t kBatchFiles = 128;
constexpr std::size_t kBatchBytes = std::size_t{16} << 20;
// Batches handed over but not committed: at most two, and at most these
// bytes unless a single batch is bigger (it then goes alone).
constexpr std::size_t kMaxQueuedBatches = 2;
constexpr std::size_t kMaxInFlightBytes = std::size_t{32} << 20;

std::string WriteReason(const TFileError& error)
{
    return "写入失败：" + error.Reason();
}

std::string JournalReason(const TFileError& error)
{
    return "无法写入撤销记录：" + error.Reason();
}

// The folder allows no new file, or no rename over the file: the file itself
// may still be written in place.
bool FolderRefuses(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

} // namespace

struct TRewriteCommitter::TInFlight
{
    TCommitItem item;
    std::optional<TNewFile> file;
    std::string tempName;
    std::uint32_t journalId = 0;
    bool originalKept = false;
    bool inPlace = false;
    bool flushed = false;
    bool decided = false;
    TCommitStatus status = TCommitStatus::Passed;
};

TRewriteCommitter::TRewriteCommitter(std::string journalPath, TSink sink)
    : m_journalPath(std::move(journalPath))
    , m_sink(std::move(sink))
{
    m_thread = std::thread([this] { Loop(); });
}

TRewriteCommitter::TRewriteCommitter(std::unique_ptr<TJournalWriter> journal, TSink sink)
    : m_journalPath(journal->Path())
    , m_sink(std::move(sink))
    , m_hasJournal(true)
    , m_journal(std::move(journal))
{
    m_thread = std::thread([this] { Loop(); });
}

TRewriteCommitter::~TRewriteCommitter()
{
    try {
        Finish();
    } catch (...) {
        // Only running out of memory gets here; the thread has ended.
    }
}

bool TRewriteCommitter::WasWritten(dev_t dev, ino_t ino) const
{
    std::lock_guard lock(m_mutex);
    return m_written.count({dev, ino}) != 0;
}

bool TRewriteCommitter::Touched(dev_t dev, ino_t ino) const
{
    std::lock_guard lock(m_mutex);
    return m_pendingOld.count({dev, ino}) != 0 || m_replacedOld.count({dev, ino}) != 0;
}

bool TRewriteCommitter::HasJournal() const
{
    std::lock_guard lock(m_mutex);
    return m_hasJournal;
}

void TRewriteCommitter::Add(TCommitItem item)
{
    // After a full disk the room goes to the files in order.
    if (item.job && m_diskFull->IsSet())
        item.job->newFile.reset();
    if (item.job) {
        m_batchBytes += item.job->oldBytes.size + item.job->body.size();
        std::lock_guard lock(m_mutex);
        m_pendingOld.insert({item.job->old.st_dev, item.job->old.st_ino});
    }
    if (m_batch.empty())
        m_batchStart = std::chrono::steady_clock::now();
    m_batch.push_back(std::move(item));
    if (m_batch.size() >= kBatchFiles || m_batchBytes >= kBatchBytes)
        HandOver();
}

void TRewriteCommitter::HandOverIfDue()
{
    if (!m_batch.empty() && std::chrono::steady_clock::now() - m_batchStart >= kBatchAge)
        HandOver();
}

void TRewriteCommitter::HandOver()
{
    if (m_batch.empty())
        return;
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] {
            return m_failure
                || (m_queue.size() < kMaxQueuedBatches
                    && (m_inFlightBytes == 0 || m_inFlightBytes + m_batchBytes <= kMaxInFlightBytes));
        });
        if (m_failure)
            std::rethrow_exception(m_failure);
        m_queue.emplace_back(std::move(m_batch), m_batchBytes);
        m_inFlightBytes += m_batchBytes;
    }
    m_changed.notify_all();
    m_batch.clear();
    m_batchBytes = 0;
}

void TRewriteCommitter::CommitAll()
{
    HandOver();
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_queue.empty() && !m_committing; });
    if (m_failure)
        std::rethrow_exception(m_failure);
}

void TRewriteCommitter::Finish()
{
    if (m_finished)
        return;
    m_finished = true;
    try {
        CommitAll();
    } catch (...) {
        // Thrown below, once the thread has ended.
    }
    std::exception_ptr failure;
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
        failure = m_failure;
    }
    m_changed.notify_all();
    m_thread.join();
    // The renames are durable once their file systems are flushed: syncfs
    // writes the folders too, also where names are not journaled in order
    // (ext2), one call where a flush of each folder would cost a call and a
    // write of the disk's cache each. A batch's renames are flushed with the
    // next batch's files, the last ones here; the journal then says that the
    // run ended.
    for (const auto& [device, fd] : m_devices)
        ::syncfs(fd.Get());
    if (failure)
        std::rethrow_exception(failure);
    if (m_journal && !m_leftMixed) {
        try {
            m_journal->Close();
        } catch (const TFileError&) {
            // The journal stays open-ended: the next start reads it through.
        }
    }
}

void TRewriteCommitter::Loop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_queue.empty() || m_ending; });
        if (m_queue.empty())
            return;
        auto [batch, bytes] = std::move(m_queue.front());
        m_queue.pop_front();
        m_committing = true;
        const bool failed = m_failure != nullptr;
        lock.unlock();
        m_changed.notify_all();
        // After a failure the batches that wait are dropped: their files
        // stay as they are, and their new content goes.
        try {
            if (!failed)
                CommitBatch(batch);
        } catch (...) {
            std::lock_guard failureLock(m_mutex);
            m_failure = std::current_exception();
        }
        batch.clear();
        lock.lock();
        m_committing = false;
        m_inFlightBytes -= bytes;
        m_changed.notify_all();
    }
}

void TRewriteCommitter::EnsureJournal()
{
    if (m_journal)
        return;
    m_journal = std::make_unique<TJournalWriter>(m_journalPath);
    std::lock_guard lock(m_mutex);
    m_hasJournal = true;
}

void TRewriteCommitter::Fail(TInFlight& file, const std::string& reason)
{
    file.item.record.outcome = TResultOutcome::Failure;
    file.item.record.newKind = ekNone; // a conversion's file keeps its encoding
    file.item.record.reason = ResultFieldText(reason);
    file.status = TCommitStatus::Failed;
    file.decided = true;
    file.file.reset();
    if (file.journalId != 0) {
        try {
            m_journal->AddOutcome(file.journalId, TJournalOutcome::Failed);
        } catch (const TFileError&) {
            // The undo tells it by the file's content.
        }
    }
}

void TRewriteCommitter::CommitBatch(TBatch& items)
{
    std::vector<TInFlight> batch(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        batch[i].item = std::move(items[i]);
    std::size_t emitted = 0;
    // Items go to the sink in order, each once its result is known.
    auto emit = [&] {
        for (; emitted < batch.size() && batch[emitted].decided; ++emitted) {
            TInFlight& file = batch[emitted];
            if (file.item.job) {
                std::lock_guard lock(m_mutex);
                m_pendingOld.erase({file.item.job->old.st_dev, file.item.job->old.st_ino});
            }
            file.item.job.reset(); // its files and memory go now
            m_sink(std::move(file.item.record), file.status);
        }
    };

    std::vector<std::size_t> prepared;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        TInFlight& file = batch[i];
        if (!file.item.job) {
            file.decided = true;
            continue;
        }
        try {
            TRewriteJob& job = *file.item.job;
            EnsureJournal();
            TJournalEntry entry;
            entry.path = job.journalPath.empty() ? file.item.record.path : job.journalPath;
            entry.rootLength = job.rootLength;
            entry.folderDev = job.folderDev;
            entry.folderIno = job.folderIno;
            entry.throughLink = job.throughLink;
            entry.dev = job.old.st_dev;
            entry.ino = job.old.st_ino;
            entry.mode = job.old.st_mode;
            entry.uid = job.old.st_uid;
            entry.gid = job.old.st_gid;
            entry.size = job.oldBytes.size;
            entry.mtimeSec = job.old.st_mtim.tv_sec;
            entry.mtimeNsec = job.old.st_mtim.tv_nsec;
            entry.ctimeSec = job.old.st_ctim.tv_sec;
            entry.ctimeNsec = job.old.st_ctim.tv_nsec;
            entry.originalHash = HashContent(job.oldBytes.View());
            const std::string_view pieces[] = {job.head, job.body};
            entry.newHash = HashContent(pieces);
            entry.newSize = job.head.size() + job.body.size();
            entry.tempName = job.newFile ? job.newFile->TempName() : TemporaryName(OwnTemporaryPrefix());
            if (job.newFile) {
                entry.newDev = job.folderDev;
                entry.newIno = job.newFile->Inode();
            } else if (job.inPlace) {
                entry.newDev = entry.dev;
                entry.newIno = entry.ino;
            }
            // A write in place keeps its original from the start: there is
            // no rename to fall back on.
            const bool keep = job.keepOriginal || job.inPlace;
            if (keep && !job.packedOld.Packed()) {
                const std::string_view old[] = {job.oldBytes.View()};
                job.packedOld.Pack(old);
            }
            const TJournalData original = job.packedOld.Data();
            m_journal->AddEntry(entry, keep ? &original : nullptr);
            file.journalId = entry.id;
            file.tempName = entry.tempName;
            file.originalKept = keep;
        } catch (const TFileError& error) {
            Fail(file, JournalReason(error));
            continue;
        } catch (const std::bad_alloc&) {
            Fail(file, kOutOfMemoryText);
            continue;
        }
        if (file.item.job->inPlace) {
            file.inPlace = true;
            prepared.push_back(i);
            continue;
        }
        try {
            try {
                if (file.item.job->newFile) {
                    file.file = std::move(file.item.job->newFile);
                    file.item.job->newFile.reset();
                } else {
                    WriteNewFile(file);
                }
            } catch (const TFileError& error) {
                if (error.ErrorCode() == ENOSPC || error.ErrorCode() == EDQUOT) {
                    // Committing the files before it frees the room that
                    // their old content takes; what was written ahead for
                    // the files after it gives its room back, and so does
                    // what was written of this one.
                    m_diskFull->Set();
                    file.file.reset();
                    DropWrittenAhead(batch, i + 1);
                    CommitPrepared(batch, prepared);
                    emit();
                    WriteNewFile(file);
                } else {
                    throw;
                }
            }
        } catch (const TFileError& error) {
            if (!FolderRefuses(error.ErrorCode())) {
                Fail(file, WriteReason(error));
                continue;
            }
            file.file.reset();
            file.inPlace = true;
        } catch (const std::bad_alloc&) {
            Fail(file, kOutOfMemoryText);
            continue;
        }
        prepared.push_back(i);
    }
    CommitPrepared(batch, prepared);
    emit();
}

void TRewriteCommitter::DropWrittenAhead(std::vector<TInFlight>& batch, std::size_t from)
{
    for (std::size_t i = from; i < batch.size(); ++i) {
        if (batch[i].item.job)
            batch[i].item.job->newFile.reset();
    }
    std::lock_guard lock(m_mutex);
    for (auto& [queued, bytes] : m_queue) {
        for (TCommitItem& item : queued) {
            if (item.job)
                item.job->newFile.reset();
        }
    }
}

void TRewriteCommitter::WriteNewFile(TInFlight& file)
{
    file.file.reset();
    TRewriteJob& job = *file.item.job;
    const std::string& path = file.item.record.path;
    // Made with the old file's bits (the umask may take some away), so that
    // most files need no fchmod.
    file.file.emplace(TNewFile::Create(job.folder->Get(), file.tempName, job.mode & 0777, path));
    const std::string_view pieces[] = {job.head, job.body};
    WritePieces(file.file->Fd(), pieces, path);
    file.file->TakeOwnerAndMode(job.uid, job.gid, job.mode);
    if (job.oldFd) {
        file.file->CopyExtendedAttributes(job.oldFd.Get());
        file.file->CopyInodeFlags(job.oldFd.Get());
    }
    // Durable with the batch's entries, before the first rename.
    m_journal->AddNewIdentity(file.journalId, job.folderDev, file.file->Inode());
}

void TRewriteCommitter::CommitPrepared(std::vector<TInFlight>& batch, std::vector<std::size_t>& prepared)
{
    if (prepared.empty())
        return;
    // What the journal must hold before the renames: when it cannot take
    // it, no file of the batch is renamed.
    auto journalFails = [&](auto step) {
        try {
            step();
            return false;
        } catch (const TFileError& error) {
            for (const std::size_t i : prepared)
                Fail(batch[i], JournalReason(error));
            prepared.clear();
            return true;
        }
    };
    // Identities of new files wait in memory; they go to the file now, to
    // be flushed with it.
    if (journalFails([&] { m_journal->Flush(); }))
        return;
    // One syncfs per file system writes and waits for all of the new files
    // (and reports a write error of any), the journal too where it lies on
    // the same one. Each file would otherwise cost a flush of the disk's
    // cache of its own. Keyed by the file system of the folder where the new
    // file lies and is renamed: for a file reached through a link, that of
    // the link's target.
    std::map<dev_t, bool> synced;
    for (const std::size_t i : prepared) {
        TInFlight& file = batch[i];
        if (!file.file)
            continue;
        const dev_t device = file.item.job->folderDev;
        auto found = synced.find(device);
        if (found == synced.end())
            found = synced
                        .emplace(device,
                                 FileFault(TFileOperation::Flush, file.item.record.path) == 0
                                     && ::syncfs(file.file->Fd()) == 0)
                        .first;
        file.flushed = found->second; // else each file is flushed on its own
    }
    // The journal entries are durable before the first rename.
    const auto journalSynced = synced.find(m_journal->Device());
    if ((journalSynced == synced.end() || !journalSynced->second) && journalFails([&] { m_journal->Sync(); }))
        return;

    for (const std::size_t i : prepared) {
        TInFlight& file = batch[i];
        TRewriteJob& job = *file.item.job;
        try {
            TJournalOutcome outcome = TJournalOutcome::Renamed;
            ino_t written = 0;
            if (!file.inPlace) {
                if (!file.flushed)
                    file.file->Flush();
                try {
                    file.file->ReplaceOver(job.name, &job.old);
                    written = file.file->Inode();
                } catch (const TFileError& error) {
                    if (error.ErrorCode() != EPERM)
                        throw;
                    file.file.reset(); // a sticky folder: its temporary name goes
                    file.inPlace = true;
                }
            }
            if (file.inPlace) {
                WriteInPlace(file);
                outcome = TJournalOutcome::WrittenInPlace;
                written = job.old.st_ino;
            }
            try {
                m_journal->AddOutcome(file.journalId, outcome);
            } catch (const TFileError&) {
                // The undo tells it by the file's content.
            }
            {
                std::lock_guard lock(m_mutex);
                m_written.insert({job.old.st_dev, written});
                if (outcome == TJournalOutcome::Renamed)
                    m_replacedOld.insert({job.old.st_dev, job.old.st_ino});
            }
            if (m_devices.count(job.folderDev) == 0)
                m_devices.emplace(job.folderDev, TFd(::fcntl(job.folder->Get(), F_DUPFD_CLOEXEC, 0)));
            file.item.record.outcome = TResultOutcome::Success;
            file.status = TCommitStatus::Rewritten;
            file.decided = true;
            file.file.reset();
        } catch (const TRestoreError& error) {
            // Its journal entry stays open: recovery finds the mix.
            m_leftMixed = true;
            const auto journalId = std::exchange(file.journalId, 0);
            Fail(file, WriteReason(error));
            file.journalId = journalId;
        } catch (const TFileError& error) {
            Fail(file, error.Path() == m_journalPath ? JournalReason(error) : WriteReason(error));
        } catch (const std::bad_alloc&) {
            Fail(file, kOutOfMemoryText);
        }
    }
    prepared.clear();
}

void TRewriteCommitter::WriteInPlace(TInFlight& file)
{
    TRewriteJob& job = *file.item.job;
    const std::string& path = file.item.record.path;
    // Never through a link: its target may lie outside the folder.
    TFd fd(::openat(job.folder->Get(), job.name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        throw TFileError("无法写入文件", path, errno);
    struct stat now
    {
    };
    if (::fstat(fd.Get(), &now) != 0)
        throw TFileError("无法写入文件", path, errno);
    if (!S_ISREG(now.st_mode) || !SameFileVersion(now, job.old))
        throw FileChangedError(path);
    // The new bytes (and the original ones, where the entry did not keep
    // them) go into the journal first: a write that is cut off in the middle
    // can then be told and put back.
    // The file stays itself: that is the file the undo looks for.
    m_journal->AddNewIdentity(file.journalId, job.old.st_dev, job.old.st_ino);
    if (!file.originalKept) {
        if (!job.packedOld.Packed()) {
            const std::string_view old[] = {job.oldBytes.View()};
            job.packedOld.Pack(old);
        }
        m_journal->AddOriginal(file.journalId, job.packedOld.Data());
        file.originalKept = true;
    }
    const std::string_view pieces[] = {job.head, job.body};
    TJournalPacking packedNew;
    packedNew.Pack(pieces);
    m_journal->AddInPlace(file.journalId, packedNew.Data());
    m_journal->Sync();
    // Writing the journal of a big file takes a while: another program's
    // save in the meantime is not written over.
    if (::fstat(fd.Get(), &now) != 0)
        throw TFileError("无法写入文件", path, errno);
    if (!SameFileVersion(now, job.old))
        throw FileChangedError(path);
    OverwriteInPlace(fd.Get(), pieces, job.oldBytes.View(), path);
    // The file keeps its inode; an owner or bits that the job asks for (an
    // undo) are set where allowed, the owner first: a change of owner clears
    // the set-user-ID and set-group-ID bits.
    if (now.st_uid != job.uid || now.st_gid != job.gid) {
        (void)!::fchown(fd.Get(), job.uid, job.gid);
        if (::fstat(fd.Get(), &now) != 0)
            return;
    }
    const mode_t bits = KeptModeBits(now, job.uid, job.gid, job.mode);
    if ((now.st_mode & 07777) != bits)
        (void)!::fchmod(fd.Get(), bits);
}
