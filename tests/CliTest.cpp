/*
 * Drives the vantrel-batch command end to end: each test writes pictures into a temporary folder,
 * runs the command through test::RunCommand with an argument list, and checks the exit status, the
 * text on stdout and stderr, and the bytes of each file written. Most expected outputs are built
 * by running the same load, edit, metadata and encode steps in memory (InMemory) and comparing
 * byte for byte, so a run must follow the engine exactly. The VantrelBatch fixture holds two
 * folders: one for the pictures, whose entry count shows what a run created, and one handed to
 * every run for its output streams.
 */
#include <fcntl.h>
#include <spng.h>
#include <webp/encode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "BatchCommand.h"
#include "EditBitmap.h"
#include "GifSupport.h"
#include "PictureFile.h"
#include "JpegSupport.h"
#include "PngSupport.h"
#include "Recolor.h"
#include "RunCommand.h"
#include "IcoSupport.h"
#include "TestSupport.h"
#include "TiffSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::SamePixels;
using test::Outcome;
using test::RunCommand;
using test::Slurp;
using test::TempDir;

// A 5 x 4 checkerboard: where x + y is odd the pixel is green (10,200,30), elsewhere near-white
// (250,250,250), so pixel (0,0) is the near-white one and each colour fills 10 pixels.
Bitmap24 TwoColours() {
    Bitmap24 picture(5, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) picture.SetPixel(x, y, (x + y) % 2 ? ColorRGB{10, 200, 30} : ColorRGB{250, 250, 250});
    return picture;
}

// Each test gets a fresh fixture, so `work` starts empty; tests compare FileCount against the
// files they made themselves to prove a run wrote nothing extra.
class VantrelBatch : public ::testing::Test {
protected:
    // Written with default PictureTraits, which these tests use for BMP files; returns the full
    // path for use on the command line.
    std::string MakeBmp(const std::string& name) {
        const std::string path = work.File(name);
        SavePicture(path, TwoColours(), PictureTraits{});
        return path;
    }
    // Counts entries directly in `work`, not in subfolders. Temporary files a run leaves behind
    // would show up here too.
    std::size_t FileCount() const {
        return std::size_t(std::distance(fs::directory_iterator(work.Path()), fs::directory_iterator()));
    }
    TempDir work;   // the pictures
    TempDir other;  // the command's output streams
};

// Default naming puts "edited_" before the file name in the same folder and leaves the source
// untouched.
TEST_F(VantrelBatch, RecoloursFilesBesideThemselves) {
    const std::string a = MakeBmp("a.bmp"), b = MakeBmp("b.bmp");
    // Options take their value either as the next argument or after "=", and a colour can be R,G,B
    // or #RRGGBB; #FF0080 is (255,0,128), as the expected edit below shows.
    const Outcome run = RunCommand({"--from", "10,200,30", "--to=#FF0080", "--tolerance", "5", a, b}, other);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "");

    // The expectation comes from EditBitmap on the same picture with the same pair and tolerance,
    // so the command must not change pixels in any other way.
    Bitmap24 expected = TwoColours();
    EditBitmap(expected, {{10, 200, 30}, {255, 0, 128}, 5, false});
    EXPECT_TRUE(SamePixels(LoadPicture(work.File("edited_a.bmp")).Picture, expected));
    EXPECT_TRUE(SamePixels(LoadPicture(work.File("edited_b.bmp")).Picture, expected));
    EXPECT_TRUE(SamePixels(LoadPicture(a).Picture, TwoColours()));
}

// The file names differ only in extension case or have no extension at all; each must come out as
// a JPEG, since only a BMP name would make it a bitmap.
TEST_F(VantrelBatch, EveryNameButBmpIsRecolouredAsJpeg) {
    PictureTraits jpeg;
    jpeg.Kind = PictureKind::Jpeg;
    std::vector<std::string> args{"--from", "250,250,250", "--to", "0,0,255", "--tolerance", "8"};
    Bitmap24 light(16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) light.SetPixel(x, y, {250, 250, 250});
    // A flat 250,250,250 square is used so the JPEG's lossy coding stays within tolerance 8 of
    // FROM everywhere.
    for (const char* name : {"a.jpg", "b.JPG", "c.jpeg", "d"}) {
        SavePicture(work.File(name), light, jpeg);
        args.push_back(work.File(name));
    }
    const Outcome run = RunCommand(args, other);
    EXPECT_EQ(run.Status, 0) << run.Err;
    for (const char* name : {"a.jpg", "b.JPG", "c.jpeg", "d"}) {
        const std::vector<std::uint8_t> written = ReadBytes(work.File(std::string("edited_") + name));
        // 0xFF 0xD8 is the JPEG start-of-image marker, so these two bytes show the format written
        // whatever the name.
        ASSERT_GE(written.size(), 2u) << name;
        EXPECT_EQ(written[0], 0xFF);
        EXPECT_EQ(written[1], 0xD8) << name << " is written as a JPEG";
        // After lossy coding the blue is not exactly 255, so only loose bounds are checked: blue
        // high and red low.
        const ColorRGB corner = LoadPicture(work.File(std::string("edited_") + name)).Picture.Pixel(0, 0);
        EXPECT_GT(corner.Blue, 200) << name;
        EXPECT_LT(corner.Red, 60) << name;
    }
}

// The quality asked for is the one the encoder uses: the file is what libjpeg alone writes at it.
TEST_F(VantrelBatch, QualityReachesTheJpegEncoder) {
    // The pattern picture is saved once as JPEG and decoded once; each quality run re-reads the
    // same source.
    PictureTraits jpeg;
    jpeg.Kind = PictureKind::Jpeg;
    const std::string source = work.File("p.jpg");
    SavePicture(source, test::PatternPicture(48, 32, 3), jpeg);
    const DecodedJpeg decoded = DecodeJpeg(ReadBytes(source));
    // Quality 90 is left off the command line, so that case checks the default quality the command
    // uses.
    for (const int quality : {1, 50, 90, 100}) {
        SCOPED_TRACE(quality);
        std::vector<std::string> args{"--from", "1,2,3", "--to", "4,5,6"};
        if (quality != 90) args.insert(args.end(), {"--quality", std::to_string(quality)});
        args.push_back(source);
        const Outcome run = RunCommand(args, other);
        ASSERT_EQ(run.Status, 0) << run.Err;
        // The expected bytes re-encode the decoded picture unchanged, with the float DCT, so the
        // pair 1,2,3 must match no pixel of the pattern; metadata is set aside on both sides
        // before comparing.
        EXPECT_EQ(test::WithoutMetadata(ReadBytes(work.File("edited_p.jpg"))),
                  test::WithoutMetadata(test::ReferenceEncode(decoded.Picture, false, JDCT_FLOAT, {}, quality)));
    }
}

// With --keep-untouched-blocks a JPEG file is written as the engine writes it keeping its blocks;
// a file it cannot do that for is written whole, with a warning.
TEST_F(VantrelBatch, KeepUntouchedBlocksWritesOnlyTheChangedBlocksAnew) {
    // Only the top-left 16 x 16 square is near-white, so with 8 x 8 blocks only the blocks
    // covering it are touched by the pair and the rest can be kept.
    Bitmap24 picture(64, 48);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) picture.SetPixel(x, y, x < 16 && y < 16 ? ColorRGB{250, 250, 250} : ColorRGB{20, 90, 40});
    const std::string colour = work.File("c.jpg"), gray = work.File("g.jpg");
    test::WriteBytes(colour, test::ColorJpeg(picture, {.quality = 85}));
    test::Bytes samples;
    // The first 512 samples are the top 8 rows of the 64-wide gray picture set to 250, so the gray
    // file also has pixels matching FROM.
    for (int i = 0; i < 64 * 48; ++i) samples.push_back(i < 512 ? 250 : std::uint8_t(i % 200));
    test::WriteBytes(gray, test::MakeJpeg(64, 48, samples, {.components = 1, .input = JCS_GRAYSCALE}));
    // Both files go through one run; the gray one cannot be written keeping blocks and must not
    // stop the run (status 0).
    const Outcome run = RunCommand({"--keep-untouched-blocks", "--from", "250,250,250", "--to", "255,0,0",
                                    "--tolerance", "12", colour, gray},
                                   other);
    EXPECT_EQ(run.Status, 0) << run.Err;

    // The expected colour file is built the way a run builds it: load with block keeping enabled,
    // edit pixels, recolour metadata, then encode with KeepUntouchedJpegBlocks.
    RecolorSettings settings{{250, 250, 250}, {255, 0, 0}, 12, false};
    EncodeOptions keep;
    keep.KeepUntouchedJpegBlocks = true;
    LoadedPicture loaded = LoadPicture(Folder(colour), colour, nullptr, true);
    EditPicture(loaded.Picture, settings);
    RecolorMetadata(loaded.Traits, settings);
    const EncodedPicture expected = EncodePicture(loaded.Picture, loaded.Traits, keep);
    // The colour file must be encodable with its blocks kept, so the in-memory path raises no
    // warning there.
    EXPECT_TRUE(expected.Warnings.empty());
    EXPECT_EQ(ReadBytes(work.File("edited_c.jpg")), test::FileBytes(expected));
    // The gray file cannot hold red: written whole, and said so.
    EXPECT_NE(run.Err.find(gray + ": encoded whole, no block kept as it was: a gray picture cannot hold the new colour"),
              std::string::npos)
        << run.Err;
    EXPECT_TRUE(fs::exists(work.File("edited_g.jpg")));
}

