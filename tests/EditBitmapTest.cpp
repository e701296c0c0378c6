#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "EditBitmap.h"
#include "Error.h"
#include "Kernel.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

// One way of running the pass: the plain reference, EditBitmap as the program calls it, or one
// variant. Run returns false when this processor cannot run it.
struct Subject {
    const char* Name;
    bool (*Run)(Bitmap24&, const RecolorSettings&);
};

template <PassVariant V>
bool RunVariant(Bitmap24& bitmap, const RecolorSettings& settings) {
    return EditBitmapWith(V, bitmap, settings);
}
bool RunReference(Bitmap24& bitmap, const RecolorSettings& settings) {
    EditBitmapReference(bitmap, settings);
    return true;
}
bool RunEditBitmap(Bitmap24& bitmap, const RecolorSettings& settings) {
    EditBitmap(bitmap, settings);
    return true;
}

// The kernel on every instruction set it is built for that this processor runs: all must agree.
bool RunKernelEverywhere(Bitmap24& bitmap, const RecolorSettings& settings) {
    const Bitmap24 before = bitmap;
    std::string first;
    for (const std::string& target : KernelTargets()) {
        Bitmap24 copy = before;
        EXPECT_TRUE(UseKernelTarget(target));
        EditBitmapWith(PassVariant::Kernel, copy, settings);
        if (first.empty()) {
            first = target;
            bitmap = copy;
        } else if (!(copy.Rows().size() == bitmap.Rows().size() &&
                     std::equal(copy.Rows().begin(), copy.Rows().end(), bitmap.Rows().begin()))) {
            ADD_FAILURE() << "the kernel on " << target << " differs from " << first;
        }
    }
    UseKernelTarget("");
    return true;
}

const Subject kFastPasses[] = {
    {"EditBitmap", RunEditBitmap},
    {"Portable", RunVariant<PassVariant::Portable>},
    {"Sse2", RunVariant<PassVariant::Sse2>},
    {"Ssse3", RunVariant<PassVariant::Ssse3>},
    {"Avx2", RunVariant<PassVariant::Avx2>},
    {"Avx512", RunVariant<PassVariant::Avx512>},
    {"Kernel", RunKernelEverywhere},
};
const Subject kReference[] = {{"Reference", RunReference}};

void PrintTo(const Subject& subject, std::ostream* out) { *out << subject.Name; }

std::string SubjectName(const testing::TestParamInfo<Subject>& info) { return info.param.Name; }

class PassTest : public testing::TestWithParam<Subject> {
protected:
    void SetUp() override {
        Bitmap24 none;
        if (!GetParam().Run(none, RecolorSettings{})) GTEST_SKIP() << "this processor cannot run " << GetParam().Name;
    }
    void Run(Bitmap24& bitmap, const RecolorSettings& settings) const { ASSERT_TRUE(GetParam().Run(bitmap, settings)); }
};

// The behaviour every pass shares, the reference included.
using PassBehaviour = PassTest;
// The fast passes against the reference.
using PassAgreesWithReference = PassTest;

RecolorSettings Settings(ColorRGB from, ColorRGB to, int tolerance) {
    RecolorSettings s;
    s.From = from;
    s.To = to;
    s.Tolerance = std::uint8_t(tolerance);
    return s;
}

std::string Show(ColorRGB c) {
    std::ostringstream out;
    out << '(' << int(c.Red) << ',' << int(c.Green) << ',' << int(c.Blue) << ')';
    return out.str();
}

