#include "u_result.h"

#include "app/tuvik_application.h"
#include "app/tuvik_message.h"
#include "app/tuvik_window.h"
#include "common/tuvik_color.h"
#include "common/tuvik_file.h"
#include "common/tuvik_places.h"
#include "editor/u_text_editor.h"
#include "task/u_task_history.h"
#include "task/u_task_log.h"
#include "task/u_task_run.h"
#include "task/u_undo.h"
#include "u_match_preview.h"
#include "u_result_list_model.h"
#include "u_thread_preview.h"

#include <QCloseEvent>
#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTextCursor>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <ctime>
#include <sys/stat.h>

namespace {

QString DisplayPath(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

QLineEdit* MakeReadOnlyEdit(QWidget* parent, const char* name, int top)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setReadOnly(true);
    edit->setGeometry(80, top, 400, 26);
    return edit;
}

TMessageRequest Message(const QString& text, QMessageBox::Icon icon, const QString& caption = QStringLiteral("消息"))
{
    TMessageRequest request;
    request.caption = caption;
    request.text = text;
    request.icon = icon;
    return request;
}

} // namespace

TfrmResult::TfrmResult(TfrmTextEditor* editor, QDialog* about, QWidget* mainWindow, QWidget* parent)
    : QWidget(parent)
    , m_editor(editor)
    , m_about(about)
    , m_mainWindow(mainWindow)
    , m_logsFolder(FilePlaces().logsFolder)
{
    setObjectName(QStringLiteral("frmResult"));
    setWindowFlag(Qt::Window);
    resize(980, 520);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    pTop = new QWidget(this);
    pTop->setObjectName(QStringLiteral("pTop"));
    pTop->setFixedHeight(110);
    lblOperate = MakeLabel(pTop, "lblOperate", QStringLiteral("当前操作："), 10, 13);
    edtOperate = MakeReadOnlyEdit(pTop, "edtOperate", 8);
    lblDirectory = MakeLabel(pTop, "lblDirectory", QStringLiteral("文件路径："), 10, 46);
    edtDirectory = MakeReadOnlyEdit(pTop, "edtDirectory", 41);
    lblProgress = MakeLabel(pTop, "lblProgress", QStringLiteral("处理进度："), 10, 79);
    pgrProgress = new QProgressBar(pTop);
    pgrProgress->setObjectName(QStringLiteral("pgrProgress"));
    pgrProgress->setGeometry(80, 76, 400, 22);
    pgrProgress->setRange(0, 100);
    pgrProgress->setValue(0);
    pgrProgress->setTextVisible(false);
    layout->addWidget(pTop);

    m_model = new TResultListModel(this);
    lvwFileList = new QTreeView(this);
    lvwFileList->setObjectName(QStringLiteral("lvwFileList"));
    lvwFileList->setModel(m_model);
    lvwFileList->setRootIsDecorated(false);
    lvwFileList->setItemsExpandable(false);
    lvwFileList->setUniformRowHeights(true); // keeps 5000 rows fast
    lvwFileList->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvwFileList->setSelectionMode(QAbstractItemView::SingleSelection);
    lvwFileList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvwFileList->header()->setStretchLastSection(false);
    // Paths keep their start (the folder) and their end (the name) in view.
    lvwFileList->setTextElideMode(Qt::ElideMiddle);
    lvwFileList->installEventFilter(this);
    memPreview = new QPlainTextEdit(this);
    memPreview->setObjectName(QStringLiteral("memPreview"));
    memPreview->setReadOnly(true);
    memPreview->setLineWrapMode(QPlainTextEdit::NoWrap);
    splPreview = new QSplitter(Qt::Vertical, this);
    splPreview->setObjectName(QStringLiteral("splPreview"));
    splPreview->addWidget(lvwFileList);
    splPreview->addWidget(memPreview);
    splPreview->setChildrenCollapsible(false);
    splPreview->setStretchFactor(0, 3);
    splPreview->setStretchFactor(1, 2);
    layout->addWidget(splPreview, 1);

    // The bottom panel is laid out by its texts: the pager text grows with
    // the counts, and every text with the font.
    pBottom = new QWidget(this);
    pBottom->setObjectName(QStringLiteral("pBottom"));
    pBottom->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* bottomRows = new QVBoxLayout(pBottom);
    bottomRows->setContentsMargins(10, 10, 10, 10);
    bottomRows->setSpacing(8);
    m_firstRow = new QHBoxLayout;
    m_firstRow->setSpacing(10);
    m_secondRow = new QHBoxLayout;
    m_secondRow->addStretch(1);
    bottomRows->addLayout(m_firstRow);
    bottomRows->addLayout(m_secondRow);

    // Its width is what is left beside pnlViewLogs; LayOutBottom makes sure
    // that is enough.
    m_pagerRow = new QWidget(pBottom);
    m_pagerRow->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* pager = new QHBoxLayout(m_pagerRow);
    pager->setContentsMargins(0, 0, 0, 0);
    pager->setSpacing(10);
    // A button is as big as designed, or bigger where its text needs it.
    const auto fixedButton = [](QPushButton* button) {
        button->setMinimumSize(button->size());
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        return button;
    };
    btnFirstPage = fixedButton(MakeButton(m_pagerRow, "btnFirstPage", QStringLiteral("首页(&F)"), 0, 0, 90, 30));
    btnPreviousPage = fixedButton(MakeButton(m_pagerRow, "btnPreviousPage", QStringLiteral("上一页(&F)"), 0, 0, 90, 30));
    btnNextPage = fixedButton(MakeButton(m_pagerRow, "btnNextPage", QStringLiteral("下一页(&N)"), 0, 0, 90, 30));
    btnLastPage = fixedButton(MakeButton(m_pagerRow, "btnLastPage", QStringLiteral("末页(&L)"), 0, 0, 90, 30));
    for (QPushButton* button : {btnFirstPage, btnPreviousPage, btnNextPage, btnLastPage})
        pager->addWidget(button);
    pager->addSpacing(3);
    // The four labels touch: together they read as one sentence.
    auto* labels = new QHBoxLayout;
    labels->setSpacing(0);
    lblCurrentPage = MakeLabel(m_pagerRow, "lblCurrentPage", QString(), 0, 0);
    lblPageCount = MakeLabel(m_pagerRow, "lblPageCount", QString(), 0, 0);
    lblPageSize = MakeLabel(m_pagerRow, "lblPageSize", QString(), 0, 0);
    lblRecordCount = MakeLabel(m_pagerRow, "lblRecordCount", QString(), 0, 0);
    for (QLabel* label : {lblCurrentPage, lblPageCount, lblPageSize, lblRecordCount}) {
        label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        labels->addWidget(label);
    }
    pager->addLayout(labels);
    pager->addStretch(1);
    m_firstRow->addWidget(m_pagerRow, 1);

    pnlViewLogs = new QWidget(pBottom);
    pnlViewLogs->setObjectName(QStringLiteral("pnlViewLogs"));
    pnlViewLogs->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* rightButtons = new QHBoxLayout(pnlViewLogs);
    rightButtons->setContentsMargins(0, 0, 0, 0);
    rightButtons->setSpacing(5);
    btnAbout = fixedButton(MakeButton(pnlViewLogs, "btnAbout", QStringLiteral("关于(&T)"), 0, 0, 100, 30));
    btnStop = fixedButton(MakeButton(pnlViewLogs, "btnStop", QStringLiteral("停止(&S)"), 0, 0, 100, 30));
    btnStop->hide();
    btnUndo = fixedButton(MakeButton(pnlViewLogs, "btnUndo", QStringLiteral("撤销替换(&U)"), 0, 0, 100, 30));
    btnUndo->hide();
    btnViewLogs = fixedButton(MakeButton(pnlViewLogs, "btnViewLogs", QStringLiteral("查看处理日志(&V)"), 0, 0, 135, 30));
    for (QPushButton* button : {btnAbout, btnStop, btnUndo, btnViewLogs})
        rightButtons->addWidget(button);
    m_firstRow->addWidget(pnlViewLogs);
    layout->addWidget(pBottom);
    // LayOutBottom keeps the window wide enough; the layout must not hold it
    // at the width of one row.
    layout->setSizeConstraint(QLayout::SetNoConstraint);

    const std::pair<QPushButton*, void (TfrmResult::*)()> handlers[] = {
        {btnFirstPage, &TfrmResult::btnFirstPageClick}, {btnPreviousPage, &TfrmResult::btnPreviousPageClick},
        {btnNextPage, &TfrmResult::btnNextPageClick},   {btnLastPage, &TfrmResult::btnLastPageClick},
        {btnViewLogs, &TfrmResult::btnViewLogsClick},   {btnAbout, &TfrmResult::btnAboutClick},
        {btnStop, &TfrmResult::btnStopClick},           {btnUndo, &TfrmResult::btnUndoClick},
    };
    for (const auto& [button, handler] : handlers)
        connect(button, &QPushButton::clicked, this, Guarded([this, handler = handler](bool) { (this->*handler)(); }));
    // While a task runs the window asks for the threads' updates that are
    // due, so that a thread busy with one big file shows its position.
    m_viewTimer = new QTimer(this);
    m_viewTimer->setInterval(TViewChannel::FlushInterval);
    connect(m_viewTimer, &QTimer::timeout, this, Guarded([this](auto&&...) {
        if (m_run)
            m_run->FlushView();
    }));
    connect(lvwFileList, &QTreeView::doubleClicked, this, Guarded([this](const QModelIndex&) { lvwFileListDblClick(); }));
    m_preview = std::make_unique<TThreadPreview>(Guarded([this](const TPreview& preview) { ShowPreview(preview); }));
    connect(lvwFileList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            Guarded([this](auto&&...) { lvwFileListSelectItem(); }));
    // A new page or task takes the selection away without a word.
    connect(m_model, &QAbstractItemModel::modelReset, this, Guarded([this](auto&&...) { lvwFileListSelectItem(); }));

    FormCreate();
}

