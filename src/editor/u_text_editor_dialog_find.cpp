/*
 * Builds the find window's controls at fixed positions and hands a click on its find button to
 * FindTextCallBack, with the typed text and the match-case choice. The close button only closes
 * the window and leaves the text and the choice in place for the next time it shows.
 */
#include "u_text_editor_dialog_find.h"

#include "gui/tuvik_application.h"
#include "gui/tuvik_window.h"
#include "u_tool_window.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TfrmTextEditorDialogFind::TfrmTextEditorDialogFind(QWidget* parent)
    : TToolWindow(QStringLiteral("查找"), 643, 139, parent)
{
    setObjectName(QStringLiteral("frmTextEditorDialogFind"));
    lblFindText = MakeLabel(this, "lblFindText", QStringLiteral("查找文本："), 24, 29);
    edtFindText = MakeEdit(this, "edtFindText", 96, 24, 420, 32);
    cbFindMatchCase = MakeCheckBox(this, "cbFindMatchCase", QStringLiteral("区分大小写(&M)"), 98, 72);
    btnFind = MakeButton(this, "btnFind", QStringLiteral("查找(&F)"), 528, 24, 90, 32);
    btnClose = MakeButton(this, "btnClose", QStringLiteral("关闭(&C)"), 528, 81, 90, 32);
    setTabOrder(edtFindText, cbFindMatchCase);
    setTabOrder(cbFindMatchCase, btnFind);
    setTabOrder(btnFind, btnClose);
    connect(btnFind, &QPushButton::clicked, this, Guarded([this](bool) { btnFindClick(); }));
    connect(btnClose, &QPushButton::clicked, this, Guarded([this](bool) { btnCloseClick(); }));
}

void TfrmTextEditorDialogFind::btnFindClick()
{
    // With no callback set, the click does nothing. The editor points the callback at itself
    // whenever it shows the window.
    if (FindTextCallBack)
        FindTextCallBack(edtFindText->text(), cbFindMatchCase->isChecked());
}

void TfrmTextEditorDialogFind::btnCloseClick()
{
    close();
}
