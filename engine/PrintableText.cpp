#include "PrintableText.h"

#include <algorithm>
#include <cstdint>

namespace vantrel {

namespace {

// The length of the UTF-8 sequence that starts at `text[i]`, or 0 when none does there.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return i + k < text.size() ? unsigned(std::uint8_t(text[i + k])) : 0u; };
    const auto tail = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
    const unsigned lead = at(0);
    if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return at(1) >= low && at(1) <= high && tail(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return at(1) >= low && at(1) <= high && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// Whether `character` (one UTF-8 sequence) is a bidirectional control or a line break of its own:
// the marks U+200E and U+200F, the embeddings and overrides U+202A to U+202E and the isolates
// U+2066 to U+2069 reorder the text around them, so that a name can show as another
// ("invoice<U+202E>gpj.bmp" shows as "invoicepmb.jpg"); the line and paragraph separators U+2028
// and U+2029 break a line where a reader expects none, and could forge one.
bool IsLayoutControl(std::string_view character) {
    if (character.size() != 3 || std::uint8_t(character[0]) != 0xE2) return false;
    const unsigned second = std::uint8_t(character[1]), third = std::uint8_t(character[2]);
    if (second == 0x80) return third == 0x8E || third == 0x8F || (third >= 0xA8 && third <= 0xAE);
    return second == 0x81 && third >= 0xA6 && third <= 0xA9;
}

void AppendHex(std::string& out, std::uint8_t byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
}

}  // namespace

std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::uint8_t c = std::uint8_t(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\v': out += "\\v"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                case 0x1B: out += "\\e"; break;
                default:
                    if (c < 0x20 || c == 0x7F) AppendHex(out, c);
                    else out += char(c);
            }
            ++i;
            continue;
        }
        const std::size_t length = Utf8Length(text, i);
        // U+0080 to U+009F are the C1 controls; a terminal may take U+009B as the start of a command.
        const bool c1 = length == 2 && c == 0xC2 && std::uint8_t(text[i + 1]) < 0xA0;
        if (length == 0 || c1 || IsLayoutControl(text.substr(i, length))) {
            for (std::size_t k = 0; k < std::max<std::size_t>(length, 1); ++k) AppendHex(out, std::uint8_t(text[i + k]));
            i += std::max<std::size_t>(length, 1);
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace vantrel
