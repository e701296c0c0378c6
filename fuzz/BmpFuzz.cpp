// libFuzzer target: the BMP reader and writer on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "SettingsFromInput.h"
#include "Bmp.h"
#include "Recolor.h"
#include "Error.h"
#include "Picture.h"

// Pictures of up to 4 megapixels keep every run quick; the readers' size checks are the same.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vantrel::SetMaxPixels(std::uint64_t(1) << 22);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        vantrel::DecodedBmp loaded = vantrel::DecodeBmp(std::vector<std::uint8_t>(data, data + size));
        // Whatever reads must also recolour and encode.
        // Inputs of odd length take soft edges.
        vantrel::RecolorSettings settings{{0, 0, 0}, {255, 255, 255}, 40, false};
        settings.SoftEdges = size % 2 == 1;
        vantrel::fuzz::MeasureFromInput(settings, data, size);
        vantrel::Image image(std::move(loaded.Picture));
        vantrel::EditPicture(image, settings);
        loaded.Picture = std::move(*image.AsBitmap());
        const vantrel::EncodedPicture encoded = vantrel::EncodeBmp(loaded.Picture, loaded.Traits);
        volatile std::size_t sink = encoded.Head.size() + encoded.Body.size();
        (void)sink;
    } catch (const vantrel::Error&) {
        // A clear message is the right end for a broken file.
    }
    return 0;
}
