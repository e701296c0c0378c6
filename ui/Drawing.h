#pragma once
// Drawings kept as text (SVG, engine IsDrawing): the engine's picture of one is its colour values,
// and what the window shows is the drawing itself, drawn by QtSvg at the view's size over the
// view's checkerboard. A pick reads the drawn pixel; the preview is the recoloured text, drawn.

#include <QImage>
#include <QSize>
#include <cstdint>
#include <span>

#include "PictureFile.h"

namespace vantrel::ui {

// The largest side a drawing is drawn at: enough for any view, small enough to draw at once.
inline constexpr int kMaxDrawingSide = 4096;

// The size a drawing whose own size is `own` is drawn at to fill `box` with its proportions
// (larger or smaller than its own); its own size, within kMaxDrawingSide, for an empty box.
QSize DrawingSize(QSize own, QSize box);

// The drawing held by `file` (an SVG file's bytes) drawn at exactly `size` over transparency, as
// 16-bit RGBA without premultiplication (the form ImageOf gives pictures with transparency). With
// an empty `size` it is drawn at DrawingSize(its own size, {}). Fails with the engine's Error for a
// file QtSvg cannot draw.
QImage RenderDrawing(std::span<const std::uint8_t> file, QSize size);

// The image the view shows for `loaded`: its drawing fitted to `box` for a drawing, ImageOf its
// first frame for any other picture.
QImage ViewImageOf(LoadedPicture&& loaded, QSize box);

struct DrawingPreview {
    QImage Preview;        // the recoloured drawing, at the size asked
    std::uint64_t Matches = 0;  // colour values that matched
};

// The drawing `loaded` recoloured with `settings` (as its format takes them) and drawn at `size`.
DrawingPreview PreviewDrawing(const LoadedPicture& loaded, const RecolorSettings& settings, QSize size);

}  // namespace vantrel::ui
