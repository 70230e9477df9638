/*
 * Drives the result window (TfrmResult) through whole tasks run over a temporary tree of files:
 * find, replace, undo, replace preview, encoding conversion, paging and closing. The checks cover
 * both what the window shows and what reaches the disk. Before each slot, init() builds a fresh
 * temporary folder, the window, the editor and its two dialogs, and cleanup() destroys them again,
 * window first. No message box is ever shown modally: the responder set in initTestCase records
 * every request in m_messages and answers from m_answers in turn. Tasks run on worker threads, and
 * WaitForEnd takes the hiding of the stop button as the task's end.
 */
#include "common/tuvik_file.h"
#include "editor/u_text_editor.h"
#include "editor/u_text_editor_dialog_find.h"
#include "editor/u_text_editor_dialog_replace.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_qt_dispatcher.h"
#include "results/u_result.h"
#include "results/u_result_list_model.h"
#include "task/u_journal.h"
#include "task/u_task_log.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTreeView>
#include <QtTest>

#include <clocale>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Writes the bytes to the path, creating the parent folders first. QVERIFY and QCOMPARE return
// only from Put, so after a failure here the calling test carries on, although the failure is
// still recorded.
void Put(const std::string& path, const std::string& bytes)
{
    // Takes everything before the last '/' as the folder; every path passed here starts with
    // m_tree, so it always holds one.
    ForceDirectories(path.substr(0, path.rfind('/')));
    // stdio, since names may hold bytes that are not UTF-8.
    FILE* file = std::fopen(path.c_str(), "wb");
    QVERIFY(file);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    // Checking fclose also catches write errors in the buffered data, which stdio flushes at
    // close.
    QCOMPARE(std::fclose(file), 0);
}

// Makes a file that a rewrite cannot write: immutable where that is allowed
// (root), else read-only in a read-only folder. Writable again when
// released or destroyed: an immutable file could not even be removed.
class TUnwritable
{
public:
    // Keeps a read-only descriptor open, because the immutable flag is set and cleared through
    // ioctl on it, both here and in Release.
    TUnwritable(std::string path, std::string folder)
        : m_path(std::move(path))
        , m_folder(std::move(folder))
        , m_fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        // Reads the inode flags, adds the immutable bit and writes them back. The comma operator
        // applies |= before the second ioctl, and the && chain stops at the first failure, so
        // m_immutable is true only when the open and both calls succeed. Setting the flag normally
        // needs root.
        m_immutable = m_fd >= 0 && ::ioctl(m_fd, FS_IOC_GETFLAGS, &m_flags) == 0
            && (m_flags |= FS_IMMUTABLE_FL, ::ioctl(m_fd, FS_IOC_SETFLAGS, &m_flags) == 0);
        // The mode-bit fallback is used only for a non-root user, since root writes past mode
        // bits. The folder is made read-only as well, so that no entry can be created, renamed or
        // removed in it either.
        if (!m_immutable && ::geteuid() != 0)
            m_locked = ::chmod(m_path.c_str(), 0444) == 0 && ::chmod(m_folder.c_str(), 0555) == 0;
    }
    // Releasing in the destructor means a test that skips or fails early still leaves a tree that
    // cleanup's rm can remove.
    ~TUnwritable() { Release(); }
    // Copies are deleted: two copies would each clear the flags and close the same descriptor.
    TUnwritable(const TUnwritable&) = delete;
    TUnwritable& operator=(const TUnwritable&) = delete;

    // False for root where the file system keeps no immutable files.
    bool Locked() const { return m_immutable || m_locked; }
    // Each step clears its own marker, and the descriptor is swapped to -1. A second call, such as
    // the destructor's after an explicit Release, therefore does nothing.
    void Release()
    {
        if (m_immutable) {
            // Clears only the immutable bit and keeps the other flags as they were read in the
            // constructor.
            m_flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(m_fd, FS_IOC_SETFLAGS, &m_flags);
            m_immutable = false;
        }
        // Restores fixed modes, 0755 for the folder and 0644 for the file, rather than the modes
        // they had before. The folder is opened first, then the file.
        if (m_locked) {
            ::chmod(m_folder.c_str(), 0755);
            ::chmod(m_path.c_str(), 0644);
            m_locked = false;
        }
        // The descriptor is closed even when neither lock took hold.
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }

private:
    std::string m_path;
    std::string m_folder;
    // -1 when the open failed; in that case the ioctl path is never tried.
    int m_fd;
    // Holds the flags as read, with the immutable bit added; Release reuses them.
    int m_flags = 0;
    bool m_immutable = false;
    bool m_locked = false;
};

// Lets file contents be compared with QByteArray literals in QCOMPARE.
QByteArray FileBytes(const std::string& path)
{
    return QByteArray::fromStdString(ReadFileBytes(path));
}

// Whether the widgets do not overlap and lie wholly inside `window`.
bool LaidOutWithin(const QWidget* window, const QList<QWidget*>& widgets, QString& problem)
{
    // Rectangles of the widgets already accepted, in window coordinates, kept in the same order as
    // widgets; this is what lets rects[i] be named by widgets[i] below.
    QList<QRect> rects;
    // Checks the widgets in list order and stops at the first problem. The message names the
    // widget by its objectName, so each widget passed in needs one for the message to be useful.
    for (const QWidget* widget : widgets) {
        // The widget's rectangle in the window's coordinates, found by mapping its own origin.
        const QRect rect(widget->mapTo(window, QPoint(0, 0)), widget->size());
        if (!window->rect().contains(rect)) {
            problem = widget->objectName() + " is cut by the window";
            return false;
        }
        // A widget narrower than its sizeHint counts as text that does not fit, even when it lies
        // inside the window.
        if (widget->width() < widget->sizeHint().width()) {
            problem = widget->objectName() + " is narrower than its text";
            return false;
        }
        // Compares only with earlier widgets, so each pair is checked once; three widgets make 0,
        // 1 and then 2 comparisons.
        for (qsizetype i = 0; i < rects.size(); ++i) {
            if (rects[i].intersects(rect)) {
                problem = widget->objectName() + " overlaps " + widgets[i]->objectName();
                return false;
            }
        }
        rects << rect;
    }
    return true;
}

} // namespace

// One QObject whose private slots QtTest runs as tests, in declaration order. init() and cleanup()
// run around each slot, and the *_data slot feeds its namesake.
class TestResultWindow : public QObject
{
    Q_OBJECT

    TQtDispatcher m_dispatcher;
    // Replaced in each init(); the tree and the logs folder both live inside it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::string m_tree; // ends in "/"
    // Given to the result window at construction; findTask expects it to be visible once the
    // window closes.
    std::unique_ptr<QWidget> m_main;
    std::unique_ptr<TfrmTextEditorDialogFind> m_find;
    std::unique_ptr<TfrmTextEditorDialogReplace> m_replace;
    std::unique_ptr<TfrmTextEditor> m_editor;
    // Built with the editor, so double-clicked rows open in that editor.
    std::unique_ptr<TfrmResult> m_result;
    // Every message request of the current test, in order; init() clears it.
    QList<TMessageRequest> m_messages;
    QList<QMessageBox::StandardButton> m_answers; // taken in turn; Ok when empty

