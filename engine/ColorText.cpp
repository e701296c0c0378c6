/*
 * Turns colours into hexadecimal text and back, using HexDigit to read each digit.
 */
#include "ColorText.h"

#include "IntegerText.h"

namespace vantrel {

std::string HexColorText(ColorRGB color) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "#";
    for (const std::uint8_t byte : {color.Red, color.Green, color.Blue}) {
        // The high nibble comes first, so a red of 200 (0xC8) writes 'C' and then '8'.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::optional<ColorRGB> ParseHexColor(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    // Blanks and at most one leading '#' are stripped first, so only the digit count is left to
    // check.
    if (text.size() != 6 && text.size() != 3) return std::nullopt;
    int digits[6];
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((digits[i] = HexDigit(text[i])) < 0) return std::nullopt;
    // In the short form each digit is multiplied by 17, which repeats it: a digit of 8 gives 8 ×
    // 17 = 136 = 0x88.
    const auto channel = [&](int k) {
        return text.size() == 6 ? std::uint8_t(digits[2 * k] * 16 + digits[2 * k + 1])
                                : std::uint8_t(digits[k] * 17);
    };
    return ColorRGB{channel(0), channel(1), channel(2)};
}

}  // namespace vantrel
