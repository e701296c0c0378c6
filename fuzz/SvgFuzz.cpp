// libFuzzer target: the SVG reader, the colour pass over the colour values and the writer on
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "SettingsFromInput.h"
#include "Error.h"
#include "Memory.h"
#include "Picture.h"
#include "PictureFile.h"
#include "Recolor.h"
#include "Svg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vantrel::DecodedSvg decoded;
    try {
        decoded = vantrel::DecodeSvg(vantrel::ByteBuffer(data, data + size));
    } catch (const vantrel::Error&) {
        return 0;  // a clear message is the right end for a broken file
    }
    // Whatever reads must also recolour and write, and what is written must read again with the
    // same number of values, each the colour the pass gave it, and the bytes between them kept.
    const vantrel::RecolorSettings asked = vantrel::fuzz::SettingsFromInput(data, size);
    const vantrel::RecolorSettings settings = vantrel::PixelSettings(vantrel::PictureKind::Svg, asked);
    vantrel::Image& image = decoded.Picture;
    vantrel::EditPicture(image, settings);
    const vantrel::Raster& values = *image.AsRaster();
    std::vector<std::uint8_t> written;
    try {
        written = vantrel::EncodeSvg(values, decoded.Traits);
    } catch (const vantrel::Error&) {
        std::abort();  // the pass keeps the shape of the values
    }
    try {
        const vantrel::DecodedSvg reread = vantrel::DecodeSvg(vantrel::ByteBuffer(written.begin(), written.end()));
        const auto& before = decoded.Traits.Values;
        const auto& after = reread.Traits.Values;
        if (after.size() != before.size()) std::abort();
        std::size_t endBefore = 0, endAfter = 0;
        for (std::size_t i = 0; i < after.size(); ++i) {
            const std::uint8_t* p = values.Row(0) + 4 * i;
            const vantrel::PaletteEntry made{p[0], p[1], p[2], p[3]};
            if (after[i].Color != made) std::abort();
            const std::size_t gapBefore = before[i].Offset - endBefore, gapAfter = after[i].Offset - endAfter;
            if (gapBefore != gapAfter ||
                !std::equal(data + endBefore, data + before[i].Offset, written.begin() + std::ptrdiff_t(endAfter)))
                std::abort();
            endBefore = before[i].Offset + before[i].Length;
            endAfter = after[i].Offset + after[i].Length;
        }
        if (size - endBefore != written.size() - endAfter) std::abort();
    } catch (const vantrel::Error&) {
        std::abort();  // the engine's own file must always read back
    }
    return 0;
}
