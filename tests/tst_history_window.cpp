#include "common/tuvik_file.h"
#include "editor/u_text_editor.h"
#include "editor/u_text_editor_dialog_find.h"
#include "editor/u_text_editor_dialog_replace.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_qt_dispatcher.h"
#include "history/u_history.h"
#include "history/u_history_list_model.h"
#include "main/u_main.h"
#include "results/u_result.h"
#include "results/u_result_list_model.h"
#include "task/u_task_log.h"
#include "test_files.h"
#include "test_tasks.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeView>
#include <QUrl>
#include <QtTest>

#include <clocale>

// The history window: the list read from the task log folders, and its
// actions on the selected tasks.
class TestHistoryWindow : public QObject
{
    Q_OBJECT

    TQtDispatcher m_dispatcher;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::string m_tree; // ends in "/"
    std::string m_logs;
    std::unique_ptr<QWidget> m_main;
    std::unique_ptr<TfrmTextEditorDialogFind> m_find;
    std::unique_ptr<TfrmTextEditorDialogReplace> m_replace;
    std::unique_ptr<TfrmTextEditor> m_editor;
    std::unique_ptr<TfrmResult> m_result;
    std::unique_ptr<TfrmHistory> m_history;
    QList<TMessageRequest> m_messages;
    QList<QMessageBox::StandardButton> m_answers; // taken in turn; Ok when empty

