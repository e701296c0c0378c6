#include "Png.h"

#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "Error.h"

namespace vantrel {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature{137, 80, 78, 71, 13, 10, 26, 10};

// The largest chunk other than image data the library reads, and the most it keeps of such chunks
// in all: a small file cannot make it allocate more. (It only sees the palette and transparency
// chunks and unknown critical ones; the others are walked here.)
constexpr std::size_t kChunkSizeLimit = std::size_t(1) << 24;
constexpr std::size_t kChunkCacheLimit = std::size_t(1) << 26;

std::uint32_t ReadBig32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

void AppendBig32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

std::uint32_t ChunkCrc(const std::uint8_t* typeAndData, std::size_t length) {
    return libdeflate_crc32(0, typeAndData, length);
}

// A whole chunk: length, type, data and CRC.
std::vector<std::uint8_t> MakeChunk(std::string_view type, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> chunk;
    chunk.reserve(12 + data.size());
    AppendBig32(chunk, std::uint32_t(data.size()));
    chunk.insert(chunk.end(), type.begin(), type.end());
    chunk.insert(chunk.end(), data.begin(), data.end());
    AppendBig32(chunk, ChunkCrc(chunk.data() + 4, 4 + data.size()));
    return chunk;
}

bool IsCritical(const std::uint8_t* type) { return (type[0] & 0x20) == 0; }
bool IsSafeToCopy(const std::uint8_t* type) { return (type[3] & 0x20) != 0; }

// The ancillary chunks whose meaning does not depend on the pixels' values.
constexpr std::string_view kCarried[] = {"tEXt", "zTXt", "iTXt", "sRGB", "gAMA", "cHRM", "pHYs",
                                         "eXIf", "sPLT", "oFFs", "pCAL", "sCAL", "sTER"};
constexpr std::string_view kKnownOthers[] = {"tRNS", "acTL", "fcTL", "fdAT"};

template <std::size_t N>
bool Among(std::string_view type, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), type) != std::end(list);
}

// Where a known ancillary chunk may stand, and whether a file may have more than one. EXIF, like a
// time stamp, may stand before or after the image data, once.
struct ChunkRule {
    std::string_view Type;
    bool BeforePalette;  // before PLTE (and so before IDAT)
    bool AfterPalette;   // after PLTE when there is one
    bool BeforeData;     // before the first IDAT
    bool Repeats;
};
constexpr ChunkRule kRules[] = {
    {"cHRM", true, false, true, false}, {"gAMA", true, false, true, false}, {"iCCP", true, false, true, false},
    {"sBIT", true, false, true, false}, {"sRGB", true, false, true, false}, {"bKGD", false, true, true, false},
    {"hIST", false, true, true, false}, {"pHYs", false, false, true, false}, {"sPLT", false, false, true, true},
    {"oFFs", false, false, true, false}, {"pCAL", false, false, true, false}, {"sCAL", false, false, true, false},
    {"sTER", false, false, true, false}, {"eXIf", false, false, false, false}, {"tIME", false, false, false, false},
    {"tEXt", false, false, false, true}, {"zTXt", false, false, false, true}, {"iTXt", false, false, false, true},
};

const ChunkRule* RuleOf(std::string_view type) {
    const auto* rule = std::find_if(std::begin(kRules), std::end(kRules), [&](const ChunkRule& r) { return r.Type == type; });
    return rule == std::end(kRules) ? nullptr : rule;
}

// What the header says, for judging the chunks that depend on it.
struct Header {
    bool Known = false;
    int ColorType = 0;
    int BitDepth = 8;
};

int ChannelsOf(int colorType) {
    switch (colorType) {
        case 0: return 1;
        case 2: return 3;
        case 3: return 3;  // sBIT of a palette: red, green, blue
        case 4: return 2;
        default: return 4;
    }
}

// A keyword: 1 to 79 printable Latin-1 characters, ended by a zero byte; its length, or 0.
std::size_t KeywordLength(std::span<const std::uint8_t> data) {
    const auto end = std::find(data.begin(), data.end(), std::uint8_t(0));
    const std::size_t length = std::size_t(end - data.begin());
    if (end == data.end() || length == 0 || length > 79) return 0;
    const bool printable = std::all_of(data.begin(), end, [](std::uint8_t c) { return (c >= 32 && c <= 126) || c >= 161; });
    return printable ? length : 0;
}

bool PositiveDecimal(std::span<const std::uint8_t> text) {
    if (text.empty()) return false;
    const std::string s(text.begin(), text.end());
    if (s.find_first_not_of("0123456789.eE+-") != std::string::npos || s[0] == '-') return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && v > 0;
}

// Whether the data of a known ancillary chunk has the length and fields its type requires.
bool SoundData(std::string_view type, std::span<const std::uint8_t> d, const Header& h, std::size_t paletteEntries) {
    const std::size_t n = d.size();
    if (type == "gAMA") return n == 4 && ReadBig32(d.data()) != 0 && ReadBig32(d.data()) <= 0x7FFFFFFFu;
    if (type == "cHRM") {
        if (n != 32) return false;
        for (std::size_t i = 0; i < 32; i += 4)
            if (ReadBig32(d.data() + i) > 0x7FFFFFFFu) return false;
        for (std::size_t i = 4; i < 32; i += 8)  // every y
            if (ReadBig32(d.data() + i) == 0) return false;
        return true;
    }
    if (type == "sRGB") return n == 1 && d[0] <= 3;
    if (type == "iCCP") {
        const std::size_t k = KeywordLength(d);
        return k != 0 && n >= k + 3 && d[k + 1] == 0;
    }
    if (type == "sBIT") {
        if (!h.Known || n != std::size_t(ChannelsOf(h.ColorType))) return false;
        const int top = h.ColorType == 3 ? 8 : h.BitDepth;
        return std::all_of(d.begin(), d.end(), [&](std::uint8_t s) { return s >= 1 && s <= top; });
    }
    if (type == "bKGD") {
        if (!h.Known) return false;
        if (h.ColorType == 3) return n == 1 && d[0] < paletteEntries;
        const std::size_t samples = h.ColorType == 0 || h.ColorType == 4 ? 1 : 3;
        if (n != 2 * samples) return false;
        for (std::size_t i = 0; i < n; i += 2)
            if ((unsigned(d[i]) << 8 | d[i + 1]) >= (1u << h.BitDepth)) return false;
        return true;
    }
    if (type == "hIST") return paletteEntries != 0 && n == 2 * paletteEntries;
    if (type == "pHYs" || type == "oFFs") return n == 9 && d[8] <= 1;
    if (type == "sTER") return n == 1 && d[0] <= 1;
    if (type == "tIME")
        return n == 7 && d[2] >= 1 && d[2] <= 12 && d[3] >= 1 && d[3] <= 31 && d[4] <= 23 && d[5] <= 59 && d[6] <= 60;
    if (type == "eXIf")
        return n >= 4 && ((d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42) ||
                          (d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0));
    if (type == "sPLT") {
        const std::size_t k = KeywordLength(d);
        if (k == 0 || n < k + 2) return false;
        const std::uint8_t depth = d[k + 1];
        const std::size_t entry = depth == 8 ? 6 : depth == 16 ? 10 : 0;
        return entry != 0 && (n - k - 2) % entry == 0;
    }
    if (type == "pCAL") {
        const std::size_t k = KeywordLength(d);
        if (k == 0 || n < k + 1 + 10) return false;
        const std::uint8_t equation = d[k + 9];
        const std::uint8_t count = d[k + 10];
        constexpr std::uint8_t kParameters[] = {2, 3, 3, 4};
        if (equation > 3 || count != kParameters[equation]) return false;
        // The unit, then the parameters, each ended by a zero byte but the last.
        std::span<const std::uint8_t> rest = d.subspan(k + 11);
        const auto zeros = std::count(rest.begin(), rest.end(), std::uint8_t(0));
        return zeros == count;
    }
    if (type == "sCAL") {
        if (n < 4 || (d[0] != 1 && d[0] != 2)) return false;
        const std::span<const std::uint8_t> rest = d.subspan(1);
        const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t(0));
        if (zero == rest.end()) return false;
        const std::size_t split = std::size_t(zero - rest.begin());
        return PositiveDecimal(rest.first(split)) && PositiveDecimal(rest.subspan(split + 1));
    }
    if (type == "tEXt") return KeywordLength(d) != 0;
    if (type == "zTXt") {
        const std::size_t k = KeywordLength(d);
        return k != 0 && n >= k + 2 && d[k + 1] == 0;
    }
    if (type == "iTXt") {
        const std::size_t k = KeywordLength(d);
        if (k == 0 || n < k + 5 || d[k + 1] > 1 || d[k + 2] != 0) return false;
        const std::span<const std::uint8_t> rest = d.subspan(k + 3);
        return std::count(rest.begin(), rest.end(), std::uint8_t(0)) >= 2;
    }
    return true;
}

