// Reading and writing picture files, each measured beside its reference in the same run:
//
// - a 24-bit BMP file read with LoadPicture and written with SavePicture, beside a plain read()
//   and write() of the same file's bytes through a buffer already in memory, the least any
//   program that reads and writes the file must do;
// - a photo-like 12-megapixel JPEG file read with ReadJpeg and written with WriteJpeg, beside the
//   same file read and written and decoded and encoded by libjpeg-turbo alone with exactly the same
//   settings: the floor no JPEG batch can beat. The two encoders' output is compared once before
//   timing, so the reference provably does the same work;
// - a photo-like WebP file, lossless and lossy, read with LoadPicture, recoloured with EditPicture
//   and encoded with EncodePicture, beside the same file read, decoded and encoded by libwebp alone
//   with the same settings, warmed by a first run. The colour pass looks at every pixel for a
//   colour the photo does not hold, so both encoders code the same pixels (their outputs are
//   compared once before timing): a pass that changed pixels would change the encoder's work, not
//   the engine's.
//
// - a photo-like TIFF file of several pages (RGB, LZW with the horizontal predictor, strips), read
//   with LoadPicture, recoloured with EditPicture and encoded with EncodePicture, beside the same
//   file read, decoded and encoded by libtiff alone in memory with the same compression, predictor
//   and strips; the colour pass again changes nothing.
//
// Each iteration times the reference and the engine, taking turns at going first. The engine's
// time is the benchmark's time, and the ratio_to_* counter is the engine's total over the
// reference's, which holds on a noisy machine. Outputs are removed before each iteration (untimed), so every write creates a
// new file, as a batch that writes edited_ copies does.
//
// The same file also holds two tools for scripts/measure.sh, registered only when the environment
// variable VANTREL_MEASURE_DIR names a folder:
//   Tool_MakeFiles   writes the test batches into that folder (jpeg/, bmp/, gif/, png/, webpll/ and
//                    webplossy/) and a list of the pictures with their sizes (sizes.txt: path
//                    width height bytes, and the bytes a pixel takes decoded when not 3);
//   Tool_BareCodec   decodes and encodes every file of jpeg/ with libjpeg-turbo alone, in name
//                    order, writing bare_NAME beside each: the codec floor of a batch;
//   Tool_BareWebp/L  the same for webpll/ (L = 1) or webplossy/ (L = 0) with libwebp alone;
//   Tool_BarePng     the same for png/: libspng decoding, the rows filtered and compressed by
//                    libdeflate with a compressor kept from file to file.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <cmath>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <libdeflate.h>
#include <spng.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "FileIo.h"
#include "Jpeg.h"
#include "PictureFile.h"
#include "Recolor.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Pair {
    double Reference = 0;
    double Subject = 0;
};

// Times one run of each, taking turns at going first from one call to the next, so that neither
// always meets the caches and the page cache as the other left them.
template <class Reference, class Subject>
Pair TimePair(Reference&& reference, Subject&& subject) {
    static bool subjectFirst = false;
    subjectFirst = !subjectFirst;
    const auto time = [](auto&& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        benchmark::ClobberMemory();
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    Pair pair;
    if (subjectFirst) {
        pair.Subject = time(subject);
        pair.Reference = time(reference);
    } else {
        pair.Reference = time(reference);
        pair.Subject = time(subject);
    }
    return pair;
}

// ----- Files -----

// A folder of its own under $TMPDIR (or /tmp), removed with everything in it at exit.
class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantrel-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

TempFolder& Folder() {
    static TempFolder folder;
    return folder;
}

void Remove(const std::string& path) { ::unlink(path.c_str()); }

// Runs the benchmark loop: each iteration removes `outputs` (so every write creates a new file),
// times `reference` and `subject` in turns and reports the subject's time. Returns the totals.
template <class Reference, class Subject>
Pair RunPairs(benchmark::State& state, Reference&& reference, Subject&& subject,
              std::initializer_list<std::string> outputs) {
    Pair total;
    for (auto _ : state) {
        for (const std::string& path : outputs) Remove(path);
        const Pair times = TimePair(reference, subject);
        total.Reference += times.Reference;
        total.Subject += times.Subject;
        state.SetIterationTime(times.Subject);
    }
    for (const std::string& path : outputs) Remove(path);
    return total;
}

// Bytes of a file, in a buffer left uninitialised before it is read into.
struct RawBytes {
    std::unique_ptr<std::uint8_t[]> Data;
    std::size_t Size = 0;
};

RawBytes RawRead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot stat " + path);
    }
    RawBytes bytes{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[std::size_t(st.st_size)]), std::size_t(st.st_size)};
    std::size_t got = 0;
    while (got < bytes.Size) {
        const ssize_t n = ::read(fd, bytes.Data.get() + got, bytes.Size - got);
        if (n <= 0) break;
        got += std::size_t(n);
    }
    ::close(fd);
    if (got != bytes.Size) throw std::runtime_error("short read of " + path);
    return bytes;
}

// Reads a file of exactly buffer.size() bytes.
void RawReadInto(const std::string& path, std::vector<std::uint8_t>& buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n <= 0) break;
        got += std::size_t(n);
    }
    ::close(fd);
    if (got != buffer.size()) throw std::runtime_error("short read of " + path);
}

void RawWrite(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    std::size_t put = 0;
    while (put < size) {
        const ssize_t n = ::write(fd, data + put, size - put);
        if (n <= 0) break;
        put += std::size_t(n);
    }
    if (::close(fd) != 0 || put != size) throw std::runtime_error("short write of " + path);
}

