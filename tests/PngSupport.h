#pragma once
// PNG files for the tests: read by libpng, a decoder independent of the engine's, and chunk lists.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::test {

// The folder of the public PNG suite the tests read.
std::filesystem::path PngSuite();

// A PNG file as libpng reads it: every pixel as 16-bit red, green, blue and alpha (8-bit samples
// widened by 257, smaller gray samples to their 8-bit level first, palette entries and tRNS applied).
struct ReferencePng {
    int Width = 0;
    int Height = 0;
    int ColorType = 0;
    int BitDepth = 0;
    bool Interlaced = false;
    std::vector<std::uint16_t> Rgba;  // 4 samples per pixel, top row first
    // What libpng warned of while reading the whole file, its chunks after the image data too
    // (recoverable errors in ancillary chunks count as warnings).
    std::vector<std::string> Warnings;
    const std::uint16_t* At(int x, int y) const { return &Rgba[4 * (std::size_t(y) * std::size_t(Width) + std::size_t(x))]; }
};

// Where two pictures first differ, in words ("pixel (3,1) is ..., reference ..."); empty when
// their sizes and every sample agree.
std::string Difference(const ReferencePng& got, const ReferencePng& want);

// Fails with std::runtime_error carrying libpng's message.
ReferencePng ReadWithLibpng(const std::vector<std::uint8_t>& file);

// A chunk of a PNG file: its type and the whole chunk's bytes (length, type, data, CRC).
struct RawChunk {
    std::string Type;
    std::vector<std::uint8_t> Bytes;
};
std::vector<RawChunk> ChunksOf(const std::vector<std::uint8_t>& file);

// A chunk with a correct CRC.
std::vector<std::uint8_t> MakeChunk(const std::string& type, const std::vector<std::uint8_t>& data);

}  // namespace vantrel::test
