/*
 * Reads an icon or cursor file in three passes and writes it back around its own bytes. DecodeIco
 * first checks the header and the directory, placing every image inside the file, after the
 * directory and overlapping no other; it then reads each image's size from its PNG or bitmap
 * header and checks the sum against the pixel limit, and only then decodes the images, keeping a
 * copy of each as Original. EncodeIco compares every frame with that copy, codes anew only the
 * images that changed, and rebuilds the file in offset order, patching each directory entry's size
 * and offset.
 */
#include "Ico.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <numeric>

#include "Error.h"

namespace vantrel {
namespace {

// The header is three 16-bit little-endian fields, read at bytes 0, 2 and 4; a directory entry is
// 16 bytes, of which width (byte 0), height (byte 1), size (byte 8) and offset (byte 12) are read
// here.
constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// A PNG file's signature, the IHDR chunk's length and type, then its width and height.
constexpr std::size_t kPngSizeEnd = 24;

// The icon format stores its fields little-endian; U32Big is only for the PNG header's width and
// height.
std::uint16_t U16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
std::uint32_t U32Big(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

const char* KindWord(bool cursor) { return cursor ? "cursor file" : "icon file"; }

// "Image 3 of the icon file", as messages name an image (counted from 1, in the directory's order).
std::string ImageName(std::size_t i, bool cursor) {
    return "Image " + std::to_string(i + 1) + " of the " + KindWord(cursor);
}

[[noreturn]] void Fault(const std::string& text) { throw Error(text); }

// A size in the directory: one byte, 0 standing for 256 (or more, for a PNG image).
bool SizeAgrees(std::uint8_t stated, std::uint64_t actual) {
    // A stated 0 agrees with 256 or any larger size, so a 512-pixel PNG passes under 0; a stated
    // 48 needs exactly 48.
    return stated == 0 ? actual >= 256 : actual == stated;
}

bool SameRaster(const Raster& a, const Raster& b) {
    // Any difference, even in the palette or key alone, counts as a change and makes EncodeIco
    // code the image anew.
    return a.Layout() == b.Layout() && a.Bits() == b.Bits() && a.Width() == b.Width() && a.Height() == b.Height() &&
           a.Palette == b.Palette && a.Key == b.Key && std::ranges::equal(a.Bytes(), b.Bytes());
}

}  // namespace

// A single PNG image at the limit, plus the header and a directory of the most entries the count
// allows.
std::uint64_t LargestIcoFile() { return LargestPngFile() + kHeaderSize + kEntrySize * kMaxIcoImages; }

DecodedIco DecodeIco(ByteBuffer&& file, CancelWatch* cancel) {
    const std::size_t fileSize = file.size();
    if (fileSize < kHeaderSize) Fault("The file is not an icon or cursor file: it is too short");
    const std::uint8_t* data = file.data();
    // The first field must be 0, and the type 1 (icon) or 2 (cursor).
    const std::uint16_t type = U16(data + 2);
    if (U16(data) != 0 || (type != 1 && type != 2))
        Fault("The file is not an icon or cursor file: its header is not one");
    const bool cursor = type == 2;
    const std::size_t count = U16(data + 4);
    if (count == 0) Fault("The " + std::string(KindWord(cursor)) + " holds no images");
    // The count is believed only as far as the file holds a directory that long.
    const std::size_t directoryEnd = kHeaderSize + kEntrySize * count;
    if (directoryEnd > fileSize)
        Fault("The " + std::string(KindWord(cursor)) + " is cut short: its directory lists " + std::to_string(count) +
              " images, but the file ends before the directory does");

    DecodedIco decoded;
    IcoTraits& traits = decoded.Traits;
    traits.Cursor = cursor;
    traits.Images.resize(count);

    // Where each image lies: inside the file, after the directory, sharing no byte with another.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = data + kHeaderSize + kEntrySize * i;
        // Read into 64 bits so that offset + size in the message below cannot wrap.
        const std::uint64_t size = U32(entry + 8);
        const std::uint64_t offset = U32(entry + 12);
        const std::string name = ImageName(i, cursor);
        if (size == 0) Fault(name + " is empty: its directory entry gives it no bytes");
        // The offset is checked first so that fileSize - offset cannot wrap; a file of 1000 bytes
        // with an image at 900 of 200 bytes is refused, as 200 > 100.
        if (offset > fileSize || size > fileSize - offset)
            Fault(name + " lies outside the file: the directory places it at bytes " + std::to_string(offset) +
                  " to " + std::to_string(offset + size) + " of a file of " + std::to_string(fileSize));
        if (offset < directoryEnd) Fault(name + " lies inside the directory");
        traits.Images[i].Offset = std::size_t(offset);
        traits.Images[i].Size = std::size_t(size);
    }
    // Sorted by offset, only neighbours need comparing: if no image overlaps the next one, none
    // overlaps any other. Equal offsets count as overlapping, since every size is above 0.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return traits.Images[a].Offset < traits.Images[b].Offset; });
    for (std::size_t k = 1; k < count; ++k) {
        const IcoImage& before = traits.Images[order[k - 1]];
        if (before.Offset + before.Size > traits.Images[order[k]].Offset) {
            // The message names the lower directory number first, whatever the file order.
            const std::size_t a = std::min(order[k - 1], order[k]);
            const std::size_t b = std::max(order[k - 1], order[k]);
            Fault("Images " + std::to_string(a + 1) + " and " + std::to_string(b + 1) + " of the " +
                  KindWord(cursor) + " overlap");
        }
    }

