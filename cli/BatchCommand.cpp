#include "BatchCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "Batch.h"
#include "Error.h"
#include "FileIo.h"
#include "Paths.h"

namespace vantrel::cli {

namespace {

constexpr const char* kUsage =
    "Usage: vantrel-batch --from COLOUR --to COLOUR [OPTION]... FILE...\n"
    "  or:  vantrel-batch --flatten COLOUR [OPTION]... FILE...\n"
    "  or:  vantrel-batch --from COLOUR --to COLOUR [OPTION]... --files-from LIST [FILE]...\n"
    "Replace one colour by another in BMP, JPEG, PNG, GIF, WebP, ICO, CUR, TIFF and SVG\n"
    "files.\n"
    "\n"
    "Every pixel whose red, green and blue each lie within the tolerance of the FROM colour\n"
    "becomes exactly the TO colour. Each file keeps its format: .bmp and .dib files are\n"
    "written as 24-bit BMP, .png files as PNG without loss (transparency, 16-bit samples\n"
    "and palettes kept; transparent pixels are never changed), .gif files recoloured in\n"
    "their colour tables (every frame; everything else kept byte for byte), .webp files as\n"
    "WebP (lossless ones exactly, lossy ones at the quality; animations and metadata kept),\n"
    ".svg files recoloured in their text (each colour value of fill, stroke, stop-color,\n"
    "flood-color, lighting-color and color, in attributes, styles and sheets, that changes is\n"
    "written as #rrggbb or #rrggbbaa; every other byte kept; never drawn, nothing fetched),\n"
    "everything else is taken as JPEG and re-encoded (at quality 90 unless --quality says\n"
    "otherwise). .ico and .cur files have every image recoloured in its own coding (bitmap\n"
    "images in place, pixels under their masks never changed; PNG images as PNG; hot\n"
    "spots, order and unchanged images kept byte for byte). .tif and .tiff files are\n"
    "written as TIFF, every page with its layout,\n"
    "compression, predictor, strips or tiles and tags (JPEG-compressed pages at the\n"
    "quality; CMYK and L*a*b* files are refused).\n"
    "\n"
    "--from and --to may be given several times: the n-th --from pairs with the n-th --to.\n"
    "Each pixel is compared with the pairs in the order given and takes the TO colour of the\n"
    "first one it matches; it is not compared again with later pairs, so the pairs act at\n"
    "once: red to blue and blue to red exchange the two. Up to 256 pairs.\n"
    "\n"
    "  --from COLOUR      the colour to replace, as R,G,B (0-255 each) or #RRGGBB\n"
    "  --to COLOUR        the colour to put in its place, in the same forms, or\n"
    "                     'transparent' (or 'none'): matched pixels keep their colour and\n"
    "                     become fully transparent. PNG, GIF and WebP files take it (a PNG\n"
    "                     without alpha gets a transparent key colour when one colour is\n"
    "                     matched, an alpha channel otherwise; a palette keeps its\n"
    "                     indices; a GIF frame in which several colours turn transparent\n"
    "                     is coded anew; an ICO or CUR bitmap image without alpha gets its\n"
    "                     mask bits set; a TIFF page gains an alpha channel, a JPEG-\n"
    "                     compressed one turns to Deflate); JPEG and BMP files cannot be\n"
    "                     transparent: they fail, nothing is written for them\n"
    "  --flatten COLOUR   fill transparency with COLOUR first: every pixel that is not\n"
    "                     fully opaque becomes its colour laid over COLOUR, fully opaque,\n"
    "                     and the file drops its alpha channel, key colour or palette\n"
    "                     transparency. The pairs then work on the result; without\n"
    "                     --from and --to the fill is all a run does. JPEG and BMP files\n"
    "                     have no transparency and are written as without it; SVG files\n"
    "                     are written without the fill (with a warning)\n"
    "  --tolerance T      how near a colour must lie to FROM to match (default 0), one\n"
    "                     tolerance for every pair, in the unit of the metric:\n"
    "  --metric M         box (the default): red, green and blue each differ by at most T,\n"
    "                     0-255; fuzz: T is a percentage 0-100 ('10' or '10%') of the\n"
    "                     root mean square difference of the three, weighed by opacity\n"
    "                     (10% = RMS difference of at most 25.5); oklab: colours that look\n"
    "                     alike, T the OKLab distance x 100 (2 is barely seen, 5-8 suits\n"
    "                     JPEG noise)\n"
    "  --except           every colour that does not match FROM becomes TO instead (one\n"
    "                     pair only); transparent pixels are still left alone\n"
    "  --soft-edges       recolour the anti-aliased rim of each matched shape as well: a\n"
    "                     pixel next to a matched one, taken for a mix of FROM and the\n"
    "                     colour behind it (found within 3 pixels), becomes the same mix of\n"
    "                     TO, so no fringe of the old colour is left. Pixels farther from\n"
    "                     a match never change; opacity is kept, except that with a TO\n"
    "                     that is transparent the rim fades by FROM's share instead.\n"
    "                     GIF files keep their pixels and are written without it (with\n"
    "                     a warning); so are SVG files, which have none\n"
    "  --overwrite        write over each file instead of beside it as edited_NAME\n"
    "  --keep-going       report a failing file and carry on with the others\n"
    "  --skip-unmatched   leave a file in which no pixel matches any pair as it is: write\n"
    "                     nothing for it (no edited_ copy, no re-encoding); with\n"
    "                     --flatten, a file with a pixel not fully opaque is written\n"
    "  --quality Q        the quality JPEG and lossy WebP files are written at, 1-100\n"
    "                     (default 90); JPEG-compressed TIFF pages too\n"
    "  --keep-untouched-blocks\n"
    "                     write a JPEG file by changing only its 8x8 blocks under changed\n"
    "                     pixels; every other block stays exactly as it was, in the source's\n"
    "                     own quality and coding (not at --quality). 1.4 to 4 times\n"
    "                     slower; colour at the edge of a change blends a little more with\n"
    "                     its neighbours where the file stores colour at half resolution.\n"
    "                     CMYK files and gray files given colour are encoded whole at the\n"
    "                     quality given (--quality, default 90), with a warning\n"
    "  --jobs N           pictures worked on at once (default: one per processor core)\n"
    "  --files-from LIST  read more names from the file LIST ('-': standard input), one a\n"
    "                     line, after those given as arguments; a name from the list is a\n"
    "                     path as it stands, never an option. An empty line is an error\n"
    "  -0, --null         names in the list end with a NUL byte, as find -print0 and\n"
    "                     xargs -0 have them (names may then hold new lines)\n"
    "  --shard K/N        process only the K-th of every N names (positions K, K+N, ...,\n"
    "                     counted from 0 over the arguments and the list): N runs with\n"
    "                     K = 0 .. N-1 process every file exactly once between them\n"
    "  --output-dir DIR   write every output into the existing folder DIR under its\n"
    "                     source's own name (no edited_ prefix). A name already there is\n"
    "                     replaced only with --overwrite, a source in DIR included; two\n"
    "                     files of one run with the same name: the later one fails\n"
    "  --progress         show the progress bar on standard error even when it is not a\n"
    "                     terminal\n"
    "  --no-progress      never show it (shown by default on a terminal, for 2 files or more)\n"
    "  --verbose          name each file written, and each file left as it is\n"
    "  -h, --help         show this text and exit\n"
    "  -V, --version      show the version and exit\n"
    "  --                 end of the options: every argument after it is a file,\n"
    "                     even one whose name starts with '-'\n"
    "\n"
    "Files are processed in the order given. Without --keep-going the first failure stops the\n"
    "run: files before it stay written, files after it are not touched. A file read although\n"
    "it is cut short or damaged is written all the same, with a warning. When a file failed or\n"
    "was left as it is, a last line on standard error counts the files written, unchanged and\n"
    "failed.\n"
    "SIGINT (Ctrl-C), SIGTERM and SIGHUP stop the run after the file in hand, as does an\n"
    "error writing the output; no temporary file is left behind.\n"
    "Exit status: 0 all written, 1 a file failed (or the output or the run itself did),\n"
    "2 the command line, the list or the output folder was wrong (nothing was read or\n"
    "written), 128 + N stopped by signal N.\n";

std::optional<unsigned> ParseNumber(std::string_view text, unsigned max) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// A number of at most `max` written with digits and at most one decimal point ("10", "2.5").
std::optional<double> ParseDecimal(std::string_view text, double max) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0) || value > max) return std::nullopt;
    if (text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;  // no sign, no exponent
    return value;
}

