#include "EditBitmap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Kernel.h"

#if defined(__x86_64__)
#define VANTREL_PASS_X86_64 1
#include <immintrin.h>
#else
#define VANTREL_PASS_X86_64 0
#endif

namespace vantrel {

void EditBitmapReference(Bitmap24& bitmap, const RecolorSettings& settings) {
    if (bitmap.Empty()) return;
    const int t = settings.Tolerance;
    const std::size_t pairs = settings.PairCount();
    std::uint8_t* const top = bitmap.TopRow();
    const std::ptrdiff_t step = bitmap.RowStep();
    for (int y = 0; y < bitmap.Height(); ++y) {
        std::uint8_t* const row = top + std::ptrdiff_t(y) * step;
        for (int x = 0; x < bitmap.Width(); ++x) {
            std::uint8_t* p = row + 3 * std::ptrdiff_t(x);
            for (std::size_t k = 0; k < pairs; ++k) {
                const ColorPair pair = settings.Pair(k);
                if (std::abs(int(p[2]) - int(pair.From.Red)) > t) continue;
                if (std::abs(int(p[1]) - int(pair.From.Green)) > t) continue;
                if (std::abs(int(p[0]) - int(pair.From.Blue)) > t) continue;
                p[0] = pair.To.Blue;
                p[1] = pair.To.Green;
                p[2] = pair.To.Red;
                break;  // the first pair that matches decides
            }
        }
    }
}

namespace {

// The settings as bytes in a pixel's own order (blue, green, red). For the vector passes, the
// range a matching component lies in (From - Tolerance to From + Tolerance, cut to 0..255) and the
// TO colour, repeated over 96 bytes (32 pixels), from which each vector pass loads the
// register-sized windows it needs.
struct PassColours {
    explicit PassColours(const RecolorSettings& s) : PassColours(ColorPair{s.From, s.To}, s.Tolerance) {}
    PassColours(ColorPair pair, std::uint8_t tolerance)
        : From{pair.From.Blue, pair.From.Green, pair.From.Red}, To{pair.To.Blue, pair.To.Green, pair.To.Red},
          Tolerance(tolerance) {
        for (int i = 0; i < 96; ++i) {
            const int from = From[i % 3];
            LowBytes[i] = std::uint8_t(from > Tolerance ? from - Tolerance : 0);
            HighBytes[i] = std::uint8_t(from + Tolerance < 255 ? from + Tolerance : 255);
            ToBytes[i] = To[i % 3];
        }
    }
    std::uint8_t From[3];
    std::uint8_t To[3];
    std::uint8_t Tolerance;
    alignas(32) std::uint8_t LowBytes[96];
    alignas(32) std::uint8_t HighBytes[96];
    alignas(32) std::uint8_t ToBytes[96];
};

// The rows from the lowest address up: the first row and the distance between rows. Pixels are
// independent of one another, so the order does not change the result, and walking memory upwards
// lets the processor stream it (rows stored bottom-up are taken bottom row first).
struct RowOrder {
    std::uint8_t* First;
    std::size_t Stride;
};

RowOrder RowsUpward(Bitmap24& bitmap) {
    std::uint8_t* const top = bitmap.TopRow();
    const std::ptrdiff_t step = bitmap.RowStep();
    if (step >= 0) return {top, std::size_t(step)};
    return {top + std::ptrdiff_t(bitmap.Height() - 1) * step, std::size_t(-step)};
}

// Recolours `count` pixels from `p` on, with no branch per pixel. A component c lies within t of f
// when 0 <= c - f + t <= 2t, which unsigned arithmetic checks with one comparison.
inline void RecolorPixels(std::uint8_t* p, std::size_t count, const PassColours& c) {
    const unsigned t = c.Tolerance;
    for (std::size_t i = 0; i < count; ++i, p += 3) {
        const unsigned inside = unsigned(unsigned(p[0]) - c.From[0] + t <= 2 * t) &
                                unsigned(unsigned(p[1]) - c.From[1] + t <= 2 * t) &
                                unsigned(unsigned(p[2]) - c.From[2] + t <= 2 * t);
        const unsigned keep = inside - 1;  // all ones when the pixel stays as it is
        p[0] = std::uint8_t((p[0] & keep) | (c.To[0] & ~keep));
        p[1] = std::uint8_t((p[1] & keep) | (c.To[1] & ~keep));
        p[2] = std::uint8_t((p[2] & keep) | (c.To[2] & ~keep));
    }
}

void PassPortable(Bitmap24& bitmap, const PassColours& c) {
    const RowOrder rows = RowsUpward(bitmap);
    for (int y = 0; y < bitmap.Height(); ++y)
        RecolorPixels(rows.First + std::size_t(y) * rows.Stride, std::size_t(bitmap.Width()), c);
}

// Several pairs, in the order they are tried. The passes for several pairs read each pixel once and
// apply the pairs to it from the last to the first, each deciding on the pixel as it was read and
// overwriting what a later pair put there: the first pair that matches is the one that stays.
struct PairColours {
    explicit PairColours(const RecolorSettings& s) {
        CheckPairCount(s);
        Pairs.reserve(s.PairCount());
        for (std::size_t k = 0; k < s.PairCount(); ++k) Pairs.emplace_back(s.Pair(k), s.Tolerance);
    }
    std::vector<PassColours> Pairs;
};

// Recolours `count` pixels from `p` on with several pairs, with no branch per pixel.
inline void RecolorPixelsPairs(std::uint8_t* p, std::size_t count, const PairColours& pairs) {
    const PassColours* const first = pairs.Pairs.data();
    const std::size_t n = pairs.Pairs.size();
    for (std::size_t i = 0; i < count; ++i, p += 3) {
        const unsigned b = p[0], g = p[1], r = p[2];
        unsigned nb = b, ng = g, nr = r;
        for (std::size_t k = n; k-- > 0;) {
            const PassColours& c = first[k];
            const unsigned t = c.Tolerance;
            const unsigned inside = unsigned(b - c.From[0] + t <= 2 * t) & unsigned(g - c.From[1] + t <= 2 * t) &
                                    unsigned(r - c.From[2] + t <= 2 * t);
            const unsigned keep = inside - 1;
            nb = (nb & keep) | (c.To[0] & ~keep);
            ng = (ng & keep) | (c.To[1] & ~keep);
            nr = (nr & keep) | (c.To[2] & ~keep);
        }
        p[0] = std::uint8_t(nb);
        p[1] = std::uint8_t(ng);
        p[2] = std::uint8_t(nr);
    }
}

void PassPairsPortable(Bitmap24& bitmap, const PairColours& pairs) {
    const RowOrder rows = RowsUpward(bitmap);
    for (int y = 0; y < bitmap.Height(); ++y)
        RecolorPixelsPairs(rows.First + std::size_t(y) * rows.Stride, std::size_t(bitmap.Width()), pairs);
}

#if VANTREL_PASS_X86_64

// Byte tables for the vector passes. A block of 48 bytes holds 16 whole pixels in three 16-byte
// vectors; pixel j's component c is byte 3j + c of the block.
struct BlockTables {
    // Gather[k][c]: a shuffle that puts component c of each pixel whose component lies in vector k
    // at that pixel's index; the other bytes become 0.
    alignas(16) std::uint8_t Gather[3][3][16];
    // Spread[k]: a shuffle that gives each byte of vector k the byte of its pixel's index.
    alignas(16) std::uint8_t Spread[3][16];
    // Lead[k]: 0xFF at the first byte (blue) of each pixel in vector k.
    alignas(16) std::uint8_t Lead[3][16];
};

constexpr BlockTables MakeBlockTables() {
    BlockTables tables{};
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 16; ++j)
            for (int c = 0; c < 3; ++c) {
                const int byte = 3 * j + c - 16 * k;
                tables.Gather[k][c][j] = std::uint8_t(byte >= 0 && byte < 16 ? byte : 0x80);
            }
        for (int i = 0; i < 16; ++i) {
            tables.Spread[k][i] = std::uint8_t((16 * k + i) / 3);
            tables.Lead[k][i] = (16 * k + i) % 3 == 0 ? 0xFF : 0;
        }
    }
    return tables;
}

