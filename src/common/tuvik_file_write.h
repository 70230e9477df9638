#pragma once

#include "tuvik_file_base.h"

#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// Writes every piece at the descriptor's position or, with offset >= 0, at
// that offset; `operation` is what the fault hook sees. Throws TFileError.
void WritePieces(int fd, std::span<const std::string_view> pieces, const std::string& path, off_t offset = -1,
                 TFileOperation operation = TFileOperation::Write);

// The permission bits `mode` that a file owned as `now` says may take, when
// it was meant to belong to `uid` and `gid`: a set-user-ID or set-group-ID
// bit only where that owner or group has it.
mode_t KeptModeBits(const struct stat& now, uid_t uid, gid_t gid, mode_t mode);

// The new content of a file, written before it takes the file's place. Where
// the file system allows, it has no name until it is linked (O_TMPFILE), so a
// process that dies leaves nothing behind; elsewhere it is made under
// `tempName` at once. Destroying a file that was not linked removes it.
class TNewFile
{
public:
    TNewFile() = default;
    TNewFile(TNewFile&& other) noexcept;
    TNewFile& operator=(TNewFile&& other) noexcept;
    ~TNewFile();

    // Makes the file in the folder `dirFd`, which must stay open while the
    // file lives, with the permission bits `mode` (less the umask). Throws
    // TFileError; its ErrorCode() tells a folder that allows no new file
    // (EACCES, EPERM, EROFS) from a full disk (ENOSPC, EDQUOT). Where a file
    // without a name cannot be made, it gets `tempName`, or, with
    // `unnamedOnly`, TFileError(EOPNOTSUPP) is thrown and nothing is made.
    static TNewFile Create(int dirFd, std::string tempName, mode_t mode, const std::string& path,
                           bool unnamedOnly = false);

    int Fd() const { return m_fd.Get(); }
    // Known once TakeOwnerAndMode has run.
    ino_t Inode() const { return m_inode; }
    bool Named() const { return m_named; }
    const std::string& TempName() const { return m_tempName; }

    // Takes the owner and group of `old` (the group alone where the owner
    // cannot be kept) and then its permission bits: fchown clears setuid and
    // setgid, so it goes first. Throws TFileError when the bits cannot be set.
    void TakeOwnerAndMode(uid_t uid, gid_t gid, mode_t mode);
    // Copies the extended attributes (ACLs among them) of the open file
    // `fromFd`; those that the file system or the process's rights refuse are
    // passed over, like the owner.
    void CopyExtendedAttributes(int fromFd);
    // Copies the inode flags of the open file `fromFd` that a rewrite should
    // keep (chattr's A, d, S, c, C and the like; never i or a, which would
    // refuse the rename); a flag that the file system or the process's
    // rights refuse is passed over.
    void CopyInodeFlags(int fromFd);
    // Waits until the content is on disk. Throws TFileError.
    void Flush();

    // Gives the file the name `name`, which must not exist: an existing file
    // is never replaced, also where RENAME_NOREPLACE is refused. Throws
    // TFileError (EEXIST when the name is taken).
    void LinkAs(const std::string& name);
    // A named file keeps its temporary name when destroyed.
    void KeepName() { m_linked = true; }
    // Puts the file in the place of the existing `name`, atomically; with
    // `expected`, only if `name` is still that version of the file (else
    // TFileError "文件在处理期间被其他程序修改"). Throws TFileError; EPERM
    // means a sticky folder that refuses the rename.
    void ReplaceOver(const std::string& name, const struct stat* expected);

private:
    // Gives the file without a name the name `name`. Throws TFileError.
    void LinkUnnamed(const std::string& name);

    int m_dirFd = -1; // the caller's
    TFd m_fd;
    ino_t m_inode = 0;
    std::string m_tempName;
    std::string m_path;    // names the file in errors
    bool m_named = false;  // exists under m_tempName
    bool m_linked = false; // has taken its final name
};

// Whether the open file `fd` has anything that CopyExtendedAttributes or
// CopyInodeFlags would copy: extended attributes, or inode flags to keep.
bool HasAttributesToCopy(int fd);

// Thrown by OverwriteInPlace when the old bytes could not be written back
// either: the file may hold a mix of both.
class TRestoreError : public TFileError
{
public:
    using TFileError::TFileError;
};

// Overwrites the open regular file `fd` in place with `pieces`, truncates
// it to their size and flushes it. If that fails, `oldBytes` (its content
// before) are written back and TFileError is thrown (TRestoreError when
// that failed too). A process that dies in the middle leaves a mix: callers
// that must survive that keep the old bytes somewhere durable first.
void OverwriteInPlace(int fd, std::span<const std::string_view> pieces, std::string_view oldBytes,
                      const std::string& path);

// Replaces the content of the file at `path` with `bytes`, so that the file
// holds either its old or its new content and never a mix or less:
//  - a symbolic link is followed: its target gets the content and the link
//    stays;
//  - an existing file keeps its owner and group (where allowed), permission
//    bits and extended attributes; its new content goes to a new file in the
//    same folder, flushed and renamed over it;
//  - a file with other hard links, or in a folder that allows no new file or
//    no rename over it (a sticky folder), is overwritten in place, so that
//    every name keeps seeing it; its old bytes are kept in a backup file in
//    the folder (where allowed) until the new ones are on disk, and are
//    written back if the write fails;
//  - a missing file is created with the usual permissions (0666 less the
//    umask), complete before it gets its name, and never replaces a file
//    made meanwhile.
// Throws TFileError.
void WriteFileReplacing(const std::string& path, std::string_view bytes);

// Creates the file `path` with `bytes`; it appears only when complete and
// never replaces an existing file (TFileError with EEXIST then).
void CreateFileExclusive(const std::string& path, std::string_view bytes);
