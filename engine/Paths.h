#pragma once
// How Vantrel takes paths apart. The separators are the platform's: "/" here; a Windows build
// would use "\\" and ":". Everything that looks at a path's folder or extension goes through here.

#include <string>
#include <string_view>

namespace vantrel {

#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "\\:";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The text from the last "." of the path to its end, dot included, provided no separator follows
// that dot; otherwise empty. Letter case is kept.
std::string ExtensionOf(std::string_view path);

// ExtensionOf(path) with the letters A to Z (only those) lower-cased.
std::string LowerExtensionOf(std::string_view path);

// The prefix of edited copies.
inline constexpr std::string_view kEditedPrefix = "edited_";

// Where the edited picture of `path` is written: `path` itself when overwriting; otherwise the
// folder part of `path` (up to and including its last separator), then "edited_", then the file
// name as it stands.
std::string OutputPath(std::string_view path, bool overwrite);

// Where the edited picture of `path` is written when a run writes into the folder `folder`: the
// folder, a separator unless it ends in one, then the file name of `path` as it stands.
std::string OutputPathIn(std::string_view folder, std::string_view path);

}  // namespace vantrel
