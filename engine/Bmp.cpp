#include "Bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "Error.h"

namespace vantrel {

namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::uint32_t kInfoHeaderSize = 40;
// The first info-header size that holds the red, green and blue masks itself (bytes 40 to 51).
constexpr std::uint32_t kMasksInHeaderSize = 52;
// The longest Windows info header accepted. The longest in use is 124 bytes (version 5); a longer
// one can only add fields that play no part here, but nothing sane is kilobytes long.
constexpr std::uint32_t kMaxInfoHeaderSize = 1024;
constexpr std::uint32_t kMaxColorTable = 256;
constexpr std::size_t kWrittenInfoHeadSize = 54;
constexpr std::size_t kWrittenCoreHeadSize = 26;

constexpr const char* kPixelDataCutShort = "BMP pixel data cut short";

enum : std::uint32_t { kCompressionNone = 0, kCompressionRle8 = 1, kCompressionRle4 = 2, kCompressionBitFields = 3 };

std::uint16_t U16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
std::int32_t I32(const std::uint8_t* p) { return static_cast<std::int32_t>(U32(p)); }

// Bytes of one stored row of `width` pixels of `bits` each, padded to a whole number of 32-bit words.
std::uint64_t RowSize(std::uint64_t width, unsigned bits) { return (width * bits + 31) / 32 * 4; }

[[noreturn]] void NotValid() { throw Error(msg::BitmapNotValid); }
[[noreturn]] void ReadError() { throw Error(msg::StreamReadError); }

// Colour of every possible index. Indices beyond the end of the colour table take entry 0 (black
// when the table is empty), so a lookup never leaves the table whatever the pixel data holds.
using Palette = std::array<BgrEntry, 256>;

Palette MakePalette(const std::vector<BgrEntry>& table) {
    Palette palette;
    palette.fill(table.empty() ? BgrEntry{} : table.front());
    std::copy(table.begin(), table.begin() + std::ptrdiff_t(std::min<std::size_t>(table.size(), 256)),
              palette.begin());
    return palette;
}

void PutEntry(std::uint8_t* dst, const BgrEntry& e) {
    dst[0] = e.Blue;
    dst[1] = e.Green;
    dst[2] = e.Red;
}

// One colour channel of a 16- or 32-bit pixel: (pixel & Mask) >> Shift is the channel's value,
// at most 8 bits wide, and Widen turns it into an 8-bit value. A narrower channel is scaled to the
// full 0..255 range with rounding, v * 255 / (2^bits - 1): a 5-bit 3 becomes 25, a 6-bit 6 becomes
// 24 (for 1, 2 and 4 bits this is the same as repeating the bits). A wider channel keeps its top
// 8 bits. A zero mask reads as 0.
struct Channel {
    std::uint32_t Mask = 0;
    unsigned Shift = 0;
    std::array<std::uint8_t, 256> Widen{};
};

Channel MakeChannel(std::uint32_t mask) {
    Channel c;
    c.Mask = mask;
    if (mask == 0) return c;
    const unsigned low = unsigned(std::countr_zero(mask));
    const unsigned width = unsigned(std::bit_width(mask >> low));  // a mask with holes counts its span
    const unsigned kept = std::min(width, 8u);
    c.Shift = low + (width - kept);
    const unsigned top = (1u << kept) - 1;
    for (unsigned v = 0; v <= top; ++v) c.Widen[v] = std::uint8_t((v * 255 + top / 2) / top);
    return c;
}

struct Channels {
    Channel Red, Green, Blue;
};

// Row converters, one tight loop per source depth. `src` holds a whole stored row.
void RowPal1(const std::uint8_t* src, std::uint8_t* dst, int width, const Palette& pal) {
    for (int x = 0; x < width; ++x, dst += 3) PutEntry(dst, pal[(src[x >> 3] >> (7 - (x & 7))) & 1]);
}
void RowPal4(const std::uint8_t* src, std::uint8_t* dst, int width, const Palette& pal) {
    for (int x = 0; x < width; ++x, dst += 3) PutEntry(dst, pal[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F]);
}
void RowPal8(const std::uint8_t* src, std::uint8_t* dst, int width, const Palette& pal) {
    for (int x = 0; x < width; ++x, dst += 3) PutEntry(dst, pal[src[x]]);
}
void RowMasked16(const std::uint8_t* src, std::uint8_t* dst, int width, const Channels& ch) {
    for (int x = 0; x < width; ++x, src += 2, dst += 3) {
        const std::uint32_t v = U16(src);
        dst[0] = ch.Blue.Widen[(v & ch.Blue.Mask) >> ch.Blue.Shift];
        dst[1] = ch.Green.Widen[(v & ch.Green.Mask) >> ch.Green.Shift];
        dst[2] = ch.Red.Widen[(v & ch.Red.Mask) >> ch.Red.Shift];
    }
}
void RowMasked32(const std::uint8_t* src, std::uint8_t* dst, int width, const Channels& ch) {
    for (int x = 0; x < width; ++x, src += 4, dst += 3) {
        const std::uint32_t v = U32(src);
        dst[0] = ch.Blue.Widen[(v & ch.Blue.Mask) >> ch.Blue.Shift];
        dst[1] = ch.Green.Widen[(v & ch.Green.Mask) >> ch.Green.Shift];
        dst[2] = ch.Red.Widen[(v & ch.Red.Mask) >> ch.Red.Shift];
    }
}
void RowRgb32(const std::uint8_t* src, std::uint8_t* dst, int width) {
    for (int x = 0; x < width; ++x, src += 4, dst += 3) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
    }
}

