/*
 * Turns any exception that escapes event delivery into a modal error box instead of ending the
 * program. notify catches it, and ShowUnhandledError rethrows it to read what() from a
 * std::exception, or uses a fixed text for anything else, then shows it through ShowMessage.
 */
#include "tuvik_application.h"

#include "tuvik_message.h"

#include <QApplication>

TTuvikApplication::TTuvikApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

bool TTuvikApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowUnhandledError(std::current_exception());
        // The event counts as handled once the error has been shown, and the event loop goes on.
        return true;
    }
}

void ShowUnhandledError(const std::exception_ptr& error)
{
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("未知错误");
    }
    TMessageRequest request;
    request.caption = QStringLiteral("错误");
    request.text = text;
    request.icon = QMessageBox::Critical;
    ShowMessage(QApplication::activeWindow(), request);
}
