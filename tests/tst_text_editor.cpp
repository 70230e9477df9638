/*
 * Drives the text editor window end to end under Qt Test, checking the text shown, the status
 * panels, the title and the bytes written to disk. Each test gets a fresh editor with its find and
 * replace windows, and works it through menu actions, key and mouse events and direct calls.
 * Message boxes and file-name prompts never appear: responders installed once per run record each
 * request into m_messages and answer with m_answer or m_fileName, so a test sets those fields
 * before the action that asks. Several tests build a line longer than one TTextMemo piece, so the
 * memo cuts it into blocks, then check that saving rebuilds the exact bytes.
 */
#include "common/tuvik_file.h"
#include "editor/u_text_editor.h"
#include "editor/u_text_editor_dialog_find.h"
#include "editor/u_text_editor_dialog_replace.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_qt_dispatcher.h"
#include "test_files.h"
#include "test_units.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QtTest>

#include <climits>
#include <clocale>

namespace {

// Types text into a widget; QTest::keyClicks cannot type non-ASCII text.
void Type(QWidget* widget, const QString& text)
{
    // Sends one click per UTF-16 code unit, with Qt::Key_unknown and that unit as the event text,
    // so a character outside the BMP such as "😀" arrives as two events, one per surrogate.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// The file bytes of an exact text (lines each followed by LF).
QByteArray Encoded(TEncodingKind kind, const QString& text)
{
    // The text's own UTF-16 buffer is viewed as char16_t units in place, so text must outlive the
    // call, which it does here.
    std::string bytes;
    // Both the encoding and whether a byte order mark is written follow from kind, giving the
    // bytes a file of that kind holds for the text.
    EncodeExactText({reinterpret_cast<const char16_t*>(text.constData()), std::size_t(text.size())},
                    *TTuvikTextEncoding::GetTextEncoding(kind), TTuvikTextEncoding::HasBom(kind), bytes);
    return QByteArray::fromStdString(bytes);
}

// Length of one piece that the memo cuts a long line into; the long-line tests place their hard
// cases around multiples of it.
constexpr int kPiece = TTextMemo::kLongLinePiece;

// A line of 100,000 code units whose first cut falls between `beforeCut` and
// `afterCut`, and whose second would split a surrogate pair.
QString LongLine(const QString& beforeCut, const QString& afterCut, const QString& filler)
{
    // "中" is one unit, then kPiece - 1 - |beforeCut| letters, then beforeCut, so beforeCut ends
    // exactly at unit kPiece and afterCut starts the second piece; for a one-unit beforeCut that
    // is 1 + (kPiece - 2) + 1 = kPiece.
    QString line = QStringLiteral("中") + QString(kPiece - 1 - int(beforeCut.size()), QLatin1Char('a')) + beforeCut
        + afterCut;
    // Pads with 'b' to 2 * kPiece - 1 units, so the high surrogate of "😀" is the last unit of the
    // second piece and its low surrogate the first of the third; the line must not be longer than
    // that before padding.
    line += QString(2 * kPiece - 1 - int(line.size()), QLatin1Char('b')) + QStringLiteral("😀");
    // Repeats filler past 100,000 units and then trims, so the last copy of filler may be cut part
    // way.
    while (line.size() < 100000)
        line += filler;
    return line.left(100000);
}

} // namespace

// Each test slot runs between init and cleanup, which build and destroy the editor and its two
// dialogs, so no test sees another's document or messages; the dispatcher, folder and responders
// last for the whole run.
class TestTextEditor : public QObject
{
    Q_OBJECT

    TQtDispatcher m_dispatcher;
    // Removed with its contents when the test object is destroyed; file names are reused across
    // tests, which overwrite each other's files.
    QTemporaryDir m_dir;
    // Declared before m_editor, so the default destruction order also frees the editor before the
    // dialogs it was given pointers to.
    std::unique_ptr<TfrmTextEditorDialogFind> m_find;
    std::unique_ptr<TfrmTextEditorDialogReplace> m_replace;
    std::unique_ptr<TfrmTextEditor> m_editor;
    // Every message request the editor raised, in order; cleared by init, so counts in a test
    // start at zero.
    QList<TMessageRequest> m_messages;
    // Button the message responder returns; init resets it to Ok before each test.
    QMessageBox::StandardButton m_answer = QMessageBox::Ok;
    // Path the file-name responder returns for every prompt; init does not reset it, so a test
    // that saves as must set it first.
    QString m_fileName;

    // Path inside the temporary folder, as the std::string the editor's file calls take.
    std::string Path(const char* name) const { return m_dir.filePath(name).toStdString(); }
    // Anchor at start and position at end, so an end below start selects backwards.
    void Select(int start, int end)
    {
        QTextCursor cursor = m_editor->Memo1->textCursor();
        cursor.setPosition(start);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        m_editor->Memo1->setTextCursor(cursor);
    }
    // Returned smaller position first, whichever way the selection was made.
    std::pair<int, int> Selection() const
    {
        const QTextCursor cursor = m_editor->Memo1->textCursor();
        return {cursor.selectionStart(), cursor.selectionEnd()};
    }
    void MoveCaret(int position)
    {
        QTextCursor cursor = m_editor->Memo1->textCursor();
        cursor.setPosition(position);
        m_editor->Memo1->setTextCursor(cursor);
    }
    // Position of block number block; once a long line is cut, a block is one piece of a line, not
    // a whole line.
    int BlockStart(int block) const { return m_editor->Memo1->document()->findBlockByNumber(block).position(); }
    // Opens `bytes` as a file and saves it again; the saved bytes.
    QByteArray OpenAndSave(const QByteArray& bytes)
    {
        // Always round.txt, so later saves in the same test write the path the test reads back.
        const std::string path = Path("round.txt");
        Write(path, bytes);
        m_editor->OpenFile(path);
        m_editor->mmiSave->trigger();
        return Read(path);
    }

private slots:
    // Runs once, before any editor exists.
    void initTestCase()
    {
        InstallMainThreadDispatcher(&m_dispatcher);
        // LC_CTYPE is set to C.UTF-8, and the whole run fails at once if the system lacks that
        // locale.
        QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8"));
        // Stands in for every message box: the request is recorded and m_answer returned without
        // showing anything.
        SetMessageResponder([this](const TMessageRequest& request) {
            m_messages.append(request);
            return m_answer;
        });
        // The bool argument is ignored; every file-name prompt gets m_fileName.
        SetFileNameResponder([this](bool) { return m_fileName; });
    }

