// How vantrel-batch ends when it is told to stop or cannot do its job: signals, an output nobody
// reads any more, a full output, no thread to work with, and what it says about damaged files.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EditBitmap.h"
#include "JpegSupport.h"
#include "Error.h"
#include "PictureFile.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::TempDir;

// The command, started with its standard output going where `out` says and its standard error on
// a pseudo-terminal, so that it draws its progress line as for a person at a terminal.
class Command {
public:
    enum class Output { Pipe, DevFull };

    Command(const std::vector<std::string>& args, Output out, const std::function<void()>& inChild = {}) {
        int pipe[2] = {-1, -1};
        if (out == Output::Pipe) {
            EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
            // The smallest pipe the system makes: a command that writes more than a page of names
            // while nobody reads waits until somebody does.
            ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
        }
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        ::grantpt(master_);
        ::unlockpt(master_);
        const std::string terminal = ::ptsname(master_);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
            ::dup2(slave, 2);
            const int stdoutFd = out == Output::Pipe ? pipe[1] : ::open("/dev/full", O_WRONLY);
            ::dup2(stdoutFd, 1);
            if (inChild) inChild();
            std::vector<char*> argv{const_cast<char*>(VANTREL_BATCH_EXE)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(VANTREL_BATCH_EXE, argv.data());
            ::_exit(127);
        }
        if (out == Output::Pipe) {
            ::close(pipe[1]);
            out_ = pipe[0];
        }
        // The terminal is read all along, so that the command never waits for it.
        screenReader_ = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) screen_.append(buffer, std::size_t(n));
        });
    }
    ~Command() {
        if (!status_) Wait();
        if (out_ >= 0) ::close(out_);
    }

    pid_t Pid() const { return pid_; }

    // The next line of standard output, waiting at most 20 seconds for it.
    std::optional<std::string> ReadLine() {
        for (;;) {
            if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            pollfd ready{out_, POLLIN, 0};
            if (::poll(&ready, 1, 20000) <= 0) return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, std::size_t(n));
        }
    }
    // Stops reading standard output for good, as `head` does once it has its lines.
    void CloseOutput() {
        ::close(out_);
        out_ = -1;
    }
    // Waits for the command to end, reading what it still writes; its exit status, or 128 + the
    // signal that killed it plus 1000, so that a command killed by a signal never passes for one
    // that exited with 128 + that signal.
    int Wait() {
        if (out_ >= 0) {
            char buffer[4096];
            while (::read(out_, buffer, sizeof buffer) > 0) {
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1128 + WTERMSIG(status);
        // The terminal reports the end once no process holds it open any more.
        screenReader_.join();
        ::close(master_);
        return *status_;
    }
    // What the command wrote to its standard error, with the terminal's line ends made plain.
    std::string Screen() const {
        std::string text = screen_;
        for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
        return text;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int master_ = -1;
    std::string pending_;
    std::string screen_;
    std::thread screenReader_;
    std::optional<int> status_;
};

const RecolorSettings kSettings{{0, 0, 0}, {255, 0, 255}, 120, false};
const std::vector<std::string> kColours{"--from", "0,0,0", "--to", "255,0,255", "--tolerance", "120"};

// Pictures with long names, so that the names written with --verbose soon fill a small pipe; each
// file's content before a run and after a finished one.
struct Batch {
    std::vector<std::string> Files;
    std::map<std::string, std::vector<std::uint8_t>> Old, New;
};

std::vector<std::uint8_t> FileBytes(const Bitmap24& picture) {
    const EncodedPicture encoded = EncodePicture(picture, PictureTraits{});
    std::vector<std::uint8_t> bytes(encoded.Head);
    bytes.insert(bytes.end(), encoded.Body.begin(), encoded.Body.end());
    return bytes;
}

Batch MakeBatch(const TempDir& dir, int count, bool overwrite) {
    Batch batch;
    for (int i = 0; i < count; ++i) {
        const std::string name =
            "a-picture-whose-name-is-long-enough-to-fill-a-pipe-with-few-lines-" + std::to_string(100 + i) + ".bmp";
        Bitmap24 picture = test::PatternPicture(120, 90, unsigned(i + 1));
        batch.Old[name] = FileBytes(picture);
        test::WriteBytes(dir.File(name), batch.Old[name]);
        EditBitmapReference(picture, kSettings);
        batch.New[overwrite ? name : "edited_" + name] = FileBytes(picture);
        batch.Files.push_back(dir.File(name));
    }
    return batch;
}

// Every file is its old or its new content, the first `done` files are finished and no later one
// is, and nothing else (no temporary file) is in the folder.
void ExpectStoppedAfter(const TempDir& dir, const Batch& batch, std::size_t done, bool overwrite) {
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename().string();
        const std::vector<std::uint8_t> bytes = ReadBytes(entry.path().string());
        const bool old = batch.Old.count(name) && batch.Old.at(name) == bytes;
        const bool fresh = batch.New.count(name) && batch.New.at(name) == bytes;
        EXPECT_TRUE(old || fresh) << "left behind, or neither old nor new: " << name;
    }
    for (std::size_t i = 0; i < batch.Files.size(); ++i) {
        const std::string name = fs::path(batch.Files[i]).filename().string();
        const std::string output = overwrite ? name : "edited_" + name;
        const bool finished = fs::exists(dir.File(output)) && ReadBytes(dir.File(output)) == batch.New.at(output);
        EXPECT_EQ(finished, i < done) << output;
    }
}

// The number in "stopped after <number> of", or nothing.
std::optional<std::size_t> DoneIn(const std::string& screen) {
    const std::size_t at = screen.find("stopped after ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoul(screen.substr(at + 14));
}

// Stopped in the middle of a run, by a signal or by an output that its reader closed, the command
// finishes or drops the file in hand, leaves no temporary file, clears its progress line, says in
// one line where it stopped, and exits with 128 + the signal's number (1 for the output).
TEST(VantrelBatchStops, MidwayWithEveryFileOldOrNewAndNoTemporaryFileLeft) {
    struct Case {
        const char* what;
        int signal;  // 0: the reader of the output goes away
        int status;
        std::string said;
    };
    const Case cases[] = {
        {"SIGINT twice", SIGINT, 128 + SIGINT, "vantrel-batch: interrupted by SIGINT; stopped after "},
        {"SIGTERM", SIGTERM, 128 + SIGTERM, "vantrel-batch: interrupted by SIGTERM; stopped after "},
        {"SIGHUP", SIGHUP, 128 + SIGHUP, "vantrel-batch: interrupted by SIGHUP; stopped after "},
        {"a broken pipe", 0, 1, "vantrel-batch: write error: Broken pipe; stopped after "},
    };
    int round = 0;
    for (const Case& c : cases)
        for (const unsigned jobs : {1u, 2u, 4u}) {
            const bool overwrite = ++round % 2 == 0;
            SCOPED_TRACE(testing::Message() << c.what << ", " << jobs << " jobs" << (overwrite ? ", overwriting" : ""));
            TempDir dir;
            const Batch batch = MakeBatch(dir, 60, overwrite);
            std::vector<std::string> args = kColours;
            args.insert(args.end(), {"--verbose", "--jobs", std::to_string(jobs)});
            if (overwrite) args.push_back("--overwrite");
            args.insert(args.end(), batch.Files.begin(), batch.Files.end());

            Command command(args, Command::Output::Pipe);
            // The first file is written once its name comes out.
            ASSERT_TRUE(command.ReadLine().has_value()) << "nothing written";
            if (c.signal != 0) {
                ::kill(command.Pid(), c.signal);
                // A second Ctrl-C, while the command cleans up, changes nothing.
                if (c.signal == SIGINT) ::kill(command.Pid(), SIGINT);
            } else {
                command.CloseOutput();
            }
            EXPECT_EQ(command.Wait(), c.status);

            const std::string screen = command.Screen();
            const std::size_t said = screen.find(c.said);
            ASSERT_NE(said, std::string::npos) << screen;
            // The progress line is cleared right before the line, which is the last thing written.
            EXPECT_EQ(screen.substr(said - 4, 4), "\r\x1b[K") << screen;
            EXPECT_EQ(screen.find('\n', said), screen.size() - 1) << screen;
            const std::optional<std::size_t> done = DoneIn(screen.substr(said));
            ASSERT_TRUE(done.has_value());
            EXPECT_GE(*done, 1u);
            ASSERT_LT(*done, batch.Files.size()) << "the run ended before it was stopped";
            EXPECT_NE(screen.find("of 60 files, before " + batch.Files[*done] + "\n", said), std::string::npos)
                << screen;
            ExpectStoppedAfter(dir, batch, *done, overwrite);
        }
}

// A signal while a huge many-scan JPEG is being decoded (seconds of work, however small the
// file) abandons the picture: nothing is written for it or any later file, and the command says it
// stopped before it (had the decode been waited for, the picture would have been written).
TEST(VantrelBatchStops, WhileAHugePictureIsDecoded) {
    TempDir dir;
    const Batch before = MakeBatch(dir, 1, false);
    const test::Bytes gray =
        test::MakeJpeg(16, 16, test::Bytes(16 * 16, 128), {.components = 1, .input = JCS_GRAYSCALE, .progressive = true});
    const std::string huge = dir.File("huge.jpg"), after = dir.File("after.bmp");
    test::WriteBytes(huge, test::WithFirstScanRepeated(gray, 480, 8192, 8192));  // 8192 x 8192, 480 scans
    test::WriteBytes(after, before.Old.begin()->second);
    std::vector<std::string> args = kColours;
    args.insert(args.end(), {"--verbose", before.Files[0], huge, after});

    Command command(args, Command::Output::Pipe);
    ASSERT_TRUE(command.ReadLine().has_value()) << "nothing written";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well into the huge picture
    ::kill(command.Pid(), SIGTERM);
    EXPECT_EQ(command.Wait(), 128 + SIGTERM);
    EXPECT_NE(command.Screen().find("interrupted by SIGTERM; stopped after 1 of 3 files, before " + huge + "\n"),
              std::string::npos)
        << command.Screen();
    EXPECT_FALSE(fs::exists(dir.File("edited_huge.jpg")));
    EXPECT_FALSE(fs::exists(dir.File("edited_after.bmp")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 4) << "no temporary file";
}

// A command whose messages nobody reads (its standard error a full pipe) still ends on SIGTERM,
// with the signal's status: the message it was writing is given up, not waited for forever.
TEST(VantrelBatchStops, OnASignalWhileNobodyReadsItsMessages) {
    TempDir dir;
    std::vector<std::string> args = kColours;
    args.push_back("--keep-going");
    // Every missing file is a line of a hundred bytes or more: far more than the pipe holds.
    for (int i = 0; i < 2000; ++i) args.push_back(dir.File("missing-" + std::to_string(i) + ".bmp"));
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe[1], 2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> argv{const_cast<char*>(VANTREL_BATCH_EXE)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VANTREL_BATCH_EXE, argv.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    // The command waits once the pipe is full: what it holds stops growing, a line short of 4 KB.
    int buffered = 0, before = -1;
    for (int wait = 0; wait < 600 && (buffered < 3072 || buffered != before); ++wait) {
        before = buffered;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(::ioctl(pipe[0], FIONREAD, &buffered), 0);
    }
    ASSERT_GE(buffered, 3072) << "the command never filled its standard error";
    ::kill(pid, SIGTERM);
    // Not a measure of speed: a command that waits for its reader never ends, so after a minute
    // it is taken for one that would not.
    int status = 0;
    pid_t ended = 0;
    for (int wait = 0; wait < 600 && ended == 0; ++wait) {
        ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(pipe[0]);
    ASSERT_NE(ended, 0) << "still waiting for its reader a minute after SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

// A file larger than the process may write (ulimit -f) is a failure of that file, told with its
// reason; the process is not killed, and its temporary file is removed.
TEST(VantrelBatchStops, NotWhenAFileIsLargerThanItMayWrite) {
    TempDir dir;
    const Batch batch = MakeBatch(dir, 2, false);  // 120 x 90 BMP files of 32 KB
    std::vector<std::string> args = kColours;
    args.push_back("--keep-going");
    args.insert(args.end(), batch.Files.begin(), batch.Files.end());
    Command command(args, Command::Output::Pipe, [] {
        const rlimit small{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(121);
    });
    EXPECT_EQ(command.Wait(), 1);
    for (const std::string& file : batch.Files)
        EXPECT_NE(command.Screen().find("vantrel-batch: " + file + ": Stream write error (File too large)\n"),
                  std::string::npos)
            << command.Screen();
    ExpectStoppedAfter(dir, batch, 0, false);  // no edited copy, no temporary file
}

// Standard output that cannot be written (a full disk) is an error, told, with exit status 1,
// for the usage text and the version as for the names of the files written; such a run stops
// after the file whose name could not be written.
TEST(VantrelBatchStops, WhenItsOutputCannotBeWritten) {
    for (const char* ask : {"--help", "-h", "--version", "-V"}) {
        SCOPED_TRACE(ask);
        Command command({ask}, Command::Output::DevFull);
        EXPECT_EQ(command.Wait(), 1);
        EXPECT_EQ(command.Screen(), "vantrel-batch: write error: No space left on device\n");
    }
    for (const unsigned jobs : {1u, 2u, 4u}) {
        SCOPED_TRACE(testing::Message() << jobs << " jobs");
        TempDir dir;
        const Batch batch = MakeBatch(dir, 5, false);
        std::vector<std::string> args = kColours;
        args.insert(args.end(), {"--verbose", "--jobs", std::to_string(jobs)});
        args.insert(args.end(), batch.Files.begin(), batch.Files.end());
        Command command(args, Command::Output::DevFull);
        EXPECT_EQ(command.Wait(), 1);
        EXPECT_NE(command.Screen().find("vantrel-batch: write error: No space left on device; stopped after 1 of 5 "
                                        "files, before " +
                                        batch.Files[1] + "\n"),
                  std::string::npos)
            << command.Screen();
        ExpectStoppedAfter(dir, batch, 1, false);
    }
}

// A run that cannot start a single thread says so, instead of ending without a word. The command
// runs as another user allowed no process beyond its own, which only the superuser can arrange.
TEST(VantrelBatchStops, WhenNoThreadCanBeStarted) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the command as a user with a process limit needs the superuser";
    constexpr uid_t kOther = 4242;
    TempDir dir;
    const Batch batch = MakeBatch(dir, 3, false);
    fs::permissions(dir.Path(), fs::perms::all);
    for (const std::string& file : batch.Files) ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown(dir.Path().c_str(), kOther, kOther), 0);
    std::vector<std::string> args = kColours;
    args.insert(args.end(), batch.Files.begin(), batch.Files.end());
    Command command(args, Command::Output::Pipe, [] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(120);
        const rlimit one{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(121);
    });
    EXPECT_EQ(command.Wait(), 1);
    // The progress bar, drawn before the run starts, is cleared before the message.
    EXPECT_EQ(command.Screen(), "\r\x1b[K[>                   ] 0 / 3 files\r\x1b[Kvantrel-batch: Out of system resources\n");
    ExpectStoppedAfter(dir, batch, 0, false);
}

// Damaged files that can still be read are written with a warning (the exit status stays 0);
// a JPEG the library refuses is reported with the library's own explanation after the number,
// while the engine's message (which the window shows) stays the bare one.
TEST(VantrelBatchSays, WhatIsWrongWithAFile) {
    TempDir dir;
    Bitmap24 picture = test::PatternPicture(64, 48, 7);
    PictureTraits jpeg;
    jpeg.Kind = PictureKind::Jpeg;
    SavePicture(dir.File("sound.jpg"), picture, jpeg);
    SavePicture(dir.File("sound.bmp"), picture, PictureTraits{});
    std::vector<std::uint8_t> bytes = ReadBytes(dir.File("sound.jpg"));
    bytes.resize(bytes.size() / 2);
    test::WriteBytes(dir.File("cut.jpg"), bytes);
    bytes = ReadBytes(dir.File("sound.bmp"));
    bytes.resize(bytes.size() - 100);
    test::WriteBytes(dir.File("cut.bmp"), bytes);
    // An 8-bit run-length coded 4 x 2 picture: two rows of runs, then its end mark (0, 1).
    std::vector<std::uint8_t> rle{'B', 'M'};
    for (std::uint32_t v : {0u, 0u, 14u + 40u + 8u, 40u, 4u, 2u}) test::PutU32(rle, v);
    test::PutU16(rle, 1);
    test::PutU16(rle, 8);
    for (std::uint32_t v : {1u, 0u, 0u, 0u, 2u, 0u}) test::PutU32(rle, v);
    for (std::uint8_t b : {0, 0, 0, 0, 255, 255, 255, 0}) rle.push_back(b);
    for (std::uint8_t b : {4, 1, 0, 0, 4, 0, 0, 0, 0, 1}) rle.push_back(b);
    test::WriteBytes(dir.File("rle.bmp"), rle);
    rle.resize(rle.size() - 6);  // the second row and the end mark are gone
    test::WriteBytes(dir.File("rle-cut.bmp"), rle);
    test::WriteBytes(dir.File("png.jpg"), {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0});

    const struct {
        const char* name;
        int status;
        std::string said;  // after "vantrel-batch: ", with the file's path in place of @
    } cases[] = {
        {"sound.jpg", 0, ""},
        {"sound.bmp", 0, ""},
        {"rle.bmp", 0, ""},
        {"cut.jpg", 0, "warning: @: read although cut short or damaged (Premature end of JPEG file)"},
        {"cut.bmp", 0, "warning: @: read although cut short or damaged (BMP pixel data cut short)"},
        {"rle-cut.bmp", 0, "warning: @: read although cut short or damaged (BMP pixel data cut short)"},
        {"png.jpg", 1, "@: JPEG error #53 (Not a JPEG file: starts with 0x89 0x50)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = kColours;
        args.push_back(dir.File(c.name));
        Command command(args, Command::Output::Pipe);
        EXPECT_EQ(command.Wait(), c.status);
        std::string said = c.said;
        if (const std::size_t at = said.find('@'); at != std::string::npos) said.replace(at, 1, dir.File(c.name));
        const std::string summary =
            c.status == 0 ? "" : "vantrel-batch: 0 written, 0 unchanged (no pixel matched), 1 failed\n";
        EXPECT_EQ(command.Screen(), (said.empty() ? "" : "vantrel-batch: " + said + "\n") + summary);
        EXPECT_EQ(fs::exists(dir.File(std::string("edited_") + c.name)), c.status == 0);
    }

    try {
        LoadPicture(dir.File("png.jpg"));
        ADD_FAILURE() << "read";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "JPEG error #53");
        EXPECT_EQ(error.Detail(), "Not a JPEG file: starts with 0x89 0x50");
    }
    EXPECT_EQ(LoadPicture(dir.File("sound.jpg")).Warning, "");
    EXPECT_EQ(LoadPicture(dir.File("cut.jpg")).Warning, "Premature end of JPEG file");
}

}  // namespace
}  // namespace vantrel
