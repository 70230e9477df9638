#include "u_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <sys/file.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

// File layout (all numbers little-endian):
//   header: "ZERAFIN-JOURNAL\n", u32 version (2; 1 is still read), u32 0, u64 0   (32 bytes)
//   record: u32 "ZREC", u8 type, u8 data form (0 as it is, 1 one zstd frame),
//           u16 0, u32 metaSize, u64 dataSize, meta,
//           u64 XXH3-64 of the 20 bytes before meta and meta, data
// A record's data is checked by the content hash its meta (or its entry's)
// holds, so that reading a journal's structure never reads the bytes it
// keeps.
//   'F' entry:     meta: u32 id, u64 dev, ino, u32 mode, uid, gid, u64 size,
//                  i64 mtime s, ns, ctime s, ns, 16 bytes original hash,
//                  16 bytes new hash, u64 new size, u32 path size, path,
//                  u32 temp name size, temp name; from version 2 on also
//                  u32 root length, u64 folder dev, folder ino, new dev,
//                  new ino, u8 flags (1 through a link, 2 original kept);
//                  data: the original bytes when kept
//   'O' original:  meta: u32 id; data: the original bytes (hash in the entry)
//   'P' in place:  meta: u32 id; data: the new bytes (hash in the entry)
//   'N' new file:  meta: u32 id, u64 dev, u64 ino
//   'D' outcome:   meta: u32 id, u8 outcome
//   'E' end:       no meta, no data

