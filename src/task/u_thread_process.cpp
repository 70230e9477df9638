#include "u_thread_process.h"

#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "u_task_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>

namespace {

const std::string kSuccess = "成功";
const std::string kFailure = "失败";

// The file buffer is given back after a file that made it bigger than this.
constexpr std::size_t kKeptBufferBytes = std::size_t{16} << 20;

// The extension of a file name: from its last "." on; none when the only dot
// is the first character.
std::string_view NameExtension(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot);
}

TTaskRequest MakeRequest(TProcessMode mode, const std::string& folder, TEncodingKind forcedKind,
                         const std::string& findText, const std::string& replaceText, const std::string& maskString,
                         bool includeSubFolders, bool matchCase)
{
    TTaskRequest request;
    request.mode = mode;
    request.folder = folder;
    request.forcedKind = forcedKind;
    request.findText = findText;
    request.replaceText = replaceText;
    request.maskString = maskString;
    request.includeSubFolders = includeSubFolders;
    request.matchCase = matchCase;
    return request;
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
    , m_maskString(AsciiUpperCase(maskString))
    , m_includeSubFolders(includeSubFolders)
    , m_matchCase(matchCase)
    , m_processor(MakeRequest(mode, m_folder, forcedKind, findText, replaceText, maskString, includeSubFolders,
                              matchCase))
    , m_sink(mode, m_taskLogFolder, m_channel)
{
    SetPriority(TThreadPriority::Highest);
}

TThreadProcess::TThreadProcess(const TTaskRequest& request, std::string taskLogFolder)
    : TThreadProcess(request.mode, std::move(taskLogFolder), request.folder, request.forcedKind, request.findText,
                     request.replaceText, request.maskString, request.includeSubFolders, request.matchCase)
{
    // The other constructor has no place for the options of the find text.
    m_processor = TFileProcessor(request);
}

TThreadProcess::~TThreadProcess()
{
    RequestStop();
    WaitFor();
}

TTaskCounts TThreadProcess::Counts() const
{
    return TTaskCounts{m_searchedCount.load(std::memory_order_relaxed), m_foundCount.load(std::memory_order_relaxed),
                       m_replacedCount.load(std::memory_order_relaxed), m_failedCount.load(std::memory_order_relaxed)};
}

std::string TThreadProcess::JournalPath() const
{
    return AddTrailingSlash(m_taskLogFolder) + kReplaceJournalName;
}

void TThreadProcess::Execute()
{
    m_searchedCount = 0;
    m_foundCount = 0;
    m_replacedCount = 0;
    m_failedCount = 0;
    if (m_mode == pmReplace) {
        m_committer = std::make_unique<TRewriteCommitter>(JournalPath(), [this](TResultRecord&& record, TCommitStatus) {
            std::atomic<std::int32_t>& count = record.result == kSuccess ? m_replacedCount : m_failedCount;
            count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            AddResultRecord(std::move(record));
        });
    }
    // The task still ends as usual after an error; the summary tells it.
    try {
        SearchFolder(m_folder);
    } catch (const std::bad_alloc&) {
        m_error = "内存不足";
    } catch (const std::exception& error) {
        m_error = error.what();
    }
    if (m_committer) {
        try {
            m_committer->Finish();
        } catch (const std::exception&) {
            if (m_error.empty())
                m_error = "内存不足";
        }
        m_hasJournal.store(m_committer->HasJournal(), std::memory_order_release);
        m_committer.reset();
    }
    m_sink.Finish();
    std::string().swap(m_bytes);
    std::string().swap(m_outcome.body);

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
}

void TThreadProcess::SearchFolder(const std::string& folderPath)
{
    TFolderWalk walk(m_stopRequest, m_includeSubFolders, OwnTemporaryPrefix());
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
    if (m_committer)
        m_committer->HandOverIfDue();
    m_channel->FlushIfDue();
}

bool TThreadProcess::FirstReach(std::optional<TFileReader>& reader, const TWalkFile& file,
                                const std::string& filePath)
{
    const struct stat& st = reader->Stat();
    if (m_committer->WasWritten(st.st_dev, st.st_ino))
        return false; // a link to a file that this task has written
    if (!m_committer->IsPending(st.st_dev, st.st_ino))
        return true;
    // Another name (a link) of a file whose rewrite waits: once that is in
    // place, this name shows the file as it is now.
    reader.reset();
    m_committer->CommitAll();
    reader.emplace(file.dirFd, file.name, filePath);
    return !m_committer->WasWritten(reader->Stat().st_dev, reader->Stat().st_ino);
}

void TThreadProcess::ProcessFile(TProcessMode mode, const std::string& filePath, const TWalkFile& file,
                                 TEncodingKind forcedKind, bool matchCase)
{
    // The processor was made for the kind and the case.
    (void)forcedKind;
    (void)matchCase;
    // Named pipes, sockets and devices are counted but never opened.
    if (!file.isRegular)
        return;
    // The same entry again, through a folder reached twice by a link.
    if (mode == pmReplace && m_recordedEntries.count({file.folderDev, file.folderIno, file.name}) != 0)
        return;
    std::optional<TFileReader> reader;
    try {
        reader.emplace(file.dirFd, file.name, filePath);
        if (mode == pmReplace && !FirstReach(reader, file, filePath))
            return;
        reader->ReadAll(m_bytes);
    } catch (const std::exception&) {
        return; // a file that cannot be read is passed over without a record
    }
    m_outcome.found = false;
    try {
        m_processor.Process(m_bytes, file.name, m_outcome);
    } catch (const std::bad_alloc&) {
        if (mode != pmReplace || !m_outcome.found) {
            ReleaseIfBig(m_bytes);
            return;
        }
        m_outcome.refusal = "内存不足";
    }
    if (!m_outcome.found) {
        ReleaseIfBig(m_bytes);
        return;
    }
    m_foundCount.store(m_foundCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);

    TResultRecord record;
    record.path = filePath;
    record.kind = m_outcome.kind;
    if (mode == pmFind) {
        record.result = kSuccess;
        AddResultRecord(std::move(record));
        ReleaseIfBig(m_bytes);
        return;
    }

    m_recordedEntries.insert({file.folderDev, file.folderIno, file.name});
    TCommitItem item;
    item.record = std::move(record);
    if (m_outcome.refusal.empty()) {
        TRewriteJob job;
        job.dirFd.Reset(::fcntl(file.dirFd, F_DUPFD_CLOEXEC, 0));
        if (!job.dirFd)
            m_outcome.refusal = std::string("写入失败：") + std::strerror(errno);
        job.name = file.name;
        job.old = reader->Stat();
        job.oldFd = reader->TakeFd();
        job.oldBytes = std::move(m_bytes); // the committer keeps them for the journal
        job.head = m_outcome.head;
        job.body = std::move(m_outcome.body);
        job.uid = job.old.st_uid;
        job.gid = job.old.st_gid;
        job.mode = job.old.st_mode;
        if (m_outcome.refusal.empty())
            item.job = std::move(job);
    }
    if (!item.job) {
        item.record.result = kFailure;
        item.record.reason = ResultFieldText(m_outcome.refusal);
    }
    m_committer->Add(std::move(item));
}

void TThreadProcess::AddResultRecord(TResultRecord record)
{
    m_sink.Add(std::move(record));
}
