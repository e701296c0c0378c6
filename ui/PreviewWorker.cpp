#include "PreviewWorker.h"

#include <exception>

#include "Error.h"
#include "ImageView.h"
#include "Preview.h"

namespace vantrel::ui {

std::optional<RenderedPreview> RenderPreview(const QImage& original, const RecolorSettings& settings, QSize scaledSize,
                                             unsigned threads, const std::function<bool()>& abandon) {
    RenderedPreview rendered;
    if (original.format() == QImage::Format_RGBA64) {
        // A picture with transparency or more than 8 bits per sample, as ImageOf(Image&&) gives it.
        QImage out(original.size(), QImage::Format_RGBA64);
        if (out.isNull()) throw Error(msg::OutOfResources);
        const WidePixelRows rows{reinterpret_cast<const std::uint16_t*>(original.constBits()),
                                 std::ptrdiff_t(original.bytesPerLine() / 2)};
        const std::optional<std::uint64_t> matches =
            PreviewWide(rows, reinterpret_cast<std::uint16_t*>(out.bits()), std::ptrdiff_t(out.bytesPerLine() / 2),
                        original.width(), original.height(), settings, abandon);
        if (!matches) return std::nullopt;
        rendered.Matches = *matches;
        rendered.Preview = std::move(out);
    } else {
        const PixelRows rows{original.constBits(), std::ptrdiff_t(original.bytesPerLine())};
        std::optional<Preview> preview =
            MakePreview(rows, original.width(), original.height(), settings, threads, abandon);
        if (!preview) return std::nullopt;
        rendered.Matches = preview->Matches;
        rendered.Preview = ImageOf(std::move(preview->Picture));
    }
    if (!scaledSize.isEmpty()) rendered.Scaled = ScaledDown(rendered.Preview, scaledSize);
    return rendered;
}

PreviewWorker::PreviewWorker() : jobs_([this](Job& job) { Render(job); }) {}

void PreviewWorker::Render(const Job& job) {
    const std::atomic<bool>& superseded = jobs_.Superseded();
    const auto abandoned = [&] { return superseded.load(); };
    try {
        std::optional<RenderedPreview> rendered =
            RenderPreview(job.Original, job.Settings, job.ScaledSize, 2, abandoned);
        if (rendered && !abandoned()) emit Ready(job.Generation, rendered->Preview, rendered->Scaled, rendered->Matches);
    } catch (const Error& error) {
        emit Failed(job.Generation, QString::fromLocal8Bit(error.what()));
    } catch (const std::exception&) {
        emit Failed(job.Generation, QString::fromLatin1(msg::OutOfResources));
    }
}

}  // namespace vantrel::ui
