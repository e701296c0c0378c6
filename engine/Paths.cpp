/*
 * Splits paths at the platform's separators to find extensions and to build the names edited
 * pictures are written under.
 */
#include "Paths.h"

namespace vantrel {

std::string ExtensionOf(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    // A dot followed by a separator belongs to a folder: "dir.v2/file" has no extension.
    if (path.find_first_of(kPathSeparators, dot) != std::string_view::npos) return {};
    return std::string(path.substr(dot));
}

std::string LowerExtensionOf(std::string_view path) {
    std::string extension = ExtensionOf(path);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return extension;
}

std::string OutputPath(std::string_view path, bool overwrite) {
    if (overwrite) return std::string(path);
    const std::size_t cut = path.find_last_of(kPathSeparators);
    // With no separator the name starts at 0: "a.png" gives "edited_a.png" and "pics/a.png" gives
    // "pics/edited_a.png".
    const std::size_t nameStart = cut == std::string_view::npos ? 0 : cut + 1;
    std::string out(path.substr(0, nameStart));
    out += kEditedPrefix;
    out += path.substr(nameStart);
    return out;
}

std::string OutputPathIn(std::string_view folder, std::string_view path) {
    const std::size_t cut = path.find_last_of(kPathSeparators);
    std::string out(folder);
    // An empty folder gets no separator, so the result is the bare file name.
    if (!out.empty() && kPathSeparators.find(out.back()) == std::string_view::npos) out += kPathSeparators.front();
    out += path.substr(cut == std::string_view::npos ? 0 : cut + 1);
    return out;
}

}  // namespace vantrel
