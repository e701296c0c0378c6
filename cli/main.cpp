#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "BatchCommand.h"

int main(int argc, char** argv) {
    int status = 1;
    try {
        vantrel::cli::InstallStopHandlers();
        status = vantrel::cli::RunBatchCommand(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "vantrel-batch: " << vantrel::cli::PrintableText(error.what()) << "\n";
    }
    // A run that stopped early may leave workers finishing a picture nobody wants (they write
    // nothing); the process ends under them without tearing down what they may still touch.
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
