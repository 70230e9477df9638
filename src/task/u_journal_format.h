#pragma once

#include "common/tuvik_file.h"
#include "u_journal.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What the journal's writer and reader share: its file format.
//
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

namespace journal_format {

inline constexpr std::string_view kMagic = "ZERAFIN-JOURNAL\n";
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::uint32_t kRecordMark = 0x4345525A; // "ZREC"
inline constexpr std::string_view kRecordMarkBytes = "ZREC";
inline constexpr std::size_t kRecordHeadSize = 20;
inline constexpr std::uint32_t kMaxMetaSize = 1u << 20;
inline constexpr std::uint8_t kFormCompressed = 1;
inline constexpr std::uint8_t kThroughLink = 1;
inline constexpr std::uint8_t kOriginalKept = 2;
inline constexpr std::string_view kJournalWriteAction = "无法写入撤销记录";
inline constexpr std::string_view kJournalReadAction = "无法读取撤销记录";

// Appends numbers little-endian, and sized bytes.
class TFieldWriter
{
public:
    template <typename T>
    void Put(T value)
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

// Reads them back; a field past the end reads as 0 and makes Ok() false.
class TFieldReader
{
public:
    explicit TFieldReader(std::string_view bytes)
        : m_bytes(bytes)
    {
    }
    template <typename T>
    T Get()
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

// The checksum of a record's head and meta.
std::uint64_t Checksum(std::string_view head, std::string_view meta);
// A record's head: its mark, type, data form and sizes.
std::string RecordHead(char type, std::uint8_t form, std::size_t metaSize, std::uint64_t dataSize);
// Reads up to `size` bytes at `offset`; returns how many (fewer only at the
// end of the file).
std::size_t ReadAt(int fd, std::uint64_t offset, char* out, std::size_t size, const std::string& path);
// An entry's meta, and back; false when it does not read whole.
void EncodeEntry(TFieldWriter& meta, const TJournalEntry& entry, bool originalKept);
bool DecodeEntry(std::string_view bytes, std::uint32_t version, TJournalEntry& entry, bool& originalKept);

} // namespace journal_format
