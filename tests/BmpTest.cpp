// The BMP reader and writer on small files built here: header forms, traits, cut-short data,
// run-length coding and the failures users see.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Bmp.h"
#include "Error.h"
#include "Jpeg.h"
#include "PictureFile.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

using test::CoreFile;
using test::FileBytes;
using test::I32At;
using test::Info;
using test::InfoFile;
using test::PutFileHeader;
using test::PutU16;
using test::PutU32;
using test::ReadBytes;
using test::TempDir;
using test::U16At;
using test::U32At;
using test::WriteBytes;

using Bytes = std::vector<std::uint8_t>;

// Packs the three channel masks as consecutive 32-bit values in red, green, blue order, the layout
// the bit-field tests pass to InfoFile as its fourth argument.
Bytes Masks(std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
    Bytes m;
    PutU32(m, red);
    PutU32(m, green);
    PutU32(m, blue);
    return m;
}

// Empty when the two files are equal; otherwise where they first differ.
std::string Difference(const Bytes& got, const Bytes& expected) {
    // The common prefix is compared first, so a differing byte is reported before a length
    // mismatch. A 70-byte file against a 78-byte one with the same first 70 bytes yields "size 70,
    // expected 78".
    const std::size_t n = std::min(got.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i)
        if (got[i] != expected[i])
            return "byte " + std::to_string(i) + " is " + std::to_string(got[i]) + ", expected " +
                   std::to_string(expected[i]);
    // Reached only when every shared byte agrees, so a size report means one file is a prefix of
    // the other.
    if (got.size() != expected.size())
        return "size " + std::to_string(got.size()) + ", expected " + std::to_string(expected.size());
    return {};
}

// Lets tests hand a freshly built buffer straight to DecodeBmp.
DecodedBmp Decode(Bytes file) { return DecodeBmp(std::move(file)); }

// The message DecodeBmp fails with, or "(read)" when it reads the file.
std::string FailureOf(Bytes file) {
    // An empty message from ErrorMessage means DecodeBmp returned normally. Mapping that to
    // "(read)" lets a case table hold successes and failures as plain strings, although an Error
    // with an empty message would also show as "(read)".
    const std::string message = test::ErrorMessage([&] { DecodeBmp(std::move(file)); });
    return message.empty() ? "(read)" : message;
}

// The rows a 24-bit file must hold for `picture`: each row's blue, green, red bytes, zero padding
// to 4 bytes, bottom row first unless `topDown`.
Bytes ExpectedRows(const Bitmap24& picture, bool topDown) {
    // Builds the reference row bytes independently of the encoder, so the writing tests check
    // EncodeBmp against this layout and not against itself.
    Bytes rows;
    const int h = picture.Height();
    for (int i = 0; i < h; ++i) {
        // Stored row i is picture row h-1-i for bottom-up files. With h = 2, the first stored row
        // is y = 1, the bottom row.
        const int y = topDown ? i : h - 1 - i;
        for (int x = 0; x < picture.Width(); ++x) {
            const ColorRGB c = picture.Pixel(x, y);
            // Each pixel is written as blue, green, red, the reverse of ColorRGB's field order.
            rows.insert(rows.end(), {c.Blue, c.Green, c.Red});
        }
        while (rows.size() % 4 != 0) rows.push_back(0);
    }
    // Padding is done on the running total; that works because every earlier row already ends on a
    // multiple of 4. A 3-pixel row of 9 bytes is padded to 12.
    return rows;
}

// The two messages users see: cut-short data gives the read error, and anything the reader will
// not accept gives the not-valid message. Both are held as std::string so EXPECT_EQ compares text.
const std::string kReadError = msg::StreamReadError;
const std::string kNotValid = msg::BitmapNotValid;

// --- Writing -------------------------------------------------------------------------------

TEST(BmpWriteTest, InfoHeaderFormByteForByte) {
    const Bitmap24 picture = test::PatternPicture(3, 2, 7);
    BmpTraits traits;
    traits.ColorTable = {{.Blue = 1, .Green = 2, .Red = 3}, {.Blue = 250, .Green = 251, .Red = 252}};
    traits.PelsPerMeterX = 2835;
    traits.PelsPerMeterY = -100;
    for (const bool topDown : {false, true}) {
        SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
        traits.TopDown = topDown;
        Bytes expected;
        // The file size is 14 + 40 header bytes, 8 table bytes and 24 pixel bytes, which is 86.
        // The pixels start at 62, just past the two table entries.
        PutFileHeader(expected, 54 + 8 + 24, 54 + 8);
        PutU32(expected, 40);
        PutU32(expected, 3);
        // A negative height marks a top-down file; bottom-up files carry the positive height.
        PutU32(expected, topDown ? std::uint32_t(-2) : 2u);
        PutU16(expected, 1);
        PutU16(expected, 24);
        // Compression 0, with 24-bit pixels in plain rows.
        PutU32(expected, 0);
        // biSizeImage is 2 rows of 12 bytes: 3 pixels of 3 bytes is 9, padded to 12.
        PutU32(expected, 24);
        PutU32(expected, 2835);
        PutU32(expected, std::uint32_t(-100));
        // biClrUsed counts the table entries written; biClrImportant after it is 0.
        PutU32(expected, 2);
        PutU32(expected, 0);
        // Each table entry takes four bytes on disk, with a zero after the red byte.
        expected.insert(expected.end(), {1, 2, 3, 0, 250, 251, 252, 0});  // blue, green, red, 0
        const Bytes rows = ExpectedRows(picture, topDown);
        expected.insert(expected.end(), rows.begin(), rows.end());
        EXPECT_EQ(Difference(FileBytes(EncodeBmp(picture, traits)), expected), "");
    }
}

