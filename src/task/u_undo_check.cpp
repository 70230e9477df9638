/*
 * Predicts, without writing anything, what undoing a replace task would do to each file its
 * journal names. CheckUndo rejects the task outright when it has no journal, the journal cannot be
 * opened or is untrusted, the task is still running, or an undo of it holds its lock. Otherwise it
 * hashes each file's current content and lets PlanFileUndo classify it, naming the later tasks
 * whose journals recorded the same path or identity. TUndoneFirst first rolls that hash back
 * through the undos queued ahead in the same step. CheckUndos chains these checks, and
 * BuildUndoCheckText turns one result into CR-separated lines.
 */
#include "u_undo_check.h"

#include "common/tuvik_file.h"
#include "u_journal.h"
#include "u_recovery.h"
#include "u_task_log.h"
#include "u_undo.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <sys/file.h>

namespace {

// The later tasks that rewrote each file, by path and by the identity the
// file had when they read it.
struct TLaterChanges
{
    // Path to the names of later tasks that recorded a rewrite of it that did not fail.
    std::map<std::string, std::set<std::string>> byPath;
    // Keyed by device and inode, so a file later reached under another path still matches.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::set<std::string>> byIdentity;

    // Merges the matches by this task's path with those by the identity this task left the file
    // with (newDev, newIno); a zero newIno skips that lookup. The set drops a task found both ways
    // and yields names in ascending string order.
    std::vector<std::string> Of(const TJournalEntry& entry) const
    {
        std::set<std::string> names;
        if (const auto found = byPath.find(entry.path); found != byPath.end())
            names.insert(found->second.begin(), found->second.end());
        if (entry.newIno != 0) {
            if (const auto found = byIdentity.find({entry.newDev, entry.newIno}); found != byIdentity.end())
                names.insert(found->second.begin(), found->second.end());
        }
        return {names.begin(), names.end()};
    }
};

// A stop request ends the scan early and returns what was gathered so far.
TLaterChanges ReadLaterChanges(const TTaskHistoryEntry& task, const std::vector<TTaskHistoryEntry>& history,
                               const std::stop_token& stop)
{
    TLaterChanges changes;
    for (const TTaskHistoryEntry& later : history) {
        if (stop.stop_requested())
            break;
        // Names compare as strings, so a later task is one whose folder name sorts higher; the
        // equal case skips the task itself.
        if (later.name <= task.name || !later.hasJournal)
            continue;
        try {
            const TJournalReader journal(later.folder + "/" + kReplaceJournalName);
            for (const TJournalRecordedFile& file : journal.Contents().files) {
                // Entries that failed changed nothing; an entry without an
                // outcome (a run cut off) may have.
                if (file.outcome == TJournalOutcome::Failed)
                    continue;
                changes.byPath[file.entry.path].insert(later.name);
                changes.byIdentity[{file.entry.dev, file.entry.ino}].insert(later.name);
            }
        } catch (const TFileError&) {
            // A journal that cannot be read names nothing.
        }
    }
    return changes;
}

// What the undos of later tasks in the same step will leave in a file: by
// path, what each of them wrote and what it puts back, newest first.
class TUndoneFirst
{
public:
    explicit TUndoneFirst(const std::vector<TTaskHistoryEntry>& tasks)
    {
        for (const TTaskHistoryEntry& task : tasks) {
            // The map is added before the journal is read, so an unreadable journal still holds
            // its place as an empty map.
            std::map<std::string, TJournalRecordedFile>& files = m_tasks.emplace_back();
            try {
                const TJournalReader journal(task.folder + "/" + kReplaceJournalName);
                for (const TJournalRecordedFile& file : journal.Contents().files)
                    if (file.outcome != TJournalOutcome::Failed && file.outcome != TJournalOutcome::Recovered)
                        files.emplace(file.entry.path, file);
            } catch (const TFileError&) {
                // Its own check says why it cannot be undone.
            }
        }
    }

