#pragma once

#include "tuvik_file_base.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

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
    struct stat m_stat
    {
    };
};

// Reads from `source` (a TFileReader, a journal's stream: whatever reads
// with Read(char*, size_t) and gives 0 at its end) until `count` bytes are
// in or it ends; returns how many.
template <class TSource>
std::size_t ReadUpTo(TSource& source, char* out, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const std::size_t got = source.Read(out + done, count - done);
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// Reads the whole regular file `name` of the folder `dirFd` into `buffer`
// and returns its length. Where the file system ends a read short only at
// the end of a regular file (`shortReadIsEnd`, see OnLocalFileSystem) and
// `name` is no link to follow, a file that fits into the buffer costs an
// open, one read and a close; a bigger one is sized by fstat first, which
// also refuses what is not a regular file. Elsewhere every file is sized by
// fstat, and a link is followed only to a regular file (see TLinks).
// Opening never blocks. `sized`, where given, is called with the size fstat
// gave, before the buffer grows for it. Throws TFileError.
std::size_t ReadFileAt(int dirFd, const std::string& name, const std::string& path, TLinks links, TByteBuffer& buffer,
                       bool shortReadIsEnd, const std::function<void(std::uint64_t)>& sized = {});
// Whether the file that `st` tells of may have changed (its ctime) since
// `since`, a CLOCK_REALTIME reading.
bool ChangedSince(const struct stat& st, const timespec& since);
// ReadFileAt for the regular file `name` (opened as TLinks::Refuse) whose
// first bytes, `head`, were read already through a descriptor of its own
// that is closed now: the rest is read from where they end. A file changed
// or replaced since `since` (its ctime says so), or now shorter than `head`,
// is read whole again, so that the bytes never mix two versions. `sized` as
// for ReadFileAt; `read`, where given, gets what fstat said of the file read.
std::size_t ReadFileAfterHead(int dirFd, const std::string& name, const std::string& path, std::string_view head,
                              const timespec& since, TByteBuffer& buffer,
                              const std::function<void(std::uint64_t)>& sized = {}, struct stat* read = nullptr);

// The whole content of a regular file. Throws TFileError when the file cannot
// be opened or read, is not a regular file, or does not fit into memory.
std::string ReadFileBytes(const std::string& path);
void ReadFileBytes(const std::string& path, std::string& bytes);