TEST(BmpWriteTest, CoreHeaderFormByteForByteWithoutTable) {
    const Bitmap24 picture = test::PatternPicture(5, 3, 3);
    BmpTraits traits;
    traits.CoreHeader = true;
    traits.ColorTable = {{1, 2, 3}};  // a core file carries no table, whatever the traits hold
    Bytes expected;
    // The core form has a 12-byte header, so the pixels start at 14 + 12 = 26. Each 5-pixel row of
    // 15 bytes is padded to 16, and three rows make 48.
    PutFileHeader(expected, 26 + 16 * 3, 26);
    // The core header holds width and height as 16-bit values, then planes and bit count, with no
    // further fields.
    PutU32(expected, 12);
    PutU16(expected, 5);
    PutU16(expected, 3);
    PutU16(expected, 1);
    PutU16(expected, 24);
    const Bytes rows = ExpectedRows(picture, false);
    expected.insert(expected.end(), rows.begin(), rows.end());
    EXPECT_EQ(Difference(FileBytes(EncodeBmp(picture, traits)), expected), "");
}

TEST(BmpWriteTest, EmptyPictureIsAnEmptyFile) {
    // A picture with no pixels encodes to no bytes at all, neither header nor body.
    const EncodedPicture encoded = EncodeBmp(Bitmap24(), BmpTraits{});
    EXPECT_TRUE(encoded.Head.empty());
    EXPECT_TRUE(encoded.Body.empty());

    TempDir dir;
    const std::string path = dir.File("empty.bmp");
    // A zero-byte file loads as an empty picture that is still marked as BMP, and saving it writes
    // zero bytes again.
    WriteBytes(path, {});
    const LoadedPicture loaded = LoadPicture(path);
    EXPECT_TRUE(loaded.Picture.Empty());
    EXPECT_EQ(loaded.Traits.Kind, PictureKind::Bmp);
    EXPECT_FALSE(loaded.Traits.Bmp.CoreHeader);
    SavePicture(dir.File("out.bmp"), loaded.Picture, loaded.Traits);
    EXPECT_TRUE(ReadBytes(dir.File("out.bmp")).empty());
}

// --- 24-bit files: kept as read --------------------------------------------------------------

// A 3 x 2 24-bit file whose pad bytes are not zero.
Bytes ThreeByTwo(std::int32_t height = 2, std::int32_t xPels = 2835) {
    Bytes pixels;
    // The bytes are 1, 11, ..., 231. With rows of 12, the pad bytes are 91, 101, 111 and 211, 221,
    // 231, all non-zero, so a byte-for-byte match shows that pads are kept as read.
    for (std::uint8_t i = 0; i < 24; ++i) pixels.push_back(std::uint8_t(10 * i + 1));
    Info info;
    info.Width = 3;
    info.Height = height;
    info.SizeImage = 24;
    info.XPels = xPels;
    info.YPels = 1234;
    return InfoFile(info, {}, pixels);
}

TEST(Bmp24Test, ThreeByTwoComesBackByteForByteThroughFiles) {
    TempDir dir;
    const Bytes source = ThreeByTwo();
    WriteBytes(dir.File("in.bmp"), source);
    const LoadedPicture loaded = LoadPicture(dir.File("in.bmp"));
    ASSERT_EQ(loaded.Picture.Width(), 3);
    ASSERT_EQ(loaded.Picture.Height(), 2);
    // The bottom row is stored first, so the top-left pixel is the second stored row's first.
    EXPECT_EQ(loaded.Picture.Pixel(0, 0), (ColorRGB{141, 131, 121}));
    // The bottom row is stored first, and its third pixel is bytes 6..8 (61, 71, 81 as blue,
    // green, red).
    EXPECT_EQ(loaded.Picture.Pixel(2, 1), (ColorRGB{81, 71, 61}));
    EXPECT_EQ(loaded.Traits.Bmp.PelsPerMeterX, 2835);
    EXPECT_EQ(loaded.Traits.Bmp.PelsPerMeterY, 1234);
    EXPECT_FALSE(loaded.Traits.Bmp.TopDown);

    SavePicture(dir.File("out.bmp"), loaded.Picture, loaded.Traits);
    const Bytes written = ReadBytes(dir.File("out.bmp"));
    // 78 = 54 header bytes + 24 pixel bytes, with no table.
    EXPECT_EQ(U32At(written, 2), 78u);    // bfSize
    EXPECT_EQ(U32At(written, 10), 54u);   // bfOffBits
    EXPECT_EQ(U32At(written, 34), 24u);   // biSizeImage
    EXPECT_EQ(Difference(written, source), "");  // rows of 12 bytes, the 3 pad bytes as read
}

