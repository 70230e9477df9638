/*
 * Writes, reads and extends a task's record file: an INI-like text of a [Task] section, an [End]
 * section once the run has ended, and [Undo N] sections numbered from 1. TRecordWriter builds the
 * bytes in order. TRecordFile parses them into a map of sections, and TRecordReader draws typed
 * values from one section while noting anything missing or malformed, which ReadTaskRecord turns
 * into a Whole, Damaged or Missing status. Text values go through EscapeRecordText and
 * UnescapeRecordText, so they stay on one line and keep blanks at their ends. TTaskRecordKeeper
 * writes the record when a run begins and ends, and holds an exclusive flock on the folder in
 * between, which TaskLogFolderInUse probes with a shared lock.
 */
#include "u_task_record.h"

#include "common/tuvik_about.h"
#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "common/tuvik_utf8.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>

namespace {

constexpr const char* kTaskSection = "Task";
constexpr const char* kEndSection = "End";
// ReadTaskRecord marks any other Format value as damaged.
constexpr const char* kFormat = "1";

// Readers look these up from 1 upward and stop at the first number that is missing.
std::string UndoSection(std::size_t number)
{
    return "Undo " + std::to_string(number);
}

struct TEncodingOption
{
    const char* name;
    TEncodingKind kind;
};
// "auto" stands for no forced kind (ekNone). These names are the Encoding values of the Task
// section.
constexpr TEncodingOption kEncodingOptions[] = {
    {"auto", ekNone},      {"ansi", ekAnsi},       {"utf8-bom", ekUtf8Bom},
    {"utf8", ekUtf8NoBom}, {"utf16be", ekUtf16BE}, {"utf16le", ekUtf16LE},
};

// The lines of a record file, written in order.
class TRecordWriter
{
public:
    // The blank line goes only between sections, never before the first.
    void Section(const std::string& name)
    {
        if (!m_bytes.empty())
            m_bytes += '\n';
        m_bytes += "[" + name + "]\n";
    }
    // Only Text escapes its value; Raw writes it as given, so Raw is used for fixed names and
    // numbers.
    void Text(const char* name, std::string_view value) { Raw(name, EscapeRecordText(value)); }
    void Number(const char* name, std::int64_t value) { Raw(name, std::to_string(value)); }
    void Flag(const char* name, bool value) { Raw(name, value ? "1" : "0"); }
    // Writes two entries, "Started" and "StartedEpoch"; TRecordReader::Time reads only the Epoch
    // one.
    void Time(const char* name, std::time_t value)
    {
        // People read the local time; the program reads the seconds.
        Raw(name, FormatLocalTime(value));
        Raw((std::string(name) + "Epoch").c_str(), std::to_string(static_cast<std::int64_t>(value)));
    }
    void Raw(const char* name, const std::string& value) { m_bytes += std::string(name) + "=" + value + "\n"; }
    const std::string& Bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

// Writes the same names that ReadUndo reads; their order does not matter to the reader, which
// looks entries up by name.
void WriteUndo(TRecordWriter& out, const TUndoRecord& undo)
{
    out.Time("Started", undo.started);
    out.Time("Ended", undo.ended);
    out.Number("Milliseconds", undo.elapsedMilliseconds);
    out.Number("Restored", undo.counts.restored);
    out.Number("Changed", undo.counts.changed);
    out.Number("Failed", undo.counts.failed);
    out.Number("Unchanged", undo.counts.unchanged);
    out.Number("Unreadable", undo.counts.unreadable);
    out.Raw("Outcome", RunEndName(undo.end));
    out.Text("Error", undo.error);
    out.Text("ResultFile", undo.resultFile);
}

// A record file as read: its sections' entries, by name. Blanks around
// names and values are dropped (the values' own blanks are escaped), so
// that a file edited by hand reads too; the last of two entries of a name
// counts.
struct TRecordFile
{
    // std::less<> lets Find look sections and names up by string_view without building a
    // std::string.
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sections;

