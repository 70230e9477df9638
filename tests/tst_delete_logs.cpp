/*
 * Tests DeleteOldTaskLogs against a fresh logs folder in a temporary directory: each case builds
 * task folders named by date and time, runs the deletion for a given day, and compares what is
 * left. The data rows show that folders dated eight or more days before that day go, while those
 * seven days old, in the future, oddly named or impossibly dated stay. The other slots cover
 * links, unfinished journals, sub folders, a missing logs folder and the background thread. init
 * and cleanup give every slot its own directory, so no case sees another's folders.
 */
#include "common/tuvik_file.h"
#include "results/u_thread_delete_logs.h"
#include "task/u_journal.h"
#include "task/u_task_log.h"

#include <QtTest>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes a small file at `path`.
void PutFile(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    QVERIFY(file);
    QCOMPARE(std::fputs("1|x\n", file) >= 0, true);
    QCOMPARE(std::fclose(file), 0);
}

// A task log folder holding two result pages.
void PutTaskFolder(const std::string& path)
{
    // mkdir must return 0, so the folder must not exist beforehand; each page written after it is
    // one line.
    QCOMPARE(::mkdir(path.c_str(), 0755), 0);
    PutFile(path + "/000001.txt");
    PutFile(path + "/000002.txt");
}

// The entries of a folder, sorted, without "." and "..".
QList<QByteArray> Entries(const std::string& folder)
{
    QList<QByteArray> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                names.append(name);
        }
        ::closedir(dir);
    }
    // readdir returns names in no set order, so they are sorted to compare with the sorted
    // expected lists; a folder that cannot be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    // lstat looks at a link itself, so a dangling link still counts as existing and a link is
    // never judged by its target.
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

class TestDeleteLogs : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::string m_base; // ends in "/"
    std::string m_logs; // ends in "/"

