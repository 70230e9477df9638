/*
 * Builds the main window by hand and drives a task from it. The constructor places every widget
 * and connects each button through Guarded; FormCreate then loads the histories, the mask list and
 * the settings, and enters find mode. SetMode switches among find, replace and encoding conversion
 * by relabelling and moving widgets. Go checks the input, records the texts into their history
 * files, fills a TTaskRequest, hides this window and hands the request to the result window. Write
 * errors gather in m_writeErrors and are shown together by ShowWriteErrors; closing saves
 * everything and quits.
 */
#include "u_main.h"

#include "common/tuvik_about.h"
#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_window.h"
#include "results/u_result.h"
#include "results/u_thread_delete_logs.h"
#include "task/u_excluded_names.h"
#include "task/u_recovery.h"
#include "task/u_text_pattern.h"
#include "u_extension.h"
#include "u_settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QShortcut>
#include <QUrl>

#include <sys/stat.h>

// When set, Go calls this with the logs folder instead of starting its own TThreadDeleteLogs.
std::function<void(const std::string&)> TfrmMain::StartCleanupHook;

namespace {

// Go passes the chosen index, not the text, to EncodingChoiceToKind, so the order of the entries
// is what counts here.
const char* const kEncodings[] = {"自动识别文件编码", "ANSI（GBK）",       "UTF-8 有 Bom",
                                  "UTF-8 无 Bom",     "UTF-16 Big Endian", "UTF-16 Little Endian"};
// The targets of cbbConvertTo, and the kinds of cbbConvertFrom (0: every
// text file not in the target).
const std::pair<const char*, TEncodingKind> kConvertTargets[] = {
    {"UTF-8 无 Bom", ekUtf8NoBom},       {"UTF-8 有 Bom", ekUtf8Bom},      {"ANSI（GBK）", ekAnsi},
    {"UTF-16 Little Endian", ekUtf16LE}, {"UTF-16 Big Endian", ekUtf16BE},
};
// Each value is a bit set over encoding kinds, with one bit per kind shifted by its value. The
// UTF-8 entry, for example, holds the bits of both UTF-8 kinds. Go passes the set as
// request.convertFrom.
const std::pair<const char*, std::uint32_t> kConvertSources[] = {
    {"所有不是目标编码的文本文件", 0},
    {"只转换 ANSI（GBK）文件", 1u << ekAnsi},
    {"只转换 UTF-8 文件（有无 Bom）", (1u << ekUtf8NoBom) | (1u << ekUtf8Bom)},
    {"只转换 UTF-16 文件", (1u << ekUtf16LE) | (1u << ekUtf16BE)},
};
// The title prefix: SetMode appends the mode name, and Go appends the preview names for the result
// window.
const QString kTitle = QString::fromUtf8(kProgramName) + QStringLiteral(" (Linux) v")
    + QString::fromUtf8(kProgramVersion) + QStringLiteral(" - ");

QGroupBox* MakeGroup(QWidget* parent, const char* name, const QString& title, int left, int top, int width, int height)
{
    auto* group = new QGroupBox(title, parent);
    group->setObjectName(QString::fromLatin1(name));
    group->setGeometry(left, top, width, height);
    return group;
}

template <typename Widget>
Widget* Place(Widget* widget, const char* name, int left, int top, int width = -1, int height = -1)
{
    widget->setObjectName(QString::fromLatin1(name));
    // A negative width sizes the widget to its content and only moves it; otherwise the given
    // rectangle is used.
    if (width < 0) {
        widget->adjustSize();
        widget->move(left, top);
    } else {
        widget->setGeometry(left, top, width, height);
    }
    return widget;
}

QComboBox* MakeCombo(QWidget* parent, const char* name, int left, int top, int width, bool editable)
{
    auto* combo = Place(new QComboBox(parent), name, left, top, width, 28);
    combo->setEditable(editable);
    if (editable) {
        combo->setInsertPolicy(QComboBox::NoInsert); // the histories decide what the list holds
        // Qt completes typed text inline from the list, and the completion
        // stays: a task would run on a history entry the user did not mean.
        combo->setCompleter(nullptr);
    }
    return combo;
}

bool IsFolder(const std::string& path)
{
    struct stat st
    {
    };
    // An empty path is refused before stat runs. stat follows symbolic links, so a link to a
    // folder counts as a folder.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A history entry that is not valid UTF-8 is shown with replacement
// characters, and keeps its bytes in its item, so that it is written back
// (and used as a folder) as it was.
constexpr int kEntryBytesRole = Qt::UserRole;

void FillCombo(QComboBox* combo, const std::vector<std::string>& entries)
{
    combo->clear();
    for (const std::string& entry : entries) {
        const QString text = QString::fromStdString(entry);
        combo->addItem(text);
        // When the text does not survive the round trip, the original bytes are kept on that item.
        // For example, a lone byte 0xFF becomes U+FFFD and comes back as three bytes.
        if (text.toStdString() != entry)
            combo->setItemData(combo->count() - 1, QByteArray::fromStdString(entry), kEntryBytesRole);
    }
}

std::string ItemBytes(const QComboBox* combo, int index)
{
    const QVariant bytes = combo->itemData(index, kEntryBytesRole);
    // An item with stored bytes gives those bytes; any other item gives the UTF-8 of its text.
    return bytes.isValid() ? bytes.toByteArray().toStdString() : combo->itemText(index).toStdString();
}

std::vector<std::string> ComboEntries(const QComboBox* combo)
{
    std::vector<std::string> entries;
    for (int i = 0; i < combo->count(); ++i)
        entries.push_back(ItemBytes(combo, i));
    return entries;
}

// The bytes of a text of `combo`: those of the entry it shows, where that
// entry keeps bytes of its own.
std::string TextBytes(const QComboBox* combo, const QString& text)
{
    // The first item that shows this text and has stored bytes wins. A typed text that matches no
    // such item is taken as UTF-8.
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemText(i) == text && combo->itemData(i, kEntryBytesRole).isValid())
            return ItemBytes(combo, i);
    }
    return text.toStdString();
}

} // namespace