// ----- Pictures -----

// Smooth shading in a few broad waves with a little grain, which JPEG codes at about the rate of
// a photo. `seed` shifts the waves, so that every picture of a batch is different.
Bitmap24 PhotoLike(int width, int height, std::uint32_t seed, bool bottomUp) {
    Bitmap24 picture(width, height, 0, bottomUp);
    const double phase = 0.37 * seed;
    std::vector<double> across(static_cast<std::size_t>(width)), across2(static_cast<std::size_t>(width));
    std::vector<double> down(static_cast<std::size_t>(height)), down2(static_cast<std::size_t>(height));
    for (int x = 0; x < width; ++x) {
        across[std::size_t(x)] = std::sin(x * 9.0 / width + phase);
        across2[std::size_t(x)] = std::sin(x * 61.0 / width - phase);
    }
    for (int y = 0; y < height; ++y) {
        down[std::size_t(y)] = std::cos(y * 7.0 / height - phase);
        down2[std::size_t(y)] = std::cos(y * 43.0 / height + 2 * phase);
    }
    std::uint32_t grain = 12345u + 7919u * seed;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* p = picture.Row(y);
        const double d = down[std::size_t(y)], d2 = down2[std::size_t(y)];
        for (int x = 0; x < width; ++x, p += 3) {
            const double a = across[std::size_t(x)], a2 = across2[std::size_t(x)];
            grain = grain * 1664525u + 1013904223u;
            const int noise = int(grain >> 27) - 16;
            const double texture = 18 * a2 * d2;
            auto component = [&](double v) { return std::uint8_t(std::clamp(int(v + texture) + noise, 0, 255)); };
            p[0] = component(110 + 60 * a * d + 50 * d);
            p[1] = component(140 + 50 * d - 30 * a);
            p[2] = component(120 + 70 * a + 40 * d);
        }
    }
    return picture;
}

// ----- libjpeg-turbo alone -----

struct BarePicture {
    std::unique_ptr<std::uint8_t[]> Pixels;  // blue, green, red, rows top first, no padding
    JDIMENSION Width = 0;
    JDIMENSION Height = 0;
    bool MultiScan = false;
};

constexpr JDIMENSION kRowsPerCall = 16;

// The engine's decoding settings for a colour file: full size, floating-point DCT, fancy
// upsampling, block smoothing, blue-green-red output. The library's own error handling (which
// ends the process) is good enough for the known-good files measured here.
BarePicture BareDecode(const std::uint8_t* data, std::size_t size) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    BarePicture picture;
    picture.MultiScan = jpeg_has_multiple_scans(&info);
    info.scale_num = 1;
    info.scale_denom = 1;
    info.dct_method = JDCT_FLOAT;
    info.do_fancy_upsampling = TRUE;
    info.do_block_smoothing = TRUE;
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    picture.Width = info.output_width;
    picture.Height = info.output_height;
    const std::size_t stride = 3 * std::size_t(picture.Width);
    picture.Pixels.reset(new std::uint8_t[stride * picture.Height]);
    JSAMPROW rows[kRowsPerCall];
    while (info.output_scanline < info.output_height) {
        const JDIMENSION first = info.output_scanline;
        const JDIMENSION wanted = std::min(kRowsPerCall, info.output_height - first);
        for (JDIMENSION i = 0; i < wanted; ++i) rows[i] = picture.Pixels.get() + (first + i) * stride;
        if (jpeg_read_scanlines(&info, rows, wanted) == 0) break;
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return picture;
}

// The engine's encoding settings: quality 90 with baseline tables, floating-point DCT,
// progressive when the source was. Returns the coded bytes, which the caller frees with free().
std::pair<unsigned char*, unsigned long> BareEncode(const BarePicture& picture) {
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&info, &out, &outSize);
    info.image_width = picture.Width;
    info.image_height = picture.Height;
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    info.dct_method = JDCT_FLOAT;
    jpeg_set_quality(&info, 90, TRUE);
    if (picture.MultiScan) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = 3 * std::size_t(picture.Width);
    JSAMPROW rows[kRowsPerCall];
    while (info.next_scanline < info.image_height) {
        const JDIMENSION first = info.next_scanline;
        const JDIMENSION count = std::min(kRowsPerCall, info.image_height - first);
        for (JDIMENSION i = 0; i < count; ++i) rows[i] = picture.Pixels.get() + (first + i) * stride;
        if (jpeg_write_scanlines(&info, rows, count) == 0) break;
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return {out, outSize};
}

// One file read, decoded, encoded and written by libjpeg-turbo alone.
void BareRecode(const std::string& source, const std::string& target) {
    const RawBytes file = RawRead(source);
    const BarePicture picture = BareDecode(file.Data.get(), file.Size);
    const auto [coded, size] = BareEncode(picture);
    RawWrite(target, coded, size);
    std::free(coded);
}

// ----- BMP -----

constexpr int kBmpWidth = 6000;
constexpr int kBmpHeight = 4000;

const std::string& BmpSource() {
    static const std::string path = [] {
        const std::string file = Folder().File("source.bmp");
        PictureTraits traits;
        traits.Kind = PictureKind::Bmp;
        SavePicture(file, PhotoLike(kBmpWidth, kBmpHeight, 1, true), traits);
        return file;
    }();
    return path;
}

