#include "Webp.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>

#include "Error.h"
#include "Icc.h"

namespace vantrel {

namespace {

// ---- Owners of libwebp's objects. Nothing here calls back into Vantrel, so no exception can
// cross into the library; these only make sure each object is released on every path.

struct DemuxerFree {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
using Demuxer = std::unique_ptr<WebPDemuxer, DemuxerFree>;

struct AnimEncoderFree {
    void operator()(WebPAnimEncoder* e) const { WebPAnimEncoderDelete(e); }
};
using AnimEncoder = std::unique_ptr<WebPAnimEncoder, AnimEncoderFree>;

// Bytes the library allocated (an assembled file).
class OwnedData {
public:
    OwnedData() { WebPDataInit(&data_); }
    ~OwnedData() { WebPDataClear(&data_); }
    OwnedData(const OwnedData&) = delete;
    OwnedData& operator=(const OwnedData&) = delete;
    WebPData* Get() { return &data_; }
    std::span<const std::uint8_t> Bytes() const { return {data_.bytes, data_.size}; }

private:
    WebPData data_;
};

// A picture handed to the encoder, its pixels owned by the library.
class Picture {
public:
    Picture() {
        if (!WebPPictureInit(&picture_)) throw Error(msg::OutOfResources, "libwebp version mismatch");
    }
    ~Picture() { WebPPictureFree(&picture_); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    WebPPicture* Get() { return &picture_; }

private:
    WebPPicture picture_;
};

class MemoryWriter {
public:
    MemoryWriter() { WebPMemoryWriterInit(&writer_); }
    ~MemoryWriter() { WebPMemoryWriterClear(&writer_); }
    MemoryWriter(const MemoryWriter&) = delete;
    MemoryWriter& operator=(const MemoryWriter&) = delete;
    WebPMemoryWriter* Get() { return &writer_; }
    std::span<const std::uint8_t> Bytes() const { return {writer_.mem, writer_.size}; }

private:
    WebPMemoryWriter writer_;
};

// A chunk iterator of a demuxer, released when done.
class ChunkIterator {
public:
    ChunkIterator() { std::memset(&it_, 0, sizeof it_); }
    ~ChunkIterator() { WebPDemuxReleaseChunkIterator(&it_); }
    ChunkIterator(const ChunkIterator&) = delete;
    ChunkIterator& operator=(const ChunkIterator&) = delete;
    WebPChunkIterator* Get() { return &it_; }

private:
    WebPChunkIterator it_;
};

// ---- Reading

const char* StatusText(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OK: return "no error";
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
        case VP8_STATUS_SUSPENDED: return "decoding suspended";
        case VP8_STATUS_USER_ABORT: return "decoding aborted";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    }
    return "unknown status";
}

[[noreturn]] void ThrowDecodeStatus(VP8StatusCode status) {
    if (status == VP8_STATUS_OUT_OF_MEMORY) throw Error(msg::OutOfResources, StatusText(status));
    throw Error(msg::WebpDamaged, StatusText(status));
}

bool HasSignature(std::span<const std::uint8_t> file) {
    // "RIFF", the RIFF size, "WEBP"; a file cut inside these twelve bytes is judged on what it has.
    constexpr std::string_view riff{"RIFF"}, webp{"WEBP"};
    for (std::size_t i = 0; i < 12 && i < file.size(); ++i) {
        if (i < 4 && file[i] != std::uint8_t(riff[i])) return false;
        if (i >= 8 && file[i] != std::uint8_t(webp[i - 8])) return false;
    }
    return !file.empty();
}

std::vector<std::uint8_t> ChunkBytes(const WebPDemuxer* demux, const char* fourcc) {
    ChunkIterator it;
    if (!WebPDemuxGetChunk(demux, fourcc, 1, it.Get())) return {};
    return {it.Get()->chunk.bytes, it.Get()->chunk.bytes + it.Get()->chunk.size};
}

// The metadata chunks carried over. A profile goes with the picture only when it describes red,
// green and blue, as every written picture holds them.
void ReadMetadata(const WebPDemuxer* demux, DecodedWebp& decoded) {
    const std::uint32_t flags = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
    if (flags & ICCP_FLAG) {
        std::vector<std::uint8_t> icc = ChunkBytes(demux, "ICCP");
        const std::string space = ProfileColorSpace(icc);
        if (space == "RGB ") {
            decoded.Traits.Icc = std::move(icc);
        } else if (space.empty()) {
            decoded.Warnings.push_back("the colour profile is incomplete and was left out");
        } else {
            decoded.Warnings.push_back("the colour profile describes other colours than RGB and was left out");
        }
    }
    if (flags & EXIF_FLAG) decoded.Traits.Exif = ChunkBytes(demux, "EXIF");
    if (flags & XMP_FLAG) decoded.Traits.Xmp = ChunkBytes(demux, "XMP ");
}

struct IncrementalDecoderFree {
    void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};
using IncrementalDecoder = std::unique_ptr<WebPIDecoder, IncrementalDecoderFree>;

// Decodes a bitstream (a whole file, or a frame's ALPH and image chunks) into the external memory
// `config.output` names. The decoder is handed the bytes in pieces of about 64 rows each, so the
// cancel watch is asked between pieces; the pieces are views of `data` (nothing is copied).
void DecodeInPieces(std::span<const std::uint8_t> data, int rows, WebPDecoderConfig& config, CancelWatch* cancel) {
    const IncrementalDecoder decoder(WebPIDecode(nullptr, 0, &config));
    if (!decoder) throw Error(msg::OutOfResources, "the incremental decoder cannot be made");
    const std::size_t piece = std::max<std::size_t>(std::size_t(64) << 10, data.size() / std::size_t(std::max(rows, 1)) * 64);
    std::size_t given = 0;
    for (;;) {
        if (Expired(cancel)) CancelWatch::Throw();
        given = data.size() - given <= piece ? data.size() : given + piece;
        const VP8StatusCode status = WebPIUpdate(decoder.get(), data.data(), given);
        if (status == VP8_STATUS_OK) return;
        if (status != VP8_STATUS_SUSPENDED) ThrowDecodeStatus(status);
        if (given == data.size()) ThrowDecodeStatus(VP8_STATUS_NOT_ENOUGH_DATA);
    }
}

// Sets `config` to decode into `rows` rows of 8-bit RGB(A) pixels `stride` bytes apart.
void DecodeTo(WebPDecoderConfig& config, WEBP_CSP_MODE mode, std::uint8_t* pixels, std::size_t stride, int rows) {
    config.output.colorspace = mode;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels;
    config.output.u.RGBA.stride = int(stride);
    config.output.u.RGBA.size = stride * std::size_t(rows - 1) + std::size_t(config.input.width) * (mode == MODE_RGB ? 3 : 4);
    config.options.use_threads = 0;
}

void DecodeStill(std::span<const std::uint8_t> file, DecodedWebp& decoded, CancelWatch* cancel) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw Error(msg::OutOfResources, "libwebp version mismatch");
    const VP8StatusCode features = WebPGetFeatures(file.data(), file.size(), &config.input);
    if (features != VP8_STATUS_OK) ThrowDecodeStatus(features);
    CheckPictureSize(std::uint64_t(config.input.width), std::uint64_t(config.input.height));