std::optional<unsigned> ParseHexByte(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ColorRGB> ParseColor(const std::string& text) {
    if (!text.empty() && text[0] == '#') {
        if (text.size() != 7) return std::nullopt;
        const std::string_view hex(text);
        const auto r = ParseHexByte(hex.substr(1, 2)), g = ParseHexByte(hex.substr(3, 2)),
                   b = ParseHexByte(hex.substr(5, 2));
        if (!r || !g || !b) return std::nullopt;
        return ColorRGB{std::uint8_t(*r), std::uint8_t(*g), std::uint8_t(*b)};
    }
    std::string_view rest(text);
    unsigned parts[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = rest.find(',');
        if ((comma == std::string_view::npos) != (i == 2)) return std::nullopt;
        const auto value = ParseNumber(rest.substr(0, comma), 255);
        if (!value) return std::nullopt;
        parts[i] = *value;
        if (comma != std::string_view::npos) rest.remove_prefix(comma + 1);
    }
    return ColorRGB{std::uint8_t(parts[0]), std::uint8_t(parts[1]), std::uint8_t(parts[2])};
}

ParsedArguments ParseArguments(const std::vector<std::string>& args) {
    ParsedArguments parsed;
    BatchCommand& command = parsed.Command;
    std::vector<ColorRGB> froms;
    std::vector<std::optional<ColorRGB>> tos;  // the n-th of each make the n-th pair; none: transparent
    int tolerances = 0;                         // how many times --tolerance was given
    std::optional<std::string> toleranceText;   // read once the measure is known
    bool optionsEnded = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            command.Files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Options that take a value accept "--name VALUE" and "--name=VALUE".
        std::string name = arg, value;
        bool inlineValue = false;
        if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        const auto takeValue = [&]() -> const std::string& {
            if (inlineValue) return value;
            if (i + 1 >= args.size()) throw UsageError{"option '" + name + "' needs a value"};
            return args[++i];
        };
        const auto flag = [&](bool& target) {
            if (inlineValue) throw UsageError{"option '" + name + "' takes no value"};
            target = true;
        };

        if (name == "--help" || name == "-h") {
            parsed.What = ParsedArguments::Action::Help;
            return parsed;
        } else if (name == "--version" || name == "-V") {
            parsed.What = ParsedArguments::Action::Version;
            return parsed;
        } else if (name == "--from" || name == "--to" || name == "--flatten") {
            const std::string& text = takeValue();
            if (name == "--to" && (text == "transparent" || text == "none")) {
                tos.push_back(std::nullopt);
                continue;
            }
            if (name == "--flatten" && command.Settings.Fill)
                throw UsageError{"--flatten given twice; give one colour to fill transparency with"};
            const auto color = ParseColor(text);
            if (!color)
                throw UsageError{"invalid colour '" + text + "' for " + name + " (expected R,G,B with each 0-255, or #RRGGBB" +
                                 (name == "--to" ? ", or transparent" : "") + ")"};
            if (name == "--from") froms.push_back(*color);
            else if (name == "--to") tos.push_back(*color);
            else command.Settings.Fill = *color;
        } else if (name == "--tolerance") {
            toleranceText = takeValue();
            ++tolerances;
        } else if (name == "--metric") {
            const std::string& text = takeValue();
            if (text == "box") command.Settings.Measure = MatchMeasure::Box;
            else if (text == "fuzz") command.Settings.Measure = MatchMeasure::Fuzz;
            else if (text == "oklab") command.Settings.Measure = MatchMeasure::Oklab;
            else throw UsageError{"invalid metric '" + text + "' (expected box, fuzz or oklab)"};
        } else if (name == "--except") {
            flag(command.Settings.Except);
        } else if (name == "--quality") {
            const std::string& text = takeValue();
            const auto quality = ParseNumber(text, 100);
            if (!quality || *quality == 0) throw UsageError{"invalid quality '" + text + "' (expected 1-100)"};
            command.Quality = int(*quality);
        } else if (name == "--jobs") {
            const std::string& text = takeValue();
            const auto jobs = ParseNumber(text, 1024);
            if (!jobs || *jobs == 0) throw UsageError{"invalid number of jobs '" + text + "' (expected 1-1024)"};
            command.Jobs = *jobs;
        } else if (name == "--overwrite") {
            flag(command.Settings.Overwrite);
        } else if (name == "--soft-edges") {
            flag(command.Settings.SoftEdges);
        } else if (name == "--keep-untouched-blocks") {
            flag(command.KeepUntouchedBlocks);
        } else if (name == "--keep-going") {
            flag(command.KeepGoing);
        } else if (name == "--skip-unmatched") {
            flag(command.SkipUnmatched);
        } else if (name == "--verbose") {
            flag(command.Verbose);
        } else if (name == "--files-from") {
            const std::string& text = takeValue();
            if (text.empty()) throw UsageError{"option '--files-from' needs a file name ('-' for standard input)"};
            command.FilesFrom = text;
        } else if (name == "-0" || name == "--null") {
            flag(command.NullSeparated);
        } else if (name == "--shard") {
            const std::string& text = takeValue();
            const std::size_t slash = text.find('/');
            const auto index = ParseNumber(std::string_view(text).substr(0, slash), 0xFFFFFFFEu);
            const auto count = slash == std::string::npos
                                   ? std::nullopt
                                   : ParseNumber(std::string_view(text).substr(slash + 1), 0xFFFFFFFFu);
            if (!index || !count || *index >= *count)
                throw UsageError{"invalid shard '" + text + "' (expected K/N with 0 <= K < N, such as 0/4)"};
            command.ShardIndex = *index;
            command.ShardCount = *count;
        } else if (name == "--output-dir") {
            const std::string& text = takeValue();
            if (text.empty()) throw UsageError{"option '--output-dir' needs a folder"};
            command.OutputDir = text;
        } else if (name == "--progress" || name == "--no-progress") {
            bool given = false;
            flag(given);
            command.ProgressBar = name == "--progress" ? BatchCommand::Progress::Always : BatchCommand::Progress::Never;
        } else {
            throw UsageError{"unknown option '" + arg + "'"};
        }
    }
    if (toleranceText) {
        const std::string& text = *toleranceText;
        switch (command.Settings.Measure) {
            case MatchMeasure::Box: {
                const auto tolerance = ParseNumber(text, 255);
                if (!tolerance) throw UsageError{"invalid tolerance '" + text + "' (expected a whole number 0-255)"};
                command.Settings.Tolerance = std::uint8_t(*tolerance);
                break;
            }
            case MatchMeasure::Fuzz: {
                const std::string_view number =
                    !text.empty() && text.back() == '%' ? std::string_view(text).substr(0, text.size() - 1) : std::string_view(text);
                const auto percent = ParseDecimal(number, 100);
                if (!percent) throw UsageError{"invalid tolerance '" + text + "' for --metric fuzz (expected a percentage 0-100, such as 10 or 10%)"};
                command.Settings.MeasureTolerance = *percent;
                break;
            }
            case MatchMeasure::Oklab: {
                const auto distance = ParseDecimal(text, 100);
                if (!distance) throw UsageError{"invalid tolerance '" + text + "' for --metric oklab (expected a distance 0-100, such as 2 or 5.5)"};
                command.Settings.MeasureTolerance = *distance;
                break;
            }
        }
    }
    // Filling transparency is a run of its own; without it a run needs a pair.
    const bool fillOnly = command.Settings.Fill && froms.empty() && tos.empty();
    if (froms.empty() && !fillOnly) throw UsageError{"missing --from COLOUR"};
    if (tos.empty() && !fillOnly) throw UsageError{"missing --to COLOUR"};
    if (froms.size() != tos.size())
        throw UsageError{std::to_string(froms.size()) + " --from " + (froms.size() == 1 ? "colour" : "colours") +
                         " but " + std::to_string(tos.size()) + " --to " + (tos.size() == 1 ? "colour" : "colours") +
                         " (each --from pairs with the --to in the same place)"};
    if (froms.size() > kMaxColorPairs)
        throw UsageError{std::to_string(froms.size()) + " colour pairs, more than the " +
                         std::to_string(kMaxColorPairs) + " one run can take"};
    // One tolerance for all pairs: given again between pairs it would look as if it were each pair's own.
    if (froms.size() > 1 && tolerances > 1)
        throw UsageError{"--tolerance given " + std::to_string(tolerances) +
                         " times; with several pairs give it once: it applies to every pair"};
    if (command.Settings.Except && froms.size() != 1)
        throw UsageError{froms.empty() ? std::string("--except needs one --from and --to pair")
                                       : "--except takes exactly one pair, not " + std::to_string(froms.size()) +
                                             ": every colour but the one FROM becomes its TO"};
    if (fillOnly) {
        command.Settings.Replaces = false;
    } else {
        const auto pair = [&](std::size_t k) {
            return ColorPair{froms[k], tos[k].value_or(ColorRGB{}), !tos[k].has_value()};
        };
        command.Settings.From = froms[0];
        command.Settings.To = pair(0).To;
        command.Settings.ToTransparent = pair(0).ToTransparent;
        for (std::size_t k = 1; k < froms.size(); ++k) command.Settings.MorePairs.push_back(pair(k));
    }
    if (command.NullSeparated && !command.FilesFrom)
        throw UsageError{"-0 (--null) needs --files-from: it says how the list ends its names"};
    if (command.Files.empty() && !command.FilesFrom) throw UsageError{"no files given"};
    return parsed;
}