TfrmResult::~TfrmResult()
{
    // The threads end at their next entry; their objects wait for that.
    DetachThreads();
    m_preview->Detach();
    if (m_undo)
        m_undo->RequestStop();
}

void TfrmResult::DetachThreads()
{
    // Hand-overs of an earlier task still queued must not reach this window.
    if (m_run)
        m_run->DetachView();
    if (m_undo)
        m_undo->DetachView();
}

void TfrmResult::ShowRunning(bool running)
{
    btnStop->setVisible(running);
    btnStop->setEnabled(running);
    btnAbout->setVisible(!running);
    btnAbout->setEnabled(!running);
}

void TfrmResult::FormCreate()
{
    const TColor grey = TTuvikColor::PackRGB(230, 230, 230);
    const QColor colour(int(grey & 0xFF), int((grey >> 8) & 0xFF), int((grey >> 16) & 0xFF));
    for (QLineEdit* edit : {edtOperate, edtDirectory}) {
        QPalette palette = edit->palette();
        palette.setColor(QPalette::Base, colour);
        edit->setPalette(palette);
    }
}

void TfrmResult::FormResize()
{
    const int left = lblOperate->geometry().right() + 1 + 5;
    const int width = pTop->width() - left - 20;
    for (QWidget* widget : {static_cast<QWidget*>(edtOperate), static_cast<QWidget*>(edtDirectory),
                            static_cast<QWidget*>(pgrProgress)})
        widget->setGeometry(left, widget->y(), std::max(width, 10), widget->height());
    LayOutBottom();
}

