/*
 * Each watch keeps its own record of when it first saw the cancel flag up, and it reports expiry
 * once the grace time has passed since then. The grace time and the count of stops are shared by
 * all watches as atomics, read and written relaxed because nothing else is ordered by them.
 */
#include "Cancel.h"

#include <cerrno>

#include "Error.h"

namespace vantrel {
namespace {

std::atomic<std::int64_t> graceMilliseconds{250};
std::atomic<std::uint64_t> stops{0};

}  // namespace

bool CancelWatch::Expired() noexcept {
    if (flag_ == nullptr || !flag_->load(std::memory_order_relaxed)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!seenUp_) {
        seenUp_ = true;
        seen_ = now;
    }
    // With a grace of 0, the first check that sees the flag up already returns true.
    if (now - seen_ < CancelGrace()) return false;
    stops.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void CancelWatch::ThrowIfExpired() {
    if (Expired()) Throw();
}

void CancelWatch::Throw() { throw Error(msg::Cancelled, {}, ECANCELED); }

std::uint64_t CancelWatch::Stops() noexcept { return stops.load(std::memory_order_relaxed); }

std::chrono::milliseconds CancelGrace() noexcept {
    return std::chrono::milliseconds(graceMilliseconds.load(std::memory_order_relaxed));
}

void SetCancelGraceForTests(std::chrono::milliseconds grace) noexcept {
    graceMilliseconds.store(grace.count(), std::memory_order_relaxed);
}

}  // namespace vantrel
