#pragma once

#include "common/tuvik_thread.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A file whose in-place rewrite (by a replace task or an undo) was cut off in
// the middle, so that it holds the start of its new content and the rest of
// its old one.
struct TInterruptedWrite
{
    std::string journalPath;
    std::uint32_t id = 0;
    std::string path;
};

struct TRecoveryScan
{
    // Files that still hold what the cut-off write left: they can be put back.
    std::vector<TInterruptedWrite> interrupted;
    // Files cut off the same way but changed since: they are left alone.
    std::int32_t editedSince = 0;
    std::int32_t temporaryFilesRemoved = 0;
};

// Reads the journals of the task log folders in `logsFolder` that did not end
// cleanly and whose run is over: removes the temporary files they name, marks
// the entries that need nothing (a write that was whole, or never begun), and
// lists the in-place writes that were cut off. A journal left with nothing
// to put back is marked as ended, so that it is not read again.
TRecoveryScan ScanInterruptedWrites(const std::string& logsFolder);

struct TRecoveryResult
{
    std::int32_t restored = 0;
    std::int32_t skipped = 0; // changed since the scan: left alone
    std::vector<std::string> failures; // messages, one per file
};

// Puts back the original content of each file that still holds what its
// cut-off write left; never a file that was edited since.
TRecoveryResult RecoverInterruptedWrites(const std::vector<TInterruptedWrite>& writes);

// The question and the report of a recovery, for the user.
std::string BuildRecoveryQuestion(const TRecoveryScan& scan);
std::string BuildRecoveryReport(const TRecoveryResult& result);

// At start: scans in the background, asks on the main thread whether to put
// the interrupted files back, and puts them back on Yes.
class TThreadRecovery : public TThread
{
public:
    using TAskCallBack = std::function<bool(const TRecoveryScan&)>;
    using TReportCallBack = std::function<void(const TRecoveryResult&)>;

    // Both callbacks run on the main thread.
    TThreadRecovery(std::string logsFolder, TAskCallBack ask, TReportCallBack report);
    ~TThreadRecovery() override;

protected:
    void Execute() override;

private:
    const std::string m_logsFolder;
    const TAskCallBack m_ask;
    const TReportCallBack m_report;
};
