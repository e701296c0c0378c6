#include "Drawing.h"

#include <QByteArray>
#include <QPainter>
#include <QSvgRenderer>
#include <QXmlStreamReader>
#include <algorithm>
#include <memory>
#include <vector>

#include "DrawingText.h"
#include "Error.h"
#include "ImageView.h"
#include "Recolor.h"

namespace vantrel::ui {
namespace {

// QtSvg's reading of the bytes alone: the engine has refused whatever reads from outside the file.
std::unique_ptr<QSvgRenderer> RendererOf(std::span<const std::uint8_t> file) {
    QXmlStreamReader xml(QByteArray::fromRawData(reinterpret_cast<const char*>(file.data()), qsizetype(file.size())));
    auto renderer = std::make_unique<QSvgRenderer>(&xml);
    if (!renderer->isValid()) throw Error(msg::NotSvg, "QtSvg cannot draw it");
    return renderer;
}

QImage Draw(QSvgRenderer& renderer, QSize size) {
    QImage drawn(size, QImage::Format_ARGB32_Premultiplied);
    if (drawn.isNull()) throw Error(msg::OutOfResources);
    drawn.fill(Qt::transparent);
    {
        QPainter painter(&drawn);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.setAspectRatioMode(Qt::KeepAspectRatio);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    return drawn.convertToFormat(QImage::Format_RGBA64);
}

// The drawing's text as QtSvg reads it: QtSvg knows neither #rrggbbaa, rgba(), hsl() nor some of
// the newer names, so every colour value is given to it as #rrggbb (or "transparent").
std::vector<std::uint8_t> FileOf(const Image& picture, const PictureTraits& traits) {
    return PlainDrawingText(picture, traits);
}

}  // namespace

QSize DrawingSize(QSize own, QSize box) {
    if (own.isEmpty()) own = QSize(100, 100);  // what a drawing that gives no size is drawn at
    QSize size = box.isEmpty() ? own : own.scaled(box, Qt::KeepAspectRatio);
    if (size.width() > kMaxDrawingSide || size.height() > kMaxDrawingSide)
        size = size.scaled(QSize(kMaxDrawingSide, kMaxDrawingSide), Qt::KeepAspectRatio);
    return size.expandedTo(QSize(1, 1));
}

QImage RenderDrawing(std::span<const std::uint8_t> file, QSize size) {
    const auto renderer = RendererOf(file);
    return Draw(*renderer, size.isEmpty() ? DrawingSize(renderer->defaultSize(), {}) : size);
}

QImage ViewImageOf(LoadedPicture&& loaded, QSize box) {
    if (!IsDrawing(loaded.Traits.Kind)) return ImageOf(std::move(loaded.Picture));
    const std::vector<std::uint8_t> file = FileOf(loaded.Picture, loaded.Traits);
    const auto renderer = RendererOf(file);
    return Draw(*renderer, DrawingSize(renderer->defaultSize(), box));
}

DrawingPreview PreviewDrawing(const LoadedPicture& loaded, const RecolorSettings& settings, QSize size) {
    const RecolorSettings taken = PixelSettings(loaded.Traits.Kind, settings);
    DrawingPreview preview;
    Image values = loaded.Picture;
    preview.Matches = CountMatches(values, taken);
    EditPicture(values, taken);
    preview.Preview = RenderDrawing(FileOf(values, loaded.Traits), size);
    return preview;
}

}  // namespace vantrel::ui