    const bool alpha = config.input.has_alpha != 0;
    Raster raster = Raster::Uninitialized(alpha ? PixelLayout::Rgba : PixelLayout::Rgb, 8, config.input.width,
                                          config.input.height);
    DecodeTo(config, alpha ? MODE_RGBA : MODE_RGB, raster.Bytes().data(), raster.Stride(), raster.Height());
    DecodeInPieces(file, raster.Height(), config, cancel);
    WebPFreeDecBuffer(&config.output);

    decoded.Traits.Lossless = config.input.format == 2;
    decoded.Picture = std::move(raster);
}

[[noreturn]] void ThrowAnimationTooLarge(std::uint64_t width, std::uint64_t height, std::uint64_t frames) {
    throw Error("The animation is " + std::to_string(width) + " x " + std::to_string(height) + " pixels in " +
                std::to_string(frames) + " frames, more than the " + std::to_string(MaxPixels()) +
                " pixels Vantrel can work on");
}

std::uint32_t Le24(const std::uint8_t* p) { return p[0] | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16; }
std::uint32_t Le32(const std::uint8_t* p) { return Le24(p) | std::uint32_t(p[3]) << 24; }

// One frame of an animation as its ANMF chunk states it.
struct AnimationFrame {
    std::span<const std::uint8_t> Bitstream;  // its ALPH chunk, if any, and its VP8 or VP8L chunk
    int X = 0, Y = 0;                         // where it lies on the canvas
    int DurationMs = 0;
    bool Blend = true;               // drawn over the canvas (false: replaces the pixels under it)
    bool DisposeToBackground = false;  // its rectangle is cleared once it has been shown
};

// The frames of an animation in file order, found in one pass over its chunks. libwebp's demuxer
// finds frame n by walking its list of frames from the first, which makes reading every frame
// through it take time growing with the square of their count; its parse (already done and
// passed) guarantees the structure relied on here, and each size is checked again anyway.
std::vector<AnimationFrame> FindFrames(std::span<const std::uint8_t> file, std::size_t expected) {
    std::vector<AnimationFrame> frames;
    frames.reserve(expected);
    const std::size_t end = std::min<std::uint64_t>(file.size(), 8 + std::uint64_t(Le32(file.data() + 4)));
    std::size_t at = 12;
    while (at <= end && end - at >= 8) {
        const std::uint8_t* chunk = file.data() + at;
        const std::uint64_t size = Le32(chunk + 4);
        const std::uint64_t padded = size + (size & 1);
        if (padded > end - at - 8) throw Error(msg::WebpDamaged, "a chunk runs past the end of the file");
        if (std::memcmp(chunk, "ANMF", 4) == 0) {
            if (size < 16) throw Error(msg::WebpDamaged, "a frame header is cut short");
            AnimationFrame frame;
            frame.X = int(2 * Le24(chunk + 8));
            frame.Y = int(2 * Le24(chunk + 11));
            frame.DurationMs = int(Le24(chunk + 20));
            frame.Blend = (chunk[23] & 2) == 0;
            frame.DisposeToBackground = (chunk[23] & 1) != 0;
            // The frame's data: an optional ALPH chunk, then one VP8 or VP8L chunk.
            const std::uint8_t* sub = chunk + 24;
            const std::uint8_t* const subEnd = chunk + 8 + size;
            const std::uint8_t* first = nullptr;
            bool image = false;
            while (subEnd - sub >= 8) {
                const std::uint64_t subSize = Le32(sub + 4);
                const std::uint64_t subPadded = subSize + (subSize & 1);
                const bool alph = std::memcmp(sub, "ALPH", 4) == 0;
                const bool vp8 = std::memcmp(sub, "VP8 ", 4) == 0 || std::memcmp(sub, "VP8L", 4) == 0;
                if (!(alph && first == nullptr) && !vp8) break;
                if (subPadded > std::uint64_t(subEnd - sub - 8))
                    throw Error(msg::WebpDamaged, "a frame's data runs past its chunk");
                if (first == nullptr) first = sub;
                sub += 8 + subPadded;
                if (vp8) {
                    image = true;
                    break;
                }
            }
            if (image) {
                frame.Bitstream = {first, std::size_t(sub - first)};
                frames.push_back(frame);
            } else if (first != nullptr) {
                throw Error(msg::WebpDamaged, "a frame has an alpha plane but no picture");
            }
            if (frames.size() > expected) break;
        }
        at += 8 + std::size_t(padded);
    }
    if (frames.size() != expected) throw Error(msg::WebpDamaged, "the frames cannot be found");
    return frames;
}

struct Rect {
    int X = 0, Y = 0, Width = 0, Height = 0;
    bool Holds(int x, int y) const { return x >= X && x < X + Width && y >= Y && y < Y + Height; }
    bool Covers(std::uint64_t width, std::uint64_t height) const {
        return std::uint64_t(Width) == width && std::uint64_t(Height) == height;
    }
};

// A pixel drawn over another, neither premultiplied by its alpha: libwebp's own integer formula, so
// that frames compose to the same canvas as its animation decoder gives.
void BlendOver(std::uint8_t* src, const std::uint8_t* dst) {
    const std::uint32_t srcA = src[3];
    if (srcA == 0) {
        std::memcpy(src, dst, 4);
        return;
    }
    const std::uint32_t dstFactorA = (std::uint32_t(dst[3]) * (256 - srcA)) >> 8;
    const std::uint32_t blendA = (srcA + dstFactorA) & 0xFF;
    const std::uint32_t scale = (1u << 24) / blendA;
    for (int c = 0; c < 3; ++c) {
        const std::uint32_t unscaled = src[c] * srcA + dst[c] * dstFactorA;
        src[c] = std::uint8_t((unscaled * scale) >> 24);
    }
    src[3] = std::uint8_t(blendA);
}

void DecodeAnimation(std::span<const std::uint8_t> file, const WebPDemuxer* demux, DecodedWebp& decoded,
                     CancelWatch* cancel) {
    const std::uint64_t width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    const std::uint64_t height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    const std::uint64_t frameCount = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
    if (frameCount > kMaxWebpFrames)
        throw Error("The WebP animation has " + std::to_string(frameCount) + " frames, more than the " +
                    std::to_string(kMaxWebpFrames) + " Vantrel can work on");
    CheckPictureSize(width, height);
    const std::uint64_t canvas = width * height;  // at most MaxPixels(): no overflow below
    if (frameCount == 0) throw Error(msg::WebpDamaged, "the animation has no frames");
    // Every frame is held as a whole canvas: refused before any is decoded.
    if (canvas != 0 && frameCount > MaxPixels() / canvas) ThrowAnimationTooLarge(width, height, frameCount);
    if (width == 0 || height == 0) throw Error(msg::WebpDamaged, "the canvas is empty");

    const std::vector<AnimationFrame> found = FindFrames(file, frameCount);
    std::vector<Raster> frames;
    frames.reserve(found.size());
    std::vector<bool> lossless;
    Rect previous;
    bool previousDisposes = false, previousWasKey = false;
    std::int64_t elapsed = 0;
    for (const AnimationFrame& f : found) {
        if (Expired(cancel)) CancelWatch::Throw();
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config)) throw Error(msg::OutOfResources, "libwebp version mismatch");
        const VP8StatusCode features = WebPGetFeatures(f.Bitstream.data(), f.Bitstream.size(), &config.input);
        if (features != VP8_STATUS_OK) ThrowDecodeStatus(features);
        const Rect rect{f.X, f.Y, config.input.width, config.input.height};
        if (rect.Width <= 0 || rect.Height <= 0 || std::uint64_t(rect.X) + std::uint64_t(rect.Width) > width ||
            std::uint64_t(rect.Y) + std::uint64_t(rect.Height) > height)
            throw Error(msg::WebpDamaged, "a frame lies outside the canvas");
        lossless.push_back(config.input.format == 2);

