/*
 * The text editor's main window. It builds its text control, a four-panel status bar and its menus
 * in code, and it connects each menu action through Guarded to a member handler. Find and replace
 * go through two dialogs that it is given, which call back into FindText and ReplaceText. Both
 * work on the control's exact text, in the escaped form the document holds, and map positions
 * between that text and the displayed document. Closing first asks MayDropText, then cancels
 * loading and hides both dialogs; an event filter on the control and its viewport keeps the caret
 * panel current.
 */
#include "u_text_editor.h"

#include "common/tuvik_about.h"
#include "encoding/tuvik_exact_text.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_window.h"
#include "task/u_text_search.h"
#include "u_text_editor_dialog_find.h"
#include "u_text_editor_dialog_replace.h"
#include "u_thread_text_load.h"

#include <QAction>
#include <QCloseEvent>
#include <QFontDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>

namespace {

const QString kEditorName = QStringLiteral("Pellor文本编辑器");
const QString kVersion = QStringLiteral("v") + QString::fromUtf8(kProgramVersion);

// A search or replacement text as the document holds it.
QString Escaped(QString text)
{
    // EscapeForeignText rewrites the UTF-16 units in place with the length unchanged, so the
    // dialog's text takes the form the document's text has. `text` is a copy, so the caller's
    // string is untouched.
    auto* units = reinterpret_cast<char16_t*>(text.data());
    tuvik_exact_text::EscapeForeignText(units, static_cast<std::size_t>(text.size()));
    return text;
}

std::string AsUtf8(const QString& text)
{
    std::string utf8;
    tuvik_exact_text::AppendAsUtf8(UnitsOf(text), utf8);
    return utf8;
}

// Only a-z become A-Z; every other character stays, as the find of the
// editor requires.
QString AsciiUpper(const QString& text)
{
    QString upper = text;
    for (QChar& c : upper) {
        // Subtracting 32 maps only 'a'..'z' to 'A'..'Z'. Every other character keeps its place and
        // the length stays the same, so an index found in the upper-cased text is the same index
        // in the original.
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 32);
    }
    return upper;
}

QAction* MakeAction(QMenu* menu, const char* name, const QString& caption, const QKeySequence& shortcut = {})
{
    QAction* action = menu->addAction(caption);
    action->setObjectName(QString::fromLatin1(name));
    action->setShortcut(shortcut);
    return action;
}

} // namespace

