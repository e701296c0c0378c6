// The kernel against the plain rule, one pixel at a time through the PairMatcher, on every layout,
// measure and instruction set; and on every colour near FROM, where the boxes that rule colours
// out and the single-precision OKLab test could err.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Kernel.h"
#include "Measure.h"
#include "Picture.h"

namespace vantrel {
namespace {

struct Case {
    const char* Name;
    KernelLayout Layout;
};

// Nine layouts, read by PlainPass as bit depth, samples per pixel and blue-first order; two- and
// four-sample layouts carry alpha as their last sample, and only the 8-bit three-sample entry is
// blue-first.
const Case kLayouts[] = {
    {"Bgr8", {8, 3, true}},  {"Rgb8", {8, 3, false}},   {"Rgba8", {8, 4, false}},  {"Gray8", {8, 1, false}},
    {"GrayA8", {8, 2, false}}, {"Rgb16", {16, 3, false}}, {"Rgba16", {16, 4, false}}, {"Gray16", {16, 1, false}},
    {"GrayA16", {16, 2, false}},
};

// The plain pass: each visible pixel that is not the key colour asked of the matcher.
std::uint64_t PlainPass(std::vector<std::uint16_t>& samples, KernelLayout layout, const RecolorSettings& settings,
                        std::optional<KeyColor> key) {
    // The matcher is the reference, built with the layout's bit depth, so in 16-bit layouts it is
    // asked full 16-bit values.
    const PairMatcher matcher(settings, layout.Bits);
    // top is the opacity given to pixels with no alpha sample; unit scales an 8-bit colour to 16
    // bits, e.g. 200 * 257 = 51400, and 255 * 257 = 65535 exactly.
    const unsigned top = layout.Bits == 16 ? 65535u : 255u, unit = layout.Bits == 16 ? 257u : 1u;
    const int s = layout.Samples;
    const bool alpha = s == 2 || s == 4;
    std::uint64_t count = 0;
    // Steps whole pixels and stops when fewer than s samples remain, so a partial trailing pixel
    // is left alone.
    for (std::size_t i = 0; i + std::size_t(s) <= samples.size(); i += std::size_t(s)) {
        std::uint16_t* p = &samples[i];
        // One- and two-sample pixels are gray, so their one sample stands for all three channels.
        unsigned r = p[0], g = p[0], b = p[0];
        if (s >= 3) {
            // Blue-first layouts swap red and blue; green stays in the middle.
            r = p[layout.Bgr ? 2 : 0];
            g = p[1];
            b = p[layout.Bgr ? 0 : 2];
        }
        const unsigned a = alpha ? p[s - 1] : top;
        // Fully transparent pixels are never matched, counted or changed.
        if (a == 0) continue;
        // For gray layouts only red is compared with the key, since r, g and b are the same
        // sample.
        if (key && r == key->Red && (s < 3 || (g == key->Green && b == key->Blue))) continue;
        // PairOf gives the index of the matching pair, which settings.Pair turns back into the
        // pair, or kNone.
        const std::size_t pair = matcher.PairOf(r, g, b, a);
        if (pair == PairMatcher::kNone) continue;
        // Every matched pixel counts, even one whose change writes nothing.
        ++count;
        const ColorPair cp = settings.Pair(pair);
        // Going transparent clears only alpha; the colour stays, and a layout with no alpha is
        // counted but left unchanged.
        if (cp.ToTransparent) {
            if (alpha) p[s - 1] = 0;
        } else if (s >= 3) {
            // TO is 8-bit and scaled by unit, so in 16-bit layouts green 220 is written as 56540.
            p[layout.Bgr ? 2 : 0] = std::uint16_t(cp.To.Red * unit);
            p[1] = std::uint16_t(cp.To.Green * unit);
            p[layout.Bgr ? 0 : 2] = std::uint16_t(cp.To.Blue * unit);
        } else {
            // Gray layouts take only TO's red.
            p[0] = std::uint16_t(cp.To.Red * unit);
        }
    }
    return count;
}

// Runs the kernel on samples held as 16-bit values, stored in the layout's width.
std::uint64_t KernelPass(std::vector<std::uint16_t>& samples, KernelLayout layout, const RecolorSettings& settings,
                         std::optional<KeyColor> key, bool write) {
    // The kernel is given the key itself, where PlainPass does the key check outside the matcher.
    const RecolourKernel kernel(settings, layout, key);
    const std::size_t pixels = samples.size() / std::size_t(layout.Samples);
    // 16-bit samples are run in place on the vector's own storage.
    if (layout.Bits == 16) return kernel.Run(samples.data(), pixels, write);
    // 8-bit layouts are narrowed to bytes (Pixels keeps their values below 256), run, and widened
    // back, so both passes are compared as the same vector type.
    std::vector<std::uint8_t> bytes(samples.begin(), samples.end());
    const std::uint64_t count = kernel.Run(bytes.data(), pixels, write);
    // Copying back also carries over anything the kernel wrote, so a counting pass that wrote
    // would show up in the comparison.
    samples.assign(bytes.begin(), bytes.end());
    return count;
}

// Pixels of every kind: anywhere, near each FROM (within 30 levels), exactly FROM, gray; any
// opacity, often 0 or full.
std::vector<std::uint16_t> Pixels(KernelLayout layout, const RecolorSettings& settings, std::size_t count,
                                  std::uint32_t seed) {
    std::mt19937 random(seed);
    const unsigned unit = layout.Bits == 16 ? 257u : 1u, top = layout.Bits == 16 ? 65535u : 255u;
    std::vector<std::uint16_t> samples;
    for (std::size_t i = 0; i < count; ++i) {
        // Each pixel picks one pair at random, so with two pairs both FROM colours get nearby
        // pixels.
        const ColorPair pair = settings.Pair(random() % settings.PairCount());
        // Kinds 1 and 2 both give near colours, so about half the pixels land near a FROM.
        const unsigned kind = random() % 4;
        const auto near = [&](std::uint8_t f) {
            // Offsets run from -30 to 30; in 16 bits each step is 200 rather than 257, e.g. FROM
            // red 200 gives 51400 ± 6000, clamped to 0..top.
            const int v = int(f * unit) + (int(random() % 61) - 30) * int(layout.Bits == 16 ? 200 : 1);
            return std::uint16_t(std::clamp(v, 0, int(top)));
        };
        std::uint16_t rgb[3];
        if (kind == 0) {
            for (std::uint16_t& c : rgb) c = std::uint16_t(random() % (top + 1));
        } else if (kind == 3) {
            // An exact gray at FROM's red, in layout scale.
            rgb[0] = rgb[1] = rgb[2] = std::uint16_t(pair.From.Red * unit);
        } else {
            rgb[0] = near(pair.From.Red);
            rgb[1] = near(pair.From.Green);
            rgb[2] = near(pair.From.Blue);
        }
        // Gray layouts keep one of the three channels at random, so their samples also fall near
        // FROM's green or blue, not just red.
        if (layout.Samples <= 2) rgb[0] = rgb[random() % 3];
        const unsigned pick = random() % 6;
        // One in six is fully transparent, three in six opaque, the rest partly transparent from
        // top - top/4 + 1 to top, e.g. 193..255 at 8 bits.
        const auto a = std::uint16_t(pick == 0 ? 0 : pick < 4 ? top : top - random() % (top / 4));
        if (layout.Samples >= 3)
            for (std::uint16_t c : rgb) samples.push_back(c);
        else
            samples.push_back(rgb[0]);
        // Alpha goes last, where PlainPass reads it.
        if (layout.Samples == 2 || layout.Samples == 4) samples.push_back(a);
    }
    return samples;
}

RecolorSettings Settings(MatchMeasure measure, double tolerance, bool except, bool twoPairs, bool transparent) {
    RecolorSettings s{{200, 40, 60}, {10, 220, 30}, 12};
    s.Measure = measure;
    s.MeasureTolerance = tolerance;
    s.Except = except;
    // The second FROM is ten levels from the first on each channel, so many pixels lie near both
    // pairs.
    if (twoPairs) s.MorePairs.push_back({{190, 50, 70}, {0, 0, 250}, transparent});
    return s;
}

TEST(Kernel, agreesWithThePlainRuleOnEveryLayoutMeasureAndInstructionSet) {
    struct Rule {
        MatchMeasure Measure;
        double Tolerance;
        bool Except, TwoPairs, Transparent;
    };
    // Each measure alone, with a second pair that goes transparent, and with except; the last rule
    // is a wide fuzz of 100.
    const Rule rules[] = {
        {MatchMeasure::Box, 0, false, false, false},     {MatchMeasure::Box, 0, false, true, true},
        {MatchMeasure::Box, 0, true, false, false},      {MatchMeasure::Fuzz, 10, false, false, false},
        {MatchMeasure::Fuzz, 6.5, false, true, true},    {MatchMeasure::Fuzz, 10, true, false, false},
        {MatchMeasure::Oklab, 5, false, false, false},   {MatchMeasure::Oklab, 8, false, true, true},
        {MatchMeasure::Oklab, 2, true, false, false},    {MatchMeasure::Fuzz, 100, false, false, false},
    };
    // Every instruction set the kernel offers is run against the same cases.
    const std::vector<std::string> targets = KernelTargets();
    ASSERT_FALSE(targets.empty());
    for (const std::string& target : targets) {
        ASSERT_TRUE(UseKernelTarget(target));
        // The seed restarts per target, so every target sees the same pixels for each layout and
        // rule.
        std::uint32_t seed = 1;
        for (const Case& layout : kLayouts)
            for (const Rule& rule : rules) {
                RecolorSettings settings = Settings(rule.Measure, rule.Tolerance, rule.Except, rule.TwoPairs, rule.Transparent);
                // Box rules use a Tolerance of 12, as their MeasureTolerance in the table is 0.
                if (rule.Measure == MatchMeasure::Box) settings.Tolerance = 12;
                for (const bool keyed : {false, true}) {
                    std::optional<KeyColor> key;
                    const unsigned unit = layout.Layout.Bits == 16 ? 257u : 1u;
                    // Keys go only to layouts without alpha; the key is the first pair's FROM, so
                    // pixels exactly at it are skipped rather than recoloured.
                    if (keyed && (layout.Layout.Samples == 1 || layout.Layout.Samples == 3))
                        key = KeyColor{std::uint16_t(200 * unit), std::uint16_t(40 * unit), std::uint16_t(60 * unit)};
                    // 1,003 pixels: whole vectors of every width and a tail.
                    const std::vector<std::uint16_t> before = Pixels(layout.Layout, settings, 1003, seed++);
                    // Three copies: the reference, the writing kernel and the counting kernel,
                    // each starting from the same pixels.
                    std::vector<std::uint16_t> expected = before, actual = before, counted = before;
                    const std::uint64_t plain = PlainPass(expected, layout.Layout, settings, key);
                    const std::uint64_t written = KernelPass(actual, layout.Layout, settings, key, true);
                    const std::uint64_t count = KernelPass(counted, layout.Layout, settings, key, false);
                    const std::string what = target + " " + layout.Name + " " + MeasureName(rule.Measure) +
                                             (rule.Except ? " except" : "") + (rule.TwoPairs ? " two pairs" : "") +
                                             (key ? " keyed" : "");
                    EXPECT_EQ(written, plain) << what;
                    EXPECT_EQ(count, plain) << what;
                    // With write false the kernel must only count, leaving every sample as it was.
                    EXPECT_EQ(counted, before) << what << ": counting wrote";
                    // ASSERT stops at the first mismatch instead of piling up failures across
                    // targets.
                    ASSERT_EQ(actual, expected) << what;
                }
            }
    }
    UseKernelTarget("");
}

// Every 8-bit colour within 40 levels of FROM on each channel, under the measures near their
// edges: fuzz's ball and OKLab's, gray and saturated colours near the ends of the range.
TEST(Kernel, decidesEveryColourNearFromAsTheMatcherDoes) {
    // A mid colour, one near the red end, a mid gray and one near black; clamping at 0 and 255
    // tests the range's ends.
    const ColorRGB froms[] = {{150, 120, 80}, {250, 10, 10}, {128, 128, 128}, {5, 5, 30}};
    struct Rule {
        MatchMeasure Measure;
        double Tolerance;
    };
    const Rule rules[] = {{MatchMeasure::Fuzz, 10}, {MatchMeasure::Fuzz, 3.3}, {MatchMeasure::Oklab, 2},
                          {MatchMeasure::Oklab, 5}, {MatchMeasure::Oklab, 8}};
    for (const ColorRGB& from : froms)
        for (const Rule& rule : rules) {
            // Every match is recoloured to black, so samples show the decisions as well as the
            // count.
            RecolorSettings settings{from, {0, 0, 0}, 0};
            settings.Measure = rule.Measure;
            settings.MeasureTolerance = rule.Tolerance;
            std::vector<std::uint16_t> samples;
            // Clamping makes many of the 81 * 81 * 81 = 531441 pixels repeat near 250 or 5;
            // repeats are kept.
            const auto range = [](int f, int d) { return std::clamp(f + d, 0, 255); };
            for (int dr = -40; dr <= 40; ++dr)
                for (int dg = -40; dg <= 40; ++dg)
                    for (int db = -40; db <= 40; ++db) {
                        samples.push_back(std::uint16_t(range(from.Red, dr)));
                        samples.push_back(std::uint16_t(range(from.Green, dg)));
                        samples.push_back(std::uint16_t(range(from.Blue, db)));
                    }
            std::vector<std::uint16_t> expected = samples;
            const KernelLayout layout{8, 3, false};
            const std::uint64_t plain = PlainPass(expected, layout, settings, {});
            const std::uint64_t kernel = KernelPass(samples, layout, settings, {}, true);
            // Ensures the rule matches something, so agreement on nothing cannot pass.
            EXPECT_GT(plain, 0u);
            EXPECT_EQ(kernel, plain) << MeasureName(rule.Measure) << " " << rule.Tolerance << " from "
                                     << int(from.Red) << "," << int(from.Green) << "," << int(from.Blue);
            EXPECT_EQ(samples, expected);
        }
}

// The box said to hold every colour within an OKLab distance holds them, and is not much larger
// than the smallest box that does (a dozen levels a side): every colour in it and in a wide shell
// round it is measured.
TEST(Kernel, theOklabBoxHoldsEveryColourWithinReachAndLittleMore) {
    const ColorRGB from{40, 200, 90};
    const double reach = 4;
    const LevelBox box = OklabReachBox(from, reach, 255);
    // The reference OKLab is computed in double precision from unit-range channels.
    const OkLab centre = OkLabOf(from.Red / 255.0, from.Green / 255.0, from.Blue / 255.0);
    int low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
    // The scan covers the box widened by 30 levels a side, clamped to 0..255, to catch colours the
    // box might miss.
    const auto first = [&](int c) { return std::max(0, int(box.Low[c]) - 30); };
    const auto last = [&](int c) { return std::min(255, int(box.High[c]) + 30); };
    for (int r = first(0); r <= last(0); ++r)
        for (int g = first(1); g <= last(1); ++g)
            for (int b = first(2); b <= last(2); ++b) {
                const OkLab lab = OkLabOf(r / 255.0, g / 255.0, b / 255.0);
                const double dl = lab.L - centre.L, da = lab.A - centre.A, db = lab.B - centre.B;
                // Distances are OKLab times 100, so a reach of 4 is 0.04 in OKLab units.
                if (std::sqrt(dl * dl + da * da + db * db) * 100 > reach) continue;
                const int v[3] = {r, g, b};
                for (int c = 0; c < 3; ++c) {
                    low[c] = std::min(low[c], v[c]);
                    high[c] = std::max(high[c], v[c]);
                }
            }
    for (int c = 0; c < 3; ++c) {
        // The box must hold every colour found within reach on each channel.
        EXPECT_LE(int(box.Low[c]), low[c]) << "channel " << c;
        EXPECT_GE(int(box.High[c]), high[c]) << "channel " << c;
        // and may exceed the tightest bounds by no more than 12 levels on either side.
        EXPECT_GE(int(box.Low[c]), low[c] - 12) << "channel " << c;
        EXPECT_LE(int(box.High[c]), high[c] + 12) << "channel " << c;
    }
}

}  // namespace
}  // namespace vantrel
