#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>

// A failed file operation. what() is a message for the user that names the
// file and the system's reason, for example
//   无法读取文件“/srv/a.txt”：Permission denied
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

// An open, read-only descriptor of a regular file. Opening never blocks:
// named pipes, sockets and devices are refused before anything is read.
class TFileReader
{
public:
    explicit TFileReader(const std::string& path); // throws TFileError
    // The file `name` in the folder open as `dirFd`; `path` names it in errors.
    TFileReader(int dirFd, const std::string& name, const std::string& path);

    // What fstat said of the open file.
    const struct stat& Stat() const { return m_stat; }
    int Fd() const { return m_fd.Get(); }
    // Reads up to `count` bytes; 0 means end of file. Throws TFileError.
    std::size_t Read(char* buffer, std::size_t count);
    // Reads everything from the current position to the end of the file into
    // `bytes`, replacing its content but reusing its storage.
    void ReadAll(std::string& bytes);

private:
    void Open(int dirFd, const std::string& name);

    std::string m_path;
    TFd m_fd;
    struct stat m_stat {};
};

// The whole content of a regular file. Throws TFileError when the file cannot
// be opened or read, is not a regular file, or does not fit into memory.
std::string ReadFileBytes(const std::string& path);
void ReadFileBytes(const std::string& path, std::string& bytes);

// Replaces the content of the regular file `name` in the folder `dirFd` with
// the concatenation of `pieces`, so that the file holds either its old or its
// new content and never a mix or less:
//  - the new content goes to a new file in the same folder, which takes the
//    old file's owner and group (where allowed), permission bits and extended
//    attributes, is flushed to disk, and is renamed over `name` only if the
//    file at `name` is still the one described by `old` (device, inode, size,
//    modification time). A symbolic link at `name` is replaced by the new file
//    and its target keeps the old content.
//  - where the folder does not allow a new file, the old file (never a link)
//    is overwritten in place, and its old bytes are written back if that
//    fails.
// `oldFd` is the old file open for reading, `old` its fstat. `path` names the
// file in errors. Returns the inode that holds the new content. Throws
// TFileError on failure.
ino_t RewriteFileAt(int dirFd, const std::string& name, const std::string& path, int oldFd,
                    const struct stat& old, std::span<const std::string_view> pieces);

// RewriteFileAt in two steps, so that many files can be flushed together:
// PrepareRewriteAt writes the new file (or, in a folder that allows no new
// file, rewrites in place at once), CommitRewrite flushes it, checks the old
// file and renames. A pending rewrite that is never committed removes its new
// file and leaves the old one as it was.
class TPendingRewrite
{
public:
    TPendingRewrite() = default;
    TPendingRewrite(TPendingRewrite&&) noexcept = default;
    TPendingRewrite& operator=(TPendingRewrite&&) = delete;
    ~TPendingRewrite();

    // The device of the file (the new one lies on the same).
    dev_t Device() const { return m_old.st_dev; }

private:
    friend TPendingRewrite PrepareRewriteAt(int, const std::string&, const std::string&, int, const struct stat&,
                                            std::span<const std::string_view>);
    friend ino_t CommitRewrite(TPendingRewrite&);
    friend void FlushRewrites(std::span<TPendingRewrite*>);

    TFd m_dirFd;
    std::string m_name;
    std::string m_path;
    std::string m_tempName;
    TFd m_tempFd; // open until committed or abandoned
    struct stat m_old {};
    ino_t m_newIno = 0;
    bool m_flushed = false; // its file system was flushed after it was written
};

TPendingRewrite PrepareRewriteAt(int dirFd, const std::string& name, const std::string& path, int oldFd,
                                 const struct stat& old, std::span<const std::string_view> pieces);
// Flushes the new files of many pending rewrites at once, with one flush
// per file system; CommitRewrite then need not flush them one by one.
// Where that fails, CommitRewrite flushes as usual and reports the error.
void FlushRewrites(std::span<TPendingRewrite*> batch);
// Returns the inode that holds the new content. Throws TFileError.
ino_t CommitRewrite(TPendingRewrite& pending);

// The same for a path: an existing regular file is replaced as above, a
// missing one is created with the usual permissions (0666 less the umask),
// also under another name first and renamed when complete.
void WriteFileReplacing(const std::string& path, std::string_view bytes);

// An entry of a folder listing; `type` is the listing's d_type (DT_DIR,
// DT_REG, DT_LNK, DT_UNKNOWN, ...).
struct TDirEntry
{
    std::string name;
    unsigned char type;
};

// Appends the entries of the open folder `dirFd`, "." and ".." left out, in
// the order in which the file system lists them. `dirFd` stays open and its
// position is not used. Returns false when the folder cannot be listed.
bool ListFolder(int dirFd, std::vector<TDirEntry>& entries);

// The folder of the running executable, ending in "/".
std::string ExecutableFolder();

// Creates `path` and every missing parent folder. Returns false on failure.
bool ForceDirectories(const std::string& path);
