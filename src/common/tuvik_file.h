#pragma once

#include <atomic>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/stat.h>

// A failed file operation. what() is a message for the user that names the
// file and the system's reason (SystemErrorText), for example
//   无法读取文件“/srv/a.txt”：权限不足
class TFileError : public std::runtime_error
{
public:
    TFileError(std::string_view action, const std::string& path, int errorCode);
    TFileError(std::string_view action, const std::string& path, std::string_view reason);

    const std::string& Path() const { return m_path; }
    // The errno value behind the failure, or 0 when it has none.
    int ErrorCode() const { return m_errorCode; }
    // The reason alone, without action and path.
    const std::string& Reason() const { return m_reason; }

private:
    std::string m_path;
    std::string m_reason;
    int m_errorCode = 0;
};

// What fstat says of the open file `fd`, which must be a regular file;
// throws TFileError(action, path, ...) otherwise.
struct stat StatRegularFile(int fd, std::string_view action, const std::string& path);

// An owned file descriptor.
class TFd
{
public:
    TFd() = default;
    explicit TFd(int fd)
        : m_fd(fd)
    {
    }
    ~TFd() { Reset(); }
    TFd(TFd&& other) noexcept
        : m_fd(other.Release())
    {
    }
    TFd& operator=(TFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    int Get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

// Memory for a file's bytes that grows without being cleared first: only
// the bytes read are ever touched. Big buffers are mapped memory that grows
// in place or moves without a copy (mremap), so that a file that grows while
// it is read never needs its old and its new size at once.
class TByteBuffer
{
public:
    TByteBuffer() = default;
    ~TByteBuffer() { Release(); }
    TByteBuffer(TByteBuffer&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr))
        , m_capacity(std::exchange(other.m_capacity, 0))
        , m_mapped(std::exchange(other.m_mapped, false))
    {
    }
    TByteBuffer& operator=(TByteBuffer&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_data = std::exchange(other.m_data, nullptr);
            m_capacity = std::exchange(other.m_capacity, 0);
            m_mapped = std::exchange(other.m_mapped, false);
        }
        return *this;
    }

    char* Data() { return m_data; }
    const char* Data() const { return m_data; }
    std::size_t Capacity() const { return m_capacity; }
    // Room for at least `capacity` bytes; the first `keep` stay. Throws
    // std::bad_alloc.
    void Reserve(std::size_t capacity, std::size_t keep = 0);
    void Release();

    // From this size on the memory is mapped.
    static constexpr std::size_t kMappedBytes = std::size_t{1} << 20;

private:
    char* m_data = nullptr;
    std::size_t m_capacity = 0;
    bool m_mapped = false;
};

// Buffers reused from file to file keep up to this much memory; one that
// grew beyond it for a big file is given back after that file.
inline constexpr std::size_t kKeptBufferBytes = std::size_t{16} << 20;
void ReleaseIfBig(TByteBuffer& buffer);
void ReleaseIfBig(std::string& buffer);

// A file's bytes in memory of their own.
struct TFileBytes
{
    TByteBuffer buffer;
    std::size_t size = 0;

    std::string_view View() const { return {buffer.Data(), size}; }
    // A copy of `bytes`.
    void Assign(std::string_view bytes)
    {
        buffer.Reserve(bytes.size());
        if (!bytes.empty())
            std::memcpy(buffer.Data(), bytes.data(), bytes.size());
        size = bytes.size();
    }
};

// How a file's name is opened for reading. Either way only a regular file is
// ever opened for reading, so that neither a device nor a named pipe sees an
// open, whatever is put in the file's place meanwhile:
//  - Refuse: the name of a regular file (as the walk saw it) is opened with
//    O_NOFOLLOW, so that a link put in its place is refused;
//  - Follow: the name is a link to follow (or may be one). It is opened with
//    O_PATH, which does nothing to what it reaches; fstat says what the
//    target is, and only a regular file is then opened for reading through
//    /proc/self/fd, which reaches that very file.
enum class TLinks { Refuse, Follow };

// Opens the regular file `name` of the folder `dirFd` (AT_FDCWD and a path
// will do) for reading, as `links` says, without blocking; `st` gets what
// fstat says of it. Throws TFileError naming `path`.
TFd OpenRegularFile(int dirFd, const std::string& name, const std::string& path, TLinks links, struct stat& st);

// An open, read-only descriptor of a regular file. Opening never blocks:
// named pipes, sockets and devices are refused before anything is read.
class TFileReader
{
public:
    explicit TFileReader(const std::string& path); // throws TFileError
    // The file `name` in the folder open as `dirFd`; `path` names it in errors.
    TFileReader(int dirFd, const std::string& name, const std::string& path, TLinks links = TLinks::Follow);

