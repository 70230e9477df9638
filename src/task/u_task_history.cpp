/*
 * Builds the task history from the logs folder: each task log folder, named by its start time,
 * becomes an entry drawn from its task record, its result pages, its undo result files and the
 * state of its two journals. ReadTaskHistoryEntry fills in what the record lacks from the pages
 * and undo files. It then derives one state from the journals' locks and clean ends, the record's
 * end and its undos. ListTaskHistory runs it over the folders, newest first, on up to eight
 * threads. Deleting a task log folder is refused while its task runs, while a journal is locked,
 * or while a journal has not ended cleanly; the journals stay locked while the files go.
 */
#include "u_task_history.h"

#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "u_journal.h"
#include "u_task_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The refusals TaskDeleteRefusal returns, and the reasons DeleteTaskLogFolderAt throws with.
constexpr const char* kRefusedRunning = "任务正在进行，不能删除";
constexpr const char* kRefusedUndoing = "任务正在撤销，不能删除";
constexpr const char* kRefusedCutOff =
    "撤销记录没有正常结束（任务或撤销被中断），其中保存着可能需要恢复的原内容，不能删除";

// Threads that read task log folders, at most, and the folders that make
// another one worth starting.
constexpr std::size_t kListingThreads = 8;
// With 100 folders, helpers start while n * 32 stays below 100, so three helpers join the calling
// thread. With 32 or fewer folders, the calling thread reads them all alone.
constexpr std::size_t kFoldersPerThread = 32;

// O_NOFOLLOW makes the open fail when the name is a symbolic link, so neither reading nor deleting
// goes through a link standing at a task log folder's own name.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The defaults describe a missing or non-regular journal: ended and not in use, so it never makes
// a task interrupted and never blocks a delete.
struct TJournalState
{
    bool exists = false;
    bool ended = true;
    bool inUse = false;
};

// Opens without following a link and without blocking, so a link or a fifo reads as missing. A
// shared lock that fails with EWOULDBLOCK means another open file holds an exclusive lock, taken
// as a run still writing. A lock that is got here is released when fd closes at return. Only a
// journal not in use is checked for a clean end, so an in-use journal has ended false.
TJournalState ProbeJournal(const std::string& path)
{
    TJournalState state;
    const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st
    {
    };
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return state;
    state.exists = true;
    // A run holds its journal locked: see TJournalWriter.
    state.inUse = ::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    state.ended = !state.inUse && JournalEndedCleanly(path);
    return state;
}

// The page number of a result page file name ("000001.txt"), or 0.
std::int32_t PageNumberOf(std::string_view name)
{
    // A page file needs digits before ".txt". The last check requires the name to be exactly what
    // ResultPageFileName makes for the number, so "000001.txt" gives 1 while a differently padded
    // spelling of the same number gives 0.
    if (name.size() < 10 || !name.ends_with(".txt"))
        return 0;
    std::int32_t number = 0;
    const char* end = name.data() + name.size() - 4;
    const auto [at, error] = std::from_chars(name.data(), end, number);
    return error == std::errc() && at == end && number > 0 && ResultPageFileName(number) == name ? number : 0;
}

// The undo result files of an earlier undo: "undo.txt", "undo_2.txt", ...,
// in the order they were made; 0 for another name.
int UndoFileNumberOf(std::string_view name)
{
    // The first undo's file has no number and counts as 1, so numbered files start at 2:
    // "undo_2.txt" gives 2, while "undo_1.txt", "undo_-3.txt" or "undo_x.txt" give 0.
    if (name == "undo.txt")
        return 1;
    if (!name.starts_with("undo_") || !name.ends_with(".txt"))
        return 0;
    int number = 0;
    const char* end = name.data() + name.size() - 4;
    const auto [at, error] = std::from_chars(name.data() + 5, end, number);
    return error == std::errc() && at == end && number > 1 ? number : 0;
}

// The lines of an undo result file; false when it cannot be read.
bool ReadUndoLines(const std::string& path, std::vector<std::string>& lines, std::string& error)
{
    // On a read failure, lines is left as it was and the TFileError's text goes to error; a
    // leading UTF-8 BOM is dropped so it does not stick to the first line.
    std::string bytes;
    try {
        ReadFileBytes(path, bytes);
    } catch (const TFileError& failure) {
        error = failure.what();
        return false;
    }
    std::string_view text(bytes);
    if (text.starts_with(kUtf8Bom))
        text.remove_prefix(kUtf8Bom.size());
    SplitLines(text, lines);
    return true;
}

