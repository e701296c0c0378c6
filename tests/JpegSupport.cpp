/*
 * Builds and inspects JPEG files for tests by driving libjpeg directly in memory. MakeJpeg and
 * ReferenceEncode each set up a Compressor, configure it in the order libjpeg requires, feed rows
 * and call Finish. Configuration goes image size and input space first, then jpeg_set_defaults,
 * then overrides. ReadCoefficients reads back the quantized DCT blocks without decoding pixels.
 * HeaderSegments, WithoutMetadata and WithFirstScanRepeated walk the marker layout byte by byte:
 * 0xFF, a marker code, then a big-endian length that counts its own two bytes.
 */
#include "JpegSupport.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace vantrel::test {

namespace {

// libjpeg needs error_exit not to return, so the message is printed and the process aborts.
[[noreturn]] void AbortOnFatalError(j_common_ptr info) {
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    std::fprintf(stderr, "libjpeg in a test fixture: %s\n", text);
    std::abort();
}
// Drops warnings and trace messages of every level.
void Quiet(j_common_ptr, int) {}

}  // namespace

// jpeg_std_error fills in every default first, so the two overrides are the only changes. The
// result must be stored in info.err before jpeg_create_compress or jpeg_create_decompress is
// called.
jpeg_error_mgr* TestErrors(jpeg_error_mgr& errors) {
    jpeg_std_error(&errors);
    errors.error_exit = AbortOnFatalError;
    errors.emit_message = Quiet;
    return &errors;
}

namespace {

// A compressor writing to memory, with its error manager; the caller sets it up and feeds it.
class Compressor {
public:
    Compressor() {
        // The error manager is installed before jpeg_create_compress, which may already report
        // errors through it.
        info.err = TestErrors(errors_);
        jpeg_create_compress(&info);
        // With a null buffer pointer libjpeg allocates the output itself with malloc. It stores
        // the pointer and size in out_ and size_, so the destructor frees the buffer with
        // std::free.
        jpeg_mem_dest(&info, &out_, &size_);
    }
    ~Compressor() {
        jpeg_destroy_compress(&info);
        std::free(out_);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Finishes the compression and hands out the file.
    Bytes Finish() {
        // out_ and size_ describe the whole file only after jpeg_finish_compress. The bytes are
        // copied because the destructor frees the buffer.
        jpeg_finish_compress(&info);
        return Bytes(out_, out_ + size_);
    }

    jpeg_compress_struct info{};

private:
    jpeg_error_mgr errors_;
    unsigned char* out_ = nullptr;
    unsigned long size_ = 0;
};

// Callers apply this after jpeg_set_defaults, which would otherwise reset the density.
void SetDensity(jpeg_compress_struct& info, const JfifDensity& density) {
    info.density_unit = density.Unit;
    info.X_density = density.X;
    info.Y_density = density.Y;
}

}  // namespace

Bytes MakeJpeg(int width, int height, const Bytes& samples, const Coding& coding) {
    Compressor c;
    jpeg_compress_struct& info = c.info;
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = coding.components;
    info.in_color_space = coding.input;
    jpeg_set_defaults(&info);
    // jpeg_set_colorspace rebuilds the component table, sampling factors included, so it must come
    // before the sampling overrides below.
    if (coding.stored) jpeg_set_colorspace(&info, *coding.stored);
    if (coding.adobeMarker) info.write_Adobe_marker = *coding.adobeMarker;
    if (coding.jfif) info.write_JFIF_header = *coding.jfif;
    SetDensity(info, coding.density);
    // Forcing baseline keeps every quantization value within 1 to 255.
    jpeg_set_quality(&info, coding.quality, TRUE);
    if (coding.fullChroma)
        for (int i = 0; i < info.num_components; ++i)
            info.comp_info[i].h_samp_factor = info.comp_info[i].v_samp_factor = 1;
    // Only luma changes here; with YCbCr the defaults 2 x 2 become 2 x 1, and chroma stays 1 x 1.
    if (coding.chroma422) {
        info.comp_info[0].h_samp_factor = 2;
        info.comp_info[0].v_samp_factor = 1;
    }
    // Overrides fullChroma and chroma422. Luma {3, 2} gives 3 x 2 luma with every other component
    // 1 x 1.
    if (coding.luma.H != 0) {
        for (int i = 0; i < info.num_components; ++i)
            info.comp_info[i].h_samp_factor = info.comp_info[i].v_samp_factor = 1;
        info.comp_info[0].h_samp_factor = coding.luma.H;
        info.comp_info[0].v_samp_factor = coding.luma.V;
    }
    info.restart_interval = coding.restartInterval;
    info.arith_code = coding.arithmetic;
    if (coding.progressive) jpeg_simple_progression(&info);
    std::vector<jpeg_scan_info> scans;
    // Replaces any progression set above with one full-spectrum sequential scan per component (Ss
    // 0, Se 63, no successive approximation). The library keeps the pointer to scans, which lives
    // until Finish returns.
    if (coding.scanPerComponent) {
        for (int i = 0; i < info.num_components; ++i) {
            jpeg_scan_info scan{};
            scan.comps_in_scan = 1;
            scan.component_index[0] = i;
            scan.Ss = 0;
            scan.Se = 63;
            scans.push_back(scan);
        }
        info.scan_info = scans.data();
        info.num_scans = int(scans.size());
    }
    jpeg_start_compress(&info, TRUE);
    // Written after jpeg_start_compress has emitted the start-of-image and JFIF or Adobe headers,
    // and before the first scanline.
    for (const JpegMarker& m : coding.markers)
        jpeg_write_marker(&info, m.Code, m.Data.data(), unsigned(m.Data.size()));
    // samples must hold height rows of width times components bytes; for 40 x 24 RGB that is 120
    // bytes a row, 2880 in all.
    const std::size_t rowBytes = std::size_t(width) * std::size_t(coding.components);
    while (info.next_scanline < info.image_height) {
        // JSAMPROW is a non-const pointer, hence the cast; next_scanline, which the library
        // advances per row written, picks the row.
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + info.next_scanline * rowBytes);
        jpeg_write_scanlines(&info, &row, 1);
    }
    return c.Finish();
}