    // What fstat said of the open file.
    const struct stat& Stat() const { return m_stat; }
    int Fd() const { return m_fd.Get(); }
    // The descriptor, for whoever needs the file after the reader.
    TFd TakeFd() { return std::move(m_fd); }
    // Reads up to `count` bytes; 0 means end of file. Throws TFileError.
    std::size_t Read(char* buffer, std::size_t count);
    // Reads everything from the current position to the end of the file into
    // `bytes`, replacing its content but reusing its storage.
    void ReadAll(std::string& bytes);
    // The same into a buffer that is never cleared; returns the length.
    std::size_t ReadAll(TByteBuffer& buffer);

private:
    std::string m_path;
    TFd m_fd;
    struct stat m_stat {};
};

// Reads the whole regular file `name` of the folder `dirFd` into `buffer`
// and returns its length. Where the file system ends a read short only at
// the end of a regular file (`shortReadIsEnd`) and `name` is no link to
// follow, a file that fits into the buffer costs an open, one read and a
// close; a bigger one is sized by fstat first, which also refuses what is
// not a regular file. Elsewhere every file is sized by fstat, and a link is
// followed only to a regular file (see TLinks). Opening never blocks.
// `sized`, where given, is called with the size fstat gave, before the
// buffer grows for it. Throws TFileError.
std::size_t ReadFileAt(int dirFd, const std::string& name, const std::string& path, TLinks links,
                       TByteBuffer& buffer, bool shortReadIsEnd,
                       const std::function<void(std::uint64_t)>& sized = {});
// ReadFileAt for the regular file `name` (opened as TLinks::Refuse) whose
// first bytes, `head`, were read already through a descriptor of its own
// that is closed now: the rest is read from where they end. A file changed
// or replaced since `since` (its ctime says so), or now shorter than `head`,
// is read whole again, so that the bytes never mix two versions. `sized` as
// for ReadFileAt.
std::size_t ReadFileAfterHead(int dirFd, const std::string& name, const std::string& path, std::string_view head,
                              const timespec& since, TByteBuffer& buffer,
                              const std::function<void(std::uint64_t)>& sized = {});
// Whether short reads of regular files on the file system of `fd` come only
// at their end: true for ext2, ext3, ext4, xfs, btrfs and tmpfs.
bool ShortReadIsEnd(int fd);
// Whether `fd` lies on a file system that the kernel makes up (proc, sysfs,
// cgroup, debugfs, tracefs and the like) rather than one that holds files.
bool OnPseudoFileSystem(int fd);

// Opens the folder `relative` below the open folder `dirFd`, one name at a
// time (names joined by "/"; empty or "." is `dirFd`'s folder itself), so
// that a path of any length opens like a short one. With TLinks::Follow a
// name that is a symbolic link is followed, as the walk follows it; with
// TLinks::Refuse a link is refused (ENOTDIR) and so is ".." (EXDEV), so that
// the folder reached lies below `dirFd`. The folders on the way need only the
// right to pass through them; the last one is open for listing. Throws
// TFileError naming `path`.
TFd OpenFolderBeneath(int dirFd, std::string_view relative, TLinks links, const std::string& path);

// The whole content of a regular file. Throws TFileError when the file cannot
// be opened or read, is not a regular file, or does not fit into memory.
std::string ReadFileBytes(const std::string& path);
void ReadFileBytes(const std::string& path, std::string& bytes);

// The operations on a file that a test's fault hook sees, each just before
// it is done: a write of new bytes (a new file, a journal, a page), a write
// over a file's own bytes in place, the rename or link that gives a new file
// its name, and a flush to the disk. HalfWritten comes after half of a
// write's bytes are written, when the hook asked for that.
enum class TFileOperation { Write, WriteInPlace, HalfWritten, Rename, Link, Flush };

// Refusals that the file layer acts on as if the system had given them, so
// that tests reach the fallbacks that some file systems need: FUSE mounts and
// NFS refuse RENAME_NOREPLACE, some file systems refuse O_TMPFILE, and a
// sticky folder refuses a rename over another user's file. 0 means none.
struct TFileLayerFaults
{
    std::atomic<int> renameNoReplace{0}; // errno for renameat2(RENAME_NOREPLACE)
    std::atomic<int> tmpFile{0};         // errno for open(O_TMPFILE)
    std::atomic<int> renameOver{0};      // errno for a rename over an existing file
    // Set while no file operation runs; called on any thread with the
    // operation and the path that names its file in errors. It returns 0 to
    // go on, an errno to fail with, or kHalfWrite (for a write) to have half
    // of the bytes written and be called again with HalfWritten (a test that
    // kills the process there leaves a write cut off in the middle).
    std::function<int(TFileOperation, const std::string& path)> hook;
};
inline constexpr int kHalfWrite = -1;
TFileLayerFaults& FileLayerFaults();
// The fault hook's answer for an operation; 0 without a hook.
int FileFault(TFileOperation operation, const std::string& path);

// Whether `a` and `b` describe the same version of the same file: device,
// inode, size, modification and change time. The change time catches an edit
// that kept the size and set the modification time back (touch -r, cp -p,
// rsync -t).
bool SameFileVersion(const struct stat& a, const struct stat& b);

// The error for a file that changed between being read and being written.
TFileError FileChangedError(const std::string& path);

// A name for a temporary file: `prefix` and 12 random hex digits.
std::string TemporaryName(std::string_view prefix);

// Writes every piece at the descriptor's position or, with offset >= 0, at
// that offset; `operation` is what the fault hook sees. Throws TFileError.
void WritePieces(int fd, std::span<const std::string_view> pieces, const std::string& path, off_t offset = -1,
                 TFileOperation operation = TFileOperation::Write);

// The permission bits `mode` that a file owned as `now` says may take, when
// it was meant to belong to `uid` and `gid`: a set-user-ID or set-group-ID
// bit only where that owner or group has it.
mode_t KeptModeBits(const struct stat& now, uid_t uid, gid_t gid, mode_t mode);

// The new content of a file, written before it takes the file's place. Where
// the file system allows, it has no name until it is linked (O_TMPFILE), so a
// process that dies leaves nothing behind; elsewhere it is made under
// `tempName` at once. Destroying a file that was not linked removes it.
class TNewFile
{
public:
    TNewFile() = default;
    TNewFile(TNewFile&& other) noexcept;
    TNewFile& operator=(TNewFile&& other) noexcept;
    ~TNewFile();

    // Makes the file in the folder `dirFd`, which must stay open while the
    // file lives, with the permission bits `mode` (less the umask). Throws
    // TFileError; its ErrorCode() tells a folder that allows no new file
    // (EACCES, EPERM, EROFS) from a full disk (ENOSPC, EDQUOT). Where a file
    // without a name cannot be made, it gets `tempName`, or, with
    // `unnamedOnly`, TFileError(EOPNOTSUPP) is thrown and nothing is made.
    static TNewFile Create(int dirFd, std::string tempName, mode_t mode, const std::string& path,
                           bool unnamedOnly = false);

    int Fd() const { return m_fd.Get(); }
    // Known once TakeOwnerAndMode has run.
    ino_t Inode() const { return m_inode; }
    bool Named() const { return m_named; }
    const std::string& TempName() const { return m_tempName; }

    // Takes the owner and group of `old` (the group alone where the owner
    // cannot be kept) and then its permission bits: fchown clears setuid and
    // setgid, so it goes first. Throws TFileError when the bits cannot be set.
    void TakeOwnerAndMode(uid_t uid, gid_t gid, mode_t mode);
    // Copies the extended attributes (ACLs among them) of the open file
    // `fromFd`; those that the file system or the process's rights refuse are
    // passed over, like the owner.
    void CopyExtendedAttributes(int fromFd);
    // Copies the inode flags of the open file `fromFd` that a rewrite should
    // keep (chattr's A, d, S, c, C and the like; never i or a, which would
    // refuse the rename); a flag that the file system or the process's
    // rights refuse is passed over.
    void CopyInodeFlags(int fromFd);
    // Waits until the content is on disk. Throws TFileError.
    void Flush();

    // Gives the file the name `name`, which must not exist: an existing file
    // is never replaced, also where RENAME_NOREPLACE is refused. Throws
    // TFileError (EEXIST when the name is taken).
    void LinkAs(const std::string& name);
    // A named file keeps its temporary name when destroyed.
    void KeepName() { m_linked = true; }
    // Puts the file in the place of the existing `name`, atomically; with
    // `expected`, only if `name` is still that version of the file (else
    // TFileError "文件在处理期间被其他程序修改"). Throws TFileError; EPERM
    // means a sticky folder that refuses the rename.
    void ReplaceOver(const std::string& name, const struct stat* expected);

private:
    // Gives the file without a name the name `name`. Throws TFileError.
    void LinkUnnamed(const std::string& name);

    int m_dirFd = -1; // the caller's
    TFd m_fd;
    ino_t m_inode = 0;
    std::string m_tempName;
    std::string m_path; // names the file in errors
    bool m_named = false;  // exists under m_tempName
    bool m_linked = false; // has taken its final name
};

// Whether the open file `fd` has anything that CopyExtendedAttributes or
// CopyInodeFlags would copy: extended attributes, or inode flags to keep.
bool HasAttributesToCopy(int fd);

// Thrown by OverwriteInPlace when the old bytes could not be written back
// either: the file may hold a mix of both.
class TRestoreError : public TFileError
{
public:
    using TFileError::TFileError;
};

// Overwrites the open regular file `fd` in place with `pieces`, truncates
// it to their size and flushes it. If that fails, `oldBytes` (its content
// before) are written back and TFileError is thrown (TRestoreError when
// that failed too). A process that dies in the middle leaves a mix: callers
// that must survive that keep the old bytes somewhere durable first.
void OverwriteInPlace(int fd, std::span<const std::string_view> pieces, std::string_view oldBytes,
                      const std::string& path);

// Whether names made or renamed in the folder `dirFd` survive a crash only
// once the folder is flushed: not on ext3 and ext4 with their journal, xfs
// and btrfs, which journal names in order with the data flushed before, nor
// on tmpfs, which keeps nothing. ext2 (and ext4 made without a journal)
// shares ext4's magic number: the journal of the folder's device tells.
bool FolderNeedsFlush(int dirFd);
// Flushes the folder `dirFd` where FolderNeedsFlush. Returns false on failure.
bool FlushFolderIfNeeded(int dirFd);

// Replaces the content of the file at `path` with `bytes`, so that the file
// holds either its old or its new content and never a mix or less:
//  - a symbolic link is followed: its target gets the content and the link
//    stays;
//  - an existing file keeps its owner and group (where allowed), permission
//    bits and extended attributes; its new content goes to a new file in the
//    same folder, flushed and renamed over it;
//  - a file with other hard links, or in a folder that allows no new file or
//    no rename over it (a sticky folder), is overwritten in place, so that
//    every name keeps seeing it; its old bytes are kept in a backup file in
//    the folder (where allowed) until the new ones are on disk, and are
//    written back if the write fails;
//  - a missing file is created with the usual permissions (0666 less the
//    umask), complete before it gets its name, and never replaces a file
//    made meanwhile.
// Throws TFileError.
void WriteFileReplacing(const std::string& path, std::string_view bytes);

// The folder of `path` (its part up to the last "/"; "." without one),
// open, and the name in it. Throws TFileError.
TFd OpenFolderOf(const std::string& path, std::string& name);

// Follows the symbolic links at `name` in the open folder `folder` to the
// entry that is none, as opening the name would: `folder` and `name` become
// that entry's folder and name there. A link is followed only when it
// belongs to the running user or to the owner of what it leads to, so that
// nobody can make another user's rewrite reach a file that is not theirs
// (TFileError otherwise). Returns whether a link was followed. Throws
// TFileError.
bool FollowLinksAt(TFd& folder, std::string& name, const std::string& path);

// Whether `name` is a plain name in a folder: not empty, no "/", neither "."
// nor "..".
bool IsPlainName(std::string_view name);

// Why a file or folder that the running user relies on (a journal, a logs
// folder) cannot be trusted: it belongs to another user, or others may write
// it (the group too, unless it is the user's own group). Empty when it can.
std::string UntrustedReason(const struct stat& st);

// Creates the file `path` with `bytes`; it appears only when complete and
// never replaces an existing file (TFileError with EEXIST then).
void CreateFileExclusive(const std::string& path, std::string_view bytes);

// An entry of a folder listing; `type` is the listing's d_type (DT_DIR,
// DT_REG, DT_LNK, DT_UNKNOWN, ...).
struct TDirEntry
{
    std::string name;
    unsigned char type;
};

// Appends the entries of the open folder `dirFd`, "." and ".." left out, in
// the order in which the file system lists them, from the descriptor's
// position on: give it a descriptor just opened. `dirFd` stays open. Returns
// false when the folder cannot be listed. `shortListingIsEnd` says that the
// file system fills each listing call as far as the folder goes (see
// ShortReadIsEnd): a call that leaves room is then known to be the last.
bool ListFolder(int dirFd, std::vector<TDirEntry>& entries, bool shortListingIsEnd = false);

// Raises this process's soft limit of open files to its hard limit. A task
// keeps descriptors open for every file in flight (the file, its new
// content, its folder); the usual soft limit of 1024 is not enough for that
// and would make opens fail in the middle of a task.
void RaiseOpenFileLimit();

// The folder of the running executable, ending in "/".
std::string ExecutableFolder();

// The bytes that the running user may still write on the file system of
// `folder`, and those that the file system holds; the largest number for the
// first, 0 for the second, when that cannot be told.
std::uint64_t FreeRoom(const std::string& folder);
std::uint64_t UsedRoom(const std::string& folder);

// Creates `path` and every missing parent folder, with the permission bits
// `mode` less the umask. Returns false on failure.
bool ForceDirectories(const std::string& path, mode_t mode = 0777);
