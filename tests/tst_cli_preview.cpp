/*
 * Runs the zerafin-cli and zerafin-task programs as child processes against a small temporary
 * tree, then checks their exit status, standard output, standard error and the files left behind.
 * init gives each test a fresh tree: matching text in a.txt, GBK text in sub/g.txt, undecodable
 * bytes in bad.txt, a file under node_modules to be excluded, and a file with no match. Run
 * gathers one process's results into a TRun, and State fingerprints a file so a test can show that
 * a dry run touched nothing. The apply tests chain runs in a fixed order: a dry run records a task
 * in the logs folder, apply or --apply replays it, and undo reverses the apply.
 */
#include "test_files.h"

#include <QtTest>

#include <map>
#include <sys/stat.h>

namespace {

// Result of one child process. status stays -1 when the process timed out or did not exit
// normally, so such runs fail every status comparison.
struct TRun
{
    int status = -1;
    QByteArray out;
    QString errors;
};

// Starts program in folder, so relative paths in arguments such as "tree" resolve inside the
// temporary directory, and waits up to 60 seconds for it to finish.
TRun Run(const QString& program, const QStringList& arguments, const QString& folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    // Standard input is the null device, so any prompt reads end of input at once instead of
    // blocking until the timeout.
    process.setStandardInputFile(QProcess::nullDevice()); // no question asked
    process.start(program, arguments);
    TRun run;
    // On timeout or a crash, output is not read and the default TRun with status -1 is returned.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.status = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Bytes, modification and change time of a file: what a dry run leaves.
QByteArray State(const QString& path)
{
    // Zero-initialised so that fields the call leaves unset hold no garbage.
    struct stat st
    {
    };
    // A missing file yields a fixed marker, so a file that vanishes still compares unequal to its
    // earlier state.
    if (::stat(path.toUtf8().constData(), &st) != 0)
        return "<missing>";
    // The change time is included because it moves on any rewrite or metadata change, even one
    // that restores the same bytes and modification time.
    return Read(path) + "|" + QByteArray::number(qint64(st.st_mtim.tv_sec)) + "."
        + QByteArray::number(qint64(st.st_mtim.tv_nsec)) + "|" + QByteArray::number(qint64(st.st_ctim.tv_sec)) + "."
        + QByteArray::number(qint64(st.st_ctim.tv_nsec));
}

} // namespace

// zerafin-cli and zerafin-task: a dry run of a replace, its differences,
// folders and files left out by name, and the replace of a dry run's files.
class TestCliPreview : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Path of the logs folder inside the temporary directory. init only names it; the programs
    // create it when they record a task.
    QString m_logs;

    // Absolute path of name inside the current test's temporary directory.
    QString File(const char* name) const { return m_dir->filePath(name); }

private slots:
    void init()
    {
        // Each test gets its own directory, so task folders and edits never carry over from one
        // test to the next.
        m_dir = std::make_unique<QTemporaryDir>();
        m_logs = m_dir->filePath("logs");
        QVERIFY(QDir().mkpath(File("tree/sub")));
        QVERIFY(QDir().mkpath(File("tree/node_modules")));
        Write(File("tree/a.txt"), "a hit\nno\nhit b\n");
        Write(File("tree/sub/g.txt"), "\xD6\xD0 hit\r\n"); // GBK
        Write(File("tree/bad.txt"), "\xFF hit");           // GBK that cannot be decoded
        Write(File("tree/node_modules/m.txt"), "hit\n");
        Write(File("tree/none.txt"), "nothing\n");
    }
    // Destroying the QTemporaryDir removes the whole tree together with its logs.
    void cleanup() { m_dir.reset(); }

