// vantrel-batch on long lists: names read from a list, shares of one list for many machines, an
// output folder, the progress bar and the last line that counts what became of the files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BatchCommand.h"
#include "PictureFile.h"
#include "RunCommand.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::Outcome;
using test::RunCommand;
using test::Slurp;
using test::Streams;
using test::TempDir;

// The lines of `text`, each without its ending.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A picture of one colour.
Bitmap24 Plain(ColorRGB colour) {
    Bitmap24 picture(4, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) picture.SetPixel(x, y, colour);
    return picture;
}

Bitmap24 Light() {
    Bitmap24 picture(4, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) picture.SetPixel(x, y, x == 0 ? ColorRGB{10, 20, 30} : ColorRGB{250, 250, 250});
    return picture;
}

const std::vector<std::string> kRecolour{"--from", "250,250,250", "--to", "0,0,0"};

std::vector<std::string> With(std::vector<std::string> args) {
    args.insert(args.begin(), kRecolour.begin(), kRecolour.end());
    return args;
}

class CliScale : public ::testing::Test {
protected:
    // A small BMP picture at `name` under the work folder; its path.
    std::string Make(const std::string& name) {
        const std::string path = work.File(name);
        fs::create_directories(fs::path(path).parent_path());
        SavePicture(path, Light(), PictureTraits{});
        return path;
    }
    bool Recoloured(const std::string& path) const {
        return fs::exists(path) && LoadPicture(path).Picture.Pixel(1, 0) == ColorRGB{0, 0, 0};
    }
    Outcome Run(const std::vector<std::string>& args, const Streams& streams = {}) {
        return RunCommand(With(args), other, work.Path(), streams);
    }
    TempDir work;   // the pictures; the command runs here
    TempDir other;  // the command's streams
};

