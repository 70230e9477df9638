/*
 * Builds the replace window's controls at fixed positions and hands a click on its replace button
 * to ReplaceTextCallBack, with the find text, the replacement and the match-case choice. The
 * window replaces nothing itself, and its close button only closes it.
 */
#include "u_text_editor_dialog_replace.h"

#include "gui/tuvik_application.h"
#include "gui/tuvik_window.h"
#include "u_tool_window.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TfrmTextEditorDialogReplace::TfrmTextEditorDialogReplace(QWidget* parent)
    : TToolWindow(QStringLiteral("替换"), 643, 194, parent)
{
    setObjectName(QStringLiteral("frmTextEditorDialogReplace"));
    lblFindText = MakeLabel(this, "lblFindText", QStringLiteral("查找文本："), 24, 29);
    edtFindText = MakeEdit(this, "edtFindText", 96, 24, 420, 32);
    lblReplaceText = MakeLabel(this, "lblReplaceText", QStringLiteral("替换为："), 24, 85);
    edtReplaceText = MakeEdit(this, "edtReplaceText", 96, 80, 420, 32);
    cbReplaceMatchCase = MakeCheckBox(this, "cbReplaceMatchCase", QStringLiteral("区分大小写(&M)"), 98, 128);
    // The button is labelled as replacing all matches; how many it replaces is up to the callback.
    btnReplace = MakeButton(this, "btnReplace", QStringLiteral("全部替换(&R)"), 528, 80, 90, 32);
    btnClose = MakeButton(this, "btnClose", QStringLiteral("关闭(&C)"), 528, 137, 90, 32);
    setTabOrder(edtFindText, edtReplaceText);
    setTabOrder(edtReplaceText, cbReplaceMatchCase);
    setTabOrder(cbReplaceMatchCase, btnReplace);
    setTabOrder(btnReplace, btnClose);
    connect(btnReplace, &QPushButton::clicked, this, Guarded([this](bool) { btnReplaceClick(); }));
    connect(btnClose, &QPushButton::clicked, this, Guarded([this](bool) { btnCloseClick(); }));
}

void TfrmTextEditorDialogReplace::btnReplaceClick()
{
    // With no callback set, the click is dropped. An empty replacement is passed on as it is.
    if (ReplaceTextCallBack)
        ReplaceTextCallBack(edtFindText->text(), edtReplaceText->text(), cbReplaceMatchCase->isChecked());
}

void TfrmTextEditorDialogReplace::btnCloseClick()
{
    close();
}
