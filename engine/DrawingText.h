#pragma once
// The text of a drawing for viewers that read only the plainest colours.

#include <cstdint>
#include <vector>

#include "PictureFile.h"

namespace vantrel {

// The file of the drawing `picture` (IsDrawing(traits.Kind); its colour values as the pass left
// them) with every colour value written as #rrggbb, or as "transparent" at opacity 0: what a
// viewer that knows only SVG Tiny's colours (QtSvg) draws as meant, but for partial opacity, which
// it draws opaque. Not a file to keep: EncodePicture gives that. Fails with "Bitmap image is not
// valid" for a picture of pixels.
std::vector<std::uint8_t> PlainDrawingText(const Image& picture, const PictureTraits& traits);

}  // namespace vantrel
