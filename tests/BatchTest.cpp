#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "Batch.h"
#include "EditBitmap.h"
#include "Paths.h"
#include "PictureFile.h"
#include "PngSupport.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::PatternPicture;
using test::ReadBytes;
using test::SamePixels;
using test::TempDir;
using test::WriteBytes;

const ColorRGB kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0};

// A small BMP picture of red and green stripes.
Bitmap24 Stripes(int width = 7, int height = 3) {
    Bitmap24 picture(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) picture.SetPixel(x, y, x % 2 ? kRed : kGreen);
    return picture;
}

void SaveBmp(const std::string& path, const Bitmap24& picture) { SavePicture(path, picture, PictureTraits{}); }

Bitmap24 Load(const std::string& path) { return std::move(*LoadPicture(path).Picture.AsBitmap()); }

Bitmap24 Recoloured(Bitmap24 picture, const RecolorSettings& settings) {
    EditBitmap(picture, settings);
    return picture;
}

RecolorSettings RedToBlue(bool overwrite = false) { return {kRed, kBlue, 0, overwrite}; }

SettingsSource Fixed(const RecolorSettings& settings) {
    return [settings] { return settings; };
}

// Every test runs one at a time and with several jobs: the results must not differ.
class RunBatchTest : public ::testing::TestWithParam<unsigned> {
protected:
    BatchOptions Options() const {
        BatchOptions options;
        options.Jobs = GetParam();
        return options;
    }
    BatchResult Run(const FileList& files, const RecolorSettings& settings) {
        return RunBatch(files, Fixed(settings), Options());
    }
    std::string RunExpectingFailure(const FileList& files, const RecolorSettings& settings) {
        return test::ErrorMessage([&] { Run(files, settings); });
    }
    TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Jobs, RunBatchTest, ::testing::Values(1u, 2u, 4u),
                         [](const auto& param) { return std::to_string(param.param) + "jobs"; });

TEST_P(RunBatchTest, AnEmptyListReadsAndWritesNothing) {
    bool asked = false;
    const BatchResult result = RunBatch({}, [&] { asked = true; return RedToBlue(); }, Options());
    EXPECT_FALSE(asked);
    EXPECT_EQ(result.Written, 0u);
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

TEST_P(RunBatchTest, WritesEditedCopiesBesideUntouchedInputs) {
    const std::string a = dir.File("a.bmp"), b = dir.File("B.BMP");
    SaveBmp(a, Stripes());
    SaveBmp(b, Stripes(4, 9));
    WriteBytes(dir.File("edited_a.bmp"), {1, 2, 3});  // an earlier copy is replaced
    const auto inputA = ReadBytes(a), inputB = ReadBytes(b);

    const BatchResult result = Run({a, b}, RedToBlue());
    EXPECT_EQ(result.Written, 2u);
    EXPECT_EQ(ReadBytes(a), inputA);
    EXPECT_EQ(ReadBytes(b), inputB);
    EXPECT_TRUE(SamePixels(Load(dir.File("edited_a.bmp")), Recoloured(Stripes(), RedToBlue())));
    EXPECT_TRUE(SamePixels(Load(dir.File("edited_B.BMP")), Recoloured(Stripes(4, 9), RedToBlue())));
}

// With SkipUnmatched a file without a matching pixel gets nothing written: no copy, no
// re-encoding, its bytes and time as they were; the others are written as ever.
TEST_P(RunBatchTest, SkipUnmatchedLeavesFilesWithoutAMatchAlone) {
    const std::string red = dir.File("red.bmp"), plain = dir.File("plain.bmp"), photo = dir.File("plain.jpg");
    SaveBmp(red, Stripes());
    Bitmap24 green(6, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) green.SetPixel(x, y, kGreen);
    SaveBmp(plain, green);
    PictureTraits jpeg;
    jpeg.Kind = PictureKind::Jpeg;
    SavePicture(photo, green, jpeg);
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "overwriting" : "edited copies");
        const auto plainBefore = ReadBytes(plain), photoBefore = ReadBytes(photo);
        const auto plainTime = fs::last_write_time(plain), photoTime = fs::last_write_time(photo);
        BatchOptions options = Options();
        options.SkipUnmatched = true;
        std::vector<std::size_t> skipped;
        options.OnSkipped = [&](std::size_t index, const std::string&) { skipped.push_back(index); };
        const BatchResult result = RunBatch({plain, red, photo, plain}, Fixed(RedToBlue(overwrite)), options);
        EXPECT_EQ(result.Written, 1u);
        EXPECT_EQ(result.Skipped, 3u);
        EXPECT_EQ(skipped, (std::vector<std::size_t>{0, 2, 3}));
        EXPECT_EQ(ReadBytes(plain), plainBefore);
        EXPECT_EQ(ReadBytes(photo), photoBefore);
        EXPECT_EQ(fs::last_write_time(plain), plainTime);
        EXPECT_EQ(fs::last_write_time(photo), photoTime);
        EXPECT_FALSE(fs::exists(dir.File("edited_plain.bmp")));
        EXPECT_FALSE(fs::exists(dir.File("edited_plain.jpg")));
        EXPECT_TRUE(SamePixels(Load(overwrite ? red : dir.File("edited_red.bmp")), Recoloured(Stripes(), RedToBlue())));
    }
    // Without it, every file is written, matched or not.
    EXPECT_EQ(Run({plain}, RedToBlue()).Written, 1u);
    EXPECT_TRUE(fs::exists(dir.File("edited_plain.bmp")));
}

