// TIFF files through the whole path (read, recolour, write), the sources made and the results read
// by libtiff itself in the test (its RGBA reader, or the raw strips for 16-bit samples), never by
// the engine's reader: each layout and compression keeps its form and is recoloured as libtiff
// sees it; pages, tiles, alpha and tags are carried; broken files end in words with nothing written.

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Batch.h"
#include "PictureFile.h"
#include "Recolor.h"
#include "TestSupport.h"
#include "Tiff.h"
#include "TiffSupport.h"

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;
using namespace tifftest;

// A file of bytes opened with libtiff, closed when done.
class Opened {
public:
    // Writes the bytes to a temporary file and opens it for reading. tif_ stays null when libtiff
    // refuses the file, so callers check get() before use. dir_ is declared first, so the file
    // outlives the handle, which the destructor closes.
    explicit Opened(const Bytes& file) {
        WriteBytes(dir_.File("read.tif"), file);
        tif_ = TIFFOpen(dir_.File("read.tif").c_str(), "r");
    }
    ~Opened() {
        if (tif_) TIFFClose(tif_);
    }
    // A copy would close the same handle twice.
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    TIFF* get() const { return tif_; }

private:
    TempDir dir_;
    TIFF* tif_ = nullptr;
};

// Reads a tag, or libtiff's default for it, into a zeroed T. T must match the type libtiff hands
// out for that tag: uint16 for photometric, uint32 for width, float for resolution. v stays 0 when
// there is neither a value nor a default.
template <typename T>
T Tag(TIFF* tif, std::uint32_t tag) {
    T v{};
    TIFFGetFieldDefaulted(tif, tag, &v);
    return v;
}

// libtiff's RGBA reading of the current page, top row first (associated alpha as libtiff gives).
std::vector<std::uint32_t> Rgba(TIFF* tif) {
    // Each word follows libtiff's packing: red in the low byte, then green and blue, and alpha in
    // the top byte, the layout Packed copies. Reading oriented top-left puts pixel (x, y) at index
    // y * width + x. On failure the checks record it, and the zero-filled buffer is still
    // returned.
    const auto w = Tag<std::uint32_t>(tif, TIFFTAG_IMAGEWIDTH), h = Tag<std::uint32_t>(tif, TIFFTAG_IMAGELENGTH);
    std::vector<std::uint32_t> pixels(std::size_t(w) * h);
    char why[1024] = "";
    EXPECT_TRUE(TIFFRGBAImageOK(tif, why)) << why;
    EXPECT_TRUE(TIFFReadRGBAImageOriented(tif, w, h, pixels.data(), ORIENTATION_TOPLEFT, 0));
    return pixels;
}

// The raw samples of a page of contiguous 16-bit strips, as libtiff decodes them.
std::vector<std::uint16_t> Raw16(TIFF* tif) {
    // The buffer is sized for full strips, but the last strip can be shorter, so at totals the
    // bytes actually decoded and the resize trims the rest. Example: 40 x 24 RGB at 16 bits in
    // 8-row strips is 3 strips of 1920 bytes, 2880 samples.
    std::vector<std::uint16_t> samples(std::size_t(TIFFStripSize(tif)) / 2 * TIFFNumberOfStrips(tif));
    tmsize_t at = 0;
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        const tmsize_t got = TIFFReadEncodedStrip(tif, s, reinterpret_cast<std::uint8_t*>(samples.data()) + at, -1);
        EXPECT_GE(got, 0);
        at += got;
    }
    samples.resize(std::size_t(at) / 2);
    return samples;
}

// Builds a word in the same layout as Rgba's pixels; alpha defaults to opaque.
std::uint32_t Packed(ColorRGB c, std::uint32_t a = 255) {
    return std::uint32_t(c.Red) | std::uint32_t(c.Green) << 8 | std::uint32_t(c.Blue) << 16 | a << 24;
}

RecolorSettings Settings(ColorRGB from, ColorRGB to) {
    RecolorSettings s;
    s.From = from;
    s.To = to;
    return s;
}

struct Recoloured {
    Bytes File;
    std::vector<std::string> Warnings;
};

// Runs the engine's whole path on a temporary copy: load, edit with TIFF pixel settings, encode at
// the given quality, then write safely. Warnings are gathered in that order, starting with those
// from loading. An engine Error becomes a test failure and an empty file, which Opened then cannot
// open.
Recoloured Recolour(const Bytes& file, const RecolorSettings& settings, int quality = 90) try {
    TempDir dir;
    WriteBytes(dir.File("in.tif"), file);
    LoadedPicture loaded = LoadPicture(dir.File("in.tif"));
    EXPECT_EQ(loaded.Traits.Kind, PictureKind::Tiff);
    std::vector<std::string> warnings = loaded.Traits.Warnings;
    EditPicture(loaded.Picture, PixelSettings(PictureKind::Tiff, settings, &warnings), &warnings);
    EncodeOptions options;
    options.Quality = quality;
    const EncodedPicture encoded = EncodePicture(loaded.Picture, loaded.Traits, options);
    warnings.insert(warnings.end(), encoded.Warnings.begin(), encoded.Warnings.end());
    WriteFileSafely(dir.File("out.tif"), encoded.Chunks(), loaded.Traits.Source);
    return {ReadBytes(dir.File("out.tif")), warnings};
} catch (const Error& error) {
    ADD_FAILURE() << error.what() << " (" << error.Detail() << ")";
    return {};
}

