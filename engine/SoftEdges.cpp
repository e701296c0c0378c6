#include "SoftEdges.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "EditBitmap.h"
#include "Error.h"
#include "MatchRule.h"

namespace vantrel {

SampleRows SampleRows::Of(Bitmap24& bitmap) {
    SampleRows rows;
    rows.Top = bitmap.Empty() ? nullptr : bitmap.TopRow();
    rows.Step = bitmap.RowStep();
    rows.Width = bitmap.Width();
    rows.Height = bitmap.Height();
    rows.Bits = 8;
    rows.Samples = 3;
    rows.Red = 2;  // blue, green, red
    rows.Green = 1;
    rows.Blue = 0;
    return rows;
}

SampleRows SampleRows::Of(Raster& raster) {
    SampleRows rows;
    rows.Top = raster.Bytes().data();
    rows.Step = std::ptrdiff_t(raster.Stride());
    rows.Width = raster.Width();
    rows.Height = raster.Height();
    rows.Bits = raster.Bits();
    rows.Samples = raster.Samples();
    switch (raster.Layout()) {
        case PixelLayout::Gray:
        case PixelLayout::GrayAlpha:
            rows.Red = rows.Green = rows.Blue = 0;
            rows.Alpha = raster.Layout() == PixelLayout::GrayAlpha ? 1 : -1;
            break;
        case PixelLayout::Rgb:
        case PixelLayout::Rgba:
            rows.Alpha = raster.Layout() == PixelLayout::Rgba ? 3 : -1;
            break;
        case PixelLayout::Indexed:
            throw std::logic_error("an indexed picture has no samples of its own colours");
    }
    rows.Key = raster.Key;
    return rows;
}

namespace {

// What the pass knows of a pixel.
enum Kind : std::uint8_t {
    kHidden = 0,  // cannot be seen: left alone, never a background
    kPlain = 1,   // seen, not matched, not next to a match: a possible background
    kRim = 2,     // seen, not matched, next to a match: maybe a mix of FROM and its background
    kCore = 3,    // matched: becomes TO
};

// One pair in the terms of the picture's samples.
struct PairRule {
    SampleRange Red, Green, Blue;
    std::array<double, 3> From{};  // red, green, blue, scaled to the samples
    std::array<double, 3> To{};
    std::array<unsigned, 3> ToSample{};
    std::array<unsigned, 3> FromSample{};
    bool Transparent = false;  // matched pixels take opacity 0 and keep their colour
};

// A least-squares plane through colours at offsets from a pixel, one for each sample: what a
// gradient behind the pixel would be at the pixel itself.
struct Plane {
    double N = 0, X = 0, Y = 0, XX = 0, YY = 0, XY = 0;
    std::array<double, 3> C{}, CX{}, CY{};
    void Add(int dx, int dy, const std::array<double, 3>& c) {
        N += 1;
        X += dx;
        Y += dy;
        XX += dx * dx;
        YY += dy * dy;
        XY += dx * dy;
        for (int i = 0; i < 3; ++i) {
            C[i] += c[i];
            CX[i] += c[i] * dx;
            CY[i] += c[i] * dy;
        }
    }
    // The planes through the colours, each as its value at the pixel and its steps along x and
    // along y; false when the offsets lie on a line (no plane through them).
    bool Solve(std::array<std::array<double, 3>, 3>& planes) const {
        // Normal equations [N X Y; X XX XY; Y XY YY] [c0 cx cy] = [C CX CY], by Cramer's rule.
        const double m00 = XX * YY - XY * XY, m01 = X * YY - XY * Y, m02 = X * XY - XX * Y;
        const double det = N * m00 - X * m01 + Y * m02;
        if (std::abs(det) < 1e-6) return false;
        for (int i = 0; i < 3; ++i) {
            const double c = C[i], cx = CX[i], cy = CY[i];
            planes[std::size_t(i)][0] = (c * m00 - X * (cx * YY - XY * cy) + Y * (cx * XY - XX * cy)) / det;
            planes[std::size_t(i)][1] = (N * (cx * YY - XY * cy) - c * m01 + Y * (X * cy - cx * Y)) / det;
            planes[std::size_t(i)][2] = (N * (XX * cy - cx * XY) - X * (X * cy - cx * Y) + c * m02) / det;
        }
        return true;
    }
};

// For twelve bits whose every third one counts (bits 0, 3, 6 and 9), those four bits side by side.
constexpr std::array<std::uint8_t, 4096> kEveryThirdBit = [] {
    std::array<std::uint8_t, 4096> table{};
    for (unsigned v = 0; v < 4096; ++v)
        for (unsigned i = 0; i < 4; ++i) table[v] = std::uint8_t(table[v] | (v >> (3 * i) & 1) << i);
    return table;
}();

// Sixteen pixels of three 8-bit samples at a time (48 bytes): which of them lie within one pair's
// box. Bit 3 i of the answer is set when pixel i does, the other bits are clear.
class BoxOfThree {
public:
    static constexpr std::uint64_t kPixelBits = 0x249249249249ull;  // bits 0, 3, 6, ... 45

    BoxOfThree() = default;
    // The pair's range for each of the three samples, in the pixels' own order.
    explicit BoxOfThree(const std::array<SampleRange, 3>& bySample) {
        for (int i = 0; i < 48; ++i) {
            low_[std::size_t(i)] = std::uint8_t(bySample[std::size_t(i % 3)].Low);
            high_[std::size_t(i)] = std::uint8_t(bySample[std::size_t(i % 3)].High);
        }
    }

    // The bits of Bits' answer side by side, bit i for pixel i.
    static std::uint32_t OnePerPixel(std::uint64_t bits) {
        std::uint32_t packed = 0;
        for (int k = 0; k < 4; ++k) packed |= std::uint32_t(kEveryThirdBit[bits >> (12 * k) & 0xfff]) << (4 * k);
        return packed;
    }

