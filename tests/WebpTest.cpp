// WebP files through the whole path (read, recolour, write), checked with libwebp's own decoder:
// lossless stills stay exact, lossy ones are re-encoded at the run's quality with their alpha kept,
// animations keep their frames' timing and coding, metadata is carried, and broken files end in
// words with nothing written.

#include <gtest/gtest.h>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "Batch.h"
#include "PictureFile.h"
#include "Recolor.h"
#include "TestSupport.h"
#include "Webp.h"

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// An 8-bit RGBA picture as the tests build and libwebp decodes them.
struct Rgba {
    int Width = 0;
    int Height = 0;
    Bytes Pixels;
    std::uint8_t* At(int x, int y) { return &Pixels[(std::size_t(y) * std::size_t(Width) + std::size_t(x)) * 4]; }
    const std::uint8_t* At(int x, int y) const {
        return &Pixels[(std::size_t(y) * std::size_t(Width) + std::size_t(x)) * 4];
    }
};

constexpr ColorRGB kFrom{200, 40, 30};
constexpr ColorRGB kTo{20, 90, 230};
constexpr int kTolerance = 12;

// A picture with flat areas of the FROM colour and of colours near it, smooth gradients elsewhere,
// and (with alpha) a half-transparent band and a fully transparent block whose hidden colour is
// the FROM colour. `seed` moves the areas so that the frames of an animation differ.
Rgba Pattern(int width, int height, bool alpha, int seed = 0) {
    Rgba p{width, height, Bytes(std::size_t(width) * std::size_t(height) * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* px = p.At(x, y);
            const int sx = (x + seed * 5) % width;
            if (sx < width / 3 && y < height / 2) {
                px[0] = kFrom.Red, px[1] = kFrom.Green, px[2] = kFrom.Blue;
            } else if (sx < width / 3) {
                px[0] = std::uint8_t(kFrom.Red + 10), px[1] = std::uint8_t(kFrom.Green - 9), px[2] = kFrom.Blue;
            } else {
                px[0] = std::uint8_t(x * 255 / width), px[1] = std::uint8_t(y * 255 / height);
                px[2] = std::uint8_t((x + y + seed * 40) * 3);
            }
            px[3] = 255;
            if (!alpha) continue;
            if (y >= height - 4) px[3] = std::uint8_t(60 + x * 3);
            if (x >= width - 6 && y < 6) {
                px[0] = kFrom.Red, px[1] = kFrom.Green, px[2] = kFrom.Blue, px[3] = 0;
            }
        }
    return p;
}

// The rule, pixel by pixel: a visible pixel whose red, green and blue are each within the
// tolerance of FROM becomes TO; alpha and the pixels that cannot be seen are kept.
Rgba ReferencePass(Rgba p) {
    const int from[3] = {kFrom.Red, kFrom.Green, kFrom.Blue};
    const int to[3] = {kTo.Red, kTo.Green, kTo.Blue};
    for (std::size_t i = 0; i < p.Pixels.size(); i += 4) {
        std::uint8_t* px = &p.Pixels[i];
        if (px[3] == 0) continue;
        bool match = true;
        for (int c = 0; c < 3; ++c) match = match && std::abs(int(px[c]) - from[c]) <= kTolerance;
        if (match)
            for (int c = 0; c < 3; ++c) px[c] = std::uint8_t(to[c]);
    }
    return p;
}

RecolorSettings Settings() { return {kFrom, kTo, std::uint8_t(kTolerance), false}; }

struct WebpConfig {
    WebPConfig Config;
    explicit WebpConfig(bool lossless, int quality = 90) {
        WebPConfigInit(&Config);
        Config.lossless = lossless ? 1 : 0;
        Config.exact = 1;
        if (!lossless) Config.quality = float(quality);
    }
};

// A still WebP file of `p` coded by libwebp, with alpha or without.
Bytes EncodeStill(const Rgba& p, bool alpha, bool lossless, int quality = 90) {
    WebpConfig config(lossless, quality);
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = p.Width;
    pic.height = p.Height;
    pic.use_argb = lossless ? 1 : 0;
    Bytes rgb;
    if (alpha) {
        WebPPictureImportRGBA(&pic, p.Pixels.data(), p.Width * 4);
    } else {
        for (std::size_t i = 0; i < p.Pixels.size(); i += 4) rgb.insert(rgb.end(), &p.Pixels[i], &p.Pixels[i] + 3);
        WebPPictureImportRGB(&pic, rgb.data(), p.Width * 3);
    }
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    const bool ok = WebPEncode(&config.Config, &pic) != 0;
    WebPPictureFree(&pic);
    Bytes file(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    EXPECT_TRUE(ok);
    return file;
}

struct FramePlan {
    Rgba Pixels;
    int DurationMs;
    bool Lossless;
};

constexpr std::uint32_t kBackground = 0x80FF2010;
constexpr int kLoops = 3;

// An animation of `frames` coded by libwebp's animation encoder, each frame with its own coding, or
// every frame with `shared` when given.
Bytes EncodeAnimation(const std::vector<FramePlan>& frames, const WebPConfig* shared = nullptr) {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    options.anim_params.loop_count = kLoops;
    options.anim_params.bgcolor = kBackground;
    WebPAnimEncoder* enc = WebPAnimEncoderNew(frames[0].Pixels.Width, frames[0].Pixels.Height, &options);
    int start = 0;
    for (const FramePlan& f : frames) {
        const WebpConfig own(f.Lossless);
        const WebPConfig& config = shared != nullptr ? *shared : own.Config;
        WebPPicture pic;
        WebPPictureInit(&pic);
        pic.width = f.Pixels.Width;
        pic.height = f.Pixels.Height;
        pic.use_argb = 1;
        WebPPictureImportRGBA(&pic, f.Pixels.Pixels.data(), f.Pixels.Width * 4);
        EXPECT_TRUE(WebPAnimEncoderAdd(enc, &pic, start, &config));
        WebPPictureFree(&pic);
        start += f.DurationMs;
    }
    WebPAnimEncoderAdd(enc, nullptr, start, nullptr);
    WebPData data;
    WebPDataInit(&data);
    EXPECT_TRUE(WebPAnimEncoderAssemble(enc, &data));
    Bytes file(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(enc);
    return file;
}

// The file `mux` assembles; the mux is deleted.
Bytes Assembled(WebPMux* mux) {
    WebPData out;
    WebPDataInit(&out);
    EXPECT_EQ(WebPMuxAssemble(mux, &out), WEBP_MUX_OK);
    Bytes file(out.bytes, out.bytes + out.size);
    WebPDataClear(&out);
    WebPMuxDelete(mux);
    return file;
}

// A file with chunks set through the mux.
Bytes WithChunks(const Bytes& file, const std::vector<std::pair<const char*, Bytes>>& chunks) {
    const WebPData data{file.data(), file.size()};
    WebPMux* mux = WebPMuxCreate(&data, 1);
    for (const auto& [fourcc, bytes] : chunks) {
        const WebPData chunk{bytes.data(), bytes.size()};
        EXPECT_EQ(WebPMuxSetChunk(mux, fourcc, &chunk, 1), WEBP_MUX_OK);
    }
    return Assembled(mux);
}

// ---- What libwebp reads in a written file.

struct Still {
    Rgba Pixels;
    WebPBitstreamFeatures Features{};
};

Still DecodeStill(const Bytes& file) {
    Still still;
    EXPECT_EQ(WebPGetFeatures(file.data(), file.size(), &still.Features), VP8_STATUS_OK);
    int w = 0, h = 0;
    std::uint8_t* pixels = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
    if (pixels == nullptr) {
        ADD_FAILURE() << "libwebp cannot read the file";
        return still;
    }
    still.Pixels = {w, h, Bytes(pixels, pixels + std::size_t(w) * std::size_t(h) * 4)};
    WebPFree(pixels);
    return still;
}

struct Animation {
    std::vector<Rgba> Frames;
    std::vector<int> EndTimes;
    std::vector<int> Formats;  // each frame's bitstream: 1 lossy, 2 lossless
    std::uint32_t Loops = 0;
    std::uint32_t Background = 0;
};

Animation DecodeAnimation(const Bytes& file) {
    Animation a;
    const WebPData data{file.data(), file.size()};
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, nullptr);
    if (dec == nullptr) {
        ADD_FAILURE() << "libwebp cannot read the animation";
        return a;
    }
    WebPAnimInfo info;
    WebPAnimDecoderGetInfo(dec, &info);
    a.Loops = info.loop_count;
    a.Background = info.bgcolor;
    while (WebPAnimDecoderHasMoreFrames(dec)) {
        std::uint8_t* buf = nullptr;
        int end = 0;
        if (!WebPAnimDecoderGetNext(dec, &buf, &end)) break;
        const int w = int(info.canvas_width), h = int(info.canvas_height);
        a.Frames.push_back({w, h, Bytes(buf, buf + std::size_t(w) * std::size_t(h) * 4)});
        a.EndTimes.push_back(end);
    }
    const WebPDemuxer* demux = WebPAnimDecoderGetDemuxer(dec);
    WebPIterator it;
    if (WebPDemuxGetFrame(demux, 1, &it)) {
        do {
            WebPBitstreamFeatures f;
            WebPGetFeatures(it.fragment.bytes, it.fragment.size, &f);
            a.Formats.push_back(f.format);
        } while (WebPDemuxNextFrame(&it));
        WebPDemuxReleaseIterator(&it);
    }
    WebPAnimDecoderDelete(dec);
    return a;
}

Bytes ChunkOf(const Bytes& file, const char* fourcc) {
    const WebPData data{file.data(), file.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    if (demux == nullptr) return {};
    Bytes bytes;
    WebPChunkIterator it;
    if (WebPDemuxGetChunk(demux, fourcc, 1, &it)) {
        bytes.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
    WebPDemuxDelete(demux);
    return bytes;
}

// Where two pictures differ: "" when every sample is equal, otherwise the first difference.
std::string Difference(const Rgba& got, const Rgba& want) {
    if (got.Width != want.Width || got.Height != want.Height) return "the size differs";
    for (int y = 0; y < want.Height; ++y)
        for (int x = 0; x < want.Width; ++x)
            for (int c = 0; c < 4; ++c)
                if (got.At(x, y)[c] != want.At(x, y)[c])
                    return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") sample " + std::to_string(c) +
                           " is " + std::to_string(got.At(x, y)[c]) + ", reference " +
                           std::to_string(want.At(x, y)[c]);
    return {};
}

// The mean absolute difference of the colour samples of the visible pixels.
double ColourError(const Rgba& got, const Rgba& want) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < want.Pixels.size(); i += 4) {
        if (want.Pixels[i + 3] == 0) continue;
        for (int c = 0; c < 3; ++c) sum += std::abs(int(got.Pixels[i + c]) - int(want.Pixels[i + c]));
        n += 3;
    }
    return n ? sum / double(n) : 0;
}

bool SameAlpha(const Rgba& got, const Rgba& want) {
    for (std::size_t i = 3; i < want.Pixels.size(); i += 4)
        if (got.Pixels[i] != want.Pixels[i]) return false;
    return true;
}

// The error libwebp alone makes coding `want` lossy at `quality`: what the engine's output may
// differ from the reference pass by, with some room for the earlier coding of the source.
double CodecError(const Rgba& want, bool alpha, int quality) {
    const Bytes coded = EncodeStill(want, alpha, false, quality);
    int w = 0, h = 0;
    std::uint8_t* pixels = WebPDecodeRGBA(coded.data(), coded.size(), &w, &h);
    if (pixels == nullptr) return 0;
    const Rgba got{w, h, Bytes(pixels, pixels + std::size_t(w) * std::size_t(h) * 4)};
    WebPFree(pixels);
    return ColourError(got, want);
}

bool WithinCodecError(double error, const Rgba& want, bool alpha, int quality) {
    return error <= 1.5 * CodecError(want, alpha, quality) + 0.5;
}

// Reads `file` as the engine does, recolours it and returns what it writes at `quality`.
struct Recoloured {
    Bytes File;
    std::vector<std::string> Warnings;
    std::size_t Frames = 0;
};
Recoloured Recolour(const Bytes& file, int quality = 90, const RecolorSettings& settings = Settings()) {
    TempDir dir;
    WriteBytes(dir.File("in.webp"), file);
    LoadedPicture loaded = LoadPicture(dir.File("in.webp"));
    EXPECT_EQ(loaded.Traits.Kind, PictureKind::Webp);
    EditPicture(loaded.Picture, settings);
    RecolorMetadata(loaded.Traits, settings);
    EncodeOptions options;
    options.Quality = quality;
    SavePicture(dir.File("out.webp"), loaded.Picture, loaded.Traits, options);
    return {ReadBytes(dir.File("out.webp")), loaded.Traits.Warnings, loaded.Picture.FrameCount()};
}

// ---- Still pictures

TEST(WebpTest, LosslessStillsStayLosslessAndExact) {
    for (const bool alpha : {true, false}) {
        SCOPED_TRACE(alpha ? "with alpha" : "without alpha");
        const Bytes source = EncodeStill(Pattern(40, 24, alpha), alpha, true);
        const Still before = DecodeStill(source);
        const Recoloured out = Recolour(source);
        const Still after = DecodeStill(out.File);
        EXPECT_EQ(after.Features.format, 2) << "lossless";
        EXPECT_EQ(after.Features.has_alpha != 0, alpha);
        EXPECT_EQ(Difference(after.Pixels, ReferencePass(before.Pixels)), "");
        if (alpha) {
            // The hidden colour of the transparent block is FROM and stays so.
            const std::uint8_t* hidden = after.Pixels.At(39, 0);
            EXPECT_EQ(hidden[0], kFrom.Red);
            EXPECT_EQ(hidden[3], 0);
        }
    }
}

// Recolours a lossy source at `quality` and checks what holds at every quality: still lossy, alpha
// as it was and exact, colours within the codec's error of the reference pass. Returns the error.
double LossyError(const Bytes& source, int quality, std::size_t* size) {
    const Still before = DecodeStill(source);
    const Recoloured out = Recolour(source, quality);
    const Still after = DecodeStill(out.File);
    const Rgba want = ReferencePass(before.Pixels);
    const bool alpha = before.Features.has_alpha != 0;
    EXPECT_EQ(after.Features.format, 1) << "lossy";
    EXPECT_EQ(after.Features.has_alpha != 0, alpha);
    EXPECT_TRUE(SameAlpha(after.Pixels, want)) << "alpha is coded without loss";
    const double error = ColourError(after.Pixels, want);
    EXPECT_TRUE(WithinCodecError(error, want, alpha, quality))
        << "error " << error << ", libwebp alone " << CodecError(want, alpha, quality);
    *size = out.File.size();
    return error;
}

TEST(WebpTest, LossyStillsAreReencodedAtTheRunsQualityWithAlphaKept) {
    for (const bool alpha : {true, false}) {
        SCOPED_TRACE(alpha ? "with alpha" : "without alpha");
        const Bytes source = EncodeStill(Pattern(64, 48, alpha), alpha, false, 90);
        std::size_t sizeHigh = 0, sizeLow = 0;
        const double errorHigh = LossyError(source, 90, &sizeHigh);
        const double errorLow = LossyError(source, 10, &sizeLow);
        EXPECT_GT(errorLow, errorHigh);
        EXPECT_LT(sizeLow, sizeHigh);
    }
}

// ---- Animations

TEST(WebpTest, AnimationsKeepFramesTimingLoopsBackgroundAndEachFramesCoding) {
    const std::vector<FramePlan> frames{
        {Pattern(32, 20, true, 0), 100, true},
        {Pattern(32, 20, true, 1), 250, true},
        {Pattern(32, 20, true, 2), 40, false},
        {Pattern(32, 20, false, 3), 70, true},
    };
    const Bytes source = EncodeAnimation(frames);
    const Animation before = DecodeAnimation(source);
    ASSERT_EQ(before.Frames.size(), frames.size());
    const Recoloured out = Recolour(source);
    EXPECT_EQ(out.Frames, frames.size());
    const Animation after = DecodeAnimation(out.File);
    ASSERT_EQ(after.Frames.size(), frames.size());
    EXPECT_EQ(after.EndTimes, (std::vector<int>{100, 350, 390, 460}));
    EXPECT_EQ(after.Loops, std::uint32_t(kLoops));
    EXPECT_EQ(after.Background, kBackground);
    EXPECT_EQ(after.Formats, before.Formats);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const Rgba want = ReferencePass(before.Frames[i]);
        if (frames[i].Lossless) {
            EXPECT_EQ(Difference(after.Frames[i], want), "");
        } else {
            EXPECT_TRUE(SameAlpha(after.Frames[i], want));
            const double error = ColourError(after.Frames[i], want);
            EXPECT_TRUE(WithinCodecError(error, want, true, 90))
                << "error " << error << ", libwebp alone " << CodecError(want, true, 90);
        }
    }
}

// Two frames that recolouring makes the same are one frame for the encoder: it shows the picture
// as long as both did together, and the animation's length is kept.
TEST(WebpTest, FramesMadeIdenticalAreJoinedAndTheTimingKept) {
    Rgba withFrom = Pattern(32, 20, false, 0);
    Rgba withTo = withFrom;
    for (std::size_t i = 0; i < withTo.Pixels.size(); i += 4)
        if (withTo.Pixels[i] == kFrom.Red && withTo.Pixels[i + 1] == kFrom.Green && withTo.Pixels[i + 2] == kFrom.Blue) {
            withTo.Pixels[i] = kTo.Red, withTo.Pixels[i + 1] = kTo.Green, withTo.Pixels[i + 2] = kTo.Blue;
        }
    const Bytes source = EncodeAnimation({{withFrom, 100, true}, {withTo, 200, true}, {Pattern(32, 20, false, 2), 50, true}});
    const Animation before = DecodeAnimation(source);
    ASSERT_EQ(before.Frames.size(), 3u);
    const Animation after = DecodeAnimation(Recolour(source).File);
    ASSERT_EQ(after.Frames.size(), 2u);
    EXPECT_EQ(after.EndTimes, (std::vector<int>{300, 350}));
    EXPECT_EQ(Difference(after.Frames[0], ReferencePass(before.Frames[0])), "");
    EXPECT_EQ(Difference(after.Frames[0], ReferencePass(before.Frames[1])), "");
    EXPECT_EQ(Difference(after.Frames[1], ReferencePass(before.Frames[2])), "");
}

// ---- Metadata

Bytes Profile(const char* space) {
    Bytes icc(132, 0);
    icc[3] = 132;  // the profile's size
    std::copy(space, space + 4, icc.begin() + 16);
    std::copy_n("acsp", 4, icc.begin() + 36);
    return icc;
}

TEST(WebpTest, ExifXmpAndAnRgbProfileAreCarriedAndOtherProfilesDropped) {
    const Bytes exif{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    const Bytes xmp{'<', 'x', ':', 'x', 'm', 'p', 'm', 'e', 't', 'a', '/', '>'};
    const Bytes still = EncodeStill(Pattern(16, 16, true), true, true);
    const Bytes animation = EncodeAnimation({{Pattern(16, 16, true, 0), 50, true}, {Pattern(16, 16, true, 1), 50, true}});
    struct Case {
        const char* Name;
        Bytes Source;
        const char* Space;
        bool ProfileKept;
    };
    const Case cases[] = {
        {"still, RGB profile", still, "RGB ", true},
        {"still, gray profile", still, "GRAY", false},
        {"animation, RGB profile", animation, "RGB ", true},
        {"animation, CMYK profile", animation, "CMYK", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Bytes icc = Profile(c.Space);
        const Bytes source = WithChunks(c.Source, {{"ICCP", icc}, {"EXIF", exif}, {"XMP ", xmp}});
        const Recoloured out = Recolour(source);
        EXPECT_EQ(ChunkOf(out.File, "EXIF"), exif);
        EXPECT_EQ(ChunkOf(out.File, "XMP "), xmp);
        EXPECT_EQ(ChunkOf(out.File, "ICCP"), c.ProfileKept ? icc : Bytes{});
        EXPECT_EQ(out.Warnings.size(), c.ProfileKept ? 0u : 1u);
        if (!c.ProfileKept && !out.Warnings.empty()) {
            EXPECT_NE(out.Warnings[0].find("profile"), std::string::npos);
        }
    }
}

// ---- Broken files and the pixel limit

TEST(WebpTest, DamagedAndCutShortFilesFailInWordsAndNothingIsWritten) {
    const Bytes lossless = EncodeStill(Pattern(40, 24, true), true, true);
    const Bytes lossy = EncodeStill(Pattern(40, 24, false), false, false);
    const Bytes animation =
        EncodeAnimation({{Pattern(32, 20, true, 0), 100, true}, {Pattern(32, 20, true, 1), 100, false}});
    Bytes badSignature = lossless;
    badSignature[20] = 0;  // the VP8L signature byte (0x2f)
    Bytes badFrameTag = lossy;
    badFrameTag[23] ^= 0xFF;  // the VP8 start code 9d 01 2a
    struct Case {
        const char* Name;
        Bytes File;
        const char* Message;
    };
    const Case cases[] = {
        {"lossless cut short", Bytes(lossless.begin(), lossless.begin() + std::ptrdiff_t(lossless.size() / 2)),
         msg::WebpDamaged},
        {"lossy cut short", Bytes(lossy.begin(), lossy.end() - 10), msg::WebpDamaged},
        {"animation cut short", Bytes(animation.begin(), animation.end() - 30), msg::WebpDamaged},
        {"cut inside the header", Bytes(lossless.begin(), lossless.begin() + 10), msg::WebpDamaged},
        {"damaged lossless header", badSignature, msg::WebpDamaged},
        {"damaged lossy frame tag", badFrameTag, msg::WebpDamaged},
        {"not a WebP file", Bytes{'B', 'M', 0, 0, 0, 0}, msg::NotWebp},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir.File("broken.webp");
        WriteBytes(path, c.File);
        std::string message, detail;
        BatchOptions options;
        options.KeepGoing = true;
        options.OnFailure = [&](std::size_t, const std::string&, const Error& error) {
            message = error.what();
            detail = error.Detail();
        };
        const BatchResult result = RunBatch({path}, [] { return Settings(); }, options);
        EXPECT_EQ(result.Failed, 1u);
        EXPECT_EQ(message, c.Message);
        EXPECT_NE(detail, "");
        EXPECT_FALSE(std::filesystem::exists(dir.File("edited_broken.webp")));
        EXPECT_EQ(ReadBytes(path), c.File);
    }
}

// A fuzz finding: an animation whose frames are small but whose canvas is 65520 pixels wide, more
// than the encoder takes. It is refused on reading, not left to fail when written.
TEST(WebpTest, ACanvasTooWideToWriteIsRefusedOnReading) {
    const Bytes file = ReadBytes(std::string(VANTREL_FIXTURES_DIR) + "/fuzz/webp/canvas-65520-wide.webp");
    EXPECT_EQ(test::ErrorMessage([&] { DecodeWebp(file); }),
              "The WebP picture is 65520 x 6 pixels, more than the 16383 pixels a side that WebP files can be "
              "written with");
}

struct PixelLimit {
    explicit PixelLimit(std::uint64_t pixels) { SetMaxPixels(pixels); }
    ~PixelLimit() { SetMaxPixels(kMaxPixels); }
};

TEST(WebpTest, ThePixelLimitHoldsForStillsAndForAllFramesOfAnAnimation) {
    const Bytes still = EncodeStill(Pattern(64, 64, false), false, true);
    std::vector<FramePlan> frames;
    for (int i = 0; i < 3; ++i) frames.push_back({Pattern(32, 32, true, i), 100, true});
    const Bytes animation = EncodeAnimation(frames);
    const PixelLimit limit(2500);  // a 32 x 32 canvas twice, not three times
    EXPECT_NE(test::ErrorMessage([&] { DecodeWebp(still); }).find("64 x 64 pixels, more than the 2500"),
              std::string::npos);
    EXPECT_NE(test::ErrorMessage([&] { DecodeWebp(animation); }).find("more than the 2500 pixels"),
              std::string::npos);
    frames.pop_back();
    const DecodedWebp two = DecodeWebp(EncodeAnimation(frames));
    EXPECT_EQ(two.Picture.FrameCount(), 2u);
}

// ---- Frames composed on the canvas

// An animation put together through libwebp's mux, each frame placed, blended and disposed as
// asked: the cases the engine's own composition of the canvas must get as libwebp's does.
struct PlacedFrame {
    Bytes Still;  // a still WebP file of the frame
    int X, Y;
    bool Blend;
    bool DisposeToBackground;
};

Bytes MuxAnimation(int width, int height, const std::vector<PlacedFrame>& frames) {
    WebPMux* mux = WebPMuxNew();
    for (const PlacedFrame& f : frames) {
        WebPMuxFrameInfo info{};
        info.bitstream = {f.Still.data(), f.Still.size()};
        info.x_offset = f.X;
        info.y_offset = f.Y;
        info.duration = 70;
        info.id = WEBP_CHUNK_ANMF;
        info.dispose_method = f.DisposeToBackground ? WEBP_MUX_DISPOSE_BACKGROUND : WEBP_MUX_DISPOSE_NONE;
        info.blend_method = f.Blend ? WEBP_MUX_BLEND : WEBP_MUX_NO_BLEND;
        EXPECT_EQ(WebPMuxPushFrame(mux, &info, 1), WEBP_MUX_OK);
    }
    const WebPMuxAnimParams params{kBackground, kLoops};
    EXPECT_EQ(WebPMuxSetAnimationParams(mux, &params), WEBP_MUX_OK);
    EXPECT_EQ(WebPMuxSetCanvasSize(mux, width, height), WEBP_MUX_OK);
    return Assembled(mux);
}

struct CompositionCase {
    const char* Name;
    bool Blend;
    bool Dispose;
    bool Lossless;
};
void PrintTo(const CompositionCase& c, std::ostream* out) { *out << c.Name; }

class WebpComposition : public testing::TestWithParam<CompositionCase> {};

TEST_P(WebpComposition, FramesComposeToTheCanvasesLibwebpGives) {
    const CompositionCase& c = GetParam();
    // Half-transparent and transparent pixels over each other, frames at offsets, one covering the
    // canvas whole, one without alpha.
    const std::vector<PlacedFrame> frames{
        {EncodeStill(Pattern(30, 20, true, 0), true, c.Lossless), 4, 2, c.Blend, c.Dispose},
        {EncodeStill(Pattern(16, 12, true, 1), true, c.Lossless), 10, 8, c.Blend, c.Dispose},
        {EncodeStill(Pattern(40, 24, true, 2), true, c.Lossless), 0, 0, c.Blend, !c.Dispose},
        {EncodeStill(Pattern(12, 10, true, 3), true, c.Lossless), 20, 6, c.Blend, c.Dispose},
        {EncodeStill(Pattern(40, 24, false, 4), false, c.Lossless), 0, 0, c.Blend, c.Dispose},
        {EncodeStill(Pattern(14, 14, true, 5), true, c.Lossless), 2, 10, !c.Blend, c.Dispose},
        {EncodeStill(Pattern(14, 14, true, 6), true, c.Lossless), 6, 4, c.Blend, c.Dispose},
    };
    const Bytes file = MuxAnimation(40, 24, frames);
    const Animation want = DecodeAnimation(file);
    ASSERT_EQ(want.Frames.size(), frames.size());
    const DecodedWebp got = DecodeWebp(file);
    ASSERT_EQ(got.Picture.FrameCount(), frames.size());
    EXPECT_EQ(got.Traits.LoopCount, std::uint32_t(kLoops));
    EXPECT_EQ(got.Traits.Background, kBackground);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const Raster& frame = i == 0 ? *got.Picture.AsRaster() : got.Picture.LaterFrames[i - 1];
        ASSERT_EQ(frame.Layout(), PixelLayout::Rgba);
        const Rgba pixels{frame.Width(), frame.Height(), Bytes(frame.Bytes().begin(), frame.Bytes().end())};
        EXPECT_EQ(Difference(pixels, want.Frames[i]), "");
        EXPECT_EQ(got.Traits.Frames[i].DurationMs, 70);
        EXPECT_EQ(got.Traits.Frames[i].Lossless, c.Lossless);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WebpComposition,
                         testing::Values(CompositionCase{"BlendKeep", true, false, true},
                                         CompositionCase{"BlendDispose", true, true, true},
                                         CompositionCase{"ReplaceKeep", false, false, true},
                                         CompositionCase{"ReplaceDispose", false, true, true},
                                         CompositionCase{"LossyBlendDispose", true, true, false},
                                         CompositionCase{"LossyBlendKeep", true, false, false}),
                         [](const testing::TestParamInfo<CompositionCase>& c) { return std::string(c.param.Name); });

// ---- Frame count, memory and cancelling

void PutLe(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

// An animation written byte by byte: a canvas and `count` frames, each the same 1 x 1 lossless
// picture at the canvas's corner. Each frame costs 42 bytes, so a small file can hold many.
Bytes ManyFrames(std::uint32_t width, std::uint32_t height, std::uint32_t count) {
    const Bytes still = EncodeStill(Pattern(1, 1, false), false, true);
    const Bytes image(still.begin() + 12, still.end());  // its VP8L chunk, padded
    Bytes file{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, 0x02, 0, 0, 0};
    PutLe(file, width - 1, 3);
    PutLe(file, height - 1, 3);
    file.insert(file.end(), {'A', 'N', 'I', 'M', 6, 0, 0, 0});
    PutLe(file, 0xFFFFFFFF, 4);
    PutLe(file, 0, 2);
    Bytes frame{'A', 'N', 'M', 'F'};
    PutLe(frame, std::uint32_t(16 + image.size()), 4);
    PutLe(frame, 0, 3);  // x / 2
    PutLe(frame, 0, 3);  // y / 2
    PutLe(frame, 0, 3);  // width - 1
    PutLe(frame, 0, 3);  // height - 1
    PutLe(frame, 40, 3);
    frame.push_back(0);  // blend, keep
    frame.insert(frame.end(), image.begin(), image.end());
    file.reserve(file.size() + std::size_t(count) * frame.size());
    for (std::uint32_t i = 0; i < count; ++i) file.insert(file.end(), frame.begin(), frame.end());
    const std::uint32_t riff = std::uint32_t(file.size() - 8);
    for (int i = 0; i < 4; ++i) file[4 + std::size_t(i)] = std::uint8_t(riff >> (8 * i));
    return file;
}

// Reading every frame through libwebp's demuxer took time growing with the square of the frame
// count (30,000 frames: 12 s). The frames are found in one pass: the most frames an animation may
// have read in a fraction of the time the old way took for half as many, measured in CPU time
// with room for a loaded machine; one frame more is refused in words before any pixel is decoded.
TEST(WebpFrames, AnimationsReadInTimeGrowingWithTheirFramesAndAreCappedInWords) {
    const Bytes most = ManyFrames(1, 1, std::uint32_t(kMaxWebpFrames));
    DecodedWebp decoded;
    const double spent = test::CpuSecondsOf([&] { decoded = DecodeWebp(most); });
    EXPECT_EQ(decoded.Picture.FrameCount(), kMaxWebpFrames);
    EXPECT_EQ(decoded.Traits.Frames.back().DurationMs, 40);
    EXPECT_LT(spent, 5.0 * test::kSanitizerSlowdown);

    const Bytes tooMany = ManyFrames(1, 1, std::uint32_t(kMaxWebpFrames) + 1);
    EXPECT_EQ(test::ErrorMessage([&] { DecodeWebp(tooMany); }),
              "The WebP animation has 65537 frames, more than the 65536 Vantrel can work on");
}

// A frame's pixels are decoded straight onto its canvas: reading a large canvas holds the canvases
// kept and little more (libwebp's animation decoder kept two more canvases of its own, and each
// was copied out).
TEST(WebpMemory, ALargeCanvasCostsAboutTheCanvasesHeld) {
    VANTREL_SKIP_UNLESS_MEMORY_MEASURABLE();
    const Bytes file = ManyFrames(4096, 4096, 2);
    const std::uint64_t held = 2 * std::uint64_t(4096) * 4096 * 4;
    std::size_t frames = 0;
    const std::uint64_t growth = test::PeakMemoryGrowth([&] { frames = DecodeWebp(file).Picture.FrameCount(); });
    EXPECT_EQ(frames, 2u);
    EXPECT_LT(growth, held + held / 2) << "held " << held;
}

// A large EXIF chunk around a tiny picture is copied once on reading (into the traits) and once on
// writing (into the file written), never through the mux and a copy of what it assembles.
TEST(WebpMemory, ALargeMetadataChunkIsCopiedOncePerStep) {
    VANTREL_SKIP_UNLESS_MEMORY_MEASURABLE();
    constexpr std::size_t kExif = std::size_t(96) << 20;
    Bytes exif(kExif);
    for (std::size_t i = 0; i < exif.size(); i += 4096) exif[i] = std::uint8_t(i >> 12);
    const Bytes file = WithChunks(EncodeStill(Pattern(1, 1, false), false, true), {{"EXIF", exif}});
    exif = Bytes();
    DecodedWebp decoded;
    const std::uint64_t reading = test::PeakMemoryGrowth([&] { decoded = DecodeWebp(file); });
    ASSERT_EQ(decoded.Traits.Exif.size(), kExif);
    Bytes written;
    const std::uint64_t writing = test::PeakMemoryGrowth(
        [&] { written = EncodeWebp(*decoded.Picture.AsRaster(), {}, decoded.Traits, 90); });
    EXPECT_LT(reading, kExif + kExif / 2);
    EXPECT_LT(writing, kExif + kExif / 2);
    EXPECT_EQ(ChunkOf(written, "EXIF"), decoded.Traits.Exif);
    EXPECT_EQ(DecodeStill(written).Pixels.Width, 1);
}

struct CancelCase {
    const char* Name;
    Bytes (*Make)();
};
void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.Name; }

Bytes LosslessStill() { return EncodeStill(Pattern(96, 64, true), true, true); }
Bytes LossyStill() { return EncodeStill(Pattern(96, 64, false), false, false); }
Bytes MixedAnimation() {
    return EncodeAnimation({{Pattern(48, 32, true, 0), 100, true}, {Pattern(48, 32, true, 1), 60, false},
                            {Pattern(48, 32, true, 2), 80, true}});
}
Bytes LossyAnimation() {
    return EncodeAnimation({{Pattern(48, 32, false, 0), 100, false}, {Pattern(48, 32, false, 1), 60, false}});
}

class WebpCancel : public testing::TestWithParam<CancelCase> {};

// With the run's flag raised, reading and writing stop at the first check with msg::Cancelled and
// the watch counts a stop; with the flag down the watch changes nothing.
TEST_P(WebpCancel, ARaisedFlagStopsDecodingAndEncodingAndALoweredOneChangesNothing) {
    const Bytes file = GetParam().Make();
    const test::NoCancelGrace noGrace;
    const DecodedWebp plain = DecodeWebp(file);
    const Raster& first = *plain.Picture.AsRaster();
    const Bytes plainWritten = EncodeWebp(first, plain.Picture.LaterFrames, plain.Traits, 90);

    std::atomic<bool> flag{false};
    {
        CancelWatch cancel(&flag);
        const std::uint64_t stops = CancelWatch::Stops();
        const DecodedWebp watched = DecodeWebp(file, &cancel);
        EXPECT_EQ(watched.Picture.FrameCount(), plain.Picture.FrameCount());
        EXPECT_TRUE(std::equal(watched.Picture.AsRaster()->Bytes().begin(), watched.Picture.AsRaster()->Bytes().end(),
                               first.Bytes().begin(), first.Bytes().end()));
        EXPECT_EQ(EncodeWebp(first, plain.Picture.LaterFrames, plain.Traits, 90, &cancel), plainWritten);
        EXPECT_EQ(CancelWatch::Stops(), stops);
    }
    flag = true;
    const auto expectCancelled = [](const std::function<void()>& work) {
        const std::uint64_t stops = CancelWatch::Stops();
        Error failure("none");
        try {
            work();
        } catch (const Error& error) {
            failure = error;
        }
        EXPECT_STREQ(failure.what(), msg::Cancelled);
        EXPECT_EQ(failure.SystemCode(), ECANCELED);
        EXPECT_GT(CancelWatch::Stops(), stops);
    };
    {
        SCOPED_TRACE("decoding");
        CancelWatch cancel(&flag);
        expectCancelled([&] { DecodeWebp(file, &cancel); });
    }
    {
        SCOPED_TRACE("encoding");
        CancelWatch cancel(&flag);
        expectCancelled([&] { EncodeWebp(first, plain.Picture.LaterFrames, plain.Traits, 90, &cancel); });
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WebpCancel,
                         testing::Values(CancelCase{"LosslessStill", LosslessStill}, CancelCase{"LossyStill", LossyStill},
                                         CancelCase{"MixedAnimation", MixedAnimation},
                                         CancelCase{"LossyAnimation", LossyAnimation}),
                         [](const testing::TestParamInfo<CancelCase>& c) { return std::string(c.param.Name); });

// ---- Lossy animations

// The peak signal-to-noise ratio of the colour samples of `got` against `want`, in dB.
double Psnr(const Rgba& got, const Rgba& want) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < want.Pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c) {
            const double d = double(got.Pixels[i + std::size_t(c)]) - double(want.Pixels[i + std::size_t(c)]);
            sum += d * d;
            ++n;
        }
    const double mse = sum / double(n);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// libwebp's own animation encoder on `frames`, lossy at `quality`, the frames handed as RGBA.
Bytes LibwebpLossyAnimation(const std::vector<Rgba>& frames, const std::vector<int>& durations, int quality) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.quality = float(quality);
    std::vector<FramePlan> plans;
    for (std::size_t i = 0; i < frames.size(); ++i) plans.push_back({frames[i], durations[i], false});
    return EncodeAnimation(plans, &config);
}

// Lossy frames keep the colour resolution libwebp gives them: each recoloured frame comes out
// within 0.5 dB of libwebp's own encoding of the same frames at the same quality (handing the
// encoder YUV frames lost 1 to 4 dB).
TEST(WebpTest, LossyAnimationFramesAreAsGoodAsLibwebpsOwnEncoding) {
    const Bytes source = EncodeAnimation({{Pattern(64, 48, false, 0), 100, false},
                                          {Pattern(64, 48, false, 1), 120, false},
                                          {Pattern(64, 48, false, 2), 80, false}});
    const Animation before = DecodeAnimation(source);
    ASSERT_EQ(before.Frames.size(), 3u);
    std::vector<Rgba> want;
    for (const Rgba& frame : before.Frames) want.push_back(ReferencePass(frame));
    const Animation ours = DecodeAnimation(Recolour(source, 90).File);
    const Animation libwebp = DecodeAnimation(LibwebpLossyAnimation(want, {100, 120, 80}, 90));
    ASSERT_EQ(ours.Frames.size(), 3u);
    ASSERT_EQ(libwebp.Frames.size(), 3u);
    EXPECT_EQ(ours.Formats, (std::vector<int>{1, 1, 1}));
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const double got = Psnr(ours.Frames[i], want[i]);
        const double reference = Psnr(libwebp.Frames[i], want[i]);
        EXPECT_GE(got, reference - 0.5) << "ours " << got << " dB, libwebp " << reference << " dB";
    }
}

// ---- Transparency

RecolorSettings ToTransparent() {
    RecolorSettings s = Settings();
    s.ToTransparent = true;
    return s;
}

// The transparent pass, pixel by pixel: a visible pixel within the tolerance of FROM takes alpha 0
// and keeps its colour.
Rgba ReferenceTransparent(Rgba p) {
    const int from[3] = {kFrom.Red, kFrom.Green, kFrom.Blue};
    for (std::size_t i = 0; i < p.Pixels.size(); i += 4) {
        std::uint8_t* px = &p.Pixels[i];
        bool match = px[3] != 0;
        for (int c = 0; c < 3; ++c) match = match && std::abs(int(px[c]) - from[c]) <= kTolerance;
        if (match) px[3] = 0;
    }
    return p;
}

constexpr ColorRGB kFill{250, 240, 10};

// Every pixel laid over kFill, rounded to the nearest, fully opaque.
Rgba ReferenceFill(Rgba p) {
    const int fill[3] = {kFill.Red, kFill.Green, kFill.Blue};
    for (std::size_t i = 0; i < p.Pixels.size(); i += 4) {
        std::uint8_t* px = &p.Pixels[i];
        for (int c = 0; c < 3; ++c)
            px[c] = std::uint8_t(std::lround((px[3] * double(px[c]) + (255 - px[3]) * double(fill[c])) / 255));
        px[3] = 255;
    }
    return p;
}

RecolorSettings FillOnly() {
    RecolorSettings s;
    s.Replaces = false;
    s.Fill = kFill;
    return s;
}

// A still made transparent keeps its coding: lossless exact, with the matched pixels' colour kept
// under alpha 0; lossy with that alpha coded without loss. A picture without alpha gains it.
TEST(WebpTest, TransparentToGivesStillsAlphaInTheirOwnCoding) {
    for (const bool lossless : {true, false})
        for (const bool alpha : {true, false}) {
            SCOPED_TRACE(std::string(lossless ? "lossless" : "lossy") + (alpha ? " with alpha" : " without alpha"));
            const Bytes source = EncodeStill(Pattern(40, 24, alpha), alpha, lossless);
            const Still before = DecodeStill(source);
            const Still after = DecodeStill(Recolour(source, 90, ToTransparent()).File);
            const Rgba want = ReferenceTransparent(before.Pixels);
            EXPECT_EQ(after.Features.format, lossless ? 2 : 1);
            EXPECT_TRUE(after.Features.has_alpha);
            if (lossless) {
                EXPECT_EQ(Difference(after.Pixels, want), "");
            } else {
                EXPECT_TRUE(SameAlpha(after.Pixels, want)) << "alpha is coded without loss";
                const double error = ColourError(after.Pixels, want);
                EXPECT_TRUE(WithinCodecError(error, want, true, 90))
                    << "error " << error << ", libwebp alone " << CodecError(want, true, 90);
            }
        }
}

// Every frame of an animation made transparent as shown, each in its own coding; a second run
// changes nothing more in what is shown.
TEST(WebpTest, TransparentToReachesEveryFrameOfAnAnimation) {
    const std::vector<FramePlan> frames{
        {Pattern(32, 20, true, 0), 100, true},
        {Pattern(32, 20, false, 1), 250, true},
        {Pattern(32, 20, true, 2), 40, false},
    };
    const Bytes source = EncodeAnimation(frames);
    const Animation before = DecodeAnimation(source);
    const Bytes once = Recolour(source, 90, ToTransparent()).File;
    const Animation after = DecodeAnimation(once);
    ASSERT_EQ(after.Frames.size(), frames.size());
    EXPECT_EQ(after.Formats, before.Formats);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const Rgba want = ReferenceTransparent(before.Frames[i]);
        if (frames[i].Lossless) {
            EXPECT_EQ(Difference(after.Frames[i], want), "");
        }
        EXPECT_TRUE(SameAlpha(after.Frames[i], want));
    }
    // Lossy frames are coded anew at each run, and their colours may drift into the tolerance.
    const Animation twice = DecodeAnimation(Recolour(once, 90, ToTransparent()).File);
    ASSERT_EQ(twice.Frames.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].Lossless) {
            EXPECT_EQ(Difference(twice.Frames[i], after.Frames[i]), "") << "frame " << i + 1;
        }
}