// What an undo result file says of each file: "number|outcome|path|reason".
TUndoRecord ReadUndoFile(const std::string& path, const std::string& name)
{
    // An unreadable file still yields a record, with its error and end Failed, so the undo still
    // appears in the history. A NotDone line marks the undo Stopped without being counted, and any
    // outcome other than the three counted ones counts as failed.
    TUndoRecord undo;
    undo.resultFile = name;
    std::vector<std::string> lines;
    if (!ReadUndoLines(path, lines, undo.error)) {
        undo.end = TRunEnd::Failed;
        return undo;
    }
    for (const std::string& line : lines) {
        switch (ResultOutcomeOfText(ParseUndoLine(line).outcome)) {
        case TResultOutcome::Restored: ++undo.counts.restored; break;
        case TResultOutcome::Changed: ++undo.counts.changed; break;
        case TResultOutcome::Unchanged: ++undo.counts.unchanged; break;
        case TResultOutcome::NotDone: undo.end = TRunEnd::Stopped; break;
        default: ++undo.counts.failed; break;
        }
    }
    return undo;
}

// The folder that every path of `paths` lies in, ending in "/"; empty when
// they share none.
std::string CommonFolder(const std::vector<std::string>& paths)
{
    if (paths.empty())
        return {};
    // Starts from the first path's folder part, then cuts it to the prefix shared with each path
    // and back to that prefix's last "/". For example, "/a/b/x.txt" then "/a/bc/y.txt" gives
    // "/a/b/", then "/a/", so a shared partial name never counts. A path with no "/" empties it
    // for good.
    std::string common = paths.front().substr(0, paths.front().rfind('/') + 1);
    for (const std::string& path : paths) {
        std::size_t same = 0;
        while (same < common.size() && same < path.size() && common[same] == path[same])
            ++same;
        common.resize(same);
        common.resize(common.rfind('/') == std::string::npos ? 0 : common.rfind('/') + 1);
    }
    return common;
}

// The task's folder as its journal names it (the first entry's folder part).
std::string JournalRoot(const std::string& path)
{
    // The first recorded file whose root length fits its path supplies the root. An unreadable
    // journal, or one with no such file, gives empty, and the common folder of the result pages is
    // used instead.
    try {
        const TJournalReader journal(path);
        for (const TJournalRecordedFile& file : journal.Contents().files)
            if (file.entry.rootLength > 0 && file.entry.rootLength <= file.entry.path.size())
                return file.entry.path.substr(0, file.entry.rootLength);
    } catch (const TFileError&) {
        // The pages may tell.
    }
    return {};
}

void AddNote(std::string& note, const std::string& text)
{
    if (!note.empty())
        note += "；";
    note += text;
}

// pages holds the sorted page numbers found in the listing, so pageCount is the highest number,
// not the number of files, and a gap does not lower it. Every line that is not Success counts as
// failed, but only replace mode keeps those counts. An unreadable page adds nothing. A missing
// folder is guessed from the paths on page 1 and marked folderGuessed.
void FillFromPages(TTaskHistoryEntry& entry, const std::vector<std::int32_t>& pages, bool countResults)
{
    TTaskRecord& record = entry.record;
    entry.pageCount = pages.empty() ? 0 : pages.back();
    std::vector<std::string> firstPaths;
    std::int32_t records = 0;
    TTaskCounts counts;
    for (const std::int32_t page : pages) {
        // Without the counts of the record, every page is read; else only
        // the first, for the folder, when it is not known.
        if (!countResults && !(page == 1 && record.request.folder.empty()))
            continue;
        std::vector<std::string> lines;
        try {
            lines = ReadResultPage(entry.folder, page);
        } catch (const TFileError&) {
            continue;
        }
        for (const std::string& line : lines) {
            const TResultLineFields fields = ParseResultLine(line, record.request.mode);
            if (page == 1)
                firstPaths.push_back(fields.path);
            if (fields.outcome == TResultOutcome::Success)
                ++counts.replaced;
            else
                ++counts.failed;
        }
        records += static_cast<std::int32_t>(lines.size());
    }
    if (countResults) {
        entry.recordCount = records;
        record.counts.found = records;
        if (record.request.mode == pmReplace) {
            record.counts.replaced = counts.replaced;
            record.counts.failed = counts.failed;
        }
    }
    if (record.request.folder.empty() && !firstPaths.empty()) {
        record.request.folder = CommonFolder(firstPaths);
        entry.folderGuessed = true;
    }
}

