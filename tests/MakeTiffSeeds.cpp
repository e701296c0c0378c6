// Writes small TIFF files of every kind the reader takes into the folder given, to seed the TIFF
// fuzz target: bash scripts/tiff-seeds.sh (fuzz/seeds/tiff).
#include <cstdio>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TiffSupport.h"

using namespace vantrel::tifftest;

namespace {

PageSpec Small(PageSpec s) {
    s.Width = 20;
    s.Height = 12;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vantrel_tiff_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    struct Seed {
        const char* Name;
        std::vector<PageSpec> Pages;
        const char* Mode;
    };
    const Seed seeds[] = {
        {"gray1-none", {Small(Spec(PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_NONE))}, "w"},
        {"gray1-g3", {Small(Spec(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX3))}, "w"},
        {"gray1-g4", {Small(Spec(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX4))}, "w"},
        {"gray1-rle", {Small(Spec(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTRLE))}, "w"},
        {"gray4-packbits", {Small(Spec(PHOTOMETRIC_MINISBLACK, 4, COMPRESSION_PACKBITS))}, "w"},
        {"gray8-lzw-predictor", {Small(Spec(PHOTOMETRIC_MINISBLACK, 8, COMPRESSION_LZW, 0, PREDICTOR_HORIZONTAL))}, "w"},
        {"gray8-jpeg", {Small(Spec(PHOTOMETRIC_MINISBLACK, 8, COMPRESSION_JPEG))}, "w"},
        {"gray16-deflate", {Small(Spec(PHOTOMETRIC_MINISWHITE, 16, COMPRESSION_ADOBE_DEFLATE))}, "w"},
        {"grayalpha8-lzw", {Small(Spec(PHOTOMETRIC_MINISBLACK, 8, COMPRESSION_LZW, EXTRASAMPLE_ASSOCALPHA))}, "w"},
        {"rgb8-jpeg", {Small(Spec(PHOTOMETRIC_RGB, 8, COMPRESSION_JPEG))}, "w"},
        {"rgb8-tiles-planes", {Small(Spec(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW, 0, PREDICTOR_HORIZONTAL, true, PLANARCONFIG_SEPARATE))}, "w"},
        {"rgba8-unassociated-deflate", {Small(Spec(PHOTOMETRIC_RGB, 8, COMPRESSION_ADOBE_DEFLATE, EXTRASAMPLE_UNASSALPHA))}, "w"},
        {"rgba16-associated-tiles", {Small(Spec(PHOTOMETRIC_RGB, 16, COMPRESSION_NONE, EXTRASAMPLE_ASSOCALPHA, PREDICTOR_NONE, true))}, "w"},
        {"rgb16-lzw-bigendian", {Small(Spec(PHOTOMETRIC_RGB, 16, COMPRESSION_LZW, 0, PREDICTOR_HORIZONTAL))}, "wb"},
        {"palette2-packbits", {Small(Spec(PHOTOMETRIC_PALETTE, 2, COMPRESSION_PACKBITS))}, "w"},
        {"palette8-lzw-bigtiff", {Small(Spec(PHOTOMETRIC_PALETTE, 8, COMPRESSION_LZW))}, "w8"},
        {"three-pages",
         {Small(Spec(PHOTOMETRIC_RGB, 8, COMPRESSION_LZW)), Small(Spec(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX4)),
          Small(Spec(PHOTOMETRIC_PALETTE, 4, COMPRESSION_NONE))},
         "w"},
    };
    for (const Seed& seed : seeds) {
        vantrel::test::WriteBytes(folder + "/" + seed.Name + ".tif", MakeTiff(seed.Pages, seed.Mode));
    }
    return 0;
}
