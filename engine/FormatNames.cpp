/*
 * Keeps one fixed table of the eight picture formats, built from constant arrays of extensions and
 * media types, and answers every question about formats from it: the full list, the Load Files
 * filter's label and patterns, and which format a path's extension names. Each entry's spans point
 * into those arrays, which live as long as the program, so callers may keep the spans and pointers
 * they get.
 */
#include "FormatNames.h"

#include <algorithm>
#include <array>

#include "Paths.h"

namespace vantrel {
namespace {

constexpr std::array<std::string_view, 2> kBmpExtensions{".bmp", ".dib"};
constexpr std::array<std::string_view, 1> kBmpMediaTypes{"image/bmp"};
constexpr std::array<std::string_view, 4> kJpegExtensions{".jpg", ".jpeg", ".jpe", ".jfif"};
constexpr std::array<std::string_view, 1> kJpegMediaTypes{"image/jpeg"};
constexpr std::array<std::string_view, 1> kPngExtensions{".png"};
constexpr std::array<std::string_view, 1> kPngMediaTypes{"image/png"};
constexpr std::array<std::string_view, 1> kGifExtensions{".gif"};
constexpr std::array<std::string_view, 1> kGifMediaTypes{"image/gif"};
constexpr std::array<std::string_view, 1> kWebpExtensions{".webp"};
constexpr std::array<std::string_view, 1> kWebpMediaTypes{"image/webp"};
constexpr std::array<std::string_view, 2> kIcoExtensions{".ico", ".cur"};
constexpr std::array<std::string_view, 2> kIcoMediaTypes{"image/vnd.microsoft.icon", "image/x-win-bitmap"};
constexpr std::array<std::string_view, 2> kTiffExtensions{".tif", ".tiff"};
constexpr std::array<std::string_view, 1> kTiffMediaTypes{"image/tiff"};
constexpr std::array<std::string_view, 1> kSvgExtensions{".svg"};
constexpr std::array<std::string_view, 1> kSvgMediaTypes{"image/svg+xml"};

// The order here is the order of PictureFormatNames and of the words in the filter label.
const std::array<FormatNames, 8> kFormats{{
    {PictureKind::Bmp, "BMP", "Bitmap", kBmpExtensions, kBmpMediaTypes},
    {PictureKind::Jpeg, "JPEG", "JPEG", kJpegExtensions, kJpegMediaTypes},
    {PictureKind::Png, "PNG", "PNG", kPngExtensions, kPngMediaTypes},
    {PictureKind::Gif, "GIF", "GIF", kGifExtensions, kGifMediaTypes},
    {PictureKind::Webp, "WebP", "WebP", kWebpExtensions, kWebpMediaTypes},
    {PictureKind::Ico, "ICO", "Icon", kIcoExtensions, kIcoMediaTypes},
    {PictureKind::Tiff, "TIFF", "TIFF", kTiffExtensions, kTiffMediaTypes},
    {PictureKind::Svg, "SVG", "SVG", kSvgExtensions, kSvgMediaTypes},
}};

}  // namespace

std::span<const FormatNames> PictureFormatNames() { return kFormats; }

std::string PictureFilterLabel() {
    std::string label;
    for (std::size_t i = 0; i < kFormats.size(); ++i) {
        // Every word but the first is preceded by ", ", and the last by " or ". With eight formats
        // this gives "Bitmap, JPEG, PNG, GIF, WebP, Icon, TIFF or SVG Images".
        if (i > 0) label += i + 1 == kFormats.size() ? " or " : ", ";
        label += kFormats[i].FilterWord;
    }
    return label + " Images";
}

std::vector<std::string> PictureFilterPatterns() {
    std::vector<std::string> patterns;
    // Each extension makes one pattern, so ".jpg" becomes "*.jpg". The table yields 14 patterns,
    // in table order.
    for (const FormatNames& format : kFormats)
        for (std::string_view extension : format.Extensions) patterns.push_back("*" + std::string(extension));
    return patterns;
}

const FormatNames* FormatNamedBy(std::string_view path) {
    // This matches only against the table's spellings, which are lower case with the dot. No
    // extension appears under two formats, so the first match is the only one.
    const std::string extension = LowerExtensionOf(path);
    for (const FormatNames& format : kFormats)
        if (std::ranges::find(format.Extensions, extension) != format.Extensions.end()) return &format;
    // A path with no extension, or one no format lists, gives null.
    return nullptr;
}

}  // namespace vantrel
