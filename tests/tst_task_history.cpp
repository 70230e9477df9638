#include "common/tuvik_file.h"
#include "task/u_journal.h"
#include "task/u_recovery.h"
#include "task/u_task_history.h"
#include "task/u_task_log.h"
#include "task/u_task_record.h"
#include "task/u_undo_check.h"
#include "test_files.h"
#include "test_tasks.h"

#include <QtTest>

#include <clocale>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace {

const TTaskHistoryEntry* EntryNamed(const std::vector<TTaskHistoryEntry>& history, const std::string& folder)
{
    for (const TTaskHistoryEntry& entry : history)
        if (entry.folder == folder)
            return &entry;
    return nullptr;
}

std::string NameOf(const std::string& folder)
{
    return folder.substr(folder.rfind('/') + 1);
}

} // namespace

// The record each task keeps (task.ini) and the history read from the task
// log folders: histories made by real tasks.
class TestTaskHistory : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::string m_tree; // a fresh folder for each test, ending in "/"
    std::string m_logs;
    int m_test = 0;

    void Put(const std::string& name, const QByteArray& bytes)
    {
        const std::string path = m_tree + name;
        QVERIFY(ForceDirectories(path.substr(0, path.rfind('/'))));
        Write(path, bytes);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8"));
        QVERIFY(m_dir.isValid());
    }

    void init()
    {
        ++m_test;
        m_tree = m_dir.filePath(QString("tree%1").arg(m_test)).toStdString() + "/";
        m_logs = m_dir.filePath(QString("logs%1").arg(m_test)).toStdString();
        QVERIFY(ForceDirectories(m_tree));
    }

    // Every text of a task reads back exactly, whatever bytes it holds; the
    // file stays valid UTF-8, one value a line.
    void recordTextsReadBack_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("plain") << QByteArray("abc");
        QTest::newRow("chinese") << QByteArray("查找文字");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("line breaks") << QByteArray("a\nb\rc\r\nd\n");
        QTest::newRow("tab and controls") << QByteArray("a\tb\x01\x1f\x7f", 7);
        QTest::newRow("nul") << QByteArray("a\0b", 3);
        QTest::newRow("blanks at the ends") << QByteArray("  a b  ");
        QTest::newRow("only blanks") << QByteArray("   ");
        QTest::newRow("backslashes") << QByteArray("\\x41\\n\\\\");
        QTest::newRow("invalid utf-8") << QByteArray("\xff\xfe G\xc3 \xe4\xb8");
        QTest::newRow("ini syntax") << QByteArray("[Task]\nMode=find\n=x");
        QTest::newRow("surrogate bytes") << QByteArray("\xed\xa0\x80");
    }
    void recordTextsReadBack()
    {
        QFETCH(QByteArray, text);
        const std::string bytes = text.toStdString();
        QCOMPARE(UnescapeRecordText(EscapeRecordText(bytes)), std::optional<std::string>(bytes));

        const std::string folder = m_dir.filePath(QString("record%1").arg(m_test)).toStdString();
        QVERIFY(ForceDirectories(folder));
        TTaskRecord record;
        record.request = TaskRequest(pmReplace, bytes, bytes, bytes, bytes);
        record.root = bytes;
        record.program = bytes;
        record.started = 1797234600;
        record.ended = true;
        record.error = bytes;
        record.undos.push_back(TUndoRecord{});
        record.undos.back().error = bytes;
        record.undos.back().resultFile = bytes;
        WriteTaskRecord(folder, record);

        TTaskRecord read;
        QCOMPARE(ReadTaskRecord(folder, read), TRecordStatus::Whole);
        for (const std::string* value :
             {&read.request.folder, &read.request.findText, &read.request.replaceText, &read.request.maskString,
              &read.root, &read.program, &read.error, &read.undos.at(0).error, &read.undos.at(0).resultFile})
            QCOMPARE(QByteArray::fromStdString(*value), text);
        QCOMPARE(read.started, record.started);
        const QByteArray file = Read(folder + "/task.ini");
        QVERIFY(QString::fromUtf8(file).toUtf8() == file);
        QVERIFY(!file.contains('\r') && !file.contains('\0'));
    }

    // A record file that cannot be read as written is marked damaged, gives
    // what it can, and never throws; the history lists its folder from the
    // pages and the journal.
    void damagedRecordIsMarked_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("garbage") << QByteArray("\x00\xff\x01garbage\n[[[", 14);
        QTest::newRow("cut short") << QByteArray("[Task]\nFormat=1\nProgram=zerafin 1.0\nMode=repl");
        QTest::newRow("bad escape") << QByteArray("[Task]\nFormat=1\nMode=find\nFind=a\\qb\n");
        QTest::newRow("unknown mode") << QByteArray("[Task]\nFormat=1\nMode=delete\n");
        QTest::newRow("count not a number") << QByteArray("[End]\nFound=many\nOutcome=完成\n");
        QTest::newRow("too big") << QByteArray(2 << 20, '[');
    }
    void damagedRecordIsMarked()
    {
        QFETCH(QByteArray, record);
        Put("a.txt", "abc one");
        Put("b.txt", "abc two");
        Put("c.txt", "none");
        TTaskCounts counts;
        const std::string folder = RunTask(TaskRequest(pmReplace, m_tree, "abc", "xyz"), m_logs, &counts);
        QCOMPARE(counts.replaced, 2);
        Write(folder + "/task.ini", record);

        TTaskRecord read;
        QCOMPARE(ReadTaskRecord(folder, read), TRecordStatus::Damaged);
        const std::vector<TTaskHistoryEntry> history = ListTaskHistory(m_logs);
        QCOMPARE(history.size(), std::size_t(1));
        const TTaskHistoryEntry& entry = history.front();
        QCOMPARE(entry.recordStatus, TRecordStatus::Damaged);
        QVERIFY2(QString::fromStdString(entry.note).contains("task.ini"), entry.note.c_str());
        QCOMPARE(entry.record.request.mode, pmReplace);
        QCOMPARE(entry.recordCount, 2);
        QCOMPARE(entry.record.counts.replaced, 2);
        QCOMPARE(entry.pageCount, 1);
        QVERIFY(entry.hasJournal);
    }

    // Histories made by real tasks: each folder with its state, newest
    // first, whatever made it and whatever became of it.
    void historyOfRealTasks()
    {
        Put("a.txt", "abc one");
        Put("b.txt", "abc two");
        Put("sub/c.txt", "abc three");
        const std::string root = ResolveTaskFolder(m_tree);
        TTaskCounts counts;
        const std::string found = RunTask(TaskRequest(pmFind, m_tree, "abc"), m_logs, &counts);
        QCOMPARE(counts.found, 3);
        const std::string stopped = RunTask(TaskRequest(pmFind, m_tree, "abc"), m_logs, nullptr,
                                            [](TTaskRun& run) { run.RequestStop(); });
        const std::string undone = RunTask(TaskRequest(pmReplace, m_tree, "abc", "def"), m_logs, &counts);
        QCOMPARE(counts.replaced, 3);
        QCOMPARE(RunUndo(undone).restored, 3);
        const std::string partly = RunTask(TaskRequest(pmReplace, m_tree, "abc", "ghi"), m_logs);
        Write(m_tree + "a.txt", "edited since");
        const TUndoCounts partial = RunUndo(partly);
        QCOMPARE(partial.restored, 2);
        QCOMPARE(partial.changed, 1);
        Put("a.txt", "abc one");
        const std::string oldFolder = RunTask(TaskRequest(pmReplace, m_tree, "abc", "jkl"), m_logs);
        QVERIFY(QFile::remove(QString::fromStdString(oldFolder + "/task.ini")));
        QCOMPARE(RunUndo(oldFolder).restored, 3);
        const std::string finished = RunTask(TaskRequest(pmReplace, m_tree, "abc", "mno"), m_logs);
        const std::string killed = KilledTask(TaskRequest(pmReplace, m_tree, "mno", "pqr"), m_logs,
                                              TFileOperation::Rename, root);
        QVERIFY(!killed.empty());

        const std::vector<TTaskHistoryEntry> history = ListTaskHistory(m_logs);
        QCOMPARE(history.size(), std::size_t(7));
        for (std::size_t i = 1; i < history.size(); ++i)
            QVERIFY(history[i - 1].name > history[i].name);
        QCOMPARE(history.front().folder, killed);

        struct TExpected
        {
            std::string folder;
            TTaskState state;
            TRecordStatus status;
        };
        const TExpected expected[] = {
            {found, TTaskState::Completed, TRecordStatus::Whole},
            {stopped, TTaskState::Stopped, TRecordStatus::Whole},
            {undone, TTaskState::Undone, TRecordStatus::Whole},
            {partly, TTaskState::PartlyUndone, TRecordStatus::Whole},
            // Its undo wrote a record that holds only the undo.
            {oldFolder, TTaskState::Undone, TRecordStatus::Missing},
            {finished, TTaskState::Completed, TRecordStatus::Whole},
            {killed, TTaskState::Interrupted, TRecordStatus::Whole},
        };
        for (const TExpected& want : expected) {
            const TTaskHistoryEntry* entry = EntryNamed(history, want.folder);
            QVERIFY2(entry, want.folder.c_str());
            QVERIFY2(entry->state == want.state, (want.folder + ": " + TaskStateName(entry->state)).c_str());
            QVERIFY2(entry->recordStatus == want.status, want.folder.c_str());
        }

        const TTaskHistoryEntry& find = *EntryNamed(history, found);
        QCOMPARE(find.record.request.mode, pmFind);
        QCOMPARE(find.record.request.folder, m_tree);
        QCOMPARE(find.record.root, root);
        QCOMPARE(find.record.counts.found, 3);
        QCOMPARE(find.recordCount, 3);
        QCOMPARE(find.pageCount, 1);
        QVERIFY(!find.hasJournal);
        QVERIFY(find.record.program.starts_with("zerafin "));
        QVERIFY(find.note.empty());

        const TTaskHistoryEntry& part = *EntryNamed(history, partly);
        QCOMPARE(part.record.undos.size(), std::size_t(1));
        QCOMPARE(part.record.undos[0].counts.restored, 2);
        QCOMPARE(part.record.undos[0].counts.changed, 1);
        QCOMPARE(part.record.undos[0].resultFile, std::string("undo.txt"));

        // Without its record: its mode, folder and counts from the journal
        // and the pages, and marked.
        const TTaskHistoryEntry& old = *EntryNamed(history, oldFolder);
        QCOMPARE(old.record.request.mode, pmReplace);
        QCOMPARE(old.record.request.folder, root);
        QCOMPARE(old.record.counts.replaced, 3);
        QVERIFY(old.record.started > 0);
        QVERIFY(!old.note.empty());

        // The killed task: begun, never ended, its journal open; it can be
        // undone, not deleted.
        const TTaskHistoryEntry& cut = *EntryNamed(history, killed);
        QVERIFY(!cut.record.ended);
        QVERIFY(CanUndoTask(cut));
        QVERIFY(!TaskDeleteRefusal(killed).empty());
        QVERIFY(!TaskDeleteRefusal(cut).empty());

        // The next task's look for cut-off writes closes its journal: it
        // is still a task that was cut off, and still marked so.
        ScanInterruptedWrites(m_logs);
        QVERIFY(JournalEndedCleanly(killed + "/replace.journal"));
        const TTaskHistoryEntry closed = ReadTaskHistoryEntry(killed);
        QVERIFY2(closed.state == TTaskState::Interrupted, TaskStateName(closed.state));
        QVERIFY2(closed.note.find("没有记下结束") != std::string::npos, closed.note.c_str());
        QVERIFY(CanUndoTask(closed));
        QVERIFY(TaskDeleteRefusal(closed).empty());
    }

    // A folder without any record, from before there were records, whose
    // task found files: listed from its pages, its folder guessed from them.
    void folderWithoutRecord()
    {
        Put("x/a.txt", "abc");
        Put("x/y/b.txt", "abc");
        const std::string folder = RunTask(TaskRequest(pmFind, m_tree, "abc"), m_logs);
        QVERIFY(QFile::remove(QString::fromStdString(folder + "/task.ini")));
        const TTaskHistoryEntry entry = ReadTaskHistoryEntry(folder);
        QCOMPARE(entry.recordStatus, TRecordStatus::Missing);
        QCOMPARE(entry.state, TTaskState::Unknown);
        QCOMPARE(entry.record.request.mode, pmFind);
        QCOMPARE(entry.record.request.folder, m_tree + "x/");
        QVERIFY(entry.folderGuessed);
        QCOMPARE(entry.recordCount, 2);
        QVERIFY(entry.record.started > 0);
    }

    // A task whose run holds its folder is running; once it ends it is not.
    void runningTaskIsShownRunning()
    {
        Put("a.txt", "abc");
        const std::string folder = RunTask(TaskRequest(pmFind, m_tree, "abc"), m_logs);
        {
            const TFd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            QCOMPARE(::flock(lock.Get(), LOCK_EX | LOCK_NB), 0);
            QCOMPARE(ReadTaskHistoryEntry(folder).state, TTaskState::Running);
            QVERIFY(!TaskDeleteRefusal(folder).empty());
            QVERIFY(!CanUndoTask(ReadTaskHistoryEntry(folder)));
        }
        QCOMPARE(ReadTaskHistoryEntry(folder).state, TTaskState::Completed);
    }

    // An older task's undo after a later task changed some of its files:
    // the check names those files and the later task, and the undo leaves
    // them alone and puts back the others.
    void undoAfterALaterTask()
    {
        Put("a.txt", "abc one\n");
        Put("b.php", "abc two\n");
        Put("c.php", "abc three\n");
        const std::string older = RunTask(TaskRequest(pmReplace, m_tree, "abc", "xyz", "*.TXT|*.PHP|"), m_logs);
        const std::string later = RunTask(TaskRequest(pmReplace, m_tree, "xyz", "qqq", "*.TXT|"), m_logs);
        QCOMPARE(Read(m_tree + "a.txt"), QByteArray("qqq one\n"));
        Put("d.txt", "unrelated"); // a file no task touched

        const std::vector<TTaskHistoryEntry> history = ListTaskHistory(m_logs);
        const TUndoCheck check = CheckUndo(*EntryNamed(history, older), history);
        QVERIFY2(check.error.empty(), check.error.c_str());
        QCOMPARE(check.files, 3);
        QCOMPARE(check.putBack, 2);
        QCOMPARE(check.changed.size(), std::size_t(1));
        QCOMPARE(check.changed[0].path, ResolveTaskFolder(m_tree) + "a.txt");
        QCOMPARE(check.changed[0].changedBy, std::vector<std::string>{NameOf(later)});
        QVERIFY(check.failing.empty());
        const QString text = QString::fromStdString(BuildUndoCheckText(check));
        QVERIFY2(text.contains("可以恢复的文件：2个") && text.contains("a.txt"), qPrintable(text));
        const std::string name = NameOf(later);
        const QString when = QString::fromStdString(name.substr(0, 4) + "-" + name.substr(4, 2) + "-"
                                                    + name.substr(6, 2) + " " + name.substr(9, 2) + ":"
                                                    + name.substr(11, 2) + ":" + name.substr(13, 2));
        QVERIFY2(text.contains(when), qPrintable(text));
        // The check writes nothing.
        QCOMPARE(Read(m_tree + "b.php"), QByteArray("xyz two\n"));

        const TUndoCounts counts = RunUndo(older);
        QCOMPARE(counts.restored, 2);
        QCOMPARE(counts.changed, 1);
        QCOMPARE(Read(m_tree + "a.txt"), QByteArray("qqq one\n"));
        QCOMPARE(Read(m_tree + "b.php"), QByteArray("abc two\n"));
        QCOMPARE(Read(m_tree + "c.php"), QByteArray("abc three\n"));
        QCOMPARE(ReadTaskHistoryEntry(older).state, TTaskState::PartlyUndone);
    }

    // Tasks that rewrote the same files one after another are undone newest
    // first, in one step or one by one: each undo finds the file that the
    // undo before it put back, down to the original. A file that holds the
    // same bytes but came from elsewhere is still not the task's.
    void undoTasksInAChain()
    {
        Put("a.txt", "abc\n");
        Put("b.txt", "abc\n");
        // Made first, so that its inode number is none that a task's file
        // gets and frees later.
        Put("b.new", "two\n");
        const std::string first = RunTask(TaskRequest(pmReplace, m_tree, "abc", "one"), m_logs);
        const std::string second = RunTask(TaskRequest(pmReplace, m_tree, "one", "two"), m_logs);
        const std::string third = RunTask(TaskRequest(pmReplace, m_tree, "two", "three"), m_logs);
        const std::vector<TTaskHistoryEntry> history = ListTaskHistory(m_logs);
        const std::vector<TTaskHistoryEntry> chain{*EntryNamed(history, third), *EntryNamed(history, second),
                                                   *EntryNamed(history, first)};
        for (const TUndoCheck& check : CheckUndos(chain, history)) {
            QVERIFY2(check.error.empty(), check.error.c_str());
            QCOMPARE(check.putBack, 2);
            QVERIFY(check.changed.empty());
            QVERIFY(check.failing.empty());
        }
        // Alone, the oldest task's undo would leave both: later tasks
        // changed them.
        QCOMPARE(CheckUndo(chain.back(), history).changed.size(), std::size_t(2));

        QCOMPARE(RunUndo(third).restored, 2);
        // b.txt gets a new file with what the second task wrote.
        QCOMPARE(::rename((m_tree + "b.new").c_str(), (m_tree + "b.txt").c_str()), 0);
        const TUndoCheck check = CheckUndo(chain[1], ListTaskHistory(m_logs));
        QCOMPARE(check.putBack, 1);
        QCOMPARE(check.failing.size(), std::size_t(1));
        QCOMPARE(check.failing[0].path, ResolveTaskFolder(m_tree) + "b.txt");
        TUndoCounts counts = RunUndo(second);
        QCOMPARE(counts.restored, 1);
        QCOMPARE(counts.failed, 1);
        counts = RunUndo(first);
        QCOMPARE(counts.restored, 1);
        QCOMPARE(counts.changed, 1);
        QCOMPARE(Read(m_tree + "a.txt"), QByteArray("abc\n"));
        QCOMPARE(Read(m_tree + "b.txt"), QByteArray("two\n"));
        QCOMPARE(ReadTaskHistoryEntry(third).state, TTaskState::Undone);
        QCOMPARE(ReadTaskHistoryEntry(first).state, TTaskState::PartlyUndone);
    }

    // What a check refuses, as the undo would.
    void undoCheckRefuses()
    {
        Put("a.txt", "abc");
        const std::string find = RunTask(TaskRequest(pmFind, m_tree, "abc"), m_logs);
        QVERIFY(!CheckUndo(ReadTaskHistoryEntry(find), {}).error.empty());
        const std::string replace = RunTask(TaskRequest(pmReplace, m_tree, "abc", "x"), m_logs);
        const TFd journal(::open((replace + "/replace.journal").c_str(), O_RDONLY | O_CLOEXEC));
        QCOMPARE(::flock(journal.Get(), LOCK_EX | LOCK_NB), 0);
        QCOMPARE(QString::fromStdString(CheckUndo(ReadTaskHistoryEntry(replace), {}).error),
                 QStringLiteral("替换任务仍在进行，不能撤销"));
    }

    // A task log folder goes only when no journal of it is open: a task cut
    // off keeps the original bytes that its recovery needs.
    void deleteTaskLogFolder()
    {
        Put("a.txt", "abc");
        const std::string finished = RunTask(TaskRequest(pmReplace, m_tree, "abc", "x"), m_logs);
        const std::string killed = KilledTask(TaskRequest(pmReplace, m_tree, "x", "y"), m_logs, TFileOperation::Rename,
                                              ResolveTaskFolder(m_tree));
        QVERIFY(!killed.empty());
        QVERIFY(TaskDeleteRefusal(finished).empty());
        DeleteTaskLogFolder(finished);
        QVERIFY(!QFileInfo::exists(QString::fromStdString(finished)));

        QString reason;
        try {
            DeleteTaskLogFolder(killed);
        } catch (const TFileError& error) {
            reason = QString::fromStdString(error.Reason());
        }
        QVERIFY2(reason.contains("撤销记录没有正常结束"), qPrintable(reason));
        QVERIFY(QFileInfo::exists(QString::fromStdString(killed + "/replace.journal")));

        // A sub-folder inside is no task's: the folder stays whole.
        const std::string odd = RunTask(TaskRequest(pmFind, m_tree, "y"), m_logs);
        QVERIFY(ForceDirectories(odd + "/inside"));
        QVERIFY_THROWS_EXCEPTION(TFileError, DeleteTaskLogFolder(odd));
        QVERIFY(QFileInfo::exists(QString::fromStdString(odd + "/task.ini")));
    }

    // TASK on the command line: a name, a path, or the newest replace task.
    void findTaskLogFolder()
    {
        Put("a.txt", "abc");
        std::string error;
        QVERIFY(FindTaskLogFolder(m_logs, "last", error).empty());
        QVERIFY(!error.empty());
        const std::string replace = RunTask(TaskRequest(pmReplace, m_tree, "abc", "x"), m_logs);
        RunTask(TaskRequest(pmFind, m_tree, "x"), m_logs);
        QCOMPARE(FindTaskLogFolder(m_logs, "last", error), replace);
        QCOMPARE(FindTaskLogFolder(m_logs, NameOf(replace), error), replace);
        QCOMPARE(FindTaskLogFolder(m_logs, replace + "/", error), replace);
        QVERIFY(FindTaskLogFolder(m_logs, "20000101_000000", error).empty());
        QVERIFY(QString::fromStdString(error).contains("20000101_000000"));
    }

    // The filter narrows by folder or text, ASCII letters in either case.
    void filterMatches_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<bool>("matches");
        QTest::newRow("empty") << QString() << true;
        QTest::newRow("folder") << "/SRV/Site" << true;
        QTest::newRow("find text") << "needle" << true;
        QTest::newRow("replacement") << "替换" << true;
        QTest::newRow("elsewhere") << "nowhere" << false;
    }
    void filterMatches()
    {
        QFETCH(QString, filter);
        QFETCH(bool, matches);
        TTaskHistoryEntry entry;
        entry.record.request = TaskRequest(pmReplace, "/srv/site/", "Needle", "替换文字");
        QCOMPARE(HistoryEntryMatches(entry, filter.toStdString()), matches);
    }
};

QTEST_APPLESS_MAIN(TestTaskHistory)
#include "tst_task_history.moc"