private slots:
    void init()
    {
        // A new temporary directory per slot; resetting it in cleanup removes everything a case
        // made.
        m_dir = std::make_unique<QTemporaryDir>();
        m_base = m_dir->path().toStdString() + "/";
        m_logs = m_base + "logs/";
        QVERIFY(ForceDirectories(m_logs));
    }

    void cleanup() { m_dir.reset(); }

    void oldFoldersGo_data()
    {
        QTest::addColumn<int>("today");
        QTest::addColumn<QList<QByteArray>>("folders");
        QTest::addColumn<QList<QByteArray>>("files");
        QTest::addColumn<QList<QByteArray>>("remaining");

        // 2024 is a leap year: 20240222 is eight days before 20240301 and goes, 20240229 is one
        // day before and stays.
        QTest::newRow("month end") << 20240301 << QList<QByteArray>{"20240229_235959", "20240222_000000"}
                                   << QList<QByteArray>{} << QList<QByteArray>{"20240229_235959"};
        // 20240307 is eight days before 20240315 and goes; 20240308 is seven days before and
        // stays.
        QTest::newRow("7 and 8 days") << 20240315
                                      << QList<QByteArray>{"20240307_093000", "20240308_093000", "20240315_101010"}
                                      << QList<QByteArray>{} << QList<QByteArray>{"20240308_093000", "20240315_101010"};
        // Across the year end, 20231228 is eight days before 20240105 and goes, 20231229 is seven
        // and stays.
        QTest::newRow("year end") << 20240105 << QList<QByteArray>{"20231228_000000", "20231229_000000"}
                                  << QList<QByteArray>{} << QList<QByteArray>{"20231229_000000"};
        QTest::newRow("future") << 20240315 << QList<QByteArray>{"20240316_000000", "20990101_000000"}
                                << QList<QByteArray>{} << QList<QByteArray>{"20240316_000000", "20990101_000000"};
        // Names without the date_time form are kept even when they begin with an old date.
        QTest::newRow("other names") << 20240315 << QList<QByteArray>{"20240101", "backup"} << QList<QByteArray>{}
                                     << QList<QByteArray>{"20240101", "backup"};
        // Only folders are removed: a plain file with an old task name stays.
        QTest::newRow("file") << 20240315 << QList<QByteArray>{} << QList<QByteArray>{"20200101_000000"}
                              << QList<QByteArray>{"20200101_000000"};
        // Several old folders, so that some are listed after the odd name.
        QTest::newRow("odd name among old ones")
            << 20240315
            << QList<QByteArray>{"abcdefgh_000000", "20200229_120000", "20230101_000000", "20231231_235959",
                                 "20240201_000000"}
            << QList<QByteArray>{} << QList<QByteArray>{"abcdefgh_000000"};
        // Dates that exist on no calendar are kept; the expected list is in sorted order.
        QTest::newRow("no such date") << 20240315
                                      << QList<QByteArray>{"20240231_000000", "20230229_000000", "20231301_000000",
                                                           "20230100_000000"}
                                      << QList<QByteArray>{}
                                      << QList<QByteArray>{"20230100_000000", "20230229_000000", "20231301_000000",
                                                           "20240231_000000"};
        // Only the date before the underscore matters: non-ASCII bytes after it do not save an old
        // folder.
        QTest::newRow("utf-8 rest") << 20240315 << QList<QByteArray>{"20200101_\xE6\x97\xA5\xE5\xBF\x97"}
                                    << QList<QByteArray>{} << QList<QByteArray>{};
    }

    void oldFoldersGo()
    {
        QFETCH(int, today);
        QFETCH(QList<QByteArray>, folders);
        QFETCH(QList<QByteArray>, files);
        QFETCH(QList<QByteArray>, remaining);
        for (const QByteArray& name : folders)
            PutTaskFolder(m_logs + name.toStdString());
        for (const QByteArray& name : files)
            PutFile(m_logs + name.toStdString());

        DeleteOldTaskLogs(m_logs, today);

        QCOMPARE(Entries(m_logs), remaining);
        // Every folder that stays must still hold both of its pages, untouched.
        for (const QByteArray& name : folders)
            if (remaining.contains(name))
                QCOMPARE(Entries(m_logs + name.toStdString()).size(), 2);
    }

    // Links inside an old task folder are removed like files, never
    // followed: the folder goes, what they point to stays.
    void linksInsideAreRemovedNotFollowed()
    {
        const std::string folder = m_logs + "20200101_000000";
        PutTaskFolder(folder);
        PutFile(m_base + "outside.txt");
        QVERIFY(ForceDirectories(m_base + "outside-folder"));
        PutFile(m_base + "outside-folder/kept.txt");
        // Three links inside the old folder: to a file, to a folder, and to nothing.
        QCOMPARE(::symlink((m_base + "outside.txt").c_str(), (folder + "/link").c_str()), 0);
        QCOMPARE(::symlink((m_base + "outside-folder").c_str(), (folder + "/folder-link").c_str()), 0);
        QCOMPARE(::symlink((m_base + "nowhere").c_str(), (folder + "/dangling").c_str()), 0);

        DeleteOldTaskLogs(m_logs, 20240315);

        QVERIFY(!Exists(folder));
        QVERIFY(Exists(m_base + "outside.txt"));
        QVERIFY(Exists(m_base + "outside-folder/kept.txt"));
    }

    // A task whose journal did not end cleanly (killed in the middle, and
    // recovery not done with it) keeps its folder, and with it the original
    // bytes of the files it was rewriting.
    void unfinishedJournalKeepsItsFolder()
    {
        const std::string unfinished = m_logs + "20200101_000000";
        const std::string ended = m_logs + "20200101_000001";
        PutTaskFolder(unfinished);
        PutTaskFolder(ended);
        // The writer is destroyed without Close, which leaves its journal unfinished.
        TJournalWriter(unfinished + "/" + kReplaceJournalName);
        TJournalWriter(ended + "/" + kReplaceJournalName).Close();

        DeleteOldTaskLogs(m_logs, 20240315);

        // Three entries: the two pages and the journal.
        QCOMPARE(Entries(unfinished).size(), 3);
        QVERIFY(!Exists(ended));
    }

    void folderWithSubFolderKeepsIt()
    {
        const std::string folder = m_logs + "20200101_000000";
        PutTaskFolder(folder);
        QCOMPARE(::mkdir((folder + "/sub").c_str(), 0755), 0);
        PutFile(folder + "/sub/000001.txt");

        DeleteOldTaskLogs(m_logs, 20240315);

        // The pages go, but the folder stays because of its sub folder, whose content is left
        // whole.
        QCOMPARE(Entries(folder), QList<QByteArray>{"sub"});
        QCOMPARE(Entries(folder + "/sub"), QList<QByteArray>{"000001.txt"});
    }

    void linkIsNeverFollowed()
    {
        // The link is named like an old task folder and so is its target.
        const std::string target = m_base + "elsewhere/20200101_000000";
        QVERIFY(ForceDirectories(m_base + "elsewhere"));
        PutTaskFolder(target);
        // The link in logs carries an old task name; the real old folder beside it shows that
        // deletion did run.
        QCOMPARE(::symlink(target.c_str(), (m_logs + "20200101_000000").c_str()), 0);
        PutTaskFolder(m_logs + "20200102_000000");

        DeleteOldTaskLogs(m_logs, 20240315);

        QCOMPARE(Entries(m_logs), QList<QByteArray>{"20200101_000000"});
        QCOMPARE(Entries(target), (QList<QByteArray>{"000001.txt", "000002.txt"}));
    }

    void missingLogsFolder()
    {
        // A missing logs folder is neither an error nor created.
        DeleteOldTaskLogs(m_base + "missing/", 20240315);
        QVERIFY(!Exists(m_base + "missing"));
    }

    void threadRemovesOldFolder()
    {
        const std::string folder = m_logs + "20000101_000000";
        PutTaskFolder(folder);
        (new TThreadDeleteLogs(m_logs))->Start(); // it frees itself
        // The thread runs on its own and gets no date, so the folder is dated 2000 to be old on
        // any current day, and its removal is polled for up to ten seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!Exists(folder), 10000);
    }
};

// No application object is made; the tests need none.
QTEST_APPLESS_MAIN(TestDeleteLogs)
#include "tst_delete_logs.moc"
