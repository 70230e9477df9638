#include "u_thread_process.h"

#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "u_task_log.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace {

const std::string kSuccess = "成功";
const std::string kFailure = "失败";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Buffers that grew beyond this for one big file are given back afterwards.
constexpr std::size_t kKeptBufferBytes = std::size_t{16} << 20;

// Rewrites are flushed to disk in batches: one journal commit then serves
// many files. A batch ends at this many files or bytes, and with the walk.
constexpr std::size_t kPendingFiles = 64;
constexpr std::size_t kPendingBytes = std::size_t{32} << 20;

// A rewrite refused so that a file does not lose what it holds.
class TReplaceRefused : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The extension of a file name: from its last "." on; none when the only dot
// is the first character.
std::string_view NameExtension(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot);
}

// A failure reason fits in one field of a result line.
std::string FieldText(std::string text)
{
    for (char& c : text) {
        if (c == '|' || c == '\r' || c == '\n')
            c = ' ';
    }
    return text;
}

std::string FailureReason(const std::exception& error)
{
    if (const auto* fileError = dynamic_cast<const TFileError*>(&error))
        return FieldText("写入失败：" + fileError->Reason());
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return "内存不足";
    return FieldText(error.what());
}

void ReleaseIfBig(std::string& buffer)
{
    if (buffer.capacity() > kKeptBufferBytes)
        std::string().swap(buffer);
}

} // namespace

TThreadProcess::TThreadProcess(TProcessMode mode, std::string taskLogFolder, std::string folder,
                               TEncodingKind forcedKind, const std::string& findText, std::string replaceText,
                               const std::string& maskString, bool includeSubFolders, bool matchCase)
    : m_mode(mode)
    , m_taskLogFolder(std::move(taskLogFolder))
    , m_folder(std::move(folder))
    , m_forcedKind(forcedKind)
    , m_findText(matchCase ? findText : AsciiUpperCase(findText))
    , m_replaceText(std::move(replaceText))
    , m_maskString(AsciiUpperCase(maskString))
    , m_includeSubFolders(includeSubFolders)
    , m_matchCase(matchCase)
    , m_findHasLineBreak(findText.find_first_of("\r\n") != std::string::npos)
    , m_finder(m_findText, !matchCase)
{
    SetPriority(TThreadPriority::Highest);
    // A "?" in the text may come from an undecodable byte, and a line break
    // from CR LF: the bytes then prove nothing.
    if (m_findHasLineBreak || m_findText.find('?') != std::string::npos)
        return;
    auto prefilter = [this](TEncodingKind kind, std::optional<TTextFinder>& finder) {
        std::string bytes;
        if (TTuvikTextEncoding::GetTextEncoding(kind)->Encode(m_findText, bytes) == 0)
            finder.emplace(bytes, !m_matchCase);
    };
    prefilter(ekAnsi, m_gbkPrefilter);
    prefilter(ekUtf16LE, m_utf16lePrefilter);
    prefilter(ekUtf16BE, m_utf16bePrefilter);
}

TThreadProcess::~TThreadProcess()
{
    RequestStop();
    WaitFor();
}

const TTextFinder* TThreadProcess::PrefilterFor(TEncodingKind kind) const
{
    const std::optional<TTextFinder>& finder =
        kind == ekAnsi ? m_gbkPrefilter : kind == ekUtf16LE ? m_utf16lePrefilter : m_utf16bePrefilter;
    return finder ? &*finder : nullptr;
}

TTaskCounts TThreadProcess::Counts() const
{
    return TTaskCounts{m_searchedCount.load(std::memory_order_relaxed), m_foundCount.load(std::memory_order_relaxed),
                       m_replacedCount.load(std::memory_order_relaxed), m_failedCount.load(std::memory_order_relaxed)};
}

void TThreadProcess::Execute()
{
    m_searchedCount = 0;
    m_foundCount = 0;
    m_replacedCount = 0;
    m_failedCount = 0;
    m_recordNumber = 0;
    m_pageBuffer.clear();
    std::exception_ptr walkError;
    if (m_mode == pmReplace)
        m_committer = std::thread([this] { CommitterLoop(); });
    try {
        SearchFolder(m_folder);
    } catch (...) {
        walkError = std::current_exception(); // the task still ends as usual
    }
    if (m_committer.joinable()) {
        try {
            CommitPending();
        } catch (...) {
            if (!walkError)
                walkError = std::current_exception();
        }
        {
            std::lock_guard lock(m_commitMutex);
            m_commitEnd = true;
        }
        m_commitChanged.notify_all();
        m_committer.join();
    }
    m_pending.clear(); // if anything is left, its new files are removed
    if (!m_pageBuffer.empty())
        WritePage(m_pageCount.load(std::memory_order_relaxed));
    std::vector<std::string>().swap(m_pageBuffer);
    std::string().swap(m_bytes);
    std::string().swap(m_decoded.text);
    std::string().swap(m_newText);
    std::string().swap(m_encoded);

    // Everything for the view goes ahead of the completion call.
    m_channel->Flush();
    m_finished.store(true, std::memory_order_release);
    if (m_checkCompleted) {
        try {
            Synchronize(m_checkCompleted);
        } catch (const EThreadCallAborted&) {
            // the program is ending
        }
    }
    if (walkError)
        std::rethrow_exception(walkError);
}

