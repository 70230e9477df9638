#include "tuvik_file.h"

#include "tuvik_error_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <optional>
#include <random>
#include <climits>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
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

[[noreturn]] void ThrowChanged(const std::string& path)
{
    throw FileChangedError(path);
}

// The whole content of the open file `fd` from offset 0. Throws TFileError.
std::string ReadWhole(int fd, const std::string& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw TFileError(kReadAction, path, errno);
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw TFileError(kReadAction, path, errno);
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
// when it is no link. The last target need not exist.
std::string FollowLinks(const std::string& path)
{
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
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
    throw TFileError(kWriteAction, path, ELOOP);
}

// Overwrites a file in place after keeping its old bytes in a backup file of
// the same folder (where the folder allows one), so that not even a process
// that dies in the middle loses them.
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

} // namespace

TFileError::TFileError(std::string_view action, const std::string& path, int errorCode)
    : std::runtime_error(BuildMessage(action, path, SystemErrorText(errorCode)))
    , m_path(path)
    , m_reason(SystemErrorText(errorCode))
    , m_errorCode(errorCode)
{
}

TFileError::TFileError(std::string_view action, const std::string& path, std::string_view reason)
    : std::runtime_error(BuildMessage(action, path, reason))
    , m_path(path)
    , m_reason(reason)
{
}

struct stat StatRegularFile(int fd, std::string_view action, const std::string& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw TFileError(action, path, errno);
    if (!S_ISREG(st.st_mode))
        throw TFileError(action, path, "不是普通文件");
    return st;
}

