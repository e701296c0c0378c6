#pragma once
// Running vantrel-batch as a person's shell would: its arguments, its folder, what its standard
// input holds, and its standard output and error caught whole (standard error on a
// pseudo-terminal when a test needs one), with the umask asked for.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace vantrel::test {

struct Outcome {
    int Status = -1;
    std::string Out;
    std::string Err;
};

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How the command's streams are connected for one run.
struct Streams {
    std::string Input;             // what standard input holds
    bool ErrorOnTerminal = false;  // standard error on a pseudo-terminal instead of a file
};

// Runs vantrel-batch with `args` in the folder `cwd`, standard input holding `streams.Input`,
// standard output and error caught in files (or standard error on a pseudo-terminal, read whole).
inline Outcome RunCommand(const std::vector<std::string>& args, const TempDir& scratch, const std::filesystem::path& cwd,
                          const Streams& streams = {}, std::optional<mode_t> mask = {}) {
    const std::string in = scratch.File(".stdin"), out = scratch.File(".stdout"), err = scratch.File(".stderr");
    std::ofstream(in, std::ios::binary) << streams.Input;
    int master = -1;
    std::string terminal;
    if (streams.ErrorOnTerminal) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
        terminal = ::ptsname(master);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (mask) ::umask(*mask);
        const int i = ::open(in.c_str(), O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = streams.ErrorOnTerminal ? ::open(terminal.c_str(), O_RDWR | O_NOCTTY)
                                              : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(i, 0);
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
    if (streams.ErrorOnTerminal) {
        // Every writer is gone: the terminal gives what it holds, then fails.
        char buffer[4096];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) outcome.Err.append(buffer, std::size_t(n));
        ::close(master);
    } else {
        outcome.Err = Slurp(err);
    }
    for (const std::string& file : {in, out, err}) std::filesystem::remove(file);
    return outcome;
}

// The same in the test's own folder, with the umask `mask` when given.
inline Outcome RunCommand(const std::vector<std::string>& args, const TempDir& scratch,
                          std::optional<mode_t> mask = {}) {
    return RunCommand(args, scratch, std::filesystem::current_path(), {}, mask);
}

}  // namespace vantrel::test