void TfrmResult::LayOutBottom()
{
    QLayout* rows = pBottom->layout();
    const QMargins margins = rows->contentsMargins();
    const int pagerWidth = m_pagerRow->layout()->sizeHint().width();
    const int buttonsWidth = pnlViewLogs->sizeHint().width();
    const int room = pBottom->width() - margins.left() - margins.right();
    const bool twoRows = pagerWidth + m_firstRow->spacing() + buttonsWidth > room;
    // Narrower than either row, the window would cut it.
    setMinimumSize(std::max(pagerWidth, buttonsWidth) + margins.left() + margins.right(), 360);
    if (twoRows == m_twoRows)
        return;
    m_twoRows = twoRows;
    (twoRows ? m_firstRow : m_secondRow)->removeWidget(pnlViewLogs);
    (twoRows ? m_secondRow : m_firstRow)->addWidget(pnlViewLogs);
    rows->activate();
}

void TfrmResult::FormShow()
{
    edtDirectory->setFocus();
    FormResize();
}

void TfrmResult::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layout()->activate(); // pTop and pBottom take the new width first
    FormResize();
}

void TfrmResult::showEvent(QShowEvent* event)
{
    if (!m_placed) {
        CentreOnScreen(this);
        m_placed = true;
    }
    QWidget::showEvent(event);
    FormShow();
}