void BM_BmpLoadSave(benchmark::State& state) {
    const std::string& source = BmpSource();
    const std::string copy = Folder().File("copy.bmp"), output = Folder().File("output.bmp");
    // The reference reads into one buffer touched beforehand, as a copying program that reuses its
    // buffer would: only the two copies through the kernel are left.
    std::vector<std::uint8_t> buffer(fs::file_size(source), 1);
    const auto reference = [&] {
        RawReadInto(source, buffer);
        RawWrite(copy, buffer.data(), buffer.size());
    };
    const auto engine = [&] {
        const LoadedPicture loaded = LoadPicture(source);
        SavePicture(output, loaded.Picture, loaded.Traits);
    };
    const Pair total = RunPairs(state, reference, engine, {copy, output});
    const double engineSeconds = total.Subject, copySeconds = total.Reference;
    const auto bytes = std::int64_t(fs::file_size(source));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * bytes);
    state.counters["ratio_to_read_write"] = engineSeconds / copySeconds;
    state.counters["read_write_ms"] = 1000 * copySeconds / double(state.iterations());
    state.counters["file_MB"] = double(bytes) / 1e6;
}

// ----- JPEG -----

constexpr int kJpegWidth = 4000;
constexpr int kJpegHeight = 3000;

// The source file, and whether the engine's output matches libjpeg's alone byte for byte.
struct JpegSource {
    std::string Path;
    bool SameOutput = false;
};

JpegSource MakeJpegSource(bool multiScan) {
    JpegSource source;
    source.Path = Folder().File(multiScan ? "source-progressive.jpg" : "source-baseline.jpg");
    WriteJpeg(source.Path, PhotoLike(kJpegWidth, kJpegHeight, 2, false), multiScan);
    const RawBytes file = RawRead(source.Path);
    const DecodedJpeg decoded = DecodeJpeg({file.Data.get(), file.Size});
    const std::vector<std::uint8_t> engine = EncodeJpeg(decoded.Picture, decoded.Traits);
    const BarePicture bare = BareDecode(file.Data.get(), file.Size);
    const auto [coded, size] = BareEncode(bare);
    source.SameOutput = decoded.Traits.MultiScan == multiScan && bare.MultiScan == multiScan && engine.size() == size &&
                        std::equal(engine.begin(), engine.end(), coded);
    std::free(coded);
    return source;
}

const JpegSource& JpegSourceFor(bool multiScan) {
    static const JpegSource baseline = MakeJpegSource(false);
    static const JpegSource progressive = MakeJpegSource(true);
    return multiScan ? progressive : baseline;
}

void RunJpegReadWrite(benchmark::State& state, bool multiScan) {
    const JpegSource& source = JpegSourceFor(multiScan);
    if (!source.SameOutput) {
        state.SkipWithError("the engine and libjpeg alone code the picture differently");
        return;
    }
    const std::string bareOutput = Folder().File("bare.jpg"), output = Folder().File("output.jpg");
    const auto reference = [&] { BareRecode(source.Path, bareOutput); };
    const auto engine = [&] {
        const DecodedJpeg decoded = ReadJpeg(source.Path);
        WriteJpeg(output, decoded.Picture, decoded.Traits);
    };
    const Pair total = RunPairs(state, reference, engine, {bareOutput, output});
    const double engineSeconds = total.Subject, bareSeconds = total.Reference;
    state.counters["ratio_to_libjpeg"] = engineSeconds / bareSeconds;
    state.counters["libjpeg_ms"] = 1000 * bareSeconds / double(state.iterations());
    state.counters["file_MB"] = double(fs::file_size(source.Path)) / 1e6;
    state.counters["megapixels"] = kJpegWidth * double(kJpegHeight) / 1e6;
}

void BM_JpegReadWrite_Baseline(benchmark::State& state) { RunJpegReadWrite(state, false); }
void BM_JpegReadWrite_Progressive(benchmark::State& state) { RunJpegReadWrite(state, true); }

// ----- WebP -----

constexpr int kWebpLosslessWidth = 1200;
constexpr int kWebpLosslessHeight = 800;
constexpr int kWebpLossyWidth = 2400;
constexpr int kWebpLossyHeight = 1600;

// The settings the engine codes a source of each kind with: lossless and exact, or lossy at the
// default quality with libwebp's other defaults.
WebPConfig BareWebpConfig(bool lossless) {
    WebPConfig config;
    WebPConfigInit(&config);
    if (lossless) {
        config.lossless = 1;
        config.exact = 1;
    } else {
        config.quality = float(kDefaultJpegQuality);
    }
    return config;
}

