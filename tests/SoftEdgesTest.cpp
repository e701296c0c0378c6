// Soft edges: an anti-aliased shape in FROM becomes the same shape in TO, its rim included, over
// every kind of background, in every layout the pass takes; nothing away from the shape changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "EditBitmap.h"
#include "Picture.h"
#include "Recolor.h"
#include "SoftEdges.h"

namespace vantrel {
namespace {

// Side of every square test picture; Coverage's table holds one entry per pixel of it.
constexpr int kSide = 32;

// How much of pixel (x, y) a disc of radius 9.6 about (16.3, 15.7) covers, in 8-bit steps,
// sampled 16 x 16 times; `aliased`: all or nothing, by the pixel's centre.
int Coverage(int x, int y, bool aliased) {
    constexpr double cx = 16.3, cy = 15.7, radius = 9.6;
    // The aliased disc takes a pixel whole when its centre, at x + 0.5, lies within the radius.
    if (aliased) return std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= radius ? 255 : 0;
    // A function-local static, so the 32 by 32 table is sampled once, on the first anti-aliased
    // call, and shared by every call after.
    static const std::vector<int> covered = [] {
        std::vector<int> c(kSide * kSide);
        for (int py = 0; py < kSide; ++py)
            for (int px = 0; px < kSide; ++px) {
                int inside = 0;
                // Each of the 256 samples sits at the centre of one of 16 x 16 sub-cells, at (sx +
                // 0.5) / 16 across the pixel.
                for (int sy = 0; sy < 16; ++sy)
                    for (int sx = 0; sx < 16; ++sx)
                        inside += std::hypot(px + (sx + 0.5) / 16 - cx, py + (sy + 0.5) / 16 - cy) <= radius ? 1 : 0;
                // Scales 0..256 samples to 0..255: a pixel half covered, 128 samples, gives
                // lround(127.5) = 128, and a whole one gives 255.
                c[std::size_t(py * kSide + px)] = int(std::lround(inside * 255.0 / 256.0));
            }
        return c;
    }();
    return covered[std::size_t(y * kSide + x)];
}

using Background = std::function<ColorRGB(int x, int y)>;

// The disc in `shape` over `background`, each pixel the mix its coverage gives, rounded.
Bitmap24 Render(ColorRGB shape, const Background& background, bool aliased = false) {
    Bitmap24 picture(kSide, kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const int c = Coverage(x, y, aliased);
            const ColorRGB b = background(x, y);
            // Coverage-weighted average of shape and background channel; adding 127 before
            // dividing by 255 rounds to nearest, so c = 128 with shape 0 over background 255 gives
            // (127 * 255 + 127) / 255 = 127.
            const auto mix = [&](int s, int v) { return std::uint8_t((c * s + (255 - c) * v + 127) / 255); };
            picture.SetPixel(x, y, {mix(shape.Red, b.Red), mix(shape.Green, b.Green), mix(shape.Blue, b.Blue)});
        }
    return picture;
}

// Largest of the three channel differences; Matches uses it, so tolerance is a box around FROM
// with each channel within tolerance.
int Difference(ColorRGB a, ColorRGB b) {
    return std::max({std::abs(a.Red - b.Red), std::abs(a.Green - b.Green), std::abs(a.Blue - b.Blue)});
}

bool Matches(ColorRGB p, ColorRGB from, int tolerance) { return Difference(p, from) <= tolerance; }

struct Pair {
    const char* Name;
    ColorRGB From, To;
};
// One dark, one light and one saturated FROM, each with a TO far from it, so a rim that keeps any
// FROM shows.
const Pair kPairs[] = {
    {"dark on light", {25, 25, 35}, {200, 60, 20}},
    {"light on dark", {235, 240, 225}, {40, 90, 170}},
    {"saturated", {225, 25, 35}, {30, 190, 70}},
};

// Gradient marks a background that changes from pixel to pixel, judged with a looser limit; Make
// builds the background from the pair, so a ground can be placed relative to FROM.
struct Ground {
    const char* Name;
    bool Gradient;
    std::function<Background(const Pair&)> Make;
};
ColorRGB Away40(ColorRGB f) {
    // Moves each channel 40 levels toward the middle, so 25 becomes 65 and 240 becomes 200; the
    // ground is then 40 levels from FROM in every channel and stays unmatched at tolerance 8.
    const auto away = [](std::uint8_t v) { return std::uint8_t(v >= 128 ? v - 40 : v + 40); };
    return {away(f.Red), away(f.Green), away(f.Blue)};
}
const Ground kGrounds[] = {
    {"white", false, [](const Pair&) { return [](int, int) { return ColorRGB{255, 255, 255}; }; }},
    {"black", false, [](const Pair&) { return [](int, int) { return ColorRGB{0, 0, 0}; }; }},
    {"mid grey", false, [](const Pair&) { return [](int, int) { return ColorRGB{128, 128, 128}; }; }},
    {"saturated blue", false, [](const Pair&) { return [](int, int) { return ColorRGB{0, 0, 255}; }; }},
    {"40 levels from FROM", false,
     [](const Pair& p) { return [c = Away40(p.From)](int, int) { return c; }; }},
    {"two colours split", false,
     [](const Pair&) {
         // The split at column 17 runs through the disc, whose centre is at x 16.3, so one rim
         // lies over both colours.
         return [](int x, int) { return x < 17 ? ColorRGB{70, 160, 230} : ColorRGB{240, 130, 20}; };
     }},
    {"gradient of 3 levels a pixel", true,
     [](const Pair&) {
         return [](int x, int y) {
             // Red climbs and blue falls 3 levels a column, and green climbs 1 a row; at x and y
             // 31 they reach 113, 141 and 117, still inside 0..255.
             return ColorRGB{std::uint8_t(20 + 3 * x), std::uint8_t(110 + y), std::uint8_t(210 - 3 * x)};
         };
     }},
};

// The picture's pixels as a Raster of `layout` and `bits`, and back.
Raster AsRaster(const Bitmap24& picture, PixelLayout layout, int bits) {
    // Every sample is written below, alpha included for RGBA.
    Raster raster = Raster::Uninitialized(layout, bits, picture.Width(), picture.Height());
    for (int y = 0; y < picture.Height(); ++y)
        for (int x = 0; x < picture.Width(); ++x) {
            const ColorRGB c = picture.Pixel(x, y);
            // 16-bit samples scale by 257, so an 8-bit v becomes v * 257 and 255 becomes 65535.
            const unsigned scale = bits == 16 ? 257 : 1;
            raster.SetSample(x, y, 0, c.Red * scale);
            raster.SetSample(x, y, 1, c.Green * scale);
            raster.SetSample(x, y, 2, c.Blue * scale);
            // RGBA pixels are made fully opaque, so only colour is at stake.
            if (layout == PixelLayout::Rgba) raster.SetSample(x, y, 3, 255 * scale);
        }
    return raster;
}
Bitmap24 AsBitmap(const Raster& raster) {
    Bitmap24 picture(raster.Width(), raster.Height());
    for (int y = 0; y < raster.Height(); ++y)
        for (int x = 0; x < raster.Width(); ++x) {
            // Reads each pixel through PixelColor and NarrowSample, so all four layouts come back
            // as 24-bit for the same checks.
            const Color16 c = PixelColor(raster, x, y);
            picture.SetPixel(x, y, {NarrowSample(c.Red), NarrowSample(c.Green), NarrowSample(c.Blue)});
        }
    return picture;
}

// When Raster is false the Bitmap24 route is taken; otherwise Pixels and Bits choose the raster
// the source is copied into.
struct Layout {
    const char* Name;
    bool Raster;
    PixelLayout Pixels;
    int Bits;
};
const Layout kLayouts[] = {
    {"24-bit", false, PixelLayout::Rgb, 8},
    {"RGB 8", true, PixelLayout::Rgb, 8},
    {"RGBA 8", true, PixelLayout::Rgba, 8},
    {"RGB 16", true, PixelLayout::Rgb, 16},
};

// Runs EditPicture on a copy held in an Image of the chosen layout and converts the result back,
// so source stays as rendered.
Bitmap24 Recoloured(const Bitmap24& source, const Layout& layout, const RecolorSettings& settings) {
    if (!layout.Raster) {
        Image image{Bitmap24(source)};
        EditPicture(image, settings);
        return std::move(*image.AsBitmap());
    }
    Image image{AsRaster(source, layout.Pixels, layout.Bits)};
    EditPicture(image, settings);
    return AsBitmap(*image.AsRaster());
}

TEST(SoftEdges, AnAntiAliasedShapeInFromBecomesTheSameShapeInTo) {
    for (const Layout& layout : kLayouts)
        for (const Pair& pair : kPairs)
            for (const Ground& ground : kGrounds)
                for (const int tolerance : {0, 8}) {
                    SCOPED_TRACE(std::string(layout.Name) + ", " + pair.Name + " over " + ground.Name +
                                 ", tolerance " + std::to_string(tolerance));
                    // The same background goes under source and wanted, so wanted is exactly what
                    // a perfect recolour would give.
                    const Background background = ground.Make(pair);
                    const Bitmap24 source = Render(pair.From, background);
                    const Bitmap24 wanted = Render(pair.To, background);
                    RecolorSettings settings{pair.From, pair.To, std::uint8_t(tolerance)};
                    settings.SoftEdges = true;
                    const Bitmap24 result = Recoloured(source, layout, settings);

                    // Core pixels are those the plain rule matches; they must come out exactly TO.
                    std::vector<bool> core(kSide * kSide);
                    for (int y = 0; y < kSide; ++y)
                        for (int x = 0; x < kSide; ++x)
                            core[std::size_t(y * kSide + x)] = Matches(source.Pixel(x, y), pair.From, tolerance);
                    // True when the pixel or one of its eight neighbours inside the picture is
                    // core; only such pixels may change outside the core.
                    const auto nearCore = [&](int x, int y) {
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dx = -1; dx <= 1; ++dx) {
                                const int nx = x + dx, ny = y + dy;
                                if (nx >= 0 && ny >= 0 && nx < kSide && ny < kSide && core[std::size_t(ny * kSide + nx)])
                                    return true;
                            }
                        return false;
                    };
                    for (int y = 0; y < kSide; ++y)
                        for (int x = 0; x < kSide; ++x) {
                            const ColorRGB got = result.Pixel(x, y);
                            if (core[std::size_t(y * kSide + x)]) {
                                ASSERT_EQ(got, pair.To) << "core pixel " << x << "," << y;
                                continue;
                            }
                            // A pixel with no core pixel in its 3 x 3 block must come out byte for
                            // byte as in source.
                            if (!nearCore(x, y)) {
                                ASSERT_EQ(got, source.Pixel(x, y)) << "pixel away from the shape " << x << "," << y;
                                continue;
                            }
                            const ColorRGB b = background(x, y);
                            // Rim pixels must be within limit of wanted: 6 on a gradient,
                            // otherwise 2 when the ground is at least 90 levels from FROM and 3
                            // when it is nearer. For example, dark FROM (25, 25, 35) over white
                            // differs by 230 and gets 2, while the 40-level ground gets 3.
                            int limit = ground.Gradient ? 6 : Difference(pair.From, b) >= 90 ? 2 : 3;
                            if (layout.Bits == 16) limit += 1;  // rounded at 16 bits, then to 8
                            const int off = Difference(got, wanted.Pixel(x, y));
                            ASSERT_LE(off, limit) << "rim pixel " << x << "," << y;
                        }
                }
}

// A thin stroke (text, chart lines): the pixels beside its few matched ones are mixes whose own
// neighbours are mixes too; the plain ground behind them, not a lighter mix, is what they are
// taken to lie over.
// A shape in FROM made transparent with soft edges: its rim fades by FROM's share and keeps the
// colour behind it. Laid back over its own background the shape is gone without a trace; laid
// over black it is the same shape drawn in black, with no rim of FROM.
TEST(SoftEdges, ARimMadeTransparentFadesOutWithoutAFringe) {
    const ColorRGB from{30, 60, 170};
    // A white ground and a coloured one, each flat, so the background needs no position.
    for (const ColorRGB ground : {ColorRGB{255, 255, 255}, ColorRGB{240, 150, 40}}) {
        const auto background = [ground](int, int) { return ground; };
        const Bitmap24 source = Render(from, background);
        // The same disc drawn in black over the ground: what the faded picture must look like when
        // laid over black.
        const Bitmap24 black = Render({0, 0, 0}, background);
        // Tolerance 0: a matched pixel is all FROM, so all of it may go.
        RecolorSettings settings{from, {0, 0, 0}, 0};
        settings.ToTransparent = true;
        settings.SoftEdges = true;
        Image picture(RgbRasterOf(source));
        EditPicture(picture, settings);
        const Raster& faded = *picture.AsRaster();
        // Making pixels transparent turns the RGB raster into RGBA.
        ASSERT_EQ(faded.Layout(), PixelLayout::Rgba);
        int rim = 0;
        for (int y = 0; y < source.Height(); ++y)
            for (int x = 0; x < source.Width(); ++x) {
                const ColorRGB under = black.Pixel(x, y);
                const unsigned alpha = faded.Sample(x, y, 3);
                // Counts pixels left partly opaque, which make up the rim that faded.
                rim += alpha > 0 && alpha < 255;
                const std::uint8_t underSamples[3] = {under.Red, under.Green, under.Blue};
                const std::uint8_t groundSamples[3] = {ground.Red, ground.Green, ground.Blue};
                for (int c = 0; c < 3; ++c) {
                    const double colour = faded.Sample(x, y, c);
                    // Straight-alpha compositing: a pixel of alpha 0 shows only the ground and one
                    // of alpha 255 only its own colour. Over its own ground every pixel must come
                    // back to the ground within 2.
                    const double overGround = (alpha * colour + (255.0 - alpha) * groundSamples[c]) / 255;
                    // Over black the ground term drops out: a core pixel of alpha 0 gives 0, as
                    // the black disc does there, and an untouched ground pixel at 255 gives the
                    // ground.
                    const double overBlack = alpha * colour / 255;
                    ASSERT_NEAR(overGround, groundSamples[c], 2.0) << "over its ground at " << x << ',' << y;
                    ASSERT_NEAR(overBlack, underSamples[c], 3.0) << "over black at " << x << ',' << y;
                }
            }
        EXPECT_GT(rim, 20);  // the rim faded, not only the matched pixels
    }
}

TEST(SoftEdges, TheRimOfAThinStrokeTakesThePlainGround) {
    const ColorRGB from{30, 30, 30}, to{200, 40, 40};
    // A line 1.6 pixels wide from (3, 4) to (28, 20), sampled 16 x 16 times a pixel.
    const auto draw = [&](ColorRGB ink) {
        Bitmap24 picture(kSide, kSide);
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                int inside = 0;
                for (int s = 0; s < 256; ++s) {
                    const double px = x + (s % 16 + 0.5) / 16, py = y + (s / 16 + 0.5) / 16;
                    // t is where the sample projects onto the segment from (3, 4) along (25, 16),
                    // clamped to 0..1 so the ends are rounded; the sample counts as inside within
                    // 0.8 of that point, half the width of 1.6.
                    const double dx = 25, dy = 16, t = std::clamp(((px - 3) * dx + (py - 4) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
                    inside += std::hypot(px - 3 - t * dx, py - 4 - t * dy) <= 0.8 ? 1 : 0;
                }
                const int c = int(std::lround(inside * 255.0 / 256.0));
                // Ink mixed over white by coverage, rounded to nearest as in Render.
                const auto mix = [&](int i) { return std::uint8_t((c * i + (255 - c) * 255 + 127) / 255); };
                picture.SetPixel(x, y, {mix(ink.Red), mix(ink.Green), mix(ink.Blue)});
            }
        return picture;
    };
    const Bitmap24 source = draw(from), wanted = draw(to);
    // Tolerance 8 catches only the stroke's darkest pixels; the many mixed pixels beside them are
    // left to soft edges.
    RecolorSettings settings{from, to, 8};
    settings.SoftEdges = true;
    Image image{Bitmap24(source)};
    EditPicture(image, settings);
    int rim = 0;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const ColorRGB before = source.Pixel(x, y), after = image.AsBitmap()->Pixel(x, y);
            // Unchanged pixels and matched ones are skipped, leaving the rim pixels the pass
            // changed.
            if (before == after || Matches(before, from, 8)) continue;
            ++rim;
            // Each must be within 3 of the same line drawn in TO over white.
            EXPECT_LE(Difference(after, wanted.Pixel(x, y)), 3) << "rim pixel " << x << "," << y;
        }
    // At least 20 such pixels, so the check did not pass on a rim the pass left alone.
    EXPECT_GT(rim, 20);
}

// A hard-edged shape over flat or split backgrounds has no rim to speak of: the result is the
// plain pass's, byte for byte.
TEST(SoftEdges, AnAliasedShapeGivesThePlainResult) {
    for (const Pair& pair : kPairs)
        for (const Ground& ground : kGrounds) {
            if (ground.Gradient) continue;
            for (const int tolerance : {0, 8}) {
                SCOPED_TRACE(std::string(pair.Name) + " over " + ground.Name + ", tolerance " + std::to_string(tolerance));
                // With aliased true every pixel is all shape or all background, so there is no
                // mixed rim.
                const Bitmap24 source = Render(pair.From, ground.Make(pair), true);
                RecolorSettings settings{pair.From, pair.To, std::uint8_t(tolerance)};
                // The plain result comes from EditBitmap before SoftEdges is set, so the soft runs
                // below differ from it only in that flag.
                Bitmap24 plain(source);
                EditBitmap(plain, settings);
                settings.SoftEdges = true;
                // Every layout, raster or bitmap, must reproduce the plain result exactly.
                for (const Layout& layout : kLayouts) {
                    SCOPED_TRACE(layout.Name);
                    const Bitmap24 soft = Recoloured(source, layout, settings);
                    for (int y = 0; y < kSide; ++y)
                        for (int x = 0; x < kSide; ++x) ASSERT_EQ(soft.Pixel(x, y), plain.Pixel(x, y)) << x << "," << y;
                }
            }
        }
}

// An icon whose shape is FROM throughout, its edge drawn by opacity alone: every pixel that can be
// seen becomes TO (within a level where the file rounded a nearly transparent pixel's colour), and
// no opacity changes.
TEST(SoftEdges, AnIconAntiAliasedByOpacityBecomesToEverywhereItShows) {
    const ColorRGB from{200, 30, 90}, to{20, 120, 220};
    for (const bool premultipliedRounding : {false, true}) {
        SCOPED_TRACE(premultipliedRounding ? "colours rounded through premultiplication" : "straight colours");
        // Opacity carries the disc's coverage; the colour is FROM wherever the icon shows and 0
        // where it is wholly transparent.
        Raster icon = Raster::Uninitialized(PixelLayout::Rgba, 8, kSide, kSide);
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                const int alpha = Coverage(x, y, false);
                const std::uint8_t f[3] = {from.Red, from.Green, from.Blue};
                for (int s = 0; s < 3; ++s) {
                    unsigned v = f[s];
                    if (premultipliedRounding && alpha > 0) {
                        // Rounds the colour through premultiplication and back: at alpha 3, 200
                        // gives (600 + 127) / 255 = 2, and back (510 + 1) / 3 = 170, far outside
                        // tolerance 0 of FROM.
                        const unsigned premultiplied = (v * unsigned(alpha) + 127) / 255;
                        v = std::min(255u, (premultiplied * 255 + unsigned(alpha) / 2) / unsigned(alpha));
                    }
                    icon.SetSample(x, y, s, alpha == 0 ? 0 : v);
                }
                icon.SetSample(x, y, 3, unsigned(alpha));
            }
        // A copy, since icon is moved into the Image below.
        const Raster before = icon;
        RecolorSettings settings{from, to, 0};
        settings.SoftEdges = true;
        Image image{std::move(icon)};
        EditPicture(image, settings);
        const Raster& after = *image.AsRaster();
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                // Opacity must be unchanged everywhere.
                ASSERT_EQ(after.Sample(x, y, 3), before.Sample(x, y, 3));
                // A wholly transparent pixel keeps its stored colour as well.
                if (before.Sample(x, y, 3) == 0) {
                    ASSERT_EQ(PixelColor(after, x, y), PixelColor(before, x, y));
                    continue;
                }
                const ColorRGB got{std::uint8_t(after.Sample(x, y, 0)), std::uint8_t(after.Sample(x, y, 1)),
                                   std::uint8_t(after.Sample(x, y, 2))};
                // A visible pixel's colour must be within 1 of TO, however far rounding moved it
                // from FROM.
                ASSERT_LE(Difference(got, to), 1) << x << "," << y << " at opacity " << before.Sample(x, y, 3);
            }
    }
}

