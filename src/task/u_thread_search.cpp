/*
 * Counts the files under one folder on a thread of its own, handing the running count to a view
 * channel as the progress maximum. Execute decides whether the sizes of mask-picked files must be
 * summed, runs one folder walk and then marks the sum done and flushes the channel. Listings,
 * excluded names and the sum target are set before Start.
 */
#include "u_thread_search.h"

#include "common/tuvik_file.h"

#include <fcntl.h>
#include <sys/stat.h>

TThreadSearch::TThreadSearch(std::string folder, bool includeSubFolders)
    : m_folder(std::move(folder))
    , m_includeSubFolders(includeSubFolders)
{
    SetPriority(TThreadPriority::Highest);
}

TThreadSearch::~TThreadSearch()
{
    // Stopping first makes the walk end at its next check instead of running to its end while
    // WaitFor blocks.
    RequestStop();
    WaitFor();
}

void TThreadSearch::Execute()
{
    m_fileCount.store(0, std::memory_order_relaxed);
    // A stat of every picked file costs the walk about a tenth of its time:
    // only when the journal may not fit.
    m_sumPicked = m_pickedBytes && FreeRoom(m_logsFolder) < UsedRoom(m_folder);
    // With no sum needed, Done is signalled before the walk, so whoever waits for it is not held
    // up by the count.
    if (m_pickedBytes && !m_sumPicked)
        m_pickedBytes->Done();
    try {
        SearchFolder(m_folder);
    } catch (...) {
        // Done is signalled on failure too, so no waiter is left hanging; the exception then goes
        // on.
        if (m_sumPicked)
            m_pickedBytes->Done();
        throw;
    }
    if (m_sumPicked)
        m_pickedBytes->Done();
    m_channel->Flush();
}

void TThreadSearch::SearchFolder(const std::string& folderPath)
{
    TFolderWalk walk(m_stopRequest, m_includeSubFolders, OwnTemporaryPrefix());
    if (m_listings)
        walk.ShareListings(m_listings, true);
    walk.SetExcludedNames(m_excluded);
    walk.Run(folderPath, [this](const TWalkFile& file) {
        struct stat st
        {
        };
        // A file whose stat fails adds nothing to the sum.
        if (m_sumPicked && file.isRegular && MaskPicks(m_maskString, file.name)
            && ::fstatat(file.dirFd, file.name.c_str(), &st, 0) == 0)
            m_pickedBytes->Add(static_cast<std::uint64_t>(st.st_size));
        // A load and store rather than an increment is enough because only this thread writes the
        // count.
        const std::int32_t count = m_fileCount.load(std::memory_order_relaxed) + 1;
        m_fileCount.store(count, std::memory_order_relaxed);
        m_channel->SetProgressMax(count);
        m_channel->FlushIfDue();
    });
}
