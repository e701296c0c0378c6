#pragma once
// How the fuzz targets take the recolouring settings from the input itself, so that every rule
// meets every layout the input decodes to.

#include <cstddef>
#include <cstdint>

#include "Picture.h"

namespace vantrel::fuzz {

// A byte of the input chooses the measure, its tolerance and whether everything but FROM changes.
inline void MeasureFromInput(RecolorSettings& settings, const std::uint8_t* data, std::size_t size) {
    if (size < 11) return;
    const std::uint8_t how = data[size / 5];
    settings.Measure = static_cast<MatchMeasure>(how % 3);
    settings.MeasureTolerance = double((how >> 2) % 32);
    settings.Except = (how & 0x80) != 0 && settings.MorePairs.empty();
}

// The pair comes from the input's last 7 bytes (FROM, TO, tolerance); inputs of odd length take
// soft edges; a byte picks the measure (MeasureFromInput) and another how transparency is treated:
// kept, made of the pair's TO, filled before the pair, or filled alone.
inline RecolorSettings SettingsFromInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* s = size >= 7 ? data + size - 7 : data;
    RecolorSettings settings = size >= 7 ? RecolorSettings{{s[0], s[1], s[2]}, {s[3], s[4], s[5]}, s[6], false}
                                         : RecolorSettings{{0, 0, 0}, {255, 255, 255}, 40, false};
    settings.SoftEdges = size % 2 == 1;
    MeasureFromInput(settings, data, size);
    if (size >= 9) {
        const std::uint8_t mode = data[size / 3] % 4;
        settings.ToTransparent = mode == 1;
        if (mode >= 2) settings.Fill = ColorRGB{data[size - 8], data[size - 9], s[0]};
        settings.Replaces = mode != 3;
    }
    return settings;
}

}  // namespace vantrel::fuzz
