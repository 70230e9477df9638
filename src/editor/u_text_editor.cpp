#include "u_text_editor.h"

#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_window.h"
#include "common/tuvik_about.h"
#include "common/tuvik_file.h"
#include "common/tuvik_file_access.h"
#include "encoding/tuvik_exact_text.h"
#include "task/u_text_search.h"
#include "u_text_editor_dialog_find.h"
#include "u_text_editor_dialog_replace.h"
#include "u_thread_text_load.h"

#include <QAction>
#include <QCloseEvent>
#include <QFile>
#include <QFontDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kEditorName = QStringLiteral("Pellor文本编辑器");
const QString kVersion = QStringLiteral("v") + QString::fromUtf8(kProgramVersion);

std::u16string_view Units(const QString& text)
{
    return {reinterpret_cast<const char16_t*>(text.constData()), static_cast<std::size_t>(text.size())};
}

// A search or replacement text as the document holds it.
QString Escaped(QString text)
{
    auto* units = reinterpret_cast<char16_t*>(text.data());
    tuvik_exact_text::EscapeForeignText(units, static_cast<std::size_t>(text.size()));
    return text;
}

std::string AsUtf8(const QString& text)
{
    std::string utf8;
    tuvik_exact_text::AppendAsUtf8(Units(text), utf8);
    return utf8;
}

// Only a-z become A-Z; every other character stays, as the find of the
// editor requires.
QString AsciiUpper(const QString& text)
{
    QString upper = text;
    for (QChar& c : upper) {
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 32);
    }
    return upper;
}

QString DisplayPath(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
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

    const std::pair<QAction*, void (TfrmTextEditor::*)()> handlers[] = {
        {mmiNew, &TfrmTextEditor::mmiNewClick},           {mmiOpen, &TfrmTextEditor::mmiOpenClick},
        {mmiSave, &TfrmTextEditor::mmiSaveClick},         {mmiSaveAs, &TfrmTextEditor::mmiSaveAsClick},
        {mmiQuit, &TfrmTextEditor::mmiQuitClick},         {mmiFind, &TfrmTextEditor::mmiFindClick},
        {mmiFindNext, &TfrmTextEditor::mmiFindNextClick}, {mmiReplace, &TfrmTextEditor::mmiReplaceClick},
        {mmiSelectAll, &TfrmTextEditor::mmiSelectAllClick}, {mmiWordWrap, &TfrmTextEditor::mmiWordWrapClick},
        {mmiFont, &TfrmTextEditor::mmiFontClick},         {mmiAbout, &TfrmTextEditor::mmiAboutClick},
    };
    for (const auto& [action, handler] : handlers)
        connect(action, &QAction::triggered, this, Guarded([this, handler = handler](bool) { (this->*handler)(); }));

    FormCreate();
}

std::uint64_t EditorFileLimit()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return kEditorMaxBytes;
    return std::min(kEditorMaxBytes, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 10);
}

TfrmTextEditor::~TfrmTextEditor() = default;

void TfrmTextEditor::FormCreate()
{
    UpdateTitle();
}

void TfrmTextEditor::UpdateTitle()
{
    const QString program = kEditorName + QLatin1Char(' ') + kVersion;
    setWindowTitle(m_documentPath.empty() ? program : DisplayPath(m_documentPath) + QStringLiteral(" - ") + program);
}

void TfrmTextEditor::Tell(const QString& text, QMessageBox::Icon icon)
{
    TMessageRequest request;
    request.caption = QStringLiteral("消息");
    request.text = text;
    request.icon = icon;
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
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    m_panels[2]->setText(QStringLiteral("文件名：") + DisplayPath(name));
    m_panels[3]->setText(QStringLiteral("目录：") + DisplayPath(folder));
}

