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

}  // namespace vantrel
