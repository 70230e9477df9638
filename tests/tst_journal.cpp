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

namespace {

std::string S(const QByteArray& bytes)
{
    return bytes.toStdString();
}

TTaskRequest ReplaceRequest(const std::string& folder, const std::string& find, const std::string& replace)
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
std::string RunTask(const TTaskRequest& request, const std::string& logs, TTaskCounts* counts = nullptr)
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

TUndoRun Undo(const std::string& taskLogFolder, TRoomQuestionCallBack room = {})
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

TUndoCounts RunUndo(const std::string& taskLogFolder, std::string* resultFile = nullptr)
{
    const TUndoRun outcome = Undo(taskLogFolder);
    if (resultFile)
        *resultFile = outcome.resultFile;
    return outcome.counts;
}

// The result and reason of each record of a replace task's first page, by
// path.
std::map<std::string, std::pair<std::string, std::string>> PageResults(const std::string& taskLogFolder)
{
    std::map<std::string, std::pair<std::string, std::string>> results;
    for (const std::string& line : ReadResultPage(taskLogFolder, 1)) {
        const TResultLineFields fields = ParseResultLine(line, pmReplace);
        results[fields.path] = {fields.result, fields.reason};
    }
    return results;
}

// In a child process: the process kills itself once half of the `nth`
// write in place of the file at `path` is done, as a crash in the middle of
// the write would leave it. Every thread may call the hook; only the file's
// writer counts.
void KillHalfWayThrough(const std::string& path, int nth = 1)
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
QByteArray Text(int count, unsigned seed)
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
void RunTaskTelling(const TTaskRequest& request, const std::string& logs, int out)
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
std::string CutOffTask(const TTaskRequest& request, const std::string& logs, const std::string& file)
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
QStringList TemporaryFiles(const QString& folder)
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
void Put(const std::string& path, const QByteArray& bytes)
{
    QVERIFY(ForceDirectories(path.substr(0, path.rfind('/'))));
    Write(path, bytes);
}

// Bytes that a journal record keeps as they are.
struct TKept
{
    explicit TKept(std::string_view bytes)
        : piece(bytes)
    {
    }
    TKept(const TKept&) = delete;
    TKept& operator=(const TKept&) = delete;
    std::string_view piece;
    const TJournalData data{std::span<const std::string_view>(&piece, 1), false};
};

// An entry for a hand-made journal: the file at `path` as it is now (a write
// in place keeps it), its original and its new content.
TJournalEntry EntryOf(const std::string& path, std::string_view original, std::string_view written)
{
    TJournalEntry entry;
    entry.path = path;
    struct stat st {};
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

mode_t Mode(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

class TestJournal : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::string m_root; // a fresh folder for each test, ending in "/"
    std::string m_logs;
    int m_test = 0;

    // Runs the runner; with `asNobody`, as the user nobody where the test
    // runs as root.
    QStringList Runner(const QStringList& arguments, int* exitCode = nullptr, QString* errors = nullptr,
                       bool asNobody = false)
    {
        QProcess runner;
        if (asNobody && ::geteuid() == 0)
            runner.start("setpriv", QStringList{"--reuid=65534", "--regid=65534", "--clear-groups",
                                                QStringLiteral(ZERAFIN_TASK)}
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

private slots:
    void initTestCase()
    {
        QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8"));
        QVERIFY(m_dir.isValid());
        // Children that run as another user must reach the folders.
        QCOMPARE(::chmod(m_dir.path().toStdString().c_str(), 0777), 0);
    }

    void cleanupTestCase()
    {
        // QTemporaryDir cannot remove paths beyond PATH_MAX; rm can, also
        // when a test ended before it removed its deep tree itself.
        QProcess::execute("rm", {"-rf", "--", m_dir.path()});
    }

    void init()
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

    // A journal read back gives every whole record; a record cut off at the
    // end (a run that died while appending) is left out, and a writer that
    // opens the journal again goes on after the last whole record.
    void journalReadsWholeRecordsOnly()
    {
        const std::string path = m_logs + "/replace.journal";
        TJournalEntry first;
        first.path = "/srv/a|b.txt";
        first.originalHash = HashContent("old one");
        first.newHash = HashContent("new one");
        first.size = 7;
        first.newSize = 7;
        {
            TJournalWriter writer(path);
            const TKept old("old one");
            writer.AddEntry(first, &old.data);
            writer.AddOutcome(first.id, TJournalOutcome::Renamed);
            TJournalEntry second = first;
            second.path = "/srv/c.txt";
            writer.AddEntry(second, &old.data);
            const std::string_view newBytes[] = {"new ", "one"};
            writer.AddInPlace(second.id, TJournalData{newBytes, false});
        }
        QCOMPARE(first.id, 1u);
        const auto size = QFileInfo(QString::fromStdString(path)).size();
        Write(path, Read(path) + QByteArray("ZREC\x01\0\0\0\x40\0\0\0", 12)); // torn

        TJournalReader reader(path);
        QVERIFY(!reader.InUse());
        QVERIFY(!reader.Contents().closed);
        QCOMPARE(reader.Contents().files.size(), std::size_t(2));
        const TJournalRecordedFile& a = reader.Contents().files[0];
        QCOMPARE(a.entry.path, std::string("/srv/a|b.txt"));
        QCOMPARE(a.outcome, TJournalOutcome::Renamed);
        QCOMPARE(reader.OriginalBytes(a), std::string("old one"));
        const TJournalRecordedFile& b = reader.Contents().files[1];
        QCOMPARE(b.outcome, TJournalOutcome::None);
        QVERIFY(b.newBytes.has_value());
        QCOMPARE(reader.NewBytes(b), std::string("new one"));

        {
            TJournalWriter again(path);
            QCOMPARE(QFileInfo(QString::fromStdString(path)).size(), size); // the torn record is cut off
            // A run that holds the journal makes it read as in use.
            QVERIFY(TJournalReader(path).InUse());
            TJournalEntry third = first;
            third.size = 1;
            third.originalHash = HashContent("x");
            const TKept x("x");
            again.AddEntry(third, &x.data);
            QCOMPARE(third.id, 3u);
            again.Close();
        }
        QVERIFY(JournalEndedCleanly(path));
        QCOMPARE(TJournalReader(path).Contents().files.size(), std::size_t(3));
    }

    void fitsInterruptedWrite_data()
    {
        QTest::addColumn<QByteArray>("current");
        QTest::addColumn<bool>("fits");
        // original "0123456789", new "abcdef"
        QTest::newRow("nothing written yet") << QByteArray("0123456789") << true;
        QTest::newRow("three bytes written") << QByteArray("abc3456789") << true;
        QTest::newRow("all written, not cut") << QByteArray("abcdef6789") << true;
        QTest::newRow("whole") << QByteArray("abcdef") << true;
        QTest::newRow("pieces on disk out of order") << QByteArray("01c3e56789") << true;
        QTest::newRow("edited since") << QByteArray("abc34X6789") << false;
        QTest::newRow("new bytes at other offsets") << QByteArray("0123abcdef") << false;
        QTest::newRow("shorter, not the new content") << QByteArray("abcde") << false;
        QTest::newRow("appended to") << QByteArray("0123456789!") << false;
    }
    void fitsInterruptedWrite()
    {
        QFETCH(QByteArray, current);
        QFETCH(bool, fits);
        QCOMPARE(FitsInterruptedWrite(S(current), "0123456789", "abcdef"), fits);
        // A new content longer than the old one grows past the old end.
        QVERIFY(FitsInterruptedWrite("abcdefghijk", "0123456789", "abcdefghijklmn"));
        QVERIFY(!FitsInterruptedWrite("abcdefghijX", "0123456789", "abcdefghijklmn"));
    }

    // Undo puts back every file that still holds what the task wrote, byte
    // for byte and with its permission bits; a file edited since stays as it
    // is; a second undo changes nothing.
    void undoRestoresExactlyAndOnce()
    {
        const QByteArray a = "abc\r\nline two\r\nno final break abc";
        const QByteArray b = "\xD6\xD0\xCE\xC4 abc\n"; // GBK
        const QByteArray c = "\xEF\xBB\xBF<?php echo 'abc';\n";
        Write(m_root + "a.txt", a);
        Write(m_root + "b.txt", b);
        Write(m_root + "c.php", c);
        Write(m_root + "d.txt", "abc");
        QCOMPARE(::chmod((m_root + "c.php").c_str(), 0640), 0);
        TTaskCounts counts;
        const std::string folder = RunTask(ReplaceRequest(m_root, "abc", "中文"), m_logs, &counts);
        QCOMPARE(counts.replaced, 4);
        // All ASCII, so read as GBK and written back in it.
        QCOMPARE(Read(m_root + "a.txt"), QByteArray("\xD6\xD0\xCE\xC4\nline two\nno final break \xD6\xD0\xCE\xC4\n"));
        Write(m_root + "d.txt", "edited by hand");

        std::string resultFile;
        TUndoCounts undone = RunUndo(folder, &resultFile);
        QCOMPARE(undone.restored, 3);
        QCOMPARE(undone.changed, 1);
        QCOMPARE(undone.failed, 0);
        QCOMPARE(Read(m_root + "a.txt"), a);
        QCOMPARE(Read(m_root + "b.txt"), b);
        QCOMPARE(Read(m_root + "c.php"), c);
        QCOMPARE(Mode(m_root + "c.php"), mode_t(0640));
        QCOMPARE(Read(m_root + "d.txt"), QByteArray("edited by hand"));
        QCOMPARE(resultFile, folder + "/undo.txt");
        const QByteArray result = Read(resultFile);
        QVERIFY(result.startsWith("\xEF\xBB\xBF"));
        QCOMPARE(result.count('\n'), 4);
        QVERIFY(result.contains("|已恢复|" + QByteArray::fromStdString(m_root) + "c.php|\n"));
        QVERIFY(result.contains("|已被修改|" + QByteArray::fromStdString(m_root) + "d.txt|"));

        undone = RunUndo(folder, &resultFile);
        QCOMPARE(undone.restored, 0);
        QCOMPARE(undone.unchanged, 3);
        QCOMPARE(undone.changed, 1);
        QCOMPARE(resultFile, folder + "/undo_2.txt");
        QCOMPARE(Read(m_root + "a.txt"), a);
        QVERIFY(TemporaryFiles(QString::fromStdString(m_root)).isEmpty());
    }

    // At the next start: the in-place writes left without an outcome are
    // offered by what their files' place and size say (their bytes are read
    // only for the recovery); one that nothing touched since is put back, one
    // edited or whole is left alone, one grown past both sizes or replaced by
    // another file is closed at once; a temporary file that the journal
    // names is removed; the journal is then marked as ended and not read
    // again.
    void recoveryPutsBackOnlyWhatFits()
    {
        const std::string original(10000, 'o');
        const std::string written(8000, 'n');
        const std::string task = m_logs + "/20240315_093000";
        QVERIFY(ForceDirectories(task));
        Write(m_root + "cut.txt", QByteArray::fromStdString(written.substr(0, 3000) + original.substr(3000)));
        Write(m_root + "edited.txt", QByteArray::fromStdString(written.substr(0, 3000) + "X" + original.substr(3001)));
        Write(m_root + "whole.txt", QByteArray::fromStdString(written));
        Write(m_root + "grown.txt", QByteArray::fromStdString(original + "appended"));
        Write(m_root + "replaced.txt", QByteArray::fromStdString(original));
        Write(m_root + ".zerafin-left-over", "temporary");
        struct stat replaced {};
        QCOMPARE(::stat((m_root + "replaced.txt").c_str(), &replaced), 0);
        Write(m_root + "replacement", QByteArray::fromStdString(written.substr(0, 3000) + original.substr(3000)));
        QCOMPARE(::rename((m_root + "replacement").c_str(), (m_root + "replaced.txt").c_str()), 0);
        {
            TJournalWriter journal(task + "/replace.journal");
            for (const char* name : {"cut.txt", "edited.txt", "whole.txt", "grown.txt", "replaced.txt"}) {
                TJournalEntry entry = EntryOf(m_root + name, original, written);
                if (std::string_view(name) == "replaced.txt")
                    entry.ino = replaced.st_ino;
                if (std::string_view(name) == "cut.txt")
                    entry.tempName = ".zerafin-left-over";
                const TKept old(original);
                journal.AddEntry(entry, &old.data);
                const TKept pieces(written);
                journal.AddInPlace(entry.id, pieces.data);
            }
        }

        const TRecoveryScan scan = ScanInterruptedWrites(m_logs);
        QCOMPARE(scan.interrupted.size(), std::size_t(3));
        QCOMPARE(scan.interrupted[0].path, m_root + "cut.txt");
        QCOMPARE(scan.editedSince, std::vector<std::string>({m_root + "grown.txt", m_root + "replaced.txt"}));
        QCOMPARE(scan.temporaryFilesRemoved, 1);
        const QString question = QString::fromStdString(BuildRecoveryQuestion(scan));
        QVERIFY(question.contains("3个文件"));
        QVERIFY(question.contains(QString::fromStdString(m_root + "edited.txt")));
        QVERIFY(question.contains(QString::fromStdString(m_root + "grown.txt")));

        const TRecoveryResult result = RecoverInterruptedWrites(scan.interrupted);
        QCOMPARE(result.restored, 1);
        QVERIFY(result.failures.empty());
        QCOMPARE(result.skipped, std::vector<std::string>({m_root + "edited.txt"}));
        QCOMPARE(Read(m_root + "cut.txt"), QByteArray::fromStdString(original));
        QCOMPARE(Read(m_root + "whole.txt"), QByteArray::fromStdString(written));
        QVERIFY(Read(m_root + "edited.txt").contains('X'));
        QVERIFY(TemporaryFiles(QString::fromStdString(m_root)).isEmpty());
        QVERIFY(JournalEndedCleanly(task + "/replace.journal"));
        QVERIFY(ScanInterruptedWrites(m_logs).interrupted.empty());
    }

    // A kill in the middle of an in-place rewrite of a big file (a folder
    // that allows no new file): the file is old, new, or cut off, and a cut
    // one is listed by the runner and put back by --recover.
    void killDuringInPlaceRewrite()
    {
        const std::string folder = m_root + "ro/";
        QByteArray old(48 << 20, 'x');
        for (int at = 0; at + 4 < old.size(); at += 1000)
            std::memcpy(old.data() + at, "abc\n", 4);
        Put(folder + "big.txt", old);
        const QByteArray expected = QByteArray(old).replace("abc", "xyz");
        QCOMPARE(::chmod((folder + "big.txt").c_str(), 0666), 0);
        QCOMPARE(::chmod(folder.c_str(), 0555), 0);
        const bool asNobody = ::geteuid() == 0;
        if (asNobody)
            QCOMPARE(::chown(m_logs.c_str(), 65534, 65534), 0);

        const std::string runner = ZERAFIN_TASK;
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            if (asNobody && !BecomeNobody())
                ::_exit(kChildCannot);
            ::execl(runner.c_str(), runner.c_str(), "--mode", "replace", "--folder", folder.c_str(), "--encoding",
                    "0", "--find", "abc", "--replace", "xyz", "--masks", "*.TXT|", "--match-case", "1", "--logs",
                    m_logs.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The first bytes change when the write in place begins.
        const std::string path = folder + "big.txt";
        QElapsedTimer timer;
        timer.start();
        int status = 0;
        bool exited = false;
        while (timer.elapsed() < 120000) {
            char head[8] = {};
            const int fd = ::open(path.c_str(), O_RDONLY);
            const ssize_t got = fd >= 0 ? ::pread(fd, head, sizeof head, 0) : -1;
            if (fd >= 0)
                ::close(fd);
            if (got == sizeof head && std::memcmp(head, "xyz", 3) == 0)
                break;
            if (::waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                break;
            }
            ::usleep(200);
        }
        if (!exited) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        QVERIFY2(!WIFEXITED(status) || WEXITSTATUS(status) != kChildCannot, "the child could not drop root");

        const QByteArray after = Read(path);
        const bool cut = after != old && after != expected;
        QString errors;
        int exitCode = -1;
        const QStringList report = Runner({"--recover", "--logs", QString::fromStdString(m_logs)}, &exitCode, &errors, true);
        QVERIFY2(exitCode == 0, qPrintable(errors + report.join('\n')));
        ::chmod(folder.c_str(), 0755);
        QCOMPARE(Read(path), cut ? old : after);
        if (!cut)
            qInfo("the write was not cut off this time: %s", after == old ? "not begun" : "whole");
        QVERIFY(TemporaryFiles(QString::fromStdString(m_root)).isEmpty());
    }

    // A kill in the middle of a replace over many files: every file is old
    // or new, none is left half-written, no temporary file is left, and the
    // undo puts every rewritten file back.
    void killDuringBatch()
    {
        for (int i = 0; i < 3000; ++i)
            Put(m_root + "d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt",
                "abc " + QByteArray::number(i) + "\n");
        // Killed at the 300th rename, a few batches in, whatever the speed of
        // the machine.
        const TChildResult task = RunInChild([&](int out) {
            auto renames = std::make_shared<std::atomic<int>>(0);
            FileLayerFaults().hook = [renames](TFileOperation operation, const std::string&) {
                if (operation == TFileOperation::Rename && ++*renames == 300)
                    ::raise(SIGKILL);
                return 0;
            };
            RunTaskTelling(ReplaceRequest(m_root, "abc", "xyz"), m_logs, out);
            return 0;
        });
        QCOMPARE(task.status, -1);
        const QString taskFolder = QString::fromStdString(task.output);

        int rewritten = 0;
        for (int i = 0; i < 3000; ++i) {
            const QByteArray now = Read(m_root + "d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt");
            const QByteArray number = QByteArray::number(i) + "\n";
            QVERIFY2(now == "abc " + number || now == "xyz " + number, now.constData());
            rewritten += now.startsWith("xyz") ? 1 : 0;
        }
        QCOMPARE(rewritten, 299);
        int exitCode = -1;
        Runner({"--recover", "--logs", QString::fromStdString(m_logs)}, &exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY(TemporaryFiles(QString::fromStdString(m_root)).isEmpty());

        const QStringList undo = Runner({"--undo", taskFolder}, &exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY2(undo.join('\n').contains(QString("成功恢复文件：%1个").arg(rewritten)), qPrintable(undo.join('\n')));
        for (int i = 0; i < 3000; ++i)
            QVERIFY(Read(m_root + "d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt").startsWith("abc"));
    }

    // The runner ends with an error status when the result pages could not
    // be written.
    void runnerReportsUnwritablePages()
    {
        Write(m_root + "a.txt", "hit");
        Write(m_logs + "/file", "a file where the logs folder should be");
        int exitCode = -1;
        QString errors;
        const QStringList output =
            Runner({"--mode", "find", "--folder", QString::fromStdString(m_root), "--encoding", "0", "--find", "hit",
                    "--masks", "*.TXT|", "--logs", QString::fromStdString(m_logs) + "/file"},
                   &exitCode, &errors);
        QCOMPARE(exitCode, 1);
        QVERIFY(output.join('\n').contains("找到匹配文件：1个"));
        QVERIFY(!errors.isEmpty());
    }

    // The runner leaves a file alone whose bits forbid writing it, unless
    // told with --read-only-files 1.
    void runnerAndReadOnlyFiles_data()
    {
        QTest::addColumn<QString>("option"); // empty: not given
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("by default") << QString() << 0 << QByteArray("abc\n");
        QTest::newRow("0") << "0" << 0 << QByteArray("abc\n");
        QTest::newRow("1") << "1" << 0 << QByteArray("x\n");
        QTest::newRow("bad value") << "yes" << 2 << QByteArray("abc\n");
    }
    void runnerAndReadOnlyFiles()
    {
        QFETCH(QString, option);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, content);
        const std::string path = m_root + "a.txt";
        Write(path, "abc\n");
        QCOMPARE(::chmod(path.c_str(), 0444), 0);
        QStringList arguments{"--mode", "replace", "--folder", QString::fromStdString(m_root), "--encoding", "0",
                              "--find", "abc", "--replace", "x", "--masks", "*.TXT|", "--logs",
                              QString::fromStdString(m_logs)};
        if (!option.isEmpty())
            arguments << "--read-only-files" << option;
        int status = -1;
        const QStringList output = Runner(arguments, &status);
        QCOMPARE(status, exitCode);
        QCOMPARE(Read(path), content);
        QCOMPARE(Mode(path), mode_t(0444));
        if (exitCode == 0 && content.startsWith("abc")) {
            QVERIFY(output.join('\n').contains("替换失败文件：1个"));
            QVERIFY(Read(output.last().toStdString() + "/000001.txt").contains("|失败|ANSI|" + path + "|文件只读\n"));
        }
    }

    // Readers and the committer hold descriptors for the files in flight.
    // At a low limit of open files (the usual desktop soft limit is 1024;
    // 256 here) a replace over many folders ran out of them and silently
    // left most files unsearched; the runner raises its soft limit.
    void replaceAtALowOpenFileLimit()
    {
        rlimit limit {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 8192)
            QSKIP("the hard limit of open files is too low to raise the soft one");
        constexpr int kFolders = 1500;
        for (int i = 0; i < kFolders; ++i)
            Put(m_root + "d" + std::to_string(i) + "/index.txt", "foo\n");
        const rlimit low {256, limit.rlim_max};
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        int exitCode = -1;
        Runner({"--mode", "replace", "--folder", QString::fromStdString(m_root), "--encoding", "0", "--find", "foo",
                "--replace", "bar", "--masks", "*.TXT|", "--logs", QString::fromStdString(m_logs)},
               &exitCode);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        QCOMPARE(exitCode, 0);
        int replaced = 0;
        for (int i = 0; i < kFolders; ++i)
            replaced += Read(m_root + "d" + std::to_string(i) + "/index.txt") == "bar\n";
        QCOMPARE(replaced, kFolders);
    }

    // An undo cut off in the middle of a write in place leaves a mix of the
    // task's text and the original. The next undo puts its own cut-off
    // write back first and then undoes the file: the original comes back
    // whole, and its journal ends cleanly with nothing left to recover.
    void undoCutOffThenUndoAgain()
    {
        const QByteArray a = Text(20000, 1), b = Text(3000, 2);
        Write(m_root + "a.txt", a);
        Write(m_root + "b.txt", b);
        const std::string folder = RunTask(ReplaceRequest(m_root, "abc", "XYZW"), m_logs);
        const QByteArray replaced = Read(m_root + "a.txt");
        const TChildResult child = RunInChild([&](int) {
            FileLayerFaults().renameOver = EPERM;
            KillHalfWayThrough(m_root + "a.txt");
            RunUndo(folder);
            return 0;
        });
        QCOMPARE(child.status, -1);
        const QByteArray mix = Read(m_root + "a.txt");
        QVERIFY(mix != a && mix != replaced);

        // While the file cannot be reached, its entry stays open, and says
        // why: never closed without the file put back.
        const std::string hidden = m_root.substr(0, m_root.size() - 1) + ".hidden";
        QCOMPARE(::rename(m_root.c_str(), hidden.c_str()), 0);
        const TUndoRun blocked = Undo(folder);
        QCOMPARE(::rename(hidden.c_str(), m_root.c_str()), 0);
        QVERIFY(QString::fromUtf8(Read(blocked.resultFile)).contains("上次撤销时的写入被中断"));
        QVERIFY(!JournalEndedCleanly(folder + "/undo.journal"));
        QCOMPARE(Read(m_root + "a.txt"), mix);

        const TUndoRun again = Undo(folder);
        QVERIFY2(again.error.empty(), again.error.c_str());
        QCOMPARE(Read(m_root + "a.txt"), a);
        QCOMPARE(Read(m_root + "b.txt"), b);
        QVERIFY(JournalEndedCleanly(folder + "/undo.journal"));
        QVERIFY(ScanInterruptedWrites(m_logs).interrupted.empty());
    }

    // A task run again before a cut-off write is recovered records that file
    // as failed, with the reason, and leaves it as it is; the recovery then
    // puts its original back.
    void taskBeforeRecoveryLeavesCutOffFile()
    {
        const QByteArray a = Text(20000, 3);
        Write(m_root + "a.txt", a);
        const std::string cut = CutOffTask(ReplaceRequest(m_root, "abc", "XYZW"), m_logs, m_root + "a.txt");
        QVERIFY(!cut.empty());
        const QByteArray mix = Read(m_root + "a.txt");
        QVERIFY(mix != a);
        Write(m_root + "b.txt", "abc");

        const std::string folder = RunTask(ReplaceRequest(m_root, "abc", "123"), m_logs);
        const auto results = PageResults(folder);
        QCOMPARE(results.at(m_root + "a.txt").first, std::string("失败"));
        QVERIFY(QString::fromStdString(results.at(m_root + "a.txt").second).contains("中断"));
        QCOMPARE(Read(m_root + "a.txt"), mix);
        QCOMPARE(Read(m_root + "b.txt"), QByteArray("123\n"));

        const TRecoveryScan scan = ScanInterruptedWrites(m_logs);
        QCOMPARE(scan.interrupted.size(), std::size_t(1));
        QCOMPARE(RecoverInterruptedWrites(scan.interrupted).restored, 1);
        QCOMPARE(Read(m_root + "a.txt"), a);
    }

    // A task started on a relative folder works on the absolute one: its
    // journal names absolute paths, and an undo run from another working
    // folder (where a copy of the tree lies under the same relative name)
    // puts back the real tree and leaves the copy alone. The pages show the
    // folder as typed.
    void relativeFolderUndoneFromElsewhere()
    {
        const std::string here = m_root + "here/", elsewhere = m_root + "elsewhere/";
        Put(here + "t/a.txt", "abc one");
        Put(elsewhere + "t/a.txt", "abc one");
        const TChildResult task = RunInChild([&](int out) {
            if (::chdir(here.c_str()) != 0)
                return 1;
            WriteAll(out, RunTask(ReplaceRequest("t/", "abc", "xyz"), m_logs));
            return 0;
        });
        QCOMPARE(task.status, 0);
        const std::string folder = task.output;
        QCOMPARE(Read(here + "t/a.txt"), QByteArray("xyz one\n"));
        QVERIFY(PageResults(folder).count("t/a.txt") == 1);
        const TJournalReader journal(folder + "/replace.journal");
        for (const TJournalRecordedFile& file : journal.Contents().files)
            QCOMPARE(file.entry.path, here + "t/a.txt");

        const TChildResult undo = RunInChild([&](int) {
            if (::chdir(elsewhere.c_str()) != 0)
                return 1;
            return RunUndo(folder).restored == 1 ? 0 : 2;
        });
        QCOMPARE(undo.status, 0);
        QCOMPARE(Read(here + "t/a.txt"), QByteArray("abc one"));
        QCOMPARE(Read(elsewhere + "t/a.txt"), QByteArray("abc one"));
    }

    // A symbolic link stays a link and its target is rewritten, also outside
    // the folder; a file with another hard link is written in place, so the
    // link keeps seeing it. The undo puts them back the same way.
    void linksKeptByReplaceAndUndo()
    {
        const std::string outside = m_root + "outside/", tree = m_root + "tree/";
        Put(outside + "target.txt", "abc out");
        Put(tree + "real.txt", "abc real");
        Put(tree + "dir/inner.txt", "abc inner");
        QCOMPARE(::symlink("real.txt", (tree + "link.txt").c_str()), 0);
        QCOMPARE(::symlink("../outside/target.txt", (tree + "out.txt").c_str()), 0);
        QCOMPARE(::link((tree + "dir/inner.txt").c_str(), (tree + "hard.txt").c_str()), 0);
        struct stat inner {};
        QCOMPARE(::stat((tree + "hard.txt").c_str(), &inner), 0);
        auto check = [&](const char* text) {
            struct stat st {};
            for (const char* link : {"link.txt", "out.txt"}) {
                QCOMPARE(::lstat((tree + link).c_str(), &st), 0);
                QVERIFY2(S_ISLNK(st.st_mode), link);
            }
            QCOMPARE(::stat((tree + "dir/inner.txt").c_str(), &st), 0);
            QCOMPARE(st.st_ino, inner.st_ino);
            QCOMPARE(st.st_nlink, nlink_t(2));
            QCOMPARE(Read(outside + "target.txt").left(3), QByteArray(text));
            QCOMPARE(Read(tree + "real.txt").left(3), QByteArray(text));
            QCOMPARE(Read(tree + "hard.txt").left(3), QByteArray(text));
        };
        TTaskCounts counts;
        const std::string folder = RunTask(ReplaceRequest(tree, "abc", "xyz"), m_logs, &counts);
        QCOMPARE(counts.replaced, 3);
        check("xyz");
        const TUndoRun undo = Undo(folder);
        QCOMPARE(undo.counts.restored, 3);
        check("abc");
        QCOMPARE(Read(outside + "target.txt"), QByteArray("abc out"));
    }

    // As root in a tree that another user can write: a link of that user to
    // a file that is not theirs is never followed to rewrite it.
    void foreignLinkIsNotFollowed()
    {
        if (::geteuid() != 0)
            QSKIP("needs root: the link must belong to another user than the file it leads to");
        Put(m_root + "outside/secret.txt", "abc secret");
        Put(m_root + "tree/own.txt", "abc");
        QCOMPARE(::symlink("../outside/secret.txt", (m_root + "tree/planted.txt").c_str()), 0);
        QCOMPARE(::lchown((m_root + "tree/planted.txt").c_str(), 65534, 65534), 0);
        const std::string folder = RunTask(ReplaceRequest(m_root + "tree/", "abc", "xyz"), m_logs);
        QCOMPARE(Read(m_root + "outside/secret.txt"), QByteArray("abc secret"));
        const auto results = PageResults(folder);
        QCOMPARE(results.at(m_root + "tree/planted.txt").first, std::string("失败"));
        QCOMPARE(Read(m_root + "tree/own.txt"), QByteArray("xyz\n"));
    }

    // An undo reaches each file the way the task did: a folder swapped for a
    // link to another folder that holds a file with the task's text, or a
    // copy with that text put in the file's place, is not the file the task
    // wrote: it is left alone and recorded as failed, with the reason.
    void undoKeepsToTheFilesWritten()
    {
        const std::string tree = m_root + "tree/", outside = m_root + "outside/";
        Put(tree + "sub/f.txt", "abc sub");
        Put(tree + "g.txt", "abc g");
        const std::string folder = RunTask(ReplaceRequest(tree, "abc", "xyz"), m_logs);
        QCOMPARE(Read(tree + "sub/f.txt"), QByteArray("xyz sub\n"));
        QCOMPARE(::rename((tree + "sub").c_str(), (tree + "sub.old").c_str()), 0);
        Put(outside + "f.txt", "xyz sub\n");
        QCOMPARE(::symlink(outside.c_str(), (tree + "sub").c_str()), 0);
        Put(tree + "copy", "xyz g\n");
        QCOMPARE(::rename((tree + "copy").c_str(), (tree + "g.txt").c_str()), 0);

        const TUndoRun undo = Undo(folder);
        QCOMPARE(undo.counts.restored, 0);
        QCOMPARE(undo.counts.failed, 2);
        QCOMPARE(Read(outside + "f.txt"), QByteArray("xyz sub\n"));
        QCOMPARE(Read(tree + "g.txt"), QByteArray("xyz g\n"));
        const QString lines = QString::fromUtf8(Read(undo.resultFile));
        QVERIFY2(lines.contains("文件夹已不是替换时的那个文件夹"), qPrintable(lines));
        QVERIFY2(lines.contains("已不是替换时写入的那个文件"), qPrintable(lines));
        // A link that the walk followed is followed again while it still
        // leads where it did.
        QCOMPARE(::unlink((tree + "sub").c_str()), 0);
        QCOMPARE(::symlink("sub.old", (tree + "sub").c_str()), 0);
        QCOMPARE(Undo(folder).counts.restored, 1);
        QCOMPARE(Read(tree + "sub.old/f.txt"), QByteArray("abc sub"));
    }

    // Paths longer than PATH_MAX: the undo and the recovery reach the files
    // one folder at a time, as the walk does.
    void undoAndRecoveryBeyondPathMax()
    {
        // 120 levels of 40-byte names: more than 4096 bytes of path.
        const std::string name(40, 'd');
        const std::string tree = m_root + "deep/";
        QVERIFY(ForceDirectories(tree));
        std::string relative;
        {
            TFd dir(::open(tree.c_str(), O_RDONLY | O_DIRECTORY));
            for (int level = 0; level < 120; ++level) {
                QCOMPARE(::mkdirat(dir.Get(), name.c_str(), 0777), 0);
                dir = TFd(::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY));
                relative += name + "/";
            }
            for (const char* file : {"a.txt", "b.txt"}) {
                const TFd fd(::openat(dir.Get(), file, O_WRONLY | O_CREAT, 0666));
                const QByteArray bytes = Text(20000, 9);
                QCOMPARE(::write(fd.Get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
            }
        }
        QVERIFY((tree + relative).size() > PATH_MAX);
        TTaskCounts counts;
        const std::string folder = RunTask(ReplaceRequest(tree, "abc", "xyz"), m_logs, &counts);
        QCOMPARE(counts.replaced, 2);
        const TUndoRun undo = Undo(folder);
        QCOMPARE(undo.counts.restored, 2);

        // A write in place there, cut off, and put back.
        QVERIFY(!CutOffTask(ReplaceRequest(tree, "abc", "XYZW"), m_logs, tree + relative + "a.txt").empty());
        const TRecoveryScan scan = ScanInterruptedWrites(m_logs);
        QCOMPARE(scan.interrupted.size(), std::size_t(1));
        QCOMPARE(RecoverInterruptedWrites(scan.interrupted).restored, 1);
        const TFd top(::open(tree.c_str(), O_RDONLY | O_DIRECTORY));
        const TFd deepest = OpenFolderBeneath(top.Get(), relative, TLinks::Follow, tree);
        TFileReader reader(deepest.Get(), "a.txt", "a.txt");
        std::string bytes;
        reader.ReadAll(bytes);
        QCOMPARE(QByteArray::fromStdString(bytes), Text(20000, 9));
    }

    // One flipped bit in the second record of a journal whose run did not
    // end: the start-up scan leaves the journal exactly as it is and reports
    // it with its task log folder and the offset; the records after the
    // damaged one are still read, so their cut-off files are offered. The
    // runner says so at its start.
    void scanLeavesDamagedJournal()
    {
        const std::string task = m_logs + "/20240102_030405";
        QVERIFY(ForceDirectories(task));
        const std::string journalPath = task + "/replace.journal";
        const QByteArray original = Text(5000, 4), written = Text(5000, 5);
        {
            TJournalWriter journal(journalPath);
            for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
                Write(m_root + name, written.left(2000) + original.mid(2000));
                TJournalEntry entry = EntryOf(m_root + name, S(original), S(written));
                const TKept old(original.toStdString());
                journal.AddEntry(entry, &old.data);
                const TKept now(written.toStdString());
                journal.AddInPlace(entry.id, now.data);
            }
        }
        const std::uint64_t second = TJournalReader(journalPath).Contents().files.at(1).offset;
        QByteArray bytes = Read(journalPath);
        bytes[static_cast<int>(second) + 30] = static_cast<char>(bytes[static_cast<int>(second) + 30] ^ 0x04);
        Write(journalPath, bytes);

        const TRecoveryScan scan = ScanInterruptedWrites(m_logs);
        QCOMPARE(Read(journalPath), bytes);
        QCOMPARE(scan.journalProblems.size(), std::size_t(1));
        const QString problem = QString::fromStdString(scan.journalProblems[0]);
        QVERIFY2(problem.contains(QString::fromStdString(task)) && problem.contains(QString("偏移 %1").arg(second)),
                 qPrintable(problem));
        QCOMPARE(scan.interrupted.size(), std::size_t(2));
        QCOMPARE(scan.interrupted[1].path, m_root + "c.txt");
        QVERIFY(QString::fromStdString(BuildRecoveryQuestion(scan)).contains(problem));

        QString errors;
        Runner({"--mode", "find", "--folder", QString::fromStdString(m_root), "--encoding", "0", "--find", "zzz",
                "--masks", "*.TXT|", "--logs", QString::fromStdString(m_logs)},
               nullptr, &errors);
        QVERIFY2(errors.contains(problem), qPrintable(errors));
        QCOMPARE(Read(journalPath), bytes);
    }

    // A damaged or cut-short journal: the undo puts back what it can read,
    // names every file it read and every stretch it could not in undo.txt,
    // says so in its summary and ends the runner with status 1.
    void undoAccountsForDamagedJournal_data()
    {
        QTest::addColumn<bool>("cutShort");
        QTest::newRow("a bit flipped in the third entry") << false;
        QTest::newRow("cut short in the fourth entry") << true;
    }
    void undoAccountsForDamagedJournal()
    {
        QFETCH(bool, cutShort);
        for (int i = 0; i < 5; ++i)
            Write(m_root + "f" + std::to_string(i) + ".txt", "abc " + QByteArray::number(i));
        const std::string folder = RunTask(ReplaceRequest(m_root, "abc", "xyz"), m_logs);
        const std::string journalPath = folder + "/replace.journal";
        const TJournalReader reader(journalPath);
        QCOMPARE(reader.Contents().files.size(), std::size_t(5));
        QByteArray bytes = Read(journalPath);
        if (cutShort) {
            bytes.truncate(static_cast<int>(reader.Contents().files[3].original->offset) + 2);
        } else {
            const int at = static_cast<int>(reader.Contents().files[2].offset) + 40;
            bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
        }
        Write(journalPath, bytes);

        int exitCode = -1;
        const QString output = Runner({"--undo", QString::fromStdString(folder)}, &exitCode).join('\n');
        QCOMPARE(exitCode, 1);
        QVERIFY2(output.contains("无法读取的撤销记录：1处") && output.contains("撤销记录没有完整读出"), qPrintable(output));
        QVERIFY2(output.contains(QString("成功恢复文件：%1个").arg(cutShort ? 3 : 4)), qPrintable(output));
        const QString lines = QString::fromUtf8(Read(folder + "/undo.txt"));
        QCOMPARE(lines.count('\n'), cutShort ? 4 : 5);
        QVERIFY2(lines.contains(cutShort ? "处被截断" : "无法读取，其中记录的文件未能恢复"), qPrintable(lines));
    }

    // A record whose checksum holds but whose data size runs past the end of
    // the offsets: reading ends instead of going round for ever. Run in a
    // child process with an alarm, so that a reader that loops fails the test.
    void oversizedRecordEndsReading()
    {
        const std::string journalPath = m_logs + "/replace.journal";
        {
            TJournalWriter journal(journalPath);
            TJournalEntry entry;
            entry.path = m_root + "a.txt";
            const TKept old("");
            journal.AddEntry(entry, &old.data);
        }
        QByteArray bytes = Read(journalPath);
        QByteArray head("ZREC", 4);
        head += 'D';
        head += QByteArray(3, '\0');
        const std::uint32_t metaSize = 5;
        head += QByteArray(reinterpret_cast<const char*>(&metaSize), 4);
        const std::uint64_t dataSize = ~std::uint64_t{0} - static_cast<std::uint64_t>(bytes.size()) - 20;
        head += QByteArray(reinterpret_cast<const char*>(&dataSize), 8);
        const QByteArray meta("\x01\0\0\0\x03", 5);
        const std::uint64_t sum = XXH3_64bits((head + meta).constData(), static_cast<std::size_t>(head.size() + meta.size()));
        bytes += head + meta + QByteArray(reinterpret_cast<const char*>(&sum), 8) + "tail";
        Write(journalPath, bytes);
        const TChildResult child = RunInChild([&](int) {
            ::alarm(60);
            const TJournalReader reader(journalPath);
            return reader.Contents().files.size() == 1 && reader.Contents().cutOffAt != 0 ? 0 : 1;
        });
        QCOMPARE(child.status, 0);
    }

    // Journals damaged at random (bits flipped, bytes overwritten, cut short,
    // stretches repeated) never hang or crash the reader, nor the reading of
    // the bytes they keep: for a bounded time, in a child with an alarm.
    void fuzzJournalReader()
    {
        Write(m_root + "a.txt", Text(3000, 6));
        Write(m_root + "b.txt", "abc short");
        Write(m_root + "c.txt", Text(70000, 7));
        QCOMPARE(::link((m_root + "c.txt").c_str(), (m_root + "d.txt").c_str()), 0);
        const std::string folder = RunTask(ReplaceRequest(m_root, "abc", "xyz"), m_logs);
        QVERIFY(RunUndo(folder).restored > 0);
        const QByteArray journals[] = {Read(folder + "/replace.journal"), Read(folder + "/undo.journal")};
        const std::string mutant = m_logs + "/mutant.journal";
        const TChildResult child = RunInChild([&](int out) {
            ::alarm(120);
            std::mt19937 random(17);
            QElapsedTimer timer;
            timer.start();
            int runs = 0;
            for (; timer.elapsed() < 3000 && runs < 20000; ++runs) {
                QByteArray bytes = journals[runs % 2];
                const int changes = 1 + static_cast<int>(random() % 4);
                for (int c = 0; c < changes && !bytes.isEmpty(); ++c) {
                    const int at = static_cast<int>(random() % static_cast<unsigned>(bytes.size()));
                    switch (random() % 4) {
                    case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8))); break;
                    case 1: bytes[at] = static_cast<char>(random()); break;
                    case 2: bytes.truncate(at); break;
                    default: bytes.insert(at, bytes.mid(at / 2, static_cast<int>(random() % 64))); break;
                    }
                }
                QFile file(QString::fromStdString(mutant));
                if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
                    return 2;
                file.close();
                try {
                    const TJournalReader reader(mutant);
                    for (const TJournalRecordedFile& recorded : reader.Contents().files) {
                        try {
                            if (recorded.original)
                                reader.OriginalBytes(recorded);
                            if (recorded.newBytes)
                                reader.NewBytes(recorded);
                        } catch (const TFileError&) {
                        }
                    }
                } catch (const TFileError&) {
                }
            }
            WriteAll(out, std::to_string(runs));
            return 0;
        });
        QCOMPARE(child.status, 0);
        qInfo("%s damaged journals read", child.output.c_str());
    }

    // Journals are not trusted for what they name: a temporary name that is
    // no plain name with the program's prefix is never removed, so a start
    // of any task deletes nothing outside the folder of the file.
    void temporaryNamesStayInTheirFolder()
    {
        const std::string task = m_logs + "/20240103_000000";
        QVERIFY(ForceDirectories(task));
        Put(m_root + "outside/precious.txt", "keep");
        Put(m_root + "tree/a.txt", "abc");
        Put(m_root + "tree/plain.txt", "keep too");
        {
            TJournalWriter journal(task + "/replace.journal");
            for (const char* temp : {"../outside/precious.txt", "plain.txt"}) {
                TJournalEntry entry;
                entry.path = m_root + "tree/a.txt";
                entry.tempName = temp;
                const TKept old("");
                journal.AddEntry(entry, &old.data);
            }
        }
        int exitCode = -1;
        Runner({"--mode", "find", "--folder", QString::fromStdString(m_root + "tree"), "--encoding", "0", "--find",
                "abc", "--masks", "*.TXT|", "--logs", QString::fromStdString(m_logs)},
               &exitCode);
        QCOMPARE(exitCode, 0);
        QCOMPARE(Read(m_root + "outside/precious.txt"), QByteArray("keep"));
        QCOMPARE(Read(m_root + "tree/plain.txt"), QByteArray("keep too"));
    }

    // As root: a journal that another user made is not acted upon, whatever
    // it names; the undo says why.
    void foreignJournalIsNotUsed()
    {
        if (::geteuid() != 0)
            QSKIP("needs root: the journal must belong to another user than the one who runs the undo");
        const std::string task = m_logs + "/20240104_000000";
        QVERIFY(ForceDirectories(task));
        Write(m_root + "victim.txt", "secret");
        QCOMPARE(::chmod((m_root + "victim.txt").c_str(), 0644), 0);
        {
            TJournalWriter journal(task + "/replace.journal");
            TJournalEntry entry = EntryOf(m_root + "victim.txt", "evil", "secret");
            entry.mode = S_IFREG | 04777;
            entry.uid = 0;
            const TKept old("evil");
            journal.AddEntry(entry, &old.data);
            journal.Close();
        }
        QCOMPARE(::chown(task.c_str(), 65534, 65534), 0);
        QCOMPARE(::chown((task + "/replace.journal").c_str(), 65534, 65534), 0);
        const TUndoRun undo = Undo(task);
        QVERIFY2(QString::fromStdString(undo.error).contains("属于其他用户"), undo.error.c_str());
        QCOMPARE(Read(m_root + "victim.txt"), QByteArray("secret"));
        QCOMPARE(Mode(m_root + "victim.txt"), mode_t(0644));
    }

    // An undo gives a set-ID bit back only to a file that belongs to the
    // owner recorded with it: as a normal user, whose file cannot be given to
    // root, the bit stays off.
    void setIdBitOnlyForItsOwner()
    {
        const std::string task = m_logs + "/20240105_000000";
        QVERIFY(ForceDirectories(task));
        if (::geteuid() == 0) {
            QCOMPARE(::chown(m_logs.c_str(), 65534, 65534), 0);
            QCOMPARE(::chown(task.c_str(), 65534, 65534), 0);
        }
        const TChildResult child = RunInChild([&](int out) {
            if (::geteuid() == 0 && !BecomeNobody())
                return kChildCannot;
            const std::string path = m_root + "tool.sh";
            {
                QFile file(QString::fromStdString(path));
                if (!file.open(QIODevice::WriteOnly) || file.write("new") != 3)
                    return 1;
            }
            ::chmod(path.c_str(), 0755);
            {
                TJournalWriter journal(task + "/replace.journal");
                TJournalEntry entry = EntryOf(path, "old", "new");
                entry.mode = S_IFREG | 04755;
                entry.uid = 0;
                const TKept old("old");
                journal.AddEntry(entry, &old.data);
                journal.Close();
            }
            const TUndoCounts counts = RunUndo(task);
            struct stat st {};
            ::stat(path.c_str(), &st);
            WriteAll(out, std::to_string(counts.restored) + " " + std::to_string(st.st_mode & 07777) + " "
                              + ReadFileBytes(path));
            return 0;
        });
        if (child.status == kChildCannot)
            QSKIP("cannot run as another user than root here");
        QCOMPARE(child.status, 0);
        QCOMPARE(QString::fromStdString(child.output), QString("1 %1 old").arg(0755));
    }

    // The runner refuses a logs folder that another user made (a predictable
    // name in /tmp) or that others may write.
    void runnerRefusesForeignLogsFolder()
    {
        std::string foreign = "/";
        if (::geteuid() == 0) {
            foreign = m_root + "made-by-another";
            QVERIFY(ForceDirectories(foreign));
            QCOMPARE(::chown(foreign.c_str(), 65534, 65534), 0);
        }
        const std::string open = m_root + "open-to-all";
        QVERIFY(ForceDirectories(open));
        QCOMPARE(::chmod(open.c_str(), 0777), 0);
        for (const std::string& logs : {foreign, open}) {
            int exitCode = -1;
            QString errors;
            Runner({"--mode", "find", "--folder", QString::fromStdString(m_root), "--encoding", "0", "--find", "abc",
                    "--masks", "*.TXT|", "--logs", QString::fromStdString(logs)},
                   &exitCode, &errors);
            QCOMPARE(exitCode, 2);
            QVERIFY2(errors.contains("refused"), qPrintable(errors));
        }
        QVERIFY(QDir(QString::fromStdString(open)).isEmpty());
    }

    // A cut-off write of a big file: the start-up scan reads the journal's
    // records only and the recovery compares and writes in pieces, so memory
    // stays far below the file's size. A file that cannot be handled now is
    // named, its entry stays open, and the runner's --recover says so with
    // status 1.
    void recoveryOfABigFileInBoundedMemory()
    {
        constexpr int kMegabytes = 96;
        std::string original(kMegabytes << 20, 'o'), written(kMegabytes << 20, 'n');
        for (std::size_t at = 0; at < original.size(); at += 4096)
            original[at] = 'x';
        {
            QFile file(QString::fromStdString(m_root + "big.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(written.data(), std::int64_t(written.size() / 2)), std::int64_t(written.size() / 2));
            QCOMPARE(file.write(original.data() + original.size() / 2, std::int64_t(original.size() / 2)),
                     std::int64_t(original.size() / 2));
        }
        const std::string task = m_logs + "/20240106_000000";
        QVERIFY(ForceDirectories(task));
        {
            TJournalWriter journal(task + "/replace.journal");
            for (const std::string& path : {m_root + "big.txt", m_root + "gone/missing.txt"}) {
                TJournalEntry entry = EntryOf(path, original, written);
                TJournalPacking packedOld, packedNew;
                const std::string_view old[] = {original}, now[] = {written};
                packedOld.Pack(old);
                packedNew.Pack(now);
                const TJournalData oldData = packedOld.Data();
                journal.AddEntry(entry, &oldData);
                journal.AddInPlace(entry.id, packedNew.Data());
            }
        }
        written = std::string();
        const TChildResult child = RunInChild([&](int out) {
            const long before = StatusKilobytes("VmRSS:");
            const TRecoveryScan scan = ScanInterruptedWrites(m_logs);
            const TRecoveryResult result = RecoverInterruptedWrites(scan.interrupted);
            const long peak = StatusKilobytes("VmHWM:");
            WriteAll(out, std::to_string(result.restored) + " " + std::to_string((peak - before) / 1024) + " "
                              + std::to_string(scan.unavailable.size()) + " " + BuildRecoveryNotice(scan));
            return 0;
        });
        QCOMPARE(child.status, 0);
        const QStringList fields = QString::fromStdString(child.output).split(' ');
        QCOMPARE(fields.value(0), QString("1"));
        QVERIFY2(fields.value(1).toInt() < 64, qPrintable(QString("peak %1 MB").arg(fields.value(1))));
        QCOMPARE(fields.value(2), QString("1"));
        QVERIFY(QString::fromStdString(child.output).contains(QString::fromStdString(m_root + "gone/missing.txt")));
        QCOMPARE(Read(m_root + "big.txt"), QByteArray::fromStdString(original));

        int exitCode = -1;
        QString errors;
        Runner({"--recover", "--logs", QString::fromStdString(m_logs)}, &exitCode, &errors);
        QCOMPARE(exitCode, 1);
        QVERIFY2(errors.contains(QString::fromStdString(m_root + "gone/missing.txt")), qPrintable(errors));
    }

    // The journal keeps the originals compressed, and an undo that renames
    // keeps none: a tree of text needs a fraction of its size in the logs
    // folder.
    void journalsKeepLittle()
    {
        std::int64_t total = 0;
        for (int i = 0; i < 20; ++i) {
            QByteArray text;
            for (int line = 0; line < 2000; ++line)
                text += "abc line " + QByteArray::number(line % 97) + " of some text that repeats\n";
            Write(m_root + "f" + std::to_string(i) + ".txt", text);
            total += text.size();
        }
        const std::string folder = RunTask(ReplaceRequest(m_root, "abc", "xyz"), m_logs);
        const std::int64_t journal = QFileInfo(QString::fromStdString(folder + "/replace.journal")).size();
        QVERIFY2(journal < total / 4, qPrintable(QString("%1 of %2 bytes").arg(journal).arg(total)));
        QCOMPARE(RunUndo(folder).restored, 20);
        const std::int64_t undo = QFileInfo(QString::fromStdString(folder + "/undo.journal")).size();
        QVERIFY2(undo < total / 50, qPrintable(QString("%1 of %2 bytes").arg(undo).arg(total)));
    }

    // Before a replace writes its journal, and before an undo, the room it
    // may need is compared with the free room of the logs folder (a small
    // file system of its own here), and the user is asked; a No stops it
    // before any file is written.
    void roomIsAskedFor()
    {
        for (int i = 0; i < 4; ++i)
            Write(m_root + "f" + std::to_string(i) + ".txt", Text(200000, 10 + unsigned(i)));
        const std::string smallLogs = m_logs + "/small";
        QVERIFY(ForceDirectories(smallLogs));
        const TChildResult child = RunInChild([&](int out) {
            if (!MountSmallTmpfs(smallLogs, 256))
                return kChildCannot;
            std::string report;
            TCallQueue queue;
            InstallMainThreadDispatcher(&queue);
            TTaskRun run(ReplaceRequest(m_root, "abc", "xyz"), smallLogs);
            run.SetRoomQuestionCallBack([&](std::uint64_t needed, std::uint64_t free) {
                report += "asked " + std::to_string(needed >= 800000 && free < 300000) + "|";
                return false;
            });
            bool done = false;
            run.SetCheckCompletedCallBack([&] { done = true; });
            run.Start();
            queue.RunUntil([&] { return done; });
            report += std::to_string(run.Counts().replaced) + "|" + std::to_string(run.StopRequested());
            WriteAll(out, report);
            return 0;
        });
        if (child.status == kChildCannot)
            QSKIP("no file system of its own can be mounted here");
        QCOMPARE(child.status, 0);
        QCOMPARE(QString::fromStdString(child.output), QString("asked 1|0|1"));
        QCOMPARE(Read(m_root + "f0.txt"), Text(200000, 10));

        // An undo of files written in place keeps their bytes twice.
        for (int i = 0; i < 4; ++i) {
            const std::string name = m_root + "f" + std::to_string(i) + ".txt";
            QCOMPARE(::link(name.c_str(), (name + ".also").c_str()), 0);
        }
        const std::string folder = RunTask(ReplaceRequest(m_root, "abc", "xyz"), m_logs);
        const TChildResult undo = RunInChild([&](int out) {
            if (!MountSmallTmpfs(smallLogs, 1024))
                return kChildCannot;
            const std::string copy = smallLogs + "/task";
            if (std::system(("cp -r '" + folder + "' '" + copy + "'").c_str()) != 0)
                return 1;
            std::string report;
            const TUndoRun outcome = Undo(copy, [&](std::uint64_t needed, std::uint64_t free) {
                report += "asked " + std::to_string(needed >= 1600000 && free < 800000) + "|";
                return false;
            });
            WriteAll(out, report + std::to_string(outcome.counts.restored));
            return 0;
        });
        QCOMPARE(undo.status, 0);
        QCOMPARE(QString::fromStdString(undo.output), QString("asked 1|0"));
        QVERIFY(Read(m_root + "f0.txt").startsWith("xyz"));
    }

    // The undo result file is made before the first file is touched and
    // names every file: an undo whose disk fills up (every write fails from
    // the first one of its journal's data on) still leaves it.
    void undoResultFileWrittenFirst()
    {
        for (int i = 0; i < 3; ++i) {
            const std::string name = m_root + "f" + std::to_string(i) + ".txt";
            Write(name, Text(5000, 20 + unsigned(i)));
            QCOMPARE(::link(name.c_str(), (name + ".also").c_str()), 0);
        }
        const std::string folder = RunTask(ReplaceRequest(m_root, "abc", "xyz"), m_logs);
        const TChildResult child = RunInChild([&](int out) {
            auto full = std::make_shared<std::atomic<bool>>(false);
            const std::string journal = folder + "/undo.journal";
            FileLayerFaults().hook = [journal, full](TFileOperation operation, const std::string& path) {
                if (operation != TFileOperation::Write && operation != TFileOperation::WriteInPlace)
                    return 0;
                // The journal's header and entries fit; its first data do not.
                if (path == journal && !*full) {
                    static int writes = 0;
                    if (++writes > 2)
                        *full = true;
                }
                return *full ? ENOSPC : 0;
            };
            const TUndoRun outcome = Undo(folder);
            WriteAll(out, outcome.resultFile);
            return outcome.counts.restored == 0 ? 0 : 1;
        });
        QCOMPARE(child.status, 0);
        QCOMPARE(child.output, folder + "/undo.txt");
        const QString lines = QString::fromUtf8(Read(child.output));
        for (int i = 0; i < 3; ++i)
            QVERIFY2(lines.contains(QString::fromStdString(m_root + "f" + std::to_string(i) + ".txt")), qPrintable(lines));
        for (int i = 0; i < 3; ++i)
            QVERIFY(Read(m_root + "f" + std::to_string(i) + ".txt").startsWith("xyz"));
    }

    // A second undo of a task while one runs is refused at once, with a
    // clear message, and takes no result file.
    void secondUndoIsRefused()
    {
        Write(m_root + "a.txt", "abc");
        const std::string folder = RunTask(ReplaceRequest(m_root, "abc", "xyz"), m_logs);
        TJournalWriter running(folder + "/undo.journal");
        const TUndoRun undo = Undo(folder);
        QCOMPARE(undo.error, std::string("该任务正在撤销中"));
        QVERIFY(undo.resultFile.empty());
        QCOMPARE(undo.counts.failed, 0);
        QCOMPARE(Read(m_root + "a.txt"), QByteArray("xyz\n"));
        QVERIFY(!QFileInfo::exists(QString::fromStdString(folder + "/undo.txt")));
    }

    // A recovery cut off in its turn (in a folder that refuses the rename
    // over the file) leaves no backup file behind, and the next recovery
    // puts the original back.
    void recoveryCutOffLeavesNothingBehind()
    {
        const QByteArray a = Text(30000, 30);
        Write(m_root + "a.txt", a);
        QVERIFY(!CutOffTask(ReplaceRequest(m_root, "abc", "XYZW"), m_logs, m_root + "a.txt").empty());
        const TChildResult child = RunInChild([&](int) {
            FileLayerFaults().renameOver = EPERM;
            KillHalfWayThrough(m_root + "a.txt");
            RecoverInterruptedWrites(ScanInterruptedWrites(m_logs).interrupted);
            return 0;
        });
        QCOMPARE(child.status, -1);
        QVERIFY(TemporaryFiles(QString::fromStdString(m_root)).isEmpty());
        const TRecoveryScan scan = ScanInterruptedWrites(m_logs);
        QCOMPARE(scan.interrupted.size(), std::size_t(1));
        QCOMPARE(RecoverInterruptedWrites(scan.interrupted).restored, 1);
        QCOMPARE(Read(m_root + "a.txt"), a);
    }

    // Journals of the earlier format (version 1: no task folder, no folder
    // identities, originals as they are) are still undone.
    void readsVersion1Journals()
    {
        Write(m_root + "a.txt", "new text");
        struct stat st {};
        QCOMPARE(::stat((m_root + "a.txt").c_str(), &st), 0);
        auto record = [](char type, const QByteArray& meta, const QByteArray& data) {
            QByteArray head("ZREC", 4);
            head += type;
            head += QByteArray(3, '\0');
            const std::uint32_t metaSize = static_cast<std::uint32_t>(meta.size());
            const std::uint64_t dataSize = static_cast<std::uint64_t>(data.size());
            head += QByteArray(reinterpret_cast<const char*>(&metaSize), 4);
            head += QByteArray(reinterpret_cast<const char*>(&dataSize), 8);
            const std::uint64_t sum = XXH3_64bits((head + meta).constData(), static_cast<std::size_t>(head.size() + meta.size()));
            return head + meta + QByteArray(reinterpret_cast<const char*>(&sum), 8) + data;
        };
        auto put = [](QByteArray& bytes, auto value) { bytes += QByteArray(reinterpret_cast<const char*>(&value), sizeof value); };
        auto hash = [&](QByteArray& bytes, const char* text) {
            const TContentHash h = HashContent(text);
            put(bytes, h.low);
            put(bytes, h.high);
        };
        QByteArray meta;
        put(meta, std::uint32_t{1});
        put(meta, std::uint64_t(st.st_dev));
        put(meta, std::uint64_t(st.st_ino));
        put(meta, std::uint32_t(st.st_mode));
        put(meta, std::uint32_t(st.st_uid));
        put(meta, std::uint32_t(st.st_gid));
        put(meta, std::uint64_t{8});
        for (int i = 0; i < 4; ++i)
            put(meta, std::int64_t{0});
        hash(meta, "old text");
        hash(meta, "new text");
        put(meta, std::uint64_t{8});
        const QByteArray path = QByteArray::fromStdString(m_root + "a.txt");
        put(meta, std::uint32_t(path.size()));
        meta += path;
        put(meta, std::uint32_t{0});
        QByteArray journal("ZERAFIN-JOURNAL\n", 16);
        put(journal, std::uint32_t{1});
        put(journal, std::uint32_t{0});
        put(journal, std::uint64_t{0});
        journal += record('F', meta, "old text");
        journal += record('D', QByteArray("\x01\0\0\0\x01", 5), {});
        journal += record('E', {}, {});
        const std::string task = m_logs + "/20230101_000000";
        QVERIFY(ForceDirectories(task));
        Write(task + "/replace.journal", journal);
        QCOMPARE(::chmod((task + "/replace.journal").c_str(), 0600), 0);
        // An undo of that version ran before, and ended: the next undo takes
        // a journal of the new version in its place.
        QByteArray undoJournal = journal.left(32);
        undoJournal += record('E', {}, {});
        Write(task + "/undo.journal", undoJournal);
        QCOMPARE(::chmod((task + "/undo.journal").c_str(), 0600), 0);
        const TUndoRun undo = Undo(task);
        QVERIFY2(undo.error.empty(), undo.error.c_str());
        QCOMPARE(undo.counts.restored, 1);
        QCOMPARE(Read(m_root + "a.txt"), QByteArray("old text"));
        QCOMPARE(TJournalReader(task + "/undo.journal").Contents().version, kJournalVersion);
        QVERIFY(JournalEndedCleanly(task + "/undo.journal"));
    }

    // A file reached through a link to another file system (a tmpfs) is
    // rewritten in its own folder there, and that file system is flushed
    // before the rename, the journal with it where it lies elsewhere: seen
    // with strace.
    void flushesTheFileSystemOfTheRename()
    {
        if (QStandardPaths::findExecutable("strace").isEmpty())
            QSKIP("strace (Debian package strace) is not installed");
        struct statfs fs {};
        if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994)
            QSKIP("/dev/shm is no tmpfs here");
        QTemporaryDir other("/dev/shm/zerafin-test-XXXXXX");
        QVERIFY(other.isValid());
        const std::string target = other.path().toStdString() + "/target.txt";
        Write(target, "abc");
        QCOMPARE(::symlink(target.c_str(), (m_root + "link.txt").c_str()), 0);
        const QString log = QString::fromStdString(m_logs) + "/strace.log";
        QProcess strace;
        strace.start("strace", {"-f", "-y", "-qq", "-e", "trace=syncfs,fdatasync,rename,renameat,renameat2", "-o", log,
                                QStringLiteral(ZERAFIN_TASK), "--mode", "replace", "--folder",
                                QString::fromStdString(m_root), "--encoding", "0", "--find", "abc", "--replace", "xyz",
                                "--masks", "*.TXT|", "--logs", QString::fromStdString(m_logs)});
        QVERIFY(strace.waitForFinished(120000));
        if (strace.exitCode() != 0 && Read(target) == "abc")
            QSKIP("strace cannot trace here");
        QCOMPARE(Read(target), QByteArray("xyz\n"));
        struct stat st {};
        QCOMPARE(::lstat((m_root + "link.txt").c_str(), &st), 0);
        QVERIFY(S_ISLNK(st.st_mode));
        const QStringList lines = QString::fromUtf8(Read(log)).split('\n');
        int rename = -1, flush = -1, journal = -1;
        for (int i = 0; i < lines.size(); ++i) {
            if (rename < 0 && lines[i].contains("rename") && lines[i].contains("target.txt"))
                rename = i;
            if (flush < 0 && lines[i].contains("syncfs(") && lines[i].contains(other.path()))
                flush = i;
            if (journal < 0 && lines[i].contains("fdatasync(") && lines[i].contains("replace.journal"))
                journal = i;
        }
        QVERIFY2(rename >= 0 && lines[rename].contains(other.path()), qPrintable(lines.join('\n')));
        QVERIFY2(flush >= 0 && flush < rename, qPrintable(lines.join('\n')));
        QVERIFY2(journal >= 0 && journal < rename, qPrintable(lines.join('\n')));
    }
};

QTEST_APPLESS_MAIN(TestJournal)
#include "tst_journal.moc"
