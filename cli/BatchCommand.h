#pragma once
// The `vantrel-batch` command: recolours picture files from scripts with the engine's batch run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Jpeg.h"
#include "Picture.h"
#include "PrintableText.h"

namespace vantrel::cli {

struct BatchCommand {
    RecolorSettings Settings;
    bool KeepGoing = false;
    bool SkipUnmatched = false;  // write nothing for a file in which no pixel matches
    bool Verbose = false;
    unsigned Jobs = 0;  // 0: one per processor core
    int Quality = kDefaultJpegQuality;  // of the JPEG files written
    bool KeepUntouchedBlocks = false;   // JPEG files: only the blocks under changed pixels recoded
    std::vector<std::string> Files;
    // A list of more names, read after those of the arguments: a file, or "-" for standard input.
    std::optional<std::string> FilesFrom;
    bool NullSeparated = false;  // names in the list end with NUL instead of a new line
    // Of all the names, arguments and list together, only positions ShardIndex, ShardIndex +
    // ShardCount, ... are processed.
    unsigned ShardIndex = 0;
    unsigned ShardCount = 1;
    std::string OutputDir;  // when given, outputs go there under their sources' names
    enum class Progress { OnTerminal, Always, Never } ProgressBar = Progress::OnTerminal;
};

// What the arguments ask for: a batch to run, the usage text, or the version.
struct ParsedArguments {
    enum class Action { Run, Help, Version } What = Action::Run;
    BatchCommand Command;
};

// Parses the arguments (without the program name). Throws UsageError naming the bad value.
ParsedArguments ParseArguments(const std::vector<std::string>& args);

struct UsageError {
    std::string Message;
};

// "R,G,B" with decimal components 0 to 255, or "#RRGGBB"; nothing when the text is neither.
std::optional<ColorRGB> ParseColor(const std::string& text);

using vantrel::PrintableText;  // file names and messages as a terminal may show them

// Runs the command; returns the exit status: 0 success, 1 a file failed (or the output could not
// be written, or the run itself failed), 2 a usage error, 128 + N when stopped by signal N.
int RunBatchCommand(const std::vector<std::string>& args);

// Has SIGINT, SIGTERM and SIGHUP stop the run of RunBatchCommand after the file in hand (a
// second one changes nothing), and SIGPIPE show as a failed write. For the command's own process:
// call it once, before RunBatchCommand.
void InstallStopHandlers();

}  // namespace vantrel::cli