// Run-length coded pixels (8 or 4 bits per index) into a bottom-up picture that already holds
// colour-table entry 0 everywhere: pixels the data leaves unset keep that colour. Runs and
// absolute runs that go past the right edge are cut there; deltas and line ends that leave the
// picture stop the decoding. Nothing is ever written outside the picture. Returns false when the
// data ends before its end-of-picture mark and before its last row: the file is cut short.
bool DecodeRle(const std::uint8_t* data, std::size_t size, bool fourBits, Bitmap24& out, const Palette& pal) {
    enum class State { Command, Done };
    const std::uint32_t width = std::uint32_t(out.Width());
    const std::uint32_t height = std::uint32_t(out.Height());
    std::uint32_t x = 0;
    std::uint32_t y = 0;  // stored row, counted from the bottom
    std::size_t pos = 0;
    State state = State::Command;
    auto room = [&] { return x < width ? width - x : 0u; };
    while (state == State::Command && y < height && size - pos >= 2) {
        const std::uint8_t count = data[pos];
        const std::uint8_t value = data[pos + 1];
        pos += 2;
        std::uint8_t* row = out.Row(int(height - 1 - y)) + 3 * std::size_t(x);
        if (count > 0) {  // a run of `count` pixels of one index, or of two alternating 4-bit indices
            const std::uint32_t n = std::min<std::uint32_t>(count, room());
            if (fourBits) {
                const BgrEntry& hi = pal[value >> 4];
                const BgrEntry& lo = pal[value & 0x0F];
                for (std::uint32_t k = 0; k < n; ++k, row += 3) PutEntry(row, (k & 1) ? lo : hi);
            } else {
                const BgrEntry& e = pal[value];
                for (std::uint32_t k = 0; k < n; ++k, row += 3) PutEntry(row, e);
            }
            x = std::min(x + count, width);
            continue;
        }
        switch (value) {
            case 0:  // end of line
                x = 0;
                ++y;
                break;
            case 1:  // end of picture
                state = State::Done;
                break;
            case 2:  // delta: move right and up
                if (size - pos < 2) return false;  // cut short inside the delta
                x = std::min(x + data[pos], width);
                y += data[pos + 1];
                pos += 2;
                break;
            default: {  // absolute run of `value` indices, padded to a 16-bit boundary
                const std::size_t bytes = fourBits ? (std::size_t(value) + 1) / 2 : value;
                const std::size_t present = std::min(bytes, size - pos);
                const std::size_t indices = fourBits ? std::min<std::size_t>(value, 2 * present) : present;
                const std::uint32_t n = std::uint32_t(std::min<std::size_t>(indices, room()));
                const std::uint8_t* src = data + pos;
                if (fourBits) {
                    for (std::uint32_t k = 0; k < n; ++k, row += 3)
                        PutEntry(row, pal[(src[k >> 1] >> ((k & 1) ? 0 : 4)) & 0x0F]);
                } else {
                    for (std::uint32_t k = 0; k < n; ++k, row += 3) PutEntry(row, pal[src[k]]);
                }
                x = std::min(x + value, width);
                pos += std::min(bytes + (bytes & 1), size - pos);
                break;
            }
        }
    }
    return state == State::Done || y >= height;
}

struct Header {
    bool Core = false;
    std::uint32_t Size = 0;
    std::int32_t Width = 0;
    std::int32_t Height = 0;  // negative: top row first
    unsigned Bits = 0;
    std::uint32_t Compression = kCompressionNone;
    std::uint32_t SizeImage = 0;
    std::int32_t PelsPerMeterX = 0;
    std::int32_t PelsPerMeterY = 0;
    std::uint32_t ClrUsed = 0;
};

