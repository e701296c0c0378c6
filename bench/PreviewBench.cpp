// The window's preview update on a 24-megapixel picture: a new recoloured copy and the count of
// matching pixels, beside memcpy of the same bytes (a copy into memory already touched, with no
// looking at pixels). With the window built, also what the preview thread does for one step of a
// drag of the tolerance bar: a rough preview from the picture's reduced copy (made once per
// picture), against the full-size pass the bar's release makes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "Preview.h"

#if VANTREL_BENCH_WINDOW
#include <QImage>

#include "ImageView.h"
#include "PreviewWorker.h"
#endif

namespace vantrel {
namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr std::size_t kBytes = 3 * std::size_t(kWidth) * kHeight;

struct Buffers {
    std::vector<std::uint8_t> In = std::vector<std::uint8_t>(kBytes);
    std::vector<std::uint8_t> Copy = std::vector<std::uint8_t>(kBytes, 2);
    Buffers() {
        // Random bytes: a component matches half the time.
        std::uint64_t state = 0x9E3779B97F4A7C15u;
        for (std::uint8_t& byte : In) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = std::uint8_t(state >> 24);
        }
    }
};
Buffers& TheBuffers() {
    static Buffers buffers;
    return buffers;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration copies the picture's bytes with memcpy, then makes the preview; the preview's
// time is the benchmark's, and ratio_to_memcpy is its total over memcpy's.
void RunPreview(benchmark::State& state, unsigned threads) {
    Buffers& b = TheBuffers();
    RecolorSettings settings;
    settings.From = {128, 128, 128};
    settings.To = {10, 200, 30};
    settings.Tolerance = 64;
    const PixelRows in{b.In.data(), 3 * kWidth};
    double previewSeconds = 0, copySeconds = 0;
    std::uint64_t matches = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(b.Copy.data(), b.In.data(), kBytes);
        benchmark::ClobberMemory();
        const auto copied = std::chrono::steady_clock::now();
        matches = MakePreview(in, kWidth, kHeight, settings, threads)->Matches;
        benchmark::ClobberMemory();
        const auto done = std::chrono::steady_clock::now();
        copySeconds += Seconds(copied - start);
        previewSeconds += Seconds(done - copied);
        state.SetIterationTime(Seconds(done - copied));
    }
    state.counters["ratio_to_memcpy"] = previewSeconds / copySeconds;
    state.counters["preview_ms"] = 1000 * previewSeconds / double(state.iterations());
    state.counters["matching"] = double(matches) / (double(kWidth) * kHeight);
    state.counters["threads"] = threads;
}

void BM_PreviewUpdate(benchmark::State& state) { RunPreview(state, std::max(1u, std::thread::hardware_concurrency())); }
void BM_PreviewUpdate_OneThread(benchmark::State& state) { RunPreview(state, 1); }

BENCHMARK(BM_PreviewUpdate)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewUpdate_OneThread)->UseManualTime()->Unit(benchmark::kMillisecond);

#if VANTREL_BENCH_WINDOW
// The picture as the window holds it, over the benchmark's bytes.
QImage WindowPicture() {
    Buffers& b = TheBuffers();
    return QImage(b.In.data(), kWidth, kHeight, 3 * kWidth, QImage::Format_BGR888);
}

RecolorSettings DragSettings() {
    RecolorSettings settings;
    settings.From = {128, 128, 128};
    settings.To = {10, 200, 30};
    settings.Tolerance = 64;
    return settings;
}

// The window's view: at one screen pixel a picture pixel (the view stretches the rough preview
// itself), or fitted into the scroll area of a window of the design's size.
QSize ViewSize(std::int64_t fitted) { return fitted != 0 ? QSize(336, 224) : QSize(); }

// Once per picture, on the first step of a drag: the reduced copy.
void BM_RoughPreviewCopy(benchmark::State& state) {
    const QImage picture = WindowPicture();
    QSize size;
    for (auto _ : state) {
        const QImage reduced = ui::ReducedCopy(picture, 2'000'000);
        size = reduced.size();
        benchmark::DoNotOptimize(reduced.constBits());
    }
    state.counters["copy_pixels"] = double(size.width()) * size.height();
}

