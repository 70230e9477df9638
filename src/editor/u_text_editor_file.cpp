/*
 * Opening, saving and dropping the editor's text. OpenFile checks the path, then the size against
 * EditorFileLimit and kEditorAskBytes, then asks about unsaved changes through MayDropText. A file
 * over kEditorBackgroundBytes goes to TThreadTextLoad and comes back through LoadCompleted; a
 * smaller one is read at once. On open, only TakeFile takes over the path and the encoding state,
 * after a read that succeeded. m_loadingPath marks a load in progress, and CancelLoading and
 * LoadCompleted clear it.
 */
#include "u_text_editor.h"

#include "common/tuvik_file.h"
#include "common/tuvik_file_access.h"
#include "encoding/tuvik_exact_text.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_window.h"
#include "u_thread_text_load.h"

#include <QFile>
#include <QLabel>
#include <QProgressDialog>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A tenth of physical memory, capped. With 8 GiB that is about 819 MiB, so 512 MiB applies; with 2
// GiB it is 214748364 bytes, reported as 204 MB.
std::uint64_t EditorFileLimit()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it cannot tell, and then the fixed maximum holds.
    if (pages <= 0 || pageSize <= 0)
        return kEditorMaxBytes;
    return std::min(kEditorMaxBytes, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 10);
}

TOpenResult TfrmTextEditor::OpenFile(const std::string& path)
{
    struct stat st
    {
    };
    // This throws before stat. With no slash in the path, rfind gives npos and npos + 1 wraps to
    // 0, so the whole path becomes the name.
    if (path.size() >= PATH_MAX) {
        // The file is opened and saved by its path; the message names the
        // file alone, since the path would fill the screen.
        const std::string name = path.substr(path.rfind('/') + 1);
        throw TFileError("无法打开文件", name,
                         "路径长 " + std::to_string(path.size()) + " 字节，超过系统允许的 "
                             + std::to_string(PATH_MAX - 1) + " 字节，编辑器无法打开；请把文件移到较短的路径下再打开");
    }
    // Only a missing file or a missing directory on the way counts as Missing. Any other stat
    // failure falls through with a zeroed st, so a size of 0, and is read on this thread.
    if (path.empty() || (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))) {
        // Nothing opens: a Save would write the text shown now as a new file
        // under a name the user did not choose for it.
        Tell(QStringLiteral("文件“%1”已不存在，可能已被删除、移动或改名。").arg(DisplayPath(path)),
             QMessageBox::Warning);
        return TOpenResult::Missing;
    }
    // A directory, pipe or device counts as size 0, so it is never refused for size and is read at
    // once.
    const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Rounds up to whole MiB: 1 byte shows as 1 and 64 MiB plus one byte shows as 65. The limit in
    // the next message rounds down instead.
    const auto megabytes = [](std::uint64_t bytes) { return QString::number((bytes + (1 << 20) - 1) >> 20); };
    if (const std::uint64_t limit = EditorFileLimit(); size > limit) {
        Tell(QStringLiteral("文件“%1”有 %2 MB，太大，无法在编辑器中打开（最多 %3 MB）。")
                 .arg(DisplayPath(path), megabytes(size), QString::number(limit >> 20)),
             QMessageBox::Warning);
        return TOpenResult::NotOpened;
    }
    // The size questions come before MayDropText, so declining a big file never costs a save. The
    // current text stays shown.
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
    // A large file is read on the worker thread, and the result arrives in LoadCompleted.
    if (size > kEditorBackgroundBytes) {
        // The loader is made once and reused for every later large file.
        if (!m_loader)
            m_loader = std::make_unique<TThreadTextLoad>(
                Guarded([this](TLoadedText& loaded) { LoadCompleted(loaded); }));
        m_loader->Request(path);
        // The dialog is made once. With auto reset and auto close off, it stays up until
        // CancelLoading or LoadCompleted hides it.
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
        m_loading->setLabelText(QStringLiteral("正在打开文件（%1 MB）：\n%2").arg(megabytes(size), DisplayPath(path)));
        m_loadingPath = path;
        // Over this window: shown with it when it is hidden now.
        if (isVisible())
            m_loading->show();
        return TOpenResult::Loading;
    }
    // The file is read before any pending load is cancelled. A read that throws therefore leaves
    // both the shown text and that load as they were.
    const TEditorText text = ReadEditorText(path);
    if (Loading())
        CancelLoading(); // the file read last is the one shown
    Memo1->SetExactText(text.text);
    TakeFile(path, text);
    return TOpenResult::Opened;
}

