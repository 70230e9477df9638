#pragma once

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;
struct TFilePlaces;

// The About window: the logo, the program's name, platform and version, the
// maker's web address, which opens in the browser when clicked, and where the
// program keeps its files. Shown modally with exec(); Close accepts it.
class TfrmAbout : public QDialog
{
    Q_OBJECT

public:
    explicit TfrmAbout(QWidget* parent = nullptr);

    // Shows these places instead of FilePlaces().
    void ShowFilePlaces(const TFilePlaces& places);

    QLabel* imgLogo;
    QLabel* lblNameLabel;
    QLabel* lblName;
    QLabel* lblPlatformLabel;
    QLabel* lblPlatform;
    QLabel* lblVersionLabel;
    QLabel* lblVersion;
    QLabel* lblWebsiteLabel;
    QLabel* lblWebsite;
    QLabel* lblSettingsLabel;
    QLabel* lblSettings;
    QLabel* lblLogsLabel;
    QLabel* lblLogs;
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
