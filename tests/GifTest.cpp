// GIF pictures: every frame recoloured through its colour tables, the rest of the file kept.

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <ostream>

#include "Error.h"
#include "Gif.h"
#include "GifSupport.h"
#include "PictureFile.h"
#include "Recolor.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

using test::GifFramePlan;
using test::GifPlan;
using test::MakeGif;
using test::ReadGif;
using test::SlurpGif;

constexpr ColorRGB kRed{250, 10, 10}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};
constexpr ColorRGB kNearRed{240, 20, 0}, kGreen{0, 200, 0}, kGray{128, 128, 128}, kYellow{255, 255, 0};

// What a table entry must become: the plain rule, written out once more on its own.
ColorRGB Expected(ColorRGB c, const RecolorSettings& s) {
    for (std::size_t p = 0; p < s.PairCount(); ++p) {
        const ColorRGB from = s.Pair(p).From;
        auto near = [&](int a, int b) { return std::abs(a - b) <= s.Tolerance; };
        if (near(c.Red, from.Red) && near(c.Green, from.Green) && near(c.Blue, from.Blue)) return s.Pair(p).To;
    }
    return c;
}

std::vector<std::uint8_t> Pattern(int width, int height, int colours, int seed = 0) {
    std::vector<std::uint8_t> indices;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) indices.push_back(std::uint8_t((x * 7 + y * 3 + seed) % colours));
    return indices;
}

// Reads, recolours and writes `file` as a run does.
std::vector<std::uint8_t> RecolourGif(const std::vector<std::uint8_t>& file, const RecolorSettings& settings) {
    test::TempDir dir;
    test::WriteBytes(dir.File("in.gif"), file);
    LoadedPicture loaded = LoadPicture(dir.File("in.gif"));
    EditPicture(loaded.Picture, settings);
    RecolorMetadata(loaded.Traits, settings);
    return test::FileBytes(EncodePicture(loaded.Picture, loaded.Traits));
}

// Everything but the colours is the source's: the screen, each frame's place, size, interlacing
// and indices, and every extension (delays, disposal, loop count, comments); and every colour a
// frame shows is the rule applied to the source's colour, while its transparent entry keeps its own.
void ExpectRecoloured(const ReadGif& source, const ReadGif& written, const RecolorSettings& settings) {
    EXPECT_EQ(written.Width, source.Width);
    EXPECT_EQ(written.Height, source.Height);
    EXPECT_EQ(written.Background, source.Background);
    EXPECT_EQ(written.TrailingExtensions, source.TrailingExtensions);
    ASSERT_EQ(written.Frames.size(), source.Frames.size());
    for (std::size_t f = 0; f < source.Frames.size(); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const test::ReadGifFrame& in = source.Frames[f];
        const test::ReadGifFrame& out = written.Frames[f];
        EXPECT_EQ(std::tie(out.Left, out.Top, out.Width, out.Height, out.Interlaced),
                  std::tie(in.Left, in.Top, in.Width, in.Height, in.Interlaced));
        EXPECT_EQ(out.Indices, in.Indices);
        EXPECT_EQ(out.Extensions, in.Extensions);
        ASSERT_EQ(out.Table.size(), in.Table.size());
        for (std::size_t i = 0; i < in.Table.size(); ++i) {
            const ColorRGB want = int(i) == in.Transparent ? in.Table[i] : Expected(in.Table[i], settings);
            EXPECT_EQ(out.Table[i], want) << "entry " << i;
        }
    }
}

GifPlan Animation() {
    GifPlan plan;
    plan.Width = 24;
    plan.Height = 16;
    plan.GlobalTable = {kRed, kBlue, kWhite, kNearRed};
    plan.Background = 2;
    plan.Loops = 0;
    plan.Comment = "made for the tests";
    plan.Frames.push_back({0, 0, 24, 16, {}, false, -1, 10, 1, false, Pattern(24, 16, 4)});
    // A local table whose transparent entry matches; a transparent global entry that does not.
    plan.Frames.push_back({4, 2, 9, 11, {kGray, kNearRed, kYellow, kRed}, true, 1, 25, 2, false, Pattern(9, 11, 4, 1)});
    plan.Frames.push_back({2, 3, 20, 9, {}, false, 2, 7, 3, false, Pattern(20, 9, 4, 2)});
    return plan;
}