TEST(Bmp24Test, PixelsAreWrittenFromTheFileBufferWithoutACopy) {
    const DecodedBmp loaded = Decode(ThreeByTwo());
    const EncodedPicture encoded = EncodeBmp(loaded.Picture, loaded.Traits);
    // Body points at the picture's own row storage, so encoded is a view that is only usable while
    // loaded is alive.
    EXPECT_EQ(encoded.Body.data(), loaded.Picture.Rows().data());
    EXPECT_TRUE(encoded.OwnedBody.empty());
}

TEST(Bmp24Test, TopDownStaysTopDown) {
    // Height -2 makes the same bytes a top-down file.
    const Bytes source = ThreeByTwo(-2);
    const DecodedBmp loaded = Decode(source);
    EXPECT_TRUE(loaded.Traits.TopDown);
    EXPECT_EQ(loaded.Picture.Pixel(0, 0), (ColorRGB{21, 11, 1}));  // the first stored row is the top
    const Bytes written = FileBytes(EncodeBmp(loaded.Picture, loaded.Traits));
    // Offset 22 is biHeight, written back as -2 because the traits kept TopDown.
    EXPECT_EQ(I32At(written, 22), -2);
    EXPECT_EQ(Difference(written, source), "");
}

TEST(Bmp24Test, PictureMadeElsewhereGetsZeroPadding) {
    // An unpadded, top-down picture must be laid out afresh for a bottom-up file.
    const Bitmap24 picture = test::PatternPicture(3, 2, 5, 0, /*bottomUp=*/false);
    const EncodedPicture encoded = EncodeBmp(picture, BmpTraits{});
    // The expected body is bottom-up with zero pads; the picture's own row order and padding are
    // not reused.
    EXPECT_EQ(Bytes(encoded.Body.begin(), encoded.Body.end()), ExpectedRows(picture, false));
}

TEST(Bmp24Test, TableOfA24BitFileIsKeptAndWrittenBack) {
    Info info;
    info.Width = 1;
    info.SizeImage = 4;
    info.ClrUsed = 2;
    // One pixel of 3 bytes padded to 4, after a two-entry table that a 24-bit file does not need
    // but keeps.
    const Bytes source = InfoFile(info, {{1, 2, 3}, {4, 5, 6}}, {7, 8, 9, 0});
    const DecodedBmp loaded = Decode(source);
    // Stored bytes 7, 8, 9 are blue, green, red.
    EXPECT_EQ(loaded.Picture.Pixel(0, 0), (ColorRGB{9, 8, 7}));
    EXPECT_EQ(loaded.Traits.ColorTable, (std::vector<BgrEntry>{{1, 2, 3}, {4, 5, 6}}));
    EXPECT_EQ(Difference(FileBytes(EncodeBmp(loaded.Picture, loaded.Traits)), source), "");
}

// --- Other depths: converted to 24 bits --------------------------------------------------------

std::vector<BgrEntry> GreyTable(std::size_t n) {
    std::vector<BgrEntry> table;
    // Entry i has blue = green = i and red = 255 - i, so index 10 reads as (245, 10, 10) and each
    // index can be told from the colour.
    for (std::size_t i = 0; i < n; ++i) table.push_back({std::uint8_t(i), std::uint8_t(i), std::uint8_t(255 - i)});
    return table;
}

TEST(BmpPaletteTest, EightBitWithFullTableKeepsTableDropsResolution) {
    Info info;
    info.Width = 2;
    info.Height = 2;
    info.Bits = 8;
    info.XPels = 2835;
    info.YPels = 2835;
    info.ClrUsed = 0;  // the full 256 entries
    // The bottom row, stored first, holds indices 10 and 200; the top row holds 3 and 4, each row
    // padded from 2 to 4 bytes.
    const Bytes source = InfoFile(info, GreyTable(256), {10, 200, 0, 0, 3, 4, 0, 0});
    const DecodedBmp loaded = Decode(source);
    EXPECT_EQ(loaded.Picture.Pixel(0, 1), (ColorRGB{245, 10, 10}));
    EXPECT_EQ(loaded.Picture.Pixel(1, 0), (ColorRGB{251, 4, 4}));
    // Converted files drop the resolution to 0 while keeping the table.
    EXPECT_EQ(loaded.Traits.PelsPerMeterX, 0);
    ASSERT_EQ(loaded.Traits.ColorTable.size(), 256u);

    const Bytes written = FileBytes(EncodeBmp(loaded.Picture, loaded.Traits));
    // 1078 = 54 + 256 entries × 4 bytes.
    EXPECT_EQ(U32At(written, 10), 1078u);  // bfOffBits
    EXPECT_EQ(U32At(written, 46), 256u);   // biClrUsed
    EXPECT_EQ(U32At(written, 38), 0u);     // biXPelsPerMeter
    EXPECT_EQ(U16At(written, 28), 24u);
    // The table is written back byte for byte, although the pixels are now 24-bit.
    EXPECT_EQ(Bytes(written.begin() + 54, written.begin() + 1078), Bytes(source.begin() + 54, source.begin() + 1078));
    // Two rows of 2 pixels: 6 bytes padded to 8, 16 in all.
    EXPECT_EQ(written.size(), 1078u + 16u);
}

