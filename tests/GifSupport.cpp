/*
 * Connects giflib to in-memory byte vectors for the tests. MakeGif opens giflib's encoder with
 * WriteTo appending to a vector, then writes the screen, the optional loop and comment extensions,
 * and for each frame its control extension, descriptor and rows, in the order a GIF stream needs.
 * TinyFramesGif writes its file byte by byte instead. SlurpGif opens the decoder with ReadFrom
 * over an Input cursor and copies what DGifSlurp gathered into plain structs. Every failing giflib
 * status becomes a std::runtime_error.
 */
#include "GifSupport.h"

#include <gif_lib.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace vantrel::test {
namespace {

// UserData is the vector given to EGifOpen. Every byte is appended and the full count returned, so
// a write never comes up short.
int WriteTo(GifFileType* gif, const GifByteType* bytes, int count) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + count);
    return count;
}

// File is borrowed and must outlive the decoder. At counts the bytes handed out so far and never
// passes File->size().
struct Input {
    const std::vector<std::uint8_t>* File;
    std::size_t At = 0;
};

int ReadFrom(GifFileType* gif, GifByteType* to, int count) {
    auto* in = static_cast<Input*>(gif->UserData);
    // Because At never exceeds the size, the subtraction cannot wrap. At the end it gives 0, a
    // short read that giflib treats as the file ending.
    const std::size_t n = std::min(std::size_t(count), in->File->size() - in->At);
    std::memcpy(to, in->File->data() + in->At, n);
    in->At += n;
    return int(n);
}

// Lets unique_ptr free colour maps with giflib's own function.
struct MapDeleter {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};
using Map = std::unique_ptr<ColorMapObject, MapDeleter>;

Map MapOf(const std::vector<ColorRGB>& table) {
    // No table yields a null map, which the screen and image descriptor calls take as "no colour
    // table".
    if (table.empty()) return nullptr;
    std::vector<GifColorType> colours;
    for (const ColorRGB& c : table) colours.push_back({c.Red, c.Green, c.Blue});
    return Map(GifMakeMapObject(int(colours.size()), colours.data()));
}

void Ok(int status, const char* what) {
    if (status != GIF_OK) throw std::runtime_error(std::string("giflib failed: ") + what);
}

// A null map, meaning the file has no such table, gives an empty vector.
std::vector<ColorRGB> TableOf(const ColorMapObject* map) {
    std::vector<ColorRGB> table;
    if (map != nullptr)
        for (int i = 0; i < map->ColorCount; ++i) table.push_back({map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
    return table;
}

std::vector<std::vector<std::uint8_t>> BlocksOf(const ExtensionBlock* blocks, int count) {
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < count; ++i) {
        // Each block starts with its function code. For example, a comment "hi" becomes {0xFE,
        // 'h', 'i'}.
        std::vector<std::uint8_t> block{std::uint8_t(blocks[i].Function)};
        block.insert(block.end(), blocks[i].Bytes, blocks[i].Bytes + blocks[i].ByteCount);
        out.push_back(std::move(block));
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> MakeGif(const GifPlan& plan) {
    std::vector<std::uint8_t> out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, WriteTo, &error);
    if (gif == nullptr) throw std::runtime_error("EGifOpen failed");
    // Requests the GIF89a header, which extensions need.
    EGifSetGifVersion(gif, true);
    Map global = MapOf(plan.GlobalTable);
    Ok(EGifPutScreenDesc(gif, plan.Width, plan.Height, 8, plan.Background, global.get()), "screen");
    if (plan.Loops) {
        const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
        // The NETSCAPE2.0 sub-block is 1 followed by the loop count, low byte first: Loops = 300
        // (0x12C) gives {1, 0x2C, 0x01}.
        const GifByteType loop[] = {1, GifByteType(*plan.Loops & 0xFF), GifByteType(*plan.Loops >> 8)};
        Ok(EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE), "leader");
        Ok(EGifPutExtensionBlock(gif, sizeof app, app), "app");
        Ok(EGifPutExtensionBlock(gif, sizeof loop, loop), "loop");
        Ok(EGifPutExtensionTrailer(gif), "trailer");
    }
    if (!plan.Comment.empty())
        Ok(EGifPutExtension(gif, COMMENT_EXT_FUNC_CODE, int(plan.Comment.size()), plan.Comment.data()), "comment");
    for (const GifFramePlan& frame : plan.Frames) {
        // A control extension is written only when a field differs from its default or the plan
        // asks for one.
        if (frame.Transparent >= 0 || frame.Control || frame.DelayCs != 0 || frame.Disposal != 0) {
            GraphicsControlBlock control{frame.Disposal, false, frame.DelayCs, frame.Transparent};
            GifByteType bytes[4];
            EGifGCBToExtension(&control, bytes);
            Ok(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, bytes), "control");
        }
        Map local = MapOf(frame.LocalTable);
        // giflib's encoder forgets, without freeing it, the copy it keeps of the last frame's local
        // table when a frame comes without one.
        if (!local && gif->Image.ColorMap != nullptr) {
            GifFreeMapObject(gif->Image.ColorMap);
            gif->Image.ColorMap = nullptr;
        }
        Ok(EGifPutImageDesc(gif, frame.Left, frame.Top, frame.Width, frame.Height, frame.Interlaced, local.get()),
           "descriptor");
        std::vector<int> rows;
        if (frame.Interlaced) {
            // Interlaced rows go in pass order. For Height 11 that is 0, 8; then 4; then 2, 6, 10;
            // then 1, 3, 5, 7, 9.
            const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = start[pass]; y < frame.Height; y += step[pass]) rows.push_back(y);
        } else {
            for (int y = 0; y < frame.Height; ++y) rows.push_back(y);
        }
        std::vector<std::uint8_t> indices = frame.Indices;
        // Short or empty Indices are padded with index 0 and longer ones cut, so every row has
        // Width bytes at y * Width.
        indices.resize(std::size_t(frame.Width) * std::size_t(frame.Height));
        for (int y : rows) Ok(EGifPutLine(gif, indices.data() + std::size_t(y) * std::size_t(frame.Width), frame.Width), "line");
    }
    if (EGifCloseFile(gif, &error) != GIF_OK) throw std::runtime_error("EGifCloseFile failed");
    return out;
}

