#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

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
    // Captions of the program's own in place of the toolkit's.
    std::vector<std::pair<QMessageBox::StandardButton, QString>> buttonTexts;
};

// A request with an OK button.
TMessageRequest MessageRequest(const QString& text, QMessageBox::Icon icon,
                               const QString& caption = QStringLiteral("消息"));

// Shows a modal message box and returns the button that closed it. Its text
// can be selected and copied.
QMessageBox::StandardButton ShowMessage(QWidget* parent, const TMessageRequest& request);
// Shows a message box over `parent` without waiting for it: a notice that
// the program takes back (closes) once it no longer holds. The box deletes
// itself when closed. A test's responder sees the request too.
QMessageBox* OpenMessage(QWidget* parent, const TMessageRequest& request);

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
// application. False when no application could be started for it. Tests
// see the address, and answer, through SetUrlOpener instead.
class QUrl;
bool OpenUrl(const QUrl& url);
void SetUrlOpener(std::function<bool(const QUrl&)> opener);
// Opens a task log folder in the file manager; where none can be started,
// a message tells the folder's path, so that the user can go there.
void OpenTaskLogFolder(QWidget* parent, const QString& folder);

// The file chosen in an open or save dialog; empty when cancelled.
QString AskOpenFileName(QWidget* parent);
QString AskSaveFileName(QWidget* parent);
