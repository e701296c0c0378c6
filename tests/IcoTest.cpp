// Icon and cursor files: every image recoloured in its own coding, the rest of the file kept, and
// damaged directories refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Error.h"
#include "Ico.h"
#include "IcoSupport.h"
#include "PictureFile.h"
#include "Png.h"
#include "Recolor.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

using test::IconBitmap;
using test::IconEntry;
using test::IconPixel;

constexpr IconPixel kRed{255, 0, 0}, kGreen{0, 160, 0}, kWhite{255, 255, 255}, kBlue{0, 0, 255};
constexpr IconPixel kMaskedOut{0, 0, 0, 0, true};
constexpr BgrEntry kRedEntry{0, 0, 255};

bool IsRed(const IconPixel& p) { return p.Red == 255 && p.Green == 0 && p.Blue == 0; }

// A picture with red on its left half, green stripes and white on the right, and a diagonal
// pattern of masked-out pixels. 32-bit images have red in three opacities, one of them 0 with
// the mask bit clear; a 24-bit image has a red pixel under its mask.
IconBitmap Scene(int width, int height, unsigned bits) {
    IconBitmap image{width, height, bits, {}, {}};
    image.Pixels.resize(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            IconPixel p = x < width / 2 ? kRed : y % 4 == 0 ? kGreen : kWhite;
            if (bits == 32 && IsRed(p) && y % 3 == 0) p.Alpha = 128;
            if ((x + 2 * y) % 11 == 0) p = kMaskedOut;
            image.At(x, y) = p;
        }
    if (bits == 32) image.At(width - 1, 0) = {255, 0, 0, 0, false};
    if (bits == 24) image.At(1, height - 1) = {255, 0, 0, 255, true};
    if (bits == 1) {
        image.Table = {{0, 0, 0}, {255, 255, 255}};
        for (IconPixel& p : image.Pixels)
            if (!p.Masked) p = kWhite;
    } else if (bits <= 8) {
        image.Table = {{0, 0, 0}, kRedEntry, {0, 160, 0}, {255, 255, 255}};
        // The rest of the table: grays no pixel uses.
        for (std::size_t i = image.Table.size(); i < (std::size_t(1) << bits); ++i)
            image.Table.push_back({std::uint8_t(8 * i), std::uint8_t(8 * i), std::uint8_t(8 * i)});
    }
    return image;
}

// What each test expects of a bitmap image, as a change of its description.
using BitmapChange = std::function<void(IconBitmap&)>;

bool Visible(const IconBitmap& image, const IconPixel& p) {
    return image.Bits == 32 ? p.Alpha > 0 : !p.Masked;
}

void RedToBlue(IconBitmap& image) {
    for (IconPixel& p : image.Pixels)
        if (Visible(image, p) && IsRed(p)) p = {0, 0, 255, p.Alpha, p.Masked};
    for (BgrEntry& e : image.Table)
        if (e == kRedEntry) e = {255, 0, 0};
}

void RedToTransparent(IconBitmap& image) {
    for (IconPixel& p : image.Pixels) {
        if (!Visible(image, p) || !IsRed(p)) continue;
        if (image.Bits == 32) p = {p.Red, p.Green, p.Blue, 0, true};  // the colour is kept under alpha 0
        else p = kMaskedOut;                                           // black under the mask
    }
}

std::uint8_t Over(unsigned p, unsigned a, unsigned c) { return std::uint8_t((a * p + (255 - a) * c + 127) / 255); }

void FillWhite(IconBitmap& image) {
    for (IconPixel& p : image.Pixels) {
        if (image.Bits != 32) {
            if (p.Masked) p = kWhite;
            continue;
        }
        if (p.Alpha == 255) continue;
        p = {Over(p.Red, p.Alpha, 255), Over(p.Green, p.Alpha, 255), Over(p.Blue, p.Alpha, 255), 255,
             p.Alpha == 0 ? false : p.Masked};
    }
}

