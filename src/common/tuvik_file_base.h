#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>

// The actions that name a failed file operation in its message.
inline constexpr std::string_view kReadFileAction = "无法读取文件";
inline constexpr std::string_view kWriteFileAction = "无法写入文件";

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

// The error for a file that changed between being read and being written.
TFileError FileChangedError(const std::string& path);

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

// Whether `a` and `b` describe the same version of the same file: device,
// inode, size, modification and change time. The change time catches an edit
// that kept the size and set the modification time back (touch -r, cp -p,
// rsync -t).
bool SameFileVersion(const struct stat& a, const struct stat& b);

// Whether `name` is a plain name in a folder: not empty, no "/", neither "."
// nor "..".
bool IsPlainName(std::string_view name);

// Why a file or folder that the running user relies on (a journal, a logs
// folder) cannot be trusted: it belongs to another user, or others may write
// it (the group too, unless it is the user's own group). Empty when it can.
std::string UntrustedReason(const struct stat& st);

// A name for a temporary file: `prefix` and 12 random hex digits.
std::string TemporaryName(std::string_view prefix);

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
