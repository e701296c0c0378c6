/*
 * Reads and writes multi-page TIFF files held wholly in memory through libtiff's client
 * procedures, turning each page into a Raster and back. DecodeTiff first walks every directory to
 * count pages and pixels, then, for each page, reads its tags (ReadTags), checks its layout
 * (FormOf), decodes its strips or tiles (ReadPage, with UnpackRow and FixRow) and reads its EXIF
 * directory, keeping all it learned in a TiffPage. EncodeTiff goes the other way: for each raster
 * it may write an EXIF directory first, then WritePage chooses bits, photometric and compression
 * from the raster and that TiffPage, packs rows with PackRow and FixRow, and ends the directory. A
 * Messages record, handed to libtiff as the handle's user data, gathers the first error and a few
 * warnings, and failures are thrown as Error with that first error as detail. The MemoryFile and
 * the Messages behind a handle must outlive it, since every client procedure and handler reaches
 * them through pointers.
 */
#include "Tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "Error.h"
#include "Icc.h"

namespace vantrel {
namespace {

// ---- libtiff's messages, per handle. The handlers are C callbacks: they only format the text
// and never throw.

struct Messages {
    // Only the first error is kept, because OnError sets it only while it is empty. DecodeTiff
    // clears it after reading EXIF, so a damaged EXIF directory does not become the detail of a
    // later page's failure.
    std::string FirstError;
    std::vector<std::string> Warnings;
    // Counts every warning, including those past the cap, so Warnings never holds more than
    // kMaxLibraryWarnings entries.
    std::size_t WarningsSeen = 0;
};

// The most warnings of libtiff kept for one file; a damaged file can raise one for every strip.
constexpr std::size_t kMaxLibraryWarnings = 8;

// vsnprintf truncates anything longer than the 512-byte buffer and still ends it with a NUL. With
// module "TIFFReadDirectory" and text "bad value" the result is "TIFFReadDirectory: bad value"; a
// null or empty module adds no prefix.
std::string Formatted(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string said = text;
    if (module != nullptr && *module != '\0') said = std::string(module) + ": " + said;
    return said;
}

// The user pointer is the Messages given to Open. The catch keeps any exception, such as a failed
// string allocation, from crossing back into libtiff's C code.
int OnError(TIFF*, void* user, const char* module, const char* format, va_list args) noexcept {
    try {
        auto& messages = *static_cast<Messages*>(user);
        if (messages.FirstError.empty()) messages.FirstError = Formatted(module, format, args);
    } catch (...) {
    }
    return 1;  // handled: libtiff's global handler is not called
}

// Post-increment: the ninth warning sees WarningsSeen equal to 8, fails the test and is counted
// but not stored.
int OnWarning(TIFF*, void* user, const char* module, const char* format, va_list args) noexcept {
    try {
        auto& messages = *static_cast<Messages*>(user);
        if (messages.WarningsSeen++ < kMaxLibraryWarnings)
            messages.Warnings.push_back("libtiff: " + Formatted(module, format, args));
    } catch (...) {
    }
    return 1;
}

// libtiff's global handlers print to the standard error stream; the few messages that reach them
// (none should, with per-handle handlers) are dropped instead. Done once, before any handle.
void SilenceGlobalHandlers() {
    // call_once makes the silencing happen exactly once even when several threads open files at
    // the same time.
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
// Closing a write handle also flushes what is pending, so errors can still arrive in Messages at
// that moment; EncodeTiff checks FirstError only after its handle is closed.
struct TiffClose {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffClose>;

// ---- The file in memory, as libtiff's client procedures see it. None of them throws.

struct MemoryFile {
    // Exactly one of Data and Out is set: Data by DecodeTiff, Out by EncodeTiff.
    const std::uint8_t* Data = nullptr;  // reading
    std::vector<std::uint8_t>* Out = nullptr;  // writing
    // For writing, Size follows Out->size() after each write, so ReadProc and SizeProc see what
    // has been written so far.
    std::uint64_t Size = 0;
    // May lie beyond Size after a seek: reads there return 0 bytes and writes grow the file up to
    // it.
    std::uint64_t Position = 0;
};

// The thandle_t is the MemoryFile pointer given to TIFFClientOpenExt in Open.
MemoryFile& FileOf(thandle_t h) { return *static_cast<MemoryFile*>(h); }

// Copies at most `size` bytes from Position, fewer near the end; a file of 10 bytes read at
// Position 8 for 4 bytes gives 2.
tmsize_t ReadProc(thandle_t h, void* buffer, tmsize_t size) {
    MemoryFile& f = FileOf(h);
    // Writing reads back too: libtiff links each new directory to the one before.
    const std::uint8_t* data = f.Out != nullptr ? f.Out->data() : f.Data;
    // A negative size, or no bytes behind a nonzero Size, is reported to libtiff as a read error.
    if (size < 0 || (data == nullptr && f.Size > 0)) return -1;
    // Clamps at 0 when Position lies past the end, so memcpy is never asked to read beyond the
    // data.
    const std::uint64_t left = f.Position < f.Size ? f.Size - f.Position : 0;
    const std::uint64_t n = std::min<std::uint64_t>(left, std::uint64_t(size));
    if (n > 0) std::memcpy(buffer, data + f.Position, std::size_t(n));
    f.Position += n;
    return tmsize_t(n);
}

// Writes at Position, growing Out first; bytes between the old end and Position, left by a seek
// past the end, become zeros because resize value-initialises new elements.
tmsize_t WriteProc(thandle_t h, void* buffer, tmsize_t size) {
    MemoryFile& f = FileOf(h);
    if (size < 0 || f.Out == nullptr) return -1;
    const std::uint64_t end = f.Position + std::uint64_t(size);
    // Refuses an end that wraps the 64-bit range or passes half of size_t's range, so the size_t
    // conversions that follow never truncate.
    if (end < f.Position || end > std::uint64_t(std::numeric_limits<std::size_t>::max()) / 2) return -1;
    try {
        if (end > f.Out->size()) {
            // Growing to at least double the capacity keeps libtiff's many small writes at
            // amortised constant cost: a 1 MB capacity and a write ending 10 bytes beyond it
            // reserves 2 MB.
            if (end > f.Out->capacity()) f.Out->reserve(std::max<std::size_t>(std::size_t(end), f.Out->capacity() * 2));
            f.Out->resize(std::size_t(end));
        }
    } catch (...) {
        // A failed allocation becomes a write error that libtiff reports through OnError, instead
        // of an exception thrown through C code.
        return -1;
    }
    if (size > 0) std::memcpy(f.Out->data() + f.Position, buffer, std::size_t(size));
    f.Position = end;
    f.Size = f.Out->size();
    return size;
}

// SEEK_SET counts from 0, SEEK_CUR from Position, SEEK_END from Size. A sum that wraps around 64
// bits is refused with toff_t(-1); any other target is accepted, even beyond Size.
toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
    MemoryFile& f = FileOf(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = f.Position;
    else if (whence == SEEK_END) base = f.Size;
    const std::uint64_t to = base + offset;
    if (to < base) return toff_t(-1);
    f.Position = to;
    return to;
}

// The bytes belong to the caller, so closing frees nothing.
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return FileOf(h).Size; }

// Lets libtiff read strips and tiles straight from the caller's bytes when reading. A write handle
// has no Data and answers 0, so libtiff reads back through ReadProc instead.
int MapProc(thandle_t h, void** base, toff_t* size) {
    MemoryFile& f = FileOf(h);
    if (f.Data == nullptr) return 0;
    *base = const_cast<std::uint8_t*>(f.Data);  // read only: libtiff never writes through a read mapping
    *size = f.Size;
    return 1;
}
// Nothing was mapped, so nothing is undone.
void UnmapProc(thandle_t, void*, toff_t) {}

// Opens `file` through the client procedures with per-handle handlers bound to `messages`. A
// largestAllocation of 0 leaves libtiff's own limit; any other value caps each single allocation.
// A null handle comes back on failure, with the reason in `messages`.
TiffHandle Open(MemoryFile& file, const char* mode, Messages& messages, std::uint64_t largestAllocation) {
    // Must come before any handle exists, so no message can reach the printing global handlers.
    SilenceGlobalHandlers();
    // The options are needed only while the handle is opened and are freed when Open returns.
    const std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) throw Error(msg::OutOfResources);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, &messages);
    if (largestAllocation > 0)
        TIFFOpenOptionsSetMaxSingleMemAlloc(
            options.get(), tmsize_t(std::min<std::uint64_t>(largestAllocation, std::numeric_limits<tmsize_t>::max())));
    // "memory" is the name libtiff gives the file in its messages, which Formatted may receive as
    // module text.
    return TiffHandle(TIFFClientOpenExt("memory", mode, &file, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                                        MapProc, UnmapProc, options.get()));
}

// ---- Sample access

std::uint16_t Load16(const std::uint8_t* p) {
    // Reads a 16-bit sample in host order from any address; memcpy avoids an unaligned access.
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void Store16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// How a page's samples lie in its strips or tiles, and how they turn into a Raster's.
struct SampleForm {
    // 1, 2, 4, 8 or 16, as FormOf allows.
    int Bits = 8;           // a sample's
    // Colour samples plus at most one alpha sample.
    int FileSamples = 1;    // a pixel's, in the file
    bool Separate = false;  // one plane for each sample
    // Sub-byte indices are unpacked without scaling, so index 3 stays 3.
    bool Palette = false;   // indices (kept as they are)
    bool Invert = false;    // MinIsWhite: gray levels upside down
    bool Associated = false;  // colour samples multiplied by alpha
    // Alpha, when there is one, is the sample right after these.
    int ColorSamples = 1;

    // Samples stored side by side in one plane: 1 when each sample has its own plane.
    int PlaneSamples() const { return Separate ? 1 : FileSamples; }
    // Bits are rounded up to whole bytes: a 10-pixel row at 1 bit takes 2 bytes, a 3-pixel
    // contiguous 16-bit RGB row takes 18.
    std::uint64_t RowBytes(std::uint64_t width) const {
        return (width * std::uint64_t(Bits) * std::uint64_t(PlaneSamples()) + 7) / 8;
    }
};

// Unpacks `cols` pixels from a row of plane `plane` (bit 0 of `in` is pixel x0's first sample)
// into the raster row, from pixel x0 on.
void UnpackRow(const SampleForm& form, int plane, const std::uint8_t* in, std::uint8_t* out, int x0, int cols) {
    // Only single-sample pages (gray without alpha, or palette) may have fewer than 8 bits, so
    // each sample becomes one raster byte; the first pixel is in the byte's highest bits.
    if (form.Bits < 8) {
        const unsigned mask = (1u << form.Bits) - 1;
        // Gray levels are spread over 0..255: at 2 bits the mask is 3 and the scale 85, so level 2
        // becomes 170.
        const unsigned scale = form.Palette ? 1 : 255 / mask;
        for (int i = 0; i < cols; ++i) {
            const unsigned bit = unsigned(i) * unsigned(form.Bits);
            // At 4 bits, pixel 3 starts at bit 12: byte 1, shifted by 8 - 4 - 4 = 0, so it is that
            // byte's low nibble.
            const unsigned v = (in[bit / 8] >> (8 - form.Bits - int(bit % 8))) & mask;
            out[x0 + i] = std::uint8_t(v * scale);
        }
        return;
    }
    // 8 or 16 bits here: one or two bytes a sample.
    const std::size_t bytes = std::size_t(form.Bits / 8);
    const std::size_t pixel = bytes * std::size_t(form.FileSamples);
    if (!form.Separate) {
        // Contiguous rows are laid out as the raster's are, so the whole run is copied at once.
        std::memcpy(out + std::size_t(x0) * pixel, in, std::size_t(cols) * pixel);
        return;
    }
    // A separate plane fills one slot of each pixel: for 8-bit RGB, plane 2 writes bytes 2, 5, 8
    // and so on from x0.
    std::uint8_t* to = out + std::size_t(x0) * pixel + std::size_t(plane) * bytes;
    if (bytes == 1) {
        for (int i = 0; i < cols; ++i) to[std::size_t(i) * pixel] = in[i];
    } else {
        for (int i = 0; i < cols; ++i) std::memcpy(to + std::size_t(i) * pixel, in + 2 * std::size_t(i), 2);
    }
}

// The inverse of UnpackRow; the tail bits of a last byte are left zero.
void PackRow(const SampleForm& form, int plane, const std::uint8_t* in, std::uint8_t* out, int x0, int cols) {
    // Raster bytes are divided by the scale, so an 8-bit gray level that is not a multiple of the
    // step is rounded down (200 at 2 bits gives 2); WritePage picks bits with GrayBitsFor so that
    // the division is exact.
    if (form.Bits < 8) {
        const unsigned mask = (1u << form.Bits) - 1;
        const unsigned scale = form.Palette ? 1 : 255 / mask;
        // Zeroed first because samples are OR-ed into the bytes; this also leaves a partial last
        // byte's tail bits zero.
        std::memset(out, 0, (std::size_t(cols) * std::size_t(form.Bits) + 7) / 8);
        for (int i = 0; i < cols; ++i) {
            const unsigned bit = unsigned(i) * unsigned(form.Bits);
            const unsigned v = (in[x0 + i] / scale) & mask;
            out[bit / 8] = std::uint8_t(out[bit / 8] | (v << (8 - form.Bits - int(bit % 8))));
        }
        return;
    }
    const std::size_t bytes = std::size_t(form.Bits / 8);
    const std::size_t pixel = bytes * std::size_t(form.FileSamples);
    if (!form.Separate) {
        // Contiguous samples copy straight from the raster row, starting at pixel x0.
        std::memcpy(out, in + std::size_t(x0) * pixel, std::size_t(cols) * pixel);
        return;
    }
    // Gathers one slot of each pixel into a packed plane row, the inverse of the scatter in
    // UnpackRow.
    const std::uint8_t* from = in + std::size_t(x0) * pixel + std::size_t(plane) * bytes;
    if (bytes == 1) {
        for (int i = 0; i < cols; ++i) out[i] = from[std::size_t(i) * pixel];
    } else {
        for (int i = 0; i < cols; ++i) std::memcpy(out + 2 * std::size_t(i), from + std::size_t(i) * pixel, 2);
    }
}

// MinIsWhite levels turned over, and associated alpha divided out (or, `multiply`, put back), over
// a raster row of `form`'s samples of 8 or 16 bits.
template <typename Load, typename Store>
void FixRow(const SampleForm& form, std::uint8_t* row, int width, bool multiply, unsigned max, std::size_t bytes,
            Load load, Store store) {
    // `max` is the top level (255 or 65535) and `bytes` the sample width. Only the first sample is
    // inverted, since MinIsWhite applies to gray pages.
    const std::size_t pixel = bytes * std::size_t(form.FileSamples);
    for (int x = 0; x < width; ++x) {
        std::uint8_t* p = row + std::size_t(x) * pixel;
        // An 8-bit level of 30 becomes 225.
        if (form.Invert) store(p, max - load(p));
        if (!form.Associated) continue;
        // The alpha sample follows the colour samples.
        const std::uint64_t a = load(p + std::size_t(form.ColorSamples) * bytes);
        for (int s = 0; s < form.ColorSamples; ++s) {
            std::uint8_t* q = p + std::size_t(s) * bytes;
            const std::uint64_t c = load(q);
            if (multiply) {
                // Multiplies with rounding: 8-bit colour 200 and alpha 128 give (25600 + 127) /
                // 255 = 100.
                store(q, unsigned((c * a + max / 2) / max));
            } else if (a != 0) {
                // Divides with rounding: colour 100 and alpha 128 give (25500 + 64) / 128 = 199.
                // The result is clamped to max for a colour above its alpha, and a fully
                // transparent pixel keeps its colour, as there is nothing to divide by.
                store(q, unsigned(std::min<std::uint64_t>(max, (c * max + a / 2) / a)));
            }
        }
    }
}

// Returns at once when a row needs neither change; 16-bit rows go through unaligned loads and
// stores, 8-bit ones through plain bytes.
void FixRow(const SampleForm& form, std::uint8_t* row, int width, bool multiply) {
    if (!form.Invert && !form.Associated) return;
    if (form.Bits == 16) {
        FixRow(form, row, width, multiply, 65535, 2, Load16, [](std::uint8_t* p, unsigned v) { Store16(p, std::uint16_t(v)); });
    } else {
        FixRow(form, row, width, multiply, 255, 1, [](const std::uint8_t* p) { return unsigned(*p); },
               [](std::uint8_t* p, unsigned v) { *p = std::uint8_t(v); });
    }
}

// ---- Reading

bool HasSignature(std::span<const std::uint8_t> file) {
    // "II" marks little-endian, so 42 (classic) or 43 (BigTIFF) is the low byte of the 16-bit
    // version; "MM" marks big-endian, with it in the second byte.
    if (file.size() < 4) return false;
    const bool little = file[0] == 'I' && file[1] == 'I' && (file[2] == 42 || file[2] == 43) && file[3] == 0;
    const bool big = file[0] == 'M' && file[1] == 'M' && file[2] == 0 && (file[3] == 42 || file[3] == 43);
    return little || big;
}

// libtiff's own first error is the detail when there is one; otherwise the fallback text is used.
[[noreturn]] void ThrowDamaged(const Messages& messages, const char* fallback = "") {
    throw Error(msg::TiffDamaged, messages.FirstError.empty() ? std::string(fallback) : messages.FirstError);
}

// One-based for the user: index 0 reads as "page 1".
std::string PageWords(std::size_t page) { return "page " + std::to_string(page + 1); }

// Plain text tags copied verbatim into TiffPage::Texts and written back by WriteTags.
constexpr std::uint32_t kTextTags[] = {TIFFTAG_DOCUMENTNAME, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE,
                                       TIFFTAG_MODEL,        TIFFTAG_PAGENAME,         TIFFTAG_SOFTWARE,
                                       TIFFTAG_DATETIME,     TIFFTAG_ARTIST,           TIFFTAG_HOSTCOMPUTER,
                                       TIFFTAG_COPYRIGHT};

template <typename T>
std::vector<T> Block(const void* data, std::uint64_t count) {
    const T* p = static_cast<const T*>(data);
    return std::vector<T>(p, p + count);
}

void ReadTags(TIFF* tif, TiffPage& page) {
    for (std::uint32_t tag : kTextTags) {
        char* text = nullptr;
        // Each text is kept with its tag, in the order of kTextTags.
        if (TIFFGetField(tif, tag, &text) && text != nullptr) page.Texts.emplace_back(tag, text);
    }
    float x = 0, y = 0;
    // Resolution is kept only when both axes are present; the unit takes libtiff's default when
    // the file leaves it out.
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y)) {
        page.HasResolution = true;
        page.XResolution = x;
        page.YResolution = y;
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &page.ResolutionUnit);
    }
    // Presence is recorded so that WriteTags writes the subfile type only when the source had one.
    page.HasSubfileType = TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &page.SubfileType) != 0;
    // Left as TiffPage holds it when the tag is missing; WriteTags writes it only when nonzero.
    TIFFGetField(tif, TIFFTAG_ORIENTATION, &page.Orientation);
    page.HasPageNumber = TIFFGetField(tif, TIFFTAG_PAGENUMBER, &page.PageNumber[0], &page.PageNumber[1]) != 0;
    std::uint32_t count = 0;
    void* data = nullptr;
    // ICC, XMP and Photoshop data are copied as bytes, `count` of them each.
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &count, &data) && data) page.Icc = Block<std::uint8_t>(data, count);
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &count, &data) && data) page.Xmp = Block<std::uint8_t>(data, count);
    if (TIFFGetField(tif, TIFFTAG_PHOTOSHOP, &count, &data) && data) page.Photoshop = Block<std::uint8_t>(data, count);
    // libtiff 4.5 hands IPTC over as bytes, older ones as LONGs: the field says which.
    const TIFFField* iptc = TIFFFieldWithTag(tif, TIFFTAG_RICHTIFFIPTC);
    // The size of one IPTC element: 1 or 4, anything else leaves IPTC out.
    const int iptcSize = iptc ? TIFFFieldSetGetSize(iptc) : 0;
    if ((iptcSize == 1 || iptcSize == 4) && TIFFGetField(tif, TIFFTAG_RICHTIFFIPTC, &count, &data) && data) {
        // Ten LONG elements are kept as 40 bytes; IptcCount keeps the element count, which
        // WriteTags hands back to libtiff.
        page.Iptc = Block<std::uint8_t>(data, std::uint64_t(count) * std::uint64_t(iptcSize));
        page.IptcCount = count;
    }
}

