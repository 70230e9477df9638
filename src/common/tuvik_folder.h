#pragma once

#include "tuvik_file_base.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Whether `fd` lies on one of the local file systems whose ways are known:
// ext2, ext3, ext4, xfs, btrfs and tmpfs. There a read of a regular file,
// and a call that lists a folder, come short only at the end (ReadFileAt,
// ListFolder), and names are made durable in order with the data, except on
// ext2 (FolderNeedsFlush).
bool OnLocalFileSystem(int fd);
// Whether `fd` lies on a file system that the kernel makes up (proc, sysfs,
// cgroup, debugfs, tracefs and the like) rather than one that holds files.
bool OnPseudoFileSystem(int fd);

// Whether names made or renamed in the folder `dirFd` survive a crash only
// once the folder is flushed: not on ext3 and ext4 with their journal, xfs
// and btrfs, which journal names in order with the data flushed before, nor
// on tmpfs, which keeps nothing. ext2 (and ext4 made without a journal)
// shares ext4's magic number: the journal of the folder's device tells.
bool FolderNeedsFlush(int dirFd);
// Flushes the folder `dirFd` where FolderNeedsFlush. Returns false on failure.
bool FlushFolderIfNeeded(int dirFd);

// Opens the folder `relative` below the open folder `dirFd`, one name at a
// time (names joined by "/"; empty or "." is `dirFd`'s folder itself), so
// that a path of any length opens like a short one. With TLinks::Follow a
// name that is a symbolic link is followed, as the walk follows it; with
// TLinks::Refuse a link is refused (ENOTDIR) and so is ".." (EXDEV), so that
// the folder reached lies below `dirFd`. The folders on the way need only the
// right to pass through them; the last one is open for listing. Throws
// TFileError naming `path`.
TFd OpenFolderBeneath(int dirFd, std::string_view relative, TLinks links, const std::string& path);

// The folder of `path` (its part up to the last "/"; "." without one),
// open, and the name in it. Throws TFileError.
TFd OpenFolderOf(const std::string& path, std::string& name);

// Follows the symbolic links at `name` in the open folder `folder` to the
// entry that is none, as opening the name would: `folder` and `name` become
// that entry's folder and name there. A link is followed only when it
// belongs to the running user or to the owner of what it leads to, so that
// nobody can make another user's rewrite reach a file that is not theirs
// (TFileError otherwise). Returns whether a link was followed. Throws
// TFileError.
bool FollowLinksAt(TFd& folder, std::string& name, const std::string& path);

// An entry of a folder listing; `type` is the listing's d_type (DT_DIR,
// DT_REG, DT_LNK, DT_UNKNOWN, ...).
struct TDirEntry
{
    std::string name;
    unsigned char type;
};

// Appends the entries of the open folder `dirFd`, "." and ".." left out, in
// the order in which the file system lists them, from the descriptor's
// position on: give it a descriptor just opened. `dirFd` stays open. Returns
// false when the folder cannot be listed. `shortListingIsEnd` says that the
// file system fills each listing call as far as the folder goes (see
// OnLocalFileSystem): a call that leaves room is then known to be the last.
bool ListFolder(int dirFd, std::vector<TDirEntry>& entries, bool shortListingIsEnd = false);

// Creates `path` and every missing parent folder, with the permission bits
// `mode` less the umask. Returns false on failure.
bool ForceDirectories(const std::string& path, mode_t mode = 0777);

// The folder of the running executable, ending in "/".
std::string ExecutableFolder();

// The bytes that the running user may still write on the file system of
// `folder`, and those that the file system holds; the largest number for the
// first, 0 for the second, when that cannot be told.
std::uint64_t FreeRoom(const std::string& folder);
std::uint64_t UsedRoom(const std::string& folder);

// Raises this process's soft limit of open files to its hard limit. A task
// keeps descriptors open for every file in flight (the file, its new
// content, its folder); the usual soft limit of 1024 is not enough for that
// and would make opens fail in the middle of a task.
void RaiseOpenFileLimit();
