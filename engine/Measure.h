#pragma once
// How near a pixel must lie to a FROM colour to match it. Three measures:
// - Box (the default): every one of red, green and blue lies within the tolerance of FROM's, in
//   levels of 0..255 (MatchRule.h).
// - Fuzz: the tolerance is a percentage f of the full level (255, or 65535 for 16-bit samples); a
//   pixel of opacity a matches when da^2 <= f^2 and da^2 + a (dR^2 + dG^2 + dB^2) / 3 <= f^2, with
//   da its distance from full opacity and a scaled to 0..1 (FROM is opaque). For an opaque pixel:
//   the root mean square of the three differences is at most f (10 % = 25.5 levels).
// - Oklab: perceptual. Both colours are taken from sRGB to OKLab; a pixel matches when their
//   distance there, times 100, is at most the tolerance (2 is about a just-noticeable difference).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

struct RecolorSettings;

enum class MatchMeasure : std::uint8_t { Box, Fuzz, Oklab };

// "box", "fuzz", "oklab".
const char* MeasureName(MatchMeasure measure);

// The largest tolerance each measure takes: 255 levels, 100 %, and an OKLab distance of 1 (x 100;
// black to white).
double MaxTolerance(MatchMeasure measure);

struct OkLab {
    double L = 0, A = 0, B = 0;
};

// The linear light of an sRGB sample, both 0..1.
double LinearOfSrgb(double encoded);
// The OKLab colour of an sRGB one whose samples are given 0..1 as stored (not linear).
OkLab OkLabOf(double red, double green, double blue);

// Whether the settings match by the box around FROM, as they are, not turned about by Except: the
// rule the passes' fastest paths are written for.
bool IsBoxRule(const RecolorSettings& settings);

// The pairs of a run under its measure, for samples of `bits` (8 or 16): which pair a pixel
// matches first. Shared by every pass over every picture of a run with the same settings: with
// Oklab over 8-bit samples, each 24-bit colour is measured once and its answer remembered
// (16 MiB at most, filled as colours turn up).
class PairMatcher {
public:
    static constexpr std::size_t kNone = ~std::size_t(0);

    PairMatcher(const RecolorSettings& settings, int bits);

    // The first pair the colour (samples of the matcher's bits) at `alpha` (0..255 or 0..65535,
    // more than 0) matches; kNone when none does. With settings.Except the answer is turned about:
    // pair 0 for a pixel that matches no FROM, kNone for one that matches.
    std::size_t PairOf(unsigned red, unsigned green, unsigned blue, unsigned alpha) const;

    MatchMeasure Measure() const { return measure_; }
    std::size_t PairCount() const { return from_.size(); }

private:
    std::size_t Nearest(unsigned red, unsigned green, unsigned blue, unsigned alpha) const;
    struct From {
        std::array<unsigned, 3> Samples;  // in the matcher's bits
        OkLab Lab;
    };
    MatchMeasure measure_;
    int bits_;
    unsigned top_;
    bool except_;
    std::uint8_t tolerance_ = 0;  // Box, in levels of 0..255
    double reach_ = 0;            // Fuzz: f in the samples' levels; Oklab: the distance x 100
    std::vector<From> from_;
    std::vector<double> linear_;  // LinearOfSrgb of every sample value
    struct Remembered;
    std::shared_ptr<Remembered> remembered_;  // Oklab over 8-bit samples
};

}  // namespace vantrel
