#pragma once

#include "common/tuvik_file.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

// The format of the journals that this program writes.
inline constexpr std::uint32_t kJournalVersion = 2;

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
// it back exactly, to reach it again the way the run did, and to tell whether
// it is still the file the run wrote and holds what the run wrote.
struct TJournalEntry
{
    std::uint32_t id = 0; // 1, 2, ... in the order of the run
    // Bytes: the task's folder (absolute, links resolved) and the file's path
    // below it; a path through a symbolic link names the link.
    std::string path;
    std::uint32_t rootLength = 0;   // path's first bytes that name the task's folder; 0 in journals of version 1
    std::uint64_t dev = 0, ino = 0; // the file as it was read
    std::uint32_t mode = 0, uid = 0, gid = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    TContentHash originalHash;
    TContentHash newHash;
    std::uint64_t newSize = 0;
    std::string tempName; // the plain name the new file has just before its rename
    // The folder that holds the file (for a path through a link: the folder
    // of the link's target), as the run found it.
    std::uint64_t folderDev = 0, folderIno = 0;
    // The file after its rewrite: the new file that took its place, or the
    // file itself when written in place; 0 while not known.
    std::uint64_t newDev = 0, newIno = 0;
    bool throughLink = false; // the path ends in a symbolic link that the run followed
};

// How the rewrite of an entry ended.
enum class TJournalOutcome : std::uint8_t {
    None = 0,           // no outcome recorded: the run ended in the middle
    Renamed = 1,        // the new file took the old one's place
    WrittenInPlace = 2, // the file was overwritten in place
    Failed = 3,         // the file was left as it was
    Recovered = 4,      // an interrupted write was put back later
    Closed = 5,         // found whole, changed since, or untouched later; nothing to do
};

// Bytes as a journal record keeps them: compressed (one zstd frame) or as
// they are.
struct TJournalData
{
    std::span<const std::string_view> pieces;
    bool compressed = false;
};

// A file's bytes made ready for the journal: compressed with zstd at a low,
// fast level where that makes them smaller, else kept as they are (views of
// the pieces packed, which must then outlive this). Readers pack the original
// of each file they hand on for a rewrite, side by side, so that the
// committer only writes.
class TJournalPacking
{
public:
    void Pack(std::span<const std::string_view> pieces);
    bool Packed() const { return m_packed; }
    TJournalData Data() const;
    std::uint64_t StoredSize() const;

private:
    TByteBuffer m_buffer;
    std::size_t m_size = 0;
    bool m_compressed = false;
    bool m_packed = false;
    std::vector<std::string_view> m_pieces;
};

// The journal of a run that rewrites files (a replace task, or the undo of
// one): one append-only file of records. Before a file is rewritten, its
// entry record holds its path, identity, owner, permission bits, the hash of
// the new content and, where the run needs it, its original bytes; the
// entries of a batch and the identities of their new files are made durable
// before the first rename of the batch. A file written in place gets its new
// bytes (and its original ones, if its entry did not keep them) before the
// write and an outcome record once the write is durable, so that an
// interrupted write can be put back.
//
// The writer holds an exclusive lock on the file while the run lasts: a
// journal that can be locked belongs to a run that has ended, one way or
// another.
class TJournalWriter
{
public:
    // Opens `path` for appending, creating it with its header when missing.
    // An existing journal is gone on from after its last whole record (a
    // record cut off at its end, by a run that died while appending, is cut
    // away); one that cannot be read whole is never written to. Throws
    // TFileError: EWOULDBLOCK while a run holds it.
    explicit TJournalWriter(std::string path);
    // Writes what waits in memory, where it can.
    ~TJournalWriter();
    TJournalWriter(const TJournalWriter&) = delete;
    TJournalWriter& operator=(const TJournalWriter&) = delete;

