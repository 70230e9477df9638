#pragma once

#include "common/tuvik_thread.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class TJournalReader;
struct TJournalRecordedFile;

// A file whose in-place rewrite (by a replace task or an undo) was cut off in
// the middle, so that it may hold the start of its new content and the rest
// of its old one.
struct TInterruptedWrite
{
    std::string journalPath;
    std::uint32_t id = 0;
    std::string path;
};

struct TRecoveryScan
{
    // Files whose write was cut off and that are still the file written:
    // they can be put back.
    std::vector<TInterruptedWrite> interrupted;
    // Files cut off the same way but changed or replaced since: left alone,
    // and their entries closed.
    std::vector<std::string> editedSince;
    // Files cut off that cannot be handled now (a folder that is not there
    // or not the one written in, no rights): messages that name them; their
    // entries stay open for a later start.
    std::vector<std::string> unavailable;
    // Journals that could not be read whole, or may not be acted upon:
    // messages that name the task log folder (and the offset). They are left
    // as they are.
    std::vector<std::string> journalProblems;
    std::int32_t temporaryFilesRemoved = 0;
};

// Reads the journals of the task log folders in `logsFolder` that did not end
// cleanly and whose run is over, their records only (the bytes they keep are
// not read, nor are the files): removes the temporary files they name, closes
// the entries that need nothing (a rename, whole or never done; a file
// changed, replaced or gone since), and lists the in-place writes that were
// cut off. A journal left with nothing to put back is marked as ended, so
// that it is not read again. A journal that cannot be read whole, or that
// belongs to another user or may be written by others (and every journal of
// such a logs folder), is never written to: it is reported.
TRecoveryScan ScanInterruptedWrites(const std::string& logsFolder);

// The files (device and inode) whose in-place write was cut off in a journal
// of `logsFolder`, and not put back yet: no other run may rewrite them until
// they are. Reads the journals' records only; those of the task log folder
// `exceptTask` (a name in `logsFolder`) are left out.
std::set<std::pair<dev_t, ino_t>> ListCutOffFiles(const std::string& logsFolder, const std::string& exceptTask = {});

struct TRecoveryResult
{
    std::int32_t restored = 0;
    std::vector<std::string> skipped;  // changed since the scan: left alone
    std::vector<std::string> failures; // messages, one per file
};

// Puts back the original content of each file that still holds what its
// cut-off write left; never a file that was edited since.
TRecoveryResult RecoverInterruptedWrites(const std::vector<TInterruptedWrite>& writes);

// What was found of a cut-off in-place write.
enum class TPutBack {
    Restored,    // the original content is back
    Whole,       // the file holds the new or the original content whole
    EditedSince, // the file was changed since, or is another file now
};

// Puts the original bytes of `file`, an entry of `journal` whose in-place
// write was cut off, back into its file, in place, if every byte of the file
// is the new or the original one at its offset. The file is reached the way
// the run reached it and must be the file the run wrote. Compares and writes
// in pieces: memory stays bounded whatever the file's size, and a put-back
// that is cut off leaves a file that can be put back again. Throws
// TFileError when the file cannot be reached, read or written.
TPutBack PutBackInterruptedWrite(const TJournalReader& journal, const TJournalRecordedFile& file);

// The question and the report of a recovery, and what a start found that
// needs no question, for the user; the last is empty when there is nothing
// to say.
std::string BuildRecoveryQuestion(const TRecoveryScan& scan);
std::string BuildRecoveryReport(const TRecoveryResult& result);
std::string BuildRecoveryNotice(const TRecoveryScan& scan);

// At start: scans in the background, asks on the main thread whether to put
// the interrupted files back, and puts them back on Yes. What needs no
// question (journals that could not be read, files that cannot be handled
// now) is shown as a notice.
class TThreadRecovery : public TThread
{
public:
    using TAskCallBack = std::function<bool(const TRecoveryScan&)>;
    using TReportCallBack = std::function<void(const TRecoveryResult&)>;
    using TNoticeCallBack = std::function<void(const TRecoveryScan&)>;

    // The callbacks run on the main thread.
    TThreadRecovery(std::string logsFolder, TAskCallBack ask, TReportCallBack report, TNoticeCallBack notice = {});
    ~TThreadRecovery() override;

protected:
    void Execute() override;

private:
    const std::string m_logsFolder;
    const TAskCallBack m_ask;
    const TReportCallBack m_report;
    const TNoticeCallBack m_notice;
};
