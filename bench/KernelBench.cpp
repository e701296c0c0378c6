// The kernel on each instruction set this processor runs, on a 24-megapixel photo-like picture:
// - BM_KernelBox/<set>/<pairs>: the box by the kernel against the hand-written pass for the same
//   instruction set (ratio_to_hand < 1: the kernel is faster);
// - BM_KernelMeasure/<set>/<measure>: fuzz (5 %) and OKLab (5) by the kernel against the box by
//   the kernel on the same set, and against the pass EditBitmap runs for the box.
// Each pair of passes is timed in turns on fresh copies of the picture, so that a busy machine
// slows both alike.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "EditBitmap.h"
#include "Kernel.h"
#include "PhotoPicture.h"
#include "Picture.h"

namespace vantrel {
namespace {

using Pass = std::function<void(Bitmap24&)>;

// Runs `baseline` then `measured` each iteration, each on a fresh copy; the iteration's time is
// the measured pass's. Returns the seconds of each over all iterations.
std::pair<double, double> InTurns(benchmark::State& state, const Pass& baseline, const Pass& measured) {
    const Bitmap24& source = bench::PhotoNearFrom();
    Bitmap24 work(source);
    const auto timed = [&](const Pass& pass) {
        std::memcpy(work.Rows().data(), source.Rows().data(), source.Rows().size());
        benchmark::ClobberMemory();
        const auto start = std::chrono::steady_clock::now();
        pass(work);
        benchmark::ClobberMemory();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double base = 0, meas = 0;
    for (auto _ : state) {
        base += timed(baseline);
        const double seconds = timed(measured);
        meas += seconds;
        state.SetIterationTime(seconds);
    }
    return {base, meas};
}

RecolorSettings BoxSettings(int pairs) {
    RecolorSettings s{{150, 120, 80}, {0, 0, 255}, 10};
    for (int k = 1; k < pairs; ++k)
        s.MorePairs.push_back({{std::uint8_t(20 * k), std::uint8_t(200 - 10 * k), std::uint8_t(30 + 7 * k)}, {255, 255, 0}});
    return s;
}

// The hand-written pass for the instruction set the kernel is built for.
PassVariant HandFor(const std::string& target) {
    if (target.rfind("AVX3", 0) == 0) return PassVariant::Avx512;
    if (target == "AVX2") return PassVariant::Avx2;
    if (target == "SSE4" || target == "SSSE3") return PassVariant::Ssse3;
    if (target == "EMU128") return PassVariant::Sse2;
    return PassVariant::Portable;
}

void KernelBox(benchmark::State& state, const std::string& target, int pairs) {
    const RecolorSettings settings = BoxSettings(pairs);
    const PassVariant hand = HandFor(target);
    if (!PassVariantRuns(hand) || !UseKernelTarget(target)) {
        state.SkipWithError("not on this processor");
        return;
    }
    const auto [handSeconds, kernelSeconds] =
        InTurns(state, [&](Bitmap24& b) { EditBitmapWith(hand, b, settings); },
                [&](Bitmap24& b) { EditBitmapWith(PassVariant::Kernel, b, settings); });
    UseKernelTarget("");
    state.counters["ratio_to_hand"] = kernelSeconds / handSeconds;
    state.counters["hand_ms"] = 1000 * handSeconds / double(state.iterations());
    state.SetLabel(std::string("against ") + PassVariantName(hand));
}

void KernelMeasure(benchmark::State& state, const std::string& target, MatchMeasure measure) {
    const RecolorSettings box = BoxSettings(1);
    RecolorSettings measured = box;
    measured.Measure = measure;
    measured.MeasureTolerance = 5;
    if (!UseKernelTarget(target)) {
        state.SkipWithError("not on this processor");
        return;
    }
    const auto [boxSeconds, measuredSeconds] =
        InTurns(state, [&](Bitmap24& b) { EditBitmapWith(PassVariant::Kernel, b, box); },
                [&](Bitmap24& b) { EditBitmapWith(PassVariant::Kernel, b, measured); });
    UseKernelTarget("");
    state.counters["ratio_to_kernel_box"] = measuredSeconds / boxSeconds;
    state.counters["box_ms"] = 1000 * boxSeconds / double(state.iterations());
}

const bool kRegistered = [] {
    for (const std::string& target : KernelTargets()) {
        for (int pairs : {1, 8})
            benchmark::RegisterBenchmark(("BM_KernelBox/" + target + "/" + std::to_string(pairs)).c_str(),
                                         [=](benchmark::State& s) { KernelBox(s, target, pairs); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        for (MatchMeasure m : {MatchMeasure::Fuzz, MatchMeasure::Oklab})
            benchmark::RegisterBenchmark(("BM_KernelMeasure/" + target + "/" + MeasureName(m)).c_str(),
                                         [=](benchmark::State& s) { KernelMeasure(s, target, m); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
}  // namespace vantrel
