/*
 * Draws the program's pictures as vector paths into transparent pixmaps, with no image files. The
 * flame is three nested outlines in 100 x 100 units, which PaintFlame scales into the box it is
 * given, so FlamePicture and IconPixmap share one drawing. ProgramIcon renders the icon afresh at
 * seven sizes; the diskette is painted part by part, later parts over earlier ones. QPixmap needs
 * a running GUI application, so none of these can be called before one exists.
 */
#include "ui/Pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace {

// The flame outline in a 100 x 100 box; kalvenor.svg uses the same paths.
QPainterPath FlameOuter()
{
    // The outline starts and ends at the bottom centre and runs clockwise, up the left side first.
    // It reaches three tongues, at (29, 24), (53, 3) and (77, 26), with notches at (38, 47) and
    // (71, 40) between them.
    QPainterPath p;
    p.moveTo(50, 97);
    p.cubicTo(27, 97, 13, 81, 15, 62);
    p.cubicTo(16, 48, 25, 40, 29, 24);
    p.cubicTo(36, 32, 38, 40, 38, 47);
    p.cubicTo(42, 32, 50, 18, 53, 3);
    p.cubicTo(62, 14, 70, 26, 71, 40);
    p.cubicTo(74, 35, 76, 31, 77, 26);
    p.cubicTo(84, 36, 87, 48, 86, 62);
    p.cubicTo(85, 83, 71, 97, 50, 97);
    p.closeSubpath();
    return p;
}

QPainterPath FlameMiddle()
{
    QPainterPath p;
    p.moveTo(50, 95);
    p.cubicTo(35, 95, 25, 84, 27, 70);
    p.cubicTo(28, 61, 33, 55, 36, 46);
    p.cubicTo(40, 53, 42, 58, 42, 63);
    p.cubicTo(46, 50, 51, 40, 54, 29);
    p.cubicTo(61, 40, 66, 50, 67, 60);
    p.cubicTo(69, 57, 71, 54, 72, 50);
    p.cubicTo(76, 58, 77, 66, 76, 73);
    p.cubicTo(74, 87, 64, 95, 50, 95);
    p.closeSubpath();
    return p;
}

QPainterPath FlameCore()
{
    QPainterPath p;
    p.moveTo(51, 94);
    p.cubicTo(41, 94, 36, 87, 37, 79);
    p.cubicTo(38, 71, 44, 66, 47, 56);
    p.cubicTo(53, 63, 57, 68, 60, 74);
    p.cubicTo(63, 81, 63, 94, 51, 94);
    p.closeSubpath();
    return p;
}

// Paints the flame into the square `box`.
void PaintFlame(QPainter& painter, const QRectF& box)
{
    painter.save();
    painter.translate(box.topLeft());
    // The axes scale separately, so the box need not be square: the icon's 88 x 96 gives factors
    // 0.88 and 0.96 and a slightly taller flame. The gradients below are scaled with it.
    painter.scale(box.width() / 100.0, box.height() / 100.0);
    painter.setPen(Qt::NoPen);

    QLinearGradient outer(50, 97, 50, 3);
    outer.setColorAt(0.0, QColor(0x9b, 0x11, 0x1e));
    outer.setColorAt(0.45, QColor(0xe0, 0x3a, 0x12));
    outer.setColorAt(1.0, QColor(0xff, 0x8a, 0x1c));
    painter.setBrush(outer);
    painter.drawPath(FlameOuter());

    QLinearGradient middle(50, 95, 50, 29);
    middle.setColorAt(0.0, QColor(0xf2, 0x6b, 0x0f));
    middle.setColorAt(1.0, QColor(0xff, 0xc2, 0x2e));
    painter.setBrush(middle);
    painter.drawPath(FlameMiddle());

    // The gradient ends 16 units from its centre; beyond that the last colour continues, so the
    // core's tip, at (47, 56), is plain yellow.
    QRadialGradient core(50, 84, 16);
    core.setColorAt(0.0, QColor(0xff, 0xfb, 0xe6));
    core.setColorAt(1.0, QColor(0xff, 0xe0, 0x6a));
    painter.setBrush(core);
    painter.drawPath(FlameCore());
    painter.restore();
}

// The program icon in a `side` x `side` pixmap.
QPixmap IconPixmap(int side)
{
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Everything below is in 128 units: at side 16 the factor is 0.125 and the 4-unit border
    // becomes half a pixel wide.
    const qreal s = side / 128.0;
    painter.scale(s, s);

    QLinearGradient face(0, 4, 0, 124);
    face.setColorAt(0.0, QColor(0x3a, 0x3d, 0x43));
    face.setColorAt(1.0, QColor(0x1f, 0x20, 0x24));
    painter.setBrush(face);
    painter.setPen(QPen(QColor(0x9b, 0x11, 0x1e), 4));
    // The pen is centred on the rectangle's edge, so the border reaches from 2 to 126 and is not
    // cut off by the pixmap.
    painter.drawRoundedRect(QRectF(4, 4, 120, 120), 24, 24);

    PaintFlame(painter, QRectF(20, 16, 88, 96));
    return pixmap;
}

} // namespace

QPixmap FlamePicture()
{
    QPixmap pixmap(114, 118);
    // A new pixmap holds undefined pixels, so it is cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    PaintFlame(painter, QRectF(2, 2, 110, 114));
    return pixmap;
}

QPixmap DiskettePicture()
{
    // Drawn in a 100 x 100 box, twice the size it is usually shown at.
    QPixmap pixmap(184, 194);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(pixmap.width() / 100.0, pixmap.height() / 100.0);

    // The body, with the cut corner at the top right.
    QPainterPath body;
    body.moveTo(8, 4);
    body.lineTo(86, 4);
    body.lineTo(96, 14);
    body.lineTo(96, 92);
    body.quadTo(96, 96, 92, 96);
    body.lineTo(8, 96);
    body.quadTo(4, 96, 4, 92);
    body.lineTo(4, 8);
    body.quadTo(4, 4, 8, 4);
    body.closeSubpath();
    QLinearGradient bodyFill(0, 4, 0, 96);
    bodyFill.setColorAt(0.0, QColor(0x3c, 0x4a, 0x6b));
    bodyFill.setColorAt(1.0, QColor(0x22, 0x2b, 0x40));
    painter.setBrush(bodyFill);
    painter.setPen(QPen(QColor(0x14, 0x19, 0x26), 1.2));
    painter.drawPath(body);

    // The metal shutter with its window.
    QLinearGradient metal(24, 0, 74, 0);
    metal.setColorAt(0.0, QColor(0xb8, 0xbd, 0xc4));
    metal.setColorAt(0.5, QColor(0xe8, 0xeb, 0xee));
    metal.setColorAt(1.0, QColor(0xa4, 0xa9, 0xb0));
    painter.setBrush(metal);
    painter.setPen(QPen(QColor(0x6d, 0x72, 0x7a), 0.8));
    painter.drawRoundedRect(QRectF(24, 4, 50, 30), 1.5, 1.5);
    painter.setBrush(QColor(0x22, 0x2b, 0x40));
    painter.setPen(Qt::NoPen);
    painter.drawRect(QRectF(56, 9, 11, 20));

    // The paper label with its writing lines.
    painter.setBrush(QColor(0xf4, 0xf1, 0xe8));
    painter.setPen(QPen(QColor(0xc9, 0xc4, 0xb5), 0.8));
    painter.drawRoundedRect(QRectF(14, 46, 72, 50), 2, 2);
    painter.setPen(QPen(QColor(0x9b, 0x11, 0x1e), 2.2));
    painter.drawLine(QPointF(14, 52), QPointF(86, 52));
    painter.setPen(QPen(QColor(0x9c, 0xa3, 0xb4), 1.0));
    // Gives four lines, at y 64, 73, 82 and 91; the next, at 100, would fall below the label,
    // which ends at 96.
    for (qreal y = 64; y < 94; y += 9)
        painter.drawLine(QPointF(20, y), QPointF(80, y));

    // The write-protect hole.
    painter.setBrush(QColor(0x11, 0x15, 0x1f));
    painter.setPen(Qt::NoPen);
    painter.drawRect(QRectF(8, 86, 4, 5));
    return pixmap;
}

QIcon ProgramIcon()
{
    QIcon icon;
    for (const int side : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(IconPixmap(side));
    return icon;
}
