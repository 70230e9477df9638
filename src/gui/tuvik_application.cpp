#include "tuvik_application.h"

#include "tuvik_message.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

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
        return true;
    }
}

bool InstallToolkitTranslation()
{
    // The dialogs of a desktop's own toolkit (GTK on most desktops) follow
    // the desktop's language, not this translation: Qt's own are used.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    // Owned by the application object, so it lives as long as the texts.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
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