// What libtiff's RGBA reading of the recoloured page must be: the source's, with every opaque
// pixel of the FROM colour made TO (a source's half-transparent pixels are never FROM).
std::vector<std::uint32_t> Expected(const std::vector<std::uint32_t>& source, ColorRGB from, ColorRGB to,
                                    int tolerance = 0) {
    // Only fully opaque pixels are replaced, by opaque to, and only when each channel is within
    // tolerance of from. With tolerance 24, (210, 35, 28) against (200, 40, 30) differs by 10, 5
    // and 2, so it is replaced.
    std::vector<std::uint32_t> want = source;
    const int f[3] = {from.Red, from.Green, from.Blue};
    for (std::uint32_t& p : want) {
        bool near = (p >> 24) == 255;
        for (int c = 0; c < 3; ++c) near = near && std::abs(int((p >> (8 * c)) & 255) - f[c]) <= tolerance;
        if (near) p = Packed(to);
    }
    return want;
}

// Returns an empty string when the readings are equal. Checked with EXPECT_EQ against "", a
// failure shows the first differing pixel as (i % width, i / width) with both values.
std::string FirstDifference(const std::vector<std::uint32_t>& got, const std::vector<std::uint32_t>& want, int width) {
    if (got.size() != want.size()) return "sizes differ";
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) {
            char text[128];
            std::snprintf(text, sizeof text, "pixel (%d, %d): %08x, not %08x", int(i % std::size_t(width)),
                          int(i / std::size_t(width)), got[i], want[i]);
            return text;
        }
    return "";
}

// The mean difference of the colour samples of two RGBA readings.
double MeanError(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    // Alpha is ignored, and b must hold at least as many pixels as a.
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (int shift = 0; shift < 24; shift += 8)
            sum += std::abs(int((a[i] >> shift) & 255) - int((b[i] >> shift) & 255));
    return sum / double(3 * a.size());
}

// ---- Each layout and compression

struct LayoutCase {
    const char* Name;
    PageShape Page;
};

// Each case is one page built by Shape at the default 40 x 24 size; its name becomes the test's
// suffix.
const LayoutCase kLayouts[] = {
    {"gray1_none", Shape(PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_NONE)},
    {"gray1_packbits_minwhite", Shape(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_PACKBITS)},
    {"gray1_ccitt_g3", Shape(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX3)},
    {"gray1_ccitt_g4", Shape(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX4)},
    {"gray1_ccitt_rle", Shape(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTRLE)},
    {"gray4_lzw", Shape(PHOTOMETRIC_MINISBLACK, 4, COMPRESSION_LZW)},
    {"gray8_none", Shape(PHOTOMETRIC_MINISBLACK, 8, COMPRESSION_NONE)},
    {"gray8_lzw_predictor", Shape(PHOTOMETRIC_MINISBLACK, 8, COMPRESSION_LZW, 0, PREDICTOR_HORIZONTAL)},
    {"gray8_deflate_minwhite", Shape(PHOTOMETRIC_MINISWHITE, 8, COMPRESSION_ADOBE_DEFLATE)},
    {"gray8_jpeg", Shape(PHOTOMETRIC_MINISBLACK, 8, COMPRESSION_JPEG)},
    {"gray16_lzw_predictor", Shape(PHOTOMETRIC_MINISBLACK, 16, COMPRESSION_LZW, 0, PREDICTOR_HORIZONTAL)},
    {"grayalpha8_deflate", Shape(PHOTOMETRIC_MINISBLACK, 8, COMPRESSION_ADOBE_DEFLATE, EXTRASAMPLE_UNASSALPHA)},
    {"rgb8_none", Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_NONE)},
    {"rgb8_lzw", Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW)},
    {"rgb8_lzw_predictor", Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, 0, PREDICTOR_HORIZONTAL)},
    {"rgb8_deflate_predictor", Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_ADOBE_DEFLATE, 0, PREDICTOR_HORIZONTAL)},
    {"rgb8_packbits", Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_PACKBITS)},
    {"rgb8_jpeg", Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_JPEG)},
    {"rgb8_tiles_lzw", Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, 0, PREDICTOR_NONE, true)},
    {"rgb8_planes_lzw",
     Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, 0, PREDICTOR_HORIZONTAL, false, PLANARCONFIG_SEPARATE)},
    {"rgb8_tiles_planes_deflate",
     Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_ADOBE_DEFLATE, 0, PREDICTOR_NONE, true, PLANARCONFIG_SEPARATE)},
    {"rgba8_unassociated_lzw", Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, EXTRASAMPLE_UNASSALPHA)},
    {"rgba8_associated_deflate", Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_ADOBE_DEFLATE, EXTRASAMPLE_ASSOCALPHA)},
    {"rgba8_associated_tiles", Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, EXTRASAMPLE_ASSOCALPHA, PREDICTOR_NONE, true)},
    {"rgb16_deflate_predictor", Shape(PHOTOMETRIC_RGB, 16, COMPRESSION_ADOBE_DEFLATE, 0, PREDICTOR_HORIZONTAL)},
    {"rgba16_unassociated_lzw", Shape(PHOTOMETRIC_RGB, 16, COMPRESSION_LZW, EXTRASAMPLE_UNASSALPHA)},
    {"rgba16_associated_none", Shape(PHOTOMETRIC_RGB, 16, COMPRESSION_NONE, EXTRASAMPLE_ASSOCALPHA)},
    {"palette8_lzw", Shape(PHOTOMETRIC_PALETTE, 8, COMPRESSION_LZW)},
    {"palette4_packbits", Shape(PHOTOMETRIC_PALETTE, 4, COMPRESSION_PACKBITS)},
    {"palette2_none_tiles", Shape(PHOTOMETRIC_PALETTE, 2, COMPRESSION_NONE, 0, PREDICTOR_NONE, true)},
};

class TiffLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(TiffLayouts, KeepTheirFormAndAreRecolouredAsLibtiffReadsThem) {
    const PageShape& s = GetParam().Page;
    const Bytes source = MakeTiff({s});
    // JPEG blurs the FROM block a little: the tolerance takes it in whole.
    const int tolerance = s.Compression == COMPRESSION_JPEG ? 24 : 0;
    // From() and To() pick the pair that suits the page: black to white at 1 bit, the gray pair
    // for gray pages, kFrom to kTo otherwise.
    RecolorSettings settings = Settings(s.From(), s.To());
    settings.Tolerance = std::uint8_t(tolerance);
    const Recoloured out = Recolour(source, settings);
    // Each of these layouts is expected back in its own form, so no warning may arise.
    EXPECT_TRUE(out.Warnings.empty()) << out.Warnings.front();
    const Opened before(source), after(out.File);
    ASSERT_NE(after.get(), nullptr);
    TIFF* a = after.get();
    TIFF* b = before.get();
    // Tags are read with defaults, so an absent tag such as the predictor compares as libtiff's
    // default on both sides.
    for (std::uint32_t tag : {TIFFTAG_COMPRESSION, TIFFTAG_PHOTOMETRIC, TIFFTAG_BITSPERSAMPLE, TIFFTAG_SAMPLESPERPIXEL,
                              TIFFTAG_PLANARCONFIG, TIFFTAG_PREDICTOR})
        EXPECT_EQ(Tag<std::uint16_t>(a, tag), Tag<std::uint16_t>(b, tag)) << "tag " << tag;
    EXPECT_EQ(TIFFIsTiled(a), TIFFIsTiled(b));
    if (s.Tiled) EXPECT_EQ(Tag<std::uint32_t>(a, TIFFTAG_TILEWIDTH), 16u);
    else EXPECT_EQ(Tag<std::uint32_t>(a, TIFFTAG_ROWSPERSTRIP), s.RowsPerStrip);
    // The single extra sample must keep its kind, associated or unassociated.
    if (s.Extra) {
        std::uint16_t count = 0;
        std::uint16_t* kinds = nullptr;
        ASSERT_TRUE(TIFFGetField(a, TIFFTAG_EXTRASAMPLES, &count, &kinds));
        ASSERT_EQ(count, 1);
        EXPECT_EQ(kinds[0], s.Extra);
    }
    // 16-bit samples are compared raw, because libtiff's RGBA reading keeps only 8 bits of each.
    if (s.Bits == 16) {
        // Every sample checked as libtiff decodes it: FROM x 257 becomes TO x 257 where alpha is not 0.
        std::vector<std::uint16_t> want = Raw16(b);
        const std::size_t n = std::size_t(s.Samples());
        const std::uint16_t from[3] = {std::uint16_t(257 * kFrom.Red), std::uint16_t(257 * kFrom.Green),
                                       std::uint16_t(257 * kFrom.Blue)};
        // Steps one pixel of n samples at a time. Gray pages replace the gray FROM level in the
        // first sample. Colour pages skip pixels with alpha 0, whose hidden FROM must stay.
        for (std::size_t i = 0; i + n <= want.size(); i += n) {
            // Associated alpha leaves the loop on its first step and falls through to the RGBA
            // comparison below.
            if (s.Extra == EXTRASAMPLE_ASSOCALPHA) break;  // checked through RGBA below
            if (s.Gray()) {
                if (want[i] == 257 * kGrayFrom.Red) want[i] = std::uint16_t(257 * kGrayTo.Red);
                continue;
            }
            if (n == 4 && want[i + 3] == 0) continue;
            if (want[i] == from[0] && want[i + 1] == from[1] && want[i + 2] == from[2]) {
                want[i] = std::uint16_t(257 * kTo.Red);
                want[i + 1] = std::uint16_t(257 * kTo.Green);
                want[i + 2] = std::uint16_t(257 * kTo.Blue);
            }
        }
        if (s.Extra != EXTRASAMPLE_ASSOCALPHA) {
            EXPECT_EQ(Raw16(a), want);
            return;
        }
    }
    // Both sides go through libtiff's RGBA reading: the result directly, and the expectation
    // through the source's reading, not through Meant.
    const std::vector<std::uint32_t> got = Rgba(a), want = Expected(Rgba(b), s.From(), s.To(), tolerance);
    if (s.Compression == COMPRESSION_JPEG) {
        // Within what libtiff's own JPEG coding of the source lost, with room for a second generation.
        std::vector<std::uint32_t> meant;
        // Builds the pixels as meant, at 8 bits. Gray pages repeat their one sample in all three
        // channels, and alpha is left opaque.
        for (int y = 0; y < s.Height; ++y)
            for (int x = 0; x < s.Width; ++x) {
                const std::vector<unsigned> v = Meant(s, x, y);
                const auto c = [&](std::size_t i) { return std::uint8_t(v[s.Gray() ? 0 : i]); };
                meant.push_back(Packed({c(0), c(1), c(2)}));
            }
        // firstGeneration measures what libtiff's own JPEG coding of the source lost. The result
        // may lose on average up to twice that plus one level.
        const double firstGeneration = MeanError(Rgba(b), meant);
        EXPECT_LT(MeanError(got, want), 2 * firstGeneration + 1.0) << "libtiff alone: " << firstGeneration;
        // (Width / 4, Height / 4), which is (10, 6) on the default page, lies inside the FROM
        // block, so it must come out close to TO.
        const std::uint32_t centre = got[std::size_t(s.Height / 4) * std::size_t(s.Width) + std::size_t(s.Width / 4)];
        EXPECT_LT(MeanError({centre}, {Packed(s.To())}), 6.0);
    } else {
        EXPECT_EQ(FirstDifference(got, want, s.Width), "");
    }
}

