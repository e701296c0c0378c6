/*
 * Finds every colour value written in an SVG file's colour attributes, style attributes and style
 * sheets, and keeps each value's byte offset, length and colour. Reader makes one forward pass
 * over the text: ReadDocument sends tags to ReadStartTag, document types to ReadDoctype, and style
 * text to ReadSheet, which calls ReadDeclarations and then ReadValue. ReadValue appends to Values
 * in file order. DecodeSvg turns those values into a one-row RGBA raster, one pixel per value, and
 * keeps the source bytes shared in the traits. WriteValues later copies the source and rewrites,
 * at the recorded offsets, the values whose pixels changed.
 */
#include "Svg.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>

#include "DrawingText.h"
#include "Error.h"

namespace vantrel {
namespace {

// ---- Colours

struct NamedColor {
    // Name is the lowercase keyword, and Rgb packs the channels as 0xRRGGBB, which NamedColorOf
    // unpacks by shifting 16 and 8 bits.
    std::string_view Name;
    std::uint32_t Rgb;
};

// The SVG and CSS colour keywords, sorted, and rebeccapurple, which CSS added later.
constexpr NamedColor kNamedColors[] = {
    {"aliceblue", 0xf0f8ff}, {"antiquewhite", 0xfaebd7}, {"aqua", 0x00ffff}, {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff}, {"beige", 0xf5f5dc}, {"bisque", 0xffe4c4}, {"black", 0x000000},
    {"blanchedalmond", 0xffebcd}, {"blue", 0x0000ff}, {"blueviolet", 0x8a2be2}, {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887}, {"cadetblue", 0x5f9ea0}, {"chartreuse", 0x7fff00}, {"chocolate", 0xd2691e},
    {"coral", 0xff7f50}, {"cornflowerblue", 0x6495ed}, {"cornsilk", 0xfff8dc}, {"crimson", 0xdc143c},
    {"cyan", 0x00ffff}, {"darkblue", 0x00008b}, {"darkcyan", 0x008b8b}, {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9}, {"darkgreen", 0x006400}, {"darkgrey", 0xa9a9a9}, {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b}, {"darkolivegreen", 0x556b2f}, {"darkorange", 0xff8c00}, {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000}, {"darksalmon", 0xe9967a}, {"darkseagreen", 0x8fbc8f}, {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f}, {"darkslategrey", 0x2f4f4f}, {"darkturquoise", 0x00ced1},
    {"darkviolet", 0x9400d3}, {"deeppink", 0xff1493}, {"deepskyblue", 0x00bfff}, {"dimgray", 0x696969},
    {"dimgrey", 0x696969}, {"dodgerblue", 0x1e90ff}, {"firebrick", 0xb22222}, {"floralwhite", 0xfffaf0},
    {"forestgreen", 0x228b22}, {"fuchsia", 0xff00ff}, {"gainsboro", 0xdcdcdc}, {"ghostwhite", 0xf8f8ff},
    {"gold", 0xffd700}, {"goldenrod", 0xdaa520}, {"gray", 0x808080}, {"green", 0x008000},
    {"greenyellow", 0xadff2f}, {"grey", 0x808080}, {"honeydew", 0xf0fff0}, {"hotpink", 0xff69b4},
    {"indianred", 0xcd5c5c}, {"indigo", 0x4b0082}, {"ivory", 0xfffff0}, {"khaki", 0xf0e68c},
    {"lavender", 0xe6e6fa}, {"lavenderblush", 0xfff0f5}, {"lawngreen", 0x7cfc00}, {"lemonchiffon", 0xfffacd},
    {"lightblue", 0xadd8e6}, {"lightcoral", 0xf08080}, {"lightcyan", 0xe0ffff},
    {"lightgoldenrodyellow", 0xfafad2}, {"lightgray", 0xd3d3d3}, {"lightgreen", 0x90ee90},
    {"lightgrey", 0xd3d3d3}, {"lightpink", 0xffb6c1}, {"lightsalmon", 0xffa07a}, {"lightseagreen", 0x20b2aa},
    {"lightskyblue", 0x87cefa}, {"lightslategray", 0x778899}, {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de}, {"lightyellow", 0xffffe0}, {"lime", 0x00ff00}, {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6}, {"magenta", 0xff00ff}, {"maroon", 0x800000}, {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd}, {"mediumorchid", 0xba55d3}, {"mediumpurple", 0x9370db},
    {"mediumseagreen", 0x3cb371}, {"mediumslateblue", 0x7b68ee}, {"mediumspringgreen", 0x00fa9a},
    {"mediumturquoise", 0x48d1cc}, {"mediumvioletred", 0xc71585}, {"midnightblue", 0x191970},
    {"mintcream", 0xf5fffa}, {"mistyrose", 0xffe4e1}, {"moccasin", 0xffe4b5}, {"navajowhite", 0xffdead},
    {"navy", 0x000080}, {"oldlace", 0xfdf5e6}, {"olive", 0x808000}, {"olivedrab", 0x6b8e23},
    {"orange", 0xffa500}, {"orangered", 0xff4500}, {"orchid", 0xda70d6}, {"palegoldenrod", 0xeee8aa},
    {"palegreen", 0x98fb98}, {"paleturquoise", 0xafeeee}, {"palevioletred", 0xdb7093},
    {"papayawhip", 0xffefd5}, {"peachpuff", 0xffdab9}, {"peru", 0xcd853f}, {"pink", 0xffc0cb},
    {"plum", 0xdda0dd}, {"powderblue", 0xb0e0e6}, {"purple", 0x800080}, {"rebeccapurple", 0x663399},
    {"red", 0xff0000}, {"rosybrown", 0xbc8f8f}, {"royalblue", 0x4169e1}, {"saddlebrown", 0x8b4513},
    {"salmon", 0xfa8072}, {"sandybrown", 0xf4a460}, {"seagreen", 0x2e8b57}, {"seashell", 0xfff5ee},
    {"sienna", 0xa0522d}, {"silver", 0xc0c0c0}, {"skyblue", 0x87ceeb}, {"slateblue", 0x6a5acd},
    {"slategray", 0x708090}, {"slategrey", 0x708090}, {"snow", 0xfffafa}, {"springgreen", 0x00ff7f},
    {"steelblue", 0x4682b4}, {"tan", 0xd2b48c}, {"teal", 0x008080}, {"thistle", 0xd8bfd8},
    {"tomato", 0xff6347}, {"turquoise", 0x40e0d0}, {"violet", 0xee82ee}, {"wheat", 0xf5deb3},
    {"white", 0xffffff}, {"whitesmoke", 0xf5f5f5}, {"yellow", 0xffff00}, {"yellowgreen", 0x9acd32},
};

// Checks at compile time that the names rise strictly. The binary search in NamedColorOf needs
// this order, and strictness also rules out duplicates.
constexpr bool IsSorted() {
    for (std::size_t i = 1; i < std::size(kNamedColors); ++i)
        if (!(kNamedColors[i - 1].Name < kNamedColors[i].Name)) return false;
    return true;
}
// Reordering the table, or adding or dropping an entry, stops the build here.
static_assert(IsSorted() && std::size(kNamedColors) == 148);

// Lowercases ASCII only. Bytes of 0x80 and above pass unchanged, so no locale plays a part.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Only `text` is folded, so `lower` must already be lowercase: EqualsLower("RGB", "rgb") is true,
// but EqualsLower("rgb", "RGB") is false.
bool EqualsLower(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(),
                                                     [](char a, char b) { return Lower(a) == b; });
}

// Looks up a keyword without regard to case by lowercasing it into a stack buffer and
// binary-searching the sorted table. Alpha is always 255.
std::optional<PaletteEntry> NamedColorOf(std::string_view name) {
    // The longest keyword, "lightgoldenrodyellow", has 20 letters, so a longer name cannot match.
    // The check also keeps the copy inside the 20-byte buffer.
    if (name.size() > 20) return std::nullopt;
    char lower[20];
    for (std::size_t i = 0; i < name.size(); ++i) lower[i] = Lower(name[i]);
    const std::string_view key(lower, name.size());
    // lower_bound projects onto Name and returns the first entry not below the key, so the
    // equality test after it is what rejects near misses.
    const auto* found = std::ranges::lower_bound(kNamedColors, key, {}, &NamedColor::Name);
    if (found == std::end(kNamedColors) || found->Name != key) return std::nullopt;
    return PaletteEntry{std::uint8_t(found->Rgb >> 16), std::uint8_t(found->Rgb >> 8), std::uint8_t(found->Rgb), 255};
}

// Returns -1 for any character that is not a hex digit, and HexColorOf treats that as failure.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "#" and 3, 4, 6 or 8 hex digits.
std::optional<PaletteEntry> HexColorOf(std::string_view digits) {
    // Holds up to 8 digit values. The length test comes first in the loop, so a ninth digit
    // returns before anything is written past the array.
    std::array<int, 8> d{};
    for (std::size_t i = 0; i < digits.size(); ++i)
        if (i >= d.size() || (d[i] = HexDigit(digits[i])) < 0) return std::nullopt;
    switch (digits.size()) {
        case 3:
        case 4: {
            // Short forms repeat each digit, and d * 17 equals d * 16 + d: "f" gives 255 and "8"
            // gives 136.
            const auto at = [&](std::size_t i) { return std::uint8_t(d[i] * 17); };
            return PaletteEntry{at(0), at(1), at(2), digits.size() == 4 ? at(3) : std::uint8_t(255)};
        }
        case 6:
        case 8: {
            // Each channel is a pair of digits: "1a" gives 1 * 16 + 10 = 26.
            const auto at = [&](std::size_t i) { return std::uint8_t(d[2 * i] * 16 + d[2 * i + 1]); };
            return PaletteEntry{at(0), at(1), at(2), digits.size() == 8 ? at(3) : std::uint8_t(255)};
        }
        default:
            return std::nullopt;
    }
}

// Space characters as XML and CSS count them. Vertical tab is not among them.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Bytes of 0x80 and above count as name characters, so a multi-byte UTF-8 sequence stays inside
// one name.
bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           (unsigned char)(c) >= 0x80;
}
// Digits and '-' cannot start a name, so "12px" is read as a number with a unit. ReadValue handles
// "-name" on its own.
bool IsNameStart(char c) { return IsNameChar(c) && !(c >= '0' && c <= '9') && c != '-'; }

