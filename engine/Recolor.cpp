#include "Recolor.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <cstring>
#include <type_traits>
#include <vector>

#include "EditBitmap.h"
#include "Error.h"
#include "Kernel.h"
#include "MatchRule.h"
#include "Preview.h"
#include "SoftEdges.h"

namespace vantrel {

namespace {

bool IsGray(ColorRGB c) { return c.Red == c.Green && c.Green == c.Blue; }

// One pair of the settings in the terms of samples of `bits` bits.
struct Rule {
    Rule(const ColorPair& pair, std::uint8_t tolerance, int bits)
        : Red(MatchRange(pair.From.Red, tolerance, bits)), Green(MatchRange(pair.From.Green, tolerance, bits)),
          Blue(MatchRange(pair.From.Blue, tolerance, bits)), Gray(Red.Meet(Green).Meet(Blue)),
          To{ReplacementSample(pair.To.Red, bits), ReplacementSample(pair.To.Green, bits),
             ReplacementSample(pair.To.Blue, bits)},
          ToColor(pair.To), Transparent(pair.ToTransparent) {}
    bool HoldsColour(unsigned r, unsigned g, unsigned b) const { return Red.Holds(r) && Green.Holds(g) && Blue.Holds(b); }
    SampleRange Red, Green, Blue;
    SampleRange Gray;  // a gray sample matches when it lies in all three ranges
    std::array<unsigned, 3> To;
    ColorRGB ToColor;
    bool Transparent;  // a matched pixel keeps its colour and takes opacity 0
};

// Every pair of the settings, in the order they are tried: a pixel takes the first it matches,
// by the box around each FROM or, under another measure or Except, as the run's matcher says.
class Rules {
public:
    Rules(const RecolorSettings& s, int bits) : top_(bits == 16 ? 65535u : 255u) {
        if (!s.Replaces) return;
        for (std::size_t i = 0; i < s.PairCount(); ++i) list_.emplace_back(s.Pair(i), s.Tolerance, bits);
        if (!IsBoxRule(s)) measured_ = std::make_shared<PairMatcher>(s, bits);
    }
    // The rule a colour of the rules' bits at opacity `alpha` (more than 0) takes, or null.
    const Rule* Of(unsigned r, unsigned g, unsigned b, unsigned alpha) const {
        if (measured_) {
            const std::size_t pair = measured_->PairOf(r, g, b, alpha);
            return pair == PairMatcher::kNone ? nullptr : &list_[pair];
        }
        for (const Rule& rule : list_)
            if (rule.HoldsColour(r, g, b)) return &rule;
        return nullptr;
    }
    const Rule* OfOpaque(unsigned r, unsigned g, unsigned b) const { return Of(r, g, b, top_); }
    const Rule* OfGray(unsigned v, unsigned alpha) const {
        if (measured_) return Of(v, v, v, alpha);
        for (const Rule& rule : list_)
            if (rule.Gray.Holds(v)) return &rule;
        return nullptr;
    }
    unsigned Top() const { return top_; }
    std::size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    const Rule& front() const { return list_.front(); }
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }

private:
    unsigned top_;
    std::vector<Rule> list_;
    std::shared_ptr<const PairMatcher> measured_;
};

Rules RulesOf(const RecolorSettings& s, int bits) { return Rules(s, bits); }

KeyColor KeyFor(ColorRGB c, int bits) {
    return {std::uint16_t(ReplacementSample(c.Red, bits)), std::uint16_t(ReplacementSample(c.Green, bits)),
            std::uint16_t(ReplacementSample(c.Blue, bits))};
}

// The first pair a palette entry matches, or null; an entry that cannot be seen matches none.
const Rule* EntryRule(const PaletteEntry& e, const Rules& rules) {
    if (e.Alpha == 0) return nullptr;
    return rules.Of(e.Red, e.Green, e.Blue, e.Alpha);
}

// A palette entry matched by `rule`: its TO colour, or opacity 0 with its colour kept.
void PaintEntry(PaletteEntry& e, const Rule& rule) {
    if (rule.Transparent) {
        e.Alpha = 0;
        return;
    }
    e.Red = rule.ToColor.Red;
    e.Green = rule.ToColor.Green;
    e.Blue = rule.ToColor.Blue;
}

// Counts the matches of `raster` and, when `Write` (R then is a Raster, not a const one), replaces them:
// a palette entry by entry, any other layout through the kernel.
template <bool Write, typename R>
std::uint64_t WalkRaster(R& raster, const RecolorSettings& settings) {
    if (!settings.Replaces) return 0;
    int samples = 0;
    switch (raster.Layout()) {
        case PixelLayout::Gray: samples = 1; break;
        case PixelLayout::GrayAlpha: samples = 2; break;
        case PixelLayout::Rgb: samples = 3; break;
        case PixelLayout::Rgba: samples = 4; break;
        case PixelLayout::Indexed: {
            const Rules rules = RulesOf(settings, 8);
            if constexpr (Write) {
                for (PaletteEntry& e : raster.Palette)
                    if (const Rule* rule = EntryRule(e, rules)) PaintEntry(e, *rule);
                return 0;
            } else {
                std::array<std::uint64_t, 256> uses{};
                for (std::uint8_t index : raster.Bytes()) ++uses[index];
                std::uint64_t matches = 0;
                for (std::size_t i = 0; i < raster.Palette.size() && i < uses.size(); ++i)
                    if (EntryRule(raster.Palette[i], rules) != nullptr) matches += uses[i];
                return matches;
            }
        }
    }
    const RecolourKernel kernel(settings, KernelLayout{raster.Bits(), samples, false}, raster.Key);
    const std::size_t count = std::size_t(raster.Width()) * std::size_t(raster.Height());
    // Counting writes nothing.
    return kernel.Run(const_cast<std::uint8_t*>(raster.Bytes().data()), count, Write);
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

// An indexed picture's pixels as 8-bit RGBA through its palette; an index beyond the palette is
// shown transparent.
Raster RgbaThroughPalette(const Raster& indexed) {
    Raster rgba = Raster::Uninitialized(PixelLayout::Rgba, 8, indexed.Width(), indexed.Height());
    const std::span<const std::uint8_t> in = indexed.Bytes();
    std::uint8_t* out = rgba.Bytes().data();
    for (std::size_t i = 0; i < in.size(); ++i, out += 4) {
        const PaletteEntry e = in[i] < indexed.Palette.size() ? indexed.Palette[in[i]] : PaletteEntry{0, 0, 0, 0};
        out[0] = e.Red;
        out[1] = e.Green;
        out[2] = e.Blue;
        out[3] = e.Alpha;
    }
    return rgba;
}

// An indexed picture recoloured with soft edges: its pixels as RGBA through the palette, the pass,
// then indexed again with the palette recoloured and each new rim colour added to it. False, with
// the picture left alone, when the colours no longer fit 256 entries.
bool EditIndexedSoftly(Raster& raster, const RecolorSettings& settings) {
    const std::vector<PaletteEntry>& palette = raster.Palette;
    Raster rgba = RgbaThroughPalette(raster);
    RecolorSoftEdges(SampleRows::Of(rgba), settings);

    std::vector<PaletteEntry> recoloured = palette;
    const Rules rules = RulesOf(settings, 8);
    for (PaletteEntry& e : recoloured)
        if (const Rule* rule = EntryRule(e, rules)) PaintEntry(e, *rule);
    std::vector<std::uint8_t> indices(raster.Bytes().begin(), raster.Bytes().end());
    const std::uint8_t* p = rgba.Bytes().data();
    for (std::size_t i = 0; i < indices.size(); ++i, p += 4) {
        const std::uint8_t index = indices[i];
        if (index >= recoloured.size()) continue;
        const PaletteEntry now{p[0], p[1], p[2], p[3]};
        if (recoloured[index] == now) continue;
        // A core pixel's entry may be shared with pixels left unchanged: look for its colour too.
        const auto found = std::find(recoloured.begin(), recoloured.end(), now);
        if (found != recoloured.end()) {
            indices[i] = std::uint8_t(found - recoloured.begin());
            continue;
        }
        if (recoloured.size() >= 256) return false;
        recoloured.push_back(now);
        indices[i] = std::uint8_t(recoloured.size() - 1);
    }
    raster.Palette = std::move(recoloured);
    std::copy(indices.begin(), indices.end(), raster.Bytes().begin());
    return true;
}

// ---- Transparency

// Whether the pass recolours rims (SoftEdges.h); the rims of a colour made transparent fade out.
bool SoftPass(const RecolorSettings& settings) { return settings.SoftEdges; }

// The largest value of a sample T.
template <typename T>
constexpr unsigned kTop = sizeof(T) == 2 ? 65535u : 255u;

// A sample p of opacity a laid over the background sample c, rounded to the nearest:
// (a p + (top - a) c) / top.
template <typename T>
T Over(unsigned p, unsigned a, unsigned c) {
    // 8-bit sums stay within 32 bits, which the compiler turns into a multiplication.
    using Sum = std::conditional_t<sizeof(T) == 1, std::uint32_t, std::uint64_t>;
    constexpr Sum top = kTop<T>;
    return T((Sum(a) * p + (top - a) * c + top / 2) / top);
}

// A GrayAlpha or Rgba picture (In colour samples and alpha) laid over `fill`, as a Gray or Rgb
// picture (Out colour samples: a gray picture given a colour comes out as colour).
template <typename T, int In, int Out>
Raster LaidOver(const Raster& from, ColorRGB fill) {
    Raster to = Raster::Uninitialized(Out == 1 ? PixelLayout::Gray : PixelLayout::Rgb, from.Bits(), from.Width(),
                                      from.Height());
    const int bits = from.Bits();
    const unsigned background[3] = {ReplacementSample(fill.Red, bits), ReplacementSample(fill.Green, bits),
                                    ReplacementSample(fill.Blue, bits)};
    const std::size_t count = std::size_t(from.Width()) * std::size_t(from.Height());
    const T* in = reinterpret_cast<const T*>(from.Bytes().data());
    T* out = reinterpret_cast<T*>(to.Bytes().data());
    for (std::size_t i = 0; i < count; ++i, in += In + 1, out += Out) {
        const unsigned a = in[In];
        for (int s = 0; s < Out; ++s) out[s] = Over<T>(in[In == 1 ? 0 : s], a, background[s]);
    }
    return to;
}

// Whether every pixel of a GrayAlpha or Rgba picture is fully opaque.
template <typename T, int Samples>
bool AllOpaque(const Raster& raster) {
    const std::size_t count = std::size_t(raster.Width()) * std::size_t(raster.Height());
    const T* p = reinterpret_cast<const T*>(raster.Bytes().data());
    for (std::size_t i = 0; i < count; ++i, p += Samples)
        if (p[Samples - 1] != kTop<T>) return false;
    return true;
}

template <typename T>
Raster LaidOverAny(const Raster& from, ColorRGB fill) {
    if (from.Layout() == PixelLayout::Rgba) return LaidOver<T, 3, 3>(from, fill);
    // Gray with alpha stays gray over a gray fill, or when nothing shows the fill.
    if (IsGray(fill) || AllOpaque<T, 2>(from)) return LaidOver<T, 1, 1>(from, fill);
    return LaidOver<T, 1, 3>(from, fill);
}

// Fills the transparency of one frame with `fill`: every pixel not fully opaque becomes its colour
// laid over it, on the stored samples (8-bit samples at 8 bits, 16-bit ones at 16), fully opaque.
// A palette has its entries laid over it, its indices kept; a key colour goes; an alpha channel
// goes (a gray one given a colour by the fill becomes colour).
void FillFrame(Raster& raster, ColorRGB fill) {
    switch (raster.Layout()) {
        case PixelLayout::Indexed:
            for (PaletteEntry& e : raster.Palette) {
                if (e.Alpha == 255) continue;
                e = {Over<std::uint8_t>(e.Red, e.Alpha, fill.Red), Over<std::uint8_t>(e.Green, e.Alpha, fill.Green),
                     Over<std::uint8_t>(e.Blue, e.Alpha, fill.Blue), 255};
            }
            return;
        case PixelLayout::Gray:
        case PixelLayout::Rgb:
            if (!raster.Key) return;
            raster = KeyToAlpha(raster);
            break;
        case PixelLayout::GrayAlpha:
        case PixelLayout::Rgba: break;
    }
    raster = raster.Bits() == 16 ? LaidOverAny<std::uint16_t>(raster, fill) : LaidOverAny<std::uint8_t>(raster, fill);
}

// How many pixels of one frame are not fully opaque: those a fill changes.
template <typename T, int Samples>
std::uint64_t CountNotOpaque(const Raster& raster) {
    constexpr bool alpha = Samples == 2 || Samples == 4;
    const bool keyed = raster.Key.has_value();
    const KeyColor key = raster.Key.value_or(KeyColor{});
    if (!alpha && !keyed) return 0;
    const std::size_t count = std::size_t(raster.Width()) * std::size_t(raster.Height());
    const T* p = reinterpret_cast<const T*>(raster.Bytes().data());
    std::uint64_t found = 0;
    for (std::size_t i = 0; i < count; ++i, p += Samples) {
        if constexpr (alpha) {
            found += p[Samples - 1] != kTop<T> ? 1 : 0;
        } else if constexpr (Samples == 1) {
            found += p[0] == key.Red ? 1 : 0;
        } else {
            found += p[0] == key.Red && p[1] == key.Green && p[2] == key.Blue ? 1 : 0;
        }
    }
    return found;
}

std::uint64_t CountNotOpaque(const Raster& raster) {
    const bool wide = raster.Bits() == 16;
    switch (raster.Layout()) {
        case PixelLayout::Gray:
            return wide ? CountNotOpaque<std::uint16_t, 1>(raster) : CountNotOpaque<std::uint8_t, 1>(raster);
        case PixelLayout::GrayAlpha:
            return wide ? CountNotOpaque<std::uint16_t, 2>(raster) : CountNotOpaque<std::uint8_t, 2>(raster);
        case PixelLayout::Rgb:
            return wide ? CountNotOpaque<std::uint16_t, 3>(raster) : CountNotOpaque<std::uint8_t, 3>(raster);
        case PixelLayout::Rgba:
            return wide ? CountNotOpaque<std::uint16_t, 4>(raster) : CountNotOpaque<std::uint8_t, 4>(raster);
        case PixelLayout::Indexed: {
            std::array<std::uint64_t, 256> uses{};
            for (std::uint8_t index : raster.Bytes()) ++uses[index];
            std::uint64_t count = 0;
            for (std::size_t i = 0; i < uses.size(); ++i)
                if (uses[i] != 0 && (i >= raster.Palette.size() || raster.Palette[i].Alpha != 255)) count += uses[i];
            return count;
        }
    }
    return 0;
}

// The stored colour that every visible pixel matched by a transparent pair has, when they all have
// one; `Colours` is 0 when no such pixel exists, 2 when they have several.
struct MadeTransparent {
    int Colours = 0;
    KeyColor Colour;
};

// For a Gray (Samples 1) or Rgb (Samples 3) picture.
template <typename T, int Samples>
MadeTransparent ColoursMadeTransparent(const Raster& raster, const Rules& rules) {
    MadeTransparent found;
    const std::size_t count = std::size_t(raster.Width()) * std::size_t(raster.Height());
    const T* p = reinterpret_cast<const T*>(raster.Bytes().data());
    for (std::size_t i = 0; i < count; ++i, p += Samples) {
        const KeyColor c{p[0], p[Samples == 3 ? 1 : 0], p[Samples == 3 ? 2 : 0]};
        if (raster.Key && *raster.Key == c) continue;
        const Rule* rule = Samples == 1 ? rules.OfGray(c.Red, rules.Top()) : rules.OfOpaque(c.Red, c.Green, c.Blue);
        if (rule == nullptr || !rule->Transparent) continue;
        if (found.Colours == 0) {
            found = {1, c};
        } else if (!(found.Colour == c)) {
            found.Colours = 2;
            return found;
        }
    }
    return found;
}

// Whether some visible pixel of a Gray or GrayAlpha picture takes a pair's TO colour: the first
// pair it matches is not one to transparent.
bool PaintsGray(const Raster& gray, const RecolorSettings& settings) {
    const Rules rules = RulesOf(settings, gray.Bits());
    const bool alpha = gray.Layout() == PixelLayout::GrayAlpha;
    for (int y = 0; y < gray.Height(); ++y)
        for (int x = 0; x < gray.Width(); ++x) {
            const unsigned v = gray.Sample(x, y, 0);
            if ((alpha && gray.Sample(x, y, 1) == 0) || (gray.Key && v == gray.Key->Red)) continue;
            const Rule* rule = rules.OfGray(v, alpha ? gray.Sample(x, y, 1) : rules.Top());
            if (rule != nullptr && !rule->Transparent) return true;
        }
    return false;
}

// A Gray or Rgb picture without a key colour with an alpha channel, every pixel opaque.
template <typename T, int Samples>
Raster Opaque(const Raster& from) {
    Raster to = Raster::Uninitialized(Samples == 1 ? PixelLayout::GrayAlpha : PixelLayout::Rgba, from.Bits(),
                                      from.Width(), from.Height());
    const std::size_t count = std::size_t(from.Width()) * std::size_t(from.Height());
    const T* in = reinterpret_cast<const T*>(from.Bytes().data());
    T* out = reinterpret_cast<T*>(to.Bytes().data());
    for (std::size_t i = 0; i < count; ++i, in += Samples, out += Samples + 1) {
        for (int s = 0; s < Samples; ++s) out[s] = in[s];
        out[Samples] = T(kTop<T>);
    }
    return to;
}

// An alpha channel, every pixel opaque but those of the key colour, for a Gray or Rgb picture.
Raster WithAlpha(const Raster& raster) {
    if (raster.Key) return KeyToAlpha(raster);
    const bool gray = raster.Layout() == PixelLayout::Gray;
    if (raster.Bits() == 16) return gray ? Opaque<std::uint16_t, 1>(raster) : Opaque<std::uint16_t, 3>(raster);
    return gray ? Opaque<std::uint8_t, 1>(raster) : Opaque<std::uint8_t, 3>(raster);
}

// Readies a picture without an alpha channel for pixels that turn transparent. When all of them
// have one colour that no other pixel has or is given, and the picture has no key colour yet, that
// colour becomes its key: the pixels stay as they are and the file needs no alpha channel. Any
// other picture gains an alpha channel (gray with alpha for gray).
void PrepareForTransparency(Raster& raster, const Rules& rules) {
    const bool gray = raster.Layout() == PixelLayout::Gray, wide = raster.Bits() == 16;
    const MadeTransparent found =
        gray ? (wide ? ColoursMadeTransparent<std::uint16_t, 1>(raster, rules)
                     : ColoursMadeTransparent<std::uint8_t, 1>(raster, rules))
             : (wide ? ColoursMadeTransparent<std::uint16_t, 3>(raster, rules)
                     : ColoursMadeTransparent<std::uint8_t, 3>(raster, rules));
    if (found.Colours == 0) return;
    bool keyFree = found.Colours == 1 && !raster.Key;
    for (const Rule& rule : rules)
        if (!rule.Transparent && KeyColor{std::uint16_t(rule.To[0]), std::uint16_t(rule.To[1]),
                                          std::uint16_t(rule.To[2])} == found.Colour)
            keyFree = false;
    if (keyFree)
        raster.Key = found.Colour;
    else
        raster = WithAlpha(raster);
}

void EditFrame(Image& image, const RecolorSettings& settings, std::vector<std::string>* warnings) {
    if (Bitmap24* bitmap = image.AsBitmap()) {
        // A 24-bit picture holds no transparency to fill.
        if (!settings.Replaces) return;
        if (settings.MakesTransparent()) throw Error(msg::CannotBeTransparent);
        if (settings.SoftEdges)
            RecolorSoftEdges(SampleRows::Of(*bitmap), settings);
        else
            EditBitmap(*bitmap, settings);
        return;
    }
    Raster& raster = *image.AsRaster();
    if (raster.Empty()) return;
    if (settings.Fill) FillFrame(raster, *settings.Fill);
    if (!settings.Replaces) return;
    const bool gray = raster.Layout() == PixelLayout::Gray || raster.Layout() == PixelLayout::GrayAlpha;
    bool colouredTo = false, toIsKey = false;
    for (std::size_t i = 0; i < settings.PairCount(); ++i) {
        if (settings.Pair(i).ToTransparent) continue;
        const ColorRGB to = settings.Pair(i).To;
        colouredTo = colouredTo || !IsGray(to);
        toIsKey = toIsKey || (raster.Key && *raster.Key == KeyFor(to, raster.Bits()));
    }
    if (gray && colouredTo) {
        if (CountRaster(raster, settings) == 0) return;
    }
    if (gray && colouredTo && PaintsGray(raster, settings)) {
        // Soft edges bring in colours of their own: more than a palette of the gray levels holds.
        raster = raster.Layout() == PixelLayout::Gray && raster.Bits() == 8 && !SoftPass(settings)
                     ? GrayToIndexed(raster)
                     : GrayToColour(raster);
    }
    // A replaced pixel in the key colour would vanish: the key becomes an alpha channel.
    if (toIsKey) {
        if (CountRaster(raster, settings) == 0) return;
        raster = KeyToAlpha(raster);
    }
    if (settings.MakesTransparent() && (raster.Layout() == PixelLayout::Gray || raster.Layout() == PixelLayout::Rgb)) {
        // Rims that fade need opacities between 0 and full: an alpha channel, once anything matches.
        if (!SoftPass(settings))
            PrepareForTransparency(raster, RulesOf(settings, raster.Bits()));
        else if (CountRaster(raster, settings) != 0)
            raster = WithAlpha(raster);
    }
    if (SoftPass(settings)) {
        if (raster.Layout() != PixelLayout::Indexed) {
            RecolorSoftEdges(SampleRows::Of(raster), settings);
            return;
        }
        if (EditIndexedSoftly(raster, settings)) return;
        if (warnings != nullptr)
            warnings->push_back("written without soft edges: the colours of its edges do not fit a palette of 256");
    }
    WalkRaster<true>(raster, settings);
}

// What the pass with soft edges would change in one frame, counted on the picture itself where its
// samples can be read as they are, and on its pixels through the palette otherwise.
RecolorCount CountSoftly(const Raster& raster, const RecolorSettings& settings) {
    if (raster.Empty()) return {};
    if (raster.Layout() != PixelLayout::Indexed)
        return *RecolorSoftEdges(SampleRows::Of(const_cast<Raster&>(raster)), settings, false);
    Raster rgba = RgbaThroughPalette(raster);
    return *RecolorSoftEdges(SampleRows::Of(rgba), settings, false);
}

RecolorCount CountSoftly(const Image& image, const RecolorSettings& settings) {
    if (const Bitmap24* bitmap = image.AsBitmap())
        return *RecolorSoftEdges(SampleRows::Of(const_cast<Bitmap24&>(*bitmap)), settings, false);
    return CountSoftly(*image.AsRaster(), settings);
}

std::uint64_t CountFrame(const Image& image, const RecolorSettings& settings) {
    if (!settings.Replaces) return 0;
    if (SoftPass(settings)) return CountSoftly(image, settings).Total();
    if (const Bitmap24* bitmap = image.AsBitmap())
        return CountMatches(PixelRows{bitmap->TopRow(), bitmap->RowStep()}, bitmap->Width(), bitmap->Height(),
                            settings);
    return CountRaster(*image.AsRaster(), settings);
}

}  // namespace

void EditPicture(Image& image, const RecolorSettings& settings, std::vector<std::string>* warnings) {
    EditFrame(image, settings, warnings);
    for (Raster& frame : image.LaterFrames) {
        // A frame may change its layout as the first does (a gray frame given a colour).
        Image one(std::move(frame));
        EditFrame(one, settings, warnings);
        frame = std::move(*one.AsRaster());
    }
}

std::uint64_t CountMatches(const Image& image, const RecolorSettings& settings) {
    if (!settings.Replaces) return 0;
    if (settings.Fill && CountNotOpaque(image) != 0) {
        // The pairs see the filled picture.
        Image filled = image;
        FillFrame(*filled.AsRaster(), *settings.Fill);
        for (Raster& frame : filled.LaterFrames) FillFrame(frame, *settings.Fill);
        RecolorSettings pairs = settings;
        pairs.Fill.reset();
        return CountMatches(filled, pairs);
    }
    const bool softly = SoftPass(settings);
    std::uint64_t matches = CountFrame(image, settings);
    for (const Raster& frame : image.LaterFrames)
        matches += softly ? CountSoftly(frame, settings).Total() : CountRaster(frame, settings);
    return matches;
}

std::uint64_t CountNotOpaque(const Image& image) {
    const Raster* first = image.AsRaster();
    if (first == nullptr) return 0;
    std::uint64_t count = CountNotOpaque(*first);
    for (const Raster& frame : image.LaterFrames) count += CountNotOpaque(frame);
    return count;
}

}  // namespace vantrel
