// What happens to people's files when things go wrong: every file is afterwards either its old
// content or its new content, never something in between, and no temporary file is left behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <mutex>
#include <optional>
#include <thread>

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

// A small real disk, mounted for the test (which needs the superuser) and unmounted at the end.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, std::size_t bytes) : at_(at), options_("size=" + std::to_string(bytes)) {
        fs::create_directory(at_);
        Mount();
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    std::uint64_t Free() const {
        struct statvfs st {};
        ::statvfs(at_.c_str(), &st);
        return std::uint64_t(st.f_bavail) * st.f_frsize;
    }
    // A fresh disk with `files` on it, filled up until `room` bytes are left. Fresh, because a run
    // that stops does not wait for workers still reading later files, and a file held open keeps
    // its room taken after it is removed, for a moment.
    void Fill(const Snapshot& files, std::uint64_t room) {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
        Mount();
        ASSERT_TRUE(mounted_);
        for (const auto& [name, bytes] : files) test::WriteBytes((at_ / name).string(), bytes);
        const std::uint64_t free = Free();
        ASSERT_GE(free, room);
        if (free > room) test::WriteBytes((at_ / "filler").string(), std::vector<std::uint8_t>(free - room, 7));
        ASSERT_EQ(Free(), room);
    }

private:
    void Mount() { mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options_.c_str()) == 0; }

    fs::path at_;
    std::string options_;
    bool mounted_ = false;
};

// Which files of a run failed, the last failure's message, and what the run left.
struct RunEnd {
    std::vector<std::size_t> Failed;
    std::string Failure;
    Snapshot Files;
};

// On a nearly full disk a run stops at the file where a one-at-a-time run stops (one RunBatch per
// file), with the same files written and no temporary file left, whatever the number of jobs: the
// work done ahead of the file in hand never takes the room it needs. With --keep-going the same
// files fail.
TEST(Faults, ANearlyFullDiskStopsTheRunWhereOneFileAtATimeStops) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs the superuser";
    TempDir dir;
    SmallDisk disk(dir.Path() / "disk", 4 << 20);
    if (!disk.Mounted()) GTEST_SKIP() << "this system does not let the test mount a tmpfs";

    // Four BMP pictures of 600 KB, with the colour to replace here and there.
    Snapshot originals;
    FileList files;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "p" + std::to_string(i) + ".bmp";
        const Bitmap24 picture = PatternPicture(400, 500, unsigned(i + 1));
        const EncodedPicture encoded = EncodePicture(picture, PictureTraits{});
        std::vector<std::uint8_t> bytes(encoded.Head);
        bytes.insert(bytes.end(), encoded.Body.begin(), encoded.Body.end());
        originals[name] = bytes;
        files.push_back((dir.Path() / "disk" / name).string());
    }
    const std::uint64_t kb = 1024;
    const struct {
        bool overwrite;
        std::uint64_t room;
        bool keepGoing;
        std::vector<std::size_t> failed;  // what fails one file at a time
    } cases[] = {
        {true, 700 * kb, false, {}},           // one file at a time writes all four
        {true, 500 * kb, false, {0}},          // not even the first fits
        {false, 1300 * kb, false, {2}},        // two copies fit, the third does not
        {false, 700 * kb, false, {1}},         // one copy fits
        {false, 500 * kb, false, {0}},         // none does
        {false, 1300 * kb, true, {2, 3}},      // going on past the full disk
        {true, 500 * kb, true, {0, 1, 2, 3}},  // every file fails
    };
    for (const auto& c : cases) {
        RecolorSettings settings = kSettings;
        settings.Overwrite = c.overwrite;
        const auto run = [&](const std::function<void(RunEnd&)>& work) {
            RunEnd end;
            try {
                work(end);
            } catch (const Error& error) {
                end.Failure = error.what();
            }
            end.Files = Take(dir.Path() / "disk");
            return end;
        };

        disk.Fill(originals, c.room);
        const RunEnd reference = run([&](RunEnd& end) {
            for (std::size_t i = 0; i < files.size(); ++i) {
                try {
                    RunBatch({files[i]}, [&] { return settings; });
                } catch (const Error& error) {
                    end.Failed.push_back(i);
                    end.Failure = error.what();
                    if (!c.keepGoing) return;
                }
            }
        });
        ASSERT_EQ(reference.Failed, c.failed) << "the disk is not as full as the case means";
        for (const unsigned jobs : {1u, 2u, 4u}) {
            SCOPED_TRACE(testing::Message() << (c.overwrite ? "overwriting" : "edited copies") << ", "
                                            << c.room / kb << " KB free, " << (c.keepGoing ? "keeping going, " : "")
                                            << jobs << " jobs");
            disk.Fill(originals, c.room);
            BatchOptions options;
            options.Jobs = jobs;
            options.KeepGoing = c.keepGoing;
            const RunEnd end = run([&](RunEnd& running) {
                options.OnFailure = [&](std::size_t i, const std::string&, const Error& error) {
                    running.Failed.push_back(i);
                    running.Failure = error.what();
                };
                RunBatch(files, [&] { return settings; }, options);
            });
            EXPECT_EQ(end.Failed, reference.Failed);
            EXPECT_EQ(end.Failure, reference.Failure);
            // The same files with the same content; nothing else is there.
            std::vector<std::string> names, referenceNames;
            for (const auto& [name, bytes] : end.Files) names.push_back(name);
            for (const auto& [name, bytes] : reference.Files) referenceNames.push_back(name);
            EXPECT_EQ(names, referenceNames);
            EXPECT_TRUE(end.Files == reference.Files) << "a file differs from the one-at-a-time run's";
            for (const auto& entry : fs::directory_iterator(dir.Path() / "disk"))
                EXPECT_FALSE(entry.path().filename().string().starts_with(".vantrel-")) << "left behind: " << entry.path();
        }
    }
}

