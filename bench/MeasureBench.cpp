// The measures against the box on a 24-megapixel photo-like picture: the pass with fuzz and with
// OKLab, each timed in turns with the box pass on fresh copies of the same picture.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "InTurns.h"
#include "Picture.h"

namespace vantrel {
namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// Smooth colour with a little noise; about a tenth of it near FROM.
const Bitmap24& Photo() {
    static const Bitmap24 photo = [] {
        Bitmap24 picture(kWidth, kHeight);
        std::uint32_t grain = 11;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                grain = grain * 1664525u + 1013904223u;
                const int noise = int(grain >> 28) - 8;
                const double a = double(x) / kWidth, d = double(y) / kHeight;
                const auto c = [&](double v) { return std::uint8_t(std::clamp(int(v) + noise, 0, 255)); };
                picture.SetPixel(x, y, {c(60 + 150 * a), c(80 + 100 * d), c(40 + 120 * a * d)});
            }
        return picture;
    }();
    return photo;
}

void AgainstTheBox(benchmark::State& state, MatchMeasure measure, double tolerance) {
    const Bitmap24& source = Photo();
    RecolorSettings box{{150, 120, 80}, {0, 0, 255}, 10};
    RecolorSettings measured = box;
    measured.Measure = measure;
    measured.MeasureTolerance = tolerance;
    const TurnsTimed seconds = TimeInTurns(state, source, box, measured);
    state.counters["ratio_to_box"] = seconds.Measured / seconds.Baseline;
    state.counters["box_ms"] = 1000 * seconds.Baseline / double(state.iterations());
}

void BM_Measure_Fuzz(benchmark::State& state) { AgainstTheBox(state, MatchMeasure::Fuzz, 5); }
void BM_Measure_Oklab(benchmark::State& state) { AgainstTheBox(state, MatchMeasure::Oklab, 5); }

BENCHMARK(BM_Measure_Fuzz)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Measure_Oklab)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel
