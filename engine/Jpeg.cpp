#include "Jpeg.h"

// libjpeg is C and reports fatal errors by calling the error manager's error_exit, which must not
// return. Here it long-jumps back to RunTrapped(), the only function that calls setjmp (one
// instance for decoding, one for encoding). Every libjpeg call that can fail is made inside one of
// the "steps" that RunTrapped() runs; the steps and libjpeg hold only plain C data, so the jump
// skips no destructor, and nothing called back from libjpeg throws. The engine's Error is thrown
// only once RunTrapped() has returned to ordinary C++ code. The library's structures live in job objects
// whose destructors always call jpeg_destroy_*, whichever way the work ended.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <type_traits>

#include <jpeglib.h>
#include <jerror.h>

#include "Error.h"
#include "Exif.h"
#include "FileIo.h"
#include "Icc.h"
#include "Memory.h"

namespace vantrel {

namespace {

// The message codes users see in "JPEG error #<code>" are those of the IJG library. libjpeg-turbo
// built with the version 6 interface numbers its messages the same way; a library that did not
// would turn every code in the messages into a different one, so refuse to build against it.
static_assert(JPEG_LIB_VERSION == 62, "message codes differ from the IJG numbering");
static_assert(JERR_CONVERSION_NOTIMPL == 27 && JERR_INPUT_EMPTY == 42 && JERR_NO_IMAGE == 51 &&
                  JERR_NO_SOI == 53,
              "message codes differ from the IJG numbering");

std::atomic<bool> reduceColorsTo236{false};

constexpr int kReducedColors = 236;  // colours of the 8-bit screen palette left to a picture
constexpr JDIMENSION kRowsPerCall = 16;
// The most scans a file may be coded in. A progressive file has ten or so; each scan may cost a
// pass over the whole picture, so a small file repeating a scan thousands of times would hold a
// core for minutes. libjpeg-turbo's own tools stop at the same number.
constexpr int kMaxScans = 500;
// Each scan walks every block of the components it covers, even when it holds no data, so a large
// picture costs far more per scan than a small one: the blocks all scans cover together are
// bounded too, at this many full scans (three components, none subsampled) of the largest
// picture allowed. A progressive photo covers its blocks five times or so; 32 full scans of the
// largest picture take a second or two.
constexpr std::uint64_t kFullScansAllowed = 32;

// The most blocks the scans of a picture of up to `maxPixels` pixels may cover together.
std::uint64_t ScanBlocksAllowed(std::uint64_t maxPixels) {
    const std::uint64_t blocks = maxPixels / DCTSIZE2 + 1;  // of one component, rounded up
    constexpr std::uint64_t perBlock = 3 * kFullScansAllowed;
    return blocks > std::numeric_limits<std::uint64_t>::max() / perBlock ? std::numeric_limits<std::uint64_t>::max()
                                                                          : blocks * perBlock;
}

// ----- Fatal errors and warnings -----

struct ErrorTrap {
    jpeg_error_mgr pub;  // first, so that the library's pointer to it is a pointer to the trap
    std::jmp_buf jump;
    // The library's text for its first warning (damaged or missing data it made up for), or empty.
    char firstWarning[JMSG_LENGTH_MAX];
};

ErrorTrap& TrapOf(j_common_ptr info) { return *reinterpret_cast<ErrorTrap*>(info->err); }

[[noreturn]] void LeaveOnFatalError(j_common_ptr info) { std::longjmp(TrapOf(info).jump, 1); }

// Warnings (level -1) are counted and the first one's text kept; trace messages are dropped.
// Nothing is printed: the caller decides what to tell.
void NoteMessage(j_common_ptr info, int level) {
    if (level >= 0) return;
    ErrorTrap& trap = TrapOf(info);
    if (trap.pub.num_warnings++ == 0) (*trap.pub.format_message)(info, trap.firstWarning);
}
void IgnoreOutput(j_common_ptr) {}

void InstallTrap(ErrorTrap& trap) {
    jpeg_std_error(&trap.pub);
    trap.pub.error_exit = LeaveOnFatalError;
    trap.pub.emit_message = NoteMessage;
    trap.pub.output_message = IgnoreOutput;
    trap.firstWarning[0] = '\0';
}

// Runs `step` on `job`; false when libjpeg gave up with a fatal error, whose code is then in
// job.trap.pub.msg_code. The job lives in the caller's frame and nothing here changes after setjmp.
template <class Job>
[[gnu::noinline]] bool RunTrapped(Job& job, void (*step)(Job&)) {
    if (setjmp(job.trap.jump) != 0) return false;
    step(job);
    return true;
}

// Fails with the library's error code and its own explanation ("Not a JPEG file: starts with 0x89
// 0x50"), as the library would have reported `code` with the parameters in its error manager.
template <class Job>
[[noreturn]] void Fail(Job& job, int code) {
    job.trap.pub.msg_code = code;
    char explanation[JMSG_LENGTH_MAX];
    (*job.trap.pub.format_message)(reinterpret_cast<j_common_ptr>(&job.info), explanation);
    ThrowJpegError(code, explanation);
}

// Why work was stopped from a progress monitor (or a step of its own) rather than by the library.
enum class Stop { None, TooManyScans, ScansTooCostly, Cancelled };

// Runs `step` on `job`; a stop that the job's progress monitor or the step itself made fails in
// its own words, a fatal error of the library with the library's code.
template <class Job>
void Run(Job& job, void (*step)(Job&)) {
    const bool done = RunTrapped(job, step);
    switch (job.stop) {
        case Stop::TooManyScans:
            throw Error("The JPEG file is coded in more than " + std::to_string(kMaxScans) +
                        " scans, more than any picture needs");
        case Stop::ScansTooCostly: throw Error("The JPEG file is coded in more scans than a picture of its size needs");
        case Stop::Cancelled: CancelWatch::Throw();
        case Stop::None: break;
    }
    if (!done) Fail(job, job.trap.pub.msg_code);
}

// Ends the step under way, as a fatal error would, for the reason `why`. Only for the library's
// callbacks and for steps whose frames hold plain C data.
template <class Job>
[[noreturn]] void StopWork(Job& job, Stop why) {
    job.stop = why;
    std::longjmp(job.trap.jump, 1);
}

// A progress monitor for work that only the cancel watch stops. The library calls it at every
// row group it is given or codes, in every pass; `client_data` of the library's structure points
// to the job.
template <class Job>
void WatchCancel(j_common_ptr common) {
    Job& job = *static_cast<Job*>(common->client_data);
    if (Expired(job.cancel)) StopWork(job, Stop::Cancelled);
}

// ----- Decoding -----

// How the library's output samples become blue, green, red pixels.
enum class Output {
    Gray,          // one colour-map index per pixel into 236 gray levels
    Color,         // blue, green, red straight from the library
    ReducedColor,  // one colour-map index per pixel into at most 236 colours
    Cmyk,          // cyan, magenta, yellow, black, converted here
};

// The scans a decode has begun and the blocks they cover.
struct ScanCount {
    std::uint64_t blocksAllowed = 0;  // see ScanBlocksAllowed()
    std::uint64_t blocks = 0;         // covered by the scans begun so far
    int scans = 0;                    // begun so far
};

// Counts the scan under way when it is a new one: why the decode must stop before it, if it must.
Stop CountScan(ScanCount& count, const jpeg_decompress_struct& info) {
    if (info.input_scan_number == count.scans) return Stop::None;
    // A scan has begun and nothing of it is decoded yet; the library has laid out its MCUs: a row
    // of them across the picture (or across its one component), each of blocks_in_MCU blocks. At
    // most 8192 x 8192 x 10 blocks; no overflow.
    count.scans = info.input_scan_number;
    if (count.scans > kMaxScans) return Stop::TooManyScans;
    count.blocks += std::uint64_t(info.MCUs_per_row) * info.MCU_rows_in_scan * unsigned(info.blocks_in_MCU);
    return count.blocks > count.blocksAllowed ? Stop::ScansTooCostly : Stop::None;
}

struct DecodeJob {
    DecodeJob() {
        InstallTrap(trap);
        info.err = &trap.pub;
        info.client_data = this;  // kept by jpeg_create_decompress, for the progress monitor
    }
    ~DecodeJob() { jpeg_destroy_decompress(&info); }  // harmless before jpeg_create_decompress
    DecodeJob(const DecodeJob&) = delete;
    DecodeJob& operator=(const DecodeJob&) = delete;

