// Reading every file of the public PNG suite against libpng, writing each back and reading that
// again; the corrupt files and the crashers end in the engine's Error, never a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Error.h"
#include "PictureFile.h"
#include "Png.h"
#include "PngSupport.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::PngSuite;
using test::ReadBytes;
using test::ReadWithLibpng;
using test::ReferencePng;

std::vector<fs::path> SuiteFiles(bool corrupt) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(PngSuite())) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".png" || name == "PngSuite.png") continue;
        if ((name[0] == 'x') == corrupt) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Empty when the raster shows what libpng reads; otherwise where they first differ.
std::string Difference(const Raster& raster, const ReferencePng& reference) {
    std::ostringstream out;
    if (raster.Width() != reference.Width || raster.Height() != reference.Height) {
        out << "size " << raster.Width() << "x" << raster.Height() << ", libpng " << reference.Width << "x"
            << reference.Height;
        return out.str();
    }
    for (int y = 0; y < reference.Height; ++y)
        for (int x = 0; x < reference.Width; ++x) {
            const Color16 got = PixelColor(raster, x, y);
            const std::uint16_t* want = reference.At(x, y);
            if (got != Color16{want[0], want[1], want[2], want[3]}) {
                out << "pixel (" << x << "," << y << ") is " << got.Red << "," << got.Green << "," << got.Blue << ","
                    << got.Alpha << ", libpng " << want[0] << "," << want[1] << "," << want[2] << "," << want[3];
                return out.str();
            }
        }
    return {};
}

TEST(PngSuiteTest, EveryGoodFileReadsAsLibpngReadsIt) {
    const std::vector<fs::path> files = SuiteFiles(false);
    ASSERT_GE(files.size(), 150u) << "the PNG suite is missing from " << PngSuite();
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<std::uint8_t> bytes = ReadBytes(path.string());
        const DecodedPng decoded = DecodePng(bytes);
        const ReferencePng reference = ReadWithLibpng(bytes);
        EXPECT_EQ(Difference(decoded.Picture, reference), "");
        EXPECT_EQ(decoded.Traits.ColorType, reference.ColorType);
        EXPECT_EQ(decoded.Traits.BitDepth, reference.BitDepth);
        EXPECT_EQ(decoded.Traits.Interlaced, reference.Interlaced);
    }
}

// Written back unchanged, every picture keeps its pixels, colour type, bit depth and interlacing.
TEST(PngSuiteTest, EveryGoodFileWrittenBackKeepsItsPixelsAndType) {
    for (const fs::path& path : SuiteFiles(false)) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<std::uint8_t> bytes = ReadBytes(path.string());
        const DecodedPng decoded = DecodePng(bytes);
        const std::vector<std::uint8_t> written = EncodePng(decoded.Picture, decoded.Traits);
        const ReferencePng source = ReadWithLibpng(bytes);
        const ReferencePng reread = ReadWithLibpng(written);
        EXPECT_EQ(Difference(decoded.Picture, reread), "");
        EXPECT_EQ(reread.ColorType, source.ColorType);
        EXPECT_EQ(reread.BitDepth, source.BitDepth);
        EXPECT_EQ(reread.Interlaced, source.Interlaced);
        EXPECT_EQ(reread.Warnings, std::vector<std::string>{});
    }
}

// A crasher that is a picture after all is written back as a sound file: what libpng reads of it
// without a warning is the picture read. Its malformed chunks are left out with warnings.
TEST(PngSuiteTest, CrashersThatReadAreWrittenBackAsSoundFiles) {
    int written = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(PngSuite() / "crashers")) {
        if (entry.path().extension() != ".png") continue;
        SCOPED_TRACE(entry.path().filename().string());
        DecodedPng decoded;
        try {
            decoded = DecodePng(ReadBytes(entry.path().string()));
        } catch (const Error&) {
            continue;
        }
        const ReferencePng reread = ReadWithLibpng(EncodePng(decoded.Picture, decoded.Traits));
        EXPECT_EQ(reread.Warnings, std::vector<std::string>{});
        EXPECT_EQ(Difference(decoded.Picture, reread), "");
        ++written;
    }
    EXPECT_GE(written, 1);
}

// A file with a zero-length chunk of every kind, three times over (before PLTE, between PLTE and
// IDAT, after IDAT): none of the known ones is sound, and the unknown one safe to copy stays.
TEST(PngSuiteTest, MalformedAncillaryChunksAreLeftOutWithWarnings) {
    const DecodedPng decoded = DecodePng(ReadBytes((PngSuite() / "crashers" / "empty_ancillary_chunks.png").string()));
    const std::vector<std::uint8_t> file = EncodePng(decoded.Picture, decoded.Traits);
    std::vector<std::string> types;
    for (const test::RawChunk& chunk : test::ChunksOf(file)) types.push_back(chunk.Type);
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "juNk", "PLTE", "juNk", "IDAT", "juNk", "IEND"}));
    // Each known chunk is left out once for each of its three places, in words that say why.
    EXPECT_EQ(std::count(decoded.Warnings.begin(), decoded.Warnings.end(), "the damaged gAMA chunk was left out"), 1);
    EXPECT_EQ(std::count(decoded.Warnings.begin(), decoded.Warnings.end(), "the misplaced gAMA chunk was left out"), 2);
    EXPECT_EQ(std::count(decoded.Warnings.begin(), decoded.Warnings.end(), "the damaged tIME chunk was left out"), 3);
    EXPECT_EQ(std::count(decoded.Warnings.begin(), decoded.Warnings.end(), "the misplaced bKGD chunk was left out"), 2);
    EXPECT_EQ(std::count(decoded.Warnings.begin(), decoded.Warnings.end(), "the damaged bKGD chunk was left out"), 1);
    EXPECT_EQ(decoded.Warnings.size(), 16u * 3u);  // the unknown chunk not safe to copy goes without a word
}

// Corrupt files and the crashers of the PNG reference library's tests end in the engine's Error
// with a message in words (or, for a crasher that is a valid picture after all, in that picture).
TEST(PngSuiteTest, CorruptFilesAndCrashersEndInAClearMessage) {
    std::vector<fs::path> files = SuiteFiles(true);
    for (const fs::directory_entry& entry : fs::directory_iterator(PngSuite() / "crashers"))
        if (entry.path().extension() == ".png") files.push_back(entry.path());
    ASSERT_GE(files.size(), 14u);
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<std::uint8_t> bytes = ReadBytes(path.string());
        try {
            const DecodedPng decoded = DecodePng(bytes);
            EXPECT_NE(path.filename().string()[0], 'x') << "a corrupt file was read";
            EXPECT_EQ(Difference(decoded.Picture, ReadWithLibpng(bytes)), "");
        } catch (const Error& error) {
            const std::string message = error.what();
            EXPECT_TRUE(message.starts_with("The PNG file is") || message.starts_with("The file is not a PNG") ||
                        message.starts_with("The picture is"))
                << message;
        }
    }
}

}  // namespace
}  // namespace vantrel
