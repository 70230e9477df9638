#pragma once

#include "common/tuvik_thread.h"

#include <string>
#include <string_view>

// Removes the task log folders of the logs folder that are more than 7
// calendar days old. It shows and reports nothing and frees itself: make it
// with new, Start it and forget it.
class TThreadDeleteLogs : public TThread
{
public:
    // `logsFolder` ends in "/".
    explicit TThreadDeleteLogs(std::string logsFolder);

protected:
    void Execute() override;

private:
    std::string m_logsFolder;
};

// True when `name` is that of a task log folder ("yyyyMMdd_HHmmss", 15 bytes
// whose first 8 are a real date; the rest is not looked at) dated more than 7
// calendar days before `todayYmd` (for example 20240315).
bool IsOldTaskLogName(std::string_view name, int todayYmd);

// Removes the old task log folders directly inside `logsFolder`: only real
// folders (never symbolic links), and of each every entry directly inside it
// that is not a folder (links are removed, never followed); a folder that
// still holds a sub-folder stays. Failures are passed over; a missing logs
// folder is no error.
void DeleteOldTaskLogs(const std::string& logsFolder, int todayYmd);