constexpr BlockTables kBlock = MakeBlockTables();

inline __m128i Load16(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Per byte, 0 when v lies within low..high, and not 0 otherwise.
inline __m128i Excess(__m128i v, __m128i low, __m128i high) {
    return _mm_or_si128(_mm_subs_epu8(low, v), _mm_subs_epu8(v, high));
}

// The 32 bytes next:x moved N bytes down (towards x[0]), and x:prev moved N bytes up; the low
// 16 bytes of the result are kept.
template <int N>
inline __m128i ShiftDown(__m128i x, __m128i next) {
    return _mm_or_si128(_mm_srli_si128(x, N), _mm_slli_si128(next, 16 - N));
}
template <int N>
inline __m128i ShiftUp(__m128i x, __m128i prev) {
    return _mm_or_si128(_mm_slli_si128(x, N), _mm_srli_si128(prev, 16 - N));
}

// SSE2, 16 pixels at a time. The excesses of a pixel's three bytes are ORed into its first byte
// by shifting the block down by one and two bytes, then copied back over the pixel by shifting up.
void PassSse2(Bitmap24& bitmap, const PassColours& c) {
    const __m128i zero = _mm_setzero_si128();
    __m128i low[3], high[3], to[3], lead[3];
    for (int k = 0; k < 3; ++k) {
        low[k] = Load16(c.LowBytes + 16 * k);
        high[k] = Load16(c.HighBytes + 16 * k);
        to[k] = Load16(c.ToBytes + 16 * k);
        lead[k] = Load16(kBlock.Lead[k]);
    }
    const std::size_t width = std::size_t(bitmap.Width()), blocks = width / 16;
    const RowOrder rows = RowsUpward(bitmap);
    for (int y = 0; y < bitmap.Height(); ++y) {
        std::uint8_t* p = rows.First + std::size_t(y) * rows.Stride;
        for (std::size_t b = 0; b < blocks; ++b, p += 48) {
            __m128i v[3], e[3], first[3];
            for (int k = 0; k < 3; ++k) e[k] = Excess(v[k] = Load16(p + 16 * k), low[k], high[k]);
            for (int k = 0; k < 3; ++k) {
                const __m128i next = k < 2 ? e[k + 1] : zero;
                first[k] = _mm_and_si128(
                    _mm_or_si128(e[k], _mm_or_si128(ShiftDown<1>(e[k], next), ShiftDown<2>(e[k], next))), lead[k]);
            }
            for (int k = 0; k < 3; ++k) {
                const __m128i prev = k > 0 ? first[k - 1] : zero;
                const __m128i excess =
                    _mm_or_si128(first[k], _mm_or_si128(ShiftUp<1>(first[k], prev), ShiftUp<2>(first[k], prev)));
                const __m128i match = _mm_cmpeq_epi8(excess, zero);
                Store16(p + 16 * k, _mm_or_si128(_mm_and_si128(match, to[k]), _mm_andnot_si128(match, v[k])));
            }
        }
        RecolorPixels(p, width - 16 * blocks, c);
    }
}

// SSSE3, 16 pixels at a time: nine shuffles gather the excesses of each pixel's components into one
// byte per pixel, three more spread the pixel's verdict back over its bytes.
[[gnu::target("ssse3")]] void PassSsse3(Bitmap24& bitmap, const PassColours& c) {
    const __m128i zero = _mm_setzero_si128();
    __m128i low[3], high[3], to[3], gather[3][3], spread[3];
    for (int k = 0; k < 3; ++k) {
        low[k] = Load16(c.LowBytes + 16 * k);
        high[k] = Load16(c.HighBytes + 16 * k);
        to[k] = Load16(c.ToBytes + 16 * k);
        spread[k] = Load16(kBlock.Spread[k]);
        for (int ch = 0; ch < 3; ++ch) gather[k][ch] = Load16(kBlock.Gather[k][ch]);
    }
    const std::size_t width = std::size_t(bitmap.Width()), blocks = width / 16;
    const RowOrder rows = RowsUpward(bitmap);
    for (int y = 0; y < bitmap.Height(); ++y) {
        std::uint8_t* p = rows.First + std::size_t(y) * rows.Stride;
        for (std::size_t b = 0; b < blocks; ++b, p += 48) {
            __m128i v[3], excess = zero;
            for (int k = 0; k < 3; ++k) {
                const __m128i e = Excess(v[k] = Load16(p + 16 * k), low[k], high[k]);
                for (int ch = 0; ch < 3; ++ch) excess = _mm_or_si128(excess, _mm_shuffle_epi8(e, gather[k][ch]));
            }
            const __m128i match = _mm_cmpeq_epi8(excess, zero);  // one byte per pixel
            for (int k = 0; k < 3; ++k) {
                const __m128i m = _mm_shuffle_epi8(match, spread[k]);
                Store16(p + 16 * k, _mm_or_si128(_mm_and_si128(m, to[k]), _mm_andnot_si128(m, v[k])));
            }
        }
        RecolorPixels(p, width - 16 * blocks, c);
    }
}

// AVX2, 32 pixels (three 32-byte vectors) at a time. Shuffles stay within 16-byte lanes, so the
// excesses are regrouped so that lane 0 holds the first 16 pixels' 48 bytes and lane 1 the next
// 16's; the SSSE3 shuffles then work on both lanes at once, and the verdicts are regrouped back.
[[gnu::target("avx2")]] void PassAvx2(Bitmap24& bitmap, const PassColours& c) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i low[3], high[3], to[3], gather[3][3], spread[3];
    for (int k = 0; k < 3; ++k) {
        low[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.LowBytes + 32 * k));
        high[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.HighBytes + 32 * k));
        to[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.ToBytes + 32 * k));
        spread[k] = _mm256_broadcastsi128_si256(Load16(kBlock.Spread[k]));
        for (int ch = 0; ch < 3; ++ch) gather[k][ch] = _mm256_broadcastsi128_si256(Load16(kBlock.Gather[k][ch]));
    }
    const std::size_t width = std::size_t(bitmap.Width()), blocks = width / 32;
    const RowOrder rows = RowsUpward(bitmap);
    for (int y = 0; y < bitmap.Height(); ++y) {
        std::uint8_t* p = rows.First + std::size_t(y) * rows.Stride;
        for (std::size_t b = 0; b < blocks; ++b, p += 96) {
            __m256i v[3], e[3];
            for (int k = 0; k < 3; ++k) {
                v[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
                e[k] = _mm256_or_si256(_mm256_subs_epu8(low[k], v[k]), _mm256_subs_epu8(v[k], high[k]));
            }
            // Bytes 0-15 | 48-63, 16-31 | 64-79, 32-47 | 80-95.
            const __m256i lanes[3] = {_mm256_blend_epi32(e[0], e[1], 0xF0), _mm256_permute2x128_si256(e[0], e[2], 0x21),
                                      _mm256_blend_epi32(e[1], e[2], 0xF0)};
            __m256i excess = zero;
            for (int k = 0; k < 3; ++k)
                for (int ch = 0; ch < 3; ++ch)
                    excess = _mm256_or_si256(excess, _mm256_shuffle_epi8(lanes[k], gather[k][ch]));
            const __m256i match = _mm256_cmpeq_epi8(excess, zero);  // pixels 0-15 | 16-31
            const __m256i m0 = _mm256_shuffle_epi8(match, spread[0]);
            const __m256i m1 = _mm256_shuffle_epi8(match, spread[1]);
            const __m256i m2 = _mm256_shuffle_epi8(match, spread[2]);
            // Back to bytes 0-31, 32-63, 64-95.
            const __m256i m[3] = {_mm256_permute2x128_si256(m0, m1, 0x20), _mm256_blend_epi32(m2, m0, 0xF0),
                                  _mm256_permute2x128_si256(m1, m2, 0x31)};
            for (int k = 0; k < 3; ++k)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32 * k), _mm256_blendv_epi8(v[k], to[k], m[k]));
        }
        RecolorPixels(p, width - 32 * blocks, c);
    }
}

