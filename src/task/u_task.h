#pragma once

#include "encoding/tuvik_text_encoding.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

enum TProcessMode : std::int32_t { pmFind = 1, pmReplace = 2 };

// Result records per result page file and per page of the result list.
constexpr std::int32_t kPageSize = 5000;

// What the main window hands to a task.
struct TTaskRequest
{
    TProcessMode mode = pmFind;
    std::string folder; // ends in "/"
    TEncodingKind forcedKind = ekNone;
    std::string findText;
    std::string replaceText;
    std::string maskString; // "*.PHP|*.TXT|"
    bool includeSubFolders = true;
    bool matchCase = false;
    bool regex = false;     // the find text is a regular expression
    bool wholeWord = false; // a match may not touch a letter, mark, number or "_"
    // Replace mode: rewrite also files whose permission bits forbid writing
    // them (IsReadOnlyFile); else they fail with kReadOnlyFileReason.
    bool replaceReadOnly = false;
    // Folders and files left out by their own name: names or wildcard
    // patterns separated by "|" (TExcludedNames); empty leaves out nothing.
    std::string excludeNames;
    // Replace mode: every rule of a replace, but no file and no journal is
    // written; the records tell what a replace would do.
    bool preview = false;
    // Replace mode: the task log folder of the preview whose ticked files,
    // and only those, this task replaces; empty for a task of its own.
    std::string previewFolder;
    // Replace mode: ekNone for a replace; else the task converts every text
    // file it takes into this encoding, losslessly, and replaces the find
    // text (which may be empty: no replacement) in the converted text. It
    // rewrites, journals, previews and undoes as a replace does.
    TEncodingKind convertTo = ekNone;
    // A conversion: the kinds of file it takes, as bits 1 << kind; 0 takes
    // every text file.
    std::uint32_t convertFrom = 0;
};

// Whether the request is a conversion of encodings (TTaskRequest::convertTo).
inline bool IsConversion(const TTaskRequest& request)
{
    return request.mode == pmReplace && request.convertTo != ekNone;
}

// A file as a preview read it: a write since changes one of these.
struct TFileVersion
{
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSec = 0, mtimeNsec = 0;
    std::int64_t ctimeSec = 0, ctimeNsec = 0;

    bool operator==(const TFileVersion&) const = default;
};

// What became of a file of a record. A task gives Success or Failure (and a
// conversion InTarget for a file already in its target encoding); an undo
// the others, or Failure. Its text is made only where a record is written to
// a file or shown (ResultOutcomeText).
enum class TResultOutcome : std::uint8_t { None, Success, Failure, Restored, Changed, Unchanged, NotDone, InTarget };

// One file that holds the find text.
struct TResultRecord
{
    std::int32_t number = 0; // 1 for the task's first record
    std::string path;        // bytes, exactly as the walk built them
    TEncodingKind kind = ekNone;
    // A conversion's file that is (or, previewed, would be) converted: the
    // encoding it has now; ekNone for every other record.
    TEncodingKind newKind = ekNone;
    TResultOutcome outcome = TResultOutcome::None;
    std::string reason; // why it failed; never holds "|", CR or LF
    // A preview's: the replacements a replace would make in the file, and
    // the file as it was read.
    std::int64_t replacements = 0;
    TFileVersion version;
};

// What the worker threads show, implemented by the result window. Called on
// the main thread only.
class ITaskView
{
public:
    virtual ~ITaskView() = default;
    virtual void SetProgressMax(std::int32_t value) = 0;
    virtual void SetProgressPosition(std::int32_t value) = 0;
    // Rows for the result list: the task's first kPageSize records, in order.
    virtual void AddResultRows(std::vector<TResultRecord>& rows) = 0;
};

using TUpdatePagerInfoCallBack =
    std::function<void(std::int32_t p_intRecordCount, std::int32_t p_intPageSize, std::int32_t p_intPageCount)>;
using TCheckCompletedCallBack = std::function<void()>;
// Every record of a task, in order, on the thread that records it.
using TRecordCallBack = std::function<void(const TResultRecord& record)>;
// Asked before a task or an undo writes its journal, when the logs folder's
// file system may not have room for it: the bytes it may need and those that
// are free. True goes on.
using TRoomQuestionCallBack = std::function<bool(std::uint64_t needed, std::uint64_t free)>;

// The question for that, for the user: `undo` tells an undo from a task.
std::string BuildRoomQuestion(bool undo, const std::string& logsFolder, std::uint64_t needed, std::uint64_t free);

struct TTaskCounts
{
    std::int32_t searched = 0;
    std::int32_t found = 0;
    std::int32_t replaced = 0; // a conversion's: files converted
    std::int32_t failed = 0;
    std::int32_t inTarget = 0; // a conversion's files already in its target
};

// Whether the mask string (ASCII upper-cased, "*.PHP|*.TXT|") picks the file
// `name`: "*", the name's extension upper-cased and "|" occur in it. The
// extension runs from the name's last "." on; a name whose only dot is its
// first character has none.
bool MaskPicks(std::string_view maskString, std::string_view name);

// The bytes of the files that a replace task's masks pick, summed by the
// counting walk, which runs ahead of the processing walk: what the task's
// journal may need at most.
class TPickedBytes
{
public:
    void Add(std::uint64_t bytes) { m_bytes.fetch_add(bytes, std::memory_order_relaxed); }
    // The counting walk has ended, whole or stopped.
    void Done();
    // Waits until the counting walk has ended; the sum.
    std::uint64_t Wait();

private:
    std::atomic<std::uint64_t> m_bytes{0};
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_isDone = false; // guarded by m_mutex
};

// The folder of a task as the walk and the journal take it: absolute, with
// its links resolved, ending in "/". A folder that cannot be resolved (it is
// not there) is only made absolute.
std::string ResolveTaskFolder(const std::string& folder);

// The start of the names of this program's temporary files in the folders
// whose files it rewrites; unique to the running process, so that a walk can
// leave out exactly its own.
const std::string& OwnTemporaryPrefix();

// Why `folder` (as given, before a "/" is added) cannot be a task's folder:
// empty, missing, or not a folder (a link to one will do). Empty when it
// can.
std::string TaskFolderProblem(const std::string& folder);

// A path as a journal names it, below the task's folder made absolute with
// its links resolved (`root`), as the task's records name it: below the
// folder as the request gives it (`folder`). Other paths stay as they are.
std::string RecordPathOf(const std::string& journalPath, const std::string& root, const std::string& folder);

// The description line of a task, as the result window shows it.
std::string BuildTaskDescription(const TTaskRequest& request);

// The summary message; its lines are broken by lone CR characters. An
// `error` that ended the task early takes the first line. A `preview` of a
// replace tells what a replace could do and that it wrote nothing; a
// `convertTo` (TTaskRequest::convertTo) makes it a conversion's.
std::string BuildSummaryText(TProcessMode mode, bool stopped, const TTaskCounts& counts,
                             std::int32_t elapsedMilliseconds, const std::string& error = {}, bool preview = false,
                             TEncodingKind convertTo = ekNone);

// Milliseconds as seconds with two decimals and "." whatever the locale:
// 1234 gives "1.23".
std::string FormatElapsedSeconds(std::int32_t milliseconds);

// The low 32 bits of a monotonic millisecond clock.
std::uint32_t MonotonicMilliseconds();

// The elapsed time between two clock readings, in 32-bit arithmetic.
inline std::int32_t ElapsedMilliseconds(std::uint32_t start, std::uint32_t end)
{
    return static_cast<std::int32_t>(end - start);
}
