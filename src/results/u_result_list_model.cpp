/*
 * Presents the result rows as a flat table whose columns depend on the mode: six for a replace,
 * five for a find, none otherwise. In a preview, each successful row gets a tick box in the
 * caption column. Ticks are kept as a default (`all`) plus the set of row numbers flipped from it,
 * keyed by the number shown rather than the position, so ticking all or inverting costs nothing
 * per row, and Clear, which leaves them alone, keeps them across page reloads. Every change of the
 * ticks calls the TicksChanged callback; a row with an undo outcome shows that outcome and reason
 * instead of the task's.
 */
#include "u_result_list_model.h"

#include "gui/tuvik_window.h"
#include "task/u_task_log.h"

#include <QApplication>
#include <QColor>
#include <QStyle>

#include <algorithm>

namespace {

// Indexed by column number; headerData reads it only for sections below columnCount.
const char* const kCaptions[] = {"", "序号", "处理结果", "文件编码", "文件名", "失败原因"};
// Left-aligned columns; the others are centred.
bool LeftAligned(int column)
{
    return column == TResultListModel::colCaption || column == TResultListModel::colFileName;
}

QString OutcomeText(TResultOutcome outcome)
{
    return QString::fromUtf8(ResultOutcomeText(outcome));
}

// The undo result file says "失败" as every result file does; the list,
// beside the task's own outcome, says what failed.
QString UndoOutcomeText(TResultOutcome outcome)
{
    return outcome == TResultOutcome::Failure ? QStringLiteral("恢复失败") : OutcomeText(outcome);
}

} // namespace

void TResultListModel::SetMode(int mode)
{
    beginResetModel();
    m_mode = mode;
    m_rows.clear();
    m_preview = false;
    m_ticks = TPreviewTicks{};
    endResetModel();
}

void TResultListModel::SetPreview(bool preview)
{
    beginResetModel();
    m_preview = preview;
    m_ticks = TPreviewTicks{};
    endResetModel();
    TicksChanged();
}

bool TResultListModel::Tickable(int row) const
{
    // Only rows that succeeded in a preview can be ticked; failures and rows out of range never
    // can.
    return m_preview && row >= 0 && row < rowCount() && Row(row).outcome == TResultOutcome::Success;
}

bool TResultListModel::Ticked(int row) const
{
    // The number column's text is parsed as the key; text that is not a number parses as 0.
    return Tickable(row) && m_ticks.Ticked(Row(row).number.toInt());
}

void TResultListModel::SetTicked(int row, bool ticked)
{
    // Returning early when nothing would change keeps the flipped set correct: it toggles a
    // number, so a repeated call would undo itself.
    if (!Tickable(row) || Ticked(row) == ticked)
        return;
    const std::int32_t number = Row(row).number.toInt();
    // erase returns how many it removed: with all ticked, unticking row 7 adds 7 to flipped, and
    // ticking it again removes 7.
    if (!m_ticks.flipped.erase(number))
        m_ticks.flipped.insert(number);
    emit dataChanged(index(row, colCaption), index(row, colCaption), {Qt::CheckStateRole});
    TicksChanged();
}

void TResultListModel::TickAll(bool ticked)
{
    // A fresh default with no exceptions, so every row, loaded or not, takes the new state.
    m_ticks = TPreviewTicks{ticked, {}};
    if (!m_rows.empty())
        emit dataChanged(index(0, colCaption), index(rowCount() - 1, colCaption), {Qt::CheckStateRole});
    TicksChanged();
}

void TResultListModel::InvertTicks()
{
    // The flipped numbers stay exceptions, so every row inverts: all false with {3, 5} ticks just
    // 3 and 5; after this, everything but 3 and 5.
    m_ticks.all = !m_ticks.all;
    if (!m_rows.empty())
        emit dataChanged(index(0, colCaption), index(rowCount() - 1, colCaption), {Qt::CheckStateRole});
    TicksChanged();
}