    std::uint64_t Bits(const std::uint8_t* p) const {
        std::uint64_t inside = 0;
#if defined(__SSE2__)
        for (int k = 0; k < 3; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(low_.data() + 16 * k));
            const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(high_.data() + 16 * k));
            const __m128i held = _mm_cmpeq_epi8(_mm_max_epu8(_mm_min_epu8(v, high), low), v);
            inside |= std::uint64_t(unsigned(_mm_movemask_epi8(held))) << (16 * k);
        }
#else
        for (int i = 0; i < 48; ++i)
            inside |= std::uint64_t(p[i] >= low_[std::size_t(i)] && p[i] <= high_[std::size_t(i)]) << i;
#endif
        return inside & (inside >> 1) & (inside >> 2) & kPixelBits;
    }

private:
    alignas(16) std::array<std::uint8_t, 48> low_{};
    alignas(16) std::array<std::uint8_t, 48> high_{};
};

#if defined(__SSE2__)
// Sixteen bytes, byte i all ones when bit i of `bits` is set and zero when it is clear.
inline __m128i BytesOf(std::uint32_t bits) {
    const __m128i spread = _mm_set_epi64x(std::int64_t((bits >> 8 & 0xff) * 0x0101010101010101ull),
                                          std::int64_t((bits & 0xff) * 0x0101010101010101ull));
    const __m128i select = _mm_set1_epi64x(std::int64_t(0x8040201008040201ull));
    return _mm_cmpeq_epi8(_mm_and_si128(spread, select), select);
}
#endif

constexpr int kReach = 3;  // how far from a rim pixel its background is looked for
// Backgrounds spread over at most this many levels around a rim pixel may be a gradient; wider
// spreads are edges of other things, which no plane through them describes.
constexpr int kGradientSpread = 48;
// How far (in levels) the backgrounds may lie from the planes through them and still be a gradient.
constexpr double kPlaneFit = 2;
constexpr int kRing = 8;   // rows of what the pass knows kept at once (a power of two)

template <typename T>
class EdgePass {
public:
    EdgePass(const SampleRows& rows, const RecolorSettings& settings, bool write)
        : rows_(rows), write_(write), unit_(rows.Bits == 16 ? 257u : 1u), top_(rows.Bits == 16 ? 65535u : 255u),
          width_(std::size_t(rows.Width)), kinds_(kRing * width_), pairs_(kRing * width_) {
        CheckPairCount(settings);
        for (std::size_t i = 0; i < settings.PairCount(); ++i) {
            const ColorPair pair = settings.Pair(i);
            PairRule rule;
            rule.Red = MatchRange(pair.From.Red, settings.Tolerance, rows.Bits);
            rule.Green = MatchRange(pair.From.Green, settings.Tolerance, rows.Bits);
            rule.Blue = MatchRange(pair.From.Blue, settings.Tolerance, rows.Bits);
            const std::uint8_t from[3] = {pair.From.Red, pair.From.Green, pair.From.Blue};
            const std::uint8_t to[3] = {pair.To.Red, pair.To.Green, pair.To.Blue};
            for (int c = 0; c < 3; ++c) {
                rule.FromSample[c] = from[c] * unit_;
                rule.ToSample[c] = ReplacementSample(to[c], rows.Bits);
                rule.From[c] = double(rule.FromSample[c]);
                rule.To[c] = double(rule.ToSample[c]);
            }
            rule.Transparent = pair.ToTransparent;
            rules_.push_back(rule);
        }
        // A partly transparent pixel whose premultiplied distance is within this (in samples times
        // the full opacity) is a match too.
        premultipliedReach_ = std::uint64_t(settings.Tolerance + 1u) * unit_ * top_;
        // A mix is taken when it is explained within this, plus the background's spread (capped).
        closeEnough_ = double(std::max<unsigned>(settings.Tolerance, 1u) * unit_);
        if (!IsBoxRule(settings)) {
            // Other measures decide a pixel's match themselves (Fuzz weighs partly transparent
            // pixels by their opacity). With everything but FROM changing, a rim is no mix of FROM
            // and its background: there are none.
            measured_.emplace(settings, rows.Bits);
            rims_ = !settings.Except;
            if (rims_ && settings.Measure != MatchMeasure::Box) {
                // A mix is close enough within what the measure's tolerance spans on a sample.
                const double levels = settings.Measure == MatchMeasure::Fuzz ? settings.MeasureTolerance / 100.0 * 255 : 1;
                closeEnough_ = std::max(1.0, levels) * unit_;
            }
        }
        spreadCap_ = double(16u * unit_);
        column_.resize(width_ + 2);
        PrepareFastRows();
    }

