// The colour pass on a 24-megapixel picture, each run beside memcpy of the same bytes: the pass
// reads and writes every pixel byte once, so memcpy is the physical limit it is measured against.
//
// Every iteration does the same work: the TO colour lies inside the FROM box, so a pixel that
// matched once matches again and is written the same bytes, and the picture after the warm-up pass
// stays as it is.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "EditBitmap.h"

namespace vantrel {
namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

struct Scene {
    Bitmap24 Picture;
    RecolorSettings Settings;
    double Matching = 0;  // the share of pixels the settings match
};

// A TO colour close to FROM, inside the tolerance box.
ColorRGB InsideBox(ColorRGB from, int tolerance) {
    const int shift = std::min(tolerance, 5);
    auto near = [&](std::uint8_t c) { return std::uint8_t(c + shift <= 255 ? c + shift : c - shift); };
    return {near(from.Red), near(from.Green), near(from.Blue)};
}

// The share of pixels some pair matches.
double MatchingShareOfPairs(const Bitmap24& picture, const RecolorSettings& s) {
    std::uint64_t matching = 0;
    for (int y = 0; y < picture.Height(); ++y)
        for (int x = 0; x < picture.Width(); ++x) {
            const ColorRGB c = picture.Pixel(x, y);
            for (std::size_t k = 0; k < s.PairCount(); ++k) {
                const ColorRGB from = s.Pair(k).From;
                if (std::abs(c.Red - from.Red) <= s.Tolerance && std::abs(c.Green - from.Green) <= s.Tolerance &&
                    std::abs(c.Blue - from.Blue) <= s.Tolerance) {
                    ++matching;
                    break;
                }
            }
        }
    return double(matching) / (double(picture.Width()) * picture.Height());
}

double MatchingShare(const Bitmap24& picture, const RecolorSettings& s) {
    std::uint64_t matching = 0;
    for (int y = 0; y < picture.Height(); ++y)
        for (int x = 0; x < picture.Width(); ++x) {
            const ColorRGB c = picture.Pixel(x, y);
            matching += std::abs(c.Red - s.From.Red) <= s.Tolerance && std::abs(c.Green - s.From.Green) <= s.Tolerance &&
                        std::abs(c.Blue - s.From.Blue) <= s.Tolerance;
        }
    return double(matching) / (double(picture.Width()) * picture.Height());
}

// Random bytes: every component matches half the time, the worst case for a pass that branches.
Scene MakeRandomScene() {
    Scene scene{Bitmap24(kWidth, kHeight, 0, true), {}, 0};
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::uint8_t& byte : scene.Picture.Rows()) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = std::uint8_t(state >> 24);
    }
    scene.Settings.From = {128, 128, 128};
    scene.Settings.Tolerance = 64;
    scene.Settings.To = InsideBox(scene.Settings.From, scene.Settings.Tolerance);
    return scene;
}

// Smooth shading with a little grain, like a photo; the tolerance is the smallest that matches
// at least a tenth of the pixels.
Scene MakePhotoScene() {
    Scene scene{Bitmap24(kWidth, kHeight, 0, true), {}, 0};
    std::vector<double> across(kWidth), down(kHeight);
    for (int x = 0; x < kWidth; ++x) across[std::size_t(x)] = std::sin(x / 700.0);
    for (int y = 0; y < kHeight; ++y) down[std::size_t(y)] = std::cos(y / 500.0);
    std::uint32_t grain = 12345;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const double a = across[std::size_t(x)], d = down[std::size_t(y)];
            grain = grain * 1664525u + 1013904223u;
            const int noise = int(grain >> 29) - 4;
            auto component = [&](double v) { return std::uint8_t(std::clamp(int(v) + noise, 0, 255)); };
            scene.Picture.SetPixel(x, y, {component(120 + 70 * a + 40 * d), component(140 + 50 * d - 30 * a),
                                          component(110 + 60 * a * d + 50 * d)});
        }
    const ColorRGB from = scene.Picture.Pixel(kWidth / 3, kHeight / 2);
    // How many pixels lie at each box distance (the largest component difference) from FROM.
    std::vector<std::uint64_t> atDistance(256);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const ColorRGB c = scene.Picture.Pixel(x, y);
            ++atDistance[std::size_t(std::max({std::abs(c.Red - from.Red), std::abs(c.Green - from.Green),
                                               std::abs(c.Blue - from.Blue)}))];
        }
    int tolerance = 0;
    for (std::uint64_t within = atDistance[0]; within * 10 < std::uint64_t(kWidth) * kHeight;)
        within += atDistance[std::size_t(++tolerance)];
    scene.Settings.From = from;
    scene.Settings.Tolerance = std::uint8_t(tolerance);
    scene.Settings.To = InsideBox(from, tolerance);
    return scene;
}