void TfrmResult::SetColumns()
{
    m_model->SetMode(m_mode);
    // The file name takes what the other columns leave; the reason has room
    // for a sentence at any font size.
    const int reasonWidth = std::max(300, 22 * lvwFileList->fontMetrics().horizontalAdvance(QChar(0x4E2D)));
    const int widths[] = {24, 50, 100, 100, 0, reasonWidth};
    QHeaderView* header = lvwFileList->header();
    for (int column = 0; column < m_model->columnCount(); ++column) {
        if (column == TResultListModel::colFileName) {
            header->setSectionResizeMode(column, QHeaderView::Stretch);
        } else {
            header->setSectionResizeMode(column, QHeaderView::Interactive);
            lvwFileList->setColumnWidth(column, widths[column]);
        }
    }
}

void TfrmResult::StartTask(const TTaskRequest& request)
{
    ShowRunning(true);
    btnUndo->hide();
    m_undoOutcomes.clear();

    m_currentPage = 1;
    UpdatePagerInfo(0, 0, 0);

    // The threads of the last task have ended their work; what they still
    // had queued for the window is dropped with them.
    DetachThreads();
    m_viewed.reset();
    m_run = std::make_unique<TTaskRun>(request, m_logsFolder);
    m_run->SetView(this);
    m_run->SetUpdatePagerInfoCallBack([this](std::int32_t records, std::int32_t pageSize, std::int32_t pages) {
        UpdatePagerInfo(records, pageSize, pages);
    });
    m_run->SetCheckCompletedCallBack([this] { CheckCompleted(); });
    m_run->SetRoomQuestionCallBack([this](std::uint64_t needed, std::uint64_t free) {
        return AskForRoom(false, needed, free);
    });

    m_mode = request.mode;
    SetColumns();
    // Shown from their start, where the mode and the find text are; whole
    // in their tooltips.
    edtOperate->setText(QString::fromStdString(BuildTaskDescription(request)));
    edtDirectory->setText(DisplayPath(request.folder));
    for (QLineEdit* edit : {edtOperate, edtDirectory}) {
        edit->setCursorPosition(0);
        edit->setToolTip(edit->text());
    }
    m_model->Clear();
    lvwFileList->scrollToTop();

    // Creates the task log folder and starts both threads.
    m_run->Start();
    m_taskLogFolder = m_run->TaskLogFolder();
    m_viewTimer->start();
}

bool TfrmResult::Busy() const
{
    return !btnStop->isHidden();
}

bool TfrmResult::ViewTask(const TTaskHistoryEntry& task, const std::vector<TUndoFileOutcome>& undoOutcomes)
{
    if (Busy())
        return false;
    // The last task's threads have ended; nothing of theirs may show here.
    DetachThreads();
    m_undo.reset();
    m_run.reset();
    m_viewed = task.record.request;
    const TTaskRequest& request = *m_viewed;
    btnUndo->hide();
    LayOutBottom();
    m_undoOutcomes.clear();
    for (const TUndoFileOutcome& outcome : undoOutcomes)
        AddUndoOutcome(outcome.path, outcome);

    m_mode = request.mode;
    SetColumns();
    m_taskLogFolder = task.folder;
    edtOperate->setText(QString::fromStdString(BuildTaskDescription(request)));
    edtDirectory->setText(DisplayPath(request.folder));
    for (QLineEdit* edit : {edtOperate, edtDirectory}) {
        edit->setCursorPosition(0);
        edit->setToolTip(edit->text());
    }
    // A task that ran to its end shows a full bar.
    pgrProgress->setRange(0, 1);
    pgrProgress->setValue(task.record.ended ? 1 : 0);
    m_model->Clear();
    lvwFileList->scrollToTop();
    m_currentPage = 1;
    UpdatePagerInfo(task.recordCount, task.pageCount > 0 ? kPageSize : 0, task.pageCount);
    if (task.pageCount > 0)
        LoadPage(1);
    return true;
}