// Start time of a task log folder from its name.
std::time_t TimeOfName(std::string_view name)
{
    // Reads the name as year (4 digits), month and day, then, after the "_", hour, minute and
    // second, all in local time. Setting tm_isdst to -1 lets mktime decide daylight saving, and a
    // field that fails to parse stays 0.
    std::tm local{};
    auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        std::from_chars(name.data() + at, name.data() + at + length, value);
        return value;
    };
    local.tm_year = number(0, 4) - 1900;
    local.tm_mon = number(4, 2) - 1;
    local.tm_mday = number(6, 2);
    local.tm_hour = number(9, 2);
    local.tm_min = number(11, 2);
    local.tm_sec = number(13, 2);
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// Only A to Z change, so bytes of UTF-8 text pass unchanged and still match byte for byte.
std::string LowerAscii(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return lower;
}

// Does not follow links, so a link to a folder gives S_IFLNK; 0, which matches no kind, when the
// entry cannot be examined.
mode_t EntryKind(int dirFd, const std::string& name)
{
    struct stat st
    {
    };
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return st.st_mode & S_IFMT;
}

} // namespace

const char* TaskStateName(TTaskState state)
{
    switch (state) {
    case TTaskState::Running: return "进行中";
    case TTaskState::Completed: return "完成";
    case TTaskState::Stopped: return "已停止";
    case TTaskState::Failed: return "失败";
    case TTaskState::Interrupted: return "被中断";
    case TTaskState::Undoing: return "撤销中";
    case TTaskState::Undone: return "已撤销";
    case TTaskState::PartlyUndone: return "部分撤销";
    case TTaskState::Ended: return "已结束";
    case TTaskState::Unknown: return "未知";
    }
    return "";
}

// Accepts exactly eight digits, "_" and six digits, the form TimeOfName reads. Because the width
// is fixed, sorting these names as strings sorts them by time.
bool IsTaskLogFolderName(std::string_view name)
{
    if (name.size() != 15 || name[8] != '_')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (i != 8 && (name[i] < '0' || name[i] > '9'))
            return false;
    return true;
}

