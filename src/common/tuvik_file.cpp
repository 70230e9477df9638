#include "tuvik_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <random>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view kReadAction = "无法读取文件";
constexpr std::string_view kWriteAction = "无法写入文件";

std::string BuildMessage(std::string_view action, const std::string& path, std::string_view reason)
{
    std::string message(action);
    message += "“";
    message += path;
    message += "”：";
    message += reason;
    return message;
}

std::size_t TotalSize(std::span<const std::string_view> pieces)
{
    std::size_t size = 0;
    for (const std::string_view piece : pieces)
        size += piece.size();
    return size;
}

// Writes every piece at the descriptor's position or, with offset >= 0, at
// that offset. Throws TFileError.
void WritePieces(int fd, std::span<const std::string_view> pieces, const std::string& path, off_t offset = -1)
{
    for (const std::string_view piece : pieces) {
        const char* data = piece.data();
        std::size_t left = piece.size();
        while (left > 0) {
            const std::size_t chunk = std::min<std::size_t>(left, std::size_t{1} << 30);
            const ssize_t written = offset >= 0 ? ::pwrite(fd, data, chunk, offset) : ::write(fd, data, chunk);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                throw TFileError(kWriteAction, path, errno);
            }
            data += written;
            left -= static_cast<std::size_t>(written);
            if (offset >= 0)
                offset += written;
        }
    }
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

[[noreturn]] void ThrowChanged(const std::string& path)
{
    throw TFileError(kWriteAction, path, "文件在处理期间被其他程序修改");
}

// Copies the extended attributes (ACLs among them) of `from` to `to`.
// Attributes that the file system or the process's rights do not allow are
// passed over, like the owner.
void CopyExtendedAttributes(int from, int to, const std::string& path)
{
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0)
        return;
    std::vector<char> names(static_cast<std::size_t>(size));
    size = ::flistxattr(from, names.data(), names.size());
    if (size <= 0)
        return;
    std::vector<char> value;
    for (std::size_t i = 0; i < static_cast<std::size_t>(size);) {
        const char* name = names.data() + i;
        i += std::strlen(name) + 1;
        const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        if (length < 0)
            continue;
        value.resize(static_cast<std::size_t>(length));
        const ssize_t got = ::fgetxattr(from, name, value.data(), value.size());
        if (got < 0)
            continue;
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0 && errno != EPERM
            && errno != ENOTSUP && errno != EACCES)
            throw TFileError(kWriteAction, path, errno);
    }
}

