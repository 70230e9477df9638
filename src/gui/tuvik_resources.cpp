#include "tuvik_resources.h"

// Q_INIT_RESOURCE declares a function at the point of use, so it must not
// stand inside a namespace.
static void InitResourcesOnce()
{
    Q_INIT_RESOURCE(resources);
}

void InitZerafinResources()
{
    static const bool initialised = (InitResourcesOnce(), true);
    (void)initialised;
}

QIcon ZerafinIcon()
{
    InitZerafinResources();
    QIcon icon;
    icon.addFile(QStringLiteral(":/zerafin/zerafin.png"), QSize(64, 64));
    icon.addFile(QStringLiteral(":/zerafin/zerafin-256.png"), QSize(256, 256));
    return icon;
}