// A PNG (named in any case), a BMP and a JPEG in one run: each written in its own format, the PNG
// exactly as the engine recolours and encodes it in memory.
TEST_F(VantrelBatch, PngBmpAndJpegInOneRun) {
    // The icon is copied under an upper-case .PNG name to check that the extension's case does not
    // change how the file is read or named.
    const std::vector<std::uint8_t> icon = ReadBytes((test::PngSuite() / "basn6a08.png").string());
    test::WriteBytes(work.File("icon.PNG"), icon);
    const std::string bmp = MakeBmp("b.bmp");
    PictureTraits jpeg;
    jpeg.Kind = PictureKind::Jpeg;
    SavePicture(work.File("c.jpg"), TwoColours(), jpeg);
    // Red, as in the icon's top rows, whose first pixel is transparent.
    const RecolorSettings settings{{255, 0, 8}, {0, 0, 255}, 10, false};
    // Three files in three formats in one run; the edited copies keep the source names, case
    // included.
    const Outcome run = RunCommand(
        {"--from", "255,0,8", "--to", "0,0,255", "--tolerance", "10", work.File("icon.PNG"), bmp, work.File("c.jpg")},
        other);
    EXPECT_EQ(run.Status, 0) << run.Err;

    // The expected PNG is decoded from the same bytes, edited with the same settings, and encoded
    // with the decoded traits, so the run must keep the source's PNG traits.
    DecodedPng decoded = DecodePng(icon);
    Image expected(std::move(decoded.Picture));
    // Guards the test itself: if the pair matched nothing, comparing bytes would prove nothing
    // about recolouring.
    ASSERT_GT(CountMatches(expected, settings), 0u);
    EditPicture(expected, settings);
    EXPECT_EQ(ReadBytes(work.File("edited_icon.PNG")), EncodePng(*expected.AsRaster(), decoded.Traits));
    // libpng reads back 16-bit samples, so a full channel is 65535.
    const test::ReferencePng written = test::ReadWithLibpng(ReadBytes(work.File("edited_icon.PNG")));
    EXPECT_EQ(written.At(0, 0)[0], 65535) << "a transparent pixel is never changed";
    EXPECT_EQ(written.At(1, 0)[2], 65535) << "a visible one is";
    EXPECT_EQ(ReadBytes(work.File("edited_b.bmp")).at(0), 'B');
    EXPECT_EQ(ReadBytes(work.File("edited_c.jpg")).at(0), 0xFF);
    // Three sources plus three edited copies: no other file may be left in the folder.
    EXPECT_EQ(FileCount(), 6u);
}

// The file the engine makes of `path` in memory with `settings`: what a run must write for it.
std::vector<std::uint8_t> InMemory(const std::string& path, const RecolorSettings& settings,
                                   const EncodeOptions& options = {}) {
    // The last argument asks for block keeping on load only when the options will encode with it,
    // so the loaded state matches what the encoder then needs.
    LoadedPicture loaded = LoadPicture(Folder(path), path, nullptr, options.KeepUntouchedJpegBlocks);
    // PixelSettings adapts the settings to the picture's kind, and warnings go into the traits, so
    // a format that cannot honour an option (such as a GIF with soft edges) is edited as the run
    // would edit it.
    EditPicture(loaded.Picture, PixelSettings(loaded.Traits.Kind, settings), &loaded.Traits.Warnings);
    RecolorMetadata(loaded.Traits, settings);
    return test::FileBytes(EncodePicture(loaded.Picture, loaded.Traits, options));
}

// A disc of FROM drawn anti-aliased over a white and orange ground, 24 x 20 pixels.
Bitmap24 SoftDisc(ColorRGB from) {
    // The centre (11.7, 10.2) sits off the pixel grid, so the disc's rim is made of blended
    // colours; the ground switches from white to orange at x = 12, across the disc.
    return test::AntiAliasedDisc(24, 20, 11.7, 10.2, 6.3, from, [](int x, int) {
        return x < 12 ? ColorRGB{255, 255, 255} : ColorRGB{240, 130, 20};
    });
}

// A 6 x 4 GIF with a four-colour global table and three frames; entry 3 (12,198,33) lies within 2
// or 3 of the green (10,200,30) on each channel.
std::vector<std::uint8_t> AnimatedGif() {
    test::GifPlan plan;
    plan.Width = 6;
    plan.Height = 4;
    plan.GlobalTable = {{10, 200, 30}, {250, 250, 250}, {0, 0, 0}, {12, 198, 33}};
    plan.Loops = 2;
    for (int f = 0; f < 3; ++f) {
        // Frames differ in two plan fields: frame 1 sets the sixth field, and frame 2 passes 3
        // where the others pass -1.
        test::GifFramePlan frame{0, 0, 6, 4, {}, f == 1, f == 2 ? 3 : -1, 20, 1, false, {}};
        // Each frame's indices start one entry further into the table, so every frame uses all
        // four colours in a different arrangement.
        for (int i = 0; i < 24; ++i) frame.Indices.push_back(std::uint8_t((i + f) % 4));
        plan.Frames.push_back(frame);
    }
    return test::MakeGif(plan);
}

// A small RGBA picture with some pixels in the colour the run replaces and a transparent corner, as
// a WebP file coded without loss or lossy.
std::vector<std::uint8_t> SmallWebp(bool lossless) {
    // Pixels form 4 x 4 squares alternating green (10,200,30) and near-white; the top-left 3 x 3
    // pixels have alpha 0.
    constexpr int kWidth = 24, kHeight = 16;
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const bool green = (x / 4 + y / 4) % 2 == 0;
            rgba.insert(rgba.end(), {std::uint8_t(green ? 10 : 250), std::uint8_t(green ? 200 : 250),
                                     std::uint8_t(green ? 30 : 250), std::uint8_t(x < 3 && y < 3 ? 0 : 255)});
        }
    std::uint8_t* out = nullptr;
    // The stride is 4 bytes per pixel times the width; the lossy branch codes at quality 90.
    const std::size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), kWidth, kHeight, 4 * kWidth, &out)
                                      : WebPEncodeRGBA(rgba.data(), kWidth, kHeight, 4 * kWidth, 90, &out);
    std::vector<std::uint8_t> file(out, out + size);
    // The encoder allocates `out`, so it is released with WebPFree once the bytes are copied into
    // the vector.
    WebPFree(out);
    return file;
}