// Names are taken as they stand, in the order given, arguments first: spaces, a leading dash,
// bytes that are no UTF-8, and with -0 new lines.
TEST_F(CliScale, ListedNamesAreTakenAsTheyStand) {
    const std::vector<std::string> everyLine = {"with space.bmp", "-x.bmp", "--overwrite", "caf\xe9.bmp", " lead.bmp"};
    for (const std::string& name : everyLine) Make(name);
    // A name without .bmp is read as JPEG.
    PictureTraits jpeg;
    jpeg.Kind = PictureKind::Jpeg;
    SavePicture(work.File("--overwrite"), Light(), jpeg);
    const auto optionLike = ReadBytes(work.File("--overwrite"));
    Make("first.bmp");
    Make("two\nlines.bmp");
    struct Case {
        std::string what;
        std::vector<std::string> options;
        std::string list;
        std::vector<std::string> names;  // in the list, in order
    };
    std::string lines, nuls;
    for (const std::string& name : everyLine) lines += name + "\n";
    for (const std::string& name : everyLine) nuls += name + '\0';
    nuls += std::string("two\nlines.bmp") + '\0';
    std::vector<std::string> withNewLine = everyLine;
    withNewLine.push_back("two\nlines.bmp");
    const std::vector<Case> cases = {
        {"lines from standard input", {"--files-from", "-"}, lines, everyLine},
        {"lines from a file, the last without its ending", {"--files-from=list"}, lines.substr(0, lines.size() - 1),
         everyLine},
        {"NUL endings", {"--files-from", "-", "-0"}, nuls, withNewLine},
        {"NUL endings, long option", {"--null", "--files-from", "list"}, nuls, withNewLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(work.File("list"), std::ios::binary) << c.list;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--verbose", "--", "first.bmp"});
        const Outcome run = Run(args, {c.list, false});
        fs::remove(work.File("list"));
        ASSERT_EQ(run.Status, 0) << run.Err;
        std::string expected = "edited_first.bmp\n";
        for (const std::string& name : c.names)
            expected += "edited_" + cli::PrintableText(name) + "\n";
        EXPECT_EQ(run.Out, expected);
        for (const std::string& name : c.names) {
            EXPECT_TRUE(fs::exists(work.File("edited_" + name))) << name;
            if (name != "--overwrite") {
                EXPECT_TRUE(Recoloured(work.File("edited_" + name))) << name;
            }
            fs::remove(work.File("edited_" + name));
        }
        EXPECT_FALSE(fs::exists(work.File("edited_two")));
        fs::remove(work.File("edited_first.bmp"));
    }
    EXPECT_EQ(ReadBytes(work.File("--overwrite")), optionLike) << "a name from the list is never an option";
}

// A list that cannot be read whole, or one with an empty entry, stops the command before it reads
// or writes any picture; the message names the list and the entry.
TEST_F(CliScale, ABadListStopsBeforeAnythingIsWritten) {
    Make("a.bmp");
    Make("b.bmp");
    fs::create_directory(work.File("folder"));
    struct Case {
        std::vector<std::string> options;
        std::string list;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--files-from", "list"}, "a.bmp\n\nb.bmp\n", "vantrel-batch: list:2: empty line"},
        {{"--files-from", "-"}, "a.bmp\nb.bmp\n\n", "vantrel-batch: standard input:3: empty line"},
        {{"--files-from", "list", "-0"}, std::string("a.bmp") + '\0' + '\0' + "b.bmp" + '\0',
         "vantrel-batch: list:2: empty name"},
        {{"--files-from", "list"}, std::string("a.bmp\nb.b") + '\0' + "mp\n",
         "vantrel-batch: list:2: a NUL byte inside a line"},
        {{"--files-from", "missing"}, "", "vantrel-batch: cannot read the list \"missing\": No such file or directory"},
        {{"--files-from", "folder"}, "", "vantrel-batch: cannot read the list \"folder\": Is a directory"},
        {{"--files-from", "list", "--output-dir", "nowhere"}, "a.bmp\n",
         "vantrel-batch: output folder \"nowhere\": No such file or directory"},
        {{"--files-from", "list", "--output-dir", "a.bmp"}, "b.bmp\n",
         "vantrel-batch: output folder \"a.bmp\": Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::ofstream(work.File("list"), std::ios::binary) << c.list;
        std::vector<std::string> args = c.options;
        args.push_back("a.bmp");
        const Outcome run = Run(args, {c.list, false});
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Err.rfind(c.message, 0), 0u) << run.Err;
        EXPECT_EQ(Lines(run.Err).size(), 1u) << run.Err;
        EXPECT_FALSE(fs::exists(work.File("edited_a.bmp")));
        EXPECT_FALSE(fs::exists(work.File("edited_b.bmp")));
    }
}

TEST_F(CliScale, RefusesBadShardsAndListOptions) {
    Make("a.bmp");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--shard", "3/3", "a.bmp"}, "invalid shard '3/3'"},
        {{"--shard", "0/0", "a.bmp"}, "invalid shard '0/0'"},
        {{"--shard", "1", "a.bmp"}, "invalid shard '1'"},
        {{"--shard", "-1/2", "a.bmp"}, "invalid shard '-1/2'"},
        {{"--shard", "1/2/3", "a.bmp"}, "invalid shard '1/2/3'"},
        {{"--shard", " 1/2", "a.bmp"}, "invalid shard ' 1/2'"},
        {{"-0", "a.bmp"}, "-0 (--null) needs --files-from"},
        {{"--files-from", "", "a.bmp"}, "'--files-from' needs a file name"},
        {{"--output-dir", "", "a.bmp"}, "'--output-dir' needs a folder"},
        {{"--progress=yes", "a.bmp"}, "'--progress' takes no value"},
    };
    for (const auto& [args, message] : cases) {
        const Outcome run = Run(args);
        EXPECT_EQ(run.Status, 2) << message;
        EXPECT_NE(run.Err.find(message), std::string::npos) << run.Err;
    }
    EXPECT_FALSE(fs::exists(work.File("edited_a.bmp")));
    // An empty list is nothing to do.
    const Outcome empty = Run({"--files-from", "-"});
    EXPECT_EQ(empty.Status, 0) << empty.Err;
    EXPECT_EQ(empty.Err, "");
}

