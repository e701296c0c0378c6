#include "ImageView.h"

#include <QMouseEvent>
#include <QPainter>
#include <cstdint>
#include <cstring>

namespace vantrel::ui {

namespace {
void DeleteBitmap(void* bitmap) { delete static_cast<Bitmap24*>(bitmap); }
}  // namespace

QImage ImageOf(Bitmap24&& picture) {
    if (picture.Empty()) return {};
    const int width = picture.Width();
    const int height = picture.Height();
    const std::ptrdiff_t step = picture.RowStep();
    const auto top = reinterpret_cast<std::uintptr_t>(picture.TopRow());
    if (step > 0 && step % 4 == 0 && top % 4 == 0) {
        // The image reads the picture's rows; it owns the picture from here on.
        auto* owned = new Bitmap24(std::move(picture));
        return QImage(owned->TopRow(), width, height, step, QImage::Format_BGR888, DeleteBitmap, owned);
    }
    QImage image(width, height, QImage::Format_BGR888);
    if (image.isNull()) throw std::bad_alloc();
    for (int y = 0; y < height; ++y) std::memcpy(image.scanLine(y), picture.Row(y), 3 * std::size_t(width));
    return image;
}

ImageView::ImageView(QWidget* parent) : QWidget(parent) {}

void ImageView::SetPicture(Bitmap24&& picture) {
    const QSize size(picture.Width(), picture.Height());
    QImage image = ImageOf(std::move(picture));
    image_ = std::move(image);
    hasEmptyPicture_ = image_.isNull();
    resize(size);
    update();
}

void ImageView::ClearPicture() {
    image_ = QImage();
    hasEmptyPicture_ = false;
    update();
}

void ImageView::FillWhiteIfEmpty() {
    if (HasPicture()) return;
    if (width() > 0 && height() > 0) {
        QImage white(size(), QImage::Format_BGR888);
        white.fill(Qt::white);
        image_ = std::move(white);
    }
    hasEmptyPicture_ = image_.isNull();
    update();
}

void ImageView::paintEvent(QPaintEvent* event) {
    if (image_.isNull()) return;
    QPainter painter(this);
    const QRect exposed = event->rect() & image_.rect();
    painter.drawImage(exposed.topLeft(), image_, exposed);
}

void ImageView::mousePressEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    emit Pressed(event->button(), at.x(), at.y());
}

}  // namespace vantrel::ui
