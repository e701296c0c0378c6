#pragma once
// Colours written as text the way web pages and image editors write them: "#C86432".

#include <optional>
#include <string>
#include <string_view>

#include "Picture.h"

namespace vantrel {

// "#RRGGBB", upper-case hexadecimal.
std::string HexColorText(ColorRGB color);

// The colour of "#RRGGBB" or "#RGB" (each digit doubled: "#F80" is "#FF8800"), the "#" optional,
// digits in any letter case, blanks around it ignored; nothing for any other text.
std::optional<ColorRGB> ParseHexColor(std::string_view text);

}  // namespace vantrel