void TfrmResult::SetProgressMax(std::int32_t value)
{
    // Qt empties a bar whose position lies past its new maximum (the last
    // task's end, at the next task's first count): the position stays at
    // the end instead.
    if (pgrProgress->value() > value)
        pgrProgress->setValue(std::max(value, pgrProgress->minimum()));
    pgrProgress->setMaximum(value);
}

void TfrmResult::SetProgressPosition(std::int32_t value)
{
    // The counting thread may still be behind: a bar never goes past its end.
    pgrProgress->setValue(std::min(value, pgrProgress->maximum()));
}

void TfrmResult::AddResultRows(std::vector<TResultRecord>& rows)
{
    std::vector<TResultRow> shown;
    shown.reserve(rows.size());
    for (TResultRecord& record : rows) {
        TResultRow& row = shown.emplace_back();
        row.number = QString::number(record.number);
        row.result = QString::fromStdString(record.result);
        row.encoding = QString::fromStdString(TTuvikTextEncoding::GetEncodingKindName(record.kind));
        row.path = std::move(record.path);
        row.reason = QString::fromStdString(record.reason);
    }
    m_model->Append(std::move(shown));
}

void TfrmResult::UpdatePagerInfo(std::int32_t p_intRecordCount, std::int32_t p_intPageSize,
                                 std::int32_t p_intPageCount)
{
    m_recordCount = p_intRecordCount;
    m_pageSize = p_intPageSize;
    m_pageCount = p_intPageCount;
    RefreshPager();
}

void TfrmResult::RefreshPager()
{
    lblCurrentPage->setText(QStringLiteral("当前第%1页，").arg(m_currentPage));
    lblPageCount->setText(QStringLiteral("共%1页，").arg(m_pageCount));
    lblPageSize->setText(QStringLiteral("每页%1条，").arg(m_pageSize));
    lblRecordCount->setText(QStringLiteral("共%1条。").arg(m_recordCount));
    // The labels sit in a row of the layout, each as wide as its text.
    LayOutBottom();
    if (m_pageCount > 0) {
        btnFirstPage->setEnabled(m_currentPage != 1);
        btnPreviousPage->setEnabled(m_currentPage != 1);
        btnNextPage->setEnabled(m_currentPage != m_pageCount);
        btnLastPage->setEnabled(m_currentPage != m_pageCount);
    }
}

bool TfrmResult::LoadPage(std::int32_t page)
{
    if (page < 1 || page > m_pageCount)
        return false;
    const std::string path = m_taskLogFolder + "/" + ResultPageFileName(page);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // The page and the labels stay as they were.
        ShowMessage(this, Message(QStringLiteral("没有找到对应的日志文件，可能日志文件还未生成完毕，请稍后再试。"),
                                  QMessageBox::Information));
        return false;
    }
    m_model->Clear();
    m_currentPage = page;
    std::vector<std::string> lines;
    QString problem;
    try {
        lines = ReadResultPage(m_taskLogFolder, page);
    } catch (const std::exception& error) {
        problem = QString::fromUtf8(error.what());
    }
    std::vector<TResultRow> rows;
    rows.reserve(lines.size());
    int shortLines = 0;
    const std::size_t fields = m_mode == pmReplace ? 5 : 4;
    for (const std::string& line : lines) {
        std::size_t pieces = 1;
        for (const char c : line)
            pieces += c == '|' ? 1 : 0;
        if (pieces < fields)
            ++shortLines; // shown with the pieces it has
        TResultLineFields parsed = ParseResultLine(line, m_mode);
        TResultRow& row = rows.emplace_back();
        row.number = QString::fromStdString(parsed.number);
        row.result = QString::fromStdString(parsed.result);
        row.encoding = QString::fromStdString(parsed.encoding);
        row.path = std::move(parsed.path);
        row.reason = QString::fromStdString(parsed.reason);
        ApplyUndoOutcome(row);
    }
    m_model->Append(std::move(rows));
    // A new page starts at its first row, not where the last one was left.
    lvwFileList->scrollToTop();
    RefreshPager();
    if (problem.isEmpty() && shortLines > 0)
        problem = QStringLiteral("结果页文件“%1”中有 %2 行内容不完整。").arg(DisplayPath(path)).arg(shortLines);
    if (!problem.isEmpty())
        ShowMessage(this, Message(problem, QMessageBox::Warning));
    return true;
}

