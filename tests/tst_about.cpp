/*
 * Tests the About dialog TfrmAbout: its fixed window, rows of captions and values, logo, file
 * places, the website label's look under the mouse, its click, and closing from a modal loop. Each
 * test gets a fresh dialog from init. A URL opener installed there records every URL into m_opened
 * instead of opening it, and cleanup removes it again. main builds a TTuvikApplication before the
 * tests run.
 */
#include "common/tuvik_about.h"
#include "common/tuvik_places.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "main/u_about.h"

#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest>

class TestAbout : public QObject
{
    Q_OBJECT

    std::unique_ptr<TfrmAbout> m_about;
    // Every URL handed to the test's opener during the current test, in order; init clears it.
    QList<QUrl> m_opened;

    // The address's colour, and whether it is underlined.
    QString WebsiteLook() const
    {
        // Builds the label's WindowText colour name plus " underlined" when its font is
        // underlined, for example "#ff0000 underlined", so one comparison checks both.
        const QLabel* label = m_about->lblWebsite;
        return label->palette().color(QPalette::WindowText).name()
            + (label->font().underline() ? QStringLiteral(" underlined") : QString());
    }

private slots:
    void init()
    {
        m_opened.clear();
        // Records the URL instead of opening it and reports the open as having worked.
        SetUrlOpener([this](const QUrl& url) {
            m_opened.append(url);
            return true;
        });
        m_about = std::make_unique<TfrmAbout>();
    }

    void cleanup()
    {
        // The dialog is destroyed while the test's opener is still installed; only then is the
        // opener cleared.
        m_about.reset();
        SetUrlOpener(nullptr);
    }

    void windowIsFixedWithCloseButtonOnly()
    {
        QCOMPARE(m_about->windowTitle(), QStringLiteral("关于"));
        QCOMPARE(m_about->minimumSize(), QSize(400, 287));
        // Equal minimum and maximum sizes leave the dialog at exactly 400 by 287, with no
        // resizing.
        QCOMPARE(m_about->maximumSize(), QSize(400, 287));
        const Qt::WindowFlags flags = m_about->windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        const Qt::WindowFlags unwanted = Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint
            | Qt::WindowContextHelpButtonHint;
        QVERIFY(!(flags & unwanted));
    }

    void rowsOfCaptionsAndValues()
    {
        const struct
        {
            QLabel* caption;
            const char* captionText;
            QLabel* value;
            QString valueText;
        } rows[] = {
            {m_about->lblNameLabel, "名称：", m_about->lblName, QStringLiteral("Zerafin")},
            {m_about->lblPlatformLabel, "平台：", m_about->lblPlatform, QStringLiteral("Linux")},
            {m_about->lblVersionLabel, "版本：", m_about->lblVersion, QStringLiteral(ZERAFIN_VERSION)},
            {m_about->lblWebsiteLabel, "网站：", m_about->lblWebsite, QString::fromUtf8(kMakerWebSite)},
        };
        // The bound of 4 matches the four entries of rows.
        for (int i = 0; i < 4; ++i) {
            const auto& row = rows[i];
            QCOMPARE(row.caption->text(), QString::fromUtf8(row.captionText));
            QCOMPARE(row.value->text(), row.valueText);
            // One column of captions, values right of them, rows 40 apart.
            QCOMPARE(row.caption->x(), rows[0].caption->x());
            QCOMPARE(row.value->x(), rows[0].value->x());
            QVERIFY(row.caption->geometry().right() < row.value->x());
            QCOMPARE(row.value->y(), row.caption->y());
            // Rows are spaced by their index: the version row (i = 2) sits 80 pixels below the
            // name row.
            QCOMPARE(row.caption->y(), rows[0].caption->y() + 40 * i);
            // The value's whole geometry must lie inside the dialog, so no value is cut off at its
            // right edge.
            QVERIFY(m_about->rect().contains(row.value->geometry()));
        }
        QCOMPARE(m_about->btnClose->text(), QStringLiteral("关闭(&C)"));
    }

    void logoAndIcon()
    {
        const QPixmap logo = m_about->imgLogo->pixmap();
        QVERIFY(!logo.isNull());
        QCOMPARE(logo.size(), QSize(64, 64));
        QVERIFY(m_about->imgLogo->geometry().right() < m_about->lblNameLabel->x());
        const QList<QSize> sizes = m_about->windowIcon().availableSizes();
        QVERIFY(sizes.contains(QSize(64, 64)));
        QVERIFY(sizes.contains(QSize(256, 256)));
    }