// The EXIF directory of the page, read entry by entry; the page's own directory is read again
// afterwards by the caller.
void ReadExif(TIFF* tif, TiffPage& page, std::vector<std::string>& warnings) {
    // Reading the EXIF directory makes it libtiff's current one, so nothing of the page's own
    // directory may be asked for after this call.
    toff_t offset = 0;
    if (!TIFFGetField(tif, TIFFTAG_EXIFIFD, &offset) || offset == 0) return;
    // A damaged EXIF directory only adds a warning; DecodeTiff then clears the error libtiff
    // recorded.
    if (!TIFFReadEXIFDirectory(tif, offset)) {
        warnings.push_back("the EXIF data of " + PageWords(TIFFCurrentDirectory(tif)) + " is damaged and was left out");
        return;
    }
    // Walks the tags actually set in the EXIF directory.
    const int tags = TIFFGetTagListCount(tif);
    for (int i = 0; i < tags; ++i) {
        const std::uint32_t tag = TIFFGetTagListEntry(tif, i);
        const TIFFField* field = TIFFFieldWithTag(tif, tag);
        if (field == nullptr) continue;
        // Bytes of one value of this tag.
        const int size = TIFFFieldSetGetSize(field);
        TiffPage::ExifEntry entry;
        entry.Tag = tag;
        entry.Type = int(TIFFFieldDataType(field));
        const void* values = nullptr;
        // Text counts its terminating NUL, as TIFF counts ASCII: "abc" becomes 4 bytes.
        if (entry.Type == TIFF_ASCII) {
            char* text = nullptr;
            if (!TIFFGetField(tif, tag, &text) || text == nullptr) continue;
            entry.Count = std::uint32_t(std::strlen(text) + 1);
            entry.Value.assign(text, text + entry.Count);
            page.Exif.push_back(std::move(entry));
            continue;
        }
        // Values wider than 8 bytes, or of unknown size, are left out.
        if (size <= 0 || size > 8) continue;
        // For fields passed with a count, the count's width (32 or 16 bits) must match what
        // libtiff writes through the pointer.
        if (TIFFFieldPassCount(field)) {
            void* data = nullptr;
            if (TIFFFieldSetGetCountSize(field) == 4) {
                std::uint32_t n = 0;
                if (!TIFFGetField(tif, tag, &n, &data)) continue;
                entry.Count = n;
            } else {
                std::uint16_t n = 0;
                if (!TIFFGetField(tif, tag, &n, &data)) continue;
                entry.Count = n;
            }
            values = data;
        } else {
            const int readCount = TIFFFieldReadCount(field);
            if (readCount == 1) {
                // One value of at most 8 bytes lands in the buffer; only its first `size` bytes
                // are kept.
                std::uint8_t one[8] = {};
                if (!TIFFGetField(tif, tag, one)) continue;
                entry.Count = 1;
                entry.Value.assign(one, one + size);
                page.Exif.push_back(std::move(entry));
                continue;
            }
            // Other read counts (zero or libtiff's negative special ones) are not read.
            if (readCount <= 1) continue;
            void* data = nullptr;
            if (!TIFFGetField(tif, tag, &data)) continue;
            // A fixed count of values behind one pointer.
            entry.Count = std::uint32_t(readCount);
            values = data;
        }
        // A missing array with a nonzero count is skipped rather than read through a null pointer.
        if (values == nullptr && entry.Count > 0) continue;
        const auto* bytes = static_cast<const std::uint8_t*>(values);
        // The byte length is count times value size: 3 RATIONALs that libtiff holds as 4-byte
        // floats give 12 bytes.
        entry.Value.assign(bytes, bytes + std::size_t(entry.Count) * std::size_t(size));
        page.Exif.push_back(std::move(entry));
    }
}

