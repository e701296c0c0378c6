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

// The ancillary chunks whose meaning does not depend on the pixels' values, and those that stay
// true only while the picture keeps its colour type (and bit depth).
constexpr std::string_view kCarried[] = {"tEXt", "zTXt", "iTXt", "iCCP", "sRGB", "gAMA", "cHRM", "pHYs",
                                         "eXIf", "sPLT", "oFFs", "pCAL", "sCAL", "sTER", "hIST"};
constexpr std::string_view kKnownOthers[] = {"tRNS", "sBIT", "bKGD", "tIME", "acTL", "fcTL", "fdAT"};

template <std::size_t N>
bool Among(std::string_view type, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), type) != std::end(list);
}

// The file's chunks sorted out: what libspng decodes (the signature and the critical chunks, and
// the transparency chunk), and the ancillary chunks to carry.
struct Sorted {
    std::vector<std::uint8_t> Core;
    std::vector<PngChunk> Carried;
    std::vector<std::string> Warnings;
};

Sorted SortChunks(std::span<const std::uint8_t> file) {
    Sorted sorted;
    const std::size_t start = std::min(file.size(), kSignature.size());
    if (!std::equal(file.begin(), file.begin() + std::ptrdiff_t(start), kSignature.begin()))
        throw Error(msg::NotPng, spng_strerror(SPNG_ESIGNATURE));
    if (start < kSignature.size()) throw Error(msg::PngCutShort, spng_strerror(SPNG_EOF));
    sorted.Core.assign(kSignature.begin(), kSignature.end());
    PngChunk::Place place = PngChunk::Place::BeforePalette;
    std::size_t pos = kSignature.size();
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
            sorted.Warnings.push_back("the damaged " + std::string(type) + " chunk was left out");
            continue;
        }
        if (!letters || IsCritical(chunk + 4) || type == "tRNS") {
            // The library reads these and says what is wrong with them.
            sorted.Core.insert(sorted.Core.end(), chunk, chunk + whole);
            if (type == "PLTE" && place == PngChunk::Place::BeforePalette) place = PngChunk::Place::BeforeData;
            if (type == "IDAT") place = PngChunk::Place::AfterData;
            pos += whole;
            if (type == "IEND") return sorted;
            continue;
        }
        pos += whole;
        PngChunk carried;
        carried.Where = place;
        if (Among(type, kCarried)) {
            carried.When = PngChunk::Holds::Always;
        } else if (type == "sBIT") {
            carried.When = PngChunk::Holds::SameColorType;
        } else if (type == "bKGD") {
            carried.When = PngChunk::Holds::SameColorTypeAndDepth;
        } else if (type == "tIME") {
            carried.When = PngChunk::Holds::Rewritten;
        } else if (Among(type, kKnownOthers) || !IsSafeToCopy(chunk + 4)) {
            continue;  // about the pixels as they were, or unknown and not to be copied by an editor
        }
        carried.Bytes.assign(chunk, chunk + whole);
        sorted.Carried.push_back(std::move(carried));
    }
    // Cut short or malformed: the library reads as far as it can and reports the rest.
    sorted.Core.insert(sorted.Core.end(), file.begin() + std::ptrdiff_t(pos), file.end());
    return sorted;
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

// Packed samples of `depth` bits (fewer than 8), most significant first, as one byte each.
void Unpack(const std::uint8_t* in, std::uint8_t* out, int width, int depth, bool scaleGray) {
    const unsigned mask = (1u << depth) - 1;
    const int perByte = 8 / depth;
    for (int x = 0; x < width; ++x) {
        const int shift = 8 - depth * (x % perByte + 1);
        const unsigned v = (in[x / perByte] >> shift) & mask;
        out[x] = std::uint8_t(scaleGray ? GrayLevel(v, depth) : v);
    }
}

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

// An interlaced picture of packed samples (fewer than 8 bits), decoded scanline by scanline and
// put together here: rows of whole bytes as the file's own uninterlaced rows would hold them.
ByteBuffer DecodeInterlacedPacked(spng_ctx* c, std::size_t size, int width, int height, int depth) {
    const std::size_t rowBytes = (std::size_t(width) * std::size_t(depth) + 7) / 8;
    ByteBuffer rows = UninitializedLarge(size);
    std::fill(rows.begin(), rows.end(), std::uint8_t(0));
    std::vector<std::uint8_t> scanline(rowBytes);
    const unsigned mask = (1u << depth) - 1;
    const int perByte = 8 / depth;
    Check(spng_decode_image(c, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE));
    for (;;) {
        spng_row_info info{};
        int status = spng_get_row_info(c, &info);
        if (status == SPNG_EOI) break;
        Check(status);
        status = spng_decode_scanline(c, scanline.data(), scanline.size());
        if (status != 0 && status != SPNG_EOI) ThrowPngError(status);
        if (info.pass < 0 || info.pass > 6 || info.row_num >= std::uint32_t(height)) throw Error(msg::PngDamaged);
        std::uint8_t* row = rows.data() + std::size_t(info.row_num) * rowBytes;
        const int x0 = kPassX0[info.pass], dx = kPassDx[info.pass];
        for (int i = 0, x = x0; x < width; ++i, x += dx) {
            const unsigned v = (scanline[std::size_t(i / perByte)] >> (8 - depth * (i % perByte + 1))) & mask;
            row[x / perByte] = std::uint8_t(row[x / perByte] | (v << (8 - depth * (x % perByte + 1))));
        }
        if (status == SPNG_EOI) break;
    }
    return rows;
}

