#include "PreviewWorker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "Error.h"
#include "ImageView.h"
#include "Preview.h"
#include "Recolor.h"

namespace vantrel::ui {

std::optional<RenderedPreview> RenderPreview(const QImage& original, const RecolorSettings& settings, QSize scaledSize,
                                             unsigned threads, const std::function<bool()>& abandon) {
    RenderedPreview rendered;
    if (settings.MakesTransparent() || settings.Fill) {
        // Transparency made or filled changes the picture's layout: the engine's own pass, on the
        // picture as 16-bit RGBA (as the file's samples, widened without loss).
        const QImage wide = original.convertToFormat(QImage::Format_RGBA64);
        if (wide.isNull()) throw Error(msg::OutOfResources);
        Raster raster = Raster::Uninitialized(PixelLayout::Rgba, 16, wide.width(), wide.height());
        for (int y = 0; y < wide.height(); ++y)
            std::memcpy(raster.Bytes().data() + std::size_t(y) * raster.Stride(), wide.constScanLine(y),
                        std::size_t(wide.width()) * 8);
        Image picture(std::move(raster));
        if (abandon && abandon()) return std::nullopt;
        rendered.Matches = CountMatches(picture, settings);
        EditPicture(picture, settings);
        if (abandon && abandon()) return std::nullopt;
        rendered.Preview = ImageOf(std::move(picture));
    } else if (original.format() == QImage::Format_RGBA64) {
        // A picture with transparency or more than 8 bits per sample, as ImageOf(Image&&) gives it.
        QImage out(original.size(), QImage::Format_RGBA64);
        if (out.isNull()) throw Error(msg::OutOfResources);
        const WidePixelRows rows{reinterpret_cast<const std::uint16_t*>(original.constBits()),
                                 std::ptrdiff_t(original.bytesPerLine() / 2)};
        std::uint64_t edges = 0;
        const std::optional<std::uint64_t> matches =
            PreviewWide(rows, reinterpret_cast<std::uint16_t*>(out.bits()), std::ptrdiff_t(out.bytesPerLine() / 2),
                        original.width(), original.height(), settings, abandon, &edges);
        if (!matches) return std::nullopt;
        rendered.Matches = *matches;
        rendered.Edges = edges;
        rendered.Preview = std::move(out);
    } else {
        const PixelRows rows{original.constBits(), std::ptrdiff_t(original.bytesPerLine())};
        std::optional<Preview> preview =
            MakePreview(rows, original.width(), original.height(), settings, threads, abandon);
        if (!preview) return std::nullopt;
        rendered.Matches = preview->Matches;
        rendered.Edges = preview->Edges;
        rendered.Preview = ImageOf(std::move(preview->Picture));
    }
    if (!scaledSize.isEmpty()) rendered.Scaled = ScaledDown(rendered.Preview, scaledSize);
    return rendered;
}

QSize RoughSize(QSize picture, qint64 maxPixels) {
    if (picture.isEmpty() || maxPixels <= 0) return {};
    const qint64 pixels = qint64(picture.width()) * qint64(picture.height());
    if (pixels <= maxPixels) return picture;
    const double scale = std::sqrt(double(maxPixels) / double(pixels));
    const int width = std::clamp(int(picture.width() * scale), 1, picture.width());
    const qint64 tallest = std::min<qint64>(picture.height(), std::max<qint64>(1, maxPixels / width));
    const int height = int(std::clamp<qint64>(qint64(picture.height() * scale), 1, tallest));
    return {width, height};
}

QImage ReducedCopy(const QImage& original, qint64 maxPixels) {
    const QSize size = RoughSize(original.size(), maxPixels);
    if (size == original.size()) return original;
    // ScaledDown answers in 32-bit pixels; the preview takes the original's format.
    QImage reduced = ScaledDown(original, size).convertToFormat(original.format());
    if (reduced.isNull()) throw Error(msg::OutOfResources);
    return reduced;
}

PreviewWorker::PreviewWorker() : jobs_([this](Job& job) { Render(job); }) {}

const QImage& PreviewWorker::Reduced(const Job& job) {
    if (reduced_.isNull()) {
        // Made to its end even when a newer job comes meanwhile: that job is most likely rough too.
        reduced_ = ReducedCopy(job.Original, job.RoughPixels);
        reducedKey_ = job.Original.cacheKey();
    }
    return reduced_;
}

void PreviewWorker::Render(const Job& job) {
    const std::atomic<bool>& superseded = jobs_.Superseded();
    const auto abandoned = [&] { return superseded.load(); };
    try {
        // Another picture: its reduced copy is no longer wanted.
        if (job.Original.cacheKey() != reducedKey_) {
            reduced_ = QImage();
            reducedKey_ = 0;
        }
        const bool rough = job.RoughPixels > 0;
        const QImage& source = rough ? Reduced(job) : job.Original;
        QSize scaledSize = job.ScaledSize;
        // A rough preview larger than the view is scaled down here; a smaller one the view stretches.
        if (rough && !(scaledSize.width() < source.width() && scaledSize.height() < source.height()))
            scaledSize = QSize();
        // A rough preview takes a few milliseconds and is finished and sent even when a newer one
        // is asked meanwhile: the view then follows a drag step by step, however quick the steps.
        std::optional<RenderedPreview> rendered =
            RenderPreview(source, job.Settings, scaledSize, 2, rough ? std::function<bool()>() : abandoned);
        if (rendered && (rough || !abandoned()))
            emit Ready(job.Generation, rendered->Preview, rendered->Scaled, rendered->Matches, rendered->Edges, rough);
    } catch (const Error& error) {
        emit Failed(job.Generation, QString::fromLocal8Bit(error.what()));
    } catch (const std::exception&) {
        emit Failed(job.Generation, QString::fromLatin1(msg::OutOfResources));
    }
}

}  // namespace vantrel::ui
