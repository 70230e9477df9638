/*
 * Shared helpers for the journal's record format: the checksum that guards each record's head and
 * meta, the 20-byte record head, positioned reads, and the packing of an entry's fields into meta
 * and back. The writer builds a record as head, meta and then Checksum(head, meta). The reader
 * recomputes that sum before it trusts the sizes in a head. EncodeEntry and DecodeEntry must name
 * the same fields in the same order as the layout in u_journal_format.h, because meta carries no
 * field tags.
 */
#include "u_journal_format.h"

#include <cerrno>
#include <new>
#include <unistd.h>
#include <xxhash.h>

namespace journal_format {

// Head and meta are fed to one XXH3-64 state, so the sum equals the hash of their concatenation,
// and neither part has to be copied next to the other.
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

// Mark (4) + type (1) + form (1) + reserved u16 0 (2) + metaSize (4) + dataSize (8) make the 20
// bytes of kRecordHeadSize.
std::string RecordHead(char type, std::uint8_t form, std::size_t metaSize, std::uint64_t dataSize)
{
    TFieldWriter head;
    head.Put(kRecordMark);
    head.Put(static_cast<std::uint8_t>(type));
    head.Put(form);
    head.Put(std::uint16_t{0});
    head.Put(static_cast<std::uint32_t>(metaSize));
    head.Put(dataSize);
    return std::move(head.Bytes());
}

// pread may return fewer bytes than asked, so the loop goes on from where it stopped and retries
// on EINTR. A return of 0 means end of file, so a short count happens only there. Any other error
// throws.
std::size_t ReadAt(int fd, std::uint64_t offset, char* out, std::size_t size, const std::string& path)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw TFileError(kJournalReadAction, path, errno);
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// The version-2 fields follow tempName, so a version-1 prefix of the same meta still reads. The
// flags byte ORs both bits: a file reached through a link whose original is kept gets 1 | 2 = 3.
void EncodeEntry(TFieldWriter& meta, const TJournalEntry& entry, bool originalKept)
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

// For version 1 only the fields up to tempName are read, and originalKept is taken as true.
bool DecodeEntry(std::string_view bytes, std::uint32_t version, TJournalEntry& entry, bool& originalKept)
{
    TFieldReader meta(bytes);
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
    // Ok() is false once any field ran past the end of meta. A rootLength beyond the path's size
    // is refused, so path.substr(0, rootLength) in ReachFolderOf stays inside the path.
    return meta.Ok() && entry.rootLength <= entry.path.size();
}

} // namespace journal_format