TfrmTextEditor::TfrmTextEditor(TfrmTextEditorDialogFind* findDialog, TfrmTextEditorDialogReplace* replaceDialog,
                               QWidget* parent)
    : QMainWindow(parent)
    , m_findDialog(findDialog)
    , m_replaceDialog(replaceDialog)
{
    setObjectName(QStringLiteral("frmTextEditor"));
    resize(884, 546);

    Memo1 = new TTextMemo(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->installEventFilter(this);
    Memo1->viewport()->installEventFilter(this);
    setCentralWidget(Memo1);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    // The panels hold, in order, the caret position, the file encoding, the file name and the
    // folder. The last panel gets stretch 1 and takes the rest of the bar.
    const int widths[] = {150, 200, 200, 50};
    for (int i = 0; i < 4; ++i) {
        m_panels[i] = new QLabel(StatusBar1);
        m_panels[i]->setObjectName(QStringLiteral("StatusBar1Panel%1").arg(i));
        m_panels[i]->setMinimumWidth(widths[i]);
        StatusBar1->addWidget(m_panels[i], i == 3 ? 1 : 0);
    }
    m_panels[0]->setText(QStringLiteral("第1行，第0列"));
    m_panels[1]->setText(QStringLiteral("文件编码：无"));
    setStatusBar(StatusBar1);

    MainMenu1 = new QMenuBar(this);
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    setMenuBar(MainMenu1);
    mmiFile = MainMenu1->addMenu(QStringLiteral("文件(&F)"));
    mmiFile->setObjectName(QStringLiteral("mmiFile"));
    mmiNew = MakeAction(mmiFile, "mmiNew", QStringLiteral("新建(&N)"), QKeySequence(Qt::CTRL | Qt::Key_N));
    mmiOpen = MakeAction(mmiFile, "mmiOpen", QStringLiteral("打开(&O)"), QKeySequence(Qt::CTRL | Qt::Key_O));
    mmiSave = MakeAction(mmiFile, "mmiSave", QStringLiteral("保存(&S)"), QKeySequence(Qt::CTRL | Qt::Key_S));
    mmiSaveAs = MakeAction(mmiFile, "mmiSaveAs", QStringLiteral("另存为(&A)"),
                           QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S));
    mmiSeparator1 = mmiFile->addSeparator();
    mmiSeparator1->setObjectName(QStringLiteral("mmiSeparator1"));
    mmiQuit = MakeAction(mmiFile, "mmiQuit", QStringLiteral("退出(&X)"));
    mmiEdit = MainMenu1->addMenu(QStringLiteral("编辑(&E)"));
    mmiEdit->setObjectName(QStringLiteral("mmiEdit"));
    mmiFind = MakeAction(mmiEdit, "mmiFind", QStringLiteral("查找(&F)"), QKeySequence(Qt::CTRL | Qt::Key_F));
    mmiFindNext = MakeAction(mmiEdit, "mmiFindNext", QStringLiteral("查找下一个(&N)"), QKeySequence(Qt::Key_F3));
    mmiReplace = MakeAction(mmiEdit, "mmiReplace", QStringLiteral("替换(&R)"), QKeySequence(Qt::CTRL | Qt::Key_H));
    mmiSeparator2 = mmiEdit->addSeparator();
    mmiSeparator2->setObjectName(QStringLiteral("mmiSeparator2"));
    mmiSelectAll = MakeAction(mmiEdit, "mmiSelectAll", QStringLiteral("全选(&A)"), QKeySequence(Qt::CTRL | Qt::Key_A));
    mmiFormat = MainMenu1->addMenu(QStringLiteral("格式(&O)"));
    mmiFormat->setObjectName(QStringLiteral("mmiFormat"));
    mmiWordWrap = MakeAction(mmiFormat, "mmiWordWrap", QStringLiteral("自动换行(&W)"));
    mmiWordWrap->setCheckable(true);
    mmiFont = MakeAction(mmiFormat, "mmiFont", QStringLiteral("字体(&F)"));
    mmiHelp = MainMenu1->addMenu(QStringLiteral("帮助(&H)"));
    mmiHelp->setObjectName(QStringLiteral("mmiHelp"));
    mmiAbout = MakeAction(mmiHelp, "mmiAbout", QStringLiteral("关于(&A)"));

    // Each action is paired with a member-function pointer, so that one loop connects them all.
    const std::pair<QAction*, void (TfrmTextEditor::*)()> handlers[] = {
        {mmiNew, &TfrmTextEditor::mmiNewClick},
        {mmiOpen, &TfrmTextEditor::mmiOpenClick},
        {mmiSave, &TfrmTextEditor::mmiSaveClick},
        {mmiSaveAs, &TfrmTextEditor::mmiSaveAsClick},
        {mmiQuit, &TfrmTextEditor::mmiQuitClick},
        {mmiFind, &TfrmTextEditor::mmiFindClick},
        {mmiFindNext, &TfrmTextEditor::mmiFindNextClick},
        {mmiReplace, &TfrmTextEditor::mmiReplaceClick},
        {mmiSelectAll, &TfrmTextEditor::mmiSelectAllClick},
        {mmiWordWrap, &TfrmTextEditor::mmiWordWrapClick},
        {mmiFont, &TfrmTextEditor::mmiFontClick},
        {mmiAbout, &TfrmTextEditor::mmiAboutClick},
    };
    for (const auto& [action, handler] : handlers)
        connect(action, &QAction::triggered, this, Guarded([this, handler = handler](bool) { (this->*handler)(); }));

    FormCreate();
}

TfrmTextEditor::~TfrmTextEditor() = default;

void TfrmTextEditor::FormCreate()
{
    UpdateTitle();
}

void TfrmTextEditor::UpdateTitle()
{
    const QString program = kEditorName + QLatin1Char(' ') + kVersion;
    // Without a document, the title is the editor's name and version; with one, it is the
    // displayed path, " - ", then the name and version.
    setWindowTitle(m_documentPath.empty() ? program : DisplayPath(m_documentPath) + QStringLiteral(" - ") + program);
}

void TfrmTextEditor::Tell(const QString& text, QMessageBox::Icon icon)
{
    TMessageRequest request;
    request.caption = QStringLiteral("消息");
    request.text = text;
    request.icon = icon;
    // While this window is hidden, the message is placed over the active window instead.
    ShowMessage(isVisible() ? this : QApplication::activeWindow(), request);
}

