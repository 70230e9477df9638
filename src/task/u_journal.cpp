#include "u_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <unistd.h>
#include <xxhash.h>

// File layout (all numbers little-endian):
//   header: "ZERAFIN-JOURNAL\n", u32 version (1), u32 0, u64 0      (32 bytes)
//   record: u32 "ZREC", u8 type, u8 0, u16 0, u32 metaSize, u64 dataSize,
//           meta, u64 XXH3-64 of the 20 bytes before meta and meta, data
// A record's data is checked by the content hash its meta holds, so that
// reading a journal's structure never reads the bytes it keeps.
//   'F' entry:    meta: u32 id, u64 dev, ino, u32 mode, uid, gid, u64 size,
//                 i64 mtime s, ns, ctime s, ns, 16 bytes original hash,
//                 16 bytes new hash, u64 new size, u32 path size, path,
//                 u32 temp name size, temp name; data: the original bytes
//   'P' in place: meta: u32 id; data: the new bytes (hash in the entry)
//   'D' outcome:  meta: u32 id, u8 outcome
//   'E' end:      no meta, no data

namespace {

constexpr std::string_view kMagic = "ZERAFIN-JOURNAL\n";
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 32;
constexpr std::uint32_t kRecordMark = 0x4345525A; // "ZREC"
constexpr std::size_t kRecordHeadSize = 20;
constexpr std::string_view kJournalAction = "无法写入撤销记录";
constexpr std::string_view kReadAction = "无法读取撤销记录";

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

std::string RecordHead(char type, std::size_t metaSize, std::uint64_t dataSize)
{
    TWriter head;
    head.Put(kRecordMark);
    head.Put(static_cast<std::uint8_t>(type));
    head.Put(std::uint8_t{0});
    head.Put(std::uint16_t{0});
    head.Put(static_cast<std::uint32_t>(metaSize));
    head.Put(dataSize);
    return std::move(head.Bytes());
}

// Reads exactly `size` bytes at `offset`; false at the end of the file.
bool ReadAt(int fd, std::uint64_t offset, char* out, std::size_t size, const std::string& path)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw TFileError(kReadAction, path, errno);
        if (got == 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void EncodeEntry(TWriter& meta, const TJournalEntry& entry)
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
}

bool DecodeEntry(std::string_view bytes, TJournalEntry& entry)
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
    return meta.Ok();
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

TJournalWriter::TJournalWriter(std::string path)
    : m_path(std::move(path))
{
    m_fd.Reset(::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!m_fd)
        throw TFileError(kJournalAction, m_path, errno);
    if (::flock(m_fd.Get(), LOCK_EX | LOCK_NB) != 0)
        throw TFileError(kJournalAction, m_path, errno);
    struct stat st {};
    if (::fstat(m_fd.Get(), &st) != 0)
        throw TFileError(kJournalAction, m_path, errno);
    m_device = st.st_dev;
    if (st.st_size == 0) {
        TWriter header;
        header.Bytes() += kMagic;
        header.Put(kVersion);
        header.Put(std::uint32_t{0});
        header.Put(std::uint64_t{0});
        const std::string_view pieces[] = {header.Bytes()};
        WritePieces(m_fd.Get(), pieces, m_path, 0);
        m_size = kHeaderSize;
        return;
    }
    // Appending to a journal that exists: go on after its last whole
    // record (a torn one is cut off), with ids after its last one.
    const TJournalReader reader(m_path);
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

void TJournalWriter::Append(char type, std::string_view meta, std::span<const std::string_view> data)
{
    if (m_broken)
        throw TFileError(kJournalAction, m_path, "撤销记录已损坏");
    std::uint64_t dataSize = 0;
    for (const std::string_view piece : data)
        dataSize += piece.size();
    const std::string head = RecordHead(type, meta.size(), dataSize);
    TWriter sum;
    sum.Put(Checksum(head, meta));
    const std::uint64_t size = head.size() + meta.size() + sum.Bytes().size() + dataSize;
    // Outcomes wait in memory and go to the file together, one write for a
    // batch of them: a lost one costs nothing, the undo tells it by the file.
    // Every other record goes at once, with what waits before it, so that a
    // file whose record cannot be written is known at once.
    if (type == 'D' && m_pending.size() + size <= kPendingBytes) {
        m_pending += head;
        m_pending += meta;
        m_pending += sum.Bytes();
        for (const std::string_view piece : data)
            m_pending += piece;
        return;
    }
    std::vector<std::string_view> pieces{m_pending, head, meta, sum.Bytes()};
    pieces.insert(pieces.end(), data.begin(), data.end());
    Write(pieces, m_pending.size() + size);
}

void TJournalWriter::Write(std::span<const std::string_view> pieces, std::uint64_t size)
{
    try {
        WritePieces(m_fd.Get(), pieces, m_path, static_cast<off_t>(m_size));
    } catch (const TFileError& error) {
        // Cut off what was written, so that the journal reads on after its
        // last whole record; the outcomes that waited are lost with it.
        m_pending.clear();
        if (::ftruncate(m_fd.Get(), static_cast<off_t>(m_size)) != 0)
            m_broken = true;
        throw TFileError(kJournalAction, m_path, error.ErrorCode());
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

void TJournalWriter::AddEntry(TJournalEntry& entry, std::string_view originalBytes)
{
    entry.id = m_nextId;
    TWriter meta;
    EncodeEntry(meta, entry);
    const std::string_view data[] = {originalBytes};
    Append('F', meta.Bytes(), data);
    ++m_nextId;
}

void TJournalWriter::AddInPlace(std::uint32_t id, std::span<const std::string_view> newBytes)
{
    TWriter meta;
    meta.Put(id);
    Append('P', meta.Bytes(), newBytes);
}

void TJournalWriter::AddOutcome(std::uint32_t id, TJournalOutcome outcome)
{
    TWriter meta;
    meta.Put(id);
    meta.Put(static_cast<std::uint8_t>(outcome));
    Append('D', meta.Bytes(), {});
}

void TJournalWriter::Sync()
{
    Flush();
    if (::fdatasync(m_fd.Get()) != 0)
        throw TFileError(kJournalAction, m_path, errno);
}

void TJournalWriter::Close()
{
    Append('E', {}, {});
    Sync();
}

TJournalReader::TJournalReader(const std::string& path)
    : m_path(path)
{
    m_fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!m_fd)
        throw TFileError(kReadAction, path, errno);
    const struct stat st = StatRegularFile(m_fd.Get(), kReadAction, path);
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
    const auto size = static_cast<std::uint64_t>(st.st_size);
    char header[kHeaderSize];
    if (!ReadAt(m_fd.Get(), 0, header, sizeof header, path) || std::string_view(header, kMagic.size()) != kMagic)
        throw TFileError(kReadAction, path, "不是撤销记录文件");

    std::map<std::uint32_t, std::size_t> byId;
    std::uint64_t offset = kHeaderSize;
    m_endOffset = offset;
    for (;;) {
        char head[kRecordHeadSize];
        if (!ReadAt(m_fd.Get(), offset, head, sizeof head, path))
            break;
        TReader fields(std::string_view(head, sizeof head));
        if (fields.Get<std::uint32_t>() != kRecordMark)
            break;
        const char type = static_cast<char>(fields.Get<std::uint8_t>());
        fields.Get<std::uint8_t>();
        fields.Get<std::uint16_t>();
        const auto metaSize = fields.Get<std::uint32_t>();
        const auto dataSize = fields.Get<std::uint64_t>();
        if (metaSize > (1u << 20))
            break;
        std::string meta(metaSize + 8u, '\0');
        if (!ReadAt(m_fd.Get(), offset + kRecordHeadSize, meta.data(), meta.size(), path))
            break;
        const std::string_view metaBytes = std::string_view(meta).substr(0, metaSize);
        if (TReader(std::string_view(meta).substr(metaSize)).Get<std::uint64_t>()
            != Checksum(std::string_view(head, sizeof head), metaBytes))
            break;
        const std::uint64_t dataOffset = offset + kRecordHeadSize + metaSize + 8;
        if (dataOffset + dataSize > size)
            break; // torn in its data
        offset = dataOffset + dataSize;
        m_endOffset = offset;

        TReader fieldsOf(metaBytes);
        if (type == 'F') {
            TJournalRecordedFile file;
            if (!DecodeEntry(metaBytes, file.entry))
                break;
            file.originalOffset = dataOffset;
            byId[file.entry.id] = m_contents.files.size();
            m_contents.files.push_back(std::move(file));
        } else if (type == 'P' || type == 'D') {
            const auto id = fieldsOf.Get<std::uint32_t>();
            const auto found = byId.find(id);
            if (found == byId.end())
                continue;
            TJournalRecordedFile& file = m_contents.files[found->second];
            if (type == 'P') {
                file.newBytesOffset = dataOffset;
            } else {
                file.outcome = static_cast<TJournalOutcome>(fieldsOf.Get<std::uint8_t>());
            }
        } else if (type == 'E') {
            m_contents.closed = true;
        }
    }
}

std::string TJournalReader::ReadData(std::uint64_t offset, std::uint64_t size, const TContentHash& hash) const
{
    std::string bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        throw TFileError(kReadAction, m_path, ENOMEM);
    }
    if (!ReadAt(m_fd.Get(), offset, bytes.data(), bytes.size(), m_path) || !(HashContent(bytes) == hash))
        throw TFileError(kReadAction, m_path, "撤销记录中的文件内容已损坏");
    return bytes;
}

std::string TJournalReader::OriginalBytes(const TJournalRecordedFile& file) const
{
    return ReadData(file.originalOffset, file.entry.size, file.entry.originalHash);
}

std::string TJournalReader::NewBytes(const TJournalRecordedFile& file) const
{
    if (!file.newBytesOffset)
        throw TFileError(kReadAction, m_path, "撤销记录中没有新内容");
    return ReadData(*file.newBytesOffset, file.entry.newSize, file.entry.newHash);
}

bool JournalEndedCleanly(const std::string& path)
{
    const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSize + kRecordHeadSize + 8))
        return false;
    const std::string head = RecordHead('E', 0, 0);
    char tail[kRecordHeadSize + 8];
    if (!ReadAt(fd.Get(), static_cast<std::uint64_t>(st.st_size) - sizeof tail, tail, sizeof tail, path))
        return false;
    TReader sum(std::string_view(tail + kRecordHeadSize, 8));
    return std::string_view(tail, kRecordHeadSize) == head && sum.Get<std::uint64_t>() == Checksum(head, {});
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
    for (std::size_t i = 0; i < current.size(); ++i) {
        if (!(i < n && current[i] == newBytes[i]) && !(i < o && current[i] == originalBytes[i]))
            return false;
    }
    return true;
}