    void init()
    {
        // Dialogs first, since the editor is constructed with pointers to them.
        m_find = std::make_unique<TfrmTextEditorDialogFind>();
        m_replace = std::make_unique<TfrmTextEditorDialogReplace>();
        m_editor = std::make_unique<TfrmTextEditor>(m_find.get(), m_replace.get());
        // Shown so that visibility, focus and close checks act on a real window.
        m_editor->show();
        m_messages.clear();
        m_answer = QMessageBox::Ok;
    }

    // Editor first, then the dialogs it points to.
    void cleanup()
    {
        m_editor.reset();
        m_find.reset();
        m_replace.reset();
    }

    // Checks the start state with no document, then each named menu action's caption with its
    // mnemonic and its shortcut; an empty QKeySequence means the action has none.
    void windowAndMenus()
    {
        QCOMPARE(m_editor->windowTitle(), QStringLiteral("Pellor文本编辑器 v" ZERAFIN_VERSION));
        QCOMPARE(m_editor->PanelText(0), QStringLiteral("第1行，第0列"));
        QCOMPARE(m_editor->PanelText(1), QStringLiteral("文件编码：无"));
        const struct
        {
            const char* name;
            const char* caption;
            QKeySequence shortcut;
        } items[] = {
            {"mmiNew", "新建(&N)", QKeySequence("Ctrl+N")},
            {"mmiOpen", "打开(&O)", QKeySequence("Ctrl+O")},
            {"mmiSave", "保存(&S)", QKeySequence("Ctrl+S")},
            {"mmiSaveAs", "另存为(&A)", QKeySequence("Ctrl+Alt+S")},
            {"mmiQuit", "退出(&X)", QKeySequence()},
            {"mmiFind", "查找(&F)", QKeySequence("Ctrl+F")},
            {"mmiFindNext", "查找下一个(&N)", QKeySequence("F3")},
            {"mmiReplace", "替换(&R)", QKeySequence("Ctrl+H")},
            {"mmiSelectAll", "全选(&A)", QKeySequence("Ctrl+A")},
            {"mmiWordWrap", "自动换行(&W)", QKeySequence()},
            {"mmiFont", "字体(&F)", QKeySequence()},
            {"mmiAbout", "关于(&A)", QKeySequence()},
        };
        for (const auto& item : items) {
            auto* action = m_editor->findChild<QAction*>(item.name);
            // The object name goes into the failure message, so a missing action is reported by
            // name.
            QVERIFY2(action, item.name);
            QCOMPARE(action->text(), QString::fromUtf8(item.caption));
            QCOMPARE(action->shortcut(), item.shortcut);
        }
        QVERIFY(m_editor->findChild<QPlainTextEdit*>("Memo1"));
    }