    // A request rooted at m_tree. The upper-case mask is a '|'-ended list; findTask shows
    // lower-case .txt files matching it while other.php is left out. Modes, regex and other
    // options are set by the caller.
    TTaskRequest Request(TProcessMode mode, const std::string& find, const std::string& replace = {})
    {
        TTaskRequest request;
        request.mode = mode;
        request.folder = m_tree;
        request.findText = find;
        request.replaceText = replace;
        request.maskString = "*.TXT|";
        return request;
    }
    // Polls for up to 60 seconds; the stop button hiding is taken as the task's end.
    void WaitForEnd() { QTRY_VERIFY_WITH_TIMEOUT(m_result->btnStop->isHidden(), 60000); }
    // Display text of a cell on the page the model holds now, not the whole result.
    QString Cell(int row, int column) const { return m_result->Model()->index(row, column).data().toString(); }
    // In on-screen order: current page, page count, page size, record count.
    QStringList PagerLabels() const
    {
        return {m_result->lblCurrentPage->text(), m_result->lblPageCount->text(), m_result->lblPageSize->text(),
                m_result->lblRecordCount->text()};
    }
    // Enabled states of first, previous, next and last, in that order.
    QList<bool> PageButtons() const
    {
        return {m_result->btnFirstPage->isEnabled(), m_result->btnPreviousPage->isEnabled(),
                m_result->btnNextPage->isEnabled(), m_result->btnLastPage->isEnabled()};
    }

private slots:
    // Runs once, before any test.
    void initTestCase()
    {
        // Installed before any task starts, so worker threads have a main-thread dispatcher to
        // post through.
        InstallMainThreadDispatcher(&m_dispatcher);
        // Fails the whole run when the C.UTF-8 locale is not available.
        QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8"));
        // Answering Ok when the queue is empty keeps an unexpected box from blocking a test. Each
        // queued answer is used once, in order.
        SetMessageResponder([this](const TMessageRequest& request) {
            m_messages.append(request);
            return m_answers.isEmpty() ? QMessageBox::Ok : m_answers.takeFirst();
        });
    }

