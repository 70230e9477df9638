// zerafin-task: runs one whole find or replace task without a window, through
// the same threads and engine as the result window, with a plain main-thread
// loop in its place. A developer tool for benchmarks and acceptance checks.
//
//   zerafin-task --mode find|replace --folder DIR --encoding N --find TEXT
//                [--replace TEXT] --masks MASKS [--subfolders 0|1]
//                [--match-case 0|1] [--logs DIR]
//
// Prints the summary message (each CR as a line break) and, as its last line,
// the task log folder. Exit status 0 after a task that ran, 2 for bad
// arguments.
#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "common/tuvik_thread.h"
#include "task/u_task_log.h"
#include "task/u_thread_process.h"
#include "task/u_thread_search.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

namespace {

// Printed after every argument error; the --encoding digits are passed to EncodingChoiceToKind as
// numbers from 0 to 5.
constexpr const char* kUsage =
    "usage: zerafin-task --mode find|replace --folder DIR --encoding N --find TEXT [--replace TEXT]\n"
    "                    --masks MASKS [--subfolders 0|1] [--match-case 0|1] [--logs DIR]\n"
    "  --encoding  0 detect, 1 ANSI (GBK), 2 UTF-8 with mark, 3 UTF-8 without mark,\n"
    "              4 UTF-16 big endian, 5 UTF-16 little endian\n"
    "  --masks     the mask string, for example '*.PHP|*.TXT|'\n";

// Returns 2 so that main can hand this straight back as the exit status for bad arguments.
int UsageError(const std::string& message)
{
    std::fprintf(stderr, "zerafin-task: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Only the exact texts "0" and "1" are accepted; anything else, such as "true", returns false and
// leaves value as it was.
bool ParseFlag(const std::string& text, bool& value)
{
    if (text != "0" && text != "1")
        return false;
    value = text == "1";
    return true;
}

// Stands in for the result window: remembers what it was shown.
class TConsoleView final : public ITaskView
{
public:
    void SetProgressMax(std::int32_t value) override { max = value; }
    void SetProgressPosition(std::int32_t value) override { position = value; }
    // Only the number of rows is kept; the contents of each batch are dropped.
    void AddResultRows(std::vector<TResultRecord>& batch) override { rows += batch.size(); }

    std::int32_t max = 0;
    std::int32_t position = 0;
    std::size_t rows = 0;
};

} // namespace

int main(int argc, char** argv)
{
    // As the program does: upper-casing follows the user's locale.
    std::setlocale(LC_ALL, "");

    std::map<std::string, std::string> options;
    // Arguments are read as name and value pairs, two at a time, so a trailing name without a
    // value is an error. A repeated option keeps its last value, because the map entry is
    // overwritten.
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        // A name must start with "--" and have at least one character after it, so a bare "--" is
        // rejected.
        if (name.rfind("--", 0) != 0 || name.size() < 3)
            return UsageError("unexpected argument: " + name);
        if (i + 1 >= argc)
            return UsageError("missing value for " + name);
        options[name.substr(2)] = argv[i + 1];
    }
    static const char* const kKnown[] = {"mode", "folder", "encoding", "find", "replace",
                                         "masks", "subfolders", "match-case", "logs"};
    // Unknown names are checked only after every pair has been read, so a missing value is
    // reported before an unknown option.
    for (const auto& [name, value] : options) {
        bool known = false;
        for (const char* k : kKnown)
            known = known || name == k;
        if (!known)
            return UsageError("unknown option --" + name);
    }
    for (const char* required : {"mode", "folder", "encoding", "find", "masks"}) {
        if (!options.count(required))
            return UsageError(std::string("--") + required + " is required");
    }

    TTaskRequest request;
    if (options["mode"] == "find")
        request.mode = pmFind;
    else if (options["mode"] == "replace")
        request.mode = pmReplace;
    else
        return UsageError("--mode must be find or replace");
    const std::string& encoding = options["encoding"];
    // Exactly one digit is allowed, so "05" or "6" fails here.
    if (encoding.size() != 1 || encoding[0] < '0' || encoding[0] > '5')
        return UsageError("--encoding must be 0 to 5");
    request.forcedKind = TTuvikTextEncoding::EncodingChoiceToKind(encoding[0] - '0');
    request.folder = AddTrailingSlash(options["folder"]);
    request.findText = options["find"];
    if (request.findText.empty())
        return UsageError("--find must not be empty");
    request.replaceText = options.count("replace") ? options["replace"] : std::string();
    request.maskString = options["masks"];
    if (request.maskString.empty())
        return UsageError("--masks must not be empty");
    if (options.count("subfolders") && !ParseFlag(options["subfolders"], request.includeSubFolders))
        return UsageError("--subfolders must be 0 or 1");
    if (options.count("match-case") && !ParseFlag(options["match-case"], request.matchCase))
        return UsageError("--match-case must be 0 or 1");
    // Without --logs, the logs go in a "logs" folder next to the executable.
    const std::string logsFolder = options.count("logs") ? options["logs"] : ExecutableFolder() + "logs";

    // Each run gets its own folder, derived from the logs folder and the current time. It is
    // created before the worker threads start, because the process thread is given its path.
    const std::string taskLogFolder = TaskLogFolderPath(logsFolder, std::time(nullptr));
    ForceDirectories(taskLogFolder);

    TCallQueue mainThread;
    // Calls that the worker threads send to the main thread go into this queue. It must be
    // installed before the threads start.
    InstallMainThreadDispatcher(&mainThread);
    TConsoleView view;
    TThreadSearch search(request.folder, request.includeSubFolders);
    search.SetView(&view);
    TThreadProcess process(request.mode, taskLogFolder, request.folder, request.forcedKind, request.findText,
                           request.replaceText, request.maskString, request.includeSubFolders,
                           request.matchCase);
    process.SetView(&view);
    std::uint32_t startTime = 0;
    bool completed = false;
    std::string summary;
    // There are no pages to show here, so the page information is ignored.
    process.SetUpdatePagerInfoCallBack([](std::int32_t, std::int32_t, std::int32_t) {});
    // When the process thread reports completion, the search is stopped, the summary is built from
    // the counts and the elapsed time, and completed is set, which ends the loop below.
    process.SetCheckCompletedCallBack([&] {
        search.RequestStop();
        const std::int32_t elapsed = ElapsedMilliseconds(startTime, MonotonicMilliseconds());
        summary = BuildSummaryText(request.mode, process.StopRequested(), process.Counts(), elapsed);
        completed = true;
    });
    search.Start();
    process.Start();
    // Timing starts after both threads have been started. The callback reads startTime by
    // reference, so it sees this value.
    startTime = MonotonicMilliseconds();
    mainThread.RunUntil([&] { return completed; });
    // Both threads are joined first, and only then are the calls they queued after completion run,
    // so that none is left pending.
    process.WaitFor();
    search.WaitFor();
    mainThread.ProcessPending();

    // The summary uses CR as its line separator; the console needs newlines.
    for (char& c : summary) {
        if (c == '\r')
            c = '\n';
    }
    std::printf("%s\n", summary.c_str());
    // A page write error is reported on stderr but does not change the exit status of 0.
    if (!process.PageWriteError().empty())
        std::fprintf(stderr, "%s\n", process.PageWriteError().c_str());
    // The folder is printed last so that scripts can read it from the final line.
    std::printf("%s\n", taskLogFolder.c_str());
    return 0;
}