// One file read, decoded and encoded by libwebp alone, the file's bytes returned.
std::vector<std::uint8_t> BareWebpRecode(const std::string& source, bool lossless) {
    const RawBytes file = RawRead(source);
    int width = 0, height = 0;
    std::uint8_t* rgb = WebPDecodeRGB(file.Data.get(), file.Size, &width, &height);
    if (rgb == nullptr) throw std::runtime_error("libwebp cannot read " + source);
    const WebPConfig config = BareWebpConfig(lossless);
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = width;
    picture.height = height;
    picture.use_argb = lossless ? 1 : 0;
    WebPPictureImportRGB(&picture, rgb, 3 * width);
    WebPFree(rgb);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const bool ok = WebPEncode(&config, &picture) != 0;
    WebPPictureFree(&picture);
    std::vector<std::uint8_t> coded(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    if (!ok) throw std::runtime_error("libwebp cannot encode " + source);
    return coded;
}

// A colour the photo-like pictures never hold: the pass compares every pixel and changes none.
const RecolorSettings kWebpBenchSettings{{255, 0, 255}, {0, 255, 0}, 0, false};

struct WebpSource {
    std::string Path;
    bool SameOutput = false;
};

WebpSource MakeWebpSource(bool lossless) {
    WebpSource source;
    source.Path = Folder().File(lossless ? "source-lossless.webp" : "source-lossy.webp");
    // The source itself is coded by libwebp from a photo-like picture at the engine's settings.
    const Bitmap24 photo = lossless ? PhotoLike(kWebpLosslessWidth, kWebpLosslessHeight, 3, false)
                                    : PhotoLike(kWebpLossyWidth, kWebpLossyHeight, 4, false);
    PictureTraits traits;
    traits.Kind = PictureKind::Webp;
    traits.Webp.Lossless = lossless;
    SavePicture(source.Path, photo, traits);
    LoadedPicture loaded = LoadPicture(source.Path);
    EditPicture(loaded.Picture, kWebpBenchSettings);
    const std::vector<std::uint8_t> engine = [&] {
        const EncodedPicture encoded = EncodePicture(loaded.Picture, loaded.Traits);
        return std::vector<std::uint8_t>(encoded.Body.begin(), encoded.Body.end());
    }();
    source.SameOutput = loaded.Traits.Webp.Lossless == lossless && engine == BareWebpRecode(source.Path, lossless);
    return source;
}

void RunWebpRecode(benchmark::State& state, bool lossless) {
    static const WebpSource losslessSource = MakeWebpSource(true);
    static const WebpSource lossySource = MakeWebpSource(false);
    const WebpSource& source = lossless ? losslessSource : lossySource;
    if (!source.SameOutput) {
        state.SkipWithError("the engine and libwebp alone code the picture differently");
        return;
    }
    const auto reference = [&] { benchmark::DoNotOptimize(BareWebpRecode(source.Path, lossless)); };
    const auto engine = [&] {
        LoadedPicture loaded = LoadPicture(source.Path);
        EditPicture(loaded.Picture, kWebpBenchSettings);
        const EncodedPicture encoded = EncodePicture(loaded.Picture, loaded.Traits);
        benchmark::DoNotOptimize(encoded.Body.data());
    };
    TimePair(reference, engine);  // warms both: the library's tables, the page cache
    const Pair total = RunPairs(state, reference, engine, {});
    state.counters["ratio_to_libwebp"] = total.Subject / total.Reference;
    state.counters["libwebp_ms"] = 1000 * total.Reference / double(state.iterations());
    state.counters["file_MB"] = double(fs::file_size(source.Path)) / 1e6;
    state.counters["megapixels"] = lossless ? kWebpLosslessWidth * double(kWebpLosslessHeight) / 1e6
                                            : kWebpLossyWidth * double(kWebpLossyHeight) / 1e6;
}

void BM_WebpRecode_Lossless(benchmark::State& state) { RunWebpRecode(state, true); }
void BM_WebpRecode_Lossy(benchmark::State& state) { RunWebpRecode(state, false); }

// ----- TIFF -----

constexpr int kTiffWidth = 2000;
constexpr int kTiffHeight = 1500;
constexpr int kTiffPages = 3;

// A TIFF file growing in memory, as libtiff's client procedures see it.
struct TiffMemory {
    std::vector<std::uint8_t> Bytes;
    std::uint64_t Position = 0;
};
tmsize_t TiffMemoryRead(thandle_t h, void* buffer, tmsize_t size) {
    auto& m = *static_cast<TiffMemory*>(h);
    const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(size), m.Bytes.size() - std::min<std::uint64_t>(m.Position, m.Bytes.size()));
    std::memcpy(buffer, m.Bytes.data() + m.Position, n);
    m.Position += n;
    return tmsize_t(n);
}
tmsize_t TiffMemoryWrite(thandle_t h, void* buffer, tmsize_t size) {
    auto& m = *static_cast<TiffMemory*>(h);
    if (m.Position + std::uint64_t(size) > m.Bytes.size()) m.Bytes.resize(m.Position + std::uint64_t(size));
    std::memcpy(m.Bytes.data() + m.Position, buffer, std::size_t(size));
    m.Position += std::uint64_t(size);
    return size;
}
toff_t TiffMemorySeek(thandle_t h, toff_t offset, int whence) {
    auto& m = *static_cast<TiffMemory*>(h);
    m.Position = (whence == SEEK_CUR ? m.Position : whence == SEEK_END ? m.Bytes.size() : 0) + offset;
    return m.Position;
}
int TiffMemoryClose(thandle_t) { return 0; }
toff_t TiffMemorySize(thandle_t h) { return static_cast<TiffMemory*>(h)->Bytes.size(); }
int TiffNoMap(thandle_t, void**, toff_t*) { return 0; }
int TiffMemoryMap(thandle_t h, void** base, toff_t* size) {
    auto& m = *static_cast<TiffMemory*>(h);
    *base = m.Bytes.data();
    *size = m.Bytes.size();
    return 1;
}
void TiffNoUnmap(thandle_t, void*, toff_t) {}