    // Runs before every test, so no window state or file carries over from one test to the next.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        // The trailing '/' lets tests build paths by plain concatenation.
        m_tree = m_dir->filePath("tree").toStdString() + "/";
        ForceDirectories(m_tree);
        m_main = std::make_unique<QWidget>();
        m_find = std::make_unique<TfrmTextEditorDialogFind>();
        m_replace = std::make_unique<TfrmTextEditorDialogReplace>();
        // The editor is given the two dialogs, so they must outlive it; cleanup resets the editor
        // before them.
        m_editor = std::make_unique<TfrmTextEditor>(m_find.get(), m_replace.get());
        m_result = std::make_unique<TfrmResult>(m_editor.get(), nullptr, m_main.get());
        // Task logs go inside the temporary folder, so they are removed together with the tree.
        m_result->SetLogsFolder(m_dir->filePath("logs").toStdString());
        m_result->show();
        m_messages.clear();
        m_answers.clear();
    }

    // Teardown order matters. The window goes first because it holds the editor and was given
    // m_main. The editor goes next, before the dialogs it was given, and m_main goes last.
    void cleanup()
    {
        m_result.reset();
        m_editor.reset();
        m_find.reset();
        m_replace.reset();
        m_main.reset();
        // The "--" keeps a path that begins with '-' from being read as an option.
        QProcess::execute("rm", {"-rf", "--", m_dir->path()});
    }

    void findTask()
    {
        // Five files: three .txt files that match, one of them with "|" in its name and one with a
        // byte that is not UTF-8. other.php is left out by the mask, and none.txt has no match.
        // "ABC" also matches, because the search is case-insensitive.
        Put(m_tree + "a.txt", "hello abc");
        Put(m_tree + "sub/b|c.txt", "ABC");
        Put(m_tree + "sub/name-\xFF.txt", "xabcx");
        Put(m_tree + "other.php", "abc");
        Put(m_tree + "none.txt", "nothing");
        // StartTask returns while the task still runs, so the checks up to WaitForEnd see the
        // running state.
        m_result->StartTask(Request(pmFind, "abc"));
        QVERIFY(!m_result->btnStop->isHidden() && m_result->btnAbout->isHidden());
        QCOMPARE(m_result->edtOperate->text(),
                 QStringLiteral("查找模式,查找[abc],扩展名[*.TXT|],包含子目录,不区分大小写"));
        QCOMPARE(m_result->edtDirectory->text(), QString::fromStdString(m_tree));
        // A find list has 5 columns; replaceTaskAndEmptyTask shows that a replace list has 6.
        QCOMPARE(m_result->Model()->columnCount(), 5);
        QCOMPARE(m_result->Model()->headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(),
                 QStringLiteral("文件名"));
        WaitForEnd();
        QVERIFY(!m_result->btnAbout->isHidden());
        // Only one message is expected: the completion summary.
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(m_messages[0].text.startsWith(
            QStringLiteral("[查找文件]操作已完成。\r\r总共搜索文件：5个。\r找到匹配文件：3个。\r总计耗费时间：")));
        QCOMPARE(m_result->Model()->rowCount(), 3);
        // Three rows fit on one page of 5000, so the pager shows a single page and every page
        // button is disabled.
        QCOMPARE(PagerLabels(), (QStringList{"当前第1页，", "共1页，", "每页5000条，", "共3条。"}));
        QCOMPARE(PageButtons(), (QList<bool>{false, false, false, false}));
        QCOMPARE(m_result->pgrProgress->value(), m_result->pgrProgress->maximum());
        // The labels stand in a row.
        QCOMPARE(m_result->lblPageCount->x(), m_result->lblCurrentPage->x() + m_result->lblCurrentPage->width());

        // The page file gives the same rows, a path with "|" whole.
        QVERIFY(m_result->LoadPage(1));
        QStringList paths;
        for (int row = 0; row < 3; ++row) {
            // Column 1 numbers the rows from 1 in order; column 2 holds the status.
            QCOMPARE(Cell(row, 1), QString::number(row + 1));
            QCOMPARE(Cell(row, 2), QStringLiteral("成功"));
            paths << Cell(row, 4);
        }
        QVERIFY(paths.contains(QString::fromStdString(m_tree + "sub/b|c.txt")));

        // A double-click opens the row's exact bytes in the editor.
        for (int row = 0; row < 3; ++row) {
            // Only the row whose path holds the 0xFF byte is opened; the path is compared as raw
            // bytes.
            if (m_result->Model()->Row(row).path.find('\xFF') == std::string::npos)
                continue;
            m_result->lvwFileList->setCurrentIndex(m_result->Model()->index(row, 1));
            m_editor->showMinimized(); // brought back, not left minimised
            m_result->lvwFileListDblClick();
            // DocumentPath is compared as a std::string, so the name's exact bytes must survive
            // the whole trip from the task through the list to the editor.
            QCOMPARE(m_editor->DocumentPath(), m_tree + "sub/name-\xFF.txt");
            QCOMPARE(m_editor->Memo1->toPlainText(), QStringLiteral("xabcx"));
            QVERIFY(m_editor->isVisible());
            QVERIFY(!m_editor->isMinimized());
        }

        QUrl opened;
        // Captures the URL instead of opening it. The opener is reset to nullptr right after the
        // click, so later tests are not affected.
        SetUrlOpener([&](const QUrl& url) {
            opened = url;
            return true;
        });
        QTest::mouseClick(m_result->btnViewLogs, Qt::LeftButton);
        SetUrlOpener(nullptr);
        QCOMPARE(opened, QUrl::fromLocalFile(QString::fromStdString(m_result->TaskLogFolder())));

        // Closing succeeds with no task running; m_main is then visible and the model is emptied
        // of both rows and columns.
        QVERIFY(m_result->close());
        QVERIFY(m_main->isVisible());
        QCOMPARE(m_result->Model()->rowCount(), 0);
        QCOMPARE(m_result->Model()->columnCount(), 0);
    }

    void replaceTaskAndEmptyTask()
    {
        Put(m_tree + "a.txt", "abc");
        m_result->StartTask(Request(pmReplace, "abc", "x"));
        // A replace adds a sixth column to the list.
        QCOMPARE(m_result->Model()->columnCount(), 6);
        WaitForEnd();
        QVERIFY(m_messages.last().text.startsWith(QStringLiteral(
            "[替换文件]操作已完成。\r\r总共搜索文件：1个。\r找到匹配文件：1个。\r成功替换文件：1个。\r替换失败文件：0个。\r")));
        QCOMPARE(Cell(0, 2), QStringLiteral("成功"));
        QVERIFY(m_result->close());

        // Nothing found: every count 0, the labels say so.
        m_result->show();
        m_result->StartTask(Request(pmFind, "zzz"));
        WaitForEnd();
        // With no rows the page count and page size are 0, while the current page still reads 1.
        QCOMPARE(PagerLabels(), (QStringList{"当前第1页，", "共0页，", "每页0条，", "共0条。"}));
        QVERIFY(m_messages.last().text.contains(QStringLiteral("找到匹配文件：0个。")));
        QCOMPARE(m_result->Model()->rowCount(), 0);
    }

    // After a replace that rewrote files the window offers the undo; it asks
    // first (No is the default), puts the files back on a worker and then
    // hides the button: a second undo would find nothing to do.
    void undoAfterReplace()
    {
        // The CRLF line end matters for the size check below. The rewrite writes "x" with a
        // single-byte line end, 2 bytes in all, while undo must bring back all 5 original bytes,
        // CR included.
        Put(m_tree + "a.txt", "abc\r\n");
        Put(m_tree + "b.txt", "no match");
        m_result->StartTask(Request(pmFind, "abc"));
        WaitForEnd();
        // A find rewrites nothing, so no undo is offered.
        QVERIFY(m_result->btnUndo->isHidden()); // a find changes nothing

        m_result->StartTask(Request(pmReplace, "abc", "x"));
        WaitForEnd();
        QVERIFY(!m_result->btnUndo->isHidden());
        QCOMPARE(QFile(QString::fromStdString(m_tree + "a.txt")).size(), 2);

        // Answering No to the question must start nothing, and the stop button stays hidden.
        m_answers = {QMessageBox::No};
        QTest::mouseClick(m_result->btnUndo, Qt::LeftButton);
        QCOMPARE(m_messages.last().caption, QStringLiteral("警告"));
        QVERIFY(m_messages.last().text.startsWith(QStringLiteral("确定要撤销本次替换吗？")));
        QVERIFY(m_messages.last().text.contains(QStringLiteral("1个文件")));
        QCOMPARE(m_messages.last().defaultButton, QMessageBox::No);
        QVERIFY(m_result->btnStop->isHidden()); // nothing started

        m_answers = {QMessageBox::Yes};
        QTest::mouseClick(m_result->btnUndo, Qt::LeftButton);
        // The undo runs on a worker, so the test polls up to 30 seconds for its summary.
        QTRY_VERIFY_WITH_TIMEOUT(m_messages.last().text.startsWith(QStringLiteral("[撤销替换]操作已完成。")), 30000);
        QVERIFY(m_messages.last().text.contains(QStringLiteral("成功恢复文件：1个。")));
        QVERIFY(m_result->btnStop->isHidden() && !m_result->btnAbout->isHidden());
        QVERIFY(m_result->btnUndo->isHidden());
        // Reads at most 8 bytes and expects exactly 5. The buffer is zero-filled, so
        // QByteArray(bytes) stops at the NUL after the fifth byte.
        FILE* file = std::fopen((m_tree + "a.txt").c_str(), "rb");
        char bytes[8] = {};
        QCOMPARE(std::fread(bytes, 1, sizeof bytes, file), std::size_t(5));
        std::fclose(file);
        QCOMPARE(QByteArray(bytes), QByteArray("abc\r\n"));
        // The undo leaves its per-file results in undo.txt in the task's log folder.
        QVERIFY(QFile::exists(QString::fromStdString(m_result->TaskLogFolder()) + "/undo.txt"));
    }

    // An undo whose journal could not be read whole says so in its summary,
    // with a warning, and keeps the button.
    void undoOfADamagedJournalSaysSo()
    {
        // Three rewritten files give the journal three records, so the test can damage the middle
        // one.
        for (const char* name : {"a.txt", "b.txt", "c.txt"})
            Put(m_tree + name, "abc\n");
        m_result->StartTask(Request(pmReplace, "abc", "x"));
        WaitForEnd();
        const std::string journal = m_result->TaskLogFolder() + "/replace.journal";
        std::uint64_t second = 0;
        {
            // The reader is scoped so it is closed before the journal is changed.
            const TJournalReader reader(journal);
            QCOMPARE(reader.Contents().files.size(), std::size_t(3));
            // The offset of the second file's record in the journal.
            second = reader.Contents().files[1].offset;
        }
        {
            // Scoped so the descriptor is closed before the undo reads the journal.
            const TFd fd(::open(journal.c_str(), O_RDWR));
            char byte = 0;
            QCOMPARE(::pread(fd.Get(), &byte, 1, off_t(second + 30)), ssize_t(1));
            // XOR with 0x08 flips one bit of the byte 30 bytes into that record. The summary must
            // then count exactly one unreadable record.
            byte = static_cast<char>(byte ^ 0x08);
            QCOMPARE(::pwrite(fd.Get(), &byte, 1, off_t(second + 30)), ssize_t(1));
        }
        m_answers = {QMessageBox::Yes};
        QTest::mouseClick(m_result->btnUndo, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(m_messages.last().text.startsWith(QStringLiteral("[撤销替换]")), 30000);
        const TMessageRequest& summary = m_messages.last();
        QVERIFY2(summary.text.contains(QStringLiteral("撤销记录没有完整读出"))
                     && summary.text.contains(QStringLiteral("无法读取的撤销记录：1处")),
                 qPrintable(summary.text));
        QCOMPARE(summary.icon, QMessageBox::Warning);
        // The button stays, so the undo can be tried again.
        QVERIFY(!m_result->btnUndo->isHidden());
    }

    // An undo that could not write a file back (locked for now) keeps the
    // button: once the file can be written again, a second undo puts it back.
    void undoCanBeRetriedAfterAFailure()
    {
        const std::string path = m_tree + "a.txt";
        Put(path, "abc\n");
        m_result->StartTask(Request(pmReplace, "abc", "x"));
        WaitForEnd();
        QVERIFY(!m_result->btnUndo->isHidden());

        // Locked only after the replace, so the replace succeeds and only the undo's write fails.
        TUnwritable unwritable(path, m_tree);
        if (!unwritable.Locked())
            QSKIP("root, and the file system keeps no immutable files");
        m_answers = {QMessageBox::Yes};
        QTest::mouseClick(m_result->btnUndo, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(m_messages.last().text.startsWith(QStringLiteral("[撤销替换]操作已完成。")), 30000);
        // After a failed restore the button stays; the summary is printed if it does not.
        QVERIFY2(!m_result->btnUndo->isHidden(), qPrintable(m_messages.last().text));
        // The row tells why; the list, not only undo.txt.
        QCOMPARE(Cell(0, 2), QStringLiteral("恢复失败"));
        QVERIFY(Cell(0, 5).startsWith(QStringLiteral("写入失败：")));
        // Released explicitly here, because the destructor would unlock the file only after the
        // second undo.
        unwritable.Release();

        m_answers = {QMessageBox::Yes};
        QTest::mouseClick(m_result->btnUndo, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(m_messages.last().text.contains(QStringLiteral("成功恢复文件：1个。")), 30000);
        QVERIFY(m_result->btnUndo->isHidden());
        QCOMPARE(Cell(0, 2), QStringLiteral("已恢复"));
        // A successful restore clears the earlier reason.
        QVERIFY(Cell(0, 5).isEmpty());
        QFile file(QString::fromStdString(path));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("abc\n"));
    }

    // Closing is refused while a task runs: first the stop question, then,
    // once stopping, a notice. The task ends with the stopped summary.
    void closeWhileRunning()
    {
        // 200 files keep the task from ending before the close attempts below.
        for (int i = 0; i < 200; ++i)
            Put(m_tree + "f" + std::to_string(i) + ".txt", "abc");
        m_result->StartTask(Request(pmFind, "abc"));
        // Nothing reaches the window before the event loop runs: the task is
        // running on screen now, whatever the threads have done.
        m_answers = {QMessageBox::No};
        // The first close asks whether to stop; with No the task goes on, and the stop button
        // stays enabled.
        QVERIFY(!m_result->close());
        QCOMPARE(m_messages.last().text, QStringLiteral("任务正在进行，是否终止任务？"));
        QCOMPARE(m_messages.last().caption, QStringLiteral("警告"));
        QVERIFY(m_result->btnStop->isEnabled());
        m_answers = {QMessageBox::Yes};
        // With Yes the task is asked to stop, yet the close is still refused; the disabled stop
        // button shows it is stopping.
        QVERIFY(!m_result->close());
        QVERIFY(!m_result->btnStop->isEnabled());
        // While stopping, a close no longer asks again; it only gives the notice.
        QVERIFY(!m_result->close());
        QCOMPARE(m_messages.last().text, QStringLiteral("任务正在停止，请稍候..."));
        QVERIFY(m_result->isVisible());
        // The notice stays only as long as it holds: the task's end takes it
        // away, before the summary comes.
        const auto notices = [this] {
            int shown = 0;
            for (const QMessageBox* box : m_result->findChildren<QMessageBox*>())
                shown += box->isVisible() && box->text() == QStringLiteral("任务正在停止，请稍候...") ? 1 : 0;
            return shown;
        };
        QCOMPARE(notices(), 1);
        // Another refused close must not add a second notice.
        QVERIFY(!m_result->close());
        QCOMPARE(notices(), 1);
        WaitForEnd();
        QVERIFY(m_messages.last().text.startsWith(QStringLiteral("[查找文件]操作已被用户停止，任务取消。\r\r")));
        // Polled, because the notice is taken away only once the task's end is handled.
        QTRY_COMPARE(notices(), 0);
        QVERIFY(m_result->close());
    }

    void pagingAcrossPages()
    {
        // 12000 files in 20 subfolders, 600 each. At 5000 rows per page that gives 3 pages: 5000,
        // 5000 and 2000 rows.
        for (int i = 0; i < 12000; ++i)
            Put(m_tree + "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt", "hit");
        m_result->StartTask(Request(pmFind, "hit"));
        WaitForEnd();
        QCOMPARE(PagerLabels(), (QStringList{"当前第1页，", "共3页，", "每页5000条，", "共12000条。"}));
        QCOMPARE(m_result->Model()->rowCount(), 5000);
        // On page 1 only next and last are enabled.
        QCOMPARE(PageButtons(), (QList<bool>{false, false, true, true}));

        // Every page opens at its first row, wherever the last one was scrolled.
        const auto topRow = [this] { return m_result->lvwFileList->indexAt(QPoint(1, 1)).row(); };
        m_result->lvwFileList->scrollToBottom();
        QTest::mouseClick(m_result->btnLastPage, Qt::LeftButton);
        QCOMPARE(m_result->CurrentPage(), 3);
        QCOMPARE(m_result->Model()->rowCount(), 2000);
        // Page 3 starts at row number 10001, that is 2 × 5000 + 1.
        QCOMPARE(Cell(0, 1), QStringLiteral("10001"));
        QCOMPARE(PageButtons(), (QList<bool>{true, true, false, false}));
        QCOMPARE(topRow(), 0);

        // Scrolls far down page 3 before leaving it, so the check below shows that page 1 opens at
        // its top anyway.
        m_result->lvwFileList->scrollTo(m_result->Model()->index(1500, 1));
        QTest::mouseClick(m_result->btnFirstPage, Qt::LeftButton);
        QCOMPARE(m_result->Model()->rowCount(), 5000);
        QCOMPARE(Cell(0, 1), QStringLiteral("1"));
        QCOMPARE(Cell(4999, 1), QStringLiteral("5000"));
        QCOMPARE(topRow(), 0);

        // A page whose file is not there (yet): a notice, and the page and
        // the list stay as they were.
        QVERIFY(QFile::remove(QString::fromStdString(m_result->TaskLogFolder() + "/000002.txt")));
        m_messages.clear();
        // Next from page 1 needs page 2, whose file is gone.
        QTest::mouseClick(m_result->btnNextPage, Qt::LeftButton);
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].text, QStringLiteral("没有找到对应的日志文件，可能日志文件还未生成完毕，请稍后再试。"));
        QCOMPARE(m_result->CurrentPage(), 1);
        QCOMPARE(m_result->lblCurrentPage->text(), QStringLiteral("当前第1页，"));
        QCOMPARE(m_result->Model()->rowCount(), 5000);
    }

    void shortLinesAreShown()
    {
        Put(m_tree + "a.txt", "abc");
        m_result->StartTask(Request(pmReplace, "abc", "x"));
        WaitForEnd();
        // Overwrites page 1 with a BOM and one line of only two fields, fewer than the columns of
        // a replace list.
        Put(m_result->TaskLogFolder() + "/000001.txt",
            "\xEF\xBB\xBF"
            "1|成功\n");
        m_messages.clear();
        QVERIFY(m_result->LoadPage(1));
        QCOMPARE(m_result->Model()->rowCount(), 1);
        QCOMPARE(Cell(0, 2), QStringLiteral("成功"));
        // The short line still gives a row, and exactly one warning is shown.
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].icon, QMessageBox::Warning);
    }

    // The next task's first, smaller maximum leaves the bar full, not empty,
    // until its first position comes.
    void smallerMaximumKeepsTheBar()
    {
        QProgressBar* bar = m_result->pgrProgress;
        // Traced: with maximum 1000 and position 1000, a new maximum of 3 shows 3 of 3, a full
        // bar, and not 0.
        m_result->SetProgressMax(1000);
        m_result->SetProgressPosition(1000);
        m_result->SetProgressMax(3);
        QCOMPARE(bar->maximum(), 3);
        QCOMPARE(bar->value(), 3);
        // Position 1 with maximum 3, then maximum 40: the value stays 1.
        m_result->SetProgressPosition(1);
        m_result->SetProgressMax(40);
        QCOMPARE(bar->value(), 1);
        // A position of 50 past a maximum of 40 is shown as 40.
        m_result->SetProgressPosition(50); // the count is behind
        QCOMPARE(bar->value(), 40);
    }

    // The selected row's matching lines, read on a worker thread in the
    // file's recorded encoding; also for rows read back from a page file.
    void previewOfTheSelectedFile()
    {
        const QByteArray gbk = "<html>\r\n<meta charset=gbk> \xD6\xD0\xCE\xC4\r\n"; // 中文
        Put(m_tree + "a.txt", gbk.toStdString());
        // Length 18 is given because the literal holds NULs: 2 bytes of BOM plus 16 bytes for the
        // eight UTF-16 units of "x\ncs=utf". The second line is "cs=utf".
        Put(m_tree + "b.txt",
            std::string("\xFF\xFE"
                        "x\0\n\0c\0s\0=\0u\0t\0f\0",
                        18)); // UTF-16LE
        // The alternation matches in both files and the group captures gbk or utf. The whole match
        // is what gets marked.
        TTaskRequest request = Request(pmFind, "(?:charset|cs)=(gbk|utf)");
        request.regex = true;
        request.wholeWord = true;
        m_result->StartTask(request);
        QVERIFY(m_result->edtOperate->text().endsWith(QStringLiteral(",不区分大小写,正则表达式,全字匹配")));
        WaitForEnd();
        QCOMPARE(m_result->Model()->rowCount(), 2);
        // The later checks use rows read back from the page file rather than the rows the task
        // delivered.
        QVERIFY(m_result->LoadPage(1)); // rows from the page file
        // Makes the row whose path equals the tree plus the name current, in column 1; it selects
        // nothing when no row matches.
        const auto select = [this](const char* name) {
            for (int row = 0; row < m_result->Model()->rowCount(); ++row) {
                if (m_result->Model()->Row(row).path == m_tree + name)
                    m_result->lvwFileList->setCurrentIndex(m_result->Model()->index(row, 1));
            }
        };
        // The marked stretches of the pane's text.
        const auto marked = [this] {
            QStringList stretches;
            for (QTextBlock block = m_result->memPreview->document()->begin(); block.isValid(); block = block.next()) {
                for (auto it = block.begin(); !it.atEnd(); ++it) {
                    if (it.fragment().charFormat().background().style() != Qt::NoBrush)
                        stretches << it.fragment().text();
                }
            }
            return stretches;
        };
        select("a.txt");
        // Polled because the file is read on a worker. The pane shows only the matching line, with
        // its number, decoded from GBK.
        QTRY_COMPARE(m_result->memPreview->toPlainText(), QStringLiteral("2: <meta charset=gbk> 中文"));
        QCOMPARE(marked(), QStringList{"charset=gbk"});
        select("b.txt");
        QTRY_COMPARE(m_result->memPreview->toPlainText(), QStringLiteral("2: cs=utf"));
        QCOMPARE(marked(), QStringList{"cs=utf"});

        // The row stays while its file is removed, so selecting it shows a notice in the pane
        // instead of content.
        QVERIFY(QFile::remove(QString::fromStdString(m_tree + "a.txt")));
        select("a.txt");
        QTRY_COMPARE(m_result->memPreview->toPlainText(), QStringLiteral("文件已不存在"));
        // A new page, or none selected: the pane empties.
        QVERIFY(m_result->LoadPage(1));
        QVERIFY(m_result->memPreview->toPlainText().isEmpty());
    }

    // After a replace task the pane shows the file as it is now, with the
    // replacement marked.
    void previewAfterReplace()
    {
        Put(m_tree + "a.txt", "one gbk\ntwo\nthree gbk gbk\n");
        m_result->StartTask(Request(pmReplace, "gbk", "utf-8"));
        WaitForEnd();
        m_result->lvwFileList->setCurrentIndex(m_result->Model()->index(0, 1));
        QTRY_COMPARE(m_result->memPreview->toPlainText(), QStringLiteral("1: one utf-8\n3: three utf-8 utf-8"));
    }

    // The pager text and every button show whole at the default size, also
    // with long counts, the undo button and fonts at 125%.
    void bottomPanelShowsEverything_data()
    {
        // Each row runs bottomPanelShowsEverything once, with the font scaled by fontScale.
        QTest::addColumn<double>("fontScale");
        QTest::newRow("100%") << 1.0;
        QTest::newRow("125%") << 1.25;
    }
    void bottomPanelShowsEverything()
    {
        QFETCH(double, fontScale);
        QFont font = m_result->font();
        // Scales the point size; the window keeps a fixed size, so the panel must fit the larger
        // text.
        font.setPointSizeF(font.pointSizeF() * fontScale);
        m_result->setFont(font);
        m_result->resize(980, 520);
        Put(m_tree + "a.txt", "abc");
        m_result->StartTask(Request(pmReplace, "abc", "x"));
        WaitForEnd();
        QVERIFY(!m_result->btnUndo->isHidden());
        // 1234567 records at 5000 per page round up to 247 pages; the long numbers widen the
        // labels.
        m_result->UpdatePagerInfo(1234567, 5000, 247);
        QCoreApplication::processEvents();
        // The layout must not have grown the window to fit.
        QCOMPARE(m_result->size(), QSize(980, 520));
        QString problem;
        QVERIFY2(LaidOutWithin(m_result.get(),
                               {m_result->btnFirstPage, m_result->btnPreviousPage, m_result->btnNextPage,
                                m_result->btnLastPage, m_result->lblCurrentPage, m_result->lblPageCount,
                                m_result->lblPageSize, m_result->lblRecordCount, m_result->btnAbout, m_result->btnUndo,
                                m_result->btnViewLogs},
                               problem),
                 qPrintable(problem));
        // The labels still read as one sentence.
        QCOMPARE(m_result->lblPageCount->x(), m_result->lblCurrentPage->x() + m_result->lblCurrentPage->width());
        QCOMPARE(m_result->lblRecordCount->text(), QStringLiteral("共1234567条。"));
    }

    // A conversion's rows name the old and the new encoding, whole.
    void conversionShowsBothEncodings()
    {
        Put(m_tree + "gbk.txt", "\xD6\xD0\xCE\xC4");
        // Empty find and replace texts with convertTo set run a conversion of each file to
        // UTF-16LE.
        TTaskRequest request = Request(pmReplace, "", "");
        request.convertTo = ekUtf16LE;
        m_result->StartTask(request);
        WaitForEnd();
        QCOMPARE(m_result->Model()->rowCount(), 1);
        const QString encodings = Cell(0, 3);
        // Column 3 names the old encoding, an arrow, then the new one.
        QCOMPARE(encodings, QStringLiteral("ANSI→UTF16LE"));
        QTreeView* list = m_result->lvwFileList;
        // Column 3 must be wide enough for the longest such pair, with 8 pixels to spare.
        QVERIFY2(list->columnWidth(3)
                     >= list->fontMetrics().horizontalAdvance(QStringLiteral("UTF8有Bom→UTF8无Bom")) + 8,
                 qPrintable(QString::number(list->columnWidth(3))));
    }

    // The description line shows its start (mode and find text) however
    // long it is, and is whole in its tooltip; failed rows stand out, with
    // their reason in view and in a tooltip.
    void descriptionAndFailedRows()
    {
        Put(m_tree + "ok.txt", "abc");
        // The NUL byte makes this file fail.
        Put(m_tree + "binary.txt", std::string("abc\0", 4));
        Put(m_tree + "protected.txt", "abc");
        // Mode 0444 with replaceReadOnly unset: this file must fail and stay unchanged.
        QCOMPARE(::chmod((m_tree + "protected.txt").c_str(), 0444), 0);
        TTaskRequest request = Request(pmReplace, "abc", "x");
        // Forty more masks make the description longer than the line edit.
        for (int i = 0; i < 40; ++i)
            request.maskString += "*.EXT" + std::to_string(i) + "|";
        m_result->StartTask(request);
        QVERIFY(m_result->edtOperate->text().startsWith(QStringLiteral("替换模式,查找[abc]")));
        // The cursor at 0 keeps the start of the text in view.
        QCOMPARE(m_result->edtOperate->cursorPosition(), 0);
        QCOMPARE(m_result->edtOperate->toolTip(), m_result->edtOperate->text());
        WaitForEnd();
        QCOMPARE(m_result->Model()->rowCount(), 3);

        // A file protected by its bits is not rewritten.
        QFile protectedFile(QString::fromStdString(m_tree + "protected.txt"));
        QVERIFY(protectedFile.open(QIODevice::ReadOnly));
        QCOMPARE(protectedFile.readAll(), QByteArray("abc"));
        QTreeView* list = m_result->lvwFileList;
        // The last column ends inside the viewport, and the name column keeps at least 200 pixels.
        QVERIFY(list->columnViewportPosition(5) + list->columnWidth(5) <= list->viewport()->width());
        QVERIFY(list->columnWidth(4) >= 200);
        for (int row = 0; row < 3; ++row) {
            const QString name = Cell(row, 4);
            // Failed rows are those of binary.txt and protected.txt; only they carry an icon and a
            // foreground colour.
            const bool failed = !name.endsWith(QStringLiteral("ok.txt"));
            QCOMPARE(Cell(row, 2), failed ? QStringLiteral("失败") : QStringLiteral("成功"));
            if (name.endsWith(QStringLiteral("protected.txt")))
                QCOMPARE(Cell(row, 5), QStringLiteral("文件只读"));
            const QModelIndex result = m_result->Model()->index(row, 2);
            QCOMPARE(result.data(Qt::DecorationRole).isValid(), failed);
            QCOMPARE(result.data(Qt::ForegroundRole).isValid(), failed);
            // The reason and the name are also given in tooltips.
            QCOMPARE(m_result->Model()->index(row, 5).data(Qt::ToolTipRole).toString(), Cell(row, 5));
            QVERIFY(m_result->Model()->index(row, 4).data(Qt::ToolTipRole).toString().startsWith(name));
        }

        // With the option the user asks for it: the file is rewritten and
        // keeps its bits, and the description line says so.
        request.replaceReadOnly = true;
        m_result->StartTask(request);
        QVERIFY(m_result->edtOperate->text().endsWith(QStringLiteral(",替换只读文件")));
        WaitForEnd();
        protectedFile.close();
        QVERIFY(protectedFile.open(QIODevice::ReadOnly));
        // "abc" comes back as "x" with a line end, as the rewrite writes it.
        QCOMPARE(protectedFile.readAll(), QByteArray("x\n"));
        // The rewrite kept the owner's write bit clear.
        QCOMPARE(protectedFile.permissions() & QFile::WriteOwner, QFileDevice::Permissions());
    }

    // A file that cannot be written gets a reason in Chinese, whatever the
    // locale's messages say.
    void writeFailuresAreChinese()
    {
        const std::string path = m_tree + "a.txt";
        Put(path, "abc");
        TUnwritable unwritable(path, m_tree);
        if (!unwritable.Locked())
            QSKIP("root, and the file system keeps no immutable files");
        TTaskRequest request = Request(pmReplace, "abc", "x");
        request.replaceReadOnly = true; // past the read-only check, to the write itself
        m_result->StartTask(request);
        WaitForEnd();
        QCOMPARE(Cell(0, 2), QStringLiteral("失败"));
        const QString reason = Cell(0, 5);
        // Either reason is accepted, one for each kind of lock TUnwritable may use.
        QVERIFY2(reason == QStringLiteral("写入失败：操作不被允许") || reason == QStringLiteral("写入失败：权限不足"),
                 qPrintable(reason));
    }

    // After an undo each row tells what became of its file; the summary
    // says where the details are.
    void undoOutcomeOfEachRow()
    {
        Put(m_tree + "a.txt", "abc");
        Put(m_tree + "b.txt", "abc");
        m_result->StartTask(Request(pmReplace, "abc", "x"));
        WaitForEnd();
        // Changed after the replace, so the undo finds b.txt modified and leaves it alone.
        Put(m_tree + "b.txt", "edited since");
        m_answers = {QMessageBox::Yes};
        QTest::mouseClick(m_result->btnUndo, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(m_messages.last().text.startsWith(QStringLiteral("[撤销替换]")), 30000);
        const QString undoFile = QString::fromStdString(m_result->TaskLogFolder()) + "/undo.txt";
        QVERIFY2(m_messages.last().text.endsWith(QStringLiteral("每个文件的撤销结果已显示在列表中，并记录在文件：\r")
                                                 + undoFile),
                 qPrintable(m_messages.last().text));
        // The rows of the page on screen, and those of the page file read again.
        for (int pass = 0; pass < 2; ++pass) {
            for (int row = 0; row < 2; ++row) {
                const bool edited = Cell(row, 4).endsWith(QStringLiteral("b.txt"));
                QCOMPARE(Cell(row, 2), edited ? QStringLiteral("已被修改") : QStringLiteral("已恢复"));
                QCOMPARE(Cell(row, 5).isEmpty(), !edited);
                QCOMPARE(m_result->Model()->index(row, 2).data(Qt::DecorationRole).isValid(), edited);
            }
            QVERIFY(m_result->LoadPage(1));
        }
    }

    // With no application for folders the user learns where the folder is.
    void viewLogsWithoutAFileManager()
    {
        m_result->StartTask(Request(pmFind, "abc"));
        WaitForEnd();
        m_messages.clear();
        // An opener that fails stands for having no folder application; the warning must end with
        // the folder's path.
        SetUrlOpener([](const QUrl&) { return false; });
        QTest::mouseClick(m_result->btnViewLogs, Qt::LeftButton);
        SetUrlOpener(nullptr);
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].icon, QMessageBox::Warning);
        QVERIFY(m_messages[0].text.endsWith(QString::fromStdString(m_result->TaskLogFolder())));
    }

    // Enter opens the selected row as a double-click does; a row whose file
    // is gone opens nothing and says so; the editor comes up wholly on the
    // screen, over this window.
    void openingRows()
    {
        Put(m_tree + "a.txt", "abc");
        Put(m_tree + "b.txt", "abc");
        m_result->StartTask(Request(pmFind, "abc"));
        WaitForEnd();
        // Returns -1 when no row has that path.
        const auto rowOf = [this](const char* name) {
            for (int row = 0; row < m_result->Model()->rowCount(); ++row) {
                if (m_result->Model()->Row(row).path == m_tree + name)
                    return row;
            }
            return -1;
        };
        m_result->lvwFileList->setFocus();
        m_result->lvwFileList->setCurrentIndex(m_result->Model()->index(rowOf("a.txt"), 1));
        // Return on the focused list opens the current row, as a double-click does.
        QTest::keyClick(m_result->lvwFileList, Qt::Key_Return);
        QCOMPARE(m_editor->DocumentPath(), m_tree + "a.txt");
        QVERIFY(m_editor->isVisible());
        const QRect screen = m_editor->screen()->availableGeometry();
        // The editor's whole frame, title bar included, must fit the screen's available area.
        QVERIFY2(screen.contains(m_editor->frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(m_editor->x())
                                .arg(m_editor->y())
                                .arg(m_editor->width())
                                .arg(m_editor->height())));

        m_editor->close();
        QVERIFY(QFile::remove(QString::fromStdString(m_tree + "b.txt")));
        m_messages.clear();
        m_result->lvwFileList->setCurrentIndex(m_result->Model()->index(rowOf("b.txt"), 1));
        // The file is gone: the editor stays closed, keeps the document it had, and one message
        // names the missing path.
        m_result->lvwFileListDblClick();
        QVERIFY(!m_editor->isVisible());
        QCOMPARE(m_editor->DocumentPath(), m_tree + "a.txt");
        QVERIFY(m_editor->windowTitle().startsWith(QString::fromStdString(m_tree + "a.txt")));
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(m_messages[0].text.contains(QString::fromStdString(m_tree + "b.txt")));
    }

    // The preview brings its first match into view, also far along a long line.
    void previewShowsTheFirstMatch()
    {
        // One 6006-character line with "abc" starting at index 3001, well past the pane's width.
        Put(m_tree + "a.txt", std::string(3000, 'x') + " abc " + std::string(3000, 'y') + "\n");
        m_result->StartTask(Request(pmFind, "abc"));
        WaitForEnd();
        m_result->lvwFileList->setCurrentIndex(m_result->Model()->index(0, 1));
        QTRY_VERIFY(m_result->memPreview->toPlainText().contains(QStringLiteral("abc")));
        QPlainTextEdit* pane = m_result->memPreview;
        // The pane scrolled sideways to reach the match, and the cursor is in view.
        QVERIFY(pane->horizontalScrollBar()->value() > 0);
        QVERIFY(pane->viewport()->rect().contains(pane->cursorRect()));
        // The cursor sits at the start of the first match.
        QCOMPARE(pane->textCursor().block().text().mid(pane->textCursor().positionInBlock(), 3), QStringLiteral("abc"));
    }

    void resizeWidensTheTopRow()
    {
        m_result->resize(1400, 600);
        // At 1400 × 600 the operation line ends 20 pixels short of the top panel's right edge. The
        // progress bar matches its width, and the folder line starts 5 pixels right of its label.
        QCOMPARE(m_result->edtOperate->geometry().right() + 1, m_result->pTop->width() - 20);
        QCOMPARE(m_result->pgrProgress->width(), m_result->edtOperate->width());
        QCOMPARE(m_result->edtDirectory->x(), m_result->lblOperate->geometry().right() + 1 + 5);
    }

    // A preview of a replace: a tick box, ticked, on each file that a
    // replace would rewrite, none on a file it would refuse; all, none,
    // invert and Space; the pane shows the changes; 执行替换 replaces the
    // ticked files alone, as a task of its own.
    void previewModeTicksAndApplies()
    {
        Put(m_tree + "a.txt", "one\nhit\n");
        Put(m_tree + "b.txt", "x hit y\n");
        Put(m_tree + "c.txt", "hit hit\n");
        Put(m_tree + "bad.txt", "\xFF hit"); // GBK that cannot be decoded
        TTaskRequest request = Request(pmReplace, "hit", "HIT");
        request.preview = true;
        m_result->StartTask(request);
        // The preview panel shows from the start, and applying stays disabled until the preview
        // ends.
        QVERIFY(m_result->findChild<QWidget*>("pnlPreview")->isVisible());
        QVERIFY(!m_result->btnApply->isEnabled());
        WaitForEnd();
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(m_messages[0].text.startsWith(QStringLiteral("[预览替换]操作已完成，没有改写任何文件。")));
        QCOMPARE(m_result->Model()->rowCount(), 4);
        // A preview rewrites nothing, so no undo is offered.
        QVERIFY(!m_result->btnUndo->isVisible());
        const auto rowOf = [this](const char* name) {
            for (int row = 0; row < m_result->Model()->rowCount(); ++row)
                if (m_result->Model()->Row(row).path == m_tree + name)
                    return row;
            return -1;
        };
        // One mark per file in a fixed order, a, b, c and bad: "x" for ticked, " " for unticked,
        // "-" for no box.
        const auto ticks = [&] {
            QStringList ticked;
            for (const char* name : {"a.txt", "b.txt", "c.txt", "bad.txt"}) {
                const QModelIndex index = m_result->Model()->index(rowOf(name), 0);
                const QVariant state = index.data(Qt::CheckStateRole);
                if (!state.isValid())
                    ticked << QStringLiteral("-");
                else
                    ticked << (state.value<Qt::CheckState>() == Qt::Checked ? QStringLiteral("x")
                                                                            : QStringLiteral(" "));
            }
            return ticked.join(QString());
        };
        QCOMPARE(ticks(), QStringLiteral("xxx-"));
        // bad.txt cannot be decoded, so the replace would refuse it; it gets no box and cannot be
        // ticked.
        QVERIFY(!(m_result->Model()->flags(m_result->Model()->index(rowOf("bad.txt"), 0)) & Qt::ItemIsUserCheckable));
        // c.txt holds two matches, and its status counts them.
        QCOMPARE(Cell(rowOf("c.txt"), 2), QStringLiteral("替换2处"));
        QCOMPARE(Cell(rowOf("bad.txt"), 2), QStringLiteral("失败"));
        QCOMPARE(m_result->lblTicked->text(), QStringLiteral("已勾选 3 / 3 个可替换的文件"));
        QVERIFY(m_result->btnApply->isEnabled());

        // With nothing ticked, apply is disabled.
        QTest::mouseClick(m_result->findChild<QPushButton*>("btnSelectNone"), Qt::LeftButton);
        QCOMPARE(ticks(), QStringLiteral("   -"));
        QVERIFY(!m_result->btnApply->isEnabled());
        // Invert ticks every file that can be replaced and leaves bad.txt boxless.
        QTest::mouseClick(m_result->findChild<QPushButton*>("btnInvertSelection"), Qt::LeftButton);
        QCOMPARE(ticks(), QStringLiteral("xxx-"));
        m_result->lvwFileList->setFocus();
        m_result->lvwFileList->setCurrentIndex(m_result->Model()->index(rowOf("b.txt"), 4));
        // Space toggles the current row's tick even from the name column.
        QTest::keyClick(m_result->lvwFileList, Qt::Key_Space);
        QCOMPARE(ticks(), QStringLiteral("x x-"));
        m_result->lvwFileList->setCurrentIndex(m_result->Model()->index(rowOf("bad.txt"), 4));
        // Space on a row with no box changes nothing.
        QTest::keyClick(m_result->lvwFileList, Qt::Key_Space);
        QCOMPARE(ticks(), QStringLiteral("x x-"));
        QCOMPARE(m_result->lblTicked->text(), QStringLiteral("已勾选 2 / 3 个可替换的文件"));
        // The ticks and the counts stay when the page is read again.
        QVERIFY(m_result->LoadPage(1));
        QCOMPARE(ticks(), QStringLiteral("x x-"));
        QCOMPARE(Cell(rowOf("c.txt"), 2), QStringLiteral("替换2处"));

        // The pane: each changed line before and after, with line numbers,
        // the encoding, and the parts that go and come marked.
        m_result->lvwFileList->setCurrentIndex(m_result->Model()->index(rowOf("a.txt"), 1));
        // The encoding shown in column 3 fills the pane's header line.
        const QString encoding = Cell(rowOf("a.txt"), 3);
        QTRY_COMPARE(
            m_result->memPreview->toPlainText(),
            QStringLiteral("文件编码：%1，替换 1 处（- 替换前，+ 替换后）\n⋯\n- 2: hit\n+ 2: HIT").arg(encoding));
        QStringList marked;
        for (QTextBlock block = m_result->memPreview->document()->begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it)
                if (it.fragment().charFormat().background().style() != Qt::NoBrush)
                    marked << it.fragment().text();
        QCOMPARE(marked, (QStringList{"hit", "HIT"}));
        m_result->lvwFileList->setCurrentIndex(m_result->Model()->index(rowOf("bad.txt"), 1));
        QTRY_VERIFY(m_result->memPreview->toPlainText().startsWith(QStringLiteral("1: ")));

        // The preview left the file untouched.
        QCOMPARE(FileBytes(m_tree + "a.txt"), QByteArray("one\nhit\n"));
        // Applying starts a task of its own, with its own log folder, so the preview's folder is
        // kept for the comparison.
        const std::string preview = m_result->TaskLogFolder();
        m_messages.clear();
        m_answers = {QMessageBox::Yes};
        QTest::mouseClick(m_result->btnApply, Qt::LeftButton);
        QCOMPARE(m_messages.size(), 1);
        // The question counts the ticked files: 2.
        QVERIFY(m_messages[0].text.startsWith(QStringLiteral("确定要在勾选的2个文件中执行替换吗？")));
        WaitForEnd();
        QVERIFY(m_result->TaskLogFolder() != preview);
        QVERIFY(!m_result->pnlPreview->isVisible());
        QVERIFY(m_result->btnUndo->isVisible());
        QVERIFY(m_result->edtOperate->text().startsWith(QStringLiteral("替换模式,查找[hit]")));
        QVERIFY(m_result->edtOperate->text().endsWith(QStringLiteral("中勾选的文件")));
        // Only the ticked files a and c are rewritten; the unticked b and the refused bad keep
        // their bytes, and the list shows just those 2 rows.
        QCOMPARE(FileBytes(m_tree + "a.txt"), QByteArray("one\nHIT\n"));
        QCOMPARE(FileBytes(m_tree + "b.txt"), QByteArray("x hit y\n"));
        QCOMPARE(FileBytes(m_tree + "c.txt"), QByteArray("HIT HIT\n"));
        QCOMPARE(FileBytes(m_tree + "bad.txt"), QByteArray("\xFF hit"));
        QCOMPARE(m_result->Model()->rowCount(), 2);
    }
};

int main(int argc, char** argv)
{
    // The application object has to exist before any widget is made.
    TTuvikApplication app(argc, argv);
    TestResultWindow test;
    // Runs every private slot of the test object and returns QtTest's result as the exit code.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_result_window.moc"
