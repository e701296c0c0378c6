#pragma once

#include "Picture.h"

namespace vantrel {

// The colour replacement pass: every pixel whose red, green and blue each lie within
// settings.Tolerance of settings.From (inclusive, on whole numbers) becomes exactly settings.To.
// Works in place on the picture's rows; allocates nothing. A picture with no pixels is left alone.
void EditBitmap(Bitmap24& bitmap, const RecolorSettings& settings);

// The same pass written the plain way, one pixel and one comparison at a time. It is the yardstick
// the fast pass is checked against.
void EditBitmapReference(Bitmap24& bitmap, const RecolorSettings& settings);

}  // namespace vantrel
