// What happens to people's files when things go wrong: every file is afterwards either its old
// content or its new content, never something in between, and no temporary file is left behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "Batch.h"
#include "EditBitmap.h"
#include "PictureFile.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::PatternPicture;
using test::ReadBytes;
using test::TempDir;

using Snapshot = std::map<std::string, std::vector<std::uint8_t>>;

Snapshot Take(const fs::path& folder) {
    Snapshot files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadBytes(entry.path().string());
    return files;
}

// Runs `work` in a child process and returns its exit status (or 128 + the signal that ended it).
int InChild(const std::function<int()>& work) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(work());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A batch of BMP pictures of growing size, each the recoloured form of a pattern. Returns the list and,
// for every file name, the content it would have after a successful run.
struct Scene {
    FileList Files;
    Snapshot Before;
    Snapshot Finished;
};

Scene MakeScene(const TempDir& dir, int count, bool overwrite, const RecolorSettings& settings) {
    Scene scene;
    for (int i = 0; i < count; ++i) {
        const std::string name = "p" + std::to_string(i) + ".bmp";
        const Bitmap24 picture = PatternPicture(40 + 30 * i, 30 + 20 * i, unsigned(i + 1));
        SavePicture(dir.File(name), picture, PictureTraits{});
        scene.Files.push_back(dir.File(name));

        Bitmap24 edited = picture;
        EditBitmapReference(edited, settings);
        scene.Finished[overwrite ? name : "edited_" + name] = test::FileBytes(EncodePicture(edited, PictureTraits{}));
    }
    scene.Before = Take(dir.Path());
    return scene;
}

// Every file is as it was before the run or as a finished run leaves it, and nothing else is there.
void ExpectOldOrNew(const TempDir& dir, const Scene& scene) {
    for (const auto& [name, bytes] : Take(dir.Path())) {
        const auto before = scene.Before.find(name);
        const auto after = scene.Finished.find(name);
        const bool old = before != scene.Before.end() && before->second == bytes;
        const bool fresh = after != scene.Finished.end() && after->second == bytes;
        EXPECT_TRUE(old || fresh) << name << " is neither its old nor its new content";
    }
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        EXPECT_TRUE(scene.Before.count(entry.path().filename().string()) ||
                    scene.Finished.count(entry.path().filename().string()))
            << "left behind: " << entry.path();
}

const RecolorSettings kSettings{{0, 0, 0}, {255, 0, 255}, 120, false};

// The disk fills up in the middle of a batch, played by a limit on the size of any file written.
TEST(Faults, ADiskThatFillsUpInTheMiddleOfABatch) {
    for (const bool overwrite : {false, true})
        for (const unsigned jobs : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "overwrite " << overwrite << ", " << jobs << " jobs");
            TempDir dir;
            RecolorSettings settings = kSettings;
            settings.Overwrite = overwrite;
            const Scene scene = MakeScene(dir, 6, overwrite, settings);
            // Larger than the first few pictures, smaller than the last ones.
            const rlim_t limit = rlim_t(fs::file_size(scene.Files[3]) + 1);

            const int status = InChild([&] {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit fsize{limit, limit};
                ::setrlimit(RLIMIT_FSIZE, &fsize);
                BatchOptions options;
                options.Jobs = jobs;
                try {
                    RunBatch(scene.Files, [&] { return settings; }, options);
                } catch (const Error& error) {
                    return std::string(error.what()) == "Stream write error" ? 0 : 2;
                }
                return 3;
            });
            EXPECT_EQ(status, 0);
            ExpectOldOrNew(dir, scene);
            // The files up to the first that no longer fitted are done, the ones after it untouched.
            const Snapshot now = Take(dir.Path());
            for (std::size_t i = 0; i < scene.Files.size(); ++i) {
                const std::string name = fs::path(scene.Files[i]).filename().string();
                const std::string output = overwrite ? name : "edited_" + name;
                const bool done = now.count(output) && now.at(output) == scene.Finished.at(output);
                EXPECT_EQ(done, i <= 3) << output;
            }
        }
}

TEST(Faults, ProblemsWithTargetsAndInputsInTheMiddleOfABatch) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&, const Scene&)> breakIt;
        bool overwrite;
    };
    const Case cases[] = {
        {"a read-only file", [](const TempDir&, const Scene& s) { ::chmod(s.Files[2].c_str(), 0444); }, true},
        {"an output path taken by a folder",
         [](const TempDir& d, const Scene&) { fs::create_directory(d.Path() / "edited_p2.bmp"); }, false},
        {"a file removed after it was listed", [](const TempDir&, const Scene& s) { fs::remove(s.Files[2]); },
         false},
        {"a file that is not a picture",
         [](const TempDir&, const Scene& s) { test::WriteBytes(s.Files[2], {'B', 'M', 0, 0}); }, true},
    };
    for (const Case& c : cases)
        for (const unsigned jobs : {1u, 4u}) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << jobs << " jobs");
            TempDir dir;
            RecolorSettings settings = kSettings;
            settings.Overwrite = c.overwrite;
            Scene scene = MakeScene(dir, 5, c.overwrite, settings);
            c.breakIt(dir, scene);
            for (const auto& entry : fs::directory_iterator(dir.Path()))
                if (entry.is_regular_file())
                    scene.Before[entry.path().filename().string()] = ReadBytes(entry.path().string());
                else
                    scene.Before[entry.path().filename().string()];

            BatchOptions options;
            options.Jobs = jobs;
            EXPECT_THROW(RunBatch(scene.Files, [&] { return settings; }, options), Error);
            ExpectOldOrNew(dir, scene);
            const Snapshot now = Take(dir.Path());
            for (std::size_t i = 0; i < scene.Files.size(); ++i) {
                const std::string name = fs::path(scene.Files[i]).filename().string();
                const std::string output = c.overwrite ? name : "edited_" + name;
                const bool done = now.count(output) && now.at(output) == scene.Finished.at(output);
                EXPECT_EQ(done, i < 2) << output;
            }
        }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Pictures that claim more pixels than the engine holds fail at once, with a clear message and without
// trying to allocate: the child has far less address space than such a picture would need.
TEST(Faults, HugePicturesFailBeforeAllocating) {
    TempDir dir;
    // A 24-bit BMP header for 30000 x 30000 pixels, and a JPEG frame for 65000 x 65000, each with no data.
    test::WriteBytes(dir.File("huge.bmp"), test::InfoFile({.Width = 30000, .Height = 30000}, {}, {}));
    const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFD, 0xE8, 0xFD, 0xE8, 0x03,
                                         0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xDA,
                                         0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F,
                                         0x00, 0xFF, 0xD9};
    test::WriteBytes(dir.File("huge.jpg"), jpeg);

    const std::pair<const char*, const char*> files[] = {{"huge.bmp", "30000 x 30000"}, {"huge.jpg", "65000 x 65000"}};
    for (const auto& [name, size] : files) {
        SCOPED_TRACE(name);
        const std::string expected =
            "The picture is " + std::string(size) + " pixels, more than the 268435456 pixels Vantrel can work on";
        const int status = InChild([&] {
            const rlimit memory{rlim_t(512) << 20, rlim_t(512) << 20};
            ::setrlimit(RLIMIT_AS, &memory);
            try {
                LoadPicture(dir.File(name));
            } catch (const Error& error) {
                if (error.what() == expected) return 0;
                std::fprintf(stderr, "%s\n", error.what());
                return 2;
            } catch (...) {
                return 4;
            }
            return 3;
        });
        EXPECT_EQ(status, 0);
    }
}
#endif

}  // namespace
}  // namespace vantrel