// A named pipe in the list fails at its turn, at once, as any file that cannot be opened: the files
// before it are written, the files after it are not touched, and nobody waits for a writer.
TEST(Faults, ANamedPipeInTheListFailsAtItsTurnWithoutBlocking) {
    for (const unsigned jobs : {1u, 2u, 4u}) {
        SCOPED_TRACE(testing::Message() << jobs << " jobs");
        TempDir dir;
        Scene scene = MakeScene(dir, 4, false, kSettings);
        fs::remove(scene.Files[1]);
        ASSERT_EQ(::mkfifo(scene.Files[1].c_str(), 0600), 0);

        // In a child, so that a run that blocks fails the test instead of hanging it.
        const int status = InChild([&] {
            ::alarm(20);
            BatchOptions options;
            options.Jobs = jobs;
            try {
                RunBatch(scene.Files, [&] { return kSettings; }, options);
            } catch (const Error& error) {
                const std::string want = "Cannot open file \"" + scene.Files[1] + "\". Illegal seek";
                if (error.what() == want) return 0;
                std::fprintf(stderr, "%s\n", error.what());
                return 2;
            }
            return 3;
        });
        EXPECT_EQ(status, 0);
        const Snapshot now = Take(dir.Path());
        EXPECT_EQ(now.count("edited_p0.bmp"), 1u);
        for (const char* untouched : {"edited_p1.bmp", "edited_p2.bmp", "edited_p3.bmp"})
            EXPECT_EQ(now.count(untouched), 0u) << untouched;
        ExpectOldOrNew(dir, scene);
    }
}

// A worker held up on a later file (a slow disk, a huge picture; played here by a hook that blocks
// after the read) does not hold up the end of a run that a failure stops: the failure is reported
// and RunBatch returns while that worker is still busy, and the worker then writes nothing.
// A file that no longer fits is tried again alone, as a one-at-a-time run would write it: only
// once no worker holds any later file, even one that is merely being read (its old content keeps
// its room until the reader lets go).
TEST(Faults, AFileRetriedForRoomWaitsUntilNoLaterFileIsHeld) {
    TempDir dir;
    const Scene scene = MakeScene(dir, 2, true, kSettings);
    // The larger picture first: it no longer fits, the smaller one after it would.
    const std::string big = scene.Files[1];
    const std::string later = scene.Files[0];
    const FileList files{big, later};
    const rlim_t limit = rlim_t(fs::file_size(big) - 1);
    const int status = InChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, laterLeft = false, retriedWhileHeld = false;
        int bigReads = 0;
        SetAfterReadHookForTests([&](const std::string& path) {
            std::unique_lock lock(mutex);
            if (path == later && !held) {
                held = true;
                changed.notify_all();
                // Nobody releases it: the worker lets go of the later file on its own after a while.
                changed.wait_for(lock, std::chrono::milliseconds(400), [] { return false; });
                laterLeft = true;
            } else if (path == big && ++bigReads == 1) {
                // The first attempt fails only once the later file is surely held.
                changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; });
            } else if (path == big) {
                retriedWhileHeld = !laterLeft;
            }
        });
        const rlimit fsize{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &fsize);
        BatchOptions options;
        options.Jobs = 2;
        RecolorSettings settings = kSettings;
        settings.Overwrite = true;
        try {
            RunBatch(files, [&] { return settings; }, options);
        } catch (const Error&) {
        }
        std::lock_guard lock(mutex);
        if (!held || bigReads != 2) return 2;
        return retriedWhileHeld ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "1: the retry did not wait for the worker reading the later file; 2: no retry";
}

TEST(Faults, AFailureEndsTheRunWithoutWaitingForAWorkerBusyWithALaterFile) {
    for (const unsigned jobs : {1u, 2u, 4u}) {
        SCOPED_TRACE(testing::Message() << jobs << " jobs");
        TempDir dir;
        Scene scene = MakeScene(dir, 5, false, kSettings);
        test::WriteBytes(scene.Files[1], {'B', 'M', 0, 0});  // not a picture
        scene.Before = Take(dir.Path());
        const std::string slow = scene.Files[2];

        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, released = false, left = false;
        SetAfterReadHookForTests([&](const std::string& path) {
            if (path != slow) return;
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
            left = true;
            changed.notify_all();
        });
        BatchOptions options;
        options.Jobs = jobs;
        std::string reported;
        options.OnFailure = [&](std::size_t, const std::string& path, const Error&) {
            reported = path;
            // The worker on the later file is surely busy before the run goes on to end.
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; });
        };
        EXPECT_THROW(RunBatch(scene.Files, [&] { return kSettings; }, options), Error);
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(held);
            EXPECT_FALSE(left) << "the run waited for the worker on the later file";
            released = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return left; });
        }
        SetAfterReadHookForTests({});
        EXPECT_EQ(reported, scene.Files[1]);

        // Give the released worker a moment to (wrongly) write something, then look.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Snapshot now = Take(dir.Path());
        EXPECT_EQ(now.count("edited_p0.bmp"), 1u);
        for (const char* untouched : {"edited_p1.bmp", "edited_p2.bmp", "edited_p3.bmp", "edited_p4.bmp"})
            EXPECT_EQ(now.count(untouched), 0u) << untouched;
        ExpectOldOrNew(dir, scene);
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
