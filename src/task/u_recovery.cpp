#include "u_recovery.h"

#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "u_journal.h"
#include "u_task_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a cut-off in-place write left: "fits" can be put back.
enum class TWriteState { Whole, Fits, EditedSince };

TWriteState StateOf(std::string_view current, std::string_view original, std::string_view written)
{
    if (current == written || current == original)
        return TWriteState::Whole;
    return FitsInterruptedWrite(current, original, written) ? TWriteState::Fits : TWriteState::EditedSince;
}

void ScanJournal(const std::string& path, TRecoveryScan& scan)
{
    if (JournalEndedCleanly(path))
        return;
    // The lock fails while the run that writes the journal goes on.
    TJournalWriter writer(path);
    const TJournalReader reader(path);
    bool left = false;
    for (const TJournalRecordedFile& file : reader.Contents().files) {
        if (file.outcome != TJournalOutcome::None)
            continue;
        const TJournalEntry& entry = file.entry;
        if (!entry.tempName.empty()) {
            std::string name;
            try {
                const TFd folder = OpenFolderOf(entry.path, name);
                if (::unlinkat(folder.Get(), entry.tempName.c_str(), 0) == 0)
                    ++scan.temporaryFilesRemoved;
            } catch (const TFileError&) {
                // The folder is gone, and with it the temporary file.
            }
        }
        if (!file.newBytesOffset)
            continue; // a rename: whether or not it happened, the file is whole
        TWriteState state = TWriteState::EditedSince;
        try {
            state = StateOf(ReadFileBytes(entry.path), reader.OriginalBytes(file), reader.NewBytes(file));
        } catch (const TFileError&) {
            // Unreadable now (a volume not mounted yet, another user, short
            // of memory): the entry stays open for a later start.
            left = true;
            continue;
        }
        if (state == TWriteState::Fits) {
            scan.interrupted.push_back(TInterruptedWrite{path, entry.id, entry.path});
            left = true;
            continue;
        }
        if (state == TWriteState::EditedSince)
            ++scan.editedSince;
        writer.AddOutcome(entry.id, TJournalOutcome::Closed);
    }
    if (!left)
        writer.Close();
}

} // namespace

TRecoveryScan ScanInterruptedWrites(const std::string& logsFolder)
{
    TRecoveryScan scan;
    const TFd logsFd(::open(logsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!logsFd)
        return scan;
    std::vector<TDirEntry> entries;
    ListFolder(logsFd.Get(), entries);
    for (const TDirEntry& entry : entries) {
        if (entry.type != DT_DIR && entry.type != DT_UNKNOWN)
            continue;
        for (const char* journal : {kReplaceJournalName, kUndoJournalName}) {
            const std::string path = AddTrailingSlash(logsFolder) + entry.name + "/" + journal;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            try {
                ScanJournal(path, scan);
            } catch (const std::exception&) {
                // In use, unreadable or no journal: passed over.
            }
        }
    }
    return scan;
}

TRecoveryResult RecoverInterruptedWrites(const std::vector<TInterruptedWrite>& writes)
{
    TRecoveryResult result;
    std::map<std::string, std::vector<const TInterruptedWrite*>> byJournal;
    for (const TInterruptedWrite& write : writes)
        byJournal[write.journalPath].push_back(&write);
    for (const auto& [journalPath, list] : byJournal) {
        try {
            TJournalWriter writer(journalPath);
            std::map<std::uint32_t, TJournalRecordedFile> files;
            {
                const TJournalReader reader(journalPath);
                for (const TJournalRecordedFile& file : reader.Contents().files)
                    files.emplace(file.entry.id, file);
            }
            const TJournalReader reader(journalPath);
            bool left = false;
            for (const TInterruptedWrite* write : list) {
                const auto found = files.find(write->id);
                if (found == files.end() || found->second.outcome != TJournalOutcome::None)
                    continue;
                const TJournalRecordedFile& file = found->second;
                try {
                    const std::string original = reader.OriginalBytes(file);
                    const TWriteState state = StateOf(ReadFileBytes(write->path), original, reader.NewBytes(file));
                    if (state == TWriteState::Fits) {
                        WriteFileReplacing(write->path, original);
                        writer.AddOutcome(write->id, TJournalOutcome::Recovered);
                        ++result.restored;
                    } else {
                        ++result.skipped;
                        writer.AddOutcome(write->id, TJournalOutcome::Closed);
                    }
                } catch (const TFileError& error) {
                    result.failures.push_back(error.what());
                    left = true;
                }
            }
            for (const auto& [id, file] : files) {
                if (file.outcome == TJournalOutcome::None && file.newBytesOffset
                    && std::none_of(list.begin(), list.end(), [id = id](const TInterruptedWrite* w) { return w->id == id; }))
                    left = true;
            }
            if (!left)
                writer.Close();
        } catch (const TFileError& error) {
            for (const TInterruptedWrite* write : list)
                result.failures.push_back(write->path + "：" + error.Reason());
        }
    }
    return result;
}

std::string BuildRecoveryQuestion(const TRecoveryScan& scan)
{
    std::string text = "上次替换或撤销时，有" + std::to_string(scan.interrupted.size())
        + "个文件在写入途中被中断，现在只有一部分是新内容。\r是否把它们恢复为写入之前的内容？";
    if (scan.editedSince > 0)
        text += "\r另有" + std::to_string(scan.editedSince) + "个这样的文件之后又被修改过，不会改动它们。";
    return text;
}

std::string BuildRecoveryReport(const TRecoveryResult& result)
{
    std::string text = "已恢复" + std::to_string(result.restored) + "个文件。";
    if (result.skipped > 0)
        text += "\r有" + std::to_string(result.skipped) + "个文件已被修改，未恢复。";
    if (!result.failures.empty()) {
        text += "\r恢复失败" + std::to_string(result.failures.size()) + "个文件：";
        const std::size_t shown = std::min<std::size_t>(result.failures.size(), 10);
        for (std::size_t i = 0; i < shown; ++i)
            text += "\r" + result.failures[i];
    }
    return text;
}

TThreadRecovery::TThreadRecovery(std::string logsFolder, TAskCallBack ask, TReportCallBack report)
    : m_logsFolder(std::move(logsFolder))
    , m_ask(std::move(ask))
    , m_report(std::move(report))
{
}

TThreadRecovery::~TThreadRecovery()
{
    WaitFor();
}

void TThreadRecovery::Execute()
{
    const TRecoveryScan scan = ScanInterruptedWrites(m_logsFolder);
    if (scan.interrupted.empty())
        return;
    bool restore = false;
    Synchronize([&] { restore = m_ask(scan); });
    if (!restore)
        return;
    const TRecoveryResult result = RecoverInterruptedWrites(scan.interrupted);
    Synchronize([&] { m_report(result); });
}
