#include "u_about.h"

#include "app/tuvik_application.h"
#include "app/tuvik_resources.h"
#include "app/tuvik_window.h"
#include "common/tuvik_about.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>

std::function<void(const QUrl&)> TfrmAbout::OpenUrlHook;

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
    setFixedSize(400, 287);

    imgLogo = new QLabel(this);
    imgLogo->setObjectName(QStringLiteral("imgLogo"));
    imgLogo->setGeometry(24, 24, 64, 64);
    imgLogo->setPixmap(QPixmap(QStringLiteral(":/zerafin/zerafin.png")));

    // Captions in one column, values in the next, a row every 40 pixels.
    constexpr int kCaptionLeft = 112;
    constexpr int kValueLeft = 172;
    lblNameLabel = MakeLabel(this, "lblNameLabel", QStringLiteral("名称："), kCaptionLeft, 30);
    lblName = MakeLabel(this, "lblName", QStringLiteral("Zerafin"), kValueLeft, 30);
    lblPlatformLabel = MakeLabel(this, "lblPlatformLabel", QStringLiteral("平台："), kCaptionLeft, 70);
    lblPlatform = MakeLabel(this, "lblPlatform", QStringLiteral("Linux"), kValueLeft, 70);
    lblVersionLabel = MakeLabel(this, "lblVersionLabel", QStringLiteral("版本："), kCaptionLeft, 110);
    lblVersion = MakeLabel(this, "lblVersion", QStringLiteral("1.0"), kValueLeft, 110);
    lblWebsiteLabel = MakeLabel(this, "lblWebsiteLabel", QStringLiteral("网站："), kCaptionLeft, 150);
    lblWebsite = MakeLabel(this, "lblWebsite", QString::fromUtf8(kMakerWebSite), kValueLeft, 150);
    lblWebsite->setTextFormat(Qt::PlainText);
    lblWebsite->setCursor(Qt::PointingHandCursor);
    SetLinkLook(lblWebsite, false);
    lblWebsite->installEventFilter(this);

    btnClose = MakeButton(this, "btnClose", QStringLiteral("关闭(&C)"), (400 - 90) / 2, 231, 90, 32);
    connect(btnClose, &QPushButton::clicked, this, Guarded([this](bool) { btnCloseClick(); }));
}

bool TfrmAbout::eventFilter(QObject* watched, QEvent* event)
{
    // The address acts as a link. An exception from these handlers is caught
    // by the application's notify, as from any event handler.
    if (watched == lblWebsite) {
        switch (event->type()) {
        case QEvent::Enter:
            lblWebsiteMouseEnter();
            break;
        case QEvent::Leave:
            lblWebsiteMouseLeave();
            break;
        case QEvent::MouseButtonRelease: {
            // A click is a left-button release over the label, wherever the
            // press was on it.
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton && lblWebsite->rect().contains(mouse->position().toPoint()))
                lblWebsiteClick();
            break;
        }
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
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
    const QUrl url(QString::fromUtf8(kMakerWebSite));
    if (OpenUrlHook)
        OpenUrlHook(url);
    else
        QDesktopServices::openUrl(url);
}

void TfrmAbout::btnCloseClick()
{
    accept();
}
