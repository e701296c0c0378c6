#pragma once
// The picture types every part of the engine shares; the picture files build on them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FileIo.h"
#include "Measure.h"
#include "Memory.h"

namespace vantrel {

struct ColorRGB {
    std::uint8_t Red = 0;
    std::uint8_t Green = 0;
    std::uint8_t Blue = 0;
    friend bool operator==(const ColorRGB&, const ColorRGB&) = default;
};

// A colour as the window's fields, swatches and colour dialog exchange it:
// red + green * 256 + blue * 65536.
constexpr std::uint32_t PackColor(ColorRGB c) {
    return std::uint32_t(c.Red) | (std::uint32_t(c.Green) << 8) | (std::uint32_t(c.Blue) << 16);
}
constexpr ColorRGB UnpackColor(std::uint32_t packed) {
    return {std::uint8_t(packed & 0xFF), std::uint8_t((packed >> 8) & 0xFF), std::uint8_t((packed >> 16) & 0xFF)};
}

// One FROM -> TO replacement. A transparent TO makes the matched pixels fully transparent: they
// keep their colour and take opacity 0 (To is then not used).
struct ColorPair {
    ColorRGB From;
    ColorRGB To;
    bool ToTransparent = false;
    friend bool operator==(const ColorPair&, const ColorPair&) = default;
};

// The most FROM -> TO pairs one run takes: enough to map a whole 256-colour palette.
inline constexpr std::size_t kMaxColorPairs = 256;

struct RecolorSettings {
    ColorRGB From;
    ColorRGB To;
    std::uint8_t Tolerance = 0;  // the same for every pair
    bool Overwrite = false;  // true: write over each file; false: write "edited_" copies
    // Pairs tried after From -> To, in order. A pixel takes the TO colour of the first pair whose
    // FROM it matches and is not compared with the later ones, so the pairs act at once (red to
    // blue and blue to red exchange the two). Empty in the window, which states one pair.
    std::vector<ColorPair> MorePairs = {};
    // Anti-aliased rims of FROM shapes become the same rims of TO (SoftEdges.h); off, the pass
    // replaces matching pixels alone.
    bool SoftEdges = false;
    // How near a pixel must lie to a FROM colour to match (Measure.h). Box takes Tolerance, in
    // levels; Fuzz and Oklab take MeasureTolerance (a percentage; an OKLab distance x 100).
    MatchMeasure Measure = MatchMeasure::Box;
    double MeasureTolerance = 0;
    // Every pixel that matches no FROM becomes TO instead (one pair only); pixels that cannot be
    // seen are still left alone.
    bool Except = false;
    // TO of the first pair is transparent (ColorPair::ToTransparent): a matched pixel keeps its
    // colour and takes opacity 0. Files that cannot hold transparency (JPEG, BMP) are refused.
    bool ToTransparent = false;
    // False for a run without any FROM -> TO pair (one that only fills transparency): From, To,
    // ToTransparent and MorePairs are then not used, and no pixel matches.
    bool Replaces = true;
    // When set, transparency is filled first: every pixel not fully opaque becomes its colour
    // composited over this one, fully opaque, and the picture drops its transparency where the
    // format allows; the pairs then work on the result.
    std::optional<ColorRGB> Fill = std::nullopt;

    std::size_t PairCount() const { return 1 + MorePairs.size(); }
    // Pair i in the order they are tried; pair 0 is From -> To.
    ColorPair Pair(std::size_t i) const { return i == 0 ? ColorPair{From, To, ToTransparent} : MorePairs[i - 1]; }
    // Whether some pair makes pixels transparent.
    bool MakesTransparent() const {
        if (!Replaces) return false;
        for (std::size_t i = 0; i < PairCount(); ++i)
            if (Pair(i).ToTransparent) return true;
        return false;
    }
};

// Refuses settings with more than kMaxColorPairs pairs with a message that names both numbers.
void CheckPairCount(const RecolorSettings& settings);

enum class PictureKind { Bmp, Jpeg, Png, Gif, Webp, Ico, Tiff, Svg };

using FileList = std::vector<std::string>;

// The most pixels one picture may hold: 2^28 (16384 x 16384, 768 MiB at 24 bits), enough for
// large photos and scans. Anything larger is refused before a byte is allocated for it. The limit
// is the same on every machine, whatever its memory: a file is either a picture Vantrel works on
// or it is not, and a machine short of memory reports that in its own words when it runs out.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 28;

// The limit in force, kMaxPixels unless lowered: the fuzz targets lower it so that a tiny file
// claiming a huge picture costs milliseconds, not seconds. Set it before any picture is read.
std::uint64_t MaxPixels();
void SetMaxPixels(std::uint64_t pixels);

// Refuses a width x height picture above `limit` pixels with a message that names its size and the
// limit.
void CheckPictureSize(std::uint64_t width, std::uint64_t height, std::uint64_t limit = MaxPixels());

// A picture of width x height pixels, three bytes each in the order blue, green, red.
// Rows are addressed from the top row of the picture downwards; consecutive rows lie RowStep()
// bytes apart, a negative step when the rows are stored bottom-up. The storage may pad each row
// (Stride() >= 3 * Width()), and the pad bytes are kept as they were read.
class Bitmap24 {
public:
    Bitmap24() = default;

