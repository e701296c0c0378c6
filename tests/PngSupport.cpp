/*
 * Reads PNG bytes from memory through libpng into a ReferencePng of 16-bit red, green, blue and
 * alpha samples, splits a file into raw chunks, builds chunks and compares two reference pictures.
 * ReadWithLibpng clears the shared warning list and calls Decode. On failure it throws the message
 * that OnError saved in lastError just before libpng jumped back to Decode's setjmp. The warning
 * list and lastError are file-level state shared by every call, so reads must not run at the same
 * time.
 */
#include "PngSupport.h"

#include <sstream>

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include "TestSupport.h"

namespace vantrel::test {

std::filesystem::path PngSuite() { return SuiteFolder(VANTREL_PNGSUITE_DIR, "PNG", "VANTREL_PNGSUITE_DIR"); }

namespace {

// The file being read and the offset of the next byte libpng asks for; Decode hands one on its
// stack to libpng as the io pointer.
struct Source {
    const std::vector<std::uint8_t>* File;
    std::size_t Pos;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    // Subtracting first keeps Pos + length from overflowing; a read past the end goes through
    // OnError, and the read fails with "file cut short".
    if (source->File->size() - source->Pos < length) png_error(png, "file cut short");
    std::memcpy(out, source->File->data() + source->Pos, length);
    source->Pos += length;
}

char lastError[256];

void OnError(png_structp png, png_const_charp message) {
    // Copying at most 255 bytes leaves the last byte of the zero-initialised static buffer
    // untouched, so a long message is cut but still terminated.
    std::strncpy(lastError, message, sizeof lastError - 1);
    // Jumps back to the setjmp in Decode, which frees the rows and libpng's structures and returns
    // false.
    png_longjmp(png, 1);
}
std::vector<std::string> warnings;
void OnWarning(png_structp, png_const_charp message) { warnings.emplace_back(message); }

// Everything libpng touches after setjmp is plain data, so a longjmp skips no destructor.
bool Decode(const std::vector<std::uint8_t>& file, ReferencePng& out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    png_infop info = png_create_info_struct(png);
    Source source{&file, 0};
    png_bytep* volatile rows = nullptr;  // volatile: set after setjmp, read after a longjmp
    if (setjmp(png_jmpbuf(png))) {
        delete[] rows;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, ReadFromMemory);
    // Recoverable errors, such as damaged ancillary chunks, then reach OnWarning and end up in
    // Warnings instead of failing the read.
    png_set_benign_errors(png, 1);
    // Headers wider or taller than 65536 pixels fail.
    png_set_user_limits(png, 1u << 16, 1u << 16);
    png_read_info(png, info);
    out.Width = int(png_get_image_width(png, info));
    out.Height = int(png_get_image_height(png, info));
    out.ColorType = png_get_color_type(png, info);
    out.BitDepth = png_get_bit_depth(png, info);
    out.Interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    png_set_expand(png);     // palette to RGB, small gray to 8 bits, tRNS to alpha
    png_set_expand_16(png);  // 8-bit samples to 16 (v x 257)
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    png_set_swap(png);  // the machine's byte order
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // After the transforms every pixel is four 2-byte samples, so a row of width 9 must be 72
    // bytes; any other size would overrun Rgba.
    if (png_get_rowbytes(png, info) != 8 * std::size_t(out.Width)) png_error(png, "unexpected row size");
    out.Rgba.resize(4 * std::size_t(out.Width) * std::size_t(out.Height));
    // Each row pointer aims into out.Rgba, so png_read_image writes the pixels in place, running
    // every interlace pass.
    rows = new png_bytep[std::size_t(out.Height)];
    for (int y = 0; y < out.Height; ++y)
        rows[y] = reinterpret_cast<png_bytep>(out.Rgba.data() + 4 * std::size_t(y) * std::size_t(out.Width));
    png_read_image(png, rows);
    // Reads the chunks after the image data, so their warnings are collected too.
    png_read_end(png, info);
    delete[] rows;
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

std::uint32_t Big32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

ReferencePng ReadWithLibpng(const std::vector<std::uint8_t>& file) {
    ReferencePng out;
    warnings.clear();
    if (!Decode(file, out)) throw std::runtime_error(lastError);
    out.Warnings = warnings;
    return out;
}

std::vector<RawChunk> ChunksOf(const std::vector<std::uint8_t>& file) {
    std::vector<RawChunk> chunks;
    // The 8-byte signature is skipped without being checked.
    std::size_t pos = 8;
    while (file.size() >= pos + 12) {
        // A chunk spans its data length plus 12 bytes of length, type and CRC; IHDR with length 13
        // spans 25 bytes, and a chunk cut short stops the list.
        const std::size_t whole = 12 + std::size_t(Big32(&file[pos]));
        if (file.size() - pos < whole) break;
        chunks.push_back({std::string(file.begin() + std::ptrdiff_t(pos) + 4, file.begin() + std::ptrdiff_t(pos) + 8),
                          std::vector<std::uint8_t>(file.begin() + std::ptrdiff_t(pos),
                                                    file.begin() + std::ptrdiff_t(pos + whole))});
        pos += whole;
    }
    return chunks;
}

std::vector<std::uint8_t> MakeChunk(const std::string& type, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> chunk;
    const auto length = std::uint32_t(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(std::uint8_t(length >> shift));
    chunk.insert(chunk.end(), type.begin(), type.end());
    chunk.insert(chunk.end(), data.begin(), data.end());
    // The CRC covers the type and data but not the length field, so it starts 4 bytes in.
    const std::uint32_t crc = std::uint32_t(crc32(0, chunk.data() + 4, uInt(4 + data.size())));
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(std::uint8_t(crc >> shift));
    return chunk;
}

std::string Difference(const ReferencePng& got, const ReferencePng& want) {
    if (got.Width != want.Width || got.Height != want.Height) return "the size differs";
    for (int y = 0; y < want.Height; ++y)
        for (int x = 0; x < want.Width; ++x) {
            const std::uint16_t* g = got.At(x, y);
            const std::uint16_t* w = want.At(x, y);
            if (g[0] != w[0] || g[1] != w[1] || g[2] != w[2] || g[3] != w[3]) {
                std::ostringstream out;
                out << "pixel (" << x << "," << y << ") is " << g[0] << "," << g[1] << "," << g[2] << "," << g[3]
                    << ", reference " << w[0] << "," << w[1] << "," << w[2] << "," << w[3];
                return out.str();
            }
        }
    return {};
}

}  // namespace vantrel::test
