#pragma once

#include <QDialog>

#include <string>

class QPlainTextEdit;
class QPushButton;
class QWidget;

// The mask file editor: the user edits extension.ini as plain text, one mask
// per line. Shown modally; exec() gives Accepted after a save and Rejected
// when closed otherwise.
class TfrmExtension : public QDialog
{
    Q_OBJECT

public:
    // `maskFile` is the mask file's path; it is read once, now.
    explicit TfrmExtension(std::string maskFile, QWidget* parent = nullptr);

    QWidget* pFileExt;
    QPlainTextEdit* memExtension;
    QWidget* pButtons;
    QPushButton* btnSave;
    QPushButton* btnClose;

    void btnSaveClick();
    void btnCloseClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();

    std::string m_maskFile;
    bool m_hasBom = false;
    std::string m_unread; // what the file held beyond what was read, as a message
    bool m_placed = false;
};
