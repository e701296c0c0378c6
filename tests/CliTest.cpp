#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "EditBitmap.h"
#include "PictureFile.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::SamePixels;
using test::TempDir;

struct Outcome {
    int Status = -1;
    std::string Out;
    std::string Err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs vantrel-batch with `args`, standard output and error going to files.
Outcome RunCommand(const std::vector<std::string>& args, const TempDir& scratch) {
    const std::string out = scratch.File(".stdout"), err = scratch.File(".stderr");
    const pid_t child = ::fork();
    if (child == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> argv{const_cast<char*>(VANTREL_BATCH_EXE)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VANTREL_BATCH_EXE, argv.data());
        ::_exit(127);
    }
    Outcome outcome;
    int status = 0;
    ::waitpid(child, &status, 0);
    outcome.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.Out = Slurp(out);
    outcome.Err = Slurp(err);
    fs::remove(out);
    fs::remove(err);
    return outcome;
}

Bitmap24 TwoColours() {
    Bitmap24 picture(5, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) picture.SetPixel(x, y, (x + y) % 2 ? ColorRGB{10, 200, 30} : ColorRGB{250, 250, 250});
    return picture;
}

class VantrelBatch : public ::testing::Test {
protected:
    std::string MakeBmp(const std::string& name) {
        const std::string path = work.File(name);
        SavePicture(path, TwoColours(), PictureTraits{});
        return path;
    }
    std::size_t FileCount() const {
        return std::size_t(std::distance(fs::directory_iterator(work.Path()), fs::directory_iterator()));
    }
    TempDir work;   // the pictures
    TempDir other;  // the command's output streams
};

TEST_F(VantrelBatch, RecoloursFilesBesideThemselves) {
    const std::string a = MakeBmp("a.bmp"), b = MakeBmp("b.bmp");
    const Outcome run = RunCommand({"--from", "10,200,30", "--to=#FF0080", "--tolerance", "5", a, b}, other);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "");

    Bitmap24 expected = TwoColours();
    EditBitmap(expected, {{10, 200, 30}, {255, 0, 128}, 5, false});
    EXPECT_TRUE(SamePixels(LoadPicture(work.File("edited_a.bmp")).Picture, expected));
    EXPECT_TRUE(SamePixels(LoadPicture(work.File("edited_b.bmp")).Picture, expected));
    EXPECT_TRUE(SamePixels(LoadPicture(a).Picture, TwoColours()));
}

TEST_F(VantrelBatch, EveryNameButBmpIsRecolouredAsJpeg) {
    PictureTraits jpeg;
    jpeg.Kind = PictureKind::Jpeg;
    std::vector<std::string> args{"--from", "250,250,250", "--to", "0,0,255", "--tolerance", "8"};
    Bitmap24 light(16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) light.SetPixel(x, y, {250, 250, 250});
    for (const char* name : {"a.jpg", "b.JPG", "c.jpeg", "d"}) {
        SavePicture(work.File(name), light, jpeg);
        args.push_back(work.File(name));
    }
    const Outcome run = RunCommand(args, other);
    EXPECT_EQ(run.Status, 0) << run.Err;
    for (const char* name : {"a.jpg", "b.JPG", "c.jpeg", "d"}) {
        const std::vector<std::uint8_t> written = ReadBytes(work.File(std::string("edited_") + name));
        ASSERT_GE(written.size(), 2u) << name;
        EXPECT_EQ(written[0], 0xFF);
        EXPECT_EQ(written[1], 0xD8) << name << " is written as a JPEG";
        const ColorRGB corner = LoadPicture(work.File(std::string("edited_") + name)).Picture.Pixel(0, 0);
        EXPECT_GT(corner.Blue, 200) << name;
        EXPECT_LT(corner.Red, 60) << name;
    }
}

TEST_F(VantrelBatch, VerboseNamesEachFileWrittenAndOverwriteWritesInPlace) {
    const std::string a = MakeBmp("a.bmp");
    const Outcome run = RunCommand({"--verbose", "--overwrite", "--from", "#fafafa", "--to", "0,0,0", a}, other);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, a + "\n");
    EXPECT_EQ(LoadPicture(a).Picture.Pixel(0, 0), (ColorRGB{0, 0, 0}));
    EXPECT_EQ(FileCount(), 1u);
}

