#pragma once
// Reading a whole number from the text of a number field.

#include <cstdint>
#include <string_view>

namespace vantrel {

// The integer a field's text stands for. Accepted: any number of leading spaces, at most one sign,
// then either decimal digits whose value lies within a signed 32-bit integer, or a hexadecimal
// number introduced by "$", "0x" or "x" (any letter case), whose digits form a 32-bit
// two's-complement pattern ("$FFFFFFFF" is -1; "-$10" is -16). Nothing may follow the digits.
// Anything else, an empty field included, fails with Error "'<text>' is not a valid integer value",
// the whole text standing in the message.
//
// The cases this leaves open are settled so:
// - Only the space character counts as leading blank: a tab, a line break or a non-breaking space
//   is rejected, as is any blank after the sign ("- 5") or after the digits ("5 ").
// - "+" is accepted before both forms ("+7", "+$10"); "$-5", "0x+5" and a second sign are not.
// - Decimal text may reach both ends of the range: "-2147483648" and "2147483647" are accepted,
//   one further in either direction is not. Leading zeros are allowed in any number.
// - A prefix needs at least one digit after it: "$", "0x" and "x" alone are rejected.
// - "Fits in 32 bits" is about the value, not the number of digits: "$000000001" is 1,
//   "$100000000" is rejected.
// - A minus sign negates the pattern in 32-bit arithmetic: "-$FFFFFFFF" is 1, and "-$80000000" is
//   -2147483648 (the pattern's own value, and the number the text reads as).
// - Only the ASCII digits and letters a-f/A-F are digits.
std::int32_t FieldTextToInt(std::string_view text);

// The value of an ASCII hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
int HexDigit(char c);

}  // namespace vantrel
