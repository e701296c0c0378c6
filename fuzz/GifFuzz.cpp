// libFuzzer target: the GIF reader, the colour pass over every frame and the writer on arbitrary
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "SettingsFromInput.h"
#include "Error.h"
#include "Gif.h"
#include "PictureFile.h"
#include "Memory.h"
#include "Picture.h"
#include "Recolor.h"

// Pictures of up to 4 megapixels keep every run quick; the reader's size checks are the same.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vantrel::SetMaxPixels(std::uint64_t(1) << 22);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vantrel::DecodedGif decoded;
    try {
        decoded = vantrel::DecodeGif(vantrel::ByteBuffer(data, data + size));
    } catch (const vantrel::Error&) {
        return 0;  // a clear message is the right end for a broken file
    }
    // Whatever reads must also recolour and encode, and what is written must read again with the
    // same frames. The settings come from the input's last bytes.
    const vantrel::RecolorSettings asked = vantrel::fuzz::SettingsFromInput(data, size);
    const vantrel::RecolorSettings settings = vantrel::PixelSettings(vantrel::PictureKind::Gif, asked);
    vantrel::Image& image = decoded.Picture;
    const std::uint64_t matches = vantrel::CountMatches(image, settings);
    vantrel::EditPicture(image, settings);
    vantrel::RecolorGifGlobalTable(decoded.Traits, settings);
    std::vector<const vantrel::Raster*> frames{image.AsRaster()};
    for (const vantrel::Raster& frame : image.LaterFrames) frames.push_back(&frame);
    std::vector<std::uint8_t> written;
    try {
        written = vantrel::EncodeGif(frames, decoded.Traits);
    } catch (const vantrel::Error&) {
        // Only a fill may be refused (a first frame that does not cover the screen, frames that
        // clear to the background).
        if (!settings.Fill) std::abort();
        return 0;
    }
    try {
        const vantrel::DecodedGif reread = vantrel::DecodeGif(vantrel::ByteBuffer(written.begin(), written.end()));
        if (reread.Picture.FrameCount() != image.FrameCount()) std::abort();
        for (std::size_t f = 0; f < frames.size(); ++f) {
            const vantrel::Raster& again = f == 0 ? *reread.Picture.AsRaster() : reread.Picture.LaterFrames[f - 1];
            const vantrel::Raster& made = *frames[f];
            if (again.Bytes().size() != made.Bytes().size()) std::abort();
            // An index changes only where a transparent entry was joined to the frame's one.
            for (std::size_t i = 0; i < made.Bytes().size(); ++i) {
                const std::uint8_t was = made.Bytes()[i], now = again.Bytes()[i];
                if (was != now && (made.Palette[was].Alpha != 0 || again.Palette[now].Alpha != 0)) std::abort();
            }
        }
    } catch (const vantrel::Error&) {
        std::abort();  // the engine's own file must always read back
    }
    volatile std::uint64_t sink = matches;
    (void)sink;
    return 0;
}