    jpeg_decompress_struct info{};
    ErrorTrap trap{};
    const std::uint8_t* data = nullptr;
    unsigned long size = 0;
    bool multiScan = false;
    Output output = Output::Color;
    std::uint8_t* topRow = nullptr;  // the picture's rows
    std::ptrdiff_t rowStep = 0;
    jpeg_progress_mgr progress{};
    CancelWatch* cancel = nullptr;
    Stop stop = Stop::None;
    ScanCount scans;
};

// Called by the library at the start of every scan and every row of blocks it decodes: stops the
// decode, the same way as a fatal error, before a scan begins that takes the file past the scans
// or the blocks covered any picture needs, or once the run is being cancelled.
template <class Job>
void WatchDecoding(j_common_ptr common) {
    Job& job = *static_cast<Job*>(common->client_data);
    if (const Stop why = CountScan(job.scans, job.info); why != Stop::None) StopWork(job, why);
    if (Expired(job.cancel)) StopWork(job, Stop::Cancelled);
}

void ReadHeader(DecodeJob& job) {
    jpeg_create_decompress(&job.info);
    job.progress.progress_monitor = WatchDecoding<DecodeJob>;
    job.info.progress = &job.progress;
    jpeg_mem_src(&job.info, job.data, job.size);  // refuses empty input with JERR_INPUT_EMPTY
    // Application markers and comments are kept whole, to be carried into the written file. The
    // library still reads the JFIF and Adobe markers it knows from the kept copies.
    jpeg_save_markers(&job.info, JPEG_COM, 0xFFFF);
    for (int n = 0; n < 16; ++n) jpeg_save_markers(&job.info, JPEG_APP0 + n, 0xFFFF);
    jpeg_read_header(&job.info, TRUE);
    job.multiScan = jpeg_has_multiple_scans(&job.info);
}

void ComputeOutputSize(DecodeJob& job) { jpeg_calc_output_dimensions(&job.info); }

// Colour-map indices at the start of `row` become pixels in place, from the right so that no index
// is overwritten before it is read.
void ExpandGray(std::uint8_t* row, JDIMENSION width, const JSAMPARRAY map) {
    for (JDIMENSION x = width; x-- > 0;) {
        const std::uint8_t level = map[0][row[x]];
        row[3 * std::size_t(x)] = level;
        row[3 * std::size_t(x) + 1] = level;
        row[3 * std::size_t(x) + 2] = level;
    }
}

void ExpandColors(std::uint8_t* row, JDIMENSION width, const JSAMPARRAY map) {
    for (JDIMENSION x = width; x-- > 0;) {
        const unsigned index = row[x];
        row[3 * std::size_t(x)] = map[2][index];
        row[3 * std::size_t(x) + 1] = map[1][index];
        row[3 * std::size_t(x) + 2] = map[0][index];
    }
}

// Ink to light: a channel is the share of light that neither its own ink nor the black lets through.
// Four-component files store every sample inverted (255 is no ink): Adobe's programs write them so,
// nearly every other program copies them, and common readers take them so whether or not Adobe's
// marker says it.
void ConvertCmyk(const std::uint8_t* cmyk, std::uint8_t* bgr, JDIMENSION width) {
    for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
        const unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        bgr[0] = std::uint8_t((y * k + 127) / 255);
        bgr[1] = std::uint8_t((m * k + 127) / 255);
        bgr[2] = std::uint8_t((c * k + 127) / 255);
    }
}

void DecodeRows(DecodeJob& job) {
    jpeg_decompress_struct& info = job.info;
    jpeg_start_decompress(&info);
    const JDIMENSION width = info.output_width;
    // Four samples a pixel do not fit the picture's rows: they go through rows from the library's
    // own pool, which jpeg_destroy_decompress frees.
    JSAMPARRAY cmykRows = nullptr;
    if (job.output == Output::Cmyk)
        cmykRows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, width * 4,
                                             kRowsPerCall);
    JSAMPROW rows[kRowsPerCall];
    while (info.output_scanline < info.output_height) {
        const JDIMENSION first = info.output_scanline;
        const JDIMENSION wanted = std::min(kRowsPerCall, info.output_height - first);
        for (JDIMENSION i = 0; i < wanted; ++i)
            rows[i] = job.output == Output::Cmyk ? cmykRows[i]
                                                 : job.topRow + std::ptrdiff_t(first + i) * job.rowStep;
        const JDIMENSION got = jpeg_read_scanlines(&info, rows, wanted);
        if (got == 0) {
            // Cannot happen with the data in memory (the library fills in what is missing); should
            // it all the same, the rows not decoded are black rather than whatever memory held.
            for (JDIMENSION y = first; y < info.output_height; ++y)
                std::fill_n(job.topRow + std::ptrdiff_t(y) * job.rowStep, 3 * std::size_t(width), std::uint8_t(0));
            break;
        }
        for (JDIMENSION i = 0; i < got; ++i) {
            std::uint8_t* row = job.topRow + std::ptrdiff_t(first + i) * job.rowStep;
            switch (job.output) {
                case Output::Gray: ExpandGray(row, width, info.colormap); break;
                case Output::ReducedColor: ExpandColors(row, width, info.colormap); break;
                case Output::Cmyk: ConvertCmyk(cmykRows[i], row, width); break;
                case Output::Color: break;
            }
        }
    }
    jpeg_finish_decompress(&info);
}

