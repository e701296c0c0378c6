// libFuzzer target: the JPEG reader on arbitrary bytes, and the writer on what it reads.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Error.h"
#include "Picture.h"
#include "Jpeg.h"

// Pictures of up to 4 megapixels keep every run quick; the readers' size checks are the same.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vantrel::SetMaxPixels(std::uint64_t(1) << 22);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        vantrel::DecodedJpeg decoded = vantrel::DecodeJpeg(std::span<const std::uint8_t>(data, size));
        // Encoding is slow next to decoding: only for small pictures, so the fuzzer stays quick.
        if (std::size_t(decoded.Picture.Width()) * std::size_t(decoded.Picture.Height()) <= 64 * 64)
            (void)vantrel::EncodeJpeg(decoded.Picture, decoded.Traits);
    } catch (const vantrel::Error&) {
        // A clear message is the right end for a broken file.
    }
    return 0;
}
