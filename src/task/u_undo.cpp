#include "u_undo.h"

#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "u_journal.h"
#include "u_recovery.h"
#include "u_rewrite_committer.h"
#include "u_task_history.h"
#include "u_task_log.h"
#include "u_task_record.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <set>
#include <unistd.h>

namespace {

const char* const kChangedReason = "文件在替换之后又被修改过，未恢复";
const char* const kNotTheFileReason = "这个文件已不是替换时写入的那个文件，未恢复";
const char* const kBlockedReason = "这个文件的另一次写入被中断，尚未恢复；请先恢复它";

void Increment(std::atomic<std::int32_t>& count)
{
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The undo's own journal; its lock refuses a second undo of the task.
std::unique_ptr<TJournalWriter> OpenUndoJournal(const std::string& path)
{
    try {
        return std::make_unique<TJournalWriter>(path);
    } catch (const TFileError& error) {
        if (error.ErrorCode() == EWOULDBLOCK)
            throw std::runtime_error("该任务正在撤销中");
        throw;
    }
}

} // namespace

void TLaterRewrites::Add(const TJournalEntry& entry)
{
    m_next[{entry.path, entry.dev, entry.ino}].push_back({entry.newDev, entry.newIno});
}

bool TLaterRewrites::Leads(const std::string& path, std::pair<std::uint64_t, std::uint64_t> from,
                           std::pair<std::uint64_t, std::uint64_t> to) const
{
    // A file's inode number is given to a new file once it is gone: one
    // number may stand for several files of the chain, and each of their
    // rewrites is a way on.
    std::set<std::pair<std::uint64_t, std::uint64_t>> met{from};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ahead{from};
    while (!ahead.empty()) {
        const std::pair<std::uint64_t, std::uint64_t> file = ahead.back();
        ahead.pop_back();
        if (file == to)
            return true;
        const auto next = m_next.find({path, file.first, file.second});
        if (next == m_next.end())
            continue;
        for (const auto& step : next->second)
            if (met.insert(step).second)
                ahead.push_back(step);
    }
    return false;
}

TLaterRewrites ReadLaterRewrites(const std::string& logsFolder, const std::string& taskName)
{
    TLaterRewrites rewrites;
    const TFd logsFd(::open(logsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    std::vector<TDirEntry> names;
    if (!logsFd || !ListFolder(logsFd.Get(), names))
        return rewrites;
    for (const TDirEntry& name : names) {
        if (!IsTaskLogFolderName(name.name) || name.name <= taskName)
            continue;
        for (const char* journalName : {kReplaceJournalName, kUndoJournalName}) {
            try {
                const TJournalReader journal(AddTrailingSlash(logsFolder) + name.name + "/" + journalName);
                if (!journal.Untrusted().empty())
                    continue;
                // A run cut off may have renamed a file whose outcome it did
                // not record; the file's identity tells.
                for (const TJournalRecordedFile& file : journal.Contents().files)
                    if (file.entry.newIno != 0
                        && (file.outcome == TJournalOutcome::Renamed || file.outcome == TJournalOutcome::None))
                        rewrites.Add(file.entry);
            } catch (const TFileError&) {
                // Missing, or not readable: it names nothing.
            }
        }
    }
    return rewrites;
}

bool IsFileWritten(const TJournalRecordedFile& file, const struct stat& st, const TLaterRewrites& later)
{
    const TJournalEntry& entry = file.entry;
    std::pair<std::uint64_t, std::uint64_t> written;
    if (entry.newIno != 0)
        written = {entry.newDev, entry.newIno};
    else if (file.outcome == TJournalOutcome::WrittenInPlace || file.newBytes)
        written = {entry.dev, entry.ino};
    else
        // A rename whose new file was not known (a version 1 journal): the
        // folder and the content tell.
        return entry.rootLength == 0 && st.st_dev == entry.dev;
    return later.Leads(entry.path, written, {st.st_dev, st.st_ino});
}

TUndoPlan PlanFileUndo(const TJournalRecordedFile& file, const TContentHash& now, bool written, bool blocked)
{
    const TJournalEntry& entry = file.entry;
    if (now == entry.originalHash)
        return TUndoPlan::AlreadyBack;
    if (now == entry.newHash && !written)
        return TUndoPlan::NotTheFile;
    if (now == entry.newHash && blocked)
        return TUndoPlan::Blocked;
    if (now == entry.newHash)
        return TUndoPlan::PutBack;
    if (file.outcome == TJournalOutcome::None && file.newBytes)
        return TUndoPlan::PutBackCutOff;
    return TUndoPlan::Changed;
}

TThreadUndo::TThreadUndo(std::string taskLogFolder)
    : m_taskLogFolder(std::move(taskLogFolder))
{
}

TThreadUndo::~TThreadUndo()
{
    StopAndWait();
}

TUndoCounts TThreadUndo::Counts() const
{
    return TUndoCounts{m_restored.load(std::memory_order_relaxed), m_changed.load(std::memory_order_relaxed),
                       m_failed.load(std::memory_order_relaxed), m_unchanged.load(std::memory_order_relaxed),
                       m_unreadable.load(std::memory_order_relaxed)};
}

void TThreadUndo::Work()
{
    m_started = std::time(nullptr);
    m_startTime = MonotonicMilliseconds();
    Run();
}

void TThreadUndo::WindUp()
{
    // An undo that began (its result file is made) is added to the task's
    // record; one refused at once changed nothing.
    if (m_resultFile.empty())
        return;
    TUndoRecord record;
    record.started = m_started;
    record.ended = std::time(nullptr);
    record.elapsedMilliseconds = ElapsedMilliseconds(m_startTime, MonotonicMilliseconds());
    record.counts = Counts();
    record.end = !Error().empty() ? TRunEnd::Failed : StopRequested() ? TRunEnd::Stopped : TRunEnd::Completed;
    record.error = Error();
    record.resultFile = m_resultFile.substr(m_resultFile.rfind('/') + 1);
    try {
        AddUndoToTaskRecord(m_taskLogFolder, record);
    } catch (const std::exception&) {
        // The undo result file tells the same.
    }
}

void TThreadUndo::Run()
{
    const std::string folder = AddTrailingSlash(m_taskLogFolder);
    // The undo's own journal first: its lock refuses a second undo of the
    // task at once, before anything else is looked at.
    std::unique_ptr<TJournalWriter> own = OpenUndoJournal(folder + kUndoJournalName);
    const TJournalReader journal(folder + kReplaceJournalName);
    if (!journal.Untrusted().empty())
        throw TFileError("无法读取撤销记录", journal.Path(), "撤销记录" + journal.Untrusted());
    if (journal.InUse())
        throw std::runtime_error("替换任务仍在进行，不能撤销");

    std::vector<std::string> lines;
    auto addLine = [&](TResultRecord record) {
        record.number = static_cast<std::int32_t>(lines.size()) + 1;
        lines.push_back(FormatUndoLine(record));
    };

    // Writes of an earlier undo that were cut off go back first, so that
    // their files are whole again; one that cannot be put back now keeps its
    // entry, and its file is not rewritten.
    std::set<std::pair<dev_t, ino_t>> blocked;
    std::vector<TResultRecord> ownFailures;
    {
        const TJournalReader ownJournal(folder + kUndoJournalName);
        for (const TJournalRecordedFile& file : ownJournal.Contents().files) {
            if (file.outcome != TJournalOutcome::None || !file.newBytes)
                continue;
            try {
                const TPutBack putBack = PutBackInterruptedWrite(ownJournal, file);
                own->AddOutcome(file.entry.id,
                                putBack == TPutBack::Restored ? TJournalOutcome::Recovered : TJournalOutcome::Closed);
            } catch (const TFileError& error) {
                blocked.insert({static_cast<dev_t>(file.entry.dev), static_cast<ino_t>(file.entry.ino)});
                TResultRecord record;
                record.path = file.entry.path;
                record.outcome = TResultOutcome::Failure;
                record.reason = ResultFieldText("上次撤销时的写入被中断，现在无法放回：" + error.Reason());
                ownFailures.push_back(std::move(record));
            }
        }
        own->Sync();
    }
    // An undo journal of the earlier format takes no entries: once nothing
    // in it waits any more, a new one takes its place.
    if (own->Version() != kJournalVersion && ownFailures.empty()) {
        own->Close();
        const std::string path = own->Path();
        if (::unlink(path.c_str()) != 0)
            throw TFileError("无法写入撤销记录", path, errno);
        own.reset();
        own = OpenUndoJournal(path);
    }
    // Other runs' cut-off writes: those files wait for their recovery.
    const TTaskLogPlace place = PlaceOfTaskLogFolder(m_taskLogFolder);
    for (const auto& file : ListCutOffFiles(place.logsFolder, place.name))
        blocked.insert(file);
    // A later task that rewrote a file, and was undone since, put a new file
    // with this task's content in its place: still the file of this task.
    const TLaterRewrites later = ReadLaterRewrites(place.logsFolder, place.name);

    const TJournalContents& contents = journal.Contents();
    Channel()->SetProgressMax(static_cast<std::int32_t>(contents.files.size()));
    // A journal cut short (by a crash while it was appended to, or since)
    // may have named more files than it holds.
    std::vector<std::string> unreadable;
    for (const TJournalDamage& damage : contents.damaged)
        unreadable.push_back("撤销记录从偏移 " + std::to_string(damage.offset) + " 到 " + std::to_string(damage.end)
                             + " 无法读取，其中记录的文件未能恢复");
    if (contents.cutOffAt != 0)
        unreadable.push_back("撤销记录在偏移 " + std::to_string(contents.cutOffAt)
                             + " 处被截断，之后记录的文件未能恢复");
    for (std::size_t i = 0; i < unreadable.size(); ++i)
        Increment(m_unreadable);
    if (!unreadable.empty())
        m_damage = "撤销记录没有完整读出：" + unreadable.front() + (unreadable.size() > 1 ? "等" : "");

    // Room for the journal: the files that will likely be written in place
    // again keep their bytes twice; the others only their entries.
    std::uint64_t needed = 0;
    for (const TJournalRecordedFile& file : contents.files) {
        needed += file.entry.path.size() * 3 + 512;
        if (file.outcome == TJournalOutcome::WrittenInPlace)
            needed += file.entry.size + file.entry.newSize;
    }
    const std::uint64_t free = FreeRoom(m_taskLogFolder);
    if (needed > free && m_roomQuestion) {
        bool goOn = true;
        Synchronize([&] { goOn = m_roomQuestion(needed, free); });
        if (!goOn) {
            RequestStop();
            if (ownFailures.empty())
                own->Close();
            return;
        }
    }

    // The result file is made before any file is touched, with every file
    // named, so that an undo that runs out of room still leaves it.
    {
        std::vector<std::string> planned;
        for (const TJournalRecordedFile& file : contents.files) {
            TResultRecord record;
            record.number = static_cast<std::int32_t>(planned.size()) + 1;
            record.path = file.entry.path;
            record.outcome = TResultOutcome::NotDone;
            planned.push_back(FormatUndoLine(record));
        }
        for (const std::string& reason : unreadable) {
            TResultRecord record;
            record.number = static_cast<std::int32_t>(planned.size()) + 1;
            record.outcome = TResultOutcome::Failure;
            record.reason = reason;
            planned.push_back(FormatUndoLine(record));
        }
        BeginResultFile(planned);
    }
    for (TResultRecord& record : ownFailures) {
        Increment(m_failed);
        m_outcomes.push_back(TUndoFileOutcome{record.path, TResultOutcome::Failure, record.reason});
        addLine(std::move(record));
    }

    TRewriteCommitter committer(std::move(own), [&](TResultRecord&& record, TCommitStatus status) {
        if (status == TCommitStatus::Rewritten)
            record.outcome = TResultOutcome::Restored;
        switch (record.outcome) {
        case TResultOutcome::Restored: Increment(m_restored); break;
        case TResultOutcome::Changed: Increment(m_changed); break;
        case TResultOutcome::Unchanged: Increment(m_unchanged); break;
        default: Increment(m_failed);
        }
        m_outcomes.push_back(TUndoFileOutcome{record.path, record.outcome, record.reason});
        addLine(std::move(record));
    });
    if (!ownFailures.empty())
        committer.KeepJournalOpen();

    // The task's own cut-off writes are put back here; they are recorded in
    // its journal where it reads whole, so that no start asks for them again.
    std::unique_ptr<TJournalWriter> taskJournal;
    std::int32_t done = 0;
    for (const TJournalRecordedFile& file : contents.files) {
        if (StopRequested())
            break;
        Channel()->SetProgressPosition(++done);
        const TJournalEntry& entry = file.entry;
        TCommitItem item;
        item.record.path = entry.path;
        if (file.outcome == TJournalOutcome::Failed || file.outcome == TJournalOutcome::Recovered) {
            // Never changed, or put back after its write was cut off.
            item.record.outcome = TResultOutcome::Unchanged;
            item.record.reason = file.outcome == TJournalOutcome::Failed ? "替换时未改写" : "中断的写入已恢复";
            committer.Add(std::move(item));
            continue;
        }
        try {
            std::string name;
            TFd folderFd = ReachFolderOf(entry, name);
            TFileReader reader(folderFd.Get(), name, entry.path);
            TRewriteJob job;
            job.oldBytes.size = reader.ReadAll(job.oldBytes.buffer);
            const TContentHash now = HashContent(job.oldBytes.View());
            const struct stat st = reader.Stat();
            switch (
                PlanFileUndo(file, now, IsFileWritten(file, st, later), blocked.count({st.st_dev, st.st_ino}) != 0)) {
            case TUndoPlan::AlreadyBack: item.record.outcome = TResultOutcome::Unchanged; break;
            case TUndoPlan::NotTheFile:
                item.record.outcome = TResultOutcome::Failure;
                item.record.reason = kNotTheFileReason;
                break;
            case TUndoPlan::Blocked:
                item.record.outcome = TResultOutcome::Failure;
                item.record.reason = kBlockedReason;
                break;
            case TUndoPlan::PutBack: {
                struct stat folderStat
                {
                };
                if (::fstat(folderFd.Get(), &folderStat) != 0)
                    throw TFileError("无法读取文件", entry.path, errno);
                job.folder = std::make_shared<const TFd>(std::move(folderFd));
                job.name = name;
                job.folderDev = folderStat.st_dev;
                job.folderIno = folderStat.st_ino;
                job.journalPath = entry.path;
                job.rootLength = entry.rootLength;
                job.throughLink = entry.throughLink;
                job.inPlace = st.st_nlink > 1;
                job.keepOriginal = false;
                job.old = st;
                job.oldFd = reader.TakeFd();
                job.body = journal.OriginalBytes(file);
                job.uid = entry.uid;
                job.gid = entry.gid;
                job.mode = entry.mode;
                item.job = std::move(job);
                break;
            }
            case TUndoPlan::PutBackCutOff:
                switch (PutBackInterruptedWrite(journal, file)) {
                case TPutBack::Restored:
                    item.record.outcome = TResultOutcome::Restored;
                    if (!taskJournal && journal.ReadWhole()) {
                        try {
                            taskJournal = std::make_unique<TJournalWriter>(journal.Path());
                        } catch (const TFileError&) {
                            // The next start finds the file whole.
                        }
                    }
                    if (taskJournal)
                        taskJournal->AddOutcome(entry.id, TJournalOutcome::Recovered);
                    break;
                case TPutBack::Whole: item.record.outcome = TResultOutcome::Unchanged; break;
                case TPutBack::EditedSince:
                    item.record.outcome = TResultOutcome::Changed;
                    item.record.reason = kChangedReason;
                    break;
                }
                break;
            case TUndoPlan::Changed:
                item.record.outcome = TResultOutcome::Changed;
                item.record.reason = kChangedReason;
                break;
            }
        } catch (const TFileError& error) {
            item.record.outcome = TResultOutcome::Failure;
            item.record.reason = ResultFieldText(error.what());
        }
        committer.Add(std::move(item));
        Channel()->FlushIfDue();
    }
    committer.Finish();
    // After a stop, the files not reached are named as not done.
    for (std::size_t i = static_cast<std::size_t>(done); i < contents.files.size(); ++i) {
        TResultRecord record;
        record.path = contents.files[i].entry.path;
        record.outcome = TResultOutcome::NotDone;
        addLine(std::move(record));
    }
    if (taskJournal)
        taskJournal->Sync();
    for (const std::string& reason : unreadable) {
        TResultRecord record;
        record.outcome = TResultOutcome::Failure;
        record.reason = reason;
        addLine(std::move(record));
    }
    CompleteResultFile(lines);
}

void TThreadUndo::BeginResultFile(const std::vector<std::string>& lines)
{
    const std::string bytes = ResultFileBytes(lines);
    // An undo result file is never replaced: a second undo gets a file of
    // its own.
    const std::string folder = AddTrailingSlash(m_taskLogFolder);
    for (int n = 1; n < 1000; ++n) {
        const std::string path = folder + (n == 1 ? std::string("undo.txt") : "undo_" + std::to_string(n) + ".txt");
        try {
            CreateFileExclusive(path, bytes);
            m_resultFile = path;
            break;
        } catch (const TFileError& error) {
            if (error.ErrorCode() != EEXIST) {
                NoteError(error.what());
                return;
            }
        }
    }
    // Room for the outcomes and reasons that the lines will get, taken now:
    // the completion then needs none.
    const TFd fd(::open(m_resultFile.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd)
        (void)::fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size() * 3 + lines.size() * 256));
}

void TThreadUndo::CompleteResultFile(const std::vector<std::string>& lines)
{
    if (m_resultFile.empty())
        return;
    const std::string bytes = ResultFileBytes(lines);
    try {
        const TFd fd(::open(m_resultFile.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd)
            throw TFileError("无法写入文件", m_resultFile, errno);
        const std::string_view pieces[] = {bytes};
        WritePieces(fd.Get(), pieces, m_resultFile, 0);
        if (::ftruncate(fd.Get(), static_cast<off_t>(bytes.size())) != 0 || ::fdatasync(fd.Get()) != 0)
            throw TFileError("无法写入文件", m_resultFile, errno);
    } catch (const TFileError& error) {
        NoteError(error.what());
    }
}

std::string BuildUndoSummaryText(bool stopped, const TUndoCounts& counts, std::int32_t elapsedMilliseconds,
                                 const std::string& error, const std::string& journalDamage)
{
    const char cr = '\r';
    std::string text = "[撤销替换]";
    if (!error.empty())
        text += "操作因错误而中止：" + error;
    else
        text += stopped ? "操作已被用户停止。" : "操作已完成。";
    text += cr;
    if (!journalDamage.empty()) {
        text += journalDamage + "。";
        text += cr;
    }
    text += cr;
    text += "成功恢复文件：" + std::to_string(counts.restored) + "个。" + cr;
    text += "已被修改未恢复：" + std::to_string(counts.changed) + "个。" + cr;
    text += "恢复失败文件：" + std::to_string(counts.failed) + "个。" + cr;
    if (counts.unchanged > 0)
        text += "无需恢复文件：" + std::to_string(counts.unchanged) + "个。" + cr;
    if (counts.unreadable > 0)
        text += "无法读取的撤销记录：" + std::to_string(counts.unreadable) + "处。" + cr;
    text += "总计耗费时间：" + FormatElapsedSeconds(elapsedMilliseconds) + "秒。";
    return text;
}
