// The distance measures a run may match colours with: each against its formula worked out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "Measure.h"
#include "Picture.h"
#include "Recolor.h"

namespace vantrel {
namespace {

// Settings that recolour FROM to black under the given measure, with the tolerance that measure
// reads; Tolerance and MorePairs keep their defaults unless a test sets them afterwards.
RecolorSettings Measured(MatchMeasure measure, double tolerance, ColorRGB from = {200, 100, 50}) {
    RecolorSettings settings;
    settings.From = from;
    settings.To = {0, 0, 0};
    settings.Measure = measure;
    settings.MeasureTolerance = tolerance;
    return settings;
}

// Published OKLab values of the sRGB primaries, white and black.
TEST(Measure, OkLabOfSrgbMatchesPublishedValues) {
    // L, A and Bb are the expected OKLab coordinates; Bb is named so that it does not clash with
    // the blue input B.
    struct Case {
        double R, G, B, L, A, Bb;
    };
    const Case cases[] = {
        {1, 1, 1, 1.0, 0.0, 0.0},
        {0, 0, 0, 0.0, 0.0, 0.0},
        {1, 0, 0, 0.627955, 0.224863, 0.125846},
        {0, 1, 0, 0.866440, -0.233888, 0.179498},
        {0, 0, 1, 0.452014, -0.032457, -0.311528},
    };
    for (const Case& c : cases) {
        const OkLab lab = OkLabOf(c.R, c.G, c.B);
        EXPECT_NEAR(lab.L, c.L, 2e-4) << c.R << c.G << c.B;
        EXPECT_NEAR(lab.A, c.A, 2e-4) << c.R << c.G << c.B;
        EXPECT_NEAR(lab.B, c.Bb, 2e-4) << c.R << c.G << c.B;
    }
    // 0.5 falls on the power branch of sRGB decoding, giving about 0.214041, while 0.04 lies below
    // the standard's linear threshold and is only divided by 12.92.
    EXPECT_NEAR(LinearOfSrgb(0.5), 0.214041, 1e-6);
    EXPECT_NEAR(LinearOfSrgb(0.04), 0.04 / 12.92, 1e-12);
}

// Fuzz against its formula: opaque pixels by the root mean square of the three differences,
// partly transparent ones weighted by their opacity, at 8 and 16 bits; the 10 % edge exactly.
TEST(Measure, FuzzFollowsItsFormula) {
    // f is the tolerance in sample units and da the opacity missing from full. A pixel matches
    // when da alone is within f and da squared plus the opacity-weighted mean of the squared
    // colour differences is within f squared. At 8 bits and 10 %, f is 25.5 and f squared is
    // 650.25.
    const auto formula = [](double dr, double dg, double db, double alpha, double top, double percent) {
        const double f = percent / 100 * top, da = top - alpha;
        return da * da <= f * f && da * da + alpha / top * (dr * dr + dg * dg + db * db) / 3 <= f * f;
    };
    for (int bits : {8, 16}) {
        // A unit of 257 turns an 8-bit level into a 16-bit one, since 255 x 257 = 65535.
        const unsigned unit = bits == 16 ? 257 : 1, top = bits == 16 ? 65535 : 255;
        const PairMatcher matcher(Measured(MatchMeasure::Fuzz, 10), bits);
        // A fixed linear congruential sequence, so any failing pixel repeats on every run.
        std::uint32_t seed = 99;
        for (int i = 0; i < 20000; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // Three 6-bit fields of the seed give each channel a difference from -32 to 31 levels.
            const int dr = int(seed >> 26) - 32, dg = int(seed >> 20 & 63) - 32, db = int(seed >> 14 & 63) - 32;
            // Every fourth pixel is opaque; the others lose up to 63 levels of opacity, scaled to
            // the bit depth.
            const unsigned alpha = i % 4 == 0 ? top : top - (seed & 63) * unit;
            const unsigned r = 200 * unit + dr * int(unit), g = 100 * unit + dg * int(unit), b = 50 * unit + db * int(unit);
            // The differences are scaled by the unit so that the formula works in the same sample
            // units as the matcher.
            const bool wanted = formula(double(dr) * unit, double(dg) * unit, double(db) * unit, alpha, top, 10);
            // PairOf returns the index of the pair it matched, 0 for FROM here, or kNone.
            ASSERT_EQ(matcher.PairOf(r, g, b, alpha) == 0, wanted) << bits << " bits " << dr << ',' << dg << ',' << db << " a " << alpha;
        }
    }
    // 10 % of 255 is 25.5 levels of root mean square: a difference of 25 on every channel
    // matches, of 26 does not; one channel alone may differ by 25.5 x sqrt(3) = 44.
    const PairMatcher fuzz(Measured(MatchMeasure::Fuzz, 10), 8);
    // A difference of 25 on all three channels has a mean square of 625, within 650.25.
    EXPECT_EQ(fuzz.PairOf(225, 125, 75, 255), 0u);
    // 26 on each channel gives 676, beyond 650.25.
    EXPECT_EQ(fuzz.PairOf(226, 126, 76, 255), PairMatcher::kNone);
    // One channel off by 44 gives 1936 / 3 = 645.3, which matches.
    EXPECT_EQ(fuzz.PairOf(244, 100, 50, 255), 0u);
    // 45 gives 2025 / 3 = 675, which does not.
    EXPECT_EQ(fuzz.PairOf(245, 100, 50, 255), PairMatcher::kNone);
    // FROM itself at half opacity lies 127 levels of opacity away: no match at 10 %.
    EXPECT_EQ(fuzz.PairOf(200, 100, 50, 128), PairMatcher::kNone);
    // At 50 % f is 127.5, so f squared is 16256.25; da squared is 16129 and the colour adds
    // nothing, so FROM at half opacity matches.
    EXPECT_EQ(PairMatcher(Measured(MatchMeasure::Fuzz, 50), 8).PairOf(200, 100, 50, 128), 0u);
}

// Oklab: pairs of colours just inside and just outside the tolerance, by their distance.
TEST(Measure, OklabMatchesWithinItsDistance) {
    // The tolerance is in hundredths of OKLab distance, matching the 100 x hypot used for the
    // expected answers below.
    const ColorRGB from{30, 120, 200};
    const OkLab reference = OkLabOf(30 / 255.0, 120 / 255.0, 200 / 255.0);
    for (double tolerance : {2.0, 5.0, 8.0}) {
        const PairMatcher matcher(Measured(MatchMeasure::Oklab, tolerance, from), 8);
        int inside = 0, outside = 0;
        // A grid in steps of 5 over ±30 on each channel gives 13 x 13 x 13 colours, all within
        // 0..255 for this FROM.
        for (int dr = -30; dr <= 30; dr += 5)
            for (int dg = -30; dg <= 30; dg += 5)
                for (int db = -30; db <= 30; db += 5) {
                    const unsigned r = unsigned(30 + dr), g = unsigned(120 + dg), b = unsigned(200 + db);
                    const OkLab lab = OkLabOf(r / 255.0, g / 255.0, b / 255.0);
                    const double distance = 100 * std::hypot(lab.L - reference.L, lab.A - reference.A, lab.B - reference.B);
                    // Colours whose distance is within 1e-9 of the tolerance are skipped, since
                    // rounding could put them on either side.
                    if (std::abs(distance - tolerance) < 1e-9) continue;  // too close to call
                    const bool wanted = distance <= tolerance;
                    (wanted ? inside : outside)++;
                    // Asked twice: the second answer comes from what the first one remembered.
                    for (int turn = 0; turn < 2; ++turn)
                        ASSERT_EQ(matcher.PairOf(r, g, b, 255) == 0, wanted) << r << ',' << g << ',' << b << " at " << tolerance;
                }
        // Each tolerance must produce both outcomes, or the grid would not test the boundary at
        // all.
        EXPECT_GT(inside, 0);
        EXPECT_GT(outside, 0);
    }
    // 16-bit samples are measured at 16 bits: a step of one 16-bit level is far inside 1.
    const PairMatcher wide(Measured(MatchMeasure::Oklab, 0.01, from), 16);
    // One 16-bit level of red is far too small to leave a tolerance of 0.01.
    EXPECT_EQ(wide.PairOf(30 * 257 + 1, 120 * 257, 200 * 257, 65535), 0u);
    // 600 16-bit levels, about 2.3 8-bit levels of red, already lie beyond 0.01.
    EXPECT_EQ(wide.PairOf(30 * 257 + 600, 120 * 257, 200 * 257, 65535), PairMatcher::kNone);
}

// Several pairs under every measure: the first one matched wins; Except turns the answer about.
TEST(Measure, TheFirstPairMatchedWinsAndExceptTurnsItAbout) {
    for (MatchMeasure measure : {MatchMeasure::Box, MatchMeasure::Fuzz, MatchMeasure::Oklab}) {
        RecolorSettings settings = Measured(measure, 5, {255, 0, 0});
        // Box reads Tolerance and the other measures read MeasureTolerance; both are 5 here, so
        // one set of colours serves all three measures.
        settings.Tolerance = 5;
        // FROM is pair 0, and the pairs in MorePairs follow as 1 and 2; PairOf answers with these
        // indices.
        settings.MorePairs = {{{250, 2, 0}, {1, 1, 1}}, {{0, 0, 255}, {2, 2, 2}}};
        const PairMatcher matcher(settings, 8);
        // (252, 1, 0) lies near both FROM and pair 1, so the answer 0 shows that the earlier pair
        // is the one reported.
        EXPECT_EQ(matcher.PairOf(252, 1, 0, 255), 0u) << MeasureName(measure);
        // (0, 0, 254) is near pair 2 only.
        EXPECT_EQ(matcher.PairOf(0, 0, 254, 255), 2u) << MeasureName(measure);
        EXPECT_EQ(matcher.PairOf(0, 255, 0, 255), PairMatcher::kNone) << MeasureName(measure);

        RecolorSettings except = Measured(measure, 5, {255, 0, 0});
        except.Tolerance = 5;
        except.Except = true;
        const PairMatcher turned(except, 8);
        // Under Except a colour near FROM gets no pair, and a colour far from it gets pair 0.
        EXPECT_EQ(turned.PairOf(254, 0, 0, 255), PairMatcher::kNone) << MeasureName(measure);
        EXPECT_EQ(turned.PairOf(0, 255, 0, 255), 0u) << MeasureName(measure);
    }
}

// The jobs of a run share what they remember, and give the answers each would alone.
TEST(Measure, MatchersOfOneRunShareTheirAnswers) {
    const RecolorSettings settings = Measured(MatchMeasure::Oklab, 6, {90, 140, 60});
    const PairMatcher alone(Measured(MatchMeasure::Oklab, 6.0001, {90, 140, 60}), 8);  // a table of its own
    // One counter per thread, each written only by its own thread and read only after both have
    // joined.
    std::vector<int> disagreements(2, 0);
    std::vector<std::thread> jobs;
    for (int j = 0; j < 2; ++j)
        jobs.emplace_back([&, j] {
            // Both threads build a matcher from equal settings and query it at the same time, so
            // whatever the matchers share is filled from two threads at once.
            const PairMatcher matcher(settings, 8);
            for (unsigned r = 60; r < 120; ++r)
                for (unsigned g = 110; g < 170; g += 2)
                    for (unsigned b = 30; b < 90; b += 3) {
                        const OkLab lab = OkLabOf(r / 255.0, g / 255.0, b / 255.0), f = OkLabOf(90 / 255.0, 140 / 255.0, 60 / 255.0);
                        const bool wanted = 100 * std::hypot(lab.L - f.L, lab.A - f.A, lab.B - f.B) <= 6;
                        // Each disagreement with the formula adds one, so the counter ends at 0
                        // only if every answer was right.
                        disagreements[std::size_t(j)] += (matcher.PairOf(r, g, b, 255) == 0) != wanted;
                    }
        });
    for (std::thread& job : jobs) job.join();
    EXPECT_EQ(disagreements, std::vector<int>(2, 0));
    // The matcher with a slightly different tolerance must still match FROM itself.
    EXPECT_EQ(alone.PairOf(90, 140, 60, 255), 0u);
}

// The passes under every measure and Except, over every layout, against the measures' formulas
// worked out here pixel by pixel: an opaque or partly transparent pixel takes TO exactly when its
// formula says it matches; a pixel that cannot be seen stays.
TEST(Measure, EveryLayoutIsRecolouredAsTheFormulaSays) {
    const ColorRGB from{180, 90, 60}, to{10, 20, 30};
    const OkLab fromLab = OkLabOf(180 / 255.0, 90 / 255.0, 60 / 255.0);
    struct Case {
        MatchMeasure Measure;
        double Tolerance;
        bool Except;
    };
    // Box with Except and tolerance 0 sends every visible pixel that is not exactly FROM to TO.
    const Case cases[] = {{MatchMeasure::Fuzz, 10, false}, {MatchMeasure::Oklab, 6, false}, {MatchMeasure::Box, 0, true},
                          {MatchMeasure::Fuzz, 15, true}};
    // Wanted: whether a pixel (8-bit values, opacity 0..1) takes TO.
    const auto wanted = [&](const Case& c, double r, double g, double b, double a) {
        bool near = false;
        switch (c.Measure) {
            case MatchMeasure::Box:
                near = r == from.Red && g == from.Green && b == from.Blue;
                break;
            case MatchMeasure::Fuzz: {
                // This is the Fuzz formula from above with opacity a in 0..1, so alpha / top
                // becomes a and da becomes 255 x (1 - a).
                const double f = c.Tolerance / 100 * 255, da = 255 * (1 - a);
                const double sum = (r - from.Red) * (r - from.Red) + (g - from.Green) * (g - from.Green) +
                                   (b - from.Blue) * (b - from.Blue);
                near = da * da <= f * f && da * da + a * sum / 3 <= f * f;
                break;
            }
            case MatchMeasure::Oklab: {
                const OkLab lab = OkLabOf(r / 255, g / 255, b / 255);
                near = 100 * std::hypot(lab.L - fromLab.L, lab.A - fromLab.A, lab.B - fromLab.B) <= c.Tolerance;
                break;
            }
        }
        // Except turns the measure's verdict about.
        return near != c.Except;
    };
    struct Layout {
        PixelLayout Kind;
        int Bits;
    };
    const Layout layouts[] = {{PixelLayout::Rgb, 8},  {PixelLayout::Rgba, 8},      {PixelLayout::Rgb, 16},
                              {PixelLayout::Rgba, 16}, {PixelLayout::GrayAlpha, 8}, {PixelLayout::Gray, 16}};
    constexpr int kSide = 24;
    for (const Case& c : cases)
        for (const Layout& layout : layouts) {
            Raster raster = Raster::Uninitialized(layout.Kind, layout.Bits, kSide, kSide);
            const int samples = Raster::SamplesOf(layout.Kind);
            // The sample count gives the layout: 1 or 2 samples are gray, and 2 or 4 carry opacity
            // last.
            const bool alpha = samples == 2 || samples == 4, gray = samples <= 2;
            const unsigned unit = layout.Bits == 16 ? 257 : 1;
            std::uint32_t seed = 7;
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    seed = seed * 1664525u + 1013904223u;
                    // The offset runs from -spread/2 to spread/2 - 1, that is -45..44 for gray and
                    // -40..39 for colour, and is then clamped to 0..255.
                    const int spread = gray ? 90 : 80;
                    const auto near = [&](int v, int shift) { return unsigned(std::clamp(v + int(seed >> shift) % spread - spread / 2, 0, 255)); };
                    // Every seventh diagonal holds FROM exactly, so Box finds matches too.
                    const bool exact = (x + y) % 7 == 0;
                    unsigned r = exact ? from.Red : near(from.Red, 8), g = exact ? from.Green : near(from.Green, 14),
                             b = exact ? from.Blue : near(from.Blue, 20);
                    // Gray pixels put one value in all three channels, near the gray FROM of 120
                    // set below.
                    if (gray) g = b = r = exact ? 120 : near(120, 8);
                    // Every fifth column gets a random opacity of 0..255, which can be 0; all
                    // other pixels are opaque.
                    const unsigned a = (x % 5 == 0) ? (seed >> 4) % 256 : 255;
                    const unsigned values[4] = {r, g, b, a};
                    for (int s = 0; s < samples; ++s) {
                        // In gray with alpha, sample 1 is the opacity, not green.
                        const unsigned v = gray && s == 1 ? a : values[s];
                        raster.SetSample(x, y, s, v * unit);
                    }
                }
            // Copied before the raster is moved into the image, so the original samples stay
            // available to check against.
            const Raster source = raster;
            RecolorSettings settings;
            settings.From = gray ? ColorRGB{120, 120, 120} : from;
            settings.To = gray ? ColorRGB{40, 40, 40} : to;
            settings.Measure = c.Measure;
            settings.MeasureTolerance = c.Tolerance;
            settings.Except = c.Except;
            Image image{std::move(raster)};
            EditPicture(image, settings);
            const Raster& edited = *image.AsRaster();
            ASSERT_EQ(edited.Layout(), layout.Kind);
            const OkLab grayLab = OkLabOf(120 / 255.0, 120 / 255.0, 120 / 255.0);
            int changed = 0, kept = 0;
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    const double r = double(source.Sample(x, y, 0)) / unit;
                    const double g = gray ? r : double(source.Sample(x, y, 1)) / unit;
                    const double b = gray ? r : double(source.Sample(x, y, 2)) / unit;
                    // Layouts without alpha count as fully opaque.
                    const unsigned rawAlpha = alpha ? source.Sample(x, y, samples - 1) : 255 * unit;
                    bool take = false;
                    // A pixel with opacity 0 never takes TO, even under Except.
                    if (rawAlpha != 0) {
                        if (gray) {
                            // The same formulas with FROM gray 120.
                            const double a = double(rawAlpha) / (255.0 * unit);
                            if (c.Measure == MatchMeasure::Oklab) {
                                const OkLab lab = OkLabOf(r / 255, g / 255, b / 255);
                                take = (100 * std::hypot(lab.L - grayLab.L, lab.A - grayLab.A, lab.B - grayLab.B) <= c.Tolerance) != c.Except;
                            } else if (c.Measure == MatchMeasure::Fuzz) {
                                const double f = c.Tolerance / 100 * 255, da = 255 * (1 - a), d = r - 120;
                                // With three equal differences d, the mean of their squares is d
                                // squared, so the Fuzz sum / 3 reduces to d x d.
                                take = (da * da <= f * f && da * da + a * d * d <= f * f) != c.Except;
                            } else {
                                take = (r == 120) != c.Except;
                            }
                        } else {
                            take = wanted(c, r, g, b, double(rawAlpha) / (255.0 * unit));
                        }
                    }
                    const ColorRGB t = settings.To;
                    // A pixel that takes TO gets TO scaled to the bit depth; any other keeps its
                    // source sample exactly.
                    const unsigned want0 = take ? t.Red * unit : source.Sample(x, y, 0);
                    ASSERT_EQ(edited.Sample(x, y, 0), want0) << MeasureName(c.Measure) << " except " << c.Except << " layout "
                                                               << int(layout.Kind) << '/' << layout.Bits << " at " << x << ',' << y;
                    if (!gray) {
                        ASSERT_EQ(edited.Sample(x, y, 1), take ? t.Green * unit : source.Sample(x, y, 1));
                        ASSERT_EQ(edited.Sample(x, y, 2), take ? t.Blue * unit : source.Sample(x, y, 2));
                    }
                    if (alpha) {
                        // Opacity is never changed, whether the colour is replaced or not.
                        ASSERT_EQ(edited.Sample(x, y, samples - 1), source.Sample(x, y, samples - 1));
                    }
                    (take ? changed : kept)++;
                }
            // Every case and layout must both change and keep some pixels, so neither branch goes
            // untested.
            EXPECT_GT(changed, 0) << MeasureName(c.Measure) << int(layout.Kind) << '/' << layout.Bits;
            EXPECT_GT(kept, 0) << MeasureName(c.Measure) << int(layout.Kind) << '/' << layout.Bits;
        }
}

}  // namespace
}  // namespace vantrel