TOpenResult TfrmTextEditor::OpenFile(const std::string& path)
{
    struct stat st {};
    if (path.size() >= PATH_MAX) {
        // The file is opened and saved by its path; the message names the
        // file alone, since the path would fill the screen.
        const std::string name = path.substr(path.rfind('/') + 1);
        throw TFileError("无法打开文件", name,
                         "路径长 " + std::to_string(path.size()) + " 字节，超过系统允许的 " + std::to_string(PATH_MAX - 1)
                             + " 字节，编辑器无法打开；请把文件移到较短的路径下再打开");
    }
    if (path.empty() || (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))) {
        // Nothing opens: a Save would write the text shown now as a new file
        // under a name the user did not choose for it.
        Tell(QStringLiteral("文件“%1”已不存在，可能已被删除、移动或改名。").arg(DisplayPath(path)), QMessageBox::Warning);
        return TOpenResult::Missing;
    }
    const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    const auto megabytes = [](std::uint64_t bytes) { return QString::number((bytes + (1 << 20) - 1) >> 20); };
    if (const std::uint64_t limit = EditorFileLimit(); size > limit) {
        Tell(QStringLiteral("文件“%1”有 %2 MB，太大，无法在编辑器中打开（最多 %3 MB）。")
                 .arg(DisplayPath(path), megabytes(size), QString::number(limit >> 20)),
             QMessageBox::Warning);
        return TOpenResult::NotOpened;
    }
    if (size > kEditorAskBytes) {
        TMessageRequest request;
        request.caption = QStringLiteral("警告");
        request.text = QStringLiteral("文件“%1”有 %2 MB。打开它要用较长时间，并占用数倍于文件大小的内存。\r"
                                      "是否仍然打开？")
                           .arg(DisplayPath(path), megabytes(size));
        request.icon = QMessageBox::Warning;
        request.buttons = QMessageBox::Yes | QMessageBox::No;
        request.defaultButton = QMessageBox::No;
        if (ShowMessage(isVisible() ? this : QApplication::activeWindow(), request) != QMessageBox::Yes)
            return TOpenResult::NotOpened;
    }
    if (!MayDropText())
        return TOpenResult::KeptText;
    if (size > kEditorBackgroundBytes) {
        if (!m_loader)
            m_loader = std::make_unique<TThreadTextLoad>(Guarded([this](TLoadedText& loaded) { LoadCompleted(loaded); }));
        m_loader->Request(path);
        if (!m_loading) {
            m_loading = new QProgressDialog(this);
            m_loading->setObjectName(QStringLiteral("dlgLoading"));
            m_loading->setWindowTitle(QStringLiteral("打开文件"));
            m_loading->setCancelButtonText(QStringLiteral("取消"));
            m_loading->setRange(0, 0); // busy, for as long as it takes
            m_loading->setMinimumDuration(0);
            m_loading->setAutoReset(false);
            m_loading->setAutoClose(false);
            m_loading->setWindowModality(Qt::WindowModal);
            // Its button, its close box and Escape all cancel.
            connect(m_loading, &QProgressDialog::canceled, this, Guarded([this] { CancelLoading(); }));
            connect(m_loading, &QDialog::rejected, this, Guarded([this] { CancelLoading(); }));
        }
        m_loading->setLabelText(
            QStringLiteral("正在打开文件（%1 MB）：\n%2").arg(megabytes(size), DisplayPath(path)));
        m_loadingPath = path;
        // Over this window: shown with it when it is hidden now.
        if (isVisible())
            m_loading->show();
        return TOpenResult::Loading;
    }
    const TEditorText text = ReadEditorText(path);
    if (Loading())
        CancelLoading(); // the file read last is the one shown
    Memo1->SetExactText(text.text);
    TakeFile(path, text);
    return TOpenResult::Opened;
}

bool TfrmTextEditor::Loading() const
{
    return !m_loadingPath.empty();
}

void TfrmTextEditor::CancelLoading()
{
    if (m_loader)
        m_loader->Cancel();
    m_loadingPath.clear();
    if (m_loading)
        m_loading->hide();
}

void TfrmTextEditor::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Once this window is on screen, so that the busy window stays above it.
    if (Loading())
        QTimer::singleShot(0, this, [this] {
            if (Loading() && isVisible())
                m_loading->show();
        });
}

void TfrmTextEditor::LoadCompleted(TLoadedText& loaded)
{
    m_loadingPath.clear();
    if (m_loading)
        m_loading->hide();
    if (loaded.error) {
        ShowUnhandledError(loaded.error);
        return;
    }
    Memo1->AdoptDocument(loaded.document.release(), loaded.hasCuts);
    TakeFile(loaded.path, loaded.text);
}

void TfrmTextEditor::TakeFile(const std::string& path, const TEditorText& text)
{
    // The path and the kind are taken over only now that the file was read:
    // a later Save must not write the old document over a file that failed.
    m_documentPath = path;
    m_encodingKind = text.kind;
    m_readWithLoss = text.readWithLoss;
    m_oneEmptyLine = text.oneEmptyLine;
    CaretToStart();
    m_panels[1]->setText(QStringLiteral("文件编码：")
                         + QString::fromStdString(TTuvikTextEncoding::GetEncodingKindName(text.kind)));
    SetFileNamePanels(path);
    UpdateTitle();
}

