#pragma once

#include "u_task.h"
#include "u_view_channel.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// Turns the records of a task, in order, into what the task shows and
// leaves: record numbers, the rows of the first page, the result page files
// and the pager values. One thread at a time adds records.
class TResultSink
{
public:
    TResultSink(TProcessMode mode, std::string taskLogFolder, std::shared_ptr<TViewChannel> channel);

    // Numbers the record, shows it on the first page, writes a page file when
    // it completes one, and reports the pager values.
    void Add(TResultRecord record);
    // Writes the last, incomplete page.
    void Finish();
    // Set before the first record: called on the adding thread with every
    // record, numbered, in order (the view gets only the first page's).
    void SetRecordCallBack(TRecordCallBack callBack) { m_recordCallBack = std::move(callBack); }
    // Set before the first record, for a preview: beside each page, the
    // page of what it read of each file (PreviewPageFileName).
    void KeepPreviewPages() { m_preview = true; }

    std::int32_t PageCount() const { return m_pageCount.load(std::memory_order_relaxed); }
    // The first page file that could not be written, as a message for the
    // user; empty when all were written. Read it once the task has ended.
    const std::string& PageWriteError() const { return m_pageWriteError; }

private:
    void WritePage(std::int32_t page);

    const TProcessMode m_mode;
    const std::string m_taskLogFolder;
    const std::shared_ptr<TViewChannel> m_channel;
    std::int32_t m_recordNumber = 0;
    std::atomic<std::int32_t> m_pageCount{0};
    std::vector<std::string> m_pageBuffer;
    bool m_preview = false;
    std::vector<std::string> m_previewBuffer; // the preview's lines of the page, with m_preview
    std::string m_pageWriteError;
    TRecordCallBack m_recordCallBack;
};
