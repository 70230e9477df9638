#pragma once

#include "common/tuvik_file.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

// A 128-bit hash of a file's content (XXH3).
struct TContentHash
{
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const TContentHash&) const = default;
};

// The hash of the concatenation of `pieces`.
TContentHash HashContent(std::span<const std::string_view> pieces);
inline TContentHash HashContent(std::string_view bytes)
{
    const std::string_view pieces[] = {bytes};
    return HashContent(pieces);
}

// What a journal keeps of a file before the file is rewritten: enough to put
// it back exactly, and to tell whether it still holds what the run wrote.
struct TJournalEntry
{
    std::uint32_t id = 0; // 1, 2, ... in the order of the run
    std::string path;     // bytes, as the run named the file
    std::uint64_t dev = 0, ino = 0;
    std::uint32_t mode = 0, uid = 0, gid = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    TContentHash originalHash;
    TContentHash newHash;
    std::uint64_t newSize = 0;
    std::string tempName; // the name the new file has just before its rename
};

// How the rewrite of an entry ended.
enum class TJournalOutcome : std::uint8_t {
    None = 0,           // no outcome recorded: the run ended in the middle
    Renamed = 1,        // the new file took the old one's place
    WrittenInPlace = 2, // the file was overwritten in place
    Failed = 3,         // the file was left as it was
    Recovered = 4,      // an interrupted write was put back later
    Closed = 5,         // found whole or untouched later; nothing to do
};

// The journal of a run that rewrites files (a replace task, or the undo of
// one): one append-only file of records. Before a file is rewritten, its
// entry record holds its path, identity, owner, permission bits, the hash of
// the new content and its original bytes; the entries of a batch are made
// durable before the first rename of the batch. A file written in place gets
// a second record with its new bytes before the write and an outcome record
// once the write is durable, so that an interrupted write can be put back.
//
// The writer holds an exclusive lock on the file while the run lasts: a
// journal that can be locked belongs to a run that has ended, one way or
// another.
class TJournalWriter
{
public:
    // Opens `path` for appending, creating it with its header when missing.
    // Throws TFileError.
    explicit TJournalWriter(std::string path);
    // Writes what waits in memory, where it can.
    ~TJournalWriter();
    TJournalWriter(const TJournalWriter&) = delete;
    TJournalWriter& operator=(const TJournalWriter&) = delete;

    const std::string& Path() const { return m_path; }
    // The file system it lies on: a flush of that file system (syncfs) makes
    // it durable as well.
    dev_t Device() const { return m_device; }
    // Appends an entry with the file's original bytes; its id is set here.
    // A failed write cuts the journal back to its last whole record and
    // throws TFileError: the file must then not be rewritten.
    void AddEntry(TJournalEntry& entry, std::string_view originalBytes);
    // Appends the new bytes of entry `id`, to be written in place.
    void AddInPlace(std::uint32_t id, std::span<const std::string_view> newBytes);
    // Appends how the rewrite of entry `id` ended; outcomes may wait in
    // memory until the next record, Flush or Sync.
    void AddOutcome(std::uint32_t id, TJournalOutcome outcome);
    // Writes the outcomes that wait in memory. Throws TFileError.
    void Flush();
    // Makes everything appended so far durable. Throws TFileError.
    void Sync();
    // Marks the journal as ended cleanly (every outcome is in it) and makes it
    // durable. Throws TFileError.
    void Close();

private:
    static constexpr std::size_t kPendingBytes = 256 * 1024;

    void Append(char type, std::string_view meta, std::span<const std::string_view> data);
    void Write(std::span<const std::string_view> pieces, std::uint64_t size);

    std::string m_path;
    TFd m_fd;
    dev_t m_device = 0;
    std::uint64_t m_size = 0; // what is in the file, complete records only
    std::string m_pending;    // outcome records that wait to be written after it
    std::uint32_t m_nextId = 1;
    bool m_broken = false; // a failed append could not be cut back
};

// One entry of a journal as read back, with what followed it.
struct TJournalRecordedFile
{
    TJournalEntry entry;
    TJournalOutcome outcome = TJournalOutcome::None;
    std::uint64_t originalOffset = 0; // of the original bytes in the journal
    // An in-place write was announced: where its new bytes lie.
    std::optional<std::uint64_t> newBytesOffset;
};

struct TJournalContents
{
    std::vector<TJournalRecordedFile> files; // in id order
    bool closed = false;                     // the run ended cleanly
};

// Reads a journal. Records after a torn or damaged one are not read: a run
// that died in the middle of an append leaves such a record last. Throws
// TFileError when the file cannot be read or is no journal.
class TJournalReader
{
public:
    explicit TJournalReader(const std::string& path);

    // Whether the journal is locked by a run that is still going on.
    bool InUse() const { return m_inUse; }
    const TJournalContents& Contents() const { return m_contents; }
    // Where the last whole record ends.
    std::uint64_t EndOffset() const { return m_endOffset; }
    // The original bytes of `file`, checked against their hash. Throws
    // TFileError.
    std::string OriginalBytes(const TJournalRecordedFile& file) const;
    // The new bytes of an in-place write, checked against their hash.
    std::string NewBytes(const TJournalRecordedFile& file) const;

private:
    std::string ReadData(std::uint64_t offset, std::uint64_t size, const TContentHash& hash) const;

    std::string m_path;
    TFd m_fd;
    bool m_inUse = false;
    TJournalContents m_contents;
    std::uint64_t m_endOffset = 0;
};

// Whether the journal at `path` ends with the mark of a run that ended
// cleanly; reads only its last bytes.
bool JournalEndedCleanly(const std::string& path);

// Whether a file's current bytes are what an interrupted in-place write of
// `newBytes` over `originalBytes` can leave: every byte the new or the
// original one at its offset (the whole new content included), the size
// between theirs.
bool FitsInterruptedWrite(std::string_view current, std::string_view originalBytes, std::string_view newBytes);