// Reads and checks the header that follows the file header. `file` holds at least 18 bytes.
Header ReadHeader(const ByteBuffer& file) {
    Header h;
    h.Size = U32(file.data() + kFileHeaderSize);
    if (h.Size != kCoreHeaderSize && (h.Size < kInfoHeaderSize || h.Size > kMaxInfoHeaderSize)) NotValid();
    if (file.size() - kFileHeaderSize < h.Size) ReadError();
    const std::uint8_t* p = file.data() + kFileHeaderSize;
    std::uint16_t planes = 0;
    if (h.Size == kCoreHeaderSize) {
        h.Core = true;
        h.Width = U16(p + 4);
        h.Height = U16(p + 6);
        planes = U16(p + 8);
        h.Bits = U16(p + 10);
    } else {
        h.Width = I32(p + 4);
        h.Height = I32(p + 8);
        planes = U16(p + 12);
        h.Bits = U16(p + 14);
        h.Compression = U32(p + 16);
        h.SizeImage = U32(p + 20);
        h.PelsPerMeterX = I32(p + 24);
        h.PelsPerMeterY = I32(p + 28);
        h.ClrUsed = U32(p + 32);
    }
    if (planes != 1) NotValid();
    switch (h.Bits) {
        case 1: case 4: case 8: case 16: case 24: case 32: break;
        default: NotValid();
    }
    switch (h.Compression) {
        case kCompressionNone: break;
        case kCompressionRle8: if (h.Bits != 8) NotValid(); break;
        case kCompressionRle4: if (h.Bits != 4) NotValid(); break;
        case kCompressionBitFields:
            if (h.Bits != 16 && h.Bits != 32) NotValid();
            // A header longer than 40 bytes must be long enough to hold the masks itself.
            if (h.Size > kInfoHeaderSize && h.Size < kMasksInHeaderSize) NotValid();
            break;
        default: NotValid();
    }
    if (h.ClrUsed > kMaxColorTable) NotValid();
    if (h.Width <= 0 || h.Height == 0 || h.Height == std::numeric_limits<std::int32_t>::min()) NotValid();
    // Run-length coded pictures are always stored bottom row first; a top-down one is refused.
    if ((h.Compression == kCompressionRle8 || h.Compression == kCompressionRle4) && h.Height < 0) NotValid();
    return h;
}

}  // namespace

