#pragma once

// What the tests of the task engine share: fixtures on disk, a task run on
// the test's own call queue, and the folders each test gets afresh.

#include "common/tuvik_file.h"
#include "common/tuvik_thread.h"
#include "task/u_batch_reader.h"
#include "task/u_file_processor.h"
#include "task/u_folder_walk.h"
#include "task/u_rewrite_committer.h"
#include "task/u_task_log.h"
#include "task/u_task_run.h"
#include "task/u_thread_process.h"
#include "task/u_thread_search.h"
#include "task/u_undo.h"
#include "test_process.h"

#include <QtTest>

#include <clocale>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <random>
#include <set>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

Q_DECLARE_METATYPE(TEncodingKind)

inline std::string S(const QByteArray& bytes)
{
    return bytes.toStdString();
}

// Writes `bytes` to `root` + `relative`, making the folders on the way.
inline void Put(const std::string& root, const std::string& relative, const QByteArray& bytes)
{
    const std::string path = root + relative;
    const std::size_t slash = path.rfind('/');
    QVERIFY(ForceDirectories(path.substr(0, slash)));
    // Plain stdio: fixtures need no flush to disk. Names may hold any byte.
    FILE* file = std::fopen(path.c_str(), "wb");
    QVERIFY(file);
    QCOMPARE(std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), file), std::size_t(bytes.size()));
    QCOMPARE(std::fclose(file), 0);
}

inline QByteArray Get(const std::string& path)
{
    try {
        return QByteArray::fromStdString(ReadFileBytes(path));
    } catch (const TFileError&) {
        return "<unreadable>";
    }
}

inline int OpenDescriptors()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

class TRecordingView final : public ITaskView
{
public:
    void SetProgressMax(std::int32_t value) override { max = value; }
    void SetProgressPosition(std::int32_t value) override { position = value; }
    void AddResultRows(std::vector<TResultRecord>& batch) override
    {
        for (TResultRecord& row : batch)
            rows.push_back(std::move(row));
    }

    std::int32_t max = 0;
    std::int32_t position = 0;
    std::vector<TResultRecord> rows;
};

struct TOutcome
{
    TTaskCounts counts;
    std::string summary;
    TRecordingView view;
    std::int32_t pagerRecords = -1, pagerPageSize = -1, pagerPages = -1;
    std::string taskLogFolder;
    std::string pageError;
    bool canUndo = false;

    std::vector<std::string> Page(std::int32_t page) const { return ReadResultPage(taskLogFolder, page); }
    bool HasPage(std::int32_t page) const
    {
        struct stat st
        {
        };
        return ::stat((taskLogFolder + "/" + ResultPageFileName(page)).c_str(), &st) == 0;
    }
    // The record of the file named `name`, or an empty record.
    TResultRecord Record(const std::string& name) const
    {
        for (const TResultRecord& row : view.rows)
            if (row.path.size() >= name.size()
                && row.path.compare(row.path.size() - name.size(), name.size(), name) == 0)
                return row;
        return {};
    }
};

// Runs a whole task on the current thread's call queue, as the result
// window does. `onPager` runs on the main thread with each pager update.
inline TOutcome RunTask(const TTaskRequest& request, const std::string& logs,
                        const std::function<void(TTaskRun&, std::int32_t)>& onPager = {},
                        TTaskRun* (*make)(const TTaskRequest&, const std::string&) = nullptr, int readers = 0)
{
    TOutcome outcome;
    TCallQueue queue;
    InstallMainThreadDispatcher(&queue);
    {
        std::unique_ptr<TTaskRun> run(make ? make(request, logs) : new TTaskRun(request, logs));
        run->SetReaderThreads(readers);
        run->SetView(&outcome.view);
        bool completed = false;
        run->SetUpdatePagerInfoCallBack([&](std::int32_t records, std::int32_t pageSize, std::int32_t pages) {
            outcome.pagerRecords = records;
            outcome.pagerPageSize = pageSize;
            outcome.pagerPages = pages;
            if (onPager)
                onPager(*run, records);
        });
        run->SetCheckCompletedCallBack([&] {
            outcome.counts = run->Counts();
            outcome.summary = run->SummaryText();
            outcome.pageError = run->PageWriteError();
            outcome.canUndo = run->CanUndo();
            completed = run->IsFinished();
        });
        run->Start();
        outcome.taskLogFolder = run->TaskLogFolder();
        queue.RunUntil([&] { return completed; });
    }
    queue.ProcessPending();
    InstallMainThreadDispatcher(nullptr);
    return outcome;
}

// Runs the task in a child process, so that its peak memory is its own:
// `count` of its counts, and the memory it added at its peak, in MB.
struct TMeasuredTask
{
    int count = -1;
    int peakMegabytes = -1;
};
inline TMeasuredTask RunMeasured(const TTaskRequest& request, const std::string& logs, std::int32_t TTaskCounts::*count,
                                 int readers = 0)
{
    const TChildResult child = RunInChild([&](int out) {
        const long before = StatusKilobytes("VmRSS:");
        const TOutcome outcome = RunTask(request, logs, {}, nullptr, readers);
        const long peak = StatusKilobytes("VmHWM:");
        WriteAll(out, std::to_string(outcome.counts.*count) + " " + std::to_string((peak - before) / 1024));
        return 0;
    });
    const QList<QByteArray> fields = QByteArray::fromStdString(child.output).split(' ');
    if (child.status != 0 || fields.size() != 2)
        return {};
    return {fields[0].toInt(), fields[1].toInt()};
}

// What a reader's hook puts in place of x.txt, once, just before the file is
// opened.
inline std::string g_swapFrom;
inline std::atomic<bool> g_swapped{false};

inline void SwapBeforeOpen(int dirFd, const std::string& name)
{
    if (name == "x.txt" && !g_swapped.exchange(true))
        ::renameat(AT_FDCWD, g_swapFrom.c_str(), dirFd, "x.txt");
}

// The opens of the file `inotify` watches since it was last asked.
inline int OpensSeen(int inotify)
{
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(inotify, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            opens += (event->mask & IN_OPEN) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return opens;
}

inline TTaskRequest Request(const std::string& folder, TProcessMode mode, const std::string& find,
                            const std::string& replace = {}, const std::string& masks = "*.TXT|*.PHP|")
{
    TTaskRequest request;
    request.mode = mode;
    request.folder = folder;
    request.findText = find;
    request.replaceText = replace;
    request.maskString = masks;
    return request;
}

// A fresh folder tree (m_root, ending in "/") and logs folder for each test,
// removed whatever the test left in it.
class TTaskTestFolders
{
protected:
    void MakeFolders()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_root = m_dir->filePath("tree").toStdString() + "/";
        m_logs = m_dir->filePath("logs").toStdString();
        QVERIFY(ForceDirectories(m_root));
    }

    void RemoveFolders()
    {
        // QDir cannot remove names that are not UTF-8 nor paths beyond
        // PATH_MAX; rm can.
        if (m_dir)
            QProcess::execute("rm", {"-rf", "--", m_dir->path()});
        m_dir.reset();
    }

    // What a walk of `folder` reports, sorted; special files marked.
    std::vector<std::string> Walk(const std::string& folder, bool includeSubFolders)
    {
        std::atomic<bool> stop{false};
        std::vector<std::string> seen;
        TFolderWalk(stop, includeSubFolders).Run(folder, [&](const TWalkFile& file) {
            seen.push_back(file.folderPath.substr(folder.size()) + file.name + (file.isRegular ? "" : " [special]"));
        });
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::string m_root;
    std::string m_logs;
};