// Bit b of word k set when bit 64k + b of a 192-bit comparison mask is a pixel's first byte.
constexpr std::uint64_t FirstByteBits(int k) {
    std::uint64_t bits = 0;
    for (int b = 0; b < 64; ++b)
        if ((64 * k + b) % 3 == 0) bits |= std::uint64_t(1) << b;
    return bits;
}

// AVX-512, 64 pixels (three 64-byte registers) at a time. The byte comparisons give 192 mask bits,
// three per pixel, and a pixel matches when its three bits are set, which plain integer shifts
// find. The row's last pixels go 16 at a time through the low 48 bytes of a register with masked
// loads and stores, which never touch a byte outside the row's pixels. (Taking whole rows that way
// is slower: each load would overlap the 64 bytes of the masked store before it, and wait for it.)
[[gnu::target("avx512f,avx512bw")]] void PassAvx512(Bitmap24& bitmap, const PassColours& c) {
    constexpr std::uint64_t kFirst[3] = {FirstByteBits(0), FirstByteBits(1), FirstByteBits(2)};
    constexpr std::uint64_t kBlockBytes = (std::uint64_t(1) << 48) - 1;
    __m512i low[3], high[3], to[3];
    for (int k = 0; k < 3; ++k) {  // byte 64k is component k of its pixel
        low[k] = _mm512_loadu_si512(c.LowBytes + k);
        high[k] = _mm512_loadu_si512(c.HighBytes + k);
        to[k] = _mm512_loadu_si512(c.ToBytes + k);
    }
    const std::size_t rowBytes = 3 * std::size_t(bitmap.Width());
    const RowOrder rows = RowsUpward(bitmap);
    for (int y = 0; y < bitmap.Height(); ++y) {
        std::uint8_t* const row = rows.First + std::size_t(y) * rows.Stride;
        std::size_t i = 0;
        for (; rowBytes - i >= 192; i += 192) {
            __m512i v[3];
            std::uint64_t within[3], first[3];
            for (int k = 0; k < 3; ++k) {
                v[k] = _mm512_loadu_si512(row + i + 64 * k);
                within[k] = _cvtmask64_u64(
                    _mm512_mask_cmple_epu8_mask(_mm512_cmpge_epu8_mask(v[k], low[k]), v[k], high[k]));
            }
            for (int k = 0; k < 3; ++k) {
                const std::uint64_t next = k < 2 ? within[k + 1] : 0;
                first[k] = within[k] & ((within[k] >> 1) | (next << 63)) & ((within[k] >> 2) | (next << 62)) & kFirst[k];
            }
            for (int k = 0; k < 3; ++k) {
                const std::uint64_t prev = k > 0 ? first[k - 1] : 0;
                const std::uint64_t all = first[k] | (first[k] << 1) | (prev >> 63) | (first[k] << 2) | (prev >> 62);
                _mm512_storeu_si512(row + i + 64 * k, _mm512_mask_blend_epi8(_cvtu64_mask64(all), v[k], to[k]));
            }
        }
        for (; i < rowBytes; i += 48) {
            const std::size_t left = rowBytes - i;
            const __mmask64 bytes = left >= 48 ? kBlockBytes : (std::uint64_t(1) << left) - 1;
            const __m512i v = _mm512_maskz_loadu_epi8(bytes, row + i);
            const std::uint64_t within =
                _cvtmask64_u64(_mm512_mask_cmple_epu8_mask(_mm512_mask_cmpge_epu8_mask(bytes, v, low[0]), v, high[0]));
            const std::uint64_t first = within & (within >> 1) & (within >> 2) & kFirst[0];
            _mm512_mask_storeu_epi8(row + i, _cvtu64_mask64(first | (first << 1) | (first << 2)), to[0]);
        }
    }
}

