// Inputs the fuzz targets found troublesome, each named after what it shows, read again on every run.
#include <gtest/gtest.h>

#include <filesystem>

#include "Bmp.h"
#include "EditBitmap.h"
#include "Error.h"
#include "Jpeg.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Runs with the fuzz targets' lower pixel limit and puts the usual one back.
class FuzzFindings : public ::testing::Test {
protected:
    void SetUp() override { SetMaxPixels(std::uint64_t(1) << 22); }
    void TearDown() override { SetMaxPixels(kMaxPixels); }
    static fs::path Folder(const char* kind) { return fs::path(VANTREL_FIXTURES_DIR) / "fuzz" / kind; }
};

// Every finding ends in a picture or a clear message, as the fuzz target's own run does.
TEST_F(FuzzFindings, EveryFindingEndsInAPictureOrAMessage) {
    for (const char* kind : {"bmp", "jpeg"})
        for (const auto& entry : fs::directory_iterator(Folder(kind))) {
            if (entry.path().filename().string().front() == '.') continue;
            SCOPED_TRACE(entry.path().string());
            std::vector<std::uint8_t> bytes = test::ReadBytes(entry.path().string());
            try {
                if (kind[0] == 'b') {
                    Bitmap24 picture = DecodeBmp(std::move(bytes)).Picture;
                    EditBitmap(picture, {{0, 0, 0}, {255, 255, 255}, 40, false});
                } else {
                    const DecodedJpeg decoded = DecodeJpeg(bytes);
                    Bitmap24 picture = decoded.Picture;
                    EditBitmap(picture, {{0, 0, 0}, {255, 255, 255}, 40, false});
                    // Also written back keeping the untouched blocks, which reads the file again.
                    (void)EncodeJpegKeepingBlocks(picture, bytes, decoded.Traits);
                }
            } catch (const Error& error) {
                EXPECT_FALSE(std::string(error.what()).empty());
            }
        }
}

// A 1.2 kB file that claims 125 x 2147483 pixels of 8 bits: just under the usual limit, so it reads
// as a mostly empty picture of 268 megapixels; above a lowered limit it is refused before any
// allocation, which is how the fuzz targets stay quick.
TEST_F(FuzzFindings, ATinyFileClaimingAHugePictureMeetsThePixelLimit) {
    std::vector<std::uint8_t> bytes = test::ReadBytes((Folder("bmp") / "tiny-file-claiming-268-megapixels.bmp").string());
    EXPECT_EQ(test::I32At(bytes, 18) * std::int64_t(test::I32At(bytes, 22)), 268435375);
    try {
        DecodeBmp(std::move(bytes));
        ADD_FAILURE() << "read a picture above the limit";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "The picture is 125 x 2147483 pixels, more than the 4194304 pixels Vantrel can work on");
    }
}

}  // namespace
}  // namespace vantrel
