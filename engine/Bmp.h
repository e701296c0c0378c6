#pragma once
// The BMP format, read and written by Vantrel itself.

#include <cstdint>
#include <span>
#include <vector>

#include "PictureFile.h"

namespace vantrel {

// Decodes a whole BMP file. An empty file is an empty picture with default traits. The buffer is
// taken over: a 24-bit uncompressed picture uses it as its storage, pad bytes and all.
// Fails with "Stream read error", "Bitmap image is not valid" or a system error (too large).
LoadedPicture DecodeBmp(ByteBuffer&& file);
// The same for bytes held elsewhere; they are copied first.
LoadedPicture DecodeBmp(std::span<const std::uint8_t> file);

// The 24-bit uncompressed BMP file for `picture` in the header form `traits` asks for.
// A picture with no pixels encodes as an empty file.
EncodedPicture EncodeBmp(const Bitmap24& picture, const PictureTraits& traits);

}  // namespace vantrel
