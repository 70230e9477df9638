#include "tuvik_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string BuildMessage(std::string_view action, const std::string& path,
                         std::string_view reason)
{
    std::string message(action);
    message += "“";
    message += path;
    message += "”：";
    message += reason;
    return message;
}

constexpr std::string_view kReadAction = "无法读取文件";
constexpr std::string_view kWriteAction = "无法写入文件";

void WriteAll(int fd, std::string_view bytes, const std::string& path)
{
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const std::size_t chunk = std::min<std::size_t>(left, std::size_t{1} << 30);
        const ssize_t written = ::write(fd, data, chunk);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw TFileError(kWriteAction, path, errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Writes a file that does not exist yet. O_EXCL makes sure that nothing that
// appeared meanwhile is overwritten.
void WriteNewFile(const std::string& path, std::string_view bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        throw TFileError(kWriteAction, path, errno);
    try {
        WriteAll(fd, bytes, path);
        if (::fdatasync(fd) != 0)
            throw TFileError(kWriteAction, path, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw TFileError(kWriteAction, path, error);
    }
}

} // namespace

TFileError::TFileError(std::string_view action, const std::string& path, int errorCode)
    : std::runtime_error(BuildMessage(action, path, std::strerror(errorCode)))
    , m_path(path)
    , m_errorCode(errorCode)
{
}

TFileError::TFileError(std::string_view action, const std::string& path,
                       std::string_view reason)
    : std::runtime_error(BuildMessage(action, path, reason))
    , m_path(path)
{
}

TFileReader::TFileReader(const std::string& path)
    : m_path(path)
{
    // O_NONBLOCK keeps open() from hanging on a named pipe without a writer;
    // it has no effect on a regular file.
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0)
        throw TFileError(kReadAction, path, errno);
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        const int error = errno;
        ::close(m_fd);
        throw TFileError(kReadAction, path, error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(m_fd);
        throw TFileError(kReadAction, path, "不是普通文件");
    }
    m_size = static_cast<std::uint64_t>(st.st_size);
}

TFileReader::~TFileReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::size_t TFileReader::Read(char* buffer, std::size_t count)
{
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, std::min<std::size_t>(count, std::size_t{1} << 30));
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw TFileError(kReadAction, m_path, errno);
    }
}

void TFileReader::ReadAll(std::string& bytes)
{
    if (m_size >= bytes.max_size())
        throw TFileError(kReadAction, m_path, EFBIG);
    try {
        // One byte more than the size lets the loop see the end of the file
        // without growing the buffer when the size was right. A reused buffer
        // is worth it: fresh pages cost a page fault each, far more than the
        // zero-fill of resize.
        bytes.resize(static_cast<std::size_t>(m_size) + 1);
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

void WriteFileReplacing(const std::string& path, std::string_view bytes)
{
    struct stat old {};
    if (::stat(path.c_str(), &old) != 0) {
        if (errno != ENOENT)
            throw TFileError(kWriteAction, path, errno);
        WriteNewFile(path, bytes);
        return;
    }
    if (!S_ISREG(old.st_mode))
        throw TFileError(kWriteAction, path, "不是普通文件");

    std::string temp = FolderOf(path);
    if (temp.back() != '/')
        temp += '/';
    temp += ".zerafin-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // created 0600
    if (fd < 0)
        throw TFileError(kWriteAction, path, errno);
    try {
        WriteAll(fd, bytes, path);
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            throw TFileError(kWriteAction, path, errno);
        if (::fdatasync(fd) != 0)
            throw TFileError(kWriteAction, path, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw TFileError(kWriteAction, path, error);
    }
}