    std::optional<RecolorCount> Run(const std::function<bool()>& abandon) {
        RecolorCount count;
        const int height = rows_.Height;
        for (int y = 0; y < height + kReach + 1; ++y) {
            if (y % 64 == 0 && abandon && abandon()) return std::nullopt;
            if (y < height) {
                // Rows far from every match are only looked through; the rows within reach of a
                // match (where rims and their backgrounds lie) are classified pixel by pixel.
                if (AnyMatch(y)) {
                    for (int r = std::max(0, y - kReach - 1); r <= y; ++r)
                        if (classified_[std::size_t(r & (kRing - 1))] != r) Classify(r);
                    ahead_ = kReach + 1;
                } else if (ahead_ > 0) {
                    Classify(y);
                    --ahead_;
                } else {
                    CoreIn(y) = false;
                    classified_[std::size_t(y & (kRing - 1))] = -1;
                }
            }
            if (y - 1 >= 0 && y - 1 < height) MarkRim(y - 1);
            if (y - kReach - 1 >= 0) Finish(y - kReach - 1, count);
        }
        return count;
    }

private:
    T* Pixel(int x, int y) const {
        return reinterpret_cast<T*>(rows_.Top + std::ptrdiff_t(y) * rows_.Step) + std::size_t(x) * rows_.Samples;
    }
    std::uint8_t* KindRow(int y) { return &kinds_[std::size_t(y & (kRing - 1)) * width_]; }
    std::uint16_t* PairRow(int y) { return &pairs_[std::size_t(y & (kRing - 1)) * width_]; }
    bool& CoreIn(int y) { return rowHasCore_[std::size_t(y & (kRing - 1))]; }
    bool CoreNear(int y) {
        for (int r = y - 1; r <= y + 1; ++r)
            if (r >= 0 && r < rows_.Height && CoreIn(r)) return true;
        return false;
    }
    Kind KindAt(int x, int y) {
        if (x < 0 || y < 0 || x >= rows_.Width || y >= rows_.Height) return kHidden;
        return Kind(KindRow(y)[x]);
    }

    // Opaque 8-bit pixels of three samples and one pair, the common case: sixteen pixels are
    // looked at at once.
    void PrepareFastRows() {
        if (measured_ || sizeof(T) != 1 || rows_.Samples != 3 || rows_.Alpha >= 0 || rows_.Key || rules_.size() != 1) return;
        std::array<SampleRange, 3> bySample{};
        bySample[std::size_t(rows_.Red)] = rules_.front().Red;
        bySample[std::size_t(rows_.Green)] = rules_.front().Green;
        bySample[std::size_t(rows_.Blue)] = rules_.front().Blue;
        box_ = BoxOfThree(bySample);
        fastRows_ = true;
    }

    // Whether row y holds a pixel that matches, looked at as quickly as can be.
    bool AnyMatch(int y) {
        const T* p = Pixel(0, y);
        int x = 0;
        if (fastRows_) {
            const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(p);
            for (; x + 16 <= rows_.Width; x += 16)
                if (box_.Bits(bytes + 3 * std::size_t(x)) != 0) return true;
            p += std::size_t(x) * 3;
        }
        for (; x < rows_.Width; ++x, p += rows_.Samples)
            if (MatchOf(p) < rules_.size()) return true;
        return false;
    }

    // The pair pixel `p` matches, rules_.size() when none, kHiddenMatch when it cannot be seen.
    static constexpr std::size_t kHiddenMatch = ~std::size_t(0);
    std::size_t MatchOf(const T* p) const {
        const unsigned alpha = rows_.Alpha >= 0 ? unsigned(p[rows_.Alpha]) : top_;
        const unsigned r = p[rows_.Red], g = p[rows_.Green], b = p[rows_.Blue];
        if (alpha == 0) return kHiddenMatch;
        if (rows_.Key && r == rows_.Key->Red &&
            (rows_.Red == rows_.Green || (g == rows_.Key->Green && b == rows_.Key->Blue)))
            return kHiddenMatch;
        if (measured_) {
            const std::size_t pair = measured_->PairOf(r, g, b, alpha);
            return pair == PairMatcher::kNone ? rules_.size() : pair;
        }
        for (std::size_t k = 0; k < rules_.size(); ++k)
            if (rules_[k].Red.Holds(r) && rules_[k].Green.Holds(g) && rules_[k].Blue.Holds(b)) return k;
        if (alpha < top_)
            for (std::size_t k = 0; k < rules_.size(); ++k) {
                const std::array<unsigned, 3>& f = rules_[k].FromSample;
                const unsigned d = std::max({Distance(r, f[0]), Distance(g, f[1]), Distance(b, f[2])});
                if (std::uint64_t(alpha) * d <= premultipliedReach_) return k;
            }
        return rules_.size();
    }

    void Classify(int y) {
        classified_[std::size_t(y & (kRing - 1))] = y;
        std::uint8_t* kinds = KindRow(y);
        std::uint16_t* pairs = PairRow(y);
        if (fastRows_) {
            // Matches are few in most rows: every pixel is plain, then the matched ones are marked.
            std::memset(kinds, kPlain, width_);
            const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(Pixel(0, y));
            std::uint64_t any = 0;
            int x = 0;
            for (; x + 16 <= rows_.Width; x += 16) {
                std::uint64_t bits = box_.Bits(bytes + 3 * std::size_t(x));
                any |= bits;
                for (; bits != 0; bits &= bits - 1) kinds[x + std::countr_zero(bits) / 3] = kCore;
            }
            for (; x < rows_.Width; ++x)
                if (MatchOf(reinterpret_cast<const T*>(bytes) + 3 * std::size_t(x)) == 0) {
                    kinds[x] = kCore;
                    any = 1;
                }
            CoreIn(y) = any != 0;
            return;
        }
        if (rules_.size() == 1 && rows_.Alpha < 0 && !rows_.Key && !measured_) {
            // One pair over opaque pixels, the common case: no branch for each pixel.
            const PairRule& rule = rules_.front();
            const unsigned lr = rule.Red.Low, sr = rule.Red.High - lr, lg = rule.Green.Low,
                           sg = rule.Green.High - lg, lb = rule.Blue.Low, sb = rule.Blue.High - lb;
            const int samples = rows_.Samples, red = rows_.Red, green = rows_.Green, blue = rows_.Blue;
            const int width = rows_.Width;
            const T* __restrict p = Pixel(0, y);
            std::uint8_t* __restrict out = kinds;
            unsigned any = 0;
            for (int x = 0; x < width; ++x, p += samples) {
                const unsigned inside = unsigned(unsigned(p[red]) - lr <= sr) & unsigned(unsigned(p[green]) - lg <= sg) &
                                        unsigned(unsigned(p[blue]) - lb <= sb);
                out[x] = std::uint8_t(kPlain + 2 * inside);  // kPlain or kCore
                any |= inside;
            }
            CoreIn(y) = any != 0;
            return;
        }
        const T* p = Pixel(0, y);
        bool any = false;
        for (int x = 0; x < rows_.Width; ++x, p += rows_.Samples) {
            const std::size_t match = MatchOf(p);
            if (match == kHiddenMatch) {
                kinds[x] = kHidden;
            } else if (match == rules_.size()) {
                kinds[x] = kPlain;
            } else {
                kinds[x] = kCore;
                pairs[x] = std::uint16_t(match);
                any = true;
            }
        }
        CoreIn(y) = any;
    }