TfrmMain::TfrmMain(std::string settingsFolder, std::string logsFolder, QWidget* parent)
    : QWidget(parent)
    , m_settingsFolder(std::move(settingsFolder))
    , m_logsFolder(logsFolder.empty() ? m_settingsFolder + "logs" : std::move(logsFolder))
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(860, 540);

    gbTop = MakeGroup(this, "gbTop", QString(), 10, 5, 840, 60);
    btnPageFind = MakeButton(gbTop, "btnPageFind", QStringLiteral("查找文件(&F)"), 15, 14, 130, 32);
    btnPageReplace = MakeButton(gbTop, "btnPageReplace", QStringLiteral("替换文件(&R)"), 155, 14, 130, 32);
    btnPageConvert = MakeButton(gbTop, "btnPageConvert", QStringLiteral("转换编码(&C)"), 295, 14, 130, 32);
    btnPageConvert->setToolTip(QStringLiteral("把文件转换为另一种编码：只在不丢失任何字符时才改写，可以撤销"));
    btnHistory = MakeButton(gbTop, "btnHistory", QStringLiteral("任务历史(&H)"), 435, 14, 130, 32);
    btnHistory->setToolTip(QStringLiteral("以前的任务：查看结果、撤销替换（Ctrl+H）"));
    // Ctrl+H reaches the same handler as the history button, also through Guarded.
    auto* historyShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), this);
    connect(historyShortcut, &QShortcut::activated, this, Guarded([this] { btnHistoryClick(); }));
    gbWebsite = MakeGroup(gbTop, "gbWebsite", QString(), 640, 8, 190, 44);
    // The short form of the address: its host.
    lblWebsite = Place(new QLabel(QUrl(QString::fromUtf8(kMakerWebSite)).host(), gbWebsite), "lblWebsite", 14, 13);
    lblWebsite->setCursor(Qt::PointingHandCursor);
    lblWebsite->installEventFilter(this);
    SetLinkLook(lblWebsite, false);

    gbFolder = MakeGroup(this, "gbFolder", QStringLiteral("1、目录及文件设置"), 10, 75, 635, 120);
    lblFolderTitle = Place(new QLabel(QStringLiteral("文件路径："), gbFolder), "lblFolderTitle", 15, 36);
    cbbFolder = MakeCombo(gbFolder, "cbbFolder", 90, 30, 430, true);
    btnBrowse = MakeButton(gbFolder, "btnBrowse", QStringLiteral("浏览(&B)"), 530, 30, 90, 28);
    lblEncodingTitle = Place(new QLabel(QStringLiteral("文件编码："), gbFolder), "lblEncodingTitle", 15, 78);
    cbbFileEncoding = MakeCombo(gbFolder, "cbbFileEncoding", 90, 72, 250, false);
    for (const char* item : kEncodings)
        cbbFileEncoding->addItem(QString::fromUtf8(item));
    lblExcludeTitle = Place(new QLabel(QStringLiteral("排除："), gbFolder), "lblExcludeTitle", 355, 78);
    cbbExclude = MakeCombo(gbFolder, "cbbExclude", 400, 72, 220, true);
    cbbExclude->setToolTip(QStringLiteral("不进入的文件夹和不处理的文件：名字或通配符（* 和 ?），用“|”分隔，"
                                          "不区分英文字母大小写，例如 .git|.svn|node_modules|*.min.js"));

    gbFindOrReplace = MakeGroup(this, "gbFindOrReplace", QStringLiteral("3、查找文本文件内容"), 10, 205, 635, 120);
    lblFindTextTitle = Place(new QLabel(QStringLiteral("查找文字："), gbFindOrReplace), "lblFindTextTitle", 15, 36);
    cbbFindText = MakeCombo(gbFindOrReplace, "cbbFindText", 90, 30, 530, true);
    lblReplaceTextTitle = Place(new QLabel(QStringLiteral("替换为："), gbFindOrReplace), "lblReplaceTextTitle", 15, 78);
    cbbReplaceText = MakeCombo(gbFindOrReplace, "cbbReplaceText", 90, 72, 530, true);
    lblConvertToTitle = Place(new QLabel(QStringLiteral("目标编码："), gbFindOrReplace), "lblConvertToTitle", 15, 36);
    cbbConvertTo = MakeCombo(gbFindOrReplace, "cbbConvertTo", 90, 30, 200, false);
    // Each item carries its kind as item data, which Go reads back with currentData.
    for (const auto& [text, kind] : kConvertTargets)
        cbbConvertTo->addItem(QString::fromUtf8(text), int(kind));
    lblConvertFromTitle = Place(new QLabel(QStringLiteral("转换："), gbFindOrReplace), "lblConvertFromTitle", 305, 36);
    cbbConvertFrom = MakeCombo(gbFindOrReplace, "cbbConvertFrom", 350, 30, 270, false);
    for (const auto& [text, kinds] : kConvertSources)
        cbbConvertFrom->addItem(QString::fromUtf8(text), uint(kinds));
    cbbConvertTo->setToolTip(QStringLiteral("UTF-16 带 Bom；只含 ASCII 字符的文件对 UTF-8 和 ANSI 都算已是目标编码"));

    gbOption = MakeGroup(this, "gbOption", QStringLiteral("4、选项设置"), 10, 335, 635, 130);
    ckbContainSubFloder = Place(new QCheckBox(QStringLiteral("包含子文件夹"), gbOption), "ckbContainSubFloder", 20, 40);
    ckbMatchCase = Place(new QCheckBox(QStringLiteral("区分大小写"), gbOption), "ckbMatchCase", 220, 40);
    ckbDeleteLogsFile = Place(new QCheckBox(QStringLiteral("删除7天前的日志"), gbOption), "ckbDeleteLogsFile", 420, 40);
    ckbRegex = Place(new QCheckBox(QStringLiteral("正则表达式"), gbOption), "ckbRegex", 20, 80);
    ckbWholeWord = Place(new QCheckBox(QStringLiteral("全字匹配"), gbOption), "ckbWholeWord", 220, 80);
    ckbReplaceReadOnly = Place(new QCheckBox(QStringLiteral("替换只读文件"), gbOption), "ckbReplaceReadOnly", 420, 80);
    ckbReplaceReadOnly->setToolTip(
        QStringLiteral("不勾选时，权限设为只读的文件不会被替换，记为“失败”，原因为“文件只读”"));

    gbxFileExt = MakeGroup(this, "gbxFileExt", QStringLiteral("2、文件格式"), 655, 75, 185, 390);
    clbFileExtList = Place(new QListWidget(gbxFileExt), "clbFileExtList", 10, 25, 165, 310);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPixelSize(12);
    clbFileExtList->setFont(fixed);
    btnSelectAllOrNot = MakeButton(gbxFileExt, "btnSelectAllOrNot", QStringLiteral("全选(&S)"), 10, 345, 78, 32);
    btnSelectAllOrNot->setProperty("tag", 1);
    btnEdit = MakeButton(gbxFileExt, "btnEdit", QStringLiteral("编辑(&E)"), 97, 345, 78, 32);
    // The built-in masks fill the list first; LoadExtensionList replaces them only when
    // extension.ini exists.
    for (const char* mask : kBuiltInMasks) {
        auto* item = new QListWidgetItem(QString::fromUtf8(mask), clbFileExtList);
        item->setCheckState(Qt::Unchecked);
    }

    gbBottom = MakeGroup(this, "gbBottom", QString(), 10, 475, 840, 55);
    btnAbout = MakeButton(gbBottom, "btnAbout", QStringLiteral("关于(&T)"), 15, 12, 100, 32);
    btnGo = MakeButton(gbBottom, "btnGo", QString(), 690, 10, 135, 36);
    btnPreview = MakeButton(gbBottom, "btnPreview", QStringLiteral("预览替换(&P)"), 545, 10, 135, 36);
    btnPreview->setToolTip(QStringLiteral("先列出每个文件将被替换的内容，不改写任何文件；勾选后再执行替换"));

    const std::pair<QPushButton*, void (TfrmMain::*)()> handlers[] = {
        {btnPageFind, &TfrmMain::btnPageFindClick},
        {btnPageReplace, &TfrmMain::btnPageReplaceClick},
        {btnPageConvert, &TfrmMain::btnPageConvertClick},
        {btnBrowse, &TfrmMain::btnBrowseClick},
        {btnSelectAllOrNot, &TfrmMain::btnSelectAllOrNotClick},
        {btnEdit, &TfrmMain::btnEditClick},
        {btnAbout, &TfrmMain::btnAboutClick},
        {btnGo, &TfrmMain::btnGoClick},
        {btnHistory, &TfrmMain::btnHistoryClick},
        {btnPreview, &TfrmMain::btnPreviewClick},
    };
    // The member pointer is copied into the lambda by an init-capture, because a structured
    // binding cannot be captured directly before C++20.
    for (const auto& [button, handler] : handlers)
        connect(button, &QPushButton::clicked, this, Guarded([this, handler = handler](bool) { (this->*handler)(); }));

    // FormCreate runs last, once every widget it fills exists.
    FormCreate();
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::CheckInterruptedWrites()
{
    // The recovery object gets three callbacks. The first asks a question and returns true only on
    // Yes, which is also the default button. The second reports a result, as a warning when any
    // failure is listed. The third only shows a warning about the scan.
    m_recovery = std::make_unique<TThreadRecovery>(
        m_logsFolder,
        [this](const TRecoveryScan& scan) {
            TMessageRequest request;
            request.caption = QStringLiteral("警告");
            request.text = QString::fromStdString(BuildRecoveryQuestion(scan));
            request.icon = QMessageBox::Warning;
            request.buttons = QMessageBox::Yes | QMessageBox::No;
            request.defaultButton = QMessageBox::Yes;
            return ShowMessage(this, request) == QMessageBox::Yes;
        },
        [this](const TRecoveryResult& result) {
            TMessageRequest request;
            request.caption = QStringLiteral("消息");
            request.text = QString::fromStdString(BuildRecoveryReport(result));
            request.icon = result.failures.empty() ? QMessageBox::Information : QMessageBox::Warning;
            ShowMessage(this, request);
        },
        [this](const TRecoveryScan& scan) {
            TMessageRequest request;
            request.caption = QStringLiteral("警告");
            request.text = QString::fromStdString(BuildRecoveryNotice(scan));
            request.icon = QMessageBox::Warning;
            ShowMessage(this, request);
        });
    // Held in m_recovery, so the object lives as long as this window, or until another call
    // replaces it.
    m_recovery->Start();
}

