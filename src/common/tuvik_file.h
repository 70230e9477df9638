#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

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

private:
    std::string m_path;
    int m_errorCode = 0;
};

// An open, read-only descriptor of a regular file. Opening never blocks: named
// pipes, sockets and devices are refused before anything is read from them.
class TFileReader
{
public:
    explicit TFileReader(const std::string& path); // throws TFileError
    ~TFileReader();
    TFileReader(const TFileReader&) = delete;
    TFileReader& operator=(const TFileReader&) = delete;

    // The size that fstat reported at open time.
    std::uint64_t Size() const { return m_size; }
    // Reads up to `count` bytes; 0 means end of file. Throws TFileError.
    std::size_t Read(char* buffer, std::size_t count);
    // Reads everything from the current position to the end of the file into
    // `bytes`, replacing its content but reusing its storage.
    void ReadAll(std::string& bytes);

private:
    std::string m_path;
    int m_fd = -1;
    std::uint64_t m_size = 0;
};

// The whole content of a regular file. Throws TFileError when the file cannot
// be opened or read, is not a regular file, or does not fit into memory.
std::string ReadFileBytes(const std::string& path);
void ReadFileBytes(const std::string& path, std::string& bytes);

// Replaces the content of `path` with `bytes` so that the file holds either
// its old or its new content, never a mix: the bytes go to a new file in the
// same folder, which takes the old file's permission bits, is flushed to disk
// and is then renamed over the path. A new file gets the usual permissions
// (0666 less the umask). Throws TFileError and leaves the old file untouched
// on failure.
void WriteFileReplacing(const std::string& path, std::string_view bytes);
