#include "u_thread_process.h"

#include "common/tuvik_file.h"
#include "common/tuvik_file_access.h"
#include "common/tuvik_function.h"
#include "u_recovery.h"
#include "u_task_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>

namespace {

// How often the walk hands waiting files to the readers and records what
// they have done, in entries of the walk.
constexpr std::int32_t kTakeEvery = 64;

} // namespace

TThreadProcess::TThreadProcess(const TTaskRequest& request, std::string taskLogFolder)
    : m_request(request)
    , m_mode(request.mode)
    , m_taskLogFolder(std::move(taskLogFolder))
    , m_maskString(AsciiUpperCase(request.maskString))
    , m_sink(request.mode, m_taskLogFolder, Channel())
{
    SetPriority(TThreadPriority::Highest);
    if (!request.excludeNames.empty())
        m_excluded = std::make_shared<const TExcludedNames>(request.excludeNames);
    if (request.mode == pmReplace && request.preview)
        m_sink.KeepPreviewPages();
}

TThreadProcess::~TThreadProcess()
{
    StopAndWait();
}

TTaskCounts TThreadProcess::Counts() const
{
    return TTaskCounts{m_searchedCount.load(std::memory_order_relaxed), m_foundCount.load(std::memory_order_relaxed),
                       m_replacedCount.load(std::memory_order_relaxed), m_failedCount.load(std::memory_order_relaxed),
                       m_inTargetCount.load(std::memory_order_relaxed)};
}

std::string TThreadProcess::JournalPath() const
{
    return AddTrailingSlash(m_taskLogFolder) + kReplaceJournalName;
}

void TThreadProcess::Work()
{
    m_searchedCount = 0;
    m_foundCount = 0;
    m_replacedCount = 0;
    m_failedCount = 0;
    m_inTargetCount = 0;
    // A relative folder names the same files only as long as the working
    // folder stays; the journal must name them whatever the folder of a
    // later run.
    m_root = ResolveTaskFolder(m_request.folder);
    m_euid = ::geteuid();
    if (m_record)
        m_record->Begin(m_root);
    if (m_mode == pmReplace && !m_request.preview && !m_request.previewFolder.empty())
        m_selection = std::make_unique<TPreviewSelection>(m_request.previewFolder, m_ticks.value_or(TPreviewTicks{}));
    std::shared_ptr<TDiskFull> diskFull;
    if (m_mode == pmReplace)
        m_cutOff = ListCutOffFiles(PlaceOfTaskLogFolder(m_taskLogFolder).logsFolder);
    if (m_mode == pmReplace && !m_request.preview) {
        m_committer = std::make_unique<TRewriteCommitter>(JournalPath(), [this](TResultRecord&& record, TCommitStatus) {
            std::atomic<std::int32_t>& count = record.outcome == TResultOutcome::Success ? m_replacedCount
                : record.outcome == TResultOutcome::InTarget                             ? m_inTargetCount
                                                                                         : m_failedCount;
            count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            AddResultRecord(std::move(record));
        });
        diskFull = m_committer->DiskFull();
    }
    m_pool = std::make_unique<TReaderPool>(m_request, m_readerThreads, StopRequest(), diskFull);
    SearchFolder(m_root);
    // After a stop, files not begun are not read.
    if (StopRequested())
        m_pool->DropWaiting();
    m_pool->Flush();
    TakeResults(true);
    // Ticked files that the walk did not meet (gone, or renamed) are not
    // the files the preview showed either.
    if (m_selection && !StopRequested()) {
        for (auto& [path, file] : m_selection->Unmet()) {
            TResultRecord record;
            record.path = path;
            record.kind = file.kind;
            RecordChangedSincePreview(std::move(record));
        }
    }
}

void TThreadProcess::WindUp()
{
    m_pool.reset();
    if (m_committer) {
        CatchError([this] { m_committer->Finish(); });
        m_hasJournal.store(m_committer->HasJournal(), std::memory_order_release);
        m_committer.reset();
    }
    m_reread.reset();
    m_sink.Finish();
    m_endTime = MonotonicMilliseconds();
    if (m_record) {
        const std::unique_ptr<TTaskRecordKeeper> record = std::move(m_record);
        record->End(Counts(), StopRequested(), Error(), m_sink.PageWriteError(),
                    ElapsedMilliseconds(m_startTime, m_endTime));
    }
}

void TThreadProcess::SearchFolder(const std::string& folderPath)
{
    TFolderWalk walk(StopRequest(), m_request.includeSubFolders, OwnTemporaryPrefix());
    if (m_listings)
        walk.ShareListings(m_listings, false);
    walk.SetExcludedNames(m_excluded);
    walk.Run(folderPath, [this](const TWalkFile& file) { FileStep(file); });
}

