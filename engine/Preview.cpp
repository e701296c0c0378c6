/*
 * Builds a recoloured copy of a picture for preview and counts the pixels the recolouring would
 * change, for 24-bit rows and for 16-bit rows of four samples. A Matcher picks, once per call, the
 * test the settings allow: per-component tables for one pair under the box rule, bitsets for
 * several pairs, and otherwise the recolour kernel run without writing. MakePreview copies the
 * rows, recolours the copy with EditBitmap or the soft-edge pass, and counts matches in the
 * unedited input, on two threads when it may. Every loop asks the abandon callback at intervals of
 * rows and returns nothing once it says to stop.
 */
#include "Preview.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "EditBitmap.h"
#include "Error.h"
#include "Kernel.h"
#include "MatchRule.h"
#include "SoftEdges.h"

namespace vantrel {

namespace {

// For each value of one component, 1 when it lies within the tolerance of the FROM component:
// a pixel matches when its three entries are all 1.
using MatchTable = std::array<std::uint8_t, 256>;

MatchTable TableFor(std::uint8_t from, std::uint8_t tolerance) {
    MatchTable table;
    // Values outside the tolerance get 0: for FROM 100 and tolerance 10, values 90 to 110 get 1;
    // for FROM 5, values 0 to 15 do, since the loop never goes below 0.
    for (int value = 0; value < 256; ++value) table[std::size_t(value)] = std::abs(value - from) <= tolerance ? 1 : 0;
    return table;
}

struct Tables {
    MatchTable Red, Green, Blue;
    explicit Tables(const RecolorSettings& s)
        : Red(TableFor(s.From.Red, s.Tolerance)), Green(TableFor(s.From.Green, s.Tolerance)),
          Blue(TableFor(s.From.Blue, s.Tolerance)) {}
    // The bytes are in blue, green, red order; the AND of three 0-or-1 entries is 1 only when
    // every component is within tolerance, so the caller can add it without a branch.
    unsigned operator()(const std::uint8_t* p) const { return Blue[p[0]] & Green[p[1]] & Red[p[2]]; }
};

// For several pairs: for each value of one component, a bit for each pair, set when the value lies
// within the tolerance of that pair's FROM component. A pixel matches some pair when the three
// entries share a set bit. Each value has `Words` 64-bit words, pair k in bit k % 64 of word k / 64.
struct PairTables {
    std::size_t Words;
    std::vector<std::uint64_t> Red, Green, Blue;  // 256 * Words each

