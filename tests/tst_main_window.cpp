/*
 * Exercises the main search-and-replace window, its mask editor, the result window and start-up
 * checks through Qt Test, comparing widget states with the settings, history, mask and journal
 * files they read and write. Before each slot, init() gives it a fresh temporary folder; the slot
 * builds a TfrmMain on that folder, sets widgets and calls the click handlers directly, then reads
 * the files back. Every message the code would show goes to the responder installed once in
 * initTestCase. The responder appends the request to m_messages and returns m_answer, so a test
 * can check the text and also choose the reply. The start-up cleanup hook is a no-op for the whole
 * run, except in goStartsTheTask, which sets its own and then restores the no-op.
 */
#include "common/tuvik_about.h"
#include "common/tuvik_file.h"
#include "editor/u_text_editor.h"
#include "editor/u_text_editor_dialog_find.h"
#include "editor/u_text_editor_dialog_replace.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_qt_dispatcher.h"
#include "main/u_extension.h"
#include "main/u_main.h"
#include "main/u_settings.h"
#include "results/u_result.h"
#include "task/u_journal.h"
#include "task/u_task_run.h"
#include "test_files.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Collects every item text of a combo box in list order, so history tests can compare a whole list
// at once, e.g. {"a.php", ".git|*.min.js"}.
QStringList Items(const QComboBox* combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

// Sets the check state of the first mask item whose text matches exactly. QVERIFY here returns
// only from this helper, so a missing mask marks the test failed while the calling slot keeps
// running.
void Tick(TfrmMain& main, const QString& mask, bool on = true)
{
    const auto items = main.clbFileExtList->findItems(mask, Qt::MatchExactly);
    QVERIFY(!items.isEmpty());
    items.first()->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

// Returns the texts of the checked mask items in the order the list shows them, so expected lists
// such as {"*.php", "*.txt"} must follow that order.
QStringList Ticked(const TfrmMain& main)
{
    QStringList ticked;
    for (int i = 0; i < main.clbFileExtList->count(); ++i)
        if (main.clbFileExtList->item(i)->checkState() == Qt::Checked)
            ticked << main.clbFileExtList->item(i)->text();
    return ticked;
}

} // namespace

// A Qt Test object whose private slots run in declaration order; initTestCase runs once, init runs
// before every slot and before every data row of a data-driven slot.
class TestMainWindow : public QObject
{
    Q_OBJECT

    TQtDispatcher m_dispatcher;
    // Replaced in init before each slot, so every slot and data row starts with an empty folder;
    // the previous temporary folder is removed when its QTemporaryDir is destroyed.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Every message request the code under test made since init, in order; tests check its size to
    // prove a message appeared once or not at all.
    QList<TMessageRequest> m_messages;
    // The button the responder returns; init resets it to Ok, which several tests rely on meaning
    // "not Yes".
    QMessageBox::StandardButton m_answer = QMessageBox::Ok;

    // Path of a named file inside the test folder, e.g. File("config.ini").
    QString File(const char* name) const { return m_dir->filePath(name); }
    // Ends with a slash because callers append file names directly, as in Folder() +
    // "extension.ini", and the window constructors get the folder in this form.
    std::string Folder() const { return m_dir->path().toStdString() + "/"; }

private slots:
    // Runs once before any slot; the dispatcher member lives as long as the test object, so it
    // outlives every window built in the slots.
    void initTestCase()
    {
        InstallMainThreadDispatcher(&m_dispatcher);
        // Captures this, so m_messages and m_answer are read and written for every message shown
        // during the run.
        SetMessageResponder([this](const TMessageRequest& request) {
            m_messages.append(request);
            return m_answer;
        });
        // A no-op by default, so building a window never cleans any real log folder;
        // goStartsTheTask replaces it and sets it back.
        TfrmMain::StartCleanupHook = [](const std::string&) {};
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_messages.clear();
        m_answer = QMessageBox::Ok;
    }

    // With an empty folder the window must start in find mode with defaults: replacement box
    // hidden, empty texts, automatic encoding, 20 built-in masks with none ticked, and three
    // options on.
    void firstStart()
    {
        TfrmMain main(Folder());
        QCOMPARE(main.windowTitle(), QStringLiteral("Zerafin (Linux) v" ZERAFIN_VERSION " - 查找模式"));
        QCOMPARE(main.btnGo->text(), QStringLiteral("开始查找(&G)"));
        QVERIFY(main.cbbReplaceText->isHidden());
        QVERIFY(main.cbbFolder->currentText().isEmpty() && main.cbbFindText->currentText().isEmpty());
        QCOMPARE(main.cbbFileEncoding->currentText(), QStringLiteral("自动识别文件编码"));
        // Item 12 being "*.php" is what Tick(main, "*.php") relies on in the later slots, and
        // maskEditorStartsFromTheListShown adds one mask to reach 21.
        QCOMPARE(main.clbFileExtList->count(), 20);
        QCOMPARE(main.clbFileExtList->item(12)->text(), QStringLiteral("*.php"));
        QVERIFY(Ticked(main).isEmpty());
        QVERIFY(main.ckbContainSubFloder->isChecked() && main.ckbMatchCase->isChecked()
                && main.ckbDeleteLogsFile->isChecked());
        QVERIFY(!main.ckbRegex->isChecked() && !main.ckbWholeWord->isChecked());
        QVERIFY(!main.ckbReplaceReadOnly->isChecked());
        QVERIFY(m_messages.isEmpty());

        main.close(); // writes the files even though nothing was done
        // Closing writes the options as 1/0 flags with an empty mask and exclude list, while
        // find.ini and replace.ini are left empty.
        QCOMPARE(Read(File("config.ini")),
                 QByteArray("[QuorinReplace]\nContainSubFloder=1\nMatchCase=1\n"
                            "DeleteLogsFile=1\nSelectedExtension=\n"
                            "RegularExpression=0\nWholeWord=0\nReplaceReadOnlyFiles=0\n"
                            "ExcludeNames=\n"));
        QCOMPARE(Read(File("find.ini")), QByteArray());
        QCOMPARE(Read(File("replace.ini")), QByteArray());
    }

    // Changes masks and options in one window, closes it, then checks they are written and come
    // back in a new window on the same folder.
    void runRestoresTicksAndOptions()
    {
        {
            TfrmMain main(Folder());
            Tick(main, "*.php");
            Tick(main, "*.txt");
            main.ckbContainSubFloder->setChecked(false);
            main.ckbWholeWord->setChecked(true);
            main.ckbReplaceReadOnly->setChecked(true);
            // Replace mode is chosen here, but the second window still starts in find mode, so the
            // mode itself is not restored.
            main.btnPageReplaceClick();
            QCOMPARE(main.windowTitle(), QStringLiteral("Zerafin (Linux) v" ZERAFIN_VERSION " - 替换模式"));
            QVERIFY(!main.cbbReplaceText->isHidden());
            main.close();
        }
        // Selected masks are joined with '|' and each is followed by one, so two masks give
        // "*.php|*.txt|".
        QVERIFY(Read(File("config.ini"))
                    .contains("SelectedExtension=*.php|*.txt|\nRegularExpression=0\nWholeWord=1\n"
                              "ReplaceReadOnlyFiles=1\n"));
        TfrmMain main(Folder());
        QCOMPARE(Ticked(main), (QStringList{"*.php", "*.txt"}));
        QVERIFY(!main.ckbContainSubFloder->isChecked());
        QVERIFY(!main.ckbRegex->isChecked() && main.ckbWholeWord->isChecked());
        QVERIFY(main.ckbReplaceReadOnly->isChecked());
        QCOMPARE(main.Mode(), pmFind);
    }

    // Each row writes its own config.ini and gives the expected state of match case, delete logs,
    // ticked masks, regex and whole word.
    void settingsValues_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<bool>("deleteLogs");
        QTest::addColumn<QStringList>("ticked");
        QTest::addColumn<bool>("regex");
        QTest::addColumn<bool>("wholeWord");
        // "false" does not untick match case (only "0" does, as the next row shows), the empty
        // field between two '|' ticks nothing, and missing newer keys leave their options off.
        QTest::newRow("false ticks, missing ticks; newer options missing: unticked")
            << QByteArray("[QuorinReplace]\nMatchCase=false\nSelectedExtension=*.php||*.txt|\n") << true << true
            << QStringList{"*.php", "*.txt"} << false << false;
        // Section and key names match regardless of case, with spaces around '=' allowed, but the
        // mask "*.PHP" does not tick the listed "*.php".
        QTest::newRow("0 unticks, case matters in masks")
            << QByteArray("[quorinREPLACE]\nmatchcase = 0\nDeleteLogsFile=0\nSelectedExtension=*.PHP|\n") << false
            << false << QStringList{} << false << false;
        // A value of 1 ticks regex; "wholeword = 0" shows that key names match regardless of case
        // for the newer options too.
        QTest::newRow("newer options") << QByteArray("[QuorinReplace]\nRegularExpression=1\nwholeword = 0\n") << true
                                       << true << QStringList{} << true << false;
    }
    // Builds a window on the row's config.ini alone and compares each checkbox and the ticked
    // masks with the row.
    void settingsValues()
    {
        QFETCH(QByteArray, config);
        QFETCH(bool, matchCase);
        QFETCH(bool, deleteLogs);
        QFETCH(QStringList, ticked);
        QFETCH(bool, regex);
        QFETCH(bool, wholeWord);
        Write(File("config.ini"), config);
        TfrmMain main(Folder());
        QCOMPARE(main.ckbMatchCase->isChecked(), matchCase);
        QCOMPARE(main.ckbDeleteLogsFile->isChecked(), deleteLogs);
        QCOMPARE(Ticked(main), ticked);
        QCOMPARE(main.ckbRegex->isChecked(), regex);
        QCOMPARE(main.ckbWholeWord->isChecked(), wholeWord);
    }

    // Checks how histories are read, kept on close, and updated by one press of Go that records
    // before it fails.
    void histories()
    {
        // Fifteen CRLF-terminated entries, more than a record keeps, to show that reading and
        // closing do not trim them.
        QByteArray fifteen;
        for (int i = 1; i <= 15; ++i)
            fifteen += "f" + QByteArray::number(i) + "\r\n";
        Write(File("find.ini"), fifteen);
        // The folder history starts with a UTF-8 byte order mark, which must still be there after
        // it is rewritten.
        Write(File("path.ini"), "\xEF\xBB\xBF/nowhere\n");
        {
            TfrmMain main(Folder());
            QCOMPARE(main.cbbFindText->count(), 15);
            QCOMPARE(main.cbbFindText->currentText(), QStringLiteral("f1"));
            main.close();
        }
        // With nothing recorded, closing keeps all 15 entries and only turns CRLF into LF.
        QCOMPARE(Read(File("find.ini")), QByteArray(fifteen).replace("\r\n", "\n")); // 15 kept, LF only

        // One task start: the folder, the find and the replacement histories.
        TfrmMain main(Folder());
        main.cbbFolder->setEditText(m_dir->path());
        main.cbbFindText->setEditText("f7");
        // Go checks pass up to the missing mask, so the histories are written before the warning
        // is shown.
        main.btnGoClick(); // no mask ticked: stops after recording
        QCOMPARE(m_messages.last().text, QStringLiteral("请选择文件格式！"));
        // The new folder is put first and the older "/nowhere" entry kept, with the byte order
        // mark left at the start.
        QCOMPARE(Read(File("path.ini")), "\xEF\xBB\xBF" + m_dir->path().toUtf8() + "\n/nowhere\n");
        const QByteArray find = Read(File("find.ini"));
        // Recording "f7" moves it to the front and drops its old place, then keeps 10: f7, f1 to
        // f6, f8, f9, f10, so 10 newlines.
        QCOMPARE(find.count('\n'), 10);
        QVERIFY(find.startsWith("f7\nf1\nf2\n"));
        // In find mode the replacement box is empty, and that empty text is still recorded as one
        // empty line.
        QCOMPARE(Read(File("replace.ini")), QByteArray("\n"));
        // The combo list is cut to the same 10 entries as the file.
        QCOMPARE(Items(main.cbbFindText).size(), 10);
    }

    // A history written huge (by accident or on purpose) is read only as far
    // as its first kHistoryReadLimit entries, with a message; the window
    // starts at once.
    void hugeHistoryIsReadInPart()
    {
        // 200,000 lines named f0, f1, and so on, far past kHistoryReadLimit.
        QByteArray lines;
        for (int i = 0; i < 200000; ++i)
            lines += "f" + QByteArray::number(i) + "\n";
        Write(File("find.ini"), lines);
        TfrmMain main(Folder());
        // The combo holds exactly kHistoryReadLimit entries in file order, so entry 99 is "f99".
        QCOMPARE(main.cbbFindText->count(), int(kHistoryReadLimit));
        QCOMPARE(main.cbbFindText->itemText(99), QStringLiteral("f99"));
        // One message names the file and the number of entries read ("前 100 条").
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages[0].text.contains("find.ini") && m_messages[0].text.contains(QStringLiteral("前 100 条")),
                 qPrintable(m_messages[0].text));
    }

    // 200,000 selected masks against 100,000 listed ones tick through a set,
    // not the product of the two.
    void manyMasks()
    {
        // Even i go into extension.ini (100,000 masks); all 200,000 are selected in config.ini, so
        // half the selected masks are not listed.
        QByteArray listed, selected = "[QuorinReplace]\nSelectedExtension=";
        for (int i = 0; i < 200000; ++i) {
            const QByteArray mask = "*.e" + QByteArray::number(i);
            if (i % 2 == 0)
                listed += mask + "\n";
            selected += mask + "|";
        }
        Write(File("extension.ini"), listed);
        Write(File("config.ini"), selected + "\n");
        TfrmMain main(Folder());
        // Every listed mask is also selected, so all 100,000 are ticked, and the unlisted selected
        // masks cause no message.
        QCOMPARE(main.clbFileExtList->count(), 100000);
        QCOMPARE(Ticked(main).size(), 100000);
        QVERIFY(m_messages.isEmpty());
    }

    // A mask file beyond the read limit: the mask editor shows what was read
    // and asks before a save would lose the rest.
    void maskFileBeyondTheLimit()
    {
        // Lines are added until the file is larger than kSettingsReadLimit; each is named by the
        // byte size of the file before it, so the first line is "*.mask0".
        QByteArray masks;
        while (masks.size() <= qsizetype(kSettingsReadLimit))
            masks += "*.mask" + QByteArray::number(masks.size()) + "\n";
        Write(File("extension.ini"), masks);
        TfrmExtension extension(Folder() + "extension.ini");
        QVERIFY(extension.memExtension->toPlainText().startsWith("*.mask0\n"));
        // Saving text that was read in part raises a question, and the Ok reply from m_answer is
        // not Yes, so the file must stay byte for byte.
        extension.btnSaveClick();
        QCOMPARE(m_messages.size(), 1);
        QVERIFY2(m_messages[0].text.contains(QStringLiteral("保存将丢掉没有读到的部分")),
                 qPrintable(m_messages[0].text));
        QCOMPARE(Read(File("extension.ini")), masks); // not answered with Yes
    }

    // History entries that are not valid UTF-8 show with replacement
    // characters but keep their bytes: written back as they were, and a
    // folder entry names its folder.
    void entriesThatCannotBeShownKeepTheirBytes()
    {
        // A folder whose name holds bytes that are not valid UTF-8, made with mkdir so the exact
        // bytes reach the file system.
        const QByteArray folder = QFile::encodeName(m_dir->path()) + "/odd-\xFF\xFE";
        QCOMPARE(::mkdir(folder.constData(), 0755), 0);
        Write(File("path.ini"), folder + "\n/nowhere\n");
        // Two find entries whose bytes are not valid UTF-8; they must show with replacement
        // characters and still be written back unchanged.
        Write(File("find.ini"), "text-\xE4\xB8\n\xFFplain\n");
        {
            TfrmMain main(Folder());
            QCOMPARE(main.cbbFindText->count(), 2);
            QVERIFY(main.cbbFindText->itemText(0).contains(QChar::ReplacementCharacter));
            // Chosen from the list, the folder is the folder with those bytes.
            main.cbbFolder->setCurrentIndex(0);
            main.cbbFindText->setEditText("x");
            main.btnGoClick(); // no mask ticked: stops after recording
            QCOMPARE(m_messages.last().text, QStringLiteral("请选择文件格式！"));
            main.close();
        }
        // The chosen folder stays first with its bytes unchanged, and is not added a second time.
        QCOMPARE(Read(File("path.ini")), folder + "\n/nowhere\n");
        // The new "x" goes in front, and the two odd entries follow with their original bytes.
        QCOMPARE(Read(File("find.ini")), QByteArray("x\ntext-\xE4\xB8\n\xFFplain\n"));
    }

    // A pasted text with a line break is searched for, but stays out of the
    // history files, which hold one entry per line.
    void textsWithLineBreaksStayOutOfTheHistories()
    {
        // One older entry, so that an unchanged file proves the multi-line text was not added.
        Write(File("find.ini"), "older\n");
        TfrmMain main(Folder());
        main.btnPageReplaceClick();
        main.cbbFolder->setEditText(m_dir->path());
        main.cbbFindText->setEditText("abc\ndef");
        // A lone carriage return counts as a line break too, so the replacement stays out of
        // replace.ini.
        main.cbbReplaceText->setEditText("x\ry");
        main.btnGoClick(); // no mask ticked: stops after recording
        QCOMPARE(m_messages.last().text, QStringLiteral("请选择文件格式！"));
        // The boxes still hold the texts with their line breaks; only the history files leave them
        // out.
        QCOMPARE(main.cbbFindText->currentText(), QStringLiteral("abc\ndef"));
        QCOMPARE(main.cbbReplaceText->currentText(), QStringLiteral("x\ry"));
        main.close();
        // find.ini keeps only its older entry, and replace.ini stays empty.
        QCOMPARE(Read(File("find.ini")), QByteArray("older\n"));
        QCOMPARE(Read(File("replace.ini")), QByteArray());
    }

    // Each check of the Go button, and what it has recorded when it fails.
    void goChecks_data()
    {
        // Rows follow the order of the checks: folder, find text, replacement equal to find text
        // (replace mode), then mask; "recorded" lists which history files exist after the refusal.
        QTest::addColumn<bool>("folderExists");
        QTest::addColumn<QString>("find");
        QTest::addColumn<QString>("replace");
        QTest::addColumn<bool>("replaceMode");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("recorded"); // the history files written
        QTest::newRow("no folder") << false << "abc"
                                   << "" << false << "文件路径不存在，请重新选择路径！" << QStringList{};
        // The folder check has passed, so path.ini is written before the empty find text is
        // refused.
        QTest::newRow("no find text") << true << ""
                                      << "" << false << "请输入需要进行查找的文字！" << QStringList{"path.ini"};
        // Find and replacement are recorded before their equality is checked, so all three files
        // exist.
        QTest::newRow("replacement equals find text")
            << true << "abc"
            << "abc" << true << "替换文字不能与查找文字相同！" << QStringList{"path.ini", "find.ini", "replace.ini"};
        // A single space passes the find-text check, so only the mask check refuses it.
        QTest::newRow("no mask") << true << " "
                                 << "" << false << "请选择文件格式！"
                                 << QStringList{"path.ini", "find.ini", "replace.ini"};
    }
    // Each row must end in exactly one warning with the same caption, and the window stays
    // visible.
    void goChecks()
    {
        QFETCH(bool, folderExists);
        QFETCH(QString, find);
        QFETCH(QString, replace);
        QFETCH(bool, replaceMode);
        QFETCH(QString, message);
        QFETCH(QStringList, recorded);
        TfrmMain main(Folder());
        main.show();
        main.cbbFolder->setEditText(folderExists ? m_dir->path() : m_dir->filePath("missing"));
        main.cbbFindText->setEditText(find);
        main.cbbReplaceText->setEditText(replace);
        if (replaceMode)
            main.btnPageReplaceClick();
        main.btnGoClick();
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].text, message);
        QCOMPARE(m_messages[0].caption, QStringLiteral("消息"));
        QCOMPARE(m_messages[0].icon, QMessageBox::Warning);
        QStringList written;
        // Collects which of the three history files exist, in a fixed order, to compare with the
        // row's list.
        for (const char* name : {"path.ini", "find.ini", "replace.ini"})
            if (QFile::exists(File(name)))
                written << name;
        QCOMPARE(written, recorded);
        QVERIFY(main.isVisible());
    }

    // A find text that cannot run as a pattern is refused before anything
    // is recorded; a sound one goes on to the next check.
    void patternChecks_data()
    {
        // Regex rows are refused before any history is written; rows that pass the pattern check
        // end at the missing mask instead.
        QTest::addColumn<QString>("find");
        QTest::addColumn<bool>("replaceMode");
        QTest::addColumn<bool>("regex");
        QTest::addColumn<QString>("message");
        // The error position 3 counts characters: "中(a" is three characters, though five bytes in
        // UTF-8.
        QTest::newRow("invalid") << "中(a" << false << true << "正则表达式有误：缺少右括号“)”（位置 3）";
        // A pattern that can match the empty string is refused only in replace mode; the next row
        // shows find mode lets it through.
        QTest::newRow("empty match, replace mode")
            << "x*" << true << true << "正则表达式有误：可以匹配空字符串，不能用于替换（位置 0）";
        QTest::newRow("empty match, find mode") << "x*" << false << true << "请选择文件格式！";
        // With regex off and whole word on, the same text is taken as plain text and passes.
        QTest::newRow("whole words of a plain text") << "中(a" << false << false << "请选择文件格式！";
    }
    void patternChecks()
    {
        QFETCH(QString, find);
        QFETCH(bool, replaceMode);
        QFETCH(bool, regex);
        QFETCH(QString, message);
        TfrmMain main(Folder());
        main.show();
        main.cbbFolder->setEditText(m_dir->path());
        main.cbbFindText->setEditText(find);
        main.cbbReplaceText->setEditText("y");
        main.ckbRegex->setChecked(regex);
        // Whole word is set opposite to regex, so the last row checks plain whole-word text.
        main.ckbWholeWord->setChecked(!regex);
        if (replaceMode)
            main.btnPageReplaceClick();
        main.btnGoClick(); // no mask ticked
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages[0].text, message);
        QCOMPARE(m_messages[0].caption, QStringLiteral("消息"));
        QCOMPARE(m_messages[0].icon, QMessageBox::Warning);
        // Only refused patterns give a message starting with the regex-error prefix, and for those
        // neither path.ini nor find.ini may exist.
        const bool refused = message.startsWith(QStringLiteral("正则表达式有误"));
        QCOMPARE(QFile::exists(File("path.ini")), !refused);
        QCOMPARE(QFile::exists(File("find.ini")), !refused);
        QVERIFY(main.isVisible());
    }

    // The folder dialog opens at the folder in the box when it names one, and
    // a cancel changes nothing.
    void browseStartsAtTheTypedFolder_data()
    {
        // Rows name a folder inside the test folder that exists ("site") or not ("missing").
        QTest::addColumn<QString>("typed"); // relative to the test folder
        QTest::addColumn<bool>("opensThere");
        QTest::newRow("a folder") << "site" << true;
        QTest::newRow("no folder") << "missing" << false;
    }
    void browseStartsAtTheTypedFolder()
    {
        QFETCH(QString, typed);
        QFETCH(bool, opensThere);
        // Made for every row, because init gives each row a new empty folder.
        QVERIFY(QDir(m_dir->path()).mkdir("site"));
        TfrmMain main(Folder());
        main.show();
        const QString text = m_dir->filePath(typed);
        main.cbbFolder->setEditText(text);
        QString openedAt;
        // btnBrowseClick waits on a modal dialog, so the check is queued to run inside that
        // dialog's event loop. A failing QVERIFY there returns only from the lambda.
        QTimer::singleShot(0, &main, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            QCOMPARE(dialog->objectName(), QStringLiteral("sddSelectFloder"));
            openedAt = dialog->directory().absolutePath();
            dialog->reject();
        });
        main.btnBrowseClick();
        // A typed folder that does not exist falls back to the current working directory.
        QCOMPARE(openedAt, opensThere ? text : QDir::currentPath());
        // The reject leaves the typed text in the box and writes no folder history.
        QCOMPARE(main.cbbFolder->currentText(), text);
        QVERIFY(!QFile::exists(File("path.ini")));
    }

    // Runs a real find task from Go and checks the result window, the request it passed on and the
    // log cleanup.
    void goStartsTheTask()
    {
        // Logs kept apart from the settings, as in the user's folders.
        const std::string logsFolder = m_dir->filePath("state/logs").toStdString();
        // The second argument gives the logs folder apart from the settings folder.
        TfrmMain main(Folder(), logsFolder);
        TfrmResult result(nullptr, nullptr, &main);
        result.SetLogsFolder(logsFolder);
        std::string cleaned;
        // Captures a local string by reference, so the hook must be reset to a no-op before this
        // slot returns.
        TfrmMain::StartCleanupHook = [&](const std::string& logs) { cleaned = logs; };
        main.SetWindows(nullptr, &result, nullptr);
        main.show();
        QVERIFY(QDir(m_dir->path()).mkdir("site"));
        main.cbbFolder->setEditText(m_dir->filePath("site"));
        main.cbbFindText->setEditText("abc");
        main.ckbRegex->setChecked(true);
        main.ckbWholeWord->setChecked(true);
        main.ckbReplaceReadOnly->setChecked(true); // named only in replace mode
        Tick(main, "*.php");
        // A mask added by hand in mixed case, then checked, to show how masks are written in the
        // operate text.
        main.clbFileExtList->addItem("*.Txt");
        main.clbFileExtList->item(main.clbFileExtList->count() - 1)->setCheckState(Qt::Checked);
        main.btnGoClick();
        QVERIFY(!main.isVisible());
        QVERIFY(result.isVisible());
        QCOMPARE(result.windowTitle(), main.windowTitle());
        // Masks are shown upper-cased and each followed by '|', "*.php" giving "*.PHP|" and
        // "*.Txt" giving "*.TXT|", and the two default options are listed before regex and whole
        // word.
        QCOMPARE(result.edtOperate->text(),
                 QStringLiteral("查找模式,查找[abc],扩展名[*.PHP|*.TXT|],包含子目录,区分大小写,正则表达式,全字匹配"));
        QVERIFY(result.Run()->Request().regex && result.Run()->Request().wholeWord);
        // Replace read-only files is passed in the request even in find mode, though the operate
        // text does not name it.
        QVERIFY(result.Run()->Request().replaceReadOnly);
        // The folder gets a trailing slash, like the logs folder passed to the cleanup hook.
        QCOMPARE(result.edtDirectory->text(), m_dir->filePath("site") + "/");
        QCOMPARE(cleaned, logsFolder + "/");
        // The stop button hides once the run ends; up to 10 seconds are allowed for the background
        // task.
        QTRY_VERIFY_WITH_TIMEOUT(result.btnStop->isHidden(), 10000);
        // Closing the result window brings the main window back.
        QVERIFY(result.close());
        QVERIFY(main.isVisible());
        TfrmMain::StartCleanupHook = [](const std::string&) {};
    }

    // What the user types stays as typed, even when a history entry starts
    // with it.
    void typedTextIsNeverCompleted_data()
    {
        // Rows name each editable combo by its object name, found with findChild.
        QTest::addColumn<QString>("combo");
        QTest::newRow("folder") << "cbbFolder";
        QTest::newRow("find text") << "cbbFindText";
        QTest::newRow("replacement") << "cbbReplaceText";
    }
    void typedTextIsNeverCompleted()
    {
        QFETCH(QString, combo);
        const QString history = QStringLiteral("abc here\nabc more\n");
        // All three histories hold two entries starting with "abc", which completion could fill in
        // from the typed "abc".
        for (const char* name : {"path.ini", "find.ini", "replace.ini"})
            Write(File(name), history.toUtf8());
        TfrmMain main(Folder());
        // Replace mode makes the replacement box visible so it can take focus.
        main.btnPageReplaceClick();
        main.show();
        // Key events reach the line edit only once the window is active.
        QApplication::setActiveWindow(&main);
        QVERIFY(QTest::qWaitForWindowActive(&main));
        auto* box = main.findChild<QComboBox*>(combo);
        QVERIFY(box);
        box->setFocus();
        box->lineEdit()->clear();
        QTest::keyClicks(box->lineEdit(), "abc");
        // Focus leaving the box is when a completion would be accepted; the text must still be
        // just "abc".
        QTest::keyClick(box->lineEdit(), Qt::Key_Tab); // focus leaves the box
        QCOMPARE(box->currentText(), QStringLiteral("abc"));
        QCOMPARE(box->lineEdit()->text(), QStringLiteral("abc"));
    }

    void toggleAndMaskEditor()
    {
        // A byte order mark, an empty line and no final newline, to see how each is read and
        // saved.
        Write(File("extension.ini"), "\xEF\xBB\xBF*.php\n\n*.txt");
        TfrmMain main(Folder());
        TfrmExtension extension(Folder() + "extension.ini", &main);
        main.SetWindows(&extension, nullptr, nullptr);
        QCOMPARE(main.clbFileExtList->count(), 3); // the empty line is an item
        // Ticks all three items and turns the button to "不选" with tag 2.
        main.btnSelectAllOrNotClick();
        QCOMPARE(Ticked(main).size(), 3);
        QCOMPARE(main.btnSelectAllOrNot->text(), QStringLiteral("不选(&S)"));
        QCOMPARE(main.btnSelectAllOrNot->property("tag").toInt(), 2);

        // The byte order mark is not shown in the editor, while the empty line is kept.
        QCOMPARE(extension.memExtension->toPlainText(), QStringLiteral("*.php\n\n*.txt"));
        extension.memExtension->setPlainText("*.js\n*.css");
        // btnEditClick waits on the editor, so the save is queued to run while it does.
        QTimer::singleShot(0, &extension, [&] { extension.btnSaveClick(); });
        main.btnEditClick();
        // The byte order mark is kept and a newline is added after the last mask.
        QCOMPARE(Read(File("extension.ini")), QByteArray("\xEF\xBB\xBF*.js\n*.css\n")); // mark kept, LF added
        QCOMPARE(main.clbFileExtList->count(), 2);
        QVERIFY(Ticked(main).isEmpty());
        // The reload ticks nothing yet leaves the label at "不选", so the next toggle unticks
        // (nothing changes) and flips the label back to "全选".
        QCOMPARE(main.btnSelectAllOrNot->text(), QStringLiteral("不选(&S)"));
        main.btnSelectAllOrNotClick();
        QVERIFY(Ticked(main).isEmpty());
        QCOMPARE(main.btnSelectAllOrNot->text(), QStringLiteral("全选(&S)"));

        // Closed away: the text stays in the editor, the file and the list do not change.
        extension.memExtension->setPlainText("*.xyz");
        // Closing without saving, queued the same way as the save.
        QTimer::singleShot(0, &extension, [&] { extension.btnCloseClick(); });
        main.btnEditClick();
        QCOMPARE(Read(File("extension.ini")), QByteArray("\xEF\xBB\xBF*.js\n*.css\n"));
        QCOMPARE(main.clbFileExtList->count(), 2);
        QCOMPARE(extension.memExtension->toPlainText(), QStringLiteral("*.xyz"));
    }

    // Without a mask file the editor starts from the masks the main window
    // lists, so that adding one keeps the others; lines without a mask are
    // not saved.
    void maskEditorStartsFromTheListShown()
    {
        // No extension.ini exists, so the window lists the 20 built-in masks.
        TfrmMain main(Folder());
        TfrmExtension extension(Folder() + "extension.ini", &main);
        main.SetWindows(&extension, nullptr, nullptr);
        QStringList shown;
        for (int i = 0; i < main.clbFileExtList->count(); ++i)
            shown << main.clbFileExtList->item(i)->text();
        QCOMPARE(extension.memExtension->toPlainText(), shown.join('\n'));
        // Appends an empty line, a whitespace-only line and "*.md"; the first two must not be
        // saved.
        extension.memExtension->setPlainText(extension.memExtension->toPlainText() + "\n\n  \n*.md\n");
        QTimer::singleShot(0, &extension, [&] { extension.btnSaveClick(); });
        main.btnEditClick();
        QCOMPARE(Read(File("extension.ini")), (shown.join('\n') + "\n*.md\n").toUtf8());
        // The 20 built-in masks plus "*.md" give 21.
        QCOMPARE(main.clbFileExtList->count(), 21);
    }

    // Closing the main window ends the program: an editor with unsaved
    // changes is asked first and may keep it open.
    void closingAsksAnEditorWithUnsavedText()
    {
        // An editor with unsaved text must be able to stop the main window from closing.
        TfrmMain main(Folder());
        main.show();
        TfrmTextEditorDialogFind find;
        TfrmTextEditorDialogReplace replace;
        TfrmTextEditor editor(&find, &replace);
        editor.show();
        editor.Memo1->insertPlainText("unsaved");
        // Cancel keeps both windows open and close() returns false.
        m_answer = QMessageBox::Cancel;
        QVERIFY(!main.close());
        QVERIFY(main.isVisible() && editor.isVisible());
        QVERIFY(m_messages.last().text.contains(QStringLiteral("已被修改")));
        // Discard lets the close go through, and the editor window is closed with it.
        m_answer = QMessageBox::Discard;
        QVERIFY(main.close());
        QVERIFY(!editor.isVisible());
    }

    // Tab in the mask editor moves focus to the save button and inserts nothing into the text.
    void tabLeavesTheMaskText()
    {
        TfrmExtension extension(Folder() + "extension.ini");
        extension.show();
        // Focus and key events only work once the window is active.
        QApplication::setActiveWindow(&extension);
        QVERIFY(QTest::qWaitForWindowActive(&extension));
        extension.memExtension->setPlainText("*.php");
        extension.memExtension->setFocus();
        QTest::keyClick(extension.memExtension, Qt::Key_Tab);
        QCOMPARE(extension.memExtension->toPlainText(), QStringLiteral("*.php"));
        QCOMPARE(QApplication::focusWidget(), extension.btnSave);
    }

    // At start the window looks for rewrites cut off by a crash: the
    // question names the files, and a journal that could not be read is
    // named with its task log folder and the offset.
    void startNamesCutOffFilesAndDamagedJournals()
    {
        // Two task folders under logs, each with a journal of two entries for half-written files.
        const std::string logs = Folder() + "logs";
        const QByteArray original(4000, 'o'), written(4000, 'n');
        std::vector<std::uint64_t> offsets;
        for (const char* task : {"20240101_000000", "20240102_000000"}) {
            const std::string folder = logs + "/" + task;
            QVERIFY(ForceDirectories(folder));
            TJournalWriter journal(folder + "/replace.journal");
            for (const char* name : {"a.txt", "b.txt"}) {
                const std::string path = Folder() + task + name;
                // The first 1000 bytes are new and the rest original, so the file matches neither
                // hash and counts as cut off.
                Write(path, written.left(1000) + original.mid(1000));
                // The device and inode recorded in the entry come from the file as written.
                struct stat st
                {
                };
                QCOMPARE(::stat(path.c_str(), &st), 0);
                TJournalEntry entry;
                entry.path = path;
                entry.dev = st.st_dev;
                entry.ino = st.st_ino;
                entry.size = entry.newSize = 4000;
                entry.originalHash = HashContent(original.toStdString());
                entry.newHash = HashContent(written.toStdString());
                // The whole original content goes into the journal, followed by an in-place record
                // of the new content.
                const std::string_view old[] = {std::string_view(original.constData(), 4000)};
                const std::string_view now[] = {std::string_view(written.constData(), 4000)};
                const TJournalData oldData{old, false};
                journal.AddEntry(entry, &oldData);
                journal.AddInPlace(entry.id, TJournalData{now, false});
            }
        }
        // One bit of the second journal's second entry flipped.
        const std::string damaged = logs + "/20240102_000000/replace.journal";
        // The file offset of the second entry in the second journal, read through the journal's
        // own reader.
        const std::uint64_t second = TJournalReader(damaged).Contents().files.at(1).offset;
        QByteArray bytes = Read(damaged);
        // Flips one bit 30 bytes after the start of that entry, so only that entry becomes
        // unreadable.
        bytes[static_cast<int>(second) + 30] = static_cast<char>(bytes[static_cast<int>(second) + 30] ^ 0x01);
        Write(damaged, bytes);

        TfrmMain main(Folder(), logs);
        // The check may report later, so the test polls for the single question for up to 60
        // seconds.
        main.CheckInterruptedWrites();
        QTRY_COMPARE_WITH_TIMEOUT(m_messages.size(), 1, 60000);
        const TMessageRequest& question = m_messages[0];
        QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
        // The first file of each task is named, including the one in the damaged journal, whose
        // first entry is still readable.
        QVERIFY2(question.text.contains(QString::fromStdString(Folder() + "20240101_000000a.txt"))
                     && question.text.contains(QString::fromStdString(Folder() + "20240102_000000a.txt")),
                 qPrintable(question.text));
        // The damaged journal is named by its task folder and the offset of the unreadable entry.
        QVERIFY2(question.text.contains(QString::fromStdString(logs + "/20240102_000000"))
                     && question.text.contains(QString("偏移 %1").arg(second)),
                 qPrintable(question.text));
    }

    // Removes the settings folder while the window is open, so closing cannot write any of its
    // files.
    void unwritableFilesAreReportedOnce()
    {
        const QString folder = m_dir->filePath("ro");
        QVERIFY(QDir(m_dir->path()).mkdir("ro"));
        {
            TfrmMain main(folder.toStdString() + "/");
            // The "folder" beside the executable is gone: nothing can be written there.
            QVERIFY(QDir(folder).removeRecursively());
            main.close();
        }
        // All failed writes are reported in one message that names several files, config.ini and
        // find.ini among them.
        QCOMPARE(m_messages.size(), 1);
        QVERIFY(m_messages[0].text.contains("config.ini") && m_messages[0].text.contains("find.ini"));
    }

    // Qt's own buttons, dialogs and menus are Chinese once the translation
    // is installed the way the program installs it, whatever the locale.
    void toolkitTextsAreChinese()
    {
        // English as the default locale, so Chinese texts can only come from the installed
        // translation.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY2(InstallToolkitTranslation(), "qtbase_zh_CN.qm is missing (qt6-translations-l10n)");
        // A GTK desktop's dialogs would speak the desktop's language.
        QVERIFY(QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs));
        QMessageBox box(QMessageBox::Warning, "x", "y", QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box.button(QMessageBox::Yes)->text(), QStringLiteral("是(&Y)"));
        QLineEdit edit("a");
        const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
        QVERIFY(menu->actions().first()->text().startsWith(QStringLiteral("撤消(&U)")));
        QFileDialog folders;
        folders.setFileMode(QFileDialog::Directory);
        QCOMPARE(folders.labelText(QFileDialog::LookIn), QStringLiteral("查找范围："));
        // Resets the default locale so later slots run as before.
        QLocale::setDefault(QLocale::system());
    }

    // 排除: its own history, its text kept in the settings (none from an
    // older file), checked before anything is recorded, and named in the
    // task; 预览替换 only in replace mode.
    void excludeFieldAndPreviewButton()
    {
        // A ".git" folder inside site with its own .php file, to test excluding it by name.
        QVERIFY(QDir(m_dir->path()).mkpath("site/.git"));
        Write(File("site/a.php"), "abc");
        Write(File("site/.git/b.php"), "abc");
        // Only "*.php" is ticked, so Go gets past the mask check.
        Write(File("config.ini"), "[QuorinReplace]\nSelectedExtension=*.php|\n");
        const std::string logsFolder = m_dir->filePath("logs").toStdString();
        {
            TfrmMain main(Folder(), logsFolder);
            QCOMPARE(main.findChild<QComboBox*>("cbbExclude"), main.cbbExclude);
            QVERIFY(main.cbbExclude->currentText().isEmpty());
            // The preview button is disabled in find mode and enabled only in replace mode.
            QVERIFY(!main.findChild<QPushButton*>("btnPreview")->isEnabled());
            TfrmResult result(nullptr, nullptr, &main);
            result.SetLogsFolder(logsFolder);
            main.SetWindows(nullptr, &result, nullptr);
            main.show();
            main.cbbFolder->setEditText(m_dir->filePath("site"));
            main.cbbFindText->setEditText("abc");
            // Refused with a message quoting the text, before the folder history is written.
            main.cbbExclude->setEditText("src/.git");
            main.btnGoClick();
            QCOMPARE(m_messages.size(), 1);
            QVERIFY(m_messages[0].text.contains(QStringLiteral("src/.git")));
            QVERIFY(main.isVisible());
            QVERIFY(!QFile::exists(File("path.ini")));

            // Names separated by '|'; the request gets the text exactly as typed.
            main.cbbExclude->setEditText(".git|*.min.js");
            main.btnGoClick();
            QVERIFY(result.isVisible());
            QVERIFY(result.edtOperate->text().endsWith(QStringLiteral(",排除[.git|*.min.js]")));
            QCOMPARE(result.Run()->Request().excludeNames, std::string(".git|*.min.js"));
            QTRY_VERIFY_WITH_TIMEOUT(result.btnStop->isHidden(), 10000);
            // Only site/a.php is searched, because .git is excluded.
            QCOMPARE(result.Run()->Counts().searched, 1);
            QVERIFY(result.close());

            main.btnPageReplaceClick();
            QVERIFY(main.btnPreview->isEnabled());
            main.cbbReplaceText->setEditText("xyz");
            // The exclude now names a.php, so only the file under .git is left to search.
            main.cbbExclude->setEditText("a.php");
            main.btnPreviewClick();
            QVERIFY(result.isVisible());
            QVERIFY(result.Run()->Request().preview);
            QVERIFY(result.windowTitle().endsWith(QStringLiteral("预览替换")));
            QVERIFY(result.edtOperate->text().startsWith(QStringLiteral("预览替换模式,查找[abc],替换为[xyz]")));
            QTRY_VERIFY_WITH_TIMEOUT(result.btnStop->isHidden(), 10000);
            // One file is found and counted for replacement, but the preview leaves it unchanged
            // on disk.
            QCOMPARE(result.Run()->Counts().searched, 1); // .git is walked now, a.php is not
            QCOMPARE(result.Run()->Counts().replaced, 1);
            QCOMPARE(Read(m_dir->filePath("site/.git/b.php")), QByteArray("abc"));
            QVERIFY(result.close());
            main.btnPageFindClick();
            QVERIFY(!main.btnPreview->isEnabled());
            main.close();
        }
        // The exclude history holds the newest text first.
        QCOMPARE(Read(File("exclude.ini")), QByteArray("a.php\n.git|*.min.js\n"));
        // config.ini keeps the last exclude text, which the next window puts back in the box.
        QVERIFY(Read(File("config.ini")).contains("\nExcludeNames=a.php\n"));
        TfrmMain main(Folder());
        QCOMPARE(main.cbbExclude->currentText(), QStringLiteral("a.php"));
        QCOMPARE(Items(main.cbbExclude), (QStringList{"a.php", ".git|*.min.js"}));
    }

    // The third mode: its controls, a conversion without a find text, its
    // preview, and the other modes as they were.
    void convertMode()
    {
        // Two .php files: one with non-UTF-8 bytes followed by a charset text and CRLF, and one in
        // plain ASCII.
        QVERIFY(QDir(m_dir->path()).mkpath("site"));
        const QByteArray gbk("\xD6\xD0\xCE\xC4 charset=gb2312\r\n");
        Write(File("site/a.php"), gbk);
        Write(File("site/b.php"), "ascii\n");
        Write(File("config.ini"), "[QuorinReplace]\nSelectedExtension=*.php|\n");
        const std::string logsFolder = m_dir->filePath("logs").toStdString();
        TfrmMain main(Folder(), logsFolder);
        TfrmResult result(nullptr, nullptr, &main);
        result.SetLogsFolder(logsFolder);
        main.SetWindows(nullptr, &result, nullptr);
        main.show();
        auto* convertTo = main.findChild<QComboBox*>("cbbConvertTo");
        auto* convertFrom = main.findChild<QComboBox*>("cbbConvertFrom");
        QVERIFY(convertTo && convertFrom);
        // The conversion combos stay hidden until the convert page is chosen.
        QVERIFY(!convertTo->isVisible() && !convertFrom->isVisible());
        main.findChild<QPushButton*>("btnPageConvert")->click();
        QVERIFY(main.Converting());
        QVERIFY(convertTo->isVisible() && convertFrom->isVisible());
        QVERIFY(main.cbbFindText->isVisible() && main.cbbReplaceText->isVisible());
        // Regex and whole word are disabled in this mode, while the find and replacement boxes
        // stay visible.
        QVERIFY(!main.ckbRegex->isEnabled() && !main.ckbWholeWord->isEnabled());
        QCOMPARE(main.btnGo->text(), QStringLiteral("开始转换(&G)"));
        QVERIFY(main.windowTitle().endsWith(QStringLiteral("转换编码模式")));
        QCOMPARE(convertTo->currentText(), QStringLiteral("UTF-8 无 Bom")); // the default
        // Index 0 of the source list, before the next step picks index 1.
        QCOMPARE(convertFrom->currentIndex(), 0);

        // A preview first, then the conversion; no find text needed.
        main.cbbFolder->setEditText(m_dir->filePath("site"));
        main.btnPreviewClick();
        QVERIFY(result.isVisible());
        QVERIFY(result.windowTitle().endsWith(QStringLiteral("预览转换编码")));
        QTRY_VERIFY_WITH_TIMEOUT(result.btnStop->isHidden(), 10000);
        QCOMPARE(result.Run()->Request().convertTo, ekUtf8NoBom);
        // The preview counts a.php as one file to convert but leaves its bytes as they were.
        QCOMPARE(result.Run()->Counts().replaced, 1);
        QCOMPARE(Read(File("site/a.php")), gbk);
        QVERIFY(result.close());

        convertTo->setCurrentIndex(convertTo->findText(QStringLiteral("UTF-16 Little Endian")));
        // Index 1 limits conversion to files read as GBK, which the operate text shows as
        // "只转换[ANSI|]".
        convertFrom->setCurrentIndex(1); // GBK files only
        main.cbbFindText->setEditText("charset=gb2312");
        main.cbbReplaceText->setEditText("charset=utf-16");
        main.btnGoClick();
        QVERIFY(result.isVisible());
        QVERIFY(result.edtOperate->text().startsWith(
            QStringLiteral("转换编码模式,转换为[UTF16LE],只转换[ANSI|],查找[charset=gb2312],替换为[charset=utf-16]")));
        QTRY_VERIFY_WITH_TIMEOUT(result.btnStop->isHidden(), 10000);
        // b.php is ASCII, which a .php file reads as UTF-8: not converted.
        QCOMPARE(result.Run()->Counts().replaced, 1);
        // One file converted and one find match, the charset text in a.php.
        QCOMPARE(result.Run()->Counts().found, 1);
        // FF FE then 38 bytes: "中文 charset=utf-16\r\n" is 19 UTF-16 units of 2 bytes each, without
        // the terminating zero.
        QCOMPARE(Read(File("site/a.php")),
                 QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char*>(u"中文 charset=utf-16\r\n"), 38));
        // b.php is read as UTF-8, which the GBK-only source does not take, so it keeps its bytes.
        QCOMPARE(Read(File("site/b.php")), QByteArray("ascii\n"));
        QVERIFY(result.close());

        // Leaving convert mode puts back the other mode's controls, labels and the find box's
        // width of 530.
        main.btnPageReplaceClick();
        QVERIFY(!main.Converting());
        QVERIFY(!convertTo->isVisible());
        QVERIFY(main.ckbRegex->isEnabled());
        QCOMPARE(main.btnPreview->text(), QStringLiteral("预览替换(&P)"));
        QCOMPARE(main.cbbFindText->width(), 530);
    }

    // The website label shows the host, underlines on hover and opens the full address on click
    // through the URL opener.
    void websiteLabel()
    {
        TfrmMain main(Folder());
        QUrl opened;
        // Opening is caught here, so no browser is started; the opener is reset at the end of the
        // slot.
        SetUrlOpener([&](const QUrl& url) {
            opened = url;
            return true;
        });
        // The label text is the host part of kMakerWebSite only.
        QCOMPARE(main.lblWebsite->text(), QUrl(QString::fromUtf8(kMakerWebSite)).host());
        // An Enter event sent directly stands for the mouse entering the label.
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(main.lblWebsite, &enter);
        QVERIFY(main.lblWebsite->font().underline());
        QTest::mouseClick(main.lblWebsite, Qt::LeftButton);
        QCOMPARE(opened, QUrl(QString::fromUtf8(kMakerWebSite)));
        SetUrlOpener(nullptr);
    }
};

// The application object must exist before any widget, so it is made before the test object; qExec
// then runs the slots with the command-line arguments.
int main(int argc, char** argv)
{
    TTuvikApplication app(argc, argv);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_main_window.moc"