// A PNG image: RGBA with red in two opacities, or a palette.
std::vector<std::uint8_t> PngImage(int width, int height, bool palette, bool withRed) {
    PngTraits traits;
    if (palette) {
        Raster raster = Raster::Uninitialized(PixelLayout::Indexed, 8, width, height);
        raster.Palette = {{255, 255, 255, 255}, {255, 0, 0, 255}, {0, 0, 0, 0}};
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) raster.SetSample(x, y, 0, (x + y) % 7 == 0 ? 2u : (withRed && x < y) ? 1u : 0u);
        traits.ColorType = 3;
        return EncodePng(raster, traits);
    }
    Raster raster = Raster::Uninitialized(PixelLayout::Rgba, 8, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool red = withRed && x > y;
            const unsigned values[4] = {red ? 255u : 30u, red ? 0u : 90u, red ? 0u : 200u,
                                        (x + y) % 5 == 0 ? 0u : y % 2 ? 255u : 100u};
            for (int s = 0; s < 4; ++s) raster.SetSample(x, y, s, values[s]);
        }
    traits.ColorType = 6;
    return EncodePng(raster, traits);
}

// A PNG image as the engine recolours it on its own.
std::vector<std::uint8_t> RecolouredPng(const std::vector<std::uint8_t>& file, const RecolorSettings& settings) {
    DecodedPng decoded = DecodePng(file);
    Image image(std::move(decoded.Picture));
    EditPicture(image, settings);
    return EncodePng(*image.AsRaster(), decoded.Traits);
}

IconEntry PngEntry(int width, int height, std::vector<std::uint8_t> bytes) {
    IconEntry entry;
    entry.Width = std::uint8_t(width >= 256 ? 0 : width);
    entry.Height = std::uint8_t(height >= 256 ? 0 : height);
    entry.Bytes = std::move(bytes);
    return entry;
}

// The mixed file of the tests: bitmap images of every depth and PNG images, placed in the file in
// another order than the directory's, with bytes between and after them; a cursor has hot spots.
struct MixedIcon {
    std::vector<IconBitmap> Bitmaps;
    std::vector<std::vector<std::uint8_t>> Pngs;  // PNG entries: 48 x 48 RGBA, 20 x 20 without red, 256 x 256 palette
    std::uint16_t Type = 1;

    explicit MixedIcon(std::uint16_t type) : Type(type) {
        Bitmaps = {Scene(16, 16, 1), Scene(16, 16, 4), Scene(32, 32, 8), Scene(24, 24, 24), Scene(32, 32, 32)};
        Pngs = {PngImage(48, 48, false, true), PngImage(20, 20, false, false), PngImage(256, 256, true, true)};
    }

    std::vector<std::uint8_t> File() const { return FileOf(Bitmaps, Pngs); }

    std::vector<std::uint8_t> FileOf(const std::vector<IconBitmap>& bitmaps,
                                     const std::vector<std::vector<std::uint8_t>>& pngs) const {
        std::vector<IconEntry> entries;
        // Directory order: PNG 48, bitmaps, PNG 20, PNG 256.
        entries.push_back(PngEntry(48, 48, pngs[0]));
        for (const IconBitmap& b : bitmaps) entries.push_back(test::BitmapEntry(b));
        entries.push_back(PngEntry(20, 20, pngs[1]));
        entries.push_back(PngEntry(256, 256, pngs[2]));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (Type == 2) {
                entries[i].PlanesOrHotX = std::uint16_t(3 + i);
                entries[i].BitsOrHotY = std::uint16_t(11 - i);
            }
        }
        entries[3].GapBefore = {0xDE, 0xAD, 0xBE};
        return test::IconFile(Type, entries, {2, 0, 7, 1, 3, 4, 5, 6}, {'e', 'n', 'd'});
    }

    std::vector<std::uint8_t> Expected(const BitmapChange& change, const RecolorSettings& settings) const {
        std::vector<IconBitmap> bitmaps = Bitmaps;
        for (IconBitmap& b : bitmaps) change(b);
        std::vector<std::vector<std::uint8_t>> pngs = Pngs;
        pngs[0] = RecolouredPng(Pngs[0], settings);
        pngs[2] = RecolouredPng(Pngs[2], settings);
        // The PNG image without red keeps its bytes unless its transparency is filled.
        if (settings.Fill) pngs[1] = RecolouredPng(Pngs[1], settings);
        return FileOf(bitmaps, pngs);
    }
};

