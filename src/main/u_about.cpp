/*
 * Builds the About dialog by hand at fixed pixel positions. It holds a logo, caption and value
 * labels for the name, platform, version and web address, and labels for the settings and logs
 * folders. The address label is watched through eventFilter, which turns its enter, leave and
 * click events into link styling and opening the address. Close accepts the dialog. ShowFilePlaces
 * can be called again to replace the folders that the constructor fills in from FilePlaces().
 */
#include "u_about.h"

#include "common/tuvik_about.h"
#include "common/tuvik_places.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_resources.h"
#include "gui/tuvik_window.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QShowEvent>
#include <QUrl>

TfrmAbout::TfrmAbout(QWidget* parent)
    : QDialog(parent)
{
    InitZerafinResources();
    setObjectName(QStringLiteral("frmAbout"));
    // Title and close button only: no minimise, maximise or help button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("关于"));
    setWindowIcon(ZerafinIcon());
    // Fixed at 400 by 287; the positions below and the width that ShowFilePlaces computes depend
    // on this size.
    setFixedSize(400, 287);

    imgLogo = new QLabel(this);
    imgLogo->setObjectName(QStringLiteral("imgLogo"));
    imgLogo->setGeometry(24, 24, 64, 64);
    imgLogo->setPixmap(QPixmap(QStringLiteral(":/zerafin/zerafin.png")));

    // Captions in one column, values in the next, a row every 40 pixels.
    constexpr int kCaptionLeft = 112;
    constexpr int kValueLeft = 172;
    lblNameLabel = MakeLabel(this, "lblNameLabel", QStringLiteral("名称："), kCaptionLeft, 30);
    lblName = MakeLabel(this, "lblName", QString::fromUtf8(kProgramName), kValueLeft, 30);
    lblPlatformLabel = MakeLabel(this, "lblPlatformLabel", QStringLiteral("平台："), kCaptionLeft, 70);
    lblPlatform = MakeLabel(this, "lblPlatform", QStringLiteral("Linux"), kValueLeft, 70);
    lblVersionLabel = MakeLabel(this, "lblVersionLabel", QStringLiteral("版本："), kCaptionLeft, 110);
    lblVersion = MakeLabel(this, "lblVersion", QString::fromUtf8(kProgramVersion), kValueLeft, 110);
    lblWebsiteLabel = MakeLabel(this, "lblWebsiteLabel", QStringLiteral("网站："), kCaptionLeft, 150);
    lblWebsite = MakeLabel(this, "lblWebsite", QString::fromUtf8(kMakerWebSite), kValueLeft, 150);
    // Plain text, so the address is never read as markup; the look of a link comes from
    // SetLinkLook instead.
    lblWebsite->setTextFormat(Qt::PlainText);
    lblWebsite->setCursor(Qt::PointingHandCursor);
    SetLinkLook(lblWebsite, false);
    lblWebsite->installEventFilter(this);
    // Where the files are, closer together to leave the button its place.
    lblSettingsLabel = MakeLabel(this, "lblSettingsLabel", QStringLiteral("配置："), kCaptionLeft, 182);
    lblSettings = MakeLabel(this, "lblSettings", QString(), kValueLeft, 182);
    lblLogsLabel = MakeLabel(this, "lblLogsLabel", QStringLiteral("日志："), kCaptionLeft, 204);
    lblLogs = MakeLabel(this, "lblLogs", QString(), kValueLeft, 204);
    ShowFilePlaces(FilePlaces());

    // Centred horizontally: (400 - 90) / 2 = 155.
    btnClose = MakeButton(this, "btnClose", QStringLiteral("关闭(&C)"), (400 - 90) / 2, 231, 90, 32);
    connect(btnClose, &QPushButton::clicked, this, Guarded([this](bool) { btnCloseClick(); }));
}

bool TfrmAbout::eventFilter(QObject* watched, QEvent* event)
{
    // An exception from these handlers is caught by the application's
    // notify, as from any event handler.
    if (watched == lblWebsite) {
        switch (LinkEventOf(lblWebsite, event)) {
        case TLinkEvent::Enter: lblWebsiteMouseEnter(); break;
        case TLinkEvent::Leave: lblWebsiteMouseLeave(); break;
        case TLinkEvent::Click: lblWebsiteClick(); break;
        case TLinkEvent::None: break;
        }
    }
    // Always passes the event on, so the label still gets its normal handling after the link
    // reaction.
    return QDialog::eventFilter(watched, event);
}

void TfrmAbout::ShowFilePlaces(const TFilePlaces& places)
{
    // A long path keeps its start and end; the tip holds it whole.
    const int width = this->width() - lblSettings->x() - 12;
    for (const auto& [label, path] :
         {std::pair{lblSettings, &places.settingsFolder}, std::pair{lblLogs, &places.logsFolder}}) {
        const QString text = DisplayPath(*path);
        label->setTextFormat(Qt::PlainText);
        label->setText(label->fontMetrics().elidedText(text, Qt::ElideMiddle, width));
        label->setToolTip(text);
        // Resized after the text is set, so the label fits the elided text rather than its earlier
        // size.
        label->adjustSize();
    }
}

void TfrmAbout::showEvent(QShowEvent* event)
{
    // Centred on the screen every time it is shown, not over its parent.
    if (!event->spontaneous()) {
        CentreOnScreen(this);
    }
    QDialog::showEvent(event);
}

void TfrmAbout::lblWebsiteMouseEnter()
{
    SetLinkLook(lblWebsite, true);
}

void TfrmAbout::lblWebsiteMouseLeave()
{
    SetLinkLook(lblWebsite, false);
}

void TfrmAbout::lblWebsiteClick()
{
    OpenUrl(QUrl(QString::fromUtf8(kMakerWebSite)));
}

void TfrmAbout::btnCloseClick()
{
    accept();
}
