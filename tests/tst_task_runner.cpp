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
        QTest::newRow("below a file") << m_dir.filePath("file.txt/x") << QStringLiteral("文件路径不存在：");
        QTest::newRow("a file") << m_dir.filePath("file.txt") << QStringLiteral("文件路径不是文件夹：");
    }
    void refusesWhatIsNoFolder()
    {
        QFETCH(QString, folder);
        QFETCH(QString, message);
        Write(m_dir.filePath("file.txt"), "needle");
        const QString logs = m_dir.filePath("logs");
        QProcess runner;
        // A find: were the check gone, the empty row would walk "/".
        runner.start(QStringLiteral(ZERAFIN_TASK),
                     {"--mode", "find", "--folder", folder, "--encoding", "0", "--find", "needle", "--masks", "*.TXT|",
                      "--logs", logs});
        QVERIFY(runner.waitForFinished(60000));
        QCOMPARE(runner.exitStatus(), QProcess::NormalExit);
        QCOMPARE(runner.exitCode(), 2);
        const QString errors = QString::fromUtf8(runner.readAllStandardError());
        QVERIFY2(errors.startsWith("zerafin-task: " + message), qPrintable(errors));
        QCOMPARE(runner.readAllStandardOutput(), QByteArray());
        QVERIFY(!QFileInfo::exists(logs));
    }

    // A folder, or a link to one, runs as before.
    void runsOnAFolder()
    {
        QVERIFY(QDir().mkpath(m_dir.filePath("tree")));
        Write(m_dir.filePath("tree/a.txt"), "needle");
        QCOMPARE(::symlink("tree", m_dir.filePath("link").toUtf8().constData()), 0);
        QProcess runner;
        runner.start(QStringLiteral(ZERAFIN_TASK),
                     {"--mode", "find", "--folder", m_dir.filePath("link"), "--encoding", "0", "--find", "needle",
                      "--masks", "*.TXT|", "--logs", m_dir.filePath("logs")});
        QVERIFY(runner.waitForFinished(60000));
        QCOMPARE(runner.exitCode(), 0);
        QVERIFY(QString::fromUtf8(runner.readAllStandardOutput()).contains(QStringLiteral("找到匹配文件：1个")));
    }
};

QTEST_APPLESS_MAIN(TestTaskRunner)
#include "tst_task_runner.moc"
