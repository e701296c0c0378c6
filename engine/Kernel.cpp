// The colour pass's kernel (Kernel.h). The part between the namespace markers is compiled once for
// each instruction set Highway targets (foreach_target.h includes this file again for each); the
// part under HWY_ONCE once, and it picks the best of them at run time.

#if defined(__aarch64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13 && !defined(HWY_DISABLED_TARGETS)
// GCC 12 crashes compiling this kernel for SVE (in its loop optimisers); NEON serves there.
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/aligned_allocator.h>
#include <hwy/highway.h>

#include <atomic>
#include <cstring>

#include "Kernel.h"

HWY_BEFORE_NAMESPACE();
namespace vantrel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Each pair's boxes and TO colour, every value repeated over a vector's lanes: nine vectors a pair
// (Low, Span and To of red, green and blue), loaded as needed.
template <typename T>
struct Constants {
    hwy::AlignedFreeUniquePtr<T[]> Data;
    std::size_t N = 0;
    const T* At(std::size_t pair, int which) const { return Data.get() + (9 * pair + std::size_t(which)) * N; }
};

template <class D, typename T = hn::TFromD<D>>
Constants<T> MakeConstants(D d, const KernelPlan& plan) {
    Constants<T> c;
    c.N = hn::Lanes(d);
    c.Data = hwy::AllocateAligned<T>(9 * c.N * plan.Pairs.size());
    for (std::size_t k = 0; k < plan.Pairs.size(); ++k) {
        const KernelPair& p = plan.Pairs[k];
        for (int ch = 0; ch < 3; ++ch) {
            hn::Store(hn::Set(d, T(p.Low[ch])), d, c.Data.get() + (9 * k + std::size_t(ch)) * c.N);
            hn::Store(hn::Set(d, T(p.Span[ch])), d, c.Data.get() + (9 * k + 3 + std::size_t(ch)) * c.N);
            hn::Store(hn::Set(d, T(p.To[ch])), d, c.Data.get() + (9 * k + 6 + std::size_t(ch)) * c.N);
        }
    }
    return c;
}

// Whether v lies within low..low + span, taken modulo the sample's range: one subtraction that
// wraps and one that saturates.
template <class D, class V>
HWY_INLINE auto Within(D d, V v, const hn::TFromD<D>* low, const hn::TFromD<D>* span) {
    return hn::Eq(hn::SaturatedSub(hn::Sub(v, hn::Load(d, low)), hn::Load(d, span)), hn::Zero(d));
}

// One pixel, asked of the run's matcher: a pixel a vector could not decide.
template <int S, bool Bgr, bool Write, typename T>
std::uint64_t Decide(T* px, const KernelPlan& plan) {
    const unsigned top = sizeof(T) == 2 ? 65535u : 255u;
    unsigned r = px[0], g = px[0], b = px[0], a = top;
    if constexpr (S >= 3) {
        r = px[Bgr ? 2 : 0];
        g = px[1];
        b = px[Bgr ? 0 : 2];
    }
    if constexpr (S == 2 || S == 4) a = px[S - 1];
    const std::size_t pair = plan.Matcher->PairOf(r, g, b, a);
    if (pair == PairMatcher::kNone) return 0;
    if constexpr (Write) {
        const KernelPair& p = plan.Pairs[pair];
        if (p.Transparent) {
            // Without an alpha channel the pixel already has the key colour.
            if constexpr (S == 2 || S == 4) px[S - 1] = 0;
        } else if constexpr (S >= 3) {
            px[Bgr ? 2 : 0] = T(p.To[0]);
            px[1] = T(p.To[1]);
            px[Bgr ? 0 : 2] = T(p.To[2]);
        } else {
            px[0] = T(p.To[0]);
        }
    }
    return 1;
}

template <int S, bool Bgr, class D, class V>
HWY_INLINE void LoadPixels(D d, const hn::TFromD<D>* p, V& r, V& g, V& b, V& a) {
    if constexpr (S == 1) {
        r = hn::LoadU(d, p);
        g = r;
        b = r;
        a = r;
    } else if constexpr (S == 2) {
        hn::LoadInterleaved2(d, p, r, a);
        g = r;
        b = r;
    } else if constexpr (S == 3) {
        V c0, c2;
        hn::LoadInterleaved3(d, p, c0, g, c2);
        if constexpr (Bgr) {
            r = c2;
            b = c0;
        } else {
            r = c0;
            b = c2;
        }
        a = r;
    } else {
        hn::LoadInterleaved4(d, p, r, g, b, a);
    }
}

template <int S, bool Bgr, class D, class V>
HWY_INLINE void StorePixels(D d, hn::TFromD<D>* p, V r, V g, V b, V a) {
    if constexpr (S == 1) {
        hn::StoreU(r, d, p);
    } else if constexpr (S == 2) {
        hn::StoreInterleaved2(r, a, d, p);
    } else if constexpr (S == 3) {
        if constexpr (Bgr)
            hn::StoreInterleaved3(b, g, r, d, p);
        else
            hn::StoreInterleaved3(r, g, b, d, p);
    } else {
        hn::StoreInterleaved4(r, g, b, a, d, p);
    }
}

// x^(1/3) for x in 0..1, to about single precision: Newton's steps on the inverse cube root from
// a guess made of the exponent's bits, then x times its square.
template <class DF, class VF>
HWY_INLINE VF CubeRoot(DF df, VF x) {
    const hn::RebindToSigned<DF> di;
    x = hn::Max(x, hn::Set(df, 1e-18f));  // keeps the guess finite for black
    const auto third = hn::Set(df, 1.0f / 3.0f);
    const auto bits = hn::ConvertTo(df, hn::BitCast(di, x));
    VF r = hn::BitCast(df, hn::Sub(hn::Set(di, 0x54A2FA8C), hn::ConvertTo(di, hn::Mul(bits, third))));
    for (int i = 0; i < 3; ++i)  // each step squares the error: 10 % to about 1e-6
        r = hn::Mul(hn::Mul(r, hn::Sub(hn::Set(df, 4.0f), hn::Mul(x, hn::Mul(r, hn::Mul(r, r))))), third);
    return hn::Mul(x, hn::Mul(r, r));
}