// A new file with a name of its own in the folder `dirFd`, opened for
// writing. Returns -1 with errno set when none can be made.
int CreateTempAt(int dirFd, std::string& tempName, mode_t mode = 0600)
{
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".zerafin-%012llx",
                      static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
        const int fd = ::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) {
            tempName = name;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

ino_t RewriteInPlace(int dirFd, const std::string& name, const std::string& path, const struct stat& old,
                     std::span<const std::string_view> pieces)
{
    // Never through a link: its target may lie outside the folder.
    TFd fd(::openat(dirFd, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        throw TFileError(kWriteAction, path, errno);
    struct stat now {};
    if (::fstat(fd.Get(), &now) != 0)
        throw TFileError(kWriteAction, path, errno);
    if (!S_ISREG(now.st_mode) || !SameFile(now, old))
        ThrowChanged(path);

    std::string backup;
    backup.resize(static_cast<std::size_t>(now.st_size));
    for (std::size_t done = 0; done < backup.size();) {
        const ssize_t got = ::pread(fd.Get(), backup.data() + done, backup.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw TFileError(kWriteAction, path, got < 0 ? errno : EIO);
        done += static_cast<std::size_t>(got);
    }

    try {
        WritePieces(fd.Get(), pieces, path, 0);
        if (::ftruncate(fd.Get(), static_cast<off_t>(TotalSize(pieces))) != 0 || ::fdatasync(fd.Get()) != 0)
            throw TFileError(kWriteAction, path, errno);
    } catch (...) {
        // Put the old bytes back; they fitted before, so this normally works.
        const std::string_view restore[] = {backup};
        try {
            WritePieces(fd.Get(), restore, path, 0);
        } catch (const TFileError&) {
        }
        (void)!::ftruncate(fd.Get(), static_cast<off_t>(backup.size()));
        ::fdatasync(fd.Get());
        throw;
    }
    return now.st_ino;
}

} // namespace

TFileError::TFileError(std::string_view action, const std::string& path, int errorCode)
    : std::runtime_error(BuildMessage(action, path, std::strerror(errorCode)))
    , m_path(path)
    , m_reason(std::strerror(errorCode))
    , m_errorCode(errorCode)
{
}

TFileError::TFileError(std::string_view action, const std::string& path, std::string_view reason)
    : std::runtime_error(BuildMessage(action, path, reason))
    , m_path(path)
    , m_reason(reason)
{
}

void TFd::Reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

TFileReader::TFileReader(const std::string& path)
    : m_path(path)
{
    Open(AT_FDCWD, path);
}

TFileReader::TFileReader(int dirFd, const std::string& name, const std::string& path)
    : m_path(path)
{
    Open(dirFd, name);
}

void TFileReader::Open(int dirFd, const std::string& name)
{
    // O_NONBLOCK keeps open() from hanging on a named pipe without a writer;
    // it has no effect on a regular file.
    m_fd.Reset(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!m_fd)
        throw TFileError(kReadAction, m_path, errno);
    if (::fstat(m_fd.Get(), &m_stat) != 0)
        throw TFileError(kReadAction, m_path, errno);
    if (!S_ISREG(m_stat.st_mode))
        throw TFileError(kReadAction, m_path, "不是普通文件");
}

std::size_t TFileReader::Read(char* buffer, std::size_t count)
{
    for (;;) {
        const ssize_t got = ::read(m_fd.Get(), buffer, std::min<std::size_t>(count, std::size_t{1} << 30));
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw TFileError(kReadAction, m_path, errno);
    }
}

void TFileReader::ReadAll(std::string& bytes)
{
    const auto size = static_cast<std::uint64_t>(m_stat.st_size);
    if (size >= bytes.max_size())
        throw TFileError(kReadAction, m_path, EFBIG);
    try {
        // One byte more than the size lets the loop see the end of the file
        // without growing the buffer when the size was right. A reused buffer
        // is worth it: fresh pages cost a page fault each, far more than the
        // zero-fill of resize.
        bytes.resize(static_cast<std::size_t>(size) + 1);
        std::size_t filled = 0;
        for (;;) {
            if (filled == bytes.size())
                bytes.resize(bytes.size() + bytes.size() / 2 + 65536); // the file grew
            const std::size_t got = Read(bytes.data() + filled, bytes.size() - filled);
            if (got == 0)
                break;
            filled += got;
        }
        bytes.resize(filled);
    } catch (const std::bad_alloc&) {
        bytes.clear();
        throw TFileError(kReadAction, m_path, ENOMEM);
    } catch (const std::length_error&) {
        bytes.clear();
        throw TFileError(kReadAction, m_path, EFBIG);
    }
}

std::string ReadFileBytes(const std::string& path)
{
    std::string bytes;
    ReadFileBytes(path, bytes);
    return bytes;
}

void ReadFileBytes(const std::string& path, std::string& bytes)
{
    TFileReader reader(path);
    reader.ReadAll(bytes);
}

TPendingRewrite::~TPendingRewrite()
{
    if (m_tempFd)
        ::unlinkat(m_dirFd.Get(), m_tempName.c_str(), 0);
}

TPendingRewrite PrepareRewriteAt(int dirFd, const std::string& name, const std::string& path, int oldFd,
                                 const struct stat& old, std::span<const std::string_view> pieces)
{
    TPendingRewrite pending;
    pending.m_dirFd.Reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!pending.m_dirFd)
        throw TFileError(kWriteAction, path, errno);
    pending.m_name = name;
    pending.m_path = path;
    pending.m_old = old;
    TFd fd(CreateTempAt(dirFd, pending.m_tempName));
    if (!fd) {
        if (errno != EACCES && errno != EPERM)
            throw TFileError(kWriteAction, path, errno);
        pending.m_newIno = RewriteInPlace(dirFd, name, path, old, pieces);
        return pending; // done already
    }
    pending.m_tempFd = std::move(fd);
    const int tempFd = pending.m_tempFd.Get();
    WritePieces(tempFd, pieces, path);
    struct stat mine {};
    if (::fstat(tempFd, &mine) != 0)
        throw TFileError(kWriteAction, path, errno);
    // fchown first: it clears the setuid and setgid bits that fchmod sets.
    if (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid)
        (void)!::fchown(tempFd, old.st_uid, old.st_gid);
    if (::fchmod(tempFd, old.st_mode & 07777) != 0)
        throw TFileError(kWriteAction, path, errno);
    CopyExtendedAttributes(oldFd, tempFd, path);
    pending.m_newIno = mine.st_ino;
    return pending;
}

void FlushRewrites(std::span<TPendingRewrite*> batch)
{
    // Writeback of every new file starts first, so that the flushes below
    // find them written or under way.
    for (TPendingRewrite* pending : batch) {
        if (pending->m_tempFd)
            ::sync_file_range(pending->m_tempFd.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // syncfs writes and waits for all that is dirty on a file system, and
    // reports a write error of any of it. Each file would otherwise cost a
    // flush of the disk's cache of its own.
    std::vector<dev_t> done;
    for (TPendingRewrite* pending : batch) {
        const dev_t device = pending->m_old.st_dev;
        if (!pending->m_tempFd || std::find(done.begin(), done.end(), device) != done.end())
            continue;
        done.push_back(device);
        if (::syncfs(pending->m_tempFd.Get()) != 0)
            continue; // each file is flushed on its own then
        for (TPendingRewrite* other : batch) {
            if (other->m_tempFd && other->m_old.st_dev == device)
                other->m_flushed = true;
        }
    }
}

ino_t CommitRewrite(TPendingRewrite& pending)
{
    if (!pending.m_tempFd)
        return pending.m_newIno;
    const int dirFd = pending.m_dirFd.Get();
    if (!pending.m_flushed && ::fdatasync(pending.m_tempFd.Get()) != 0)
        throw TFileError(kWriteAction, pending.m_path, errno);
    struct stat now {};
    if (::fstatat(dirFd, pending.m_name.c_str(), &now, 0) != 0 || !SameFile(now, pending.m_old))
        ThrowChanged(pending.m_path);
    if (::renameat(dirFd, pending.m_tempName.c_str(), dirFd, pending.m_name.c_str()) != 0)
        throw TFileError(kWriteAction, pending.m_path, errno);
    pending.m_tempFd.Reset(); // nothing left to remove
    return pending.m_newIno;
}

ino_t RewriteFileAt(int dirFd, const std::string& name, const std::string& path, int oldFd,
                    const struct stat& old, std::span<const std::string_view> pieces)
{
    TPendingRewrite pending = PrepareRewriteAt(dirFd, name, path, oldFd, old, pieces);
    return CommitRewrite(pending);
}

void WriteFileReplacing(const std::string& path, std::string_view bytes)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    TFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd)
        throw TFileError(kWriteAction, path, errno);
    const std::string_view pieces[] = {bytes};

    TFd oldFd(::openat(dirFd.Get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (oldFd) {
        struct stat old {};
        if (::fstat(oldFd.Get(), &old) != 0)
            throw TFileError(kWriteAction, path, errno);
        if (!S_ISREG(old.st_mode))
            throw TFileError(kWriteAction, path, "不是普通文件");
        RewriteFileAt(dirFd.Get(), name, path, oldFd.Get(), old, pieces);
        return;
    }
    if (errno != ENOENT)
        throw TFileError(kWriteAction, path, errno);

    // A new file gets the usual permissions (the umask applies to the mode
    // given here). It too appears only when complete, and never replaces a
    // file that was made meanwhile.
    std::string tempName;
    TFd fd(CreateTempAt(dirFd.Get(), tempName, 0666));
    if (!fd)
        throw TFileError(kWriteAction, path, errno);
    try {
        WritePieces(fd.Get(), pieces, path);
        if (::fdatasync(fd.Get()) != 0
            || ::renameat2(dirFd.Get(), tempName.c_str(), dirFd.Get(), name.c_str(), RENAME_NOREPLACE) != 0)
            throw TFileError(kWriteAction, path, errno);
    } catch (...) {
        ::unlinkat(dirFd.Get(), tempName.c_str(), 0);
        throw;
    }
}

bool ListFolder(int dirFd, std::vector<TDirEntry>& entries)
{
    // fdopendir takes over the descriptor it is given: list through a new one.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return false;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            entries.push_back({std::string(name), entry->d_type});
    }
    ::closedir(dir);
    return true;
}

std::string ExecutableFolder()
{
    std::string path(4096, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0)
            return "./";
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.rfind('/') + 1);
}

bool ForceDirectories(const std::string& path)
{
    if (path.empty())
        return false;
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
