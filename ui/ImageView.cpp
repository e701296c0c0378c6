/*
 * Turns the engine's pictures into QImages and shows them in a widget. A picture whose rows QImage
 * can read in place is adopted without a copy; any other picture is copied, or widened to 16-bit
 * RGBA. ImageView keeps the original picture, an optional preview over it, and a cached copy
 * scaled to the widget's size. Its size comes from ViewSizeFor, through the fit box or the zoom
 * step. Pictures above kScaleAtOncePixels are drawn with fast sampling while a NewestJob thread
 * scales them smoothly and posts the result back to Scaled.
 */
#include "ImageView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QMetaObject>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "NewestJob.h"

namespace vantrel::ui {

namespace {
// Cleanup functions handed to QImage: called when the last image sharing the adopted buffer goes,
// they delete the picture that owns it.
void DeleteBitmap(void* bitmap) { delete static_cast<Bitmap24*>(bitmap); }
void DeleteRaster(void* raster) { delete static_cast<Raster*>(raster); }
}  // namespace

QImage ImageOf(Bitmap24&& picture) {
    if (picture.Empty()) return {};
    const int width = picture.Width();
    const int height = picture.Height();
    const std::ptrdiff_t step = picture.RowStep();
    const auto top = reinterpret_cast<std::uintptr_t>(picture.TopRow());
    // A QImage over outside data needs every row to start on a 4-byte boundary. A 5-pixel-wide
    // picture with a row step of 16 qualifies, one with a step of 15 does not, and a negative
    // (bottom-up) step always takes the copy below.
    if (step > 0 && step % 4 == 0 && top % 4 == 0) {
        // The image reads the picture's rows; it owns the picture from here on.
        auto* owned = new Bitmap24(std::move(picture));
        return QImage(owned->TopRow(), width, height, step, QImage::Format_BGR888, DeleteBitmap, owned);
    }
    QImage image(width, height, QImage::Format_BGR888);
    // A null QImage here means the allocation failed; it is thrown as bad_alloc so that callers
    // report running out of memory.
    if (image.isNull()) throw std::bad_alloc();
    // Only 3 × width bytes are copied from each row, leaving out any padding at the row's end.
    for (int y = 0; y < height; ++y) std::memcpy(image.scanLine(y), picture.Row(y), 3 * std::size_t(width));
    return image;
}

QImage ImageOf(Image&& picture) {
    // Bitmaps go through the overload above; any other picture is taken as a raster.
    if (Bitmap24* bitmap = picture.AsBitmap()) return ImageOf(std::move(*bitmap));
    Raster& raster = *picture.AsRaster();
    // 16-bit RGBA has the same sample order and size as Format_RGBA64.
    if (!raster.Empty() && raster.Layout() == PixelLayout::Rgba && raster.Bits() == 16) {
        // Already the view's layout, sample for sample: the image reads the picture's rows and
        // owns the picture from here on.
        auto* owned = new Raster(std::move(raster));
        return QImage(owned->Row(0), owned->Width(), owned->Height(), qsizetype(owned->Stride()), QImage::Format_RGBA64,
                      DeleteRaster, owned);
    }
    // Every other raster is passed by reference and widened into a new image.
    return ImageOf(raster);
}

namespace {

// Sample s of a pixel whose samples start at p: 8-bit samples widened (v x 257), 16-bit ones as
// they are.
template <int Bits>
std::uint16_t WideSample(const std::uint8_t* p, int s) {
    if constexpr (Bits == 8) {
        // Multiplying by 257 stretches 0–255 onto 0–65535 exactly: 255 gives 65535, and 128 gives
        // 32896.
        return std::uint16_t(p[s] * 257);
    } else {
        std::uint16_t v;
        // memcpy reads the 16-bit sample without requiring it to be aligned.
        std::memcpy(&v, p + 2 * s, 2);
        return v;
    }
}

template <int Bits>
std::uint16_t RawSample(const std::uint8_t* p, int s) {
    // Samples as stored, unwidened, for comparing with the key colour.
    if constexpr (Bits == 8) {
        return p[s];
    } else {
        std::uint16_t v;
        std::memcpy(&v, p + 2 * s, 2);
        return v;
    }
}

// One row of a gray, gray and alpha, RGB or RGBA picture as 16-bit RGBA, the key colour made
// transparent: what PixelColor gives, a row at a time.
template <PixelLayout Layout, int Bits>
void WidenRow(const Raster& raster, int y, std::uint16_t* out) {
    // The number of samples per pixel; a pixel is samples × Bits / 8 bytes, so 16-bit RGB takes 6
    // bytes.
    constexpr int samples = Layout == PixelLayout::Gray ? 1 : Layout == PixelLayout::GrayAlpha ? 2 : Layout == PixelLayout::Rgb ? 3 : 4;
    constexpr bool gray = Layout == PixelLayout::Gray || Layout == PixelLayout::GrayAlpha;
    constexpr bool alpha = Layout == PixelLayout::GrayAlpha || Layout == PixelLayout::Rgba;
    const std::uint8_t* p = raster.Row(y);
    const int width = raster.Width();
    for (int x = 0; x < width; ++x, p += samples * Bits / 8, out += 4) {
        if constexpr (gray) {
            out[0] = out[1] = out[2] = WideSample<Bits>(p, 0);
        } else {
            out[0] = WideSample<Bits>(p, 0);
            out[1] = WideSample<Bits>(p, 1);
            out[2] = WideSample<Bits>(p, 2);
        }
        // Alpha is the last sample of the layouts that have one; every other layout is opaque.
        out[3] = alpha ? WideSample<Bits>(p, samples - 1) : 65535;
    }
    // Only the layouts without alpha take a key colour, in a second pass over the same row.
    if constexpr (Layout == PixelLayout::Gray || Layout == PixelLayout::Rgb) {
        if (!raster.Key) return;
        const KeyColor key = *raster.Key;
        p = raster.Row(y);
        // The first loop left out 4 × width samples past the row's start; this moves it back.
        out -= 4 * std::size_t(width);
        for (int x = 0; x < width; ++x, p += samples * Bits / 8, out += 4) {
            // A gray pixel is compared with the key's Red value only.
            bool keyed = RawSample<Bits>(p, 0) == key.Red;
            if constexpr (!gray) keyed = keyed && RawSample<Bits>(p, 1) == key.Green && RawSample<Bits>(p, 2) == key.Blue;
            if (keyed) out[3] = 0;
        }
    }
}

template <PixelLayout Layout>
void WidenRows(const Raster& raster, QImage& image) {
    for (int y = 0; y < raster.Height(); ++y) {
        auto* out = reinterpret_cast<std::uint16_t*>(image.scanLine(y));
        // Any depth other than 8 is read as 16 bits.
        if (raster.Bits() == 8)
            WidenRow<Layout, 8>(raster, y, out);
        else
            WidenRow<Layout, 16>(raster, y, out);
    }
}

// A palette picture through a table of its 256 possible indices (one beyond the palette shows
// opaque black, as PixelColor gives it).
void WidenIndexed(const Raster& raster, QImage& image) {
    // Every index is resolved up front, so each pixel becomes a single 8-byte copy. With a
    // 16-entry palette, index 200 gives 0, 0, 0, 65535.
    std::uint16_t table[256][4];
    for (std::size_t i = 0; i < 256; ++i) {
        if (i < raster.Palette.size()) {
            const PaletteEntry& e = raster.Palette[i];
            table[i][0] = std::uint16_t(e.Red * 257);
            table[i][1] = std::uint16_t(e.Green * 257);
            table[i][2] = std::uint16_t(e.Blue * 257);
            table[i][3] = std::uint16_t(e.Alpha * 257);
        } else {
            table[i][0] = table[i][1] = table[i][2] = 0;
            table[i][3] = 65535;
        }
    }
    for (int y = 0; y < raster.Height(); ++y) {
        const std::uint8_t* in = raster.Row(y);
        auto* out = reinterpret_cast<std::uint16_t*>(image.scanLine(y));
        // One byte per pixel, used as the index into the table.
        for (int x = 0; x < raster.Width(); ++x, out += 4) std::memcpy(out, table[in[x]], 8);
    }
}

}  // namespace

// Always makes a fresh 16-bit RGBA copy, whatever the raster's layout.
QImage ImageOf(const Raster& raster) {
    if (raster.Empty()) return {};
    QImage image(raster.Width(), raster.Height(), QImage::Format_RGBA64);
    if (image.isNull()) throw std::bad_alloc();
    // Row by row, each layout and depth through a loop of its own.
    switch (raster.Layout()) {
        case PixelLayout::Gray: WidenRows<PixelLayout::Gray>(raster, image); break;
        case PixelLayout::GrayAlpha: WidenRows<PixelLayout::GrayAlpha>(raster, image); break;
        case PixelLayout::Rgb: WidenRows<PixelLayout::Rgb>(raster, image); break;
        case PixelLayout::Rgba: WidenRows<PixelLayout::Rgba>(raster, image); break;
        case PixelLayout::Indexed: WidenIndexed(raster, image); break;
    }
    return image;
}

QImage ScaledDown(const QImage& image, QSize size) {
    if (image.isNull() || size.isEmpty()) return {};
    // The whole factor by which both sides shrink: 4000×3000 to 900×700 gives min(4, 4) = 4, and
    // 4000×3000 to 1000×400 gives min(4, 7) = 4.
    const int block = std::max(1, std::min(image.width() / size.width(), image.height() / size.height()));
    QImage reduced;
    if (block == 1 || image.format() != QImage::Format_BGR888) {
        // Premultiplied alpha keeps transparent pixels from bleeding colour into the smooth scale
        // below.
        reduced = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                 : QImage::Format_RGB32);
    } else {
        // Average whole block x block squares into one pixel each.
        const int width = image.width() / block;
        const int height = image.height() / block;
        reduced = QImage(width, height, QImage::Format_RGB32);
        if (reduced.isNull()) return {};
        // Three channel sums for each output column, cleared for each output row.
        std::vector<std::uint32_t> sums(3 * std::size_t(width));
        const std::uint32_t area = std::uint32_t(block) * std::uint32_t(block);
        for (int y = 0; y < height; ++y) {
            std::fill(sums.begin(), sums.end(), 0u);
            for (int dy = 0; dy < block; ++dy) {
                // p runs along the whole source row, taking block pixels for each output column in
                // turn.
                const std::uint8_t* p = image.constScanLine(y * block + dy);
                for (int x = 0; x < width; ++x) {
                    std::uint32_t* s = &sums[3 * std::size_t(x)];
                    for (int dx = 0; dx < block; ++dx, p += 3) {
                        s[0] += p[0];
                        s[1] += p[1];
                        s[2] += p[2];
                    }
                }
            }
            auto* out = reinterpret_cast<QRgb*>(reduced.scanLine(y));
            for (int x = 0; x < width; ++x) {
                const std::uint32_t* s = &sums[3 * std::size_t(x)];
                // BGR888 stores blue first, so s[2] is red.
                out[x] = qRgb(int(s[2] / area), int(s[1] / area), int(s[0] / area));
            }
        }
    }
    // The block average only brings the picture near the target; the smooth scale covers the rest.
    // 4000×3000 averaged by 4 gives 1000×750, then scaled to 900×700.
    return reduced.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Nearest-pixel sampling at the centre of each target pixel: column x reads source column (2x+1)·W
// / 2w. With W 1000 and w 300, column 0 reads 1 and column 299 reads 998. Whole pixels are copied
// by bytes, so depths that are not a multiple of 8 give an empty image.
QImage SampledDown(const QImage& image, QSize size) {
    if (image.isNull() || size.isEmpty() || image.depth() % 8 != 0) return {};
    QImage out(size, image.format());
    if (out.isNull()) return {};
    const std::size_t bytes = std::size_t(image.depth() / 8);
    std::vector<int> columns(std::size_t(size.width()));
    for (int x = 0; x < size.width(); ++x)
        columns[std::size_t(x)] = int((2 * std::int64_t(x) + 1) * image.width() / (2 * std::int64_t(size.width())));
    for (int y = 0; y < size.height(); ++y) {
        const int row = int((2 * std::int64_t(y) + 1) * image.height() / (2 * std::int64_t(size.height())));
        const std::uint8_t* in = image.constScanLine(row);
        std::uint8_t* to = out.scanLine(y);
        for (int x = 0; x < size.width(); ++x, to += bytes)
            std::memcpy(to, in + std::size_t(columns[std::size_t(x)]) * bytes, bytes);
    }
    return out;
}

ImageView::ImageView(QWidget* parent) : QWidget(parent) {
    // Runs on the scaler's thread. When scaling runs out of memory, nothing is posted and the
    // sampled picture stays.
    scaler_ = std::make_unique<NewestJob<ScaleJob>>([this](ScaleJob& job) {
        QImage scaled;
        try {
            scaled = ScaledDown(job.Source, job.Size);
        } catch (const std::bad_alloc&) {
            return;  // the rough picture stays
        }
        // Only the cache key goes back. Dropping Source releases this thread's share of the
        // picture before the result is posted to the view's thread.
        const qint64 source = job.Source.cacheKey();
        job.Source = QImage();
        QMetaObject::invokeMethod(this, [this, source, scaled] { Scaled(source, scaled); }, Qt::QueuedConnection);
    });
}

ImageView::~ImageView() = default;

// A result is also dropped when another picture has been shown or the view has been resized since
// it was asked for. Clearing askedSource_ lets a later paint ask again.
void ImageView::Scaled(qint64 source, QImage scaled) {
    // Only for the picture shown, at the size the view still has.
    if (Shown().cacheKey() != source || scaled.size() != size()) return;
    scaled_ = std::move(scaled);
    sampled_ = false;
    askedSource_ = 0;
    update();
}

QSize ImageView::ViewSizeFor(QSize picture) const {
    // With no fit box the zoom applies, never below 1×1: 300×200 at zoom 2 gives 600×400. A fit
    // box only shrinks: 800×200 into 400×400 gives 400×100, and 5000×2 into 100×100 rounds to
    // 100×0, which expandedTo raises to 100×1.
    if (picture.isEmpty()) return picture;
    if (fitBox_.isEmpty()) {
        if (Zoom() == 1) return picture;
        return QSize(std::max(1, int(picture.width() * Zoom())), std::max(1, int(picture.height() * Zoom())));
    }
    if (picture.width() <= fitBox_.width() && picture.height() <= fitBox_.height()) return picture;
    return picture.scaled(fitBox_, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

void ImageView::TakeSize() {
    // The view's size may change, so the cached scaled copy is dropped; with no picture the size
    // is left as it is.
    scaled_ = QImage();
    if (!original_.isNull()) resize(ViewSizeFor(original_.size()));
    update();
}

void ImageView::SetPicture(vantrel::Image&& picture) {
    const QSize size(picture.Width(), picture.Height());
    SetPicture(ImageOf(std::move(picture)), size);
}

void ImageView::SetPicture(QImage image, QSize size) {
    original_ = std::move(image);
    preview_ = QImage();
    rough_ = false;
    // An empty picture still holds its place: the view takes the picture's size and TakeSize
    // leaves it there.
    hasEmptyPicture_ = original_.isNull();
    if (hasEmptyPicture_) resize(size);
    TakeSize();
}

void ImageView::ClearPicture() {
    original_ = QImage();
    preview_ = QImage();
    scaled_ = QImage();
    rough_ = false;
    hasEmptyPicture_ = false;
    update();
}

void ImageView::FillWhiteIfEmpty() {
    if (HasPicture()) return;
    // A view of zero width or height gets no white picture and stays empty.
    if (width() > 0 && height() > 0) {
        QImage white(size(), QImage::Format_BGR888);
        white.fill(Qt::white);
        original_ = std::move(white);
    }
    hasEmptyPicture_ = original_.isNull();
    TakeSize();
}

void ImageView::SetPreview(QImage preview, QImage scaled) {
    // A full preview must match the original pixel for pixel; its scaled copy is kept only when it
    // fits the view's current size.
    if (preview.size() != original_.size()) return;
    preview_ = std::move(preview);
    rough_ = false;
    scaled_ = scaled.size() == size() ? std::move(scaled) : QImage();
    update();
}

void ImageView::SetRoughPreview(QImage preview, QImage scaled) {
    // A rough preview may be smaller than the original, and is stretched over it when painted; a
    // null one, or one larger than the original, is ignored.
    if (preview.isNull() || preview.width() > original_.width() || preview.height() > original_.height()) return;
    preview_ = std::move(preview);
    rough_ = true;
    scaled_ = scaled.size() == size() ? std::move(scaled) : QImage();
    update();
}

void ImageView::ClearPreview() {
    if (preview_.isNull()) return;
    preview_ = QImage();
    rough_ = false;
    scaled_ = QImage();
    update();
}

bool ImageView::StepZoom(int steps) {
    const int last = int(std::size(kZoomSteps)) - 1;
    // Clamped to the ends of kZoomSteps; a step that would go past either end changes nothing and
    // returns false.
    const int step = std::clamp(zoomStep_ + steps, 0, last);
    if (step == zoomStep_) return false;
    zoomStep_ = step;
    TakeSize();
    return true;
}

void ImageView::ResetZoom() {
    zoomStep_ = 3;
    TakeSize();
}

void ImageView::SetFitBox(QSize box) {
    fitBox_ = box;
    TakeSize();
}

void ImageView::paintEvent(QPaintEvent* event) {
    const QImage& shown = Shown();
    if (shown.isNull()) return;
    QPainter painter(this);
    if (shown.hasAlphaChannel()) {
        // What shows through transparent pixels: light gray and white squares of 8 pixels.
        static const QPixmap squares = [] {
            QPixmap tile(16, 16);
            tile.fill(Qt::white);
            QPainter tilePainter(&tile);
            const QColor light(0xE4, 0xE4, 0xE4);
            tilePainter.fillRect(0, 0, 8, 8, light);
            tilePainter.fillRect(8, 8, 8, 8, light);
            return tile;
        }();
        painter.fillRect(event->rect() & rect(), QBrush(squares));
    }
    // At 1:1, only the exposed part of the picture is drawn.
    if (size() == shown.size()) {
        const QRect exposed = event->rect() & shown.rect();
        painter.drawImage(exposed.topLeft(), shown, exposed);
        return;
    }
    // Widened: the exposed rectangle is mapped back to source pixels. With the view 800 wide over
    // 200 pixels, the zoom is 4, so exposed x 100–299 draws source columns 25–74 at x 100 over 200
    // pixels. Without smoothing, each pixel stays a sharp block.
    if (width() > shown.width()) {
        // Enlarged: each picture pixel a square (a rough preview's pixel a rectangle, as it is
        // stretched over the picture's place); only the pixels under the exposed part are drawn.
        const double zoomX = double(width()) / shown.width();
        const double zoomY = double(height()) / shown.height();
        const QRect exposed = event->rect() & rect();
        const int left = int(exposed.left() / zoomX), top = int(exposed.top() / zoomY);
        const int right = std::min(shown.width() - 1, int(exposed.right() / zoomX));
        const int bottom = std::min(shown.height() - 1, int(exposed.bottom() / zoomY));
        const QRect source(QPoint(left, top), QPoint(right, bottom));
        const QRectF target(left * zoomX, top * zoomY, source.width() * zoomX, source.height() * zoomY);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(target, shown, source);
        return;
    }
    // The cached scaled copy is used for as long as the view keeps its size.
    if (scaled_.size() != size()) {
        if (qint64(shown.width()) * shown.height() > kScaleAtOncePixels) {
            // Scaling a large picture smoothly takes long: it shows rough until that is done.
            painter.drawImage(0, 0, SampledDown(shown, size()));
            sampled_ = true;
            // The scaler is asked once per picture and size, not on every repaint while the
            // sampled picture shows.
            if (askedSource_ != shown.cacheKey() || askedSize_ != size()) {
                askedSource_ = shown.cacheKey();
                askedSize_ = size();
                scaler_->Ask({shown, size()});
            }
            return;
        }
        // Small pictures are scaled here at once, and the result is cached.
        scaled_ = ScaledDown(shown, size());
    }
    sampled_ = false;
    painter.drawImage(0, 0, scaled_);
}

void ImageView::mousePressEvent(QMouseEvent* event) {
    QPoint at = event->position().toPoint();
    // On a fitted view, the picture pixel under the pointer.
    if (!original_.isNull() && size() != original_.size() && width() > 0 && height() > 0) {
        at.setX(std::clamp(int(std::int64_t(at.x()) * original_.width() / width()), 0, original_.width() - 1));
        at.setY(std::clamp(int(std::int64_t(at.y()) * original_.height() / height()), 0, original_.height() - 1));
    }
    emit Pressed(event->button(), at.x(), at.y());
}

}  // namespace vantrel::ui