// Every page of one file read, decoded and encoded again by libtiff alone, in memory: the same
// tags for layout, compression, predictor and rows per strip, strip by strip.
std::vector<std::uint8_t> BareTiffRecode(const std::string& source) {
    const RawBytes file = RawRead(source);
    TiffMemory input{std::vector<std::uint8_t>(file.Data.get(), file.Data.get() + file.Size), 0};
    TIFF* in = TIFFClientOpen("in", "r", &input, TiffMemoryRead, TiffMemoryWrite, TiffMemorySeek, TiffMemoryClose,
                              TiffMemorySize, TiffMemoryMap, TiffNoUnmap);
    if (in == nullptr) throw std::runtime_error("libtiff cannot read " + source);
    TiffMemory output;
    TIFF* out = TIFFClientOpen("out", "w", &output, TiffMemoryRead, TiffMemoryWrite, TiffMemorySeek,
                               TiffMemoryClose, TiffMemorySize, TiffNoMap, TiffNoUnmap);
    std::vector<std::uint8_t> strip;
    do {
        std::uint32_t width = 0, height = 0, rows = 0;
        std::uint16_t bits = 0, samples = 0, compression = 0, predictor = 1, photometric = 0;
        TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rows);
        TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(in, TIFFTAG_PREDICTOR, &predictor);
        TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(out, TIFFTAG_PREDICTOR, predictor);
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rows);
        strip.resize(std::size_t(TIFFStripSize(in)));
        for (std::uint32_t s = 0; s < TIFFNumberOfStrips(in); ++s) {
            const tmsize_t got = TIFFReadEncodedStrip(in, s, strip.data(), tmsize_t(strip.size()));
            if (got < 0 || TIFFWriteEncodedStrip(out, s, strip.data(), got) < 0)
                throw std::runtime_error("libtiff cannot recode " + source);
        }
        TIFFWriteDirectory(out);
    } while (TIFFReadDirectory(in));
    TIFFClose(in);
    TIFFClose(out);
    return std::move(output.Bytes);
}

struct TiffSource {
    std::string Path;
    std::size_t EngineBytes = 0, BareBytes = 0;
};

TiffSource MakeTiffSource() {
    TiffSource source;
    source.Path = Folder().File("source.tif");
    // The pages are coded by the engine itself from photo-like pictures: RGB, LZW, predictor 2.
    PictureTraits traits;
    traits.Kind = PictureKind::Tiff;
    TiffPage page;
    page.Compression = COMPRESSION_LZW;
    page.Predictor = PREDICTOR_HORIZONTAL;
    page.RowsPerStrip = 16;
    traits.Tiff.Pages.assign(kTiffPages, page);
    Image pages{RgbRasterOf(PhotoLike(kTiffWidth, kTiffHeight, 5, false))};
    for (int i = 1; i < kTiffPages; ++i) pages.LaterFrames.push_back(RgbRasterOf(PhotoLike(kTiffWidth, kTiffHeight, 5 + std::uint32_t(i), false)));
    SavePicture(source.Path, pages, traits);
    LoadedPicture loaded = LoadPicture(source.Path);
    EditPicture(loaded.Picture, kWebpBenchSettings);
    source.EngineBytes = EncodePicture(loaded.Picture, loaded.Traits).Body.size();
    source.BareBytes = BareTiffRecode(source.Path).size();
    return source;
}

void BM_TiffRecode_Lzw(benchmark::State& state) {
    static const TiffSource source = MakeTiffSource();
    // The same pixels coded the same way give files of the same size, but for the tags.
    if (source.EngineBytes > source.BareBytes + 4096 || source.BareBytes > source.EngineBytes + 4096) {
        state.SkipWithError("the engine and libtiff alone code the pages differently");
        return;
    }
    const auto reference = [&] { benchmark::DoNotOptimize(BareTiffRecode(source.Path)); };
    const auto engine = [&] {
        LoadedPicture loaded = LoadPicture(source.Path);
        EditPicture(loaded.Picture, kWebpBenchSettings);
        const EncodedPicture encoded = EncodePicture(loaded.Picture, loaded.Traits);
        benchmark::DoNotOptimize(encoded.Body.data());
    };
    TimePair(reference, engine);
    const Pair total = RunPairs(state, reference, engine, {});
    state.counters["ratio_to_libtiff"] = total.Subject / total.Reference;
    state.counters["libtiff_ms"] = 1000 * total.Reference / double(state.iterations());
    state.counters["file_MB"] = double(fs::file_size(source.Path)) / 1e6;
    state.counters["megapixels"] = kTiffPages * kTiffWidth * double(kTiffHeight) / 1e6;
}

// Longer than the default minimum time: one iteration takes a good part of a second.
BENCHMARK(BM_BmpLoadSave)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegReadWrite_Baseline)->UseManualTime()->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegReadWrite_Progressive)->UseManualTime()->MinTime(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebpRecode_Lossless)->UseManualTime()->MinTime(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebpRecode_Lossy)->UseManualTime()->MinTime(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffRecode_Lzw)->UseManualTime()->MinTime(5)->Unit(benchmark::kMillisecond);

// ----- Tools for scripts/measure.sh -----

// The JPEG batch: 16 photo-like 8-megapixel files, every fourth one progressive. The BMP batch:
// 8 photo-like 12-megapixel 24-bit files.
constexpr int kBatchJpegs = 16;
constexpr int kBatchJpegWidth = 3264;
constexpr int kBatchJpegHeight = 2448;
constexpr int kBatchBmps = 8;
constexpr int kBatchBmpWidth = 4000;
constexpr int kBatchBmpHeight = 3000;
constexpr int kBatchGifs = 8;
constexpr int kBatchGifWidth = 480;
constexpr int kBatchGifHeight = 360;
constexpr int kBatchGifFrames = 60;
// The PNG batch: 8 screenshots of 1920 x 1080 and 40 anti-aliased RGBA icons of 256 x 256. The
// WebP batches: 6 photo-like pictures of 1600 x 1200 each, lossless and lossy.
constexpr int kBatchShots = 8;
constexpr int kBatchIcons = 40;
constexpr int kBatchWebps = 6;
constexpr int kBatchWebpWidth = 1600;
constexpr int kBatchWebpHeight = 1200;

