#include "Picture.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <string>

#include "Error.h"
#include "Memory.h"

namespace vantrel {

namespace {
std::atomic<std::uint64_t> maxPixels{kMaxPixels};
}

std::uint64_t MaxPixels() { return maxPixels.load(std::memory_order_relaxed); }
void SetMaxPixels(std::uint64_t pixels) { maxPixels.store(pixels, std::memory_order_relaxed); }

void CheckPictureSize(std::uint64_t width, std::uint64_t height, std::uint64_t limit) {
    if (width != 0 && height > limit / width) ThrowPictureTooLarge(width, height, limit);
}

void CheckPairCount(const RecolorSettings& settings) {
    if (settings.PairCount() > kMaxColorPairs)
        throw Error(std::to_string(settings.PairCount()) + " colour pairs are more than the " +
                    std::to_string(kMaxColorPairs) + " one run can take");
}

Bitmap24::Bitmap24(int width, int height, std::size_t stride, bool bottomUp)
    : Bitmap24(Uninitialized(width, height, stride, bottomUp)) {
    std::fill(buffer_.begin(), buffer_.end(), std::uint8_t(0));
}

Bitmap24 Bitmap24::Uninitialized(int width, int height, std::size_t stride, bool bottomUp) {
    if (width < 0 || height < 0) throw Error(msg::BitmapNotValid);
    CheckPictureSize(std::uint64_t(width), std::uint64_t(height));
    const std::size_t pixelBytes = 3 * std::size_t(width);
    if (stride == 0) stride = pixelBytes;
    if (stride < pixelBytes) throw Error(msg::BitmapNotValid);
    Bitmap24 picture;
    picture.buffer_ = UninitializedLarge(stride * std::size_t(height));
    picture.width_ = width;
    picture.height_ = height;
    picture.stride_ = stride;
    picture.bottomUp_ = bottomUp;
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

}  // namespace vantrel
