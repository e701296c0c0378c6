#pragma once
// Which file names are which picture format: the one list of extensions and media types that the
// engine, the file list's intake, the Load Files filter and the desktop entry all take.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Picture.h"

namespace vantrel {

struct FormatNames {
    PictureKind Kind;
    std::string_view Name;                             // "JPEG", as users call it
    std::string_view FilterWord;                       // its word in "Bitmap or JPEG Images"
    std::span<const std::string_view> Extensions;      // lower case, dot included
    std::span<const std::string_view> MediaTypes;      // what a desktop offers such files as
};

// Every format Vantrel reads and writes, in the order they are presented.
std::span<const FormatNames> PictureFormatNames();

// The Load Files filter: "Bitmap or JPEG Images" and the patterns "*.bmp", "*.dib", ...
std::string PictureFilterLabel();
std::vector<std::string> PictureFilterPatterns();

// The format whose extensions hold ExtensionOf(path) in any letter case, or null.
const FormatNames* FormatNamedBy(std::string_view path);

}  // namespace vantrel