Scene& RandomScene() {
    static Scene scene = MakeRandomScene();
    return scene;
}
Scene& PhotoScene() {
    static Scene scene = MakePhotoScene();
    return scene;
}

// The memcpy reference: copies as many bytes as the picture holds, between buffers of its own.
struct CopyBuffers {
    std::vector<std::uint8_t> From = std::vector<std::uint8_t>(3 * std::size_t(kWidth) * kHeight, 1);
    std::vector<std::uint8_t> To = std::vector<std::uint8_t>(3 * std::size_t(kWidth) * kHeight, 2);
};
CopyBuffers& Copies() {
    static CopyBuffers buffers;
    return buffers;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

using Pass = void (*)(Bitmap24&, const RecolorSettings&);

// Each iteration copies the bytes with memcpy, then runs the pass; the pass's time is the
// benchmark's time and ratio_to_memcpy is the pass's total over memcpy's.
void RunBeside(benchmark::State& state, Scene& scene, Pass pass) {
    CopyBuffers& copies = Copies();
    const std::size_t bytes = copies.From.size();
    pass(scene.Picture, scene.Settings);  // the warm-up pass brings the picture to its steady state
    if (scene.Matching == 0) scene.Matching = MatchingShare(scene.Picture, scene.Settings);
    double passSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(copies.To.data(), copies.From.data(), bytes);
        benchmark::ClobberMemory();
        const auto copied = std::chrono::steady_clock::now();
        pass(scene.Picture, scene.Settings);
        benchmark::ClobberMemory();
        const auto passed = std::chrono::steady_clock::now();
        copySeconds += Seconds(copied - start);
        passSeconds += Seconds(passed - copied);
        state.SetIterationTime(Seconds(passed - copied));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
    state.counters["ratio_to_memcpy"] = passSeconds / copySeconds;
    state.counters["memcpy_ms"] = 1000 * copySeconds / double(state.iterations());
    state.counters["matching"] = scene.Matching;
    state.counters["tolerance"] = scene.Settings.Tolerance;
}

void BM_EditBitmap_Random(benchmark::State& state) { RunBeside(state, RandomScene(), EditBitmap); }
void BM_EditBitmap_Photo(benchmark::State& state) { RunBeside(state, PhotoScene(), EditBitmap); }
void BM_EditBitmapReference_Random(benchmark::State& state) { RunBeside(state, RandomScene(), EditBitmapReference); }
void BM_EditBitmapReference_Photo(benchmark::State& state) { RunBeside(state, PhotoScene(), EditBitmapReference); }

// Each variant of the pass on random pixels.
template <PassVariant V>
void BM_EditBitmapVariant_Random(benchmark::State& state) {
    if (!PassVariantRuns(V)) {
        state.SkipWithError("this processor cannot run it");
        return;
    }
    RunBeside(state, RandomScene(), [](Bitmap24& b, const RecolorSettings& s) { EditBitmapWith(V, b, s); });
}

// Several pairs against one, on random bytes of their own. The pairs' FROM boxes lie apart (FROM
// components 64 apart, tolerance 31), each with its TO inside its own box, so every iteration does
// the same work. One pair is the first of them, alone.
Bitmap24& PairsPicture() {
    static Bitmap24 picture = [] {
        Bitmap24 made(kWidth, kHeight, 0, true);
        std::uint64_t state = 0x2545F4914F6CDD1Du;
        for (std::uint8_t& byte : made.Rows()) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = std::uint8_t(state >> 24);
        }
        return made;
    }();
    return picture;
}

