#include "Jpeg.h"

#include "Error.h"
#include "FileIo.h"

namespace vantrel {

namespace {
bool reduceColorsTo236 = false;
}

void SetReduceColorsTo236(bool reduce) { reduceColorsTo236 = reduce; }
bool ReduceColorsTo236() { return reduceColorsTo236; }

DecodedJpeg DecodeJpeg(std::span<const std::uint8_t>) { ThrowJpegError(1); }
std::vector<std::uint8_t> EncodeJpeg(const Bitmap24&, bool) { ThrowJpegError(1); }

DecodedJpeg ReadJpeg(const std::string& path) { return DecodeJpeg(ReadWholeFile(path)); }

void WriteJpeg(const std::string& path, const Bitmap24& picture, bool multiScan) {
    const std::vector<std::uint8_t> file = EncodeJpeg(picture, multiScan);
    WriteFileSafely(path, {std::span<const std::uint8_t>(file)});
}

}  // namespace vantrel