// The answer for 8-bit colours under OKLab, as the table keeps it (Kernel.h): 1 no pair, k + 2
// the first pair k that surely matches, 0 when a pair lies too near the edge to tell first.
template <class D32, class V32>
HWY_INLINE V32 MeasureOklab(D32 d32, V32 r, V32 g, V32 b, const KernelPlan& plan) {
    const hn::Rebind<float, D32> df;
    const auto lr = hn::GatherIndex(df, plan.Linear.data(), r), lg = hn::GatherIndex(df, plan.Linear.data(), g),
               lb = hn::GatherIndex(df, plan.Linear.data(), b);
    const auto l = CubeRoot(df, hn::MulAdd(hn::Set(df, 0.4122214708f), lr,
                                           hn::MulAdd(hn::Set(df, 0.5363325363f), lg, hn::Mul(hn::Set(df, 0.0514459929f), lb))));
    const auto m = CubeRoot(df, hn::MulAdd(hn::Set(df, 0.2119034982f), lr,
                                           hn::MulAdd(hn::Set(df, 0.6806995451f), lg, hn::Mul(hn::Set(df, 0.1073969566f), lb))));
    const auto s = CubeRoot(df, hn::MulAdd(hn::Set(df, 0.0883024619f), lr,
                                           hn::MulAdd(hn::Set(df, 0.2817188376f), lg, hn::Mul(hn::Set(df, 0.6299787005f), lb))));
    const auto labL = hn::MulAdd(hn::Set(df, 0.2104542553f), l, hn::MulAdd(hn::Set(df, 0.7936177850f), m, hn::Mul(hn::Set(df, -0.0040720468f), s)));
    const auto labA = hn::MulAdd(hn::Set(df, 1.9779984951f), l, hn::MulAdd(hn::Set(df, -2.4285922050f), m, hn::Mul(hn::Set(df, 0.4505937099f), s)));
    const auto labB = hn::MulAdd(hn::Set(df, 0.0259040371f), l, hn::MulAdd(hn::Set(df, 0.7827717662f), m, hn::Mul(hn::Set(df, -0.8086757660f), s)));
    // From the last pair to the first: the first that surely matches stays, unless one before it
    // could not be told.
    V32 answer = hn::Set(d32, 1);
    for (std::size_t k = std::min<std::size_t>(plan.Pairs.size(), 253); k-- > 0;) {
        const auto dl = hn::Sub(labL, hn::Set(df, plan.Lab[k][0])), da = hn::Sub(labA, hn::Set(df, plan.Lab[k][1])),
                   db = hn::Sub(labB, hn::Set(df, plan.Lab[k][2]));
        const auto d2 = hn::MulAdd(dl, dl, hn::MulAdd(da, da, hn::Mul(db, db)));
        const auto in = hn::RebindMask(d32, hn::Le(d2, hn::Set(df, plan.SureIn)));
        const auto near = hn::RebindMask(d32, hn::Le(d2, hn::Set(df, plan.SureOut)));
        answer = hn::IfThenElse(in, hn::Set(d32, int(k + 2)), hn::IfThenElse(near, hn::Zero(d32), answer));
    }
    // More pairs than the table's answers can name: the matcher decides.
    if (plan.Pairs.size() > 253) answer = hn::IfThenElse(hn::Eq(answer, hn::Set(d32, 1)), hn::Set(d32, 255), answer);
    return answer;
}

// A block's 8-bit samples, one array each, and what its quarters decide (1 or 0 a lane).
struct BlockLanes {
    alignas(64) std::uint8_t R[HWY_MAX_BYTES], G[HWY_MAX_BYTES], B[HWY_MAX_BYTES], A[HWY_MAX_BYTES];
    alignas(64) std::uint8_t OutR[HWY_MAX_BYTES], OutG[HWY_MAX_BYTES], OutB[HWY_MAX_BYTES], OutA[HWY_MAX_BYTES];
    alignas(64) std::uint8_t Chosen[HWY_MAX_BYTES], Unsure[HWY_MAX_BYTES];
};

// Keeps the matcher's answer for an 8-bit colour that single precision could not tell, so that it
// is not measured again; an answer the table cannot name (pair 253 on) stays 255.
template <int S, bool Bgr>
void RememberOklab(const std::uint8_t* px, const KernelPlan& plan) {
    const int r = px[S >= 3 && Bgr ? 2 : 0], g = px[S >= 3 ? 1 : 0], b = px[S >= 3 && !Bgr ? 2 : 0];
    const std::size_t entry = std::size_t((r - plan.AnswersLow[0]) * plan.AnswersStrides[0] +
                                          (g - plan.AnswersLow[1]) * plan.AnswersStrides[1] + (b - plan.AnswersLow[2]));
    std::atomic_ref<std::uint8_t> slot(plan.Answers[entry]);
    if (slot.load(std::memory_order_relaxed) != 0) return;
    const std::size_t pair = plan.Matcher->PairOf(unsigned(r), unsigned(g), unsigned(b), 255);
    std::uint8_t answer = 1;
    if (plan.Except)
        answer = pair == PairMatcher::kNone ? 2 : 1;  // Except takes one pair
    else if (pair != PairMatcher::kNone)
        answer = pair < 253 ? std::uint8_t(pair + 2) : 255;
    slot.store(answer, std::memory_order_relaxed);
}

