#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Whether readers may read files in batches through io_uring; tests turn
// it off to compare with file-by-file reading.
std::atomic<bool>& BatchReadsAllowed();

// Opens, reads and closes a batch of small files with one system call for
// the whole batch (io_uring: a linked open, read and close for each file,
// the descriptors in the ring's own table). System calls are what reading
// many small files costs most. Each file gets a slot of kSlotBytes: the
// caller reads the rest of a file that fills its slot the usual way, and
// reads a file on a file system that may end reads short anywhere again.
class TBatchReader
{
public:
    static constexpr std::size_t kBatch = 32;
    static constexpr std::size_t kSlotBytes = 64 * 1024;

    // Sets up the ring; where the system refuses (an old kernel, io_uring
    // turned off, a sandbox), Usable() is false.
    TBatchReader();
    ~TBatchReader();
    TBatchReader(const TBatchReader&) = delete;
    TBatchReader& operator=(const TBatchReader&) = delete;

    bool Usable() const { return m_ring != nullptr; }

    struct TFile
    {
        int dirFd;               // the folder
        const std::string* name; // of a regular file (no link) in the folder; must live until Read returns
    };
    // What became of a file of the batch.
    struct TRead
    {
        long length = -1; // bytes read (in Slot(k)), or -errno
    };
    // Reads the files (at most kBatch). Returns false when the ring failed
    // as a whole (it is then not usable any more and the caller reads the
    // files the usual way).
    bool Read(std::span<const TFile> files, std::vector<TRead>& reads);
    // When the last Read began: what changed since may have been read in part.
    const timespec& Begun() const { return m_begun; }
    std::string_view Slot(std::size_t k, long length) const
    {
        return {m_slots.get() + k * kSlotBytes, static_cast<std::size_t>(length)};
    }

private:
    struct TRing;
    // The slots outlive the ring: reads in flight write into them until the
    // ring is torn down.
    std::unique_ptr<char[]> m_slots;
    std::unique_ptr<TRing> m_ring;
    timespec m_begun{};
};
