/*
 * Builds TIFF test files with libtiff from a PageShape. Meant gives each pixel's intended samples,
 * Stored turns them into the form written to the file, and Put packs them into zeroed rows.
 * WritePage sets the page's tags and writes its rows as strips, or cut into 16 x 16 tiles, one
 * plane at a time when planes are separate. MakeTiff writes the pages in order into a temporary
 * file, one directory each, and returns the file's bytes. Shape fills a PageShape and picks a
 * strip height that suits JPEG.
 */
#include "TiffSupport.h"

#include <cstring>
#include <stdexcept>

#include "TestSupport.h"

namespace vantrel::tifftest {

// The palette of palette pages: entry 1 is the FROM colour.
std::uint16_t PaletteSample(unsigned entry, int c) {
    // Entry 1 holds FROM with each 8-bit channel scaled by 257 to the colormap's 16-bit range, so
    // red 200 becomes 51400. Other entries get a mix of the index, kept to 0..255 and scaled the
    // same way. c selects red 0, green 1 or blue 2.
    if (entry == 1) return std::uint16_t(257 * (c == 0 ? kFrom.Red : c == 1 ? kFrom.Green : kFrom.Blue));
    const unsigned v = (entry * (c == 0 ? 37u : c == 1 ? 91u : 53u) + 11) & 255;
    return std::uint16_t(v * 257);
}

// The samples of pixel (x, y) as meant (gray levels black 0, alpha not multiplied in), in the
// page's bits: a block of the FROM colour, gradients, and with alpha a row of transparent pixels
// (some hiding FROM) and a column of half-transparent ones of other colours.
std::vector<unsigned> Meant(const PageShape& s, int x, int y) {
    // The FROM block is the top-left quarter. On the default 40 x 24 page that is x < 20 and y <
    // 12, 240 pixels.
    const bool block = x < s.Width / 2 && y < s.Height / 2;
    const unsigned top = s.Top();
    std::vector<unsigned> v;
    // Palette pages hold indexes: 1 inside the block, which PaletteSample maps to FROM, and (3x +
    // y) modulo the entry count elsewhere. On small palettes that can land on 1 too: at 2 bits, x
    // = 20, y = 1 gives 61 % 4 = 1.
    if (s.Palette()) return {block ? 1u : unsigned(x * 3 + y) % (top + 1)};
    const ColorRGB from = s.From();
    // Scales an 8-bit level to the page's depth. At 16 bits it is replicated (x257); other depths
    // scale down with truncation, so 0x55 gives 5 at 4 bits and 1 at 2 bits.
    auto level = [&](std::uint8_t eight) { return s.Bits == 16 ? 257u * eight : unsigned(eight) * top / 255; };
    if (s.Gray()) {
        v.push_back(block ? level(from.Red) : unsigned(x * 5 + y * 3) % (top + 1));
    } else if (block) {
        v = {level(from.Red), level(from.Green), level(from.Blue)};
    } else if (s.Bits == 16) {
        v = {unsigned(x * 1601 + y * 263) & 0xFFFF, unsigned(x * 97 + y * 4099) & 0xFFFF, unsigned(x * 29) & 0xFFFF};
    } else {
        v = {unsigned(x * 13 + y * 7) & 255, unsigned(x * 3 + y * 17) & 255, unsigned(x * 5) & 255};
    }
    // Rows where y % 5 == 4 are fully transparent, and in colour pages their even columns carry
    // FROM hidden under alpha 0. In other rows, columns where x % 7 == 6 are half transparent (127
    // at 8 bits) and get full green, so they are not FROM. The alpha sample is always appended
    // last.
    if (s.Extra) {
        unsigned a = top;
        if (y % 5 == 4) {
            a = 0;
            if (x % 2 == 0 && !s.Gray()) v = {level(from.Red), level(from.Green), level(from.Blue)};
        } else if (x % 7 == 6) {
            a = top / 2;
            v[0] = level(std::uint8_t(x * 8));
            if (!s.Gray()) v = {level(std::uint8_t(x * 8)), top, level(std::uint8_t(y * 8))};
        }
        v.push_back(a);
    }
    return v;
}

// The samples as stored: MinIsWhite turned over, associated alpha multiplied in.
std::vector<unsigned> Stored(const PageShape& s, int x, int y) {
    std::vector<unsigned> v = Meant(s, x, y);
    const unsigned top = s.Top();
    // MinIsWhite stores 0 as white, so only the first (gray) sample is turned over; at 8 bits,
    // 0x55 is stored as 170.
    if (s.Photometric == PHOTOMETRIC_MINISWHITE) v[0] = top - v[0];
    // Associated alpha multiplies each colour sample in, with rounding: at 8 bits, 200 with alpha
    // 127 gives (25400 + 127) / 255 = 100. Alpha 0 zeroes the colour, and full alpha leaves it
    // unchanged.
    if (s.Extra == EXTRASAMPLE_ASSOCALPHA)
        for (int c = 0; c < s.ColourSamples(); ++c) v[std::size_t(c)] = (v[std::size_t(c)] * v.back() + top / 2) / top;
    return v;
}

// Packs samples of `bits` bits, most significant first.
namespace {
// The row must start zeroed because sub-byte samples are ORed in, and value must fit in bits.
// 16-bit samples are copied in the host's byte order, as libtiff takes sample buffers.
void Put(std::vector<std::uint8_t>& row, std::size_t index, int bits, unsigned value) {
    if (bits == 16) {
        const std::uint16_t v = std::uint16_t(value);
        std::memcpy(&row[2 * index], &v, 2);
    } else if (bits == 8) {
        row[index] = std::uint8_t(value);
    } else {
        // Example: a 2-bit sample at index 5 starts at bit 10, so it goes into byte 1, shifted
        // left by 8 - 2 - 2 = 4.
        const std::size_t bit = index * std::size_t(bits);
        row[bit / 8] = std::uint8_t(row[bit / 8] | (value << (8 - bits - int(bit % 8))));
    }
}

}  // namespace

void WritePage(TIFF* tif, const PageShape& s) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.Width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.Height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.Bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.Samples());
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.Planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, s.Compression);
    // JPEG pages of RGB are stored as YCbCr. JPEGCOLORMODE_RGB lets the RGB scanlines written
    // below be converted by libtiff itself.
    const bool ycbcr = s.Compression == COMPRESSION_JPEG && s.Photometric == PHOTOMETRIC_RGB;
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, ycbcr ? PHOTOMETRIC_YCBCR : s.Photometric);
    if (ycbcr) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (s.Compression == COMPRESSION_JPEG) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
    // EXTRASAMPLES takes a count and an array; here one entry, for the alpha sample that Meant
    // puts last.
    if (s.Extra) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &s.Extra);
    if (s.Predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, s.Predictor);
    if (s.Palette()) {
        // The colormap is three arrays of 2^bits entries, for red, green and blue, one after
        // another: 8 bits gives 3 x 256 values.
        std::vector<std::uint16_t> map(3u << s.Bits);
        const std::size_t n = std::size_t(1) << s.Bits;
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) map[std::size_t(c) * n + i] = PaletteSample(unsigned(i), c);
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    if (s.Tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.RowsPerStrip);
    }
    // Tags runs after every field set above, so a test can add tags or override one of these, such
    // as photometric or extra samples, before any data are written.
    if (s.Tags) s.Tags(tif);

    const bool separate = s.Planar == PLANARCONFIG_SEPARATE;
    const int planes = separate ? s.Samples() : 1;
    const int perPixel = separate ? 1 : s.Samples();
    // Tiled pages pad width and height to whole 16-pixel tiles, so 40 x 24 becomes 48 x 32. The
    // padding stays zero because only real pixels are filled.
    const int width = s.Tiled ? (s.Width + 15) / 16 * 16 : s.Width;
    // Bits per row are rounded up to whole bytes: 40 one-bit pixels take 5 bytes.
    const std::size_t rowBytes = (std::size_t(width) * std::size_t(perPixel) * s.Bits + 7) / 8;
    const int height = s.Tiled ? (s.Height + 15) / 16 * 16 : s.Height;
    // Each pass fills and writes one plane. With separate planes that is sample p of every pixel;
    // otherwise all samples go together in plane 0.
    for (int p = 0; p < planes; ++p) {
        std::vector<std::vector<std::uint8_t>> rows(std::size_t(height), std::vector<std::uint8_t>(rowBytes, 0));
        for (int y = 0; y < s.Height; ++y)
            for (int x = 0; x < s.Width; ++x) {
                const std::vector<unsigned> v = Stored(s, x, y);
                for (int c = 0; c < perPixel; ++c)
                    Put(rows[std::size_t(y)], std::size_t(x) * std::size_t(perPixel) + std::size_t(c), s.Bits,
                        v[std::size_t(separate ? p : c)]);
            }
        if (s.Tiled) {
            // Bytes in one row of one tile: 48 padded pixels of contiguous 8-bit RGB give 144 / 3
            // = 48.
            const std::size_t tileRow = rowBytes / std::size_t(width / 16);
            for (int ty = 0; ty < height; ty += 16)
                for (int tx = 0; tx < width; tx += 16) {
                    std::vector<std::uint8_t> tile;
                    for (int y = 0; y < 16; ++y) {
                        const auto* start = rows[std::size_t(ty + y)].data() + std::size_t(tx / 16) * tileRow;
                        tile.insert(tile.end(), start, start + tileRow);
                    }
                    // A tile is addressed by the pixel coordinates of its top-left corner and by
                    // its plane.
                    if (TIFFWriteTile(tif, tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, std::uint16_t(p)) < 0)
                        throw std::runtime_error("libtiff cannot write a tile");
                }
        } else {
            for (int y = 0; y < s.Height; ++y)
                if (TIFFWriteScanline(tif, rows[std::size_t(y)].data(), std::uint32_t(y), std::uint16_t(p)) != 1)
                    throw std::runtime_error("libtiff cannot write a row");
        }
    }
    // Closes this directory, so the next WritePage call starts a new page.
    if (!TIFFWriteDirectory(tif)) throw std::runtime_error("libtiff cannot write a directory");
}