// The 8-bit pixels of one quarter of a block, measured in 32-bit lanes. `flags` marks the lanes
// to decide (0xFF); the rest were decided already. Returns how many of them match.
template <int S, bool Bgr, bool Write, class D32>
HWY_INLINE std::uint64_t MeasureQuarter(D32 d32, std::size_t q, const std::uint8_t* flags, BlockLanes& lanes,
                                        const KernelPlan& plan) {
    const hn::Rebind<std::uint8_t, D32> d8;
    using V32 = hn::Vec<D32>;
    const auto todo = hn::Ne(hn::PromoteTo(d32, hn::LoadU(d8, flags + q)), hn::Zero(d32));
    if (hn::AllFalse(d32, todo)) {
        hn::StoreU(hn::Zero(d8), d8, lanes.Chosen + q);
        hn::StoreU(hn::Zero(d8), d8, lanes.Unsure + q);
        return 0;
    }
    const V32 r = hn::PromoteTo(d32, hn::LoadU(d8, lanes.R + q)), g = hn::PromoteTo(d32, hn::LoadU(d8, lanes.G + q)),
              b = hn::PromoteTo(d32, hn::LoadU(d8, lanes.B + q));
    const V32 a = S == 2 || S == 4 ? hn::PromoteTo(d32, hn::LoadU(d8, lanes.A + q)) : hn::Set(d32, 255);

    const std::size_t pairs = plan.Pairs.size();
    V32 outR = r, outG = g, outB = b, outA = a;
    auto any = hn::FirstN(d32, 0);  // none
    auto unsure = any;
    if (plan.Answers != nullptr) {
        // OKLab: what is known of these colours, and the rest measured and remembered.
        // Lanes outside every box read entry 0, and are not used.
        const V32 colour = hn::IfThenElseZero(
            todo, hn::Add(hn::Mul(hn::Sub(r, hn::Set(d32, plan.AnswersLow[0])), hn::Set(d32, plan.AnswersStrides[0])),
                          hn::Add(hn::Mul(hn::Sub(g, hn::Set(d32, plan.AnswersLow[1])), hn::Set(d32, plan.AnswersStrides[1])),
                                  hn::Sub(b, hn::Set(d32, plan.AnswersLow[2])))));
        const auto* words = reinterpret_cast<const std::int32_t*>(plan.Answers);
        V32 known = hn::And(hn::GatherOffset(d32, words, colour), hn::Set(d32, 0xFF));
        const auto unknown = hn::And(hn::Eq(known, hn::Zero(d32)), todo);
        if (!hn::AllFalse(d32, unknown)) {
            const V32 measured = MeasureOklab(d32, r, g, b, plan);
            known = hn::IfThenElse(unknown, measured, known);
            alignas(64) std::int32_t colours[HWY_MAX_BYTES / 4], answers[HWY_MAX_BYTES / 4], ask[HWY_MAX_BYTES / 4];
            hn::Store(colour, d32, colours);
            hn::Store(measured, d32, answers);
            hn::Store(hn::VecFromMask(d32, unknown), d32, ask);
            for (std::size_t i = 0; i < hn::Lanes(d32); ++i)
                if (ask[i] != 0 && answers[i] != 0)
                    std::atomic_ref<std::uint8_t>(plan.Answers[colours[i]]).store(std::uint8_t(answers[i]), std::memory_order_relaxed);
        }
        // Too near the edge to tell in single precision, or a pair too far down the list.
        unsure = hn::Or(hn::Eq(known, hn::Zero(d32)), hn::Eq(known, hn::Set(d32, 255)));
        any = hn::And(hn::Gt(known, hn::Set(d32, 1)), hn::Not(unsure));
        if (!plan.Except)
            for (std::size_t k = std::min<std::size_t>(pairs, 253); k-- > 0;) {
                const auto sure = hn::Eq(known, hn::Set(d32, int(k + 2)));
                const KernelPair& kp = plan.Pairs[k];
                if (kp.Transparent) {
                    outA = hn::IfThenElse(sure, hn::Zero(d32), outA);
                } else {
                    outR = hn::IfThenElse(sure, hn::Set(d32, int(kp.To[0])), outR);
                    outG = hn::IfThenElse(sure, hn::Set(d32, int(kp.To[1])), outG);
                    outB = hn::IfThenElse(sure, hn::Set(d32, int(kp.To[2])), outB);
                }
            }
    } else {
        // Fuzz: the sum of squared differences against the limit at each pixel's opacity.
        V32 limit;
        if constexpr (S == 2 || S == 4)
            limit = hn::Add(hn::GatherIndex(d32, plan.FuzzLimit.data(), a), hn::Set(d32, 1));
        else
            limit = hn::Set(d32, plan.FuzzLimit[255] + 1);
        // Pairs from the last to the first, so that the first that matches is the one that stays.
        for (std::size_t k = pairs; k-- > 0;) {
            const V32 fr = hn::Sub(r, hn::Set(d32, int(plan.From8[k][0]))),
                      fg = hn::Sub(g, hn::Set(d32, int(plan.From8[k][1]))),
                      fb = hn::Sub(b, hn::Set(d32, int(plan.From8[k][2])));
            const V32 sum = hn::Add(hn::Mul(fr, fr), hn::Add(hn::Mul(fg, fg), hn::Mul(fb, fb)));
            const auto sure = hn::Lt(sum, limit);  // limit is one more than the largest sum that matches
            any = hn::Or(any, sure);
            if (plan.Except) continue;
            const KernelPair& kp = plan.Pairs[k];
            if (kp.Transparent) {
                outR = hn::IfThenElse(sure, r, outR);
                outG = hn::IfThenElse(sure, g, outG);
                outB = hn::IfThenElse(sure, b, outB);
                outA = hn::IfThenElse(sure, hn::Zero(d32), outA);
            } else {
                outR = hn::IfThenElse(sure, hn::Set(d32, int(kp.To[0])), outR);
                outG = hn::IfThenElse(sure, hn::Set(d32, int(kp.To[1])), outG);
                outB = hn::IfThenElse(sure, hn::Set(d32, int(kp.To[2])), outB);
                outA = hn::IfThenElse(sure, a, outA);
            }
        }
    }
    const auto decided = hn::AndNot(unsure, todo);
    auto chosen = hn::And(any, decided);
    if (plan.Except) {
        chosen = hn::AndNot(any, decided);
        const KernelPair& kp = plan.Pairs[0];
        if (kp.Transparent) {
            outA = hn::Zero(d32);
        } else {
            outR = hn::Set(d32, int(kp.To[0]));
            outG = hn::Set(d32, int(kp.To[1]));
            outB = hn::Set(d32, int(kp.To[2]));
        }
    }
    const V32 one = hn::Set(d32, 1);
    hn::StoreU(hn::DemoteTo(d8, hn::IfThenElseZero(chosen, one)), d8, lanes.Chosen + q);
    hn::StoreU(hn::DemoteTo(d8, hn::IfThenElseZero(hn::And(unsure, todo), one)), d8, lanes.Unsure + q);
    const std::uint64_t count = hn::CountTrue(d32, chosen);
    if (Write && count != 0) {
        hn::StoreU(hn::DemoteTo(d8, outR), d8, lanes.OutR + q);
        hn::StoreU(hn::DemoteTo(d8, outG), d8, lanes.OutG + q);
        hn::StoreU(hn::DemoteTo(d8, outB), d8, lanes.OutB + q);
        hn::StoreU(hn::DemoteTo(d8, outA), d8, lanes.OutA + q);
    }
    return count;
}