        // The canvas this frame is drawn on: empty for a frame that does not depend on the ones
        // before (libwebp's key frames), otherwise the canvas before it with that frame's
        // rectangle cleared if it asked so.
        const bool key = frames.empty() ||
                         ((!config.input.has_alpha || !f.Blend) && rect.Covers(width, height)) ||
                         (previousDisposes && (previous.Covers(width, height) || previousWasKey));
        Raster frame = Raster::Uninitialized(PixelLayout::Rgba, 8, int(width), int(height));
        const std::size_t stride = frame.Stride();
        if (key) {
            std::memset(frame.Bytes().data(), 0, frame.Bytes().size());
        } else {
            std::memcpy(frame.Bytes().data(), frames.back().Bytes().data(), frame.Bytes().size());
            if (previousDisposes)
                for (int y = previous.Y; y < previous.Y + previous.Height; ++y)
                    std::memset(frame.Row(y) + std::size_t(previous.X) * 4, 0, std::size_t(previous.Width) * 4);
        }
        DecodeTo(config, MODE_RGBA, frame.Row(rect.Y) + std::size_t(rect.X) * 4, stride, rect.Height);
        DecodeInPieces(f.Bitstream, rect.Height, config, cancel);
        WebPFreeDecBuffer(&config.output);
        // Pixels not fully opaque show the canvas under them, except where the frame before
        // cleared its rectangle: there the frame's own pixels stand.
        if (!key && f.Blend) {
            const Raster& under = frames.back();
            for (int y = rect.Y; y < rect.Y + rect.Height; ++y) {
                std::uint8_t* px = frame.Row(y) + std::size_t(rect.X) * 4;
                const std::uint8_t* below = under.Row(y) + std::size_t(rect.X) * 4;
                for (int x = rect.X; x < rect.X + rect.Width; ++x, px += 4, below += 4)
                    if (px[3] != 255 && !(previousDisposes && previous.Holds(x, y))) BlendOver(px, below);
            }
        }
        frames.push_back(std::move(frame));
        // Frame times past what the encoder can time (an int of milliseconds in all) are cut so
        // the animation can be written back.
        WebpFrame style;
        style.DurationMs = int(std::min<std::int64_t>(f.DurationMs, INT_MAX - elapsed));
        style.Lossless = lossless.back();
        elapsed += style.DurationMs;
        decoded.Traits.Frames.push_back(style);
        previous = rect;
        previousDisposes = f.DisposeToBackground;
        previousWasKey = key;
    }

