#include "journal_test.h"

// The undo of a replace: which files it puts back, the way it reaches them,
// what it keeps of their owners and bits, its result file, its room.
class TestUndo : public QObject, private TJournalTestFolders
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

    // Each rewrite of a chain frees the inode number of the file it replaced,
    // and a file made later may get it: the chain from the file a task wrote
    // to the file at its place now is still followed, whatever the order in
    // which the journals name the rewrites (a.txt: 10 -> 11 -> 12 by two
    // tasks, 12 -> 10 and 10 -> 13 by their undos).
    void laterRewritesFollowReusedInodeNumbers()
    {
        auto rewrite = [](std::uint64_t from, std::uint64_t to) {
            TJournalEntry entry;
            entry.path = "/tree/a.txt";
            entry.dev = entry.newDev = 7;
            entry.ino = from;
            entry.newIno = to;
            return entry;
        };
        const std::vector<TJournalEntry> rewrites{rewrite(10, 13), rewrite(10, 11), rewrite(11, 12), rewrite(12, 10)};
        for (std::size_t first = 0; first < rewrites.size(); ++first) {
            TLaterRewrites later;
            for (std::size_t i = 0; i < rewrites.size(); ++i)
                later.Add(rewrites[(first + i) % rewrites.size()]);
            QVERIFY(later.Leads("/tree/a.txt", {7, 10}, {7, 13}));
            QVERIFY(later.Leads("/tree/a.txt", {7, 11}, {7, 13}));
            QVERIFY(!later.Leads("/tree/a.txt", {7, 13}, {7, 10}));
            QVERIFY(!later.Leads("/tree/b.txt", {7, 10}, {7, 13}));
        }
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
        struct stat inner
        {
        };
        QCOMPARE(::stat((tree + "hard.txt").c_str(), &inner), 0);
        auto check = [&](const char* text) {
            struct stat st
            {
            };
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
            struct stat st
            {
            };
            ::stat(path.c_str(), &st);
            WriteAll(out,
                     std::to_string(counts.restored) + " " + std::to_string(st.st_mode & 07777) + " "
                         + ReadFileBytes(path));
            return 0;
        });
        if (child.status == kChildCannot)
            QSKIP("cannot run as another user than root here");
        QCOMPARE(child.status, 0);
        QCOMPARE(QString::fromStdString(child.output), QString("1 %1 old").arg(0755));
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
            QVERIFY2(lines.contains(QString::fromStdString(m_root + "f" + std::to_string(i) + ".txt")),
                     qPrintable(lines));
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

    // A file reached through a link to another file system (a tmpfs) is
    // rewritten in its own folder there, and that file system is flushed
    // before the rename, the journal with it where it lies elsewhere: seen
    // with strace.
    void flushesTheFileSystemOfTheRename()
    {
        if (QStandardPaths::findExecutable("strace").isEmpty())
            QSKIP("strace (Debian package strace) is not installed");
        struct statfs fs
        {
        };
        if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994)
            QSKIP("/dev/shm is no tmpfs here");
        QTemporaryDir other("/dev/shm/zerafin-test-XXXXXX");
        QVERIFY(other.isValid());
        const std::string target = other.path().toStdString() + "/target.txt";
        Write(target, "abc");
        QCOMPARE(::symlink(target.c_str(), (m_root + "link.txt").c_str()), 0);
        const QString log = QString::fromStdString(m_logs) + "/strace.log";
        QProcess strace;
        strace.start("strace",
                     {"-f",
                      "-y",
                      "-qq",
                      "-e",
                      "trace=syncfs,fdatasync,rename,renameat,renameat2",
                      "-o",
                      log,
                      QStringLiteral(ZERAFIN_TASK),
                      "--mode",
                      "replace",
                      "--folder",
                      QString::fromStdString(m_root),
                      "--encoding",
                      "0",
                      "--find",
                      "abc",
                      "--replace",
                      "xyz",
                      "--masks",
                      "*.TXT|",
                      "--logs",
                      QString::fromStdString(m_logs)});
        QVERIFY(strace.waitForFinished(120000));
        if (strace.exitCode() != 0 && Read(target) == "abc")
            QSKIP("strace cannot trace here");
        QCOMPARE(Read(target), QByteArray("xyz\n"));
        struct stat st
        {
        };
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

QTEST_APPLESS_MAIN(TestUndo)
#include "tst_undo.moc"