namespace {

// O_NONBLOCK keeps open() from hanging on a named pipe put in a file's place
// in the moment between fstat and open; it has no effect on a regular file.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens the name of a regular file for reading, refusing a link.
TFd OpenForReading(int dirFd, const std::string& name, const std::string& path)
{
    TFd fd(::openat(dirFd, name.c_str(), kReadFlags | O_NOFOLLOW));
    if (!fd)
        throw TFileError(kReadAction, path, errno);
    return fd;
}

// Opens for reading the file that the O_PATH descriptor `pathFd` holds, and
// nothing else.
TFd ReopenForReading(int pathFd, const std::string& path)
{
    const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
    TFd fd(::open(self.c_str(), kReadFlags));
    if (fd)
        return fd;
    if (errno != ENOENT || ::access("/proc/self/fd", X_OK) == 0)
        throw TFileError(kReadAction, path, errno);
    throw TFileError(kReadAction, path, "没有 /proc，无法安全地打开链接指向的文件");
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

TFd OpenRegularFile(int dirFd, const std::string& name, const std::string& path, TLinks links, struct stat& st)
{
    if (links == TLinks::Refuse) {
        TFd fd = OpenForReading(dirFd, name, path);
        st = StatRegularFile(fd.Get(), kReadAction, path);
        return fd;
    }
    const TFd pathFd(::openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC));
    if (!pathFd)
        throw TFileError(kReadAction, path, errno);
    st = StatRegularFile(pathFd.Get(), kReadAction, path);
    return ReopenForReading(pathFd.Get(), path);
}

void TFd::Reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

TFileReader::TFileReader(const std::string& path)
    : TFileReader(AT_FDCWD, path, path)
{
}

TFileReader::TFileReader(int dirFd, const std::string& name, const std::string& path, TLinks links)
    : m_path(path)
{
    m_fd = OpenRegularFile(dirFd, name, path, links, m_stat);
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
            const std::size_t asked = bytes.size() - filled;
            const std::size_t got = Read(bytes.data() + filled, asked);
            filled += got;
            // A short read of a regular file is its end: once the whole size
            // is in, one read is enough.
            if (got == 0 || (got < asked && filled >= size))
                break;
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

void TByteBuffer::Reserve(std::size_t capacity, std::size_t keep)
{
    if (capacity <= m_capacity)
        return;
    if (capacity < kMappedBytes) {
        char* data = new char[capacity]; // not cleared: only what is read is used
        if (keep > 0)
            std::memcpy(data, m_data, keep);
        Release();
        m_data = data;
        m_capacity = capacity;
        return;
    }
    // Mapped memory grows by moving pages, not bytes: even bytes not to keep
    // are moved rather than given back, since their pages are in memory
    // already and would be touched again.
    void* data = m_mapped ? ::mremap(m_data, m_capacity, capacity, MREMAP_MAYMOVE)
                          : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED)
        throw std::bad_alloc();
    if (!m_mapped) {
        if (keep > 0)
            std::memcpy(data, m_data, keep); // less than kMappedBytes
        Release();
    }
    m_data = static_cast<char*>(data);
    m_capacity = capacity;
    m_mapped = true;
}

void TByteBuffer::Release()
{
    if (m_mapped)
        ::munmap(m_data, m_capacity);
    else
        delete[] m_data;
    m_data = nullptr;
    m_capacity = 0;
    m_mapped = false;
}

void ReleaseIfBig(TByteBuffer& buffer)
{
    if (buffer.Capacity() > kKeptBufferBytes)
        buffer.Release();
}

void ReleaseIfBig(std::string& buffer)
{
    if (buffer.capacity() > kKeptBufferBytes)
        std::string().swap(buffer);
}

namespace {

constexpr unsigned long kExtMagic = 0xEF53;

// The file systems that end a read of a regular file short only at its end.
bool IsLocalFileSystem(unsigned long type)
{
    switch (type) {
    case kExtMagic:  // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
        return true;
    default:
        return false;
    }
}

std::size_t ReadAt(int fd, char* data, std::size_t count, const std::string& path)
{
    for (;;) {
        const ssize_t got = ::read(fd, data, std::min<std::size_t>(count, std::size_t{1} << 30));
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw TFileError(kReadAction, path, errno);
    }
}

// Reads the rest of a file of `size` bytes (as fstat said) into `buffer`,
// whose first `filled` bytes are read already; returns the length.
std::size_t ReadRest(int fd, std::uint64_t size, TByteBuffer& buffer, std::size_t filled, const std::string& path)
{
    if (size >= std::numeric_limits<std::size_t>::max() / 2)
        throw TFileError(kReadAction, path, EFBIG);
    try {
        // One byte more than the size lets a short read show the end. A
        // buffer reused from file to file grows at least twofold, so that
        // files of growing sizes do not each cost new memory and a copy.
        const std::size_t wanted = static_cast<std::size_t>(size) + 1;
        if (wanted > buffer.Capacity())
            buffer.Reserve(filled > 0 ? std::max(wanted, buffer.Capacity() * 2) : wanted, filled);
        for (;;) {
            if (filled == buffer.Capacity())
                buffer.Reserve(filled + filled / 2 + 65536, filled); // the file grew
            const std::size_t asked = buffer.Capacity() - filled;
            const std::size_t got = ReadAt(fd, buffer.Data() + filled, asked, path);
            filled += got;
            // A short read of a regular file is its end: once the whole size
            // is in, one read is enough.
            if (got == 0 || (got < asked && filled >= size))
                break;
        }
    } catch (const std::bad_alloc&) {
        throw TFileError(kReadAction, path, ENOMEM);
    }
    return filled;
}

} // namespace

bool ShortReadIsEnd(int fd)
{
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && IsLocalFileSystem(static_cast<unsigned long>(fs.f_type));
}

bool OnPseudoFileSystem(int fd)
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x9FA0:     // proc
    case 0x62656572: // sysfs
    case 0x27E0EB:   // cgroup
    case 0x63677270: // cgroup2
    case 0x64626720: // debugfs
    case 0x74726163: // tracefs
    case 0x73636673: // securityfs
    case 0x6165676C: // pstore
    case 0xCAFE4A11: // bpf
    case 0x62656570: // configfs
    case 0x1CD1:     // devpts
    case 0xDE5E81E4: // efivarfs
    case 0xF97CFF8C: // selinuxfs
    case 0x43415D53: // smackfs
    case 0x42494E4D: // binfmt_misc
    case 0x65735543: // fusectl
    case 0x19800202: // mqueue
    case 0x6E736673: // nsfs
        return true;
    default:
        return false;
    }
}

TFd OpenFolderBeneath(int dirFd, std::string_view relative, TLinks links, const std::string& path)
{
    constexpr std::string_view kAction = "无法打开文件夹";
    // The folders on the way are passed through, as a path lookup does: O_PATH
    // needs no right to list them. The last one is opened for listing, as
    // the walk opened it.
    const int noFollow = links == TLinks::Refuse ? O_NOFOLLOW : 0;
    const int passFlags = O_PATH | O_DIRECTORY | O_CLOEXEC | noFollow;
    const int lastFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | noFollow;
    std::vector<std::string_view> names;
    for (std::size_t at = 0; at <= relative.size();) {
        const std::size_t slash = std::min(relative.find('/', at), relative.size());
        const std::string_view name = relative.substr(at, slash - at);
        if (name == ".." && links == TLinks::Refuse)
            throw TFileError(kAction, path, EXDEV);
        if (!name.empty() && name != ".")
            names.push_back(name);
        at = slash + 1;
    }
    TFd folder;
    int at = dirFd;
    std::string name = ".";
    for (std::size_t i = 0; i <= names.size(); ++i) {
        const bool last = i == names.size();
        TFd next(::openat(at, name.c_str(), last ? lastFlags : passFlags));
        if (!next)
            throw TFileError(kAction, path, errno);
        folder = std::move(next);
        at = folder.Get();
        if (!last)
            name.assign(names[i]);
    }
    return folder;
}

std::size_t ReadFileAt(int dirFd, const std::string& name, const std::string& path, TLinks links,
                       TByteBuffer& buffer, bool shortReadIsEnd, const std::function<void(std::uint64_t)>& sized)
{
    if (links == TLinks::Follow)
        shortReadIsEnd = false; // the link's target is opened only once fstat has seen it
    TFd fd;
    struct stat st {};
    constexpr std::size_t kFirstRead = 256 * 1024;
    std::size_t filled = 0;
    if (shortReadIsEnd) {
        fd = OpenForReading(dirFd, name, path);
        buffer.Reserve(kFirstRead);
        filled = ReadAt(fd.Get(), buffer.Data(), buffer.Capacity(), path);
        if (filled < buffer.Capacity())
            return filled;
        // Bigger than the buffer: its kind and size decide.
        st = StatRegularFile(fd.Get(), kReadAction, path);
    } else {
        fd = OpenRegularFile(dirFd, name, path, links, st);
    }
    if (sized)
        sized(static_cast<std::uint64_t>(st.st_size));
    return ReadRest(fd.Get(), static_cast<std::uint64_t>(st.st_size), buffer, filled, path);
}

std::size_t ReadFileAfterHead(int dirFd, const std::string& name, const std::string& path, std::string_view head,
                              const timespec& since, TByteBuffer& buffer,
                              const std::function<void(std::uint64_t)>& sized)
{
    const TFd fd = OpenForReading(dirFd, name, path);
    const struct stat st = StatRegularFile(fd.Get(), kReadAction, path);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (sized)
        sized(size);
    // File times come from a clock that may lag the one `since` was read
    // from by a tick: a change that close counts as a change.
    constexpr long kTickNs = 20'000'000;
    const long long changed = static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    const long long begun = static_cast<long long>(since.tv_sec) * 1'000'000'000 + since.tv_nsec;
    if (size < head.size() || changed >= begun - kTickNs)
        return ReadRest(fd.Get(), size, buffer, 0, path);
    if (size >= std::numeric_limits<std::size_t>::max() / 2)
        throw TFileError(kReadAction, path, EFBIG);
    const std::size_t wanted = static_cast<std::size_t>(size) + 1;
    try {
        if (wanted > buffer.Capacity())
            buffer.Reserve(std::max(wanted, buffer.Capacity() * 2));
    } catch (const std::bad_alloc&) {
        throw TFileError(kReadAction, path, ENOMEM);
    }
    std::memcpy(buffer.Data(), head.data(), head.size());
    if (::lseek(fd.Get(), static_cast<off_t>(head.size()), SEEK_SET) < 0)
        throw TFileError(kReadAction, path, errno);
    return ReadRest(fd.Get(), size, buffer, head.size(), path);
}

