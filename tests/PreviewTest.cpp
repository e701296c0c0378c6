/*
 * Checks MakePreview and CountMatches against two independent references: CountByHand counts
 * matching pixels directly, and EditBitmapReference, run on a separately built copy, gives the
 * pixels the preview must hold. The first test crosses row order, odd widths, thread counts and
 * single-pair settings. The second uses random pictures with many pairs. The third covers
 * abandoning through the callback, and an empty picture. In these tests counts are taken before
 * any pass writes, so recoloured pixels never add to them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

#include "EditBitmap.h"
#include "Error.h"
#include "Preview.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

// Pixels that match any of the pairs, each counted once.
std::uint64_t CountByHand(const Bitmap24& picture, const RecolorSettings& s) {
    // A pixel matches a pair when every channel lies within Tolerance of the pair's From, which
    // makes a box rather than a distance: at tolerance 3 with From (10, 10, 10), (13, 7, 10)
    // matches and (14, 10, 10) does not. The flags are ORed over all pairs, so a pixel inside two
    // boxes adds 1, not 2.
    std::uint64_t count = 0;
    for (int y = 0; y < picture.Height(); ++y)
        for (int x = 0; x < picture.Width(); ++x) {
            const ColorRGB c = picture.Pixel(x, y);
            bool matches = false;
            for (std::size_t k = 0; k < s.PairCount(); ++k) {
                const ColorRGB from = s.Pair(k).From;
                matches = matches || (std::abs(c.Red - from.Red) <= s.Tolerance &&
                                      std::abs(c.Green - from.Green) <= s.Tolerance &&
                                      std::abs(c.Blue - from.Blue) <= s.Tolerance);
            }
            count += matches;
        }
    return count;
}

// Describes the picture by its top row and the step between rows, the form MakePreview and
// CountMatches take, whichever order the bitmap stores its rows in.
PixelRows RowsOf(const Bitmap24& picture) { return {picture.TopRow(), picture.RowStep()}; }

struct Case {
    const char* name;
    ColorRGB from, to;
    int tolerance;
};

// The preview is exactly what the pass writes, and its count what a pixel-by-pixel look finds,
// whatever the layout of the original and whether the TO colour itself matches.
TEST(Preview, IsThePassOnACopyWithItsCount) {
    const Case cases[] = {
        {"exact colour only", {200, 100, 50}, {1, 2, 3}, 0},
        {"everything", {0, 0, 0}, {9, 9, 9}, 255},
        {"TO inside the box", {128, 128, 128}, {130, 126, 128}, 40},
        {"TO outside the box", {128, 128, 128}, {0, 255, 0}, 40},
        {"nothing", {0, 0, 0}, {255, 255, 255}, 0},
    };
    // Widths 1, 7 and 33 give rows of 3, 21 and 99 pixel bytes, none a multiple of 4, so every
    // preview row needs padding to reach the stride checked below.
    for (const bool bottomUp : {false, true})
        for (const int width : {1, 7, 33}) {
            Bitmap24 original = test::PatternPicture(width, 29, 3, 0, bottomUp);
            // Ten pixels of the first column get the first case's exact colour, so tolerance 0 has
            // something to find.
            for (int y = 0; y < 10; ++y) original.SetPixel(0, y, {200, 100, 50});
            for (const Case& c : cases)
                for (const unsigned threads : {1u, 2u}) {
                    SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width) + (bottomUp ? " bottom-up" : "") +
                                 " threads " + std::to_string(threads));
                    RecolorSettings settings;
                    settings.From = c.from;
                    settings.To = c.to;
                    settings.Tolerance = std::uint8_t(c.tolerance);
                    // Built the same way as original but never touched, to show afterwards that
                    // original was left unchanged.
                    const Bitmap24 before = test::PatternPicture(width, 29, 3, 0, bottomUp);
                    std::optional<Preview> preview = MakePreview(RowsOf(original), width, 29, settings, threads);
                    ASSERT_TRUE(preview);
                    Bitmap24 expected = test::PatternPicture(width, 29, 3);
                    for (int y = 0; y < 10; ++y) expected.SetPixel(0, y, {200, 100, 50});
                    // Counted before the reference pass writes: once it has, pixels recoloured to
                    // a TO outside the box would no longer match.
                    const std::uint64_t count = CountByHand(expected, settings);
                    EditBitmapReference(expected, settings);
                    EXPECT_TRUE(test::SamePixels(preview->Picture, expected));
                    EXPECT_EQ(preview->Matches, count);
                    EXPECT_EQ(CountMatches(RowsOf(original), width, 29, settings), count);
                    EXPECT_EQ(preview->Picture.Stride() % 4, 0u);
                    // The original is left as it was.
                    for (int y = 10; y < 29; ++y)
                        for (int x = 0; x < width; ++x) ASSERT_EQ(original.Pixel(x, y), before.Pixel(x, y));
                }
        }
}

// With several pairs a pixel counts once when it matches any of them, with as many pairs as the
// count keeps in one word of bits, one more, and the most; the preview is the pass with all pairs.
TEST(Preview, CountsAPixelOnceWhenItMatchesAnyPair) {
    // A fixed seed makes every run draw the same pairs and pixels.
    std::mt19937 rng(4711);
    const auto random = [&] { return std::uint8_t(rng() & 0xFF); };
    for (const std::size_t pairCount : {2u, 64u, 65u, 130u, unsigned(kMaxColorPairs)})
        for (const int tolerance : {0, 3, 40}) {
            SCOPED_TRACE(std::to_string(pairCount) + " pairs, tolerance " + std::to_string(tolerance));
            std::vector<ColorPair> pairs;
            for (std::size_t k = 0; k < pairCount; ++k)
                pairs.push_back({{random(), random(), random()}, {random(), random(), random()}});
            pairs[1].From = pairs[0].From;  // one pixel, two pairs: counted once
            const int width = 37, height = 23;
            Bitmap24 original(width, height);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    // Three pixels in four lie within 2 levels per channel of a randomly chosen
                    // pair's From, clamped to 0..255; the fourth is wholly random.
                    const ColorRGB from = pairs[rng() % pairCount].From;
                    const auto near = [&](std::uint8_t c) {
                        const int v = c + int(rng() % 5) - 2;
                        return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
                    };
                    const ColorRGB nearFrom{near(from.Red), near(from.Green), near(from.Blue)};
                    original.SetPixel(x, y, rng() % 4 == 0 ? ColorRGB{random(), random(), random()} : nearFrom);
                }
            original.SetPixel(0, 0, pairs.back().From);  // the last pair matches somewhere
            RecolorSettings settings;
            settings.From = pairs[0].From;
            settings.To = pairs[0].To;
            settings.Tolerance = std::uint8_t(tolerance);
            // Pair 0 goes in From and To and the rest in MorePairs, so the settings carry exactly
            // pairCount pairs.
            settings.MorePairs.assign(pairs.begin() + 1, pairs.end());
            const std::uint64_t count = CountByHand(original, settings);
            // The pixel set at (0, 0) guarantees at least one match, so the comparisons below are
            // never between two zeros.
            ASSERT_GT(count, 0u);
            EXPECT_EQ(CountMatches(RowsOf(original), width, height, settings), count);
            const std::optional<Preview> preview = MakePreview(RowsOf(original), width, height, settings, 2);
            ASSERT_TRUE(preview);
            EXPECT_EQ(preview->Matches, count);
            Bitmap24 expected = original;
            EditBitmapReference(expected, settings);
            EXPECT_TRUE(test::SamePixels(preview->Picture, expected));
        }
    RecolorSettings tooMany;
    // Default settings already hold one pair, so kMaxColorPairs more make one over the most, and
    // counting refuses with Error.
    tooMany.MorePairs.resize(kMaxColorPairs);
    const Bitmap24 picture(3, 3);
    EXPECT_THROW(CountMatches(RowsOf(picture), 3, 3, tooMany), Error);
}

TEST(Preview, StopsWhenAbandoned) {
    const Bitmap24 original = test::PatternPicture(300, 400, 5);
    RecolorSettings settings;
    settings.Tolerance = 255;
    std::atomic<int> asked{0};
    // Two threads, with a callback that says stop from its second call on; the counter is atomic
    // so it stays exact if both threads ask. Each abandoned run yields no Preview.
    EXPECT_FALSE(MakePreview(RowsOf(original), 300, 400, settings, 2, [&] { return ++asked > 1; }));
    EXPECT_FALSE(MakePreview(RowsOf(original), 300, 400, settings, 1, [] { return true; }));
    // A 0 by 0 picture with no callback still gives a Preview, with nothing counted.
    const std::optional<Preview> empty = MakePreview(RowsOf(original), 0, 0, settings);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Matches, 0u);
}

}  // namespace
}  // namespace vantrel