    // Each row gives file bytes, the encoding panel after opening, the text shown and the bytes an
    // unedited save writes; line breaks become LF and a final LF is added to any non-empty file.
    void openAndSave_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encodingPanel");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QByteArray>("saved");
        QTest::newRow("GBK stays GBK") << QByteArray("\xD6\xD0\xCE\xC4\n") << QStringLiteral("文件编码：ANSI")
                                       << QStringLiteral("中文") << QByteArray("\xD6\xD0\xCE\xC4\n");
        QTest::newRow("UTF-8 mark kept") << QByteArray("\xEF\xBB\xBF中文\n") << QStringLiteral("文件编码：UTF8有Bom")
                                         << QStringLiteral("中文") << QByteArray("\xEF\xBB\xBF中文\n");
        QTest::newRow("CR LF, no final break") << QByteArray("ab\r\ncd") << QStringLiteral("文件编码：ANSI")
                                               << QStringLiteral("ab\ncd") << QByteArray("ab\ncd\n");
        // Empty in, empty out: no final break is added when there are no lines.
        QTest::newRow("empty file") << QByteArray() << QStringLiteral("文件编码：ANSI") << QString() << QByteArray();
        QTest::newRow("UTF-16LE") << QByteArray("\xFF\xFE"
                                                "a\0\n\0",
                                                6)
                                  << QStringLiteral("文件编码：UTF16LE") << QStringLiteral("a")
                                  << QByteArray("\xFF\xFE"
                                                "a\0\n\0",
                                                6);
        // The input has no final break; saving adds one as a four-byte unit, so 8 bytes become 12.
        QTest::newRow("UTF-32BE stays UTF-32")
            << QByteArray("\0\0\xFE\xFF\0\x01\xF6\0", 8) << QStringLiteral("文件编码：UTF32BE") << QStringLiteral("😀")
            << QByteArray("\0\0\xFE\xFF\0\x01\xF6\0\0\0\0\n", 12);
    }
    // Opening must fill panels 1 to 3 with encoding, file name and folder with a trailing slash,
    // name the path in the title and leave the caret at 0.
    void openAndSave()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encodingPanel);
        QFETCH(QString, shown);
        QFETCH(QByteArray, saved);
        const std::string path = Path("doc.txt");
        Write(path, bytes);
        m_editor->OpenFile(path);
        QCOMPARE(m_editor->PanelText(1), encodingPanel);
        QCOMPARE(m_editor->PanelText(2), QStringLiteral("文件名：doc.txt"));
        QCOMPARE(m_editor->PanelText(3), QStringLiteral("目录：") + m_dir.path() + "/");
        QCOMPARE(m_editor->windowTitle(),
                 QString::fromStdString(path) + QStringLiteral(" - Pellor文本编辑器 v" ZERAFIN_VERSION));
        QCOMPARE(m_editor->Memo1->toPlainText(), shown);
        QCOMPARE(m_editor->Memo1->textCursor().position(), 0);
        m_editor->mmiSave->trigger();
        // No row loses characters, so saving raises no message.
        QVERIFY(m_messages.isEmpty());
        QCOMPARE(Read(path), saved);
    }

    // Opens a first file, so the failed opens that follow can be checked against a document that
    // must survive them.
    void openMissingOrUnreadable()
    {
        const std::string path = Path("first.txt");
        Write(path, "first");
        m_editor->OpenFile(path);
        // A file that is gone opens nothing, and the user is told.
        QCOMPARE(m_editor->OpenFile(Path("missing.txt")), TOpenResult::Missing);
        // Exactly one message, naming the missing path; the title still names the first file.
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(m_messages[0].text.contains(m_dir.filePath("missing.txt")));
        QVERIFY(m_editor->windowTitle().startsWith(QString::fromStdString(path)));
        // A FIFO cannot be read: an error, and the document stays as it was.
        const std::string fifo = Path("fifo");
        // A named pipe with no writer; opening it must throw TFileError, and the first document
        // must survive the throw.
        QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
        QVERIFY_THROWS_EXCEPTION(TFileError, m_editor->OpenFile(fifo));
        QCOMPARE(m_editor->DocumentPath(), path);
        QCOMPARE(m_editor->Memo1->toPlainText(), QStringLiteral("first"));
    }

    // A path longer than the system takes cannot be opened (nor saved) by
    // name: the editor says so, naming the file, and keeps its document.
    void pathTooLongSaysSo()
    {
        const std::string path = Path("first.txt");
        Write(path, "first");
        m_editor->OpenFile(path);
        std::string deep = Path("");
        // Appends 100-letter folder names until the path exceeds PATH_MAX; the folders are never
        // created, so only the length can stop the open.
        while (deep.size() <= PATH_MAX)
            deep += std::string(100, 'd') + "/";
        deep += "deep.txt";
        try {
            m_editor->OpenFile(deep);
            QFAIL("no error for a path beyond PATH_MAX");
        } catch (const TFileError& error) {
            const QString message = QString::fromUtf8(error.what());
            // The message begins with the base name only, then the path length; qPrintable puts
            // the actual message into a failure report.
            QVERIFY2(message.startsWith(QStringLiteral("无法打开文件“deep.txt”：路径长 ")), qPrintable(message));
            QVERIFY2(message.contains(QStringLiteral("编辑器无法打开")), qPrintable(message));
        }
        QCOMPARE(m_editor->DocumentPath(), path);
        QCOMPARE(m_editor->Memo1->toPlainText(), QStringLiteral("first"));
    }

    // Unsaved changes are offered to be saved before they go: on opening
    // another file, on New and on closing.
    void unsavedTextAsks_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        // Nine rows: each of the three ways to drop the document crossed with each answer.
        for (const char* action : {"open", "new", "close"}) {
            QTest::addRow("%s, save", action) << action << QMessageBox::Save;
            QTest::addRow("%s, do not save", action) << action << QMessageBox::Discard;
            QTest::addRow("%s, cancel", action) << action << QMessageBox::Cancel;
        }
    }
    void unsavedTextAsks()
    {
        QFETCH(QString, action);
        QFETCH(QMessageBox::StandardButton, answer);
        const std::string first = Path("first.txt");
        const std::string second = Path("second.txt");
        Write(first, "one\n");
        Write(second, "two\n");
        QCOMPARE(m_editor->OpenFile(first), TOpenResult::Opened);
        // One character typed at caret 0 marks the document modified and makes its text "1one".
        Type(m_editor->Memo1, QStringLiteral("1"));
        m_answer = answer;
        // New returns nothing, so done stays true in its rows.
        bool done = true;
        if (action == "open")
            done = m_editor->OpenFile(second) == TOpenResult::Opened;
        else if (action == "new")
            m_editor->mmiNew->trigger();
        else
            done = m_editor->close();
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].buttons, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
        QVERIFY(m_messages[0].text.contains(QString::fromStdString(first)));
        // The first file is written only on Save; Discard and Cancel leave its bytes.
        QCOMPARE(Read(first), answer == QMessageBox::Save ? QByteArray("1one\n") : QByteArray("one\n"));
        const bool cancelled = answer == QMessageBox::Cancel;
        // Cancel stops open and close; New has no result to report, so done is true for every
        // answer there.
        QCOMPARE(done, !cancelled || action == "new");
        // The window is hidden only by a close that went ahead.
        QCOMPARE(m_editor->isVisible(), cancelled || action != "close");
        // The defaults fit Cancel and a close that went ahead; an open or New that went ahead
        // replaces them below.
        QString text = QStringLiteral("1one"); // kept, also by a window that was closed
        std::string document = first;
        if (!cancelled && action == "open") {
            text = QStringLiteral("two");
            document = second;
        } else if (!cancelled && action == "new") {
            text.clear();
            document.clear();
        }
        QCOMPARE(m_editor->Memo1->toPlainText(), text);
        QCOMPARE(m_editor->DocumentPath(), document);
        // What the user chose is not asked again.
        QCOMPARE(m_editor->Memo1->document()->isModified(), cancelled);
        // Cleared before cleanup destroys the editor, so a document left by a cancelled row is no
        // longer marked modified.
        m_editor->Memo1->document()->setModified(false);
    }

    // A big file is read on a worker thread while the window shows that it
    // is busy; a cancel keeps the document that was there.
    void bigFileLoadsOnAWorker()
    {
        // The window must be mapped for the progress dialog to become visible.
        QVERIFY(QTest::qWaitForWindowExposed(m_editor.get()));
        const std::string small = Path("small.txt");
        Write(small, "small\n");
        m_editor->OpenFile(small);
        QByteArray big = "first line 中\n";
        // kEditorBackgroundBytes letters on one line put the file over that size, and make a
        // single line far longer than one piece.
        big += QByteArray(int(kEditorBackgroundBytes), 'x') + "\nlast\n";
        const std::string path = Path("big.txt");
        Write(path, big);

        // Loading means OpenFile returned before the read ended; the old document stays until the
        // worker's result is taken.
        QCOMPARE(m_editor->OpenFile(path), TOpenResult::Loading);
        auto* busy = m_editor->findChild<QProgressDialog*>("dlgLoading");
        QVERIFY(busy && busy->isVisible());
        QVERIFY(m_editor->Loading());
        // Clicks the first push button in the progress dialog, its cancel button.
        QTest::mouseClick(busy->findChild<QPushButton*>(), Qt::LeftButton);
        QVERIFY(!m_editor->Loading());
        QTest::qWait(1000); // long enough for the read to end and be dropped
        QCOMPARE(m_editor->DocumentPath(), small);
        QCOMPARE(m_editor->Memo1->toPlainText(), QStringLiteral("small"));

        QCOMPARE(m_editor->OpenFile(path), TOpenResult::Loading);
        // Waits up to 30 seconds for the second, uncancelled load to install its document.
        QTRY_COMPARE_WITH_TIMEOUT(m_editor->DocumentPath(), path, 30000);
        QVERIFY(!busy->isVisible());
        QCOMPARE(m_editor->Memo1->document()->firstBlock().text(), QStringLiteral("first line 中"));
        QCOMPARE(m_editor->Memo1->document()->lastBlock().text(), QStringLiteral("last"));
        QVERIFY(!m_editor->Memo1->document()->isModified());
        QVERIFY(m_editor->windowTitle().startsWith(QString::fromStdString(path)));
        // The long line is cut into blocks and saved whole again.
        m_editor->mmiSave->trigger();
        // Saving writes the original bytes again, so the cuts inside the long line add no breaks.
        QCOMPARE(Read(path), big);
    }

    // Past a size the user is asked first; past what the editor holds the
    // file is refused. Sparse files: nothing is read.
    void bigFileAsksOrIsRefused_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("asked");
        // One byte over each limit.
        QTest::newRow("ask") << qint64(kEditorAskBytes + 1) << true;
        QTest::newRow("refuse") << qint64(kEditorMaxBytes + 1) << false;
    }
    void bigFileAsksOrIsRefused()
    {
        QFETCH(qint64, size);
        QFETCH(bool, asked);
        const std::string path = Path("huge.txt");
        QFile file(QString::fromStdString(path));
        // resize makes a sparse file of that size without writing data, so no disk space is used.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(size));
        file.close();
        // No answers the size question; the refuse row asks nothing, and its one message is the
        // refusal.
        m_answer = QMessageBox::No;
        QCOMPARE(m_editor->OpenFile(path), TOpenResult::NotOpened);
        QCOMPARE(m_messages.size(), 1);
        // Only the asking row's message carries Yes and No buttons.
        QCOMPARE(m_messages[0].buttons == (QMessageBox::Yes | QMessageBox::No), asked);
        QVERIFY(m_messages[0].text.contains(QString::fromStdString(path)));
        QVERIFY(m_editor->DocumentPath().empty());
        QVERIFY(!m_editor->Loading());
        // Removed at once, so the large sparse file does not stay for later tests.
        QVERIFY(file.remove());
    }

    // The find and replace windows go with the editor.
    void toolWindowsCloseWithTheEditor()
    {
        m_editor->mmiFind->trigger();
        m_editor->mmiReplace->trigger();
        QVERIFY(m_find->isVisible() && m_replace->isVisible());
        // close() returns true when the editor closed, and the dialogs must be hidden with it.
        QVERIFY(m_editor->close());
        QVERIFY(!m_find->isVisible() && !m_replace->isVisible());
    }

    // The title names the file being edited, and only that one.
    void titleNamesTheFile()
    {
        const std::string path = Path("a.txt");
        Write(path, "a\n");
        m_editor->OpenFile(path);
        // Title is the full path, a dash and the editor name; after Save As it follows the new
        // path, after New it has no path part.
        QCOMPARE(m_editor->windowTitle(), QString::fromStdString(path) + QStringLiteral(" - Pellor文本编辑器 v1.0"));
        m_fileName = m_dir.filePath("b.txt");
        m_editor->mmiSaveAs->trigger();
        QCOMPARE(m_editor->windowTitle(), m_fileName + QStringLiteral(" - Pellor文本编辑器 v1.0"));
        m_editor->mmiNew->trigger();
        QCOMPARE(m_editor->windowTitle(), QStringLiteral("Pellor文本编辑器 v1.0"));
    }

    // A file the user protected from writing is saved only when the user
    // says so; it keeps its bits.
    void readOnlyFileAsksBeforeSaving()
    {
        const std::string path = Path("protected.txt");
        Write(path, "old\n");
        // Owner write permission is removed; saving must ask, with No as the default, and Yes must
        // write while leaving the mode as it was.
        QCOMPARE(::chmod(path.c_str(), 0444), 0);
        m_editor->OpenFile(path);
        Type(m_editor->Memo1, QStringLiteral("new "));
        m_answer = QMessageBox::No;
        m_editor->mmiSave->trigger();
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].defaultButton, QMessageBox::No);
        QVERIFY(m_messages[0].text.contains(QStringLiteral("只读")));
        QCOMPARE(Read(path), QByteArray("old\n"));
        m_answer = QMessageBox::Yes;
        m_editor->mmiSave->trigger();
        QCOMPARE(Read(path), QByteArray("new old\n"));
        // The owner's write bit is still clear after the save.
        QCOMPARE(QFile::permissions(QString::fromStdString(path)) & QFile::WriteOwner, QFileDevice::Permissions());
    }

    void newThenSave()
    {
        m_editor->mmiNew->trigger();
        Type(m_editor->Memo1, QStringLiteral("新"));
        // Hidden files are listed too, so the check also catches a temporary file left by the
        // failed save.
        const QStringList before = QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden);
        // mmiSave on a document without a path shows a critical error instead of prompting for a
        // name.
        m_editor->mmiSave->trigger(); // no path yet: the error is shown, nothing written
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].icon, QMessageBox::Critical);
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), before);

        m_fileName = m_dir.filePath("new.txt");
        m_editor->mmiSaveAs->trigger();
        // A new document saves as UTF-8 with a byte order mark and a final LF.
        QCOMPARE(Read(Path("new.txt")), QByteArray("\xEF\xBB\xBF新\n"));
        // The encoding panel stays at none after Save As.
        QCOMPARE(m_editor->PanelText(1), QStringLiteral("文件编码：无"));
        QCOMPARE(m_editor->PanelText(2), QStringLiteral("文件名：new.txt"));
    }

    // Saving asks first when it would lose characters, and writes nothing on No.
    void lossySaveAsks()
    {
        const std::string path = Path("gbk.txt");
        Write(path, "\xD6\xD0\n");
        m_editor->OpenFile(path);
        m_editor->Memo1->moveCursor(QTextCursor::End);
        // A character the file's two-byte encoding is expected not to hold, so saving must ask.
        m_editor->Memo1->insertPlainText(QStringLiteral("😀"));
        m_answer = QMessageBox::No;
        m_editor->mmiSave->trigger();
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].defaultButton, QMessageBox::No);
        QCOMPARE(Read(path), QByteArray("\xD6\xD0\n"));
        m_answer = QMessageBox::Yes;
        m_editor->mmiSave->trigger();
        // On Yes the character that cannot be encoded is written as "?".
        QCOMPARE(Read(path), QByteArray("\xD6\xD0?\n"));

        // A unit that UTF-16 cannot decode, shown as "?", asks as well.
        const QByteArray loneSurrogate("\xFF\xFE\x00\xD8\n\x00", 6);
        Write(path, loneSurrogate);
        m_editor->OpenFile(path);
        // Cleared so the count below covers only the second save.
        m_messages.clear();
        m_answer = QMessageBox::No;
        m_editor->mmiSave->trigger();
        QCOMPARE(m_messages.size(), 1);
        // Answering No leaves the file byte for byte as written.
        QCOMPARE(Read(path), loneSurrogate);
    }

    // Every file opened and saved without an edit keeps its bytes, apart from
    // its line breaks.
    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("saved");
        // UTF-8 text with a no-break space and break-like characters between letters, as the row
        // name says; none of them may turn into a line break.
        const QByteArray breakLike("a\xC2\xA0"
                                   "b\xE2\x80\xA8"
                                   "c\xE2\x80\xA9"
                                   "d\xEF\xB7\x90"
                                   "e\xEF\xB7\x91"
                                   "f");
        const QString breakLikeText = Units("\u00A0\u2028\u2029\uFDD0\uFDD1");
        // Rows whose saved bytes must equal the input.
        auto same = [](const char* tag, const QByteArray& bytes) { QTest::newRow(tag) << bytes << bytes; };
        same("UTF-8 no-break space and break-like characters", breakLike + "\n");
        same("UTF-8 with mark", "\xEF\xBB\xBF" + breakLike + "\n");
        // Invalid UTF-8 sequences must come back as the same bytes, not as replacement characters.
        same("UTF-8 invalid bytes", "中 \xFF\xFE \xC3( \xE4\xB8 \xED\xA0\x80 \xC0\xAF end\n");
        same("GBK undecodable bytes", "\xD6\xD0\xCE\xC4 \xAA\xA1\xFF \x80\n\x81\n");
        same("UTF-16LE", Encoded(ekUtf16LE, "a" + breakLikeText + "😀\n"));
        same("UTF-16BE", Encoded(ekUtf16BE, "a" + breakLikeText + "😀\n"));
        same("UTF-32LE", Encoded(ekUtf32LE, "a" + breakLikeText + "😀\n"));
        same("UTF-32BE", Encoded(ekUtf32BE, "a" + breakLikeText + "😀\n"));
        same("one line break", "\n");
        same("two line breaks", "\n\n");
        same("empty", "");
        // One 100,000-unit line whose first cut falls right after beforeCut, saved as UTF-8
        // without a mark.
        same("100,000-unit line", Encoded(ekUtf8NoBom, LongLine(Units("{DCFF}"), "ö", "中" + breakLikeText) + "\n"));
        // Line breaks are the one thing a save changes: CR LF and lone CR become LF, and a missing
        // final LF is added.
        QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << QByteArray("a\nb\n");
        // Each CR is one break, so the closing "\r\r" gives an empty last line: a, b, empty
        // becomes "a\nb\n\n".
        QTest::newRow("lone CR") << QByteArray("a\rb\r\r") << QByteArray("a\nb\n\n");
        QTest::newRow("no final break") << QByteArray("a\nb") << QByteArray("a\nb\n");
    }
    void roundTrip()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, saved);
        QCOMPARE(OpenAndSave(bytes), saved);
        // Messages would mean a lossy save, which none of these rows allows.
        QVERIFY(m_messages.isEmpty());
    }

    // Edited at the cuts of a long line, a file changes only where it was
    // edited; after a full undo it is as it was.
    void editAtCuts_data()
    {
        QTest::addColumn<TEncodingKind>("kind");
        QTest::addColumn<QString>("line");
        const QString breakLikeText = Units("\u00A0\u2028\u2029\uFDD0\uFDD1");
        // Each row places a different hard case right before and after the first cut, in a
        // different encoding.
        QTest::newRow("UTF-8, invalid byte at the cut")
            << ekUtf8NoBom << LongLine(Units("é{DCFF}"), "ö", QStringLiteral("中") + breakLikeText);
        QTest::newRow("GBK, undecodable byte at the cut") << ekAnsi << LongLine(Units("{DCAA}"), "文", "中a");
        QTest::newRow("UTF-16LE, break-like characters at the cut")
            << ekUtf16LE << LongLine(Units("\u2029"), Units("\uFDD0"), breakLikeText + "😀");
    }
    void editAtCuts()
    {
        QFETCH(TEncodingKind, kind);
        QFETCH(QString, line);
        const QString text = line + QStringLiteral("\nlast\n");
        const QByteArray bytes = Encoded(kind, text);
        // First the unedited round trip must give back the same bytes.
        QCOMPARE(OpenAndSave(bytes), bytes);
        TTextMemo* memo = m_editor->Memo1;
        QTextDocument* doc = memo->document();
        // More blocks than whole pieces in the long line shows the line was cut.
        QVERIFY(doc->blockCount() > 100000 / kPiece);
        for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
            // length() counts one unit for the block's end, so the text of each block is at most
            // kPiece + 1 units.
            QVERIFY(block.length() <= kPiece + 2);
            // A block ending in that high surrogate would mean a pair was split between blocks.
            QVERIFY(!block.text().endsWith(QChar(0xD83D))); // no pair split
        }

        // Enter inside the third piece, Delete at the end of the first,
        // Backspace at the start of the second, "X" typed at the cut.
        QString expected = memo->ExactText() + '\n'; // GBK has turned "😀" into "?"
        // The lengths of blocks 0 and 1 each count one end unit, so their sum minus 2 is block 2's
        // start in the text, and +10 is where Enter goes.
        expected.insert(doc->findBlockByNumber(0).length() + doc->findBlockByNumber(1).length() - 2 + 10, '\n');
        // Enter goes in first; the edits at the first cut come before it in the text, and the
        // expected string applies them in the same order.
        MoveCaret(BlockStart(2) + 10);
        QTest::keyClick(memo, Qt::Key_Return);
        // Enter leaves the caret at the start of the new block, block 3.
        QCOMPARE(memo->textCursor().position(), BlockStart(3));
        // End of block 0, just before the cut; Delete removes the first unit after the cut, which
        // is unit kPiece of the text.
        MoveCaret(BlockStart(1) - 1);
        QTest::keyClick(memo, Qt::Key_Delete);
        // Backspace at block 1's start removes unit kPiece - 1, the last before the cut, so the
        // cut is crossed both ways.
        MoveCaret(BlockStart(1));
        QTest::keyClick(memo, Qt::Key_Backspace);
        Type(memo, QStringLiteral("X"));
        // Units kPiece - 1 and kPiece, the two around the cut, become X; the earlier insert lies
        // past them, so its position stays right.
        expected.replace(kPiece - 1, 2, QStringLiteral("X"));
        m_editor->mmiSave->trigger();
        QCOMPARE(Read(Path("round.txt")), Encoded(kind, expected));

        // Undoing until nothing is left must bring back the original bytes exactly.
        while (doc->isUndoAvailable())
            memo->undo();
        m_editor->mmiSave->trigger();
        QCOMPARE(Read(Path("round.txt")), bytes);
        QVERIFY(m_messages.isEmpty());
    }

    // Copies hold no breaks where a line was cut; pasting keeps what the
    // document holds and escapes and cuts what comes from outside.
    void copyAndPaste()
    {
        const QString line = LongLine(Units("é{DCFF}"), "ö", "z");
        const QByteArray bytes = Encoded(ekUtf8NoBom, line + "\n");
        QCOMPARE(OpenAndSave(bytes), bytes);
        TTextMemo* memo = m_editor->Memo1;
        // From 24 units before the cut to 100 into block 1; with block 1 starting at text unit
        // kPiece, the copy spans 124 text units.
        Select(kPiece - 24, BlockStart(1) + 100);
        memo->copy();
        // The copy holds no break at the cut, and the 0xDCFF unit appears as U+FFFD.
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 line.mid(kPiece - 24, 124).replace(QChar(0xDCFF), QChar(0xFFFD)));

        memo->moveCursor(QTextCursor::End);
        memo->paste(); // the escaped byte goes in as it was
        QString expected = line + line.mid(kPiece - 24, 124);
        QCOMPARE(memo->ExactText(), expected);

        // Text from another program: a paragraph separator, a CR LF and a run of y longer than one
        // piece.
        const QString foreign = QStringLiteral("p\u2029q\r\n") + QString(kPiece + 10, QLatin1Char('y'));
        QGuiApplication::clipboard()->setText(foreign);
        const int blocks = memo->document()->blockCount();
        memo->paste();
        QCOMPARE(memo->document()->blockCount(), blocks + 2); // one line break, one cut
        // CR LF becomes one LF and the y run stays one text line, though cut into two blocks.
        expected += Units("p{DC01}q\n") + QString(kPiece + 10, QLatin1Char('y'));
        QCOMPARE(memo->ExactText(), expected);
        m_editor->mmiSave->trigger();
        // The saved file holds exactly the expected text, with the final LF that saving adds.
        QCOMPARE(Read(Path("round.txt")), Encoded(ekUtf8NoBom, expected + "\n"));
    }

    // Find and the caret panel count lines and columns of the text, not of
    // the blocks a long line is cut into.
    void findAndCaretCountTextLines()
    {
        // The needle starts 3 units before the first cut, so the match spans it.
        const QString line = QString(kPiece - 3, QLatin1Char('a')) + "needle" + QString(10, QLatin1Char('b'));
        QCOMPARE(OpenAndSave(Encoded(ekAnsi, line + "\nx\n")), Encoded(ekAnsi, line + "\nx\n"));
        TTextMemo* memo = m_editor->Memo1;
        m_editor->FindText(QStringLiteral("needle"), true);
        const auto [start, end] = Selection();
        // ExactText over the selection leaves out the cut, returning just the six letters.
        QCOMPARE(memo->ExactText(start, end), QStringLiteral("needle"));
        m_editor->FindText(QStringLiteral("needle"), true);
        // A second search starting after the only match finds nothing and leaves the caret at 0.
        QCOMPARE(Selection(), std::make_pair(0, 0));

        MoveCaret(BlockStart(1) + 5);
        QTest::keyRelease(memo, Qt::Key_Right);
        QCOMPARE(m_editor->PanelText(0), QStringLiteral("行：1，列：%1").arg(kPiece + 5));
        // Block 2 holds the line "x", the second text line.
        MoveCaret(BlockStart(2) + 1);
        QTest::keyRelease(memo, Qt::Key_Right);
        QCOMPARE(m_editor->PanelText(0), QStringLiteral("行：2，列：1"));
        // An arrow key crosses a cut in one step.
        MoveCaret(BlockStart(1) - 1);
        QTest::keyClick(memo, Qt::Key_Right);
        // From the last position before the cut, one Right arrow lands one past block 1's start,
        // so the cut takes no step of its own.
        QCOMPARE(memo->textCursor().position(), BlockStart(1) + 1);
    }

    void cutShowsAMark()
    {
        TTextMemo* memo = m_editor->Memo1;
        // Sets the text, scrolls fully right and grabs the viewport, so the end of the first block
        // is in view.
        auto shown = [memo](const QString& text) {
            memo->SetExactText(text);
            memo->horizontalScrollBar()->setValue(memo->horizontalScrollBar()->maximum());
            return memo->viewport()->grab().toImage();
        };
        const QString piece(kPiece, QLatin1Char('a'));
        // A line cut after kPiece units must not look the same as a real line break at that place.
        QVERIFY(shown(piece + "b") != shown(piece + "\nb"));
    }

    void replaceAllIsOneUndoStep()
    {
        const QString line = LongLine(Units("é{DCFF}"), "ö", "one two ");
        const QByteArray bytes = Encoded(ekUtf8NoBom, line + "\none\n");
        QCOMPARE(OpenAndSave(bytes), bytes);
        TTextMemo* memo = m_editor->Memo1;
        // Match case is off, so "ONE" finds every "one" across the long line and the last line.
        m_editor->ReplaceText(QStringLiteral("ONE"), QStringLiteral("1"), false);
        QCOMPARE(memo->ExactText(), QString(line + "\none").replace(QStringLiteral("one"), QStringLiteral("1")));
        // One undo restores the whole text and leaves no undo step.
        memo->undo();
        QCOMPARE(memo->ExactText(), line + "\none");
        QVERIFY(!memo->document()->isUndoAvailable());
        m_editor->mmiSave->trigger();
        // After the undo the save gives the original bytes again.
        QCOMPARE(Read(Path("round.txt")), bytes);
    }

    // Save As moves the document only once the file is written.
    void saveAsChangesNothingUnlessWritten()
    {
        const std::string path = Path("gbk.txt");
        Write(path, "\xD6\xD0\n");
        m_editor->OpenFile(path);
        m_fileName = m_dir.filePath("missing/other.txt");
        m_editor->mmiSaveAs->trigger(); // the folder does not exist
        // The failed write gives one message; path and file name panel are unchanged.
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_editor->DocumentPath(), path);
        QCOMPARE(m_editor->PanelText(2), QStringLiteral("文件名：gbk.txt"));

        m_editor->Memo1->moveCursor(QTextCursor::End);
        m_editor->Memo1->insertPlainText(QStringLiteral("😀"));
        m_fileName = m_dir.filePath("other.txt");
        m_answer = QMessageBox::No;
        m_editor->mmiSaveAs->trigger(); // declined at the warning
        // The second message is the lossy-save warning; No leaves no new file and the old path.
        QCOMPARE(m_messages.size(), 2);
        QCOMPARE(m_editor->DocumentPath(), path);
        QVERIFY(!QFile::exists(m_fileName));
        m_answer = QMessageBox::Yes;
        // A plain Save then writes to the original path, with "?" for the character the encoding
        // cannot hold.
        m_editor->mmiSave->trigger();
        QCOMPARE(Read(path), QByteArray("\xD6\xD0?\n"));
    }

    // Ctrl+F and Ctrl+H bring their window back and give it the keyboard,
    // its find text selected, so that typing replaces the find text.
    void findAndReplaceWindowsTakeTheKeyboard()
    {
        // Focus is checked below, so the editor must be the active window first.
        QVERIFY(QTest::qWaitForWindowActive(m_editor.get()));
        m_find->edtFindText->setText(QStringLiteral("old"));
        m_find->show();
        // Minimized, so Ctrl+F must restore the window as well as focus it.
        m_find->showMinimized();
        m_editor->activateWindow();
        m_editor->Memo1->setFocus();
        QTest::keyClick(m_editor->Memo1, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(!m_find->isMinimized());
        // QTRY because focus moves through window events, not at once.
        QTRY_COMPARE(QApplication::focusWidget(), m_find->edtFindText);
        QCOMPARE(m_find->edtFindText->selectedText(), QStringLiteral("old"));

        m_replace->edtFindText->setText(QStringLiteral("from"));
        m_editor->activateWindow();
        m_editor->Memo1->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), m_editor->Memo1);
        QTest::keyClick(m_editor->Memo1, Qt::Key_H, Qt::ControlModifier);
        QTRY_COMPARE(QApplication::focusWidget(), m_replace->edtFindText);
        QCOMPARE(m_replace->edtFindText->selectedText(), QStringLiteral("from"));
        // The H of Ctrl+H must not reach the memo as text.
        QVERIFY(m_editor->Memo1->toPlainText().isEmpty());
    }

    void findSequences_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("find");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<QList<int>>("starts"); // -1: nothing found, caret at 0
        // After the last match one search finds nothing and resets the caret to 0; the next starts
        // again from the top: 0, 3, -1, 0.
        QTest::newRow("ab ab") << QStringLiteral("ab ab") << QStringLiteral("ab") << true << QList<int>{0, 3, -1, 0};
        // Each search starts at the end of the previous match, so single letters are found one by
        // one.
        QTest::newRow("aaa") << QStringLiteral("aaa") << QStringLiteral("a") << true << QList<int>{0, 1, 2, -1};
        // Without match case ASCII letters fold; the next row shows é does not find É.
        QTest::newRow("ASCII folds") << QStringLiteral("xABC") << QStringLiteral("abc") << false << QList<int>{1};
        QTest::newRow("é does not find É") << QStringLiteral("É") << QStringLiteral("é") << false << QList<int>{-1};
        QTest::newRow("match case") << QStringLiteral("ABC abc") << QStringLiteral("abc") << true << QList<int>{4};
        // An empty find text finds nothing.
        QTest::newRow("empty find text") << QStringLiteral("abc") << QString() << false << QList<int>{-1};
    }
    void findSequences()
    {
        QFETCH(QString, text);
        QFETCH(QString, find);
        QFETCH(bool, matchCase);
        QFETCH(QList<int>, starts);
        m_editor->Memo1->setPlainText(text);
        m_editor->mmiFind->trigger(); // shows the find window, wired to the editor
        QVERIFY(m_find->isVisible());
        m_find->edtFindText->setText(find);
        m_find->cbFindMatchCase->setChecked(matchCase);
        for (int i = 0; i < starts.size(); ++i) {
            // The first search comes from the dialog's button, later ones from Find Next.
            if (i == 0)
                QTest::mouseClick(m_find->btnFind, Qt::LeftButton);
            else
                m_editor->mmiFindNext->trigger();
            if (starts[i] < 0)
                QCOMPARE(Selection(), std::make_pair(0, 0));
            else
                QCOMPARE(Selection(), std::make_pair(starts[i], starts[i] + int(find.size())));
        }
    }

    void findNextWithoutSearchShowsFind()
    {
        QVERIFY(!m_find->isVisible());
        // Find Next with no earlier search opens the find window instead.
        m_editor->mmiFindNext->trigger();
        QVERIFY(m_find->isVisible());
    }

    void replace_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("find");
        QTest::addColumn<QString>("replace");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<QString>("expected");
        // Without match case, replace finds both é and É here, unlike find.
        QTest::newRow("every letter folds") << QStringLiteral("é É e") << QStringLiteral("é") << QStringLiteral("x")
                                            << false << QStringLiteral("x x e");
        // Folding does not turn ß into SS, so "ßA" matches only "ßa".
        QTest::newRow("ß stays one character") << QStringLiteral("ßa SSa") << QStringLiteral("ßA")
                                               << QStringLiteral("-") << false << QStringLiteral("- SSa");
        QTest::newRow("match case") << QStringLiteral("Aa aa") << QStringLiteral("aa") << QStringLiteral("b") << true
                                    << QStringLiteral("Aa b");
        // Replaced text is not searched again: three a's become three aa's, six in all.
        QTest::newRow("no overlap, not searched again")
            << QStringLiteral("aaa") << QStringLiteral("a") << QStringLiteral("aa") << true << QStringLiteral("aaaaaa");
        // An empty find text leaves the text as it was.
        QTest::newRow("empty find text") << QStringLiteral("abc") << QString() << QStringLiteral("x") << false
                                         << QStringLiteral("abc");
    }
    void replace()
    {
        QFETCH(QString, text);
        QFETCH(QString, find);
        QFETCH(QString, replace);
        QFETCH(bool, matchCase);
        QFETCH(QString, expected);
        m_editor->Memo1->setPlainText(text);
        // A selection exists before replacing; afterwards the caret is at 0 with nothing selected.
        Select(1, 2);
        m_editor->mmiReplace->trigger();
        QVERIFY(m_replace->isVisible());
        m_replace->edtFindText->setText(find);
        m_replace->edtReplaceText->setText(replace);
        m_replace->cbReplaceMatchCase->setChecked(matchCase);
        QTest::mouseClick(m_replace->btnReplace, Qt::LeftButton);
        QCOMPARE(m_editor->Memo1->toPlainText(), expected);
        QCOMPARE(Selection(), std::make_pair(0, 0));
    }

    void caretPanel()
    {
        m_editor->Memo1->setPlainText(QStringLiteral("one\ntwo\n中文abcdef"));
        QTextCursor cursor = m_editor->Memo1->textCursor();
        cursor.setPosition(8 + 5);
        m_editor->Memo1->setTextCursor(cursor);
        QTest::keyRelease(m_editor->Memo1, Qt::Key_Right);
        QCOMPARE(m_editor->PanelText(0), QStringLiteral("行：3，列：5"));
    }

    void dialogsKeepTheirContents()
    {
        QStringList calls;
        // Replaced callback records each find request as text, a bar and the case flag.
        m_find->FindTextCallBack = [&](const QString& text, bool matchCase) {
            calls << text + (matchCase ? "|1" : "|0");
        };
        m_find->show();
        m_find->edtFindText->setFocus();
        Type(m_find->edtFindText, QStringLiteral("中文"));
        QTest::keyClick(m_find->edtFindText, Qt::Key_Return); // Enter searches nothing
        QVERIFY(calls.isEmpty());
        // Clicking the checkbox turns match case on.
        QTest::mouseClick(m_find->cbFindMatchCase, Qt::LeftButton);
        QTest::mouseClick(m_find->btnFind, Qt::LeftButton);
        QCOMPARE(calls, QStringList{"中文|1"});
        QTest::mouseClick(m_find->btnClose, Qt::LeftButton);
        QVERIFY(!m_find->isVisible());
        m_find->show();
        // Close hides the dialog without clearing it: text and case survive the reopen.
        QCOMPARE(m_find->edtFindText->text(), QStringLiteral("中文"));
        QVERIFY(m_find->cbFindMatchCase->isChecked());

        QStringList replaceCalls;
        m_replace->ReplaceTextCallBack = [&](const QString& find, const QString& replace, bool matchCase) {
            replaceCalls << find + "|" + replace + (matchCase ? "|1" : "|0");
        };
        m_replace->edtFindText->setText("a");
        m_replace->edtReplaceText->setText("b");
        QTest::mouseClick(m_replace->btnReplace, Qt::LeftButton);
        // Match case is off by default in the replace dialog.
        QCOMPARE(replaceCalls, QStringList{"a|b|0"});
        // Both dialogs have fixed sizes, and the find dialog stays on top.
        QCOMPARE(m_replace->size(), QSize(643, 194));
        QCOMPARE(m_find->size(), QSize(643, 139));
        QVERIFY(m_find->windowFlags() & Qt::WindowStaysOnTopHint);
    }

    void aboutText()
    {
        m_editor->mmiAbout->trigger();
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].caption, QStringLiteral("关于"));
        // Lines of the about text are separated by CR.
        QVERIFY(m_messages[0].text.startsWith(
            QStringLiteral("软件：Pellor文本编辑器\r版本：v" ZERAFIN_VERSION "\r网站：")));
    }

    void wordWrapToggles()
    {
        // Off by default; each trigger switches between widget-width wrapping and no wrapping.
        QVERIFY(!m_editor->mmiWordWrap->isChecked());
        m_editor->mmiWordWrap->trigger();
        QVERIFY(m_editor->mmiWordWrap->isChecked());
        QCOMPARE(m_editor->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        m_editor->mmiWordWrap->trigger();
        QCOMPARE(m_editor->Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
    }
};

int main(int argc, char** argv)
{
    // Built before the test runs, since the editor's widgets need an application object.
    TTuvikApplication app(argc, argv);
    TestTextEditor test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_text_editor.moc"
