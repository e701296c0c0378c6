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

struct AnimDecoderFree {
    void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};
using AnimDecoder = std::unique_ptr<WebPAnimDecoder, AnimDecoderFree>;

struct AnimEncoderFree {
    void operator()(WebPAnimEncoder* e) const { WebPAnimEncoderDelete(e); }
};
using AnimEncoder = std::unique_ptr<WebPAnimEncoder, AnimEncoderFree>;

struct MuxFree {
    void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};
using Mux = std::unique_ptr<WebPMux, MuxFree>;

// Bytes the library allocated (an assembled file).
class OwnedData {
public:
    OwnedData() { WebPDataInit(&data_); }
    ~OwnedData() { WebPDataClear(&data_); }
    OwnedData(const OwnedData&) = delete;
    OwnedData& operator=(const OwnedData&) = delete;
    WebPData* Get() { return &data_; }
    std::vector<std::uint8_t> Copy() const { return {data_.bytes, data_.bytes + data_.size}; }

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
    std::vector<std::uint8_t> Copy() const { return {writer_.mem, writer_.mem + writer_.size}; }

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

class FrameIterator {
public:
    FrameIterator() { std::memset(&it_, 0, sizeof it_); }
    ~FrameIterator() { WebPDemuxReleaseIterator(&it_); }
    FrameIterator(const FrameIterator&) = delete;
    FrameIterator& operator=(const FrameIterator&) = delete;
    WebPIterator* Get() { return &it_; }

private:
    WebPIterator it_;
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

void DecodeStill(std::span<const std::uint8_t> file, DecodedWebp& decoded) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw Error(msg::OutOfResources, "libwebp version mismatch");
    const VP8StatusCode features = WebPGetFeatures(file.data(), file.size(), &config.input);
    if (features != VP8_STATUS_OK) ThrowDecodeStatus(features);
    CheckPictureSize(std::uint64_t(config.input.width), std::uint64_t(config.input.height));

    const bool alpha = config.input.has_alpha != 0;
    Raster raster = Raster::Uninitialized(alpha ? PixelLayout::Rgba : PixelLayout::Rgb, 8, config.input.width,
                                          config.input.height);
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = raster.Bytes().data();
    config.output.u.RGBA.stride = int(raster.Stride());
    config.output.u.RGBA.size = raster.Bytes().size();
    const VP8StatusCode status = WebPDecode(file.data(), file.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) ThrowDecodeStatus(status);