// The layout of the page libtiff has current, checked, as a SampleForm and the Raster layout it
// is read into.
struct PageForm {
    SampleForm Form;
    PixelLayout Layout = PixelLayout::Rgb;
    // 16 for 16-bit samples, else 8: samples of under 8 bits are widened to one byte each.
    int RasterBits = 8;
};

// Checks the current page's layout and throws Error for any layout not read. It also records
// photometric, bits, planar configuration, compression, fill order, alpha kind, YCbCr subsampling,
// predictor and fax options in `page`, which WritePage later uses to write the page in the same
// form.
PageForm FormOf(TIFF* tif, TiffPage& page, const Messages& messages) {
    PageForm result;
    SampleForm& form = result.Form;
    std::uint16_t photometric = 0, spp = 1, bps = 1, planar = 1, sampleFormat = 1;
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) ThrowDamaged(messages, "a page has no photometric interpretation");
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &page.Compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &page.FillOrder);
    page.Photometric = photometric;
    page.Bits = bps;
    page.Planar = planar;

    // Colour samples a pixel: 1 for gray and palette, 3 for RGB and YCbCr.
    int colour = 0;
    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE: colour = 1; break;
        case PHOTOMETRIC_PALETTE: colour = 1; break;
        case PHOTOMETRIC_RGB: colour = 3; break;
        case PHOTOMETRIC_YCBCR:
            // YCbCr is read only inside JPEG, where ReadPage has libtiff's JPEG codec convert it
            // to RGB.
            if (page.Compression != COMPRESSION_JPEG)
                throw Error("The TIFF file holds YCbCr colours outside JPEG compression, which Vantrel does not read");
            colour = 3;
            page.YCbCr = true;
            TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &page.YCbCrSubsampling[0], &page.YCbCrSubsampling[1]);
            break;
        case PHOTOMETRIC_SEPARATED: throw Error(msg::TiffCmyk);
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB: throw Error(msg::TiffLab);
        default:
            throw Error("The TIFF file's photometric interpretation " + std::to_string(photometric) +
                        " is not one Vantrel reads (RGB, gray and palette)");
    }
    if (sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_VOID)
        throw Error("The TIFF file holds signed or floating-point samples: Vantrel reads unsigned integers only");
    // Fewer samples than the colours need means damage: an RGB page with 2 samples a pixel.
    if (spp < colour) ThrowDamaged(messages, "a page has fewer samples than its colours need");
    // RGB with 4 samples a pixel has 1 extra sample.
    const int extra = spp - colour;
    if (extra > 1) throw Error("The TIFF file has more than one extra sample a pixel, which Vantrel does not read");
    if (extra == 1) {
        std::uint16_t count = 0;
        std::uint16_t* kinds = nullptr;
        // The single extra sample must be declared, and be associated or unassociated alpha.
        if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count != 1 || kinds == nullptr ||
            (kinds[0] != EXTRASAMPLE_ASSOCALPHA && kinds[0] != EXTRASAMPLE_UNASSALPHA))
            throw Error("The TIFF file's extra sample is not alpha, which Vantrel does not read");
        // The null test above short-circuits before this dereference.
        page.Alpha = kinds[0];
    }
    if (page.YCbCr && extra != 0)
        throw Error("The TIFF file has YCbCr colours with an extra sample, which Vantrel does not read");
    if (photometric == PHOTOMETRIC_PALETTE && extra != 0)
        throw Error("The TIFF file has a palette with an alpha sample, which Vantrel does not read");

    const bool gray = colour == 1 && photometric != PHOTOMETRIC_PALETTE;
    // Palette pages take 1, 2, 4 or 8 bits; gray without alpha also takes 16; every other layout
    // takes only 8 or 16. So 4-bit RGB and 16-bit palette pages are refused.
    const bool bitsOk = photometric == PHOTOMETRIC_PALETTE ? (bps == 1 || bps == 2 || bps == 4 || bps == 8)
                        : gray && extra == 0                ? (bps == 1 || bps == 2 || bps == 4 || bps == 8 || bps == 16)
                                                            : (bps == 8 || bps == 16);
    if (!bitsOk || (page.YCbCr && bps != 8))
        throw Error("The TIFF file has " + std::to_string(bps) + "-bit samples in a layout Vantrel does not read");

    form.Bits = bps;
    form.FileSamples = spp;
    // A single-sample page is the same either way, so it is treated as contiguous.
    form.Separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
    form.Palette = photometric == PHOTOMETRIC_PALETTE;
    form.Invert = photometric == PHOTOMETRIC_MINISWHITE;
    form.Associated = extra == 1 && page.Alpha == EXTRASAMPLE_ASSOCALPHA;
    form.ColorSamples = colour;
    result.RasterBits = bps == 16 ? 16 : 8;
    // Gray with alpha becomes GrayAlpha, RGB with alpha Rgba, and a palette page Indexed.
    result.Layout = form.Palette ? PixelLayout::Indexed
                    : gray       ? (extra ? PixelLayout::GrayAlpha : PixelLayout::Gray)
                                 : (extra ? PixelLayout::Rgba : PixelLayout::Rgb);
    // A predictor is read only for the codecs that take one, so that WritePage can repeat it.
    if (page.Compression == COMPRESSION_LZW || page.Compression == COMPRESSION_ADOBE_DEFLATE ||
        page.Compression == COMPRESSION_DEFLATE || page.Compression == COMPRESSION_ZSTD ||
        page.Compression == COMPRESSION_LZMA)
        TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &page.Predictor);
    if (page.Compression == COMPRESSION_CCITTFAX3) TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &page.FaxOptions);
    if (page.Compression == COMPRESSION_CCITTFAX4) TIFFGetField(tif, TIFFTAG_GROUP4OPTIONS, &page.FaxOptions);
    // The codec is checked last, after every layout error, so those are reported first.
    if (!TIFFIsCODECConfigured(page.Compression)) {
        const TIFFCodec* codec = TIFFFindCODEC(page.Compression);
        throw Error("The TIFF file is compressed with " +
                    (codec ? std::string(codec->name) : "method " + std::to_string(page.Compression)) +
                    ", which this build of libtiff does not read");
    }
    return result;
}

