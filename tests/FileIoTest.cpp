/*
 * Tests the file layer: ReadWholeFile returns a file's bytes or an error naming its absolute path
 * and the system's reason, and WriteFileSafely replaces a file as a whole. It keeps the replaced
 * file's permission bits, follows symbolic links one component at a time, and leaves no temporary
 * file. StagedFile::Stage holds new content in a temporary file beside the target, and dropping it
 * leaves the target as it was. Each test works in its own TempDir and compares the folder's
 * listing afterwards, so a leftover temporary shows up as an extra name.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "Error.h"
#include "FileIo.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The text goes in as one chunk; WriteFileSafely takes a list of spans and writes them one after
// another.
void Write(const std::string& path, const std::string& text) {
    const std::vector<std::uint8_t> bytes = Bytes(text);
    WriteFileSafely(path, {std::span<const std::uint8_t>(bytes)});
}


// Only the files a test made itself may be in its folder afterwards: no temporary file is left.
std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Sorted so the comparison with an expected vector does not depend on the order the directory
    // yields entries.
    std::sort(names.begin(), names.end());
    return names;
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Masks off the file-type bits, so a regular file with mode 0640 compares equal to 0640u.
    return st.st_mode & 07777;
}

TEST(ReadWholeFile, ReadsEveryByte) {
    TempDir dir;
    std::vector<std::uint8_t> content(100000);
    // A non-constant pattern, so a dropped, repeated or reordered stretch of the 100000 bytes
    // changes what is compared.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = std::uint8_t(i * 7);
    WriteBytes(dir.File("a"), content);
    const ByteBuffer read = ReadWholeFile(dir.File("a"));
    EXPECT_TRUE(std::equal(read.begin(), read.end(), content.begin(), content.end()));
    // An empty file yields an empty buffer, not an error.
    WriteBytes(dir.File("empty"), {});
    EXPECT_TRUE(ReadWholeFile(dir.File("empty")).empty());
}

TEST(ReadWholeFile, NamesTheFullPathAndTheReason) {
    TempDir dir;
    EXPECT_EQ(test::ErrorMessage([&] { ReadWholeFile(dir.File("missing.bmp")); }),
              "Cannot open file \"" + dir.File("missing.bmp") + "\". No such file or directory");
    EXPECT_EQ(test::ErrorMessage([&] { ReadWholeFile(dir.Path().string()); }),
              "Cannot open file \"" + dir.Path().string() + "\". Is a directory");

    // A relative path is shown as the full path it stands for.
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is restored right after the one
    // call that needs it.
    fs::current_path(dir.Path());
    // The folder "sub" does not exist, yet the expected message names dir/nothing.jpg. The
    // "sub/.." pair must therefore be dropped from the path text without looking "sub" up.
    const std::string message = test::ErrorMessage([] { ReadWholeFile("./sub/../nothing.jpg"); });
    fs::current_path(before);
    EXPECT_EQ(message, "Cannot open file \"" + dir.File("nothing.jpg") + "\". No such file or directory");
}

TEST(WriteFileSafely, CreatesAndReplacesLeavingNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.File("out.bmp");
    Write(path, "first");
    EXPECT_EQ(ReadBytes(path), Bytes("first"));
    // The mask can only be read by setting it, so 0 is set and the old value put back. With a mask
    // of 022 the new file is expected at 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(ModeOf(path), 0666 & ~mask);

    ::chmod(path.c_str(), 0640);
    // This write replaces a file whose mode is 0640, and the old bits must survive rather than
    // 0666 masked again.
    Write(path, "second, longer");
    EXPECT_EQ(ReadBytes(path), Bytes("second, longer"));
    EXPECT_EQ(ModeOf(path), 0640u) << "the replaced file's permission bits are kept";
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"out.bmp"});
}

TEST(WriteFileSafely, WritesChunksInOrder) {
    TempDir dir;
    const std::vector<std::uint8_t> a = Bytes("head"), b = Bytes("body");
    // The empty span in the middle adds nothing, so the result is "head" directly followed by
    // "body".
    WriteFileSafely(dir.File("f"), {std::span<const std::uint8_t>(a), std::span<const std::uint8_t>(),
                                    std::span<const std::uint8_t>(b)});
    EXPECT_EQ(ReadBytes(dir.File("f")), Bytes("headbody"));
}

TEST(WriteFileSafely, RefusesTargetsThatMayNotBeWrittenAndLeavesThemAlone) {
    TempDir dir;
    const std::string readOnly = dir.File("locked.bmp");
    WriteBytes(readOnly, Bytes("precious"));
    ::chmod(readOnly.c_str(), 0444);  // read-only even for the superuser the tests may run as
    fs::create_directory(dir.Path() / "folder");
    fs::create_directory(dir.Path() / "sealed");
    ::chmod((dir.Path() / "sealed").c_str(), 0555);

    struct Case {
        std::string path;
        std::string reason;
    };
    // The cases fail at different points: the target itself, a folder as target, a missing parent,
    // a parent without write permission, and a regular file used as a folder.
    const Case cases[] = {
        {readOnly, "Permission denied"},
        {dir.File("folder"), "Is a directory"},
        {dir.File("no/such/folder/x.bmp"), "No such file or directory"},
        {dir.File("sealed/x.bmp"), "Permission denied"},
        {dir.File("locked.bmp/x.bmp"), "Not a directory"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test::ErrorMessage([&] { Write(c.path, "new"); }), "Cannot create file \"" + c.path + "\". " + c.reason);
    }
    // Every refusal above must leave the read-only file's content and mode alone and put nothing
    // in "sealed".
    EXPECT_EQ(ReadBytes(readOnly), Bytes("precious"));
    EXPECT_EQ(ModeOf(readOnly), 0444u);
    EXPECT_TRUE(fs::is_empty(dir.Path() / "sealed"));
    EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"folder", "locked.bmp", "sealed"}));
}

TEST(WriteFileSafely, ReplacesTheFileASymbolicLinkPointsTo) {
    TempDir dir;
    fs::create_directory(dir.Path() / "real");
    WriteBytes(dir.File("real/pic.bmp"), Bytes("old"));
    ::chmod(dir.File("real/pic.bmp").c_str(), 0600);
    // A relative link target is resolved from the link's own folder, here dir, so it names
    // dir/real/pic.bmp.
    fs::create_symlink("real/pic.bmp", dir.Path() / "link.bmp");

    Write(dir.File("link.bmp"), "new");
    // The link stays a link; only the file it points to gets the new content and keeps its 0600.
    EXPECT_TRUE(fs::is_symlink(dir.Path() / "link.bmp"));
    EXPECT_EQ(ReadBytes(dir.File("real/pic.bmp")), Bytes("new"));
    EXPECT_EQ(ModeOf(dir.File("real/pic.bmp")), 0600u);
    EXPECT_EQ(Listing(dir.Path() / "real"), std::vector<std::string>{"pic.bmp"});

    // A link to a file that does not exist yet creates that file.
    fs::create_symlink("real/new.bmp", dir.Path() / "dangling.bmp");
    Write(dir.File("dangling.bmp"), "fresh");
    EXPECT_EQ(ReadBytes(dir.File("real/new.bmp")), Bytes("fresh"));
}

// Links are followed one component at a time: through folder links and "..", from folder to
// folder, as the kernel would; links that lead round in a circle end the walk.
TEST(WriteFileSafely, FollowsLinksThroughFoldersAndStopsAtLoops) {
    TempDir dir;
    fs::create_directories(dir.Path() / "a" / "b");
    fs::create_directory(dir.Path() / "c");
    WriteBytes(dir.File("c/pic.bmp"), Bytes("old"));
    fs::create_symlink("a/b", dir.Path() / "tob");                        // a folder link
    // "../../c/pic.bmp" counts from a/b, the folder holding the link, and so reaches dir/c.
    // Counting from dir/tob, the path used to get there, would lead outside dir.
    fs::create_symlink("../../c/pic.bmp", dir.Path() / "a" / "b" / "up.bmp");  // ".." from the link's folder
    fs::create_symlink("tob/up.bmp", dir.Path() / "chain.bmp");

    // chain.bmp leads to tob/up.bmp, then a/b/up.bmp, then c/pic.bmp: three links in a row.
    Write(dir.File("chain.bmp"), "new");
    EXPECT_EQ(ReadBytes(dir.File("c/pic.bmp")), Bytes("new"));
    Write(dir.File("tob/up.bmp"), "newer");  // a folder link in the path itself
    EXPECT_EQ(ReadBytes(dir.File("c/pic.bmp")), Bytes("newer"));
    EXPECT_EQ(Listing(dir.Path() / "c"), std::vector<std::string>{"pic.bmp"});

    fs::create_symlink("loop2.bmp", dir.Path() / "loop1.bmp");
    fs::create_symlink("loop1.bmp", dir.Path() / "loop2.bmp");
    // "self" points to itself, so "self/x.bmp" loops on a folder component rather than on the
    // final name.
    fs::create_symlink("self", dir.Path() / "self");
    for (const char* name : {"loop1.bmp", "self/x.bmp"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(test::ErrorMessage([&] { Write(dir.File(name), "x"); }),
                  "Cannot create file \"" + dir.File(name) + "\". Too many levels of symbolic links");
    }
}

TEST(StagedFile, DiscardingLeavesTheTargetAsItWas) {
    TempDir dir;
    const std::string path = dir.File("x.jpg");
    WriteBytes(path, Bytes("old"));
    const std::vector<std::uint8_t> content = Bytes("new");
    {
        // The listing holds two names here: the untouched target, still "old", and the temporary
        // holding "new".
        StagedFile staged = StagedFile::Stage(path, {std::span<const std::uint8_t>(content)});
        EXPECT_EQ(Listing(dir.Path()).size(), 2u) << "the new content waits in a temporary file";
        EXPECT_EQ(ReadBytes(path), Bytes("old"));
    }
    // Leaving the scope destroyed the staged file: the temporary is gone and the target still
    // reads "old".
    EXPECT_EQ(ReadBytes(path), Bytes("old"));
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"x.jpg"});
}

// A full disk, played by a file-size limit in a child process: the write fails with
// "Stream write error" and the old file stays whole.
TEST(WriteFileSafely, AWriteThatFallsShortKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir.File("big.bmp");
    const std::vector<std::uint8_t> old(5000, 'o');
    WriteBytes(path, old);

    // The size limit and the ignored SIGXFSZ apply to the whole process, so they stay in a child
    // that leaves through _exit.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // If SIGXFSZ were not ignored, writing past the limit would kill the child instead of
        // failing with an error.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{10000, 10000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // 50000 bytes against a 10000-byte limit cuts the write short. The old 5000-byte file is
        // under the limit, so only the new content fails.
        const std::vector<std::uint8_t> content(50000, 'n');
        try {
            WriteFileSafely(path, {std::span<const std::uint8_t>(content)});
        } catch (const Error& error) {
            ::_exit(std::string(error.what()) == "Stream write error" ? 0 : 2);
        }
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal fails here, not as a wrong exit code. Exit code 0 is the expected
    // error, 2 is another error, and 3 means the write succeeded.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadBytes(path), old);
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"big.bmp"});
}

}  // namespace
}  // namespace vantrel
