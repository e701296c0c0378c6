#include <exception>
#include <iostream>

#include "BatchCommand.h"

int main(int argc, char** argv) {
    try {
        return vantrel::cli::RunBatchCommand(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "vantrel-batch: " << vantrel::cli::PrintableText(error.what()) << "\n";
        return 1;
    }
}
