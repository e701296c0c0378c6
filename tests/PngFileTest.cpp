// PNG files as files: which chunks are carried, dropped or rewritten, and what damaged and animated
// files end in.

#include <gtest/gtest.h>

#include <spng.h>
#include <zlib.h>

#include <atomic>
#include <ctime>
#include <cerrno>
#include <functional>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Error.h"
#include "Png.h"
#include "PngSupport.h"
#include "Recolor.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ChunksOf;
using test::MakeChunk;
using test::PngSuite;
using test::RawChunk;
using test::ReadBytes;

const Bytes kSignature{137, 80, 78, 71, 13, 10, 26, 10};

// A picture's layout and coding, for tables of cases.
struct LayoutCase {
    const char* name;
    PixelLayout layout;
    int bits;
    bool interlaced;
};

Bytes Join(const std::vector<Bytes>& chunks) {
    Bytes file = kSignature;
    for (const Bytes& chunk : chunks) file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
}

// The critical chunks of a 4-bit gray picture of the suite.
struct GrayParts {
    Bytes Ihdr, Idat, Iend;
};
GrayParts Gray4() {
    GrayParts parts;
    for (const RawChunk& chunk : ChunksOf(ReadBytes((PngSuite() / "basn0g04.png").string()))) {
        if (chunk.Type == "IHDR") parts.Ihdr = chunk.Bytes;
        if (chunk.Type == "IDAT") parts.Idat.insert(parts.Idat.end(), chunk.Bytes.begin(), chunk.Bytes.end());
        if (chunk.Type == "IEND") parts.Iend = chunk.Bytes;
    }
    return parts;
}

std::vector<std::string> TypesOf(const Bytes& file) {
    std::vector<std::string> types;
    for (const RawChunk& chunk : ChunksOf(file)) types.push_back(chunk.Type);
    return types;
}

Bytes ChunkOfType(const Bytes& file, const std::string& type) {
    for (const RawChunk& chunk : ChunksOf(file))
        if (chunk.Type == type) return chunk.Bytes;
    return {};
}

struct Chunked {
    Bytes File;
    Bytes Gama, Sbit, SafeUnknown, Time, Bkgd, Phys, Text;
};

