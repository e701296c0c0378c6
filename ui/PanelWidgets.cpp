/*
 * Small panel widgets and the drawings for its buttons. Swatch keeps a colour and a picture of its
 * own size filled with that colour, or with a checkerboard, so a pick reads the pixel shown.
 * ImageButton draws a caller's drawing on a 25 by 25 grid and emits Clicked on a left release
 * inside it. KeyScrollBar handles Left, Right, Page Up, Page Down, Home and End itself and reports
 * mouse releases. The Draw functions draw in the same 25-unit coordinates.
 */
#include "PanelWidgets.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace vantrel::ui {

Swatch::Swatch(QWidget* parent) : QWidget(parent) {}

void Swatch::Fill(std::int64_t packed) {
    // Only the low 24 bits are kept: a packed value of -1 gives 0xFFFFFF.
    color_ = std::uint32_t(static_cast<std::uint64_t>(packed) & 0xFFFFFFu);
    Paint();
}

void Swatch::ShowTransparent(bool transparent) {
    transparent_ = transparent;
    Paint();
}

void Swatch::Paint() {
    // There is no picture before the first resize; resizeEvent builds one and fills it.
    if (!picture_.isNull()) {
        if (transparent_) {
            // The checkerboard the view draws under pixels that are not opaque.
            constexpr int kSquare = 6;
            for (int y = 0; y < picture_.height(); ++y)
                for (int x = 0; x < picture_.width(); ++x)
                    picture_.setPixel(x, y, ((x / kSquare + y / kSquare) % 2) ? qRgb(204, 204, 204) : qRgb(255, 255, 255));
        } else {
            const ColorRGB c = UnpackColor(color_);
            picture_.fill(QColor(c.Red, c.Green, c.Blue));
        }
    }
    update();
}

std::uint32_t Swatch::PixelAt(int x, int y) const {
    // Outside the picture, or before it exists, the stored colour answers. Inside, the pixel drawn
    // answers, so a transparent swatch gives the checkerboard's colour.
    if (!picture_.valid(x, y)) return color_;
    const QRgb rgb = picture_.pixel(x, y);
    return PackColor({std::uint8_t(qRed(rgb)), std::uint8_t(qGreen(rgb)), std::uint8_t(qBlue(rgb))});
}

void Swatch::resizeEvent(QResizeEvent*) {
    // Format_RGB32 holds no alpha. Fill then paints the new image from the kept colour.
    picture_ = QImage(size(), QImage::Format_RGB32);
    Fill(color_);
}

void Swatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(0, 0, picture_);
}

ImageButton::ImageButton(Drawing drawing, QWidget* parent) : QWidget(parent), drawing_(std::move(drawing)) {
    setCursor(Qt::ArrowCursor);
}

void ImageButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(0.35);  // faded while it takes no clicks
    // Drawings use a grid of 25 x 25 units, stretched over the widget. While pressed, a drawing
    // shifts half a unit down and right.
    painter.scale(width() / 25.0, height() / 25.0);
    if (pressed_) painter.translate(0.5, 0.5);
    drawing_(painter);
}

void ImageButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    pressed_ = true;
    update();
}

void ImageButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    update();
    // A press dragged off the button still clears the pressed look on release, but it does not
    // click.
    if (rect().contains(event->position().toPoint())) emit Clicked();
}

void KeyScrollBar::keyPressEvent(QKeyEvent* event) {
    SliderAction action = SliderNoAction;
    switch (event->key()) {
        case Qt::Key_Left: action = SliderSingleStepSub; break;
        case Qt::Key_Right: action = SliderSingleStepAdd; break;
        case Qt::Key_PageUp: action = SliderPageStepSub; break;
        case Qt::Key_PageDown: action = SliderPageStepAdd; break;
        case Qt::Key_Home: action = SliderToMinimum; break;
        case Qt::Key_End: action = SliderToMaximum; break;
        // Other keys, Up and Down among them, keep the scroll bar's own handling.
        default: QScrollBar::keyPressEvent(event); return;
    }
    triggerAction(action);
    event->accept();
}

void KeyScrollBar::mouseReleaseEvent(QMouseEvent* event) {
    QScrollBar::mouseReleaseEvent(event);
    // Emitted after the base class has handled the release, so a value read in response is final.
    emit MouseReleased();
}

void DrawSelectColour(QPainter& p) {
    QPainterPath palette;
    palette.moveTo(12.5, 3);
    palette.cubicTo(5, 3, 2, 8.5, 2.5, 13);
    palette.cubicTo(3, 18.5, 8, 22, 13, 22);
    palette.cubicTo(16, 22, 16.5, 19.5, 15, 18);
    palette.cubicTo(13.5, 16.5, 14.5, 14.5, 17, 14.5);
    palette.cubicTo(20.5, 14.5, 23, 13, 22.5, 9.5);
    palette.cubicTo(22, 5.5, 17.5, 3, 12.5, 3);
    p.setPen(QPen(QColor(0x6b, 0x4a, 0x2a), 1.2));
    p.setBrush(QColor(0xe9, 0xd2, 0xa8));
    p.drawPath(palette);
    p.setPen(Qt::NoPen);
    const QColor paints[] = {QColor(0xd0, 0x20, 0x20), QColor(0xf0, 0xc0, 0x10), QColor(0x20, 0xa0, 0x30),
                             QColor(0x20, 0x50, 0xd0)};
    const QPointF places[] = {{7.5, 10}, {11.5, 7}, {16.5, 7.5}, {7.5, 15.5}};
    for (int i = 0; i < 4; ++i) {
        p.setBrush(paints[i]);
        p.drawEllipse(places[i], 2.1, 2.1);
    }
}

void DrawPickColour(QPainter& p) {
    // The pixel being picked.
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1));
    p.setBrush(QColor(0x20, 0x90, 0xe0));
    p.drawRect(QRectF(2.5, 17.5, 5, 5));
    // The dropper, tip on the pixel.
    p.save();
    // Rotated -45 degrees about a point just inside the pixel's top-right corner, so the dropper
    // rises up and to the right with its tip on the pixel.
    p.translate(6.5, 18.5);
    p.rotate(-45);
    p.setBrush(QColor(0xf4, 0xf4, 0xf4));
    p.drawRect(QRectF(1, -1.8, 11, 3.6));
    p.setBrush(QColor(0x30, 0x30, 0x30));
    p.drawRect(QRectF(11.5, -3.2, 3, 6.4));
    p.drawRoundedRect(QRectF(14.5, -2.4, 5, 4.8), 2, 2);
    p.restore();
}

void DrawSwapColours(QPainter& p) {
    p.setPen(QPen(QColor(0x20, 0x40, 0x90), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(4, 8.5), QPointF(20, 8.5));
    // The upper arrow points right, the lower one left.
    p.drawPolyline(QPolygonF({{16, 4.5}, {20.5, 8.5}, {16, 12.5}}));
    p.drawLine(QPointF(21, 16.5), QPointF(5, 16.5));
    p.drawPolyline(QPolygonF({{9, 12.5}, {4.5, 16.5}, {9, 20.5}}));
}

}  // namespace vantrel::ui
