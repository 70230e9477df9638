#include "tuvik_file_read.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// O_NONBLOCK keeps open() from hanging on a named pipe put in a file's place
// in the moment between fstat and open; it has no effect on a regular file.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens the name of a regular file for reading, refusing a link.
TFd OpenForReading(int dirFd, const std::string& name, const std::string& path)
{
    TFd fd(::openat(dirFd, name.c_str(), kReadFlags | O_NOFOLLOW));
    if (!fd)
        throw TFileError(kReadFileAction, path, errno);
    return fd;
}

// Opens for reading the file that the O_PATH descriptor `pathFd` holds, and
// nothing else: through /proc/self/fd, or where /proc is not mounted (a
// chroot, a bare container) by its name again, kept only when it is still
// the inode that `st` describes.
TFd ReopenForReading(int pathFd, int dirFd, const std::string& name, const struct stat& st, const std::string& path)
{
    const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
    TFd fd(::open(self.c_str(), kReadFlags));
    if (fd)
        return fd;
    if (errno != ENOENT || ::access("/proc/self/fd", X_OK) == 0)
        throw TFileError(kReadFileAction, path, errno);
    fd = TFd(::openat(dirFd, name.c_str(), kReadFlags));
    if (!fd)
        throw TFileError(kReadFileAction, path, errno);
    struct stat now
    {
    };
    if (::fstat(fd.Get(), &now) != 0)
        throw TFileError(kReadFileAction, path, errno);
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        throw TFileError(kReadFileAction, path, "文件在打开时被换成了另一个文件");
    return fd;
}

// Reads up to `count` bytes at the descriptor's position; 0 means its end.
std::size_t ReadAt(int fd, char* data, std::size_t count, const std::string& path)
{
    for (;;) {
        const ssize_t got = ::read(fd, data, std::min<std::size_t>(count, std::size_t{1} << 30));
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw TFileError(kReadFileAction, path, errno);
    }
}

// A string as the room that ReadRest reads into: its size is its capacity,
// and growing keeps what it holds. Its zero-fill is worth it for a string
// reused from file to file: fresh pages cost a page fault each, far more.
class TStringRoom
{
public:
    explicit TStringRoom(std::string& bytes)
        : m_bytes(bytes)
    {
    }
    std::size_t Capacity() const { return m_bytes.size(); }
    char* Data() { return m_bytes.data(); }
    void Reserve(std::size_t capacity, std::size_t /*keep*/) { m_bytes.resize(capacity); }

private:
    std::string& m_bytes;
};

// Reads the rest of a file of `size` bytes (as fstat said) into `room` (a
// TByteBuffer or a TStringRoom), whose first `filled` bytes are read
// already; returns the length.
template <class TRoom>
std::size_t ReadRest(int fd, std::uint64_t size, TRoom& room, std::size_t filled, const std::string& path)
{
    if (size >= std::numeric_limits<std::size_t>::max() / 2)
        throw TFileError(kReadFileAction, path, EFBIG);
    try {
        // One byte more than the size lets a short read show the end. A
        // buffer reused from file to file grows at least twofold, so that
        // files of growing sizes do not each cost new memory and a copy.
        const std::size_t wanted = static_cast<std::size_t>(size) + 1;
        if (wanted > room.Capacity())
            room.Reserve(filled > 0 ? std::max(wanted, room.Capacity() * 2) : wanted, filled);
        for (;;) {
            if (filled == room.Capacity())
                room.Reserve(filled + filled / 2 + 65536, filled); // the file grew
            const std::size_t asked = room.Capacity() - filled;
            const std::size_t got = ReadAt(fd, room.Data() + filled, asked, path);
            filled += got;
            // A short read of a regular file is its end: once the whole size
            // is in, one read is enough.
            if (got == 0 || (got < asked && filled >= size))
                break;
        }
    } catch (const std::bad_alloc&) {
        throw TFileError(kReadFileAction, path, ENOMEM);
    } catch (const std::length_error&) {
        throw TFileError(kReadFileAction, path, EFBIG);
    }
    return filled;
}

} // namespace

TFd OpenRegularFile(int dirFd, const std::string& name, const std::string& path, TLinks links, struct stat& st)
{
    if (links == TLinks::Refuse) {
        TFd fd = OpenForReading(dirFd, name, path);
        st = StatRegularFile(fd.Get(), kReadFileAction, path);
        return fd;
    }
    const TFd pathFd(::openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC));
    if (!pathFd)
        throw TFileError(kReadFileAction, path, errno);
    st = StatRegularFile(pathFd.Get(), kReadFileAction, path);
    return ReopenForReading(pathFd.Get(), dirFd, name, st, path);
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
    return ReadAt(m_fd.Get(), buffer, count, m_path);
}

void TFileReader::ReadAll(std::string& bytes)
{
    TStringRoom room(bytes);
    try {
        bytes.resize(ReadRest(m_fd.Get(), static_cast<std::uint64_t>(m_stat.st_size), room, 0, m_path));
    } catch (...) {
        bytes.clear();
        throw;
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

std::size_t ReadFileAt(int dirFd, const std::string& name, const std::string& path, TLinks links, TByteBuffer& buffer,
                       bool shortReadIsEnd, const std::function<void(std::uint64_t)>& sized)
{
    if (links == TLinks::Follow)
        shortReadIsEnd = false; // the link's target is opened only once fstat has seen it
    TFd fd;
    struct stat st
    {
    };
    constexpr std::size_t kFirstRead = 256 * 1024;
    std::size_t filled = 0;
    if (shortReadIsEnd) {
        fd = OpenForReading(dirFd, name, path);
        buffer.Reserve(kFirstRead);
        filled = ReadAt(fd.Get(), buffer.Data(), buffer.Capacity(), path);
        if (filled < buffer.Capacity())
            return filled;
        // Bigger than the buffer: its kind and size decide.
        st = StatRegularFile(fd.Get(), kReadFileAction, path);
    } else {
        fd = OpenRegularFile(dirFd, name, path, links, st);
    }
    if (sized)
        sized(static_cast<std::uint64_t>(st.st_size));
    return ReadRest(fd.Get(), static_cast<std::uint64_t>(st.st_size), buffer, filled, path);
}

bool ChangedSince(const struct stat& st, const timespec& since)
{
    // File times come from a clock that may lag the one `since` was read
    // from by a tick: a change that close counts as a change.
    constexpr long kTickNs = 20'000'000;
    const long long changed = static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    const long long begun = static_cast<long long>(since.tv_sec) * 1'000'000'000 + since.tv_nsec;
    return changed >= begun - kTickNs;
}

std::size_t ReadFileAfterHead(int dirFd, const std::string& name, const std::string& path, std::string_view head,
                              const timespec& since, TByteBuffer& buffer,
                              const std::function<void(std::uint64_t)>& sized, struct stat* read)
{
    const TFd fd = OpenForReading(dirFd, name, path);
    const struct stat st = StatRegularFile(fd.Get(), kReadFileAction, path);
    if (read)
        *read = st;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (sized)
        sized(size);
    if (size < head.size() || ChangedSince(st, since))
        return ReadRest(fd.Get(), size, buffer, 0, path);
    if (size >= std::numeric_limits<std::size_t>::max() / 2)
        throw TFileError(kReadFileAction, path, EFBIG);
    const std::size_t wanted = static_cast<std::size_t>(size) + 1;
    try {
        if (wanted > buffer.Capacity())
            buffer.Reserve(std::max(wanted, buffer.Capacity() * 2));
    } catch (const std::bad_alloc&) {
        throw TFileError(kReadFileAction, path, ENOMEM);
    }
    std::memcpy(buffer.Data(), head.data(), head.size());
    if (::lseek(fd.Get(), static_cast<off_t>(head.size()), SEEK_SET) < 0)
        throw TFileError(kReadFileAction, path, errno);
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
