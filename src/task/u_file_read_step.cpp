#include "u_file_read_step.h"

#include "common/tuvik_error_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>

namespace {

// A find streams a file this big or bigger in chunks of kStreamChunk, and
// holds it whole only where its bytes alone cannot tell.
constexpr std::uint64_t kStreamFrom = kKeptBufferBytes;
constexpr std::size_t kStreamChunk = std::size_t{4} << 20;
// Bytes of a window kept for the next one, at least.
constexpr std::size_t kStreamKeep = 4096;

// Thrown by the size callback of a find's read to stream the file instead.
struct TStreamInstead
{
};

} // namespace

TFileReadStep::TFileReadStep(const TTaskRequest& request, std::shared_ptr<TDiskFull> diskFull)
    : m_mode(request.mode)
    , m_preview(request.preview)
    , m_diskFull(std::move(diskFull))
    , m_processor(request)
{
}

void TFileReadStep::Read(TReadResult& result, const TReserveCallBack& reserve)
{
    const TReadJob& job = result.job;
    std::string_view bytes;
    std::optional<TFileReader> reader;
    try {
        if (m_mode == pmFind) {
            // A find keeps nothing of the file: one buffer serves every file.
            std::size_t length = 0;
            try {
                length = ReadFileAt(job.folder->Get(), job.name, job.path, job.links, m_buffer, job.shortReadIsEnd,
                                    StreamingBig(reserve));
            } catch (const TStreamInstead&) {
                if (StreamFind(result, reserve))
                    return;
                length = ReadFileAt(job.folder->Get(), job.name, job.path, job.links, m_buffer, job.shortReadIsEnd,
                                    reserve);
            }
            bytes = std::string_view(m_buffer.Data(), length);
        } else {
            // A rewrite needs what fstat says of the file as it was read.
            reader.emplace(job.folder->Get(), job.name, job.path, job.links);
            if (reserve)
                reserve(static_cast<std::uint64_t>(reader->Stat().st_size));
            bytes = std::string_view(m_buffer.Data(), reader->ReadAll(m_buffer));
            result.st = reader->Stat();
        }
    } catch (const TFileError& error) {
        ReleaseIfBig(m_buffer);
        if (error.ErrorCode() == ENOMEM)
            OutOfMemory(result);
        return; // a file that cannot be read is passed over
    } catch (const std::exception&) {
        ReleaseIfBig(m_buffer);
        return; // a file that cannot be read is passed over
    }
    result.read = true;
    Process(result, bytes);
    if (m_mode == pmReplace && result.outcome.found && result.outcome.refusal.empty())
        FindRewriteTarget(result);
    if (m_preview) {
        // A preview writes nothing: of a file it keeps the outcome and what
        // fstat said, not the new content nor a descriptor.
        result.linkTarget.reset();
        std::string().swap(result.outcome.body);
    } else if (m_mode == pmReplace && result.outcome.found && result.outcome.refusal.empty()) {
        // The bytes of a file to rewrite go on to the journal. A small file's
        // are copied, so that the buffer stays with the reader for the files
        // that need no rewrite; a big file takes the buffer along.
        if (bytes.size() > kKeptBufferBytes) {
            result.bytes.buffer = std::move(m_buffer);
            result.bytes.size = bytes.size();
        } else {
            result.bytes.Assign(bytes);
        }
        result.fd = reader->TakeFd();
        try {
            const std::string_view pieces[] = {result.bytes.View()};
            result.packedOld.Pack(pieces);
        } catch (const std::bad_alloc&) {
            // The committer packs them.
        }
        WriteNewContent(result);
    }
    ReleaseIfBig(m_buffer);
}

void TFileReadStep::ReadFromSlot(TReadResult& result, std::string_view slot, bool slotFull, const timespec& begun,
                                 const TReserveCallBack& reserve)
{
    std::string_view bytes = slot;
    if (slotFull) {
        const TReadJob& job = result.job;
        try {
            std::size_t length = 0;
            try {
                length = ReadFileAfterHead(job.folder->Get(), job.name, job.path, slot, begun, m_buffer,
                                           StreamingBig(reserve), &result.st);
            } catch (const TStreamInstead&) {
                if (StreamFind(result, reserve))
                    return;
                length = ReadFileAfterHead(job.folder->Get(), job.name, job.path, slot, begun, m_buffer, reserve,
                                           &result.st);
            }
            bytes = std::string_view(m_buffer.Data(), length);
        } catch (const TFileError& error) {
            ReleaseIfBig(m_buffer);
            if (error.ErrorCode() == ENOMEM)
                OutOfMemory(result);
            return; // a file that cannot be read is passed over
        } catch (const std::exception&) {
            ReleaseIfBig(m_buffer);
            return;
        }
    }
    result.read = true;
    Process(result, bytes);
    ReleaseIfBig(m_buffer);
}

TReserveCallBack TFileReadStep::StreamingBig(const TReserveCallBack& reserve)
{
    return [&reserve](std::uint64_t bytes) {
        if (bytes >= kStreamFrom)
            throw TStreamInstead();
        if (reserve)
            reserve(bytes);
    };
}