// One argument of rgb() or hsl(): a number with its unit ("%", "deg", ...; empty for none).
struct Argument {
    double Value = 0;
    // A view into the argument text, so it is valid only while that text lives.
    std::string_view Unit;
};

// The arguments of a colour function, and whether they were written with commas (the older
// syntax) or with spaces and a "/" before the alpha.
struct Arguments {
    std::vector<Argument> Values;
    bool Commas = false;
    bool Slash = false;  // the last argument follows "/"
};

// Accepts two forms. One is three or four values separated by commas, as in "255, 0, 0, 0.5". The
// other is three values separated by spaces, optionally followed by "/" and an alpha, as in "255 0
// 0 / 50%". Mixing the forms, as in "255 0, 0", gives nothing.
std::optional<Arguments> SplitArguments(std::string_view text) {
    Arguments args;
    std::size_t i = 0;
    int separatorsSeen = 0;  // commas or slashes between arguments
    // True right after a value. A separator is allowed only then, which rejects a leading
    // separator and two separators in a row.
    bool needSeparator = false;
    // Set by "/" so that the next value is marked as the alpha.
    bool slashNext = false;
    while (true) {
        while (i < text.size() && IsSpace(text[i])) ++i;
        if (i == text.size()) break;
        const char c = text[i];
        if (c == ',' || c == '/') {
            if (!needSeparator) return std::nullopt;
            if (c == ',') {
                // A comma is refused after a slash, after spaces have already separated two values
                // ("1 2, 3"), or when the earlier separators were not commas.
                if (args.Slash || (separatorsSeen == 0 && args.Values.size() > 1) ||
                    (separatorsSeen > 0 && !args.Commas))
                    return std::nullopt;
                args.Commas = true;
            } else {
                // A slash may appear once, never in the comma form, and only after exactly three
                // values.
                if (args.Commas || slashNext || args.Values.size() != 3) return std::nullopt;
                slashNext = true;
            }
            ++separatorsSeen;
            needSeparator = false;
            ++i;
            continue;
        }
        // In the comma form, two values in a row without a comma between them ("1, 2 3") are
        // refused.
        if (needSeparator && args.Commas) return std::nullopt;  // commas between every two
        double value = 0;
        const char* begin = text.data() + i;
        const char* end = text.data() + text.size();
        // from_chars does not accept a leading '+', so it is stepped over here.
        if (*begin == '+') ++begin;
        // The general format takes both fixed and exponent notation, so "1e2" reads as 100.
        const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
        // from_chars can read "inf" and "nan", and the finiteness check turns those away along
        // with out-of-range numbers.
        if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
        std::size_t j = std::size_t(ptr - text.data());
        const std::size_t unitStart = j;
        // The unit is either "%" or the run of name characters after the number: "90deg" gives the
        // unit "deg".
        if (j < text.size() && text[j] == '%') {
            ++j;
        } else {
            while (j < text.size() && IsNameChar(text[j])) ++j;
        }
        if (args.Slash) return std::nullopt;  // nothing after the alpha
        args.Values.push_back({value, text.substr(unitStart, j - unitStart)});
        if (slashNext) args.Slash = true;
        needSeparator = true;
        i = j;
    }
    if (!needSeparator && separatorsSeen > 0) return std::nullopt;  // ends with a separator
    // The count checks below assume three or four values, and RgbOf and HslOf index the first
    // three without checking.
    if (args.Values.size() < 3 || args.Values.size() > 4) return std::nullopt;
    // Without commas, a fourth value needs its "/".
    if (!args.Commas && args.Values.size() == 4 && !args.Slash) return std::nullopt;
    // In the comma form, there must be exactly one comma fewer than values.
    if (args.Commas && separatorsSeen != int(args.Values.size()) - 1) return std::nullopt;
    return args;
}

