#include "common/tuvik_file.h"
#include "common/tuvik_thread.h"
#include "task/u_folder_walk.h"
#include "task/u_batch_reader.h"
#include "task/u_file_processor.h"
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
#include <map>
#include <random>
#include <set>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

Q_DECLARE_METATYPE(TEncodingKind)

namespace {

std::string S(const QByteArray& bytes)
{
    return bytes.toStdString();
}

// Writes `bytes` to `root` + `relative`, making the folders on the way.
void Put(const std::string& root, const std::string& relative, const QByteArray& bytes)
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

QByteArray Get(const std::string& path)
{
    try {
        return QByteArray::fromStdString(ReadFileBytes(path));
    } catch (const TFileError&) {
        return "<unreadable>";
    }
}

int OpenDescriptors()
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
        struct stat st {};
        return ::stat((taskLogFolder + "/" + ResultPageFileName(page)).c_str(), &st) == 0;
    }
    // The record of the file named `name`, or an empty record.
    TResultRecord Record(const std::string& name) const
    {
        for (const TResultRecord& row : view.rows)
            if (row.path.size() >= name.size() && row.path.compare(row.path.size() - name.size(), name.size(), name) == 0)
                return row;
        return {};
    }
};

// Runs a whole task on the current thread's call queue, as the result
// window does. `onPager` runs on the main thread with each pager update.
TOutcome RunTask(const TTaskRequest& request, const std::string& logs,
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
TMeasuredTask RunMeasured(const TTaskRequest& request, const std::string& logs, std::int32_t TTaskCounts::*count,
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
std::string g_swapFrom;
std::atomic<bool> g_swapped{false};

void SwapBeforeOpen(int dirFd, const std::string& name)
{
    if (name == "x.txt" && !g_swapped.exchange(true))
        ::renameat(AT_FDCWD, g_swapFrom.c_str(), dirFd, "x.txt");
}

// The opens of the file `inotify` watches since it was last asked.
int OpensSeen(int inotify)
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

TTaskRequest Request(const std::string& folder, TProcessMode mode, const std::string& find,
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

} // namespace

class TestTaskEngine : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::string m_root; // a fresh folder for each test, ending in "/"
    std::string m_logs;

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

private slots:
    void initTestCase() { QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8")); }

    void cleanup()
    {
        // QDir cannot remove names that are not UTF-8 nor paths beyond
        // PATH_MAX; rm can.
        if (m_dir)
            QProcess::execute("rm", {"-rf", "--", m_dir->path()});
        m_dir.reset();
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_root = m_dir->filePath("tree").toStdString() + "/";
        m_logs = m_dir->filePath("logs").toStdString();
        QVERIFY(ForceDirectories(m_root));
    }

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
        struct stat here {}, there {};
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
        struct stat root {};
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
        struct stat st {};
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
        QTest::newRow("lower-case masks are upper-cased") << QByteArray("*.txt|*.gz|")
                                                          << QList<QByteArray>{"c.txt", "e.tar.gz"};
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

    void find_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<TEncodingKind>("forced");
        QTest::addColumn<QByteArray>("kindName"); // empty: not found

        QTest::newRow("case folded") << QByteArray("xx ABC") << QByteArray("abc") << false << ekNone << QByteArray("ANSI");
        QTest::newRow("case matched") << QByteArray("xx ABC") << QByteArray("abc") << true << ekNone << QByteArray();
        QTest::newRow("only ASCII folds") << QByteArray("É") << QByteArray("é") << false << ekNone << QByteArray();
        QTest::newRow("empty file") << QByteArray() << QByteArray("a") << false << ekNone << QByteArray();
        QTest::newRow("UTF-8 with mark") << QByteArray("\xEF\xBB\xBF中文") << QByteArray("中文") << false << ekNone
                                         << QByteArray("UTF8有Bom");
        QTest::newRow("GBK") << QByteArray("\xD6\xD0\xCE\xC4") << QByteArray("中文") << false << ekNone
                             << QByteArray("ANSI");
        QTest::newRow("GBK trail byte is no letter") << QByteArray("\x81\x41\x81\x42") << QByteArray("a") << false
                                                     << ekAnsi << QByteArray();
        QTest::newRow("UTF-16LE") << QByteArray("\xFF\xFE\x2D\x4E" "a\0B\0c\0", 10) << QByteArray("Abc") << false
                                  << ekNone << QByteArray("UTF16LE");
        QTest::newRow("UTF-16BE misaligned bytes") << QByteArray("\xFE\xFF\0a\x62\0", 6) << QByteArray("ab") << true
                                                   << ekNone << QByteArray();
        QTest::newRow("line break in find text") << QByteArray("a\r\nb") << QByteArray("a\nb") << true << ekUtf8NoBom
                                                 << QByteArray("UTF8无Bom");
        QTest::newRow("? from an undecodable byte") << QByteArray("x\xFFy") << QByteArray("x?y") << true << ekAnsi
                                                    << QByteArray("ANSI");
        QTest::newRow("UTF-32 is passed over") << QByteArray("\xFF\xFE\0\0a\0\0\0", 8) << QByteArray("a") << false
                                               << ekNone << QByteArray();
        QTest::newRow("forced kind wins") << QByteArray("\xEF\xBB\xBF" "abc") << QByteArray("\xEF\xBB\xBF" "abc")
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

    void replace_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<TEncodingKind>("forced");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<QByteArray>("replace");
        QTest::addColumn<QByteArray>("expected"); // the file afterwards
        QTest::addColumn<QByteArray>("result");   // 成功, 失败 or empty for no record

        QTest::newRow("CR LF, no final break") << QByteArray("abc\r\nline\r\nABC") << ekNone << QByteArray("abc")
                                               << QByteArray("xyz") << QByteArray("xyz\nline\nxyz\n")
                                               << QByteArray("成功");
        // Line breaks are unified before the replacement, so an emptied last
        // line stays a line, and CR and LF that meet become two breaks.
        QTest::newRow("last line emptied, no final break")
            << QByteArray("<?php echo 1;\n?>") << ekNone << QByteArray("?>") << QByteArray("")
            << QByteArray("<?php echo 1;\n\n") << QByteArray("成功");
        QTest::newRow("last line emptied") << QByteArray("a\nb") << ekNone << QByteArray("b") << QByteArray("")
                                           << QByteArray("a\n\n") << QByteArray("成功");
        QTest::newRow("replacement ends in CR before CR LF")
            << QByteArray("ab\r\ncd\r\n") << ekNone << QByteArray("ab") << QByteArray("x\r")
            << QByteArray("x\ncd\n") << QByteArray("成功");
        QTest::newRow("LF in place of the text after a CR") << QByteArray("a\rb") << ekNone << QByteArray("b")
                                                            << QByteArray("\n") << QByteArray("a\n\n\n")
                                                            << QByteArray("成功");
        QTest::newRow("not found: untouched") << QByteArray("other\r\n") << ekNone << QByteArray("abc")
                                              << QByteArray("x") << QByteArray("other\r\n") << QByteArray();
        QTest::newRow("mark kept") << QByteArray("\xEF\xBB\xBF" "a abc") << ekNone << QByteArray("abc")
                                   << QByteArray("中") << QByteArray("\xEF\xBB\xBF" "a 中\n") << QByteArray("成功");
        QTest::newRow("forced with-mark kind, file without") << QByteArray("abc") << ekUtf8Bom << QByteArray("b")
                                                             << QByteArray("") << QByteArray("ac\n")
                                                             << QByteArray("成功");
        QTest::newRow("UTF-16LE") << QByteArray("\xFF\xFE" "a\0b\0\r\0\n\0", 10) << ekNone << QByteArray("B")
                                  << QByteArray("中") << QByteArray("\xFF\xFE" "a\0\x2D\x4E\n\0", 8)
                                  << QByteArray("成功");
        QTest::newRow("forced UTF-16BE without mark") << QByteArray("\0a\0b", 4) << ekUtf16BE << QByteArray("a")
                                                      << QByteArray("x") << QByteArray("\0x\0b\0\n", 6)
                                                      << QByteArray("成功");
        QTest::newRow("GBK") << QByteArray("\xD6\xD0 abc") << ekNone << QByteArray("ABC") << QByteArray("文")
                             << QByteArray("\xD6\xD0 \xCE\xC4\n") << QByteArray("成功");
        QTest::newRow("every letter folds") << QByteArray("é É abc") << ekUtf8NoBom << QByteArray("é")
                                            << QByteArray("e") << QByteArray("e e abc\n") << QByteArray("成功");
        QTest::newRow("undecodable GBK kept") << QByteArray("abc\xFF") << ekAnsi << QByteArray("abc")
                                              << QByteArray("x") << QByteArray("abc\xFF") << QByteArray("失败");
        QTest::newRow("binary kept") << QByteArray("abc\0def", 7) << ekUtf8NoBom << QByteArray("abc")
                                     << QByteArray("x") << QByteArray("abc\0def", 7) << QByteArray("失败");
        QTest::newRow("GBK cannot hold the replacement") << QByteArray("abc") << ekAnsi << QByteArray("abc")
                                                         << QByteArray("😀") << QByteArray("abc")
                                                         << QByteArray("失败");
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
        QCOMPARE(QByteArray::fromStdString(row.result), result);
        const bool failed = result == "失败";
        QCOMPARE(row.reason.empty(), !failed);
        QCOMPARE(outcome.counts.replaced, failed ? 0 : 1);
        QCOMPARE(outcome.counts.failed, failed ? 1 : 0);
        const std::string line = outcome.Page(1).at(0);
        QCOMPARE(ParseResultLine(line, pmReplace).reason, row.reason);
        QVERIFY(line.starts_with("1|" + row.result + "|"));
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
        struct stat st {};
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
        struct stat st {};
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
            struct stat st {};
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
        QTest::newRow("new content too big") << QByteArray("abc") << QByteArray(20000, 'z')
                                             << QByteArray("写入失败");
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
            WriteAll(out, std::to_string(outcome.counts.failed) + "|" + outcome.view.rows.at(0).result + "|"
                              + outcome.view.rows.at(0).reason);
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
        struct stat before {};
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
        struct stat after {};
        QCOMPARE(::stat((folder + "theirs.txt").c_str(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino); // written in place, never renamed
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(QDir(QString::fromStdString(folder)).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"theirs.txt"});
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
            struct statvfs fs {};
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
            WriteAll(out, std::to_string(outcome.counts.replaced) + "/" + std::to_string(outcome.counts.failed) + "/"
                              + std::to_string(changed));
            return 0;
        });
        if (child.status == kChildCannot)
            QSKIP("no tmpfs can be mounted here (neither root nor a user namespace)");
        QCOMPARE(child.status, 0);
        QCOMPARE(QByteArray::fromStdString(child.output), QByteArray("30/0/30"));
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
        QCOMPARE(records[0].result, std::string("失败"));
        QVERIFY2(records[0].reason.find("被其他程序修改") != std::string::npos, records[0].reason.c_str());
        QCOMPARE(Get(path), QByteArray("abc new"));
    }

    // Two tasks started in the same second never share a task log folder;
    // the name keeps its 15 characters.
    void taskLogFoldersAreNeverShared()
    {
        const std::time_t start = 1710495000; // 15 March 2024 (local time)
        const std::string first = CreateTaskLogFolder(m_logs, start);
        Put(first, "/000001.txt", "first task");
        const std::string second = CreateTaskLogFolder(m_logs, start);
        QVERIFY(first != second);
        QCOMPARE(second, TaskLogFolderPath(m_logs, start + 1));
        QCOMPARE(second.size() - m_logs.size() - 1, std::size_t(15));
        QCOMPARE(Get(first + "/000001.txt"), QByteArray("first task"));

        Put(m_root, "a.txt", "hit");
        const TOutcome a = RunTask(Request(m_root, pmFind, "hit"), m_logs);
        const TOutcome b = RunTask(Request(m_root, pmFind, "hit"), m_logs);
        QVERIFY(a.taskLogFolder != b.taskLogFolder);
        QVERIFY(a.HasPage(1) && b.HasPage(1));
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
        const TMeasuredTask task =
            RunMeasured(Request(m_root, pmReplace, "abc", "abcd"), m_logs, &TTaskCounts::replaced);
        QCOMPARE(task.count, 21);
        // Bytes and new bytes: a little over twice the file; a growing copy
        // of the text would take three times.
        QVERIFY2(task.peakMegabytes < kMegabytes * 5 / 2, qPrintable(QString("peak %1 MB").arg(task.peakMegabytes)));
        QVERIFY(Get(m_root + "big.txt").startsWith("abcd"));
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
        QVERIFY2(task.peakMegabytes < 64 + 2 * kMegabytes, qPrintable(QString("peak %1 MB").arg(task.peakMegabytes)));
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
        QTest::newRow("GBK second byte") << QByteArray("\xB0" "abc") << ekAnsi << false;
        QTest::newRow("GBK after two characters") << QByteArray("\xB0\xA1\xD6\xD0" "abc") << ekAnsi << true;
        QTest::newRow("GBK second byte, then a match") << QByteArray("\xD6\xD0\xB0" "abc \xD6\xD0" "abc")
                                                       << ekAnsi << true;
        QTest::newRow("GBK after an undecodable byte") << QByteArray("\xFF" "abc") << ekAnsi << true;
        QTest::newRow("GBK lead byte without its second") << QByteArray("\xB0\x0A" "abc") << ekAnsi << true;
        QTest::newRow("UTF-16LE across units") << QByteArray("\x00" "a\x00" "b\x00" "c\x00\x00", 8) << ekUtf16LE
                                               << false;
        QTest::newRow("UTF-16LE units") << QByteArray("\xFF\xFE" "a\x00" "b\x00" "c\x00", 8) << ekUtf16LE << true;
        QTest::newRow("UTF-16BE across units") << QByteArray("a\x00" "b\x00" "c\x00\x00", 7) << ekUtf16BE
                                               << false;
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
        const TOutcome outcome = RunTask(Request(m_root, mode, "文", "字", "*.TXT|"), m_logs,
                                         [](TTaskRun& run, std::int32_t) { run.RequestStop(); }, nullptr, 4);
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
        struct stat hard {};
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

    // A find that runs out of memory on a file records it as failed, as a
    // replace does, instead of passing it over as if it did not hold the
    // text. The limit of address space lives in a child; the file is sparse.
    void findOutOfMemoryIsRecorded()
    {
        Put(m_root, "small.txt", "hit");
        {
            const TFd fd(::open((m_root + "huge.txt").c_str(), O_WRONLY | O_CREAT, 0644));
            QCOMPARE(::write(fd.Get(), "hit ", 4), ssize_t(4));
            QCOMPARE(::ftruncate(fd.Get(), off_t{1} << 30), 0);
        }
        const TChildResult child = RunInChild([&](int out) {
            const rlimit limit {static_cast<rlim_t>(StatusKilobytes("VmSize:") + (256 << 10)) << 10, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                return kChildCannot;
            const TOutcome outcome = RunTask(Request(m_root, pmFind, "hit"), m_logs);
            std::string report = std::to_string(outcome.counts.found);
            for (const TResultRecord& row : outcome.view.rows)
                report += "|" + row.path.substr(m_root.size()) + " " + row.result;
            WriteAll(out, report);
            return 0;
        });
        QCOMPARE(child.status, 0);
        QStringList report = QString::fromStdString(child.output).split('|');
        report.sort();
        QCOMPARE(report, (QStringList{"2", "huge.txt 失败", "small.txt 成功"}));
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
            item.record.result = "失败";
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

    // An error that ends the walk early ends the task with a summary that
    // says so, never "操作已完成".
    void walkErrorIsReported()
    {
        class TFailingProcess : public TThreadProcess
        {
        public:
            using TThreadProcess::TThreadProcess;

        protected:
            void SearchFolder(const std::string&) override { throw std::bad_alloc(); }
        };
        class TFailingRun : public TTaskRun
        {
        public:
            using TTaskRun::TTaskRun;

        protected:
            std::unique_ptr<TThreadProcess> MakeProcessThread() override
            {
                const TTaskRequest& r = Request();
                return std::make_unique<TFailingProcess>(r.mode, TaskLogFolder(), r.folder, r.forcedKind, r.findText,
                                                         r.replaceText, r.maskString, r.includeSubFolders,
                                                         r.matchCase);
            }
        };
        Put(m_root, "a.txt", "hit");
        const TOutcome outcome = RunTask(Request(m_root, pmFind, "hit"), m_logs, {},
                                         [](const TTaskRequest& request, const std::string& logs) -> TTaskRun* {
                                             return new TFailingRun(request, logs);
                                         });
        QVERIFY2(outcome.summary.starts_with("[查找文件]操作因错误而中止：内存不足"), outcome.summary.c_str());
    }

    // A regular expression through the whole task: the new text is
    // committed like any other, and a file that runs past the matcher's
    // limit fails alone.
    void patternTask()
    {
        Put(m_root, "a.txt", QByteArray("\xFF\xFE" "c\0s\0=\0g\0b\0k\0", 14)); // UTF-16LE: cs=gbk
        Put(m_root, "b.txt", QByteArray(40, 'a') + "!");
        Put(m_root, "c.txt", "xcs=gbk");
        TTaskRequest request = Request(m_root, pmReplace, "(?<![a-z])cs=(\\w+)|(a+)+$", "cs=[$1]");
        request.regex = true;
        const TOutcome outcome = RunTask(request, m_logs);
        QCOMPARE(Get(m_root + "a.txt"), QByteArray("\xFF\xFE" "c\0s\0=\0[\0g\0b\0k\0]\0\n\0", 20));
        QCOMPARE(Get(m_root + "c.txt"), QByteArray("xcs=gbk"));
        QCOMPARE(outcome.counts.replaced, 1);
        QCOMPARE(outcome.counts.failed, 1);
        const TResultRecord failed = outcome.Record("b.txt");
        QCOMPARE(failed.result, std::string("失败"));
        QVERIFY2(failed.reason.find("超出限制") != std::string::npos, failed.reason.c_str());
        QVERIFY(outcome.canUndo);

        // A find cannot tell whether such a file holds the text: no success.
        request.mode = pmFind;
        const TOutcome found = RunTask(request, m_logs);
        QCOMPARE(found.Record("b.txt").result, std::string("失败"));
        QCOMPARE(found.Record("c.txt").result, std::string());
    }

    void pagesAndRows()
    {
        for (int i = 0; i < 5001; ++i)
            Put(m_root, "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + (i == 5000 ? ".last" : ".txt"), "hit");
        // 5000 records: one page, written when it completes.
        TOutcome outcome = RunTask(Request(m_root, pmFind, "hit", {}, "*.TXT|"), m_logs + "/a");
        QCOMPARE(outcome.counts.found, 5000);
        QVERIFY(outcome.HasPage(1) && !outcome.HasPage(2));
        QCOMPARE(outcome.pagerPages, 1);

        // 5001: the second page holds one line, numbered on.
        outcome = RunTask(Request(m_root, pmReplace, "hit", "hat", "*.TXT|*.LAST|"), m_logs + "/b");
        QCOMPARE(outcome.counts.found, 5001);
        QCOMPARE(outcome.counts.replaced, 5001);
        QCOMPARE(outcome.pagerRecords, 5001);
        QCOMPARE(outcome.pagerPageSize, 5000);
        QCOMPARE(outcome.pagerPages, 2);
        const std::vector<std::string> first = outcome.Page(1);
        const std::vector<std::string> second = outcome.Page(2);
        QCOMPARE(first.size(), std::size_t(5000));
        QCOMPARE(second.size(), std::size_t(1));
        QVERIFY(second[0].starts_with("5001|成功|"));
        QVERIFY(second[0].ends_with("|"));
        // Only the first page goes to the list, in order.
        QCOMPARE(outcome.view.rows.size(), std::size_t(5000));
        for (std::size_t i = 0; i < outcome.view.rows.size(); ++i) {
            QCOMPARE(outcome.view.rows[i].number, std::int32_t(i + 1));
            QCOMPARE(FormatResultLine(pmReplace, outcome.view.rows[i]), first[i]);
        }
        QCOMPARE(outcome.view.position, 5001);
        // The page file begins with the UTF-8 mark and ends each line with LF.
        const QByteArray bytes = Get(outcome.taskLogFolder + "/000002.txt");
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF" "5001|"));
        QVERIFY(bytes.endsWith("|\n"));
    }

    void stopWritesTheLastPage()
    {
        for (int i = 0; i < 3000; ++i)
            Put(m_root, "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt", "hit");
        const TOutcome outcome = RunTask(Request(m_root, pmFind, "hit", {}, "*.TXT|"), m_logs,
                                         [](TTaskRun& run, std::int32_t) { run.RequestStop(); });
        QVERIFY(outcome.summary.starts_with("[查找文件]操作已被用户停止，任务取消。"));
        QVERIFY(outcome.counts.found >= 1);
        QCOMPARE(outcome.counts.found, outcome.counts.searched);
        QCOMPARE(outcome.Page(1).size(), std::size_t(outcome.counts.found));
        QCOMPARE(outcome.view.rows.size(), std::size_t(outcome.counts.found));
    }

    void oddNamesAreRecordedExactly()
    {
        Put(m_root, "a|b\xFF.txt", "hit");
        Put(m_root, "line\nbreak.txt", "hit");
        const TOutcome outcome = RunTask(Request(m_root, pmFind, "hit"), m_logs);
        QCOMPARE(outcome.counts.found, 2);
        std::set<std::string> paths;
        for (const std::string& line : outcome.Page(1))
            paths.insert(ParseResultLine(line, pmFind).path);
        QCOMPARE(paths, (std::set<std::string>{m_root + "a|b\xFF.txt", m_root + "line\nbreak.txt"}));
    }

    void emptyFolder()
    {
        const TOutcome outcome = RunTask(Request(m_root, pmReplace, "x", "y"), m_logs);
        QCOMPARE(outcome.counts.searched, 0);
        QCOMPARE(outcome.counts.found, 0);
        QVERIFY(!outcome.HasPage(1));
        QVERIFY(outcome.pageError.empty());
        QVERIFY(outcome.summary.starts_with("[替换文件]操作已完成。"));
    }

    void unwritablePageIsReported()
    {
        Put(m_root, "a.txt", "hit");
        TTaskRequest request = Request(m_root, pmFind, "hit");
        // A file where the task log folder should be.
        Put(m_dir->path().toStdString(), "/logs", "not a folder");
        const TOutcome outcome = RunTask(request, m_logs);
        QCOMPARE(outcome.counts.found, 1);
        QVERIFY(!outcome.pageError.empty());
    }
};

QTEST_APPLESS_MAIN(TestTaskEngine)
#include "tst_task_engine.moc"
