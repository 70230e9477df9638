/*
 * Builds the result window's widgets and wiring in the constructor, then keeps its layout and
 * closing in step with the task shown. The top panel shows the operation, the folder and the
 * progress; a vertical splitter holds the file list over a read-only preview; pnlPreview holds the
 * tick buttons; pBottom holds the pager and the right-hand buttons. Button clicks, the view timer,
 * double-clicks, selection changes and model resets reach their handlers through Guarded, and the
 * model's tick callback calls RefreshTicked. Resizes and shows run FormResize, which stretches the
 * top edits and lets LayOutBottom choose one or two bottom rows; closing is refused while btnStop
 * is visible.
 */
#include "u_result.h"

#include "common/tuvik_color.h"
#include "common/tuvik_places.h"
#include "editor/u_text_editor.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_window.h"
#include "task/u_task_run.h"
#include "task/u_thread_preview.h"
#include "u_result_list_model.h"

#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

// The edit starts at x 80, 400 wide and 26 high; FormResize later moves its left edge and width to
// fit the window, keeping its y and height.
QLineEdit* MakeReadOnlyEdit(QWidget* parent, const char* name, int top)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setReadOnly(true);
    edit->setGeometry(80, top, 400, 26);
    return edit;
}

} // namespace

// m_logsFolder starts as FilePlaces' logs folder and keeps it unless SetLogsFolder is called;
// FormCreate runs last, once every widget it styles exists.
TfrmResult::TfrmResult(TfrmTextEditor* editor, QDialog* about, QWidget* mainWindow, QWidget* parent)
    : QWidget(parent)
    , m_editor(editor)
    , m_about(about)
    , m_mainWindow(mainWindow)
    , m_logsFolder(FilePlaces().logsFolder)
{
    setObjectName(QStringLiteral("frmResult"));
    // With this flag the widget is a top-level window of its own even when it has a parent.
    setWindowFlag(Qt::Window);
    resize(980, 520);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    pTop = new QWidget(this);
    pTop->setObjectName(QStringLiteral("pTop"));
    // The three label and edit rows sit at y 8, 41 and 76 by fixed geometry, not by a layout, so
    // the panel's height is fixed to hold them.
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
    // eventFilter turns Space and Enter on the list into ticking and opening.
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
    // Extra height is shared 3 to 2, so the list gets three fifths of it and the preview two
    // fifths.
    splPreview->setStretchFactor(0, 3);
    splPreview->setStretchFactor(1, 2);
    layout->addWidget(splPreview, 1);

    pnlPreview = new QWidget(this);
    pnlPreview->setObjectName(QStringLiteral("pnlPreview"));
    auto* previewRow = new QHBoxLayout(pnlPreview);
    previewRow->setContentsMargins(10, 6, 10, 0);
    previewRow->setSpacing(10);
    // Its text stays empty until RefreshTicked fills it.
    lblTicked = MakeLabel(pnlPreview, "lblTicked", QString(), 0, 0);
    btnSelectAll = MakeButton(pnlPreview, "btnSelectAll", QStringLiteral("全选(&A)"), 0, 0, 90, 30);
    btnSelectNone = MakeButton(pnlPreview, "btnSelectNone", QStringLiteral("全不选(&O)"), 0, 0, 90, 30);
    btnInvertSelection = MakeButton(pnlPreview, "btnInvertSelection", QStringLiteral("反选(&I)"), 0, 0, 90, 30);
    btnApply = MakeButton(pnlPreview, "btnApply", QStringLiteral("执行替换(&E)"), 0, 0, 120, 30);
    btnApply->setToolTip(QStringLiteral("只在勾选的文件中替换；预览后被修改过的文件不会被改写"));
    previewRow->addWidget(lblTicked);
    previewRow->addStretch(1);
    for (QPushButton* button : {btnSelectAll, btnSelectNone, btnInvertSelection, btnApply}) {
        // The size MakeButton gave the button becomes its floor, so the row layout cannot shrink
        // it below the design.
        button->setMinimumSize(button->size());
        previewRow->addWidget(button);
    }
    // Shown only for the preview of a replace; hidden for every other task.
    pnlPreview->hide();
    layout->addWidget(pnlPreview);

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
    // The stretch comes first, so pnlViewLogs sits at the right edge once LayOutBottom moves it
    // into this row.
    m_secondRow->addStretch(1);
    bottomRows->addLayout(m_firstRow);
    bottomRows->addLayout(m_secondRow);

    // Its width is what is left beside pnlViewLogs; LayOutBottom makes sure
    // that is enough.
    m_pagerRow = new QWidget(pBottom);
    // With an Ignored width the pager cannot widen the window through the layout; LayOutBottom
    // sets the window's minimum width from the pager's size hint instead.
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
    btnPreviousPage = fixedButton(
        MakeButton(m_pagerRow, "btnPreviousPage", QStringLiteral("上一页(&F)"), 0, 0, 90, 30));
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
    // btnStop and btnUndo start hidden; FormCloseQuery reads a visible btnStop as a task still
    // running.
    btnStop->hide();
    btnUndo = fixedButton(MakeButton(pnlViewLogs, "btnUndo", QStringLiteral("撤销替换(&U)"), 0, 0, 100, 30));
    btnUndo->hide();
    btnViewLogs = fixedButton(
        MakeButton(pnlViewLogs, "btnViewLogs", QStringLiteral("查看处理日志(&V)"), 0, 0, 135, 30));
    for (QPushButton* button : {btnAbout, btnStop, btnUndo, btnViewLogs})
        rightButtons->addWidget(button);
    m_firstRow->addWidget(pnlViewLogs);
    layout->addWidget(pBottom);
    // LayOutBottom keeps the window wide enough; the layout must not hold it
    // at the width of one row.
    layout->setSizeConstraint(QLayout::SetNoConstraint);

    // Each button maps to the member it runs; the lambda drops the clicked flag and copies the
    // handler into its capture, since a structured binding cannot be captured before C++20.
    const std::pair<QPushButton*, void (TfrmResult::*)()> handlers[] = {
        {btnFirstPage, &TfrmResult::btnFirstPageClick},
        {btnPreviousPage, &TfrmResult::btnPreviousPageClick},
        {btnNextPage, &TfrmResult::btnNextPageClick},
        {btnLastPage, &TfrmResult::btnLastPageClick},
        {btnViewLogs, &TfrmResult::btnViewLogsClick},
        {btnAbout, &TfrmResult::btnAboutClick},
        {btnStop, &TfrmResult::btnStopClick},
        {btnUndo, &TfrmResult::btnUndoClick},
        {btnSelectAll, &TfrmResult::btnSelectAllClick},
        {btnSelectNone, &TfrmResult::btnSelectNoneClick},
        {btnInvertSelection, &TfrmResult::btnInvertSelectionClick},
        {btnApply, &TfrmResult::btnApplyClick},
    };
    for (const auto& [button, handler] : handlers)
        connect(button, &QPushButton::clicked, this, Guarded([this, handler = handler](bool) { (this->*handler)(); }));
    // While a task runs the window asks for the threads' updates that are
    // due, so that a thread busy with one big file shows its position.
    m_viewTimer = new QTimer(this);
    m_viewTimer->setInterval(TViewChannel::FlushInterval);
    // m_run is null before the first task, so a tick before then does nothing.
    connect(m_viewTimer, &QTimer::timeout, this, Guarded([this](auto&&...) {
                if (m_run)
                    m_run->FlushView();
            }));
    connect(lvwFileList, &QTreeView::doubleClicked, this,
            Guarded([this](const QModelIndex&) { lvwFileListDblClick(); }));
    // The preview thread hands each finished preview to ShowPreview, through Guarded like the
    // other handlers.
    m_preview = std::make_unique<TThreadPreview>(Guarded([this](const TPreview& preview) { ShowPreview(preview); }));
    connect(lvwFileList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            Guarded([this](auto&&...) { lvwFileListSelectItem(); }));
    // A new page or task takes the selection away without a word.
    connect(m_model, &QAbstractItemModel::modelReset, this, Guarded([this](auto&&...) { lvwFileListSelectItem(); }));
    // The model calls this on every change of the ticks, including SetPreview, TickAll and
    // InvertTicks.
    m_model->SetTicksChanged([this] { RefreshTicked(); });

    FormCreate();
}

