#pragma once
// PNG files, through libspng. Vantrel walks the file's chunks itself: the pixels go through the
// library, and the ancillary chunks that stay true for the recoloured picture are carried over
// byte for byte.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Cancel.h"
#include "Picture.h"

namespace vantrel {

// An ancillary chunk of a source file, whole: length, type, data and CRC, as a view of the bytes
// it shares in Storage.
struct PngChunk {
    enum class Place : std::uint8_t { BeforePalette, BeforeData, AfterData };
    // When the chunk still holds for the written file.
    enum class Holds : std::uint8_t {
        Always,
        SameColorTypeAndDepth,  // bKGD
        Rewritten,              // tIME: set to the time of writing
        SignificantBits,        // sBIT: same colour type, and rewritten when the samples need more bits
        SamePalette,            // hIST: a palette of as many entries
        SameColorSpace,         // iCCP: gray stays gray, colour stays colour
    };
    std::span<const std::uint8_t> Bytes;
    Place Where = Place::BeforeData;
    Holds When = Holds::Always;
    // What Bytes is a view of: the source file itself when the chunks are most of it, a copy of
    // the chunks otherwise.
    std::shared_ptr<const void> Storage;
    std::string Type() const { return Bytes.size() >= 8 ? std::string(Bytes.begin() + 4, Bytes.begin() + 8) : ""; }
};

// What reading a PNG file learns of it so that writing can give the edited picture the same style.
struct PngTraits {
    int ColorType = 2;  // 0 gray, 2 RGB, 3 palette, 4 gray with alpha, 6 RGBA
    int BitDepth = 8;
    bool Interlaced = false;
    // The ancillary chunks carried over, in the source's order: text, colour space and profile,
    // resolution, EXIF and others known to stay true, and unknown chunks marked safe to copy.
    // A time stamp (tIME) is kept in its place and set to the time of writing. Only chunks whose
    // length, fields, number and place are sound are here.
    std::vector<PngChunk> Chunks;
};

struct DecodedPng {
    Raster Picture;
    PngTraits Traits;
    // What of the source is left out because it is damaged, in words for the user.
    std::vector<std::string> Warnings;
};

// The largest file that can hold a PNG picture within the pixel limit: 16-bit RGBA samples stored
// without compression, a filter byte for every row (a picture one pixel wide has one for every
// pixel), the framing of the compressed stream and of the chunks, and 64 MiB for other chunks.
std::uint64_t LargestPngFile();

// Decodes a PNG file held in memory: every colour type, bit depth and interlacing, the palette
// and transparency as the file states them. Fails with the engine's Error in words, libspng's own
// text in its Detail(), for a damaged file or one cut short; with the message of a picture above the
// pixel limit; and for an animated PNG. A damaged ancillary chunk is left out with a warning.
// The cancel watch is asked at every row.
DecodedPng DecodePng(std::span<const std::uint8_t> file, CancelWatch* cancel = nullptr);
// The same for a file the caller gives up: when the carried chunks are most of it, the traits keep
// the file and view the chunks in it instead of copying them.
DecodedPng DecodePng(ByteBuffer&& file, CancelWatch* cancel = nullptr);

// The PNG colour type of a layout (0 gray, 2 RGB, 3 palette, 4 gray with alpha, 6 RGBA).
int PngColorTypeOf(PixelLayout layout);

// The PNG file for `picture`: the source's colour type and bit depth when they hold the picture
// exactly, otherwise the smallest that do; interlaced when the source was; the carried chunks
// that still hold, in their places around the palette and the image data. The file is written
// once, into a buffer reserved for the largest it can be; the cancel watch is asked at every row.
std::vector<std::uint8_t> EncodePng(const Raster& picture, const PngTraits& traits, CancelWatch* cancel = nullptr);
// A 24-bit picture as an RGB file with the traits' chunks.
std::vector<std::uint8_t> EncodePng(const Bitmap24& picture, const PngTraits& traits, CancelWatch* cancel = nullptr);

}  // namespace vantrel
