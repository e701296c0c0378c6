// JPEG decoding and encoding. The fixtures are made here with libjpeg itself, and the reference
// decoder and encoder below run libjpeg the plain way (red, green, blue rows, channels swapped by
// hand) so that the engine's pixels and bytes can be held against them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "Error.h"
#include "Jpeg.h"
#include "PictureFile.h"
#include "JpegSupport.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

using test::Coding;
using test::ColorJpeg;
using test::FindSegment;
using test::HeaderSegments;
using test::MakeJpeg;
using test::PatternPicture;
using test::ReadBytes;
using test::ReferenceEncode;
using test::SamePixels;
using test::Segment;
using test::TestErrors;
using test::TempDir;
using test::WriteBytes;
using test::Bytes;

// ----- libjpeg driven directly -----

// Soft colour gradients with a little texture: thousands of colours, and what JPEG codes well.
Bitmap24 SmoothPicture(int width, int height) {
    Bitmap24 picture(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double fx = double(x) / std::max(1, width - 1), fy = double(y) / std::max(1, height - 1);
            const auto level = [](double v) { return std::uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
            picture.SetPixel(x, y, {level(fx), level(0.5 + 0.4 * std::sin(6 * fy + 3 * fx)), level(1 - 0.7 * fy)});
        }
    return picture;
}

Bytes SolidJpeg(int components, J_COLOR_SPACE input, const Bytes& pixel, const Coding& base, int size = 16) {
    Bytes samples;
    for (int i = 0; i < size * size; ++i) samples.insert(samples.end(), pixel.begin(), pixel.end());
    Coding coding = base;
    coding.components = components;
    coding.input = input;
    return MakeJpeg(size, size, samples, coding);
}

// The decoding settings a JPEG file is read with, one by one so that a test can vary them.
struct DecodeSettings {
    J_DCT_METHOD dct = JDCT_FLOAT;
    bool fancyUpsampling = true;
    bool blockSmoothing = true;
    bool quantize = false;  // to 236 colours with Floyd-Steinberg dithering
    J_DITHER_MODE dither = JDITHER_FS;
};

// Decodes `file` to red, green, blue rows (or colour-map indices) and stores them as a Bitmap24.
Bitmap24 ReferenceDecode(const Bytes& file, const DecodeSettings& settings = {}) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors;
    info.err = TestErrors(errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    info.dct_method = settings.dct;
    info.do_fancy_upsampling = settings.fancyUpsampling;
    info.do_block_smoothing = settings.blockSmoothing;
    const bool gray = info.num_components == 1;
    info.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    if (settings.quantize || gray) {
        info.quantize_colors = TRUE;
        info.desired_number_of_colors = 236;
        info.dither_mode = settings.dither;
        info.two_pass_quantize = TRUE;
    }
    jpeg_start_decompress(&info);
    Bitmap24 picture(int(info.output_width), int(info.output_height));
    Bytes row(std::size_t(info.output_width) * std::size_t(info.output_components));
    while (info.output_scanline < info.output_height) {
        const int y = int(info.output_scanline);
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
        for (int x = 0; x < picture.Width(); ++x) {
            if (info.quantize_colors) {
                const int i = row[std::size_t(x)];
                if (gray) picture.SetPixel(x, y, {info.colormap[0][i], info.colormap[0][i], info.colormap[0][i]});
                else picture.SetPixel(x, y, {info.colormap[0][i], info.colormap[1][i], info.colormap[2][i]});
            } else {
                const std::uint8_t* p = &row[3 * std::size_t(x)];
                picture.SetPixel(x, y, {p[0], p[1], p[2]});
            }
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return picture;
}

// The frame marker: 0xC0 baseline, 0xC2 progressive; 0 when there is none.
std::uint8_t FrameMarker(const Bytes& file) {
    for (const Segment& s : HeaderSegments(file))
        if (s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC)
            return s.marker;
    return 0;
}

// Where the frame header's height field lies in the file.
std::size_t FrameSizeOffset(const Bytes& file) {
    std::size_t pos = 2;
    while (pos + 4 <= file.size()) {
        const std::uint8_t marker = file[pos + 1];
        if (marker == 0xC0 || marker == 0xC2) return pos + 5;
        pos += 2 + (std::size_t(file[pos + 2]) << 8 | file[pos + 3]);
    }
    ADD_FAILURE() << "no frame header";
    return 0;
}

// The file cut in the middle of the coded data of scan `wanted` (counted from 0), or of its longest
// scan when `wanted` is negative.
Bytes CutInScan(const Bytes& file, int wanted = -1) {
    std::size_t pos = 2, cut = 0, longest = 0;
    int scan = 0;
    while (pos + 4 <= file.size() && file[pos] == 0xFF && file[pos + 1] != 0xD9) {
        std::size_t next = pos + 2 + (std::size_t(file[pos + 2]) << 8 | file[pos + 3]);
        if (file[pos + 1] == 0xDA) {
            // Coded data runs up to the next marker other than a stuffed zero or a restart.
            const std::size_t data = next;
            while (next + 1 < file.size() &&
                   !(file[next] == 0xFF && file[next + 1] != 0 && (file[next + 1] & 0xF8) != 0xD0))
                ++next;
            if (wanted < 0 ? next - data > longest : scan == wanted) {
                longest = next - data;
                cut = data + longest / 2;
            }
            ++scan;
        }
        pos = next;
    }
    EXPECT_GT(longest, 0u) << "no scan";
    return Bytes(file.begin(), file.begin() + std::ptrdiff_t(cut));
}

std::string DecodeError(const Bytes& file) { return test::ErrorMessage([&] { DecodeJpeg(file); }); }

int MaxChannelDifference(const Bitmap24& a, const Bitmap24& b) {
    int worst = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x) {
            const ColorRGB p = a.Pixel(x, y), q = b.Pixel(x, y);
            worst = std::max({worst, std::abs(p.Red - q.Red), std::abs(p.Green - q.Green), std::abs(p.Blue - q.Blue)});
        }
    return worst;
}

std::set<std::uint32_t> DistinctColors(const Bitmap24& picture) {
    std::set<std::uint32_t> colors;
    for (int y = 0; y < picture.Height(); ++y)
        for (int x = 0; x < picture.Width(); ++x) colors.insert(PackColor(picture.Pixel(x, y)));
    return colors;
}

// Sets the colour reduction for one test and puts back what was there.
class ReducedColors {
public:
    explicit ReducedColors(bool reduce) : saved_(ReduceColorsTo236()) { SetReduceColorsTo236(reduce); }
    ~ReducedColors() { SetReduceColorsTo236(saved_); }
    ReducedColors(const ReducedColors&) = delete;
    ReducedColors& operator=(const ReducedColors&) = delete;

private:
    bool saved_;
};

// ----- Writing -----

// The standard's example tables in natural (row by row) order.
constexpr std::array<int, 64> kStdLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kStdChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// A table as a DQT segment lists it: zigzag order, scaled for quality 90 (20 %), within 1 to 255.
Bytes Quality90Table(const std::array<int, 64>& table) {
    Bytes zigzag;
    for (int diagonal = 0; diagonal < 15; ++diagonal) {
        const int first = std::min(diagonal, 7), last = std::max(0, diagonal - 7);
        for (int i = first; i >= last; --i) {
            const int row = diagonal % 2 == 0 ? i : diagonal - i;
            const int column = diagonal - row;
            zigzag.push_back(std::uint8_t(std::clamp((table[std::size_t(row * 8 + column)] * 20 + 50) / 100, 1, 255)));
        }
    }
    return zigzag;
}

TEST(JpegEncode, WritesJfifAtQuality90WithTheStandardLayout) {
    for (const bool multiScan : {false, true}) {
        SCOPED_TRACE(multiScan ? "multi-scan" : "single scan");
        const Bytes file = EncodeJpeg(PatternPicture(40, 24), multiScan);
        const std::vector<Segment> segments = HeaderSegments(file);

        const Segment* jfif = FindSegment(segments, 0xE0);
        ASSERT_NE(jfif, nullptr);
        // "JFIF\0", version 1.01, density unit 0, density 1 : 1, no thumbnail.
        EXPECT_EQ(jfif->payload, (Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));

        std::array<Bytes, 4> tables;
        for (const Segment& s : segments) {
            if (s.marker != 0xDB) continue;
            for (std::size_t pos = 0; pos + 65 <= s.payload.size(); pos += 65) {
                ASSERT_EQ(s.payload[pos] >> 4, 0) << "8-bit table";
                tables[s.payload[pos] & 3].assign(s.payload.begin() + std::ptrdiff_t(pos + 1),
                                                  s.payload.begin() + std::ptrdiff_t(pos + 65));
            }
        }
        EXPECT_EQ(tables[0], Quality90Table(kStdLuminance));
        EXPECT_EQ(tables[1], Quality90Table(kStdChrominance));
        EXPECT_TRUE(tables[2].empty() && tables[3].empty());

        const std::uint8_t frame = multiScan ? 0xC2 : 0xC0;
        const Segment* sof = FindSegment(segments, frame);
        ASSERT_NE(sof, nullptr);
        // 8 bits, 24 rows of 40, three components: luminance 2 x 2 with table 0, chrominance 1 x 1 with table 1.
        EXPECT_EQ(sof->payload, (Bytes{8, 0, 24, 0, 40, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
        EXPECT_EQ(FindSegment(segments, 0xDD), nullptr) << "no restart interval";
    }
}

TEST(JpegEncode, GivesTheBytesOfRedGreenBlueRowsAndIsRepeatable) {
    struct Case {
        const char* name;
        Bitmap24 picture;
    };
    Case cases[] = {
        {"smooth 64x48", SmoothPicture(64, 48)},
        {"noise 33x17", PatternPicture(33, 17, 3)},
        {"padded bottom-up 21x13", PatternPicture(21, 13, 5, 70, true)},
        {"one row", SmoothPicture(50, 1)},
    };
    for (const Case& c : cases)
        for (const bool multiScan : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (multiScan ? ", multi-scan" : ", single scan"));
            const Bytes file = EncodeJpeg(c.picture, multiScan);
            EXPECT_EQ(file, ReferenceEncode(c.picture, multiScan));
            EXPECT_EQ(file, EncodeJpeg(c.picture, multiScan));
        }
    // The comparison is fine enough to see which forward DCT made the file.
    EXPECT_NE(EncodeJpeg(cases[0].picture, false), ReferenceEncode(cases[0].picture, false, JDCT_ISLOW));
}

TEST(JpegEncode, AnEmptyPictureGivesNoBytes) {
    EXPECT_TRUE(EncodeJpeg(Bitmap24(), false).empty());
    EXPECT_TRUE(EncodeJpeg(Bitmap24(0, 5), true).empty());
    EXPECT_TRUE(EncodeJpeg(Bitmap24(5, 0), false).empty());
}

TEST(JpegEncode, APictureWiderThanJpegAllowsFailsWithTheLibraryCode) {
    try {
        EncodeJpeg(Bitmap24(65501, 1), false);
        FAIL() << "encoded";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "JPEG error #41");
    }
}

// ----- Reading -----

TEST(JpegDecode, GivesThePixelsOfTheDecodingSettings) {
    const Bitmap24 smooth = SmoothPicture(37, 29);
    const Bytes progressive = ColorJpeg(smooth, {.progressive = true});
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"baseline 4:2:0", ColorJpeg(smooth)},
        {"baseline 4:4:4", ColorJpeg(PatternPicture(19, 11, 2), {.fullChroma = true})},
        {"progressive", progressive},
        // Only the first scans: block smoothing estimates the coefficients that never came.
        {"progressive, cut short", CutInScan(progressive, 1)},
        {"red, green, blue components", ColorJpeg(smooth, {.stored = JCS_RGB})},
        {"one component per scan", ColorJpeg(smooth, {.scanPerComponent = true})},
    };
    // Each setting must make a difference somewhere, or matching the reference would prove nothing.
    bool dctSeen = false, upsamplingSeen = false, smoothingSeen = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bitmap24 decoded = DecodeJpeg(c.file).Picture;
        EXPECT_TRUE(SamePixels(decoded, ReferenceDecode(c.file)));
        dctSeen |= !SamePixels(decoded, ReferenceDecode(c.file, {.dct = JDCT_ISLOW}));
        upsamplingSeen |= !SamePixels(decoded, ReferenceDecode(c.file, {.fancyUpsampling = false}));
        smoothingSeen |= !SamePixels(decoded, ReferenceDecode(c.file, {.blockSmoothing = false}));
    }
    EXPECT_TRUE(dctSeen);
    EXPECT_TRUE(upsamplingSeen);
    EXPECT_TRUE(smoothingSeen);
}