    decoded.Traits.Lossless = config.input.format == 2;
    decoded.Picture = std::move(raster);
}

[[noreturn]] void ThrowAnimationTooLarge(std::uint64_t width, std::uint64_t height, std::uint64_t frames) {
    throw Error("The animation is " + std::to_string(width) + " x " + std::to_string(height) + " pixels in " +
                std::to_string(frames) + " frames, more than the " + std::to_string(MaxPixels()) +
                " pixels Vantrel can work on");
}

void DecodeAnimation(std::span<const std::uint8_t> file, const WebPDemuxer* demux, DecodedWebp& decoded) {
    const std::uint64_t width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    const std::uint64_t height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    const std::uint64_t frameCount = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
    CheckPictureSize(width, height);
    const std::uint64_t canvas = width * height;  // at most MaxPixels(): no overflow below
    if (frameCount == 0) throw Error(msg::WebpDamaged, "the animation has no frames");
    // A first refusal from the frames the file holds, before any is decoded; the count kept below
    // is what decides.
    if (canvas != 0 && frameCount > MaxPixels() / canvas) ThrowAnimationTooLarge(width, height, frameCount);

    // How each frame was coded: the frame's own bitstream says, lossless (2) or lossy (1).
    std::vector<bool> lossless;
    for (std::uint64_t i = 1; i <= frameCount; ++i) {
        FrameIterator it;
        if (!WebPDemuxGetFrame(demux, int(i), it.Get())) throw Error(msg::WebpDamaged, "a frame cannot be found");
        WebPBitstreamFeatures features;
        const VP8StatusCode status = WebPGetFeatures(it.Get()->fragment.bytes, it.Get()->fragment.size, &features);
        if (status != VP8_STATUS_OK) ThrowDecodeStatus(status);
        lossless.push_back(features.format == 2);
    }

    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) throw Error(msg::OutOfResources, "libwebp version mismatch");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{file.data(), file.size()};
    const AnimDecoder decoder(WebPAnimDecoderNew(&data, &options));
    if (!decoder) throw Error(msg::WebpDamaged, "the animation cannot be read");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) throw Error(msg::WebpDamaged, "the animation cannot be read");
    if (info.canvas_width != width || info.canvas_height != height) throw Error(msg::WebpDamaged);

    std::vector<Raster> frames;
    std::uint64_t held = 0;
    int previousEnd = 0;
    while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
        std::uint8_t* canvasPixels = nullptr;
        int end = 0;
        if (!WebPAnimDecoderGetNext(decoder.get(), &canvasPixels, &end))
            throw Error(msg::WebpDamaged, "frame " + std::to_string(frames.size() + 1) + " cannot be decoded");
        if (held > MaxPixels() - canvas) ThrowAnimationTooLarge(width, height, frames.size() + 1);
        held += canvas;
        Raster frame = Raster::Uninitialized(PixelLayout::Rgba, 8, int(width), int(height));
        std::memcpy(frame.Bytes().data(), canvasPixels, frame.Bytes().size());
        frames.push_back(std::move(frame));
        // The decoder gives the time each frame ends; a file whose times run backwards (they add
        // up past what an int holds) shows the frame for no time.
        WebpFrame style;
        style.DurationMs = int(std::max<std::int64_t>(0, std::int64_t(end) - previousEnd));
        style.Lossless = frames.size() <= lossless.size() && lossless[frames.size() - 1];
        decoded.Traits.Frames.push_back(style);
        previousEnd = std::max(previousEnd, end);
    }
    if (frames.empty()) throw Error(msg::WebpDamaged, "the animation has no frames");

    decoded.Traits.Animated = true;
    decoded.Traits.Lossless = std::all_of(lossless.begin(), lossless.end(), [](bool l) { return l; });
    decoded.Traits.LoopCount = info.loop_count;
    decoded.Traits.Background = info.bgcolor;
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

