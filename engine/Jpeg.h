#pragma once
// JPEG files, through libjpeg-turbo.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "FileIo.h"
#include "Picture.h"

namespace vantrel {

// What reading a JPEG file learns of it so that writing can give the edited picture the same style.
struct JpegTraits {
    bool MultiScan = false;  // the data was coded in more than one scan
};

struct DecodedJpeg {
    Bitmap24 Picture;
    JpegTraits Traits;
};

// Decodes a JPEG file held in memory. Fails with "JPEG error #<code>" or the message of a picture
// above the pixel limit.
DecodedJpeg DecodeJpeg(std::span<const std::uint8_t> file);

// Encodes `picture` at quality 90 with the floating-point DCT: progressive when `traits.MultiScan`,
// baseline otherwise. A picture with no pixels encodes as an empty file.
std::vector<std::uint8_t> EncodeJpeg(const Bitmap24& picture, const JpegTraits& traits);
// The same without any metadata.
inline std::vector<std::uint8_t> EncodeJpeg(const Bitmap24& picture, bool multiScan) {
    JpegTraits traits;
    traits.MultiScan = multiScan;
    return EncodeJpeg(picture, traits);
}

// File forms of the two above.
DecodedJpeg ReadJpeg(const std::string& path);
void WriteJpeg(const std::string& path, const Bitmap24& picture, const JpegTraits& traits);
inline void WriteJpeg(const std::string& path, const Bitmap24& picture, bool multiScan) {
    WriteFileSafely(path, {std::span<const std::uint8_t>(EncodeJpeg(picture, multiScan))});
}

// Whether colour pictures are reduced to 236 colours when read, as a screen of 8 bits per pixel or
// fewer needs. Set once at start-up, before any picture is read; off by default.
void SetReduceColorsTo236(bool reduce);
bool ReduceColorsTo236();

}  // namespace vantrel
