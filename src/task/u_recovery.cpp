/*
 * Finds and undoes in-place file rewrites that were cut off, using the journals left in each task
 * log folder. ForEachOpenJournal picks the replace and undo journals that did not end cleanly.
 * ScanJournal reads their records, removes leftover temporary files, closes entries that need
 * nothing and collects the cut-off writes into a TRecoveryScan. RecoverInterruptedWrites then
 * opens each journal once and calls PutBackInterruptedWrite for each asked entry, recording
 * Recovered or Closed outcomes. A journal is marked as ended only when it reads whole and no entry
 * is left open. TThreadRecovery runs the scan, the question and the put-back in that order, with
 * the callbacks on the main thread.
 */
#include "u_recovery.h"

#include "common/tuvik_error_text.h"
#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "u_journal.h"
#include "u_task_log.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Piece size for comparing and writing back, 1 MiB, so each of the three buffers in
// PutBackInterruptedWrite stays bounded whatever the file's size.
constexpr std::size_t kPiece = std::size_t{1} << 20;
// At most this many entries of a list appear in a message; AppendList sums up the rest by count.
constexpr std::size_t kShownFiles = 10;

// An entry whose in-place write was announced and has no outcome.
bool CutOff(const TJournalRecordedFile& file)
{
    // Any other outcome means the entry is already settled; without newBytes no in-place write was
    // announced.
    return file.outcome == TJournalOutcome::None && file.newBytes.has_value();
}

// The journal's folder and name, for the user.
std::string JournalPlace(const std::string& journalPath)
{
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so both the folder part and the
    // name part are the whole path.
    const std::size_t slash = journalPath.rfind('/');
    return "任务日志文件夹“" + journalPath.substr(0, slash) + "”中的" + journalPath.substr(slash + 1);
}

std::string DamageText(const TJournalReader& reader)
{
    // Used only when ReadWhole() is false; it names the offset of the first damaged range.
    return JournalPlace(reader.Path()) + "从偏移 " + std::to_string(reader.Contents().damaged.front().offset)
        + " 起无法完整读取，未作改动";
}