    // The hash of what the file will hold once they are undone, from what
    // it holds now; false when they leave it as it is. Only the newest of
    // them that wrote it must find its own file there: the others find the
    // one that the undo before them put in its place.
    bool After(const std::string& path, const struct stat& st, const TLaterRewrites& later, TContentHash& hash) const
    {
        bool changed = false;
        // Chains hashes newest first. If the file now hashes to H2, the newest writer wrote H2
        // over H1, and an older one wrote H1 over H0, the result is H0 and true. Tasks that never
        // wrote the path are skipped, and the first one whose written hash differs from the
        // running hash ends the chain.
        for (const std::map<std::string, TJournalRecordedFile>& files : m_tasks) {
            const auto found = files.find(path);
            if (found == files.end())
                continue;
            const TJournalRecordedFile& file = found->second;
            // IsFileWritten is asked only of the first match, because after its undo the file is a
            // new one. On a break at the first match, hash is left as it was and false is
            // returned.
            if (hash != file.entry.newHash || (!changed && !IsFileWritten(file, st, later)))
                break;
            hash = file.entry.originalHash;
            changed = true;
        }
        return changed;
    }

private:
    // One path-to-record map per task given, in the same order, holding only entries that neither
    // failed nor were recovered.
    std::vector<std::map<std::string, TJournalRecordedFile>> m_tasks;
};

// The character at index 8, between date and time, is dropped; names that IsTaskLogFolderName
// rejects come back unchanged.
std::string DisplayTime(const std::string& name)
{
    // "yyyyMMdd_HHmmss" as "yyyy-MM-dd HH:mm:ss".
    if (!IsTaskLogFolderName(name))
        return name;
    return name.substr(0, 4) + "-" + name.substr(4, 2) + "-" + name.substr(6, 2) + " " + name.substr(9, 2) + ":"
        + name.substr(11, 2) + ":" + name.substr(13, 2);
}

} // namespace

