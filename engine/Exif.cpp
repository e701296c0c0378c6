#include "Exif.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include <exiv2/exiv2.hpp>

#include "EditBitmap.h"
#include "Error.h"
#include "Jpeg.h"

namespace vantrel {

namespace {

constexpr std::uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
// The most data one marker segment holds after its two length bytes.
constexpr std::size_t kMaxSegmentData = 65533;
// The most pixels a thumbnail may claim: far above what fits in a marker segment, far below the
// limit for pictures, so that a thumbnail that claims a huge size costs nothing.
constexpr std::uint64_t kMaxThumbnailPixels = std::uint64_t(1) << 20;

// Exiv2 reports what it finds odd on standard error unless told otherwise.
void QuietenExiv2() {
    static std::once_flag once;
    std::call_once(once, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
}

bool HasThumbnailTags(const Exiv2::ExifData& exif) {
    return std::any_of(exif.begin(), exif.end(), [](const Exiv2::Exifdatum& d) { return d.groupName() == "Thumbnail"; });
}

bool SameRows(const Bitmap24& a, const Bitmap24& b) {
    return a.Width() == b.Width() && a.Height() == b.Height() && a.Stride() == b.Stride() &&
           std::equal(a.Rows().begin(), a.Rows().end(), b.Rows().begin());
}

struct Thumbnail {
    enum { Unchanged, Recolored, Unreadable } State = Unchanged;
    std::vector<std::uint8_t> Bytes;  // the recoloured thumbnail
};

// The thumbnail recoloured and encoded anew, unless recolouring leaves it as it was.
Thumbnail RecolorThumbnail(const Exiv2::ExifThumbC& source, const RecolorSettings& settings) {
    const Exiv2::DataBuf bytes = source.copy();
    if (std::strcmp(source.mimeType(), "image/jpeg") != 0 || bytes.size_ <= 0) return {Thumbnail::Unreadable, {}};
    try {
        const DecodedJpeg decoded =
            DecodeJpeg(std::span<const std::uint8_t>(bytes.pData_, std::size_t(bytes.size_)), kMaxThumbnailPixels);
        Bitmap24 edited = Bitmap24::Uninitialized(decoded.Picture.Width(), decoded.Picture.Height());
        std::copy(decoded.Picture.Rows().begin(), decoded.Picture.Rows().end(), edited.Rows().begin());
        EditBitmap(edited, settings);
        if (SameRows(edited, decoded.Picture)) return {};
        return {Thumbnail::Recolored, EncodeJpeg(edited, decoded.Traits.MultiScan)};
    } catch (const Error&) {
        return {Thumbnail::Unreadable, {}};
    }
}

// The segment for `exif`, written over the original TIFF structure where the changes fit in it.
std::vector<std::uint8_t> EncodeSegment(const std::vector<std::uint8_t>& segment, Exiv2::ByteOrder order,
                                        const Exiv2::ExifData& exif) {
    std::vector<std::uint8_t> tiff(segment.begin() + sizeof kExifHeader, segment.end());
    Exiv2::Blob blob;
    const Exiv2::WriteMethod method =
        Exiv2::ExifParser::encode(blob, tiff.data(), std::uint32_t(tiff.size()), order, exif);
    const std::vector<std::uint8_t>& body = method == Exiv2::wmNonIntrusive ? tiff : blob;
    std::vector<std::uint8_t> result(sizeof kExifHeader + body.size());
    std::copy(std::begin(kExifHeader), std::end(kExifHeader), result.begin());
    std::copy(body.begin(), body.end(), result.begin() + sizeof kExifHeader);
    return result;
}

// The tags of an EXIF segment.
Exiv2::ExifData Decoded(const std::vector<std::uint8_t>& segment) {
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, segment.data() + sizeof kExifHeader,
                              std::uint32_t(segment.size() - sizeof kExifHeader));
    return exif;
}

}  // namespace

bool IsExifSegment(const std::vector<std::uint8_t>& segment) {
    return segment.size() >= sizeof kExifHeader && std::memcmp(segment.data(), kExifHeader, sizeof kExifHeader) == 0;
}

ExifEdit RecolorExifThumbnail(std::vector<std::uint8_t>& segment, const RecolorSettings& settings) {
    QuietenExiv2();
    ExifEdit edit;
    try {
        Exiv2::ExifData exif;
        const Exiv2::ByteOrder order = Exiv2::ExifParser::decode(
            exif, segment.data() + sizeof kExifHeader, std::uint32_t(segment.size() - sizeof kExifHeader));
        if (!HasThumbnailTags(exif)) return edit;

        const Thumbnail recolored = RecolorThumbnail(Exiv2::ExifThumbC(exif), settings);
        if (recolored.State == Thumbnail::Unchanged) return edit;

        Exiv2::ExifThumb thumbnail(exif);
        if (recolored.State == Thumbnail::Unreadable) {
            thumbnail.erase();
            edit.Warning = "the EXIF thumbnail could not be recoloured and was removed";
        } else {
            thumbnail.setJpegThumbnail(recolored.Bytes.data(), long(recolored.Bytes.size()));
        }
        std::vector<std::uint8_t> rewritten = EncodeSegment(segment, order, exif);
        // Exiv2 itself leaves out the thumbnail when the data grows beyond what a segment holds.
        if (recolored.State == Thumbnail::Recolored &&
            (rewritten.size() > kMaxSegmentData || !HasThumbnailTags(Decoded(rewritten)))) {
            thumbnail.erase();
            edit.Warning = "the recoloured EXIF thumbnail did not fit in the file and was removed";
            rewritten = EncodeSegment(segment, order, exif);
        }
        if (rewritten.size() > kMaxSegmentData) return {false, "the EXIF data is too large to rewrite and was left out"};
        segment = std::move(rewritten);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // Exiv2's verdict on data it cannot make sense of: it cannot be carried.
        edit.Keep = false;
        edit.Warning = "the EXIF data is damaged and was left out";
    }
    return edit;
}

}  // namespace vantrel
