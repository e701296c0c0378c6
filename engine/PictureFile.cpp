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
    LoadedPicture loaded;
    loaded.Traits.Kind = PictureKindOf(path);
    const std::uint64_t largest = loaded.Traits.Kind == PictureKind::Png ? LargestPngFile() : LargestPictureFile();
    ByteBuffer file = ReadWholeFile(folder, path, &access, largest);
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
        case PictureKind::Png: {
            DecodedPng decoded = DecodePng(file);
            loaded.Picture = std::move(decoded.Picture);
            loaded.Traits.Png = std::move(decoded.Traits);
            loaded.Traits.Warnings = std::move(decoded.Warnings);
            break;
        }
    }
    loaded.Traits.Source = access;
    return loaded;
}

void RecolorMetadata(PictureTraits& traits, const RecolorSettings& settings) {
    switch (traits.Kind) {
        case PictureKind::Bmp:  // a BMP file carries nothing drawn from the picture
        case PictureKind::Png: break;  // nor do the chunks a PNG file carries over
        case PictureKind::Jpeg: {
            std::vector<std::string> warnings = RecolorJpegMetadata(traits.Jpeg, settings);
            traits.Warnings.insert(traits.Warnings.end(), std::make_move_iterator(warnings.begin()),
                                   std::make_move_iterator(warnings.end()));
            break;
        }
    }
}

EncodedPicture EncodePicture(const Bitmap24& picture, const PictureTraits& traits, const EncodeOptions& options) {
    EncodedPicture encoded;
    switch (traits.Kind) {
        case PictureKind::Bmp: return EncodeBmp(picture, traits.Bmp);
        case PictureKind::Jpeg:
            if (options.KeepUntouchedJpegBlocks && traits.SourceFile) {
                KeptBlocksJpeg kept = EncodeJpegKeepingBlocks(picture, *traits.SourceFile, traits.Jpeg, options.Quality);
                encoded.OwnedBody = std::move(kept.File);
                encoded.Warnings = std::move(kept.Warnings);
            } else {
                encoded.OwnedBody = EncodeJpeg(picture, traits.Jpeg, options.Quality);
            }
            break;
        case PictureKind::Png: encoded.OwnedBody = EncodePng(picture, traits.Png); break;
    }
    encoded.Body = encoded.OwnedBody;
    return encoded;
}

EncodedPicture EncodePicture(const Image& picture, const PictureTraits& traits, const EncodeOptions& options) {
    if (const Bitmap24* bitmap = picture.AsBitmap()) return EncodePicture(*bitmap, traits, options);
    // Only PNG files hold what a Raster holds.
    if (traits.Kind != PictureKind::Png) throw Error(msg::BitmapNotValid);
    EncodedPicture encoded;
    encoded.OwnedBody = EncodePng(*picture.AsRaster(), traits.Png);
    encoded.Body = encoded.OwnedBody;
    return encoded;
}

void SavePicture(const std::string& path, const Bitmap24& picture, const PictureTraits& traits,
                 const EncodeOptions& options) {
    const EncodedPicture encoded = EncodePicture(picture, traits, options);
    WriteFileSafely(path, encoded.Chunks(), traits.Source);
}

void SavePicture(const std::string& path, const Image& picture, const PictureTraits& traits,
                 const EncodeOptions& options) {
    const EncodedPicture encoded = EncodePicture(picture, traits, options);
    WriteFileSafely(path, encoded.Chunks(), traits.Source);
}

}  // namespace vantrel
