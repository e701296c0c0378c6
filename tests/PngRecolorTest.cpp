// Recolouring PNG pictures of every colour type and bit depth, compared pixel by pixel with a plain
// reference pass over the pictures as libpng reads them, and the colour type and bit depth written.

#include <gtest/gtest.h>

#include <cstdlib>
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

using test::PngSuite;
using test::ReadBytes;
using test::ReadWithLibpng;
using test::Difference;
using test::ReferencePng;

// The rule, one 16-bit sample at a time: an 8-bit value v stands for 257 v, so one comparison serves
// every bit depth. Pixels that cannot be seen stay as they are; alpha is kept.
ReferencePng ReferencePass(ReferencePng picture, const RecolorSettings& s) {
    const int from[3] = {s.From.Red, s.From.Green, s.From.Blue};
    const int to[3] = {s.To.Red, s.To.Green, s.To.Blue};
    for (std::size_t i = 0; i < picture.Rgba.size(); i += 4) {
        std::uint16_t* p = &picture.Rgba[i];
        if (p[3] == 0) continue;
        bool match = true;
        for (int c = 0; c < 3; ++c) match = match && std::abs(int(p[c]) - 257 * from[c]) <= 257 * s.Tolerance;
        if (!match) continue;
        for (int c = 0; c < 3; ++c) p[c] = std::uint16_t(257 * to[c]);
    }
    return picture;
}

// The TO colour of a case: a gray level or a colour, or the picture's transparent key colour.
enum class ToKind { Gray0, Gray17, Gray85, Gray100, Colour, Key };

struct Case {
    const char* File;
    ToKind To;
    int Tolerance;
    int ColorType;  // what the written file must be
    int BitDepth;
};

ColorRGB Gray(int v) { return {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)}; }

// The colour of the first visible pixel that is not in the key colour, at 8 bits: a FROM colour
// that matches something.
ColorRGB FirstVisibleColour(const ReferencePng& picture, std::optional<ColorRGB> key) {
    for (int y = 0; y < picture.Height; ++y)
        for (int x = 0; x < picture.Width; ++x) {
            const std::uint16_t* p = picture.At(x, y);
            const ColorRGB c{std::uint8_t((p[0] + 128) / 257), std::uint8_t((p[1] + 128) / 257),
                             std::uint8_t((p[2] + 128) / 257)};
            if (p[3] != 0 && c != key) return c;
        }
    return {};
}

TEST(PngRecolorTest, EveryColourTypeAndDepthFollowsTheReferencePass) {
    const Case cases[] = {
        // Gray of 1 to 16 bits: a TO among the source's levels keeps its depth, another takes the
        // fewest bits that hold it, and a colour makes it indexed (16 bits: RGB).
        {"basn0g01.png", ToKind::Gray0, 0, 0, 1},
        {"basn0g02.png", ToKind::Gray85, 10, 0, 2},
        {"basn0g02.png", ToKind::Gray17, 10, 0, 4},
        {"basn0g02.png", ToKind::Gray100, 10, 0, 8},
        {"basn0g02.png", ToKind::Colour, 10, 3, 2},
        {"basn0g04.png", ToKind::Gray85, 20, 0, 4},
        {"basn0g04.png", ToKind::Colour, 20, 3, 4},
        {"basi0g04.png", ToKind::Colour, 20, 3, 4},
        {"basn0g08.png", ToKind::Gray100, 30, 0, 8},
        {"basn0g08.png", ToKind::Colour, 30, 3, 8},
        {"basn0g16.png", ToKind::Gray100, 30, 0, 16},
        {"basn0g16.png", ToKind::Colour, 30, 2, 16},
        // RGB and RGBA of 8 and 16 bits, gray with alpha.
        {"basn2c08.png", ToKind::Colour, 40, 2, 8},
        {"basi2c16.png", ToKind::Colour, 40, 2, 16},
        {"basn2c16.png", ToKind::Gray100, 40, 2, 16},
        {"basn4a08.png", ToKind::Gray100, 40, 4, 8},
        {"basn4a08.png", ToKind::Colour, 40, 6, 8},
        {"basn4a16.png", ToKind::Colour, 40, 6, 16},
        {"basn6a08.png", ToKind::Colour, 60, 6, 8},
        {"basi6a16.png", ToKind::Colour, 60, 6, 16},
        // Palettes keep their indices and depth; transparent entries stay as they are.
        {"basn3p01.png", ToKind::Colour, 0, 3, 1},
        {"basn3p02.png", ToKind::Colour, 30, 3, 2},
        {"basi3p04.png", ToKind::Colour, 30, 3, 4},
        {"basn3p08.png", ToKind::Colour, 30, 3, 8},
        {"tbbn3p08.png", ToKind::Colour, 60, 3, 8},
        {"tm3n3p02.png", ToKind::Colour, 255, 3, 2},
        // A key colour (tRNS) stays transparent, and replaced pixels never take it: a TO equal to
        // the key gives the picture an alpha channel.
        {"tbbn0g04.png", ToKind::Colour, 40, 3, 4},
        {"tbbn0g04.png", ToKind::Key, 40, 4, 8},
        {"tbrn2c08.png", ToKind::Key, 40, 6, 8},
        {"tbrn2c08.png", ToKind::Colour, 255, 2, 8},
        {"tbbn2c16.png", ToKind::Colour, 255, 2, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.File) + " to kind " + std::to_string(int(c.To)));
        const std::vector<std::uint8_t> bytes = ReadBytes((PngSuite() / c.File).string());
        const ReferencePng source = ReadWithLibpng(bytes);
        DecodedPng decoded = DecodePng(bytes);
        std::optional<ColorRGB> key;
        if (const std::optional<KeyColor>& k = decoded.Picture.Key) {
            const unsigned scale = decoded.Picture.Bits() == 16 ? 257 : 1;
            key = ColorRGB{std::uint8_t(k->Red / scale), std::uint8_t(k->Green / scale), std::uint8_t(k->Blue / scale)};
        }
        RecolorSettings settings;
        settings.From = FirstVisibleColour(source, key);
        settings.Tolerance = std::uint8_t(c.Tolerance);
        switch (c.To) {
            case ToKind::Gray0: settings.To = Gray(0); break;
            case ToKind::Gray17: settings.To = Gray(17); break;
            case ToKind::Gray85: settings.To = Gray(85); break;
            case ToKind::Gray100: settings.To = Gray(100); break;
            case ToKind::Colour: settings.To = {200, 30, 60}; break;
            case ToKind::Key:
                ASSERT_TRUE(key.has_value());
                settings.To = *key;
                break;
        }
        Image image(std::move(decoded.Picture));
        const std::uint64_t matches = CountMatches(image, settings);
        EXPECT_GT(matches, 0u);
        EditPicture(image, settings);
        const std::vector<std::uint8_t> written = EncodePng(*image.AsRaster(), decoded.Traits);
        const ReferencePng result = ReadWithLibpng(written);
        EXPECT_EQ(Difference(result, ReferencePass(source, settings)), "");
        EXPECT_EQ(result.ColorType, c.ColorType);
        EXPECT_EQ(result.BitDepth, c.BitDepth);
        EXPECT_EQ(result.Interlaced, source.Interlaced);
    }
}

// The count leaves out what cannot be seen: a FROM colour that only transparent pixels have
// matches nothing, and the picture is left as it is.
TEST(PngRecolorTest, TransparentPixelsAreNeitherCountedNorChanged) {
    const std::vector<std::uint8_t> bytes = ReadBytes((PngSuite() / "tbrn2c08.png").string());
    DecodedPng decoded = DecodePng(bytes);
    ASSERT_TRUE(decoded.Picture.Key.has_value());
    const KeyColor k = *decoded.Picture.Key;
    RecolorSettings settings;
    settings.From = {std::uint8_t(k.Red), std::uint8_t(k.Green), std::uint8_t(k.Blue)};
    settings.To = {1, 2, 3};
    Image image(std::move(decoded.Picture));
    EXPECT_EQ(CountMatches(image, settings), 0u);
    EditPicture(image, settings);
    EXPECT_EQ(Difference(ReadWithLibpng(EncodePng(*image.AsRaster(), decoded.Traits)), ReadWithLibpng(bytes)), "");
}