std::int32_t TResultListModel::TickedCount(std::int32_t tickable) const
{
    const auto flipped = static_cast<std::int32_t>(m_ticks.flipped.size());
    // `tickable` comes from the caller: all ticked with 40 tickable and 3 flipped gives 37; the
    // max keeps it at 0 when more numbers are flipped than the caller counts.
    return m_ticks.all ? std::max(tickable - flipped, 0) : flipped;
}

void TResultListModel::TicksChanged()
{
    if (m_ticksChanged)
        m_ticksChanged();
}

Qt::ItemFlags TResultListModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() == colCaption && Tickable(index.row()))
        flags |= Qt::ItemIsUserCheckable;
    return flags;
}

bool TResultListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // Only a check-state edit of a tickable caption cell is accepted; any state other than
    // Checked, partial included, unticks.
    if (role != Qt::CheckStateRole || !index.isValid() || index.column() != colCaption || !Tickable(index.row()))
        return false;
    SetTicked(index.row(), value.value<Qt::CheckState>() == Qt::Checked);
    return true;
}

void TResultListModel::Clear()
{
    // With no rows there is nothing to reset, and no modelReset reaches the window's selection
    // handler.
    if (m_rows.empty())
        return;
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

void TResultListModel::Append(std::vector<TResultRow>&& rows)
{
    // An empty batch would give beginInsertRows a last row before its first, so it is skipped.
    if (rows.empty())
        return;
    const int first = static_cast<int>(m_rows.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
}

void TResultListModel::UpdateRows(const std::function<void(TResultRow&)>& update)
{
    for (TResultRow& row : m_rows)
        update(row);
    // The update may touch any field of any row, so the whole table is reported changed.
    if (!m_rows.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

int TResultListModel::rowCount(const QModelIndex& parent) const
{
    // Rows have no children: any valid parent has none.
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
    const int column = index.column();
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(
            Qt::Alignment(LeftAligned(column) ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter));
    const TResultRow& row = Row(index.row());
    const bool undone = row.undoOutcome.has_value();
    // Once an undo has an outcome for the row, its reason replaces the task's in the reason column
    // and the tooltip.
    const QString& reason = undone ? row.undoReason : row.reason;
    switch (role) {
    case Qt::CheckStateRole:
        if (column == colCaption && Tickable(index.row()))
            return Ticked(index.row()) ? Qt::Checked : Qt::Unchecked;
        return {};
    case Qt::DisplayRole:
        switch (column) {
        case colNumber: return row.number;
        case colResult:
            // A preview changes nothing yet: a row says what a replace would do.
            if (m_preview && !row.Failed())
                return row.replacements >= 0 ? QStringLiteral("替换%1处").arg(row.replacements)
                                             : QStringLiteral("可替换");
            // A failed row shows its real outcome even in a preview, and an undo's outcome takes
            // the place of the task's.
            return undone ? UndoOutcomeText(*row.undoOutcome) : OutcomeText(row.outcome);
        case colEncoding: return row.encoding;
        case colFileName: return DisplayPath(row.path);
        case colReason: return reason;
        default: return {};
        }
    case Qt::ForegroundRole:
        // Dark red reads as text on light and dark rows alike; the icon tells
        // the rows apart without colour.
        return row.Failed() ? QVariant(QColor(176, 0, 32)) : QVariant();
    case Qt::DecorationRole:
        if (column == colResult && row.Failed())
            return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
        return {};
    case Qt::ToolTipRole: {
        QString tip;
        if (column == colFileName)
            tip = DisplayPath(row.path);
        if (column == colResult && undone)
            tip = QStringLiteral("替换：%1；撤销：%2").arg(OutcomeText(row.outcome), UndoOutcomeText(*row.undoOutcome));
        if (!reason.isEmpty())
            tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + reason;
        return tip.isEmpty() ? QVariant() : QVariant(tip);
    }
    default: return {};
    }
}

QVariant TResultListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal headers within the current columns have text, so a find never reads the
    // reason caption.
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount())
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromUtf8(kCaptions[section]);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(
            Qt::Alignment(LeftAligned(section) ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter));
    return {};
}
