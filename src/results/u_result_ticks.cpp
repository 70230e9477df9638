/*
 * Drives the tick boxes of a replace preview and turns the ticked files into a real replace.
 * ShowPreviewMode switches the model and the panel. The tick buttons change only the model, and
 * RefreshTicked redraws the count and the Apply button from the model's ticks and TickableCount.
 * Apply copies the shown request as a non-preview replace that points at this preview's log
 * folder, and starts it with the ticks.
 */
#include "u_result.h"

#include "gui/tuvik_message.h"
#include "task/u_task_run.h"
#include "u_result_list_model.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

void TfrmResult::ShowPreviewMode(bool preview)
{
    m_model->SetPreview(preview);
    pnlPreview->setVisible(preview);
    RefreshTicked();
}

std::int32_t TfrmResult::TickableCount() const
{
    // A running task's replaced count is used; when no task is running, the count of the record
    // being viewed.
    return m_run ? m_run->Counts().replaced : m_viewedTickable;
}

void TfrmResult::RefreshTicked()
{
    if (!m_model->Preview())
        return;
    const std::int32_t tickable = TickableCount();
    const std::int32_t ticked = m_model->TickedCount(tickable);
    lblTicked->setText(QStringLiteral("已勾选 %1 / %2 个可替换的文件").arg(ticked).arg(tickable));
    // Apply is enabled only when nothing runs and at least one file is ticked.
    btnApply->setEnabled(!Busy() && ticked > 0);
}

void TfrmResult::btnSelectAllClick()
{
    m_model->TickAll(true);
}

void TfrmResult::btnSelectNoneClick()
{
    m_model->TickAll(false);
}

void TfrmResult::btnInvertSelectionClick()
{
    m_model->InvertTicks();
}

void TfrmResult::btnApplyClick()
{
    const TTaskRequest* shown = ShownRequest();
    // Apply acts only when the shown request is a preview, the model is in preview mode, and
    // nothing runs.
    if (!shown || !shown->preview || !m_model->Preview() || Busy())
        return;
    const std::int32_t ticked = m_model->TickedCount(TickableCount());
    if (ticked <= 0)
        return;
    TMessageRequest question = MessageRequest(
        QStringLiteral(
            "确定要在勾选的%1个文件中执行替换吗？\r每个文件替换前都先与预览时读到的比较，预览后被修改过的文件不会被改写。")
            .arg(ticked),
        QMessageBox::Question, QStringLiteral("确认"));
    question.buttons = QMessageBox::Yes | QMessageBox::No;
    question.defaultButton = QMessageBox::Yes;
    if (ShowMessage(this, question) != QMessageBox::Yes)
        return;
    // A copy: the preview's run goes when the replace starts.
    TTaskRequest request = *shown;
    request.preview = false;
    // Read before StartTask, which sets m_taskLogFolder to the new run's folder.
    request.previewFolder = m_taskLogFolder;
    // The ticks are copied before StartTask, which takes the model out of preview mode.
    TPreviewTicks ticks = m_model->Ticks();
    setWindowTitle(windowTitle().replace(QStringLiteral("预览替换"), QStringLiteral("替换模式")));
    StartTask(request, std::move(ticks));
}