// Calls `visit` with every journal of the task log folders of `logsFolder`
// (but `exceptTask`) that did not end cleanly. Returns why the logs folder is
// not used, or "".
template <typename TVisit>
std::string ForEachOpenJournal(const std::string& logsFolder, const TVisit& visit, const std::string& exceptTask = {})
{
    const TFd logsFd(::open(logsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st
    {
    };
    // A folder that cannot be opened or stat'ed is not reported: nothing is visited and "" is
    // returned.
    if (!logsFd || ::fstat(logsFd.Get(), &st) != 0)
        return {};
    // A logs folder that UntrustedReason rejects is refused as a whole: none of its journals is
    // visited, and the reason goes back to the caller.
    if (const std::string untrusted = UntrustedReason(st); !untrusted.empty())
        return "日志文件夹“" + logsFolder + "”" + untrusted + "，其中的撤销记录未使用";
    std::vector<TDirEntry> entries;
    ListFolder(logsFd.Get(), entries);
    for (const TDirEntry& entry : entries) {
        // DT_UNKNOWN is kept because some file systems leave d_type unfilled; the fstatat below
        // then decides. The excepted task is matched by its folder name.
        if ((entry.type != DT_DIR && entry.type != DT_UNKNOWN) || entry.name == exceptTask)
            continue;
        for (const char* journal : {kReplaceJournalName, kUndoJournalName}) {
            const std::string name = entry.name + "/" + journal;
            // Stats without following links, so only a regular file inside the task folder counts;
            // a missing journal is skipped.
            if (::fstatat(logsFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            const std::string path = AddTrailingSlash(logsFolder) + name;
            if (!JournalEndedCleanly(path))
                visit(path);
        }
    }
    return {};
}

// Reads `stream` to its end, which checks its hash.
void Drain(TJournalReader::TStream& stream, std::string& buffer)
{
    // Read returns 0 at the stream's end; the bytes read are thrown away, and only reaching the
    // end matters.
    while (stream.Read(buffer.data(), buffer.size()) != 0) {
    }
}

void ScanJournal(const std::string& path, TRecoveryScan& scan)
{
    const TJournalReader reader(path);
    // A journal in use belongs to a running task: it is skipped without a message, and a later
    // start sees it.
    if (reader.InUse())
        return;
    if (!reader.Untrusted().empty()) {
        scan.journalProblems.push_back(JournalPlace(path) + reader.Untrusted() + "，未使用");
        return;
    }
    // Outcomes go only into a journal that reads whole (and that no run took
    // meanwhile); any other is left exactly as it is.
    std::unique_ptr<TJournalWriter> writer;
    // Only a whole journal gets a writer. For a damaged one, close() does nothing and left starts
    // true, so it is never marked as ended.
    if (reader.ReadWhole()) {
        try {
            writer = std::make_unique<TJournalWriter>(path);
        } catch (const TFileError&) {
            return; // a run took it, or it cannot be written: a later start reads it
        }
    } else {
        scan.journalProblems.push_back(DamageText(reader));
    }
    // Records that an entry needs nothing more; it does nothing when there is no writer.
    auto close = [&](std::uint32_t id) {
        if (writer)
            writer->AddOutcome(id, TJournalOutcome::Closed);
    };
    bool left = !reader.ReadWhole();
    for (const TJournalRecordedFile& file : reader.Contents().files) {
        // A rename recorded before a crash took the folder's change with it
        // may have left the new file under its temporary name.
        if (file.outcome != TJournalOutcome::None && file.outcome != TJournalOutcome::Renamed)
            continue;
        const TJournalEntry& entry = file.entry;
        std::string name;
        TFd folder;
        try {
            folder = ReachFolderOf(entry, name);
        } catch (const TFileError& error) {
            // A settled rename whose folder cannot be reached has no temporary file to look for.
            if (file.outcome != TJournalOutcome::None)
                continue;
            if (!CutOff(file)) {
                close(entry.id); // a rename: whether or not it happened, the file is whole
                continue;
            }
            // A cut-off write whose folder cannot be reached stays open and is reported, to be
            // tried again at the next start.
            scan.unavailable.push_back(error.what());
            left = true;
            continue;
        }
        struct stat st
        {
        };
        // The temporary file is removed only when its name looks temporary, differs from the final
        // name and is a regular file, so the target itself is never unlinked. Each removal is
        // counted.
        if (IsTemporaryName(entry.tempName) && entry.tempName != name
            && ::fstatat(folder.Get(), entry.tempName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
            && ::unlinkat(folder.Get(), entry.tempName.c_str(), 0) == 0)
            ++scan.temporaryFilesRemoved;
        // Renamed entries are done once their temporary file has been handled.
        if (file.outcome != TJournalOutcome::None)
            continue;
        if (!CutOff(file)) {
            close(entry.id);
            continue;
        }
        // Only what the folder says of the file: its content is compared
        // when the user wants it back.
        if (::fstatat(folder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
            scan.unavailable.push_back(TFileError("无法读取文件", entry.path, errno).what());
            left = true;
            continue;
        }
        // A cut-off in-place write leaves a size between the old and the new size. With an old
        // size of 100 and a new size of 60, any size from 60 to 100 fits. A size of 120, or
        // another device and inode, means the file was changed or replaced, so it is listed as
        // edited and closed.
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        const bool sameFile = S_ISREG(st.st_mode) && st.st_dev == entry.dev && st.st_ino == entry.ino;
        if (!sameFile || size < std::min(entry.size, entry.newSize) || size > std::max(entry.size, entry.newSize)) {
            scan.editedSince.push_back(entry.path);
            close(entry.id);
            continue;
        }
        // Without the original bytes in the journal nothing can be put back, so the entry stays
        // open.
        if (!file.original) {
            scan.unavailable.push_back(TFileError("无法恢复文件", entry.path, "撤销记录中没有原内容").what());
            left = true;
            continue;
        }
        // Stays open: RecoverInterruptedWrites settles it once the user agrees.
        scan.interrupted.push_back(TInterruptedWrite{path, entry.id, entry.path});
        left = true;
    }
    // The journal is marked as ended only when nothing in it is left to act on.
    if (writer && !left)
        writer->Close();
}

void AppendList(std::string& text, const std::vector<std::string>& lines)
{
    // Lines are joined with "\r". With 13 lines, 10 are shown, followed by a count of the 3
    // others.
    const std::size_t shown = std::min(lines.size(), kShownFiles);
    for (std::size_t i = 0; i < shown; ++i)
        text += "\r" + lines[i];
    if (lines.size() > shown)
        text += "\r……另有" + std::to_string(lines.size() - shown) + "个";
}

} // namespace

TRecoveryScan ScanInterruptedWrites(const std::string& logsFolder)
{
    TRecoveryScan scan;
    // Each journal's read errors are caught here, so one unreadable journal is reported and the
    // others are still scanned.
    const std::string refused = ForEachOpenJournal(logsFolder, [&](const std::string& path) {
        try {
            ScanJournal(path, scan);
        } catch (const TFileError& error) {
            scan.journalProblems.push_back(JournalPlace(path) + "无法读取：" + error.Reason());
        } catch (const std::bad_alloc&) {
            scan.journalProblems.push_back(JournalPlace(path) + "无法读取：" + kOutOfMemoryText);
        }
    });
    // A refused logs folder visits no journal, so this is then the only message.
    if (!refused.empty())
        scan.journalProblems.push_back(refused);
    return scan;
}

std::set<std::pair<dev_t, ino_t>> ListCutOffFiles(const std::string& logsFolder, const std::string& exceptTask)
{
    std::set<std::pair<dev_t, ino_t>> files;
    // Unlike the scan, journals in use are included and ReadWhole is not checked: every cut-off
    // entry the reader lists blocks its file.
    ForEachOpenJournal(
        logsFolder,
        [&](const std::string& path) {
            try {
                const TJournalReader reader(path);
                if (!reader.Untrusted().empty())
                    return;
                for (const TJournalRecordedFile& file : reader.Contents().files) {
                    if (CutOff(file))
                        files.insert({static_cast<dev_t>(file.entry.dev), static_cast<ino_t>(file.entry.ino)});
                }
            } catch (const std::exception&) {
                // A journal that cannot be read is reported by the scan.
            }
        },
        exceptTask);
    return files;
}

TPutBack PutBackInterruptedWrite(const TJournalReader& journal, const TJournalRecordedFile& file)
{
    const TJournalEntry& entry = file.entry;
    std::string name;
    const TFd folder = ReachFolderOf(entry, name);
    // O_NOFOLLOW makes a symlink at the name fail with ELOOP, and O_NONBLOCK keeps the open from
    // waiting on a FIFO. A symlink, like a missing file, counts as edited since.
    const TFd fd(::openat(folder.Get(), name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT || errno == ELOOP)
            return TPutBack::EditedSince;
        throw TFileError("无法写入文件", entry.path, errno);
    }
    // before is kept so that, after the comparison, any change made while the pieces were read can
    // be detected.
    const struct stat before = StatRegularFile(fd.Get(), "无法读取文件", entry.path);
    // A write in place keeps the file: another one at its name is not it.
    if (before.st_dev != entry.dev || before.st_ino != entry.ino)
        return TPutBack::EditedSince;
    // o and n are the sizes before and after the cut-off write; the current size must lie between
    // them.
    const std::uint64_t o = entry.size, n = entry.newSize, size = static_cast<std::uint64_t>(before.st_size);
    if (size < std::min(o, n) || size > std::max(o, n))
        return TPutBack::EditedSince;

    std::string current(kPiece, '\0'), original(kPiece, '\0'), written(kPiece, '\0');
    // The file can be wholly original only if its size is the old one, and wholly new only if its
    // size is the new one. Each flag then drops at the first piece that differs.
    bool isOriginal = size == o, isNew = size == n;
    {
        const auto originalStream = journal.Original(file);
        const auto newStream = journal.New(file);
        // Compares piece by piece against both journal streams. With o at 3 MiB, n at 2 MiB and a
        // file of 2.5 MiB, three pieces are read, the last one 0.5 MiB long.
        for (std::uint64_t offset = 0; offset < size;) {
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - offset));
            std::size_t got = 0;
            // pread may return fewer bytes than asked, so it loops; EINTR is retried.
            while (got < length) {
                const ssize_t read = ::pread(fd.Get(), current.data() + got, length - got,
                                             static_cast<off_t>(offset + got));
                if (read < 0 && errno == EINTR)
                    continue;
                if (read < 0)
                    throw TFileError("无法读取文件", entry.path, errno);
                if (read == 0)
                    return TPutBack::EditedSince; // it shrank meanwhile
                got += static_cast<std::size_t>(read);
            }
            const std::string_view now(current.data(), length);
            // ReadUpTo may give fewer bytes than length where a stream ends before this offset;
            // FitsInterruptedWritePiece judges the piece from whatever each stream gave.
            const std::string_view old(original.data(), ReadUpTo(*originalStream, original.data(), length));
            const std::string_view new_(written.data(), ReadUpTo(*newStream, written.data(), length));
            if (!FitsInterruptedWritePiece(now, old, new_))
                return TPutBack::EditedSince;
            isOriginal = isOriginal && now == old;
            isNew = isNew && now == new_;
            offset += length;
        }
        // Both to their ends: their hashes are checked before a byte is
        // written.
        Drain(*originalStream, original);
        Drain(*newStream, written);
    }
    // A file that is already wholly old or wholly new needs no write.
    if (isOriginal || isNew)
        return TPutBack::Whole;
    struct stat now
    {
    };
    if (::fstat(fd.Get(), &now) != 0)
        throw TFileError("无法读取文件", entry.path, errno);
    // Any change between the first fstat and now, such as a write during the comparison, turns the
    // put-back away.
    if (!SameFileVersion(now, before))
        return TPutBack::EditedSince;
    // Every byte written is the original one at its offset: a put-back that
    // is cut off in its turn leaves a file that fits again.
    const auto stream = journal.Original(file);
    for (std::uint64_t offset = 0;;) {
        // Writes the whole original content from offset 0, piece by piece, reusing the original
        // buffer.
        const std::size_t length = ReadUpTo(*stream, original.data(), original.size());
        if (length == 0)
            break;
        const std::string_view pieces[] = {std::string_view(original.data(), length)};
        WritePieces(fd.Get(), pieces, entry.path, static_cast<off_t>(offset), TFileOperation::WriteInPlace);
        offset += length;
    }
    // Truncating to the old size drops the tail when the file is longer than o; a shorter file was
    // already extended by the writes.
    if (::ftruncate(fd.Get(), static_cast<off_t>(o)) != 0)
        throw TFileError("无法写入文件", entry.path, errno);
    // FileFault can return an error code for the flush, which is then handled like a failed
    // fdatasync.
    if (const int fault = FileFault(TFileOperation::Flush, entry.path))
        throw TFileError("无法写入文件", entry.path, fault);
    // The data is synced before Restored is returned, so the caller records Recovered only after
    // the sync succeeds.
    if (::fdatasync(fd.Get()) != 0)
        throw TFileError("无法写入文件", entry.path, errno);
    return TPutBack::Restored;
}

TRecoveryResult RecoverInterruptedWrites(const std::vector<TInterruptedWrite>& writes)
{
    TRecoveryResult result;
    // Grouped by journal path so that each journal is opened, and written, once per call.
    std::map<std::string, std::vector<const TInterruptedWrite*>> byJournal;
    for (const TInterruptedWrite& write : writes)
        byJournal[write.journalPath].push_back(&write);
    for (const auto& [journalPath, list] : byJournal) {
        try {
            const TJournalReader reader(journalPath);
            // These throws reach the outer catch, which records a failure for every asked file of
            // this journal.
            if (!reader.Untrusted().empty())
                throw TFileError("无法读取撤销记录", journalPath, "撤销记录" + reader.Untrusted());
            if (reader.InUse())
                throw TFileError("无法读取撤销记录", journalPath, EWOULDBLOCK);
            // What is put back is recorded where the journal reads whole; a
            // damaged one is never written to.
            std::unique_ptr<TJournalWriter> writer;
            // TJournalWriter's constructor may throw TFileError, which likewise fails the whole
            // group.
            if (reader.ReadWhole())
                writer = std::make_unique<TJournalWriter>(journalPath);
            bool left = !reader.ReadWhole();
            for (const TJournalRecordedFile& file : reader.Contents().files) {
                const bool asked = std::any_of(list.begin(), list.end(), [&](const TInterruptedWrite* write) {
                    return write->id == file.entry.id;
                });
                if (!CutOff(file))
                    continue;
                // A cut-off entry that was not asked for keeps the journal open.
                if (!asked) {
                    left = true;
                    continue;
                }
                try {
                    switch (PutBackInterruptedWrite(reader, file)) {
                    case TPutBack::Restored:
                        ++result.restored;
                        if (writer)
                            writer->AddOutcome(file.entry.id, TJournalOutcome::Recovered);
                        break;
                    // An edited file is listed as skipped and then falls through to be closed like
                    // a whole one.
                    case TPutBack::EditedSince: result.skipped.push_back(file.entry.path); [[fallthrough]];
                    case TPutBack::Whole:
                        if (writer)
                            writer->AddOutcome(file.entry.id, TJournalOutcome::Closed);
                        break;
                    }
                } catch (const TFileError& error) {
                    // A failed file stays open, which keeps the journal open for a later try.
                    result.failures.push_back(error.what());
                    left = true;
                }
            }
            if (writer && !left)
                writer->Close();
        } catch (const TFileError& error) {
            for (const TInterruptedWrite* write : list)
                result.failures.push_back(write->path + "：" + error.Reason());
        }
    }
    return result;
}

std::string BuildRecoveryQuestion(const TRecoveryScan& scan)
{
    // Lists the files to put back and asks the question, then appends the notice after a blank
    // line when there is one.
    std::string text = "上次替换或撤销时，有" + std::to_string(scan.interrupted.size())
        + "个文件在写入途中被中断，可能只有一部分是新内容：";
    std::vector<std::string> paths;
    for (const TInterruptedWrite& write : scan.interrupted)
        paths.push_back(write.path);
    AppendList(text, paths);
    text += "\r是否把它们恢复为写入之前的内容？（之后又被修改过的文件不会改动）";
    const std::string notice = BuildRecoveryNotice(scan);
    if (!notice.empty())
        text += "\r\r" + notice;
    return text;
}

std::string BuildRecoveryNotice(const TRecoveryScan& scan)
{
    std::string text;
    // Each non-empty list becomes a title followed by its lines. Sections are separated by "\r",
    // and a scan with all lists empty gives "".
    auto section = [&](const std::string& title, const std::vector<std::string>& lines) {
        if (lines.empty())
            return;
        if (!text.empty())
            text += "\r";
        text += title;
        AppendList(text, lines);
    };
    section("以下写入被中断的文件之后又被修改或替换过，不会改动它们：", scan.editedSince);
    section("以下写入被中断的文件现在无法处理，下次启动时会再检查：", scan.unavailable);
    section("以下撤销记录无法使用：", scan.journalProblems);
    return text;
}

std::string BuildRecoveryReport(const TRecoveryResult& result)
{
    // The restored count always opens the report, even when it is 0.
    std::string text = "已恢复" + std::to_string(result.restored) + "个文件。";
    if (!result.skipped.empty()) {
        text += "\r有" + std::to_string(result.skipped.size()) + "个文件已被修改，未恢复：";
        AppendList(text, result.skipped);
    }
    if (!result.failures.empty()) {
        text += "\r恢复失败" + std::to_string(result.failures.size()) + "个文件：";
        AppendList(text, result.failures);
    }
    return text;
}

TThreadRecovery::TThreadRecovery(std::string logsFolder, TAskCallBack ask, TReportCallBack report,
                                 TNoticeCallBack notice)
    : m_logsFolder(std::move(logsFolder))
    , m_ask(std::move(ask))
    , m_report(std::move(report))
    , m_notice(std::move(notice))
{
}

TThreadRecovery::~TThreadRecovery()
{
    // Waits for Execute to finish before the members it uses are destroyed.
    WaitFor();
}

void TThreadRecovery::Execute()
{
    const TRecoveryScan scan = ScanInterruptedWrites(m_logsFolder);
    // With nothing to put back, only a notice is shown, and only when a notice callback is set and
    // there is something to say.
    if (scan.interrupted.empty()) {
        if (m_notice && !BuildRecoveryNotice(scan).empty())
            Synchronize([&] { m_notice(scan); });
        return;
    }
    bool restore = false;
    // The answer is read as soon as Synchronize returns. A No leaves the cut-off entries open for
    // the next start.
    Synchronize([&] { restore = m_ask(scan); });
    if (!restore)
        return;
    // Works from the scan's list; PutBackInterruptedWrite checks each file again, so edits made
    // while the question was open are still caught.
    const TRecoveryResult result = RecoverInterruptedWrites(scan.interrupted);
    Synchronize([&] { m_report(result); });
}
