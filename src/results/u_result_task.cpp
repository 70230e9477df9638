/*
 * Starts a task run in the result window, or shows a past task from its history entry, and takes
 * the run's callbacks while it goes. StartTask drops the old threads and creates a TTaskRun. The
 * run reports back through callbacks for pager counts, completion and disk-room questions, and
 * StartTask then starts it. ViewTask instead restores a finished task's request, undo outcomes and
 * counts, and loads its first page from the log folder. Busy reads the stop button, which
 * ShowRunning shows while a task or an undo runs. CheckCompleted ends a run once it reports itself
 * finished.
 */
#include "u_result.h"

#include "gui/tuvik_message.h"
#include "gui/tuvik_window.h"
#include "task/u_task_history.h"
#include "task/u_task_log.h"
#include "task/u_task_run.h"
#include "task/u_thread_preview.h"
#include "u_result_list_model.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>

void TfrmResult::ShowRunning(bool running)
{
    // The stop and about buttons are shown in turn, never together, and Busy reads which one is
    // up.
    btnStop->setVisible(running);
    btnStop->setEnabled(running);
    btnAbout->setVisible(!running);
    btnAbout->setEnabled(!running);
}

void TfrmResult::StartTask(const TTaskRequest& request, std::optional<TPreviewTicks> ticks)
{
    ShowRunning(true);
    btnUndo->hide();
    // A new task's rows must not pick up undo outcomes from an earlier task.
    m_undoOutcomes.clear();

    m_currentPage = 1;
    // Zero pages leave the pager buttons as they were until the run reports its first counts.
    UpdatePagerInfo(0, 0, 0);

    // The threads of the last task have ended their work; what they still
    // had queued for the window is dropped with them.
    DetachThreads();
    // From here on, ShownRequest returns the run's request.
    m_viewed.reset();
    m_run = std::make_unique<TTaskRun>(request, m_logsFolder);
    if (ticks)
        m_run->SetPreviewTicks(std::move(*ticks));
    m_run->SetView(this);
    m_run->SetUpdatePagerInfoCallBack([this](std::int32_t records, std::int32_t pageSize, std::int32_t pages) {
        UpdatePagerInfo(records, pageSize, pages);
    });
    m_run->SetCheckCompletedCallBack([this] { CheckCompleted(); });
    m_run->SetRoomQuestionCallBack(
        [this](std::uint64_t needed, std::uint64_t free) { return AskForRoom(false, needed, free); });

    m_mode = request.mode;
    SetColumns(IsConversion(request));
    // Preview mode is on only for a replace preview.
    ShowPreviewMode(request.mode == pmReplace && request.preview);
    // Shown from their start, where the mode and the find text are; whole
    // in their tooltips.
    edtOperate->setText(QString::fromStdString(BuildTaskDescription(request)));
    edtDirectory->setText(DisplayPath(request.folder));
    for (QLineEdit* edit : {edtOperate, edtDirectory}) {
        edit->setCursorPosition(0);
        edit->setToolTip(edit->text());
    }
    m_model->Clear();
    lvwFileList->scrollToTop();

    // Creates the task log folder and starts both threads.
    m_run->Start();
    // Read only after Start, which creates the folder.
    m_taskLogFolder = m_run->TaskLogFolder();
    m_viewTimer->start();
}

bool TfrmResult::Busy() const
{
    // Because this follows the button, it is also true while an undo runs.
    return !btnStop->isHidden();
}

bool TfrmResult::ViewTask(const TTaskHistoryEntry& task, const std::vector<TUndoFileOutcome>& undoOutcomes)
{
    // A running task is never replaced by a viewed one; false tells the caller nothing changed.
    if (Busy())
        return false;
    // The last task's threads have ended; nothing of theirs may show here.
    DetachThreads();
    // Without m_run, btnUndoClick returns at once, and ShownRequest falls back to m_viewed.
    m_undo.reset();
    m_run.reset();
    m_viewed = task.record.request;
    const TTaskRequest& request = *m_viewed;
    btnUndo->hide();
    LayOutBottom();
    m_undoOutcomes.clear();
    // These outcomes are keyed by the paths as stored in history, and LoadPage applies them to
    // rows with the same path.
    for (const TUndoFileOutcome& outcome : undoOutcomes)
        AddUndoOutcome(outcome.path, outcome);

    m_mode = request.mode;
    SetColumns(IsConversion(request));
    // With no run, TickableCount uses this record's replaced count.
    m_viewedTickable = task.record.counts.replaced;
    ShowPreviewMode(request.mode == pmReplace && request.preview);
    m_taskLogFolder = task.folder;
    edtOperate->setText(QString::fromStdString(BuildTaskDescription(request)));
    edtDirectory->setText(DisplayPath(request.folder));
    for (QLineEdit* edit : {edtOperate, edtDirectory}) {
        edit->setCursorPosition(0);
        edit->setToolTip(edit->text());
    }
    // A task that ran to its end shows a full bar.
    pgrProgress->setRange(0, 1);
    pgrProgress->setValue(task.record.ended ? 1 : 0);
    m_model->Clear();
    lvwFileList->scrollToTop();
    m_currentPage = 1;
    // The page size is given only when pages exist. With no pages, the pager stays empty and no
    // page is loaded.
    UpdatePagerInfo(task.recordCount, task.pageCount > 0 ? kPageSize : 0, task.pageCount);
    if (task.pageCount > 0)
        LoadPage(1);
    return true;
}