// SSE2 for several pairs: each block is read once, decided on as the single-pair SSE2 pass decides,
// once per pair, and written once. (The passes with byte shuffles widen the pixels instead; below.)

void PassPairsSse2(Bitmap24& bitmap, const PairColours& pairs) {
    const __m128i zero = _mm_setzero_si128();
    __m128i lead[3];
    for (int k = 0; k < 3; ++k) lead[k] = Load16(kBlock.Lead[k]);
    const std::size_t width = std::size_t(bitmap.Width()), blocks = width / 16;
    const RowOrder rows = RowsUpward(bitmap);
    for (int y = 0; y < bitmap.Height(); ++y) {
        std::uint8_t* p = rows.First + std::size_t(y) * rows.Stride;
        for (std::size_t b = 0; b < blocks; ++b, p += 48) {
            __m128i v[3], out[3];
            for (int k = 0; k < 3; ++k) out[k] = v[k] = Load16(p + 16 * k);
            for (std::size_t n = pairs.Pairs.size(); n-- > 0;) {
                const PassColours& c = pairs.Pairs[n];
                __m128i e[3], first[3];
                for (int k = 0; k < 3; ++k)
                    e[k] = Excess(v[k], Load16(c.LowBytes + 16 * k), Load16(c.HighBytes + 16 * k));
                for (int k = 0; k < 3; ++k) {
                    const __m128i next = k < 2 ? e[k + 1] : zero;
                    first[k] = _mm_and_si128(
                        _mm_or_si128(e[k], _mm_or_si128(ShiftDown<1>(e[k], next), ShiftDown<2>(e[k], next))), lead[k]);
                }
                for (int k = 0; k < 3; ++k) {
                    const __m128i prev = k > 0 ? first[k - 1] : zero;
                    const __m128i excess =
                        _mm_or_si128(first[k], _mm_or_si128(ShiftUp<1>(first[k], prev), ShiftUp<2>(first[k], prev)));
                    const __m128i match = _mm_cmpeq_epi8(excess, zero);
                    out[k] = _mm_or_si128(_mm_and_si128(match, Load16(c.ToBytes + 16 * k)),
                                          _mm_andnot_si128(match, out[k]));
                }
            }
            for (int k = 0; k < 3; ++k) Store16(p + 16 * k, out[k]);
        }
        RecolorPixelsPairs(p, width - 16 * blocks, pairs);
    }
}