void QuantizeTo236(jpeg_decompress_struct& info) {
    info.quantize_colors = TRUE;
    info.desired_number_of_colors = kReducedColors;
    info.dither_mode = JDITHER_FS;
}

// ----- Encoding -----

// The output goes to a buffer that the job owns rather than through jpeg_mem_dest, whose buffer
// is left dangling (and its replacement leaked) when a fatal error strikes after it has grown.
// `destination` comes first, so the library's destination pointer is the MemoryOutput itself.
struct MemoryOutput {
    jpeg_destination_mgr destination{};
    std::vector<std::uint8_t> bytes;  // the coded file; the library fills it from the front
    std::size_t expected = 0;         // the room to reserve at the start

    // Makes `info` write into this output.
    void Attach(jpeg_compress_struct& info, std::size_t expectedBytes);
};

struct EncodeJob {
    EncodeJob() {
        InstallTrap(trap);
        info.err = &trap.pub;
        info.client_data = this;  // kept by jpeg_create_compress, for the progress monitor
    }
    ~EncodeJob() { jpeg_destroy_compress(&info); }
    EncodeJob(const EncodeJob&) = delete;
    EncodeJob& operator=(const EncodeJob&) = delete;

    jpeg_compress_struct info{};
    ErrorTrap trap{};
    MemoryOutput output;
    JDIMENSION width = 0;
    JDIMENSION height = 0;
    int quality = kDefaultJpegQuality;
    const std::uint8_t* topRow = nullptr;
    std::ptrdiff_t rowStep = 0;
    const JpegTraits* traits = nullptr;
    jpeg_progress_mgr progress{};
    CancelWatch* cancel = nullptr;
    Stop stop = Stop::None;
};

