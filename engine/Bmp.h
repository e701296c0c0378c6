#pragma once
// The BMP format, read and written by Vantrel itself.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Memory.h"
#include "Picture.h"

namespace vantrel {

// One colour-table entry of a BMP file (its reserved fourth byte is not kept).
struct BgrEntry {
    std::uint8_t Blue = 0;
    std::uint8_t Green = 0;
    std::uint8_t Red = 0;
    friend bool operator==(const BgrEntry&, const BgrEntry&) = default;
};

// What reading a BMP file learns of it so that writing can give the edited picture the same style.
struct BmpTraits {
    bool CoreHeader = false;            // read with the 12-byte core header
    std::vector<BgrEntry> ColorTable;   // info-header files: every entry of the file's table
    std::int32_t PelsPerMeterX = 0;     // 24-bit uncompressed info-header files only
    std::int32_t PelsPerMeterY = 0;
    bool TopDown = false;               // 24-bit uncompressed, stored top row first
};

struct DecodedBmp {
    Bitmap24 Picture;
    BmpTraits Traits;
    // Set when the pixel data ends before the picture does: the missing pixels read as zero.
    std::string Warning;
};

// Decodes a whole BMP file. An empty file is an empty picture with default traits. The buffer is
// taken over: a 24-bit uncompressed picture uses it as its storage, pad bytes and all.
// Fails with "Stream read error", "Bitmap image is not valid", the message of a picture above the
// pixel limit, or a system error.
DecodedBmp DecodeBmp(ByteBuffer&& file);
// The same for bytes held elsewhere; they are copied first.
DecodedBmp DecodeBmp(std::span<const std::uint8_t> file);

// The 24-bit uncompressed BMP file for `picture` in the header form `traits` asks for.
// A picture with no pixels encodes as an empty file.
EncodedPicture EncodeBmp(const Bitmap24& picture, const BmpTraits& traits);

// ---- The images of icon and cursor files

// Where the parts of a bitmap image of an icon or cursor file lie, counted from its first byte: a
// Windows info header (40 bytes or more) whose height is twice the image's, the colour table, the
// colour rows (1, 4, 8, 24 or 32 bits a pixel, uncompressed, bottom row first) and then the 1-bit
// mask rows, in which a set bit marks a pixel that is not drawn (the screen shows through).
struct IconBitmapLayout {
    int Width = 0;
    int Height = 0;  // the image's: half the height its header states
    unsigned Bits = 0;
    std::size_t TableAt = 0;
    std::size_t TableEntries = 0;
    std::size_t ColorsAt = 0;
    std::size_t ColorRowSize = 0;
    std::size_t MaskAt = 0;
    std::size_t MaskRowSize = 0;
    // A 32-bit image may leave the mask out (its alpha says what shows).
    bool HasMask = true;
    // A 32-bit image whose alpha bytes are all 0 has no alpha in use: its mask says what shows, as
    // for the other depths.
    bool AlphaUnused = false;
};

struct DecodedIconBitmap {
    // 8-bit RGBA: the colours as the image shows them, opacity 0 where the mask is set (or, for a
    // 32-bit image with alpha in use, the image's own alpha).
    Raster Picture;
    IconBitmapLayout Layout;
};

// Decodes one bitmap image of an icon or cursor file, `image` being its bytes as the file's
// directory bounds them. Fails with Error, its text a clause that says what is wrong ("its bitmap
// is compressed"), for a header that is not valid, a depth or compression icons do not use, bytes
// too few for the image the header states, or a picture above `pixelLimit` pixels.
DecodedIconBitmap DecodeIconBitmap(std::span<const std::uint8_t> image, std::uint64_t pixelLimit);

// Writes into `image` (the bytes DecodeIconBitmap read) every pixel of `edited` that differs from
// `original` (what DecodeIconBitmap gave, in colour or opacity); the bytes of every other pixel,
// the header and the rest stay as they are. A pixel made fully transparent has its mask bit set
// and, without alpha in use, its colour made black, so that the screen shows through unchanged;
// a pixel made visible has its mask bit cleared. A 32-bit image with alpha in use takes the new
// alpha as well; without alpha in use, a pixel made partly transparent is masked out below half
// opacity, and one that neither alpha nor a mask can hide stays as it was (`warnings` says so). An image with a colour table keeps its depth and table size: a new colour takes
// an entry that holds it already, the entry its pixel used when no unchanged pixel uses that one,
// or an entry no pixel uses; a colour for which none is left takes the nearest entry in use, and
// `warnings` says so, naming the image by `name`.
// Fails with "Bitmap image is not valid" when `edited` is not of the image's size.
void RecolorIconBitmap(std::span<std::uint8_t> image, const IconBitmapLayout& layout, const Raster& original,
                       const Raster& edited, const std::string& name, std::vector<std::string>& warnings);

}  // namespace vantrel