    // A real task, run in the result window to its end, its summary
    // answered; its task log folder.
    std::string RunTask(TProcessMode mode, const std::string& find, const std::string& replace = {},
                        const std::string& masks = "*.TXT|")
    {
        TTaskRequest request = TaskRequest(mode, m_tree, find, replace, masks);
        m_result->StartTask(request);
        [&] { QTRY_VERIFY_WITH_TIMEOUT(m_result->btnStop->isHidden(), 60000); }();
        return m_result->TaskLogFolder();
    }
    // Shows the history window and waits for its list.
    void ShowHistory()
    {
        m_messages.clear(); // the tasks' summaries
        m_history->show();
        QVERIFY(!m_history->ListRead()); // read on the worker thread
        QTRY_VERIFY_WITH_TIMEOUT(m_history->ListRead(), 30000);
    }
    void Select(const std::vector<std::string>& folders)
    {
        m_history->lvwTasks->clearSelection();
        for (const std::string& folder : folders) {
            const int row = m_history->Model()->RowOf(folder);
            QVERIFY2(row >= 0, folder.c_str());
            m_history->lvwTasks->selectionModel()->select(m_history->Model()->index(row, 0),
                                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    QString State(const std::string& folder) const
    {
        const int row = m_history->Model()->RowOf(folder);
        return row < 0 ? QString() : m_history->Model()->index(row, THistoryListModel::colState).data().toString();
    }
    // Waits until an action on the worker threads and its list are done.
    void WaitForHistory() { QTRY_VERIFY_WITH_TIMEOUT(!m_history->Busy() && m_history->ListRead(), 60000); }

private slots:
    void initTestCase()
    {
        InstallMainThreadDispatcher(&m_dispatcher);
        QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8"));
        SetMessageResponder([this](const TMessageRequest& request) {
            m_messages.append(request);
            return m_answers.isEmpty() ? QMessageBox::Ok : m_answers.takeFirst();
        });
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_tree = m_dir->filePath("tree").toStdString() + "/";
        m_logs = m_dir->filePath("logs").toStdString();
        ForceDirectories(m_tree);
        m_main = std::make_unique<QWidget>();
        m_find = std::make_unique<TfrmTextEditorDialogFind>();
        m_replace = std::make_unique<TfrmTextEditorDialogReplace>();
        m_editor = std::make_unique<TfrmTextEditor>(m_find.get(), m_replace.get());
        m_result = std::make_unique<TfrmResult>(m_editor.get(), nullptr, m_main.get());
        m_result->SetLogsFolder(m_logs);
        m_history = std::make_unique<TfrmHistory>(m_result.get(), m_logs);
        m_messages.clear();
        m_answers.clear();
    }

    void cleanup()
    {
        m_history.reset();
        m_result.reset();
        m_editor.reset();
        m_find.reset();
        m_replace.reset();
        m_main.reset();
        SetUrlOpener({});
        QProcess::execute("rm", {"-rf", "--", m_dir->path()});
    }

    // Every task log folder, newest first, with its state; the filter
    // narrows the list by folder or text.
    void listsTasksNewestFirst()
    {
        Write(m_tree + "a.txt", "abc");
        Write(m_tree + "b.txt", "abc");
        const std::string find = RunTask(pmFind, "abc");
        const std::string replace = RunTask(pmReplace, "abc", "needle");
        const std::string second = RunTask(pmFind, "needle");
        ShowHistory();
        THistoryListModel* model = m_history->Model();
        QCOMPARE(model->rowCount(), 3);
        QCOMPARE(model->Entry(0).folder, second);
        QCOMPARE(model->Entry(2).folder, find);
        QCOMPARE(State(replace), QStringLiteral("完成"));
        QCOMPARE(model->index(1, THistoryListModel::colTexts).data().toString(), QStringLiteral("abc → needle"));
        QCOMPARE(model->index(1, THistoryListModel::colCounts).data().toString(), QStringLiteral("2/2/0"));
        QCOMPARE(model->index(1, THistoryListModel::colMode).data().toString(), QStringLiteral("替换"));
        QCOMPARE(m_history->lblStatus->text(), QStringLiteral("共 3 个任务"));
        // The start time and the longest mode are whole.
        const QFontMetrics metrics = m_history->lvwTasks->fontMetrics();
        QVERIFY(m_history->lvwTasks->columnWidth(THistoryListModel::colMode)
                >= metrics.horizontalAdvance(QStringLiteral("预览转换编码")) + 8);
        QVERIFY(m_history->lvwTasks->columnWidth(0)
                >= metrics.horizontalAdvance(model->index(0, 0).data().toString()) + 8);

        m_history->edtFilter->setText(QStringLiteral("NEEDLE"));
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(m_history->lblStatus->text(), QStringLiteral("显示 2 个任务，共 3 个"));
        m_history->edtFilter->setText(QString::fromStdString(m_dir->filePath("nowhere").toStdString()));
        QCOMPARE(model->rowCount(), 0);
        m_history->edtFilter->clear();
        QCOMPARE(model->rowCount(), 3);

        // Only a replace task with a journal can be undone; one task at a
        // time is viewed or opened.
        Select({find});
        QVERIFY(!m_history->btnUndo->isEnabled());
        QVERIFY(m_history->btnViewResults->isEnabled());
        Select({replace});
        QVERIFY(m_history->btnUndo->isEnabled());
        Select({replace, find});
        QVERIFY(!m_history->btnUndo->isEnabled());
        QVERIFY(!m_history->btnViewResults->isEnabled());
        QVERIFY(m_history->btnDelete->isEnabled());
    }

    // 查看结果: the result window shows the task's pages, with what its undo
    // did with each file; the preview and the editor work; no task runs.
    void viewResults()
    {
        Write(m_tree + "a.txt", "one abc\n");
        Write(m_tree + "b.txt", "two abc\n");
        Write(m_tree + "c.txt", "nothing\n");
        const std::string replace = RunTask(pmReplace, "abc", "xyz");
        Write(m_tree + "a.txt", "edited\n");
        RunUndo(replace);
        InstallMainThreadDispatcher(&m_dispatcher);
        RunTask(pmFind, "nothing");
        ShowHistory();
        Select({replace});
        m_history->btnViewResults->click();
        QTRY_COMPARE_WITH_TIMEOUT(m_result->TaskLogFolder(), replace, 30000);
        QVERIFY(m_result->isVisible());
        QVERIFY(m_result->btnStop->isHidden());
        QVERIFY(m_result->btnUndo->isHidden());
        QCOMPARE(m_result->Model()->rowCount(), 2);
        QCOMPARE(m_result->lblRecordCount->text(), QStringLiteral("共2条。"));
        QVERIFY(m_result->edtOperate->text().startsWith(QStringLiteral("替换模式,查找[abc],替换为[xyz]")));
        QVERIFY(m_result->windowTitle().startsWith(QStringLiteral("查看结果")));
        QStringList results;
        for (int row = 0; row < 2; ++row)
            results << m_result->Model()->index(row, TResultListModel::colResult).data().toString();
        results.sort();
        QCOMPARE(results, (QStringList{QStringLiteral("已恢复"), QStringLiteral("已被修改")}));

        // The preview reads the file as it is now.
        const int row = m_result->Model()->Row(0).path.ends_with("b.txt") ? 0 : 1;
        m_result->lvwFileList->selectionModel()->select(m_result->Model()->index(row, 0),
                                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QTRY_VERIFY_WITH_TIMEOUT(m_result->memPreview->toPlainText().contains(QStringLiteral("two abc")), 30000);
        // The window shows another task like any other: closing it is
        // allowed, a new task starts as before.
        QVERIFY(m_result->close());
    }

    // 撤销替换: a check on a worker thread first, then the question (No by
    // default) that names what a later task changed, then the undo with
    // progress; the list shows the outcome.
    void undoFromHistory()
    {
        Write(m_tree + "a.txt", "abc one\n");
        Write(m_tree + "b.php", "abc two\n");
        const std::string older = RunTask(pmReplace, "abc", "xyz", "*.TXT|*.PHP|");
        const std::string later = RunTask(pmReplace, "xyz", "qqq", "*.TXT|");
        ShowHistory();

        // No keeps everything as it is.
        Select({older});
        m_answers = {QMessageBox::No};
        m_history->btnUndo->click();
        QVERIFY(m_history->Busy());
        WaitForHistory();
        QCOMPARE(m_messages.size(), 1);
        const TMessageRequest question = m_messages.takeFirst();
        QCOMPARE(question.defaultButton, QMessageBox::No);
        QVERIFY2(question.text.contains(QStringLiteral("可以恢复的文件：1个")), qPrintable(question.text));
        QVERIFY2(question.text.contains(QStringLiteral("a.txt")), qPrintable(question.text));
        const std::string name = later.substr(later.rfind('/') + 1);
        QVERIFY2(question.text.contains(QString::fromStdString(name.substr(9, 2) + ":" + name.substr(11, 2))),
                 qPrintable(question.text));
        QCOMPARE(Read(m_tree + "b.php"), QByteArray("xyz two\n"));

        m_answers = {QMessageBox::Yes};
        m_history->btnUndo->click();
        QTRY_VERIFY_WITH_TIMEOUT(m_messages.size() == 2, 60000);
        WaitForHistory();
        QVERIFY2(m_messages[1].text.contains(QStringLiteral("成功恢复文件：1个")), qPrintable(m_messages[1].text));
        QCOMPARE(Read(m_tree + "b.php"), QByteArray("abc two\n"));
        QCOMPARE(Read(m_tree + "a.txt"), QByteArray("qqq one\n"));
        QCOMPARE(State(older), QStringLiteral("部分撤销"));
        QCOMPARE(m_history->pgrProgress->value(), m_history->pgrProgress->maximum());
    }

    // Several replace tasks are undone in one step, newest first: tasks of
    // other files, and tasks that rewrote the same file one after another,
    // which goes back to its original; the question says so.
    void undoSeveralTasks_data()
    {
        QTest::addColumn<QString>("secondFind");
        QTest::addColumn<QString>("secondMasks");
        QTest::newRow("other files") << "abc"
                                     << "*.PHP|";
        QTest::newRow("the same file after the first") << "one"
                                                       << "*.TXT|";
    }
    void undoSeveralTasks()
    {
        QFETCH(QString, secondFind);
        QFETCH(QString, secondMasks);
        Write(m_tree + "a.txt", "abc\n");
        Write(m_tree + "b.php", "abc\n");
        const std::string first = RunTask(pmReplace, "abc", "one", "*.TXT|");
        const std::string second = RunTask(pmReplace, secondFind.toStdString(), "two", secondMasks.toStdString());
        ShowHistory();
        Select({first, second});
        m_answers = {QMessageBox::Yes};
        m_history->btnUndo->click();
        QTRY_VERIFY_WITH_TIMEOUT(m_messages.size() == 2, 60000);
        WaitForHistory();
        const QString question = m_messages[0].text;
        QVERIFY(question.contains(QStringLiteral("确定要撤销这些替换任务吗")));
        QCOMPARE(question.count(QStringLiteral("可以恢复的文件：1个")), 2);
        QVERIFY2(!question.contains(QStringLiteral("不会恢复")), qPrintable(question));
        const QString summary = m_messages[1].text;
        const qsizetype newer = summary.indexOf(HistoryStartText(ReadTaskHistoryEntry(second)));
        QVERIFY2(newer >= 0 && newer < summary.lastIndexOf(HistoryStartText(ReadTaskHistoryEntry(first))),
                 qPrintable(summary));
        QCOMPARE(Read(m_tree + "a.txt"), QByteArray("abc\n"));
        QCOMPARE(Read(m_tree + "b.php"), QByteArray("abc\n"));
        QCOMPARE(State(first), QStringLiteral("已撤销"));
        QCOMPARE(State(second), QStringLiteral("已撤销"));
    }

    // 删除: after a question (No by default); refused with the reason, and
    // without the question, for a task whose journal did not end cleanly.
    void deleteFromHistory()
    {
        Write(m_tree + "a.txt", "abc\n");
        const std::string finished = RunTask(pmReplace, "abc", "x");
        const std::string killed = KilledTask(TaskRequest(pmReplace, m_tree, "x", "y"), m_logs, TFileOperation::Rename,
                                              ResolveTaskFolder(m_tree));
        QVERIFY(!killed.empty());
        ShowHistory();
        QCOMPARE(State(killed), QStringLiteral("被中断"));

        Select({finished});
        m_answers = {QMessageBox::No};
        m_history->btnDelete->click();
        QCOMPARE(m_messages.takeFirst().defaultButton, QMessageBox::No);
        QVERIFY(QFileInfo::exists(QString::fromStdString(finished)));

        m_answers = {QMessageBox::Yes};
        m_history->btnDelete->click();
        WaitForHistory();
        QVERIFY(!QFileInfo::exists(QString::fromStdString(finished)));
        QCOMPARE(m_history->Model()->RowOf(finished), -1);
        m_messages.clear();

        Select({killed});
        m_answers = {QMessageBox::Yes};
        m_history->btnDelete->click();
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY2(m_messages[0].text.contains(QStringLiteral("撤销记录没有正常结束")), qPrintable(m_messages[0].text));
        QVERIFY(!m_history->Busy());
        QVERIFY(QFileInfo::exists(QString::fromStdString(killed + "/replace.journal")));
        m_messages.clear();

        // Of several, the others go; the question names the one that stays.
        const std::string other = RunTask(pmFind, "y");
        m_history->Refresh();
        WaitForHistory();
        m_messages.clear(); // the find's summary
        Select({killed, other});
        m_answers = {QMessageBox::Yes};
        m_history->btnDelete->click();
        WaitForHistory();
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages[0].text.contains(QStringLiteral("会保留"))
                     && m_messages[0].text.contains(QStringLiteral("撤销记录没有正常结束")),
                 qPrintable(m_messages[0].text));
        QVERIFY(!QFileInfo::exists(QString::fromStdString(other)));
        QVERIFY(QFileInfo::exists(QString::fromStdString(killed + "/replace.journal")));
    }

    // 打开文件夹: the file manager, or the folder's path where there is none.
    void openFolder()
    {
        Write(m_tree + "a.txt", "abc");
        const std::string task = RunTask(pmFind, "abc");
        ShowHistory();
        Select({task});
        QUrl opened;
        SetUrlOpener([&](const QUrl& url) {
            opened = url;
            return true;
        });
        m_history->btnOpenFolder->click();
        QCOMPARE(opened, QUrl::fromLocalFile(QString::fromStdString(task)));
        QVERIFY(m_messages.isEmpty());
        SetUrlOpener([](const QUrl&) { return false; });
        m_history->btnOpenFolder->click();
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(m_messages[0].text.contains(QString::fromStdString(task)));
    }

    // The main window opens the history by its button and by Ctrl+H.
    void openedFromMainWindow()
    {
        TfrmMain main(m_dir->filePath("settings/").toStdString(), m_logs);
        main.SetHistoryWindow(m_history.get());
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        main.btnHistory->click();
        QTRY_VERIFY(m_history->isVisible());
        m_history->hide();
        QApplication::setActiveWindow(&main);
        QTest::keyClick(&main, Qt::Key_H, Qt::ControlModifier);
        QTRY_VERIFY(m_history->isVisible());
    }

    // A preview and the replace of its ticked files: the history names the
    // preview as such, and the preview that the replace came from; a
    // preview viewed again offers its ticks and 执行替换.
    void previewAndItsReplace()
    {
        Write(m_tree + "a.txt", "abc");
        Write(m_tree + "b.txt", "abc");
        TTaskRequest request = TaskRequest(pmReplace, m_tree, "abc", "xyz", "*.TXT|");
        request.preview = true;
        m_result->StartTask(request);
        QTRY_VERIFY_WITH_TIMEOUT(m_result->btnStop->isHidden(), 60000);
        const std::string preview = m_result->TaskLogFolder();
        m_result->Model()->SetTicked(0, false);
        m_answers = {QMessageBox::Yes};
        m_result->btnApply->click();
        QTRY_VERIFY_WITH_TIMEOUT(m_result->btnStop->isHidden(), 60000);
        const std::string replace = m_result->TaskLogFolder();
        QVERIFY(replace != preview);

        ShowHistory();
        THistoryListModel* model = m_history->Model();
        const int previewRow = model->RowOf(preview);
        const int replaceRow = model->RowOf(replace);
        QCOMPARE(model->index(previewRow, THistoryListModel::colMode).data().toString(), QStringLiteral("预览替换"));
        QCOMPARE(model->index(previewRow, THistoryListModel::colCounts).data().toString(), QStringLiteral("2/2/0"));
        QCOMPARE(model->index(replaceRow, THistoryListModel::colMode).data().toString(), QStringLiteral("替换"));
        QCOMPARE(model->index(replaceRow, THistoryListModel::colCounts).data().toString(), QStringLiteral("1/1/0"));
        const QString name = QString::fromStdString(preview.substr(preview.rfind('/') + 1));
        QVERIFY(model->index(replaceRow, THistoryListModel::colOptions)
                    .data()
                    .toString()
                    .endsWith(QStringLiteral("来自预览 ") + name));
        Select({preview});
        QVERIFY(!m_history->btnUndo->isEnabled());
        Select({replace});
        QVERIFY(m_history->btnUndo->isEnabled());

        Select({preview});
        m_history->btnViewResults->click();
        QTRY_COMPARE_WITH_TIMEOUT(m_result->TaskLogFolder(), preview, 30000);
        QVERIFY(m_result->pnlPreview->isVisible());
        QCOMPARE(m_result->lblTicked->text(), QStringLiteral("已勾选 2 / 2 个可替换的文件"));
        QVERIFY(m_result->btnApply->isEnabled());
        QCOMPARE(m_result->Model()->index(0, TResultListModel::colResult).data().toString(), QStringLiteral("替换1处"));
    }
};

QTEST_MAIN(TestHistoryWindow)
#include "tst_history_window.moc"