    const std::string& Path() const { return m_path; }
    // The format of the journal: that of this program, or 1 for a journal
    // of the earlier format, which takes only outcomes and the end mark.
    std::uint32_t Version() const { return m_version; }
    // The file system it lies on: a flush of that file system (syncfs) makes
    // it durable as well.
    dev_t Device() const { return m_device; }
    // Appends an entry, with the file's original bytes unless null; its id is
    // set here. A failed write cuts the journal back to its last whole record
    // and throws TFileError: the file must then not be rewritten.
    void AddEntry(TJournalEntry& entry, const TJournalData* original);
    // Appends the original bytes of entry `id`, kept only now that the file
    // is to be written in place.
    void AddOriginal(std::uint32_t id, const TJournalData& original);
    // Appends the new bytes of entry `id`, to be written in place.
    void AddInPlace(std::uint32_t id, const TJournalData& newBytes);
    // Appends the identity of the new file of entry `id`, and how the rewrite
    // of entry `id` ended; both may wait in memory until the next record,
    // Flush or Sync.
    void AddNewIdentity(std::uint32_t id, std::uint64_t dev, std::uint64_t ino);
    void AddOutcome(std::uint32_t id, TJournalOutcome outcome);
    // Writes what waits in memory. Throws TFileError.
    void Flush();
    // Makes everything appended so far durable. Throws TFileError.
    void Sync();
    // Marks the journal as ended cleanly (every outcome is in it) and makes it
    // durable. Throws TFileError.
    void Close();

private:
    static constexpr std::size_t kPendingBytes = 256 * 1024;

    void Append(char type, std::string_view meta, const TJournalData* data, bool canWait = false);
    void Write(std::span<const std::string_view> pieces, std::uint64_t size);

    std::string m_path;
    TFd m_fd;
    dev_t m_device = 0;
    std::uint64_t m_size = 0; // what is in the file, complete records only
    std::string m_pending;    // records that wait to be written after it
    std::uint32_t m_nextId = 1;
    std::uint32_t m_version = kJournalVersion;
    bool m_broken = false; // a failed append could not be cut back
};

// Where a record keeps some bytes.
struct TJournalBytes
{
    std::uint64_t offset = 0; // in the journal file
    std::uint64_t stored = 0; // bytes there
    bool compressed = false;
};

// One entry of a journal as read back, with what followed it.
struct TJournalRecordedFile
{
    TJournalEntry entry;
    TJournalOutcome outcome = TJournalOutcome::None;
    std::uint64_t offset = 0;              // of its entry record
    std::optional<TJournalBytes> original; // when the journal keeps them
    // An in-place write was announced: where its new bytes lie.
    std::optional<TJournalBytes> newBytes;
};

// A stretch of a journal that could not be read: from `offset` to the next
// whole record found after it (`end`), or to the end of the file.
struct TJournalDamage
{
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
};

struct TJournalContents
{
    std::uint32_t version = 0;
    std::vector<TJournalRecordedFile> files; // in id order
    bool closed = false;                     // the run ended cleanly: the last record is the end mark
    std::vector<TJournalDamage> damaged;
    // Where a record cut off at the end of the file begins (a run that died
    // while appending, or a journal cut short); 0 when there is none.
    std::uint64_t cutOffAt = 0;
};

// Reads a journal's records, each checked against its checksum, without its
// data (the bytes it keeps are read on demand). A record cut off at the end
// of the file, as a run killed while appending leaves it, ends the reading;
// a damaged record anywhere is noted and the reading goes on at the next
// whole record after it, so that one bad byte never hides what follows.
// Every size is checked against the file's size. Throws TFileError when the
// file cannot be opened or read, or is no journal.
class TJournalReader
{
public:
    explicit TJournalReader(const std::string& path);