// Several pairs act at once on every layout: red and blue exchanged in 8- and 16-bit RGB, RGBA and
// a palette, the first pair a pixel matches deciding; a gray picture given a colour by a later
// pair changes its layout as for one pair.
TEST(PngRecolorTest, SeveralPairsActAtOnce) {
    const ColorRGB red{200, 0, 0}, blue{0, 0, 200}, gray{128, 128, 128};
    RecolorSettings settings{red, blue, 0, false, {{blue, red}, {red, gray}}};
    for (const auto& [layout, bits] : std::initializer_list<std::pair<PixelLayout, int>>{
             {PixelLayout::Rgb, 8}, {PixelLayout::Rgba, 8}, {PixelLayout::Rgb, 16}, {PixelLayout::Indexed, 8}}) {
        SCOPED_TRACE(int(layout) * 100 + bits);
        Raster raster = Raster::Uninitialized(layout, bits, 3, 1);
        const ColorRGB pixels[3] = {red, blue, {1, 2, 3}};
        const unsigned scale = bits == 16 ? 257 : 1;
        for (int x = 0; x < 3; ++x) {
            if (layout == PixelLayout::Indexed) {
                raster.Palette.push_back({pixels[x].Red, pixels[x].Green, pixels[x].Blue, 255});
                raster.SetSample(x, 0, 0, unsigned(x));
                continue;
            }
            raster.SetSample(x, 0, 0, pixels[x].Red * scale);
            raster.SetSample(x, 0, 1, pixels[x].Green * scale);
            raster.SetSample(x, 0, 2, pixels[x].Blue * scale);
            if (layout == PixelLayout::Rgba) raster.SetSample(x, 0, 3, 255);
        }
        Image image(std::move(raster));
        EXPECT_EQ(CountMatches(image, settings), 2u);
        EditPicture(image, settings);
        const Raster& done = *image.AsRaster();
        const auto colour = [&](int x) {
            if (done.Layout() == PixelLayout::Indexed) {
                const PaletteEntry& e = done.Palette[done.Sample(x, 0, 0)];
                return ColorRGB{e.Red, e.Green, e.Blue};
            }
            return ColorRGB{std::uint8_t(done.Sample(x, 0, 0) / scale), std::uint8_t(done.Sample(x, 0, 1) / scale),
                            std::uint8_t(done.Sample(x, 0, 2) / scale)};
        };
        EXPECT_EQ(colour(0), blue);
        EXPECT_EQ(colour(1), red);
        EXPECT_EQ(colour(2), (ColorRGB{1, 2, 3}));
    }
    // Gray, given a colour by the second pair only: it becomes a palette picture.
    Raster levels = Raster::Uninitialized(PixelLayout::Gray, 8, 2, 1);
    levels.SetSample(0, 0, 0, 10);
    levels.SetSample(1, 0, 0, 20);
    Image image(std::move(levels));
    const ColorRGB ten{10, 10, 10}, twenty{20, 20, 20};
    EditPicture(image, RecolorSettings{ten, twenty, 0, false, {{twenty, {5, 6, 7}}}});
    ASSERT_EQ(image.AsRaster()->Layout(), PixelLayout::Indexed);
    const PaletteEntry& first = image.AsRaster()->Palette[image.AsRaster()->Sample(0, 0, 0)];
    const PaletteEntry& second = image.AsRaster()->Palette[image.AsRaster()->Sample(1, 0, 0)];
    EXPECT_EQ((ColorRGB{first.Red, first.Green, first.Blue}), twenty);
    EXPECT_EQ((ColorRGB{second.Red, second.Green, second.Blue}), (ColorRGB{5, 6, 7}));
}

}  // namespace
}  // namespace vantrel
