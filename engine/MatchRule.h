#pragma once
// When a stored sample matches a component of the FROM colour, and what a replaced sample becomes,
// for 8- and 16-bit samples. An 8-bit sample s matches FROM component f when |s - f| <= t; a
// 16-bit one when |s - 257 f| <= 257 t, and it is replaced by 257 x the TO component, so that a
// 16-bit picture keeps all its 16 bits. (Samples of fewer bits are held as their 8-bit value.)

#include <algorithm>
#include <cstdint>

namespace vantrel {

// The stored values Low..High, inclusive.
struct SampleRange {
    unsigned Low = 0;
    unsigned High = 0;
    // One unsigned comparison: values below Low wrap round to large numbers.
    bool Holds(unsigned s) const { return s - Low <= High - Low; }
    SampleRange Meet(SampleRange o) const { return {std::max(Low, o.Low), std::min(High, o.High)}; }
    bool IsEmpty() const { return Low > High; }
};

inline SampleRange MatchRange(std::uint8_t from, std::uint8_t tolerance, int bits) {
    const unsigned scale = bits == 16 ? 257 : 1;
    const unsigned top = bits == 16 ? 65535 : 255;
    const unsigned f = from * scale, t = tolerance * scale;
    return {f > t ? f - t : 0, std::min(f + t, top)};
}

inline unsigned ReplacementSample(std::uint8_t to, int bits) { return bits == 16 ? 257u * to : to; }

}  // namespace vantrel