    // Entries before the first header have no section and are dropped, as are lines without "=".
    // Two headers of one name merge into one map, with the later entries winning.
    void Parse(std::string_view bytes)
    {
        std::map<std::string, std::string, std::less<>>* section = nullptr;
        while (!bytes.empty()) {
            const std::size_t end = bytes.find('\n');
            // Trim also drops a trailing CR, so a file with CR LF line ends reads the same.
            std::string_view line = Trim(bytes.substr(0, end));
            bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
            if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
                section = &sections[std::string(Trim(line.substr(1, line.size() - 2)))];
                continue;
            }
            const std::size_t equals = line.find('=');
            if (section && equals != std::string_view::npos)
                (*section)[std::string(Trim(line.substr(0, equals)))] = std::string(Trim(line.substr(equals + 1)));
        }
    }
    // The pointer points into the map and stays valid only while this TRecordFile lives and is not
    // parsed again.
    const std::string* Find(std::string_view section, std::string_view name) const
    {
        const auto found = sections.find(section);
        if (found == sections.end())
            return nullptr;
        const auto entry = found->second.find(name);
        return entry == found->second.end() ? nullptr : &entry->second;
    }

    // A CR is trimmed only at the end, where a CR LF line end leaves it.
    static std::string_view Trim(std::string_view text)
    {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
            text.remove_suffix(1);
        return text;
    }
};

// Reads the values of one section, noting whatever is missing or damaged.
class TRecordReader
{
public:
    // Keeps a reference to the file, which must outlive the reader.
    TRecordReader(const TRecordFile& file, std::string section)
        : m_file(file)
        , m_section(std::move(section))
    {
    }

