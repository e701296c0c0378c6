#pragma once
// JPEG files, through libjpeg-turbo.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Cancel.h"
#include "FileIo.h"
#include "Picture.h"

namespace vantrel {

// An application (APPn) or comment (COM) marker segment of a JPEG file.
struct JpegMarker {
    std::uint8_t Code = 0;            // 0xE0 to 0xEF for APP0 to APP15, 0xFE for a comment
    std::vector<std::uint8_t> Data;   // the segment after its length field
    friend bool operator==(const JpegMarker&, const JpegMarker&) = default;
};

// The resolution a JFIF header states: no unit (an aspect ratio only), dots per inch or per centimetre.
struct JfifDensity {
    std::uint8_t Unit = 0;  // 0 none, 1 per inch, 2 per centimetre
    std::uint16_t X = 1;
    std::uint16_t Y = 1;
    friend bool operator==(const JfifDensity&, const JfifDensity&) = default;
};

// How often a component is sampled across and down, against the other components of its file.
struct JpegSampling {
    std::uint8_t H = 0;
    std::uint8_t V = 0;
    friend bool operator==(const JpegSampling&, const JpegSampling&) = default;
};

// What reading a JPEG file learns of it so that writing can give the edited picture the same style.
struct JpegTraits {
    bool MultiScan = false;  // the data was coded in more than one scan
    // The sampling of a three-component source (luma first, then the two colour components, as its
    // frame lists them), written again so that the edited picture keeps the colour resolution the
    // source had: 4:4:4 stays 4:4:4, 4:2:2 stays 4:2:2. All 0 for a picture that came from no
    // such file (gray and four-component files too), and for sampling the library cannot write:
    // such pictures are written with luma 2 x 2 and colour 1 x 1 (4:2:0).
    std::array<JpegSampling, 3> Sampling{};
    JfifDensity Density;     // from the source's JFIF header, written into the new one
    // The source's markers that hold for the re-encoded picture too, in the source's order: they
    // are written after the new JFIF header. EXIF, XMP, colour profiles, Photoshop blocks, comments
    // and other application data; never the source's own JFIF or JFXX headers, Adobe's colour
    // transform marker, multi-picture indexes, or a colour profile for other colours than red,
    // green and blue.
    std::vector<JpegMarker> Markers;
};

struct DecodedJpeg {
    Bitmap24 Picture;
    JpegTraits Traits;
    // What of the source's metadata is left out because it is damaged, in words for the user.
    std::vector<std::string> Warnings;
    // The library's text for the first damage it made up for (data cut short, a corrupt stretch),
    // when the picture was decoded all the same; empty for a sound file.
    std::string Warning;
};

// Decodes a JPEG file held in memory. Fails with "JPEG error #<code>" (the library's text for the
// code in the error's Detail()), the message of a picture above the pixel limit, "The JPEG file
// is coded in more than 500 scans, more than any picture needs", or, before its scans would go
// over more blocks than 32 full scans of the largest picture allowed (three components, each of a
// block for every 64 pixels of the limit), "The JPEG file is coded in more scans than a picture
// of its size needs"; damaged metadata never fails it. When `cancel` expires while the picture is
// decoded, the decode stops with msg::Cancelled.
DecodedJpeg DecodeJpeg(std::span<const std::uint8_t> file, CancelWatch* cancel = nullptr);
// The same with a lower limit than MaxPixels() on the picture's size (for thumbnails).
DecodedJpeg DecodeJpeg(std::span<const std::uint8_t> file, std::uint64_t maxPixels, CancelWatch* cancel = nullptr);

// The quality JPEG files are written at unless a run chooses another.
inline constexpr int kDefaultJpegQuality = 90;

// Encodes `picture` at `quality` (1 to 100; 0 counts as 1, libjpeg's lowest) with the
// floating-point DCT: progressive when `traits.MultiScan`, baseline otherwise, with the traits'
// sampling, resolution and markers. A picture with no pixels encodes as an empty file. When
// `cancel` expires while the picture is encoded, the encode stops with msg::Cancelled.
std::vector<std::uint8_t> EncodeJpeg(const Bitmap24& picture, const JpegTraits& traits,
                                     int quality = kDefaultJpegQuality, CancelWatch* cancel = nullptr);
// The same without any metadata.
inline std::vector<std::uint8_t> EncodeJpeg(const Bitmap24& picture, bool multiScan) {
    JpegTraits traits;
    traits.MultiScan = multiScan;
    return EncodeJpeg(picture, traits);
}

// What EncodeJpegKeepingBlocks wrote.
struct KeptBlocksJpeg {
    std::vector<std::uint8_t> File;
    std::size_t Blocks = 0;         // DCT blocks in all components of the source
    std::size_t BlocksChanged = 0;  // of these, the ones whose coefficients were changed
    // Why the picture was encoded whole instead, in words for the user; empty when blocks were kept.
    std::vector<std::string> Warnings;
};

// Writes `picture`, an edited form of the JPEG file `source` (decoded as DecodeJpeg decodes it),
// changing only the DCT blocks under pixels that differ from the source: each gets the quantized
// DCT of the change added to its coefficients, with the source's own tables and sampling. Every
// other block keeps its coefficients exactly; the scan layout (progressive or not), restart
// interval and arithmetic coding are the source's, the markers and resolution the traits'.
// Pictures it cannot do this for (four-component files, a gray file given colour, unusual
// sampling, colours reduced for the screen) are encoded whole by EncodeJpeg at `quality`, with a
// warning saying so. When `cancel` expires meanwhile, it stops with msg::Cancelled.
KeptBlocksJpeg EncodeJpegKeepingBlocks(const Bitmap24& picture, std::span<const std::uint8_t> source,
                                       const JpegTraits& traits, int quality = kDefaultJpegQuality,
                                       CancelWatch* cancel = nullptr);
// The same for a caller that holds the source's pixels already, as DecodeJpeg gave them. The
// source's scans are bounded as DecodeJpeg bounds them at the pixel limit in force.
KeptBlocksJpeg EncodeJpegKeepingBlocks(const Bitmap24& picture, std::span<const std::uint8_t> source,
                                       const Bitmap24& sourcePicture, const JpegTraits& traits, int quality,
                                       CancelWatch* cancel);

// Brings the markers in line with a picture recoloured with `settings`: the thumbnail of the EXIF
// data is recoloured the same way, or removed when it cannot be. Returns what had to be left out,
// in words for the user; EXIF data too damaged to rewrite is left out whole.
std::vector<std::string> RecolorJpegMetadata(JpegTraits& traits, const RecolorSettings& settings);

// File forms of the two above.
DecodedJpeg ReadJpeg(const std::string& path);
void WriteJpeg(const std::string& path, const Bitmap24& picture, const JpegTraits& traits);
inline void WriteJpeg(const std::string& path, const Bitmap24& picture, bool multiScan) {
    WriteFileSafely(path, {std::span<const std::uint8_t>(EncodeJpeg(picture, multiScan))});
}

// Whether colour pictures are reduced to 236 colours when read, as a screen of 8 bits per pixel or
// fewer needs. Set once at start-up, before any picture is read; off by default.
void SetReduceColorsTo236(bool reduce);
bool ReduceColorsTo236();

}  // namespace vantrel