// Doubles the buffer, all of which the library has filled. False when no memory is left.
bool GrowOutput(MemoryOutput& output) noexcept {
    const std::size_t used = output.bytes.size();
    if (used > std::numeric_limits<std::size_t>::max() / 2) return false;
    try {
        output.bytes.resize(used == 0 ? std::max(output.bytes.capacity(), std::size_t(1) << 16) : used * 2);
    } catch (...) {
        return false;
    }
    output.destination.next_output_byte = output.bytes.data() + used;
    output.destination.free_in_buffer = output.bytes.size() - used;
    return true;
}

MemoryOutput& OutputOf(j_compress_ptr info) { return *reinterpret_cast<MemoryOutput*>(info->dest); }

void StartOutput(j_compress_ptr info) {
    // Room for the file expected from the start, so the buffer seldom has to grow and be copied.
    // The library's error exit may only be taken once the exception is gone.
    MemoryOutput& output = OutputOf(info);
    bool reserved = true;
    try {
        ReserveLarge(output.bytes, std::max<std::size_t>(std::size_t(1) << 16, output.expected));
    } catch (...) {
        reserved = false;
    }
    if (!reserved || !GrowOutput(output)) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
}

boolean EmptyOutput(j_compress_ptr info) {
    if (!GrowOutput(OutputOf(info))) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
    return TRUE;
}

void FinishOutput(j_compress_ptr info) {
    MemoryOutput& output = OutputOf(info);
    output.bytes.resize(output.bytes.size() - output.destination.free_in_buffer);  // shrinking: no allocation
}

void MemoryOutput::Attach(jpeg_compress_struct& info, std::size_t expectedBytes) {
    static_assert(std::is_standard_layout_v<MemoryOutput>, "the destination must start the output");
    expected = expectedBytes;
    destination.init_destination = StartOutput;
    destination.empty_output_buffer = EmptyOutput;
    destination.term_destination = FinishOutput;
    info.dest = &destination;
}

// Whether the library can write three components sampled so: factors of 1 to 4, each a whole
// fraction of the largest, at most 10 blocks in an MCU.
bool CanWrite(const std::array<JpegSampling, 3>& sampling) {
    int maxH = 0, maxV = 0, blocks = 0;
    for (const JpegSampling& s : sampling) {
        if (s.H < 1 || s.H > MAX_SAMP_FACTOR || s.V < 1 || s.V > MAX_SAMP_FACTOR) return false;
        maxH = std::max<int>(maxH, s.H);
        maxV = std::max<int>(maxV, s.V);
        blocks += s.H * s.V;
    }
    if (blocks > C_MAX_BLOCKS_IN_MCU) return false;
    return std::all_of(sampling.begin(), sampling.end(),
                       [&](const JpegSampling& s) { return maxH % s.H == 0 && maxV % s.V == 0; });
}

void CompressRows(EncodeJob& job) {
    jpeg_compress_struct& info = job.info;
    jpeg_create_compress(&info);
    job.progress.progress_monitor = WatchCancel<EncodeJob>;
    info.progress = &job.progress;
    // Room for a typical photo at quality 90 (under 4 bits a pixel).
    job.output.Attach(info, std::size_t(job.width) * std::size_t(job.height) / 2);

    info.image_width = job.width;
    info.image_height = job.height;
    info.input_components = 3;
    // The picture's own blue, green, red rows: the library reads them as it would red, green, blue
    // rows with the channels swapped, down to the same bytes.
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    // The defaults sample colour at half resolution both ways (4:2:0).
    if (CanWrite(job.traits->Sampling))
        for (int c = 0; c < 3; ++c) {
            info.comp_info[c].h_samp_factor = job.traits->Sampling[std::size_t(c)].H;
            info.comp_info[c].v_samp_factor = job.traits->Sampling[std::size_t(c)].V;
        }
    info.dct_method = JDCT_FLOAT;
    jpeg_set_quality(&info, job.quality, TRUE);
    if (job.traits->MultiScan) jpeg_simple_progression(&info);
    info.density_unit = job.traits->Density.Unit;
    info.X_density = job.traits->Density.X;
    info.Y_density = job.traits->Density.Y;
    jpeg_start_compress(&info, TRUE);
    // After the JFIF header that jpeg_start_compress wrote, before the tables and the frame.
    for (const JpegMarker& marker : job.traits->Markers)
        // A segment too long for a marker stops the library with its own error code.
        jpeg_write_marker(&info, marker.Code, marker.Data.data(),
                          unsigned(std::min<std::size_t>(marker.Data.size(), 65534)));

    JSAMPROW rows[kRowsPerCall];
    while (info.next_scanline < info.image_height) {
        const JDIMENSION first = info.next_scanline;
        const JDIMENSION count = std::min(kRowsPerCall, info.image_height - first);
        // The library only reads the rows it is handed, through non-const pointers.
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = const_cast<JSAMPROW>(job.topRow + std::ptrdiff_t(first + i) * job.rowStep);
        if (jpeg_write_scanlines(&info, rows, count) == 0) break;  // jpeg_finish_compress reports it
    }
    jpeg_finish_compress(&info);
}

