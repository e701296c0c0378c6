/*
 * Each icon is looked up by name in the desktop theme; when the theme lacks it, ApplicationIcon
 * falls back to picture files built into the resources, and the other two fall back to vector
 * drawings. Drawn renders such a drawing, given in 16-unit coordinates, into one QIcon at several
 * pixel sizes.
 */
#include "Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <functional>

namespace vantrel::ui {

namespace {

// An icon drawn by `draw` on a 16 x 16 canvas, rendered at each pixel size a screen may use.
QIcon Drawn(const std::function<void(QPainter&)>& draw) {
    QIcon icon;
    // The scale maps the 16-unit drawing onto each canvas: at side 24 the factor is 1.5, so the
    // coordinate 14.5 lands at 21.75.
    for (int side : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(side / 16.0, side / 16.0);
        draw(painter);
        // Painting is ended before the pixmap is copied into the icon, so the icon gets the
        // finished drawing.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

QIcon DrawnFolderIcon() {
    return Drawn([](QPainter& p) {
        p.setPen(QPen(QColor(0x8a, 0x62, 0x10), 0.8));
        p.setBrush(QColor(0xe8, 0xb8, 0x4a));
        // The back panel, with a tab from x 6 to 7.5 raised to y 3.5.
        QPainterPath back;
        back.moveTo(1.5, 3.5);
        back.lineTo(6, 3.5);
        back.lineTo(7.5, 5);
        back.lineTo(14.5, 5);
        back.lineTo(14.5, 13.5);
        back.lineTo(1.5, 13.5);
        back.closeSubpath();
        p.drawPath(back);
        p.setBrush(QColor(0xf6, 0xd2, 0x7a));
        // The front panel is drawn over the back with its own fill, its left edge slanting from
        // 1.5,13.5 up to 3.5,7.5.
        QPainterPath front;
        front.moveTo(1.5, 13.5);
        front.lineTo(3.5, 7.5);
        front.lineTo(15.5, 7.5);
        front.lineTo(14.5, 13.5);
        front.closeSubpath();
        p.drawPath(front);
    });
}

QIcon DrawnExitIcon() {
    return Drawn([](QPainter& p) {
        p.setPen(QPen(QColor(0x50, 0x50, 0x50), 0.8));
        p.setBrush(QColor(0xb8, 0x8a, 0x5a));
        // The door, then its knob, then an arrow of three strokes that meet at its tip, 14.5,8.
        p.drawRect(QRectF(2.5, 1.5, 7, 13));
        p.setBrush(QColor(0x40, 0x40, 0x40));
        p.drawEllipse(QPointF(8, 8.5), 0.7, 0.7);
        p.setPen(QPen(QColor(0xc0, 0x20, 0x20), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(QPointF(9.5, 8), QPointF(14.5, 8));
        p.drawLine(QPointF(12.5, 6), QPointF(14.5, 8));
        p.drawLine(QPointF(12.5, 10), QPointF(14.5, 8));
    });
}

QIcon ApplicationIcon() {
    QIcon builtIn;
    // Each file is registered with its own size, so the icon can pick the nearest one.
    for (int side : {16, 24, 32, 48, 64, 128, 256})
        builtIn.addFile(QStringLiteral(":/icons/%1x%1/apps/org.vantrel.Vantrel.png").arg(side), QSize(side, side));
    // fromTheme returns the built-in icon when the theme has none by this name.
    return QIcon::fromTheme(QStringLiteral("org.vantrel.Vantrel"), builtIn);
}

QIcon LoadFilesIcon() { return QIcon::fromTheme(QStringLiteral("document-open"), DrawnFolderIcon()); }

QIcon ExitIcon() { return QIcon::fromTheme(QStringLiteral("application-exit"), DrawnExitIcon()); }

}  // namespace vantrel::ui
