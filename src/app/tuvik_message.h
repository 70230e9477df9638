#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

// A message box as the windows ask for it. Texts may break their lines with
// a lone CR, as the program's messages do.
struct TMessageRequest
{
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::Information;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Shows a modal message box and returns the button that closed it.
QMessageBox::StandardButton ShowMessage(QWidget* parent, const TMessageRequest& request);

// Tests answer message boxes and file dialogs through these instead of
// seeing them; an empty responder restores the real dialogs.
using TMessageResponder = std::function<QMessageBox::StandardButton(const TMessageRequest&)>;
void SetMessageResponder(TMessageResponder responder);
// `save` tells a save dialog from an open dialog; an empty name is a cancel.
using TFileNameResponder = std::function<QString(bool save)>;
void SetFileNameResponder(TFileNameResponder responder);

// The folder chosen in a folder dialog that opens at `startFolder` (at the
// working directory when empty); empty when cancelled. Tests answer it
// through the file name responder (with `save` false).
QString AskFolderName(QWidget* parent, const QString& startFolder);

// Opens an address (a web site, a folder) with the desktop's default
// application; whether one came up is not looked at. Tests see the address
// through SetUrlOpener instead.
class QUrl;
void OpenUrl(const QUrl& url);
void SetUrlOpener(std::function<void(const QUrl&)> opener);

// The file chosen in an open or save dialog; empty when cancelled.
QString AskOpenFileName(QWidget* parent);
QString AskSaveFileName(QWidget* parent);
