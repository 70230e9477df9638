#pragma once

#include <QApplication>

#include <exception>
#include <utility>

// The application object. An exception that escapes an event handler is
// shown in a message box, and the program goes on.
class TTuvikApplication : public QApplication
{
public:
    TTuvikApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Installs Qt's own Simplified Chinese texts (standard buttons, file, folder
// and font dialogs, the context menus of text fields) whatever the locale;
// the desktop's own dialogs are not used, since they do not take them.
// Call it once the application object exists. Returns false, leaving the
// texts English, when the translation is not installed.
bool InstallToolkitTranslation();

// Shows an error that escaped a handler: its message in a message box.
void ShowUnhandledError(const std::exception_ptr& error);

// Wraps a handler so that an exception thrown in it is shown by
// ShowUnhandledError instead of unwinding through Qt, which Qt does not
// allow for slots.
template <typename Handler>
auto Guarded(Handler handler)
{
    return [handler = std::move(handler)](auto&&... args) {
        try {
            handler(std::forward<decltype(args)>(args)...);
        } catch (...) {
            ShowUnhandledError(std::current_exception());
        }
    };
}