struct Written {
    std::vector<std::uint8_t> File;
    std::vector<std::string> Warnings;
    std::size_t Frames = 0;
};

// What a run writes for the file: read, recoloured and encoded as the batch does.
Written Recolour(const std::vector<std::uint8_t>& file, const RecolorSettings& settings, const std::string& name = "a.ico") {
    test::TempDir folder;
    test::WriteBytes(folder.File(name), file);
    LoadedPicture loaded = LoadPicture(folder.File(name));
    EXPECT_EQ(loaded.Traits.Kind, PictureKind::Ico);
    Written run;
    run.Frames = loaded.Picture.FrameCount();
    EditPicture(loaded.Picture, PixelSettings(loaded.Traits.Kind, settings, &run.Warnings), &run.Warnings);
    RecolorMetadata(loaded.Traits, settings);
    EncodedPicture encoded = EncodePicture(loaded.Picture, loaded.Traits);
    run.File = test::FileBytes(encoded);
    for (const std::string& w : encoded.Warnings) run.Warnings.push_back(w);
    return run;
}

// Where two files first differ, in words; empty when they are the same.
std::string Difference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
    const std::size_t n = std::min(got.size(), want.size());
    for (std::size_t i = 0; i < n; ++i)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + " is " + std::to_string(got[i]) + ", expected " + std::to_string(want[i]);
    if (got.size() != want.size())
        return "the file has " + std::to_string(got.size()) + " bytes, expected " + std::to_string(want.size());
    return "";
}

const RecolorSettings kRedToBlue{{255, 0, 0}, {0, 0, 255}, 0};

class IcoMixed : public testing::TestWithParam<std::uint16_t> {};

// Every image recoloured in its own coding: the written file is exactly the same description with
// red made blue (a table's red entry recoloured in place, 24- and 32-bit pixels in place, the
// masked red pixel and the red one at alpha 0 left), the PNG images as the PNG code writes them;
// the directory with its hot spots, the images' order in the file, the bytes between and after
// them, and the image with nothing to change stay byte for byte.
TEST_P(IcoMixed, RedBecomesBlueInEveryImage) {
    const MixedIcon icon(GetParam());
    const Written run = Recolour(icon.File(), kRedToBlue, GetParam() == 2 ? "a.CUR" : "a.ico");
    EXPECT_EQ(run.Frames, 8u);
    EXPECT_EQ(Difference(run.File, icon.Expected(RedToBlue, kRedToBlue)), "");
    EXPECT_TRUE(run.Warnings.empty());
}

// Transparency: 32-bit images take alpha 0 (and the mask bit), images without alpha the mask bit
// over black, PNG images as PNG files do.
TEST_P(IcoMixed, RedBecomesTransparent) {
    const MixedIcon icon(GetParam());
    RecolorSettings settings = kRedToBlue;
    settings.ToTransparent = true;
    const Written run = Recolour(icon.File(), settings);
    EXPECT_EQ(Difference(run.File, icon.Expected(RedToTransparent, settings)), "");
    EXPECT_TRUE(run.Warnings.empty());
}

// A fill makes every image opaque in its own coding: masked-out pixels take the fill and lose their
// mask bits, partly transparent 32-bit pixels are laid over it.
TEST_P(IcoMixed, FillMakesEveryImageOpaque) {
    const MixedIcon icon(GetParam());
    RecolorSettings settings;
    settings.Replaces = false;
    settings.Fill = ColorRGB{255, 255, 255};
    const Written run = Recolour(icon.File(), settings);
    EXPECT_EQ(Difference(run.File, icon.Expected(FillWhite, settings)), "");
}