// Clamps to 0..255 and rounds halves away from zero: 127.5 gives 128, -3 gives 0, and 300 gives
// 255.
std::uint8_t Level(double v) { return std::uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); }

// Alpha is either a percentage clamped to 0..100 or a plain number clamped to 0..1. Both 50% and
// 0.5 give 127.5, which rounds to 128. Any other unit fails.
std::optional<std::uint8_t> AlphaOf(const Argument& a) {
    if (a.Unit == "%") return Level(std::clamp(a.Value, 0.0, 100.0) * 255.0 / 100.0);
    if (!a.Unit.empty()) return std::nullopt;
    return Level(std::clamp(a.Value, 0.0, 1.0) * 255.0);
}

// Each channel may be a percentage or a plain number independently of the others, so 50% gives 128
// and 300 clamps to 255. Any other unit rejects the whole colour.
std::optional<PaletteEntry> RgbOf(const Arguments& args) {
    std::array<std::uint8_t, 3> rgb{};
    for (std::size_t i = 0; i < 3; ++i) {
        const Argument& a = args.Values[i];
        if (a.Unit == "%")
            rgb[i] = Level(a.Value * 255.0 / 100.0);
        else if (a.Unit.empty())
            rgb[i] = Level(a.Value);
        else
            return std::nullopt;
    }
    std::uint8_t alpha = 255;
    if (args.Values.size() == 4) {
        const auto a = AlphaOf(args.Values[3]);
        if (!a) return std::nullopt;
        alpha = *a;
    }
    return PaletteEntry{rgb[0], rgb[1], rgb[2], alpha};
}

// Converts hue, saturation and lightness with f(n) = l - a * max(-1, min(k - 3, 9 - k, 1)), where
// k = (n + h / 30) mod 12. Red, green and blue use n = 0, 8 and 4. For hsl(120, 100%, 50%), a is
// 0.5 and k is 4, 0 and 8, which gives 0, 255 and 0.
std::optional<PaletteEntry> HslOf(const Arguments& args) {
    const Argument& h = args.Values[0];
    double hue = h.Value;
    // A plain number is a hue in degrees. 400 grad and 1 turn each equal 360 degrees.
    if (EqualsLower(h.Unit, "rad"))
        hue = hue * 180.0 / 3.14159265358979323846;
    else if (EqualsLower(h.Unit, "grad"))
        hue = hue * 0.9;
    else if (EqualsLower(h.Unit, "turn"))
        hue = hue * 360.0;
    else if (!h.Unit.empty() && !EqualsLower(h.Unit, "deg"))
        return std::nullopt;
    std::array<double, 2> sl{};
    for (std::size_t i = 0; i < 2; ++i) {
        const Argument& a = args.Values[i + 1];
        // The older syntax takes percentages only; with spaces a plain number means the same.
        if (a.Unit != "%" && !(a.Unit.empty() && !args.Commas)) return std::nullopt;
        // Values past the range clamp, so 150% counts as 1.
        sl[i] = std::clamp(a.Value / 100.0, 0.0, 1.0);
    }
    // fmod keeps the sign, so -30 stays -30 and then becomes 330. The hue ends up in [0, 360),
    // which keeps k below 12.
    hue = std::fmod(hue, 360.0);
    if (hue < 0) hue += 360.0;
    const double s = sl[0], l = sl[1];
    const auto channel = [&](double n) {
        const double k = std::fmod(n + hue / 30.0, 12.0);
        const double a = s * std::min(l, 1.0 - l);
        return l - a * std::max(-1.0, std::min({k - 3.0, 9.0 - k, 1.0}));
    };
    std::uint8_t alpha = 255;
    if (args.Values.size() == 4) {
        const auto a = AlphaOf(args.Values[3]);
        if (!a) return std::nullopt;
        alpha = *a;
    }
    return PaletteEntry{Level(channel(0) * 255.0), Level(channel(8) * 255.0), Level(channel(4) * 255.0), alpha};
}

// Function names match in any case, and the "a" forms take the same arguments as the plain ones.
bool IsRgbFunction(std::string_view name) { return EqualsLower(name, "rgb") || EqualsLower(name, "rgba"); }
bool IsColorFunction(std::string_view name) {
    return IsRgbFunction(name) || EqualsLower(name, "hsl") || EqualsLower(name, "hsla");
}

// Reads a colour function's inner text. Any unknown function name, any argument layout
// SplitArguments refuses, or any bad unit yields nothing.
std::optional<PaletteEntry> FunctionColorOf(std::string_view name, std::string_view inside) {
    const bool rgb = IsRgbFunction(name);
    if (!rgb && !IsColorFunction(name)) return std::nullopt;
    const auto args = SplitArguments(inside);
    if (!args) return std::nullopt;
    return rgb ? RgbOf(*args) : HslOf(*args);
}

// ---- The file

constexpr std::string_view kColorProperties[] = {"fill", "stroke", "stop-color", "flood-color", "lighting-color",
                                                 "color"};

// CSS property names match in any case (anyCase), while attribute names are compared exactly, as
// XML names are case-sensitive.
bool IsColorProperty(std::string_view name, bool anyCase) {
    for (std::string_view property : kColorProperties)
        if (anyCase ? EqualsLower(name, property) : name == property) return true;
    return false;
}

// Reads the file in one pass. Malformed markup throws Error with msg::SvgDamaged and the byte
// position, and a root that is not svg throws msg::NotSvg.
class Reader {
public:
    explicit Reader(std::string_view text) : t_(text) {}

    void ReadDocument();

    // Appended in scanning order, which is the order of offsets in the file. WriteValues relies on
    // that order.
    std::vector<SvgColorValue> Values;
    // Set by a data:image/ URI in a url() or an href, for DecodeSvg's warning.
    bool EmbeddedPicture = false;
    // Set when a colour property's value holds an XML reference, since such a colour is not read.
    bool ColorThroughReference = false;

private:
    [[noreturn]] void Damaged(std::size_t at, const char* what) const {
        throw Error(msg::SvgDamaged, std::string(what) + " at byte " + std::to_string(at));
    }
    // Near the end of the text the substring is shorter than `s`, so the comparison is simply
    // false.
    bool At(std::size_t i, std::string_view s) const { return t_.substr(i, s.size()) == s; }
    // The damage report gives `from`, where the search started, rather than the end of the text.
    std::size_t Find(std::size_t from, std::string_view s, const char* what) const {
        const std::size_t at = t_.find(s, from);
        if (at == std::string_view::npos) Damaged(from, what);
        return at;
    }
    std::size_t SkipSpace(std::size_t i, std::size_t end) const {
        while (i < end && IsSpace(t_[i])) ++i;
        return i;
    }

    void ReadDoctype(std::size_t& i);
    void ReadStartTag(std::size_t& i);
    void CountReferences(std::size_t begin, std::size_t end);

    // CSS, within [begin, end) of the file. `xml`: the text is XML character data, in which "&"
    // starts a reference (an attribute's value, a sheet outside CDATA).
    void ReadValue(std::size_t begin, std::size_t end, bool xml);
    void ReadDeclarations(std::size_t begin, std::size_t end, bool xml, int depth);
    void ReadSheet(std::size_t begin, std::size_t end, bool xml);
    std::size_t SkipComment(std::size_t i, std::size_t end) const;
    std::size_t SkipString(std::size_t i, std::size_t end) const;
    std::size_t SkipReference(std::size_t i, std::size_t end) const;
    // The first of `stops` at the top level of [i, end) (outside strings, comments, brackets and
    // references), or end.
    std::size_t FindTopLevel(std::size_t i, std::size_t end, std::string_view stops, bool xml) const;
    std::size_t MatchingBrace(std::size_t open, std::size_t end, bool xml) const;

    // The whole file. Every position here and in Values is a byte offset into it.
    std::string_view t_;
    // Set by the first start tag, whose local name must be svg.
    bool sawRoot_ = false;
    // True from a style start tag to the next end tag. Text and CDATA read in that span are
    // treated as style sheets.
    bool inStyle_ = false;
    std::map<std::string, std::size_t, std::less<>> entities_;  // declared entities and their lengths
    // The summed length of every entity reference seen so far, checked against
    // kMaxSvgEntityExpansion.
    std::uint64_t expansion_ = 0;
};

std::size_t Reader::SkipComment(std::size_t i, std::size_t end) const {
    const std::size_t close = t_.substr(0, end).find("*/", i + 2);
    return close == std::string_view::npos ? end : close + 2;
}

// A backslash escapes the next character. A newline ends the string as the closing quote does, and
// the result is the position after the character that ended it.
std::size_t Reader::SkipString(std::size_t i, std::size_t end) const {
    const char quote = t_[i];
    for (++i; i < end; ++i) {
        if (t_[i] == '\\') {
            ++i;
        } else if (t_[i] == quote || t_[i] == '\n') {
            return i + 1;
        }
    }
    return end;
}

// Takes '&' plus name characters, '#' and ':' up to and including ';'. "&#x41;" is consumed whole,
// and a reference without ';' stops at the first other character.
std::size_t Reader::SkipReference(std::size_t i, std::size_t end) const {
    std::size_t j = i + 1;
    while (j < end && t_[j] != ';' && (IsNameChar(t_[j]) || t_[j] == '#' || t_[j] == ':')) ++j;
    return j < end && t_[j] == ';' ? j + 1 : j;
}

