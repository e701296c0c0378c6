#pragma once
// ICC colour profiles, as far as the formats that carry them need to know.

#include <cstdint>
#include <span>
#include <string>

namespace vantrel {

// The colour space a profile describes: its header's bytes 16 to 19 ("RGB ", "GRAY", "CMYK"...);
// empty for a profile too short to have one.
inline std::string ProfileColorSpace(std::span<const std::uint8_t> profile) {
    if (profile.size() < 20) return {};
    return std::string(profile.begin() + 16, profile.begin() + 20);
}

}  // namespace vantrel
