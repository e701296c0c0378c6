#pragma once
// The picture as the colour pass would leave it, made beside the original instead of in its place,
// with the number of pixels that match: what the window's preview shows while the settings change.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "Picture.h"

namespace vantrel {

// Rows of 3-byte blue, green, red pixels: the top row's address and the signed distance between
// rows. The original need not be a Bitmap24.
struct PixelRows {
    const std::uint8_t* Top = nullptr;
    std::ptrdiff_t Step = 0;
};

// How many pixels of the width x height picture `in` the settings match (a pixel counts once, when
// it matches any of the pairs).
std::uint64_t CountMatches(PixelRows in, int width, int height, const RecolorSettings& settings);

struct Preview {
    Bitmap24 Picture;  // top row first, each row padded to a multiple of 4 bytes
    std::uint64_t Matches = 0;
    std::uint64_t Edges = 0;  // with soft edges: the rim pixels changed besides the matches
};

// A copy of `in` recoloured exactly as EditBitmap would recolour it, and the number of pixels
// that match (a pixel already in the TO colour counts when it matches). `in` is not changed. The
// work is shared with one more thread when `threads` is more than 1. `abandon` is asked now and
// then; once it says true the work stops and nothing is returned. Fails with the engine's Error
// when the memory for the copy cannot be had.
std::optional<Preview> MakePreview(PixelRows in, int width, int height, const RecolorSettings& settings,
                                   unsigned threads = 1, const std::function<bool()>& abandon = {});

// Rows of 16-bit red, green, blue and alpha samples (machine byte order, not premultiplied): the
// top row's address and the signed distance between rows in samples. Any picture converts to these
// without loss, and the rule gives the same result on them as on the picture's own samples (an
// 8-bit sample v is 257 v here, and a palette entry's colour is that of its pixels).
struct WidePixelRows {
    const std::uint16_t* Top = nullptr;
    std::ptrdiff_t Step = 0;
};

// Writes into `out` (rows as `in`, at least 4 x width samples each) the picture `in` recoloured as
// EditPicture would recolour it, and returns the number of pixels that match. Pixels whose alpha
// is 0 are neither changed nor counted; alpha is copied as it is. With soft edges the rims are
// recoloured too, and their pixels counted in `edges` (when given). Nothing is returned once
// `abandon` says true.
std::optional<std::uint64_t> PreviewWide(WidePixelRows in, std::uint16_t* out, std::ptrdiff_t outStep, int width,
                                         int height, const RecolorSettings& settings,
                                         const std::function<bool()>& abandon = {}, std::uint64_t* edges = nullptr);

}  // namespace vantrel