// A desktop screenshot: flat panels and bars, buttons, and lines of anti-aliased text in a few
// colours, one of them the batch's FROM (120, 140, 110).
Bitmap24 Screenshot(std::uint32_t seed) {
    constexpr int width = 1920, height = 1080;
    Bitmap24 picture = Bitmap24::Uninitialized(width, height);
    const ColorRGB panels[] = {{246, 246, 246}, {232, 236, 240}, {255, 255, 255}, {40, 44, 52}};
    const ColorRGB inks[] = {{30, 30, 30}, {120, 140, 110}, {20, 90, 200}, {200, 60, 40}};
    std::uint32_t random = 99991u * seed + 7u;
    const auto next = [&] { return random = random * 1664525u + 1013904223u; };
    // Columns of panels, a title bar across the top.
    int edges[6] = {0, 260, 300 + int(seed % 7) * 20, 1300, 1640, width};
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture.Row(y);
        for (int panel = 0; panel < 5; ++panel) {
            const ColorRGB c = y < 36 ? ColorRGB{60, 64, 72} : panels[(panel + int(seed)) % 4];
            for (int x = edges[panel]; x < edges[panel + 1]; ++x) {
                row[3 * x] = c.Blue;
                row[3 * x + 1] = c.Green;
                row[3 * x + 2] = c.Red;
            }
        }
    }
    // Text: lines of words made of glyph cells 8 x 14, strokes with soft edges.
    for (int line = 0; line < 60; ++line) {
        const int top = 50 + line * 17;
        if (top + 14 >= height) break;
        const ColorRGB ink = inks[next() % 4];
        int x = 310 + int(next() % 40);
        const int end = 1280 - int(next() % 300);
        while (x + 8 < end) {
            const int letters = 2 + int(next() % 8);
            for (int l = 0; l < letters && x + 8 < end; ++l, x += 8) {
                const std::uint32_t shape = next();
                for (int gy = 2; gy < 12; ++gy) {
                    std::uint8_t* row = picture.Row(top + gy);
                    for (int gx = 1; gx < 7; ++gx) {
                        const bool stem = (shape >> (gx + (gy > 6 ? 6 : 0))) & 1;
                        const int cover = stem ? 255 : ((shape >> (gx + gy)) & 3) * 40;
                        if (cover == 0) continue;
                        std::uint8_t* p = row + 3 * (x + gx);
                        const auto mix = [&](int v, int back) { return std::uint8_t((cover * v + (255 - cover) * back) / 255); };
                        p[0] = mix(ink.Blue, p[0]);
                        p[1] = mix(ink.Green, p[1]);
                        p[2] = mix(ink.Red, p[2]);
                    }
                }
            }
            x += 6;
        }
    }
    return picture;
}

// An icon: a round shape with a soft rim on a transparent ground, shaded from top to bottom, with
// a disc of the batch's FROM colour inside.
Raster Icon(std::uint32_t seed) {
    constexpr int size = 256;
    Raster icon = Raster::Uninitialized(PixelLayout::Rgba, 8, size, size);
    const double cx = 128 + seed % 9, cy = 124 + seed % 5, radius = 100 + seed % 20, inner = 40 + seed % 15;
    for (int y = 0; y < size; ++y) {
        std::uint8_t* p = icon.Row(y);
        for (int x = 0; x < size; ++x, p += 4) {
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            const double cover = std::clamp(radius - d + 0.5, 0.0, 1.0), core = std::clamp(inner - d + 0.5, 0.0, 1.0);
            const double shade = 1.0 - 0.4 * y / size;
            const auto c = [&](double base, double from) { return std::uint8_t(std::lround((1 - core) * base * shade + core * from)); };
            p[0] = c(40 + 5.0 * (seed % 30), 120);
            p[1] = c(90 + 3.0 * (seed % 40), 140);
            p[2] = c(200 - 2.0 * (seed % 50), 110);
            p[3] = std::uint8_t(std::lround(255 * cover));
            if (p[3] == 0) p[0] = p[1] = p[2] = 0;
        }
    }
    return icon;
}

