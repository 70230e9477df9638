// The result window must never slow the engine: the same find task on the
// same tree, run from the window (offscreen) and headless, side by side, and
// the time to load a full page of 5000 rows. Last, how soon the progress bar
// shows a file that takes long to search (one 256 MB file).
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_result_window [TREE] [ROUNDS]
//
// TREE defaults to /tmp/zerafin-tree-100k (make it with zerafin-gen-tree).
#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "editor/u_text_editor.h"
#include "editor/u_text_editor_dialog_find.h"
#include "editor/u_text_editor_dialog_replace.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_qt_dispatcher.h"
#include "results/u_result.h"
#include "results/u_result_list_model.h"
#include "task/u_task_run.h"

#include <QProgressBar>
#include <QPushButton>
#include <QTreeView>

#include <chrono>
#include <clocale>
#include <cstdio>

namespace {

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class TNullView final : public ITaskView
{
public:
    void SetProgressMax(std::int32_t) override {}
    void SetProgressPosition(std::int32_t) override {}
    void AddResultRows(std::vector<TResultRecord>&) override {}
};

// The task as zerafin-task runs it: the same task run, a plain call queue.
double RunHeadless(const TTaskRequest& request, const std::string& logs)
{
    TCallQueue queue;
    InstallMainThreadDispatcher(&queue);
    TNullView view;
    const auto start = std::chrono::steady_clock::now();
    TTaskRun run(request, logs);
    run.SetView(&view);
    bool done = false;
    run.SetCheckCompletedCallBack([&] { done = true; });
    run.Start();
    queue.RunUntil([&] { return done; });
    const double seconds = Since(start);
    queue.ProcessPending();
    return seconds;
}

// Runs a task in the window until its summary; returns the seconds until
// the bar first showed the whole task's position and the seconds in all.
std::pair<double, double> RunShowingProgress(TfrmResult& window, const TTaskRequest& request, bool& summary)
{
    summary = false;
    window.pgrProgress->setValue(0); // as at a first task: full only by a position
    const auto start = std::chrono::steady_clock::now();
    window.StartTask(request);
    double full = -1;
    while (!summary) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const QProgressBar* bar = window.pgrProgress;
        if (full < 0 && !summary && bar->maximum() == 1 && bar->value() == 1)
            full = Since(start);
    }
    const double total = Since(start);
    return {full < 0 ? total : full, total};
}

} // namespace

int main(int argc, char** argv)
{
    TTuvikApplication app(argc, argv);
    std::setlocale(LC_ALL, "");
    TQtDispatcher dispatcher;
    const std::string tree = AddTrailingSlash(argc > 1 ? argv[1] : "/tmp/zerafin-tree-100k");
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string logs = "/tmp/zerafin-bench-logs";

    TTaskRequest request;
    request.mode = pmFind;
    request.folder = tree;
    request.findText = "ZERAFIN_NEEDLE";
    request.maskString = "*.PHP|*.TXT|*.JS|*.HTML|";

    TfrmTextEditorDialogFind find;
    TfrmTextEditorDialogReplace replace;
    TfrmTextEditor editor(&find, &replace);
    TfrmResult window(&editor, nullptr, nullptr);
    window.SetLogsFolder(logs);
    window.show();
    bool summary = false;
    SetMessageResponder([&](const TMessageRequest&) {
        summary = true;
        return QMessageBox::Ok;
    });

    double bestHeadless = 1e9, bestWindow = 1e9;
    for (int round = 0; round < rounds; ++round) {
        bestHeadless = std::min(bestHeadless, RunHeadless(request, logs));

        InstallMainThreadDispatcher(&dispatcher);
        summary = false;
        const auto start = std::chrono::steady_clock::now();
        window.StartTask(request);
        while (!summary)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        bestWindow = std::min(bestWindow, Since(start));
    }
    std::printf("find task: headless %.3f s, window %.3f s, ratio %.2f\n", bestHeadless, bestWindow,
                bestWindow / bestHeadless);

    double bestLoad = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        window.LoadPage(1);
        QCoreApplication::processEvents();
        window.lvwFileList->viewport()->repaint();
        bestLoad = std::min(bestLoad, Since(start));
    }
    std::printf("LoadPage of %d rows: %.1f ms\n", window.Model()->rowCount(), bestLoad * 1000);

    const std::string slow = "/tmp/zerafin-bench-slow/";
    ForceDirectories(slow);
    WriteFileReplacing(slow + "big.txt", std::string(std::size_t{256} << 20, 'x'));
    request.folder = slow;
    const auto [shown, total] = RunShowingProgress(window, request, summary);
    std::printf("one 256 MB file: its position shown after %.0f ms, the task done after %.0f ms\n", shown * 1000,
                total * 1000);
    std::remove((slow + "big.txt").c_str());
    std::remove(slow.c_str());
    dispatcher.Shutdown();
    return 0;
}