std::size_t TFileReader::ReadAll(TByteBuffer& buffer)
{
    return ReadRest(m_fd.Get(), static_cast<std::uint64_t>(m_stat.st_size), buffer, 0, m_path);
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

TFileError FileChangedError(const std::string& path)
{
    return TFileError(kWriteAction, path, "文件在处理期间被其他程序修改");
}

TFileLayerFaults& FileLayerFaults()
{
    static TFileLayerFaults faults;
    return faults;
}

int FileFault(TFileOperation operation, const std::string& path)
{
    const auto& hook = FileLayerFaults().hook;
    return hook ? hook(operation, path) : 0;
}

bool SameFileVersion(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
        && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string TemporaryName(std::string_view prefix)
{
    thread_local std::mt19937_64 random{std::random_device{}()};
    char digits[16];
    std::snprintf(digits, sizeof digits, "%012llx", static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    std::string name(prefix);
    name += digits;
    return name;
}

namespace {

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
            throw TFileError(kWriteAction, path, errno);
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

void WritePieces(int fd, std::span<const std::string_view> pieces, const std::string& path, off_t offset,
                 TFileOperation operation)
{
    if (const int fault = FileFault(operation, path)) {
        if (fault != kHalfWrite)
            throw TFileError(kWriteAction, path, fault);
        std::vector<std::string_view> half;
        for (std::size_t left = TotalSize(pieces) / 2; const std::string_view piece : pieces) {
            half.push_back(piece.substr(0, left));
            left -= half.back().size();
        }
        WriteAllPieces(fd, half, path, offset);
        FileFault(TFileOperation::HalfWritten, path);
        throw TFileError(kWriteAction, path, EIO);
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
            throw TFileError(kWriteAction, path, EOPNOTSUPP);
        fd = ::openat(dirFd, file.m_tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        file.m_named = fd >= 0;
    }
    if (fd < 0)
        throw TFileError(kWriteAction, path, errno);
    file.m_fd.Reset(fd);
    return file;
}

void TNewFile::TakeOwnerAndMode(uid_t uid, gid_t gid, mode_t mode)
{
    struct stat mine {};
    if (::fstat(m_fd.Get(), &mine) != 0)
        throw TFileError(kWriteAction, m_path, errno);
    m_inode = mine.st_ino;
    bool owned = mine.st_uid == uid && mine.st_gid == gid;
    if (!owned && ::fchown(m_fd.Get(), uid, gid) != 0 && mine.st_gid != gid)
        (void)!::fchown(m_fd.Get(), static_cast<uid_t>(-1), gid); // a group the user is in
    if (!owned && ::fstat(m_fd.Get(), &mine) != 0)
        throw TFileError(kWriteAction, m_path, errno);
    // fchown clears the setuid and setgid bits, so they are set after it.
    const mode_t bits = KeptModeBits(mine, uid, gid, mode);
    if ((mine.st_mode & 07777) != bits) {
        if (::fchmod(m_fd.Get(), bits) != 0)
            throw TFileError(kWriteAction, m_path, errno);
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
            throw TFileError(kWriteAction, m_path, errno);
    }
}

namespace {

// The inode flags that a rewrite keeps. Not the immutable and append-only
// flags (a rename over such a file is refused anyway), nor those that the
// file system sets itself (extents, inline data, encryption, verity).
constexpr int kKeptInodeFlags = FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL
    | FS_NOCOW_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_SECRM_FL | FS_UNRM_FL | FS_PROJINHERIT_FL;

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
        throw TFileError(kWriteAction, m_path, fault);
    if (::fdatasync(m_fd.Get()) != 0)
        throw TFileError(kWriteAction, m_path, errno);
}

void TNewFile::LinkUnnamed(const std::string& name)
{
    // /proc/self/fd works without the privilege that AT_EMPTY_PATH needs.
    if (const int fault = FileFault(TFileOperation::Link, m_path))
        throw TFileError(kWriteAction, m_path, fault);
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd.Get());
    if (::linkat(AT_FDCWD, self.c_str(), m_dirFd, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        throw TFileError(kWriteAction, m_path, errno);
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
        throw TFileError(kWriteAction, m_path, fault);
    if (RenameNoReplace(dirFd, m_tempName.c_str(), name.c_str()) == 0) {
        m_linked = true;
        return;
    }
    if (!RefusesNoReplace(errno))
        throw TFileError(kWriteAction, m_path, errno);
    // A second hard link is refused as well when the name exists; the
    // temporary name then goes.
    if (::linkat(dirFd, m_tempName.c_str(), dirFd, name.c_str(), 0) != 0)
        throw TFileError(kWriteAction, m_path, errno);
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
        struct stat now {};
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
        throw TFileError(kWriteAction, m_path, error);
    m_linked = true;
}

void OverwriteInPlace(int fd, std::span<const std::string_view> pieces, std::string_view oldBytes,
                      const std::string& path)
{
    try {
        WritePieces(fd, pieces, path, 0, TFileOperation::WriteInPlace);
        if (::ftruncate(fd, static_cast<off_t>(TotalSize(pieces))) != 0)
            throw TFileError(kWriteAction, path, errno);
        if (const int fault = FileFault(TFileOperation::Flush, path))
            throw TFileError(kWriteAction, path, fault);
        if (::fdatasync(fd) != 0)
            throw TFileError(kWriteAction, path, errno);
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
            throw TRestoreError(kWriteAction, path, error.Reason() + "，旧内容也未能写回");
        throw;
    }
}

namespace {

// Whether the ext2, ext3 or ext4 file system of the block device `device`
// keeps a journal. The kernel shows a journal in use per block device:
// /sys/fs/ext4/NAME/journal_task names its thread, or "<none>"; kernels
// without that file list /proc/fs/jbd2/NAME-... for each journal. A device
// that cannot be told counts as without one.
bool ExtHasJournal(dev_t device)
{
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", ::major(device), ::minor(device));
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    const std::string_view path(target, static_cast<std::size_t>(length));
    const std::string name(path.substr(path.rfind('/') + 1));
    std::string task;
    try {
        task = ReadFileBytes("/sys/fs/ext4/" + name + "/journal_task");
    } catch (const TFileError&) {
        const TFd jbd2(::open("/proc/fs/jbd2", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::vector<TDirEntry> journals;
        if (!jbd2 || !ListFolder(jbd2.Get(), journals))
            return false;
        return std::any_of(journals.begin(), journals.end(),
                           [&](const TDirEntry& entry) { return entry.name.starts_with(name + "-"); });
    }
    return !task.empty() && !task.starts_with("<none>");
}

} // namespace

bool FolderNeedsFlush(int dirFd)
{
    struct statfs fs {};
    if (::fstatfs(dirFd, &fs) != 0 || !IsLocalFileSystem(static_cast<unsigned long>(fs.f_type)))
        return true;
    if (static_cast<unsigned long>(fs.f_type) != kExtMagic)
        return false;
    struct stat st {};
    if (::fstat(dirFd, &st) != 0)
        return true;
    // Asked once per file system (a device number may come back with another
    // one, the file system's id from its UUID tells): the answer comes from
    // /sys.
    static std::mutex mutex;
    static std::map<std::tuple<dev_t, int, int>, bool> journaled; // guarded by mutex
    const auto key = std::make_tuple(st.st_dev, fs.f_fsid.__val[0], fs.f_fsid.__val[1]);
    std::lock_guard lock(mutex);
    auto known = journaled.find(key);
    if (known == journaled.end())
        known = journaled.emplace(key, ExtHasJournal(st.st_dev)).first;
    return !known->second;
}

bool FlushFolderIfNeeded(int dirFd)
{
    return !FolderNeedsFlush(dirFd) || ::fsync(dirFd) == 0;
}

TFd OpenFolderOf(const std::string& path, std::string& name)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    TFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd)
        throw TFileError(kWriteAction, path, errno);
    return dirFd;
}

bool FollowLinksAt(TFd& folder, std::string& name, const std::string& path)
{
    std::vector<uid_t> linkOwners;
    for (int hop = 0; hop <= 40; ++hop) {
        struct stat st {};
        if (::fstatat(folder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw TFileError(kReadAction, path, errno);
        if (!S_ISLNK(st.st_mode)) {
            const uid_t me = ::geteuid();
            for (const uid_t owner : linkOwners) {
                if (owner != me && owner != st.st_uid)
                    throw TFileError(kWriteAction, path, "符号链接与它指向的文件属于不同的用户，未改写");
            }
            return !linkOwners.empty();
        }
        linkOwners.push_back(st.st_uid);
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlinkat(folder.Get(), name.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size())
            throw TFileError(kReadAction, path, length < 0 ? errno : EAGAIN);
        target.resize(static_cast<std::size_t>(length));
        const std::size_t slash = target.rfind('/');
        name = slash == std::string::npos ? target : target.substr(slash + 1);
        if (!IsPlainName(name))
            throw TFileError(kReadAction, path, "不是普通文件");
        if (slash != std::string::npos) {
            TFd root;
            if (target[0] == '/') {
                root.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!root)
                    throw TFileError(kReadAction, path, errno);
            }
            folder = OpenFolderBeneath(root ? root.Get() : folder.Get(), std::string_view(target).substr(0, slash),
                                       TLinks::Follow, path);
        }
    }
    throw TFileError(kReadAction, path, ELOOP);
}

bool IsPlainName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

std::string UntrustedReason(const struct stat& st)
{
    if (st.st_uid != ::geteuid())
        return "属于其他用户";
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid()))
        return "其他用户可以写入";
    return {};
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
            throw TFileError(kWriteAction, path, errno);
        CreateFileExclusive(target, bytes);
        return;
    }
    const struct stat old = StatRegularFile(oldFd.Get(), kWriteAction, path);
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
        throw TFileError(kWriteAction, path, EACCES);
    OverwriteWithBackup(dirFd.Get(), oldFd.Get(), bytes, path);
}

bool ListFolder(int dirFd, std::vector<TDirEntry>& entries, bool shortListingIsEnd)
{
    // getdents64 straight on the descriptor: no second descriptor and no
    // directory stream, which cost three system calls a folder.
    alignas(8) char buffer[32768];
    // The biggest entry: its header and a name of 255 bytes, aligned.
    constexpr ssize_t kBiggestEntry = 280;
    for (;;) {
        const ssize_t got = ::getdents64(dirFd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name != "." && name != "..")
                entries.push_back({std::string(name), entry->d_type});
        }
        // Room for any entry was left: there was none.
        if (shortListingIsEnd && got <= static_cast<ssize_t>(sizeof buffer) - kBiggestEntry)
            return true;
    }
}

void RaiseOpenFileLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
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

std::uint64_t FreeRoom(const std::string& folder)
{
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::uint64_t UsedRoom(const std::string& folder)
{
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0 || fs.f_blocks < fs.f_bfree)
        return 0;
    return static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
}

bool ForceDirectories(const std::string& path, mode_t mode)
{
    if (path.empty())
        return false;
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
