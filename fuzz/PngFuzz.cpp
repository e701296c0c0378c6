// libFuzzer target: the PNG reader, the colour pass and the writer on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "MeasureFromInput.h"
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
    const std::uint8_t* s = size >= 7 ? data + size - 7 : data;
    const bool settingsFromInput = size >= 7;
    vantrel::RecolorSettings settings =
        settingsFromInput ? vantrel::RecolorSettings{{s[0], s[1], s[2]}, {s[3], s[4], s[5]}, s[6], false}
                          : vantrel::RecolorSettings{{0, 0, 0}, {255, 255, 255}, 40, false};
    settings.SoftEdges = size % 2 == 1;  // inputs of odd length take soft edges
    vantrel::fuzz::MeasureFromInput(settings, data, size);
    // A byte of the input picks how transparency is treated: kept, made of the first pair's TO,
    // filled before the pairs, or filled alone.
    if (size >= 9) {
        const std::uint8_t mode = data[size / 3] % 4;
        settings.ToTransparent = mode == 1;
        if (mode >= 2) settings.Fill = vantrel::ColorRGB{data[size - 8], data[size - 9], s[0]};
        settings.Replaces = mode != 3;
    }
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