INSTANTIATE_TEST_SUITE_P(IconAndCursor, IcoMixed, testing::Values(std::uint16_t(1), std::uint16_t(2)),
                         [](const testing::TestParamInfo<std::uint16_t>& param) {
                             return param.param == 1 ? std::string("Icon") : std::string("Cursor");
                         });

// The frames are the images in the directory's order, each of its own size and as it shows.
TEST(Ico, ImagesAreFramesInDirectoryOrder) {
    const MixedIcon icon(1);
    test::TempDir folder;
    test::WriteBytes(folder.File("a.ico"), icon.File());
    const LoadedPicture loaded = LoadPicture(folder.File("a.ico"));
    ASSERT_EQ(loaded.Picture.FrameCount(), 8u);
    const std::vector<std::pair<int, int>> sizes{{48, 48}, {16, 16}, {16, 16}, {32, 32},
                                                 {24, 24}, {32, 32}, {20, 20}, {256, 256}};
    EXPECT_EQ(loaded.Picture.Width(), 48);
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        const Raster& frame = loaded.Picture.LaterFrames[i - 1];
        EXPECT_EQ(std::make_pair(frame.Width(), frame.Height()), sizes[i]) << i;
    }
    // The 24-bit image: red shows, a masked-out pixel does not, whatever colour lies under it.
    const Raster& bitmap24 = loaded.Picture.LaterFrames[3];
    EXPECT_EQ(PixelColor(bitmap24, 0, 1), (Color16{65535, 0, 0, 65535}));
    EXPECT_EQ(PixelColor(bitmap24, 1, 23).Alpha, 0);
    EXPECT_EQ(PixelColor(bitmap24, 1, 23).Red, 65535);
    // The 32-bit image: its alpha.
    EXPECT_EQ(PixelColor(loaded.Picture.LaterFrames[4], 0, 3).Alpha, 128 * 257);
}

// A colour table whose red entry a masked-out pixel also uses keeps that entry (the pixel under
// the mask must not change): the visible red pixels move to an entry no pixel used.
TEST(Ico, MaskedPixelsKeepTheirEntry) {
    IconBitmap image = Scene(16, 16, 4);
    image.At(5, 5) = {255, 0, 0, 255, true};
    const std::vector<std::uint8_t> source = test::IconFile(1, {test::BitmapEntry(image)});
    const Written run = Recolour(source, kRedToBlue);

    IconBitmap expected = image;
    expected.Table[4] = {255, 0, 0};  // the first entry no pixel used
    for (IconPixel& p : expected.Pixels)
        if (!p.Masked && IsRed(p)) p = kBlue;
    EXPECT_EQ(Difference(run.File, test::IconFile(1, {test::BitmapEntry(expected)})), "");
    EXPECT_TRUE(run.Warnings.empty());
}

// A table with no entry left for a new colour: the pixels take the nearest colour it holds, and a
// warning names the image.
TEST(Ico, FullTableTakesTheNearestColourWithAWarning) {
    IconBitmap image{8, 8, 1, {{0, 0, 0}, {255, 255, 255}}, {}};
    image.Pixels.assign(64, kWhite);
    for (int i = 0; i < 8; ++i) image.At(i, i) = {0, 0, 0};
    image.At(7, 0) = {0, 0, 0, 0, true};  // black under the mask: entry 0 stays black
    const std::vector<std::uint8_t> source = test::IconFile(1, {test::BitmapEntry(image)});
    const Written run = Recolour(source, RecolorSettings{{0, 0, 0}, {200, 0, 0}, 0});
    EXPECT_EQ(Difference(run.File, source), "");  // black is nearer to the new colour than white
    ASSERT_EQ(run.Warnings.size(), 1u);
    EXPECT_EQ(run.Warnings[0], "Image 1 of the icon file: its colour table of 2 entries has no room for every "
                               "new colour; 8 pixels take the nearest colour it holds");
}