// Tables for the SSSE3, AVX2 and AVX-512 passes for several pairs, which widen each pixel to 4
// bytes (its three, then a 0) so that one 32-bit comparison decides it. For AVX-512 a 64-pixel
// block in three registers (48 words of 32 bits) is four groups of 16 pixels; group g is words 12g
// to 12g + 11. The byte shuffles work within 16-byte lanes and serve SSSE3 and AVX2 too.
struct WideTables {
    // Word j of lane i of group g: block word 12g + 3i + min(j, 2), as an index into the two
    // registers that hold it (the first taken from the group's first register).
    alignas(64) std::uint32_t Gather[4][16];
    // A byte shuffle that widens the 12 pixel bytes at the start of each lane to 4 pixels of 4
    // bytes, and one that narrows them back.
    alignas(64) std::uint8_t Widen[64];
    alignas(64) std::uint8_t Narrow[64];
    // Word w of output register r: the narrowed group word it comes from, as an index into the two
    // groups that hold it.
    alignas(64) std::uint32_t Scatter[3][16];
};

constexpr WideTables MakeWideTables() {
    WideTables t{};
    const int firstRegister[4] = {0, 0, 1, 2};  // the register that holds each group's first word
    for (int g = 0; g < 4; ++g)
        for (int w = 0; w < 16; ++w) {
            const int i = w / 4, j = w % 4;
            t.Gather[g][w] = std::uint32_t(12 * g + 3 * i + (j < 2 ? j : 2) - 16 * firstRegister[g]);
        }
    for (int b = 0; b < 64; ++b) {
        const int i = b % 16;
        t.Widen[b] = std::uint8_t(i % 4 == 3 ? 0x80 : 3 * (i / 4) + i % 4);
        t.Narrow[b] = std::uint8_t(i < 12 ? 4 * (i / 3) + i % 3 : 0x80);
    }
    // A narrowed group keeps its words 3i to 3i + 2 at words 4i to 4i + 2; output register r
    // draws on groups r and r + 1.
    for (int r = 0; r < 3; ++r)
        for (int w = 0; w < 16; ++w) {
            const int word = 16 * r + w, g = word / 12, q = word % 12;
            t.Scatter[r][w] = std::uint32_t(16 * (g - r) + 4 * (q / 3) + q % 3);
        }
    return t;
}

constexpr WideTables kWide = MakeWideTables();

// A pair's colours repeated over the 4 bytes of a widened pixel: the lowest matching value of each
// component and the width of the range (a widened pixel's fourth byte, 0, always lies within 0 +
// 255), and the TO colour.
struct WidePair {
    std::uint32_t Low, Range, To;
};

std::vector<WidePair> WidePairs(const PairColours& pairs) {
    std::vector<WidePair> wide;
    wide.reserve(pairs.Pairs.size());
    for (const PassColours& c : pairs.Pairs) {
        std::uint32_t low = 0, range = 0xFF000000u, to = 0;
        for (int k = 0; k < 3; ++k) {
            low |= std::uint32_t(c.LowBytes[k]) << (8 * k);
            range |= std::uint32_t(c.HighBytes[k] - c.LowBytes[k]) << (8 * k);
            to |= std::uint32_t(c.To[k]) << (8 * k);
        }
        wide.push_back({low, range, to});
    }
    return wide;
}