TEST(BmpPaletteTest, TopDownEightBitComesBackBottomUp) {
    Info info;
    info.Width = 1;
    info.Height = -2;
    info.Bits = 8;
    info.ClrUsed = 2;
    // The first stored row holds index 1 (white); with a negative height that row is the top.
    const DecodedBmp loaded = Decode(InfoFile(info, {{0, 0, 0}, {255, 255, 255}}, {1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(loaded.Picture.Pixel(0, 0), (ColorRGB{255, 255, 255}));  // first stored row is the top
    // A converted file is always written bottom-up, whatever the source stored.
    EXPECT_FALSE(loaded.Traits.TopDown);
    const Bytes written = FileBytes(EncodeBmp(loaded.Picture, loaded.Traits));
    EXPECT_EQ(I32At(written, 22), 2);
    // Offset 62 = 54 + 2 entries × 4. The bottom row (black) comes first, then the top row
    // (white), each padded from 3 to 4 bytes.
    EXPECT_EQ(Bytes(written.begin() + 62, written.end()), (Bytes{0, 0, 0, 0, 255, 255, 255, 0}));
}

TEST(BmpPaletteTest, OneAndFourBitIndicesHighBitsFirst) {
    Info one;
    one.Width = 10;
    one.Bits = 1;
    // The bits of 0b10100000 and 0b01000000, highest first, give the indices 1,0,1,0,0,0,0,0 and
    // 0,1. Entry 1 has red 9.
    const Bytes oneFile = InfoFile(one, {{0, 0, 0}, {9, 9, 9}}, {0b10100000, 0b01000000, 0, 0});
    Info four;
    four.Width = 3;
    four.Bits = 4;
    // 0x1F gives indices 1 then 15, and 0x20 gives 2. The fourth nibble is beyond width 3 and
    // unused.
    const Bytes fourFile = InfoFile(four, GreyTable(16), {0x1F, 0x20, 0, 0});
    const DecodedBmp a = Decode(oneFile);
    const std::vector<std::uint8_t> bits = {9, 0, 9, 0, 0, 0, 0, 0, 0, 9};
    for (int x = 0; x < 10; ++x) EXPECT_EQ(a.Picture.Pixel(x, 0).Red, bits[std::size_t(x)]) << x;
    const DecodedBmp b = Decode(fourFile);
    EXPECT_EQ(b.Picture.Pixel(0, 0), (ColorRGB{254, 1, 1}));
    EXPECT_EQ(b.Picture.Pixel(1, 0), (ColorRGB{240, 15, 15}));
    EXPECT_EQ(b.Picture.Pixel(2, 0), (ColorRGB{253, 2, 2}));
    // A 4-bit file keeps a 16-entry table.
    EXPECT_EQ(b.Traits.ColorTable.size(), 16u);
}

TEST(BmpPaletteTest, IndexBeyondTheTableTakesEntryZero) {
    Info info;
    info.Width = 3;
    info.Bits = 8;
    info.ClrUsed = 2;
    // Index 1 is entry {40, 50, 60} (blue, green, red). Indices 2 and 255 fall outside the two
    // entries and read as entry 0.
    const DecodedBmp loaded = Decode(InfoFile(info, {{10, 20, 30}, {40, 50, 60}}, {1, 2, 255, 0}));
    EXPECT_EQ(loaded.Picture.Pixel(0, 0), (ColorRGB{60, 50, 40}));
    EXPECT_EQ(loaded.Picture.Pixel(1, 0), (ColorRGB{30, 20, 10}));
    EXPECT_EQ(loaded.Picture.Pixel(2, 0), (ColorRGB{30, 20, 10}));
}

TEST(BmpCoreTest, CoreHeaderReadsThreeByteEntriesAndWritesCoreForm) {
    std::vector<BgrEntry> table = GreyTable(256);
    table[7] = {1, 2, 3};
    // Index 7 is the replaced entry {1, 2, 3}. Index 0 is grey entry 0, which is red 255.
    const DecodedBmp loaded = Decode(CoreFile(2, 1, 8, table, {7, 0, 0, 0}));
    EXPECT_EQ(loaded.Picture.Pixel(0, 0), (ColorRGB{3, 2, 1}));
    EXPECT_EQ(loaded.Picture.Pixel(1, 0), (ColorRGB{255, 0, 0}));
    EXPECT_TRUE(loaded.Traits.CoreHeader);
    // Core files keep no table in the traits, even though their pixels came through one.
    EXPECT_TRUE(loaded.Traits.ColorTable.empty());
    const Bytes written = FileBytes(EncodeBmp(loaded.Picture, loaded.Traits));
    EXPECT_EQ(U32At(written, 10), 26u);
    EXPECT_EQ(U32At(written, 14), 12u);
    // 26 header bytes plus one row of 6 bytes padded to 8.
    EXPECT_EQ(written.size(), 26u + 8u);
}

TEST(BmpCoreTest, Core24BitKeepsPadBytes) {
    // Width 1 and height 2: stored rows 1,2,3 with pad 99, then 4,5,6 with pad 98. The second
    // stored row is the top, so Pixel(0, 0) is (6, 5, 4).
    const Bytes source = CoreFile(1, 2, 24, {}, {1, 2, 3, 99, 4, 5, 6, 98});
    const DecodedBmp loaded = Decode(source);
    EXPECT_EQ(loaded.Picture.Pixel(0, 0), (ColorRGB{6, 5, 4}));
    EXPECT_EQ(Difference(FileBytes(EncodeBmp(loaded.Picture, loaded.Traits)), source), "");
}

TEST(BmpDirectTest, ThirtyTwoBitLosesItsFourthByte) {
    Info info;
    info.Width = 2;
    info.Bits = 32;
    // Each 4-byte pixel is blue, green, red and a fourth byte that the reader discards.
    const DecodedBmp loaded = Decode(InfoFile(info, {}, {1, 2, 3, 200, 4, 5, 6, 255}));
    EXPECT_EQ(loaded.Picture.Pixel(0, 0), (ColorRGB{3, 2, 1}));
    EXPECT_EQ(loaded.Picture.Pixel(1, 0), (ColorRGB{6, 5, 4}));
    const Bytes written = FileBytes(EncodeBmp(loaded.Picture, loaded.Traits));
    EXPECT_EQ(U16At(written, 28), 24u);
    // The 24-bit rewrite is 6 pixel bytes with 2 zero pad bytes.
    EXPECT_EQ(Bytes(written.begin() + 54, written.end()), (Bytes{1, 2, 3, 4, 5, 6, 0, 0}));
}

TEST(BmpDirectTest, SixteenBitChannelsWidenToTheFullRange) {
    // 5-5-5 without compression: white, black, and red 3 / green 16 / blue 30 of 31.
    Info plain;
    plain.Width = 3;
    plain.Bits = 16;
    // The 5-5-5 layout puts red at bit 10, green at bit 5 and blue at bit 0.
    const std::uint16_t mixed = (3 << 10) | (16 << 5) | 30;
    const DecodedBmp a = Decode(
        InfoFile(plain, {}, {0xFF, 0xFF, 0x00, 0x00, std::uint8_t(mixed), std::uint8_t(mixed >> 8), 0, 0}));
    EXPECT_EQ(a.Picture.Pixel(0, 0), (ColorRGB{255, 255, 255}));  // bit 15 set too: ignored
    EXPECT_EQ(a.Picture.Pixel(1, 0), (ColorRGB{0, 0, 0}));
    EXPECT_EQ(a.Picture.Pixel(2, 0), (ColorRGB{25, 132, 247}));  // v * 255 / 31, rounded

    // 5-6-5 bit fields: green 6 bits.
    Info fields = plain;
    fields.Width = 1;
    fields.Compression = 3;
    // The 5-6-5 layout with red 31, green 6 of 63 and blue 1 of 31: 6 × 255 / 63 ≈ 24.3 gives 24,
    // and 1 × 255 / 31 ≈ 8.2 gives 8.
    const std::uint16_t px = (31 << 11) | (6 << 5) | 1;
    const DecodedBmp b =
        Decode(InfoFile(fields, {}, {std::uint8_t(px), std::uint8_t(px >> 8), 0, 0}, Masks(0xF800, 0x07E0, 0x001F)));
    EXPECT_EQ(b.Picture.Pixel(0, 0), (ColorRGB{255, 24, 8}));
}

TEST(BmpDirectTest, BitFieldMasksWhereverTheHeaderKeepsThem) {
    // The same 32-bit pixel with masks after a 40-byte header or inside longer headers; a wide
    // channel keeps its top 8 bits, a 1-bit channel is 0 or 255, a zero mask reads 0.
    const Bytes pixel = {0x00, 0x80, 0xAB, 0xFF};  // 0xFFAB8000
    // The red mask covers 12 bits, which hold 0xFAB, so it keeps the top 8 bits, 0xFA. The green
    // mask is the single bit 0x8000, which is set.
    const Bytes masks = Masks(0x0FFF0000, 0x00008000, 0);
    // 40 is the header followed by separate masks; the larger sizes carry the masks inside the
    // header itself.
    for (const std::uint32_t size : {40u, 52u, 56u, 64u, 108u, 124u}) {
        SCOPED_TRACE(size);
        Info info;
        info.Bits = 32;
        info.Compression = 3;
        info.HeaderSize = size;
        const DecodedBmp loaded = Decode(InfoFile(info, {}, pixel, masks));
        EXPECT_EQ(loaded.Picture.Pixel(0, 0), (ColorRGB{0xFA, 255, 0}));
        EXPECT_TRUE(loaded.Traits.ColorTable.empty());
    }
}

// --- Where the pixels are and how many there are ------------------------------------------------

TEST(BmpLayoutTest, PixelsAtBfOffBitsOnlyWhenItPointsPastTheTable) {
    // The three-entry table ends at 14 + 40 + 12 = 66. Each entry is grey i, so the red channel
    // read equals the index.
    Info info;
    info.Width = 1;
    info.Bits = 8;
    info.ClrUsed = 3;
    const std::vector<BgrEntry> table = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}};
    // Pixels "1" right after the table, then a gap, then pixels "2" at offset 74.
    const Bytes pixels = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
    struct Case {
        std::uint32_t OffBits;
        std::uint8_t Index;
    } cases[] = {{74, 2}, {66, 1}, {0, 1}, {60, 1}, {1000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.OffBits);
        const DecodedBmp loaded = Decode(InfoFile(info, table, pixels, {}, c.OffBits));
        EXPECT_EQ(loaded.Picture.Pixel(0, 0).Red, c.Index);
    }
}

TEST(BmpLayoutTest, CutShortPixelDataReadsAsZeroAndWritesComplete) {
    TempDir dir;
    // A 24-bit file cut inside its top row: the missing bytes are zero.
    Bytes cut24 = ThreeByTwo();
    // 70 bytes remain, which keeps only the first 4 bytes of the top row: pixel 0 whole and the
    // blue byte 151 of pixel 1.
    cut24.resize(cut24.size() - 8);
    WriteBytes(dir.File("cut24.bmp"), cut24);
    const LoadedPicture a = LoadPicture(dir.File("cut24.bmp"));
    EXPECT_EQ(a.Picture.Pixel(0, 0), (ColorRGB{141, 131, 121}));
    EXPECT_EQ(a.Picture.Pixel(1, 0), (ColorRGB{0, 0, 151}));
    EXPECT_EQ(a.Picture.Pixel(2, 0), (ColorRGB{0, 0, 0}));
    SavePicture(dir.File("out24.bmp"), a.Picture, a.Traits);
    const Bytes written = ReadBytes(dir.File("out24.bmp"));
    // The output is the full 78 bytes: the 70 that were read, then the 8 missing bytes as zeros.
    ASSERT_EQ(written.size(), 78u);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 70), cut24);
    EXPECT_EQ(Bytes(written.begin() + 70, written.end()), Bytes(8, 0));

    // A palette file cut short: the missing pixels are colour-table entry 0.
    Info info;
    info.Width = 2;
    info.Height = 2;
    info.Bits = 8;
    info.ClrUsed = 2;
    // Only the bottom row's indices 1, 1 are present. The top row is missing and takes entry 0,
    // {7, 8, 9} as blue, green, red.
    const DecodedBmp b = Decode(InfoFile(info, {{7, 8, 9}, {1, 1, 1}}, {1, 1}));
    EXPECT_EQ(b.Picture.Pixel(1, 1), (ColorRGB{1, 1, 1}));
    EXPECT_EQ(b.Picture.Pixel(0, 0), (ColorRGB{9, 8, 7}));
    // Output is complete: 54 + 2 table entries × 4 + 2 rows of 8.
    EXPECT_EQ(FileBytes(EncodeBmp(b.Picture, b.Traits)).size(), 54u + 8u + 16u);
}