JpegCoefficients ReadCoefficients(const Bytes& file) {
    jpeg_error_mgr errors;
    jpeg_decompress_struct info{};
    info.err = TestErrors(errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    // Returns one virtual block array per component. The arrays belong to the decompressor and are
    // gone after jpeg_destroy_decompress, so every block is copied out first.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    JpegCoefficients result;
    result.MaxHSamp = info.max_h_samp_factor;
    result.MaxVSamp = info.max_v_samp_factor;
    result.Space = info.jpeg_color_space;
    result.Progressive = info.progressive_mode;
    result.Arithmetic = info.arith_code;
    result.RestartInterval = info.restart_interval;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        JpegCoefficients::Component component;
        component.HSamp = comp.h_samp_factor;
        component.VSamp = comp.v_samp_factor;
        // Whole blocks, rounded up: a 40 x 24 picture with 2 x 2 luma has luma 5 x 3 blocks and
        // each chroma component 3 x 2.
        component.WidthInBlocks = comp.width_in_blocks;
        component.HeightInBlocks = comp.height_in_blocks;
        for (JDIMENSION y = 0; y < comp.height_in_blocks; ++y) {
            JBLOCKARRAY row =
                (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[c], y, 1, FALSE);
            for (JDIMENSION x = 0; x < comp.width_in_blocks; ++x) {
                std::array<JCOEF, DCTSIZE2> block;
                std::copy(row[0][x], row[0][x] + DCTSIZE2, block.begin());
                component.Blocks.push_back(block);
            }
        }
        result.Components.push_back(std::move(component));
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return result;
}

// Row-major, three bytes per pixel, matching MakeJpeg with three components.
Bytes RgbSamples(const Bitmap24& picture) {
    Bytes samples;
    for (int y = 0; y < picture.Height(); ++y)
        for (int x = 0; x < picture.Width(); ++x) {
            const ColorRGB c = picture.Pixel(x, y);
            samples.insert(samples.end(), {c.Red, c.Green, c.Blue});
        }
    return samples;
}

Bytes ColorJpeg(const Bitmap24& picture, const Coding& coding) {
    return MakeJpeg(picture.Width(), picture.Height(), RgbSamples(picture), coding);
}

Bytes ReferenceEncode(const Bitmap24& picture, bool multiScan, J_DCT_METHOD dct, const JfifDensity& density,
                      int quality) {
    Compressor c;
    jpeg_compress_struct& info = c.info;
    info.image_width = JDIMENSION(picture.Width());
    info.image_height = JDIMENSION(picture.Height());
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    // Set after jpeg_set_defaults, which would reset the DCT method.
    info.dct_method = dct;
    jpeg_set_quality(&info, quality, TRUE);
    if (multiScan) jpeg_simple_progression(&info);
    SetDensity(info, density);
    jpeg_start_compress(&info, TRUE);
    // One row buffer is refilled for every scanline.
    Bytes row(3 * std::size_t(picture.Width()));
    for (int y = 0; y < picture.Height(); ++y) {
        for (int x = 0; x < picture.Width(); ++x) {
            const ColorRGB p = picture.Pixel(x, y);
            row[3 * std::size_t(x)] = p.Red;
            row[3 * std::size_t(x) + 1] = p.Green;
            row[3 * std::size_t(x) + 2] = p.Blue;
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    return c.Finish();
}

std::vector<Segment> HeaderSegments(const Bytes& file) {
    std::vector<Segment> segments;
    // Without a start-of-image marker the result is empty.
    if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xD8) return segments;
    std::size_t pos = 2;
    while (pos + 4 <= file.size() && file[pos] == 0xFF) {
        const std::uint8_t marker = file[pos + 1];
        const std::size_t length = std::size_t(file[pos + 2]) << 8 | file[pos + 3];
        // A length below 2 cannot count its own field, and a segment past the end is truncated;
        // either ends the walk. A length of 17 gives a 15-byte payload and puts the next marker 19
        // bytes on.
        if (length < 2 || pos + 2 + length > file.size()) break;
        segments.push_back({marker, Bytes(file.begin() + std::ptrdiff_t(pos + 4),
                                          file.begin() + std::ptrdiff_t(pos + 2 + length))});
        // The start-of-scan segment is kept and ends the list, since entropy-coded data follows
        // it.
        if (marker == 0xDA) break;
        pos += 2 + length;
    }
    return segments;
}

const Segment* FindSegment(const std::vector<Segment>& segments, std::uint8_t marker) {
    for (const Segment& s : segments)
        if (s.marker == marker) return &s;
    return nullptr;
}

Bytes WithoutMetadata(const Bytes& file) {
    // The first two bytes are kept whatever they are, and fewer are kept if the file is shorter.
    Bytes out(file.begin(), file.begin() + std::ptrdiff_t(std::min<std::size_t>(2, file.size())));
    std::size_t pos = 2;
    while (pos + 4 <= file.size() && file[pos] == 0xFF) {
        const std::uint8_t marker = file[pos + 1];
        const std::size_t end = pos + 2 + (std::size_t(file[pos + 2]) << 8 | file[pos + 3]);
        if (marker == 0xDA || end > file.size()) break;  // the scans and what follows stay
        // Compares five bytes, the terminating zero of "JFIF" included. The check end - pos >= 9
        // ensures the segment holds them.
        const bool jfif = marker == 0xE0 && end - pos >= 9 && std::equal(file.begin() + std::ptrdiff_t(pos + 4),
                                                                         file.begin() + std::ptrdiff_t(pos + 9),
                                                                         "JFIF");  // with its terminating zero
        // APP0 to APP15 and COM segments are dropped unless they are the JFIF header; every other
        // segment is copied whole.
        if (jfif || !((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE))
            out.insert(out.end(), file.begin() + std::ptrdiff_t(pos), file.begin() + std::ptrdiff_t(end));
        pos = end;
    }
    // Everything from the walk's stopping point on, the scans and end marker included, is copied
    // unchanged.
    out.insert(out.end(), file.begin() + std::ptrdiff_t(pos), file.end());
    return out;
}

Bytes WithFirstScanRepeated(const Bytes& progressive, int copies, int width, int height) {
    Bytes file = progressive;
    // Marker segments up to the first start of scan, patching the progressive frame header.
    std::size_t at = 2;
    while (at + 4 <= file.size() && file[at] == 0xFF && file[at + 1] != 0xDA) {
        const std::size_t length = std::size_t(file[at + 2]) << 8 | file[at + 3];
        // Only a progressive frame header is patched: precision at +4, height at +5 and +6, width
        // at +7 and +8, big-endian. 4096 becomes 0x10 0x00.
        if (file[at + 1] == 0xC2 && width != 0 && height != 0) {
            file[at + 5] = std::uint8_t(height >> 8);
            file[at + 6] = std::uint8_t(height);
            file[at + 7] = std::uint8_t(width >> 8);
            file[at + 8] = std::uint8_t(width);
        }
        at += 2 + length;
    }
    if (at + 4 > file.size() || file[at + 1] != 0xDA) std::abort();  // no start of scan: a fault of the test
    // The scan runs from its marker to the next marker that is no stuffed byte or restart.
    std::size_t end = at + 2 + (std::size_t(file[at + 2]) << 8 | file[at + 3]);
    // Entropy data ends at a 0xFF that is neither a stuffed 0xFF 0x00 nor a restart marker 0xD0 to
    // 0xD7.
    while (end + 1 < file.size() &&
           !(file[end] == 0xFF && file[end + 1] != 0x00 && (file[end + 1] < 0xD0 || file[end + 1] > 0xD7)))
        ++end;
    const Bytes scan(file.begin() + std::ptrdiff_t(at), file.begin() + std::ptrdiff_t(end));
    // copies - 1 inserts at the same point, all identical, so the scan appears copies times in a
    // row; copies of 1 or less leave the file unchanged.
    for (int i = 1; i < copies; ++i) file.insert(file.begin() + std::ptrdiff_t(end), scan.begin(), scan.end());
    return file;
}

}  // namespace vantrel::test
