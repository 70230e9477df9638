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

#include <sys/resource.h>

#include <clocale>
#include <csignal>
#include <dirent.h>
#include <sys/stat.h>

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

TUndoCounts RunUndo(const std::string& taskLogFolder, std::string* resultFile = nullptr)
{
    TCallQueue queue;
    InstallMainThreadDispatcher(&queue);
    TUndoCounts counts;
    {
        TThreadUndo undo(taskLogFolder);
        bool done = false;
        undo.SetCheckCompletedCallBack([&] { done = true; });
        undo.Start();
        queue.RunUntil([&] { return done; });
        counts = undo.Counts();
        if (resultFile)
            *resultFile = undo.ResultFile();
    }
    queue.ProcessPending();
    InstallMainThreadDispatcher(nullptr);
    return counts;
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

    QStringList Runner(const QStringList& arguments, int* exitCode = nullptr, QString* errors = nullptr)
    {
        QProcess runner;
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

    void init()
    {
        ++m_test;
        m_root = m_dir.filePath(QString("tree%1").arg(m_test)).toStdString() + "/";
        m_logs = m_dir.filePath(QString("logs%1").arg(m_test)).toStdString();
        QVERIFY(ForceDirectories(m_root));
        QVERIFY(ForceDirectories(m_logs));
        QCOMPARE(::chmod(m_root.c_str(), 0777), 0);
        QCOMPARE(::chmod(m_logs.c_str(), 0777), 0);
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
            writer.AddEntry(first, "old one");
            writer.AddOutcome(first.id, TJournalOutcome::Renamed);
            TJournalEntry second = first;
            second.path = "/srv/c.txt";
            writer.AddEntry(second, "old one");
            const std::string_view newBytes[] = {"new ", "one"};
            writer.AddInPlace(second.id, newBytes);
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
        QVERIFY(b.newBytesOffset.has_value());
        QCOMPARE(reader.NewBytes(b), std::string("new one"));

        {
            TJournalWriter again(path);
            QCOMPARE(QFileInfo(QString::fromStdString(path)).size(), size); // the torn record is cut off
            // A run that holds the journal makes it read as in use.
            QVERIFY(TJournalReader(path).InUse());
            TJournalEntry third = first;
            again.AddEntry(third, "x");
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

    // At the next start: a cut-off in-place write that nothing touched since
    // is offered and put back; one edited since is left alone; a temporary
    // file that the journal names is removed; the journal is then marked as
    // ended and not read again.
    void recoveryPutsBackOnlyWhatFits()
    {
        const std::string original(10000, 'o');
        const std::string written(8000, 'n');
        const std::string task = m_logs + "/20240315_093000";
        QVERIFY(ForceDirectories(task));
        Write(m_root + "cut.txt", QByteArray::fromStdString(written.substr(0, 3000) + original.substr(3000)));
        Write(m_root + "edited.txt", QByteArray::fromStdString(written.substr(0, 3000) + "X" + original.substr(3001)));
        Write(m_root + "whole.txt", QByteArray::fromStdString(written));
        Write(m_root + ".zerafin-left-over", "temporary");
        {
            TJournalWriter journal(task + "/replace.journal");
            for (const char* name : {"cut.txt", "edited.txt", "whole.txt"}) {
                TJournalEntry entry;
                entry.path = m_root + name;
                entry.size = original.size();
                entry.originalHash = HashContent(original);
                entry.newHash = HashContent(written);
                entry.newSize = written.size();
                if (std::string_view(name) == "cut.txt")
                    entry.tempName = ".zerafin-left-over";
                journal.AddEntry(entry, original);
                const std::string_view pieces[] = {written};
                journal.AddInPlace(entry.id, pieces);
            }
        }

        const TRecoveryScan scan = ScanInterruptedWrites(m_logs);
        QCOMPARE(scan.interrupted.size(), std::size_t(1));
        QCOMPARE(scan.interrupted[0].path, m_root + "cut.txt");
        QCOMPARE(scan.editedSince, 1);
        QCOMPARE(scan.temporaryFilesRemoved, 1);
        QVERIFY(QString::fromStdString(BuildRecoveryQuestion(scan)).contains("1个文件"));

        const TRecoveryResult result = RecoverInterruptedWrites(scan.interrupted);
        QCOMPARE(result.restored, 1);
        QVERIFY(result.failures.empty());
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
        Runner({"--recover", "--logs", QString::fromStdString(m_logs)}, &exitCode, &errors);
        QCOMPARE(exitCode, 0);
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
        QProcess task;
        task.start(QStringLiteral(ZERAFIN_TASK),
                   {"--mode", "replace", "--folder", QString::fromStdString(m_root), "--encoding", "0", "--find",
                    "abc", "--replace", "xyz", "--masks", "*.TXT|", "--match-case", "1", "--logs",
                    QString::fromStdString(m_logs)});
        QVERIFY(task.waitForStarted());
        // Kill once a few batches are committed.
        QString taskFolder;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 120000 && task.state() == QProcess::Running) {
            const QStringList folders = QDir(QString::fromStdString(m_logs)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            if (!folders.isEmpty()) {
                taskFolder = QString::fromStdString(m_logs) + "/" + folders.first();
                if (QFileInfo(taskFolder + "/replace.journal").size() > 200 * 150)
                    break;
            }
            QTest::qSleep(1);
        }
        ::kill(static_cast<pid_t>(task.processId()), SIGKILL);
        task.waitForFinished();
        QVERIFY(!taskFolder.isEmpty());

        int rewritten = 0;
        for (int i = 0; i < 3000; ++i) {
            const QByteArray now = Read(m_root + "d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt");
            const QByteArray number = QByteArray::number(i) + "\n";
            QVERIFY2(now == "abc " + number || now == "xyz " + number, now.constData());
            rewritten += now.startsWith("xyz") ? 1 : 0;
        }
        qInfo("%d of 3000 files were rewritten when the task was killed", rewritten);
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
};

QTEST_APPLESS_MAIN(TestJournal)
#include "tst_journal.moc"
