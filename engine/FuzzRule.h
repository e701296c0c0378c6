#pragma once
// The fuzz rule for one pixel (Measure.h): `sumSquares` is dR^2 + dG^2 + dB^2 from FROM and
// `reach` is f, both in levels of 0..top, and `alpha` (0..top) is the pixel's opacity. Every pass
// decides by this one expression, so that they all agree to the last bit.

namespace vantrel {

inline bool FuzzHolds(double reach, unsigned top, unsigned alpha, double sumSquares) {
    const double da = double(top - (alpha < top ? alpha : top));
    const double f2 = reach * reach;
    return da * da <= f2 && da * da + double(alpha) / top * sumSquares / 3 <= f2;
}

}  // namespace vantrel
