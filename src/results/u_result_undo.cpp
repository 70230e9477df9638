/*
 * Undoes a finished replace run on a thread and shows what happened to each file. btnUndoClick
 * asks for confirmation, then starts a TThreadUndo on the task log folder with callbacks to this
 * window. UndoCompleted runs once the undo has finished: it records each file's outcome by path,
 * applies the outcomes to the shown rows and shows a summary. m_undoOutcomes is also read by
 * LoadPage, so pages loaded later show the same outcomes.
 */
#include "u_result.h"

#include "gui/tuvik_message.h"
#include "gui/tuvik_window.h"
#include "task/u_task_run.h"
#include "u_result_list_model.h"

#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

void TfrmResult::btnUndoClick()
{
    // Works only with a run that can be undone and no undo still going.
    if (!m_run || !m_run->CanUndo() || (m_undo && !m_undo->IsFinished()))
        return;
    TMessageRequest request = MessageRequest(
        QStringLiteral("确定要撤销本次替换吗？\r本次替换改写了%1个文件，仍保持替换后内容的文件将恢复为替换前的内容。")
            .arg(m_run->Counts().replaced),
        QMessageBox::Warning, QStringLiteral("警告"));
    request.buttons = QMessageBox::Yes | QMessageBox::No;
    request.defaultButton = QMessageBox::No;
    if (ShowMessage(this, request) != QMessageBox::Yes)
        return;
    ShowRunning(true);
    btnUndo->setEnabled(false);
    // An earlier, finished undo is detached from the window before it is replaced.
    if (m_undo)
        m_undo->DetachView();
    m_undo = std::make_unique<TThreadUndo>(m_taskLogFolder);
    m_undo->SetView(this);
    m_undo->SetRoomQuestionCallBack(
        [this](std::uint64_t needed, std::uint64_t free) { return AskForRoom(true, needed, free); });
    m_undo->SetCheckCompletedCallBack([this] { UndoCompleted(); });
    pgrProgress->setValue(0);
    m_undo->Start();
    // Timed from after Start; UndoCompleted measures the elapsed time against this.
    m_undoStart = MonotonicMilliseconds();
}

void TfrmResult::UndoCompleted()
{
    // Calls that come before the undo has finished do nothing.
    if (!m_undo || !m_undo->IsFinished())
        return;
    const std::int32_t elapsed = ElapsedMilliseconds(m_undoStart, MonotonicMilliseconds());
    CloseStoppingNotice();
    if (!m_undo->StopRequested())
        pgrProgress->setValue(pgrProgress->maximum());
    ShowRunning(false);
    // Once every file is back, a second undo would find nothing to do; one
    // that could not be written (locked, read-only for now) may be retried.
    const bool whole = !m_undo->StopRequested() && m_undo->Error().empty() && m_undo->Counts().failed == 0
        && m_undo->Counts().unreadable == 0;
    // After a stop, an error, or a failed or unreadable file, the undo button stays visible for
    // another try.
    btnUndo->setVisible(!whole);
    btnUndo->setEnabled(true);
    LayOutBottom();
    for (const TUndoFileOutcome& outcome : m_undo->Outcomes())
        AddUndoOutcome(m_run->DisplayPath(outcome.path), outcome);
    m_model->UpdateRows([this](TResultRow& row) { ApplyUndoOutcome(row); });
    lvwFileListSelectItem(); // the preview shows the file as it is now

    QString text = QString::fromStdString(BuildUndoSummaryText(m_undo->StopRequested(), m_undo->Counts(), elapsed,
                                                               m_undo->Error(), m_undo->JournalDamage()));
    if (!m_undo->Outcomes().empty()) {
        text += QStringLiteral("\r\r每个文件的撤销结果已显示在列表中");
        text += m_undo->ResultFile().empty() ? QStringLiteral("。")
                                             : QStringLiteral("，并记录在文件：\r") + DisplayPath(m_undo->ResultFile());
    }
    ShowMessage(this, MessageRequest(text, whole ? QMessageBox::Information : QMessageBox::Warning));
}

void TfrmResult::AddUndoOutcome(const std::string& path, const TUndoFileOutcome& outcome)
{
    // A later undo's outcome wins, except that a file put back stays put
    // back.
    const auto [known, added] = m_undoOutcomes.try_emplace(path, outcome);
    // Example: a first undo gives Restored, and a second gives Unchanged because there is nothing
    // left to do, so the entry stays Restored; Changed followed by Restored becomes Restored.
    if (!added && !(known->second.outcome == TResultOutcome::Restored && outcome.outcome == TResultOutcome::Unchanged))
        known->second = outcome;
}

void TfrmResult::ApplyUndoOutcome(TResultRow& row) const
{
    const auto found = m_undoOutcomes.find(row.path);
    if (found == m_undoOutcomes.end())
        return;
    const TUndoFileOutcome& outcome = found->second;
    row.undoOutcome = outcome.outcome;
    row.undoReason = QString::fromStdString(outcome.reason);
}
