#include "BatchCommand.h"

namespace vantrel::cli {
int RunBatchCommand(const std::vector<std::string>&) { return 2; }
}
