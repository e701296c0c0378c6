// libFuzzer target: the PNG reader, the colour pass and the writer on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "SettingsFromInput.h"
#include "Error.h"
#include "Picture.h"
#include "Png.h"
#include "Recolor.h"

// Pictures of up to 4 megapixels keep every run quick; the reader's size checks are the same.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vantrel::SetMaxPixels(std::uint64_t(1) << 22);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vantrel::DecodedPng decoded;
    try {
        decoded = vantrel::DecodePng(std::span<const std::uint8_t>(data, size));
    } catch (const vantrel::Error&) {
        return 0;  // a clear message is the right end for a broken file
    }
    // Whatever reads must also recolour and encode, and what is written must read again. The
    // settings come from the input's last bytes, so that every layout change gets its turn.
    vantrel::RecolorSettings settings = vantrel::fuzz::SettingsFromInput(data, size);
    vantrel::Image image(std::move(decoded.Picture));
    const std::uint64_t matches = vantrel::CountMatches(image, settings);
    vantrel::EditPicture(image, settings);
    try {
        const std::vector<std::uint8_t> written = vantrel::EncodePng(*image.AsRaster(), decoded.Traits);
        if (!written.empty()) {
            const vantrel::DecodedPng reread = vantrel::DecodePng(written);
            if (reread.Picture.Width() != image.Width() || reread.Picture.Height() != image.Height()) std::abort();
            // Only sound chunks in their places are carried: the written file has nothing to leave out.
            if (!reread.Warnings.empty()) std::abort();
        }
    } catch (const vantrel::Error&) {
        std::abort();  // the engine's own file must always read back
    }
    volatile std::uint64_t sink = matches;
    (void)sink;
    return 0;
}