TTaskHistoryEntry ReadTaskHistoryEntry(const std::string& taskLogFolder)
{
    TTaskHistoryEntry entry;
    entry.folder = taskLogFolder;
    // Trailing slashes go so that name is the last path part; a lone "/" is kept.
    while (entry.folder.size() > 1 && entry.folder.back() == '/')
        entry.folder.pop_back();
    entry.name = entry.folder.substr(entry.folder.rfind('/') + 1);
    TTaskRecord& record = entry.record;
    entry.recordStatus = ReadTaskRecord(entry.folder, record);
    const bool whole = entry.recordStatus == TRecordStatus::Whole;
    const std::string folder = entry.folder + "/";
    const TJournalState replace = ProbeJournal(folder + kReplaceJournalName);
    const TJournalState undo = ProbeJournal(folder + kUndoJournalName);
    entry.hasJournal = replace.exists;
    // A journal left open is one that exists, is not locked by a run, and did not end cleanly;
    // TaskDeleteRefusal(entry) refuses on it.
    entry.journalOpen = (replace.exists && !replace.inUse && !replace.ended)
        || (undo.exists && !undo.inUse && !undo.ended);
    // A missing or damaged record is patched: a replace journal implies replace mode, the start
    // time comes from the folder name, and the folder comes from the journal's root.
    if (!whole) {
        if (replace.exists)
            record.request.mode = pmReplace;
        if (record.started == 0 && IsTaskLogFolderName(entry.name))
            record.started = TimeOfName(entry.name);
        if (record.request.folder.empty() && replace.exists) {
            record.root = JournalRoot(folder + kReplaceJournalName);
            record.request.folder = record.root;
        }
        AddNote(entry.note,
                entry.recordStatus == TRecordStatus::Missing
                    ? "没有任务记录（task.ini），按结果页和撤销记录显示"
                    : "任务记录（task.ini）已损坏，缺少的内容按结果页和撤销记录显示");
    }

    // The pages are looked at only for what the record does not tell.
    const bool countPages = !record.ended || !whole;
    // The folder is listed when the counts cannot be trusted (the task did not record its end, or
    // the record is not whole), when the folder is unknown, or when an undo journal exists but the
    // record names no undo.
    if (countPages || record.request.folder.empty() || (record.undos.empty() && undo.exists)) {
        std::vector<std::int32_t> pages;
        std::vector<std::pair<int, std::string>> undoFiles;
        const TFd fd(::open(entry.folder.c_str(), kDirFlags));
        std::vector<TDirEntry> names;
        if (fd)
            ListFolder(fd.Get(), names);
        for (const TDirEntry& name : names) {
            if (const std::int32_t page = PageNumberOf(name.name))
                pages.push_back(page);
            else if (const int number = UndoFileNumberOf(name.name))
                undoFiles.emplace_back(number, name.name);
        }
        std::sort(pages.begin(), pages.end());
        FillFromPages(entry, pages, countPages);
        // Undos that the record does not name ran before there were
        // records, or were cut off: their result files tell.
        if (record.undos.empty()) {
            // Undo files sort by number, with "undo.txt" as 1 first, which gives the undos in the
            // order they ran.
            std::sort(undoFiles.begin(), undoFiles.end());
            for (const auto& [number, name] : undoFiles)
                record.undos.push_back(ReadUndoFile(folder + name, name));
        }
    }
    // A whole, ended record's counts stand, and the page count is rounded up: 12001 records at
    // 5000 per page give 3.
    if (!countPages) {
        entry.recordCount = record.counts.found;
        entry.pageCount = (record.counts.found + kPageSize - 1) / kPageSize;
    }

    // Precedence: running (the folder in use or the replace journal locked), undoing, a cut-off
    // replace journal, a cut-off undo journal, then what the undos and the record's end tell.
    const bool running = TaskLogFolderInUse(entry.folder) || replace.inUse;
    if (running) {
        entry.state = TTaskState::Running;
    } else if (undo.inUse) {
        entry.state = TTaskState::Undoing;
    } else if (replace.exists && !replace.ended) {
        entry.state = TTaskState::Interrupted;
        AddNote(entry.note, "替换被中断，撤销记录没有正常结束");
    } else if (undo.exists && !undo.ended) {
        entry.state = TTaskState::PartlyUndone;
        AddNote(entry.note, "撤销被中断，没有完成");
    } else {
        const bool restoredAny = std::any_of(record.undos.begin(), record.undos.end(),
                                             [](const TUndoRecord& u) { return u.counts.restored > 0; });
        const TUndoRecord* last = record.undos.empty() ? nullptr : &record.undos.back();
        // Undone needs the last undo to have completed with nothing changed since, failed or
        // unreadable. Some undo must also have restored a file, or the last must have found files
        // unchanged. A restore that falls short of this is a partial undo.
        if (last && last->end == TRunEnd::Completed && last->counts.changed == 0 && last->counts.failed == 0
            && last->counts.unreadable == 0 && (restoredAny || last->counts.unchanged > 0))
            entry.state = TTaskState::Undone;
        else if (restoredAny)
            entry.state = TTaskState::PartlyUndone;
        else if (record.ended)
            entry.state = record.end == TRunEnd::Completed ? TTaskState::Completed
                : record.end == TRunEnd::Stopped           ? TTaskState::Stopped
                                                           : TTaskState::Failed;
        else if (entry.recordStatus == TRecordStatus::Whole) {
            // Begun, never ended, and no longer running: cut off. Its journal
            // may have been closed since, by a look for cut-off writes.
            entry.state = TTaskState::Interrupted;
            AddNote(entry.note, "任务被中断，没有记下结束，结果页和计数可能不全");
        } else
            entry.state = replace.exists ? TTaskState::Ended : TTaskState::Unknown;
    }
    return entry;
}

