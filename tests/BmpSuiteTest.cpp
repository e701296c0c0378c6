// Reading every file of the public BMP suite: good files must match their reference pictures,
// questionable and bad ones must end in a picture or a clean Error, never a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Bmp.h"
#include "Error.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::BmpSuite;
using test::ReadBytes;

// A binary PPM (P6, maxval 255): RGB bytes, top row first.
struct Ppm {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Rgb;
};

Ppm ReadPpm(const fs::path& path) {
    const std::vector<std::uint8_t> bytes = ReadBytes(path.string());
    std::size_t pos = 0;
    // The next whitespace-separated header token, skipping '#' comments.
    auto token = [&]() {
        std::string t;
        while (pos < bytes.size()) {
            const char c = char(bytes[pos]);
            if (c == '#') {
                while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                if (!t.empty()) break;
                ++pos;
            } else {
                t += c;
                ++pos;
            }
        }
        return t;
    };
    if (token() != "P6") throw std::runtime_error("not a P6 file: " + path.string());
    Ppm ppm;
    ppm.Width = std::stoi(token());
    ppm.Height = std::stoi(token());
    if (std::stoi(token()) != 255) throw std::runtime_error("maxval is not 255: " + path.string());
    ++pos;  // the single whitespace byte after maxval
    const std::size_t size = std::size_t(ppm.Width) * std::size_t(ppm.Height) * 3;
    if (bytes.size() - pos < size) throw std::runtime_error("short PPM: " + path.string());
    ppm.Rgb.assign(bytes.begin() + std::ptrdiff_t(pos), bytes.begin() + std::ptrdiff_t(pos + size));
    return ppm;
}

// Empty when `picture` shows `ppm`; otherwise where they first differ.
std::string Difference(const Bitmap24& picture, const Ppm& ppm) {
    std::ostringstream out;
    if (picture.Width() != ppm.Width || picture.Height() != ppm.Height) {
        out << "size " << picture.Width() << "x" << picture.Height() << ", reference " << ppm.Width << "x"
            << ppm.Height;
        return out.str();
    }
    for (int y = 0; y < ppm.Height; ++y)
        for (int x = 0; x < ppm.Width; ++x) {
            const std::uint8_t* ref = &ppm.Rgb[(std::size_t(y) * std::size_t(ppm.Width) + std::size_t(x)) * 3];
            const ColorRGB got = picture.Pixel(x, y);
            if (got.Red != ref[0] || got.Green != ref[1] || got.Blue != ref[2]) {
                out << "pixel (" << x << "," << y << ") is " << int(got.Red) << "," << int(got.Green) << ","
                    << int(got.Blue) << ", reference " << int(ref[0]) << "," << int(ref[1]) << "," << int(ref[2]);
                return out.str();
            }
        }
    return {};
}

// expected.tsv: "folder/file.bmp <tab> reference.ppm [reference.ppm ...]".
std::map<std::string, std::vector<std::string>> ExpectedReferences() {
    std::map<std::string, std::vector<std::string>> expected;
    std::ifstream in(BmpSuite() / "expected.tsv");
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::istringstream refs(line.substr(tab + 1));
        std::vector<std::string>& list = expected[line.substr(0, tab)];
        for (std::string ref; refs >> ref;) list.push_back(ref);
    }
    return expected;
}

std::vector<fs::path> SuiteFiles(const std::string& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(BmpSuite() / folder))
        if (entry.path().extension() == ".bmp") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// How a suite file read: a picture, or the Error message it was refused with.
struct Outcome {
    std::optional<DecodedBmp> Loaded;
    std::string Message;
};

Outcome Decode(const fs::path& path) {
    Outcome outcome;
    try {
        outcome.Loaded = DecodeBmp(ReadBytes(path.string()));
    } catch (const Error& e) {
        outcome.Message = e.what();
    }
    return outcome;
}

// Empty when the picture matches one of the references listed for it; otherwise why not.
std::string MatchReferences(const Bitmap24& picture, const std::vector<std::string>& refs) {
    std::string why;
    for (const std::string& ref : refs) {
        const std::string diff = Difference(picture, ReadPpm(BmpSuite() / "reference" / ref));
        if (diff.empty()) return {};
        why += (why.empty() ? "" : "; ") + ref + ": " + diff;
    }
    return why;
}

class BmpSuiteTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fs::is_directory(BmpSuite() / "g")) << "no g/ in " << BmpSuite(); }
};