// N runs with K = 0 .. N-1 take every name of one list exactly once, each the positions K, K+N,
// ... of the arguments and the list together, in order. The names are of missing files: each run
// says which it took, and no picture has to be made.
TEST_F(CliScale, ShardsCoverTheListExactlyOnce) {
    constexpr int kNames = 1000, kArguments = 3;
    std::vector<std::string> names;
    std::string list;
    for (int i = 0; i < kNames; ++i) {
        names.push_back("n" + std::to_string(i) + ".bmp");
        if (i >= kArguments) list += names.back() + "\n";
    }
    for (const unsigned n : {1u, 2u, 3u, 7u}) {
        std::map<std::string, int> taken;
        for (unsigned k = 0; k < n; ++k) {
            SCOPED_TRACE(std::to_string(k) + "/" + std::to_string(n));
            std::vector<std::string> args{"--keep-going", "--shard", std::to_string(k) + "/" + std::to_string(n),
                                          "--files-from", "-"};
            args.insert(args.end(), names.begin(), names.begin() + kArguments);
            const Outcome run = Run(args, {list, false});
            EXPECT_EQ(run.Status, 1);
            std::vector<std::string> expected, tried;
            for (std::size_t i = k; i < names.size(); i += n) expected.push_back(names[i]);
            for (const std::string& line : Lines(run.Err)) {
                const std::size_t colon = line.find(".bmp: Cannot open file");
                if (colon == std::string::npos) continue;
                tried.push_back(line.substr(std::string("vantrel-batch: ").size(),
                                            colon + 4 - std::string("vantrel-batch: ").size()));
                ++taken[tried.back()];
            }
            EXPECT_EQ(tried, expected);
            const std::string failed = expected.size() == 1000 ? "1,000" : std::to_string(expected.size());
            EXPECT_EQ(Lines(run.Err).back(), "vantrel-batch: 0 written, 0 unchanged (no pixel matched), " + failed +
                                                  " failed");
        }
        EXPECT_EQ(taken.size(), std::size_t(kNames)) << n;
        EXPECT_TRUE(std::all_of(taken.begin(), taken.end(), [](const auto& t) { return t.second == 1; })) << n;
    }
}

// Outputs go into the folder under their sources' names, with the mode a copy beside the source
// gets; the sources stay as they are.
TEST_F(CliScale, OutputDirWritesUnderTheSourcesNames) {
    const std::string a = Make("in/a.bmp"), b = Make("in/deeper/b.bmp");
    ::chmod(a.c_str(), 0640);
    fs::create_directory(work.File("out"));
    const auto before = ReadBytes(a);
    const Outcome run = Run({"--output-dir", "out/", "--verbose", "in/a.bmp", "in/deeper/b.bmp"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "out/a.bmp\nout/b.bmp\n");
    EXPECT_TRUE(Recoloured(work.File("out/a.bmp")));
    EXPECT_TRUE(Recoloured(work.File("out/b.bmp")));
    EXPECT_EQ(ReadBytes(a), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(work.File("out")), fs::directory_iterator()), 2);

    ASSERT_EQ(Run({"in/a.bmp"}).Status, 0);
    struct stat beside, inFolder;
    ASSERT_EQ(::stat(work.File("in/edited_a.bmp").c_str(), &beside), 0);
    ASSERT_EQ(::stat(work.File("out/a.bmp").c_str(), &inFolder), 0);
    EXPECT_EQ(inFolder.st_mode & 07777, beside.st_mode & 07777);
}

