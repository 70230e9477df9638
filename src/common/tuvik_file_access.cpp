#include "tuvik_file_access.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool IsReadOnlyFile(int dirFd, const std::string& name, mode_t mode, uid_t euid)
{
    if (euid == 0)
        return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    // The effective ids decide, as for the write itself; on a read-only file
    // system every file says EROFS, which the rewrite reports on its own.
    return ::faccessat(dirFd, name.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}
