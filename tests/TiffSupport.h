#pragma once
// TIFF files made with libtiff for the tests and the fuzz seeds: pages of every layout, each a
// block of the FROM colour, gradients and (with alpha) transparent and half-transparent pixels.

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "Picture.h"

namespace vantrel::tifftest {

constexpr ColorRGB kFrom{200, 40, 30};
constexpr ColorRGB kTo{20, 90, 230};
constexpr ColorRGB kGrayFrom{0x55, 0x55, 0x55};  // a level of 2, 4 and 8 bits alike
constexpr ColorRGB kGrayTo{0xAA, 0xAA, 0xAA};

// One page as the test writes it with libtiff.
struct PageShape {
    int Width = 40;
    int Height = 24;
    std::uint16_t Photometric = PHOTOMETRIC_RGB;
    std::uint16_t Bits = 8;
    std::uint16_t Extra = 0;  // 0, EXTRASAMPLE_ASSOCALPHA or EXTRASAMPLE_UNASSALPHA
    std::uint16_t Compression = COMPRESSION_NONE;
    std::uint16_t Predictor = PREDICTOR_NONE;
    std::uint16_t Planar = PLANARCONFIG_CONTIG;
    bool Tiled = false;
    std::uint32_t RowsPerStrip = 8;
    std::function<void(TIFF*)> Tags = nullptr;

    bool Gray() const { return Photometric == PHOTOMETRIC_MINISBLACK || Photometric == PHOTOMETRIC_MINISWHITE; }
    bool Palette() const { return Photometric == PHOTOMETRIC_PALETTE; }
    int ColourSamples() const { return Gray() || Palette() ? 1 : 3; }
    int Samples() const { return ColourSamples() + (Extra ? 1 : 0); }
    unsigned Top() const { return (1u << Bits) - 1; }
    ColorRGB From() const { return Bits == 1 ? ColorRGB{0, 0, 0} : Gray() ? kGrayFrom : kFrom; }
    ColorRGB To() const { return Bits == 1 ? ColorRGB{255, 255, 255} : Gray() ? kGrayTo : kTo; }
};

// The samples of pixel (x, y) as meant (gray levels black 0, alpha not multiplied in).
std::vector<unsigned> Meant(const PageShape& s, int x, int y);
// Writes one page as the current directory of `tif`; throws std::runtime_error when libtiff fails.
void WritePage(TIFF* tif, const PageShape& s);
// A whole file of `pages`, opened with libtiff's `mode` ("w", "w8" for BigTIFF, "wb" big-endian).
std::vector<std::uint8_t> MakeTiff(const std::vector<PageShape>& pages, const char* mode = "w");
PageShape Shape(std::uint16_t photometric, std::uint16_t bits, std::uint16_t compression, std::uint16_t extra = 0,
              std::uint16_t predictor = PREDICTOR_NONE, bool tiled = false, std::uint16_t planar = PLANARCONFIG_CONTIG);

}  // namespace vantrel::tifftest