TEST_P(RunBatchTest, OverwritesInputsWhenAsked) {
    const std::string a = dir.File("a.bmp");
    SaveBmp(a, Stripes());
    Run({a}, RedToBlue(true));
    EXPECT_TRUE(SamePixels(Load(a), Recoloured(Stripes(), RedToBlue())));
    EXPECT_FALSE(fs::exists(dir.File("edited_a.bmp")));
}

TEST_P(RunBatchTest, StopsAtTheFirstFailureLeavingEarlierFilesWritten) {
    FileList files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(dir.File("f" + std::to_string(i) + ".bmp"));
        SaveBmp(files.back(), Stripes(3 + i, 2));
    }
    const std::string missing = dir.File("missing.bmp");
    files.insert(files.begin() + 3, missing);

    EXPECT_EQ(RunExpectingFailure(files, RedToBlue()),
              "Cannot open file \"" + missing + "\". No such file or directory");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(fs::exists(dir.File("edited_f" + std::to_string(i) + ".bmp")), i < 3) << i;
    // Nothing half-done is left behind: 6 inputs and 3 outputs.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 9);
}

TEST_P(RunBatchTest, KeepGoingReportsEachFailureAndWritesTheRest) {
    const std::string good1 = dir.File("g1.bmp"), good2 = dir.File("g2.bmp"), bad = dir.File("bad.bmp");
    SaveBmp(good1, Stripes());
    SaveBmp(good2, Stripes());
    WriteBytes(bad, {'n', 'o', 't', ' ', 'a', ' ', 'b', 'm', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0});
    std::vector<std::pair<std::size_t, std::string>> failures;
    std::vector<std::size_t> written;
    BatchOptions options = Options();
    options.KeepGoing = true;
    options.OnFailure = [&](std::size_t i, const std::string&, const Error& e) { failures.emplace_back(i, e.what()); };
    options.OnWritten = [&](std::size_t i, const std::string&) { written.push_back(i); };

    const BatchResult result = RunBatch({bad, good1, dir.File("none.bmp"), good2}, Fixed(RedToBlue()), options);
    EXPECT_EQ(result.Written, 2u);
    EXPECT_EQ(result.Failed, 2u);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], std::make_pair(std::size_t(0), std::string("Bitmap image is not valid")));
    EXPECT_EQ(failures[1].first, 2u);
    EXPECT_EQ(written, (std::vector<std::size_t>{1, 3})) << "results are reported in list order";
    EXPECT_TRUE(fs::exists(dir.File("edited_g2.bmp")));
}

// A file that reads what an earlier entry wrote sees that entry's output, as in a one-at-a-time run.
TEST_P(RunBatchTest, LaterEntriesReadTheOutputOfEarlierOnes) {
    const std::string x = dir.File("x.bmp");
    SaveBmp(x, Stripes());
    // A stale copy from an earlier run must not be what the second entry reads.
    SaveBmp(dir.File("edited_x.bmp"), PatternPicture(2, 2));
    const RecolorSettings chain{kRed, kBlue, 0, false};
    Run({x, dir.File("edited_x.bmp")}, chain);
    EXPECT_TRUE(SamePixels(Load(dir.File("edited_edited_x.bmp")), Recoloured(Stripes(), chain)));
}

