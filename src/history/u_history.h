#pragma once

#include "task/u_task_history.h"
#include "task/u_undo.h"
#include "task/u_undo_check.h"

#include <QStringList>
#include <QWidget>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeView;
class TfrmResult;
class THistoryListModel;
template <typename TRequest, typename TResult>
class TLatestRequestThread;

// The history window "任务历史": every task log folder, newest first, read
// on a worker thread. A task's results open in the result window; a replace
// task can be undone (after a check on a worker thread and a question), and
// a task log folder deleted or opened in the file manager.
class TfrmHistory : public QWidget, public ITaskView
{
    Q_OBJECT

public:
    // `result` shows a task's results; `logsFolder` holds the task log
    // folders (FilePlaces()' logs folder when empty).
    explicit TfrmHistory(TfrmResult* result, std::string logsFolder = {}, QWidget* parent = nullptr);
    // Stops the threads at hand and waits for them.
    ~TfrmHistory() override;

    void SetLogsFolder(std::string folder) { m_logsFolder = std::move(folder); }
    // Reads the list again, on the worker thread; the list shows it when it
    // is read.
    void Refresh();
    THistoryListModel* Model() const { return m_model; }
    // A check, an undo or a deletion is under way.
    bool Busy() const { return m_busy; }
    // The list has been read since the last Refresh.
    bool ListRead() const { return m_listRead; }

    // ITaskView, for the undo's progress.
    void SetProgressMax(std::int32_t value) override;
    void SetProgressPosition(std::int32_t value) override;
    void AddResultRows(std::vector<TResultRecord>&) override {}

    QLabel* lblFilter;
    QLineEdit* edtFilter;
    QPushButton* btnRefresh;
    QTreeView* lvwTasks;
    QProgressBar* pgrProgress;
    QLabel* lblStatus;
    QPushButton* btnViewResults;
    QPushButton* btnUndo;
    QPushButton* btnDelete;
    QPushButton* btnOpenFolder;
    QPushButton* btnClose;

    void edtFilterChange();
    void lvwTasksSelectItem();
    void btnViewResultsClick();
    void btnUndoClick();
    void btnDeleteClick();
    void btnOpenFolderClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct TUndoRequest
    {
        std::vector<TTaskHistoryEntry> tasks; // newest first
        std::vector<TTaskHistoryEntry> history;
    };
    using TViewed = std::pair<TTaskHistoryEntry, std::vector<TUndoFileOutcome>>;

    std::vector<const TTaskHistoryEntry*> Selected() const;
    void ShowList(std::vector<TTaskHistoryEntry>& entries);
    void ShowViewed(TViewed& viewed);
    void Checked(std::vector<TUndoCheck>& checks);
    void StartNextUndo();
    void UndoCompleted();
    void Deleted(std::vector<std::string>& errors);
    void SetBusy(bool busy);
    void ShowCount();

    TfrmResult* m_result;
    std::string m_logsFolder;
    THistoryListModel* m_model;
    bool m_busy = false;
    bool m_listRead = false;
    bool m_placed = false;
    std::vector<std::string> m_keepSelected; // folders selected before a refresh

    std::unique_ptr<TLatestRequestThread<std::string, std::vector<TTaskHistoryEntry>>> m_lister;
    std::unique_ptr<TLatestRequestThread<TTaskHistoryEntry, TViewed>> m_viewer;
    std::unique_ptr<TLatestRequestThread<TUndoRequest, std::vector<TUndoCheck>>> m_checker;
    std::unique_ptr<TLatestRequestThread<std::vector<std::string>, std::vector<std::string>>> m_deleter;

    // The undos to run, newest first, the one that runs, and what the
    // finished ones said.
    std::vector<TTaskHistoryEntry> m_undoQueue;
    std::unique_ptr<TThreadUndo> m_undo;
    QString m_undoTask; // the start time of the task being undone
    std::uint32_t m_undoStart = 0;
    QStringList m_undoSummaries;
    bool m_undoWhole = true;
};
