/*
 * Shows the file of the selected result row in the preview pane. Selecting a row builds a
 * TPreviewRequest from the row and the shown task and passes it to m_preview. ShowPreview takes a
 * TPreview: it either writes the matching lines with their matches highlighted, or passes a
 * replace preview to ShowChanges, which writes the removed lines in red and the added ones in
 * green. Both writers use InsertMarked for the highlights, share the first-mark positions it
 * notes, and end in ScrollToMark. ShownRequest gives the running task's request when there is one,
 * and otherwise the viewed task's.
 */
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
    // With no selection or no task, any pending read is cancelled and the pane is emptied.
    if (selected.isEmpty() || !task) {
        m_preview->Cancel();
        memPreview->clear();
        return;
    }
    const TResultRow& row = m_model->Row(selected.first().row());
    TPreviewRequest request;
    request.path = row.path;
    // The encoding column's text is turned back into an encoding kind for the read.
    request.kind = EncodingKindOfName(row.encoding.toStdString());
    request.task = *task;
    // A file that an undo put back holds its text from before the task; a
    // preview shows what a replace would change.
    request.changes = m_model->Preview() && !row.Failed() && !IsConversion(*task);
    // A file counts as replaced only when this replace rewrote it and no undo put it back, meaning
    // it has no undo outcome or its undo failed.
    request.replaced = m_mode == pmReplace && !task->preview && row.outcome == TResultOutcome::Success
        && (!row.undoOutcome || row.UndoFailed());
    // A converted file is read in its new encoding.
    if (request.replaced && IsConversion(*task))
        request.kind = task->convertTo;
    memPreview->setPlainText(QStringLiteral("正在读取文件……"));
    m_preview->Request(std::move(request));
}

const TTaskRequest* TfrmResult::ShownRequest() const
{
    // The returned pointer points into m_run or m_viewed and holds only while they do.
    if (m_run)
        return &m_run->Request();
    return m_viewed ? &*m_viewed : nullptr;
}

namespace {

// Inserts the text of `line` with its marks in `mark`; notes where the
// first mark starts and ends in the pane's text, unless noted already. An
// empty mark at the end of a line that goes stands for its line break.
void InsertMarked(QTextCursor& cursor, const TPreviewLine& line, const QTextCharFormat& plain,
                  const QTextCharFormat& mark, const QTextCharFormat& number, int& firstMark, int& firstMarkEnd,
                  bool showBreak = false)
{
    const QString ellipsis = QStringLiteral("…");
    if (line.cutBefore)
        cursor.insertText(ellipsis, number);
    const std::string_view text = line.text;
    std::size_t at = 0;
    // Marks are byte offsets into the UTF-8 text and are expected in ascending order. Example:
    // text "abcdef" with mark (1,3) gives "a" plain, "bc" marked and "def" plain.
    for (const auto& [begin, end] : line.marks) {
        cursor.insertText(QString::fromUtf8(text.substr(at, begin - at)), plain);
        // firstMark and firstMarkEnd are document positions shared across every call for one pane,
        // so only the pane's first mark is recorded.
        if (firstMark < 0)
            firstMark = cursor.position();
        // The ↵ stands for the break only when the caller asks for it, the mark is empty, it sits
        // at the very end of the text, and the line is not cut after.
        const bool lineBreak = showBreak && begin == end && end == text.size() && !line.cutAfter;
        cursor.insertText(lineBreak ? QStringLiteral("↵") : QString::fromUtf8(text.substr(begin, end - begin)), mark);
        if (firstMarkEnd < 0)
            firstMarkEnd = cursor.position();
        at = end;
    }
    cursor.insertText(QString::fromUtf8(text.substr(at)), plain);
    if (line.cutAfter)
        cursor.insertText(ellipsis, number);
}

} // namespace