TEST(JpegDecode, RedGreenBlueComponentsLandInTheirOwnChannels) {
    const ColorRGB quadrants[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 200, 20}};
    Bitmap24 picture(32, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) picture.SetPixel(x, y, quadrants[(y / 16) * 2 + x / 16]);
    using Stored = std::optional<J_COLOR_SPACE>;
    for (const Stored stored : {Stored(JCS_RGB), Stored()}) {
        SCOPED_TRACE(stored ? "red, green, blue components" : "YCbCr components");
        const Bytes file = ColorJpeg(picture, {.stored = stored, .fullChroma = true, .quality = 95});
        const Bitmap24 decoded = DecodeJpeg(file).Picture;
        for (int q = 0; q < 4; ++q) {
            const ColorRGB got = decoded.Pixel(8 + 16 * (q % 2), 8 + 16 * (q / 2));
            EXPECT_NEAR(got.Red, quadrants[q].Red, 3) << q;
            EXPECT_NEAR(got.Green, quadrants[q].Green, 3) << q;
            EXPECT_NEAR(got.Blue, quadrants[q].Blue, 3) << q;
        }
    }
}

TEST(JpegDecode, GrayFilesComeOutOn236LevelsAndGoBackInColour) {
    // Rows 0 to 15: bands of flat gray, each in whole blocks so that they decode exactly; below
    // them a ramp. The quantizer reproduces 127; 121 lies between the levels 120 and 122; and 128,
    // though a level's value, is taken for level 117 (127) by the library's colour index, so it
    // comes out as 127 and 128 mixed.
    struct Band {
        int gray;
        std::set<int> outputs;
    };
    const Band bands[] = {{127, {127}}, {121, {120, 122}}, {128, {127, 128}}, {127, {127}}};
    const int width = 64, height = 48;
    Bytes samples;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            samples.push_back(std::uint8_t(y < 16 ? bands[x / 16].gray : x * 4 + y - 16));
    const Bytes file = MakeJpeg(width, height, samples, {.components = 1, .input = JCS_GRAYSCALE});

    const Bitmap24 decoded = DecodeJpeg(file).Picture;
    std::set<int> levels;
    for (int j = 0; j < 236; ++j) levels.insert((j * 255 + 117) / 235);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const ColorRGB c = decoded.Pixel(x, y);
            ASSERT_TRUE(c.Red == c.Green && c.Green == c.Blue) << x << "," << y;
            ASSERT_TRUE(levels.count(c.Red)) << int(c.Red) << " at " << x << "," << y;
        }
    for (int b = 0; b < 4; ++b) {
        SCOPED_TRACE("band of gray " + std::to_string(bands[b].gray));
        std::set<int> seen;
        int sum = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 16 * b; x < 16 * b + 16; ++x) {
                seen.insert(decoded.Pixel(x, y).Red);
                sum += decoded.Pixel(x, y).Red;
            }
        EXPECT_EQ(seen, bands[b].outputs);
        EXPECT_NEAR(sum / 256.0, bands[b].gray, 0.15);  // the dithering keeps the mean
    }
    // The library's one-pass quantizer with Floyd-Steinberg dithering, not merely some dithering.
    EXPECT_TRUE(SamePixels(decoded, ReferenceDecode(file)));
    EXPECT_FALSE(SamePixels(decoded, ReferenceDecode(file, {.dither = JDITHER_ORDERED})));

    const std::vector<Segment> written = HeaderSegments(EncodeJpeg(decoded, false));
    const Segment* sof = FindSegment(written, 0xC0);
    ASSERT_NE(sof, nullptr);
    EXPECT_EQ(sof->payload.at(5), 3) << "components";
}

