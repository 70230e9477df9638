#include "u_batch_reader.h"

#include <cerrno>
#include <fcntl.h>
#include <liburing.h>

std::atomic<bool>& BatchReadsAllowed()
{
    static std::atomic<bool> allowed{true};
    return allowed;
}

struct TBatchReader::TRing
{
    io_uring ring{};
    bool ready = false; // set up, so to be torn down

    ~TRing()
    {
        if (ready)
            io_uring_queue_exit(&ring);
    }
};

namespace {

// Whether the kernel opens into and closes the ring's own descriptor table
// (Linux 5.15 on): one open and close of "/".
bool Probe(io_uring& ring)
{
    io_uring_sqe* open = io_uring_get_sqe(&ring);
    io_uring_prep_openat_direct(open, AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, 0, 0);
    open->flags |= IOSQE_IO_LINK;
    io_uring_sqe* close = io_uring_get_sqe(&ring);
    io_uring_prep_close_direct(close, 0);
    if (io_uring_submit_and_wait(&ring, 2) < 0)
        return false;
    bool ok = true;
    for (int seen = 0; seen < 2; ++seen) {
        io_uring_cqe* cqe = nullptr;
        if (io_uring_wait_cqe(&ring, &cqe) < 0)
            return false;
        ok = ok && cqe->res >= 0;
        io_uring_cqe_seen(&ring, cqe);
    }
    return ok;
}

} // namespace

TBatchReader::TBatchReader()
{
    if (!BatchReadsAllowed().load())
        return;
    auto ring = std::make_unique<TRing>();
    // Three operations a file; the ring's own descriptor table has a slot a
    // file.
    if (io_uring_queue_init(kBatch * 3, &ring->ring, 0) != 0)
        return;
    ring->ready = true;
    if (io_uring_register_files_sparse(&ring->ring, kBatch) != 0 || !Probe(ring->ring))
        return;
    m_slots.reset(new char[kBatch * kSlotBytes]); // not cleared: only what is read is used
    m_ring = std::move(ring);
}

TBatchReader::~TBatchReader() = default;

bool TBatchReader::Read(std::span<const TFile> files, std::vector<TRead>& reads)
{
    if (!m_ring || files.size() > kBatch)
        return false;
    io_uring& ring = m_ring->ring;
    reads.assign(files.size(), TRead{});
    ::clock_gettime(CLOCK_REALTIME, &m_begun);
    for (std::size_t k = 0; k < files.size(); ++k) {
        // The read goes only when the open succeeded; the close always, hard
        // linked, so that no slot stays taken. (A descriptor of the ring's
        // own table takes no O_CLOEXEC: it is never inherited anyway.) The
        // names are of regular files: a link put in one's place is refused.
        io_uring_sqe* open = io_uring_get_sqe(&ring);
        io_uring_prep_openat_direct(open, files[k].dirFd, files[k].name->c_str(),
                                    O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0, static_cast<unsigned>(k));
        open->flags |= IOSQE_IO_LINK;
        open->user_data = k * 3;
        io_uring_sqe* read = io_uring_get_sqe(&ring);
        io_uring_prep_read(read, static_cast<int>(k), m_slots.get() + k * kSlotBytes, kSlotBytes, 0);
        read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        read->user_data = k * 3 + 1;
        io_uring_sqe* close = io_uring_get_sqe(&ring);
        io_uring_prep_close_direct(close, static_cast<unsigned>(k));
        close->user_data = k * 3 + 2;
    }
    const unsigned expected = static_cast<unsigned>(files.size() * 3);
    // The kernel may take fewer than all (short of memory, or an operation
    // refused as it is taken): the rest goes in turn, since every one of
    // them is waited for below.
    unsigned submitted = 0;
    while (submitted < expected) {
        const int taken = submitted == 0 ? io_uring_submit_and_wait(&ring, expected) : io_uring_submit(&ring);
        if (taken == -EINTR)
            continue;
        if (taken <= 0) {
            if (submitted > 0)
                break;      // what went in is waited for; the rest never runs
            m_ring.reset(); // the ring is of no use: the caller reads the usual way
            return false;
        }
        submitted += static_cast<unsigned>(taken);
    }
    if (submitted < expected) {
        // Operations that never went in leave their files unread. Wait for
        // those that did, then give up the ring (its slots are not reused).
        for (unsigned seen = 0; seen < submitted;) {
            io_uring_cqe* cqe = nullptr;
            const int waited = io_uring_wait_cqe(&ring, &cqe);
            if (waited == -EINTR)
                continue;
            if (waited < 0)
                break;
            io_uring_cqe_seen(&ring, cqe);
            ++seen;
        }
        m_ring.reset();
        return false;
    }
    for (unsigned seen = 0; seen < expected;) {
        io_uring_cqe* cqe = nullptr;
        const int waited = io_uring_wait_cqe(&ring, &cqe);
        if (waited == -EINTR)
            continue;
        if (waited < 0) {
            m_ring.reset();
            return false;
        }
        const std::size_t k = static_cast<std::size_t>(cqe->user_data / 3);
        if (cqe->user_data % 3 == 1)
            reads[k].length = cqe->res; // -ECANCELED when the open failed
        io_uring_cqe_seen(&ring, cqe);
        ++seen;
    }
    return true;
}
