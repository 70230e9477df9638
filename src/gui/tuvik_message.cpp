/*
 * Shows message boxes, opens folders and asks for file and folder names. Each of these first
 * checks a process-wide hook set by SetMessageResponder, SetFileNameResponder or SetUrlOpener.
 * Where one is set, ShowMessage, OpenUrl and the Ask functions return its answer without showing a
 * dialog; OpenMessage calls the responder and then opens its box anyway. SetUp gives the modal and
 * the non-modal box the same look, so the caption, text, buttons and button texts of a
 * TMessageRequest are applied in one place.
 */
#include "tuvik_message.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

namespace {

TMessageResponder g_messageResponder;
TFileNameResponder g_fileNameResponder;
std::function<bool(const QUrl&)> g_urlOpener;

void SetUp(QMessageBox& box, const TMessageRequest& request)
{
    QString text = request.text;
    // Texts use CR as a line break, as in OpenTaskLogFolder.
    text.replace(QLatin1Char('\r'), QLatin1Char('\n')); // a lone CR breaks no line on screen
    box.setIcon(request.icon);
    box.setWindowTitle(request.caption);
    box.setText(text);
    box.setStandardButtons(request.buttons);
    // Paths and reasons in a message are worth copying.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Above the editor's find and replace windows, which stay on top: a
    // question hidden behind them would hold its window without being seen.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    if (request.defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(request.defaultButton);
    for (const auto& [button, caption] : request.buttonTexts) {
        // A caption for a button the box does not show is skipped, because button() gives null for
        // it.
        if (QAbstractButton* shown = box.button(button))
            shown->setText(caption);
    }
}

} // namespace

TMessageRequest MessageRequest(const QString& text, QMessageBox::Icon icon, const QString& caption)
{
    TMessageRequest request;
    request.caption = caption;
    request.text = text;
    request.icon = icon;
    return request;
}

QMessageBox::StandardButton ShowMessage(QWidget* parent, const TMessageRequest& request)
{
    if (g_messageResponder)
        return g_messageResponder(request);
    QMessageBox box(parent);
    SetUp(box, request);
    // exec returns the value of the standard button that was clicked.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QMessageBox* OpenMessage(QWidget* parent, const TMessageRequest& request)
{
    if (g_messageResponder)
        g_messageResponder(request);
    auto* box = new QMessageBox(parent);
    // The box deletes itself when closed, so the returned pointer is good only until then; open()
    // returns at once.
    box->setAttribute(Qt::WA_DeleteOnClose);
    SetUp(*box, request);
    box->open();
    return box;
}

bool OpenUrl(const QUrl& url)
{
    if (g_urlOpener)
        return g_urlOpener(url);
    return QDesktopServices::openUrl(url);
}

void SetUrlOpener(std::function<bool(const QUrl&)> opener)
{
    g_urlOpener = std::move(opener);
}

void OpenTaskLogFolder(QWidget* parent, const QString& folder)
{
    if (OpenUrl(QUrl::fromLocalFile(folder)))
        return;
    TMessageRequest request;
    request.caption = QStringLiteral("消息");
    request.text = QStringLiteral("没有找到可以打开文件夹的程序（文件管理器）。\r任务日志文件夹在：\r%1").arg(folder);
    request.icon = QMessageBox::Warning;
    ShowMessage(parent, request);
}

void SetMessageResponder(TMessageResponder responder)
{
    g_messageResponder = std::move(responder);
}

void SetFileNameResponder(TFileNameResponder responder)
{
    g_fileNameResponder = std::move(responder);
}

QString AskOpenFileName(QWidget* parent)
{
    if (g_fileNameResponder)
        return g_fileNameResponder(false);
    return QFileDialog::getOpenFileName(parent);
}

QString AskSaveFileName(QWidget* parent)
{
    if (g_fileNameResponder)
        return g_fileNameResponder(true);
    // No question before overwriting: the editor replaces the file safely.
    return QFileDialog::getSaveFileName(parent, QString(), QString(), QString(), nullptr,
                                        QFileDialog::DontConfirmOverwrite);
}

QString AskFolderName(QWidget* parent, const QString& startFolder)
{
    if (g_fileNameResponder)
        return g_fileNameResponder(false);
    QFileDialog dialog(parent, QString(), startFolder);
    dialog.setObjectName(QStringLiteral("sddSelectFloder"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    // A cancelled dialog, or one with nothing selected, gives an empty string.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}