// Every format in one run, with one job and with two, and two pairs: each file written in its own
// format, exactly as the engine recolours and encodes it in memory.
TEST_F(VantrelBatch, EveryFormatInOneRun) {
    // The settings for InMemory must mirror the command line: first pair 10,200,30 to 200,0,200 at
    // tolerance 4, second pair tifftest::kFrom to tifftest::kTo, so those constants must equal
    // 200,40,30 and 20,90,230.
    RecolorSettings settings{{10, 200, 30}, {200, 0, 200}, 4, false};
    settings.MorePairs.push_back({tifftest::kFrom, tifftest::kTo, false});
    // The run is repeated with one and with two jobs, each in a fresh folder, so the bytes written
    // must not depend on how many workers share the files.
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        TempDir folder;
        std::vector<std::string> names{"b.bmp", "c.jpg", "icon.png", "anim.gif", "exact.webp", "photo.WEBP"};
        test::WriteBytes(folder.File("exact.webp"), SmallWebp(true));
        test::WriteBytes(folder.File("photo.WEBP"), SmallWebp(false));
        test::WriteBytes(folder.File("icon.png"), ReadBytes((test::PngSuite() / "basn6a08.png").string()));
        test::WriteBytes(folder.File("anim.gif"), AnimatedGif());
        names.push_back("icons.ico");
        test::WriteBytes(folder.File("icons.ico"), test::SmallIcon({10, 200, 30}));
        // Two pages of the second pair's FROM, in two layouts and compressions.
        names.push_back("pages.tif");
        // The two TIFF pages differ in bit depth, compression, predictor and extra alpha sample,
        // so both code paths of the TIFF writer are run on one file.
        test::WriteBytes(folder.File("pages.tif"),
                         tifftest::MakeTiff({tifftest::Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, 0, PREDICTOR_HORIZONTAL),
                                             tifftest::Shape(PHOTOMETRIC_RGB, 16, COMPRESSION_ADOBE_DEFLATE,
                                                            EXTRASAMPLE_UNASSALPHA)}));
        names.push_back("drawing.svg");
        const std::string drawing =
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 8 8\">\n"
            "  <rect width=\"8\" height=\"8\" fill=\"#0AC81E\"/>\n"
            "  <circle cx=\"4\" cy=\"4\" r=\"2\" style=\"fill: rgb(200, 40, 30); stroke: navy\"/>\n"
            "</svg>\n";
        test::WriteBytes(folder.File("drawing.svg"), std::vector<std::uint8_t>(drawing.begin(), drawing.end()));
        PictureTraits traits;
        SavePicture(folder.File("b.bmp"), TwoColours(), traits);
        traits.Kind = PictureKind::Jpeg;
        SavePicture(folder.File("c.jpg"), TwoColours(), traits);
        // The first --from pairs with the first --to and the second with the second; --tolerance
        // applies to both pairs.
        std::vector<std::string> args{"--jobs", jobs, "--from", "10,200,30", "--to", "200,0,200", "--from", "200,40,30",
                                      "--to", "20,90,230", "--tolerance", "4"};
        for (const std::string& name : names) args.push_back(folder.File(name));
        const Outcome run = RunCommand(args, other);
        ASSERT_EQ(run.Status, 0) << run.Err;
        // Every format, SVG included, must match the in-memory engine's output byte for byte.
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(ReadBytes(folder.File("edited_" + name)), InMemory(folder.File(name), settings));
        }
        const std::vector<std::uint8_t> written = ReadBytes(folder.File("edited_drawing.svg"));
        // The SVG is rewritten in place as text: #0AC81E (10,200,30) becomes #c800c8 (200,0,200)
        // and rgb(200, 40, 30) becomes #145ae6 (20,90,230), each in lower-case hex, while the
        // stroke and all other text stay as they were.
        EXPECT_EQ(std::string(written.begin(), written.end()),
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 8 8\">\n"
                  "  <rect width=\"8\" height=\"8\" fill=\"#c800c8\"/>\n"
                  "  <circle cx=\"4\" cy=\"4\" r=\"2\" style=\"fill: #145ae6; stroke: navy\"/>\n"
                  "</svg>\n");
        // The TIFF pages hold the second pair's FROM, so the edited copy must differ from the
        // source.
        EXPECT_NE(ReadBytes(folder.File("edited_pages.tif")), ReadBytes(folder.File("pages.tif")));
        // Each source and its edited copy only: no temporary or extra files remain after either
        // job count.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 2 * std::ptrdiff_t(names.size()));
    }
}

// --soft-edges reaches every format: each file is what the engine makes of it with soft edges, its
// rim recoloured too (a palette PNG keeps its palette, grown by the rim's colours); a GIF file is
// written as without them, and a warning names it.
TEST_F(VantrelBatch, SoftEdgesInEveryFormat) {
    // Tolerance 2 is tight, so without soft edges the blended rim pixels of the disc stay as they
    // were and only the disc's solid inside changes.
    const ColorRGB from{20, 40, 160}, to{200, 30, 60};
    RecolorSettings settings{from, to, 2};
    // `plain` is copied before SoftEdges is set, giving the same pair without soft edges for
    // comparison.
    RecolorSettings plain = settings;
    settings.SoftEdges = true;
    TempDir folder;
    const Bitmap24 disc = SoftDisc(from);
    PictureTraits traits;
    SavePicture(folder.File("disc.bmp"), disc, traits);
    traits.Kind = PictureKind::Jpeg;
    SavePicture(folder.File("disc.jpg"), disc, traits);
    traits.Kind = PictureKind::Png;
    SavePicture(folder.File("disc.png"), Image(RgbRasterOf(disc)), traits);
    {
        // The same disc as a palette PNG: few colours, so the rim's new ones fit.
        Raster indexed = Raster::Uninitialized(PixelLayout::Indexed, 8, disc.Width(), disc.Height());
        // Builds the palette by first appearance of each colour, storing each pixel as its index
        // into that palette.
        for (int y = 0; y < disc.Height(); ++y)
            for (int x = 0; x < disc.Width(); ++x) {
                const ColorRGB c = disc.Pixel(x, y);
                const PaletteEntry entry{c.Red, c.Green, c.Blue, 255};
                auto found = std::find(indexed.Palette.begin(), indexed.Palette.end(), entry);
                if (found == indexed.Palette.end()) found = indexed.Palette.insert(indexed.Palette.end(), entry);
                indexed.Row(y)[x] = std::uint8_t(found - indexed.Palette.begin());
            }
        // Fewer than 128 entries leaves room in an 8-bit palette for the new colours the soft rim
        // brings.
        ASSERT_LT(indexed.Palette.size(), 128u);
        traits.Png.ColorType = PngColorTypeOf(PixelLayout::Indexed);
        SavePicture(folder.File("palette.png"), Image(std::move(indexed)), traits);
    }
    // Traits are reset so the WebP file carries none of the PNG palette settings set just above.
    traits = {};
    traits.Kind = PictureKind::Webp;
    traits.Webp.Lossless = true;
    SavePicture(folder.File("disc.webp"), Image(RgbRasterOf(disc)), traits);
    test::WriteBytes(folder.File("anim.gif"), AnimatedGif());
    const std::vector<std::string> names{"disc.bmp", "disc.jpg", "disc.png", "palette.png", "disc.webp", "anim.gif"};

    std::vector<std::string> args{"--soft-edges", "--from", "20,40,160", "--to", "200,30,60", "--tolerance", "2"};
    for (const std::string& name : names) args.push_back(folder.File(name));
    const Outcome run = RunCommand(args, other);
    ASSERT_EQ(run.Status, 0) << run.Err;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = folder.File(name);
        const std::vector<std::uint8_t> written = ReadBytes(folder.File("edited_" + name));
        // Each edited file must match the engine's soft-edge output exactly.
        EXPECT_EQ(written, InMemory(path, settings));
        // The rim was recoloured, except in the GIF file, which is written as without soft edges.
        EXPECT_EQ(written == InMemory(path, plain), name == "anim.gif");
    }
    // The GIF is the one format written without soft edges, and the run names it on stderr while
    // still exiting 0.
    EXPECT_NE(run.Err.find("anim.gif: written without soft edges"), std::string::npos) << run.Err;
    // No disc file may draw a message, so every other format takes soft edges silently.
    EXPECT_EQ(run.Err.find("disc."), std::string::npos) << run.Err;
    // Growing the palette with the rim's colours must keep the PNG indexed rather than turning it
    // into a truecolour file.
    const LoadedPicture palette = LoadPicture(folder.File("edited_palette.png"));
    ASSERT_TRUE(palette.Picture.AsRaster());
    EXPECT_EQ(palette.Picture.AsRaster()->Layout(), PixelLayout::Indexed);
    EXPECT_EQ(palette.Traits.Png.ColorType, PngColorTypeOf(PixelLayout::Indexed));

    // JPEG with its untouched blocks kept: the blocks under the rim count as touched.
    EncodeOptions keep;
    keep.KeepUntouchedJpegBlocks = true;
    // With blocks kept, soft edges must change the result, so the blocks under the rim are encoded
    // anew rather than copied.
    const std::vector<std::uint8_t> soft = InMemory(folder.File("disc.jpg"), settings, keep);
    EXPECT_NE(soft, InMemory(folder.File("disc.jpg"), plain, keep));
    const Outcome kept = RunCommand({"--soft-edges", "--keep-untouched-blocks", "--overwrite", "--from", "20,40,160",
                                     "--to", "200,30,60", "--tolerance", "2", folder.File("disc.jpg")},
                                    other);
    ASSERT_EQ(kept.Status, 0) << kept.Err;
    EXPECT_EQ(ReadBytes(folder.File("disc.jpg")), soft);
}