TfrmResult::~TfrmResult()
{
    // The threads end at their next entry; their objects wait for that.
    DetachThreads();
    // Detach stops the preview thread from calling back into this window once it is gone; a
    // running undo is only asked to stop.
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

void TfrmResult::FormCreate()
{
    // The unpacking takes red from bits 0 to 7, green from 8 to 15 and blue from 16 to 23; with
    // all three at 230 every byte is 230.
    const TColor grey = TTuvikColor::PackRGB(230, 230, 230);
    const QColor colour(int(grey & 0xFF), int((grey >> 8) & 0xFF), int((grey >> 16) & 0xFF));
    for (QLineEdit* edit : {edtOperate, edtDirectory}) {
        QPalette palette = edit->palette();
        // Base is the colour behind an edit's text, so both read-only edits get a grey field.
        palette.setColor(QPalette::Base, colour);
        edit->setPalette(palette);
    }
}

void TfrmResult::FormResize()
{
    // geometry().right() is the label's last pixel, so +1 passes it and 5 more leave a gap: a
    // label over x 10 to 74 gives a left edge of 80.
    const int left = lblOperate->geometry().right() + 1 + 5;
    // Leaves 20 pixels on the right; the width is kept at 10 or more below, however narrow the
    // window.
    const int width = pTop->width() - left - 20;
    for (QWidget* widget :
         {static_cast<QWidget*>(edtOperate), static_cast<QWidget*>(edtDirectory), static_cast<QWidget*>(pgrProgress)})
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
    // Example: a pager of 520, spacing 10 and buttons of 360 need 890; with room for 860 the
    // buttons take a row of their own.
    const bool twoRows = pagerWidth + m_firstRow->spacing() + buttonsWidth > room;
    // Narrower than either row, the window would cut it.
    setMinimumSize(std::max(pagerWidth, buttonsWidth) + margins.left() + margins.right(), 360);
    // Moving the panel only when the mode changes spares a layout pass on every resize.
    if (twoRows == m_twoRows)
        return;
    m_twoRows = twoRows;
    (twoRows ? m_firstRow : m_secondRow)->removeWidget(pnlViewLogs);
    (twoRows ? m_secondRow : m_firstRow)->addWidget(pnlViewLogs);
    // Applies the move now, so the rows are right before the next paint.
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
    // Only the first show centres the window; later shows keep wherever the user moved it.
    if (!m_placed) {
        CentreOnScreen(this);
        m_placed = true;
    }
    QWidget::showEvent(event);
    FormShow();
}

// SetMode also clears the rows and the ticks, so columns are set before any rows of a task arrive.
void TfrmResult::SetColumns(bool conversion)
{
    m_model->SetMode(m_mode);
    // The file name takes what the other columns leave; the reason has room
    // for a sentence at any font size, and a conversion's encodings for the
    // old and the new one.
    const QFontMetrics metrics = lvwFileList->fontMetrics();
    // Room for 22 of a CJK character, and at least 300: a 14 pixel glyph gives 308.
    const int reasonWidth = std::max(300, 22 * metrics.horizontalAdvance(QChar(0x4E2D)));
    int encodingWidth = 100;
    if (conversion) {
        int widest = 0;
        // The loop covers every encoding kind whose value lies from ekAnsi to ekUtf16LE.
        for (int kind = ekAnsi; kind <= ekUtf16LE; ++kind)
            widest = std::max(widest,
                              metrics.horizontalAdvance(QString::fromStdString(
                                  TTuvikTextEncoding::GetEncodingKindName(static_cast<TEncodingKind>(kind)))));
        // Two of the widest encoding names with an arrow and 16 pixels between: a widest name of
        // 60 and an arrow of 12 give 148, above the 100 floor.
        encodingWidth = std::max(encodingWidth, 2 * widest + metrics.horizontalAdvance(QChar(0x2192)) + 16);
    }
    // Indexed by column, in the order of the model's captions; the file name's 0 is never used,
    // since that column stretches, and a find has no reason column.
    const int widths[] = {24, 50, 100, encodingWidth, 0, reasonWidth};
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

void TfrmResult::FormCloseQuery(bool& canClose)
{
    // A visible btnStop means a task or an undo is still running, so the window stays open.
    if (!btnStop->isHidden()) {
        canClose = false;
        // The notice goes once the task has ended: it does not wait for an OK.
        if (!btnStop->isEnabled()) {
            // m_stoppingNotice is a QPointer, so it turns null once the box is destroyed and a
            // later attempt to close can open a new one.
            if (!m_stoppingNotice)
                m_stoppingNotice =
                    OpenMessage(this, MessageRequest(QStringLiteral("任务正在停止，请稍候..."), QMessageBox::Warning));
        } else {
            // The first attempt to close while a task runs asks it to stop, as the button does.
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
    // When something throws, the event follows canClose as it stood then: a throw in FormClose
    // still lets the window close.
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
    // The list allows only one selected row, so the first is the whole selection.
    const QModelIndexList selected = lvwFileList->selectionModel()->selectedRows();
    // m_editor is null until SetWindows supplies one when the editor is created later.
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
    // The task log folder is passed in the form DisplayPath gives it, as the list shows paths.
    OpenTaskLogFolder(this, DisplayPath(m_taskLogFolder));
}

bool TfrmResult::eventFilter(QObject* watched, QEvent* event)
{
    // Enter on a row opens it, as a double-click does; Space ticks it in a
    // preview, whichever of its cells is current.
    if (watched == lvwFileList && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Space && m_model->Preview()) {
            const QModelIndex current = lvwFileList->currentIndex();
            if (current.isValid())
                m_model->SetTicked(current.row(), !m_model->Ticked(current.row()));
            // Space is consumed in a preview even without a current row, so the view's own Space
            // handling never runs there.
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Exceptions are caught here because this filter is not wrapped by Guarded and must
            // not let them escape Qt's event dispatch.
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
    // exec shows the About window modally; it is null until set, and then nothing opens.
    if (m_about)
        m_about->exec();
}
