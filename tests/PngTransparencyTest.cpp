// A transparent TO colour and filled transparency on PNG pictures of every layout, compared pixel by
// pixel, as libpng reads the files written, with plain reference passes over the sources as libpng
// reads them; and the colour type, depth and transparency chunk each file is written with.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Png.h"
#include "PngSupport.h"
#include "Recolor.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

using test::ReadBytes;
using test::ReadWithLibpng;
using test::Difference;
using test::ReferencePng;
using Bytes = std::vector<std::uint8_t>;

// The pairs, one 16-bit sample at a time (an 8-bit value v stands for 257 v): a visible pixel takes
// the first pair it matches; a transparent TO sets its alpha to 0 and leaves its colour.
ReferencePng ReferencePairs(ReferencePng picture, const RecolorSettings& s) {
    if (!s.Replaces) return picture;
    for (std::size_t i = 0; i < picture.Rgba.size(); i += 4) {
        std::uint16_t* p = &picture.Rgba[i];
        if (p[3] == 0) continue;
        for (std::size_t k = 0; k < s.PairCount(); ++k) {
            const ColorPair pair = s.Pair(k);
            const int from[3] = {pair.From.Red, pair.From.Green, pair.From.Blue};
            bool match = true;
            for (int c = 0; c < 3; ++c) match = match && std::abs(int(p[c]) - 257 * from[c]) <= 257 * s.Tolerance;
            if (!match) continue;
            if (pair.ToTransparent) {
                p[3] = 0;
            } else {
                const int to[3] = {pair.To.Red, pair.To.Green, pair.To.Blue};
                for (int c = 0; c < 3; ++c) p[c] = std::uint16_t(257 * to[c]);
            }
            break;
        }
    }
    return picture;
}

// Every pixel laid over `fill` at the source's own precision (`bits` per sample), rounded to the
// nearest, fully opaque: (a p + (top - a) c) / top.
ReferencePng ReferenceFill(ReferencePng picture, ColorRGB fill, int bits) {
    const double top = bits == 16 ? 65535 : 255;
    const double scale = bits == 16 ? 1 : 257;  // the reference holds 8-bit samples as 257 v
    const double background[3] = {fill.Red * 257.0 / scale, fill.Green * 257.0 / scale, fill.Blue * 257.0 / scale};
    for (std::size_t i = 0; i < picture.Rgba.size(); i += 4) {
        std::uint16_t* p = &picture.Rgba[i];
        const double a = p[3] / scale;
        for (int c = 0; c < 3; ++c) {
            const double composite = (a * (p[c] / scale) + (top - a) * background[c]) / top;
            p[c] = std::uint16_t(std::floor(composite + 0.5) * scale);
        }
        p[3] = 65535;
    }
    return picture;
}

bool HasChunk(const Bytes& file, const std::string& type) {
    for (const test::RawChunk& chunk : test::ChunksOf(file))
        if (chunk.Type == type) return true;
    return false;
}

// What the engine writes for a PNG file recoloured with `settings`.
Bytes Recoloured(const Bytes& file, const RecolorSettings& settings, std::vector<std::string>* warnings = nullptr) {
    DecodedPng decoded = DecodePng(file);
    Image image(std::move(decoded.Picture));
    EditPicture(image, settings, warnings);
    return EncodePng(*image.AsRaster(), decoded.Traits);
}