TEST_P(RunBatchTest, ObtainsTheSettingsOnceOnTheCallingThread) {
    FileList files;
    for (int i = 0; i < 5; ++i) {
        files.push_back(dir.File("s" + std::to_string(i) + ".bmp"));
        SaveBmp(files.back(), Stripes());
    }
    int asked = 0;
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    RunBatch(files, [&] { ++asked; elsewhere |= std::this_thread::get_id() != caller; return RedToBlue(); }, Options());
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(elsewhere);
}

TEST_P(RunBatchTest, AJpegListedTwiceWithOverwritingIsEncodedTwice) {
    const std::string jpg = dir.File("photo.jpg"), once = dir.File("once.jpg");
    const Bitmap24 picture = PatternPicture(40, 24, 3);
    PictureTraits jpeg;
    jpeg.Kind = PictureKind::Jpeg;
    SavePicture(jpg, picture, jpeg);
    fs::copy_file(jpg, once);
    const RecolorSettings none{{1, 2, 3}, {1, 2, 3}, 0, true};

    Run({once}, none);
    Run({jpg, jpg}, none);
    const auto twice = ReadBytes(jpg);
    Run({once}, none);
    EXPECT_EQ(ReadBytes(once), twice) << "the second entry worked on the first entry's output";
}

// Pictures of several megabytes go through the workers' buffer reuse: a picture written into a
// block that held the previous one must come out exactly as from fresh memory.
TEST_P(RunBatchTest, LargePicturesComeOutAsFromAOneAtATimeRun) {
    struct Source {
        std::string name;
        int width, height;
        PictureTraits traits;
    };
    PictureTraits jpeg, topDown;
    jpeg.Kind = PictureKind::Jpeg;
    topDown.Bmp.TopDown = true;
    const std::vector<Source> sources = {
        {"a.bmp", 1701, 1703, {}},        {"b.bmp", 1701, 1703, topDown}, {"c.jpg", 1701, 1703, jpeg},
        {"d.bmp", 1690, 1703, {}},        {"e.jpg", 1701, 1703, jpeg},    {"f.bmp", 1701, 1703, {}},
    };
    FileList files;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        files.push_back(dir.File(sources[i].name));
        SavePicture(files.back(), PatternPicture(sources[i].width, sources[i].height, unsigned(i + 5)),
                    sources[i].traits);
    }
    // An 8-bit file among them: its picture is converted into a block that held another's bytes.
    const int w = 1701, h = 1703, row = (w + 3) / 4 * 4;
    std::vector<BgrEntry> table;
    for (int i = 0; i < 256; ++i) table.push_back({std::uint8_t(3 * i), std::uint8_t(2 * i), std::uint8_t(i)});
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < row; ++x) pixels.push_back(std::uint8_t(x < w ? (x * 7 + y) : 0));
    WriteBytes(dir.File("g.bmp"), test::InfoFile({.Width = w, .Height = h, .Bits = 8}, table, pixels));
    files.insert(files.begin() + 2, dir.File("g.bmp"));

    const RecolorSettings settings{{120, 130, 140}, {1, 2, 3}, 60, false};
    std::vector<std::vector<std::uint8_t>> expected;
    for (const std::string& path : files) {
        LoadedPicture loaded = LoadPicture(path);
        EditBitmapReference(*loaded.Picture.AsBitmap(), settings);
        expected.push_back(test::FileBytes(EncodePicture(loaded.Picture, loaded.Traits)));
    }
    Run(files, settings);
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(ReadBytes(OutputPath(files[i], false)) == expected[i]) << files[i];
}

TEST_P(RunBatchTest, ASettingsFailureComesAfterTheFirstReadAndBeforeAnyWrite) {
    const std::string a = dir.File("a.bmp"), b = dir.File("b.bmp");
    SaveBmp(a, Stripes());
    SaveBmp(b, Stripes());
    const SettingsSource broken = [] () -> RecolorSettings { throw Error("'x' is not a valid integer value"); };

    std::string message;
    try {
        RunBatch({a, b}, broken, Options());
    } catch (const Error& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "'x' is not a valid integer value");
    EXPECT_FALSE(fs::exists(dir.File("edited_a.bmp")));
    EXPECT_FALSE(fs::exists(dir.File("edited_b.bmp")));

    // A first file that cannot be read fails first.
    try {
        RunBatch({dir.File("gone.bmp"), a}, broken, Options());
    } catch (const Error& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "Cannot open file \"" + dir.File("gone.bmp") + "\". No such file or directory");
}