    // Where the files are: below the four rows, above the button, a long
    // path shortened in its middle and whole in the tip.
    void filePlaces_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QByteArray>("logs");
        QTest::newRow("beside the executable") << QByteArray("/opt/zerafin/") << QByteArray("/opt/zerafin/logs");
        QTest::newRow("long user folders") << QByteArray("/home/someone-with-a-long-name/.config/zerafin/")
                                           << QByteArray("/home/someone-with-a-long-name/.local/state/zerafin/logs");
    }
    void filePlaces()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QByteArray, logs);
        m_about->ShowFilePlaces({settings.toStdString(), logs.toStdString()});
        const struct
        {
            QLabel* caption;
            const char* captionText;
            QLabel* value;
            QString path;
        } rows[] = {
            {m_about->lblSettingsLabel, "配置：", m_about->lblSettings, QString::fromUtf8(settings)},
            {m_about->lblLogsLabel, "日志：", m_about->lblLogs, QString::fromUtf8(logs)},
        };
        // The strip from the website value's left edge to the dialog's right edge, between the
        // website label's bottom and the Close button's top.
        const QRect room(m_about->lblWebsite->x(), m_about->lblWebsite->geometry().bottom() + 1,
                         m_about->width() - m_about->lblWebsite->x(),
                         m_about->btnClose->y() - m_about->lblWebsite->geometry().bottom() - 1);
        for (const auto& row : rows) {
            QCOMPARE(row.caption->text(), QString::fromUtf8(row.captionText));
            QCOMPARE(row.caption->x(), m_about->lblWebsiteLabel->x());
            QCOMPARE(row.value->y(), row.caption->y());
            QVERIFY2(room.contains(row.value->geometry()), qPrintable(row.value->text()));
            QCOMPARE(row.value->toolTip(), row.path);
            const QString shown = row.value->text();
            // A shortened path must hold an ellipsis (U+2026) and keep its first and last three
            // characters; the tooltip compared above always holds the whole path.
            if (shown != row.path) {
                QVERIFY(shown.contains(QChar(0x2026)));
                QVERIFY(shown.startsWith(row.path.left(3)));
                QVERIFY(shown.endsWith(row.path.right(3)));
            }
        }
        // The settings row ends above the logs row, so the two never overlap.
        QVERIFY(m_about->lblSettings->geometry().bottom() < m_about->lblLogs->y());
    }

    void websiteLightsUpUnderTheMouse()
    {
        const QString blue = QStringLiteral("#0000ff");
        const QString redUnderlined = QStringLiteral("#ff0000 underlined");
        QCOMPARE(WebsiteLook(), blue);
        QEvent enter(QEvent::Enter);
        // sendEvent delivers the event synchronously, so the new look can be read on the next
        // line.
        QCoreApplication::sendEvent(m_about->lblWebsite, &enter);
        QCOMPARE(WebsiteLook(), redUnderlined);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(m_about->lblWebsite, &leave);
        QCOMPARE(WebsiteLook(), blue);
    }

    void websiteOpensOnLeftClick_data()
    {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<int>("opened");
        QTest::newRow("left") << Qt::LeftButton << 1;
        QTest::newRow("right") << Qt::RightButton << 0;
    }
    void websiteOpensOnLeftClick()
    {
        QFETCH(Qt::MouseButton, button);
        QFETCH(int, opened);
        // The dialog is shown first so that the click goes to a visible label.
        m_about->show();
        QTest::mouseClick(m_about->lblWebsite, button);
        QCOMPARE(m_opened.size(), opened);
        // Only the left-button row expects a URL, and it must be exactly the maker's website.
        if (opened)
            QCOMPARE(m_opened[0], QUrl(QString::fromUtf8(kMakerWebSite)));
    }

    void closeEndsTheModalLoopCentredOnScreen()
    {
        // Owned by a window in a corner, it still comes up in the middle of
        // the screen rather than over its owner.
        QWidget owner;
        owner.setGeometry(0, 0, 160, 120);
        owner.show();
        TfrmAbout about(&owner);
        QPoint shownCentre;
        // A zero-delay timer fires once exec's event loop runs, so the dialog is already placed
        // when its centre is read, and the Close click then ends exec.
        QTimer::singleShot(0, this, [&] {
            shownCentre = about.frameGeometry().center();
            QTest::mouseClick(about.btnClose, Qt::LeftButton);
        });
        // Close must accept the dialog rather than reject it, and the dialog must then be hidden.
        QCOMPARE(about.exec(), int(QDialog::Accepted));
        QVERIFY(!about.isVisible());
        const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
        // A tolerance of 2 pixels in Manhattan distance allows for rounding of odd sizes.
        QVERIFY2((shownCentre - screenCentre).manhattanLength() <= 2,
                 qPrintable(QStringLiteral("shown around %1,%2").arg(shownCentre.x()).arg(shownCentre.y())));
    }
};

int main(int argc, char** argv)
{
    // The application object must exist before any widget; qExec then runs each slot with init
    // before it and cleanup after it.
    TTuvikApplication app(argc, argv);
    TestAbout test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_about.moc"
