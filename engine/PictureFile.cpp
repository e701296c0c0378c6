#include "PictureFile.h"

#include <iterator>

#include "Error.h"
#include "FormatNames.h"
#include "Paths.h"

namespace vantrel {

PictureKind PictureKindOf(std::string_view path) {
    // A name no format claims is read as JPEG, which says in its own words what it found instead.
    const FormatNames* format = FormatNamedBy(path);
    return format ? format->Kind : PictureKind::Jpeg;
}

LoadedPicture LoadPicture(const std::string& path) { return LoadPicture(Folder(path), path); }

LoadedPicture LoadPicture(const Folder& folder, const std::string& path, const std::atomic<bool>* cancel,
                          bool keepSourceFile) {
    FileAccess access;
    ByteBuffer file = ReadWholeFile(folder, path, &access);
    LoadedPicture loaded;
    loaded.Traits.Kind = PictureKindOf(path);
    switch (loaded.Traits.Kind) {
        case PictureKind::Bmp: {
            DecodedBmp decoded = DecodeBmp(std::move(file));
            loaded.Picture = std::move(decoded.Picture);
            loaded.Traits.Bmp = std::move(decoded.Traits);
            loaded.Warning = std::move(decoded.Warning);
            break;
        }
        case PictureKind::Jpeg: {
            DecodedJpeg decoded = DecodeJpeg(file, cancel);
            loaded.Picture = std::move(decoded.Picture);
            loaded.Traits.Jpeg = std::move(decoded.Traits);
            loaded.Traits.Warnings = std::move(decoded.Warnings);
            loaded.Warning = std::move(decoded.Warning);
            if (keepSourceFile) loaded.Traits.SourceFile = std::make_shared<const ByteBuffer>(std::move(file));
            break;
        }
    }
    loaded.Traits.Source = access;
    return loaded;
}

void RecolorMetadata(PictureTraits& traits, const RecolorSettings& settings) {
    switch (traits.Kind) {
        case PictureKind::Bmp: break;  // a BMP file carries nothing drawn from the picture
        case PictureKind::Jpeg: {
            std::vector<std::string> warnings = RecolorJpegMetadata(traits.Jpeg, settings);
            traits.Warnings.insert(traits.Warnings.end(), std::make_move_iterator(warnings.begin()),
                                   std::make_move_iterator(warnings.end()));
            break;
        }
    }
}

EncodedPicture EncodePicture(const Bitmap24& picture, const PictureTraits& traits, const EncodeOptions& options) {
    switch (traits.Kind) {
        case PictureKind::Bmp: return EncodeBmp(picture, traits.Bmp);
        case PictureKind::Jpeg: {
            EncodedPicture encoded;
            if (options.KeepUntouchedJpegBlocks && traits.SourceFile) {
                KeptBlocksJpeg kept = EncodeJpegKeepingBlocks(picture, *traits.SourceFile, traits.Jpeg, options.Quality);
                encoded.OwnedBody = std::move(kept.File);
                encoded.Warnings = std::move(kept.Warnings);
            } else {
                encoded.OwnedBody = EncodeJpeg(picture, traits.Jpeg, options.Quality);
            }
            encoded.Body = encoded.OwnedBody;
            return encoded;
        }
    }
    throw Error(msg::BitmapNotValid);  // not reached: every kind is handled above
}

void SavePicture(const std::string& path, const Bitmap24& picture, const PictureTraits& traits,
                 const EncodeOptions& options) {
    const EncodedPicture encoded = EncodePicture(picture, traits, options);
    WriteFileSafely(path, encoded.Chunks(), traits.Source);
}

}  // namespace vantrel