    // The size of each image as its own header states it, against the directory's, and all the
    // images' pixels against the limit, before a byte is allocated for any pixel.
    std::uint64_t pixels = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = data + kHeaderSize + kEntrySize * i;
        IcoImage& image = traits.Images[i];
        const std::string name = ImageName(i, cursor);
        const std::uint8_t* bytes = data + image.Offset;
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        image.IsPng = image.Size >= kPngSignature.size() &&
                      std::equal(kPngSignature.begin(), kPngSignature.end(), bytes);
        if (image.IsPng) {
            // The PNG signature, IHDR length and type fill 16 bytes; width and height follow as
            // big-endian 32-bit values.
            if (image.Size < kPngSizeEnd) Fault(name + ": its PNG file is cut short");
            width = U32Big(bytes + 16);
            height = U32Big(bytes + 20);
        } else {
            if (image.Size < 12) Fault(name + ": its bitmap header is cut short");
            // A bitmap header's width and height are signed; the height counts the colour rows and
            // the mask rows together, so a stated 64 is 32 rows of pixels. Zero or negative values
            // become 0 and are refused below.
            const auto w = static_cast<std::int32_t>(U32(bytes + 4));
            const auto h = static_cast<std::int32_t>(U32(bytes + 8));
            width = w > 0 ? std::uint64_t(w) : 0;
            height = h > 0 ? std::uint64_t(h) / 2 : 0;
        }
        if (width == 0 || height == 0) Fault(name + " has no pixels: its header states a size of 0");
        // Directory bytes 0 and 1 are width and height; the message shows a stated 0 as 256.
        if (!SizeAgrees(entry[0], width) || !SizeAgrees(entry[1], height))
            Fault(name + " is " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels, but the directory says " + std::to_string(entry[0] == 0 ? 256 : entry[0]) + " x " +
                  std::to_string(entry[1] == 0 ? 256 : entry[1]));
        // Each image is checked on its own first, which also bounds each product for the sum
        // below.
        CheckPictureSize(width, height);
        pixels += width * height;  // each at most 2^28: no overflow over 65,535 images
    }
    if (pixels > MaxPixels())
        Fault("The images of the " + std::string(KindWord(cursor)) + " hold " + std::to_string(pixels) +
              " pixels together, more than the " + std::to_string(MaxPixels()) + " pixels Vantrel can work on");

    std::vector<Raster> frames;
    frames.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Cancelling is checked once per image, before it is decoded.
        ThrowIfExpired(cancel);
        IcoImage& image = traits.Images[i];
        const std::span<const std::uint8_t> bytes(data + image.Offset, image.Size);
        const std::string name = ImageName(i, cursor);
        Raster raster;
        try {
            if (image.IsPng) {
                DecodedPng png = DecodePng(bytes, cancel);
                raster = std::move(png.Picture);
                image.Png = std::move(png.Traits);
                for (std::string& warning : png.Warnings) decoded.Warnings.push_back(name + ": " + warning);
            } else {
                DecodedIconBitmap bitmap = DecodeIconBitmap(bytes, MaxPixels());
                raster = std::move(bitmap.Picture);
                image.Bitmap = bitmap.Layout;
            }
        } catch (const Error& error) {
            // Errors with a system code pass unchanged; any other takes the image's name in front
            // of its text, keeping the detail.
            if (error.SystemCode() != 0) throw;
            throw Error(name + ": " + error.what(), error.Detail());
        }
        // A copy is taken before the raster is moved into the frames, so EncodeIco can compare
        // against the image as read.
        image.Original = std::make_shared<const Raster>(raster);
        frames.push_back(std::move(raster));
    }

    // The count check above guarantees at least one frame here.
    decoded.Picture = Image(std::move(frames.front()));
    decoded.Picture.LaterFrames.assign(std::make_move_iterator(frames.begin() + 1),
                                       std::make_move_iterator(frames.end()));
    // The file is kept whole; EncodeIco copies the header, gaps and unchanged images from it.
    traits.Source = std::make_shared<const ByteBuffer>(std::move(file));
    return decoded;
}

