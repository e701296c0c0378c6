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
    // From the graphics control extension before the next frame: its transparent index, disposal and
    // place in the file.
    int transparent = -1, disposal = 0;
    std::size_t controlAt = 0;
    for (GifRecordType record = UNDEFINED_RECORD_TYPE; record != TERMINATE_RECORD_TYPE;) {
        const std::size_t recordAt = input.Position;
        Check(gif.get(), DGifGetRecordType(gif.get(), &record));
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            Check(gif.get(), DGifGetExtension(gif.get(), &code, &block));
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
                GraphicsControlBlock control;
                // A graphics control block of the wrong length says nothing the frame can use.
                if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
                    transparent = control.TransparentColor;
                    disposal = control.DisposalMode;
                    // Its bytes: introducer, label, size 4, flags, delay (2), index, terminator.
                    controlAt = recordAt + 8 <= source->size() && (*source)[recordAt] == 0x21 &&
                                        (*source)[recordAt + 1] == 0xF9 && (*source)[recordAt + 2] == 4
                                    ? recordAt
                                    : 0;
                }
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
            table.ControlAt = controlAt;
            table.Disposal = disposal;
            Raster frame = ReadFrame(gif.get(), colours, table.Transparent, cancel);
            // Reading the last row has read the image data up to its terminator.
            table.DataEnd = input.Position;
            if (first) decoded.Picture = Image(std::move(frame));
            else later.push_back(std::move(frame));
            first = false;
            traits.Frames.push_back(table);
            transparent = -1;
            disposal = 0;
            controlAt = 0;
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
    // The table as the frames that show an entry see it: a fill changes only what a frame hides,
    // and that frame's own palette says so (it is given a local table when written).
    RecolorSettings shown = settings;
    shown.Fill.reset();
    EditPicture(image, shown);
    const std::vector<PaletteEntry>& recoloured = image.AsRaster()->Palette;
    for (std::size_t i = 0; i < traits.GlobalTable.size(); ++i) traits.GlobalTable[i] = ColourOf(recoloured[i]);
}

namespace {

// A change to the source file: `Remove` bytes at `At` replaced by `Bytes`.
struct Splice {
    std::size_t At = 0;
    std::size_t Remove = 0;
    std::vector<std::uint8_t> Bytes;
};

struct GifSink {
    std::vector<std::uint8_t> Bytes;
};

int WriteGifBytes(GifFileType* gif, const GifByteType* data, int count) {
    auto* sink = static_cast<GifSink*>(gif->UserData);
    if (count <= 0) return 0;
    try {
        sink->Bytes.insert(sink->Bytes.end(), data, data + count);
    } catch (...) {
        return 0;  // giflib reports a failed write
    }
    return count;
}

struct GifWriterCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        EGifCloseFile(gif, &error);
    }
};

// A frame's image data as the file stores it (its LZW minimum code size, the data blocks and their
// terminator), coded by giflib from `indices` (the frame's pixels, top row first) with codes of at
// least `codeSize` bits, rows in the file's order.
std::vector<std::uint8_t> CompressedPixels(std::span<const std::uint8_t> indices, int width, int height, bool interlaced,
                                           unsigned codeSize, CancelWatch* cancel) {
    unsigned bits = std::clamp(codeSize, 1u, 8u);
    const std::uint8_t highest = indices.empty() ? 0 : *std::ranges::max_element(indices);
    while (bits < 8 && (1u << bits) <= highest) ++bits;
    GifSink sink;
    int error = 0;
    std::unique_ptr<GifFileType, GifWriterCloser> gif(EGifOpen(&sink, WriteGifBytes, &error));
    if (!gif) throw Error(msg::OutOfResources, GifErrorString(error));
    const auto check = [&](int status) {
        if (status == GIF_ERROR) throw Error(msg::BitmapNotValid, GifErrorString(gif->Error));
    };
    std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(GifMakeMapObject(1 << bits, nullptr), GifFreeMapObject);
    if (!map) throw Error(msg::OutOfResources);
    check(EGifPutScreenDesc(gif.get(), width, height, int(bits), 0, map.get()));
    check(EGifPutImageDesc(gif.get(), 0, 0, width, height, false, nullptr));
    std::vector<GifPixelType> row(static_cast<std::size_t>(width));
    for (int y : StoredRowOrder(height, interlaced)) {
        ThrowIfExpired(cancel);
        const std::uint8_t* from = indices.data() + std::size_t(y) * std::size_t(width);
        std::copy(from, from + width, row.begin());
        check(EGifPutLine(gif.get(), row.data(), width));
    }
    GifFileType* done = gif.release();
    if (EGifCloseFile(done, &error) == GIF_ERROR) throw Error(msg::BitmapNotValid, GifErrorString(error));
    // Header and screen (13 bytes), the table, the image descriptor (10), the data, the trailer.
    const std::size_t dataAt = 13 + 3 * (std::size_t(1) << bits) + 10;
    const std::vector<std::uint8_t>& file = sink.Bytes;
    if (file.size() < dataAt + 2 || file[dataAt - 10] != 0x2C || file.back() != 0x3B)
        throw Error(msg::BitmapNotValid, "giflib's file is not as expected");
    return {file.begin() + std::ptrdiff_t(dataAt), file.end() - 1};
}