// A 32-bit image whose alpha bytes are all 0 shows by its mask: its alpha bytes stay 0.
TEST(Ico, ThirtyTwoBitsWithoutAlphaFollowTheMask) {
    IconBitmap image = Scene(8, 8, 32);
    for (IconPixel& p : image.Pixels) p.Alpha = 0;
    const std::vector<std::uint8_t> source = test::IconFile(1, {test::BitmapEntry(image)});
    const Written run = Recolour(source, kRedToBlue);
    IconBitmap expected = image;
    for (IconPixel& p : expected.Pixels)
        if (!p.Masked && IsRed(p)) p = {0, 0, 255, 0, false};
    EXPECT_EQ(Difference(run.File, test::IconFile(1, {test::BitmapEntry(expected)})), "");
}

// A 32-bit image whose every pixel is made transparent has all its alpha bytes 0, which readers
// take for alpha not in use: its mask bits are all set, so that it still shows nothing.
TEST(Ico, AnImageMadeWhollyTransparentIsMaskedOut) {
    IconBitmap image{4, 4, 32, {}, std::vector<IconPixel>(16, kRed)};
    image.At(0, 0) = {255, 0, 0, 0, false};
    const std::vector<std::uint8_t> source = test::IconFile(1, {test::BitmapEntry(image)});
    RecolorSettings settings = kRedToBlue;
    settings.ToTransparent = true;
    const Written run = Recolour(source, settings);
    IconBitmap expected = image;
    for (IconPixel& p : expected.Pixels) p = {255, 0, 0, 0, true};
    EXPECT_EQ(Difference(run.File, test::IconFile(1, {test::BitmapEntry(expected)})), "");
    const DecodedIco reread = DecodeIco(ByteBuffer(run.File.begin(), run.File.end()));
    EXPECT_EQ(PixelColor(*reread.Picture.AsRaster(), 0, 0).Alpha, 0);
}

// ---- Damaged files

// Two 16 x 16 images, a 24-bit bitmap and a PNG file, after the directory in order.
std::vector<std::uint8_t> TwoImages(std::uint16_t type = 1) {
    return test::IconFile(type, {test::BitmapEntry(Scene(16, 16, 24)), PngEntry(16, 16, PngImage(16, 16, false, true))});
}

constexpr std::size_t kEntry1 = 6, kEntry2 = 22, kImage1 = 38;