// An animated GIF of photo-like frames in 64 colours (two bits a channel), a global table, a
// frame delay and a loop count: what an animated banner or sticker holds.
void WriteAnimatedGif(const std::string& path, std::uint32_t seed) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    if (gif == nullptr) throw std::runtime_error("cannot write " + path);
    EGifSetGifVersion(gif, true);
    GifColorType colours[64];
    for (int i = 0; i < 64; ++i)
        colours[i] = {GifByteType(85 * (i >> 4)), GifByteType(85 * ((i >> 2) & 3)), GifByteType(85 * (i & 3))};
    ColorMapObject* map = GifMakeMapObject(64, colours);
    bool ok = EGifPutScreenDesc(gif, kBatchGifWidth, kBatchGifHeight, 6, 0, map) == GIF_OK;
    const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, loop[] = {1, 0, 0};
    ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif, sizeof app, app) == GIF_OK && EGifPutExtensionBlock(gif, sizeof loop, loop) == GIF_OK &&
         EGifPutExtensionTrailer(gif) == GIF_OK;
    const Bitmap24 photo = PhotoLike(kBatchGifWidth + kBatchGifFrames, kBatchGifHeight, seed, false);
    std::vector<GifPixelType> row(kBatchGifWidth);
    for (int f = 0; f < kBatchGifFrames && ok; ++f) {
        GraphicsControlBlock control{DISPOSE_DO_NOT, false, 4, NO_TRANSPARENT_COLOR};
        GifByteType bytes[4];
        EGifGCBToExtension(&control, bytes);
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, bytes) == GIF_OK &&
             EGifPutImageDesc(gif, 0, 0, kBatchGifWidth, kBatchGifHeight, false, nullptr) == GIF_OK;
        for (int y = 0; y < kBatchGifHeight && ok; ++y) {
            for (int x = 0; x < kBatchGifWidth; ++x) {
                const ColorRGB c = photo.Pixel(x + f, y);  // each frame pans one pixel
                row[std::size_t(x)] = GifPixelType(((c.Red >> 6) << 4) | ((c.Green >> 6) << 2) | (c.Blue >> 6));
            }
            ok = EGifPutLine(gif, row.data(), kBatchGifWidth) == GIF_OK;
        }
    }
    GifFreeMapObject(map);
    if (EGifCloseFile(gif, &error) != GIF_OK || !ok) throw std::runtime_error("cannot write " + path);
}

std::string MeasureFolder() {
    const char* folder = std::getenv("VANTREL_MEASURE_DIR");
    return folder ? folder : "";
}

void Tool_MakeFiles(benchmark::State& state) {
    const fs::path root = MeasureFolder();
    fs::create_directories(root / "jpeg");
    fs::create_directories(root / "bmp");
    fs::create_directories(root / "gif");
    fs::create_directories(root / "png");
    fs::create_directories(root / "webpll");
    fs::create_directories(root / "webplossy");
    std::ofstream sizes(root / "sizes.txt");
    for (auto _ : state) {
        char name[32];
        for (int i = 0; i < kBatchJpegs; ++i) {
            std::snprintf(name, sizeof name, "photo%02d.jpg", i);
            const std::string path = (root / "jpeg" / name).string();
            WriteJpeg(path, PhotoLike(kBatchJpegWidth, kBatchJpegHeight, std::uint32_t(10 + i), false), i % 4 == 3);
            sizes << path << ' ' << kBatchJpegWidth << ' ' << kBatchJpegHeight << ' ' << fs::file_size(path) << '\n';
        }
        PictureTraits traits;
        traits.Kind = PictureKind::Bmp;
        for (int i = 0; i < kBatchBmps; ++i) {
            std::snprintf(name, sizeof name, "scan%02d.bmp", i);
            const std::string path = (root / "bmp" / name).string();
            SavePicture(path, PhotoLike(kBatchBmpWidth, kBatchBmpHeight, std::uint32_t(40 + i), true), traits);
            sizes << path << ' ' << kBatchBmpWidth << ' ' << kBatchBmpHeight << ' ' << fs::file_size(path) << '\n';
        }
        for (int i = 0; i < kBatchGifs; ++i) {
            std::snprintf(name, sizeof name, "anim%02d.gif", i);
            WriteAnimatedGif((root / "gif" / name).string(), std::uint32_t(70 + i));
        }
        // Sizes with a fifth column: the bytes a pixel takes decoded, when not 3.
        traits.Kind = PictureKind::Png;
        for (int i = 0; i < kBatchShots; ++i) {
            std::snprintf(name, sizeof name, "shot%02d.png", i);
            const std::string path = (root / "png" / name).string();
            traits.Png.ColorType = 2;
            SavePicture(path, Screenshot(std::uint32_t(i)), traits);
            sizes << path << " 1920 1080 " << fs::file_size(path) << " 3\n";
        }
        for (int i = 0; i < kBatchIcons; ++i) {
            std::snprintf(name, sizeof name, "icon%02d.png", i);
            const std::string path = (root / "png" / name).string();
            traits.Png.ColorType = 6;
            SavePicture(path, Image(Icon(std::uint32_t(i))), traits);
            sizes << path << " 256 256 " << fs::file_size(path) << " 4\n";
        }
        traits.Kind = PictureKind::Webp;
        for (const bool lossless : {true, false}) {
            traits.Webp.Lossless = lossless;
            for (int i = 0; i < kBatchWebps; ++i) {
                std::snprintf(name, sizeof name, "photo%02d.webp", i);
                const std::string path = (root / (lossless ? "webpll" : "webplossy") / name).string();
                SavePicture(path, PhotoLike(kBatchWebpWidth, kBatchWebpHeight, std::uint32_t(90 + i), false), traits);
                sizes << path << ' ' << kBatchWebpWidth << ' ' << kBatchWebpHeight << ' ' << fs::file_size(path) << '\n';
            }
        }
    }
}

void Tool_BareCodec(benchmark::State& state) {
    const fs::path folder = fs::path(MeasureFolder()) / "jpeg";
    std::vector<fs::path> sources;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind("photo", 0) == 0) sources.push_back(entry.path());
    }
    std::sort(sources.begin(), sources.end());
    for (auto _ : state)
        for (const fs::path& source : sources)
            BareRecode(source.string(), (source.parent_path() / ("bare_" + source.filename().string())).string());
    state.counters["files"] = double(sources.size());
}