// Only round and square brackets raise the depth, and stray closers never take it below 0. In
// "rgb(1,2,3);" with the stop ",;" the result is the ';', not a comma inside the brackets. Braces
// are counted by MatchingBrace instead.
std::size_t Reader::FindTopLevel(std::size_t i, std::size_t end, std::string_view stops, bool xml) const {
    int depth = 0;
    while (i < end) {
        const char c = t_[i];
        if (depth == 0 && stops.find(c) != std::string_view::npos) return i;
        if (c == '/' && i + 1 < end && t_[i + 1] == '*') {
            i = SkipComment(i, end);
        } else if (c == '"' || c == '\'') {
            i = SkipString(i, end);
        } else if (c == '\\') {
            // An escaped character is skipped. If the backslash was the last character, i passes
            // `end` and the loop still stops.
            i += 2;
        } else if (xml && c == '&') {
            i = SkipReference(i, end);
        } else {
            if (c == '(' || c == '[') ++depth;
            if ((c == ')' || c == ']') && depth > 0) --depth;
            ++i;
        }
    }
    return end;
}

// `open` is at a '{'. Braces inside strings, comments and references are ignored. When the block
// never closes, the result is `end`, and callers then read to the end.
std::size_t Reader::MatchingBrace(std::size_t open, std::size_t end, bool xml) const {
    int depth = 0;
    for (std::size_t i = open;;) {
        i = FindTopLevel(i, end, "{}", xml);
        if (i >= end) return end;
        if (t_[i] == '{') {
            ++depth;
        } else if (--depth == 0) {
            return i;
        }
        ++i;
    }
}

// Records each hex colour, colour keyword and rgb()/hsl() call in a property value, with its
// offset and length, and skips everything else token by token.
void Reader::ReadValue(std::size_t begin, std::size_t end, bool xml) {
    std::size_t i = begin;
    while (i < end) {
        const char c = t_[i];
        if (c == '/' && i + 1 < end && t_[i + 1] == '*') {
            i = SkipComment(i, end);
        } else if (c == '"' || c == '\'') {
            i = SkipString(i, end);
        } else if (c == '\\') {
            i += 2;
        } else if (xml && c == '&') {
            // A reference's expansion is not read, so any colour written through one is left alone
            // and only flagged.
            ColorThroughReference = true;
            i = SkipReference(i, end);
        } else if (c == '#') {
            std::size_t j = i + 1;
            while (j < end && IsNameChar(t_[j])) ++j;
            // The token takes all the name characters after "#", so "#fffx" is rejected as a whole
            // rather than read as "#fff".
            if (const auto color = HexColorOf(t_.substr(i + 1, j - i - 1))) Values.push_back({i, j - i, *color});
            i = j;
        } else if (IsNameStart(c) || (c == '-' && i + 1 < end && IsNameStart(t_[i + 1]))) {
            const std::size_t start = i;
            std::size_t j = i;
            while (j < end && IsNameChar(t_[j])) ++j;
            const std::string_view name = t_.substr(i, j - i);
            if (j < end && t_[j] == '(') {
                // Skips url(...) as a whole, so a reference such as url(#red) is not read as a
                // colour. The 11 is the length of "data:image/".
                if (EqualsLower(name, "url")) {
                    const std::size_t close = FindTopLevel(j + 1, end, ")", xml);
                    std::size_t from = SkipSpace(j + 1, close);
                    if (from < close && (t_[from] == '"' || t_[from] == '\'')) ++from;
                    if (EqualsLower(t_.substr(from, std::min<std::size_t>(11, close - from)), "data:image/"))
                        EmbeddedPicture = true;
                    // An unclosed url( runs to the end of the value.
                    i = close < end ? close + 1 : end;
                    continue;
                }
                // The arguments of rgb() or hsl() hold no brackets: the first one decides. Any
                // other function (var(), say) is read on from inside, as its arguments may hold
                // colours; nothing is scanned twice.
                i = j + 1;
                if (!IsColorFunction(name)) continue;
                std::size_t close = j + 1;
                while (close < end && t_[close] != ')' && t_[close] != '(') ++close;
                if (close >= end || t_[close] != ')') continue;
                // A colour is a token of its own: what follows it must not run on into it, nor be a
                // colour that may come to be written as #rrggbb (then "rgb(...)red" would turn
                // into "rgb(...)#0000ff" and the rgb() into a colour of its own).
                if (close + 1 < end && (IsNameChar(t_[close + 1]) || t_[close + 1] == '#')) continue;
                // When the arguments do not form a colour, i is already past the '(', so the
                // arguments are scanned as ordinary tokens.
                if (const auto color = FunctionColorOf(name, t_.substr(j + 1, close - j - 1))) {
                    Values.push_back({start, close + 1 - start, *color});
                    i = close + 1;
                }
            } else {
                // Words that are not colour keywords, such as "none" or "currentColor", are passed
                // over. Keywords match in any case, so "Red" counts.
                if (const auto color = NamedColorOf(name)) Values.push_back({i, j - i, *color});
                i = j;
            }
        } else if (IsNameChar(c)) {
            // A number and its unit, a name that starts with "-"
            while (i < end && IsNameChar(t_[i])) ++i;
        } else {
            ++i;
        }
    }
}