TEST_F(VantrelBatch, RefusesABadCommandLineWithoutTouchingAnything) {
    const std::string a = MakeBmp("a.bmp");
    struct Case {
        std::vector<std::string> args;
        std::string named;  // what the message must name
    };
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
        {{"--from", "1,2,3", "--to", "1,2,3", "--colour", a}, "'--colour'"},
        {{"--to", "1,2,3", a}, "--from"},
        {{"--from", "1,2,3", a}, "--to"},
        {{"--from", "1,2,3", "--to", "1,2,3"}, "no files"},
        {{"--from", "1,2,3", "--to"}, "--to"},
    };
    for (const Case& c : cases) {
        const Outcome run = RunCommand(c.args, other);
        EXPECT_EQ(run.Status, 2) << c.named;
        EXPECT_NE(run.Err.find(c.named), std::string::npos) << run.Err;
    }
    EXPECT_EQ(FileCount(), 1u);
}

TEST_F(VantrelBatch, HelpAndVersion) {
    const Outcome help = RunCommand({"--help"}, other);
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("Usage: vantrel-batch --from COLOUR --to COLOUR"), std::string::npos);
    const Outcome version = RunCommand({"--version"}, other);
    EXPECT_EQ(version.Status, 0);
    EXPECT_EQ(version.Out.rfind("vantrel-batch ", 0), 0u);
}

TEST_F(VantrelBatch, StopsAtTheFirstFailure) {
    const std::string a = MakeBmp("a.bmp"), c = MakeBmp("c.bmp");
    const std::string missing = work.File("missing.bmp");
    const Outcome run = RunCommand({"--from", "1,2,3", "--to", "4,5,6", a, missing, c}, other);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "vantrel-batch: " + missing + ": Cannot open file \"" + missing +
                           "\". No such file or directory\n");
    EXPECT_TRUE(fs::exists(work.File("edited_a.bmp")));
    EXPECT_FALSE(fs::exists(work.File("edited_c.bmp")));
}

TEST_F(VantrelBatch, KeepGoingReportsEveryFailure) {
    const std::string a = MakeBmp("a.bmp"), c = MakeBmp("c.bmp");
    const std::string missing = work.File("missing.bmp"), notJpeg = work.File("notes.txt");
    std::ofstream(notJpeg) << "plain text";
    const Outcome run = RunCommand({"--keep-going", "--jobs", "2", "--from", "1,2,3", "--to", "4,5,6", missing, a,
                                    notJpeg, c},
                                   other);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "vantrel-batch: " + missing + ": Cannot open file \"" + missing +
                           "\". No such file or directory\n" + "vantrel-batch: " + notJpeg + ": JPEG error #53\n");
    EXPECT_TRUE(fs::exists(work.File("edited_a.bmp")));
    EXPECT_TRUE(fs::exists(work.File("edited_c.bmp")));
}

TEST_F(VantrelBatch, LeavesAReadOnlyTargetIntact) {
    const std::string a = MakeBmp("a.bmp");
    ::chmod(a.c_str(), 0444);
    const auto before = ReadBytes(a);
    const Outcome run = RunCommand({"--overwrite", "--from", "250,250,250", "--to", "0,0,0", a}, other);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "vantrel-batch: " + a + ": Cannot create file \"" + a + "\". Permission denied\n");
    EXPECT_EQ(ReadBytes(a), before);
    EXPECT_EQ(FileCount(), 1u);
}

TEST_F(VantrelBatch, FilesThatLookLikeOptionsFollowADoubleDash) {
    const std::string dashed = MakeBmp("-dash.bmp");
    const fs::path before = fs::current_path();
    fs::current_path(work.Path());
    const Outcome run = RunCommand({"--from", "1,2,3", "--to", "4,5,6", "--", "-dash.bmp"}, other);
    fs::current_path(before);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_TRUE(fs::exists(work.File("edited_-dash.bmp")));
}

}  // namespace
}  // namespace vantrel
