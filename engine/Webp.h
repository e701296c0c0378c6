#pragma once
// WebP files, through libwebp: still pictures coded lossless or lossy, animations, and the colour
// profile, EXIF and XMP chunks carried over through the library's mux and demux parts.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Cancel.h"
#include "Picture.h"

namespace vantrel {

namespace msg {
inline constexpr const char* NotWebp = "The file is not a WebP picture";
inline constexpr const char* WebpDamaged = "The WebP file is damaged or cut short";
}  // namespace msg

// The most frames an animation may have, as for GIF files.
inline constexpr std::uint64_t kMaxWebpFrames = 65536;

// How one frame of an animation is shown and was coded.
struct WebpFrame {
    int DurationMs = 100;   // how long it stays on the canvas
    bool Lossless = false;  // coded without loss in the source
};

// What reading a WebP file learns of it so that writing can give the edited picture the same style.
struct WebpTraits {
    bool Lossless = true;   // a still picture coded without loss (VP8L)
    bool Animated = false;  // written as an animation even with one frame
    // Animations only: each frame's timing and coding, the times the animation plays (0: for ever)
    // and the canvas colour the file suggests, as the file's four bytes read as a little-endian
    // number (libwebp's own form for it).
    std::vector<WebpFrame> Frames;
    std::uint32_t LoopCount = 0;
    std::uint32_t Background = 0xFFFFFFFF;
    // The metadata chunks carried over whole; empty when the source has none.
    std::vector<std::uint8_t> Icc, Exif, Xmp;
};

struct DecodedWebp {
    // An 8-bit Rgb raster for a still picture without alpha, Rgba otherwise; an animation as its
    // composed canvas after each frame, the first here and the others in LaterFrames.
    Image Picture;
    WebpTraits Traits;
    // What of the source is left out (a colour profile for other colours than RGB), in words for
    // the user.
    std::vector<std::string> Warnings;
};

// The largest file that can hold a WebP picture within the pixel limit: RGBA without compression
// and its framing, and 64 MiB for metadata; never more than a RIFF file can be (4 GiB).
std::uint64_t LargestWebpFile();

// Decodes a WebP file held in memory. Fails with msg::NotWebp for a file of another kind, with
// msg::WebpDamaged (libwebp's status in Detail()) for a damaged file or one cut short, and with the
// message of a picture above the pixel limit, checked on the header before any pixel is decoded
// (for an animation: the canvas, and the canvases of all frames held together), and in words for
// an animation of more than kMaxWebpFrames frames. The frames are read in one pass, each drawn on
// the canvas the frame before left; the cancel watch is asked at each frame and between pieces of
// a large picture (msg::Cancelled).
DecodedWebp DecodeWebp(std::span<const std::uint8_t> file, CancelWatch* cancel = nullptr);

// The WebP file for a picture (its first frame, and the frames after it of an animation) in the
// style of `traits`: lossless and exact (the colour under transparent pixels kept) where the source
// was lossless, lossy at `quality` (1 to 100) otherwise with a lossless alpha plane, each frame of an
// animation coded as it was, with its timing, the loop count and the background colour; and the
// source's colour profile, EXIF and XMP chunks. WebPAnimEncoder joins two consecutive frames that
// are the same after recolouring into one that lasts as long as both; it is handed every frame as
// RGB(A), lossy ones too. The cancel watch is asked at each frame and by libwebp's progress hook
// (msg::Cancelled).
std::vector<std::uint8_t> EncodeWebp(const Raster& first, std::span<const Raster> later, const WebpTraits& traits,
                                     int quality, CancelWatch* cancel = nullptr);
// A 24-bit picture as a still picture.
std::vector<std::uint8_t> EncodeWebp(const Bitmap24& picture, const WebpTraits& traits, int quality,
                                     CancelWatch* cancel = nullptr);

}  // namespace vantrel
