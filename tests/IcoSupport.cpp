/*
 * Builds icon and cursor files byte by byte from plain descriptions of their images.
 * IconBitmapBytes turns one bitmap into an info header, its colour table, bottom-up colour rows
 * and then the mask rows. BitmapEntry wraps those bytes in a directory entry, and IconFile lays
 * out the header, the directory and the images. IconFile works out every image's offset from the
 * placement order before it writes the directory. SmallIcon uses all of these to build a fixed
 * two-image icon.
 */
#include "IcoSupport.h"

#include <numeric>
#include <stdexcept>

namespace vantrel::test {
namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// Rows are padded to whole 32-bit words, e.g. width 24 at 24 bits gives (576 + 31) / 32 * 4 = 72
// bytes, and width 16 at 1 bit gives 4 bytes.
std::size_t RowBytes(int width, unsigned bits) { return (std::size_t(width) * bits + 31) / 32 * 4; }

}  // namespace

std::vector<std::uint8_t> IconBitmapBytes(const IconBitmap& image) {
    std::vector<std::uint8_t> out;
    Put32(out, 40);
    Put32(out, std::uint32_t(image.Width));
    Put32(out, std::uint32_t(2 * image.Height));
    Put16(out, 1);
    Put16(out, image.Bits);
    for (int i = 0; i < 6; ++i) Put32(out, 0);  // compression, size, resolution, colours used and important
    for (const BgrEntry& e : image.Table) out.insert(out.end(), {e.Blue, e.Green, e.Red, std::uint8_t(0)});
    const std::size_t colorRow = RowBytes(image.Width, image.Bits);
    const std::size_t maskRow = RowBytes(image.Width, 1);
    std::vector<std::uint8_t> colors(colorRow * std::size_t(image.Height));
    std::vector<std::uint8_t> mask(maskRow * std::size_t(image.Height));
    for (int y = 0; y < image.Height; ++y) {
        // Rows are stored bottom-up, so the description's top row y = 0 goes to the last row of
        // each buffer.
        std::uint8_t* c = colors.data() + std::size_t(image.Height - 1 - y) * colorRow;
        std::uint8_t* m = mask.data() + std::size_t(image.Height - 1 - y) * maskRow;
        for (int x = 0; x < image.Width; ++x) {
            const IconPixel& p = image.Pixels[std::size_t(y) * std::size_t(image.Width) + std::size_t(x)];
            // A set mask bit marks a masked-out pixel; the leftmost pixel of each byte takes its
            // highest bit.
            if (p.Masked) m[x / 8] = std::uint8_t(m[x / 8] | (0x80 >> (x % 8)));
            if (image.Bits <= 8) {
                unsigned index = 0;
                while (index < image.Table.size() && !(image.Table[index] == BgrEntry{p.Blue, p.Green, p.Red})) ++index;
                if (index == image.Table.size()) throw std::logic_error("a pixel's colour is not in the table");
                // Both buffers start zeroed, so the indices are ORed into place; at 4 bits the
                // even pixel fills the high nibble.
                if (image.Bits == 1) c[x / 8] = std::uint8_t(c[x / 8] | (index << (7 - x % 8)));
                if (image.Bits == 4) c[x / 2] = std::uint8_t(c[x / 2] | (index << (x % 2 ? 0 : 4)));
                if (image.Bits == 8) c[x] = std::uint8_t(index);
            } else {
                std::uint8_t* px = c + std::size_t(x) * (image.Bits / 8);
                px[0] = p.Blue;
                px[1] = p.Green;
                px[2] = p.Red;
                if (image.Bits == 32) px[3] = p.Alpha;
            }
        }
    }
    out.insert(out.end(), colors.begin(), colors.end());
    out.insert(out.end(), mask.begin(), mask.end());
    return out;
}

std::vector<std::uint8_t> IconFile(std::uint16_t type, const std::vector<IconEntry>& entries,
                                   const std::vector<std::size_t>& placeOrder, const std::vector<std::uint8_t>& trailer) {
    // An empty placement order means the images are placed in the directory's order.
    std::vector<std::size_t> order = placeOrder;
    if (order.empty()) {
        order.resize(entries.size());
        std::iota(order.begin(), order.end(), std::size_t(0));
    }
    std::vector<std::uint32_t> offsets(entries.size());
    // Images start after the 6-byte header and 16 bytes per entry, e.g. 38 for two entries; each
    // offset is counted in placement order but stored by entry index.
    std::size_t at = 6 + 16 * entries.size();
    for (std::size_t i : order) {
        at += entries[i].GapBefore.size();
        offsets[i] = std::uint32_t(at);
        at += entries[i].Bytes.size();
    }
    std::vector<std::uint8_t> out;
    Put16(out, 0);
    Put16(out, type);
    Put16(out, std::uint32_t(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const IconEntry& e = entries[i];
        out.insert(out.end(), {e.Width, e.Height, e.Colors, std::uint8_t(0)});
        Put16(out, e.PlanesOrHotX);
        Put16(out, e.BitsOrHotY);
        Put32(out, std::uint32_t(e.Bytes.size()));
        Put32(out, offsets[i]);
    }
    for (std::size_t i : order) {
        out.insert(out.end(), entries[i].GapBefore.begin(), entries[i].GapBefore.end());
        out.insert(out.end(), entries[i].Bytes.begin(), entries[i].Bytes.end());
    }
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

IconEntry BitmapEntry(const IconBitmap& image) {
    IconEntry entry;
    // A side of 256 or more is stored as 0, so a 256 x 256 image gets 0 x 0.
    entry.Width = std::uint8_t(image.Width >= 256 ? 0 : image.Width);
    entry.Height = std::uint8_t(image.Height >= 256 ? 0 : image.Height);
    // Only depths up to 4 bits give a count, e.g. 4 bits gives 16; at 8 bits the count 256 cannot
    // fit in the byte, so it is 0.
    entry.Colors = std::uint8_t(image.Bits <= 4 ? 1u << image.Bits : 0u);
    entry.BitsOrHotY = std::uint16_t(image.Bits);
    entry.Bytes = IconBitmapBytes(image);
    return entry;
}

std::vector<std::uint8_t> SmallIcon(ColorRGB ink) {
    const IconPixel white{255, 255, 255}, drawn{ink.Red, ink.Green, ink.Blue};
    // The table holds BGR entries: black for the masked corner, white, and the ink, which `drawn`
    // matches.
    IconBitmap small{16, 16, 8, {{0, 0, 0}, {255, 255, 255}, {ink.Blue, ink.Green, ink.Red}}, {}};
    IconBitmap large{32, 32, 32, {}, {}};
    for (IconBitmap* image : {&small, &large}) {
        image->Pixels.assign(std::size_t(image->Width) * std::size_t(image->Height), white);
        for (int y = 0; y < image->Height; ++y)
            for (int x = 0; x < image->Width; ++x) {
                IconPixel& p = image->At(x, y);
                if (x < y) p = drawn;
                // This runs after the ink, so the six corner pixels with x + y below 3 end masked
                // out even where x < y.
                if (x + y < 3) p = {0, 0, 0, 0, true};  // a masked-out corner
            }
    }
    // Unused gray entries fill the 8-bit table out to its full 256 entries.
    small.Table.resize(256, BgrEntry{128, 128, 128});
    return IconFile(1, {BitmapEntry(small), BitmapEntry(large)});
}

}  // namespace vantrel::test
