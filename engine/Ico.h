#pragma once
// Icon (ICO) and cursor (CUR) files: a directory of images, each a bitmap (Bmp.h) or a PNG file
// (Png.h). Every image is a frame of the picture, in the directory's order; the file is written back
// with its directory, hot spots, order and gaps as they were, each image in its own coding, and an
// image whose pixels do not change keeps its bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Bmp.h"
#include "Cancel.h"
#include "Memory.h"
#include "Picture.h"
#include "Png.h"

namespace vantrel {

// One image of an icon or cursor file.
struct IcoImage {
    std::size_t Offset = 0;  // where its bytes lie in the source file
    std::size_t Size = 0;
    bool IsPng = false;
    PngTraits Png;            // a PNG image: its colour type, depth and chunks
    IconBitmapLayout Bitmap;  // a bitmap image: where its parts lie
    // The image as read, against which the edited frame is compared.
    std::shared_ptr<const Raster> Original;
};

// What reading an icon or cursor file keeps so that writing can give back the same file with the
// images' new pixels.
struct IcoTraits {
    std::shared_ptr<const ByteBuffer> Source;  // the file as read
    bool Cursor = false;                       // a cursor file (type 2): its directory holds hot spots
    std::vector<IcoImage> Images;              // in the directory's order, one for each frame
};

struct DecodedIco {
    // The first image, and in LaterFrames the others: a bitmap image as an 8-bit RGBA raster
    // (DecodeIconBitmap), a PNG image as DecodePng gives it.
    Image Picture;
    IcoTraits Traits;
    // What of a PNG image's chunks is left out because it is damaged, in words for the user.
    std::vector<std::string> Warnings;
};

// The most images an icon or cursor file may list: its directory counts them in 16 bits.
inline constexpr std::size_t kMaxIcoImages = 65535;

// The largest icon or cursor file read: all its images together stay within the pixel limit, and
// a PNG image is the largest coding of a pixel there is.
std::uint64_t LargestIcoFile();

// Decodes every image of an icon or cursor file, keeping the file for EncodeIco. Fails with the
// engine's Error in words for a file that is not one, a damaged directory (a count the file cannot
// hold, images outside the file, in its directory or overlapping each other, an image whose size
// differs from the one its directory states), an image that cannot be read (its number and the
// reason), and images above the pixel limit (each, or all together), refused before any pixel is
// decoded. Checks `cancel` at every image.
DecodedIco DecodeIco(ByteBuffer&& file, CancelWatch* cancel = nullptr);

// The source file of `traits` with the images of `frames` (one for each image, in order): an image
// whose frame is unchanged keeps its bytes; a bitmap image takes the changed pixels in place
// (RecolorIconBitmap); a PNG image is encoded anew (EncodePng, its traits). The directory keeps
// every field but where each image lies and its size. Fails with "Bitmap image is not valid" when
// the frames do not fit the traits.
std::vector<std::uint8_t> EncodeIco(std::span<const Raster* const> frames, const IcoTraits& traits,
                                    std::vector<std::string>& warnings, CancelWatch* cancel = nullptr);

}  // namespace vantrel