// The sources of one batch folder (files whose names start with `prefix`), in name order.
std::vector<fs::path> BatchSources(const std::string& folder, const std::string& prefix) {
    std::vector<fs::path> sources;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(MeasureFolder()) / folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind(prefix, 0) == 0) sources.push_back(entry.path());
    }
    std::sort(sources.begin(), sources.end());
    return sources;
}

void Tool_BareWebp(benchmark::State& state) {
    const bool lossless = state.range(0) != 0;
    const std::vector<fs::path> sources = BatchSources(lossless ? "webpll" : "webplossy", "photo");
    for (auto _ : state)
        for (const fs::path& source : sources) {
            const std::vector<std::uint8_t> coded = BareWebpRecode(source.string(), lossless);
            RawWrite((source.parent_path() / ("bare_" + source.filename().string())).string(), coded.data(), coded.size());
        }
    state.counters["files"] = double(sources.size());
}

// ----- PNG: libspng decoding, libdeflate coding -----

void PutBig32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t size) {
    PutBig32(out, std::uint32_t(size));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    PutBig32(out, libdeflate_crc32(0, out.data() + start, size + 4));
}

// One 8-bit RGB or RGBA PNG file read and decoded by libspng, its rows filtered (each row the filter
// whose bytes, read as signed numbers, sum least) and compressed by libdeflate in one call at level
// 6 with a compressor kept from file to file, and written with its header: the floor of a PNG
// batch. (The batch's pictures have no chunks to carry.)
void BarePngRecode(const std::string& source, const std::string& target, libdeflate_compressor* compressor) {
    const RawBytes file = RawRead(source);
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, file.Data.get(), file.Size);
    spng_ihdr ihdr{};
    std::size_t size = 0;
    if (spng_get_ihdr(ctx, &ihdr) != 0 || ihdr.bit_depth != 8 || (ihdr.color_type != 2 && ihdr.color_type != 6) ||
        spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) != 0) {
        spng_ctx_free(ctx);
        throw std::runtime_error("the PNG floor takes 8-bit RGB or RGBA files: " + source);
    }
    std::vector<std::uint8_t> pixels(size);
    const int status = spng_decode_image(ctx, pixels.data(), size, SPNG_FMT_PNG, 0);
    spng_ctx_free(ctx);
    if (status != 0) throw std::runtime_error("libspng cannot read " + source);
    const std::size_t bpp = ihdr.color_type == 6 ? 4 : 3, n = bpp * ihdr.width, rows = ihdr.height;
    std::vector<std::uint8_t> filtered(rows * (n + 1)), trial(5 * n);
    const std::vector<std::uint8_t> zeros(n, 0);
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* row = pixels.data() + y * n;
        const std::uint8_t* up = y == 0 ? zeros.data() : row - n;
        std::uint64_t costs[5] = {};
        for (std::size_t i = 0; i < n; ++i) {
            const int a = i >= bpp ? row[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            const std::uint8_t v[5] = {row[i], std::uint8_t(row[i] - a), std::uint8_t(row[i] - b),
                                       std::uint8_t(row[i] - ((a + b) >> 1)), std::uint8_t(row[i] - paeth)};
            for (int f = 0; f < 5; ++f) {
                trial[std::size_t(f) * n + i] = v[f];
                costs[f] += v[f] < 128 ? v[f] : 256 - v[f];
            }
        }
        const auto best = std::size_t(std::min_element(costs, costs + 5) - costs);
        filtered[y * (n + 1)] = std::uint8_t(best);
        std::memcpy(filtered.data() + y * (n + 1) + 1, trial.data() + best * n, n);
    }
    std::vector<std::uint8_t> packed(libdeflate_zlib_compress_bound(compressor, filtered.size()));
    packed.resize(libdeflate_zlib_compress(compressor, filtered.data(), filtered.size(), packed.data(), packed.size()));
    std::vector<std::uint8_t> out = {137, 80, 78, 71, 13, 10, 26, 10};
    std::uint8_t header[13] = {};
    for (int i = 0; i < 4; ++i) {
        header[i] = std::uint8_t(ihdr.width >> (24 - 8 * i));
        header[4 + i] = std::uint8_t(ihdr.height >> (24 - 8 * i));
    }
    header[8] = 8;
    header[9] = ihdr.color_type;
    PutChunk(out, "IHDR", header, sizeof header);
    PutChunk(out, "IDAT", packed.data(), packed.size());
    PutChunk(out, "IEND", nullptr, 0);
    RawWrite(target, out.data(), out.size());
}

void Tool_BarePng(benchmark::State& state) {
    const std::vector<fs::path> sources = BatchSources("png", "");
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(libdeflate_alloc_compressor(6),
                                                                                         libdeflate_free_compressor);
    for (auto _ : state)
        for (const fs::path& source : sources) {
            if (source.filename().string().rfind("bare_", 0) == 0 || source.filename().string().rfind("edited_", 0) == 0)
                continue;
            BarePngRecode(source.string(), (source.parent_path() / ("bare_" + source.filename().string())).string(),
                          compressor.get());
        }
    state.counters["files"] = double(sources.size());
}

[[maybe_unused]] const bool toolsRegistered = [] {
    if (MeasureFolder().empty()) return false;
    benchmark::RegisterBenchmark("Tool_MakeFiles", Tool_MakeFiles)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Tool_BareCodec", Tool_BareCodec)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Tool_BareWebp", Tool_BareWebp)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Tool_BarePng", Tool_BarePng)->Iterations(1)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
}  // namespace vantrel
