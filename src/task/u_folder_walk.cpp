#include "u_folder_walk.h"

#include <cerrno>
#include <dirent.h> // DT_*
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Descriptors kept open for folders on the current path. Deeper trees reopen
// an ancestor, name by name, when the walk comes back to it.
constexpr std::size_t kMaxOpenLevels = 128;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;

std::size_t BytesOf(const std::vector<TDirEntry>& entries)
{
    std::size_t bytes = entries.capacity() * sizeof(TDirEntry);
    for (const TDirEntry& entry : entries)
        bytes += entry.name.size();
    return bytes;
}

} // namespace

void TFolderListings::Put(dev_t dev, ino_t ino, std::vector<TDirEntry>&& entries)
{
    const std::size_t bytes = BytesOf(entries);
    std::lock_guard lock(m_mutex);
    if (m_bytes + bytes > kMaxBytes)
        return;
    const auto [at, added] = m_listings.try_emplace({dev, ino}, std::move(entries));
    if (added)
        m_bytes += bytes;
}

bool TFolderListings::Take(dev_t dev, ino_t ino, std::vector<TDirEntry>& entries)
{
    std::lock_guard lock(m_mutex);
    const auto at = m_listings.find({dev, ino});
    if (at == m_listings.end())
        return false;
    m_bytes -= BytesOf(at->second);
    entries = std::move(at->second);
    m_listings.erase(at);
    return true;
}

TFolderWalk::TFolderWalk(const std::atomic<bool>& stopRequest, bool includeSubFolders, std::string skipPrefix)
    : m_stopRequest(stopRequest)
    , m_includeSubFolders(includeSubFolders)
    , m_skipPrefix(std::move(skipPrefix))
{
}

bool TFolderWalk::PushLevel(TFd fd, std::string name, std::string path)
{
    struct stat st
    {
    };
    if (::fstat(fd.Get(), &st) != 0)
        return false;
    if (m_levels.empty())
        m_rootDev = st.st_dev;
    else if (m_walked.count({st.st_dev, st.st_ino}) != 0 || LeftOut(st.st_dev, fd.Get()))
        return false;
    m_walked.insert({st.st_dev, st.st_ino});
    TLevel level;
    level.name = std::move(name);
    level.path = std::move(path);
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    // The whole listing is read at once: rewrites in this folder then cannot
    // make a name turn up twice or not at all.
    if (!Stopped()) {
        if (m_listings && !m_giver && m_listings->Take(st.st_dev, st.st_ino, level.entries)) {
            level.listed = true;
        } else {
            auto known = m_shortListingIsEnd.find(st.st_dev);
            if (known == m_shortListingIsEnd.end())
                known = m_shortListingIsEnd.emplace(st.st_dev, OnLocalFileSystem(fd.Get())).first;
            // One that cannot be listed counts as empty.
            level.listed = ListFolder(fd.Get(), level.entries, known->second);
        }
    }
    level.fd = std::make_shared<TFd>(std::move(fd));
    m_levels.push_back(std::move(level));
    ++m_openLevels;
    LimitOpenDescriptors();
    return true;
}

void TFolderWalk::PopLevel()
{
    TLevel& level = m_levels.back();
    if (m_listings && m_giver && level.listed)
        m_listings->Put(level.dev, level.ino, std::move(level.entries));
    if (level.fd)
        --m_openLevels;
    m_levels.pop_back();
}

bool TFolderWalk::LeftOut(dev_t dev, int fd, int dirFd, const std::string& name)
{
    if (dev == m_rootDev)
        return false;
    auto known = m_pseudo.find(dev);
    if (known == m_pseudo.end()) {
        bool pseudo = false;
        if (fd >= 0) {
            pseudo = OnPseudoFileSystem(fd);
        } else {
            // O_PATH opens nothing on the way: no device, no pipe.
            const TFd probe(::openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC));
            pseudo = probe && OnPseudoFileSystem(probe.Get());
        }
        known = m_pseudo.emplace(dev, pseudo).first;
    }
    return known->second;
}

