#include "u_result.h"

#include "task/u_task_run.h"
#include "task/u_thread_preview.h"
#include "u_result_list_model.h"

#include <QItemSelectionModel>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTreeView>

void TfrmResult::lvwFileListSelectItem()
{
    const QModelIndexList selected = lvwFileList->selectionModel()->selectedRows();
    const TTaskRequest* task = ShownRequest();
    if (selected.isEmpty() || !task) {
        m_preview->Cancel();
        memPreview->clear();
        return;
    }
    const TResultRow& row = m_model->Row(selected.first().row());
    TPreviewRequest request;
    request.path = row.path;
    request.kind = EncodingKindOfName(row.encoding.toStdString());
    request.task = *task;
    // A file that an undo put back holds its text from before the task.
    request.replaced =
        m_mode == pmReplace && row.outcome == TResultOutcome::Success && (!row.undoOutcome || row.UndoFailed());
    memPreview->setPlainText(QStringLiteral("正在读取文件……"));
    m_preview->Request(std::move(request));
}

const TTaskRequest* TfrmResult::ShownRequest() const
{
    if (m_run)
        return &m_run->Request();
    return m_viewed ? &*m_viewed : nullptr;
}

void TfrmResult::ShowPreview(const TPreview& preview)
{
    memPreview->clear();
    QTextCharFormat plain;
    QTextCharFormat number;
    number.setForeground(Qt::darkGray);
    QTextCharFormat mark;
    mark.setBackground(QColor(255, 230, 0));
    mark.setForeground(Qt::black);
    const QString ellipsis = QStringLiteral("…");
    const int width = preview.lines.empty() ? 1 : int(QString::number(preview.lines.back().number).size());

    QTextCursor cursor(memPreview->document());
    cursor.beginEditBlock();
    bool first = true;
    int firstMark = -1; // where the first match starts, in the pane's text
    int firstMarkEnd = -1;
    auto startLine = [&] {
        if (!first)
            cursor.insertBlock();
        first = false;
    };
    for (const TPreviewLine& line : preview.lines) {
        startLine();
        cursor.insertText(QStringLiteral("%1: ").arg(line.number, width), number);
        if (line.cutBefore)
            cursor.insertText(ellipsis, number);
        const std::string_view text = line.text;
        std::size_t at = 0;
        for (const auto& [begin, end] : line.marks) {
            cursor.insertText(QString::fromUtf8(text.substr(at, begin - at)), plain);
            if (firstMark < 0)
                firstMark = cursor.position();
            cursor.insertText(QString::fromUtf8(text.substr(begin, end - begin)), mark);
            if (firstMarkEnd < 0)
                firstMarkEnd = cursor.position();
            at = end;
        }
        cursor.insertText(QString::fromUtf8(text.substr(at)), plain);
        if (line.cutAfter)
            cursor.insertText(ellipsis, number);
    }
    if (preview.moreLines) {
        startLine();
        cursor.insertText(QStringLiteral("……只显示前 %1 行").arg(kPreviewLineLimit), number);
    }
    if (!preview.message.empty() || first) {
        startLine();
        cursor.insertText(preview.message.empty() ? QStringLiteral("没有找到匹配的行") : QString::fromStdString(preview.message),
                          number);
    }
    cursor.endEditBlock();
    memPreview->moveCursor(QTextCursor::Start);
    if (firstMark < 0)
        return;
    // The first match in view, also far to the right in a long line: its
    // end first, then its start, so that as much of it shows as fits.
    QTextCursor at(memPreview->document());
    at.setPosition(firstMarkEnd);
    memPreview->setTextCursor(at);
    memPreview->ensureCursorVisible();
    at.setPosition(firstMark);
    memPreview->setTextCursor(at);
    memPreview->ensureCursorVisible();
}
