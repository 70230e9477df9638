/*
 * Implements a command-line front end. Parse turns argv into TArguments, checking each option
 * against kOptions. TCli::Run then refuses options that do not belong to the subcommand and hands
 * off to one method per subcommand. find, replace and convert build a TTaskRequest in Search,
 * apply rebuilds one from a finished dry run, and both run it through RunTask, where a worker runs
 * the task while the main thread drains a TCallQueue until the completion callback fires. undo,
 * recover, history and show read the task logs folder that LogsFolder picks. Every path ends in a
 * TExit status, and usage errors travel as TUsageError up to RunCli.
 */
#include "u_cli.h"

#include "common/tuvik_about.h"
#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "common/tuvik_places.h"
#include "common/tuvik_thread.h"
#include "main/u_settings.h"
#include "task/u_change_preview.h"
#include "task/u_excluded_names.h"
#include "task/u_match_preview.h"
#include "task/u_recovery.h"
#include "task/u_task_history.h"
#include "task/u_task_log.h"
#include "task/u_task_run.h"
#include "task/u_text_pattern.h"
#include "task/u_undo.h"
#include "task/u_undo_check.h"
#include "u_cli_output.h"
#include "u_console.h"
#include "u_task_runner.h"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kProgram = "zerafin-cli";

// RunTask, Undo and Recover test for an error first, then for failed files, then for success, so
// an error always wins over failures and failures win over results.
enum TExit : int { kFound = 0, kNothing = 1, kError = 2, kSomeFailed = 3 };

// The subcommands, as bits, for the options that each takes.
enum TCommand : unsigned {
    cmFind = 1,
    cmReplace = 2,
    cmUndo = 4,
    cmRecover = 8,
    cmHistory = 16,
    cmShow = 32,
    cmApply = 64,
    cmConvert = 128,
    // Each command is a distinct bit, so TOptionSpec::commands can hold a set of them and Run
    // tests membership with one AND; 1+2+4+...+128 gives 255, all eight commands.
    cmAll = 255,
};

// One row of the option table, found by long name in FindLong or by letter in FindShort. Take
// stores either form under the long name.
struct TOptionSpec
{
    const char* name; // the long name
    char shortName;   // 0 when it has none
    bool takesValue;
    unsigned commands; // where it may be given
};

// Each long name and each non-zero short letter appears once, so the first hit of a linear search
// is the only one. Every option with a short letter takes no value, which is what lets Parse treat
// a bundle such as -sw0 as flags only.
constexpr TOptionSpec kOptions[] = {
    {"match-case", 's', false, cmFind | cmReplace | cmConvert},
    {"whole-word", 'w', false, cmFind | cmReplace},
    {"regex", 'e', false, cmFind | cmReplace},
    {"mask", 0, true, cmFind | cmReplace | cmConvert},
    {"no-subfolders", 0, false, cmFind | cmReplace | cmConvert},
    {"encoding", 0, true, cmFind | cmReplace | cmConvert},
    {"replace", 0, true, cmReplace | cmConvert},
    {"read-only-files", 0, false, cmReplace | cmConvert},
    {"exclude", 0, true, cmFind | cmReplace | cmConvert},
    {"dry-run", 'n', false, cmReplace | cmConvert},
    {"to", 0, true, cmConvert},
    {"from", 0, true, cmConvert},
    {"find", 0, true, cmConvert},
    {"diff", 0, false, cmReplace},
    {"logs", 0, true, cmAll},
    {"null", '0', false, cmAll},
    {"json", 0, false, cmAll},
    {"yes", 'y', false, cmReplace | cmApply | cmUndo | cmRecover | cmConvert},
    {"help", 'h', false, cmAll},
    {"version", 'V', false, cmAll},
};

struct TCommandSpec
{
    const char* name;
    TCommand command;
};
// Parse compares the first non-option argument with each name here. Any other word in that place
// is a usage error.
constexpr TCommandSpec kCommands[] = {{"find", cmFind}, {"replace", cmReplace}, {"apply", cmApply},
                                      {"undo", cmUndo}, {"recover", cmRecover}, {"history", cmHistory},
                                      {"show", cmShow}, {"convert", cmConvert}};

