#pragma once
// The fuzz targets' way of picking how colours match: a byte of the input chooses the measure,
// its tolerance and whether everything but FROM changes, so that every rule meets every layout.

#include <cstddef>
#include <cstdint>

#include "Picture.h"

namespace vantrel::fuzz {

inline void MeasureFromInput(RecolorSettings& settings, const std::uint8_t* data, std::size_t size) {
    if (size < 11) return;
    const std::uint8_t how = data[size / 5];
    settings.Measure = static_cast<MatchMeasure>(how % 3);
    settings.MeasureTolerance = double((how >> 2) % 32);
    settings.Except = (how & 0x80) != 0 && settings.MorePairs.empty();
}

}  // namespace vantrel::fuzz