// The palette of a palette page, in 8 bits (an old writer's palette of 8-bit values taken as
// such).
void ReadPalette(TIFF* tif, TiffPage& page, Raster& raster, const Messages& messages) {
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
        ThrowDamaged(messages, "a palette page has no colour map");
    // 2^Bits entries a channel: a 4-bit palette has 16.
    const std::size_t entries = std::size_t(1) << page.Bits;
    // Stored as libtiff gives it: all reds, then all greens, then all blues; WritePage reads it
    // back at c * sourceEntries + i.
    page.ColorMap.resize(3 * entries);
    bool eightBit = true;
    for (std::size_t i = 0; i < entries; ++i) {
        page.ColorMap[i] = red[i];
        page.ColorMap[entries + i] = green[i];
        page.ColorMap[2 * entries + i] = blue[i];
        // True when every value is below 256, that is a map holding 8-bit values, which are then
        // taken as they are instead of narrowed from 16 bits.
        eightBit = eightBit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
    }
    raster.Palette.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        auto narrow = [&](std::uint16_t v) { return eightBit ? std::uint8_t(v) : NarrowSample(v); };
        // Opacity 255: a TIFF colour map has no alpha.
        raster.Palette[i] = {narrow(red[i]), narrow(green[i]), narrow(blue[i]), 255};
    }
}