// SSSE3 for several pairs, as the AVX2 and AVX-512 passes below do it: a block of 16 pixels (three
// registers) is widened once into four groups of 4 pixels of 4 bytes (group g is bytes 12g to
// 12g + 11), each pair costs one 32-bit comparison and one selection a group, and the groups are
// narrowed back once.
[[gnu::target("ssse3")]] void PassPairsSsse3(Bitmap24& bitmap, const PairColours& pairs) {
    const __m128i widen = Load16(kWide.Widen), narrow = Load16(kWide.Narrow), zero = _mm_setzero_si128();
    const std::vector<WidePair> wide = WidePairs(pairs);
    const std::size_t width = std::size_t(bitmap.Width()), blocks = width / 16;
    const RowOrder rows = RowsUpward(bitmap);
    for (int y = 0; y < bitmap.Height(); ++y) {
        std::uint8_t* p = rows.First + std::size_t(y) * rows.Stride;
        for (std::size_t b = 0; b < blocks; ++b, p += 48) {
            const __m128i r0 = Load16(p), r1 = Load16(p + 16), r2 = Load16(p + 32);
            const __m128i x[4] = {_mm_shuffle_epi8(r0, widen), _mm_shuffle_epi8(_mm_alignr_epi8(r1, r0, 12), widen),
                                  _mm_shuffle_epi8(_mm_alignr_epi8(r2, r1, 8), widen),
                                  _mm_shuffle_epi8(_mm_srli_si128(r2, 4), widen)};
            __m128i out[4] = {x[0], x[1], x[2], x[3]};
            for (std::size_t k = wide.size(); k-- > 0;) {
                const __m128i low = _mm_set1_epi32(int(wide[k].Low)), range = _mm_set1_epi32(int(wide[k].Range)),
                              to = _mm_set1_epi32(int(wide[k].To));
                for (int g = 0; g < 4; ++g) {
                    const __m128i m = _mm_cmpeq_epi32(_mm_subs_epu8(_mm_sub_epi8(x[g], low), range), zero);
                    out[g] = _mm_or_si128(_mm_and_si128(m, to), _mm_andnot_si128(m, out[g]));
                }
            }
            __m128i c[4];
            for (int g = 0; g < 4; ++g) c[g] = _mm_shuffle_epi8(out[g], narrow);  // 12 bytes, then zeros
            Store16(p, _mm_or_si128(c[0], _mm_slli_si128(c[1], 12)));
            Store16(p + 16, _mm_or_si128(_mm_srli_si128(c[1], 4), _mm_slli_si128(c[2], 8)));
            Store16(p + 32, _mm_or_si128(_mm_srli_si128(c[2], 8), _mm_slli_si128(c[3], 4)));
        }
        RecolorPixelsPairs(p, width - 16 * blocks, pairs);
    }
}

// AVX2 for several pairs, as the AVX-512 pass below does it: a block of 32 pixels (three registers,
// 24 words of 32 bits) is widened once into four groups of 8 pixels of 4 bytes (group g is words
// 6g to 6g + 5), each pair costs one 32-bit comparison and one blend a group, and the groups are
// narrowed back once.
[[gnu::target("avx2")]] void PassPairsAvx2(Bitmap24& bitmap, const PairColours& pairs) {
    alignas(32) static constexpr std::int32_t kGather[4][8] = {
        {0, 1, 2, 2, 3, 4, 5, 5}, {6, 7, 0, 0, 1, 2, 3, 3}, {4, 5, 6, 6, 7, 0, 1, 1}, {2, 3, 4, 4, 5, 6, 7, 7}};
    alignas(32) static constexpr std::int32_t kScatter[4][8] = {
        {0, 1, 2, 4, 5, 6, 0, 0}, {2, 4, 5, 6, 0, 0, 0, 1}, {5, 6, 0, 0, 0, 1, 2, 4}, {0, 0, 0, 1, 2, 4, 5, 6}};
    const auto load = [](const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); };
    __m256i gather[4], scatter[4];
    for (int g = 0; g < 4; ++g) {
        gather[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(kGather[g]));
        scatter[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(kScatter[g]));
    }
    const __m256i widen = _mm256_broadcastsi128_si256(load(kWide.Widen));
    const __m256i narrow = _mm256_broadcastsi128_si256(load(kWide.Narrow));
    const std::vector<WidePair> wide = WidePairs(pairs);
    const std::size_t width = std::size_t(bitmap.Width()), blocks = width / 32;
    const RowOrder rows = RowsUpward(bitmap);
    for (int y = 0; y < bitmap.Height(); ++y) {
        std::uint8_t* p = rows.First + std::size_t(y) * rows.Stride;
        for (std::size_t b = 0; b < blocks; ++b, p += 96) {
            const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
            const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
            const __m256i x[4] = {
                _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(r0, gather[0]), widen),
                _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(_mm256_blend_epi32(r1, r0, 0xC0), gather[1]), widen),
                _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(_mm256_blend_epi32(r1, r2, 0x03), gather[2]), widen),
                _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(r2, gather[3]), widen)};
            __m256i out[4] = {x[0], x[1], x[2], x[3]};
            for (std::size_t k = wide.size(); k-- > 0;) {
                const __m256i low = _mm256_set1_epi32(int(wide[k].Low)), range = _mm256_set1_epi32(int(wide[k].Range)),
                              to = _mm256_set1_epi32(int(wide[k].To));
                for (int g = 0; g < 4; ++g) {
                    const __m256i excess = _mm256_subs_epu8(_mm256_sub_epi8(x[g], low), range);
                    out[g] = _mm256_blendv_epi8(out[g], to, _mm256_cmpeq_epi32(excess, _mm256_setzero_si256()));
                }
            }
            __m256i c[4];
            for (int g = 0; g < 4; ++g)
                c[g] = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(out[g], narrow), scatter[g]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_blend_epi32(c[0], c[1], 0xC0));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), _mm256_blend_epi32(c[1], c[2], 0xF0));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 64), _mm256_blend_epi32(c[2], c[3], 0xFC));
        }
        RecolorPixelsPairs(p, width - 32 * blocks, pairs);
    }
}

