#pragma once

#include "task/u_replace_preview.h"
#include "task/u_task.h"
#include "task/u_undo.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

class QDialog;
class QHBoxLayout;
class QLabel;
class QMessageBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTimer;
class QTreeView;
class TfrmTextEditor;
class TResultListModel;
class TTaskRun;
class TThreadPreview;
struct TPreview;
struct TResultRow;
struct TTaskHistoryEntry;

// The result window: runs a task on screen (its threads, the stop, the
// summary) and pages through its results afterwards.
class TfrmResult : public QWidget, public ITaskView
{
    Q_OBJECT

public:
    // The editor opens listed files; `about` is shown modally; `mainWindow`
    // (may be null) is shown again when this window closes.
    TfrmResult(TfrmTextEditor* editor, QDialog* about, QWidget* mainWindow, QWidget* parent = nullptr);
    ~TfrmResult() override;

    // `ticks`: for a replace of a preview's files (request.previewFolder),
    // which of them; all without.
    void StartTask(const TTaskRequest& request, std::optional<TPreviewTicks> ticks = std::nullopt);
    // Shows a task that ran before from its task log folder, with what its
    // undos did with each file: its pages, the pager, the preview and the
    // editor; no task runs. Returns false, changing nothing, while a task
    // or an undo runs in this window.
    bool ViewTask(const TTaskHistoryEntry& task, const std::vector<TUndoFileOutcome>& undoOutcomes);
    // A task or an undo runs (or is stopping) in this window.
    bool Busy() const;
    void UpdatePagerInfo(std::int32_t p_intRecordCount, std::int32_t p_intPageSize, std::int32_t p_intPageCount);
    void CheckCompleted();
    void RefreshPager();
    // Fills the list from page n's result page file. Returns false and
    // changes nothing when there is no such page or file.
    bool LoadPage(std::int32_t page);

    // The editor and the About window, when they are created after this one.
    void SetWindows(TfrmTextEditor* editor, QDialog* about)
    {
        m_editor = editor;
        m_about = about;
    }
    // Where task log folders go; FilePlaces()' logs folder unless set.
    void SetLogsFolder(std::string folder) { m_logsFolder = std::move(folder); }
    const std::string& TaskLogFolder() const { return m_taskLogFolder; }
    // The task that runs or ran last; null before the first.
    const TTaskRun* Run() const { return m_run.get(); }
    std::int32_t CurrentPage() const { return m_currentPage; }
    TResultListModel* Model() const { return m_model; }

    // ITaskView, on the main thread.
    void SetProgressMax(std::int32_t value) override;
    void SetProgressPosition(std::int32_t value) override;
    void AddResultRows(std::vector<TResultRecord>& rows) override;

    QWidget* pTop;
    QLabel* lblOperate;
    QLineEdit* edtOperate;
    QLabel* lblDirectory;
    QLineEdit* edtDirectory;
    QLabel* lblProgress;
    QProgressBar* pgrProgress;
    QSplitter* splPreview; // the list above the preview
    QTreeView* lvwFileList;
    QPlainTextEdit* memPreview;
    // Below the list while a preview of a replace is shown.
    QWidget* pnlPreview;
    QLabel* lblTicked;
    QPushButton* btnSelectAll;
    QPushButton* btnSelectNone;
    QPushButton* btnInvertSelection;
    QPushButton* btnApply;
    QWidget* pBottom;
    QPushButton* btnFirstPage;
    QPushButton* btnPreviousPage;
    QPushButton* btnNextPage;
    QPushButton* btnLastPage;
    QLabel* lblCurrentPage;
    QLabel* lblPageCount;
    QLabel* lblPageSize;
    QLabel* lblRecordCount;
    QWidget* pnlViewLogs;
    QPushButton* btnAbout;
    QPushButton* btnStop;
    QPushButton* btnUndo;
    QPushButton* btnViewLogs;

    void btnStopClick();
    void FormCloseQuery(bool& canClose);
    void FormClose();
    void btnFirstPageClick();
    void btnPreviousPageClick();
    void btnNextPageClick();
    void btnLastPageClick();
    void lvwFileListDblClick();
    // Shows the selected file's matching lines in memPreview.
    void lvwFileListSelectItem();
    void ShowPreview(const TPreview& preview);
    // What a replace would change in the file, from a preview.
    void ShowChanges(const TPreview& preview);
    void btnViewLogsClick();
    void btnAboutClick();
    // Offers to undo the replace task just ended, and runs the undo.
    void btnUndoClick();
    void UndoCompleted();
    void btnSelectAllClick();
    void btnSelectNoneClick();
    void btnInvertSelectionClick();
    // Replaces in the ticked files of the preview shown, as a task of its
    // own, after a question.
    void btnApplyClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void FormResize();
    void FormShow();
    void SetColumns(bool conversion);
    // The pager text and the buttons in one row where they fit, else the
    // buttons on the right in a row of their own.
    void LayOutBottom();
    void DetachThreads();
    // Shows in `row` what the undos did with its file.
    void ApplyUndoOutcome(TResultRow& row) const;
    // Notes what an undo did with the file at `path` (as the rows name it).
    void AddUndoOutcome(const std::string& path, const TUndoFileOutcome& outcome);
    // The request of the task shown: the one that runs or ran here, or the
    // one viewed; null before either.
    const TTaskRequest* ShownRequest() const;
    void CloseStoppingNotice();
    // memPreview at its start, or with its first mark in view.
    void ScrollToMark(int firstMark, int firstMarkEnd);
    // The buttons of a task or an undo that runs (btnStop) or has ended.
    void ShowRunning(bool running);
    // The tick boxes and pnlPreview for the preview of a replace; off for
    // anything else.
    void ShowPreviewMode(bool preview);
    // The files that the preview shown offers to replace, as far as known.
    std::int32_t TickableCount() const;
    // lblTicked and btnApply after the ticks, or the task, changed.
    void RefreshTicked();
    // Whether to go on when the logs folder may not have room for a
    // journal: asked on the main thread for a task or an undo.
    bool AskForRoom(bool undo, std::uint64_t needed, std::uint64_t free);

    TfrmTextEditor* m_editor;
    QDialog* m_about;
    QWidget* m_mainWindow;
    TResultListModel* m_model;
    QTimer* m_viewTimer; // runs while a task runs

    TProcessMode m_mode = pmFind;
    std::string m_logsFolder;
    std::string m_taskLogFolder;
    std::unique_ptr<TTaskRun> m_run;
    std::optional<TTaskRequest> m_viewed; // while a task that ran before is shown
    std::unique_ptr<TThreadUndo> m_undo;
    // What the undos of this task did, by path; a later undo's outcome wins,
    // except that a file put back stays put back.
    std::unordered_map<std::string, TUndoFileOutcome> m_undoOutcomes;
    std::unique_ptr<TThreadPreview> m_preview;
    std::uint32_t m_undoStart = 0;
    std::int32_t m_recordCount = 0;
    std::int32_t m_pageSize = 0;
    std::int32_t m_pageCount = 0;
    std::int32_t m_currentPage = 1;
    std::int32_t m_viewedTickable = 0; // a viewed preview's files that a replace could rewrite
    bool m_placed = false;
    QWidget* m_pagerRow;      // the page buttons and labels
    QHBoxLayout* m_firstRow;  // of pBottom
    QHBoxLayout* m_secondRow; // of pBottom; holds pnlViewLogs in two-row mode
    bool m_twoRows = false;
    QPointer<QMessageBox> m_stoppingNotice; // "任务正在停止，请稍候..." while shown
};
