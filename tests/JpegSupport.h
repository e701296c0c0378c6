#pragma once
// JPEG helpers the tests share: files made with libjpeg driven the plain way, the plain encoder
// that gives reference outputs, and the marker segments of a file.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <optional>
#include <vector>

#include <jpeglib.h>

#include "Jpeg.h"
#include "Picture.h"

namespace vantrel::test {

using Bytes = std::vector<std::uint8_t>;

// An error manager for libjpeg in fixtures and references, which only ever meet valid data: a
// fatal error there is a fault of the test and aborts it; warnings are ignored.
jpeg_error_mgr* TestErrors(jpeg_error_mgr& errors);

// How a fixture file is coded.
struct Coding {
    int components = 3;
    J_COLOR_SPACE input = JCS_RGB;
    std::optional<J_COLOR_SPACE> stored{};  // the file's colour space; none: the library's choice
    std::optional<bool> adobeMarker{};      // none: the library's choice
    bool progressive = false;
    bool scanPerComponent = false;  // sequential, but one scan for each component
    bool fullChroma = false;        // every component sampled 1 x 1
    bool chroma422 = false;         // luma sampled 2 x 1, chroma halved across only
    unsigned restartInterval = 0;   // MCUs between restart markers; 0: none
    bool arithmetic = false;        // arithmetic coding instead of Huffman
    int quality = 75;
    std::optional<bool> jfif{};             // whether to write a JFIF header; none: the library's choice
    JfifDensity density{};                  // in the JFIF header
    std::vector<JpegMarker> markers{};      // written after the JFIF header, in this order
    JpegSampling luma{};                    // luma's factors with colour 1 x 1; 0 x 0: as above
};

// A JPEG file of `samples`: rows of `coding.components` interleaved samples per pixel.
Bytes MakeJpeg(int width, int height, const Bytes& samples, const Coding& coding = {});

// Red, green, blue samples of a picture, and a JPEG file of them.
Bytes RgbSamples(const Bitmap24& picture);
Bytes ColorJpeg(const Bitmap24& picture, const Coding& coding = {});

// `picture` encoded by libjpeg alone, fed as red, green, blue rows, with the engine's settings
// (quality 90, forced baseline tables, simple progression for multi-scan) but `dct`, and the JFIF
// density given: what the engine must write, markers aside.
Bytes ReferenceEncode(const Bitmap24& picture, bool multiScan, J_DCT_METHOD dct = JDCT_FLOAT,
                      const JfifDensity& density = {}, int quality = 90);

// The DCT coefficients of a file, component by component, block rows top down, as the library
// reads them (natural order within a block).
struct JpegCoefficients {
    struct Component {
        int HSamp = 1, VSamp = 1;
        unsigned WidthInBlocks = 0, HeightInBlocks = 0;
        std::vector<std::array<JCOEF, DCTSIZE2>> Blocks;
    };
    std::vector<Component> Components;
    int MaxHSamp = 1, MaxVSamp = 1;
    J_COLOR_SPACE Space = JCS_UNKNOWN;
    bool Progressive = false;
    bool Arithmetic = false;
    unsigned RestartInterval = 0;
};
JpegCoefficients ReadCoefficients(const Bytes& file);

// One marker segment of a file.
struct Segment {
    std::uint8_t marker = 0;
    Bytes payload;  // after the length field
};

// The marker segments from the start-of-image marker up to and including the first start of scan.
std::vector<Segment> HeaderSegments(const Bytes& file);
const Segment* FindSegment(const std::vector<Segment>& segments, std::uint8_t marker);

// A progressive file whose first scan comes `copies` times in a row, each copy as costly to
// decode as the first, and whose frame header claims `width` x `height` pixels when they are not
// 0 (the scans then hold far less data than so large a picture needs, which the library fills in).
Bytes WithFirstScanRepeated(const Bytes& progressive, int copies, int width = 0, int height = 0);


// The file without its application and comment segments other than the JFIF header: what is left
// is the coded picture and its resolution.
Bytes WithoutMetadata(const Bytes& file);

}  // namespace vantrel::test
