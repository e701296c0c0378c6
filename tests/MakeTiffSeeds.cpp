// Writes small TIFF files of every kind the reader takes into the folder given, to seed the TIFF
// fuzz target: bash scripts/tiff-seeds.sh (fuzz/seeds/tiff).
#include <cstdio>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TiffSupport.h"

using namespace vantrel::tifftest;

namespace {

// Keeps every other field of the shape and sets only its size, to 20 by 12 pixels, so each seed
// file stays small for the fuzzer.
PageShape Small(PageShape s) {
    s.Width = 20;
    s.Height = 12;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the output folder, is accepted; any other count prints the usage line
    // and exits with status 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: vantrel_tiff_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    // One seed file: its base name, to which ".tif" is appended, its pages in order, and the mode
    // string handed unchanged to MakeTiff.
    struct Seed {
        const char* Name;
        std::vector<PageShape> Pages;
        const char* Mode;
    };
    // Fifteen of the seventeen files use mode "w"; only "rgb16-lzw-bigendian" and
    // "palette8-lzw-bigtiff" pass "wb" and "w8". Every entry but "three-pages" holds a single
    // page, and that one puts three pages of different photometrics, depths and compressions in
    // one file.
    const Seed seeds[] = {
        {"gray1-none", {Small(Shape(PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_NONE))}, "w"},
        {"gray1-g3", {Small(Shape(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX3))}, "w"},
        {"gray1-g4", {Small(Shape(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX4))}, "w"},
        {"gray1-rle", {Small(Shape(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTRLE))}, "w"},
        {"gray4-packbits", {Small(Shape(PHOTOMETRIC_MINISBLACK, 4, COMPRESSION_PACKBITS))}, "w"},
        {"gray8-lzw-predictor", {Small(Shape(PHOTOMETRIC_MINISBLACK, 8, COMPRESSION_LZW, 0, PREDICTOR_HORIZONTAL))}, "w"},
        {"gray8-jpeg", {Small(Shape(PHOTOMETRIC_MINISBLACK, 8, COMPRESSION_JPEG))}, "w"},
        {"gray16-deflate", {Small(Shape(PHOTOMETRIC_MINISWHITE, 16, COMPRESSION_ADOBE_DEFLATE))}, "w"},
        {"grayalpha8-lzw", {Small(Shape(PHOTOMETRIC_MINISBLACK, 8, COMPRESSION_LZW, EXTRASAMPLE_ASSOCALPHA))}, "w"},
        {"rgb8-jpeg", {Small(Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_JPEG))}, "w"},
        {"rgb8-tiles-planes", {Small(Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, 0, PREDICTOR_HORIZONTAL, true, PLANARCONFIG_SEPARATE))}, "w"},
        {"rgba8-unassociated-deflate", {Small(Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_ADOBE_DEFLATE, EXTRASAMPLE_UNASSALPHA))}, "w"},
        {"rgba16-associated-tiles", {Small(Shape(PHOTOMETRIC_RGB, 16, COMPRESSION_NONE, EXTRASAMPLE_ASSOCALPHA, PREDICTOR_NONE, true))}, "w"},
        {"rgb16-lzw-bigendian", {Small(Shape(PHOTOMETRIC_RGB, 16, COMPRESSION_LZW, 0, PREDICTOR_HORIZONTAL))}, "wb"},
        {"palette2-packbits", {Small(Shape(PHOTOMETRIC_PALETTE, 2, COMPRESSION_PACKBITS))}, "w"},
        {"palette8-lzw-bigtiff", {Small(Shape(PHOTOMETRIC_PALETTE, 8, COMPRESSION_LZW))}, "w8"},
        {"three-pages",
         {Small(Shape(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW)), Small(Shape(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX4)),
          Small(Shape(PHOTOMETRIC_PALETTE, 4, COMPRESSION_NONE))},
         "w"},
    };
    // Each seed becomes FOLDER/Name.tif, holding the whole byte buffer MakeTiff returns for its
    // pages and mode.
    for (const Seed& seed : seeds) {
        vantrel::test::WriteBytes(folder + "/" + seed.Name + ".tif", MakeTiff(seed.Pages, seed.Mode));
    }
    return 0;
}
