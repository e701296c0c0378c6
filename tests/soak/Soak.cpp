// Soak test: long batches of small files of every kind (BMP, JPEG and PNG), with duplicates and chains of edited_
// copies, run with the parallel batch and checked file for file against a plain one-at-a-time run
// that uses the reference colour pass. Not part of the regular tests; run it by hand:
//   build/tests/vantrel_soak [entries per batch, default 1000] [seed]
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "Batch.h"
#include "EditBitmap.h"
#include "Paths.h"
#include "PictureFile.h"
#include "JpegSupport.h"
#include "GifSupport.h"
#include "PngSupport.h"
#include "Recolor.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

void WriteGrayJpeg(const std::string& path, int width, int height, unsigned seed) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * std::size_t(height));
    std::minstd_rand random(seed);
    for (auto& p : pixels) p = std::uint8_t(random());
    test::WriteBytes(path, test::MakeJpeg(width, height, pixels, {.components = 1, .input = JCS_GRAYSCALE}));
}

// An animation of 1 to 4 frames over the pattern's colours: a global table, local tables on odd
// frames, interlacing and a transparent index by turns.
std::vector<std::uint8_t> SoakGif(int width, int height, unsigned i) {
    const Bitmap24 picture = test::PatternPicture(width, height, i + 1);
    test::GifPlan plan;
    plan.Width = width;
    plan.Height = height;
    plan.Loops = int(i % 3);
    for (int c = 0; c < 16; ++c) plan.GlobalTable.push_back(picture.Pixel(c % width, (c / width) % height));
    for (unsigned f = 0; f <= i % 4; ++f) {
        test::GifFramePlan frame{0, 0, width, height, {}, (i + f) % 2 == 0, (i + f) % 3 == 0 ? int(f) : -1,
                                 int(5 * f), int(f % 4), false, {}};
        if (f % 2 == 1)
            for (int c = 0; c < 16; ++c) frame.LocalTable.push_back(picture.Pixel((c * 3) % width, (c * 5) % height));
        for (int p = 0; p < width * height; ++p) frame.Indices.push_back(std::uint8_t((p * 7 + int(f)) % 16));
        plan.Frames.push_back(std::move(frame));
    }
    return test::MakeGif(plan);
}

// The pictures every batch starts from: the BMP suite's good files, the PNG suite's (but those
// with a time stamp, which is rewritten with the time of writing), and pictures of every kind the
// engine writes, named a0 to aN.
std::vector<std::string> MakeSources(const fs::path& folder) {
    std::vector<std::string> names;
    auto next = [&](const std::string& extension) {
        names.push_back("a" + std::to_string(names.size()) + extension);
        return (folder / names.back()).string();
    };
    const fs::path suite = test::BmpSuite() / "g";
    if (fs::exists(suite))
        for (const auto& entry : fs::directory_iterator(suite)) {
            const std::string copy = next(".bmp");
            fs::copy_file(entry.path(), copy);
            // One read-only file stays, so that failing writes are part of the soak too.
            fs::permissions(copy, names.size() == 1 ? fs::perms(0444) : fs::perms(0644));
        }
    const fs::path pngs = test::PngSuite();
    if (fs::exists(pngs)) {
        std::vector<fs::path> good;
        for (const auto& entry : fs::directory_iterator(pngs)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() == ".png" && name[0] != 'x' && name.rfind("cm", 0) != 0 &&
                name != "PngSuite.png")
                good.push_back(entry.path());
        }
        std::sort(good.begin(), good.end());  // the same names in both folders
        for (const fs::path& path : good) {
            const std::string copy = next(".png");
            fs::copy_file(path, copy);
            fs::permissions(copy, fs::perms(0644));  // the suite may be read-only
        }
    }
    for (unsigned i = 0; i < 12; ++i) {
        const int width = 1 + int(i * 7 % 40), height = 1 + int(i * 5 % 30);
        const Bitmap24 picture = test::PatternPicture(width, height, i + 1);
        PictureTraits traits;
        traits.Bmp.CoreHeader = i % 3 == 1;
        traits.Bmp.TopDown = i % 3 == 2;
        SavePicture(next(i % 2 ? ".BMP" : ".bmp"), picture, traits);
        PictureTraits jpeg;
        jpeg.Kind = PictureKind::Jpeg;
        jpeg.Jpeg.MultiScan = i % 2 == 1;
        SavePicture(next(i % 2 ? ".jpg" : ".jpeg"), picture, jpeg);
        WriteGrayJpeg(next(".JPG"), width, height, i);
        test::WriteBytes(next(i % 2 ? ".GIF" : ".gif"), SoakGif(width, height, i));
    }
    return names;
}