DecodedBmp DecodeBmp(ByteBuffer&& file) {
    if (file.empty()) return {};
    const std::size_t fileSize = file.size();
    if (fileSize < kFileHeaderSize) ReadError();
    if (file[0] != 'B' || file[1] != 'M') NotValid();
    const std::uint32_t offBits = U32(file.data() + 10);
    if (fileSize < kFileHeaderSize + 4) ReadError();
    const Header h = ReadHeader(file);

    const std::uint64_t width = std::uint64_t(h.Width);
    const std::uint64_t height = h.Height < 0 ? std::uint64_t(-std::int64_t(h.Height)) : std::uint64_t(h.Height);
    // Refuse a picture too large for memory before anything is allocated for it.
    CheckPictureSize(width, height);
    const int w = int(width);
    const int rows = int(height);

    // The masks of bit-field pixels: after a 40-byte header, else in the header itself.
    std::size_t pos = kFileHeaderSize + h.Size;
    Channels channels;
    if (h.Compression == kCompressionBitFields) {
        const std::uint8_t* masks = file.data() + kFileHeaderSize + kInfoHeaderSize;
        if (h.Size == kInfoHeaderSize) {
            if (fileSize - pos < 12) ReadError();
            pos += 12;
        }
        channels = {MakeChannel(U32(masks)), MakeChannel(U32(masks + 4)), MakeChannel(U32(masks + 8))};
    } else if (h.Bits == 16) {
        channels = {MakeChannel(0x7C00), MakeChannel(0x03E0), MakeChannel(0x001F)};
    }

    // The colour table: biClrUsed entries, or a full table for 1, 4 and 8 bits when that is 0.
    // A core header always has the full table.
    const std::size_t fullTable = h.Bits <= 8 ? std::size_t(1) << h.Bits : 0;
    const std::size_t entries = (h.Core || h.ClrUsed == 0) ? fullTable : h.ClrUsed;
    const std::size_t entrySize = h.Core ? 3 : 4;
    if ((fileSize - pos) / entrySize < entries) ReadError();
    std::vector<BgrEntry> table(entries);
    for (std::size_t i = 0; i < entries; ++i, pos += entrySize)
        table[i] = {file[pos], file[pos + 1], file[pos + 2]};

    // The pixels start at bfOffBits when it points past the colour table and into the file (a
    // file may leave a gap there); otherwise they follow the table.
    const std::size_t pixelStart = (offBits >= pos && offBits < fileSize) ? std::size_t(offBits) : pos;
    const std::size_t available = fileSize - pixelStart;
    const std::uint64_t rowSize = RowSize(width, h.Bits);
    const std::uint64_t pictureBytes = rowSize * height;  // at most about 2^33 after CheckPictureSize
    const bool rle = h.Compression == kCompressionRle8 || h.Compression == kCompressionRle4;
    std::size_t length = 0;
    if (rle) {
        // Coded data may be longer than the plain rows, so without biSizeImage the rest of the file is taken.
        length = h.SizeImage != 0 ? std::min<std::size_t>(h.SizeImage, available) : available;
    } else {
        const std::uint64_t declared = h.SizeImage != 0 ? h.SizeImage : pictureBytes;
        length = std::size_t(std::min<std::uint64_t>({declared, pictureBytes, available}));
    }

    DecodedBmp loaded;
    BmpTraits& traits = loaded.Traits;
    traits.CoreHeader = h.Core;
    if (!h.Core) traits.ColorTable = table;

    // Pixels the file does not hold are made up (as zeros): the file is cut short, or claims less.
    if (!rle && length < pictureBytes) loaded.Warning = kPixelDataCutShort;

    if (h.Bits == 24 && h.Compression == kCompressionNone) {
        if (!h.Core) {
            traits.PelsPerMeterX = h.PelsPerMeterX;
            traits.PelsPerMeterY = h.PelsPerMeterY;
            traits.TopDown = h.Height < 0;
        }
        // The file's own bytes become the picture, pad bytes included. Bytes past the declared
        // pixel data read as zero; Adopt zero-extends a file that is cut short.
        const std::size_t end = std::size_t(std::min<std::uint64_t>(pixelStart + pictureBytes, fileSize));
        if (pixelStart + length < end) std::fill(file.begin() + std::ptrdiff_t(pixelStart + length),
                                                 file.begin() + std::ptrdiff_t(end), std::uint8_t(0));
        loaded.Picture = Bitmap24::Adopt(std::move(file), pixelStart, w, rows, std::size_t(rowSize), h.Height > 0);
        return loaded;
    }

    // Every other depth is converted into rows that already have the layout of the 24-bit file
    // written back (bottom row first, padded to 32 bits).
    // Every pixel is written below (run-length pictures are first filled with entry 0).
    Bitmap24 out = Bitmap24::Uninitialized(w, rows, std::size_t(RowSize(width, 24)), /*bottomUp=*/true);
    const Palette palette = MakePalette(table);
    const std::uint8_t* data = file.data() + pixelStart;

    if (rle) {
        for (int y = 0; y < rows; ++y) {
            std::uint8_t* dst = out.Row(y);
            for (int x = 0; x < w; ++x, dst += 3) PutEntry(dst, palette[0]);
        }
        if (!DecodeRle(data, length, h.Compression == kCompressionRle4, out, palette))
            loaded.Warning = kPixelDataCutShort;
    } else {
        // A stored row that the data does not hold in full is read from a zeroed copy.
        std::vector<std::uint8_t> partial;
        for (std::uint64_t i = 0; i < height; ++i) {
            const std::uint64_t start = i * rowSize;
            const std::uint8_t* src = nullptr;
            if (start + rowSize <= length) {
                src = data + start;
            } else {
                if (partial.empty()) partial.resize(std::size_t(rowSize));
                std::fill(partial.begin(), partial.end(), std::uint8_t(0));
                if (start < length) std::memcpy(partial.data(), data + start, std::size_t(length - start));
                src = partial.data();
            }
            std::uint8_t* dst = out.Row(h.Height > 0 ? int(height - 1 - i) : int(i));
            switch (h.Bits) {
                case 1: RowPal1(src, dst, w, palette); break;
                case 4: RowPal4(src, dst, w, palette); break;
                case 8: RowPal8(src, dst, w, palette); break;
                case 16: RowMasked16(src, dst, w, channels); break;
                default:
                    if (h.Compression == kCompressionBitFields) RowMasked32(src, dst, w, channels);
                    else RowRgb32(src, dst, w);
                    break;
            }
        }
    }
    loaded.Picture = std::move(out);
    return loaded;
}