PixelLayout LayoutOf(int colorType) {
    switch (colorType) {
        case 0: return PixelLayout::Gray;
        case 2: return PixelLayout::Rgb;
        case 3: return PixelLayout::Indexed;
        case 4: return PixelLayout::GrayAlpha;
        default: return PixelLayout::Rgba;
    }
}

int ColorTypeOf(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Gray: return 0;
        case PixelLayout::Rgb: return 2;
        case PixelLayout::Indexed: return 3;
        case PixelLayout::GrayAlpha: return 4;
        case PixelLayout::Rgba: return 6;
    }
    return 6;
}

}  // namespace

std::uint64_t LargestPngFile() {
    const std::uint64_t raw = 9 * MaxPixels();
    return raw + raw / 64 + (std::uint64_t(64) << 20);
}

DecodedPng DecodePng(std::span<const std::uint8_t> file, CancelWatch* /*cancel*/) {
    Sorted sorted = SortChunks(file);
    Context ctx(spng_ctx_new(0));
    if (!ctx) throw Error(msg::OutOfResources);
    spng_ctx* const c = ctx.get();
    Check(spng_set_image_limits(c, 0x7FFFFFFFu, 0x7FFFFFFFu));
    Check(spng_set_chunk_limits(c, kChunkSizeLimit, kChunkCacheLimit));
    Check(spng_set_crc_action(c, SPNG_CRC_ERROR, SPNG_CRC_ERROR));
    Check(spng_set_png_buffer(c, sorted.Core.data(), sorted.Core.size()));

    spng_ihdr ihdr{};
    Check(spng_get_ihdr(c, &ihdr));
    CheckPictureSize(ihdr.width, ihdr.height);
    const int width = int(ihdr.width), height = int(ihdr.height), depth = ihdr.bit_depth;

    std::size_t size = 0;
    Check(spng_decoded_image_size(c, SPNG_FMT_PNG, &size));
    const bool interlaced = ihdr.interlace_method != 0;
    ByteBuffer raw;
    if (depth < 8 && interlaced) {
        raw = DecodeInterlacedPacked(c, size, width, height, depth);
    } else {
        raw = UninitializedLarge(size);
        Check(spng_decode_image(c, raw.data(), raw.size(), SPNG_FMT_PNG, 0));
    }

    DecodedPng decoded;
    decoded.Traits.ColorType = ihdr.color_type;
    decoded.Traits.BitDepth = depth;
    decoded.Traits.Interlaced = interlaced;
    decoded.Traits.Chunks = std::move(sorted.Carried);
    decoded.Warnings = std::move(sorted.Warnings);

    const PixelLayout layout = LayoutOf(ihdr.color_type);
    Raster raster;
    if (depth >= 8) {
        raster = Raster::Adopt(std::move(raw), layout, depth, width, height);
    } else {
        raster = Raster::Uninitialized(layout, 8, width, height);
        const std::size_t rowBytes = (std::size_t(width) * std::size_t(depth) + 7) / 8;
        for (int y = 0; y < height; ++y)
            Unpack(raw.data() + std::size_t(y) * rowBytes, raster.Row(y), width, depth, layout == PixelLayout::Gray);
    }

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

struct BufferFree {
    void operator()(void* p) const { std::free(p); }
};

// The size libspng's encoder gives `rows` (the file's own rows, top first, without interlacing)
// with the filter choice `filters`, at its default compression level.
std::size_t EncodedSize(const spng_ihdr& header, std::span<const std::uint8_t> rows, int filters) {
    Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) throw Error(msg::OutOfResources);
    spng_ihdr ihdr = header;
    ihdr.interlace_method = 0;
    Check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1));
    Check(spng_set_ihdr(ctx.get(), &ihdr));
    Check(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, filters));
    Check(spng_encode_image(ctx.get(), rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE));
    std::size_t length = 0;
    int error = 0;
    const std::unique_ptr<void, BufferFree> encoded(spng_get_png_buffer(ctx.get(), &length, &error));
    if (!encoded) ThrowPngError(error != 0 ? error : SPNG_EMEM);
    return length;
}

