#include "Memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <new>

#include "Error.h"

namespace vantrel {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;

// Only advice: where huge pages are not to be had, nothing changes.
void PreferHugePages(std::uint8_t* data, std::size_t size) {
    if (size < 2 * kHugePage) return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

template <typename Buffer>
void Reserve(Buffer& buffer, std::size_t capacity) {
    if (capacity <= buffer.capacity()) return;
    try {
        Buffer fresh;
        fresh.reserve(capacity);
        PreferHugePages(fresh.data(), capacity);
        fresh.assign(buffer.begin(), buffer.end());
        buffer.swap(fresh);
    } catch (const std::bad_alloc&) {
        ThrowSystemError(ENOMEM);
    }
}

}  // namespace

void ReserveLarge(ByteBuffer& buffer, std::size_t capacity) { Reserve(buffer, capacity); }
void ReserveLarge(std::vector<std::uint8_t>& buffer, std::size_t capacity) { Reserve(buffer, capacity); }

ByteBuffer UninitializedLarge(std::size_t size) {
    ByteBuffer buffer;
    ReserveLarge(buffer, size);
    buffer.resize(size);
    return buffer;
}

}  // namespace vantrel
