#include "Recolor.h"

#include <array>
#include <cstring>
#include <type_traits>

#include "EditBitmap.h"
#include "MatchRule.h"
#include "Preview.h"

namespace vantrel {

namespace {

bool IsGray(ColorRGB c) { return c.Red == c.Green && c.Green == c.Blue; }

// The settings in the terms of samples of `bits` bits.
struct Rule {
    Rule(const RecolorSettings& s, int bits)
        : Red(MatchRange(s.From.Red, s.Tolerance, bits)), Green(MatchRange(s.From.Green, s.Tolerance, bits)),
          Blue(MatchRange(s.From.Blue, s.Tolerance, bits)), Gray(Red.Meet(Green).Meet(Blue)),
          To{ReplacementSample(s.To.Red, bits), ReplacementSample(s.To.Green, bits), ReplacementSample(s.To.Blue, bits)} {}
    SampleRange Red, Green, Blue;
    SampleRange Gray;  // a gray sample matches when it lies in all three ranges
    std::array<unsigned, 3> To;
};

KeyColor KeyFor(ColorRGB c, int bits) {
    return {std::uint16_t(ReplacementSample(c.Red, bits)), std::uint16_t(ReplacementSample(c.Green, bits)),
            std::uint16_t(ReplacementSample(c.Blue, bits))};
}

// Walks every pixel of a Gray, GrayAlpha, Rgb or Rgba picture of samples T (Samples per pixel),
// counting the matches and, when `Write`, replacing them.
template <typename T, int Samples, bool Write, typename R>
std::uint64_t Walk(R& raster, const Rule& rule) {
    constexpr bool colour = Samples >= 3;
    constexpr bool alpha = Samples == 2 || Samples == 4;
    const bool keyed = raster.Key.has_value();
    const KeyColor key = raster.Key.value_or(KeyColor{});
    const std::size_t count = std::size_t(raster.Width()) * std::size_t(raster.Height());
    using Stored = std::conditional_t<Write, T, const T>;  // counting writes nothing
    Stored* p = reinterpret_cast<Stored*>(raster.Bytes().data());
    std::uint64_t matches = 0;
    for (std::size_t i = 0; i < count; ++i, p += Samples) {
        if constexpr (alpha) {
            if (p[Samples - 1] == 0) continue;
        }
        if constexpr (colour) {
            if (!(rule.Red.Holds(p[0]) && rule.Green.Holds(p[1]) && rule.Blue.Holds(p[2]))) continue;
            if (keyed && p[0] == key.Red && p[1] == key.Green && p[2] == key.Blue) continue;
            ++matches;
            if constexpr (Write) {
                p[0] = T(rule.To[0]);
                p[1] = T(rule.To[1]);
                p[2] = T(rule.To[2]);
            }
        } else {
            if (!rule.Gray.Holds(p[0])) continue;
            if (keyed && p[0] == key.Red) continue;
            ++matches;
            if constexpr (Write) p[0] = T(rule.To[0]);
        }
    }
    return matches;
}

// RGB and RGBA with 8-bit samples, the layouts of most screenshots and of most pictures with
// transparency, without a key colour: no branch per pixel. A pixel whose alpha is 0 stays.
template <int Samples>
void EditColour8(Raster& raster, const Rule& rule) {
    const std::size_t count = std::size_t(raster.Width()) * std::size_t(raster.Height());
    std::uint8_t* p = raster.Bytes().data();
    const unsigned lowR = rule.Red.Low, spanR = rule.Red.High - rule.Red.Low;
    const unsigned lowG = rule.Green.Low, spanG = rule.Green.High - rule.Green.Low;
    const unsigned lowB = rule.Blue.Low, spanB = rule.Blue.High - rule.Blue.Low;
    const auto toR = std::uint8_t(rule.To[0]), toG = std::uint8_t(rule.To[1]), toB = std::uint8_t(rule.To[2]);
    for (std::size_t i = 0; i < count; ++i, p += Samples) {
        const unsigned inside = unsigned(unsigned(p[0]) - lowR <= spanR) & unsigned(unsigned(p[1]) - lowG <= spanG) &
                                unsigned(unsigned(p[2]) - lowB <= spanB) & unsigned(Samples == 3 || p[Samples - 1] != 0);
        const auto keep = std::uint8_t(inside - 1);  // all ones when the pixel stays as it is
        p[0] = std::uint8_t((p[0] & keep) | (toR & ~keep));
        p[1] = std::uint8_t((p[1] & keep) | (toG & ~keep));
        p[2] = std::uint8_t((p[2] & keep) | (toB & ~keep));
    }
}

bool EntryMatches(const PaletteEntry& e, const Rule& rule) {
    return e.Alpha != 0 && rule.Red.Holds(e.Red) && rule.Green.Holds(e.Green) && rule.Blue.Holds(e.Blue);
}

// Counts the matches of `raster` and, when `Write` (R then is a Raster, not a const one), replaces them.
template <bool Write, typename R>
std::uint64_t WalkRaster(R& raster, const RecolorSettings& settings) {
    const Rule rule(settings, raster.Bits());
    const bool wide = raster.Bits() == 16;
    switch (raster.Layout()) {
        case PixelLayout::Gray:
            return wide ? Walk<std::uint16_t, 1, Write>(raster, rule) : Walk<std::uint8_t, 1, Write>(raster, rule);
        case PixelLayout::GrayAlpha:
            return wide ? Walk<std::uint16_t, 2, Write>(raster, rule) : Walk<std::uint8_t, 2, Write>(raster, rule);
        case PixelLayout::Rgb:
            if constexpr (Write) {
                if (!wide && !raster.Key) {
                    EditColour8<3>(raster, rule);
                    return 0;
                }
            }
            return wide ? Walk<std::uint16_t, 3, Write>(raster, rule) : Walk<std::uint8_t, 3, Write>(raster, rule);
        case PixelLayout::Rgba:
            if constexpr (Write) {
                if (!wide) {
                    EditColour8<4>(raster, rule);
                    return 0;
                }
            }
            return wide ? Walk<std::uint16_t, 4, Write>(raster, rule) : Walk<std::uint8_t, 4, Write>(raster, rule);
        case PixelLayout::Indexed: {
            if constexpr (Write) {
                for (PaletteEntry& e : raster.Palette)
                    if (EntryMatches(e, rule)) {
                        e.Red = settings.To.Red;
                        e.Green = settings.To.Green;
                        e.Blue = settings.To.Blue;
                    }
                return 0;
            } else {
                std::array<std::uint64_t, 256> uses{};
                for (std::uint8_t index : raster.Bytes()) ++uses[index];
                std::uint64_t matches = 0;
                for (std::size_t i = 0; i < raster.Palette.size() && i < uses.size(); ++i)
                    if (EntryMatches(raster.Palette[i], rule)) matches += uses[i];
                return matches;
            }
        }
    }
    return 0;
}

std::uint64_t CountRaster(const Raster& raster, const RecolorSettings& settings) {
    return WalkRaster<false>(raster, settings);
}

// An 8-bit gray picture as an indexed one whose palette holds the gray levels it uses, in
// ascending order (the key level transparent).
Raster GrayToIndexed(const Raster& gray) {
    std::array<bool, 256> used{};
    for (std::uint8_t v : gray.Bytes()) used[v] = true;
    std::array<std::uint8_t, 256> indexOf{};
    Raster indexed = Raster::Uninitialized(PixelLayout::Indexed, 8, gray.Width(), gray.Height());
    for (unsigned v = 0; v < 256; ++v) {
        if (!used[v]) continue;
        indexOf[v] = std::uint8_t(indexed.Palette.size());
        const auto level = std::uint8_t(v);
        const bool transparent = gray.Key && gray.Key->Red == v;
        indexed.Palette.push_back({level, level, level, std::uint8_t(transparent ? 0 : 255)});
    }
    const std::span<const std::uint8_t> in = gray.Bytes();
    const std::span<std::uint8_t> out = indexed.Bytes();
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = indexOf[in[i]];
    return indexed;
}

// Copies every pixel of `from` into `to`, sample by sample through `map` (from's samples to to's).
template <typename Map>
Raster Converted(const Raster& from, PixelLayout layout, Map&& map) {
    Raster to = Raster::Uninitialized(layout, from.Bits(), from.Width(), from.Height());
    for (int y = 0; y < from.Height(); ++y)
        for (int x = 0; x < from.Width(); ++x) map(x, y, to);
    return to;
}

// A gray picture (with or without alpha) as a colour one, its key colour kept.
Raster GrayToColour(const Raster& gray) {
    const bool alpha = gray.Layout() == PixelLayout::GrayAlpha;
    Raster colour = Converted(gray, alpha ? PixelLayout::Rgba : PixelLayout::Rgb, [&](int x, int y, Raster& to) {
        const unsigned v = gray.Sample(x, y, 0);
        for (int s = 0; s < 3; ++s) to.SetSample(x, y, s, v);
        if (alpha) to.SetSample(x, y, 3, gray.Sample(x, y, 1));
    });
    colour.Key = gray.Key;
    return colour;
}

// A picture with a key colour as one with an alpha channel: opacity 0 for the key colour's pixels.
Raster KeyToAlpha(const Raster& keyed) {
    const bool gray = keyed.Layout() == PixelLayout::Gray;
    const int samples = gray ? 1 : 3;
    const unsigned opaque = keyed.Bits() == 16 ? 65535 : 255;
    const KeyColor key = *keyed.Key;
    return Converted(keyed, gray ? PixelLayout::GrayAlpha : PixelLayout::Rgba, [&](int x, int y, Raster& to) {
        const unsigned keyOf[3] = {key.Red, key.Green, key.Blue};
        bool isKey = true;
        for (int s = 0; s < samples; ++s) {
            const unsigned v = keyed.Sample(x, y, s);
            to.SetSample(x, y, s, v);
            isKey = isKey && v == keyOf[s];
        }
        to.SetSample(x, y, samples, isKey ? 0 : opaque);
    });
}

}  // namespace

void EditPicture(Image& image, const RecolorSettings& settings) {
    if (Bitmap24* bitmap = image.AsBitmap()) {
        EditBitmap(*bitmap, settings);
        return;
    }
    Raster& raster = *image.AsRaster();
    if (raster.Empty()) return;
    const bool gray = raster.Layout() == PixelLayout::Gray || raster.Layout() == PixelLayout::GrayAlpha;
    if (gray && !IsGray(settings.To)) {
        if (CountRaster(raster, settings) == 0) return;
        raster = raster.Layout() == PixelLayout::Gray && raster.Bits() == 8 ? GrayToIndexed(raster)
                                                                            : GrayToColour(raster);
    }
    // A replaced pixel in the key colour would vanish: the key becomes an alpha channel.
    if (raster.Key && *raster.Key == KeyFor(settings.To, raster.Bits())) {
        if (CountRaster(raster, settings) == 0) return;
        raster = KeyToAlpha(raster);
    }
    WalkRaster<true>(raster, settings);
}

std::uint64_t CountMatches(const Image& image, const RecolorSettings& settings) {
    if (const Bitmap24* bitmap = image.AsBitmap())
        return CountMatches(PixelRows{bitmap->TopRow(), bitmap->RowStep()}, bitmap->Width(), bitmap->Height(),
                            settings);
    return CountRaster(*image.AsRaster(), settings);
}

}  // namespace vantrel