TEST(BmpLayoutTest, BiSizeImageBoundsThePixelsRead) {
    Bytes file = ThreeByTwo();
    // Only the bottom row's 12 bytes are declared: the top row reads as zero.
    file[34] = 12;
    const DecodedBmp small = Decode(file);
    EXPECT_EQ(small.Picture.Pixel(2, 1), (ColorRGB{81, 71, 61}));
    EXPECT_EQ(small.Picture.Pixel(0, 0), (ColorRGB{0, 0, 0}));
    // A declared size far beyond the picture's own bytes reads the picture and no more.
    file[34] = 0;
    file[37] = 0x7F;
    file.push_back(0xEE);
    const DecodedBmp big = Decode(file);
    EXPECT_EQ(big.Picture.Pixel(0, 0), (ColorRGB{141, 131, 121}));
    EXPECT_EQ(FileBytes(EncodeBmp(big.Picture, big.Traits)).size(), 78u);
}

// --- Run-length coding -----------------------------------------------------------------------

DecodedBmp DecodeRle(int width, int height, std::uint16_t bits, const Bytes& data) {
    // Compression 1 is the 8-bit run-length form and 2 the 4-bit one. biSizeImage is the data
    // length, so the decoder sees exactly these bytes.
    Info info;
    info.Width = width;
    info.Height = height;
    info.Bits = bits;
    info.Compression = bits == 8 ? 1 : 2;
    info.SizeImage = std::uint32_t(data.size());
    info.ClrUsed = 3;
    return Decode(InfoFile(info, {{0, 0, 100}, {0, 0, 1}, {0, 0, 2}}, data));
}

