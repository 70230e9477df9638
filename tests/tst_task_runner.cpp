/*
 * Runs the zerafin-task executable as a child process and checks its exit code, its standard
 * output and error, and the files left on disk. Each test writes fixture files, starts the runner
 * with QProcess, blocks up to a minute for it to finish, then compares. The class member m_dir is
 * shared by all tests, so the refusal rows depend on file.txt being written in the test body
 * before the runner starts. The convert test takes the task log path from the last output line and
 * passes it to --undo, checking that the original bytes come back.
 */
#include "test_files.h"

#include <QtTest>

#include <unistd.h>

// The headless runner zerafin-task, run as scripts run it.
class TestTaskRunner : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // A folder that is empty (a script's unset variable, which would become
    // "/"), missing or no folder is refused before anything runs: a message
    // in Chinese, exit status 2, no task log folder.
    void refusesWhatIsNoFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << QString() << QStringLiteral("没有指定文件路径");
        QTest::newRow("missing") << m_dir.filePath("missing") << QStringLiteral("文件路径不存在：");
        // A path beneath a regular file is expected to be reported as missing, not as "not a
        // folder".
        QTest::newRow("below a file") << m_dir.filePath("file.txt/x") << QStringLiteral("文件路径不存在：");
        QTest::newRow("a file") << m_dir.filePath("file.txt") << QStringLiteral("文件路径不是文件夹：");
    }
    void refusesWhatIsNoFolder()
    {
        QFETCH(QString, folder);
        QFETCH(QString, message);
        // Written before each row so the "a file" and "below a file" rows meet a real regular
        // file.
        Write(m_dir.filePath("file.txt"), "needle");
        const QString logs = m_dir.filePath("logs");
        QProcess runner;
        // A find: were the check gone, the empty row would walk "/".
        runner.start(QStringLiteral(ZERAFIN_TASK),
                     {"--mode", "find", "--folder", folder, "--encoding", "0", "--find", "needle", "--masks", "*.TXT|",
                      "--logs", logs});
        QVERIFY(runner.waitForFinished(60000));
        QCOMPARE(runner.exitStatus(), QProcess::NormalExit);
        // Status 2 marks a refusal, apart from 0 for a run that finished.
        QCOMPARE(runner.exitCode(), 2);
        const QString errors = QString::fromUtf8(runner.readAllStandardError());
        QVERIFY2(errors.startsWith("zerafin-task: " + message), qPrintable(errors));
        QCOMPARE(runner.readAllStandardOutput(), QByteArray());
        // The logs folder must not exist, which shows the check happens before any task log is
        // made.
        QVERIFY(!QFileInfo::exists(logs));
    }

    // A folder, or a link to one, runs as before.
    void runsOnAFolder()
    {
        QVERIFY(QDir().mkpath(m_dir.filePath("tree")));
        Write(m_dir.filePath("tree/a.txt"), "needle");
        // The relative target "tree" resolves against the link's own folder, so link leads to
        // m_dir/tree.
        QCOMPARE(::symlink("tree", m_dir.filePath("link").toUtf8().constData()), 0);
        QProcess runner;
        runner.start(QStringLiteral(ZERAFIN_TASK),
                     {"--mode", "find", "--folder", m_dir.filePath("link"), "--encoding", "0", "--find", "needle",
                      "--masks", "*.TXT|", "--logs", m_dir.filePath("logs")});
        QVERIFY(runner.waitForFinished(60000));
        QCOMPARE(runner.exitCode(), 0);
        // Exactly one match is expected: a.txt, reached through the link.
        QVERIFY(QString::fromUtf8(runner.readAllStandardOutput()).contains(QStringLiteral("找到匹配文件：1个")));
    }

    // --mode convert: its options checked before anything runs, then a
    // conversion that --undo puts back.
    void convert_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("converts") << QStringList{"--to", "utf8"} << 0 << QStringLiteral("成功转换文件：1个");
        QTest::newRow("with a replacement") << QStringList{"--to", "utf16be", "--find", "a", "--replace", "b"} << 0
                                            << QStringLiteral("成功转换文件：1个");
        QTest::newRow("other kinds only")
            << QStringList{"--to", "utf8", "--from", "utf16le,utf8-bom"} << 0 << QStringLiteral("文本文件：0个");
        QTest::newRow("no --to") << QStringList{} << 2 << QStringLiteral("--mode convert needs --to");
        // An unrecognised target gets the same message as a missing --to.
        QTest::newRow("unknown --to") << QStringList{"--to", "ansi"} << 2
                                      << QStringLiteral("--mode convert needs --to");
        // A --from list ending in an empty item after the comma is expected to be refused.
        QTest::newRow("unknown --from") << QStringList{"--to", "gbk", "--from", "gbk,"} << 2
                                        << QStringLiteral("--from takes");
        QTest::newRow("--find alone") << QStringList{"--to", "gbk", "--find", "a"} << 2
                                      << QStringLiteral("--find and --replace together");
        QTest::newRow("a regular expression")
            << QStringList{"--to", "gbk", "--regex", "1"} << 2 << QStringLiteral("plain text only");
    }
    void convert()
    {
        QFETCH(QStringList, options);
        QFETCH(int, code);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath("tree")));
        // Two non-ASCII bytes, then " a" and CRLF; a real conversion must change these bytes, and
        // undo must restore them exactly.
        const QByteArray gbk("\xD6\xD0 a\r\n");
        Write(dir.filePath("tree/a.txt"), gbk);
        QProcess runner;
        runner.start(QStringLiteral(ZERAFIN_TASK),
                     QStringList{"--mode", "convert", "--folder", dir.filePath("tree"), "--masks", "*.TXT|", "--logs",
                                 dir.filePath("logs")}
                         + options);
        QVERIFY(runner.waitForFinished(60000));
        QCOMPARE(runner.exitCode(), code);
        // Both streams are joined so the expected message is found whichever one it is written to.
        const QString output = QString::fromUtf8(runner.readAllStandardOutput() + runner.readAllStandardError());
        QVERIFY2(output.contains(message), qPrintable(output));
        // On a refusal, or when no file was converted, the file must be untouched and there is
        // nothing to undo.
        if (code != 0 || message.contains(QStringLiteral("0个"))) {
            QCOMPARE(Read(dir.filePath("tree/a.txt")), gbk);
            return;
        }
        QVERIFY(Read(dir.filePath("tree/a.txt")) != gbk);
        // Trimming drops the trailing newline, so section -1 is the last line of the joined
        // output, taken as the task log path.
        const QString taskLog = output.trimmed().section('\n', -1);
        QProcess undo;
        // Undo is given only the log path; the folder and options come from nowhere else on the
        // command line.
        undo.start(QStringLiteral(ZERAFIN_TASK), {"--undo", taskLog});
        QVERIFY(undo.waitForFinished(60000));
        QCOMPARE(undo.exitCode(), 0);
        QCOMPARE(Read(dir.filePath("tree/a.txt")), gbk);
    }
};

// No application object is created; the tests rely only on QProcess's blocking waits.
QTEST_APPLESS_MAIN(TestTaskRunner)
#include "tst_task_runner.moc"
