#pragma once

#include "u_task.h"
#include "u_task_thread.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <vector>

struct TUndoCounts
{
    std::int32_t restored = 0;  // put back to their original content
    std::int32_t changed = 0;   // changed since the task: left alone
    std::int32_t failed = 0;    // could not be read or written
    std::int32_t unchanged = 0; // hold their original content already
    // Stretches of the journal that could not be read: the files they name
    // are unknown and were not put back.
    std::int32_t unreadable = 0;
};

// What the undo did with one file of the task: Restored, Changed (left
// alone), Unchanged or Failure.
struct TUndoFileOutcome
{
    std::string path;
    TResultOutcome outcome = TResultOutcome::Failure;
    std::string reason; // why it was left alone or failed
};

struct TContentHash;
struct TJournalEntry;
struct TJournalRecordedFile;

// The files that later runs put in the place of others, by renaming a new
// file over the old one at the same path: a later replace task, or the undo
// of one, which puts back what an earlier task had written as a new file.
class TLaterRewrites
{
public:
    void Add(const TJournalEntry& entry);
    // Whether the file `to` (device, inode) took the place of the file
    // `from` at `path` through such rewrites alone, or is that file.
    bool Leads(const std::string& path, std::pair<std::uint64_t, std::uint64_t> from,
               std::pair<std::uint64_t, std::uint64_t> to) const;

private:
    // By the path and the file that was replaced: the files that took its
    // place.
    std::map<std::tuple<std::string, std::uint64_t, std::uint64_t>,
             std::vector<std::pair<std::uint64_t, std::uint64_t>>>
        m_next;
};

// The rewrites recorded by the journals (of the tasks and of their undos)
// of the task log folders in `logsFolder` that come after the task
// `taskName`; journals that may not be acted upon, or cannot be read, name
// none.
TLaterRewrites ReadLaterRewrites(const std::string& logsFolder, const std::string& taskName);

// Whether the file now at a journal entry's place (`st`) is the file the run
// wrote: the new file that took its place, or the file itself when written
// in place, or a file that later rewrites put there in its stead.
bool IsFileWritten(const TJournalRecordedFile& file, const struct stat& st, const TLaterRewrites& later);

// What an undo does with a file of the journal, from the hash of what it
// holds now and whether it is the file the run wrote (IsFileWritten);
// `blocked`: another run's write of the file was cut off and waits for its
// recovery.
enum class TUndoPlan {
    AlreadyBack,   // holds its original content
    PutBack,       // holds what the task wrote: gets its original back
    PutBackCutOff, // the task's write in place was cut off: put back if it holds only the two contents
    NotTheFile,    // holds what the task wrote, but is another file now: left alone, as failed
    Blocked,       // holds what the task wrote, but waits for a recovery: left alone, as failed
    Changed,       // changed since the task: left alone
};
TUndoPlan PlanFileUndo(const TJournalRecordedFile& file, const TContentHash& now, bool written, bool blocked);

// Undoes a replace task from its journal, on a thread of its own: every file
// that is still the file the task wrote and holds exactly what it wrote gets
// its original bytes, owner and permission bits back, by the same safe
// rewrite as the task's (with a journal of its own, so that an undo cut off
// in the middle is put right like a task: the next undo puts back its cut-off
// writes first). A file is reached the way the task reached it, from the
// task's folder down, and only in the folder where the task found it. A file
// changed since is left alone, and one that holds its original content
// already is not written, so a second undo changes nothing. Every file that
// the journal names, and every stretch of it that cannot be read, goes into
// an undo result file in the task log folder, which is made before the first
// file is touched and completed at the end.
class TThreadUndo : public TTaskThread
{
public:
    // The view shows the progress bar (maximum: the files of the journal);
    // a stop comes after the file at hand. Error() says why the undo could
    // not run (its journal cannot be read, another undo of the task runs).
    explicit TThreadUndo(std::string taskLogFolder);
    ~TThreadUndo() override;

    // Set before Start: asked on the main thread when the logs folder may not
    // have room for the undo's journal; false stops the undo before it
    // begins. Without it the undo goes on.
    void SetRoomQuestionCallBack(TRoomQuestionCallBack callBack) { m_roomQuestion = std::move(callBack); }

    // Read these once finished.
    TUndoCounts Counts() const;
    // Where the journal could not be read, for the user; empty when it
    // could be read whole.
    const std::string& JournalDamage() const { return m_damage; }
    // The undo result file, or empty when none could be written.
    const std::string& ResultFile() const { return m_resultFile; }
    // Every file the undo reached, in the order of the journal.
    const std::vector<TUndoFileOutcome>& Outcomes() const { return m_outcomes; }

protected:
    void Work() override;
    // Adds the undo to the task's record.
    void WindUp() override;

private:
    void Run();
    // Makes the undo result file with a line for every file, before any is
    // touched, with room for its completion where the file system gives it.
    void BeginResultFile(const std::vector<std::string>& lines);
    void CompleteResultFile(const std::vector<std::string>& lines);

    const std::string m_taskLogFolder;
    TRoomQuestionCallBack m_roomQuestion;
    std::atomic<std::int32_t> m_restored{0}, m_changed{0}, m_failed{0}, m_unchanged{0}, m_unreadable{0};
    std::string m_damage;
    std::string m_resultFile;
    std::time_t m_started = 0;
    std::uint32_t m_startTime = 0; // a MonotonicMilliseconds reading
    std::vector<TUndoFileOutcome> m_outcomes;
};

// The summary of an undo; its lines are broken by lone CR characters.
std::string BuildUndoSummaryText(bool stopped, const TUndoCounts& counts, std::int32_t elapsedMilliseconds,
                                 const std::string& error = {}, const std::string& journalDamage = {});