// Names each instance after its case, for example
// Cases/TiffLayouts.KeepTheirFormAndAreRecolouredAsLibtiffReadsThem/rgb8_jpeg.
INSTANTIATE_TEST_SUITE_P(Cases, TiffLayouts, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<LayoutCase>& p) { return std::string(p.param.Name); });

// ---- Pages, tags, byte order

TEST(TiffTest, EveryPageIsRecolouredInOrderWithItsOwnLayoutAndTags) {
    // Three pages of different layouts and sizes: 40 x 24 RGB, a 33 x 17 palette page, and 50 x 24
    // tiled with alpha.
    std::vector<PageShape> pages{Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, 0, PREDICTOR_HORIZONTAL),
                                Shape(PHOTOMETRIC_PALETTE, 8, COMPRESSION_PACKBITS),
                                Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_ADOBE_DEFLATE, EXTRASAMPLE_UNASSALPHA, PREDICTOR_NONE, true)};
    pages[1].Width = 33;
    pages[1].Height = 17;
    pages[2].Width = 50;
    for (std::size_t i = 0; i < pages.size(); ++i)
        pages[i].Tags = [i](TIFF* tif) {
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, int(i), 3);
            TIFFSetField(tif, TIFFTAG_PAGENAME, ("page " + std::to_string(i + 1)).c_str());
        };
    const Bytes source = MakeTiff(pages);
    const Recoloured out = Recolour(source, Settings(kFrom, kTo));
    const Opened before(source), after(out.File);
    ASSERT_NE(after.get(), nullptr);
    // The result must hold three directories in the source's order, checked by selecting the same
    // directory in both files.
    ASSERT_EQ(TIFFNumberOfDirectories(after.get()), 3);
    for (tdir_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        ASSERT_TRUE(TIFFSetDirectory(after.get(), i));
        ASSERT_TRUE(TIFFSetDirectory(before.get(), i));
        EXPECT_EQ(Tag<std::uint32_t>(after.get(), TIFFTAG_IMAGEWIDTH), std::uint32_t(pages[i].Width));
        EXPECT_EQ(Tag<std::uint16_t>(after.get(), TIFFTAG_COMPRESSION), pages[i].Compression);
        EXPECT_EQ(Tag<std::uint16_t>(after.get(), TIFFTAG_PHOTOMETRIC), pages[i].Photometric);
        EXPECT_EQ(TIFFIsTiled(after.get()) != 0, pages[i].Tiled);
        char* name = nullptr;
        ASSERT_TRUE(TIFFGetField(after.get(), TIFFTAG_PAGENAME, &name));
        EXPECT_EQ(std::string(name), "page " + std::to_string(i + 1));
        std::uint16_t number = 0, total = 0;
        ASSERT_TRUE(TIFFGetField(after.get(), TIFFTAG_PAGENUMBER, &number, &total));
        EXPECT_EQ(number, i);
        EXPECT_EQ(total, 3);
        EXPECT_EQ(Tag<std::uint32_t>(after.get(), TIFFTAG_SUBFILETYPE), std::uint32_t(FILETYPE_PAGE));
        EXPECT_EQ(FirstDifference(Rgba(after.get()), Expected(Rgba(before.get()), kFrom, kTo), pages[i].Width), "");
    }
}