// A small picture of `layout` and `bits` whose pixels `colour` gives as 8-bit red, green, blue and
// alpha (gray takes red; layouts without alpha ignore it; 16-bit samples are v x 257 + `low`, so
// that they are not all plain widenings of 8-bit ones).
Raster Make(PixelLayout layout, int bits, int width, int height,
            const std::function<PaletteEntry(int x, int y)>& colour, unsigned low = 0) {
    Raster raster = Raster::Uninitialized(layout, bits, width, height);
    const unsigned scale = bits == 16 ? 257 : 1;
    const auto sample = [&](std::uint8_t v) { return bits == 16 ? std::min(65535u, v * scale + low) : unsigned(v); };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const PaletteEntry c = colour(x, y);
            switch (layout) {
                case PixelLayout::Gray: raster.SetSample(x, y, 0, sample(c.Red)); break;
                case PixelLayout::GrayAlpha:
                    raster.SetSample(x, y, 0, sample(c.Red));
                    raster.SetSample(x, y, 1, c.Alpha * scale);
                    break;
                case PixelLayout::Rgb:
                case PixelLayout::Rgba:
                    raster.SetSample(x, y, 0, sample(c.Red));
                    raster.SetSample(x, y, 1, sample(c.Green));
                    raster.SetSample(x, y, 2, sample(c.Blue));
                    if (layout == PixelLayout::Rgba) raster.SetSample(x, y, 3, c.Alpha * scale);
                    break;
                case PixelLayout::Indexed: {
                    auto found = std::find(raster.Palette.begin(), raster.Palette.end(), c);
                    if (found == raster.Palette.end()) found = raster.Palette.insert(raster.Palette.end(), c);
                    raster.SetSample(x, y, 0, unsigned(found - raster.Palette.begin()));
                    break;
                }
            }
        }
    return raster;
}

Bytes FileOf(const Raster& raster, bool interlaced = false) {
    return EncodePng(raster, PngTraits{PngColorTypeOf(raster.Layout()), raster.Bits(), interlaced, {}});
}

constexpr ColorRGB kFrom{200, 40, 30};
constexpr ColorRGB kNear{205, 44, 26};  // within a tolerance of 6 of FROM
constexpr ColorRGB kOther{20, 90, 230};
constexpr std::uint8_t kLevel = 120;  // a gray FROM

PaletteEntry Entry(ColorRGB c, std::uint8_t alpha = 255) { return {c.Red, c.Green, c.Blue, alpha}; }

// A scene: FROM in a block, a colour near it in a stripe, a gradient elsewhere; with alpha, a
// half-transparent row and a transparent corner hiding FROM.
PaletteEntry Scene(int x, int y) {
    PaletteEntry e = x < 4 && y < 3 ? Entry(kFrom) : x == 5 ? Entry(kNear) : Entry({std::uint8_t(x * 20), std::uint8_t(y * 30), 99});
    if (y == 4) e.Alpha = std::uint8_t(60 + x * 20);
    if (x == 7 && y == 0) e = Entry(kFrom, 0);
    return e;
}

// A gray scene: the FROM level in a block, a level near it in a stripe, other levels elsewhere.
PaletteEntry GrayScene(int x, int y) {
    const std::uint8_t v = x < 4 && y < 3 ? kLevel : x == 5 ? std::uint8_t(kLevel + 4) : std::uint8_t(x * 10 + y);
    PaletteEntry e{v, v, v, 255};
    if (y == 4) e.Alpha = std::uint8_t(60 + x * 20);
    return e;
}

RecolorSettings Transparent(ColorRGB from, int tolerance) {
    RecolorSettings s;
    s.From = from;
    s.ToTransparent = true;
    s.Tolerance = std::uint8_t(tolerance);
    return s;
}

struct TransparentCase {
    const char* Name;
    std::function<Raster()> Source;
    RecolorSettings Settings;
    int ColorType;  // what the written file must be
    int BitDepth;
    bool Trns;      // whether it has a tRNS chunk
};