TEST(JpegDecode, FourComponentFilesBecomeRedGreenBlue) {
    struct Case {
        const char* name;
        J_COLOR_SPACE stored;
        bool adobe;
        Bytes cmyk;  // as the file stores it: inverted (255 is no ink), with Adobe's marker or without
        ColorRGB expected;
    };
    const Case cases[] = {
        {"cyan, Adobe", JCS_CMYK, true, {0, 255, 255, 255}, {0, 255, 255}},
        {"cyan, no marker", JCS_CMYK, false, {0, 255, 255, 255}, {0, 255, 255}},
        {"magenta, no marker", JCS_CMYK, false, {255, 0, 255, 255}, {255, 0, 255}},
        {"a map's green, no marker", JCS_CMYK, false, {180, 255, 180, 230}, {162, 230, 162}},
        {"white, no marker", JCS_CMYK, false, {255, 255, 255, 255}, {255, 255, 255}},
        {"half black, Adobe", JCS_CMYK, true, {255, 255, 255, 127}, {127, 127, 127}},
        {"magenta and yellow, YCCK", JCS_YCCK, true, {255, 0, 0, 255}, {255, 0, 0}},
        {"yellow and some black, YCCK", JCS_YCCK, true, {255, 255, 0, 200}, {200, 200, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = SolidJpeg(4, JCS_CMYK, c.cmyk, {.stored = c.stored, .adobeMarker = c.adobe, .quality = 95});
        const Bitmap24 decoded = DecodeJpeg(file).Picture;
        ASSERT_EQ(decoded.Width(), 16);
        const ColorRGB got = decoded.Pixel(7, 9);
        EXPECT_NEAR(got.Red, c.expected.Red, 3);
        EXPECT_NEAR(got.Green, c.expected.Green, 3);
        EXPECT_NEAR(got.Blue, c.expected.Blue, 3);
        EXPECT_EQ(DistinctColors(decoded).size(), 1u);

        // Written back as an ordinary three-component file of the same colour.
        const Bytes written = EncodeJpeg(decoded, false);
        const std::vector<Segment> segments = HeaderSegments(written);
        ASSERT_NE(FindSegment(segments, 0xC0), nullptr);
        EXPECT_EQ(FindSegment(segments, 0xC0)->payload.at(5), 3) << "components";
        EXPECT_LE(MaxChannelDifference(DecodeJpeg(written).Picture, decoded), 2);
    }
}

TEST(JpegDecode, ColourReductionLeavesAtMost236Colours) {
    const Bitmap24 picture = SmoothPicture(64, 64);
    const Bytes file = ColorJpeg(picture);
    const Bitmap24 full = DecodeJpeg(file).Picture;
    ASSERT_GT(DistinctColors(full).size(), 236u);
    {
        ReducedColors reduce(true);
        const Bitmap24 reduced = DecodeJpeg(file).Picture;
        EXPECT_LE(DistinctColors(reduced).size(), 236u);
        EXPECT_TRUE(SamePixels(reduced, ReferenceDecode(file, {.quantize = true})));
        // Gray files keep their own 236 levels.
        const Bytes gray = SolidJpeg(1, JCS_GRAYSCALE, {121}, {});
        EXPECT_TRUE(SamePixels(DecodeJpeg(gray).Picture, ReferenceDecode(gray)));
    }
    EXPECT_TRUE(SamePixels(DecodeJpeg(file).Picture, full)) << "setting restored";
}

TEST(JpegDecode, ScanLayoutBecomesMultiScanAndDecidesTheFrameWritten) {
    const Bitmap24 picture = SmoothPicture(40, 30);
    struct Case {
        const char* name;
        Coding coding;
        std::uint8_t sourceFrame;
        bool multiScan;
        std::uint8_t writtenFrame;
    };
    const Case cases[] = {
        {"baseline", {}, 0xC0, false, 0xC0},
        {"progressive", {.progressive = true}, 0xC2, true, 0xC2},
        {"sequential, one scan per component", {.scanPerComponent = true}, 0xC0, true, 0xC2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes source = ColorJpeg(picture, c.coding);
        ASSERT_EQ(FrameMarker(source), c.sourceFrame);
        const DecodedJpeg decoded = DecodeJpeg(source);
        EXPECT_EQ(decoded.Traits.MultiScan, c.multiScan);
        const Bytes written = EncodeJpeg(decoded.Picture, decoded.Traits.MultiScan);
        EXPECT_EQ(FrameMarker(written), c.writtenFrame);
        EXPECT_EQ(DecodeJpeg(written).Traits.MultiScan, c.multiScan);
    }
}

// A three-component source is written with its own sampling, so that recolouring it loses none
// of the colour resolution it had; other sources get colour at half resolution both ways, as a
// picture from no JPEG file does.
TEST(JpegEncode, WritesThreeComponentsWithTheSourcesSampling) {
    const Bitmap24 picture = SmoothPicture(40, 24);
    using Factors = std::vector<std::pair<int, int>>;  // across and down, component by component
    const Factors halfBothWays{{2, 2}, {1, 1}, {1, 1}};
    struct Case {
        const char* name;
        Bytes file;
        Factors written;
    };
    const Case cases[] = {
        {"4:4:4", ColorJpeg(picture, {.fullChroma = true}), {{1, 1}, {1, 1}, {1, 1}}},
        {"4:2:2", ColorJpeg(picture, {.chroma422 = true}), {{2, 1}, {1, 1}, {1, 1}}},
        {"4:4:0", ColorJpeg(picture, {.luma = {1, 2}}), {{1, 2}, {1, 1}, {1, 1}}},
        {"4:2:0", ColorJpeg(picture), halfBothWays},
        {"4:4:4, progressive", ColorJpeg(picture, {.progressive = true, .fullChroma = true}), {{1, 1}, {1, 1}, {1, 1}}},
        // Unusual factors the library reads, it writes as well: they are kept too.
        {"4:1:1", ColorJpeg(picture, {.luma = {4, 1}}), {{4, 1}, {1, 1}, {1, 1}}},
        {"luma 3 x 2", ColorJpeg(picture, {.luma = {3, 2}}), {{3, 2}, {1, 1}, {1, 1}}},
        {"stored as RGB", ColorJpeg(picture, {.stored = JCS_RGB, .fullChroma = true}), {{1, 1}, {1, 1}, {1, 1}}},
        {"gray", MakeJpeg(40, 24, Bytes(40 * 24, 90), {.components = 1, .input = JCS_GRAYSCALE}), halfBothWays},
        {"CMYK", MakeJpeg(40, 24, Bytes(40 * 24 * 4, 200), {.components = 4, .input = JCS_CMYK, .fullChroma = true}),
         halfBothWays},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedJpeg decoded = DecodeJpeg(c.file);
        const test::JpegCoefficients written = test::ReadCoefficients(EncodeJpeg(decoded.Picture, decoded.Traits));
        EXPECT_EQ(written.Space, JCS_YCbCr);
        Factors factors;
        for (const auto& component : written.Components) factors.emplace_back(component.HSamp, component.VSamp);
        EXPECT_EQ(factors, c.written);
    }
    // A picture from no JPEG file, as before.
    JpegTraits none;
    Factors factors;
    for (const auto& component : test::ReadCoefficients(EncodeJpeg(picture, none)).Components)
        factors.emplace_back(component.HSamp, component.VSamp);
    EXPECT_EQ(factors, halfBothWays);
}

TEST(JpegDecode, AFileCutShortDecodesAsFarAsItGoes) {
    const Bitmap24 picture = SmoothPicture(64, 64);
    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        const Bytes file = ColorJpeg(picture, {.progressive = progressive});
        const Bitmap24 whole = DecodeJpeg(file).Picture;
        const Bitmap24 decoded = DecodeJpeg(CutInScan(file)).Picture;
        ASSERT_EQ(decoded.Width(), 64);
        ASSERT_EQ(decoded.Height(), 64);
        if (progressive) continue;
        // The first row of blocks lies wholly in the data that is left.
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 64; ++x) ASSERT_EQ(decoded.Pixel(x, y), whole.Pixel(x, y)) << x << "," << y;
    }
}

TEST(JpegDecode, PicturesOneRowOrColumnRoundTrip) {
    for (const auto& [width, height] : {std::pair{37, 1}, std::pair{1, 1}, std::pair{300, 1}, std::pair{1, 23}})
        for (const bool multiScan : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + (multiScan ? " multi-scan" : ""));
            const Bitmap24 picture = SmoothPicture(width, height);
            const DecodedJpeg decoded = DecodeJpeg(EncodeJpeg(picture, multiScan));
            ASSERT_EQ(decoded.Picture.Width(), width);
            ASSERT_EQ(decoded.Picture.Height(), height);
            EXPECT_EQ(decoded.Traits.MultiScan, multiScan);
            EXPECT_LE(MaxChannelDifference(decoded.Picture, picture), 24);
        }
}

