#include "u_result_sink.h"

#include "u_replace_preview.h"
#include "u_task_log.h"

TResultSink::TResultSink(TProcessMode mode, std::string taskLogFolder, std::shared_ptr<TViewChannel> channel)
    : m_mode(mode)
    , m_taskLogFolder(std::move(taskLogFolder))
    , m_channel(std::move(channel))
{
}

void TResultSink::Add(TResultRecord record)
{
    ++m_recordNumber;
    record.number = m_recordNumber;
    m_pageBuffer.push_back(FormatResultLine(m_mode, record));
    if (m_preview)
        m_previewBuffer.push_back(FormatPreviewLine(record));
    if (m_recordCallBack)
        m_recordCallBack(record);
    if (m_recordNumber <= kPageSize)
        m_channel->AddRow(std::move(record));
    if (m_pageBuffer.size() % kPageSize == 0) {
        WritePage(m_recordNumber / kPageSize);
        m_pageBuffer.clear();
        m_previewBuffer.clear();
    }
    // Every found file gives one record, so this is the found count once
    // the records of pending rewrites are in.
    const std::int32_t pageCount = (m_recordNumber + kPageSize - 1) / kPageSize;
    m_pageCount.store(pageCount, std::memory_order_relaxed);
    m_channel->SetPagerInfo(m_recordNumber, kPageSize, pageCount);
    m_channel->FlushIfDue();
}

void TResultSink::Finish()
{
    if (!m_pageBuffer.empty())
        WritePage(m_pageCount.load(std::memory_order_relaxed));
    std::vector<std::string>().swap(m_pageBuffer);
    std::vector<std::string>().swap(m_previewBuffer);
}

void TResultSink::WritePage(std::int32_t page)
{
    try {
        // The preview's page first: a result page without its preview page
        // would offer files that a replace could not check.
        if (m_preview)
            WritePageFile(m_taskLogFolder + "/" + PreviewPageFileName(page), m_previewBuffer);
        WriteResultPage(m_taskLogFolder, page, m_pageBuffer);
    } catch (const std::exception& error) {
        // The task goes on; the user is told at the end.
        if (m_pageWriteError.empty())
            m_pageWriteError = error.what();
    }
}
