#pragma once
// The colour pass over any picture the formats read: the Bitmap24 fast pass (EditBitmap.h) for
// 24-bit pictures, and plain passes over the layouts of a Raster.

#include <cstdint>
#include <string>
#include <vector>

#include "Picture.h"

namespace vantrel {

// Recolours `image` in place by the rule of MatchRule.h: a pixel matches when its red, green and
// blue each match the FROM colour's (a gray pixel has red = green = blue, an indexed pixel its
// palette entry's colour) and becomes the TO colour; its opacity is kept exactly. A pixel that
// cannot be seen (opacity 0, or the key colour) is never changed, and a replaced pixel never
// becomes one. An indexed picture has its palette entries recoloured, its indices unchanged.
// When the picture's layout cannot hold the result (a gray picture given a colour, a TO colour
// equal to the key colour) it first changes to the nearest layout that can: gray of 8 bits or
// fewer to indexed, other gray to colour, a key colour to an alpha channel. Every frame of an
// animated picture is recoloured, each on its own.
// A pair whose TO is transparent gives its matched pixels opacity 0 and keeps their colour: an
// alpha channel's pixels, a palette's entries (indices kept) take it; a picture without alpha
// takes the matched colour as its key when all those pixels have one colour that no other pixel
// has or is given, and an alpha channel otherwise. A 24-bit picture cannot take it (Error).
// With settings.Fill every frame's transparency is filled first (every pixel not fully opaque
// becomes its colour composited over the fill, fully opaque; an alpha channel or key colour goes,
// a palette's entries are composited), and the pairs work on the result; without pairs
// (settings.Replaces false) that is all the pass does.
// With settings.SoftEdges the rims of matched shapes are recoloured too (SoftEdges.h); what of that
// cannot be done (a palette that cannot take the rims' colours) is added to `warnings` in words.
// Rims of a colour made transparent are not faded: those pixels take the plain pass, with a warning.
void EditPicture(Image& image, const RecolorSettings& settings, std::vector<std::string>* warnings = nullptr);

// How many pixels of `image` the settings match, over all its frames (those that cannot be seen do
// not count); with settings.Fill, as the pairs see the filled picture. 0 without pairs.
// With settings.SoftEdges, the rim pixels the pass would change count too.
std::uint64_t CountMatches(const Image& image, const RecolorSettings& settings);

// How many pixels of `image`, over all its frames, are not fully opaque: those a fill changes.
std::uint64_t CountNotOpaque(const Image& image);

}  // namespace vantrel