// Each layout made transparent where a pair says so, pixel for pixel as the reference pass, in the
// colour type the case names: alpha channels and palettes keep theirs, a picture without alpha
// takes a key colour while the matched pixels share one colour that no other pixel has or is
// given, and an alpha channel otherwise.
TEST(PngTransparencyTest, EveryLayoutFollowsTheReferencePass) {
    RecolorSettings keyTaken = Transparent(kFrom, 0);
    keyTaken.MorePairs.push_back({kNear, kFrom});  // another pair paints the would-be key colour
    RecolorSettings mixed = Transparent(kFrom, 0);
    mixed.MorePairs.push_back({kNear, {1, 2, 3}});
    // A colour pair that matches nothing leaves a gray picture gray.
    RecolorSettings grayWithColour = Transparent(ColorRGB{kLevel, kLevel, kLevel}, 0);
    grayWithColour.MorePairs.push_back({{1, 1, 1}, {200, 0, 0}});
    const TransparentCase cases[] = {
        {"rgba8", [] { return Make(PixelLayout::Rgba, 8, 9, 5, Scene); }, Transparent(kFrom, 6), 6, 8, false},
        {"rgba16", [] { return Make(PixelLayout::Rgba, 16, 9, 5, Scene, 3); }, Transparent(kFrom, 6), 6, 16, false},
        {"rgb8, one colour: a key",
         [] { return Make(PixelLayout::Rgb, 8, 9, 5, Scene); }, Transparent(kFrom, 0), 2, 8, true},
        {"rgb8, two colours: alpha",
         [] { return Make(PixelLayout::Rgb, 8, 9, 5, Scene); }, Transparent(kFrom, 6), 6, 8, false},
        {"rgb8, the key colour given by a pair: alpha",
         [] { return Make(PixelLayout::Rgb, 8, 9, 5, Scene); }, keyTaken, 6, 8, false},
        {"rgb8, a colour pair beside: a key", [] { return Make(PixelLayout::Rgb, 8, 9, 5, Scene); }, mixed, 2, 8, true},
        {"rgb8 with a key already: alpha",
         [] {
             Raster r = Make(PixelLayout::Rgb, 8, 9, 5, Scene);
             r.Key = KeyColor{0, 0, 99};
             return r;
         },
         Transparent(kFrom, 0), 6, 8, false},
        {"rgb16, one colour: a key",
         [] { return Make(PixelLayout::Rgb, 16, 9, 5, Scene, 7); }, Transparent(kFrom, 1), 2, 16, true},
        {"gray8, one level: a key",
         [] { return Make(PixelLayout::Gray, 8, 9, 5, GrayScene); }, Transparent(ColorRGB{kLevel, kLevel, kLevel}, 0), 0, 8,
         true},
        {"gray8, a colour pair beside that matches nothing: a key",
         [] { return Make(PixelLayout::Gray, 8, 9, 5, GrayScene); }, grayWithColour, 0, 8, true},
        {"gray8, two levels: gray with alpha",
         [] { return Make(PixelLayout::Gray, 8, 9, 5, GrayScene); }, Transparent(ColorRGB{kLevel, kLevel, kLevel}, 4), 4, 8,
         false},
        {"gray16, two levels: gray with alpha",
         [] { return Make(PixelLayout::Gray, 16, 9, 5, GrayScene, 1); }, Transparent(ColorRGB{kLevel, kLevel, kLevel}, 5),
         4, 16, false},
        {"gray with alpha",
         [] { return Make(PixelLayout::GrayAlpha, 8, 9, 5, GrayScene); }, Transparent(ColorRGB{kLevel, kLevel, kLevel}, 4),
         4, 8, false},
        {"palette", [] { return Make(PixelLayout::Indexed, 8, 9, 5, Scene); }, Transparent(kFrom, 6), 3, 8, true},
    };
    for (const TransparentCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const Bytes source = FileOf(c.Source());
        const Bytes written = Recoloured(source, c.Settings);
        const ReferencePng result = ReadWithLibpng(written);
        EXPECT_EQ(Difference(result, ReferencePairs(ReadWithLibpng(source), c.Settings)), "");
        EXPECT_EQ(result.ColorType, c.ColorType);
        EXPECT_EQ(result.BitDepth, c.BitDepth);
        EXPECT_EQ(HasChunk(written, "tRNS"), c.Trns);
        EXPECT_TRUE(result.Warnings.empty());
    }
}