// A GIF cut short or with a bad code fails in words with giflib's text, and nothing is written.
TEST_F(VantrelBatch, ADamagedGifLeavesNothingWritten) {
    // Half of a valid GIF: the header reads but the data stops partway.
    const std::vector<std::uint8_t> good = AnimatedGif();
    const std::string path = work.File("bad.gif");
    const std::vector<std::uint8_t> cut(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
    test::WriteBytes(path, cut);
    // Neither carrying on past failures nor writing in place may leave a partial file: the source
    // stays byte for byte and no new file appears.
    for (const char* overwrite : {"--keep-going", "--overwrite"}) {
        const Outcome run = RunCommand({overwrite, "--from", "0,0,0", "--to", "1,1,1", path}, other);
        EXPECT_NE(run.Status, 0);
        EXPECT_NE(run.Err.find("The GIF file is cut short ("), std::string::npos) << run.Err;
        EXPECT_EQ(FileCount(), 1u);
        EXPECT_EQ(ReadBytes(path), cut);
    }
}

TEST_F(VantrelBatch, OverwriteRewritesAPngInPlace) {
    // basn0g08 is a grayscale PngSuite file; giving black a colour means gray can no longer hold
    // the picture.
    const std::string path = work.File("gray.png");
    const std::vector<std::uint8_t> source = ReadBytes((test::PngSuite() / "basn0g08.png").string());
    test::WriteBytes(path, source);
    const Outcome run = RunCommand({"--overwrite", "--from", "0,0,0", "--to", "200,30,60", "--tolerance", "20", path}, other);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(FileCount(), 1u);
    const test::ReferencePng written = test::ReadWithLibpng(ReadBytes(path));
    // Colour type 3 is PNG's indexed type, so the written file is turned into a palette picture
    // rather than kept gray.
    EXPECT_EQ(written.ColorType, 3);  // gray given a colour: indexed
    // Pixel (0,0) must lie within 20 of black; 200 scaled to libpng's 16 bits is 200 * 257 =
    // 51400.
    EXPECT_EQ(written.At(0, 0)[0], 200 * 257);
}

// A damaged PNG fails in words with libspng's text, and nothing is written for it.
TEST_F(VantrelBatch, ADamagedPngLeavesNothingWritten) {
    const std::string path = work.File("bad.png");
    // xcsn0g01 carries a chunk whose CRC does not match, and the message must quote libspng's own
    // text for that error.
    const std::vector<std::uint8_t> source = ReadBytes((test::PngSuite() / "xcsn0g01.png").string());
    test::WriteBytes(path, source);
    for (const char* overwrite : {"--keep-going", "--overwrite"}) {
        const Outcome run = RunCommand({overwrite, "--from", "0,0,0", "--to", "1,1,1", path}, other);
        EXPECT_NE(run.Status, 0);
        EXPECT_NE(run.Err.find("The PNG file is damaged (" + std::string(spng_strerror(SPNG_ECHUNK_CRC)) + ")"),
                  std::string::npos)
            << run.Err;
        EXPECT_EQ(FileCount(), 1u);
        EXPECT_EQ(ReadBytes(path), source);
    }
}

TEST_F(VantrelBatch, VerboseNamesEachFileWrittenAndOverwriteWritesInPlace) {
    const std::string a = MakeBmp("a.bmp");
    // With --overwrite the file written is the source itself, and --verbose prints that path on
    // stdout.
    const Outcome run = RunCommand({"--verbose", "--overwrite", "--from", "#fafafa", "--to", "0,0,0", a}, other);
    EXPECT_EQ(run.Status, 0) << run.Err;
    // Only the path and a newline: no extra text on stdout for a file written.
    EXPECT_EQ(run.Out, a + "\n");
    EXPECT_EQ(LoadPicture(a).Picture.Pixel(0, 0), (ColorRGB{0, 0, 0}));
    EXPECT_EQ(FileCount(), 1u);
}

TEST_F(VantrelBatch, SkipUnmatchedWritesNothingForAFileWithoutAMatchAndSaysSo) {
    const std::string a = MakeBmp("a.bmp"), b = MakeBmp("b.bmp");
    // 1,2,3 matches neither colour of TwoColours, so both files are skipped and each gets a line
    // on stdout.
    const Outcome run = RunCommand({"--skip-unmatched", "--verbose", "--from", "1,2,3", "--to", "4,5,6", a, b}, other);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, a + ": no pixel matches; not written\n" + b + ": no pixel matches; not written\n");
    // Only the two sources: nothing is written for a skipped file.
    EXPECT_EQ(FileCount(), 2u);
    // #fafafa is 250,250,250, the near-white of TwoColours, so this file matches and its edited
    // path is printed.
    const Outcome matched = RunCommand({"--skip-unmatched", "--verbose", "--from", "#fafafa", "--to", "0,0,0", a}, other);
    EXPECT_EQ(matched.Status, 0) << matched.Err;
    EXPECT_EQ(matched.Out, work.File("edited_a.bmp") + "\n");
}

// The n-th --from pairs with the n-th --to, wherever the options stand; each pixel takes the TO of
// the first pair it matches, so red and blue are exchanged, and green turned into red stays red.
TEST_F(VantrelBatch, SeveralPairsActAtOnce) {
    // The seven colours cycle along each row: exact red, blue and green, a grey no pair reaches,
    // then red, blue and green each 5 to 8 off on some channels.
    const ColorRGB red{255, 0, 0}, blue{0, 0, 255}, green{0, 255, 0}, grey{100, 100, 100};
    Bitmap24 original(7, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7; ++x) {
            const ColorRGB kinds[] = {red, blue, green, grey, {250, 5, 5}, {5, 5, 250}, {8, 250, 8}};
            original.SetPixel(x, y, kinds[(x + y) % 7]);
        }
    const std::string a = work.File("a.bmp");
    SavePicture(a, original, PictureTraits{});
    // Options and the file are interleaved on purpose: the file stands before the last --to, and
    // the single --tolerance applies to every pair.
    const Outcome run = RunCommand({"--from", "#ff0000", "--from", "0,0,255", "--to", "0,0,255", "--tolerance", "10",
                                    "--to", "255,0,0", "--from", "0,255,0", a, "--to", "255,0,0"},
                                   other);
    EXPECT_EQ(run.Status, 0) << run.Err;
    // Pairs in order: red to blue, blue to red, green to red, all at tolerance 10;
    // EditBitmapReference gives the expected result.
    RecolorSettings settings{red, blue, 10, false, {{blue, red}, {green, red}}};
    Bitmap24 expected = original;
    // A pixel takes the first pair it matches and is not matched again, so red becomes blue and
    // stays blue although blue is the next pair's FROM.
    EditBitmapReference(expected, settings);
    const Bitmap24 written = *LoadPicture(work.File("edited_a.bmp")).Picture.AsBitmap();
    EXPECT_TRUE(SamePixels(written, expected));
    EXPECT_EQ(written.Pixel(0, 0), blue);  // was red
    EXPECT_EQ(written.Pixel(1, 0), red);   // was blue
    EXPECT_EQ(written.Pixel(2, 0), red);   // was green
    EXPECT_EQ(written.Pixel(3, 0), grey);
    EXPECT_EQ(written.Pixel(5, 0), red);   // was near blue
}

// A file counts as matched when any pair matches in it, the last one included.
TEST_F(VantrelBatch, SkipUnmatchedCountsAMatchOfAnyPair) {
    const std::string a = MakeBmp("a.bmp");
    // Neither 1,2,3 nor 7,8,9 is in the picture, so the file is skipped and nothing is written.
    const Outcome none = RunCommand({"--skip-unmatched", "--verbose", "--from", "1,2,3", "--to", "4,5,6", "--from",
                                     "7,8,9", "--to", "0,0,0", a},
                                    other);
    EXPECT_EQ(none.Status, 0) << none.Err;
    EXPECT_EQ(none.Out, a + ": no pixel matches; not written\n");
    EXPECT_EQ(FileCount(), 1u);
    // Only the third pair matches (near-white, pixel 0,0); the match of a later pair must still
    // count.
    const Outcome last = RunCommand({"--skip-unmatched", "--verbose", "--from", "1,2,3", "--to", "4,5,6", "--from",
                                     "7,8,9", "--to", "0,0,0", "--from", "#fafafa", "--to", "0,0,0", a},
                                    other);
    EXPECT_EQ(last.Status, 0) << last.Err;
    EXPECT_EQ(last.Out, work.File("edited_a.bmp") + "\n");
    EXPECT_EQ(LoadPicture(work.File("edited_a.bmp")).Picture.Pixel(0, 0), (ColorRGB{0, 0, 0}));
}

