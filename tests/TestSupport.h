#pragma once
// Helpers the tests share: a scratch folder, files as bytes, small pictures.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Bmp.h"
#include "Cancel.h"

#include "Picture.h"

namespace vantrel::test {

// How many times longer than in a plain build a time limit of a test allows under the sanitizers,
// which make allocating and freeing large blocks far slower: the limits hold in the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 8;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// While one lives, a raised cancel flag stops a decode or an encode at its first check: what a
// test of cancelling asserts then does not hang on the speed of the machine.
class NoCancelGrace {
public:
    NoCancelGrace() : saved_(CancelGrace()) { SetCancelGraceForTests(std::chrono::milliseconds(0)); }
    ~NoCancelGrace() { SetCancelGraceForTests(saved_); }
    NoCancelGrace(const NoCancelGrace&) = delete;
    NoCancelGrace& operator=(const NoCancelGrace&) = delete;

private:
    std::chrono::milliseconds saved_;
};

// Whether the memory a piece of work adds can be measured: not under AddressSanitizer or
// ThreadSanitizer, whose allocators keep freed blocks aside and add shadow memory of their own.
// Tests that bound memory hold in the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryMeasurable = false;
#else
inline constexpr bool kMemoryMeasurable = true;
#endif
#define VANTREL_SKIP_UNLESS_MEMORY_MEASURABLE()                                                        \
    do {                                                                                              \
        if (!::vantrel::test::kMemoryMeasurable)                                                      \
            GTEST_SKIP() << "the sanitizer's allocator keeps freed memory aside; the plain build checks"; \
    } while (false)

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
// `suite`, when it is a folder; otherwise fails saying where the `name` suite was looked for and
// which configure `option` names it.
std::filesystem::path SuiteFolder(const std::filesystem::path& suite, const std::string& name,
                                  const std::string& option);

// A width x height picture of a disc of `ink` about (cx, cy), drawn anti-aliased (16 samples a
// pixel, each pixel the mix its share of them gives) over `ground`.
Bitmap24 AntiAliasedDisc(int width, int height, double cx, double cy, double radius, ColorRGB ink,
                         const std::function<ColorRGB(int x, int y)>& ground);

// A width x height picture whose pixels follow a fixed pattern of the seed.
Bitmap24 PatternPicture(int width, int height, unsigned seed = 1, std::size_t stride = 0, bool bottomUp = false);

// Pixel-for-pixel equality of two pictures (layout and pad bytes aside).
bool SamePixels(const Bitmap24& a, const Bitmap24& b);
// The same for a picture read from a file, which must be a 24-bit one.
bool SamePixels(const Image& a, const Bitmap24& b);

// Little-endian helpers for building and checking file headers.
std::uint32_t U32At(const std::vector<std::uint8_t>& bytes, std::size_t offset);
std::uint16_t U16At(const std::vector<std::uint8_t>& bytes, std::size_t offset);
std::int32_t I32At(const std::vector<std::uint8_t>& bytes, std::size_t offset);
void PutU32(std::vector<std::uint8_t>& bytes, std::uint32_t value);
void PutU16(std::vector<std::uint8_t>& bytes, std::uint16_t value);

// The bytes of an encoded picture, joined: the file SavePicture would write.
std::vector<std::uint8_t> FileBytes(const EncodedPicture& encoded);

// The CPU time this process has used so far, on all its threads: what a test that must bound
// the cost of some work measures, since a loaded machine stretches the wall clock, not this.
std::chrono::nanoseconds ProcessCpuTime();
// The CPU time `work` takes, in seconds.
double CpuSecondsOf(const std::function<void()>& work);

// How far this process's resident memory rises, at its peak, above where it stood before `work`
// ran, in bytes. Free memory the allocator still holds is handed back first, so that what `work`
// allocates anew is counted. For tests that bound the memory a picture costs; each test runs in a
// process of its own, so nothing else runs meanwhile.
std::uint64_t PeakMemoryGrowth(const std::function<void()>& work);

// The message of the engine's Error that `work` throws; empty when it throws none.
std::string ErrorMessage(const std::function<void()>& work);

// A BMP file header: "BM", the file size, two reserved zeros, bfOffBits.
void PutFileHeader(std::vector<std::uint8_t>& file, std::uint32_t fileSize, std::uint32_t offBits);

// The fields of a BMP file's Windows info header.
struct Info {
    std::int32_t Width = 1;
    std::int32_t Height = 1;
    std::uint16_t Planes = 1;
    std::uint16_t Bits = 24;
    std::uint32_t Compression = 0;
    std::uint32_t SizeImage = 0;
    std::int32_t XPels = 0;
    std::int32_t YPels = 0;
    std::uint32_t ClrUsed = 0;
    std::uint32_t HeaderSize = 40;
};

// A BMP file with a Windows info header. `extra` follows the header's first 40 bytes: the masks
// after a 40-byte header, or the header's own bytes 40 on; the header is zero-filled up to its
// size. Then the colour table (4 bytes an entry) and the pixels. bfOffBits points right after the
// table unless `offBits` says otherwise.
std::vector<std::uint8_t> InfoFile(const Info& h, const std::vector<BgrEntry>& table,
                                   const std::vector<std::uint8_t>& pixels, const std::vector<std::uint8_t>& extra = {},
                                   std::optional<std::uint32_t> offBits = {});

// A BMP file with the 12-byte core header and its 3-byte colour-table entries.
std::vector<std::uint8_t> CoreFile(std::uint16_t width, std::uint16_t height, std::uint16_t bits,
                                   const std::vector<BgrEntry>& table, const std::vector<std::uint8_t>& pixels);

}  // namespace vantrel::test
