/*
 * Tests a task run from start to end. It covers how log folders are named and kept apart, how a
 * walk error and a stop are summarised, regex replacement with a failure limited to one file,
 * paging at 5000 records, exact recording of odd file names, an empty folder and an unwritable log
 * folder. The TTaskTestFolders base supplies m_root, m_logs and m_dir; init makes them before each
 * test and cleanup removes them.
 */
#include "task_test.h"

// A task as a whole: its log folder, pages, rows and summary.
class TestTaskEngine : public QObject, private TTaskTestFolders
{
    Q_OBJECT

private slots:
    // Fails the whole test case if the C.UTF-8 locale is unavailable.
    void initTestCase() { QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8")); }
    void init() { MakeFolders(); }
    void cleanup() { RemoveFolders(); }

    // Two tasks started in the same second never share a task log folder;
    // the name keeps its 15 characters.
    void taskLogFoldersAreNeverShared()
    {
        // A fixed start time makes the expected folder name computable.
        const std::time_t start = 1710495000; // 15 March 2024 (local time)
        const std::string first = CreateTaskLogFolder(m_logs, start);
        Put(first, "/000001.txt", "first task");
        const std::string second = CreateTaskLogFolder(m_logs, start);
        QVERIFY(first != second);
        // A second folder taken in the same second is named for the next second.
        QCOMPARE(second, TaskLogFolderPath(m_logs, start + 1));
        // Subtracting the logs path and one separator leaves the folder's own name, which stays at
        // 15 characters.
        QCOMPARE(second.size() - m_logs.size() - 1, std::size_t(15));
        // Creating the second folder leaves the first folder's contents untouched.
        QCOMPARE(Get(first + "/000001.txt"), QByteArray("first task"));

        Put(m_root, "a.txt", "hit");
        const TOutcome a = RunTask(Request(m_root, pmFind, "hit"), m_logs);
        const TOutcome b = RunTask(Request(m_root, pmFind, "hit"), m_logs);
        QVERIFY(a.taskLogFolder != b.taskLogFolder);
        QVERIFY(a.HasPage(1) && b.HasPage(1));
    }

    // An error that ends the walk early ends the task with a summary that
    // says so, never "操作已完成".
    void walkErrorIsReported()
    {
        // Throws on the first folder searched, so the walk ends before any file is processed.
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
            // This override is how the run picks its thread process, so the failing one replaces
            // the normal walk.
            std::unique_ptr<TThreadProcess> MakeProcessThread() override
            {
                return std::make_unique<TFailingProcess>(Request(), TaskLogFolder());
            }
        };
        Put(m_root, "a.txt", "hit");
        // The empty third argument is the progress callback. The fourth is a factory that builds
        // the run under test.
        const TOutcome outcome = RunTask(Request(m_root, pmFind, "hit"), m_logs, {},
                                         [](const TTaskRequest& request, const std::string& logs) -> TTaskRun* {
                                             return new TFailingRun(request, logs);
                                         });
        // The bad_alloc is reported as out-of-memory in the summary.
        QVERIFY2(outcome.summary.starts_with("[查找文件]操作因错误而中止：内存不足"), outcome.summary.c_str());
    }

    // A regular expression through the whole task: the new text is
    // committed like any other, and a file that runs past the matcher's
    // limit fails alone.
    void patternTask()
    {
        Put(m_root, "a.txt",
            QByteArray("\xFF\xFE"
                       "c\0s\0=\0g\0b\0k\0",
                       14)); // UTF-16LE: cs=gbk
        // At the "!", the nested (a+)+$ has no match and tries many ways to split the 40 a's,
        // which exceeds the matcher's limit.
        Put(m_root, "b.txt", QByteArray(40, 'a') + "!");
        Put(m_root, "c.txt", "xcs=gbk");
        // The lookbehind rejects "cs=" after a letter, so c.txt's "xcs=gbk" stays as it is.
        TTaskRequest request = Request(m_root, pmReplace, "(?<![a-z])cs=(\\w+)|(a+)+$", "cs=[$1]");
        request.regex = true;
        const TOutcome outcome = RunTask(request, m_logs);
        // 2 mark bytes, eight characters and a line feed at 2 bytes each give 20 bytes.
        QCOMPARE(Get(m_root + "a.txt"),
                 QByteArray("\xFF\xFE"
                            "c\0s\0=\0[\0g\0b\0k\0]\0\n\0",
                            20));
        QCOMPARE(Get(m_root + "c.txt"), QByteArray("xcs=gbk"));
        QCOMPARE(outcome.counts.replaced, 1);
        QCOMPARE(outcome.counts.failed, 1);
        const TResultRecord failed = outcome.Record("b.txt");
        QCOMPARE(failed.outcome, TResultOutcome::Failure);
        QVERIFY2(failed.reason.find("超出限制") != std::string::npos, failed.reason.c_str());
        // Undo stays available even though one file failed.
        QVERIFY(outcome.canUndo);

        // A find cannot tell whether such a file holds the text: no success.
        request.mode = pmFind;
        const TOutcome found = RunTask(request, m_logs);
        QCOMPARE(found.Record("b.txt").outcome, TResultOutcome::Failure);
        QCOMPARE(found.Record("c.txt").outcome, TResultOutcome::None);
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
        // Numbering continues across pages, and the line ends with an empty last field.
        QVERIFY(second[0].starts_with("5001|成功|"));
        QVERIFY(second[0].ends_with("|"));
        // Only the first page goes to the list, in order.
        QCOMPARE(outcome.view.rows.size(), std::size_t(5000));
        for (std::size_t i = 0; i < outcome.view.rows.size(); ++i) {
            QCOMPARE(outcome.view.rows[i].number, std::int32_t(i + 1));
            // Each list row formats to the same text as its page line.
            QCOMPARE(FormatResultLine(pmReplace, outcome.view.rows[i]), first[i]);
        }
        QCOMPARE(outcome.view.position, 5001);
        // The page file begins with the UTF-8 mark and ends each line with LF.
        const QByteArray bytes = Get(outcome.taskLogFolder + "/000002.txt");
        // 000002.txt is the second page's file.
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"
                                 "5001|"));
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
        // A field separator, a byte invalid in UTF-8 and a line break in names must survive
        // writing and parsing the page.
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
        // No records means no page file and no page error.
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

// APPLESS: no QApplication is created.
QTEST_APPLESS_MAIN(TestTaskEngine)
#include "tst_task_engine.moc"