constexpr const char* kHelp =
    "用法：zerafin-cli 子命令 [选项] 参数...\n"
    "在文件夹树中按扩展名挑出文件，查找或替换其中的文字（自动识别 GBK、UTF-8、UTF-16 编码，\n"
    "按原编码写回），并可以撤销替换。\n"
    "\n"
    "子命令：\n"
    "  find [选项] 文字 文件夹                     列出含有文字的文件\n"
    "  replace [选项] --replace 新文字 文字 文件夹  把文字替换为新文字\n"
    "  apply [选项] 任务                           执行预览替换（--dry-run）列出的替换，\n"
    "                                              预览后被修改过的文件不会被改写\n"
    "  undo [选项] 任务...                         撤销替换任务（多个任务从新到旧撤销）\n"
    "  recover [选项]                              恢复写入被中断的文件\n"
    "  history [选项] [筛选文字]                   列出任务历史，最新的在前\n"
    "  show [选项] 任务                            显示一个任务和它的结果记录\n"
    "  convert [选项] --to 编码 文件夹             把文件转换为另一种编码（不丢失任何字符）\n"
    "任务：任务日志文件夹的名字（如 20261214_093000）或路径，或 last（最新的替换任务；\n"
    "对 apply 是最新的预览替换任务）。\n"
    "\n"
    "查找和替换的选项：\n"
    "  -s, --match-case        区分大小写（默认不区分）\n"
    "  -w, --whole-word        全字匹配\n"
    "  -e, --regex             文字是正则表达式（PCRE2）；新文字中可用 $1 到 $99、${名字}、$$\n"
    "      --mask=掩码         要处理的扩展名，如 *.php；可以重复，也可以写成 '*.php|*.js'\n"
    "                          （默认为程序内置的 20 个：*.asp *.aspx *.cs *.css *.csv *.htm\n"
    "                          *.html *.ini *.java *.js *.json *.jsp *.php *.sql *.tpl *.txt\n"
    "                          *.vb *.vbs *.xml *.pas）\n"
    "      --no-subfolders     不包含子文件夹\n"
    "      --encoding=编码     auto（默认，识别每个文件）、ansi（GBK）、utf8、utf8-bom、\n"
    "                          utf16le、utf16be\n"
    "      --replace=新文字    替换为（replace 必须给出；可以为空）\n"
    "      --read-only-files   也替换权限设为只读的文件\n"
    "      --exclude=名字      不进入的文件夹和不处理的文件：名字或通配符（* 和 ?），用“|”分隔，\n"
    "                          可以重复；只与文件或文件夹自己的名字比较，不区分英文字母大小写，\n"
    "                          如 '.git|node_modules|*.min.js'\n"
    "  -n, --dry-run           只预览替换（或转换）：按全部规则列出将被改写的文件，不改写任何文件，\n"
    "                          也不写撤销记录\n"
    "      --diff              与 --dry-run 一起：输出每个文件替换前后的差异（统一差异格式，\n"
    "                          “-”为原来的行，“+”为替换后的行，按 UTF-8 输出）\n"
    "\n"
    "转换编码的选项（另有 --mask、--no-subfolders、--encoding、--exclude、--read-only-files、\n"
    "--dry-run、--yes）：\n"
    "      --to=编码           目标编码：utf8（无 BOM）、utf8-bom、gbk、utf16le、utf16be（带 BOM）\n"
    "      --from=编码,...     只转换这些编码的文件（同上的名字，用“,”分隔）；默认转换所有文本文件\n"
    "      --find=文字         同时把转换后文本中的文字替换为 --replace 的新文字（不区分大小写，\n"
    "                          除非 -s）\n"
    "  文件只在不丢失任何字符时才转换：原文件每个字节都能解码，文本能完整地用目标编码保存，\n"
    "  写出的内容读回与原文相同；否则记为失败并给出原因（第一个无法解码的字节的偏移，或第一个\n"
    "  目标编码无法保存的字符和它所在的行）。换行符保持原样。二进制文件不转换。已是目标编码的\n"
    "  文件记为“无需转换”，不改写；只含 ASCII 字符的文件对 utf8、utf8-bom 和 gbk 都算已是目标编码。\n"
    "\n"
    "通用选项：\n"
    "      --logs=文件夹       保存任务日志的文件夹（默认与窗口程序相同）\n"
    "  -0, --null              输出的每个路径后写 NUL 字符而不是换行\n"
    "      --json              每条记录输出一行 JSON；无法按 UTF-8 读出的路径写作 {\"bytes\": base64}\n"
    "  -y, --yes               替换、执行预览的替换、转换、撤销和恢复前不询问\n"
    "  -h, --help              显示本帮助\n"
    "  -V, --version           显示版本\n"
    "  --                      其后的参数都不是选项\n"
    "\n"
    "查找输出含有文字的文件路径，替换和转换输出改写了的文件路径，每行一个，按原样输出路径的字节；\n"
    "摘要、失败的文件和进度（仅当标准错误是终端时）写到标准错误。\n"
    "只在标准输入是终端时，替换、执行预览的替换、转换、撤销和恢复前才会询问。\n"
    "Ctrl+C 或 SIGTERM 像“停止”按钮一样停止任务：结果页和撤销记录都会写完。\n"
    "\n"
    "退出状态：0 找到（或替换、恢复、列出）了文件；1 什么也没有找到；2 出错；3 有文件失败。\n";

// What Parse collects. command stays 0 until a subcommand word is seen. given holds the long name
// of every option present; Run checks it against the subcommand and Given reads flags from it.
// Value options keep their one value in a field, except mask and exclude, which collect every
// value in order.
struct TArguments
{
    unsigned command = 0;
    std::string commandName;
    std::vector<std::string> operands;
    std::set<std::string> given; // long names
    std::vector<std::string> masks;
    std::vector<std::string> excludes;
    std::string encoding;
    std::string replace;
    std::string logs;
    std::string to, from, find; // convert's
};

// Errors in how the command line is written. RunCli adds the pointer to --help for these and
// prints any other exception bare.
class TUsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Exact match on the long name, null when unknown. Take inserts only names found in this table,
// which is why Run can dereference its lookup without a check.
const TOptionSpec* FindLong(std::string_view name)
{
    for (const TOptionSpec& option : kOptions)
        if (name == option.name)
            return &option;
    return nullptr;
}

// A shortName of 0 marks an option with no short form, so it is skipped rather than compared.
const TOptionSpec* FindShort(char name)
{
    for (const TOptionSpec& option : kOptions)
        if (option.shortName != 0 && option.shortName == name)
            return &option;
    return nullptr;
}

// Records one occurrence of an option. A second value for any value option other than --mask and
// --exclude is refused. A repeated flag is accepted without notice, because given is a set.
void Take(TArguments& arguments, const TOptionSpec& option, const std::string& value)
{
    const std::string name = option.name;
    // --replace=a --replace=b fails on the second one, while --mask=*.php --mask=*.js keeps both
    // values.
    if (option.takesValue && name != "mask" && name != "exclude" && arguments.given.count(name) != 0)
        throw TUsageError("选项 --" + name + " 只能给出一次");
    if (name == "mask")
        arguments.masks.push_back(value);
    else if (name == "exclude")
        arguments.excludes.push_back(value);
    else if (name == "encoding")
        arguments.encoding = value;
    else if (name == "replace")
        arguments.replace = value;
    else if (name == "to")
        arguments.to = value;
    else if (name == "from")
        arguments.from = value;
    else if (name == "find")
        arguments.find = value;
    else if (name == "logs")
        arguments.logs = value;
    arguments.given.insert(name);
}

// Options may stand anywhere before "--"; the first argument that is none
// names the subcommand.
TArguments Parse(int argc, char** argv)
{
    TArguments arguments;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An argument counts as an operand when it is a lone "-", an empty argument, any argument
        // after "--", or one not starting with "-". The first operand names the subcommand, so "--
        // find a b" still selects find.
        if (optionsEnd || argument == "-" || argument.empty() || argument[0] != '-') {
            if (arguments.command == 0 && arguments.commandName.empty()) {
                arguments.commandName = argument;
                for (const TCommandSpec& command : kCommands)
                    if (argument == command.name)
                        arguments.command = command.command;
                if (arguments.command == 0)
                    throw TUsageError("未知的子命令“" + argument + "”");
            } else {
                arguments.operands.push_back(argument);
            }
            continue;
        }
        if (argument == "--") {
            optionsEnd = true;
            continue;
        }
        if (argument.starts_with("--")) {
            const std::size_t equals = argument.find('=');
            // For "--mask=*.php", equals is 6 and the name is the 4 characters from index 2,
            // "mask". Without "=", npos takes the rest of the argument.
            const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const TOptionSpec* option = FindLong(name);
            if (!option)
                throw TUsageError("未知的选项“--" + name + "”");
            std::string value;
            if (option->takesValue) {
                if (equals != std::string::npos)
                    value = argument.substr(equals + 1);
                else if (i + 1 < argc)
                    value = argv[++i];
                else
                    throw TUsageError("选项 --" + name + " 需要一个值");
            } else if (equals != std::string::npos) {
                throw TUsageError("选项 --" + name + " 不带值");
            }
            Take(arguments, *option, value);
            continue;
        }
        // Short options may be bundled: -sw0.
        for (std::size_t at = 1; at < argument.size(); ++at) {
            const TOptionSpec* option = FindShort(argument[at]);
            if (!option)
                throw TUsageError(std::string("未知的选项“-") + argument[at] + "”");
            // Every letter of a bundle is looked up and taken on its own, with an empty value.
            Take(arguments, *option, {});
        }
    }
    return arguments;
}