TEST_P(RunBatchTest, AReadOnlyTargetStopsTheRunAndStaysIntact) {
    const std::string a = dir.File("a.bmp"), locked = dir.File("locked.bmp"), c = dir.File("c.bmp");
    for (const auto& path : {a, locked, c}) SaveBmp(path, Stripes());
    ::chmod(locked.c_str(), 0444);
    const auto before = ReadBytes(locked);
    const auto cBefore = ReadBytes(c);

    EXPECT_EQ(RunExpectingFailure({a, locked, c}, RedToBlue(true)),
              "Cannot create file \"" + locked + "\". Permission denied");
    EXPECT_EQ(ReadBytes(locked), before);
    EXPECT_EQ(ReadBytes(c), cBefore) << "files after the failure are not touched";
    EXPECT_FALSE(SamePixels(Load(a), Stripes())) << "files before it stay written";
}

TEST_P(RunBatchTest, AJpegNamedBmpStopsTheRun) {
    const std::string fake = dir.File("fake.bmp"), after = dir.File("after.bmp");
    PictureTraits jpeg;
    jpeg.Kind = PictureKind::Jpeg;
    SavePicture(dir.File("real.jpg"), Stripes(), jpeg);
    fs::copy_file(dir.File("real.jpg"), fake);
    SaveBmp(after, Stripes());
    EXPECT_EQ(RunExpectingFailure({fake, after}, RedToBlue()), "Bitmap image is not valid");
    EXPECT_FALSE(fs::exists(dir.File("edited_after.bmp")));
}