namespace {

// Raised by SIGINT, SIGTERM and SIGHUP, and by a failed write of the output: the run stops after
// the file in hand. Storing to it takes no lock, so a signal handler may do it.
std::atomic<bool> stopRun{false};
// The first of those signals that came, or 0.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int signal) {
    int none = 0;
    stopSignal.compare_exchange_strong(none, signal);  // a second signal changes nothing
    stopRun.store(true);
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

// How long a write interrupted by a stop signal waits for its reader before it is given up.
constexpr int kStuckWriteMs = 1000;

// Writes all of `text` to `fd`: 0, or the system's reason why it could not. A write that a stop
// signal interrupts goes on only if the reader takes more within a second: one that stopped
// reading without closing (a stalled pipe, a suspended terminal) cannot keep the process alive
// once it was told to end. Such a write fails with ETIMEDOUT.
int WriteAllTo(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            if (stopSignal.load() == 0) continue;
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, kStuckWriteMs) > 0) continue;
            return ETIMEDOUT;
        }
        if (n < 0) return errno;
        if (n == 0) return EIO;
        text.remove_prefix(std::size_t(n));
    }
    return 0;
}

int WriteOut(std::string_view text) { return WriteAllTo(STDOUT_FILENO, text); }

// Standard error stops taking anything once a write to it was given up.
std::atomic<bool> errorOutputStuck{false};

