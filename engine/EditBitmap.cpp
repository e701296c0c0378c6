#include "EditBitmap.h"

#include <cstdlib>

namespace vantrel {

void EditBitmapReference(Bitmap24& bitmap, const RecolorSettings& settings) {
    if (bitmap.Empty()) return;
    const int t = settings.Tolerance;
    const ColorRGB from = settings.From;
    const ColorRGB to = settings.To;
    std::uint8_t* row = bitmap.TopRow();
    const std::ptrdiff_t step = bitmap.RowStep();
    for (int y = 0; y < bitmap.Height(); ++y, row += step) {
        for (int x = 0; x < bitmap.Width(); ++x) {
            std::uint8_t* p = row + 3 * std::ptrdiff_t(x);
            if (std::abs(int(p[2]) - int(from.Red)) > t) continue;
            if (std::abs(int(p[1]) - int(from.Green)) > t) continue;
            if (std::abs(int(p[0]) - int(from.Blue)) > t) continue;
            p[0] = to.Blue;
            p[1] = to.Green;
            p[2] = to.Red;
        }
    }
}

void EditBitmap(Bitmap24& bitmap, const RecolorSettings& settings) { EditBitmapReference(bitmap, settings); }

}  // namespace vantrel