// Two files of one run with the same name: the later fails, naming both, and never replaces the
// earlier one's output. A name already in the folder is replaced only with --overwrite, a source
// in the folder too.
TEST_F(CliScale, OutputDirKeepsWhatIsThereUnlessOverwriting) {
    Make("one/x.bmp");
    const std::string second = work.File("two/x.bmp");
    fs::create_directories(work.File("two"));
    // Nothing in it to recolour: an output made from it shows which file it came from.
    SavePicture(second, Plain({100, 100, 100}), PictureTraits{});
    Make("one/y.bmp");
    fs::create_directory(work.File("out"));

    const Outcome clash = Run({"--keep-going", "--output-dir", "out", "one/x.bmp", "two/x.bmp", "one/y.bmp"});
    EXPECT_EQ(clash.Status, 1);
    EXPECT_EQ(clash.Err, "vantrel-batch: two/x.bmp: not written: out/x.bmp is already the output of one/x.bmp in "
                         "this run\n"
                         "vantrel-batch: 2 written, 0 unchanged (no pixel matched), 1 failed\n");
    EXPECT_TRUE(Recoloured(work.File("out/x.bmp"))) << "the earlier file's output stays";
    EXPECT_TRUE(Recoloured(work.File("out/y.bmp")));

    // Both are there now: without --overwrite each fails, with it each is replaced.
    const std::string there = work.File("out/x.bmp");
    const auto before = ReadBytes(there);
    const Outcome kept = Run({"--keep-going", "--output-dir", "out", "two/x.bmp", "one/y.bmp"});
    EXPECT_EQ(kept.Status, 1);
    EXPECT_EQ(kept.Err, "vantrel-batch: two/x.bmp: Cannot create file \"" + there + "\". File exists\n" +
                            "vantrel-batch: one/y.bmp: Cannot create file \"" + work.File("out/y.bmp") +
                            "\". File exists\n" +
                            "vantrel-batch: 0 written, 0 unchanged (no pixel matched), 2 failed\n");
    EXPECT_EQ(ReadBytes(there), before);
    const Outcome replaced = Run({"--overwrite", "--output-dir", "out", "two/x.bmp"});
    EXPECT_EQ(replaced.Status, 0) << replaced.Err;
    EXPECT_NE(ReadBytes(there), before);

    // The sources in the output folder themselves.
    const std::string source = Make("out/z.bmp");
    const auto original = ReadBytes(source);
    const Outcome notOver = Run({"--output-dir", "out", "out/z.bmp"});
    EXPECT_EQ(notOver.Status, 1);
    EXPECT_NE(notOver.Err.find("File exists"), std::string::npos) << notOver.Err;
    EXPECT_EQ(ReadBytes(source), original);
    EXPECT_EQ(Run({"--overwrite", "--output-dir", "out", "out/z.bmp"}).Status, 0);
    EXPECT_TRUE(Recoloured(source));
    for (const auto& entry : fs::directory_iterator(work.File("out")))
        EXPECT_EQ(entry.path().filename().string().rfind(".vantrel-", 0), std::string::npos)
            << "no temporary file stays";
}

// A link another user planted in a folder everyone may write to is never written through, as
// beside a source: with --overwrite it is refused as a link that may not be followed, without it
// as a name already taken. The file it points to stays as it was.
TEST_F(CliScale, OutputDirNeverWritesThroughALinkPlantedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs the superuser";
    constexpr uid_t kOther = 12345;
    Make("a.bmp");
    const std::string out = work.File("shared");
    fs::create_directory(out);
    ::chmod(out.c_str(), 01777);
    const std::string victim = work.File("victim.bmp");
    std::ofstream(victim) << "not to be touched";
    const std::string planted = out + "/a.bmp";
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(::lchown(planted.c_str(), kOther, kOther), 0);
    for (const bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite);
        std::vector<std::string> args{"--output-dir", "shared", "a.bmp"};
        if (overwrite) args.insert(args.begin(), "--overwrite");
        const Outcome run = Run(args);
        EXPECT_EQ(run.Status, 1);
        EXPECT_EQ(run.Err, "vantrel-batch: a.bmp: Cannot create file \"" + planted + "\". " +
                               (overwrite ? "Permission denied" : "File exists") + "\n" +
                               "vantrel-batch: 0 written, 0 unchanged (no pixel matched), 1 failed\n");
        EXPECT_EQ(Slurp(victim), "not to be touched");
        EXPECT_TRUE(fs::is_symlink(planted));
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    }
}

