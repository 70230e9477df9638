#include "u_result_list_model.h"

#include <QFile>

namespace {

const char* const kCaptions[] = {"", "序号", "处理结果", "文件编码", "文件名", "失败原因"};
// Left-aligned columns; the others are centred.
bool LeftAligned(int column)
{
    return column == 0 || column == 4;
}

} // namespace

void TResultListModel::SetMode(int mode)
{
    beginResetModel();
    m_mode = mode;
    m_rows.clear();
    endResetModel();
}

void TResultListModel::Clear()
{
    if (m_rows.empty())
        return;
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

void TResultListModel::Append(std::vector<TResultRow>&& rows)
{
    if (rows.empty())
        return;
    const int first = static_cast<int>(m_rows.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
}

int TResultListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int TResultListModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    return m_mode == pmReplace ? 6 : m_mode == pmFind ? 5 : 0;
}

QVariant TResultListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(LeftAligned(index.column()) ? Qt::AlignLeft | Qt::AlignVCenter
                                                                             : Qt::AlignCenter));
    if (role != Qt::DisplayRole)
        return {};
    const TResultRow& row = Row(index.row());
    switch (index.column()) {
    case 1: return row.number;
    case 2: return row.result;
    case 3: return row.encoding;
    case 4: return QFile::decodeName(QByteArray::fromStdString(row.path));
    case 5: return row.reason;
    default: return {};
    }
}

QVariant TResultListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount())
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromUtf8(kCaptions[section]);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(LeftAligned(section) ? Qt::AlignLeft | Qt::AlignVCenter
                                                                       : Qt::AlignCenter));
    return {};
}
