/*
 * Tests that files and folders are left out by name. It covers how TExcludedNames matches a single
 * name, how ExcludedNamesProblem refuses a pattern with a slash, that TFolderWalk, TThreadSearch
 * and RunTask all skip the same entries, and how the patterns show in the task description and the
 * task record. Each test gets fresh folders from TTaskTestFolders through init and cleanup.
 */
#include "task_test.h"

#include "task/u_excluded_names.h"
#include "task/u_task_record.h"

// Folders and files left out by name: the patterns, both walks, the counts
// and the task's record.
class TestTaskExclude : public QObject, private TTaskTestFolders
{
    Q_OBJECT

private slots:
    // The UTF-8 character-type locale is set once, before any test runs, and the whole case fails
    // at once if the system lacks it.
    void initTestCase() { QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8")); }
    void init() { MakeFolders(); }
    void cleanup() { RemoveFolders(); }

    void patterns_data()
    {
        QTest::addColumn<QByteArray>("patterns");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("matches");
        QTest::newRow("a name") << QByteArray(".git|.svn") << QByteArray(".svn") << true;
        QTest::newRow("ASCII letters either case") << QByteArray("node_modules") << QByteArray("Node_Modules") << true;
        QTest::newRow("only the whole name") << QByteArray(".git") << QByteArray(".github") << false;
        // The two names differ only in bytes outside ASCII, and those bytes are compared exactly,
        // so they do not match.
        QTest::newRow("no other letters folded") << QByteArray("\xC3\x89") << QByteArray("\xC3\xA9") << false;
        QTest::newRow("star") << QByteArray("*.min.js") << QByteArray("APP.MIN.JS") << true;
        QTest::newRow("star needs the rest") << QByteArray("*.min.js") << QByteArray("app.js") << false;
        // The matcher must backtrack here: the first star takes "X", and the second takes "YbZ" so
        // that the final "c" still lines up.
        QTest::newRow("star backtracks") << QByteArray("a*b*c") << QByteArray("aXbYbZc") << true;
        QTest::newRow("star takes nothing") << QByteArray("cache*") << QByteArray("cache") << true;
        // The question mark takes the whole three-byte character before ".txt", not a single byte.
        QTest::newRow("question mark is one character")
            << QByteArray("?.txt") << QByteArray("\xE4\xB8\xAD.txt") << true;
        QTest::newRow("question mark is not none") << QByteArray("cache?") << QByteArray("cache") << false;
        QTest::newRow("blanks around pieces") << QByteArray(" .git | vendor ") << QByteArray("vendor") << true;
        // "||" splits into three empty pieces, and none of them matches anything, not even the
        // empty name.
        QTest::newRow("empty pieces name nothing") << QByteArray("||") << QByteArray("") << false;
        // 0xFF is not valid UTF-8, yet it still matches itself byte for byte.
        QTest::newRow("odd bytes stand for themselves") << QByteArray("x\xFF*") << QByteArray("x\xFFy") << true;
    }
    void patterns()
    {
        QFETCH(QByteArray, patterns);
        QFETCH(QByteArray, name);
        QFETCH(bool, matches);
        QCOMPARE(TExcludedNames(S(patterns)).Matches(S(name)), matches);
    }

    void patternWithSlashIsRefused()
    {
        // An empty result means the list is accepted, and an empty list is accepted too.
        QVERIFY(ExcludedNamesProblem(".git|*.min.js").empty());
        QVERIFY(ExcludedNamesProblem("").empty());
        // The refusal text names the piece that holds the slash.
        QVERIFY(ExcludedNamesProblem("a|src/vendor").find("src/vendor") != std::string::npos);
    }

    // Excluded at several depths, through a link to a folder outside, a
    // link whose own name is excluded, patterns that match files and
    // folders; the counting walk counts what the processing walk walks.
    void bothWalksLeaveOutExcluded()
    {
        Put(m_root, ".git/HEAD.php", "needle");
        Put(m_root, "a/.git/config.php", "needle");
        Put(m_root, "a/b/c/.GIT/deep.php", "needle");
        Put(m_root, "a/b/c/keep.php", "needle");
        Put(m_root, "a/node_modules/x/y.js", "needle");
        Put(m_root, "lib.min.js", "needle");
        Put(m_root, "a/app.MIN.js", "needle");
        Put(m_root, "app.js", "needle");
        Put(m_root, "secret.php", "needle"); // picked by the mask, left out by name
        const std::string shared = m_dir->filePath("shared").toStdString() + "/";
        Put(shared, "z.php", "needle");
        Put(shared, "node_modules/w.php", "needle");
        const std::string other = m_dir->filePath("other").toStdString() + "/";
        Put(other, "v.php", "needle");
        // lnk points to a folder outside the root, so its files are walked, but its own
        // node_modules is still left out.
        QCOMPARE(::symlink(shared.c_str(), (m_root + "lnk").c_str()), 0);
        // This link's own name, vendor, is excluded, so nothing under other is ever reached.
        QCOMPARE(::symlink(other.c_str(), (m_root + "vendor").c_str()), 0);

        const std::string patterns = ".git|node_modules|*.min.js|vendor|secret.php";
        std::atomic<bool> stop{false};
        std::vector<std::string> seen;
        TFolderWalk walk(stop, true);
        walk.SetExcludedNames(std::make_shared<const TExcludedNames>(patterns));
        walk.Run(m_root,
                 [&](const TWalkFile& file) { seen.push_back(file.folderPath.substr(m_root.size()) + file.name); });
        std::sort(seen.begin(), seen.end());
        // These three survive. .git matches at each depth, including ".GIT" in either case.
        // node_modules, both .min.js files, secret.php and the vendor link all drop out.
        const std::vector<std::string> kept{"a/b/c/keep.php", "app.js", "lnk/z.php"};
        QCOMPARE(seen, kept);
        // Without them, all of it.
        QCOMPARE(Walk(m_root, true).size(), std::size_t(12));

        // The mask picks both .php and .js files, so only the exclusion keeps secret.php and the
        // others out of the 3 searched.
        TTaskRequest request = Request(m_root, pmFind, "needle", {}, "*.PHP|*.JS|");
        request.excludeNames = patterns;
        const TOutcome outcome = RunTask(request, m_logs);
        QCOMPARE(outcome.counts.searched, 3);
        QCOMPARE(outcome.counts.found, 3);
        QCOMPARE(outcome.view.position, 3);
        TCallQueue queue;
        // The threaded search reports through the main-thread dispatcher, so pending calls are run
        // after WaitFor and before FileCount is read. The dispatcher is then removed.
        InstallMainThreadDispatcher(&queue);
        TThreadSearch search(m_root, true);
        search.SetExcludedNames(std::make_shared<const TExcludedNames>(patterns));
        search.Start();
        search.WaitFor();
        queue.ProcessPending();
        InstallMainThreadDispatcher(nullptr);
        QCOMPARE(search.FileCount(), 3);
        // A file left out by name gets no record in the outcome.
        QVERIFY(outcome.Record("secret.php").path.empty());
        QVERIFY(!outcome.Record("lnk/z.php").path.empty());

        // A replace leaves the excluded files as they were.
        request.mode = pmReplace;
        request.replaceText = "other";
        const TOutcome replaced = RunTask(request, m_logs);
        QCOMPARE(replaced.counts.replaced, 3);
        for (const char* name : {".git/HEAD.php", "a/node_modules/x/y.js", "lib.min.js", "secret.php"})
            QCOMPARE(Get(m_root + name), QByteArray("needle"));
        // Files under excluded names behind links stay untouched as well.
        QCOMPARE(Get(other + "v.php"), QByteArray("needle"));
        QCOMPARE(Get(shared + "node_modules/w.php"), QByteArray("needle"));
        QCOMPARE(Get(m_root + "a/b/c/keep.php"), QByteArray("other\n"));
    }

    // The excluded names show in the description line and stay in the
    // task's record; a record from before reads as excluding nothing.
    void namedInDescriptionAndRecord()
    {
        TTaskRequest request = Request(m_root, pmFind, "x");
        // With no patterns, the description carries no 排除 part at all.
        QVERIFY(BuildTaskDescription(request).find("排除") == std::string::npos);
        request.excludeNames = ".git|*.min.js";
        QVERIFY(BuildTaskDescription(request).ends_with(",排除[.git|*.min.js]"));
        const TOutcome outcome = RunTask(request, m_logs);
        TTaskRecord record;
        QCOMPARE(int(ReadTaskRecord(outcome.taskLogFolder, record)), int(TRecordStatus::Whole));
        QCOMPARE(record.request.excludeNames, request.excludeNames);

        request.excludeNames.clear();
        const TOutcome plain = RunTask(request, m_logs);
        // Without patterns, task.ini holds no Exclude key. A record like that reads back as Whole,
        // with an empty exclusion list.
        QVERIFY(Get(plain.taskLogFolder + "/task.ini").indexOf("Exclude") < 0);
        QCOMPARE(int(ReadTaskRecord(plain.taskLogFolder, record)), int(TRecordStatus::Whole));
        QVERIFY(record.request.excludeNames.empty());
    }
};

QTEST_APPLESS_MAIN(TestTaskExclude)
#include "tst_task_exclude.moc"