// Reads "name: value" lists, recursing into nested blocks. Only the values of colour properties go
// to ReadValue.
void Reader::ReadDeclarations(std::size_t begin, std::size_t end, bool xml, int depth) {
    if (depth > 64) return;  // rules nested deeper than any sheet needs are left alone
    std::size_t i = begin;
    while (i < end) {
        i = SkipSpace(i, end);
        if (i >= end) break;
        if (t_[i] == ';') {
            ++i;
            continue;
        }
        if (t_[i] == '/' && i + 1 < end && t_[i + 1] == '*') {
            i = SkipComment(i, end);
            continue;
        }
        const std::size_t nameStart = i;
        std::size_t nameEnd = i;
        while (nameEnd < end && IsNameChar(t_[nameEnd])) ++nameEnd;
        // If a '{' comes before any ':', the text is a nested rule's selector.
        const std::size_t stop = FindTopLevel(i, end, ":;{}", xml);
        // A last name with no colon or block after it is ignored.
        if (stop >= end) break;
        if (t_[stop] == '{') {
            // A nested rule: "0% { ... }", "a:hover { ... }" inside @media
            const std::size_t close = MatchingBrace(stop, end, xml);
            ReadDeclarations(stop + 1, close, xml, depth + 1);
            i = close < end ? close + 1 : end;
            continue;
        }
        // A ';' or '}' reached before any colon is stepped over.
        if (t_[stop] != ':') {
            i = stop + 1;
            continue;
        }
        const std::size_t valueEnd = FindTopLevel(stop + 1, end, ";{}", xml);
        if (valueEnd < end && t_[valueEnd] == '{') {
            // What looked like a declaration was a selector with a colon.
            const std::size_t close = MatchingBrace(valueEnd, end, xml);
            ReadDeclarations(valueEnd + 1, close, xml, depth + 1);
            i = close < end ? close + 1 : end;
            continue;
        }
        const std::string_view name = t_.substr(nameStart, nameEnd - nameStart);
        // Only spaces may lie between the name and the colon: "fill : red" counts, but "a b: red"
        // does not.
        if (nameEnd > nameStart && SkipSpace(nameEnd, stop) == stop && IsColorProperty(name, true))
            ReadValue(stop + 1, valueEnd, xml);
        i = valueEnd < end && t_[valueEnd] == ';' ? valueEnd + 1 : valueEnd;
        // When the value ended at a '}', i is moved past it so that the loop does not stop on it
        // again.
        if (valueEnd < end && t_[valueEnd] == '}') ++i;  // a stray closing brace
    }
}

// Each top-level block's contents are read as declarations at depth 0. Selectors and at-rule
// statements ending in ';' are skipped.
void Reader::ReadSheet(std::size_t begin, std::size_t end, bool xml) {
    std::size_t i = begin;
    while (i < end) {
        const std::size_t stop = FindTopLevel(i, end, "{;}", xml);
        if (stop >= end) break;
        if (t_[stop] == '{') {
            const std::size_t close = MatchingBrace(stop, end, xml);
            ReadDeclarations(stop + 1, close, xml, 0);
            i = close < end ? close + 1 : end;
        } else {
            i = stop + 1;  // an at-rule statement (@import ...;) or a stray brace
        }
    }
}

// Adds each declared entity's length to the running total and throws msg::SvgEntities once the
// total passes the cap. Undeclared names add nothing.
void Reader::CountReferences(std::size_t begin, std::size_t end) {
    if (entities_.empty()) return;
    for (std::size_t i = t_.substr(0, end).find('&', begin); i != std::string_view::npos && i < end;
         i = t_.substr(0, end).find('&', i + 1)) {
        std::size_t j = i + 1;
        while (j < end && t_[j] != ';' && !IsSpace(t_[j]) && t_[j] != '&') ++j;
        if (j >= end || t_[j] != ';') continue;
        const auto entity = entities_.find(t_.substr(i + 1, j - i - 1));
        if (entity == entities_.end()) continue;
        expansion_ += entity->second;
        if (expansion_ > kMaxSvgEntityExpansion) throw Error(msg::SvgEntities);
    }
}

void Reader::ReadDoctype(std::size_t& i) {
    // "<!DOCTYPE svg PUBLIC "..." "..." [ internal subset ]>"; the external DTD is never read.
    const std::size_t n = t_.size();
    // Steps over "<!DOCTYPE", which is 9 characters.
    i += 9;
    while (i < n && t_[i] != '[' && t_[i] != '>') {
        if (t_[i] == '"' || t_[i] == '\'') {
            // A quoted identifier is skipped whole, so a '[' or '>' inside it does not end the
            // declaration.
            i = Find(i + 1, std::string_view(&t_[i], 1), "an unterminated document type") + 1;
        } else {
            ++i;
        }
    }
    if (i >= n) Damaged(i, "an unterminated document type");
    if (t_[i] == '>') {
        ++i;
        return;
    }
    ++i;  // the internal subset
    for (;;) {
        i = SkipSpace(i, n);
        if (i >= n) Damaged(i, "an unterminated document type");
        if (t_[i] == ']') {
            i = SkipSpace(i + 1, n);
            if (i >= n || t_[i] != '>') Damaged(i, "an unterminated document type");
            ++i;
            return;
        }
        if (At(i, "<!--")) {
            i = Find(i + 4, "-->", "an unterminated comment") + 3;
        } else if (At(i, "<?")) {
            i = Find(i + 2, "?>", "an unterminated processing instruction") + 2;
        } else if (t_[i] == '%') {
            throw Error(msg::SvgEntities);  // a parameter entity reference
        } else if (At(i, "<!ENTITY")) {
            i = SkipSpace(i + 8, n);
            if (i < n && t_[i] == '%') throw Error(msg::SvgEntities);  // a parameter entity
            const std::size_t nameStart = i;
            while (i < n && !IsSpace(t_[i]) && t_[i] != '>' && t_[i] != '"' && t_[i] != '\'') ++i;
            const std::string_view name = t_.substr(nameStart, i - nameStart);
            i = SkipSpace(i, n);
            if (name.empty() || i >= n) Damaged(i, "a damaged entity declaration");
            if (t_[i] != '"' && t_[i] != '\'') throw Error(msg::SvgEntities);  // SYSTEM or PUBLIC: from outside
            const std::size_t close = Find(i + 1, std::string_view(&t_[i], 1), "a damaged entity declaration");
            const std::string_view value = t_.substr(i + 1, close - i - 1);
            // Values holding '&', '%' or '<' are refused, so an entity cannot contain another. Its
            // expanded length is then just its literal length, which CountReferences adds up.
            if (value.find_first_of("&%<") != std::string_view::npos) throw Error(msg::SvgEntities);
            i = SkipSpace(close + 1, n);
            if (i >= n || t_[i] != '>') Damaged(i, "a damaged entity declaration");
            ++i;
            // The first declaration of a name is the one that counts.
            entities_.emplace(std::string(name), value.size());
        } else if (At(i, "<!")) {
            // <!ELEMENT ...>, <!ATTLIST ...>, <!NOTATION ...>
            for (i += 2; i < n && t_[i] != '>';) {
                if (t_[i] == '"' || t_[i] == '\'') {
                    i = Find(i + 1, std::string_view(&t_[i], 1), "a damaged declaration") + 1;
                } else {
                    ++i;
                }
            }
            if (i >= n) Damaged(i, "a damaged declaration");
            ++i;
        } else {
            Damaged(i, "a damaged document type");
        }
    }
}

