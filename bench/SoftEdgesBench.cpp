// Soft edges against the plain pass on 24-megapixel pictures: a screenshot full of anti-aliased
// text in FROM (a rim around every stroke), and a photo-like picture where nothing matches (the
// rim pass then has nothing to do and should cost nothing more).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "EditBitmap.h"
#include "InTurns.h"
#include "Recolor.h"
#include "SoftEdges.h"

namespace vantrel {
namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// Lines of made-up glyphs, 9 x 14 pixels each on lines 18 pixels apart: two or three strokes of
// 1.4 pixels drawn anti-aliased in `ink` over white.
Bitmap24 TextPicture(ColorRGB ink) {
    constexpr int glyphW = 9, glyphH = 14, glyphs = 64;
    std::vector<std::array<std::uint8_t, glyphW * glyphH>> atlas(glyphs);
    std::uint32_t seed = 12345;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return double(seed >> 8) / double(1u << 24);
    };
    for (auto& glyph : atlas) {
        glyph.fill(0);
        const int strokes = 2 + int(next() * 2);
        for (int s = 0; s < strokes; ++s) {
            const double ax = 1 + next() * 7, ay = 1 + next() * 12, bx = 1 + next() * 7, by = 1 + next() * 12;
            for (int y = 0; y < glyphH; ++y)
                for (int x = 0; x < glyphW; ++x) {
                    const double px = x + 0.5, py = y + 0.5, dx = bx - ax, dy = by - ay;
                    const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / std::max(1e-9, dx * dx + dy * dy), 0.0, 1.0);
                    const double d = std::hypot(px - ax - t * dx, py - ay - t * dy);
                    const double cover = std::clamp(0.7 + 0.5 - d, 0.0, 1.0);
                    auto& c = glyph[std::size_t(y * glyphW + x)];
                    c = std::max<std::uint8_t>(c, std::uint8_t(std::lround(cover * 255)));
                }
        }
    }
    Bitmap24 picture(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
        const int line = y / 18, inLine = y % 18;
        std::uint8_t* row = picture.Row(y);
        for (int x = 0; x < kWidth; ++x, row += 3) {
            int cover = 0;
            if (inLine < glyphH) {
                const auto& glyph = atlas[std::size_t((x / glyphW + line * 7) % glyphs)];
                cover = glyph[std::size_t(inLine * glyphW + x % glyphW)];
            }
            const auto mix = [&](int v) { return std::uint8_t((cover * v + (255 - cover) * 255 + 127) / 255); };
            row[0] = mix(ink.Blue);
            row[1] = mix(ink.Green);
            row[2] = mix(ink.Red);
        }
    }
    return picture;
}

// Smooth colour with a little noise, and no magenta anywhere.
Bitmap24 PhotoPicture() {
    Bitmap24 picture(kWidth, kHeight);
    std::uint32_t grain = 7;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            grain = grain * 1664525u + 1013904223u;
            const int noise = int(grain >> 29) - 4;
            const double a = double(x) / kWidth, d = double(y) / kHeight;
            const auto c = [&](double v) { return std::uint8_t(std::clamp(int(v) + noise, 0, 200)); };
            picture.SetPixel(x, y, {c(60 + 90 * a), c(80 + 60 * d), c(40 + 50 * a * d)});
        }
    return picture;
}

// Times the plain pass and the pass with soft edges in turns on fresh copies of `source`.
void RunBoth(benchmark::State& state, const Bitmap24& source, const RecolorSettings& plain) {
    RecolorSettings soft = plain;
    soft.SoftEdges = true;
    const TurnsTimed seconds = TimeInTurns(state, source, plain, soft);
    const std::optional<RecolorCount> count = RecolorSoftEdges(SampleRows::Of(const_cast<Bitmap24&>(source)), soft, false);
    const double pixels = double(source.Width()) * source.Height();
    state.counters["matched_share"] = double(count->Core) / pixels;
    state.counters["rim_share"] = double(count->Edge) / pixels;
    state.counters["ratio_to_plain"] = seconds.Measured / seconds.Baseline;
    state.counters["plain_ms"] = 1000 * seconds.Baseline / double(state.iterations());
}

void BM_SoftEdges_TextScreenshot(benchmark::State& state) {
    static const Bitmap24 text = TextPicture({30, 30, 30});
    const RecolorSettings settings{{30, 30, 30}, {200, 40, 40}, 8};
    RunBoth(state, text, settings);
    // How far the result lies from the same text drawn in TO: the mean and the share off by more
    // than 8 levels, over the pixels that differ between the two drawings.
    static const Bitmap24 wanted = TextPicture({200, 40, 40});
    Image soft{Bitmap24(text)};
    RecolorSettings withEdges = settings;
    withEdges.SoftEdges = true;
    EditPicture(soft, withEdges);
    double total = 0, counted = 0, far = 0;
    for (int y = 0; y < kHeight; y += 3)
        for (int x = 0; x < kWidth; ++x) {
            const ColorRGB a = text.Pixel(x, y), b = wanted.Pixel(x, y), c = soft.AsBitmap()->Pixel(x, y);
            if (a == b) continue;
            const int off = std::max({std::abs(b.Red - c.Red), std::abs(b.Green - c.Green), std::abs(b.Blue - c.Blue)});
            total += off;
            far += off > 8 ? 1 : 0;
            ++counted;
        }
    state.counters["mean_error"] = total / counted;
    state.counters["share_off_by_8"] = far / counted;
}

void BM_SoftEdges_NothingMatches(benchmark::State& state) {
    static const Bitmap24 photo = PhotoPicture();
    RunBoth(state, photo, RecolorSettings{{255, 0, 255}, {0, 255, 0}, 8});
}

BENCHMARK(BM_SoftEdges_TextScreenshot)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftEdges_NothingMatches)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel
