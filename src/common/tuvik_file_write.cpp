#include "tuvik_file_write.h"

#include "tuvik_folder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::size_t TotalSize(std::span<const std::string_view> pieces)
{
    std::size_t size = 0;
    for (const std::string_view piece : pieces)
        size += piece.size();
    return size;
}

[[noreturn]] void ThrowChanged(const std::string& path)
{
    throw FileChangedError(path);
}

// The whole content of the open file `fd` from offset 0. Throws TFileError.
std::string ReadWhole(int fd, const std::string& path)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        throw TFileError(kReadFileAction, path, errno);
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw TFileError(kReadFileAction, path, errno);
        if (got == 0)
            break; // it shrank meanwhile
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

int RenameNoReplace(int dirFd, const char* from, const char* to)
{
    if (const int fault = FileLayerFaults().renameNoReplace.load()) {
        errno = fault;
        return -1;
    }
    return ::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE);
}

bool RefusesNoReplace(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// The path that a chain of symbolic links at `path` ends in; `path` itself

std::string FollowLinks(const std::string& path)
{
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st
        {
        };
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size())
            return current; // changed meanwhile: the write below reports it
        target.resize(static_cast<std::size_t>(length));
        if (target.empty() || target[0] != '/') {
            const std::size_t slash = current.rfind('/');
            target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
        }
        current = std::move(target);
    }
    throw TFileError(kWriteFileAction, path, ELOOP);
}

// Overwrites a file in place after keeping its old bytes in a backup file of
// the same folder (where the folder allows one), so that not even a process

void OverwriteWithBackup(int dirFd, int fd, std::string_view bytes, const std::string& path)
{
    const std::string old = ReadWhole(fd, path);
    const std::string_view pieces[] = {bytes};
    const std::string backupName = TemporaryName(".zerafin-backup-");
    bool backedUp = false;
    try {
        TNewFile backup = TNewFile::Create(dirFd, backupName, 0600, path);
        const std::string_view oldPieces[] = {old};
        WritePieces(backup.Fd(), oldPieces, path);
        backup.Flush();
        if (backup.Named())
            backup.KeepName();
        else
            backup.LinkAs(backupName);
        FlushFolderIfNeeded(dirFd);
        backedUp = true;
    } catch (const TFileError&) {
        // The old bytes stay in memory only.
    }
    OverwriteInPlace(fd, pieces, old, path);
    if (backedUp)
        ::unlinkat(dirFd, backupName.c_str(), 0);
}

void WriteAllPieces(int fd, std::span<const std::string_view> pieces, const std::string& path, off_t offset)
{
    // All pieces in one system call where the kernel takes them whole.
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    for (const std::string_view piece : pieces) {
        if (!piece.empty())
            vectors.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    }
    std::size_t first = 0;
    while (first < vectors.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
        const ssize_t written = offset >= 0 ? ::pwritev(fd, vectors.data() + first, count, offset)
                                            : ::writev(fd, vectors.data() + first, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw TFileError(kWriteFileAction, path, errno);
        }
        if (offset >= 0)
            offset += written;
        // Step over what was written; a piece written in part goes on from
        // where it stopped.
        auto left = static_cast<std::size_t>(written);
        while (first < vectors.size() && left >= vectors[first].iov_len)
            left -= vectors[first++].iov_len;
        if (left > 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
}

} // namespace

mode_t KeptModeBits(const struct stat& now, uid_t uid, gid_t gid, mode_t mode)
{
    // A set-ID bit on a file of another owner (or group) than the one it was
    // meant for would hand that owner's rights to whoever runs it.
    mode &= 07777;
    if (now.st_uid != uid)
        mode &= ~static_cast<mode_t>(S_ISUID);
    if (now.st_gid != gid)
        mode &= ~static_cast<mode_t>(S_ISGID);
    return mode;
}

void WritePieces(int fd, std::span<const std::string_view> pieces, const std::string& path, off_t offset,
                 TFileOperation operation)
{
    if (const int fault = FileFault(operation, path)) {
        if (fault != kHalfWrite)
            throw TFileError(kWriteFileAction, path, fault);
        std::vector<std::string_view> half;
        for (std::size_t left = TotalSize(pieces) / 2; const std::string_view piece : pieces) {
            half.push_back(piece.substr(0, left));
            left -= half.back().size();
        }
        WriteAllPieces(fd, half, path, offset);
        FileFault(TFileOperation::HalfWritten, path);
        throw TFileError(kWriteFileAction, path, EIO);
    }
    WriteAllPieces(fd, pieces, path, offset);
}

TNewFile::TNewFile(TNewFile&& other) noexcept
    : m_dirFd(std::exchange(other.m_dirFd, -1))
    , m_fd(std::move(other.m_fd))
    , m_inode(other.m_inode)
    , m_tempName(std::move(other.m_tempName))
    , m_path(std::move(other.m_path))
    , m_named(other.m_named)
    , m_linked(other.m_linked)
{
}

TNewFile& TNewFile::operator=(TNewFile&& other) noexcept
{
    // The file this one held goes with `old`.
    TNewFile old(std::move(*this));
    m_dirFd = std::exchange(other.m_dirFd, -1);
    m_fd = std::move(other.m_fd);
    m_inode = other.m_inode;
    m_tempName = std::move(other.m_tempName);
    m_path = std::move(other.m_path);
    m_named = other.m_named;
    m_linked = other.m_linked;
    return *this;
}

TNewFile::~TNewFile()
{
    if (m_named && !m_linked && m_dirFd >= 0)
        ::unlinkat(m_dirFd, m_tempName.c_str(), 0);
}

TNewFile TNewFile::Create(int dirFd, std::string tempName, mode_t mode, const std::string& path, bool unnamedOnly)
{
    TNewFile file;
    file.m_path = path;
    file.m_tempName = std::move(tempName);
    file.m_dirFd = dirFd;
    // A file without a name gets one through /proc/self/fd (AT_EMPTY_PATH
    // would need a privilege): without /proc it could never be linked.
    static const bool canLink = ::access("/proc/self/fd", X_OK) == 0;
    int fd = -1;
    if (const int fault = FileLayerFaults().tmpFile.load())
        errno = fault;
    else if (!canLink)
        errno = EOPNOTSUPP;
    else
        fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // Without O_TMPFILE (EOPNOTSUPP, or EISDIR from kernels that do not know
    // it) the file needs a name from the start.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        if (unnamedOnly)
            throw TFileError(kWriteFileAction, path, EOPNOTSUPP);
        fd = ::openat(dirFd, file.m_tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        file.m_named = fd >= 0;
    }
    if (fd < 0)
        throw TFileError(kWriteFileAction, path, errno);
    file.m_fd.Reset(fd);
    return file;
}

void TNewFile::TakeOwnerAndMode(uid_t uid, gid_t gid, mode_t mode)
{
    struct stat mine
    {
    };
    if (::fstat(m_fd.Get(), &mine) != 0)
        throw TFileError(kWriteFileAction, m_path, errno);
    m_inode = mine.st_ino;
    bool owned = mine.st_uid == uid && mine.st_gid == gid;
    if (!owned && ::fchown(m_fd.Get(), uid, gid) != 0 && mine.st_gid != gid)
        (void)!::fchown(m_fd.Get(), static_cast<uid_t>(-1), gid); // a group the user is in
    if (!owned && ::fstat(m_fd.Get(), &mine) != 0)
        throw TFileError(kWriteFileAction, m_path, errno);
    // fchown clears the setuid and setgid bits, so they are set after it.
    const mode_t bits = KeptModeBits(mine, uid, gid, mode);
    if ((mine.st_mode & 07777) != bits) {
        if (::fchmod(m_fd.Get(), bits) != 0)
            throw TFileError(kWriteFileAction, m_path, errno);
    }
}

void TNewFile::CopyExtendedAttributes(int fromFd)
{
    ssize_t size = ::flistxattr(fromFd, nullptr, 0);
    if (size <= 0)
        return;
    std::vector<char> names(static_cast<std::size_t>(size));
    size = ::flistxattr(fromFd, names.data(), names.size());
    if (size <= 0)
        return;
    std::vector<char> value;
    for (std::size_t i = 0; i < static_cast<std::size_t>(size);) {
        const char* name = names.data() + i;
        i += std::strlen(name) + 1;
        const ssize_t length = ::fgetxattr(fromFd, name, nullptr, 0);
        if (length < 0)
            continue;
        value.resize(static_cast<std::size_t>(length));
        const ssize_t got = ::fgetxattr(fromFd, name, value.data(), value.size());
        if (got < 0)
            continue;
        if (::fsetxattr(m_fd.Get(), name, value.data(), static_cast<std::size_t>(got), 0) != 0 && errno != EPERM
            && errno != ENOTSUP && errno != EACCES)
            throw TFileError(kWriteFileAction, m_path, errno);
    }
}

namespace {

// The inode flags that a rewrite keeps. Not the immutable and append-only
// flags (a rename over such a file is refused anyway), nor those that the
// file system sets itself (extents, inline data, encryption, verity).
constexpr int kKeptInodeFlags = FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_NOCOW_FL
    | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_SECRM_FL | FS_UNRM_FL | FS_PROJINHERIT_FL;

// The flags of `fd` (the kernel takes an int, whatever the ioctl's
// declaration says); false where the file system has none.
bool InodeFlags(int fd, int& flags)
{
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
}

} // namespace

bool HasAttributesToCopy(int fd)
{
    int flags = 0;
    return ::flistxattr(fd, nullptr, 0) > 0 || (InodeFlags(fd, flags) && (flags & kKeptInodeFlags) != 0);
}

void TNewFile::CopyInodeFlags(int fromFd)
{
    int from = 0, flags = 0;
    if (!InodeFlags(fromFd, from) || (from & kKeptInodeFlags) == 0 || !InodeFlags(m_fd.Get(), flags))
        return;
    const int wanted = (flags & ~kKeptInodeFlags) | (from & kKeptInodeFlags);
    if (wanted == flags || ::ioctl(m_fd.Get(), FS_IOC_SETFLAGS, &wanted) == 0)
        return;
    // One flag refused (data journalling needs a privilege, btrfs takes no
    // copy-on-write change on a file with data) refuses them all: one by one.
    for (auto missing = static_cast<unsigned>(from & kKeptInodeFlags & ~flags); missing != 0; missing &= missing - 1) {
        const int more = flags | static_cast<int>(missing & -missing);
        if (::ioctl(m_fd.Get(), FS_IOC_SETFLAGS, &more) == 0)
            flags = more;
    }
}

void TNewFile::Flush()
{
    if (const int fault = FileFault(TFileOperation::Flush, m_path))
        throw TFileError(kWriteFileAction, m_path, fault);
    if (::fdatasync(m_fd.Get()) != 0)
        throw TFileError(kWriteFileAction, m_path, errno);
}

void TNewFile::LinkUnnamed(const std::string& name)
{
    // /proc/self/fd works without the privilege that AT_EMPTY_PATH needs.
    if (const int fault = FileFault(TFileOperation::Link, m_path))
        throw TFileError(kWriteFileAction, m_path, fault);
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd.Get());
    if (::linkat(AT_FDCWD, self.c_str(), m_dirFd, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        throw TFileError(kWriteFileAction, m_path, errno);
}

void TNewFile::LinkAs(const std::string& name)
{
    const int dirFd = m_dirFd;
    if (!m_named) {
        // linkat never replaces a name, and the file is complete before it
        // has one.
        LinkUnnamed(name);
        m_linked = true;
        return;
    }
    if (const int fault = FileFault(TFileOperation::Rename, m_path))
        throw TFileError(kWriteFileAction, m_path, fault);
    if (RenameNoReplace(dirFd, m_tempName.c_str(), name.c_str()) == 0) {
        m_linked = true;
        return;
    }
    if (!RefusesNoReplace(errno))
        throw TFileError(kWriteFileAction, m_path, errno);
    // A second hard link is refused as well when the name exists; the
    // temporary name then goes.
    if (::linkat(dirFd, m_tempName.c_str(), dirFd, name.c_str(), 0) != 0)
        throw TFileError(kWriteFileAction, m_path, errno);
    ::unlinkat(dirFd, m_tempName.c_str(), 0);
    m_linked = true;
}

void TNewFile::ReplaceOver(const std::string& name, const struct stat* expected)
{
    const int dirFd = m_dirFd;
    if (!m_named) {
        // No system call puts a file without a name over another: it gets
        // its temporary name just before the rename.
        LinkUnnamed(m_tempName);
        m_named = true;
    }
    if (expected) {
        struct stat now
        {
        };
        // A link put there since is not the file: the rename would replace
        // the link, not the file it leads to.
        if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFileVersion(now, *expected))
            ThrowChanged(m_path);
    }
    int error = FileLayerFaults().renameOver.load();
    if (error == 0)
        error = FileFault(TFileOperation::Rename, m_path);
    if (error == 0 && ::renameat(dirFd, m_tempName.c_str(), dirFd, name.c_str()) != 0)
        error = errno;
    if (error != 0)
        throw TFileError(kWriteFileAction, m_path, error);
    m_linked = true;
}

void OverwriteInPlace(int fd, std::span<const std::string_view> pieces, std::string_view oldBytes,
                      const std::string& path)
{
    try {
        WritePieces(fd, pieces, path, 0, TFileOperation::WriteInPlace);
        if (::ftruncate(fd, static_cast<off_t>(TotalSize(pieces))) != 0)
            throw TFileError(kWriteFileAction, path, errno);
        if (const int fault = FileFault(TFileOperation::Flush, path))
            throw TFileError(kWriteFileAction, path, fault);
        if (::fdatasync(fd) != 0)
            throw TFileError(kWriteFileAction, path, errno);
    } catch (const TFileError& error) {
        // Put the old bytes back; they fitted before, so this normally works.
        const std::string_view restore[] = {oldBytes};
        bool restored = true;
        try {
            WritePieces(fd, restore, path, 0, TFileOperation::WriteInPlace);
        } catch (const TFileError&) {
            restored = false;
        }
        restored = ::ftruncate(fd, static_cast<off_t>(oldBytes.size())) == 0 && restored;
        restored = ::fdatasync(fd) == 0 && restored;
        if (!restored)
            throw TRestoreError(kWriteFileAction, path, error.Reason() + "，旧内容也未能写回");
        throw;
    }
}

void CreateFileExclusive(const std::string& path, std::string_view bytes)
{
    std::string name;
    const TFd dirFd = OpenFolderOf(path, name);
    const std::string_view pieces[] = {bytes};
    TNewFile file = TNewFile::Create(dirFd.Get(), TemporaryName(".zerafin-"), 0666, path);
    WritePieces(file.Fd(), pieces, path);
    file.Flush();
    file.LinkAs(name);
    FlushFolderIfNeeded(dirFd.Get());
}

void WriteFileReplacing(const std::string& path, std::string_view bytes)
{
    const std::string target = FollowLinks(path);
    std::string name;
    const TFd dirFd = OpenFolderOf(target, name);
    const std::string_view pieces[] = {bytes};

    TFd oldFd(::openat(dirFd.Get(), name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!oldFd && (errno == EACCES || errno == EPERM || errno == EROFS))
        oldFd.Reset(::openat(dirFd.Get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!oldFd) {
        if (errno != ENOENT)
            throw TFileError(kWriteFileAction, path, errno);
        CreateFileExclusive(target, bytes);
        return;
    }
    const struct stat old = StatRegularFile(oldFd.Get(), kWriteFileAction, path);
    // Every hard link keeps seeing the file only if it stays the same inode.
    bool inPlace = old.st_nlink > 1;
    if (!inPlace) {
        try {
            TNewFile file = TNewFile::Create(dirFd.Get(), TemporaryName(".zerafin-"), old.st_mode & 0777, path);
            WritePieces(file.Fd(), pieces, path);
            file.TakeOwnerAndMode(old.st_uid, old.st_gid, old.st_mode);
            file.CopyExtendedAttributes(oldFd.Get());
            file.CopyInodeFlags(oldFd.Get());
            file.Flush();
            file.ReplaceOver(name, &old);
            FlushFolderIfNeeded(dirFd.Get());
            return;
        } catch (const TFileError& error) {
            // A folder that allows no new file, or a sticky folder that
            // allows no rename over another user's file: the file itself
            // may still be writable.
            const int code = error.ErrorCode();
            if (code != EACCES && code != EPERM && code != EROFS)
                throw;
            inPlace = true;
        }
    }
    if ((::fcntl(oldFd.Get(), F_GETFL) & O_ACCMODE) != O_RDWR)
        throw TFileError(kWriteFileAction, path, EACCES);
    OverwriteWithBackup(dirFd.Get(), oldFd.Get(), bytes, path);
}
