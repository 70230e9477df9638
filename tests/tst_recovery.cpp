#include "journal_test.h"

// Rewrites cut off by a kill, and their recovery at the next start; the
// headless runner's answers to what a task meets.
class TestRecovery : public QObject, private TJournalTestFolders
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8"));
        MakeCaseFolder();
    }
    void cleanupTestCase() { RemoveCaseFolder(); }
    void init() { MakeFolders(); }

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
        struct stat replaced
        {
        };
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
            ::execl(runner.c_str(), runner.c_str(), "--mode", "replace", "--folder", folder.c_str(), "--encoding", "0",
                    "--find", "abc", "--replace", "xyz", "--masks", "*.TXT|", "--match-case", "1", "--logs",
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
        const QStringList report = Runner({"--recover", "--logs", QString::fromStdString(m_logs)}, &exitCode, &errors,
                                          true);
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
        const QStringList output = Runner({"--mode", "find", "--folder", QString::fromStdString(m_root), "--encoding",
                                           "0", "--find", "hit", "--masks", "*.TXT|", "--logs",
                                           QString::fromStdString(m_logs) + "/file"},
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
        QStringList arguments{"--mode",     "replace",
                              "--folder",   QString::fromStdString(m_root),
                              "--encoding", "0",
                              "--find",     "abc",
                              "--replace",  "x",
                              "--masks",    "*.TXT|",
                              "--logs",     QString::fromStdString(m_logs)};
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
        rlimit limit{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 8192)
            QSKIP("the hard limit of open files is too low to raise the soft one");
        constexpr int kFolders = 1500;
        for (int i = 0; i < kFolders; ++i)
            Put(m_root + "d" + std::to_string(i) + "/index.txt", "foo\n");
        const rlimit low{256, limit.rlim_max};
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
            WriteAll(out,
                     std::to_string(result.restored) + " " + std::to_string((peak - before) / 1024) + " "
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
};

QTEST_APPLESS_MAIN(TestRecovery)
#include "tst_recovery.moc"
