#pragma once
// Two settings of the colour pass timed in turns on fresh copies of one picture, so that a busy
// machine slows both alike: the ratio of the two is what a benchmark row reports.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "Picture.h"
#include "Recolor.h"

namespace vantrel {

struct TurnsTimed {
    double Baseline = 0;  // seconds, over every iteration
    double Measured = 0;
};

// Each iteration runs EditPicture with `baseline`, then with `measured`, each on a fresh copy of
// `source`; the iteration's time is the measured pass's.
inline TurnsTimed TimeInTurns(benchmark::State& state, const Bitmap24& source, const RecolorSettings& baseline,
                              const RecolorSettings& measured) {
    Image work{Bitmap24(source)};
    const std::size_t bytes = source.Rows().size();
    const auto timed = [&](const RecolorSettings& settings) {
        std::memcpy(work.AsBitmap()->Rows().data(), source.Rows().data(), bytes);
        benchmark::ClobberMemory();
        const auto start = std::chrono::steady_clock::now();
        EditPicture(work, settings);
        benchmark::ClobberMemory();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    TurnsTimed total;
    for (auto _ : state) {
        total.Baseline += timed(baseline);
        const double seconds = timed(measured);
        total.Measured += seconds;
        state.SetIterationTime(seconds);
    }
    return total;
}

}  // namespace vantrel
