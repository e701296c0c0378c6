// Writing a recoloured JPEG file with its untouched blocks kept: every block away from a change
// keeps its coefficients exactly, the changed pixels come out near the TO colour, and the file
// keeps its coding; pictures that cannot be done so are encoded whole, with a warning.
// Measured here (96 x 64, quality 90, a 28 x 16 logo recoloured): inside the changed area within
// 13 of TO with colour sampled at half resolution, 4 at full resolution, 1 for gray; at its edge up
// to 130 (a full re-encode: 103) at half resolution, 22 (47) at full resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "EditBitmap.h"
#include "Jpeg.h"
#include "JpegSupport.h"
#include "PictureFile.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

using test::Bytes;
using test::Coding;
using test::JpegCoefficients;

// A smooth picture, far from the logo's colour everywhere, with a flat "logo" rectangle in it.
Bitmap24 PhotoWithLogo(int width, int height, ColorRGB logo) {
    Bitmap24 picture(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) picture.SetPixel(x, y, {std::uint8_t(2 * x), std::uint8_t(100 + y), 128});
    for (int y = 20; y < 36; ++y)
        for (int x = 30; x < 58; ++x) picture.SetPixel(x, y, logo);
    return picture;
}

Bytes GraySamples(const Bitmap24& picture) {
    Bytes samples;
    for (int y = 0; y < picture.Height(); ++y)
        for (int x = 0; x < picture.Width(); ++x) samples.push_back(picture.Pixel(x, y).Green);
    return samples;
}

// Whether a pixel the block of component `c` at (bx, by) stands for differs between the pictures.
bool BlockTouched(const JpegCoefficients& file, std::size_t c, unsigned bx, unsigned by, const Bitmap24& before,
                  const Bitmap24& after) {
    const JpegCoefficients::Component& comp = file.Components[c];
    const int sx = file.MaxHSamp / comp.HSamp, sy = file.MaxVSamp / comp.VSamp;
    for (int y = int(by) * 8 * sy; y < std::min(int(by + 1) * 8 * sy, before.Height()); ++y)
        for (int x = int(bx) * 8 * sx; x < std::min(int(bx + 1) * 8 * sx, before.Width()); ++x)
            if (!(before.Pixel(x, y) == after.Pixel(x, y))) return true;
    return false;
}

struct Case {
    const char* name;
    Coding coding;
    bool gray = false;
    ColorRGB to{20, 160, 220};
    const char* fallback = nullptr;  // the reason given when the picture is encoded whole
    int maxError = 0;                // on each channel of a changed pixel, against TO
};