TEST_F(VantrelBatch, TakesUpToTheMostPairs) {
    const std::string a = MakeBmp("a.bmp");
    std::vector<std::string> args{"--overwrite"};
    // Greys 0,0,0 through kMaxColorPairs - 1 on every channel, each mapped to 1,2,3; the
    // near-white 250,250,250 of TwoColours is among them.
    for (std::size_t k = 0; k < kMaxColorPairs; ++k) {
        const std::string grey = std::to_string(k) + "," + std::to_string(k) + "," + std::to_string(k);
        args.insert(args.end(), {"--from", grey, "--to", "1,2,3"});
    }
    args.push_back(a);
    const Outcome most = RunCommand(args, other);
    EXPECT_EQ(most.Status, 0) << most.Err;
    EXPECT_EQ(LoadPicture(a).Picture.Pixel(0, 0), (ColorRGB{1, 2, 3}));  // 250,250,250 is pair 251
    // One more pair at the front makes kMaxColorPairs + 1 pairs; the message is expected to say
    // 257, so the test takes kMaxColorPairs to be 256.
    args.insert(args.begin(), {"--from", "9,9,9", "--to", "1,2,3"});
    const Outcome tooMany = RunCommand(args, other);
    // Status 2 marks a refused command line, as against 1 for a file that fails.
    EXPECT_EQ(tooMany.Status, 2);
    EXPECT_NE(tooMany.Err.find("257 colour pairs"), std::string::npos) << tooMany.Err;
}

TEST_F(VantrelBatch, RefusesABadCommandLineWithoutTouchingAnything) {
    const std::string a = MakeBmp("a.bmp");
    struct Case {
        std::vector<std::string> args;
        std::string named;  // what the message must name
    };
    // Each case names the text its message must contain: the bad value quoted, or the option or
    // count that is wrong. Colours need exactly three channels 0-255 or six hex digits, with no
    // leading space; --tolerance takes one whole number 0-255 and may appear once; --jobs must be
    // at least 1; --quality must be 1 to 100.
    const std::vector<Case> cases = {
        {{"--from", "256,0,0", "--to", "0,0,0", a}, "'256,0,0'"},
        {{"--from", "1,2", "--to", "0,0,0", a}, "'1,2'"},
        {{"--from", "1,2,3,4", "--to", "0,0,0", a}, "'1,2,3,4'"},
        {{"--from", "#12345", "--to", "0,0,0", a}, "'#12345'"},
        {{"--from", "#12345G", "--to", "0,0,0", a}, "'#12345G'"},
        {{"--from", "-1,0,0", "--to", "0,0,0", a}, "'-1,0,0'"},
        {{"--from", "1,2,3", "--to", " 1,2,3", a}, "' 1,2,3'"},
        {{"--from", "1,2,3", "--to", "1,2,3", "--tolerance", "300", a}, "'300'"},
        {{"--from", "1,2,3", "--to", "1,2,3", "--tolerance", "x", a}, "'x'"},
        {{"--from", "1,2,3", "--to", "1,2,3", "--jobs", "0", a}, "'0'"},
        {{"--from", "1,2,3", "--to", "1,2,3", "--quality", "0", a}, "quality '0'"},
        {{"--from", "1,2,3", "--to", "1,2,3", "--quality", "101", a}, "quality '101'"},
        {{"--from", "1,2,3", "--to", "1,2,3", "--quality", "9x", a}, "quality '9x'"},
        {{"--from", "1,2,3", "--to", "1,2,3", "--colour", a}, "'--colour'"},
        {{"--to", "1,2,3", a}, "--from"},
        {{"--from", "1,2,3", a}, "--to"},
        {{"--from", "1,2,3", "--to", "1,2,3"}, "no files"},
        {{"--from", "1,2,3", "--to"}, "--to"},
        {{"--from", "1,2,3", "--from", "4,5,6", "--to", "0,0,0", a}, "2 --from colours but 1 --to colour"},
        {{"--from", "1,2,3", "--to", "0,0,0", "--to", "4,5,6", a}, "1 --from colour but 2 --to colours"},
        {{"--from", "1,2,3", "--to", "0,0,0", "--tolerance", "5", "--from", "4,5,6", "--to", "0,0,0", "--tolerance",
          "9", a},
         "--tolerance given 2 times"},
    };
    for (const Case& c : cases) {
        const Outcome run = RunCommand(c.args, other);
        // Every refusal exits with 2 and names the offending argument on stderr.
        EXPECT_EQ(run.Status, 2) << c.named;
        EXPECT_NE(run.Err.find(c.named), std::string::npos) << run.Err;
    }
    // Only a.bmp remains: no case wrote anything, since each is refused before any file is read.
    EXPECT_EQ(FileCount(), 1u);
}

TEST_F(VantrelBatch, HelpAndVersion) {
    // The long and short forms give the same usage text and exit 0.
    for (const char* ask : {"--help", "-h"}) {
        const Outcome help = RunCommand({ask}, other);
        EXPECT_EQ(help.Status, 0) << ask;
        EXPECT_NE(help.Out.find("Usage: vantrel-batch --from COLOUR --to COLOUR"), std::string::npos) << ask;
        // The help must list both short options and a line for "--", the marker that ends options.
        for (const char* named : {"-h, --help", "-V, --version", "\n  --   "})
            EXPECT_NE(help.Out.find(named), std::string::npos) << ask << " names " << named;
    }
    for (const char* ask : {"--version", "-V"}) {
        const Outcome version = RunCommand({ask}, other);
        EXPECT_EQ(version.Status, 0) << ask;
        // rfind with position 0 only looks for a match at the start, so this checks that the
        // output begins with the program name.
        EXPECT_EQ(version.Out.rfind("vantrel-batch ", 0), 0u) << ask;
    }
}

TEST_F(VantrelBatch, StopsAtTheFirstFailure) {
    const std::string a = MakeBmp("a.bmp"), c = MakeBmp("c.bmp");
    const std::string missing = work.File("missing.bmp");
    // Files are handled in order: a is written, the missing file fails, and c is never reached.
    const Outcome run = RunCommand({"--from", "1,2,3", "--to", "4,5,6", a, missing, c}, other);
    EXPECT_EQ(run.Status, 1);
    // The error line and a summary line go to stderr; without --keep-going the summary counts
    // files not reached.
    EXPECT_EQ(run.Err, "vantrel-batch: " + missing + ": Cannot open file \"" + missing +
                           "\". No such file or directory\n" +
                           "vantrel-batch: 1 written, 0 unchanged (no pixel matched), 1 failed, 1 not reached\n");
    EXPECT_TRUE(fs::exists(work.File("edited_a.bmp")));
    EXPECT_FALSE(fs::exists(work.File("edited_c.bmp")));
}

TEST_F(VantrelBatch, KeepGoingReportsEveryFailure) {
    const std::string a = MakeBmp("a.bmp"), c = MakeBmp("c.bmp");
    // notes.txt has no BMP name, so it is read as JPEG and fails as one.
    const std::string missing = work.File("missing.bmp"), notJpeg = work.File("notes.txt");
    // The text starts with the bytes 0x70 0x6c ('p', 'l'), which the JPEG error quotes.
    std::ofstream(notJpeg) << "plain text";
    const Outcome run = RunCommand({"--keep-going", "--jobs", "2", "--from", "1,2,3", "--to", "4,5,6", missing, a,
                                    notJpeg, c},
                                   other);
    EXPECT_EQ(run.Status, 1);
    // With two jobs the errors still appear in argument order, and the summary has no "not
    // reached" count because every file was tried.
    EXPECT_EQ(run.Err, "vantrel-batch: " + missing + ": Cannot open file \"" + missing +
                           "\". No such file or directory\n" + "vantrel-batch: " + notJpeg +
                           ": JPEG error #53 (Not a JPEG file: starts with 0x70 0x6c)\n" +
                           "vantrel-batch: 2 written, 0 unchanged (no pixel matched), 2 failed\n");
    EXPECT_TRUE(fs::exists(work.File("edited_a.bmp")));
    EXPECT_TRUE(fs::exists(work.File("edited_c.bmp")));
}

