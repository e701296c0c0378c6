#pragma once
// Soft edges: the anti-aliased rim of a shape drawn in a FROM colour becomes the same rim in its
// TO colour, instead of a fringe of the old colour (or, with a wide tolerance, a jagged edge).
//
// The pixels the rule matches ("core" pixels) become TO as in the plain pass. A visible pixel that
// does not match but touches a core pixel (one of its 8 neighbours) is taken for a mix of FROM and
// the colour behind it: of the visible pixels within 3 of it that are neither core nor on such a
// rim, the one that explains it best as N + a (F - N) gives the share a of FROM, and the pixel
// becomes P + a (TO - FROM) when the explanation is close enough (within the tolerance, at least 1
// level, plus the local spread of the background up to 16 levels, for gradients). Nothing farther
// than one pixel from a core pixel changes, and opacity is kept everywhere. A partly transparent
// pixel is core also when its colour, premultiplied by its opacity, lies within the tolerance plus
// one level of FROM's: the colour of a nearly transparent pixel is rounded far off and cannot be
// seen.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "Picture.h"

namespace vantrel {

// A picture's rows of interleaved samples, as the edge pass reads and writes them.
struct SampleRows {
    std::uint8_t* Top = nullptr;
    std::ptrdiff_t Step = 0;  // bytes from one row to the next (negative for rows stored bottom-up)
    int Width = 0;
    int Height = 0;
    int Bits = 8;                      // 8 or 16, 16-bit samples in the machine's byte order
    int Samples = 3;                   // samples per pixel
    int Red = 0, Green = 1, Blue = 2;  // which sample holds each (all 0 for gray)
    int Alpha = -1;                    // which sample holds the opacity; -1 when none
    std::optional<KeyColor> Key;       // pixels of exactly this colour cannot be seen

    static SampleRows Of(Bitmap24& bitmap);
    // Any layout but Indexed.
    static SampleRows Of(Raster& raster);
};

// How many pixels a pass changes: matched ones, and rim pixels given TO's share.
struct RecolorCount {
    std::uint64_t Core = 0;
    std::uint64_t Edge = 0;
    std::uint64_t Total() const { return Core + Edge; }
};

// Recolours `rows` in place with soft edges (settings.SoftEdges need not be set), or only counts
// when `write` is false. Returns nothing once `abandon` says so (the rows are then partly done).
std::optional<RecolorCount> RecolorSoftEdges(const SampleRows& rows, const RecolorSettings& settings, bool write = true,
                                             const std::function<bool()>& abandon = {});

}  // namespace vantrel
