#include "Picture.h"

#include <atomic>
#include <cerrno>
#include <new>

#include "Error.h"

namespace vantrel {

namespace {
std::atomic<std::uint64_t> maxPixels{kMaxPixels};
}

std::uint64_t MaxPixels() { return maxPixels.load(std::memory_order_relaxed); }
void SetMaxPixels(std::uint64_t pixels) { maxPixels.store(pixels, std::memory_order_relaxed); }

void CheckPictureSize(std::uint64_t width, std::uint64_t height) {
    if (width != 0 && height > MaxPixels() / width) ThrowSystemError(ENOMEM);
}

namespace {
std::vector<std::uint8_t> AllocateBytes(std::size_t bytes) {
    try {
        return std::vector<std::uint8_t>(bytes);
    } catch (const std::bad_alloc&) {
        ThrowSystemError(ENOMEM);
    }
}
}  // namespace

Bitmap24::Bitmap24(int width, int height, std::size_t stride, bool bottomUp) {
    if (width < 0 || height < 0) throw Error(msg::BitmapNotValid);
    CheckPictureSize(std::uint64_t(width), std::uint64_t(height));
    if (stride == 0) stride = 3 * std::size_t(width);
    if (stride < 3 * std::size_t(width)) throw Error(msg::BitmapNotValid);
    buffer_ = AllocateBytes(stride * std::size_t(height));
    width_ = width;
    height_ = height;
    stride_ = stride;
    bottomUp_ = bottomUp;
}

Bitmap24 Bitmap24::Adopt(std::vector<std::uint8_t>&& buffer, std::size_t offset, int width, int height,
                         std::size_t stride, bool bottomUp) {
    if (width < 0 || height < 0 || stride < 3 * std::size_t(width)) throw Error(msg::BitmapNotValid);
    CheckPictureSize(std::uint64_t(width), std::uint64_t(height));
    Bitmap24 picture;
    const std::size_t needed = offset + stride * std::size_t(height);
    if (buffer.size() < needed) {
        try {
            buffer.resize(needed);
        } catch (const std::bad_alloc&) {
            ThrowSystemError(ENOMEM);
        }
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
