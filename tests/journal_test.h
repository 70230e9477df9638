#pragma once

// What the tests of the journal, the undo and the recovery share: tasks and
// undos run to their end, hand-made journals, and the folders each test gets.

#include "common/tuvik_file.h"
#include "common/tuvik_thread.h"
#include "task/u_journal.h"
#include "task/u_recovery.h"
#include "task/u_task_log.h"
#include "task/u_task_run.h"
#include "task/u_undo.h"
#include "test_files.h"
#include "test_process.h"

#include <QtTest>

// The journal's checksums, for records made by hand.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <sys/resource.h>

#include <clocale>
#include <csignal>
#include <dirent.h>
#include <map>
#include <random>
#include <sys/stat.h>
#include <sys/vfs.h>

inline std::string S(const QByteArray& bytes)
{
    return bytes.toStdString();
}

inline TTaskRequest ReplaceRequest(const std::string& folder, const std::string& find, const std::string& replace)
{
    TTaskRequest request;
    request.mode = pmReplace;
    request.folder = folder;
    request.findText = find;
    request.replaceText = replace;
    request.maskString = "*.TXT|*.PHP|";
    request.matchCase = true;
    return request;
}

// Runs a task to its end; returns its task log folder.
inline std::string RunTask(const TTaskRequest& request, const std::string& logs, TTaskCounts* counts = nullptr)
{
    TCallQueue queue;
    InstallMainThreadDispatcher(&queue);
    std::string folder;
    {
        TTaskRun run(request, logs);
        bool done = false;
        run.SetCheckCompletedCallBack([&] {
            done = true;
            if (counts)
                *counts = run.Counts();
        });
        run.Start();
        folder = run.TaskLogFolder();
        queue.RunUntil([&] { return done; });
    }
    queue.ProcessPending();
    InstallMainThreadDispatcher(nullptr);
    return folder;
}

// What an undo ended with.
struct TUndoRun
{
    TUndoCounts counts;
    std::string error;
    std::string damage;
    std::string resultFile;
    std::string summary;
};

inline TUndoRun Undo(const std::string& taskLogFolder, TRoomQuestionCallBack room = {})
{
    TCallQueue queue;
    InstallMainThreadDispatcher(&queue);
    TUndoRun outcome;
    {
        TThreadUndo undo(taskLogFolder);
        bool done = false;
        undo.SetCheckCompletedCallBack([&] { done = true; });
        if (room)
            undo.SetRoomQuestionCallBack(room);
        undo.Start();
        queue.RunUntil([&] { return done; });
        outcome.counts = undo.Counts();
        outcome.error = undo.Error();
        outcome.damage = undo.JournalDamage();
        outcome.resultFile = undo.ResultFile();
        outcome.summary = BuildUndoSummaryText(undo.StopRequested(), outcome.counts, 0, outcome.error, outcome.damage);
    }
    queue.ProcessPending();
    InstallMainThreadDispatcher(nullptr);
    return outcome;
}

inline TUndoCounts RunUndo(const std::string& taskLogFolder, std::string* resultFile = nullptr)
{
    const TUndoRun outcome = Undo(taskLogFolder);
    if (resultFile)
        *resultFile = outcome.resultFile;
    return outcome.counts;
}

// The result and reason of each record of a replace task's first page, by
// path.
inline std::map<std::string, std::pair<std::string, std::string>> PageResults(const std::string& taskLogFolder)
{
    std::map<std::string, std::pair<std::string, std::string>> results;
    for (const std::string& line : ReadResultPage(taskLogFolder, 1)) {
        const TResultLineFields fields = ParseResultLine(line, pmReplace);
        results[fields.path] = {ResultOutcomeText(fields.outcome), fields.reason};
    }
    return results;
}

// In a child process: the process kills itself once half of the `nth`
// write in place of the file at `path` is done, as a crash in the middle of
// the write would leave it. Every thread may call the hook; only the file's
// writer counts.
inline void KillHalfWayThrough(const std::string& path, int nth = 1)
{
    auto writes = std::make_shared<std::atomic<int>>(0);
    FileLayerFaults().hook = [path, nth, writes](TFileOperation operation, const std::string& at) {
        if (at != path)
            return 0;
        if (operation == TFileOperation::WriteInPlace && ++*writes == nth)
            return kHalfWrite;
        if (operation == TFileOperation::HalfWritten)
            ::raise(SIGKILL);
        return 0;
    };
}

// `count` bytes of text that holds "abc" here and there and compresses
// poorly: a write cut in its middle leaves a mix that no whole version has.
inline QByteArray Text(int count, unsigned seed)
{
    std::mt19937 random(seed);
    QByteArray bytes(count, ' ');
    for (char& c : bytes)
        c = static_cast<char>('d' + random() % 20);
    for (int at = 0; at + 3 < count; at += 97)
        std::memcpy(bytes.data() + at, "abc", 3);
    return bytes;
}