struct GifCase {
    const char* Name;
    GifPlan Plan;
};

// The case's name where googletest would print its bytes (in --gtest_list_tests, and so in the
// names ctest is given).
void PrintTo(const GifCase& c, std::ostream* out) { *out << c.Name; }

class GifRecolour : public ::testing::TestWithParam<GifCase> {};

TEST_P(GifRecolour, TablesTakeTheRuleAndEverythingElseIsKept) {
    const std::vector<std::uint8_t> source = MakeGif(GetParam().Plan);
    // Red to green and blue to red at once: an exchange shows whether a pair acts on a colour
    // another pair has just made.
    RecolorSettings settings{kRed, kGreen, 15, false};
    settings.MorePairs = {{kBlue, kRed}};
    const std::vector<std::uint8_t> written = RecolourGif(source, settings);
    ExpectRecoloured(SlurpGif(source), SlurpGif(written), settings);
    // The tables keep their sizes when no frame needs one of its own: the file keeps its size.
    EXPECT_EQ(written.size(), source.size());
}

GifPlan Still(bool interlaced) {
    GifPlan plan;
    plan.Width = 13;
    plan.Height = 11;  // eleven rows: every interlace pass has rows, the last ones short
    plan.GlobalTable = {kRed, kBlue, kWhite, kBlack, kNearRed, kGray, kYellow, kGreen};
    plan.Frames.push_back({0, 0, 13, 11, {}, interlaced, -1, 0, 0, false, Pattern(13, 11, 8)});
    return plan;
}

GifPlan LocalTablesOnly() {
    GifPlan plan = Animation();
    plan.GlobalTable.clear();
    plan.Frames[0].LocalTable = {kBlue, kBlack};
    plan.Frames[0].Indices = Pattern(24, 16, 2);
    plan.Frames[2].LocalTable = {kWhite, kNearRed, kBlue, kRed};
    return plan;
}

INSTANTIATE_TEST_SUITE_P(Files, GifRecolour,
                         ::testing::Values(GifCase{"Still", Still(false)}, GifCase{"Interlaced", Still(true)},
                                           GifCase{"Animated", Animation()},
                                           GifCase{"LocalTablesOnly", LocalTablesOnly()}),
                         [](const auto& param) { return std::string(param.param.Name); });

// The reader gives every frame in picture order, an interlaced one de-interlaced, with the
// transparent index at opacity 0, as giflib's own reader sees them.
TEST(GifFile, FramesAreReadAsGiflibReadsThem) {
    GifPlan plan = Animation();
    plan.Frames[0].Interlaced = true;
    const std::vector<std::uint8_t> file = MakeGif(plan);
    const ReadGif reference = SlurpGif(file);
    test::TempDir dir;
    test::WriteBytes(dir.File("a.gif"), file);
    const LoadedPicture loaded = LoadPicture(dir.File("a.gif"));
    ASSERT_EQ(loaded.Picture.FrameCount(), 3u);
    for (std::size_t f = 0; f < 3; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const Raster& frame = f == 0 ? *loaded.Picture.AsRaster() : loaded.Picture.LaterFrames[f - 1];
        const test::ReadGifFrame& want = reference.Frames[f];
        ASSERT_EQ(frame.Layout(), PixelLayout::Indexed);
        ASSERT_EQ(frame.Width(), want.Width);
        ASSERT_EQ(frame.Height(), want.Height);
        EXPECT_TRUE(std::ranges::equal(frame.Bytes(), want.Indices));
        ASSERT_EQ(frame.Palette.size(), want.Table.size());
        for (std::size_t i = 0; i < want.Table.size(); ++i) {
            const PaletteEntry& e = frame.Palette[i];
            EXPECT_EQ((ColorRGB{e.Red, e.Green, e.Blue}), want.Table[i]);
            EXPECT_EQ(e.Alpha, int(i) == want.Transparent ? 0 : 255);
        }
    }
}

// A global entry one frame shows as transparent and another shows as a colour: the first keeps the
// entry's colour, the second shows it recoloured through a local table of its own.
TEST(GifFile, AnEntryTransparentInOneFrameAndShownInAnotherIsRecolouredOnlyWhereShown) {
    GifPlan plan;
    plan.Width = 8;
    plan.Height = 8;
    plan.GlobalTable = {kRed, kBlue, kWhite, kBlack};
    plan.Frames.push_back({0, 0, 8, 8, {}, false, 0, 5, 0, false, Pattern(8, 8, 4)});
    plan.Frames.push_back({0, 0, 8, 8, {}, true, -1, 5, 0, false, Pattern(8, 8, 4, 1)});
    const std::vector<std::uint8_t> source = MakeGif(plan);
    const RecolorSettings settings{kRed, kGreen, 10, false};
    const std::vector<std::uint8_t> written = RecolourGif(source, settings);
    const ReadGif read = SlurpGif(written);
    ExpectRecoloured(SlurpGif(source), read, settings);
    EXPECT_EQ(read.GlobalTable[0], kRed);
    EXPECT_FALSE(read.Frames[0].HasLocalTable);
    EXPECT_TRUE(read.Frames[1].HasLocalTable);
    EXPECT_TRUE(read.Frames[1].Interlaced);
    EXPECT_EQ(written.size(), source.size() + 3 * 4);
}

// Matching pixels are counted in every frame, so a run that skips unmatched files never skips an
// animation whose later frames alone match; entries no pixel uses count nothing.
TEST(GifFile, MatchesAreCountedOverAllFramesByPixel) {
    GifPlan plan;
    plan.Width = 4;
    plan.Height = 2;
    plan.GlobalTable = {kWhite, kBlack, kBlue, kRed};
    plan.Frames.push_back({0, 0, 4, 2, {}, false, -1, 0, 0, false, {0, 0, 0, 0, 1, 1, 1, 1}});
    plan.Frames.push_back({0, 0, 4, 2, {}, false, 2, 0, 0, false, {0, 2, 2, 1, 1, 1, 1, 0}});
    plan.Frames.push_back({0, 0, 4, 2, {}, false, -1, 0, 0, false, {0, 2, 0, 0, 1, 1, 1, 1}});
    test::TempDir dir;
    test::WriteBytes(dir.File("a.gif"), MakeGif(plan));
    const LoadedPicture loaded = LoadPicture(dir.File("a.gif"));
    EXPECT_EQ(CountMatches(loaded.Picture, {kBlue, kGreen, 0, false}), 1u);  // frame 2 hides its two
    EXPECT_EQ(CountMatches(loaded.Picture, {kRed, kGreen, 0, false}), 0u);
}

// A file whose only frame has no table, local or global: giflib writes none, so the global one
// is taken out by hand.
std::vector<std::uint8_t> NoTable() {
    GifPlan plan;
    plan.GlobalTable = {kWhite, kBlack};
    plan.Frames.push_back({0, 0, 1, 1, {}, false, -1, 0, 0, false, {0}});
    std::vector<std::uint8_t> file = MakeGif(plan);
    file[10] &= 0x7F;
    file.erase(file.begin() + 13, file.begin() + 19);
    return file;
}

// Damaged files fail in words, giflib's text beside them, and the engine never writes for them.
TEST(GifFile, DamagedFilesFailInWords) {
    const std::vector<std::uint8_t> good = MakeGif(Animation());
    std::vector<std::uint8_t> badCode = good;
    // The first frame's data: its code size byte lies after the global table, the comment, the loop
    // extension, the control extension and the descriptor. Setting every data byte to ones makes
    // codes the table does not hold yet.
    std::size_t at = 0;
    for (std::size_t i = 13 + 12; i + 10 < good.size(); ++i)
        if (good[i] == 0x2C && good[i + 9] == 0x00 && good[i + 10] == 0x02) {
            at = i + 11;  // the first data block's length
            break;
        }
    ASSERT_GT(at, 0u);
    for (std::size_t i = at + 1; i < at + 1 + badCode[at]; ++i) badCode[i] = 0xFF;
    const struct {
        const char* Name;
        std::vector<std::uint8_t> File;
        std::string Message;
    } cases[] = {
        {"not a GIF", {'B', 'M', 'P', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0}, msg::NotGif},
        {"cut in the header", std::vector<std::uint8_t>(good.begin(), good.begin() + 9), msg::GifCutShort},
        {"cut in the pixels", std::vector<std::uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(at + 8)),
         msg::GifCutShort},
        {"cut before the trailer", std::vector<std::uint8_t>(good.begin(), good.end() - 1), msg::GifCutShort},
        {"a bad LZW code", badCode, msg::GifDamaged},
        {"no colour table", NoTable(), msg::GifNoColourTable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TempDir dir;
        test::WriteBytes(dir.File("a.gif"), c.File);
        try {
            LoadPicture(dir.File("a.gif"));
            ADD_FAILURE() << "read";
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), c.Message);
            EXPECT_FALSE(error.Detail().empty());
        }
    }
}

// A frame larger than the pixel limit, or frames that together are, are refused before their
// pixels are read.
TEST(GifFile, ThePixelLimitHoldsForEachFrameAndForAllTogether) {
    GifPlan plan;
    plan.Width = 300;
    plan.Height = 200;
    plan.GlobalTable = {kWhite, kBlack};
    for (int f = 0; f < 3; ++f) plan.Frames.push_back({0, 0, 300, 200, {}, false, -1, 0, 0, false, {}});
    test::TempDir dir;
    test::WriteBytes(dir.File("a.gif"), MakeGif(plan));
    const std::uint64_t saved = MaxPixels();
    SetMaxPixels(300 * 200 * 2);
    EXPECT_NE(test::ErrorMessage([&] { LoadPicture(dir.File("a.gif")); }).find("pixels Vantrel can work on"),
              std::string::npos);
    SetMaxPixels(300 * 200 - 1);
    EXPECT_NE(test::ErrorMessage([&] { LoadPicture(dir.File("a.gif")); }).find("300 x 200"), std::string::npos);
    SetMaxPixels(saved);
    EXPECT_EQ(test::ErrorMessage([&] { LoadPicture(dir.File("a.gif")); }), "");
}

// What a raised cancel flag does to `work`: the error it fails with, and whether the watch counted
// a stop.
struct Stopped {
    std::string Message;
    int SystemCode = 0;
    bool Counted = false;
};
Stopped RunCancelled(const std::function<void(CancelWatch*)>& work) {
    const test::NoCancelGrace noGrace;
    std::atomic<bool> flag{true};
    CancelWatch cancel(&flag);
    const std::uint64_t before = CancelWatch::Stops();
    Stopped stopped;
    try {
        work(&cancel);
    } catch (const Error& error) {
        stopped.Message = error.what();
        stopped.SystemCode = error.SystemCode();
    }
    stopped.Counted = CancelWatch::Stops() > before;
    return stopped;
}

// A raised cancel flag stops reading and writing alike, with the cancel's own message; without it
// the same work ends well.
TEST(GifCancel, ARaisedFlagStopsDecodingAndEncoding) {
    const std::vector<std::uint8_t> file = MakeGif(Animation());
    for (const bool decoding : {true, false}) {
        SCOPED_TRACE(decoding ? "decoding" : "encoding");
        DecodedGif decoded = DecodeGif(ByteBuffer(file.begin(), file.end()));
        std::vector<const Raster*> frames{decoded.Picture.AsRaster()};
        for (const Raster& frame : decoded.Picture.LaterFrames) frames.push_back(&frame);
        const Stopped stopped = RunCancelled([&](CancelWatch* cancel) {
            if (decoding) DecodeGif(ByteBuffer(file.begin(), file.end()), cancel);
            else EncodeGif(frames, decoded.Traits, cancel);
        });
        EXPECT_EQ(stopped.Message, msg::Cancelled);
        EXPECT_EQ(stopped.SystemCode, ECANCELED);
        EXPECT_TRUE(stopped.Counted);
        EXPECT_EQ(EncodeGif(frames, decoded.Traits), file);  // unstopped, the same work ends well
    }
}

// Every limit holds before a pixel is decoded: each file's first frame has LZW data no reader can
// decode, so a limit checked only frame by frame as they are decoded would have met that damage
// first.
TEST(GifLimits, AreCheckedBeforeAnyPixelIsDecoded) {
    const std::uint64_t saved = MaxPixels();
    const struct {
        const char* Name;
        std::size_t Frames;
        std::uint64_t MaxPixels;
        std::string Message;
    } cases[] = {
        {"within every limit", 3, saved, msg::GifDamaged},
        {"a frame more than the most frames", kMaxGifFrames + 1, saved,
         "The GIF file has more than 65536 frames, more than Vantrel can work on"},
        {"frames together above the pixel limit", 300, 299,
         "The frames of the GIF file hold more than the 299 pixels Vantrel can work on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<std::uint8_t> file = test::TinyFramesGif(c.Frames, 2, true);
        SetMaxPixels(c.MaxPixels);
        EXPECT_EQ(test::ErrorMessage([&] { DecodeGif(ByteBuffer(file.begin(), file.end())); }), c.Message);
        SetMaxPixels(saved);
    }
}

// What a frame of one pixel may cost at most. AddressSanitizer pads every block and holds freed ones
// back for a while, which adds about 300 bytes to the few small blocks of a frame.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kTinyFrameBytes = 1000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::uint64_t kTinyFrameBytes = 1000;
#else
constexpr std::uint64_t kTinyFrameBytes = 400;
#endif
#else
constexpr std::uint64_t kTinyFrameBytes = 400;
#endif

// An animation of the most frames a file may hold is read whole, each frame costing little more
// than its pixels (a few hundred bytes for a frame of one pixel, where a frame's own copy of the
// table, room for 256 entries, once cost 1 KB more); one frame more is refused at a fraction of
// that cost.
TEST(GifLimits, ManyTinyFramesCostLittleEach) {
    const std::vector<std::uint8_t> most = test::TinyFramesGif(kMaxGifFrames);
    std::size_t frames = 0;
    const std::uint64_t read = test::PeakMemoryGrowth([&] {
        const DecodedGif decoded = DecodeGif(ByteBuffer(most.begin(), most.end()));
        frames = decoded.Picture.FrameCount();
    });
    EXPECT_EQ(frames, kMaxGifFrames);
    EXPECT_LT(read, most.size() + kTinyFrameBytes * kMaxGifFrames);
    const std::vector<std::uint8_t> tooMany = test::TinyFramesGif(kMaxGifFrames + 1);
    const std::uint64_t refused = test::PeakMemoryGrowth([&] {
        EXPECT_NE(test::ErrorMessage([&] { DecodeGif(ByteBuffer(tooMany.begin(), tooMany.end())); }), "");
    });
    EXPECT_LT(refused, 2 * tooMany.size() + (std::uint64_t(4) << 20));
}

// The LZW minimum code size: giflib reads sizes of up to 8 bits (all a GIF pixel needs); a frame
// with a larger one is refused as damaged in words that say what it holds, not as cut short.
TEST(GifFile, AnLzwCodeSizeGiflibCannotReadIsNamed) {
    const struct {
        std::uint8_t CodeSize;
        std::string Detail;
    } cases[] = {
        {9, "a frame's LZW minimum code size is 9, above the 8 bits of a GIF pixel; giflib, which reads GIF "
            "files for Vantrel, reads code sizes of at most 8"},
        {11, "a frame's LZW minimum code size is 11, above the 8 bits of a GIF pixel; giflib, which reads GIF "
             "files for Vantrel, reads code sizes of at most 8"},
        {12, "a frame's LZW minimum code size is 12; LZW codes of a GIF have at most 12 bits, so none of its "
             "codes can be read"},
        {255, "a frame's LZW minimum code size is 255; LZW codes of a GIF have at most 12 bits, so none of its "
              "codes can be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.CodeSize));
        // The second of three frames: the first is read well.
        std::vector<std::uint8_t> file = test::TinyFramesGif(3);
        file[19 + 15 + 10] = c.CodeSize;
        test::TempDir dir;
        test::WriteBytes(dir.File("a.gif"), file);
        try {
            LoadPicture(dir.File("a.gif"));
            ADD_FAILURE() << "read";
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), msg::GifDamaged);
            EXPECT_EQ(error.Detail(), c.Detail);
        }
    }
    // A size of 8 with a table of two entries is unusual but readable.
    std::vector<std::uint8_t> eight = test::TinyFramesGif(1);
    const std::uint8_t data[] = {8, 4, 0x00, 0x01, 0x04, 0x04, 0};  // nine-bit codes: clear, index 0, end
    eight.erase(eight.begin() + 19 + 10, eight.begin() + 19 + 15);
    eight.insert(eight.begin() + 19 + 10, std::begin(data), std::end(data));
    const DecodedGif decoded = DecodeGif(ByteBuffer(eight.begin(), eight.end()));
    EXPECT_EQ(decoded.Picture.AsRaster()->Bytes()[0], 0);
}

// ---- Transparency

// Each pixel of a frame as shown: its colour, or nothing where it is transparent.
std::vector<std::optional<ColorRGB>> Shown(const test::ReadGifFrame& frame) {
    std::vector<std::optional<ColorRGB>> shown;
    for (std::uint8_t index : frame.Indices)
        shown.push_back(int(index) == frame.Transparent ? std::nullopt : std::optional<ColorRGB>(frame.Table.at(index)));
    return shown;
}

// The source's frame as the settings must show it: a pixel that a transparent pair matches is
// transparent, one matched by another pair takes its TO, and a fill gives transparent pixels its
// colour first.
std::vector<std::optional<ColorRGB>> ReferenceShown(const test::ReadGifFrame& frame, const RecolorSettings& s) {
    std::vector<std::optional<ColorRGB>> shown = Shown(frame);
    for (std::optional<ColorRGB>& pixel : shown) {
        if (!pixel && s.Fill) pixel = *s.Fill;
        if (!pixel || !s.Replaces) continue;
        for (std::size_t p = 0; p < s.PairCount(); ++p) {
            const ColorPair pair = s.Pair(p);
            auto near = [&](int a, int b) { return std::abs(a - b) <= s.Tolerance; };
            if (!near(pixel->Red, pair.From.Red) || !near(pixel->Green, pair.From.Green) ||
                !near(pixel->Blue, pair.From.Blue))
                continue;
            pixel = pair.ToTransparent ? std::nullopt : std::optional<ColorRGB>(pair.To);
            break;
        }
    }
    return shown;
}

// The frame's extensions other than its graphics control, which transparency may change.
std::vector<std::vector<std::uint8_t>> OtherExtensions(const test::ReadGifFrame& frame) {
    std::vector<std::vector<std::uint8_t>> others;
    for (const auto& e : frame.Extensions)
        if (e.empty() || e[0] != GRAPHICS_EXT_FUNC_CODE) others.push_back(e);
    return others;
}

RecolorSettings ToTransparent(ColorRGB from, int tolerance) {
    RecolorSettings s;
    s.From = from;
    s.ToTransparent = true;
    s.Tolerance = std::uint8_t(tolerance);
    return s;
}

struct GifTransparencyCase {
    const char* Name;
    GifPlan Plan;
    RecolorSettings Settings;
    bool Recoded;  // several entries turn transparent in a frame: its data is coded anew
};

void PrintTo(const GifTransparencyCase& c, std::ostream* out) { *out << c.Name; }

class GifTransparency : public ::testing::TestWithParam<GifTransparencyCase> {};

// Every frame shows what the reference says, pixel by pixel; everything else of each frame (place,
// timing, disposal, other extensions) is kept, and so are the indices unless several entries had
// to be joined; a second run changes nothing.
TEST_P(GifTransparency, FramesShowTheReferenceAndKeepTheRest) {
    const GifTransparencyCase& c = GetParam();
    const std::vector<std::uint8_t> source = MakeGif(c.Plan);
    const std::vector<std::uint8_t> written = RecolourGif(source, c.Settings);
    const ReadGif before = SlurpGif(source), after = SlurpGif(written);
    EXPECT_EQ(std::tie(after.Width, after.Height, after.Background), std::tie(before.Width, before.Height, before.Background));
    EXPECT_EQ(after.TrailingExtensions, before.TrailingExtensions);
    ASSERT_EQ(after.Frames.size(), before.Frames.size());
    bool recoded = false;
    for (std::size_t f = 0; f < before.Frames.size(); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const test::ReadGifFrame& in = before.Frames[f];
        const test::ReadGifFrame& out = after.Frames[f];
        EXPECT_EQ(std::tie(out.Left, out.Top, out.Width, out.Height, out.Interlaced, out.DelayCs, out.Disposal),
                  std::tie(in.Left, in.Top, in.Width, in.Height, in.Interlaced, in.DelayCs, in.Disposal));
        EXPECT_EQ(OtherExtensions(out), OtherExtensions(in));
        EXPECT_EQ(Shown(out), ReferenceShown(in, c.Settings));
        recoded = recoded || out.Indices != in.Indices;
    }
    EXPECT_EQ(recoded, c.Recoded);
    EXPECT_EQ(RecolourGif(written, c.Settings), written);
}

GifPlan StillWithControl() {
    GifPlan plan = Still(false);
    plan.Frames[0].Control = true;
    return plan;
}

RecolorSettings BlueToTransparentRedToGreen() {
    RecolorSettings s = ToTransparent(kBlue, 0);
    s.MorePairs = {{kRed, kGreen}};
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Files, GifTransparency,
    ::testing::Values(
        GifTransparencyCase{"StillOneEntryGainsAControlExtension", Still(false), ToTransparent(kBlue, 0), false},
        GifTransparencyCase{"StillWithAControlExtension", StillWithControl(), ToTransparent(kBlue, 0), false},
        GifTransparencyCase{"StillWithAColourPairBeside", Still(true), BlueToTransparentRedToGreen(), false},
        GifTransparencyCase{"StillSeveralEntriesJoined", Still(false), ToTransparent(kRed, 15), true},
        GifTransparencyCase{"InterlacedSeveralEntriesJoined", Still(true), ToTransparent(kRed, 15), true},
        GifTransparencyCase{"AnimatedOneEntry", Animation(), ToTransparent(kWhite, 0), false},
        GifTransparencyCase{"AnimatedSeveralEntries", Animation(), ToTransparent(kRed, 15), true},
        GifTransparencyCase{"LocalTablesSeveralEntries", LocalTablesOnly(), ToTransparent(kRed, 15), true}),
    [](const auto& param) { return std::string(param.param.Name); });

// One entry made transparent in a still file: the file is the source with a graphics control
// extension added before the frame (8 bytes), the indices and data untouched.
TEST(GifFile, OneTransparentEntryAddsOnlyAControlExtension) {
    const std::vector<std::uint8_t> source = MakeGif(Still(false));
    const std::vector<std::uint8_t> written = RecolourGif(source, ToTransparent(kBlue, 0));
    ASSERT_EQ(written.size(), source.size() + 8);
    const std::uint8_t control[] = {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x01, 0x00};  // index 1: blue
    const auto found = std::search(written.begin(), written.end(), std::begin(control), std::end(control));
    ASSERT_NE(found, written.end());
    std::vector<std::uint8_t> without(written.begin(), found);
    without.insert(without.end(), found + 8, written.end());
    EXPECT_EQ(without, source);
}

// A filled still: the transparent entry takes the fill colour and the frame loses its
// transparency; an animation keeps the later frames' transparency, which shows the filled frames
// before them; one whose frames clear to the background is refused in words.
TEST(GifFile, FlattenFillsTheFirstFrameAndLaterFramesShowIt) {
    GifPlan still = Still(false);
    still.Frames[0].Transparent = 2;
    RecolorSettings fill;
    fill.Replaces = false;
    fill.Fill = kYellow;
    const ReadGif before = SlurpGif(MakeGif(still));
    const ReadGif after = SlurpGif(RecolourGif(MakeGif(still), fill));
    EXPECT_EQ(after.Frames[0].Transparent, -1);
    EXPECT_EQ(Shown(after.Frames[0]), ReferenceShown(before.Frames[0], fill));

    GifPlan animation = Animation();
    animation.Frames[0].Transparent = 1;
    animation.Frames[0].Disposal = 1;
    animation.Frames[1].Disposal = 1;
    const ReadGif animated = SlurpGif(RecolourGif(MakeGif(animation), fill));
    EXPECT_EQ(animated.Frames[0].Transparent, -1);
    EXPECT_EQ(Shown(animated.Frames[0]), ReferenceShown(SlurpGif(MakeGif(animation)).Frames[0], fill));
    EXPECT_EQ(animated.Frames[1].Transparent, 1);
    EXPECT_EQ(animated.Frames[2].Transparent, 2);

    animation.Frames[0].Disposal = 2;  // the first frame is cleared away before the second is drawn
    EXPECT_EQ(test::ErrorMessage([&] { RecolourGif(MakeGif(animation), fill); }),
              "An animated GIF file whose frames clear to its background cannot have its transparency filled yet");
}

}  // namespace
}  // namespace vantrel