bool TfrmTextEditor::MayDropText()
{
    if (!Memo1->document()->isModified())
        return true;
    TMessageRequest request;
    request.caption = QStringLiteral("消息");
    request.text = m_documentPath.empty()
        ? QStringLiteral("新文档已被修改，是否保存？")
        : QStringLiteral("文件“%1”已被修改，是否保存？").arg(DisplayPath(m_documentPath));
    request.icon = QMessageBox::Question;
    request.buttons = QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel;
    request.defaultButton = QMessageBox::Save;
    request.buttonTexts = {{QMessageBox::Save, QStringLiteral("保存(&S)")},
                           {QMessageBox::Discard, QStringLiteral("不保存(&N)")},
                           {QMessageBox::Cancel, QStringLiteral("取消")}};
    switch (ShowMessage(isVisible() ? this : QApplication::activeWindow(), request)) {
    case QMessageBox::Save:
        if (m_documentPath.empty()) {
            mmiSaveAsClick();
        } else {
            SaveDocument(m_documentPath);
        }
        // Saved unless the user backed out of a question or a dialog.
        return !Memo1->document()->isModified();
    case QMessageBox::Discard:
        return true;
    default:
        return false;
    }
}

void TfrmTextEditor::ShowOver(QWidget* owner)
{
    if (!isVisible())
        PlaceOver(this, owner);
    ShowInFront(this);
}

void TfrmTextEditor::closeEvent(QCloseEvent* event)
{
    bool mayClose = false;
    try {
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
    CancelLoading();
    // The find and replace windows work on this one only.
    m_findDialog->hide();
    m_replaceDialog->hide();
    QMainWindow::closeEvent(event);
}

void TfrmTextEditor::mmiNewClick()
{
    if (!MayDropText())
        return;
    CancelLoading();
    Memo1->clear();
    m_documentPath.clear();
    m_encodingKind = ekUtf8Bom;
    m_readWithLoss = false;
    m_oneEmptyLine = false;
    m_panels[0]->setText(QStringLiteral("第1行，第0列"));
    m_panels[1]->setText(QStringLiteral("文件编码：无"));
    m_panels[2]->setText(QStringLiteral("文件名：无"));
    m_panels[3]->setText(QStringLiteral("目录：无"));
    CaretToStart();
    Memo1->document()->setModified(false);
    UpdateTitle();
}

void TfrmTextEditor::mmiOpenClick()
{
    const QString name = AskOpenFileName(this);
    if (!name.isEmpty())
        OpenFile(QFile::encodeName(name).toStdString());
}

bool TfrmTextEditor::SaveDocument(const std::string& path)
{
    const TTextEncoding& encoding = *TTuvikTextEncoding::GetTextEncoding(m_encodingKind);
    // A file protected from writing is written over only when the user says so.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && IsReadOnlyFile(AT_FDCWD, path, st.st_mode)) {
        TMessageRequest request;
        request.caption = QStringLiteral("警告");
        request.text = QStringLiteral("文件“%1”是只读文件。\r是否仍然保存？").arg(DisplayPath(path));
        request.icon = QMessageBox::Warning;
        request.buttons = QMessageBox::Yes | QMessageBox::No;
        request.defaultButton = QMessageBox::No;
        if (ShowMessage(this, request) != QMessageBox::Yes)
            return false;
    }
    // The control's lines, each followed by LF; no lines at all for an
    // empty text.
    QString text = Memo1->ExactText();
    if (!text.isEmpty() || m_oneEmptyLine)
        text += QLatin1Char('\n');
    std::string bytes;
    const std::size_t lost = EncodeExactText(Units(text), encoding, TTuvikTextEncoding::HasBom(m_encodingKind), bytes);
    text.clear();
    if (lost > 0 || m_readWithLoss) {
        TMessageRequest request;
        request.caption = QStringLiteral("警告");
        request.text = lost > 0 ? QStringLiteral("文档中有 %1 个字符无法用“%2”编码保存，保存后它们将变成“?”或近似字符。\r"
                                                 "是否仍然保存？")
                                      .arg(lost)
                                      .arg(QString::fromStdString(TTuvikTextEncoding::GetEncodingKindName(m_encodingKind)))
                                : QStringLiteral("打开此文件时有无法识别的字节，已显示为替代字符，保存后原来的字节将丢失。\r"
                                                 "是否仍然保存？");
        request.icon = QMessageBox::Warning;
        request.buttons = QMessageBox::Yes | QMessageBox::No;
        request.defaultButton = QMessageBox::No;
        if (ShowMessage(this, request) != QMessageBox::Yes)
            return false;
    }
    WriteFileReplacing(path, bytes);
    Memo1->document()->setModified(false);
    return true;
}