    const std::string& Path() const { return m_path; }
    // Why the journal is not to be acted upon (it, or its task log folder,
    // belongs to another user or may be written by others); empty when it
    // may be.
    const std::string& Untrusted() const { return m_untrusted; }
    // Whether the journal is locked by a run that is still going on.
    bool InUse() const { return m_inUse; }
    const TJournalContents& Contents() const { return m_contents; }
    // Whether every record could be read (a record cut off at the end aside).
    bool ReadWhole() const { return m_contents.damaged.empty(); }
    // Where the last whole record ends.
    std::uint64_t EndOffset() const { return m_endOffset; }
    // The original bytes of `file`, and the new bytes of an in-place write,
    // whole and checked against their hash. Throws TFileError.
    std::string OriginalBytes(const TJournalRecordedFile& file) const;
    std::string NewBytes(const TJournalRecordedFile& file) const;

    // The same bytes in pieces, in order, with bounded memory. The hash is
    // checked once the last byte is read: Read throws TFileError then, or
    // earlier when the bytes are damaged.
    class TStream
    {
    public:
        TStream(const TJournalReader& reader, const TJournalBytes& where, std::uint64_t size, const TContentHash& hash);
        ~TStream();
        TStream(const TStream&) = delete;
        TStream& operator=(const TStream&) = delete;
        // Up to `count` bytes; 0 at the end.
        std::size_t Read(char* out, std::size_t count);
        std::uint64_t Size() const { return m_size; }

    private:
        [[noreturn]] void Damaged() const;
        // Reads more compressed bytes; false when all are read.
        bool Refill();
        std::size_t Decompress(char* out, std::size_t count);

        const TJournalReader& m_reader;
        TJournalBytes m_where;
        std::uint64_t m_size;
        TContentHash m_hash;
        std::uint64_t m_inputDone = 0;
        std::uint64_t m_outputDone = 0;
        std::string m_input;
        std::size_t m_inputPos = 0;
        void* m_hashState = nullptr;
        void* m_decompressor = nullptr;
        bool m_frameEnded = false;
    };
    // Throw TFileError when the journal does not keep them.
    std::unique_ptr<TStream> Original(const TJournalRecordedFile& file) const;
    std::unique_ptr<TStream> New(const TJournalRecordedFile& file) const;

private:
    void ReadRecords(std::uint64_t size);
    std::string ReadAll(TStream& stream) const;

    std::string m_path;
    TFd m_fd;
    std::string m_untrusted;
    bool m_inUse = false;
    TJournalContents m_contents;
    std::uint64_t m_endOffset = 0;
};

// Opens the folder of the file of `entry` the way the run reached it: from
// the task's folder down one name at a time (so that paths longer than
// PATH_MAX are reached), through a link at its end only where the run went
// through one, and only to the very folder where the run found the file;
// `name` becomes the file's name there. Entries of version 1 journals, which
// do not know that folder, are reached from "/". Throws TFileError when the
// path is not absolute or the folder is not the one the run wrote in (a link
// changed, a folder swapped for another).
TFd ReachFolderOf(const TJournalEntry& entry, std::string& name);

// Whether `name` can be a temporary name of this program: a plain name in the
// folder of its file with the program's prefix.
bool IsTemporaryName(std::string_view name);

// Whether the journal at `path` ends with the mark of a run that ended
// cleanly; reads only its last bytes.
bool JournalEndedCleanly(const std::string& path);

// Whether a file's current bytes are what an interrupted in-place write of
// `newBytes` over `originalBytes` can leave: every byte the new or the
// original one at its offset (the whole new content included), the size
// between theirs.
bool FitsInterruptedWrite(std::string_view current, std::string_view originalBytes, std::string_view newBytes);
// The same for a piece of the file and the pieces of both at the same
// offset (shorter where they end first); the sizes are checked apart.
bool FitsInterruptedWritePiece(std::string_view current, std::string_view originalBytes, std::string_view newBytes);

// Opens the journal at `path` into `fd` (open flags `flags`; never through
// a link) and returns why it is not to be acted upon: it, or its task log
// folder, belongs to another user or may be written by others. Empty when it
// may be. Throws TFileError when it cannot be opened or is no regular file.
std::string OpenJournalFile(const std::string& path, int flags, TFd& fd);