QString TfrmTextEditor::PanelText(int panel) const
{
    return m_panels[panel]->text();
}

void TfrmTextEditor::CaretToStart()
{
    QTextCursor cursor = Memo1->textCursor();
    cursor.setPosition(0);
    Memo1->setTextCursor(cursor);
}

void TfrmTextEditor::SetFileNamePanels(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    // The slash stays with the folder. A path without "/" has an empty folder and is the name as a
    // whole.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    m_panels[2]->setText(QStringLiteral("文件名：") + DisplayPath(name));
    m_panels[3]->setText(QStringLiteral("目录：") + DisplayPath(folder));
}

void TfrmTextEditor::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Once this window is on screen, so that the busy window stays above it.
    if (Loading())
        QTimer::singleShot(0, this, [this] {
            // Loading may have ended, or the window may have been hidden, before the deferred call
            // runs; both are checked again.
            if (Loading() && isVisible())
                m_loading->show();
        });
}

void TfrmTextEditor::ShowOver(QWidget* owner)
{
    // The window is placed over `owner` only when it is not yet visible; a visible window keeps
    // its place.
    if (!isVisible())
        PlaceOver(this, owner);
    ShowInFront(this);
}

void TfrmTextEditor::closeEvent(QCloseEvent* event)
{
    bool mayClose = false;
    try {
        // An exception from MayDropText is shown to the user, and the close is refused because
        // `mayClose` stays false.
        mayClose = MayDropText();
    } catch (...) {
        ShowUnhandledError(std::current_exception());
    }
    if (!mayClose) {
        event->ignore();
        return;
    }
    // What was not saved stays shown, as the user chose; it is not asked
    // about again.
    Memo1->document()->setModified(false);
    // Loading is cancelled before the window closes, so a pending load does not deliver text to a
    // closed editor.
    CancelLoading();
    // The find and replace windows work on this one only.
    m_findDialog->hide();
    m_replaceDialog->hide();
    QMainWindow::closeEvent(event);
}

void TfrmTextEditor::mmiQuitClick()
{
    close();
}

void TfrmTextEditor::mmiFindClick()
{
    // The callback is set on every open, so that the dialog's find reaches this window's FindText.
    m_findDialog->FindTextCallBack = [this](const QString& p_strFindText, bool p_IsFindMatchCase) {
        FindText(p_strFindText, p_IsFindMatchCase);
    };
    ShowInFront(m_findDialog);
    // What the user types next goes into the find text, not the document.
    m_findDialog->edtFindText->setFocus();
    m_findDialog->edtFindText->selectAll();
}

void TfrmTextEditor::mmiFindNextClick()
{
    // F3 with no earlier search opens the find dialog instead.
    if (m_lastFindText.isEmpty())
        mmiFindClick();
    else
        FindText(m_lastFindText, m_lastFindMatchCase);
}

void TfrmTextEditor::mmiReplaceClick()
{
    // As with find, the dialog's replace is pointed at this window's ReplaceText on every open.
    m_replaceDialog->ReplaceTextCallBack = [this](const QString& p_strFindText, const QString& p_strReplaceText,
                                                  bool p_IsReplaceMatchCase) {
        ReplaceText(p_strFindText, p_strReplaceText, p_IsReplaceMatchCase);
    };
    ShowInFront(m_replaceDialog);
    m_replaceDialog->edtFindText->setFocus();
    m_replaceDialog->edtFindText->selectAll();
}

void TfrmTextEditor::mmiSelectAllClick()
{
    Memo1->selectAll();
}