// Fuzz on opaque 8-bit pixels whose largest matching sum of squares stays below 65535: half a
// block at a time in 16-bit lanes, the sums saturating. Returns how many of the flagged match.
template <int S, bool Bgr, bool Write, class D16>
HWY_INLINE std::uint64_t FuzzHalf(D16 d16, std::uint8_t* HWY_RESTRICT p, const std::uint8_t* flags,
                                  const KernelPlan& plan) {
    const hn::Rebind<std::uint8_t, D16> d8;
    const hn::RebindToSigned<D16> di;
    using V16 = hn::Vec<D16>;
    const auto todo = hn::Ne(hn::PromoteTo(d16, hn::LoadU(d8, flags)), hn::Zero(d16));
    if (hn::AllFalse(d16, todo)) return 0;
    hn::Vec<decltype(d8)> r8, g8, b8, a8;
    LoadPixels<S, Bgr>(d8, p, r8, g8, b8, a8);
    const V16 r = hn::PromoteTo(d16, r8), g = hn::PromoteTo(d16, g8), b = hn::PromoteTo(d16, b8);
    const V16 limit = hn::Set(d16, std::uint16_t(plan.FuzzLimit[255]));
    V16 outR = r, outG = g, outB = b;
    auto any = hn::FirstN(d16, 0);
    for (std::size_t k = plan.Pairs.size(); k-- > 0;) {
        const auto square = [&](V16 v, std::uint8_t f) {
            const V16 from = hn::Set(d16, f);
            const V16 d = hn::Sub(hn::Max(v, from), hn::Min(v, from));
            return hn::Mul(d, d);
        };
        const V16 sum = hn::SaturatedAdd(square(r, plan.From8[k][0]),
                                         hn::SaturatedAdd(square(g, plan.From8[k][1]), square(b, plan.From8[k][2])));
        const auto sure = hn::Eq(hn::SaturatedSub(sum, limit), hn::Zero(d16));
        any = hn::Or(any, sure);
        if (plan.Except) continue;
        // A pair to transparent leaves the colour as it is: there is no alpha to clear.
        const KernelPair& kp = plan.Pairs[k];
        outR = hn::IfThenElse(sure, kp.Transparent ? r : hn::Set(d16, kp.To[0]), outR);
        outG = hn::IfThenElse(sure, kp.Transparent ? g : hn::Set(d16, kp.To[1]), outG);
        outB = hn::IfThenElse(sure, kp.Transparent ? b : hn::Set(d16, kp.To[2]), outB);
    }
    auto chosen = hn::And(any, todo);
    if (plan.Except) {
        chosen = hn::AndNot(any, todo);
        const KernelPair& kp = plan.Pairs[0];
        if (!kp.Transparent) {
            outR = hn::Set(d16, kp.To[0]);
            outG = hn::Set(d16, kp.To[1]);
            outB = hn::Set(d16, kp.To[2]);
        }
    }
    const std::uint64_t count = hn::CountTrue(d16, chosen);
    if (Write && count != 0) {
        const auto narrow = [&](V16 out, V16 was) { return hn::DemoteTo(d8, hn::BitCast(di, hn::IfThenElse(chosen, out, was))); };
        const auto rr = narrow(outR, r), gg = narrow(outG, g), bb = narrow(outB, b);
        StorePixels<S, Bgr>(d8, p, rr, gg, bb, rr);
    }
    return count;
}

