#include "SoftEdges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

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
    // The planes' value at the pixel, clamped to the samples' range; false when the offsets lie
    // on a line (no plane through them).
    bool At(std::array<double, 3>& out, double top) const {
        // Normal equations [N X Y; X XX XY; Y XY YY] [c0 cx cy] = [C CX CY], solved by Cramer's rule
        // for c0 alone.
        const double det = N * (XX * YY - XY * XY) - X * (X * YY - XY * Y) + Y * (X * XY - XX * Y);
        if (std::abs(det) < 1e-6) return false;
        for (int i = 0; i < 3; ++i) {
            const double d0 = C[i] * (XX * YY - XY * XY) - X * (CX[i] * YY - XY * CY[i]) + Y * (CX[i] * XY - XX * CY[i]);
            out[i] = std::clamp(d0 / det, 0.0, top);
        }
        return true;
    }
};

constexpr int kReach = 3;  // how far from a rim pixel its background is looked for
// Backgrounds spread over at most this many levels around a rim pixel may be a gradient; wider
// spreads are edges of other things, which no plane through them describes.
constexpr int kGradientSpread = 48;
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
            rules_.push_back(rule);
        }
        // A partly transparent pixel whose premultiplied distance is within this (in samples times
        // the full opacity) is a match too.
        premultipliedReach_ = std::uint64_t(settings.Tolerance + 1u) * unit_ * top_;
        // A mix is taken when it is explained within this, plus the background's spread (capped).
        closeEnough_ = double(std::max<unsigned>(settings.Tolerance, 1u) * unit_);
        spreadCap_ = double(16u * unit_);
        column_.resize(width_ + 2);
        PrepareFastRows(settings);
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

    // Opaque 8-bit pixels of three samples and one pair, the common case: rows are looked through
    // by the colour pass itself, sixteen at a time, on a copy whose matches it turns into a colour
    // outside FROM's box, so that every match shows as a change.
    bool FastAnyMatch(int y) {
        constexpr int kBandRows = 16;
        if (bandStart_ < 0 || y >= bandStart_ + kBandRows) {
            bandStart_ = y;
            const int rows = std::min(kBandRows, rows_.Height - y);
            const std::size_t bytes = 3 * std::size_t(rows_.Width);
            for (int r = 0; r < rows; ++r)
                std::memcpy(band_.Row(r), Pixel(0, y + r), bytes);
            for (int r = rows; r < kBandRows; ++r) std::memset(band_.Row(r), 0, bytes);
            EditBitmap(band_, sentinel_);
            for (int r = 0; r < rows; ++r)
                bandFlags_[std::size_t(r)] = std::memcmp(band_.Row(r), Pixel(0, y + r), bytes) != 0;
        }
        return bandFlags_[std::size_t(y - bandStart_)] != 0;
    }

    // Sets up FastAnyMatch when the picture is of its kind and some colour lies outside FROM's box.
    void PrepareFastRows(const RecolorSettings& settings) {
        if (sizeof(T) != 1 || rows_.Samples != 3 || rows_.Alpha >= 0 || rows_.Key || rules_.size() != 1) return;
        // The pass takes blue, green, red: FROM is given in the rows' own order.
        const std::uint8_t from[3] = {settings.From.Red, settings.From.Green, settings.From.Blue};
        std::uint8_t place[3] = {};
        place[rows_.Red] = from[0];
        place[rows_.Green] = from[1];
        place[rows_.Blue] = from[2];
        sentinel_ = RecolorSettings{{place[2], place[1], place[0]}, {place[2], place[1], place[0]}, settings.Tolerance};
        const int t = settings.Tolerance;
        std::uint8_t* outside[3] = {&sentinel_.To.Red, &sentinel_.To.Green, &sentinel_.To.Blue};
        const std::uint8_t order[3] = {place[2], place[1], place[0]};
        for (int c = 0; c < 3; ++c) {
            if (order[c] + t + 1 <= 255) {
                *outside[c] = std::uint8_t(order[c] + t + 1);
                fastRows_ = true;
                break;
            }
            if (order[c] - t - 1 >= 0) {
                *outside[c] = std::uint8_t(order[c] - t - 1);
                fastRows_ = true;
                break;
            }
        }
        if (!fastRows_) return;  // every colour matches: the plain way finds that at once
        band_ = Bitmap24::Uninitialized(rows_.Width, 16);
        bandFlags_.assign(16, 0);
    }

    // Whether row y holds a pixel that matches, looked at as quickly as can be.
    bool AnyMatch(int y) {
        if (fastRows_) return FastAnyMatch(y);
        const T* p = Pixel(0, y);
        for (int x = 0; x < rows_.Width; ++x, p += rows_.Samples)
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
        if (rules_.size() == 1 && rows_.Alpha < 0 && !rows_.Key) {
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
            std::fill(pairs, pairs + width, std::uint16_t(0));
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
        if (!CoreNear(y)) return;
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
        for (int x = 0; x < rows_.Width; ++x) {
            if (kinds[x] == kCore) {
                ++count.Core;
                if (write_) {
                    T* p = Pixel(x, y);
                    const PairRule& rule = rules_[pairs[x]];
                    p[rows_.Red] = T(rule.ToSample[0]);
                    p[rows_.Green] = T(rule.ToSample[1]);
                    p[rows_.Blue] = T(rule.ToSample[2]);
                }
            } else if (kinds[x] == kRim && Unmix(x, y)) {
                ++count.Edge;
            }
        }
    }

    // Gives rim pixel (x, y) TO's share of it, when it is explained as a mix; true when that changes it.
    bool Unmix(int x, int y) {
        T* p = Pixel(x, y);
        const std::array<double, 3> colour{double(p[rows_.Red]), double(p[rows_.Green]), double(p[rows_.Blue])};

        // The pairs of the matched pixels it touches.
        std::array<std::uint16_t, 8> near{};
        std::size_t nearCount = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                if (KindAt(x + dx, y + dy) != kCore) continue;
                const std::uint16_t pair = PairRow(y + dy)[x + dx];
                if (std::find(near.begin(), near.begin() + nearCount, pair) == near.begin() + nearCount)
                    near[nearCount++] = pair;
            }

        // Its possible backgrounds, each colour once (as far as the last few seen tell), and their
        // spread.
        std::size_t found = 0;
        std::array<int, 3> low{int(top_), int(top_), int(top_)}, high{0, 0, 0};
        const int left = std::max(0, x - kReach), right = std::min(rows_.Width - 1, x + kReach);
        const int samples = rows_.Samples, red = rows_.Red, green = rows_.Green, blue = rows_.Blue;
        constexpr int kRecent = 4;
        std::array<std::uint64_t, kRecent> recent{~0ull, ~0ull, ~0ull, ~0ull};
        for (int ny = std::max(0, y - kReach); ny <= std::min(rows_.Height - 1, y + kReach); ++ny) {
            const std::uint8_t* kinds = KindRow(ny);
            const T* n = Pixel(left, ny);
            for (int nx = left; nx <= right; ++nx, n += samples) {
                if (kinds[nx] != kPlain) continue;
                const int r = n[red], g = n[green], b = n[blue];
                low[0] = std::min(low[0], r), high[0] = std::max(high[0], r);
                low[1] = std::min(low[1], g), high[1] = std::max(high[1], g);
                low[2] = std::min(low[2], b), high[2] = std::max(high[2], b);
                const std::uint64_t key = std::uint64_t(r) | std::uint64_t(g) << 16 | std::uint64_t(b) << 32;
                if (key == recent[0] || key == recent[1] || key == recent[2] || key == recent[3]) continue;
                recent[found % kRecent] = key;
                candidates_[found++] = {r, g, b};
            }
        }
        if (found == 0 || nearCount == 0) return false;
        int spread = 0;
        for (int i = 0; i < 3; ++i) spread = std::max(spread, high[i] - low[i]);
        std::array<double, 3> gradient{};
        bool onGradient = false;
        if (spread > 0 && spread <= kGradientSpread * int(unit_)) {
            // A gentle spread is taken for a gradient: the colour a plane through the backgrounds
            // gives here is one more candidate. Repeated colours count at each of their places.
            Plane plane;
            for (int ny = std::max(0, y - kReach); ny <= std::min(rows_.Height - 1, y + kReach); ++ny) {
                const std::uint8_t* kinds = KindRow(ny);
                const T* n = Pixel(left, ny);
                for (int nx = left; nx <= right; ++nx, n += rows_.Samples)
                    if (kinds[nx] == kPlain)
                        plane.Add(nx - x, ny - y, {double(n[rows_.Red]), double(n[rows_.Green]), double(n[rows_.Blue])});
            }
            onGradient = plane.At(gradient, double(top_));
        }

        // Each pair and background: the share of FROM that explains the pixel best, and how far
        // off that leaves it; the best explanation of all, on a tie the smaller share.
        double bestResidual = INFINITY, bestShare = 0;
        const PairRule* bestRule = nullptr;
        std::array<double, 3> bestGround{};
        const auto consider = [&](const PairRule& rule, const std::array<double, 3>& n) {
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
            for (std::size_t c = 0; c < found; ++c)
                consider(rule, {double(candidates_[c][0]), double(candidates_[c][1]), double(candidates_[c][2])});
            if (onGradient) consider(rule, gradient);
        }
        if (bestRule == nullptr) return false;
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
        if (bestShare <= 0) return false;
        if (bestResidual > closeEnough_ + std::min(double(spread), spreadCap_)) return false;

        std::array<unsigned, 3> result{};
        for (int i = 0; i < 3; ++i) {
            const double v = std::clamp(colour[i] + bestShare * (bestRule->To[i] - bestRule->From[i]), 0.0, double(top_));
            result[i] = unsigned(v + 0.5);
        }
        // A pixel never becomes one that cannot be seen.
        if (rows_.Key && result[0] == rows_.Key->Red &&
            (rows_.Red == rows_.Green || (result[1] == rows_.Key->Green && result[2] == rows_.Key->Blue)))
            return false;
        if (result[0] == p[rows_.Red] && result[1] == p[rows_.Green] && result[2] == p[rows_.Blue]) return false;
        if (write_) {
            p[rows_.Red] = T(result[0]);
            p[rows_.Green] = T(result[1]);
            p[rows_.Blue] = T(result[2]);
        }
        return true;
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
    bool fastRows_ = false;             // FastAnyMatch's: whether it is used, its copy and its flags
    RecolorSettings sentinel_;
    Bitmap24 band_;
    int bandStart_ = -1;
    std::vector<std::uint8_t> bandFlags_;
    std::array<std::array<int, 3>, (2 * kReach + 1) * (2 * kReach + 1)> candidates_{};
};

}  // namespace

std::optional<RecolorCount> RecolorSoftEdges(const SampleRows& rows, const RecolorSettings& settings, bool write,
                                             const std::function<bool()>& abandon) {
    if (rows.Width <= 0 || rows.Height <= 0 || rows.Top == nullptr) return RecolorCount{};
    if (rows.Bits == 16) return EdgePass<std::uint16_t>(rows, settings, write).Run(abandon);
    return EdgePass<std::uint8_t>(rows, settings, write).Run(abandon);
}

}  // namespace vantrel