void TfrmMain::SetWindows(TfrmExtension* extension, TfrmResult* result, QDialog* about)
{
    // Any of these may be null; btnEditClick, btnAboutClick and Go check before using them.
    m_extension = extension;
    m_result = result;
    m_about = about;
}

void TfrmMain::FormCreate()
{
    // Each history file fills its combo; a file that yields no entries leaves the combo as it was.
    LoadHistory("path.ini", cbbFolder);
    LoadHistory("find.ini", cbbFindText);
    LoadHistory("replace.ini", cbbReplaceText);
    LoadHistory("exclude.ini", cbbExclude);
    // Each combo shows its first entry, and an editable one without entries starts empty.
    // cbbExclude is left out because ReadSettings sets its text.
    for (QComboBox* combo : {cbbFolder, cbbFindText, cbbReplaceText, cbbFileEncoding}) {
        if (combo->count() > 0)
            combo->setCurrentIndex(0);
        else if (combo->isEditable())
            combo->setEditText(QString());
    }
    // The mask list must be loaded before ReadSettings, which ticks the saved masks by name.
    LoadExtensionList();
    ReadSettings();
    // Starts in find mode, which also sets the title and the text of the Go button.
    btnPageFindClick();
}

void TfrmMain::ReadSettings()
{
    try {
        const TIniFile ini(FilePath("config.ini"));
        const std::pair<QCheckBox*, const char*> boxes[] = {
            {ckbContainSubFloder, kContainSubFolderEntry},
            {ckbMatchCase, kMatchCaseEntry},
            {ckbDeleteLogsFile, kDeleteLogsFileEntry},
        };
        // These entries default to an empty value, and "" is not "0", so a missing entry means
        // ticked; only an explicit "0" unticks.
        for (const auto& [box, entry] : boxes)
            box->setChecked(ini.ReadString(kSettingsSection, entry, "") != "0");
        // Settings files from before these options have no entry: unticked.
        ckbRegex->setChecked(ini.ReadString(kSettingsSection, kRegularExpressionEntry, "0") != "0");
        ckbWholeWord->setChecked(ini.ReadString(kSettingsSection, kWholeWordEntry, "0") != "0");
        ckbReplaceReadOnly->setChecked(ini.ReadString(kSettingsSection, kReplaceReadOnlyEntry, "0") != "0");
        cbbExclude->setEditText(QString::fromStdString(ini.ReadString(kSettingsSection, kExcludeNamesEntry, "")));
        const std::string selected = ini.ReadString(kSettingsSection, kSelectedExtensionEntry, "");
        // Through a set: a long list and many selected masks must not take
        // their product.
        QSet<QString> masks;
        for (const std::string& piece : SplitSelectedExtension(selected))
            masks.insert(QString::fromStdString(piece));
        // Each match is a hash lookup; with no saved masks, the loop does not run at all.
        for (int i = 0; i < clbFileExtList->count() && !masks.isEmpty(); ++i) {
            if (masks.contains(clbFileExtList->item(i)->text()))
                clbFileExtList->item(i)->setCheckState(Qt::Checked);
        }
        // Text in config.ini that could not be read is reported after the readable values have
        // been applied.
        if (!ini.Unread().empty())
            Warn(QString::fromStdString(ini.Unread()));
    } catch (const std::exception& error) {
        // An unreadable settings file: every option ticked, as on a first start.
        for (QCheckBox* box : {ckbContainSubFloder, ckbMatchCase, ckbDeleteLogsFile})
            box->setChecked(true);
        for (QCheckBox* box : {ckbRegex, ckbWholeWord, ckbReplaceReadOnly})
            box->setChecked(false);
        cbbExclude->setEditText(QString());
        Warn(QString::fromUtf8(error.what()));
    }
}

