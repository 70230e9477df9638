#pragma once

#include "encoding/tuvik_text_encoding.h"
#include "u_text_memo.h"

#include <QMainWindow>

#include <string>

class QAction;
class QFontDialog;
class QLabel;
class QMenu;
class QMenuBar;
class QStatusBar;
class TfrmTextEditorDialogFind;
class TfrmTextEditorDialogReplace;

// The built-in plain-text editor: opens a file in the encoding detected for
// it and saves it back in that encoding, with or without a byte-order mark as
// the kind says.
//
// Positions and lengths are counted in the text control's own unit, UTF-16
// code units (a character outside the Basic Multilingual Plane counts two).
// The text control holds the file's exact text (TTextMemo), so a file opened
// and saved without an edit keeps its bytes, apart from its line breaks:
// every line is written followed by LF.
class TfrmTextEditor : public QMainWindow
{
    Q_OBJECT

public:
    // The find and replace windows are the program's single instances; the
    // editor points their callbacks at itself whenever it shows them.
    TfrmTextEditor(TfrmTextEditorDialogFind* findDialog, TfrmTextEditorDialogReplace* replaceDialog,
                   QWidget* parent = nullptr);

    // Loads a file (its path as bytes). A path where no file exists changes
    // nothing; a file that cannot be read throws TFileError and changes
    // nothing either.
    void OpenFile(const std::string& path);
    void FindText(const QString& p_strFindText, bool p_IsFindMatchCase);
    void ReplaceText(const QString& p_strFindText, const QString& p_strReplaceText, bool p_IsReplaceMatchCase);

    const std::string& DocumentPath() const { return m_documentPath; }
    TEncodingKind EncodingKind() const { return m_encodingKind; }
    QString PanelText(int panel) const;

    TTextMemo* Memo1;
    QStatusBar* StatusBar1;
    QMenuBar* MainMenu1;
    QMenu* mmiFile;
    QAction* mmiNew;
    QAction* mmiOpen;
    QAction* mmiSave;
    QAction* mmiSaveAs;
    QAction* mmiSeparator1;
    QAction* mmiQuit;
    QMenu* mmiEdit;
    QAction* mmiFind;
    QAction* mmiFindNext;
    QAction* mmiReplace;
    QAction* mmiSeparator2;
    QAction* mmiSelectAll;
    QMenu* mmiFormat;
    QAction* mmiWordWrap;
    QAction* mmiFont;
    QMenu* mmiHelp;
    QAction* mmiAbout;

    void mmiNewClick();
    void mmiOpenClick();
    void mmiSaveClick();
    void mmiSaveAsClick();
    void mmiQuitClick();
    void mmiFindClick();
    void mmiFindNextClick();
    void mmiReplaceClick();
    void mmiSelectAllClick();
    void mmiWordWrapClick();
    void mmiFontClick();
    void mmiAboutClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void SetFileNamePanels(const std::string& path);
    void UpdateCaretPanel();
    // Writes the text to `path` in the document's kind; asks first when that
    // would lose characters. False when the user declined; throws TFileError
    // when the write failed.
    bool SaveDocument(const std::string& path);
    void CaretToStart();

    TfrmTextEditorDialogFind* m_findDialog;
    TfrmTextEditorDialogReplace* m_replaceDialog;
    QLabel* m_panels[4];
    std::string m_documentPath;
    TEncodingKind m_encodingKind = ekNone;
    QString m_lastFindText;
    bool m_lastFindMatchCase = false;
    // The document was read with bytes that its encoding could not decode:
    // saving it would write something else in their place.
    bool m_readWithLoss = false;
    // The file held one empty line, which shows as an empty text like an
    // empty file but is saved as a line break.
    bool m_oneEmptyLine = false;
    QFontDialog* m_fontDialog = nullptr;
};
