// What other people on the same machine can do to a run, and must not get from it: links planted
// in shared folders, a folder they own swapped for a link while the run works in it, files left
// under the name of an edited copy, files far larger than any picture. Giving a file to another
// user needs the superuser (as the tests run in CI); those cases are skipped otherwise.
#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "Batch.h"
#include "EditBitmap.h"
#include "FileIo.h"
#include "PictureFile.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// A user id and group id that no file of the machine's own has.
constexpr uid_t kOther = 4242;

const ColorRGB kMarked{1, 2, 3}, kMark{250, 0, 250}, kPlain{9, 9, 9};
const RecolorSettings kMarkIt{kMarked, kMark, 0, false};
const RecolorSettings kMarkInPlace{kMarked, kMark, 0, true};

bool IsSuperuser() { return ::geteuid() == 0; }

Bitmap24 Filled(ColorRGB colour) {
    Bitmap24 picture(6, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) picture.SetPixel(x, y, colour);
    return picture;
}

void SaveFilled(const fs::path& path, ColorRGB colour) { SavePicture(path.string(), Filled(colour), PictureTraits{}); }

ColorRGB ColourOf(const fs::path& path) { return LoadPicture(path.string()).Picture.Pixel(0, 0); }

std::string FailureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct stat StatOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

void Exchange(const fs::path& a, const fs::path& b) {
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
}