Raster ReadPage(TIFF* tif, TiffPage& page, const Messages& messages, CancelWatch* cancel) {
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    // A missing width or height reads as 0 and counts as damage.
    if (width == 0 || height == 0) ThrowDamaged(messages, "a page has no pixels");
    CheckPictureSize(width, height);
    PageForm pf = FormOf(tif, page, messages);
    const SampleForm& form = pf.Form;
    // The pseudo-tag must be set before any strip is read, so that libtiff's JPEG codec delivers
    // RGB rather than YCbCr.
    if (page.YCbCr && !TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) ThrowDamaged(messages);

    // Left uninitialised: the strip or tile loops below write each pixel of it.
    Raster raster = Raster::Uninitialized(pf.Layout, pf.RasterBits, int(width), int(height));
    // The palette is filled before any index is read.
    if (form.Palette) ReadPalette(tif, page, raster, messages);
    // Separate planes are each stored in full, one after the other.
    const int planes = form.Separate ? form.FileSamples : 1;
    const std::uint64_t rowBytes = form.RowBytes(width);

    // Recorded so that WritePage can write the page in tiles again.
    page.Tiled = TIFFIsTiled(tif) != 0;
    ByteBuffer scratch;
    if (page.Tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &page.TileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &page.TileLength);
        if (page.TileWidth == 0 || page.TileLength == 0) ThrowDamaged(messages, "a page has tiles without a size");
        CheckPictureSize(page.TileWidth, page.TileLength);
        // Each tile row must start on a whole byte: 10 pixels at 1 bit (10 bits) is refused, 16
        // pixels (2 bytes) is not.
        if (std::uint64_t(page.TileWidth) * std::uint64_t(form.Bits) * std::uint64_t(form.PlaneSamples()) % 8 != 0)
            ThrowDamaged(messages, "a page's tiles do not start on whole bytes");
        const std::uint64_t across = (width + page.TileWidth - 1) / page.TileWidth;
        const std::uint64_t down = (height + page.TileLength - 1) / page.TileLength;
        // A 100 x 50 page in 64 x 32 tiles with 3 separate planes needs 2 x 2 x 3 = 12 tiles.
        if (TIFFNumberOfTiles(tif) != across * down * std::uint64_t(planes)) ThrowDamaged(messages, "a page's tiles do not cover it");
        const std::uint64_t tileRow = form.RowBytes(page.TileWidth);
        const std::uint64_t tileBytes = tileRow * page.TileLength;
        scratch = UninitializedLarge(std::size_t(tileBytes));
        std::uint32_t tile = 0;
        // Tiles are numbered plane by plane, then row by row, then across; `tile` advances in step
        // with the loops.
        for (int p = 0; p < planes; ++p)
            for (std::uint64_t ty = 0; ty < down; ++ty)
                for (std::uint64_t tx = 0; tx < across; ++tx, ++tile) {
                    if (Expired(cancel)) CancelWatch::Throw();
                    const tmsize_t got = TIFFReadEncodedTile(tif, tile, scratch.data(), tmsize_t(tileBytes));
                    if (got < 0) ThrowDamaged(messages);
                    // A tile that decodes short is zero-filled, so unpacking never reads
                    // uninitialised bytes.
                    if (std::uint64_t(got) < tileBytes) std::memset(scratch.data() + got, 0, std::size_t(tileBytes - std::uint64_t(got)));
                    const int x0 = int(tx * page.TileWidth), y0 = int(ty * page.TileLength);
                    // Edge tiles are clipped to the page: at width 100 with 64-pixel tiles, the
                    // second column starts at 64 and holds 36 pixels.
                    const int cols = int(std::min<std::uint64_t>(page.TileWidth, width - std::uint64_t(x0)));
                    const int rows = int(std::min<std::uint64_t>(page.TileLength, height - std::uint64_t(y0)));
                    for (int y = 0; y < rows; ++y)
                        UnpackRow(form, p, scratch.data() + std::size_t(y) * tileRow, raster.Row(y0 + y), x0, cols);
                }
    } else {
        std::uint32_t rps = height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        // Kept as the file gives it for WritePage; only the local copy is clamped, so a
        // rows-per-strip of 2^32 - 1 on a 100-row page becomes 100 here.
        page.RowsPerStrip = rps;
        rps = std::clamp<std::uint32_t>(rps, 1, height);
        // 100 rows in strips of 16 make 7 strips a plane.
        const std::uint64_t perPlane = (std::uint64_t(height) + rps - 1) / rps;
        if (TIFFNumberOfStrips(tif) != perPlane * std::uint64_t(planes)) ThrowDamaged(messages, "a page's strips do not cover it");
        // Rows stored as the raster holds them are decoded in place.
        const bool direct = form.Bits >= 8 && !form.Separate && rowBytes == raster.Stride();
        const std::uint64_t stripBytes = rowBytes * rps;
        if (!direct) scratch = UninitializedLarge(std::size_t(stripBytes));
        std::uint32_t strip = 0;
        for (int p = 0; p < planes; ++p)
            for (std::uint64_t s = 0; s < perPlane; ++s, ++strip) {
                if (Expired(cancel)) CancelWatch::Throw();
                const int y0 = int(s * rps);
                const int rows = int(std::min<std::uint64_t>(rps, height - std::uint64_t(y0)));
                // The last strip may be short: with 100 rows and 16 a strip it holds 4 rows.
                const tmsize_t want = tmsize_t(rowBytes * std::uint64_t(rows));
                std::uint8_t* to = direct ? raster.Row(y0) : scratch.data();
                const tmsize_t got = TIFFReadEncodedStrip(tif, strip, to, want);
                if (got < 0) ThrowDamaged(messages);
                // A strip that decodes short is zero-filled up to the rows it should hold.
                if (got < want) std::memset(to + got, 0, std::size_t(want - got));
                if (direct) continue;
                for (int y = 0; y < rows; ++y)
                    UnpackRow(form, p, scratch.data() + std::size_t(y) * rowBytes, raster.Row(y0 + y), 0, int(width));
            }
    }
    // 8- and 16-bit rows get MinIsWhite inversion and associated alpha divided out through FixRow.
    // Sub-byte gray pages are inverted bytewise after scaling, so a 1-bit 1, unpacked as 255,
    // becomes 0.
    if (form.Bits >= 8)
        for (int y = 0; y < raster.Height(); ++y) FixRow(form, raster.Row(y), raster.Width(), false);
    else if (form.Invert)
        for (int y = 0; y < raster.Height(); ++y)
            for (std::uint8_t* p = raster.Row(y); p != raster.Row(y) + raster.Stride(); ++p) *p = std::uint8_t(255 - *p);
    return raster;
}

[[noreturn]] void ThrowPagesTooLarge(std::uint64_t pixels, std::uint64_t pages) {
    throw Error("The TIFF file's " + std::to_string(pages) + " pages hold " + std::to_string(pixels) +
                " pixels, more than the " + std::to_string(MaxPixels()) + " pixels Vantrel can work on");
}

// ---- Writing

// The Raster as the TIFF page can hold it: a key colour as an alpha channel, a palette with
// transparent entries as RGBA.
Raster Storable(const Raster& raster) {
    // A palette counts as transparent when any entry has opacity below 255.
    const bool transparentPalette =
        raster.Layout() == PixelLayout::Indexed &&
        std::ranges::any_of(raster.Palette, [](const PaletteEntry& e) { return e.Alpha != 255; });
    // An empty Raster means no conversion is needed; WritePage then uses the raster it was given.
    if (!raster.Key && !transparentPalette) return {};
    const bool gray = raster.Layout() == PixelLayout::Gray;
    // Palette pictures become 8-bit; others keep their bit depth.
    const int bits = raster.Layout() == PixelLayout::Indexed ? 8 : raster.Bits();
    // Gray becomes GrayAlpha; every other layout becomes Rgba.
    Raster to = Raster::Uninitialized(gray ? PixelLayout::GrayAlpha : PixelLayout::Rgba, bits, raster.Width(),
                                      raster.Height());
    for (int y = 0; y < raster.Height(); ++y)
        for (int x = 0; x < raster.Width(); ++x) {
            const Color16 c = PixelColor(raster, x, y);
            // At 8 bits each 16-bit channel is narrowed, at 16 bits it is kept as it is.
            auto sample = [&](std::uint16_t v) { return bits == 8 ? unsigned(NarrowSample(v)) : unsigned(v); };
            if (gray) {
                to.SetSample(x, y, 0, sample(c.Red));
                to.SetSample(x, y, 1, sample(c.Alpha));
            } else {
                to.SetSample(x, y, 0, sample(c.Red));
                to.SetSample(x, y, 1, sample(c.Green));
                to.SetSample(x, y, 2, sample(c.Blue));
                to.SetSample(x, y, 3, sample(c.Alpha));
            }
        }
    return to;
}

// The fewest bits of 1, 2, 4 and 8 that hold every level of an 8-bit gray picture exactly, no
// fewer than `least`.
int GrayBitsFor(const Raster& raster, int least) {
    // Steps are 255 at 1 bit, 85 at 2 and 17 at 4, and the first width at least `least` whose step
    // divides every byte wins: levels {0, 85, 255} take 2 bits, a level of 100 forces 8.
    for (int bits : {1, 2, 4}) {
        if (bits < least) continue;
        const unsigned step = 255 / ((1u << bits) - 1);
        bool fits = true;
        for (std::uint8_t v : raster.Bytes())
            if (v % step != 0) {
                fits = false;
                break;
            }
        if (fits) return bits;
    }
    return 8;
}

bool IsCcitt(std::uint16_t c) {
    return c == COMPRESSION_CCITTRLE || c == COMPRESSION_CCITTRLEW || c == COMPRESSION_CCITTFAX3 ||
           c == COMPRESSION_CCITTFAX4;
}

// Used in warnings; "its" completes "cannot be written with its compression" when libtiff knows no
// codec of that number.
const char* CompressionName(std::uint16_t c) {
    if (IsCcitt(c)) return "CCITT";
    if (c == COMPRESSION_JPEG || c == COMPRESSION_OJPEG) return "JPEG";
    const TIFFCodec* codec = TIFFFindCODEC(c);
    return codec ? codec->name : "its";
}

[[noreturn]] void ThrowNotWritten(const Messages& messages) {
    throw Error(msg::TiffNotWritten, messages.FirstError);
}

// Any field libtiff refuses to set ends the writing with an Error whose detail is libtiff's first
// error.
template <typename... Args>
void Set(TIFF* tif, const Messages& messages, std::uint32_t tag, Args... args) {
    if (!TIFFSetField(tif, tag, args...)) ThrowNotWritten(messages);
}