// ----- Metadata -----

bool StartsWith(const std::vector<std::uint8_t>& data, std::string_view prefix) {
    return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

constexpr std::uint8_t kApp0 = JPEG_APP0, kApp1 = JPEG_APP0 + 1, kApp2 = JPEG_APP0 + 2, kApp14 = JPEG_APP0 + 14;
constexpr std::string_view kIccPrefix{"ICC_PROFILE\0", 12};

bool IsIccChunk(const JpegMarker& m) { return m.Code == kApp2 && StartsWith(m.Data, kIccPrefix); }

// Markers that describe the old coding and would be wrong in the re-encoded file.
bool DescribesOldCoding(const JpegMarker& m) {
    return (m.Code == kApp0 && (StartsWith(m.Data, {"JFIF\0", 5}) || StartsWith(m.Data, {"JFXX\0", 5}))) ||
           (m.Code == kApp14 && StartsWith(m.Data, "Adobe")) ||         // the old colour transform
           (m.Code == kApp2 && StartsWith(m.Data, {"MPF\0", 4}));      // offsets into the old file
}

// The colour space an ICC profile's chunks declare (bytes 16 to 19 of the profile: "RGB ",
// "GRAY", "CMYK"...); empty when the chunks do not make one whole profile: each chunk numbered
// 1 to N of the same N, every number once.
std::string IccColorSpace(const std::vector<JpegMarker>& markers) {
    std::map<unsigned, const std::vector<std::uint8_t>*> chunks;
    unsigned count = 0;
    for (const JpegMarker& m : markers) {
        if (!IsIccChunk(m)) continue;
        if (m.Data.size() < kIccPrefix.size() + 2) return {};
        const unsigned number = m.Data[kIccPrefix.size()], total = m.Data[kIccPrefix.size() + 1];
        if (total == 0 || number == 0 || number > total || (count != 0 && total != count)) return {};
        count = total;
        if (!chunks.emplace(number, &m.Data).second) return {};
    }
    if (chunks.size() != count) return {};
    std::vector<std::uint8_t> head;  // the profile's first 20 bytes
    for (const auto& [number, data] : chunks) {
        head.insert(head.end(), data->begin() + std::ptrdiff_t(kIccPrefix.size() + 2), data->end());
        if (head.size() >= 20) return ProfileColorSpace(head);
    }
    return {};
}

// The source's markers that hold for the re-encoded picture, in their order.
void KeepMarkers(jpeg_saved_marker_ptr list, DecodedJpeg& decoded) {
    std::vector<JpegMarker> markers;
    bool damaged = false;
    for (jpeg_saved_marker_ptr m = list; m; m = m->next) {
        if (m->data_length != m->original_length) {  // cut short by the end of the file
            damaged = true;
            continue;
        }
        JpegMarker marker{m->marker, std::vector<std::uint8_t>(m->data, m->data + m->data_length)};
        if (!DescribesOldCoding(marker)) markers.push_back(std::move(marker));
    }
    if (damaged) decoded.Warnings.push_back("a marker segment cut short was left out");

    // A colour profile goes with the picture only when it is whole and describes red, green and
    // blue, as every written file holds; a gray or CMYK profile would be wrong for it.
    if (std::any_of(markers.begin(), markers.end(), IsIccChunk)) {
        const std::string space = IccColorSpace(markers);
        if (space != "RGB ") std::erase_if(markers, IsIccChunk);
        if (space.empty()) decoded.Warnings.push_back("the colour profile is incomplete and was left out");
    }
    decoded.Traits.Markers = std::move(markers);
}

}  // namespace

void SetReduceColorsTo236(bool reduce) { reduceColorsTo236.store(reduce, std::memory_order_relaxed); }
bool ReduceColorsTo236() { return reduceColorsTo236.load(std::memory_order_relaxed); }

DecodedJpeg DecodeJpeg(std::span<const std::uint8_t> file, CancelWatch* cancel) {
    return DecodeJpeg(file, MaxPixels(), cancel);
}

