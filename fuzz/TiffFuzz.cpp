// libFuzzer target: the TIFF reader, the colour pass and the writer on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "SettingsFromInput.h"
#include "Error.h"
#include "Picture.h"
#include "Recolor.h"
#include "Tiff.h"

// Pictures of up to 64 K pixels (all pages together) keep every run quick: a small input can no
// longer claim pages that take long to clear, copy and encode. The reader's size checks are the
// same, only their limit is lower.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vantrel::SetMaxPixels(std::uint64_t(1) << 16);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vantrel::DecodedTiff decoded;
    try {
        decoded = vantrel::DecodeTiff(std::span<const std::uint8_t>(data, size));
    } catch (const vantrel::Error&) {
        return 0;  // a clear message is the right end for a broken file
    }
    // Whatever reads must also recolour and encode, and what is written must read again with as
    // many pages, each of its size. The settings come from the input's last bytes.
    vantrel::RecolorSettings settings = vantrel::fuzz::SettingsFromInput(data, size);
    vantrel::Image& image = decoded.Picture;
    const std::uint64_t matches = vantrel::CountMatches(image, settings);
    vantrel::EditPicture(image, settings);
    const int quality = size > 0 ? 1 + data[size / 2] % 100 : 90;
    try {
        std::vector<std::string> warnings;
        const std::vector<std::uint8_t> written =
            vantrel::EncodeTiff(*image.AsRaster(), image.LaterFrames, decoded.Traits, quality, &warnings);
        const vantrel::DecodedTiff reread = vantrel::DecodeTiff(written);
        if (reread.Picture.FrameCount() != image.FrameCount()) std::abort();
        if (reread.Picture.Width() != image.Width() || reread.Picture.Height() != image.Height()) std::abort();
        for (std::size_t i = 0; i < image.LaterFrames.size(); ++i)
            if (reread.Picture.LaterFrames[i].Width() != image.LaterFrames[i].Width() ||
                reread.Picture.LaterFrames[i].Height() != image.LaterFrames[i].Height())
                std::abort();
    } catch (const vantrel::Error&) {
        std::abort();  // the engine's own file must always read back
    }
    volatile std::uint64_t sink = matches;
    (void)sink;
    return 0;
}
