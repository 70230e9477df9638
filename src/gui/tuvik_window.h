#pragma once

#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QString;
class QWidget;

// A path's bytes as a window shows them: decoded as file names are, for
// display only (bytes that are no UTF-8 do not come back from the text).
QString DisplayPath(const std::string& path);

// Moves a window to the centre of the primary screen.
void CentreOnScreen(QWidget* window);
// Moves a window to the centre of `owner` (of the screen when there is no
// owner on screen), shrunk and moved where needed to be wholly on the
// screen.
void PlaceOver(QWidget* window, const QWidget* owner);
// Shows a window, restored if it was minimised, in front and active.
void ShowInFront(QWidget* window);

// Children at fixed places, named after their fields.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, int left, int top);
QLineEdit* MakeEdit(QWidget* parent, const char* name, int left, int top, int width, int height);
QCheckBox* MakeCheckBox(QWidget* parent, const char* name, const QString& caption, int left, int top);
// Buttons never act as a default button: Enter in a window triggers nothing.
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int left, int top, int width,
                        int height);

// A label that acts as a web link: blue, or red and underlined while the
// pointer is over it.
void SetLinkLook(QLabel* label, bool hot);

// What an event of a link label means to it. A click is a left-button
// release over the label, wherever the press was on it.
enum class TLinkEvent { None, Enter, Leave, Click };
class QEvent;
TLinkEvent LinkEventOf(const QLabel* label, const QEvent* event);
