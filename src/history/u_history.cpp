/*
 * The history window's flow runs through four worker threads: the lister reads the list, the
 * viewer reads a task's undo outcomes, the checker checks which files an undo can restore, and the
 * deleter removes log folders. Each hands its result back through a Guarded callback to ShowList,
 * ShowViewed, Checked or Deleted. An undo goes from btnUndoClick to the checker, to a question in
 * Checked, and then through StartNextUndo, one TThreadUndo at a time, with UndoCompleted queueing
 * the next. m_busy is set for a check, an undo run or a deletion; while it is set the undo and
 * delete buttons stay disabled and the status line keeps the running step's text.
 */
#include "u_history.h"

#include "common/tuvik_latest_thread.h"
#include "common/tuvik_places.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_window.h"
#include "results/u_result.h"
#include "u_history_list_model.h"

#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

TMessageRequest Question(const QString& text)
{
    // No is the default button, so Enter alone never confirms an undo or a deletion.
    TMessageRequest request = MessageRequest(text, QMessageBox::Warning, QStringLiteral("警告"));
    request.buttons = QMessageBox::Yes | QMessageBox::No;
    request.defaultButton = QMessageBox::No;
    return request;
}

QString Text(const std::string& text)
{
    return QString::fromUtf8(text);
}

QPushButton* BottomButton(QWidget* parent, const char* name, const QString& caption, int width)
{
    // The place is left to the layout; the fixed size policy keeps the layout from stretching the
    // button.
    QPushButton* button = MakeButton(parent, name, caption, 0, 0, width, 30);
    button->setMinimumSize(button->size());
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

} // namespace