bool Given(const TArguments& arguments, const char* name)
{
    return arguments.given.count(name) != 0;
}

// The mask string of the --mask values, as the main window builds it from
// its ticks; the built-in masks without any.
std::string MaskString(const TArguments& arguments)
{
    // A --mask value may hold several masks split at "|". Empty pieces, from "||" or a trailing
    // "|", are then dropped.
    std::vector<std::string> masks;
    for (const std::string& value : arguments.masks)
        SplitAtSeparator(value, "|", masks);
    std::erase(masks, std::string());
    // The built-in list applies only when no --mask was given at all. A --mask= holding nothing
    // leaves the list empty and is refused just below.
    if (!Given(arguments, "mask"))
        masks.assign(std::begin(kBuiltInMasks), std::end(kBuiltInMasks));
    if (masks.empty())
        throw TUsageError("--mask 没有给出任何掩码");
    std::string maskString;
    for (std::string mask : masks) {
        // "php" and ".php" stand for "*.php".
        if (!mask.starts_with("*."))
            mask = mask.starts_with(".") ? "*" + mask : "*." + mask;
        // After "*.", the extension must be non-empty and free of "*", "?", "/" and "[". So "*."
        // (size 2) and "*.p?p" are both refused.
        if (mask.size() < 3 || mask.find_first_of("*?/[", 2) != std::string::npos)
            throw TUsageError("掩码“" + mask + "”不是 *.扩展名 的形式");
        // Every mask gets a trailing "|", so "php" and "js" give "*.php|*.js|" before the whole
        // string goes through AsciiUpperCase.
        maskString += mask + "|";
    }
    return AsciiUpperCase(maskString);
}

// The logs folder: --logs, else the window program's. One that belongs to
// another user or that others may write is refused: its journals could
// name any file.
std::string LogsFolder(const TArguments& arguments)
{
    // A --logs given explicitly is used even when empty. An empty value is then refused below
    // instead of falling back to the default folder.
    std::string logs = Given(arguments, "logs") ? arguments.logs : FilePlaces().logsFolder;
    // Trailing slashes are removed, but a lone "/" is kept: "logs//" becomes "logs".
    while (logs.size() > 1 && logs.back() == '/')
        logs.pop_back();
    if (logs.empty())
        throw TUsageError("--logs 不能为空");
    struct stat st
    {
    };
    // A path that stat cannot reach, such as a folder not created yet, is not checked here.
    // UntrustedReason is called a second time to build the message.
    if (::stat(logs.c_str(), &st) == 0 && !UntrustedReason(st).empty())
        throw std::runtime_error("日志文件夹“" + logs + "”不能使用：" + UntrustedReason(st));
    return logs;
}

// The task's folder made absolute without resolving its links, so that its
// record and result pages name files wherever they are read later (the
// history window, `show` from another folder). Only "." components and
// repeated "/" go: ".." after a link is not the folder before it.
std::string AbsoluteFolder(const std::string& folder)
{
    std::string path = folder;
    // Callers pass a non-empty folder: Search calls this only after TaskFolderProblem and opening
    // the folder have both succeeded.
    if (path.front() != '/') {
        char* working = ::getcwd(nullptr, 0);
        // When the working directory cannot be read, the relative folder is kept as given, with a
        // trailing slash added.
        if (!working)
            return AddTrailingSlash(folder);
        path = AddTrailingSlash(working) + path;
        std::free(working);
    }
    std::string absolute = "/";
    std::size_t at = 0;
    // Splits at "/" and keeps every part except empty ones and ".". With working directory "/w",
    // "./a//b/." becomes "/w/a/b/", and a ".." part stays in place.
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view part(path.data() + at, end - at);
        if (!part.empty() && part != ".") {
            absolute.append(part);
            absolute += '/';
        }
        // Stepping past the final "/" (or past the end) makes at reach or pass the size, which
        // ends the loop.
        at = end + 1;
    }
    return absolute;
}

std::string Seconds(std::int32_t milliseconds)
{
    return FormatElapsedSeconds(milliseconds) + " 秒";
}

// What the plain lines show of a user's text: one line, escapes visible.
std::string OneLine(const std::string& text)
{
    return EscapeRecordText(text);
}

// One JSON object per history entry, shared by history --json and show --json. Paths and the
// user's texts go through Bytes, the fixed names through Text. replace is written only for
// replace-mode tasks, and to and from only for conversions.
std::string TaskJson(const TTaskHistoryEntry& entry)
{
    const TTaskRecord& record = entry.record;
    const TTaskRequest& request = record.request;
    TJsonObject task("task");
    task.Text("name", entry.name)
        .Bytes("task", entry.folder)
        .Text("state", TaskStateName(entry.state))
        .Text("mode", request.mode == pmReplace ? (IsConversion(request) ? "convert" : "replace") : "find")
        .Bytes("folder", request.folder)
        .Bytes("find", request.findText);
    if (request.mode == pmReplace)
        task.Bytes("replace", request.replaceText);
    if (IsConversion(request))
        task.Text("to", ConvertTargetName(request.convertTo)).Text("from", ConvertSourcesText(request.convertFrom));
    task.Bytes("masks", request.maskString)
        .Text("encoding", EncodingOptionName(request.forcedKind))
        .Flag("subfolders", request.includeSubFolders)
        .Flag("match_case", request.matchCase)
        .Flag("regex", request.regex)
        .Flag("whole_word", request.wholeWord)
        .Flag("read_only_files", request.replaceReadOnly)
        .Bytes("exclude", request.excludeNames)
        .Flag("preview", request.preview)
        .Bytes("preview_folder", request.previewFolder)
        .Text("started", record.started ? FormatLocalTime(record.started) : std::string())
        .Number("searched", record.counts.searched)
        .Number("found", entry.recordCount)
        .Number("replaced", record.counts.replaced)
        .Number("failed", record.counts.failed)
        .Number("elapsed_ms", record.elapsedMilliseconds)
        .Text("record",
              entry.recordStatus == TRecordStatus::Whole         ? "whole"
                  : entry.recordStatus == TRecordStatus::Missing ? "missing"
                                                                 : "damaged")
        .Text("note", entry.note)
        .Flag("can_undo", CanUndoTask(entry));
    // The undo array is joined by hand. A comma goes before every object after the first, which
    // size() > 1 detects because "[" alone has size 1.
    std::string undos = "[";
    for (const TUndoRecord& undo : record.undos) {
        TJsonObject object("undo");
        object.Text("started", undo.started ? FormatLocalTime(undo.started) : std::string())
            .Text("state", RunEndName(undo.end))
            .Number("restored", undo.counts.restored)
            .Number("changed", undo.counts.changed)
            .Number("failed", undo.counts.failed)
            .Number("unchanged", undo.counts.unchanged)
            .Number("unreadable", undo.counts.unreadable)
            .Bytes("result_file", undo.resultFile);
        undos += (undos.size() > 1 ? "," : "") + object.Json();
    }
    task.Raw("undos", undos + "]");
    return task.Json();
}

