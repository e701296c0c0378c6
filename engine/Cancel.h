#pragma once
// How a decoder or an encoder learns that the run it works for was cancelled.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vantrel {

// Watches a run's cancel flag for the work on one file: reading it, recolouring it and encoding
// it. A picture nearly done when the flag goes up is finished; work still going on a quarter of a
// second after this watch first saw the flag up is abandoned, so a huge picture never holds up a
// cancelled run. The formats ask at every row, frame or scan they code (about every millisecond of
// work or less). One watch serves one thread.
class CancelWatch {
public:
    CancelWatch() = default;
    explicit CancelWatch(const std::atomic<bool>* flag) : flag_(flag) {}

    // Whether the work should stop now: the flag has been up for the grace time. Never throws, for
    // callbacks inside C libraries.
    bool Expired() noexcept;
    // Fails with msg::Cancelled (system code ECANCELED) when Expired().
    void ThrowIfExpired();
    // Fails with msg::Cancelled (system code ECANCELED); for a caller that saw Expired().
    [[noreturn]] static void Throw();

    // How often any watch has stopped work so far: tests read it to know that a decode or an
    // encode was abandoned rather than finished.
    static std::uint64_t Stops() noexcept;

private:
    const std::atomic<bool>* flag_ = nullptr;
    std::chrono::steady_clock::time_point seen_{};  // when the flag was first seen up
    bool seenUp_ = false;
};

// The same check for a pointer that may be null (no run to cancel).
inline bool Expired(CancelWatch* cancel) noexcept { return cancel != nullptr && cancel->Expired(); }
inline void ThrowIfExpired(CancelWatch* cancel) {
    if (cancel != nullptr) cancel->ThrowIfExpired();
}

// How long work goes on once the flag is up; tests set 0 to make a raised flag stop work at its
// first check, whatever the speed of the machine.
std::chrono::milliseconds CancelGrace() noexcept;
void SetCancelGraceForTests(std::chrono::milliseconds grace) noexcept;

}  // namespace vantrel