    decoded.Traits.Animated = true;
    decoded.Traits.Lossless = std::all_of(lossless.begin(), lossless.end(), [](bool l) { return l; });
    decoded.Traits.LoopCount = WebPDemuxGetI(demux, WEBP_FF_LOOP_COUNT);
    decoded.Traits.Background = WebPDemuxGetI(demux, WEBP_FF_BACKGROUND_COLOR);
    Image picture(std::move(frames.front()));
    picture.LaterFrames.assign(std::make_move_iterator(frames.begin() + 1), std::make_move_iterator(frames.end()));
    decoded.Picture = std::move(picture);
}

// ---- Writing

[[noreturn]] void ThrowEncodeError(WebPEncodingError code, const char* what = nullptr) {
    if (code == VP8_ENC_ERROR_OUT_OF_MEMORY || code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
        throw Error(msg::OutOfResources);
    throw Error(msg::BitmapNotValid,
                what ? std::string(what) : "libwebp encoding error " + std::to_string(int(code)));
}

WebPConfig ConfigFor(bool lossless, int quality) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) throw Error(msg::OutOfResources, "libwebp version mismatch");
    if (lossless) {
        config.lossless = 1;
        config.exact = 1;  // the colour under transparent pixels is part of the picture
    } else {
        config.quality = float(std::clamp(quality, 1, 100));
        // Alpha is kept without loss (the defaults: alpha_compression 1, alpha_quality 100).
    }
    if (!WebPValidateConfig(&config)) ThrowEncodeError(VP8_ENC_ERROR_INVALID_CONFIGURATION);
    return config;
}

