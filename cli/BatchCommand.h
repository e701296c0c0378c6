#pragma once
#include <string>
#include <vector>

namespace vantrel::cli {
// Runs `vantrel-batch` with the given arguments (without the program name); returns the exit status.
int RunBatchCommand(const std::vector<std::string>& args);
}