DecodedJpeg DecodeJpeg(std::span<const std::uint8_t> file, std::uint64_t maxPixels, CancelWatch* cancel) {
    DecodeJob job;
    job.data = file.data();
    job.size = static_cast<unsigned long>(file.size());
    job.cancel = cancel;
    job.scans.blocksAllowed = ScanBlocksAllowed(maxPixels);
    Run(job, ReadHeader);

    jpeg_decompress_struct& info = job.info;
    info.scale_num = 1;
    info.scale_denom = 1;
    info.dct_method = JDCT_FLOAT;
    info.do_fancy_upsampling = TRUE;
    info.do_block_smoothing = TRUE;
    switch (info.num_components) {
        case 1:
            // One-component files get the library's one-pass quantizer, whatever two_pass_quantize says.
            job.output = Output::Gray;
            info.out_color_space = JCS_GRAYSCALE;
            QuantizeTo236(info);
            break;
        case 3:
            if (ReduceColorsTo236()) {
                job.output = Output::ReducedColor;
                info.out_color_space = JCS_RGB;
                QuantizeTo236(info);
                info.two_pass_quantize = TRUE;
            } else {
                job.output = Output::Color;
                info.out_color_space = JCS_EXT_BGR;
            }
            break;
        case 4:  // CMYK or YCCK; the library turns YCCK into CMYK
            job.output = Output::Cmyk;
            info.out_color_space = JCS_CMYK;
            break;
        default:
            // The library's own verdict on a file it cannot turn into colour pixels.
            Fail(job, JERR_CONVERSION_NOTIMPL);
    }
    Run(job, ComputeOutputSize);

    CheckPictureSize(info.output_width, info.output_height, maxPixels);
    DecodedJpeg decoded;
    KeepMarkers(info.marker_list, decoded);
    if (info.saw_JFIF_marker && info.density_unit <= 2 && info.X_density != 0 && info.Y_density != 0)
        decoded.Traits.Density = {info.density_unit, info.X_density, info.Y_density};
    // The decoder writes every pixel, also of a file cut short.
    decoded.Picture = Bitmap24::Uninitialized(int(info.output_width), int(info.output_height));
    decoded.Traits.MultiScan = job.multiScan;
    if (info.num_components == 3) {
        std::array<JpegSampling, 3> sampling;
        for (int c = 0; c < 3; ++c)
            sampling[std::size_t(c)] = {std::uint8_t(info.comp_info[c].h_samp_factor),
                                        std::uint8_t(info.comp_info[c].v_samp_factor)};
        if (CanWrite(sampling)) decoded.Traits.Sampling = sampling;
    }
    job.topRow = decoded.Picture.TopRow();
    job.rowStep = decoded.Picture.RowStep();
    Run(job, DecodeRows);
    if (job.trap.pub.num_warnings > 0) decoded.Warning = job.trap.firstWarning;
    return decoded;
}

std::vector<std::uint8_t> EncodeJpeg(const Bitmap24& picture, const JpegTraits& traits, int quality,
                                     CancelWatch* cancel) {
    if (picture.Empty()) return {};
    EncodeJob job;
    job.cancel = cancel;
    job.quality = std::clamp(quality, 1, 100);
    job.width = JDIMENSION(picture.Width());
    job.height = JDIMENSION(picture.Height());
    job.topRow = picture.TopRow();
    job.rowStep = picture.RowStep();
    job.traits = &traits;
    Run(job, CompressRows);
    return std::move(job.output.bytes);
}

DecodedJpeg ReadJpeg(const std::string& path) { return DecodeJpeg(ReadWholeFile(path)); }

std::vector<std::string> RecolorJpegMetadata(JpegTraits& traits, const RecolorSettings& settings) {
    std::vector<std::string> warnings;
    std::vector<JpegMarker>& markers = traits.Markers;
    for (auto it = markers.begin(); it != markers.end();) {
        if (it->Code != kApp1 || !IsExifSegment(it->Data)) {
            ++it;
            continue;
        }
        ExifEdit edit = RecolorExifThumbnail(it->Data, settings);
        if (!edit.Warning.empty()) warnings.push_back(std::move(edit.Warning));
        it = edit.Keep ? it + 1 : markers.erase(it);
    }
    return warnings;
}

void WriteJpeg(const std::string& path, const Bitmap24& picture, const JpegTraits& traits) {
    const std::vector<std::uint8_t> file = EncodeJpeg(picture, traits);
    WriteFileSafely(path, {std::span<const std::uint8_t>(file)});
}

// ----- Keeping untouched blocks -----

namespace {

// The DCT of an 8 x 8 block as JPEG defines it: F(u, v) = 1/4 C(u) C(v) sum f(x, y) cos((2x+1)u pi/16)
// cos((2y+1)v pi/16), with C(0) = 1/sqrt(2) and C(u) = 1 otherwise. Basis[x][u] holds C(u)/2 cos(...).
struct DctBasis {
    DctBasis() {
        const double pi = 3.14159265358979323846;
        for (int x = 0; x < 8; ++x)
            for (int u = 0; u < 8; ++u)
                Basis[x][u] = (u == 0 ? 1.0 / std::sqrt(2.0) : 1.0) / 2.0 * std::cos((2 * x + 1) * u * pi / 16);
    }
    double Basis[8][8];
};

const DctBasis& Dct() {
    static const DctBasis basis;
    return basis;
}

struct BlocksJob {
    BlocksJob() {
        InstallTrap(trap);
        info.err = &trap.pub;
        out.err = &trap.pub;
        info.client_data = this;  // kept by jpeg_create_*, for the progress monitors
        out.client_data = this;
    }
    ~BlocksJob() {
        jpeg_destroy_compress(&out);
        jpeg_destroy_decompress(&info);
    }
    BlocksJob(const BlocksJob&) = delete;
    BlocksJob& operator=(const BlocksJob&) = delete;

