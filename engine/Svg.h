#pragma once
// SVG files, recoloured as text and never drawn. Reading finds every colour value the drawing's
// paint takes from its text: the values of the fill, stroke, stop-color, flood-color,
// lighting-color and color attributes, of those properties in style="..." attributes and in
// <style> sheets (plain or inside a CDATA section), written as #rgb, #rgba, #rrggbb, #rrggbbaa,
// rgb()/rgba() (numbers or percentages, commas or spaces with "/ alpha"), hsl()/hsla() or one of
// the named colours. Those values are the picture: one RGBA pixel each, in the order of the file,
// so that the colour pass matches and replaces them by the very rule it applies to pixels. Writing
// gives back the source file with the values whose colour or opacity changed written as #rrggbb
// (#rrggbbaa when not fully opaque); every other byte stays as it was.
//
// Left as they are: currentColor, none, inherit, transparent, url(#...) paints, XML comments,
// CDATA sections outside <style>, processing instructions, CSS comments and strings, custom
// properties, and colours in animation values. A colour written with an entity or character
// reference (fill="&brand;") is not read: the reference is left and a warning says so. Pictures
// embedded as data: URIs are left too, with a warning.
//
// Nothing outside the file is ever read. The document type may name an external DTD (never
// fetched) and declare internal entities holding plain text; a file that declares an external
// or parameter entity, or an entity whose text refers to others (the "billion laughs"), is
// refused, as is one whose entity references would expand to more than kMaxSvgEntityExpansion
// bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Memory.h"
#include "Picture.h"

namespace vantrel {

namespace msg {
inline constexpr const char* NotSvg = "The file is not an SVG drawing";
inline constexpr const char* SvgDamaged = "The SVG file is damaged";
inline constexpr const char* SvgEntities =
    "The SVG file declares entities that expand into others or come from outside: it is not read";
}  // namespace msg

// The largest SVG file read: far beyond any icon set or map. Each colour value takes at least
// three bytes of it, so its values stay well within the pixel limit (and within 600 MB of memory
// at worst).
inline constexpr std::uint64_t kLargestSvgFile = std::uint64_t(64) << 20;

// The most bytes the entity references of one file may stand for, all together.
inline constexpr std::uint64_t kMaxSvgEntityExpansion = std::uint64_t(1) << 20;

// One colour value in the file: its bytes and the colour they say.
struct SvgColorValue {
    std::size_t Offset = 0;
    std::size_t Length = 0;
    PaletteEntry Color;  // opacity 255 unless the value gave another
};

// What reading an SVG file keeps so that writing can give back the same file with new colours.
struct SvgTraits {
    std::shared_ptr<const ByteBuffer> Source;  // the file as read
    std::vector<SvgColorValue> Values;         // in the order of the file, one for each pixel
};

struct DecodedSvg {
    // An 8-bit Rgba raster one pixel high holding the colour values in the order of the file;
    // 0 pixels wide for a drawing with none.
    Image Picture;
    SvgTraits Traits;
    // What is left as it is, in words for the user (an embedded picture).
    std::vector<std::string> Warnings;
};

// Reads the colour values of an SVG file held in memory, keeping the file. Fails with msg::NotSvg
// for a file whose first element is not <svg> (or which has none), with msg::SvgDamaged (where, in
// Detail()) for markup that is cut short or malformed, and with msg::SvgEntities for the entities
// above.
DecodedSvg DecodeSvg(ByteBuffer&& file);

// The source file of `traits` with each value whose pixel of `values` (as DecodeSvg gave it)
// differs from the colour read written anew. Fails with "Bitmap image is not valid" when the
// raster does not fit the traits.
std::vector<std::uint8_t> EncodeSvg(const Raster& values, const SvgTraits& traits);

// The colour value at the start of `text` (a whole CSS colour token: "#f00", "rgb(1 2 3 / 50%)",
// "teal"), as SVG reads it; nothing when the text is not exactly one. For tests and tools.
std::optional<PaletteEntry> ParseSvgColor(std::string_view text);

}  // namespace vantrel