// One line of the history.
std::string TaskLine(const TTaskHistoryEntry& entry)
{
    const TTaskRecord& record = entry.record;
    const TTaskRequest& request = record.request;
    const bool replace = request.mode == pmReplace;
    // A conversion gets its own layout, with the target encoding and the count of files already in
    // it. find, dry run and replace share the other layout, where the replacement text and the
    // replaced and failed counts appear only for the replace modes.
    if (IsConversion(request)) {
        std::string line = entry.name + "  " + TaskStateName(entry.state) + "  "
            + (request.preview ? "预览转换编码" : "转换编码") + "  " + OneLine(request.folder) + "  → "
            + ConvertTargetName(request.convertTo);
        if (!request.findText.empty())
            line += "  [" + OneLine(request.findText) + "] → [" + OneLine(request.replaceText) + "]";
        line += "  文件 " + std::to_string(entry.recordCount) + "，转换 " + std::to_string(record.counts.replaced)
            + "，已是目标编码 " + std::to_string(record.counts.inTarget) + "，失败 "
            + std::to_string(record.counts.failed);
        // The elapsed time is shown only when the record says the task ended.
        if (record.ended)
            line += "，" + Seconds(record.elapsedMilliseconds);
        return line;
    }
    std::string line = entry.name + "  " + TaskStateName(entry.state) + "  "
        + (!replace              ? "查找"
               : request.preview ? "预览替换"
                                 : "替换")
        + "  " + OneLine(request.folder) + (entry.folderGuessed ? "（推测）" : "") + "  [" + OneLine(request.findText)
        + "]";
    if (replace)
        line += " → [" + OneLine(request.replaceText) + "]";
    line += "  找到 " + std::to_string(entry.recordCount);
    if (replace)
        line += "，替换 " + std::to_string(record.counts.replaced) + "，失败 " + std::to_string(record.counts.failed);
    if (record.ended)
        line += "，" + Seconds(record.elapsedMilliseconds);
    return line;
}

// `preview`: the record of a dry run, with the replacements it would make.
std::string RecordJson(const TResultRecord& record, const std::string& path, const std::string& encoding,
                       bool preview = false)
{
    // Only a dry run's record carries the count of replacements it would make.
    TJsonObject json("record");
    json.Number("number", record.number)
        .Bytes("path", path)
        .Text("encoding", encoding)
        .Text("result", ResultOutcomeText(record.outcome))
        .Text("reason", record.reason);
    if (preview)
        json.Number("replacements", record.replacements);
    return json.Json();
}

// Runs one subcommand with the parsed arguments. Plain records end in NUL under -0 and in a
// newline otherwise, and --json switches every record to one JSON line.
class TCli
{
public:
    TCli(TArguments arguments)
        : m_arguments(std::move(arguments))
        , m_json(Given(m_arguments, "json"))
        , m_output(Given(m_arguments, "null") ? '\0' : '\n')
    {
    }

    int Run();

private:
    int Search(bool replace);
    int Apply();
    // Runs the task and prints its records and summary; the exit status.
    int RunTask(const TTaskRequest& request, const std::string& logs);
    int Undo();
    int Recover();
    int History();
    int Show();

    // Say is for the program's texts that break lines with a lone CR, and it passes them through
    // ConsoleLines before they are written.
    void Error(const std::string& message) { m_output.Message(std::string(kProgram) + ": " + message); }
    void Say(const std::string& text) { m_output.Message(ConsoleLines(text)); }
    // Asked only where standard input is a terminal, and without --yes.
    bool Confirm(const std::string& question, const std::atomic<int>* stop = nullptr)
    {
        // With --yes, or when standard input is not a terminal, every question counts as a yes, so
        // a script never waits on a prompt.
        if (Given(m_arguments, "yes") || !InputIsTerminal())
            return true;
        return AskYesNo(m_output, question, stop);
    }
    // For example, find takes exactly 2 operands, so three give the "too many" message, while undo
    // takes from 1 up to SIZE_MAX.
    void Operands(std::size_t least, std::size_t most, const char* usage)
    {
        const std::size_t count = m_arguments.operands.size();
        if (count < least || count > most)
            throw TUsageError(std::string(count < least ? "缺少参数" : "参数太多") + "，用法：zerafin-cli " + usage);
    }
    // Lists files whose rewrite was cut off, before a run that would refuse
    // them; journals that cannot be used are named.
    void NoteCutOffWrites(const std::string& logs);
    // Prints a record of a task: its path, or its JSON line; a failure goes
    // to standard error with its reason, in a find too (a file that the
    // matcher gave up on is not known to hold the text).
    bool PrintRecord(const TResultRecord& record);
    // A path of the task that runs as the user wrote its folder, as grep -l
    // prints it: "tree/a.txt" for the folder "tree".
    std::string ShownPath(const std::string& path) const;

    const TArguments m_arguments;
    bool m_dryRun = false;                        // replace --dry-run: records say what a replace would do
    // It is atomic because PrintRecord runs from the record callback on the processing thread,
    // while RunTask reads the count on the main thread.
    std::atomic<std::int32_t> m_failedRecords{0}; // printed by PrintRecord
    const bool m_json;
    TConsoleOutput m_output;
    std::string m_taskFolder;  // the folder of the task that runs, absolute
    std::string m_shownFolder; // that folder as the user wrote it, ending in "/"
};

void TCli::NoteCutOffWrites(const std::string& logs)
{
    const TRecoveryScan scan = ScanInterruptedWrites(logs);
    if (const std::string notice = BuildRecoveryNotice(scan); !notice.empty())
        Error(ConsoleLines(notice));
    // These files are only listed, so the user can run recover. Nothing here stops the task that
    // follows.
    if (!scan.interrupted.empty()) {
        Error(std::to_string(scan.interrupted.size()) + " 个文件上次的写入被中断，尚未恢复，不会被改写；"
              + "“zerafin-cli recover”可以恢复它们：");
        for (const TInterruptedWrite& write : scan.interrupted)
            m_output.Message("  " + write.path);
    }
}

bool TCli::PrintRecord(const TResultRecord& record)
{
    // InTarget, a file already in the target encoding, is not a failure. Every other outcome
    // except Success counts toward m_failedRecords, in a find as well.
    const bool failed = record.outcome != TResultOutcome::Success && record.outcome != TResultOutcome::InTarget;
    if (failed)
        ++m_failedRecords;
    // In JSON mode every record is printed, InTarget and failures included.
    if (m_json)
        return m_output.JsonLine(
            RecordJson(record, ShownPath(record.path), RecordEncodingText(record.kind, record.newKind), m_dryRun));
    // Plain output leaves out files that needed no conversion.
    if (record.outcome == TResultOutcome::InTarget)
        return true;
    if (failed) {
        // A failure is reported through Error rather than as a record, and the method returns
        // true. So only a record that could not be written makes RunTask stop a find or a dry run.
        Error(std::string(m_dryRun ? "无法替换：" : "失败：") + ShownPath(record.path) + "：" + record.reason);
        return true;
    }
    // This returns false when the path could not be written, as when the reader of standard output
    // has gone away.
    return m_output.Record(ShownPath(record.path));
}

std::string TCli::ShownPath(const std::string& path) const
{
    // A path comes back unchanged when no task folder is set, as in show, or when the path lies
    // outside that folder. With m_taskFolder "/w/tree/" and m_shownFolder "tree/", "/w/tree/a.txt"
    // becomes "tree/a.txt".
    if (m_taskFolder.empty() || !path.starts_with(m_taskFolder))
        return path;
    return m_shownFolder + path.substr(m_taskFolder.size());
}

int TCli::Search(bool replace)
{
    // convert arrives here with replace true. It takes one operand and reads its find text from
    // --find, while find and replace take the text and the folder as two operands.
    const bool convert = m_arguments.command == cmConvert;
    if (convert)
        Operands(1, 1, "convert [选项] --to 编码 文件夹");
    else
        Operands(2, 2, replace ? "replace [选项] --replace 新文字 文字 文件夹" : "find [选项] 文字 文件夹");
    if (replace && !convert && !Given(m_arguments, "replace"))
        throw TUsageError("replace 需要 --replace 新文字");
    TTaskRequest request;
    request.mode = replace ? pmReplace : pmFind;
    request.findText = convert ? m_arguments.find : m_arguments.operands[0];
    if (request.findText.empty() && !convert)
        throw TUsageError("要查找的文字不能为空");
    if (convert) {
        if (!Given(m_arguments, "to") || !ConvertTargetOfName(m_arguments.to, request.convertTo))
            throw TUsageError("convert 需要 --to utf8、utf8-bom、gbk、utf16le 或 utf16be");
        if (Given(m_arguments, "from")
            && (m_arguments.from.empty() || !ConvertSourcesOfText(m_arguments.from, request.convertFrom)))
            throw TUsageError("--from 只能是 utf8、utf8-bom、gbk、utf16le 和 utf16be，用“,”分隔");
        // Given returns a bool, so != acts as an exclusive or: --find and --replace must come
        // together or not at all.
        if (Given(m_arguments, "find") != Given(m_arguments, "replace"))
            throw TUsageError("--find 和 --replace 要一起给出");
        if (request.findText.find_first_of("\r\n") != std::string::npos)
            throw TUsageError("--find 的文字不能含有换行");
    }
    // The folder is the last operand in all three forms.
    const std::string& folder = m_arguments.operands.back();
    if (const std::string problem = TaskFolderProblem(folder); !problem.empty())
        throw std::runtime_error(problem);
    // Opening the folder as a directory checks that it exists and can be read. A failure throws
    // with errno before anything else is set up.
    if (const TFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); !fd)
        throw TFileError("无法读取文件夹", folder, errno);
    // request.folder and m_taskFolder hold the absolute form, and m_shownFolder the form the user
    // typed. ShownPath swaps one for the other in printed paths.
    request.folder = AbsoluteFolder(folder);
    m_taskFolder = request.folder;
    m_shownFolder = AddTrailingSlash(folder);
    request.replaceText = m_arguments.replace;
    // A replace that would change nothing is refused. The one exception is a conversion without
    // --find, where both texts are empty.
    if (replace && request.replaceText == request.findText && !(convert && request.findText.empty()))
        throw TUsageError("替换文字不能与查找文字相同");
    request.maskString = MaskString(m_arguments);
    request.includeSubFolders = !Given(m_arguments, "no-subfolders");
    request.matchCase = Given(m_arguments, "match-case");
    request.regex = Given(m_arguments, "regex");
    request.wholeWord = Given(m_arguments, "whole-word");
    request.replaceReadOnly = Given(m_arguments, "read-only-files");
    if (Given(m_arguments, "encoding") && !EncodingKindOfOption(m_arguments.encoding, request.forcedKind))
        throw TUsageError("--encoding 只能是 auto、ansi、utf8、utf8-bom、utf16le 或 utf16be");
    // Each --exclude value is joined with "|", so --exclude=a --exclude='b|c' gives "a|b|c".
    for (const std::string& patterns : m_arguments.excludes)
        request.excludeNames += (request.excludeNames.empty() ? "" : "|") + patterns;
    if (const std::string problem = ExcludedNamesProblem(request.excludeNames); !problem.empty())
        throw TUsageError(problem);
    m_dryRun = Given(m_arguments, "dry-run");
    request.preview = m_dryRun;
    const bool diff = Given(m_arguments, "diff");
    // --diff writes multi-line diffs as records, which fits neither one JSON line per record nor
    // NUL-separated paths.
    if (diff && !m_dryRun)
        throw TUsageError("--diff 只能与 --dry-run 一起使用");
    if (diff && (m_json || Given(m_arguments, "null")))
        throw TUsageError("--diff 不能与 --json 或 -0 同时使用");
    // The pattern is checked before the logs folder is looked at and before any task starts.
    if (const std::optional<TPatternError> error = CheckTaskPattern(request))
        throw std::runtime_error(PatternErrorText(*error));
    return RunTask(request, LogsFolder(m_arguments));
}

int TCli::Apply()
{
    Operands(1, 1, "apply [选项] 任务");
    const std::string logs = LogsFolder(m_arguments);
    std::string error;
    const std::string folder = FindTaskLogFolder(logs, m_arguments.operands[0], error, true);
    if (folder.empty())
        throw std::runtime_error(error);
    // ApplyRequestOf yields nothing unless the folder holds a finished dry run. The folder named
    // in the request it returns is checked again, the same way Search checks a new one.
    const std::optional<TTaskRequest> request = ApplyRequestOf(folder);
    if (!request)
        throw std::runtime_error("“" + folder + "”不是一个已结束的预览替换任务（replace --dry-run）");
    if (const std::string problem = TaskFolderProblem(request->folder); !problem.empty())
        throw std::runtime_error(problem);
    // m_dryRun stays false for apply, so RunTask asks for confirmation before a replace and lists
    // cut-off writes.
    return RunTask(*request, logs);
}

