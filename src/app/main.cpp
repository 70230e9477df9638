// Zerafin: finds, or finds and replaces, a text in the files of a folder tree.
#include "common/tuvik_about.h"
#include "common/tuvik_file.h"
#include "common/tuvik_places.h"
#include "editor/u_text_editor.h"
#include "editor/u_text_editor_dialog_find.h"
#include "editor/u_text_editor_dialog_replace.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_qt_dispatcher.h"
#include "gui/tuvik_resources.h"
#include "history/u_history.h"
#include "main/u_about.h"
#include "main/u_extension.h"
#include "main/u_main.h"
#include "results/u_result.h"

#include <clocale>
#include <cstring>

int main(int argc, char** argv)
{
    // Answered before the application object, which needs a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0)
            return PrintVersion("zerafin");
    }
    RaiseOpenFileLimit();
    // Qt 6 scales windows to the screen's resolution by itself.
    TTuvikApplication app(argc, argv);
    // Upper-casing in replacements follows the user's locale (Qt has taken
    // it from the environment already; this makes it explicit).
    std::setlocale(LC_CTYPE, "");
    // Without the translation the stock buttons and dialogs stay English;
    // the program itself works the same.
    InstallToolkitTranslation();
    QApplication::setQuitOnLastWindowClosed(false); // closing the main window ends the program
    InitZerafinResources();
    QApplication::setWindowIcon(ZerafinIcon());

    TQtDispatcher dispatcher;
    InstallMainThreadDispatcher(&dispatcher);
    // Beside the executable, or the user's folders when it is read-only.
    const TFilePlaces& places = FilePlaces();

    // The window set, created once in this order and kept until the end.
    TfrmMain frmMain(places.settingsFolder, places.logsFolder);
    TfrmExtension frmExtension(places.settingsFolder + "extension.ini", &frmMain);
    TfrmResult frmResult(nullptr, nullptr, &frmMain);
    TfrmHistory frmHistory(&frmResult, places.logsFolder);
    TfrmTextEditorDialogFind frmTextEditorDialogFind;
    TfrmTextEditorDialogReplace frmTextEditorDialogReplace;
    TfrmTextEditor frmTextEditor(&frmTextEditorDialogFind, &frmTextEditorDialogReplace);
    TfrmAbout frmAbout;
    frmResult.SetWindows(&frmTextEditor, &frmAbout);
    frmMain.SetWindows(&frmExtension, &frmResult, &frmAbout);
    frmMain.SetHistoryWindow(&frmHistory);

    frmMain.show();

    // Files whose rewrite was cut off by a crash or a kill are found in the
    // background; the user is asked before they are put back.
    frmMain.CheckInterruptedWrites();

    const int result = app.exec();
    // Worker threads waiting for the main thread are let go before the
    // windows, and the threads they own, are destroyed.
    dispatcher.Shutdown();
    InstallMainThreadDispatcher(nullptr);
    return result;
}
