#pragma once
// How the windows report failures: every handler runs inside Guarded(), which catches what the
// engine (or anything else) throws and shows it in the error box. No exception ever reaches Qt's
// event loop.

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "Error.h"

namespace vantrel::ui {

// The application title from the program file's name: its folder dropped, cut at its first ".",
// the first letter in upper case and every later one in lower case ("vantrel" gives "Vantrel").
std::string ApplicationTitleFrom(std::string_view programPath);

// The title in force, for the captions of the notice and error boxes. Set once at start-up.
const std::string& ApplicationTitle();
void SetApplicationTitle(std::string title);

// A failure's text as the error box shows it: a full stop is added when the last character sorts
// after "." (letters and digits do; a closing parenthesis or quote does not).
std::string WithFullStop(std::string message);

// The text of a failed allocation: the system's out-of-memory error, as the engine words it.
std::string OutOfMemoryMessage();

// Shows `message` in the error box, full-stop rule applied. Never throws.
void ShowFailure(const std::string& message) noexcept;

// Runs `handler`; whatever it throws is shown in the error box and goes no further. The command
// stops where it failed and keeps what it had already done.
template <typename Handler>
void Guarded(Handler&& handler) noexcept {
    try {
        handler();
    } catch (const Error& error) {
        ShowFailure(error.what());
    } catch (const std::bad_alloc&) {
        ShowFailure(OutOfMemoryMessage());
    } catch (const std::exception& other) {
        ShowFailure(other.what());
    } catch (...) {
        ShowFailure(msg::OutOfResources);
    }
}

}  // namespace vantrel::ui