namespace {

constexpr std::string_view kMagic = "ZERAFIN-JOURNAL\n";
constexpr std::size_t kHeaderSize = 32;
constexpr std::uint32_t kRecordMark = 0x4345525A; // "ZREC"
constexpr std::string_view kRecordMarkBytes = "ZREC";
constexpr std::size_t kRecordHeadSize = 20;
constexpr std::uint32_t kMaxMetaSize = 1u << 20;
constexpr std::uint8_t kFormCompressed = 1;
constexpr std::uint8_t kThroughLink = 1;
constexpr std::uint8_t kOriginalKept = 2;
// Little enough to be fast, enough to make text a third of its size.
constexpr int kCompressionLevel = 1;
constexpr std::size_t kStreamInput = 256 * 1024;
constexpr std::string_view kJournalAction = "无法写入撤销记录";
constexpr std::string_view kReadAction = "无法读取撤销记录";
constexpr std::string_view kDamagedData = "撤销记录中的文件内容已损坏";

class TWriter
{
public:
    template <typename T> void Put(T value)
    {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            m_bytes += static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
    }
    void PutBytes(std::string_view bytes)
    {
        Put(static_cast<std::uint32_t>(bytes.size()));
        m_bytes += bytes;
    }
    void PutHash(const TContentHash& hash)
    {
        Put(hash.low);
        Put(hash.high);
    }
    std::string& Bytes() { return m_bytes; }

private:
    std::string m_bytes;
};

class TReader
{
public:
    explicit TReader(std::string_view bytes)
        : m_bytes(bytes)
    {
    }
    template <typename T> T Get()
    {
        if (m_bytes.size() < sizeof(T)) {
            m_ok = false;
            return T{};
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(m_bytes[i])) << (8 * i);
        m_bytes.remove_prefix(sizeof(T));
        return static_cast<T>(value);
    }
    std::string GetBytes()
    {
        const auto size = Get<std::uint32_t>();
        if (!m_ok || m_bytes.size() < size) {
            m_ok = false;
            return {};
        }
        std::string bytes(m_bytes.substr(0, size));
        m_bytes.remove_prefix(size);
        return bytes;
    }
    TContentHash GetHash()
    {
        TContentHash hash;
        hash.low = Get<std::uint64_t>();
        hash.high = Get<std::uint64_t>();
        return hash;
    }
    bool Ok() const { return m_ok; }

private:
    std::string_view m_bytes;
    bool m_ok = true;
};

std::uint64_t Checksum(std::string_view head, std::string_view meta)
{
    XXH3_state_t* state = XXH3_createState();
    if (!state)
        throw std::bad_alloc();
    XXH3_64bits_reset(state);
    XXH3_64bits_update(state, head.data(), head.size());
    XXH3_64bits_update(state, meta.data(), meta.size());
    const std::uint64_t sum = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return sum;
}

std::string RecordHead(char type, std::uint8_t form, std::size_t metaSize, std::uint64_t dataSize)
{
    TWriter head;
    head.Put(kRecordMark);
    head.Put(static_cast<std::uint8_t>(type));
    head.Put(form);
    head.Put(std::uint16_t{0});
    head.Put(static_cast<std::uint32_t>(metaSize));
    head.Put(dataSize);
    return std::move(head.Bytes());
}

// Reads up to `size` bytes at `offset`; returns how many (fewer only at the
// end of the file).
std::size_t ReadAt(int fd, std::uint64_t offset, char* out, std::size_t size, const std::string& path)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw TFileError(kReadAction, path, errno);
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void EncodeEntry(TWriter& meta, const TJournalEntry& entry, bool originalKept)
{
    meta.Put(entry.id);
    meta.Put(entry.dev);
    meta.Put(entry.ino);
    meta.Put(entry.mode);
    meta.Put(entry.uid);
    meta.Put(entry.gid);
    meta.Put(entry.size);
    meta.Put(entry.mtimeSec);
    meta.Put(entry.mtimeNsec);
    meta.Put(entry.ctimeSec);
    meta.Put(entry.ctimeNsec);
    meta.PutHash(entry.originalHash);
    meta.PutHash(entry.newHash);
    meta.Put(entry.newSize);
    meta.PutBytes(entry.path);
    meta.PutBytes(entry.tempName);
    meta.Put(entry.rootLength);
    meta.Put(entry.folderDev);
    meta.Put(entry.folderIno);
    meta.Put(entry.newDev);
    meta.Put(entry.newIno);
    meta.Put(static_cast<std::uint8_t>((entry.throughLink ? kThroughLink : 0) | (originalKept ? kOriginalKept : 0)));
}

bool DecodeEntry(std::string_view bytes, std::uint32_t version, TJournalEntry& entry, bool& originalKept)
{
    TReader meta(bytes);
    entry.id = meta.Get<std::uint32_t>();
    entry.dev = meta.Get<std::uint64_t>();
    entry.ino = meta.Get<std::uint64_t>();
    entry.mode = meta.Get<std::uint32_t>();
    entry.uid = meta.Get<std::uint32_t>();
    entry.gid = meta.Get<std::uint32_t>();
    entry.size = meta.Get<std::uint64_t>();
    entry.mtimeSec = meta.Get<std::int64_t>();
    entry.mtimeNsec = meta.Get<std::int64_t>();
    entry.ctimeSec = meta.Get<std::int64_t>();
    entry.ctimeNsec = meta.Get<std::int64_t>();
    entry.originalHash = meta.GetHash();
    entry.newHash = meta.GetHash();
    entry.newSize = meta.Get<std::uint64_t>();
    entry.path = meta.GetBytes();
    entry.tempName = meta.GetBytes();
    originalKept = true;
    if (version >= 2) {
        entry.rootLength = meta.Get<std::uint32_t>();
        entry.folderDev = meta.Get<std::uint64_t>();
        entry.folderIno = meta.Get<std::uint64_t>();
        entry.newDev = meta.Get<std::uint64_t>();
        entry.newIno = meta.Get<std::uint64_t>();
        const auto flags = meta.Get<std::uint8_t>();
        entry.throughLink = (flags & kThroughLink) != 0;
        originalKept = (flags & kOriginalKept) != 0;
    }
    return meta.Ok() && entry.rootLength <= entry.path.size();
}

struct TCompressorFree
{
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// One compressor a thread, reused from file to file.
thread_local std::unique_ptr<ZSTD_CCtx, TCompressorFree> t_compressor;

// What a record at some offset turned out to be.
enum class TRecordState { Whole, Torn, Damaged };

struct TRecord
{
    char type = 0;
    std::uint8_t form = 0;
    std::string meta;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataSize = 0;
    std::uint64_t end = 0;
};

// Reads the record at `offset` of a journal of `size` bytes. Every size is
// checked against the bytes that are there, without overflow.
TRecordState ReadRecordAt(int fd, std::uint64_t offset, std::uint64_t size, const std::string& path, TRecord& record)
{
    const std::uint64_t left = size - offset;
    char head[kRecordHeadSize];
    const std::size_t got = ReadAt(fd, offset, head, sizeof head, path);
    if (got < sizeof head) {
        // The start of a record that was being appended, or something else.
        const std::size_t mark = std::min(got, kRecordMarkBytes.size());
        return std::string_view(head, mark) == kRecordMarkBytes.substr(0, mark) ? TRecordState::Torn
                                                                                 : TRecordState::Damaged;
    }
    TReader fields(std::string_view(head, sizeof head));
    if (fields.Get<std::uint32_t>() != kRecordMark)
        return TRecordState::Damaged;
    record.type = static_cast<char>(fields.Get<std::uint8_t>());
    record.form = fields.Get<std::uint8_t>();
    fields.Get<std::uint16_t>();
    const auto metaSize = fields.Get<std::uint32_t>();
    record.dataSize = fields.Get<std::uint64_t>();
    if (metaSize > kMaxMetaSize)
        return TRecordState::Damaged;
    if (left - kRecordHeadSize < std::uint64_t{metaSize} + 8)
        return TRecordState::Torn;
    std::string meta(metaSize + 8u, '\0');
    if (ReadAt(fd, offset + kRecordHeadSize, meta.data(), meta.size(), path) != meta.size())
        return TRecordState::Torn;
    if (TReader(std::string_view(meta).substr(metaSize)).Get<std::uint64_t>()
        != Checksum(std::string_view(head, sizeof head), std::string_view(meta).substr(0, metaSize)))
        return TRecordState::Damaged;
    meta.resize(metaSize);
    record.meta = std::move(meta);
    record.dataOffset = offset + kRecordHeadSize + metaSize + 8;
    // A checked head whose data goes past the end was cut off while its data
    // was written.
    if (record.dataSize > size - record.dataOffset)
        return TRecordState::Torn;
    record.end = record.dataOffset + record.dataSize;
    return record.form <= kFormCompressed ? TRecordState::Whole : TRecordState::Damaged;
}

// The offset of the first whole record after `from`, or `size` when there
// is none.
std::uint64_t FindNextRecord(int fd, std::uint64_t from, std::uint64_t size, const std::string& path)
{
    std::string buffer(std::size_t{1} << 20, '\0');
    for (std::uint64_t at = from; at < size;) {
        const std::size_t got = ReadAt(fd, at, buffer.data(), buffer.size(), path);
        const std::string_view bytes(buffer.data(), got);
        for (std::size_t found = bytes.find(kRecordMarkBytes); found != std::string_view::npos;
             found = bytes.find(kRecordMarkBytes, found + 1)) {
            TRecord record;
            if (ReadRecordAt(fd, at + found, size, path, record) == TRecordState::Whole)
                return at + found;
        }
        if (got < kRecordMarkBytes.size())
            break;
        // The mark may straddle two reads.
        at += got - (kRecordMarkBytes.size() - 1);
    }
    return size;
}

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

std::string OpenJournalFile(const std::string& path, int flags, TFd& fd)
{
    std::string name;
    const TFd folder = OpenFolderOf(path, name);
    struct stat st {};
    if (::fstat(folder.Get(), &st) != 0)
        throw TFileError(kReadAction, path, errno);
    std::string untrusted = UntrustedReason(st);
    fd.Reset(::openat(folder.Get(), name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd)
        throw TFileError((flags & O_ACCMODE) == O_RDONLY ? kReadAction : kJournalAction, path, errno);
    st = StatRegularFile(fd.Get(), kReadAction, path);
    if (untrusted.empty())
        untrusted = UntrustedReason(st);
    return untrusted;
}

TJournalWriter::TJournalWriter(std::string path)
    : m_path(std::move(path))
{
    const std::string untrusted = OpenJournalFile(m_path, O_RDWR | O_CREAT, m_fd);
    if (!untrusted.empty())
        throw TFileError(kJournalAction, m_path, "撤销记录" + untrusted);
    if (::flock(m_fd.Get(), LOCK_EX | LOCK_NB) != 0)
        throw TFileError(kJournalAction, m_path, errno);
    struct stat st {};
    if (::fstat(m_fd.Get(), &st) != 0)
        throw TFileError(kJournalAction, m_path, errno);
    m_device = st.st_dev;
    if (st.st_size == 0) {
        TWriter header;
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
        throw TFileError(kJournalAction, m_path,
                         "撤销记录从偏移 " + std::to_string(reader.Contents().damaged.front().offset) + " 起已损坏");
    m_version = reader.Contents().version;
    for (const TJournalRecordedFile& file : reader.Contents().files)
        m_nextId = std::max(m_nextId, file.entry.id + 1);
    m_size = reader.EndOffset();
    if (m_size != static_cast<std::uint64_t>(st.st_size) && ::ftruncate(m_fd.Get(), static_cast<off_t>(m_size)) != 0)
        throw TFileError(kJournalAction, m_path, errno);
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
        throw TFileError(kJournalAction, m_path, "撤销记录已损坏");
    // A journal of version 1 takes outcomes and its end mark, which read the
    // same in both versions, and nothing else.
    if (m_version != kJournalVersion && type != 'D' && type != 'E')
        throw TFileError(kJournalAction, m_path, "撤销记录是旧的格式");
    std::uint64_t dataSize = 0;
    if (data) {
        for (const std::string_view piece : data->pieces)
            dataSize += piece.size();
    }
    const std::string head = RecordHead(type, data && data->compressed ? kFormCompressed : 0, meta.size(), dataSize);
    TWriter sum;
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
            throw TFileError(kJournalAction, m_path, error.ErrorCode());
        throw TFileError(kJournalAction, m_path, error.Reason());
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
    TWriter meta;
    EncodeEntry(meta, entry, original != nullptr);
    Append('F', meta.Bytes(), original);
    ++m_nextId;
}

void TJournalWriter::AddOriginal(std::uint32_t id, const TJournalData& original)
{
    TWriter meta;
    meta.Put(id);
    Append('O', meta.Bytes(), &original);
}

void TJournalWriter::AddInPlace(std::uint32_t id, const TJournalData& newBytes)
{
    TWriter meta;
    meta.Put(id);
    Append('P', meta.Bytes(), &newBytes);
}

void TJournalWriter::AddNewIdentity(std::uint32_t id, std::uint64_t dev, std::uint64_t ino)
{
    TWriter meta;
    meta.Put(id);
    meta.Put(dev);
    meta.Put(ino);
    Append('N', meta.Bytes(), nullptr, true);
}

void TJournalWriter::AddOutcome(std::uint32_t id, TJournalOutcome outcome)
{
    TWriter meta;
    meta.Put(id);
    meta.Put(static_cast<std::uint8_t>(outcome));
    Append('D', meta.Bytes(), nullptr, true);
}

void TJournalWriter::Sync()
{
    Flush();
    if (const int fault = FileFault(TFileOperation::Flush, m_path))
        throw TFileError(kJournalAction, m_path, fault);
    if (::fdatasync(m_fd.Get()) != 0)
        throw TFileError(kJournalAction, m_path, errno);
}

void TJournalWriter::Close()
{
    Append('E', {}, nullptr);
    Sync();
}

TJournalReader::TJournalReader(const std::string& path)
    : m_path(path)
{
    m_untrusted = OpenJournalFile(path, O_RDONLY, m_fd);
    struct stat st {};
    if (::fstat(m_fd.Get(), &st) != 0)
        throw TFileError(kReadAction, path, errno);
    // A shared lock fails while a run holds the journal; a run that writes it
    // itself (TJournalWriter) holds the exclusive lock on another open file
    // description, so it reads here as in use too.
    if (::flock(m_fd.Get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            throw TFileError(kReadAction, path, errno);
        m_inUse = true;
    } else {
        ::flock(m_fd.Get(), LOCK_UN); // reading needs no lock
    }
    char header[kHeaderSize];
    if (ReadAt(m_fd.Get(), 0, header, sizeof header, path) != sizeof header
        || std::string_view(header, kMagic.size()) != kMagic)
        throw TFileError(kReadAction, path, "不是撤销记录文件");
    m_contents.version = TReader(std::string_view(header + kMagic.size(), 4)).Get<std::uint32_t>();
    if (m_contents.version != 1 && m_contents.version != kJournalVersion)
        throw TFileError(kReadAction, path, "撤销记录的格式版本未知");
    ReadRecords(static_cast<std::uint64_t>(st.st_size));
}

void TJournalReader::ReadRecords(std::uint64_t size)
{
    std::map<std::uint32_t, std::size_t> byId;
    std::uint64_t offset = kHeaderSize;
    m_endOffset = offset;
    // A damaged stretch is noted, and reading goes on at the next whole
    // record; a record that is only cut off at the end of the file (nothing
    // whole follows it) ends the reading.
    auto damaged = [&](std::uint64_t from, std::uint64_t next) {
        m_contents.damaged.push_back(TJournalDamage{from, next});
        m_contents.closed = false;
        return next;
    };
    while (offset < size) {
        TRecord record;
        const TRecordState state = ReadRecordAt(m_fd.Get(), offset, size, m_path, record);
        if (state != TRecordState::Whole) {
            const std::uint64_t next = FindNextRecord(m_fd.Get(), offset + 1, size, m_path);
            if (state == TRecordState::Torn && next == size) {
                m_contents.cutOffAt = offset;
                break;
            }
            offset = damaged(offset, next);
            continue;
        }
        const std::uint64_t start = offset;
        offset = record.end;
        const bool compressed = record.form == kFormCompressed;
        const TJournalBytes data{record.dataOffset, record.dataSize, compressed};
        TReader meta(record.meta);
        if (record.type == 'F') {
            TJournalRecordedFile file;
            bool kept = true;
            file.offset = start;
            if (!DecodeEntry(record.meta, m_contents.version, file.entry, kept) || byId.count(file.entry.id) != 0
                || (kept && !compressed && record.dataSize != file.entry.size) || (!kept && record.dataSize != 0)) {
                damaged(start, offset);
                continue;
            }
            if (kept)
                file.original = data;
            byId[file.entry.id] = m_contents.files.size();
            m_contents.files.push_back(std::move(file));
        } else if (record.type == 'O' || record.type == 'P' || record.type == 'N' || record.type == 'D') {
            const auto id = meta.Get<std::uint32_t>();
            const auto found = byId.find(id);
            if (!meta.Ok()) {
                damaged(start, offset);
                continue;
            }
            if (found != byId.end()) {
                // A record of an entry in a damaged stretch has nothing to go with.
                TJournalRecordedFile& file = m_contents.files[found->second];
                if (record.type == 'D') {
                    const auto outcome = meta.Get<std::uint8_t>();
                    if (!meta.Ok() || outcome > static_cast<std::uint8_t>(TJournalOutcome::Closed)) {
                        damaged(start, offset);
                        continue;
                    }
                    file.outcome = static_cast<TJournalOutcome>(outcome);
                } else if (record.type == 'N') {
                    const auto dev = meta.Get<std::uint64_t>();
                    const auto ino = meta.Get<std::uint64_t>();
                    if (!meta.Ok()) {
                        damaged(start, offset);
                        continue;
                    }
                    file.entry.newDev = dev;
                    file.entry.newIno = ino;
                } else {
                    const std::uint64_t expected = record.type == 'O' ? file.entry.size : file.entry.newSize;
                    if (!compressed && record.dataSize != expected) {
                        damaged(start, offset);
                        continue;
                    }
                    (record.type == 'O' ? file.original : file.newBytes) = data;
                }
            }
        } else if (record.type == 'E') {
            m_endOffset = offset;
            m_contents.closed = true;
            continue;
        } else {
            damaged(start, offset);
            continue;
        }
        m_endOffset = offset;
        m_contents.closed = false;
    }
}

TJournalReader::TStream::TStream(const TJournalReader& reader, const TJournalBytes& where, std::uint64_t size,
                                 const TContentHash& hash)
    : m_reader(reader)
    , m_where(where)
    , m_size(size)
    , m_hash(hash)
{
    if (m_where.compressed) {
        // The frame says how many bytes it holds: a frame that says other
        // than the entry is damaged, before any memory is given to it.
        constexpr std::size_t kFrameHeaderMax = 18;
        char frameHead[kFrameHeaderMax];
        const std::size_t got =
            ReadAt(m_reader.m_fd.Get(), m_where.offset, frameHead,
                   static_cast<std::size_t>(std::min<std::uint64_t>(sizeof frameHead, m_where.stored)), m_reader.m_path);
        if (ZSTD_getFrameContentSize(frameHead, got) != m_size)
            Damaged();
    }
    m_hashState = XXH3_createState();
    if (!m_hashState)
        throw std::bad_alloc();
    XXH3_128bits_reset(static_cast<XXH3_state_t*>(m_hashState));
    if (m_where.compressed) {
        m_decompressor = ZSTD_createDStream();
        if (!m_decompressor) {
            XXH3_freeState(static_cast<XXH3_state_t*>(m_hashState));
            throw std::bad_alloc();
        }
    }
}

TJournalReader::TStream::~TStream()
{
    XXH3_freeState(static_cast<XXH3_state_t*>(m_hashState));
    if (m_decompressor)
        ZSTD_freeDStream(static_cast<ZSTD_DStream*>(m_decompressor));
}

void TJournalReader::TStream::Damaged() const
{
    throw TFileError(kReadAction, m_reader.m_path, kDamagedData);
}

bool TJournalReader::TStream::Refill()
{
    const std::uint64_t left = m_where.stored - m_inputDone;
    if (left == 0)
        return false;
    m_input.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kStreamInput)));
    const std::size_t got =
        ReadAt(m_reader.m_fd.Get(), m_where.offset + m_inputDone, m_input.data(), m_input.size(), m_reader.m_path);
    if (got == 0)
        Damaged();
    m_input.resize(got);
    m_inputDone += got;
    m_inputPos = 0;
    return true;
}

std::size_t TJournalReader::TStream::Decompress(char* out, std::size_t count)
{
    auto* stream = static_cast<ZSTD_DStream*>(m_decompressor);
    ZSTD_outBuffer output{out, count, 0};
    for (;;) {
        if (m_inputPos == m_input.size() && !Refill())
            return output.pos;
        ZSTD_inBuffer input{m_input.data(), m_input.size(), m_inputPos};
        const std::size_t result = ZSTD_decompressStream(stream, &output, &input);
        m_inputPos = input.pos;
        if (ZSTD_isError(result))
            Damaged();
        if (result == 0) {
            m_frameEnded = true;
            return output.pos;
        }
        if (output.pos == output.size)
            return output.pos;
    }
}

std::size_t TJournalReader::TStream::Read(char* out, std::size_t count)
{
    auto* state = static_cast<XXH3_state_t*>(m_hashState);
    if (m_outputDone == m_size) {
        // The end: the bytes are exactly the ones the entry was made with,
        // and nothing follows them.
        if (m_where.compressed) {
            char extra = 0;
            if (!m_frameEnded && Decompress(&extra, 1) != 0)
                Damaged();
            if (!m_frameEnded || m_inputPos != m_input.size() || m_inputDone != m_where.stored)
                Damaged();
        } else if (m_inputDone != m_where.stored) {
            Damaged();
        }
        const XXH128_hash_t hash = XXH3_128bits_digest(state);
        if (!(TContentHash{hash.low64, hash.high64} == m_hash))
            Damaged();
        return 0;
    }
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_size - m_outputDone));
    std::size_t produced = 0;
    if (m_where.compressed) {
        produced = m_frameEnded ? 0 : Decompress(out, count);
    } else if (m_where.stored == m_size) {
        produced = ReadAt(m_reader.m_fd.Get(), m_where.offset + m_inputDone, out, count, m_reader.m_path);
        m_inputDone += produced;
    }
    // Short of the bytes it should hold.
    if (produced == 0)
        Damaged();
    m_outputDone += produced;
    XXH3_128bits_update(state, out, produced);
    return produced;
}

