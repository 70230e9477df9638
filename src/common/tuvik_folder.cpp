/*
 * Answers questions about the file system under an open descriptor, and walks folders and symbolic
 * links relative to open folder descriptors. OnLocalFileSystem, OnPseudoFileSystem and
 * FolderNeedsFlush read the file-system type from fstatfs. FolderNeedsFlush also asks, once per
 * file system, whether an ext folder keeps a journal. OpenFolderOf splits a path into a folder
 * descriptor and a last name, and FollowLinksAt resolves symbolic links from that pair, using
 * OpenFolderBeneath to reach each link's folder. ListFolder reads entries straight with
 * getdents64; the rest are small helpers for limits, disk room and making folders.
 */
#include "tuvik_folder.h"

#include "tuvik_file_read.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <tuple>
#include <unistd.h>

namespace {

constexpr unsigned long kExtMagic = 0xEF53;

// The file systems whose ways OnLocalFileSystem knows.
bool IsLocalFileSystem(unsigned long type)
{
    switch (type) {
    case kExtMagic:  // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
        return true;
    default: return false;
    }
}

// Whether the ext2, ext3 or ext4 file system of the block device `device`
// keeps a journal. The kernel shows a journal in use per block device:
// /sys/fs/ext4/NAME/journal_task names its thread, or "<none>"; kernels
// without that file list /proc/fs/jbd2/NAME-... for each journal. A device
// that cannot be told counts as without one.
bool ExtHasJournal(dev_t device)
{
    char link[64];
    // The /sys/dev/block entry is a symbolic link to the device's own folder, whose last component
    // is the name that the ext4 and jbd2 trees use.
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", ::major(device), ::minor(device));
    char target[PATH_MAX];
    // readlink writes no terminating zero, so the length is kept with the bytes; a missing link or
    // an error counts as no journal.
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    const std::string_view path(target, static_cast<std::size_t>(length));
    // Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole target is the name;
    // "../../devices/x/sda1" gives "sda1".
    const std::string name(path.substr(path.rfind('/') + 1));
    std::string task;
    try {
        task = ReadFileBytes("/sys/fs/ext4/" + name + "/journal_task");
    } catch (const TFileError&) {
        const TFd jbd2(::open("/proc/fs/jbd2", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::vector<TDirEntry> journals;
        if (!jbd2 || !ListFolder(jbd2.Get(), journals))
            return false;
        return std::any_of(journals.begin(), journals.end(),
                           [&](const TDirEntry& entry) { return entry.name.starts_with(name + "-"); });
    }
    return !task.empty() && !task.starts_with("<none>");
}

} // namespace

bool OnLocalFileSystem(int fd)
{
    struct statfs fs
    {
    };
    // A failing fstatfs counts as not local.
    return ::fstatfs(fd, &fs) == 0 && IsLocalFileSystem(static_cast<unsigned long>(fs.f_type));
}

bool OnPseudoFileSystem(int fd)
{
    struct statfs fs
    {
    };
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x9FA0:     // proc
    case 0x62656572: // sysfs
    case 0x27E0EB:   // cgroup
    case 0x63677270: // cgroup2
    case 0x64626720: // debugfs
    case 0x74726163: // tracefs
    case 0x73636673: // securityfs
    case 0x6165676C: // pstore
    case 0xCAFE4A11: // bpf
    case 0x62656570: // configfs
    case 0x1CD1:     // devpts
    case 0xDE5E81E4: // efivarfs
    case 0xF97CFF8C: // selinuxfs
    case 0x43415D53: // smackfs
    case 0x42494E4D: // binfmt_misc
    case 0x65735543: // fusectl
    case 0x19800202: // mqueue
    case 0x6E736673: // nsfs
        return true;
    default: return false;
    }
}

TFd OpenFolderBeneath(int dirFd, std::string_view relative, TLinks links, const std::string& path)
{
    constexpr std::string_view kAction = "无法打开文件夹";
    // The folders on the way are passed through, as a path lookup does: O_PATH
    // needs no right to list them. The last one is opened for listing, as
    // the walk opened it.
    const int noFollow = links == TLinks::Refuse ? O_NOFOLLOW : 0;
    const int passFlags = O_PATH | O_DIRECTORY | O_CLOEXEC | noFollow;
    const int lastFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | noFollow;
    std::vector<std::string_view> names;
    // The bound `at <= size` also yields the empty part after a trailing slash; empty and "."
    // parts are dropped, so "a//./b/" gives {a, b}. With TLinks::Follow, ".." is kept and opened
    // like any name.
    for (std::size_t at = 0; at <= relative.size();) {
        const std::size_t slash = std::min(relative.find('/', at), relative.size());
        const std::string_view name = relative.substr(at, slash - at);
        if (name == ".." && links == TLinks::Refuse)
            throw TFileError(kAction, path, EXDEV);
        if (!name.empty() && name != ".")
            names.push_back(name);
        at = slash + 1;
    }
    TFd folder;
    int at = dirFd;
    std::string name = ".";
    // Runs one step more than there are names: the first step opens "." of dirFd, each later one
    // opens the previous name beneath the last descriptor. For "a/b": ".", then "a" as O_PATH,
    // then "b" opened for listing. An empty `relative` reopens dirFd itself for listing.
    for (std::size_t i = 0; i <= names.size(); ++i) {
        const bool last = i == names.size();
        TFd next(::openat(at, name.c_str(), last ? lastFlags : passFlags));
        if (!next)
            throw TFileError(kAction, path, errno);
        // Assigning closes the previous descriptor; only the newest stays open.
        folder = std::move(next);
        at = folder.Get();
        if (!last)
            name.assign(names[i]);
    }
    return folder;
}

bool FolderNeedsFlush(int dirFd)
{
    struct statfs fs
    {
    };
    // A failing fstatfs or an unknown file system counts as needing a flush.
    if (::fstatfs(dirFd, &fs) != 0 || !IsLocalFileSystem(static_cast<unsigned long>(fs.f_type)))
        return true;
    // xfs, btrfs and tmpfs are taken to need no folder fsync; only ext goes on to the journal
    // check.
    if (static_cast<unsigned long>(fs.f_type) != kExtMagic)
        return false;
    struct stat st
    {
    };
    if (::fstat(dirFd, &st) != 0)
        return true;
    // Asked once per file system (a device number may come back with another
    // one, the file system's id from its UUID tells): the answer comes from
    // /sys.
    static std::mutex mutex;
    static std::map<std::tuple<dev_t, int, int>, bool> journaled; // guarded by mutex
    const auto key = std::make_tuple(st.st_dev, fs.f_fsid.__val[0], fs.f_fsid.__val[1]);
    // The lock is held while ExtHasJournal reads /sys and /proc, so concurrent callers for a new
    // key wait instead of asking twice.
    std::lock_guard lock(mutex);
    auto known = journaled.find(key);
    if (known == journaled.end())
        known = journaled.emplace(key, ExtHasJournal(st.st_dev)).first;
    // A journaled ext folder needs no flush; one without a journal does.
    return !known->second;
}

bool FlushFolderIfNeeded(int dirFd)
{
    // False only when a needed fsync failed.
    return !FolderNeedsFlush(dirFd) || ::fsync(dirFd) == 0;
}

TFd OpenFolderOf(const std::string& path, std::string& name)
{
    const std::size_t slash = path.rfind('/');
    // "a.txt" gives "." and "a.txt"; "/a" gives "/" and "a"; "x/y/z" gives "x/y" and "z". A
    // trailing slash leaves an empty name.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    TFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd)
        throw TFileError(kWriteFileAction, path, errno);
    return dirFd;
}

bool FollowLinksAt(TFd& folder, std::string& name, const std::string& path)
{
    std::vector<uid_t> linkOwners;
    // At most 41 lookups, then ELOOP below.
    for (int hop = 0; hop <= 40; ++hop) {
        struct stat st
        {
        };
        if (::fstatat(folder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw TFileError(kReadFileAction, path, errno);
        // Each link passed on the way must belong to the effective user or to the owner of the
        // file finally reached; the result says whether any link was followed.
        if (!S_ISLNK(st.st_mode)) {
            const uid_t me = ::geteuid();
            for (const uid_t owner : linkOwners) {
                if (owner != me && owner != st.st_uid)
                    throw TFileError(kWriteFileAction, path, "符号链接与它指向的文件属于不同的用户，未改写");
            }
            return !linkOwners.empty();
        }
        linkOwners.push_back(st.st_uid);
        // One byte more than the size stat reported: a target that fills the buffer changed after
        // the stat and gives EAGAIN. A link reporting size 0 gets 256 bytes.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlinkat(folder.Get(), name.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size())
            throw TFileError(kReadFileAction, path, length < 0 ? errno : EAGAIN);
        target.resize(static_cast<std::size_t>(length));
        const std::size_t slash = target.rfind('/');
        name = slash == std::string::npos ? target : target.substr(slash + 1);
        if (!IsPlainName(name))
            throw TFileError(kReadFileAction, path, "不是普通文件");
        // A target without '/' stays in the same folder. An absolute target is resolved from a
        // fresh "/" descriptor: "/x" leaves an empty folder part, which reopens "/" itself.
        if (slash != std::string::npos) {
            TFd root;
            if (target[0] == '/') {
                root.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!root)
                    throw TFileError(kReadFileAction, path, errno);
            }
            folder = OpenFolderBeneath(root ? root.Get() : folder.Get(), std::string_view(target).substr(0, slash),
                                       TLinks::Follow, path);
        }
    }
    throw TFileError(kReadFileAction, path, ELOOP);
}

// Entries are appended, never cleared, including those read before a failure returns false.
bool ListFolder(int dirFd, std::vector<TDirEntry>& entries, bool shortListingIsEnd)
{
    // getdents64 straight on the descriptor: no second descriptor and no
    // directory stream, which cost three system calls a folder.
    alignas(8) char buffer[32768];
    // The biggest entry: its header and a name of 255 bytes, aligned.
    constexpr ssize_t kBiggestEntry = 280;
    for (;;) {
        const ssize_t got = ::getdents64(dirFd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            // Records vary in length; d_reclen is the step to the next one.
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name != "." && name != "..")
                entries.push_back({std::string(name), entry->d_type});
        }
        // Room for any entry was left: there was none.
        if (shortListingIsEnd && got <= static_cast<ssize_t>(sizeof buffer) - kBiggestEntry)
            return true;
    }
}

void RaiseOpenFileLimit()
{
    rlimit limit{};
    // Raises the soft limit to the hard one; a refused setrlimit is ignored.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string ExecutableFolder()
{
    std::string path(4096, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0)
            return "./";
        // readlink cuts a long target without saying so: a length equal to the buffer size may be
        // cut, so the buffer doubles and the read repeats.
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            break;
        }
        path.resize(path.size() * 2);
    }
    // Keeps the trailing slash: "/usr/bin/tool" gives "/usr/bin/". A failed readlink gives "./".
    return path.substr(0, path.rfind('/') + 1);
}

std::uint64_t FreeRoom(const std::string& folder)
{
    struct statvfs fs
    {
    };
    // A failing statvfs reads as unlimited room; otherwise the blocks free to unprivileged users,
    // times the fragment size.
    if (::statvfs(folder.c_str(), &fs) != 0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::uint64_t UsedRoom(const std::string& folder)
{
    struct statvfs fs
    {
    };
    // Used means all blocks less all free ones, the root-reserved ones included; a failure or
    // inconsistent counts give 0.
    if (::statvfs(folder.c_str(), &fs) != 0 || fs.f_blocks < fs.f_bfree)
        return 0;
    return static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
}

bool ForceDirectories(const std::string& path, mode_t mode)
{
    if (path.empty())
        return false;
    // Starting the search at 1 keeps a leading '/' from asking mkdir for an empty name. Each
    // prefix is made in turn, "/a" then "/a/b"; EEXIST passes even for an existing file, which is
    // why the final stat checks for a folder.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
