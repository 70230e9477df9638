#pragma once

#include <QIcon>

// Registers the program's compiled-in resources (the logo, under
// ":/zerafin/"). They live in a static library, so nothing registers them on
// its own; every window that uses them calls this first. Calls after the
// first do nothing.
void InitZerafinResources();

// The program's icon, 64 and 256 pixels; other sizes are scaled from these.
QIcon ZerafinIcon();
