#pragma once
// The one exception type of Vantrel. Its message is shown to the user as it stands, so every text
// raised here is part of the program's vocabulary.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace vantrel {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, std::string detail = {}, int systemCode = 0)
        : std::runtime_error(message), detail_(std::move(detail)), systemCode_(systemCode) {}

    // A further explanation that the message itself leaves out (a JPEG library's own text for
    // its error, say), for a caller with room to show it; empty when there is none.
    const std::string& Detail() const { return detail_; }
    // The system's error number behind the failure (ENOSPC for a full disk), or 0.
    int SystemCode() const { return systemCode_; }

private:
    std::string detail_;
    int systemCode_;
};

// The failure texts users see.
namespace msg {
inline constexpr const char* StreamReadError = "Stream read error";
inline constexpr const char* StreamWriteError = "Stream write error";
inline constexpr const char* BitmapNotValid = "Bitmap image is not valid";
inline constexpr const char* OutOfResources = "Out of system resources";
// A picture whose reading was abandoned because the run was cancelled.
inline constexpr const char* Cancelled = "Reading was stopped: the run was cancelled";
inline constexpr const char* NotPng = "The file is not a PNG picture";
inline constexpr const char* PngCutShort = "The PNG file is cut short";
inline constexpr const char* PngDamaged = "The PNG file is damaged";
inline constexpr const char* PngAnimated = "The PNG file is animated: Vantrel recolours still pictures only";
inline constexpr const char* NotGif = "The file is not a GIF picture";
inline constexpr const char* GifCutShort = "The GIF file is cut short";
inline constexpr const char* GifDamaged = "The GIF file is damaged";
inline constexpr const char* GifNoColourTable = "A frame of the GIF file has no colour table";
inline constexpr const char* CannotBeTransparent = "The picture cannot be transparent: it has no alpha channel";
}  // namespace msg

// `Cannot open file "<absolute path>". <system text>`, for a file that cannot be read.
[[noreturn]] void ThrowCannotOpen(const std::string& path, int errnum);
// `Cannot create file "<absolute path>". <system text>`, for a file that cannot be written.
[[noreturn]] void ThrowCannotCreate(const std::string& path, int errnum);
// "System Error.  Code: <errnum>.\r\n<system text>".
[[noreturn]] void ThrowSystemError(int errnum);
// "JPEG error #<code>", with libjpeg's message code; `explanation` (the library's text for the
// code) becomes the error's Detail().
[[noreturn]] void ThrowJpegError(int code, const std::string& explanation = {});
// "The picture is <width> x <height> pixels, more than the <limit> pixels Vantrel can work on".
[[noreturn]] void ThrowPictureTooLarge(std::uint64_t width, std::uint64_t height, std::uint64_t limit);

// A failure whose system error number says that the disk (or the user's quota, or the largest
// file allowed) has no room for what was written.
bool IsLackOfSpace(const Error& error);

// The system's text for an error number, without trailing blanks and full stops.
std::string SystemErrorText(int errnum);
// The absolute form of a path, as shown in messages: relative paths are taken against the
// current folder and "." and ".." components are folded away; symbolic links are not followed.
std::string FullPath(const std::string& path);

}  // namespace vantrel