// Fills the fresh EXIF directory from the entries ReadExif kept. Entries whose tag libtiff does
// not know, or whose value it refuses, are left out with a warning, not an error. EncodeTiff must
// write this directory before beginning the page's.
void WriteExif(TIFF* tif, const TiffPage& page, const Messages& messages, std::vector<std::string>* warnings) {
    if (page.Exif.empty()) return;
    // TIFFCreateEXIFDirectory returns 0 on success, as TIFFCreateDirectory does: a failure shows
    // as an error message.
    TIFFCreateEXIFDirectory(tif);
    // An error from creating the directory shows only in Messages.
    if (!messages.FirstError.empty()) ThrowNotWritten(messages);
    for (const TiffPage::ExifEntry& e : page.Exif) {
        const TIFFField* field = TIFFFieldWithTag(tif, e.Tag);
        if (field == nullptr) continue;
        int ok = 0;
        // The stored value includes the NUL that ReadExif counted, so c_str gives the same text.
        if (e.Type == TIFF_ASCII) {
            std::string text(e.Value.begin(), e.Value.end());
            ok = TIFFSetField(tif, e.Tag, text.c_str());
        } else if (TIFFFieldPassCount(field)) {
            // The count is passed with the width libtiff expects for this field, as when reading.
            if (TIFFFieldSetGetCountSize(field) == 4) ok = TIFFSetField(tif, e.Tag, e.Count, e.Value.data());
            else ok = TIFFSetField(tif, e.Tag, std::uint16_t(e.Count), e.Value.data());
        } else if (e.Count == 1) {
            const int size = TIFFFieldSetGetSize(field);
            switch (TIFFFieldDataType(field)) {
                // These types are set through a double argument; a 4-byte stored value is read as
                // a float and widened.
                case TIFF_RATIONAL:
                case TIFF_SRATIONAL:
                case TIFF_FLOAT:
                case TIFF_DOUBLE:
                    if (size == 4) {
                        float v;
                        std::memcpy(&v, e.Value.data(), 4);
                        ok = TIFFSetField(tif, e.Tag, double(v));
                    } else {
                        double v;
                        std::memcpy(&v, e.Value.data(), 8);
                        ok = TIFFSetField(tif, e.Tag, v);
                    }
                    break;
                default:
                    // Integers of 1 and 2 bytes are passed as int, the type variadic arguments
                    // promote them to.
                    if (size == 1) ok = TIFFSetField(tif, e.Tag, int(e.Value[0]));
                    else if (size == 2) ok = TIFFSetField(tif, e.Tag, int(Load16(e.Value.data())));
                    else if (size == 4) {
                        std::uint32_t v;
                        std::memcpy(&v, e.Value.data(), 4);
                        ok = TIFFSetField(tif, e.Tag, v);
                    } else {
                        std::uint64_t v;
                        std::memcpy(&v, e.Value.data(), 8);
                        ok = TIFFSetField(tif, e.Tag, v);
                    }
            }
        } else {
            // Fixed-count arrays go by pointer, as ReadExif took them.
            ok = TIFFSetField(tif, e.Tag, e.Value.data());
        }
        if (!ok && warnings) warnings->push_back("an EXIF entry (tag " + std::to_string(e.Tag) + ") was left out");
    }
}

// Writes back what ReadTags kept; each refused field ends the writing through Set.
void WriteTags(TIFF* tif, const TiffPage& page, const Messages& messages) {
    for (const auto& [tag, text] : page.Texts) Set(tif, messages, tag, text.c_str());
    if (page.HasResolution) {
        Set(tif, messages, TIFFTAG_XRESOLUTION, double(page.XResolution));
        Set(tif, messages, TIFFTAG_YRESOLUTION, double(page.YResolution));
        // Variadic arguments: float values go as double, 16-bit values as int.
        Set(tif, messages, TIFFTAG_RESOLUTIONUNIT, int(page.ResolutionUnit));
    }
    if (page.HasSubfileType) Set(tif, messages, TIFFTAG_SUBFILETYPE, page.SubfileType);
    if (page.Orientation != 0) Set(tif, messages, TIFFTAG_ORIENTATION, int(page.Orientation));
    if (page.HasPageNumber) Set(tif, messages, TIFFTAG_PAGENUMBER, int(page.PageNumber[0]), int(page.PageNumber[1]));
    if (!page.Xmp.empty()) Set(tif, messages, TIFFTAG_XMLPACKET, std::uint32_t(page.Xmp.size()), page.Xmp.data());
    if (!page.Photoshop.empty())
        Set(tif, messages, TIFFTAG_PHOTOSHOP, std::uint32_t(page.Photoshop.size()), page.Photoshop.data());
    // IptcCount counts elements, not bytes, matching the element size ReadTags found.
    if (!page.Iptc.empty()) Set(tif, messages, TIFFTAG_RICHTIFFIPTC, page.IptcCount, page.Iptc.data());
}

