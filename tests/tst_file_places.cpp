/*
 * Checks how DecideFilePlaces picks the settings and logs folders, and how FolderWritable answers
 * for a real folder. Each data row gives an executable folder, whether it is writable, and
 * environment entries; the test turns the entries into a name lookup and compares both chosen
 * folders. In the rows, a writable executable folder holds both, except /usr/bin; otherwise
 * XDG_CONFIG_HOME and XDG_STATE_HOME are used, with defaults under HOME when they are unset, empty
 * or relative.
 */
#include "common/tuvik_places.h"

#include <QtTest>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

class TestFilePlaces : public QObject
{
    Q_OBJECT

private slots:
    void decideFilePlaces_data()
    {
        QTest::addColumn<QByteArray>("exeFolder");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<QList<QByteArray>>("environment"); // NAME=value
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QByteArray>("logs");
        // XDG_STATE_HOME ends in "/" here, yet the expected logs folder is
        // "/var/state/zerafin/logs" with no doubled slash.
        const QList<QByteArray> xdg{"HOME=/home/u", "XDG_CONFIG_HOME=/cfg", "XDG_STATE_HOME=/var/state/"};
        QTest::newRow("writable: beside the executable, whatever the variables")
            << QByteArray("/opt/z/") << true << xdg << QByteArray("/opt/z/") << QByteArray("/opt/z/logs");
        QTest::newRow("writable without variables") << QByteArray("/opt/z/") << true << QList<QByteArray>{}
                                                    << QByteArray("/opt/z/") << QByteArray("/opt/z/logs");
        QTest::newRow("read-only with the variables")
            << QByteArray("/opt/z/") << false << xdg << QByteArray("/cfg/zerafin/")
            << QByteArray("/var/state/zerafin/logs");
        QTest::newRow("read-only without them: the defaults under home")
            << QByteArray("/opt/z/") << false << QList<QByteArray>{"HOME=/home/u"}
            << QByteArray("/home/u/.config/zerafin/") << QByteArray("/home/u/.local/state/zerafin/logs");
        // HOME ends in "/" too, and "/home/u/" still gives "/home/u/.config/zerafin/".
        QTest::newRow("read-only, empty and relative values count as unset")
            << QByteArray("/opt/z/") << false
            << QList<QByteArray>{"HOME=/home/u/", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=state"}
            << QByteArray("/home/u/.config/zerafin/") << QByteArray("/home/u/.local/state/zerafin/logs");
        QTest::newRow("read-only, the variables need no home")
            << QByteArray("/opt/z/") << false << QList<QByteArray>{"XDG_CONFIG_HOME=/cfg", "XDG_STATE_HOME=/st"}
            << QByteArray("/cfg/zerafin/") << QByteArray("/st/zerafin/logs");
        // Root may write /usr/bin, but files there belong to the packages.
        QTest::newRow("a system folder, writable by root")
            << QByteArray("/usr/bin/") << true << xdg << QByteArray("/cfg/zerafin/")
            << QByteArray("/var/state/zerafin/logs");
    }
    void decideFilePlaces()
    {
        QFETCH(QByteArray, exeFolder);
        QFETCH(bool, writable);
        QFETCH(QList<QByteArray>, environment);
        QFETCH(QByteArray, settings);
        QFETCH(QByteArray, logs);
        std::map<std::string, std::string> values;
        for (const QByteArray& entry : environment) {
            // Splits at the first '=', so "XDG_CONFIG_HOME=" maps the name to an empty string
            // rather than leaving it out.
            const qsizetype equals = entry.indexOf('=');
            values[entry.left(equals).toStdString()] = entry.mid(equals + 1).toStdString();
        }
        const TFilePlaces places = DecideFilePlaces(exeFolder.toStdString(), writable,
                                                    [&](const char* name) -> const char* {
                                                        const auto found = values.find(name);
                                                        return found == values.end() ? nullptr : found->second.c_str();
                                                    });
        QCOMPARE(QByteArray::fromStdString(places.settingsFolder), settings);
        QCOMPARE(QByteArray::fromStdString(places.logsFolder), logs);
    }

    void folderWritable()
    {
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        QVERIFY(FolderWritable(folder));
        QVERIFY(FolderWritable(folder + "/"));
        QVERIFY(!FolderWritable(folder + "/missing"));
        // The writable checks above still run as root; only the read-only case is skipped.
        if (::geteuid() == 0)
            QSKIP("root may write into any folder; a read-only folder needs a normal user");
        QCOMPARE(::chmod(folder.c_str(), 0555), 0);
        const bool readOnly = !FolderWritable(folder);
        // The mode is put back before the verdict is checked, so a failing check still leaves a
        // folder QTemporaryDir can remove.
        QCOMPARE(::chmod(folder.c_str(), 0755), 0);
        QVERIFY(readOnly);
    }
};

QTEST_APPLESS_MAIN(TestFilePlaces)
#include "tst_file_places.moc"