void TfrmTextEditor::mmiWordWrapClick()
{
    // QAction toggles its own check mark before this runs: the mark now
    // tells what the control's wrap is to become.
    Memo1->setLineWrapMode(mmiWordWrap->isChecked() ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    // The mark is set again from the control, so that it shows the wrap actually in force.
    mmiWordWrap->setChecked(Memo1->lineWrapMode() != QPlainTextEdit::NoWrap);
}

void TfrmTextEditor::mmiFontClick()
{
    if (!m_fontDialog) {
        // The dialog is created on first use, with this window as its parent.
        m_fontDialog = new QFontDialog(Memo1->font(), this); // keeps the last font chosen
        m_fontDialog->setObjectName(QStringLiteral("FontDialog1"));
    }
    // The dialog is modal; the font changes only when the user accepts it.
    if (m_fontDialog->exec() == QDialog::Accepted)
        Memo1->setFont(m_fontDialog->selectedFont());
}

void TfrmTextEditor::mmiAboutClick()
{
    TMessageRequest request;
    request.caption = QStringLiteral("关于");
    request.text = QStringLiteral("软件：") + kEditorName + QLatin1Char('\r') + QStringLiteral("版本：") + kVersion
        + QLatin1Char('\r') + QStringLiteral("网站：") + QString::fromUtf8(kMakerWebSite);
    request.icon = QMessageBox::Information;
    ShowMessage(this, request);
}

void TfrmTextEditor::FindText(const QString& p_strFindText, bool p_IsFindMatchCase)
{
    // Remembered for F3, which repeats this search through mmiFindNextClick.
    m_lastFindText = p_strFindText;
    m_lastFindMatchCase = p_IsFindMatchCase;
    QTextCursor cursor = Memo1->textCursor();
    // The search goes on after the selection, or from the caret; it runs
    // on the text, where a cut long line is whole.
    const int from = Memo1->ToTextPosition(cursor.hasSelection() ? cursor.selectionEnd() : cursor.position());
    // An empty needle finds nothing, and the caret then goes to the start.
    const QString needle = Escaped(p_strFindText);
    qsizetype at = -1;
    if (!needle.isEmpty()) {
        const QString text = Memo1->ExactText();
        // The case-blind search upper-cases the whole text and the needle on every call. Because
        // AsciiUpper keeps lengths, `at` is valid in the original text.
        at = p_IsFindMatchCase ? text.indexOf(needle, from, Qt::CaseSensitive)
                               : AsciiUpper(text).indexOf(AsciiUpper(needle), from, Qt::CaseSensitive);
    }
    if (at >= 0) {
        cursor.setPosition(Memo1->ToDocumentPosition(static_cast<int>(at)));
        // The match has the needle's length in both modes, since case folding never changes a
        // length.
        cursor.setPosition(Memo1->ToDocumentPosition(static_cast<int>(at + needle.size())), QTextCursor::KeepAnchor);
    } else {
        // After a miss, the caret goes to the start, so the next search, such as F3, begins again
        // from the top.
        cursor.setPosition(0);
    }
    Memo1->setTextCursor(cursor);
    Memo1->setFocus();
}

void TfrmTextEditor::ReplaceText(const QString& p_strFindText, const QString& p_strReplaceText,
                                 bool p_IsReplaceMatchCase)
{
    if (!p_strFindText.isEmpty()) {
        // Every character folds with the locale's towupper, one for one (not
        // QString::toUpper, which turns "ß" into "SS"). Escapes are invalid
        // UTF-8 there and match only themselves.
        std::string replaced;
        // All three texts go to UTF-8 for ReplaceAllOccurrences, which fills `replaced` and
        // returns how many occurrences it replaced.
        const std::size_t count = ReplaceAllOccurrences(AsUtf8(Memo1->ExactText()), AsUtf8(Escaped(p_strFindText)),
                                                        AsUtf8(Escaped(p_strReplaceText)), p_IsReplaceMatchCase,
                                                        replaced);
        if (count > 0) {
            std::u16string text;
            tuvik_exact_text::AppendFromUtf8(replaced, text);
            // Swapping with an empty string releases the UTF-8 buffer before the new text is
            // handed to the control, which keeps peak memory lower for a large document.
            std::string().swap(replaced);
            Memo1->ReplaceExactText(QString::fromStdU16String(text)); // one step for undo
        }
    }
    // The caret goes to the start whether or not anything was replaced.
    CaretToStart();
    Memo1->setFocus();
}

void TfrmTextEditor::UpdateCaretPanel()
{
    const auto [line, column] = Memo1->LineAndColumn(Memo1->textCursor().position());
    // The text is built from the line and column that LineAndColumn gives for the caret's document
    // position.
    m_panels[0]->setText(QStringLiteral("行：%1，列：%2").arg(line).arg(column));
}

bool TfrmTextEditor::eventFilter(QObject* watched, QEvent* event)
{
    // Memo1KeyUp and Memo1MouseUp: the caret panel follows every key and
    // mouse-button release in the text control.
    if ((watched == Memo1 && event->type() == QEvent::KeyRelease)
        || (watched == Memo1->viewport() && event->type() == QEvent::MouseButtonRelease))
        UpdateCaretPanel();
    // The event is always passed on, never consumed, so the control still handles the key or mouse
    // release itself.
    return QMainWindow::eventFilter(watched, event);
}