// A stretch of the source file.
struct Range {
    std::size_t Offset = 0;
    std::size_t Length = 0;
};

// The file's chunks sorted out: what libspng decodes (the signature and the critical chunks, and
// the transparency chunk) as stretches of the file, and the ancillary chunks to carry.
struct Sorted {
    std::vector<Range> Core;
    std::vector<std::pair<Range, PngChunk>> Carried;  // the chunk's Bytes are set once stored
    std::vector<std::string> Warnings;
};

Sorted SortChunks(std::span<const std::uint8_t> file) {
    Sorted sorted;
    const std::size_t start = std::min(file.size(), kSignature.size());
    if (!std::equal(file.begin(), file.begin() + std::ptrdiff_t(start), kSignature.begin()))
        throw Error(msg::NotPng, spng_strerror(SPNG_ESIGNATURE));
    if (start < kSignature.size()) throw Error(msg::PngCutShort, spng_strerror(SPNG_EOF));
    sorted.Core.push_back({0, kSignature.size()});
    PngChunk::Place place = PngChunk::Place::BeforePalette;
    Header header;
    std::size_t paletteEntries = 0;
    std::vector<std::string_view> seen;  // the known chunks carried so far
    std::size_t pos = kSignature.size();
    auto leaveOut = [&](std::string_view why, std::string_view type) {
        sorted.Warnings.push_back("the " + std::string(why) + " " + std::string(type) + " chunk was left out");
    };
    while (file.size() - pos >= 12) {
        const std::uint8_t* chunk = file.data() + pos;
        const std::uint32_t length = ReadBig32(chunk);
        if (length > 0x7FFFFFFFu || length > file.size() - pos - 12) break;
        const std::size_t whole = 12 + std::size_t(length);
        const std::string_view type(reinterpret_cast<const char*>(chunk + 4), 4);
        const bool letters = std::all_of(type.begin(), type.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
        if (type == "acTL") throw Error(msg::PngAnimated);
        const bool sound = ChunkCrc(chunk + 4, 4 + std::size_t(length)) == ReadBig32(chunk + 8 + length);
        if (!sound && letters && IsCritical(chunk + 4))
            throw Error(msg::PngDamaged, spng_strerror(SPNG_ECHUNK_CRC));
        if (!sound && letters) {
            pos += whole;
            leaveOut("damaged", type);
            continue;
        }
        if (!letters || IsCritical(chunk + 4) || type == "tRNS") {
            // The library reads these and says what is wrong with them.
            if (!sorted.Core.empty() && sorted.Core.back().Offset + sorted.Core.back().Length == pos)
                sorted.Core.back().Length += whole;
            else
                sorted.Core.push_back({pos, whole});
            if (type == "IHDR" && length == 13) header = {true, chunk[8 + 9], chunk[8 + 8]};
            if (type == "PLTE" && place == PngChunk::Place::BeforePalette) {
                place = PngChunk::Place::BeforeData;
                paletteEntries = length / 3;
            }
            if (type == "IDAT") place = PngChunk::Place::AfterData;
            pos += whole;
            if (type == "IEND") return sorted;
            continue;
        }
        pos += whole;
        PngChunk carried;
        carried.Where = place;
        const ChunkRule* rule = RuleOf(type);
        if (rule != nullptr) {
            const bool placed = (!rule->BeforePalette || place == PngChunk::Place::BeforePalette) &&
                                (!rule->BeforeData || place != PngChunk::Place::AfterData) &&
                                (!rule->AfterPalette || place != PngChunk::Place::BeforePalette ||
                                 (header.Known && header.ColorType != 3));
            const bool repeated = !rule->Repeats && std::find(seen.begin(), seen.end(), rule->Type) != seen.end();
            const bool clash = (type == "sRGB" && std::find(seen.begin(), seen.end(), "iCCP") != seen.end()) ||
                               (type == "iCCP" && std::find(seen.begin(), seen.end(), "sRGB") != seen.end());
            if (!placed) {
                leaveOut("misplaced", type);
                continue;
            }
            if (!SoundData(type, {chunk + 8, length}, header, paletteEntries)) {
                leaveOut("damaged", type);
                continue;
            }
            if (repeated || clash) {
                leaveOut("repeated", type);
                continue;
            }
            seen.push_back(rule->Type);
        }
        if (Among(type, kCarried)) {
            carried.When = PngChunk::Holds::Always;
        } else if (type == "iCCP") {
            carried.When = PngChunk::Holds::SameColorSpace;
        } else if (type == "sBIT") {
            carried.When = PngChunk::Holds::SignificantBits;
        } else if (type == "bKGD") {
            carried.When = PngChunk::Holds::SameColorTypeAndDepth;
        } else if (type == "hIST") {
            carried.When = PngChunk::Holds::SamePalette;
        } else if (type == "tIME") {
            carried.When = PngChunk::Holds::Rewritten;
        } else if (Among(type, kKnownOthers) || !IsSafeToCopy(chunk + 4)) {
            continue;  // about the pixels as they were, or unknown and not to be copied by an editor
        }
        sorted.Carried.push_back({Range{pos - whole, whole}, carried});
    }
    // Cut short or malformed: the library reads as far as it can and reports the rest.
    if (pos < file.size()) sorted.Core.push_back({pos, file.size() - pos});
    return sorted;
}

// The stretches of the file libspng reads, one after the other, served as it asks for them.
struct CoreStream {
    std::span<const std::uint8_t> File;
    const std::vector<Range>* Ranges = nullptr;
    std::size_t Index = 0;
    std::size_t Done = 0;  // bytes of Ranges[Index] already served
};

int ReadCore(spng_ctx*, void* user, void* destination, std::size_t length) {
    auto* stream = static_cast<CoreStream*>(user);
    auto* out = static_cast<std::uint8_t*>(destination);
    while (length > 0) {
        if (stream->Index >= stream->Ranges->size()) return SPNG_IO_EOF;
        const Range& range = (*stream->Ranges)[stream->Index];
        const std::size_t n = std::min(length, range.Length - stream->Done);
        std::memcpy(out, stream->File.data() + range.Offset + stream->Done, n);
        out += n;
        length -= n;
        stream->Done += n;
        if (stream->Done == range.Length) {
            ++stream->Index;
            stream->Done = 0;
        }
    }
    return 0;
}

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

[[noreturn]] void ThrowPngError(int code) {
    const char* text = spng_strerror(code);
    const std::string detail = text ? text : "";
    switch (code) {
        case SPNG_EMEM: throw Error(msg::OutOfResources, detail);
        case SPNG_ESIGNATURE: throw Error(msg::NotPng, detail);
        case SPNG_IO_EOF:
        case SPNG_EOF: throw Error(msg::PngCutShort, detail);
        default: throw Error(msg::PngDamaged, detail);
    }
}

void Check(int code) {
    if (code != 0) ThrowPngError(code);
}

// The 8-bit value of a gray sample of `depth` bits.
unsigned GrayLevel(unsigned v, int depth) { return v * 255 / ((1u << depth) - 1); }

void Pack(const std::uint8_t* in, std::uint8_t* out, int width, int depth, unsigned divisor) {
    const int perByte = 8 / depth;
    std::memset(out, 0, (std::size_t(width) * std::size_t(depth) + 7) / 8);
    for (int x = 0; x < width; ++x) {
        const int shift = 8 - depth * (x % perByte + 1);
        out[x / perByte] = std::uint8_t(out[x / perByte] | ((in[x] / divisor) << shift));
    }
}

// The passes of Adam7 interlacing: where each starts and how far apart its pixels lie.
constexpr int kPassX0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr int kPassDx[7] = {8, 8, 4, 4, 2, 2, 1};

PixelLayout LayoutOf(int colorType) {
    switch (colorType) {
        case 0: return PixelLayout::Gray;
        case 2: return PixelLayout::Rgb;
        case 3: return PixelLayout::Indexed;
        case 4: return PixelLayout::GrayAlpha;
        default: return PixelLayout::Rgba;
    }
}

}  // namespace

