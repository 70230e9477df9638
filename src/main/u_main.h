#pragma once

#include "task/u_task.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QDialog;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;
class TfrmExtension;
class TfrmResult;
class TThreadRecovery;

// The main window: sets up a task and starts it in the result window.
class TfrmMain : public QWidget
{
    Q_OBJECT

public:
    // `settingsFolder` holds the settings and history files and ends in "/";
    // `logsFolder` holds the task logs (`settingsFolder` + "logs" when empty).
    explicit TfrmMain(std::string settingsFolder, std::string logsFolder = {}, QWidget* parent = nullptr);
    // Waits for the look for cut-off rewrites, which the main thread must
    // no longer be asked to answer (the dispatcher is shut down).
    ~TfrmMain() override;

    // The other windows, created after this one.
    void SetWindows(TfrmExtension* extension, TfrmResult* result, QDialog* about);
    // The history window, opened by btnHistory and Ctrl+H.
    void SetHistoryWindow(QWidget* history) { m_history = history; }

    TProcessMode Mode() const { return m_mode; }
    // The mode "转换编码": a replace-mode task that converts encodings.
    bool Converting() const { return m_converting; }
    // Looks in the background for files whose rewrite a crash or a kill cut
    // off, in the logs folder; asks before they are put back, and tells of
    // journals that could not be used and files that cannot be handled now.
    void CheckInterruptedWrites();
    // Tests see started cleanups here instead of starting them.
    static std::function<void(const std::string& logsFolder)> StartCleanupHook;

    QGroupBox* gbTop;
    QPushButton* btnPageFind;
    QPushButton* btnPageReplace;
    QPushButton* btnPageConvert;
    QPushButton* btnHistory;
    QGroupBox* gbWebsite;
    QLabel* lblWebsite;
    QGroupBox* gbFolder;
    QLabel* lblFolderTitle;
    QComboBox* cbbFolder;
    QPushButton* btnBrowse;
    QLabel* lblEncodingTitle;
    QComboBox* cbbFileEncoding;
    QLabel* lblExcludeTitle;
    QComboBox* cbbExclude; // its drop-down list is the history exclude.ini
    QGroupBox* gbxFileExt;
    QListWidget* clbFileExtList;
    QPushButton* btnSelectAllOrNot;
    QPushButton* btnEdit;
    QGroupBox* gbFindOrReplace;
    QLabel* lblFindTextTitle;
    QComboBox* cbbFindText;
    QLabel* lblReplaceTextTitle;
    QComboBox* cbbReplaceText;
    // Convert mode: the target encoding and the kinds of file converted.
    QLabel* lblConvertToTitle;
    QComboBox* cbbConvertTo;
    QLabel* lblConvertFromTitle;
    QComboBox* cbbConvertFrom;
    QGroupBox* gbOption;
    QCheckBox* ckbContainSubFloder;
    QCheckBox* ckbMatchCase;
    QCheckBox* ckbDeleteLogsFile;
    QCheckBox* ckbRegex;
    QCheckBox* ckbWholeWord;
    QCheckBox* ckbReplaceReadOnly;
    QGroupBox* gbBottom;
    QPushButton* btnAbout;
    QPushButton* btnGo;
    QPushButton* btnPreview; // replace mode only

    void btnPageFindClick();
    void btnPageReplaceClick();
    void btnPageConvertClick();
    void btnBrowseClick();
    void btnSelectAllOrNotClick();
    void btnEditClick();
    void btnAboutClick();
    void btnHistoryClick();
    void btnGoClick();
    // Starts a preview of the replace that btnGo would start.
    void btnPreviewClick();
    void lblWebsiteMouseEnter();
    void lblWebsiteMouseLeave();
    void lblWebsiteClick();

    // The settings and history files.
    void LoadHistory(const std::string& fileName, QComboBox* comboBox);
    void RecordHistory(const std::string& fileName, QComboBox* comboBox, const QString& text);
    void LoadExtensionList();
    // The ticked masks, each followed by "|" (not upper-cased).
    QString SelectedExtensions() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void FormClose();
    void ReadSettings();
    void WriteSettings();
    void SetMode(TProcessMode mode, bool converting = false);
    // Checks the inputs, records the histories and starts the task of the
    // mode, or a preview of a replace.
    void Go(bool preview);
    std::string FilePath(const char* name) const { return m_settingsFolder + name; }
    // A file that could not be written: remembered and shown once.
    void NoteWriteError(const std::exception& error);
    void ShowWriteErrors();
    void Warn(const QString& text);

    std::string m_settingsFolder;
    std::string m_logsFolder;
    TProcessMode m_mode = pmFind;
    bool m_converting = false;
    TfrmExtension* m_extension = nullptr;
    TfrmResult* m_result = nullptr;
    QDialog* m_about = nullptr;
    QWidget* m_history = nullptr;
    QStringList m_writeErrors;
    bool m_placed = false;
    std::unique_ptr<TThreadRecovery> m_recovery;
};
