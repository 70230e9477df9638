/*
 * Builds the file layer's errors, whose messages join an action, the path and a reason, and the
 * shared checks used when reading and writing files: a regular-file fstat, file versions, plain
 * names and trust of ownership. It also owns descriptors, makes random temporary names and holds
 * the process-wide fault settings that tests set.
 */
#include "tuvik_file_base.h"

#include "tuvik_error_text.h"

#include <cstdio>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string BuildMessage(std::string_view action, const std::string& path, std::string_view reason)
{
    std::string message(action);
    message += "“";
    message += path;
    message += "”：";
    message += reason;
    return message;
}

} // namespace

// SystemErrorText runs twice, for the message and for m_reason, so Reason() matches the tail of
// what().
TFileError::TFileError(std::string_view action, const std::string& path, int errorCode)
    : std::runtime_error(BuildMessage(action, path, SystemErrorText(errorCode)))
    , m_path(path)
    , m_reason(SystemErrorText(errorCode))
    , m_errorCode(errorCode)
{
}

// m_errorCode stays 0, so a caller that checks ErrorCode() for EACCES never matches this error.
TFileError::TFileError(std::string_view action, const std::string& path, std::string_view reason)
    : std::runtime_error(BuildMessage(action, path, reason))
    , m_path(path)
    , m_reason(reason)
{
}

struct stat StatRegularFile(int fd, std::string_view action, const std::string& path)
{
    struct stat st
    {
    };
    // A failed fstat reports errno; a file that is not regular gets a fixed reason and code 0.
    if (::fstat(fd, &st) != 0)
        throw TFileError(action, path, errno);
    if (!S_ISREG(st.st_mode))
        throw TFileError(action, path, "不是普通文件");
    return st;
}

void TFd::Reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

TFileError FileChangedError(const std::string& path)
{
    return TFileError(kWriteFileAction, path, "文件在处理期间被其他程序修改");
}

TFileLayerFaults& FileLayerFaults()
{
    static TFileLayerFaults faults;
    return faults;
}

int FileFault(TFileOperation operation, const std::string& path)
{
    const auto& hook = FileLayerFaults().hook;
    // Without a hook every operation goes on.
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
    // Each thread seeds its own generator, so concurrent calls share no state.
    thread_local std::mt19937_64 random{std::random_device{}()};
    char digits[16];
    // Masking to 48 bits gives at most 12 hex digits, and %012llx pads, so 0x3f becomes
    // 00000000003f; 16 bytes hold the 12 digits and the terminator.
    std::snprintf(digits, sizeof digits, "%012llx", static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    std::string name(prefix);
    name += digits;
    return name;
}

bool IsPlainName(std::string_view name)
{
    // An embedded NUL would cut the name short once it is passed on as c_str().
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

std::string UntrustedReason(const struct stat& st)
{
    if (st.st_uid != ::geteuid())
        return "属于其他用户";
    // Group write passes only for the user's own effective group: 0664 with gid == getegid() is
    // trusted, 0646 is not.
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid()))
        return "其他用户可以写入";
    return {};
}