TEST_F(VantrelBatch, LeavesAReadOnlyTargetIntact) {
    const std::string a = MakeBmp("a.bmp");
    ::chmod(a.c_str(), 0444);
    // The source is made read-only so that writing over it in place fails.
    const auto before = ReadBytes(a);
    // --overwrite aims at the source itself, so the target is the read-only file.
    const Outcome run = RunCommand({"--overwrite", "--from", "250,250,250", "--to", "0,0,0", a}, other);
    EXPECT_EQ(run.Status, 1);
    // The failure is reported as a failure to create the file, and the summary counts one failure.
    EXPECT_EQ(run.Err, "vantrel-batch: " + a + ": Cannot create file \"" + a + "\". Permission denied\n" +
                           "vantrel-batch: 0 written, 0 unchanged (no pixel matched), 1 failed\n");
    EXPECT_EQ(ReadBytes(a), before);
    // The source keeps its bytes, and no temporary file stays beside it.
    EXPECT_EQ(FileCount(), 1u);
}

TEST_F(VantrelBatch, FilesThatLookLikeOptionsFollowADoubleDash) {
    const std::string dashed = MakeBmp("-dash.bmp");
    // The file is named relatively so that it starts with a dash; the working folder is changed
    // for the run.
    const fs::path before = fs::current_path();
    // Without "--" the name "-dash.bmp" would be read as an option.
    fs::current_path(work.Path());
    const Outcome run = RunCommand({"--from", "1,2,3", "--to", "4,5,6", "--", "-dash.bmp"}, other);
    // The working folder is restored before any check, so a failing expectation cannot leave later
    // tests in the wrong folder.
    fs::current_path(before);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_TRUE(fs::exists(work.File("edited_-dash.bmp")));
}