void TfrmResult::btnFirstPageClick()
{
    if (m_currentPage != 1)
        LoadPage(1);
}

void TfrmResult::btnPreviousPageClick()
{
    if (m_currentPage >= 2)
        LoadPage(m_currentPage - 1);
}

void TfrmResult::btnNextPageClick()
{
    if (m_currentPage < m_pageCount)
        LoadPage(m_currentPage + 1);
}

void TfrmResult::btnLastPageClick()
{
    if (m_currentPage != m_pageCount)
        LoadPage(m_pageCount);
}

void TfrmResult::CheckCompleted()
{
    if (!m_run || !m_run->IsFinished())
        return;
    m_viewTimer->stop();
    CloseStoppingNotice();
    if (!m_run->StopRequested())
        pgrProgress->setValue(pgrProgress->maximum());
    ShowRunning(false);
    if (!m_run->PageWriteError().empty())
        ShowMessage(this, Message(QStringLiteral("结果页文件没有全部写入，翻页时可能找不到：\r")
                                      + QString::fromStdString(m_run->PageWriteError()),
                                  QMessageBox::Warning));
    btnUndo->setVisible(m_run->CanUndo());
    btnUndo->setEnabled(true);
    LayOutBottom();
    ShowMessage(this, Message(QString::fromStdString(m_run->SummaryText()), QMessageBox::Information));
}

void TfrmResult::btnUndoClick()
{
    if (!m_run || !m_run->CanUndo() || (m_undo && !m_undo->IsFinished()))
        return;
    TMessageRequest request =
        Message(QStringLiteral("确定要撤销本次替换吗？\r本次替换改写了%1个文件，仍保持替换后内容的文件将恢复为替换前的内容。")
                    .arg(m_run->Counts().replaced),
                QMessageBox::Warning, QStringLiteral("警告"));
    request.buttons = QMessageBox::Yes | QMessageBox::No;
    request.defaultButton = QMessageBox::No;
    if (ShowMessage(this, request) != QMessageBox::Yes)
        return;
    ShowRunning(true);
    btnUndo->setEnabled(false);
    if (m_undo)
        m_undo->DetachView();
    m_undo = std::make_unique<TThreadUndo>(m_taskLogFolder);
    m_undo->SetView(this);
    m_undo->SetRoomQuestionCallBack([this](std::uint64_t needed, std::uint64_t free) {
        return AskForRoom(true, needed, free);
    });
    m_undo->SetCheckCompletedCallBack([this] { UndoCompleted(); });
    pgrProgress->setValue(0);
    m_undo->Start();
    m_undoStart = MonotonicMilliseconds();
}

bool TfrmResult::AskForRoom(bool undo, std::uint64_t needed, std::uint64_t free)
{
    TMessageRequest request =
        Message(QString::fromStdString(BuildRoomQuestion(undo, m_logsFolder, needed, free)), QMessageBox::Warning,
                QStringLiteral("警告"));
    request.buttons = QMessageBox::Yes | QMessageBox::No;
    request.defaultButton = QMessageBox::No;
    return ShowMessage(this, request) == QMessageBox::Yes;
}

void TfrmResult::UndoCompleted()
{
    if (!m_undo || !m_undo->IsFinished())
        return;
    const std::int32_t elapsed = ElapsedMilliseconds(m_undoStart, MonotonicMilliseconds());
    CloseStoppingNotice();
    if (!m_undo->StopRequested())
        pgrProgress->setValue(pgrProgress->maximum());
    ShowRunning(false);
    // Once every file is back, a second undo would find nothing to do; one
    // that could not be written (locked, read-only for now) may be retried.
    const bool whole = !m_undo->StopRequested() && m_undo->Error().empty() && m_undo->Counts().failed == 0
        && m_undo->Counts().unreadable == 0;
    btnUndo->setVisible(!whole);
    btnUndo->setEnabled(true);
    LayOutBottom();
    for (const TUndoFileOutcome& outcome : m_undo->Outcomes())
        AddUndoOutcome(m_run->DisplayPath(outcome.path), outcome);
    m_model->UpdateRows([this](TResultRow& row) { ApplyUndoOutcome(row); });
    lvwFileListSelectItem(); // the preview shows the file as it is now

    QString text = QString::fromStdString(BuildUndoSummaryText(m_undo->StopRequested(), m_undo->Counts(), elapsed,
                                                               m_undo->Error(), m_undo->JournalDamage()));
    if (!m_undo->Outcomes().empty()) {
        text += QStringLiteral("\r\r每个文件的撤销结果已显示在列表中");
        text += m_undo->ResultFile().empty()
            ? QStringLiteral("。")
            : QStringLiteral("，并记录在文件：\r") + DisplayPath(m_undo->ResultFile());
    }
    ShowMessage(this, Message(text, whole ? QMessageBox::Information : QMessageBox::Warning));
}

