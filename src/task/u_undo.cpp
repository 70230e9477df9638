#include "u_undo.h"

#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "u_journal.h"
#include "u_rewrite_committer.h"
#include "u_task_log.h"

#include <cerrno>
#include <new>

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
const std::string kRestored = "已恢复";
const std::string kChanged = "已被修改";
const std::string kUnchanged = "无需恢复";
const std::string kFailure = "失败";

void Increment(std::atomic<std::int32_t>& count)
{
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

} // namespace

TThreadUndo::TThreadUndo(std::string taskLogFolder)
    : m_taskLogFolder(std::move(taskLogFolder))
{
}

TThreadUndo::~TThreadUndo()
{
    RequestStop();
    WaitFor();
}

TUndoCounts TThreadUndo::Counts() const
{
    return TUndoCounts{m_restored.load(std::memory_order_relaxed), m_changed.load(std::memory_order_relaxed),
                       m_failed.load(std::memory_order_relaxed), m_unchanged.load(std::memory_order_relaxed)};
}

void TThreadUndo::Execute()
{
    try {
        Run();
    } catch (const std::bad_alloc&) {
        m_error = "内存不足";
    } catch (const std::exception& error) {
        m_error = error.what();
    }
    m_channel->Flush();
    m_finished.store(true, std::memory_order_release);
    if (m_checkCompleted) {
        try {
            Synchronize(m_checkCompleted);
        } catch (const EThreadCallAborted&) {
            // the program is ending
        }
    }
}

void TThreadUndo::Run()
{
    const std::string folder = AddTrailingSlash(m_taskLogFolder);
    const TJournalReader journal(folder + kReplaceJournalName);
    if (journal.InUse())
        throw std::runtime_error("替换任务仍在进行，不能撤销");
    std::vector<const TJournalRecordedFile*> files;
    for (const TJournalRecordedFile& file : journal.Contents().files) {
        // A file whose rewrite failed was never changed, and one put back
        // after an interrupted write holds its original content again.
        if (file.outcome != TJournalOutcome::Failed && file.outcome != TJournalOutcome::Recovered)
            files.push_back(&file);
    }
    m_channel->SetProgressMax(static_cast<std::int32_t>(files.size()));

    std::vector<std::string> lines;
    std::int32_t number = 0;
    TRewriteCommitter committer(folder + kUndoJournalName, [&](TResultRecord&& record, TCommitStatus status) {
        TUndoOutcome outcome = TUndoOutcome::Failed;
        if (status == TCommitStatus::Rewritten) {
            record.result = kRestored;
            outcome = TUndoOutcome::Restored;
            Increment(m_restored);
        } else if (record.result == kChanged) {
            outcome = TUndoOutcome::Changed;
            Increment(m_changed);
        } else if (record.result == kUnchanged) {
            outcome = TUndoOutcome::Unchanged;
            Increment(m_unchanged);
        } else {
            Increment(m_failed);
        }
        record.number = ++number;
        lines.push_back(FormatUndoLine(record));
        m_outcomes.push_back(TUndoFileOutcome{std::move(record.path), outcome, std::move(record.reason)});
    });

    std::int32_t done = 0;
    for (const TJournalRecordedFile* file : files) {
        if (StopRequested())
            break;
        m_channel->SetProgressPosition(++done);
        const TJournalEntry& entry = file->entry;
        TCommitItem item;
        item.record.path = entry.path;
        try {
            TRewriteJob job;
            job.folder = std::make_shared<const TFd>(OpenFolderOf(entry.path, job.name));
            TFileReader reader(job.folder->Get(), job.name, entry.path);
            job.oldBytes.size = reader.ReadAll(job.oldBytes.buffer);
            const TContentHash now = HashContent(job.oldBytes.View());
            if (now == entry.newHash) {
                job.old = reader.Stat();
                job.oldFd = reader.TakeFd();
                job.body = journal.OriginalBytes(*file);
                job.uid = entry.uid;
                job.gid = entry.gid;
                job.mode = entry.mode;
                item.job = std::move(job);
            } else if (now == entry.originalHash) {
                item.record.result = kUnchanged;
            } else {
                item.record.result = kChanged;
                item.record.reason = "文件在替换之后又被修改过，未恢复";
            }
        } catch (const TFileError& error) {
            item.record.result = kFailure;
            item.record.reason = ResultFieldText(error.what());
        }
        committer.Add(std::move(item));
        m_channel->FlushIfDue();
    }
    committer.Finish();
    WriteResultFile(lines);
}

void TThreadUndo::WriteResultFile(const std::vector<std::string>& lines)
{
    std::string bytes(kUtf8Bom);
    for (const std::string& line : lines) {
        bytes += line;
        bytes += '\n';
    }
    // An undo result file is never replaced: a second undo gets a file of
    // its own.
    const std::string folder = AddTrailingSlash(m_taskLogFolder);
    for (int n = 1; n < 1000; ++n) {
        const std::string path = folder + (n == 1 ? std::string("undo.txt") : "undo_" + std::to_string(n) + ".txt");
        try {
            CreateFileExclusive(path, bytes);
            m_resultFile = path;
            return;
        } catch (const TFileError& error) {
            if (error.ErrorCode() != EEXIST) {
                if (m_error.empty())
                    m_error = error.what();
                return;
            }
        }
    }
}

std::string BuildUndoSummaryText(bool stopped, const TUndoCounts& counts, std::int32_t elapsedMilliseconds,
                                 const std::string& error)
{
    const char cr = '\r';
    std::string text = "[撤销替换]";
    if (!error.empty())
        text += "操作因错误而中止：" + error;
    else
        text += stopped ? "操作已被用户停止。" : "操作已完成。";
    text += cr;
    text += cr;
    text += "成功恢复文件：" + std::to_string(counts.restored) + "个。" + cr;
    text += "已被修改未恢复：" + std::to_string(counts.changed) + "个。" + cr;
    text += "恢复失败文件：" + std::to_string(counts.failed) + "个。" + cr;
    if (counts.unchanged > 0)
        text += "无需恢复文件：" + std::to_string(counts.unchanged) + "个。" + cr;
    text += "总计耗费时间：" + FormatElapsedSeconds(elapsedMilliseconds) + "秒。";
    return text;
}
