#pragma once

#include "task/u_replace_preview.h"
#include "task/u_task.h"

#include <QAbstractTableModel>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// One row of the result list.
struct TResultRow
{
    QString number;
    TResultOutcome outcome = TResultOutcome::None;
    QString encoding;
    std::string path; // the file's bytes; shown decoded, opened as they are
    QString reason;
    // A preview's: the replacements a replace would make; -1 when not known.
    std::int64_t replacements = -1;
    // After an undo, what it did with the file (TUndoFileOutcome): shown in
    // place of the outcome and the reason. None while the file was not
    // undone.
    std::optional<TResultOutcome> undoOutcome;
    QString undoReason;

    // The file was not put back (changed since, or failed).
    bool UndoFailed() const { return undoOutcome == TResultOutcome::Changed || undoOutcome == TResultOutcome::Failure; }
    // The row stands for a file that was not rewritten, or not put back.
    bool Failed() const { return undoOutcome ? UndoFailed() : outcome == TResultOutcome::Failure; }
};

// The rows behind lvwFileList. The first column never shows text; replace
// mode has the failure reason as a sixth column. Failed rows are marked by
// an icon and a colour, with the reason as their tooltip.
class TResultListModel final : public QAbstractTableModel
{
public:
    using QAbstractTableModel::QAbstractTableModel;

    // Rebuilds the columns for a mode; pmFind / pmReplace. No columns with 0.
    void SetMode(int mode);
    void Clear();
    void Append(std::vector<TResultRow>&& rows);
    const TResultRow& Row(int row) const { return m_rows[static_cast<std::size_t>(row)]; }
    // Lets `update` change every row; shows what it changed.
    void UpdateRows(const std::function<void(TResultRow&)>& update);

    // A preview: a row that a replace could rewrite has a tick box in its
    // first column, ticked until the user says otherwise; the ticks are kept
    // by record number, for every page. SetMode ends it.
    void SetPreview(bool preview);
    bool Preview() const { return m_preview; }
    const TPreviewTicks& Ticks() const { return m_ticks; }
    // Whether the row can be ticked, and whether it is.
    bool Tickable(int row) const;
    bool Ticked(int row) const;
    void SetTicked(int row, bool ticked);
    // Every file of the preview ticked (or none), or each turned round.
    void TickAll(bool ticked);
    void InvertTicks();
    // The ticked files of a preview that offers `tickable` files.
    std::int32_t TickedCount(std::int32_t tickable) const;
    // Called whenever ticks change.
    void SetTicksChanged(std::function<void()> changed) { m_ticksChanged = std::move(changed); }

    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    enum TColumn { colCaption, colNumber, colResult, colEncoding, colFileName, colReason };

private:
    void TicksChanged();

    int m_mode = 0;
    std::vector<TResultRow> m_rows;
    bool m_preview = false;
    TPreviewTicks m_ticks;
    std::function<void()> m_ticksChanged;
};
