#include "Bmp.h"

#include "Error.h"

namespace vantrel {

LoadedPicture DecodeBmp(std::vector<std::uint8_t>&& file) {
    if (file.empty()) return {};
    throw Error(msg::BitmapNotValid);
}

EncodedPicture EncodeBmp(const Bitmap24&, const PictureTraits&) { return {}; }

}  // namespace vantrel
