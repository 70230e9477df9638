/*
 * Presents task history entries as a flat Qt table. SetEntries stores every entry read and
 * SetFilter stores the filter text; each then rebuilds, inside a model reset, the list of indices
 * into the stored entries that HistoryEntryMatches lets through. A view row maps to an entry
 * through that list, so Entry, RowOf and data all work in shown rows, while Entries gives the
 * whole store. The History*Text functions build the cell texts and are reused for tooltips, so a
 * cell and its tip always agree.
 */
#include "u_history_list_model.h"

#include "encoding/tuvik_text_encoding.h"

#include <QColor>
#include <QFile>

namespace {

// Header captions indexed by section. Their order has to follow TColumn, with nine entries for the
// nine columns before colCount, since headerData reads kCaptions[section] directly.
const char* const kCaptions[] = {"开始时间",       "模式", "文件夹", "查找 → 替换", "选项",
                                 "找到/替换/失败", "耗时", "状态",   "备注"};

// A text of the user in one cell: its line breaks and tabs shown, not
// broken on.
QString OneLine(const std::string& text)
{
    // Each line break character becomes its own arrow, so "a\r\nb" shows two arrows between a and
    // b, and the cell stays one row high.
    QString shown = QString::fromUtf8(text);
    shown.replace(QLatin1Char('\n'), QStringLiteral("↵"));
    shown.replace(QLatin1Char('\r'), QStringLiteral("↵"));
    shown.replace(QLatin1Char('\t'), QStringLiteral("→"));
    return shown;
}

// The states that data's ForegroundRole draws in red: an interrupted, failed or partly undone
// task.
bool Troubled(TTaskState state)
{
    return state == TTaskState::Interrupted || state == TTaskState::Failed || state == TTaskState::PartlyUndone;
}

} // namespace

QString HistoryStartText(const TTaskHistoryEntry& entry)
{
    // A zero start time means the record holds none, so the entry's name is shown instead.
    return entry.record.started ? QString::fromStdString(FormatLocalTime(entry.record.started))
                                : QString::fromStdString(entry.name);
}

QString HistoryFolderText(const TTaskHistoryEntry& entry)
{
    // The folder is kept as raw bytes; QFile::decodeName turns them into text with the local file
    // name encoding, and a guessed folder gets a suffix.
    const QString folder = QFile::decodeName(QByteArray::fromStdString(entry.record.request.folder));
    return entry.folderGuessed ? folder + QStringLiteral("（推测）") : folder;
}

QString HistoryTextsText(const TTaskHistoryEntry& entry)
{
    const TTaskRequest& request = entry.record.request;
    // Find tasks show only the find text; replacements show "find → replace".
    if (request.mode != pmReplace)
        return OneLine(request.findText);
    // A conversion leads with its target encoding, and the find and replace pair follows only when
    // a find text was given. For example, find "a" and replace "b" show "→ <target>，a → b".
    if (IsConversion(request)) {
        const QString target = QStringLiteral("→ ")
            + QString::fromStdString(TTuvikTextEncoding::GetEncodingKindName(request.convertTo));
        if (request.findText.empty())
            return target;
        return target + QStringLiteral("，") + OneLine(request.findText) + QStringLiteral(" → ")
            + OneLine(request.replaceText);
    }
    return OneLine(request.findText) + QStringLiteral(" → ") + OneLine(request.replaceText);
}

QString HistoryOptionsText(const TTaskHistoryEntry& entry)
{
    // A missing record gives an empty options cell, instead of options built from its request.
    if (entry.recordStatus == TRecordStatus::Missing)
        return {};
    const TTaskRequest& request = entry.record.request;
    // The masks come first, then the subfolder and case choices, which always appear in one of two
    // forms, then only the options that are on.
    QStringList options{OneLine(request.maskString)};
    options << (request.includeSubFolders ? QStringLiteral("包含子目录") : QStringLiteral("不包含子目录"));
    options << (request.matchCase ? QStringLiteral("区分大小写") : QStringLiteral("不区分大小写"));
    if (request.regex)
        options << QStringLiteral("正则表达式");
    if (request.wholeWord)
        options << QStringLiteral("全字匹配");
    if (request.mode == pmReplace && request.replaceReadOnly)
        options << QStringLiteral("替换只读文件");
    if (request.forcedKind != ekNone)
        options << QStringLiteral("编码：")
                + QString::fromStdString(TTuvikTextEncoding::GetEncodingKindName(request.forcedKind));
    if (!request.excludeNames.empty())
        options << QStringLiteral("排除：") + OneLine(request.excludeNames);
    if (request.mode == pmReplace && !request.previewFolder.empty()) {
        const std::string& preview = request.previewFolder;
        options << QStringLiteral("来自预览 ")
                + QFile::decodeName(QByteArray::fromStdString(preview.substr(preview.rfind('/') + 1)));
    }
    return options.join(QStringLiteral("，"));
}