// Filled transparency: every pixel laid over the colour, and the file written without alpha in its
// own coding (lossless exact, lossy within the codec's error); every frame of an animation too.
TEST(WebpTest, FlattenFillsStillsAndAnimationsAndDropsAlpha) {
    for (const bool lossless : {true, false}) {
        SCOPED_TRACE(lossless ? "lossless" : "lossy");
        const Bytes source = EncodeStill(Pattern(40, 24, true), true, lossless);
        const Still before = DecodeStill(source);
        const Still after = DecodeStill(Recolour(source, 90, FillOnly()).File);
        const Rgba want = ReferenceFill(before.Pixels);
        EXPECT_EQ(after.Features.format, lossless ? 2 : 1);
        EXPECT_FALSE(after.Features.has_alpha);
        if (lossless) {
            EXPECT_EQ(Difference(after.Pixels, want), "");
        } else {
            const double error = ColourError(after.Pixels, want);
            EXPECT_TRUE(WithinCodecError(error, want, false, 90))
                << "error " << error << ", libwebp alone " << CodecError(want, false, 90);
        }
    }
    const Bytes source = EncodeAnimation({{Pattern(32, 20, true, 0), 100, true}, {Pattern(32, 20, true, 1), 60, true}});
    const Animation before = DecodeAnimation(source);
    const Animation after = DecodeAnimation(Recolour(source, 90, FillOnly()).File);
    ASSERT_EQ(after.Frames.size(), before.Frames.size());
    for (std::size_t i = 0; i < after.Frames.size(); ++i)
        EXPECT_EQ(Difference(after.Frames[i], ReferenceFill(before.Frames[i])), "") << "frame " << i + 1;
}

}  // namespace
}  // namespace vantrel
