#pragma once
// GIF files for the tests: written with giflib's encoder from a plain description, and read back
// whole with giflib's own one-call reader, a path independent of the engine's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Picture.h"

namespace vantrel::test {

struct GifFramePlan {
    int Left = 0, Top = 0, Width = 1, Height = 1;
    std::vector<ColorRGB> LocalTable;  // empty: the frame uses the global table
    bool Interlaced = false;
    int Transparent = -1;              // -1: no transparent index
    int DelayCs = 0;                   // hundredths of a second
    int Disposal = 0;
    bool Control = false;              // write a graphics control extension even without transparency
    std::vector<std::uint8_t> Indices; // Width x Height, top row first
};

// What a GIF file written for a test holds: its screen, tables, loop count, comment and frames.
struct GifPlan {
    int Width = 1, Height = 1;
    std::vector<ColorRGB> GlobalTable;  // empty: none; otherwise a power of two, 2 to 256 entries
    int Background = 0;
    std::optional<int> Loops;           // a NETSCAPE2.0 loop count
    std::string Comment;                // a comment extension before the first frame when not empty
    std::vector<GifFramePlan> Frames;
};

std::vector<std::uint8_t> MakeGif(const GifPlan& plan);

// A GIF file of `frames` frames of 1 x 1 pixel (index 0 of a two-entry global table), written byte
// by byte: each frame is a descriptor and its LZW data (minimum code size `codeSize`, then clear,
// the pixel, end). With `damagedFirst` the first frame's LZW data holds codes no table has.
std::vector<std::uint8_t> TinyFramesGif(std::size_t frames, std::uint8_t codeSize = 2, bool damagedFirst = false);

// A frame as giflib's DGifSlurp gives it, rows in picture order.
struct ReadGifFrame {
    int Left = 0, Top = 0, Width = 0, Height = 0;
    bool Interlaced = false;
    bool HasLocalTable = false;
    std::vector<ColorRGB> Table;  // the table the frame uses: its local one, else the global one
    std::vector<std::uint8_t> Indices;
    // The frame's extension blocks, each as its function code followed by its data bytes.
    std::vector<std::vector<std::uint8_t>> Extensions;
    int Transparent = -1;
    int DelayCs = 0;
    int Disposal = 0;
};

struct ReadGif {
    int Width = 0, Height = 0;
    int Background = 0;
    std::vector<ColorRGB> GlobalTable;
    std::vector<ReadGifFrame> Frames;
    std::vector<std::vector<std::uint8_t>> TrailingExtensions;  // after the last frame
};

// Reads a whole GIF file with DGifSlurp; fails the calling test through an exception otherwise.
ReadGif SlurpGif(const std::vector<std::uint8_t>& file);

// The colour of entry `i` of a frame as shown: its table's colour (the transparent index too).
inline ColorRGB EntryColor(const ReadGifFrame& frame, std::size_t i) { return frame.Table.at(i); }

}  // namespace vantrel::test