// i starts at '<'. Reads the tag name and its attributes, checks that the first element's local
// name (after any prefix) is svg, and sends colour attributes, style and href values to their
// readers.
void Reader::ReadStartTag(std::size_t& i) {
    const std::size_t n = t_.size();
    const std::size_t nameStart = ++i;
    while (i < n && !IsSpace(t_[i]) && t_[i] != '/' && t_[i] != '>') ++i;
    const std::string_view name = t_.substr(nameStart, i - nameStart);
    if (name.empty()) Damaged(nameStart, "a damaged tag");
    const std::size_t colon = name.rfind(':');
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (!sawRoot_) {
        if (local != "svg") throw Error(msg::NotSvg);
        sawRoot_ = true;
    }
    for (;;) {
        i = SkipSpace(i, n);
        if (i >= n) Damaged(nameStart, "an unterminated tag");
        if (t_[i] == '>') {
            ++i;
            // A self-closing tag returns below without touching inStyle_. It is already false
            // there, since ReadDocument refuses any element inside a sheet.
            inStyle_ = local == "style";
            return;
        }
        if (At(i, "/>")) {
            i += 2;
            return;
        }
        const std::size_t attributeStart = i;
        while (i < n && !IsSpace(t_[i]) && t_[i] != '=' && t_[i] != '>' && t_[i] != '/') ++i;
        const std::string_view attribute = t_.substr(attributeStart, i - attributeStart);
        i = SkipSpace(i, n);
        if (attribute.empty() || i >= n || t_[i] != '=') Damaged(attributeStart, "a damaged attribute");
        i = SkipSpace(i + 1, n);
        if (i >= n || (t_[i] != '"' && t_[i] != '\'')) Damaged(attributeStart, "a damaged attribute");
        const std::size_t valueStart = i + 1;
        // The value runs to the next quote of the same kind, and XML forbids a '<' inside it.
        const std::size_t valueEnd = Find(valueStart, std::string_view(&t_[i], 1), "an unterminated attribute");
        if (t_.substr(valueStart, valueEnd - valueStart).find('<') != std::string_view::npos)
            Damaged(valueStart, "a \"<\" in an attribute");
        // References are counted in every attribute, not only in colour attributes.
        CountReferences(valueStart, valueEnd);
        if (IsColorProperty(attribute, false)) {
            ReadValue(valueStart, valueEnd, true);
        } else if (attribute == "style") {
            ReadDeclarations(valueStart, valueEnd, true, 0);
        } else if (attribute == "href" || attribute.ends_with(":href")) {
            const std::size_t at = SkipSpace(valueStart, valueEnd);
            if (EqualsLower(t_.substr(at, std::min<std::size_t>(11, valueEnd - at)), "data:image/"))
                EmbeddedPicture = true;
        }
        i = valueEnd + 1;
    }
}

// Works through the text markup construct by markup construct until the end, then throws unless a
// root element was seen.
void Reader::ReadDocument() {
    const std::size_t n = t_.size();
    std::size_t i = 0;
    if (At(0, "\xEF\xBB\xBF")) i = 3;  // a UTF-8 byte order mark
    i = SkipSpace(i, n);
    // After an optional byte order mark and spaces, the text must start with markup.
    if (i >= n || t_[i] != '<') throw Error(msg::NotSvg);
    while (i < n) {
        if (t_[i] != '<') {
            // Character data runs to the next '<' or to the end of the text.
            const std::size_t lt = std::min(t_.find('<', i), n);
            CountReferences(i, lt);
            // Plain text is XML, so '&' there starts a reference.
            if (inStyle_) ReadSheet(i, lt, true);
            i = lt;
        } else if (At(i, "<!--")) {
            i = Find(i + 4, "-->", "an unterminated comment") + 3;
        } else if (At(i, "<![CDATA[")) {
            const std::size_t close = Find(i + 9, "]]>", "an unterminated CDATA section");
            // CDATA content is raw, so '&' is an ordinary character there and xml is false.
            if (inStyle_) ReadSheet(i + 9, close, false);
            i = close + 3;
        } else if (At(i, "<?")) {
            i = Find(i + 2, "?>", "an unterminated processing instruction") + 2;
        } else if (At(i, "<!DOCTYPE")) {
            // A document type is allowed only before the root element.
            if (sawRoot_) Damaged(i, "a document type inside the drawing");
            ReadDoctype(i);
        } else if (At(i, "<!")) {
            Damaged(i, "a damaged declaration");
        } else if (At(i, "</")) {
            // Any end tag ends a style sheet. End tags are not matched against start tags.
            i = Find(i + 2, ">", "an unterminated end tag") + 1;
            inStyle_ = false;
        } else {
            if (inStyle_) Damaged(i, "an element inside a style sheet");
            ReadStartTag(i);
        }
    }
    if (!sawRoot_) throw Error(msg::NotSvg);
}

