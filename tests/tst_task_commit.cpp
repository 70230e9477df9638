#include "task_test.h"

// The rewrites of a replace: what a rewritten file keeps, and what a
// failure, a full disk, missing rights or a file system's refusals leave.
class TestTaskCommit : public QObject, private TTaskTestFolders
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8")); }
    void init() { MakeFolders(); }
    void cleanup() { RemoveFolders(); }

    void replace_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<TEncodingKind>("forced");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<QByteArray>("replace");
        QTest::addColumn<QByteArray>("expected"); // the file afterwards
        QTest::addColumn<QByteArray>("result");   // 成功, 失败 or empty for no record

        QTest::newRow("CR LF, no final break")
            << QByteArray("abc\r\nline\r\nABC") << ekNone << QByteArray("abc") << QByteArray("xyz")
            << QByteArray("xyz\nline\nxyz\n") << QByteArray("成功");
        // Line breaks are unified before the replacement, so an emptied last
        // line stays a line, and CR and LF that meet become two breaks.
        QTest::newRow("last line emptied, no final break")
            << QByteArray("<?php echo 1;\n?>") << ekNone << QByteArray("?>") << QByteArray("")
            << QByteArray("<?php echo 1;\n\n") << QByteArray("成功");
        QTest::newRow("last line emptied") << QByteArray("a\nb") << ekNone << QByteArray("b") << QByteArray("")
                                           << QByteArray("a\n\n") << QByteArray("成功");
        QTest::newRow("replacement ends in CR before CR LF")
            << QByteArray("ab\r\ncd\r\n") << ekNone << QByteArray("ab") << QByteArray("x\r") << QByteArray("x\ncd\n")
            << QByteArray("成功");
        QTest::newRow("LF in place of the text after a CR")
            << QByteArray("a\rb") << ekNone << QByteArray("b") << QByteArray("\n") << QByteArray("a\n\n\n")
            << QByteArray("成功");
        QTest::newRow("not found: untouched") << QByteArray("other\r\n") << ekNone << QByteArray("abc")
                                              << QByteArray("x") << QByteArray("other\r\n") << QByteArray();
        QTest::newRow("mark kept") << QByteArray("\xEF\xBB\xBF"
                                                 "a abc")
                                   << ekNone << QByteArray("abc") << QByteArray("中")
                                   << QByteArray("\xEF\xBB\xBF"
                                                 "a 中\n")
                                   << QByteArray("成功");
        QTest::newRow("forced with-mark kind, file without")
            << QByteArray("abc") << ekUtf8Bom << QByteArray("b") << QByteArray("") << QByteArray("ac\n")
            << QByteArray("成功");
        QTest::newRow("UTF-16LE") << QByteArray("\xFF\xFE"
                                                "a\0b\0\r\0\n\0",
                                                10)
                                  << ekNone << QByteArray("B") << QByteArray("中")
                                  << QByteArray("\xFF\xFE"
                                                "a\0\x2D\x4E\n\0",
                                                8)
                                  << QByteArray("成功");
        QTest::newRow("forced UTF-16BE without mark")
            << QByteArray("\0a\0b", 4) << ekUtf16BE << QByteArray("a") << QByteArray("x") << QByteArray("\0x\0b\0\n", 6)
            << QByteArray("成功");
        QTest::newRow("GBK") << QByteArray("\xD6\xD0 abc") << ekNone << QByteArray("ABC") << QByteArray("文")
                             << QByteArray("\xD6\xD0 \xCE\xC4\n") << QByteArray("成功");
        QTest::newRow("every letter folds") << QByteArray("é É abc") << ekUtf8NoBom << QByteArray("é")
                                            << QByteArray("e") << QByteArray("e e abc\n") << QByteArray("成功");
        QTest::newRow("undecodable GBK kept") << QByteArray("abc\xFF") << ekAnsi << QByteArray("abc") << QByteArray("x")
                                              << QByteArray("abc\xFF") << QByteArray("失败");
        QTest::newRow("binary kept") << QByteArray("abc\0def", 7) << ekUtf8NoBom << QByteArray("abc") << QByteArray("x")
                                     << QByteArray("abc\0def", 7) << QByteArray("失败");
        QTest::newRow("GBK cannot hold the replacement") << QByteArray("abc") << ekAnsi << QByteArray("abc")
                                                         << QByteArray("😀") << QByteArray("abc") << QByteArray("失败");
    }
    void replace()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(TEncodingKind, forced);
        QFETCH(QByteArray, find);
        QFETCH(QByteArray, replace);
        QFETCH(QByteArray, expected);
        QFETCH(QByteArray, result);
        Put(m_root, "f.txt", bytes);
        TTaskRequest request = Request(m_root, pmReplace, S(find), S(replace));
        request.forcedKind = forced;
        const TOutcome outcome = RunTask(request, m_logs);
        QCOMPARE(Get(m_root + "f.txt"), expected);
        QCOMPARE(outcome.view.rows.size(), std::size_t(result.isEmpty() ? 0 : 1));
        if (result.isEmpty())
            return;
        const TResultRecord& row = outcome.view.rows[0];
        QCOMPARE(QByteArray(ResultOutcomeText(row.outcome)), result);
        const bool failed = result == "失败";
        QCOMPARE(row.reason.empty(), !failed);
        QCOMPARE(outcome.counts.replaced, failed ? 0 : 1);
        QCOMPARE(outcome.counts.failed, failed ? 1 : 0);
        const std::string line = outcome.Page(1).at(0);
        QCOMPARE(ParseResultLine(line, pmReplace).reason, row.reason);
        QVERIFY(line.starts_with("1|" + result.toStdString() + "|"));
        // Nothing is left behind in the folder.
        QCOMPARE(QDir(QString::fromStdString(m_root)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"f.txt"});
    }

    void replaceKeepsPermissions()
    {
        Put(m_root, "private.txt", "abc");
        Put(m_root, "script.txt", "abc");
        QCOMPARE(::chmod((m_root + "private.txt").c_str(), 0600), 0);
        QCOMPARE(::chmod((m_root + "script.txt").c_str(), 0754), 0);
        const TOutcome outcome = RunTask(Request(m_root, pmReplace, "abc", "x"), m_logs);
        QCOMPARE(outcome.counts.replaced, 2);
        struct stat st
        {
        };
        QCOMPARE(::stat((m_root + "private.txt").c_str(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        QCOMPARE(::stat((m_root + "script.txt").c_str(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0754));
        QCOMPARE(Get(m_root + "script.txt"), QByteArray("x\n"));

        // Extended attributes (ACLs among them) stay too.
        Put(m_root, "tagged.txt", "abc");
        if (::setxattr((m_root + "tagged.txt").c_str(), "user.zerafin", "kept", 4, 0) != 0)
            QSKIP("this file system keeps no user attributes");
        QCOMPARE(RunTask(Request(m_root, pmReplace, "abc", "y"), m_logs).counts.replaced, 1);
        char value[8] = {};
        QCOMPARE(::getxattr((m_root + "tagged.txt").c_str(), "user.zerafin", value, sizeof value), ssize_t(4));
        QCOMPARE(QByteArray(value), QByteArray("kept"));
        QCOMPARE(Get(m_root + "tagged.txt"), QByteArray("y\n"));
    }

    // Inode flags (chattr +A +d) stay on a rewritten file, whether a reader
    // wrote its new content to a file without a name or the committer wrote
    // it under a name of its own.
    void replaceKeepsInodeFlags_data()
    {
        QTest::addColumn<int>("tmpFile"); // errno for O_TMPFILE
        QTest::newRow("new file without a name") << 0;
        QTest::newRow("new file with a name") << EOPNOTSUPP;
    }
    void replaceKeepsInodeFlags()
    {
        QFETCH(int, tmpFile);
        const std::string path = m_root + "flags.txt";
        Put(m_root, "flags.txt", "abc");
        constexpr int kFlags = FS_NOATIME_FL | FS_NODUMP_FL;
        {
            const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            int flags = 0;
            if (::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0)
                QSKIP("this file system has no inode flags");
            flags |= kFlags;
            if (::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) != 0)
                QSKIP("this file system has no inode flags A and d (chattr)");
        }
        struct stat st
        {
        };
        QCOMPARE(::stat(path.c_str(), &st), 0);
        const ino_t inode = st.st_ino;
        FileLayerFaults().tmpFile = tmpFile;
        const TOutcome outcome = RunTask(Request(m_root, pmReplace, "abc", "xyz"), m_logs);
        FileLayerFaults().tmpFile = 0;
        QCOMPARE(outcome.counts.replaced, 1);
        QCOMPARE(::stat(path.c_str(), &st), 0);
        QVERIFY(st.st_ino != inode); // a new file took its place
        const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        int flags = 0;
        QCOMPARE(::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags), 0);
        QCOMPARE(flags & kFlags, kFlags);
        QCOMPARE(Get(path), QByteArray("xyz\n"));
    }

    // A file reached through links is changed once, whatever the order of
    // the listing: "abc" becomes "abcabc", never "abcabcabcabc". A symbolic
    // link stays a link and its target is rewritten, also where it leads out
    // of the folder.
    void replaceThroughLinksOnce()
    {
        Put(m_root, "real.txt", "abc");
        Put(m_root, "dir/inner.txt", "abc");
        QCOMPARE(::symlink("real.txt", (m_root + "link.txt").c_str()), 0);
        QCOMPARE(::symlink("dir", (m_root + "alias").c_str()), 0);
        Put(m_dir->path().toStdString(), "/outside.txt", "abc");
        QCOMPARE(::symlink("../outside.txt", (m_root + "out.txt").c_str()), 0);

        const TOutcome outcome = RunTask(Request(m_root, pmReplace, "abc", "abcabc"), m_logs);
        QCOMPARE(Get(m_root + "real.txt"), QByteArray("abcabc\n"));
        QCOMPARE(Get(m_root + "link.txt"), QByteArray("abcabc\n"));
        QCOMPARE(Get(m_root + "dir/inner.txt"), QByteArray("abcabc\n"));
        QCOMPARE(Get(m_dir->path().toStdString() + "/outside.txt"), QByteArray("abcabc\n"));
        for (const char* link : {"link.txt", "out.txt", "alias"}) {
            struct stat st
            {
            };
            QCOMPARE(::lstat((m_root + link).c_str(), &st), 0);
            QVERIFY2(S_ISLNK(st.st_mode), link);
        }
        QCOMPARE(outcome.counts.found, outcome.counts.replaced + outcome.counts.failed);
    }

    // A rewrite that cannot be completed leaves the file as it was and
    // records why: when the journal cannot take the original bytes the file
    // is not rewritten at all. The limit lives in a child process only.
    void failedWriteLeavesTheFile_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("replace");
        QTest::addColumn<QByteArray>("reason");
        // Printable bytes that compression cannot bring under the limit.
        QByteArray noise(20000, ' ');
        std::mt19937 random(7);
        for (char& c : noise)
            c = static_cast<char>(' ' + random() % 95);
        QTest::newRow("journal cannot hold the original")
            << noise + "abc" << QByteArray("x") << QByteArray("无法写入撤销记录");
        QTest::newRow("new content too big") << QByteArray("abc") << QByteArray(20000, 'z') << QByteArray("写入失败");
    }
    void failedWriteLeavesTheFile()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, replace);
        QFETCH(QByteArray, reason);
        Put(m_root, "big.txt", bytes);
        const TTaskRequest request = Request(m_root, pmReplace, "abc", S(replace));
        const TChildResult child = RunInChild([&](int out) {
            if (!LimitFileSize(8192))
                return kChildCannot;
            const TOutcome outcome = RunTask(request, m_logs);
            WriteAll(out,
                     std::to_string(outcome.counts.failed) + "|" + ResultOutcomeText(outcome.view.rows.at(0).outcome)
                         + "|" + outcome.view.rows.at(0).reason);
            return 0;
        });
        QCOMPARE(child.status, 0);
        const QList<QByteArray> fields = QByteArray::fromStdString(child.output).split('|');
        QCOMPARE(fields.value(0), QByteArray("1"));
        QCOMPARE(fields.value(1), QByteArray("失败"));
        QVERIFY2(fields.value(2).startsWith(reason), fields.value(2).constData());
        QCOMPARE(Get(m_root + "big.txt"), bytes);
        QCOMPARE(QDir(QString::fromStdString(m_root)).entryList(QDir::Files | QDir::Hidden), QStringList{"big.txt"});
    }

    // In a folder that allows no new file the file is rewritten in place; if
    // that fails, its old bytes are put back. A file or folder that cannot be
    // read is passed over. This needs a user without rights over them: as
    // root, the task runs in a child process as "nobody"; limits stay in the
    // child either way.
    void withoutRights()
    {
        const std::string folder = m_root + "ro/";
        Put(m_root, "ro/ok.txt", "abc abc");
        Put(m_root, "ro/big.txt", QByteArray(20000, 'b') + "abc");
        Put(m_root, "ro/secret.txt", "abc");
        Put(m_root, "ro/closed/inner.txt", "abc");
        QCOMPARE(::chmod((folder + "ok.txt").c_str(), 0666), 0);
        QCOMPARE(::chmod((folder + "big.txt").c_str(), 0666), 0);
        QCOMPARE(::chmod((folder + "secret.txt").c_str(), 0), 0);
        QCOMPARE(::chmod((folder + "closed").c_str(), 0), 0);
        QCOMPARE(::chmod(folder.c_str(), 0555), 0);
        QCOMPARE(::chmod(m_dir->path().toStdString().c_str(), 0777), 0);

        const TChildResult child = RunInChild([&](int out) {
            if (::geteuid() == 0 && !BecomeNobody())
                return kChildCannot;
            if (!LimitFileSize(8192)) // big.txt cannot be written
                return kChildCannot;
            const TTaskCounts counts = RunTask(Request(folder, pmReplace, "abc", "xyz"), m_logs).counts;
            WriteAll(out, std::string(reinterpret_cast<const char*>(&counts), sizeof counts));
            return 0;
        });
        ::chmod(folder.c_str(), 0755);
        ::chmod((folder + "closed").c_str(), 0755);
        ::chmod((folder + "secret.txt").c_str(), 0644);
        QCOMPARE(child.status, 0);
        TTaskCounts counts;
        QCOMPARE(child.output.size(), sizeof counts);
        std::memcpy(&counts, child.output.data(), sizeof counts);
        QCOMPARE(counts.searched, 3); // the closed folder counts as empty
        QCOMPARE(counts.found, 2);    // the unreadable file is passed over
        QCOMPARE(counts.replaced, 1);
        QCOMPARE(counts.failed, 1);
        QCOMPARE(Get(folder + "ok.txt"), QByteArray("xyz xyz\n"));
        QCOMPARE(Get(folder + "big.txt"), QByteArray(20000, 'b') + "abc");
        QCOMPARE(Get(folder + "secret.txt"), QByteArray("abc"));
    }

    // A sticky folder lets a user write another user's file but not rename
    // over it: the file is written in place (its original kept in the
    // journal first) and keeps its owner; the undo puts it back the same way.
    // The real case needs root for the other user; the same refusal is also
    // put in through the file layer's seam.
    void stickyFolderWritesInPlace_data()
    {
        QTest::addColumn<bool>("real");
        QTest::newRow("sticky folder, another user's file") << true;
        QTest::newRow("rename refused with EPERM") << false;
    }
    void stickyFolderWritesInPlace()
    {
        QFETCH(bool, real);
        if (real && ::geteuid() != 0)
            QSKIP("needs root: the file must belong to another user than the one who runs the task");
        const std::string folder = m_root + "shared/";
        Put(m_root, "shared/theirs.txt", "abc\r\nmore abc");
        QCOMPARE(::chmod((folder + "theirs.txt").c_str(), 0666), 0);
        QCOMPARE(::chmod(folder.c_str(), 01777), 0);
        QCOMPARE(::chmod(m_dir->path().toStdString().c_str(), 0777), 0);
        struct stat before
        {
        };
        QCOMPARE(::stat((folder + "theirs.txt").c_str(), &before), 0);

        const TChildResult child = RunInChild([&](int out) {
            if (real && !BecomeNobody())
                return kChildCannot;
            if (!real)
                FileLayerFaults().renameOver = EPERM;
            const TOutcome outcome = RunTask(Request(folder, pmReplace, "abc", "xyz"), m_logs);
            std::string report = std::to_string(outcome.counts.replaced) + (outcome.canUndo ? "|undo" : "|no undo");
            report += "|" + QByteArray::fromStdString(ReadFileBytes(folder + "theirs.txt")).toStdString();
            TCallQueue queue;
            InstallMainThreadDispatcher(&queue);
            TThreadUndo undo(outcome.taskLogFolder);
            bool done = false;
            undo.SetCheckCompletedCallBack([&] { done = true; });
            undo.Start();
            queue.RunUntil([&] { return done; });
            report += "|" + std::to_string(undo.Counts().restored);
            WriteAll(out, report);
            return 0;
        });
        QCOMPARE(child.status, 0);
        QCOMPARE(QByteArray::fromStdString(child.output), QByteArray("1|undo|xyz\nmore xyz\n|1"));
        QCOMPARE(Get(folder + "theirs.txt"), QByteArray("abc\r\nmore abc"));
        struct stat after
        {
        };
        QCOMPARE(::stat((folder + "theirs.txt").c_str(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino); // written in place, never renamed
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(QDir(QString::fromStdString(folder)).entryList(QDir::Files | QDir::Hidden), QStringList{"theirs.txt"});
    }

    // File systems that refuse O_TMPFILE and RENAME_NOREPLACE (FUSE, NFS):
    // page files and rewrites still work, and a page file never replaces a
    // file of its name.
    void withoutTmpFileAndNoReplace()
    {
        Put(m_root, "a.txt", "hit");
        Put(m_root, "b.php", "hit hit");
        struct TFaults
        {
            TFaults()
            {
                FileLayerFaults().tmpFile = EOPNOTSUPP;
                FileLayerFaults().renameNoReplace = EINVAL;
            }
            ~TFaults()
            {
                FileLayerFaults().tmpFile = 0;
                FileLayerFaults().renameNoReplace = 0;
            }
        } faults;
        const TOutcome found = RunTask(Request(m_root, pmFind, "hit"), m_logs);
        QCOMPARE(found.counts.found, 2);
        QVERIFY2(found.pageError.empty(), found.pageError.c_str());
        QCOMPARE(found.Page(1).size(), std::size_t(2));
        QVERIFY_THROWS_EXCEPTION(TFileError, WriteResultPage(found.taskLogFolder, 1, {"other"}));
        QCOMPARE(found.Page(1).size(), std::size_t(2));

        const TOutcome replaced = RunTask(Request(m_root, pmReplace, "hit", "hat"), m_logs);
        QCOMPARE(replaced.counts.replaced, 2);
        QVERIFY(replaced.pageError.empty());
        QCOMPARE(Get(m_root + "b.php"), QByteArray("hat hat\n"));
        QCOMPARE(QDir(QString::fromStdString(m_root)).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{"a.txt", "b.php"}));
    }

    // On a nearly full disk every file still fits when the files before it
    // are committed first: 30 files of 50 KB with 150 KB free. The small disk
    // is a tmpfs mounted in a child process of its own.
    void fullDiskCommitsPendingFirst()
    {
        const std::string disk = m_root + "disk/";
        QVERIFY(ForceDirectories(disk));
        const QByteArray content = QByteArray(50 * 1024 - 4, 'a') + "abc\n";
        const TChildResult child = RunInChild([&](int out) {
            if (!MountSmallTmpfs(disk, 2048))
                return kChildCannot;
            for (int i = 0; i < 30; ++i) {
                FILE* file = std::fopen((disk + "f" + std::to_string(i) + ".txt").c_str(), "wb");
                if (!file || std::fwrite(content.constData(), 1, content.size(), file) != std::size_t(content.size()))
                    return 4;
                std::fclose(file);
            }
            struct statvfs fs
            {
            };
            if (::statvfs(disk.c_str(), &fs) != 0)
                return 4;
            const long long free = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_bsize);
            const std::string filler(static_cast<std::size_t>(free - 150 * 1024), 'f');
            FILE* file = std::fopen((disk + "filler.bin").c_str(), "wb");
            if (!file || std::fwrite(filler.data(), 1, filler.size(), file) != filler.size())
                return 4;
            std::fclose(file);
            const TOutcome outcome = RunTask(Request(disk, pmReplace, "abc", "xyz", "*.TXT|"), m_logs);
            int changed = 0;
            for (int i = 0; i < 30; ++i)
                changed += ReadFileBytes(disk + "f" + std::to_string(i) + ".txt").ends_with("xyz\n") ? 1 : 0;
            WriteAll(out,
                     std::to_string(outcome.counts.replaced) + "/" + std::to_string(outcome.counts.failed) + "/"
                         + std::to_string(changed));
            return 0;
        });
        if (child.status == kChildCannot)
            QSKIP("no tmpfs can be mounted here (neither root nor a user namespace)");
        QCOMPARE(child.status, 0);
        QCOMPARE(QByteArray::fromStdString(child.output), QByteArray("30/0/30"));
    }

    // An edit between read and rename that keeps the size and sets the
    // modification time back (touch -r, cp -p, rsync -t) changes the change
    // time: the file is not overwritten.
    void changeTimeCatchesRestoredEdit()
    {
        Put(m_root, "f.txt", "abc old");
        const std::string path = m_root + "f.txt";
        TFileReader reader(path);
        TRewriteJob job;
        job.folder = std::make_shared<const TFd>(OpenFolderOf(path, job.name));
        job.oldBytes.size = reader.ReadAll(job.oldBytes.buffer);
        job.old = reader.Stat();
        job.oldFd = reader.TakeFd();
        job.body = "xyz old\n";
        job.uid = job.old.st_uid;
        job.gid = job.old.st_gid;
        job.mode = job.old.st_mode;

        // Another program: same size, modification time put back.
        QTest::qSleep(20);
        Put(m_root, "f.txt", "abc new");
        const struct timespec times[2] = {job.old.st_atim, job.old.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

        std::vector<TResultRecord> records;
        {
            TRewriteCommitter committer(m_logs + "-journal", [&](TResultRecord&& record, TCommitStatus) {
                records.push_back(std::move(record));
            });
            TCommitItem item;
            item.record.path = path;
            item.job = std::move(job);
            committer.Add(std::move(item));
            committer.Finish();
        }
        QCOMPARE(records.size(), std::size_t(1));
        QCOMPARE(records[0].outcome, TResultOutcome::Failure);
        QVERIFY2(records[0].reason.find("被其他程序修改") != std::string::npos, records[0].reason.c_str());
        QCOMPARE(Get(path), QByteArray("abc new"));
    }

    // The new text of a big file is made in memory of its final size: the
    // file's bytes and its new bytes, never a copy of a text that grows. A
    // 64 MB file whose replacement is one byte longer. Peak memory is read
    // in a child process of its own.
    void replaceMemoryStaysBounded()
    {
        constexpr int kMegabytes = 64;
        QByteArray bytes(kMegabytes << 20, 'a');
        for (int at = 0; at + 3 < bytes.size(); at += 4096)
            std::memcpy(bytes.data() + at, "abc", 3);
        Put(m_root, "big.txt", bytes);
        bytes = QByteArray();
        // Files after the big one are read into the memory it leaves behind.
        for (int i = 0; i < 20; ++i)
            Put(m_root, "small" + std::to_string(i) + ".txt", "abc");
        const TMeasuredTask task = RunMeasured(Request(m_root, pmReplace, "abc", "abcd"), m_logs,
                                               &TTaskCounts::replaced);
        QCOMPARE(task.count, 21);
        QVERIFY(Get(m_root + "big.txt").startsWith("abcd"));
        if (!kMemoryFiguresHold)
            QSKIP("a sanitizer's own memory counts in the peak");
        // Bytes and new bytes: a little over twice the file; a growing copy
        // of the text would take three times.
        QVERIFY2(task.peakMegabytes < kMegabytes * 5 / 2, qPrintable(QString("peak %1 MB").arg(task.peakMegabytes)));
    }

    // Several readers over files reached twice (a folder reached through a
    // link, a symbolic and a hard link to a file): the same rewrites, counts
    // and records as with one reader.
    void replaceWithReadersOverFilesReachedTwice()
    {
        auto makeTree = [&](const std::string& root) {
            for (int i = 0; i < 40; ++i)
                Put(root, "dir/f" + std::to_string(i) + ".txt", "abc " + QByteArray::number(i));
            QCOMPARE(::symlink("dir", (root + "alias").c_str()), 0);
            QCOMPARE(::symlink("dir/f0.txt", (root + "link.txt").c_str()), 0);
            QCOMPARE(::link((root + "dir/f1.txt").c_str(), (root + "hard.txt").c_str()), 0);
        };
        const std::string a = m_root + "a/", b = m_root + "b/";
        makeTree(a);
        makeTree(b);
        const TOutcome one = RunTask(Request(a, pmReplace, "abc", "abcabc"), m_logs, {}, nullptr, 1);
        const TOutcome many = RunTask(Request(b, pmReplace, "abc", "abcabc"), m_logs, {}, nullptr, 6);
        QCOMPARE(many.counts.searched, one.counts.searched);
        QCOMPARE(many.counts.found, one.counts.found);
        QCOMPARE(many.counts.replaced, one.counts.replaced);
        QCOMPARE(many.counts.failed, 0);
        QCOMPARE(one.counts.failed, 0);
        // Each file once: the hard link is the same file, written in place
        // and still shared.
        QCOMPARE(one.counts.found, 40);
        struct stat hard
        {
        };
        QCOMPARE(::stat((b + "hard.txt").c_str(), &hard), 0);
        QCOMPARE(hard.st_nlink, nlink_t(2));
        for (const std::string name : {"dir/f0.txt", "dir/f1.txt", "dir/f39.txt", "hard.txt", "link.txt"}) {
            QCOMPARE(Get(b + name), Get(a + name));
            QVERIFY(Get(b + name).startsWith("abcabc "));
        }
        const std::vector<std::string> pageA = one.Page(1), pageB = many.Page(1);
        QCOMPARE(pageB.size(), pageA.size());
        for (std::size_t i = 0; i < pageA.size(); ++i) {
            std::string lineA = pageA[i], lineB = pageB[i];
            lineA.replace(lineA.find(a), a.size(), "ROOT/");
            lineB.replace(lineB.find(b), b.size(), "ROOT/");
            QCOMPARE(lineB, lineA);
        }
    }

    // What stops the committing that is not a file's own (here an error of
    // the sink) is thrown by Finish with its own message, for the task's
    // summary; the committer's thread never takes the process down.
    void committerReportsWhatStoppedIt()
    {
        const TChildResult child = RunInChild([&](int out) {
            TRewriteCommitter committer(m_logs + "/replace.journal", [](TResultRecord&&, TCommitStatus) {
                throw std::runtime_error("the sink broke");
            });
            TCommitItem item;
            item.record.path = m_root + "a.txt";
            item.record.outcome = TResultOutcome::Failure;
            committer.Add(std::move(item));
            try {
                committer.Finish();
            } catch (const std::runtime_error& error) {
                WriteAll(out, error.what());
                return 0;
            }
            return 1;
        });
        QCOMPARE(child.status, 0);
        QCOMPARE(child.output, std::string("the sink broke"));
    }
};

QTEST_APPLESS_MAIN(TestTaskCommit)
#include "tst_task_commit.moc"