// Runs `work` in a child process and returns its exit status (or 128 + the signal that ended it).
int InChild(const std::function<int()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 99;  // nothing may escape into the test runner's copy in the child
        try {
            status = work();
        } catch (...) {
        }
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Keeps the child from taking more than `megabytes` of address space, where the sanitizers (which
// reserve terabytes) allow it, and from running for ever.
void Confine(rlim_t megabytes) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit memory{megabytes << 20, megabytes << 20};
    ::setrlimit(RLIMIT_AS, &memory);
#else
    (void)megabytes;
#endif
    ::alarm(30);
}

class PixelLimit {
public:
    explicit PixelLimit(std::uint64_t pixels) { SetMaxPixels(pixels); }
    ~PixelLimit() { SetMaxPixels(kMaxPixels); }
};

// Another user plants edited_in.bmp, a link to a file of the victim's, in a folder shared with
// the victim, who then edits in.bmp there. A link is followed only when the runner or the
// superuser made it, or when nobody but the runner (or the superuser) may write to its folder.
TEST(OtherUsers, ALinkAnotherUserCouldHavePlantedIsNotWrittenThrough) {
    if (!IsSuperuser()) GTEST_SKIP() << "giving a link to another user needs the superuser";
    const uid_t me = ::geteuid();
    constexpr uid_t kRunner = 4343;  // a runner who is not the superuser
    struct Case {
        const char* what;
        mode_t folderMode;
        uid_t folderOwner;
        gid_t folderGroup;
        uid_t linkOwner;
        uid_t runner;
        bool followed;
    };
    const Case cases[] = {
        {"another user's link in a sticky folder everyone may write to", 01777, me, me, kOther, me, false},
        {"another user's link in a folder everyone may write to", 0777, me, me, kOther, me, false},
        {"another user's link in a sticky folder their group may write to", 01770, me, kOther, kOther, me, false},
        {"another user's link in a folder of theirs", 0755, kOther, kOther, kOther, me, false},
        {"a link of the folder's owner in a sticky folder everyone may write to", 01777, kOther, kOther, kOther, me,
         false},
        {"the runner's own link in a sticky folder everyone may write to", 01777, me, me, me, me, true},
        {"the superuser's link, for another runner", 01777, 0, 0, 0, kRunner, true},
        {"another user's link in a sticky folder only the runner may write to", 01755, me, me, kOther, me, true},
        {"another user's link in a folder only the runner may write to", 0755, me, me, kOther, me, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path shared = dir.Path() / "shared", victim = dir.Path() / "victim.bmp";
        const fs::path input = shared / "in.bmp", link = shared / "edited_in.bmp";
        fs::create_directory(shared);
        WriteBytes(victim.string(), {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'});
        SaveFilled(input, kMarked);
        fs::create_symlink(victim, link);
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, c.folderGroup), 0);
        ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chown(victim.c_str(), c.runner, c.runner), 0);
        ASSERT_EQ(::chown(dir.Path().c_str(), c.runner, c.runner), 0);

        std::string failure;
        if (c.runner == me) {
            failure = FailureOf([&] { RunBatch({input.string()}, [] { return kMarkIt; }); });
        } else {
            const int status = InChild([&] {
                if (::setresgid(c.runner, c.runner, c.runner) != 0 || ::setresuid(c.runner, c.runner, c.runner) != 0)
                    return 3;
                return FailureOf([&] { RunBatch({input.string()}, [] { return kMarkIt; }); }).empty() ? 0 : 1;
            });
            if (status != 0) failure = "failed in the runner's process, status " + std::to_string(status);
        }
        EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
        EXPECT_EQ(Listing(shared), (std::vector<std::string>{"edited_in.bmp", "in.bmp"}));
        EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"shared", "victim.bmp"})) << "no temporary file";
        if (c.followed) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(ColourOf(victim), kMark) << "the file the link points to is replaced";
        } else {
            EXPECT_EQ(failure, "Cannot create file \"" + link.string() + "\". Permission denied");
            EXPECT_EQ(ReadBytes(victim.string()), (std::vector<std::uint8_t>{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
        }
    }
}

// A link in the middle of the output's path, a folder of the path that leads elsewhere: judged
// like the last one, whether it comes up in the text of the runner's own link to the output or in
// the path of the input itself (which is still read, but nothing is written beside it).
TEST(OtherUsers, AFolderLinkAnotherUserCouldHavePlantedIsNotWrittenThrough) {
    if (!IsSuperuser()) GTEST_SKIP() << "giving a link to another user needs the superuser";
    const uid_t me = ::geteuid();
    struct Case {
        const char* what;
        uid_t folderLinkOwner;
        bool inInputPath;
        bool followed;
    };
    const Case cases[] = {
        {"another user's folder link inside the runner's link to the output", kOther, false, false},
        {"another user's folder link in the input's path", kOther, true, false},
        {"the runner's own folder link inside the runner's link to the output", me, false, true},
        {"the runner's own folder link in the input's path", me, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // shared/out -> private: the folder link; private/ holds what the output would replace.
        const fs::path shared = dir.Path() / "shared", priv = dir.Path() / "private", out = shared / "out";
        fs::create_directory(shared);
        fs::create_directory(priv);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        fs::create_symlink(priv, out);
        ASSERT_EQ(::lchown(out.c_str(), c.folderLinkOwner, c.folderLinkOwner), 0);
        SaveFilled(priv / "edited_in.bmp", kPlain);
        const std::vector<std::uint8_t> before = ReadBytes((priv / "edited_in.bmp").string());

        fs::path input, output;
        if (c.inInputPath) {
            SaveFilled(priv / "in.bmp", kMarked);
            input = out / "in.bmp";
            output = out / "edited_in.bmp";
        } else {
            input = shared / "in.bmp";
            output = shared / "edited_in.bmp";
            SaveFilled(input, kMarked);
            fs::create_symlink(out / "edited_in.bmp", output);  // the runner's own
        }
        const std::string failure = FailureOf([&] { RunBatch({input.string()}, [] { return kMarkIt; }); });
        EXPECT_TRUE(fs::is_symlink(out));
        if (c.followed) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(ColourOf(priv / "edited_in.bmp"), kMark);
        } else {
            EXPECT_EQ(failure, "Cannot create file \"" + output.string() + "\". Permission denied");
            EXPECT_EQ(ReadBytes((priv / "edited_in.bmp").string()), before);
        }
        const std::size_t privateFiles = c.inInputPath ? 2 : 1;
        EXPECT_EQ(Listing(priv).size(), privateFiles) << "no temporary file";
    }
}

// Every link on the way is judged in its own folder: a harmless-looking link of the runner's
// that leads to a planted one is refused too.
TEST(OtherUsers, ALinkLeadingToAPlantedLinkIsRefused) {
    if (!IsSuperuser()) GTEST_SKIP() << "giving a link to another user needs the superuser";
    TempDir dir;
    const fs::path shared = dir.Path() / "shared", victim = dir.Path() / "victim.txt";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    WriteBytes(victim.string(), {'x'});
    fs::create_symlink(victim, shared / "planted");
    ASSERT_EQ(::lchown((shared / "planted").c_str(), kOther, kOther), 0);
    fs::create_symlink(shared / "planted", dir.Path() / "mine.bmp");

    const std::vector<std::uint8_t> content{'n', 'e', 'w'};
    EXPECT_EQ(FailureOf([&] { WriteFileSafely(dir.File("mine.bmp"), {std::span<const std::uint8_t>(content)}); }),
              "Cannot create file \"" + dir.File("mine.bmp") + "\". Permission denied");
    EXPECT_EQ(ReadBytes(victim.string()), std::vector<std::uint8_t>{'x'});
    EXPECT_EQ(Listing(shared), std::vector<std::string>{"planted"});
}

// The owner of att/ swaps att/d, the folder being worked in, for a link to a folder of the
// victim's, between the reading of att/d/victim.bmp and the writing of its edited form, or
// between staging and renaming it: the edited picture still lands in the folder that was read,
// and the victim's folder is not touched.
TEST(OtherUsers, AFolderSwappedForALinkMidwayKeepsTheOutputInTheFolderRead) {
    for (const bool beforeRename : {false, true}) {
        SCOPED_TRACE(beforeRename ? "swapped between staging and renaming" : "swapped between reading and staging");
        TempDir dir;
        const fs::path att = dir.Path() / "att", secret = dir.Path() / "secret";
        fs::create_directories(att / "d");
        fs::create_directory(secret);
        SaveFilled(att / "d" / "victim.bmp", kMarked);
        SaveFilled(secret / "victim.bmp", kPlain);
        const std::vector<std::uint8_t> secretBefore = ReadBytes((secret / "victim.bmp").string());
        fs::create_symlink(secret, att / "swap");
        const std::string path = (att / "d" / "victim.bmp").string();

        // What the batch does with one file, step by step.
        const Folder folder(path);
        LoadedPicture loaded = LoadPicture(folder, path);
        EditBitmap(*loaded.Picture.AsBitmap(), kMarkInPlace);
        const EncodedPicture encoded = EncodePicture(loaded.Picture, loaded.Traits);
        if (!beforeRename) Exchange(att / "d", att / "swap");
        StagedFile staged = StagedFile::Stage(folder, path, encoded.Chunks(), loaded.Traits.Source);
        if (beforeRename) Exchange(att / "d", att / "swap");
        staged.Commit();

        ASSERT_TRUE(fs::is_symlink(att / "d"));
        EXPECT_EQ(ReadBytes((secret / "victim.bmp").string()), secretBefore);
        EXPECT_EQ(Listing(secret), std::vector<std::string>{"victim.bmp"});
        EXPECT_EQ(ColourOf(att / "swap" / "victim.bmp"), kMark) << "the folder read, now under the other name";
    }
}

// The same swap in a whole run: the attacker swaps the folder right after the run has read the
// picture, before it writes anything. What the run writes must land in the folder it read from.
TEST(OtherUsers, AFolderSwappedWhileARunReadsKeepsTheOutputInTheFolderRead) {
    for (const unsigned jobs : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << jobs << " jobs");
        TempDir dir;
        const fs::path att = dir.Path() / "att", secret = dir.Path() / "secret";
        fs::create_directories(att / "d");
        fs::create_directory(secret);
        SaveFilled(secret / "victim.bmp", kPlain);
        SaveFilled(att / "d" / "victim.bmp", kMarked);
        const std::vector<std::uint8_t> secretBefore = ReadBytes((secret / "victim.bmp").string());
        fs::create_symlink(secret, att / "swap");
        const std::string input = (att / "d" / "victim.bmp").string();

        int swaps = 0;
        SetAfterReadHookForTests([&](const std::string& path) {
            if (path != input) return;
            Exchange(att / "d", att / "swap");
            ++swaps;
        });
        BatchOptions options;
        options.Jobs = jobs;
        const std::string failure = FailureOf([&] { RunBatch({input}, [] { return kMarkIt; }, options); });
        SetAfterReadHookForTests({});

        EXPECT_EQ(swaps, 1);
        EXPECT_EQ(failure, "");
        ASSERT_TRUE(fs::is_symlink(att / "d"));
        EXPECT_EQ(Listing(secret), std::vector<std::string>{"victim.bmp"});
        EXPECT_EQ(ReadBytes((secret / "victim.bmp").string()), secretBefore);
        ASSERT_TRUE(fs::exists(att / "swap" / "edited_victim.bmp")) << "the folder read, now under the other name";
        EXPECT_EQ(ColourOf(att / "swap" / "edited_victim.bmp"), kMark);
    }
}