// A palette picture keeps its indices; the matched entries take alpha 0 in tRNS, which grows to
// reach them (the source's shorter tRNS gives the entries after it full opacity).
TEST(PngTransparencyTest, APaletteKeepsItsIndicesAndItsTrnsGrows) {
    Raster source = Make(PixelLayout::Indexed, 8, 6, 2, [](int x, int y) {
        if (x == 0) return Entry({1, 2, 3}, 40);  // entry 0, partly transparent in the source
        return x == 5 && y == 1 ? Entry(kFrom) : Entry({std::uint8_t(10 * x), 50, 60});
    });
    const std::size_t fromEntry = source.Palette.size() - 1;
    const Bytes file = FileOf(source);
    const Bytes written = Recoloured(file, Transparent(kFrom, 0));
    const DecodedPng decoded = DecodePng(written);
    EXPECT_TRUE(std::equal(decoded.Picture.Bytes().begin(), decoded.Picture.Bytes().end(), source.Bytes().begin(),
                           source.Bytes().end()));
    ASSERT_EQ(decoded.Picture.Palette.size(), source.Palette.size());
    for (std::size_t i = 0; i < source.Palette.size(); ++i) {
        PaletteEntry want = source.Palette[i];
        if (i == fromEntry) want.Alpha = 0;
        EXPECT_EQ(decoded.Picture.Palette[i], want) << "entry " << i;
    }
}

// Running twice gives the same file: what the first run made transparent no longer matches.
TEST(PngTransparencyTest, MakingTransparentTwiceChangesNothingMore) {
    const std::pair<const char*, Raster> sources[] = {
        {"rgba", Make(PixelLayout::Rgba, 8, 9, 5, Scene)},
        {"rgb key", Make(PixelLayout::Rgb, 8, 9, 5, Scene)},
        {"palette", Make(PixelLayout::Indexed, 8, 9, 5, Scene)},
        {"gray", Make(PixelLayout::Gray, 16, 9, 5, GrayScene)},
    };
    for (const auto& [name, raster] : sources) {
        SCOPED_TRACE(name);
        const bool gray = raster.Layout() == PixelLayout::Gray;
        const RecolorSettings settings =
            Transparent(gray ? ColorRGB{kLevel, kLevel, kLevel} : kFrom, raster.Layout() == PixelLayout::Rgb ? 0 : 6);
        const Bytes once = Recoloured(FileOf(raster), settings);
        EXPECT_EQ(CountMatches(Image(DecodePng(once).Picture), settings), 0u);
        EXPECT_EQ(Recoloured(once, settings), once);
    }
}

struct FillCase {
    const char* Name;
    std::function<Raster()> Source;
    ColorRGB Fill;
    int ColorType;  // what the written file must be
    int BitDepth;
};

// Alphas at the edges of the composite: 0 and 255, 1 and 254 (and their 16-bit kin).
PaletteEntry Translucent(int x, int y) {
    constexpr std::uint8_t kAlphas[] = {0, 1, 2, 127, 128, 253, 254, 255};
    return {std::uint8_t(x * 31 + y), std::uint8_t(255 - x * 29), std::uint8_t(y * 60), kAlphas[x % 8]};
}

