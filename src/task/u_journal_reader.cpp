/*
 * Reads an undo journal. The constructor checks the header and version, notes whether another open
 * file holds the lock, and walks every record once, up to the file size seen at open. It builds
 * the recorded files, the damaged stretches and an optional cut-off offset. ReadRecordAt
 * classifies one record as whole, torn or damaged, and FindNextRecord scans for the next whole one
 * so reading can resume after damage. File bytes are not loaded then: each recorded file keeps
 * only offsets, and a TStream later reads them, decompresses them when needed, and checks them
 * against the entry's size and hash.
 */
#include "u_journal.h"

#include "u_journal_format.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <new>
#include <sys/file.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

using namespace journal_format;

namespace {

// Stored bytes read per refill of a stream, 256 KiB; a shorter piece is read when fewer stored
// bytes remain.
constexpr std::size_t kStreamInput = 256 * 1024;
// Message of the error thrown by every check a stream fails.
constexpr std::string_view kDamagedData = "撤销记录中的文件内容已损坏";

// What a record at some offset turned out to be.
enum class TRecordState { Whole, Torn, Damaged };

// One record's head fields and checked meta; dataOffset is set once the checksum matched and end
// only when the data also fits, so they mean something only for a Whole result.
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
    // A short head is Torn when the bytes read so far match the start of the record mark (an
    // append cut off at the file's end), else Damaged. With nothing read, mark is 0 and both empty
    // prefixes match, so Torn.
    if (got < sizeof head) {
        // The start of a record that was being appended, or something else.
        const std::size_t mark = std::min(got, kRecordMarkBytes.size());
        return std::string_view(head, mark) == kRecordMarkBytes.substr(0, mark) ? TRecordState::Torn
                                                                                : TRecordState::Damaged;
    }
    TFieldReader fields(std::string_view(head, sizeof head));
    // Head layout in order: 32-bit mark, type byte, form byte, a 16-bit field skipped here, 32-bit
    // meta size, 64-bit data size.
    if (fields.Get<std::uint32_t>() != kRecordMark)
        return TRecordState::Damaged;
    record.type = static_cast<char>(fields.Get<std::uint8_t>());
    record.form = fields.Get<std::uint8_t>();
    fields.Get<std::uint16_t>();
    const auto metaSize = fields.Get<std::uint32_t>();
    record.dataSize = fields.Get<std::uint64_t>();
    // A meta size above the limit is rejected before a buffer of that size is made.
    if (metaSize > kMaxMetaSize)
        return TRecordState::Damaged;
    // Meta and its 8-byte checksum must fit in what is left after the head; sizes read from the
    // file are compared against that, not added to the offset. Too short means an append cut off,
    // so Torn.
    if (left - kRecordHeadSize < std::uint64_t{metaSize} + 8)
        return TRecordState::Torn;
    std::string meta(metaSize + 8u, '\0');
    if (ReadAt(fd, offset + kRecordHeadSize, meta.data(), meta.size(), path) != meta.size())
        return TRecordState::Torn;
    // The 8 bytes after the meta are the checksum over head and meta; a mismatch is Damaged even
    // though the sizes fit.
    if (TFieldReader(std::string_view(meta).substr(metaSize)).Get<std::uint64_t>()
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
    // Forms above kFormCompressed are unknown, so an otherwise whole record still counts as
    // damaged.
    return record.form <= kFormCompressed ? TRecordState::Whole : TRecordState::Damaged;
}

// The offset of the first whole record after `from`, or `size` when there
// is none.
std::uint64_t FindNextRecord(int fd, std::uint64_t from, std::uint64_t size, const std::string& path)
{
    // Scans in 1 MiB windows.
    std::string buffer(std::size_t{1} << 20, '\0');
    for (std::uint64_t at = from; at < size;) {
        const std::size_t got = ReadAt(fd, at, buffer.data(), buffer.size(), path);
        const std::string_view bytes(buffer.data(), got);
        // Every occurrence of the mark in the window is tried in turn, since bytes inside data can
        // look like a mark; only one that parses as a whole record counts.
        for (std::size_t found = bytes.find(kRecordMarkBytes); found != std::string_view::npos;
             found = bytes.find(kRecordMarkBytes, found + 1)) {
            TRecord record;
            if (ReadRecordAt(fd, at + found, size, path, record) == TRecordState::Whole)
                return at + found;
        }
        // A read too short to hold a mark ends the scan. Otherwise, with a mark of n bytes, at
        // advances by got - (n - 1), so a mark starting in a window's last n - 1 bytes is found in
        // the next window.
        if (got < kRecordMarkBytes.size())
            break;
        // The mark may straddle two reads.
        at += got - (kRecordMarkBytes.size() - 1);
    }
    // No whole record anywhere from `from` to the end.
    return size;
}

} // namespace

TJournalReader::TJournalReader(const std::string& path)
    : m_path(path)
{
    // Unlike the writer, a non-empty result from OpenJournalFile is kept in m_untrusted rather
    // than thrown, so the journal is still read.
    m_untrusted = OpenJournalFile(path, O_RDONLY, m_fd);
    struct stat st
    {
    };
    // The size taken here bounds every record read; bytes appended after this are not seen.
    if (::fstat(m_fd.Get(), &st) != 0)
        throw TFileError(kJournalReadAction, path, errno);
    // A shared lock fails while a run holds the journal; a run that writes it
    // itself (TJournalWriter) holds the exclusive lock on another open file
    // description, so it reads here as in use too.
    if (::flock(m_fd.Get(), LOCK_SH | LOCK_NB) != 0) {
        // Only EWOULDBLOCK means another holder; any other failure of flock is an error.
        if (errno != EWOULDBLOCK)
            throw TFileError(kJournalReadAction, path, errno);
        m_inUse = true;
    } else {
        ::flock(m_fd.Get(), LOCK_UN); // reading needs no lock
    }
    // The header starts with the magic, then a 32-bit version; only version 1 and kJournalVersion
    // are accepted.
    char header[kHeaderSize];
    if (ReadAt(m_fd.Get(), 0, header, sizeof header, path) != sizeof header
        || std::string_view(header, kMagic.size()) != kMagic)
        throw TFileError(kJournalReadAction, path, "不是撤销记录文件");
    m_contents.version = TFieldReader(std::string_view(header + kMagic.size(), 4)).Get<std::uint32_t>();
    if (m_contents.version != 1 && m_contents.version != kJournalVersion)
        throw TFileError(kJournalReadAction, path, "撤销记录的格式版本未知");
    ReadRecords(static_cast<std::uint64_t>(st.st_size));
}

void TJournalReader::ReadRecords(std::uint64_t size)
{
    // Maps entry id to index in files, so later records find their entry and a second F record
    // with a seen id is rejected.
    std::map<std::uint32_t, std::size_t> byId;
    std::uint64_t offset = kHeaderSize;
    // Stays at the end of the last whole record read; a damaged stretch does not move it, and a
    // record cut off at the end leaves it before that record.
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
            // Torn with nothing whole after it is the tail of an interrupted append, so reading
            // stops with cutOffAt set and no damage noted. A torn record followed by a whole one
            // is damage.
            if (state == TRecordState::Torn && next == size) {
                m_contents.cutOffAt = offset;
                break;
            }
            offset = damaged(offset, next);
            continue;
        }
        const std::uint64_t start = offset;
        // A whole record moves reading to its end even when its contents are then rejected, so
        // such damage spans exactly its own bytes.
        offset = record.end;
        const bool compressed = record.form == kFormCompressed;
        const TJournalBytes data{record.dataOffset, record.dataSize, compressed};
        TFieldReader meta(record.meta);
        if (record.type == 'F') {
            TJournalRecordedFile file;
            bool kept = true;
            file.offset = start;
            // An F record is damage when its meta does not decode, its id repeats, kept
            // uncompressed data differs from the entry size, or an entry without kept bytes
            // carries data. Compressed sizes are checked later by the stream against the frame.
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
            // find ran on whatever id came back; its result is used only after the id is known to
            // have been read.
            if (!meta.Ok()) {
                damaged(start, offset);
                continue;
            }
            if (found != byId.end()) {
                // A record of an entry in a damaged stretch has nothing to go with.
                TJournalRecordedFile& file = m_contents.files[found->second];
                if (record.type == 'D') {
                    const auto outcome = meta.Get<std::uint8_t>();
                    // Outcome values above Closed are unknown and make the record damaged.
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
                    // O carries original bytes sized as the entry's size, P new bytes sized as
                    // newSize; a later record of either kind replaces an earlier one.
                    const std::uint64_t expected = record.type == 'O' ? file.entry.size : file.entry.newSize;
                    if (!compressed && record.dataSize != expected) {
                        damaged(start, offset);
                        continue;
                    }
                    (record.type == 'O' ? file.original : file.newBytes) = data;
                }
            }
        } else if (record.type == 'E') {
            // continue skips the reset below, so closed stays true only while E is the last whole
            // record and no damage follows it.
            m_endOffset = offset;
            m_contents.closed = true;
            continue;
        } else {
            damaged(start, offset);
            continue;
        }
        // Every whole record other than E moves the end past itself and clears closed.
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
    // The content size comes from the frame header, at most 18 bytes, or fewer when the stored
    // data is shorter.
    if (m_where.compressed) {
        // The frame says how many bytes it holds: a frame that says other
        // than the entry is damaged, before any memory is given to it.
        constexpr std::size_t kFrameHeaderMax = 18;
        char frameHead[kFrameHeaderMax];
        const std::size_t got =
            ReadAt(m_reader.m_fd.Get(), m_where.offset, frameHead,
                   static_cast<std::size_t>(std::min<std::uint64_t>(sizeof frameHead, m_where.stored)),
                   m_reader.m_path);
        if (ZSTD_getFrameContentSize(frameHead, got) != m_size)
            Damaged();
    }
    // The hash state is made after the frame check, so a throw from Damaged leaves nothing to
    // free.
    m_hashState = XXH3_createState();
    if (!m_hashState)
        throw std::bad_alloc();
    XXH3_128bits_reset(static_cast<XXH3_state_t*>(m_hashState));
    if (m_where.compressed) {
        m_decompressor = ZSTD_createDStream();
        // The destructor does not run for a constructor that throws, so the hash state is freed
        // here.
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
    throw TFileError(kJournalReadAction, m_reader.m_path, kDamagedData);
}