// The picture's red channel, top row first: entry 0 is 100, entries 1 and 2 are 1 and 2.
std::vector<std::vector<int>> Reds(const Bitmap24& picture) {
    // Indexed by y from the top, so the first vector is the picture's top row even though
    // run-length data starts at the bottom.
    std::vector<std::vector<int>> reds(std::size_t(picture.Height()));
    for (int y = 0; y < picture.Height(); ++y)
        for (int x = 0; x < picture.Width(); ++x) reds[std::size_t(y)].push_back(picture.Pixel(x, y).Red);
    return reds;
}

TEST(BmpRleTest, Rle8RunsAbsoluteRunsDeltasAndLineEnds) {
    const Bytes data = {
        2, 1,                 // run of two 1s
        0, 3, 2, 1, 2, 0,     // absolute run 2 1 2, padded to an even length
        0, 0,                 // end of line
        0, 2, 1, 1,           // delta: one right, one up
        1, 2,                 // a single 2
        0, 1,                 // end of picture
        5, 2,                 // ignored
    };
    // Tracing the data: the bottom row gets 1,1 and then 2,1,2. End of line moves up to the middle
    // row. The delta skips one right and one up, to the top row at x = 1, where the single 2
    // lands. End of picture stops before 5,2.
    const DecodedBmp loaded = DecodeRle(5, 3, 8, data);
    const std::vector<std::vector<int>> expected = {
        {100, 2, 100, 100, 100},    // after the delta; pixels left unset take entry 0
        {100, 100, 100, 100, 100},  // skipped by the delta
        {1, 1, 2, 1, 2},
    };
    EXPECT_EQ(Reds(loaded.Picture), expected);
    // The three-entry table is kept in the traits.
    EXPECT_EQ(loaded.Traits.ColorTable.size(), 3u);
}

TEST(BmpRleTest, Rle4AlternatesNibbles) {
    const Bytes data = {
        5, 0x12,              // 1 2 1 2 1
        0, 0,                 // end of line
        0, 3, 0x21, 0xF0,     // absolute 2 1 15 (beyond the table: entry 0), two bytes
        0, 1,
    };
    // The bottom row is 5 pixels alternating nibbles 1 and 2. The top row gets the absolute
    // nibbles 2, 1 and 15, and 15 reads as entry 0 (100).
    const DecodedBmp loaded = DecodeRle(5, 2, 4, data);
    const std::vector<std::vector<int>> expected = {
        {2, 1, 100, 100, 100},
        {1, 2, 1, 2, 1},
    };
    EXPECT_EQ(Reds(loaded.Picture), expected);
}

TEST(BmpRleTest, DataThatReachesOutsideThePictureIsCut) {
    struct Case {
        const char* Name;
        std::uint16_t Bits;
        Bytes Data;
        std::vector<std::vector<int>> Expected;
    };
    // In every case, pixels outside the 3 x 2 picture are dropped and never wrap onto another row,
    // and data that ends early just stops. For example, a run of 255 fills the bottom row with
    // 1,1,1, and the following single 2 still lies past the edge, so the top row stays 100.
    const std::vector<Case> cases = {
        {"run past the right edge", 8, {255, 1, 1, 2, 0, 1}, {{100, 100, 100}, {1, 1, 1}}},
        {"absolute run past the right edge", 8, {0, 5, 1, 2, 1, 2, 1, 0, 0, 1}, {{100, 100, 100}, {1, 2, 1}}},
        {"delta past the right edge, then a run", 8, {0, 2, 200, 0, 3, 2, 0, 0, 1, 1}, {{1, 100, 100}, {100, 100, 100}}},
        {"delta above the top", 8, {0, 2, 0, 255, 3, 1}, {{100, 100, 100}, {100, 100, 100}}},
        {"line ends past the top", 8, {0, 0, 0, 0, 0, 0, 0, 0, 3, 1}, {{100, 100, 100}, {100, 100, 100}}},
        {"absolute run longer than the data", 8, {1, 2, 0, 200, 1}, {{100, 100, 100}, {2, 1, 100}}},
        {"run without its value", 8, {3, 2, 0, 0, 3}, {{100, 100, 100}, {2, 2, 2}}},
        {"delta without its offsets", 8, {1, 1, 0, 2, 1}, {{100, 100, 100}, {1, 100, 100}}},
        {"4-bit run past the right edge", 4, {255, 0x12, 0, 1}, {{100, 100, 100}, {1, 2, 1}}},
        {"4-bit absolute run past the edge and the data", 4, {0, 200, 0x21}, {{100, 100, 100}, {2, 1, 100}}},
    };
    // Each case decodes without an Error; only the resulting red channels are compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Reds(DecodeRle(3, 2, c.Bits, c.Data).Picture), c.Expected);
    }
}

// --- Failures ----------------------------------------------------------------------------------

TEST(BmpFailureTest, MessagesForBrokenFiles) {
    // The pixel count is reported as width x height together with the 268435456-pixel limit.
    const auto tooLarge = [](const char* size) {
        return "The picture is " + std::string(size) + " pixels, more than the 268435456 pixels Vantrel can work on";
    };
    // A valid 2 x 2 24-bit file with 16 zero pixel bytes (two rows of 6 padded to 8), after change
    // edits the header fields.
    auto info = [](auto change) {
        Info h;
        h.Width = 2;
        h.Height = 2;
        change(h);
        return InfoFile(h, {}, Bytes(16, 0));
    };
    // The first n bytes of file, used to cut it at a given offset.
    auto head = [](const Bytes& file, std::size_t n) { return Bytes(file.begin(), file.begin() + std::ptrdiff_t(n)); };
    const Bytes valid = info([](Info&) {});
    Bytes notBm = valid;
    // The second signature byte 'M' becomes 'A'.
    notBm[1] = 'A';
    // Bytes that begin like a JFIF JPEG file.
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    Bytes headerSize16 = valid;
    // Offset 14 is the low byte of the header size, so 40 becomes 16.
    headerSize16[14] = 16;
    Bytes headerSizeHuge = valid;
    // Setting the high byte of the header size puts it at 2^31 or more.
    headerSizeHuge[17] = 0x80;
    Bytes coreCut = CoreFile(2, 2, 24, {}, {});
    // The core header runs to byte 26, and 22 cuts inside its fields.
    coreCut.resize(22);
    Bytes masksCut = info([](Info& h) {
        h.Bits = 16;
        h.Compression = 3;
    });
    // 54 + 8 keeps only two of the three 4-byte masks.
    masksCut.resize(54 + 8);
    Info palette;
    palette.Bits = 8;
    palette.ClrUsed = 200;
    // 199 whole entries of the 200-entry table, then half of the last one.
    const Bytes tableCut = head(InfoFile(palette, GreyTable(200), {0, 0, 0, 0}), 54 + 4 * 199 + 2);
    // Core tables use 3-byte entries, and this cut keeps 255 of 256.
    const Bytes coreTableCut = head(CoreFile(1, 1, 8, GreyTable(256), {0, 0, 0, 0}), 26 + 3 * 255);

    struct Case {
        const char* Name;
        Bytes File;
        std::string Message;
    };
    // Cut-short headers, masks or tables give the read error. Wrong signatures, sizes, planes,
    // depths, compression/depth pairs, colour counts and dimensions give the not-valid message.
    // Dimensions past the pixel limit give the size message, even 2147483647 x 2147483647, whose
    // product exceeds 32 bits.
    const std::vector<Case> cases = {
        {"valid", valid, "(read)"},
        {"one byte", {'B'}, kReadError},
        {"cut inside the file header", head(valid, 13), kReadError},
        {"file header only", head(valid, 14), kReadError},
        {"cut inside the header size", head(valid, 16), kReadError},
        {"cut inside the info header", head(valid, 40), kReadError},
        {"cut inside the core header", coreCut, kReadError},
        {"cut inside the masks", masksCut, kReadError},
        {"cut inside the colour table", tableCut, kReadError},
        {"cut inside the core colour table", coreTableCut, kReadError},
        {"not BM", notBm, kNotValid},
        {"JPEG data", jpeg, kNotValid},
        {"header size 16", headerSize16, kNotValid},
        {"header size 2^31", headerSizeHuge, kNotValid},
        {"header size 44 with bit fields", info([](Info& h) { h.HeaderSize = 44; h.Bits = 32; h.Compression = 3; }), kNotValid},
        {"planes 0", info([](Info& h) { h.Planes = 0; }), kNotValid},
        {"planes 2", info([](Info& h) { h.Planes = 2; }), kNotValid},
        {"0 bits", info([](Info& h) { h.Bits = 0; }), kNotValid},
        {"2 bits", info([](Info& h) { h.Bits = 2; }), kNotValid},
        {"64 bits", info([](Info& h) { h.Bits = 64; }), kNotValid},
        {"RLE8 with 4 bits", info([](Info& h) { h.Bits = 4; h.Compression = 1; }), kNotValid},
        {"RLE4 with 8 bits", info([](Info& h) { h.Bits = 8; h.Compression = 2; }), kNotValid},
        {"bit fields with 24 bits", info([](Info& h) { h.Compression = 3; }), kNotValid},
        {"bit fields with 8 bits", info([](Info& h) { h.Bits = 8; h.Compression = 3; }), kNotValid},
        {"JPEG compression", info([](Info& h) { h.Compression = 4; }), kNotValid},
        {"alpha bit fields", info([](Info& h) { h.Bits = 32; h.Compression = 6; }), kNotValid},
        {"257 colours", info([](Info& h) { h.Bits = 8; h.ClrUsed = 257; }), kNotValid},
        {"2^32-1 colours", info([](Info& h) { h.ClrUsed = 0xFFFFFFFF; }), kNotValid},
        {"width 0", info([](Info& h) { h.Width = 0; }), kNotValid},
        {"negative width", info([](Info& h) { h.Width = -2; }), kNotValid},
        {"height 0", info([](Info& h) { h.Height = 0; }), kNotValid},
        {"height -2^31", info([](Info& h) { h.Height = INT32_MIN; }), kNotValid},
        {"top-down RLE8", info([](Info& h) { h.Bits = 8; h.Compression = 1; h.Height = -2; }), kNotValid},
        {"huge 24-bit", info([](Info& h) { h.Width = INT32_MAX; h.Height = INT32_MAX; }),
         tooLarge("2147483647 x 2147483647")},
        {"huge top-down 1-bit", info([](Info& h) { h.Width = 100000; h.Height = -100000; h.Bits = 1; }),
         tooLarge("100000 x 100000")},
        {"huge RLE8", info([](Info& h) { h.Width = 1 << 20; h.Height = 1 << 20; h.Bits = 8; h.Compression = 1; }),
         tooLarge("1048576 x 1048576")},
        {"huge core", CoreFile(65535, 65535, 24, {}, {}), tooLarge("65535 x 65535")},
    };
    // The valid case expects "(read)" from FailureOf, which confirms that the base file itself is
    // accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(FailureOf(c.File), c.Message);
    }
}

TEST(BmpFailureTest, JpegNamedBmpFailsThroughLoadPicture) {
    TempDir dir;
    // A genuine JPEG saved under a .bmp name.
    WriteBytes(dir.File("photo.bmp"), EncodeJpeg(test::PatternPicture(8, 8), false));
    try {
        LoadPicture(dir.File("photo.bmp"));
        // Reached only if LoadPicture returned normally.
        FAIL() << "read";
    } catch (const Error& e) {
        // The expected outcome is the BMP reader's not-valid message, not a JPEG read.
        EXPECT_EQ(std::string(e.what()), kNotValid);
    }
}

}  // namespace
}  // namespace vantrel