TfrmHistory::TfrmHistory(TfrmResult* result, std::string logsFolder, QWidget* parent)
    : QWidget(parent)
    , m_result(result)
    , m_logsFolder(logsFolder.empty() ? FilePlaces().logsFolder : std::move(logsFolder))
{
    setObjectName(QStringLiteral("frmHistory"));
    // The window flag makes this a top-level window even when it has a parent.
    setWindowFlag(Qt::Window);
    setWindowTitle(QStringLiteral("任务历史"));
    resize(1080, 560);

    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    lblFilter = MakeLabel(this, "lblFilter", QStringLiteral("筛选(&I)："), 0, 0);
    edtFilter = MakeEdit(this, "edtFilter", 0, 0, 400, 26);
    edtFilter->setPlaceholderText(QStringLiteral("按文件夹或查找、替换的文字筛选"));
    edtFilter->setClearButtonEnabled(true);
    lblFilter->setBuddy(edtFilter);
    btnRefresh = BottomButton(this, "btnRefresh", QStringLiteral("刷新(&R)"), 90);
    top->addWidget(lblFilter);
    top->addWidget(edtFilter, 1);
    top->addWidget(btnRefresh);
    layout->addLayout(top);

    m_model = new THistoryListModel(this);
    lvwTasks = new QTreeView(this);
    lvwTasks->setObjectName(QStringLiteral("lvwTasks"));
    lvwTasks->setModel(m_model);
    lvwTasks->setRootIsDecorated(false);
    lvwTasks->setItemsExpandable(false);
    lvwTasks->setUniformRowHeights(true);
    lvwTasks->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several replace tasks can be undone in one step, newest first.
    lvwTasks->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvwTasks->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvwTasks->setTextElideMode(Qt::ElideMiddle);
    // The state stays in view beside the rest; the note takes what is left.
    // The start time and the mode are whole at any font size.
    const QFontMetrics metrics = lvwTasks->fontMetrics();
    // Each width is the sample text plus 16 pixels of padding, and never less than 140 or 45
    // pixels.
    const int timeWidth = std::max(140, metrics.horizontalAdvance(QStringLiteral("2026-12-31 23:59:59")) + 16);
    const int modeWidth = std::max(45, metrics.horizontalAdvance(QStringLiteral("预览转换编码")) + 16);
    // The loop below reads this array up to THistoryListModel::colCount, so the array must hold at
    // least that many widths.
    const int widths[] = {timeWidth, modeWidth, 200, 150, 150, 100, 70, 70, 200};
    for (int column = 0; column < THistoryListModel::colCount; ++column)
        lvwTasks->setColumnWidth(column, widths[column]);
    layout->addWidget(lvwTasks, 1);

    auto* status = new QHBoxLayout;
    lblStatus = MakeLabel(this, "lblStatus", QString(), 0, 0);
    pgrProgress = new QProgressBar(this);
    pgrProgress->setObjectName(QStringLiteral("pgrProgress"));
    pgrProgress->setTextVisible(false);
    // The bar is shown only by SetBusy(true).
    pgrProgress->hide();
    status->addWidget(lblStatus, 1);
    status->addWidget(pgrProgress, 1);
    layout->addLayout(status);

    auto* bottom = new QHBoxLayout;
    btnViewResults = BottomButton(this, "btnViewResults", QStringLiteral("查看结果(&V)"), 110);
    btnUndo = BottomButton(this, "btnUndo", QStringLiteral("撤销替换(&U)"), 110);
    btnDelete = BottomButton(this, "btnDelete", QStringLiteral("删除(&D)"), 90);
    btnOpenFolder = BottomButton(this, "btnOpenFolder", QStringLiteral("打开文件夹(&O)"), 120);
    btnClose = BottomButton(this, "btnClose", QStringLiteral("关闭(&C)"), 90);
    for (QPushButton* button : {btnViewResults, btnUndo, btnDelete, btnOpenFolder})
        bottom->addWidget(button);
    bottom->addStretch(1);
    bottom->addWidget(btnClose);
    layout->addLayout(bottom);

    const std::pair<QPushButton*, void (TfrmHistory::*)()> handlers[] = {
        {btnViewResults, &TfrmHistory::btnViewResultsClick},
        {btnUndo, &TfrmHistory::btnUndoClick},
        {btnDelete, &TfrmHistory::btnDeleteClick},
        {btnOpenFolder, &TfrmHistory::btnOpenFolderClick},
        {btnRefresh, &TfrmHistory::Refresh},
    };
    // Each button runs its member function through the pointer; the init-capture copies the
    // structured binding into the lambda.
    for (const auto& [button, handler] : handlers)
        connect(button, &QPushButton::clicked, this, Guarded([this, handler = handler](bool) { (this->*handler)(); }));
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
    connect(edtFilter, &QLineEdit::textChanged, this, Guarded([this](const QString&) { edtFilterChange(); }));
    connect(lvwTasks->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            Guarded([this](auto&&...) { lvwTasksSelectItem(); }));
    // A model reset can clear the selection, so the button states are worked out again after it.
    connect(m_model, &QAbstractItemModel::modelReset, this, Guarded([this](auto&&...) { lvwTasksSelectItem(); }));
    connect(lvwTasks, &QTreeView::doubleClicked, this, Guarded([this](const QModelIndex&) { btnViewResultsClick(); }));

    // The workers only read and write files; what they found is shown here,
    // on the main thread.
    m_lister = std::make_unique<TLatestRequestThread<std::string, std::vector<TTaskHistoryEntry>>>(
        [](std::string& folder, std::stop_token stop) {
            return std::optional<std::vector<TTaskHistoryEntry>>(ListTaskHistory(folder, stop));
        },
        Guarded([this](std::vector<TTaskHistoryEntry>& entries) { ShowList(entries); }));
    m_viewer = std::make_unique<TLatestRequestThread<TTaskHistoryEntry, TViewed>>(
        [](TTaskHistoryEntry& entry, std::stop_token) {
            // The viewer ignores the stop token; the entry is paired with the outcomes read for
            // it.
            return std::optional<TViewed>(TViewed{entry, ReadUndoOutcomes(entry)});
        },
        Guarded([this](TViewed& viewed) { ShowViewed(viewed); }));
    m_checker = std::make_unique<TLatestRequestThread<TUndoRequest, std::vector<TUndoCheck>>>(
        [](TUndoRequest& request, std::stop_token stop) {
            return std::optional<std::vector<TUndoCheck>>(CheckUndos(request.tasks, request.history, stop));
        },
        Guarded([this](std::vector<TUndoCheck>& checks) { Checked(checks); }));
    m_deleter = std::make_unique<TLatestRequestThread<std::vector<std::string>, std::vector<std::string>>>(
        [](std::vector<std::string>& folders, std::stop_token) {
            std::vector<std::string> errors;
            // A failing folder does not stop the rest; only the exceptions' messages are
            // collected.
            for (const std::string& folder : folders) {
                try {
                    DeleteTaskLogFolder(folder);
                } catch (const std::exception& error) {
                    errors.push_back(error.what());
                }
            }
            return std::optional<std::vector<std::string>>(std::move(errors));
        },
        Guarded([this](std::vector<std::string>& errors) { Deleted(errors); }));
    // With nothing selected yet, every button that needs a selection starts disabled.
    lvwTasksSelectItem();
}