    // A zero-filled picture whose rows are `stride` bytes apart, stored bottom row first when
    // `bottomUp`. A stride of 0 means 3 * width (no padding). Fails above kMaxPixels.
    Bitmap24(int width, int height, std::size_t stride = 0, bool bottomUp = false);

    // The same, for a caller that writes every pixel itself: the pixel bytes are left as they
    // happen to be (only the pad bytes are cleared), which saves clearing a large picture.
    static Bitmap24 Uninitialized(int width, int height, std::size_t stride = 0, bool bottomUp = false);

    // A picture over existing storage: `buffer` holds the rows from byte `offset` on, each
    // `stride` bytes long. The buffer is grown with zeros when it is too short for the rows.
    static Bitmap24 Adopt(ByteBuffer&& buffer, std::size_t offset, int width, int height, std::size_t stride,
                          bool bottomUp);

    int Width() const { return width_; }
    int Height() const { return height_; }
    bool Empty() const { return width_ == 0 || height_ == 0; }
    std::size_t Stride() const { return stride_; }
    bool BottomUp() const { return bottomUp_; }

    std::uint8_t* TopRow() { return Row(0); }
    const std::uint8_t* TopRow() const { return Row(0); }
    std::ptrdiff_t RowStep() const { return bottomUp_ ? -std::ptrdiff_t(stride_) : std::ptrdiff_t(stride_); }

    // Row y of the picture, counted from the top.
    std::uint8_t* Row(int y) { return Storage() + StorageIndex(y) * stride_; }
    const std::uint8_t* Row(int y) const { return Storage() + StorageIndex(y) * stride_; }

    // The rows as stored (bottom row first when BottomUp()), Stride() * Height() bytes.
    std::span<std::uint8_t> Rows() { return {Storage(), stride_ * std::size_t(height_)}; }
    std::span<const std::uint8_t> Rows() const { return {Storage(), stride_ * std::size_t(height_)}; }

    ColorRGB Pixel(int x, int y) const {
        const std::uint8_t* p = Row(y) + 3 * std::size_t(x);
        return {p[2], p[1], p[0]};
    }
    void SetPixel(int x, int y, ColorRGB c) {
        std::uint8_t* p = Row(y) + 3 * std::size_t(x);
        p[0] = c.Blue;
        p[1] = c.Green;
        p[2] = c.Red;
    }

private:
    std::size_t StorageIndex(int y) const { return bottomUp_ ? std::size_t(height_ - 1 - y) : std::size_t(y); }
    std::uint8_t* Storage() { return buffer_.data() + offset_; }
    const std::uint8_t* Storage() const { return buffer_.data() + offset_; }

    ByteBuffer buffer_;
    std::size_t offset_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::size_t stride_ = 0;
    bool bottomUp_ = false;
};

// How the pixels of a Raster are stored: the samples of each pixel in this order, each of
// Raster::Bits() bits, or one 8-bit index into the palette.
enum class PixelLayout : std::uint8_t { Gray, GrayAlpha, Rgb, Rgba, Indexed };

// A palette entry of an indexed picture, with its opacity (255 opaque, 0 transparent).
struct PaletteEntry {
    std::uint8_t Red = 0;
    std::uint8_t Green = 0;
    std::uint8_t Blue = 0;
    std::uint8_t Alpha = 255;
    friend bool operator==(const PaletteEntry&, const PaletteEntry&) = default;
};

// The colour that marks the transparent pixels of a picture without an alpha channel: a pixel
// whose samples are exactly these (as stored; a gray pixel compares its sample with Red) cannot
// be seen.
struct KeyColor {
    std::uint16_t Red = 0;
    std::uint16_t Green = 0;
    std::uint16_t Blue = 0;
    friend bool operator==(const KeyColor&, const KeyColor&) = default;
};

// A picture in any of the layouts above, samples of 8 or 16 bits (16-bit samples in the machine's
// own byte order), rows top first with no padding. Gray samples of fewer than 8 bits are held as
// their 8-bit value (v x 255 / (2^d - 1)), indices of fewer than 8 bits as whole bytes.
class Raster {
public:
    Raster() = default;

    // A picture whose pixel bytes are left as they happen to be, for a caller that writes them all.
    // Fails above the pixel limit. `bits` is 8 or 16 (8 for Indexed).
    static Raster Uninitialized(PixelLayout layout, int bits, int width, int height);
    // A picture over existing storage holding exactly its rows.
    static Raster Adopt(ByteBuffer&& buffer, PixelLayout layout, int bits, int width, int height);

