#include "task_test.h"

// The readers of a find: what they read and test, in which order, within
// which memory, and how they stop.
class TestTaskReaders : public QObject, private TTaskTestFolders
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8")); }
    void init() { MakeFolders(); }
    void cleanup() { RemoveFolders(); }

    void find_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<TEncodingKind>("forced");
        QTest::addColumn<QByteArray>("kindName"); // empty: not found

        QTest::newRow("case folded") << QByteArray("xx ABC") << QByteArray("abc") << false << ekNone
                                     << QByteArray("ANSI");
        QTest::newRow("case matched") << QByteArray("xx ABC") << QByteArray("abc") << true << ekNone << QByteArray();
        QTest::newRow("only ASCII folds") << QByteArray("É") << QByteArray("é") << false << ekNone << QByteArray();
        QTest::newRow("empty file") << QByteArray() << QByteArray("a") << false << ekNone << QByteArray();
        QTest::newRow("UTF-8 with mark") << QByteArray("\xEF\xBB\xBF中文") << QByteArray("中文") << false << ekNone
                                         << QByteArray("UTF8有Bom");
        QTest::newRow("GBK") << QByteArray("\xD6\xD0\xCE\xC4") << QByteArray("中文") << false << ekNone
                             << QByteArray("ANSI");
        QTest::newRow("GBK trail byte is no letter")
            << QByteArray("\x81\x41\x81\x42") << QByteArray("a") << false << ekAnsi << QByteArray();
        QTest::newRow("UTF-16LE") << QByteArray("\xFF\xFE\x2D\x4E"
                                                "a\0B\0c\0",
                                                10)
                                  << QByteArray("Abc") << false << ekNone << QByteArray("UTF16LE");
        QTest::newRow("UTF-16BE misaligned bytes")
            << QByteArray("\xFE\xFF\0a\x62\0", 6) << QByteArray("ab") << true << ekNone << QByteArray();
        QTest::newRow("line break in find text")
            << QByteArray("a\r\nb") << QByteArray("a\nb") << true << ekUtf8NoBom << QByteArray("UTF8无Bom");
        QTest::newRow("? from an undecodable byte")
            << QByteArray("x\xFFy") << QByteArray("x?y") << true << ekAnsi << QByteArray("ANSI");
        QTest::newRow("? from an undecodable byte, detected")
            << QByteArray("x\xFFy") << QByteArray("x?y") << true << ekNone << QByteArray("ANSI");
        QTest::newRow("UTF-32 is passed over")
            << QByteArray("\xFF\xFE\0\0a\0\0\0", 8) << QByteArray("a") << false << ekNone << QByteArray();
        QTest::newRow("forced kind wins") << QByteArray("\xEF\xBB\xBF"
                                                        "abc")
                                          << QByteArray("\xEF\xBB\xBF"
                                                        "abc")
                                          << true << ekAnsi << QByteArray();
    }
    void find()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, find);
        QFETCH(bool, matchCase);
        QFETCH(TEncodingKind, forced);
        QFETCH(QByteArray, kindName);
        Put(m_root, "f.txt", bytes);
        QCOMPARE(::mkfifo((m_root + "pipe.txt").c_str(), 0600), 0); // must neither block nor count as found
        TTaskRequest request = Request(m_root, pmFind, S(find));
        request.matchCase = matchCase;
        request.forcedKind = forced;
        const TOutcome outcome = RunTask(request, m_logs);
        QCOMPARE(outcome.counts.searched, 2);
        QCOMPARE(outcome.counts.found, kindName.isEmpty() ? 0 : 1);
        QCOMPARE(outcome.view.rows.size(), std::size_t(outcome.counts.found));
        if (!kindName.isEmpty()) {
            QCOMPARE(QByteArray::fromStdString(TTuvikTextEncoding::GetEncodingKindName(outcome.view.rows[0].kind)),
                     kindName);
            const std::vector<std::string> page = outcome.Page(1);
            QCOMPARE(page, std::vector<std::string>{"1|成功|" + S(kindName) + "|" + m_root + "f.txt"});
        } else {
            QVERIFY(!outcome.HasPage(1));
        }
        QCOMPARE(Get(m_root + "f.txt"), bytes); // find mode never writes
    }

    // Readers finish out of order (big GBK files that are slow to decode
    // among many small ones), yet the records come in walk order: the page
    // files are those of one reader, byte for byte.
    void readersKeepWalkOrder()
    {
        // A find text beyond ASCII has GBK files decoded whole.
        const std::string find = "文";
        QByteArray gbk;
        for (int i = 0; i < 60000; ++i)
            gbk += "\xD6\xD0\xCE\xC4 line\r\n";
        for (int i = 0; i < 400; ++i) {
            const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
            Put(m_root, name, i % 50 == 0 ? gbk : QByteArray("small 文 ") + QByteArray::number(i));
        }
        for (int i = 0; i < 3; ++i)
            Put(m_root, "d" + std::to_string(i) + "/a-big-first.txt", gbk + gbk);
        const TOutcome one = RunTask(Request(m_root, pmFind, find), m_logs, {}, nullptr, 1);
        const TOutcome many = RunTask(Request(m_root, pmFind, find), m_logs, {}, nullptr, 6);
        // Files read one by one, not in batches through io_uring.
        BatchReadsAllowed() = false;
        const TOutcome single = RunTask(Request(m_root, pmFind, find), m_logs, {}, nullptr, 6);
        BatchReadsAllowed() = true;
        QCOMPARE(one.counts.found, 403);
        for (const TOutcome* other : {&many, &single}) {
            QCOMPARE(other->counts.found, one.counts.found);
            QCOMPARE(other->counts.searched, one.counts.searched);
            QCOMPARE(Get(other->taskLogFolder + "/000001.txt"), Get(one.taskLogFolder + "/000001.txt"));
            for (std::size_t i = 0; i < other->view.rows.size(); ++i)
                QCOMPARE(other->view.rows[i].path, one.view.rows[i].path);
        }
    }

    // GBK and UTF-16 files are decoded only around the bytes of an ASCII
    // find text: bytes that are the second half of a character, or that
    // straddle two code units, are no match; the same bytes after a whole
    // character are.
    void asciiFindTextInGbkAndUtf16_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<TEncodingKind>("kind");
        QTest::addColumn<bool>("found");
        QTest::newRow("GBK second byte") << QByteArray("\xB0"
                                                       "abc")
                                         << ekAnsi << false;
        QTest::newRow("GBK after two characters") << QByteArray("\xB0\xA1\xD6\xD0"
                                                                "abc")
                                                  << ekAnsi << true;
        QTest::newRow("GBK second byte, then a match") << QByteArray("\xD6\xD0\xB0"
                                                                     "abc \xD6\xD0"
                                                                     "abc")
                                                       << ekAnsi << true;
        QTest::newRow("GBK after an undecodable byte") << QByteArray("\xFF"
                                                                     "abc")
                                                       << ekAnsi << true;
        QTest::newRow("GBK lead byte without its second") << QByteArray("\xB0\x0A"
                                                                        "abc")
                                                          << ekAnsi << true;
        QTest::newRow("UTF-16LE across units") << QByteArray("\x00"
                                                             "a\x00"
                                                             "b\x00"
                                                             "c\x00\x00",
                                                             8)
                                               << ekUtf16LE << false;
        QTest::newRow("UTF-16LE units") << QByteArray("\xFF\xFE"
                                                      "a\x00"
                                                      "b\x00"
                                                      "c\x00",
                                                      8)
                                        << ekUtf16LE << true;
        QTest::newRow("UTF-16BE across units") << QByteArray("a\x00"
                                                             "b\x00"
                                                             "c\x00\x00",
                                                             7)
                                               << ekUtf16BE << false;
    }
    void asciiFindTextInGbkAndUtf16()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(TEncodingKind, kind);
        QFETCH(bool, found);
        for (const bool matchCase : {false, true}) {
            for (const TProcessMode mode : {pmFind, pmReplace}) {
                TTaskRequest request = Request(m_root, mode, matchCase ? "abc" : "ABC", "x");
                request.matchCase = matchCase;
                request.forcedKind = kind;
                TFileProcessor processor(request);
                TFileOutcome outcome;
                processor.Process(bytes.toStdString(), "f.txt", outcome);
                QCOMPARE(outcome.found, found);
                // A file to rewrite is decoded whole: new content, or a reason.
                if (found && mode == pmReplace)
                    QVERIFY(!outcome.body.empty() || !outcome.refusal.empty());
            }
        }
    }

    // Readers open for reading nothing but a regular file, whatever is put at
    // a file's name between the walk and the open: a link to a named pipe or
    // a device in place of a file that the walk saw as a regular one, or a
    // link that the walk followed to a regular file and that leads to a pipe
    // or a device now. inotify sees every open of the pipe or device (an
    // O_PATH open is none); the hook makes the swap at the worst moment.
    void readersOpenOnlyRegularFiles_data()
    {
        QTest::addColumn<bool>("device");
        QTest::addColumn<bool>("wasLink");
        QTest::newRow("file becomes a link to a pipe") << false << false;
        QTest::newRow("link now leads to a pipe") << false << true;
        QTest::newRow("file becomes a link to a device") << true << false;
        QTest::newRow("link now leads to a device") << true << true;
    }
    void readersOpenOnlyRegularFiles()
    {
        QFETCH(bool, device);
        QFETCH(bool, wasLink);
        const std::string outside = m_dir->path().toStdString() + "/";
        const std::string special = outside + "special";
        if (device) {
            // The null device's numbers: reading it is harmless, its open is seen.
            if (::mknod(special.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                QSKIP("a device node needs root");
        } else {
            QCOMPARE(::mkfifo(special.c_str(), 0666), 0);
        }
        const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(inotify >= 0);
        QVERIFY(::inotify_add_watch(inotify, special.c_str(), IN_OPEN) >= 0);
        for (int i = 0; i < 6; ++i)
            Put(m_root, "f" + std::to_string(i) + ".txt", "hit");
        Put(outside, "real.txt", "hit");
        g_swapFrom = outside + "swap";
        BeforeOpenHook() = &SwapBeforeOpen;
        for (const bool batches : {true, false}) {
            for (const TProcessMode mode : {pmFind, pmReplace}) {
                ::unlink((m_root + "x.txt").c_str());
                if (wasLink)
                    QCOMPARE(::symlink((outside + "real.txt").c_str(), (m_root + "x.txt").c_str()), 0);
                else
                    Put(m_root, "x.txt", "hit");
                QCOMPARE(::symlink(special.c_str(), g_swapFrom.c_str()), 0);
                g_swapped = false;
                BatchReadsAllowed() = batches;
                const TOutcome outcome = RunTask(Request(m_root, mode, "hit", "hit!"), m_logs);
                BatchReadsAllowed() = true;
                QVERIFY(g_swapped);
                QCOMPARE(OpensSeen(inotify), 0);
                QCOMPARE(outcome.counts.searched, 7);
                QCOMPARE(outcome.counts.found, 6); // x.txt is passed over
                QCOMPARE(outcome.counts.failed, 0);
            }
        }
        BeforeOpenHook() = nullptr;
        ::close(inotify);
        QCOMPARE(Get(outside + "real.txt"), QByteArray("hit"));
    }

    // Small files are read in batches, into slots of 64 KiB; the rest of a
    // file that fills its slot is read after it. A find text across the end
    // of a slot, or at the very end of a file, is found.
    void findsAcrossTheEndOfAReadSlot()
    {
        constexpr int kSlot = 64 * 1024;
        auto file = [](int size, int at) {
            QByteArray bytes(size, 'x');
            if (at >= 0)
                bytes.replace(at, 3, "hit");
            return bytes;
        };
        Put(m_root, "a-across.txt", file(kSlot + 10, kSlot - 1));
        Put(m_root, "b-slot-end.txt", file(kSlot, kSlot - 3));
        Put(m_root, "c-file-end.txt", file(3 * kSlot + 7, 3 * kSlot + 4));
        Put(m_root, "d-after-slot.txt", file(kSlot + 3, kSlot));
        Put(m_root, "e-none.txt", file(kSlot + 100, -1));
        Put(m_root, "f-slot-none.txt", file(kSlot, -1));
        for (int i = 0; i < 40; ++i)
            Put(m_root, "g" + std::to_string(i) + ".txt", i % 2 ? "hit" : "miss");
        const TOutcome outcome = RunTask(Request(m_root, pmFind, "HIT"), m_logs, {}, nullptr, 2);
        QCOMPARE(outcome.counts.searched, 46);
        QCOMPARE(outcome.counts.found, 24);
        QStringList found;
        for (const auto& row : outcome.view.rows)
            found << QString::fromStdString(row.path).section('/', -1);
        for (const char* name : {"a-across.txt", "b-slot-end.txt", "c-file-end.txt", "d-after-slot.txt"})
            QVERIFY2(found.contains(name), name);
        QVERIFY(!found.contains("e-none.txt") && !found.contains("f-slot-none.txt"));
    }

    // A stop with several readers in flight ends the task within a file per
    // reader; the files not begun are neither found nor counted.
    // In a replace, files read ahead for a rewrite are not rewritten after
    // the stop: every file changed on disk has its record, and no other.
    void stopWithReadersInFlight_data()
    {
        QTest::addColumn<TProcessMode>("mode");
        QTest::newRow("find") << pmFind;
        QTest::newRow("replace") << pmReplace;
    }
    void stopWithReadersInFlight()
    {
        QFETCH(TProcessMode, mode);
        // GBK files decoded whole: a find text beyond ASCII.
        QByteArray slow;
        for (int i = 0; i < 20000; ++i)
            slow += "\xD6\xD0\xCE\xC4 hit\n";
        for (int i = 0; i < 600; ++i)
            Put(m_root, "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt", slow);
        const TOutcome outcome = RunTask(
            Request(m_root, mode, "文", "字", "*.TXT|"), m_logs, [](TTaskRun& run, std::int32_t) { run.RequestStop(); },
            nullptr, 4);
        QVERIFY(outcome.summary.starts_with(mode == pmFind ? "[查找文件]操作已被用户停止，任务取消。"
                                                           : "[替换文件]操作已被用户停止，任务取消。"));
        QVERIFY(outcome.counts.found >= 1 && outcome.counts.found < 600);
        QCOMPARE(outcome.counts.found, outcome.counts.searched);
        QCOMPARE(outcome.Page(1).size(), std::size_t(outcome.counts.found));
        if (mode == pmFind)
            return;
        int changed = 0;
        for (int i = 0; i < 600; ++i)
            changed += Get(m_root + "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt") != slow;
        QCOMPARE(changed, outcome.counts.replaced);
        QCOMPARE(outcome.counts.replaced, outcome.counts.found);
    }

    // A find holds a big file only while a reader reads and tests it, and
    // big files count in the readers' budget of 64 MB: six readers that meet
    // six files of 40 MB at once read them one after another, not all at
    // once (peak at most 64 MB plus twice the largest file).
    void findMemoryStaysBounded()
    {
        constexpr int kMegabytes = 40;
        QByteArray big(kMegabytes << 20, 'x');
        big.replace(big.size() - 3, 3, "hit");
        // Readers take files in runs of 16: a big file leads each run.
        for (int i = 0; i < 96; ++i)
            Put(m_root, "d" + std::to_string(i / 16) + "/f" + std::to_string(100 + i % 16) + ".txt",
                i % 16 == 0 ? big : QByteArray("small"));
        big = QByteArray();
        const TMeasuredTask task = RunMeasured(Request(m_root, pmFind, "hit"), m_logs, &TTaskCounts::found, 6);
        QCOMPARE(task.count, 6);
        if (!kMemoryFiguresHold)
            QSKIP("a sanitizer's own memory counts in the peak");
        QVERIFY2(task.peakMegabytes < 64 + 2 * kMegabytes, qPrintable(QString("peak %1 MB").arg(task.peakMegabytes)));
    }

    // A find streams a file too big to hold whole, and holds it whole only
    // where its bytes cannot tell: files of 96 MB, with and without the
    // text, with and without a byte-order mark, cost a chunk of memory; the
    // text across the border of two chunks is found.
    void findStreamsBigFiles()
    {
        constexpr off_t kBig = off_t{96} << 20;
        Put(m_root, "big.txt", "no text here");
        Put(m_root, "bighit.txt", "hit here, and then NUL bytes");
        Put(m_root, "big16.txt",
            QByteArray("\xFF\xFE"
                       "a\0",
                       4));
        for (const char* name : {"big.txt", "bighit.txt", "big16.txt"})
            QCOMPARE(::truncate((m_root + name).c_str(), kBig), 0); // sparse
        QByteArray across(20 << 20, 'x');
        across.replace((4 << 20) - 1, 3, "hit");
        Put(m_root, "across.txt", across);
        QByteArray utf16 = QByteArray("\xFF\xFE"
                                      "a\0",
                                      4)
            + QByteArray(20 << 20, '\0');
        utf16.replace(utf16.size() - 6, 6, QByteArray("h\0i\0t\0", 6));
        Put(m_root, "utf16.txt", utf16);
        across = utf16 = QByteArray();
        const TMeasuredTask task = RunMeasured(Request(m_root, pmFind, "hit"), m_logs, &TTaskCounts::found, 1);
        QCOMPARE(task.count, 3);
        QVERIFY2(task.peakMegabytes < 64, qPrintable(QString("peak %1 MB").arg(task.peakMegabytes)));
    }

    // A find that runs out of memory on a file records it as failed, as a
    // replace does, instead of passing it over as if it did not hold the
    // text. The limit of address space lives in a child; the file is sparse.
    // A "?" in the text may stand for an undecodable byte, so that only the
    // whole file tells.
    void findOutOfMemoryIsRecorded()
    {
        Put(m_root, "small.txt", "h?t");
        {
            const TFd fd(::open((m_root + "huge.txt").c_str(), O_WRONLY | O_CREAT, 0644));
            QCOMPARE(::write(fd.Get(), "h?t ", 4), ssize_t(4));
            QCOMPARE(::ftruncate(fd.Get(), off_t{1} << 30), 0);
        }
        const TChildResult child = RunInChild([&](int out) {
            const rlimit limit{static_cast<rlim_t>(StatusKilobytes("VmSize:") + (256 << 10)) << 10, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                return kChildCannot;
            const TOutcome outcome = RunTask(Request(m_root, pmFind, "h?t"), m_logs);
            std::string report = std::to_string(outcome.counts.found);
            for (const TResultRecord& row : outcome.view.rows)
                report += "|" + row.path.substr(m_root.size()) + " " + ResultOutcomeText(row.outcome);
            WriteAll(out, report);
            return 0;
        });
        QCOMPARE(child.status, 0);
        QStringList report = QString::fromStdString(child.output).split('|');
        report.sort();
        QCOMPARE(report, (QStringList{"2", "huge.txt 失败", "small.txt 成功"}));
    }
};

QTEST_APPLESS_MAIN(TestTaskReaders)
#include "tst_task_readers.moc"