TfrmHistory::~TfrmHistory()
{
    // Nothing that the threads still hand over may reach this window.
    m_lister->Detach();
    m_viewer->Detach();
    m_checker->Detach();
    m_deleter->Detach();
    if (m_undo) {
        m_undo->DetachView();
        m_undo->RequestStop();
    }
}

void TfrmHistory::showEvent(QShowEvent* event)
{
    // The window is centred only on its first show; a later show keeps the place that the user
    // left it at.
    if (!m_placed) {
        CentreOnScreen(this);
        m_placed = true;
    }
    QWidget::showEvent(event);
    // Every show reads the list again.
    Refresh();
}

void TfrmHistory::Refresh()
{
    m_listRead = false;
    // The selection is remembered by folder, because rows change when the list is read again.
    m_keepSelected.clear();
    for (const TTaskHistoryEntry* entry : Selected())
        m_keepSelected.push_back(entry->folder);
    lblStatus->setText(QStringLiteral("正在读取任务历史……"));
    m_lister->Request(m_logsFolder);
}

void TfrmHistory::ShowList(std::vector<TTaskHistoryEntry>& entries)
{
    m_model->SetEntries(std::move(entries));
    // A folder that is no longer in the model gives a row below zero and is skipped.
    for (const std::string& folder : m_keepSelected) {
        const int row = m_model->RowOf(folder);
        if (row >= 0)
            lvwTasks->selectionModel()->select(m_model->index(row, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    m_listRead = true;
    ShowCount();
}

void TfrmHistory::ShowCount()
{
    // While a step runs, the status line keeps that step's text; SetBusy(false) shows the count.
    if (m_busy)
        return;
    const int shown = m_model->rowCount();
    const int all = static_cast<int>(m_model->Entries().size());
    // With 12 of 30 tasks left by the filter the label reads 显示 12 个任务，共 30 个; with no filter it
    // reads 共 30 个任务.
    lblStatus->setText(shown == all ? QStringLiteral("共 %1 个任务").arg(all)
                                    : QStringLiteral("显示 %1 个任务，共 %2 个").arg(shown).arg(all));
}

void TfrmHistory::edtFilterChange()
{
    m_model->SetFilter(edtFilter->text().toStdString());
    ShowCount();
}

std::vector<const TTaskHistoryEntry*> TfrmHistory::Selected() const
{
    std::vector<const TTaskHistoryEntry*> selected;
    // The pointers point into the model's entries; they hold only until the model gets new
    // entries, so callers copy what must outlive that.
    for (const QModelIndex& index : lvwTasks->selectionModel()->selectedRows())
        selected.push_back(&m_model->Entry(index.row()));
    // Newest first, as the list shows them.
    std::sort(selected.begin(), selected.end(), [](auto* a, auto* b) { return a->name > b->name; });
    return selected;
}

void TfrmHistory::lvwTasksSelectItem()
{
    const std::vector<const TTaskHistoryEntry*> selected = Selected();
    // Viewing and opening need exactly one row; undo needs every selected task to be undoable;
    // deletion needs any selection.
    const bool one = selected.size() == 1;
    btnViewResults->setEnabled(one);
    btnOpenFolder->setEnabled(one);
    const bool canUndo = !selected.empty()
        && std::all_of(selected.begin(), selected.end(),
                       [](const TTaskHistoryEntry* entry) { return CanUndoTask(*entry); });
    btnUndo->setEnabled(!m_busy && canUndo);
    btnDelete->setEnabled(!m_busy && !selected.empty());
}

void TfrmHistory::SetBusy(bool busy)
{
    m_busy = busy;
    pgrProgress->setVisible(busy);
    if (!busy)
        ShowCount();
    lvwTasksSelectItem();
}

void TfrmHistory::btnViewResultsClick()
{
    const std::vector<const TTaskHistoryEntry*> selected = Selected();
    // Without a result window nothing is viewed.
    if (selected.size() != 1 || !m_result)
        return;
    // The undos' result files are read on the worker thread.
    m_viewer->Request(*selected.front());
}

void TfrmHistory::ShowViewed(TViewed& viewed)
{
    const TTaskHistoryEntry& task = viewed.first;
    // The result window's state is checked when the outcomes arrive, not at the click.
    if (m_result->Busy()) {
        ShowMessage(this,
                    MessageRequest(QStringLiteral("结果窗口中的任务还在进行，请等它结束后再查看。"),
                                   QMessageBox::Information));
        return;
    }
    m_result->setWindowTitle(QStringLiteral("查看结果 - %1").arg(HistoryStartText(task)));
    m_result->ViewTask(task, viewed.second);
    ShowInFront(m_result);
}

void TfrmHistory::btnOpenFolderClick()
{
    const std::vector<const TTaskHistoryEntry*> selected = Selected();
    if (selected.size() == 1)
        OpenTaskLogFolder(this, QFile::decodeName(QByteArray::fromStdString(selected.front()->folder)));
}

void TfrmHistory::btnUndoClick()
{
    const std::vector<const TTaskHistoryEntry*> selected = Selected();
    // The same rules as the undo button's enabled state, checked again here.
    if (m_busy || selected.empty()
        || !std::all_of(selected.begin(), selected.end(), [](auto* entry) { return CanUndoTask(*entry); }))
        return;
    TUndoRequest request;
    // The entries are copied because the worker must not hold pointers into the model.
    for (const TTaskHistoryEntry* entry : selected)
        request.tasks.push_back(*entry);
    request.history = m_model->Entries();
    SetBusy(true);
    pgrProgress->setRange(0, 0); // busy, without an end known
    lblStatus->setText(QStringLiteral("正在检查哪些文件可以恢复……"));
    m_checker->Request(std::move(request));
}

void TfrmHistory::Checked(std::vector<TUndoCheck>& checks)
{
    QString text;
    QStringList errors;
    m_undoQueue.clear();
    for (const TUndoCheck& check : checks) {
        const TTaskHistoryEntry* entry = nullptr;
        // The search keeps the last match; entry stays null when the folder is no longer in the
        // list.
        for (const TTaskHistoryEntry& known : m_model->Entries())
            if (known.folder == check.taskLogFolder)
                entry = &known;
        const QString name = entry ? HistoryStartText(*entry) : Text(check.taskLogFolder);
        // A task whose check failed is only named among the errors; it is not queued.
        if (!check.error.empty()) {
            errors << QStringLiteral("任务 %1：%2").arg(name, Text(check.error));
            continue;
        }
        if (entry)
            m_undoQueue.push_back(*entry);
        // The lines break with a lone CR, as the message box texts do.
        text += QStringLiteral("任务 %1（%2）：\r%3\r\r")
                    .arg(name, entry ? HistoryTextsText(*entry) : QString(), Text(BuildUndoCheckText(check)));
    }
    // When no task can be undone, only the errors are shown and the busy state ends.
    if (m_undoQueue.empty()) {
        SetBusy(false);
        ShowMessage(this, MessageRequest(errors.join(QStringLiteral("\r")), QMessageBox::Warning));
        return;
    }
    if (!errors.isEmpty())
        text += QStringLiteral("这些任务不能撤销：\r") + errors.join(QStringLiteral("\r")) + QStringLiteral("\r\r");
    text += m_undoQueue.size() > 1
        ? QStringLiteral("确定要撤销这些替换任务吗？从最新的开始撤销，仍保持替换后内容的文件将恢复为替换前的内容。")
        : QStringLiteral("确定要撤销这个替换任务吗？仍保持替换后内容的文件将恢复为替换前的内容。");
    // Any answer but Yes empties the queue, so nothing is undone.
    if (ShowMessage(this, Question(text)) != QMessageBox::Yes) {
        m_undoQueue.clear();
        SetBusy(false);
        return;
    }
    m_undoSummaries.clear();
    // m_undoWhole starts true for this run; any undo that does not end whole clears it.
    m_undoWhole = true;
    StartNextUndo();
}

void TfrmHistory::StartNextUndo()
{
    // With the queue empty, all summaries are shown together, as information only if every undo
    // was whole, and the list is read again.
    if (m_undoQueue.empty()) {
        SetBusy(false);
        ShowMessage(this,
                    MessageRequest(m_undoSummaries.join(QStringLiteral("\r\r")),
                                   m_undoWhole ? QMessageBox::Information : QMessageBox::Warning));
        Refresh();
        return;
    }
    // The task is copied before the erase, which would leave a reference to the front dangling.
    const TTaskHistoryEntry task = m_undoQueue.front();
    m_undoQueue.erase(m_undoQueue.begin());
    m_undoTask = HistoryStartText(task);
    lblStatus->setText(QStringLiteral("正在撤销任务 %1……").arg(HistoryStartText(task)));
    pgrProgress->setRange(0, 100);
    pgrProgress->setValue(0);
    // The previous undo stops reporting to this window before its object is replaced and
    // destroyed.
    if (m_undo)
        m_undo->DetachView();
    // The same undo as the result window's.
    m_undo = std::make_unique<TThreadUndo>(task.folder);
    m_undo->SetView(this);
    // Only Yes lets the undo go on with the room that the question names.
    m_undo->SetRoomQuestionCallBack([this](std::uint64_t needed, std::uint64_t free) {
        return ShowMessage(this, Question(Text(BuildRoomQuestion(true, m_logsFolder, needed, free))))
            == QMessageBox::Yes;
    });
    m_undo->SetCheckCompletedCallBack(Guarded([this] { UndoCompleted(); }));
    m_undo->Start();
    // The start time is taken right after Start and is used for the elapsed time in UndoCompleted.
    m_undoStart = MonotonicMilliseconds();
}

void TfrmHistory::UndoCompleted()
{
    // Calls before the undo has finished are ignored.
    if (!m_undo || !m_undo->IsFinished())
        return;
    const std::int32_t elapsed = ElapsedMilliseconds(m_undoStart, MonotonicMilliseconds());
    const TUndoCounts counts = m_undo->Counts();
    QString summary = QStringLiteral("任务 %1：").arg(m_undoTask)
        + Text(BuildUndoSummaryText(m_undo->StopRequested(), counts, elapsed, m_undo->Error(),
                                    m_undo->JournalDamage()));
    if (!m_undo->ResultFile().empty())
        summary += QStringLiteral("\r每个文件的撤销结果记录在文件：\r")
            + QFile::decodeName(QByteArray::fromStdString(m_undo->ResultFile()));
    m_undoSummaries << summary;
    // Once false, m_undoWhole stays false for the rest of the run: an undo with any changed,
    // failed or unreadable file, an error or a stop leaves the final message a warning.
    m_undoWhole = m_undoWhole && m_undo->Error().empty() && !m_undo->StopRequested() && counts.failed == 0
        && counts.changed == 0 && counts.unreadable == 0;
    // A room question answered No stops the undos that wait too.
    if (m_undo->StopRequested())
        m_undoQueue.clear();
    // This runs inside the undo thread's last call: the thread object goes
    // only once the call has returned.
    QMetaObject::invokeMethod(this, Guarded([this] { StartNextUndo(); }), Qt::QueuedConnection);
}

void TfrmHistory::SetProgressMax(std::int32_t value)
{
    // A maximum of 0 would turn the bar into a busy indicator, so it is kept at least 1.
    pgrProgress->setMaximum(std::max(value, 1));
}

void TfrmHistory::SetProgressPosition(std::int32_t value)
{
    // Positions past the maximum are shown as the maximum.
    pgrProgress->setValue(std::min(value, pgrProgress->maximum()));
}

void TfrmHistory::btnDeleteClick()
{
    const std::vector<const TTaskHistoryEntry*> selected = Selected();
    if (m_busy || selected.empty())
        return;
    // A folder that must stay is named with its reason before anything is
    // asked; the worker looks again before it deletes.
    std::vector<const TTaskHistoryEntry*> deletable;
    QStringList refused;
    for (const TTaskHistoryEntry* entry : selected) {
        // An empty refusal means that the task may be deleted.
        const std::string refusal = TaskDeleteRefusal(*entry);
        if (refusal.empty())
            deletable.push_back(entry);
        else
            refused << QStringLiteral("任务 %1：%2").arg(HistoryStartText(*entry), Text(refusal));
    }
    // When every selected task is refused, only the reasons are shown and nothing is asked.
    if (deletable.empty()) {
        ShowMessage(this,
                    MessageRequest(QStringLiteral("不能删除：\r") + refused.join(QStringLiteral("\r")),
                                   QMessageBox::Warning));
        return;
    }
    // One task is named with its folder's path; several are given only by their count.
    QString text = deletable.size() == 1
        ? QStringLiteral(
              "确定要删除任务 %1 的日志文件夹吗？\r%2\r其中的结果页和撤销记录都会删除，删除后不能再查看或撤销这个任务。")
              .arg(HistoryStartText(*deletable.front()),
                   QFile::decodeName(QByteArray::fromStdString(deletable.front()->folder)))
        : QStringLiteral(
              "确定要删除选中的 %1 个任务的日志文件夹吗？\r其中的结果页和撤销记录都会删除，删除后不能再查看或撤销这些任务。")
              .arg(deletable.size());
    if (!refused.isEmpty())
        text += QStringLiteral("\r\r这些任务不能删除，会保留：\r") + refused.join(QStringLiteral("\r"));
    if (ShowMessage(this, Question(text)) != QMessageBox::Yes)
        return;
    // The folders are copied for the worker, since the entries can change while it runs.
    std::vector<std::string> folders;
    for (const TTaskHistoryEntry* entry : deletable)
        folders.push_back(entry->folder);
    SetBusy(true);
    pgrProgress->setRange(0, 0);
    lblStatus->setText(QStringLiteral("正在删除……"));
    m_deleter->Request(std::move(folders));
}

void TfrmHistory::Deleted(std::vector<std::string>& errors)
{
    // The list is read again whether or not some deletions failed; the failures are shown after
    // that.
    SetBusy(false);
    Refresh();
    if (errors.empty())
        return;
    QStringList lines;
    for (const std::string& error : errors)
        lines << Text(error);
    ShowMessage(this,
                MessageRequest(QStringLiteral("以下任务日志文件夹没有删除：\r") + lines.join(QStringLiteral("\r")),
                               QMessageBox::Warning));
}