// Every step of a drag: the rough preview, as the preview thread makes it (on 2 threads).
void BM_RoughPreviewStep(benchmark::State& state) {
    const QImage reduced = ui::ReducedCopy(WindowPicture(), 2'000'000);
    const RecolorSettings settings = DragSettings();
    std::uint64_t matches = 0;
    for (auto _ : state) {
        matches = ui::RenderPreview(reduced, settings, ViewSize(state.range(0)), 2)->Matches;
        benchmark::ClobberMemory();
    }
    state.counters["matching"] = double(matches) / (double(reduced.width()) * reduced.height());
}

// The full-size pass the bar's release makes, for comparison.
void BM_FullPreviewStep(benchmark::State& state) {
    const QImage picture = WindowPicture();
    const RecolorSettings settings = DragSettings();
    std::uint64_t matches = 0;
    for (auto _ : state) {
        matches = ui::RenderPreview(picture, settings, ViewSize(state.range(0)), 2)->Matches;
        benchmark::ClobberMemory();
    }
    state.counters["matching"] = double(matches) / (double(kWidth) * kHeight);
}

// Showing a 6000 x 4000 picture read from a file and making its first preview, by the picture's
// layout: 8-bit RGB (held as the file's rows), 8-bit RGBA, 16-bit RGB and 16-bit RGBA (each turned
// into the view's 16-bit image). Showing is making the view's image and its copy fitted to the
// view; the preview is what the preview thread does for the whole picture.
void BM_ShowAndPreview(benchmark::State& state) {
    const int kind = int(state.range(0));
    const Buffers& b = TheBuffers();
    Raster raster;
    if (kind != 0) {
        const PixelLayout layout = kind == 2 ? PixelLayout::Rgb : PixelLayout::Rgba;
        raster = Raster::Uninitialized(layout, kind == 1 ? 8 : 16, kWidth, kHeight);
        const std::size_t samples = std::size_t(kWidth) * kHeight * std::size_t(raster.Samples());
        std::uint8_t* out = raster.Bytes().data();
        for (std::size_t i = 0; i < samples; ++i) {
            const std::uint8_t v = b.In[i % kBytes];
            if (kind == 1) {
                out[i] = v;
            } else {
                const auto wide = std::uint16_t(v * 257);
                std::memcpy(out + 2 * i, &wide, 2);
            }
        }
    }
    const RecolorSettings settings = DragSettings();
    const QSize view = ViewSize(1);
    double show = 0, preview = 0, convert = 0;
    for (auto _ : state) {
        // The picture as read, given up to the view as the window's loader does.
        Image read;
        if (kind == 0) {
            Bitmap24 bitmap = Bitmap24::Uninitialized(kWidth, kHeight);
            std::memcpy(bitmap.Row(0), b.In.data(), kBytes);
            read = Image(std::move(bitmap));
        } else {
            Raster copy = Raster::Uninitialized(raster.Layout(), raster.Bits(), kWidth, kHeight);
            std::memcpy(copy.Bytes().data(), raster.Bytes().data(), raster.Bytes().size());
            read = Image(std::move(copy));
        }
        const auto start = std::chrono::steady_clock::now();
        const QImage image = ui::ImageOf(std::move(read));
        const auto made = std::chrono::steady_clock::now();
        const QImage fitted = ui::ScaledDown(image, view);
        benchmark::DoNotOptimize(fitted.constBits());
        const auto shown = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ui::RenderPreview(image, settings, view, 2)->Matches);
        const auto done = std::chrono::steady_clock::now();
        show += Seconds(shown - start);
        convert += Seconds(made - start);
        preview += Seconds(done - shown);
        state.SetIterationTime(Seconds(done - start));
    }
    state.counters["show_ms"] = 1000 * show / double(state.iterations());
    state.counters["image_ms"] = 1000 * convert / double(state.iterations());
    state.counters["preview_ms"] = 1000 * preview / double(state.iterations());
}

BENCHMARK(BM_RoughPreviewCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoughPreviewStep)->ArgName("fitted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullPreviewStep)->ArgName("fitted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// 0: 8-bit RGB, 1: 8-bit RGBA, 2: 16-bit RGB, 3: 16-bit RGBA.
BENCHMARK(BM_ShowAndPreview)->ArgName("layout")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseManualTime();
#endif

}  // namespace
}  // namespace vantrel