int PngColorTypeOf(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Gray: return 0;
        case PixelLayout::Rgb: return 2;
        case PixelLayout::Indexed: return 3;
        case PixelLayout::GrayAlpha: return 4;
        case PixelLayout::Rgba: return 6;
    }
    return 6;
}

std::uint64_t LargestPngFile() {
    const std::uint64_t raw = 9 * MaxPixels();
    return raw + raw / 64 + (std::uint64_t(64) << 20);
}

namespace {

// Sample values of `depth` bits (fewer than 8) in a packed row, as one byte each: gray as its
// 8-bit level, indices as they are; pixel i goes to out[x0 + i * dx].
void UnpackInto(const std::uint8_t* in, std::uint8_t* out, std::uint32_t count, int x0, int dx, int depth,
                bool scaleGray) {
    const unsigned mask = (1u << depth) - 1;
    const int perByte = 8 / depth;
    for (std::uint32_t i = 0; i < count; ++i) {
        const int shift = 8 - depth * (int(i % std::uint32_t(perByte)) + 1);
        const unsigned v = (in[i / std::uint32_t(perByte)] >> shift) & mask;
        out[std::size_t(x0) + std::size_t(i) * std::size_t(dx)] = std::uint8_t(scaleGray ? GrayLevel(v, depth) : v);
    }
}

// The pixels, row by row (scanline by scanline when interlaced), straight into the picture: no
// other copy of the picture is made. The cancel watch is asked before every row.
Raster DecodeRows(spng_ctx* c, const spng_ihdr& ihdr, CancelWatch* cancel) {
    const int width = int(ihdr.width), height = int(ihdr.height), depth = ihdr.bit_depth;
    const PixelLayout layout = LayoutOf(ihdr.color_type);
    const bool interlaced = ihdr.interlace_method != 0;
    Raster raster = Raster::Uninitialized(layout, depth == 16 ? 16 : 8, width, height);
    std::vector<std::uint8_t> packed;
    if (depth < 8) packed.resize((std::size_t(width) * std::size_t(depth) + 7) / 8);
    Check(spng_decode_image(c, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE));
    for (;;) {
        spng_row_info info{};
        int status = spng_get_row_info(c, &info);
        if (status == SPNG_EOI) break;
        Check(status);
        ThrowIfExpired(cancel);
        if (info.pass < 0 || info.pass > 6 || info.row_num >= std::uint32_t(height)) throw Error(msg::PngDamaged);
        if (depth >= 8) {
            status = spng_decode_row(c, raster.Row(int(info.row_num)), raster.Stride());
        } else {
            status = spng_decode_scanline(c, packed.data(), packed.size());
            if (status == 0 || status == SPNG_EOI) {
                const int x0 = interlaced ? kPassX0[info.pass] : 0, dx = interlaced ? kPassDx[info.pass] : 1;
                const std::uint32_t count = std::uint32_t((width - x0 + dx - 1) / dx);
                UnpackInto(packed.data(), raster.Row(int(info.row_num)), count, x0, dx, depth, layout == PixelLayout::Gray);
            }
        }
        if (status == SPNG_EOI) break;
        Check(status);
    }
    return raster;
}

// The passes of Adam7 interlacing, down the picture.
constexpr int kPassY0[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr int kPassDy[7] = {8, 8, 8, 4, 4, 2, 2};

// The rows as they go into the compressed stream, the filter byte before each (pass by pass when
// interlaced): their number of bytes, or 0 when that would exceed `limit`.
std::uint64_t FilteredBytes(std::uint32_t width, std::uint32_t height, int bitsPerPixel, bool interlaced,
                            std::uint64_t limit) {
    std::uint64_t total = 0;
    for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
        const std::uint32_t x0 = interlaced ? std::uint32_t(kPassX0[pass]) : 0, dx = interlaced ? std::uint32_t(kPassDx[pass]) : 1;
        const std::uint32_t y0 = interlaced ? std::uint32_t(kPassY0[pass]) : 0, dy = interlaced ? std::uint32_t(kPassDy[pass]) : 1;
        if (width <= x0 || height <= y0) continue;
        const std::uint64_t w = (width - x0 + dx - 1) / dx, h = (height - y0 + dy - 1) / dy;
        // Both at most 2^32 and bitsPerPixel at most 64: no step overflows 64 bits.
        const std::uint64_t rowBytes = (w * std::uint64_t(bitsPerPixel) + 7) / 8 + 1;
        if (rowBytes > limit / h) return 0;
        total += rowBytes * h;
        if (total > limit) return 0;
    }
    return total;
}

// The data of the image data chunks libspng would read (the first run of IDAT chunks among the
// chunks it is given), in one piece; false when there is none or the file ends inside it.
bool GatherImageData(std::span<const std::uint8_t> file, const std::vector<Range>& core, ByteBuffer& data) {
    std::vector<Range> pieces;
    std::size_t total = 0;
    bool inData = false;
    for (const Range& range : core) {
        std::size_t pos = range.Offset == 0 ? kSignature.size() : range.Offset;
        const std::size_t end = range.Offset + range.Length;
        while (pos < end) {
            if (end - pos < 12) return false;
            const std::uint32_t length = ReadBig32(file.data() + pos);
            if (length > 0x7FFFFFFFu || length > end - pos - 12) return false;
            const bool idat = std::memcmp(file.data() + pos + 4, "IDAT", 4) == 0;
            if (inData && !idat) break;
            if (idat) {
                inData = true;
                pieces.push_back({pos + 8, length});
                total += length;  // within the file's size
            }
            pos += 12 + std::size_t(length);
        }
        if (inData && pos < end) break;
    }
    if (pieces.empty()) return false;
    data = UninitializedLarge(total);
    std::size_t at = 0;
    for (const Range& piece : pieces) {
        std::memcpy(data.data() + at, file.data() + piece.Offset, piece.Length);
        at += piece.Length;
    }
    return true;
}

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Undoes the filter of a row of `n` bytes in place, `bpp` bytes a pixel, given the row above as
// unfiltered (`up`; none for a pass's first row, read as zeros). False for an unknown filter.
bool Unfilter(std::uint8_t type, std::uint8_t* row, const std::uint8_t* up, std::size_t n, std::size_t bpp) {
    const std::size_t head = std::min(bpp, n);
    if (up == nullptr) {
        if (type > 4) return false;
        if (type == 1 || type == 4)
            for (std::size_t i = bpp; i < n; ++i) row[i] = std::uint8_t(row[i] + row[i - bpp]);
        if (type == 3)
            for (std::size_t i = bpp; i < n; ++i) row[i] = std::uint8_t(row[i] + (row[i - bpp] >> 1));
        return true;
    }
    switch (type) {
        case 0: return true;
        case 1:
            for (std::size_t i = bpp; i < n; ++i) row[i] = std::uint8_t(row[i] + row[i - bpp]);
            return true;
        case 2:
            for (std::size_t i = 0; i < n; ++i) row[i] = std::uint8_t(row[i] + up[i]);
            return true;
        case 3:
            for (std::size_t i = 0; i < head; ++i) row[i] = std::uint8_t(row[i] + (up[i] >> 1));
            for (std::size_t i = bpp; i < n; ++i) row[i] = std::uint8_t(row[i] + ((row[i - bpp] + up[i]) >> 1));
            return true;
        case 4:
            for (std::size_t i = 0; i < head; ++i) row[i] = std::uint8_t(row[i] + up[i]);
            for (std::size_t i = bpp; i < n; ++i) {
                const int a = row[i - bpp], b = up[i], c = up[i - bpp];
                const int p = a + b - c;
                const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                row[i] = std::uint8_t(row[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
            }
            return true;
        default: return false;
    }
}

// The pixels through libdeflate: the image data inflated in one call into the size the header
// gives, the rows unfiltered here. A picture of 8 bits a sample without interlacing is unfiltered
// where it was inflated, each row then moved down over the filter bytes before it, so the picture
// costs no second copy. False, with nothing thrown, for anything out of the ordinary (data that
// does not inflate to exactly that size, an unknown filter, a file cut short): libspng then reads
// the file, as it reads every file, and says what is wrong in its own words.
bool InflateRows(std::span<const std::uint8_t> file, const std::vector<Range>& core, const spng_ihdr& ihdr,
                 CancelWatch* cancel, Raster& raster) {
    const std::uint32_t width = ihdr.width, height = ihdr.height;
    const int depth = ihdr.bit_depth;
    const PixelLayout layout = LayoutOf(ihdr.color_type);
    const bool interlaced = ihdr.interlace_method != 0;
    const int samples = Raster::SamplesOf(layout);
    const int bitsPerPixel = samples * depth;
    const std::uint64_t expected = FilteredBytes(width, height, bitsPerPixel, interlaced, LargestPngFile());
    if (expected == 0) return false;
    ByteBuffer data;
    if (!GatherImageData(file, core, data)) return false;
    ThrowIfExpired(cancel);
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor;
    if (!decompressor) decompressor.reset(libdeflate_alloc_decompressor());
    if (!decompressor) throw Error(msg::OutOfResources);
    ByteBuffer rows = UninitializedLarge(std::size_t(expected));
    std::size_t got = 0;
    if (libdeflate_zlib_decompress(decompressor.get(), data.data(), data.size(), rows.data(), rows.size(), &got) !=
            LIBDEFLATE_SUCCESS ||
        got != rows.size())
        return false;
    data = ByteBuffer();
    ThrowIfExpired(cancel);

    const std::size_t bpp = std::max(1, bitsPerPixel / 8);
    if (!interlaced && depth >= 8) {
        const std::size_t n = std::size_t(width) * std::size_t(bitsPerPixel / 8);
        std::uint8_t* base = rows.data();
        for (std::size_t y = 0; y < height; ++y) {
            if ((y & 63) == 0) ThrowIfExpired(cancel);
            std::uint8_t* row = base + y * (n + 1) + 1;
            if (!Unfilter(row[-1], row, y == 0 ? nullptr : base + (y - 1) * n, n, bpp)) return false;
            std::memmove(base + y * n, row, n);  // the row above stays whole: it ends before this one starts
        }
        rows.resize(n * height);
        if (depth == 16) {
            for (std::size_t i = 0; i < rows.size(); i += 2) std::swap(rows[i], rows[i + 1]);
        }
        raster = Raster::Adopt(std::move(rows), layout, depth, int(width), int(height));
        return true;
    }

    // Interlaced, or samples packed below 8 bits: unfiltered in place, then put into the picture.
    Raster picture = Raster::Uninitialized(layout, depth == 16 ? 16 : 8, int(width), int(height));
    const std::size_t pixel = picture.PixelBytes();
    std::uint8_t* at = rows.data();
    for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
        const std::uint32_t x0 = interlaced ? std::uint32_t(kPassX0[pass]) : 0, dx = interlaced ? std::uint32_t(kPassDx[pass]) : 1;
        const std::uint32_t y0 = interlaced ? std::uint32_t(kPassY0[pass]) : 0, dy = interlaced ? std::uint32_t(kPassDy[pass]) : 1;
        if (width <= x0 || height <= y0) continue;
        const std::uint32_t count = (width - x0 + dx - 1) / dx;
        const std::size_t n = (std::size_t(count) * std::size_t(bitsPerPixel) + 7) / 8;
        const std::uint8_t* up = nullptr;
        for (std::uint32_t y = y0; y < height; y += dy) {
            ThrowIfExpired(cancel);
            std::uint8_t* row = at + 1;
            if (!Unfilter(at[0], row, up, n, bpp)) return false;
            std::uint8_t* out = picture.Row(int(y));
            if (depth < 8) {
                UnpackInto(row, out, count, int(x0), int(dx), depth, layout == PixelLayout::Gray);
            } else {
                for (std::uint32_t i = 0; i < count; ++i) {
                    std::uint8_t* to = out + std::size_t(x0 + i * dx) * pixel;
                    const std::uint8_t* from = row + std::size_t(i) * pixel;
                    if (depth == 8) {
                        std::memcpy(to, from, pixel);
                    } else {
                        for (std::size_t b = 0; b < pixel; b += 2) {
                            to[b] = from[b + 1];
                            to[b + 1] = from[b];
                        }
                    }
                }
            }
            up = row;
            at += n + 1;
        }
    }
    raster = std::move(picture);
    return true;
}

DecodedPng Decode(std::span<const std::uint8_t> file, CancelWatch* cancel, std::shared_ptr<ByteBuffer> owner) {
    Sorted sorted = SortChunks(file);
    Context ctx(spng_ctx_new(0));
    if (!ctx) throw Error(msg::OutOfResources);
    spng_ctx* const c = ctx.get();
    CoreStream stream{file, &sorted.Core};
    Check(spng_set_image_limits(c, 0x7FFFFFFFu, 0x7FFFFFFFu));
    Check(spng_set_chunk_limits(c, kChunkSizeLimit, kChunkCacheLimit));
    Check(spng_set_crc_action(c, SPNG_CRC_ERROR, SPNG_CRC_ERROR));
    Check(spng_set_png_stream(c, ReadCore, &stream));

    spng_ihdr ihdr{};
    Check(spng_get_ihdr(c, &ihdr));
    CheckPictureSize(ihdr.width, ihdr.height);
    const int depth = ihdr.bit_depth;
    const bool interlaced = ihdr.interlace_method != 0;
    // The chunks before the image data, read and judged by libspng first.
    Check(spng_decode_chunks(c));
    Raster raster;
    if (!InflateRows(file, sorted.Core, ihdr, cancel, raster)) raster = DecodeRows(c, ihdr, cancel);

    DecodedPng decoded;
    decoded.Traits.ColorType = ihdr.color_type;
    decoded.Traits.BitDepth = depth;
    decoded.Traits.Interlaced = interlaced;
    decoded.Warnings = std::move(sorted.Warnings);

    // The carried chunks: views of the file when they are most of it and the file is ours to keep,
    // otherwise of one copy of them.
    std::size_t carriedBytes = 0;
    for (const auto& [range, chunk] : sorted.Carried) carriedBytes += range.Length;
    std::span<const std::uint8_t> base = file;
    if (owner && carriedBytes > file.size() / 2) {
        for (auto& [range, chunk] : sorted.Carried) {
            chunk.Bytes = base.subspan(range.Offset, range.Length);
            chunk.Storage = owner;
            decoded.Traits.Chunks.push_back(chunk);
        }
    } else if (carriedBytes > 0) {
        auto copy = std::make_shared<std::vector<std::uint8_t>>();
        copy->reserve(carriedBytes);
        for (const auto& [range, chunk] : sorted.Carried)
            copy->insert(copy->end(), file.begin() + std::ptrdiff_t(range.Offset),
                         file.begin() + std::ptrdiff_t(range.Offset + range.Length));
        std::size_t at = 0;
        for (auto& [range, chunk] : sorted.Carried) {
            chunk.Bytes = std::span<const std::uint8_t>(*copy).subspan(at, range.Length);
            chunk.Storage = copy;
            at += range.Length;
            decoded.Traits.Chunks.push_back(chunk);
        }
    }

    const PixelLayout layout = LayoutOf(ihdr.color_type);
    spng_trns trns{};
    const bool hasTrns = spng_get_trns(c, &trns) == 0;
    if (layout == PixelLayout::Indexed) {
        spng_plte plte{};
        Check(spng_get_plte(c, &plte));
        raster.Palette.resize(plte.n_entries);
        for (std::uint32_t i = 0; i < plte.n_entries; ++i)
            raster.Palette[i] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue,
                                 std::uint8_t(hasTrns && i < trns.n_type3_entries ? trns.type3_alpha[i] : 255)};
        for (std::uint8_t index : raster.Bytes())
            if (index >= raster.Palette.size())
                throw Error(msg::PngDamaged, "a pixel refers to a colour beyond the palette");
    } else if (hasTrns && layout == PixelLayout::Gray) {
        const unsigned top = depth == 16 ? 65535 : (1u << depth) - 1;
        if (trns.gray <= top) {  // a key above every sample matches no pixel
            const auto k = std::uint16_t(depth < 8 ? GrayLevel(trns.gray, depth) : trns.gray);
            raster.Key = KeyColor{k, k, k};
        }
    } else if (hasTrns && layout == PixelLayout::Rgb) {
        const unsigned top = depth == 16 ? 65535 : 255;
        if (trns.red <= top && trns.green <= top && trns.blue <= top) raster.Key = KeyColor{trns.red, trns.green, trns.blue};
    }
    decoded.Picture = std::move(raster);
    return decoded;
}

}  // namespace