    // A dry run writes nothing (no file, no journal), lists the files that
    // would change, names those that would fail, and exits as the replace
    // would; --diff prints the changes.
    void cliDryRun()
    {
        QStringList names{"tree/a.txt", "tree/sub/g.txt", "tree/bad.txt", "tree/node_modules/m.txt"};
        QList<QByteArray> before;
        // Fingerprints taken before any run, to be compared once all three dry runs have finished.
        for (const QString& name : names)
            before << State(File(name.toUtf8().constData()));
        const QStringList common{"replace",      "--replace", "HIT",  "--mask", "txt", "--exclude",
                                 "node_modules", "--logs",    m_logs, "hit",    "tree"};
        // Relative paths are given, so the dry run lists relative paths on standard output, one
        // per line.
        TRun run = Run(QStringLiteral(ZERAFIN_CLI), QStringList{"--dry-run"} + common, m_dir->path());
        // Status 3 comes from bad.txt alone, since a.txt and sub/g.txt would be replaced.
        QCOMPARE(run.status, 3); // a file would fail
        QList<QByteArray> listed = run.out.split('\n');
        listed.removeAll(QByteArray());
        std::sort(listed.begin(), listed.end());
        // m.txt is missing from the list because of --exclude node_modules, and bad.txt because it
        // would fail.
        QCOMPARE(listed, (QList<QByteArray>{"tree/a.txt", "tree/sub/g.txt"}));
        QVERIFY2(run.errors.contains(QStringLiteral("无法替换：tree/bad.txt：文件含有无法解码的字节")),
                 qPrintable(run.errors));
        QVERIFY(run.errors.contains(QStringLiteral("[预览替换]操作已完成，没有改写任何文件。")));

        // -n is the short form of --dry-run, as the apply refusal below also shows.
        run = Run(QStringLiteral(ZERAFIN_CLI), QStringList{"-n", "--diff"} + common, m_dir->path());
        QCOMPARE(run.status, 3);
        QVERIFY2(run.out.contains("--- tree/a.txt\n+++ tree/a.txt\n@@ -1,1 +1,1 @@\n-a hit\n+a HIT\n"
                                  "@@ -3,1 +3,1 @@\n-hit b\n+HIT b\n"),
                 run.out.constData());
        // The expected diff carries bytes other than the file's own GBK bytes and drops the CRLF
        // ending's carriage return.
        QVERIFY(run.out.contains(
            "--- tree/sub/g.txt\n+++ tree/sub/g.txt\n@@ -1,1 +1,1 @@\n-\xE4\xB8\xAD hit\n+\xE4\xB8\xAD HIT\n"));

        run = Run(QStringLiteral(ZERAFIN_CLI), QStringList{"-n", "--json"} + common, m_dir->path());
        QVERIFY(run.out.contains("\"path\":{\"text\":\"tree/a.txt\"},\"encoding\""));
        QVERIFY(run.out.contains("\"replacements\":2"));
        QVERIFY(run.out.contains("\"mode\":\"dry-run\""));

        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(State(File(names[i].toUtf8().constData())), before[i]);
        const QStringList tasks = QDir(m_logs).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Three task folders, one each for the plain, --diff and --json dry runs; the run below
        // comes after this count.
        QCOMPARE(tasks.size(), 3);
        for (const QString& task : tasks)
            QVERIFY(!QFileInfo::exists(m_logs + "/" + task + "/replace.journal"));

        // Nothing that a replace would rewrite: 1, as for a replace.
        run = Run(QStringLiteral(ZERAFIN_CLI), {"replace", "-n", "--replace", "x", "--logs", m_logs, "nowhere", "tree"},
                  m_dir->path());
        // Status 1 means no file matched, so nothing would be rewritten.
        QCOMPARE(run.status, 1);
    }