// Every picture is written with a quality of 30 given: blocks kept keep the source's own tables,
// and a picture encoded whole is encoded at the quality given, not at the default.
TEST(JpegKeepBlocks, UntouchedBlocksKeepTheirCoefficients) {
    constexpr int kQuality = 30;
    const ColorRGB logo{200, 30, 40};
    const Bitmap24 source = PhotoWithLogo(96, 64, logo);
    const Case cases[] = {
        {"4:2:0", {.quality = 90}, false, {20, 160, 220}, nullptr, 16},
        {"4:2:2", {.chroma422 = true, .quality = 90}, false, {20, 160, 220}, nullptr, 16},
        {"4:4:4", {.fullChroma = true, .quality = 90}, false, {20, 160, 220}, nullptr, 6},
        {"progressive", {.progressive = true, .quality = 90}, false, {20, 160, 220}, nullptr, 16},
        {"restart interval", {.restartInterval = 2, .quality = 90}, false, {20, 160, 220}, nullptr, 16},
        {"arithmetic coding", {.fullChroma = true, .arithmetic = true, .quality = 90}, false, {20, 160, 220}, nullptr, 6},
        {"gray with a gray TO", {.components = 1, .input = JCS_GRAYSCALE, .quality = 90}, true, {90, 90, 90}, nullptr, 2},
        {"gray with a coloured TO", {.components = 1, .input = JCS_GRAYSCALE, .quality = 90}, true, {20, 160, 220},
         "a gray picture cannot hold the new colour"},
        {"CMYK", {.components = 4, .input = JCS_CMYK, .quality = 90}, false, {20, 160, 220},
         "it is not coded in YCbCr, RGB or gray"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file;
        if (c.gray) {
            file = test::MakeJpeg(96, 64, GraySamples(source), c.coding);
        } else if (c.coding.components == 4) {
            Bytes cmyk;
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 96; ++x) {
                    const ColorRGB p = source.Pixel(x, y);
                    cmyk.insert(cmyk.end(), {p.Red, p.Green, p.Blue, 255});
                }
            file = test::MakeJpeg(96, 64, cmyk, c.coding);
        } else {
            file = test::ColorJpeg(source, c.coding);
        }
        const DecodedJpeg decoded = DecodeJpeg(file);
        Bitmap24 edited = decoded.Picture;
        RecolorSettings settings;
        settings.From = c.gray ? decoded.Picture.Pixel(40, 28) : logo;
        settings.To = c.to;
        settings.Tolerance = 30;
        EditBitmap(edited, settings);

        const KeptBlocksJpeg kept = EncodeJpegKeepingBlocks(edited, file, decoded.Traits, kQuality);
        if (c.fallback != nullptr) {
            ASSERT_EQ(kept.Warnings.size(), 1u);
            EXPECT_NE(kept.Warnings[0].find(c.fallback), std::string::npos) << kept.Warnings[0];
            const Bytes atQuality = EncodeJpeg(edited, decoded.Traits, kQuality);
            EXPECT_EQ(kept.File, atQuality);
            EXPECT_NE(atQuality, EncodeJpeg(edited, decoded.Traits));  // the default quality shows
            // The same through the run's way of writing a picture, with the source kept.
            PictureTraits traits;
            traits.Kind = PictureKind::Jpeg;
            traits.Jpeg = decoded.Traits;
            traits.SourceFile = std::make_shared<const ByteBuffer>(file.begin(), file.end());
            const EncodedPicture encoded =
                EncodePicture(edited, traits, {.Quality = kQuality, .KeepUntouchedJpegBlocks = true});
            EXPECT_EQ(test::FileBytes(encoded), atQuality);
            continue;
        }
        EXPECT_TRUE(kept.Warnings.empty());

        const JpegCoefficients before = test::ReadCoefficients(file);
        const JpegCoefficients after = test::ReadCoefficients(kept.File);
        EXPECT_EQ(after.Progressive, before.Progressive);
        EXPECT_EQ(after.Arithmetic, before.Arithmetic);
        EXPECT_EQ(after.RestartInterval, before.RestartInterval);
        EXPECT_EQ(after.Space, before.Space);
        ASSERT_EQ(after.Components.size(), before.Components.size());
        std::size_t blocks = 0, touched = 0, keptExactly = 0;
        for (std::size_t comp = 0; comp < before.Components.size(); ++comp) {
            const auto& b = before.Components[comp];
            const auto& a = after.Components[comp];
            ASSERT_EQ(a.Blocks.size(), b.Blocks.size());
            for (unsigned by = 0; by < b.HeightInBlocks; ++by)
                for (unsigned bx = 0; bx < b.WidthInBlocks; ++bx) {
                    const std::size_t i = by * b.WidthInBlocks + bx;
                    const bool same = a.Blocks[i] == b.Blocks[i];
                    ++blocks;
                    if (BlockTouched(before, comp, bx, by, decoded.Picture, edited)) {
                        ++touched;
                    } else {
                        EXPECT_TRUE(same) << "component " << comp << " block " << bx << "," << by;
                        keptExactly += same;
                    }
                }
        }
        EXPECT_EQ(kept.Blocks, blocks);
        EXPECT_EQ(kept.BlocksChanged, touched);
        EXPECT_GT(touched, 0u);
        EXPECT_GT(keptExactly, blocks / 2);

        // The changed pixels come out near TO: inside the changed area (two pixels or more from its
        // edge, where neither the sampling of colour nor the block's own rounding reaches across
        // to unchanged pixels) within `maxError` on each channel, and at its edge no further from
        // TO than encoding the whole picture anew gets them.
        const Bitmap24 written = DecodeJpeg(kept.File).Picture;
        const Bitmap24 anew = DecodeJpeg(EncodeJpeg(edited, decoded.Traits)).Picture;
        const auto changed = [&](int x, int y) {
            return x >= 0 && y >= 0 && x < 96 && y < 64 && !(decoded.Picture.Pixel(x, y) == edited.Pixel(x, y));
        };
        const auto distance = [&](const Bitmap24& picture, int x, int y) {
            const ColorRGB got = picture.Pixel(x, y);
            return std::max({std::abs(got.Red - c.to.Red), std::abs(got.Green - c.to.Green), std::abs(got.Blue - c.to.Blue)});
        };
        int inside = 0, edge = 0, edgeAnew = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 96; ++x) {
                if (!changed(x, y)) continue;
                bool interior = true;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx) interior = interior && changed(x + dx, y + dy);
                if (interior) {
                    inside = std::max(inside, distance(written, x, y));
                } else {
                    edge = std::max(edge, distance(written, x, y));
                    edgeAnew = std::max(edgeAnew, distance(anew, x, y));
                }
            }
        EXPECT_LE(inside, c.maxError);
        // Where colour is sampled at half resolution the edge's colour blends with the unchanged
        // neighbours' in both ways of writing, somewhat more when only the changed blocks move.
        EXPECT_LE(edge, edgeAnew + 32);
    }
}

// With nothing changed, the file's blocks are all kept: no generation is lost.
TEST(JpegKeepBlocks, AnUnchangedPictureKeepsEveryBlock) {
    const Bytes file = test::ColorJpeg(PhotoWithLogo(64, 48, {1, 2, 3}), {.quality = 80});
    const DecodedJpeg decoded = DecodeJpeg(file);
    const KeptBlocksJpeg kept = EncodeJpegKeepingBlocks(decoded.Picture, file, decoded.Traits);
    EXPECT_EQ(kept.BlocksChanged, 0u);
    const JpegCoefficients before = test::ReadCoefficients(file), after = test::ReadCoefficients(kept.File);
    for (std::size_t comp = 0; comp < before.Components.size(); ++comp)
        for (std::size_t i = 0; i < before.Components[comp].Blocks.size(); ++i)
            EXPECT_EQ(before.Components[comp].Blocks[i], after.Components[comp].Blocks[i]);
}

}  // namespace
}  // namespace vantrel