void THistoryListModel::SetEntries(std::vector<TTaskHistoryEntry> entries)
{
    // The reset wraps both the new store and the reselection, so views never see m_shown indices
    // that point into the old vector.
    beginResetModel();
    m_entries = std::move(entries);
    Select();
    endResetModel();
}

void THistoryListModel::SetFilter(const std::string& filter)
{
    // An unchanged filter returns early, because a reset would clear the view's current selection
    // for nothing.
    if (filter == m_filter)
        return;
    beginResetModel();
    m_filter = filter;
    Select();
    endResetModel();
}

void THistoryListModel::Select()
{
    // Rebuilt from scratch in store order, so shown rows keep the order in which the entries were
    // given.
    m_shown.clear();
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        if (HistoryEntryMatches(m_entries[i], m_filter))
            m_shown.push_back(i);
}

int THistoryListModel::RowOf(const std::string& folder) const
{
    // Searches shown rows only, comparing the folder exactly. A task hidden by the filter gives -1
    // even though it is still in Entries().
    for (std::size_t row = 0; row < m_shown.size(); ++row)
        if (m_entries[m_shown[row]].folder == folder)
            return static_cast<int>(row);
    return -1;
}

int THistoryListModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: no child index has rows.
    return parent.isValid() ? 0 : static_cast<int>(m_shown.size());
}

int THistoryListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : colCount;
}

QVariant THistoryListModel::data(const QModelIndex& index, int role) const
{
    // Entry does no bounds check, so the row is checked here first; an unknown column falls to
    // each switch's default.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const TTaskHistoryEntry& entry = Entry(index.row());
    const TTaskRecord& record = entry.record;
    const bool replace = record.request.mode == pmReplace;
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case colStarted: return HistoryStartText(entry);
        case colMode:
            if (IsConversion(record.request))
                return record.request.preview ? QStringLiteral("预览转换编码") : QStringLiteral("转换编码");
            return !replace              ? QStringLiteral("查找")
                : record.request.preview ? QStringLiteral("预览替换")
                                         : QStringLiteral("替换");
        case colFolder: return HistoryFolderText(entry);
        case colTexts: return HistoryTextsText(entry);
        case colOptions: return HistoryOptionsText(entry);
        case colCounts:
            if (!replace)
                return QString::number(entry.recordCount);
            // Find tasks show one count; replacements show found/replaced/failed, so 12 found, 10
            // replaced and 2 failed give "12/10/2".
            return QStringLiteral("%1/%2/%3")
                .arg(entry.recordCount)
                .arg(record.counts.replaced)
                .arg(record.counts.failed);
        case colElapsed:
            // Elapsed time is shown only for a record with an end; a record without one leaves the
            // cell empty.
            return record.ended
                ? QString::fromStdString(FormatElapsedSeconds(record.elapsedMilliseconds)) + QStringLiteral("秒")
                : QString();
        case colState: return QString::fromUtf8(TaskStateName(entry.state));
        case colNote: return QString::fromStdString(entry.note);
        default: return {};
        }
    case Qt::ToolTipRole:
        switch (index.column()) {
        case colFolder: return HistoryFolderText(entry);
        case colTexts: return HistoryTextsText(entry);
        case colOptions: return HistoryOptionsText(entry);
        case colNote: return QString::fromStdString(entry.note);
        // The state's tooltip is the record's error text, and there is no tooltip at all when the
        // error is empty.
        case colState: return record.error.empty() ? QVariant() : QVariant(QString::fromStdString(record.error));
        default: return {};
        }
    // Other states keep the view's default colour, since an invalid QVariant sets none.
    case Qt::ForegroundRole: return Troubled(entry.state) ? QVariant(QColor(176, 0, 32)) : QVariant();
    case Qt::TextAlignmentRole:
        // Numeric columns (counts and elapsed time) align right so that digits line up; all others
        // align left.
        return QVariant::fromValue(Qt::Alignment(index.column() == colCounts || index.column() == colElapsed
                                                     ? Qt::AlignRight | Qt::AlignVCenter
                                                     : Qt::AlignLeft | Qt::AlignVCenter));
    default: return {};
    }
}

QVariant THistoryListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Anything but an in-range horizontal display request is refused before kCaptions is indexed,
    // so section never runs past the array.
    if (orientation != Qt::Horizontal || section < 0 || section >= colCount || role != Qt::DisplayRole)
        return {};
    return QString::fromUtf8(kCaptions[section]);
}