// The rows' filters. Palette and packed gray rows compress best unfiltered. For the others it
// depends on the picture: a photo needs a filter chosen row by row (unfiltered it grows by a
// third), while a screenshot or a drawing with large flat areas comes out a fifth smaller
// unfiltered, and faster. Measured on screenshots, icons and photos, level 6 with the choice made
// on a band of 64 rows from the middle of the picture keeps recoloured files within about 6 % of
// their sources' size (unfiltered: +38 % on photos; always filtered: +14 % on icons), at a small
// part of the cost of level 9 or of encoding every picture both ways.
int FilterChoiceFor(const spng_ihdr& ihdr, std::span<const std::uint8_t> rows) {
    if (ihdr.color_type == 3 || ihdr.bit_depth < 8) return SPNG_FILTER_CHOICE_NONE;
    const std::size_t rowBytes = rows.size() / ihdr.height;
    const std::uint32_t band = std::min<std::uint32_t>(ihdr.height, 64);
    spng_ihdr sample = ihdr;
    sample.height = band;
    const std::span<const std::uint8_t> middle = rows.subspan(std::size_t((ihdr.height - band) / 2) * rowBytes,
                                                              std::size_t(band) * rowBytes);
    return EncodedSize(sample, middle, SPNG_FILTER_CHOICE_NONE) < EncodedSize(sample, middle, SPNG_FILTER_CHOICE_ALL)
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

}  // namespace

std::vector<std::uint8_t> EncodePng(const Bitmap24& picture, const PngTraits& traits, CancelWatch* cancel) {
    if (picture.Empty()) return {};
    return EncodePng(RgbRasterOf(picture), traits, cancel);
}

std::vector<std::uint8_t> EncodePng(const Raster& raster, const PngTraits& traits, CancelWatch* /*cancel*/) {
    if (raster.Empty()) return {};

    // The colour type and depth: the layout's, with the fewest bits that hold indices and gray levels.
    const int colorType = ColorTypeOf(raster.Layout());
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

    Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) throw Error(msg::OutOfResources);
    spng_ctx* const c = ctx.get();
    Check(spng_set_option(c, SPNG_ENCODE_TO_BUFFER, 1));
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

    // The rows in the file's own form: packed below 8 bits, as held otherwise.
    std::vector<std::uint8_t> packed;
    std::span<const std::uint8_t> rows = raster.Bytes();
    if (depth < 8) {
        const std::size_t rowBytes = (std::size_t(raster.Width()) * std::size_t(depth) + 7) / 8;
        packed.resize(rowBytes * std::size_t(raster.Height()));
        const unsigned divisor = raster.Layout() == PixelLayout::Gray ? 255 / ((1u << depth) - 1) : 1;
        for (int y = 0; y < raster.Height(); ++y)
            Pack(raster.Row(y), packed.data() + std::size_t(y) * rowBytes, raster.Width(), depth, divisor);
        rows = packed;
    }
    Check(spng_set_option(c, SPNG_FILTER_CHOICE, FilterChoiceFor(ihdr, rows)));
    Check(spng_encode_image(c, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE));
    std::size_t length = 0;
    int error = 0;
    const std::unique_ptr<std::uint8_t, BufferFree> encoded(static_cast<std::uint8_t*>(spng_get_png_buffer(c, &length, &error)));
    if (!encoded) ThrowPngError(error != 0 ? error : SPNG_EMEM);

    // The library's file has the critical chunks and the transparency; the carried chunks go
    // around them as they lay in the source.
    std::vector<std::uint8_t> head, palette, data, end;
    std::size_t pos = kSignature.size();
    const std::uint8_t* bytes = encoded.get();
    while (length - pos >= 12) {
        const std::size_t whole = 12 + std::size_t(ReadBig32(bytes + pos));
        const std::string_view type(reinterpret_cast<const char*>(bytes + pos + 4), 4);
        std::vector<std::uint8_t>& into =
            type == "IHDR" ? head : type == "IDAT" ? data : type == "IEND" ? end : palette;
        into.insert(into.end(), bytes + pos, bytes + pos + whole);
        pos += whole;
    }

    std::vector<std::uint8_t> file(kSignature.begin(), kSignature.end());
    auto put = [&](std::span<const std::uint8_t> chunk) { file.insert(file.end(), chunk.begin(), chunk.end()); };
    auto carry = [&](PngChunk::Place where) {
        for (const PngChunk& chunk : traits.Chunks) {
            if (chunk.Where != where) continue;
            switch (chunk.When) {
                case PngChunk::Holds::Always: break;
                case PngChunk::Holds::SameColorType:
                    if (colorType != traits.ColorType) continue;
                    break;
                case PngChunk::Holds::SameColorTypeAndDepth:
                    if (colorType != traits.ColorType || depth != traits.BitDepth) continue;
                    break;
                case PngChunk::Holds::Rewritten: put(TimeChunk()); continue;
            }
            put(chunk.Bytes);
        }
    };
    put(head);
    carry(PngChunk::Place::BeforePalette);
    put(palette);
    carry(PngChunk::Place::BeforeData);
    put(data);
    carry(PngChunk::Place::AfterData);
    put(end);
    return file;
}

}  // namespace vantrel