TEST(TiffTest, ResolutionProfileMetadataAndBaselineTagsAreCarried) {
    // A 132-byte profile of filler with "RGB " at offset 16, the colour-space field of an ICC
    // header. The test checks only that the bytes come back unchanged.
    std::vector<std::uint8_t> icc(132, 7);
    std::memcpy(&icc[16], "RGB ", 4);
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    const std::vector<std::uint8_t> iptc{0x1c, 0x02, 0x00, 0x00, 0x04, 'A', 'B', 'C'};
    const std::vector<std::uint8_t> photoshop{'8', 'B', 'I', 'M', 4, 4, 0, 0};
    PageShape s = Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW);
    s.Tags = [&](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 150.0);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(icc.size()), icc.data());
        TIFFSetField(tif, TIFFTAG_XMLPACKET, std::uint32_t(xmp.size()), xmp.data());
        TIFFSetField(tif, TIFFTAG_RICHTIFFIPTC, std::uint32_t(iptc.size()), iptc.data());
        TIFFSetField(tif, TIFFTAG_PHOTOSHOP, std::uint32_t(photoshop.size()), photoshop.data());
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "a scan");
        TIFFSetField(tif, TIFFTAG_MAKE, "Maker");
        TIFFSetField(tif, TIFFTAG_MODEL, "Model 1");
        TIFFSetField(tif, TIFFTAG_SOFTWARE, "scanner 2.0");
        TIFFSetField(tif, TIFFTAG_DATETIME, "2024:01:02 03:04:05");
        TIFFSetField(tif, TIFFTAG_ARTIST, "someone");
        TIFFSetField(tif, TIFFTAG_COPYRIGHT, "(c) someone");
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_BOTRIGHT);
    };
    // Writes the same page little-endian, big-endian, as BigTIFF and as big-endian BigTIFF. The
    // letters b and 8 in the mode give the byte order and format the result must keep.
    for (const char* mode : {"wl", "wb", "w8", "wb8"}) {
        SCOPED_TRACE(mode);
        const Bytes source = MakeTiff({s}, mode);
        const Recoloured out = Recolour(source, Settings(kFrom, kTo));
        const Opened after(out.File);
        TIFF* a = after.get();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(TIFFIsBigTIFF(a) != 0, std::strchr(mode, '8') != nullptr);
        EXPECT_EQ(TIFFIsBigEndian(a) != 0, std::strchr(mode, 'b') != nullptr);
        // libtiff hands resolution out as a float, and 300 and 150 are exact in float, so plain
        // equality holds.
        EXPECT_EQ(Tag<float>(a, TIFFTAG_XRESOLUTION), 300.0f);
        EXPECT_EQ(Tag<float>(a, TIFFTAG_YRESOLUTION), 150.0f);
        EXPECT_EQ(Tag<std::uint16_t>(a, TIFFTAG_RESOLUTIONUNIT), RESUNIT_CENTIMETER);
        EXPECT_EQ(Tag<std::uint16_t>(a, TIFFTAG_ORIENTATION), ORIENTATION_BOTRIGHT);
        std::uint32_t count = 0;
        void* data = nullptr;
        // Binary tags come back as a count and a pointer into libtiff's storage, and each is
        // copied before the next call reuses count and data.
        ASSERT_TRUE(TIFFGetField(a, TIFFTAG_ICCPROFILE, &count, &data));
        EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + count), icc);
        ASSERT_TRUE(TIFFGetField(a, TIFFTAG_XMLPACKET, &count, &data));
        EXPECT_EQ(std::string(static_cast<char*>(data), count), xmp);
        ASSERT_TRUE(TIFFGetField(a, TIFFTAG_RICHTIFFIPTC, &count, &data));
        EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + count), iptc);
        ASSERT_TRUE(TIFFGetField(a, TIFFTAG_PHOTOSHOP, &count, &data));
        EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + count), photoshop);
        const std::pair<std::uint32_t, const char*> texts[] = {
            {TIFFTAG_IMAGEDESCRIPTION, "a scan"}, {TIFFTAG_MAKE, "Maker"},   {TIFFTAG_MODEL, "Model 1"},
            {TIFFTAG_SOFTWARE, "scanner 2.0"},     {TIFFTAG_DATETIME, "2024:01:02 03:04:05"},
            {TIFFTAG_ARTIST, "someone"},            {TIFFTAG_COPYRIGHT, "(c) someone"}};
        for (const auto& [tag, text] : texts) {
            char* got = nullptr;
            ASSERT_TRUE(TIFFGetField(a, tag, &got)) << "tag " << tag;
            EXPECT_STREQ(got, text);
        }
    }
}