void TfrmMain::WriteSettings()
{
    try {
        TIniFile ini(FilePath("config.ini"));
        // Each box is stored as "1" or "0", the values that ReadSettings compares with "0".
        ini.WriteString(kSettingsSection, kContainSubFolderEntry, ckbContainSubFloder->isChecked() ? "1" : "0");
        ini.WriteString(kSettingsSection, kMatchCaseEntry, ckbMatchCase->isChecked() ? "1" : "0");
        ini.WriteString(kSettingsSection, kDeleteLogsFileEntry, ckbDeleteLogsFile->isChecked() ? "1" : "0");
        // The ticked masks in list order, each followed by '|', as in "*.txt|*.cpp|"; ReadSettings
        // splits this back with SplitSelectedExtension.
        ini.WriteString(kSettingsSection, kSelectedExtensionEntry, SelectedExtensions().toStdString());
        ini.WriteString(kSettingsSection, kRegularExpressionEntry, ckbRegex->isChecked() ? "1" : "0");
        ini.WriteString(kSettingsSection, kWholeWordEntry, ckbWholeWord->isChecked() ? "1" : "0");
        ini.WriteString(kSettingsSection, kReplaceReadOnlyEntry, ckbReplaceReadOnly->isChecked() ? "1" : "0");
        // A value is one line: a text with a line break keeps the one before.
        const std::string exclude = TextBytes(cbbExclude, cbbExclude->currentText());
        if (exclude.find_first_of("\r\n") == std::string::npos)
            ini.WriteString(kSettingsSection, kExcludeNamesEntry, exclude);
        // Nothing reaches the file before UpdateFile. A throw from any step leaves its error for
        // ShowWriteErrors.
        ini.UpdateFile();
    } catch (const std::exception& error) {
        NoteWriteError(error);
    }
}

void TfrmMain::LoadHistory(const std::string& fileName, QComboBox* comboBox)
{
    TListFile list;
    try {
        // A false return leaves the combo untouched, without a warning.
        if (!ReadListFile(FilePath(fileName.c_str()), list, kHistoryReadLimit))
            return;
    } catch (const std::exception& error) {
        Warn(QString::fromUtf8(error.what()));
        return;
    }
    // The unread message is shown, and the entries that were read are still used.
    if (!list.unread.empty())
        Warn(QString::fromStdString(list.unread));
    if (list.entries.empty())
        return;
    FillCombo(comboBox, list.entries);
}

void TfrmMain::RecordHistory(const std::string& fileName, QComboBox* comboBox, const QString& text)
{
    const std::string path = FilePath(fileName.c_str());
    TListFile list;
    try {
        // The file is read again rather than taken from the combo. Its result is not checked:
        // whatever list it leaves is used.
        ReadListFile(path, list, kHistoryReadLimit);
    } catch (const std::exception&) {
        // An unreadable history starts afresh; writing it will tell.
    }
    // RecordHistoryEntry decides where the text goes; TextBytes keeps the original bytes of an
    // entry that is not valid UTF-8.
    list.entries = RecordHistoryEntry(std::move(list.entries), TextBytes(comboBox, text));
    FillCombo(comboBox, list.entries);
    try {
        // The BOM state read from the file is written back unchanged.
        WriteListFile(path, list.entries, list.hasBom);
    } catch (const std::exception& error) {
        NoteWriteError(error);
    }
    // Set last, after FillCombo has replaced the items, so the combo shows exactly the text that
    // was recorded.
    comboBox->setEditText(text);
}

void TfrmMain::LoadExtensionList()
{
    const std::string path = FilePath("extension.ini");
    struct stat st
    {
    };
    // Without extension.ini, the built-in masks from the constructor stay. With it, the list is
    // cleared before reading, so a read error leaves the list empty.
    if (::stat(path.c_str(), &st) != 0)
        return;
    clbFileExtList->clear();
    TListFile list;
    try {
        ReadListFile(path, list);
    } catch (const std::exception&) {
        return; // an unreadable mask file gives an empty list, silently
    }
    for (const std::string& entry : list.entries) {
        auto* item = new QListWidgetItem(QString::fromStdString(entry), clbFileExtList);
        item->setCheckState(Qt::Unchecked);
    }
    if (!list.unread.empty())
        Warn(QString::fromStdString(list.unread));
}

QString TfrmMain::SelectedExtensions() const
{
    QString masks;
    // Every ticked mask is followed by '|', the last one included; with none ticked the result is
    // empty, which Go refuses.
    for (int i = 0; i < clbFileExtList->count(); ++i) {
        if (clbFileExtList->item(i)->checkState() == Qt::Checked)
            masks += clbFileExtList->item(i)->text() + QLatin1Char('|');
    }
    return masks;
}

void TfrmMain::SetMode(TProcessMode mode, bool converting)
{
    m_mode = mode;
    // Converting counts only in replace mode, so SetMode(pmFind, true) gives plain find mode.
    m_converting = converting && mode == pmReplace;
    const bool replace = mode == pmReplace;
    setWindowTitle(kTitle
                   + (m_converting  ? QStringLiteral("转换编码模式")
                          : replace ? QStringLiteral("替换模式")
                                    : QStringLiteral("查找模式")));
    btnGo->setText(m_converting  ? QStringLiteral("开始转换(&G)")
                       : replace ? QStringLiteral("开始替换(&G)")
                                 : QStringLiteral("开始查找(&G)"));
    // The page button of the current mode gets bold red text; the other two return to regular
    // black.
    QPushButton* const shown = m_converting ? btnPageConvert : replace ? btnPageReplace : btnPageFind;
    for (QPushButton* button : {btnPageFind, btnPageReplace, btnPageConvert}) {
        const bool current = button == shown;
        QFont font = button->font();
        font.setBold(current);
        button->setFont(font);
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, current ? QColor(Qt::red) : QColor(Qt::black));
        button->setPalette(palette);
    }
    lblReplaceTextTitle->setVisible(replace);
    cbbReplaceText->setVisible(replace);
    // Preview exists only for replace and conversion; btnPreviewClick checks the mode as well.
    btnPreview->setEnabled(replace);
    btnPreview->setText(m_converting ? QStringLiteral("预览转换(&P)") : QStringLiteral("预览替换(&P)"));
    // Converting, the target and the kinds take the first row, and the
    // replacement in the same step (the find text may stay empty) the second.
    gbFindOrReplace->setTitle(m_converting ? QStringLiteral("3、转换编码（可同时替换文字，查找文字可以为空）")
                                           : QStringLiteral("3、查找文本文件内容"));
    for (QWidget* widget : {static_cast<QWidget*>(lblConvertToTitle), static_cast<QWidget*>(cbbConvertTo),
                            static_cast<QWidget*>(lblConvertFromTitle), static_cast<QWidget*>(cbbConvertFrom)})
        widget->setVisible(m_converting);
    // When converting, the find text moves to the second row at 72 and narrows to 230 pixels, with
    // the replacement beside it from 395. Otherwise each takes a full 530 pixel row.
    lblFindTextTitle->move(15, m_converting ? 78 : 36);
    cbbFindText->setGeometry(90, m_converting ? 72 : 30, m_converting ? 230 : 530, 28);
    lblReplaceTextTitle->move(m_converting ? 335 : 15, 78);
    cbbReplaceText->setGeometry(m_converting ? 395 : 90, 72, m_converting ? 225 : 530, 28);
    // A conversion replaces plain text only.
    ckbRegex->setEnabled(!m_converting);
    ckbWholeWord->setEnabled(!m_converting);
}

void TfrmMain::btnPageFindClick()
{
    SetMode(pmFind);
}

void TfrmMain::btnPageReplaceClick()
{
    SetMode(pmReplace);
}

void TfrmMain::btnPageConvertClick()
{
    SetMode(pmReplace, true);
}

void TfrmMain::btnBrowseClick()
{
    const QString current = cbbFolder->currentText();
    // The dialog starts in the current text only when that text names a folder; otherwise it
    // starts with none.
    const QString chosen = AskFolderName(this, IsFolder(TextBytes(cbbFolder, current)) ? current : QString());
    if (chosen.isEmpty())
        return;
    // A trailing slash is added to the chosen folder before it is shown and recorded.
    const QString folder = QString::fromStdString(AddTrailingSlash(chosen.toStdString()));
    cbbFolder->setEditText(folder);
    // Recorded at once, and any write error is shown right away.
    RecordHistory("path.ini", cbbFolder, folder);
    ShowWriteErrors();
}

void TfrmMain::btnSelectAllOrNotClick()
{
    // The tag tells the action. A tag of 1 ticks all items and turns the button into untick-all
    // with tag 2; a tag of 2 does the reverse.
    const bool tickAll = btnSelectAllOrNot->property("tag").toInt() == 1;
    for (int i = 0; i < clbFileExtList->count(); ++i)
        clbFileExtList->item(i)->setCheckState(tickAll ? Qt::Checked : Qt::Unchecked);
    btnSelectAllOrNot->setText(tickAll ? QStringLiteral("不选(&S)") : QStringLiteral("全选(&S)"));
    btnSelectAllOrNot->setProperty("tag", tickAll ? 2 : 1);
}

void TfrmMain::btnEditClick()
{
    // The list is reloaded from extension.ini only when exec returns Accepted, which the editor
    // gives after a save.
    if (m_extension && m_extension->exec() == QDialog::Accepted)
        LoadExtensionList();
}

void TfrmMain::btnAboutClick()
{
    if (m_about)
        m_about->exec();
}

void TfrmMain::btnHistoryClick()
{
    if (m_history)
        ShowInFront(m_history);
}

void TfrmMain::Warn(const QString& text)
{
    TMessageRequest request;
    request.caption = QStringLiteral("消息");
    request.text = text;
    request.icon = QMessageBox::Warning;
    ShowMessage(this, request);
}

void TfrmMain::NoteWriteError(const std::exception& error)
{
    // Collected rather than shown, so several failed writes in one action end up in a single
    // message.
    m_writeErrors << QString::fromUtf8(error.what());
}

void TfrmMain::ShowWriteErrors()
{
    if (m_writeErrors.isEmpty())
        return;
    // Lists every collected error under one heading, then empties the list so that none is shown
    // twice.
    Warn(QStringLiteral("以下文件没有保存：\r") + m_writeErrors.join(QLatin1Char('\r')));
    m_writeErrors.clear();
}

void TfrmMain::btnGoClick()
{
    Go(false);
}

void TfrmMain::btnPreviewClick()
{
    if (m_mode == pmReplace)
        Go(true);
}

void TfrmMain::Go(bool preview)
{
    const QString folder = cbbFolder->currentText();
    const std::string folderBytes = TextBytes(cbbFolder, folder);
    // The folder is checked by its bytes, so a history entry that is not valid UTF-8 still names
    // the real folder.
    if (!IsFolder(folderBytes)) {
        Warn(QStringLiteral("文件路径不存在，请重新选择路径！"));
        return;
    }
    const QString findText = cbbFindText->currentText();
    const QString replaceText = cbbReplaceText->currentText();
    TTaskRequest request;
    request.mode = m_mode;
    request.findText = findText.toStdString();
    request.replaceText = replaceText.toStdString();
    request.matchCase = ckbMatchCase->isChecked();
    // Regex and whole-word are forced off when converting, whatever the disabled boxes still hold.
    request.regex = ckbRegex->isChecked() && !m_converting;
    request.wholeWord = ckbWholeWord->isChecked() && !m_converting;
    if (m_converting) {
        request.convertTo = static_cast<TEncodingKind>(cbbConvertTo->currentData().toInt());
        request.convertFrom = cbbConvertFrom->currentData().toUInt();
    }
    request.replaceReadOnly = ckbReplaceReadOnly->isChecked();
    request.preview = preview;
    const QString exclude = cbbExclude->currentText();
    // An exclusion text of blanks only is left out of the request entirely.
    if (!exclude.trimmed().isEmpty())
        request.excludeNames = TextBytes(cbbExclude, exclude);
    // A pattern that cannot run is refused before anything is recorded; an
    // empty one meets its own check below.
    if (!findText.isEmpty()) {
        if (const std::optional<TPatternError> error = CheckTaskPattern(request)) {
            Warn(QString::fromStdString(PatternErrorText(*error)));
            return;
        }
    }
    if (const std::string problem = ExcludedNamesProblem(request.excludeNames); !problem.empty()) {
        Warn(QString::fromStdString(problem));
        return;
    }
    // The folder is recorded once it is known to exist, even when a later check stops the task.
    RecordHistory("path.ini", cbbFolder, folder);
    const int encodingChoice = cbbFileEncoding->currentIndex();
    // An empty find text stops find and replace, but a conversion may run without one.
    if (findText.isEmpty() && !m_converting) {
        // Pending write errors come out before this warning, so a failed folder record is reported
        // now rather than after some later action.
        ShowWriteErrors();
        Warn(QStringLiteral("请输入需要进行查找的文字！"));
        return;
    }
    // A conversion's find text must be one line; a text holding a line break is refused here.
    if (m_converting && findText.contains(QRegularExpression(QStringLiteral("[\\r\\n]")))) {
        ShowWriteErrors();
        Warn(QStringLiteral("转换编码时查找的文字不能含有换行！"));
        return;
    }
    // Find and replace texts are recorded as a pair, and only when there is a find text.
    if (!findText.isEmpty()) {
        RecordHistory("find.ini", cbbFindText, findText);
        RecordHistory("replace.ini", cbbReplaceText, replaceText);
    }
    if (!exclude.trimmed().isEmpty())
        RecordHistory("exclude.ini", cbbExclude, exclude);
    ShowWriteErrors();
    // Identical texts are refused in replace mode, except in a conversion with an empty find text.
    // Find "" and replace "" pass when converting, while find "a" and replace "a" never do.
    if (m_mode == pmReplace && replaceText == findText && !(m_converting && findText.isEmpty())) {
        Warn(QStringLiteral("替换文字不能与查找文字相同！"));
        return;
    }
    // The ticked masks in ASCII upper case: "*.txt|" becomes "*.TXT|".
    const std::string maskString = AsciiUpperCase(SelectedExtensions().toStdString());
    if (maskString.empty()) {
        Warn(QStringLiteral("请选择文件格式！"));
        return;
    }
    const bool includeSubFolders = ckbContainSubFloder->isChecked();
    // Old logs are cleaned on each start, through the hook when one is set.
    if (ckbDeleteLogsFile->isChecked()) {
        const std::string logsFolder = AddTrailingSlash(m_logsFolder);
        if (StartCleanupHook)
            StartCleanupHook(logsFolder);
        else
            (new TThreadDeleteLogs(logsFolder))->Start(); // frees itself; nothing waits for it
    }
    // This window hides before the result window is shown and started.
    hide();
    if (!m_result)
        return;
    // A real run takes this window's title, mode included; previews get their own preview title.
    m_result->setWindowTitle(!preview           ? windowTitle()
                                 : m_converting ? kTitle + QStringLiteral("预览转换编码")
                                                : kTitle + QStringLiteral("预览替换"));
    m_result->show();

    // The remaining fields are filled only now, from values read before hiding; the folder gets a
    // trailing slash.
    request.folder = AddTrailingSlash(folderBytes);
    // The encoding index read earlier becomes the forced kind.
    request.forcedKind = TTuvikTextEncoding::EncodingChoiceToKind(encodingChoice);
    request.maskString = maskString;
    request.includeSubFolders = includeSubFolders;
    m_result->StartTask(request);
}