DecodedBmp DecodeBmp(std::span<const std::uint8_t> file) {
    return DecodeBmp(ByteBuffer(file.begin(), file.end()));
}

EncodedPicture EncodeBmp(const Bitmap24& picture, const BmpTraits& traits) {
    EncodedPicture encoded;
    if (picture.Empty()) return encoded;

    const std::uint64_t width = std::uint64_t(picture.Width());
    const std::uint64_t height = std::uint64_t(picture.Height());
    const std::uint64_t rowSize = RowSize(width, 24);
    const std::uint64_t imageSize = rowSize * height;
    const bool core = traits.CoreHeader;
    // The core form has no colour table.
    const std::size_t entries = core ? 0 : traits.ColorTable.size();
    if (entries > kMaxColorTable) NotValid();
    const std::uint64_t headSize = core ? kWrittenCoreHeadSize : kWrittenInfoHeadSize + 4 * entries;
    if (headSize + imageSize > std::numeric_limits<std::uint32_t>::max()) NotValid();
    // A core header cannot say that rows are stored top row first.
    const bool topDown = traits.TopDown && !core;

    std::vector<std::uint8_t>& head = encoded.Head;
    head.reserve(std::size_t(headSize));
    auto put16 = [&head](std::uint32_t v) {
        head.push_back(std::uint8_t(v));
        head.push_back(std::uint8_t(v >> 8));
    };
    auto put32 = [&head](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) head.push_back(std::uint8_t(v >> (8 * i)));
    };
    head.push_back('B');
    head.push_back('M');
    put32(std::uint32_t(headSize + imageSize));
    put16(0);
    put16(0);
    put32(std::uint32_t(headSize));
    if (core) {
        put32(kCoreHeaderSize);
        put16(std::uint32_t(width) & 0xFFFF);
        put16(std::uint32_t(height) & 0xFFFF);
        put16(1);
        put16(24);
    } else {
        put32(kInfoHeaderSize);
        put32(std::uint32_t(width));
        put32(topDown ? std::uint32_t(-std::int64_t(height)) : std::uint32_t(height));
        put16(1);
        put16(24);
        put32(kCompressionNone);
        put32(std::uint32_t(imageSize));
        put32(std::uint32_t(traits.PelsPerMeterX));
        put32(std::uint32_t(traits.PelsPerMeterY));
        put32(std::uint32_t(entries));
        put32(0);
        for (std::size_t i = 0; i < entries; ++i) {
            const BgrEntry& e = traits.ColorTable[i];
            head.insert(head.end(), {e.Blue, e.Green, e.Red, std::uint8_t(0)});
        }
    }

    // Rows that already have the file's layout are written as they stand, pad bytes and all.
    if (picture.Stride() == rowSize && picture.BottomUp() == !topDown) {
        encoded.Body = picture.Rows();
        return encoded;
    }
    try {
        encoded.OwnedBody.assign(std::size_t(imageSize), 0);
    } catch (const std::bad_alloc&) {
        ThrowSystemError(ENOMEM);
    }
    const std::size_t pixelBytes = 3 * std::size_t(width);
    std::uint8_t* dst = encoded.OwnedBody.data();
    for (std::uint64_t i = 0; i < height; ++i, dst += rowSize) {
        const int y = topDown ? int(i) : int(height - 1 - i);
        std::memcpy(dst, picture.Row(y), pixelBytes);
    }
    encoded.Body = encoded.OwnedBody;
    return encoded;
}

// ---- The images of icon and cursor files

namespace {

[[noreturn]] void IconFault(const char* what) { throw Error(what); }

// The index of pixel x in a stored row of 1, 4 or 8 bits a pixel.
unsigned IndexAt(const std::uint8_t* row, int x, unsigned bits) {
    switch (bits) {
        case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1u;
        case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0Fu;
        default: return row[x];
    }
}

void SetIndexAt(std::uint8_t* row, int x, unsigned bits, unsigned index) {
    switch (bits) {
        case 1: {
            const unsigned shift = 7 - unsigned(x & 7);
            row[x >> 3] = std::uint8_t((row[x >> 3] & ~(1u << shift)) | ((index & 1u) << shift));
            break;
        }
        case 4: {
            const unsigned shift = (x & 1) ? 0 : 4;
            row[x >> 1] = std::uint8_t((row[x >> 1] & ~(0x0Fu << shift)) | ((index & 0x0Fu) << shift));
            break;
        }
        default: row[x] = std::uint8_t(index); break;
    }
}

bool MaskBit(const std::uint8_t* row, int x) { return ((row[x >> 3] >> (7 - (x & 7))) & 1u) != 0; }

void SetMaskBit(std::uint8_t* row, int x, bool set) {
    const std::uint8_t bit = std::uint8_t(1u << (7 - (x & 7)));
    row[x >> 3] = set ? std::uint8_t(row[x >> 3] | bit) : std::uint8_t(row[x >> 3] & ~bit);
}

struct Rgba8 {
    std::uint8_t Red = 0, Green = 0, Blue = 0, Alpha = 0;
    friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

Rgba8 Rgba8At(const Raster& raster, int x, int y) {
    const Color16 c = PixelColor(raster, x, y);
    return {NarrowSample(c.Red), NarrowSample(c.Green), NarrowSample(c.Blue), NarrowSample(c.Alpha)};
}

// The colour table of an icon image while its pixels are given their new colours.
class IconTable {
public:
    IconTable(std::span<std::uint8_t> table, std::size_t entries) : table_(table), state_(entries, State::Free) {}