TEST(TiffTest, TheExifDirectoryIsCarried) {
    TempDir dir;
    const std::string path = dir.File("exif.tif");
    {
        // Writes the EXIF directory first and keeps its offset. It then frees that directory and
        // starts the main one, which points to it through TIFFTAG_EXIFIFD. The offset is known
        // only once the custom directory is written.
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        ASSERT_EQ(TIFFCreateEXIFDirectory(tif), 0);  // 0: done
        TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, "2023:05:06 07:08:09");
        TIFFSetField(tif, EXIFTAG_EXPOSURETIME, 0.0125);
        TIFFSetField(tif, EXIFTAG_ISOSPEEDRATINGS, 1, std::vector<std::uint16_t>{400}.data());
        std::uint64_t offset = 0;
        ASSERT_TRUE(TIFFWriteCustomDirectory(tif, &offset));
        TIFFFreeDirectory(tif);
        ASSERT_EQ(TIFFCreateDirectory(tif), 0);
        PageShape s = Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW);
        // Captures the offset by value, so the lambda still holds it when WritePage runs.
        s.Tags = [offset](TIFF* t) { TIFFSetField(t, TIFFTAG_EXIFIFD, offset); };
        WritePage(tif, s);
        TIFFClose(tif);
    }
    const Recoloured out = Recolour(ReadBytes(path), Settings(kFrom, kTo));
    const Opened after(out.File);
    ASSERT_NE(after.get(), nullptr);
    toff_t offset = 0;
    // Follows the pointer in the result; TIFFReadEXIFDirectory makes the EXIF directory current,
    // so the reads below see its fields.
    ASSERT_TRUE(TIFFGetField(after.get(), TIFFTAG_EXIFIFD, &offset));
    ASSERT_TRUE(TIFFReadEXIFDirectory(after.get(), offset));
    char* when = nullptr;
    ASSERT_TRUE(TIFFGetField(after.get(), EXIFTAG_DATETIMEORIGINAL, &when));
    EXPECT_STREQ(when, "2023:05:06 07:08:09");
    // libtiff hands a rational over as a float or a double, as its field says.
    const TIFFField* field = TIFFFieldWithTag(after.get(), EXIFTAG_EXPOSURETIME);
    ASSERT_NE(field, nullptr);
    double exposure = 0;
    float narrow = 0;
    // A set size of 4 bytes means libtiff fills a float; otherwise it fills a double.
    if (TIFFFieldSetGetSize(field) == 4) {
        ASSERT_TRUE(TIFFGetField(after.get(), EXIFTAG_EXPOSURETIME, &narrow));
        exposure = narrow;
    } else {
        ASSERT_TRUE(TIFFGetField(after.get(), EXIFTAG_EXPOSURETIME, &exposure));
    }
    EXPECT_NEAR(exposure, 0.0125, 1e-6);
    std::uint16_t count = 0;
    std::uint16_t* iso = nullptr;
    ASSERT_TRUE(TIFFGetField(after.get(), EXIFTAG_ISOSPEEDRATINGS, &count, &iso));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(iso[0], 400);
}

// ---- Layouts that change

TEST(TiffTest, AOneBitPageGivenAColourBecomesAPaletteAndSaysWhyItLeavesCcitt) {
    // Turning black into a colour cannot stay 1-bit. The page must come back as an LZW palette
    // page with exactly one warning, and that warning names the change.
    const Bytes source = MakeTiff({Shape(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX4)});
    const Recoloured out = Recolour(source, Settings({0, 0, 0}, kTo));
    ASSERT_EQ(out.Warnings.size(), 1u);
    EXPECT_NE(out.Warnings[0].find("LZW, not CCITT"), std::string::npos) << out.Warnings[0];
    const Opened before(source), after(out.File);
    ASSERT_NE(after.get(), nullptr);
    EXPECT_EQ(Tag<std::uint16_t>(after.get(), TIFFTAG_PHOTOMETRIC), PHOTOMETRIC_PALETTE);
    EXPECT_EQ(Tag<std::uint16_t>(after.get(), TIFFTAG_COMPRESSION), COMPRESSION_LZW);
    // 40 is the page's default width.
    EXPECT_EQ(FirstDifference(Rgba(after.get()), Expected(Rgba(before.get()), {0, 0, 0}, kTo), 40), "");
}

TEST(TiffTest, TransparentToAddsAnAlphaChannelAndJpegPagesTurnToDeflate) {
    // ToTransparent makes FROM pixels transparent instead of recolouring them, so pages without
    // alpha must gain a fourth sample.
    RecolorSettings settings = Settings(kFrom, kTo);
    settings.ToTransparent = true;
    // The JPEG page must come back as Deflate with one warning; the LZW page stays LZW and warns
    // of nothing.
    for (const std::uint16_t compression : {std::uint16_t(COMPRESSION_LZW), std::uint16_t(COMPRESSION_JPEG)}) {
        SCOPED_TRACE(compression);
        PageShape s = Shape(PHOTOMETRIC_RGB, 8, compression);
        const Bytes source = MakeTiff({s});
        settings.Tolerance = compression == COMPRESSION_JPEG ? 24 : 0;  // JPEG blurs the block a little
        const Recoloured out = Recolour(source, settings);
        const Opened before(source), after(out.File);
        ASSERT_NE(after.get(), nullptr);
        EXPECT_EQ(Tag<std::uint16_t>(after.get(), TIFFTAG_SAMPLESPERPIXEL), 4);
        EXPECT_EQ(Tag<std::uint16_t>(after.get(), TIFFTAG_COMPRESSION),
                  compression == COMPRESSION_JPEG ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_LZW);
        EXPECT_EQ(out.Warnings.size(), compression == COMPRESSION_JPEG ? 1u : 0u);
        const std::vector<std::uint32_t> got = Rgba(after.get()), was = Rgba(before.get());
        std::size_t transparent = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Only the LZW page is checked pixel by pixel: each pixel that read as FROM must read
            // as all zero, and every other pixel stays unchanged.
            const bool from = was[i] == Packed(kFrom);
            if (compression == COMPRESSION_LZW) {
                EXPECT_EQ(got[i], from ? 0u : was[i]) << i;
            }
            transparent += (got[i] >> 24) == 0;
        }
        // 240 is the 20 x 12 FROM block. The JPEG page, whose block is blurred, is held only to
        // 200.
        EXPECT_GE(transparent, compression == COMPRESSION_JPEG ? std::size_t(200) : std::size_t(20 * 12));
    }
}

