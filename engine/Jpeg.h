#pragma once
// JPEG files, through libjpeg-turbo.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Picture.h"

namespace vantrel {

struct DecodedJpeg {
    Bitmap24 Picture;
    bool MultiScan = false;  // the data was coded in more than one scan
    // The library's text for the first damage it made up for (data cut short, a corrupt stretch),
    // when the picture was decoded all the same; empty for a sound file.
    std::string Warning;
};

// Decodes a JPEG file held in memory. Fails with "JPEG error #<code>", the library's text for the
// code in the error's Detail().
DecodedJpeg DecodeJpeg(std::span<const std::uint8_t> file);

// Encodes `picture` at quality 90 with the floating-point DCT: progressive when `multiScan`,
// baseline otherwise. A picture with no pixels encodes as an empty file.
std::vector<std::uint8_t> EncodeJpeg(const Bitmap24& picture, bool multiScan);

// File forms of the two above.
DecodedJpeg ReadJpeg(const std::string& path);
void WriteJpeg(const std::string& path, const Bitmap24& picture, bool multiScan);

// Whether colour pictures are reduced to 236 colours when read, as a screen of 8 bits per pixel or
// fewer needs. Set once at start-up, before any picture is read; off by default.
void SetReduceColorsTo236(bool reduce);
bool ReduceColorsTo236();

}  // namespace vantrel