// Loads a raster into a picture for the encoder: ARGB (use_argb) or YUV(A).
void Import(const Raster& raster, bool argb, Picture& picture) {
    WebPPicture* pic = picture.Get();
    pic->use_argb = argb ? 1 : 0;
    pic->width = raster.Width();
    pic->height = raster.Height();
    const int stride = int(raster.Stride());
    int ok = 0;
    if (raster.Bits() == 8 && raster.Layout() == PixelLayout::Rgb && !raster.Key) {
        ok = WebPPictureImportRGB(pic, raster.Bytes().data(), stride);
    } else if (raster.Bits() == 8 && raster.Layout() == PixelLayout::Rgba) {
        ok = WebPPictureImportRGBA(pic, raster.Bytes().data(), stride);
    } else {
        // Any other layout (a picture not read from a WebP file) goes as 8-bit RGBA.
        Raster rgba = Raster::Uninitialized(PixelLayout::Rgba, 8, raster.Width(), raster.Height());
        for (int y = 0; y < raster.Height(); ++y) {
            std::uint8_t* out = rgba.Row(y);
            for (int x = 0; x < raster.Width(); ++x, out += 4) {
                const Color16 c = PixelColor(raster, x, y);
                out[0] = NarrowSample(c.Red);
                out[1] = NarrowSample(c.Green);
                out[2] = NarrowSample(c.Blue);
                out[3] = NarrowSample(c.Alpha);
            }
        }
        ok = WebPPictureImportRGBA(pic, rgba.Bytes().data(), int(rgba.Stride()));
    }
    if (!ok) ThrowEncodeError(pic->error_code);
}

