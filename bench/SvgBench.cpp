// A brand colour changed across an SVG icon set of 1,000 files by a whole run (RunBatch): each
// icon read, its colour values recoloured and the file written as an edited_ copy beside it. The
// per_file_us counter is the run's time over its files; one job and one per processor core.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Batch.h"
#include "Paths.h"

namespace vantrel {
namespace {

constexpr int kIcons = 1000;

// An icon of about 2 KB as drawing programs export them: a sheet, a gradient, groups, paths with
// their coordinates, the brand colour written several ways among other colours.
std::string Icon(int i) {
    const char* brand[] = {"#1565C0", "rgb(21, 101, 192)", "#1565c0", "hsl(212 80% 42%)"};
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- icon " + std::to_string(i) +
                      " -->\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">\n"
                      "<defs><style>.b{fill:" + std::string(brand[i % 4]) + ";stroke:#0D47A1}.m{fill:#9e9e9e}</style>"
                      "<linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"#ffffff\"/>"
                      "<stop offset=\"1\" stop-color=\"" + brand[(i + 1) % 4] + "\"/></linearGradient></defs>\n";
    for (int p = 0; p < 8; ++p) {
        svg += "<g fill=\"" + std::string(p % 2 ? brand[(i + p) % 4] : "none") + "\" stroke=\"#263238\">";
        svg += "<path class=\"" + std::string(p % 3 ? "b" : "m") + "\" d=\"M";
        for (int k = 0; k < 12; ++k)
            svg += std::to_string((i * 7 + p * 3 + k * 5) % 24) + "." + std::to_string(k % 10) + "," +
                   std::to_string((i + p + k * 11) % 24) + (k % 4 == 3 ? "Z M" : " L");
        svg += "12,12z\" style=\"opacity:.9;stroke-width:1.5\"/></g>\n";
    }
    return svg + "</svg>\n";
}

void BM_SvgIconSetBatch(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vantrel-bench-svg";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    FileList files;
    for (int i = 0; i < kIcons; ++i) {
        files.push_back((dir / ("icon" + std::to_string(i) + ".svg")).string());
        std::ofstream(files.back(), std::ios::binary) << Icon(i);
    }
    RecolorSettings settings;
    settings.From = {0x15, 0x65, 0xc0};
    settings.To = {0xe6, 0x51, 0x00};
    settings.Tolerance = 2;
    BatchOptions options;
    options.Jobs = unsigned(state.range(0));
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const std::string& file : files) std::filesystem::remove(OutputPath(file, false));
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const BatchResult result = RunBatch(files, [&] { return settings; }, options);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result.Written != files.size()) state.SkipWithError("not every icon was written");
    }
    state.counters["per_file_us"] = seconds * 1e6 / (double(kIcons) * double(state.iterations()));
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_SvgIconSetBatch)->ArgName("jobs")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace vantrel
