/*
 * Parses the runner's command line and sends it down one path: the version, an undo of a task log
 * folder, recovery of cut-off rewrites alone, or a task (find, replace, convert, or an apply of a
 * preview). Options are gathered into a name-to-value map, checked against the known names, and
 * then turned into a TTaskRequest by TaskRequestOf or ApplyRequestOf. An undo and a task both
 * install a TCallQueue as the main-thread dispatcher, start their worker, and pump that queue
 * until the completion callback sets a flag. Results go to standard output and problems to
 * standard error; the exit status is 0, 1 or 2.
 */
#include "u_task_runner.h"

#include "common/tuvik_about.h"
#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "common/tuvik_places.h"
#include "common/tuvik_thread.h"
#include "task/u_change_preview.h"
#include "task/u_excluded_names.h"
#include "task/u_recovery.h"
#include "task/u_task_record.h"
#include "task/u_task_run.h"
#include "task/u_text_pattern.h"
#include "task/u_undo.h"
#include "u_console.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>

namespace {

constexpr const char* kUsage =
    "usage: zerafin-task --mode find|replace --folder DIR --encoding N --find TEXT [--replace TEXT]\n"
    "                    --masks MASKS [--subfolders 0|1] [--match-case 0|1] [--regex 0|1]\n"
    "                    [--whole-word 0|1] [--read-only-files 0|1] [--exclude PATTERNS]\n"
    "                    [--dry-run [--diff]] [--logs DIR] [--readers N] [--recover]\n"
    "       zerafin-task --mode convert --to utf8|utf8-bom|gbk|utf16le|utf16be [--from KINDS]\n"
    "                    --folder DIR --masks MASKS [--encoding N] [--find TEXT --replace TEXT]\n"
    "                    [--subfolders 0|1] [--match-case 0|1] [--read-only-files 0|1]\n"
    "                    [--exclude PATTERNS] [--dry-run] [--logs DIR] [--readers N] [--recover]\n"
    "       zerafin-task --apply PREVIEW_TASK_LOG_FOLDER [--logs DIR] [--readers N]\n"
    "       zerafin-task --undo TASK_LOG_FOLDER\n"
    "       zerafin-task --recover [--logs DIR]\n"
    "       zerafin-task --version\n"
    "  --encoding  0 detect, 1 ANSI (GBK), 2 UTF-8 with mark, 3 UTF-8 without mark,\n"
    "              4 UTF-16 big endian, 5 UTF-16 little endian\n"
    "  --masks     the mask string, for example '*.PHP|*.TXT|'\n"
    "  --readers   reader threads (1 to 64; one per core by default)\n"
    "  --regex     the find text is a regular expression (PCRE2); the replacement\n"
    "              takes $1 to $99, ${name} and $$\n"
    "  --whole-word  a match may not touch a letter, mark, number or _\n"
    "  --read-only-files  1 rewrites also files whose permission bits forbid writing\n"
    "              them; by default they fail with the reason 文件只读\n"
    "  --exclude   folders and files left out by name: names or wildcards (* ?)\n"
    "              separated by |, for example '.git|node_modules|*.min.js'\n"
    "  --dry-run   a replace that writes no file and no journal: prints each file\n"
    "              that it would rewrite; --diff prints what would change in it\n"
    "              as a unified diff of the decoded text, in UTF-8\n"
    "  --apply     replaces every file that the preview (--dry-run) of that folder\n"
    "              offered, each only while it is the file the preview read\n"
    "  --undo      puts back the files that the replace task of that folder rewrote\n"
    "  --recover   puts back files whose rewrite was cut off, without asking\n"
    "  --to        convert: the encoding every text file is converted into, losslessly\n"
    "  --from      convert: only files of these encodings, for example 'gbk,utf8-bom';\n"
    "              every text file by default\n";

// Prints the message, then the full usage, to standard error. It returns 2, the bad-argument
// status, so every caller can return its result straight away.
int UsageError(const std::string& message)
{
    std::fprintf(stderr, "zerafin-task: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Accepts only "0" or "1". On anything else it returns false and leaves `value` untouched, so the
// request's default remains.
bool ParseFlag(const std::string& text, bool& value)
{
    if (text != "0" && text != "1")
        return false;
    value = text == "1";
    return true;
}

// Looks for rewrites cut off; puts them back with `recover`, else lists them.
// Returns false when something could not be read or put back.
bool Recover(const std::string& logsFolder, bool recover)
{
    // The scan always runs and its notice is printed whenever it has text, whether or not anything
    // will be put back.
    const TRecoveryScan scan = ScanInterruptedWrites(logsFolder);
    const std::string notice = BuildRecoveryNotice(scan);
    if (!notice.empty())
        std::fprintf(stderr, "zerafin-task: %s\n", ConsoleLines(notice).c_str());
    // Unreadable journals or unavailable files make the result false even when nothing was cut
    // off. The return value therefore reports scan problems as well.
    bool whole = scan.journalProblems.empty() && scan.unavailable.empty();
    if (scan.interrupted.empty())
        return whole;
    // Without `recover`, the cut-off files are only listed. They alone do not make the result
    // false.
    if (!recover) {
        std::fprintf(stderr,
                     "zerafin-task: %zu file(s) were cut off in the middle of a rewrite; "
                     "--recover puts them back:\n",
                     scan.interrupted.size());
        for (const TInterruptedWrite& write : scan.interrupted)
            std::fprintf(stderr, "  %s\n", write.path.c_str());
        return whole;
    }
    const TRecoveryResult result = RecoverInterruptedWrites(scan.interrupted);
    std::printf("%s\n", ConsoleLines(BuildRecoveryReport(result)).c_str());
    // With `recover`, every put-back must also succeed for the result to be true.
    return whole && result.failures.empty();
}

// Where the logs folder may not have room: said, and the run goes on.
bool WarnOfRoom(bool undo, const std::string& logsFolder, std::uint64_t needed, std::uint64_t free)
{
    // This always answers true. A console run never stops for a room question; it only reports
    // one.
    std::fprintf(stderr, "zerafin-task: %s\n", ConsoleLines(BuildRoomQuestion(undo, logsFolder, needed, free)).c_str());
    return true;
}

int Undo(const std::string& taskLogFolder)
{
    TCallQueue mainThread;
    // The dispatcher is installed before the undo starts. That way the calls the worker queues for
    // the main thread land in `mainThread`.
    InstallMainThreadDispatcher(&mainThread);
    TConsoleView view;
    TThreadUndo undo(taskLogFolder);
    undo.SetView(&view);
    undo.SetRoomQuestionCallBack(
        [&](std::uint64_t needed, std::uint64_t free) { return WarnOfRoom(true, taskLogFolder, needed, free); });
    bool completed = false;
    undo.SetCheckCompletedCallBack([&] { completed = true; });
    const std::uint32_t start = MonotonicMilliseconds();
    undo.Start();
    // Runs queued calls until the check-completed callback, itself run on this thread, sets
    // `completed`.
    mainThread.RunUntil([&] { return completed; });
    undo.WaitFor();
    // After the worker has been joined, the calls it queued at its end are run. Only then are the
    // counts and the error read.
    mainThread.ProcessPending();
    const std::int32_t elapsed = ElapsedMilliseconds(start, MonotonicMilliseconds());
    std::printf(
        "%s\n",
        ConsoleLines(BuildUndoSummaryText(false, undo.Counts(), elapsed, undo.Error(), undo.JournalDamage())).c_str());
    if (!undo.ResultFile().empty())
        std::printf("%s\n", undo.ResultFile().c_str());
    const TUndoCounts counts = undo.Counts();
    // Exit 0 only when there is no error and no file failed or was unreadable; otherwise 1.
    return undo.Error().empty() && counts.failed == 0 && counts.unreadable == 0 ? 0 : 1;
}

// The request that the options ask for; -1, or the exit status when they
// ask for none.
int TaskRequestOf(std::map<std::string, std::string>& options, bool dryRun, bool diff, TTaskRequest& request)
{
    // `count` guards the lookup, because `operator[]` on the map would add an empty "mode" entry.
    const bool convert = options.count("mode") && options["mode"] == "convert";
    // Each required name must be present, except that convert may go without --encoding and
    // --find.
    for (const char* required : {"mode", "folder", "encoding", "find", "masks"}) {
        if (!options.count(required)
            && !(convert && (required == std::string("encoding") || required == std::string("find"))))
            return UsageError(std::string("--") + required + " is required");
    }
    // Convert runs as a replace; `convertTo` and `convertFrom` mark it as a conversion.
    if (options["mode"] == "find")
        request.mode = pmFind;
    else if (options["mode"] == "replace" || convert)
        request.mode = pmReplace;
    else
        return UsageError("--mode must be find, replace or convert");
    if (convert) {
        if (!options.count("to") || !ConvertTargetOfName(options["to"], request.convertTo))
            return UsageError("--mode convert needs --to utf8, utf8-bom, gbk, utf16le or utf16be");
        // A --from that parses but is empty is refused just the same.
        if (options.count("from")
            && (!ConvertSourcesOfText(options["from"], request.convertFrom) || options["from"].empty()))
            return UsageError("--from takes utf8, utf8-bom, gbk, utf16le and utf16be, separated by ','");
        if (diff)
            return UsageError("--diff goes with --mode replace");
        if (options.count("regex") || options.count("whole-word"))
            return UsageError("--mode convert replaces plain text only");
        // Either both --find and --replace are given or neither.
        if (options.count("find") != options.count("replace"))
            return UsageError("--mode convert takes --find and --replace together");
        if (options["find"].find_first_of("\r\n") != std::string::npos)
            return UsageError("--mode convert finds text without line breaks");
    } else if (options.count("to") || options.count("from")) {
        return UsageError("--to and --from go with --mode convert");
    }
    if (dryRun && request.mode != pmReplace)
        return UsageError("--dry-run goes with --mode replace");
    if (diff && !dryRun)
        return UsageError("--diff goes with --dry-run");
    request.preview = dryRun;
    // A missing --encoding counts as "0", so detection becomes the default.
    const std::string& encoding = options.count("encoding") ? options["encoding"] : "0";
    // Exactly one digit from 0 to 5. For example, "3" gives choice 3, while "10" fails on its
    // length before any digit is checked.
    if (encoding.size() != 1 || encoding[0] < '0' || encoding[0] > '5')
        return UsageError("--encoding must be 0 to 5");
    request.forcedKind = TTuvikTextEncoding::EncodingChoiceToKind(encoding[0] - '0');
    // A script whose variable is empty must not run a task over "/".
    if (const std::string problem = TaskFolderProblem(options["folder"]); !problem.empty()) {
        // A folder problem is reported without the usage text, but still with the bad-argument
        // status.
        std::fprintf(stderr, "zerafin-task: %s\n", problem.c_str());
        return 2;
    }
    // The trailing slash is added only after the folder has passed its check.
    request.folder = AddTrailingSlash(options["folder"]);
    request.findText = options.count("find") ? options["find"] : std::string();
    // An empty --find is refused for find and replace, but allowed for convert.
    if (request.findText.empty() && !convert)
        return UsageError("--find must not be empty");
    request.replaceText = options.count("replace") ? options["replace"] : std::string();
    request.maskString = options["masks"];
    if (request.maskString.empty())
        return UsageError("--masks must not be empty");
    if (options.count("subfolders") && !ParseFlag(options["subfolders"], request.includeSubFolders))
        return UsageError("--subfolders must be 0 or 1");
    if (options.count("match-case") && !ParseFlag(options["match-case"], request.matchCase))
        return UsageError("--match-case must be 0 or 1");
    if (options.count("regex") && !ParseFlag(options["regex"], request.regex))
        return UsageError("--regex must be 0 or 1");
    if (options.count("whole-word") && !ParseFlag(options["whole-word"], request.wholeWord))
        return UsageError("--whole-word must be 0 or 1");
    if (options.count("read-only-files") && !ParseFlag(options["read-only-files"], request.replaceReadOnly))
        return UsageError("--read-only-files must be 0 or 1");
    // The pattern check comes after every flag is set, since it reads the whole request, including
    // regex, whole-word and match-case.
    if (const std::optional<TPatternError> error = CheckTaskPattern(request))
        return UsageError(PatternErrorText(*error));
    request.excludeNames = options.count("exclude") ? options["exclude"] : std::string();
    if (const std::string problem = ExcludedNamesProblem(request.excludeNames); !problem.empty())
        return UsageError(problem);
    // -1 tells the caller to go on with the filled request. Any value of 0 or more is an exit
    // status.
    return -1;
}

} // namespace

std::optional<TTaskRequest> ApplyRequestOf(std::string previewFolder)
{
    // Trailing slashes are stripped, but a lone "/" is kept. For example, "logs/t1//" becomes
    // "logs/t1".
    while (previewFolder.size() > 1 && previewFolder.back() == '/')
        previewFolder.pop_back();
    // A preview that runs, or was cut off, has not listed all its files.
    TTaskRecord record;
    // Only a record read whole, that has ended, of a replace that was a preview, is accepted.
    // Anything else gives none.
    if (ReadTaskRecord(previewFolder, record) != TRecordStatus::Whole || !record.ended
        || record.request.mode != pmReplace || !record.request.preview)
        return std::nullopt;
    // This is the preview's own request, with preview turned off and `previewFolder` set. The run
    // then rewrites only the files that the preview offered.
    TTaskRequest request = record.request;
    request.preview = false;
    request.previewFolder = previewFolder;
    return request;
}

int RunTaskRunner(int argc, char** argv)
{
    // As the program does: upper-casing follows the user's locale, and the
    // limit of open files is raised.
    std::setlocale(LC_ALL, "");
    RaiseOpenFileLimit();

    std::map<std::string, std::string> options;
    bool recover = false;
    bool dryRun = false;
    bool diff = false;
    // --version, --recover, --dry-run and --diff take no value. Every other argument is "--name"
    // followed by its value.
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--version")
            return PrintVersion("zerafin-task");
        if (name == "--recover" || name == "--dry-run" || name == "--diff") {
            (name == "--recover" ? recover : name == "--dry-run" ? dryRun : diff) = true;
            continue;
        }
        // An argument must start with "--" and name something, so "--" alone and bare words are
        // refused.
        if (name.rfind("--", 0) != 0 || name.size() < 3)
            return UsageError("unexpected argument: " + name);
        if (i + 1 >= argc)
            return UsageError("missing value for " + name);
        // When an option is repeated, its last value wins.
        options[name.substr(2)] = argv[++i];
    }
    // Names are checked only after parsing, so an unknown option is reported even when it has a
    // value.
    static const char* const kKnown[] = {"mode",    "folder",     "encoding",        "find",
                                         "replace", "masks",      "subfolders",      "match-case",
                                         "regex",   "whole-word", "read-only-files", "logs",
                                         "undo",    "readers",    "exclude",         "apply",
                                         "to",      "from"};
    for (const auto& [name, value] : options) {
        bool known = false;
        for (const char* k : kKnown)
            known = known || name == k;
        if (!known)
            return UsageError("unknown option --" + name);
    }
    if (options.count("undo")) {
        // --undo must be the only option in the map, and --recover may not join it.
        if (options.size() != 1 || recover)
            return UsageError("--undo takes no other option");
        // An undo returns before the logs folder is looked at.
        return Undo(options["undo"]);
    }
    const std::string logsFolder = options.count("logs") ? options["logs"] : FilePlaces().logsFolder;
    // Journals in a folder that someone else controls could name any file:
    // such a folder is not used at all. A missing one is made when a task
    // starts, not writable by others.
    struct stat logs
    {
    };
    if (::stat(logsFolder.c_str(), &logs) == 0 && !UntrustedReason(logs).empty())
        return UsageError("the logs folder " + logsFolder + " is refused: " + UntrustedReason(logs));
    // --recover without --mode or --apply means recovery alone, not a task.
    if (recover && !options.count("mode") && !options.count("apply")) {
        // Besides the bare flags, only --logs may come with it.
        if (options.size() > (options.count("logs") ? 1u : 0u))
            return UsageError("--recover alone takes only --logs");
        // Here the scan's result is the exit status: 0 or 1.
        return Recover(logsFolder, true) ? 0 : 1;
    }
    TTaskRequest request;
    if (options.count("apply")) {
        // Only --apply, --logs and --readers may be in the map. For example, "--apply P --logs L"
        // gives a size of 2, which is 1 + 1 + 0. --recover is allowed because it never enters the
        // map.
        if (options.size() != 1u + options.count("logs") + options.count("readers") || dryRun || diff)
            return UsageError("--apply takes only --logs, --readers and --recover");
        const std::optional<TTaskRequest> apply = ApplyRequestOf(options["apply"]);
        if (!apply)
            return UsageError(options["apply"] + " holds no whole preview task");
        request = *apply;
        // The folder stored in the preview's record gets the same check that --folder gets.
        if (const std::string problem = TaskFolderProblem(request.folder); !problem.empty()) {
            std::fprintf(stderr, "zerafin-task: %s\n", problem.c_str());
            return 2;
        }
    } else if (const int status = TaskRequestOf(options, dryRun, diff, request); status >= 0) {
        // A status from TaskRequestOf (here always 2) ends the run.
        return status;
    }

    // 0 leaves the number of reader threads to the run.
    int readers = 0;
    if (options.count("readers")) {
        const std::string& text = options["readers"];
        // At most two digits, so `stoi` can neither throw nor overflow. "00" and "0" still fail
        // the range check below.
        readers = text.size() <= 2 && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos
            ? std::stoi(text)
            : 0;
        if (readers < 1 || readers > 64)
            return UsageError("--readers must be 1 to 64");
    }

    // This lists or puts back cut-off rewrites before the task starts. Its result does not change
    // the exit status.
    Recover(logsFolder, recover);

    TCallQueue mainThread;
    InstallMainThreadDispatcher(&mainThread);
    TConsoleView view;
    TTaskRun run(request, logsFolder);
    run.SetReaderThreads(readers);
    run.SetView(&view);
    if (request.preview) {
        // Each file that a replace would rewrite: its path, or with --diff
        // what would change in it, read again (a preview keeps no content).
        run.SetRecordCallBack([&](const TResultRecord& record) {
            // Only files that the replace would rewrite are printed. Other outcomes are skipped.
            if (record.outcome != TResultOutcome::Success)
                return;
            std::string changes = record.path + "\n";
            std::string problem;
            // With --diff, the path line is replaced by the diff. An empty diff means it could not
            // be built: the reason goes to standard error, and nothing is written to standard
            // output.
            if (diff && (changes = ReadUnifiedDiff(record.path, record.kind, request, problem)).empty())
                std::fprintf(stderr, "zerafin-task: %s: %s\n", record.path.c_str(), problem.c_str());
            std::fwrite(changes.data(), 1, changes.size(), stdout);
        });
    }
    run.SetRoomQuestionCallBack(
        [&](std::uint64_t needed, std::uint64_t free) { return WarnOfRoom(false, logsFolder, needed, free); });
    bool completed = false;
    run.SetCheckCompletedCallBack([&] { completed = true; });
    run.Start();
    // The queued calls, the record callback included, run here on the main thread until the task
    // reports completion.
    mainThread.RunUntil([&] { return completed; });

    // The summary comes first, then any page error on standard error. The task log folder is
    // printed last.
    std::printf("%s\n", ConsoleLines(run.SummaryText()).c_str());
    const std::string pageError = run.PageWriteError();
    if (!pageError.empty())
        std::fprintf(stderr, "%s\n", pageError.c_str());
    std::printf("%s\n", run.TaskLogFolder().c_str());
    // Exit 0 only when both the result pages and the run report no error.
    return pageError.empty() && run.Error().empty() ? 0 : 1;
}