void TfrmResult::SetProgressMax(std::int32_t value)
{
    // Qt empties a bar whose position lies past its new maximum (the last
    // task's end, at the next task's first count): the position stays at
    // the end instead.
    if (pgrProgress->value() > value)
        pgrProgress->setValue(std::max(value, pgrProgress->minimum()));
    pgrProgress->setMaximum(value);
}

void TfrmResult::SetProgressPosition(std::int32_t value)
{
    // The counting thread may still be behind: a bar never goes past its end.
    pgrProgress->setValue(std::min(value, pgrProgress->maximum()));
}

// The records' paths are moved out, so the caller's records lose them. RefreshTicked then counts
// the new rows' ticks.
void TfrmResult::AddResultRows(std::vector<TResultRecord>& rows)
{
    std::vector<TResultRow> shown;
    shown.reserve(rows.size());
    for (TResultRecord& record : rows) {
        TResultRow& row = shown.emplace_back();
        row.number = QString::number(record.number);
        row.outcome = record.outcome;
        row.encoding = QString::fromStdString(RecordEncodingText(record.kind, record.newKind));
        row.path = std::move(record.path);
        row.reason = QString::fromStdString(record.reason);
        row.replacements = record.replacements;
    }
    m_model->Append(std::move(shown));
    RefreshTicked();
}

void TfrmResult::CheckCompleted()
{
    // Calls that come before the run has finished, or after it is gone, do nothing.
    if (!m_run || !m_run->IsFinished())
        return;
    m_viewTimer->stop();
    CloseStoppingNotice();
    // A stopped run leaves the bar where it stopped.
    if (!m_run->StopRequested())
        pgrProgress->setValue(pgrProgress->maximum());
    ShowRunning(false);
    if (!m_run->PageWriteError().empty())
        ShowMessage(this,
                    MessageRequest(QStringLiteral("结果页文件没有全部写入，翻页时可能找不到：\r")
                                       + QString::fromStdString(m_run->PageWriteError()),
                                   QMessageBox::Warning));
    btnUndo->setVisible(m_run->CanUndo());
    btnUndo->setEnabled(true);
    LayOutBottom();
    RefreshTicked();
    ShowMessage(this, MessageRequest(QString::fromStdString(m_run->SummaryText()), QMessageBox::Information));
}

bool TfrmResult::AskForRoom(bool undo, std::uint64_t needed, std::uint64_t free)
{
    TMessageRequest request =
        MessageRequest(QString::fromStdString(BuildRoomQuestion(undo, m_logsFolder, needed, free)),
                       QMessageBox::Warning, QStringLiteral("警告"));
    // No is the default, so Enter declines the extra room.
    request.buttons = QMessageBox::Yes | QMessageBox::No;
    request.defaultButton = QMessageBox::No;
    return ShowMessage(this, request) == QMessageBox::Yes;
}

void TfrmResult::CloseStoppingNotice()
{
    if (m_stoppingNotice)
        m_stoppingNotice->close();
}

void TfrmResult::btnStopClick()
{
    TMessageRequest request = MessageRequest(QStringLiteral("任务正在进行，是否终止任务？"), QMessageBox::Warning,
                                             QStringLiteral("警告"));
    request.buttons = QMessageBox::Yes | QMessageBox::No;
    if (ShowMessage(this, request) != QMessageBox::Yes)
        return;
    // The button is disabled so the stop cannot be asked for twice. An unfinished undo is stopped
    // in preference to the run.
    btnStop->setEnabled(false);
    if (m_undo && !m_undo->IsFinished())
        m_undo->RequestStop();
    else if (m_run)
        m_run->RequestStop();
}
