#include "PictureFile.h"

#include "Bmp.h"
#include "Jpeg.h"
#include "Paths.h"

namespace vantrel {

PictureKind PictureKindOf(std::string_view path) {
    return LowerExtensionOf(path) == ".bmp" ? PictureKind::Bmp : PictureKind::Jpeg;
}

LoadedPicture LoadPicture(const std::string& path) { return LoadPicture(Folder(path), path); }

LoadedPicture LoadPicture(const Folder& folder, const std::string& path) {
    FileAccess access;
    ByteBuffer file = ReadWholeFile(folder, path, &access);
    LoadedPicture loaded;
    if (PictureKindOf(path) == PictureKind::Bmp) {
        loaded = DecodeBmp(std::move(file));
    } else {
        DecodedJpeg decoded = DecodeJpeg(file);
        loaded.Picture = std::move(decoded.Picture);
        loaded.Traits.Kind = PictureKind::Jpeg;
        loaded.Traits.MultiScan = decoded.MultiScan;
        loaded.Warning = std::move(decoded.Warning);
    }
    loaded.Traits.Source = access;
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
    const EncodedPicture encoded = EncodePicture(picture, traits);
    WriteFileSafely(path, encoded.Chunks(), traits.Source);
}

}  // namespace vantrel
