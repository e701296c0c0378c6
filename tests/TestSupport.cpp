/*
 * Supplies the tests with a self-removing scratch folder, whole-file byte I/O, little-endian
 * readers and writers, and builders that lay out BMP files byte by byte. It also draws repeatable
 * pictures, compares pictures pixel by pixel, and measures the CPU time, peak resident-memory
 * growth and engine error message of a piece of work. The measurements rest on Linux: the process
 * CPU clock and files under /proc/self. The Put helpers append to the vector they are given, so
 * InfoFile and CoreFile emit fields in the order they call them, each starting with PutFileHeader.
 */
#include "TestSupport.h"

#include <malloc.h>
#include <time.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Error.h"

namespace vantrel::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in the buffer itself, which is why the string's own writable
    // data is passed and then kept as the path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Every filesystem call below reports through ec instead of throwing, so the destructor cannot
    // throw during cleanup.
    std::error_code ec;
    // Files a test made read-only must not keep the folder alive.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // nofollow keeps a symlink's target outside the folder from gaining permissions.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Stream-buffer iterators copy every byte unformatted, whitespace included; an empty file
    // gives an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // trunc makes a shorter write replace, not overlay, an older longer file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::filesystem::path SuiteFolder(const std::filesystem::path& suite, const std::string& name,
                                  const std::string& option) {
    // Tests that need the suite fail, with where it was looked for, rather than pass untried.
    if (!std::filesystem::is_directory(suite))
        throw std::runtime_error("the " + name + " suite is not at " + suite.string() + ": configure with -D" + option +
                                 "=<its folder>");
    return suite;
}

std::filesystem::path BmpSuite() { return SuiteFolder(VANTREL_BMPSUITE_DIR, "BMP", "VANTREL_BMPSUITE_DIR"); }

Bitmap24 PatternPicture(int width, int height, unsigned seed, std::size_t stride, bool bottomUp) {
    Bitmap24 picture(width, height, stride, bottomUp);
    // The seed is scrambled once so nearby seeds such as 1 and 2 start far apart; the same seed
    // always yields the same picture.
    std::uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // One linear congruential step a pixel, in row order; the low 8 bits are dropped below
            // since they cycle with short periods in such a step.
            state = state * 1664525u + 1013904223u;
            picture.SetPixel(x, y, UnpackColor(state >> 8));
        }
    return picture;
}

bool SamePixels(const Bitmap24& a, const Bitmap24& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            if (!(a.Pixel(x, y) == b.Pixel(x, y))) return false;
    return true;
}

// A picture that is not 24-bit has no bitmap and never matches.
bool SamePixels(const Image& a, const Bitmap24& b) { return a.AsBitmap() && SamePixels(*a.AsBitmap(), b); }

std::uint32_t U32At(const std::vector<std::uint8_t>& b, std::size_t o) {
    // at() throws std::out_of_range when fewer than four bytes remain from o, so a check on a
    // truncated file fails loudly. Bytes 0x36 0x00 0x00 0x00 give 54.
    return std::uint32_t(b.at(o)) | std::uint32_t(b.at(o + 1)) << 8 | std::uint32_t(b.at(o + 2)) << 16 |
           std::uint32_t(b.at(o + 3)) << 24;
}
std::uint16_t U16At(const std::vector<std::uint8_t>& b, std::size_t o) {
    return std::uint16_t(b.at(o) | b.at(o + 1) << 8);
}
// Keeps the sign of header fields such as a negative height: 0xFFFFFF9C reads as -100.
std::int32_t I32At(const std::vector<std::uint8_t>& b, std::size_t o) { return std::int32_t(U32At(b, o)); }
void PutU32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void PutU16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}

std::vector<std::uint8_t> FileBytes(const EncodedPicture& encoded) {
    std::vector<std::uint8_t> file(encoded.Head);
    file.insert(file.end(), encoded.Body.begin(), encoded.Body.end());
    return file;
}

namespace {

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes.
std::uint64_t StatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

}  // namespace