DecodedPng DecodePng(std::span<const std::uint8_t> file, CancelWatch* cancel) { return Decode(file, cancel, nullptr); }

DecodedPng DecodePng(ByteBuffer&& file, CancelWatch* cancel) {
    auto owner = std::make_shared<ByteBuffer>(std::move(file));
    return Decode(*owner, cancel, owner);
}

namespace {

// The fewest bits, from `least` up to 8, whose gray levels hold every sample and the key.
int GrayDepthFor(const Raster& gray, int least) {
    for (int depth = least; depth < 8; depth *= 2) {
        const unsigned step = 255 / ((1u << depth) - 1);
        const std::span<const std::uint8_t> samples = gray.Bytes();
        const bool holds = std::all_of(samples.begin(), samples.end(), [&](std::uint8_t v) { return v % step == 0; }) &&
                           (!gray.Key || gray.Key->Red % step == 0);
        if (holds) return depth;
    }
    return 8;
}

// Whether sample v of `depth` bits is exact under `bits` significant bits: what a reader honouring
// the sBIT chunk shows, the top `bits` bits widened again by repeating them (v >> (depth - bits),
// then left bit replication, the widening PNG readers and writers use), is v itself.
bool ExactUnder(unsigned v, int depth, int bits) {
    const unsigned top = v >> (depth - bits);
    unsigned back = 0;
    for (int filled = 0; filled < depth; filled += bits) {
        const int shift = depth - bits - filled;
        back |= shift >= 0 ? top << shift : top >> -shift;
    }
    return back == v;
}

// The fewest significant bits, from a starting number up, under which every sample of one channel
// seen so far is exact.
class SignificantBits {
public:
    SignificantBits(int depth, int bits) : depth_(depth), bits_(std::min(bits, depth)) { Fill(); }
    void See(unsigned v) {
        while (!exact_[v]) {
            ++bits_;
            Fill();
        }
    }
    int Bits() const { return bits_; }

private:
    void Fill() {
        exact_.assign(std::size_t(1) << depth_, 0);
        for (unsigned v = 0; v < exact_.size(); ++v) exact_[v] = ExactUnder(v, depth_, bits_) ? 1 : 0;
    }
    int depth_;
    int bits_;
    std::vector<std::uint8_t> exact_;
};

// The sBIT chunk for the written samples: the source's while every sample is exact under it,
// otherwise widened, channel by channel, to the bits the samples need.
std::vector<std::uint8_t> SignificantBitsChunk(const Raster& raster, int depth, std::span<const std::uint8_t> source,
                                               CancelWatch* cancel) {
    const std::span<const std::uint8_t> given = source.subspan(8, source.size() - 12);
    const int sampleDepth = raster.Layout() == PixelLayout::Indexed ? 8 : depth;
    std::vector<SignificantBits> channels;
    for (std::uint8_t bits : given) channels.emplace_back(sampleDepth, bits);
    if (raster.Layout() == PixelLayout::Indexed) {
        for (const PaletteEntry& e : raster.Palette) {
            channels[0].See(e.Red);
            channels[1].See(e.Green);
            channels[2].See(e.Blue);
        }
    } else {
        const unsigned divisor = depth < 8 ? 255 / ((1u << depth) - 1) : 1;
        const int samples = raster.Samples();
        if (std::size_t(samples) != channels.size()) return {};
        const auto full = [&] {
            return std::all_of(channels.begin(), channels.end(), [&](const SignificantBits& c) { return c.Bits() == depth; });
        };
        const std::size_t perRow = std::size_t(raster.Width()) * std::size_t(samples);
        for (int y = 0; y < raster.Height() && !full(); ++y) {
            ThrowIfExpired(cancel);
            const std::uint8_t* row = raster.Row(y);
            for (std::size_t i = 0; i < perRow; ++i) {
                unsigned v = row[i];
                if (raster.Bits() == 16) {
                    std::uint16_t wide;
                    std::memcpy(&wide, row + 2 * i, 2);
                    v = wide;
                }
                channels[i % std::size_t(samples)].See(v / divisor);
            }
        }
    }
    std::vector<std::uint8_t> data;
    for (const SignificantBits& c : channels) data.push_back(std::uint8_t(c.Bits()));
    if (std::equal(data.begin(), data.end(), given.begin(), given.end()))
        return std::vector<std::uint8_t>(source.begin(), source.end());
    return MakeChunk("sBIT", data);
}

std::vector<std::uint8_t> TimeChunk() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int year = utc.tm_year + 1900;
    const std::uint8_t data[7] = {std::uint8_t(year >> 8), std::uint8_t(year),         std::uint8_t(utc.tm_mon + 1),
                                  std::uint8_t(utc.tm_mday), std::uint8_t(utc.tm_hour), std::uint8_t(utc.tm_min),
                                  std::uint8_t(std::min(utc.tm_sec, 60))};
    return MakeChunk("tIME", data);
}