void TfrmResult::ShowPreview(const TPreview& preview)
{
    if (preview.changes) {
        ShowChanges(preview);
        return;
    }
    memPreview->clear();
    QTextCharFormat plain;
    QTextCharFormat number;
    number.setForeground(Qt::darkGray);
    QTextCharFormat mark;
    mark.setBackground(QColor(255, 230, 0));
    mark.setForeground(Qt::black);
    const int width = preview.lines.empty() ? 1 : int(QString::number(preview.lines.back().number).size());

    QTextCursor cursor(memPreview->document());
    cursor.beginEditBlock();
    bool first = true;
    int firstMark = -1; // where the first match starts, in the pane's text
    int firstMarkEnd = -1;
    // A block is inserted before each line except the first, so the pane never starts with an
    // empty line.
    auto startLine = [&] {
        if (!first)
            cursor.insertBlock();
        first = false;
    };
    for (const TPreviewLine& line : preview.lines) {
        startLine();
        cursor.insertText(QStringLiteral("%1: ").arg(line.number, width), number);
        InsertMarked(cursor, line, plain, mark, number, firstMark, firstMarkEnd);
    }
    if (preview.moreLines) {
        startLine();
        cursor.insertText(QStringLiteral("……只显示前 %1 行").arg(kPreviewLineLimit), number);
    }
    // If first is still true, nothing was written, so "no matching lines" fills the otherwise
    // empty pane.
    if (!preview.message.empty() || first) {
        startLine();
        cursor.insertText(preview.message.empty() ? QStringLiteral("没有找到匹配的行")
                                                  : QString::fromStdString(preview.message),
                          number);
    }
    cursor.endEditBlock();
    ScrollToMark(firstMark, firstMarkEnd);
}

void TfrmResult::ScrollToMark(int firstMark, int firstMarkEnd)
{
    memPreview->moveCursor(QTextCursor::Start);
    // Without a mark, the pane stays at its start.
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

void TfrmResult::ShowChanges(const TPreview& preview)
{
    memPreview->clear();
    QTextCharFormat number;
    number.setForeground(Qt::darkGray);
    QTextCharFormat removed;
    removed.setForeground(QColor(150, 0, 20));
    QTextCharFormat removedMark = removed;
    removedMark.setBackground(QColor(255, 200, 200));
    removedMark.setFontStrikeOut(true);
    QTextCharFormat added;
    added.setForeground(QColor(0, 100, 30));
    QTextCharFormat addedMark = added;
    addedMark.setBackground(QColor(190, 240, 190));

    // last is the highest line number reached by any hunk end, and at least 1, so old and new
    // numbers share one width. Example: old 98+3 and new 99+4 give 103, which is width 3.
    std::int64_t last = 1;
    for (const TChangeHunk& hunk : preview.hunks)
        last = std::max({last, hunk.oldStart + hunk.oldCount, hunk.newStart + hunk.newCount});
    const int width = int(QString::number(last).size());

    QTextCursor cursor(memPreview->document());
    cursor.beginEditBlock();
    int firstMark = -1, firstMarkEnd = -1;
    QString head = QStringLiteral("文件编码：%1")
                       .arg(QString::fromStdString(TTuvikTextEncoding::GetEncodingKindName(preview.kind)));
    if (preview.replacements > 0)
        head += QStringLiteral("，替换 %1 处（- 替换前，+ 替换后）").arg(preview.replacements);
    // With ekNone the head is left out, so the first hunk's insertBlock leaves an empty first
    // line.
    if (preview.kind != ekNone)
        cursor.insertText(head, number);
    for (const TChangeHunk& hunk : preview.hunks) {
        cursor.insertBlock();
        // Each hunk opens with a ⋯ line that separates it from the one before.
        cursor.insertText(QStringLiteral("⋯"), number);
        for (const TPreviewLine& line : hunk.removed) {
            cursor.insertBlock();
            cursor.insertText(QStringLiteral("- %1: ").arg(line.number, width), number);
            // Only removed lines ask for the ↵ mark, so a removed line break stays visible.
            InsertMarked(cursor, line, removed, removedMark, number, firstMark, firstMarkEnd, true);
        }
        for (const TPreviewLine& line : hunk.added) {
            cursor.insertBlock();
            cursor.insertText(QStringLiteral("+ %1: ").arg(line.number, width), number);
            InsertMarked(cursor, line, added, addedMark, number, firstMark, firstMarkEnd);
        }
    }
    if (preview.moreLines) {
        cursor.insertBlock();
        cursor.insertText(QStringLiteral("……只显示前 %1 行").arg(kPreviewLineLimit), number);
    }
    if (!preview.message.empty()) {
        // The message goes on its own line only when a head was written above it.
        if (preview.kind != ekNone)
            cursor.insertBlock();
        cursor.insertText(QString::fromStdString(preview.message), number);
    }
    cursor.endEditBlock();
    ScrollToMark(firstMark, firstMarkEnd);
}