// Who may read and own an edited picture. The input and any file it replaces are given the
// owner and mode of the case; a file of "another" user's belongs to kOther.
TEST(OtherUsers, AnEditedPictureIsNoMoreOpenThanItsInputAndNeverAnotherUsers) {
    const uid_t me = ::geteuid();
    const gid_t myGroup = ::getegid();
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct Existing {
        bool others;
        mode_t mode;
    };
    struct Case {
        const char* what;
        mode_t inputMode;
        bool inputOthers;
        bool overwrite;
        std::optional<Existing> existing;  // an edited_ copy already there
        mode_t wantMode;
        bool wantOthers;
    };
    const Case cases[] = {
        {"a private picture's copy is private", 0600, false, false, {}, 0600, false},
        {"a new copy of an open picture gets the umask's mode", 0777, false, false, {}, 0666 & ~mask, false},
        {"set-id bits are not carried over", 04755, false, true, {}, 0755, false},
        {"a replaced copy more private than its input stays so", 0644, false, false, Existing{false, 0600}, 0600,
         false},
        {"another user's copy open to all becomes the runner's and private", 0600, false, false,
         Existing{true, 0666}, 0600, false},
        {"another user's picture overwritten stays theirs", 0640, true, true, {}, 0640, true},
        {"a copy of the input's owner stays theirs, as closed as the input", 0640, true, false, Existing{true, 0666},
         0640, true},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.inputOthers || (c.existing && c.existing->others)) && !IsSuperuser()) {
            skipped = true;
            continue;
        }
        TempDir dir;
        const fs::path input = dir.Path() / "in.bmp", copy = dir.Path() / "edited_in.bmp";
        SaveFilled(input, kMarked);
        if (c.inputOthers) {
            ASSERT_EQ(::chown(input.c_str(), kOther, kOther), 0);
        }
        ASSERT_EQ(::chmod(input.c_str(), c.inputMode), 0);
        if (c.existing) {
            SaveFilled(copy, kPlain);
            if (c.existing->others) {
                ASSERT_EQ(::chown(copy.c_str(), kOther, kOther), 0);
            }
            ASSERT_EQ(::chmod(copy.c_str(), c.existing->mode), 0);
        }
        RunBatch({input.string()}, [&] { return c.overwrite ? kMarkInPlace : kMarkIt; });

        const fs::path output = c.overwrite ? input : copy;
        EXPECT_EQ(ColourOf(output), kMark);
        const struct stat st = StatOf(output);
        EXPECT_EQ(st.st_mode & 07777, c.wantMode);
        EXPECT_EQ(st.st_uid, c.wantOthers ? kOther : me);
        EXPECT_EQ(st.st_gid, c.wantOthers ? kOther : myGroup);
        EXPECT_EQ(Listing(dir.Path()).size(), c.overwrite ? 1u : 2u);
    }
    if (skipped) GTEST_SKIP() << "the cases with files of another user need the superuser";
}