    static unsigned Distance(unsigned a, unsigned b) { return a > b ? a - b : b - a; }

    void MarkRim(int y) {
        if (!rims_ || !CoreNear(y)) return;
        const int width = rows_.Width;
        // Which pixels have a matched one in their column of three, then which have one in the
        // columns beside them. (Plain pointers: the compiler then knows what each loop touches.)
        std::uint8_t* __restrict column = column_.data();
        std::fill(column, column + width + 2, std::uint8_t(0));
        for (int r = y - 1; r <= y + 1; ++r) {
            if (r < 0 || r >= rows_.Height || !CoreIn(r)) continue;
            const std::uint8_t* __restrict kinds = KindRow(r);
            for (int x = 0; x < width; ++x) column[x + 1] |= std::uint8_t(kinds[x] == kCore);
        }
        std::uint8_t* __restrict kinds = KindRow(y);
        for (int x = 0; x < width; ++x) {
            const bool touches = (column[x] | column[x + 1] | column[x + 2]) != 0;
            kinds[x] = touches && kinds[x] == kPlain ? std::uint8_t(kRim) : kinds[x];
        }
    }

    void Finish(int y, RecolorCount& count) {
        if (y >= rows_.Height || !CoreNear(y)) return;
        const std::uint8_t* kinds = KindRow(y);
        const std::uint16_t* pairs = PairRow(y);
        summarised_ = -1;
        for (int x = 0; x < rows_.Width; ++x) {
            if (kinds[x] == kCore) {
                ++count.Core;
                if (write_) {
                    T* p = Pixel(x, y);
                    const PairRule& rule = rules_[pairs[x]];
                    if (rule.Transparent) {
                        // Rows without opacity cannot show it: the caller gives them an alpha channel.
                        if (rows_.Alpha >= 0) p[rows_.Alpha] = 0;
                    } else {
                        p[rows_.Red] = T(rule.ToSample[0]);
                        p[rows_.Green] = T(rule.ToSample[1]);
                        p[rows_.Blue] = T(rule.ToSample[2]);
                    }
                }
            } else if (kinds[x] == kRim && Unmix(x, y)) {
                ++count.Edge;
            }
        }
    }

    using Colour = std::array<double, 3>;
    using Samples = std::array<unsigned, 3>;
    // What a rim pixel becomes: its colour, and the share of its opacity it keeps (less than 1 for
    // a pair that makes FROM transparent).
    struct Explained {
        Samples Colour;
        double Kept = 1;
    };

    // Gives rim pixel (x, y) TO's share of it, when it is explained as a mix; true when that changes it.
    bool Unmix(int x, int y) {
        T* p = Pixel(x, y);

        // The pairs of the matched pixels it touches (with one pair, a rim touches that one).
        std::array<std::uint16_t, 8> near{};
        std::size_t nearCount = rules_.size() == 1 ? 1 : 0;
        for (int dy = -1; dy <= 1 && nearCount < rules_.size(); ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                if (KindAt(x + dx, y + dy) != kCore) continue;
                const std::uint16_t pair = PairRow(y + dy)[x + dx];
                if (std::find(near.begin(), near.begin() + nearCount, pair) == near.begin() + nearCount)
                    near[nearCount++] = pair;
            }
        if (nearCount == 0) return false;

        // Its possible backgrounds: the plain pixels around it. Most rims lie on one flat colour,
        // with at most the fainter rims of other strokes nearby (mixes of that colour and FROM,
        // which explain the pixel no better than the colour itself).
        if (rules_.size() == 1 && OnGround(x, y))
            return Apply(p, UnmixOverFlat({p[rows_.Red], p[rows_.Green], p[rows_.Blue]}, ground_, near, nearCount));

        const Window window{std::max(0, x - kReach), std::min(rows_.Width - 1, x + kReach), std::max(0, y - kReach),
                            std::min(rows_.Height - 1, y + kReach)};
        bool seen = false, mixed = false;
        std::uint64_t ground = 0, faint = ~0ull;
        const PairRule* only = nearCount == 1 ? &rules_[near[0]] : nullptr;
        for (int ny = window.Top; ny <= window.Bottom && !mixed; ++ny) {
            const std::uint8_t* kinds = KindRow(ny);
            const T* n = Pixel(window.Left, ny);
            for (int nx = window.Left; nx <= window.Right && !mixed; ++nx, n += rows_.Samples) {
                if (kinds[nx] != kPlain) continue;
                const std::uint64_t key = KeyOf(n);
                if (!seen) {
                    ground = key;
                    seen = true;
                } else if (key != ground && key != faint) {
                    if (only != nullptr && MixesWith(key, ground, *only)) {
                        faint = key;
                    } else if (only != nullptr && MixesWith(ground, key, *only)) {
                        faint = ground;  // the colour taken for the ground was a faint rim itself
                        ground = key;
                    } else {
                        mixed = true;
                    }
                }
            }
        }
        if (!seen) return false;
        if (!mixed && rules_.size() == 1) Grounded(ground);

        const Samples colour{p[rows_.Red], p[rows_.Green], p[rows_.Blue]};
        return Apply(p, mixed ? UnmixOverMixed(x, y, colour, near, nearCount, window)
                              : UnmixOverFlat(colour, ground, near, nearCount));
    }