// A file whose reading met the same damage many times is written with one warning that says how
// often, in the place of its first one; different warnings stay apart, in their order.
TEST_P(RunBatchTest, IdenticalWarningsOfAFileAreToldOnceWithTheirCount) {
    Raster pixels = Raster::Uninitialized(PixelLayout::Rgb, 8, 2, 2);
    std::fill(pixels.Bytes().begin(), pixels.Bytes().end(), std::uint8_t(200));
    const std::vector<std::uint8_t> clean = test::FileBytes(EncodePicture(Image(std::move(pixels)), [] {
        PictureTraits png;
        png.Kind = PictureKind::Png;
        return png;
    }()));
    const auto damaged = [](const std::string& type) {
        std::vector<std::uint8_t> chunk = test::MakeChunk(type, {'k', 0, 'v'});
        chunk.back() ^= 0xFF;  // a wrong CRC
        return chunk;
    };
    // After the header: five damaged tEXt chunks with a damaged zTXt chunk among them.
    std::vector<std::uint8_t> file(clean.begin(), clean.begin() + 33);
    for (const char* type : {"tEXt", "tEXt", "zTXt", "tEXt", "tEXt", "tEXt"}) {
        const std::vector<std::uint8_t> chunk = damaged(type);
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    file.insert(file.end(), clean.begin() + 33, clean.end());
    const std::string path = dir.File("chunks.png");
    WriteBytes(path, file);

    std::vector<std::string> warnings;
    BatchOptions options = Options();
    options.OnWarning = [&](std::size_t, const std::string&, const std::string& warning) { warnings.push_back(warning); };
    EXPECT_EQ(RunBatch({path}, Fixed(RedToBlue()), options).Written, 1u);
    EXPECT_EQ(warnings, (std::vector<std::string>{"the damaged tEXt chunk was left out (5 times)",
                                                  "the damaged zTXt chunk was left out"}));
}

// Cancelling. Each case works on a list of BMP and JPEG files in a folder of its own, with the
// expected outputs computed one at a time beforehand, so that a run can be checked file by file:
// written as expected, or not touched at all.
class CancelTest : public RunBatchTest {
protected:
    struct Folder {
        TempDir dir;
        FileList files;
        std::vector<std::vector<std::uint8_t>> before, expected;
        std::vector<fs::file_time_type> times;
    };

    // `count` files of `width` x `height`, every third one a JPEG, all dated an hour back so that
    // a rewrite shows in the time even where it would not change the bytes.
    static void Fill(Folder& folder, int count, const RecolorSettings& settings, int width = 48, int height = 40) {
        PictureTraits jpeg;
        jpeg.Kind = PictureKind::Jpeg;
        for (int i = 0; i < count; ++i) {
            const bool isJpeg = i % 3 == 2;
            const std::string path = folder.dir.File("p" + std::to_string(i) + (isJpeg ? ".jpg" : ".bmp"));
            SavePicture(path, PatternPicture(width, height, unsigned(i + 1)), isJpeg ? jpeg : PictureTraits{});
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
            folder.files.push_back(path);
            folder.before.push_back(ReadBytes(path));
            folder.times.push_back(fs::last_write_time(path));
            folder.expected.push_back(ExpectedOutput(path, settings));
        }
    }

    // What a one-at-a-time run writes for `path`.
    static std::vector<std::uint8_t> ExpectedOutput(const std::string& path, const RecolorSettings& settings) {
        LoadedPicture loaded = LoadPicture(path);
        EditBitmap(*loaded.Picture.AsBitmap(), settings);
        RecolorMetadata(loaded.Traits, settings);
        return test::FileBytes(EncodePicture(loaded.Picture, loaded.Traits));
    }

    // Files 0 to written - 1 hold their expected output; every later file is untouched and has no
    // edited copy; no temporary file is left in the folder.
    static void ExpectPrefixWritten(const Folder& folder, std::size_t written, bool overwrite) {
        for (std::size_t i = 0; i < folder.files.size(); ++i) {
            const std::string& path = folder.files[i];
            const std::string output = OutputPath(path, overwrite);
            if (i < written) {
                EXPECT_TRUE(fs::exists(output) && ReadBytes(output) == folder.expected[i]) << "file " << i << " written";
                if (!overwrite) {
                    EXPECT_TRUE(ReadBytes(path) == folder.before[i]) << "input " << i << " untouched";
                }
            } else {
                EXPECT_TRUE(ReadBytes(path) == folder.before[i]) << "file " << i << " untouched";
                EXPECT_EQ(fs::last_write_time(path), folder.times[i]) << "file " << i << " untouched";
                if (!overwrite) {
                    EXPECT_FALSE(fs::exists(output)) << "file " << i << " has no edited copy";
                }
            }
        }
        for (const auto& item : fs::directory_iterator(folder.dir.Path()))
            EXPECT_FALSE(item.path().filename().string().starts_with(".vantrel-")) << "left behind: " << item.path();
    }

    static RecolorSettings Settings(bool overwrite) { return {{120, 130, 140}, {1, 2, 3}, 60, overwrite}; }
};

INSTANTIATE_TEST_SUITE_P(Jobs, CancelTest, ::testing::Values(1u, 2u, 4u),
                         [](const auto& param) { return std::to_string(param.param) + "jobs"; });

// The flag is raised while file k is in hand (from its OnWritten): exactly files 0 to k are
// written, the rest stay as they were, and the work staged ahead for them leaves nothing behind.
TEST_P(CancelTest, ACancelWhileFileKIsInHandWritesExactlyFilesUpToK) {
    struct Case {
        std::size_t k;
        bool overwrite;
    };
    for (const Case c : {Case{0, false}, Case{4, false}, Case{4, true}, Case{10, true}, Case{11, false}}) {
        SCOPED_TRACE("cancel after file " + std::to_string(c.k) + (c.overwrite ? ", overwriting" : ""));
        Folder folder;
        Fill(folder, 12, Settings(c.overwrite));

        std::atomic<bool> cancel{false};
        std::vector<std::size_t> started, written;
        BatchOptions options = Options();
        options.Cancel = &cancel;
        options.OnStarting = [&](std::size_t i, const std::string& path) {
            EXPECT_EQ(path, folder.files.at(i));
            EXPECT_EQ(started.size(), written.size()) << "one file in hand at a time";
            started.push_back(i);
        };
        options.OnWritten = [&](std::size_t i, const std::string&) {
            written.push_back(i);
            if (i == c.k) cancel = true;
        };
        const BatchResult result = RunBatch(folder.files, Fixed(Settings(c.overwrite)), options);

        std::vector<std::size_t> upToK;
        for (std::size_t i = 0; i <= c.k; ++i) upToK.push_back(i);
        EXPECT_EQ(started, upToK);
        EXPECT_EQ(written, upToK);
        EXPECT_EQ(result.Written, c.k + 1);
        EXPECT_EQ(result.Failed, 0u);
        EXPECT_EQ(result.Cancelled, c.k + 1 < folder.files.size()) << "a cancel during the last file changes nothing";
        ExpectPrefixWritten(folder, c.k + 1, c.overwrite);
    }
}

// A cancel that comes while the file in hand is still being worked on, past the grace time (none
// here), abandons that file: nothing is written for it or any later file, every file before it is
// finished, and the run ends as if the cancel had come before it.
TEST_P(CancelTest, ACancelWhileTheFileInHandIsEncodedAbandonsIt) {
    const test::NoCancelGrace noGrace;
    Folder folder;
    Fill(folder, 8, Settings(false));
    const std::size_t k = 5;  // a JPEG file, whose encoder watches the flag
    ASSERT_TRUE(folder.files[k].ends_with(".jpg"));
    std::atomic<bool> cancel{false};
    std::atomic<std::size_t> inHand{0};
    // Once file k is read and is the file in hand, the flag goes up before it is encoded.
    SetAfterReadHookForTests([&](const std::string& path) {
        if (path != folder.files[k]) return;
        for (std::size_t seen = inHand; seen < k; seen = inHand) inHand.wait(seen);
        cancel = true;
    });
    BatchOptions options = Options();
    options.Cancel = &cancel;
    options.OnStarting = [&](std::size_t i, const std::string&) {
        inHand = i;
        inHand.notify_all();
    };
    const std::uint64_t stopsBefore = CancelWatch::Stops();
    const BatchResult result = RunBatch(folder.files, Fixed(Settings(false)), options);
    SetAfterReadHookForTests({});

    EXPECT_TRUE(result.Cancelled);
    EXPECT_EQ(result.Failed, 0u);
    EXPECT_EQ(result.Written, k);
    EXPECT_GT(CancelWatch::Stops(), stopsBefore) << "its encoding saw the flag and stopped";
    ExpectPrefixWritten(folder, k, false);
}

TEST_P(CancelTest, ACancelRaisedBeforeTheRunReadsAndWritesNothing) {
    Folder folder;
    Fill(folder, 5, Settings(true));
    WriteBytes(folder.files[0], {'n', 'o', 't', ' ', 'a', ' ', 'b', 'm', 'p'});  // not even read
    folder.before[0] = ReadBytes(folder.files[0]);
    folder.times[0] = fs::last_write_time(folder.files[0]);
    const std::atomic<bool> cancel{true};
    bool asked = false, announced = false;
    BatchOptions options = Options();
    options.Cancel = &cancel;
    options.OnStarting = [&](std::size_t, const std::string&) { announced = true; };

    const BatchResult result =
        RunBatch(folder.files, [&] { asked = true; return Settings(true); }, options);
    EXPECT_TRUE(result.Cancelled);
    EXPECT_EQ(result.Written, 0u);
    EXPECT_FALSE(asked) << "the settings are not asked for";
    EXPECT_FALSE(announced);
    ExpectPrefixWritten(folder, 0, true);

    // An empty list has nothing left to do, so it was not cancelled.
    EXPECT_FALSE(RunBatch({}, Fixed(Settings(true)), options).Cancelled);
}

// A cancel from another thread lands wherever the run happens to be: while the commit loop waits
// for a file or commits one, while workers read or encode files ahead. Whatever the moment, the
// files written are a prefix of the list, each as a one-at-a-time run writes it.
TEST_P(CancelTest, ACancelFromAnotherThreadLeavesAPrefixWritten) {
    for (const std::size_t cancelAt : {std::size_t(1), std::size_t(6)}) {
        SCOPED_TRACE("cancel once file " + std::to_string(cancelAt) + " is in hand");
        Folder folder;
        Fill(folder, 16, Settings(false), 300, 200);

        std::atomic<bool> cancel{false};
        std::atomic<std::size_t> inHand{0};
        BatchOptions options = Options();
        options.Cancel = &cancel;
        options.OnStarting = [&](std::size_t i, const std::string&) {
            inHand = i;
            inHand.notify_one();
        };
        std::jthread canceller([&] {
            for (std::size_t seen = inHand; seen < cancelAt; seen = inHand) inHand.wait(seen);
            cancel = true;
        });
        const BatchResult result = RunBatch(folder.files, Fixed(Settings(false)), options);
        inHand = folder.files.size();  // lets the canceller end should the run have finished first
        inHand.notify_one();
        canceller.join();

        EXPECT_GT(result.Written, cancelAt) << "the file in hand when the cancel came is finished";
        EXPECT_EQ(result.Cancelled, result.Written < folder.files.size());
        ExpectPrefixWritten(folder, result.Written, false);
    }
}

}  // namespace
}  // namespace vantrel
