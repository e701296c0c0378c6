#pragma once
// The EXIF data of a JPEG file's APP1 segment, read and rewritten with Exiv2.

#include <cstdint>
#include <string>
#include <vector>

#include "Picture.h"

namespace vantrel {

// Whether an APP1 segment holds EXIF data ("Exif\0\0" and a TIFF structure).
bool IsExifSegment(const std::vector<std::uint8_t>& segment);

struct ExifEdit {
    bool Keep = true;      // false: the segment is too damaged to carry and must be left out
    std::string Warning;   // what was left out, in words for the user; empty when nothing was
};

// Recolours the JPEG thumbnail of the EXIF segment with `settings`, rewriting the segment. A
// thumbnail that recolouring leaves as it was leaves the segment untouched, byte for byte; one that
// cannot be decoded (damaged, or not JPEG) is removed. Never throws for damaged data: Exiv2's
// exceptions stay in here.
ExifEdit RecolorExifThumbnail(std::vector<std::uint8_t>& segment, const RecolorSettings& settings);

}  // namespace vantrel