TEST(TiffTest, FlattenDropsTheAlphaChannel) {
    RecolorSettings fill;
    // With Replaces off, the white Fill lays the picture over white, so the result must lose alpha
    // and keep three samples.
    fill.Replaces = false;
    fill.Fill = ColorRGB{255, 255, 255};
    const Bytes source = MakeTiff({Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, EXTRASAMPLE_UNASSALPHA)});
    const Recoloured out = Recolour(source, fill);
    const Opened before(source), after(out.File);
    ASSERT_NE(after.get(), nullptr);
    EXPECT_EQ(Tag<std::uint16_t>(after.get(), TIFFTAG_SAMPLESPERPIXEL), 3);
    const std::vector<std::uint32_t> got = Rgba(after.get()), was = Rgba(before.get());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // a is the source's alpha. A fully transparent pixel reads as 0 in every channel, so it
        // must come out 255, white.
        const std::uint32_t a = was[i] >> 24;
        for (int shift = 0; shift < 24; shift += 8) {
            // libtiff's reading multiplies alpha in; white behind adds 255 - a.
            const int want = int((was[i] >> shift) & 255) + int(255 - a);
            // One level of room for rounding in the blend.
            EXPECT_NEAR(int((got[i] >> shift) & 255), want, 1) << i;
        }
        EXPECT_EQ(got[i] >> 24, 255u);
    }
}

// Several pairs act at once, and --except turns every other visible colour into TO, as for PNG.
TEST(TiffTest, SeveralPairsAndExceptWorkAsForOtherFormats) {
    // Unassociated alpha, so the source has transparent and half-transparent pixels as well as
    // opaque ones.
    const PageShape s = Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, EXTRASAMPLE_UNASSALPHA);
    const Bytes source = MakeTiff({s});
    const Opened before(source);
    ASSERT_NE(before.get(), nullptr);
    const std::vector<std::uint32_t> was = Rgba(before.get());
    // Pixel (30, 0) is opaque, since y % 5 != 4 and 30 % 7 != 6, and it lies outside the block;
    // Meant gives it (134, 90, 150).
    const ColorRGB gradient{std::uint8_t(was[std::size_t(30)] & 255), std::uint8_t((was[std::size_t(30)] >> 8) & 255),
                            std::uint8_t((was[std::size_t(30)] >> 16) & 255)};  // pixel (30, 0), opaque

    RecolorSettings swap = Settings(kFrom, kTo);
    // Both pairs act at once: FROM pixels must become TO, and gradient pixels become FROM without
    // going on to TO.
    swap.MorePairs = {ColorPair{gradient, kFrom}};
    const Recoloured swapped = Recolour(source, swap);
    const Opened afterSwap(swapped.File);
    ASSERT_NE(afterSwap.get(), nullptr);
    std::vector<std::uint32_t> want = was;
    for (std::uint32_t& p : want)
        if (p == Packed(kFrom)) p = Packed(kTo);
        else if (p == Packed(gradient)) p = Packed(kFrom);
    EXPECT_EQ(FirstDifference(Rgba(afterSwap.get()), want, s.Width), "");

    RecolorSettings except = Settings(kFrom, kTo);
    // With Except, each opaque pixel that isn't FROM must become TO. Transparent and FROM pixels
    // stay as they were, and half-transparent ones are not checked.
    except.Except = true;
    const Recoloured excepted = Recolour(source, except);
    const Opened afterExcept(excepted.File);
    ASSERT_NE(afterExcept.get(), nullptr);
    const std::vector<std::uint32_t> got = Rgba(afterExcept.get());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::uint32_t a = was[i] >> 24;
        if (a == 0 || was[i] == Packed(kFrom)) {
            EXPECT_EQ(got[i], was[i]) << i;
        } else if (a == 255) {
            EXPECT_EQ(got[i], Packed(kTo)) << i;
        }
    }
}

// ---- Broken and refused files