// How a frame is written as to transparency: its transparent index (-1: none), and whether its
// pixels of other transparent entries are to be re-indexed to it.
struct FrameTransparency {
    int Index = -1;
    bool Reindex = false;
    bool Filled = false;  // the source's transparent entry was made opaque
};

FrameTransparency TransparencyOf(const Raster& frame, const GifFrameTable& table, bool first) {
    FrameTransparency t;
    const int source = table.Transparent;
    t.Filled = source >= 0 && frame.Palette[std::size_t(source)].Alpha != 0;
    std::vector<int> hidden;
    for (unsigned i = 0; i < table.Entries; ++i)
        if (frame.Palette[i].Alpha == 0 || (int(i) == source && !first)) hidden.push_back(int(i));
    if (hidden.empty()) return t;
    const bool keeps = std::ranges::find(hidden, source) != hidden.end();
    t.Index = keeps ? source : hidden.front();
    t.Reindex = hidden.size() > 1;
    return t;
}

// The bytes of a graphics control extension that gives the frame transparent index `index`.
std::vector<std::uint8_t> ControlExtension(int index) {
    return {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, std::uint8_t(index), 0x00};
}

}  // namespace

std::vector<std::uint8_t> EncodeGif(std::span<const Raster* const> frames, const GifTraits& traits,
                                    CancelWatch* cancel) {
    constexpr std::size_t kGlobalTableAt = 13;  // after the header and the logical screen descriptor
    if (!traits.Source || frames.size() != traits.Frames.size()) throw Error(msg::BitmapNotValid);
    const ByteBuffer& source = *traits.Source;
    if (source.size() < kGlobalTableAt + 3 * traits.GlobalTable.size()) throw Error(msg::BitmapNotValid);
    const unsigned globalEntries = unsigned(traits.GlobalTable.size());

    std::vector<Splice> splices;
    const auto table = [](const std::vector<ColorRGB>& colours) {
        std::vector<std::uint8_t> bytes;
        for (const ColorRGB& c : colours) bytes.insert(bytes.end(), {c.Red, c.Green, c.Blue});
        return bytes;
    };
    splices.push_back({kGlobalTableAt, 3 * std::size_t(globalEntries), table(traits.GlobalTable)});
    bool controlAdded = false, filled = false;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        ThrowIfExpired(cancel);
        const Raster& frame = *frames[f];
        const GifFrameTable& place = traits.Frames[f];
        const std::size_t localBytes = place.Local ? 3 * std::size_t(place.Entries) : 0;
        if (frame.Layout() != PixelLayout::Indexed || frame.Palette.size() < place.Entries ||
            place.DescriptorEnd < 10 || place.DescriptorEnd + localBytes > source.size())
            throw Error(msg::BitmapNotValid);
        const FrameTransparency transparency = TransparencyOf(frame, place, f == 0);
        filled = filled || transparency.Filled;
        const int shown = transparency.Index;

        // The colour table: the frame's own, or the global one while it shows the same colours.
        std::vector<ColorRGB> colours;
        for (unsigned i = 0; i < place.Entries; ++i) {
            // The transparent entry of a frame that shares the global table keeps the global colour.
            const bool hidden = !place.Local && int(i) == shown;
            colours.push_back(hidden ? traits.GlobalTable[i] : ColourOf(frame.Palette[i]));
        }
        if (place.Local) {
            splices.push_back({place.DescriptorEnd, localBytes, table(colours)});
        } else if (!std::equal(colours.begin(), colours.end(), traits.GlobalTable.begin(), traits.GlobalTable.end())) {
            // The descriptor's last byte: a local table of the global table's size, not sorted, the
            // interlace bit kept.
            std::vector<std::uint8_t> bytes{std::uint8_t((source[place.DescriptorEnd - 1] & 0x40) | 0x80 | (source[10] & 0x07))};
            const std::vector<std::uint8_t> entries = table(colours);
            bytes.insert(bytes.end(), entries.begin(), entries.end());
            splices.push_back({place.DescriptorEnd - 1, 1, std::move(bytes)});
        }

        // The graphics control extension.
        if (shown != place.Transparent) {
            if (place.ControlAt != 0) {
                const std::uint8_t flags = source[place.ControlAt + 3];
                splices.push_back({place.ControlAt + 3, 1, {std::uint8_t((flags & 0xFE) | (shown >= 0 ? 1 : 0))}});
                if (shown >= 0) splices.push_back({place.ControlAt + 6, 1, {std::uint8_t(shown)}});
            } else {
                splices.push_back({place.DescriptorEnd - 10, 0, ControlExtension(shown)});
                controlAdded = true;
            }
        }

        // Several transparent entries: their pixels take the one index, and the data is coded anew.
        if (transparency.Reindex) {
            const std::size_t dataAt = place.DescriptorEnd + localBytes;
            if (place.DataEnd <= dataAt + 1 || place.DataEnd > source.size()) throw Error(msg::BitmapNotValid);
            std::vector<std::uint8_t> indices(frame.Bytes().begin(), frame.Bytes().end());
            for (std::uint8_t& index : indices)
                if (index < place.Entries && frame.Palette[index].Alpha == 0) index = std::uint8_t(shown);
            const bool interlaced = (source[place.DescriptorEnd - 1] & 0x40) != 0;
            splices.push_back({dataAt, place.DataEnd - dataAt,
                               CompressedPixels(indices, frame.Width(), frame.Height(), interlaced, source[dataAt], cancel)});
        }
    }
    // A frame's transparent pixels show what lies behind it: after a fill, the frames before it,
    // which must then cover the screen from the first frame on.
    if (filled) {
        const auto word = [&](std::size_t at) { return unsigned(source[at]) | unsigned(source[at + 1]) << 8; };
        const std::size_t d = traits.Frames[0].DescriptorEnd - 10;
        const bool covers = word(d + 1) == 0 && word(d + 3) == 0 && word(d + 5) >= word(6) && word(d + 7) >= word(8);
        if (!covers)
            throw Error("A GIF file whose first frame does not cover its screen cannot have its transparency filled yet");
        for (std::size_t f = 0; f + 1 < frames.size(); ++f) {
            const int disposal = traits.Frames[f].Disposal;
            if (disposal == DISPOSE_BACKGROUND || (f == 0 && disposal == DISPOSE_PREVIOUS))
                throw Error("An animated GIF file whose frames clear to its background cannot have its transparency "
                            "filled yet");
        }
    }
    if (controlAdded && source.size() >= 6 && std::memcmp(source.data(), "GIF87a", 6) == 0)
        splices.push_back({3, 3, {'8', '9', 'a'}});

    std::ranges::stable_sort(splices, {}, &Splice::At);
    std::size_t size = source.size();
    for (const Splice& splice : splices) size += splice.Bytes.size() - splice.Remove;
    std::vector<std::uint8_t> out;
    out.reserve(size);
    std::size_t copied = 0;
    for (const Splice& splice : splices) {
        if (splice.At < copied || splice.At + splice.Remove > source.size()) throw Error(msg::BitmapNotValid);
        out.insert(out.end(), source.begin() + std::ptrdiff_t(copied), source.begin() + std::ptrdiff_t(splice.At));
        out.insert(out.end(), splice.Bytes.begin(), splice.Bytes.end());
        copied = splice.At + splice.Remove;
    }
    out.insert(out.end(), source.begin() + std::ptrdiff_t(copied), source.end());
    return out;
}

}  // namespace vantrel