void TfrmTextEditor::mmiSaveClick()
{
    if (m_documentPath.empty())
        throw TFileError("无法写入文件", m_documentPath, "文档还没有文件名，请使用“另存为”");
    SaveDocument(m_documentPath);
}

void TfrmTextEditor::mmiSaveAsClick()
{
    const QString name = AskSaveFileName(this);
    if (name.isEmpty())
        return;
    // The document moves to the new path only once it is written there.
    const std::string path = QFile::encodeName(name).toStdString();
    if (!SaveDocument(path))
        return;
    m_documentPath = path;
    SetFileNamePanels(m_documentPath);
    UpdateTitle();
}

void TfrmTextEditor::mmiQuitClick()
{
    close();
}

void TfrmTextEditor::mmiFindClick()
{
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
    if (m_lastFindText.isEmpty())
        mmiFindClick();
    else
        FindText(m_lastFindText, m_lastFindMatchCase);
}

void TfrmTextEditor::mmiReplaceClick()
{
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
    mmiWordWrap->setChecked(Memo1->lineWrapMode() != QPlainTextEdit::NoWrap);
}

void TfrmTextEditor::mmiFontClick()
{
    if (!m_fontDialog) {
        m_fontDialog = new QFontDialog(Memo1->font(), this); // keeps the last font chosen
        m_fontDialog->setObjectName(QStringLiteral("FontDialog1"));
    }
    if (m_fontDialog->exec() == QDialog::Accepted)
        Memo1->setFont(m_fontDialog->selectedFont());
}

void TfrmTextEditor::mmiAboutClick()
{
    TMessageRequest request;
    request.caption = QStringLiteral("关于");
    request.text = QStringLiteral("软件：") + kEditorName + QLatin1Char('\r') + QStringLiteral("版本：")
        + kVersion + QLatin1Char('\r') + QStringLiteral("网站：") + QString::fromUtf8(kMakerWebSite);
    request.icon = QMessageBox::Information;
    ShowMessage(this, request);
}

void TfrmTextEditor::FindText(const QString& p_strFindText, bool p_IsFindMatchCase)
{
    m_lastFindText = p_strFindText;
    m_lastFindMatchCase = p_IsFindMatchCase;
    QTextCursor cursor = Memo1->textCursor();
    // The search goes on after the selection, or from the caret; it runs
    // on the text, where a cut long line is whole.
    const int from = Memo1->ToTextPosition(cursor.hasSelection() ? cursor.selectionEnd() : cursor.position());
    const QString needle = Escaped(p_strFindText);
    qsizetype at = -1;
    if (!needle.isEmpty()) {
        const QString text = Memo1->ExactText();
        at = p_IsFindMatchCase ? text.indexOf(needle, from, Qt::CaseSensitive)
                               : AsciiUpper(text).indexOf(AsciiUpper(needle), from, Qt::CaseSensitive);
    }
    if (at >= 0) {
        cursor.setPosition(Memo1->ToDocumentPosition(static_cast<int>(at)));
        cursor.setPosition(Memo1->ToDocumentPosition(static_cast<int>(at + needle.size())), QTextCursor::KeepAnchor);
    } else {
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
        const std::size_t count = ReplaceAllOccurrences(AsUtf8(Memo1->ExactText()), AsUtf8(Escaped(p_strFindText)),
                                                        AsUtf8(Escaped(p_strReplaceText)), p_IsReplaceMatchCase,
                                                        replaced);
        if (count > 0) {
            std::u16string text;
            tuvik_exact_text::AppendFromUtf8(replaced, text);
            std::string().swap(replaced);
            Memo1->ReplaceExactText(QString::fromStdU16String(text)); // one step for undo
        }
    }
    CaretToStart();
    Memo1->setFocus();
}

void TfrmTextEditor::UpdateCaretPanel()
{
    const auto [line, column] = Memo1->LineAndColumn(Memo1->textCursor().position());
    m_panels[0]->setText(QStringLiteral("行：%1，列：%2").arg(line).arg(column));
}

bool TfrmTextEditor::eventFilter(QObject* watched, QEvent* event)
{
    // Memo1KeyUp and Memo1MouseUp: the caret panel follows every key and
    // mouse-button release in the text control.
    if ((watched == Memo1 && event->type() == QEvent::KeyRelease)
        || (watched == Memo1->viewport() && event->type() == QEvent::MouseButtonRelease))
        UpdateCaretPanel();
    return QMainWindow::eventFilter(watched, event);
}