void TThreadProcess::FileStep(const TWalkFile& file)
{
    const std::int32_t searched = m_searchedCount.load(std::memory_order_relaxed) + 1;
    m_searchedCount.store(searched, std::memory_order_relaxed);
    Channel()->SetProgressPosition(searched);

    // Named pipes, sockets and devices are counted but never opened.
    TPreviewFile* ticked = nullptr;
    if (file.isRegular && MaskPicks(m_maskString, file.name)
        && (!m_selection || (ticked = m_selection->Find(PathOf(file))) != nullptr)) {
        if (ticked)
            ticked->met = true;
        while (m_pool->InFlight() >= TReaderPool::kMaxFiles) {
            m_ready.clear();
            m_pool->TakeBatch(m_ready);
            for (TReadResult& result : m_ready)
                Record(result);
        }
        TReadJob job;
        job.folder = file.folder;
        job.shortReadIsEnd = ShortReadIsEndOn(file);
        job.name = file.name;
        job.folderDev = file.folderDev;
        job.folderIno = file.folderIno;
        job.path = PathOf(file);
        job.links = file.isLink ? TLinks::Follow : TLinks::Refuse;
        m_pool->Submit(std::move(job));
    }
    // Every so many entries: the readers get what waits and the results that
    // are in are recorded.
    if (searched % kTakeEvery == 0) {
        m_pool->Flush();
        TakeResults(false);
        if (m_committer)
            m_committer->HandOverIfDue();
    }
    Channel()->FlushIfDue();
}

std::string TThreadProcess::PathOf(const TWalkFile& file) const
{
    if (m_root == m_request.folder)
        return file.folderPath + file.name;
    return (m_request.folder + file.folderPath.substr(m_root.size())).append(file.name);
}

bool TThreadProcess::ShortReadIsEndOn(const TWalkFile& file)
{
    // What the folder's file system does says nothing of a link's target
    // on another one.
    if (file.elsewhere)
        return false;
    auto known = m_shortReadIsEnd.find(file.folderDev);
    if (known == m_shortReadIsEnd.end())
        known = m_shortReadIsEnd.emplace(file.folderDev, OnLocalFileSystem(file.dirFd)).first;
    return known->second;
}

void TThreadProcess::TakeResults(bool all)
{
    if (all) {
        while (std::optional<TReadResult> result = m_pool->Next(true))
            Record(*result);
        return;
    }
    m_ready.clear();
    m_pool->TakeReady(m_ready);
    for (TReadResult& result : m_ready)
        Record(result);
}

void TThreadProcess::ProcessFile(TReadResult& result)
{
    // Made at the first file read again, which few tasks have: a file
    // processor takes some milliseconds to make (a preview's more), which
    // would hold up the walk.
    if (!m_reread)
        m_reread.emplace(m_request, m_committer ? m_committer->DiskFull() : nullptr);
    m_reread->Read(result);
}

