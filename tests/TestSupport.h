#pragma once
// Helpers the tests share: a scratch folder, files as bytes, small pictures.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Picture.h"

namespace vantrel::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // The path of `name` inside the folder, as a string.
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::vector<std::uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// The folder of the public BMP suite the tests read.
std::filesystem::path BmpSuite();

// A width x height picture whose pixels follow a fixed pattern of the seed.
Bitmap24 PatternPicture(int width, int height, unsigned seed = 1, std::size_t stride = 0, bool bottomUp = false);

// Pixel-for-pixel equality of two pictures (layout and pad bytes aside).
bool SamePixels(const Bitmap24& a, const Bitmap24& b);

// Little-endian helpers for building and checking file headers.
std::uint32_t U32At(const std::vector<std::uint8_t>& bytes, std::size_t offset);
std::uint16_t U16At(const std::vector<std::uint8_t>& bytes, std::size_t offset);
std::int32_t I32At(const std::vector<std::uint8_t>& bytes, std::size_t offset);
void PutU32(std::vector<std::uint8_t>& bytes, std::uint32_t value);
void PutU16(std::vector<std::uint8_t>& bytes, std::uint16_t value);

}  // namespace vantrel::test