    void cliRefusals_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("--diff alone") << QStringList{"replace", "--diff", "--replace", "x", "hit", "tree"}
                                      << QStringLiteral("--diff 只能与 --dry-run 一起使用");
        // -n0 combines -n with -0, so --diff is refused for -0 even within a dry run.
        QTest::newRow("--diff with -0") << QStringList{"replace", "-n0", "--diff", "--replace", "x", "hit", "tree"}
                                        << QStringLiteral("--diff 不能与 --json 或 -0 同时使用");
        QTest::newRow("--dry-run in a find")
            << QStringList{"find", "--dry-run", "hit", "tree"} << QStringLiteral("选项 --dry-run 不能用于 find");
        QTest::newRow("--dry-run in an apply")
            << QStringList{"apply", "-n", "last"} << QStringLiteral("选项 --dry-run 不能用于 apply");
        QTest::newRow("two tasks to apply")
            << QStringList{"apply", "last", "last"} << QStringLiteral("参数太多，用法：zerafin-cli apply [选项] 任务");
        // The exclude value is split on '|', and an item holding a path separator is refused.
        QTest::newRow("a path to exclude") << QStringList{"find", "--exclude", "a|sub/g.txt", "hit", "tree"}
                                           << QStringLiteral("排除项“sub/g.txt”含有“/”");
    }
    void cliRefusals()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const TRun run = Run(QStringLiteral(ZERAFIN_CLI), arguments + QStringList{"--logs", m_logs}, m_dir->path());
        QCOMPARE(run.status, 2);
        QVERIFY2(run.errors.contains(message), qPrintable(run.errors));
        // A refused command line records no task, so the logs folder is never created.
        QVERIFY(!QFileInfo::exists(m_logs));
    }

    // --exclude may be given more than once; a find leaves out the same.
    void cliExcludeInFind()
    {
        // --mask txt keeps only .txt files, and --exclude=*.TXT then leaves out each of them, so
        // zero files are searched, which shows the pattern matches regardless of case.
        const TRun run = Run(QStringLiteral(ZERAFIN_CLI),
                             {"find", "--exclude", "node_modules", "--exclude=*.TXT", "--mask", "txt", "--logs", m_logs,
                              "hit", "tree"},
                             m_dir->path());
        // Status 1 because nothing was searched and so nothing was found.
        QCOMPARE(run.status, 1);
        QVERIFY(run.errors.contains(QStringLiteral("总共搜索文件：0个")));
    }

    // `zerafin-cli apply` of a dry run, named by its task name, its path or
    // `last`, rewrites what a direct replace of the same tree rewrites, byte
    // for byte. A file edited after the dry run is left alone and fails
    // with its reason (status 3). `undo last` then undoes the apply.
    void cliApply_data()
    {
        QTest::addColumn<QString>("task"); // "name", "path" or "last"
        QTest::addColumn<bool>("edited");  // sub/g.txt changes after the dry run
        QTest::newRow("by name") << "name" << false;
        QTest::newRow("by path") << "path" << false;
        QTest::newRow("last") << "last" << false;
        QTest::newRow("a file edited since") << "last" << true;
    }
    void cliApply()
    {
        QFETCH(QString, task);
        QFETCH(bool, edited);
        // Every file in the tree, including those that are excluded, undecodable or without a
        // match, so the comparisons also prove that those files were left alone.
        const QStringList names{"a.txt", "sub/g.txt", "bad.txt", "node_modules/m.txt", "none.txt"};
        std::map<QString, QByteArray> original;
        for (const QString& name : names)
            original[name] = Read(File("tree/") + name);
        const QStringList options{"--replace", "HIT", "--mask", "txt", "--exclude", "node_modules", "hit"};
        // cp -a makes a copy with the same attributes, which a direct replace then rewrites to
        // give the bytes the apply must reproduce.
        QCOMPARE(QProcess::execute("cp", {"-a", File("tree"), File("direct")}), 0);
        TRun run = Run(QStringLiteral(ZERAFIN_CLI),
                       QStringList{"replace", "--logs", File("direct-logs")} + options + QStringList{"direct"},
                       m_dir->path());
        // The direct replace fails on bad.txt just as the dry run and the apply do.
        QCOMPARE(run.status, 3); // bad.txt

        run = Run(QStringLiteral(ZERAFIN_CLI),
                  QStringList{"replace", "-n", "--logs", m_logs} + options + QStringList{"tree"}, m_dir->path());
        QCOMPARE(run.status, 3);
        const QStringList tasks = QDir(m_logs).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Only the dry run has written to m_logs so far, so tasks[0] is its task folder.
        QCOMPARE(tasks.size(), 1);
        if (edited)
            Write(File("tree/sub/g.txt"), "\xD6\xD0 hit, edited\r\n");
        const QByteArray editedBytes = Read(File("tree/sub/g.txt"));
        // Picks the task's folder name, its full path inside m_logs, or the word "last", according
        // to the data row.
        const QString named = task == "name" ? tasks[0] : task == "path" ? m_logs + "/" + tasks[0] : task;
        run = Run(QStringLiteral(ZERAFIN_CLI), {"apply", "--logs", m_logs, named}, m_dir->path());
        // An edited file makes the apply end with status 3, just as the failed file did in the
        // direct replace.
        QCOMPARE(run.status, edited ? 3 : 0);
        QList<QByteArray> listed = run.out.split('\n');
        listed.removeAll(QByteArray());
        std::sort(listed.begin(), listed.end());
        // apply lists absolute paths, unlike the relative paths printed by the dry run given
        // "tree".
        QList<QByteArray> expected{File("tree/a.txt").toUtf8()};
        if (!edited)
            expected << File("tree/sub/g.txt").toUtf8();
        QCOMPARE(listed, expected);
        QVERIFY2(run.errors.contains(QStringLiteral("[替换文件]操作已完成")), qPrintable(run.errors));
        QCOMPARE(run.errors.contains(QStringLiteral("失败：") + File("tree/sub/g.txt")
                                     + QStringLiteral("：预览后文件已被修改")),
                 edited);
        for (const QString& name : names) {
            const QByteArray bytes = Read(File("tree/") + name);
            // The edited file must keep its edit; every other file must match the direct replace's
            // copy byte for byte.
            if (edited && name == "sub/g.txt")
                QCOMPARE(bytes, editedBytes);
            else
                QVERIFY2(bytes == Read(File("direct/") + name), qPrintable(name));
        }

        // "last" now names the apply, the newest task in m_logs.
        run = Run(QStringLiteral(ZERAFIN_CLI), {"undo", "--logs", m_logs, "last"}, m_dir->path());
        QCOMPARE(run.status, 0);
        for (const QString& name : names)
            QCOMPARE(Read(File("tree/") + name), edited && name == "sub/g.txt" ? editedBytes : original[name]);
    }

    // `apply` takes only a dry run that has ended: anything else is refused
    // (status 2) and nothing is written.
    void cliApplyRefusals_data()
    {
        QTest::addColumn<QStringList>("before"); // a task run first, in the logs folder
        QTest::addColumn<QString>("task");       // "TASK" names the task run first
        QTest::addColumn<QString>("message");
        // Used with --logs added, so each of these rows leaves exactly one task folder.
        const QStringList dryRun{"replace", "-n", "--replace", "HIT", "hit", "tree"};
        const QString notDryRun = QStringLiteral("不是一个已结束的预览替换任务");
        QTest::newRow("a find") << QStringList{"find", "hit", "tree"} << "TASK" << notDryRun;
        QTest::newRow("a replace") << QStringList{"replace", "--replace", "HIT", "hit", "tree"} << "TASK" << notDryRun;
        QTest::newRow("a dry run cut off") << dryRun << "TASK" << notDryRun;
        // Names the logs folder itself, which holds a task folder but is not one.
        QTest::newRow("the logs folder") << dryRun << "LOGS" << notDryRun;
        // m_logs holds only a real replace, so "last" finds no dry run to resolve to.
        QTest::newRow("no dry run for last") << QStringList{"replace", "--replace", "HIT", "hit", "tree"} << "last"
                                             << QStringLiteral("中没有预览替换任务");
        QTest::newRow("no such task") << dryRun << "20000101_000000" << QStringLiteral("没有这个任务：20000101_000000");
    }
    void cliApplyRefusals()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, task);
        QFETCH(QString, message);
        TRun run = Run(QStringLiteral(ZERAFIN_CLI), before + QStringList{"--logs", m_logs}, m_dir->path());
        // The run before may end with 0, or with 3 because of bad.txt; anything else means it did
        // not run through.
        QVERIFY(run.status == 0 || run.status == 3);
        const QStringList tasks = QDir(m_logs).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(tasks.size(), 1);
        if (QByteArray(QTest::currentDataTag()) == "a dry run cut off") {
            // Its record as it stands while it runs: no end yet.
            const QString record = m_logs + "/" + tasks[0] + "/task.ini";
            const QByteArray bytes = Read(record);
            QVERIFY(bytes.contains("\n[End]"));
            // Keeps everything up to and including the newline before the [End] section and drops
            // the rest, so the record looks like a dry run that is still running.
            Write(record, bytes.left(bytes.indexOf("\n[End]") + 1));
        }
        const QByteArray tree = Read(File("tree/a.txt"));
        task.replace("TASK", tasks[0]).replace("LOGS", m_logs);
        // --yes skips any confirmation, so the refusal is what this row tests, not an unanswered
        // question.
        run = Run(QStringLiteral(ZERAFIN_CLI), {"apply", "--yes", "--logs", m_logs, task}, m_dir->path());
        QCOMPARE(run.status, 2);
        QVERIFY2(run.errors.contains(message), qPrintable(run.errors));
        QVERIFY(run.out.isEmpty());
        // No new task folder may be recorded for a refused apply, and a.txt keeps its bytes.
        QCOMPARE(QDir(m_logs).entryList(QDir::Dirs | QDir::NoDotAndDotDot), tasks);
        QCOMPARE(Read(File("tree/a.txt")), tree);
    }

    // A file that the matcher gives up on (past its limits) is not known to
    // hold the text: a find names it on standard error as failed, lists it
    // nowhere and ends with status 3, as a dry run does.
    void matcherGivesUp_data()
    {
        QTest::addColumn<QStringList>("task");
        QTest::addColumn<QString>("message");
        QTest::newRow("find") << QStringList{"find"} << QStringLiteral("失败：limit/b.txt：");
        QTest::newRow("dry run") << QStringList{"replace", "-n", "--replace", "x"}
                                 << QStringLiteral("无法替换：limit/b.txt：");
    }
    void matcherGivesUp()
    {
        QFETCH(QStringList, task);
        QFETCH(QString, message);
        QVERIFY(QDir().mkpath(File("limit")));
        Write(File("limit/a.txt"), "cs=gbk\n");
        // Forty 'a' characters followed by '!' make the nested (a+)+ branch fail only after a huge
        // number of backtracking steps, which drives the matcher past its limits.
        Write(File("limit/b.txt"), QByteArray(40, 'a') + "!");
        const TRun run = Run(QStringLiteral(ZERAFIN_CLI),
                             task + QStringList{"-e", "--mask", "txt", "--logs", m_logs, "^cs=(\\w+)|(a+)+$", "limit"},
                             m_dir->path());
        // Status 3 for both a find and a dry run, because b.txt counts as failed, not as a file
        // without a match.
        QCOMPARE(run.status, 3);
        QCOMPARE(run.out, QByteArray("limit/a.txt\n"));
        QVERIFY2(run.errors.contains(message + QStringLiteral("正则表达式匹配超出限制")), qPrintable(run.errors));
    }

    // The runner: a dry run prints the files, --apply replaces them, each
    // only while it is still the file the dry run read.
    void runnerDryRunAndApply()
    {
        // The runner takes the task as long options; with the absolute folder path it prints
        // absolute paths.
        const QStringList task{"--mode",    "replace",      "--folder",  File("tree"), "--encoding", "0",
                               "--find",    "hit",          "--replace", "HIT",        "--masks",    "*.TXT|",
                               "--exclude", "node_modules", "--logs",    m_logs};
        TRun run = Run(QStringLiteral(ZERAFIN_TASK), task + QStringList{"--dry-run", "--diff"}, m_dir->path());
        // Unlike zerafin-cli, the runner exits with 0 here even though bad.txt cannot be replaced.
        QCOMPARE(run.status, 0);
        QVERIFY(run.out.contains("-a hit\n+a HIT\n"));
        run = Run(QStringLiteral(ZERAFIN_TASK), task + QStringList{"--dry-run"}, m_dir->path());
        QCOMPARE(run.status, 0);
        QList<QByteArray> lines = run.out.trimmed().split('\n');
        // The last line of the dry run's standard output is taken as the task that --apply is
        // given next.
        const QString preview = QString::fromUtf8(lines.last());
        QVERIFY(lines.contains(File("tree/a.txt").toUtf8()));
        QVERIFY(lines.contains(File("tree/sub/g.txt").toUtf8()));
        QVERIFY(!lines.contains(File("tree/node_modules/m.txt").toUtf8()));
        QCOMPARE(Read(File("tree/a.txt")), QByteArray("a hit\nno\nhit b\n"));

        // g.txt is edited after the dry run, so the apply below must leave it alone and count it
        // as failed.
        Write(File("tree/sub/g.txt"), "\xD6\xD0 hit, edited\r\n");
        run = Run(QStringLiteral(ZERAFIN_TASK), {"--apply", preview, "--logs", m_logs}, m_dir->path());
        // The runner reports one success and one failure in its output and still exits with 0.
        QCOMPARE(run.status, 0);
        QVERIFY2(run.out.contains(QStringLiteral("成功替换文件：1个。\n替换失败文件：1个。").toUtf8()),
                 run.out.constData());
        QCOMPARE(Read(File("tree/a.txt")), QByteArray("a HIT\nno\nHIT b\n"));
        QCOMPARE(Read(File("tree/sub/g.txt")), QByteArray("\xD6\xD0 hit, edited\r\n"));
        QCOMPARE(Read(File("tree/node_modules/m.txt")), QByteArray("hit\n"));

        // The logs folder itself is not a task folder, so --apply refuses it with status 2.
        run = Run(QStringLiteral(ZERAFIN_TASK), {"--apply", m_logs, "--logs", m_logs}, m_dir->path());
        QCOMPARE(run.status, 2);
        QVERIFY(run.errors.contains("holds no whole preview task"));
    }
};

// No application object is created; the tests wait on each child process synchronously.
QTEST_APPLESS_MAIN(TestCliPreview)
#include "tst_cli_preview.moc"
