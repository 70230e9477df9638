#include "u_thread_search.h"

TThreadSearch::TThreadSearch(std::string folder, bool includeSubFolders)
    : m_folder(std::move(folder))
    , m_includeSubFolders(includeSubFolders)
{
    SetPriority(TThreadPriority::Highest);
}

TThreadSearch::~TThreadSearch()
{
    RequestStop();
    WaitFor();
}

void TThreadSearch::Execute()
{
    m_fileCount.store(0, std::memory_order_relaxed);
    SearchFolder(m_folder);
    m_channel->Flush();
}

void TThreadSearch::SearchFolder(const std::string& folderPath)
{
    TFolderWalk walk(m_stopRequest, m_includeSubFolders, OwnTemporaryPrefix());
    if (m_listings)
        walk.ShareListings(m_listings, true);
    walk.Run(folderPath, [this](const TWalkFile&) {
        const std::int32_t count = m_fileCount.load(std::memory_order_relaxed) + 1;
        m_fileCount.store(count, std::memory_order_relaxed);
        m_channel->SetProgressMax(count);
        m_channel->FlushIfDue();
    });
}