// The progress bar shows on a terminal, and there alone unless asked for; it is removed at the
// end, and it never shows a name.
TEST_F(CliScale, TheProgressBarShowsOnATerminalOnly) {
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) names.push_back(fs::path(Make("p\x1b[2J" + std::to_string(i) + ".bmp")).filename());
    struct Case {
        std::string what;
        std::vector<std::string> options;
        bool terminal;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"a terminal", {}, true, true},
        {"a terminal, turned off", {"--no-progress"}, true, false},
        {"a file", {}, false, false},
        {"a file, asked for", {"--progress"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--keep-going", "--", "missing.bmp"});
        args.insert(args.end(), names.begin(), names.end());
        const Outcome run = Run(args, {"", c.terminal});
        EXPECT_EQ(run.Status, 1);
        std::string screen = run.Err;
        const bool drawn = screen.find(" / 31 files") != std::string::npos;
        EXPECT_EQ(drawn, c.shown) << screen;
        if (!c.shown) continue;
        EXPECT_NE(screen.find("] 0 / 31 files"), std::string::npos) << screen;
        // The bar is cleared after it was last drawn, before the last line: nothing of it is left.
        const std::string clear = "\r\x1b[K";
        EXPECT_NE(screen.find(clear, screen.rfind(" / 31 files")), std::string::npos) << screen;
        const std::string last = "vantrel-batch: 30 written, 0 unchanged (no pixel matched), 1 failed" +
                                 std::string(c.terminal ? "\r\n" : "\n");
        ASSERT_GE(screen.size(), last.size());
        EXPECT_EQ(screen.substr(screen.size() - last.size()), last) << screen;
        for (std::size_t at; (at = screen.find(clear)) != std::string::npos;) screen.erase(at, clear.size());
        EXPECT_EQ(screen.find("p\\e[2J"), std::string::npos) << "the bar names no file";
        EXPECT_EQ(std::count(screen.begin(), screen.end(), '\x1b'), 0) << screen;
    }
}

// The bar is drawn at most ten times a second, whatever the number of files.
TEST_F(CliScale, TheProgressBarIsDrawnAtMostTenTimesASecond) {
    std::vector<std::string> args{"--progress", "--files-from", "-"};
    std::string list;
    for (int i = 0; i < 400; ++i) list += Make("p" + std::to_string(i) + ".bmp") + "\n";
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = Run(args, {list, false});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.Status, 0) << run.Err;
    std::size_t draws = 0;
    for (std::size_t at = 0; (at = run.Err.find(" / 400 files", at)) != std::string::npos; ++at) ++draws;
    EXPECT_GE(draws, 1u);
    EXPECT_LE(double(draws), 2 + 10 * seconds) << draws << " draws in " << seconds << " s";
}

// The last line counts the files written, left unchanged and failed when anything was not
// written; a run that stops at a failure counts the files it did not reach.
TEST_F(CliScale, TheSummaryCountsWhatBecameOfTheFiles) {
    Make("a.bmp");
    Make("b.bmp");
    SavePicture(work.File("dark.bmp"), Plain({100, 100, 100}), PictureTraits{});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string last;  // the last line of standard error; empty when there must be none
    };
    const std::vector<Case> cases = {
        {{"a.bmp", "b.bmp", "dark.bmp"}, 0, ""},
        {{"--skip-unmatched", "a.bmp", "dark.bmp", "b.bmp"}, 0,
         "vantrel-batch: 2 written, 1 unchanged (no pixel matched), 0 failed"},
        {{"--keep-going", "--skip-unmatched", "a.bmp", "missing.bmp", "dark.bmp", "b.bmp"}, 1,
         "vantrel-batch: 2 written, 1 unchanged (no pixel matched), 1 failed"},
        {{"a.bmp", "missing.bmp", "dark.bmp", "b.bmp"}, 1,
         "vantrel-batch: 1 written, 0 unchanged (no pixel matched), 1 failed, 2 not reached"},
    };
    for (const Case& c : cases) {
        const Outcome run = Run(c.args);
        EXPECT_EQ(run.Status, c.status) << run.Err;
        const std::vector<std::string> lines = Lines(run.Err);
        if (c.last.empty()) {
            EXPECT_EQ(run.Err, "");
        } else {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.last);
        }
    }
}