// Writes `text` to standard error as it stands (the caller escapes what comes from outside).
void Tell(std::string_view text) {
    if (errorOutputStuck.load()) return;
    if (WriteAllTo(STDERR_FILENO, text) == ETIMEDOUT) errorOutputStuck.store(true);
}

// Tells on standard error that standard output could not be written; the exit status is then 1.
int OutputFailed(int err) {
    Tell("vantrel-batch: write error: " + SystemErrorText(err) + "\n");
    return 1;
}

// "1,234": a count with its thousands marked.
std::string Counted(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3;) {
        at -= 3;
        digits.insert(at, ",");
    }
    return digits;
}

// "3:21", or "1:02:03" from an hour on.
std::string Clock(std::uint64_t seconds) {
    const auto two = [](std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    if (seconds < 3600) return std::to_string(seconds / 60) + ":" + two(seconds % 60);
    return std::to_string(seconds / 3600) + ":" + two(seconds / 60 % 60) + ":" + two(seconds % 60);
}

// The names of a run, those of the arguments and of the list together, packed end to end in
// blocks of 1 MiB, each name ending with a NUL byte (which no path holds): a long list costs its
// own bytes and a pointer a name, without the slack of one block grown by doubling.
class NameList {
public:
    void Add(std::string_view name) {
        if (blocks_.empty() || kBlock - used_ < name.size() + 1) {
            blocks_.push_back(std::make_unique<char[]>(std::max(kBlock, name.size() + 1)));
            used_ = 0;
        }
        char* at = blocks_.back().get() + used_;
        std::copy(name.begin(), name.end(), at);
        at[name.size()] = '\0';
        used_ += name.size() + 1;
        starts_.push_back(at);
    }
    std::size_t Size() const { return starts_.size(); }
    const char* operator[](std::size_t i) const { return starts_[i]; }

private:
    static constexpr std::size_t kBlock = std::size_t(1) << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;  // of the last block
    std::vector<const char*> starts_;
};

// Gathers the names a run processes, keeping the shard's share of them, counted over every name
// given in order: the arguments first, then the list.
class NameIntake {
public:
    NameIntake(const BatchCommand& command, NameList& names) : command_(command), names_(names) {}
    void Offer(std::string_view name) {
        if (position_++ % command_.ShardCount == command_.ShardIndex) names_.Add(name);
    }

private:
    const BatchCommand& command_;
    NameList& names_;
    std::uint64_t position_ = 0;
};

// Why a list could not be taken: told in full, and the run ends before anything is read.
struct ListError {
    std::string Message;
};

// Reads the names of the list `command.FilesFrom` ("-": standard input) into `intake`. A name is
// taken as it stands, every byte but its ending: it is a path, never an option.
void ReadNameList(const BatchCommand& command, NameIntake& intake) {
    const std::string& list = *command.FilesFrom;
    const bool fromInput = list == "-";
    const std::string shown = fromInput ? std::string("standard input") : "\"" + PrintableText(list) + "\"";
    UniqueFd opened;
    if (!fromInput) {
        opened = UniqueFd(::open(list.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!opened.Valid()) throw ListError{"cannot read the list " + shown + ": " + SystemErrorText(errno)};
    }
    const int fd = fromInput ? STDIN_FILENO : opened.Get();
    const char end = command.NullSeparated ? '\0' : '\n';
    const std::string where = fromInput ? std::string("standard input") : PrintableText(list);
    std::string name;           // the name being read
    std::uint64_t number = 1;   // its line (or with NUL endings, its place) in the list
    std::vector<char> block(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR && stopSignal.load() == 0) continue;
        if (n < 0) throw ListError{"cannot read the list " + shown + ": " + SystemErrorText(errno)};
        if (n == 0) break;
        for (std::string_view rest(block.data(), std::size_t(n)); !rest.empty();) {
            const std::size_t cut = rest.find(end);
            name.append(rest.substr(0, cut));
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
            if (name.empty())
                throw ListError{where + ":" + std::to_string(number) + ": " +
                                (command.NullSeparated ? "empty name (two NUL bytes in a row)" : "empty line") +
                                "; every entry of the list must name a file"};
            if (name.find('\0') != std::string::npos)
                throw ListError{where + ":" + std::to_string(number) +
                                ": a NUL byte inside a line; a list of names ending with NUL needs -0"};
            intake.Offer(name);
            name.clear();
            ++number;
        }
    }
    if (name.empty()) return;  // the last name had its ending too
    if (name.find('\0') != std::string::npos)
        throw ListError{where + ":" + std::to_string(number) +
                        ": a NUL byte inside a line; a list of names ending with NUL needs -0"};
    intake.Offer(name);
}

// The file name an output takes in the output folder.
std::string_view OutputNameOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// With an output folder, the names whose output would land on the output of an earlier name of
// the same run: for each, by place in the list, the place of the first name of that output. The
// names are sorted by place, 4 bytes a name while this works.
std::vector<std::pair<std::size_t, std::size_t>> SameOutputs(const NameList& names) {
    std::vector<std::uint32_t> order(names.Size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = std::uint32_t(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return OutputNameOf(names[a]) < OutputNameOf(names[b]);
    });
    std::vector<std::pair<std::size_t, std::size_t>> later;
    for (std::size_t k = 0; k < order.size();) {
        std::size_t j = k + 1;
        for (; j < order.size() && OutputNameOf(names[order[j]]) == OutputNameOf(names[order[k]]); ++j)
            later.emplace_back(order[j], order[k]);
        k = j;
    }
    std::sort(later.begin(), later.end());
    return later;
}

// The progress bar kept up to date on standard error:
// "[=======>            ] 1,234 / 200,000 files, 12 failed, 3:21 left". It is drawn at most ten
// times a second, and the time left comes from the bytes of the files done against those of all.
class ProgressBar {
public:
    ProgressBar(bool shown, std::size_t files, std::uint64_t bytes)
        : shown_(shown), files_(files), bytes_(bytes), start_(std::chrono::steady_clock::now()) {}
    ~ProgressBar() { Clear(); }
    bool Shown() const { return shown_; }

    // `done` files are done, `failed` of them failed, `doneBytes` of their bytes.
    void Show(std::size_t done, std::size_t failed, std::uint64_t doneBytes) {
        if (!shown_) return;
        const auto now = std::chrono::steady_clock::now();
        if (drawn_ && now - lastDrawn_ < kEvery) return;
        lastDrawn_ = now;
        drawn_ = true;
        const double part = bytes_ > 0 ? double(std::min(doneBytes, bytes_)) / double(bytes_)
                                       : double(done) / double(std::max<std::size_t>(files_, 1));
        const auto filled = std::size_t(part * kWidth);
        std::string bar = "\r\033[K[" + std::string(filled, '=');
        if (filled < kWidth) bar += ">" + std::string(kWidth - filled - 1, ' ');
        bar += "] " + Counted(done) + " / " + Counted(files_) + " files";
        if (failed > 0) bar += ", " + Counted(failed) + " failed";
        const double seconds = std::chrono::duration<double>(now - start_).count();
        if (doneBytes > 0 && bytes_ > doneBytes && seconds >= 1)
            bar += ", " + Clock(std::uint64_t(seconds * double(bytes_ - doneBytes) / double(doneBytes) + 0.5)) +
                   " left";
        Tell(bar);
        dirty_ = true;
    }
    void Clear() {
        if (!dirty_) return;
        Tell("\r\033[K");
        dirty_ = false;
    }

private:
    static constexpr std::size_t kWidth = 20;
    static constexpr std::chrono::milliseconds kEvery{100};
    bool shown_;
    std::size_t files_;
    std::uint64_t bytes_;
    std::chrono::steady_clock::time_point start_, lastDrawn_;
    bool drawn_ = false;
    bool dirty_ = false;
};

// Where a run that was stopped ended: "stopped after 3 of 10 files, before p3.bmp".
std::string WhereItStopped(const NameList& names, std::size_t done, bool filesLeft) {
    const std::size_t total = names.Size();
    if (!filesLeft || done >= total) return "stopped after all " + std::to_string(total) + " files";
    return "stopped after " + std::to_string(done) + " of " + std::to_string(total) + " files, before " +
           PrintableText(std::string(names[done]));
}

// Names handed to one engine run at a time: the engine keeps a few hundred bytes for each name
// it is given, so a long list goes through it in parts of this many.
constexpr std::size_t kNamesAtOnce = 1024;

}  // namespace

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Not restarted: a write that waits for a reader returns, so that the command can end (the
    // run's workers never take these signals; its own reads and writes go on after one).
    action.sa_flags = 0;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the caller has the command ignore (nohup, a background job) stays ignored.
        struct sigaction before {};
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
    // A reader that goes away (`vantrel-batch --verbose ... | head -2`) shows as a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    // A file larger than the limit set for the process (ulimit -f) fails to be written, with its
    // reason, instead of ending the process and leaving its temporary file behind.
    std::signal(SIGXFSZ, SIG_IGN);
}

