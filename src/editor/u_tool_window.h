#pragma once

#include <QWidget>

// What the editor's find and replace windows share: a fixed-size tool window
// with only a close button, kept above other windows, without a task-bar
// entry, centred on the screen when first shown. Being no dialog, it has no
// default or cancel button: Enter and Escape do nothing.
class TToolWindow : public QWidget
{
public:
    TToolWindow(const QString& caption, int clientWidth, int clientHeight, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool m_placed = false;
};
