/*
 * Opens journal files and reports why one is not to be acted upon, reaches the folder of a
 * journaled file along the route the run took, recognises the program's temporary names, and
 * checks whether a file's bytes can be left by an interrupted in-place write.
 */
#include "u_journal.h"

#include "u_journal_format.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace journal_format;

// The folder is examined first, so its reason wins and the file's own reason is used only when the
// folder has none. O_NOFOLLOW refuses a link as the last name. O_NONBLOCK keeps the open from
// waiting on something that is not a regular file, which StatRegularFile then rejects. Mode 0600
// matters only when flags create the file.
std::string OpenJournalFile(const std::string& path, int flags, TFd& fd)
{
    std::string name;
    const TFd folder = OpenFolderOf(path, name);
    struct stat st
    {
    };
    if (::fstat(folder.Get(), &st) != 0)
        throw TFileError(kJournalReadAction, path, errno);
    std::string untrusted = UntrustedReason(st);
    fd.Reset(::openat(folder.Get(), name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd)
        throw TFileError((flags & O_ACCMODE) == O_RDONLY ? kJournalReadAction : kJournalWriteAction, path, errno);
    st = StatRegularFile(fd.Get(), kJournalReadAction, path);
    if (untrusted.empty())
        untrusted = UntrustedReason(st);
    return untrusted;
}

TFd ReachFolderOf(const TJournalEntry& entry, std::string& name)
{
    const std::string& path = entry.path;
    if (path.empty() || path[0] != '/')
        throw TFileError(kJournalReadAction, path, "撤销记录中的路径不是绝对路径");
    // rootLength 0 (version 1) starts at "/": for "/a/b/c" the walk goes "a/b" with name "c".
    const std::size_t rootLength = entry.rootLength > 0 ? entry.rootLength : 1;
    const TFd root(::open(path.substr(0, rootLength).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        throw TFileError(kJournalReadAction, path, errno);
    const std::string_view below = std::string_view(path).substr(rootLength);
    // For "/t/x/y.txt" with rootLength 2, below is "/x/y.txt", slash is 2, name is "y.txt" and the
    // folder part is "/x". Without a slash the whole remainder is the name and the folder is the
    // root itself.
    const std::size_t slash = below.rfind('/');
    name = slash == std::string_view::npos ? std::string(below) : std::string(below.substr(slash + 1));
    if (!IsPlainName(name))
        throw TFileError(kJournalReadAction, path, "撤销记录中的路径不是文件");
    TFd folder = OpenFolderBeneath(root.Get(),
                                   slash == std::string_view::npos ? std::string_view() : below.substr(0, slash),
                                   TLinks::Follow, path);
    if (entry.throughLink)
        FollowLinksAt(folder, name, path);
    // Version-1 entries keep no folder identity, so only version-2 entries get this check.
    if (entry.rootLength > 0) {
        struct stat st
        {
        };
        if (::fstat(folder.Get(), &st) != 0)
            throw TFileError(kJournalReadAction, path, errno);
        if (st.st_dev != entry.folderDev || st.st_ino != entry.folderIno)
            throw TFileError(kJournalReadAction, path, "文件所在的文件夹已不是替换时的那个文件夹");
    }
    return folder;
}

bool IsTemporaryName(std::string_view name)
{
    return IsPlainName(name) && name.starts_with(".zerafin-");
}

// A byte past the ends of both the new and the original bytes never fits, and an empty current
// piece always does.
bool FitsInterruptedWritePiece(std::string_view current, std::string_view originalBytes, std::string_view newBytes)
{
    const std::size_t o = originalBytes.size(), n = newBytes.size();
    for (std::size_t i = 0; i < current.size(); ++i) {
        if (!(i < n && current[i] == newBytes[i]) && !(i < o && current[i] == originalBytes[i]))
            return false;
    }
    return true;
}

bool FitsInterruptedWrite(std::string_view current, std::string_view originalBytes, std::string_view newBytes)
{
    // The write goes from offset 0 upwards and truncates at the end; after a
    // power cut, or a second cut while it was put back, the disk may hold
    // any of its pieces. Each byte is then the new or the original one at its
    // offset, and the size lies between the two.
    const std::size_t o = originalBytes.size(), n = newBytes.size();
    // With an original of 10 bytes and new bytes of 4, only sizes 4 through 10 pass this check.
    if (current.size() < std::min(o, n) || current.size() > std::max(o, n))
        return false;
    return FitsInterruptedWritePiece(current, originalBytes, newBytes);
}