// The groups of widened pixels `x` with the pairs applied from the last to the first. A byte
// v lies within low..low + range when v - low, taken modulo 256, is at most range.
template <int Groups>
[[gnu::target("avx512f,avx512bw")]] inline void ApplyWidePairs(const __m512i (&x)[Groups], __m512i (&out)[Groups],
                                                               const WidePair* pairs, std::size_t n) {
    for (int g = 0; g < Groups; ++g) out[g] = x[g];
    for (std::size_t k = n; k-- > 0;) {
        const __m512i low = _mm512_set1_epi32(int(pairs[k].Low)), range = _mm512_set1_epi32(int(pairs[k].Range)),
                      to = _mm512_set1_epi32(int(pairs[k].To));
        for (int g = 0; g < Groups; ++g) {
            const __m512i excess = _mm512_subs_epu8(_mm512_sub_epi8(x[g], low), range);
            out[g] = _mm512_mask_mov_epi32(out[g], _mm512_testn_epi32_mask(excess, excess), to);
        }
    }
}

// _mm512_permutexvar_epi32, which GCC 12's header writes with an undefined value it then warns
// about.
[[gnu::target("avx512f")]] inline __m512i PermuteWords(__m512i index, __m512i v) {
    return _mm512_maskz_permutexvar_epi32(__mmask16(0xFFFF), index, v);
}

// AVX-512 for several pairs: each block of 64 pixels is widened once, every pair then costs four
// 32-bit comparisons and four masked moves, and the block is narrowed back once. The row's last
// pixels go 16 at a time through the low 48 bytes of a register with masked loads and stores.
[[gnu::target("avx512f,avx512bw")]] void PassPairsAvx512(Bitmap24& bitmap, const PairColours& pairs) {
    constexpr std::uint64_t kBlockBytes = (std::uint64_t(1) << 48) - 1;
    const std::vector<WidePair> wide = WidePairs(pairs);
    const WidePair* const pw = wide.data();
    const std::size_t n = wide.size();
    const __m512i widen = _mm512_load_si512(kWide.Widen), narrow = _mm512_load_si512(kWide.Narrow);
    __m512i gather[4], scatter[3];
    for (int g = 0; g < 4; ++g) gather[g] = _mm512_load_si512(kWide.Gather[g]);
    for (int r = 0; r < 3; ++r) scatter[r] = _mm512_load_si512(kWide.Scatter[r]);
    const std::size_t rowBytes = 3 * std::size_t(bitmap.Width());
    const RowOrder rows = RowsUpward(bitmap);
    for (int y = 0; y < bitmap.Height(); ++y) {
        std::uint8_t* const row = rows.First + std::size_t(y) * rows.Stride;
        std::size_t i = 0;
        for (; rowBytes - i >= 192; i += 192) {
            const __m512i r0 = _mm512_loadu_si512(row + i), r1 = _mm512_loadu_si512(row + i + 64),
                          r2 = _mm512_loadu_si512(row + i + 128);
            const __m512i x[4] = {_mm512_shuffle_epi8(PermuteWords(gather[0], r0), widen),
                                  _mm512_shuffle_epi8(_mm512_permutex2var_epi32(r0, gather[1], r1), widen),
                                  _mm512_shuffle_epi8(_mm512_permutex2var_epi32(r1, gather[2], r2), widen),
                                  _mm512_shuffle_epi8(PermuteWords(gather[3], r2), widen)};
            __m512i c[4];
            ApplyWidePairs(x, c, pw, n);
            for (int k = 0; k < 4; ++k) c[k] = _mm512_shuffle_epi8(c[k], narrow);
            _mm512_storeu_si512(row + i, _mm512_permutex2var_epi32(c[0], scatter[0], c[1]));
            _mm512_storeu_si512(row + i + 64, _mm512_permutex2var_epi32(c[1], scatter[1], c[2]));
            _mm512_storeu_si512(row + i + 128, _mm512_permutex2var_epi32(c[2], scatter[2], c[3]));
        }
        for (; i < rowBytes; i += 48) {
            const std::size_t left = rowBytes - i;
            const __mmask64 bytes = left >= 48 ? kBlockBytes : (std::uint64_t(1) << left) - 1;
            const __m512i v = _mm512_maskz_loadu_epi8(bytes, row + i);
            const __m512i x[1] = {_mm512_shuffle_epi8(PermuteWords(gather[0], v), widen)};
            __m512i out[1];
            ApplyWidePairs(x, out, pw, n);
            const __m512i c = _mm512_shuffle_epi8(out[0], narrow);
            // Words 0 to 11 of group 0 go where the first output register's do.
            _mm512_mask_storeu_epi8(row + i, bytes, PermuteWords(scatter[0], c));
        }
    }
}