    // Writes what rim pixel `p` becomes, when it was explained; true when that changes it.
    bool Apply(T* p, const std::optional<Explained>& result) {
        if (!result) return false;
        const Samples colour{p[rows_.Red], p[rows_.Green], p[rows_.Blue]};
        const Samples& r = result->Colour;
        // A pixel never becomes one that cannot be seen.
        if (rows_.Key && r[0] == rows_.Key->Red &&
            (rows_.Red == rows_.Green || (r[1] == rows_.Key->Green && r[2] == rows_.Key->Blue)))
            return false;
        // A rim fading out needs an opacity to fade.
        const bool fades = result->Kept < 1;
        if (fades && rows_.Alpha < 0) return false;
        const unsigned alpha = rows_.Alpha >= 0 ? unsigned(p[rows_.Alpha]) : top_;
        const unsigned faded = fades ? unsigned(alpha * result->Kept + 0.5) : alpha;
        if (r == colour && faded == alpha) return false;
        if (write_) {
            p[rows_.Red] = T(r[0]);
            p[rows_.Green] = T(r[1]);
            p[rows_.Blue] = T(r[2]);
            if (fades) p[rows_.Alpha] = T(faded);
        }
        return true;
    }

    struct Window {
        int Left, Right, Top, Bottom;
    };

    // Most rims of a picture lie on one colour: its ground (the paper behind text, the fill behind
    // a logo). Around a rim pixel whose window holds that colour and otherwise only faint mixes of
    // it with FROM (the rims of other strokes, which are not matched and not beside a match), the
    // ground is that colour. Which pixels those are is worked out once for each row, so the
    // question for each rim pixel is one look at seven bytes rather than at 49 pixels.
    enum GroundFlag : std::uint8_t {
        kIsGround = 1,  // a possible background of the ground's colour
        kOffGround = 2  // a possible background of another colour, not a faint mix of the ground
    };

    // Whether the possible backgrounds around rim pixel (x, y) are the ground and its faint mixes.
    bool OnGround(int x, int y) {
        if (!hasGround_) return false;
        if (summarised_ != y) Summarise(y);
        std::uint64_t bytes = 0;
        std::memcpy(&bytes, &windowFlags_[std::size_t(x)], sizeof bytes);  // columns x - 3 to x + 4
        bytes &= std::endian::native == std::endian::little ? 0x00ffffffffffffffull : 0xffffffffffffff00ull;
        return (bytes & 0x0101010101010101ull) != 0 && (bytes & 0x0202020202020202ull) == 0;
    }

    // What the windows of row y's pixels hold: for each column, the flags of the rows within reach
    // (in windowFlags_, at the column plus kReach), so that eight bytes from a column's own place
    // hold the seven columns of its window and one more.
    void Summarise(int y) {
        summarised_ = y;
        std::uint8_t* __restrict out = windowFlags_.data() + kReach;
        std::fill(windowFlags_.begin(), windowFlags_.end(), std::uint8_t(0));
        const int width = rows_.Width;
        for (int r = std::max(0, y - kReach); r <= std::min(rows_.Height - 1, y + kReach); ++r) {
            const std::uint8_t* __restrict flags = GroundFlags(r);
            for (int x = 0; x < width; ++x) out[x] |= flags[x];
        }
    }

    // The ground flags of row r's pixels, worked out when the row or the ground has changed since.
    const std::uint8_t* GroundFlags(int r) {
        const std::size_t slot = std::size_t(r & (kRing - 1));
        std::uint8_t* flags = &groundFlags_[slot * width_];
        if (flagsOf_[slot] == r && flagsGround_[slot] == groundVersion_) return flags;
        flagsOf_[slot] = r;
        flagsGround_[slot] = groundVersion_;
        const std::uint8_t* kinds = KindRow(r);
        const T* p = Pixel(0, r);
        const int samples = rows_.Samples, red = rows_.Red, green = rows_.Green, blue = rows_.Blue;
        const T gr = T(ground_ & 0xffff), gg = T(ground_ >> 16 & 0xffff), gb = T(ground_ >> 32 & 0xffff);
        int x = 0;
        if (fastRows_) {
            // Sixteen pixels at a time: which are plain, which of those are the ground, and the
            // others looked up one by one.
            const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(p);
            for (; x + 16 <= rows_.Width; x += 16) {
                const std::uint32_t ground = BoxOfThree::OnePerPixel(groundBox_.Bits(bytes + 3 * std::size_t(x)));
#if defined(__SSE2__)
                const __m128i plainBytes = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kinds + x)),
                                                          _mm_set1_epi8(char(kPlain)));
                const std::uint32_t plain = unsigned(_mm_movemask_epi8(plainBytes));
                const __m128i groundBytes = BytesOf(ground);
                const __m128i out = _mm_or_si128(_mm_and_si128(_mm_and_si128(plainBytes, groundBytes), _mm_set1_epi8(kIsGround)),
                                                 _mm_andnot_si128(groundBytes, _mm_and_si128(plainBytes, _mm_set1_epi8(kOffGround))));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(flags + x), out);
#else
                std::uint32_t plain = 0;
                for (int i = 0; i < 16; ++i) plain |= std::uint32_t(kinds[x + i] == kPlain) << i;
                for (int i = 0; i < 16; ++i)
                    flags[x + i] = std::uint8_t(((plain & ground) >> i & 1) * kIsGround | ((plain & ~ground) >> i & 1) * kOffGround);
