#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "BatchCommand.h"

int main(int argc, char** argv) {
    // glibc hands the free top of a worker's heap back to the system after nearly every file
    // (madvise), and takes it back page by page for the next one: on a batch of small files that
    // costs three times their decoding and encoding. Fixed where its moving thresholds end up
    // after a large picture anyway (32 MiB and twice that), it keeps what a worker freed for the
    // next file; the peak stays the same.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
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