std::vector<std::uint8_t> TinyFramesGif(std::size_t frames, std::uint8_t codeSize, bool damagedFirst) {
    // "GIF89a", a 1 x 1 screen with a global table of 2 entries (black, white).
    std::vector<std::uint8_t> file{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
    // Each frame takes 15 bytes (10 for the descriptor and 5 for data), plus one for the trailer.
    file.reserve(file.size() + 15 * frames + 1);
    for (std::size_t f = 0; f < frames; ++f) {
        // Image separator 0x2C, left and top 0, width and height 1, and flags 0: no local table,
        // not interlaced.
        const std::uint8_t descriptor[] = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0};
        file.insert(file.end(), std::begin(descriptor), std::end(descriptor));
        // Three-bit codes, first bits lowest: clear (4), index 0, end (5).
        const bool damaged = damagedFirst && f == 0;
        // Packed from bit 0 upward, codes 4, 0 and 5 fill bits 0–8: bit 2 and bit 6 of the first
        // byte give 0x44, and bit 0 of the second gives 0x01. The 0xFF bytes give code 7, which no
        // table holds yet. The bytes fit three-bit codes, so they are only right for codeSize 2.
        const std::uint8_t data[] = {codeSize, 2, std::uint8_t(damaged ? 0xFF : 0x44), std::uint8_t(damaged ? 0xFF : 0x01), 0};
        file.insert(file.end(), std::begin(data), std::end(data));
    }
    // 0x3B ends the stream.
    file.push_back(0x3B);
    return file;
}

ReadGif SlurpGif(const std::vector<std::uint8_t>& file) {
    Input in{&file};
    int error = 0;
    GifFileType* gif = DGifOpen(&in, ReadFrom, &error);
    if (gif == nullptr) throw std::runtime_error("DGifOpen failed");
    // DGifCloseFile runs on every exit, the throw below included.
    std::unique_ptr<GifFileType, void (*)(GifFileType*)> closer(gif, [](GifFileType* g) {
        int e = 0;
        DGifCloseFile(g, &e);
    });
    if (DGifSlurp(gif) != GIF_OK) throw std::runtime_error(std::string("DGifSlurp: ") + GifErrorString(gif->Error));
    ReadGif read;
    read.Width = gif->SWidth;
    read.Height = gif->SHeight;
    read.Background = gif->SBackGroundColor;
    read.GlobalTable = TableOf(gif->SColorMap);
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        ReadGifFrame frame;
        frame.Left = image.ImageDesc.Left;
        frame.Top = image.ImageDesc.Top;
        frame.Width = image.ImageDesc.Width;
        frame.Height = image.ImageDesc.Height;
        frame.Interlaced = image.ImageDesc.Interlace;
        frame.HasLocalTable = image.ImageDesc.ColorMap != nullptr;
        // A frame without a local table gets its own copy of the global one.
        frame.Table = frame.HasLocalTable ? TableOf(image.ImageDesc.ColorMap) : read.GlobalTable;
        frame.Indices.assign(image.RasterBits, image.RasterBits + std::size_t(frame.Width) * std::size_t(frame.Height));
        frame.Extensions = BlocksOf(image.ExtensionBlocks, image.ExtensionBlockCount);
        GraphicsControlBlock control;
        // When a frame has no control extension this call fails, and the defaults (-1, 0, 0)
        // stand.
        if (DGifSavedExtensionToGCB(gif, i, &control) == GIF_OK) {
            frame.Transparent = control.TransparentColor;
            frame.DelayCs = control.DelayTime;
            frame.Disposal = control.DisposalMode;
        }
        read.Frames.push_back(std::move(frame));
    }
    // The extension blocks after the last frame.
    read.TrailingExtensions = BlocksOf(gif->ExtensionBlocks, gif->ExtensionBlockCount);
    return read;
}

}  // namespace vantrel::test
