#include "app/tuvik_application.h"
#include "app/tuvik_message.h"
#include "common/tuvik_file.h"
#include "editor/u_text_editor.h"
#include "editor/u_text_editor_dialog_find.h"
#include "editor/u_text_editor_dialog_replace.h"
#include "test_files.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <clocale>

namespace {

// Types text into a widget; QTest::keyClicks cannot type non-ASCII text.
void Type(QWidget* widget, const QString& text)
{
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

} // namespace

class TestTextEditor : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<TfrmTextEditorDialogFind> m_find;
    std::unique_ptr<TfrmTextEditorDialogReplace> m_replace;
    std::unique_ptr<TfrmTextEditor> m_editor;
    QList<TMessageRequest> m_messages;
    QMessageBox::StandardButton m_answer = QMessageBox::Ok;
    QString m_fileName;

    std::string Path(const char* name) const { return m_dir.filePath(name).toStdString(); }
    void Select(int start, int end)
    {
        QTextCursor cursor = m_editor->Memo1->textCursor();
        cursor.setPosition(start);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        m_editor->Memo1->setTextCursor(cursor);
    }
    std::pair<int, int> Selection() const
    {
        const QTextCursor cursor = m_editor->Memo1->textCursor();
        return {cursor.selectionStart(), cursor.selectionEnd()};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8"));
        SetMessageResponder([this](const TMessageRequest& request) {
            m_messages.append(request);
            return m_answer;
        });
        SetFileNameResponder([this](bool) { return m_fileName; });
    }

    void init()
    {
        m_find = std::make_unique<TfrmTextEditorDialogFind>();
        m_replace = std::make_unique<TfrmTextEditorDialogReplace>();
        m_editor = std::make_unique<TfrmTextEditor>(m_find.get(), m_replace.get());
        m_editor->show();
        m_messages.clear();
        m_answer = QMessageBox::Ok;
    }

    void cleanup()
    {
        m_editor.reset();
        m_find.reset();
        m_replace.reset();
    }

