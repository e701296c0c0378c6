#pragma once
// The colour pass over a run of pixels, written once for every measure (Measure.h) and every
// layout of samples: 24-bit BGR, RGB and RGBA of 8 or 16 bits, gray with and without alpha. It is
// built with portable vectors (Highway) for each instruction set Highway knows (SSSE3, SSE4,
// AVX2, AVX-512 on x86-64; NEON on arm64, and SVE where the compiler builds it), and runs the best
// one this processor has.
//
// The box is decided exactly in the samples' own width. Fuzz and OKLab first look for pixels
// inside a box around each FROM colour that holds every colour the measure can match; only
// blocks with such a pixel are measured: 8-bit fuzz in 16-bit lanes (32-bit with alpha), 8-bit
// OKLab through a table of the colours in the box, each measured once in single precision (one
// too near the edge to tell going to the run's PairMatcher), 16-bit pixels through the PairMatcher.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Measure.h"
#include "Picture.h"

namespace vantrel {

struct KernelLayout {
    int Bits = 8;      // 8 or 16
    int Samples = 3;   // 1 gray, 2 gray and alpha, 3 colour, 4 colour and alpha
    bool Bgr = false;  // colour stored blue first (a Bitmap24's pixels)
};

// A pair as the kernel tests it, in the samples' levels: the box each of red, green and blue lies
// in (Low to Low + Span; the exact rule for the box, a box around what the measure can match
// otherwise), and what a matched pixel becomes.
struct KernelPair {
    std::array<std::uint16_t, 3> Low{}, Span{}, To{};
    bool Transparent = false;  // a matched pixel keeps its colour and takes opacity 0
};

// Everything a run needs, made once for a picture's settings and layout.
struct KernelPlan {
    KernelLayout Layout;
    bool Exact = true;   // the boxes decide (the box measure); otherwise they only rule colours out
    bool Except = false;
    std::vector<KernelPair> Pairs;
    bool Keyed = false;  // pixels of this colour (samples in the layout's order R, G, B) stay
    std::array<std::uint16_t, 3> Key{};
    std::uint16_t AlphaLow = 1;  // the least opacity a pixel can match at (fuzz); 1 otherwise
    // 8-bit fuzz: for each opacity, the largest dR^2 + dG^2 + dB^2 that matches (-1: none).
    std::vector<std::int32_t> FuzzLimit;
    std::vector<std::array<std::uint8_t, 3>> From8;  // each FROM, red first
    // 8-bit OKLab: the linear light of each level, each FROM in OKLab, and the squared distances
    // within which a colour surely matches and beyond which it surely does not.
    std::vector<float> Linear;
    std::vector<std::array<float, 3>> Lab;
    float SureIn = -1, SureOut = 0;
    // 8-bit OKLab: the answer for each colour in the box that holds every pair's box, filled as
    // colours turn up and kept for the run: 0 not known yet, 1 no pair, k + 2 pair k, 255 ask the
    // matcher. Colour (r, g, b) is entry (r - Low[0]) Strides[0] + (g - Low[1]) Strides[1] +
    // b - Low[2]; four bytes more than the entries, for 32-bit reads of the last one. A box
    // rather than all 24-bit colours keeps the entries a picture uses close together.
    std::uint8_t* Answers = nullptr;
    std::array<std::int32_t, 3> AnswersLow{};
    std::array<std::int32_t, 2> AnswersStrides{};
    std::shared_ptr<void> AnswersKept;
    bool Measured8 = false;  // 8-bit fuzz or OKLab: measured in vector lanes
    bool Fuzz16 = false;     // 8-bit fuzz whose sums fit 16 bits: opaque pixels in 16-bit lanes
    std::shared_ptr<const PairMatcher> Matcher;  // any measure but the box
};

// The box in sample levels around FROM (samples 0..1 as stored) that holds every colour within
// OKLab distance `reach` (x 100) of it, for samples of 0..top.
struct LevelBox {
    std::array<unsigned, 3> Low{}, High{};
};
LevelBox OklabReachBox(const ColorRGB& from, double reach, unsigned top);

class RecolourKernel {
public:
    // Fails with the engine's Error for more than kMaxColorPairs pairs.
    RecolourKernel(const RecolorSettings& settings, KernelLayout layout, std::optional<KeyColor> key = {});

    // Counts the pixels of `count` from `pixels` on that the settings match (not those that cannot
    // be seen: opacity 0, or the key colour) and, when `write`, gives them their pair's TO (or
    // opacity 0). Every pixel is decided as it was before the pass.
    std::uint64_t Run(void* pixels, std::size_t count, bool write) const;

    const KernelPlan& Plan() const { return *plan_; }

private:
    std::shared_ptr<const KernelPlan> plan_;
};

// The instruction sets the kernel is built for that this processor runs, best first, by name
// ("AVX3", "AVX2", "SSE4", ...), and a way to run it on only one of them: for tests and
// benchmarks, never while another pass runs. An empty name lets it choose again.
std::vector<std::string> KernelTargets();
bool UseKernelTarget(const std::string& name);
// The instruction set the kernel runs now.
std::string KernelTarget();

}  // namespace vantrel