// Loads a raster into a picture for the encoder: ARGB for lossless coding, YUV(A) for lossy.
void Import(const Raster& raster, bool lossless, Picture& picture) {
    WebPPicture* pic = picture.Get();
    pic->use_argb = lossless ? 1 : 0;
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

std::vector<std::uint8_t> EncodeStill(const Raster& raster, const WebpTraits& traits, int quality) {
    const WebPConfig config = ConfigFor(traits.Lossless, quality);
    MemoryWriter writer;
    {
        Picture picture;
        Import(raster, traits.Lossless, picture);
        picture.Get()->writer = WebPMemoryWrite;
        picture.Get()->custom_ptr = writer.Get();
        if (!WebPEncode(&config, picture.Get())) ThrowEncodeError(picture.Get()->error_code);
    }
    // The picture's planes are freed before the file is copied out: the copy does not add to the
    // peak.
    return writer.Copy();
}

std::vector<std::uint8_t> EncodeAnimation(const Raster& first, std::span<const Raster> later, const WebpTraits& traits,
                                          int quality) {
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
    for (std::size_t i = 0; i < count; ++i) {
        const Raster& frame = i == 0 ? first : later[i - 1];
        if (frame.Width() != first.Width() || frame.Height() != first.Height()) throw Error(msg::BitmapNotValid);
        const WebpFrame style = i < traits.Frames.size() ? traits.Frames[i] : WebpFrame{};
        const WebPConfig config = ConfigFor(style.Lossless, quality);
        Picture picture;
        Import(frame, style.Lossless, picture);
        if (start > INT_MAX) throw Error(msg::BitmapNotValid, "the animation runs longer than a WebP file can time");
        if (!WebPAnimEncoderAdd(encoder.get(), picture.Get(), int(start), &config))
            ThrowEncodeError(picture.Get()->error_code, WebPAnimEncoderGetError(encoder.get()));
        start += style.DurationMs;
    }
    if (start > INT_MAX) throw Error(msg::BitmapNotValid, "the animation runs longer than a WebP file can time");
    if (!WebPAnimEncoderAdd(encoder.get(), nullptr, int(start), nullptr))
        throw Error(msg::BitmapNotValid, WebPAnimEncoderGetError(encoder.get()));
    OwnedData assembled;
    if (!WebPAnimEncoderAssemble(encoder.get(), assembled.Get()))
        throw Error(msg::BitmapNotValid, WebPAnimEncoderGetError(encoder.get()));
    return assembled.Copy();
}

// The encoded file with the source's metadata chunks added; the mux writes the extended header
// that announces them.
std::vector<std::uint8_t> WithMetadata(std::vector<std::uint8_t>&& file, const WebpTraits& traits) {
    if (traits.Icc.empty() && traits.Exif.empty() && traits.Xmp.empty()) return std::move(file);
    const WebPData data{file.data(), file.size()};
    const Mux mux(WebPMuxCreate(&data, 0));
    if (!mux) throw Error(msg::OutOfResources);
    const auto set = [&](const char* fourcc, const std::vector<std::uint8_t>& bytes) {
        if (bytes.empty()) return;
        const WebPData chunk{bytes.data(), bytes.size()};
        const WebPMuxError status = WebPMuxSetChunk(mux.get(), fourcc, &chunk, 1);
        if (status == WEBP_MUX_MEMORY_ERROR) throw Error(msg::OutOfResources);
        if (status != WEBP_MUX_OK) throw Error(msg::BitmapNotValid, std::string("the ") + fourcc + " chunk cannot be added");
    };
    set("ICCP", traits.Icc);
    set("EXIF", traits.Exif);
    set("XMP ", traits.Xmp);
    OwnedData assembled;
    const WebPMuxError status = WebPMuxAssemble(mux.get(), assembled.Get());
    if (status == WEBP_MUX_MEMORY_ERROR) throw Error(msg::OutOfResources);
    if (status != WEBP_MUX_OK) throw Error(msg::BitmapNotValid, "the metadata cannot be added");
    return assembled.Copy();
}

}  // namespace

std::uint64_t LargestWebpFile() {
    const std::uint64_t raw = 4 * MaxPixels();
    return std::min(raw + raw / 64 + (std::uint64_t(64) << 20), (std::uint64_t(1) << 32) + 8);
}

DecodedWebp DecodeWebp(std::span<const std::uint8_t> file, CancelWatch* /*cancel*/) {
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
        DecodeAnimation(file, demux.get(), decoded);
    else
        DecodeStill(file, decoded);
    return decoded;
}

std::vector<std::uint8_t> EncodeWebp(const Raster& first, std::span<const Raster> later, const WebpTraits& traits,
                                     int quality, CancelWatch* /*cancel*/) {
    if (first.Empty()) return {};
    std::vector<std::uint8_t> file = traits.Animated || !later.empty() ? EncodeAnimation(first, later, traits, quality)
                                                                        : EncodeStill(first, traits, quality);
    return WithMetadata(std::move(file), traits);
}

std::vector<std::uint8_t> EncodeWebp(const Bitmap24& picture, const WebpTraits& traits, int quality,
                                     CancelWatch* cancel) {
    if (picture.Empty()) return {};
    return EncodeWebp(RgbRasterOf(picture), {}, traits, quality, cancel);
}

}  // namespace vantrel