// The encoder's progress hook asks the cancel watch; returning 0 makes libwebp abandon the encode,
// and the caller throws once the library has returned.
struct EncodeStop {
    CancelWatch* Cancel = nullptr;
    bool Stopped = false;
};

int AskToGoOn(int /*percent*/, const WebPPicture* picture) noexcept {
    auto* stop = static_cast<EncodeStop*>(picture->user_data);
    if (stop == nullptr || !Expired(stop->Cancel)) return 1;
    stop->Stopped = true;
    return 0;
}

void WatchProgress(Picture& picture, EncodeStop& stop) {
    picture.Get()->progress_hook = AskToGoOn;
    picture.Get()->user_data = &stop;
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

void PutChunk(std::vector<std::uint8_t>& out, const char* fourcc, std::span<const std::uint8_t> payload) {
    out.insert(out.end(), fourcc, fourcc + 4);
    PutLe32(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() & 1) out.push_back(0);
}

std::uint64_t ChunkSize(std::size_t payload) { return 8 + std::uint64_t(payload) + (payload & 1); }

// The file as written: the encoder's file as it is, or with the source's metadata chunks added in
// the extended format (VP8X first, the profile after it, EXIF and XMP last, as libwebp's mux orders
// them). Built in one buffer of its final size straight from the encoder's memory, so a large
// metadata chunk is copied once.
std::vector<std::uint8_t> Finish(std::span<const std::uint8_t> encoded, const WebpTraits& traits) {
    if (traits.Icc.empty() && traits.Exif.empty() && traits.Xmp.empty())
        return {encoded.begin(), encoded.end()};
    if (encoded.size() < 20) throw Error(msg::BitmapNotValid, "the encoder's file is cut short");
    // What follows the extended header (or the whole bitstream of a simple file), and the header's
    // flags and canvas.
    std::uint8_t flags = 0;
    std::uint8_t canvas[6];
    std::span<const std::uint8_t> body;
    if (std::memcmp(encoded.data() + 12, "VP8X", 4) == 0) {
        if (encoded.size() < 30) throw Error(msg::BitmapNotValid, "the encoder's file is cut short");
        flags = encoded[20];
        std::memcpy(canvas, encoded.data() + 24, 6);
        body = encoded.subspan(30);
    } else {
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(encoded.data(), encoded.size(), &features) != VP8_STATUS_OK)
            throw Error(msg::BitmapNotValid, "the encoder's file cannot be read");
        if (features.has_alpha) flags |= ALPHA_FLAG;
        for (int i = 0; i < 3; ++i) {
            canvas[i] = std::uint8_t(std::uint32_t(features.width - 1) >> (8 * i));
            canvas[3 + i] = std::uint8_t(std::uint32_t(features.height - 1) >> (8 * i));
        }
        body = encoded.subspan(12);
    }
    if (!traits.Icc.empty()) flags |= ICCP_FLAG;
    if (!traits.Exif.empty()) flags |= EXIF_FLAG;
    if (!traits.Xmp.empty()) flags |= XMP_FLAG;

    // Each part is below 4 GiB (held in memory, checked by the reader), so the sum cannot overflow.
    const auto optional = [](const std::vector<std::uint8_t>& bytes) { return bytes.empty() ? 0 : ChunkSize(bytes.size()); };
    const std::uint64_t riffSize = 4 + ChunkSize(10) + optional(traits.Icc) + std::uint64_t(body.size()) +
                                   optional(traits.Exif) + optional(traits.Xmp);
    if (riffSize > 0xFFFFFFFEu - 8)
        throw Error(msg::BitmapNotValid, "the picture and its metadata are more than a WebP file can hold");
    std::vector<std::uint8_t> file;
    file.reserve(std::size_t(8 + riffSize));
    file.insert(file.end(), {'R', 'I', 'F', 'F'});
    PutLe32(file, riffSize);
    file.insert(file.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, flags, 0, 0, 0});
    file.insert(file.end(), canvas, canvas + 6);
    if (!traits.Icc.empty()) PutChunk(file, "ICCP", traits.Icc);
    file.insert(file.end(), body.begin(), body.end());
    if (!traits.Exif.empty()) PutChunk(file, "EXIF", traits.Exif);
    if (!traits.Xmp.empty()) PutChunk(file, "XMP ", traits.Xmp);
    return file;
}