std::chrono::nanoseconds ProcessCpuTime() {
    timespec now{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) std::abort();  // cannot fail on Linux
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

double CpuSecondsOf(const std::function<void()>& work) {
    const std::chrono::nanoseconds start = ProcessCpuTime();
    work();
    return std::chrono::duration<double>(ProcessCpuTime() - start).count();
}

std::uint64_t PeakMemoryGrowth(const std::function<void()>& work) {
    ::malloc_trim(0);
    {
        // "5" resets the peak (VmHWM) to the present resident size.
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    // Read only after the reset, so peak and baseline start from the same resident size.
    const std::uint64_t before = StatusBytes("VmRSS");
    work();
    const std::uint64_t peak = StatusBytes("VmHWM");
    // Clamped to zero when the peak never rose above the baseline.
    return peak > before ? peak - before : 0;
}

std::string ErrorMessage(const std::function<void()>& work) {
    try {
        work();
    } catch (const Error& error) {
        return error.what();
    }
    return {};
}

void PutFileHeader(std::vector<std::uint8_t>& file, std::uint32_t fileSize, std::uint32_t offBits) {
    file.push_back('B');
    file.push_back('M');
    PutU32(file, fileSize);
    PutU16(file, 0);
    PutU16(file, 0);
    PutU32(file, offBits);
}

std::vector<std::uint8_t> InfoFile(const Info& h, const std::vector<BgrEntry>& table,
                                   const std::vector<std::uint8_t>& pixels, const std::vector<std::uint8_t>& extra,
                                   std::optional<std::uint32_t> offBits) {
    std::vector<std::uint8_t> header;
    PutU32(header, h.HeaderSize);
    PutU32(header, std::uint32_t(h.Width));
    PutU32(header, std::uint32_t(h.Height));
    PutU16(header, h.Planes);
    PutU16(header, h.Bits);
    PutU32(header, h.Compression);
    PutU32(header, h.SizeImage);
    PutU32(header, std::uint32_t(h.XPels));
    PutU32(header, std::uint32_t(h.YPels));
    PutU32(header, h.ClrUsed);
    // The important-colours count, always zero here.
    PutU32(header, 0);
    header.insert(header.end(), extra.begin(), extra.end());
    // A header larger than its 40 fixed bytes plus extra is zero-padded; extra longer than
    // HeaderSize is kept whole, not cut.
    if (header.size() < h.HeaderSize) header.resize(h.HeaderSize, 0);
    for (const BgrEntry& e : table) header.insert(header.end(), {e.Blue, e.Green, e.Red, 0});
    // 14 is the file header; e.g. a 40-byte header and two table entries give 14 + 40 + 8 = 62.
    const std::uint32_t pixelStart = std::uint32_t(14 + header.size());
    std::vector<std::uint8_t> file;
    PutFileHeader(file, std::uint32_t(pixelStart + pixels.size()), offBits.value_or(pixelStart));
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}

std::vector<std::uint8_t> CoreFile(std::uint16_t width, std::uint16_t height, std::uint16_t bits,
                                   const std::vector<BgrEntry>& table, const std::vector<std::uint8_t>& pixels) {
    std::vector<std::uint8_t> file;
    // 14-byte file header plus 12-byte core header, then 3 bytes an entry: two entries give 32.
    const std::uint32_t offBits = std::uint32_t(26 + 3 * table.size());
    PutFileHeader(file, std::uint32_t(offBits + pixels.size()), offBits);
    PutU32(file, 12);
    PutU16(file, width);
    PutU16(file, height);
    PutU16(file, 1);
    PutU16(file, bits);
    for (const BgrEntry& e : table) file.insert(file.end(), {e.Blue, e.Green, e.Red});
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}


Bitmap24 AntiAliasedDisc(int width, int height, double cx, double cy, double radius, ColorRGB ink,
                         const std::function<ColorRGB(int x, int y)>& ground) {
    Bitmap24 picture(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int inside = 0;
            for (int s = 0; s < 16; ++s) {
                // The 16 samples sit on a 4x4 grid at quarter-pixel offsets 0.125, 0.375, 0.625
                // and 0.875 in each direction.
                const double dx = x + (s % 4 + 0.5) / 4 - cx, dy = y + (s / 4 + 0.5) / 4 - cy;
                inside += dx * dx + dy * dy <= radius * radius ? 1 : 0;
            }
            const ColorRGB g = ground(x, y);
            // Weights by the covered share, rounded to nearest: 4 of 16 samples inside, ink 255
            // over ground 0, give (1020 + 8) / 16 = 64.
            const auto mix = [&](int i, int v) { return std::uint8_t((inside * i + (16 - inside) * v + 8) / 16); };
            picture.SetPixel(x, y, {mix(ink.Red, g.Red), mix(ink.Green, g.Green), mix(ink.Blue, g.Blue)});
        }
    return picture;
}

}  // namespace vantrel::test