std::vector<std::uint8_t> EncodeIco(std::span<const Raster* const> frames, const IcoTraits& traits,
                                    std::vector<std::string>& warnings, CancelWatch* cancel) {
    // The traits must come from DecodeIco, with one frame for each image and at least one image.
    if (!traits.Source || frames.size() != traits.Images.size() || frames.empty()) throw Error(msg::BitmapNotValid);
    const ByteBuffer& source = *traits.Source;
    const std::size_t count = traits.Images.size();

    // Each image's new bytes; empty where the image keeps its own.
    std::vector<std::vector<std::uint8_t>> coded(count);
    for (std::size_t i = 0; i < count; ++i) {
        ThrowIfExpired(cancel);
        const IcoImage& image = traits.Images[i];
        const Raster& frame = *frames[i];
        if (!image.Original || image.Offset + image.Size > source.size()) throw Error(msg::BitmapNotValid);
        // An unchanged frame leaves its entry in `coded` empty, which the assembly below reads as
        // keeping the source bytes.
        if (SameRaster(frame, *image.Original)) continue;
        if (image.IsPng) {
            coded[i] = EncodePng(frame, image.Png, cancel);
        } else {
            // A bitmap image starts from its own source bytes and has only its changed pixels
            // rewritten, adding any warnings under its name.
            coded[i].assign(source.begin() + std::ptrdiff_t(image.Offset),
                            source.begin() + std::ptrdiff_t(image.Offset + image.Size));
            RecolorIconBitmap(coded[i], image.Bitmap, *image.Original, frame, ImageName(i, traits.Cursor), warnings);
        }
    }

    // The file again in its own order: the header and directory, then every image where it lay,
    // with whatever lies between and after the images; later images move by what earlier ones grew.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return traits.Images[a].Offset < traits.Images[b].Offset; });
    const std::size_t directoryEnd = kHeaderSize + kEntrySize * count;
    // The header and directory are copied as they are; every entry's size and offset are patched
    // as its image is placed.
    std::vector<std::uint8_t> out(source.begin(), source.begin() + std::ptrdiff_t(directoryEnd));
    std::size_t read = directoryEnd;
    for (std::size_t i : order) {
        const IcoImage& image = traits.Images[i];
        // `read` is the end of the previous image in the source, so this refuses images that
        // overlap.
        if (image.Offset < read) throw Error(msg::BitmapNotValid);
        out.insert(out.end(), source.begin() + std::ptrdiff_t(read), source.begin() + std::ptrdiff_t(image.Offset));
        // The image's new offset: earlier images that grew move it; an image at 100 after one that
        // grew by 50 bytes lands at 150.
        const std::size_t offset = out.size();
        if (coded[i].empty()) {
            out.insert(out.end(), source.begin() + std::ptrdiff_t(image.Offset),
                       source.begin() + std::ptrdiff_t(image.Offset + image.Size));
        } else {
            out.insert(out.end(), coded[i].begin(), coded[i].end());
        }
        const std::size_t size = out.size() - offset;
        // Directory sizes and offsets are 32-bit, so the output is checked after each image.
        if (out.size() > std::numeric_limits<std::uint32_t>::max())
            Fault("The " + std::string(KindWord(traits.Cursor)) + " written would be larger than 4 GiB, more than it can be");
        // The entry is found by the image's directory index, not by its place in the offset order.
        std::uint8_t* entry = out.data() + kHeaderSize + kEntrySize * i;
        Put32(entry + 8, std::uint32_t(size));
        Put32(entry + 12, std::uint32_t(offset));
        read = image.Offset + image.Size;
    }
    // Whatever followed the last image in the source is kept at the end.
    out.insert(out.end(), source.begin() + std::ptrdiff_t(read), source.end());
    return out;
}

}  // namespace vantrel
