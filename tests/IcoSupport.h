#pragma once
// Icon and cursor files for the tests, written here byte by byte from a description of each image,
// independently of the engine's reader.

#include <cstdint>
#include <vector>

#include "Bmp.h"

namespace vantrel::test {

// One pixel of a bitmap image as the tests describe it: its colour, its alpha (32-bit images) and
// its mask bit.
struct IconPixel {
    std::uint8_t Red = 0, Green = 0, Blue = 0, Alpha = 255;
    bool Masked = false;
    friend bool operator==(const IconPixel&, const IconPixel&) = default;
};

// A bitmap image: 1, 4 or 8 bits a pixel index the table (each pixel takes the first entry of its
// colour), 24 and 32 bits store the colours.
struct IconBitmap {
    int Width = 0;
    int Height = 0;
    unsigned Bits = 32;
    std::vector<BgrEntry> Table;
    std::vector<IconPixel> Pixels;  // top row first
    IconPixel& At(int x, int y) { return Pixels[std::size_t(y) * std::size_t(Width) + std::size_t(x)]; }
};

// The image's bytes: a 40-byte info header of twice its height, the table, the colour rows and
// the mask rows, bottom row first.
std::vector<std::uint8_t> IconBitmapBytes(const IconBitmap& image);

// One directory entry and its bytes.
struct IconEntry {
    std::uint8_t Width = 0, Height = 0, Colors = 0;
    std::uint16_t PlanesOrHotX = 1, BitsOrHotY = 32;
    std::vector<std::uint8_t> Bytes;
    // Bytes put before this image's in the file (after the directory or the image placed before it).
    std::vector<std::uint8_t> GapBefore;
};

// An icon (type 1) or cursor (type 2) file: the directory in the entries' order, the images placed
// in `placeOrder` (indices of entries; empty: the directory's order), then `trailer`.
std::vector<std::uint8_t> IconFile(std::uint16_t type, const std::vector<IconEntry>& entries,
                                   const std::vector<std::size_t>& placeOrder = {},
                                   const std::vector<std::uint8_t>& trailer = {});

// A directory entry for a bitmap image, its size bytes from the image's.
IconEntry BitmapEntry(const IconBitmap& image);

// A small icon of two images, a 16 x 16 8-bit bitmap with a mask and a 32 x 32 32-bit bitmap,
// drawn in `ink` on white.
std::vector<std::uint8_t> SmallIcon(ColorRGB ink);

}  // namespace vantrel::test