    PixelLayout Layout() const { return layout_; }
    int Bits() const { return bits_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    bool Empty() const { return width_ == 0 || height_ == 0; }
    int Samples() const { return SamplesOf(layout_); }
    std::size_t PixelBytes() const { return std::size_t(Samples()) * std::size_t(bits_ / 8); }
    std::size_t Stride() const { return PixelBytes() * std::size_t(width_); }

    std::uint8_t* Row(int y) { return pixels_.data() + std::size_t(y) * Stride(); }
    const std::uint8_t* Row(int y) const { return pixels_.data() + std::size_t(y) * Stride(); }
    std::span<std::uint8_t> Bytes() { return {pixels_.data(), pixels_.size()}; }
    std::span<const std::uint8_t> Bytes() const { return {pixels_.data(), pixels_.size()}; }

    // Sample `s` of pixel (x, y) as stored (an index for Indexed).
    unsigned Sample(int x, int y, int s) const;
    void SetSample(int x, int y, int s, unsigned value);

    static int SamplesOf(PixelLayout layout);

    std::vector<PaletteEntry> Palette;  // Indexed only
    std::optional<KeyColor> Key;        // Gray and Rgb only

private:
    // A raster of this shape, checked, with no pixels yet.
    static Raster Shaped(PixelLayout layout, int bits, int width, int height);
    ByteBuffer pixels_;
    PixelLayout layout_ = PixelLayout::Rgb;
    int bits_ = 8;
    int width_ = 0;
    int height_ = 0;
};

// A pixel's colour and opacity with 16 bits per sample: 8-bit samples are widened (v x 257).
struct Color16 {
    std::uint16_t Red = 0, Green = 0, Blue = 0, Alpha = 65535;
    friend bool operator==(const Color16&, const Color16&) = default;
};

// The colour of pixel (x, y) with its opacity (the key colour and palette opacity applied).
Color16 PixelColor(const Raster& raster, int x, int y);

// A 16-bit sample rounded to the nearest 8-bit one.
constexpr std::uint8_t NarrowSample(std::uint16_t v) { return std::uint8_t((unsigned(v) + 128) / 257); }

// A 24-bit picture as an 8-bit RGB raster, for the formats that write a Raster.
Raster RgbRasterOf(const Bitmap24& bitmap);

// Any picture the formats read: a Bitmap24 (BMP, JPEG) or a Raster (what a Bitmap24 cannot hold
// exactly: transparency, 16-bit samples, palettes, gray).
class Image {
public:
    Image() = default;
    Image(Bitmap24&& bitmap) : pixels_(std::move(bitmap)) {}  // not explicit: a Bitmap24 is an Image
    Image(Raster&& raster) : pixels_(std::move(raster)) {}    // not explicit: a Raster is an Image

    Bitmap24* AsBitmap() { return std::get_if<Bitmap24>(&pixels_); }
    const Bitmap24* AsBitmap() const { return std::get_if<Bitmap24>(&pixels_); }
    Raster* AsRaster() { return std::get_if<Raster>(&pixels_); }
    const Raster* AsRaster() const { return std::get_if<Raster>(&pixels_); }

    int Width() const;
    int Height() const;
    bool Empty() const { return Width() == 0 || Height() == 0; }
    // The stored colour of pixel (x, y) with 8 bits per sample (16-bit samples rounded), whatever
    // its opacity: the colour a pick reads.
    ColorRGB Pixel(int x, int y) const;

    // The frames after the first of an animated picture, in the order they are shown, each as its
    // file stores it; empty for a still picture. The first frame is the picture itself: what the
    // window shows, previews and picks on. The colour pass recolours every frame.
    std::vector<Raster> LaterFrames;
    std::size_t FrameCount() const { return 1 + LaterFrames.size(); }

private:
    std::variant<Bitmap24, Raster> pixels_;
};

// A picture encoded as a file's bytes, in pieces: `Head`, then `Body`. `Body` is either
// `OwnedBody` or a view of the picture's own rows (a BMP written from rows that already have the
// file's layout), so the picture must outlive it.
struct EncodedPicture {
    EncodedPicture() = default;
    EncodedPicture(EncodedPicture&&) = default;  // moving keeps `Body` valid; copying would not
    EncodedPicture& operator=(EncodedPicture&&) = default;
    EncodedPicture(const EncodedPicture&) = delete;
    EncodedPicture& operator=(const EncodedPicture&) = delete;

    std::vector<std::uint8_t> Head;
    std::vector<std::uint8_t> OwnedBody;
    std::span<const std::uint8_t> Body;
    // What the file written could not be given as asked, in words for the user.
    std::vector<std::string> Warnings;

    ByteChunks Chunks() const { return {std::span<const std::uint8_t>(Head), Body}; }
};

}  // namespace vantrel