// The count says how many pixels change, matched ones and rim ones, and counting changes nothing.
TEST(SoftEdges, CountingChangesNothingAndCountsTheRim) {
    const Pair& pair = kPairs[0];
    Bitmap24 source = Render(pair.From, [](int, int) { return ColorRGB{255, 255, 255}; });
    const Bitmap24 untouched(source);
    RecolorSettings settings{pair.From, pair.To, 0};
    settings.SoftEdges = true;
    // The third argument false asks for a count only; the row comparison next shows source
    // unchanged.
    const std::optional<RecolorCount> counted = RecolorSoftEdges(SampleRows::Of(source), settings, false);
    ASSERT_TRUE(counted);
    // Each row is compared as raw bytes, 3 per pixel.
    for (int y = 0; y < kSide; ++y) ASSERT_TRUE(std::equal(source.Row(y), source.Row(y) + 3 * kSide, untouched.Row(y)));
    std::uint64_t core = 0, changed = 0;
    Bitmap24 written(source);
    // The default call writes, here on a copy.
    const std::optional<RecolorCount> done = RecolorSoftEdges(SampleRows::Of(written), settings);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            core += Matches(source.Pixel(x, y), pair.From, 0) ? 1 : 0;
            changed += written.Pixel(x, y) != source.Pixel(x, y) ? 1 : 0;
        }
    EXPECT_EQ(counted->Core, core);
    EXPECT_GT(counted->Edge, 40u);  // the disc's rim
    EXPECT_EQ(done->Core, counted->Core);
    EXPECT_EQ(done->Edge, counted->Edge);
    // Every counted pixel changed and no other: changed equals core plus rim.
    EXPECT_EQ(changed, core + counted->Edge);
    // CountMatches on an Image with soft edges gives the same total as the pass, rim included.
    EXPECT_EQ(CountMatches(Image(Bitmap24(untouched)), settings), core + counted->Edge);
}

}  // namespace
}  // namespace vantrel
