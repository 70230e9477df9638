#pragma once

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;
class QUrl;

// The About window: the logo, the program's name, platform and version, and
// the maker's web address, which opens in the browser when clicked. Shown
// modally with exec(); Close accepts it.
class TfrmAbout : public QDialog
{
    Q_OBJECT

public:
    explicit TfrmAbout(QWidget* parent = nullptr);

    // When set, a click on the address calls this instead of opening the
    // browser, so tests can see the click.
    static std::function<void(const QUrl&)> OpenUrlHook;

    QLabel* imgLogo;
    QLabel* lblNameLabel;
    QLabel* lblName;
    QLabel* lblPlatformLabel;
    QLabel* lblPlatform;
    QLabel* lblVersionLabel;
    QLabel* lblVersion;
    QLabel* lblWebsiteLabel;
    QLabel* lblWebsite;
    QPushButton* btnClose;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void lblWebsiteMouseEnter();
    void lblWebsiteMouseLeave();
    void lblWebsiteClick();
    void btnCloseClick();
};
