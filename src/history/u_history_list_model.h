#pragma once

#include "task/u_task_history.h"

#include <QAbstractTableModel>

#include <string>
#include <vector>

// The tasks behind lvwTasks, newest first: those that the filter lets
// through, of all that were read.
class THistoryListModel final : public QAbstractTableModel
{
public:
    using QAbstractTableModel::QAbstractTableModel;

    enum TColumn {
        colStarted,
        colMode,
        colFolder,
        colTexts,
        colOptions,
        colCounts,
        colElapsed,
        colState,
        colNote,
        colCount
    };

    void SetEntries(std::vector<TTaskHistoryEntry> entries);
    // Shows only the tasks whose folder, texts or name hold `filter`.
    void SetFilter(const std::string& filter);
    const TTaskHistoryEntry& Entry(int row) const { return m_entries[m_shown[static_cast<std::size_t>(row)]]; }
    // Every task read, also those the filter hides, newest first.
    const std::vector<TTaskHistoryEntry>& Entries() const { return m_entries; }
    // The row of the task in `folder`, or -1 when it is not shown.
    int RowOf(const std::string& folder) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void Select();

    std::vector<TTaskHistoryEntry> m_entries;
    std::vector<std::size_t> m_shown;
    std::string m_filter;
};

// The texts that a row shows, for its cells and elsewhere.
QString HistoryStartText(const TTaskHistoryEntry& entry);
QString HistoryFolderText(const TTaskHistoryEntry& entry);
QString HistoryTextsText(const TTaskHistoryEntry& entry);
QString HistoryOptionsText(const TTaskHistoryEntry& entry);
