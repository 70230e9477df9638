/*
 * Loads one page of a task's results from its log folder into the result list and keeps the pager
 * labels and buttons in step with it. UpdatePagerInfo stores the record, page-size and page counts
 * and redraws the pager. LoadPage reads the page's result file, and in a preview also its preview
 * file. It turns each line into a row, gives the row any undo outcome known for its path, and
 * hands the rows to the model. The four page buttons go through LoadPage, which refuses any page
 * outside 1..m_pageCount and moves m_currentPage only when the page file exists.
 */
#include "u_result.h"

#include "gui/tuvik_message.h"
#include "gui/tuvik_window.h"
#include "task/u_replace_preview.h"
#include "task/u_task_log.h"
#include "u_result_list_model.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeView>

#include <sys/stat.h>

// Receives the run's counts as pages are written, zeros when a task starts, and a history entry's
// counts when one is viewed; the current page is left as it is.
void TfrmResult::UpdatePagerInfo(std::int32_t p_intRecordCount, std::int32_t p_intPageSize, std::int32_t p_intPageCount)
{
    m_recordCount = p_intRecordCount;
    m_pageSize = p_intPageSize;
    m_pageCount = p_intPageCount;
    RefreshPager();
}

void TfrmResult::RefreshPager()
{
    lblCurrentPage->setText(QStringLiteral("当前第%1页，").arg(m_currentPage));
    lblPageCount->setText(QStringLiteral("共%1页，").arg(m_pageCount));
    lblPageSize->setText(QStringLiteral("每页%1条，").arg(m_pageSize));
    lblRecordCount->setText(QStringLiteral("共%1条。").arg(m_recordCount));
    // The labels sit in a row of the layout, each as wide as its text.
    LayOutBottom();
    // With no pages the buttons keep whatever state they had.
    if (m_pageCount > 0) {
        // Example: on page 1 of 3, First and Previous are off and Next and Last are on; with a
        // single page all four are off.
        btnFirstPage->setEnabled(m_currentPage != 1);
        btnPreviousPage->setEnabled(m_currentPage != 1);
        btnNextPage->setEnabled(m_currentPage != m_pageCount);
        btnLastPage->setEnabled(m_currentPage != m_pageCount);
    }
}

bool TfrmResult::LoadPage(std::int32_t page)
{
    // While m_pageCount is 0, every page is refused.
    if (page < 1 || page > m_pageCount)
        return false;
    const std::string path = m_taskLogFolder + "/" + ResultPageFileName(page);
    struct stat st
    {
    };
    // Only whether the file exists matters here; st is not read afterwards.
    if (::stat(path.c_str(), &st) != 0) {
        // The page and the labels stay as they were.
        ShowMessage(this,
                    MessageRequest(QStringLiteral("没有找到对应的日志文件，可能日志文件还未生成完毕，请稍后再试。"),
                                   QMessageBox::Information));
        return false;
    }
    m_model->Clear();
    m_currentPage = page;
    std::vector<std::string> lines;
    std::vector<std::string> previewLines; // a preview's, line by line
    QString problem;
    // A read error is kept in problem and shown after the rows. If the result page fails, lines
    // stays empty. If only the preview file fails, the rows show with replacements left at -1.
    try {
        lines = ReadResultPage(m_taskLogFolder, page);
        if (m_model->Preview())
            previewLines = ReadPageFile(m_taskLogFolder + "/" + PreviewPageFileName(page));
    } catch (const std::exception& error) {
        problem = QString::fromUtf8(error.what());
    }
    std::vector<TResultRow> rows;
    rows.reserve(lines.size());
    int shortLines = 0;
    // A replace line is expected to have five '|'-separated fields and a find line four. A line
    // with fewer fields is still parsed, and is only counted.
    const std::size_t fields = m_mode == pmReplace ? 5 : 4;
    for (const std::string& line : lines) {
        // There is one more piece than there are '|' signs: "a|b|c|d" has 3 signs and so 4 pieces.
        std::size_t pieces = 1;
        for (const char c : line)
            pieces += c == '|' ? 1 : 0;
        if (pieces < fields)
            ++shortLines; // shown with the pieces it has
        TResultLineFields parsed = ParseResultLine(line, m_mode);
        TResultRow& row = rows.emplace_back();
        row.number = QString::fromStdString(parsed.number);
        row.outcome = parsed.outcome;
        // With a new encoding, the column shows the old one, kEncodingArrow, then the new one;
        // parsed.encoding is appended to in place.
        row.encoding = QString::fromStdString(parsed.newEncoding.empty()
                                                  ? parsed.encoding
                                                  : parsed.encoding.append(kEncodingArrow).append(parsed.newEncoding));
        row.path = std::move(parsed.path);
        row.reason = QString::fromStdString(parsed.reason);
        TFileVersion version;
        // Preview lines pair with result lines by position, so the n-th row takes the n-th preview
        // line. Rows past the end of the preview file keep replacements at -1, and version is not
        // used afterwards.
        if (rows.size() <= previewLines.size())
            ParsePreviewLine(previewLines[rows.size() - 1], row.replacements, version);
        // Undo outcomes are found by path, so a page loaded after an undo shows what the undo did
        // to its files.
        ApplyUndoOutcome(row);
    }
    m_model->Append(std::move(rows));
    // A new page starts at its first row, not where the last one was left.
    lvwFileList->scrollToTop();
    RefreshPager();
    // The incomplete-lines warning is dropped when a read error is already to be shown, so a page
    // shows one warning at most.
    if (problem.isEmpty() && shortLines > 0)
        problem = QStringLiteral("结果页文件“%1”中有 %2 行内容不完整。").arg(DisplayPath(path)).arg(shortLines);
    if (!problem.isEmpty())
        ShowMessage(this, MessageRequest(problem, QMessageBox::Warning));
    return true;
}

void TfrmResult::btnFirstPageClick()
{
    if (m_currentPage != 1)
        LoadPage(1);
}

void TfrmResult::btnPreviousPageClick()
{
    if (m_currentPage >= 2)
        LoadPage(m_currentPage - 1);
}

void TfrmResult::btnNextPageClick()
{
    if (m_currentPage < m_pageCount)
        LoadPage(m_currentPage + 1);
}

void TfrmResult::btnLastPageClick()
{
    if (m_currentPage != m_pageCount)
        LoadPage(m_pageCount);
}