std::vector<std::uint8_t> EncodeStill(const Raster& raster, const WebpTraits& traits, int quality,
                                      CancelWatch* cancel) {
    const WebPConfig config = ConfigFor(traits.Lossless, quality);
    MemoryWriter writer;
    {
        // Lossy pictures go to the encoder as YUV, as libwebp's own tools hand them: the file is
        // the one they write.
        Picture picture;
        Import(raster, traits.Lossless, picture);
        EncodeStop stop{cancel};
        WatchProgress(picture, stop);
        picture.Get()->writer = WebPMemoryWrite;
        picture.Get()->custom_ptr = writer.Get();
        if (!WebPEncode(&config, picture.Get())) {
            if (stop.Stopped) CancelWatch::Throw();
            ThrowEncodeError(picture.Get()->error_code);
        }
    }
    // The picture's planes are freed before the file is copied out: the copy does not add to the
    // peak.
    return Finish(writer.Bytes(), traits);
}

std::vector<std::uint8_t> EncodeAnimation(const Raster& first, std::span<const Raster> later, const WebpTraits& traits,
                                          int quality, CancelWatch* cancel) {
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options)) throw Error(msg::OutOfResources, "libwebp version mismatch");
    options.anim_params.loop_count = int(std::min<std::uint32_t>(traits.LoopCount, 0xFFFF));
    options.anim_params.bgcolor = traits.Background;
    options.allow_mixed = 0;  // each frame coded as its own config says
    // The encoder codes a frame as the part of the canvas that changed since the frame before, the
    // rest left showing what the earlier frames decode to. After a lossy frame that is not the
    // picture given, so a lossless frame would be exact only where it changed. An animation that
    // mixes the two codings has every frame coded whole (a key frame), larger but exact where it
    // was exact; one coded all one way keeps the smaller changed parts.
    const bool anyLossless = std::any_of(traits.Frames.begin(), traits.Frames.end(),
                                         [](const WebpFrame& f) { return f.Lossless; });
    const bool anyLossy = traits.Frames.size() < 1 + later.size() ||
                          std::any_of(traits.Frames.begin(), traits.Frames.end(),
                                      [](const WebpFrame& f) { return !f.Lossless; });
    if (anyLossless && anyLossy) {
        options.kmin = 0;
        options.kmax = 1;
    }
    const AnimEncoder encoder(WebPAnimEncoderNew(first.Width(), first.Height(), &options));
    if (!encoder) throw Error(msg::OutOfResources);

    // Two consecutive frames that are the same (recolouring can make them so) become one: the
    // encoder makes the earlier last as long as both, so the file has a frame fewer and the same
    // timing.
    std::int64_t start = 0;
    const std::size_t count = 1 + later.size();
    EncodeStop stop{cancel};
    for (std::size_t i = 0; i < count; ++i) {
        if (Expired(cancel)) CancelWatch::Throw();
        const Raster& frame = i == 0 ? first : later[i - 1];
        if (frame.Width() != first.Width() || frame.Height() != first.Height()) throw Error(msg::BitmapNotValid);
        const WebpFrame style = i < traits.Frames.size() ? traits.Frames[i] : WebpFrame{};
        const WebPConfig config = ConfigFor(style.Lossless, quality);
        // Every frame goes as RGB(A), lossy ones too: the encoder compares and crops frames in
        // ARGB and converts each lossy part to YUV once. A frame handed as YUV would be turned
        // back into ARGB first, halving its colour resolution twice.
        Picture picture;
        Import(frame, true, picture);
        WatchProgress(picture, stop);
        if (start > INT_MAX) throw Error(msg::BitmapNotValid, "the animation runs longer than a WebP file can time");
        if (!WebPAnimEncoderAdd(encoder.get(), picture.Get(), int(start), &config)) {
            if (stop.Stopped) CancelWatch::Throw();
            ThrowEncodeError(picture.Get()->error_code, WebPAnimEncoderGetError(encoder.get()));
        }
        start += style.DurationMs;
    }
    if (start > INT_MAX) throw Error(msg::BitmapNotValid, "the animation runs longer than a WebP file can time");
    if (!WebPAnimEncoderAdd(encoder.get(), nullptr, int(start), nullptr)) {
        if (stop.Stopped) CancelWatch::Throw();
        throw Error(msg::BitmapNotValid, WebPAnimEncoderGetError(encoder.get()));
    }
    OwnedData assembled;
    if (!WebPAnimEncoderAssemble(encoder.get(), assembled.Get())) {
        if (stop.Stopped) CancelWatch::Throw();
        throw Error(msg::BitmapNotValid, WebPAnimEncoderGetError(encoder.get()));
    }
    return Finish(assembled.Bytes(), traits);
}

}  // namespace

