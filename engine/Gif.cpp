#include "Gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Error.h"
#include "FileIo.h"
#include "Recolor.h"

namespace vantrel {
namespace {

// giflib reads through this: the file in memory, and how far it has been read, which tells where
// each colour table lies.
struct GifInput {
    std::span<const std::uint8_t> File;
    std::size_t Position = 0;
    bool RanOut = false;  // giflib asked for more than the file holds
};

int ReadGifBytes(GifFileType* gif, GifByteType* to, int count) {
    auto* input = static_cast<GifInput*>(gif->UserData);
    const std::size_t left = input->File.size() - input->Position;
    const std::size_t n = count > 0 ? std::min(left, std::size_t(count)) : 0;
    if (n > 0) std::memcpy(to, input->File.data() + input->Position, n);
    input->Position += n;
    if (n < std::size_t(std::max(count, 0))) input->RanOut = true;
    return int(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// A failure of giflib's in the engine's words: whatever giflib's code, a file that ended where
// giflib still wanted bytes is cut short.
[[noreturn]] void ThrowGifError(int code, bool ranOut) {
    const char* text = GifErrorString(code);
    const std::string detail = text != nullptr ? text : "error " + std::to_string(code);
    if (ranOut) throw Error(msg::GifCutShort, detail);
    switch (code) {
        case D_GIF_ERR_NOT_GIF_FILE: throw Error(msg::NotGif, detail);
        case D_GIF_ERR_READ_FAILED:
        case D_GIF_ERR_EOF_TOO_SOON: throw Error(msg::GifCutShort, detail);
        case D_GIF_ERR_NOT_ENOUGH_MEM: throw Error(msg::OutOfResources, detail);
        default: throw Error(msg::GifDamaged, detail);
    }
}

// The largest LZW minimum code size giflib reads: codes for the 256 indices an 8-bit pixel holds.
constexpr unsigned kLargestCodeSize = 8;

// A frame whose LZW minimum code size giflib cannot read, refused in words that say so.
[[noreturn]] void ThrowCodeSize(unsigned size) {
    std::string detail = "a frame's LZW minimum code size is " + std::to_string(size);
    // Codes start one bit wider than the minimum code size, and no LZW code of a GIF has more than
    // 12 bits: from 12 on not a single code can be read.
    if (size >= 12) detail += "; LZW codes of a GIF have at most 12 bits, so none of its codes can be read";
    else detail += ", above the 8 bits of a GIF pixel; giflib, which reads GIF files for Vantrel, reads code sizes of at most 8";
    throw Error(msg::GifDamaged, detail);
}

// What a first walk over the file's records finds, before any pixel is decoded.
struct GifOutline {
    std::size_t Frames = 0;
};

// Walks the records of `file` (extensions skipped, each image descriptor read, its LZW data
// skipped block by block) and refuses, before any pixel is decoded, a file with more frames than
// kMaxGifFrames, a frame above the pixel limit, frames above it together, or a frame whose LZW
// minimum code size giflib cannot read. Where the file is cut short or holds something else, the
// walk ends quietly: giflib's reader comes there too and says what is wrong in its own words.
GifOutline OutlineGif(std::span<const std::uint8_t> file, CancelWatch* cancel) {
    GifOutline outline;
    constexpr std::size_t kScreenEnd = 13;  // the header and the logical screen descriptor
    if (file.size() < kScreenEnd || file[0] != 'G' || file[1] != 'I' || file[2] != 'F') return outline;
    std::size_t at = kScreenEnd;
    const auto has = [&](std::size_t n) { return at <= file.size() && file.size() - at >= n; };
    const auto tableBytes = [](std::uint8_t flags) { return std::size_t(3) << ((flags & 0x07) + 1); };
    if (file[10] & 0x80) at += tableBytes(file[10]);
    // Skips data sub-blocks up to and past their terminator; false where the file ends first.
    const auto skipBlocks = [&] {
        for (;;) {
            if (!has(1)) return false;
            const std::size_t length = file[at++];
            if (length == 0) return true;
            if (!has(length)) return false;
            at += length;
        }
    };
    std::uint64_t pixels = 0;
    while (has(1)) {
        const std::uint8_t introducer = file[at++];
        if (introducer == 0x21) {
            if (!has(1)) break;
            ++at;  // the extension's label
            if (!skipBlocks()) break;
        } else if (introducer == 0x2C) {
            ThrowIfExpired(cancel);
            if (!has(9)) break;
            if (outline.Frames == kMaxGifFrames)
                throw Error("The GIF file has more than " + std::to_string(kMaxGifFrames) +
                            " frames, more than Vantrel can work on");
            const std::uint64_t width = file[at + 4] | unsigned(file[at + 5]) << 8;
            const std::uint64_t height = file[at + 6] | unsigned(file[at + 7]) << 8;
            const std::uint8_t flags = file[at + 8];
            at += 9;
            ++outline.Frames;
            // A frame without pixels is refused by the reader, in order.
            if (width > 0 && height > 0) CheckPictureSize(width, height);
            pixels += width * height;
            if (pixels > MaxPixels())
                throw Error("The frames of the GIF file hold more than the " + std::to_string(MaxPixels()) +
                            " pixels Vantrel can work on");
            if (flags & 0x80) {
                if (!has(tableBytes(flags))) break;
                at += tableBytes(flags);
            }
            if (!has(1)) break;
            const unsigned codeSize = file[at++];
            if (codeSize > kLargestCodeSize) ThrowCodeSize(codeSize);
            if (!skipBlocks()) break;
        } else {
            break;  // the trailer, or a record giflib refuses
        }
    }
    return outline;
}

void Check(GifFileType* gif, int status) {
    if (status == GIF_ERROR) ThrowGifError(gif->Error, static_cast<const GifInput*>(gif->UserData)->RanOut);
}

std::vector<ColorRGB> ColoursOf(const ColorMapObject* map) {
    std::vector<ColorRGB> colours;
    if (map == nullptr) return colours;
    colours.reserve(std::size_t(map->ColorCount));
    for (int i = 0; i < map->ColorCount; ++i)
        colours.push_back({map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
    return colours;
}

// The rows of an interlaced frame in the order the file stores them: every 8th row from 0, every
// 8th from 4, every 4th from 2, every 2nd from 1.
std::vector<int> StoredRowOrder(int height, bool interlaced) {
    std::vector<int> order;
    order.reserve(std::size_t(height));
    if (!interlaced) {
        for (int y = 0; y < height; ++y) order.push_back(y);
        return order;
    }
    constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < height; y += kStep[pass]) order.push_back(y);
    return order;
}

// Reads the pixels of the frame whose descriptor giflib has just read, row by row, checking the
// cancel watch at every row. The palette holds exactly the table, and the entries beyond it up to
// the highest index the frame uses: no more room than that, for an animation of many small frames.
Raster ReadFrame(GifFileType* gif, const std::vector<ColorRGB>& table, int transparent, CancelWatch* cancel) {
    const int width = gif->Image.Width, height = gif->Image.Height;
    Raster frame = Raster::Uninitialized(PixelLayout::Indexed, 8, width, height);
    for (int y : StoredRowOrder(height, gif->Image.Interlace)) {
        ThrowIfExpired(cancel);
        Check(gif, DGifGetLine(gif, frame.Row(y), width));
    }
    // An index beyond the table names no colour: such pixels are shown as nothing.
    const std::uint8_t highest = frame.Bytes().empty() ? 0 : *std::ranges::max_element(frame.Bytes());
    frame.Palette.reserve(std::max(table.size(), std::size_t(highest) + 1));
    for (std::size_t i = 0; i < table.size(); ++i)
        frame.Palette.push_back({table[i].Red, table[i].Green, table[i].Blue,
                                 std::uint8_t(int(i) == transparent ? 0 : 255)});
    if (highest >= frame.Palette.size()) frame.Palette.resize(std::size_t(highest) + 1, PaletteEntry{0, 0, 0, 0});
    return frame;
}

// Writes entry `i` of a colour table that starts at `table`.
void PutEntry(std::vector<std::uint8_t>& out, std::size_t table, unsigned i, ColorRGB c) {
    out[table + 3 * i] = c.Red;
    out[table + 3 * i + 1] = c.Green;
    out[table + 3 * i + 2] = c.Blue;
}

ColorRGB ColourOf(const PaletteEntry& e) { return {e.Red, e.Green, e.Blue}; }

}  // namespace

std::uint64_t LargestGifFile() {
    const std::uint64_t codes = MaxPixels() * 3 / 2 + 1;
    return codes + codes / 255 + 1 + (std::uint64_t(64) << 20);
}

DecodedGif DecodeGif(ByteBuffer&& file, CancelWatch* cancel) {
    auto source = std::make_shared<const ByteBuffer>(std::move(file));
    // Every limit is checked, and the frames counted, before a pixel is decoded.
    const GifOutline outline = OutlineGif(*source, cancel);
    GifInput input{*source};
    int error = 0;
    GifHandle gif(DGifOpen(&input, ReadGifBytes, &error));
    if (!gif) ThrowGifError(error, input.RanOut);

    DecodedGif decoded;
    GifTraits& traits = decoded.Traits;
    traits.GlobalTable = ColoursOf(gif->SColorMap);
    // The walk counted the frames up to wherever the file ends or goes wrong, never more than the
    // limit: room for them all is reserved once.
    traits.Frames.reserve(outline.Frames);
    std::vector<Raster>& later = decoded.Picture.LaterFrames;
    later.reserve(outline.Frames > 0 ? outline.Frames - 1 : 0);
    bool first = true;
    std::size_t frameCount = 0;
    std::uint64_t pixels = 0;
    int transparent = -1;  // from the graphics control extension before the next frame
    for (GifRecordType record = UNDEFINED_RECORD_TYPE; record != TERMINATE_RECORD_TYPE;) {
        Check(gif.get(), DGifGetRecordType(gif.get(), &record));
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            Check(gif.get(), DGifGetExtension(gif.get(), &code, &block));
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
                GraphicsControlBlock control;
                // A graphics control block of the wrong length says nothing the frame can use.
                if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
            }
            while (block != nullptr) Check(gif.get(), DGifGetExtensionNext(gif.get(), &block));
        } else if (record == IMAGE_DESC_RECORD_TYPE) {
            ThrowIfExpired(cancel);
            // The walk has refused a file with too many frames; this holds whatever it saw.
            if (frameCount == kMaxGifFrames)
                throw Error("The GIF file has more than " + std::to_string(kMaxGifFrames) +
                            " frames, more than Vantrel can work on");
            if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
                // The last byte giflib read is the frame's LZW minimum code size when it refuses that.
                if (gif->Error == D_GIF_ERR_READ_FAILED && !input.RanOut && input.Position > 0 &&
                    (*source)[input.Position - 1] > kLargestCodeSize)
                    ThrowCodeSize((*source)[input.Position - 1]);
                Check(gif.get(), GIF_ERROR);
            }
            // giflib keeps a record of every frame read, with a copy of its local table; nothing
            // here uses them, so they go at once rather than grow with the frames.
            GifFreeSavedImages(gif.get());
            gif->SavedImages = nullptr;
            gif->ImageCount = 0;
            ++frameCount;
            const GifImageDesc& desc = gif->Image;
            if (desc.Width <= 0 || desc.Height <= 0) throw Error(msg::GifDamaged, "a frame has no pixels");
            CheckPictureSize(std::uint64_t(desc.Width), std::uint64_t(desc.Height));
            pixels += std::uint64_t(desc.Width) * std::uint64_t(desc.Height);
            if (pixels > MaxPixels())
                throw Error("The frames of the GIF file hold more than the " + std::to_string(MaxPixels()) +
                            " pixels Vantrel can work on");
            GifFrameTable table;
            table.Local = desc.ColorMap != nullptr;
            std::vector<ColorRGB> localColours;
            if (table.Local) localColours = ColoursOf(desc.ColorMap);
            const std::vector<ColorRGB>& colours = table.Local ? localColours : traits.GlobalTable;
            if (colours.empty()) throw Error(msg::GifNoColourTable, GifErrorString(D_GIF_ERR_NO_COLOR_MAP));
            table.Entries = unsigned(colours.size());
            // Reading the descriptor has read its local table and the first byte of the pixel data.
            const std::size_t localBytes = table.Local ? 3 * colours.size() : 0;
            if (input.Position < 11 + localBytes) throw Error(msg::GifDamaged);
            table.DescriptorEnd = input.Position - 1 - localBytes;
            if (((*source)[table.DescriptorEnd - 1] & 0x80) != (table.Local ? 0x80 : 0) ||
                (*source)[table.DescriptorEnd - 10] != 0x2C)
                throw Error(msg::GifDamaged, "a frame's descriptor is not where it was read");
            table.Transparent = transparent >= 0 && transparent < int(colours.size()) ? transparent : -1;
            Raster frame = ReadFrame(gif.get(), colours, table.Transparent, cancel);
            if (first) decoded.Picture = Image(std::move(frame));
            else later.push_back(std::move(frame));
            first = false;
            traits.Frames.push_back(table);
            transparent = -1;
        }
    }
    if (first) throw Error(msg::GifDamaged, "the file holds no frame");
    traits.Source = std::move(source);
    return decoded;
}

void RecolorGifGlobalTable(GifTraits& traits, const RecolorSettings& settings) {
    if (traits.GlobalTable.empty()) return;
    Raster table = Raster::Uninitialized(PixelLayout::Indexed, 8, 1, 1);
    table.Bytes()[0] = 0;
    for (const ColorRGB& c : traits.GlobalTable) table.Palette.push_back({c.Red, c.Green, c.Blue, 255});
    // An entry that a frame using this table shows as transparent keeps its colour; a frame that
    // shows it gets a local table when written.
    for (const GifFrameTable& frame : traits.Frames)
        if (!frame.Local && frame.Transparent >= 0) table.Palette[std::size_t(frame.Transparent)].Alpha = 0;
    Image image(std::move(table));
    EditPicture(image, settings);
    const std::vector<PaletteEntry>& recoloured = image.AsRaster()->Palette;
    for (std::size_t i = 0; i < traits.GlobalTable.size(); ++i) traits.GlobalTable[i] = ColourOf(recoloured[i]);
}

std::vector<std::uint8_t> EncodeGif(std::span<const Raster* const> frames, const GifTraits& traits,
                                    CancelWatch* cancel) {
    constexpr std::size_t kGlobalTableAt = 13;  // after the header and the logical screen descriptor
    if (!traits.Source || frames.size() != traits.Frames.size()) throw Error(msg::BitmapNotValid);
    const ByteBuffer& source = *traits.Source;
    if (source.size() < kGlobalTableAt + 3 * traits.GlobalTable.size()) throw Error(msg::BitmapNotValid);
    const unsigned globalEntries = unsigned(traits.GlobalTable.size());

    // The frames that can no longer share the global table, and the room their own tables take.
    std::vector<bool> ownTable(frames.size(), false);
    std::size_t added = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        ThrowIfExpired(cancel);
        const Raster& frame = *frames[f];
        const GifFrameTable& table = traits.Frames[f];
        if (frame.Layout() != PixelLayout::Indexed || frame.Palette.size() < table.Entries ||
            table.DescriptorEnd + (table.Local ? 3 * table.Entries : 0) > source.size() || table.DescriptorEnd == 0)
            throw Error(msg::BitmapNotValid);
        if (table.Local) continue;
        for (unsigned i = 0; i < table.Entries && !ownTable[f]; ++i)
            ownTable[f] = int(i) != table.Transparent && ColourOf(frame.Palette[i]) != traits.GlobalTable[i];
        if (ownTable[f]) added += 3 * std::size_t(globalEntries);
    }

