#include "Png.h"

#include <spng.h>
#include <zlib.h>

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
    uLong crc = crc32(0, nullptr, 0);
    // Chunks are at most 2^31 - 1 bytes, which zlib's unsigned int holds.
    return std::uint32_t(crc32(crc, typeAndData, uInt(length)));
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
    Raster raster = DecodeRows(c, ihdr, cancel);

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

// Whatever libspng writes, counted and dropped: the size of a trial encoding. The cancel watch is
// asked as the bytes come.
struct Counter {
    std::size_t Bytes = 0;
    CancelWatch* Cancel = nullptr;
    bool Cancelled = false;
};

int CountBytes(spng_ctx*, void* user, void*, std::size_t length) {
    auto* counter = static_cast<Counter*>(user);
    if (Expired(counter->Cancel)) {
        counter->Cancelled = true;
        return SPNG_IO_ERROR;
    }
    counter->Bytes += length;
    return 0;
}

// The most bytes of the picture a trial encoding of the filter choice reads: 64 rows of a 4096
// pixels wide RGBA picture, or a narrower window of pictures with wider rows. A picture of one
// huge row thus costs no more to try than a square one.
constexpr std::size_t kTrialBytes = std::size_t(1) << 20;
constexpr std::uint32_t kTrialRows = 64;

// The size libspng's encoder gives `rows` rows of `width` pixels of `raster` from (x0, y0) on, as
// a picture of the header's type without interlacing, with the filter choice `filters`.
std::size_t EncodedSize(const spng_ihdr& header, const Raster& raster, std::uint32_t x0, std::uint32_t y0,
                        std::uint32_t width, std::uint32_t rows, int filters, CancelWatch* cancel) {
    Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) throw Error(msg::OutOfResources);
    spng_ctx* const c = ctx.get();
    Counter counter{0, cancel, false};
    spng_ihdr ihdr = header;
    ihdr.interlace_method = 0;
    ihdr.width = width;
    ihdr.height = rows;
    Check(spng_set_png_stream(c, CountBytes, &counter));
    Check(spng_set_ihdr(c, &ihdr));
    Check(spng_set_option(c, SPNG_FILTER_CHOICE, filters));
    auto check = [&](int status) {
        if (counter.Cancelled) CancelWatch::Throw();
        Check(status);
    };
    check(spng_encode_image(c, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));
    const std::size_t skip = std::size_t(x0) * raster.PixelBytes(), length = std::size_t(width) * raster.PixelBytes();
    for (std::uint32_t y = 0; y < rows; ++y) {
        ThrowIfExpired(cancel);
        const int status = spng_encode_row(c, raster.Row(int(y0 + y)) + skip, length);
        if (status == SPNG_EOI) break;
        check(status);
    }
    return counter.Bytes;
}