// A load in progress is keyed on the path being set, not on the thread's state.
bool TfrmTextEditor::Loading() const
{
    return !m_loadingPath.empty();
}

// CancelLoading also runs with no load in progress; it then only clears an empty path and hides a
// hidden dialog.
void TfrmTextEditor::CancelLoading()
{
    if (m_loader)
        m_loader->Cancel();
    m_loadingPath.clear();
    if (m_loading)
        m_loading->hide();
}

void TfrmTextEditor::LoadCompleted(TLoadedText& loaded)
{
    // The path is cleared first, so a failed load leaves the window not loading, with its previous
    // document, path and encoding kept.
    m_loadingPath.clear();
    if (m_loading)
        m_loading->hide();
    if (loaded.error) {
        ShowUnhandledError(loaded.error);
        return;
    }
    // The document is released from loaded, so loaded no longer owns it once the memo has it.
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

// An unmodified text may go without asking.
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
            // Save As that is cancelled, or that ends in a declined question, leaves the document
            // modified, so this returns false.
            mmiSaveAsClick();
        } else {
            // A failed write throws out of MayDropText, so the open or the New that asked stops
            // with nothing changed.
            SaveDocument(m_documentPath);
        }
        // Saved unless the user backed out of a question or a dialog.
        return !Memo1->document()->isModified();
    case QMessageBox::Discard: return true;
    // Cancel, or any other answer, keeps the text.
    default: return false;
    }
}

void TfrmTextEditor::mmiNewClick()
{
    if (!MayDropText())
        return;
    // The pending load is cancelled so that Loading() is false for the new, empty document.
    CancelLoading();
    Memo1->clear();
    m_documentPath.clear();
    // A new document is saved as UTF-8 with a byte-order mark unless a later Open changes the
    // kind.
    m_encodingKind = ekUtf8Bom;
    m_readWithLoss = false;
    m_oneEmptyLine = false;
    m_panels[0]->setText(QStringLiteral("第1行，第0列"));
    m_panels[1]->setText(QStringLiteral("文件编码：无"));
    m_panels[2]->setText(QStringLiteral("文件名：无"));
    m_panels[3]->setText(QStringLiteral("目录：无"));
    CaretToStart();
    // Clearing is reset as unmodified, so a New followed by an Open asks nothing.
    Memo1->document()->setModified(false);
    UpdateTitle();
}

void TfrmTextEditor::mmiOpenClick()
{
    const QString name = AskOpenFileName(this);
    // encodeName turns the chosen name into the local file-name bytes that OpenFile takes as its
    // path.
    if (!name.isEmpty())
        OpenFile(QFile::encodeName(name).toStdString());
}

bool TfrmTextEditor::SaveDocument(const std::string& path)
{
    const TTextEncoding& encoding = *TTuvikTextEncoding::GetTextEncoding(m_encodingKind);
    // A file protected from writing is written over only when the user says so.
    struct stat st
    {
    };
    // Only an existing regular file is checked. A path that stat cannot find, such as a new file,
    // is written without this question.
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
    // "a\nb" is written as "a\nb\n", and one empty line as "\n". An empty text without
    // m_oneEmptyLine writes zero bytes.
    if (!text.isEmpty() || m_oneEmptyLine)
        text += QLatin1Char('\n');
    std::string bytes;
    const std::size_t lost = EncodeExactText(UnitsOf(text), encoding, TTuvikTextEncoding::HasBom(m_encodingKind),
                                             bytes);
    // The text copy is released before the question and the write, since a big document holds it
    // twice otherwise.
    text.clear();
    // Characters lost now take precedence in the message. m_readWithLoss alone gives the warning
    // about bytes that could not be read.
    if (lost > 0 || m_readWithLoss) {
        TMessageRequest request;
        request.caption = QStringLiteral("警告");
        request.text = lost > 0
            ? QStringLiteral("文档中有 %1 个字符无法用“%2”编码保存，保存后它们将变成“?”或近似字符。\r"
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
    // If the write throws, the document stays modified, so a later close or open still asks.
    WriteFileReplacing(path, bytes);
    Memo1->document()->setModified(false);
    return true;
}

void TfrmTextEditor::mmiSaveClick()
{
    // With no path, Save throws rather than asking for a name.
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
    // A declined or failed save leaves the old path. A new path keeps the document's encoding
    // kind.
    if (!SaveDocument(path))
        return;
    m_documentPath = path;
    SetFileNamePanels(m_documentPath);
    UpdateTitle();
}