TEST(JpegDecode, FailuresCarryTheLibraryCode) {
    const Bytes valid = ColorJpeg(SmoothPicture(8, 8));
    // The start-of-image marker and the quantization tables of a real file, and then its end.
    Bytes tablesOnly(valid.begin(), valid.begin() + 2);
    for (std::size_t pos = 2; valid[pos + 1] != 0xC0;) {
        const std::size_t next = pos + 2 + (std::size_t(valid[pos + 2]) << 8 | valid[pos + 3]);
        if (valid[pos + 1] == 0xDB)
            tablesOnly.insert(tablesOnly.end(), valid.begin() + std::ptrdiff_t(pos),
                              valid.begin() + std::ptrdiff_t(next));
        pos = next;
    }
    tablesOnly.insert(tablesOnly.end(), {0xFF, 0xD9});
    Bytes twoComponents(2 * 8 * 8, 100);

    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    const Case cases[] = {
        {"empty", {}, "JPEG error #42"},
        {"a BMP file", ReadBytes((test::BmpSuite() / "g" / "rgb24.bmp").string()), "JPEG error #53"},
        {"start and end of image only", {0xFF, 0xD8, 0xFF, 0xD9}, "JPEG error #51"},
        {"tables only", tablesOnly, "JPEG error #51"},
        {"two components", MakeJpeg(8, 8, twoComponents, {.components = 2, .input = JCS_UNKNOWN}),
         "JPEG error #27"},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeError(c.file), c.message) << c.name;
}