std::unique_ptr<TJournalReader::TStream> TJournalReader::Original(const TJournalRecordedFile& file) const
{
    if (!file.original)
        throw TFileError(kReadAction, m_path, "撤销记录中没有原内容");
    return std::make_unique<TStream>(*this, *file.original, file.entry.size, file.entry.originalHash);
}

std::unique_ptr<TJournalReader::TStream> TJournalReader::New(const TJournalRecordedFile& file) const
{
    if (!file.newBytes)
        throw TFileError(kReadAction, m_path, "撤销记录中没有新内容");
    return std::make_unique<TStream>(*this, *file.newBytes, file.entry.newSize, file.entry.newHash);
}

std::string TJournalReader::ReadAll(TStream& stream) const
{
    std::string bytes;
    try {
        bytes.resize(static_cast<std::size_t>(stream.Size()));
    } catch (const std::bad_alloc&) {
        throw TFileError(kReadAction, m_path, ENOMEM);
    } catch (const std::length_error&) {
        throw TFileError(kReadAction, m_path, ENOMEM);
    }
    std::size_t done = 0;
    while (done < bytes.size())
        done += stream.Read(bytes.data() + done, bytes.size() - done);
    char end = 0;
    stream.Read(&end, 1); // checks the hash
    return bytes;
}