// A list of `count` entries over the sources: repeats of earlier entries and edited_ copies of
// them (which exist by the time they are read when the run writes copies).
std::vector<std::string> MakeList(const std::vector<std::string>& sources, std::size_t count, bool overwrite,
                                  std::mt19937& random) {
    std::vector<std::string> list;
    while (list.size() < count) {
        const unsigned pick = random() % 10;
        if (!list.empty() && pick == 0) {
            list.push_back(list[random() % list.size()]);
        } else if (!list.empty() && pick == 1 && !overwrite) {
            list.push_back(OutputPath(list[random() % list.size()], false));
        } else {
            list.push_back(sources[random() % sources.size()]);
        }
    }
    return list;
}

std::map<std::string, std::vector<std::uint8_t>> Contents(const fs::path& folder) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = test::ReadBytes(entry.path().string());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::size_t(std::stoul(argv[1])) : 1000;
    const unsigned seed = argc > 2 ? unsigned(std::stoul(argv[2])) : 1;
    std::mt19937 random(seed);
    int failures = 0;

    for (const bool overwrite : {false, true}) {
        test::TempDir fast, plain;
        const std::vector<std::string> sources = MakeSources(fast.Path());
        MakeSources(plain.Path());
        const std::vector<std::string> list = MakeList(sources, count, overwrite, random);
        const auto randomColor = [&] {
            return ColorRGB{std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random())};
        };
        RecolorSettings settings{randomColor(), randomColor(), std::uint8_t(40 + random() % 100), overwrite};
        // One round with one pair, the other with several.
        if (overwrite)
            for (int k = 0; k < 4; ++k) settings.MorePairs.push_back({randomColor(), randomColor()});

        // The parallel batch, carrying on past failures.
        FileList files;
        for (const std::string& name : list) files.push_back((fast.Path() / name).string());
        std::vector<std::pair<std::size_t, std::string>> fastFailures;
        BatchOptions options;
        options.Jobs = std::max(2u, std::thread::hardware_concurrency());
        options.KeepGoing = true;
        options.OnFailure = [&](std::size_t i, const std::string&, const Error& e) {
            std::string text = e.what();
            if (auto at = text.find(fast.Path().string()); at != std::string::npos)
                text.replace(at, fast.Path().string().size(), "DIR");
            fastFailures.emplace_back(i, text);
        };
        RunBatch(files, [&] { return settings; }, options);

        // One file at a time with the reference pass.
        std::vector<std::pair<std::size_t, std::string>> plainFailures;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string path = (plain.Path() / list[i]).string();
            try {
                LoadedPicture loaded = LoadPicture(path);
                if (Bitmap24* bitmap = loaded.Picture.AsBitmap())
                    EditBitmapReference(*bitmap, settings);
                else
                    EditPicture(loaded.Picture, settings);
                RecolorMetadata(loaded.Traits, settings);
                SavePicture(OutputPath(path, overwrite), loaded.Picture, loaded.Traits);
            } catch (const Error& e) {
                std::string text = e.what();
                if (auto at = text.find(plain.Path().string()); at != std::string::npos)
                    text.replace(at, plain.Path().string().size(), "DIR");
                plainFailures.emplace_back(i, text);
            }
        }

        const auto a = Contents(fast.Path()), b = Contents(plain.Path());
        std::size_t differing = 0;
        for (const auto& [name, bytes] : b)
            if (!a.count(name) || a.at(name) != bytes) ++differing;
        const bool same = a.size() == b.size() && differing == 0 && fastFailures == plainFailures;
        std::cout << (overwrite ? "overwriting" : "edited_ copies") << ": " << list.size() << " entries, "
                  << plainFailures.size() << " failing as expected, " << b.size() << " files, " << differing
                  << " differing: " << (same ? "same" : "DIFFERENT") << "\n";
        failures += same ? 0 : 1;
    }
    std::cout << (failures ? "soak: FAILED" : "soak: passed") << "\n";
    return failures ? 1 : 0;
}