    void windowAndMenus()
    {
        QCOMPARE(m_editor->windowTitle(), QStringLiteral("Pellor文本编辑器 v1.0"));
        QCOMPARE(m_editor->PanelText(0), QStringLiteral("第1行，第0列"));
        QCOMPARE(m_editor->PanelText(1), QStringLiteral("文件编码：无"));
        const struct
        {
            const char* name;
            const char* caption;
            QKeySequence shortcut;
        } items[] = {
            {"mmiNew", "新建(&N)", QKeySequence("Ctrl+N")},       {"mmiOpen", "打开(&O)", QKeySequence("Ctrl+O")},
            {"mmiSave", "保存(&S)", QKeySequence("Ctrl+S")},      {"mmiSaveAs", "另存为(&A)", QKeySequence("Ctrl+Alt+S")},
            {"mmiQuit", "退出(&X)", QKeySequence()},              {"mmiFind", "查找(&F)", QKeySequence("Ctrl+F")},
            {"mmiFindNext", "查找下一个(&N)", QKeySequence("F3")}, {"mmiReplace", "替换(&R)", QKeySequence("Ctrl+H")},
            {"mmiSelectAll", "全选(&A)", QKeySequence("Ctrl+A")}, {"mmiWordWrap", "自动换行(&W)", QKeySequence()},
            {"mmiFont", "字体(&F)", QKeySequence()},              {"mmiAbout", "关于(&A)", QKeySequence()},
        };
        for (const auto& item : items) {
            auto* action = m_editor->findChild<QAction*>(item.name);
            QVERIFY2(action, item.name);
            QCOMPARE(action->text(), QString::fromUtf8(item.caption));
            QCOMPARE(action->shortcut(), item.shortcut);
        }
        QVERIFY(m_editor->findChild<QPlainTextEdit*>("Memo1"));
    }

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
        QTest::newRow("empty file") << QByteArray() << QStringLiteral("文件编码：ANSI") << QString() << QByteArray();
        QTest::newRow("UTF-16LE") << QByteArray("\xFF\xFE" "a\0\n\0", 6) << QStringLiteral("文件编码：UTF16LE")
                                  << QStringLiteral("a") << QByteArray("\xFF\xFE" "a\0\n\0", 6);
        QTest::newRow("UTF-32BE stays UTF-32") << QByteArray("\0\0\xFE\xFF\0\x01\xF6\0", 8)
                                               << QStringLiteral("文件编码：UTF32BE") << QStringLiteral("😀")
                                               << QByteArray("\0\0\xFE\xFF\0\x01\xF6\0\0\0\0\n", 12);
    }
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
        QCOMPARE(m_editor->windowTitle(), QString::fromStdString(path) + QStringLiteral(" - Pellor文本编辑器 v1.0"));
        QCOMPARE(m_editor->Memo1->toPlainText(), shown);
        QCOMPARE(m_editor->Memo1->textCursor().position(), 0);
        m_editor->mmiSave->trigger();
        QVERIFY(m_messages.isEmpty());
        QCOMPARE(Read(path), saved);
    }

    void openMissingOrUnreadable()
    {
        const std::string path = Path("first.txt");
        Write(path, "first");
        m_editor->OpenFile(path);
        m_editor->OpenFile(Path("missing.txt"));
        QCOMPARE(m_editor->DocumentPath(), path);
        QCOMPARE(m_editor->Memo1->toPlainText(), QStringLiteral("first"));
        // A FIFO cannot be read: an error, and the document stays as it was.
        const std::string fifo = Path("fifo");
        QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
        QVERIFY_THROWS_EXCEPTION(TFileError, m_editor->OpenFile(fifo));
        QCOMPARE(m_editor->DocumentPath(), path);
        QCOMPARE(m_editor->Memo1->toPlainText(), QStringLiteral("first"));
    }

    void newThenSave()
    {
        m_editor->mmiNew->trigger();
        Type(m_editor->Memo1, QStringLiteral("新"));
        const QStringList before = QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden);
        m_editor->mmiSave->trigger(); // no path yet: the error is shown, nothing written
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].icon, QMessageBox::Critical);
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), before);

        m_fileName = m_dir.filePath("new.txt");
        m_editor->mmiSaveAs->trigger();
        QCOMPARE(Read(Path("new.txt")), QByteArray("\xEF\xBB\xBF新\n"));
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
        m_editor->Memo1->insertPlainText(QStringLiteral("😀"));
        m_answer = QMessageBox::No;
        m_editor->mmiSave->trigger();
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].defaultButton, QMessageBox::No);
        QCOMPARE(Read(path), QByteArray("\xD6\xD0\n"));
        m_answer = QMessageBox::Yes;
        m_editor->mmiSave->trigger();
        QCOMPARE(Read(path), QByteArray("\xD6\xD0?\n"));

        // Undecodable bytes shown as replacement characters ask as well.
        Write(path, "ok \xFF\n");
        m_editor->OpenFile(path); // invalid UTF-8 is no GBK either: ANSI, "?" for 0xFF
        m_messages.clear();
        m_answer = QMessageBox::No;
        m_editor->mmiSave->trigger();
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(Read(path), QByteArray("ok \xFF\n"));
    }

    void findSequences_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("find");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<QList<int>>("starts"); // -1: nothing found, caret at 0
        QTest::newRow("ab ab") << QStringLiteral("ab ab") << QStringLiteral("ab") << true << QList<int>{0, 3, -1, 0};
        QTest::newRow("aaa") << QStringLiteral("aaa") << QStringLiteral("a") << true << QList<int>{0, 1, 2, -1};
        QTest::newRow("ASCII folds") << QStringLiteral("xABC") << QStringLiteral("abc") << false << QList<int>{1};
        QTest::newRow("é does not find É") << QStringLiteral("É") << QStringLiteral("é") << false << QList<int>{-1};
        QTest::newRow("match case") << QStringLiteral("ABC abc") << QStringLiteral("abc") << true << QList<int>{4};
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
        QTest::newRow("every letter folds") << QStringLiteral("é É e") << QStringLiteral("é") << QStringLiteral("x")
                                            << false << QStringLiteral("x x e");
        QTest::newRow("ß stays one character") << QStringLiteral("ßa SSa") << QStringLiteral("ßA")
                                                << QStringLiteral("-") << false << QStringLiteral("- SSa");
        QTest::newRow("match case") << QStringLiteral("Aa aa") << QStringLiteral("aa") << QStringLiteral("b")
                                    << true << QStringLiteral("Aa b");
        QTest::newRow("no overlap, not searched again") << QStringLiteral("aaa") << QStringLiteral("a")
                                                        << QStringLiteral("aa") << true << QStringLiteral("aaaaaa");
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
        m_find->FindTextCallBack = [&](const QString& text, bool matchCase) {
            calls << text + (matchCase ? "|1" : "|0");
        };
        m_find->show();
        m_find->edtFindText->setFocus();
        Type(m_find->edtFindText, QStringLiteral("中文"));
        QTest::keyClick(m_find->edtFindText, Qt::Key_Return); // Enter searches nothing
        QVERIFY(calls.isEmpty());
        QTest::mouseClick(m_find->cbFindMatchCase, Qt::LeftButton);
        QTest::mouseClick(m_find->btnFind, Qt::LeftButton);
        QCOMPARE(calls, QStringList{"中文|1"});
        QTest::mouseClick(m_find->btnClose, Qt::LeftButton);
        QVERIFY(!m_find->isVisible());
        m_find->show();
        QCOMPARE(m_find->edtFindText->text(), QStringLiteral("中文"));
        QVERIFY(m_find->cbFindMatchCase->isChecked());

        QStringList replaceCalls;
        m_replace->ReplaceTextCallBack = [&](const QString& find, const QString& replace, bool matchCase) {
            replaceCalls << find + "|" + replace + (matchCase ? "|1" : "|0");
        };
        m_replace->edtFindText->setText("a");
        m_replace->edtReplaceText->setText("b");
        QTest::mouseClick(m_replace->btnReplace, Qt::LeftButton);
        QCOMPARE(replaceCalls, QStringList{"a|b|0"});
        QCOMPARE(m_replace->size(), QSize(643, 194));
        QCOMPARE(m_find->size(), QSize(643, 139));
        QVERIFY(m_find->windowFlags() & Qt::WindowStaysOnTopHint);
    }

    void aboutText()
    {
        m_editor->mmiAbout->trigger();
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].caption, QStringLiteral("关于"));
        QVERIFY(m_messages[0].text.startsWith(QStringLiteral("软件：Pellor文本编辑器\r版本：v1.0\r网站：")));
    }

    void wordWrapToggles()
    {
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
    TTuvikApplication app(argc, argv);
    TestTextEditor test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_text_editor.moc"