RecolorSettings PairsSettings(std::size_t pairs) {
    const int tolerance = 31;
    RecolorSettings settings;
    for (std::size_t k = 0; k < pairs; ++k) {
        const ColorRGB from{std::uint8_t(32 + 64 * (k % 4)), std::uint8_t(32 + 64 * (k / 4 % 4)),
                            std::uint8_t(32 + 64 * (k / 16 % 4))};
        const ColorRGB to = InsideBox(from, tolerance);
        if (k == 0) {
            settings = {from, to, std::uint8_t(tolerance), false};
        } else {
            settings.MorePairs.push_back({from, to});
        }
    }
    return settings;
}

// Each iteration runs the pass with one pair, then with state.range(0) pairs, on the same picture;
// the benchmark's time is the several pairs' pass, ratio_to_one_pair its total over one pair's.
void RunPairs(benchmark::State& state, Pass P) {
    Bitmap24& picture = PairsPicture();
    const RecolorSettings one = PairsSettings(1), several = PairsSettings(std::size_t(state.range(0)));
    P(picture, several);  // the warm-up passes bring the picture to its steady state
    P(picture, one);
    double oneSeconds = 0, severalSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        P(picture, one);
        benchmark::ClobberMemory();
        const auto between = std::chrono::steady_clock::now();
        P(picture, several);
        benchmark::ClobberMemory();
        const auto end = std::chrono::steady_clock::now();
        oneSeconds += Seconds(between - start);
        severalSeconds += Seconds(end - between);
        state.SetIterationTime(Seconds(end - between));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(picture.Rows().size()));
    state.counters["ratio_to_one_pair"] = severalSeconds / oneSeconds;
    state.counters["one_pair_ms"] = 1000 * oneSeconds / double(state.iterations());
    state.counters["matching"] = MatchingShareOfPairs(picture, several);
}

void BM_EditBitmapPairs(benchmark::State& state) { RunPairs(state, EditBitmap); }

// The same with one variant of the pass; one pair is that variant's single-pair pass.
template <PassVariant V>
void BM_EditBitmapVariantPairs(benchmark::State& state) {
    if (!PassVariantRuns(V)) {
        state.SkipWithError("this processor cannot run it");
        return;
    }
    RunPairs(state, [](Bitmap24& b, const RecolorSettings& s) { EditBitmapWith(V, b, s); });
}

// memcpy alone, for its bytes per second.
void BM_Memcpy(benchmark::State& state) {
    CopyBuffers& copies = Copies();
    for (auto _ : state) {
        std::memcpy(copies.To.data(), copies.From.data(), copies.From.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(copies.From.size()));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditBitmap_Random)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditBitmap_Photo)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditBitmapVariant_Random<PassVariant::Portable>)->Name("BM_EditBitmapPortable_Random")
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditBitmapVariant_Random<PassVariant::Sse2>)->Name("BM_EditBitmapSse2_Random")
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditBitmapVariant_Random<PassVariant::Ssse3>)->Name("BM_EditBitmapSsse3_Random")
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditBitmapVariant_Random<PassVariant::Avx2>)->Name("BM_EditBitmapAvx2_Random")
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditBitmapVariant_Random<PassVariant::Avx512>)->Name("BM_EditBitmapAvx512_Random")
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditBitmapPairs)->Arg(2)->Arg(4)->Arg(8)->Arg(16)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditBitmapVariantPairs<PassVariant::Sse2>)->Name("BM_EditBitmapSse2Pairs")->Arg(8)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditBitmapVariantPairs<PassVariant::Ssse3>)->Name("BM_EditBitmapSsse3Pairs")->Arg(8)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditBitmapVariantPairs<PassVariant::Avx2>)->Name("BM_EditBitmapAvx2Pairs")->Arg(8)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditBitmapReference_Random)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditBitmapReference_Photo)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel
