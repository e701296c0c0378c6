#pragma once
// The BMP format, read and written by Vantrel itself.

#include <cstdint>
#include <span>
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

}  // namespace vantrel
