/*
 * Gives each match measure its name and its largest tolerance, converts sRGB to OKLab, and defines
 * PairMatcher, which finds the first FROM colour a pixel matches. The constructor scales each FROM
 * to the sample width and keeps its OKLab value; for OKLab it also keeps the linear light of every
 * level. PairOf answers through Nearest, which tests the pairs in order. For 8-bit OKLab, PairOf
 * first looks in a table of every 24-bit colour that is shared by all matchers asking the same
 * question. With Except set the answer is turned round: pair 0 for a colour no pair matches, kNone
 * otherwise.
 */
#include "Measure.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>

#include "Error.h"
#include "FuzzRule.h"
#include "Picture.h"

namespace vantrel {

const char* MeasureName(MatchMeasure measure) {
    switch (measure) {
        case MatchMeasure::Box:
            return "box";
        case MatchMeasure::Fuzz:
            return "fuzz";
        case MatchMeasure::Oklab:
            return "oklab";
    }
    // Reached only for a value outside the enumeration.
    return "box";
}

double MaxTolerance(MatchMeasure measure) {
    switch (measure) {
        case MatchMeasure::Box:
            return 255;
        case MatchMeasure::Fuzz:
            return 100;
        case MatchMeasure::Oklab:
            return 100;
    }
    return 255;
}

bool IsBoxRule(const RecolorSettings& settings) { return settings.Measure == MatchMeasure::Box && !settings.Except; }

// `encoded` is in 0..1, e.g. 0.5 gives (0.555 / 1.055)^2.4, about 0.214, and 0.04 falls on the
// straight part, 0.04 / 12.92.
double LinearOfSrgb(double encoded) {
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

namespace {

// From linear sRGB, with the matrices OKLab was published with.
OkLab OkLabOfLinear(double r, double g, double b) {
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

// Plain Euclidean distance; callers compare it times 100 against the reach, so a reach of 5 allows
// a distance of 0.05.
double Distance(const OkLab& a, const OkLab& b) {
    const double dl = a.L - b.L, da = a.A - b.A, db = a.B - b.B;
    return std::sqrt(dl * dl + da * da + db * db);
}

// Answers kept for 24-bit colours: 0 not known yet, 1 no pair, k + 2 pair k; pairs from
// kUnkept on are measured each time.
constexpr std::uint8_t kUnknown = 0, kNoPair = 1, kUnkept = 255;
// One byte for each 24-bit colour, indexed red << 16 | green << 8 | blue.
constexpr std::size_t kColours = std::size_t(1) << 24;

}  // namespace

OkLab OkLabOf(double red, double green, double blue) {
    return OkLabOfLinear(LinearOfSrgb(red), LinearOfSrgb(green), LinearOfSrgb(blue));
}

// One table for every matcher of the same pairs and tolerance alive at once: the jobs of a run
// fill it together. Its pages are taken from the system as colours turn up.
struct PairMatcher::Remembered {
    std::string Question;
    std::uint8_t* Answers = nullptr;
    Remembered(std::string question) : Question(std::move(question)) {
        // calloc zeroes every entry, so each colour starts as kUnknown.
        Answers = static_cast<std::uint8_t*>(std::calloc(kColours, 1));
        if (Answers == nullptr) throw std::bad_alloc();
    }
    ~Remembered() { std::free(Answers); }
    Remembered(const Remembered&) = delete;
    Remembered& operator=(const Remembered&) = delete;

    static std::shared_ptr<Remembered> For(const std::string& question) {
        static std::mutex lock;
        static std::vector<std::weak_ptr<Remembered>> alive;
        // The last one made is kept for the run's next pictures, which mostly ask the same.
        static std::shared_ptr<Remembered> last;
        const std::lock_guard<std::mutex> hold(lock);
        // Drops tables no matcher holds any more, so the search below only finds live ones.
        std::erase_if(alive, [](const std::weak_ptr<Remembered>& r) { return r.expired(); });
        for (const std::weak_ptr<Remembered>& r : alive)
            if (std::shared_ptr<Remembered> found = r.lock(); found && found->Question == question) return found;
        // The previous kept table is let go before the next is made, so an unused one is freed
        // before another 16 MiB is asked for.
        last.reset();
        auto made = std::make_shared<Remembered>(question);
        alive.push_back(made);
        last = made;
        return made;
    }
};

PairMatcher::PairMatcher(const RecolorSettings& settings, int bits)
    : measure_(settings.Measure), bits_(bits), top_(bits == 16 ? 65535u : 255u), except_(settings.Except) {
    CheckPairCount(settings);
    tolerance_ = settings.Tolerance;
    const unsigned unit = bits == 16 ? 257u : 1u;
    // Fuzz reach in sample levels: a tolerance of 10 on 8 bits gives 25.5.
    if (measure_ == MatchMeasure::Fuzz) reach_ = settings.MeasureTolerance / 100.0 * top_;
    if (measure_ == MatchMeasure::Oklab) {
        reach_ = settings.MeasureTolerance;
        linear_.resize(std::size_t(top_) + 1);
        for (unsigned v = 0; v <= top_; ++v) linear_[v] = LinearOfSrgb(double(v) / top_);
    }
    for (std::size_t i = 0; i < settings.PairCount(); ++i) {
        const ColorRGB f = settings.Pair(i).From;
        // Samples are scaled to the width (8-bit 200 becomes 51400 on 16 bits), but the OKLab
        // value always comes from the 8-bit FROM.
        from_.push_back({{f.Red * unit, f.Green * unit, f.Blue * unit}, OkLabOf(f.Red / 255.0, f.Green / 255.0, f.Blue / 255.0)});
    }
    // The table is indexed by 8-bit samples only, and Nearest ignores alpha for OKLab, so the
    // colour alone is the key.
    if (measure_ == MatchMeasure::Oklab && bits == 8) {
        // The reach and every FROM sample in order, e.g. "5.000000,255,0,0", so only matchers with
        // the same pairs and reach share answers.
        std::string question = std::to_string(reach_);
        for (const From& f : from_)
            for (unsigned s : f.Samples) question += ',' + std::to_string(s);
        remembered_ = Remembered::For(question);
    }
}

std::size_t PairMatcher::Nearest(unsigned red, unsigned green, unsigned blue, unsigned alpha) const {
    switch (measure_) {
        case MatchMeasure::Box: {
            // Tolerance scaled to the width: 3 on 16 bits allows 771 levels either way.
            const unsigned t = tolerance_ * (bits_ == 16 ? 257u : 1u);
            const auto near = [t](unsigned s, unsigned f) { return (s > f ? s - f : f - s) <= t; };
            for (std::size_t k = 0; k < from_.size(); ++k)
                if (near(red, from_[k].Samples[0]) && near(green, from_[k].Samples[1]) && near(blue, from_[k].Samples[2]))
                    return k;
            return kNone;
        }
        case MatchMeasure::Fuzz: {
            for (std::size_t k = 0; k < from_.size(); ++k) {
                const double dr = double(red) - from_[k].Samples[0], dg = double(green) - from_[k].Samples[1],
                             db = double(blue) - from_[k].Samples[2];
                // FuzzHolds takes the pixel's opacity with the squared distance; the first pair it
                // accepts wins.
                if (FuzzHolds(reach_, top_, alpha, dr * dr + dg * dg + db * db)) return k;
            }
            return kNone;
        }
        case MatchMeasure::Oklab: {
            const OkLab lab = OkLabOfLinear(linear_[red], linear_[green], linear_[blue]);
            for (std::size_t k = 0; k < from_.size(); ++k)
                if (Distance(lab, from_[k].Lab) * 100 <= reach_) return k;
            return kNone;
        }
    }
    return kNone;
}

std::size_t PairMatcher::PairOf(unsigned red, unsigned green, unsigned blue, unsigned alpha) const {
    std::size_t pair = kNone;
    if (remembered_) {
        const std::size_t colour = std::size_t(red) << 16 | std::size_t(green) << 8 | blue;
        // Jobs fill the table together; Nearest gives the same answer for the same colour, so
        // racing writes store the same byte and relaxed order is enough.
        std::atomic_ref<std::uint8_t> slot(remembered_->Answers[colour]);
        const std::uint8_t known = slot.load(std::memory_order_relaxed);
        if (known == kUnknown) {
            pair = Nearest(red, green, blue, alpha);
            // Pair k is stored as k + 2 only below kUnkept: pair 252 is stored as 254, and pair
            // 253 or later as kUnkept, so those are measured again each time.
            slot.store(pair == kNone ? kNoPair : pair + 2 < kUnkept ? std::uint8_t(pair + 2) : kUnkept,
                       std::memory_order_relaxed);
        } else if (known == kUnkept) {
            pair = Nearest(red, green, blue, alpha);
        } else {
            pair = known == kNoPair ? kNone : std::size_t(known - 2);
        }
    } else {
        pair = Nearest(red, green, blue, alpha);
    }
    // A pixel matching no pair takes pair 0's TO; one matching any pair is left alone.
    if (except_) return pair == kNone ? 0 : kNone;
    return pair;
}

}  // namespace vantrel
