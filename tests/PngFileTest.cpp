// PNG files as files: which chunks are carried, dropped or rewritten, and what damaged and animated
// files end in.

#include <gtest/gtest.h>

#include <spng.h>

#include <string>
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

TEST(PngFileTest, ChunksTiedToTheColourTypeGoWhenItChanges) {
    const Chunked c = ChunkedGrayPicture();
    const Bytes written = Recoloured(c.File, {200, 30, 60});  // a colour: the gray picture becomes indexed
    EXPECT_EQ(TypesOf(written),
              (std::vector<std::string>{"IHDR", "gAMA", "prVt", "tIME", "pHYs", "PLTE", "IDAT", "tEXt", "IEND"}));
    EXPECT_EQ(ChunkOfType(written, "gAMA"), c.Gama);
    EXPECT_EQ(ChunkOfType(written, "IHDR")[17], 3);  // colour type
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

}  // namespace
}  // namespace vantrel
