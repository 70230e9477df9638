/*
 * Helpers that the windows share: a path decoded for display, a window centred on the screen or
 * placed over its owner, child widgets at fixed places named after their fields, the look and the
 * events of link labels, and a window brought to the front. Each function works only on the
 * widgets it is given. PlaceOver takes the frame from the difference between geometry and
 * frameGeometry, so its result is most exact once the window has been shown.
 */
#include "tuvik_window.h"

#include <algorithm>

#include <QCheckBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

QString DisplayPath(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

void CentreOnScreen(QWidget* window)
{
    // With no primary screen the window stays where it is.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

void PlaceOver(QWidget* window, const QWidget* owner)
{
    // A null or hidden owner falls back to the primary screen, and the window is then centred on
    // its available area.
    const bool overOwner = owner && owner->isVisible();
    const QScreen* screen = overOwner ? owner->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // The frame is known only once the window was shown; a title bar and
    // borders of a usual size are kept free before that.
    QMargins frame(window->geometry().left() - window->frameGeometry().left(),
                   window->geometry().top() - window->frameGeometry().top(),
                   window->frameGeometry().right() - window->geometry().right(),
                   window->frameGeometry().bottom() - window->geometry().bottom());
    // A created window with no frame keeps zero margins; only a window not yet created gets the
    // guessed borders.
    if (frame.isNull() && !window->testAttribute(Qt::WA_WState_Created))
        frame = QMargins(4, 30, 4, 4);
    // With an available area of 1920 by 1040 and the guessed margins, room is 1912 by 1006, so a
    // 2000 by 900 window is resized to 1912 by 900.
    const QSize room = available.size().shrunkBy(frame);
    if (window->width() > room.width() || window->height() > room.height())
        window->resize(window->size().boundedTo(room));
    QRect placed(QPoint(), window->size().grownBy(frame));
    placed.moveCenter(overOwner ? owner->frameGeometry().center() : available.center());
    // The shrink above makes the frame no wider than the available area, so the upper bound of the
    // clamp is never below the lower. With an area from 0 to 1919 and a 1000 wide frame centred at
    // 1800, the left edge 1300 is clamped to 920.
    placed.moveLeft(std::clamp(placed.left(), available.left(), available.right() + 1 - placed.width()));
    placed.moveTop(std::clamp(placed.top(), available.top(), available.bottom() + 1 - placed.height()));
    window->move(placed.topLeft());
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, int left, int top)
{
    auto* label = new QLabel(caption, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->move(left, top);
    // No size is given, so the label takes the size that its caption needs.
    label->adjustSize();
    return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, int left, int top, int width, int height)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setGeometry(left, top, width, height);
    return edit;
}

QCheckBox* MakeCheckBox(QWidget* parent, const char* name, const QString& caption, int left, int top)
{
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(QString::fromLatin1(name));
    box->move(left, top);
    box->adjustSize();
    return box;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int left, int top, int width,
                        int height)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(left, top, width, height);
    // Both are cleared: an auto-default button would become the default while it has the focus.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

void SetLinkLook(QLabel* label, bool hot)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, hot ? QColor(Qt::red) : QColor(Qt::blue));
    label->setPalette(palette);
    QFont font = label->font();
    font.setUnderline(hot);
    label->setFont(font);
}

TLinkEvent LinkEventOf(const QLabel* label, const QEvent* event)
{
    switch (event->type()) {
    case QEvent::Enter: return TLinkEvent::Enter;
    case QEvent::Leave: return TLinkEvent::Leave;
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<const QMouseEvent*>(event);
        // The position is in the label's own coordinates, so a release after the pointer was
        // dragged off the label is no click.
        if (mouse->button() == Qt::LeftButton && label->rect().contains(mouse->position().toPoint()))
            return TLinkEvent::Click;
        return TLinkEvent::None;
    }
    default: return TLinkEvent::None;
    }
}

void ShowInFront(QWidget* window)
{
    // show() leaves a minimised window minimised; a maximised one stays so.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    // Raising and activating follow the show, so that they act on a visible window.
    window->show();
    window->raise();
    window->activateWindow();
}
