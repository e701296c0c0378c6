#pragma once
// GIF files, through giflib. A GIF picture is recoloured in its colour tables: the pixels are
// indices into them and stay as they are, so the edited file is the source file with new colours
// in its tables, every frame, extension and compressed byte kept. Transparency changes a frame's
// graphics control extension (one is added where a frame has none), and a frame in which several
// entries turn transparent has those pixels given one transparent index and its image data coded
// anew.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Memory.h"
#include "Cancel.h"
#include "Picture.h"

namespace vantrel {

// Where one frame of a GIF file keeps its colours.
struct GifFrameTable {
    std::size_t DescriptorEnd = 0;  // the file offset just past the frame's image descriptor
    bool Local = false;             // a local colour table follows the descriptor
    unsigned Entries = 0;           // the entries of the table the frame uses (local or global)
    int Transparent = -1;           // the frame's transparent index (graphics control), or -1
    std::size_t ControlAt = 0;      // the file offset of the frame's graphics control extension, 0 when none
    int Disposal = 0;               // what is done with the frame once shown (graphics control), 0 when unsaid
    std::size_t DataEnd = 0;        // the file offset just past the frame's image data
};

// What reading a GIF file keeps so that writing can give back the same file with new colours.
struct GifTraits {
    std::shared_ptr<const ByteBuffer> Source;  // the file as read
    // The global colour table, empty when the file has none. The metadata step recolours it,
    // leaving the entries some frame that uses it shows as transparent.
    std::vector<ColorRGB> GlobalTable;
    std::vector<GifFrameTable> Frames;  // in the file's order, one for each frame of the picture
};

struct DecodedGif {
    // The first frame, and in LaterFrames the others: each an indexed Raster of the frame's own
    // size (not placed on the logical screen), its palette the table it uses with the transparent
    // index at opacity 0. Indices beyond the table are shown transparent.
    Image Picture;
    GifTraits Traits;
};

// The most frames a GIF file may hold, well above what animations use; a file holding more is
// refused before any of its pixels is decoded.
inline constexpr std::size_t kMaxGifFrames = 65536;

// The largest file that can hold a GIF picture within the pixel limit: twelve bits for every pixel
// (LZW at its worst), the framing of the data blocks, and 64 MiB for tables and extensions.
std::uint64_t LargestGifFile();

// Decodes every frame of a GIF file, keeping the file for EncodeGif. Fails with the engine's Error,
// giflib's own text in its Detail(), for a file that is not a GIF, is cut short or damaged (a bad
// LZW code), for a frame without any colour table or without pixels, and for a frame whose LZW
// minimum code size is above 8 (the most giflib reads), saying so. A file with more than
// kMaxGifFrames frames, or above the pixel limit (a frame's, or all frames' together), is refused
// by a first walk over its records, before any pixel is decoded. Checks `cancel` at every frame
// and every row and fails with msg::Cancelled once it has expired.
DecodedGif DecodeGif(ByteBuffer&& file, CancelWatch* cancel = nullptr);

// Recolours the global colour table of `traits` with `settings`, as EditPicture recolours the
// frames' palettes.
void RecolorGifGlobalTable(GifTraits& traits, const RecolorSettings& settings);

// The source file of `traits` with the colour tables of `frames` (the picture's frames in order,
// indexed as DecodeGif gave them): each local table takes its frame's palette; the global table
// is the traits' own, and a frame that uses it but whose palette now differs from it in an entry it
// shows is given a local table of its own.
// A frame's entries of opacity 0 are its transparent ones. One such entry becomes the frame's
// transparent index (in its graphics control extension, added when the frame has none; the file
// then says GIF89a); several are joined into one (the source's transparent index when it is among
// them, else the lowest), the frame's pixels of the others re-indexed to it and its image data
// coded anew by giflib. A first frame whose transparent entry was made opaque (filled) loses its
// transparency; a later frame keeps its transparent index, which shows the frames before it: such a
// file is refused when its first frame does not cover the screen or a frame before the last
// clears to the background (nothing opaque would lie behind).
// Fails with "Bitmap image is not valid" when the frames do not fit the traits, and with
// msg::Cancelled once `cancel`, checked at every frame, has expired.
std::vector<std::uint8_t> EncodeGif(std::span<const Raster* const> frames, const GifTraits& traits,
                                    CancelWatch* cancel = nullptr);

}  // namespace vantrel
