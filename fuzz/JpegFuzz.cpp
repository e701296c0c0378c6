// libFuzzer target: the JPEG reader on arbitrary bytes, the metadata it keeps (EXIF parsed and its
// thumbnail recoloured through Exiv2, colour profiles checked), and the writers on what it reads.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Error.h"
#include "Jpeg.h"
#include "Picture.h"

// Pictures of up to 4 megapixels keep every run quick; the readers' size checks are the same.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vantrel::SetMaxPixels(std::uint64_t(1) << 22);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        vantrel::DecodedJpeg decoded = vantrel::DecodeJpeg(std::span<const std::uint8_t>(data, size));
        // Every thumbnail colour is changed, so that each one found is decoded, recoloured and
        // written back into its EXIF data.
        (void)vantrel::RecolorJpegMetadata(decoded.Traits, {{0, 0, 0}, {255, 0, 0}, 255, false});
        // Encoding is slow next to decoding: only for small pictures, so the fuzzer stays quick.
        if (std::size_t(decoded.Picture.Width()) * std::size_t(decoded.Picture.Height()) <= 64 * 64) {
            (void)vantrel::EncodeJpeg(decoded.Picture, decoded.Traits);
            // The writer that keeps untouched blocks reads the file's coefficients itself: a
            // picture with its top-left pixel changed makes it recode one block of each component.
            vantrel::Bitmap24 edited = decoded.Picture;
            if (!edited.Empty()) {
                const vantrel::ColorRGB corner = edited.Pixel(0, 0);
                edited.SetPixel(0, 0, {std::uint8_t(corner.Red ^ 0x80), corner.Green, corner.Blue});
            }
            (void)vantrel::EncodeJpegKeepingBlocks(edited, std::span<const std::uint8_t>(data, size), decoded.Traits);
        }
    } catch (const vantrel::Error&) {
        // A clear message is the right end for a broken file.
    }
    return 0;
}