TEST(TiffTest, DamagedFilesFailInWordsAndNothingIsWritten) {
    const Bytes good = MakeTiff({Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW), Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW)});
    Bytes badOffset = good;
    // Bytes 4 to 7 of a TIFF header hold the first directory's offset. The value written points
    // beyond the end of this small file in either byte order.
    badOffset[4] = 0xF0;  // the first directory beyond the end
    badOffset[5] = 0xFF;
    badOffset[6] = 0xFF;
    badOffset[7] = 0x0F;
    Bytes garbled = good;
    // Flips bits in every third byte after the first 16, so the header stays intact and libtiff
    // reaches the damaged data.
    for (std::size_t i = 16; i < garbled.size(); i += 3) garbled[i] ^= 0x5A;
    struct Case {
        const char* Name;
        Bytes File;
        const char* Message;
    };
    // Each damaged file must fail with TiffDamaged; a file that doesn't start as TIFF fails with
    // NotTiff.
    const Case cases[] = {
        {"cut short", Bytes(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2)), msg::TiffDamaged},
        {"cut inside the header", Bytes(good.begin(), good.begin() + 6), msg::TiffDamaged},
        {"directory beyond the end", badOffset, msg::TiffDamaged},
        {"garbled", garbled, msg::TiffDamaged},
        {"not a TIFF file", Bytes{'B', 'M', 0, 0, 0, 0}, msg::NotTiff},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir.File("broken.tif");
        WriteBytes(path, c.File);
        std::string message;
        BatchOptions options;
        // KeepGoing makes the batch report the failure through OnFailure, which captures the
        // message for an exact comparison.
        options.KeepGoing = true;
        options.OnFailure = [&](std::size_t, const std::string&, const Error& error) { message = error.what(); };
        const BatchResult result = RunBatch({path}, [] { return Settings(kFrom, kTo); }, options);
        EXPECT_EQ(result.Failed, 1u);
        EXPECT_EQ(message, c.Message);
        // Nothing may be written: no edited_ output appears, and the source stays byte for byte as
        // it was.
        EXPECT_FALSE(std::filesystem::exists(dir.File("edited_broken.tif")));
        EXPECT_EQ(ReadBytes(path), c.File);
    }
}

TEST(TiffTest, CmykAndLabAreRefusedInWords) {
    // The page is written as RGB with one extra sample, so it has four samples per pixel. The Tags
    // hook then relabels it as separated (CMYK) and clears the extra samples, so all four are read
    // as inks.
    PageShape cmyk = Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_NONE, EXTRASAMPLE_UNASSALPHA);
    cmyk.Tags = [](TIFF* tif) {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 0, nullptr);
    };
    PageShape lab = Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_NONE);
    // Lab relabels a three-sample RGB page.
    lab.Tags = [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CIELAB); };
    EXPECT_EQ(test::ErrorMessage([&] { DecodeTiff(MakeTiff({cmyk})); }), msg::TiffCmyk);
    EXPECT_EQ(test::ErrorMessage([&] { DecodeTiff(MakeTiff({lab})); }), msg::TiffLab);
}

// Sets the decoder's pixel limit for one scope and restores kMaxPixels in the destructor, so a
// failed check cannot leave other tests limited.
struct PixelLimit {
    explicit PixelLimit(std::uint64_t pixels) { SetMaxPixels(pixels); }
    ~PixelLimit() { SetMaxPixels(kMaxPixels); }
};

TEST(TiffTest, ThePixelLimitHoldsForAPageAndForAllPages) {
    PageShape big = Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW);
    big.Width = 64;
    big.Height = 64;
    PageShape small = Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW);
    small.Width = 32;
    small.Height = 32;
    const Bytes one = MakeTiff({big});
    const Bytes three = MakeTiff({small, small, small});
    const Bytes two = MakeTiff({small, small});
    // With a limit of 2500, one 64 x 64 page (4096) exceeds it, and three 32 x 32 pages (3072)
    // exceed it together though each (1024) fits. Two pages (2048) must decode.
    const PixelLimit limit(2500);
    EXPECT_NE(test::ErrorMessage([&] { DecodeTiff(one); }).find("64 x 64 pixels, more than the 2500"), std::string::npos);
    EXPECT_NE(test::ErrorMessage([&] { DecodeTiff(three); }).find("3 pages hold 3072 pixels, more than the 2500"),
              std::string::npos);
    EXPECT_EQ(DecodeTiff(two).Picture.FrameCount(), 2u);
}

TEST(TiffTest, LibtiffsWarningsReachTheRun) {
    // The Software tag (305, ASCII) made one unknown to libtiff: tag 65000.
    PageShape s = Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_NONE);
    s.Tags = [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_SOFTWARE, "x"); };
    Bytes file = MakeTiff({s});
    bool patched = false;
    // Searches past the 8-byte header for tag 305 followed by type 2, both as little-endian bytes,
    // and rewrites the tag number in the same order.
    for (std::size_t i = 8; i + 4 <= file.size(); ++i)
        if (file[i] == 0x31 && file[i + 1] == 0x01 && file[i + 2] == 2 && file[i + 3] == 0) {
            file[i] = 0xE8;
            file[i + 1] = 0xFD;
            patched = true;
            break;
        }
    ASSERT_TRUE(patched);
    // Decoding must still succeed and carry libtiff's warning about the unknown tag, prefixed with
    // "libtiff: ".
    const DecodedTiff decoded = DecodeTiff(file);
    ASSERT_FALSE(decoded.Warnings.empty());
    EXPECT_NE(decoded.Warnings[0].find("libtiff: "), std::string::npos) << decoded.Warnings[0];
}

}  // namespace
}  // namespace vantrel
