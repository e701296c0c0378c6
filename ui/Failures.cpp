#include "Failures.h"

#include <QString>
#include <cerrno>

#include "Dialogs.h"
#include "PrintableText.h"

namespace vantrel::ui {

namespace {
std::string& TitleStorage() {
    static std::string title = "Vantrel";
    return title;
}
}  // namespace

std::string ApplicationTitleFrom(std::string_view programPath) {
    const std::size_t slash = programPath.find_last_of('/');
    std::string title(slash == std::string_view::npos ? programPath : programPath.substr(slash + 1));
    title = title.substr(0, title.find('.'));
    for (std::size_t i = 0; i < title.size(); ++i) {
        char& c = title[i];
        if (i == 0 && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (i > 0 && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return title;
}

const std::string& ApplicationTitle() { return TitleStorage(); }
void SetApplicationTitle(std::string title) { TitleStorage() = std::move(title); }

std::string WithFullStop(std::string message) {
    if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
        message += '.';
    return message;
}

std::string OutOfMemoryMessage() {
    try {
        ThrowSystemError(ENOMEM);
    } catch (const Error& error) {
        return error.what();
    }
    return msg::OutOfResources;
}

void ShowFailure(const std::string& message) noexcept {
    try {
        // A system error's text carries a Windows-style line break, which the box shows as one;
        // everything else is escaped as the command escapes it (a file name in a message can
        // neither break a line nor reverse the text).
        const std::string full = WithFullStop(message);
        std::string shown;
        for (std::size_t start = 0;;) {
            const std::size_t end = full.find("\r\n", start);
            shown += PrintableText(std::string_view(full).substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos) break;
            shown += '\n';
            start = end + 2;
        }
        const QString text = QString::fromStdString(shown);
        CurrentDialogs().ShowError(text);
    } catch (...) {
        // Nothing is left to tell the user with; the event loop goes on.
    }
}

}  // namespace vantrel::ui