bool TFileReadStep::StreamFind(TReadResult& result, const TReserveCallBack& reserve)
{
    const TReadJob& job = result.job;
    TFileReader reader(job.folder->Get(), job.name, job.path, job.links);
    if (reserve)
        reserve(kStreamChunk);
    m_buffer.Reserve(kStreamChunk);
    // Each window begins with the end of the one before: as much of it as
    // could begin a match that goes on in this one, and what GBK may need
    // to tell where its characters begin.
    TFileProcessor::TStream stream;
    std::size_t kept = 0;
    std::uint64_t offset = 0; // of the window in the file
    for (bool first = true;; first = false) {
        const std::size_t got = ReadUpTo(reader, m_buffer.Data() + kept, kStreamChunk - kept);
        const std::string_view window(m_buffer.Data(), kept + got);
        const bool last = got < kStreamChunk - kept;
        if (first && !m_processor.StartStream(stream, window, job.name))
            return false;
        const auto step = m_processor.StreamWindow(stream, window, offset, kept, last);
        if (step == TFileProcessor::TStreamStep::ReadWhole)
            return false;
        if (step == TFileProcessor::TStreamStep::Found) {
            result.read = true;
            result.outcome = {};
            result.outcome.found = true;
            result.outcome.kind = stream.kind;
            return true;
        }
        if (last)
            break;
        kept = std::min(std::max(stream.finder->Size(), kStreamKeep), window.size());
        std::memmove(m_buffer.Data(), window.data() + window.size() - kept, kept);
        offset += window.size() - kept;
    }
    result.read = true;
    result.outcome = {};
    return true;
}

bool TFileReadStep::TakeSlotVersion(TReadResult& result, std::size_t length, bool slotFull, const timespec& begun) const
{
    if (!m_preview)
        return false;
    // The rest of a full slot was read from a descriptor of its own, which
    // fstat told of.
    if (!slotFull) {
        struct stat st
        {
        };
        if (::fstatat(result.job.folder->Get(), result.job.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != length || ChangedSince(st, begun))
            return false;
        result.st = st;
    }
    std::string().swap(result.outcome.body);
    return true;
}

void TFileReadStep::Process(TReadResult& result, std::string_view bytes)
{
    try {
        m_processor.Process(bytes, result.job.name, result.outcome);
    } catch (const std::bad_alloc&) {
        // Not known to hold the text or not: a failure, in either mode.
        result.outcome.found = true;
        result.outcome.refusal = kOutOfMemoryText;
    }
}

void TFileReadStep::OutOfMemory(TReadResult& result)
{
    result.read = true;
    result.outcome.found = true;
    result.outcome.kind = ekNone;
    result.outcome.refusal = kOutOfMemoryText;
}

void TFileReadStep::FindRewriteTarget(TReadResult& result)
{
    const TReadJob& job = result.job;
    try {
        struct stat entry
        {
        };
        if (::fstatat(job.folder->Get(), job.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            throw FileChangedError(job.path);
        if (!S_ISLNK(entry.st_mode)) {
            if (entry.st_dev != result.st.st_dev || entry.st_ino != result.st.st_ino)
                throw FileChangedError(job.path);
            return;
        }
        TFd folder(::fcntl(job.folder->Get(), F_DUPFD_CLOEXEC, 0));
        if (!folder)
            throw TFileError("无法读取文件", job.path, errno);
        std::string name = job.name;
        FollowLinksAt(folder, name, job.path);
        struct stat target
        {
        }, folderStat{};
        if (::fstatat(folder.Get(), name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0
            || target.st_dev != result.st.st_dev || target.st_ino != result.st.st_ino)
            throw FileChangedError(job.path);
        if (::fstat(folder.Get(), &folderStat) != 0)
            throw TFileError("无法读取文件", job.path, errno);
        result.linkTarget = TRewriteTarget{std::make_shared<const TFd>(std::move(folder)), std::move(name),
                                           folderStat.st_dev, folderStat.st_ino};
    } catch (const TFileError& error) {
        result.outcome.refusal = error.Reason();
    }
}

void TFileReadStep::WriteNewContent(TReadResult& result)
{
    // On a full disk the room goes to the files in order, through the
    // committer.
    if (!m_diskFull || m_diskFull->IsSet() || result.st.st_nlink > 1)
        return;
    const TReadJob& job = result.job;
    const int folder = result.linkTarget ? result.linkTarget->folder->Get() : job.folder->Get();
    try {
        // A file that needs a name of its own (no O_TMPFILE here) must be
        // in the journal before it is made: that is the committer's to do.
        TNewFile file = TNewFile::Create(folder, TemporaryName(OwnTemporaryPrefix()), result.st.st_mode & 0777,
                                         job.path, true);
        const std::string_view pieces[] = {result.outcome.head, result.outcome.body};
        WritePieces(file.Fd(), pieces, job.path);
        file.TakeOwnerAndMode(result.st.st_uid, result.st.st_gid, result.st.st_mode);
        if (HasAttributesToCopy(result.fd.Get())) {
            file.CopyExtendedAttributes(result.fd.Get());
            file.CopyInodeFlags(result.fd.Get());
        }
        result.newFile.emplace(std::move(file));
    } catch (const TFileError& error) {
        if (error.ErrorCode() == ENOSPC || error.ErrorCode() == EDQUOT)
            m_diskFull->Set();
        // The committer writes it.
    } catch (const std::exception&) {
        // The committer writes it.
    }
}