// A carried chunk as written: a view of the source's bytes, or bytes made anew.
struct Piece {
    std::span<const std::uint8_t> View;
    std::vector<std::uint8_t> Made;
    std::span<const std::uint8_t> Bytes() const { return Made.empty() ? View : std::span<const std::uint8_t>(Made); }
};

// The filters of a row of `n` bytes, `bpp` bytes a pixel (at least 1), against the row above
// (`up`; none for the first row of a pass, which the filters read as zeros).
inline std::uint8_t PaethOf(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// What filter `type` makes of byte i (i >= bpp) of `row`, and of one of the first pixel's bytes.
inline std::uint8_t Filtered(int type, const std::uint8_t* row, const std::uint8_t* up, std::size_t i, std::size_t bpp) {
    const int a = row[i - bpp], b = up[i], c = up[i - bpp];
    switch (type) {
        case 1: return std::uint8_t(row[i] - a);
        case 2: return std::uint8_t(row[i] - b);
        case 3: return std::uint8_t(row[i] - ((a + b) >> 1));
        case 4: return std::uint8_t(row[i] - PaethOf(a, b, c));
        default: return row[i];
    }
}
inline std::uint8_t FilteredHead(int type, const std::uint8_t* row, const std::uint8_t* up, std::size_t i) {
    switch (type) {
        case 2:
        case 4: return std::uint8_t(row[i] - up[i]);
        case 3: return std::uint8_t(row[i] - (up[i] >> 1));
        default: return row[i];
    }
}

// A filtered byte's cost: its distance from zero, read as a signed number. The filter whose
// bytes cost least in all is the likeliest to compress best.
inline std::uint32_t Cost(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// The row's filter of least cost. The costs are summed in blocks, each filter in a loop of its
// own, simple enough to run in vector registers; nothing is stored.
int CheapestFilter(const std::uint8_t* row, const std::uint8_t* up, std::size_t n, std::size_t bpp) {
    std::uint64_t costs[5] = {};
    for (int f = 0; f < 5; ++f) {
        if (up == nullptr && (f == 2 || f == 4)) continue;  // the same as None and Sub there
        std::uint64_t total = 0;
        const std::size_t head = std::min(bpp, n);
        for (std::size_t i = 0; i < head; ++i) total += Cost(up ? FilteredHead(f, row, up, i) : row[i]);
        for (std::size_t i = head; i < n;) {
            const std::size_t end = std::min(n, i + 4096);
            std::uint32_t part = 0;
            if (up == nullptr) {
                if (f == 1)
                    for (; i < end; ++i) part += Cost(std::uint8_t(row[i] - row[i - bpp]));
                else if (f == 3)
                    for (; i < end; ++i) part += Cost(std::uint8_t(row[i] - (row[i - bpp] >> 1)));
                else
                    for (; i < end; ++i) part += Cost(row[i]);
            } else {
                switch (f) {
                    case 0:
                        for (; i < end; ++i) part += Cost(row[i]);
                        break;
                    case 1:
                        for (; i < end; ++i) part += Cost(Filtered(1, row, up, i, bpp));
                        break;
                    case 2:
                        for (; i < end; ++i) part += Cost(Filtered(2, row, up, i, bpp));
                        break;
                    case 3:
                        for (; i < end; ++i) part += Cost(Filtered(3, row, up, i, bpp));
                        break;
                    default:
                        for (; i < end; ++i) part += Cost(Filtered(4, row, up, i, bpp));
                        break;
                }
            }
            total += part;
        }
        costs[f] = total;
    }
    if (up == nullptr) costs[2] = costs[4] = ~std::uint64_t(0);
    return int(std::min_element(costs, costs + 5) - costs);
}

// Writes the filter byte and the row under filter `type` to `out`.
void FilterRow(int type, const std::uint8_t* row, const std::uint8_t* up, std::size_t n, std::size_t bpp, std::uint8_t* out) {
    out[0] = std::uint8_t(type);
    ++out;
    if (type == 0) {
        std::memcpy(out, row, n);
        return;
    }
    const std::size_t head = std::min(bpp, n);
    if (up == nullptr) {
        for (std::size_t i = 0; i < head; ++i) out[i] = row[i];
        if (type == 1)
            for (std::size_t i = head; i < n; ++i) out[i] = std::uint8_t(row[i] - row[i - bpp]);
        else
            for (std::size_t i = head; i < n; ++i) out[i] = std::uint8_t(row[i] - (row[i - bpp] >> 1));
        return;
    }
    for (std::size_t i = 0; i < head; ++i) out[i] = FilteredHead(type, row, up, i);
    switch (type) {
        case 1:
            for (std::size_t i = head; i < n; ++i) out[i] = Filtered(1, row, up, i, bpp);
            break;
        case 2:
            for (std::size_t i = head; i < n; ++i) out[i] = Filtered(2, row, up, i, bpp);
            break;
        case 3:
            for (std::size_t i = head; i < n; ++i) out[i] = Filtered(3, row, up, i, bpp);
            break;
        default:
            for (std::size_t i = head; i < n; ++i) out[i] = Filtered(4, row, up, i, bpp);
            break;
    }
}

// How the rows' filters are chosen: all unfiltered, or each row the filter of least cost.
enum class Filtering { None, Adaptive };

// libdeflate's compressor for one level, kept by each thread for its next picture: it holds about
// a megabyte of tables that would otherwise be taken and given back for every file.
struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
libdeflate_compressor* CompressorFor(int level) {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> kept;
    thread_local int keptLevel = 0;
    if (!kept || keptLevel != level) {
        kept.reset(libdeflate_alloc_compressor(level));
        keptLevel = level;
        if (!kept) throw Error(msg::OutOfResources);
    }
    return kept.get();
}

// The compression level, measured on real screenshots, icons and photos against zlib at level 6
// with the same filters (what wrote these files before): libdeflate's level 6 writes 1.00, 1.00
// and 1.03 times the bytes in 0.3 to 0.46 of the time; level 7 0.98, 0.96 and 1.03 times in 0.36
// to 0.6; levels 8 and 9 save 2 to 7 % more for 0.6 to 2 times zlib's time, 10 to 12 cost 3 to 30
// times it.
constexpr int kDeflateLevel = 6;

// A picture's rows as the stream holds them: packed below 8 bits, 16-bit samples big-endian, and
// pass by pass when interlaced. Each call gives the next row of the stream, or nullptr at the end.
class StreamRows {
public:
    StreamRows(const Raster& raster, int depth, bool interlaced)
        : raster_(raster), depth_(depth), interlaced_(interlaced) {
        divisor_ = raster.Layout() == PixelLayout::Gray && depth < 8 ? 255 / ((1u << depth) - 1) : 1;
        direct_ = !interlaced && depth == 8;
        if (interlaced && depth != 8) gathered_.resize(std::size_t(raster.Width()) * raster.PixelBytes());
        NextPass();
    }
    // The bytes of a pixel of the stream, for the filters: at least 1.
    std::size_t FilterUnit() const { return std::max<std::size_t>(1, std::size_t(raster_.Samples()) * std::size_t(depth_) / 8); }
    bool FirstOfPass() const { return first_; }
    std::size_t Length() const { return length_; }

    const std::uint8_t* Next() {
        if (!interlaced_ && y_ >= std::uint32_t(raster_.Height())) return nullptr;
        while (pass_ < 7 && y_ >= std::uint32_t(raster_.Height())) {
            ++pass_;
            NextPass();
        }
        if (pass_ >= 7) return nullptr;
        first_ = y_ == y0_;
        const int y = int(y_);
        y_ += dy_;
        const std::uint8_t* source = raster_.Row(y);
        if (direct_) return source;
        const std::size_t pixel = raster_.PixelBytes();
        const std::uint8_t* pixels = source;
        const bool convert = depth_ != 8;
        if (interlaced_) {
            std::uint8_t* to = convert ? gathered_.data() : Made();
            pixels = to;
            for (std::uint32_t x = x0_; x < std::uint32_t(raster_.Width()); x += dx_, to += pixel)
                std::memcpy(to, source + std::size_t(x) * pixel, pixel);
        }
        if (!convert) return pixels;
        std::uint8_t* made = Made();
        if (depth_ == 16) {
            const std::size_t samples = std::size_t(count_) * std::size_t(raster_.Samples());
            for (std::size_t i = 0; i < samples; ++i) {
                std::uint16_t v;
                std::memcpy(&v, pixels + 2 * i, 2);
                made[2 * i] = std::uint8_t(v >> 8);
                made[2 * i + 1] = std::uint8_t(v);
            }
        } else {
            Pack(pixels, made, int(count_), depth_, divisor_);
        }
        return made;
    }

private:
    // The next of two buffers that made rows take turns in: the row before stays whole, for the
    // filters. Each is taken when first needed, so a picture of one row has one.
    std::uint8_t* Made() {
        std::vector<std::uint8_t>& made = made_[turn_];
        turn_ ^= 1;
        if (made.empty()) made.resize(std::size_t(raster_.Width()) * raster_.PixelBytes());
        return made.data();
    }

    void NextPass() {
        for (; pass_ < 7; ++pass_) {
            x0_ = interlaced_ ? std::uint32_t(kPassX0[pass_]) : 0;
            dx_ = interlaced_ ? std::uint32_t(kPassDx[pass_]) : 1;
            y0_ = interlaced_ ? std::uint32_t(kPassY0[pass_]) : 0;
            dy_ = interlaced_ ? std::uint32_t(kPassDy[pass_]) : 1;
            y_ = y0_;
            if (std::uint32_t(raster_.Width()) > x0_ && std::uint32_t(raster_.Height()) > y0_) break;
        }
        if (pass_ >= 7) return;
        count_ = (std::uint32_t(raster_.Width()) - x0_ + dx_ - 1) / dx_;
        length_ = (std::size_t(count_) * std::size_t(raster_.Samples()) * std::size_t(depth_) + 7) / 8;
    }

    const Raster& raster_;
    int depth_;
    bool interlaced_;
    bool direct_ = false;
    unsigned divisor_ = 1;
    int pass_ = 0;
    std::uint32_t x0_ = 0, dx_ = 1, y0_ = 0, dy_ = 1, y_ = 0, count_ = 0;
    std::size_t length_ = 0;
    bool first_ = true;
    std::vector<std::uint8_t> gathered_;
    std::vector<std::uint8_t> made_[2];
    int turn_ = 0;
};

// Filters every row of the stream into `out` (FilteredBytes long). The first row of each pass is
// filtered as if under a row of zeros.
void FilterRows(const Raster& raster, int depth, bool interlaced, Filtering filtering, std::uint8_t* out,
                CancelWatch* cancel) {
    StreamRows rows(raster, depth, interlaced);
    const std::size_t bpp = rows.FilterUnit();
    const std::uint8_t* up = nullptr;
    for (const std::uint8_t* row = rows.Next(); row != nullptr; row = rows.Next()) {
        ThrowIfExpired(cancel);
        const std::size_t n = rows.Length();
        if (rows.FirstOfPass()) up = nullptr;
        FilterRow(filtering == Filtering::None ? 0 : CheapestFilter(row, up, n, bpp), row, up, n, bpp, out);
        up = row;  // still whole: StreamRows keeps its last two rows
        out += n + 1;
    }
}

// The zlib stream of the filtered rows, compressed in one call into `out` (room for `room` bytes):
// its length.
std::size_t Compress(const std::uint8_t* filtered, std::size_t length, std::uint8_t* out, std::size_t room, int level) {
    const std::size_t written = libdeflate_zlib_compress(CompressorFor(level), filtered, length, out, room);
    if (written == 0) ThrowPngError(SPNG_EINTERNAL);
    return written;
}

// The most bytes a trial of the filter choice reads: 64 rows of a 4096 pixels wide RGBA picture,
// or a narrower window of pictures with wider rows. A picture of one huge row thus costs no more to
// try than a square one.
constexpr std::size_t kTrialBytes = std::size_t(1) << 20;
constexpr std::uint32_t kTrialRows = 64;

// The rows' filters. Palette and packed gray rows compress best unfiltered. For the others it
// depends on the picture: a photo needs a filter chosen row by row (unfiltered it grows by a
// third), while a screenshot or a drawing with large flat areas comes out a fifth smaller
// unfiltered, and faster. Measured on screenshots, icons and photos, the choice made on a band of
// 64 rows from the middle of the picture, compressed both ways, keeps recoloured files within a
// few per cent of their sources' size (unfiltered: +38 % on photos; always filtered: +14 % on
// icons), at a small part of the cost of encoding every picture both ways. The band is bounded in
// bytes: rows wider than it leave a window of their middle columns.
Filtering FilteringFor(const Raster& raster, int colorType, int depth, CancelWatch* cancel) {
    if (colorType == 3 || depth < 8) return Filtering::None;
    // A picture of a few rows each wider than the band goes unfiltered: filters gain little without
    // rows above to predict from.
    if (raster.Height() < 16 && raster.Stride() > kTrialBytes) return Filtering::None;
    const std::uint32_t width = std::uint32_t(raster.Width()), height = std::uint32_t(raster.Height());
    const std::uint32_t rows = std::min<std::uint32_t>(height, kTrialRows);
    const std::size_t widest = std::max<std::size_t>(1, kTrialBytes / (std::size_t(rows) * raster.PixelBytes()));
    const auto bandWidth = std::uint32_t(std::min<std::size_t>(width, widest));
    const std::uint32_t x0 = (width - bandWidth) / 2, y0 = (height - rows) / 2;
    // The band as a picture of its own, its samples as the stream holds them.
    Raster band = Raster::Uninitialized(raster.Layout(), raster.Bits(), int(bandWidth), int(rows));
    const std::size_t skip = std::size_t(x0) * raster.PixelBytes();
    for (std::uint32_t y = 0; y < rows; ++y)
        std::memcpy(band.Row(int(y)), raster.Row(int(y0 + y)) + skip, band.Stride());
    const std::uint64_t filteredBytes = FilteredBytes(bandWidth, rows, int(raster.PixelBytes() * 8), false, kTrialBytes * 4);
    ByteBuffer filtered = UninitializedLarge(std::size_t(filteredBytes));
    const std::size_t room = libdeflate_zlib_compress_bound(nullptr, filtered.size());
    ByteBuffer packed = UninitializedLarge(room);
    std::size_t sizes[2];
    for (int i = 0; i < 2; ++i) {
        FilterRows(band, depth, false, i == 0 ? Filtering::None : Filtering::Adaptive, filtered.data(), cancel);
        sizes[i] = Compress(filtered.data(), filtered.size(), packed.data(), room, kDeflateLevel);
    }
    return sizes[0] < sizes[1] ? Filtering::None : Filtering::Adaptive;
}

void AppendChunk(std::vector<std::uint8_t>& file, std::string_view type, std::span<const std::uint8_t> data) {
    const std::vector<std::uint8_t> chunk = MakeChunk(type, data);
    file.insert(file.end(), chunk.begin(), chunk.end());
}

// Image data chunks of at most this many bytes.
constexpr std::size_t kDataChunk = std::size_t(1) << 20;

}  // namespace

std::vector<std::uint8_t> EncodePng(const Bitmap24& picture, const PngTraits& traits, CancelWatch* cancel) {
    if (picture.Empty()) return {};
    return EncodePng(RgbRasterOf(picture), traits, cancel);
}

std::vector<std::uint8_t> EncodePng(const Raster& raster, const PngTraits& traits, CancelWatch* cancel) {
    if (raster.Empty()) return {};

    // The colour type and depth: the layout's, with the fewest bits that hold indices and gray levels.
    const int colorType = PngColorTypeOf(raster.Layout());
    int depth = raster.Bits();
    if (raster.Layout() == PixelLayout::Indexed) {
        if (raster.Palette.empty() || raster.Palette.size() > 256) throw Error(msg::BitmapNotValid);
        depth = 1;
        while ((std::size_t(1) << depth) < raster.Palette.size()) depth *= 2;
        if (traits.ColorType == 3) depth = std::max(depth, traits.BitDepth);
    } else if (raster.Layout() == PixelLayout::Gray && depth == 8) {
        depth = GrayDepthFor(raster, traits.ColorType == 0 && traits.BitDepth < 8 ? traits.BitDepth : 8);
    }

    const auto width = std::uint32_t(raster.Width()), height = std::uint32_t(raster.Height());
    const bool interlaced = traits.Interlaced;

    // The carried chunks that hold for this picture, by place.
    const auto gray = [](int type) { return type == 0 || type == 4; };
    std::vector<Piece> places[3];
    std::size_t carriedBytes = 0;
    for (const PngChunk& chunk : traits.Chunks) {
        Piece piece{chunk.Bytes, {}};
        const std::size_t dataLength = chunk.Bytes.size() >= 12 ? chunk.Bytes.size() - 12 : 0;
        switch (chunk.When) {
            case PngChunk::Holds::Always: break;
            case PngChunk::Holds::SameColorTypeAndDepth:
                if (colorType != traits.ColorType || depth != traits.BitDepth) continue;
                if (colorType == 3 && (dataLength != 1 || chunk.Bytes[8] >= raster.Palette.size())) continue;
                break;
            case PngChunk::Holds::SignificantBits:
                if (colorType != traits.ColorType) continue;
                piece.Made = SignificantBitsChunk(raster, depth, chunk.Bytes, cancel);
                if (piece.Made.empty()) continue;
                break;
            case PngChunk::Holds::SamePalette:
                if (colorType != 3 || dataLength != 2 * raster.Palette.size()) continue;
                break;
            case PngChunk::Holds::SameColorSpace:
                if (gray(colorType) != gray(traits.ColorType)) continue;
                break;
            case PngChunk::Holds::Rewritten: piece.Made = TimeChunk(); break;
        }
        carriedBytes += piece.Bytes().size();
        places[std::size_t(chunk.Where)].push_back(std::move(piece));
    }

    // The rows, filtered, then compressed in one call. Both sizes are checked against the largest
    // picture there can be before anything is taken for them.
    const int bitsPerPixel = (raster.Layout() == PixelLayout::Indexed ? 1 : raster.Samples()) * depth;
    const std::uint64_t filteredBytes = FilteredBytes(width, height, bitsPerPixel, interlaced, LargestPngFile());
    if (filteredBytes == 0) throw Error(msg::BitmapNotValid);
    const Filtering filtering = FilteringFor(raster, colorType, depth, cancel);
    ByteBuffer filtered = UninitializedLarge(std::size_t(filteredBytes));
    FilterRows(raster, depth, interlaced, filtering, filtered.data(), cancel);
    const std::size_t room = libdeflate_zlib_compress_bound(nullptr, filtered.size());
    ByteBuffer packed = UninitializedLarge(room);
    const std::size_t packedBytes = Compress(filtered.data(), filtered.size(), packed.data(), room, kDeflateLevel);
    filtered = ByteBuffer();
    ThrowIfExpired(cancel);

    std::vector<std::uint8_t> file;
    // Reserved, not touched: only what is written costs memory, and the file is never moved.
    ReserveLarge(file, 8 + 25 + 12 + 780 + 268 + carriedBytes + packedBytes + 12 * (packedBytes / kDataChunk + 2));
    file.insert(file.end(), kSignature.begin(), kSignature.end());
    std::uint8_t ihdr[13] = {};
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = std::uint8_t(width >> (24 - 8 * i));
        ihdr[4 + i] = std::uint8_t(height >> (24 - 8 * i));
    }
    ihdr[8] = std::uint8_t(depth);
    ihdr[9] = std::uint8_t(colorType);
    ihdr[12] = interlaced ? 1 : 0;
    AppendChunk(file, "IHDR", ihdr);
    const auto carry = [&](PngChunk::Place place) {
        for (const Piece& piece : places[std::size_t(place)]) file.insert(file.end(), piece.Bytes().begin(), piece.Bytes().end());
    };
    carry(PngChunk::Place::BeforePalette);

    if (raster.Layout() == PixelLayout::Indexed) {
        std::vector<std::uint8_t> plte, trns;
        for (const PaletteEntry& e : raster.Palette) {
            plte.insert(plte.end(), {e.Red, e.Green, e.Blue});
            trns.push_back(e.Alpha);
        }
        // Opaque entries at the end need no transparency.
        while (!trns.empty() && trns.back() == 255) trns.pop_back();
        AppendChunk(file, "PLTE", plte);
        if (!trns.empty()) AppendChunk(file, "tRNS", trns);
    } else if (raster.Key && (raster.Layout() == PixelLayout::Gray || raster.Layout() == PixelLayout::Rgb)) {
        const unsigned divisor = depth < 8 ? 255 / ((1u << depth) - 1) : 1;
        std::vector<std::uint8_t> trns;
        const auto put16 = [&](unsigned v) { trns.insert(trns.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); };
        if (raster.Layout() == PixelLayout::Gray) {
            put16(raster.Key->Red / divisor);
        } else {
            put16(raster.Key->Red);
            put16(raster.Key->Green);
            put16(raster.Key->Blue);
        }
        AppendChunk(file, "tRNS", trns);
    }
    carry(PngChunk::Place::BeforeData);

    for (std::size_t at = 0; at < packedBytes; at += kDataChunk) {
        const std::size_t n = std::min(kDataChunk, packedBytes - at);
        const std::size_t start = file.size();
        AppendBig32(file, std::uint32_t(n));
        file.insert(file.end(), {'I', 'D', 'A', 'T'});
        file.insert(file.end(), packed.data() + at, packed.data() + at + n);
        AppendBig32(file, ChunkCrc(file.data() + start + 4, 4 + n));
    }
    carry(PngChunk::Place::AfterData);
    AppendChunk(file, "IEND", {});
    return file;
}

}  // namespace vantrel
