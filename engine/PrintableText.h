#pragma once
// Text from outside (file names, libraries' messages) made safe to show to a person.

#include <string>
#include <string_view>

namespace vantrel {

// `text` as it may be shown on a terminal or in a window: control characters (and backslashes)
// written as escapes ("\e", "\n", "\x7f"), as are bytes that are not UTF-8, and the C1 controls,
// the bidirectional controls (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and
// paragraph separators (U+2028, U+2029) encoded in it, byte by byte ("\xe2\x80\xae"), so that a
// file name can neither move the cursor, nor change the terminal, nor forge a line, nor show as
// another name.
std::string PrintableText(std::string_view text);

}  // namespace vantrel
