#pragma once

#include "common/tuvik_thread.h"
#include "u_folder_walk.h"
#include "u_task.h"
#include "u_view_channel.h"

#include <atomic>
#include <memory>
#include <string>

// The counting thread: walks the task's folder only to count its files, so
// that the progress bar gets its maximum.
class TThreadSearch : public TThread
{
public:
    TThreadSearch(std::string folder, bool includeSubFolders);
    // Stops the walk and waits for it: the body uses this object's members,
    // which are gone before the base class would wait.
    ~TThreadSearch() override;

    // Set on the main thread before Start: where the maximum is shown.
    void SetView(ITaskView* view) { m_channel->SetView(view); }
    // Main thread: the view is going away.
    void DetachView() { m_channel->Detach(); }
    // Main thread, now and then: hands over what the thread has set for the
    // view when its last hand-over is FlushInterval old.
    void FlushView() { m_channel->FlushIfDue(); }

    // Set before Start: the walk hands on the listings of the folders it
    // has counted, for the processing walk.
    void SetFolderListings(std::shared_ptr<TFolderListings> listings) { m_listings = std::move(listings); }
    // Set before Start: the folders and files left out by name.
    void SetExcludedNames(std::shared_ptr<const TExcludedNames> names) { m_excluded = std::move(names); }
    // Set before Start: the walk sums the sizes of the regular files that
    // the mask string (ASCII upper-cased) picks into `bytes`, and says when
    // it has ended. Where the free room of `logsFolder` is more than all that
    // the folder's file system holds, the sum is not needed: it ends at once.
    void SetPickedBytes(std::string maskString, std::shared_ptr<TPickedBytes> bytes, std::string logsFolder)
    {
        m_maskString = std::move(maskString);
        m_pickedBytes = std::move(bytes);
        m_logsFolder = std::move(logsFolder);
    }

    void RequestStop() { m_stopRequest.store(true, std::memory_order_relaxed); }
    bool StopRequested() const { return m_stopRequest.load(std::memory_order_relaxed); }
    std::int32_t FileCount() const { return m_fileCount.load(std::memory_order_relaxed); }

protected:
    void Execute() override;
    void SearchFolder(const std::string& folderPath);

private:
    std::string m_folder;
    bool m_includeSubFolders;
    std::atomic<std::int32_t> m_fileCount{0};
    std::atomic<bool> m_stopRequest{false};
    std::shared_ptr<TFolderListings> m_listings;
    std::shared_ptr<const TExcludedNames> m_excluded;
    std::string m_maskString;
    std::shared_ptr<TPickedBytes> m_pickedBytes;
    std::string m_logsFolder;
    bool m_sumPicked = false;
    std::shared_ptr<TViewChannel> m_channel = std::make_shared<TViewChannel>();
};