    void UsedByUnchanged(unsigned index) {
        if (index < state_.size()) state_[index] = State::Fixed;
    }
    void UsedByChanged(unsigned index) {
        if (index < state_.size() && state_[index] == State::Free) state_[index] = State::Open;
    }

    // An entry that shows `c` for a pixel that used entry `own`, or -1 when none is left.
    int Place(BgrEntry c, unsigned own) {
        for (std::size_t i = 0; i < state_.size(); ++i)
            if (state_[i] == State::Fixed && Entry(i) == c) return int(i);
        if (own < state_.size() && state_[own] == State::Open) return Take(own, c);
        int free = -1;
        for (std::size_t i = 0; i < state_.size(); ++i) {
            if (state_[i] != State::Free) continue;
            if (Entry(i) == c) return Take(i, c);
            if (free < 0) free = int(i);
        }
        return free < 0 ? -1 : Take(std::size_t(free), c);
    }

    // Once every pixel that could be placed is: the entry in use nearest to `c` (entries left open
    // keep their colours).
    unsigned Nearest(BgrEntry c) const {
        unsigned best = 0;
        long bestDistance = -1;
        for (std::size_t i = 0; i < state_.size(); ++i) {
            if (state_[i] == State::Free) continue;
            const BgrEntry e = Entry(i);
            const long dr = long(e.Red) - c.Red, dg = long(e.Green) - c.Green, db = long(e.Blue) - c.Blue;
            const long distance = dr * dr + dg * dg + db * db;
            if (bestDistance < 0 || distance < bestDistance) {
                bestDistance = distance;
                best = unsigned(i);
            }
        }
        return best;
    }

private:
    enum class State : std::uint8_t { Free, Open, Fixed };
    BgrEntry Entry(std::size_t i) const { return {table_[4 * i], table_[4 * i + 1], table_[4 * i + 2]}; }
    int Take(std::size_t i, BgrEntry c) {
        table_[4 * i] = c.Blue;
        table_[4 * i + 1] = c.Green;
        table_[4 * i + 2] = c.Red;
        state_[i] = State::Fixed;
        return int(i);
    }
    std::span<std::uint8_t> table_;
    std::vector<State> state_;
};

}  // namespace

DecodedIconBitmap DecodeIconBitmap(std::span<const std::uint8_t> image, std::uint64_t pixelLimit) {
    if (image.size() < kInfoHeaderSize) IconFault("its bitmap header is cut short");
    const std::uint8_t* p = image.data();
    const std::uint32_t headerSize = U32(p);
    if (headerSize < kInfoHeaderSize || headerSize > kMaxInfoHeaderSize)
        IconFault("its bitmap header is not a Windows info header");
    if (image.size() < headerSize) IconFault("its bitmap header is cut short");
    const std::int32_t width = I32(p + 4);
    const std::int32_t doubledHeight = I32(p + 8);
    const unsigned bits = U16(p + 14);
    const std::uint32_t compression = U32(p + 16);
    const std::uint32_t clrUsed = U32(p + 32);
    if (U16(p + 12) != 1) IconFault("its bitmap header is not valid (planes)");
    if (width <= 0 || doubledHeight <= 0 || doubledHeight % 2 != 0)
        IconFault("its bitmap header states a size an icon image cannot have");
    if (compression != kCompressionNone) IconFault("its bitmap is compressed, which icon images never are");
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
        IconFault("its bitmap has a depth other than 1, 4, 8, 24 or 32 bits a pixel");
    if (clrUsed > kMaxColorTable) IconFault("its bitmap header is not valid (colour table)");
    CheckPictureSize(std::uint64_t(width), std::uint64_t(doubledHeight / 2), pixelLimit);

    DecodedIconBitmap decoded;
    IconBitmapLayout& l = decoded.Layout;
    l.Width = width;
    l.Height = doubledHeight / 2;
    l.Bits = bits;
    l.TableAt = headerSize;
    // 24- and 32-bit images may carry a table they do not use: it is stepped over.
    const std::size_t tableEntries = (bits <= 8 && clrUsed == 0) ? std::size_t(1) << bits : clrUsed;
    l.TableEntries = bits <= 8 ? tableEntries : 0;
    // Within the pixel limit every size below fits in 64 bits with room to spare.
    const std::uint64_t colorsAt = std::uint64_t(headerSize) + 4 * std::uint64_t(tableEntries);
    const std::uint64_t colorRow = RowSize(std::uint64_t(width), bits);
    const std::uint64_t maskRow = RowSize(std::uint64_t(width), 1);
    const std::uint64_t maskAt = colorsAt + colorRow * std::uint64_t(l.Height);
    const std::uint64_t end = maskAt + maskRow * std::uint64_t(l.Height);
    if (end > image.size()) {
        if (bits != 32 || maskAt > image.size()) IconFault("its bitmap needs more bytes than the directory gives it");
        l.HasMask = false;
    }
    l.ColorsAt = std::size_t(colorsAt);
    l.ColorRowSize = std::size_t(colorRow);
    l.MaskAt = std::size_t(maskAt);
    l.MaskRowSize = std::size_t(maskRow);

    std::vector<BgrEntry> table(l.TableEntries);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = {p[l.TableAt + 4 * i], p[l.TableAt + 4 * i + 1], p[l.TableAt + 4 * i + 2]};
    const Palette palette = MakePalette(table);

    if (bits == 32) {
        l.AlphaUnused = true;
        for (int y = 0; y < l.Height && l.AlphaUnused; ++y) {
            const std::uint8_t* row = p + l.ColorsAt + std::size_t(y) * l.ColorRowSize;
            for (int x = 0; x < width; ++x)
                if (row[4 * std::size_t(x) + 3] != 0) {
                    l.AlphaUnused = false;
                    break;
                }
        }
    }

    decoded.Picture = Raster::Uninitialized(PixelLayout::Rgba, 8, width, l.Height);
    for (int y = 0; y < l.Height; ++y) {
        const std::size_t stored = std::size_t(l.Height - 1 - y);
        const std::uint8_t* colors = p + l.ColorsAt + stored * l.ColorRowSize;
        const std::uint8_t* mask = l.HasMask ? p + l.MaskAt + stored * l.MaskRowSize : nullptr;
        std::uint8_t* out = decoded.Picture.Row(y);
        for (int x = 0; x < width; ++x, out += 4) {
            BgrEntry c;
            std::uint8_t alpha = 255;
            if (bits <= 8) {
                c = palette[IndexAt(colors, x, bits)];
            } else {
                const std::uint8_t* px = colors + std::size_t(x) * (bits / 8);
                c = {px[0], px[1], px[2]};
                if (bits == 32 && !l.AlphaUnused) alpha = px[3];
            }
            if ((bits != 32 || l.AlphaUnused) && mask != nullptr && MaskBit(mask, x)) alpha = 0;
            out[0] = c.Red;
            out[1] = c.Green;
            out[2] = c.Blue;
            out[3] = alpha;
        }
    }
    return decoded;
}

void RecolorIconBitmap(std::span<std::uint8_t> image, const IconBitmapLayout& l, const Raster& original,
                       const Raster& edited, const std::string& name, std::vector<std::string>& warnings) {
    if (edited.Width() != l.Width || edited.Height() != l.Height || original.Width() != l.Width ||
        original.Height() != l.Height)
        NotValid();
    const bool alpha = l.Bits == 32 && !l.AlphaUnused;
    std::uint8_t* p = image.data();
    auto colorRow = [&](int y) { return p + l.ColorsAt + std::size_t(l.Height - 1 - y) * l.ColorRowSize; };
    auto maskRow = [&](int y) {
        return l.HasMask ? p + l.MaskAt + std::size_t(l.Height - 1 - y) * l.MaskRowSize : nullptr;
    };

    // The pixels that change, with what they become: a colour, or masked out (black under the mask).
    struct Change {
        int X, Y;
        Rgba8 Now;
    };
    std::vector<Change> changes;
    for (int y = 0; y < l.Height; ++y)
        for (int x = 0; x < l.Width; ++x) {
            const Rgba8 now = Rgba8At(edited, x, y);
            if (now != Rgba8At(original, x, y)) changes.push_back({x, y, now});
        }
    if (changes.empty()) return;

    // Without alpha in use a pixel shows or not: one made partly transparent (the faded rim of a
    // colour made transparent) is masked out below half opacity.
    if (!alpha)
        for (Change& c : changes)
            if (c.Now.Alpha != 0 && c.Now.Alpha != 255) c.Now.Alpha = c.Now.Alpha < 128 ? 0 : 255;

    if (l.Bits > 8) {
        const std::size_t step = l.Bits / 8;
        std::size_t unmasked = 0;
        for (const Change& c : changes) {
            std::uint8_t* px = colorRow(c.Y) + std::size_t(c.X) * step;
            std::uint8_t* mask = maskRow(c.Y);
            const bool hidden = c.Now.Alpha == 0;
            if (!alpha && hidden && mask == nullptr) {
                ++unmasked;  // nothing can hide it
                continue;
            }
            if (alpha) {
                const bool wasHidden = px[3] == 0;
                px[0] = c.Now.Blue;
                px[1] = c.Now.Green;
                px[2] = c.Now.Red;
                px[3] = c.Now.Alpha;
                if (mask != nullptr && hidden != wasHidden) SetMaskBit(mask, c.X, hidden);
            } else {
                px[0] = hidden ? 0 : c.Now.Blue;
                px[1] = hidden ? 0 : c.Now.Green;
                px[2] = hidden ? 0 : c.Now.Red;
                if (mask != nullptr) SetMaskBit(mask, c.X, hidden);
            }
        }
        // A 32-bit image whose alpha bytes all end up 0 is read as one without alpha in use, which
        // its mask then decides: every pixel is masked out, as its alpha says.
        if (alpha) {
            bool allZero = true;
            for (int y = 0; y < l.Height && allZero; ++y)
                for (int x = 0; x < l.Width && allZero; ++x) allZero = colorRow(y)[4 * std::size_t(x) + 3] == 0;
            if (allZero && l.HasMask) {
                for (int y = 0; y < l.Height; ++y)
                    for (int x = 0; x < l.Width; ++x) SetMaskBit(maskRow(y), x, true);
            } else if (allZero) {
                warnings.push_back(name + ": every pixel is now transparent, but an image with alpha 0 throughout "
                                          "and no mask is shown whole");
            }
        }
        if (unmasked > 0)
            warnings.push_back(name + ": it has neither alpha nor a mask; " + std::to_string(unmasked) +
                               (unmasked == 1 ? " pixel stays" : " pixels stay") + " as it was, not transparent");
        return;
    }

    // An image with a colour table: entries used by pixels that stay keep their colours.
    IconTable table(image.subspan(l.TableAt, 4 * l.TableEntries), l.TableEntries);
    {
        std::size_t next = 0;
        for (int y = 0; y < l.Height; ++y)
            for (int x = 0; x < l.Width; ++x) {
                const unsigned index = IndexAt(colorRow(y), x, l.Bits);
                const bool changed = next < changes.size() && changes[next].X == x && changes[next].Y == y;
                if (changed) {
                    ++next;
                    table.UsedByChanged(index);
                } else {
                    table.UsedByUnchanged(index);
                }
            }
    }
    auto wanted = [](const Rgba8& now) {
        return now.Alpha == 0 ? BgrEntry{} : BgrEntry{now.Blue, now.Green, now.Red};
    };
    std::vector<const Change*> unplaced;
    for (const Change& c : changes) {
        std::uint8_t* row = colorRow(c.Y);
        const int entry = table.Place(wanted(c.Now), IndexAt(row, c.X, l.Bits));
        if (entry < 0) {
            unplaced.push_back(&c);
            continue;
        }
        SetIndexAt(row, c.X, l.Bits, unsigned(entry));
        if (std::uint8_t* mask = maskRow(c.Y)) SetMaskBit(mask, c.X, c.Now.Alpha == 0);
    }
    for (const Change* c : unplaced) {
        SetIndexAt(colorRow(c->Y), c->X, l.Bits, table.Nearest(wanted(c->Now)));
        if (std::uint8_t* mask = maskRow(c->Y)) SetMaskBit(mask, c->X, c->Now.Alpha == 0);
    }
    if (!unplaced.empty())
        warnings.push_back(name + ": its colour table of " + std::to_string(l.TableEntries) +
                           " entries has no room for every new colour; " + std::to_string(unplaced.size()) +
                           (unplaced.size() == 1 ? " pixel takes" : " pixels take") +
                           " the nearest colour it holds");
}

}  // namespace vantrel