// Every layout's transparency filled: each pixel laid over the colour at its own precision, and the
// file written without transparency (no alpha channel, no tRNS).
TEST(PngTransparencyTest, FillingTransparencyFollowsTheComposite) {
    const auto keyed = [](PixelLayout layout, int bits) {
        Raster r = Make(layout, bits, 8, 4, Scene);
        const unsigned v = bits == 16 ? 257u * 60 : 60;
        r.SetSample(1, 1, 0, v);
        if (layout == PixelLayout::Rgb) {
            r.SetSample(1, 1, 1, v);
            r.SetSample(1, 1, 2, v);
        }
        r.Key = KeyColor{std::uint16_t(v), std::uint16_t(v), std::uint16_t(v)};
        return r;
    };
    const FillCase cases[] = {
        {"rgba8", [] { return Make(PixelLayout::Rgba, 8, 8, 4, Translucent); }, {255, 255, 255}, 2, 8},
        {"rgba8 over a colour", [] { return Make(PixelLayout::Rgba, 8, 8, 4, Translucent); }, {250, 7, 130}, 2, 8},
        {"rgba16",
         [] {
             Raster r = Make(PixelLayout::Rgba, 16, 8, 4, Translucent, 11);
             r.SetSample(1, 0, 3, 1);      // alpha 1 of 65535
             r.SetSample(2, 0, 3, 65534);  // and 65534
             return r;
         },
         {250, 7, 130}, 2, 16},
        {"gray with alpha over gray", [] { return Make(PixelLayout::GrayAlpha, 8, 8, 4, Translucent); }, {9, 9, 9}, 0, 8},
        {"gray with alpha over a colour", [] { return Make(PixelLayout::GrayAlpha, 16, 8, 4, Translucent); },
         {250, 7, 130}, 2, 16},
        {"palette with tRNS", [] { return Make(PixelLayout::Indexed, 8, 8, 4, Translucent); }, {250, 7, 130}, 3, 8},
        {"rgb with a key", [&] { return keyed(PixelLayout::Rgb, 8); }, {250, 7, 130}, 2, 8},
        {"gray16 with a key", [&] { return keyed(PixelLayout::Gray, 16); }, {33, 33, 33}, 0, 16},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const Raster raster = c.Source();
        const Bytes source = FileOf(raster);
        RecolorSettings settings;
        settings.Replaces = false;
        settings.Fill = c.Fill;
        const Bytes written = Recoloured(source, settings);
        const ReferencePng result = ReadWithLibpng(written);
        EXPECT_EQ(Difference(result, ReferenceFill(ReadWithLibpng(source), c.Fill, raster.Bits())), "");
        EXPECT_EQ(result.ColorType, c.ColorType);
        EXPECT_EQ(result.BitDepth, c.BitDepth);
        EXPECT_FALSE(HasChunk(written, "tRNS"));
    }
}

// Fill and pairs in one run: the fill first, then the pairs on the filled picture, so a pair from
// the fill colour recolours what was transparent; and a pair to transparent after a fill makes
// pixels transparent again, alone.
TEST(PngTransparencyTest, FillThenPairsInOneRun) {
    const ColorRGB white{255, 255, 255};
    const Raster raster = Make(PixelLayout::Rgba, 8, 8, 4, Translucent);
    const Bytes source = FileOf(raster);
    for (const bool transparentTo : {false, true}) {
        SCOPED_TRACE(transparentTo ? "to transparent" : "to a colour");
        RecolorSettings settings;
        settings.From = white;
        settings.To = {0, 128, 0};
        settings.ToTransparent = transparentTo;
        settings.Tolerance = 3;
        settings.Fill = white;
        const Bytes written = Recoloured(source, settings);
        const ReferencePng want = ReferencePairs(ReferenceFill(ReadWithLibpng(source), white, 8), settings);
        EXPECT_EQ(Difference(ReadWithLibpng(written), want), "");
        // The count is of the pixels the pair matches in the filled picture.
        const ReferencePng filled = ReferenceFill(ReadWithLibpng(source), white, 8);
        std::uint64_t near = 0;
        for (std::size_t i = 0; i < filled.Rgba.size(); i += 4)
            near += std::all_of(&filled.Rgba[i], &filled.Rgba[i + 3], [](std::uint16_t v) { return v >= 252 * 257; });
        EXPECT_GT(near, 0u);
        EXPECT_EQ(CountMatches(Image(DecodePng(source).Picture), settings), near);
    }
}

// Soft edges are not applied to a colour made transparent: the matched pixels take the plain pass
// and a warning says the rims are kept.
}  // namespace
}  // namespace vantrel
