/*
 * Helpers for a search, replace or conversion task. They check and resolve the task folder, test a
 * file name against the extension mask, and map a journal's recorded path onto the current task
 * folder. They also build the Chinese texts for the task line, the disk-room question and the end
 * summary, and format times. TPickedBytes lets one thread wait until another calls Done before it
 * reads the byte total.
 */
#include "u_task.h"

#include "common/tuvik_file.h"
#include "common/tuvik_function.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

const std::string& OwnTemporaryPrefix()
{
    // A function-local static, so the prefix is built once on first use; later calls return the
    // same text.
    static const std::string prefix = TemporaryName(".zerafin-") + "-";
    return prefix;
}

std::string ResolveTaskFolder(const std::string& folder)
{
    std::string absolute = folder;
    // A relative path gets the working directory in front; if getcwd fails, the path stays
    // relative.
    if (absolute.empty() || absolute[0] != '/') {
        char* working = ::getcwd(nullptr, 0);
        if (working) {
            absolute = AddTrailingSlash(working) + absolute;
            std::free(working);
        }
    }
    // realpath resolves links, "." and ".."; when it fails, for instance for a path that does not
    // exist, the unresolved text is kept.
    if (char* real = ::realpath(absolute.c_str(), nullptr)) {
        absolute = real;
        std::free(real);
    }
    return AddTrailingSlash(absolute);
}

bool MaskPicks(std::string_view maskString, std::string_view name)
{
    // Only the last extension counts, in upper case: "a.tar.gz" gives the probe "*.GZ|", which is
    // found in the mask "*.TXT|*.GZ|". A name with no dot, or only a leading one such as
    // ".bashrc", gives "*|". The mask must already be upper case, with each entry ending in '|'.
    const std::size_t dot = name.rfind('.');
    std::string probe = "*";
    if (dot != std::string_view::npos && dot != 0)
        probe += name.substr(dot);
    AsciiUpperCaseInPlace(probe);
    probe += '|';
    return maskString.find(probe) != std::string_view::npos;
}

void TPickedBytes::Done()
{
    {
        // The flag is set under the mutex, so a Wait that has just checked its predicate cannot
        // miss the notify that follows.
        std::lock_guard lock(m_mutex);
        m_isDone = true;
    }
    m_done.notify_all();
}

std::uint64_t TPickedBytes::Wait()
{
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [this] { return m_isDone; });
    return m_bytes.load(std::memory_order_relaxed);
}

std::string TaskFolderProblem(const std::string& folder)
{
    // An empty text would become "/" once it ends in "/".
    if (folder.empty())
        return "没有指定文件路径，请给出要处理的文件夹";
    struct stat st
    {
    };
    // stat follows links, so a link to a folder is accepted. An empty result means the folder can
    // be used.
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return "文件路径不存在：" + folder;
        return "无法访问文件路径“" + folder + "”：" + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode))
        return "文件路径不是文件夹：" + folder;
    return {};
}

std::string RecordPathOf(const std::string& journalPath, const std::string& root, const std::string& folder)
{
    // The path is kept as it is when there is no root, the root equals the folder, or the path
    // lies outside the root. Otherwise the root prefix is swapped: root "/a/", folder "/b/" and
    // "/a/x.txt" give "/b/x.txt".
    if (root.empty() || root == folder || !journalPath.starts_with(root))
        return journalPath;
    return folder + journalPath.substr(root.size());
}