// One vector of pixels from p on, the first `valid` of them real.
template <int S, bool Bgr, bool Write, class D, typename T = hn::TFromD<D>>
HWY_INLINE std::uint64_t Block(D d, T* HWY_RESTRICT p, std::size_t valid, const KernelPlan& plan,
                               const Constants<T>& c) {
    using V = hn::Vec<D>;
    constexpr bool kAlpha = S == 2 || S == 4;
    V r, g, b, a;
    LoadPixels<S, Bgr>(d, p, r, g, b, a);
    auto live = hn::FirstN(d, valid);
    if constexpr (kAlpha) live = hn::And(live, hn::Ne(a, hn::Zero(d)));
    if (plan.Keyed) {
        auto key = hn::Eq(r, hn::Set(d, T(plan.Key[0])));
        if constexpr (S >= 3) key = hn::And(key, hn::And(hn::Eq(g, hn::Set(d, T(plan.Key[1]))), hn::Eq(b, hn::Set(d, T(plan.Key[2])))));
        live = hn::AndNot(key, live);
    }
    const std::size_t pairs = plan.Pairs.size();
    if (plan.Exact) {
        V outR = r, outG = g, outB = b, outA = a;
        auto any = hn::FirstN(d, 0);
        for (std::size_t k = pairs; k-- > 0;) {
            const auto m =
                hn::And(Within(d, r, c.At(k, 0), c.At(k, 3)), hn::And(Within(d, g, c.At(k, 1), c.At(k, 4)), Within(d, b, c.At(k, 2), c.At(k, 5))));
            any = hn::Or(any, m);
            if (plan.Except) continue;
            if (plan.Pairs[k].Transparent) {
                outR = hn::IfThenElse(m, r, outR);
                outG = hn::IfThenElse(m, g, outG);
                outB = hn::IfThenElse(m, b, outB);
                outA = hn::IfThenElse(m, hn::Zero(d), outA);
            } else {
                outR = hn::IfThenElse(m, hn::Load(d, c.At(k, 6)), outR);
                outG = hn::IfThenElse(m, hn::Load(d, c.At(k, 7)), outG);
                outB = hn::IfThenElse(m, hn::Load(d, c.At(k, 8)), outB);
                outA = hn::IfThenElse(m, a, outA);
            }
        }
        if (plan.Except) {
            any = hn::Not(any);
            if (plan.Pairs[0].Transparent) {
                outA = hn::Zero(d);
            } else {
                outR = hn::Load(d, c.At(0, 6));
                outG = hn::Load(d, c.At(0, 7));
                outB = hn::Load(d, c.At(0, 8));
            }
        }
        const auto chosen = hn::And(any, live);
        if (hn::AllFalse(d, chosen)) return 0;
        if constexpr (Write)
            StorePixels<S, Bgr>(d, p, hn::IfThenElse(chosen, outR, r), hn::IfThenElse(chosen, outG, g),
                                hn::IfThenElse(chosen, outB, b), hn::IfThenElse(chosen, outA, a));
        return hn::CountTrue(d, chosen);
    }

    // Another measure: a pixel outside every pair's box matches none of them.
    auto near = hn::FirstN(d, 0);
    for (std::size_t k = 0; k < pairs; ++k)
        near = hn::Or(near, hn::And(Within(d, r, c.At(k, 0), c.At(k, 3)),
                                    hn::And(Within(d, g, c.At(k, 1), c.At(k, 4)), Within(d, b, c.At(k, 2), c.At(k, 5)))));
    if constexpr (kAlpha) {
        if (plan.AlphaLow > 1) near = hn::And(near, hn::Eq(hn::SaturatedSub(hn::Set(d, T(plan.AlphaLow)), a), hn::Zero(d)));
    }
    near = hn::And(near, live);
    std::uint64_t count = 0;
    if (plan.Except) {
        // Everything else becomes the pair's TO.
        const auto far = hn::AndNot(near, live);
        if (!hn::AllFalse(d, far)) {
            count += hn::CountTrue(d, far);
            if constexpr (Write) {
                const KernelPair& kp = plan.Pairs[0];
                if (kp.Transparent)
                    StorePixels<S, Bgr>(d, p, r, g, b, hn::IfThenElse(far, hn::Zero(d), a));
                else
                    StorePixels<S, Bgr>(d, p, hn::IfThenElse(far, hn::Load(d, c.At(0, 6)), r),
                                        hn::IfThenElse(far, hn::Load(d, c.At(0, 7)), g),
                                        hn::IfThenElse(far, hn::Load(d, c.At(0, 8)), b), a);
            }
        }
    }
    if (hn::AllFalse(d, near)) return count;
    alignas(64) T flags[HWY_MAX_BYTES / sizeof(T)];
    hn::Store(hn::VecFromMask(d, near), d, flags);
    if constexpr (sizeof(T) == 1 && (S == 1 || S == 3)) {
        if (plan.Fuzz16) {
            const hn::Repartition<std::uint16_t, D> d16;
            const std::size_t half = hn::Lanes(d16);
            for (std::size_t h = 0; h < hn::Lanes(d); h += half)
                count += FuzzHalf<S, Bgr, Write>(d16, p + S * h, flags + h, plan);
            return count;
        }
    }
    if constexpr (sizeof(T) == 1) {
        if (plan.Measured8) {
            // The quarters read the samples from arrays and leave what they decide in arrays, for
            // one store of the whole block.
            if (plan.Except && Write) LoadPixels<S, Bgr>(d, p, r, g, b, a);  // as the store above left them
            BlockLanes lanes;
            hn::Store(r, d, lanes.R);
            hn::Store(g, d, lanes.G);
            hn::Store(b, d, lanes.B);
            if constexpr (kAlpha) hn::Store(a, d, lanes.A);
            const hn::Repartition<std::int32_t, D> d32;
            const std::size_t quarter = hn::Lanes(d32);
            std::uint64_t chosen = 0;
            for (std::size_t q = 0; q < hn::Lanes(d); q += quarter)
                chosen += MeasureQuarter<S, Bgr, Write>(d32, q, flags, lanes, plan);
            if (Write && chosen != 0) {
                const auto m = hn::Ne(hn::Load(d, lanes.Chosen), hn::Zero(d));
                StorePixels<S, Bgr>(d, p, hn::IfThenElse(m, hn::Load(d, lanes.OutR), r),
                                    hn::IfThenElse(m, hn::Load(d, lanes.OutG), g),
                                    hn::IfThenElse(m, hn::Load(d, lanes.OutB), b),
                                    hn::IfThenElse(m, hn::Load(d, lanes.OutA), a));
            }
            count += chosen;
            // What single precision could not tell, after the store: those pixels kept their bytes.
            for (std::size_t i = 0; i < hn::Lanes(d); ++i)
                if (lanes.Unsure[i] != 0) {
                    if (plan.Answers != nullptr) RememberOklab<S, Bgr>(p + S * i, plan);
                    count += Decide<S, Bgr, Write>(p + S * i, plan);
                }
            return count;
        }
    }
    for (std::size_t i = 0; i < hn::Lanes(d); ++i)
        if (flags[i] != 0) count += Decide<S, Bgr, Write>(p + S * i, plan);
    return count;
}

