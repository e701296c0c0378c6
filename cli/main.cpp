#include "BatchCommand.h"

int main(int argc, char** argv) {
    return vantrel::cli::RunBatchCommand(std::vector<std::string>(argv + 1, argv + argc));
}
