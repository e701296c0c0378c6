/*
 * Holds the process-wide pixel limit and the size and pair-count checks. Bitmap24 and Raster are
 * built through checked factories over ByteBuffers. Raster pixels are read as raw samples or,
 * through PixelColor, as 16-bit colour with opacity, with key colours and palettes applied. Image
 * answers size and pick queries for whichever picture type it holds.
 */
#include "Picture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "Error.h"
#include "Memory.h"

namespace vantrel {

namespace {
// Relaxed ordering suffices because only the value itself is shared; no other data is ordered by
// it.
std::atomic<std::uint64_t> maxPixels{kMaxPixels};
}

std::uint64_t MaxPixels() { return maxPixels.load(std::memory_order_relaxed); }
void SetMaxPixels(std::uint64_t pixels) { maxPixels.store(pixels, std::memory_order_relaxed); }

void CheckPictureSize(std::uint64_t width, std::uint64_t height, std::uint64_t limit) {
    // Dividing avoids overflowing width * height. With a limit of 2^28 and a width of 16384, limit
    // / width is 16384, so a height of 16384 passes and 16385 fails. A width of 0 passes whatever
    // the height.
    if (width != 0 && height > limit / width) ThrowPictureTooLarge(width, height, limit);
}

void CheckPairCount(const RecolorSettings& settings) {
    // PairCount is 1 + MorePairs.size(), so at most 255 further pairs fit.
    if (settings.PairCount() > kMaxColorPairs)
        throw Error(std::to_string(settings.PairCount()) + " colour pairs are more than the " +
                    std::to_string(kMaxColorPairs) + " one run can take");
}

Bitmap24::Bitmap24(int width, int height, std::size_t stride, bool bottomUp)
    : Bitmap24(Uninitialized(width, height, stride, bottomUp)) {
    // Uninitialized has already checked the shape; this clears every byte, pixels and pads alike.
    std::fill(buffer_.begin(), buffer_.end(), std::uint8_t(0));
}

Bitmap24 Bitmap24::Uninitialized(int width, int height, std::size_t stride, bool bottomUp) {
    // Negative sizes are refused before the casts to unsigned would turn them into huge ones.
    if (width < 0 || height < 0) throw Error(msg::BitmapNotValid);
    CheckPictureSize(std::uint64_t(width), std::uint64_t(height));
    const std::size_t pixelBytes = 3 * std::size_t(width);
    // A stride of 0 means tight rows; a stride shorter than one row of pixels is refused.
    if (stride == 0) stride = pixelBytes;
    if (stride < pixelBytes) throw Error(msg::BitmapNotValid);
    Bitmap24 picture;
    picture.buffer_ = UninitializedLarge(stride * std::size_t(height));
    picture.width_ = width;
    picture.height_ = height;
    picture.stride_ = stride;
    picture.bottomUp_ = bottomUp;
    // Only the pad bytes beyond each row's pixels are cleared; with no padding the loop is
    // skipped.
    if (stride > pixelBytes)
        for (std::size_t row = 0; row < std::size_t(height); ++row)
            std::fill_n(picture.buffer_.data() + row * stride + pixelBytes, stride - pixelBytes, std::uint8_t(0));
    return picture;
}

Bitmap24 Bitmap24::Adopt(ByteBuffer&& buffer, std::size_t offset, int width, int height, std::size_t stride,
                         bool bottomUp) {
    if (width < 0 || height < 0 || stride < 3 * std::size_t(width)) throw Error(msg::BitmapNotValid);
    CheckPictureSize(std::uint64_t(width), std::uint64_t(height));
    Bitmap24 picture;
    const std::size_t needed = offset + stride * std::size_t(height);
    // A buffer too short for offset plus all rows is grown with zeros in one reservation. A longer
    // buffer is kept whole, and its extra bytes go unused.
    if (buffer.size() < needed) {
        ReserveLarge(buffer, needed);
        buffer.resize(needed, 0);
    }
    picture.buffer_ = std::move(buffer);
    picture.offset_ = offset;
    picture.width_ = width;
    picture.height_ = height;
    picture.stride_ = stride;
    picture.bottomUp_ = bottomUp;
    return picture;
}

int Raster::SamplesOf(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Gray: return 1;
        case PixelLayout::GrayAlpha: return 2;
        case PixelLayout::Rgb: return 3;
        case PixelLayout::Rgba: return 4;
        case PixelLayout::Indexed: return 1;
    }
    // Reached only for a value outside the enumeration.
    return 1;
}

namespace {
void CheckRasterShape(PixelLayout layout, int bits, int width, int height) {
    if (width < 0 || height < 0) throw Error(msg::BitmapNotValid);
    // 8 bits suit every layout, 16 bits every layout but Indexed: (Indexed, 16) and (Gray, 4) are
    // refused.
    if (bits != 8 && (bits != 16 || layout == PixelLayout::Indexed)) throw Error(msg::BitmapNotValid);
    CheckPictureSize(std::uint64_t(width), std::uint64_t(height));
}
}  // namespace

Raster Raster::Shaped(PixelLayout layout, int bits, int width, int height) {
    CheckRasterShape(layout, bits, width, height);
    Raster raster;
    raster.layout_ = layout;
    raster.bits_ = bits;
    raster.width_ = width;
    raster.height_ = height;
    return raster;
}