// Writes two lowercase hex digits: 171 gives "ab".
void AppendHex(std::vector<std::uint8_t>& out, std::uint8_t v) {
    constexpr char kDigits[] = "0123456789abcdef";
    out.push_back(std::uint8_t(kDigits[v >> 4]));
    out.push_back(std::uint8_t(kDigits[v & 15]));
}

}  // namespace

// Wraps the text as the fill attribute of a minimal svg element so that the same reader parses it.
// The text is accepted only if exactly one value covers all of it.
std::optional<PaletteEntry> ParseSvgColor(std::string_view text) {
    // A value on its own, as a fill attribute holds it.
    std::string attribute = "<svg fill=\"" + std::string(text) + "\"/>";
    // Refuses characters that would close the attribute, start markup or start a reference.
    if (text.find_first_of("\"<&") != std::string_view::npos) return std::nullopt;
    Reader whole(attribute);
    whole.ReadDocument();
    // The 11 is the length of `<svg fill="`. " red" fails because the value's length is 3 but the
    // text's is 4, and "red blue" fails with two values.
    if (whole.Values.size() != 1 || whole.Values[0].Offset != 11 || whole.Values[0].Length != text.size())
        return std::nullopt;
    return whole.Values[0].Color;
}

DecodedSvg DecodeSvg(ByteBuffer&& file) {
    DecodedSvg decoded;
    // The source is kept in the traits, and every offset in Values points into these bytes when
    // the file is written again.
    auto source = std::make_shared<const ByteBuffer>(std::move(file));
    const std::string_view text(reinterpret_cast<const char*>(source->data()), source->size());
    // Refuses a text that starts with either UTF-16 byte order mark.
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF"))
        throw Error(msg::NotSvg, "UTF-16 text: Vantrel reads SVG files written in UTF-8");
    Reader reader(text);
    reader.ReadDocument();

    const std::size_t count = reader.Values.size();
    CheckPictureSize(count, 1);
    // Pixel x holds the RGBA of value x, and every pixel is filled by the loop below.
    Raster values = Raster::Uninitialized(PixelLayout::Rgba, 8, int(count), 1);
    for (std::size_t x = 0; x < count; ++x) {
        const PaletteEntry& c = reader.Values[x].Color;
        std::uint8_t* p = values.Row(0) + 4 * x;
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
        p[3] = c.Alpha;
    }
    decoded.Traits.Values = std::move(reader.Values);
    decoded.Picture = std::move(values);
    decoded.Traits.Source = std::move(source);
    if (reader.EmbeddedPicture)
        decoded.Warnings.push_back("an embedded picture (a data: URI) is left as it is: only the drawing's own "
                                   "colour values are recoloured");
    if (reader.ColorThroughReference)
        decoded.Warnings.push_back("a colour written with an entity or character reference is left as it is");
    return decoded;
}

namespace {

// The source file with the values that changed written anew, or with every value written in its
// plainest form (`plain`).
std::vector<std::uint8_t> WriteValues(const Raster& values, const SvgTraits& traits, bool plain) {
    // The raster must be one row of 8-bit RGBA with one pixel per recorded value, since pixel x is
    // written back as value x.
    const std::size_t count = traits.Values.size();
    if (!traits.Source || values.Layout() != PixelLayout::Rgba || values.Bits() != 8 ||
        std::size_t(values.Width()) != count || (count > 0 && values.Height() != 1))
        throw Error(msg::BitmapNotValid);
    const ByteBuffer& source = *traits.Source;
    std::vector<std::uint8_t> out;
    ReserveLarge(out, source.size() + count * 4);
    std::size_t copied = 0;
    const std::uint8_t* row = values.Row(0);
    for (std::size_t x = 0; x < count; ++x) {
        const SvgColorValue& value = traits.Values[x];
        const std::uint8_t* p = row + 4 * x;
        const PaletteEntry now{p[0], p[1], p[2], p[3]};
        // Unchanged values keep their original spelling byte for byte: "red" stays "red" unless
        // the plain form is asked for.
        if (!plain && now == value.Color) continue;
        // Offsets must rise without overlap and stay inside the source. Otherwise the write
        // throws.
        if (value.Offset < copied || value.Offset + value.Length > source.size()) throw Error(msg::BitmapNotValid);
        // Copies the untouched bytes between the previous value and this one.
        out.insert(out.end(), source.begin() + std::ptrdiff_t(copied), source.begin() + std::ptrdiff_t(value.Offset));
        copied = value.Offset + value.Length;
        // In the plain form, fully transparent values become the keyword "transparent".
        if (plain && now.Alpha == 0) {
            constexpr std::string_view kTransparent = "transparent";
            out.insert(out.end(), kTransparent.begin(), kTransparent.end());
            continue;
        }
        out.push_back('#');
        AppendHex(out, now.Red);
        AppendHex(out, now.Green);
        AppendHex(out, now.Blue);
        // (255, 0, 0, 128) is written as "#ff000080", but in the plain form as "#ff0000", which
        // drops a partial alpha.
        if (!plain && now.Alpha != 255) AppendHex(out, now.Alpha);
    }
    // Copies whatever follows the last rewritten value, or the whole file if none changed.
    out.insert(out.end(), source.begin() + std::ptrdiff_t(copied), source.end());
    return out;
}

}  // namespace

// Rewrites only the values whose colour changed.
std::vector<std::uint8_t> EncodeSvg(const Raster& values, const SvgTraits& traits) {
    return WriteValues(values, traits, false);
}

// The picture must be an SVG held as a single raster without later frames. Otherwise
// msg::BitmapNotValid is thrown.
std::vector<std::uint8_t> PlainDrawingText(const Image& picture, const PictureTraits& traits) {
    const Raster* values = picture.AsRaster();
    if (traits.Kind != PictureKind::Svg || values == nullptr || !picture.LaterFrames.empty())
        throw Error(msg::BitmapNotValid);
    return WriteValues(*values, traits.Svg, true);
}

}  // namespace vantrel