TEST_F(BmpSuiteTest, GoodFilesMatchTheirReferences) {
    const auto expected = ExpectedReferences();
    const auto files = SuiteFiles("g");
    ASSERT_FALSE(files.empty());
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.filename().string());
        const auto refs = expected.find("g/" + path.filename().string());
        ASSERT_NE(refs, expected.end()) << "no reference listed";
        const Outcome outcome = Decode(path);
        ASSERT_TRUE(outcome.Loaded) << "refused: " << outcome.Message;
        EXPECT_EQ(MatchReferences(outcome.Loaded->Picture, refs->second), "");
    }
}

// What reading learnt about each good file comes back when its 24-bit rewrite is read again,
// and the picture survives the round trip unchanged.
TEST_F(BmpSuiteTest, GoodFilesSurviveWritingAndReadingBack) {
    for (const fs::path& path : SuiteFiles("g")) {
        SCOPED_TRACE(path.filename().string());
        const DecodedBmp first = DecodeBmp(ReadBytes(path.string()));
        const EncodedPicture encoded = EncodeBmp(first.Picture, first.Traits);
        const DecodedBmp second = DecodeBmp(test::FileBytes(encoded));
        EXPECT_TRUE(test::SamePixels(first.Picture, second.Picture));
        EXPECT_EQ(second.Traits.CoreHeader, first.Traits.CoreHeader);
        EXPECT_EQ(second.Traits.ColorTable, first.Traits.ColorTable);
        EXPECT_EQ(second.Traits.TopDown, first.Traits.TopDown);
        EXPECT_EQ(second.Traits.PelsPerMeterX, first.Traits.PelsPerMeterX);
    }
}

// Questionable files may be read or refused; a read that differs from every reference is reported,
// not failed, since these files bend the format's rules.
TEST_F(BmpSuiteTest, QuestionableFilesReadOrFailCleanly) {
    const auto expected = ExpectedReferences();
    std::ostringstream report;
    for (const fs::path& path : SuiteFiles("q")) {
        SCOPED_TRACE(path.filename().string());
        const std::string name = "q/" + path.filename().string();
        const Outcome outcome = Decode(path);
        if (!outcome.Loaded) {
            EXPECT_FALSE(outcome.Message.empty());
            report << "  " << name << ": refused (" << outcome.Message << ")\n";
            continue;
        }
        const auto refs = expected.find(name);
        if (refs == expected.end() || refs->second.empty()) {
            report << "  " << name << ": read, no reference\n";
            continue;
        }
        const std::string why = MatchReferences(outcome.Loaded->Picture, refs->second);
        report << "  " << name << ": " << (why.empty() ? "matches" : "differs: " + why) << "\n";
    }
    std::cout << "Questionable BMP files:\n" << report.str();
}

TEST_F(BmpSuiteTest, BadFilesEndInAMessageOrAPicture) {
    const auto files = SuiteFiles("b");
    ASSERT_FALSE(files.empty());
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.filename().string());
        const Outcome outcome = Decode(path);
        if (!outcome.Loaded) {
            EXPECT_FALSE(outcome.Message.empty());
            continue;
        }
        // A picture read from a bad file has consistent storage: every pixel is touched (the
        // sanitizer build catches any read outside it).
        const Bitmap24& picture = outcome.Loaded->Picture;
        EXPECT_GT(picture.Width(), 0);
        EXPECT_GT(picture.Height(), 0);
        unsigned sum = 0;
        for (int y = 0; y < picture.Height(); ++y)
            for (int x = 0; x < picture.Width(); ++x) sum += picture.Pixel(x, y).Red;
        (void)sum;
    }
}

TEST_F(BmpSuiteTest, HugeDimensionsFromATinyFileAreRefusedBeforeAllocating) {
    const fs::path path = BmpSuite() / "b" / "reallybig.bmp";
    if (!fs::exists(path)) GTEST_SKIP();
    const Outcome outcome = Decode(path);
    ASSERT_FALSE(outcome.Loaded);
    EXPECT_EQ(outcome.Message.rfind("The picture is ", 0), 0u) << outcome.Message;
    EXPECT_NE(outcome.Message.find("pixels, more than the 268435456 pixels Vantrel can work on"), std::string::npos)
        << outcome.Message;
}

}  // namespace
}  // namespace vantrel