TEST(JpegDecode, AHugeFrameFailsBeforeAnythingIsAllocated) {
    const std::string tooLarge = "The picture is 65000 x 65000 pixels, more than the 268435456 pixels Vantrel can work on";
    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        Bytes file = ColorJpeg(SmoothPicture(16, 16), {.progressive = progressive});
        const std::size_t at = FrameSizeOffset(file);
        for (std::size_t i = 0; i < 4; ++i) file[at + i] = i % 2 ? 0xE8 : 0xFD;  // 65000 = 0xFDE8
        EXPECT_EQ(DecodeError(file), tooLarge);
    }
}

// ----- Files -----

TEST(JpegFiles, EveryNameButBmpLoadsAsJpegAndSavesTheSameWay) {
    TempDir dir;
    const Bitmap24 picture = SmoothPicture(24, 20);
    for (const bool progressive : {false, true})
        for (const char* name : {"x.jpg", "x.JPG", "x.jpeg", "x"}) {
            SCOPED_TRACE(std::string(name) + (progressive ? " progressive" : " baseline"));
            const Bytes source = ColorJpeg(picture, {.progressive = progressive});
            WriteBytes(dir.File(name), source);
            const LoadedPicture loaded = LoadPicture(dir.File(name));
            EXPECT_EQ(loaded.Traits.Kind, PictureKind::Jpeg);
            EXPECT_EQ(loaded.Traits.Jpeg.MultiScan, progressive);
            EXPECT_TRUE(SamePixels(loaded.Picture, DecodeJpeg(source).Picture));

            const std::string out = dir.File(std::string("edited_") + name);
            SavePicture(out, loaded.Picture, loaded.Traits);
            const Bytes written = ReadBytes(out);
            EXPECT_EQ(written, EncodeJpeg(*loaded.Picture.AsBitmap(), progressive));
            EXPECT_EQ(FrameMarker(written), progressive ? 0xC2 : 0xC0);
        }

    PictureTraits traits;
    traits.Kind = PictureKind::Jpeg;
    SavePicture(dir.File("empty.jpg"), Bitmap24(), traits);
    EXPECT_TRUE(ReadBytes(dir.File("empty.jpg")).empty());
    try {
        ReadJpeg(dir.File("missing.jpg"));
        FAIL() << "read a missing file";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Cannot open file \"", 0), 0u) << error.what();
    }
}