void TThreadProcess::SearchFolder(const std::string& folderPath)
{
    TFolderWalk walk(m_stopRequest, m_includeSubFolders);
    walk.Run(folderPath, [this](const TWalkFile& file) { FileStep(file); });
}

void TThreadProcess::FileStep(const TWalkFile& file)
{
    const std::int32_t searched = m_searchedCount.load(std::memory_order_relaxed) + 1;
    m_searchedCount.store(searched, std::memory_order_relaxed);
    m_channel->SetProgressPosition(searched);

    std::string probe = "*";
    probe += NameExtension(file.name);
    AsciiUpperCaseInPlace(probe);
    probe += '|';
    if (m_maskString.find(probe) != std::string::npos)
        ProcessFile(m_mode, file.folderPath + file.name, file, m_forcedKind, m_matchCase);
    m_channel->FlushIfDue();
}

void TThreadProcess::ProcessFile(TProcessMode mode, const std::string& filePath, const TWalkFile& file,
                                 TEncodingKind forcedKind, bool matchCase)
{
    (void)matchCase; // the finder was made for it
    m_current = TResultRecord{};
    m_current.path = filePath;
    // Named pipes, sockets and devices are counted but never opened.
    if (!file.isRegular)
        return;
    bool found = false;
    try {
        std::optional<TFileReader> reader(std::in_place, file.dirFd, file.name, filePath);
        bool pendingAlready = false;
        if (mode == pmReplace) {
            std::lock_guard lock(m_commitMutex);
            pendingAlready = m_pendingOld.count({reader->Stat().st_dev, reader->Stat().st_ino}) != 0;
        }
        if (pendingAlready) {
            // Reached again while its rewrite waits: finish that first, so
            // that this name sees the file as it is now.
            reader.reset();
            CommitPending();
            m_current = TResultRecord{};
            m_current.path = filePath;
            reader.emplace(file.dirFd, file.name, filePath);
        }
        reader->ReadAll(m_bytes);
        const TEncodingKind kind =
            forcedKind != ekNone ? forcedKind : TTuvikTextEncoding::DetectEncodingKindOfBytes(m_bytes, file.name);
        if (kind < ekAnsi || kind > ekUtf16LE)
            return;
        m_current.kind = kind;

        // UTF-8 is searched in its own bytes: they hold the same lines as its
        // text, only with CR LF or CR where the text has LF, and a find text
        // without line breaks cannot tell the two apart.
        bool textReady = false;
        if ((kind == ekUtf8NoBom || kind == ekUtf8Bom) && !m_findHasLineBreak) {
            std::string_view raw(m_bytes);
            if (raw.starts_with(kUtf8Bom))
                raw.remove_prefix(kUtf8Bom.size());
            found = m_finder.Contains(raw);
        } else {
            const TTextFinder* prefilter = kind == ekUtf8NoBom || kind == ekUtf8Bom ? nullptr : PrefilterFor(kind);
            if (!prefilter || prefilter->Contains(m_bytes)) {
                DecodeText(m_bytes, *TTuvikTextEncoding::GetTextEncoding(kind), m_decoded);
                textReady = true;
                found = m_finder.Contains(m_decoded.text);
            }
        }
        if (found) {
            m_foundCount.store(m_foundCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            if (mode == pmReplace) {
                const struct stat& st = reader->Stat();
                TPendingRecord pending{m_current, std::nullopt, {st.st_dev, st.st_ino}};
                try {
                    pending.rewrite.emplace(ReplaceInFile(file, filePath, reader->Fd(), st, kind, textReady));
                    std::lock_guard lock(m_commitMutex);
                    m_pendingOld.insert(pending.old);
                    m_pendingBytes += static_cast<std::size_t>(st.st_size);
                } catch (const std::exception& error) {
                    pending.record.result = kFailure;
                    pending.record.reason = FailureReason(error);
                }
                m_pending.push_back(std::move(pending));
            } else {
                m_current.result = kSuccess;
            }
        }
    } catch (const std::exception&) {
        // A file that cannot be read is passed over without a record.
    }
    if (found && mode == pmFind)
        AddResultRecord(m_current);
    if (m_pending.size() >= kPendingFiles || m_pendingBytes >= kPendingBytes)
        HandOverPending();
    ReleaseIfBig(m_bytes);
    ReleaseIfBig(m_decoded.text);
    ReleaseIfBig(m_newText);
    ReleaseIfBig(m_encoded);
}

void TThreadProcess::HandOverPending()
{
    if (m_pending.empty())
        return;
    {
        std::unique_lock lock(m_commitMutex);
        // Two batches in flight at most: their files stay open meanwhile.
        m_commitChanged.wait(lock, [this] { return m_commitQueue.size() < 2; });
        m_commitQueue.push_back(std::move(m_pending));
    }
    m_commitChanged.notify_all();
    m_pending.clear();
    m_pendingBytes = 0;
}

void TThreadProcess::CommitPending()
{
    HandOverPending();
    std::unique_lock lock(m_commitMutex);
    m_commitChanged.wait(lock, [this] { return m_commitQueue.empty() && !m_committing; });
}

void TThreadProcess::CommitterLoop()
{
    std::unique_lock lock(m_commitMutex);
    for (;;) {
        m_commitChanged.wait(lock, [this] { return !m_commitQueue.empty() || m_commitEnd; });
        if (m_commitQueue.empty())
            return;
        std::vector<TPendingRecord> batch = std::move(m_commitQueue.front());
        m_commitQueue.pop_front();
        m_committing = true;
        lock.unlock();
        m_commitChanged.notify_all();
        try {
            CommitBatch(batch);
        } catch (...) {
            // Only running out of memory gets here; what is not committed
            // is removed with the batch and the old files stay as they were.
        }
        batch.clear();
        lock.lock();
        m_committing = false;
        m_commitChanged.notify_all();
    }
}

void TThreadProcess::CommitBatch(std::vector<TPendingRecord>& batch)
{
    std::vector<TPendingRewrite*> rewrites;
    for (TPendingRecord& pending : batch) {
        if (pending.rewrite)
            rewrites.push_back(&*pending.rewrite);
    }
    FlushRewrites(rewrites);
    for (TPendingRecord& pending : batch) {
        TResultRecord& record = pending.record;
        if (pending.rewrite) {
            try {
                const ino_t written = CommitRewrite(*pending.rewrite);
                std::lock_guard lock(m_commitMutex);
                m_rewritten.insert({pending.rewrite->Device(), written});
                record.result = kSuccess;
            } catch (const std::exception& error) {
                record.result = kFailure;
                record.reason = FailureReason(error);
            }
            pending.rewrite.reset();
            std::lock_guard lock(m_commitMutex);
            m_pendingOld.erase(pending.old);
        }
        std::atomic<std::int32_t>& count = record.result == kSuccess ? m_replacedCount : m_failedCount;
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        AddResultRecord(std::move(record));
    }
}

TPendingRewrite TThreadProcess::ReplaceInFile(const TWalkFile& file, const std::string& filePath, int fd,
                                              const struct stat& st, TEncodingKind kind, bool textReady)
{
    {
        std::lock_guard lock(m_commitMutex);
        if (m_rewritten.count({st.st_dev, st.st_ino}) != 0)
            throw TReplaceRefused("该文件已经通过其他路径替换过");
    }
    const TTextEncoding& encoding = *TTuvikTextEncoding::GetTextEncoding(kind);
    if (!textReady)
        DecodeText(m_bytes, encoding, m_decoded);
    const std::string& text = m_decoded.text;
    if (kind <= ekUtf8Bom && std::memchr(text.data(), '\0', text.size()) != nullptr)
        throw TReplaceRefused("二进制文件（含有 NUL 字节），未替换");
    if (m_decoded.lossCount > 0)
        throw TReplaceRefused("文件含有无法解码的字节，未替换");

    m_newText.clear();
    ReplaceAllOccurrences(text, m_findText, m_replaceText, m_matchCase, m_newText);
    NormalizeLineBreaks(m_newText);

    std::string_view pieces[2];
    if (kind == ekUtf8NoBom || kind == ekUtf8Bom) {
        // UTF-8 is written as it stands, without another copy.
        pieces[0] = m_decoded.writeBom ? kUtf8Bom : std::string_view();
        pieces[1] = m_newText;
    } else {
        m_encoded.clear();
        if (EncodeText(m_newText, encoding, m_decoded.writeBom, m_encoded) > 0)
            throw TReplaceRefused("替换后的文本无法用原编码完整保存，未替换");
        pieces[0] = m_encoded;
    }
    return PrepareRewriteAt(file.dirFd, file.name, filePath, fd, st, pieces);
}

void TThreadProcess::AddResultRecord(TResultRecord record)
{
    ++m_recordNumber;
    record.number = m_recordNumber;
    m_pageBuffer.push_back(FormatResultLine(m_mode, record));
    if (m_recordNumber <= kPageSize)
        m_channel->AddRow(std::move(record));
    if (m_pageBuffer.size() % kPageSize == 0) {
        WritePage(m_recordNumber / kPageSize);
        m_pageBuffer.clear();
    }
    // Every found file gives one record, so this is the found count once
    // the records of pending rewrites are in.
    const std::int32_t records = m_recordNumber;
    const std::int32_t pageCount = (records + kPageSize - 1) / kPageSize;
    m_pageCount.store(pageCount, std::memory_order_relaxed);
    m_channel->SetPagerInfo(records, kPageSize, pageCount);
    m_channel->FlushIfDue();
}

void TThreadProcess::WritePage(std::int32_t page)
{
    try {
        WriteResultPage(m_taskLogFolder, page, m_pageBuffer);
    } catch (const std::exception& error) {
        // The task goes on; the window tells the user at the end.
        if (m_pageWriteError.empty())
            m_pageWriteError = error.what();
    }
}
