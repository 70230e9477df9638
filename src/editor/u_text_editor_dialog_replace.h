#pragma once

#include "u_tool_window.h"

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

using TReplaceTextCallBack =
    std::function<void(const QString& p_strFindText, const QString& p_strReplaceText, bool p_IsReplaceMatchCase)>;

// The editor's replace window: collects the find text, the replacement and
// a match-case choice and hands them to ReplaceTextCallBack.
class TfrmTextEditorDialogReplace : public TToolWindow
{
    Q_OBJECT

public:
    explicit TfrmTextEditorDialogReplace(QWidget* parent = nullptr);

    TReplaceTextCallBack ReplaceTextCallBack;

    QLabel* lblFindText;
    QLineEdit* edtFindText;
    QLabel* lblReplaceText;
    QLineEdit* edtReplaceText;
    QCheckBox* cbReplaceMatchCase;
    QPushButton* btnReplace;
    QPushButton* btnClose;

private:
    void btnReplaceClick();
    void btnCloseClick();
};