std::string TJournalReader::OriginalBytes(const TJournalRecordedFile& file) const
{
    return ReadAll(*Original(file));
}

std::string TJournalReader::NewBytes(const TJournalRecordedFile& file) const
{
    return ReadAll(*New(file));
}

TFd ReachFolderOf(const TJournalEntry& entry, std::string& name)
{
    const std::string& path = entry.path;
    if (path.empty() || path[0] != '/')
        throw TFileError(kReadAction, path, "撤销记录中的路径不是绝对路径");
    const std::size_t rootLength = entry.rootLength > 0 ? entry.rootLength : 1;
    const TFd root(::open(path.substr(0, rootLength).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        throw TFileError(kReadAction, path, errno);
    const std::string_view below = std::string_view(path).substr(rootLength);
    const std::size_t slash = below.rfind('/');
    name = slash == std::string_view::npos ? std::string(below) : std::string(below.substr(slash + 1));
    if (!IsPlainName(name))
        throw TFileError(kReadAction, path, "撤销记录中的路径不是文件");
    TFd folder = OpenFolderBeneath(root.Get(), slash == std::string_view::npos ? std::string_view() : below.substr(0, slash),
                                   TLinks::Follow, path);
    if (entry.throughLink)
        FollowLinksAt(folder, name, path);
    if (entry.rootLength > 0) {
        struct stat st {};
        if (::fstat(folder.Get(), &st) != 0)
            throw TFileError(kReadAction, path, errno);
        if (st.st_dev != entry.folderDev || st.st_ino != entry.folderIno)
            throw TFileError(kReadAction, path, "文件所在的文件夹已不是替换时的那个文件夹");
    }
    return folder;
}

bool IsTemporaryName(std::string_view name)
{
    return IsPlainName(name) && name.starts_with(".zerafin-");
}

bool JournalEndedCleanly(const std::string& path)
{
    const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSize + kRecordHeadSize + 8))
        return false;
    const std::string head = RecordHead('E', 0, 0, 0);
    char tail[kRecordHeadSize + 8];
    if (ReadAt(fd.Get(), static_cast<std::uint64_t>(st.st_size) - sizeof tail, tail, sizeof tail, path) != sizeof tail)
        return false;
    TReader sum(std::string_view(tail + kRecordHeadSize, 8));
    return std::string_view(tail, kRecordHeadSize) == head && sum.Get<std::uint64_t>() == Checksum(head, {});
}

bool FitsInterruptedWritePiece(std::string_view current, std::string_view originalBytes, std::string_view newBytes)
{
    const std::size_t o = originalBytes.size(), n = newBytes.size();
    for (std::size_t i = 0; i < current.size(); ++i) {
        if (!(i < n && current[i] == newBytes[i]) && !(i < o && current[i] == originalBytes[i]))
            return false;
    }
    return true;
}

bool FitsInterruptedWrite(std::string_view current, std::string_view originalBytes, std::string_view newBytes)
{
    // The write goes from offset 0 upwards and truncates at the end; after a
    // power cut, or a second cut while it was put back, the disk may hold
    // any of its pieces. Each byte is then the new or the original one at its
    // offset, and the size lies between the two.
    const std::size_t o = originalBytes.size(), n = newBytes.size();
    if (current.size() < std::min(o, n) || current.size() > std::max(o, n))
        return false;
    return FitsInterruptedWritePiece(current, originalBytes, newBytes);
}