int TCli::RunTask(const TTaskRequest& request, const std::string& logs)
{
    const bool replace = request.mode == pmReplace;
    const bool convert = IsConversion(request);
    const bool diff = Given(m_arguments, "diff");
    if (replace) {
        // A dry run writes nothing: nothing to ask.
        if (!m_dryRun
            && !Confirm("将在文件夹“" + request.folder + "”中进行：" + BuildTaskDescription(request)
                        + "\r是否继续？")) {
            Error("已取消，没有改写任何文件。");
            // Declining exits with 1, as if nothing was found, not with an error.
            return kNothing;
        }
        // Cut-off writes are listed only for tasks that may write files, and only after the user
        // has agreed.
        NoteCutOffWrites(logs);
    }

    // Calls that the task meant for the main thread queue here. RunUntil below runs them until
    // completed is set, and the dispatcher is removed again at the end, before mainThread goes out
    // of scope.
    TCallQueue mainThread;
    InstallMainThreadDispatcher(&mainThread);
    TStopSignals signals;
    TConsoleView view(&m_output);
    TTaskRun run(request, logs);
    run.SetProgramName(kProgram);
    run.SetView(&view);
    // The handler only asks the run to stop. The task then finishes its result pages and undo
    // record instead of being cut off.
    signals.SetHandler([&](int) {
        Error("正在停止，请稍候……");
        run.RequestStop();
    });
    // On the processing thread: a find or a dry run whose reader went away
    // has no more use; a replace goes on, its files matter more than its
    // list.
    run.SetRecordCallBack([&](const TResultRecord& record) {
        // With --diff, each file that would change is printed as its diff instead of its path.
        // Failed records still go on to PrintRecord.
        if (diff && record.outcome == TResultOutcome::Success) {
            // The file is read again for its changes: a dry run keeps
            // nothing of a file's new content.
            std::string problem;
            const std::string shown = ShownPath(record.path);
            const std::string changes = ReadUnifiedDiff(record.path, record.kind, request, problem, shown);
            if (changes.empty())
                Error(shown + "：" + problem);
            else if (!m_output.Record(std::string_view(changes).substr(0, changes.size() - 1)))
                run.RequestStop();
            return;
        }
        if (!PrintRecord(record) && (!replace || m_dryRun))
            run.RequestStop();
    });
    // When space runs short, the run asks whether to go on. With --yes or no terminal, only the
    // text before the last CR is printed and the answer is yes.
    run.SetRoomQuestionCallBack([&](std::uint64_t needed, std::uint64_t free) {
        const std::string question = BuildRoomQuestion(false, logs, needed, free);
        if (Given(m_arguments, "yes") || !InputIsTerminal()) {
            Error(ConsoleLines(question.substr(0, question.rfind('\r'))));
            return true;
        }
        return AskYesNo(m_output, question, &signals.ReceivedFlag());
    });
    bool completed = false;
    run.SetCheckCompletedCallBack([&] { completed = true; });
    run.Start();
    // Runs the calls queued for the main thread until the completion callback has set completed.
    mainThread.RunUntil([&] { return completed; });
    m_output.Progress({});
    m_output.Flush();

    const TTaskCounts counts = run.Counts();
    const std::string pageError = run.PageWriteError();
    // The JSON summary's state is failed when the run has an error, stopped when a stop was
    // requested, and complete otherwise. error carries the run's own error, or the page-write
    // error when there is none.
    if (m_json) {
        const bool stopped = run.StopRequested();
        m_output.JsonLine(TJsonObject("summary")
                              .Text("mode",
                                    !replace       ? "find"
                                        : m_dryRun ? "dry-run"
                                        : convert  ? "convert"
                                                   : "replace")
                              .Text("state",
                                    !run.Error().empty() ? "失败"
                                        : stopped        ? "已停止"
                                                         : "完成")
                              .Number("searched", counts.searched)
                              .Number("found", counts.found)
                              .Number("replaced", counts.replaced)
                              .Number("failed", counts.failed)
                              .Number("in_target", counts.inTarget)
                              .Number("elapsed_ms", run.ElapsedMilliseconds())
                              .Bytes("task", run.TaskLogFolder())
                              .Text("error", run.Error().empty() ? pageError : run.Error())
                              .Json());
        m_output.Flush();
    }
    // The plain summary and the log folder line are written in JSON mode too.
    Say(run.SummaryText());
    if (!pageError.empty())
        Error("结果页文件没有全部写入：" + pageError);
    m_output.Message("任务日志：" + run.TaskLogFolder());
    InstallMainThreadDispatcher(nullptr);
    signals.RaiseReceived();
    // With no error and no failures, replace, dry run and convert exit 0 or 1 by the replaced
    // count, and find exits 0 or 1 by the found count.
    if (!run.Error().empty() || !pageError.empty())
        return kError;
    // A find counts no failures of its own: its failed records tell.
    if (counts.failed > 0 || m_failedRecords > 0)
        return kSomeFailed;
    return (replace ? counts.replaced : counts.found) > 0 ? kFound : kNothing;
}