#endif  // VANTREL_PASS_X86_64

}  // namespace

const char* PassVariantName(PassVariant variant) {
    switch (variant) {
        case PassVariant::Portable: return "Portable";
        case PassVariant::Sse2: return "Sse2";
        case PassVariant::Ssse3: return "Ssse3";
        case PassVariant::Avx2: return "Avx2";
        case PassVariant::Avx512: return "Avx512";
        case PassVariant::Kernel: return "Kernel";
    }
    return "?";
}

bool PassVariantRuns(PassVariant variant) {
    switch (variant) {
        case PassVariant::Portable:
        case PassVariant::Kernel: return true;
#if VANTREL_PASS_X86_64
        case PassVariant::Sse2: return true;
        case PassVariant::Ssse3: return __builtin_cpu_supports("ssse3");
        case PassVariant::Avx2: return __builtin_cpu_supports("avx2");
        case PassVariant::Avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
        case PassVariant::Sse2:
        case PassVariant::Ssse3:
        case PassVariant::Avx2:
        case PassVariant::Avx512: return false;
#endif
    }
    return false;
}

PassVariant BestPassVariant(bool severalPairs) {
    static const PassVariant hand = [] {
        for (PassVariant v : {PassVariant::Avx512, PassVariant::Avx2, PassVariant::Ssse3, PassVariant::Sse2})
            if (PassVariantRuns(v)) return v;
        return PassVariant::Portable;
    }();
    // Measured against each other (README): the kernel is the faster with AVX-512 and AVX2, and
    // with SSSE3 for several pairs; the hand-written SSSE3 pass is the faster for one pair. A
    // processor with SSE2 alone would run the kernel without vectors. Elsewhere (arm64) the kernel
    // is the only one with vectors.
    switch (hand) {
        case PassVariant::Avx512:
        case PassVariant::Avx2:
        case PassVariant::Portable: return PassVariant::Kernel;
        case PassVariant::Ssse3: return severalPairs ? PassVariant::Kernel : PassVariant::Ssse3;
        default: return hand;
    }
}

// The kernel (Kernel.h) over every row, in one run when the rows lie end to end.
void PassKernel(Bitmap24& bitmap, const RecolorSettings& settings) {
    const RecolourKernel kernel(settings, KernelLayout{8, 3, true});
    const RowOrder rows = RowsUpward(bitmap);
    const std::size_t width = std::size_t(bitmap.Width());
    if (rows.Stride == 3 * width) {
        kernel.Run(rows.First, width * std::size_t(bitmap.Height()), true);
        return;
    }
    for (int y = 0; y < bitmap.Height(); ++y) kernel.Run(rows.First + std::size_t(y) * rows.Stride, width, true);
}

bool EditBitmapWith(PassVariant variant, Bitmap24& bitmap, const RecolorSettings& settings) {
    if (!PassVariantRuns(variant)) return false;
    if (bitmap.Empty()) return true;
    if (!IsBoxRule(settings) || variant == PassVariant::Kernel) {
        PassKernel(bitmap, settings);
        return true;
    }
    if (!settings.MorePairs.empty()) {
        const PairColours pairs(settings);
        switch (variant) {
            case PassVariant::Portable: PassPairsPortable(bitmap, pairs); break;
#if VANTREL_PASS_X86_64
            case PassVariant::Sse2: PassPairsSse2(bitmap, pairs); break;
            case PassVariant::Ssse3: PassPairsSsse3(bitmap, pairs); break;
            case PassVariant::Avx2: PassPairsAvx2(bitmap, pairs); break;
            case PassVariant::Avx512: PassPairsAvx512(bitmap, pairs); break;
#endif
            default: break;
        }
        return true;
    }
    const PassColours colours(settings);
    switch (variant) {
        case PassVariant::Portable: PassPortable(bitmap, colours); break;
#if VANTREL_PASS_X86_64
        case PassVariant::Sse2: PassSse2(bitmap, colours); break;
        case PassVariant::Ssse3: PassSsse3(bitmap, colours); break;
        case PassVariant::Avx2: PassAvx2(bitmap, colours); break;
        case PassVariant::Avx512: PassAvx512(bitmap, colours); break;
#endif
        default: break;
    }
    return true;
}

void EditBitmap(Bitmap24& bitmap, const RecolorSettings& settings) {
    EditBitmapWith(BestPassVariant(!settings.MorePairs.empty()), bitmap, settings);
}

}  // namespace vantrel
