/*
 * Builds the failure messages users see and raises them as Error, keeping the system error number
 * where there is one so that callers such as IsLackOfSpace can test it.
 */
#include "Error.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vantrel {

std::string SystemErrorText(int errnum) {
    std::string text = std::generic_category().message(errnum);
    // Trailing blanks, line breaks and full stops are stripped so that the text can end a sentence
    // the callers build around it.
    while (!text.empty() && (text.back() == ' ' || text.back() == '.' || text.back() == '\n' ||
                             text.back() == '\r' || text.back() == '\t'))
        text.pop_back();
    return text;
}

std::string FullPath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
    // If the absolute form cannot be found, the message shows the path as given instead of
    // failing.
    if (ec) return path;
    return absolute.lexically_normal().string();
}

void ThrowCannotOpen(const std::string& path, int errnum) {
    throw Error("Cannot open file \"" + FullPath(path) + "\". " + SystemErrorText(errnum), {}, errnum);
}

void ThrowCannotCreate(const std::string& path, int errnum) {
    throw Error("Cannot create file \"" + FullPath(path) + "\". " + SystemErrorText(errnum), {}, errnum);
}

void ThrowSystemError(int errnum) {
    throw Error("System Error.  Code: " + std::to_string(errnum) + ".\r\n" + SystemErrorText(errnum), {}, errnum);
}

void ThrowJpegError(int code, const std::string& explanation) {
    throw Error("JPEG error #" + std::to_string(code), explanation);
}

bool IsLackOfSpace(const Error& error) {
    const int code = error.SystemCode();
    // An Error raised with no system number holds 0, which matches none of these, so the result is
    // false.
    return code == ENOSPC || code == EDQUOT || code == EFBIG;
}

void ThrowPictureTooLarge(std::uint64_t width, std::uint64_t height, std::uint64_t limit) {
    throw Error("The picture is " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels, more than the " + std::to_string(limit) + " pixels Vantrel can work on");
}

}  // namespace vantrel