// An unreadable logs folder gives an empty list. Only folders named in the task log form count;
// DT_UNKNOWN entries are checked with EntryKind, so links are left out.
std::vector<TTaskHistoryEntry> ListTaskHistory(const std::string& logsFolder, std::stop_token stop)
{
    std::vector<TTaskHistoryEntry> entries;
    const TFd logsFd(::open(logsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    std::vector<TDirEntry> listing;
    if (!logsFd || !ListFolder(logsFd.Get(), listing))
        return entries;
    std::vector<std::string> names;
    for (const TDirEntry& entry : listing) {
        if (!IsTaskLogFolderName(entry.name))
            continue;
        if (entry.type == DT_DIR || (entry.type == DT_UNKNOWN && EntryKind(logsFd.Get(), entry.name) == S_IFDIR))
            names.push_back(entry.name);
    }
    // Descending names put the newest task first, the order that "last" in FindTaskLogFolder
    // relies on.
    std::sort(names.begin(), names.end(), std::greater<>());
    // Each folder costs a few small reads, which wait on the disk when they
    // are not cached: several threads keep several of them in flight.
    entries.resize(names.size());
    const std::string folder = AddTrailingSlash(logsFolder);
    // Each thread claims the next index from this counter, so each entry is written by one thread
    // only, and indexes are claimed in increasing order.
    std::atomic<std::size_t> next{0};
    const auto readSome = [&] {
        // The stop test comes before the claim, so after a stop no folder is newly claimed, while
        // folders already claimed are read to the end.
        for (std::size_t i; !stop.stop_requested() && (i = next.fetch_add(1)) < names.size();)
            entries[i] = ReadTaskHistoryEntry(folder + names[i]);
    };
    {
        // The helpers are joined when this block ends, before entries is examined.
        std::vector<std::jthread> helpers;
        for (std::size_t n = 1; n < kListingThreads && n * kFoldersPerThread < names.size(); ++n)
            helpers.emplace_back(readSome);
        readSome();
    }
    // A stop leaves the newest folders, those read before it.
    std::size_t whole = 0;
    // Claimed indexes form a prefix and every read entry has a non-empty folder, so the first
    // empty folder marks where reading stopped.
    while (whole < entries.size() && !entries[whole].folder.empty())
        ++whole;
    entries.resize(stop.stop_requested() ? whole : entries.size());
    return entries;
}

// An empty filter matches every entry. Otherwise, an ASCII case-insensitive substring of the
// folder, resolved root, find text, replace text or folder name matches.
bool HistoryEntryMatches(const TTaskHistoryEntry& entry, std::string_view filter)
{
    if (filter.empty())
        return true;
    const std::string wanted = LowerAscii(filter);
    const TTaskRequest& request = entry.record.request;
    for (const std::string* text :
         {&request.folder, &entry.record.root, &request.findText, &request.replaceText, &entry.name}) {
        if (LowerAscii(*text).find(wanted) != std::string::npos)
            return true;
    }
    return false;
}

// Interrupted, stopped and already undone replace tasks stay undoable; only a running task or
// undo, or a missing journal, rules an undo out.
bool CanUndoTask(const TTaskHistoryEntry& entry)
{
    return entry.record.request.mode == pmReplace && entry.hasJournal && entry.state != TTaskState::Running
        && entry.state != TTaskState::Undoing;
}

// "last" reads the whole history and picks the newest replace task whose preview flag equals
// preview. Any other task without a "/" is a folder name under logsFolder, and one with a "/" is a
// path as given. It must name a folder; stat follows links, so a link to one is accepted.
std::string FindTaskLogFolder(const std::string& logsFolder, const std::string& task, std::string& error, bool preview)
{
    error.clear();
    if (task == "last") {
        for (const TTaskHistoryEntry& entry : ListTaskHistory(logsFolder))
            if (entry.record.request.mode == pmReplace && entry.record.request.preview == preview)
                return entry.folder;
        error = "日志文件夹“" + logsFolder + (preview ? "”中没有预览替换任务" : "”中没有替换任务");
        return {};
    }
    std::string path = task.find('/') == std::string::npos ? AddTrailingSlash(logsFolder) + task : task;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat st
    {
    };
    if (task.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "没有这个任务：" + task;
        return {};
    }
    return path;
}

// Checks the disk, not an entry: a task running in the folder, then each journal. A locked journal
// gives the undo refusal, and one that exists without a clean end gives the cut-off refusal. An
// empty result means the folder may be deleted.
std::string TaskDeleteRefusal(const std::string& taskLogFolder)
{
    if (TaskLogFolderInUse(taskLogFolder))
        return kRefusedRunning;
    const std::string folder = AddTrailingSlash(taskLogFolder);
    for (const char* name : {kReplaceJournalName, kUndoJournalName}) {
        const TJournalState journal = ProbeJournal(folder + name);
        if (journal.inUse)
            return kRefusedUndoing;
        if (journal.exists && !journal.ended)
            return kRefusedCutOff;
    }
    return {};
}

// The same decision from states ReadTaskHistoryEntry probed earlier; DeleteTaskLogFolderAt checks
// again on disk.
std::string TaskDeleteRefusal(const TTaskHistoryEntry& entry)
{
    if (entry.state == TTaskState::Running)
        return kRefusedRunning;
    if (entry.state == TTaskState::Undoing)
        return kRefusedUndoing;
    return entry.journalOpen ? kRefusedCutOff : std::string();
}

void DeleteTaskLogFolderAt(int logsFd, const std::string& logsFolder, const std::string& name)
{
    const std::string path = AddTrailingSlash(logsFolder) + name;
    {
        const TFd folderFd(::openat(logsFd, name.c_str(), kDirFlags));
        if (!folderFd)
            throw TFileError("无法删除文件夹", path, errno);
        // The journals stay locked while the folder goes, so that no undo
        // begins in the middle.
        std::vector<TFd> locks;
        if (const std::string refusal = TaskDeleteRefusal(path); !refusal.empty())
            throw TFileError("无法删除文件夹", path, refusal);
        for (const char* journal : {kReplaceJournalName, kUndoJournalName}) {
            TFd fd(::openat(folderFd.Get(), journal, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
            if (!fd)
                continue;
            // Each journal is locked exclusively without waiting. The locks stay held while the
            // files are unlinked, so no undo can begin part way through the delete.
            if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
                throw TFileError("无法删除文件夹", path, kRefusedUndoing);
            locks.push_back(std::move(fd));
        }
        std::vector<TDirEntry> entries;
        if (!ListFolder(folderFd.Get(), entries))
            throw TFileError("无法删除文件夹", path, errno);
        // Every entry is checked for being a subfolder before any file is removed, so this refusal
        // leaves the folder whole.
        for (const TDirEntry& entry : entries) {
            if (EntryKind(folderFd.Get(), entry.name) == S_IFDIR)
                throw TFileError("无法删除文件夹", path, "其中有子文件夹“" + entry.name + "”");
        }
        for (const TDirEntry& entry : entries) {
            // A file already gone (ENOENT) is not a failure.
            if (::unlinkat(folderFd.Get(), entry.name.c_str(), 0) != 0 && errno != ENOENT)
                throw TFileError("无法删除文件", path + "/" + entry.name, errno);
        }
    }
    // The folder fd and the journal locks closed at the end of the block above, before the now
    // empty folder is removed.
    if (::unlinkat(logsFd, name.c_str(), AT_REMOVEDIR) != 0)
        throw TFileError("无法删除文件夹", path, errno);
}

// Splits the path into its parent, opened by OpenFolderOf, and its last name. A name with no
// folder part gets "." as the logs folder, so the refusal checks and messages use "./name".
void DeleteTaskLogFolder(const std::string& taskLogFolder)
{
    std::string path = taskLogFolder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::string name;
    const TFd logsFd = OpenFolderOf(path, name);
    std::string logsFolder = path.substr(0, path.size() - name.size());
    while (logsFolder.size() > 1 && logsFolder.back() == '/')
        logsFolder.pop_back();
    DeleteTaskLogFolderAt(logsFd.Get(), logsFolder.empty() ? "." : logsFolder, name);
}

std::vector<TUndoFileOutcome> ReadUndoOutcomes(const TTaskHistoryEntry& entry)
{
    std::vector<TUndoFileOutcome> outcomes;
    const TTaskRequest& request = entry.record.request;
    for (const TUndoRecord& undo : entry.record.undos) {
        // Result file names that IsPlainName rejects, and files that cannot be read, are skipped
        // without a record.
        if (!IsPlainName(undo.resultFile))
            continue;
        std::vector<std::string> lines;
        std::string error;
        if (!ReadUndoLines(entry.folder + "/" + undo.resultFile, lines, error))
            continue;
        for (const std::string& line : lines) {
            const TUndoLineFields fields = ParseUndoLine(line);
            TUndoFileOutcome outcome;
            outcome.outcome = ResultOutcomeOfText(fields.outcome);
            // A Failure line with no path stands for a stretch of the journal rather than a file,
            // and NotDone lines were never reached; neither gives an outcome.
            const bool reached = outcome.outcome == TResultOutcome::Restored
                || outcome.outcome == TResultOutcome::Changed || outcome.outcome == TResultOutcome::Unchanged
                || (outcome.outcome == TResultOutcome::Failure && !fields.path.empty());
            if (!reached)
                continue; // not reached, or a stretch of the journal
            // Journal paths lie below the resolved root. RecordPathOf moves them below the folder
            // as the request gave it, so they match the paths of the task's records.
            outcome.path = RecordPathOf(fields.path, entry.record.root, request.folder);
            outcome.reason = fields.reason;
            outcomes.push_back(std::move(outcome));
        }
    }
    return outcomes;
}