// A gray picture with ancillary chunks of every kind around its image data: known ones that stay
// true, ones that depend on the colour type, a time stamp, unknown ones safe and unsafe to copy,
// and a text chunk with a wrong CRC.
Chunked ChunkedGrayPicture() {
    const GrayParts parts = Gray4();
    Chunked c;
    c.Gama = MakeChunk("gAMA", {0, 0, 0xB1, 0x8F});
    c.Sbit = MakeChunk("sBIT", {4});  // true of every 4-bit sample: it stays as it is
    c.SafeUnknown = MakeChunk("prVt", {1, 2, 3});
    c.Time = MakeChunk("tIME", {0x07, 0xD0, 1, 1, 0, 0, 0});
    c.Bkgd = MakeChunk("bKGD", {0, 5});
    c.Phys = MakeChunk("pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1});
    c.Text = MakeChunk("tEXt", {'T', 'i', 't', 'l', 'e', 0, 'a'});
    Bytes damaged = MakeChunk("tEXt", {'K', 0, 'b'});
    damaged.back() ^= 1;
    c.File = Join({parts.Ihdr, c.Gama, c.Sbit, c.SafeUnknown, MakeChunk("prVT", {4}), damaged, c.Time, c.Bkgd, c.Phys,
                   parts.Idat, c.Text, parts.Iend});
    return c;
}

Bytes Recoloured(const Bytes& file, ColorRGB to, std::vector<std::string>* warnings = nullptr) {
    DecodedPng decoded = DecodePng(file);
    if (warnings) *warnings = decoded.Warnings;
    Image image(std::move(decoded.Picture));
    EditPicture(image, {{0, 0, 0}, to, 255, false});
    return EncodePng(*image.AsRaster(), decoded.Traits);
}

TEST(PngFileTest, ChunksThatStayTrueAreCarriedByteForByteInTheirPlaces) {
    const Chunked c = ChunkedGrayPicture();
    std::vector<std::string> warnings;
    const Bytes written = Recoloured(c.File, {17, 17, 17}, &warnings);  // a 4-bit level: still 4-bit gray
    EXPECT_EQ(warnings, std::vector<std::string>{"the damaged tEXt chunk was left out"});
    EXPECT_EQ(TypesOf(written), (std::vector<std::string>{"IHDR", "gAMA", "sBIT", "prVt", "tIME", "bKGD", "pHYs",
                                                          "IDAT", "tEXt", "IEND"}));
    for (const Bytes* chunk : {&c.Gama, &c.Sbit, &c.SafeUnknown, &c.Bkgd, &c.Phys, &c.Text})
        EXPECT_EQ(ChunkOfType(written, std::string(chunk->begin() + 4, chunk->begin() + 8)), *chunk);
    // The time stamp is the time of writing.
    const Bytes time = ChunkOfType(written, "tIME");
    ASSERT_EQ(time.size(), 19u);
    EXPECT_GE(time[8] << 8 | time[9], 2024);
}

// A chunk tied to the colour type goes when it changes; bKGD goes too when only the bit depth
// changes (its value would be read at the new depth), and sBIT is widened for the new samples.
TEST(PngFileTest, ChunksTiedToTheColourTypeGoWhenItChanges) {
    const Chunked c = ChunkedGrayPicture();
    struct Case {
        const char* name;
        ColorRGB to;
        int colorType, bitDepth;
        std::vector<std::string> types;
    };
    const Case cases[] = {
        {"a colour: indexed", {200, 30, 60}, 3, 4, {"IHDR", "gAMA", "prVt", "tIME", "pHYs", "PLTE", "IDAT", "tEXt", "IEND"}},
        {"a level 4 bits lack: 8-bit gray", {100, 100, 100}, 0, 8,
         {"IHDR", "gAMA", "sBIT", "prVt", "tIME", "pHYs", "IDAT", "tEXt", "IEND"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes written = Recoloured(c.File, k.to);
        EXPECT_EQ(TypesOf(written), k.types);
        EXPECT_EQ(ChunkOfType(written, "gAMA"), c.Gama);
        EXPECT_EQ(ChunkOfType(written, "IHDR")[16], k.bitDepth);
        EXPECT_EQ(ChunkOfType(written, "IHDR")[17], k.colorType);
        EXPECT_EQ(test::ReadWithLibpng(written).Warnings, std::vector<std::string>{});
    }
}

// The critical chunks of a 4-bit palette picture of the suite (15 entries).
struct PaletteParts {
    Bytes Ihdr, Plte, Idat, Iend;
};
PaletteParts Palette4() {
    PaletteParts parts;
    for (const RawChunk& chunk : ChunksOf(ReadBytes((PngSuite() / "basn3p04.png").string()))) {
        if (chunk.Type == "IHDR") parts.Ihdr = chunk.Bytes;
        if (chunk.Type == "PLTE") parts.Plte = chunk.Bytes;
        if (chunk.Type == "IDAT") parts.Idat.insert(parts.Idat.end(), chunk.Bytes.begin(), chunk.Bytes.end());
        if (chunk.Type == "IEND") parts.Iend = chunk.Bytes;
    }
    return parts;
}

// Known chunks are carried only when their length and fields are sound, they stand where they may
// (around PLTE and IDAT) and there is no other of them where one is allowed; the others are left
// out with a warning, and what is written reads in libpng without one.
TEST(PngFileTest, OnlySoundChunksInTheirPlacesAreCarried) {
    const PaletteParts p = Palette4();
    const Bytes gama = MakeChunk("gAMA", {0, 1, 0x86, 0xA0});
    const Bytes time = MakeChunk("tIME", {0x07, 0xD0, 1, 1, 0, 0, 0});
    const Bytes text = MakeChunk("tEXt", {'T', 'i', 't', 'l', 'e', 0, 'a'});
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::vector<std::string> types;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"sound chunks", {p.Ihdr, gama, p.Plte, MakeChunk("bKGD", {3}), MakeChunk("hIST", Bytes(30, 1)), p.Idat, text, p.Iend},
         {"IHDR", "gAMA", "PLTE", "bKGD", "hIST", "IDAT", "tEXt", "IEND"}, {}},
        {"gamma after the palette", {p.Ihdr, p.Plte, gama, p.Idat, p.Iend}, {"IHDR", "PLTE", "IDAT", "IEND"},
         {"the misplaced gAMA chunk was left out"}},
        {"two gammas", {p.Ihdr, gama, MakeChunk("gAMA", {0, 0, 0xB1, 0x8F}), p.Plte, p.Idat, p.Iend},
         {"IHDR", "gAMA", "PLTE", "IDAT", "IEND"}, {"the repeated gAMA chunk was left out"}},
        {"a zero gamma", {p.Ihdr, MakeChunk("gAMA", {0, 0, 0, 0}), p.Plte, p.Idat, p.Iend}, {"IHDR", "PLTE", "IDAT", "IEND"},
         {"the damaged gAMA chunk was left out"}},
        {"a background before the palette", {p.Ihdr, MakeChunk("bKGD", {3}), p.Plte, p.Idat, p.Iend},
         {"IHDR", "PLTE", "IDAT", "IEND"}, {"the misplaced bKGD chunk was left out"}},
        {"a background beyond the palette", {p.Ihdr, p.Plte, MakeChunk("bKGD", {15}), p.Idat, p.Iend},
         {"IHDR", "PLTE", "IDAT", "IEND"}, {"the damaged bKGD chunk was left out"}},
        {"a histogram of the wrong length", {p.Ihdr, p.Plte, MakeChunk("hIST", {0, 1}), p.Idat, p.Iend},
         {"IHDR", "PLTE", "IDAT", "IEND"}, {"the damaged hIST chunk was left out"}},
        {"an sRGB intent beyond 3", {p.Ihdr, MakeChunk("sRGB", {4}), p.Plte, p.Idat, p.Iend},
         {"IHDR", "PLTE", "IDAT", "IEND"}, {"the damaged sRGB chunk was left out"}},
        {"sRGB and a profile", {p.Ihdr, MakeChunk("sRGB", {0}), MakeChunk("iCCP", {'P', 0, 0, 0x78, 0x9C}), p.Plte, p.Idat, p.Iend},
         {"IHDR", "sRGB", "PLTE", "IDAT", "IEND"}, {"the repeated iCCP chunk was left out"}},
        {"resolution after the data", {p.Ihdr, p.Plte, p.Idat, MakeChunk("pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}), p.Iend},
         {"IHDR", "PLTE", "IDAT", "IEND"}, {"the misplaced pHYs chunk was left out"}},
        {"a resolution unit beyond 1", {p.Ihdr, MakeChunk("pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 2}), p.Plte, p.Idat, p.Iend},
         {"IHDR", "PLTE", "IDAT", "IEND"}, {"the damaged pHYs chunk was left out"}},
        {"text without a keyword", {p.Ihdr, p.Plte, p.Idat, MakeChunk("tEXt", {0, 'a'}), text, p.Iend},
         {"IHDR", "PLTE", "IDAT", "tEXt", "IEND"}, {"the damaged tEXt chunk was left out"}},
        {"EXIF after the data, twice", {p.Ihdr, p.Plte, p.Idat, MakeChunk("eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8}),
                                         MakeChunk("eXIf", {'I', 'I', 42, 0, 8, 0, 0, 0}), p.Iend},
         {"IHDR", "PLTE", "IDAT", "eXIf", "IEND"}, {"the repeated eXIf chunk was left out"}},
        {"a scale that is no number", {p.Ihdr, MakeChunk("sCAL", {1, '1', 0, 'x'}), p.Plte, p.Idat, p.Iend},
         {"IHDR", "PLTE", "IDAT", "IEND"}, {"the damaged sCAL chunk was left out"}},
        {"three time stamps", {p.Ihdr, time, p.Plte, time, p.Idat, time, p.Iend}, {"IHDR", "tIME", "PLTE", "IDAT", "IEND"},
         {"the repeated tIME chunk was left out", "the repeated tIME chunk was left out"}},
        {"a short time stamp", {p.Ihdr, MakeChunk("tIME", {0x07, 0xD0}), p.Plte, p.Idat, p.Iend},
         {"IHDR", "PLTE", "IDAT", "IEND"}, {"the damaged tIME chunk was left out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedPng decoded = DecodePng(Join(c.chunks));
        EXPECT_EQ(decoded.Warnings, c.warnings);
        const Bytes written = EncodePng(decoded.Picture, decoded.Traits);
        EXPECT_EQ(TypesOf(written), c.types);
        EXPECT_EQ(test::ReadWithLibpng(written).Warnings, std::vector<std::string>{});
    }
}

// The suite's chunks that belong between PLTE and IDAT (a background, a histogram) stay there.
TEST(PngFileTest, ChunksOfThePaletteStayBetweenItAndTheData) {
    const std::pair<const char*, const char*> cases[] = {{"tbbn3p08.png", "bKGD"}, {"ch1n3p04.png", "hIST"}};
    for (const auto& [name, type] : cases) {
        SCOPED_TRACE(name);
        const Bytes written = Recoloured(ReadBytes((PngSuite() / name).string()), {200, 30, 60});
        const std::vector<std::string> types = TypesOf(written);
        const auto at = [&](const std::string& t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
        ASSERT_LT(at(type), std::ptrdiff_t(types.size()));
        EXPECT_LT(at("PLTE"), at(type));
        EXPECT_LT(at(type), at("IDAT"));
        EXPECT_EQ(test::ReadWithLibpng(written).Warnings, std::vector<std::string>{});
    }
}

// What a reader honouring sBIT shows for sample v of `depth` bits with `bits` significant: its top
// bits widened again by repeating them.
unsigned Shown(unsigned v, int depth, unsigned bits) {
    const unsigned top = v >> (unsigned(depth) - bits);
    unsigned shown = 0;
    for (int filled = 0; filled < depth; filled += int(bits)) {
        const int shift = depth - int(bits) - filled;
        shown |= shift >= 0 ? top << shift : top >> -shift;
    }
    return shown;
}

// sBIT is kept while every written sample is exact under it: the sample's top bits, widened again
// by repeating them, give the sample back. Otherwise it is widened to the bits the samples need, so
// that a reader honouring it shows the colours written.
TEST(PngFileTest, SignificantBitsHoldForTheColoursWritten) {
    const Bytes source = ReadBytes((PngSuite() / "basn3p02.png").string());  // sBIT 1, 1, 1
    const Bytes sourceBits = ChunkOfType(source, "sBIT");
    ASSERT_EQ(sourceBits.size(), 15u);
    struct Case {
        ColorRGB to;
        bool kept;
    };
    for (const Case& c : {Case{{255, 0, 255}, true}, Case{{128, 64, 191}, false}}) {
        SCOPED_TRACE(std::to_string(c.to.Red) + "," + std::to_string(c.to.Green) + "," + std::to_string(c.to.Blue));
        DecodedPng decoded = DecodePng(source);
        Image image(std::move(decoded.Picture));
        EditPicture(image, {{0, 255, 0}, c.to, 0, false});
        const Bytes written = EncodePng(*image.AsRaster(), decoded.Traits);
        const Bytes bits = ChunkOfType(written, "sBIT");
        ASSERT_EQ(bits.size(), 15u);
        EXPECT_EQ(bits == sourceBits, c.kept);
        const Bytes palette = ChunkOfType(written, "PLTE");
        bool found = false;
        for (std::size_t i = 8; i + 4 < palette.size(); i += 3) {
            found = found || (palette[i] == c.to.Red && palette[i + 1] == c.to.Green && palette[i + 2] == c.to.Blue);
            for (int channel = 0; channel < 3; ++channel) {
                const unsigned v = palette[i + std::size_t(channel)];
                EXPECT_EQ(Shown(v, 8, bits[8 + std::size_t(channel)]), v) << "entry " << (i - 8) / 3 << " channel " << channel;
            }
        }
        EXPECT_TRUE(found);
    }
}

// The same for 16-bit RGB samples of 13 significant bits given a colour they cannot hold.
TEST(PngFileTest, SignificantBitsOf16BitSamplesAreWidenedForTheColoursWritten) {
    const Bytes source = ReadBytes((PngSuite() / "cs3n2c16.png").string());
    const Bytes sourceBits = ChunkOfType(source, "sBIT");
    ASSERT_EQ(sourceBits.size(), 15u);
    const Bytes written = Recoloured(source, {200, 30, 60});
    const Bytes bits = ChunkOfType(written, "sBIT");
    ASSERT_EQ(bits.size(), 15u);
    EXPECT_NE(bits, sourceBits);
    const test::ReferencePng picture = test::ReadWithLibpng(written);
    EXPECT_EQ(picture.Warnings, std::vector<std::string>{});
    for (std::size_t i = 0; i < picture.Rgba.size(); ++i)
        if (i % 4 != 3) {
            ASSERT_EQ(Shown(picture.Rgba[i], 16, bits[8 + i % 4]), picture.Rgba[i]) << "sample " << i;
        }
}

// Picking a colour in a 16-bit picture rounds each sample to the nearest 8-bit one.
TEST(PngFileTest, APickIn16BitPicturesRounds) {
    Raster raster = Raster::Uninitialized(PixelLayout::Rgb, 16, 1, 1);
    raster.SetSample(0, 0, 0, 255);         // 0.99 of 257: 1, not 0
    raster.SetSample(0, 0, 1, 257 * 10 + 200);  // 10.78: 11
    raster.SetSample(0, 0, 2, 65280);       // 254.01: 254, not 255
    DecodedPng decoded = DecodePng(EncodePng(raster, PngTraits{2, 16, false, {}}));
    const Image image(std::move(decoded.Picture));
    EXPECT_EQ(image.Pixel(0, 0), (ColorRGB{1, 11, 254}));
}

// A 24-bit picture (blue, green, red in memory) is written as a PNG file in its own colours.
TEST(PngFileTest, A24BitPictureIsWrittenInItsColours) {
    const Bitmap24 picture = test::PatternPicture(7, 5, 3);
    const test::ReferencePng written = test::ReadWithLibpng(EncodePng(picture, PngTraits{}));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
            const ColorRGB c = picture.Pixel(x, y);
            const std::uint16_t* p = written.At(x, y);
            EXPECT_EQ((ColorRGB{std::uint8_t(p[0] / 257), std::uint8_t(p[1] / 257), std::uint8_t(p[2] / 257)}), c)
                << x << "," << y;
        }
    bool differs = false;  // the pattern has red unlike blue, or the test would not see a swap
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) differs = differs || picture.Pixel(x, y).Red != picture.Pixel(x, y).Blue;
    EXPECT_TRUE(differs);
}

// A small file claiming a huge picture is refused by its header, before anything is allocated.
TEST(PngFileTest, AHugePictureIsRefusedByItsHeader) {
    const GrayParts parts = Gray4();
    // 20000 x 20000 pixels of 16-bit RGBA: 3.2 GB.
    const Bytes ihdr = MakeChunk("IHDR", {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20, 16, 6, 0, 0, 0});
    EXPECT_EQ(test::ErrorMessage([&] { DecodePng(Join({ihdr, parts.Idat, parts.Iend})); }),
              "The picture is 20000 x 20000 pixels, more than the 268435456 pixels Vantrel can work on");
}

TEST(PngFileTest, AnAnimatedFileIsRefused) {
    const GrayParts parts = Gray4();
    const Bytes file = Join({parts.Ihdr, MakeChunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0}), parts.Idat, parts.Iend});
    EXPECT_EQ(test::ErrorMessage([&] { DecodePng(file); }), msg::PngAnimated);
}

// Damaged files end in words, with libspng's own text as the detail.
TEST(PngFileTest, DamagedFilesFailInWordsWithTheLibrarysText) {
    const GrayParts parts = Gray4();
    Bytes badIhdr = parts.Ihdr;
    badIhdr.back() ^= 0xFF;
    Bytes badData = parts.Idat;
    badData[10] ^= 0xFF;  // the zlib stream inside the first IDAT, its CRC made right
    badData = MakeChunk("IDAT", Bytes(badData.begin() + 8, badData.end() - 4));
    const Bytes whole = Join({parts.Ihdr, parts.Idat, parts.Iend});
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    const Case cases[] = {
        {"bad IHDR CRC", Join({badIhdr, parts.Idat, parts.Iend}), msg::PngDamaged},
        {"bad zlib data", Join({parts.Ihdr, badData, parts.Iend}), msg::PngDamaged},
        {"cut short in the image data", Bytes(whole.begin(), whole.begin() + 33 + 30), msg::PngCutShort},
        {"not a PNG", Bytes{'B', 'M', 0, 0}, msg::NotPng},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            DecodePng(c.file);
            ADD_FAILURE() << "read";
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), c.message);
            EXPECT_NE(error.Detail(), "");
        }
    }
}

// A picture of 16-bit samples that compress badly: the written file is about as large as the
// picture, as for a photo.
Raster NoisePicture(PixelLayout layout, int bits, int width, int height) {
    Raster raster = Raster::Uninitialized(layout, bits, width, height);
    std::uint32_t state = 12345;
    for (std::uint8_t& b : raster.Bytes()) {
        state = state * 1664525u + 1013904223u;
        b = std::uint8_t(state >> 24);
    }
    return raster;
}

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

// The written picture's rows are filtered into a copy of their own and compressed from it in one
// call, so writing holds the picture, that copy and the compressed data at once: reading and
// writing costs at most about twice the picture and both files, whatever their size, with room
// for huge-page rounding and a quarter of the picture for what the heap keeps between the steps.
std::uint64_t ReadAndWriteLimit(std::uint64_t held, std::uint64_t source, std::uint64_t written) {
    return 2 * held + held / 4 + source + written + (std::uint64_t(8) << 20);
}

// A 16-bit gray picture given a colour becomes 16-bit RGB: reading, recolouring and writing it
// costs at most about twice the RGB picture and the files, whatever their size.
TEST(PngMemory, A16BitGrayPictureBecomingRgbCostsAboutTwiceThePicture) {
    VANTREL_SKIP_UNLESS_MEMORY_MEASURABLE();
    Raster gray = NoisePicture(PixelLayout::Gray, 16, 2048, 2048);
    gray.SetSample(0, 0, 0, 257 * 10);
    const Bytes file = EncodePng(gray, PngTraits{0, 16, false, {}});
    gray = Raster();
    const std::uint64_t held = 2048ull * 2048ull * 6ull;  // the RGB picture
    Bytes written;
    const std::uint64_t growth = test::PeakMemoryGrowth([&] {
        DecodedPng decoded = DecodePng(file);
        Image image(std::move(decoded.Picture));
        EditPicture(image, {{10, 10, 10}, {200, 30, 60}, 0, false});
        ASSERT_EQ(image.AsRaster()->Layout(), PixelLayout::Rgb);
        written = EncodePng(*image.AsRaster(), decoded.Traits);
    });
    EXPECT_GT(written.size(), held / 3);  // the noise kept the file large
    EXPECT_LT(growth, ReadAndWriteLimit(held, file.size(), written.size())) << growth / kMiB << " MiB";
}

// A picture one row high costs what a square one of the same pixels does.
TEST(PngMemory, APictureOfOneLongRowCostsAboutTwiceThePicture) {
    VANTREL_SKIP_UNLESS_MEMORY_MEASURABLE();
    const int width = 1 << 23;  // 32 MiB of RGBA
    Raster row = Raster::Uninitialized(PixelLayout::Rgba, 8, width, 1);
    for (int x = 0; x < width; ++x)
        for (int s = 0; s < 4; ++s) row.SetSample(x, 0, s, unsigned(x * (s + 1) / 7) & 0xFF);
    const Bytes file = EncodePng(row, PngTraits{6, 8, false, {}});
    row = Raster();
    const std::uint64_t held = std::uint64_t(width) * 4;
    std::size_t writtenSize = 0;
    const std::uint64_t growth = test::PeakMemoryGrowth([&] {
        DecodedPng decoded = DecodePng(file);
        const Bytes written = EncodePng(decoded.Picture, decoded.Traits);
        ASSERT_FALSE(written.empty());
        writtenSize = written.size();
    });
    EXPECT_LT(growth, ReadAndWriteLimit(held, file.size(), writtenSize)) << growth / kMiB << " MiB";
}

// Reading and writing a picture of any layout costs at most about twice the picture and the files.
TEST(PngMemory, EveryLayoutCostsAboutTwiceThePicture) {
    VANTREL_SKIP_UNLESS_MEMORY_MEASURABLE();
    const LayoutCase cases[] = {
        {"16-bit RGBA, interlaced", PixelLayout::Rgba, 16, true},
        {"8-bit gray with alpha", PixelLayout::GrayAlpha, 8, false},
        {"indexed", PixelLayout::Indexed, 8, false},
        {"gray of 2 bits, interlaced", PixelLayout::Gray, 8, true},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Raster raster = NoisePicture(c.layout, c.bits, 2048, 2048);
        if (c.layout == PixelLayout::Indexed) raster.Palette.assign(256, PaletteEntry{1, 2, 3, 255});
        if (c.layout == PixelLayout::Gray)
            for (std::uint8_t& b : raster.Bytes()) b = std::uint8_t(b / 85 * 85);
        const std::uint64_t held = raster.Bytes().size();
        const Bytes file = EncodePng(raster, PngTraits{PngColorTypeOf(c.layout), c.bits, c.interlaced, {}});
        raster = Raster();
        const std::uint64_t growth = test::PeakMemoryGrowth([&] {
            DecodedPng decoded = DecodePng(file);
            const Bytes written = EncodePng(decoded.Picture, decoded.Traits);
            ASSERT_EQ(written.size(), file.size());
        });
        EXPECT_LT(growth, ReadAndWriteLimit(held, file.size(), file.size())) << growth / kMiB << " MiB";
    }
}

// Writing a picture of one long row takes about the CPU time of a square of the same pixels: the
// trial of the filters reads a bounded part of it, not the whole row twice (which took 2.6 times
// the square's time here).
TEST(PngMemory, APictureOfOneLongRowTakesTheTimeOfASquare) {
    const int side = 1024;
    Raster square = Raster::Uninitialized(PixelLayout::Rgba, 8, side, side);
    Raster row = Raster::Uninitialized(PixelLayout::Rgba, 8, side * side, 1);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            for (int s = 0; s < 4; ++s) {
                const unsigned v = unsigned((x * (s + 1) + y * 3) / 7) & 0xFF;
                square.SetSample(x, y, s, v);
                row.SetSample(y * side + x, 0, s, v);
            }
    const PngTraits traits{6, 8, false, {}};
    double squareSeconds = 0, rowSeconds = 0;
    for (int round = 0; round < 3; ++round) {  // the best of three of each
        const double a = test::CpuSecondsOf([&] { EncodePng(square, traits); });
        const double b = test::CpuSecondsOf([&] { EncodePng(row, traits); });
        squareSeconds = round == 0 ? a : std::min(squareSeconds, a);
        rowSeconds = round == 0 ? b : std::min(rowSeconds, b);
    }
    EXPECT_LT(rowSeconds, 1.6 * squareSeconds + 0.01) << rowSeconds << " s against " << squareSeconds << " s";
}

// A huge ancillary chunk around a tiny picture is carried as the file holds it: the file written is
// the only new copy.
TEST(PngMemory, AHugeChunkIsNotCopiedOnItsWay) {
    VANTREL_SKIP_UNLESS_MEMORY_MEASURABLE();
    const GrayParts parts = Gray4();
    const std::size_t size = 96 * kMiB;
    ByteBuffer file(kSignature.begin(), kSignature.end());
    file.insert(file.end(), parts.Ihdr.begin(), parts.Ihdr.end());
    const std::uint32_t length = std::uint32_t(size);
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(std::uint8_t(length >> shift));
    file.insert(file.end(), {'p', 'r', 'V', 't'});
    file.resize(file.size() + size, 0x5A);
    const std::uint32_t crc = std::uint32_t(crc32(0, file.data() + file.size() - size - 4, uInt(size + 4)));
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(std::uint8_t(crc >> shift));
    file.insert(file.end(), parts.Idat.begin(), parts.Idat.end());
    file.insert(file.end(), parts.Iend.begin(), parts.Iend.end());
    const std::uint64_t fileSize = file.size();
    Bytes written;
    const std::uint64_t growth = test::PeakMemoryGrowth([&] {
        const DecodedPng decoded = DecodePng(std::move(file));
        written = EncodePng(decoded.Picture, decoded.Traits);
    });
    EXPECT_GT(written.size(), size);
    EXPECT_EQ(TypesOf(written), (std::vector<std::string>{"IHDR", "prVt", "IDAT", "IEND"}));
    EXPECT_LT(growth, fileSize + fileSize / 4) << growth / kMiB << " MiB";
}

// With the run's cancel flag up, reading and writing stop at their first row (or in the trial of
// the filters, which comes first for the pictures that have one), in the engine's words.
TEST(PngCancel, ARaisedFlagStopsReadingAndWriting) {
    const LayoutCase cases[] = {
        {"RGB: stops in the filter trial", PixelLayout::Rgb, 8, false},
        {"16-bit RGBA, interlaced", PixelLayout::Rgba, 16, true},
        {"indexed: no trial, stops at a row", PixelLayout::Indexed, 8, false},
        {"gray of 2 bits, interlaced", PixelLayout::Gray, 8, true},
    };
    const test::NoCancelGrace noGrace;
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Raster raster = NoisePicture(c.layout, c.bits, 64, 64);
        if (c.layout == PixelLayout::Indexed) {
            raster.Palette.assign(256, PaletteEntry{1, 2, 3, 255});
        }
        if (c.layout == PixelLayout::Gray)
            for (std::uint8_t& b : raster.Bytes()) b = std::uint8_t(b / 85 * 85);
        const PngTraits traits{PngColorTypeOf(c.layout), c.bits, c.interlaced, {}};
        const Bytes file = EncodePng(raster, traits);
        std::atomic<bool> flag{true};
        const auto cancelled = [&](const std::function<void(CancelWatch*)>& work) {
            CancelWatch cancel(&flag);
            const std::uint64_t stopsBefore = CancelWatch::Stops();
            Error failure("none");
            try {
                work(&cancel);
            } catch (const Error& error) {
                failure = error;
            }
            EXPECT_STREQ(failure.what(), msg::Cancelled);
            EXPECT_EQ(failure.SystemCode(), ECANCELED);
            EXPECT_GT(CancelWatch::Stops(), stopsBefore);
        };
        cancelled([&](CancelWatch* cancel) { DecodePng(file, cancel); });
        cancelled([&](CancelWatch* cancel) { EncodePng(raster, traits, cancel); });
        // Down, the flag stops nothing.
        flag = false;
        CancelWatch calm(&flag);
        EXPECT_EQ(DecodePng(file, &calm).Picture.Width(), 64);
        EXPECT_EQ(EncodePng(raster, traits, &calm), file);
    }
}

}  // namespace
}  // namespace vantrel
