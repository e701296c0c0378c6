#pragma once

#include "Picture.h"

namespace vantrel {

// The colour replacement pass: every pixel whose red, green and blue each lie within
// settings.Tolerance of settings.From (inclusive, on whole numbers) becomes exactly settings.To.
// With further pairs (settings.MorePairs) a pixel is compared with the pairs in order and becomes
// the TO colour of the first one it matches; every pixel is decided on as it was before the pass.
// Works in place on the picture's rows, in one pass for all pairs; allocates nothing for one pair
// and only the pairs' colour tables for several. A picture with no pixels is left alone. Fails
// with the engine's Error for more than kMaxColorPairs pairs. Runs the fastest of the variants
// below that this machine can run; any measure but the box, or Except, runs the kernel.
void EditBitmap(Bitmap24& bitmap, const RecolorSettings& settings);

// The same pass written the plain way, one pixel and one comparison at a time. It is the yardstick
// the fast pass is checked against.
void EditBitmapReference(Bitmap24& bitmap, const RecolorSettings& settings);

// The ways the fast pass is built: plain C++ for any processor, one written by hand for each
// x86-64 instruction set it uses, and the kernel every measure and layout shares (Kernel.h), on
// the best instruction set this processor has. All of them give byte-identical results.
enum class PassVariant { Portable, Sse2, Ssse3, Avx2, Avx512, Kernel };
inline constexpr PassVariant kPassVariants[] = {PassVariant::Portable, PassVariant::Sse2, PassVariant::Ssse3,
                                                PassVariant::Avx2,     PassVariant::Avx512, PassVariant::Kernel};

const char* PassVariantName(PassVariant variant);
// Whether this build, on this processor, can run the variant.
bool PassVariantRuns(PassVariant variant);
// The variant EditBitmap runs for the box with one pair or with several.
PassVariant BestPassVariant(bool severalPairs = false);
// Runs the pass with one particular variant, for tests and benchmarks. Returns false, leaving the
// picture alone, when the variant cannot run here.
bool EditBitmapWith(PassVariant variant, Bitmap24& bitmap, const RecolorSettings& settings);

}  // namespace vantrel
