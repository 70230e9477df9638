#pragma once

#include <string>
#include <sys/types.h>
#include <unistd.h>

// Whether the file `name` of the folder `dirFd` (AT_FDCWD for a path), whose
// permission bits are `mode`, is one that the user protected from writing:
// its bits (and access lists) do not let this process write it. Root may
// write any file, so to root a file without any write bit counts as
// protected. A folder that allows renames would still let a file be
// replaced; this tells the rewrite not to. `euid` is this process's
// effective user id, which a caller that asks for many files reads once.
bool IsReadOnlyFile(int dirFd, const std::string& name, mode_t mode, uid_t euid = ::geteuid());

// The reason recorded for such a file when it is not rewritten.
inline constexpr const char* kReadOnlyFileReason = "文件只读";
