#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "Error.h"
#include "IntegerText.h"

namespace vantrel {
namespace {

using namespace std::string_literals;

struct Accepted {
    std::string_view text;
    std::int32_t value;
};

TEST(FieldTextToInt, ReadsAcceptedTexts) {
    const Accepted cases[] = {
        // Decimal, up to both ends of the range.
        {"0", 0},
        {"255", 255},
        {"300", 300},
        {"-0", 0},
        {"+7", 7},
        {"-7", -7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"-2147483647", -2147483647},
        {"0000000000002147483647", 2147483647},
        {"007", 7},
        // Leading spaces, before or without a sign.
        {"   42", 42},
        {"  -42", -42},
        {" +42", 42},
        // Hexadecimal after each prefix, in either letter case, as a 32-bit pattern.
        {"$10", 16},
        {"0x10", 16},
        {"0X10", 16},
        {"x10", 16},
        {"X10", 16},
        {"$ff", 255},
        {"$Ff", 255},
        {"0xABCDEF", 0xABCDEF},
        {"$7FFFFFFF", 2147483647},
        {"$80000000", INT32_MIN},
        {"$FFFFFFFF", -1},
        {"0xfffffffe", -2},
        {"$000000001", 1},
        {"$00000000FFFFFFFF", -1},
        {"$0", 0},
        // A sign before the prefix negates the pattern.
        {"-$10", -16},
        {"+$10", 16},
        {"-0x10", -16},
        {"  -x1", -1},
        {"-$FFFFFFFF", 1},
        {"-$80000000", INT32_MIN},
        {"-$7FFFFFFF", -2147483647},
    };
    for (const Accepted& c : cases) {
        try {
            EXPECT_EQ(FieldTextToInt(c.text), c.value) << "'" << c.text << "'";
        } catch (const Error& error) {
            ADD_FAILURE() << "'" << c.text << "' failed: " << error.what();
        }
    }
}

TEST(FieldTextToInt, RejectsOtherTextsNamingTheWholeText) {
    const std::string cases[] = {
        // Empty, blank or sign only.
        "", " ", "   ", "-", "+", " -",
        // Out of range, by one and by far.
        "2147483648", "-2147483649", "4294967295", "99999999999999999999999",
        "$100000000", "-$100000000", "0x1FFFFFFFF", "$00000001000000000",
        // A prefix without digits, or digits that do not belong to the form.
        "$", "0x", "x", "X", "-$", "$g", "0xG1", "12a", "1F",
        // Anything after the digits.
        "5 ", "5\t", "5\n", "12-", "1.0", "1e3", "1,000", "1 000", "$10 ", "0x10h",
        // Blanks other than leading spaces, or in the wrong place.
        "\t5", "\n5", "- 5", "+ 5", "$ 10", "\xA0" "5",
        // Signs and prefixes out of order or doubled.
        "--5", "+-5", "-+5", "$-5", "0x+5", "$$5", "0x0x5", "00x5", "x$5",
        // Not ASCII digits.
        "\xEF\xBC\x95",
    };
    for (const std::string& text : cases) {
        try {
            const std::int32_t value = FieldTextToInt(text);
            ADD_FAILURE() << "'" << text << "' gave " << value;
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), "'" + text + "' is not a valid integer value");
        }
    }
    // A NUL ends nothing: the text goes on after it (the message cannot show it whole).
    EXPECT_THROW(FieldTextToInt("5\0"s), Error);
    EXPECT_THROW(FieldTextToInt("\0"s "5"), Error);
}

}  // namespace
}  // namespace vantrel