#endif
                const std::uint32_t off = plain & ~ground;
                for (std::uint32_t bits = off; bits != 0; bits &= bits - 1) {
                    const int at = x + std::countr_zero(bits);
                    if (FaintOfGround(KeyOf(p + 3 * std::size_t(at), red, green, blue))) flags[at] = 0;
                }
            }
            p += 3 * std::size_t(x);
        }
        for (; x < rows_.Width; ++x, p += samples) {
            if (kinds[x] != kPlain) {
                flags[x] = 0;
            } else if (p[red] == gr && p[green] == gg && p[blue] == gb) {
                flags[x] = kIsGround;
            } else {
                flags[x] = FaintOfGround(KeyOf(p, red, green, blue)) ? 0 : kOffGround;
            }
        }
        return flags;
    }

    // Whether colour `key` lies between the ground and FROM, remembered for the ground.
    bool FaintOfGround(std::uint64_t key) {
        Faint& slot = faint_[std::size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - kFaintBits))];
        if (slot.Key != key || slot.Ground != groundVersion_) {
            slot.Key = key;
            slot.Ground = groundVersion_;
            slot.Mixes = MixesWith(key, ground_, rules_.front());
        }
        return slot.Mixes;
    }

    // A rim pixel's window was found to lie on `ground` the long way: after a few such windows in
    // a row on one colour other than the ground, that colour becomes the ground.
    void Grounded(std::uint64_t ground) {
        if (hasGround_ && ground == ground_) {
            elsewhere_ = 0;
            return;
        }
        if (hasGround_ && (ground != elsewhereGround_ || ++elsewhere_ < kGroundChange)) {
            if (ground != elsewhereGround_) elsewhereGround_ = ground, elsewhere_ = 1;
            return;
        }
        hasGround_ = true;
        ground_ = ground;
        if (fastRows_) {
            std::array<SampleRange, 3> bySample{};
            bySample[std::size_t(rows_.Red)] = {unsigned(ground & 0xff), unsigned(ground & 0xff)};
            bySample[std::size_t(rows_.Green)] = {unsigned(ground >> 16 & 0xff), unsigned(ground >> 16 & 0xff)};
            bySample[std::size_t(rows_.Blue)] = {unsigned(ground >> 32 & 0xff), unsigned(ground >> 32 & 0xff)};
            groundBox_ = BoxOfThree(bySample);
        }
        ++groundVersion_;
        elsewhere_ = 0;
        summarised_ = -1;
    }

    static std::uint64_t KeyOf(const T* n, int red, int green, int blue) {
        return std::uint64_t(n[red]) | std::uint64_t(n[green]) << 16 | std::uint64_t(n[blue]) << 32;
    }
    std::uint64_t KeyOf(const T* n) const { return KeyOf(n, rows_.Red, rows_.Green, rows_.Blue); }
    // An 8-bit colour key in 24 bits.
    static std::uint64_t Packed8(std::uint64_t key) {
        return (key & 0xff) | (key >> 16 & 0xff) << 8 | (key >> 32 & 0xff) << 16;
    }
    static Colour ColourOf(std::uint64_t key) {
        return {double(key & 0xffff), double(key >> 16 & 0xffff), double(key >> 32 & 0xffff)};
    }

    // Whether colour `mix` lies between `ground` and the pair's FROM (rounded to whole levels).
    bool MixesWith(std::uint64_t mix, std::uint64_t ground, const PairRule& rule) const {
        const Colour m = ColourOf(mix), g = ColourOf(ground);
        double length = 0, along = 0;
        for (int i = 0; i < 3; ++i) {
            length += (rule.From[i] - g[i]) * (rule.From[i] - g[i]);
            along += (m[i] - g[i]) * (rule.From[i] - g[i]);
        }
        if (length == 0 || along <= 0 || along >= length) return false;
        const double share = along / length;
        for (int i = 0; i < 3; ++i)
            if (std::abs(m[i] - g[i] - share * (rule.From[i] - g[i])) > double(unit_)) return false;
        return true;
    }

    // A rim pixel over one flat colour: what becomes of it depends on the two colours and the pair
    // alone, so over 8-bit samples each such question is answered once and remembered.
    std::optional<Explained> UnmixOverFlat(const Samples& colour, std::uint64_t ground,
                                         const std::array<std::uint16_t, 8>& near, std::size_t nearCount) {
        const Colour background = ColourOf(ground);
        if (sizeof(T) != 1 || nearCount != 1) return Explain(colour, &background, 1, 0, near, nearCount);
        // Eight bits for each sample of the two colours, and the pair.
        const std::uint64_t key = std::uint64_t(colour[0]) | std::uint64_t(colour[1]) << 8 |
                                  std::uint64_t(colour[2]) << 16 | Packed8(ground) << 24 | std::uint64_t(near[0]) << 48;
        Remembered& slot = remembered_[std::size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - kRememberedBits))];
        if (slot.Key != key || !slot.Filled) {
            const std::optional<Explained> result = Explain(colour, &background, 1, 0, near, nearCount);
            slot.Key = key;
            slot.Filled = true;
            slot.Explained = result.has_value();
            if (result) {
                slot.Result = {std::uint8_t(result->Colour[0]), std::uint8_t(result->Colour[1]), std::uint8_t(result->Colour[2])};
                slot.Kept = result->Kept;
            }
        }
        if (!slot.Explained) return std::nullopt;
        return Explained{{slot.Result[0], slot.Result[1], slot.Result[2]}, slot.Kept};
    }

    // A rim pixel over several colours: each is a possible background, and when they spread over a
    // few levels only, so is the colour a gradient through them would have at the pixel.
    std::optional<Explained> UnmixOverMixed(int x, int y, const Samples& colour, const std::array<std::uint16_t, 8>& near,
                                          std::size_t nearCount, const Window& window) {
        std::size_t found = 0;
        std::array<int, 3> low{int(top_), int(top_), int(top_)}, high{0, 0, 0};
        const int samples = rows_.Samples, red = rows_.Red, green = rows_.Green, blue = rows_.Blue;
        // Each colour once, as far as the last few seen tell.
        constexpr int kRecent = 4;
        std::array<std::uint64_t, kRecent> recent{~0ull, ~0ull, ~0ull, ~0ull};
        for (int ny = window.Top; ny <= window.Bottom; ++ny) {
            const std::uint8_t* kinds = KindRow(ny);
            const T* n = Pixel(window.Left, ny);
            for (int nx = window.Left; nx <= window.Right; ++nx, n += samples) {
                if (kinds[nx] != kPlain) continue;
                const int r = n[red], g = n[green], b = n[blue];
                low[0] = std::min(low[0], r), high[0] = std::max(high[0], r);
                low[1] = std::min(low[1], g), high[1] = std::max(high[1], g);
                low[2] = std::min(low[2], b), high[2] = std::max(high[2], b);
                const std::uint64_t key = KeyOf(n, red, green, blue);
                if (key == recent[0] || key == recent[1] || key == recent[2] || key == recent[3]) continue;
                recent[found % kRecent] = key;
                candidates_[found++] = {double(r), double(g), double(b)};
            }
        }
        int spread = 0;
        for (int i = 0; i < 3; ++i) spread = std::max(spread, high[i] - low[i]);
        if (spread > 0 && spread <= kGradientSpread * int(unit_)) {
            // A gentle spread is taken for a gradient: the colour a plane through the backgrounds
            // gives here is one more candidate. Repeated colours count at each of their places.
            Plane plane;
            for (int ny = window.Top; ny <= window.Bottom; ++ny) {
                const std::uint8_t* kinds = KindRow(ny);
                const T* n = Pixel(window.Left, ny);
                for (int nx = window.Left; nx <= window.Right; ++nx, n += samples)
                    if (kinds[nx] == kPlain) plane.Add(nx - x, ny - y, {double(n[red]), double(n[green]), double(n[blue])});
            }
            // Only backgrounds that lie on the planes are a gradient: the faint rims of other
            // strokes nearby are not, and explain the pixel as a smaller share of FROM than the
            // ground they lie on.
            std::array<std::array<double, 3>, 3> planes{};
            if (plane.Solve(planes)) {
                double farthest = 0;
                for (int ny = window.Top; ny <= window.Bottom; ++ny) {
                    const std::uint8_t* kinds = KindRow(ny);
                    const T* n = Pixel(window.Left, ny);
                    for (int nx = window.Left; nx <= window.Right; ++nx, n += samples) {
                        if (kinds[nx] != kPlain) continue;
                        const double dx = nx - x, dy = ny - y;
                        const int at[3] = {n[red], n[green], n[blue]};
                        for (int i = 0; i < 3; ++i)
                            farthest = std::max(farthest, std::abs(at[i] - (planes[std::size_t(i)][0] + planes[std::size_t(i)][1] * dx +
                                                                          planes[std::size_t(i)][2] * dy)));
                    }
                }
                if (farthest <= kPlaneFit * double(unit_)) {
                    const Colour gradient{std::clamp(planes[0][0], 0.0, double(top_)),
                                          std::clamp(planes[1][0], 0.0, double(top_)),
                                          std::clamp(planes[2][0], 0.0, double(top_))};
                    return Explain(colour, candidates_.data(), found, spread, near, nearCount, &gradient);
                }
            }
        }
        return Explain(colour, candidates_.data(), found, spread, near, nearCount);
    }

    // The best explanation of `colour` as a mix of FROM of one of the `near` pairs and one of the
    // `found` background candidates (or the gradient's colour, when there is one): the colour it
    // then becomes, or nothing when no share of FROM explains it closely enough.
    std::optional<Explained> Explain(const Samples& pixel, const Colour* candidates, std::size_t found, int spread,
                                   const std::array<std::uint16_t, 8>& near, std::size_t nearCount,
                                   const Colour* gradient = nullptr) const {
        const Colour colour{double(pixel[0]), double(pixel[1]), double(pixel[2])};
        const bool onGradient = gradient != nullptr;
        // Each pair and background: the share of FROM that explains the pixel best, and how far
        // off that leaves it; the best explanation of all, on a tie the smaller share.
        double bestResidual = INFINITY, bestShare = 0;
        const PairRule* bestRule = nullptr;
        Colour bestGround{};
        const auto consider = [&](const PairRule& rule, const Colour& n) {
            double toFrom[3], toPixel[3];
            double length = 0, along = 0;
            for (int i = 0; i < 3; ++i) {
                toFrom[i] = rule.From[i] - n[i];
                toPixel[i] = colour[i] - n[i];
                length += toFrom[i] * toFrom[i];
                along += toPixel[i] * toFrom[i];
            }
            if (length == 0) return;  // a background of FROM's own colour explains nothing
            const double share = std::clamp(along / length, 0.0, 1.0);
            double residual = 0;
            for (int i = 0; i < 3; ++i) residual = std::max(residual, std::abs(toPixel[i] - share * toFrom[i]));
            // Over a flat or split background, explanations within a level of each other are as
            // good: of those, the one with the larger share, since a background that is itself a
            // mix with FROM (the rim of a thin stroke beside it) explains the pixel as well with a
            // smaller one. On a gradient the closest explanation, the smaller share on a tie.
            const double level = onGradient ? 0.0 : double(unit_);
            const bool better = onGradient ? residual < bestResidual || (residual == bestResidual && share < bestShare)
                                           : residual + level < bestResidual ||
                                                 (residual <= bestResidual + level &&
                                                  (share > bestShare || (share == bestShare && residual < bestResidual)));
            if (better) {
                bestResidual = residual;
                bestShare = share;
                bestRule = &rule;
                bestGround = n;
            }
        };
        for (std::size_t k = 0; k < nearCount; ++k) {
            const PairRule& rule = rules_[near[k]];
            for (std::size_t c = 0; c < found; ++c) consider(rule, candidates[c]);
            if (onGradient) consider(rule, *gradient);
        }
        if (bestRule == nullptr) return std::nullopt;
        {
            // The pixel was rounded to whole levels: of the shares each sample allows, the middle
            // of those all allow, when they agree, is closer than the fit over the three; and a
            // pixel the background alone may explain has no share of FROM.
            double lowest = 0, highest = 1;
            for (int i = 0; i < 3; ++i) {
                const double toFrom = bestRule->From[i] - bestGround[i], toPixel = colour[i] - bestGround[i];
                if (toFrom == 0) continue;
                const double a = (toPixel - 0.5 * unit_) / toFrom, b = (toPixel + 0.5 * unit_) / toFrom;
                lowest = std::max(lowest, std::min(a, b));
                highest = std::min(highest, std::max(a, b));
            }
            if (lowest <= highest) {
                bestShare = lowest <= 0 ? 0.0 : 0.5 * (lowest + highest);
                bestResidual = 0;
                for (int i = 0; i < 3; ++i)
                    bestResidual = std::max(bestResidual, std::abs(colour[i] - bestGround[i] -
                                                                   bestShare * (bestRule->From[i] - bestGround[i])));
            }
        }
        if (bestShare <= 0) return std::nullopt;
        if (bestResidual > closeEnough_ + std::min(double(spread), spreadCap_)) return std::nullopt;

        Explained result;
        if (bestRule->Transparent) {
            // FROM's share goes from the opacity; what is left is the colour behind it,
            // (P - a F) / (1 - a). A pixel all of FROM keeps its colour and no opacity.
            result.Kept = 1 - bestShare;
            for (int i = 0; i < 3; ++i) {
                const double v = result.Kept > 0 ? (colour[i] - bestShare * bestRule->From[i]) / result.Kept : colour[i];
                result.Colour[std::size_t(i)] = unsigned(std::clamp(v, 0.0, double(top_)) + 0.5);
            }
            return result;
        }
        for (int i = 0; i < 3; ++i) {
            const double v = std::clamp(colour[i] + bestShare * (bestRule->To[i] - bestRule->From[i]), 0.0, double(top_));
            result.Colour[std::size_t(i)] = unsigned(v + 0.5);
        }
        return result;
    }

    const SampleRows rows_;
    const bool write_;
    const unsigned unit_;
    const unsigned top_;
    const std::size_t width_;
    std::vector<PairRule> rules_;
    std::uint64_t premultipliedReach_ = 0;
    double closeEnough_ = 0;
    double spreadCap_ = 0;
    std::vector<std::uint8_t> kinds_;
    std::vector<std::uint16_t> pairs_;
    std::array<bool, kRing> rowHasCore_{};
    std::array<int, kRing> classified_{-1, -1, -1, -1, -1, -1, -1, -1};  // the row each slot holds, or -1
    int ahead_ = 0;  // rows after a match still to classify pixel by pixel
    std::vector<std::uint8_t> column_;  // MarkRim's own
    std::optional<PairMatcher> measured_;  // any measure but the box, or Except
    bool rims_ = true;                      // whether pixels next to matched ones may be mixes
    bool fastRows_ = false;  // whether rows are looked at sixteen pixels at a time, with box_
    BoxOfThree box_;
    // The ground (see OnGround), and how many rim windows in a row lay on another colour.
    static constexpr int kGroundChange = 8;
    bool hasGround_ = false;
    BoxOfThree groundBox_;  // the ground's colour alone, for fast rows
    std::uint64_t ground_ = 0;
    std::uint32_t groundVersion_ = 0;
    std::uint64_t elsewhereGround_ = ~0ull;
    int elsewhere_ = 0;
    std::vector<std::uint8_t> groundFlags_ = std::vector<std::uint8_t>(kRing * width_);
    std::array<int, kRing> flagsOf_{-1, -1, -1, -1, -1, -1, -1, -1};
    std::array<std::uint32_t, kRing> flagsGround_{};
    // Row summarised_'s window flags for each column, with kReach empty columns on either side
    // and one more to read eight bytes at once.
    int summarised_ = -1;
    std::vector<std::uint8_t> windowFlags_ = std::vector<std::uint8_t>(width_ + 2 * kReach + 2);
    struct Faint {
        std::uint64_t Key = ~0ull;
        std::uint32_t Ground = ~0u;
        bool Mixes = false;
    };
    static constexpr int kFaintBits = 12;
    std::vector<Faint> faint_ = std::vector<Faint>(std::size_t(1) << kFaintBits);
    std::array<Colour, (2 * kReach + 1) * (2 * kReach + 1)> candidates_{};
    // What UnmixOverFlat worked out, by a hash of its question.
    struct Remembered {
        std::uint64_t Key = 0;
        bool Filled = false;
        bool Explained = false;
        std::array<std::uint8_t, 3> Result{};
        double Kept = 1;
    };
    static constexpr int kRememberedBits = 12;
    std::vector<Remembered> remembered_ = std::vector<Remembered>(std::size_t(1) << kRememberedBits);
};

}  // namespace

std::optional<RecolorCount> RecolorSoftEdges(const SampleRows& rows, const RecolorSettings& settings, bool write,
                                             const std::function<bool()>& abandon) {
    if (rows.Width <= 0 || rows.Height <= 0 || rows.Top == nullptr) return RecolorCount{};
    if (rows.Bits == 16) return EdgePass<std::uint16_t>(rows, settings, write).Run(abandon);
    return EdgePass<std::uint8_t>(rows, settings, write).Run(abandon);
}

}  // namespace vantrel
