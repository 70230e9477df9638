#pragma once

#include "u_tool_window.h"

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

using TFindTextCallBack = std::function<void(const QString& p_strFindText, bool p_IsFindMatchCase)>;

// The editor's find window: collects a text and a match-case choice and
// hands them to FindTextCallBack. It searches nothing itself.
class TfrmTextEditorDialogFind : public TToolWindow
{
    Q_OBJECT

public:
    explicit TfrmTextEditorDialogFind(QWidget* parent = nullptr);

    TFindTextCallBack FindTextCallBack;

    QLabel* lblFindText;
    QLineEdit* edtFindText;
    QCheckBox* cbFindMatchCase;
    QPushButton* btnFind;
    QPushButton* btnClose;

private:
    void btnFindClick();
    void btnCloseClick();
};
