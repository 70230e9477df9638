#include "u_thread_delete_logs.h"

#include "common/tuvik_file.h"
#include "task/u_journal.h"
#include "task/u_task_log.h"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
constexpr long kKeepDays = 7;

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool IsDate(int year, int month, int day)
{
    static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1)
        return false;
    return day <= kMonthDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long DaysFromCivil(int year, int month, int day)
{
    const int y = month <= 2 ? year - 1 : year;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yearOfEra = y - era * 400;
    const int dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return long(era) * 146097 + dayOfEra - 719468;
}

// The kind of the entry itself (S_IFDIR, S_IFREG, ...), links not followed;
// 0 when it cannot be told.
mode_t EntryKind(int dirFd, const std::string& name)
{
    struct stat st
    {
    };
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return st.st_mode & S_IFMT;
}

// Deletes every entry directly inside the folder `name` of `logsFd` that is
// not a folder (symbolic links too, which are removed, never followed), then
// the folder itself if nothing else is left in it. A folder whose journal
// did not end cleanly is kept whole: it holds the original bytes of files
// that a crash may have left half-written, until recovery is done with them.
void DeleteTaskLogFolder(int logsFd, const std::string& logsFolder, const std::string& name)
{
    {
        TFd folderFd(::openat(logsFd, name.c_str(), kDirFlags));
        if (!folderFd)
            return;
        for (const char* journal : {kReplaceJournalName, kUndoJournalName}) {
            if (EntryKind(folderFd.Get(), journal) == S_IFREG
                && !JournalEndedCleanly(logsFolder + "/" + name + "/" + journal))
                return;
        }
        std::vector<TDirEntry> entries;
        ListFolder(folderFd.Get(), entries);
        for (const TDirEntry& entry : entries)
            if (EntryKind(folderFd.Get(), entry.name) != S_IFDIR)
                ::unlinkat(folderFd.Get(), entry.name.c_str(), 0);
    }
    ::unlinkat(logsFd, name.c_str(), AT_REMOVEDIR); // fails unless empty
}

} // namespace

TThreadDeleteLogs::TThreadDeleteLogs(std::string logsFolder)
    : m_logsFolder(std::move(logsFolder))
{
    SetPriority(TThreadPriority::Normal);
    SetFreeOnTerminate(true);
}

void TThreadDeleteLogs::Execute()
{
    try {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (!localtime_r(&now, &local))
            return;
        const int today = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
        DeleteOldTaskLogs(m_logsFolder, today);
    } catch (...) {
        // Nobody listens: a cleanup that fails is simply left undone.
    }
}

bool IsOldTaskLogName(std::string_view name, int todayYmd)
{
    if (name.size() != 15)
        return false;
    int ymd = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        ymd = ymd * 10 + (name[i] - '0');
    }
    const int year = ymd / 10000, month = ymd / 100 % 100, day = ymd % 100;
    const int todayYear = todayYmd / 10000, todayMonth = todayYmd / 100 % 100, todayDay = todayYmd % 100;
    if (!IsDate(year, month, day) || !IsDate(todayYear, todayMonth, todayDay))
        return false;
    return DaysFromCivil(todayYear, todayMonth, todayDay) - DaysFromCivil(year, month, day) > kKeepDays;
}

void DeleteOldTaskLogs(const std::string& logsFolder, int todayYmd)
{
    TFd logsFd(::open(logsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (!logsFd)
        return;
    std::vector<TDirEntry> entries;
    if (!ListFolder(logsFd.Get(), entries))
        return;
    for (const TDirEntry& entry : entries)
        if (IsOldTaskLogName(entry.name, todayYmd) && EntryKind(logsFd.Get(), entry.name) == S_IFDIR)
            DeleteTaskLogFolder(logsFd.Get(), logsFolder, entry.name);
}