// Loads the next piece of stored bytes, at most kStreamInput, into m_input and rewinds m_inputPos.
// It returns false once every stored byte has been read; a read of nothing before that means the
// file is shorter than the record says.
bool TJournalReader::TStream::Refill()
{
    const std::uint64_t left = m_where.stored - m_inputDone;
    if (left == 0)
        return false;
    m_input.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kStreamInput)));
    const std::size_t got = ReadAt(m_reader.m_fd.Get(), m_where.offset + m_inputDone, m_input.data(), m_input.size(),
                                   m_reader.m_path);
    if (got == 0)
        Damaged();
    m_input.resize(got);
    m_inputDone += got;
    m_inputPos = 0;
    return true;
}

// Fills out with up to count decompressed bytes, refilling input as it runs out. It returns when
// all input is used, when the frame ends (result 0, noted in m_frameEnded), or when out is full,
// so the count returned may be below count.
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

// Each call returns between 1 and count content bytes, or 0 once m_size bytes have come out and
// the end checks passed; any shortfall, excess or hash mismatch throws.
std::size_t TJournalReader::TStream::Read(char* out, std::size_t count)
{
    auto* state = static_cast<XXH3_state_t*>(m_hashState);
    if (m_outputDone == m_size) {
        // The end: the bytes are exactly the ones the entry was made with,
        // and nothing follows them.
        if (m_where.compressed) {
            // One more byte is asked for: any output means the frame holds more than the entry's
            // size.
            char extra = 0;
            if (!m_frameEnded && Decompress(&extra, 1) != 0)
                Damaged();
            // The frame must have ended with no input left over, neither in the buffer nor in the
            // file.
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
    // The hash covers content bytes, after decompression.
    XXH3_128bits_update(state, out, produced);
    return produced;
}

std::unique_ptr<TJournalReader::TStream> TJournalReader::Original(const TJournalRecordedFile& file) const
{
    if (!file.original)
        throw TFileError(kJournalReadAction, m_path, "撤销记录中没有原内容");
    return std::make_unique<TStream>(*this, *file.original, file.entry.size, file.entry.originalHash);
}

std::unique_ptr<TJournalReader::TStream> TJournalReader::New(const TJournalRecordedFile& file) const
{
    if (!file.newBytes)
        throw TFileError(kJournalReadAction, m_path, "撤销记录中没有新内容");
    return std::make_unique<TStream>(*this, *file.newBytes, file.entry.newSize, file.entry.newHash);
}

std::string TJournalReader::ReadAll(TStream& stream) const
{
    std::string bytes;
    try {
        // The whole size is taken at once; an entry too large for memory becomes an ENOMEM file
        // error instead of bad_alloc or length_error.
        bytes.resize(static_cast<std::size_t>(stream.Size()));
    } catch (const std::bad_alloc&) {
        throw TFileError(kJournalReadAction, m_path, ENOMEM);
    } catch (const std::length_error&) {
        throw TFileError(kJournalReadAction, m_path, ENOMEM);
    }
    std::size_t done = 0;
    // Read throws rather than return 0 before the size is reached, so this loop ends.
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

bool JournalEndedCleanly(const std::string& path)
{
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps open from waiting on a FIFO.
    const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st
    {
    };
    // Failing to open or stat, or a file too short for the header plus one E record and its
    // checksum, is not a clean end; nothing is thrown.
    if (!fd || ::fstat(fd.Get(), &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSize + kRecordHeadSize + 8))
        return false;
    // An E record has no meta and no data, so its head and checksum are fixed and the file's last
    // bytes must equal them exactly; records before it are not read.
    const std::string head = RecordHead('E', 0, 0, 0);
    char tail[kRecordHeadSize + 8];
    if (ReadAt(fd.Get(), static_cast<std::uint64_t>(st.st_size) - sizeof tail, tail, sizeof tail, path) != sizeof tail)
        return false;
    TFieldReader sum(std::string_view(tail + kRecordHeadSize, 8));
    return std::string_view(tail, kRecordHeadSize) == head && sum.Get<std::uint64_t>() == Checksum(head, {});
}
