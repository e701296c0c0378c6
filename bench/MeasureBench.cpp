// The measures against the box on a 24-megapixel photo-like picture: the pass with fuzz and with
// OKLab, each timed in turns with the box pass on fresh copies of the same picture.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "InTurns.h"
#include "PhotoPicture.h"
#include "Picture.h"

namespace vantrel {
namespace {

void AgainstTheBox(benchmark::State& state, MatchMeasure measure, double tolerance) {
    const Bitmap24& source = bench::PhotoNearFrom();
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