// Every pixel of a picture as wide as several vector blocks and a tail holds the same colour, so
// the case is met at every position a block can put it in.
TEST_P(PassBehaviour, MatchesEachComponentWithinToleranceInclusiveOnWholeNumbers) {
    struct Case {
        ColorRGB From;
        int Tolerance;
        ColorRGB Pixel;
        bool Changes;
    };
    const Case cases[] = {
        // Tolerance 0: the exact colour only.
        {{10, 20, 30}, 0, {10, 20, 30}, true},
        {{10, 20, 30}, 0, {11, 20, 30}, false},
        {{10, 20, 30}, 0, {10, 19, 30}, false},
        {{10, 20, 30}, 0, {10, 20, 31}, false},
        // Tolerance 255: everything, whatever the FROM colour.
        {{0, 0, 0}, 255, {255, 255, 255}, true},
        {{255, 0, 128}, 255, {0, 255, 0}, true},
        {{12, 200, 99}, 255, {12, 200, 99}, true},
        // Tolerance 254: one short of the far end.
        {{0, 0, 0}, 254, {254, 254, 254}, true},
        {{0, 0, 0}, 254, {255, 0, 0}, false},
        {{255, 255, 255}, 254, {1, 1, 1}, true},
        {{255, 255, 255}, 254, {255, 255, 0}, false},
        // White with tolerance 10.
        {{255, 255, 255}, 10, {245, 250, 255}, true},
        {{255, 255, 255}, 10, {244, 255, 255}, false},
        // A difference equal to the tolerance still matches, one more does not, on each
        // component and in both directions.
        {{100, 100, 100}, 5, {105, 95, 105}, true},
        {{100, 100, 100}, 5, {95, 105, 95}, true},
        {{100, 100, 100}, 5, {106, 100, 100}, false},
        {{100, 100, 100}, 5, {94, 100, 100}, false},
        {{100, 100, 100}, 5, {100, 106, 100}, false},
        {{100, 100, 100}, 5, {100, 94, 100}, false},
        {{100, 100, 100}, 5, {100, 100, 106}, false},
        {{100, 100, 100}, 5, {100, 100, 94}, false},
        // Whole numbers: 10 against 250 differs by 240, never by a wrapped 16.
        {{250, 250, 250}, 20, {10, 250, 250}, false},
        {{250, 250, 250}, 20, {250, 10, 250}, false},
        {{250, 250, 250}, 20, {250, 250, 10}, false},
        {{10, 10, 10}, 20, {250, 10, 10}, false},
        {{10, 10, 10}, 20, {10, 10, 250}, false},
        {{250, 250, 250}, 240, {10, 250, 250}, true},
        {{250, 250, 250}, 239, {10, 250, 250}, false},
        // Around 128, where a signed byte comparison goes wrong.
        {{0, 0, 0}, 128, {128, 128, 128}, true},
        {{0, 0, 0}, 128, {0, 129, 0}, false},
        {{200, 200, 200}, 127, {73, 73, 73}, true},
        {{200, 200, 200}, 127, {200, 200, 72}, false},
        {{127, 128, 129}, 1, {128, 127, 128}, true},
        // Red is red and blue is blue: a pixel with the two swapped does not match.
        {{10, 20, 30}, 5, {30, 20, 10}, false},
        {{10, 20, 30}, 5, {12, 18, 33}, true},
    };
    const ColorRGB to{7, 77, 177};
    for (const Case& c : cases) {
        SCOPED_TRACE("FROM " + Show(c.From) + " T=" + std::to_string(c.Tolerance) + " pixel " + Show(c.Pixel));
        Bitmap24 picture(67, 2);
        for (int y = 0; y < picture.Height(); ++y)
            for (int x = 0; x < picture.Width(); ++x) picture.SetPixel(x, y, c.Pixel);
        Run(picture, Settings(c.From, to, c.Tolerance));
        const ColorRGB expected = c.Changes ? to : c.Pixel;
        for (int y = 0; y < picture.Height(); ++y)
            for (int x = 0; x < picture.Width(); ++x)
                ASSERT_EQ(picture.Pixel(x, y), expected) << "at " << x << "," << y << ": " << Show(picture.Pixel(x, y));
    }
}

// Matching pixels next to pixels that fail on one component only: each is decided on its own, and
// a pixel that fails keeps all three of its bytes. Five kinds in turn over 67 pixels put each kind
// at every offset within a block.
TEST_P(PassBehaviour, DecidesEachPixelOnItsOwnAndKeepsFailingPixelsWhole) {
    struct Kind {
        ColorRGB Pixel;
        bool Changes;
    };
    const Kind kinds[] = {
        {{50, 60, 70}, true},  {{54, 60, 70}, false}, {{50, 56, 70}, false},
        {{50, 60, 74}, false}, {{53, 57, 73}, true},
    };
    const ColorRGB from{50, 60, 70}, to{1, 2, 3};
    Bitmap24 picture(67, 3);
    for (int y = 0; y < picture.Height(); ++y)
        for (int x = 0; x < picture.Width(); ++x) picture.SetPixel(x, y, kinds[(x + y) % 5].Pixel);
    Run(picture, Settings(from, to, 3));
    for (int y = 0; y < picture.Height(); ++y)
        for (int x = 0; x < picture.Width(); ++x) {
            const Kind& k = kinds[(x + y) % 5];
            ASSERT_EQ(picture.Pixel(x, y), k.Changes ? to : k.Pixel) << "at " << x << "," << y;
        }
}

TEST_P(PassBehaviour, BottomUpRowsGiveTheSamePictureAsTopDown) {
    const int width = 37, height = 5;
    const Bitmap24 original = test::PatternPicture(width, height, 7);
    Bitmap24 topDown = test::PatternPicture(width, height, 7, 0, false);
    Bitmap24 bottomUp = test::PatternPicture(width, height, 7, 3 * width + 2, true);
    const RecolorSettings settings = Settings(original.Pixel(3, 1), {0, 0, 0}, 90);
    Run(topDown, settings);
    Run(bottomUp, settings);
    EXPECT_FALSE(test::SamePixels(topDown, original));
    EXPECT_TRUE(test::SamePixels(topDown, bottomUp));
    // The top row of the picture is its top row in both layouts.
    EXPECT_EQ(topDown.Pixel(3, 1), (ColorRGB{0, 0, 0}));
    EXPECT_EQ(bottomUp.Pixel(3, 1), (ColorRGB{0, 0, 0}));
}

// The pass writes a picture's pixel bytes and nothing else: row padding keeps its bytes, and an
// empty picture is left alone. Buffers are exactly as long as their rows, so a sanitized build
// also catches a read or write past the last row.
TEST_P(PassBehaviour, WritesOnlyPixelBytes) {
    struct Layout {
        int Width, Height, Pad;
        bool BottomUp;
    };
    const Layout layouts[] = {
        {1, 1, 0, false},   {40, 1, 0, false},  {40, 1, 0, true},   {33, 4, 3, false},  {33, 4, 3, true},
        {97, 3, 1, true},   {5, 2, 7, false},   {16, 3, 0, true},   {0, 3, 6, false},   {0, 3, 6, true},
        {5, 0, 1, false},   {101, 2, 2, false},
    };
    const std::uint8_t sentinel = 0xA5;
    const ColorRGB to{9, 99, 199};
    const std::uint8_t toBytes[3] = {to.Blue, to.Green, to.Red};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(std::to_string(l.Width) + "x" + std::to_string(l.Height) + " pad " + std::to_string(l.Pad) +
                     (l.BottomUp ? " bottom-up" : " top-down"));
        const std::size_t stride = 3 * std::size_t(l.Width) + std::size_t(l.Pad);
        Bitmap24 picture = Bitmap24::Adopt(ByteBuffer(stride * std::size_t(l.Height), sentinel), 0,
                                           l.Width, l.Height, stride, l.BottomUp);
        for (int y = 0; y < l.Height; ++y)
            for (int x = 0; x < l.Width; ++x) picture.SetPixel(x, y, {std::uint8_t(x), std::uint8_t(y), 0});
        Run(picture, Settings({0, 0, 0}, to, 255));
        const auto rows = picture.Rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i % stride < 3 * std::size_t(l.Width)) {
                ASSERT_EQ(rows[i], toBytes[i % stride % 3]) << "pixel byte " << i;
            } else {
                ASSERT_EQ(rows[i], sentinel) << "pad byte " << i;
            }
        }
    }
}

// Several pairs act at once: each pixel is compared with the pairs in order, the first it matches
// decides, and it is never compared again with what an earlier pair made of it. Kinds of pixels in
// turn over 67 pixels put each at every offset within a block.
TEST_P(PassBehaviour, SeveralPairsActAtOnceAndTheFirstMatchDecides) {
    struct Kind {
        ColorRGB Pixel;
        ColorRGB Becomes;
    };
    struct Case {
        const char* Name;
        std::vector<ColorPair> Pairs;
        int Tolerance;
        std::vector<Kind> Kinds;
    };
    const ColorRGB red{255, 0, 0}, blue{0, 0, 255}, green{0, 255, 0}, grey{128, 128, 128};
    const Case cases[] = {
        {"red and blue exchanged",
         {{red, blue}, {blue, red}},
         0,
         {{red, blue}, {blue, red}, {green, green}, {{254, 0, 0}, {254, 0, 0}}}},
        {"near red and near blue exchanged",
         {{red, blue}, {blue, red}},
         10,
         {{{245, 10, 0}, blue}, {{5, 0, 250}, red}, {{244, 0, 0}, {244, 0, 0}}, {{0, 11, 255}, {0, 11, 255}}}},
        {"a chain: the second pair never sees what the first made",
         {{red, green}, {green, blue}, {blue, grey}},
         0,
         {{red, green}, {green, blue}, {blue, grey}, {grey, grey}}},
        {"overlapping FROM boxes: the first pair wins where they overlap",
         {{{100, 100, 100}, {1, 1, 1}}, {{110, 100, 100}, {2, 2, 2}}},
         6,
         {{{104, 100, 100}, {1, 1, 1}},
          {{106, 94, 106}, {1, 1, 1}},
          {{107, 100, 100}, {2, 2, 2}},
          {{116, 106, 94}, {2, 2, 2}},
          {{117, 100, 100}, {117, 100, 100}},
          {{94, 100, 100}, {1, 1, 1}},
          {{93, 100, 100}, {93, 100, 100}}}},
        {"the same FROM twice: the first pair wins",
         {{grey, red}, {grey, blue}, {green, blue}},
         0,
         {{grey, red}, {green, blue}, {red, red}}},
        {"a later pair that matches everything takes only what earlier pairs left",
         {{red, green}, {{0, 0, 0}, {9, 9, 9}}},
         255,
         {{red, green}, {blue, green}, {grey, green}}},
        {"an everything pair after a narrow one",
         {{red, blue}, {{0, 0, 0}, {9, 9, 9}}},
         254,
         {{red, blue},
          {blue, blue},
          {{0, 254, 0}, {9, 9, 9}},
          {{1, 1, 1}, blue},
          {{0, 255, 0}, {0, 255, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RecolorSettings settings = Settings(c.Pairs[0].From, c.Pairs[0].To, c.Tolerance);
        settings.MorePairs.assign(c.Pairs.begin() + 1, c.Pairs.end());
        const std::size_t kinds = c.Kinds.size();
        Bitmap24 picture(67, 3);
        for (int y = 0; y < picture.Height(); ++y)
            for (int x = 0; x < picture.Width(); ++x) picture.SetPixel(x, y, c.Kinds[std::size_t(x + y) % kinds].Pixel);
        Run(picture, settings);
        for (int y = 0; y < picture.Height(); ++y)
            for (int x = 0; x < picture.Width(); ++x) {
                const Kind& k = c.Kinds[std::size_t(x + y) % kinds];
                ASSERT_EQ(picture.Pixel(x, y), k.Becomes)
                    << "at " << x << "," << y << ": pixel " << Show(k.Pixel) << " became " << Show(picture.Pixel(x, y));
            }
    }
}

TEST_P(PassBehaviour, RefusesMoreThanTheMostPairs) {
    Bitmap24 picture(5, 1);
    RecolorSettings settings = Settings({0, 0, 0}, {1, 1, 1}, 0);
    settings.MorePairs.assign(kMaxColorPairs - 1, ColorPair{{2, 2, 2}, {3, 3, 3}});
    Run(picture, settings);  // the most is taken
    EXPECT_EQ(picture.Pixel(4, 0), (ColorRGB{1, 1, 1}));
    if (std::string(GetParam().Name) == "Reference") return;  // the yardstick allocates nothing to check
    settings.MorePairs.push_back({{0, 0, 0}, {9, 9, 9}});
    try {
        Run(picture, settings);
        FAIL() << "no error for " << settings.PairCount() << " pairs";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("257 colour pairs"), std::string::npos) << error.what();
    }
}

// A random colour component at `offset` from `from` when that lies within 0..255, otherwise anywhere.
std::uint8_t Near(std::mt19937& rng, int from, int offset) {
    const int v = from + offset;
    return v >= 0 && v <= 255 ? std::uint8_t(v) : std::uint8_t(rng() & 0xFF);
}

// Where two pictures of the same layout first differ, or "" when they hold the same bytes.
std::string FirstDifference(const Bitmap24& expected, const Bitmap24& actual) {
    const auto a = expected.Rows(), b = actual.Rows();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            std::ostringstream out;
            const std::size_t stored = i / expected.Stride(), column = i % expected.Stride();
            const std::size_t y = expected.BottomUp() ? std::size_t(expected.Height()) - 1 - stored : stored;
            out << "row " << y << ", byte " << column << " (pixel " << column / 3 << "): expected " << int(a[i])
                << ", got " << int(b[i]);
            return out.str();
        }
    return "";
}

// Random pictures whose components lie at 0, T and T + 1 from the FROM colour's on either side
// (or anywhere), across odd widths, padded rows and both row orders, with sentinel padding.
TEST_P(PassAgreesWithReference, OnRandomPicturesAroundTheToleranceEdges) {
    std::mt19937 rng(20240611);
    const int widths[] = {1, 2, 3, 5, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 95, 96, 97, 101, 163, 1003};
    std::vector<int> tolerances = {0, 1, 2, 127, 128, 254, 255};
    for (int i = 0; i < 4; ++i) tolerances.push_back(int(rng() % 256));
    const std::uint8_t extremes[] = {0, 1, 254, 255};
    const std::uint8_t sentinel = 0x5A;
    for (int width : widths)
        for (int t : tolerances)
            for (int layout = 0; layout < 4; ++layout) {
                const bool bottomUp = layout & 1;
                const std::size_t pad = (layout & 2) ? 1 + rng() % 7 : 0;
                const int height = 1 + int(rng() % 4);
                ColorRGB from{};
                for (std::uint8_t* c : {&from.Red, &from.Green, &from.Blue})
                    *c = rng() % 3 == 0 ? extremes[rng() % 4] : std::uint8_t(rng() & 0xFF);
                const ColorRGB to{std::uint8_t(rng() & 0xFF), std::uint8_t(rng() & 0xFF), std::uint8_t(rng() & 0xFF)};
                const std::size_t stride = 3 * std::size_t(width) + pad;
                Bitmap24 picture = Bitmap24::Adopt(ByteBuffer(stride * std::size_t(height), sentinel), 0,
                                                   width, height, stride, bottomUp);
                const int offsets[] = {0, t, -t, t + 1, -t - 1};
                auto component = [&](int f) {
                    const unsigned pick = rng() % 6;
                    return pick < 5 ? Near(rng, f, offsets[pick]) : std::uint8_t(rng() & 0xFF);
                };
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                        picture.SetPixel(x, y, {component(from.Red), component(from.Green), component(from.Blue)});

                SCOPED_TRACE("width " + std::to_string(width) + ", height " + std::to_string(height) + ", pad " +
                             std::to_string(pad) + (bottomUp ? ", bottom-up" : ", top-down") + ", T " +
                             std::to_string(t) + ", FROM " + Show(from) + ", TO " + Show(to));
                const RecolorSettings settings = Settings(from, to, t);
                Bitmap24 expected = picture;
                EditBitmapReference(expected, settings);
                Run(picture, settings);
                ASSERT_EQ(FirstDifference(expected, picture), "");
                const auto rows = picture.Rows();
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    if (i % stride >= 3 * std::size_t(width)) {
                        ASSERT_EQ(rows[i], sentinel) << "pad byte " << i;
                    }
                }
            }
}

// Several pairs on random pictures: each pixel lies around the tolerance edges of a random pair's
// FROM colour (or anywhere), and the FROM colours often lie close enough together that their boxes
// overlap, or are equal, so the order of the pairs decides.
TEST_P(PassAgreesWithReference, WithSeveralPairsOnRandomPictures) {
    std::mt19937 rng(20261215);
    const int widths[] = {1, 3, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 97, 163, 1003};
    const std::size_t pairCounts[] = {2, 3, 8, 65};
    std::vector<int> tolerances = {0, 1, 127, 255};
    for (int i = 0; i < 3; ++i) tolerances.push_back(int(rng() % 64));
    const std::uint8_t sentinel = 0x5A;
    const auto randomColor = [&] {
        return ColorRGB{std::uint8_t(rng() & 0xFF), std::uint8_t(rng() & 0xFF), std::uint8_t(rng() & 0xFF)};
    };
    for (int width : widths)
        for (std::size_t pairCount : pairCounts)
            for (int t : tolerances) {
                const bool bottomUp = rng() & 1;
                const std::size_t pad = rng() % 2 ? 1 + rng() % 7 : 0;
                const int height = 1 + int(rng() % 3);
                std::vector<ColorPair> pairs;
                for (std::size_t k = 0; k < pairCount; ++k) {
                    ColorRGB from = randomColor();
                    if (k > 0 && rng() % 2) {  // near an earlier FROM: an overlap, or just not one
                        from = pairs[rng() % k].From;
                        const int offsets[] = {0, t, -t, t + 1, -t - 1, 2 * t, 2 * t + 1};
                        for (std::uint8_t* c : {&from.Red, &from.Green, &from.Blue})
                            *c = Near(rng, *c, offsets[rng() % 7]);
                    }
                    pairs.push_back({from, randomColor()});
                }
                const std::size_t stride = 3 * std::size_t(width) + pad;
                Bitmap24 picture = Bitmap24::Adopt(ByteBuffer(stride * std::size_t(height), sentinel), 0,
                                                   width, height, stride, bottomUp);
                const int offsets[] = {0, t, -t, t + 1, -t - 1};
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) {
                        const ColorPair& near = pairs[rng() % pairCount];
                        auto component = [&](int f) {
                            const unsigned pick = rng() % 6;
                            return pick < 5 ? Near(rng, f, offsets[pick]) : std::uint8_t(rng() & 0xFF);
                        };
                        // Now and then a pixel that is exactly a TO colour, which a later pair may match.
                        const ColorRGB pixel =
                            rng() % 8 == 0 ? pairs[rng() % pairCount].To
                                           : ColorRGB{component(near.From.Red), component(near.From.Green),
                                                      component(near.From.Blue)};
                        picture.SetPixel(x, y, pixel);
                    }

                SCOPED_TRACE("width " + std::to_string(width) + ", height " + std::to_string(height) + ", pad " +
                             std::to_string(pad) + (bottomUp ? ", bottom-up" : ", top-down") + ", T " +
                             std::to_string(t) + ", " + std::to_string(pairCount) + " pairs, first FROM " +
                             Show(pairs[0].From));
                RecolorSettings settings = Settings(pairs[0].From, pairs[0].To, t);
                settings.MorePairs.assign(pairs.begin() + 1, pairs.end());
                Bitmap24 expected = picture;
                EditBitmapReference(expected, settings);
                Run(picture, settings);
                ASSERT_EQ(FirstDifference(expected, picture), "");
                const auto rows = picture.Rows();
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    if (i % stride >= 3 * std::size_t(width)) {
                        ASSERT_EQ(rows[i], sentinel) << "pad byte " << i;
                    }
                }
            }
}

INSTANTIATE_TEST_SUITE_P(Reference, PassBehaviour, testing::ValuesIn(kReference), SubjectName);
INSTANTIATE_TEST_SUITE_P(Fast, PassBehaviour, testing::ValuesIn(kFastPasses), SubjectName);
INSTANTIATE_TEST_SUITE_P(Fast, PassAgreesWithReference, testing::ValuesIn(kFastPasses), SubjectName);

// The faster of the kernel and the hand-written pass for this processor's instruction set.
TEST(PassVariants, EditBitmapRunsTheFasterOfKernelAndHandWrittenPass) {
    ASSERT_TRUE(PassVariantRuns(PassVariant::Portable));
    ASSERT_TRUE(PassVariantRuns(PassVariant::Kernel));
    for (const bool several : {false, true}) {
        const PassVariant best = BestPassVariant(several);
        EXPECT_TRUE(PassVariantRuns(best));
#if defined(__x86_64__)
        EXPECT_TRUE(PassVariantRuns(PassVariant::Sse2));
        if (PassVariantRuns(PassVariant::Avx2))
            EXPECT_EQ(best, PassVariant::Kernel) << PassVariantName(best);
        else if (PassVariantRuns(PassVariant::Ssse3))
            EXPECT_EQ(best, several ? PassVariant::Kernel : PassVariant::Ssse3) << PassVariantName(best);
        else
            EXPECT_EQ(best, PassVariant::Sse2) << PassVariantName(best);
#else
        EXPECT_EQ(best, PassVariant::Kernel) << PassVariantName(best);
#endif
    }
}

}  // namespace
}  // namespace vantrel