    jpeg_decompress_struct info{};  // the source, read as coefficients
    jpeg_compress_struct out{};
    ErrorTrap trap{};
    const std::uint8_t* data = nullptr;
    unsigned long size = 0;
    jvirt_barray_ptr* coefficients = nullptr;
    MemoryOutput output;
    // The pictures before and after the edit, and what the change is made of.
    const Bitmap24* before = nullptr;
    const Bitmap24* after = nullptr;
    const JpegTraits* traits = nullptr;
    std::size_t blocks = 0;
    std::size_t changed = 0;
    jpeg_progress_mgr readProgress{};
    jpeg_progress_mgr writeProgress{};
    CancelWatch* cancel = nullptr;
    Stop stop = Stop::None;
    ScanCount scans;  // of the source, bounded as when it is decoded
};

void ReadCoefficients(BlocksJob& job) {
    jpeg_create_decompress(&job.info);
    job.readProgress.progress_monitor = WatchDecoding<BlocksJob>;
    job.info.progress = &job.readProgress;
    jpeg_mem_src(&job.info, job.data, job.size);
    jpeg_read_header(&job.info, TRUE);
    job.coefficients = jpeg_read_coefficients(&job.info);
}

// The change of one pixel in component `c` of the file's colour space, from its blue, green, red.
double ComponentChange(J_COLOR_SPACE space, int c, const std::uint8_t* before, const std::uint8_t* after) {
    const double b = double(after[0]) - before[0], g = double(after[1]) - before[1], r = double(after[2]) - before[2];
    if (space == JCS_YCbCr) {
        // The colour transform is linear but for its offsets, which cancel in a difference.
        switch (c) {
            case 0: return 0.299 * r + 0.587 * g + 0.114 * b;
            case 1: return -0.168735892 * r - 0.331264108 * g + 0.5 * b;
            default: return 0.5 * r - 0.418687589 * g - 0.081312411 * b;
        }
    }
    if (space == JCS_RGB) return c == 0 ? r : c == 1 ? g : b;
    return g;  // gray: red, green and blue are alike
}

// Adds to every block under changed pixels the quantized DCT of the change, as the block's
// component samples it (the mean over the pixels each sample stands for).
void ChangeBlocks(BlocksJob& job) {
    jpeg_decompress_struct& info = job.info;
    const Bitmap24& before = *job.before;
    const Bitmap24& after = *job.after;
    const int width = before.Width(), height = before.Height();
    const DctBasis& dct = Dct();
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        const int sx = info.max_h_samp_factor / comp.h_samp_factor;
        const int sy = info.max_v_samp_factor / comp.v_samp_factor;
        const JQUANT_TBL* table = comp.quant_table;
        for (JDIMENSION by = 0; by < comp.height_in_blocks; ++by) {
            if (Expired(job.cancel)) {
                job.stop = Stop::Cancelled;  // Run() throws once this step has returned
                return;
            }
            JBLOCKARRAY row = (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info),
                                                              job.coefficients[c], by, 1, TRUE);
            for (JDIMENSION bx = 0; bx < comp.width_in_blocks; ++bx) {
                ++job.blocks;
                double change[8][8];
                bool touched = false;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        // The picture's pixels this sample stands for, as far as the picture goes.
                        const int px = (int(bx) * 8 + x) * sx, py = (int(by) * 8 + y) * sy;
                        double sum = 0;
                        int count = 0;
                        for (int j = py; j < std::min(py + sy, height); ++j)
                            for (int i = px; i < std::min(px + sx, width); ++i) {
                                const std::uint8_t* b = before.TopRow() + std::ptrdiff_t(j) * before.RowStep() + 3 * i;
                                const std::uint8_t* a = after.TopRow() + std::ptrdiff_t(j) * after.RowStep() + 3 * i;
                                if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) {
                                    touched = true;
                                    sum += ComponentChange(info.jpeg_color_space, c, b, a);
                                }
                                ++count;
                            }
                        change[y][x] = count > 0 ? sum / count : 0.0;
                    }
                if (!touched) continue;
                ++job.changed;
                // Rows first, then columns.
                double rows[8][8];
                for (int y = 0; y < 8; ++y)
                    for (int u = 0; u < 8; ++u) {
                        double f = 0;
                        for (int x = 0; x < 8; ++x) f += change[y][x] * dct.Basis[x][u];
                        rows[y][u] = f;
                    }
                JCOEF* block = row[0][bx];
                for (int v = 0; v < 8; ++v)
                    for (int u = 0; u < 8; ++u) {
                        double f = 0;
                        for (int y = 0; y < 8; ++y) f += rows[y][u] * dct.Basis[y][v];
                        const int k = v * 8 + u;  // natural order, as the library keeps blocks and tables
                        // A damaged file may hold a step of 0; the coefficient then stays as it is.
                        const unsigned quantum = table->quantval[k];
                        const long step = quantum == 0 ? 0 : std::lround(std::clamp(f / quantum, -4096.0, 4096.0));
                        // Baseline coding carries AC values up to 1023 and DC values up to 2047.
                        const long limit = k == 0 ? 2047 : 1023;
                        block[k] = JCOEF(std::clamp<long>(block[k] + step, -limit, limit));
                    }
            }
        }
    }
}

