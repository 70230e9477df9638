#include "task_test.h"

// The walk of a task's folder: which entries, links, loops, deep trees and
// pseudo file systems; the counting thread; the masks.
class TestTaskWalk : public QObject, private TTaskTestFolders
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8")); }
    void init() { MakeFolders(); }
    void cleanup() { RemoveFolders(); }

    void walkRules()
    {
        Put(m_root, "a.txt", "a");
        Put(m_root, ".hidden", "h");
        Put(m_root, "sub/b.txt", "b");
        Put(m_root, "sub/deeper/c.txt", "c");
        Put(m_root, "name-\xFF.txt", "odd bytes");
        QVERIFY(ForceDirectories(m_root + "empty"));
        QCOMPARE(::symlink("a.txt", (m_root + "link-file").c_str()), 0);
        QCOMPARE(::symlink("nowhere", (m_root + "dangling").c_str()), 0);
        QCOMPARE(::symlink(".", (m_root + "sub/loop").c_str()), 0);
        QCOMPARE(::symlink("..", (m_root + "sub/deeper/up").c_str()), 0);
        QCOMPARE(::symlink("sub/deeper", (m_root + "alias").c_str()), 0);
        QCOMPARE(::mkfifo((m_root + "fifo").c_str(), 0600), 0);

        // Each folder once: alias is sub/deeper and alias/up is sub, so sub
        // and its files come through the alias or directly, whichever the
        // listing gives first; sub/loop, alias/up/deeper and the like are
        // passed over.
        const std::vector<std::string> all = Walk(m_root, true);
        const bool throughAlias = std::find(all.begin(), all.end(), "alias/c.txt") != all.end();
        std::vector<std::string> expected{".hidden", "a.txt", "fifo [special]", "link-file", "name-\xFF.txt"};
        if (throughAlias)
            expected.insert(expected.begin() + 2, {"alias/c.txt", "alias/up/b.txt"});
        else
            expected.insert(expected.end(), {"sub/b.txt", "sub/deeper/c.txt"});
        QCOMPARE(all, expected);
        const std::vector<std::string> top{".hidden", "a.txt", "fifo [special]", "link-file", "name-\xFF.txt"};
        QCOMPARE(Walk(m_root, false), top);
        QVERIFY(Walk(m_root + "missing/", true).empty());
    }

    void walkDeepTreeWithLongPaths()
    {
        // 300 levels of 40-byte names: paths far beyond PATH_MAX, more levels
        // than descriptors are kept open.
        const std::string name(40, 'd');
        TFd dir(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY));
        for (int level = 0; level < 300; ++level) {
            QCOMPARE(::mkdirat(dir.Get(), name.c_str(), 0755), 0);
            if (level == 150 || level == 299) {
                TFd file(::openat(dir.Get(), "f.txt", O_WRONLY | O_CREAT, 0644));
                QVERIFY(bool(file));
            }
            dir = TFd(::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY));
            QVERIFY(bool(dir));
        }
        dir.Reset();
        std::atomic<bool> stop{false};
        std::vector<std::size_t> lengths;
        int mostOpen = 0;
        const int before = OpenDescriptors();
        TFolderWalk(stop, true).Run(m_root, [&](const TWalkFile& file) {
            lengths.push_back(file.folderPath.size() - m_root.size());
            mostOpen = std::max(mostOpen, OpenDescriptors() - before);
            QVERIFY(::faccessat(file.dirFd, file.name.c_str(), R_OK, 0) == 0);
        });
        std::sort(lengths.begin(), lengths.end());
        QCOMPARE(lengths, (std::vector<std::size_t>{150 * 41, 299 * 41}));
        QVERIFY2(mostOpen <= 140, qPrintable(QString::number(mostOpen)));
        QCOMPARE(OpenDescriptors(), before);
    }

    // A link to a file on another file system says so: how the folder's
    // file system ends reads tells nothing of the target's.
    void walkTellsLinksToOtherFileSystems()
    {
        QTemporaryDir other(QDir::tempPath() == "/dev/shm" ? "/tmp/zerafin-XXXXXX" : "/dev/shm/zerafin-XXXXXX");
        struct stat here
        {
        }, there{};
        if (!other.isValid() || ::stat(m_root.c_str(), &here) != 0 || ::stat(other.path().toUtf8(), &there) != 0
            || here.st_dev == there.st_dev)
            QSKIP("no second file system at hand");
        Put(other.path().toStdString() + "/", "target.txt", "x");
        Put(m_root, "plain.txt", "x");
        QCOMPARE(::symlink((other.path() + "/target.txt").toUtf8().constData(), (m_root + "link.txt").c_str()), 0);
        std::atomic<bool> stop{false};
        std::map<std::string, bool> elsewhere;
        TFolderWalk(stop, true).Run(m_root, [&](const TWalkFile& file) { elsewhere[file.name] = file.elsewhere; });
        QCOMPARE(elsewhere, (std::map<std::string, bool>{{"link.txt", true}, {"plain.txt", false}}));
    }

    // The processing walk takes the listings that the counting walk made
    // and lists no folder again: the same files in the same order.
    void walkTakesListingsHandedOn()
    {
        for (int i = 0; i < 30; ++i)
            Put(m_root, "d" + std::to_string(i % 4) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt",
                "x");
        std::atomic<bool> stop{false};
        auto walk = [&](const std::shared_ptr<TFolderListings>& listings, bool giver) {
            std::vector<std::string> paths;
            TFolderWalk folderWalk(stop, true);
            if (listings)
                folderWalk.ShareListings(listings, giver);
            folderWalk.Run(m_root, [&](const TWalkFile& file) { paths.push_back(file.folderPath + file.name); });
            return paths;
        };
        const std::vector<std::string> alone = walk(nullptr, false);
        const auto listings = std::make_shared<TFolderListings>();
        QCOMPARE(walk(listings, true), alone);
        // A file made now is not in the listings handed on.
        Put(m_root, "d0/late.txt", "x");
        QCOMPARE(walk(listings, false), alone);
        // Every listing was taken.
        struct stat root
        {
        };
        QCOMPARE(::stat(m_root.c_str(), &root), 0);
        std::vector<TDirEntry> entries;
        QVERIFY(!listings->Take(root.st_dev, root.st_ino, entries));
        QCOMPARE(walk(listings, false).size(), alone.size() + 1);
    }

    void walkStopsAfterTheEntryAtHand()
    {
        for (int i = 0; i < 5; ++i) {
            Put(m_root, "f" + std::to_string(i) + ".txt", "x");
            Put(m_root, "d/g" + std::to_string(i) + ".txt", "x");
        }
        std::atomic<bool> stop{false};
        int visited = 0;
        TFolderWalk(stop, true).Run(m_root, [&](const TWalkFile&) {
            if (++visited == 3)
                stop = true;
        });
        QCOMPARE(visited, 3);
    }

    // A chain of folders, each with two links to the next: walked folder by
    // folder, the n-th folder would be reached 2^n times (a chain of 41 never
    // ends). Each folder is walked once, by both walks, so the progress bar's
    // maximum, the files searched and the records agree.
    void walkEachFolderOnce_data()
    {
        QTest::addColumn<int>("depth");
        QTest::newRow("12 folders") << 12;
        QTest::newRow("41 folders") << 41;
    }
    void walkEachFolderOnce()
    {
        QFETCH(int, depth);
        const std::string chain = m_dir->path().toStdString() + "/chain/";
        for (int i = 0; i < depth; ++i) {
            const std::string folder = chain + "c" + std::to_string(i) + "/";
            Put(folder, "f.txt", "hit");
            if (i + 1 < depth) {
                const std::string next = "../c" + std::to_string(i + 1);
                QCOMPARE(::symlink(next.c_str(), (folder + "a").c_str()), 0);
                QCOMPARE(::symlink(next.c_str(), (folder + "b").c_str()), 0);
            }
        }
        const TOutcome outcome = RunTask(Request(chain + "c0/", pmFind, "hit"), m_logs);
        QCOMPARE(outcome.counts.searched, depth);
        QCOMPARE(outcome.counts.found, depth);
        QCOMPARE(outcome.Page(1).size(), std::size_t(depth));
        TThreadSearch search(chain + "c0/", true);
        search.Start();
        search.WaitFor();
        QCOMPARE(search.FileCount(), depth);
    }

    // The file systems that the kernel makes up are left out when reached
    // through a link (/proc alone leads back to "/" through every process),
    // but walked when the task starts in one.
    void walkLeavesOutPseudoFileSystems()
    {
        struct stat st
        {
        };
        if (::stat("/proc/self/status", &st) != 0)
            QSKIP("no /proc here");
        Put(m_root, "own.txt", "x");
        for (const char* target : {"/proc", "/proc/self", "/sys", "/proc/self/status"})
            QCOMPARE(::symlink(target, (m_root + "link" + std::to_string(std::strlen(target))).c_str()), 0);
        QCOMPARE(Walk(m_root, true), std::vector<std::string>{"own.txt"});
        const std::vector<std::string> inside = Walk("/proc/self/fdinfo/", true);
        QVERIFY(!inside.empty());
    }

    void countingThread()
    {
        Put(m_root, "a.bin", "");
        Put(m_root, "s/b.php", "");
        QCOMPARE(::mkfifo((m_root + "s/pipe").c_str(), 0600), 0);
        TCallQueue queue;
        InstallMainThreadDispatcher(&queue);
        TRecordingView view;
        TThreadSearch search(m_root, true);
        search.SetView(&view);
        search.Start();
        search.WaitFor();
        queue.ProcessPending();
        InstallMainThreadDispatcher(nullptr);
        QCOMPARE(search.FileCount(), 3); // masks play no part; a pipe is a file
        QCOMPARE(view.max, 3);
    }

    void masks_data()
    {
        QTest::addColumn<QByteArray>("masks");
        QTest::addColumn<QList<QByteArray>>("picked");
        QTest::newRow("upper-case extensions") << QByteArray("*.PHP|") << QList<QByteArray>{"a.php", "b.PHP", "d.Php"};
        QTest::newRow("*.* picks names without extension")
            << QByteArray("*.*|") << QList<QByteArray>{".htaccess", "notes", "x.*"};
        QTest::newRow("lower-case masks are upper-cased")
            << QByteArray("*.txt|*.gz|") << QList<QByteArray>{"c.txt", "e.tar.gz"};
    }
    void masks()
    {
        QFETCH(QByteArray, masks);
        QFETCH(QList<QByteArray>, picked);
        for (const char* name : {"a.php", "b.PHP", "d.Php", "c.txt", "notes", ".htaccess", "f.php5", "e.tar.gz", "x.*"})
            Put(m_root, name, "needle");
        const TOutcome outcome = RunTask(Request(m_root, pmFind, "needle", {}, S(masks)), m_logs);
        QCOMPARE(outcome.counts.searched, 9);
        std::set<QByteArray> found;
        for (const TResultRecord& row : outcome.view.rows)
            found.insert(QByteArray::fromStdString(row.path.substr(m_root.size())));
        QCOMPARE(found, std::set<QByteArray>(picked.begin(), picked.end()));
    }

    // A folder reached twice through a link: the second reach is passed
    // over, so each file is counted and rewritten once, and the task's own
    // temporary files are never counted.
    void folderReachedTwice()
    {
        for (int i = 0; i < 10; ++i)
            Put(m_root, "dir/f" + std::to_string(i) + ".txt", "abc");
        QCOMPARE(::symlink("dir", (m_root + "alias").c_str()), 0);
        const TOutcome outcome = RunTask(Request(m_root, pmReplace, "abc", "abcabc"), m_logs);
        QCOMPARE(outcome.counts.searched, 10);
        QCOMPARE(outcome.counts.found, 10);
        QCOMPARE(outcome.counts.replaced, 10);
        QCOMPARE(outcome.counts.failed, 0);
        for (int i = 0; i < 10; ++i)
            QCOMPARE(Get(m_root + "dir/f" + std::to_string(i) + ".txt"), QByteArray("abcabc\n"));
    }
};

QTEST_APPLESS_MAIN(TestTaskWalk)
#include "tst_task_walk.moc"