template <typename T, int S, bool Bgr, bool Write>
std::uint64_t Walk(const KernelPlan& plan, T* p, std::size_t count) {
    const hn::ScalableTag<T> d;
    const std::size_t n = hn::Lanes(d);
    const Constants<T> c = MakeConstants(d, plan);
    std::uint64_t total = 0;
    std::size_t i = 0;
    for (; count - i >= n; i += n) total += Block<S, Bgr, Write>(d, p + S * i, n, plan, c);
    if (i < count) {
        // The last pixels through a whole vector's room, so that no load or store leaves the picture.
        const hwy::AlignedFreeUniquePtr<T[]> room = hwy::AllocateAligned<T>(S * n);
        std::memset(room.get(), 0, S * n * sizeof(T));
        const std::size_t bytes = S * (count - i) * sizeof(T);
        std::memcpy(room.get(), p + S * i, bytes);
        total += Block<S, Bgr, Write>(d, room.get(), count - i, plan, c);
        if constexpr (Write) std::memcpy(p + S * i, room.get(), bytes);
    }
    return total;
}

template <typename T, bool Write>
std::uint64_t WalkLayout(const KernelPlan& plan, void* pixels, std::size_t count) {
    T* const p = static_cast<T*>(pixels);
    switch (plan.Layout.Samples) {
        case 1: return Walk<T, 1, false, Write>(plan, p, count);
        case 2: return Walk<T, 2, false, Write>(plan, p, count);
        case 3:
            if constexpr (sizeof(T) == 1) {
                if (plan.Layout.Bgr) return Walk<T, 3, true, Write>(plan, p, count);
            }
            return Walk<T, 3, false, Write>(plan, p, count);
        default: return Walk<T, 4, false, Write>(plan, p, count);
    }
}

std::uint64_t RunKernel(const KernelPlan& plan, void* pixels, std::size_t count, bool write) {
    if (plan.Layout.Bits == 16)
        return write ? WalkLayout<std::uint16_t, true>(plan, pixels, count)
                     : WalkLayout<std::uint16_t, false>(plan, pixels, count);
    return write ? WalkLayout<std::uint8_t, true>(plan, pixels, count)
                 : WalkLayout<std::uint8_t, false>(plan, pixels, count);
}

}  // namespace HWY_NAMESPACE
}  // namespace vantrel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <queue>

#include "Error.h"
#include "FuzzRule.h"
#include "MatchRule.h"