int TCli::Undo()
{
    // Any number of tasks may be named. The same task named twice, say by its name and by last, is
    // kept once, compared by folder.
    Operands(1, SIZE_MAX, "undo [选项] 任务...");
    const std::string logs = LogsFolder(m_arguments);
    std::vector<TTaskHistoryEntry> tasks;
    for (const std::string& task : m_arguments.operands) {
        std::string error;
        const std::string folder = FindTaskLogFolder(logs, task, error);
        if (folder.empty())
            throw std::runtime_error(error);
        TTaskHistoryEntry entry = ReadTaskHistoryEntry(folder);
        if (std::none_of(tasks.begin(), tasks.end(), [&](const auto& t) { return t.folder == entry.folder; }))
            tasks.push_back(std::move(entry));
    }
    // Newest first: a later task's files go back before an older task's.
    std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.name > b.name; });

    const std::vector<TTaskHistoryEntry> history = ListTaskHistory(logs);
    std::string question;
    // CheckUndos sees every chosen task and the whole history, and returns one check per task in
    // the same order. Any error stops here, before a file is touched.
    const std::vector<TUndoCheck> checks = CheckUndos(tasks, history);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const TTaskHistoryEntry& task = tasks[i];
        if (!checks[i].error.empty())
            throw std::runtime_error("任务 " + task.name + "：" + checks[i].error);
        question += "任务 " + task.name + "（" + BuildTaskDescription(task.record.request) + "）：\r"
            + BuildUndoCheckText(checks[i]) + "\r";
    }
    // With --yes or no terminal, the checks are printed without their final CR and the undo goes
    // ahead without a question.
    if (InputIsTerminal() && !Given(m_arguments, "yes")) {
        if (!Confirm(question + (tasks.size() > 1 ? "确定要撤销这些任务吗？" : "确定要撤销这个任务吗？"))) {
            Error("已取消，没有恢复任何文件。");
            return kNothing;
        }
    } else {
        Say(question.substr(0, question.size() - 1));
    }
    NoteCutOffWrites(logs);

    TCallQueue mainThread;
    InstallMainThreadDispatcher(&mainThread);
    TStopSignals signals;
    TUndoCounts total;
    bool error = false;
    // Tasks run one after another, each with its own view and undo object. The signal and room
    // handlers are set again for each task, so they always refer to the current undo.
    for (const TTaskHistoryEntry& task : tasks) {
        TConsoleView view(&m_output, true);
        TThreadUndo undo(task.folder);
        undo.SetView(&view);
        signals.SetHandler([&](int) {
            Error("正在停止，请稍候……");
            undo.RequestStop();
        });
        undo.SetRoomQuestionCallBack([&](std::uint64_t needed, std::uint64_t free) {
            const std::string text = BuildRoomQuestion(true, logs, needed, free);
            if (Given(m_arguments, "yes") || !InputIsTerminal()) {
                Error(ConsoleLines(text.substr(0, text.rfind('\r'))));
                return true;
            }
            return AskYesNo(m_output, text, &signals.ReceivedFlag());
        });
        bool completed = false;
        undo.SetCheckCompletedCallBack([&] { completed = true; });
        const std::uint32_t start = MonotonicMilliseconds();
        undo.Start();
        mainThread.RunUntil([&] { return completed; });
        // WaitFor and one more ProcessPending come after completion, so nothing the undo queued is
        // left unrun when its outcomes are read.
        undo.WaitFor();
        mainThread.ProcessPending();
        m_output.Progress({});
        // The time is measured around the whole undo, including any room question.
        const std::int32_t elapsed = ElapsedMilliseconds(start, MonotonicMilliseconds());

        for (const TUndoFileOutcome& outcome : undo.Outcomes()) {
            // As the task's records name the file.
            const std::string path = RecordPathOf(outcome.path, task.record.root, task.record.request.folder);
            // Any outcome other than the three named ones is reported as a failed restore.
            const char* result = outcome.outcome == TResultOutcome::Restored ? "已恢复"
                : outcome.outcome == TResultOutcome::Unchanged               ? "无需恢复"
                : outcome.outcome == TResultOutcome::Changed                 ? "已被修改"
                                                                             : "恢复失败";
            if (m_json)
                m_output.JsonLine(TJsonObject("undo")
                                      .Bytes("task", task.folder)
                                      .Bytes("path", path)
                                      .Text("result", result)
                                      .Text("reason", outcome.reason)
                                      .Json());
            else if (outcome.outcome == TResultOutcome::Restored)
                m_output.Record(path);
            else if (outcome.outcome != TResultOutcome::Unchanged)
                Error(std::string(result) + "：" + path + "：" + outcome.reason);
        }
        const TUndoCounts counts = undo.Counts();
        if (m_json)
            m_output.JsonLine(TJsonObject("summary")
                                  .Text("mode", "undo")
                                  .Bytes("task", task.folder)
                                  .Text("state",
                                        !undo.Error().empty()      ? "失败"
                                            : undo.StopRequested() ? "已停止"
                                                                   : "完成")
                                  .Number("restored", counts.restored)
                                  .Number("changed", counts.changed)
                                  .Number("failed", counts.failed)
                                  .Number("unchanged", counts.unchanged)
                                  .Number("unreadable", counts.unreadable)
                                  .Number("elapsed_ms", elapsed)
                                  .Bytes("result_file", undo.ResultFile())
                                  .Text("error", undo.Error())
                                  .Json());
        m_output.Flush();
        Say("任务 " + task.name + "："
            + BuildUndoSummaryText(undo.StopRequested(), counts, elapsed, undo.Error(), undo.JournalDamage()));
        if (!undo.ResultFile().empty())
            m_output.Message("撤销结果：" + undo.ResultFile());
        error = error || !undo.Error().empty();
        total.restored += counts.restored;
        // Unreadable files count as failures for the exit status.
        total.failed += counts.failed + counts.unreadable;
        // A stop ends the loop, so the older tasks after this one are not undone.
        if (undo.StopRequested())
            break;
    }
    InstallMainThreadDispatcher(nullptr);
    signals.RaiseReceived();
    if (error)
        return kError;
    if (total.failed > 0)
        return kSomeFailed;
    return total.restored > 0 ? kFound : kNothing;
}

int TCli::Recover()
{
    Operands(0, 0, "recover [选项]");
    const std::string logs = LogsFolder(m_arguments);
    const TRecoveryScan scan = ScanInterruptedWrites(logs);
    if (const std::string notice = BuildRecoveryNotice(scan); !notice.empty())
        Say(notice);
    // Journal problems or unavailable entries give exit 3 even when every listed file comes back.
    const bool whole = scan.journalProblems.empty() && scan.unavailable.empty();
    TRecoveryResult result;
    // With nothing interrupted, result stays empty and no question is asked. Declining the
    // question exits with 1.
    if (scan.interrupted.empty()) {
        m_output.Message("没有需要恢复的文件。");
    } else if (!Confirm(BuildRecoveryQuestion(scan))) {
        Error("已取消，没有恢复任何文件。");
        return kNothing;
    } else {
        result = RecoverInterruptedWrites(scan.interrupted);
        Say(BuildRecoveryReport(result));
    }
    // The arrays are joined as in TaskJson. Skipped paths go in as bytes, and failures as strings.
    // Journal problems and unavailable entries share one array.
    if (m_json) {
        std::string skipped = "[", failures = "[";
        for (const std::string& path : result.skipped)
            skipped += (skipped.size() > 1 ? "," : "") + JsonBytes(path);
        for (const std::string& failure : result.failures)
            failures += (failures.size() > 1 ? "," : "") + JsonString(failure);
        std::string problems = "[";
        for (const std::string& problem : scan.journalProblems)
            problems += (problems.size() > 1 ? "," : "") + JsonString(problem);
        for (const std::string& problem : scan.unavailable)
            problems += (problems.size() > 1 ? "," : "") + JsonString(problem);
        m_output.JsonLine(TJsonObject("summary")
                              .Text("mode", "recover")
                              .Number("interrupted", static_cast<std::int64_t>(scan.interrupted.size()))
                              .Number("restored", result.restored)
                              .Raw("skipped", skipped + "]")
                              .Raw("failures", failures + "]")
                              .Raw("problems", problems + "]")
                              .Json());
    }
    m_output.Flush();
    if (!whole || !result.failures.empty())
        return kSomeFailed;
    return result.restored > 0 ? kFound : kNothing;
}