void TThreadProcess::Record(TReadResult& result)
{
    // Before the first rewrite, the room for the journal.
    if (m_committer && result.read && result.outcome.found && result.outcome.refusal.empty() && !m_roomChecked
        && !StopRequested())
        CheckRoom();
    // A replace that is stopped rewrites nothing more than what is handed
    // on already: a file read ahead to be rewritten counts as not begun.
    const bool notBegun = result.dropped
        || (m_mode == pmReplace && result.read && result.outcome.found && StopRequested());
    if (notBegun) {
        // The walk met the file, but the task stopped before it was read
        // (or, to be rewritten, handed on).
        m_searchedCount.store(m_searchedCount.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        return;
    }
    if (m_selection && !StillPreviewed(result))
        return;
    if (!result.read || !result.outcome.found)
        return;
    TResultRecord record;
    record.path = result.job.path;
    record.kind = result.outcome.kind;
    if (m_mode == pmFind) {
        m_foundCount.store(m_foundCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        // A file that the matcher gave up on is no success either.
        record.outcome = result.outcome.refusal.empty() ? TResultOutcome::Success : TResultOutcome::Failure;
        record.reason = ResultFieldText(result.outcome.refusal);
        AddResultRecord(std::move(record));
        return;
    }

    // A file is rewritten once, however often the walk reaches it (the walk
    // reaches each folder once, but a file may have more names).
    // A preview lists a file once, where a replace rewrites it.
    if (m_request.preview ? m_previewed.count({result.st.st_dev, result.st.st_ino}) != 0
                          : m_committer->WasWritten(result.st.st_dev, result.st.st_ino))
        return; // a link to a file that this task has written
    if (!m_request.preview && m_committer->Touched(result.st.st_dev, result.st.st_ino)) {
        // Another name (a link) of a file whose rewrite waits or is done,
        // read before that: once the rewrite is in place this name shows the
        // file as it is now.
        m_committer->CommitAll();
        TReadResult again;
        again.job = std::move(result.job);
        ProcessFile(again);
        if (!again.read || !again.outcome.found || m_committer->WasWritten(again.st.st_dev, again.st.st_ino))
            return;
        result = std::move(again);
        record.kind = result.outcome.kind;
    }
    m_foundCount.store(m_foundCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);

    // A file the user protected is not replaced behind the protection.
    if (result.outcome.refusal.empty() && !m_request.replaceReadOnly
        && IsReadOnlyFile(result.job.folder->Get(), result.job.name, result.st.st_mode, m_euid))
        result.outcome.refusal = kReadOnlyFileReason;
    if (result.outcome.refusal.empty() && m_cutOff.count({result.st.st_dev, result.st.st_ino}) != 0)
        result.outcome.refusal = "这个文件上次的写入被中断，尚未恢复；请先恢复它";
    if (m_request.preview) {
        RecordPreview(result, std::move(record));
        return;
    }
    TCommitItem item;
    item.record = std::move(record);
    if (result.outcome.refusal.empty()) {
        TRewriteJob job;
        if (result.linkTarget) {
            job.folder = result.linkTarget->folder;
            job.name = result.linkTarget->name;
            job.folderDev = result.linkTarget->folderDev;
            job.folderIno = result.linkTarget->folderIno;
            job.throughLink = true;
        } else {
            job.folder = result.job.folder;
            job.name = result.job.name;
            job.folderDev = result.job.folderDev;
            job.folderIno = result.job.folderIno;
        }
        if (m_root != m_request.folder)
            job.journalPath = m_root + result.job.path.substr(m_request.folder.size());
        job.rootLength = static_cast<std::uint32_t>(m_root.size());
        job.inPlace = result.st.st_nlink > 1;
        job.packedOld = std::move(result.packedOld);
        job.old = result.st;
        // The old file stays open only for its extended attributes and inode
        // flags: a batch of rewrites would take many descriptors.
        if (HasAttributesToCopy(result.fd.Get()))
            job.oldFd = std::move(result.fd);
        job.oldBytes = std::move(result.bytes); // the committer keeps them for the journal
        job.head = result.outcome.head;
        job.body = std::move(result.outcome.body);
        job.newFile = std::move(result.newFile);
        job.uid = job.old.st_uid;
        job.gid = job.old.st_gid;
        job.mode = job.old.st_mode;
        item.job = std::move(job);
        item.record.newKind = m_request.convertTo;
    } else {
        SetRefusal(result.outcome, item.record);
    }
    m_committer->Add(std::move(item));
}

void TThreadProcess::RecordPreview(TReadResult& result, TResultRecord record)
{
    record.version = FileVersionOf(result.st);
    std::atomic<std::int32_t>* count = &m_failedCount;
    if (result.outcome.refusal.empty()) {
        m_previewed.insert({result.st.st_dev, result.st.st_ino});
        record.outcome = TResultOutcome::Success;
        record.newKind = m_request.convertTo;
        record.replacements = result.outcome.replacements;
        count = &m_replacedCount;
    } else {
        SetRefusal(result.outcome, record);
        if (result.outcome.inTarget)
            count = &m_inTargetCount;
    }
    count->store(count->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    AddResultRecord(std::move(record));
}

void TThreadProcess::SetRefusal(const TFileOutcome& outcome, TResultRecord& record)
{
    if (outcome.inTarget) {
        record.outcome = TResultOutcome::InTarget;
        return;
    }
    record.outcome = TResultOutcome::Failure;
    record.reason = ResultFieldText(outcome.refusal);
}

bool TThreadProcess::StillPreviewed(TReadResult& result)
{
    // The walk hands on only ticked files.
    const TPreviewFile* file = m_selection->Find(result.job.path);
    if (file && result.read && FileVersionOf(result.st) == file->version)
        return true;
    TResultRecord record;
    record.path = result.job.path;
    record.kind = file ? file->kind : result.outcome.kind;
    RecordChangedSincePreview(std::move(record));
    return false;
}

void TThreadProcess::RecordChangedSincePreview(TResultRecord record)
{
    m_foundCount.store(m_foundCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    TCommitItem item;
    item.record = std::move(record);
    item.record.outcome = TResultOutcome::Failure;
    item.record.reason = kChangedSincePreviewReason;
    m_committer->Add(std::move(item));
}

void TThreadProcess::CheckRoom()
{
    m_roomChecked = true;
    if (!m_pickedBytes || !m_roomQuestion)
        return;
    // A replace of a preview's ticked files keeps those at most.
    const std::uint64_t needed = m_selection ? m_selection->Bytes() : m_pickedBytes->Wait();
    const std::uint64_t free = FreeRoom(m_taskLogFolder);
    if (needed <= free)
        return;
    bool goOn = true;
    try {
        Synchronize([&] { goOn = m_roomQuestion(needed, free); });
    } catch (const EThreadCallAborted&) {
        goOn = false; // the program is ending
    }
    if (!goOn)
        RequestStop();
}

void TThreadProcess::AddResultRecord(TResultRecord record)
{
    m_sink.Add(std::move(record));
}
