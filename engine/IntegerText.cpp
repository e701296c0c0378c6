/*
 * Parses a number field's text by hand: leading spaces, one optional sign, an optional hexadecimal
 * prefix, then digits accumulated in 64 bits with a range check after each one. Every failure
 * throws the same error, quoting the whole text.
 */
#include "IntegerText.h"

#include <string>

#include "Error.h"

namespace vantrel {

namespace {

// The whole text is quoted, not only the character that failed.
[[noreturn]] void ThrowNotAnInteger(std::string_view text) {
    throw Error("'" + std::string(text) + "' is not a valid integer value");
}

}  // namespace

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::int32_t FieldTextToInt(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && text[at] == ' ') ++at;

    bool negative = false;
    // Only one sign is taken; a second sign is left for the digit loop, where it fails as a
    // non-digit.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';

    const std::string_view rest = text.substr(at);
    std::size_t prefix = 0;
    // "0" alone is shorter than two characters and so is read as decimal; "0x" needs both
    // characters.
    if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X'))
        prefix = 1;
    else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X'))
        prefix = 2;
    const std::string_view digits = rest.substr(prefix);
    // Refuses an empty field and text that ends after the spaces, the sign or the prefix, such as
    // "-" or "$".
    if (digits.empty()) ThrowNotAnInteger(text);

    // Accumulated in 64 bits and checked after every digit, so no number of digits can overflow.
    std::uint64_t value = 0;
    if (prefix != 0) {
        for (char c : digits) {
            const int digit = HexDigit(c);
            if (digit < 0) ThrowNotAnInteger(text);
            value = value * 16 + std::uint64_t(digit);
            if (value > 0xFFFFFFFFu) ThrowNotAnInteger(text);
        }
        // The pattern's two's-complement value, negated in 32-bit arithmetic when asked.
        const std::uint32_t pattern = negative ? 0u - std::uint32_t(value) : std::uint32_t(value);
        return std::int32_t(pattern);
    }

    // The limit is one higher for negative numbers: "-2147483648" gives value 2147483648, which
    // passes and negates in 64 bits to a value that fits.
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    for (char c : digits) {
        if (c < '0' || c > '9') ThrowNotAnInteger(text);
        value = value * 10 + std::uint64_t(c - '0');
        if (value > limit) ThrowNotAnInteger(text);
    }
    return negative ? std::int32_t(-std::int64_t(value)) : std::int32_t(value);
}

}  // namespace vantrel