int TCli::History()
{
    Operands(0, 1, "history [选项] [筛选文字]");
    const std::string logs = LogsFolder(m_arguments);
    const std::string filter = m_arguments.operands.empty() ? std::string() : m_arguments.operands[0];
    int listed = 0;
    for (const TTaskHistoryEntry& entry : ListTaskHistory(logs)) {
        if (!HistoryEntryMatches(entry, filter))
            continue;
        // An entry is counted before it is printed, so the first failed print still counts toward
        // exit 0. The failed print also ends the listing.
        ++listed;
        if (!(m_json ? m_output.JsonLine(TaskJson(entry)) : m_output.Record(TaskLine(entry))))
            break;
    }
    m_output.Flush();
    return listed > 0 ? kFound : kNothing;
}

int TCli::Show()
{
    Operands(1, 1, "show [选项] 任务");
    const std::string logs = LogsFolder(m_arguments);
    std::string error;
    const std::string folder = FindTaskLogFolder(logs, m_arguments.operands[0], error);
    if (folder.empty())
        throw std::runtime_error(error);
    const TTaskHistoryEntry entry = ReadTaskHistoryEntry(folder);
    const TTaskRecord& record = entry.record;
    if (m_json) {
        m_output.JsonLine(TaskJson(entry));
    } else {
        std::string text = "任务：" + entry.name + "（" + entry.folder + "）\r状态：" + TaskStateName(entry.state);
        text += "\r操作：" + OneLine(BuildTaskDescription(record.request));
        text += "\r文件路径：" + OneLine(record.request.folder) + (entry.folderGuessed ? "（推测）" : "");
        if (record.started)
            text += "\r开始：" + FormatLocalTime(record.started)
                + (record.program.empty() ? "" : "（" + record.program + "）");
        if (record.ended)
            text += "\r结束：" + FormatLocalTime(record.endedAt) + "，" + RunEndName(record.end) + "，用时 "
                + Seconds(record.elapsedMilliseconds) + (record.error.empty() ? "" : "，" + record.error);
        text += "\r总共搜索文件：" + std::to_string(record.counts.searched) + "个，找到匹配文件："
            + std::to_string(entry.recordCount) + "个";
        if (record.request.mode == pmReplace)
            text += "，成功替换文件：" + std::to_string(record.counts.replaced) + "个，替换失败文件："
                + std::to_string(record.counts.failed) + "个";
        for (std::size_t i = 0; i < record.undos.size(); ++i) {
            const TUndoRecord& undo = record.undos[i];
            text += "\r撤销 " + std::to_string(i + 1) + "："
                + (undo.started ? FormatLocalTime(undo.started) + "，" : "") + RunEndName(undo.end) + "，成功恢复 "
                + std::to_string(undo.counts.restored) + " 个，已被修改 " + std::to_string(undo.counts.changed)
                + " 个，恢复失败 " + std::to_string(undo.counts.failed) + " 个（" + undo.resultFile + "）";
        }
        if (!entry.note.empty())
            text += "\r备注：" + entry.note;
        Say(text);
    }
    int records = 0;
    // Pages run from 1 to pageCount. A page that cannot be read is reported and skipped, and the
    // pages after it still print.
    for (std::int32_t page = 1; page <= entry.pageCount; ++page) {
        std::vector<std::string> lines;
        try {
            lines = ReadResultPage(folder, page);
        } catch (const TFileError& pageError) {
            Error(pageError.what());
            continue;
        }
        for (const std::string& line : lines) {
            // Each line is parsed by the task's mode and turned back into a TResultRecord, so
            // PrintRecord prints it as it did during the run. atoi yields 0 for a number that does
            // not parse.
            const TResultLineFields fields = ParseResultLine(line, record.request.mode);
            TResultRecord result;
            result.number = std::atoi(fields.number.c_str());
            result.path = fields.path;
            result.kind = EncodingKindOfName(fields.encoding);
            result.outcome = fields.outcome;
            result.reason = fields.reason;
            ++records;
            // A failed print ends the listing. records was counted first, so the status here is
            // always 0.
            if (!PrintRecord(result))
                return records > 0 ? kFound : kNothing;
        }
    }
    m_output.Flush();
    return records > 0 ? kFound : kNothing;
}

int TCli::Run()
{
    if (Given(m_arguments, "json") && Given(m_arguments, "null"))
        throw TUsageError("-0 和 --json 不能同时使用");
    // Every given option must belong to the subcommand. For example, --diff with find is refused
    // because its bit set holds only cmReplace.
    for (const std::string& name : m_arguments.given) {
        const TOptionSpec* option = FindLong(name);
        if ((option->commands & m_arguments.command) == 0)
            throw TUsageError("选项 --" + name + " 不能用于 " + m_arguments.commandName);
    }
    switch (m_arguments.command) {
    case cmFind: return Search(false);
    case cmReplace: return Search(true);
    case cmApply: return Apply();
    // convert shares Search(true) with replace, and Search tells them apart by command.
    case cmConvert: return Search(true);
    case cmUndo: return Undo();
    case cmRecover: return Recover();
    case cmHistory: return History();
    case cmShow: return Show();
    }
    // Not reached for any command Parse can set, since RunCli returns before this when command is
    // 0.
    return kError;
}

} // namespace

int RunCli(int argc, char** argv)
{
    // As the window program does: upper-casing follows the user's locale,
    // and the limit of open files is raised for the files in flight.
    std::setlocale(LC_ALL, "");
    RaiseOpenFileLimit();
    // A reader of standard output that goes away is noticed at the next
    // write, which then fails: the task still ends as it should.
    std::signal(SIGPIPE, SIG_IGN);
    TArguments arguments;
    // Parse errors are reported here, before --help is looked at, so an unknown option fails even
    // next to --help.
    try {
        arguments = Parse(argc, argv);
    } catch (const TUsageError& error) {
        std::fprintf(stderr, "%s: %s\n用法见 zerafin-cli --help。\n", kProgram, error.what());
        return kError;
    }
    // --help and --version take effect even without a subcommand, and before options are checked
    // against one.
    if (arguments.given.count("help")) {
        std::fputs(kHelp, stdout);
        // A failed flush, as on a closed pipe, gives exit 2.
        return std::fflush(stdout) == 0 ? kFound : kError;
    }
    if (arguments.given.count("version"))
        return PrintVersion(kProgram) == 0 ? kFound : kError;
    if (arguments.command == 0) {
        std::fprintf(stderr,
                     "%s: 缺少子命令（find、replace、apply、convert、undo、recover、history 或 show）\n用法见 "
                     "zerafin-cli --help。\n",
                     kProgram);
        return kError;
    }
    TCli cli(std::move(arguments));
    // Every exception from Run ends in exit 2. Usage errors add the pointer to --help, running out
    // of memory gets its own message, and any other std::exception prints its what() text.
    // Standard output is flushed first, so its records come out before the error.
    try {
        return cli.Run();
    } catch (const TUsageError& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n用法见 zerafin-cli --help。\n", kProgram, error.what());
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: 内存不足\n", kProgram);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
    }
    return kError;
}