namespace vantrel {

HWY_EXPORT(RunKernel);

namespace {

struct Span {
    double Low, High;
};

// A lower bound of the OKLab distance from `centre` of every colour whose samples (0..1 as
// stored) lie in `box`: the box is carried through each step of the conversion as intervals.
double NearestDistance(const std::array<Span, 3>& box, const OkLab& centre) {
    static constexpr double kToLms[3][3] = {{0.4122214708, 0.5363325363, 0.0514459929},
                                            {0.2119034982, 0.6806995451, 0.1073969566},
                                            {0.0883024619, 0.2817188376, 0.6299787005}};
    static constexpr double kToLab[3][3] = {{0.2104542553, 0.7936177850, -0.0040720468},
                                            {1.9779984951, -2.4285922050, 0.4505937099},
                                            {0.0259040371, 0.7827717662, -0.8086757660}};
    Span linear[3], lms[3];
    for (int i = 0; i < 3; ++i) linear[i] = {LinearOfSrgb(box[i].Low), LinearOfSrgb(box[i].High)};
    for (int j = 0; j < 3; ++j) {  // every coefficient is positive
        double low = 0, high = 0;
        for (int i = 0; i < 3; ++i) {
            low += kToLms[j][i] * linear[i].Low;
            high += kToLms[j][i] * linear[i].High;
        }
        lms[j] = {std::cbrt(low), std::cbrt(high)};
    }
    const double c[3] = {centre.L, centre.A, centre.B};
    double sum = 0;
    for (int k = 0; k < 3; ++k) {
        double low = 0, high = 0;
        for (int j = 0; j < 3; ++j) {
            const double w = kToLab[k][j];
            low += w * (w >= 0 ? lms[j].Low : lms[j].High);
            high += w * (w >= 0 ? lms[j].High : lms[j].Low);
        }
        const double gap = std::max({0.0, low - c[k], c[k] - high});
        sum += gap * gap;
    }
    return std::sqrt(sum);
}

using Box = std::array<Span, 3>;

// The furthest a colour within `reach` of `centre` may go along one channel, up or down: the
// cube is halved, the part furthest that way tried first and parts wholly out of reach dropped,
// down to boxes `leaf` wide.
double Furthest(const OkLab& centre, double reach, int channel, bool up, double leaf) {
    const auto key = [&](const Box& b) { return up ? b[channel].High : -b[channel].Low; };
    const auto later = [&](const Box& a, const Box& b) { return key(a) < key(b); };
    std::priority_queue<Box, std::vector<Box>, decltype(later)> open(later);
    open.push({Span{0, 1}, Span{0, 1}, Span{0, 1}});
    while (!open.empty()) {
        const Box box = open.top();
        open.pop();
        if (NearestDistance(box, centre) > reach) continue;
        int widest = 0;
        for (int i = 1; i < 3; ++i)
            if (box[i].High - box[i].Low > box[widest].High - box[widest].Low) widest = i;
        if (box[widest].High - box[widest].Low <= leaf) return up ? box[channel].High : box[channel].Low;
        const double middle = (box[widest].Low + box[widest].High) / 2;
        Box low = box, high = box;
        low[widest].High = middle;
        high[widest].Low = middle;
        open.push(low);
        open.push(high);
    }
    return up ? 1 : 0;
}

}  // namespace

LevelBox OklabReachBox(const ColorRGB& from, double reach, unsigned top) {
    // Remembered for the run: every pass of a run asks the same.
    struct Known {
        ColorRGB From;
        double Reach;
        unsigned Top;
        LevelBox Box;
    };
    static std::mutex lock;
    static std::vector<Known> known;
    {
        const std::lock_guard<std::mutex> hold(lock);
        for (const Known& k : known)
            if (k.From == from && k.Reach == reach && k.Top == top) return k.Box;
    }
    const OkLab centre = OkLabOf(from.Red / 255.0, from.Green / 255.0, from.Blue / 255.0);
    LevelBox levels;
    for (int c = 0; c < 3; ++c) {
        // A level to spare on each side against rounding.
        const double low = std::floor(Furthest(centre, reach / 100 + 1e-9, c, false, 1.0 / 512) * top) - 1;
        const double high = std::ceil(Furthest(centre, reach / 100 + 1e-9, c, true, 1.0 / 512) * top) + 1;
        levels.Low[c] = unsigned(std::clamp(low, 0.0, double(top)));
        levels.High[c] = unsigned(std::clamp(high, 0.0, double(top)));
    }
    const std::lock_guard<std::mutex> hold(lock);
    if (known.size() >= 64) known.clear();
    known.push_back({from, reach, top, levels});
    return levels;
}

namespace {

// The answers of 8-bit OKLab (KernelPlan::Answers), one table for the same pairs, reach and box: the
// jobs of a run fill it together, and the last one made is kept for the run's next pictures.
struct AnswerTable {
    AnswerTable(std::string question, std::size_t entries) : Question(std::move(question)) {
        Bytes = static_cast<std::uint8_t*>(std::calloc(entries + 4, 1));
        if (Bytes == nullptr) throw std::bad_alloc();
    }
    ~AnswerTable() { std::free(Bytes); }
    AnswerTable(const AnswerTable&) = delete;
    AnswerTable& operator=(const AnswerTable&) = delete;
    std::string Question;
    std::uint8_t* Bytes = nullptr;
};

std::shared_ptr<AnswerTable> AnswersFor(const std::string& question, std::size_t entries) {
    static std::mutex lock;
    static std::vector<std::weak_ptr<AnswerTable>> alive;
    static std::shared_ptr<AnswerTable> last;
    const std::lock_guard<std::mutex> hold(lock);
    std::erase_if(alive, [](const std::weak_ptr<AnswerTable>& t) { return t.expired(); });
    for (const std::weak_ptr<AnswerTable>& t : alive)
        if (std::shared_ptr<AnswerTable> found = t.lock(); found && found->Question == question) return found;
    last.reset();  // before the new one is taken: one table at a time when nothing else holds one
    auto made = std::make_shared<AnswerTable>(question, entries);
    alive.push_back(made);
    last = made;
    return made;
}

// The largest dR^2 + dG^2 + dB^2 that matches at opacity `alpha`, or -1.
std::int64_t FuzzLimitAt(double reach, unsigned top, unsigned alpha) {
    const std::int64_t most = 3 * std::int64_t(top) * top;
    if (!FuzzHolds(reach, top, alpha, 0)) return -1;
    std::int64_t low = 0, high = most;  // holds at low
    while (low < high) {
        const std::int64_t mid = low + (high - low + 1) / 2;
        if (FuzzHolds(reach, top, alpha, double(mid)))
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

unsigned IntegerRoot(std::int64_t v) {
    auto r = std::int64_t(std::sqrt(double(v)));
    while (r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return unsigned(r);
}

}  // namespace

RecolourKernel::RecolourKernel(const RecolorSettings& settings, KernelLayout layout, std::optional<KeyColor> key) {
    CheckPairCount(settings);
    auto plan = std::make_shared<KernelPlan>();
    plan->Layout = layout;
    const int bits = layout.Bits;
    const unsigned top = bits == 16 ? 65535u : 255u, unit = bits == 16 ? 257u : 1u;
    const bool alpha = layout.Samples == 2 || layout.Samples == 4;
    plan->Exact = settings.Measure == MatchMeasure::Box;
    plan->Except = settings.Except;
    if (key) {
        plan->Keyed = true;
        plan->Key = {key->Red, key->Green, key->Blue};
    }
    if (!plan->Exact) plan->Matcher = std::make_shared<PairMatcher>(settings, bits);
    // As the matcher takes it: f in the samples' levels, or the OKLab distance x 100.
    const double reach = settings.Measure == MatchMeasure::Fuzz    ? settings.MeasureTolerance / 100.0 * top
                         : settings.Measure == MatchMeasure::Oklab ? settings.MeasureTolerance
                                                                   : 0;

    // Fuzz: how far a matching sample may lie from FROM's, at any opacity the layout has.
    unsigned fuzzReach = 0;
    if (settings.Measure == MatchMeasure::Fuzz) {
        std::int64_t most = -1;
        if (bits == 8) {
            plan->FuzzLimit.resize(256);
            for (unsigned a = 0; a < 256; ++a) {
                plan->FuzzLimit[a] = std::int32_t(FuzzLimitAt(reach, top, a));
                if (alpha || a == top) most = std::max<std::int64_t>(most, plan->FuzzLimit[a]);
            }
            fuzzReach = most < 0 ? 0 : IntegerRoot(most);
            if (alpha) {
                unsigned least = 1;
                while (least < 255 && plan->FuzzLimit[least] < 0) ++least;
                plan->AlphaLow = std::uint16_t(least);
            }
        } else {
            // dR^2 <= 3 (f^2 - da^2) top / alpha, and da <= f.
            const double spare = 2;
            if (!alpha)
                fuzzReach = unsigned(std::min(double(top), std::ceil(std::sqrt(3.0) * reach) + spare));
            else if (reach < top - 1)
                fuzzReach = unsigned(std::min(double(top), std::ceil(std::sqrt(3 * reach * reach * top / (top - reach))) + spare));
            else
                fuzzReach = top;
            if (alpha && reach < top - 1) plan->AlphaLow = std::uint16_t(std::max(1.0, std::floor(top - reach) - 1));
        }
    }
    for (std::size_t i = 0; i < settings.PairCount(); ++i) {
        const ColorPair pair = settings.Pair(i);
        KernelPair kp;
        kp.To = {std::uint16_t(ReplacementSample(pair.To.Red, bits)), std::uint16_t(ReplacementSample(pair.To.Green, bits)),
                 std::uint16_t(ReplacementSample(pair.To.Blue, bits))};
        kp.Transparent = pair.ToTransparent;
        const std::uint8_t from[3] = {pair.From.Red, pair.From.Green, pair.From.Blue};
        std::array<unsigned, 3> low{}, high{};
        switch (settings.Measure) {
            case MatchMeasure::Box:
                for (int c = 0; c < 3; ++c) {
                    const SampleRange range = MatchRange(from[c], settings.Tolerance, bits);
                    low[c] = range.Low;
                    high[c] = range.High;
                }
                break;
            case MatchMeasure::Fuzz:
                for (int c = 0; c < 3; ++c) {
                    const unsigned f = from[c] * unit;
                    low[c] = f > fuzzReach ? f - fuzzReach : 0;
                    high[c] = std::min(top, f + fuzzReach);
                }
                break;
            case MatchMeasure::Oklab: {
                const LevelBox box = OklabReachBox(pair.From, reach, top);
                low = box.Low;
                high = box.High;
                break;
            }
        }
        for (int c = 0; c < 3; ++c) {
            kp.Low[c] = std::uint16_t(low[c]);
            kp.Span[c] = std::uint16_t(high[c] - low[c]);
        }
        plan->Pairs.push_back(kp);
        plan->From8.push_back({from[0], from[1], from[2]});
    }
    plan->Measured8 = bits == 8 && !plan->Exact;
    plan->Fuzz16 = bits == 8 && settings.Measure == MatchMeasure::Fuzz && plan->FuzzLimit[255] < 65535;
    if (settings.Measure == MatchMeasure::Oklab && bits == 8) {
        plan->Linear.resize(256);
        for (unsigned v = 0; v < 256; ++v) plan->Linear[v] = float(LinearOfSrgb(v / 255.0));
        for (std::size_t i = 0; i < settings.PairCount(); ++i) {
            const ColorRGB f = settings.Pair(i).From;
            const OkLab lab = OkLabOf(f.Red / 255.0, f.Green / 255.0, f.Blue / 255.0);
            plan->Lab.push_back({float(lab.L), float(lab.A), float(lab.B)});
        }
        // Single precision is off by far less than this: a colour nearer the edge is asked of the
        // matcher, in double precision.
        const double margin = 0.01;
        const double in = std::max(0.0, reach - margin) / 100, out = (reach + margin) / 100;
        plan->SureIn = reach - margin < 0 ? -1.0f : float(in * in);
        plan->SureOut = float(out * out);
        std::string question = std::to_string(reach);
        for (std::size_t i = 0; i < settings.PairCount(); ++i) {
            const ColorRGB f = settings.Pair(i).From;
            question += ',' + std::to_string(f.Red) + ',' + std::to_string(f.Green) + ',' + std::to_string(f.Blue);
        }
        std::array<unsigned, 3> low{255, 255, 255}, high{0, 0, 0};
        for (const KernelPair& kp : plan->Pairs)
            for (int c = 0; c < 3; ++c) {
                low[c] = std::min<unsigned>(low[c], kp.Low[c]);
                high[c] = std::max<unsigned>(high[c], kp.Low[c] + kp.Span[c]);
            }
        std::size_t entries = 1;
        for (int c = 0; c < 3; ++c) {
            plan->AnswersLow[c] = std::int32_t(low[c]);
            entries *= high[c] - low[c] + 1;  // at most 2^24
        }
        plan->AnswersStrides = {std::int32_t((high[1] - low[1] + 1) * (high[2] - low[2] + 1)),
                                std::int32_t(high[2] - low[2] + 1)};
        for (int c = 0; c < 3; ++c) question += ';' + std::to_string(low[c]) + '-' + std::to_string(high[c]);
        std::shared_ptr<AnswerTable> table = AnswersFor(question, entries);
        plan->Answers = table->Bytes;
        plan->AnswersKept = std::move(table);
    }
    plan_ = std::move(plan);
}

std::uint64_t RecolourKernel::Run(void* pixels, std::size_t count, bool write) const {
    if (count == 0) return 0;
    return HWY_DYNAMIC_DISPATCH(RunKernel)(*plan_, pixels, count, write);
}

std::vector<std::string> KernelTargets() {
    std::vector<std::string> names;
    for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) names.emplace_back(hwy::TargetName(target));
    return names;
}

bool UseKernelTarget(const std::string& name) {
    if (name.empty()) {
        hwy::SetSupportedTargetsForTest(0);
        return true;
    }
    hwy::SetSupportedTargetsForTest(0);
    for (std::int64_t target : hwy::SupportedAndGeneratedTargets())
        if (name == hwy::TargetName(target)) {
            hwy::SetSupportedTargetsForTest(target);
            return true;
        }
    return false;
}

std::string KernelTarget() {
    const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
    return targets.empty() ? std::string() : std::string(hwy::TargetName(targets.front()));
}

}  // namespace vantrel

#endif  // HWY_ONCE