// In a child that may be killed: runs a task, telling `out` its task log
// folder before it begins.
inline void RunTaskTelling(const TTaskRequest& request, const std::string& logs, int out)
{
    TCallQueue queue;
    InstallMainThreadDispatcher(&queue);
    TTaskRun run(request, logs);
    bool done = false;
    run.SetCheckCompletedCallBack([&] { done = true; });
    run.Start();
    WriteAll(out, run.TaskLogFolder());
    queue.RunUntil([&] { return done; });
}

// A task whose in-place write of `file` (in a folder that refuses the
// rename over it) is cut off half-way, in a child process; returns the task
// log folder.
inline std::string CutOffTask(const TTaskRequest& request, const std::string& logs, const std::string& file)
{
    const TChildResult child = RunInChild([&](int out) {
        FileLayerFaults().renameOver = EPERM;
        KillHalfWayThrough(file);
        RunTaskTelling(request, logs, out);
        return 0;
    });
    return child.status == -1 ? child.output : std::string();
}

// Every name in the tree below `folder` that starts with ".zerafin-".
inline QStringList TemporaryFiles(const QString& folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileName().startsWith(".zerafin-"))
            found << it.filePath();
    }
    return found;
}

// Writes a file, making the folders on the way.
inline void Put(const std::string& path, const QByteArray& bytes)
{
    QVERIFY(ForceDirectories(path.substr(0, path.rfind('/'))));
    Write(path, bytes);
}

// Bytes that a journal record keeps as they are; a copy of its own, so that
// it may be made from a temporary.
struct TKept
{
    explicit TKept(std::string_view text)
        : bytes(text)
    {
    }
    TKept(const TKept&) = delete;
    TKept& operator=(const TKept&) = delete;
    const std::string bytes;
    const std::string_view piece{bytes};
    const TJournalData data{std::span<const std::string_view>(&piece, 1), false};
};

// An entry for a hand-made journal: the file at `path` as it is now (a write
// in place keeps it), its original and its new content.
inline TJournalEntry EntryOf(const std::string& path, std::string_view original, std::string_view written)
{
    TJournalEntry entry;
    entry.path = path;
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) == 0) {
        entry.dev = entry.newDev = st.st_dev;
        entry.ino = entry.newIno = st.st_ino;
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        entry.mode = st.st_mode;
    }
    entry.size = original.size();
    entry.newSize = written.size();
    entry.originalHash = HashContent(original);
    entry.newHash = HashContent(written);
    return entry;
}

inline mode_t Mode(const std::string& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One temporary folder for the test case, with a fresh tree (m_root, ending
// in "/") and logs folder for each test; children that run as another user
// reach them.
class TJournalTestFolders
{
protected:
    void MakeCaseFolder()
    {
        QVERIFY(m_dir.isValid());
        // Children that run as another user must reach the folders.
        QCOMPARE(::chmod(m_dir.path().toStdString().c_str(), 0777), 0);
    }

    void RemoveCaseFolder()
    {
        // QTemporaryDir cannot remove paths beyond PATH_MAX; rm can, also
        // when a test ended before it removed its deep tree itself.
        QProcess::execute("rm", {"-rf", "--", m_dir.path()});
    }

    void MakeFolders()
    {
        ++m_test;
        m_root = m_dir.filePath(QString("tree%1").arg(m_test)).toStdString() + "/";
        m_logs = m_dir.filePath(QString("logs%1").arg(m_test)).toStdString();
        QVERIFY(ForceDirectories(m_root));
        QVERIFY(ForceDirectories(m_logs));
        // Trees may be written by children that run as another user; a logs
        // folder is used only by its owner.
        QCOMPARE(::chmod(m_root.c_str(), 0777), 0);
        QCOMPARE(::chmod(m_logs.c_str(), 0700), 0);
    }

    // Runs the runner; with `asNobody`, as the user nobody where the test
    // runs as root.
    QStringList Runner(const QStringList& arguments, int* exitCode = nullptr, QString* errors = nullptr,
                       bool asNobody = false)
    {
        QProcess runner;
        if (asNobody && ::geteuid() == 0)
            runner.start("setpriv",
                         QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", QStringLiteral(ZERAFIN_TASK)}
                             + arguments);
        else
            runner.start(QStringLiteral(ZERAFIN_TASK), arguments);
        runner.waitForFinished(120000);
        if (exitCode)
            *exitCode = runner.exitCode();
        if (errors)
            *errors = QString::fromUtf8(runner.readAllStandardError());
        return QString::fromUtf8(runner.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir m_dir;
    std::string m_root;
    std::string m_logs;
    int m_test = 0; // numbers the folders of each test
};