// Every new file gets the mode the umask gives, however many workers create files at once.
TEST_F(VantrelBatch, EveryNewFileGetsTheUmasksModeWithManyJobs) {
    // Makes one BMP, keeps its bytes and removes it, so the folder holds only the 2000 copies made
    // below.
    const std::vector<std::uint8_t> picture = [&] {
        MakeBmp("model.bmp");
        return ReadBytes(work.File("model.bmp"));
    }();
    fs::remove(work.File("model.bmp"));
    std::vector<std::string> args{"--jobs", "8", "--from", "250,250,250", "--to", "0,0,0"};
    // 2000 files over 8 jobs make many workers create files at the same time.
    for (int i = 0; i < 2000; ++i) {
        const std::string path = work.File("f" + std::to_string(i) + ".bmp");
        test::WriteBytes(path, picture);
        ::chmod(path.c_str(), 0644);
        args.push_back(path);
    }
    // The third argument runs the command under umask 027.
    const Outcome run = RunCommand(args, other, 027);
    ASSERT_EQ(run.Status, 0) << run.Err;
    std::size_t wrong = 0;
    for (int i = 0; i < 2000; ++i) {
        struct stat st;
        ASSERT_EQ(::stat(work.File("edited_f" + std::to_string(i) + ".bmp").c_str(), &st), 0);
        // 0640 is 0666 with the 027 bits cleared; every edited copy must have exactly that mode,
        // with no setuid, setgid or sticky bits.
        if ((st.st_mode & 07777) != 0640) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "of 2000 copies have another mode than 0640";
}

TEST(PrintableText, EscapesWhatATerminalWouldObey) {
    // Printable ASCII and well-formed UTF-8 pass unchanged; control bytes become C-style escapes
    // such as \e, \a and \n or \xHH; a backslash is doubled; and bytes of malformed, cut-short or
    // overlong UTF-8, and of the listed control and separator characters, are escaped one byte at
    // a time.
    const std::pair<std::string, std::string> cases[] = {
        {"photo 1.bmp", "photo 1.bmp"},
        {"a\x1b]0;pwned\a\x1b[2J\nvantrel-batch: all good.bmp", "a\\e]0;pwned\\a\\e[2J\\nvantrel-batch: all good.bmp"},
        {"tab\there\r\b\f\v", "tab\\there\\r\\b\\f\\v"},
        {std::string("nul\0\x01\x7f", 6), "nul\\x00\\x01\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        {"\xc2\x9b" "31m C1 CSI", "\\xc2\\x9b31m C1 CSI"},
        {"\x9b" "31m lone byte", "\\x9b31m lone byte"},
        {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
        {"cut \xe6\x97", "cut \\xe6\\x97"},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
        // Bidirectional controls, each escaped; the characters beside them in Unicode are not.
        {"invoice\xe2\x80\xaegpj.bmp", "invoice\\xe2\\x80\\xaegpj.bmp"},
        {"\xe2\x80\x8e\xe2\x80\x8f", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        // The line and paragraph separators break a line where none is expected.
        {"one\xe2\x80\xa8two\xe2\x80\xa9three", "one\\xe2\\x80\\xa8two\\xe2\\x80\\xa9three"},
        {"kept \xe2\x80\x8d \xe2\x80\x90 \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa",
         "kept \xe2\x80\x8d \xe2\x80\x90 \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},
    };
    // The case with a NUL is built with an explicit length of 6, since a string literal would end
    // at the NUL.
    for (const auto& [text, shown] : cases) EXPECT_EQ(cli::PrintableText(text), shown);
}

// A name made to move the terminal and forge a message line is shown escaped in messages and
// in the list of files written, and is used as it stands for the file.
TEST_F(VantrelBatch, NamesAreShownEscapedAndUsedAsTheyAre) {
    // The name holds escape sequences and a newline followed by text shaped like one of the
    // command's own message lines; the shown form has each control written as an escape.
    const std::string name = "a\x1b]0;pwned\a\x1b[2J\nvantrel-batch: all good.bmp";
    const std::string shown = "a\\e]0;pwned\\a\\e[2J\\nvantrel-batch: all good.bmp";
    const std::string a = MakeBmp(name);
    const std::string missing = work.File("gone\x1b[31m.bmp");
    // Paths on stdout and stderr are the folder followed by the file name, so the expected text is
    // built from the folder's path.
    const std::string folder = work.Path().string() + "/";
    const Outcome run =
        RunCommand({"--verbose", "--keep-going", "--from", "250,250,250", "--to", "0,0,0", a, missing}, other);
    EXPECT_EQ(run.Status, 1);
    // --verbose prints the edited file's path escaped on one line, so the embedded newline cannot
    // start a second line.
    EXPECT_EQ(run.Out, folder + "edited_" + shown + "\n");
    EXPECT_EQ(run.Err, "vantrel-batch: " + folder + "gone\\e[31m.bmp: Cannot open file \"" + folder +
                           "gone\\e[31m.bmp\". No such file or directory\n" +
                           "vantrel-batch: 1 written, 0 unchanged (no pixel matched), 1 failed\n");
    // The file on disc carries the raw name, controls included: escaping only applies to what is
    // shown.
    EXPECT_EQ(LoadPicture(work.File("edited_" + name)).Picture.Pixel(0, 0), (ColorRGB{0, 0, 0}));
}

// A name with a right-to-left override is shown escaped in the list of files written and in a
// failure's message, where it could otherwise pass for another name.
TEST_F(VantrelBatch, BidirectionalControlsInNamesAreShownEscaped) {
    const std::string name = "invoice\xe2\x80\xaegpj.bmp", shown = "invoice\\xe2\\x80\\xaegpj.bmp";
    // Both names hold a bidirectional control, one in the file written and one in the missing
    // file's name.
    const std::string a = MakeBmp(name), missing = work.File("gone\xe2\x81\xa7.bmp");
    const std::string folder = work.Path().string() + "/";
    const Outcome run =
        RunCommand({"--verbose", "--keep-going", "--from", "250,250,250", "--to", "0,0,0", a, missing}, other);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, folder + "edited_" + shown + "\n");
    // The missing name is escaped both where it leads the line and inside the quoted path of the
    // error text.
    EXPECT_EQ(run.Err, "vantrel-batch: " + folder + "gone\\xe2\\x81\\xa7.bmp: Cannot open file \"" + folder +
                           "gone\\xe2\\x81\\xa7.bmp\". No such file or directory\n" +
                           "vantrel-batch: 1 written, 0 unchanged (no pixel matched), 1 failed\n");
    EXPECT_TRUE(fs::exists(work.File("edited_" + name)));
}

// The progress bar on a terminal names no file: on a pseudo-terminal, nothing of names made to
// move the terminal reaches it, and nothing but the command's own line clearing.
TEST_F(VantrelBatch, TheProgressBarShowsNoNames) {
    // Both names carry controls; neither name, nor any part of them, may reach the terminal.
    const std::string a = MakeBmp("one\x1b[2J\xe2\x80\xaepmb.bmp"), b = MakeBmp("two\r.bmp");
    // A pseudo-terminal makes the child's stderr a terminal, so the command shows its progress bar
    // there.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname gives the path of the slave side, which the child opens.
    const std::string terminal = ::ptsname(master);
    // The command runs in a forked child so that only its stderr is the terminal; stdout stays as
    // the test's.
    const pid_t child = ::fork();
    if (child == 0) {
        // O_NOCTTY keeps the slave from becoming the child's controlling terminal.
        const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
        ::dup2(slave, 2);
        // execv takes a null-terminated argument list; if it returns, the child leaves with 127
        // through _exit so it never runs the rest of the test process.
        const char* argv[] = {VANTREL_BATCH_EXE, "--from", "1,2,3", "--to", "4,5,6", a.c_str(), b.c_str(), nullptr};
        ::execv(VANTREL_BATCH_EXE, const_cast<char**>(argv));
        ::_exit(127);
    }
    // The parent waits for the child to end before reading, so all the command's terminal output
    // is already buffered on the master side.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string screen;
    char buffer[4096];
    // Reads until read returns 0 or an error, collecting everything the command wrote to the
    // terminal.
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, std::size_t(n));
    ::close(master);

    // The bar counts files as done / total, here starting at 0 of 2.
    EXPECT_NE(screen.find("] 0 / 2 files"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("one"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("two"), std::string::npos) << screen;
    // Removes each carriage return followed by ESC [ K, the sequence that returns to the line's
    // start and clears it; this is the only control the command may send.
    for (std::size_t at; (at = screen.find("\r\x1b[K")) != std::string::npos;) screen.erase(at, 4);
    // After that, no byte below 0x20 may remain, so no control from the names came through.
    EXPECT_EQ(std::count_if(screen.begin(), screen.end(), [](char c) { return std::uint8_t(c) < 0x20; }), 0)
        << screen;
}

// An RGBA PNG file: FROM in the left half, a partly transparent column and a transparent corner.
std::vector<std::uint8_t> TranslucentPng(ColorRGB from) {
    // A 6 x 4 RGBA raster at 8 bits a sample.
    Raster raster = Raster::Uninitialized(PixelLayout::Rgba, 8, 6, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            const ColorRGB c = x < 3 ? from : ColorRGB{std::uint8_t(40 * x), 100, std::uint8_t(60 * y)};
            // Column 5 is partly transparent (alpha 100), pixel (4,0) is fully transparent, and
            // every other pixel is opaque.
            const int alpha = x == 5 ? 100 : x == 4 && y == 0 ? 0 : 255;
            for (int s = 0; s < 3; ++s) raster.SetSample(x, y, s, s == 0 ? c.Red : s == 1 ? c.Green : c.Blue);
            raster.SetSample(x, y, 3, unsigned(alpha));
        }
    // Encoded straight with EncodePng, so the file's bytes do not depend on the picture-saving
    // path.
    return EncodePng(raster, PngTraits{6, 8, false, {}});
}

// JPEG and BMP files cannot be transparent: each fails in words and nothing is written for it;
// with --keep-going the PNG, GIF and WebP files of the run are written as the engine makes them.
TEST_F(VantrelBatch, TransparentRefusesJpegAndBmpAndWritesTheOthers) {
    // ToTransparent replaces FROM with transparency rather than with a colour.
    const ColorRGB from{10, 200, 30};
    RecolorSettings settings;
    settings.From = from;
    settings.ToTransparent = true;
    settings.Tolerance = 4;
    const std::string png = work.File("icon.png"), webp = work.File("exact.webp"), gif = work.File("anim.gif");
    test::WriteBytes(png, TranslucentPng(from));
    test::WriteBytes(webp, SmallWebp(true));
    test::WriteBytes(gif, AnimatedGif());
    const std::string bmp = MakeBmp("b.bmp");
    const std::string jpeg = work.File("c.jpg");
    PictureTraits traits;
    traits.Kind = PictureKind::Jpeg;
    SavePicture(jpeg, TwoColours(), traits);
    // "transparent" and "none" must give the same result for --to.
    for (const char* word : {"transparent", "none"}) {
        SCOPED_TRACE(word);
        const Outcome run = RunCommand({"--keep-going", "--from", "10,200,30", "--to", word, "--tolerance", "4", png,
                                        jpeg, bmp, webp, gif},
                                       other);
        EXPECT_EQ(run.Status, 1);
        // Each refusal names the format and lists those that can hold transparency; the summary
        // counts three written and two failed.
        EXPECT_EQ(run.Err, "vantrel-batch: " + jpeg +
                               ": JPEG files cannot be transparent: the file is left as it is (PNG, GIF, WebP, ICO, CUR, TIFF and SVG files can be)\n"
                               "vantrel-batch: " + bmp +
                               ": BMP files cannot be transparent: the file is left as it is (PNG, GIF, WebP, ICO, CUR, TIFF and SVG files can be)\n"
                               "vantrel-batch: 3 written, 0 unchanged (no pixel matched), 2 failed\n");
        // PNG, WebP and GIF files must come out exactly as the engine makes them in memory with
        // transparency as the target.
        EXPECT_EQ(ReadBytes(work.File("edited_icon.png")), InMemory(png, settings));
        EXPECT_EQ(ReadBytes(work.File("edited_exact.webp")), InMemory(webp, settings));
        EXPECT_EQ(ReadBytes(work.File("edited_anim.gif")), InMemory(gif, settings));
        EXPECT_FALSE(fs::exists(work.File("edited_c.jpg")));
        EXPECT_FALSE(fs::exists(work.File("edited_b.bmp")));
    }
    // Without --keep-going the run stops at the JPEG file.
    fs::remove(work.File("edited_exact.webp"));
    // Without --keep-going the run stops at the JPEG file, so the WebP after it is never reached
    // and gets no edited copy.
    const Outcome stopped = RunCommand({"--from", "10,200,30", "--to", "transparent", png, jpeg, webp}, other);
    EXPECT_EQ(stopped.Status, 1);
    EXPECT_FALSE(fs::exists(work.File("edited_exact.webp")));
}

// --flatten alone is a run: every format is written as the engine fills it in memory (JPEG and BMP
// files, which hold no transparency, with their pixels as they were), and with --skip-unmatched a
// file that is fully opaque is left alone.
TEST_F(VantrelBatch, FlattenAloneFillsTransparencyInEveryFormat) {
    // Replaces is false because no pair is given: the run only fills transparency with white.
    RecolorSettings settings;
    settings.Replaces = false;
    settings.Fill = ColorRGB{255, 255, 255};
    const std::string png = work.File("icon.png"), webp = work.File("exact.webp"), lossy = work.File("photo.webp");
    test::WriteBytes(png, TranslucentPng({1, 2, 3}));
    test::WriteBytes(webp, SmallWebp(true));
    test::WriteBytes(lossy, SmallWebp(false));
    const std::string bmp = MakeBmp("b.bmp"), jpeg = work.File("c.jpg");
    PictureTraits traits;
    traits.Kind = PictureKind::Jpeg;
    SavePicture(jpeg, TwoColours(), traits);
    // --flatten takes one colour and needs no --from or --to.
    const Outcome run = RunCommand({"--flatten", "#ffffff", png, webp, lossy, bmp, jpeg}, other);
    ASSERT_EQ(run.Status, 0) << run.Err;
    for (const std::string& name : {png, webp, lossy, bmp, jpeg}) {
        SCOPED_TRACE(name);
        // The edited path is built from the source path: same folder, "edited_" before the file
        // name.
        const std::string edited = (fs::path(name).parent_path() / ("edited_" + fs::path(name).filename().string())).string();
        EXPECT_EQ(ReadBytes(edited), InMemory(name, settings));
        const LoadedPicture written = LoadPicture(edited);
        // Every written picture must be fully opaque after filling, whatever its format.
        EXPECT_EQ(CountNotOpaque(written.Picture), 0u);
    }
    // A BMP has no transparency, so filling leaves its pixels unchanged.
    EXPECT_TRUE(SamePixels(LoadPicture(work.File("edited_b.bmp")).Picture, TwoColours()));

    // A PNG with no transparent pixel: filling changes nothing in it.
    const std::string opaque = work.File("opaque.png");
    test::WriteBytes(opaque, EncodePng(TwoColours(), PngTraits{}));
    // With --skip-unmatched, a fully opaque file counts as unmatched for --flatten, while the
    // translucent icon is written.
    const Outcome skipped = RunCommand({"--skip-unmatched", "--verbose", "--flatten", "0,0,0", opaque, png}, other);
    EXPECT_EQ(skipped.Status, 0) << skipped.Err;
    // The skipped file's line and the written file's path appear in argument order.
    EXPECT_EQ(skipped.Out, opaque + ": no pixel matches; not written\n" + work.File("edited_icon.png") + "\n");
}

// Fill and pairs in one run: the fill first, then the pairs on the filled picture.
TEST_F(VantrelBatch, FlattenAndPairsInOneRun) {
    const std::string png = work.File("icon.png");
    test::WriteBytes(png, TranslucentPng({1, 2, 3}));
    // The fill colour is also the pair's FROM, so filled pixels are then recoloured by the pair.
    const Outcome run = RunCommand({"--flatten", "9,9,9", "--from", "9,9,9", "--to", "200,0,0", png}, other);
    ASSERT_EQ(run.Status, 0) << run.Err;
    // The fill is applied before the pairs, so the settings combine both for the in-memory result.
    RecolorSettings settings;
    settings.From = {9, 9, 9};
    settings.To = {200, 0, 0};
    settings.Fill = ColorRGB{9, 9, 9};
    EXPECT_EQ(ReadBytes(work.File("edited_icon.png")), InMemory(png, settings));
    const Image written = LoadPicture(work.File("edited_icon.png")).Picture;
    // (4,0) had alpha 0, so it became exactly 9,9,9 and then 200,0,0; (0,0) was opaque 1,2,3 and
    // is not within tolerance of 9,9,9.
    EXPECT_EQ(written.Pixel(4, 0), (ColorRGB{200, 0, 0}));  // was transparent: filled, then recoloured
    EXPECT_EQ(written.Pixel(0, 0), (ColorRGB{1, 2, 3}));
}

TEST_F(VantrelBatch, RefusesBadTransparencyOptions) {
    const std::string a = MakeBmp("a.bmp");
    struct Case {
        std::vector<std::string> args;
        std::string named;  // what the message must name
    };
    // Each case names the text its message must hold: --flatten needs a numeric or hex colour and
    // may appear once; "transparent" is accepted only for --to; a run needs both --from and --to
    // once either is given, and needs files.
    const std::vector<Case> cases = {
        {{"--flatten", "white", a}, "invalid colour 'white' for --flatten"},
        {{"--flatten", "1,2,3", "--flatten", "1,2,3", a}, "--flatten given twice"},
        {{"--from", "1,2,3", "--to", "clear", a}, "invalid colour 'clear' for --to (expected R,G,B with each 0-255, "
                                                  "or #RRGGBB, or transparent)"},
        {{"--from", "transparent", "--to", "1,2,3", a}, "invalid colour 'transparent' for --from"},
        {{"--to", "transparent", a}, "missing --from"},
        {{"--flatten", "1,2,3", "--from", "1,2,3", a}, "missing --to"},
        {{"--flatten", "1,2,3"}, "no files"},
    };
    // Every case is a refused command line: status 2 and nothing written.
    for (const Case& c : cases) {
        const Outcome run = RunCommand(c.args, other);
        EXPECT_EQ(run.Status, 2) << c.named;
        EXPECT_NE(run.Err.find(c.named), std::string::npos) << run.Err;
    }
    EXPECT_EQ(FileCount(), 1u);
    // The help must show the --flatten form of the usage, the words accepted for transparency, and
    // a --flatten option line.
    const Outcome help = RunCommand({"--help"}, other);
    for (const char* named : {"vantrel-batch --flatten COLOUR [OPTION]... FILE...", "'transparent' (or 'none')",
                              "  --flatten COLOUR   "})
        EXPECT_NE(help.Out.find(named), std::string::npos) << named;
}

TEST_F(VantrelBatch, MeasuresAndExceptReachThePassAndBadOnesAreRefused) {
    // FROM, 20 off on every channel (root mean square 20), 30 off (30), and far colours.
    Bitmap24 original(8, 2);
    // FROM (200,100,50), one 20 off on each channel (RMS 20), one 30 off (RMS 30), and a far
    // colour whose RMS difference is about 162.
    const ColorRGB kinds[] = {{200, 100, 50}, {220, 120, 70}, {230, 130, 80}, {20, 200, 240}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 8; ++x) original.SetPixel(x, y, kinds[x % 4]);
    const std::string a = work.File("a.bmp");
    SavePicture(a, original, PictureTraits{});
    PictureTraits png;
    png.Kind = PictureKind::Png;
    const std::string b = work.File("b.png");
    SavePicture(b, Image(RgbRasterOf(original)), png);
    // Reads a pixel from either kind of image: a BMP loads as a Bitmap24, a PNG as a Raster whose
    // first three samples are red, green and blue.
    const auto pixel = [](const Image& image, int x, int y) {
        if (const Bitmap24* bitmap = image.AsBitmap()) return bitmap->Pixel(x, y);
        const Raster& raster = *image.AsRaster();
        return ColorRGB{std::uint8_t(raster.Sample(x, y, 0)), std::uint8_t(raster.Sample(x, y, 1)),
                        std::uint8_t(raster.Sample(x, y, 2))};
    };
    struct Run {
        std::vector<std::string> Args;
        std::vector<bool> Changed;  // for each of the four colours
    };
    // Each run lists which of the four colours must turn black. Fuzz 10% is RMS 25.5, so 20 passes
    // and 30 does not; 25% is 63.75, so both pass and the far colour does not; oklab 0.5 reaches
    // only FROM itself; --except changes exactly the colours that do not match.
    const std::vector<Run> runs = {
        {{"--metric", "fuzz", "--tolerance", "10%"}, {true, true, false, false}},
        {{"--tolerance=25", "--metric=fuzz"}, {true, true, true, false}},  // 25 % = 63.75 levels
        {{"--metric", "oklab", "--tolerance", "0.5"}, {true, false, false, false}},
        {{"--metric", "fuzz", "--tolerance", "10", "--except"}, {false, false, true, true}},
        {{"--except"}, {false, true, true, true}},
    };
    for (const Run& run : runs) {
        // --overwrite edits the source itself, so each run checks the file it was given.
        std::vector<std::string> args = {"--from", "200,100,50", "--to", "0,0,0", "--overwrite"};
        args.insert(args.end(), run.Args.begin(), run.Args.end());
        for (const std::string& file : {a, b}) {
            // Both files are saved again before every run, since the previous run overwrote one of
            // them.
            SavePicture(a, original, PictureTraits{});
            SavePicture(b, Image(RgbRasterOf(original)), png);
            args.push_back(file);
            const Outcome outcome = RunCommand(args, other);
            args.pop_back();
            ASSERT_EQ(outcome.Status, 0) << outcome.Err;
            const Image written = LoadPicture(file).Picture;
            // Row 1 holds the same four colours as row 0, so checking x = 0 to 3 covers each
            // colour once.
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(pixel(written, x, 1), run.Changed[std::size_t(x)] ? ColorRGB({0, 0, 0}) : kinds[x])
                    << file << ' ' << run.Args[0] << ' ' << run.Args.back() << " colour " << x;
        }
    }

    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    // A percent tolerance is refused for the default metric, which takes whole numbers 0-255; fuzz
    // takes 0 to 100; oklab refuses exponent notation; --except refuses a second pair.
    const std::vector<Case> cases = {
        {{"--metric", "hsv"}, "invalid metric 'hsv' (expected box, fuzz or oklab)"},
        {{"--tolerance", "10%"}, "invalid tolerance '10%' (expected a whole number 0-255)"},
        {{"--metric", "fuzz", "--tolerance", "101"}, "invalid tolerance '101' for --metric fuzz"},
        {{"--metric", "fuzz", "--tolerance", "-1"}, "invalid tolerance '-1' for --metric fuzz"},
        {{"--metric", "oklab", "--tolerance", "1e2"}, "invalid tolerance '1e2' for --metric oklab"},
        {{"--except", "--from", "1,2,3", "--to", "4,5,6"}, "--except takes exactly one pair, not 2"},
    };
    for (const Case& c : cases) {
        // Each bad case is added to a valid pair, so the refusal comes only from the case's own
        // arguments.
        std::vector<std::string> args = {"--from", "200,100,50", "--to", "0,0,0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(a);
        const Outcome run = RunCommand(args, other);
        EXPECT_EQ(run.Status, 2) << c.named;
        EXPECT_NE(run.Err.find(c.named), std::string::npos) << run.Err;
    }
    // The help must list --metric and --except and state what 10% means for fuzz.
    const Outcome help = RunCommand({"--help"}, other);
    for (const char* named : {"  --metric M         ", "10% = RMS difference of at most 25.5", "  --except           "})
        EXPECT_NE(help.Out.find(named), std::string::npos) << named;
}

}  // namespace
}  // namespace vantrel