    std::vector<std::uint8_t> out;
    out.reserve(source.size() + added);
    std::size_t copied = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        ThrowIfExpired(cancel);
        if (!ownTable[f]) continue;
        const std::size_t end = traits.Frames[f].DescriptorEnd;
        out.insert(out.end(), source.begin() + std::ptrdiff_t(copied), source.begin() + std::ptrdiff_t(end));
        // The descriptor's last byte: a local table of the global table's size, not sorted, the
        // interlace bit kept.
        const std::uint8_t globalSize = source[10] & 0x07;
        out.back() = std::uint8_t((out.back() & 0x40) | 0x80 | globalSize);
        const std::size_t at = out.size();
        out.resize(at + 3 * std::size_t(globalEntries));
        for (unsigned i = 0; i < globalEntries; ++i) {
            const bool hidden = int(i) == traits.Frames[f].Transparent;
            PutEntry(out, at, i, hidden ? traits.GlobalTable[i] : ColourOf(frames[f]->Palette[i]));
        }
        copied = end;
    }
    out.insert(out.end(), source.begin() + std::ptrdiff_t(copied), source.end());

    // The tables that stay where they were: offsets move by the tables added before them.
    for (unsigned i = 0; i < globalEntries; ++i) PutEntry(out, kGlobalTableAt, i, traits.GlobalTable[i]);
    std::size_t shift = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        ThrowIfExpired(cancel);
        const GifFrameTable& table = traits.Frames[f];
        if (ownTable[f]) shift += 3 * std::size_t(globalEntries);
        if (!table.Local) continue;
        for (unsigned i = 0; i < table.Entries; ++i)
            PutEntry(out, table.DescriptorEnd + shift, i, ColourOf(frames[f]->Palette[i]));
    }
    return out;
}

}  // namespace vantrel