// The access ACL of `path` as text with numeric ids ("user::rw-,user:4242:r--,group::---,..."),
// or "(none)" when the file has no entries beyond its permission bits; then those bits in the
// same form.
std::string AccessOf(const fs::path& path) {
    const acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) return std::string("no ACL: ") + std::strerror(errno);
    char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string result = text ? text : "?";
    ::acl_free(text);
    ::acl_free(acl);
    return result;
}

// Sets an ACL given as text; false when the filesystem keeps none.
bool SetAcl(const fs::path& path, acl_type_t type, const char* text) {
    const acl_t acl = ::acl_from_text(text);
    EXPECT_NE(acl, nullptr) << text;
    const int result = ::acl_set_file(path.c_str(), type, acl);
    ::acl_free(acl);
    return result == 0;
}

// Who may use an edited picture when ACLs and setgid folders are about: never anyone the input
// does not let in. Another user is named in the folder's default ACL, or owns the group a setgid
// folder gives its files; the input is the runner's.
TEST(OtherUsers, AnEditedPictureGetsTheInputsAclAndNothingFromItsFolder) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if ((mask & 0640) != 0) GTEST_SKIP() << "the cases expect a umask that leaves the owner and group reading";
    constexpr const char* kDefault = "u::rwx,u:4242:rw-,g::r-x,m::rwx,o::r-x";  // lets user 4242 in
    enum class Folder { Plain, DefaultAcl, SetgidOfOthers };
    struct Case {
        const char* what;
        Folder folder;
        const char* inputAcl;  // the input's access ACL, or its mode alone
        bool overwrite;
        std::optional<mode_t> existing;  // an edited_ copy of the runner's already there, of this mode
        const char* want;
        bool othersGroup;  // the output belongs to the setgid folder's group
    };
    const Case cases[] = {
        {"a setgid folder's group gets no access", Folder::SetgidOfOthers, "u::rw-,g::r--,o::---", false, {},
         "user::rw-,group::---,other::---", true},
        {"a folder's default ACL lets nobody in", Folder::DefaultAcl, "u::rw-,g::r--,o::---", false, {},
         "user::rw-,group::r--,other::---", false},
        {"an input's ACL is kept when it is overwritten", Folder::Plain, "u::rw-,u:4242:rw-,g::---,m::rw-,o::---",
         true, {}, "user::rw-,user:4242:rw-,group::---,mask::rw-,other::---", false},
        {"a copy gets the input's ACL, not the folder's default one", Folder::DefaultAcl,
         "u::rw-,u:4242:r--,g::---,m::r--,o::---", false, {}, "user::rw-,user:4242:r--,group::---,mask::r--,other::---",
         false},
        {"in a setgid folder the input's ACL keeps its named users but not the group", Folder::SetgidOfOthers,
         "u::rw-,u:4242:r--,g::r--,m::r--,o::---", false, {},
         "user::rw-,user:4242:r--,group::---,mask::r--,other::---", true},
        {"a copy replacing a private one stays as private", Folder::Plain, "u::rw-,u:4242:rw-,g::---,m::rw-,o::---",
         false, 0600, "user::rw-,user:4242:rw-,group::---,mask::---,other::---", false},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.folder == Folder::SetgidOfOthers && !IsSuperuser()) {
            skipped = true;
            continue;
        }
        TempDir dir;
        const fs::path folder = dir.Path() / "f", input = folder / "in.bmp", copy = folder / "edited_in.bmp";
        fs::create_directory(folder);
        SaveFilled(input, kMarked);
        if (c.existing) {
            SaveFilled(copy, kPlain);
            ASSERT_EQ(::chmod(copy.c_str(), *c.existing), 0);
        }
        if (!SetAcl(input, ACL_TYPE_ACCESS, c.inputAcl)) GTEST_SKIP() << "the temporary folder keeps no ACLs";
        if (c.folder == Folder::DefaultAcl) {
            ASSERT_TRUE(SetAcl(folder, ACL_TYPE_DEFAULT, kDefault));
        }
        if (c.folder == Folder::SetgidOfOthers) {
            ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), kOther), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 02777), 0);
        }
        RunBatch({input.string()}, [&] { return c.overwrite ? kMarkInPlace : kMarkIt; });

        const fs::path output = c.overwrite ? input : copy;
        EXPECT_EQ(ColourOf(output), kMark);
        EXPECT_EQ(AccessOf(output), c.want);
        EXPECT_EQ(StatOf(output).st_gid, c.othersGroup ? kOther : ::getegid());
        EXPECT_EQ(Listing(folder).size(), c.overwrite ? 1u : 2u) << "no temporary file";
    }
    if (skipped) GTEST_SKIP() << "the cases with a folder of another user's group need the superuser";
}

// A file far larger than any picture is refused at once, without memory for its size: the
// child has far less address space than the file's size.
TEST(OtherUsers, AHugeSparseFileIsRefusedBeforeItIsRead) {
    TempDir dir;
    for (const char* name : {"huge.bmp", "huge.jpg"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.File(name);
        {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, off_t(64) << 30), 0);  // 64 GiB of nothing, taking no space
            ::close(fd);
        }
        const int status = InChild([&] {
            Confine(512);
            const std::string failure = FailureOf([&] { LoadPicture(path); });
            if (failure == "Out of system resources") return 0;
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 2;
        });
        EXPECT_EQ(status, 0);
        fs::remove(path);
    }
}

// Anything but a regular file planted under a picture's name (a device behind a link, a named pipe
// with or without a writer, a socket, a folder) is refused at once, before a byte of it is read.
TEST(OtherUsers, OnlyRegularFilesAreRead) {
    TempDir dir;
    fs::create_symlink("/dev/zero", dir.Path() / "zero.bmp");
    ASSERT_EQ(::mkfifo(dir.File("idle.bmp").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.File("fed.jpg").c_str(), 0600), 0);
    fs::create_directory(dir.Path() / "folder.bmp");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.File("socket.bmp");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    // A writer holds the pipe open with a picture's first bytes waiting in it.
    const int reader = ::open(dir.File("fed.jpg").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = ::open(dir.File("fed.jpg").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    const std::uint8_t start[] = {0xFF, 0xD8, 0xFF, 0xE0};
    ASSERT_EQ(::write(writer, start, sizeof start), ssize_t(sizeof start));

    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"zero.bmp", "Illegal seek"},
        {"idle.bmp", "Illegal seek"},
        {"fed.jpg", "Illegal seek"},
        {"socket.bmp", "No such device or address"},
        {"folder.bmp", "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A read that waited for the pipe or the socket would never return.
        EXPECT_EQ(FailureOf([&] { LoadPicture(dir.File(c.name)); }),
                  "Cannot open file \"" + dir.File(c.name) + "\". " + c.reason);
    }
    // Nothing was taken out of the pipe.
    std::uint8_t waiting[8] = {};
    EXPECT_EQ(::read(reader, waiting, sizeof waiting), ssize_t(sizeof start));
    EXPECT_EQ(std::memcmp(waiting, start, sizeof start), 0);
    ::close(writer);
    ::close(reader);
    ::close(sock);
}

// What is not a regular file is told by its type alone, without being opened: a named pipe behind
// a picture's link, whose writer waits in open() for a reader, never sees one.
TEST(OtherUsers, APipeBehindALinkIsRefusedWithoutBeingOpened) {
    TempDir dir;
    const std::string pipe = dir.File("pipe"), link = dir.File("pipe.bmp");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink(pipe, link);
    std::atomic<bool> opened{false};
    std::thread writer([&] {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);  // returns once a reader opens
        opened = true;
        if (fd >= 0) ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer is waiting by now

    EXPECT_EQ(FailureOf([&] { LoadPicture(link); }), "Cannot open file \"" + link + "\". Illegal seek");
    EXPECT_EQ(FailureOf([&] { RunBatch({link}, [] { return kMarkIt; }); }),
              "Cannot open file \"" + link + "\". Illegal seek");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(opened) << "the pipe was opened";

    // A reader that does open the pipe lets the writer go: it was indeed waiting for one.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    writer.join();
    EXPECT_TRUE(opened);
    ::close(reader);
}

// The size limit leaves room for the largest picture there can be at the pixel limit: a 32-bit
// BMP with the longest header and a full colour table, padded out to the limit, still reads; one
// byte more and it is refused.
TEST(OtherUsers, TheLargestPictureFileStillReads) {
    const PixelLimit limit(16 * 16);
    std::vector<std::uint8_t> bmp{'B', 'M'};
    for (std::uint32_t v : {0u, 0u, 14u + 124u + 1024u, 124u, 16u, 16u}) test::PutU32(bmp, v);
    test::PutU16(bmp, 1);
    test::PutU16(bmp, 32);
    for (std::uint32_t v : {0u, 0u, 0u, 0u, 256u, 0u}) test::PutU32(bmp, v);
    bmp.resize(14 + 124 + 1024, 0);
    for (int i = 0; i < 16 * 16; ++i)
        for (std::uint8_t b : {std::uint8_t(40), std::uint8_t(50), std::uint8_t(60), std::uint8_t(0)}) bmp.push_back(b);
    ASSERT_LE(bmp.size(), LargestPictureFile());
    bmp.resize(std::size_t(LargestPictureFile()), 0);

    TempDir dir;
    WriteBytes(dir.File("largest.bmp"), bmp);
    EXPECT_EQ(ColourOf(dir.File("largest.bmp")), (ColorRGB{60, 50, 40}));
    bmp.push_back(0);
    WriteBytes(dir.File("larger.bmp"), bmp);
    EXPECT_EQ(FailureOf([&] { LoadPicture(dir.File("larger.bmp")); }), "Out of system resources");
}

}  // namespace
}  // namespace vantrel
