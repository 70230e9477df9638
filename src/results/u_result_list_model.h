#pragma once

#include "task/u_task.h"

#include <QAbstractTableModel>

#include <string>
#include <vector>

// One row of the result list.
struct TResultRow
{
    QString number;
    QString result;
    QString encoding;
    std::string path; // the file's bytes; shown decoded, opened as they are
    QString reason;
};

// The rows behind lvwFileList. The first column never shows text; replace
// mode has the failure reason as a sixth column.
class TResultListModel final : public QAbstractTableModel
{
public:
    using QAbstractTableModel::QAbstractTableModel;

    // Rebuilds the columns for a mode; pmFind / pmReplace. No columns with 0.
    void SetMode(int mode);
    void Clear();
    void Append(std::vector<TResultRow>&& rows);
    const TResultRow& Row(int row) const { return m_rows[static_cast<std::size_t>(row)]; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    int m_mode = 0;
    std::vector<TResultRow> m_rows;
};