// The rows' filters. Palette and packed gray rows compress best unfiltered. For the others it
// depends on the picture: a photo needs a filter chosen row by row (unfiltered it grows by a
// third), while a screenshot or a drawing with large flat areas comes out a fifth smaller
// unfiltered, and faster. Measured on screenshots, icons and photos, level 6 with the choice made
// on a band of 64 rows from the middle of the picture keeps recoloured files within about 6 % of
// their sources' size (unfiltered: +38 % on photos; always filtered: +14 % on icons), at a small
// part of the cost of level 9 or of encoding every picture both ways. The band is bounded in bytes:
// rows wider than it leave a window of their middle columns.
// A picture of a few rows each wider than the band goes unfiltered: libspng keeps a filtered copy
// and the previous row besides the row it codes, which for such a picture would cost as much
// memory as the picture again, for filters that gain little without rows above to predict from.
int FilterChoiceFor(const spng_ihdr& ihdr, const Raster& raster, CancelWatch* cancel) {
    if (ihdr.color_type == 3 || ihdr.bit_depth < 8) return SPNG_FILTER_CHOICE_NONE;
    const std::size_t rowBytes = raster.Stride();
    if (ihdr.height < 16 && rowBytes > kTrialBytes) return SPNG_FILTER_CHOICE_NONE;
    const std::uint32_t rows = std::min<std::uint32_t>(ihdr.height, kTrialRows);
    const std::size_t widest = std::max<std::size_t>(1, kTrialBytes / (std::size_t(rows) * raster.PixelBytes()));
    const auto width = std::uint32_t(std::min<std::size_t>(ihdr.width, widest));
    const std::uint32_t x0 = (ihdr.width - width) / 2, y0 = (ihdr.height - rows) / 2;
    return EncodedSize(ihdr, raster, x0, y0, width, rows, SPNG_FILTER_CHOICE_NONE, cancel) <
                   EncodedSize(ihdr, raster, x0, y0, width, rows, SPNG_FILTER_CHOICE_ALL, cancel)
               ? SPNG_FILTER_CHOICE_NONE
               : SPNG_FILTER_CHOICE_ALL;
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

// libspng's file as it comes, chunk by chunk, into the output, with the carried chunks put in
// their places: before the first chunk after the header, before the image data, before the end.
// Never throws (it runs inside libspng): a failure or a cancel is noted and reported after.
struct Output {
    std::vector<std::uint8_t>* File = nullptr;
    const std::vector<Piece>* Places[3] = {};
    bool Put[3] = {};
    std::size_t Remaining = 8;  // of the signature, then of the data and CRC of the chunk being written
    std::array<std::uint8_t, 8> Head{};
    std::size_t HeadFill = 0;
    bool Ended = false;
    CancelWatch* Cancel = nullptr;
    bool Cancelled = false;
    bool Failed = false;

    void Carry(int place) {
        if (Put[place]) return;
        Put[place] = true;
        for (const Piece& piece : *Places[place]) File->insert(File->end(), piece.Bytes().begin(), piece.Bytes().end());
    }
    void OnChunk(std::string_view type) {
        if (type == "IHDR") return;
        Carry(0);
        if (type == "IDAT" || type == "IEND") Carry(1);
        if (type == "IEND") {
            Carry(2);
            Ended = true;
        }
    }
    void Take(const std::uint8_t* data, std::size_t length) {
        while (length > 0) {
            if (Remaining > 0) {
                const std::size_t n = std::min(Remaining, length);
                File->insert(File->end(), data, data + n);
                data += n;
                length -= n;
                Remaining -= n;
                continue;
            }
            const std::size_t n = std::min(8 - HeadFill, length);
            std::memcpy(Head.data() + HeadFill, data, n);
            HeadFill += n;
            data += n;
            length -= n;
            if (HeadFill < 8) continue;
            HeadFill = 0;
            OnChunk(std::string_view(reinterpret_cast<const char*>(Head.data() + 4), 4));
            File->insert(File->end(), Head.begin(), Head.end());
            Remaining = std::size_t(ReadBig32(Head.data())) + 4;
        }
    }
};

int WriteOutput(spng_ctx*, void* user, void* data, std::size_t length) {
    auto* out = static_cast<Output*>(user);
    if (Expired(out->Cancel)) {
        out->Cancelled = true;
        return SPNG_IO_ERROR;
    }
    try {
        out->Take(static_cast<const std::uint8_t*>(data), length);
    } catch (...) {
        out->Failed = true;
        return SPNG_IO_ERROR;
    }
    return 0;
}

constexpr int kPassY0[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr int kPassDy[7] = {8, 8, 8, 4, 4, 2, 2};

// The most bytes libspng's file can have for a picture of this header: the rows with their filter
// bytes (pass by pass when interlaced) stored without compression, the zlib and chunk framing,
// and the palette and transparency.
std::size_t LargestEncoding(const spng_ihdr& ihdr) {
    const int bitsPerPixel = ChannelsOf(ihdr.color_type == 3 ? 0 : ihdr.color_type) * ihdr.bit_depth;
    std::uint64_t raw = 0;
    for (int pass = 0; pass < (ihdr.interlace_method ? 7 : 1); ++pass) {
        const int x0 = ihdr.interlace_method ? kPassX0[pass] : 0, dx = ihdr.interlace_method ? kPassDx[pass] : 1;
        const int y0 = ihdr.interlace_method ? kPassY0[pass] : 0, dy = ihdr.interlace_method ? kPassDy[pass] : 1;
        if (ihdr.width <= std::uint32_t(x0) || ihdr.height <= std::uint32_t(y0)) continue;
        const std::uint64_t w = (ihdr.width - std::uint32_t(x0) + std::uint32_t(dx) - 1) / std::uint32_t(dx);
        const std::uint64_t h = (ihdr.height - std::uint32_t(y0) + std::uint32_t(dy) - 1) / std::uint32_t(dy);
        raw += h * ((w * std::uint64_t(bitsPerPixel) + 7) / 8 + 1);
    }
    const std::uint64_t compressed = compressBound(uLong(raw)) + raw / 1000 + 64;
    return std::size_t(8 + 25 + 12 + 780 + 268 + compressed + 12 * (compressed / 8192 + 2));
}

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

    spng_ihdr ihdr{};
    ihdr.width = std::uint32_t(raster.Width());
    ihdr.height = std::uint32_t(raster.Height());
    ihdr.bit_depth = std::uint8_t(depth);
    ihdr.color_type = std::uint8_t(colorType);
    ihdr.interlace_method = traits.Interlaced ? 1 : 0;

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

    Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) throw Error(msg::OutOfResources);
    spng_ctx* const c = ctx.get();
    std::vector<std::uint8_t> file;
    // Reserved, not touched: only what is written costs memory, and the file is never moved.
    ReserveLarge(file, LargestEncoding(ihdr) + carriedBytes);
    Output output;
    output.File = &file;
    for (int place = 0; place < 3; ++place) output.Places[place] = &places[place];
    output.Cancel = cancel;
    Check(spng_set_png_stream(c, WriteOutput, &output));
    Check(spng_set_ihdr(c, &ihdr));

    spng_trns trns{};
    bool hasTrns = false;
    if (raster.Layout() == PixelLayout::Indexed) {
        spng_plte plte{};
        plte.n_entries = std::uint32_t(raster.Palette.size());
        for (std::size_t i = 0; i < raster.Palette.size(); ++i) {
            const PaletteEntry& e = raster.Palette[i];
            plte.entries[i] = {e.Red, e.Green, e.Blue, 255};
            trns.type3_alpha[i] = e.Alpha;
            if (e.Alpha != 255) trns.n_type3_entries = std::uint32_t(i + 1);
        }
        Check(spng_set_plte(c, &plte));
        hasTrns = trns.n_type3_entries > 0;
    } else if (raster.Key) {
        const unsigned divisor = depth < 8 ? 255 / ((1u << depth) - 1) : 1;
        trns.gray = std::uint16_t(raster.Key->Red / divisor);
        trns.red = raster.Key->Red;
        trns.green = raster.Key->Green;
        trns.blue = raster.Key->Blue;
        hasTrns = raster.Layout() == PixelLayout::Gray || raster.Layout() == PixelLayout::Rgb;
    }
    if (hasTrns) Check(spng_set_trns(c, &trns));
    Check(spng_set_option(c, SPNG_FILTER_CHOICE, FilterChoiceFor(ihdr, raster, cancel)));

    auto check = [&](int status) {
        if (output.Cancelled) CancelWatch::Throw();
        if (output.Failed) throw Error(msg::OutOfResources);
        Check(status);
    };
    check(spng_encode_image(c, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));
    // Row by row (a row again for every pass it takes part in when interlaced); rows of fewer than
    // 8 bits are packed one at a time.
    std::vector<std::uint8_t> packed;
    const std::size_t rowBytes = (std::size_t(raster.Width()) * std::size_t(depth) + 7) / 8;
    if (depth < 8) packed.resize(rowBytes);
    const unsigned divisor = raster.Layout() == PixelLayout::Gray && depth < 8 ? 255 / ((1u << depth) - 1) : 1;
    for (;;) {
        spng_row_info info{};
        int status = spng_get_row_info(c, &info);
        if (status == SPNG_EOI) break;
        check(status);
        ThrowIfExpired(cancel);
        if (info.row_num >= ihdr.height) throw Error(msg::BitmapNotValid);
        const std::uint8_t* row = raster.Row(int(info.row_num));
        std::size_t length = raster.Stride();
        if (depth < 8) {
            Pack(row, packed.data(), raster.Width(), depth, divisor);
            row = packed.data();
            length = rowBytes;
        }
        status = spng_encode_row(c, row, length);
        if (status == SPNG_EOI) break;
        check(status);
    }
    if (output.Cancelled) CancelWatch::Throw();
    if (output.Failed) throw Error(msg::OutOfResources);
    if (!output.Ended || output.Remaining != 0) ThrowPngError(SPNG_EINTERNAL);
    return file;
}

}  // namespace vantrel
