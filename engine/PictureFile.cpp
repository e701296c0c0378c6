#include "PictureFile.h"

#include "Bmp.h"
#include "Jpeg.h"
#include "Paths.h"

namespace vantrel {

PictureKind PictureKindOf(std::string_view path) {
    return LowerExtensionOf(path) == ".bmp" ? PictureKind::Bmp : PictureKind::Jpeg;
}

LoadedPicture LoadPicture(const std::string& path) {
    const PictureKind kind = PictureKindOf(path);
    if (kind == PictureKind::Bmp) return DecodeBmp(ReadWholeFile(path));
    DecodedJpeg decoded = ReadJpeg(path);
    LoadedPicture loaded{std::move(decoded.Picture), {}};
    loaded.Traits.Kind = PictureKind::Jpeg;
    loaded.Traits.MultiScan = decoded.MultiScan;
    return loaded;
}

EncodedPicture EncodePicture(const Bitmap24& picture, const PictureTraits& traits) {
    if (traits.Kind == PictureKind::Bmp) return EncodeBmp(picture, traits);
    EncodedPicture encoded;
    encoded.OwnedBody = EncodeJpeg(picture, traits.MultiScan);
    encoded.Body = encoded.OwnedBody;
    return encoded;
}

void SavePicture(const std::string& path, const Bitmap24& picture, const PictureTraits& traits) {
    if (traits.Kind == PictureKind::Jpeg) {
        WriteJpeg(path, picture, traits.MultiScan);
        return;
    }
    const EncodedPicture encoded = EncodePicture(picture, traits);
    WriteFileSafely(path, encoded.Chunks());
}

}  // namespace vantrel
