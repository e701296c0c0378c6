// libFuzzer target: the icon and cursor reader, the colour pass over every image and the writer
// on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "SettingsFromInput.h"
#include "Error.h"
#include "Ico.h"
#include "Memory.h"
#include "Picture.h"
#include "PictureFile.h"
#include "Recolor.h"

// Pictures of up to 4 megapixels keep every run quick; the reader's size checks are the same.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vantrel::SetMaxPixels(std::uint64_t(1) << 22);
    return 0;
}

namespace {

const vantrel::Raster& Frame(const vantrel::Image& image, std::size_t f) {
    return f == 0 ? *image.AsRaster() : image.LaterFrames[f - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vantrel::DecodedIco decoded;
    try {
        decoded = vantrel::DecodeIco(vantrel::ByteBuffer(data, data + size));
    } catch (const vantrel::Error&) {
        return 0;  // a clear message is the right end for a broken file
    }
    // Whatever reads must also recolour and encode, and what is written must read again with the
    // same images: PNG images exactly as recoloured, bitmap images too where their coding holds
    // what the pass made (a table with room, opacity where alpha or a mask can say it).
    const vantrel::RecolorSettings asked = vantrel::fuzz::SettingsFromInput(data, size);
    const vantrel::RecolorSettings settings = vantrel::PixelSettings(vantrel::PictureKind::Ico, asked);
    vantrel::Image& image = decoded.Picture;
    const std::uint64_t matches = vantrel::CountMatches(image, settings);
    std::vector<std::string> warnings;
    vantrel::EditPicture(image, settings, &warnings);
    std::vector<const vantrel::Raster*> frames;
    for (std::size_t f = 0; f < image.FrameCount(); ++f) frames.push_back(&Frame(image, f));
    std::vector<std::uint8_t> written;
    warnings.clear();
    try {
        written = vantrel::EncodeIco(frames, decoded.Traits, warnings);
    } catch (const vantrel::Error&) {
        std::abort();  // every picture read can be written
    }
    vantrel::DecodedIco reread;
    try {
        reread = vantrel::DecodeIco(vantrel::ByteBuffer(written.begin(), written.end()));
    } catch (const vantrel::Error&) {
        std::abort();  // the engine's own file must always read back
    }
    if (reread.Picture.FrameCount() != image.FrameCount()) std::abort();
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const vantrel::Raster& made = *frames[f];
        const vantrel::Raster& again = Frame(reread.Picture, f);
        if (made.Width() != again.Width() || made.Height() != again.Height()) std::abort();
        const vantrel::IcoImage& kind = decoded.Traits.Images[f];
        const bool withAlpha = kind.IsPng || (kind.Bitmap.Bits == 32 && !kind.Bitmap.AlphaUnused);
        for (int y = 0; y < made.Height(); ++y)
            for (int x = 0; x < made.Width(); ++x) {
                const vantrel::Color16 want = vantrel::PixelColor(made, x, y);
                const vantrel::Color16 got = vantrel::PixelColor(again, x, y);
                if (kind.IsPng) {
                    if (want != got) std::abort();
                    continue;
                }
                const bool hidden = withAlpha ? want.Alpha == 0 : want.Alpha < 128 * 257;
                if (!warnings.empty()) continue;  // a full table or a picture that cannot hide pixels
                if (hidden != (got.Alpha == 0)) std::abort();
                if (hidden) continue;
                if (vantrel::NarrowSample(want.Red) != vantrel::NarrowSample(got.Red) ||
                    vantrel::NarrowSample(want.Green) != vantrel::NarrowSample(got.Green) ||
                    vantrel::NarrowSample(want.Blue) != vantrel::NarrowSample(got.Blue))
                    std::abort();
                if (withAlpha && vantrel::NarrowSample(want.Alpha) != vantrel::NarrowSample(got.Alpha)) std::abort();
            }
    }
    volatile std::uint64_t sink = matches;
    (void)sink;
    return 0;
}