// Sets every field of one page directory from `given` and the stored `page`, then writes its
// strips or tiles. Layout, bit depth and compression follow the source page where the picture
// still fits them, and each change is reported as a warning naming the page.
void WritePage(TIFF* tif, const Raster& given, const TiffPage& page, std::size_t index, int quality,
               const Messages& messages, std::vector<std::string>* warnings, CancelWatch* cancel) {
    auto warn = [&](const std::string& text) {
        if (warnings) warnings->push_back(PageWords(index) + " " + text);
    };
    // Key colours and transparent palettes become an alpha channel first.
    Raster converted = Storable(given);
    const Raster& raster = converted.Empty() ? given : converted;
    const PixelLayout layout = raster.Layout();
    const bool gray = layout == PixelLayout::Gray || layout == PixelLayout::GrayAlpha;
    const bool alpha = layout == PixelLayout::GrayAlpha || layout == PixelLayout::Rgba;
    // The source's gray photometric is kept, so a MinIsWhite page stays MinIsWhite.
    const bool sourceGray = page.Photometric == PHOTOMETRIC_MINISBLACK || page.Photometric == PHOTOMETRIC_MINISWHITE;

    SampleForm form;
    form.FileSamples = raster.Samples();
    form.ColorSamples = gray || layout == PixelLayout::Indexed ? 1 : 3;
    form.Palette = layout == PixelLayout::Indexed;
    form.Bits = raster.Bits();
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    if (gray) {
        photometric = sourceGray ? page.Photometric : PHOTOMETRIC_MINISBLACK;
        // Only an 8-bit Gray raster from a gray source of under 8 bits may shrink back, never
        // below the source's bits: a 2-bit source whose levels are all in {0, 85, 170, 255} is
        // written at 2 bits again.
        if (layout == PixelLayout::Gray && raster.Bits() == 8 && sourceGray && page.Bits < 8)
            form.Bits = GrayBitsFor(raster, page.Bits);
    } else if (form.Palette) {
        photometric = PHOTOMETRIC_PALETTE;
        // The largest index used, together with the palette's last index, sets the bits: 12
        // entries from a non-palette source fit 4 bits, while a source palette of 8 bits keeps 8,
        // since no smaller width reaches the source's.
        unsigned largest = 0;
        for (std::uint8_t v : raster.Bytes()) largest = std::max<unsigned>(largest, v);
        largest = std::max<unsigned>(largest, unsigned(raster.Palette.size()) - 1);
        form.Bits = 8;
        for (int bits : {1, 2, 4})
            if (bits >= (page.Photometric == PHOTOMETRIC_PALETTE ? page.Bits : 1) && largest < (1u << bits)) {
                form.Bits = bits;
                break;
            }
    }
    form.Invert = photometric == PHOTOMETRIC_MINISWHITE;
    // Alpha is stored associated only when the source stored it so.
    form.Associated = alpha && page.Alpha == EXTRASAMPLE_ASSOCALPHA;
    // Separate planes are kept only when a pixel has more than one sample.
    form.Separate = page.Planar == PLANARCONFIG_SEPARATE && form.FileSamples > 1;

    // The compression: the source's where the page still fits it.
    std::uint16_t compression = page.Compression;
    // Old-style JPEG is written as new-style JPEG.
    if (compression == COMPRESSION_OJPEG) compression = COMPRESSION_JPEG;
    // CCITT codes only single 1-bit samples that are not palette indices.
    if (IsCcitt(compression) && !(form.Bits == 1 && form.FileSamples == 1 && !form.Palette)) {
        warn("has more than one bit a pixel now and is compressed with LZW, not CCITT");
        compression = COMPRESSION_LZW;
    } else if (compression == COMPRESSION_JPEG && (alpha || form.Palette || form.Bits != 8)) {
        warn(std::string("now has ") + (alpha ? "transparency" : form.Palette ? "a palette" : "other than 8-bit samples") +
             ", which JPEG compression cannot keep exactly: it is compressed with Deflate");
        compression = COMPRESSION_ADOBE_DEFLATE;
    } else if (compression != COMPRESSION_NONE &&
               (!TIFFIsCODECConfigured(compression) || compression == COMPRESSION_NEXT ||
                compression == COMPRESSION_THUNDERSCAN)) {
        // NeXT and ThunderScan are read by libtiff, never written.
        warn(std::string("cannot be written with ") + CompressionName(compression) + " compression and is compressed with LZW");
        compression = COMPRESSION_LZW;
    }
    const bool jpeg = compression == COMPRESSION_JPEG;
    // Colour JPEG is written as YCbCr when the source was YCbCr or was not JPEG at all; a source
    // that kept RGB inside JPEG stays RGB.
    const bool ycbcr = jpeg && !gray && (page.YCbCr || page.Compression != COMPRESSION_JPEG);

    const auto width = std::uint32_t(raster.Width()), height = std::uint32_t(raster.Height());
    Set(tif, messages, TIFFTAG_IMAGEWIDTH, width);
    Set(tif, messages, TIFFTAG_IMAGELENGTH, height);
    Set(tif, messages, TIFFTAG_BITSPERSAMPLE, form.Bits);
    Set(tif, messages, TIFFTAG_SAMPLESPERPIXEL, form.FileSamples);
    Set(tif, messages, TIFFTAG_PLANARCONFIG, form.Separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    // The default fill order needs no tag; only the reversed order is written.
    if (page.FillOrder == FILLORDER_LSB2MSB) Set(tif, messages, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    Set(tif, messages, TIFFTAG_COMPRESSION, compression);
    Set(tif, messages, TIFFTAG_PHOTOMETRIC, ycbcr ? PHOTOMETRIC_YCBCR : photometric);
    if (alpha) {
        const std::uint16_t kind = page.Alpha == EXTRASAMPLE_ASSOCALPHA ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        Set(tif, messages, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    if (jpeg) {
        // The quality is clamped to 1..100: 0 becomes 1, 120 becomes 100.
        Set(tif, messages, TIFFTAG_JPEGQUALITY, std::clamp(quality, 1, 100));
        if (ycbcr) {
            Set(tif, messages, TIFFTAG_YCBCRSUBSAMPLING, int(page.YCbCrSubsampling[0]), int(page.YCbCrSubsampling[1]));
            // libtiff's JPEG codec converts the RGB rows given to it into YCbCr.
            Set(tif, messages, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
    }
    const bool predicts = compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
                          compression == COMPRESSION_DEFLATE || compression == COMPRESSION_ZSTD ||
                          compression == COMPRESSION_LZMA;
    // The horizontal predictor is kept only when the codec is unchanged and samples have 8 bits or
    // more.
    if (predicts && page.Predictor == PREDICTOR_HORIZONTAL && form.Bits >= 8 && page.Compression == compression)
        Set(tif, messages, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // Fax options are repeated only when the same fax codec is kept.
    if (compression == COMPRESSION_CCITTFAX3 && page.Compression == compression)
        Set(tif, messages, TIFFTAG_GROUP3OPTIONS, page.FaxOptions);
    if (compression == COMPRESSION_CCITTFAX4 && page.Compression == compression)
        Set(tif, messages, TIFFTAG_GROUP4OPTIONS, page.FaxOptions);
    if (form.Palette) {
        // 2^Bits entries a channel; entries past the raster's palette stay zero.
        const std::size_t entries = std::size_t(1) << form.Bits;
        std::vector<std::uint16_t> map(3 * entries, 0);
        const std::size_t sourceEntries = page.ColorMap.size() / 3;
        for (std::size_t i = 0; i < raster.Palette.size() && i < entries; ++i) {
            const PaletteEntry& e = raster.Palette[i];
            // Widening by 257 maps 255 to 65535 and 128 to 32896.
            const std::uint16_t rgb[3] = {std::uint16_t(e.Red * 257), std::uint16_t(e.Green * 257),
                                          std::uint16_t(e.Blue * 257)};
            for (std::size_t c = 0; c < 3; ++c) {
                std::uint16_t v = rgb[c];
                // An entry the pass left alone keeps its stored value.
                if (i < sourceEntries) {
                    const std::uint16_t was = page.ColorMap[c * sourceEntries + i];
                    // A stored 51400 narrows as 200 * 257 does and is kept; a stored 8-bit-style
                    // 200 equals 51400 / 257 and is kept too.
                    if (NarrowSample(was) == NarrowSample(v) || (was < 256 && was == v / 257)) v = was;
                }
                map[c * entries + i] = v;
            }
        }
        // Three pointers into the one map, one for each channel.
        Set(tif, messages, TIFFTAG_COLORMAP, map.data(), map.data() + entries, map.data() + 2 * entries);
    }
    if (!page.Icc.empty()) {
        const std::string space = ProfileColorSpace(page.Icc);
        // A profile is written only when its colour space, "GRAY" or "RGB ", matches the page now;
        // palette pages count as RGB.
        if (space == (gray ? "GRAY" : "RGB ")) {
            Set(tif, messages, TIFFTAG_ICCPROFILE, std::uint32_t(page.Icc.size()), page.Icc.data());
        } else {
            warn("left out its colour profile, which describes other colours than the page now holds");
        }
    }
    WriteTags(tif, page, messages);

    const int planes = form.Separate ? form.FileSamples : 1;
    const std::uint64_t rowBytes = form.RowBytes(width);
    ByteBuffer scratch;
    // 8- and 16-bit rows that need inversion or alpha multiplied in are fixed in a copy, so the
    // caller's raster is never changed.
    const bool fixes = form.Bits >= 8 && (form.Invert || form.Associated);
    ByteBuffer fixedRow;
    if (fixes) fixedRow.resize(raster.Stride());
    auto sourceRow = [&](int y) -> const std::uint8_t* {
        if (!fixes) return raster.Row(y);
        std::memcpy(fixedRow.data(), raster.Row(y), raster.Stride());
        FixRow(form, fixedRow.data(), raster.Width(), true);
        return fixedRow.data();
    };
    ByteBuffer invertedRow;
    // Sub-byte MinIsWhite rows are flipped bytewise before PackRow scales them down: 255 becomes
    // 0, which packs as bit 0.
    if (form.Bits < 8 && form.Invert) invertedRow.resize(raster.Stride());
    auto row = [&](int y) -> const std::uint8_t* {
        if (invertedRow.empty()) return sourceRow(y);
        const std::uint8_t* in = raster.Row(y);
        for (std::size_t i = 0; i < invertedRow.size(); ++i) invertedRow[i] = std::uint8_t(255 - in[i]);
        return invertedRow.data();
    };

    // Tiles are kept only in sizes that are multiples of 16, as TIFF requires; any other tiled
    // page is written in strips.
    if (page.Tiled && page.TileWidth % 16 == 0 && page.TileLength % 16 == 0 && page.TileWidth > 0 && page.TileLength > 0) {
        Set(tif, messages, TIFFTAG_TILEWIDTH, page.TileWidth);
        Set(tif, messages, TIFFTAG_TILELENGTH, page.TileLength);
        const std::uint64_t across = (width + page.TileWidth - 1) / page.TileWidth;
        const std::uint64_t down = (height + page.TileLength - 1) / page.TileLength;
        const std::uint64_t tileRow = form.RowBytes(page.TileWidth);
        const std::uint64_t tileBytes = tileRow * page.TileLength;
        scratch = UninitializedLarge(std::size_t(tileBytes));
        std::uint32_t tile = 0;
        for (int p = 0; p < planes; ++p)
            for (std::uint64_t ty = 0; ty < down; ++ty)
                for (std::uint64_t tx = 0; tx < across; ++tx, ++tile) {
                    if (Expired(cancel)) CancelWatch::Throw();
                    // Zeroed so that the padding of edge tiles is written as zeros.
                    std::memset(scratch.data(), 0, scratch.size());
                    const int x0 = int(tx * page.TileWidth), y0 = int(ty * page.TileLength);
                    const int cols = int(std::min<std::uint64_t>(page.TileWidth, width - std::uint64_t(x0)));
                    const int rows = int(std::min<std::uint64_t>(page.TileLength, height - std::uint64_t(y0)));
                    for (int y = 0; y < rows; ++y)
                        PackRow(form, p, row(y0 + y), scratch.data() + std::size_t(y) * tileRow, x0, cols);
                    if (TIFFWriteEncodedTile(tif, tile, scratch.data(), tmsize_t(tileBytes)) < 0) ThrowNotWritten(messages);
                }
    } else {
        if (page.Tiled) warn("has tiles of a size libtiff cannot write and is written in strips");
        std::uint32_t rps = page.RowsPerStrip;
        // A new strip height is chosen when the source had none, was tiled, or holds JPEG strips
        // that are not a multiple of 8 times the vertical subsampling: 10 rows with subsampling 2
        // are refused, since they are not a multiple of 16.
        if (rps == 0 || page.Tiled || (jpeg && rps % (8u * std::max<std::uint16_t>(1, page.YCbCrSubsampling[1])) != 0))
            rps = TIFFDefaultStripSize(tif, 0);
        // Never more rows a strip than the page has.
        rps = std::clamp<std::uint32_t>(rps, 1, height);
        Set(tif, messages, TIFFTAG_ROWSPERSTRIP, rps);
        const std::uint64_t perPlane = (std::uint64_t(height) + rps - 1) / rps;
        scratch = UninitializedLarge(std::size_t(rowBytes * rps));
        std::uint32_t strip = 0;
        for (int p = 0; p < planes; ++p)
            for (std::uint64_t s = 0; s < perPlane; ++s, ++strip) {
                if (Expired(cancel)) CancelWatch::Throw();
                const int y0 = int(s * rps);
                const int rows = int(std::min<std::uint64_t>(rps, height - std::uint64_t(y0)));
                for (int y = 0; y < rows; ++y)
                    PackRow(form, p, row(y0 + y), scratch.data() + std::size_t(y) * rowBytes, 0, int(width));
                // Only the rows the strip holds are written: the last strip may be shorter.
                if (TIFFWriteEncodedStrip(tif, strip, scratch.data(), tmsize_t(rowBytes * std::uint64_t(rows))) < 0)
                    ThrowNotWritten(messages);
            }
    }
}

}  // namespace

// 12 bytes for each pixel at the limit plus 64 MB of room for the file's tags and structure.
std::uint64_t LargestTiffFile() { return 12 * MaxPixels() + (std::uint64_t(64) << 20); }

DecodedTiff DecodeTiff(std::span<const std::uint8_t> file, CancelWatch* cancel) {
    if (!HasSignature(file)) throw Error(msg::NotTiff);
    DecodedTiff decoded;
    Messages messages;
    MemoryFile memory;
    memory.Data = file.data();
    memory.Size = file.size();
    // No single allocation of libtiff's needs more than a page of 16-bit RGBA at the limit.
    const TiffHandle tif = Open(memory, "r", messages, 8 * MaxPixels() + (std::uint64_t(16) << 20));
    if (!tif) ThrowDamaged(messages);
    // Byte order and BigTIFF are kept so that EncodeTiff writes the same kind of file.
    decoded.Traits.BigTiff = TIFFIsBigTIFF(tif.get()) != 0;
    decoded.Traits.BigEndian = TIFFIsBigEndian(tif.get()) != 0;

    // A first walk over the directories: the pages and their sizes, before any pixel.
    std::uint64_t pages = 0, pixels = 0;
    // Page count and total pixels are checked before any allocation for pixels.
    do {
        if (++pages > kMaxTiffPages)
            throw Error("The TIFF file has more than " + std::to_string(kMaxTiffPages) + " pages, more than Vantrel reads");
        std::uint32_t width = 0, height = 0;
        TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
        CheckPictureSize(width, height);
        // Summed over all pages, so many small pages cannot pass the limit together.
        pixels += std::uint64_t(width) * height;
        if (pixels > MaxPixels()) ThrowPagesTooLarge(pixels, pages);
    } while (TIFFReadDirectory(tif.get()));
    if (!messages.FirstError.empty()) ThrowDamaged(messages);

    decoded.Traits.Pages.resize(std::size_t(pages));
    for (std::size_t i = 0; i < pages; ++i) {
        // The walk left the handle on the last directory, so each page is selected again by index.
        if (!TIFFSetDirectory(tif.get(), tdir_t(i))) ThrowDamaged(messages);
        TiffPage& page = decoded.Traits.Pages[i];
        ReadTags(tif.get(), page);
        Raster raster = ReadPage(tif.get(), page, messages, cancel);
        toff_t exif = 0;
        // EXIF is read after the pixels, since reading it moves the handle to the EXIF directory;
        // the next iteration selects its page by index anyway.
        if (TIFFGetField(tif.get(), TIFFTAG_EXIFIFD, &exif) && exif != 0) {
            ReadExif(tif.get(), page, decoded.Warnings);
            messages.FirstError.clear();
        }
        // The first page becomes the picture and the rest its later frames, in file order.
        if (i == 0) decoded.Picture = std::move(raster);
        else decoded.Picture.LaterFrames.push_back(std::move(raster));
    }
    // libtiff's warnings come after those written while reading, such as damaged EXIF.
    for (std::string& w : messages.Warnings) decoded.Warnings.push_back(std::move(w));
    return decoded;
}

std::vector<std::uint8_t> EncodeTiff(const Raster& first, std::span<const Raster> later, const TiffTraits& traits,
                                     int quality, std::vector<std::string>* warnings, CancelWatch* cancel) {
    std::vector<std::uint8_t> out;
    Messages messages;
    {
        MemoryFile memory;
        memory.Out = &out;
        std::string mode = "w";
        // "w" with "b" or "l" for byte order and "8" for BigTIFF: a big-endian BigTIFF file opens
        // with "wb8".
        mode += traits.BigEndian ? "b" : "l";
        if (traits.BigTiff) mode += "8";
        // Room for the pages as they are held: a recoded file is seldom larger, so the file rarely
        // has to move while it grows.
        std::uint64_t held = first.Bytes().size();
        for (const Raster& page : later) held += page.Bytes().size();
        // The reserve is capped at LargestTiffFile, however large the pages held are.
        ReserveLarge(out, std::size_t(std::min<std::uint64_t>(held + (std::uint64_t(1) << 20), LargestTiffFile())));
        // 0 leaves libtiff's own allocation limit for writing.
        const TiffHandle tif = Open(memory, mode.c_str(), messages, 0);
        if (!tif) ThrowNotWritten(messages);
        const std::size_t pages = 1 + later.size();
        for (std::size_t i = 0; i < pages; ++i) {
            const Raster& raster = i == 0 ? first : later[i - 1];
            if (raster.Empty()) throw Error(msg::BitmapNotValid);
            // Pages beyond those the traits describe get a default TiffPage; it is a copy, so the
            // traits stay unchanged.
            const TiffPage page = i < traits.Pages.size() ? traits.Pages[i] : TiffPage{};
            if (!page.Exif.empty()) {
                // The EXIF directory goes first, so that the page's directory can point at it.
                WriteExif(tif.get(), page, messages, warnings);
                std::uint64_t offset = 0;
                // The offset at which the EXIF directory was written, for the page's EXIFIFD tag.
                if (!TIFFWriteCustomDirectory(tif.get(), &offset)) ThrowNotWritten(messages);
                // Writing the EXIF directory leaves its values in the handle: free them before the
                // page's own directory is begun, or they are lost.
                TIFFFreeDirectory(tif.get());
                // Begins the page's own directory; like TIFFCreateEXIFDirectory, a failure shows
                // only as an error message.
                TIFFCreateDirectory(tif.get());
                if (!messages.FirstError.empty()) ThrowNotWritten(messages);
                WritePage(tif.get(), raster, page, i, quality, messages, warnings, cancel);
                // Set after WritePage, so the page's directory points at the EXIF directory
                // already written.
                Set(tif.get(), messages, TIFFTAG_EXIFIFD, offset);
            } else {
                WritePage(tif.get(), raster, page, i, quality, messages, warnings, cancel);
            }
            // Writes the page's directory and readies the handle for the next page.
            if (!TIFFWriteDirectory(tif.get())) ThrowNotWritten(messages);
        }
    }
    // Checked after the handle is closed, since closing flushes the file and may still report an
    // error.
    if (!messages.FirstError.empty()) ThrowNotWritten(messages);
    if (warnings)
        for (std::string& w : messages.Warnings) warnings->push_back(std::move(w));
    return out;
}

}  // namespace vantrel