std::vector<std::uint8_t> MakeTiff(const std::vector<PageShape>& pages, const char* mode) {
    test::TempDir dir;
    // The temporary directory lasts until the bytes are read back below.
    TIFF* tif = TIFFOpen(dir.File("made.tif").c_str(), mode);
    if (tif == nullptr) throw std::runtime_error("libtiff cannot make a file");
    try {
        for (const PageShape& s : pages) WritePage(tif, s);
    } catch (...) {
        TIFFClose(tif);
        throw;
    }
    // Closing flushes the file; only after that are its bytes complete for ReadBytes.
    TIFFClose(tif);
    return test::ReadBytes(dir.File("made.tif"));
}

PageShape Shape(std::uint16_t photometric, std::uint16_t bits, std::uint16_t compression, std::uint16_t extra,
              std::uint16_t predictor, bool tiled, std::uint16_t planar) {
    // Width, height and the other fields keep PageShape's defaults; only JPEG changes rows per
    // strip.
    PageShape s;
    s.Photometric = photometric;
    s.Bits = bits;
    s.Compression = compression;
    s.Extra = extra;
    s.Predictor = predictor;
    s.Tiled = tiled;
    s.Planar = planar;
    if (compression == COMPRESSION_JPEG) s.RowsPerStrip = 16;  // whole JPEG blocks of subsampled rows
    return s;
}

}  // namespace vantrel::tifftest