    bool Has(const char* name) const { return m_file.Find(m_section, name) != nullptr; }
    // A missing entry counts as damage, so callers that accept its absence check Has first.
    std::string Raw(const char* name)
    {
        const std::string* value = m_file.Find(m_section, name);
        if (!value) {
            m_damaged = true;
            return {};
        }
        return *value;
    }
    // On a bad escape it returns the raw value, so the text still shows something while the damage
    // is noted.
    std::string Text(const char* name)
    {
        const std::string value = Raw(name);
        std::optional<std::string> text = UnescapeRecordText(value);
        if (!text)
            m_damaged = true;
        return text.value_or(value);
    }
    // Trailing characters make the value damaged: "12x" gives 12 and damage. An out-of-range or
    // empty value leaves the number at 0, since from_chars writes nothing on failure.
    template <typename T>
    T Number(const char* name)
    {
        const std::string value = Raw(name);
        T number{};
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (error != std::errc() || end != value.data() + value.size() || value.empty())
            m_damaged = true;
        return number;
    }
    // Any value other than "0" or "1" is damaged and reads as false.
    bool Flag(const char* name)
    {
        const std::string value = Raw(name);
        if (value != "0" && value != "1")
            m_damaged = true;
        return value == "1";
    }
    // Reads only the Epoch entry; the local-time text written beside it is for people.
    std::time_t Time(const char* name)
    {
        return static_cast<std::time_t>(Number<std::int64_t>((std::string(name) + "Epoch").c_str()));
    }
    // An unknown outcome is damaged and reads as Completed.
    TRunEnd End(const char* name)
    {
        const std::string value = Raw(name);
        for (const TRunEnd end : {TRunEnd::Completed, TRunEnd::Stopped, TRunEnd::Failed})
            if (value == RunEndName(end))
                return end;
        m_damaged = true;
        return TRunEnd::Completed;
    }
    bool Damaged() const { return m_damaged; }

private:
    const TRecordFile& m_file;
    const std::string m_section;
    bool m_damaged = false;
};

// A record file holds a few lines a task and an undo: one bigger than this
// is no record of this program.
constexpr std::size_t kRecordReadLimit = std::size_t{1} << 20;

// The record file's bytes; false when it cannot be read (or is too big).
bool ReadRecordBytes(const std::string& path, std::string& bytes)
{
    try {
        TFileReader reader(path);
        // Checks the size first, so an oversized file is never read into memory.
        if (static_cast<std::uint64_t>(reader.Stat().st_size) > kRecordReadLimit)
            return false;
        reader.ReadAll(bytes);
        // Checked again because ReadAll can return more bytes than the earlier stat reported.
        return bytes.size() <= kRecordReadLimit;
    } catch (const TFileError&) {
        return false;
    }
}

// Mirrors WriteUndo name for name; any entry missing or malformed marks the reader damaged.
TUndoRecord ReadUndo(TRecordReader& in)
{
    TUndoRecord undo;
    undo.started = in.Time("Started");
    undo.ended = in.Time("Ended");
    undo.elapsedMilliseconds = in.Number<std::int32_t>("Milliseconds");
    undo.counts.restored = in.Number<std::int32_t>("Restored");
    undo.counts.changed = in.Number<std::int32_t>("Changed");
    undo.counts.failed = in.Number<std::int32_t>("Failed");
    undo.counts.unchanged = in.Number<std::int32_t>("Unchanged");
    undo.counts.unreadable = in.Number<std::int32_t>("Unreadable");
    undo.end = in.End("Outcome");
    undo.error = in.Text("Error");
    undo.resultFile = in.Text("ResultFile");
    return undo;
}

std::string RecordPath(const std::string& taskLogFolder)
{
    return AddTrailingSlash(taskLogFolder) + kTaskRecordName;
}

// Accepts both cases, though EscapeRecordText writes only upper-case digits.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// These texts are written as Outcome and matched by TRecordReader::End, so changing one makes
// records already written read as damaged.
const char* RunEndName(TRunEnd end)
{
    switch (end) {
    case TRunEnd::Completed: return "完成";
    case TRunEnd::Stopped: return "已停止";
    case TRunEnd::Failed: return "失败";
    }
    return "";
}

// Walks the text one UTF-8 character at a time. Valid characters are copied whole, while each byte
// that does not decode (length 0), each control character and DEL, and a blank at either end is
// written as "\xHH". A backslash is doubled and LF, CR and tab become "\n", "\r" and "\t", so " a"
// becomes "\x20a".
std::string EscapeRecordText(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    const auto* bytes = reinterpret_cast<const tuvik_utf8::uchar*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        char32_t cp = 0;
        const int length = tuvik_utf8::DecodeChar(bytes + i, text.size() - i, cp);
        // Blanks at either end would be trimmed away when read.
        const bool edgeBlank = c == ' ' && (i == 0 || i + 1 == text.size());
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (length == 0 || cp < 0x20 || cp == 0x7F || edgeBlank) {
            escaped += "\\x";
            escaped += kHex[static_cast<unsigned char>(c) >> 4];
            escaped += kHex[static_cast<unsigned char>(c) & 0xF];
            i += 1;
            continue;
        } else {
            escaped.append(text.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
            continue;
        }
        // Each two-character escape above stands for one input byte.
        i += 1;
    }
    return escaped;
}

// Returns nullopt for a lone backslash at the end, an unknown escape letter, or "\x" without two
// hex digits after it.
std::optional<std::string> UnescapeRecordText(std::string_view value)
{
    std::string text;
    text.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            text += value[i];
            continue;
        }
        if (++i == value.size())
            return std::nullopt;
        switch (value[i]) {
        case '\\': text += '\\'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'x': {
            // For "\x41", i is 1 and the size 4, so 3 < 4 and both digits are present; "\x4" fails
            // here.
            if (i + 2 >= value.size() || HexValue(value[i + 1]) < 0 || HexValue(value[i + 2]) < 0)
                return std::nullopt;
            text += static_cast<char>(HexValue(value[i + 1]) * 16 + HexValue(value[i + 2]));
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return text;
}

// The first option with that kind wins; a kind not listed gives "auto".
const char* EncodingOptionName(TEncodingKind forcedKind)
{
    for (const TEncodingOption& option : kEncodingOptions)
        if (option.kind == forcedKind)
            return option.name;
    return "auto";
}

namespace {

// The order here is the order ConvertSourcesText lists kinds in. ekAnsi is named "gbk" here, not
// "ansi" as in kEncodingOptions.
constexpr TEncodingOption kConvertTargets[] = {
    {"utf8", ekUtf8NoBom}, {"utf8-bom", ekUtf8Bom}, {"gbk", ekAnsi}, {"utf16le", ekUtf16LE}, {"utf16be", ekUtf16BE},
};

// The kind that `options` name `name`; false when they name none.
template <std::size_t N>
bool KindNamed(const TEncodingOption (&options)[N], std::string_view name, TEncodingKind& kind)
{
    for (const TEncodingOption& option : options) {
        if (name == option.name) {
            kind = option.kind;
            return true;
        }
    }
    return false;
}

} // namespace

// A kind that is not listed gives "", which ConvertTargetOfName then rejects, so such a record
// reads back as damaged.
const char* ConvertTargetName(TEncodingKind kind)
{
    for (const TEncodingOption& option : kConvertTargets)
        if (option.kind == kind)
            return option.name;
    return "";
}

bool ConvertTargetOfName(std::string_view name, TEncodingKind& kind)
{
    return KindNamed(kConvertTargets, name, kind);
}

// `kinds` holds one bit per kind (1u << kind). Bits for ekAnsi and ekUtf8NoBom give "utf8,gbk",
// and bits of kinds that are not listed are dropped.
std::string ConvertSourcesText(std::uint32_t kinds)
{
    std::string text;
    for (const TEncodingOption& option : kConvertTargets) {
        if (kinds & (1u << option.kind))
            text.append(text.empty() ? "" : ",").append(option.name);
    }
    return text;
}

// An empty text, an empty item or a trailing comma fails, because "" names no kind. On failure
// `kinds` keeps the bits gathered so far.
bool ConvertSourcesOfText(std::string_view text, std::uint32_t& kinds)
{
    kinds = 0;
    for (;;) {
        const std::size_t comma = text.find(',');
        TEncodingKind kind = ekNone;
        if (!ConvertTargetOfName(text.substr(0, comma), kind))
            return false;
        kinds |= 1u << kind;
        if (comma == std::string_view::npos)
            return true;
        text.remove_prefix(comma + 1);
    }
}

bool EncodingKindOfOption(std::string_view name, TEncodingKind& forcedKind)
{
    return KindNamed(kEncodingOptions, name, forcedKind);
}

std::string FormatLocalTime(std::time_t time)
{
    std::tm local{};
    localtime_r(&time, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Rewrites the whole file each time from the in-memory record, including every undo it holds,
// through WriteFileReplacing.
void WriteTaskRecord(const std::string& taskLogFolder, const TTaskRecord& record)
{
    const TTaskRequest& request = record.request;
    TRecordWriter out;
    out.Section(kTaskSection);
    out.Raw("Format", kFormat);
    out.Text("Program", record.program);
    out.Raw("Mode", request.mode == pmReplace ? "replace" : "find");
    out.Text("Folder", request.folder);
    out.Text("Root", record.root);
    out.Raw("Encoding", EncodingOptionName(request.forcedKind));
    out.Text("Find", request.findText);
    out.Text("Replace", request.replaceText);
    out.Text("Masks", request.maskString);
    out.Flag("SubFolders", request.includeSubFolders);
    out.Flag("MatchCase", request.matchCase);
    out.Flag("Regex", request.regex);
    out.Flag("WholeWord", request.wholeWord);
    out.Flag("ReadOnlyFiles", request.replaceReadOnly);
    // Added later: a record without them reads as a task without them.
    if (!request.excludeNames.empty())
        out.Text("Exclude", request.excludeNames);
    if (request.preview)
        out.Flag("Preview", true);
    if (!request.previewFolder.empty())
        out.Text("PreviewFolder", request.previewFolder);
    // A conversion stays Mode=replace, which it is to everything that
    // rewrites, journals and undoes: a reader that knows no conversion
    // lists it as a replace and can undo it.
    if (IsConversion(request)) {
        out.Raw("ConvertTo", ConvertTargetName(request.convertTo));
        if (request.convertFrom != 0)
            out.Raw("ConvertFrom", ConvertSourcesText(request.convertFrom));
    }
    out.Time("Started", record.started);
    // The End section is written only once the run has ended; ReadTaskRecord takes the presence of
    // its Outcome as the sign of that.
    if (record.ended) {
        out.Section(kEndSection);
        out.Time("Ended", record.endedAt);
        out.Number("Searched", record.counts.searched);
        out.Number("Found", record.counts.found);
        out.Number("Replaced", record.counts.replaced);
        out.Number("Failed", record.counts.failed);
        // InTarget is written only for conversions, and the reader treats it as optional.
        if (IsConversion(request))
            out.Number("InTarget", record.counts.inTarget);
        out.Number("Milliseconds", record.elapsedMilliseconds);
        out.Raw("Outcome", RunEndName(record.end));
        out.Text("Error", record.error);
    }
    for (std::size_t i = 0; i < record.undos.size(); ++i) {
        out.Section(UndoSection(i + 1));
        WriteUndo(out, record.undos[i]);
    }
    WriteFileReplacing(RecordPath(taskLogFolder), out.Bytes());
}

// The record is reset first, so on every early return it holds only defaults.
TRecordStatus ReadTaskRecord(const std::string& taskLogFolder, TTaskRecord& record)
{
    record = TTaskRecord{};
    const std::string path = RecordPath(taskLogFolder);
    struct stat st
    {
    };
    // Only ENOENT means missing. Any other lstat failure goes on to the read, which reports
    // Damaged if the file cannot be read.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return TRecordStatus::Missing;
    std::string bytes;
    if (!ReadRecordBytes(path, bytes))
        return TRecordStatus::Damaged;
    TRecordFile file;
    file.Parse(bytes);
    bool damaged = false;

    TRecordReader task(file, kTaskSection);
    // The Task section counts only when it has Mode; without Mode its other entries are not read.
    const bool hasTask = task.Has("Mode");
    if (hasTask) {
        TTaskRequest& request = record.request;
        damaged = task.Raw("Format") != kFormat;
        record.program = task.Text("Program");
        const std::string mode = task.Raw("Mode");
        damaged = damaged || (mode != "find" && mode != "replace");
        // A mode that is neither "find" nor "replace" is damaged and reads as find.
        request.mode = mode == "replace" ? pmReplace : pmFind;
        request.folder = task.Text("Folder");
        record.root = task.Text("Root");
        damaged = damaged || !EncodingKindOfOption(task.Raw("Encoding"), request.forcedKind);
        request.findText = task.Text("Find");
        request.replaceText = task.Text("Replace");
        request.maskString = task.Text("Masks");
        request.includeSubFolders = task.Flag("SubFolders");
        request.matchCase = task.Flag("MatchCase");
        request.regex = task.Flag("Regex");
        request.wholeWord = task.Flag("WholeWord");
        request.replaceReadOnly = task.Flag("ReadOnlyFiles");
        if (task.Has("Exclude"))
            request.excludeNames = task.Text("Exclude");
        if (task.Has("Preview"))
            request.preview = task.Flag("Preview");
        if (task.Has("PreviewFolder"))
            request.previewFolder = task.Text("PreviewFolder");
        // ConvertTo is valid only with Mode=replace and a known target. ConvertFrom is checked
        // only when present, and the || chain skips any check once damage is found.
        if (task.Has("ConvertTo"))
            damaged = damaged || request.mode != pmReplace
                || !ConvertTargetOfName(task.Raw("ConvertTo"), request.convertTo)
                || (task.Has("ConvertFrom") && !ConvertSourcesOfText(task.Raw("ConvertFrom"), request.convertFrom));
        record.started = task.Time("Started");
        damaged = damaged || task.Damaged();
    } else {
        damaged = true;
    }

    TRecordReader end(file, kEndSection);
    // Outcome decides whether the End section counts; once it does, a missing count marks the
    // record damaged.
    if (end.Has("Outcome")) {
        record.ended = true;
        record.endedAt = end.Time("Ended");
        record.counts.searched = end.Number<std::int32_t>("Searched");
        record.counts.found = end.Number<std::int32_t>("Found");
        record.counts.replaced = end.Number<std::int32_t>("Replaced");
        record.counts.failed = end.Number<std::int32_t>("Failed");
        if (end.Has("InTarget"))
            record.counts.inTarget = end.Number<std::int32_t>("InTarget");
        record.elapsedMilliseconds = end.Number<std::int32_t>("Milliseconds");
        record.end = end.End("Outcome");
        record.error = end.Text("Error");
        damaged = damaged || end.Damaged();
    }

    // Stops at the first gap: with sections Undo 1 and Undo 3, only Undo 1 is read.
    for (std::size_t number = 1;; ++number) {
        TRecordReader undo(file, UndoSection(number));
        if (!undo.Has("Outcome"))
            break;
        record.undos.push_back(ReadUndo(undo));
        damaged = damaged || undo.Damaged();
    }
    // A folder from before there were records gets one when it is undone:
    // its task is as unknown as without one.
    if (!hasTask && !record.ended && !record.undos.empty() && file.sections.count(kTaskSection) == 0)
        return TRecordStatus::Missing;
    return damaged ? TRecordStatus::Damaged : TRecordStatus::Whole;
}

// Appends a section to the file's own bytes instead of rewriting it from a parsed TTaskRecord, so
// a damaged record keeps its content. Without a record file, the result holds only this undo,
// which ReadTaskRecord reports as Missing.
void AddUndoToTaskRecord(const std::string& taskLogFolder, const TUndoRecord& undo)
{
    const std::string path = RecordPath(taskLogFolder);
    std::string bytes;
    struct stat st
    {
    };
    // A record that exists but cannot be read throws rather than being replaced by one holding
    // only this undo.
    if (::lstat(path.c_str(), &st) == 0 && !ReadRecordBytes(path, bytes))
        throw TFileError("无法写入文件", path, "任务记录无法读取");
    TRecordFile file;
    file.Parse(bytes);
    std::size_t number = 1;
    // Takes the lowest free number; with Undo 1 and Undo 3 present it takes 2, after which
    // ReadTaskRecord reads all three.
    while (file.sections.count(UndoSection(number)) != 0)
        ++number;
    // Ensures the new section starts on a line of its own.
    if (!bytes.empty() && bytes.back() != '\n')
        bytes += '\n';
    TRecordWriter out;
    out.Section(UndoSection(number));
    WriteUndo(out, undo);
    // Puts a blank line before the section, as TRecordWriter::Section does between sections.
    bytes += bytes.empty() ? out.Bytes() : "\n" + out.Bytes();
    WriteFileReplacing(path, bytes);
}

TTaskRecordKeeper::TTaskRecordKeeper(std::string taskLogFolder, TTaskRecord record)
    : m_taskLogFolder(std::move(taskLogFolder))
    , m_record(std::move(record))
{
}

// The folder is locked for the whole run. When open or flock fails, the run goes on without the
// lock and TaskLogFolderInUse reports the folder as not in use. Because the lock is taken before
// the first write, the record is never visible while the folder is unlocked.
void TTaskRecordKeeper::Begin(const std::string& root)
{
    m_lock.Reset(::open(m_taskLogFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (m_lock && ::flock(m_lock.Get(), LOCK_EX | LOCK_NB) != 0)
        m_lock.Reset();
    m_record.root = root;
    Write();
}

void TTaskRecordKeeper::End(const TTaskCounts& counts, bool stopped, const std::string& error,
                            const std::string& pageWriteError, std::int32_t elapsedMilliseconds)
{
    m_record.ended = true;
    m_record.endedAt = std::time(nullptr);
    m_record.counts = counts;
    m_record.elapsedMilliseconds = elapsedMilliseconds;
    // An error outranks a stop. A page write error only fills the error text when there is no run
    // error; it leaves the outcome alone.
    m_record.end = !error.empty() ? TRunEnd::Failed : stopped ? TRunEnd::Stopped : TRunEnd::Completed;
    m_record.error = error.empty() ? pageWriteError : error;
    Write();
    // Released only after the final write, so a reader that finds the folder unlocked also finds
    // the ended record.
    m_lock.Reset();
}

// Swallows every std::exception, so Begin and End never throw for a record that cannot be written.
void TTaskRecordKeeper::Write()
{
    try {
        WriteTaskRecord(m_taskLogFolder, m_record);
    } catch (const std::exception&) {
        // The task goes on; its pages and journal tell it.
    }
}

// True only when the shared lock is refused with EWOULDBLOCK, that is when an exclusive lock such
// as Begin's is held. A folder that cannot be opened, or any other flock error, gives false. While
// a probe holds its shared lock, a Begin on that folder gets no lock.
bool TaskLogFolderInUse(const std::string& taskLogFolder)
{
    const TFd fd(::open(taskLogFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    return fd && ::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}
