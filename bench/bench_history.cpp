// How long the task history takes to read 1,000 task log folders: the core's
// listing, the history window until its list shows them (offscreen), and
// `zerafin-cli history`. The folders are copies of real ones: a few small
// tasks (finds, replaces with their journals, an undone replace, a stopped
// one) are run first, and their folders copied under 1,000 names.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_history [FOLDERS] [ROUNDS] [--cold]
//
// --cold also lists once after dropping the page cache (root only).
#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "common/tuvik_thread.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_qt_dispatcher.h"
#include "history/u_history.h"
#include "history/u_history_list_model.h"
#include "task/u_task_history.h"
#include "task/u_task_run.h"
#include "task/u_undo.h"

#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a shell command; false when it failed.
bool Shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A real task on a plain call queue, to its end; its task log folder.
std::string RunTask(TTaskRequest request, const std::string& logs, bool stop = false)
{
    TCallQueue queue;
    InstallMainThreadDispatcher(&queue);
    std::string folder;
    {
        TTaskRun run(request, logs);
        bool done = false;
        run.SetCheckCompletedCallBack([&] { done = true; });
        run.Start();
        if (stop)
            run.RequestStop();
        folder = run.TaskLogFolder();
        queue.RunUntil([&] { return done; });
    }
    queue.ProcessPending();
    InstallMainThreadDispatcher(nullptr);
    return folder;
}

void RunUndo(const std::string& taskLogFolder)
{
    TCallQueue queue;
    InstallMainThreadDispatcher(&queue);
    {
        TThreadUndo undo(taskLogFolder);
        bool done = false;
        undo.SetCheckCompletedCallBack([&] { done = true; });
        undo.Start();
        queue.RunUntil([&] { return done; });
    }
    queue.ProcessPending();
    InstallMainThreadDispatcher(nullptr);
}

// The load averages of 1, 5 and 15 minutes.
std::string LoadAverage()
{
    const std::string text = ReadFileBytes("/proc/loadavg");
    std::size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field)
        end = text.find(' ', end + (field > 0));
    return text.substr(0, end);
}

// The name of the `n`th folder: one a minute, back from the start of 2020.
std::string FolderName(int n)
{
    std::tm time{};
    time.tm_year = 120;
    time.tm_mday = 1;
    time.tm_min = -n;
    time.tm_isdst = -1;
    const std::time_t at = std::mktime(&time);
    char name[32];
    std::strftime(name, sizeof name, "%Y%m%d_%H%M%S", std::localtime(&at));
    return name;
}

} // namespace

int main(int argc, char** argv)
{
    TTuvikApplication app(argc, argv);
    std::setlocale(LC_ALL, "");
    bool cold = false;
    std::vector<int> numbers;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cold") == 0)
            cold = true;
        else
            numbers.push_back(std::atoi(argv[i]));
    }
    const int folders = numbers.size() > 0 ? numbers[0] : 1000;
    const int rounds = numbers.size() > 1 ? numbers[1] : 7;
    const std::string work = "/tmp/zerafin-bench-history/";
    const std::string tree = work + "tree/";
    const std::string seeds = work + "seeds";
    const std::string logs = work + "logs";
    Shell("rm -rf " + work);
    ForceDirectories(tree);

    // A small tree of the usual encodings.
    for (int i = 0; i < 40; ++i) {
        std::string text = "<?php // file " + std::to_string(i) + " ZERAFIN_NEEDLE\n";
        if (i % 4 == 1)
            text = "\xEF\xBB\xBF" + text + "\xE4\xB8\xAD\xE6\x96\x87\n";
        else if (i % 4 == 2)
            text += "\xD6\xD0\xCE\xC4\n";
        WriteFileReplacing(tree + "f" + std::to_string(i) + (i % 2 ? ".php" : ".txt"), text);
    }
    TTaskRequest request;
    request.folder = tree;
    request.maskString = "*.PHP|*.TXT|";
    request.findText = "ZERAFIN_NEEDLE";
    std::vector<std::string> made;
    request.mode = pmFind;
    made.push_back(RunTask(request, seeds));
    request.mode = pmReplace;
    request.replaceText = "ZERAFIN_OTHER";
    made.push_back(RunTask(request, seeds));
    RunUndo(made.back());
    made.push_back(RunTask(request, seeds)); // kept: its journal stays
    request.findText = "ZERAFIN_OTHER";
    request.replaceText = "ZERAFIN_NEEDLE";
    made.push_back(RunTask(request, seeds, true));
    ForceDirectories(logs, 0700);
    for (int n = 0; n < folders; ++n)
        Shell("cp -a " + made[static_cast<std::size_t>(n) % made.size()] + " " + logs + "/" + FolderName(n));

    // The core's listing, warm.
    std::size_t listed = 0;
    std::vector<double> core;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        listed = ListTaskHistory(logs).size();
        core.push_back(Since(start));
    }
    std::printf("%d task log folders (%zu listed), %s cores, load %s\n", folders, listed,
                std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)).c_str(), LoadAverage().c_str());
    std::printf("core listing (ListTaskHistory), warm: median %.3f s of %d\n", Median(core), rounds);

    // The window: from show (or a refresh) until the list holds them.
    TQtDispatcher dispatcher;
    InstallMainThreadDispatcher(&dispatcher);
    std::vector<double> window;
    {
        TfrmHistory history(nullptr, logs);
        for (int round = 0; round < rounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            if (round == 0)
                history.show();
            else
                history.Refresh();
            while (!history.ListRead())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            history.lvwTasks->viewport()->repaint();
            window.push_back(Since(start));
        }
        std::printf("history window until its %d rows show, warm: median %.3f s (first show %.3f s)\n",
                    history.Model()->rowCount(), Median(window), window.front());
    }

    std::vector<double> cli;
    const std::string command = std::string(ZERAFIN_CLI) + " history --logs " + logs + " >/dev/null";
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (!Shell(command))
            std::fprintf(stderr, "zerafin-cli history failed\n");
        cli.push_back(Since(start));
    }
    std::printf("zerafin-cli history, warm: median %.3f s\n", Median(cli));

    if (cold) {
        if (::geteuid() != 0) {
            std::printf("cold: needs root to drop the page cache; passed over\n");
        } else {
            std::vector<double> coldCore, coldCli;
            for (int round = 0; round < 3; ++round) {
                Shell("sync && echo 3 >/proc/sys/vm/drop_caches");
                const auto start = std::chrono::steady_clock::now();
                ListTaskHistory(logs);
                coldCore.push_back(Since(start));
                Shell("sync && echo 3 >/proc/sys/vm/drop_caches");
                const auto again = std::chrono::steady_clock::now();
                Shell(command);
                coldCli.push_back(Since(again));
            }
            std::printf("cold: core listing median %.3f s, zerafin-cli history median %.3f s (of 3)\n",
                        Median(coldCore), Median(coldCli));
        }
    }
    dispatcher.Shutdown();
    Shell("rm -rf " + work);
    return 0;
}