void TfrmResult::AddUndoOutcome(const std::string& path, const TUndoFileOutcome& outcome)
{
    // A later undo's outcome wins, except that a file put back stays put
    // back.
    const auto [known, added] = m_undoOutcomes.try_emplace(path, outcome);
    if (!added && !(known->second.outcome == TUndoOutcome::Restored && outcome.outcome == TUndoOutcome::Unchanged))
        known->second = outcome;
}

const TTaskRequest* TfrmResult::ShownRequest() const
{
    if (m_run)
        return &m_run->Request();
    return m_viewed ? &*m_viewed : nullptr;
}

void TfrmResult::ApplyUndoOutcome(TResultRow& row) const
{
    const auto found = m_undoOutcomes.find(row.path);
    if (found == m_undoOutcomes.end())
        return;
    const TUndoFileOutcome& outcome = found->second;
    row.undoReason = QString::fromStdString(outcome.reason);
    row.undoFailed = true;
    switch (outcome.outcome) {
    case TUndoOutcome::Restored:
        row.undoResult = QStringLiteral("已恢复");
        row.undoFailed = false;
        break;
    case TUndoOutcome::Unchanged:
        row.undoResult = QStringLiteral("无需恢复");
        row.undoFailed = false;
        break;
    case TUndoOutcome::Changed: row.undoResult = QStringLiteral("已被修改"); break;
    case TUndoOutcome::Failed: row.undoResult = QStringLiteral("恢复失败"); break;
    }
}

void TfrmResult::CloseStoppingNotice()
{
    if (m_stoppingNotice)
        m_stoppingNotice->close();
}

void TfrmResult::btnStopClick()
{
    TMessageRequest request = Message(QStringLiteral("任务正在进行，是否终止任务？"), QMessageBox::Warning,
                                      QStringLiteral("警告"));
    request.buttons = QMessageBox::Yes | QMessageBox::No;
    if (ShowMessage(this, request) != QMessageBox::Yes)
        return;
    btnStop->setEnabled(false);
    if (m_undo && !m_undo->IsFinished())
        m_undo->RequestStop();
    else if (m_run)
        m_run->RequestStop();
}

void TfrmResult::FormCloseQuery(bool& canClose)
{
    if (!btnStop->isHidden()) {
        canClose = false;
        // The notice goes once the task has ended: it does not wait for an OK.
        if (!btnStop->isEnabled()) {
            if (!m_stoppingNotice)
                m_stoppingNotice = OpenMessage(this, Message(QStringLiteral("任务正在停止，请稍候..."), QMessageBox::Warning));
        } else {
            btnStopClick();
        }
        return;
    }
    canClose = true;
    m_model->SetMode(0); // removes the columns
}

void TfrmResult::FormClose()
{
    if (m_mainWindow)
        m_mainWindow->show();
    m_model->Clear();
}

void TfrmResult::closeEvent(QCloseEvent* event)
{
    bool canClose = true;
    try {
        FormCloseQuery(canClose);
        if (canClose)
            FormClose();
    } catch (...) {
        ShowUnhandledError(std::current_exception());
    }
    if (canClose)
        event->accept();
    else
        event->ignore();
}

void TfrmResult::lvwFileListDblClick()
{
    const QModelIndexList selected = lvwFileList->selectionModel()->selectedRows();
    if (selected.isEmpty() || !m_editor)
        return;
    const std::string path = m_model->Row(selected.first().row()).path;
    // A file that is gone, or that the user chose not to open, opens nothing;
    // the editor shows what it holds when the user kept it.
    switch (m_editor->OpenFile(path)) {
    case TOpenResult::Opened:
    case TOpenResult::Loading:
    case TOpenResult::KeptText: m_editor->ShowOver(this); break;
    case TOpenResult::Missing:
    case TOpenResult::NotOpened: break;
    }
}

