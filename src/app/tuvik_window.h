#pragma once

class QWidget;

// Moves a window to the centre of the primary screen.
void CentreOnScreen(QWidget* window);