    explicit PairTables(const RecolorSettings& s)
        : Words((s.PairCount() + 63) / 64), Red(256 * Words), Green(256 * Words), Blue(256 * Words) {
        for (std::size_t k = 0; k < s.PairCount(); ++k) {
            const ColorRGB from = s.Pair(k).From;
            const std::uint64_t bit = std::uint64_t(1) << (k % 64);
            for (int value = 0; value < 256; ++value) {
                const std::size_t at = std::size_t(value) * Words + k / 64;
                if (std::abs(value - from.Red) <= s.Tolerance) Red[at] |= bit;
                if (std::abs(value - from.Green) <= s.Tolerance) Green[at] |= bit;
                if (std::abs(value - from.Blue) <= s.Tolerance) Blue[at] |= bit;
            }
        }
    }
    unsigned operator()(const std::uint8_t* p) const {
        const std::uint64_t* b = &Blue[std::size_t(p[0]) * Words];
        const std::uint64_t* g = &Green[std::size_t(p[1]) * Words];
        const std::uint64_t* r = &Red[std::size_t(p[2]) * Words];
        std::uint64_t any = 0;
        // A bit that survives the three-way AND is a pair whose box holds all three components;
        // the result is 1 or 0 so it can be summed like the single-pair test.
        for (std::size_t w = 0; w < Words; ++w) any |= b[w] & g[w] & r[w];
        return any != 0;
    }
};

// Any other measure, or Except: the kernel counts each row.
struct Measured {
    explicit Measured(const RecolorSettings& s) : Rows(s, KernelLayout{8, 3, true}) {}
    RecolourKernel Rows;
};

// The tables of one pair or of several, made once for a count or a preview.
struct Matcher {
    // Exactly one of the three optionals is filled, and CountRows tests One, then Other, and takes
    // Several otherwise.
    explicit Matcher(const RecolorSettings& s) {
        if (!IsBoxRule(s)) {
            Other.emplace(s);
        } else if (s.MorePairs.empty()) {
            One.emplace(s);
        } else {
            CheckPairCount(s);
            Several.emplace(s);
        }
    }
    std::optional<Tables> One;
    std::optional<PairTables> Several;
    std::optional<Measured> Other;
};

constexpr int kBand = 64;  // rows between two questions whether to go on

// Counts rows [first, last); nothing once `abandon` says so.
template <typename Match>
std::optional<std::uint64_t> CountRows(PixelRows in, int width, int first, int last, const Match& match,
                                       const std::function<bool()>& abandon) {
    std::uint64_t matches = 0;
    for (int y = first; y < last; ++y) {
        // The callback is asked at the first row and every 64 rows after, counted from `first`, so
        // each half of a split asks at its own start; an empty function is never called.
        if ((y - first) % kBand == 0 && abandon && abandon()) return std::nullopt;
        const std::uint8_t* p = in.Top + y * in.Step;
        std::uint32_t row = 0;  // branch-free: patches of matches cost what scattered ones do
        for (int x = 0; x < width; ++x, p += 3) row += match(p);
        matches += row;
    }
    return matches;
}

std::optional<std::uint64_t> CountRows(PixelRows in, int width, int first, int last, const Measured& measured,
                                       const std::function<bool()>& abandon) {
    std::uint64_t matches = 0;
    for (int y = first; y < last; ++y) {
        if ((y - first) % kBand == 0 && abandon && abandon()) return std::nullopt;
        // Counting writes nothing.
        matches += measured.Rows.Run(const_cast<std::uint8_t*>(in.Top + y * in.Step), std::size_t(width), false);
    }
    return matches;
}

std::optional<std::uint64_t> CountRows(PixelRows in, int width, int first, int last, const Matcher& m,
                                       const std::function<bool()>& abandon) {
    if (m.One) return CountRows(in, width, first, last, *m.One, abandon);
    if (m.Other) return CountRows(in, width, first, last, *m.Other, abandon);
    return CountRows(in, width, first, last, *m.Several, abandon);
}

}  // namespace

std::uint64_t CountMatches(PixelRows in, int width, int height, const RecolorSettings& settings) {
    // With an empty abandon function nothing can stop the count, so the optional always holds a
    // value here.
    return *CountRows(in, width, 0, height, Matcher(settings), {});
}

std::optional<Preview> MakePreview(PixelRows in, int width, int height, const RecolorSettings& settings,
                                   unsigned threads, const std::function<bool()>& abandon) {
    // An empty picture gives a default Preview before any tables are built.
    if (width <= 0 || height <= 0) return Preview{};
    const Matcher tables(settings);
    // Rows are padded to a multiple of 4 bytes: width 5 gives 15 bytes, rounded to 16.
    const std::size_t stride = (3 * std::size_t(width) + 3) & ~std::size_t(3);
    Preview preview{Bitmap24::Uninitialized(width, height, stride), 0};

    // A second thread counts the top half while this one copies and recolours the whole picture
    // (memory-bound and quick with the fast pass), then counts the bottom half.
    const int split = threads > 1 && !settings.SoftEdges ? height / 2 : 0;
    // Starting at 0 lets the final sum add nothing when there is no split; for height 7 the split
    // is 3, the second thread counts rows 0 to 2 and this one rows 3 to 6.
    std::optional<std::uint64_t> topHalf = 0;
    std::thread counter;
    if (split > 0) {
        try {
            counter = std::thread([&] { topHalf = CountRows(in, width, 0, split, tables, abandon); });
        } catch (const std::system_error&) {
            // When no thread can be started, the call is made again with one thread, which makes
            // the split 0.
            return MakePreview(in, width, height, settings, 1, abandon);
        }
    }
    // The destructor joins the counter on every return, the abandoned ones included: the thread's
    // lambda holds references to these locals, and a std::thread destroyed while joinable ends the
    // program.
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    } join{counter};

    for (int y = 0; y < height; ++y) {
        // The copy is quick, so it asks only every 256 rows.
        if (y % (4 * kBand) == 0 && abandon && abandon()) return std::nullopt;
        std::memcpy(preview.Picture.Row(y), in.Top + y * in.Step, 3 * std::size_t(width));
    }
    if (abandon && abandon()) return std::nullopt;
    if (settings.SoftEdges) {
        // The pass counts what it changes, rims included.
        const std::optional<RecolorCount> count =
            RecolorSoftEdges(SampleRows::Of(preview.Picture), settings, true, abandon);
        if (counter.joinable()) counter.join();
        if (!count) return std::nullopt;
        // With soft edges there is no split, so the counts come from the pass alone: Core for the
        // matched pixels and Edge for the rims.
        preview.Matches = count->Core;
        preview.Edges = count->Edge;
        return preview;
    }
    // Only the copy is edited; both counts read `in`, so the counting thread never reads memory
    // being written.
    EditBitmap(preview.Picture, settings);
    const std::optional<std::uint64_t> bottomHalf = CountRows(in, width, split, height, tables, abandon);
    if (counter.joinable()) counter.join();
    // If either half was abandoned there is no total.
    if (!topHalf || !bottomHalf) return std::nullopt;
    preview.Matches = *topHalf + *bottomHalf;
    return preview;
}