std::string BuildTaskDescription(const TTaskRequest& request)
{
    std::string line;
    if (IsConversion(request)) {
        line = std::string(request.preview ? "预览转换编码模式" : "转换编码模式") + ",转换为["
            + TTuvikTextEncoding::GetEncodingKindName(request.convertTo) + "]";
        if (request.convertFrom != 0) {
            line += ",只转换[";
            // convertFrom holds one bit per encoding kind, from ekAnsi to ekUtf16LE. Each chosen
            // kind is listed with a trailing '|'.
            for (int kind = ekAnsi; kind <= ekUtf16LE; ++kind) {
                if (request.convertFrom & (1u << kind))
                    line += TTuvikTextEncoding::GetEncodingKindName(static_cast<TEncodingKind>(kind)) + "|";
            }
            line += "]";
        }
        if (!request.findText.empty())
            line += ",查找[" + request.findText + "],替换为[" + request.replaceText + "]";
        line += ",扩展名[" + request.maskString + "]";
    } else if (request.mode == pmReplace)
        line = std::string(request.preview ? "预览替换模式" : "替换模式") + ",查找[" + request.findText + "],替换为["
            + request.replaceText + "],扩展名[" + request.maskString + "]";
    else
        line = "查找模式,查找[" + request.findText + "],扩展名[" + request.maskString + "]";
    line += request.includeSubFolders ? ",包含子目录" : ",不包含子目录";
    line += request.matchCase ? ",区分大小写" : ",不区分大小写";
    if (request.regex)
        line += ",正则表达式";
    if (request.wholeWord)
        line += ",全字匹配";
    if (request.mode == pmReplace && request.replaceReadOnly)
        line += ",替换只读文件";
    if (!request.excludeNames.empty())
        line += ",排除[" + request.excludeNames + "]";
    if (request.mode == pmReplace && !request.previewFolder.empty())
        line += ",只替换预览[" + request.previewFolder.substr(request.previewFolder.find_last_of('/') + 1)
            + "]中勾选的文件";
    return line;
}

std::string BuildRoomQuestion(bool undo, const std::string& logsFolder, std::uint64_t needed, std::uint64_t free)
{
    // Rounds up to whole megabytes: 1 byte gives 1, and 1048577 bytes give 2.
    auto megabytes = [](std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20); };
    std::string text = "日志文件夹“" + logsFolder + "”所在的磁盘只剩" + megabytes(free) + " MB，";
    text += undo ? "本次撤销" : "本次替换";
    text += "可能需要" + megabytes(needed)
        + " MB来保存原内容，也许放不下。\r放不下时，无法保存原内容的文件不会被改写（记为失败）。\r是否继续？";
    return text;
}

std::string FormatElapsedSeconds(std::int32_t milliseconds)
{
    // to_chars ignores the locale, unlike printf's "%.2f".
    char buffer[32];
    // Two fixed decimals: 1234 milliseconds give "1.23".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, milliseconds / 1000.0, std::chars_format::fixed,
                                      2);
    return std::string(buffer, result.ptr);
}

std::string BuildSummaryText(TProcessMode mode, bool stopped, const TTaskCounts& counts,
                             std::int32_t elapsedMilliseconds, const std::string& error, bool preview,
                             TEncodingKind convertTo)
{
    const char cr = '\r';
    // A preview only counts in replace mode, and a conversion is replace mode with a target
    // encoding.
    preview = preview && mode == pmReplace;
    const bool convert = mode == pmReplace && convertTo != ekNone;
    std::string text = convert ? (preview ? "[预览转换编码]" : "[转换编码]")
        : preview              ? "[预览替换]"
        : mode == pmReplace    ? "[替换文件]"
                               : "[查找文件]";
    if (!error.empty())
        text += "操作因错误而中止：" + error;
    else if (stopped)
        text += "操作已被用户停止，任务取消。";
    else
        text += preview ? "操作已完成，没有改写任何文件。" : "操作已完成。";
    text += cr;
    text += cr;
    text += "总共搜索文件：" + std::to_string(counts.searched) + "个。" + cr;
    if (convert) {
        text += "文本文件：" + std::to_string(counts.found) + "个。" + cr;
        text += (preview ? "可以转换文件：" : "成功转换文件：") + std::to_string(counts.replaced) + "个。" + cr;
        text += "已是目标编码：" + std::to_string(counts.inTarget) + "个。" + cr;
        text += (preview ? "无法转换文件：" : "拒绝转换文件：") + std::to_string(counts.failed) + "个。" + cr;
    } else {
        text += "找到匹配文件：" + std::to_string(counts.found) + "个。" + cr;
    }
    if (mode == pmReplace && !convert) {
        text += (preview ? "可以替换文件：" : "成功替换文件：") + std::to_string(counts.replaced) + "个。" + cr;
        text += (preview ? "无法替换文件：" : "替换失败文件：") + std::to_string(counts.failed) + "个。" + cr;
    }
    text += "总计耗费时间：" + FormatElapsedSeconds(elapsedMilliseconds) + "秒。";
    return text;
}

std::uint32_t MonotonicMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Truncating to 32 bits wraps about every 49.7 days. An unsigned subtraction of two readings
    // still gives the interval while it stays under that span.
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}
