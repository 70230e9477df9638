#pragma once

#include "common/tuvik_file.h"
#include "u_excluded_names.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

// A file met by the walk: anything that is not a directory.
struct TWalkFile
{
    const std::string& folderPath; // the walk's path of its folder, ending in "/"
    const std::string& name;
    int dirFd;       // the folder, open; valid during the visit only
    bool isRegular;  // false for named pipes, sockets and devices
    dev_t folderDev; // the folder's identity: with the name, that of the entry
    ino_t folderIno;
    // The folder's descriptor, for whoever needs it after the visit.
    const std::shared_ptr<TFd>& folder;
    // A symbolic link to a file on another file system than its folder's.
    bool elsewhere = false;
    // A symbolic link (or an entry whose kind the listing did not give, which
    // may be one): a reader follows it to a regular file only. Otherwise the
    // listing said the name is a regular file, and a reader refuses a link
    // put in its place.
    bool isLink = false;
};

// Folder listings that the counting walk hands on to the processing walk of
// the same tree, so that a folder is listed once. Bounded in bytes: what
// does not fit is listed again.
class TFolderListings
{
public:
    // Keeps the listing of the folder (dev, ino) unless the bound is reached.
    void Put(dev_t dev, ino_t ino, std::vector<TDirEntry>&& entries);
    // Takes the listing of the folder out, if one is kept.
    bool Take(dev_t dev, ino_t ino, std::vector<TDirEntry>& entries);

private:
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

    std::mutex m_mutex;
    std::map<std::pair<dev_t, ino_t>, std::vector<TDirEntry>> m_listings; // guarded by m_mutex
    std::size_t m_bytes = 0;                                              // guarded by m_mutex
};

// The folder walk shared by the counting and the processing thread:
//  - every entry is listed, hidden ones included, in the order in which the
//    file system lists them; nothing is sorted;
//  - a symbolic link is judged by its target; a dangling link is not listed;
//  - a folder that cannot be listed counts as empty;
//  - depth first: a sub-folder is walked before the next entry of its parent;
//  - the stop request is polled at the start of every folder and after every
//    entry, so a stop ends the whole walk after the entry at hand;
//  - each folder (device and inode) is walked once: a folder reached again,
//    through another link or as its own ancestor (a cycle), is passed over,
//    so that links can lead neither into a cycle nor into walking a part of
//    the tree again and again;
//  - folders and linked files on a file system that the kernel makes up
//    (proc, sysfs, cgroup, debugfs, ...) are left out, unless it is the one
//    the walk starts in: /proc alone leads back to "/" through every
//    process;
//  - names that begin with the skip prefix (this process's own temporary
//    files) are left out as if they were not there, and so are the entries
//    whose own name (a link's, not its target's) the excluded names match:
//    such a folder is not entered by that name.
// It works on directory descriptors, so names that are not valid UTF-8 and
// paths longer than PATH_MAX are walked like any other, and it keeps a
// bounded number of descriptors open however deep the tree is.
class TFolderWalk
{
public:
    using TVisitor = std::function<void(const TWalkFile&)>;

    TFolderWalk(const std::atomic<bool>& stopRequest, bool includeSubFolders, std::string skipPrefix = {});
    // `folder` ends in "/".
    void Run(const std::string& folder, const TVisitor& visit);
    // Makes the walk hand on the listings of the folders it has done
    // (`giver`), or take such listings instead of listing a folder itself.
    void ShareListings(std::shared_ptr<TFolderListings> listings, bool giver)
    {
        m_listings = std::move(listings);
        m_giver = giver;
    }
    // Leaves out the entries whose name `names` matches (null: none).
    void SetExcludedNames(std::shared_ptr<const TExcludedNames> names) { m_excluded = std::move(names); }

private:
    struct TLevel
    {
        std::string name;        // its name in the parent folder
        std::string path;        // ends in "/"
        std::shared_ptr<TFd> fd; // shared with files handed on from the folder
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<TDirEntry> entries;
        bool listed = false; // the listing is whole
        std::size_t next = 0;
    };
    struct TDirKeyHash
    {
        std::size_t operator()(const std::pair<dev_t, ino_t>& key) const
        {
            return std::hash<ino_t>()(key.second) * 31 + std::hash<dev_t>()(key.first);
        }
    };

    bool Stopped() const { return m_stopRequest.load(std::memory_order_relaxed); }
    bool PushLevel(TFd fd, std::string name, std::string path);
    // Whether what lies on the device `dev` is left out: a pseudo file system
    // other than the root's. `fd` is open on that device (-1: open `name` in
    // `dirFd` to ask), asked once per device.
    bool LeftOut(dev_t dev, int fd, int dirFd = -1, const std::string& name = {});
    void PopLevel();
    int FdOf(std::size_t depth);
    void LimitOpenDescriptors();

    const std::atomic<bool>& m_stopRequest;
    bool m_includeSubFolders;
    std::string m_skipPrefix;
    std::shared_ptr<const TExcludedNames> m_excluded;
    std::vector<TLevel> m_levels;
    std::unordered_set<std::pair<dev_t, ino_t>, TDirKeyHash> m_walked; // the folders of this walk
    dev_t m_rootDev = 0;
    std::map<dev_t, bool> m_pseudo; // by device: whether it is left out
    std::size_t m_openLevels = 0;
    // By device: whether a listing call that leaves room is the last one.
    std::map<dev_t, bool> m_shortListingIsEnd;
    std::shared_ptr<TFolderListings> m_listings;
    bool m_giver = false;
};