std::uint64_t LargestWebpFile() {
    const std::uint64_t raw = 4 * MaxPixels();
    return std::min(raw + raw / 64 + (std::uint64_t(64) << 20), (std::uint64_t(1) << 32) + 8);
}

DecodedWebp DecodeWebp(std::span<const std::uint8_t> file, CancelWatch* cancel) {
    if (!HasSignature(file)) throw Error(msg::NotWebp, "no RIFF WEBP signature");
    const WebPData data{file.data(), file.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    const Demuxer demux(WebPDemuxPartial(&data, &state));
    if (!demux || state != WEBP_DEMUX_DONE)
        throw Error(msg::WebpDamaged, state == WEBP_DEMUX_PARSE_ERROR ? "the container cannot be parsed"
                                                                      : "the file ends before its last chunk");
    // A file may state a canvas (and a lossless still a picture) larger than the encoder codes: it
    // could be read but never written back, so it is refused at once.
    const std::uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
        throw Error("The WebP picture is " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels, more than the " + std::to_string(WEBP_MAX_DIMENSION) +
                    " pixels a side that WebP files can be written with");
    DecodedWebp decoded;
    ReadMetadata(demux.get(), decoded);
    if (WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG)
        DecodeAnimation(file, demux.get(), decoded, cancel);
    else
        DecodeStill(file, decoded, cancel);
    return decoded;
}

std::vector<std::uint8_t> EncodeWebp(const Raster& first, std::span<const Raster> later, const WebpTraits& traits,
                                     int quality, CancelWatch* cancel) {
    if (first.Empty()) return {};
    return traits.Animated || !later.empty() ? EncodeAnimation(first, later, traits, quality, cancel)
                                             : EncodeStill(first, traits, quality, cancel);
}

std::vector<std::uint8_t> EncodeWebp(const Bitmap24& picture, const WebpTraits& traits, int quality,
                                     CancelWatch* cancel) {
    if (picture.Empty()) return {};
    return EncodeWebp(RgbRasterOf(picture), {}, traits, quality, cancel);
}

}  // namespace vantrel
