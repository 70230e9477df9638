// zerafin-make-logo: draws the program's logo and writes it as PNG files.
//
//   zerafin-make-logo DIR
//   zerafin-make-logo --hicolor DIR SIZE...
//
// Writes DIR/zerafin.png (64 x 64) and DIR/zerafin-256.png (256 x 256); the
// program's resources live in src/gui/resources. With --hicolor it writes
// DIR/SIZExSIZE/apps/zerafin.png for each size instead, the icon theme's
// layout, which the package build installs. The logo is an open folder
// with a bold "Z" on its front and a magnifying glass over its lower right
// corner. Everything is drawn with vector shapes on a 64-unit grid, so every
// size comes from the same drawing and no font is needed.
//
// Exit status 0 when both files are written, 1 when writing fails, 2 for bad
// arguments.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QRadialGradient>
#include <QString>

#include <cstdio>
#include <cstring>

namespace {

const QColor kFolderBack(0xD9, 0x8A, 0x1C);
const QColor kFolderEdge(0xA8, 0x62, 0x0A);
const QColor kFolderLight(0xFF, 0xD0, 0x66);
const QColor kFolderDark(0xF3, 0xA5, 0x2F);
const QColor kInk(0x1E, 0x3A, 0x5F);
const QColor kGlass(0xB8, 0xE0, 0xF7);

// The back of the folder with its tab, open at the top right.
QPainterPath FolderBack()
{
    QPainterPath path;
    path.moveTo(4, 15);
    path.quadTo(4, 10, 9, 10);
    path.lineTo(22, 10);
    path.quadTo(24.5, 10, 26, 12);
    path.lineTo(28, 15);
    path.lineTo(55, 15);
    path.quadTo(60, 15, 60, 20);
    path.lineTo(60, 51);
    path.quadTo(60, 56, 55, 56);
    path.lineTo(9, 56);
    path.quadTo(4, 56, 4, 51);
    path.closeSubpath();
    return path;
}

// The front flap, a little lower than the back so the tab shows.
QPainterPath FolderFront()
{
    QPainterPath path;
    path.addRoundedRect(QRectF(4, 21, 56, 35), 5, 5);
    return path;
}

// A bold "Z" 18 units wide and 20 high with bars 5 units thick, centred on
// `centre`.
QPolygonF LetterZ(QPointF centre)
{
    const QPointF points[] = {
        {-9, -10}, {9, -10}, {9, -5.5}, {-2.5, 5}, {9, 5}, {9, 10}, {-9, 10}, {-9, 5.5}, {2.5, -5}, {-9, -5},
    };
    QPolygonF polygon;
    for (const QPointF& p : points)
        polygon << p + centre;
    return polygon;
}

void DrawLogo(QPainter& painter)
{
    painter.setRenderHint(QPainter::Antialiasing);

    // Folder.
    painter.setPen(QPen(kFolderEdge, 1.2));
    painter.setBrush(kFolderBack);
    painter.drawPath(FolderBack());
    QLinearGradient frontFill(0, 21, 0, 56);
    frontFill.setColorAt(0, kFolderLight);
    frontFill.setColorAt(1, kFolderDark);
    painter.setBrush(frontFill);
    painter.drawPath(FolderFront());

    // Magnifying glass held over the folder: handle first, so the ring
    // covers its inner end.
    const QPointF centre(29, 35);
    const qreal radius = 17;
    painter.setPen(QPen(kInk, 7, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(42, 48), QPointF(56.5, 58.5));

    QRadialGradient glassFill(centre - QPointF(5, 5), radius * 1.5);
    glassFill.setColorAt(0, Qt::white);
    glassFill.setColorAt(1, kGlass);
    painter.setBrush(glassFill);
    painter.setPen(QPen(kInk, 5));
    painter.drawEllipse(centre, radius, radius);

    // The letter under the glass.
    painter.setPen(Qt::NoPen);
    painter.setBrush(kInk);
    painter.drawPolygon(LetterZ(centre));

    // A glint on the glass, top left.
    painter.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(centre.x() - 12.5, centre.y() - 12.5, 25, 25), 110 * 16, 45 * 16);
}

bool WriteLogo(const QString& path, int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.scale(size / 64.0, size / 64.0);
        DrawLogo(painter);
    }
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "zerafin-make-logo: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s (%d x %d)\n", qPrintable(path), size, size);
    return true;
}

// Writes DIR/SIZExSIZE/apps/zerafin.png for each size given, making the
// folders.
int WriteThemeIcons(const QDir& dir, char** sizes, int count)
{
    for (int i = 0; i < count; ++i) {
        bool number = false;
        const int size = QString::fromLatin1(sizes[i]).toInt(&number);
        if (!number || size < 1 || size > 1024) {
            std::fprintf(stderr, "zerafin-make-logo: bad size %s\n", sizes[i]);
            return 2;
        }
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        if (!dir.mkpath(folder) || !WriteLogo(dir.filePath(folder + QStringLiteral("/zerafin.png")), size))
            return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--hicolor") == 0)
        return WriteThemeIcons(QDir(QString::fromLocal8Bit(argv[2])), argv + 3, argc - 3);
    if (argc != 2) {
        std::fprintf(stderr, "usage: zerafin-make-logo DIR\n       zerafin-make-logo --hicolor DIR SIZE...\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.exists()) {
        std::fprintf(stderr, "zerafin-make-logo: %s is no folder\n", argv[1]);
        return 2;
    }
    const bool written = WriteLogo(dir.filePath(QStringLiteral("zerafin.png")), 64)
        && WriteLogo(dir.filePath(QStringLiteral("zerafin-256.png")), 256);
    return written ? 0 : 1;
}