int RunBatchCommand(const std::vector<std::string>& args) {
    ParsedArguments parsed;
    try {
        parsed = ParseArguments(args);
    } catch (const UsageError& error) {
        Tell("vantrel-batch: " + PrintableText(error.Message) + "\nTry 'vantrel-batch --help' for more information.\n");
        return 2;
    }
    if (parsed.What == ParsedArguments::Action::Help) {
        const int err = WriteOut(kUsage);
        return err ? OutputFailed(err) : 0;
    }
    if (parsed.What == ParsedArguments::Action::Version) {
        const int err = WriteOut(std::string("vantrel-batch ") + VANTREL_VERSION + "\n");
        return err ? OutputFailed(err) : 0;
    }

    const BatchCommand& command = parsed.Command;
    // Everything that can be wrong before the first file is read is found here: the list and the
    // output folder. The whole list is read first, so that it is known to be sound and its
    // length is known.
    NameList names;
    try {
        NameIntake intake(command, names);
        for (const std::string& file : command.Files) intake.Offer(file);
        if (command.FilesFrom) ReadNameList(command, intake);
        if (!command.OutputDir.empty()) {
            const std::string shown = "output folder \"" + PrintableText(command.OutputDir) + "\": ";
            struct stat folder;
            if (::stat(command.OutputDir.c_str(), &folder) != 0) throw ListError{shown + SystemErrorText(errno)};
            if (!S_ISDIR(folder.st_mode)) throw ListError{shown + SystemErrorText(ENOTDIR)};
        }
    } catch (const ListError& error) {
        if (stopSignal.load() == 0) {
            Tell("vantrel-batch: " + error.Message + "\n");
            return 2;
        }
    } catch (const std::bad_alloc&) {
        Tell("vantrel-batch: reading the list: " + SystemErrorText(ENOMEM) + "\n");
        return 2;
    }
    if (const int signal = stopSignal.load()) {
        Tell(std::string("vantrel-batch: interrupted by ") + SignalName(signal) + " while reading the list\n");
        return 128 + signal;
    }
    if (names.Size() == 0) return 0;  // an empty list, or a shard with no name of it

    const std::vector<std::pair<std::size_t, std::size_t>> sameOutputs =
        command.OutputDir.empty() ? std::vector<std::pair<std::size_t, std::size_t>>{} : SameOutputs(names);

    const bool barShown = command.ProgressBar == BatchCommand::Progress::Always ||
                          (command.ProgressBar == BatchCommand::Progress::OnTerminal && names.Size() > 1 &&
                           ::isatty(STDERR_FILENO));
    // The sizes the time left is reckoned from, when the bar is shown: a name that cannot be
    // looked at counts nothing.
    std::vector<std::uint64_t> sizes;
    std::uint64_t allBytes = 0;
    if (barShown) {
        sizes.resize(names.Size());
        for (std::size_t i = 0; i < names.Size(); ++i) {
            struct stat st;
            if (::stat(names[i], &st) == 0 && S_ISREG(st.st_mode))
                sizes[i] = std::uint64_t(st.st_size);
            allBytes += sizes[i];
        }
    }
    ProgressBar progress(barShown, names.Size(), allBytes);

    std::size_t done = 0;         // files done, in list order
    std::size_t offset = 0;       // where in `names` the engine's run in hand starts
    std::uint64_t doneBytes = 0;  // their bytes, when the bar is shown
    BatchResult counts;           // over the whole list
    bool fileFailed = false;  // a file's failure has been told
    int outputError = 0;      // why standard output could not be written

    const auto finished = [&](std::size_t index) {
        ++done;
        if (barShown) doneBytes += sizes[offset + index];
        progress.Show(done, counts.Failed, doneBytes);
    };
    const auto tellFailure = [&](const std::string& path, const std::string& message) {
        progress.Clear();
        fileFailed = true;
        // The message names the file too: all of it is shown escaped.
        Tell("vantrel-batch: " + PrintableText(path) + ": " + PrintableText(message) + "\n");
    };

    BatchOptions options;
    options.Jobs = command.Jobs;
    options.Encode.Quality = command.Quality;
    options.Encode.KeepUntouchedJpegBlocks = command.KeepUntouchedBlocks;
    options.KeepGoing = command.KeepGoing;
    options.SkipUnmatched = command.SkipUnmatched;
    options.OutputFolder = command.OutputDir;
    options.Cancel = &stopRun;
    options.OnFailure = [&](std::size_t index, const std::string& path, const Error& error) {
        ++counts.Failed;
        // The library's own explanation, when there is one, follows the bare message.
        std::string message = error.what();
        if (!error.Detail().empty()) message += " (" + error.Detail() + ")";
        tellFailure(path, message);
        finished(index);
    };
    options.OnWarning = [&](std::size_t, const std::string& path, const std::string& warning) {
        progress.Clear();
        Tell("vantrel-batch: warning: " + PrintableText(path) + ": " + PrintableText(warning) + "\n");
    };
    options.OnSkipped = [&](std::size_t index, const std::string& path) {
        ++counts.Skipped;
        if (command.Verbose && outputError == 0) {
            progress.Clear();
            if (const int err = WriteOut(PrintableText(path) + ": no " + std::string(CountedOne(PictureKindOf(path))) +
                                         " matches; not written\n"); err != 0) {
                outputError = err;
                stopRun.store(true);
            }
        }
        finished(index);
    };
    options.OnWritten = [&](std::size_t index, const std::string& output) {
        ++counts.Written;
        if (command.Verbose && outputError == 0) {
            progress.Clear();
            if (const int err = WriteOut(PrintableText(output) + "\n"); err != 0) {
                outputError = err;
                stopRun.store(true);  // the run ends as when interrupted
            }
        }
        finished(index);
    };

    // How the run ended, when it was stopped: told on one line, after the progress bar is gone.
    const auto stopped = [&](bool filesLeft) -> std::optional<int> {
        progress.Clear();
        if (const int signal = stopSignal.load()) {
            Tell(std::string("vantrel-batch: interrupted by ") + SignalName(signal) + "; " +
                 WhereItStopped(names, done, filesLeft) + "\n");
            return 128 + signal;
        }
        if (outputError != 0) {
            Tell("vantrel-batch: write error: " + SystemErrorText(outputError) + "; " +
                 WhereItStopped(names, done, filesLeft) + "\n");
            return 1;
        }
        return std::nullopt;
    };
    // The last line of a run in which a file failed or was left as it is: what became of them all.
    const auto summary = [&] {
        if (counts.Failed == 0 && counts.Skipped == 0) return;
        std::string line = "vantrel-batch: " + Counted(counts.Written) + " written, " + Counted(counts.Skipped) +
                           " unchanged (no pixel matched), " + Counted(counts.Failed) + " failed";
        if (done < names.Size()) line += ", " + Counted(names.Size() - done) + " not reached";
        Tell(line + "\n");
    };

    progress.Show(0, 0, 0);
    auto sameOutput = sameOutputs.begin();
    try {
        bool cancelled = false;
        while (offset < names.Size() && !cancelled) {
            if (sameOutput != sameOutputs.end() && sameOutput->first == offset) {
                // A later file of the same name would replace this run's own output: it fails
                // at its turn, as a file that cannot be written.
                const std::string path(names[offset]);
                ++counts.Failed;
                tellFailure(path, "not written: " + OutputPathIn(command.OutputDir, path) +
                                      " is already the output of " + std::string(names[sameOutput->second]) +
                                      " in this run");
                finished(0);
                ++sameOutput;
                ++offset;
                if (!command.KeepGoing) break;
                cancelled = stopRun.load();
                continue;
            }
            std::size_t end = std::min(names.Size(), offset + kNamesAtOnce);
            if (sameOutput != sameOutputs.end()) end = std::min(end, sameOutput->first);
            FileList part;
            part.reserve(end - offset);
            for (std::size_t i = offset; i < end; ++i) part.emplace_back(names[i]);
            cancelled = RunBatch(part, [&] { return command.Settings; }, options).Cancelled;
            offset = end;
        }
        if (const auto status = stopped(cancelled)) return *status;
        progress.Clear();
        summary();
        return counts.Failed == 0 ? 0 : 1;
    } catch (const Error& error) {
        if (const auto status = stopped(false)) return *status;
        progress.Clear();
        // A failure of the run itself rather than of a file has not been told yet.
        if (!fileFailed) Tell("vantrel-batch: " + PrintableText(error.what()) + "\n");
        summary();
        return 1;
    } catch (const std::bad_alloc&) {
        progress.Clear();
        Tell("vantrel-batch: " + SystemErrorText(ENOMEM) + "\n");
        return 1;
    }
}

}  // namespace vantrel::cli
