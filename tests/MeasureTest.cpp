// The distance measures a run may match colours with: each against its formula worked out here.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "Measure.h"
#include "Picture.h"

namespace vantrel {
namespace {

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
    EXPECT_NEAR(LinearOfSrgb(0.5), 0.214041, 1e-6);
    EXPECT_NEAR(LinearOfSrgb(0.04), 0.04 / 12.92, 1e-12);
}

// Fuzz against its formula: opaque pixels by the root mean square of the three differences,
// partly transparent ones weighted by their opacity, at 8 and 16 bits; the 10 % edge exactly.
TEST(Measure, FuzzFollowsItsFormula) {
    const auto formula = [](double dr, double dg, double db, double alpha, double top, double percent) {
        const double f = percent / 100 * top, da = top - alpha;
        return da * da <= f * f && da * da + alpha / top * (dr * dr + dg * dg + db * db) / 3 <= f * f;
    };
    for (int bits : {8, 16}) {
        const unsigned unit = bits == 16 ? 257 : 1, top = bits == 16 ? 65535 : 255;
        const PairMatcher matcher(Measured(MatchMeasure::Fuzz, 10), bits);
        std::uint32_t seed = 99;
        for (int i = 0; i < 20000; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const int dr = int(seed >> 26) - 32, dg = int(seed >> 20 & 63) - 32, db = int(seed >> 14 & 63) - 32;
            const unsigned alpha = i % 4 == 0 ? top : top - (seed & 63) * unit;
            const unsigned r = 200 * unit + dr * int(unit), g = 100 * unit + dg * int(unit), b = 50 * unit + db * int(unit);
            const bool wanted = formula(double(dr) * unit, double(dg) * unit, double(db) * unit, alpha, top, 10);
            ASSERT_EQ(matcher.PairOf(r, g, b, alpha) == 0, wanted) << bits << " bits " << dr << ',' << dg << ',' << db << " a " << alpha;
        }
    }
    // 10 % of 255 is 25.5 levels of root mean square: a difference of 25 on every channel
    // matches, of 26 does not; one channel alone may differ by 25.5 x sqrt(3) = 44.
    const PairMatcher fuzz(Measured(MatchMeasure::Fuzz, 10), 8);
    EXPECT_EQ(fuzz.PairOf(225, 125, 75, 255), 0u);
    EXPECT_EQ(fuzz.PairOf(226, 126, 76, 255), PairMatcher::kNone);
    EXPECT_EQ(fuzz.PairOf(244, 100, 50, 255), 0u);
    EXPECT_EQ(fuzz.PairOf(245, 100, 50, 255), PairMatcher::kNone);
    // FROM itself at half opacity lies 127 levels of opacity away: no match at 10 %.
    EXPECT_EQ(fuzz.PairOf(200, 100, 50, 128), PairMatcher::kNone);
    EXPECT_EQ(PairMatcher(Measured(MatchMeasure::Fuzz, 50), 8).PairOf(200, 100, 50, 128), 0u);
}

// Oklab: pairs of colours just inside and just outside the tolerance, by their distance.
TEST(Measure, OklabMatchesWithinItsDistance) {
    const ColorRGB from{30, 120, 200};
    const OkLab reference = OkLabOf(30 / 255.0, 120 / 255.0, 200 / 255.0);
    for (double tolerance : {2.0, 5.0, 8.0}) {
        const PairMatcher matcher(Measured(MatchMeasure::Oklab, tolerance, from), 8);
        int inside = 0, outside = 0;
        for (int dr = -30; dr <= 30; dr += 5)
            for (int dg = -30; dg <= 30; dg += 5)
                for (int db = -30; db <= 30; db += 5) {
                    const unsigned r = unsigned(30 + dr), g = unsigned(120 + dg), b = unsigned(200 + db);
                    const OkLab lab = OkLabOf(r / 255.0, g / 255.0, b / 255.0);
                    const double distance = 100 * std::hypot(lab.L - reference.L, lab.A - reference.A, lab.B - reference.B);
                    if (std::abs(distance - tolerance) < 1e-9) continue;  // too close to call
                    const bool wanted = distance <= tolerance;
                    (wanted ? inside : outside)++;
                    // Asked twice: the second answer comes from what the first one remembered.
                    for (int turn = 0; turn < 2; ++turn)
                        ASSERT_EQ(matcher.PairOf(r, g, b, 255) == 0, wanted) << r << ',' << g << ',' << b << " at " << tolerance;
                }
        EXPECT_GT(inside, 0);
        EXPECT_GT(outside, 0);
    }
    // 16-bit samples are measured at 16 bits: a step of one 16-bit level is far inside 1.
    const PairMatcher wide(Measured(MatchMeasure::Oklab, 0.01, from), 16);
    EXPECT_EQ(wide.PairOf(30 * 257 + 1, 120 * 257, 200 * 257, 65535), 0u);
    EXPECT_EQ(wide.PairOf(30 * 257 + 600, 120 * 257, 200 * 257, 65535), PairMatcher::kNone);
}

// Several pairs under every measure: the first one matched wins; Except turns the answer about.
TEST(Measure, TheFirstPairMatchedWinsAndExceptTurnsItAbout) {
    for (MatchMeasure measure : {MatchMeasure::Box, MatchMeasure::Fuzz, MatchMeasure::Oklab}) {
        RecolorSettings settings = Measured(measure, 5, {255, 0, 0});
        settings.Tolerance = 5;
        settings.MorePairs = {{{250, 2, 0}, {1, 1, 1}}, {{0, 0, 255}, {2, 2, 2}}};
        const PairMatcher matcher(settings, 8);
        EXPECT_EQ(matcher.PairOf(252, 1, 0, 255), 0u) << MeasureName(measure);
        EXPECT_EQ(matcher.PairOf(0, 0, 254, 255), 2u) << MeasureName(measure);
        EXPECT_EQ(matcher.PairOf(0, 255, 0, 255), PairMatcher::kNone) << MeasureName(measure);

        RecolorSettings except = Measured(measure, 5, {255, 0, 0});
        except.Tolerance = 5;
        except.Except = true;
        const PairMatcher turned(except, 8);
        EXPECT_EQ(turned.PairOf(254, 0, 0, 255), PairMatcher::kNone) << MeasureName(measure);
        EXPECT_EQ(turned.PairOf(0, 255, 0, 255), 0u) << MeasureName(measure);
    }
}

// The jobs of a run share what they remember, and give the answers each would alone.
TEST(Measure, MatchersOfOneRunShareTheirAnswers) {
    const RecolorSettings settings = Measured(MatchMeasure::Oklab, 6, {90, 140, 60});
    const PairMatcher alone(Measured(MatchMeasure::Oklab, 6.0001, {90, 140, 60}), 8);  // a table of its own
    std::vector<int> disagreements(2, 0);
    std::vector<std::thread> jobs;
    for (int j = 0; j < 2; ++j)
        jobs.emplace_back([&, j] {
            const PairMatcher matcher(settings, 8);
            for (unsigned r = 60; r < 120; ++r)
                for (unsigned g = 110; g < 170; g += 2)
                    for (unsigned b = 30; b < 90; b += 3) {
                        const OkLab lab = OkLabOf(r / 255.0, g / 255.0, b / 255.0), f = OkLabOf(90 / 255.0, 140 / 255.0, 60 / 255.0);
                        const bool wanted = 100 * std::hypot(lab.L - f.L, lab.A - f.A, lab.B - f.B) <= 6;
                        disagreements[std::size_t(j)] += (matcher.PairOf(r, g, b, 255) == 0) != wanted;
                    }
        });
    for (std::thread& job : jobs) job.join();
    EXPECT_EQ(disagreements, std::vector<int>(2, 0));
    EXPECT_EQ(alone.PairOf(90, 140, 60, 255), 0u);
}

}  // namespace
}  // namespace vantrel