Raster Raster::Uninitialized(PixelLayout layout, int bits, int width, int height) {
    Raster raster = Shaped(layout, bits, width, height);
    // At most 2^28 pixels of at most 8 bytes: no overflow in a 64-bit size.
    raster.pixels_ = UninitializedLarge(raster.Stride() * std::size_t(height));
    return raster;
}

Raster Raster::Adopt(ByteBuffer&& buffer, PixelLayout layout, int bits, int width, int height) {
    Raster raster = Shaped(layout, bits, width, height);
    // The size must be exact, unlike Bitmap24::Adopt, which grows its buffer. For Rgba at 16 bits,
    // 10 x 2 pixels: PixelBytes 8, Stride 80, so 160 bytes.
    if (buffer.size() != raster.Stride() * std::size_t(height)) throw Error(msg::BitmapNotValid);
    raster.pixels_ = std::move(buffer);
    return raster;
}

unsigned Raster::Sample(int x, int y, int s) const {
    const std::uint8_t* p = Row(y) + std::size_t(x) * PixelBytes();
    if (bits_ == 8) return p[s];
    std::uint16_t v;
    // Sample s lies 2 * s bytes into the pixel; memcpy reads it in machine order without relying
    // on the address's alignment.
    std::memcpy(&v, p + 2 * s, 2);
    return v;
}

void Raster::SetSample(int x, int y, int s, unsigned value) {
    std::uint8_t* p = Row(y) + std::size_t(x) * PixelBytes();
    if (bits_ == 8) {
        // The value is cut to the sample's width, 8 bits here and 16 below.
        p[s] = std::uint8_t(value);
    } else {
        const auto v = std::uint16_t(value);
        std::memcpy(p + 2 * s, &v, 2);
    }
}

Color16 PixelColor(const Raster& raster, int x, int y) {
    // A scale of 257 maps 0..255 onto 0..65535 exactly: 255 x 257 = 65535, and 128 becomes 32896.
    const unsigned scale = raster.Bits() == 8 ? 257 : 1;
    auto wide = [&](int s) { return std::uint16_t(raster.Sample(x, y, s) * scale); };
    Color16 c;
    switch (raster.Layout()) {
        case PixelLayout::Gray:
        case PixelLayout::GrayAlpha:
            c.Red = c.Green = c.Blue = wide(0);
            if (raster.Layout() == PixelLayout::GrayAlpha) c.Alpha = wide(1);
            // The key is compared with the stored sample, before widening; a gray pixel compares
            // only Red.
            if (raster.Key && raster.Sample(x, y, 0) == raster.Key->Red) c.Alpha = 0;
            break;
        case PixelLayout::Rgb:
        case PixelLayout::Rgba:
            // Opaque unless the layout carries alpha.
            c = {wide(0), wide(1), wide(2), 65535};
            if (raster.Layout() == PixelLayout::Rgba) c.Alpha = wide(3);
            if (raster.Key && KeyColor{std::uint16_t(raster.Sample(x, y, 0)), std::uint16_t(raster.Sample(x, y, 1)),
                                       std::uint16_t(raster.Sample(x, y, 2))} == *raster.Key)
                c.Alpha = 0;
            break;
        case PixelLayout::Indexed: {
            const unsigned index = raster.Sample(x, y, 0);
            // An index past the end of the palette yields opaque black instead of reading beyond
            // it.
            if (index >= raster.Palette.size()) return {0, 0, 0, 65535};
            const PaletteEntry& e = raster.Palette[index];
            c = {std::uint16_t(e.Red * 257), std::uint16_t(e.Green * 257), std::uint16_t(e.Blue * 257),
                 std::uint16_t(e.Alpha * 257)};
            break;
        }
    }
    return c;
}

int Image::Width() const {
    // Calls Width on whichever alternative is held; a default Image holds an empty Bitmap24 and
    // gives 0.
    return std::visit([](const auto& p) { return p.Width(); }, pixels_);
}

int Image::Height() const {
    return std::visit([](const auto& p) { return p.Height(); }, pixels_);
}

ColorRGB Image::Pixel(int x, int y) const {
    if (const Bitmap24* bitmap = AsBitmap()) return bitmap->Pixel(x, y);
    // Raster pixels go through PixelColor and are narrowed back, so 32896 becomes (32896 + 128) /
    // 257 = 128; opacity is dropped.
    const Color16 c = PixelColor(*AsRaster(), x, y);
    return {NarrowSample(c.Red), NarrowSample(c.Green), NarrowSample(c.Blue)};
}

Raster RgbRasterOf(const Bitmap24& bitmap) {
    // The raster's shape is checked again, with the same width, height and limit.
    Raster raster = Raster::Uninitialized(PixelLayout::Rgb, 8, bitmap.Width(), bitmap.Height());
    for (int y = 0; y < bitmap.Height(); ++y) {
        const std::uint8_t* in = bitmap.Row(y);
        std::uint8_t* out = raster.Row(y);
        for (int x = 0; x < bitmap.Width(); ++x, in += 3, out += 3) {
            // Bitmap24 stores blue, green, red; the raster takes red, green, blue. Row(y) follows
            // BottomUp, so the raster's rows come out top first.
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
    return raster;
}

}  // namespace vantrel