std::optional<std::uint64_t> PreviewWide(WidePixelRows in, std::uint16_t* out, std::ptrdiff_t outStep, int width,
                                         int height, const RecolorSettings& settings,
                                         const std::function<bool()>& abandon, std::uint64_t* edges) {
    // With soft edges the rows are copied whole and recoloured in place in `out`.
    if (settings.SoftEdges) {
        for (int y = 0; y < height; ++y)
            std::memcpy(out + y * outStep, in.Top + y * in.Step, 4 * sizeof(std::uint16_t) * std::size_t(width));
        SampleRows rows;
        rows.Top = reinterpret_cast<std::uint8_t*>(out);
        // SampleRows steps in bytes while outStep counts 16-bit samples, hence the factor of two.
        rows.Step = outStep * std::ptrdiff_t(sizeof(std::uint16_t));
        rows.Width = width;
        rows.Height = height;
        rows.Bits = 16;
        rows.Samples = 4;
        rows.Alpha = 3;
        const std::optional<RecolorCount> count = RecolorSoftEdges(rows, settings, true, abandon);
        if (!count) return std::nullopt;
        if (edges != nullptr) *edges = count->Edge;
        return count->Core;
    }
    // Without soft edges there are no rim pixels to report.
    if (edges != nullptr) *edges = 0;
    // Each pair's box and TO in 16-bit samples; a pixel takes the first pair whose box holds it.
    CheckPairCount(settings);
    struct WidePair {
        SampleRange Red, Green, Blue;
        std::uint16_t To[3];
    };
    std::vector<WidePair> pairs;
    for (std::size_t i = 0; i < settings.PairCount(); ++i) {
        const ColorPair pair = settings.Pair(i);
        // Each FROM is turned into a range of 16-bit samples with the tolerance, and each TO into
        // one 16-bit sample, once before the rows.
        pairs.push_back({MatchRange(pair.From.Red, settings.Tolerance, 16), MatchRange(pair.From.Green, settings.Tolerance, 16),
                         MatchRange(pair.From.Blue, settings.Tolerance, 16),
                         {std::uint16_t(ReplacementSample(pair.To.Red, 16)), std::uint16_t(ReplacementSample(pair.To.Green, 16)),
                          std::uint16_t(ReplacementSample(pair.To.Blue, 16))}});
    }
    std::optional<PairMatcher> measured;
    // A rule other than the box rule asks PairMatcher for a pair index, kNone meaning no pair.
    if (!IsBoxRule(settings)) measured.emplace(settings, 16);
    std::uint64_t matches = 0;
    for (int y = 0; y < height; ++y) {
        if (y % kBand == 0 && abandon && abandon()) return std::nullopt;
        const std::uint16_t* p = in.Top + y * in.Step;
        std::uint16_t* q = out + y * outStep;
        if (measured) {
            for (int x = 0; x < width; ++x, p += 4, q += 4) {
                // A pixel with alpha 0 never matches and keeps its colour; alpha is copied
                // unchanged in every branch.
                const std::size_t pair = p[3] != 0 ? measured->PairOf(p[0], p[1], p[2], p[3]) : PairMatcher::kNone;
                const WidePair* match = pair != PairMatcher::kNone ? &pairs[pair] : nullptr;
                matches += match != nullptr ? 1 : 0;
                q[0] = match != nullptr ? match->To[0] : p[0];
                q[1] = match != nullptr ? match->To[1] : p[1];
                q[2] = match != nullptr ? match->To[2] : p[2];
                q[3] = p[3];
            }
            continue;
        }
        // One pair is tested directly, without the loop over pairs.
        if (pairs.size() == 1) {
            const WidePair& only = pairs.front();
            for (int x = 0; x < width; ++x, p += 4, q += 4) {
                const bool match = p[3] != 0 && only.Red.Holds(p[0]) && only.Green.Holds(p[1]) && only.Blue.Holds(p[2]);
                matches += match ? 1 : 0;
                q[0] = match ? only.To[0] : p[0];
                q[1] = match ? only.To[1] : p[1];
                q[2] = match ? only.To[2] : p[2];
                q[3] = p[3];
            }
            continue;
        }
        // The first pair whose box holds the pixel wins, so where boxes overlap the order of the
        // pairs decides the colour.
        for (int x = 0; x < width; ++x, p += 4, q += 4) {
            const WidePair* match = nullptr;
            if (p[3] != 0)
                for (const WidePair& pair : pairs)
                    if (pair.Red.Holds(p[0]) && pair.Green.Holds(p[1]) && pair.Blue.Holds(p[2])) {
                        match = &pair;
                        break;
                    }
            matches += match != nullptr ? 1 : 0;
            q[0] = match != nullptr ? match->To[0] : p[0];
            q[1] = match != nullptr ? match->To[1] : p[1];
            q[2] = match != nullptr ? match->To[2] : p[2];
            q[3] = p[3];
        }
    }
    // The count is of pixels given a TO colour; transparent pixels are never counted.
    return matches;
}

}  // namespace vantrel
