#pragma once
// The photo-like picture the measure benchmarks recolour: 24 megapixels of smooth colour with a
// little noise, about a tenth of it near the FROM colours they use.

#include <algorithm>
#include <cstdint>

#include "Picture.h"

namespace vantrel::bench {

inline const Bitmap24& PhotoNearFrom() {
    constexpr int kWidth = 6000;
    constexpr int kHeight = 4000;
    static const Bitmap24 photo = [] {
        Bitmap24 picture(kWidth, kHeight);
        std::uint32_t grain = 11;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                grain = grain * 1664525u + 1013904223u;
                const int noise = int(grain >> 28) - 8;
                const double a = double(x) / kWidth, d = double(y) / kHeight;
                const auto c = [&](double v) { return std::uint8_t(std::clamp(int(v) + noise, 0, 255)); };
                picture.SetPixel(x, y, {c(60 + 150 * a), c(80 + 100 * d), c(40 + 120 * a * d)});
            }
        return picture;
    }();
    return photo;
}

}  // namespace vantrel::bench
