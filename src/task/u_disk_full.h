#pragma once

#include <atomic>

// Set at a replace's first full disk, by a reader that writes new content
// ahead or by the committer. From then on the readers leave the new content
// to the committer, which gives the room to the files in order. Shared by
// the committer and the readers of one run.
class TDiskFull
{
public:
    bool IsSet() const { return m_set.load(std::memory_order_relaxed); }
    void Set() { m_set.store(true, std::memory_order_relaxed); }

private:
    std::atomic<bool> m_set{false};
};
