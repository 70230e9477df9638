#include "u_extension.h"

#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_window.h"
#include "u_settings.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

TfrmExtension::TfrmExtension(std::string maskFile, QWidget* parent)
    : QDialog(parent)
    , m_maskFile(std::move(maskFile))
{
    setObjectName(QStringLiteral("frmExtension"));
    setWindowTitle(QStringLiteral("编辑文件扩展名"));
    // A dialog with its owner: no task-bar entry of its own.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint);
    resize(420, 550);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pFileExt = new QWidget(this);
    pFileExt->setObjectName(QStringLiteral("pFileExt"));
    auto* textLayout = new QVBoxLayout(pFileExt);
    memExtension = new QPlainTextEdit(pFileExt);
    memExtension->setObjectName(QStringLiteral("memExtension"));
    memExtension->setLineWrapMode(QPlainTextEdit::NoWrap);
    // A tab would end up inside a mask; Tab moves on to the buttons instead.
    memExtension->setTabChangesFocus(true);
    memExtension->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memExtension->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    textLayout->addWidget(memExtension);
    layout->addWidget(pFileExt, 1);

    pButtons = new QWidget(this);
    pButtons->setObjectName(QStringLiteral("pButtons"));
    auto* buttons = new QHBoxLayout(pButtons);
    buttons->addStretch(1);
    btnSave = new QPushButton(QStringLiteral("保存(&S)"), pButtons);
    btnSave->setObjectName(QStringLiteral("btnSave"));
    btnClose = new QPushButton(QStringLiteral("关闭(&C)"), pButtons);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    for (QPushButton* button : {btnSave, btnClose}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    layout->addWidget(pButtons);

    connect(btnSave, &QPushButton::clicked, this, Guarded([this](bool) { btnSaveClick(); }));
    connect(btnClose, &QPushButton::clicked, this, Guarded([this](bool) { btnCloseClick(); }));
    FormCreate();
}

void TfrmExtension::FormCreate()
{
    TListFile list;
    try {
        // Without a mask file the main window lists the built-in masks:
        // the editor starts from those, so that adding one keeps the rest.
        if (!ReadListFile(m_maskFile, list))
            list.entries.assign(std::begin(kBuiltInMasks), std::end(kBuiltInMasks));
    } catch (const std::exception&) {
        // An unreadable mask file leaves the editor empty, as it leaves the
        // main window's list.
    }
    m_hasBom = list.hasBom;
    m_unread = list.unread;
    QStringList lines;
    for (const std::string& entry : list.entries)
        lines << QString::fromStdString(entry);
    memExtension->setPlainText(lines.join(QLatin1Char('\n')));
}

void TfrmExtension::showEvent(QShowEvent* event)
{
    if (!m_placed) {
        CentreOnScreen(this);
        m_placed = true;
    }
    QDialog::showEvent(event);
}

void TfrmExtension::btnSaveClick()
{
    // The main window told of it at its start; a save now would lose the rest.
    if (!m_unread.empty()) {
        TMessageRequest request;
        request.caption = QStringLiteral("警告");
        request.text = QString::fromStdString(m_unread)
            + QStringLiteral("，保存将丢掉没有读到的部分。\r是否仍然保存？");
        request.icon = QMessageBox::Warning;
        request.buttons = QMessageBox::Yes | QMessageBox::No;
        request.defaultButton = QMessageBox::No;
        if (ShowMessage(this, request) != QMessageBox::Yes)
            return;
    }
    // The text control's lines; a line of nothing but blanks is no mask
    // and would become an empty item that selects nothing.
    std::vector<std::string> entries;
    for (const QString& line : memExtension->toPlainText().split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            entries.push_back(line.toStdString());
    }
    WriteListFile(m_maskFile, entries, m_hasBom); // an error stays in the window, shown by the handler
    m_unread.clear();
    accept();
}

void TfrmExtension::btnCloseClick()
{
    reject();
}
