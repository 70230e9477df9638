#pragma once

#include "encoding/tuvik_text_encoding.h"
#include "u_text_memo.h"

#include <QMainWindow>
#include <QMessageBox>

#include <cstdint>
#include <memory>
#include <string>

class QAction;
class QFontDialog;
class QLabel;
class QMenu;
class QMenuBar;
class QProgressDialog;
class QStatusBar;
class TfrmTextEditorDialogFind;
class TfrmTextEditorDialogReplace;
class TThreadTextLoad;
struct TEditorText;
struct TLoadedText;

// A file bigger than this is read on a worker thread, while the window
// shows that it is busy and offers to cancel.
constexpr std::uint64_t kEditorBackgroundBytes = std::uint64_t{4} << 20;
// A file bigger than this is opened only when the user says so: its text
// takes several times its size in memory and seconds to lay out.
constexpr std::uint64_t kEditorAskBytes = std::uint64_t{64} << 20;
// The biggest file the editor opens. Its document counts characters in a
// 32-bit int, and a file of many short lines takes about ten times its
// size in memory (its text, and an object for each line).
constexpr std::uint64_t kEditorMaxBytes = std::uint64_t{512} << 20;
// The biggest file the editor opens on this machine: kEditorMaxBytes, or
// less where ten times the file would not fit into its memory.
std::uint64_t EditorFileLimit();

// What OpenFile did.
enum class TOpenResult {
    Opened,    // the file is shown
    Loading,   // a big file is being read; it shows when read
    Missing,   // no file at the path: the user was told
    KeptText,  // the user kept the unsaved text instead
    NotOpened, // too big, or the user chose not to open it
};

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
    ~TfrmTextEditor() override;

    // Loads a file (its path as bytes). A path where no file exists says so
    // and changes nothing; unsaved changes are offered to be saved first. A
    // file that cannot be read throws TFileError and changes nothing either.
    TOpenResult OpenFile(const std::string& path);
    // Shows the window in front, centred on `owner` when it was hidden, and
    // wholly on the screen.
    void ShowOver(QWidget* owner);
    // A big file is being read.
    bool Loading() const;
    void CancelLoading();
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
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void SetFileNamePanels(const std::string& path);
    // The title names the file being edited.
    void UpdateTitle();
    // Asks whether to save unsaved changes before they go (save, discard
    // or cancel). True when the text may go.
    bool MayDropText();
    // Takes over a file's text once it is shown.
    void TakeFile(const std::string& path, const TEditorText& text);
    void LoadCompleted(TLoadedText& loaded);
    // A message about a file, over this window when it shows.
    void Tell(const QString& text, QMessageBox::Icon icon);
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
    std::unique_ptr<TThreadTextLoad> m_loader;
    QProgressDialog* m_loading = nullptr; // shown while a big file is read
    std::string m_loadingPath;            // the big file being read; empty when none
};