void TFolderWalk::LimitOpenDescriptors()
{
    // Close the shallowest open folders but the root, the current folder and
    // its parent.
    for (std::size_t depth = 1; m_openLevels > kMaxOpenLevels && depth + 2 < m_levels.size(); ++depth) {
        if (m_levels[depth].fd) {
            m_levels[depth].fd.reset();
            --m_openLevels;
        }
    }
}

int TFolderWalk::FdOf(std::size_t depth)
{
    if (m_levels[depth].fd)
        return m_levels[depth].fd->Get();
    std::size_t open = depth;
    while (!m_levels[open].fd)
        --open; // the root is always open
    for (std::size_t d = open + 1; d <= depth; ++d) {
        TLevel& level = m_levels[d];
        TFd fd(::openat(m_levels[d - 1].fd->Get(), level.name.c_str(), kDirFlags));
        struct stat st
        {
        };
        if (!fd || ::fstat(fd.Get(), &st) != 0 || st.st_dev != level.dev || st.st_ino != level.ino)
            return -1; // moved or removed meanwhile
        level.fd = std::make_shared<TFd>(std::move(fd));
        ++m_openLevels;
    }
    const int fd = m_levels[depth].fd->Get();
    LimitOpenDescriptors();
    return fd;
}

void TFolderWalk::Run(const std::string& folder, const TVisitor& visit)
{
    m_levels.clear();
    m_walked.clear();
    m_pseudo.clear();
    m_openLevels = 0;
    if (Stopped())
        return;
    TFd rootFd(::open(folder.c_str(), kDirFlags));
    if (!rootFd || !PushLevel(std::move(rootFd), std::string(), folder))
        return; // a folder that cannot be listed counts as empty

    while (!m_levels.empty()) {
        const std::size_t depth = m_levels.size() - 1;
        TLevel& level = m_levels[depth];
        if (level.next >= level.entries.size()) {
            PopLevel();
            continue;
        }
        const TDirEntry& entry = level.entries[level.next++];
        if (!m_skipPrefix.empty() && entry.name.starts_with(m_skipPrefix))
            continue;
        if (m_excluded && m_excluded->Matches(entry.name))
            continue;
        const int dirFd = FdOf(depth);
        if (dirFd < 0) {
            level.next = level.entries.size(); // the folder went away meanwhile
            continue;
        }
        bool isDir = entry.type == DT_DIR;
        bool isRegular = entry.type == DT_REG;
        bool elsewhere = false;
        const bool isLink = entry.type == DT_LNK || entry.type == DT_UNKNOWN;
        if (isLink) {
            struct stat st
            {
            };
            if (::fstatat(dirFd, entry.name.c_str(), &st, 0) != 0)
                continue; // a dangling link is not listed at all
            isDir = S_ISDIR(st.st_mode);
            isRegular = S_ISREG(st.st_mode);
            elsewhere = st.st_dev != level.dev;
            if (elsewhere && LeftOut(st.st_dev, -1, dirFd, entry.name))
                continue;
        }
        if (!isDir) {
            visit(
                TWalkFile{level.path, entry.name, dirFd, isRegular, level.dev, level.ino, level.fd, elsewhere, isLink});
        } else if (m_includeSubFolders) {
            // A sub-folder that cannot be opened counts as empty; one walked
            // already is passed over.
            TFd child(::openat(dirFd, entry.name.c_str(), kDirFlags));
            if (child) {
                std::string path = level.path + entry.name + '/';
                std::string name = entry.name;
                PushLevel(std::move(child), std::move(name), std::move(path)); // `level` is stale now
            }
        }
        if (Stopped()) {
            // Every level polls the request after its entry at hand, and a new
            // level at its start: the whole walk ends here.
            for (TLevel& l : m_levels)
                l.next = l.entries.size();
        }
    }
}
