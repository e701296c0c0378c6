#pragma once
// TIFF files, through libtiff: every page, read from memory and written to memory. A page keeps
// its layout where the edited picture still fits it (bits, photometric interpretation, alpha kind,
// planar configuration), its compression and predictor, its strips or tiles, and its tags.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Cancel.h"
#include "Picture.h"

namespace vantrel {

namespace msg {
inline constexpr const char* NotTiff = "The file is not a TIFF picture";
inline constexpr const char* TiffDamaged = "The TIFF file is damaged or cut short";
inline constexpr const char* TiffCmyk =
    "The TIFF file holds CMYK colours: Vantrel recolours RGB, gray and palette TIFF files only, as CMYK has no "
    "exact RGB meaning";
inline constexpr const char* TiffLab =
    "The TIFF file holds CIE L*a*b* colours: Vantrel recolours RGB, gray and palette TIFF files only, as L*a*b* "
    "has no exact 8- or 16-bit RGB meaning";
inline constexpr const char* TiffNotWritten = "The TIFF file cannot be written";
}  // namespace msg

// The most pages a TIFF file may hold; a file holding more is refused before any page is decoded.
inline constexpr std::size_t kMaxTiffPages = 65536;

// How one page of a TIFF file is laid out and what it carries, as read.
struct TiffPage {
    std::uint16_t Photometric = 2;  // PHOTOMETRIC_RGB
    std::uint16_t Bits = 8;         // bits a sample
    std::uint16_t Compression = 5;  // COMPRESSION_LZW
    std::uint16_t Predictor = 1;    // none
    std::uint16_t Planar = 1;       // contiguous
    std::uint16_t FillOrder = 1;
    std::uint16_t Alpha = 2;        // the kind of its alpha sample when it has one: EXTRASAMPLE_UNASSALPHA
    bool Tiled = false;
    std::uint32_t TileWidth = 0, TileLength = 0;  // when Tiled
    std::uint32_t RowsPerStrip = 0;               // when not Tiled; 0: libtiff's choice
    std::uint16_t YCbCrSubsampling[2] = {2, 2};   // a JPEG page stored as YCbCr
    bool YCbCr = false;
    std::uint32_t FaxOptions = 0;                 // Group 3 or Group 4 options of a CCITT page
    // The palette of a palette page as stored (16 bits a sample), so that entries left alone keep
    // their exact values.
    std::vector<std::uint16_t> ColorMap;  // red entries, then green, then blue
    // Resolution, when the source says it.
    bool HasResolution = false;
    float XResolution = 0, YResolution = 0;
    std::uint16_t ResolutionUnit = 2;
    // Other tags carried: ASCII ones (tag, text), SubfileType, Orientation, PageNumber, and the
    // colour profile, XMP, IPTC and Photoshop blocks whole.
    std::vector<std::pair<std::uint32_t, std::string>> Texts;
    bool HasSubfileType = false;
    std::uint32_t SubfileType = 0;
    std::uint16_t Orientation = 0;  // 0: not said
    bool HasPageNumber = false;
    std::uint16_t PageNumber[2] = {0, 0};
    std::vector<std::uint8_t> Icc, Xmp, Photoshop;
    std::vector<std::uint8_t> Iptc;  // as libtiff hands it over: IptcCount values of 1 or 4 bytes
    std::uint32_t IptcCount = 0;
    // The EXIF directory, entry by entry: (tag, TIFF type, count, values as native bytes).
    struct ExifEntry {
        std::uint32_t Tag = 0;
        int Type = 0;
        std::uint32_t Count = 0;
        std::vector<std::uint8_t> Value;
    };
    std::vector<ExifEntry> Exif;
};

// What reading a TIFF file learns of it so that writing can give the edited picture its style.
struct TiffTraits {
    bool BigTiff = false;
    bool BigEndian = false;
    std::vector<TiffPage> Pages;  // one for each page, in the file's order
};

struct DecodedTiff {
    // The first page, and in LaterFrames the others: each a Raster of its own size and layout
    // (Gray of 8 or 16 bits, GrayAlpha, Rgb, Rgba, Indexed). Gray of fewer than 8 bits is held as
    // its 8-bit levels; MinIsWhite pages are turned into gray levels (black 0); associated alpha
    // is divided out.
    Image Picture;
    TiffTraits Traits;
    // libtiff's warnings, and what of the source is left out, in words for the user.
    std::vector<std::string> Warnings;
};

// The largest file that can hold a TIFF picture within the pixel limit: 16-bit RGBA at its worst
// compression, and 64 MiB for tags.
std::uint64_t LargestTiffFile();

// Decodes every page of a TIFF (or BigTIFF) file held in memory. Fails with msg::NotTiff for a
// file of another kind, msg::TiffDamaged (libtiff's own words in Detail()) for a damaged file or
// one cut short, msg::TiffCmyk or msg::TiffLab for those colours, and in words for layouts not
// read (floating-point samples, more than one extra sample). A file of more than kMaxTiffPages
// pages, or above the pixel limit (a page's, or all pages' together), is refused by a first walk
// over its directories before any pixel is decoded. The cancel watch is asked at every strip or
// tile (msg::Cancelled).
DecodedTiff DecodeTiff(std::span<const std::uint8_t> file, CancelWatch* cancel = nullptr);

// The TIFF file for a picture's pages (the first, then the later ones) in the style of `traits`,
// page for page: what a page's new layout cannot keep (a CCITT compression for a page no longer of
// one bit, JPEG for a page with alpha) is written in the nearest way and said in `warnings`.
// JPEG pages are coded anew at `quality`. A gray page takes its source's bits when its levels fit
// them; a key colour becomes an alpha channel, a palette with transparent entries an RGBA page.
// Fails with msg::TiffNotWritten (libtiff's words in Detail()) and with msg::Cancelled.
std::vector<std::uint8_t> EncodeTiff(const Raster& first, std::span<const Raster> later, const TiffTraits& traits,
                                     int quality, std::vector<std::string>* warnings = nullptr,
                                     CancelWatch* cancel = nullptr);

}  // namespace vantrel