TEST_F(CliScale, HelpNamesTheOptionsForLongLists) {
    const Outcome help = RunCommand({"--help"}, other, work.Path());
    EXPECT_EQ(help.Status, 0);
    for (const char* named : {"--files-from LIST", "-0, --null", "--shard K/N", "--output-dir DIR", "--progress",
                              "--no-progress", "  or:  vantrel-batch --from COLOUR --to COLOUR [OPTION]... --files-from"})
        EXPECT_NE(help.Out.find(named), std::string::npos) << named;
}

// The fields of the Indexed Job manifest in docs/ that the recipe rests on, read with a YAML
// parser, and the command line its pods run, with `index` for the pod's index, as the shell hands
// it over: the first lines are fields, the last the words of the command, NUL between them.
std::vector<std::string> ReadIndexedJob(unsigned index) {
    static const char* const kScript = R"(
import shlex, sys, yaml
with open(sys.argv[1]) as f:
    job = yaml.safe_load(f)
body_field = '\x73pec'  # the Job API's name for an object's body
body = job[body_field]
pod = body['template'][body_field]
container, = pod['containers']
print(job['apiVersion'], job['kind'], body['completionMode'], body['completions'], body['parallelism'],
      pod['restartPolicy'])
command = container['command'] + container.get('args', [])
assert command[:2] == ['sh', '-c'] and len(command) == 3, command
print('\0'.join(shlex.split(command[2].replace('$JOB_COMPLETION_INDEX', sys.argv[2]))), end='')
)";
    const std::string manifest = std::string(VANTREL_DOCS_DIR) + "/indexed-job.yaml";
    TempDir scratch;
    std::ofstream(scratch.File("read.py")) << kScript;
    const std::string command = "/usr/bin/python3 " + scratch.File("read.py") + " '" + manifest + "' " +
                                std::to_string(index);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    if (::pclose(pipe) != 0) return {"python3 failed: " + text};
    const std::size_t newline = text.find('\n');
    std::vector<std::string> parts{text.substr(0, newline)};
    std::istringstream words(text.substr(newline + 1));
    for (std::string word; std::getline(words, word, '\0');) parts.push_back(word);
    return parts;
}

// The manifest is a sound Indexed Job whose pods, between them, run every share of the list once:
// pod K's command line is one vantrel-batch takes, with --shard K/completions.
TEST(CliRecipes, TheIndexedJobRunsEveryShareOnce) {
    constexpr unsigned kPods = 8;
    for (unsigned k = 0; k < kPods; ++k) {
        SCOPED_TRACE(k);
        const std::vector<std::string> parts = ReadIndexedJob(k);
        ASSERT_GE(parts.size(), 2u) << (parts.empty() ? "" : parts[0]);
        EXPECT_EQ(parts[0], "batch/v1 Job Indexed 8 8 Never");
        const auto program = std::find(parts.begin() + 1, parts.end(), "vantrel-batch");
        ASSERT_NE(program, parts.end());
        EXPECT_EQ(*(program - 1), "exec") << "the command's own exit status is the pod's";
        const std::vector<std::string> args(program + 1, parts.end());
        for (const std::string& arg : args)
            EXPECT_TRUE(arg != "&&" && arg != ";" && arg != "|") << "nothing runs after vantrel-batch";
        const cli::ParsedArguments parsed = cli::ParseArguments(args);
        EXPECT_EQ(parsed.What, cli::ParsedArguments::Action::Run);
        EXPECT_EQ(parsed.Command.ShardIndex, k);
        EXPECT_EQ(parsed.Command.ShardCount, kPods);
        EXPECT_TRUE(parsed.Command.FilesFrom.has_value());
        EXPECT_TRUE(parsed.Command.NullSeparated);
        EXPECT_FALSE(parsed.Command.OutputDir.empty());
        EXPECT_TRUE(parsed.Command.Files.empty());
    }
}

}  // namespace
}  // namespace vantrel
