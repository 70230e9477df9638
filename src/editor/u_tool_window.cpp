/*
 * Makes the tool window that the find and replace windows share, and centres it on the screen the
 * first time it is shown.
 */
#include "u_tool_window.h"

#include "gui/tuvik_window.h"

TToolWindow::TToolWindow(const QString& caption, int clientWidth, int clientHeight, QWidget* parent)
    : QWidget(parent)
{
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                   | Qt::WindowStaysOnTopHint);
    setWindowTitle(caption);
    setFixedSize(clientWidth, clientHeight);
}

void TToolWindow::showEvent(QShowEvent* event)
{
    // Later shows keep wherever the window was left.
    if (!m_placed) {
        CentreOnScreen(this);
        m_placed = true;
    }
    QWidget::showEvent(event);
}
