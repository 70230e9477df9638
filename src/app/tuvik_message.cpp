/*
 * Every message box, file or folder dialog and address opening goes through one of three
 * process-wide hooks. While a hook is empty, the real widget or QDesktopServices runs instead.
 * Each Set function moves the given function into its hook, so passing an empty function brings
 * the real dialogs back. The open dialog, the save dialog and the folder dialog all share one file
 * name hook, and only the bool argument tells a save apart from the other two. The hooks are plain
 * globals read on each call, so a hook set between two calls takes effect at the second.
 */
#include "tuvik_message.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

namespace {

TMessageResponder g_messageResponder;
TFileNameResponder g_fileNameResponder;
std::function<void(const QUrl&)> g_urlOpener;

} // namespace

QMessageBox::StandardButton ShowMessage(QWidget* parent, const TMessageRequest& request)
{
    if (g_messageResponder)
        return g_messageResponder(request);
    QString text = request.text;
    text.replace(QLatin1Char('\r'), QLatin1Char('\n')); // a lone CR breaks no line on screen
    QMessageBox box(request.icon, request.caption, text, request.buttons, parent);
    if (request.defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(request.defaultButton);
    // For a box built from standard buttons, exec returns the chosen button's value as an int,
    // which is cast back to the enum.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void OpenUrl(const QUrl& url)
{
    if (g_urlOpener)
        g_urlOpener(url);
    else
        QDesktopServices::openUrl(url);
}

void SetUrlOpener(std::function<void(const QUrl&)> opener)
{
    g_urlOpener = std::move(opener);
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
    // The responder gets false here, exactly as for an open dialog, so a responder cannot tell a
    // folder question from an open question.
    if (g_fileNameResponder)
        return g_fileNameResponder(false);
    QFileDialog dialog(parent, QString(), startFolder);
    dialog.setObjectName(QStringLiteral("sddSelectFloder"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    // A rejected dialog and an accepted one with nothing selected are both treated as a cancel and
    // yield an empty string.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}