void WriteCoefficients(BlocksJob& job) {
    jpeg_compress_struct& out = job.out;
    jpeg_create_compress(&out);
    job.writeProgress.progress_monitor = WatchCancel<BlocksJob>;
    out.progress = &job.writeProgress;
    // About the size of the source, whose blocks it mostly keeps.
    job.output.Attach(out, std::size_t(job.size));
    jpeg_copy_critical_parameters(&job.info, &out);
    // Not among the critical parameters: how the source was coded apart from its tables.
    out.restart_interval = job.info.restart_interval;
    out.arith_code = job.info.arith_code;
    out.optimize_coding = !job.info.arith_code;
    if (job.info.progressive_mode) jpeg_simple_progression(&out);
    out.density_unit = job.traits->Density.Unit;
    out.X_density = job.traits->Density.X;
    out.Y_density = job.traits->Density.Y;
    jpeg_write_coefficients(&out, job.coefficients);
    for (const JpegMarker& marker : job.traits->Markers)
        jpeg_write_marker(&out, marker.Code, marker.Data.data(), unsigned(marker.Data.size()));
    jpeg_finish_compress(&out);
    jpeg_finish_decompress(&job.info);
}

// Why the blocks of this picture cannot be kept, or empty when they can.
std::string WhyNotKept(const jpeg_decompress_struct& info, const Bitmap24& before, const Bitmap24& after) {
    if (ReduceColorsTo236()) return "its colours were reduced for the screen";
    if (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_RGB &&
        info.jpeg_color_space != JCS_GRAYSCALE)
        return "it is not coded in YCbCr, RGB or gray";
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        if (info.max_h_samp_factor % comp.h_samp_factor != 0 || info.max_v_samp_factor % comp.v_samp_factor != 0)
            return "its components are sampled unevenly";
        // A component that no scan of a damaged file carried has no table to recode it with.
        if (comp.quant_table == nullptr) return "a component of it holds no data";
    }
    if (before.Width() != after.Width() || before.Height() != after.Height()) return "its size changed";
    if (info.jpeg_color_space == JCS_GRAYSCALE)
        for (int y = 0; y < after.Height(); ++y) {
            const std::uint8_t* p = after.TopRow() + std::ptrdiff_t(y) * after.RowStep();
            for (int x = 0; x < after.Width(); ++x, p += 3)
                if (p[0] != p[1] || p[1] != p[2]) return "a gray picture cannot hold the new colour";
        }
    return {};
}

}  // namespace

KeptBlocksJpeg EncodeJpegKeepingBlocks(const Bitmap24& picture, std::span<const std::uint8_t> source,
                                       const JpegTraits& traits, int quality, CancelWatch* cancel) {
    const DecodedJpeg decoded = DecodeJpeg(source, cancel);
    return EncodeJpegKeepingBlocks(picture, source, decoded.Picture, traits, quality, cancel);
}

KeptBlocksJpeg EncodeJpegKeepingBlocks(const Bitmap24& picture, std::span<const std::uint8_t> source,
                                       const Bitmap24& sourcePicture, const JpegTraits& traits, int quality,
                                       CancelWatch* cancel) {
    KeptBlocksJpeg result;
    BlocksJob job;
    job.data = source.data();
    job.size = static_cast<unsigned long>(source.size());
    job.cancel = cancel;
    job.scans.blocksAllowed = ScanBlocksAllowed(MaxPixels());
    Run(job, ReadCoefficients);
    const std::string why = WhyNotKept(job.info, sourcePicture, picture);
    if (!why.empty() || picture.Empty()) {
        // At the run's quality: the source's own quality is kept only with its blocks.
        result.File = EncodeJpeg(picture, traits, quality, cancel);
        if (!why.empty()) result.Warnings.push_back("encoded whole, no block kept as it was: " + why);
        return result;
    }
    job.before = &sourcePicture;
    job.after = &picture;
    job.traits = &traits;
    Run(job, ChangeBlocks);
    Run(job, WriteCoefficients);
    result.File = std::move(job.output.bytes);
    result.Blocks = job.blocks;
    result.BlocksChanged = job.changed;
    return result;
}

}  // namespace vantrel