TUndoCheck CheckUndo(const TTaskHistoryEntry& task, const std::vector<TTaskHistoryEntry>& history, std::stop_token stop,
                     const std::vector<TTaskHistoryEntry>& undoneFirst)
{
    TUndoCheck check;
    check.taskLogFolder = task.folder;
    // Without a journal nothing else is looked at.
    if (!task.hasJournal) {
        check.error = "该任务没有改写过文件（没有撤销记录 replace.journal），无需撤销";
        return check;
    }
    const std::string folder = task.folder + "/";
    // An optional, so it can be opened inside the try and used after it.
    std::optional<TJournalReader> journal;
    try {
        // A throw here ends the check with its message. The undo journal is then probed with a
        // non-blocking shared lock, which fails with EWOULDBLOCK only while another holder has it
        // exclusively. A missing undo journal is no error, and the probe's descriptor and lock are
        // released when the if ends.
        journal.emplace(folder + kReplaceJournalName);
        // Its own journal is locked while an undo of the task runs.
        if (const TFd own(::open((folder + kUndoJournalName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
            own && ::flock(own.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            check.error = "该任务正在撤销中";
    } catch (const TFileError& error) {
        check.error = error.what();
        return check;
    }
    // These run even when the lock probe set an error, and overwrite it when they apply; any error
    // returns before a file is read.
    if (!journal->Untrusted().empty())
        check.error = "无法使用撤销记录“" + journal->Path() + "”：撤销记录" + journal->Untrusted();
    else if (journal->InUse())
        check.error = "替换任务仍在进行，不能撤销";
    if (!check.error.empty())
        return check;

    const TJournalContents& contents = journal->Contents();
    // Damage does not stop the check; only the records that were read are checked.
    if (!contents.damaged.empty() || contents.cutOffAt != 0)
        check.journalDamage = "撤销记录没有完整读出，其中无法读取的部分记录的文件不会恢复";
    const TLaterChanges later = ReadLaterChanges(task, history, stop);
    const std::size_t slash = task.folder.rfind('/');
    // Parent of the task log folder, where the other tasks' logs are: "logs/T" gives "logs", "/T"
    // gives "/", and a bare "T" gives ".".
    const std::string logsFolder = slash == std::string::npos ? "." : slash == 0 ? "/" : task.folder.substr(0, slash);
    // Only whether the current file's device and inode are in this set is passed to PlanFileUndo.
    const std::set<std::pair<dev_t, ino_t>> blocked = ListCutOffFiles(logsFolder, task.name);
    const TLaterRewrites rewrites = ReadLaterRewrites(logsFolder, task.name);
    const TUndoneFirst newer(undoneFirst);

    // One buffer is reused for every file; ReleaseIfBig runs after each file, whether it was read
    // or not.
    TByteBuffer buffer;
    for (const TJournalRecordedFile& file : contents.files) {
        if (stop.stop_requested()) {
            check.stopped = true;
            break;
        }
        // Counts only entries reached, so a stopped check has fewer files than the journal names.
        ++check.files;
        const TJournalEntry& entry = file.entry;
        // These entries are tallied without reading the file.
        if (file.outcome == TJournalOutcome::Failed || file.outcome == TJournalOutcome::Recovered) {
            ++check.alreadyBack;
            continue;
        }
        try {
            std::string name;
            const TFd folderFd = ReachFolderOf(entry, name);
            TFileReader reader(folderFd.Get(), name, entry.path);
            const std::size_t size = reader.ReadAll(buffer);
            // After may replace this with the hash the file will have once the newer undos have
            // run; that value is what PlanFileUndo compares.
            TContentHash now = HashContent(std::string_view(buffer.Data(), size));
            const struct stat& st = reader.Stat();
            // A file that the undos before this one put back is a new file
            // in the place of the one this task wrote.
            const bool putBackFirst = newer.After(entry.path, st, rewrites, now);
            // A file that the newer undos restore counts as written by this task even though its
            // identity is new.
            const bool written = putBackFirst || IsFileWritten(file, st, rewrites);
            switch (PlanFileUndo(file, now, written, blocked.count({st.st_dev, st.st_ino}) != 0)) {
            case TUndoPlan::AlreadyBack: ++check.alreadyBack; break;
            case TUndoPlan::PutBack:
            case TUndoPlan::PutBackCutOff: ++check.putBack; break;
            case TUndoPlan::NotTheFile:
                check.failing.push_back({entry.path, "这个文件已不是替换时写入的那个文件", {}});
                break;
            case TUndoPlan::Blocked:
                check.failing.push_back({entry.path, "这个文件的另一次写入被中断，尚未恢复", {}});
                break;
            case TUndoPlan::Changed:
                // Only changed files carry the later tasks that rewrote them, for the text to
                // name.
                check.changed.push_back({entry.path, "替换之后又被修改过", later.Of(entry)});
                break;
            }
        } catch (const TFileError& error) {
            // A file that cannot be reached or read is listed as failing with the error's reason,
            // and the loop goes on.
            check.failing.push_back({entry.path, error.Reason(), {}});
        }
        ReleaseIfBig(buffer);
    }
    return check;
}

std::vector<TUndoCheck> CheckUndos(const std::vector<TTaskHistoryEntry>& tasks,
                                   const std::vector<TTaskHistoryEntry>& history, std::stop_token stop)
{
    std::vector<TUndoCheck> checks;
    std::vector<TTaskHistoryEntry> undoneFirst;
    // Tasks are taken in the order given. Each sees as undone first only the earlier ones whose
    // check had no error, and a stopped check still counts.
    for (const TTaskHistoryEntry& task : tasks) {
        checks.push_back(CheckUndo(task, history, stop, undoneFirst));
        if (checks.back().error.empty())
            undoneFirst.push_back(task);
    }
    return checks;
}

std::string BuildUndoCheckText(const TUndoCheck& check, std::size_t listed)
{
    const char cr = '\r';
    // An error replaces the whole text.
    if (!check.error.empty())
        return check.error;
    std::string text = "可以恢复的文件：" + std::to_string(check.putBack) + "个。";
    text += cr;
    if (check.alreadyBack > 0) {
        text += "已是替换前内容或未改写的文件：" + std::to_string(check.alreadyBack) + "个。";
        text += cr;
    }
    std::size_t shown = 0;
    // shown counts the files of both lists together, so the limit spans them. With listed 20, 15
    // changed and 10 failing files, only the first 5 failing are listed and the tail reports 5
    // more.
    auto list = [&](const std::vector<TUndoCheckFile>& files) {
        for (const TUndoCheckFile& file : files) {
            // Past the limit it keeps counting without adding text.
            if (shown++ >= listed)
                continue;
            text += "  " + file.path + "：" + file.reason;
            if (!file.changedBy.empty()) {
                text += "（之后的任务 ";
                for (std::size_t i = 0; i < file.changedBy.size(); ++i)
                    text += (i > 0 ? "、" : "") + DisplayTime(file.changedBy[i]);
                text += " 改写过它）";
            }
            text += cr;
        }
    };
    if (!check.changed.empty()) {
        text += "替换之后又被修改过、不会恢复的文件：" + std::to_string(check.changed.size()) + "个：";
        text += cr;
        list(check.changed);
    }
    if (!check.failing.empty()) {
        text += "无法恢复的文件：" + std::to_string(check.failing.size()) + "个：";
        text += cr;
        list(check.failing);
    }
    if (shown > listed) {
        text += "……另有" + std::to_string(shown - listed) + "个文件未列出。";
        text += cr;
    }
    if (!check.journalDamage.empty()) {
        text += check.journalDamage + "。";
        text += cr;
    }
    if (check.stopped)
        text += "检查没有做完。";
    // Every line ends in CR; the trailing ones are stripped so the text has no empty last line.
    while (!text.empty() && text.back() == cr)
        text.pop_back();
    return text;
}