void TfrmMain::lblWebsiteMouseEnter()
{
    SetLinkLook(lblWebsite, true);
}

void TfrmMain::lblWebsiteMouseLeave()
{
    SetLinkLook(lblWebsite, false);
}

void TfrmMain::lblWebsiteClick()
{
    OpenUrl(QUrl(QString::fromUtf8(kMakerWebSite)));
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == lblWebsite) {
        switch (LinkEventOf(lblWebsite, event)) {
        case TLinkEvent::Enter: lblWebsiteMouseEnter(); break;
        case TLinkEvent::Leave: lblWebsiteMouseLeave(); break;
        case TLinkEvent::Click: lblWebsiteClick(); break;
        case TLinkEvent::None: break;
        }
    }
    // Always passes the event on, so the label keeps its normal handling.
    return QWidget::eventFilter(watched, event);
}

void TfrmMain::FormClose()
{
    // The folder text joins the history only when it names a folder, as with
    // Browse and the start of a task.
    const QString folder = cbbFolder->currentText();
    if (IsFolder(TextBytes(cbbFolder, folder)))
        RecordHistory("path.ini", cbbFolder, folder);
    // Find and replace histories are written straight from the combos' items, with their original
    // bytes kept through ComboEntries and no BOM.
    const std::pair<const char*, QComboBox*> histories[] = {{"find.ini", cbbFindText}, {"replace.ini", cbbReplaceText}};
    for (const auto& [name, combo] : histories) {
        try {
            WriteListFile(FilePath(name), ComboEntries(combo), false);
        } catch (const std::exception& error) {
            NoteWriteError(error);
        }
    }
    // Settings go last, so their error joins the history errors in one message.
    WriteSettings();
    ShowWriteErrors();
}

void TfrmMain::closeEvent(QCloseEvent* event)
{
    // The program ends with this window: a window that holds something
    // unsaved (the editor) is asked first, and may keep the program open.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // Each other visible window is asked to close; the first refusal cancels this close as
        // well.
        if (window != this && window->isVisible() && !window->close()) {
            event->ignore();
            return;
        }
    }
    try {
        // An exception while saving is shown, but it does not keep the window open.
        FormClose();
    } catch (...) {
        ShowUnhandledError(std::current_exception());
    }
    event->accept();
    // Closing the main window ends the program, with every other window.
    QCoreApplication::quit();
}

void TfrmMain::showEvent(QShowEvent* event)
{
    // Centred only on the first show; later shows keep the position the window has.
    if (!m_placed) {
        CentreOnScreen(this);
        m_placed = true;
    }
    QWidget::showEvent(event);
}