void TfrmResult::btnViewLogsClick()
{
    OpenTaskLogFolder(this, DisplayPath(m_taskLogFolder));
}

bool TfrmResult::eventFilter(QObject* watched, QEvent* event)
{
    // Enter on a row opens it, as a double-click does.
    if (watched == lvwFileList && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            try {
                lvwFileListDblClick();
            } catch (...) {
                ShowUnhandledError(std::current_exception());
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmResult::btnAboutClick()
{
    if (m_about)
        m_about->exec();
}

void TfrmResult::lvwFileListSelectItem()
{
    const QModelIndexList selected = lvwFileList->selectionModel()->selectedRows();
    const TTaskRequest* task = ShownRequest();
    if (selected.isEmpty() || !task) {
        m_preview->Cancel();
        memPreview->clear();
        return;
    }
    const TResultRow& row = m_model->Row(selected.first().row());
    TPreviewRequest request;
    request.path = row.path;
    request.kind = EncodingKindOfName(row.encoding.toStdString());
    request.task = *task;
    // A file that an undo put back holds its text from before the task.
    request.replaced = m_mode == pmReplace && row.result == QStringLiteral("成功")
        && (row.undoResult.isEmpty() || row.undoFailed);
    memPreview->setPlainText(QStringLiteral("正在读取文件……"));
    m_preview->Request(std::move(request));
}

void TfrmResult::ShowPreview(const TPreview& preview)
{
    memPreview->clear();
    QTextCharFormat plain;
    QTextCharFormat number;
    number.setForeground(Qt::darkGray);
    QTextCharFormat mark;
    mark.setBackground(QColor(255, 230, 0));
    mark.setForeground(Qt::black);
    const QString ellipsis = QStringLiteral("…");
    const int width = preview.lines.empty() ? 1 : int(QString::number(preview.lines.back().number).size());

    QTextCursor cursor(memPreview->document());
    cursor.beginEditBlock();
    bool first = true;
    int firstMark = -1; // where the first match starts, in the pane's text
    int firstMarkEnd = -1;
    auto startLine = [&] {
        if (!first)
            cursor.insertBlock();
        first = false;
    };
    for (const TPreviewLine& line : preview.lines) {
        startLine();
        cursor.insertText(QStringLiteral("%1: ").arg(line.number, width), number);
        if (line.cutBefore)
            cursor.insertText(ellipsis, number);
        const std::string_view text = line.text;
        std::size_t at = 0;
        for (const auto& [begin, end] : line.marks) {
            cursor.insertText(QString::fromUtf8(text.substr(at, begin - at)), plain);
            if (firstMark < 0)
                firstMark = cursor.position();
            cursor.insertText(QString::fromUtf8(text.substr(begin, end - begin)), mark);
            if (firstMarkEnd < 0)
                firstMarkEnd = cursor.position();
            at = end;
        }
        cursor.insertText(QString::fromUtf8(text.substr(at)), plain);
        if (line.cutAfter)
            cursor.insertText(ellipsis, number);
    }
    if (preview.moreLines) {
        startLine();
        cursor.insertText(QStringLiteral("……只显示前 %1 行").arg(kPreviewLineLimit), number);
    }
    if (!preview.message.empty() || first) {
        startLine();
        cursor.insertText(preview.message.empty() ? QStringLiteral("没有找到匹配的行") : QString::fromStdString(preview.message),
                          number);
    }
    cursor.endEditBlock();
    memPreview->moveCursor(QTextCursor::Start);
    if (firstMark < 0)
        return;
    // The first match in view, also far to the right in a long line: its
    // end first, then its start, so that as much of it shows as fits.
    QTextCursor at(memPreview->document());
    at.setPosition(firstMarkEnd);
    memPreview->setTextCursor(at);
    memPreview->ensureCursorVisible();
    at.setPosition(firstMark);
    memPreview->setTextCursor(at);
    memPreview->ensureCursorVisible();
}
