#pragma once
// Picture files: which kind a path is, reading any picture into a Bitmap24, and writing it back in
// the style of its source.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FileIo.h"
#include "Picture.h"

namespace vantrel {

// ".bmp" in any letter case is a BMP file; every other extension, or none, is JPEG.
// The file's content plays no part.
PictureKind PictureKindOf(std::string_view path);

struct LoadedPicture {
    Bitmap24 Picture;
    PictureTraits Traits;
    // Why the picture may not be all the file meant to hold, when it was read although the file is
    // cut short or damaged ("Premature end of JPEG file"); empty for a sound file. Writing the
    // picture back makes the loss permanent, so a caller may want to say so.
    std::string Warning;
};

// Reads the file at `path` as PictureKindOf(path) says, found in `folder` when given (which must
// hold it). The traits name the file's permission bits and owner. Fails with the engine's Error.
LoadedPicture LoadPicture(const std::string& path);
LoadedPicture LoadPicture(const Folder& folder, const std::string& path);

// A picture encoded as a file's bytes, in pieces: `Head`, then `Body`. `Body` is either
// `OwnedBody` or a view of the picture's own rows (a BMP written from rows that already have the
// file's layout), so the picture must outlive it.
struct EncodedPicture {
    EncodedPicture() = default;
    EncodedPicture(EncodedPicture&&) = default;  // moving keeps `Body` valid; copying would not
    EncodedPicture& operator=(EncodedPicture&&) = default;
    EncodedPicture(const EncodedPicture&) = delete;
    EncodedPicture& operator=(const EncodedPicture&) = delete;

    std::vector<std::uint8_t> Head;
    std::vector<std::uint8_t> OwnedBody;
    std::span<const std::uint8_t> Body;

    ByteChunks Chunks() const { return {std::span<const std::uint8_t>(Head), Body}; }
};

// The file that SavePicture would write, in memory.
EncodedPicture EncodePicture(const Bitmap24& picture, const PictureTraits& traits);

// Writes `picture` to `path` in `traits.Kind`, creating the file or safely replacing it, never
// more accessible than `traits.Source`.
void SavePicture(const std::string& path, const Bitmap24& picture, const PictureTraits& traits);

}  // namespace vantrel
