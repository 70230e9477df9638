#include "u_journal.h"

#include "u_journal_format.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/file.h>
#include <unistd.h>
#include <vector>
#include <xxhash.h>
#include <zstd.h>

using namespace journal_format;

namespace {

// Little enough to be fast, enough to make text a third of its size.
constexpr int kCompressionLevel = 1;

struct TCompressorFree
{
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// One compressor a thread, reused from file to file.
thread_local std::unique_ptr<ZSTD_CCtx, TCompressorFree> t_compressor;

} // namespace

TContentHash HashContent(std::span<const std::string_view> pieces)
{
    XXH3_state_t* state = XXH3_createState();
    if (!state)
        throw std::bad_alloc();
    XXH3_128bits_reset(state);
    for (const std::string_view piece : pieces)
        XXH3_128bits_update(state, piece.data(), piece.size());
    const XXH128_hash_t hash = XXH3_128bits_digest(state);
    XXH3_freeState(state);
    return TContentHash{hash.low64, hash.high64};
}

void TJournalPacking::Pack(std::span<const std::string_view> pieces)
{
    m_packed = true;
    m_compressed = false;
    m_size = 0;
    m_pieces.assign(pieces.begin(), pieces.end());
    std::size_t total = 0;
    for (const std::string_view piece : pieces)
        total += piece.size();
    // A few bytes gain nothing.
    if (total < 64)
        return;
    if (!t_compressor) {
        t_compressor.reset(ZSTD_createCCtx());
        if (!t_compressor)
            return;
        ZSTD_CCtx_setParameter(t_compressor.get(), ZSTD_c_compressionLevel, kCompressionLevel);
    }
    ZSTD_CCtx* context = t_compressor.get();
    // Room for all of it only as address space: pages are touched as the
    // compressed bytes fill them; what does not fit is not worth it.
    const std::size_t room = total;
    try {
        m_buffer.Reserve(room);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (pieces.size() == 1) {
        // One call for bytes in one piece, the usual case.
        const std::size_t size = ZSTD_compress2(context, m_buffer.Data(), room, pieces[0].data(), total);
        if (ZSTD_isError(size))
            return;
        m_size = size;
        m_compressed = true;
        m_pieces.assign(1, std::string_view(m_buffer.Data(), m_size));
        return;
    }
    ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
    ZSTD_CCtx_setPledgedSrcSize(context, total);
    ZSTD_outBuffer out{m_buffer.Data(), room, 0};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        ZSTD_inBuffer in{pieces[i].data(), pieces[i].size(), 0};
        const ZSTD_EndDirective end = i + 1 == pieces.size() ? ZSTD_e_end : ZSTD_e_continue;
        for (;;) {
            const std::size_t left = ZSTD_compressStream2(context, &out, &in, end);
            if (ZSTD_isError(left) || (out.pos == out.size && (left != 0 || in.pos < in.size)))
                return; // no smaller than the bytes themselves
            if (end == ZSTD_e_end ? left == 0 : in.pos == in.size)
                break;
        }
    }
    m_size = out.pos;
    m_compressed = true;
    m_pieces.assign(1, std::string_view(m_buffer.Data(), m_size));
}

TJournalData TJournalPacking::Data() const
{
    return TJournalData{m_pieces, m_compressed};
}

std::uint64_t TJournalPacking::StoredSize() const
{
    std::uint64_t size = 0;
    for (const std::string_view piece : m_pieces)
        size += piece.size();
    return size;
}

TJournalWriter::TJournalWriter(std::string path)
    : m_path(std::move(path))
{
    const std::string untrusted = OpenJournalFile(m_path, O_RDWR | O_CREAT, m_fd);
    if (!untrusted.empty())
        throw TFileError(kJournalWriteAction, m_path, "撤销记录" + untrusted);
    if (::flock(m_fd.Get(), LOCK_EX | LOCK_NB) != 0)
        throw TFileError(kJournalWriteAction, m_path, errno);
    struct stat st
    {
    };
    if (::fstat(m_fd.Get(), &st) != 0)
        throw TFileError(kJournalWriteAction, m_path, errno);
    m_device = st.st_dev;
    if (st.st_size == 0) {
        TFieldWriter header;
        header.Bytes() += kMagic;
        header.Put(kJournalVersion);
        header.Put(std::uint32_t{0});
        header.Put(std::uint64_t{0});
        const std::string_view pieces[] = {header.Bytes()};
        WritePieces(m_fd.Get(), pieces, m_path, 0);
        m_size = kHeaderSize;
        return;
    }
    // Appending to a journal that exists: go on after its last whole
    // record (one cut off at the end goes), with ids after its last one.
    // Records after a damaged one would be lost to a cut, and the reader
    // would take appended ones for damage: such a journal stays as it is.
    const TJournalReader reader(m_path);
    if (!reader.ReadWhole())
        throw TFileError(kJournalWriteAction, m_path,
                         "撤销记录从偏移 " + std::to_string(reader.Contents().damaged.front().offset) + " 起已损坏");
    m_version = reader.Contents().version;
    for (const TJournalRecordedFile& file : reader.Contents().files)
        m_nextId = std::max(m_nextId, file.entry.id + 1);
    m_size = reader.EndOffset();
    if (m_size != static_cast<std::uint64_t>(st.st_size) && ::ftruncate(m_fd.Get(), static_cast<off_t>(m_size)) != 0)
        throw TFileError(kJournalWriteAction, m_path, errno);
}

TJournalWriter::~TJournalWriter()
{
    try {
        Flush();
    } catch (const TFileError&) {
        // What is lost are outcomes: the undo tells them by the files.
    }
}

void TJournalWriter::Append(char type, std::string_view meta, const TJournalData* data, bool canWait)
{
    if (m_broken)
        throw TFileError(kJournalWriteAction, m_path, "撤销记录已损坏");
    // A journal of version 1 takes outcomes and its end mark, which read the
    // same in both versions, and nothing else.
    if (m_version != kJournalVersion && type != 'D' && type != 'E')
        throw TFileError(kJournalWriteAction, m_path, "撤销记录是旧的格式");
    std::uint64_t dataSize = 0;
    if (data) {
        for (const std::string_view piece : data->pieces)
            dataSize += piece.size();
    }
    const std::string head = RecordHead(type, data && data->compressed ? kFormCompressed : 0, meta.size(), dataSize);
    TFieldWriter sum;
    sum.Put(Checksum(head, meta));
    const std::uint64_t size = head.size() + meta.size() + sum.Bytes().size() + dataSize;
    // Small records without data wait in memory and go to the file together,
    // one write for a batch of them, before the next record that cannot
    // wait; every other record goes at once, so that a file whose record
    // cannot be written is known at once.
    if (canWait && !data && m_pending.size() + size <= kPendingBytes) {
        m_pending += head;
        m_pending += meta;
        m_pending += sum.Bytes();
        return;
    }
    std::vector<std::string_view> pieces{m_pending, head, meta, sum.Bytes()};
    if (data)
        pieces.insert(pieces.end(), data->pieces.begin(), data->pieces.end());
    Write(pieces, m_pending.size() + size);
}

void TJournalWriter::Write(std::span<const std::string_view> pieces, std::uint64_t size)
{
    try {
        WritePieces(m_fd.Get(), pieces, m_path, static_cast<off_t>(m_size));
    } catch (const TFileError& error) {
        // Cut off what was written, so that the journal reads on after its
        // last whole record; the records that waited are lost with it.
        m_pending.clear();
        if (::ftruncate(m_fd.Get(), static_cast<off_t>(m_size)) != 0)
            m_broken = true;
        if (error.ErrorCode() != 0)
            throw TFileError(kJournalWriteAction, m_path, error.ErrorCode());
        throw TFileError(kJournalWriteAction, m_path, error.Reason());
    }
    m_pending.clear();
    m_size += size;
}

void TJournalWriter::Flush()
{
    if (m_pending.empty())
        return;
    const std::string_view pieces[] = {m_pending};
    Write(pieces, m_pending.size());
}

void TJournalWriter::AddEntry(TJournalEntry& entry, const TJournalData* original)
{
    entry.id = m_nextId;
    TFieldWriter meta;
    EncodeEntry(meta, entry, original != nullptr);
    Append('F', meta.Bytes(), original);
    ++m_nextId;
}

void TJournalWriter::AddOriginal(std::uint32_t id, const TJournalData& original)
{
    TFieldWriter meta;
    meta.Put(id);
    Append('O', meta.Bytes(), &original);
}

void TJournalWriter::AddInPlace(std::uint32_t id, const TJournalData& newBytes)
{
    TFieldWriter meta;
    meta.Put(id);
    Append('P', meta.Bytes(), &newBytes);
}

void TJournalWriter::AddNewIdentity(std::uint32_t id, std::uint64_t dev, std::uint64_t ino)
{
    TFieldWriter meta;
    meta.Put(id);
    meta.Put(dev);
    meta.Put(ino);
    Append('N', meta.Bytes(), nullptr, true);
}

void TJournalWriter::AddOutcome(std::uint32_t id, TJournalOutcome outcome)
{
    TFieldWriter meta;
    meta.Put(id);
    meta.Put(static_cast<std::uint8_t>(outcome));
    Append('D', meta.Bytes(), nullptr, true);
}

void TJournalWriter::Sync()
{
    Flush();
    if (const int fault = FileFault(TFileOperation::Flush, m_path))
        throw TFileError(kJournalWriteAction, m_path, fault);
    if (::fdatasync(m_fd.Get()) != 0)
        throw TFileError(kJournalWriteAction, m_path, errno);
}

void TJournalWriter::Close()
{
    Append('E', {}, nullptr);
    Sync();
}