void Put32At(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

TEST(Ico, DamagedFilesAreRefusedInWords) {
    const std::vector<std::uint8_t> good = TwoImages();
    const std::uint32_t size1 = test::U32At(good, kEntry1 + 8);
    const std::uint32_t offset2 = test::U32At(good, kEntry2 + 12);
    struct Case {
        const char* Name;
        std::function<void(std::vector<std::uint8_t>&)> Damage;
        std::string Message;  // the whole message, or its start when it ends in "..."
    };
    const std::vector<Case> cases{
        {"too short", [](auto& f) { f.resize(5); }, "The file is not an icon or cursor file: it is too short"},
        {"reserved field", [](auto& f) { f[0] = 1; }, "The file is not an icon or cursor file: its header is not one"},
        {"type 3", [](auto& f) { f[2] = 3; }, "The file is not an icon or cursor file: its header is not one"},
        {"no images", [](auto& f) { f[4] = 0; }, "The icon file holds no images"},
        {"count beyond the file", [](auto& f) { f[4] = 0xFF; f[5] = 0xFF; },
         "The icon file is cut short: its directory lists 65535 images, but the file ends before the directory does"},
        {"offset past the end", [](auto& f) { Put32At(f, kEntry2 + 12, std::uint32_t(f.size() + 1)); },
         "Image 2 of the icon file lies outside the file..."},
        {"size past the end", [](auto& f) { Put32At(f, kEntry2 + 8, test::U32At(f, kEntry2 + 8) + 1); },
         "Image 2 of the icon file lies outside the file..."},
        {"offset and size wrap around", [](auto& f) {
             Put32At(f, kEntry1 + 12, 0xFFFFFF00u);
             Put32At(f, kEntry1 + 8, 0x200u);
         }, "Image 1 of the icon file lies outside the file..."},
        {"image inside the directory", [](auto& f) { Put32At(f, kEntry1 + 12, 30); },
         "Image 1 of the icon file lies inside the directory"},
        {"overlapping images", [=](auto& f) { Put32At(f, kEntry2 + 12, offset2 - 4); Put32At(f, kEntry2 + 8, test::U32At(f, kEntry2 + 8) + 4); },
         "Images 1 and 2 of the icon file overlap"},
        {"one image twice", [](auto& f) { std::copy_n(f.begin() + kEntry1 + 8, 8, f.begin() + kEntry2 + 8); },
         "Images 1 and 2 of the icon file overlap"},
        {"empty image", [](auto& f) { Put32At(f, kEntry2 + 8, 0); },
         "Image 2 of the icon file is empty: its directory entry gives it no bytes"},
        {"bitmap width disagrees", [](auto& f) { f[kEntry1] = 17; },
         "Image 1 of the icon file is 16 x 16 pixels, but the directory says 17 x 16"},
        {"PNG height disagrees", [](auto& f) { f[kEntry2 + 1] = 0; },
         "Image 2 of the icon file is 16 x 16 pixels, but the directory says 16 x 256"},
        {"bitmap shorter than its rows", [=](auto& f) { Put32At(f, kEntry1 + 8, size1 - 1); },
         "Image 1 of the icon file: its bitmap needs more bytes than the directory gives it"},
        {"bitmap of 16 bits", [](auto& f) { f[kImage1 + 14] = 16; },
         "Image 1 of the icon file: its bitmap has a depth other than 1, 4, 8, 24 or 32 bits a pixel"},
        {"compressed bitmap", [](auto& f) { f[kImage1 + 16] = 1; },
         "Image 1 of the icon file: its bitmap is compressed, which icon images never are"},
        {"core header", [](auto& f) { f[kImage1] = 12; },
         "Image 1 of the icon file: its bitmap header is not a Windows info header"},
        {"odd bitmap height", [](auto& f) { f[kImage1 + 8] = 33; },
         "Image 1 of the icon file: its bitmap header states a size an icon image cannot have"},
        {"bitmap of no pixels", [](auto& f) { f[kImage1 + 4] = 0; },
         "Image 1 of the icon file has no pixels: its header states a size of 0"},
        {"damaged PNG image", [=](auto& f) { f[offset2 + 40] ^= 0xFF; }, "Image 2 of the icon file: The PNG file..."},
        {"PNG image cut to its header", [](auto& f) { Put32At(f, kEntry2 + 8, 20); },
         "Image 2 of the icon file: its PNG file is cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::uint8_t> file = good;
        c.Damage(file);
        const std::string message = test::ErrorMessage([&] { (void)DecodeIco(ByteBuffer(file.begin(), file.end())); });
        if (c.Message.ends_with("...")) {
            EXPECT_TRUE(message.starts_with(c.Message.substr(0, c.Message.size() - 3))) << message;
        } else {
            EXPECT_EQ(message, c.Message);
        }
    }
    // A cursor file says so.
    std::vector<std::uint8_t> cursor = TwoImages(2);
    Put32At(cursor, kEntry2 + 12, kImage1);
    EXPECT_EQ(test::ErrorMessage([&] { (void)DecodeIco(ByteBuffer(cursor.begin(), cursor.end())); }),
              "Images 1 and 2 of the cursor file overlap");
}

// The pixel limit holds for all the images together, before any is decoded.
TEST(Ico, AllImagesTogetherStayWithinThePixelLimit) {
    const std::vector<std::uint8_t> file = TwoImages();
    const std::uint64_t saved = MaxPixels();
    SetMaxPixels(2 * 256);
    EXPECT_NO_THROW((void)DecodeIco(ByteBuffer(file.begin(), file.end())));
    SetMaxPixels(2 * 256 - 1);
    const std::string message = test::ErrorMessage([&] { (void)DecodeIco(ByteBuffer(file.begin(), file.end())); });
    SetMaxPixels(saved);
    EXPECT_EQ(message, "The images of the icon file hold 512 pixels together, more than the 511 pixels Vantrel can work on");
}

}  // namespace
}  // namespace vantrel