// A file whose first scan is repeated: up to the limit it decodes (each repeat is only a
// warning), past it the decode stops at once, in words, however small the picture. Reading all
// 5000 scans would cost about ten times the CPU of stopping after 500; the limit is far above both.
TEST(JpegDecode, AFileOfMoreScansThanAnyPictureNeedsIsRefused) {
    const Bytes progressive = EncodeJpeg(PatternPicture(32, 24), true);
    const std::string tooMany = "The JPEG file is coded in more than 500 scans, more than any picture needs";
    struct Case {
        int copies;
        bool refused;
    };
    for (const Case c : {Case{2, false}, Case{480, false}, Case{520, true}, Case{5000, true}}) {
        SCOPED_TRACE(std::to_string(c.copies) + " copies of the first scan");
        const Bytes file = test::WithFirstScanRepeated(progressive, c.copies);
        const auto begun = test::ProcessCpuTime();
        EXPECT_EQ(DecodeError(file), c.refused ? tooMany : "");
        EXPECT_LT(test::ProcessCpuTime() - begun, std::chrono::seconds(5) * test::kSanitizerSlowdown);
    }
}

// Every scan walks all the blocks of its components, with data or without: a small file claiming
// a large picture and repeating a scan costs seconds long before it has 500 scans. The blocks all
// scans cover together are bounded by the decode's pixel limit (32 full scans of a picture at the
// limit, three components of a block for every 64 pixels); past that the decode stops in words,
// before the scan that goes over. At the largest limit that is about a second of CPU.
TEST(JpegDecode, ScansCoveringMoreBlocksThanAPictureNeedsAreRefused) {
    // Colour sampled 4:2:0; its first scan covers every block of the three components.
    const Bytes progressive = EncodeJpeg(PatternPicture(32, 24), true);
    const std::string tooCostly = "The JPEG file is coded in more scans than a picture of its size needs";
    struct Case {
        const char* name;
        int size;  // the width and height the frame claims
        int copies;
        std::uint64_t maxPixels;
        bool refused;
    };
    const Case cases[] = {
        // 1.5 million blocks a scan: the bound is reached after some 256 scans, with 200 MB of
        // coefficients; without it, the 500-scan rule would stop the decode at twice the cost.
        {"8192 x 8192 at the default limit", 8192, 1000, MaxPixels(), true},
        {"1024 x 1024 at a limit of 1024 x 1024", 1024, 400, 1024 * 1024, true},
        // Twenty scans of the whole picture and the nine others of the file: within the bound.
        {"1024 x 1024 at a limit of 1024 x 1024, 20 copies", 1024, 20, 1024 * 1024, false},
        // The file refused above, far within the bound of a larger limit.
        {"1024 x 1024 at a limit of 4096 x 4096", 1024, 400, 4096 * 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = test::WithFirstScanRepeated(progressive, c.copies, c.size, c.size);
        const auto begun = test::ProcessCpuTime();
        EXPECT_EQ(test::ErrorMessage([&] { DecodeJpeg(file, c.maxPixels); }), c.refused ? tooCostly : "");
        EXPECT_LT(test::ProcessCpuTime() - begun, std::chrono::seconds(8) * test::kSanitizerSlowdown);
    }

    // Reading a source's coefficients to keep its blocks is bounded the same way, at the pixel
    // limit in force.
    SetMaxPixels(1024 * 1024);
    const Bytes file = test::WithFirstScanRepeated(progressive, 400, 1024, 1024);
    const Bitmap24 pixels(1024, 1024);
    EXPECT_EQ(test::ErrorMessage([&] { EncodeJpegKeepingBlocks(pixels, file, pixels, {}, 90, nullptr); }), tooCostly);
    SetMaxPixels(kMaxPixels);
}

// A decode that the cancel flag stops: a decode that sees the flag up for the grace time (none
// here) is abandoned with the cancel's own message.
TEST(JpegDecode, ARaisedCancelFlagStopsALongDecode) {
    // Claims 4096 x 4096 gray pixels; every one of its 480 scans is a pass over all of them, which
    // takes seconds (the decode would end without an error if the flag were not heeded).
    const Bytes gray = MakeJpeg(16, 16, Bytes(16 * 16, 128), {.components = 1, .input = JCS_GRAYSCALE, .progressive = true});
    const Bytes file = test::WithFirstScanRepeated(gray, 480, 4096, 4096);
    const test::NoCancelGrace noGrace;
    std::atomic<bool> flag{true};
    CancelWatch cancel(&flag);
    const std::uint64_t stopsBefore = CancelWatch::Stops();
    Error failure("none");
    try {
        DecodeJpeg(file, &cancel);
    } catch (const Error& error) {
        failure = error;
    }
    EXPECT_STREQ(failure.what(), msg::Cancelled);
    EXPECT_EQ(failure.SystemCode(), ECANCELED);
    EXPECT_EQ(CancelWatch::Stops(), stopsBefore + 1);
}

// Both encoders heed the cancel flag: one that sees it up for the grace time (none here) abandons
// the file with the cancel's own message. With the flag down the same call writes the file.
TEST(JpegEncode, ARaisedCancelFlagStopsAnEncode) {
    const test::NoCancelGrace noGrace;
    struct Case {
        const char* name;
        bool progressive;
        bool keepBlocks;
    };
    const Case cases[] = {
        {"whole, baseline", false, false},
        {"whole, progressive", true, false},
        {"keeping blocks, baseline", false, true},
        {"keeping blocks, progressive", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes source = ColorJpeg(SmoothPicture(64, 48), {.progressive = c.progressive});
        const DecodedJpeg decoded = DecodeJpeg(source);
        Bitmap24 edited = decoded.Picture;
        edited.SetPixel(20, 20, {255, 0, 0});
        std::atomic<bool> flag{true};
        CancelWatch cancel(&flag);
        const auto encode = [&] {
            if (c.keepBlocks) return EncodeJpegKeepingBlocks(edited, source, decoded.Picture, decoded.Traits, 90, &cancel).File;
            return EncodeJpeg(edited, decoded.Traits, 90, &cancel);
        };
        const std::uint64_t stopsBefore = CancelWatch::Stops();
        Error failure("none");
        try {
            encode();
        } catch (const Error& error) {
            failure = error;
        }
        EXPECT_STREQ(failure.what(), msg::Cancelled);
        EXPECT_EQ(failure.SystemCode(), ECANCELED);
        EXPECT_EQ(CancelWatch::Stops(), stopsBefore + 1);

        flag = false;
        EXPECT_FALSE(encode().empty());
        EXPECT_EQ(CancelWatch::Stops(), stopsBefore + 1);
    }
}

}  // namespace
}  // namespace vantrel
